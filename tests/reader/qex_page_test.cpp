/* Tests of the page tree: lookups with inheritance, boxes and rotation on
 * hand-built trees; loops and bad counts end in orderly errors; insertion;
 * the page matrix; annotation flags; a 1000-page file made with qpdf compared
 * with qpdf --show-pages and pdfinfo -box; page counts of the corpus compared
 * with qpdf --show-npages. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"
#include "reader/qev_fixture.h"
#include "vkx_output.h"
#include "qev.h"
#include "qex_page.h"

namespace {

using zt::have_tool;

/* The files of these tests claim PDF 1.7. */
std::string make_pdf(const std::vector<std::string> &objs, const std::string &trailer = "")
{
    return zt::make_pdf(objs, trailer, "1.7");
}

void expect_rect(const vkc_rect &r, double a, double b, double c, double d, const char *what)
{
    EXPECT_NEAR(r.llx, a, 1e-6) << what;
    EXPECT_NEAR(r.lly, b, 1e-6) << what;
    EXPECT_NEAR(r.urx, c, 1e-6) << what;
    EXPECT_NEAR(r.ury, d, 1e-6) << what;
}

/* root 2: MediaBox 0 0 500 700, Rotate 90, Kids [3 (Pages) 6]; 3: CropBox,
 * Kids [4 5]; 4: Rotate -90; 5 inherits; 6: Rotate 45, small boxes. */
std::string inherit_pdf()
{
    return make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Count 3 /Kids [3 0 R 6 0 R] /MediaBox [0 0 500 700] /Rotate 90 >>",
        "<< /Type /Pages /Parent 2 0 R /Count 2 /Kids [4 0 R 5 0 R] /CropBox [10 10 400 600] >>",
        "<< /Type /Page /Parent 3 0 R /Rotate -90 /TrimBox [20 20 300 300] >>",
        "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 300 300] >>",
        "<< /Type /Page /Parent 2 0 R /Rotate 45 /CropBox [0 0 1 1] /ArtBox [700 800 900 1000] "
        "/BleedBox [5 5 6 600] >>",
    });
}

TEST(QevPageTree, LookupInheritanceBoxesRotation)
{
    QtDoc d(inherit_pdf());
    ASSERT_TRUE(d.ok()) << d.msg;
    qev_page *pg[4] = {NULL, NULL, NULL, NULL};
    ASSERT_EQ(0, zt::raised(d.core, [&] {
                     for (int n = 1; n <= 3; n++) pg[n] = qev_get_page(d.q, n);
                 }));
    ASSERT_TRUE(pg[1] && pg[2] && pg[3]);
    EXPECT_EQ(4, pg[1]->id);
    EXPECT_EQ(5, pg[2]->id);
    EXPECT_EQ(6, pg[3]->id);
    EXPECT_EQ(3, pg[1]->parent);
    EXPECT_EQ(2, pg[3]->parent);
    EXPECT_EQ(3, pg[3]->pgnum);

    struct {
        int page, rotate;
    } rot[] = {{1, 270}, {2, 90}, {3, 0}};
    for (auto &c : rot) EXPECT_EQ(c.rotate, qev_pg_get_Rotate(pg[c.page])) << "page " << c.page;

    struct {
        int page, type, present;
        double r[4];
        const char *what;
    } boxes[] = {
        {1, QEV_BOX_MEDIA, 1, {0, 0, 500, 700}, "inherited MediaBox"},
        {1, QEV_BOX_CROP, 1, {10, 10, 400, 600}, "inherited CropBox"},
        {1, QEV_BOX_TRIM, 1, {20, 20, 300, 300}, "own TrimBox"},
        {1, QEV_BOX_ART, 0, {10, 10, 400, 600}, "ArtBox falls back to the CropBox"},
        {2, QEV_BOX_VISIBLE, 0, {10, 10, 300, 300}, "CropBox clipped to its own MediaBox"},
        {2, QEV_BOX_TRIM, 0, {10, 10, 300, 300}, "TrimBox of a page with only a CropBox"},
        {3, QEV_BOX_CROP, 1, {0, 0, 3, 3}, "CropBox 0 0 1 1 grows to 3 x 3"},
        {3, QEV_BOX_ART, 1, {0, 0, 3, 3}, "ArtBox outside the MediaBox"},
        {3, QEV_BOX_BLEED, 1, {0, 0, 3, 3}, "BleedBox thinner than 3 units"},
    };
    for (auto &c : boxes) {
        vkc_rect r;
        EXPECT_EQ(c.present, qev_pg_getbox(d.q, &r, pg[c.page], c.type)) << c.what;
        expect_rect(r, c.r[0], c.r[1], c.r[2], c.r[3], c.what);
    }
    /* displayed size: rotation 90 swaps the visible box's sides */
    EXPECT_NEAR(pg[2]->width, 290, 1e-9);
    EXPECT_NEAR(pg[2]->height, 290, 1e-9);
    EXPECT_NEAR(pg[1]->width, 590, 1e-9);
    EXPECT_NEAR(pg[1]->height, 390, 1e-9);

    qev_page *none = (qev_page *)1;
    EXPECT_EQ(0, zt::raised(d.core, [&] { none = qev_get_page(d.q, 4); }));
    EXPECT_EQ(NULL, none);

    int nums[7];
    ASSERT_EQ(0, zt::raised(d.core, [&] {
                     for (int id = 0; id < 7; id++) nums[id] = qev_pg_oid2num(d.q, id);
                 }));
    int want[7] = {-1, -1, -1, -1, 1, 2, 3};
    for (int id = 0; id < 7; id++) EXPECT_EQ(want[id], nums[id]) << "object " << id;
}

TEST(QevPageTree, DefaultsCountsAndNumbersBeforeLookups)
{
    /* no MediaBox anywhere: 612 x 792; numbers known before any lookup */
    QtDoc d(make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                      "<< /Type /Pages /Count 2 /Kids [3 0 R 4 0 R] >>",
                      "<< /Type /Page /Parent 2 0 R >>", "<< /Type /Page /Parent 2 0 R /Rotate 180 >>"}));
    ASSERT_TRUE(d.ok()) << d.msg;
    int n3 = 0, n4 = 0, count = 0;
    qev_page *p2 = NULL;
    ASSERT_EQ(0, zt::raised(d.core, [&] {
                     n4 = qev_pg_oid2num(d.q, 4);
                     n3 = qev_pg_oid2num(d.q, 3);
                     count = qev_pg_count(d.q);
                     p2 = qev_get_page(d.q, 2);
                 }));
    EXPECT_EQ(1, n3);
    EXPECT_EQ(2, n4);
    EXPECT_EQ(2, count);
    ASSERT_NE((qev_page *)NULL, p2);
    EXPECT_EQ(4, p2->id);
    EXPECT_EQ(180, qev_pg_get_Rotate(p2));
    vkc_rect r;
    EXPECT_EQ(1, qev_pg_getbox(d.q, &r, p2, QEV_BOX_MEDIA));
    expect_rect(r, 0, 0, 612, 792, "default MediaBox");

    /* a root /Count of 0 has no page 1 */
    QtDoc e(make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 0 /Kids [] >>"}));
    ASSERT_TRUE(e.ok()) << e.msg;
    qev_page *p = (qev_page *)1;
    EXPECT_EQ(0, zt::raised(e.core, [&] { p = qev_get_page(e.q, 1); }));
    EXPECT_EQ(NULL, p);
}

/* Broken trees end in an orderly error, never in a hang. */
TEST(QevPageTree, LoopsAndBadCountsEndInErrors)
{
    struct {
        const char *what;
        std::vector<std::string> objs;
        int lookup;      /* page to look up, 0: number the pages */
        int error;
    } cases[] = {
        {"kid leads back to the root",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 5 /Kids [3 0 R] >>",
          "<< /Type /Pages /Count 5 /Kids [2 0 R] >>"},
         3, 4389},
        {"a huge count over a kid cycle",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 2147484 /Kids [3 0 R] >>",
          "<< /Type /Pages /Count 2147484 /Kids [2 0 R] >>"},
         2000000, 4389},
        {"node lists itself",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 2147483647 /Kids [2 0 R] >>"},
         7, 4389},
        {"numbering walk meets a cycle",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 2 /Kids [3 0 R 4 0 R] >>",
          "<< /Type /Page >>", "<< /Type /Pages /Count 1 /Kids [2 0 R] >>"},
         0, 4389},
        {"a Pages node written in place leads back to the root",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [<< /Type /Pages /Count 1 /Kids [2 0 R] >>] >>"},
         1, 4389},
        {"a Pages node written in place lists the node it stands in",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
          "<< /Type /Pages /Count 1 /Kids [<< /Count 1 /Kids [3 0 R] >>] >>"},
         1, 4389},
        {"Pages node without /Kids",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 >>"}, 1, 4366},
        {"unknown /Type",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
          "<< /Type /Pagex >>"},
         1, 4300},
    };
    zt::hang_alarm(zt::hang_guard_seconds); /* a hang fails the program instead of blocking the run */
    for (auto &c : cases) {
        QtDoc d(make_pdf(c.objs));
        ASSERT_TRUE(d.ok()) << c.what << ": " << d.msg;
        int err = zt::raised(d.core, [&] {
            if (c.lookup > 0) qev_get_page(d.q, c.lookup);
            else qev_pg_oid2num(d.q, 3);
        });
        EXPECT_EQ(c.error, err) << c.what << ": " << vkc_get_errmsg(d.core);
    }
    zt::hang_alarm(0);
}

/* A Pages node listed twice makes the page tree unreadable: the open fails
 * with 4369 naming the node met again, whatever the counts claim (a tree of
 * such nodes would have twice the places with every level). */
TEST(QevPageTree, PagesNodeListedTwiceRefusesTheDocument)
{
    std::vector<std::string> dag = {"<< /Type /Catalog /Pages 2 0 R >>"};
    for (int level = 0; level < 20; level++) {
        std::string kid = std::to_string(level + 3) + " 0 R ";
        dag.push_back("<< /Type /Pages /Count " + std::to_string(1 << (20 - level)) + " /Kids [" + kid + kid + "] >>");
    }
    dag.push_back("<< /Type /Page /MediaBox [0 0 10 10] >>");
    struct {
        const char *what;
        std::vector<std::string> objs;
        int node;
    } cases[] = {
        {"listed twice by its parent",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 2 /Kids [3 0 R 3 0 R] >>",
          "<< /Type /Pages /Count 1 /Kids [4 0 R] >>", "<< /Type /Page >>"},
         3},
        {"listed by two parents",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 3 /Kids [3 0 R 4 0 R] >>",
          "<< /Type /Pages /Count 2 /Kids [5 0 R 6 0 R] >>", "<< /Type /Pages /Count 1 /Kids [5 0 R] >>",
          "<< /Type /Pages /Count 1 /Kids [7 0 R] >>", "<< /Type /Page >>", "<< /Type /Page >>"},
         5},
        {"twenty levels of nodes listed twice", dag, 21},
        {"an empty node listed twice",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R 4 0 R 4 0 R] >>",
          "<< /Type /Page >>", "<< /Type /Pages /Count 0 /Kids [] >>"},
         4},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        QtDoc d(make_pdf(c.objs));
        EXPECT_EQ(4369, d.err) << d.msg;
        EXPECT_NE(d.msg.find("Page object " + std::to_string(c.node) + " is listed more than once"),
                  std::string::npos)
            << d.msg;
    }
}

/* Root 2 over three Pages nodes 3, 4, 5 of one page each (6, 7, 8); the
 * first node's /Count and the root's are given. */
std::vector<std::string> three_nodes(const std::string &first, const std::string &root = "3")
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count " + root + " >>"};
    for (int i = 0; i < 3; i++)
        objs.push_back("<< /Type /Pages /Parent 2 0 R /Kids [" + std::to_string(6 + i) + " 0 R] /Count " +
                       (i == 0 ? first : "1") + " >>");
    for (int i = 0; i < 3; i++)
        objs.push_back("<< /Type /Page /Parent " + std::to_string(3 + i) + " 0 R /MediaBox [0 0 " +
                       std::to_string(100 + i) + " 100] >>");
    return objs;
}

/* Root 2 over page 3, node 4 with the entries given, and page 5; object 6
 * is the number 42, 7 an array naming page 8.  The root's entries (a
 * /Count or none) are given. */
std::vector<std::string> node_between(const std::string &root, const std::string &node)
{
    return {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages " + root + "/Kids [3 0 R 4 0 R 5 0 R] >>",
            "<< /Type /Page /Parent 2 0 R >>", "<< /Parent 2 0 R " + node + " >>",
            "<< /Type /Page /Parent 2 0 R >>", "42", "[8 0 R]", "<< /Type /Page /Parent 4 0 R >>"};
}

/* The same with node 4 typed /Pages and a /Kids that holds only integers. */
std::vector<std::string> integer_kids_between(const std::string &root, const std::string &node)
{
    return node_between(root, "/Type /Pages " + node + "/Kids [1 2 3]");
}

/* Root 2 (its /Count given) over pages 3, 4, 5 with a page written in place
 * as its second kid. */
std::vector<std::string> kid_in_place(const std::string &root)
{
    return {"<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages " + root + "/Kids [3 0 R << /Type /Page /MediaBox [0 0 50 50] >> 4 0 R 5 0 R] >>",
            "<< /Type /Page /Parent 2 0 R >>", "<< /Type /Page /Parent 2 0 R >>", "<< /Type /Page /Parent 2 0 R >>"};
}

/* The page count and every lookup follow the kids that exist, not a /Count:
 * kids that name no object (absent, null, no dictionary) or no node (junk
 * among the references, the catalog) are left out of the count and the
 * kid lists, a /Count that lies in any node changes nothing, and neither
 * does one that no page count can be.  A dictionary whose /Kids holds a
 * kid (a reference, or a dictionary written in place) is a Pages node
 * whatever its /Type says, one whose /Kids is no array (null included) or
 * holds only junk a page.  A kid written in place is read as the page or
 * Pages node it is, under a number above the file's (its place keeps it).
 * A Pages node without /Kids holds the place of a page whose lookup raises
 * (4366), and the pages after it keep their numbers.  Page numbers of object ids agree with the lookups; no other
 * object has one. */
TEST(QevPageTree, PagesTheKidsLeadTo)
{
    const std::string cat = "<< /Type /Catalog /Pages 2 0 R >>";
    struct Case {
        std::string what;
        std::vector<std::string> objs;
        std::vector<int64_t> pages; /* ids of pages 1, 2, ...; -n: the lookup raises n */
        int size;                   /* trailer /Size (-1: the objects) */
        int64_t holder = 0;         /* the object a raising lookup names */
    };
    std::vector<Case> cases = {
        {"kids naming nothing: absent, beyond the table, null object, no dictionary",
         {cat, "<< /Type /Pages /Count 6 /Kids [3 0 R 20 0 R 4 0 R 5 0 R 7 0 R] >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
          "<< /Type /Pages /Parent 2 0 R /Count 7 /Kids [6 0 R 8 0 R] >>", "42",
          "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 200 200] >>", "null", "null"},
         {3, 6}, -1},
        {"no kid names a page",
         {cat, "<< /Type /Pages /Count 8 /Kids [12 0 R 22 0 R 32 0 R] >>"}, {}, -1},
        {"an intermediate node claims 1000 pages",
         {cat, "<< /Type /Pages /Count 2 /Kids [3 0 R 4 0 R] >>",
          "<< /Type /Pages /Parent 2 0 R /Count 1000 /Kids [5 0 R] >>",
          "<< /Type /Pages /Parent 2 0 R /Count 1 /Kids [6 0 R] >>",
          "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 100 100] >>",
          "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 200 200] >>"},
         {5, 6}, -1},
        {"an intermediate node claims too few",
         {cat, "<< /Type /Pages /Count 3 /Kids [3 0 R 6 0 R] >>",
          "<< /Type /Pages /Parent 2 0 R /Count 0 /Kids [4 0 R 5 0 R] >>", "<< /Type /Page /Parent 3 0 R >>",
          "<< /Type /Page /Parent 3 0 R >>", "<< /Type /Page /Parent 2 0 R >>"},
         {4, 5, 6}, -1},
        {"a node claims -5", three_nodes("-5"), {6, 7, 8}, -1},
        {"a node claims 0", three_nodes("0"), {6, 7, 8}, -1},
        {"a node's /Count is a name", three_nodes("/Five"), {6, 7, 8}, -1},
        {"a node claims 2147483648", three_nodes("2147483648"), {6, 7, 8}, -1},
        {"a node claims 99999999999999999999", three_nodes("99999999999999999999"), {6, 7, 8}, -1},
        {"a node claims 1.5", three_nodes("1.5"), {6, 7, 8}, -1},
        {"a node's /Count is a string", three_nodes("(1)"), {6, 7, 8}, -1},
        {"the root claims -3", three_nodes("1", "-3"), {6, 7, 8}, -1},
        {"the root's /Count is a name", three_nodes("1", "/Three"), {6, 7, 8}, -1},
        {"a node typed /Page with /Kids after its /Type",
         {cat, "<< /Type /Pages /Count 3 /Kids [3 0 R 4 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
          "<< /Type /Page /Parent 2 0 R /Count 2 /Kids [5 0 R 6 0 R] >>", "<< /Type /Page /Parent 4 0 R >>",
          "<< /Type /Page /Parent 4 0 R >>"},
         {3, 5, 6}, -1},
        {"a node typed /Page with /Kids before its /Type",
         {cat, "<< /Type /Pages /Count 3 /Kids [3 0 R 4 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
          "<< /Kids [5 0 R 6 0 R] /Count 2 /Parent 2 0 R /Type /Page >>", "<< /Type /Page /Parent 4 0 R >>",
          "<< /Type /Page /Parent 4 0 R >>"},
         {3, 5, 6}, -1},
        {"a page listed twice is a page again, under a number of its own",
         {cat, "<< /Type /Pages /Count 2 /Kids [3 0 R 3 0 R 4 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
          "<< /Type /Page /Parent 2 0 R >>"},
         {3, 5, 4}, -1},
        {"a page carrying /Kids 5 stays a page",
         {cat, "<< /Type /Pages /Count 3 /Kids [3 0 R 4 0 R 5 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
          "<< /Type /Page /Parent 2 0 R /Kids 5 >>", "<< /Type /Page /Parent 2 0 R >>"},
         {3, 4, 5}, -1},
        {"a page carrying /Kids [] stays a page",
         {cat, "<< /Type /Pages /Count 3 /Kids [3 0 R 4 0 R 5 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
          "<< /Kids [] /Type /Page /Parent 2 0 R >>", "<< /Type /Page /Parent 2 0 R >>"},
         {3, 4, 5}, -1},
        {"a page without /Type carrying /Kids [] /Count 0 is a Pages node of no page",
         {cat, "<< /Type /Pages /Count 2 /Kids [3 0 R 4 0 R 5 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
          "<< /Kids [] /Count 0 /Parent 2 0 R >>", "<< /Type /Page /Parent 2 0 R >>"},
         {3, 5}, -1},
        {"an inner node without /Count",
         {cat, "<< /Type /Pages /Count 2 /Kids [3 0 R] >>", "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] >>",
          "<< /Type /Page /Parent 3 0 R >>", "<< /Type /Page /Parent 3 0 R >>"},
         {4, 5}, -1},
        {"no node has a /Count",
         {cat, "<< /Type /Pages /Kids [3 0 R 6 0 R] >>", "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] >>",
          "<< /Type /Page /Parent 3 0 R >>", "<< /Type /Page /Parent 3 0 R >>", "<< /Type /Page /Parent 2 0 R >>"},
         {4, 5, 6}, -1},
        {"a node typed /Pages whose /Kids holds only integers is a page", integer_kids_between("/Count 3 ", "/Count 1 "),
         {3, 4, 5}, -1},
        {"a node typed /Pages whose /Kids holds only integers, no /Count anywhere", integer_kids_between("", ""),
         {3, 4, 5}, -1},
        {"junk among a node's kids is skipped",
         {cat, "<< /Type /Pages /Count 3 /Kids [3 0 R 4 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
          "<< /Type /Pages /Parent 2 0 R /Count 2 /Kids [5 6 0 R (x) /N [1] 7 0 R true] >>",
          "<< /Type /Page /Parent 2 0 R >>", "<< /Type /Page /Parent 4 0 R >>", "<< /Type /Page /Parent 4 0 R >>"},
         {3, 6, 7}, -1},
        {"junk among a node's kids, no /Count anywhere",
         {cat, "<< /Type /Pages /Kids [3 0 R 4 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
          "<< /Type /Pages /Parent 2 0 R /Kids [5 6 0 R (x) 7 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
          "<< /Type /Page /Parent 4 0 R >>", "<< /Type /Page /Parent 4 0 R >>"},
         {3, 6, 7}, -1},
        {"a kid names the catalog beside real pages",
         {cat, "<< /Type /Pages /Count 3 /Kids [3 0 R 1 0 R 4 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
          "<< /Type /Page /Parent 2 0 R >>"},
         {3, 4}, -1},
        {"/Count 25000000 below a /Size of 25000001",
         {cat, "<< /Type /Pages /Count 25000000 /Kids [3 0 R] >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"},
         {3}, 25000001},
        {"a node typed /Pages whose /Kids is a reference to an array of kids",
         node_between("/Count 3 ", "/Type /Pages /Count 1 /Kids 7 0 R"), {3, 8, 5}, -1},
        {"a node without /Kids", node_between("/Count 3 ", "/Type /Pages /Count 2"), {3, -4366, 5}, -1, 4},
        {"a node untyped with /Count 1 /Kids null is a page", node_between("", "/Count 1 /Kids null"), {3, 4, 5}, -1},
        {"a node untyped with /Kids null and no /Count is a page", node_between("", "/Kids null"), {3, 4, 5}, -1},
        {"a page written in place", kid_in_place("/Count 3 "), {3, 6, 4, 5}, -1},
        {"a page written in place, no /Count", kid_in_place(""), {3, 6, 4, 5}, -1},
        {"junk among pages written in place is skipped",
         {cat, "<< /Type /Pages /Kids [5 << /Type /Page >> (x) 5 0 << /Type /Page >> /N] >>"}, {3, 4}, -1},
        {"a node typed /Page whose only kid is written in place",
         {cat, "<< /Type /Pages /Kids [3 0 R 4 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
          "<< /Type /Page /Parent 2 0 R /Kids [<< /Type /Page >>] >>"},
         {3, 5}, -1},
        {"a page written in place in an inner node",
         {cat, "<< /Type /Pages /Kids [3 0 R 4 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
          "<< /Type /Pages /Parent 2 0 R /Count 1 /Kids [<< /Type /Page >> 5 0 R] >>",
          "<< /Type /Page /Parent 4 0 R >>"},
         {3, 6, 5}, -1},
        {"a Pages node written in place, its kids a reference and a page in place",
         {cat, "<< /Type /Pages /Kids [3 0 R << /Type /Pages /Kids [4 0 R << /MediaBox [0 0 9 9] >>] >> 5 0 R] >>",
          "<< /Type /Page >>", "<< /Type /Page >>", "<< /Type /Page >>"},
         {3, 4, 7, 5}, -1},
        {"a page written in place listed again through a shared /Kids array",
         {cat, "<< /Type /Pages /Kids [3 0 R 4 0 R] >>", "<< /Type /Pages /Parent 2 0 R /Kids 5 0 R >>",
          "<< /Type /Pages /Parent 2 0 R /Kids 5 0 R >>", "[<< /Type /Page >>]"},
         {6, 7}, -1},
    };
    /* A /Kids that is no array (null and a reference to no object among
     * them), with and without a /Count on the node and on the root: it
     * names no node, as one holding only junk does. */
    for (const char *count : {"/Count 2 ", ""}) {
        std::string with = *count ? " with /Count" : "";
        for (const char *kids : {"()", "5", "<<>>", "/N", "6 0 R", "true", "null", "9 0 R"})
            cases.push_back({std::string("a node typed /Pages with /Kids ") + kids + with,
                             node_between(count, std::string("/Type /Pages ") + count + "/Kids " + kids),
                             {3, 4, 5}, -1});
    }
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        zt::Pdf pdf("1.7");
        for (size_t i = 0; i < c.objs.size(); i++) pdf.obj((int)i + 1, c.objs[i]);
        if (c.size < 0) pdf.finish_table();
        else pdf.finish_table("", c.size, {{0, (int)c.objs.size() + 1}});
        QtDoc d(pdf.data);
        ASSERT_TRUE(d.ok()) << d.msg;
        int n = (int)c.pages.size();
        EXPECT_EQ(n, qev_src_get_props(d.q)->pagecount);
        /* every number the reader made is a page shown again or a kid
         * written in place */
        for (int64_t id = (int64_t)c.objs.size() + 1; id < qev_xref_size(d.q); id++)
            EXPECT_TRUE(std::find(c.pages.begin(), c.pages.end(), id) != c.pages.end() ||
                        qev_src_place_of(d.q, id, NULL) != NULL)
                << "object " << id;
        int count = -1;
        std::vector<int64_t> got;
        qev_page *beyond = (qev_page *)1;
        ASSERT_EQ(0, zt::raised(d.core, [&] { count = qev_pg_count(d.q); }));
        for (int k = 1; k <= n; k++) {
            qev_page *pg = NULL;
            int err = zt::raised(d.core, [&] { pg = qev_get_page(d.q, k); });
            got.push_back(err != 0 ? -err : pg != NULL ? pg->id : -1);
            std::string msg = err != 0 ? vkc_get_errmsg(d.core) : "";
            if (err != 0 && c.holder != 0) {
                EXPECT_NE(msg.find(" object " + std::to_string(c.holder) + " "), std::string::npos) << msg;
            }
        }
        ASSERT_EQ(0, zt::raised(d.core, [&] { beyond = qev_get_page(d.q, n + 1); })) << vkc_get_errmsg(d.core);
        EXPECT_EQ(n, count);
        EXPECT_EQ(c.pages, got);
        EXPECT_EQ(NULL, beyond);
        for (int64_t id = 1; id <= (int64_t)c.objs.size() + 1; id++) {
            auto at = std::find(c.pages.begin(), c.pages.end(), id);
            int num = -2;
            EXPECT_EQ(0, zt::raised(d.core, [&] { num = qev_pg_oid2num(d.q, id); }));
            EXPECT_EQ(at == c.pages.end() ? -1 : (int)(at - c.pages.begin()) + 1, num) << "object " << id;
        }
        /* a page shown again reads as the page it repeats */
        for (int64_t id : c.pages) {
            if (id <= (int64_t)c.objs.size()) continue;
            int64_t of = qev_src_alias_of(d.q, id);
            EXPECT_EQ(std::find(c.pages.begin(), c.pages.end(), of) != c.pages.end(), true);
            EXPECT_EQ(1, qev_src_goto_obj(d.q, id));
            EXPECT_EQ(QEV_T_DICTBEG, qev_src_ctok(d.q));
        }
    }
}

/* A chain of nested Pages nodes: the walk at open, the lookups and the page
 * numbers follow up to 1024 Pages nodes on a path; a deeper tree is
 * refused when the document opens, with its depth (never as a loop). */
TEST(QevPageTree, DeepChains)
{
    struct {
        int depth;
        int open_error;
    } cases[] = {{500, 0}, {999, 0}, {1024, 0}, {1025, 4388}, {1500, 4388}};
    for (auto &c : cases) {
        std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>"};
        for (int i = 0; i < c.depth; i++)
            objs.push_back("<< /Type /Pages /Count 1 /Kids [" + std::to_string(i + 3) + " 0 R] >>");
        objs.push_back("<< /Type /Page /MediaBox [0 0 10 10] >>");
        QtDoc d(make_pdf(objs));
        if (c.open_error != 0) {
            EXPECT_EQ(c.open_error, d.err) << "depth " << c.depth << ": " << d.msg;
            EXPECT_NE(d.msg.find("Pages nodes " + std::to_string(c.depth) + " deep"), std::string::npos) << d.msg;
            EXPECT_EQ(d.msg.find("loop"), std::string::npos) << d.msg;
            continue;
        }
        ASSERT_TRUE(d.ok()) << d.msg;
        int leaf = c.depth + 2, num = 0;
        qev_page *pg = NULL;
        EXPECT_EQ(0, zt::raised(d.core, [&] { num = qev_pg_oid2num(d.q, leaf); })) << "depth " << c.depth;
        EXPECT_EQ(1, num) << "depth " << c.depth;
        EXPECT_EQ(0, zt::raised(d.core, [&] { pg = qev_get_page(d.q, 1); })) << "depth " << c.depth;
        ASSERT_NE((qev_page *)NULL, pg);
        EXPECT_EQ(leaf, pg->id);
    }
}

/* Kids that name no node are counted in the one warning the walk at open
 * gives: junk among the references, a kid naming the catalog and a
 * reference to an object the file lacks alike. */
TEST(QevPageTree, KidsNamingNoNodeAreCountedInTheWarning)
{
    std::string data = make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                 "<< /Type /Pages /Count 2 /Kids [3 0 R 7 (x) 1 0 R 40 0 R 4 0 R] >>",
                                 "<< /Type /Page /Parent 2 0 R >>", "<< /Type /Page /Parent 2 0 R >>"});
    vkc_core *core = zt::new_core();
    ASSERT_NE(core, nullptr);
    qev *q = NULL;
    ASSERT_EQ(QT_ERRNUM(core, q = qev_new(core)), 0);
    std::string path = "/tmp/qex_page_test_" + std::to_string(getpid()) + ".log";
    unlink(path.c_str());
    ASSERT_EQ(QT_ERRNUM(core, vkc_set_logg_options(core, ("filename=" + path + " classes={warning=1}").c_str())), 0);
    EXPECT_EQ(qt_open(q, "mem.pdf", data.data(), data.size(), QEV_REPAIR_NONE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(qev_src_get_props(q)->pagecount, 2);
    vkc_delete_logg(core);
    std::string log = zt::slurp(path);
    unlink(path.c_str());
    EXPECT_NE(log.find("[Warning message 4368: \"4 page tree kids name no page object"), std::string::npos) << log;
    qev_delete(q);
    vkc_delete_core(core);
}

/* Trees no road can read are refused when the document opens, with a
 * numbered error that says what is wrong: one whose root is the catalog
 * (the catalog's /Pages naming the catalog) and a comb of 1,100 levels
 * with a page on each. */
TEST(QevPageTree, TreesNoRoadReadsAreRefusedAtOpen)
{
    std::vector<std::string> comb = {"<< /Type /Catalog /Pages 2 0 R >>"};
    for (int level = 0; level < 1100; level++) {
        int node = 2 + 2 * level, page = node + 1;
        std::string kids = std::to_string(page) + " 0 R" + (level < 1099 ? " " + std::to_string(node + 2) + " 0 R" : "");
        comb.push_back("<< /Type /Pages /Count " + std::to_string(1100 - level) + " /Kids [" + kids + "] >>");
        comb.push_back("<< /Type /Page /MediaBox [0 0 10 10] >>");
    }
    struct {
        const char *what;
        std::vector<std::string> objs;
        int error;
        const char *words;
    } cases[] = {
        {"the catalog names itself as /Pages", {"<< /Pages 1 0 R /Contents 1 0 R >>"}, 4385,
         "catalog (object 1) is the root of its own page tree"},
        {"a catalog typed /Catalog names itself as /Pages", {"<< /Type /Catalog /Pages 1 0 R /Count 1 >>"}, 4385,
         "catalog (object 1) is the root of its own page tree"},
        {"1,100 levels, a page on each", comb, 4388, "Pages nodes 1100 deep"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        QtDoc d(make_pdf(c.objs));
        EXPECT_EQ(c.error, d.err) << d.msg;
        EXPECT_NE(d.msg.find(c.words), std::string::npos) << d.msg;
        EXPECT_EQ(d.msg.find("loop"), std::string::npos) << d.msg;
    }
}

/* Pages nodes written in place inside each other are read once: the walk
 * at open, the lookup of the page and the page numbers read every byte of
 * the nested kids a bounded number of times whatever the depth (counted in
 * bytes fetched from the input), and the depth limit refuses a deeper
 * chain with its depth as it refuses one of references. */
TEST(QevPageTree, NestedKidsInPlaceAreReadOnce)
{
    for (int depth : {100, 400, 1000, 1100, 2000}) {
        SCOPED_TRACE(depth);
        QtDoc d(zt::nested_pages_in_place_pdf(depth));
        ASSERT_NE(nullptr, d.q);
        int64_t size = (int64_t)d.data.size();
        if (depth > 1024) {
            EXPECT_EQ(4388, d.err) << d.msg;
            EXPECT_NE(d.msg.find("Pages nodes " + std::to_string(depth + 1) + " deep"), std::string::npos) << d.msg;
            EXPECT_LE(d.q->src->bytes_read, 12 * size);
            continue;
        }
        ASSERT_TRUE(d.ok()) << d.msg;
        qev_page *pg = NULL;
        int num = 0;
        ASSERT_EQ(0, zt::raised(d.core, [&] {
                      pg = qev_get_page(d.q, 1);
                      num = qev_pg_oid2num(d.q, pg != NULL ? pg->id : -1);
                  })) << vkc_get_errmsg(d.core);
        ASSERT_NE(nullptr, pg);
        EXPECT_EQ(300, pg->width);
        EXPECT_EQ(1, num);
        EXPECT_EQ(1, qev_pg_count(d.q));
        EXPECT_LE(d.q->src->bytes_read, 12 * size);
    }
}

TEST(QevPageTree, InsertRaisesCounts)
{
    /* 5 pages: root 2 [A=3: 5 6 7] [B=4: 8 9]; 10 and 11 are inserted */
    QtDoc d(insert_pages_pdf());
    ASSERT_TRUE(d.ok()) << d.msg;
    int64_t recv = 0;
    qev_page *p5 = NULL, *p6 = NULL;
    ASSERT_EQ(0, zt::raised(d.core, [&] {
                     recv = qev_insert_page(d.q, 10, 3);
                     p5 = qev_get_page(d.q, 5);
                     p6 = qev_get_page(d.q, 6);
                 })) << vkc_get_errmsg(d.core);
    EXPECT_EQ(3, recv);
    ASSERT_TRUE(p5 && p6);
    EXPECT_EQ(8, p5->id) << "former page 4 is page 5";
    EXPECT_EQ(9, p6->id);
    qev_page *root = (qev_page *)qev_src_get_cache(d.q, 2, QEV_CACHE_PAGES);
    qev_page *a = (qev_page *)qev_src_get_cache(d.q, 3, QEV_CACHE_PAGES);
    ASSERT_TRUE(root && a);
    EXPECT_EQ(6, root->count);
    EXPECT_EQ(4, a->count);
    EXPECT_EQ(4, root->kids[0].count);
    ASSERT_EQ(4, a->kids_loaded);
    EXPECT_EQ(10, a->kids[3].id);

    /* inserting before page 1 */
    ASSERT_EQ(0, zt::raised(d.core, [&] { qev_insert_page(d.q, 11, 0); }));
    EXPECT_EQ(11, a->kids[0].id);
    EXPECT_EQ(7, root->count);

}

/* A wide root: pages 1-20 (ids 3-22) directly under it, a node 23 with
 * pages 21-25 (ids 24-28), pages 26-45 (ids 29-48).  Lookups in any order
 * start where the last one went down only when that is sound; an insertion
 * into the inner node moves the pages behind it. */
std::string wide_pdf()
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int id = 3; id <= 48; id++) {
        if (id >= 24 && id <= 28) {
            objs.push_back("<< /Type /Page /Parent 23 0 R >>");
        } else if (id == 23) {
            objs.push_back("<< /Type /Pages /Parent 2 0 R /Count 5 /Kids [24 0 R 25 0 R 26 0 R 27 0 R 28 0 R] >>");
        } else {
            objs.push_back("<< /Type /Page /Parent 2 0 R >>");
        }
        if (id < 24 || id > 28) kids += std::to_string(id) + " 0 R ";
    }
    objs[1] = "<< /Type /Pages /Count 45 /Kids [" + kids + "] /MediaBox [0 0 200 200] >>";
    objs.push_back("<< /Type /Page /Parent 23 0 R >>"); /* 49, inserted */
    return make_pdf(objs);
}

TEST(QevPageTree, WideNodeLookupsInAnyOrder)
{
    struct Case {
        const char *name;
        std::vector<int> order;
    };
    std::vector<int> fwd, bwd, stride, repeat, shuffled;
    for (int n = 1; n <= 45; n++) fwd.push_back(n);
    for (int n = 45; n >= 1; n--) bwd.push_back(n);
    for (int n = 0; n < 45; n++) stride.push_back(n * 7 % 45 + 1);
    for (int n = 1; n <= 45; n++) repeat.insert(repeat.end(), {n, n, 46 - n, 1});
    shuffled = fwd;
    unsigned seed = 12345;
    for (int i = 44; i > 0; i--) {
        seed = seed * 1103515245u + 12345u;
        std::swap(shuffled[i], shuffled[(seed >> 8) % (unsigned)(i + 1)]);
    }
    const Case cases[] = {{"forward", fwd}, {"backward", bwd}, {"stride 7", stride}, {"mixed", repeat},
                          {"shuffled", shuffled}};
    auto expected = [](int n) { return n <= 20 ? n + 2 : n + 3; };
    for (const Case &c : cases) {
        QtDoc d(wide_pdf());
        ASSERT_TRUE(d.ok()) << d.msg;
        for (int pass = 0; pass < 2; pass++) {
            for (int n : c.order) {
                qev_page *pg = NULL;
                ASSERT_EQ(0, zt::raised(d.core, [&] { pg = qev_get_page(d.q, n); })) << c.name;
                ASSERT_TRUE(pg != NULL) << c.name << " page " << n;
                EXPECT_EQ(expected(n), pg->id) << c.name << " page " << n;
            }
        }
        qev_page *none = (qev_page *)1;
        ASSERT_EQ(0, zt::raised(d.core, [&] { none = qev_get_page(d.q, 46); })) << c.name;
        EXPECT_EQ(NULL, none) << c.name;

        /* 49 after page 23, inside node 23: page 24 is 49, the pages behind
         * it move on. */
        ASSERT_EQ(0, zt::raised(d.core, [&] { qev_insert_page(d.q, 49, 23); })) << c.name;
        for (int pass = 0; pass < 2; pass++) {
            for (int n : c.order) {
                int m = n + (pass == 0 ? 1 : 0); /* pages 2-46, then 1-45 */
                int want = m <= 23 ? expected(m) : m == 24 ? 49 : expected(m - 1);
                qev_page *pg = NULL;
                ASSERT_EQ(0, zt::raised(d.core, [&] { pg = qev_get_page(d.q, m); })) << c.name;
                ASSERT_TRUE(pg != NULL) << c.name << " page " << m;
                EXPECT_EQ(want, pg->id) << c.name << " page " << m << " after the insertion";
            }
        }
    }
}

TEST(QevPageTree, PageMatrixMapsTheBoxToTheOrigin)
{
    QtDoc d(make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                      "<< /Type /Pages /Count 4 /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /MediaBox [10 20 110 220] >>",
                      "<< /Type /Page /Parent 2 0 R >>", "<< /Type /Page /Parent 2 0 R /Rotate 90 >>",
                      "<< /Type /Page /Parent 2 0 R /Rotate 180 >>",
                      "<< /Type /Page /Parent 2 0 R /Rotate 270 >>"}));
    ASSERT_TRUE(d.ok()) << d.msg;
    qev_page *pg[5];
    ASSERT_EQ(0, zt::raised(d.core, [&] {
                     for (int n = 1; n <= 4; n++) pg[n] = qev_get_page(d.q, n);
                 }));
    /* w 100, h 200: the lower-left corner (10,20) and the point (30,70) */
    struct {
        int page;
        double extra, x, y, ex, ey;
    } cases[] = {
        {1, 0, 10, 20, 0, 0},     {1, 0, 30, 70, 20, 50},  {2, 0, 10, 20, 0, 100},
        {2, 0, 30, 70, 50, 80},   {3, 0, 10, 20, 100, 200}, {3, 0, 30, 70, 80, 150},
        {4, 0, 10, 20, 200, 0},   {4, 0, 30, 70, 150, 20}, {1, 90, 30, 70, 50, 80},
        {4, 90, 30, 70, 20, 50},  {1, 45, 30, 70, 20, 50},
    };
    for (auto &c : cases) {
        vkc_matrix m;
        qev_pg_matrix(d.q, &m, pg[c.page], QEV_BOX_MEDIA, NULL, c.extra);
        double x = m.a * c.x + m.c * c.y + m.e, y = m.b * c.x + m.d * c.y + m.f;
        EXPECT_NEAR(c.ex, x, 1e-9) << "page " << c.page << " extra " << c.extra;
        EXPECT_NEAR(c.ey, y, 1e-9) << "page " << c.page << " extra " << c.extra;
    }
    /* a given rectangle is swapped for 90 degrees, also in the caller's copy */
    vkc_rect r = {1, 2, 3, 4};
    vkc_matrix m;
    qev_pg_matrix(d.q, &m, pg[2], QEV_BOX_MEDIA, &r, 0);
    expect_rect(r, 2, 1, 4, 3, "swapped rectangle");
}

/* ---- real files made by qpdf, judged by qpdf and pdfinfo ---- */

struct PdfinfoPage {
    double box[5][4]; /* Media, Crop, Bleed, Trim, Art */
    int rot;
};

std::map<int, PdfinfoPage> pdfinfo_boxes(const std::string &file, int last)
{
    std::map<int, PdfinfoPage> pages;
    std::istringstream in(
        zt::run("pdfinfo -box -f 1 -l " + std::to_string(last) + " '" + file + "' 2>/dev/null"));
    static const char *const names[5] = {"MediaBox:", "CropBox:", "BleedBox:", "TrimBox:", "ArtBox:"};
    std::string line;
    while (std::getline(in, line)) {
        int n;
        char word[32];
        if (sscanf(line.c_str(), "Page %d %31s", &n, word) != 2) continue;
        const char *rest = strstr(line.c_str(), word) + strlen(word);
        if (strcmp(word, "rot:") == 0) {
            pages[n].rot = atoi(rest);
            continue;
        }
        for (int k = 0; k < 5; k++) {
            if (strcmp(word, names[k]) != 0) continue;
            double *b = pages[n].box[k];
            sscanf(rest, "%lf %lf %lf %lf", &b[0], &b[1], &b[2], &b[3]);
        }
    }
    return pages;
}

std::vector<long> qpdf_page_ids(const std::string &file)
{
    std::vector<long> ids;
    std::istringstream in(zt::run("qpdf --show-pages '" + file + "' 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        int n;
        long id;
        if (sscanf(line.c_str(), "page %d: %ld 0 R", &n, &id) == 2) ids.push_back(id);
    }
    return ids;
}

/* Ten pages in a nested tree with inherited and own boxes and rotations. */
std::string base_pdf()
{
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Count 10 /Kids [3 0 R 4 0 R] /MediaBox [0 0 595 842] /Rotate 90 >>",
        "<< /Type /Pages /Parent 2 0 R /Count 6 /Kids [5 0 R 6 0 R 7 0 R 8 0 R 9 0 R 10 0 R] "
        "/CropBox [20 30 500 800] >>",
        "<< /Type /Pages /Parent 2 0 R /Count 4 /Kids [11 0 R 12 0 R 13 0 R 14 0 R] /Rotate 0 >>"};
    const char *pages[10] = {
        "/Rotate 180",
        "/MediaBox [0 0 300 400] /CropBox [10 10 290 390] /TrimBox [20 20 280 380]",
        "/Rotate -90 /BleedBox [25 35 480 700]",
        "/ArtBox [50 60 400 500] /Rotate 270",
        "/MediaBox [100 100 700 900] /Rotate 450",
        "",
        "/CropBox [5 5 590 830] /Rotate 90",
        ("/MediaBox [0 0 1000 500] /BleedBox [10 10 990 490] /TrimBox [20 20 980 480] "
         "/ArtBox [30 30 970 470]"),
        "/Rotate 180 /CropBox [0 0 200 200]",
        "/UserUnit 1 /Rotate -180",
    };
    for (int i = 0; i < 10; i++) {
        int parent = i < 6 ? 3 : 4;
        objs.push_back("<< /Type /Page /Parent " + std::to_string(parent) + " 0 R " + pages[i] +
                       " /Contents 15 0 R >>");
    }
    objs.push_back("<< /Length 0 >>\nstream\n\nendstream");
    return make_pdf(objs);
}

void compare_with_tools(const std::string &file, int npages)
{
    std::vector<long> ids = qpdf_page_ids(file);
    ASSERT_EQ((size_t)npages, ids.size()) << file;
    std::map<int, PdfinfoPage> info = pdfinfo_boxes(file, npages);
    ASSERT_EQ((size_t)npages, info.size()) << file;

    QtDoc d(zt::slurp(file));
    ASSERT_TRUE(d.ok()) << d.msg;
    int count = -1;
    ASSERT_EQ(0, zt::raised(d.core, [&] { count = qev_pg_count(d.q); }));
    EXPECT_EQ(npages, count);

    /* a scattered order exercises the skipping of counted subtrees */
    std::vector<int> order;
    for (int n = 1; n <= npages; n += 7) order.push_back(n);
    for (int n = npages; n >= 1; n--) order.push_back(n);
    static const int types[5] = {QEV_BOX_MEDIA, QEV_BOX_CROP, QEV_BOX_BLEED, QEV_BOX_TRIM, QEV_BOX_ART};
    int mismatches = 0;
    for (int n : order) {
        qev_page *pg = NULL;
        ASSERT_EQ(0, zt::raised(d.core, [&] { pg = qev_get_page(d.q, n); })) << vkc_get_errmsg(d.core);
        ASSERT_NE((qev_page *)NULL, pg) << "page " << n;
        if (pg->id != ids[n - 1]) mismatches++;
        EXPECT_EQ(ids[n - 1], pg->id) << "page " << n;
        EXPECT_EQ(info[n].rot, qev_pg_get_Rotate(pg)) << "page " << n;
        for (int k = 0; k < 5; k++) {
            vkc_rect r;
            qev_pg_getbox(d.q, &r, pg, types[k]);
            double got[4] = {r.llx, r.lly, r.urx, r.ury};
            for (int j = 0; j < 4; j++)
                EXPECT_NEAR(info[n].box[k][j], got[j], 0.006) << "page " << n << " box " << k;
        }
        if (mismatches > 5) break;
    }
    int num = 0;
    for (int n = 1; n <= npages; n += 37) {
        ASSERT_EQ(0, zt::raised(d.core, [&] { num = qev_pg_oid2num(d.q, ids[n - 1]); }));
        EXPECT_EQ(n, num);
    }
}

TEST(QevPageTree, ThousandPagesAgreeWithQpdfAndPdfinfo)
{
    if (!have_tool("qpdf") || !have_tool("pdfinfo")) GTEST_SKIP() << "qpdf or pdfinfo missing";
    char dir[] = "/tmp/qexpageXXXXXX";
    ASSERT_NE((char *)NULL, mkdtemp(dir));
    std::string base = std::string(dir) + "/base.pdf", big = std::string(dir) + "/big.pdf";
    {
        std::ofstream f(base, std::ios::binary);
        f << base_pdf();
    }
    compare_with_tools(base, 10);

    std::string cmd = "qpdf --empty --pages";
    for (int i = 0; i < 100; i++) cmd += " '" + base + "' 1-z";
    cmd += " -- '" + big + "'";
    std::string made, warnings;
    zt::run_judge(cmd, &made, &warnings);
    compare_with_tools(big, 1000);
    zt::run(std::string("rm -rf '") + dir + "'");
}

TEST(QevPageTree, CorpusPageCountsAgreeWithQpdf)
{
    std::string corpus = zt::corpus_dir();
    if (!zt::have_corpus() || !have_tool("qpdf")) GTEST_SKIP() << "corpus or qpdf missing";
    int checked = 0, unopened = 0;
    zt::hang_alarm(zt::hang_guard_seconds);
    for (const std::vector<std::string> &col : zt::manifest()) {
        if (col.size() < 11) continue;
        /* clean, unencrypted files; the large group is left to other tests */
        if (col[6] != "ok" || !col[5].empty() || !col[10].empty() || col[1] == "large") continue;
        std::string file = corpus + "/" + col[0];
        std::string npages = zt::run("qpdf --show-npages '" + file + "' 2>/dev/null");
        if (npages.empty()) continue;
        int want = atoi(npages.c_str());
        QtDoc d(zt::slurp(file), QEV_REPAIR_AUTO);
        if (!d.ok()) {
            /* opening is the source's business; the page tree needs an open file */
            printf("[ note ] %s not opened: %s\n", col[0].c_str(), d.msg.c_str());
            unopened++;
            continue;
        }
        int count = -1;
        qev_page *last = NULL, *beyond = (qev_page *)1;
        int err = zt::raised(d.core, [&] {
            count = qev_pg_count(d.q);
            if (count > 0) last = qev_get_page(d.q, count);
            beyond = qev_get_page(d.q, count + 1);
        });
        EXPECT_EQ(0, err) << col[0] << ": " << vkc_get_errmsg(d.core);
        EXPECT_EQ(want, count) << col[0];
        if (want > 0) {
            EXPECT_NE((qev_page *)NULL, last) << col[0];
        }
        EXPECT_EQ(NULL, beyond) << col[0];
        checked++;
    }
    zt::hang_alarm(0);
    EXPECT_GT(checked, 20);
    EXPECT_LT(unopened, checked / 4) << "too few corpus files could be opened";
}

/* What qpdf takes for page 1 of file: /Rotate, /MediaBox and /CropBox of
 * the page, else of the nearest node above it that has one (qpdf keeps a
 * key's last entry; a null one counts as absent), as "rot llx lly urx ury"
 * with the crop box's four numbers after it when there is one. */
std::string qpdf_page1_attributes(const std::string &file)
{
    std::string script = zt::qpdf_json_script(file) +
        "got = {'/Rotate': 0, '/MediaBox': [0, 0, 612, 792]}\n"
        "for n in chain1():\n"
        "    for k in ('/Rotate', '/MediaBox', '/CropBox'):\n"
        "        if n.get(k) is not None: got[k] = get(n[k])\n"
        "words = [got['/Rotate'] % 360] + got['/MediaBox'] + got.get('/CropBox', [])\n"
        "sys.stdout.write(' '.join(str(w) for w in words))\n";
    return zt::python(script, "json");
}

/* A key named more than once in a page or in a Pages node above it counts
 * with its last entry that has a value, whatever the type of an earlier
 * one: an earlier entry neither raises nor sets anything.  A last entry of
 * the wrong type raises as a single one does.  qpdf reads the same values
 * (its walk keeps a key's last entry). */
TEST(QevPageTree, KeyNamedTwiceCountsWithItsLastEntry)
{
    struct {
        const char *what;
        const char *node; /* entries of the Pages node */
        const char *page; /* entries of the page */
        double width, height;
        int rotate;
        bool resources; /* /Resources is the dictionary holding /ProcSet */
        int error;      /* of the lookup */
        bool as_qpdf;   /* qpdf takes the same (a null entry replaces a value there) */
    } cases[] = {
        {"page: the issue's dictionary", "",
         "/Rotate [1 2 3] /MediaBox [0 0 1 1] /MediaBox [0 0 200 300] /Rotate 90", 300, 200, 90, false, 0, true},
        {"page: wrong types before", "",
         "/MediaBox (x) /Rotate /R /CropBox 5 /Resources 7 /MediaBox [0 0 200 300] /Rotate 180 "
         "/CropBox [0 0 100 150] /Resources << /ProcSet [/PDF] >>",
         100, 150, 180, true, 0, true},
        {"page: dictionaries replaced", "",
         "/Resources << /Old true >> /MediaBox [0 0 200 300] /Resources << /ProcSet [/PDF] >> /Rotate 270 "
         "/Rotate 0",
         200, 300, 0, true, 0, true},
        {"page: a null last entry counts as absent", "", "/Rotate 90 /Rotate null /MediaBox [0 0 200 300]",
         300, 200, 90, false, 0, false},
        {"page: type and count named twice", "", "/Type /Pagex /Type /Page /MediaBox [0 0 200 300]", 200,
         300, 0, false, 0, true},
        {"inherited: wrong types before",
         "/Rotate (a) /MediaBox true /CropBox [1] /Resources 5 /MediaBox [0 0 200 300] /Rotate 270 "
         "/CropBox [0 0 100 150] /Resources << /ProcSet [/PDF] >>",
         "", 150, 100, 270, true, 0, true},
        {"inherited: count and kids named twice", "/Count (x) /Kids 5 /Count 1 /Kids [3 0 R] /Rotate [] /Rotate 90",
         "/MediaBox [0 0 200 300]", 300, 200, 90, false, 0, true},
        {"own entries over inherited ones", "/Rotate 90 /MediaBox [0 0 50 50]",
         "/Rotate [1] /Rotate 180 /MediaBox 7 /MediaBox [0 0 200 300]", 200, 300, 180, false, 0, true},
        {"page: a single wrong /Rotate", "", "/Rotate [1 2 3] /MediaBox [0 0 200 300]", 0, 0, 0, false, 4339, true},
        {"page: a wrong /Rotate last", "", "/Rotate 90 /Rotate [1 2 3]", 0, 0, 0, false, 4339, true},
        {"inherited: a wrong /MediaBox last", "/MediaBox [0 0 200 300] /MediaBox (x)", "", 0, 0, 0, false, 4350, true},
    };
    bool judge = have_tool("qpdf");
    if (!judge) printf("[ skipped ] qpdf missing: the values are not compared with qpdf's\n");
    char dir[] = "/tmp/qexpageXXXXXX";
    ASSERT_NE((char *)NULL, mkdtemp(dir));
    for (auto &c : cases) {
        std::string pdf = make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                    std::string("<< /Type /Pages /Count 1 /Kids [3 0 R] ") + c.node + " >>",
                                    std::string("<< /Type /Page /Parent 2 0 R ") + c.page + " >>"});
        QtDoc d(pdf);
        ASSERT_TRUE(d.ok()) << c.what << ": " << d.msg;
        qev_page *pg = NULL;
        int err = zt::raised(d.core, [&] { pg = qev_get_page(d.q, 1); });
        ASSERT_EQ(c.error, err) << c.what << ": " << vkc_get_errmsg(d.core);
        if (c.error != 0) continue;
        ASSERT_NE((qev_page *)NULL, pg) << c.what;
        EXPECT_EQ(c.rotate, qev_pg_get_Rotate(pg)) << c.what;
        EXPECT_NEAR(c.width, pg->width, 1e-9) << c.what;
        EXPECT_NEAR(c.height, pg->height, 1e-9) << c.what;
        int procset = -1;
        EXPECT_EQ(0, zt::raised(d.core, [&] {
                      procset = qev_src_loc_valid(&pg->resloc) && qev_src_set_loc(d.q, &pg->resloc) >= 0 &&
                                (qev_src_deref(d.q, NULL), qev_src_ctok(d.q) == QEV_T_DICTBEG) &&
                                qev_src_search_dict(d.q, "ProcSet");
                  })) << c.what;
        EXPECT_EQ(c.resources ? 1 : 0, procset) << c.what;
        if (!judge || !c.as_qpdf) continue;
        std::string file = std::string(dir) + "/dup.pdf";
        zt::spit(file, pdf);
        vkc_rect media, crop;
        qev_pg_getbox(d.q, &media, pg, QEV_BOX_MEDIA);
        int hascrop = qev_pg_getbox(d.q, &crop, pg, QEV_BOX_CROP);
        std::ostringstream mine;
        mine << qev_pg_get_Rotate(pg) << " " << media.llx << " " << media.lly << " " << media.urx << " "
             << media.ury;
        if (hascrop) mine << " " << crop.llx << " " << crop.lly << " " << crop.urx << " " << crop.ury;
        EXPECT_EQ(qpdf_page1_attributes(file), mine.str()) << c.what;
    }
    zt::run(std::string("rm -rf '") + dir + "'");
}

/* An annotation's /F decides visibility only through the bits of a flag
 * word; values outside it (huge, negative) set no flag. */
TEST(QevPageTree, AnnotationFlagsOutsideAFlagWord)
{
    const struct {
        const char *f;
        int drawn;
    } cases[] = {{"4", 1}, {"2", 0}, {"1000000000000000000000000000000", 1}, {"-1", 1}, {"4294967298", 1}};
    for (const auto &c : cases) {
        QtDoc d(make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                          "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                          "<< /Type /Page /Parent 2 0 R >>",
                          std::string("<< /Type /Annot /Subtype /Square /Rect [0 0 10 10] /F ") + c.f +
                              " /AP << /N 5 0 R >> >>",
                          "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 0 >>"}));
        ASSERT_TRUE(d.ok()) << d.msg;
        int drawn = -1;
        EXPECT_EQ(0, zt::raised(d.core, [&] {
                      if (qev_src_goto_obj(d.q, 4)) drawn = qev_goto_annot_appearance_stream(d.q, NULL, NULL, NULL);
                  })) << c.f;
        EXPECT_EQ(c.drawn, drawn) << c.f;
    }
}

} // namespace
