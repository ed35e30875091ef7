/* Crafted trees that loop, fan out or nest deeply: name trees, number
 * trees (page labels), outlines, article threads and form fields.  Every
 * walk must end in bounded time with the entries of the well-formed part. */
#include "query/qex_krux_fixture.h"

#include <fstream>

namespace {

const double kLimit = 10.0; /* seconds; the unguarded walks take forever */

/* A document whose catalog gets extra entries and whose objects from 10 on
 * are given. */
std::string doc(const std::string &catalog_extra, const std::vector<std::string> &objs,
                int first = 10)
{
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R" + catalog_extra + " >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] >>");
    p.obj(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] >>");
    for (size_t i = 0; i < objs.size(); i++) p.obj(first + (int) i, objs[i]);
    p.finish_table();
    return p.data;
}

std::string ref(int n)
{
    return std::to_string(n) + " 0 R";
}

/* Nodes 10 .. 10+depth-1, node i naming node i+1 twice; the last a leaf. */
std::vector<std::string> doubled_chain(int depth, const std::string &leaf)
{
    std::vector<std::string> o;
    for (int i = 0; i < depth - 1; i++)
        o.push_back("<< /Kids [" + ref(11 + i) + " " + ref(11 + i) + "] >>");
    o.push_back(leaf);
    return o;
}

class KruxHostile : public KruxTest {
  protected:
    std::string read_log(const std::string &log)
    {
        vkc_delete_logg(core);
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unlink(log.c_str());
        return text;
    }
};

TEST_F(KruxHostile, NameTreeWithDoubledKids)
{
    /* 2^999 paths through 1000 nodes */
    ASSERT_EQ(load(doc(" /Names << /Dests 10 0 R >>",
                       doubled_chain(1000, "<< /Names [(a) [3 0 R /Fit] (b) [4 0 R /Fit]] >>"))),
              0);
    double t = krux_seconds([&] {
        EXPECT_EQ(num("length:names/Dests"), 2);
        EXPECT_EQ(num("names/Dests[1]/destpage"), 2);
        EXPECT_EQ(num("names/Dests[0]/destpage"), 1);
        EXPECT_EQ(num("names/Dests/b/destpage"), 2);
        EXPECT_TRUE(std::isnan(num("names/Dests/c/destpage")));
        EXPECT_EQ(err, 4506);
        EXPECT_TRUE(std::isnan(num("names/Dests[2]")));
    });
    EXPECT_LT(t, kLimit);
}

TEST_F(KruxHostile, NameTreeCycles)
{
    ASSERT_EQ(load(doc(" /Names << /Dests 10 0 R /JavaScript 11 0 R >>",
                       {"<< /Kids [10 0 R 10 0 R] >>",
                        "<< /Kids [12 0 R] >>",
                        "<< /Kids [11 0 R 13 0 R] >>",
                        "<< /Names [(js) 1] >>"})),
              0);
    double t = krux_seconds([&] {
        EXPECT_EQ(num("length:names/Dests"), 0);
        EXPECT_EQ(str("names/Dests/x"), "<error 4506>");
        EXPECT_EQ(num("length:names/JavaScript"), 1);
        EXPECT_EQ(num("names/JavaScript[0]"), 1);
        EXPECT_EQ(num("names/JavaScript/js"), 1);
        EXPECT_TRUE(std::isnan(num("names/JavaScript/zz")));
    });
    EXPECT_LT(t, kLimit);
}

TEST_F(KruxHostile, NameTreeDepthLimit)
{
    /* a chain of kids: the entries at depth 1000 count, those at 1001 not */
    std::vector<std::string> o;
    for (int i = 0; i < 1001; i++) o.push_back("<< /Kids [" + ref(11 + i) + "] >>");
    o.push_back("<< /Names [(deep) 1] >>");                  /* 1011: depth 1001 */
    o[1000] = "<< /Kids [1012 0 R 1011 0 R] >>";             /* 1010: depth 1000 */
    o.push_back("<< /Names [(shallow) 2] >>");               /* 1012: depth 1001 */
    o[999] = "<< /Kids [1013 0 R 1010 0 R] >>";              /* 1009: depth 999 */
    o.push_back("<< /Names [(ok) 3] >>");                    /* 1013: depth 1000 */
    ASSERT_EQ(load(doc(" /Names << /Dests 10 0 R >>", o)), 0);
    std::string log = start_log();
    double t = krux_seconds([&] {
        EXPECT_EQ(num("length:names/Dests"), 1);
        EXPECT_EQ(num("names/Dests[0]"), 3);
        EXPECT_EQ(num("names/Dests/ok"), 3);
        EXPECT_TRUE(std::isnan(num("names/Dests/deep")));
    });
    EXPECT_LT(t, kLimit);
    std::string text = read_log(log);
    EXPECT_NE(text.find("Maximum name tree depth of 1000 levels exceeded, truncating additional levels"),
              std::string::npos);
}

TEST_F(KruxHostile, NumberTreeLoopsAndFanOut)
{
    std::vector<std::string> o = doubled_chain(800, "<< /Nums [0 << /S /R >>] >>");
    o[0] = "<< /Kids [10 0 R 11 0 R 11 0 R] >>";
    ASSERT_EQ(load(doc(" /PageLabels 10 0 R", o)), 0);
    double t = krux_seconds([&] {
        EXPECT_EQ(str("pages[0]/label"), "I");
        EXPECT_EQ(str("pages[1]/label"), "II");
    });
    EXPECT_LT(t, kLimit);

    /* a number tree nested deeper than any limit ends too */
    std::vector<std::string> deep;
    for (int i = 0; i < 3000; i++) deep.push_back("<< /Kids [" + ref(11 + i) + "] >>");
    deep.push_back("<< /Nums [0 << /S /a >>] >>");
    KruxTest::TearDown();
    KruxTest::SetUp();
    ASSERT_EQ(load(doc(" /PageLabels 10 0 R", deep)), 0);
    t = krux_seconds([&] { EXPECT_EQ(str("pages[1]/label"), "2"); });
    EXPECT_LT(t, kLimit);
}

TEST_F(KruxHostile, ArticleChainThatNeverReturns)
{
    /* the beads loop from the third bead back to the second */
    ASSERT_EQ(load(doc(" /Threads [10 0 R]",
                       {"<< /F 11 0 R >>", "<< /P 3 0 R /N 12 0 R >>", "<< /P 4 0 R /N 13 0 R >>",
                        "<< /P 4 0 R /N 12 0 R >>"})),
              0);
    double t = krux_seconds([&] {
        EXPECT_EQ(num("length:articles[0]/beads"), 3);
        EXPECT_EQ(num("articles[0]/beads[2]/destpage"), 2);
    });
    EXPECT_LT(t, kLimit);
}

TEST_F(KruxHostile, OutlineLoops)
{
    /* /First and /Next chains that come back: empty list, warning 4510 */
    ASSERT_EQ(load(doc(" /Outlines 10 0 R",
                       {"<< /First 11 0 R >>", "<< /Parent 10 0 R /Next 12 0 R /First 13 0 R >>",
                        "<< /Parent 10 0 R /Next 11 0 R >>", "<< /Parent 11 0 R /Next 13 0 R >>"})),
              0);
    double t = krux_seconds([&] { EXPECT_EQ(num("length:bookmarks"), 0); });
    EXPECT_LT(t, kLimit);

    /* a long but well-formed outline */
    std::vector<std::string> o = {"<< /First 11 0 R >>"};
    for (int i = 0; i < 20000; i++)
        o.push_back("<< /Parent 10 0 R" + (i + 1 < 20000 ? " /Next " + ref(12 + i) : std::string()) + " >>");
    KruxTest::TearDown();
    KruxTest::SetUp();
    ASSERT_EQ(load(doc(" /Outlines 10 0 R", o)), 0);
    t = krux_seconds([&] { EXPECT_EQ(num("length:bookmarks"), 20000); });
    EXPECT_LT(t, kLimit);
}

TEST_F(KruxHostile, FieldKidsThatRepeat)
{
    /* each field names its successor twice and itself: 2^50 records
     * without a guard */
    std::vector<std::string> o = {"<< /Fields [11 0 R 11 0 R] >>"};
    for (int i = 0; i < 80; i++)
        o.push_back("<< /T (f" + std::to_string(i) + ") /Kids [" + ref(12 + i) + " " + ref(12 + i) + " " +
                    ref(11 + i) + "] >>");
    o.push_back("<< /T (leaf) /FT /Tx /Rect [0 0 1 1] >>");
    ASSERT_EQ(load(doc(" /AcroForm 10 0 R", o)), 0);
    double t = krux_seconds([&] {
        double n = num("length:fields");
        EXPECT_GE(n, 50);
        EXPECT_LE(n, 82);
        EXPECT_EQ(str("fields[1]/fullname"), "f0.f1");
        EXPECT_EQ(num("fields[2]/level"), 2);
    });
    EXPECT_LT(t, kLimit);
}

TEST_F(KruxHostile, FieldKidsThatAreThemselves)
{
    ASSERT_EQ(load(doc(" /AcroForm << /Fields [10 0 R] >>",
                       {"<< /T (self) /Kids [10 0 R 10 0 R] /FT /Tx >>"})),
              0);
    double t = krux_seconds([&] {
        EXPECT_EQ(num("length:fields"), 1);
        EXPECT_EQ(str("fields[0]/type"), "textfield");
    });
    EXPECT_LT(t, kLimit);
}

}  // namespace
