/* Tests of the copy plan: the pending-copy list is last in, first out and
 * queues a number once; marks outside the input's cross-reference are
 * never planned; the plan grows with the numbers it is given. */
#include "reader/qev_fixture.h"
#include "qex_plan.h"

class QexPlanTest : public QevRefDocTest {
  protected:
    qex_plan *plan = nullptr;
    void SetUp() override
    {
        QevRefDocTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(QT_ERRNUM(core, plan = qex_plan_new(q)), 0);
    }
    void TearDown() override
    {
        qex_plan_delete(plan);
        QevRefDocTest::TearDown();
    }
};

TEST_F(QexPlanTest, PendingListIsLastInFirstOut)
{
    struct {
        const char *ops; /* digits queue, 't' takes */
        const char *out;
    } cases[] = {{"123tttt", "3 2 1 -1"}, {"12t3tt", "2 3 1"}, {"t", "-1"}, {"11t t", "1 -1"}};
    for (auto &c : cases) {
        std::string out;
        for (const char *o = c.ops; *o; o++) {
            if (*o == ' ') continue;
            if (*o == 't') {
                out += (out.empty() ? "" : " ") + std::to_string(qex_plan_get_list(plan));
            } else {
                EXPECT_EQ(QT_ERRNUM(core, qex_plan_put_list(plan, *o - '0')), 0);
            }
        }
        EXPECT_EQ(out, c.out) << c.ops;
        EXPECT_TRUE(qex_plan_list_empty(plan));
    }
}

TEST_F(QexPlanTest, MarksOutsideTheTable)
{
    int size = qev_xref_size(q);
    qex_plan_put_mark(plan, -1, 9);
    qex_plan_put_mark(plan, size, 9);
    qex_plan_put_mark(plan, 3, 9);
    qex_plan_put_mark2(plan, 3, 8);
    EXPECT_EQ(qex_plan_get_mark(plan, -1), 0);
    EXPECT_EQ(qex_plan_get_mark(plan, size), 0);
    EXPECT_EQ(qex_plan_get_mark(plan, 3), 9);
    EXPECT_EQ(qex_plan_get_mark2(plan, 3), 8);
    qex_plan_clean_marks(plan);
    EXPECT_EQ(qex_plan_get_mark(plan, 3), 0);
    EXPECT_EQ(qex_plan_get_mark2(plan, 3), 0);
}

/* Queuing a number outside the input's cross-reference is an internal
 * error (1926), and leaves the list as it was. */
TEST_F(QexPlanTest, QueuingOutsideTheTableIsRefused)
{
    int size = qev_xref_size(q);
    const int64_t outside[2] = {-1, size};
    for (int64_t n : outside) EXPECT_EQ(QT_ERRNUM(core, qex_plan_put_list(plan, n)), 1926) << n;
    EXPECT_TRUE(qex_plan_list_empty(plan));
}

/* A large input: the plan's entries grow to the highest number given, and
 * the list and marks hold across the growth. */
TEST(QexPlanGrowth, MarksAndListSurviveGrowth)
{
    vkc_core *core = qt_core_new();
    ASSERT_NE(core, nullptr);
    qev *q = nullptr;
    ASSERT_EQ(QT_ERRNUM(core, q = qev_new(core)), 0);
    zt::Pdf p;
    p.basic();
    for (int i = 4; i < 1000; i++) p.obj(i, "(x)");
    p.finish_table();
    ASSERT_EQ(qt_open(q, "mem.pdf", p.data.data(), p.data.size(), QEV_REPAIR_NONE), 1);
    static const int numbers[4] = {5, 70, 999, 300};
    qex_plan *plan = nullptr;
    int64_t taken[5] = {0, 0, 0, 0, 0};
    auto run = [&]() {
        plan = qex_plan_new(q);
        for (int n : numbers) {
            qex_plan_put_mark(plan, n, n + 1);
            qex_plan_put_list(plan, n);
        }
        for (int i = 0; i < 5; i++) taken[i] = qex_plan_get_list(plan);
    };
    ASSERT_EQ(QT_ERRNUM(core, run()), 0);
    std::string order;
    for (int64_t n : taken) order += (order.empty() ? "" : " ") + std::to_string(n);
    EXPECT_EQ(order, "300 999 70 5 -1");
    for (int n : numbers) EXPECT_EQ(qex_plan_get_mark(plan, n), n + 1) << n;
    EXPECT_EQ(qex_plan_get_mark(plan, 998), 0);
    EXPECT_EQ(plan->alloc, qev_xref_size(q));
    qex_plan_delete(plan);
    qev_delete(q);
    vkc_delete_core(core);
}

/* A number the reader makes past the input's size, once the plan holds
 * every number up to the size: the entries grow by a factor past the
 * size, but only the one asked is written, so the plan's pages ever
 * resident stay within its entries up to the new size. */
TEST(QexPlanGrowth, NumberMadePastTheSizeTouchesNoEntryBeyondIt)
{
    zt::TouchCount mem;
    vkc_core *core = vkc_new_core(qt_quiet_handler, zt::touch_alloc, zt::touch_realloc, zt::touch_free, &mem,
                                  "ZORV", "5", "5.5");
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(QT_ERRNUM(core, vkc_new_core_init(core)), 0);
    qev *q = nullptr;
    ASSERT_EQ(QT_ERRNUM(core, q = qev_new(core)), 0);
    zt::Pdf p;
    p.basic();
    for (int i = 4; i < 40000; i++) p.obj(i, "(x)");
    p.finish_table();
    ASSERT_EQ(qt_open(q, "mem.pdf", p.data.data(), p.data.size(), QEV_REPAIR_NONE), 1);
    qex_plan *plan = nullptr;
    int64_t made = 0;
    auto run = [&]() {
        plan = qex_plan_new(q);
        for (int64_t n = 1; n < qev_xref_size(q); n++) qex_plan_put_mark(plan, n, n);
        made = qev_xref_alloc_id(q);
        qex_plan_put_mark(plan, made, made);
    };
    ASSERT_EQ(QT_ERRNUM(core, run()), 0);
    EXPECT_EQ(made, 40000);
    EXPECT_EQ(qex_plan_get_mark(plan, made), made);
    zt::touch_sample(&mem);
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    EXPECT_LE(mem.by_caller["zorv_qex_plan_entry"],
              (size_t) qev_xref_size(q) * sizeof(qex_plan_entry) + 2 * page);
    qex_plan_delete(plan);
    qev_delete(q);
    vkc_delete_core(core);
}
