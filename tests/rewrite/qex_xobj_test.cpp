/* Tests of page templates: one content stream is copied byte for byte with
 * its filter, several are decoded and joined (an unsupported filter among
 * them is refused with 4306), the rotation of the showing page turns the
 * form, a page without contents gives an empty form, resources follow by
 * new numbers, and a failing template gives -1 with the numbers of the
 * objects still queued freed again. */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "rewrite/rewrite_fixture.h"
#include "qex_copy.h"
#include "qex_plan.h"
#include "qex_xobj.h"

namespace {

using zt::raised;

std::string deflate_bytes(const std::string &in)
{
    uLongf n = compressBound(in.size());
    std::string out(n, '\0');
    compress((Bytef *)&out[0], &n, (const Bytef *)in.data(), in.size());
    out.resize(n);
    return out;
}

std::string inflate_bytes(const std::string &in)
{
    std::string out(1 << 16, '\0');
    uLongf n = out.size();
    if (uncompress((Bytef *)&out[0], &n, (const Bytef *)in.data(), in.size()) != Z_OK) return "?";
    out.resize(n);
    return out;
}

/* Catalog, pages and one page (3) with the given extra entries; further
 * objects from 4 on. */
std::string page_pdf(const std::string &page_extra, const std::vector<std::string> &more)
{
    std::vector<std::string> objs = {"<</Type/Catalog/Pages 2 0 R>>",
                                     "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                                     "<</Type/Page/Parent 2 0 R/MediaBox[10 20 110 220]" +
                                         page_extra + ">>"};
    objs.insert(objs.end(), more.begin(), more.end());
    return rt::make_pdf(objs);
}

struct TemplateRun {
    int64_t id = -1;
    int err = 0;
    std::string text;
};

/* Makes a template of page 3 with the options given (extra rotation). */
TemplateRun make_template(const std::string &pdf, double extrarot = 0, int level = 0)
{
    TemplateRun r;
    QtDoc d(pdf);
    EXPECT_TRUE(d.ok()) << d.msg;
    if (!d.ok()) return r;
    vkc_output *out = mem_writer(d.core);
    qex_plan *plan = NULL;
    int soft = 0;
    r.err = raised(d.core, [&] {
        plan = qex_plan_new(d.q);
        vkc_set_compresslevel(out, level);
        qev_xobj_options opts;
        qev_init_xobj_options(&opts);
        opts.extrarot = extrarot;
        r.id = QEV_make_template(plan, out, 3, &opts);
        if (r.id < 0) soft = vkc_get_errnum(d.core);
        r.text = writer_text(out);
    });
    if (r.err == 0) r.err = soft;
    qex_plan_delete(plan);
    free_writer(d.core, out);
    return r;
}

/* The data between "stream\n" and "\nendstream" of the first stream. */
std::string stream_data(const std::string &text)
{
    size_t a = text.find("stream\n");
    size_t b = text.find("\nendstream", a);
    if (a == std::string::npos || b == std::string::npos) return "";
    return text.substr(a + 7, b - a - 7);
}

}  // namespace

TEST(QexXobj, OneFlateStreamIsCopiedByteForByte)
{
    std::string packed = deflate_bytes("0 0 1 rg 0 0 50 50 re f");
    TemplateRun r = make_template(
        page_pdf("/Contents 4 0 R/Resources<</Font<</F1 5 0 R>>>>/StructParents 7",
                 {zt::stream_obj("/Filter/FlateDecode", packed),
                  "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"}));
    ASSERT_EQ(r.err, 0);
    ASSERT_GT(r.id, 0);
    EXPECT_NE(r.text.find("<</Subtype/Form"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("/Filter/FlateDecode"), std::string::npos);
    EXPECT_NE(r.text.find("/StructParents 7"), std::string::npos);
    EXPECT_NE(r.text.find("/BBox[10 20 110 220]"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("/Matrix[1 0 0 1 -10 -20]"), std::string::npos) << r.text;
    EXPECT_EQ(stream_data(r.text), packed);
    /* The font went out under a new number with the template. */
    EXPECT_NE(r.text.find("/BaseFont/Helvetica"), std::string::npos);
    EXPECT_NE(r.text.find("/Resources<</Font<</F1 "), std::string::npos) << r.text;
}

TEST(QexXobj, SeveralStreamsAreDecodedAndJoined)
{
    TemplateRun r = make_template(
        page_pdf("/Contents[4 0 R 5 0 R]",
                 {zt::stream_obj("/Filter/FlateDecode", deflate_bytes("q 1 0 0 1 0 0 cm")),
                  zt::stream_obj("/Filter/AHx", "5120>")}),
        0, 6);
    ASSERT_EQ(r.err, 0) << r.text;
    EXPECT_NE(r.text.find("/Filter/FlateDecode"), std::string::npos);
    EXPECT_EQ(inflate_bytes(stream_data(r.text)), "q 1 0 0 1 0 0 cm\nQ ");

    TemplateRun plain = make_template(
        page_pdf("/Contents[4 0 R 5 0 R]", {zt::stream_obj("", "q"), zt::stream_obj("", "Q")}));
    ASSERT_EQ(plain.err, 0);
    EXPECT_EQ(plain.text.find("/Filter"), std::string::npos) << plain.text;
    EXPECT_EQ(stream_data(plain.text), "q\nQ");
}

TEST(QexXobj, UnsupportedFilterAmongSeveralIsRefused)
{
    TemplateRun r = make_template(
        page_pdf("/Contents[4 0 R 5 0 R]/Resources<</Font<</F1 6 0 R>>>>",
                 {zt::stream_obj("", "q"), zt::stream_obj("/Filter/DCTDecode", "xx"),
                  "<</Type/Font>>"}));
    EXPECT_EQ(r.id, -1);
    EXPECT_EQ(r.err, 4306);
}

TEST(QexXobj, ContentsOfWrongShapeAreRefused)
{
    struct Case {
        const char *contents;
        int err;
    } cases[] = {{"/Contents 4 0 R", 4350}, {"/Contents[4]", 4348}};
    for (const Case &c : cases) {
        TemplateRun r = make_template(page_pdf(c.contents, {"<</A 1>>"}));
        EXPECT_EQ(r.err, c.err) << c.contents;
    }
}

TEST(QexXobj, RotationOfTheShowingPageTurnsTheForm)
{
    TemplateRun r = make_template(page_pdf("", {}), -90);
    ASSERT_EQ(r.err, 0);
    /* Total rotation 270 degrees: a quarter turn the other way round. */
    EXPECT_NE(r.text.find("/Matrix[0 1 -1 0 220 -10]"), std::string::npos) << r.text;

    TemplateRun turned = make_template(page_pdf("/Rotate 90", {}), -90);
    ASSERT_EQ(turned.err, 0);
    EXPECT_NE(turned.text.find("/Matrix[1 0 0 1 -10 -20]"), std::string::npos) << turned.text;
}

TEST(QexXobj, PageWithoutContentsGivesAnEmptyForm)
{
    TemplateRun r = make_template(page_pdf("", {}));
    ASSERT_EQ(r.err, 0);
    EXPECT_NE(r.text.find("/Subtype/Form"), std::string::npos);
    EXPECT_EQ(stream_data(r.text), "");
}

TEST(QexXobj, MissingPageIsAFormatError)
{
    QtDoc d(page_pdf("", {}));
    ASSERT_TRUE(d.ok()) << d.msg;
    vkc_output *out = mem_writer(d.core);
    qex_plan *plan = NULL;
    int64_t id = 0;
    ASSERT_EQ(0, raised(d.core, [&] {
                  plan = qex_plan_new(d.q);
                  qev_xobj_options opts;
                  qev_init_xobj_options(&opts);
                  id = QEV_make_template(plan, out, 2, &opts);
              }));
    EXPECT_EQ(id, -1);
    EXPECT_EQ(vkc_get_errnum(d.core), 4302);
    EXPECT_NE(std::string(vkc_get_errmsg(d.core)).find("qex_xobj"), std::string::npos);
    qex_plan_delete(plan);
    free_writer(d.core, out);
}
