/* Tests of the core context: creation and deletion with host allocators,
 * numbered errors and try levels, the core message table and its self-check,
 * memory and temporary memory, and the API entry gate and exit. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"

namespace {

/* A fatal handler that records and returns (used for panics). */
std::vector<std::string> g_handled;
// Appends each message and returns to the caller, so one test can check a whole sequence of
// complaints; every test that reads g_handled clears it first.
void record_handler(void *, const char *message) { g_handled.push_back(message); }

/* A core over the counting allocator, tracing its calls, with the
 * recording handler unless another is given. */
vkc_core *traced_core(zt::LiveCount *c, vkc_errorhandler h = record_handler)
{
    // Tracing is switched on before vkc_new_core runs, so the core's own creation allocations are
    // traced as well.
    c->trace = true;
    return zt::new_core(c, h);
}

/* Raises inside an internal level; returns whether the catch saw it. */
int raise_caught(vkc_core *core, int num, const char *p1 = NULL, const char *p2 = NULL,
                 const char *p3 = NULL, const char *p4 = NULL)
{
    // vkc_error jumps out of the TRY block to the matching VKC_CATCH, which returns nonzero when
    // the level caught an error; the tests expect 1.
    VKC_TRY(core) { vkc_error(core, num, p1, p2, p3, p4); }
    return VKC_CATCH(core);
}

/* An independent expansion of a template: $1..$4 inserted, $$ one dollar,
 * a trailing $ dropped. */
std::string expand(const char *t, const char *const *parms)
{
    // Worked cases: "x$1y" with a NULL first parameter gives "x?y", "a$$b" gives "a$b" and "end$"
    // gives "end"; any other character after '$' is kept and the '$' dropped.
    std::string out;
    for (; *t; t++) {
        if (*t != '$') {
            out += *t;
        } else if (t[1] == 0) {
            // A '$' as the last character ends the output without adding anything.
            break;
        } else {
            // Step past the '$' so that *t is the character that follows it.
            t++;
            if (*t >= '1' && *t <= '4')
                out += parms[*t - '1'] ? parms[*t - '1'] : "?";
            else
                out += *t;
        }
    }
    return out;
}

// Each test gets its own counting allocator and a traced core over it; the fixture owns that core
// and deletes it in TearDown, so tests must not delete it themselves.
class CoreTest : public ::testing::Test {
protected:
    zt::LiveCount cnt;
    vkc_core *core = NULL;
    void SetUp() override
    {
        g_handled.clear();
        core = traced_core(&cnt);
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override
    {
        if (core) vkc_delete_core(core);
        // live counts blocks allocated and not yet freed; after deletion any nonzero count means
        // the core kept memory.
        EXPECT_EQ(cnt.live, 0) << "leaked blocks";
    }
};

/* ======================================================================
 * Context
 * ====================================================================== */

TEST(CoreContext, AllocatorChoice)
{
    /* NULL allocate: the C library serves, whatever the other two hold. */
    zt::LiveCount c;
    // The allocate callback is NULL while reallocate and free are given; the final check that
    // c.calls stays 0 shows the two are ignored and the C library serves everything.
    vkc_core *core = vkc_new_core(NULL, NULL, zt::live_realloc, zt::live_free, &c, "ZORV", "5", "5.5");
    ASSERT_NE(core, nullptr);
    // vkc_new_core_init may raise, so it runs inside a try level, and the test needs the catch to
    // report 0.
    VKC_TRY(core) { vkc_new_core_init(core); }
    ASSERT_EQ(VKC_CATCH(core), 0);
    void *p = vkc_realloc(core, vkc_malloc(core, 10, "zorv_t"), 100, "zorv_t");
    vkc_free(core, p);
    vkc_delete_core(core);
    // No host callback was called for the allocation, the reallocation, the free or the deletion.
    EXPECT_EQ(c.calls, 0);

    /* A host allocator without its reallocate or free callback is refused. */
    EXPECT_EQ(vkc_new_core(NULL, zt::live_alloc, NULL, zt::live_free, &c, "ZORV", "5", "5.5"), nullptr);
    // Both partial callback sets make vkc_new_core return NULL, and the final check shows nothing
    // allocated through them is left.
    EXPECT_EQ(vkc_new_core(NULL, zt::live_alloc, zt::live_realloc, NULL, &c, "ZORV", "5", "5.5"), nullptr);
    EXPECT_EQ(c.live, 0);
}

// Two contexts share one counter; calling vkc_init_icu twice on the first must raise nothing, and
// deleting both must bring the live count back to zero.
TEST(CoreContext, IcuReferencePerContext)
{
    zt::LiveCount c;
    vkc_core *a = traced_core(&c);
    vkc_core *b = traced_core(&c);
    ASSERT_TRUE(a && b);
    VKC_TRY(a)
    {
        vkc_init_icu(a);
        vkc_init_icu(a); /* once per context */
        vkc_init_icu(b);
    }
    EXPECT_EQ(VKC_CATCH(a), 0) << vkc_get_errmsg(a);
    vkc_delete_core(a);
    vkc_delete_core(b);
    EXPECT_EQ(c.live, 0);
}

TEST(CoreContext, FailingAllocatorLeaksNothing)
{
    zt::LiveCount probe;
    vkc_core *core = traced_core(&probe);
    ASSERT_NE(core, nullptr);
    vkc_delete_core(core);
    // total is the number of allocator calls one full creation and deletion makes, at least three.
    long total = probe.calls;
    ASSERT_GE(total, 3);

    // Each round makes exactly the k-th allocator call fail, so every allocation of creation and
    // init is made to fail once.
    for (long k = 1; k <= total; k++) {
        zt::LiveCount c;
        c.failat = k;
        vkc_core *cr = vkc_new_core(record_handler, zt::live_alloc, zt::live_realloc, zt::live_free, &c, "ZORV", "5", "5.5");
        // A failure among the first three calls makes vkc_new_core itself return NULL.
        if (k <= 3) {
            EXPECT_EQ(cr, nullptr) << "k=" << k;
        }
        if (cr != NULL) {
            VKC_TRY(cr) { vkc_new_core_init(cr); }
            // A later failure surfaces from vkc_new_core_init as error 1000; the partly set-up
            // core must still delete cleanly.
            if (VKC_CATCH(cr)) {
                EXPECT_EQ(vkc_get_errnum(cr), 1000);
            }
            vkc_delete_core(cr);
        }
        EXPECT_EQ(c.live, 0) << "k=" << k;
    }
}

TEST(CoreContext, SelfCheckFromEnvironment)
{
    // Unset and empty values of DRAVIKKQZRUN leave kqzrun at 0; "1" sets it to 1.
    struct { const char *value; int kqzrun; } cases[] = {{NULL, 0}, {"", 0}, {"1", 1}};
    for (auto &tc : cases) {
        // The variable is set before traced_core because the core reads it when it is created.
        if (tc.value) setenv("DRAVIKKQZRUN", tc.value, 1);
        else unsetenv("DRAVIKKQZRUN");
        g_handled.clear();
        zt::LiveCount c;
        vkc_core *core = traced_core(&c);
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(core->kqzrun, tc.kqzrun);
        EXPECT_EQ(vkc_get_errnum(core), 0);
        /* In self-check mode the core table was validated: no complaint. */
        EXPECT_TRUE(g_handled.empty()) << g_handled[0];
        vkc_delete_core(core);
    }
    // Removed again so later tests do not start their cores in self-check mode.
    unsetenv("DRAVIKKQZRUN");
}

TEST_F(CoreTest, MmioLimitIs64Bit)
{
    // The default limit is 2147483648 bytes.
    EXPECT_EQ(core->mmiolimit, INT64_C(2147483648));
    vkc_set_mmiolimit(core, 268435456);
    // The setter multiplies by 1048576: 268435456 × 1048576 = 2^48, far beyond 32 bits.
    EXPECT_EQ(core->mmiolimit, INT64_C(268435456) * 1048576);
    vkc_set_mmiolimit(core, 4096);
    // Likewise 4096 × 1048576 = 4294967296, one more than the largest unsigned 32-bit value.
    EXPECT_EQ(core->mmiolimit, INT64_C(4294967296));
}

// Destructor for temporary blocks whose argument is the core itself; it checks that the core's
// components are already gone when it runs, then records the block's text.
void check_no_anchor(void *arg, void *block)
{
    vkc_core *core = (vkc_core *)arg;
    /* Runs at deletion after the components are gone. */
    EXPECT_EQ(core->ring, nullptr);
    EXPECT_EQ(core->bspool, nullptr);
    EXPECT_EQ(core->uspool, nullptr);
    EXPECT_EQ(core->reslist, nullptr);
    EXPECT_EQ(core->encstack, nullptr);
    g_handled.push_back(std::string("destr ") + (const char *)block);
}

TEST(CoreContext, DeleteRunsDestructorsOfTemporaryBlocks)
{
    zt::LiveCount c;
    g_handled.clear();
    vkc_core *core = traced_core(&c);
    ASSERT_NE(core, nullptr);
    const char *names[] = {"a", "b", "c"};
    for (const char *n : names) {
        // Two bytes hold one letter and its terminating zero; the core is passed as the
        // destructor's argument.
        char *p = (char *)vkc_malloc_tmp(core, 2, core, check_no_anchor, "zorv_t");
        strcpy(p, n);
    }
    vkc_delete_core(core);
    // Deletion runs the destructors in allocation order, a before b before c.
    EXPECT_EQ((std::vector<std::string>{"destr a", "destr b", "destr c"}), g_handled);
    EXPECT_EQ(c.live, 0);
}

/* ======================================================================
 * Uncaught errors and panics (the process ends with code 99)
 * ====================================================================== */

void returning_handler(void *, const char *message) { fprintf(stderr, "handler: %s\n", message); }

// EXPECT_EXIT runs each block in a child process and matches the regex against its stderr; with a
// NULL handler the uncaught error prints "fatal exception:" and exits with 99.
TEST(CoreDeath, UncaughtErrorExits99)
{
    // After vkc_enter_api the message carries the number in brackets and the API name: "[1100]
    // ZORV_set_option: ...".
    EXPECT_EXIT(
        {
            vkc_core *core = vkc_new_core(NULL, NULL, NULL, NULL, NULL, "ZORV", "5", "5.5");
            vkc_new_core_init(core);
            vkc_enter_api(core, "ZORV_set_option");
            vkc_error(core, 1100, "searchpath", NULL, NULL, NULL);
        },
        ::testing::ExitedWithCode(99),
        "fatal exception: \\[1100\\] ZORV_set_option: Parameter 'searchpath' is empty");
    // The same kind of uncaught error raised without vkc_enter_api; the regex matches only the
    // message text.
    EXPECT_EXIT(
        {
            vkc_core *core = vkc_new_core(NULL, NULL, NULL, NULL, NULL, "ZORV", "5", "5.5");
            vkc_new_core_init(core);
            vkc_error(core, 1131, "p", NULL, NULL, NULL);
        },
        ::testing::ExitedWithCode(99), "fatal exception: Pointer parameter 'p' must not be NULL\n");
    /* A host handler that returns: the process still ends. */
    EXPECT_EXIT(
        {
            vkc_core *core = vkc_new_core(returning_handler, NULL, NULL, NULL, NULL, "ZORV", "5", "5.5");
            vkc_new_core_init(core);
            vkc_error(core, 1131, "p", NULL, NULL, NULL);
        },
        ::testing::ExitedWithCode(99), "handler: Pointer parameter");
}

// With a returning handler, neither "caught" nor "continued" may appear: the pattern ends with
// "\n$", so the handler's line must be the last output.
TEST(CoreDeath, UnknownErrorNumberExits99)
{
    /* 1002 lies between rows; the handler returns, yet nothing continues
     * with a missing row. */
    EXPECT_EXIT(
        {
            vkc_core *core = vkc_new_core(returning_handler, NULL, NULL, NULL, NULL, "ZORV", "5", "5.5");
            vkc_new_core_init(core);
            VKC_TRY(core) { vkc_error(core, 1002, NULL, NULL, NULL, NULL); }
            if (VKC_CATCH(core)) fprintf(stderr, "caught\n");
            fprintf(stderr, "continued\n");
        },
        ::testing::ExitedWithCode(99), "handler: Internal error: unknown error number 1002\n$");
    // A soft vkc_set_errmsg with a number that has no row ends the process just as a raise does.
    EXPECT_EXIT(
        {
            vkc_core *core = vkc_new_core(returning_handler, NULL, NULL, NULL, NULL, "ZORV", "5", "5.5");
            vkc_new_core_init(core);
            vkc_set_errmsg(core, 4711, NULL, NULL, NULL, NULL);
            fprintf(stderr, "continued\n");
        },
        ::testing::ExitedWithCode(99), "unknown error number 4711\n$");
}

/* ======================================================================
 * The core message table
 * ====================================================================== */

TEST_F(CoreTest, EveryCoreMessageRaisesWithItsText)
{
    // The core table holds 269 rows; the loop below also checks that their numbers rise strictly.
    const vkc_error_block *tab = &vkc_core_errtab;
    ASSERT_EQ(tab->count, 269);
    const char *parms[4] = {"P-one", "P-two", "P-three", "P-four"};
    for (int i = 0; i < tab->count; i++) {
        const vkc_error_info *row = &tab->rows[i];
        if (i > 0) {
            EXPECT_LT(tab->rows[i - 1].errnum, row->errnum);
        }
        // Every row is raised with four distinct parameters, and the resulting text must equal the
        // independent expansion.
        ASSERT_EQ(raise_caught(core, row->errnum, parms[0], parms[1], parms[2], parms[3]), 1);
        EXPECT_EQ(vkc_get_errnum(core), row->errnum);
        std::string msg = vkc_get_errmsg(core);
        EXPECT_EQ(msg, expand(row->msg, parms)) << row->errnum;
        // No "$digit" placeholder may survive in the final message.
        for (size_t k = 0; k + 1 < msg.size(); k++)
            EXPECT_FALSE(msg[k] == '$' && msg[k + 1] >= '0' && msg[k + 1] <= '9') << row->errnum << ": " << msg;
        /* Every declared parameter that the template uses shows up. */
        for (int p = 1; p <= 4; p++) {
            std::string ph = "$" + std::to_string(p);
            // A placeholder the template uses must lie within the row's nparms, and its parameter
            // text must appear in the message.
            if (strstr(row->msg, ph.c_str())) {
                EXPECT_LE(p, row->nparms) << row->errnum;
                EXPECT_NE(msg.find(parms[p - 1]), std::string::npos) << row->errnum;
            }
        }
    }
    // Worked example: 1416 with "opt", "5", "10" fills three placeholders.
    EXPECT_EQ(raise_caught(core, 1416, "opt", "5", "10"), 1);
    EXPECT_STREQ(vkc_get_errmsg(core), "Value 5 for option 'opt' is too small (minimum 10)");
    // The first parameter is inserted exactly as given: "" gives "open file" and "PDF " (with its
    // trailing space) gives "open PDF file".
    EXPECT_EQ(raise_caught(core, 1010, "", "x.pdf"), 1);
    EXPECT_STREQ(vkc_get_errmsg(core), "Couldn't open file 'x.pdf' for reading");
    EXPECT_EQ(raise_caught(core, 1010, "PDF ", "x.pdf"), 1);
    EXPECT_STREQ(vkc_get_errmsg(core), "Couldn't open PDF file 'x.pdf' for reading");
}

/* A private table in an unused slot for the building rules. */
const vkc_error_info test_rows[] = {
    {1, 9000, "x$1y"},
    {0, 9001, "a$$b"},
    {0, 9002, "end$"},
    {4, 9003, "$4$3$2$1"},
};
// The count, 4, must match the number of rows in test_rows.
const vkc_error_block test_block = {4, test_rows};

TEST_F(CoreTest, MessageBuilding)
{
    // Registering the block in slot 5 lets numbers 9000 to 9003 resolve to test_rows.
    vkc_register_errtab(core, 5, &test_block);
    // A 300-character parameter is cut to 256 characters in the message.
    std::string p300(300, 'z');
    // With unicaplang set, a parameter the core does not accept as text appears as \xNN escapes of
    // its bytes: this one has five bytes, so four escapes are shown and then "..."; the two-byte
    // bad2 gives two escapes and no dots.
    const char bad5[] = "\xC3\x28" "ABC";
    const char bad2[] = "\xC3\x28";
    // With unicaplang set, the three-byte prefix of bom is removed, giving "xtexty"; an empty
    // parameter gives "xy".
    const char bom[] = "\xEF\xBB\xBFtext";
    struct {
        int num;
        int unicaplang;
        const char *p1;
        std::string want;
    } cases[] = {
        {9000, 0, NULL, "x?y"},
        {9000, 0, p300.c_str(), "x" + std::string(256, 'z') + "y"},
        {9000, 1, bad5, "x\\xC3\\x28\\x41\\x42...y"},
        {9000, 1, bad2, "x\\xC3\\x28y"},
        {9000, 0, bad2, std::string("x") + bad2 + "y"},
        {9000, 1, "", "xy"},
        {9000, 1, bom, "xtexty"},
        {9001, 0, NULL, "a$b"},
        {9002, 0, NULL, "end"},
    };
    for (auto &tc : cases) {
        // unicaplang is set for each case; with it at 0, bad2 passes through unchanged.
        core->unicaplang = tc.unicaplang;
        ASSERT_EQ(raise_caught(core, tc.num, tc.p1), 1);
        EXPECT_EQ(vkc_get_errmsg(core), tc.want) << tc.num;
    }
    // Reset so the later raises in this test build plain messages.
    core->unicaplang = 0;
    // The four placeholders appear in reverse order, so "1".."4" give "4321".
    EXPECT_EQ(raise_caught(core, 9003, "1", "2", "3", "4"), 1);
    EXPECT_STREQ(vkc_get_errmsg(core), "4321");
    /* The current message may itself be a parameter. */
    EXPECT_EQ(raise_caught(core, 1967, vkc_get_errmsg(core)), 1);
    EXPECT_STREQ(vkc_get_errmsg(core), "4321");
    /* Formatted parameters. */
    EXPECT_EQ(raise_caught(core, 1922, vkc_errprintf(core, "%d", 42), vkc_errprintf(core, "%s", "f")), 1);
    EXPECT_STREQ(vkc_get_errmsg(core), "Illegal array index 42 in function f");
    /* The first registration of a slot stays. */
    vkc_register_errtab(core, 5, &vkc_core_errtab);
    EXPECT_EQ(raise_caught(core, 9001), 1);
    EXPECT_STREQ(vkc_get_errmsg(core), "a$b");
}

// The variable is present only while the core is created, yet the checks below still run on later
// registrations, so the mode holds for the core's lifetime.
TEST(CoreSelfCheck, ValidatesTables)
{
    setenv("DRAVIKKQZRUN", "1", 1);
    zt::LiveCount c;
    g_handled.clear();
    vkc_core *core = traced_core(&c);
    // ASSERT_TRUE(g_handled.empty()) confirms that the core's own table passed validation at
    // creation.
    unsetenv("DRAVIKKQZRUN");
    ASSERT_NE(core, nullptr);
    ASSERT_TRUE(g_handled.empty());

    // Both numbers fall outside the range slot 5 covers, and they decrease; the handler returns
    // each time, so all three complaints are reported in order.
    static const vkc_error_info reversed[] = {{0, 1001, "a"}, {0, 1000, "b"}};
    static const vkc_error_block rb = {2, reversed};
    vkc_register_errtab(core, 5, &rb);
    EXPECT_EQ((std::vector<std::string>{
                  "message number 1001 out of range of containing block",
                  "message number 1000 out of range of containing block",
                  "message numbers in block not monotonically increasing (message number 1000)"}),
              g_handled);

    g_handled.clear();
    // Each row tests one rule: $3 with nparms 2, $0, '$' before a letter and a trailing '$' are
    // rejected, while "$$" before a digit or at the end is accepted.
    static const vkc_error_info params[] = {
        {2, 2000, "$1 $2 $3"}, {1, 2001, "$0"}, {1, 2002, "a $x"}, {1, 2003, "end $"},
        {0, 2004, "cost $$5"}, {0, 2005, "a$$"},
    };
    static const vkc_error_block pb = {6, params};
    vkc_register_errtab(core, 9, &pb);
    EXPECT_EQ((std::vector<std::string>{
                  "illegal parameter '$3' in error message 2000",
                  "illegal parameter '$0' in error message 2001",
                  "illegal '$' in error message 2002",
                  "illegal '$' in error message 2003"}),
              g_handled);
    vkc_delete_core(core);
    EXPECT_EQ(c.live, 0);
}

/* ======================================================================
 * Error state
 * ====================================================================== */

TEST_F(CoreTest, SoftErrorsWarningsAndPrefix)
{
    // A soft error records its number and text but raises nothing, and vkc_in_error stays 0.
    vkc_set_errmsg(core, 1100, "opt", NULL, NULL, NULL);
    EXPECT_EQ(vkc_get_errnum(core), 1100);
    EXPECT_STREQ(vkc_get_errmsg(core), "Parameter 'opt' is empty");
    EXPECT_EQ(vkc_in_error(core), 0);

    // A warning leaves both the number and the message of the earlier soft error untouched.
    vkc_warning(core, 1202, "k", NULL, NULL, NULL);
    EXPECT_EQ(vkc_get_errnum(core), 1100);
    EXPECT_STREQ(vkc_get_errmsg(core), "Parameter 'opt' is empty");

    // Number 0 clears the state: number 0 and an empty message.
    vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
    EXPECT_EQ(vkc_get_errnum(core), 0);
    EXPECT_STREQ(vkc_get_errmsg(core), "");

    // vkc_push_errmsg with 1309 installs "Password: " as a prefix for the messages that follow.
    vkc_push_errmsg(core, 1309, NULL, NULL, NULL, NULL);
    EXPECT_STREQ(vkc_get_errpref(core), "Password: ");
    // A soft error prepends the prefix and keeps it installed.
    vkc_set_errmsg(core, 1327, NULL, NULL, NULL, NULL); /* soft: prefix stays */
    EXPECT_STREQ(vkc_get_errmsg(core), "Password: No password provided for encrypted PDF input");
    EXPECT_STREQ(vkc_get_errpref(core), "Password: ");
    // A raise also prepends the prefix, but afterwards vkc_get_errpref returns NULL.
    EXPECT_EQ(raise_caught(core, 1310, "U+00E9", "winansi"), 1);
    EXPECT_STREQ(vkc_get_errmsg(core),
                 "Password: Invalid password (contains character with code U+00E9 outside winansi encoding)");
    EXPECT_EQ(vkc_get_errpref(core), nullptr);

    // vkc_pop_errmsg removes a prefix set directly with vkc_set_errpref too.
    vkc_set_errpref(core, "Pre: ");
    vkc_pop_errmsg(core);
    EXPECT_EQ(vkc_get_errpref(core), nullptr);
    // This prefix is left set, so the fixture's live-block check at deletion shows that deletion
    // frees it.
    vkc_set_errpref(core, "Pre: "); /* freed at deletion */

    // vkc_clone_errmsg sets the API name, the number and the text; vkc_append_errmsg adds the text
    // for 1302 to the current message and takes its number.
    vkc_clone_errmsg(core, "ZORV_x", 1100, "cloned");
    EXPECT_STREQ(vkc_get_apiname(core), "ZORV_x");
    vkc_append_errmsg(core, 1302);
    EXPECT_STREQ(vkc_get_errmsg(core), "clonedEmpty master password not allowed");
    EXPECT_EQ(vkc_get_errnum(core), 1302);
}

TEST_F(CoreTest, CheckRethrow)
{
    // 1000 and the listed 108x numbers pass through vkc_check_rethrow to the outer level; 1100 and
    // 1926 stop at the inner catch.
    struct { int num; int passes; } cases[] = {
        {1000, 1}, {1083, 1}, {1085, 1}, {1087, 1}, {1089, 1}, {1100, 0}, {1926, 0}};
    for (auto &tc : cases) {
        // volatile because both are written between setjmp and a possible longjmp and read
        // afterwards.
        volatile int outer = 0, inner = 0;
        VKC_TRY(core)
        {
            VKC_TRY(core) { vkc_error(core, tc.num, "a", "b", "c", "d"); }
            if (VKC_CATCH(core)) {
                inner = 1;
                // It rethrows only for the passing numbers; otherwise it returns, and the outer
                // TRY ends without an error.
                vkc_check_rethrow(core);
            }
        }
        if (VKC_CATCH(core)) outer = 1;
        EXPECT_EQ(inner, 1);
        EXPECT_EQ(outer, tc.passes) << tc.num;
        // vkc_check_memout reports 1 only for 1000, the out-of-memory number.
        EXPECT_EQ(vkc_check_memout(core), tc.num == 1000);
    }
}

TEST_F(CoreTest, AssertionRaises1926)
{
    // The given file name and line number both appear in the message for 1926.
    VKC_TRY(core) { vkc_assert_failed(core, "vkx_contain", 123); }
    ASSERT_EQ(VKC_CATCH(core), 1);
    EXPECT_EQ(vkc_get_errnum(core), 1926);
    EXPECT_STREQ(vkc_get_errmsg(core), "Internal error: assertion failed in file 'vkx_contain', line 123");
}

/* ======================================================================
 * Try levels
 * ====================================================================== */

int g_catches;

// Opens one TRY level per depth from 0 to max-1 and raises at depth max before opening another, so
// exactly max catches each count once and rethrow.
void nest(vkc_core *core, int depth, int max)
{
    // The raise at the deepest call comes before its TRY, so it is caught by the level opened at
    // depth max-1.
    if (depth == max) vkc_error(core, 1100, "deep", NULL, NULL, NULL);
    VKC_TRY(core) { nest(core, depth + 1, max); }
    if (VKC_CATCH(core)) {
        g_catches++;
        vkc_rethrow(core);
    }
}

// Counts how many traced allocator calls were made under the given caller name.
long count_caller(const zt::LiveCount &c, const char *name)
{
    long n = 0;
    for (auto &s : c.callers) n += s == name;
    return n;
}

/* The host's side of a call: an external level around nested internal ones;
 * returns what the host's catch reports. */
int host_call_nest(vkc_core *core, int depth, volatile int *reached)
{
    // The host enters the API, then opens the outermost level with vkc_jbuf(core, 1) and jumps
    // into it through setjmp.
    vkc_enter_api(core, "ZORV_test");
    vkc_jmpbuf *host = vkc_jbuf(core, 1);
    // setjmp returns 0 on the direct call; after the last rethrow it returns again with a nonzero
    // value, which skips setting *reached.
    if (setjmp(host->jbuf) == 0) {
        nest(core, 0, depth);
        *reached = 1;
    }
    // vkc_catch_extern closes the host's level and returns 1 when an error reached it.
    return vkc_catch_extern(core);
}

TEST_F(CoreTest, NestedLevelsGrowAndHostLevelSurvives)
{
    // Depths 9, 10 and 11 sit around the first growth of the level stack; 25 and 45 force later
    // growths.
    static const int depths[] = {5, 9, 10, 11, 25, 45};
    for (int depth : depths) {
        g_catches = 0;
        volatile int reached = 0;
        EXPECT_EQ(host_call_nest(core, depth, &reached), 1);
        EXPECT_EQ(reached, 0);
        EXPECT_EQ(g_catches, depth);
        EXPECT_EQ(vkc_get_errnum(core), 1100);
        EXPECT_STREQ(vkc_get_errmsg(core), "Parameter 'deep' is empty");
        /* The host's catch leaves the context in error. */
        EXPECT_EQ(vkc_in_error(core), 1);
        // While the context is in error, vkc_enter_api returns 0 and keeps the earlier API name.
        EXPECT_EQ(vkc_enter_api(core, "ZORV_other"), 0);
        EXPECT_STREQ(vkc_get_apiname(core), "ZORV_test");
        /* Start the next round with a cleared state. */
        VKC_TRY(core) {}
        VKC_CATCH(core);
    }
    /* 46 levels at most were open (host + 45): 10 -> 20 -> 40 -> 80. */
    EXPECT_EQ(count_caller(cnt, "zorv_vkc_jbuf"), 3);
}

TEST_F(CoreTest, ExitTryAndUnderflow)
{
    // One level opened and closed is balanced: no complaint.
    vkc_jbuf(core, 0);
    vkc_exit_try(core);
    EXPECT_TRUE(g_handled.empty());
    // Closing with the stack empty reports "exception stack underflow" through the handler and
    // sets 1902.
    vkc_exit_try(core);
    EXPECT_EQ((std::vector<std::string>{"exception stack underflow"}), g_handled);
    EXPECT_EQ(vkc_get_errnum(core), 1902);
    // vkc_catch_intern on the empty stack returns 0 and makes a second handler call.
    EXPECT_EQ(vkc_catch_intern(core), 0);
    EXPECT_EQ(g_handled.size(), 2u);
}

TEST_F(CoreTest, RecursiveError)
{
    // The host's level is opened without vkc_enter_api.
    vkc_jmpbuf *host = vkc_jbuf(core, 1);
    if (setjmp(host->jbuf) == 0) vkc_error(core, 1100, "a", NULL, NULL, NULL);
    ASSERT_EQ(vkc_catch_extern(core), 1);
    /* Still in error: a new error gives up. */
    host = vkc_jbuf(core, 1);
    if (setjmp(host->jbuf) == 0) vkc_error(core, 1202, "k", NULL, NULL, NULL);
    ASSERT_EQ(vkc_catch_extern(core), 1);
    // The number 1202 of the second raise is replaced; only the original 1100 appears, inside the
    // message text.
    EXPECT_EQ(vkc_get_errnum(core), 1001);
    EXPECT_STREQ(vkc_get_errmsg(core), "Recursive error detected, giving up (original error number 1100)");
}

int g_oom_caught_at;

/* Opens levels 0..9 properly; level 9 then asks for level 10, which needs
 * the stack to grow. */
void open_levels(vkc_core *core, int depth)
{
    // Ten levels, 0 to 9, are opened; inside the innermost one vkc_jbuf asks for an eleventh,
    // which needs the stack to grow.
    VKC_TRY(core)
    {
        if (depth < 9)
            open_levels(core, depth + 1);
        else
            vkc_jbuf(core, 0);
    }
    // Only the first catch that sees the error is recorded; level 9 handles it without rethrowing,
    // so outer levels report nothing.
    if (VKC_CATCH(core) && g_oom_caught_at < 0) g_oom_caught_at = depth;
}

TEST(CoreTry, OutOfMemoryOpeningALevel)
{
    zt::LiveCount c;
    g_handled.clear();
    vkc_core *core = traced_core(&c);
    ASSERT_NE(core, nullptr);
    // failat = calls + 1 makes the very next allocator call fail, which here is the stack growth.
    c.failat = c.calls + 1; /* the growth of the stack fails */
    g_oom_caught_at = -1;
    open_levels(core, 0);
    // The failure is raised to level 9, the innermost level already open, as error 1000.
    EXPECT_EQ(g_oom_caught_at, 9);
    EXPECT_EQ(vkc_get_errnum(core), 1000);
    EXPECT_STREQ(vkc_get_errmsg(core), "Out of memory in TRY function (nesting level: 10)");
    vkc_delete_core(core);
    EXPECT_EQ(c.live, 0);
}

/* ======================================================================
 * Memory
 * ====================================================================== */

TEST_F(CoreTest, AllocationErrors)
{
    // A size of 0 raises 1910, naming the calling function given as the last argument.
    VKC_TRY(core) { vkc_malloc(core, 0, "zorv_test_fn"); }
    ASSERT_EQ(VKC_CATCH(core), 1);
    EXPECT_EQ(vkc_get_errnum(core), 1910);
    EXPECT_STREQ(vkc_get_errmsg(core), "Tried to allocate 0 bytes in function zorv_test_fn");

    // The next allocator call fails, so vkc_calloc raises 1000 naming the function and the 123
    // bytes requested.
    cnt.failat = cnt.calls + 1;
    VKC_TRY(core) { vkc_calloc(core, 123, "zorv_test_fn"); }
    ASSERT_EQ(VKC_CATCH(core), 1);
    EXPECT_EQ(vkc_get_errnum(core), 1000);
    EXPECT_STREQ(vkc_get_errmsg(core), "Out of memory in function zorv_test_fn (tried to allocate 123 bytes)");

    /* A failed reallocation leaves the block valid. */
    char *volatile p = (char *)vkc_malloc(core, 4, "zorv_t");
    strcpy(p, "abc");
    // p is volatile because it is assigned inside the TRY and read after the longjmp.
    cnt.failat = cnt.calls + 1;
    // The failing vkc_realloc raises before the assignment, so p still holds the old four-byte
    // block with its contents.
    VKC_TRY(core) { p = (char *)vkc_realloc(core, p, 1000, "zorv_t"); }
    ASSERT_EQ(VKC_CATCH(core), 1);
    EXPECT_STREQ(p, "abc");
    vkc_free(core, p);

    /* realloc of NULL allocates; iso_malloc(0) does not call the allocator. */
    long before = cnt.reallocs, calls = cnt.calls;
    // vkc_realloc of NULL takes the allocation path: the realloc counter does not move, and the
    // recorded caller is the name passed in.
    p = (char *)vkc_realloc(core, NULL, 8, "zorv_t");
    EXPECT_EQ(cnt.reallocs, before);
    EXPECT_EQ(cnt.callers.back(), "zorv_t");
    vkc_free(core, p);
    calls = cnt.calls;
    // The iso variants return NULL for size 0 without calling the allocator, as the unchanged call
    // count shows.
    EXPECT_EQ(vkc_iso_malloc(core, 0, "zorv_t"), nullptr);
    EXPECT_EQ(vkc_iso_calloc_impl(core, 0, "zorv_t"), nullptr);
    EXPECT_EQ(cnt.calls, calls);
    cnt.failat = cnt.calls + 1;
    // On a failed allocation vkc_iso_malloc returns NULL instead of raising; no level is open
    // here.
    EXPECT_EQ(vkc_iso_malloc(core, 5, "zorv_t"), nullptr);
    // Freeing NULL is accepted, both with a core and with a NULL core.
    vkc_free(core, NULL);
    vkc_free(NULL, NULL);
}

std::vector<std::string> g_destr;
// Records the string passed as the destructor's argument and checks that the block pointer is not
// NULL.
void note_destr(void *arg, void *block)
{
    g_destr.push_back((const char *)arg);
    EXPECT_NE(block, nullptr);
}

TEST_F(CoreTest, TemporaryMemory)
{
    /* 21 blocks: the list grows from 20 to 40 entries. */
    long base = cnt.live;
    // 21 blocks without destructors; the first allocation creates the 20-entry list and the 21st
    // grows it.
    void *blocks[21];
    for (int i = 0; i < 21; i++) blocks[i] = vkc_malloc_tmp(core, 16, NULL, NULL, "zorv_t");
    // The sizes of the two growth calls show the second is twice the first, 20 entries to 40.
    std::vector<size_t> grow;
    for (size_t i = 0; i < cnt.callers.size(); i++)
        if (cnt.callers[i] == "vkc_tmlist_grow") grow.push_back(cnt.sizes[i]);
    ASSERT_EQ(grow.size(), 2u);
    EXPECT_EQ(grow[1], 2 * grow[0]);
    // vkc_realloc_tmp keeps the moved block in the list, so cleanup below still frees it.
    blocks[3] = vkc_realloc_tmp(core, blocks[3], 4000, "zorv_t");
    // vkc_free_tmp takes the block out of the list and frees it.
    vkc_free_tmp(core, blocks[20]);
    // Cleanup frees every block still listed but keeps the entry array, which is the one block
    // above base.
    vkc_tmlist_cleanup(core);
    EXPECT_EQ(cnt.live, base + 1); /* only the entry array stays */

    /* Freeing the middle of three keeps the order of the others. */
    g_destr.clear();
    // Three blocks a, b, c with destructors; b comes from vkc_calloc_tmp.
    vkc_malloc_tmp(core, 1, (void *)"a", note_destr, "zorv_t");
    void *b = vkc_calloc_tmp(core, 1, (void *)"b", note_destr, "zorv_t");
    vkc_malloc_tmp(core, 1, (void *)"c", note_destr, "zorv_t");
    // vkc_free_tmp runs b's destructor at once.
    vkc_free_tmp(core, b);
    EXPECT_EQ((std::vector<std::string>{"b"}), g_destr);
    // b is no longer listed, so freeing it again raises 1918.
    VKC_TRY(core) { vkc_free_tmp(core, b); }
    ASSERT_EQ(VKC_CATCH(core), 1);
    EXPECT_EQ(vkc_get_errnum(core), 1918);
    EXPECT_STREQ(vkc_get_errmsg(core), "Illegal call to free_tmp()");
    // A NULL block is ignored silently.
    vkc_free_tmp(core, NULL);
    // A pointer that was never a temporary block raises, naming the function passed in.
    VKC_TRY(core) { vkc_realloc_tmp(core, &cnt, 10, "zorv_fn"); }
    ASSERT_EQ(VKC_CATCH(core), 1);
    EXPECT_STREQ(vkc_get_errmsg(core), "Illegal call to realloc_tmp() in function zorv_fn");

    /* The API exit destroys the rest oldest first. */
    vkc_enter_api(core, "ZORV_t");
    // An exit with flag 1 destroys the remaining a and c, oldest first, after the b recorded
    // earlier.
    vkc_exit_api_logg_impl(core, 1, "[%d]\n", 1);
    EXPECT_EQ((std::vector<std::string>{"b", "a", "c"}), g_destr);

    /* Temporary memory freed by a later exit, not by one without the flag. */
    vkc_malloc_tmp(core, 1, (void *)"d", note_destr, "zorv_t");
    // Flag 0 leaves d in place; the following exit with flag 1 destroys it.
    vkc_exit_api_logg_impl(core, 0, NULL);
    EXPECT_EQ(g_destr.size(), 3u);
    vkc_exit_api_logg_impl(core, 1, NULL);
    EXPECT_EQ(g_destr.size(), 4u);
}

/* An API call that allocates temporary and ordinary memory and fails part
 * way: with every allocation failing in turn, nothing leaks. */
void api_work(vkc_core *core)
{
    // This temporary block lives outside any level of its own; it is left to the core when an
    // error ends the call.
    vkc_malloc_tmp(core, 10, NULL, NULL, "zorv_w1");
    // volatile because it is reassigned inside the TRY and freed after a possible longjmp.
    char *volatile own = (char *)vkc_malloc(core, 20, "zorv_w2");
    VKC_TRY(core)
    {
        // 25 temporary blocks push the list past its first 20 entries, so a list growth is one of
        // the calls that can fail.
        for (int i = 0; i < 25; i++) vkc_calloc_tmp(core, 8, NULL, NULL, "zorv_w3");
        vkc_push_errmsg(core, 1701, NULL, NULL, NULL, NULL);
        own = (char *)vkc_realloc(core, own, 200, "zorv_w4");
        vkc_pop_errmsg(core);
    }
    // The owned block is freed before rethrowing, so the host's catch sees the error with nothing
    // of it left.
    if (VKC_CATCH(core)) {
        vkc_free(core, own);
        vkc_rethrow(core);
    }
    vkc_free(core, own);
}

TEST(CoreMemory, RaisingPathsLeakNothing)
{
    zt::LiveCount probe;
    vkc_core *core = traced_core(&probe);
    ASSERT_NE(core, nullptr);
    // base is taken after creation, so total counts only the allocator calls of api_work.
    long base = probe.calls;
    api_work(core);
    long total = probe.calls - base;
    vkc_delete_core(core);
    ASSERT_EQ(probe.live, 0);

    // Each round fails the k-th allocator call of api_work, and each failure must reach the host's
    // level as 1000.
    for (long k = 1; k <= total; k++) {
        zt::LiveCount c;
        vkc_core *cr = traced_core(&c);
        ASSERT_NE(cr, nullptr);
        // Relative to the current count, so creation's calls are never the ones that fail.
        c.failat = c.calls + k;
        vkc_enter_api(cr, "ZORV_work");
        vkc_jmpbuf *host = vkc_jbuf(cr, 1);
        if (setjmp(host->jbuf) == 0) {
            api_work(cr);
            vkc_exit_api_logg_impl(cr, 1, NULL);
        }
        // Every round must end at the host's catch, so each failing call raises rather than
        // returning NULL.
        EXPECT_EQ(vkc_catch_extern(cr), 1) << "k=" << k;
        EXPECT_EQ(vkc_get_errnum(cr), 1000);
        vkc_delete_core(cr);
        EXPECT_EQ(c.live, 0) << "k=" << k;
    }
}


/* ======================================================================
 * Log lines of the error, memory and exit paths
 * ====================================================================== */

/* The given lines appear in the log in this order. */
void expect_in_order(const std::string &log, const std::vector<std::string> &lines)
{
    // Each line is searched from the end of the previous match; a missing line is reported and the
    // position stays put.
    size_t pos = 0;
    for (auto &l : lines) {
        size_t at = log.find(l, pos);
        EXPECT_NE(at, std::string::npos) << "missing after offset " << pos << ": " << l;
        // Advancing past the match makes a line that occurs only earlier in the log count as
        // missing.
        if (at != std::string::npos) pos = at + l.size();
    }
}

/* Tables grown one item at a time under a host whose reallocation always
 * moves the block: the bytes copied per item stay the same for four times
 * the items, as growth by a factor (vkc_grow_cap) gives; growth by a
 * constant step copies in proportion to the items. */
TEST(CoreMemory, TablesGrownItemByItemCopyInProportionToTheirItems)
{
    // Elements are ints, with no callbacks.
    static const vkc_ced ced = {sizeof(int), NULL, NULL, NULL};
    static const vkc_vector curve[4] = {{0, 0}, {10, 40}, {30, 40}, {40, 0}};
    const std::string kilo(1024, 'k');
    struct Case {
        const char *name;
        int items;
        std::function<void(vkc_core *, int)> grow;
    };
    const Case cases[] = {
        {"chunked vector, one item a chunk", 20000,
         [](vkc_core *core, int n) {
             vkc_vtr_parms parms = {0, 1, 10};
             vkc_vtr *v = vkc_vtr_new(core, &ced, NULL, &parms);
             for (int i = 0; i < n; i++) *(int *) vkc__vtr_push(v) = i;
             vkc_vtr_delete(v);
         }},
        {"temporary blocks", 5000,
         [](vkc_core *core, int n) {
             for (int i = 0; i < n; i++) vkc_malloc_tmp(core, 1, NULL, NULL, "zorv_t");
             vkc_tmlist_cleanup(core);
         }},
        {"points of a curve", 2000,
         [](vkc_core *core, int n) {
             vkc_polyline pl;
             vkc_init_polyline(&pl);
             vkc_bezier2polyline(core, curve, n, &pl);
             EXPECT_EQ(pl.count, n);
             vkc_free(core, pl.p);
         }},
        {"memory file written a kilobyte at a time", 4000,
         [&kilo](vkc_core *core, int n) {
             // A file opened with a NULL name and an empty mode string, sized 1024 and opened for
             // writing; after n writes its size must be exactly n kilobytes.
             vkc_file *f = vkc_fopen(core, NULL, "", NULL, 1024, VKC_FILE_WRITE);
             for (int i = 0; i < n; i++) vkc_fwrite(kilo.data(), 1, kilo.size(), f);
             EXPECT_EQ(vkc_file_size(f), (int64_t) n * 1024);
             vkc_fclose(f);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        double per_item[2];
        for (int k = 0; k < 2; k++) {
            zt::MoveCount mem;
            vkc_core *core = vkc_new_core(record_handler, zt::move_alloc, zt::move_realloc, zt::move_free, &mem,
                                          "ZORV", "5", "5.5");
            ASSERT_NE(core, nullptr);
            // n is the base count for k = 0 and four times it for k = 1 (shift by 2k).
            int n = c.items << (2 * k);
            size_t before = 0;
            // zt::raised runs the block and returns the number it raised, which must be 0; before
            // is read after init, so creation and init copies do not count.
            int err = zt::raised(core, [&] {
                vkc_new_core_init(core);
                before = mem.moved;
                c.grow(core, n);
            });
            EXPECT_EQ(err, 0);
            // Bytes the moving allocator copied, divided by the number of items.
            per_item[k] = (double) (mem.moved - before) / n;
            vkc_delete_core(core);
        }
        // Growth by a factor copies in proportion to n, so per-item bytes stay level; a constant
        // step copies about n²/2 bytes, so four times the items would roughly quadruple the
        // per-item figure, beyond this bound of two.
        EXPECT_LE(per_item[1], 2 * per_item[0]);
    }
}

TEST(CoreLog, ErrorMemoryAndExitLines)
{
    // mkstemp creates a file with a unique name; it is closed at once because the core opens it by
    // name from the options.
    char path[] = "/tmp/vkx_core_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    zt::LiveCount c;
    vkc_core *core = traced_core(&c);
    ASSERT_NE(core, nullptr);
    // The file name goes in braces, followed by log levels for three classes.
    std::string opts = std::string("filename={") + path + "} classes={api=5 warning=2 memory=2}";
    VKC_TRY(core) { vkc_set_logg_options(core, opts.c_str()); }
    ASSERT_EQ(VKC_CATCH(core), 0) << vkc_get_errmsg(core);

    // The host's level exists before vkc_enter_api, so it is level 0 and the TRY below is level 1.
    vkc_jmpbuf *host = vkc_jbuf(core, 1);
    if (setjmp(host->jbuf) == 0) {
        vkc_enter_api(core, "ZORV_demo");
        vkc_warning(core, 1430, "opt", NULL, NULL, NULL);
        vkc_set_errmsg(core, 1100, "soft", NULL, NULL, NULL);
        vkc_free(core, vkc_malloc(core, 7, "zorv_demo_alloc"));
        vkc_malloc_tmp(core, 3, NULL, NULL, "zorv_demo_tmp");
        // The raise inside level 1 logs a nested exception, then a longjmp at level 2 and a catch
        // at level 1; the rethrow logs the last exception and the external longjmp to level 0.
        VKC_TRY(core) { vkc_error(core, 1202, "inner", NULL, NULL, NULL); }
        if (VKC_CATCH(core)) vkc_rethrow(core);
    }
    // The rethrown error reaches the host's level, and the catch reports 1.
    EXPECT_EQ(vkc_catch_extern(core), 1);
    vkc_delete_core(core);
    EXPECT_EQ(c.live, 0);

    // The log is read back after deletion, once the core has closed the file, and then the file is
    // removed.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    std::string log = ss.str();
    expect_in_order(log, {
        "[TRY to level 0]\n",
        "[Warning message 1430: \"Option 'opt' ignored (doesn't have any effect)\"]\n",
        "[Reason for error message 1100: \"Parameter 'soft' is empty\"]\n",
        "\ttry to malloc 7 bytes\n",
        "malloced, size=7, called from \"zorv_demo_alloc\"\n",
        " freed\n",
        "\tTemporary memory ",
        "[TRY to level 1]\n",
        "[Nested exception 1202 in ZORV_demo][\"Unknown key 'inner'\"]\n\n",
        "[LONGJMP internal at level 2]\n",
        "[CATCH intern at level 1]\n",
        "[Last exception 1202 in ZORV_demo][\"Unknown key 'inner'\"]\n\n",
        "[LONGJMP external at level 1]\n",
        "[CATCH at level 0]\n",
        "\tDisabled timeout interrupt routine\n",
    });
    /* The deletion's time stamp follows, then nothing of the core. */
    size_t ts = log.rfind("\n[20");
    // ts is the last line that starts with "[20"; the check below needs the host's catch line to
    // come before it.
    ASSERT_NE(ts, std::string::npos);
    EXPECT_LT(log.rfind("[CATCH at level 0]"), ts);
}

/* ======================================================================
 * API entry and exit
 * ====================================================================== */

TEST_F(CoreTest, ApiNames)
{
    // With objorient set, the name loses everything up to and including its first underscore, and
    // a name without one stays whole; a newline at the front or right after the prefix is dropped;
    // 40 characters are cut to 31; with binding "C#" the trailing 2 of ZORV_new2 goes, but a name
    // that is only "2" stays.
    std::string n40(40, 'n');
    struct {
        int objorient;
        const char *binding;
        const char *name;
        std::string want;
    } cases[] = {
        {0, NULL, "ZORV_open_document", "ZORV_open_document"},
        {1, NULL, "ZORV_open_document", "open_document"},
        {1, NULL, "nounderscore", "nounderscore"},
        {0, NULL, "\nZORV_x", "ZORV_x"},
        {1, NULL, "ZORV_\nx", "x"},
        {0, NULL, n40.c_str(), std::string(31, 'n')},
        {0, "C#", "ZORV_new2", "ZORV_new"},
        {1, "C#", "ZORV_new2", "new"},
        {0, NULL, "ZORV_new2", "ZORV_new2"},
        {0, "C#", "2", "2"},
    };
    for (auto &tc : cases) {
        // The two fields are set directly, without any setter.
        core->objorient = tc.objorient;
        core->binding = (char *)tc.binding;
        // A soft error before each entry; the successful entry must reset the number to 0.
        vkc_set_errmsg(core, 1100, "x", NULL, NULL, NULL);
        EXPECT_EQ(vkc_enter_api(core, tc.name), 1);
        EXPECT_EQ(vkc_get_apiname(core), tc.want) << tc.name;
        EXPECT_EQ(vkc_get_errnum(core), 0);
        // Each entry is matched by an exit with flag 1, keeping the calls balanced.
        vkc_exit_api_logg_impl(core, 1, "[%d]\n", 0);
    }
    // Restored before TearDown deletes the core, since binding points at a string literal.
    core->binding = NULL;
    core->objorient = 0;
}

TEST(CoreApi, CheckContext)
{
    // A non-NULL pointer that is not a core is accepted here.
    EXPECT_EQ(vkc_check_context(&g_handled, "ZORV_x"), 1);
    ::testing::internal::CaptureStderr();
    // A NULL context returns 0 and writes one line to stderr with the API name.
    EXPECT_EQ(vkc_check_context(NULL, "ZORV_open_document"), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    char want[128];
    // The expected text formats NULL with %p, so it matches whatever form the C library prints for
    // a null pointer.
    snprintf(want, sizeof want, "ZORV_open_document: *** Library context pointer %p is invalid ***\n", (void *)NULL);
    EXPECT_EQ(err, want);
}

TEST_F(CoreTest, UnbalancedStackAtExit)
{
    /* Warning mode: the level is repaired, the error state untouched. */
    vkc_jmpbuf *host = vkc_jbuf(core, 1);
    (void)host;
    // The host's level was opened without setjmp; nothing in this half raises, so it is never
    // jumped to.
    vkc_enter_api(core, "ZORV_t");
    // The extra level is left open, so the stack is one level higher at exit than at entry.
    vkc_jbuf(core, 0); /* left open by mistake */
    // Outside self-check mode the exit closes the stray level and leaves the number at 0.
    vkc_exit_api_logg_impl(core, 1, NULL);
    EXPECT_EQ(vkc_get_errnum(core), 0);
    // Only the host's level is left, so vkc_catch_extern closes it and reports no error.
    EXPECT_EQ(vkc_catch_extern(core), 0); /* pops the host level */
    EXPECT_TRUE(g_handled.empty());
    // With the stack empty, vkc_exit_try underflows and makes one handler call.
    vkc_exit_try(core); /* the stack is empty again */
    EXPECT_EQ(g_handled.size(), 1u);
    g_handled.clear();

    /* Self-check mode: error 1969 reaches the host's level. */
    core->kqzrun = 1;
    // kqzrun has been set directly, so the same unbalanced exit now raises 1969 to this level.
    host = vkc_jbuf(core, 1);
    if (setjmp(host->jbuf) == 0) {
        vkc_enter_api(core, "ZORV_t");
        vkc_jbuf(core, 0);
        // The exit sees entry level 0 and exit level 1, the numbers the message reports.
        vkc_exit_api_logg_impl(core, 1, NULL);
    }
    EXPECT_EQ(vkc_catch_extern(core), 1);
    // The API name from the entry is kept, and the handler is not called because the host's level
    // catches the error.
    EXPECT_EQ(vkc_get_errnum(core), 1969);
    EXPECT_STREQ(vkc_get_errmsg(core), "Exception stack unbalanced at API exit (entry level 0, exit level 1)");
    EXPECT_STREQ(vkc_get_apiname(core), "ZORV_t");
    EXPECT_TRUE(g_handled.empty());
}

} // namespace
