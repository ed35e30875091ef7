/* Crafted trees that loop, fan out or nest deeply: name trees, number
 * trees (page labels), outlines, article threads and form fields.  Every
 * walk must end in bounded time with the entries of the well-formed part. */
#include "query/qex_krux_fixture.h"

namespace {

/* Processor seconds: the unguarded walks take forever, a guarded one a
 * fraction of a second; the bound only guards against a hang. */
const double kLimit = zt::hang_guard_seconds;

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

class KruxHostile : public KruxTest {};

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
    std::string text = stop_log(log);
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
    ASSERT_EQ(reload(doc(" /PageLabels 10 0 R", deep)), 0);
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

TEST_F(KruxHostile, ArticleThreadsThatShareBeads)
{
    /* the same long thread listed many times, and a second thread whose
     * chain runs into the first one's beads: each bead is read once */
    const int beads = 3000, listed = 3000;
    std::string threads;
    for (int i = 0; i < listed; i++) threads += " 10 0 R";
    threads += " 11 0 R";
    std::vector<std::string> o = {"<< /F 12 0 R >>", "<< /F " + ref(12 + beads) + " >>"};
    for (int i = 0; i < beads; i++)
        o.push_back("<< /P 3 0 R /N " + ref(i + 1 < beads ? 13 + i : 12) + " >>");
    o.push_back("<< /P 4 0 R /N 20 0 R >>"); /* the second thread's bead, then into the first's */
    ASSERT_EQ(load(doc(" /Threads [" + threads + "]", o)), 0);
    double t = krux_seconds([&] {
        EXPECT_EQ(num("length:articles"), listed + 1);
        EXPECT_EQ(num("length:articles[0]/beads"), beads);
        EXPECT_EQ(num("articles[0]/beads[2999]/destpage"), 1);
        EXPECT_EQ(num("length:articles[1]/beads"), 0);
        EXPECT_EQ(num("length:articles[3000]/beads"), 1);
        EXPECT_EQ(num("articles[3000]/beads[0]/destpage"), 2);
    });
    EXPECT_LT(t, kLimit);
}

TEST_F(KruxHostile, OutlineNestedDeeply)
{
    /* each item is the only child of the one before: 3000 levels, then
     * the climb back through every /Parent to the outline root */
    const int depth = 3000;
    std::vector<std::string> o = {"<< /First 11 0 R >>"};
    for (int i = 0; i < depth; i++)
        o.push_back("<< /Parent " + ref(10 + i) + (i + 1 < depth ? " /First " + ref(12 + i) : std::string()) +
                    " >>");
    ASSERT_EQ(load(doc(" /Outlines 10 0 R", o)), 0);
    std::string log = start_log();
    double t = krux_seconds([&] {
        EXPECT_EQ(num("length:bookmarks"), depth);
        EXPECT_EQ(num("bookmarks[2999]/level"), depth - 1);
        EXPECT_EQ(num("bookmarks[1000]/level"), 1000);
    });
    EXPECT_LT(t, kLimit);
    EXPECT_EQ(stop_log(log).find("Warning message 451"), std::string::npos);

    /* parents that point down again: the climb ends at level 0 */
    o[3] = "<< /Parent 13 0 R >>"; /* item 13, the deepest of three, names itself as parent */
    o[1] = "<< /Parent 10 0 R /First 12 0 R >>";
    o[2] = "<< /Parent 11 0 R /First 13 0 R >>";
    o.resize(4);
    ASSERT_EQ(reload(doc(" /Outlines 10 0 R", o)), 0);
    t = krux_seconds([&] { EXPECT_EQ(num("length:bookmarks"), 3); });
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
    ASSERT_EQ(reload(doc(" /Outlines 10 0 R", o)), 0);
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

/* A query test whose core runs on a host allocator of its own. */
class KruxOnAllocator : public KruxTest {
  protected:
    /* load() on a fresh core over the allocator a, r, f with opaque. */
    int load_on(vkc_alloc_fn a, vkc_realloc_fn r, vkc_free_fn f, void *opaque, const std::string &pdf, int repair)
    {
        KruxTest::TearDown();
        k = nullptr;
        q = nullptr;
        core = vkc_new_core(qt_quiet_handler, a, r, f, opaque, "ZORV", "5", "5.5");
        if (core == nullptr) return -1;
        int e = QT_ERRNUM(core, vkc_new_core_init(core));
        if (e == 0) e = QT_ERRNUM(core, q = qev_new(core));
        return e != 0 ? e : load(pdf, KRUX_MODE_FULL, nullptr, repair);
    }
};

/* A query test whose core reallocates by always moving the block and
 * counts the bytes so copied (zt::MoveCount). */
class KruxMoved : public KruxOnAllocator {
  protected:
    zt::MoveCount mem;
    /* load() on a fresh moving core. */
    int load_moved(const std::string &pdf, int repair = QEV_REPAIR_NONE)
    {
        mem = zt::MoveCount();
        return load_on(zt::move_alloc, zt::move_realloc, zt::move_free, &mem, pdf, repair);
    }
};

/* A root of n pages written in place, page i (100 + i % 500) wide. */
std::string kids_in_place(int n)
{
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int i = 0; i < n; i++)
        kids += "<< /Type /Page /MediaBox [0 0 " + std::to_string(100 + i % 500) + " 50] >> ";
    p.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
    p.finish_table();
    return p.data;
}

/* n pages of their own under one root, page i (100 + i % 500) wide, with
 * no cross-reference table: the rebuild finds them one by one. */
std::string pages_without_table(int n)
{
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int i = 0; i < n; i++) kids += std::to_string(3 + i) + " 0 R ";
    p.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
    for (int i = 0; i < n; i++)
        p.obj(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(100 + i % 500) + " 50] >>");
    p.data += "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    return p.data;
}

/* Every kid in place gets a number of its own, one at a time, and a
 * rebuild raises the table's size with each object it finds: the tables
 * indexed by number grow by a factor, so the bytes a moving reallocation
 * copies per page stay the same for four times the pages (growth to each
 * new number copied them in proportion to the pages). */
TEST_F(KruxMoved, KidsInPlaceCopyBytesInProportionToTheirNumber)
{
    const struct {
        const char *label;
        std::string (*make)(int);
        int repair;
        const char *table; /* the table measured, every one for NULL */
    } shapes[] = {{"kids in place", kids_in_place, QEV_REPAIR_NONE, NULL},
                  /* the page tree's kid list starts growing past 4,000
                   * kids only: measured alone, the cross-reference */
                  {"rebuilt without a table", pages_without_table, QEV_REPAIR_AUTO, "zorv_qev_xref_entry"}};
    const int kids[2] = {4000, 16000};
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.label);
        double per_kid[2];
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(kids[i]);
            ASSERT_EQ(load_moved(shape.make(kids[i]), shape.repair), 0);
            EXPECT_EQ(num("length:pages"), kids[i]);
            EXPECT_EQ(num("pages[" + std::to_string(kids[i] - 1) + "]/width"), 100 + (kids[i] - 1) % 500);
            EXPECT_EQ(err, 0);
            per_kid[i] = (double) (shape.table != NULL ? mem.by_caller[shape.table] : mem.moved) / kids[i];
        }
        EXPECT_LE(per_kid[1], 2 * per_kid[0]);
    }
}

/* A query test whose core maps its large blocks on their own and keeps
 * the most of their pages ever resident (zt::TouchCount). */
class KruxTouched : public KruxOnAllocator {
  protected:
    zt::TouchCount mem;
    /* load() on a fresh core that counts touched pages. */
    int load_touched(const std::string &pdf, int repair)
    {
        mem = zt::TouchCount();
        return load_on(zt::touch_alloc, zt::touch_realloc, zt::touch_free, &mem, pdf, repair);
    }
};

/* Three pages numbered n and up and their content streams 2n and up,
 * streams without end or table: the rebuild finds the numbers rising and
 * raises the table's size with each. */
std::string rising_numbers(int n)
{
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [" + ref(n) + " " + ref(n + 1) + " " + ref(n + 2) + "] /Count 3 >>");
    for (int i = 0; i < 3; i++)
        p.obj(n + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents " + ref(2 * n + i) + " >>");
    for (int i = 0; i < 3; i++)
        p.data += std::to_string(2 * n + i) + " 0 obj\n<< >>\nstream\n0 0 m 1 1 l S\n";
    p.data += "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    return p.data;
}

/* n objects of a number each beside a root whose kids are pages, one of
 * each every kids written in place (the walk gives each its number, one
 * more than the table's size). */
std::string in_place_among(int n, int pages, int every)
{
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int i = 0; i < pages; i++)
        kids += (i % every == 0 ? "<< /Type /Page /MediaBox [0 0 50 50] >> " : "") + ref(3 + i) + " ";
    p.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages + (pages + every - 1) / every) +
                 " >>");
    for (int i = 0; i < pages; i++) p.obj(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>");
    for (int i = 0; i < n; i++) p.obj(3 + pages + i, "[" + std::to_string(i) + "]");
    p.finish_table();
    return p.data;
}

/* The tables indexed by object number grow by a factor past the table's
 * size when a rebuild or the walk raises it one number at a time; the
 * capacity past the numbers used is never written, so the pages of each
 * such table ever resident stay within its entries up to the size. */
TEST_F(KruxTouched, TablesByNumberTouchNoEntryPastTheSize)
{
    const struct {
        const char *label;
        std::string pdf;
        int repair;
        int pages;
    } shapes[] = {{"a rebuild finding numbers rising", rising_numbers(40000), QEV_REPAIR_FORCE, 3},
                  {"one kid in place among many objects", in_place_among(60000, 2, 2), QEV_REPAIR_NONE, 3},
                  {"every fifth kid in place", in_place_among(0, 20000, 5), QEV_REPAIR_NONE, 24000}};
    const struct {
        const char *caller;
        size_t entry;
    } tables[] = {{"zorv_qev_xref_entry", sizeof(xe)}, {"zorv_qev_extend_stm_repair_lengths", sizeof(int)}};
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.label);
        ASSERT_EQ(load_touched(shape.pdf, shape.repair), 0);
        EXPECT_EQ(num("length:pages"), shape.pages);
        EXPECT_EQ(num("pages[" + std::to_string(shape.pages - 1) + "]/width"), 100);
        EXPECT_EQ(err, 0);
        const size_t size = (size_t) qev_xref_size(q);
        zt::touch_sample(&mem);
        EXPECT_GT(mem.by_caller["zorv_qev_xref_entry"], size * sizeof(xe) / 2);
        for (const auto &t : tables) EXPECT_LE(mem.by_caller[t.caller], size * t.entry + 2 * page) << t.caller;
    }
}

}  // namespace
