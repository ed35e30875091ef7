/* Helpers shared by the test programs: a ready core context, a host
 * allocator that counts live blocks and can be made to fail, running code
 * under a try level, reading and writing whole files, the kinds of name an
 * output may meet, a child process whose files cannot grow past a limit,
 * scratch directories, the corpus manifest, shell quoting
 * and running commands, reading a PDF literal string.  Header-only; calls
 * the core spine (vkc.h).  The std::string helpers are never called inside
 * a try level. */
#ifndef ZORV_TESTS_TEST_SUPPORT_H
#define ZORV_TESTS_TEST_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vkc.h"

namespace zt {

/* Host allocator that counts live blocks and can be made to refuse
 * (opaque is a LiveCount).  Every allocate or reallocate call counts in
 * calls and may be refused: the call numbered failat, every call once
 * countdown has run down to 0, and requests above refuse_above.  With trace
 * set it also records who holds the live blocks, the new and resized blocks
 * per caller, and the caller and size of every call in order. */
struct LiveCount {
    long live = 0;           /* blocks currently allocated */
    long calls = 0;          /* allocate and reallocate calls */
    long reallocs = 0;       /* reallocate calls not refused */
    long failat = 0;         /* 1-based call that returns NULL; 0 never */
    long countdown = -1;     /* calls that still succeed; -1 no limit */
    size_t refuse_above = 0; /* larger requests return NULL; 0 never */
    size_t largest = 0;      /* largest request seen */
    bool trace = false;
    std::map<void *, std::string> owners;  /* live block -> caller */
    std::map<std::string, int> fresh;      /* new blocks per caller */
    std::map<std::string, int> resized;    /* reallocations of a block per caller */
    std::vector<std::string> callers;      /* caller of every call not refused */
    std::vector<size_t> sizes;             /* its size */
};
/* Counts a call; whether it is refused. */
inline bool live_refuse(LiveCount *m, size_t n)
{
    if (++m->calls == m->failat) return true;
    if (m->countdown == 0) return true;
    if (m->countdown > 0) m->countdown--;
    if (n > m->largest) m->largest = n;
    return m->refuse_above != 0 && n > m->refuse_above;
}
inline void live_note(LiveCount *m, void *p, size_t n, const char *caller)
{
    std::string who = caller != NULL ? caller : "";
    m->owners[p] = who;
    m->callers.push_back(who);
    m->sizes.push_back(n);
}
inline void *live_alloc(void *o, size_t n, const char *caller)
{
    LiveCount *m = (LiveCount *) o;
    if (live_refuse(m, n)) return NULL;
    void *p = malloc(n);
    if (p == NULL) return NULL;
    m->live++;
    if (m->trace) {
        live_note(m, p, n, caller);
        m->fresh[caller != NULL ? caller : ""]++;
    }
    return p;
}
inline void *live_realloc(void *o, void *b, size_t n, const char *caller)
{
    LiveCount *m = (LiveCount *) o;
    if (live_refuse(m, n)) return NULL;
    m->reallocs++;
    void *p = realloc(b, n);
    if (p == NULL) return NULL;
    if (b == NULL) m->live++;
    if (m->trace) {
        if (b != NULL) m->owners.erase(b);
        live_note(m, p, n, caller);
        (b == NULL ? m->fresh : m->resized)[caller != NULL ? caller : ""]++;
    }
    return p;
}
inline void live_free(void *o, void *b)
{
    if (b == NULL) return;
    LiveCount *m = (LiveCount *) o;
    m->live--;
    if (m->trace) m->owners.erase(b);
    free(b);
}

/* Host allocator whose reallocate always moves the block, as many
 * allocators do (opaque is a MoveCount): a new block, the old bytes copied,
 * the old block freed.  It counts the bytes so copied, in all and per
 * caller, which stay linear in what a table holds when it grows by a
 * factor.  Each block carries its size in a header of its own. */
struct MoveCount {
    size_t moved = 0;
    std::map<std::string, size_t> by_caller;
};
constexpr size_t move_head = 16;
inline void *move_alloc(void *, size_t n, const char *)
{
    unsigned char *p = (unsigned char *) malloc(n + move_head);
    if (p == NULL) return NULL;
    memcpy(p, &n, sizeof n);
    return p + move_head;
}
inline void move_free(void *, void *b)
{
    if (b != NULL) free((unsigned char *) b - move_head);
}
inline void *move_realloc(void *o, void *b, size_t n, const char *caller)
{
    MoveCount *m = (MoveCount *) o;
    void *p = move_alloc(o, n, caller);
    if (p == NULL || b == NULL) return p;
    size_t old;
    memcpy(&old, (unsigned char *) b - move_head, sizeof old);
    size_t k = old < n ? old : n;
    memcpy(p, b, k);
    m->moved += k;
    m->by_caller[caller != NULL ? caller : ""] += k;
    move_free(o, b);
    return p;
}

/* Host allocator that measures the memory a job touches in its large
 * blocks (opaque is a TouchCount): a block of big bytes or more is mapped
 * on its own and resized by moving its pages (mremap), as the C library
 * does with such blocks, so that a page of its capacity the library never
 * writes is never resident; smaller blocks come from malloc, uncounted.
 * Whenever a large block is made, resized or freed, the resident bytes of
 * all of them (mincore) are summed, and the highest sum is kept in peak,
 * and per caller in by_caller.  Each block carries its size in a header
 * of its own. */
struct TouchCount {
    size_t big = 256 * 1024;
    size_t peak = 0;
    std::map<std::string, size_t> by_caller;     /* the highest sum of its live blocks */
    std::map<void *, std::string> large;         /* live large block (its mapping) -> caller */
};
constexpr size_t touch_head = 16;
inline size_t touch_span(size_t n)
{
    size_t page = (size_t) sysconf(_SC_PAGESIZE);
    return (n + touch_head + page - 1) / page * page;
}
inline size_t touch_size(void *b)
{
    size_t n;
    memcpy(&n, (unsigned char *) b - touch_head, sizeof n);
    return n;
}
inline size_t touch_resident(void *map, size_t n)
{
    size_t page = (size_t) sysconf(_SC_PAGESIZE), len = touch_span(n);
    std::vector<unsigned char> v(len / page);
    if (mincore(map, len, v.data()) != 0) return 0;
    size_t k = 0;
    for (unsigned char c : v) k += c & 1;
    return k * page;
}
/* Sums the resident bytes of the live large blocks into the peaks. */
inline void touch_sample(TouchCount *m)
{
    size_t all = 0;
    std::map<std::string, size_t> each;
    for (const auto &b : m->large) {
        size_t r = touch_resident(b.first, touch_size((unsigned char *) b.first + touch_head));
        all += r;
        each[b.second] += r;
    }
    if (all > m->peak) m->peak = all;
    for (const auto &e : each)
        if (e.second > m->by_caller[e.first]) m->by_caller[e.first] = e.second;
}
inline void *touch_alloc(void *o, size_t n, const char *caller)
{
    TouchCount *m = (TouchCount *) o;
    unsigned char *p;
    if (n >= m->big) {
        void *map = mmap(NULL, touch_span(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return NULL;
        /* huge pages would make a page touched count as hundreds */
        madvise(map, touch_span(n), MADV_NOHUGEPAGE);
        p = (unsigned char *) map;
        m->large[p] = caller != NULL ? caller : "";
    } else {
        p = (unsigned char *) malloc(n + touch_head);
        if (p == NULL) return NULL;
    }
    memcpy(p, &n, sizeof n);
    if (n >= m->big) touch_sample(m);
    return p + touch_head;
}
inline void touch_free(void *o, void *b)
{
    if (b == NULL) return;
    TouchCount *m = (TouchCount *) o;
    unsigned char *h = (unsigned char *) b - touch_head;
    size_t n = touch_size(b);
    if (n >= m->big) {
        touch_sample(m);
        m->large.erase(h);
        munmap(h, touch_span(n));
    } else {
        free(h);
    }
}
inline void *touch_realloc(void *o, void *b, size_t n, const char *caller)
{
    TouchCount *m = (TouchCount *) o;
    if (b == NULL) return touch_alloc(o, n, caller);
    size_t old = touch_size(b);
    if (old >= m->big && n >= m->big) {
        unsigned char *h = (unsigned char *) b - touch_head;
        void *map = mremap(h, touch_span(old), touch_span(n), MREMAP_MAYMOVE);
        if (map == MAP_FAILED) return NULL;
        madvise(map, touch_span(n), MADV_NOHUGEPAGE);
        m->large.erase(h);
        m->large[map] = caller != NULL ? caller : "";
        memcpy(map, &n, sizeof n);
        touch_sample(m);
        return (unsigned char *) map + touch_head;
    }
    void *p = touch_alloc(o, n, caller);
    if (p == NULL) return NULL;
    memcpy(p, b, old < n ? old : n);
    touch_free(o, b);
    return p;
}

/* A core with the given fatal handler and host allocator (the C library's
 * when mem is NULL), initialised; NULL when creation or initialisation
 * fails. */
inline vkc_core *new_core(LiveCount *mem, vkc_errorhandler handler = NULL, const char *version = "5.5",
                          const char *major = "5", const char *product = "ZORV")
{
    vkc_core *core = mem != NULL ? vkc_new_core(handler, live_alloc, live_realloc, live_free, mem, product,
                                                major, version)
                                 : vkc_new_core(handler, NULL, NULL, NULL, NULL, product, major, version);
    if (core == NULL) return NULL;
    VKC_TRY(core) { vkc_new_core_init(core); }
    if (VKC_CATCH(core)) {
        vkc_delete_core(core);
        return NULL;
    }
    return core;
}

/* A core with the default allocators and no fatal handler, initialised;
 * NULL when creation or initialisation fails. */
inline vkc_core *new_core(const char *product = "ZORV")
{
    return new_core(NULL, NULL, "5.5", "5", product);
}

/* Runs f inside a try level; returns the error number raised, or 0. */
template <class F> int raised(vkc_core *core, F &&f)
{
    VKC_TRY(core) { f(); }
    if (VKC_CATCH(core)) return vkc_get_errnum(core);
    return 0;
}

/* As raised(), with the context's error number cleared first. */
template <class F> int error_of(vkc_core *core, F &&f)
{
    vkc_init_errnum(core);
    return raised(core, f);
}

/* Whole-file read ("" when unreadable) and write. */
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
inline void spit(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
}

/* What a name given as a job's output may already be: nothing, a regular
 * file or a link to other (which then exists), both holding "earlier
 * content", a FIFO, a null device (character device 1,3) or a device that
 * is always full (1,7, every write fails with ENOSPC), each made in a
 * scratch folder, never a real device path.  make_output_name removes
 * whatever had the name before; 1 made, 0 when the kind cannot be made
 * here (a device needs root and a folder that allows devices), -1 on any
 * other failure (errno). */
enum OutputKind { OUT_NEW, OUT_REGULAR, OUT_LINK, OUT_FIFO, OUT_DEVICE, OUT_FULL };
inline int make_output_name(OutputKind kind, const std::string &name, const std::string &other)
{
    unlink(name.c_str());
    switch (kind) {
    case OUT_NEW:
        return 1;
    case OUT_REGULAR:
        spit(name, "earlier content");
        return 1;
    case OUT_LINK:
        spit(other, "earlier content");
        return symlink(other.c_str(), name.c_str()) == 0 ? 1 : -1;
    case OUT_FIFO:
        return mkfifo(name.c_str(), 0644) == 0 ? 1 : -1;
    case OUT_DEVICE:
    case OUT_FULL:
        break;
    }
    if (mknod(name.c_str(), S_IFCHR | 0666, makedev(1, kind == OUT_FULL ? 7 : 3)) != 0) return 0;
    int fd = open(name.c_str(), O_WRONLY);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

/* Runs f in a child process whose files cannot grow past limit bytes (no
 * limit when it is negative).  SIGXFSZ is ignored there, so that a write
 * past the limit fails with EFBIG instead of ending the process: a limit
 * between an output's last 4 KB block boundary and its size fails only
 * the write that stdio makes at the close.  f's text comes back through a
 * pipe; a child that did not finish answers with its wait status. */
template <class F> std::string with_file_limit(long long limit, F &&f)
{
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        close(fds[0]);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        if (limit >= 0 && getrlimit(RLIMIT_FSIZE, &lim) == 0) {
            lim.rlim_cur = (rlim_t) limit;
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
        }
        std::string answer = f();
        for (size_t done = 0; done < answer.size();) {
            ssize_t n = write(fds[1], answer.data() + done, answer.size() - done);
            if (n <= 0) _exit(4);
            done += (size_t) n;
        }
        _exit(0);
    }
    close(fds[1]);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) answer.append(buf, (size_t) n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        answer += " [child ended with status " + std::to_string(status) + "]";
    return answer;
}

/* A file-size limit for with_file_limit that cuts only the last block of
 * an output of size bytes: stdio writes whole 4 KB blocks on the way and
 * the rest at the close.  It stays 64 bytes below the size where it can,
 * for outputs whose size varies by a few bytes from run to run (random
 * strings written with escapes). */
inline long long last_block_limit(long long size)
{
    long long boundary = (size - 1) / 4096 * 4096;
    return size - 64 > boundary ? size - 64 : boundary + 1;
}

/* A shell word: s in single quotes, with embedded quotes escaped. */
inline std::string quote(const std::string &s)
{
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

/* Runs a shell command; returns its standard output, the raw pclose status
 * (-1 when the command could not start) in *status when asked. */
inline std::string run(const std::string &cmd, int *status = NULL)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status != NULL) *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status != NULL) *status = st;
    return out;
}

/* The bound of a hang guard: the processor seconds after which a step
 * that must end counts as hung.  Minutes, far beyond what any step takes
 * in the sanitizer build, so that it judges no cost: what a job costs is
 * measured by scripts/bench.sh, in processor time. */
constexpr double hang_guard_seconds = 300;

/* Arms a processor-time alarm of the given seconds (0 disarms it): a step
 * that spends that much processor time stops the program (SIGPROF), a
 * guard against a hang that, unlike alarm(), a busy machine does not reach
 * sooner. */
inline void hang_alarm(double seconds)
{
    struct itimerval t = {};
    t.it_value.tv_sec = (time_t) seconds;
    setitimer(ITIMER_PROF, &t, NULL);
}

/* Processor seconds the calling process spends in f: a hang guard bounds
 * this, not the time on the clock, which grows with the machine's load. */
template <class F> double cpu_seconds(F &&f)
{
    struct timespec t0, t1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    f();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    return (double) (t1.tv_sec - t0.tv_sec) + (double) (t1.tv_nsec - t0.tv_nsec) / 1e9;
}

/* Whether a program of that name is on the search path. */
inline bool have_tool(const char *name)
{
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

/* The shared corpus folder (it may be absent). */
inline std::string corpus_dir() { return ZORV_CORPUS_DIR; }

/* Whether the corpus is present (its manifest is readable). */
inline bool have_corpus()
{
    struct stat st;
    return stat((corpus_dir() + "/MANIFEST.tsv").c_str(), &st) == 0;
}

/* The rows of the corpus manifest after its header line, each split at
 * tabs; none when the corpus is absent. */
inline std::vector<std::vector<std::string>> manifest()
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(corpus_dir() + "/MANIFEST.tsv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

/* One row of the corpus manifest: path (relative to the corpus), group,
 * size, page count, password column and qpdf --check verdict. */
struct CorpusFile {
    std::string path, group, pages, password, check;
    long long size = 0;
};

/* The manifest rows with all their columns. */
inline std::vector<CorpusFile> corpus_files()
{
    std::vector<CorpusFile> files;
    for (const std::vector<std::string> &cols : manifest()) {
        if (cols.size() < 7) continue;
        CorpusFile c;
        c.path = cols[0];
        c.group = cols[1];
        c.size = atoll(cols[3].c_str());
        c.pages = cols[4];
        c.password = cols[5];
        c.check = cols[6];
        files.push_back(c);
    }
    return files;
}

/* The groups of the corpus manifest, each judged by its own test entry of
 * the corpus tests (so that ctest runs them side by side). */
inline const std::vector<std::string> &corpus_groups()
{
    static const std::vector<std::string> groups = {"damaged", "encrypted", "fonts_images", "forms",
                                                    "hybrid",  "large",     "linearized",   "normal",
                                                    "objstm",  "signed"};
    return groups;
}

/* Names a test of a parameterized corpus suite after its group. */
struct GroupName {
    template <class P> std::string operator()(const P &info) const { return info.param; }
};

/* A fixed part of the files a corpus test selects in one group (group ""
 * for a test that selects across groups): the files whose number among
 * those selected, in manifest order and counted from 0, leaves the
 * remainder part when divided by parts.  A group that takes minutes is
 * split into parts, each its own ctest entry, so that a failure names a
 * smaller set; the parts together judge what the group did.  Which files
 * a part holds depends only on the manifest and on ZORV_QUICK. */
struct CorpusPart {
    std::string group;
    int part = 0, parts = 1;
    /* Whether the selected file number n belongs to this part. */
    bool holds(int n) const { return n % parts == part; }
    /* Whether a selection of n files gives this part any (the quick
     * selection may leave a later part none: that part is skipped). */
    bool holds_any(int n) const { return n > part; }
    /* The group, followed by "_2of3" for the second of three parts. */
    std::string name() const
    {
        std::string base = group.empty() ? "all" : group;
        if (parts == 1) return base;
        return base + "_" + std::to_string(part + 1) + "of" + std::to_string(parts);
    }
};

inline void PrintTo(const CorpusPart &p, std::ostream *os) { *os << p.name(); }

/* The parts of the given groups: a group named in split is cut into that
 * many parts, every other group is one. */
inline std::vector<CorpusPart> corpus_parts(const std::vector<std::string> &groups,
                                            const std::map<std::string, int> &split = {})
{
    std::vector<CorpusPart> parts;
    for (const std::string &g : groups) {
        std::map<std::string, int>::const_iterator at = split.find(g);
        int n = at == split.end() ? 1 : at->second;
        for (int i = 0; i < n; i++) parts.push_back(CorpusPart{g, i, n});
    }
    return parts;
}

/* Names a test of a suite over corpus parts after its part. */
struct PartName {
    template <class P> std::string operator()(const P &info) const { return info.param.name(); }
};

/* Whether ZORV_QUICK asks for the smaller fixed selection of the corpus
 * (the sanitizer build); which files it judges never depends on time. */
inline bool quick()
{
    const char *q = getenv("ZORV_QUICK");
    return q != NULL && q[0] != 0 && strcmp(q, "0") != 0;
}

/* Runs a shell command with stderr discarded; returns its exit code (-1
 * when it did not exit normally) and its standard output in *out. */
inline int run_rc(const std::string &cmd, std::string *out = NULL)
{
    FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (f == NULL) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    int st = pclose(f);
    if (out != NULL) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* Runs a judge tool: its exit code (-1 when it did not exit normally), its
 * standard output, which alone is its answer, in *out, and what it wrote
 * to stderr (warnings, for failure messages only) apart in *err. */
inline int run_judge(const std::string &cmd, std::string *out, std::string *err = NULL)
{
    const char *base = getenv("TMPDIR");
    std::string name = std::string(base != NULL ? base : "/tmp") + "/zt_stderrXXXXXX";
    int fd = mkstemp(&name[0]);
    if (fd < 0) return -1;
    close(fd);
    int rc = run_rc("((" + cmd + ") 2>" + quote(name) + ")", out);
    if (err != NULL) *err = slurp(name);
    unlink(name.c_str());
    return rc;
}

/* The head of a python script that reads qpdf's JSON of file: o holds
 * its objects and trailer, get(v) follows references to the value (a
 * stream's dictionary for a stream), page1() is the first page (the first
 * kid of every node), chain1() the nodes from the root down to it. */
inline std::string qpdf_json_script(const std::string &file)
{
    return "import json, subprocess, sys\n"
           "r = subprocess.run(['qpdf', '--json=2', '--json-key=qpdf', '" + file + "'],\n"
           "                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)\n"
           "o = json.loads(r.stdout)['qpdf'][1]\n"
           "def get(v):\n"
           "    while isinstance(v, str) and v.endswith(' R'):\n"
           "        x = o['obj:' + v]\n"
           "        v = x['value'] if 'value' in x else x['stream']['dict']\n"
           "    return v\n"
           "def chain1():\n"
           "    node = get(get(o['trailer']['value']['/Root'])['/Pages'])\n"
           "    nodes = [node]\n"
           "    while isinstance(node.get('/Kids'), (list, str)):\n"
           "        node = get(get(node['/Kids'])[0])\n"
           "        nodes.append(node)\n"
           "    return nodes\n"
           "def page1():\n"
           "    return chain1()[-1]\n";
}

/* Output of a python script run by the first interpreter that can import
 * the given modules ("" when none can). */
inline std::string python(const std::string &script, const std::string &modules)
{
    const char *candidates[] = {"/usr/bin/python3", "python3"};
    for (const char *py : candidates) {
        std::string probe = std::string(py) + " -c 'import " + modules + "' >/dev/null 2>&1";
        if (system(probe.c_str()) != 0) continue;
        char tmpl[] = "/tmp/zt_pyXXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return "";
        if (write(fd, script.data(), script.size()) != (ssize_t) script.size()) {
            close(fd);
            return "";
        }
        close(fd);
        FILE *p = popen((std::string(py) + " " + tmpl).c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (p) pclose(p);
        unlink(tmpl);
        return out;
    }
    return "";
}

/* A fresh directory named prefix + six random characters; "/tmp" when it
 * cannot be made. */
inline std::string make_tmpdir(const std::string &prefix)
{
    std::string templ = prefix + "XXXXXX";
    const char *d = mkdtemp(&templ[0]);
    return d != NULL ? d : "/tmp";
}

/* A fresh directory name + six random characters under $TMPDIR (or /tmp),
 * removed with all it holds when the object goes; path is empty when it
 * could not be made.  As a function-local static it is a scratch folder
 * made when a test first needs it and removed when the program ends; only
 * the process that made it removes it (not a forked death-test child). */
struct TempDir {
    std::string path;
    pid_t owner = getpid();
    explicit TempDir(const std::string &name)
    {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base != NULL ? base : "/tmp") + "/" + name + "XXXXXX";
        if (mkdtemp(&templ[0]) != NULL) path = templ;
    }
    ~TempDir()
    {
        if (!path.empty() && getpid() == owner && system(("rm -rf " + quote(path)).c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", path.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

/* The bytes of the PDF literal string whose "(" is at text[open]: escapes
 * (octal ones and a backslash before an end of line included), balanced
 * parentheses, and an unescaped end of line read as one line feed.  *end
 * receives the position after the closing ")", or npos when the string is
 * not terminated. */
inline std::string pdf_literal_string(const std::string &text, size_t open, size_t *end = NULL)
{
    std::string out;
    int depth = 0;
    size_t p = open + 1, n = text.size();
    if (end) *end = std::string::npos;
    while (p < n) {
        char c = text[p++];
        if (c == '(') {
            depth++;
        } else if (c == ')') {
            if (depth-- == 0) {
                if (end) *end = p;
                return out;
            }
        } else if (c == '\r') {
            if (p < n && text[p] == '\n') p++;
            c = '\n';
        } else if (c == '\\' && p < n) {
            char e = text[p++];
            if (e >= '0' && e <= '7') {
                int v = e - '0';
                for (int k = 1; k < 3 && p < n && text[p] >= '0' && text[p] <= '7'; k++) v = v * 8 + (text[p++] - '0');
                out += (char) v;
                continue;
            }
            if (e == '\r' || e == '\n') {
                if (e == '\r' && p < n && text[p] == '\n') p++;
                continue;
            }
            const char *esc = "n\nr\rt\tb\bf\f";
            const char *f = strchr(esc, e);
            c = f != NULL && (f - esc) % 2 == 0 ? f[1] : e;
        }
        out += c;
    }
    return out;
}

}  // namespace zt

#endif
