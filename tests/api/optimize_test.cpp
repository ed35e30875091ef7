/* Tests of duplicate-object detection: the canonical form keeps different
 * objects apart (collision table) and joins equal ones, cycles and long
 * reference chains end, cross-reference and object streams stay where they
 * are, and optimized corpus files pass qpdf, render as their inputs and
 * reach at least the size mutool reaches when it merges duplicates. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zorvlib.h"
#include "zvx_api.h"
#include "pdf_fixture.h"
#include "test_support.h"

namespace {

using zt::corpus_dir;
using zt::have_corpus;
using zt::quick;
using zt::run_rc;
using zt::have_tool;
using zt::make_pdf;
using zt::stream_obj;

std::string tmpdir()
{
    static std::string dir;
    if (dir.empty()) dir = zt::make_tmpdir("/tmp/zorv_optimize_");
    return dir;
}

long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

/* Catalog, page tree and one page whose resources are given. */
std::vector<std::string> page_skeleton(const std::string &resources)
{
    return {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
            "<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]/Resources" + resources + ">>"};
}

/* ---- direct access to the reader of an open document ---- */

struct Doc {
    ZORV *p = NULL;
    int doc = -1;
    qev *q = NULL;
};

bool open_doc(const std::string &path, Doc *d)
{
    d->p = ZORV_new();
    if (d->p == NULL) return false;
    d->doc = ZORV_open_document(d->p, path.c_str(), 0, "");
    if (d->doc < 0) return false;
    zvx_pdoc *pd = zvx_get_document(d->p, d->doc);
    d->q = pd != NULL ? pd->reader : NULL;
    return d->q != NULL;
}

void close_doc(Doc *d)
{
    if (d->p == NULL) return;
    if (d->doc >= 0) ZORV_close_document(d->p, d->doc, "");
    ZORV_delete(d->p);
    d->p = NULL;
}

/* The calls below run under a try level of their own; they return 0 and
 * the error number when the library raised. */
int try_optimize(qev *q, int mode, int *errnum)
{
    *errnum = zt::raised(q->core, [&] { qev_optimize(q, mode, 0); });
    return *errnum == 0;
}

int try_digest(qev *q, int64_t id, unsigned char *md, int *errnum)
{
    *errnum = zt::raised(q->core, [&] { qev_digest(q, id, NULL, md); });
    return *errnum == 0;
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

/* One row of the corpus manifest. */
struct CorpusFile {
    std::string path, group, password, check;
    long long size = 0;
};

std::vector<CorpusFile> corpus_files()
{
    std::vector<CorpusFile> files;
    for (const std::vector<std::string> &cols : zt::manifest()) {
        if (cols.size() < 7) continue;
        CorpusFile c;
        c.path = cols[0];
        c.group = cols[1];
        c.size = atoll(cols[3].c_str());
        c.password = cols[5];
        c.check = cols[6];
        files.push_back(c);
    }
    return files;
}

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
/* Canonical form                                                          */
/* ===================================================================== */

struct FormCase {
    const char *name;
    const char *a; /* object 4 */
    const char *b; /* object 5 */
    bool equal;
};

/* Pairs that a form without delimiters, type tags or 64-bit integers would
 * confuse, and pairs that are equal although written differently.  Object
 * 6 is the integer 3 (for lengths given by reference). */
static const FormCase form_cases[] = {
    {"key-value boundary", "<</A (BC)>>", "<</AB (C)>>", false},
    {"key-name boundary", "<</A /BC>>", "<</AB /C>>", false},
    {"string boundary", "[(ab)(c)]", "[(a)(bc)]", false},
    {"number boundary", "<</BBox [0 0 10 10]>>", "<</BBox [0 0 101 0]>>", false},
    {"name and keyword", "[/true]", "[true]", false},
    {"string and number", "[(12)]", "[12]", false},
    {"string and name", "[(Ab)]", "[/Ab]", false},
    {"empty string and null", "[()]", "[null]", false},
    {"empty strings", "[()()]", "[()]", false},
    {"nesting", "[[1] 2]", "[[1 2]]", false},
    {"dictionary nesting", "<</A <</B 1>> /C 2>>", "<</A <</B 1 /C 2>>>>", false},
    {"array and dictionary", "[/A 1]", "<</A 1>>", false},
    {"integer beyond 32 bits", "<</N 4294967297>>", "<</N 1>>", false},
    {"integer beyond 32 bits, negative", "<</N -4294967295>>", "<</N 1>>", false},
    {"integer and real", "[1]", "[1.0]", false},
    {"different filter", "<</Length 3>>\nstream\nabc\nendstream",
     "<</Length 3/Filter/ASCIIHexDecode>>\nstream\nabc\nendstream", false},
    {"different data", "<</Length 3>>\nstream\nabc\nendstream", "<</Length 3>>\nstream\nabd\nendstream",
     false},
    {"key order", "<</A 1/B (x)/C [2]>>", "<</C [2]/A 1/B (x)>>", true},
    {"literal and hexadecimal string", "[(ab)]", "[<6162>]", true},
    {"name escapes", "<</A /BC>>", "<</A /B#43>>", true},
    {"length by reference", "<</Length 3>>\nstream\nabc\nendstream", "<</Length 6 0 R>>\nstream\nabc\nendstream",
     true},
    {"large integers", "<</N 4294967297>>", "<</N 4294967297>>", true},
};

TEST(OptimizeForm, CollisionTableKeepsDifferentObjectsApart)
{
    for (const FormCase &fc : form_cases) {
        SCOPED_TRACE(fc.name);
        std::vector<std::string> objs = page_skeleton("<</ColorSpace<</A 4 0 R/B 5 0 R>>>>");
        objs.push_back(fc.a);
        objs.push_back(fc.b);
        objs.push_back("3");
        std::string path = tmpdir() + "/form.pdf";
        zt::spit(path, make_pdf(objs));

        Doc d;
        ASSERT_TRUE(open_doc(path, &d));
        unsigned char da[16], db[16];
        int err = 0;
        ASSERT_TRUE(try_digest(d.q, 4, da, &err)) << err;
        ASSERT_TRUE(try_digest(d.q, 5, db, &err)) << err;
        EXPECT_EQ(memcmp(da, db, 16) == 0, fc.equal);
        ASSERT_TRUE(try_optimize(d.q, 4, &err)) << err;
        EXPECT_EQ(qev_src_redirect(d.q, 5), fc.equal ? 4 : 5);
        EXPECT_EQ(qev_src_redirect(d.q, 4), 4);
        close_doc(&d);
    }
}

/* Objects referring to each other, and to themselves, digest in finite time;
 * equal fonts behind a cycle are still found equal. */
TEST(OptimizeForm, CyclesTerminate)
{
    std::vector<std::string> objs = page_skeleton("<</Font<</F1 4 0 R/F2 5 0 R/F3 6 0 R/F4 8 0 R>>>>");
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica/Next 5 0 R>>"); /* 4 */
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica/Next 4 0 R>>"); /* 5 */
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica/Self 6 0 R>>"); /* 6 */
    objs.push_back("<</Type/FontDescriptor/Loop 7 0 R>>");                        /* 7 */
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Courier/D 7 0 R>>");     /* 8 */
    std::string path = tmpdir() + "/cycles.pdf";
    zt::spit(path, make_pdf(objs));
    Doc d;
    ASSERT_TRUE(open_doc(path, &d));
    int err = 0;
    unsigned char md[16];
    for (int id = 4; id <= 8; id++) EXPECT_TRUE(try_digest(d.q, id, md, &err)) << id << " " << err;
    ASSERT_TRUE(try_optimize(d.q, 4 | 2, &err)) << err;
    EXPECT_EQ(qev_src_redirect(d.q, 6), 6);
    EXPECT_EQ(qev_src_redirect(d.q, 8), 8);
    close_doc(&d);

    std::string out = tmpdir() + "/cycles-opt.pdf", msg;
    ASSERT_TRUE(copy_document(path, out, "optimize={all streams}", &msg)) << msg;
    EXPECT_EQ(qpdf_check(out), 0);
}

/* A chain of form XObjects, each naming the next in its resources, far
 * longer than any call stack would allow recursion for. */
TEST(OptimizeForm, LongChainsNeedNoRecursion)
{
    const int n = quick() ? 30000 : 100000;
    std::vector<std::string> objs = page_skeleton("<</XObject<</X0 4 0 R>>>>");
    objs[2] = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]/Contents " + std::to_string(4 + n) +
              " 0 R/Resources<</XObject<</X0 4 0 R>>>>>>";
    for (int i = 0; i < n; i++) {
        std::string res = i + 1 < n ? "/Resources<</XObject<</X " + std::to_string(5 + i) + " 0 R>>>>" : "";
        objs.push_back(stream_obj("/Type/XObject/Subtype/Form/BBox[0 0 1 1]" + res, ""));
    }
    objs.push_back(stream_obj("", "q Q"));
    std::string path = tmpdir() + "/chain.pdf";
    zt::spit(path, make_pdf(objs));
    Doc d;
    ASSERT_TRUE(open_doc(path, &d));
    int err = 0;
    ASSERT_TRUE(try_optimize(d.q, 4 | 2, &err)) << err;
    /* every form differs from the others by its position in the chain */
    EXPECT_EQ(qev_src_redirect(d.q, 4), 4);
    EXPECT_EQ(qev_src_redirect(d.q, 3 + n), 3 + n);
    close_doc(&d);
}

/* Objects with an identity of their own (here optional-content groups)
 * are never equal, so neither are the forms that name twin groups. */
TEST(OptimizeForm, IdentityObjectsStayApart)
{
    const struct {
        const char *oc5;
        int64_t expect;
    } rows[] = {{"6 0 R", 4}, {"7 0 R", 5}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.oc5);
        std::vector<std::string> objs = page_skeleton("<</XObject<</A 4 0 R/B 5 0 R>>>>");
        objs.push_back(stream_obj("/Type/XObject/Subtype/Form/BBox[0 0 1 1]/OC 6 0 R", "0 0 1 1 re f"));
        objs.push_back(stream_obj("/Type/XObject/Subtype/Form/BBox[0 0 1 1]/OC " + std::string(r.oc5),
                                  "0 0 1 1 re f"));
        objs.push_back("<</Type/OCG/Name(layer)>>");
        objs.push_back("<</Type/OCG/Name(layer)>>");
        std::string path = tmpdir() + "/ocg.pdf";
        zt::spit(path, make_pdf(objs));
        Doc d;
        ASSERT_TRUE(open_doc(path, &d));
        int err = 0;
        ASSERT_TRUE(try_optimize(d.q, 4 | 2, &err)) << err;
        EXPECT_EQ(qev_src_redirect(d.q, 5), r.expect);
        EXPECT_EQ(qev_src_redirect(d.q, 7), 7);
        close_doc(&d);
    }
}

/* With "streams" a stream outside the page resources is compared; with
 * "resources" it is not. */
TEST(OptimizeForm, StreamsModeReachesOtherStreams)
{
    std::vector<std::string> objs = page_skeleton("<<>>");
    objs[0] = "<</Type/Catalog/Pages 2 0 R/Extra[4 0 R 5 0 R]>>";
    objs.push_back(stream_obj("/Type/EmbeddedFile", "attached data"));
    objs.push_back(stream_obj("/Type/EmbeddedFile", "attached data"));
    std::string path = tmpdir() + "/streams.pdf";
    zt::spit(path, make_pdf(objs));
    const struct {
        int mode;
        int64_t expect;
    } rows[] = {{4, 5}, {2, 4}, {4 | 2, 4}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mode);
        Doc d;
        ASSERT_TRUE(open_doc(path, &d));
        int err = 0;
        ASSERT_TRUE(try_optimize(d.q, r.mode, &err)) << err;
        EXPECT_EQ(qev_src_redirect(d.q, 5), r.expect);
        close_doc(&d);
    }
}

/* ---- cross-reference and object streams ---- */

/* A file with a cross-reference stream.  Objects objs (1-based) are written
 * plainly except those listed in packed, which go into an object stream
 * (object objs.size()+1); with objstm_copy a byte-identical second object
 * stream follows; then the cross-reference stream; with xref_copy the next
 * object number, written just before it, holds the same dictionary and data. */
std::string make_xrefstm_pdf(const std::vector<std::string> &objs, const std::vector<int> &packed,
                             bool objstm_copy, bool xref_copy, int *xref_id)
{
    zt::Pdf pdf("1.5");
    int n = (int)objs.size();
    for (int i = 1; i <= n; i++) {
        if (std::find(packed.begin(), packed.end(), i) == packed.end()) pdf.obj(i, objs[i - 1]);
    }
    int next = n + 1;
    if (!packed.empty()) {
        std::vector<std::pair<int, std::string>> members;
        for (int p : packed) members.push_back({p, objs[p - 1]});
        std::string text = pdf.objstm(next++, members);
        if (objstm_copy) pdf.obj(next++, text);
    }
    *xref_id = next;
    pdf.finish_stream(next, "", -1, "", "1 4 2", xref_copy ? next + 1 : 0);
    return pdf.data;
}

TEST(OptimizeForm, CrossReferenceStreamIsNeverRedirected)
{
    /* objects 1-3 skeleton; the page names the xref stream (6) and its
     * byte-identical copy (7) as XObjects and colour spaces */
    std::vector<std::string> objs =
        page_skeleton("<</XObject<</A 6 0 R/B 7 0 R>>/ColorSpace<</C 6 0 R/D 7 0 R>>>>");
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    int x = 0;
    std::string path = tmpdir() + "/xrefstm.pdf";
    zt::spit(path, make_xrefstm_pdf(objs, {}, false, true, &x));
    ASSERT_EQ(x, 6);
    ASSERT_EQ(qpdf_check(path), 0);
    for (int mode : {4, 2, 4 | 2}) {
        SCOPED_TRACE(mode);
        Doc d;
        ASSERT_TRUE(open_doc(path, &d));
        int err = 0;
        ASSERT_TRUE(try_optimize(d.q, mode, &err)) << err;
        EXPECT_EQ(qev_src_redirect(d.q, 6), 6);
        EXPECT_EQ(qev_src_redirect(d.q, 7), 7);
        close_doc(&d);
    }
}

TEST(OptimizeForm, ObjectStreamIsNeverRedirected)
{
    /* fonts 4 and 5 live in object stream 6; 7 is an identical copy of it */
    std::vector<std::string> objs =
        page_skeleton("<</Font<</F1 4 0 R/F2 5 0 R>>/ColorSpace<</A 6 0 R/B 7 0 R>>>>");
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    int x = 0;
    std::string path = tmpdir() + "/objstm.pdf";
    zt::spit(path, make_xrefstm_pdf(objs, {4, 5}, true, false, &x));
    ASSERT_EQ(x, 8);
    ASSERT_EQ(qpdf_check(path), 0);
    for (int mode : {4, 2, 4 | 2}) {
        SCOPED_TRACE(mode);
        Doc d;
        ASSERT_TRUE(open_doc(path, &d));
        int err = 0;
        ASSERT_TRUE(try_optimize(d.q, mode, &err)) << err;
        EXPECT_EQ(qev_src_redirect(d.q, 6), 6);
        EXPECT_EQ(qev_src_redirect(d.q, 7), 7);
        EXPECT_EQ(qev_src_redirect(d.q, 8), 8);
        if (mode & 4) {
            EXPECT_EQ(qev_src_redirect(d.q, 5), 4); /* the fonts themselves merge */
        }
        close_doc(&d);
    }
    std::string out = tmpdir() + "/objstm-opt.pdf", msg;
    ASSERT_TRUE(copy_document(path, out, "optimize={all streams}", &msg)) << msg;
    EXPECT_EQ(qpdf_check(out), 0);
}

/* A second optimized output from the same open document starts afresh. */
TEST(OptimizeForm, RepeatedRunsOnOneDocument)
{
    std::vector<std::string> objs = page_skeleton("<</ColorSpace<</A 4 0 R/B 5 0 R>>>>");
    objs.push_back("[/ICCBased 6 0 R]");
    objs.push_back("[/ICCBased 6 0 R]");
    objs.push_back(stream_obj("/N 1", "x"));
    std::string path = tmpdir() + "/repeat.pdf";
    zt::spit(path, make_pdf(objs));
    Doc d;
    ASSERT_TRUE(open_doc(path, &d));
    int err = 0;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(try_optimize(d.q, 4, &err)) << err;
        EXPECT_EQ(qev_src_redirect(d.q, 5), 4);
    }
    close_doc(&d);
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

TEST(OptimizeCorpus, OptimizedCopiesCheckAndRender)
{
    if (!have_corpus()) GTEST_SKIP() << "corpus not found at " << corpus_dir();
    auto files = corpus_files();
    const int step = quick() ? 10 : 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(quick() ? 60 : 150);
    int tested = 0, skipped = 0, refused = 0;
    for (size_t i = 0; i < files.size(); i += step) {
        const CorpusFile &c = files[i];
        if (std::chrono::steady_clock::now() > deadline) break;
        if (!c.password.empty() || c.group == "encrypted" || c.size > 4000000) continue;
        if (c.check.rfind("ok", 0) != 0 && c.check.rfind("warnings", 0) != 0) continue;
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
    printf("[ corpus ] %d files optimized (%d not rewritable, %d damaged ones refused)\n", tested,
           skipped, refused);
    EXPECT_GT(tested, 0);
}

/* Detection visits each object once: the 5000-page file takes about as long
 * as a plain rewrite. */
TEST(OptimizeCorpus, FiveThousandPagesInLinearTime)
{
    std::string in = corpus_dir() + "/large/gen__text-5000p.pdf";
    if (!have_corpus() || file_size(in) < 0) GTEST_SKIP() << "corpus file not found: " << in;
    std::string out = tmpdir() + "/text-5000p.pdf", err;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(copy_document(in, out, "", &err)) << err;
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(copy_document(in, out, "optimize={all streams}", &err)) << err;
    auto t2 = std::chrono::steady_clock::now();
    double plain = std::chrono::duration<double>(t1 - t0).count();
    double opt = std::chrono::duration<double>(t2 - t1).count();
    printf("[ timing ] plain %.2f s, optimize %.2f s\n", plain, opt);
    EXPECT_LT(opt, 3 * plain + 1.0);
    EXPECT_EQ(npages(out), 5000);
}
