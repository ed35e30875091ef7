/* Page resources on hostile documents: a page tree whose /Count claims far
 * more pages than the file holds (the per-page tables follow the pages
 * found, and no allocation follows the claim), and pages with many
 * annotations, whose transparency walk reads each annotation once. */
#include <gtest/gtest.h>

#include <string>

#include "query/qex_krux_fixture.h"

namespace {

/* A query test whose core allocates through a counting allocator that
 * refuses requests above 64 MB. */
class KruxCounted : public KruxTest {
  protected:
    zt::LiveCount mem;
    void SetUp() override
    {
        mem.refuse_above = (size_t) 64 << 20;
        core = vkc_new_core(qt_quiet_handler, zt::live_alloc, zt::live_realloc, zt::live_free, &mem, "ZORV",
                            "5", "5.5");
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(QT_ERRNUM(core, vkc_new_core_init(core)), 0);
        ASSERT_EQ(QT_ERRNUM(core, q = qev_new(core)), 0);
    }
    /* load() on a fresh counting core. */
    int reload_counted(const std::string &pdf)
    {
        KruxTest::TearDown();
        k = nullptr;
        q = nullptr;
        core = nullptr;
        SetUp();
        return load(pdf);
    }
};

/* One page (object 3) under a root that claims count pages; with a middle
 * node, the root names Pages node 4, which claims as much and holds pages 3
 * and 5. */
std::string claimed_count(const std::string &count, bool middle)
{
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    if (!middle) {
        p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count " + count + " >>");
        p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>");
    } else {
        p.obj(2, "<< /Type /Pages /Kids [4 0 R] /Count " + count + " >>");
        p.obj(3, "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 200 100] >>");
        p.obj(4, "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 5 0 R] /Count " + count + " >>");
        p.obj(5, "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 300 100] "
                 "/Resources << /Font << /F << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> "
                 "/Contents 6 0 R >>");
        p.stream(6, "", "BT /F 12 Tf (x) Tj ET");
    }
    p.finish_table();
    return p.data;
}

TEST_F(KruxCounted, ImpossiblePageCountIsRepairedAndSizesNothing)
{
    static const struct {
        const char *count;
        bool middle;
        int pages, fonts;
    } cases[] = {
        {"200000000", false, 1, 0},
        {"2147483647", false, 1, 0},
        {"213804087", true, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.count) + (c.middle ? " with a middle node" : ""));
        ASSERT_EQ(reload_counted(claimed_count(c.count, c.middle)), 0);
        mem.largest = 0;
        EXPECT_EQ(num("length:pages"), c.pages);
        EXPECT_EQ(num("length:fonts"), c.fonts);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(num("length:images"), 0);
        EXPECT_EQ(num("length:iccprofiles"), 0);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(num("pages[0]/width"), 200);
        EXPECT_TRUE(std::isnan(num(std::string("pages[") + std::to_string(c.pages) + "]/width")));
        EXPECT_EQ(num("length:pages[0]/fonts"), 0);
        EXPECT_EQ(num("length:pages[199999999]/fonts"), 0);
        EXPECT_LT(mem.largest, (size_t) 1 << 20);
    }
}

/* ---- annotations ---- */

/* One page with n link annotations (objects 10 ...) and the extra
 * entries given for annotation `at`; with indirect the /Annots array is
 * object 4, with direct the annotations stand in the array itself. */
std::string annotated(int n, int at, const std::string &extra, bool indirect, bool direct)
{
    zt::Pdf p;
    std::string list;
    for (int i = 0; i < n; i++) {
        std::string annot = "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Border [0 0 0]" +
                            std::string(i == at ? extra : "") + " >>";
        if (direct) {
            list += annot + "\n";
        } else {
            list += std::to_string(10 + i) + " 0 R ";
            p.obj(10 + i, annot);
        }
    }
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots ") +
                 (indirect ? "4 0 R" : "[" + list + "]") + " >>");
    if (indirect) p.obj(4, "[" + list + "]");
    p.stream(5, " /Subtype /Form /BBox [0 0 10 10] /Resources << /ExtGState << /G << /ca 0.5 >> >> >>",
             "/G gs 0 0 10 10 re f");
    p.stream(6, " /Subtype /Form /BBox [0 0 10 10]", "0 0 10 10 re f");
    p.finish_table();
    return p.data;
}

class KruxAnnots : public KruxTest {};

TEST_F(KruxAnnots, TransparencyOfManyAnnotationsFoundAtTheLastOne)
{
    const int n = 400;
    static const struct {
        const char *extra;
        const char *any;
    } cases[] = {
        {"", "false"},
        {" /CA 0.5", "true"},
        {" /AP << /N 6 0 R /D 5 0 R >>", "true"},
        {" /AS /On /AP << /N << /Off 6 0 R /On 5 0 R >> >>", "true"},
        {" /AP << /N 6 0 R >>", "false"},
    };
    for (const auto &c : cases)
        for (int layout = 0; layout < 3; layout++) {
            bool indirect = layout == 1, direct = layout == 2;
            SCOPED_TRACE(std::string(c.extra) + (indirect ? " (indirect /Annots)" : "") +
                         (direct ? " (annotations in the array)" : ""));
            for (int at : {n - 1, n / 2}) {
                ASSERT_EQ(reload(annotated(n, at, c.extra, indirect, direct)), 0);
                EXPECT_EQ(str("pages[0]/usesanytransparency"), c.any);
                EXPECT_EQ(str("pages[0]/usespagetransparency"), "false");
                /* the array's cursor leaves later paths into it right */
                EXPECT_EQ(num("length:pages[0]/Annots"), n);
                EXPECT_EQ(str("pages[0]/Annots[1]/Subtype"), "Link");
            }
        }
}

} // namespace
