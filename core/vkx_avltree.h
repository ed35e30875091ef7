/* Ordered sets of the core: red-black trees of C strings (vkc_string_uset)
 * and of object numbers (vkc_id_uset), and the older unordered set over an
 * AVL tree (vkc_uset, vkc_avl).  Implemented in vkx_avltree.cpp on the
 * red-black engine of vkx_stl.h; nodes come from the core allocator. */
#ifndef VKX_AVLTREE_H
#define VKX_AVLTREE_H

#include "vkx_core.h"

/* Object number: 0 asks for a new number, -1 means none. */
typedef int64_t vkc_id;

/* ---- set of C strings ---- */

/* Walk: for (n = next(lb(s)); n != ub(s); n = next(n)) ... n->key ... */
typedef struct vkc_string_uset_node_s {
    const char *key;
    int color; /* 1 red, 0 black */
    struct vkc_string_uset_node_s *left;
    struct vkc_string_uset_node_s *right;
    struct vkc_string_uset_node_s *parent;
} vkc_string_uset_node;

typedef struct vkc_string_uset_s vkc_string_uset;
/* Order of the keys: negative, 0 or positive as strcmp. */
typedef int (*vkc_string_uset_cmp_fn)(const char *a, const char *b);
/* Releases what a node's key owns when the node is dropped. */
typedef void (*vkc_string_uset_dtor_fn)(vkc_core *core, vkc_string_uset_node *node);

int vkc_string_uset_cmp(const char *a, const char *b);                 /* strcmp */
void vkc_string_uset_dtor(vkc_core *core, vkc_string_uset_node *node); /* frees the key */
/* An empty set in cmp order that does not own its keys. */
vkc_string_uset *vkc_string_uset_new(vkc_core *core, vkc_string_uset_cmp_fn cmp);
/* The same with dtor called for each node dropped. */
vkc_string_uset *vkc_string_uset_new_d(vkc_core *core, vkc_string_uset_cmp_fn cmp,
                                       vkc_string_uset_dtor_fn dtor);
/* strcmp order; the set owns its keys (allocator memory) and frees them. */
vkc_string_uset *vkc_string_uset_new_d_std(vkc_core *core);
/* Frees the set and its nodes; NULL is accepted. */
void vkc_string_uset_delete(vkc_string_uset *set);
/* Drops every node. */
void vkc_string_uset_clear(vkc_string_uset *set);
/* Number of keys. */
size_t vkc_string_uset_size(const vkc_string_uset *set);
/* 1 when key is in the set, else 0. */
int vkc_string_uset_count(const vkc_string_uset *set, const char *key);
/* The same; out (when not NULL) gets the node, or NULL. */
int vkc_string_uset_find(const vkc_string_uset *set, vkc_string_uset_node **out, const char *key);
/* 1 when added; 0 when an equal key exists (the key is then not stored). */
int vkc_string_uset_insert(vkc_string_uset *set, const char *key);
/* The same; out (when not NULL) gets the new or the equal node. */
int vkc_string_uset_ins_it(vkc_string_uset *set, vkc_string_uset_node **out, const char *key);
/* The set's end node, before the first and after the last key (see the walk above). */
vkc_string_uset_node *vkc_string_uset_lb(vkc_string_uset *set);
vkc_string_uset_node *vkc_string_uset_ub(vkc_string_uset *set);
/* The node after or before node in key order. */
vkc_string_uset_node *vkc_string_uset_next(vkc_string_uset_node *node);
vkc_string_uset_node *vkc_string_uset_prev(vkc_string_uset_node *node);

/* ---- set of object numbers ---- */

typedef struct vkc_id_uset_node_s {
    vkc_id key;
    int color;
    struct vkc_id_uset_node_s *left;
    struct vkc_id_uset_node_s *right;
    struct vkc_id_uset_node_s *parent;
} vkc_id_uset_node;

typedef struct vkc_id_uset_s vkc_id_uset;
/* Order of the keys: negative, 0 or positive. */
typedef int (*vkc_id_uset_cmp_fn)(vkc_id a, vkc_id b);
/* Called for each node dropped. */
typedef void (*vkc_id_uset_dtor_fn)(vkc_core *core, vkc_id_uset_node *node);

int vkc_id_uset_cmp_id(vkc_id a, vkc_id b); /* -1, 0, 1 */
/* The operations of the set of C strings, for numbers.  An empty set in cmp
 * order; with dtor called for each node dropped; in numeric order. */
vkc_id_uset *vkc_id_uset_new(vkc_core *core, vkc_id_uset_cmp_fn cmp);
vkc_id_uset *vkc_id_uset_new_d(vkc_core *core, vkc_id_uset_cmp_fn cmp, vkc_id_uset_dtor_fn dtor);
vkc_id_uset *vkc_id_uset_new_std(vkc_core *core);
/* Frees the set (NULL is accepted); drops every node; number of keys. */
void vkc_id_uset_delete(vkc_id_uset *set);
void vkc_id_uset_clear(vkc_id_uset *set);
size_t vkc_id_uset_size(const vkc_id_uset *set);
/* 1 when key is in the set; find also hands out the node (or NULL). */
int vkc_id_uset_count(const vkc_id_uset *set, vkc_id key);
int vkc_id_uset_find(const vkc_id_uset *set, vkc_id_uset_node **out, vkc_id key);
/* 1 when added, 0 when present; ins_it also hands out the new or equal node. */
int vkc_id_uset_insert(vkc_id_uset *set, vkc_id key);
int vkc_id_uset_ins_it(vkc_id_uset *set, vkc_id_uset_node **out, vkc_id key);
/* The end node and the walk in key order, as for the set of C strings. */
vkc_id_uset_node *vkc_id_uset_lb(vkc_id_uset *set);
vkc_id_uset_node *vkc_id_uset_ub(vkc_id_uset *set);
vkc_id_uset_node *vkc_id_uset_next(vkc_id_uset_node *node);
vkc_id_uset_node *vkc_id_uset_prev(vkc_id_uset_node *node);

/* ---- unordered set over an AVL tree ---- */

typedef struct vkc_avl_s vkc_avl;
typedef struct vkc_uset_s vkc_uset;
/* Insertion compares (new item, node item): negative goes left; search
 * compares (node item, key): negative goes right. */
typedef int (*vkc_avl_cmp_fn)(const void *a, const void *b);
/* Called with the tree's context for each item. */
typedef void (*vkc_avl_foreach_fn)(void *context, void *item);

/* An empty tree; context goes to foreach (the core when NULL). */
vkc_avl *vkc_avl_new(vkc_core *core, vkc_avl_cmp_fn cmp, void *context);
/* Frees the tree's nodes (not the items); NULL is accepted. */
void vkc_avl_delete(vkc_avl *tree);
/* Number of items. */
int vkc_avl_size(const vkc_avl *tree);
/* Adds item; returns it, or the equal item already stored (nothing added). */
void *vkc_avl_insert(vkc_avl *tree, void *item);
/* The item equal to key, NULL when none; _c searches with cmp instead. */
void *vkc_avl_find(const vkc_avl *tree, const void *key);
void *vkc_avl_find_c(const vkc_avl *tree, const void *key, vkc_avl_cmp_fn cmp);
/* Calls fn for every item in order. */
void vkc_avl_foreach(const vkc_avl *tree, vkc_avl_foreach_fn fn);

/* The set: an AVL tree behind a handle.  An empty set; frees it (NULL is
 * accepted; the items stay); number of items. */
vkc_uset *vkc_uset_new(vkc_core *core, vkc_avl_cmp_fn cmp, void *context);
void vkc_uset_delete(vkc_uset *set);
int vkc_uset_size(const vkc_uset *set);
/* Returns the item, or the equal item already stored (then nothing is added). */
void *vkc_uset_insert(vkc_uset *set, void *item);
void *vkc_uset_find(const vkc_uset *set, const void *key);
void *vkc_uset_find_c(const vkc_uset *set, const void *key, vkc_avl_cmp_fn cmp);
void vkc_uset_foreach(const vkc_uset *set, vkc_avl_foreach_fn fn);

#endif
