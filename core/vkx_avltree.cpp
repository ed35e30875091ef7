/* Ordered sets of C strings and of object numbers on the red-black engine
 * of vkx_stl.h, and the older unordered set over an AVL tree.  A set owns
 * its nodes (and, with a destructor, what the destructor frees); nodes come
 * from the core allocator (vkx_core). */
#define VKC_UNIT "vkx_avltree"

#include <string.h>

#include "vkx_avltree.h"
#include "vkx_stl.h"

/* ---------------------------------------------------------------------- */
/* red-black sets: one body for both key types                            */
/* ---------------------------------------------------------------------- */

/* Set record shape shared by both instances: core, compare, header node,
 * count, destructor. */
template <class Node, class Key, class Cmp, class Dtor> struct rbset {
    vkc_core *core;
    Cmp compare;
    // Sentinel node: its left link holds the root. vkc_string_uset_lb/ub and vkc_id_uset_lb/ub
    // return it as the position that vkc_rb_next and vkc_rb_prev start from and end at.
    Node header;
    // Number of nodes; rbset_insert raises it and rbset_clear resets it.
    size_t count;
    // May be NULL. When set, it runs on each node just before the node is freed.
    Dtor dtor;
};

// Both set types inherit the same layout, so the templates below serve either one.
struct vkc_string_uset_s : rbset<vkc_string_uset_node, const char *, vkc_string_uset_cmp_fn,
                                 vkc_string_uset_dtor_fn> {
};

struct vkc_id_uset_s : rbset<vkc_id_uset_node, vkc_id, vkc_id_uset_cmp_fn, vkc_id_uset_dtor_fn> {
};

template <class Set, class Cmp, class Dtor>
static Set *rbset_new(vkc_core *core, Cmp compare, Dtor dtor, const char *caller)
{
    // The zeroed set, with NULL header links, is an empty tree.
    Set *s = (Set *) vkc_calloc(core, sizeof(Set), caller);
    s->core = core;
    s->compare = compare;
    s->header.left = s->header.right = s->header.parent = NULL;
    s->header.color = VKC_RB_RED;
    s->count = 0;
    s->dtor = dtor;
    return s;
}

template <class Set, class Node> static void rbset_free_node(void *ctx, Node *n)
{
    // Callback for vkc_rb_postorder; ctx is the set, which supplies the destructor and the core.
    Set *s = (Set *) ctx;
    if (s->dtor != NULL) s->dtor(s->core, n);
    vkc_free(s->core, n);
}

template <class Set, class Node> static void rbset_clear(Set *s)
{
    // The tree is detached and the count is zeroed before any node is freed. The post-order walk
    // frees children before their parent.
    Node *root = s->header.left;
    s->header.left = s->header.right = NULL;
    s->count = 0;
    if (root != NULL) vkc_rb_postorder<Node>(root, rbset_free_node<Set, Node>, (void *) s);
}

template <class Set, class Node> static void rbset_delete(Set *s)
{
    if (s == NULL) return;
    rbset_clear<Set, Node>(s);
    vkc_free(s->core, s);
}

/* Search: compare (node key, key) < 0 goes right, > 0 left. */
template <class Set, class Node, class Key> static int rbset_find(const Set *s, Node **out, Key key)
{
    Node *n = s->header.left;
    while (n != NULL) {
        // The search compares (node key, key) and goes right when the result is below zero.
        // Example with vkc_id_uset_cmp_id: node 5 and key 8 give -1, so the search goes right.
        // rbset_insert compares the other way round with the opposite sense, so both agree for any
        // consistent comparator.
        int r = s->compare(n->key, key);
        if (r == 0) {
            if (out != NULL) *out = n;
            return 1;
        }
        n = r < 0 ? n->right : n->left;
    }
    if (out != NULL) *out = NULL;
    return 0;
}

/* Insertion: compare (key, node key) < 0 goes left, > 0 right; an equal
 * element is returned with result 0.  The node is allocated before the tree
 * changes. */
template <class Set, class Node, class Key>
static int rbset_insert(Set *s, Node **out, Key key, const char *node_caller)
{
    // Starting at the header lets the first insertion attach the root beneath it. vkc_rb_attach
    // receives the header so it can rebalance and update the root.
    Node *parent = &s->header;
    Node *n = s->header.left;
    int goleft = 0;
    while (n != NULL) {
        int r = s->compare(key, n->key);
        // A duplicate allocates nothing and stores nothing; out gets the existing node. The
        // caller's key is not kept, so the set's destructor will never free it.
        if (r == 0) {
            if (out != NULL) *out = n;
            return 0;
        }
        parent = n;
        goleft = r < 0;
        n = goleft ? n->left : n->right;
    }
    // Allocation happens before any link changes, so an allocation failure leaves the tree
    // unchanged.
    Node *z = (Node *) vkc_calloc(s->core, sizeof(Node), node_caller);
    z->key = key;
    vkc_rb_attach(&s->header, parent, goleft, z);
    s->count++;
    if (out != NULL) *out = z;
    return 1;
}

/* ---- strings ---- */

int vkc_string_uset_cmp(const char *a, const char *b)
{
    return strcmp(a, b);
}

void vkc_string_uset_dtor(vkc_core *core, vkc_string_uset_node *node)
{
    // With this destructor the set frees each key, so the keys must come from the core allocator.
    if (node->key != NULL) vkc_free(core, (void *) node->key);
    node->key = NULL;
}

vkc_string_uset *vkc_string_uset_new(vkc_core *core, vkc_string_uset_cmp_fn cmp)
{
    // No destructor here, so the keys stay with the caller.
    return rbset_new<vkc_string_uset>(core, cmp, (vkc_string_uset_dtor_fn) NULL, "vkc__string_uset_new");
}

vkc_string_uset *vkc_string_uset_new_d(vkc_core *core, vkc_string_uset_cmp_fn cmp, vkc_string_uset_dtor_fn dtor)
{
    return rbset_new<vkc_string_uset>(core, cmp, dtor, "vkc__string_uset_new");
}

vkc_string_uset *vkc_string_uset_new_d_std(vkc_core *core)
{
    return vkc_string_uset_new_d(core, vkc_string_uset_cmp, vkc_string_uset_dtor);
}

void vkc_string_uset_delete(vkc_string_uset *set)
{
    rbset_delete<vkc_string_uset, vkc_string_uset_node>(set);
}

void vkc_string_uset_clear(vkc_string_uset *set)
{
    rbset_clear<vkc_string_uset, vkc_string_uset_node>(set);
}

size_t vkc_string_uset_size(const vkc_string_uset *set)
{
    return set->count;
}

int vkc_string_uset_count(const vkc_string_uset *set, const char *key)
{
    // Result is 0 or 1, since the set holds no duplicates.
    return rbset_find<vkc_string_uset, vkc_string_uset_node, const char *>(set, NULL, key);
}

int vkc_string_uset_find(const vkc_string_uset *set, vkc_string_uset_node **out, const char *key)
{
    return rbset_find<vkc_string_uset, vkc_string_uset_node, const char *>(set, out, key);
}

int vkc_string_uset_insert(vkc_string_uset *set, const char *key)
{
    return rbset_insert<vkc_string_uset, vkc_string_uset_node, const char *>(set, NULL, key,
                                                                             "vkc__string_uset_node_new");
}

int vkc_string_uset_ins_it(vkc_string_uset *set, vkc_string_uset_node **out, const char *key)
{
    return rbset_insert<vkc_string_uset, vkc_string_uset_node, const char *>(set, out, key,
                                                                             "vkc__string_uset_node_new");
}

vkc_string_uset_node *vkc_string_uset_lb(vkc_string_uset *set)
{
    // Lower and upper bound both return the header node.
    return &set->header;
}

vkc_string_uset_node *vkc_string_uset_ub(vkc_string_uset *set)
{
    return &set->header;
}

vkc_string_uset_node *vkc_string_uset_next(vkc_string_uset_node *node)
{
    return vkc_rb_next(node);
}

vkc_string_uset_node *vkc_string_uset_prev(vkc_string_uset_node *node)
{
    return vkc_rb_prev(node);
}

/* ---- object numbers ---- */

int vkc_id_uset_cmp_id(vkc_id a, vkc_id b)
{
    // A three-way comparison without subtraction, so large object numbers cannot overflow the int
    // result.
    return a < b ? -1 : a > b ? 1 : 0;
}

vkc_id_uset *vkc_id_uset_new(vkc_core *core, vkc_id_uset_cmp_fn cmp)
{
    return rbset_new<vkc_id_uset>(core, cmp, (vkc_id_uset_dtor_fn) NULL, "vkc__id_uset_new");
}

vkc_id_uset *vkc_id_uset_new_d(vkc_core *core, vkc_id_uset_cmp_fn cmp, vkc_id_uset_dtor_fn dtor)
{
    return rbset_new<vkc_id_uset>(core, cmp, dtor, "vkc__id_uset_new");
}

vkc_id_uset *vkc_id_uset_new_std(vkc_core *core)
{
    // The standard object-number set has no destructor.
    return vkc_id_uset_new(core, vkc_id_uset_cmp_id);
}

void vkc_id_uset_delete(vkc_id_uset *set)
{
    rbset_delete<vkc_id_uset, vkc_id_uset_node>(set);
}

void vkc_id_uset_clear(vkc_id_uset *set)
{
    rbset_clear<vkc_id_uset, vkc_id_uset_node>(set);
}

size_t vkc_id_uset_size(const vkc_id_uset *set)
{
    return set->count;
}

int vkc_id_uset_count(const vkc_id_uset *set, vkc_id key)
{
    return rbset_find<vkc_id_uset, vkc_id_uset_node, vkc_id>(set, NULL, key);
}

int vkc_id_uset_find(const vkc_id_uset *set, vkc_id_uset_node **out, vkc_id key)
{
    return rbset_find<vkc_id_uset, vkc_id_uset_node, vkc_id>(set, out, key);
}

int vkc_id_uset_insert(vkc_id_uset *set, vkc_id key)
{
    return rbset_insert<vkc_id_uset, vkc_id_uset_node, vkc_id>(set, NULL, key, "vkc__id_uset_node_new");
}

int vkc_id_uset_ins_it(vkc_id_uset *set, vkc_id_uset_node **out, vkc_id key)
{
    return rbset_insert<vkc_id_uset, vkc_id_uset_node, vkc_id>(set, out, key, "vkc__id_uset_node_new");
}

vkc_id_uset_node *vkc_id_uset_lb(vkc_id_uset *set)
{
    return &set->header;
}

vkc_id_uset_node *vkc_id_uset_ub(vkc_id_uset *set)
{
    return &set->header;
}

vkc_id_uset_node *vkc_id_uset_next(vkc_id_uset_node *node)
{
    return vkc_rb_next(node);
}

vkc_id_uset_node *vkc_id_uset_prev(vkc_id_uset_node *node)
{
    return vkc_rb_prev(node);
}

/* ---------------------------------------------------------------------- */
/* AVL tree and the unordered set on it                                   */
/* ---------------------------------------------------------------------- */

typedef struct avl_node_s {
    void *item;
    int balance; /* height(right) - height(left): -1, 0, +1 */
    struct avl_node_s *left;
    struct avl_node_s *right;
} avl_node;

struct vkc_avl_s {
    vkc_core *core;
    vkc_avl_cmp_fn compare;
    // Passed to every vkc_avl_foreach callback.
    void *context;
    avl_node *root;
    int count;
    void *found; /* item returned by the last insertion */
};

// Wraps a single AVL tree and forwards each call to it.
struct vkc_uset_s {
    vkc_core *core;
    vkc_avl *tree;
};

vkc_avl *vkc_avl_new(vkc_core *core, vkc_avl_cmp_fn cmp, void *context)
{
    vkc_avl *t = (vkc_avl *) vkc_calloc(core, sizeof(vkc_avl), "zorv_vkc_avl_new");
    t->core = core;
    t->compare = cmp;
    // A NULL context is replaced by the core, so foreach callbacks then receive the core.
    t->context = context != NULL ? context : (void *) core;
    t->root = NULL;
    t->count = 0;
    t->found = NULL;
    return t;
}

/* Post-order; the depth is the AVL height (about 1.44 log2 of the count). */
static void avl_delete(vkc_core *core, avl_node *n)
{
    // Only the nodes are freed; the items they point to stay with the caller.
    if (n == NULL) return;
    avl_delete(core, n->left);
    avl_delete(core, n->right);
    vkc_free(core, n);
}

void vkc_avl_delete(vkc_avl *tree)
{
    if (tree == NULL) return;
    avl_delete(tree->core, tree->root);
    vkc_free(tree->core, tree);
}

int vkc_avl_size(const vkc_avl *tree)
{
    return tree->count;
}

static avl_node *avl_rotate_left(avl_node *a)
{
    // The right child b becomes the subtree root; avl_fix sets the balances afterwards.
    avl_node *b = a->right;
    a->right = b->left;
    b->left = a;
    return b;
}

static avl_node *avl_rotate_right(avl_node *a)
{
    avl_node *b = a->left;
    a->left = b->right;
    b->right = a;
    return b;
}

/* Rebalances a node whose balance reached -2 or +2 after an insertion;
 * returns the new subtree root (whose height is then as before the
 * insertion). */
static avl_node *avl_fix(avl_node *n)
{
    // Left-heavy case. Example: inserting 3, 2, 1 leaves 3 at -2 with left child 2 at -1. One
    // right rotation makes 2 the root, and both balances become 0.
    if (n->balance == -2) {
        avl_node *l = n->left;
        if (l->balance <= 0) { /* single rotation */
            n = avl_rotate_right(n);
            n->balance = 0;
            n->right->balance = 0;
        } else { /* double rotation */
            // Example: inserting 3, 1, 2 leaves 3 at -2 with left child 1 at +1, and m is 2. Two
            // rotations lift m to the root. m's old balance decides the new child balances: +1
            // gives the left -1, -1 gives the right +1, and 0 leaves both at 0.
            avl_node *m = l->right;
            n->left = avl_rotate_left(l);
            n = avl_rotate_right(n);
            n->left->balance = m->balance > 0 ? -1 : 0;
            n->right->balance = m->balance < 0 ? 1 : 0;
            n->balance = 0;
        }
    } else {
        // Mirror image for a balance of +2.
        avl_node *r = n->right;
        if (r->balance >= 0) {
            n = avl_rotate_left(n);
            n->balance = 0;
            n->left->balance = 0;
        } else {
            avl_node *m = r->left;
            n->right = avl_rotate_right(r);
            n = avl_rotate_left(n);
            n->right->balance = m->balance < 0 ? 1 : 0;
            n->left->balance = m->balance > 0 ? -1 : 0;
            n->balance = 0;
        }
    }
    return n;
}

/* Inserts below *link; returns 1 when the subtree grew in height.  The new
 * node is allocated before anything is linked. */
static int avl_insert(vkc_avl *t, avl_node **link, void *item)
{
    avl_node *n = *link;
    if (n == NULL) {
        avl_node *z = (avl_node *) vkc_calloc(t->core, sizeof(avl_node), "avl_insert");
        z->item = item;
        z->balance = 0;
        *link = z;
        t->count++;
        // found receives the newly stored item.
        t->found = item;
        return 1;
    }
    int r = t->compare(item, n->item);
    if (r == 0) {
        // An equal item leaves the tree and its height unchanged; found receives the item already
        // stored.
        t->found = n->item;
        return 0;
    }
    if (r < 0) {
        if (!avl_insert(t, &n->left, item)) return 0;
        n->balance--;
    } else {
        if (!avl_insert(t, &n->right, item)) return 0;
        n->balance++;
    }
    // After a child grew, a balance of 0 means this subtree kept its height. A balance of ±1 means
    // it grew, so the caller adjusts too. A balance of ±2 is repaired by avl_fix, which restores
    // the old height and stops propagation.
    if (n->balance == 0) return 0;
    if (n->balance == -1 || n->balance == 1) return 1;
    *link = avl_fix(n);
    return 0;
}

void *vkc_avl_insert(vkc_avl *tree, void *item)
{
    // Returns the new item, or the equal item already present; callers compare the result with
    // their own item to tell which. found is reset first.
    tree->found = NULL;
    avl_insert(tree, &tree->root, item);
    return tree->found;
}

void *vkc_avl_find_c(const vkc_avl *tree, const void *key, vkc_avl_cmp_fn cmp)
{
    const avl_node *n = tree->root;
    while (n != NULL) {
        // cmp receives (item, key) and goes right below zero. It must order items the same way as
        // the tree's own compare, or the search can miss.
        int r = cmp(n->item, key);
        if (r == 0) return n->item;
        n = r < 0 ? n->right : n->left;
    }
    return NULL;
}

void *vkc_avl_find(const vkc_avl *tree, const void *key)
{
    return vkc_avl_find_c(tree, key, tree->compare);
}

static void avl_foreach(const avl_node *n, vkc_avl_foreach_fn fn, void *context)
{
    // In-order traversal: recursion for left subtrees and a loop for right ones, so the stack
    // grows only with left descents. Items arrive in ascending order.
    while (n != NULL) {
        avl_foreach(n->left, fn, context);
        fn(context, n->item);
        n = n->right;
    }
}

void vkc_avl_foreach(const vkc_avl *tree, vkc_avl_foreach_fn fn)
{
    // The callback receives the tree's context, which is the core when none was given.
    avl_foreach(tree->root, fn, tree->context);
}

vkc_uset *vkc_uset_new(vkc_core *core, vkc_avl_cmp_fn cmp, void *context)
{
    vkc_uset *s = (vkc_uset *) vkc_calloc(core, sizeof(vkc_uset), "zorv_vkc_uset_new");
    s->core = core;
    s->tree = NULL;
    // If creating the tree raises an error, the half-built set is freed before the error passes
    // on.
    VKC_TRY(core) { s->tree = vkc_avl_new(core, cmp, context); }
    if (VKC_CATCH(core)) {
        vkc_free(core, s);
        vkc_rethrow(core);
    }
    return s;
}

void vkc_uset_delete(vkc_uset *set)
{
    if (set == NULL) return;
    vkc_avl_delete(set->tree);
    vkc_free(set->core, set);
}

int vkc_uset_size(const vkc_uset *set)
{
    return vkc_avl_size(set->tree);
}

void *vkc_uset_insert(vkc_uset *set, void *item)
{
    // Same result as vkc_avl_insert: the new item or the one already present.
    return vkc_avl_insert(set->tree, item);
}

void *vkc_uset_find(const vkc_uset *set, const void *key)
{
    return vkc_avl_find(set->tree, key);
}

void *vkc_uset_find_c(const vkc_uset *set, const void *key, vkc_avl_cmp_fn cmp)
{
    return vkc_avl_find_c(set->tree, key, cmp);
}

void vkc_uset_foreach(const vkc_uset *set, vkc_avl_foreach_fn fn)
{
    vkc_avl_foreach(set->tree, fn);
}
