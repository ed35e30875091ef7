/* Tests of optimized output through the create road: copies of files with
 * cycles and with object streams are sound, and optimized corpus files pass
 * qpdf, render as their inputs and reach at least the size mutool reaches
 * when it merges duplicates.  Detection itself is tested with the rewrite
 * layer (tests/rewrite/qex_optimize_test.cpp). */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zorvlib.h"
#include "pdf_fixture.h"
#include "test_support.h"
#include "rewrite/rewrite_fixture.h"

namespace {

using zt::corpus_dir;
using zt::have_corpus;
using zt::quick;
using zt::run_rc;
using zt::have_tool;
using zt::make_pdf;

/* The scratch folder, made on first use and removed when the program ends. */
std::string tmpdir()
{
    static zt::TempDir dir("zorv_optimize_");
    return dir.path;
}

long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

/* Opens in and writes out under the host's try level; the option buffer
 * is the caller's, so that no C++ object lives in this frame. */
int copy_try(ZORV *p, const char *in, const char *out, const char *opts, char *optbuf, size_t size,
             const char **msg)
{
    volatile int ok = 0;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, in, 0, "");
        if (doc >= 0) {
            snprintf(optbuf, size, "input=%d %s", doc, opts);
            ok = ZORV_create_document(p, out, 0, optbuf) == 1;
            if (!ok) *msg = ZORV_get_errmsg(p);
            ZORV_close_document(p, doc, "");
        } else {
            *msg = ZORV_get_errmsg(p);
        }
    }
    ZORV_CATCH(p)
    {
        *msg = ZORV_get_errmsg(p);
        ok = 0;
    }
    return ok;
}

/* Writes an open-and-copy of in to out with the create options. */
int copy_document(const std::string &in, const std::string &out, const std::string &opts,
                  std::string *err)
{
    ZORV *p = ZORV_new();
    if (p == NULL) return 0;
    std::vector<char> optbuf(opts.size() + 32);
    const char *msg = NULL;
    int ok = copy_try(p, in.c_str(), out.c_str(), opts.c_str(), optbuf.data(), optbuf.size(), &msg);
    if (!ok) *err = msg != NULL ? msg : "failed";
    ZORV_delete(p);
    return ok;
}

int qpdf_check(const std::string &f, std::string *out = NULL)
{
    return run_rc("qpdf --check " + zt::quote(f), out);
}

int npages(const std::string &f)
{
    std::string out;
    int rc = run_rc("qpdf --show-npages " + zt::quote(f), &out);
    if (rc != 0 && rc != 3) return -1;
    return atoi(out.c_str());
}

/* Page images at 36 dpi, one string per page (first `pages`, 0 all). */
std::vector<std::string> render(const std::string &f, int pages, bool *ok)
{
    static int counter = 0;
    std::string prefix = tmpdir() + "/r" + std::to_string(counter++);
    std::string cmd = "pdftoppm -r 36 ";
    if (pages > 0) cmd += "-l " + std::to_string(pages) + " ";
    *ok = run_rc(cmd + zt::quote(f) + " " + zt::quote(prefix)) == 0;
    std::vector<std::string> imgs;
    std::string list;
    run_rc("ls " + zt::quote(prefix) + "-*.ppm", &list);
    std::istringstream ls(list);
    std::string name;
    while (std::getline(ls, name)) {
        imgs.push_back(zt::slurp(name));
        unlink(name.c_str());
    }
    return imgs;
}

/* Groups of equal stream objects (dictionary without /Length, raw data) in
 * f, judged by qpdf's JSON and python: the size of each group, keyed by a
 * digest of its content. */
std::map<std::string, int> stream_groups(const std::string &f, bool *ok)
{
    std::map<std::string, int> groups;
    std::string script = tmpdir() + "/groups.py";
    zt::spit(script,
               "import json,sys,collections,hashlib\n"
               "d=json.load(open(sys.argv[1]))\n"
               "objs=d['qpdf'][1]\n"
               "seen=collections.Counter()\n"
               "for k,v in objs.items():\n"
               "    if not k.startswith('obj:') or 'stream' not in v: continue\n"
               "    s=v['stream']; dic=dict(s.get('dict',{})); dic.pop('/Length',None)\n"
               "    key=json.dumps(dic,sort_keys=True)+'|'+str(s.get('data'))\n"
               "    seen[hashlib.md5(key.encode()).hexdigest()]+=1\n"
               "for k,c in seen.items(): print(k,c)\n");
    std::string json = tmpdir() + "/groups.json", out;
    *ok = run_rc("qpdf --json=2 --json-stream-data=inline --decode-level=none " + zt::quote(f) + " " +
              zt::quote(json)) == 0 &&
          run_rc("python3 " + zt::quote(script) + " " + zt::quote(json), &out) == 0;
    unlink(json.c_str());
    std::istringstream ls(out);
    std::string key;
    int count;
    while (ls >> key >> count) groups[key] = count;
    return groups;
}

/* Number of groups of equal streams with more than one member. */
int duplicate_stream_groups(const std::string &f)
{
    bool ok = false;
    std::map<std::string, int> g = stream_groups(f, &ok);
    if (!ok) return -1;
    int n = 0;
    for (const auto &e : g) n += e.second > 1;
    return n;
}

using zt::CorpusFile;
using zt::corpus_files;

/* Size, structure and page images of an optimized copy of in. */
void check_merged_copy(const std::string &in, const std::string &name)
{
    std::string out = tmpdir() + "/" + name + "-opt.pdf";
    std::string err;
    ASSERT_TRUE(copy_document(in, out, "optimize={all}", &err)) << err;
    std::string chk;
    EXPECT_EQ(qpdf_check(out, &chk), 0) << chk;
    EXPECT_EQ(npages(out), npages(in));

    if (have_tool("mutool")) {
        std::string mu = tmpdir() + "/" + name + "-mutool.pdf";
        ASSERT_EQ(run_rc("mutool clean -gggg " + zt::quote(in) + " " + zt::quote(mu)), 0);
        EXPECT_LE(file_size(out), file_size(mu)) << "larger than mutool's merged copy";
    } else {
        printf("[ skipped ] size comparison: mutool not installed\n");
    }

    /* every page; the sanitizer run compares the first ones */
    bool ok1 = false, ok2 = false;
    int pages = quick() ? 8 : 0;
    std::vector<std::string> ri = render(in, pages, &ok1), ro = render(out, pages, &ok2);
    EXPECT_TRUE(ok1 && ok2);
    ASSERT_EQ(ri.size(), ro.size());
    for (size_t i = 0; i < ri.size(); i++) EXPECT_TRUE(ri[i] == ro[i]) << "page " << i + 1 << " differs";
}

} // namespace

/* ===================================================================== */
/* Optimized copies of hand-made files                                     */
/* ===================================================================== */

/* Fonts that refer to each other, and to themselves: the optimized copy is
 * a sound file. */
TEST(OptimizeCopy, CyclesGiveASoundCopy)
{
    std::string path = tmpdir() + "/cycles.pdf";
    zt::spit(path, make_pdf(rt::font_cycle_objs()));
    std::string out = tmpdir() + "/cycles-opt.pdf", msg;
    ASSERT_TRUE(copy_document(path, out, "optimize={all streams}", &msg)) << msg;
    EXPECT_EQ(qpdf_check(out), 0);
}

/* Fonts in an object stream with a byte-identical copy of that stream: the
 * optimized copy is a sound file. */
TEST(OptimizeCopy, ObjectStreamsGiveASoundCopy)
{
    int x = 0;
    std::string path = tmpdir() + "/objstm.pdf";
    zt::spit(path, rt::packed_fonts_pdf(&x));
    ASSERT_EQ(x, 8);
    ASSERT_EQ(qpdf_check(path), 0);
    std::string out = tmpdir() + "/objstm-opt.pdf", msg;
    ASSERT_TRUE(copy_document(path, out, "optimize={all streams}", &msg)) << msg;
    EXPECT_EQ(qpdf_check(out), 0);
}

/* ===================================================================== */
/* Corpus                                                                  */
/* ===================================================================== */

TEST(OptimizeCorpus, DuplicatesFileKeepsOneCopy)
{
    std::string in = corpus_dir() + "/large/gen__tracemonkey-x4-duplicates.pdf";
    if (!have_corpus() || file_size(in) < 0) GTEST_SKIP() << "corpus file not found: " << in;
    check_merged_copy(in, "tracemonkey-x4");

    /* Four copies of one document: each group of equal streams shrinks to
     * a quarter at most (groups inside one copy stay unless their users
     * are merged), and with "streams" to one member. */
    bool ok1 = false, ok2 = false, ok3 = false;
    std::map<std::string, int> gin = stream_groups(in, &ok1);
    std::map<std::string, int> gout = stream_groups(tmpdir() + "/tracemonkey-x4-opt.pdf", &ok2);
    ASSERT_TRUE(ok1 && ok2) << "qpdf --json or python3 failed";
    int merged = 0;
    for (const auto &e : gout) {
        auto it = gin.find(e.first);
        if (it == gin.end()) continue; /* written anew: metadata, object streams */
        EXPECT_LE(e.second, (it->second + 3) / 4) << "group " << e.first;
        merged += it->second > 1;
    }
    EXPECT_GT(merged, 0);

    std::string out = tmpdir() + "/tracemonkey-x4-streams.pdf", err;
    ASSERT_TRUE(copy_document(in, out, "optimize={all streams}", &err)) << err;
    EXPECT_EQ(qpdf_check(out), 0);
    std::map<std::string, int> gall = stream_groups(out, &ok3);
    ASSERT_TRUE(ok3);
    for (const auto &e : gall) EXPECT_EQ(e.second, 1) << "group " << e.first;
}

/* qpdf's page assembly: the same file twice (shared resources, own page
 * objects) and a file with a copy of itself (every object twice). */
TEST(OptimizeCorpus, AssembledDocumentsMerge)
{
    std::string a = corpus_dir() + "/large/pdfcpu__ECSTR11-01.pdf";
    if (!have_corpus() || file_size(a) < 0) GTEST_SKIP() << "corpus file not found: " << a;
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    std::string b = tmpdir() + "/copy-of-a.pdf";
    zt::spit(b, zt::slurp(a));
    std::string same = tmpdir() + "/a-a.pdf", both = tmpdir() + "/a-b.pdf";
    ASSERT_EQ(run_rc("qpdf --empty --pages " + zt::quote(a) + " " + zt::quote(a) + " -- " + zt::quote(same)), 0);
    ASSERT_EQ(run_rc("qpdf --empty --pages " + zt::quote(a) + " " + zt::quote(b) + " -- " + zt::quote(both)), 0);
    {
        SCOPED_TRACE("a a");
        check_merged_copy(same, "a-a");
    }
    {
        SCOPED_TRACE("a copy-of-a");
        check_merged_copy(both, "a-b");
        EXPECT_EQ(duplicate_stream_groups(tmpdir() + "/a-b-opt.pdf"), 0);
    }
}

/* Of the files of a group that are unencrypted, up to 4 MB and read by
 * qpdf without errors, every other one (every sixth in the quick selection
 * of the sanitizer build): the optimized copy passes qpdf as the plain copy does, keeps the
 * page count and renders as the input.  Each group but the encrypted one
 * is a test of its own, and which files it judges depends only on the
 * manifest. */
class OptimizeCorpusGroup : public ::testing::TestWithParam<std::string> {};

TEST_P(OptimizeCorpusGroup, OptimizedCopiesCheckAndRender)
{
    if (!have_corpus()) GTEST_SKIP() << "corpus not found at " << corpus_dir();
    const int step = quick() ? 6 : 2;
    int tested = 0, skipped = 0, refused = 0, eligible = 0;
    for (const CorpusFile &c : corpus_files()) {
        if (c.group != GetParam()) continue;
        if (!c.password.empty() || c.group == "encrypted" || c.size > 4000000) continue;
        if (c.check.rfind("ok", 0) != 0 && c.check.rfind("warnings", 0) != 0) continue;
        if (eligible++ % step != 0) continue;
        std::string in = corpus_dir() + "/" + c.path;
        std::string plain = tmpdir() + "/corpus-plain.pdf", opt = tmpdir() + "/corpus-opt.pdf";
        std::string sacr = c.group == "signed" || c.group == "forms" ? " sacrifice={signatures}" : "";
        std::string err;
        /* the plain rewrite decides whether the file is this test's case */
        if (!copy_document(in, plain, "objectstreams=none" + sacr, &err)) {
            skipped++;
            continue;
        }
        SCOPED_TRACE(c.path);
        tested++;
        if (!copy_document(in, opt, "objectstreams=none optimize={all}" + sacr, &err)) {
            /* a page tree the reader cannot walk stops detection */
            EXPECT_EQ(c.group, "damaged") << err;
            refused++;
            continue;
        }
        int pc = qpdf_check(plain);
        std::string chk;
        int oc = qpdf_check(opt, &chk);
        EXPECT_TRUE(oc == 0 || oc == pc) << oc << " " << chk;
        EXPECT_EQ(npages(opt), npages(plain));
        bool a = false, b = false, e = false;
        std::vector<std::string> r1 = render(in, 2, &a), r2 = render(in, 2, &b);
        if (a && b && r1 == r2 && !r1.empty()) {
            std::vector<std::string> ro = render(opt, 2, &e);
            EXPECT_TRUE(e);
            EXPECT_TRUE(ro == r1) << "page images differ";
        }
    }
    printf("[ corpus ] %s: %d files optimized (%d not rewritable, %d damaged ones refused)\n",
           GetParam().c_str(), tested, skipped, refused);
    EXPECT_GT(tested, 0);
}

/* Every group but the encrypted one (its files need a password). */
static std::vector<std::string> unencrypted_groups()
{
    std::vector<std::string> groups;
    for (const std::string &g : zt::corpus_groups())
        if (g != "encrypted") groups.push_back(g);
    return groups;
}

INSTANTIATE_TEST_SUITE_P(Group, OptimizeCorpusGroup, ::testing::ValuesIn(unencrypted_groups()), zt::GroupName());

/* Detection visits each object once: the 5000-page file takes about as long
 * as a plain rewrite. */
/* A large document optimizes completely (its speed is a row of
 * scripts/bench.sh, not a test: a test judges the same on every machine). */
TEST(OptimizeCorpus, FiveThousandPages)
{
    std::string in = corpus_dir() + "/large/gen__text-5000p.pdf";
    if (!have_corpus() || file_size(in) < 0) GTEST_SKIP() << "corpus file not found: " << in;
    std::string out = tmpdir() + "/text-5000p.pdf", err;
    ASSERT_TRUE(copy_document(in, out, "optimize={all streams}", &err)) << err;
    EXPECT_EQ(npages(out), 5000);
}
