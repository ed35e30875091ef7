/* Tests of duplicate-object detection: the canonical form keeps different
 * objects apart (collision table) and joins equal ones, cycles and long
 * reference chains end, objects with an identity of their own stay apart,
 * the streams mode reaches streams outside the page resources, cross-
 * reference and object streams stay where they are, and a second run on one
 * document starts afresh. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "rewrite/rewrite_fixture.h"
#include "qex_optimize.h"

namespace {

using rt::make_pdf;
using rt::make_xrefstm_pdf;
using rt::page_skeleton;
using rt::stream_obj;
using zt::quick;
using zt::run_rc;

/* The scratch folder, made on first use and removed when the program ends. */
std::string tmpdir()
{
    static zt::TempDir dir("zorv_qex_optimize_");
    return dir.path;
}

int qpdf_check(const std::string &f)
{
    return run_rc("qpdf --check " + zt::quote(f));
}


/* ---- a reader of a document on disk ---- */

struct Doc {
    vkc_core *core = NULL;
    qev *q = NULL;
};

bool open_doc(const std::string &path, Doc *d)
{
    d->core = zt::new_core();
    if (d->core == NULL) return false;
    if (QT_ERRNUM(d->core, d->q = qev_new(d->core)) != 0) return false;
    return qt_open(d->q, path.c_str(), NULL, 0, QEV_REPAIR_AUTO) == 1;
}

void close_doc(Doc *d)
{
    if (d->q != NULL) qev_delete(d->q);
    if (d->core != NULL) vkc_delete_core(d->core);
    d->q = NULL;
    d->core = NULL;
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
    std::string path = tmpdir() + "/cycles.pdf";
    zt::spit(path, make_pdf(rt::font_cycle_objs()));
    Doc d;
    ASSERT_TRUE(open_doc(path, &d));
    int err = 0;
    unsigned char md[16];
    for (int id = 4; id <= 8; id++) EXPECT_TRUE(try_digest(d.q, id, md, &err)) << id << " " << err;
    ASSERT_TRUE(try_optimize(d.q, 4 | 2, &err)) << err;
    EXPECT_EQ(qev_src_redirect(d.q, 6), 6);
    EXPECT_EQ(qev_src_redirect(d.q, 8), 8);
    close_doc(&d);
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

/* Optimizes the file at path in every mode (fonts and forms, streams,
 * both): the objects kept are never redirected, and with fonts_merge the
 * equal fonts 4 and 5 merge in the modes that compare fonts. */
static void expect_kept_in_every_mode(const std::string &path, const std::vector<int64_t> &kept, bool fonts_merge)
{
    for (int mode : {4, 2, 4 | 2}) {
        SCOPED_TRACE(mode);
        Doc d;
        ASSERT_TRUE(open_doc(path, &d));
        int err = 0;
        ASSERT_TRUE(try_optimize(d.q, mode, &err)) << err;
        for (int64_t id : kept) EXPECT_EQ(qev_src_redirect(d.q, id), id);
        if (fonts_merge && (mode & 4)) {
            EXPECT_EQ(qev_src_redirect(d.q, 5), 4); /* the fonts themselves merge */
        }
        close_doc(&d);
    }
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
    expect_kept_in_every_mode(path, {6, 7}, false);
}

TEST(OptimizeForm, ObjectStreamIsNeverRedirected)
{
    /* fonts 4 and 5 live in object stream 6; 7 is an identical copy of it */
    int x = 0;
    std::string path = tmpdir() + "/objstm.pdf";
    zt::spit(path, rt::packed_fonts_pdf(&x));
    ASSERT_EQ(x, 8);
    ASSERT_EQ(qpdf_check(path), 0);
    expect_kept_in_every_mode(path, {6, 7, 8}, true);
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
