/* Tests of the object copier with its copy plan: a reference gets the
 * writer's next number and is queued once, draining writes every queued
 * object once under its number; references to excluded objects are
 * dropped, redirected ones follow their target, and mode 1 asks the plan's
 * map-id callback; a key named twice in one dictionary is written once. */
#include <gtest/gtest.h>

#include <ctype.h>

#include <string>

#include "rewrite/rewrite_fixture.h"
#include "qex_copy.h"
#include "qex_plan.h"

namespace {

using zt::raised;

/* 1 catalog, 2 pages, 3 page; 4 names 5, 6 and 7; 5 and 6 are equal
 * strings; 7 names 4 back. */
std::string doc_pdf()
{
    return rt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
                         "<< /A 5 0 R /B 6 0 R /C 7 0 R >>", "(same)", "(same)",
                         "<< /Back 4 0 R >>"});
}

/* Copies the value of object 4 in the mode given, then drains the plan;
 * returns the writer's text, or "" with the error recorded in the core. */
struct CopyRun {
    std::string text;
    int err = 0;
    int objects = 0; /* objects written by draining */
};

CopyRun copy_object4(QtDoc &d, qex_plan *plan, int mode)
{
    CopyRun r;
    vkc_output *out = mem_writer(d.core);
    r.err = raised(d.core, [&] {
        qev_src_goto_obj(d.q, 4);
        vkc_begin_obj(out, vkc_alloc_id(out));
        qev_copy_obj(out, plan, mode, 0);
        vkc_end_obj(out);
        while (qev_copy_next_obj(out, plan) != 0) r.objects++;
        r.text = writer_text(out);
    });
    free_writer(d.core, out);
    return r;
}

}  // namespace

TEST(QexCopy, RenumbersQueuesOnceAndDrains)
{
    QtDoc d(doc_pdf());
    ASSERT_TRUE(d.ok()) << d.msg;
    qex_plan *plan = NULL;
    ASSERT_EQ(0, raised(d.core, [&] { plan = qex_plan_new(d.q); }));
    CopyRun r = copy_object4(d, plan, QEV_COPY_RENUMBER);
    ASSERT_EQ(0, r.err) << vkc_get_errmsg(d.core);
    /* 4 itself was written first (number 1): 5, 6 and 7 follow; 7's
     * reference back to 4 queues 4 once more under a number of its own */
    EXPECT_EQ(4, r.objects) << r.text;
    for (int n : {5, 6, 7}) EXPECT_NE(0, qex_plan_get_mark(plan, n)) << n;
    EXPECT_NE(std::string::npos, r.text.find("/A 2 0 R")) << r.text;
    EXPECT_NE(std::string::npos, r.text.find("/Back 5 0 R")) << r.text;
    EXPECT_TRUE(qex_plan_list_empty(plan));
    qex_plan_delete(plan);
}

TEST(QexCopy, ExcludedAndRedirectedReferences)
{
    QtDoc d(doc_pdf());
    ASSERT_TRUE(d.ok()) << d.msg;
    qex_plan *plan = NULL;
    ASSERT_EQ(0, raised(d.core, [&] {
                 qev_src_exclude(d.q, 7);
                 qev_src_redir(d.q, 6, 5);
                 qev_src_activate_redir(d.q);
                 plan = qex_plan_new(d.q);
             })) << vkc_get_errmsg(d.core);
    CopyRun r = copy_object4(d, plan, QEV_COPY_RENUMBER);
    ASSERT_EQ(0, r.err) << vkc_get_errmsg(d.core);
    EXPECT_EQ(1, r.objects) << "5 only: 6 stands for 5, 7 is excluded; " << r.text;
    EXPECT_NE(std::string::npos, r.text.find("/A 2 0 R/B 2 0 R>>")) << r.text;
    EXPECT_EQ(std::string::npos, r.text.find("/C")) << r.text;
    EXPECT_EQ(0, qex_plan_get_mark(plan, 6));
    EXPECT_EQ(0, qex_plan_get_mark(plan, 7));
    qex_plan_delete(plan);
}

static int64_t plus_hundred(void *ctx, int64_t id)
{
    ++*(int *)ctx;
    return id + 100;
}

TEST(QexCopy, MapIdModeAsksTheCallback)
{
    QtDoc d(doc_pdf());
    ASSERT_TRUE(d.ok()) << d.msg;
    qex_plan *plan = NULL;
    int calls = 0;
    ASSERT_EQ(0, raised(d.core, [&] { plan = qex_plan_new(d.q); }));
    /* without a callback mode 1 is an internal error */
    EXPECT_EQ(1926, copy_object4(d, plan, QEV_COPY_MAPID).err);
    qex_plan_set_mapid(plan, &calls, plus_hundred);
    CopyRun r = copy_object4(d, plan, QEV_COPY_MAPID);
    ASSERT_EQ(0, r.err) << vkc_get_errmsg(d.core);
    EXPECT_EQ(3, calls);
    EXPECT_EQ(0, r.objects) << "nothing is queued in mode 1";
    EXPECT_NE(std::string::npos, r.text.find("/A 105 0 R/B 106 0 R/C 107 0 R")) << r.text;
    qex_plan_delete(plan);
}

/* A dictionary that names a key twice: the copy names it once, with the
 * value of the last entry that has one (as PDF readers take it), in
 * dictionaries of every kind, nested ones, stream dictionaries and under
 * keys too long for the copier's key buffer. */
TEST(QexCopy, KeyNamedTwiceWrittenOnceWithItsLastValue)
{
    const std::string lk(130, 'L');
    struct Case {
        const char *what;
        std::string object4; /* the dictionary (or stream) under test */
        std::string key;     /* without slash */
        std::string entry;   /* the one entry written */
    } cases[] = {
        {"page", "<< /Type /Page /Rotate 90 /Parent 2 0 R /Rotate 180 >>", "Rotate", "/Rotate 180"},
        {"font, null last", "<< /Type /Font /BaseFont /Helvetica /Subtype /Type1 /BaseFont null >>", "BaseFont",
         "/BaseFont/Helvetica"},
        {"annotation, excluded reference last",
         "<< /Type /Annot /Subtype /Link /Border [0 0 2] /Rect [0 0 1 1] /Border 5 0 R >>", "Border",
         "/Border[0 0 2]"},
        {"nested encoding", "<< /Type /Font /Encoding << /Differences [0 /a] /Type /Encoding /Differences [0 /b] >> >>",
         "Differences", "/Differences[0/b]"},
        {"long key", "<< /" + lk + " 1 /Type /Catalog /" + lk + " 2 >>", lk, "/" + lk + " 2"},
        {"stream dictionary",
         "<< /Length 10 /Subtype /Form /BBox [0 0 1 1] /Subtype /Image /Length 10 >>\nstream\n0123456789\nendstream",
         "Subtype", "/Subtype/Image"},
    };
    for (const Case &c : cases) {
        QtDoc d(rt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>", c.object4, "[0 0 1]"}));
        ASSERT_TRUE(d.ok()) << c.what << ": " << d.msg;
        qex_plan *plan = NULL;
        ASSERT_EQ(0, raised(d.core, [&] {
                     qev_src_exclude(d.q, 5);
                     plan = qex_plan_new(d.q);
                 })) << vkc_get_errmsg(d.core);
        vkc_output *out = mem_writer(d.core);
        std::string text;
        ASSERT_EQ(0, raised(d.core, [&] {
                     vkc_begin_obj(out, vkc_alloc_id(out));
                     qev_copy_indir_obj(out, plan, 4, QEV_COPY_RENUMBER);
                     text = writer_text(out);
                 })) << c.what << ": " << vkc_get_errmsg(d.core);
        free_writer(d.core, out);
        qex_plan_delete(plan);
        size_t at = text.find(c.entry);
        EXPECT_NE(std::string::npos, at) << c.what << ": " << text;
        size_t n = 0;
        for (size_t i = text.find("/" + c.key); i != std::string::npos; i = text.find("/" + c.key, i + 1)) {
            if (!isalnum((unsigned char)text[i + 1 + c.key.size()])) n++;
        }
        EXPECT_EQ(1u, n) << c.what << ": " << text;
    }
}

/* A dictionary of 200,000 keys, one named again at its end: each key is
 * written once.  Telling whether a key comes again costs no walk over the
 * other keys; that cost is the benchmark's row "dict" (scripts/bench.sh),
 * the bound here only guards against a hang. */
TEST(QexCopy, DictionaryOfManyKeysWrittenOnceEachWithoutQuadraticCost)
{
    const int n = 200000;
    std::string dict = "<<";
    for (int i = 0; i < n; i++) dict += " /K" + std::to_string(i) + " " + std::to_string(i);
    dict += " /K7 (again) >>";
    QtDoc d(rt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>", dict}));
    ASSERT_TRUE(d.ok()) << d.msg;
    qex_plan *plan = NULL;
    ASSERT_EQ(0, raised(d.core, [&] { plan = qex_plan_new(d.q); }));
    CopyRun r;
    double secs = zt::cpu_seconds([&] { r = copy_object4(d, plan, QEV_COPY_RENUMBER); });
    ASSERT_EQ(0, r.err) << vkc_get_errmsg(d.core);
    EXPECT_EQ(std::string::npos, r.text.find("/K7 7/"));
    EXPECT_NE(std::string::npos, r.text.find("/K199999 199999/K7(again)>>"));
    size_t entries = 0;
    for (size_t i = r.text.find("/K"); i != std::string::npos; i = r.text.find("/K", i + 1)) entries++;
    EXPECT_EQ((size_t)n, entries);
    EXPECT_LT(secs, zt::hang_guard_seconds);
    qex_plan_delete(plan);
}
