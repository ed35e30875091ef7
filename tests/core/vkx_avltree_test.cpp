/* Tests of the ordered sets (red-black trees of strings and object numbers),
 * the ordered-map template and the AVL set: order of walks, duplicates,
 * the red-black rules and height bound, destructors, allocation failures,
 * and randomized comparison with std::set and std::map. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"
#include "vkx_stl.h"

namespace {

using zt::raised;

// Each test gets its own core whose blocks are counted in alloc; TearDown compares the live count
// with baseline, so a test passes only if it frees everything it makes.
class OrderedSetTest : public ::testing::Test {
protected:
    zt::LiveCount alloc;
    vkc_core *core = NULL;
    // Taken right after the core is made, so the blocks the core itself holds are not taken for
    // leaks.
    long baseline = 0;

    void SetUp() override
    {
        core = zt::new_core(&alloc, NULL, "1.0.0", "1");
        ASSERT_NE(core, nullptr);
        baseline = alloc.live;
    }
    void TearDown() override
    {
        // Checked before the core is deleted: deleting it frees blocks that are inside baseline
        // and would drop the count below it.
        EXPECT_EQ(alloc.live, baseline) << "leaked blocks";
        vkc_delete_core(core);
    }
    // Copies s into a block from the core's allocator, so that a set that frees its keys brings
    // the live count back to where it was; the +1 holds the terminating NUL.
    char *dup(const char *s)
    {
        char *d = (char *) vkc_malloc(core, strlen(s) + 1, "test_dup");
        strcpy(d, s);
        return d;
    }
};

/* Checks the red-black rules below the header and returns the height;
 * black_height receives the black nodes on every root-to-leaf path. */
template <class N> int rb_check(N *header, size_t *count)
{
    // Walks depth first and returns the subtree height; it clears ok on a wrong parent link, a red
    // node with a red child, or different black counts on the two sides.
    struct Walk {
        static int go(N *n, N *parent, int *black, size_t *count, bool *ok)
        {
            // An empty child is a leaf: one black node and height 0; a lone black node thus
            // reports black 2 and height 1.
            if (n == NULL) {
                *black = 1;
                return 0;
            }
            if (n->parent != parent) *ok = false;
            if (n->color == VKC_RB_RED) {
                if ((n->left && n->left->color == VKC_RB_RED) || (n->right && n->right->color == VKC_RB_RED))
                    *ok = false;
            }
            int bl, br;
            int hl = go(n->left, n, &bl, count, ok);
            int hr = go(n->right, n, &br, count, ok);
            // Equal black counts on both sides of every node mean every root-to-leaf path has the
            // same count.
            if (bl != br) *ok = false;
            *black = bl + (n->color == VKC_RB_BLACK ? 1 : 0);
            (*count)++;
            return 1 + std::max(hl, hr);
        }
    };
    // The root hangs from the header's left link; the right link is expected to be the same and
    // the parent empty.
    N *root = header->left;
    EXPECT_EQ(header->left, header->right);
    EXPECT_EQ(header->parent, nullptr);
    if (root == NULL) return 0;
    EXPECT_EQ(root->color, VKC_RB_BLACK);
    bool ok = true;
    int black;
    *count = 0;
    // The header is passed as the root's parent, so the root's parent link must point back at it.
    int h = Walk::go(root, header, &black, count, &ok);
    EXPECT_TRUE(ok) << "red-black rules broken";
    return h;
}

// Red-black height limit 2·log2(n+1); for n = 1000 it is about 19.93, so height 19 passes and
// height 20 fails.
double height_bound(size_t n)
{
    return 2.0 * log2((double) n + 1.0);
}

/* ---- string set ---- */

TEST_F(OrderedSetTest, StringSetOrderAndDuplicates)
{
    vkc_string_uset *s = vkc_string_uset_new(core, vkc_string_uset_cmp);
    EXPECT_EQ(vkc_string_uset_insert(s, "b"), 1);
    EXPECT_EQ(vkc_string_uset_insert(s, "a"), 1);
    EXPECT_EQ(vkc_string_uset_insert(s, "c"), 1);
    EXPECT_EQ(vkc_string_uset_insert(s, "a"), 0);
    EXPECT_EQ(vkc_string_uset_size(s), 3u);

    std::string walk;
    // Walks start at the node after lb and stop on reaching ub, so neither bound is itself
    // visited.
    for (vkc_string_uset_node *n = vkc_string_uset_next(vkc_string_uset_lb(s)); n != vkc_string_uset_ub(s);
         n = vkc_string_uset_next(n))
        walk += n->key;
    EXPECT_EQ(walk, "abc");

    std::string back;
    for (vkc_string_uset_node *n = vkc_string_uset_prev(vkc_string_uset_ub(s)); n != vkc_string_uset_lb(s);
         n = vkc_string_uset_prev(n))
        back += n->key;
    EXPECT_EQ(back, "cba");

    vkc_string_uset_node *n;
    EXPECT_EQ(vkc_string_uset_find(s, &n, "c"), 1);
    EXPECT_STREQ(n->key, "c");
    EXPECT_EQ(vkc_string_uset_next(n), vkc_string_uset_ub(s)); /* successor of the last */
    // A miss returns 0 and sets the node pointer to null.
    EXPECT_EQ(vkc_string_uset_find(s, &n, "d"), 0);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(vkc_string_uset_count(s, "b"), 1);
    EXPECT_EQ(vkc_string_uset_count(s, "B"), 0);
    EXPECT_EQ(vkc_string_uset_find(s, &n, "a"), 1);
    EXPECT_EQ(vkc_string_uset_prev(n), vkc_string_uset_lb(s)); /* predecessor of the first */

    /* ins_it gives the node of the new or the existing element */
    vkc_string_uset_node *m;
    // A duplicate returns 0 with the stored node; the new "bb" sorts between "b" and "c".
    EXPECT_EQ(vkc_string_uset_ins_it(s, &m, "b"), 0);
    EXPECT_STREQ(m->key, "b");
    EXPECT_EQ(vkc_string_uset_ins_it(s, &m, "bb"), 1);
    EXPECT_STREQ(m->key, "bb");
    EXPECT_STREQ(vkc_string_uset_next(m)->key, "c");
    vkc_string_uset_delete(s);
}

TEST_F(OrderedSetTest, EmptySetBounds)
{
    // On an empty set both bounds are the same node, which is its own successor and predecessor;
    // deleting NULL is accepted.
    vkc_string_uset *s = vkc_string_uset_new_d_std(core);
    vkc_string_uset_node *h = vkc_string_uset_lb(s);
    EXPECT_EQ(h, vkc_string_uset_ub(s));
    EXPECT_EQ(vkc_string_uset_next(h), h);
    EXPECT_EQ(vkc_string_uset_prev(h), h);
    EXPECT_EQ(vkc_string_uset_size(s), 0u);
    EXPECT_EQ(vkc_string_uset_count(s, "x"), 0);
    vkc_string_uset_clear(s);
    vkc_string_uset_delete(s);
    vkc_string_uset_delete(NULL);
}

TEST_F(OrderedSetTest, ClearFreesKeysAndSetRefills)
{
    vkc_string_uset *s = vkc_string_uset_new_d_std(core);
    long before = alloc.live;
    for (int i = 0; i < 200; i++) {
        char buf[16];
        snprintf(buf, sizeof buf, "k%03d", i);
        char *k = dup(buf);
        ASSERT_EQ(vkc_string_uset_insert(s, k), 1);
    }
    /* a duplicate is not stored: its owner frees it */
    char *again = dup("k007");
    EXPECT_EQ(vkc_string_uset_insert(s, again), 0);
    vkc_free(core, again);
    // Each key costs two blocks, its node and its copy; the rejected duplicate was freed by the
    // caller, so it adds nothing.
    EXPECT_EQ(alloc.live, before + 400); /* 200 nodes and 200 keys */

    vkc_string_uset_clear(s);
    EXPECT_EQ(alloc.live, before);
    EXPECT_EQ(vkc_string_uset_size(s), 0u);
    EXPECT_EQ(vkc_string_uset_next(vkc_string_uset_lb(s)), vkc_string_uset_ub(s));

    // The set takes ownership of this copy, which the later delete frees.
    EXPECT_EQ(vkc_string_uset_insert(s, dup("again")), 1);
    EXPECT_EQ(vkc_string_uset_count(s, "again"), 1);
    vkc_string_uset_delete(s); /* frees the key as well: the fixture checks */
}

// Incremented once per node handed to the destructor by clear or delete.
int g_dtor_calls;
void counting_dtor(vkc_core *core, vkc_id_uset_node *node)
{
    (void) core;
    (void) node;
    g_dtor_calls++;
}

/* ---- object-number set ---- */

TEST_F(OrderedSetTest, AscendingInsertKeepsHeightBound)
{
    // Ascending input keeps inserting at the same end, the usual case that unbalances a plain
    // tree.
    const int sizes[] = {1, 2, 3, 7, 100, 1000, 5000};
    for (int n : sizes) {
        vkc_id_uset *s = vkc_id_uset_new_std(core);
        for (vkc_id i = 1; i <= n; i++) ASSERT_EQ(vkc_id_uset_insert(s, i), 1);
        size_t count = 0;
        int h = rb_check(vkc_id_uset_lb(s), &count);
        EXPECT_EQ(count, (size_t) n);
        EXPECT_LE(h, height_bound(n)) << n;
        vkc_id i = 1;
        for (vkc_id_uset_node *x = vkc_id_uset_next(vkc_id_uset_lb(s)); x != vkc_id_uset_ub(s); x = vkc_id_uset_next(x))
            EXPECT_EQ(x->key, i++);
        EXPECT_EQ(i, n + 1);
        vkc_id_uset_delete(s);
    }
    /* descending too */
    vkc_id_uset *s = vkc_id_uset_new_std(core);
    for (vkc_id i = 1000; i >= 1; i--) vkc_id_uset_insert(s, i);
    size_t count;
    EXPECT_LE(rb_check(vkc_id_uset_lb(s), &count), height_bound(1000));
    vkc_id_uset_delete(s);
}

TEST_F(OrderedSetTest, IdSetDestructorAndCompare)
{
    EXPECT_EQ(vkc_id_uset_cmp_id(1, 2), -1);
    EXPECT_EQ(vkc_id_uset_cmp_id(2, 2), 0);
    EXPECT_EQ(vkc_id_uset_cmp_id(INT64_MAX, INT64_MIN), 1); /* no subtraction overflow */

    g_dtor_calls = 0;
    vkc_id_uset *s = vkc_id_uset_new_d(core, vkc_id_uset_cmp_id, counting_dtor);
    // 7 and 50 share no factor, so i*7 % 50 visits each of 0..49 once (i = 1 gives 7, i = 8 gives
    // 6): 50 distinct keys, 50 destructor calls.
    for (vkc_id i = 0; i < 50; i++) vkc_id_uset_insert(s, i * 7 % 50);
    vkc_id_uset_clear(s);
    EXPECT_EQ(g_dtor_calls, 50);
    // The cleared set is reused; delete then destroys this one node, bringing the count to 51.
    vkc_id_uset_insert(s, -1);
    vkc_id_uset_delete(s);
    EXPECT_EQ(g_dtor_calls, 51);
}

TEST_F(OrderedSetTest, InsertFailureLeavesSetUnchanged)
{
    vkc_id_uset *s = vkc_id_uset_new_std(core);
    for (vkc_id i = 0; i < 20; i++) vkc_id_uset_insert(s, i * 2);
    // failat set to the next call number makes the very next allocation fail; raised returns the
    // error number that is thrown.
    alloc.failat = alloc.calls + 1;
    EXPECT_EQ(raised(core, [&] { vkc_id_uset_insert(s, 7); }), 1000);
    alloc.failat = 0;
    EXPECT_EQ(vkc_id_uset_size(s), 20u);
    EXPECT_EQ(vkc_id_uset_count(s, 7), 0);
    size_t count;
    // Run for its own checks: the tree must still keep the red-black rules after the failed
    // insert.
    rb_check(vkc_id_uset_lb(s), &count);
    EXPECT_EQ(count, 20u);
    /* a duplicate needs no allocation */
    alloc.failat = alloc.calls + 1;
    EXPECT_EQ(vkc_id_uset_insert(s, 4), 0);
    alloc.failat = 0;
    vkc_id_uset_delete(s);
}

TEST_F(OrderedSetTest, RandomIdSetMatchesStdSet)
{
    // Fixed seeds make every run draw the same keys.
    std::mt19937_64 rng(42);
    for (int round = 0; round < 8; round++) {
        vkc_id_uset *s = vkc_id_uset_new_std(core);
        std::set<vkc_id> ref;
        // Odd rounds draw from 100 values, so most inserts are duplicates; even rounds from a
        // million, so most are new. Keys are centred: with range 100 they run from -50 to 49.
        int range = round % 2 ? 100 : 1000000;
        for (int i = 0; i < 4000; i++) {
            vkc_id k = (vkc_id) (rng() % range) - range / 2;
            vkc_id_uset_node *n;
            int added = vkc_id_uset_ins_it(s, &n, k);
            ASSERT_EQ(added, ref.insert(k).second ? 1 : 0);
            // ins_it hands back the node for the key whether it was added or already there.
            ASSERT_EQ(n->key, k);
            vkc_id q = (vkc_id) (rng() % range) - range / 2;
            ASSERT_EQ(vkc_id_uset_count(s, q), (int) ref.count(q));
        }
        ASSERT_EQ(vkc_id_uset_size(s), ref.size());
        size_t count;
        EXPECT_LE(rb_check(vkc_id_uset_lb(s), &count), height_bound(ref.size()));
        auto it = ref.begin();
        for (vkc_id_uset_node *n = vkc_id_uset_next(vkc_id_uset_lb(s)); n != vkc_id_uset_ub(s); n = vkc_id_uset_next(n))
            ASSERT_EQ(n->key, *it++);
        EXPECT_TRUE(it == ref.end());
        auto rit = ref.rbegin();
        for (vkc_id_uset_node *n = vkc_id_uset_prev(vkc_id_uset_ub(s)); n != vkc_id_uset_lb(s); n = vkc_id_uset_prev(n))
            ASSERT_EQ(n->key, *rit++);
        vkc_id_uset_delete(s);
    }
}

// Reverses strcmp, so the set walks in descending order; the reference uses std::greater to match.
int rev_strcmp(const char *a, const char *b)
{
    return strcmp(b, a);
}

TEST_F(OrderedSetTest, RandomStringSetMatchesStdSet)
{
    std::mt19937 rng(17);
    vkc_string_uset *s = vkc_string_uset_new(core, rev_strcmp); /* caller's order */
    std::set<std::string, std::greater<std::string>> ref;
    std::vector<std::string> storage;
    // Reserving keeps the vector from reallocating, which would move these short strings'
    // characters (held inside each std::string) and leave pointers to them dangling.
    storage.reserve(3000);
    for (int i = 0; i < 3000; i++) {
        std::string k;
        // Keys of 1 to 4 letters from a–e allow only 780 distinct strings over 3000 inserts, so
        // duplicates are common.
        int len = 1 + (int) (rng() % 4);
        for (int j = 0; j < len; j++) k += (char) ('a' + rng() % 5);
        storage.push_back(k);
        int added = vkc_string_uset_insert(s, storage.back().c_str());
        ASSERT_EQ(added, ref.insert(k).second ? 1 : 0) << k;
    }
    ASSERT_EQ(vkc_string_uset_size(s), ref.size());
    auto it = ref.begin();
    for (vkc_string_uset_node *n = vkc_string_uset_next(vkc_string_uset_lb(s)); n != vkc_string_uset_ub(s);
         n = vkc_string_uset_next(n))
        ASSERT_EQ(std::string(n->key), *it++);
    size_t count;
    EXPECT_LE(rb_check(vkc_string_uset_lb(s), &count), height_bound(ref.size()));
    vkc_string_uset_delete(s);
}

/* ---- ordered-map template ---- */

struct Key64 {
    // Compared whole by memcmp in key_cmp.
    unsigned char b[64];
};
struct ObjVal {
    vkc_id id;
    int gen;
};
typedef vkc_rbmap<Key64, ObjVal> test_map;

int key_cmp(const Key64 *a, const Key64 *b)
{
    return memcmp(a->b, b->b, sizeof(a->b));
}

int g_node_cb, g_value_cb;
void node_cb(vkc_core *core, test_map::node *n)
{
    (void) core;
    (void) n;
    g_node_cb++;
}
void value_cb(vkc_core *core, ObjVal *v)
{
    (void) core;
    (void) v;
    g_value_cb++;
}

Key64 make_key(uint32_t x)
{
    Key64 k;
    memset(&k, 0, sizeof k);
    // The top three bytes of x go first, most significant first, so memcmp order equals numeric
    // order: 0x010000 beats 0x00FFFF on the first byte.
    k.b[0] = (unsigned char) (x >> 16); /* unsigned byte order decides */
    k.b[1] = (unsigned char) (x >> 8);
    k.b[2] = (unsigned char) x;
    return k;
}

TEST_F(OrderedSetTest, MapMatchesStdMap)
{
    std::mt19937 rng(3);
    test_map *m = vkc_rbmap_new<Key64, ObjVal>(core, key_cmp, NULL, NULL, "vkc__test_map_new", "vkc__test_map_node_new");
    std::map<std::string, ObjVal> ref;
    for (int i = 0; i < 5000; i++) {
        // Below 0x30000, 196608 possible keys for 5000 inserts: a few duplicates occur.
        uint32_t x = rng() % 0x30000;
        Key64 k = make_key(x);
        ObjVal v = {(vkc_id) i + 1, (int) (x & 0xFF)};
        // std::string compares char by char as unsigned char, the same order as memcmp, so both
        // maps walk alike.
        std::string rk((const char *) k.b, 64);
        int added = vkc_rbmap_insert(m, &k, &v);
        // emplace keeps the first value on a duplicate, as the map's insert is expected to.
        ASSERT_EQ(added, ref.emplace(rk, v).second ? 1 : 0);
    }
    ASSERT_EQ(vkc_rbmap_size(m), ref.size());
    auto it = ref.begin();
    for (test_map::node *n = vkc_rbmap_next(vkc_rbmap_lb(m)); n != vkc_rbmap_ub(m); n = vkc_rbmap_next(n), ++it) {
        ASSERT_EQ(std::string((const char *) n->key.b, 64), it->first);
        ASSERT_EQ(n->value.id, it->second.id); /* the first value stays */
        ASSERT_EQ(n->value.gen, it->second.gen);
    }
    size_t count;
    EXPECT_LE(rb_check(vkc_rbmap_lb(m), &count), height_bound(ref.size()));

    // 0x40000 is above every drawn x, so the key is absent and, once added, the largest.
    Key64 absent = make_key(0x40000);
    test_map::node *n;
    EXPECT_EQ(vkc_rbmap_find(m, &n, &absent), 0);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(vkc_rbmap_count(m, &absent), 0);
    // inskey adds the key alone, leaving the value zeroed for the caller to fill.
    EXPECT_EQ(vkc_rbmap_inskey(m, &n, &absent), 1);
    EXPECT_EQ(n->value.id, 0); /* no value yet */
    n->value.id = 77;
    test_map::node *n2;
    EXPECT_EQ(vkc_rbmap_inskey(m, &n2, &absent), 0);
    EXPECT_EQ(n2, n);
    EXPECT_EQ(vkc_rbmap_prev(vkc_rbmap_ub(m)), n); /* the largest key */

    vkc_rbmap_clear(m);
    EXPECT_EQ(vkc_rbmap_size(m), 0u);
    EXPECT_EQ(vkc_rbmap_next(vkc_rbmap_lb(m)), vkc_rbmap_ub(m));
    ObjVal v = {5, 0};
    EXPECT_EQ(vkc_rbmap_insert(m, &absent, &v), 1);
    vkc_rbmap_delete(m);
}

TEST_F(OrderedSetTest, MapCleanupCallbacks)
{
    g_node_cb = g_value_cb = 0;
    test_map *m = vkc_rbmap_new<Key64, ObjVal>(core, key_cmp, node_cb, value_cb, "a", "b");
    for (uint32_t i = 0; i < 30; i++) {
        // 13 and 30 share no factor, so the 30 inserts give 30 distinct keys and 30 calls of each
        // callback.
        Key64 k = make_key(i * 13 % 30);
        ObjVal v = {(vkc_id) i, 0};
        vkc_rbmap_insert(m, &k, &v);
    }
    vkc_rbmap_clear(m);
    EXPECT_EQ(g_node_cb, 30);
    EXPECT_EQ(g_value_cb, 30);
    Key64 k = make_key(1);
    ObjVal v = {1, 0};
    vkc_rbmap_insert(m, &k, &v);
    vkc_rbmap_delete(m);
    EXPECT_EQ(g_node_cb, 31);
    EXPECT_EQ(g_value_cb, 31);
}

/* ---- AVL set ---- */

int int_item_cmp(const void *a, const void *b)
{
    int x = *(const int *) a, y = *(const int *) b;
    // Compares rather than subtracts, so large values of opposite sign cannot overflow.
    return x < y ? -1 : x > y ? 1 : 0;
}

/* compares an item with a bare int key reversed: (key, item) order */
int int_key_cmp(const void *item, const void *key)
{
    // An item is itself an int, so comparing it with a bare key is the same as comparing two
    // items.
    return int_item_cmp(item, key);
}

// Records the items a walk visits in order and the context it last received.
struct Collect {
    std::vector<int> seen;
    void *context;
};
Collect g_collect;
void collect_item(void *context, void *item)
{
    g_collect.context = context;
    g_collect.seen.push_back(*(int *) item);
}

TEST_F(OrderedSetTest, AvlSetMatchesStdSet)
{
    std::mt19937 rng(11);
    std::vector<int> items(6000);
    // 6000 draws from -1500..1499 give many duplicates.
    for (size_t i = 0; i < items.size(); i++) items[i] = (int) (rng() % 3000) - 1500;

    int ctx;
    // The context given here is what foreach passes to its callback.
    vkc_uset *s = vkc_uset_new(core, int_item_cmp, &ctx);
    std::set<int> ref;
    for (size_t i = 0; i < items.size(); i++) {
        // Insert returns the stored item: the new pointer when added, the earlier equal item
        // otherwise.
        int *got = (int *) vkc_uset_insert(s, &items[i]);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(*got, items[i]);
        if (ref.insert(items[i]).second) {
            ASSERT_EQ(got, &items[i]); /* a new item is stored */
        } else {
            ASSERT_NE(got, &items[i]); /* the equal stored item comes back */
        }
    }
    EXPECT_EQ(vkc_uset_size(s), (int) ref.size());
    // Probes reach past the stored range, so misses outside it are checked as well.
    for (int k = -1600; k <= 1600; k += 7) {
        int *f = (int *) vkc_uset_find(s, &k);
        int *g = (int *) vkc_uset_find_c(s, &k, int_key_cmp);
        EXPECT_EQ(f != NULL, ref.count(k) == 1) << k;
        EXPECT_EQ(f, g);
        if (f) {
            EXPECT_EQ(*f, k);
        }
    }
    g_collect.seen.clear();
    vkc_uset_foreach(s, collect_item);
    EXPECT_EQ(g_collect.seen, std::vector<int>(ref.begin(), ref.end()));
    EXPECT_EQ(g_collect.context, &ctx);
    vkc_uset_delete(s);

    /* ascending input stays balanced enough to be walked in order */
    vkc_avl *t = vkc_avl_new(core, int_item_cmp, NULL);
    std::vector<int> asc(2000);
    for (int i = 0; i < 2000; i++) asc[i] = i;
    for (int i = 0; i < 2000; i++) vkc_avl_insert(t, &asc[i]);
    EXPECT_EQ(vkc_avl_size(t), 2000);
    g_collect.seen.clear();
    vkc_avl_foreach(t, collect_item);
    EXPECT_EQ(g_collect.seen, asc);
    EXPECT_EQ(g_collect.context, (void *) core);
    int k = 1234;
    EXPECT_EQ(vkc_avl_find(t, &k), &asc[1234]);
    vkc_avl_delete(t);
}

TEST_F(OrderedSetTest, AvlInsertFailure)
{
    vkc_uset *s = vkc_uset_new(core, int_item_cmp, NULL);
    int items[] = {5, 3, 8};
    for (int &x : items) vkc_uset_insert(s, &x);
    int extra = 4;
    // The forced failure must leave the set as it was; the retry afterwards succeeds and stores
    // the caller's pointer.
    alloc.failat = alloc.calls + 1;
    EXPECT_EQ(raised(core, [&] { vkc_uset_insert(s, &extra); }), 1000);
    alloc.failat = 0;
    EXPECT_EQ(vkc_uset_size(s), 3);
    EXPECT_EQ(vkc_uset_find(s, &extra), nullptr);
    EXPECT_EQ(vkc_uset_insert(s, &extra), &extra);
    vkc_uset_delete(s);
}

} // namespace
