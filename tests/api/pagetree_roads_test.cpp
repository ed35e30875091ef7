/* Page trees that do not say what they hold, through every road: kids that
 * name no object are left out of the page count, the queries and the
 * copies (a file in which no page is found is refused when it is opened),
 * a /Count that lies in any node or is no page count changes nothing, a
 * node with /Kids is a Pages node whatever its /Type, a catalog /Pages that
 * names a page gets a Pages root in every output, a Pages node listed twice
 * is refused by every road, and an absurd /Count under a large trailer
 * /Size costs no more memory than one page.  qpdf and pdfinfo judge the
 * copies (--check, --check-linearization, --show-npages, page sizes), the
 * library's own queries the pages. */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "zorvlib.h"
#include "pdf_fixture.h"
#include "test_support.h"

namespace {

using zt::quote;

std::string tmpdir()
{
    static zt::TempDir dir("zorv_pagetree_");
    return dir.path;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* What the library does with one input: the open's error, the page count,
 * the width of every page, the font list's length and the results of a
 * plain and a linearized copy. */
struct Answers {
    int open_err = 0;
    double pages = -1;
    std::vector<double> widths;
    int fonts_err = -1;
    int plain = 0, linear = 0;
    std::string msg;
};

/* One library object per step: an exception leaves an object that can
 * only be deleted.  No C++ object changes inside a try level. */
int open_try(ZORV *p, const char *in, int *err)
{
    volatile int doc = -1;
    ZORV_TRY(p)
    {
        doc = ZORV_open_document(p, in, 0, "");
        if (doc < 0) *err = ZORV_get_errnum(p);
    }
    ZORV_CATCH(p) { *err = ZORV_get_errnum(p); }
    return doc;
}

double number_try(ZORV *p, int doc, const char *path, int *err)
{
    volatile double v = NAN;
    *err = 0;
    ZORV_TRY(p) { v = ZORV_krux_get_number(p, doc, "%s", path); }
    ZORV_CATCH(p) { *err = ZORV_get_errnum(p); }
    return v;
}

int create_try(ZORV *p, int doc, const char *out, const char *opts, char *optbuf, size_t size)
{
    volatile int rc = -1;
    ZORV_TRY(p)
    {
        snprintf(optbuf, size, "input=%d %s", doc, opts);
        rc = ZORV_create_document(p, out, 0, optbuf);
    }
    ZORV_CATCH(p) { rc = -2; }
    return rc;
}

Answers ask(const std::string &in, const std::string &plain_out, const std::string &linear_out)
{
    Answers a;
    ZORV *p = ZORV_new();
    int doc = open_try(p, in.c_str(), &a.open_err);
    if (doc < 0) {
        a.msg = ZORV_get_errmsg(p);
        ZORV_delete(p);
        return a;
    }
    int err = 0;
    a.pages = number_try(p, doc, "length:pages", &err);
    for (int k = 0; k < (int)a.pages && err == 0; k++) {
        std::string path = "pages[" + std::to_string(k) + "]/width";
        a.widths.push_back(number_try(p, doc, path.c_str(), &err));
    }
    if (err == 0) {
        number_try(p, doc, "length:fonts", &err);
        a.fonts_err = err;
    }
    char optbuf[200];
    if (err == 0) a.plain = create_try(p, doc, plain_out.c_str(), "", optbuf, sizeof optbuf);
    if (a.plain == 1) a.linear = create_try(p, doc, linear_out.c_str(), "linearize=true", optbuf, sizeof optbuf);
    if (a.plain != 1 || a.linear != 1 || err != 0) a.msg = ZORV_get_errmsg(p);
    ZORV_delete(p);
    return a;
}

int qpdf(const std::string &args, const std::string &f, std::string *out)
{
    std::string warn;
    return zt::run_judge("qpdf " + args + " " + quote(f), out, &warn);
}

/* A file whose trailer says /Size size (-1: the objects) over a table of
 * the objects only. */
std::string pdf_of(const std::vector<std::string> &objs, int size = -1)
{
    zt::Pdf pdf("1.7");
    for (size_t i = 0; i < objs.size(); i++) pdf.obj((int)i + 1, objs[i]);
    if (size < 0) pdf.finish_table();
    else pdf.finish_table("", size, {{0, (int)objs.size() + 1}});
    return pdf.data;
}

const char *const kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";
const std::string kContent = zt::stream_obj("", "BT /F1 12 Tf 10 10 Td (Hi) Tj ET");
const char *const kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

std::string page(int parent, int width)
{
    return "<< /Type /Page /Parent " + std::to_string(parent) + " 0 R /MediaBox [0 0 " + std::to_string(width) +
           " 100] /Contents 3 0 R /Resources << /Font << /F1 4 0 R >> >> >>";
}

}  // namespace

/* Every road sees the pages the kids lead to: the count, each page's facts,
 * the font list, and copies qpdf finds sound with that many pages. */
TEST(PageTreeRoads, PagesTheKidsLeadTo)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    struct {
        const char *what;
        std::vector<std::string> objs;
        int size;
        std::vector<double> widths;
    } cases[] = {
        {"kids naming no object: absent, null, no dictionary",
         {kCatalog, "<< /Type /Pages /Count 5 /Kids [5 0 R 30 0 R 6 0 R 9 0 R 7 0 R] >>", kContent, kFont,
          page(2, 100), "<< /Type /Pages /Parent 2 0 R /Count 3 /Kids [8 0 R 10 0 R] >>", "null",
          page(6, 200), "42"},
         -1,
         {100, 200}},
        {"an intermediate node claims 1000 pages",
         {kCatalog, "<< /Type /Pages /Count 2 /Kids [5 0 R 6 0 R] >>", kContent, kFont,
          "<< /Type /Pages /Parent 2 0 R /Count 1000 /Kids [7 0 R] >>",
          "<< /Type /Pages /Parent 2 0 R /Count 1 /Kids [8 0 R] >>", page(5, 100), page(6, 200)},
         -1,
         {100, 200}},
        {"the root claims 9 of 3",
         {kCatalog, "<< /Type /Pages /Count 9 /Kids [5 0 R 6 0 R 7 0 R] >>", kContent, kFont, page(2, 100),
          page(2, 200), page(2, 300)},
         -1,
         {100, 200, 300}},
        {"a page listed twice, shown twice",
         {kCatalog, "<< /Type /Pages /Count 3 /Kids [5 0 R 6 0 R 5 0 R] >>", kContent, kFont, page(2, 100),
          page(2, 200)},
         -1,
         {100, 200, 100}},
        {"/Count 25000000 under a /Size of 25000001",
         {kCatalog, "<< /Type /Pages /Count 25000000 /Kids [5 0 R] >>", kContent, kFont, page(2, 612)},
         25000001,
         {612}},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string base = tmpdir() + "/case" + std::to_string(n++);
        zt::spit(base + ".pdf", pdf_of(c.objs, c.size));
        Answers a = ask(base + ".pdf", base + "-plain.pdf", base + "-lin.pdf");
        ASSERT_EQ(a.open_err, 0) << a.msg;
        EXPECT_EQ(a.pages, (double)c.widths.size());
        EXPECT_EQ(a.widths, c.widths) << a.msg;
        EXPECT_EQ(a.fonts_err, 0) << a.msg;
        ASSERT_EQ(a.plain, 1) << a.msg;
        ASSERT_EQ(a.linear, 1) << a.msg;
        std::string text;
        EXPECT_EQ(qpdf("--check", base + "-plain.pdf", &text), 0) << text;
        EXPECT_EQ(qpdf("--check-linearization", base + "-lin.pdf", &text), 0) << text;
        for (const char *suffix : {"-plain.pdf", "-lin.pdf"}) {
            qpdf("--show-npages", base + suffix, &text);
            EXPECT_EQ(atoi(text.c_str()), (int)c.widths.size()) << suffix;
        }
    }
}

namespace {

/* What the library answers about page k of an open document: width,
 * rotation and the name of its first font. */
struct PageFacts {
    double width, rotate;
    std::string font;
    bool operator==(const PageFacts &o) const
    {
        return width == o.width && rotate == o.rotate && font == o.font;
    }
};

std::ostream &operator<<(std::ostream &os, const PageFacts &f)
{
    return os << "{" << f.width << ", " << f.rotate << ", " << f.font << "}";
}

std::string text_try(ZORV *p, int doc, const char *path, int *err)
{
    const char *volatile v = NULL;
    *err = 0;
    ZORV_TRY(p) { v = ZORV_krux_get_string(p, doc, "%s", path); }
    ZORV_CATCH(p) { *err = ZORV_get_errnum(p); }
    return v != NULL ? std::string(v) : std::string();
}

/* The pages the library reads in file in (open error in *open_err). */
std::vector<PageFacts> pages_of(const std::string &in, int *open_err, std::string *msg)
{
    std::vector<PageFacts> facts;
    ZORV *p = ZORV_new();
    *open_err = 0;
    int doc = open_try(p, in.c_str(), open_err);
    if (doc < 0) {
        *msg = ZORV_get_errmsg(p);
        ZORV_delete(p);
        return facts;
    }
    int err = 0;
    double n = number_try(p, doc, "length:pages", &err);
    for (int k = 0; k < (int)n && err == 0; k++) {
        std::string at = "pages[" + std::to_string(k) + "]";
        PageFacts f;
        f.width = number_try(p, doc, (at + "/width").c_str(), &err);
        if (err == 0) f.rotate = number_try(p, doc, (at + "/Rotate").c_str(), &err);
        if (err == 0) f.font = text_try(p, doc, (at + "/fonts[0]/name").c_str(), &err);
        facts.push_back(f);
    }
    if (err != 0) {
        *msg = ZORV_get_errmsg(p);
        facts.push_back({-1, (double)err, *msg});
    }
    ZORV_delete(p);
    return facts;
}

/* The widths pdfinfo gives pages 1 to n of file f. */
std::vector<double> pdfinfo_widths(const std::string &f, int n)
{
    std::string out;
    zt::run_judge("pdfinfo -f 1 -l " + std::to_string(n) + " " + quote(f), &out);
    std::vector<double> widths;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        int k;
        double w, h;
        if (sscanf(line.c_str(), "Page %d size: %lf x %lf", &k, &w, &h) == 3) widths.push_back(w);
    }
    return widths;
}

/* Root 2 over three Pages nodes 5, 6, 7 of one page each (8, 9, 10, widths
 * 100, 101, 102); the first node's /Count is given. */
std::vector<std::string> three_nodes(const std::string &count)
{
    std::vector<std::string> objs = {kCatalog, "<< /Type /Pages /Count 3 /Kids [5 0 R 6 0 R 7 0 R] >>", kContent,
                                     kFont};
    for (int i = 0; i < 3; i++)
        objs.push_back("<< /Type /Pages /Parent 2 0 R /Kids [" + std::to_string(8 + i) + " 0 R] /Count " +
                       (i == 0 ? count : "1") + " >>");
    for (int i = 0; i < 3; i++) objs.push_back(page(5 + i, 100 + i));
    return objs;
}

/* One page under a chain of n Pages nodes, the root the first. */
std::vector<std::string> chain(int n)
{
    std::vector<std::string> objs = {kCatalog, "<< /Type /Pages /Count 1 /Kids [5 0 R] >>", kContent, kFont};
    for (int i = 1; i < n; i++) {
        int id = 4 + i, parent = i == 1 ? 2 : id - 1;
        objs.push_back("<< /Type /Pages /Parent " + std::to_string(parent) + " 0 R /Count 1 /Kids [" +
                       std::to_string(id + 1) + " 0 R] >>");
    }
    objs.push_back(page(n == 1 ? 2 : 3 + n, 612));
    return objs;
}

/* Three pages of widths 100, 101, 102 under the root; the second page's
 * dictionary begins with the entries given. */
std::vector<std::string> middle_page_carries(const std::string &entries)
{
    return {kCatalog, "<< /Type /Pages /Count 3 /Kids [5 0 R 6 0 R 7 0 R] >>", kContent, kFont, page(2, 100),
            "<< " + entries + " " + page(2, 101).substr(3), page(2, 102)};
}

/* A page of width 101 under root 2 that is typed /Pages, with the entries
 * given and a /Kids that holds only integers (or the /Kids value given). */
std::string junk_kids_page(const std::string &entries, const std::string &kids = "[1 2 3]")
{
    return "<< /Type /Pages /Parent 2 0 R " + entries + "/Kids " + kids +
           " /MediaBox [0 0 101 100] /Contents 3 0 R /Resources << /Font << /F1 4 0 R >> >> >>";
}

/* Pages 5 and 7 of widths 100 and 102 under root 2 (its entries given)
 * around object 6 as given; object 8 is the number 42. */
std::vector<std::string> around(const std::string &root, const std::string &middle)
{
    return {kCatalog, "<< /Type /Pages " + root + "/Kids [5 0 R 6 0 R 7 0 R] >>", kContent, kFont, page(2, 100),
            middle, page(2, 102), "42"};
}

/* How many times the text of the pages' content ("Hi") is in file f, by
 * pdftotext. */
int his_in(const std::string &f)
{
    std::string text;
    zt::run_judge("pdftotext " + quote(f) + " -", &text);
    int n = 0;
    for (size_t at = text.find("Hi"); at != std::string::npos; at = text.find("Hi", at + 2)) n++;
    return n;
}

/* A comb of n levels: each Pages node holds a page and the next node. */
std::vector<std::string> comb(int n)
{
    std::vector<std::string> objs = {kCatalog, "", kContent, kFont};
    for (int level = 0; level < n; level++) {
        int node = level == 0 ? 2 : 4 + 2 * level, pg = 5 + 2 * level, next = 6 + 2 * level;
        std::string kids = std::to_string(pg) + " 0 R" + (level + 1 < n ? " " + std::to_string(next) + " 0 R" : "");
        std::string dict = "<< /Type /Pages /Count " + std::to_string(n - level) + " /Kids [" + kids + "] >>";
        if (level == 0) objs[1] = dict;
        else objs.push_back(dict);
        objs.push_back(page(node, 612));
    }
    return objs;
}

/* Ten levels of Pages nodes, each listing the next twice. */
std::vector<std::string> dag()
{
    std::vector<std::string> objs = {kCatalog, "<< /Type /Pages /Count 1024 /Kids [5 0 R 5 0 R] >>", kContent,
                                     kFont};
    for (int level = 1; level < 10; level++) {
        std::string kid = std::to_string(5 + level) + " 0 R ";
        objs.push_back("<< /Type /Pages /Count " + std::to_string(1 << (10 - level)) + " /Kids [" + kid + kid +
                       "] >>");
    }
    objs.push_back(page(13, 612));
    return objs;
}

}  // namespace

/* Page trees whose nodes claim what they do not hold, through every road:
 * the queries read the pages the walk at open met, in its order, and every
 * output (plain, optimized, with object streams, linearized) holds the same
 * pages in a tree qpdf, pdfinfo, pdftotext and the library read alike (a
 * node whose /Kids holds only junk or is no array is one of them, junk
 * among kids and a kid naming the catalog are left out); a Pages node
 * listed twice is refused by every road alike, with no output file. */
TEST(PageTreeRoads, EveryRoadReadsThePagesTheWalkMet)
{
    if (!zt::have_tool("qpdf") || !zt::have_tool("pdfinfo")) GTEST_SKIP() << "qpdf or pdfinfo not installed";
    const std::string helv = "Helvetica";
    const std::vector<PageFacts> three = {{100, 0, helv}, {101, 0, helv}, {102, 0, helv}};
    std::vector<std::string> rootpage = {kCatalog,
                                         "<< /Type /Page /MediaBox [0 0 300 100] /Rotate 90 /Contents 3 0 R "
                                         "/Resources << /Font << /F1 4 0 R >> >> >>",
                                         kContent, kFont};
    std::vector<std::string> typed = {kCatalog, "<< /Type /Pages /Count 3 /Kids [5 0 R 6 0 R] >>", kContent, kFont,
                                      page(2, 100),
                                      "<< /Type /Page /Parent 2 0 R /Count 2 /Kids [7 0 R 8 0 R] /Rotate 180 >>",
                                      page(6, 101), page(6, 102)};
    struct Case {
        std::string what;
        std::vector<std::string> objs;
        std::vector<PageFacts> pages;
        int refused;
    };
    std::vector<Case> cases = {
        {"a node claims -5", three_nodes("-5"), three, 0},
        {"a node claims 0", three_nodes("0"), three, 0},
        {"a node's /Count is a name", three_nodes("/Five"), three, 0},
        {"a node claims 2147483648", three_nodes("2147483648"), three, 0},
        {"one page under 999 Pages nodes", chain(999), {{612, 0, helv}}, 0},
        {"a node typed /Page with kids", typed, {{100, 0, helv}, {101, 180, helv}, {102, 180, helv}}, 0},
        {"the catalog's /Pages names a page", rootpage, {{100, 90, helv}}, 0},
        {"a Pages node listed twice",
         {kCatalog, "<< /Type /Pages /Count 2 /Kids [5 0 R 5 0 R] >>", kContent, kFont,
          "<< /Type /Pages /Parent 2 0 R /Count 1 /Kids [6 0 R] >>", page(5, 100)},
         {},
         4369},
        {"ten levels of nodes listed twice", dag(), {}, 4369},
        {"a page carrying /Kids 5", middle_page_carries("/Kids 5 /Count 3"), three, 0},
        {"a page carrying /Kids []", middle_page_carries("/Kids []"), three, 0},
        {"an inner node without /Count",
         {kCatalog, "<< /Type /Pages /Count 2 /Kids [5 0 R] >>", kContent, kFont,
          "<< /Type /Pages /Parent 2 0 R /Kids [6 0 R 7 0 R] >>", page(5, 100), page(5, 101)},
         {{100, 0, helv}, {101, 0, helv}},
         0},
        {"a node typed /Pages with /Kids [1 2 3] before a third page",
         {kCatalog, "<< /Type /Pages /Count 3 /Kids [5 0 R 6 0 R 7 0 R] >>", kContent, kFont, page(2, 100),
          junk_kids_page("/Count 1 "), page(2, 102)},
         three,
         0},
        {"a node typed /Pages with /Kids [1 2 3], no /Count anywhere",
         {kCatalog, "<< /Type /Pages /Kids [5 0 R 6 0 R 7 0 R] >>", kContent, kFont, page(2, 100),
          junk_kids_page(""), page(2, 102)},
         three,
         0},
        {"junk among a node's kids",
         {kCatalog, "<< /Type /Pages /Count 3 /Kids [5 0 R 6 0 R] >>", kContent, kFont, page(2, 100),
          "<< /Type /Pages /Parent 2 0 R /Count 2 /Kids [5 7 0 R (x) 8 0 R] >>", page(6, 101), page(6, 102)},
         three,
         0},
        {"a kid names the catalog beside real pages",
         {kCatalog, "<< /Type /Pages /Count 3 /Kids [5 0 R 1 0 R 6 0 R] >>", kContent, kFont, page(2, 100),
          page(2, 101)},
         {{100, 0, helv}, {101, 0, helv}},
         0},
        {"1,100 levels with a page on each", comb(1100), {}, 4388},
        {"the catalog names itself as /Pages", {"<< /Pages 1 0 R /Contents 3 0 R >>", kFont, kContent, kFont}, {},
         4385},
    };
    /* A node typed /Pages whose /Kids is no array names no node, as one
     * whose /Kids holds only junk: it is a page, with or without /Count. */
    for (const char *count : {"/Count 2 ", ""})
        for (const char *kids : {"()", "5", "<<>>", "/N", "8 0 R"})
            cases.push_back({std::string("a node typed /Pages with /Kids ") + kids + (*count ? " and /Count" : ""),
                             around(*count ? "/Count 3 " : "", junk_kids_page(count, kids)), three, 0});
    const bool judge_text = zt::have_tool("pdftotext");
    const char *const roads[] = {"", "optimize=all", "objectstreams=all", "linearize=true",
                                 "optimize=all linearize=true"};
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string base = tmpdir() + "/walk" + std::to_string(n++);
        zt::spit(base + ".pdf", pdf_of(c.objs));
        int err = 0;
        std::string msg;
        std::vector<PageFacts> got = pages_of(base + ".pdf", &err, &msg);
        EXPECT_EQ(err, c.refused) << msg;
        EXPECT_EQ(got, c.pages) << msg;
        int r = 0;
        for (const char *road : roads) {
            SCOPED_TRACE(road);
            std::string out = base + "-" + std::to_string(r++) + ".pdf";
            unlink(out.c_str());
            ZORV *p = ZORV_new();
            int doc = open_try(p, (base + ".pdf").c_str(), &err);
            char optbuf[200];
            int rc = doc >= 0 ? create_try(p, doc, out.c_str(), road, optbuf, sizeof optbuf) : -1;
            msg = ZORV_get_errmsg(p);
            ZORV_delete(p);
            if (c.refused != 0) {
                EXPECT_EQ(err, c.refused) << msg;
                EXPECT_FALSE(exists(out));
                continue;
            }
            ASSERT_EQ(rc, 1) << msg;
            std::string text;
            EXPECT_EQ(qpdf("--check", out, &text), 0) << text;
            if (strstr(road, "linearize") != NULL) EXPECT_EQ(qpdf("--check-linearization", out, &text), 0) << text;
            qpdf("--show-npages", out, &text);
            EXPECT_EQ(atoi(text.c_str()), (int)c.pages.size());
            std::vector<double> widths;
            for (const PageFacts &f : c.pages) widths.push_back(f.rotate == 90 || f.rotate == 270 ? -1 : f.width);
            std::vector<double> seen = pdfinfo_widths(out, (int)c.pages.size());
            for (size_t k = 0; k < widths.size() && k < seen.size(); k++)
                if (widths[k] < 0) seen[k] = -1; /* pdfinfo gives the unrotated box */
            EXPECT_EQ(seen, widths);
            EXPECT_EQ(pages_of(out, &err, &msg), c.pages) << msg;
            if (judge_text) {
                EXPECT_EQ(his_in(out), (int)c.pages.size()); /* every page shows "Hi" */
            }
        }
    }
}

/* A file cut short keeps its page tree but none of its pages: it is
 * refused when it is opened, with a numbered error, and no output file is
 * made. */
TEST(PageTreeRoads, NoPageFoundIsRefused)
{
    std::string sample = zt::slurp(std::string(ZORV_SOURCE_DIR) + "/examples/sample.pdf");
    ASSERT_GT(sample.size(), 20000u);
    struct {
        const char *what;
        std::string data;
    } cases[] = {
        {"the example cut after 20000 bytes", sample.substr(0, 20000)},
        {"every kid beyond the table",
         pdf_of({kCatalog, "<< /Type /Pages /Count 8 /Kids [12 0 R 22 0 R 32 0 R] >>"})},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string in = tmpdir() + "/nopage.pdf", out = tmpdir() + "/nopage-out.pdf";
        zt::spit(in, c.data);
        unlink(out.c_str());
        Answers a = ask(in, out, out);
        EXPECT_EQ(a.open_err, 5204) << a.msg;
        EXPECT_FALSE(exists(out));
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define PAGETREE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAGETREE_SANITIZED 1
#endif
#endif

/* The peak resident memory of a child that answers every question about
 * the file and writes both copies. */
long child_peak_kb(const std::string &in, const std::string &out)
{
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        Answers a = ask(in, out + "-plain.pdf", out + "-lin.pdf");
        _exit(a.plain == 1 && a.linear == 1 && a.fonts_err == 0 ? 0 : 1);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;
}

/* Memory follows the pages found, not the numbers the file claims: a
 * /Count of 25,000,000 under a /Size of 25,000,001 costs what one page
 * costs. */
TEST(PageTreeRoads, AbsurdCountCostsWhatOnePageCosts)
{
#ifdef PAGETREE_SANITIZED
    GTEST_SKIP() << "peak memory is not measured under the sanitizers";
#else
    std::string one = tmpdir() + "/one.pdf", absurd = tmpdir() + "/absurd.pdf";
    std::vector<std::string> objs = {kCatalog, "<< /Type /Pages /Count 1 /Kids [5 0 R] >>", kContent, kFont,
                                     page(2, 612)};
    zt::spit(one, pdf_of(objs));
    objs[1] = "<< /Type /Pages /Count 25000000 /Kids [5 0 R] >>";
    zt::spit(absurd, pdf_of(objs, 25000001));
    long base = child_peak_kb(one, one);
    long peak = child_peak_kb(absurd, absurd);
    ASSERT_GT(base, 0);
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, base + 4096) << "one page " << base << " KB, absurd count " << peak << " KB";
#endif
}

/* Trees the walk at open cannot follow otherwise are read as the file has
 * them: the linearizer refuses them with a message that says what is wrong,
 * the plain copy writes them as they are. */
TEST(PageTreeRoads, LinearizeRefusalsSayWhy)
{
    struct {
        const char *what;
        std::vector<std::string> objs;
        int error;
        const char *words;
    } cases[] = {
        {"a Pages node without /Kids",
         {kCatalog, "<< /Type /Pages /Count 2 /Kids [5 0 R 6 0 R] >>", kContent, kFont, page(2, 100),
          "<< /Type /Pages /Parent 2 0 R /Count 1 >>"},
         4366, "Missing entry /Kids in page tree node"},
        {"a kid of unknown /Type",
         {kCatalog, "<< /Type /Pages /Count 2 /Kids [5 0 R 6 0 R] >>", kContent, kFont, page(2, 100),
          "<< /Type /Pagex /Parent 2 0 R >>"},
         4300, "Illegal value 'Pagex' for page /Type"},
        {"a kid leading back to the root",
         {kCatalog, "<< /Type /Pages /Count 2 /Kids [5 0 R 6 0 R] >>", kContent, kFont, page(2, 100),
          "<< /Type /Pages /Parent 2 0 R /Count 1 /Kids [2 0 R] >>"},
         4389, "loop in page tree"},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string base = tmpdir() + "/refused" + std::to_string(n++);
        zt::spit(base + ".pdf", pdf_of(c.objs));
        unlink((base + "-lin.pdf").c_str());
        ZORV *p = ZORV_new();
        int err = 0;
        int doc = open_try(p, (base + ".pdf").c_str(), &err);
        ASSERT_GE(doc, 0) << ZORV_get_errmsg(p);
        char optbuf[200];
        EXPECT_EQ(create_try(p, doc, (base + "-plain.pdf").c_str(), "", optbuf, sizeof optbuf), 1)
            << ZORV_get_errmsg(p);
        EXPECT_EQ(create_try(p, doc, (base + "-lin.pdf").c_str(), "linearize=true", optbuf, sizeof optbuf), -1);
        EXPECT_EQ(ZORV_get_errnum(p), c.error);
        std::string msg = ZORV_get_errmsg(p);
        EXPECT_NE(msg.find(c.words), std::string::npos) << msg;
        EXPECT_EQ(msg.find("qex_"), std::string::npos) << msg;
        EXPECT_FALSE(exists(base + "-lin.pdf"));
        ZORV_delete(p);
    }
}

/* A tree the walk at open cannot read keeps the count its root claims;
 * a page of that count that no lookup reaches is answered with an error,
 * never with null. */
TEST(PageTreeRoads, NoPageAnswerIsNullWithoutAnError)
{
    std::string in = tmpdir() + "/unreached.pdf";
    zt::spit(in, pdf_of({kCatalog, "<< /Type /Pages /Count 3 /Kids [5 0 R 6 0 R 7 0 R] >>", kContent, kFont,
                         page(2, 100), page(2, 101), "<< /Type /Pages /Parent 2 0 R /Count 0 /Kids [2 0 R] >>"}));
    ZORV *p = ZORV_new();
    int err = 0;
    int doc = open_try(p, in.c_str(), &err);
    ASSERT_GE(doc, 0) << ZORV_get_errmsg(p);
    EXPECT_EQ(number_try(p, doc, "length:pages", &err), 3);
    EXPECT_EQ(number_try(p, doc, "pages[1]/width", &err), 101);
    number_try(p, doc, "pages[2]/width", &err);
    EXPECT_EQ(err, 4100) << ZORV_get_errmsg(p);
    number_try(p, doc, "pages[3]/width", &err); /* beyond the count: null */
    EXPECT_EQ(err, 0);
    ZORV_delete(p);
}

/* The shared cases of a Pages node whose /Kids holds only integers, of
 * one whose /Kids is no array and of a root holding a number between two
 * pages written in place: the library counts what qpdf and pdfinfo count,
 * answers every page of that count (none null), and its plain and
 * linearized copies hold as many pages for qpdf and pdfinfo, sound by qpdf
 * --check and --check-linearization. */
TEST(PageTreeRoads, JunkKidsCaseCountsAsTheJudges)
{
    if (!zt::have_tool("qpdf") || !zt::have_tool("pdfinfo")) GTEST_SKIP() << "qpdf or pdfinfo not installed";
    for (const char *name :
         {"pages-node-kids-integers.pdf", "pages-node-kids-not-array.pdf", "junk-between-kids-in-place.pdf"}) {
    SCOPED_TRACE(name);
    const std::string in = ZORV_SOURCE_DIR "/../shared/cases/pages/" + std::string(name);
    if (!exists(in)) {
        std::printf("skipped: %s not found\n", in.c_str());
        continue;
    }
    std::string text;
    qpdf("--show-npages", in, &text);
    const int judged = atoi(text.c_str());
    ASSERT_GT(judged, 0);
    std::string base = tmpdir() + "/junkcase";
    Answers a = ask(in, base + "-plain.pdf", base + "-lin.pdf");
    ASSERT_EQ(a.open_err, 0) << a.msg;
    EXPECT_EQ(a.pages, judged);
    EXPECT_EQ(a.widths.size(), (size_t)judged) << a.msg;
    for (double w : a.widths) EXPECT_FALSE(std::isnan(w)) << a.msg;
    ASSERT_EQ(a.plain, 1) << a.msg;
    ASSERT_EQ(a.linear, 1) << a.msg;
    EXPECT_EQ(qpdf("--check", base + "-plain.pdf", &text), 0) << text;
    EXPECT_EQ(qpdf("--check-linearization", base + "-lin.pdf", &text), 0) << text;
    for (const char *suffix : {"-plain.pdf", "-lin.pdf"}) {
        SCOPED_TRACE(suffix);
        qpdf("--show-npages", base + suffix, &text);
        EXPECT_EQ(atoi(text.c_str()), judged);
        EXPECT_EQ(pdfinfo_widths(base + suffix, judged).size(), (size_t)judged);
        EXPECT_EQ(ask(base + suffix, base + "-again.pdf", base + "-again-lin.pdf").widths, a.widths);
    }
    }
}

namespace {

/* The library's answers about every page of file in: "open N" when the
 * open fails, else the page count, then for each page its width, or the
 * error of the question, asked of the page object and of its width alike.
 * A library object that raised can only be deleted: each page is asked of
 * an object of its own. */
std::vector<std::string> page_answers(const std::string &in)
{
    std::vector<std::string> got;
    int n = 0;
    for (int k = -1; k < n; k++) {
        ZORV *p = ZORV_new();
        int err = 0;
        int doc = open_try(p, in.c_str(), &err);
        if (doc < 0) {
            ZORV_delete(p);
            return {"open " + std::to_string(err)};
        }
        std::string at = "pages[" + std::to_string(k) + "]";
        if (k < 0) {
            n = (int)number_try(p, doc, "length:pages", &err);
            got.push_back("pages " + std::to_string(n));
        } else {
            std::string type = text_try(p, doc, ("type:" + at).c_str(), &err);
            if (err != 0) {
                got.push_back("error " + std::to_string(err));
            } else {
                double w = number_try(p, doc, (at + "/width").c_str(), &err);
                got.push_back(err != 0 ? "width error " + std::to_string(err) : type + " " + std::to_string((int)w));
            }
        }
        ZORV_delete(p);
    }
    return got;
}

/* The pages qpdf --show-pages lists in file f. */
int qpdf_pages_listed(const std::string &f)
{
    std::string out;
    zt::run_judge("qpdf --show-pages " + quote(f), &out);
    std::istringstream lines(out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) n += line.rfind("page ", 0) == 0;
    return n;
}

}  // namespace

/* A kid written in place as a dictionary is the page it is, and a Pages
 * node without /Kids holds the place of one page, as qpdf shows a page
 * there (a /Kids null, or naming no object, makes the node that page): the
 * count includes it, the pages after it keep their numbers, with and
 * without /Count, and the node's page answers its numbered error (never
 * null).  Every copy writes a kid in place as an object of its own, which
 * poppler then reads text from; a node without /Kids is copied as the
 * file has it (qpdf, pdftotext and the library read the copy as the
 * input); linearizing meets its error. */
TEST(PageTreeRoads, PlacesNoLookupReadsAnswerTheirError)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    const std::string pg = "dict ";
    const std::vector<std::string> in_place = {"pages 4", pg + "100", pg + "50", pg + "101", pg + "102"};
    const std::vector<std::string> no_kids = {"pages 3", pg + "100", "error 4366", pg + "102"};
    const std::vector<std::string> kids_no_array = {"pages 3", pg + "100", pg + "101", pg + "102"};
    auto placed = [&](const std::string &root) {
        return std::vector<std::string>{
            kCatalog,
            "<< /Type /Pages " + root +
                "/Kids [5 0 R << /Type /Page /MediaBox [0 0 50 50] /Contents 3 0 R /Resources << /Font << /F1 4 0 R "
                ">> >> >> 6 0 R 7 0 R] >>",
            kContent, kFont, page(2, 100), page(2, 101), page(2, 102)};
    };
    const std::string nokids = "<< /Type /Pages /Parent 2 0 R /MediaBox [0 0 101 100] /Contents 3 0 R "
                               "/Resources << /Font << /F1 4 0 R >> >> ";
    const std::string shared = ZORV_SOURCE_DIR "/../shared/cases/pages/kid-written-in-place.pdf";
    const std::string at_limit = ZORV_SOURCE_DIR "/../shared/cases/pages/kids-in-place-numbers-at-the-limit.pdf";
    struct {
        std::string what;
        std::string file; /* a shared case, else made of objs */
        std::vector<std::string> objs;
        std::vector<std::string> answers;
        int plain, linear; /* the copies' errors, 0 for none */
        int his = -1;      /* pages with text in a copy (-1: every page) */
        bool at_limit = false; /* no table, and an object numbered as high as the reader reads */
    } cases[] = {
        {"a page written in place, root /Count 3", "", placed("/Count 3 "), in_place, 0, 0},
        {"a page written in place, no /Count", "", placed(""), in_place, 0, 0},
        {"a Pages node without /Kids", "", around("/Count 3 ", nokids + "/Count 2 >>"), no_kids, 0, 4366},
        {"a Pages node with /Kids null is a page", "", around("/Count 3 ", nokids + "/Count 2 /Kids null >>"),
         kids_no_array, 0, 0},
        {"a Pages node with /Kids null, no /Count anywhere, is a page", "", around("", nokids + "/Kids null >>"),
         kids_no_array, 0, 0},
        {"a Pages node whose /Kids names no object is a page", "",
         around("/Count 3 ", nokids + "/Count 2 /Kids 9 0 R >>"), kids_no_array, 0, 0},
        {"the shared case", shared, {}, {"pages 4", pg + "100", pg + "130", pg + "110", pg + "120"}, 0, 0, 0},
        /* the numbers the reader makes for the places lie above the
         * file's; the linearizer refuses a file numbered so far above its
         * size */
        {"a page written in place, the file's numbers at the limit", "", placed("/Count 3 "), in_place, 0, 4240, -1,
         true},
        {"every page written in place, the file's numbers at the limit", at_limit, {},
         {"pages 3", pg + "612", pg + "612", pg + "612"}, 0, 4240, 0},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string base = tmpdir() + "/placed" + std::to_string(n++);
        std::string in = c.file.empty() ? base + ".pdf" : c.file;
        if (c.file.empty() && !c.at_limit) zt::spit(in, pdf_of(c.objs));
        if (c.at_limit) {
            std::string data = pdf_of(c.objs);
            zt::spit(in, data.substr(0, data.find("xref\n")) + "33554427 0 obj\n(top)\nendobj\ntrailer\n"
                                                                 "<< /Size 33554428 /Root 1 0 R >>\n%%EOF\n");
        }
        if (!exists(in)) {
            std::printf("skipped: %s not found\n", in.c_str());
            continue;
        }
        EXPECT_EQ(page_answers(in), c.answers);
        EXPECT_EQ(qpdf_pages_listed(in), (int)c.answers.size() - 1);
        const struct {
            const char *opts, *suffix;
            int error;
        } roads[] = {{"", "-plain.pdf", c.plain}, {"linearize=true", "-lin.pdf", c.linear}};
        for (auto &r : roads) {
            SCOPED_TRACE(r.opts);
            std::string out = base + r.suffix;
            unlink(out.c_str());
            ZORV *p = ZORV_new();
            int err = 0;
            int doc = open_try(p, in.c_str(), &err);
            ASSERT_GE(doc, 0) << ZORV_get_errmsg(p);
            char optbuf[200];
            int rc = create_try(p, doc, out.c_str(), r.opts, optbuf, sizeof optbuf);
            std::string msg = ZORV_get_errmsg(p);
            err = rc == 1 ? 0 : ZORV_get_errnum(p);
            ZORV_delete(p);
            EXPECT_EQ(err, r.error) << msg;
            if (r.error != 0) {
                EXPECT_FALSE(exists(out));
                continue;
            }
            EXPECT_EQ(page_answers(out), c.answers);
            std::string text;
            qpdf("--show-npages", out, &text);
            EXPECT_EQ(atoi(text.c_str()), (int)c.answers.size() - 1);
            if (zt::have_tool("pdftotext")) {
                EXPECT_EQ(his_in(out), c.his >= 0 ? c.his : (int)c.answers.size() - 1);
            }
        }
    }
}

namespace {

/* The answers about page 0's entries: the count, then each entry's key,
 * asked in the order given relative to a question that reads the page's
 * /Contents object (touch first or last). */
std::vector<std::string> page_entries(const std::string &in, bool touch_first,
                                      const std::string &container = "pages[0]")
{
    std::vector<std::string> got;
    ZORV *p = ZORV_new();
    int err = 0;
    int doc = open_try(p, in.c_str(), &err);
    if (doc < 0) {
        got.push_back("open " + std::to_string(err));
        ZORV_delete(p);
        return got;
    }
    auto touch = [&] { text_try(p, doc, "type:pages[0]/Contents", &err); };
    if (touch_first) touch();
    for (int round = 0; round < 2; round++) {
        double n = number_try(p, doc, ("length:" + container).c_str(), &err);
        got.push_back("count " + std::to_string((int)n) + " " + std::to_string(err));
        for (int i = 0; i < (int)n; i++) {
            std::string path = container + "[" + std::to_string(i) + "].key";
            std::string key = text_try(p, doc, path.c_str(), &err);
            got.push_back(key + " " + std::to_string(err));
        }
        std::string past = "type:" + container + "[" + std::to_string((int)n) + "]";
        got.push_back(text_try(p, doc, past.c_str(), &err) + " " + std::to_string(err));
        if (!touch_first && round == 0) touch();
    }
    ZORV_delete(p);
    return got;
}

}  // namespace

/* length:pages[n] counts what pages[n][i] lists: the inherited attributes
 * the page lacks, then every entry of its dictionary as the file writes it,
 * whatever a late repair finds behind a reference (qpdf's bad25, whose
 * /Contents entry leads to no object, and a made file that also inherits
 * its MediaBox), in either order of questions. */
TEST(PageTreeRoads, PageEntryCountAgreesWithItsEntries)
{
    zt::Pdf pdf("1.7");
    pdf.obj(1, kCatalog);
    pdf.obj(2, "<< /Type /Pages /Count 1 /Kids [5 0 R] /MediaBox [0 0 200 100] >>");
    pdf.obj(3, kContent);
    pdf.obj(4, kFont);
    pdf.obj(5, "<< /Type /Page /Parent 2 0 R /Contents 6 0 R /Resources << /Font << /F1 4 0 R >> >> /Rotate null >>");
    pdf.obj(6, kContent);
    pdf.finish_table();
    /* the table entry of object 6 now leads to no object */
    size_t at = pdf.data.rfind("6 0 obj");
    ASSERT_NE(at, std::string::npos);
    pdf.data[at] = 'x';
    std::string made = tmpdir() + "/late-repair.pdf";
    zt::spit(made, pdf.data);
    const std::string bad25 = ZORV_SOURCE_DIR "/../shared/cases/query/count-after-late-repair-bad25.pdf";
    struct {
        std::string file;
        std::vector<std::string> keys; /* the entries pages[0][i] lists */
    } cases[] = {
        {made, {"MediaBox", "Type", "Parent", "Contents", "Resources", "Rotate"}},
        {bad25, {"Type", "Parent", "MediaBox", "Contents", "Resources"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        if (!exists(c.file)) {
            std::printf("skipped: %s not found\n", c.file.c_str());
            continue;
        }
        std::vector<std::string> want;
        for (int round = 0; round < 2; round++) {
            want.push_back("count " + std::to_string(c.keys.size()) + " 0");
            for (const std::string &k : c.keys) want.push_back(k + " 0");
            want.push_back("null 0"); /* one past the end: no object */
        }
        EXPECT_EQ(page_entries(c.file, false), want);
        EXPECT_EQ(page_entries(c.file, true), want);
    }
}

/* A page's entries read as the same dictionary read by path: a last key
 * without a value is absent on both roads (qpdf reads it as absent too), a
 * key named twice counts twice on both, and a dictionary inside the page
 * (or the page's blocks) that ends on a key without a value ends at its
 * own ">>", the page's keys after it counted.  No page here inherits or
 * holds a null value, where the two roads count differently by design. */
TEST(PageTreeRoads, PageEntriesReadAsTheirDictionaryByPath)
{
    const std::string head = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] ";
    struct {
        std::string entries;           /* after the head, up to the closing ">>" */
        std::vector<std::string> keys; /* the entries after the head's three */
        std::string inner;             /* a dictionary inside, as pages[0] names it ("": none) */
        std::string inner_path;        /* the same dictionary by path */
        std::vector<std::string> inner_keys;
    } cases[] = {
        {"/Contents 3 0 R /Dangling >>", {"Contents"}, "", "", {}},
        {"/Dangling >>", {}, "", "", {}},
        {"/UserUnit 1 /Contents 3 0 R /UserUnit 2 >>", {"UserUnit", "Contents", "UserUnit"}, "", "", {}},
        {"/Extra << /A 1 /B >> /Contents 3 0 R /Last >>",
         {"Extra", "Contents"},
         "pages[0]/Extra",
         "/Root/Pages/Kids[0]/Extra",
         {"A"}},
        {"/PieceInfo << /Dravik << /Private << /Blocks << /B1 << /Rect [0 0 1 1] >> /B2 >> >> >> >> "
         "/Contents 3 0 R >>",
         {"PieceInfo", "Contents"},
         "pages[0]/blocks",
         "/Root/Pages/Kids[0]/PieceInfo/Dravik/Private/Blocks",
         {"B1"}},
    };
    int k = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.entries);
        const std::string file = tmpdir() + "/page-entries-" + std::to_string(k++) + ".pdf";
        zt::spit(file, pdf_of({kCatalog, "<< /Type /Pages /Count 1 /Kids [5 0 R] >>", kContent, kFont,
                               head + c.entries}));
        std::vector<std::string> keys = {"Type", "Parent", "MediaBox"};
        keys.insert(keys.end(), c.keys.begin(), c.keys.end());
        auto listing = [](const std::vector<std::string> &ks) {
            std::vector<std::string> want;
            for (int round = 0; round < 2; round++) {
                want.push_back("count " + std::to_string(ks.size()) + " 0");
                for (const std::string &key : ks) want.push_back(key + " 0");
                want.push_back("null 0");
            }
            return want;
        };
        /* the key one past the count names nothing either (the value of
         * a key without one reads as null whatever the count says) */
        auto key_past = [&file](const std::string &container, size_t n) {
            ZORV *p = ZORV_new();
            int err = 0;
            std::string got = "open";
            int doc = open_try(p, file.c_str(), &err);
            if (doc >= 0) {
                std::string path = "type:" + container + "[" + std::to_string(n) + "].key";
                got = text_try(p, doc, path.c_str(), &err) + " " + std::to_string(err);
            }
            ZORV_delete(p);
            return got;
        };
        EXPECT_EQ(page_entries(file, false), listing(keys));
        EXPECT_EQ(page_entries(file, false, "/Root/Pages/Kids[0]"), listing(keys));
        EXPECT_EQ(key_past("pages[0]", keys.size()), "null 0");
        if (c.inner.empty()) continue;
        EXPECT_EQ(page_entries(file, false, c.inner), listing(c.inner_keys));
        EXPECT_EQ(page_entries(file, false, c.inner_path), listing(c.inner_keys));
        EXPECT_EQ(key_past(c.inner, c.inner_keys.size()), "null 0");
    }
    /* A page's blocks are listed as the page's entries are, a null value
     * too: their count is what blocks[i] lists. */
    const std::string file = tmpdir() + "/page-entries-blocks-null.pdf";
    zt::spit(file, pdf_of({kCatalog, "<< /Type /Pages /Count 1 /Kids [5 0 R] >>", kContent, kFont,
                           head + "/PieceInfo << /Dravik << /Private << /Blocks << /B1 << >> /B2 null "
                                  "/B3 << >> >> >> >> >> >>"}));
    std::vector<std::string> got = page_entries(file, false, "pages[0]/blocks");
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0], "count 3 0");
    EXPECT_EQ(got[2], "B2 0");
    EXPECT_EQ(got[4], "null 0");
}

/* A plain dictionary counts the entries whose value is not null, and a
 * reference whose object a late repair finds missing reads as null from
 * then on: whichever order the questions come in, the count and the
 * entries listed agree with each other at every moment (every index below
 * the count names a key, the index of the count none), and once the repair
 * has run both orders read alike. */
TEST(PageTreeRoads, DictionaryCountAgreesWithItsEntriesAcrossALateRepair)
{
    const std::string bad25 = ZORV_SOURCE_DIR "/../shared/cases/query/count-after-late-repair-bad25.pdf";
    if (!exists(bad25)) {
        std::printf("skipped: %s not found\n", bad25.c_str());
        return;
    }
    for (bool touch_first : {false, true}) {
        SCOPED_TRACE(touch_first ? "touched first" : "touched between the rounds");
        std::vector<std::string> got = page_entries(bad25, touch_first, "objects[3]");
        /* each round: the count, its keys, one past the end */
        size_t at = 0;
        std::vector<std::vector<std::string>> rounds;
        for (int round = 0; round < 2; round++) {
            ASSERT_LT(at, got.size());
            ASSERT_EQ(got[at].rfind("count ", 0), 0u) << got[at];
            int n = std::stoi(got[at].substr(6));
            ASSERT_GE(n, 1);
            ASSERT_LE(at + n + 2, got.size());
            std::vector<std::string> r(got.begin() + (long)at, got.begin() + (long)(at + n + 2));
            for (int i = 1; i <= n; i++) EXPECT_NE(r[i].rfind("null", 0), 0u) << "entry " << i - 1 << " of " << n;
            EXPECT_EQ(r[n + 1], "null 0");
            rounds.push_back(r);
            at += n + 2;
        }
        /* after the repair: Type, Parent, MediaBox and Resources */
        EXPECT_EQ(rounds[1], (std::vector<std::string>{"count 4 0", "Type 0", "Parent 0", "MediaBox 0", "Resources 0",
                                                      "null 0"}));
    }
}

namespace {

/* The objects of file that are no streams, each with its value as qpdf
 * reads it, but for the document information (its date is the copy's
 * time) and the lengths of streams (numbers); "" without python. */
std::string plain_objects(const std::string &file)
{
    std::string script = zt::qpdf_json_script(file) +
                         "out = []\n"
                         "for k, v in o.items():\n"
                         "    x = v.get('value') if k.startswith('obj:') else None\n"
                         "    if x is None or isinstance(x, (int, float)) or (isinstance(x, dict) and '/ModDate' in x):\n"
                         "        continue\n"
                         "    out.append(k[4:] + ' ' + json.dumps(x, sort_keys=True))\n"
                         "print('; '.join(out))\n";
    return zt::python(script, "json");
}

/* What one road does with a tree: the question asked before the copy (""
 * none) and its error, the copy's result, and what the judges and the
 * library read of the output: qpdf's page count, poppler's text, the
 * library's page count, its answer for every page it counts (a width or
 * an error number), the number of objects the output holds and each of
 * them that is no stream. */
std::string loop_road(const std::string &in, const std::string &out, const char *asked, const char *opts)
{
    std::string got;
    ZORV *p = ZORV_new();
    int err = 0;
    int doc = open_try(p, in.c_str(), &err);
    if (doc < 0) {
        ZORV_delete(p);
        return "open " + std::to_string(err);
    }
    if (asked[0] != 0) {
        number_try(p, doc, asked, &err);
        got += std::string(asked) + " " + std::to_string(err) + "; ";
    }
    char optbuf[200];
    int rc = create_try(p, doc, out.c_str(), opts, optbuf, sizeof optbuf);
    got += "copy " + std::to_string(rc) + (rc == 1 ? "" : " " + std::to_string(ZORV_get_errnum(p)));
    ZORV_delete(p);
    if (rc != 1) return got;
    std::string text;
    qpdf("--show-npages", out, &text);
    got += "; qpdf " + std::to_string(atoi(text.c_str()));
    zt::run_judge("pdftotext " + quote(out) + " -", &text);
    std::istringstream words(text);
    got += "; text";
    for (std::string w; words >> w;) got += " " + w;
    p = ZORV_new();
    doc = open_try(p, out.c_str(), &err);
    if (doc < 0) {
        got += "; reopen " + std::to_string(err);
    } else {
        int pages = (int)number_try(p, doc, "length:pages", &err);
        got += "; pages " + std::to_string(pages) + ":";
        for (int k = 0; k < pages; k++) {
            std::string path = "pages[" + std::to_string(k) + "]/width";
            double w = number_try(p, doc, path.c_str(), &err);
            got += " " + (err != 0 ? "e" + std::to_string(err) : std::to_string((int)w));
            if (err != 0) break; /* a library object that raised can only be deleted */
        }
        if (err == 0) got += "; objects " + std::to_string((int)number_try(p, doc, "length:objects", &err));
    }
    ZORV_delete(p);
    return got + "; " + plain_objects(out);
}

}  // namespace

/* A loop through kids written in place is the same loop through
 * references on every road.  In one tree the root's kids are page A, a
 * Pages node whose /Kids name the root and page B, and page C, the node
 * once written in place and once as an object of its own; in the other the
 * middle node is an object whose /Kids is an array object holding page B
 * and the root, page B once written in place in that array and once as an
 * object of its own.  Whatever was asked before (nothing, the page before
 * the node, the page in it, the page count), both trees of a shape answer
 * alike and their copies are the same objects and pages, the node and
 * its /Kids array object as the file has them with every kid in place an
 * object of its own (poppler reads every page's text), or both copies
 * meet the loop with the same error (linearized); and the copy of each
 * tree is the same whatever a question that answered asked before it.
 * Every page the library reads of a copy answers as in the input: the
 * pages up to the loop, then its error. */
TEST(PageTreeRoads, LoopThroughANodeInPlaceIsTheLoopThroughReferences)
{
    if (!zt::have_tool("qpdf") || !zt::have_tool("pdftotext")) GTEST_SKIP() << "qpdf or pdftotext not installed";
    auto text = [](const char *word) { return zt::stream_obj("", std::string("BT /F1 12 Tf 10 10 Td (") + word + ") Tj ET"); };
    auto leaf = [](int width, int contents, int parent = 2) {
        return "<< /Type /Page /Parent " + std::to_string(parent) + " 0 R /MediaBox [0 0 " + std::to_string(width) +
               " 100] /Contents " + std::to_string(contents) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>";
    };
    const std::vector<std::string> objs = {kCatalog, "", kFont, text("PageA"), text("PageB"), text("PageC"),
                                           leaf(301, 4), leaf(302, 5), leaf(303, 6)};
    struct Shape {
        const char *name;
        std::vector<std::string> in_place, referenced;
    } shapes[] = {{"a node in place", objs, objs},
                  {"a /Kids array object", objs, objs},
                  {"a /Kids array object behind the loop", objs, objs}};
    const std::string node = "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R 8 0 R] /Count 2 >>";
    shapes[0].in_place[1] = "<< /Type /Pages /Count 3 /Kids [7 0 R " + node + " 9 0 R] >>";
    shapes[0].referenced[1] = "<< /Type /Pages /Count 3 /Kids [7 0 R 10 0 R 9 0 R] >>";
    shapes[0].referenced.push_back(node);
    /* node 10, its /Kids array 11 holding page B and the root */
    for (std::vector<std::string> *tree : {&shapes[1].in_place, &shapes[1].referenced}) {
        (*tree)[1] = "<< /Type /Pages /Count 3 /Kids [7 0 R 10 0 R 9 0 R] >>";
        (*tree)[7] = "null";
        tree->push_back("<< /Type /Pages /Parent 2 0 R /Count 2 /Kids 11 0 R >>");
    }
    shapes[1].in_place.push_back("[" + leaf(302, 5, 10) + " 2 0 R]");
    shapes[1].referenced.push_back("[12 0 R 2 0 R]");
    shapes[1].referenced.push_back(leaf(302, 5, 10));
    /* node 10 names the root, node 11 its /Kids array 12 holding pages B
     * and C: no walk nor lookup reads the array before a copy */
    for (std::vector<std::string> *tree : {&shapes[2].in_place, &shapes[2].referenced}) {
        (*tree)[1] = "<< /Type /Pages /Count 4 /Kids [7 0 R 10 0 R 11 0 R] >>";
        tree->push_back("<< /Type /Pages /Parent 2 0 R /Count 1 /Kids [2 0 R] >>");
        tree->push_back("<< /Type /Pages /Parent 2 0 R /Count 2 /Kids 12 0 R >>");
    }
    shapes[2].in_place[7] = shapes[2].in_place[8] = "null";
    shapes[2].in_place.push_back("[" + leaf(302, 5, 11) + " " + leaf(303, 6, 11) + "]");
    shapes[2].referenced[7] = leaf(302, 5, 11);
    shapes[2].referenced[8] = leaf(303, 6, 11);
    shapes[2].referenced.push_back("[8 0 R 9 0 R]");
    const std::string dir = tmpdir();
    for (const Shape &shape : shapes) {
        zt::spit(dir + "/loop-in-place.pdf", pdf_of(shape.in_place));
        zt::spit(dir + "/loop-referenced.pdf", pdf_of(shape.referenced));
        for (const char *opts : {"", "linearize=true"}) {
            std::string first;
            for (const char *asked : {"", "pages[0]/width", "pages[1]/width", "length:pages"}) {
                SCOPED_TRACE(std::string(shape.name) + ", " + opts + " after '" + asked + "'");
                std::string ref = loop_road(dir + "/loop-referenced.pdf", dir + "/loop-ref-out.pdf", asked, opts);
                std::string inp = loop_road(dir + "/loop-in-place.pdf", dir + "/loop-in-place-out.pdf", asked, opts);
                EXPECT_EQ(ref, inp);
                /* a question that raised ends the library object's use */
                if (inp.find(" 0; copy ") == std::string::npos && asked[0] != 0) continue;
                if (opts[0] == 0) EXPECT_NE(std::string::npos, inp.find("text PageA PageB PageC")) << inp;
                /* what the copy writes, apart from the answer asked before */
                std::string copy = inp.substr(inp.find("copy "));
                if (first.empty()) first = copy;
                EXPECT_EQ(first, copy);
            }
        }
    }
}

namespace {

/* What one copy of in (opened with open_opts, written with opts) gives:
 * its error number, or for a copy written the pages qpdf counts in it. */
std::string copy_outcome(const std::string &in, const std::string &out, const char *open_opts, const char *opts)
{
    unlink(out.c_str());
    ZORV *p = ZORV_new();
    volatile int doc = -1, err = 0;
    ZORV_TRY(p) { doc = ZORV_open_document(p, in.c_str(), 0, open_opts); }
    ZORV_CATCH(p) { err = ZORV_get_errnum(p); }
    if (doc < 0) {
        if (err == 0) err = ZORV_get_errnum(p);
        ZORV_delete(p);
        return "open " + std::to_string(err);
    }
    char optbuf[200];
    int rc = create_try(p, doc, out.c_str(), opts, optbuf, sizeof optbuf);
    err = rc == 1 ? 0 : ZORV_get_errnum(p);
    ZORV_delete(p);
    if (err != 0) return "error " + std::to_string(err) + (exists(out) ? " with output" : "");
    std::string text;
    qpdf("--show-npages", out, &text);
    return "pages " + std::to_string(atoi(text.c_str()));
}

/* A page of the given width, its parent unnamed, with the entries extra
 * before its ">>". */
std::string leaf_page(int width, const std::string &extra)
{
    return "<< /Type /Page /MediaBox [0 0 " + std::to_string(width) +
           " 100] /Contents 3 0 R /Resources << /Font << /F1 4 0 R >> >> " + extra + ">>";
}

/* Whether the tree of objs reads as the tree of twin on every road: the
 * page count (pages of them), every page's answers and every copy's
 * result (opened and written in plain, with object streams, optimized,
 * linearized, encrypted, repaired: its error, or the pages qpdf counts in
 * it, which for a copy written are the pages read).  The files are written
 * under base. */
void expect_reads_as_twin(const std::string &base, const std::vector<std::string> &objs,
                          const std::vector<std::string> &twin, int pages)
{
    const struct {
        const char *open, *create;
    } roads[] = {{"", ""},
                 {"", "objectstreams=all"},
                 {"", "optimize=all"},
                 {"", "linearize=true"},
                 {"", "masterpassword=m0wner encryption=algo11"},
                 {"repair=force", ""}};
    zt::spit(base + ".pdf", pdf_of(objs));
    zt::spit(base + "-twin.pdf", pdf_of(twin));
    std::vector<std::string> answers = page_answers(base + ".pdf");
    EXPECT_EQ(answers, page_answers(base + "-twin.pdf"));
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0], "pages " + std::to_string(pages));
    for (auto &r : roads) {
        SCOPED_TRACE(std::string(r.open) + " " + r.create);
        std::string got = copy_outcome(base + ".pdf", base + "-out.pdf", r.open, r.create);
        EXPECT_EQ(got, copy_outcome(base + "-twin.pdf", base + "-twin-out.pdf", r.open, r.create));
        if (got.rfind("pages", 0) == 0) {
            EXPECT_EQ(got, "pages " + std::to_string(pages));
        }
    }
}

}  // namespace

/* A page or Pages node written in place with damage inside reads as the
 * same dictionary written as an object of its own: a ">>" that pairs
 * with nothing inside an array among its values, or a "]" inside a
 * dictionary, ends neither the kid nor the /Kids array holding it,
 * wherever the kid stands (a page in the root's /Kids, a Pages node in
 * place, a page one or two nodes in place down).  The page count, every page's answers and every copy's result
 * (its error, or the pages qpdf counts in it) are those of the twin whose
 * damaged dictionary is an object. */
TEST(PageTreeRoads, DamageInsideAKidInPlaceReadsAsItsReferencedTwin)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    const char *const damages[] = {
        "/Arr [1 2 >> 3] ", "/Arr [[1 >> 2] 3] ", "/Arr [<</A 1>> >> 2] ",
        /* a "]" that pairs with nothing inside a dictionary, and either
         * inside a value of the other kind */
        "/D <</A ]>> ", "/Arr [<</A ]>> 1] ", "/R <</A [1 >> 2]>> ",
        /* neighbours the kid's end never depended on */
        "/S (a ] >> string) ", "/Dangling ",
    };
    /* the root's kids, @ where the damaged dictionary stands; object 7 is
     * page 101 and object 8 the twin's damaged dictionary */
    const struct {
        const char *what, *kids;
        bool node; /* the damaged dictionary is a Pages node over page 7 */
    } layouts[] = {
        {"a page in the root's /Kids", "5 0 R @ 6 0 R", false},
        {"a Pages node in the root's /Kids", "5 0 R @ 6 0 R", true},
        {"a page one node down", "5 0 R << /Type /Pages /Kids [@ 6 0 R] >>", false},
        {"a page two nodes down", "5 0 R << /Type /Pages /Kids [<< /Type /Pages /Kids [@] >> 6 0 R] >>", false},
    };
    const std::string dir = tmpdir();
    int k = 0;
    for (const char *damage : damages) {
        for (auto &l : layouts) {
            SCOPED_TRACE(std::string(l.what) + ": " + damage);
            std::string dict =
                l.node ? "<< /Type /Pages /Kids [7 0 R] " + std::string(damage) + ">>" : leaf_page(101, damage);
            std::string kids = l.kids;
            size_t at = kids.find('@');
            std::string placed = kids, referenced = kids;
            placed.replace(at, 1, dict);
            referenced.replace(at, 1, "8 0 R");
            std::vector<std::string> objs = {kCatalog,          "", kContent, kFont, leaf_page(100, ""),
                                             leaf_page(102, ""), leaf_page(101, "")};
            std::vector<std::string> twin = objs;
            objs[1] = "<< /Type /Pages /Kids [" + placed + "] >>";
            twin[1] = "<< /Type /Pages /Kids [" + referenced + "] >>";
            twin.push_back(dict);
            expect_reads_as_twin(dir + "/damage-in-place-" + std::to_string(k++), objs, twin, 3);
        }
    }
}

/* Junk among kids written in place (a number, a name, true, a string, an
 * array, a half reference) is passed over as the same junk among
 * references is, before, between or after the kids, in the root and in a
 * Pages node written in place, with and without a /Count (each junk and
 * each shape meet both): the node is the Pages node over the two pages on
 * every road, never the one page a /Kids of junk alone would make it.
 * Twin: the same pages (and node) as objects of their own, named by
 * reference. */
TEST(PageTreeRoads, JunkAmongKidsInPlaceIsPassedOverAsAmongReferences)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    const char *const junks[] = {"5", "/Junk", "true", "(text)", "[1 2]", "5 0"};
    /* the kids, @ where the junk stands, A and B the two pages */
    const struct {
        const char *order;
        bool nested; /* the kids are a node's in place, the root's only kid */
    } shapes[] = {{"@ A B", false}, {"A @ B", false}, {"A B @", false}, {"A @ B", true}};
    const std::string dir = tmpdir();
    for (int j = 0; j < (int)(sizeof junks / sizeof junks[0]); j++) {
        for (int s = 0; s < (int)(sizeof shapes / sizeof shapes[0]); s++) {
            const std::string count = (j + s) % 2 == 0 ? "/Count 2 " : "";
            SCOPED_TRACE(std::string(shapes[s].order) + (shapes[s].nested ? " in a node" : "") + " with @ " +
                         junks[j] + ", " + count);
            auto node = [&](const std::string &kids) { return "<< /Type /Pages " + count + "/Kids [" + kids + "] >>"; };
            auto kids = [&](const std::string &a, const std::string &b) {
                std::string got;
                for (const char *c = shapes[s].order; *c != 0; c++)
                    got += *c == 'A' ? a : *c == 'B' ? b : *c == '@' ? std::string(junks[j]) : std::string(1, *c);
                return got;
            };
            std::string placed = kids(leaf_page(100, ""), leaf_page(102, "")), referenced = kids("5 0 R", "6 0 R");
            std::vector<std::string> objs = {kCatalog, node(shapes[s].nested ? node(placed) : placed), kContent,
                                             kFont};
            std::vector<std::string> twin = {kCatalog, node(shapes[s].nested ? "7 0 R" : referenced), kContent, kFont,
                                             leaf_page(100, ""), leaf_page(102, "")};
            if (shapes[s].nested) twin.push_back(node(referenced));
            expect_reads_as_twin(dir + "/junk-in-place-" + std::to_string(j) + "-" + std::to_string(s), objs, twin,
                                 2);
        }
    }
}

namespace {

/* The library's answers to paths, asked in order on one library object of
 * file in after the questions before (whose answers are not kept): for a
 * path with a prefix its text, else its type and, for a number, its
 * value; "error N" for the question that raised, which ends the object's
 * use (the paths after it answer "-"). */
std::vector<std::string> answers_after(const std::string &in, const std::vector<std::string> &before,
                                       const std::vector<std::string> &paths)
{
    std::vector<std::string> got;
    ZORV *p = ZORV_new();
    int err = 0;
    int doc = open_try(p, in.c_str(), &err);
    for (const std::string &b : before)
        if (doc >= 0 && err == 0) number_try(p, doc, b.c_str(), &err);
    for (const std::string &path : paths) {
        if (doc < 0 || err != 0) {
            got.push_back(doc < 0 ? "open " + std::to_string(err) : "-");
            continue;
        }
        bool prefixed = path.find(':') != std::string::npos;
        std::string a = text_try(p, doc, (prefixed ? path : "type:" + path).c_str(), &err);
        if (err == 0 && a == "number") a += " " + std::to_string(number_try(p, doc, path.c_str(), &err));
        got.push_back(err != 0 ? "error " + std::to_string(err) : a);
    }
    ZORV_delete(p);
    return got;
}

}  // namespace

/* Where a kid written in place ends is read one way, whichever road reads
 * it first: a closing token of the other kind inside it (a ">>" in an
 * array, a "]" in a dictionary, nested either way) ends nothing, whether
 * the page tree's pass over kids, a path through the /Kids array or a
 * question by object number reaches it first.  The node holding the
 * damaged page and its sibling stands behind a loop (which the walk at
 * open does not pass) or in a plain tree.  Every path answers alike when
 * asked first, after a page or the page count was asked, and among the
 * others in either order, and as in the twin whose damaged page is an
 * object of its own. */
TEST(PageTreeRoads, DamagedKidInPlaceEndsAlikeWhateverWasAskedBefore)
{
    const char *const damages[] = {
        "/X [1 >> 2] ", "/X <</A ]>> ", "/X [<</A ]>> 1] ", "/X <</A [1 >> 2]>> ",
        "/X [[1 >> 2] <</B ] /C [3 >> 4]>>] ",
    };
    const struct {
        const char *what, *first; /* the root's first kid, object 3 */
    } shapes[] = {
        {"behind a loop", "<< /Type /Pages /Parent 2 0 R /Count 1 /Kids [3 0 R] >>"},
        {"in a plain tree", "<< /Type /Page /MediaBox [0 0 100 100] >>"},
    };
    const std::vector<std::string> paths = {
        "type:objects[4]/Kids[1]",  "type:objects[4]/Kids[0]",  "/Root/Pages/Kids[1]/Kids[1]/MediaBox[2]",
        "/Root/Pages/Kids[1]/Kids[0]/MediaBox[2]", "length:objects[4]/Kids", "pages[2]/width",
    };
    const std::string sibling = "<< /Type /Page /MediaBox [0 0 203 100] >>";
    const std::string dir = tmpdir();
    for (auto &shape : shapes) {
        for (const char *damage : damages) {
            SCOPED_TRACE(std::string(shape.what) + ": " + damage);
            std::string kid = "<< /Type /Page /MediaBox [0 0 202 100] " + std::string(damage) + ">>";
            std::string root = "<< /Type /Pages /Count 3 /Kids [3 0 R 4 0 R] >>";
            std::string node = "<< /Type /Pages /Parent 2 0 R /Count 2 /Kids [";
            std::string base = dir + "/damaged-end";
            zt::spit(base + ".pdf", pdf_of({kCatalog, root, shape.first, node + kid + " " + sibling + "] >>"}));
            zt::spit(base + "-twin.pdf", pdf_of({kCatalog, root, shape.first, node + "5 0 R " + sibling + "] >>", kid}));
            std::vector<std::string> want;
            for (const std::string &path : paths) want.push_back(answers_after(base + "-twin.pdf", {}, {path})[0]);
            EXPECT_EQ(want[0], "dict");
            EXPECT_EQ(want[2], "number 203.000000");
            EXPECT_EQ(want[3], "number 202.000000");
            for (const std::string &file : {base + "-twin.pdf", base + ".pdf"}) {
                SCOPED_TRACE(file);
                for (const char *before : {"", "pages[1]/width", "pages[2]/width", "length:pages"}) {
                    SCOPED_TRACE(std::string("after '") + before + "'");
                    std::vector<std::string> asked = before[0] != 0 ? std::vector<std::string>{before}
                                                                    : std::vector<std::string>{};
                    for (size_t i = 0; i < paths.size(); i++)
                        EXPECT_EQ(want[i], answers_after(file, asked, {paths[i]})[0]) << paths[i];
                }
                EXPECT_EQ(want, answers_after(file, {}, paths));
                std::vector<std::string> back(paths.rbegin(), paths.rend());
                std::vector<std::string> got = answers_after(file, {}, back);
                EXPECT_EQ(want, std::vector<std::string>(got.rbegin(), got.rend()));
            }
        }
    }
}
