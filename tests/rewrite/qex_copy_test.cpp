/* Tests of the object copier with its copy plan: a reference gets the
 * writer's next number and is queued once, draining writes every queued
 * object once under its number; references to excluded objects are
 * dropped, redirected ones follow their target, and mode 1 asks the plan's
 * map-id callback. */
#include <gtest/gtest.h>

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
