/* Containers of the core: element descriptors, chunked vectors (arrays,
 * stacks, sorted tables), handle vectors with stable indexes, chunked bit
 * vectors, and the lookups in static keyword tables.  Implemented in
 * vkx_contain.cpp; all memory comes from the core allocator, failures are
 * raised through the core's numbered errors (vkx_core). */
#ifndef VKX_CONTAIN_H
#define VKX_CONTAIN_H

#include "vkx_core.h"

/* ---- element descriptors ---- */

/* Initialises a newly created item. */
typedef void (*vkc_reclaim_fn)(void *item);
/* Cleans up an item that is dropped; context is the vector's context
 * pointer (the core context unless the creator gave another). */
typedef void (*vkc_release_fn)(void *context, void *item);
/* Orders two items, or a key against an item: <0, 0, >0. */
typedef int (*vkc_compare_fn)(const void *a, const void *b);

/* Static record per item type; any callback may be NULL. */
typedef struct vkc_ced_s {
    size_t size;
    vkc_reclaim_fn reclaim;
    vkc_release_fn release;
    vkc_compare_fn compare;
} vkc_ced;

/* ---- chunked vector ---- */

typedef struct vkc_vtr_parms_s {
    int init_size;  /* items created by vkc_vtr_new */
    int chunk_size; /* items per chunk */
    int ctab_incr;  /* chunk slots added when the chunk table is full */
} vkc_vtr_parms;

typedef struct vkc_vtr_s vkc_vtr;

/* Called with the vector's context for each item; the _cond form stops the walk by
 * returning 0. */
typedef void (*vkc_vtr_foreach_fn)(void *context, void *item, void *userdata);
typedef int (*vkc_vtr_foreach_cond_fn)(void *context, void *item, void *userdata);

void vkc_vtr_dflt_parms(vkc_vtr_parms *parms);           /* 0, 100, 10 */
vkc_vtr *vkc_vtr_new(vkc_core *core, const vkc_ced *ced, void *context,
                     const vkc_vtr_parms *parms);
void vkc_vtr_delete(vkc_vtr *v);
int vkc_vtr_size(const vkc_vtr *v);
void vkc_vtr_resize(vkc_vtr *v, int count);
void *vkc__vtr_at(const vkc_vtr *v, int index);           /* 1922 outside 0..count-1 */
void *vkc__vtr_top(const vkc_vtr *v);                     /* NULL when empty */
void *vkc__vtr_push(vkc_vtr *v);
void vkc_vtr_pop(vkc_vtr *v);                             /* 1928 when empty */
void vkc_vtr_sort(vkc_vtr *v);
void vkc_vtr_sort_c(vkc_vtr *v, vkc_compare_fn compare);
int vkc_vtr_bsearch(const vkc_vtr *v, const void *key);
int vkc_vtr_bsearch_c(const vkc_vtr *v, const void *key, vkc_compare_fn compare);
int vkc_vtr_linsearch(const vkc_vtr *v, const void *key);
int vkc_vtr_linsearch_c(const vkc_vtr *v, const void *key, vkc_compare_fn compare);
int vkc_vtr_revsearch_c(const vkc_vtr *v, const void *key, vkc_compare_fn compare);
void vkc_vtr_foreach(const vkc_vtr *v, vkc_vtr_foreach_fn fn, void *userdata);
void vkc_vtr_foreach_cond(const vkc_vtr *v, vkc_vtr_foreach_cond_fn fn, void *userdata);
/* A new allocator block holding all items contiguously (NULL when empty);
 * the caller frees it with vkc_free. */
void *vkc__vtr_to_array(const vkc_vtr *v);
/* Drops n items from index on without calling release. */
void vkc_vtr_remove(vkc_vtr *v, int index, int n);

/* Typed access: vkc_vtr_at(v, i, my_item).field = ... */
#define vkc_vtr_at(v, index, type) (*((type *) vkc__vtr_at((v), (index))))
#define vkc_vtr_push(v, type) (*((type *) vkc__vtr_push(v)))

/* ---- chunked bit vector ---- */

typedef struct vkc_bvtr_parms_s {
    int init_n_bits; /* initial size in bits */
    int init_value;  /* 0 or 1: value of the bits of new chunks */
    int chunk_size;  /* bits per chunk */
    int ctab_incr;
} vkc_bvtr_parms;

typedef struct vkc_bvtr_s vkc_bvtr;

/* Called with the number of each set bit. */
typedef void (*vkc_bvtr_bit_fn)(void *userdata, int bit);

void vkc_bvtr_dflt_parms(vkc_bvtr_parms *parms);         /* 0, 0, 8000, 10 */
vkc_bvtr *vkc_bvtr_new(vkc_core *core, const vkc_bvtr_parms *parms);
void vkc_bvtr_delete(vkc_bvtr *bv);
void vkc_bvtr_resize(vkc_bvtr *bv, int nbits);
int vkc_bvtr_size(const vkc_bvtr *bv);
int vkc_bvtr_getbit(const vkc_bvtr *bv, int bit);
void vkc_bvtr_setbit(vkc_bvtr *bv, int bit);
void vkc_bvtr_clrbit(vkc_bvtr *bv, int bit);
void vkc_bvtr_1bit_cb(const vkc_bvtr *bv, vkc_bvtr_bit_fn fn, void *userdata);

/* ---- handle vector ---- */

typedef struct vkc_hvtr_parms_s {
    int chunk_size; /* slots per chunk */
    int ctab_incr;  /* chunk records added when none is spare */
} vkc_hvtr_parms;

typedef struct vkc_hvtr_s vkc_hvtr;

void vkc_hvtr_dflt_parms(vkc_hvtr_parms *parms);         /* 100, 10 */
vkc_hvtr *vkc_hvtr_new(vkc_core *core, const vkc_ced *ced, void *context,
                       const vkc_hvtr_parms *parms);
void vkc_hvtr_delete(vkc_hvtr *hv);
int vkc_hvtr_reclaim_item(vkc_hvtr *hv);
void vkc_hvtr_release_item(vkc_hvtr *hv, int index);     /* 1922 for a free or bad index */
void *vkc__hvtr_at(const vkc_hvtr *hv, int index);        /* 1922 for a free or bad index */
int vkc_hvtr_check_idx(const vkc_hvtr *hv, int index);
int vkc_hvtr_size(const vkc_hvtr *hv);                    /* highest index in use + 1 */

#define vkc_hvtr_at(hv, index, type) (*((type *) vkc__hvtr_at((hv), (index))))

/* ---- keyword tables ---- */

/* One row of a static keyword table; a table ends with a row whose word is
 * NULL.  The first matching row wins.  Case-insensitive lookups fold only
 * the ASCII letters A-Z. */
typedef struct vkc_keylist_s {
    const char *word;
    int code;
} vkc_keylist;

int vkc_get_keycode(const char *word, const vkc_keylist *table);
int vkc_get_keycode_ci(const char *word, const vkc_keylist *table);
const char *vkc_get_keyword(int code, const vkc_keylist *table);
const char *vkc_get_int_keyword(const char *word, const vkc_keylist *table);
/* OR of the codes of a white-space separated word list; VKC_NO_KEYCODE
 * with soft error 1414 naming the first unknown word. */
int vkc_get_keymask_ci(vkc_core *core, const char *option, const char *text,
                       const vkc_keylist *table);
/* Keyword possibly followed by a number (flag 0x80: compare exactly, else
 * case-insensitively; other flags as for integer parsing).  *num receives
 * the suffix value, -1 without one; soft errors 1410 and 1414. */
int vkc_get_keycode_num(vkc_core *core, const char *option, const char *text, int flags,
                        const vkc_keylist *table, int *num);
/* Value of the first pair {key, value} whose key matches; the map ends
 * with a pair whose key is VKC_NO_KEYCODE. */
int vkc_map_keycode(int key, const int *map);

#endif
