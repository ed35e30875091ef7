/* Tests of the writer of cached Pages nodes: a node changed by inserting
 * pages is written with its current count, its own inheritable entries, its
 * parent and every kid (read, inserted and not yet read). */
#include <gtest/gtest.h>

#include <string>

#include "rewrite/rewrite_fixture.h"
#include "qex_page.h"
#include "qex_copy.h"
#include "qex_pages.h"
#include "qex_plan.h"

using zt::raised;

TEST(QexPages, WritesChangedNodeFromTheCache)
{
    /* 5 pages: root 2 [A=3: 5 6 7] [B=4: 8 9]; 10 and 11 are inserted */
    QtDoc d(insert_pages_pdf());
    ASSERT_TRUE(d.ok()) << d.msg;
    qex_plan *plan = NULL;
    ASSERT_EQ(0, raised(d.core, [&] {
                 plan = qex_plan_new(d.q);
                 qev_insert_page(d.q, 10, 3);
                 qev_get_page(d.q, 5);
                 qev_get_page(d.q, 6);
                 qev_insert_page(d.q, 11, 0);
             })) << vkc_get_errmsg(d.core);
    qev_page *a = (qev_page *)qev_src_get_cache(d.q, 3, QEV_CACHE_PAGES);
    ASSERT_TRUE(a != NULL);

    /* the Pages writer: count, own inheritable entries, parent and kids */
    vkc_output *out = mem_writer(d.core);
    std::string text;
    ASSERT_EQ(0, raised(d.core, [&] {
                 vkc_begin_obj(out, 0);
                 qev_write_pages_node(plan, a, out, 2);
                 vkc_end_obj(out);
                 text = writer_text(out);
             })) << vkc_get_errmsg(d.core);
    EXPECT_NE(std::string::npos, text.find("<</Type/Pages/Count 5/Rotate 90/Parent ")) << text;
    size_t kids = text.find("/Kids[");
    ASSERT_NE(std::string::npos, kids) << text;
    int refs = 0;
    for (size_t p = text.find(" R", kids); p != std::string::npos; p = text.find(" R", p + 1)) refs++;
    EXPECT_EQ(5, refs) << text;
    EXPECT_NE(std::string::npos, text.find("]>>")) << text;
    /* the parent and the five kids are queued under fresh numbers */
    int queued = 0;
    while (qex_plan_get_list(plan) >= 0) queued++;
    EXPECT_EQ(6, queued);
    /* mode 1 leaves the inheritable entries out; mode 0 is refused */
    EXPECT_EQ(1926, raised(d.core, [&] { qev_write_pages_node(plan, a, out, 0); }));
    free_writer(d.core, out);
    qex_plan_delete(plan);
}

/* Pages nodes written in place inside each other, depth of them over a
 * page in place holding an array that grows with the depth, are copied as
 * objects of their own at one reading: the copy of the tree from its root,
 * every object it queues in turn, reads each byte of the input a bounded
 * number of times whatever the depth (bytes fetched from the input). */
TEST(QexPages, NestedNodesInPlaceCopiedAtOneReading)
{
    for (int depth : {100, 800}) {
        SCOPED_TRACE(depth);
        QtDoc d(zt::nested_pages_in_place_pdf(depth));
        ASSERT_TRUE(d.ok()) << d.msg;
        int64_t size = (int64_t)d.data.size(), before = d.q->src->bytes_read;
        vkc_output *out = mem_writer(d.core);
        qex_plan *plan = NULL;
        int written = 0;
        std::string text;
        ASSERT_EQ(0, raised(d.core, [&] {
                     plan = qex_plan_new(d.q);
                     int64_t mark = vkc_alloc_id(out);
                     qex_plan_put_mark(plan, 2, mark);
                     for (int64_t id = 2; id >= 0; id = qex_plan_get_list(plan), written++) {
                         vkc_begin_obj(out, qex_plan_get_mark(plan, id));
                         qev_copy_indir_obj(out, plan, id, QEV_COPY_RENUMBER);
                     }
                     text = writer_text(out);
                 })) << vkc_get_errmsg(d.core);
        /* the root, every node and the page, each an object; no dictionary
         * written inside a /Kids array */
        EXPECT_EQ(depth + 2, written);
        EXPECT_EQ(std::string::npos, text.find("Kids[<<")) << text.substr(0, 400);
        EXPECT_EQ(std::string::npos, text.find("Kids[\n<<")) << text.substr(0, 400);
        EXPECT_LE(d.q->src->bytes_read - before, 4 * size);
        free_writer(d.core, out);
        qex_plan_delete(plan);
    }
}
