/* Tests of the core containers: chunked vectors (growth, resize, stack use,
 * sorting and searching against the standard containers), handle vectors
 * (slot reuse order, bounds), bit vectors, and the keyword-table lookups.
 * A counting host allocator checks chunk allocations and leaks. */
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"

namespace {

using zt::raised;

class ContainTest : public ::testing::Test {
protected:
    zt::LiveCount alloc;
    vkc_core *core = NULL;
    long baseline = 0;

    void SetUp() override
    {
        alloc.trace = true;
        core = zt::new_core(&alloc, NULL, "1.0.0", "1");
        ASSERT_NE(core, nullptr);
        baseline = alloc.live;
        alloc.fresh.clear();
        alloc.resized.clear();
    }
    void TearDown() override
    {
        /* every container made by a test has been deleted by now */
        EXPECT_EQ(alloc.live, baseline) << "leaked blocks";
        vkc_delete_core(core);
        EXPECT_EQ(alloc.live, 0);
    }
    int mallocs(const char *caller) { return alloc.fresh[caller]; }
    int reallocs(const char *caller) { return alloc.resized[caller]; }
    std::string msg() { return vkc_get_errmsg(core); }
};

/* ---- item types ---- */

struct Rec {
    int value;
    int tag;
};

int g_reclaims;
std::vector<int> g_released; /* values of released items, in order */

void rec_reclaim(void *item)
{
    g_reclaims++;
    ((Rec *) item)->value = -1;
    ((Rec *) item)->tag = 0x5a5a;
}

void rec_release(void *context, void *item)
{
    (void) context;
    g_released.push_back(((Rec *) item)->value);
}

int g_compares;
int rec_cmp(const void *a, const void *b)
{
    g_compares++;
    int x = ((const Rec *) a)->value, y = ((const Rec *) b)->value;
    return x < y ? -1 : x > y ? 1 : 0;
}

const vkc_ced rec_ced = {sizeof(Rec), rec_reclaim, rec_release, rec_cmp};
const vkc_ced rec_nocmp_ced = {sizeof(Rec), rec_reclaim, rec_release, NULL};
const vkc_ced int_ced = {sizeof(int), NULL, NULL, NULL};

/* An item of odd size: exercises byte-wise exchange and unaligned slots. */
struct Odd {
    unsigned char key[3];
    unsigned char pad[10];
};
int odd_cmp(const void *a, const void *b)
{
    return memcmp(((const Odd *) a)->key, ((const Odd *) b)->key, 3);
}
const vkc_ced odd_ced = {sizeof(Odd), NULL, NULL, odd_cmp};

void reset_counters()
{
    g_reclaims = 0;
    g_compares = 0;
    g_released.clear();
}

/* ======================================================================
 * chunked vector
 * ====================================================================== */

TEST_F(ContainTest, VtrDefaultsAndStablePointers)
{
    vkc_vtr_parms p;
    vkc_vtr_dflt_parms(&p);
    EXPECT_EQ(p.init_size, 0);
    EXPECT_EQ(p.chunk_size, 100);
    EXPECT_EQ(p.ctab_incr, 10);

    reset_counters();
    vkc_vtr *v = vkc_vtr_new(core, &rec_ced, NULL, NULL);
    std::vector<Rec *> first;
    for (int i = 0; i < 100; i++) {
        Rec *r = (Rec *) vkc__vtr_push(v);
        r->value = i;
        first.push_back(r);
    }
    EXPECT_EQ(mallocs("zorv_vkc__vtr_push"), 1);
    vkc_vtr_push(v, Rec).value = 100;
    EXPECT_EQ(vkc_vtr_size(v), 101);
    EXPECT_EQ(g_reclaims, 101);
    EXPECT_EQ(mallocs("zorv_vkc__vtr_push"), 2);   /* two chunks */
    EXPECT_EQ(mallocs("vkc_vtr_grow_ctab"), 1);    /* one table of 10 slots */
    EXPECT_EQ(reallocs("vkc_vtr_grow_ctab"), 0);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(first[i], vkc__vtr_at(v, i));
        EXPECT_EQ(first[i]->value, i);
    }
    EXPECT_EQ(vkc_vtr_at(v, 100, Rec).value, 100);
    EXPECT_EQ(((Rec *) vkc__vtr_top(v))->value, 100);

    /* pushing on to 1001 items enlarges the table once by the increment */
    for (int i = 101; i < 1001; i++) vkc_vtr_push(v, Rec).value = i;
    EXPECT_EQ(reallocs("vkc_vtr_grow_ctab"), 1);
    EXPECT_EQ(first[0], vkc__vtr_at(v, 0));

    reset_counters();
    vkc_vtr_delete(v);
    ASSERT_EQ(g_released.size(), 1001u); /* in index order */
    for (int i = 0; i < 1001; i++) EXPECT_EQ(g_released[i], i);
}

TEST_F(ContainTest, VtrResizeReleasesDownwardAndReusesChunks)
{
    reset_counters();
    vkc_vtr *v = vkc_vtr_new(core, &rec_ced, NULL, NULL);
    vkc_vtr_resize(v, 250);
    EXPECT_EQ(g_reclaims, 250);
    EXPECT_EQ(mallocs("zorv_vkc_vtr_resize"), 3);
    for (int i = 0; i < 250; i++) vkc_vtr_at(v, i, Rec).value = i;

    vkc_vtr_resize(v, 0);
    ASSERT_EQ(g_released.size(), 250u);
    for (int i = 0; i < 250; i++) EXPECT_EQ(g_released[i], 249 - i);
    EXPECT_EQ(vkc_vtr_size(v), 0);

    reset_counters();
    vkc_vtr_resize(v, 250);
    EXPECT_EQ(g_reclaims, 250);
    EXPECT_EQ(mallocs("zorv_vkc_vtr_resize"), 3); /* no new chunk */
    vkc_vtr_resize(v, 250);                         /* same count: nothing */
    EXPECT_EQ(g_reclaims, 250);
    vkc_vtr_delete(v);
}

TEST_F(ContainTest, VtrResizeKeepsChunksReservedByPushes)
{
    /* Pushes make a table of 10 slots and four chunks; shrinking and then
     * growing to a count that needs only two chunks must keep all of them. */
    vkc_vtr *v = vkc_vtr_new(core, &int_ced, NULL, NULL);
    for (int i = 0; i < 350; i++) vkc_vtr_push(v, int) = i;
    EXPECT_EQ(mallocs("zorv_vkc__vtr_push"), 4);
    vkc_vtr_resize(v, 50);
    vkc_vtr_resize(v, 120);
    EXPECT_EQ(vkc_vtr_size(v), 120);
    for (int i = 120; i < 350; i++) vkc_vtr_push(v, int) = i;
    vkc_vtr_resize(v, 1000);
    EXPECT_EQ(mallocs("zorv_vkc__vtr_push"), 4);   /* chunks 0-3 reused */
    EXPECT_EQ(mallocs("zorv_vkc_vtr_resize"), 6);  /* chunks 4-9 */
    for (int i = 0; i < 50; i++) EXPECT_EQ(vkc_vtr_at(v, i, int), i);
    vkc_vtr_delete(v); /* the fixture checks that no chunk leaked */
}

TEST_F(ContainTest, VtrInitialCountAndParms)
{
    reset_counters();
    vkc_vtr_parms p = {7, 3, 1};
    vkc_vtr *v = vkc_vtr_new(core, &rec_ced, NULL, &p);
    EXPECT_EQ(vkc_vtr_size(v), 7);
    EXPECT_EQ(g_reclaims, 7);
    EXPECT_EQ(mallocs("zorv_vkc_vtr_resize"), 3);
    for (int i = 0; i < 20; i++) vkc_vtr_push(v, Rec).value = i;
    EXPECT_EQ(vkc_vtr_size(v), 27);
    vkc_vtr_delete(v);
}

TEST_F(ContainTest, VtrStackAndIndexErrors)
{
    vkc_vtr *v = vkc_vtr_new(core, &int_ced, NULL, NULL);
    EXPECT_EQ(vkc__vtr_top(v), nullptr);
    EXPECT_EQ(raised(core, [&] { vkc_vtr_pop(v); }), 1928);
    EXPECT_EQ(msg(), "Stack underflow in function zorv_vkc_vtr_pop");

    for (int i = 0; i < 5; i++) vkc_vtr_push(v, int) = i;
    const struct {
        int index;
        const char *text;
    } bad[] = {{-1, "-1"}, {5, "5"}, {INT_MIN, "-2147483648"}, {INT_MAX, "2147483647"}};
    for (const auto &b : bad) {
        EXPECT_EQ(raised(core, [&] { vkc__vtr_at(v, b.index); }), 1922) << b.index;
        EXPECT_EQ(msg(), std::string("Illegal array index ") + b.text + " in function zorv_vkc__vtr_at");
    }
    EXPECT_EQ(raised(core, [&] { vkc_vtr_remove(v, 5, 1); }), 1922);
    EXPECT_NE(msg().find("zorv_vkc_vtr_remove"), std::string::npos);
    EXPECT_EQ(raised(core, [&] { vkc_vtr_resize(v, -1); }), 1926);
    EXPECT_NE(msg().find("vkx_contain"), std::string::npos);
    EXPECT_EQ(vkc_vtr_size(v), 5); /* unchanged by the failures */

    vkc_vtr_pop(v);
    EXPECT_EQ(*(int *) vkc__vtr_top(v), 3);
    vkc_vtr_delete(v);
}

TEST_F(ContainTest, VtrBadChunkSizeAndOverflow)
{
    vkc_vtr_parms zero = {0, 0, 10};
    vkc_vtr *v = vkc_vtr_new(core, &int_ced, NULL, &zero);
    EXPECT_EQ(raised(core, [&] { vkc__vtr_push(v); }), 1926);
    EXPECT_EQ(raised(core, [&] { vkc_vtr_resize(v, 3); }), 1926);
    EXPECT_EQ(vkc_vtr_size(v), 0);
    vkc_vtr_delete(v);

    vkc_vtr_parms noincr = {0, 10, 0};
    v = vkc_vtr_new(core, &int_ced, NULL, &noincr);
    EXPECT_EQ(raised(core, [&] { vkc__vtr_push(v); }), 1926);
    vkc_vtr_delete(v);

    /* chunk size times item size beyond the address space: refused before
     * anything is allocated, never wrapped around */
    const vkc_ced huge_ced = {SIZE_MAX / 4, NULL, NULL, NULL};
    vkc_vtr_parms p = {1, 1000, 10};
    EXPECT_EQ(raised(core, [&] { vkc_vtr_new(core, &huge_ced, NULL, &p); }), 1000);

    /* a handle vector whose capacity would pass INT_MAX */
    vkc_hvtr_parms hp = {INT_MAX / 2, 10};
    vkc_hvtr *hv = vkc_hvtr_new(core, &int_ced, NULL, &hp);
    EXPECT_EQ(raised(core, [&] { vkc_hvtr_reclaim_item(hv); }), 1000);
    EXPECT_EQ(vkc_hvtr_size(hv), 0);
    vkc_hvtr_delete(hv);
}

TEST_F(ContainTest, VtrCreationFailureFreesEverything)
{
    /* fail each allocation of a creation with an initial count in turn */
    vkc_vtr_parms p = {250, 100, 2};
    for (long k = 1; k <= 8; k++) {
        reset_counters();
        long live = alloc.live;
        alloc.failat = alloc.calls + k;
        vkc_vtr *v = NULL;
        int rc = raised(core, [&] { v = vkc_vtr_new(core, &rec_ced, NULL, &p); });
        alloc.failat = 0;
        if (rc == 0) {
            vkc_vtr_delete(v);
            break;
        }
        EXPECT_EQ(rc, 1000) << k;
        EXPECT_EQ(alloc.live, live) << k;
        /* every item that was made was released again */
        EXPECT_EQ((int) g_released.size(), g_reclaims) << k;
    }
}

TEST_F(ContainTest, VtrPushFailureCountsNoItem)
{
    vkc_vtr_parms p = {0, 2, 10};
    vkc_vtr *v = vkc_vtr_new(core, &int_ced, NULL, &p);
    vkc_vtr_push(v, int) = 1;
    vkc_vtr_push(v, int) = 2;
    alloc.failat = alloc.calls + 1;
    EXPECT_EQ(raised(core, [&] { vkc__vtr_push(v); }), 1000);
    alloc.failat = 0;
    EXPECT_EQ(vkc_vtr_size(v), 2);
    vkc_vtr_push(v, int) = 3;
    EXPECT_EQ(vkc_vtr_at(v, 2, int), 3);
    vkc_vtr_delete(v);
}

TEST_F(ContainTest, VtrNoCompare)
{
    vkc_vtr *v = vkc_vtr_new(core, &rec_nocmp_ced, NULL, NULL);
    int vals[] = {3, 1, 2};
    for (int x : vals) vkc_vtr_push(v, Rec).value = x;
    vkc_vtr_sort(v);
    for (int i = 0; i < 3; i++) EXPECT_EQ(vkc_vtr_at(v, i, Rec).value, vals[i]);
    Rec key = {1, 0};
    EXPECT_EQ(vkc_vtr_bsearch(v, &key), -1);
    EXPECT_EQ(vkc_vtr_linsearch(v, &key), -1);
    EXPECT_EQ(vkc_vtr_linsearch_c(v, &key, rec_cmp), 1);
    vkc_vtr_delete(v);
}

TEST_F(ContainTest, VtrSortSmallCases)
{
    vkc_vtr *v = vkc_vtr_new(core, &rec_ced, NULL, NULL);
    vkc_vtr_push(v, Rec).value = 2;
    vkc_vtr_push(v, Rec).value = 1;
    g_compares = 0;
    vkc_vtr_sort(v);
    EXPECT_EQ(g_compares, 1);
    EXPECT_EQ(vkc_vtr_at(v, 0, Rec).value, 1);
    EXPECT_EQ(vkc_vtr_at(v, 1, Rec).value, 2);

    /* three ordered items with tags: they end where they started */
    vkc_vtr_push(v, Rec).value = 3;
    for (int i = 0; i < 3; i++) vkc_vtr_at(v, i, Rec).tag = 100 + i;
    vkc_vtr_sort(v);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(vkc_vtr_at(v, i, Rec).value, i + 1);
        EXPECT_EQ(vkc_vtr_at(v, i, Rec).tag, 100 + i);
    }

    /* every order of three distinct items (all median-of-three branches) */
    int perms[6][3] = {{1, 2, 3}, {1, 3, 2}, {2, 1, 3}, {2, 3, 1}, {3, 1, 2}, {3, 2, 1}};
    for (auto &pm : perms) {
        for (int i = 0; i < 3; i++) vkc_vtr_at(v, i, Rec).value = pm[i];
        vkc_vtr_sort(v);
        for (int i = 0; i < 3; i++) EXPECT_EQ(vkc_vtr_at(v, i, Rec).value, i + 1);
    }
    vkc_vtr_delete(v);
}

TEST_F(ContainTest, VtrSortAndSearchMatchStd)
{
    std::mt19937 rng(12345);
    vkc_vtr_parms p = {0, 7, 3}; /* small chunks: items cross chunk borders */
    for (int round = 0; round < 60; round++) {
        int n = (int) (rng() % 600);
        int range = 1 + (int) (rng() % (round % 3 == 0 ? 5 : 1000)); /* many duplicates at times */
        int shape = round % 4; /* random, sorted, reversed, all equal */
        vkc_vtr *v = vkc_vtr_new(core, &rec_ced, NULL, &p);
        std::vector<int> ref;
        for (int i = 0; i < n; i++) {
            int x = shape == 0 ? (int) (rng() % range) : shape == 1 ? i : shape == 2 ? n - i : 7;
            ref.push_back(x);
            vkc_vtr_push(v, Rec).value = x;
        }
        vkc_vtr_sort(v);
        std::sort(ref.begin(), ref.end());
        for (int i = 0; i < n; i++) ASSERT_EQ(vkc_vtr_at(v, i, Rec).value, ref[i]) << round;

        for (int k = -1; k <= range + 1; k += 1 + range / 50) {
            Rec key = {k, 0};
            int idx = vkc_vtr_bsearch(v, &key);
            bool present = std::binary_search(ref.begin(), ref.end(), k);
            if (present) {
                ASSERT_GE(idx, 0);
                EXPECT_EQ(vkc_vtr_at(v, idx, Rec).value, k);
            } else {
                EXPECT_EQ(idx, -1);
            }
            int first = vkc_vtr_linsearch(v, &key);
            int last = vkc_vtr_revsearch_c(v, &key, rec_cmp);
            auto lo = std::lower_bound(ref.begin(), ref.end(), k);
            auto hi = std::upper_bound(ref.begin(), ref.end(), k);
            EXPECT_EQ(first, present ? (int) (lo - ref.begin()) : -1);
            EXPECT_EQ(last, present ? (int) (hi - ref.begin()) - 1 : -1);
        }
        vkc_vtr_delete(v);
    }
}

TEST_F(ContainTest, VtrSortOddItemSize)
{
    std::mt19937 rng(7);
    vkc_vtr_parms p = {0, 5, 2};
    vkc_vtr *v = vkc_vtr_new(core, &odd_ced, NULL, &p);
    std::vector<std::string> ref;
    for (int i = 0; i < 500; i++) {
        Odd &o = vkc_vtr_push(v, Odd);
        for (int j = 0; j < 3; j++) o.key[j] = (unsigned char) ('a' + rng() % 4);
        memset(o.pad, o.key[0], sizeof(o.pad));
        ref.push_back(std::string((const char *) o.key, 3));
    }
    vkc_vtr_sort(v);
    std::sort(ref.begin(), ref.end());
    for (int i = 0; i < 500; i++) {
        const Odd &o = vkc_vtr_at(v, i, Odd);
        EXPECT_EQ(std::string((const char *) o.key, 3), ref[i]);
        EXPECT_EQ(o.pad[9], o.key[0]); /* moved as a whole */
    }
    void *arr = vkc__vtr_to_array(v);
    for (int i = 0; i < 500; i++) EXPECT_EQ(memcmp(&vkc_vtr_at(v, i, Odd), (char *) arr + i * sizeof(Odd), sizeof(Odd)), 0);
    vkc_free(core, arr);
    vkc_vtr_delete(v);
}

/* A compare that is no order at all must not make the sort leave the range. */
int chaos_cmp(const void *a, const void *b)
{
    (void) a;
    (void) b;
    return (rand() % 3) - 1;
}

TEST_F(ContainTest, VtrSortInconsistentCompareStaysInRange)
{
    vkc_vtr_parms p = {0, 16, 4};
    vkc_vtr *v = vkc_vtr_new(core, &int_ced, NULL, &p);
    std::multiset<int> before;
    for (int i = 0; i < 300; i++) {
        vkc_vtr_push(v, int) = i;
        before.insert(i);
    }
    srand(3);
    for (int r = 0; r < 20; r++) vkc_vtr_sort_c(v, chaos_cmp);
    std::multiset<int> after;
    for (int i = 0; i < 300; i++) after.insert(vkc_vtr_at(v, i, int));
    EXPECT_EQ(before, after); /* a permutation of the same items */
    vkc_vtr_delete(v);
}

struct ForeachState {
    std::vector<int> seen;
    int stop_at;
    void *context;
};

void collect_fn(void *context, void *item, void *ud)
{
    ForeachState *s = (ForeachState *) ud;
    s->context = context;
    s->seen.push_back(*(int *) item);
}

int collect_cond_fn(void *context, void *item, void *ud)
{
    collect_fn(context, item, ud);
    return *(int *) item != ((ForeachState *) ud)->stop_at;
}

TEST_F(ContainTest, VtrForeachRemoveToArray)
{
    int ctx;
    vkc_vtr *v = vkc_vtr_new(core, &int_ced, &ctx, NULL);
    EXPECT_EQ(vkc__vtr_to_array(v), nullptr);
    for (int i = 0; i < 10; i++) vkc_vtr_push(v, int) = i;

    ForeachState s = {{}, 4, NULL};
    vkc_vtr_foreach(v, collect_fn, &s);
    EXPECT_EQ(s.seen, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(s.context, &ctx);
    s.seen.clear();
    vkc_vtr_foreach_cond(v, collect_cond_fn, &s);
    EXPECT_EQ(s.seen, std::vector<int>({0, 1, 2, 3, 4}));

    vkc_vtr_remove(v, 2, 3); /* 0 1 5 6 7 8 9 */
    ASSERT_EQ(vkc_vtr_size(v), 7);
    int want[] = {0, 1, 5, 6, 7, 8, 9};
    int *arr = (int *) vkc__vtr_to_array(v);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(vkc_vtr_at(v, i, int), want[i]);
        EXPECT_EQ(arr[i], want[i]);
    }
    vkc_free(core, arr);
    vkc_vtr_remove(v, 5, INT_MAX); /* reaches the end: count becomes 5 */
    EXPECT_EQ(vkc_vtr_size(v), 5);
    vkc_vtr_remove(v, 0, 0);
    EXPECT_EQ(vkc_vtr_size(v), 5);
    EXPECT_EQ(raised(core, [&] { vkc_vtr_remove(v, 1, -1); }), 1926);
    vkc_vtr_delete(v);

    /* default context is the core */
    v = vkc_vtr_new(core, &int_ced, NULL, NULL);
    vkc_vtr_push(v, int) = 1;
    vkc_vtr_foreach(v, collect_fn, &s);
    EXPECT_EQ(s.context, (void *) core);
    vkc_vtr_delete(v);
}

int g_live_items; /* reclaimed minus released */
void live_reclaim(void *item)
{
    g_live_items++;
    *(int *) item = -7;
}
void live_release(void *context, void *item)
{
    (void) context;
    (void) item;
    g_live_items--;
}
const vkc_ced live_ced = {sizeof(int), live_reclaim, live_release, NULL};

TEST_F(ContainTest, VtrRandomOperationsMatchStdVector)
{
    std::mt19937 rng(99);
    vkc_vtr_parms p = {0, 13, 2};
    g_live_items = 0;
    vkc_vtr *v = vkc_vtr_new(core, &live_ced, NULL, &p);
    std::vector<int> ref;
    int removed_unreleased = 0;
    for (int step = 0; step < 20000; step++) {
        int op = (int) (rng() % 10);
        if (op < 5) {
            int x = (int) rng();
            int &slot = vkc_vtr_push(v, int);
            ASSERT_EQ(slot, -7);
            slot = x;
            ref.push_back(x);
        } else if (op < 7) {
            if (ref.empty()) {
                ASSERT_EQ(raised(core, [&] { vkc_vtr_pop(v); }), 1928);
            } else {
                vkc_vtr_pop(v);
                ref.pop_back();
            }
        } else if (op == 7) {
            int n = (int) (rng() % 400);
            size_t old = ref.size();
            vkc_vtr_resize(v, n);
            ref.resize(n, -7);
            (void) old;
        } else if (op == 8 && !ref.empty()) {
            int i = (int) (rng() % ref.size());
            int n = (int) (rng() % 20);
            int gone = std::min<int>(n, (int) ref.size() - i);
            vkc_vtr_remove(v, i, n);
            ref.erase(ref.begin() + i, ref.begin() + i + gone);
            removed_unreleased += gone;
        } else if (!ref.empty()) {
            int i = (int) (rng() % ref.size());
            ASSERT_EQ(vkc_vtr_at(v, i, int), ref[i]);
        }
        ASSERT_EQ(vkc_vtr_size(v), (int) ref.size());
        ASSERT_EQ(g_live_items, (int) ref.size() + removed_unreleased);
    }
    for (size_t i = 0; i < ref.size(); i++) ASSERT_EQ(vkc_vtr_at(v, (int) i, int), ref[i]);
    vkc_vtr_delete(v);
    EXPECT_EQ(g_live_items, removed_unreleased);
}

/* ======================================================================
 * handle vector
 * ====================================================================== */

TEST_F(ContainTest, HvtrSlotOrderAndReuse)
{
    vkc_hvtr_parms p;
    vkc_hvtr_dflt_parms(&p);
    EXPECT_EQ(p.chunk_size, 100);
    EXPECT_EQ(p.ctab_incr, 10);

    vkc_hvtr *hv = vkc_hvtr_new(core, &rec_ced, NULL, NULL);
    EXPECT_EQ(vkc_hvtr_size(hv), 0);
    for (int i = 0; i < 4; i++) EXPECT_EQ(vkc_hvtr_reclaim_item(hv), i);
    vkc_hvtr_release_item(hv, 3);
    /* reclaimed 0, 1, 2; release 0 then 2: the next reclaims give 2, then 0 */
    vkc_hvtr_release_item(hv, 0);
    vkc_hvtr_release_item(hv, 2);
    EXPECT_EQ(vkc_hvtr_reclaim_item(hv), 2);
    EXPECT_EQ(vkc_hvtr_reclaim_item(hv), 0);
    EXPECT_EQ(vkc_hvtr_reclaim_item(hv), 3);
    EXPECT_EQ(vkc_hvtr_reclaim_item(hv), 4);
    vkc_hvtr_delete(hv);
}

TEST_F(ContainTest, HvtrBadIndexes)
{
    vkc_hvtr *hv = vkc_hvtr_new(core, &rec_ced, NULL, NULL);
    int a = vkc_hvtr_reclaim_item(hv);
    vkc_hvtr_at(hv, a, Rec).value = 42;
    vkc_hvtr_release_item(hv, a);
    EXPECT_EQ(raised(core, [&] { vkc_hvtr_release_item(hv, a); }), 1922);
    EXPECT_EQ(msg(), "Illegal array index 0 in function zorv_vkc_hvtr_release_item");
    EXPECT_EQ(vkc_hvtr_check_idx(hv, a), 0);

    const int bad[] = {-1, 1, 99, 100, 1000, INT_MAX, INT_MIN};
    for (int i : bad) {
        EXPECT_EQ(vkc_hvtr_check_idx(hv, i), 0) << i;
        EXPECT_EQ(raised(core, [&] { vkc__hvtr_at(hv, i); }), 1922) << i;
        EXPECT_NE(msg().find("zorv_vkc__hvtr_at"), std::string::npos);
        EXPECT_EQ(raised(core, [&] { vkc_hvtr_release_item(hv, i); }), 1922) << i;
    }
    int b = vkc_hvtr_reclaim_item(hv);
    EXPECT_EQ(b, a);
    EXPECT_EQ(vkc_hvtr_check_idx(hv, b), 1);
    vkc_hvtr_delete(hv);
}

TEST_F(ContainTest, HvtrChunkAndTableGrowth)
{
    vkc_hvtr *hv = vkc_hvtr_new(core, &int_ced, NULL, NULL);
    for (int i = 0; i < 100; i++) EXPECT_EQ(vkc_hvtr_reclaim_item(hv), i);
    EXPECT_EQ(mallocs("zorv_vkc_hvtr_reclaim_item"), 2); /* table of 10 records, one chunk */
    EXPECT_EQ(vkc_hvtr_reclaim_item(hv), 100);
    EXPECT_EQ(mallocs("zorv_vkc_hvtr_reclaim_item"), 3); /* second chunk only */
    EXPECT_EQ(reallocs("zorv_vkc_hvtr_reclaim_item"), 0);
    for (int i = 101; i < 1001; i++) EXPECT_EQ(vkc_hvtr_reclaim_item(hv), i);
    EXPECT_EQ(reallocs("zorv_vkc_hvtr_reclaim_item"), 1); /* 11th chunk needs 10 more records */
    EXPECT_EQ(vkc_hvtr_size(hv), 1001);
    vkc_hvtr_delete(hv);
}

TEST_F(ContainTest, HvtrSizeFollowsHighestIndex)
{
    vkc_hvtr *hv = vkc_hvtr_new(core, &int_ced, NULL, NULL);
    for (int i = 0; i < 5; i++) vkc_hvtr_reclaim_item(hv);
    vkc_hvtr_release_item(hv, 4);
    EXPECT_EQ(vkc_hvtr_size(hv), 4);
    vkc_hvtr_release_item(hv, 2);
    EXPECT_EQ(vkc_hvtr_size(hv), 4);
    vkc_hvtr_release_item(hv, 3);
    EXPECT_EQ(vkc_hvtr_size(hv), 2);
    vkc_hvtr_release_item(hv, 0);
    vkc_hvtr_release_item(hv, 1);
    EXPECT_EQ(vkc_hvtr_size(hv), 0);
    vkc_hvtr_delete(hv);
}

TEST_F(ContainTest, HvtrDeleteReleasesInUseAscending)
{
    reset_counters();
    int ctx;
    vkc_hvtr *hv = vkc_hvtr_new(core, &rec_ced, &ctx, NULL);
    for (int i = 0; i < 150; i++) vkc_hvtr_at(hv, vkc_hvtr_reclaim_item(hv), Rec).value = i;
    EXPECT_EQ(g_reclaims, 150);
    for (int i = 0; i < 150; i += 3) vkc_hvtr_release_item(hv, i);
    g_released.clear();
    vkc_hvtr_delete(hv);
    std::vector<int> want;
    for (int i = 0; i < 150; i++)
        if (i % 3 != 0) want.push_back(i);
    EXPECT_EQ(g_released, want);
}

/* Item sizes below the free-slot record and odd sizes */
TEST_F(ContainTest, HvtrSmallAndOddItems)
{
    const vkc_ced one = {1, NULL, NULL, NULL};
    const vkc_ced odd = {29, NULL, NULL, NULL};
    const vkc_ced *ceds[] = {&one, &odd};
    for (const vkc_ced *c : ceds) {
        vkc_hvtr_parms p = {7, 2};
        vkc_hvtr *hv = vkc_hvtr_new(core, c, NULL, &p);
        for (int i = 0; i < 50; i++) {
            int idx = vkc_hvtr_reclaim_item(hv);
            memset(vkc__hvtr_at(hv, idx), 0xAB, c->size);
        }
        for (int i = 0; i < 50; i += 2) vkc_hvtr_release_item(hv, i);
        for (int i = 48; i >= 0; i -= 2) EXPECT_EQ(vkc_hvtr_reclaim_item(hv), i);
        /* items never released keep every byte */
        for (int i = 1; i < 50; i += 2) {
            unsigned char *item = (unsigned char *) vkc__hvtr_at(hv, i);
            for (size_t b = 0; b < c->size; b++) ASSERT_EQ(item[b], 0xAB) << i;
        }
        vkc_hvtr_delete(hv);
    }
}

TEST_F(ContainTest, HvtrRandomMatchesModel)
{
    /* model: in-use set and the free list (front = most recently released) */
    std::mt19937 rng(2024);
    const int cs = 16;
    vkc_hvtr_parms p = {cs, 3};
    vkc_hvtr *hv = vkc_hvtr_new(core, &int_ced, NULL, &p);
    std::set<int> used;
    std::deque<int> freelist;
    int chunks = 0;
    for (int step = 0; step < 30000; step++) {
        if (used.empty() || rng() % 100 < 55) {
            int want;
            if (!freelist.empty()) {
                want = freelist.front();
                freelist.pop_front();
            } else {
                want = chunks * cs;
                for (int j = 1; j < cs; j++) freelist.push_back(want + j);
                chunks++;
            }
            int got = vkc_hvtr_reclaim_item(hv);
            ASSERT_EQ(got, want) << step;
            vkc_hvtr_at(hv, got, int) = got * 3;
            used.insert(got);
        } else {
            auto it = used.begin();
            std::advance(it, rng() % used.size());
            int idx = *it;
            ASSERT_EQ(vkc_hvtr_at(hv, idx, int), idx * 3);
            vkc_hvtr_release_item(hv, idx);
            used.erase(it);
            freelist.push_front(idx);
        }
        ASSERT_EQ(vkc_hvtr_size(hv), used.empty() ? 0 : *used.rbegin() + 1);
        if (step % 1000 == 0) {
            for (int i = -1; i <= chunks * cs; i++)
                ASSERT_EQ(vkc_hvtr_check_idx(hv, i), used.count(i) ? 1 : 0) << i;
        }
    }
    vkc_hvtr_delete(hv);
}

TEST_F(ContainTest, HvtrAllocationFailureLeavesVectorUsable)
{
    vkc_hvtr_parms p = {4, 1};
    vkc_hvtr *hv = vkc_hvtr_new(core, &int_ced, NULL, &p);
    for (int i = 0; i < 4; i++) vkc_hvtr_reclaim_item(hv);
    for (long k = 1; k <= 4; k++) {
        alloc.failat = alloc.calls + k;
        int got = -1;
        int rc = raised(core, [&] { got = vkc_hvtr_reclaim_item(hv); });
        alloc.failat = 0;
        if (rc == 0) {
            EXPECT_EQ(got, 4);
            break;
        }
        EXPECT_EQ(rc, 1000);
        EXPECT_EQ(vkc_hvtr_size(hv), 4);
        EXPECT_EQ(vkc_hvtr_check_idx(hv, 4), 0);
    }
    EXPECT_EQ(vkc_hvtr_reclaim_item(hv), 5);
    vkc_hvtr_delete(hv);
}

/* ======================================================================
 * bit vector
 * ====================================================================== */

void bits_fn(void *ud, int bit)
{
    ((std::vector<int> *) ud)->push_back(bit);
}

TEST_F(ContainTest, BvtrFilledGrowth)
{
    vkc_bvtr_parms p;
    vkc_bvtr_dflt_parms(&p);
    EXPECT_EQ(p.init_n_bits, 0);
    EXPECT_EQ(p.init_value, 0);
    EXPECT_EQ(p.chunk_size, 8000);
    EXPECT_EQ(p.ctab_incr, 10);

    p.init_value = 1;
    vkc_bvtr *bv = vkc_bvtr_new(core, &p);
    EXPECT_EQ(vkc_bvtr_size(bv), 0);
    vkc_bvtr_resize(bv, 9000);
    EXPECT_EQ(vkc_bvtr_size(bv), 9000);
    EXPECT_EQ(mallocs("zorv_vkc_bvtr_resize"), 3); /* table and two chunks of 250 words */
    for (int i = 0; i < 9000; i++) ASSERT_EQ(vkc_bvtr_getbit(bv, i), 1) << i;
    /* the capacity is two chunks: 16000 bits */
    EXPECT_EQ(vkc_bvtr_getbit(bv, 15999), 1);
    EXPECT_EQ(raised(core, [&] { vkc_bvtr_getbit(bv, 16000); }), 1922);
    EXPECT_EQ(msg(), "Illegal array index 16000 in function zorv_vkc_bvtr_getbit");
    EXPECT_EQ(raised(core, [&] { vkc_bvtr_setbit(bv, -1); }), 1922);
    EXPECT_NE(msg().find("zorv_vkc_bvtr_setbit"), std::string::npos);
    EXPECT_EQ(raised(core, [&] { vkc_bvtr_clrbit(bv, INT_MAX); }), 1922);
    EXPECT_NE(msg().find("zorv_vkc_bvtr_clrbit"), std::string::npos);
    EXPECT_EQ(raised(core, [&] { vkc_bvtr_resize(bv, -5); }), 1926);
    vkc_bvtr_delete(bv);
}

TEST_F(ContainTest, BvtrShrinkKeepsOldChunksRefillsNew)
{
    vkc_bvtr_parms p = {9000, 0, 8000, 10};
    vkc_bvtr *bv = vkc_bvtr_new(core, &p);
    vkc_bvtr_setbit(bv, 5);
    vkc_bvtr_setbit(bv, 8500);
    vkc_bvtr_setbit(bv, 7999);
    vkc_bvtr_resize(bv, 100); /* frees the second chunk */
    EXPECT_EQ(raised(core, [&] { vkc_bvtr_getbit(bv, 8000); }), 1922);
    EXPECT_EQ(vkc_bvtr_getbit(bv, 7999), 1); /* beyond the size, within the chunk */
    vkc_bvtr_resize(bv, 9000);
    EXPECT_EQ(vkc_bvtr_getbit(bv, 5), 1);
    EXPECT_EQ(vkc_bvtr_getbit(bv, 7999), 1);
    EXPECT_EQ(vkc_bvtr_getbit(bv, 8500), 0); /* new chunk, filled with 0 */
    std::vector<int> bits;
    vkc_bvtr_1bit_cb(bv, bits_fn, &bits);
    EXPECT_EQ(bits, std::vector<int>({5, 7999}));
    vkc_bvtr_resize(bv, 0);
    bits.clear();
    vkc_bvtr_1bit_cb(bv, bits_fn, &bits);
    EXPECT_TRUE(bits.empty());
    vkc_bvtr_delete(bv);
}

TEST_F(ContainTest, BvtrRandomMatchesStd)
{
    std::mt19937 rng(5);
    vkc_bvtr_parms p = {0, 0, 100, 10}; /* 4-word chunks */
    vkc_bvtr *bv = vkc_bvtr_new(core, &p);
    std::vector<bool> ref;
    int size = 0;
    for (int step = 0; step < 20000; step++) {
        int op = (int) (rng() % 10);
        if (op == 0) {
            int n = size + (int) (rng() % 300); /* growth only: new bits are 0 */
            vkc_bvtr_resize(bv, n);
            ref.resize(n, false);
            size = n;
        } else if (size > 0) {
            int b = (int) (rng() % size);
            if (op < 4)
                vkc_bvtr_setbit(bv, b), ref[b] = true;
            else if (op < 7)
                vkc_bvtr_clrbit(bv, b), ref[b] = false;
            else
                ASSERT_EQ(vkc_bvtr_getbit(bv, b), ref[b] ? 1 : 0);
        }
    }
    std::vector<int> bits, want;
    vkc_bvtr_1bit_cb(bv, bits_fn, &bits);
    for (int i = 0; i < size; i++)
        if (ref[i]) want.push_back(i);
    EXPECT_EQ(bits, want);
    vkc_bvtr_delete(bv);
}

TEST_F(ContainTest, BvtrCreationFailureFreesEverything)
{
    vkc_bvtr_parms p = {30000, 1, 8000, 10};
    for (long k = 1; k <= 8; k++) {
        long live = alloc.live;
        alloc.failat = alloc.calls + k;
        vkc_bvtr *bv = NULL;
        int rc = raised(core, [&] { bv = vkc_bvtr_new(core, &p); });
        alloc.failat = 0;
        if (rc == 0) {
            EXPECT_EQ(vkc_bvtr_getbit(bv, 29999), 1);
            vkc_bvtr_delete(bv);
            break;
        }
        EXPECT_EQ(rc, 1000);
        EXPECT_EQ(alloc.live, live);
    }
}

/* ======================================================================
 * keyword tables
 * ====================================================================== */

const vkc_keylist empty_keys[] = {{NULL, 0}};

const vkc_keylist enc_keys[] = {
    {"winansi", 1}, {"macroman", 2}, {"ansi", 1}, {"WinAnsi", 9}, {"\xC3\xA9t\xC3\xA9", 4}, {"none", VKC_NO_KEYCODE},
    {NULL, 0}};

const vkc_keylist perm_keys[] = {{"noprint", 4}, {"nomodify", 8}, {"nocopy", 16}, {"noannots", 32}, {NULL, 0}};

TEST_F(ContainTest, KeywordEmptyTable)
{
    const char *words[] = {"", "a", "winansi"};
    for (const char *w : words) {
        EXPECT_EQ(vkc_get_keycode(w, empty_keys), VKC_NO_KEYCODE);
        EXPECT_EQ(vkc_get_keycode_ci(w, empty_keys), VKC_NO_KEYCODE);
        EXPECT_EQ(vkc_get_int_keyword(w, empty_keys), nullptr);
    }
    EXPECT_EQ(vkc_get_keyword(0, empty_keys), nullptr);
    EXPECT_EQ(vkc_get_keyword(VKC_NO_KEYCODE, empty_keys), nullptr);
    EXPECT_EQ((unsigned) VKC_NO_KEYCODE, 0xB669FD2Eu);
}

TEST_F(ContainTest, KeywordLookups)
{
    const struct {
        const char *word;
        int exact;  /* vkc_get_keycode */
        int folded; /* vkc_get_keycode_ci */
    } cases[] = {
        {"winansi", 1, 1},
        {"Winansi", VKC_NO_KEYCODE, 1},   /* case only counts without folding */
        {"WinAnsi", 9, 1},                /* the first case-insensitive row wins */
        {"WINANSI", VKC_NO_KEYCODE, 1},
        {"winans", VKC_NO_KEYCODE, VKC_NO_KEYCODE},   /* prefix of a word */
        {"winansix", VKC_NO_KEYCODE, VKC_NO_KEYCODE}, /* word plus more */
        {"", VKC_NO_KEYCODE, VKC_NO_KEYCODE},
        {"\xC3\xA9t\xC3\xA9", 4, 4},
        {"\xC3\x89t\xC3\x89", VKC_NO_KEYCODE, VKC_NO_KEYCODE}, /* capital E acute is not folded */
        {"MacRoman", VKC_NO_KEYCODE, 2},
        {"none", VKC_NO_KEYCODE, VKC_NO_KEYCODE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vkc_get_keycode(c.word, enc_keys), c.exact) << c.word;
        EXPECT_EQ(vkc_get_keycode_ci(c.word, enc_keys), c.folded) << c.word;
    }
    /* the table's own pointer */
    EXPECT_EQ(vkc_get_int_keyword("Winansi", enc_keys), enc_keys[0].word);
    EXPECT_EQ(vkc_get_int_keyword("MACROMAN", enc_keys), enc_keys[1].word);
    EXPECT_EQ(vkc_get_int_keyword("winans", enc_keys), nullptr);
    /* synonyms: the first row with the code */
    EXPECT_STREQ(vkc_get_keyword(1, enc_keys), "winansi");
    EXPECT_STREQ(vkc_get_keyword(2, enc_keys), "macroman");
    EXPECT_EQ(vkc_get_keyword(3, enc_keys), nullptr);
}

TEST_F(ContainTest, KeywordMask)
{
    EXPECT_EQ(vkc_get_keymask_ci(core, "permissions", "nocopy noprint", perm_keys), 16 | 4);
    EXPECT_EQ(vkc_get_keymask_ci(core, "permissions", " \t NOCOPY\n\nnoPrint  nocopy ", perm_keys), 16 | 4);
    EXPECT_EQ(vkc_get_keymask_ci(core, "permissions", "", perm_keys), 0);
    EXPECT_EQ(vkc_get_keymask_ci(core, "permissions", "   ", perm_keys), 0);
    EXPECT_EQ(vkc_get_keymask_ci(core, "permissions", "\xEF\xBB\xBFnoannots", perm_keys), 32);

    vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
    EXPECT_EQ(vkc_get_keymask_ci(core, "permissions", "nocopy noprintx nomodify", perm_keys), VKC_NO_KEYCODE);
    EXPECT_EQ(vkc_get_errnum(core), 1414);
    EXPECT_EQ(msg(), "Option 'permissions' has bad keyword 'noprintx'");

    std::string longword(400, 'q');
    EXPECT_EQ(vkc_get_keymask_ci(core, "permissions", ("nocopy " + longword).c_str(), perm_keys), VKC_NO_KEYCODE);
    EXPECT_EQ(msg(), "Option 'permissions' has bad keyword '" + std::string(256, 'q') + "'");
}

TEST_F(ContainTest, KeywordMapKeycode)
{
    const int map[] = {1, 10, 2, 20, 1, 30, 3, VKC_NO_KEYCODE, VKC_NO_KEYCODE, 0};
    EXPECT_EQ(vkc_map_keycode(1, map), 10);
    EXPECT_EQ(vkc_map_keycode(2, map), 20);
    EXPECT_EQ(vkc_map_keycode(4, map), VKC_NO_KEYCODE);
    EXPECT_EQ(vkc_map_keycode(3, map), VKC_NO_KEYCODE); /* indistinguishable from a miss */
    const int empty[] = {VKC_NO_KEYCODE, 0};
    EXPECT_EQ(vkc_map_keycode(0, empty), VKC_NO_KEYCODE);
}

const vkc_keylist level_keys[] = {{"pdfa", 100}, {"PDFX", 200}, {"ua1", 300}, {"none", VKC_NO_KEYCODE}, {NULL, 0}};

TEST_F(ContainTest, KeywordWithNumber)
{
    const struct {
        const char *text;
        int flags;
        int code;
        int num;    /* -99: left untouched */
        int errnum; /* soft error recorded on a miss */
    } cases[] = {
        {"pdfa", 0, 100, -99, 0},
        {"PDFA", 0, 100, -99, 0},
        {"PDFA", 0x80, VKC_NO_KEYCODE, -1, 1414},
        {"pdfa2", 0, 100, 2, 0},
        {"PDFA12", 0, 100, 12, 0},
        {"pdfx4", 0x80, VKC_NO_KEYCODE, 4, 1414},
        {"PDFX4", 0x80, 200, 4, 0},
        {"ua1", 0, 300, -99, 0},             /* whole text first */
        {"ua12", 0, VKC_NO_KEYCODE, 12, 1414}, /* "ua" is no keyword */
        {"pdfa", 0, 100, -99, 0},
        {"pdfa0x1F", 0, 100, 31, 0},
        {"pdfa0x1F", 0x20, VKC_NO_KEYCODE, -1, 1410},
        {"pdfa2b", 0, VKC_NO_KEYCODE, -1, 1410},
        {"pdfa99999999999", 0, VKC_NO_KEYCODE, -1, 1410},
        {"pdfa17", 0x40, 100, 15, 0},
        {"pdfa18", 0x40, VKC_NO_KEYCODE, -1, 1410},
        {"none", 0, VKC_NO_KEYCODE, -1, 1414},
        {"none3", 0, VKC_NO_KEYCODE, 3, 1414},
        {"foo", 0, VKC_NO_KEYCODE, -1, 1414},
    };
    for (const auto &c : cases) {
        int num = -99;
        vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
        EXPECT_EQ(vkc_get_keycode_num(core, "level", c.text, c.flags, level_keys, &num), c.code) << c.text;
        EXPECT_EQ(num, c.num) << c.text;
        if (c.errnum != 0) {
            EXPECT_EQ(vkc_get_errnum(core), c.errnum) << c.text;
        }
    }
    int num;
    vkc_get_keycode_num(core, "level", "foo7", 0, level_keys, &num);
    EXPECT_EQ(msg(), "Option 'level' has bad keyword 'foo'");
    vkc_get_keycode_num(core, "level", "pdfa7z", 0, level_keys, &num);
    EXPECT_EQ(msg(), "Option 'level' has bad integer value '7z'");
}

} // namespace
