/* Red-black tree engine and the ordered-map template of the core.  The
 * engine works on any node type with the members color, left, right and
 * parent; the core's sets (vkx_avltree) and the maps of other subsystems
 * (an instance per key/value pair, e.g. typedef vkc_rbmap<K, V> my_map)
 * are built on it.  Records are plain data (trivially destructible), nodes
 * come from the core allocator only; nothing here throws a C++ exception.
 *
 * Tree shape: a header node whose left and right links both point to the
 * root (NULL when empty) and whose parent is NULL; the root's parent is the
 * header.  The header is the end position of in-order walks. */
#ifndef VKX_STL_H
#define VKX_STL_H

#include <string.h>
#include <type_traits>
#include "vkx_core.h"

enum { VKC_RB_BLACK = 0, VKC_RB_RED = 1 };

/* ---- engine ---- */

template <class N> inline N *vkc_rb_leftmost(N *n)
{
    while (n->left != NULL) n = n->left;
    return n;
}

template <class N> inline N *vkc_rb_rightmost(N *n)
{
    while (n->right != NULL) n = n->right;
    return n;
}

/* In-order successor; the header's successor is the first node (the header
 * itself when empty), the last node's successor is the header. */
template <class N> N *vkc_rb_next(N *n)
{
    if (n->parent == NULL) /* header */
        return n->left != NULL ? vkc_rb_leftmost(n->left) : n;
    if (n->right != NULL) return vkc_rb_leftmost(n->right);
    N *p = n->parent;
    while (p->parent != NULL && n == p->right) {
        n = p;
        p = p->parent;
    }
    return p;
}

/* In-order predecessor; the header's predecessor is the last node. */
template <class N> N *vkc_rb_prev(N *n)
{
    if (n->parent == NULL) /* header */
        return n->right != NULL ? vkc_rb_rightmost(n->right) : n;
    if (n->left != NULL) return vkc_rb_rightmost(n->left);
    N *p = n->parent;
    while (p->parent != NULL && n == p->left) {
        n = p;
        p = p->parent;
    }
    return p;
}

/* Puts y into x's place under x's parent (both header links at the root). */
template <class N> inline void vkc_rb_replace_child(N *header, N *x, N *y)
{
    N *p = x->parent;
    y->parent = p;
    if (p == header)
        header->left = header->right = y;
    else if (x == p->left)
        p->left = y;
    else
        p->right = y;
}

template <class N> void vkc_rb_rotate_left(N *header, N *x)
{
    N *y = x->right;
    x->right = y->left;
    if (y->left != NULL) y->left->parent = x;
    vkc_rb_replace_child(header, x, y);
    y->left = x;
    x->parent = y;
}

template <class N> void vkc_rb_rotate_right(N *header, N *x)
{
    N *y = x->left;
    x->left = y->right;
    if (y->right != NULL) y->right->parent = x;
    vkc_rb_replace_child(header, x, y);
    y->right = x;
    x->parent = y;
}

/* Links the new node z as the left (goleft) or right child of parent, or as
 * the root when parent is the header, and restores the red-black rules. */
template <class N> void vkc_rb_attach(N *header, N *parent, int goleft, N *z)
{
    z->left = z->right = NULL;
    z->parent = parent;
    if (parent == header) {
        z->color = VKC_RB_BLACK;
        header->left = header->right = z;
        return;
    }
    z->color = VKC_RB_RED;
    if (goleft)
        parent->left = z;
    else
        parent->right = z;

    while (z->parent != header && z->parent->color == VKC_RB_RED) {
        N *p = z->parent;
        N *g = p->parent; /* p is red, so it is not the root */
        if (p == g->left) {
            N *u = g->right;
            if (u != NULL && u->color == VKC_RB_RED) {
                p->color = VKC_RB_BLACK;
                u->color = VKC_RB_BLACK;
                g->color = VKC_RB_RED;
                z = g;
                continue;
            }
            if (z == p->right) {
                vkc_rb_rotate_left(header, p);
                p = z;
            }
            p->color = VKC_RB_BLACK;
            g->color = VKC_RB_RED;
            vkc_rb_rotate_right(header, g);
            break; /* the black middle node ends the climb */
        } else {
            N *u = g->left;
            if (u != NULL && u->color == VKC_RB_RED) {
                p->color = VKC_RB_BLACK;
                u->color = VKC_RB_BLACK;
                g->color = VKC_RB_RED;
                z = g;
                continue;
            }
            if (z == p->left) {
                vkc_rb_rotate_right(header, p);
                p = z;
            }
            p->color = VKC_RB_BLACK;
            g->color = VKC_RB_RED;
            vkc_rb_rotate_left(header, g);
            break;
        }
    }
    header->left->color = VKC_RB_BLACK;
}

/* Post-order walk (left subtree, right subtree, node) that hands every node
 * to visit, which may free it.  The recursion depth is the tree height,
 * at most twice the logarithm of the count. */
template <class N> void vkc_rb_postorder(N *n, void (*visit)(void *ctx, N *node), void *ctx)
{
    if (n == NULL) return;
    vkc_rb_postorder(n->left, visit, ctx);
    vkc_rb_postorder(n->right, visit, ctx);
    visit(ctx, n);
}

/* ---- ordered map template: fixed-size key stored by value, a value ---- */

template <class K, class V> struct vkc_rbmap_node {
    K key;
    V value;
    int color;
    vkc_rbmap_node *left;
    vkc_rbmap_node *right;
    vkc_rbmap_node *parent;
};

template <class K, class V> struct vkc_rbmap {
    typedef vkc_rbmap_node<K, V> node;
    typedef int (*compare_fn)(const K *a, const K *b);
    typedef void (*node_fn)(vkc_core *core, node *n);
    typedef void (*value_fn)(vkc_core *core, V *value);

    vkc_core *core;
    compare_fn compare;
    node header;
    size_t count;
    node_fn node_cleanup;   /* called for each node before it is freed */
    value_fn value_cleanup; /* called with each node's value before it is freed */
    const char *node_caller;
};

template <class K, class V> struct vkc_rbmap_check {
    static_assert(std::is_trivially_copyable<K>::value, "map keys are copied by bytes");
    static_assert(std::is_trivially_copyable<V>::value, "map values are copied by bytes");
    static_assert(std::is_trivially_destructible<vkc_rbmap<K, V> >::value,
                  "maps may live in frames an error jump crosses");
};

/* A new empty map; caller names the allocations of the record and the nodes. */
template <class K, class V>
vkc_rbmap<K, V> *vkc_rbmap_new(vkc_core *core, typename vkc_rbmap<K, V>::compare_fn compare,
                               typename vkc_rbmap<K, V>::node_fn node_cleanup,
                               typename vkc_rbmap<K, V>::value_fn value_cleanup,
                               const char *caller, const char *node_caller)
{
    (void) sizeof(vkc_rbmap_check<K, V>);
    vkc_rbmap<K, V> *m = (vkc_rbmap<K, V> *) vkc_calloc(core, sizeof(vkc_rbmap<K, V>), caller);
    m->core = core;
    m->compare = compare;
    m->header.left = m->header.right = m->header.parent = NULL;
    m->header.color = VKC_RB_RED;
    m->count = 0;
    m->node_cleanup = node_cleanup;
    m->value_cleanup = value_cleanup;
    m->node_caller = node_caller;
    return m;
}

template <class K, class V>
void vkc_rbmap_free_node_(void *ctx, vkc_rbmap_node<K, V> *n)
{
    vkc_rbmap<K, V> *m = (vkc_rbmap<K, V> *) ctx;
    if (m->node_cleanup != NULL) m->node_cleanup(m->core, n);
    if (m->value_cleanup != NULL) m->value_cleanup(m->core, &n->value);
    vkc_free(m->core, n);
}

/* Frees every node (clean-up callbacks first); the map stays usable. */
template <class K, class V> void vkc_rbmap_clear(vkc_rbmap<K, V> *m)
{
    vkc_rbmap_node<K, V> *root = m->header.left;
    m->header.left = m->header.right = NULL;
    m->count = 0;
    if (root != NULL) vkc_rb_postorder(root, vkc_rbmap_free_node_<K, V>, (void *) m);
}

template <class K, class V> void vkc_rbmap_delete(vkc_rbmap<K, V> *m)
{
    if (m == NULL) return;
    vkc_rbmap_clear(m);
    vkc_free(m->core, m);
}

template <class K, class V> size_t vkc_rbmap_size(const vkc_rbmap<K, V> *m)
{
    return m->count;
}

template <class K, class V>
int vkc_rbmap_find(const vkc_rbmap<K, V> *m, vkc_rbmap_node<K, V> **out, const K *key)
{
    vkc_rbmap_node<K, V> *n = m->header.left;
    while (n != NULL) {
        int r = m->compare(&n->key, key);
        if (r == 0) {
            if (out != NULL) *out = n;
            return 1;
        }
        n = r < 0 ? n->right : n->left;
    }
    if (out != NULL) *out = NULL;
    return 0;
}

template <class K, class V> int vkc_rbmap_count(const vkc_rbmap<K, V> *m, const K *key)
{
    return vkc_rbmap_find(m, (vkc_rbmap_node<K, V> **) NULL, key);
}

/* Inserts the key (value zero-filled) when absent and returns 1, else 0;
 * *out is the key's node in both cases. */
template <class K, class V>
int vkc_rbmap_inskey(vkc_rbmap<K, V> *m, vkc_rbmap_node<K, V> **out, const K *key)
{
    typedef vkc_rbmap_node<K, V> node;
    node *parent = &m->header;
    node *n = m->header.left;
    int goleft = 0;
    while (n != NULL) {
        int r = m->compare(key, &n->key);
        if (r == 0) {
            if (out != NULL) *out = n;
            return 0;
        }
        parent = n;
        goleft = r < 0;
        n = goleft ? n->left : n->right;
    }
    node *z = (node *) vkc_calloc(m->core, sizeof(node), m->node_caller);
    memcpy((void *) &z->key, (const void *) key, sizeof(K));
    vkc_rb_attach(&m->header, parent, goleft, z);
    m->count++;
    if (out != NULL) *out = z;
    return 1;
}

/* Inserts key and value and returns 1; an existing key keeps its value (0). */
template <class K, class V>
int vkc_rbmap_insert(vkc_rbmap<K, V> *m, const K *key, const V *value)
{
    vkc_rbmap_node<K, V> *n;
    if (!vkc_rbmap_inskey(m, &n, key)) return 0;
    memcpy((void *) &n->value, (const void *) value, sizeof(V));
    return 1;
}

/* Both bounds are the header: walk with next(lb) until ub. */
template <class K, class V> vkc_rbmap_node<K, V> *vkc_rbmap_lb(vkc_rbmap<K, V> *m)
{
    return &m->header;
}

template <class K, class V> vkc_rbmap_node<K, V> *vkc_rbmap_ub(vkc_rbmap<K, V> *m)
{
    return &m->header;
}

template <class K, class V> vkc_rbmap_node<K, V> *vkc_rbmap_next(vkc_rbmap_node<K, V> *n)
{
    return vkc_rb_next(n);
}

template <class K, class V> vkc_rbmap_node<K, V> *vkc_rbmap_prev(vkc_rbmap_node<K, V> *n)
{
    return vkc_rb_prev(n);
}

#endif
