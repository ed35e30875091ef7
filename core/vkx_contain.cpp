/* Chunked vectors, handle vectors, bit vectors and keyword-table lookups.
 * Every vector owns its chunk memory and tears its items down through the
 * element descriptor; items never move once created.  Calls the core
 * allocator and the numbered errors of vkx_core, and the integer parser of
 * vkx_string for keyword suffixes. */
#define VKC_UNIT "vkx_contain"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vkx_contain.h"
#include "vkx_string.h"

/* ---------------------------------------------------------------------- */
/* size arithmetic                                                        */
/* ---------------------------------------------------------------------- */

/* A request whose size cannot even be represented is reported like any
 * other allocation that cannot be satisfied (1000), with the true size. */
[[noreturn]] static void cont_too_large(vkc_core *core, const char *caller, uint64_t a, uint64_t b)
{
    // Forms the exact product in 128 bits, so even two near-maximal 64-bit sizes cannot wrap; the
    // decimal digits are then written backwards from the end of the buffer, whose 48 bytes hold
    // the at most 39 digits of a 128-bit value plus the terminator.
    unsigned __int128 prod = (unsigned __int128) a * b;
    char digits[48];
    char *p = digits + sizeof(digits) - 1;
    *p = 0;
    // A do-while, so that a zero product still yields the text "0".
    do {
        *--p = (char) ('0' + (int) (prod % 10));
        prod /= 10;
    } while (prod != 0);
    // Error 1000 gets the caller's name and the size as text; the function is declared never to
    // return, so callers need no code after it.
    vkc_error(core, 1000, caller, p, NULL, NULL);
}

// Multiplies two sizes and raises error 1000 instead of wrapping. The test runs before the product
// is formed, and b == 0 skips the division and gives 0. Example: with a 64-bit size_t, a = 2^63
// and b = 2 gives a > SIZE_MAX / 2, so the true size 2^64 is reported.
static size_t cont_mul(vkc_core *core, size_t a, size_t b, const char *caller)
{
    if (b != 0 && a > SIZE_MAX / b) cont_too_large(core, caller, a, b);
    return a * b;
}

/* Grows (or first allocates) a block to newsize bytes. */
static void *cont_realloc(vkc_core *core, void *block, size_t newsize, const char *caller)
{
    // The first growth of a table has no block yet, so it allocates rather than reallocating.
    if (block == NULL) return vkc_malloc(core, newsize, caller);
    return vkc_realloc(core, block, newsize, caller);
}

[[noreturn]] static void cont_bad_index(vkc_core *core, int index, const char *fn)
{
    // Error 1922 carries the bad index as decimal text and the name of the function that rejected
    // it.
    vkc_error(core, 1922, vkc_errprintf(core, "%d", index), fn, NULL, NULL);
}

/* ---------------------------------------------------------------------- */
/* chunked vector                                                         */
/* ---------------------------------------------------------------------- */

struct vkc_vtr_s {
    vkc_core *core;
    // A private copy of the element descriptor: item size, reclaim, release and compare callbacks.
    vkc_ced ced;
    // Passed to release and to the foreach callbacks; vkc_vtr_new falls back to the core when none
    // is given.
    void *context;
    char **ctab;      /* chunk pointers, NULL where no chunk exists yet */
    // Number of slots in ctab, not the number of chunks allocated; slots past the used chunks stay
    // NULL.
    int ctab_size;
    // Least number of slots a push adds when the table is full.
    int ctab_incr;
    // Items per chunk; must be positive before the first resize or push.
    int chunk_size;
    // Number of items in use, indexes 0 to size - 1.
    int size;
    char *scratch;    /* exchange buffer of the sort */
    // Compare function of the sort in progress, read by vtr_qsort.
    vkc_compare_fn sort_compare;
};

// Used by vkc_vtr_new when it gets no parameters, and copied out by vkc_vtr_dflt_parms.
static const vkc_vtr_parms vtr_default_parms = {0, 100, 10};

void vkc_vtr_dflt_parms(vkc_vtr_parms *parms)
{
    *parms = vtr_default_parms;
}

static inline char *vtr_item(const vkc_vtr *v, int i)
{
    // Item i lives in chunk i / chunk_size at byte (i % chunk_size) * size. Example: 100 items per
    // chunk and 16-byte items put index 250 in chunk 2 at byte 800. There is no bounds check;
    // callers check.
    return v->ctab[i / v->chunk_size] + (size_t) (i % v->chunk_size) * v->ced.size;
}

static void vtr_set_ctab_size(vkc_vtr *v, int newsize)
{
    // The table size in bytes is checked for overflow before the reallocation.
    size_t bytes = cont_mul(v->core, (size_t) newsize, sizeof(char *), "vkc_vtr_grow_ctab");
    char **t = (char **) cont_realloc(v->core, v->ctab, bytes, "vkc_vtr_grow_ctab");
    // New slots start NULL, which is how resize and push tell that a chunk still has to be
    // allocated and how delete skips absent chunks. The loop assumes the table never shrinks here.
    for (int i = v->ctab_size; i < newsize; i++) t[i] = NULL;
    v->ctab = t;
    v->ctab_size = newsize;
}

/* Room for need chunk slots, at least least: the table grows by a factor
 * (vkc_grow_cap), so that a vector grown item by item copies its table a
 * linear number of times. */
static void vtr_grow_ctab(vkc_vtr *v, int64_t need, int64_t least)
{
    // Chunk slot count is capped at INT_MAX, the range of ctab_size.
    vtr_set_ctab_size(v, (int) vkc_grow_cap(v->ctab_size, need, least, INT_MAX));
}

static size_t vtr_chunk_bytes(const vkc_vtr *v, const char *caller)
{
    // Bytes of one chunk, checked for overflow.
    return cont_mul(v->core, (size_t) v->chunk_size, v->ced.size, caller);
}

/* The part of creation that may raise after the record exists. */
static void vtr_populate(vkc_vtr *v, int init_size)
{
    // Runs first, so a failure here leaves scratch NULL, which vkc_vtr_delete accepts.
    if (init_size > 0) vkc_vtr_resize(v, init_size);
    // One item of scratch space for the swaps and rotations of the sort.
    v->scratch = (char *) vkc_malloc(v->core, v->ced.size, "zorv_vkc_vtr_new");
}

/* On failure the half-made vector is deleted and the error travels on. */
static void vtr_guarded_populate(vkc_vtr *v, int init_size)
{
    vkc_core *core = v->core;
    // If the resize raises, the record is already complete enough to delete: release runs only
    // over the items counted in size, and absent chunks are NULL.
    VKC_TRY(core) { vtr_populate(v, init_size); }
    if (VKC_CATCH(core)) {
        vkc_vtr_delete(v);
        vkc_rethrow(core);
    }
}

vkc_vtr *vkc_vtr_new(vkc_core *core, const vkc_ced *ced, void *context, const vkc_vtr_parms *parms_in)
{
    const vkc_vtr_parms *parms = parms_in != NULL ? parms_in : &vtr_default_parms;
    // Zeroed allocation; every field is then set explicitly anyway.
    vkc_vtr *v = (vkc_vtr *) vkc_calloc(core, sizeof(vkc_vtr), "zorv_vkc_vtr_new");

    v->core = core;
    v->ced = *ced;
    // A NULL context means callbacks receive the core instead.
    v->context = context != NULL ? context : (void *) core;
    v->ctab = NULL;
    v->ctab_size = 0;
    v->ctab_incr = parms->ctab_incr;
    v->chunk_size = parms->chunk_size;
    v->size = 0;
    v->scratch = NULL;
    v->sort_compare = NULL;

    // Creation either returns a vector with its initial items and scratch buffer or raises with
    // nothing left allocated.
    vtr_guarded_populate(v, parms->init_size);
    return v;
}

void vkc_vtr_delete(vkc_vtr *v)
{
    // Deleting NULL does nothing.
    if (v == NULL) return;
    vkc_core *core = v->core;

    if (v->ced.release != NULL) {
        // Every live item is released in index order while its chunk still exists, since release
        // gets a pointer into the chunk.
        for (int i = 0; i < v->size; i++) v->ced.release(v->context, vtr_item(v, i));
    }
    // Walks all table slots rather than stopping at the first NULL, so chunks reserved beyond size
    // by earlier pushes or larger sizes are freed too.
    for (int i = 0; i < v->ctab_size; i++) {
        if (v->ctab[i] != NULL) vkc_free(core, v->ctab[i]);
    }
    if (v->ctab != NULL) vkc_free(core, v->ctab);
    if (v->scratch != NULL) vkc_free(core, v->scratch);
    vkc_free(core, v);
}

int vkc_vtr_size(const vkc_vtr *v)
{
    return v->size;
}

void vkc_vtr_resize(vkc_vtr *v, int count)
{
    vkc_core *core = v->core;
    VKC_ASSERT(core, count >= 0);

    // Shrinking keeps every chunk, so a later growth reuses them without allocating.
    if (count < v->size) {
        if (v->ced.release != NULL) {
            while (v->size > count) {
                // size drops before release runs, so the vector never counts an item that has
                // already been released; items go from the top down.
                v->size--;
                v->ced.release(v->context, vtr_item(v, v->size));
            }
        } else {
            // Without a release callback the surplus items are simply forgotten.
            v->size = count;
        }
        return;
    }
    if (count == v->size) return;

    VKC_ASSERT(core, v->chunk_size > 0);
    // Chunks needed for count items, rounded up. Example: count 250 with 100 items per chunk gives
    // 3.
    int nchunks = (count - 1) / v->chunk_size + 1;

    /* The table only ever grows: a smaller exact size would drop chunks
     * that earlier pushes reserved beyond the new count. */
    if (nchunks > v->ctab_size) vtr_grow_ctab(v, nchunks, 0);

    size_t bytes = vtr_chunk_bytes(v, "zorv_vkc_vtr_resize");
    // Chunks below the one holding the current end already exist; later ones may also survive from
    // an earlier larger size or a push, hence the NULL test.
    for (int ci = v->size / v->chunk_size; ci < nchunks; ci++) {
        if (v->ctab[ci] == NULL) v->ctab[ci] = (char *) vkc_malloc(core, bytes, "zorv_vkc_vtr_resize");
    }
    // New items are counted before reclaim runs on each, in ascending index order.
    while (v->size < count) {
        char *item = vtr_item(v, v->size);
        v->size++;
        if (v->ced.reclaim != NULL) v->ced.reclaim(item);
    }
}

void *vkc__vtr_at(const vkc_vtr *v, int index)
{
    // Only existing items are accessible; anything else raises error 1922.
    if (index < 0 || index >= v->size) cont_bad_index(v->core, index, "zorv_vkc__vtr_at");
    return vtr_item(v, index);
}

void *vkc__vtr_top(const vkc_vtr *v)
{
    // An empty vector has no top item and yields NULL rather than raising.
    return v->size > 0 ? vtr_item(v, v->size - 1) : NULL;
}

void *vkc__vtr_push(vkc_vtr *v)
{
    vkc_core *core = v->core;
    VKC_ASSERT(core, v->chunk_size > 0);

    // One more item would overflow the int size, so this is reported as error 1000 for INT_MAX + 1
    // items.
    if (v->size == INT_MAX) cont_too_large(core, "zorv_vkc__vtr_push", (uint64_t) INT_MAX + 1, v->ced.size);

    int index = v->size;
    int ci = index / v->chunk_size;

    // A full table grows by at least ctab_incr slots.
    if (ci >= v->ctab_size) {
        VKC_ASSERT(core, v->ctab_incr > 0);
        vtr_grow_ctab(v, (int64_t) ci + 1, (int64_t) v->ctab_size + v->ctab_incr);
    }
    // The chunk is allocated on first use only; a chunk kept from an earlier shrink is reused.
    if (v->ctab[ci] == NULL)
        v->ctab[ci] = (char *) vkc_malloc(core, vtr_chunk_bytes(v, "zorv_vkc__vtr_push"), "zorv_vkc__vtr_push");

    char *item = vtr_item(v, index);
    // The returned item pointer stays valid while the item exists, since a push never moves
    // chunks.
    v->size++;
    if (v->ced.reclaim != NULL) v->ced.reclaim(item);
    return item;
}

void vkc_vtr_pop(vkc_vtr *v)
{
    // Popping an empty vector raises error 1928.
    if (v->size == 0) vkc_error(v->core, 1928, "zorv_vkc_vtr_pop", NULL, NULL, NULL);
    v->size--;
    // Release runs on the item that was the top, after it leaves the count.
    if (v->ced.release != NULL) v->ced.release(v->context, vtr_item(v, v->size));
}

/* --- sorting: quicksort with median of three, items exchanged by bytes --- */

static inline void vtr_swap(vkc_vtr *v, char *a, char *b)
{
    // Uses the scratch buffer allocated at creation, so it works for any item size without stack
    // space.
    size_t n = v->ced.size;
    memcpy(v->scratch, a, n);
    memcpy(a, b, n);
    memcpy(b, v->scratch, n);
}

/* The item at y goes to x, the one at z to y, the one at x to z. */
static inline void vtr_rotate(vkc_vtr *v, char *x, char *y, char *z)
{
    // Three copies through scratch move all three items with one temporary.
    size_t n = v->ced.size;
    memcpy(v->scratch, x, n);
    memcpy(x, y, n);
    memcpy(y, z, n);
    memcpy(z, v->scratch, n);
}

// Sorts the inclusive range lo to hi with the compare function stored in the vector.
static void vtr_qsort(vkc_vtr *v, int lo, int hi)
{
    vkc_compare_fn cmp = v->sort_compare;

    // Partitioning needs at least three items; a remaining pair is handled after the loop, and
    // zero or one item needs nothing.
    while (hi - lo + 1 >= 3) {
        // Midpoint written so that lo + hi cannot overflow.
        int mid = lo + (hi - lo) / 2;
        char *xl = vtr_item(v, lo);
        char *xm = vtr_item(v, mid);
        char *xh = vtr_item(v, hi);

        /* median of three: afterwards X[hi] is the pivot, X[lo] <= pivot */
        if (cmp(xm, xh) < 0) {
            // Each of the six orders of the three items ends with the median in slot hi and the
            // smallest in slot lo. Example: values 3, 1, 2 at lo, mid, hi give mid < hi, not lo <
            // mid, and hi < lo, so lo and mid are swapped to 1, 3, 2, and 2 is the pivot.
            if (cmp(xl, xm) < 0)
                vtr_swap(v, xm, xh);
            else if (cmp(xh, xl) < 0)
                vtr_swap(v, xl, xm);
            else
                vtr_rotate(v, xl, xm, xh); /* mid->lo, hi->mid, lo->hi */
        } else {
            if (cmp(xm, xl) < 0)
                vtr_rotate(v, xl, xh, xm); /* hi->lo, lo->mid, mid->hi */
            else if (cmp(xh, xl) < 0)
                vtr_swap(v, xl, xh);
        }

        /* partition around the pivot in slot hi; the bounds keep a compare
         * function that is not a consistent order inside the range */
        char *pivot = xh;
        // Starts one below lo and at hi, because each scan first steps once; the first j to be
        // tested is therefore hi - 1, and the pivot slot is never scanned by j.
        int i = lo - 1;
        int j = hi;
        // Both scans stop on items equal to the pivot, so runs of equal items are exchanged and
        // split near the middle instead of all landing on one side.
        for (;;) {
            i++;
            while (i < hi && cmp(vtr_item(v, i), pivot) < 0) i++;
            j--;
            while (j > lo && cmp(pivot, vtr_item(v, j)) < 0) j--;
            // When the scans have met, i is the first slot that is not below the pivot, which is
            // its final place.
            if (j <= i) break;
            // Here i < j < hi, so the pivot in slot hi is never moved during the scan.
            vtr_swap(v, vtr_item(v, i), vtr_item(v, j));
        }
        // Moves the pivot into its final slot; everything left of i now compares not above it,
        // everything right not below.
        if (i != hi) vtr_swap(v, vtr_item(v, i), xh);

        /* recurse into the smaller side, loop on the larger */
        if (i - lo < hi - i) {
            // A part of one item is already sorted and is not recursed into.
            if (i - lo >= 2) vtr_qsort(v, lo, i - 1);
            lo = i + 1;
        } else {
            if (hi - i >= 2) vtr_qsort(v, i + 1, hi);
            hi = i - 1;
        }
    }
    // A remaining pair is sorted with one compare; equal items stay as they are.
    if (hi - lo + 1 == 2) {
        char *a = vtr_item(v, lo);
        char *b = vtr_item(v, hi);
        if (cmp(a, b) > 0) vtr_swap(v, a, b);
    }
}

void vkc_vtr_sort_c(vkc_vtr *v, vkc_compare_fn compare)
{
    // The compare function is stored even when no sort is needed; a NULL one leaves the order
    // unchanged.
    v->sort_compare = compare;
    if (compare == NULL || v->size < 2) return;
    vtr_qsort(v, 0, v->size - 1);
}

void vkc_vtr_sort(vkc_vtr *v)
{
    // Sorts with the compare function of the element descriptor.
    vkc_vtr_sort_c(v, v->ced.compare);
}

/* --- searching --- */

int vkc_vtr_bsearch_c(const vkc_vtr *v, const void *key, vkc_compare_fn compare)
{
    // Without a compare function nothing can be found, which gives the same -1 as a miss.
    if (compare == NULL) return -1;
    // Searches the half-open range [lo, hi); the vector must be sorted by this compare function,
    // and the key goes first in each call.
    int lo = 0;
    int hi = v->size;
    while (lo != hi) {
        int mid = lo + (hi - lo) / 2;
        int r = compare(key, vtr_item(v, mid));
        // With duplicates any matching index may be returned, not necessarily the first.
        if (r == 0) return mid;
        if (r < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return -1;
}

int vkc_vtr_bsearch(const vkc_vtr *v, const void *key)
{
    return vkc_vtr_bsearch_c(v, key, v->ced.compare);
}

int vkc_vtr_linsearch_c(const vkc_vtr *v, const void *key, vkc_compare_fn compare)
{
    if (compare == NULL) return -1;
    // A linear scan, so the order does not matter; the lowest matching index wins.
    for (int i = 0; i < v->size; i++) {
        if (compare(key, vtr_item(v, i)) == 0) return i;
    }
    return -1;
}

int vkc_vtr_linsearch(const vkc_vtr *v, const void *key)
{
    return vkc_vtr_linsearch_c(v, key, v->ced.compare);
}

int vkc_vtr_revsearch_c(const vkc_vtr *v, const void *key, vkc_compare_fn compare)
{
    if (compare == NULL) return -1;
    // Scans from the top, so the highest matching index wins.
    for (int i = v->size - 1; i >= 0; i--) {
        if (compare(key, vtr_item(v, i)) == 0) return i;
    }
    return -1;
}

/* --- iteration and bulk operations --- */

void vkc_vtr_foreach(const vkc_vtr *v, vkc_vtr_foreach_fn fn, void *userdata)
{
    // Each item gets the vector's context, the item pointer and the caller's userdata, in index
    // order.
    for (int i = 0; i < v->size; i++) fn(v->context, vtr_item(v, i), userdata);
}

void vkc_vtr_foreach_cond(const vkc_vtr *v, vkc_vtr_foreach_cond_fn fn, void *userdata)
{
    for (int i = 0; i < v->size; i++) {
        // The walk ends at the first callback that returns 0.
        if (fn(v->context, vtr_item(v, i), userdata) == 0) return;
    }
}

void *vkc__vtr_to_array(const vkc_vtr *v)
{
    // An empty vector gives NULL and no allocation.
    if (v->size == 0) return NULL;
    size_t isz = v->ced.size;
    size_t bytes = cont_mul(v->core, (size_t) v->size, isz, "zorv_vkc__vtr_to_array");
    // A new block from the core allocator, separate from the vector's chunks.
    char *block = (char *) vkc_malloc(v->core, bytes, "zorv_vkc__vtr_to_array");
    // Copies one chunk per pass, the last one partly. Example: 250 items in chunks of 100 are
    // copied as 100, 100 and 50 items.
    for (int i = 0; i < v->size; i += v->chunk_size) {
        int n = v->size - i < v->chunk_size ? v->size - i : v->chunk_size;
        memcpy(block + (size_t) i * isz, v->ctab[i / v->chunk_size], (size_t) n * isz);
    }
    return block;
}

void vkc_vtr_remove(vkc_vtr *v, int index, int n)
{
    // The first item removed must exist; n may run past the end.
    if (index < 0 || index >= v->size) cont_bad_index(v->core, index, "zorv_vkc_vtr_remove");
    VKC_ASSERT(v->core, n >= 0);
    // A removal that reaches the end only truncates. Example: size 10, index 7 and n 5 leave size
    // 7. Removed items are dropped without calling release.
    if (n >= v->size - index) {
        v->size = index;
        return;
    }
    // Later items move down byte by byte. Example: size 10, index 2 and n 3 move items 5 to 9 into
    // slots 2 to 6, leaving size 7.
    for (int i = index; i < v->size - n; i++) memcpy(vtr_item(v, i), vtr_item(v, i + n), v->ced.size);
    v->size -= n;
}

/* ---------------------------------------------------------------------- */
/* bit vector                                                             */
/* ---------------------------------------------------------------------- */

struct vkc_bvtr_s {
    vkc_core *core;
    uint32_t **ctab;  /* chunks of 32-bit words */
    int ctab_size;
    int ctab_incr;
    // Words per chunk, derived from the bit count in the parameters.
    int chunk_words;
    // Words actually allocated, always a whole number of chunks; indexing is checked against this,
    // not against size.
    int capacity;     /* in words */
    int size;         /* in bits */
    // Word pattern written into new chunks: all ones or all zeros according to the parameters.
    uint32_t fill;
};

// Used by vkc_bvtr_new when it gets no parameters, and copied out by vkc_bvtr_dflt_parms.
static const vkc_bvtr_parms bvtr_default_parms = {0, 0, 8000, 10};

void vkc_bvtr_dflt_parms(vkc_bvtr_parms *parms)
{
    *parms = bvtr_default_parms;
}

/* Initial sizing of a new bit vector, which is deleted when it fails. */
static void bvtr_guarded_resize(vkc_bvtr *bv, int nbits)
{
    vkc_core *core = bv->core;
    VKC_TRY(core) { vkc_bvtr_resize(bv, nbits); }
    if (VKC_CATCH(core)) {
        vkc_bvtr_delete(bv);
        vkc_rethrow(core);
    }
}

vkc_bvtr *vkc_bvtr_new(vkc_core *core, const vkc_bvtr_parms *parms_in)
{
    const vkc_bvtr_parms *parms = parms_in != NULL ? parms_in : &bvtr_default_parms;
    vkc_bvtr *bv = (vkc_bvtr *) vkc_calloc(core, sizeof(vkc_bvtr), "zorv_vkc_bvtr_new");

    bv->core = core;
    bv->ctab = NULL;
    bv->ctab_size = 0;
    bv->ctab_incr = parms->ctab_incr;
    // The chunk size in bits rounds up to whole words. Example: 8000 bits give 250 words and 100
    // bits give 4; a non-positive size leaves 0, which any later growth rejects by assertion.
    bv->chunk_words = parms->chunk_size > 0 ? (int) (((int64_t) parms->chunk_size + 31) / 32) : 0;
    bv->capacity = 0;
    bv->size = 0;
    bv->fill = parms->init_value ? 0xFFFFFFFFu : 0u;

    // Only a positive initial size allocates; otherwise the vector starts without words.
    if (parms->init_n_bits > 0) bvtr_guarded_resize(bv, parms->init_n_bits);
    return bv;
}

void vkc_bvtr_delete(vkc_bvtr *bv)
{
    if (bv == NULL) return;
    vkc_core *core = bv->core;
    // Chunks are allocated in index order, so the allocated ones form a prefix and the walk stops
    // at the first NULL slot.
    for (int i = 0; i < bv->ctab_size && bv->ctab[i] != NULL; i++) vkc_free(core, bv->ctab[i]);
    if (bv->ctab != NULL) vkc_free(core, bv->ctab);
    vkc_free(core, bv);
}

void vkc_bvtr_resize(vkc_bvtr *bv, int nbits)
{
    vkc_core *core = bv->core;
    VKC_ASSERT(core, nbits >= 0);

    // Bits rounded up to words, computed in 64 bits to avoid overflow. Example: 33 bits need 2
    // words.
    int64_t words = ((int64_t) nbits + 31) / 32;

    // Shrinking frees whole chunks past the one holding the last needed word; words inside the
    // kept chunks keep their contents. The table itself keeps its slots.
    if (words < bv->capacity) {
        // Chunks still needed, rounded up. Example: 300 words with 250 per chunk keep 2 chunks.
        int c = (int) ((words + bv->chunk_words - 1) / bv->chunk_words);
        for (int i = c; i < bv->ctab_size; i++) {
            vkc_free(core, bv->ctab[i]);
            bv->ctab[i] = NULL;
        }
        bv->ctab_size = c;
        bv->capacity = c * bv->chunk_words;
    } else if (words > bv->capacity) {
        VKC_ASSERT(core, bv->chunk_words > 0);
        // Chunks needed for the new word count; the table is then resized to exactly that many
        // slots.
        int c = (int) ((words + bv->chunk_words - 1) / bv->chunk_words);
        size_t tbytes = cont_mul(core, (size_t) c, sizeof(uint32_t *), "zorv_vkc_bvtr_resize");
        bv->ctab = (uint32_t **) cont_realloc(core, bv->ctab, tbytes, "zorv_vkc_bvtr_resize");
        for (int i = bv->ctab_size; i < c; i++) bv->ctab[i] = NULL;

        size_t cbytes = (size_t) bv->chunk_words * sizeof(uint32_t);
        // Starts at the first chunk that does not yet exist, so existing chunks and their bits
        // stay untouched.
        for (int i = bv->capacity / bv->chunk_words; i < c; i++) {
            uint32_t *chunk = (uint32_t *) vkc_malloc(core, cbytes, "zorv_vkc_bvtr_resize");
            // Every word of a new chunk gets the fill pattern, so new bits all start with the
            // configured value.
            for (int w = 0; w < bv->chunk_words; w++) chunk[w] = bv->fill;
            bv->ctab[i] = chunk;
            /* counted chunk by chunk, so that a failure leaves no leak */
            bv->ctab_size = i + 1;
            bv->capacity = (i + 1) * bv->chunk_words;
        }
    }
    // The size in bits is updated in every case, even when capacity did not change.
    bv->size = nbits;
}

int vkc_bvtr_size(const vkc_bvtr *bv)
{
    return bv->size;
}

static inline uint32_t *bvtr_word(const vkc_bvtr *bv, int bit, const char *fn)
{
    // Bits are checked against the allocated words, not against size. Example: a size of 33 bits
    // with 250-word chunks still accepts any bit below 8000.
    if (bit < 0 || bit / 32 >= bv->capacity) cont_bad_index(bv->core, bit, fn);
    int w = bit / 32;
    // Word w lives in chunk w / chunk_words at position w % chunk_words.
    return &bv->ctab[w / bv->chunk_words][w % bv->chunk_words];
}

int vkc_bvtr_getbit(const vkc_bvtr *bv, int bit)
{
    const uint32_t *w = bvtr_word(bv, bit, "zorv_vkc_bvtr_getbit"); /* checks the bit first */
    // Example: bit 37 is bit 5 of word 1.
    return (int) ((*w >> (bit % 32)) & 1u);
}

void vkc_bvtr_setbit(vkc_bvtr *bv, int bit)
{
    uint32_t *w = bvtr_word(bv, bit, "zorv_vkc_bvtr_setbit");
    *w |= (uint32_t) 1 << (bit % 32);
}

void vkc_bvtr_clrbit(vkc_bvtr *bv, int bit)
{
    uint32_t *w = bvtr_word(bv, bit, "zorv_vkc_bvtr_clrbit");
    *w &= ~((uint32_t) 1 << (bit % 32));
}

void vkc_bvtr_1bit_cb(const vkc_bvtr *bv, vkc_bvtr_bit_fn fn, void *userdata)
{
    // Callbacks cover the bits below size, in ascending order.
    int nwords = (int) (((int64_t) bv->size + 31) / 32);
    for (int w = 0; w < nwords; w++) {
        uint32_t word = bv->ctab[w / bv->chunk_words][w % bv->chunk_words];
        // A word stops being scanned as soon as its remaining high bits are all zero, so sparse
        // vectors cost little per word.
        for (int b = 0; word != 0 && b < 32; b++, word >>= 1) {
            int bit = w * 32 + b;
            // Bits at or above size in the last word end the walk.
            if (bit >= bv->size) return;
            if (word & 1u) fn(userdata, bit);
        }
    }
}

/* Highest bit below limit that is clear, or -1 (limit within capacity). */
static int bvtr_highest_clear_below(const vkc_bvtr *bv, int limit)
{
    // limit must not exceed the allocated bits, since words are read without a bounds check.
    int bit = limit - 1;
    while (bit >= 0) {
        int w = bit / 32;
        uint32_t word = bv->ctab[w / bv->chunk_words][w % bv->chunk_words];
        // A word seen from its top bit and found full is skipped in one step. Example: limit 64
        // with word 1 all ones goes straight to bit 31.
        if (bit % 32 == 31 && word == 0xFFFFFFFFu) {
            bit -= 32;
            continue;
        }
        // The first clear bit found going down is the answer.
        if (((word >> (bit % 32)) & 1u) == 0) return bit;
        bit--;
    }
    return -1;
}

/* ---------------------------------------------------------------------- */
/* handle vector                                                          */
/* ---------------------------------------------------------------------- */

/* Free-slot record kept in the first bytes of a free slot.  Slots need not
 * be pointer-aligned (any item size from 24 bytes up), so the record is
 * read and written with memcpy. */
typedef struct hvtr_free_s {
    // Index of the slot, kept because a slot pointer alone does not give it back.
    int index;
    // Neighbours in the circular list, either other free slots or the end marker.
    char *prev;
    char *next;
} hvtr_free;

// Smallest item size of a handle vector; smaller descriptor sizes are raised to it.
#define HVTR_MIN_ITEM 24

typedef struct hvtr_chunk_s {
    // Chunks are handed out from spare records in table order, so the allocated ones form a
    // prefix.
    char *items;    /* NULL while the record is spare */
    // Spare records form a chain by index starting at first_spare.
    int next_spare; /* next spare record, -1 at the end */
} hvtr_chunk;

struct vkc_hvtr_s {
    vkc_core *core;
    vkc_ced ced;
    void *context;
    hvtr_chunk *ctab;
    int ctab_size;
    int ctab_incr;
    int chunk_size;
    int last_used;      /* highest index in use, -1 when none */
    // Total slots of all chunk records, allocated or spare.
    int capacity;       /* ctab_size * chunk_size slots */
    // Lives inside the vector, so the free-list links point into this record and the vector must
    // not be moved.
    hvtr_free endmark;  /* end marker of the circular free list; next is its first element */
    int first_spare;    /* first spare chunk record, -1 when none */
    // One bit per slot of the capacity, checked on every indexed access.
    vkc_bvtr *freebits; /* bit set = slot free */
};

// Used by vkc_hvtr_new when it gets no parameters, and copied out by vkc_hvtr_dflt_parms.
static const vkc_hvtr_parms hvtr_default_parms = {100, 10};

void vkc_hvtr_dflt_parms(vkc_hvtr_parms *parms)
{
    *parms = hvtr_default_parms;
}

static inline char *hvtr_slot(const vkc_hvtr *hv, int i)
{
    // Same arithmetic as vtr_item, but through the items pointer of the chunk record.
    return hv->ctab[i / hv->chunk_size].items + (size_t) (i % hv->chunk_size) * hv->ced.size;
}

static inline hvtr_free fl_get(const char *p)
{
    hvtr_free r;
    memcpy(&r, p, sizeof(r));
    return r;
}

static inline void fl_set_prev(char *p, char *prev)
{
    // Writes only the prev field at its offset, so it works on slots and on the end marker alike
    // without alignment demands.
    memcpy(p + offsetof(hvtr_free, prev), &prev, sizeof(prev));
}

static inline void fl_set_next(char *p, char *next)
{
    memcpy(p + offsetof(hvtr_free, next), &next, sizeof(next));
}

static inline char *fl_end(const vkc_hvtr *hv)
{
    return (char *) &hv->endmark;
}

static void fl_push_front(vkc_hvtr *hv, char *p, int index)
{
    // The new record goes between the end marker and the old first element; on an empty list first
    // is the end marker itself, so both of its links point to p afterwards.
    char *end = fl_end(hv);
    char *first = hv->endmark.next;
    hvtr_free r = {index, end, first};
    memcpy(p, &r, sizeof(r));
    fl_set_prev(first, p);
    fl_set_next(end, p);
}

static void fl_push_back(vkc_hvtr *hv, char *p, int index)
{
    // Mirror of fl_push_front at the tail of the list.
    char *end = fl_end(hv);
    char *last = hv->endmark.prev;
    hvtr_free r = {index, last, end};
    memcpy(p, &r, sizeof(r));
    fl_set_next(last, p);
    fl_set_prev(end, p);
}

static void fl_unlink(char *p)
{
    // The neighbours are linked past p; the record left in p is not cleared, since the slot is
    // about to be reused.
    hvtr_free r = fl_get(p);
    fl_set_next(r.prev, r.next);
    fl_set_prev(r.next, r.prev);
}

vkc_hvtr *vkc_hvtr_new(vkc_core *core, const vkc_ced *ced, void *context, const vkc_hvtr_parms *parms_in)
{
    const vkc_hvtr_parms *parms = parms_in != NULL ? parms_in : &hvtr_default_parms;
    vkc_hvtr *hv = (vkc_hvtr *) vkc_calloc(core, sizeof(vkc_hvtr), "zorv_vkc_hvtr_new");

    hv->core = core;
    hv->ced = *ced;
    // Both raises make room for a free-slot record in every slot.
    if (hv->ced.size < HVTR_MIN_ITEM) hv->ced.size = HVTR_MIN_ITEM;
    if (hv->ced.size < sizeof(hvtr_free)) hv->ced.size = sizeof(hvtr_free);
    hv->context = context != NULL ? context : (void *) core;
    hv->ctab = NULL;
    hv->ctab_size = 0;
    hv->ctab_incr = parms->ctab_incr;
    hv->chunk_size = parms->chunk_size;
    hv->last_used = -1;
    hv->capacity = 0;
    hv->endmark.index = -1;
    // The empty list is the end marker linked to itself.
    hv->endmark.prev = hv->endmark.next = fl_end(hv);
    hv->first_spare = -1;
    hv->freebits = NULL;

    // The only step that can fail after allocation; a failure deletes the half-made vector, whose
    // freebits is still NULL so no release runs, and the error travels on.
    VKC_TRY(core)
    {
        vkc_bvtr_parms bp = {0, 1, 8000, 10};
        hv->freebits = vkc_bvtr_new(core, &bp);
    }
    if (VKC_CATCH(core)) {
        vkc_hvtr_delete(hv);
        vkc_rethrow(core);
    }
    return hv;
}

void vkc_hvtr_delete(vkc_hvtr *hv)
{
    if (hv == NULL) return;
    vkc_core *core = hv->core;

    // Each slot up to last_used whose bit is clear is still in use; its bit is set before release
    // runs.
    if (hv->ced.release != NULL && hv->freebits != NULL) {
        for (int i = 0; i <= hv->last_used; i++) {
            if (!vkc_bvtr_getbit(hv->freebits, i)) {
                vkc_bvtr_setbit(hv->freebits, i);
                hv->ced.release(hv->context, hvtr_slot(hv, i));
            }
        }
    }
    // Chunks are allocated in table order, so the walk stops at the first record without items.
    for (int i = 0; i < hv->ctab_size && hv->ctab[i].items != NULL; i++) vkc_free(core, hv->ctab[i].items);
    if (hv->ctab != NULL) vkc_free(core, hv->ctab);
    // freebits may be NULL here when creation failed; vkc_bvtr_delete accepts that.
    vkc_bvtr_delete(hv->freebits);
    vkc_free(core, hv);
}

/* Adds spare chunk records, as many as it has while the capacity stays
 * within INT_MAX (see vkc_grow_cap), ctab_incr at least; capacity and
 * free bits follow. */
static void hvtr_grow_ctab(vkc_hvtr *hv)
{
    vkc_core *core = hv->core;
    VKC_ASSERT(core, hv->ctab_incr > 0);

    // Asks for at least ctab_incr more records while keeping the slot count within INT_MAX.
    int64_t newsize = vkc_grow_cap(hv->ctab_size, (int64_t) hv->ctab_size + hv->ctab_incr, 0,
                                   INT_MAX / hv->chunk_size);
    int64_t newcap = newsize * hv->chunk_size;
    // If even the capped table cannot hold more slots, the request is reported as error 1000.
    if (newcap > INT_MAX)
        cont_too_large(core, "zorv_vkc_hvtr_reclaim_item", (uint64_t) newcap, hv->ced.size);

    /* bits first: extra free bits beyond the capacity are harmless when
     * the table cannot grow */
    vkc_bvtr_resize(hv->freebits, (int) newcap);

    size_t bytes = cont_mul(core, (size_t) newsize, sizeof(hvtr_chunk), "zorv_vkc_hvtr_reclaim_item");
    hv->ctab = (hvtr_chunk *) cont_realloc(core, hv->ctab, bytes, "zorv_vkc_hvtr_reclaim_item");
    // New records are chained in ascending order; the last ends the chain.
    for (int i = hv->ctab_size; i < (int) newsize; i++) {
        hv->ctab[i].items = NULL;
        hv->ctab[i].next_spare = i + 1 < (int) newsize ? i + 1 : -1;
    }
    // Called only when no spare record remains, so the new chain becomes the whole spare list.
    hv->first_spare = hv->ctab_size;
    hv->ctab_size = (int) newsize;
    hv->capacity = (int) newcap;
}

int vkc_hvtr_reclaim_item(vkc_hvtr *hv)
{
    vkc_core *core = hv->core;
    char *end = fl_end(hv);
    int index;

    // Free slots are reused first; release pushes to the front, so the most recently released slot
    // comes back first.
    if (hv->endmark.next != end) {
        char *p = hv->endmark.next;
        index = fl_get(p).index;
        fl_unlink(p);
    } else {
        VKC_ASSERT(core, hv->chunk_size > 0);
        if (hv->first_spare < 0) hvtr_grow_ctab(hv);

        int ci = hv->first_spare;
        size_t bytes = cont_mul(core, (size_t) hv->chunk_size, hv->ced.size, "zorv_vkc_hvtr_reclaim_item");
        hv->ctab[ci].items = (char *) vkc_malloc(core, bytes, "zorv_vkc_hvtr_reclaim_item");
        hv->first_spare = hv->ctab[ci].next_spare;
        hv->ctab[ci].next_spare = -1;

        // A new chunk hands out its first slot and appends the others in ascending order. Example:
        // 100 slots per chunk and chunk 2 return 200 and queue 201 to 299.
        int base = ci * hv->chunk_size;
        for (int j = 1; j < hv->chunk_size; j++) fl_push_back(hv, hvtr_slot(hv, base + j), base + j);
        index = base;
    }

    // A clear bit marks the slot as in use, which at and release test.
    vkc_bvtr_clrbit(hv->freebits, index);
    if (index > hv->last_used) hv->last_used = index;
    // Reclaim runs on each handed-out slot, after its free-list record is no longer needed.
    if (hv->ced.reclaim != NULL) hv->ced.reclaim(hvtr_slot(hv, index));
    return index;
}

void vkc_hvtr_release_item(vkc_hvtr *hv, int index)
{
    // Rejects indexes outside the capacity and slots already free, so a second release of the same
    // index raises error 1922.
    if (index < 0 || index >= hv->capacity || vkc_bvtr_getbit(hv->freebits, index))
        cont_bad_index(hv->core, index, "zorv_vkc_hvtr_release_item");

    char *p = hvtr_slot(hv, index);
    // Release must run before the free-list record overwrites the slot's first bytes.
    if (hv->ced.release != NULL) hv->ced.release(hv->context, p);

    vkc_bvtr_setbit(hv->freebits, index);
    // At the front of the free list, so this slot is the next one reclaimed.
    fl_push_front(hv, p, index);
    // Releasing the top slot moves last_used down to the highest slot still in use, or -1.
    // Example: slots 0, 1 and 5 in use; releasing 5 gives 1.
    if (index == hv->last_used) hv->last_used = bvtr_highest_clear_below(hv->freebits, index);
}

void *vkc__hvtr_at(const vkc_hvtr *hv, int index)
{
    // Only slots in use are accessible; free or out-of-range indexes raise error 1922.
    if (index < 0 || index >= hv->capacity || vkc_bvtr_getbit(hv->freebits, index))
        cont_bad_index(hv->core, index, "zorv_vkc__hvtr_at");
    return hvtr_slot(hv, index);
}

int vkc_hvtr_check_idx(const vkc_hvtr *hv, int index)
{
    // Same test as vkc__hvtr_at, but answers 0 or 1 instead of raising.
    if (index < 0 || index >= hv->capacity) return 0;
    return !vkc_bvtr_getbit(hv->freebits, index);
}

int vkc_hvtr_size(const vkc_hvtr *hv)
{
    // One past the highest slot in use, so free slots below it still count.
    return hv->last_used + 1;
}

/* ---------------------------------------------------------------------- */
/* keyword tables                                                         */
/* ---------------------------------------------------------------------- */

static inline int kw_fold(int c)
{
    // Folds only ASCII A to Z; other bytes compare unchanged.
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

/* Does the row word equal the first n bytes of w (exactly, or folding A-Z)? */
static int kw_equal_n(const char *row, const char *w, size_t n, int exact)
{
    // Stops early at the first mismatch or where the row word ends before n bytes.
    for (size_t i = 0; i < n; i++) {
        unsigned char a = (unsigned char) row[i];
        unsigned char b = (unsigned char) w[i];
        if (a == 0) return 0;
        if (exact ? a != b : kw_fold(a) != kw_fold(b)) return 0;
    }
    // The row word must end exactly at n. Example: row "bold" with n 4 over "bolder" matches,
    // while n 6 does not.
    return row[n] == 0;
}

static const vkc_keylist *kw_find_n(const char *word, size_t n, const vkc_keylist *table, int exact)
{
    // The table ends at a row with a NULL word; the first matching row wins.
    for (const vkc_keylist *k = table; k->word != NULL; k++) {
        if (kw_equal_n(k->word, word, n, exact)) return k;
    }
    return NULL;
}

int vkc_get_keycode(const char *word, const vkc_keylist *table)
{
    // Exact match of the whole word; VKC_NO_KEYCODE when no row matches.
    const vkc_keylist *k = kw_find_n(word, strlen(word), table, 1);
    return k != NULL ? k->code : VKC_NO_KEYCODE;
}

int vkc_get_keycode_ci(const char *word, const vkc_keylist *table)
{
    // Same as vkc_get_keycode but ignoring ASCII case.
    const vkc_keylist *k = kw_find_n(word, strlen(word), table, 0);
    return k != NULL ? k->code : VKC_NO_KEYCODE;
}

const char *vkc_get_keyword(int code, const vkc_keylist *table)
{
    // Reverse lookup: the first row carrying the code, or NULL.
    for (const vkc_keylist *k = table; k->word != NULL; k++) {
        if (k->code == code) return k->word;
    }
    return NULL;
}

const char *vkc_get_int_keyword(const char *word, const vkc_keylist *table)
{
    // Case-insensitive lookup that returns the table's own spelling of the word.
    const vkc_keylist *k = kw_find_n(word, strlen(word), table, 0);
    return k != NULL ? k->word : NULL;
}

/* Message parameters are cut at 256 bytes. */
#define KW_PARM_MAX 256

static void kw_copy_parm(char *dst, const char *src, size_t n)
{
    // dst must hold KW_PARM_MAX + 1 bytes.
    if (n > KW_PARM_MAX) n = KW_PARM_MAX;
    memcpy(dst, src, n);
    dst[n] = 0;
}

static inline int kw_is_sep(unsigned char c)
{
    // ASCII white space separates words.
    return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}

int vkc_get_keymask_ci(vkc_core *core, const char *option, const char *text, const vkc_keylist *table)
{
    int mask = 0;
    // NULL text gives an empty mask and no message.
    if (text == NULL) return 0;

    const char *s = text;
    while (kw_is_sep((unsigned char) *s)) s++;
    // A UTF-8 byte order mark after leading white space is skipped.
    if ((unsigned char) s[0] == 0xEF && (unsigned char) s[1] == 0xBB && (unsigned char) s[2] == 0xBF) s += 3;

    for (;;) {
        while (kw_is_sep((unsigned char) *s)) s++;
        if (*s == 0) break;
        const char *w = s;
        while (*s != 0 && !kw_is_sep((unsigned char) *s)) s++;
        size_t n = (size_t) (s - w);

        // Each word is matched on exactly its own bytes, case-insensitively.
        const vkc_keylist *k = kw_find_n(w, n, table, 0);
        // An unknown word, or a row whose code is VKC_NO_KEYCODE, sets message 1414 with the
        // option and the word and discards the bits gathered so far.
        if (k == NULL || k->code == VKC_NO_KEYCODE) {
            char parm[KW_PARM_MAX + 1];
            kw_copy_parm(parm, w, n);
            vkc_set_errmsg(core, 1414, option, parm, NULL, NULL);
            return VKC_NO_KEYCODE;
        }
        // Codes of all words are combined by OR. Example: two words with codes 1 and 4 give 5.
        mask |= k->code;
    }
    // Text with only white space gives 0.
    return mask;
}

int vkc_get_keycode_num(vkc_core *core, const char *option, const char *text, int flags,
                        const vkc_keylist *table, int *num)
{
    // Flag 0x80 asks for an exact match; otherwise ASCII case is ignored.
    int exact = (flags & 0x80) != 0;
    size_t len = strlen(text);

    const vkc_keylist *k = kw_find_n(text, len, table, exact);
    // The whole text is tried as a keyword first, so keywords that contain digits still match.
    if (k != NULL && k->code != VKC_NO_KEYCODE) return k->code;

    *num = -1;
    size_t keylen = len;
    const char *digit = text;
    while (*digit != 0 && !(*digit >= '0' && *digit <= '9')) digit++;
    if (*digit != 0) {
        int value = 0; /* narrower widths (flags 0x2, 0x4) fill only its low bytes */
        // The flags also select how vkc_str2integer reads the number.
        if (!vkc_str2integer(digit, flags, &value)) {
            /* the keyword part cannot match when its number is bad: report
             * the number, which is what is wrong */
            char parm[KW_PARM_MAX + 1];
            kw_copy_parm(parm, digit, strlen(digit));
            vkc_set_errmsg(core, 1410, option, parm, NULL, NULL);
            return VKC_NO_KEYCODE;
        }
        *num = value;
        // The keyword part ends where the number begins.
        keylen = (size_t) (digit - text);
    }

    // Retries the lookup on the part before the number only.
    k = kw_find_n(text, keylen, table, exact);
    if (k != NULL && k->code != VKC_NO_KEYCODE) return k->code;

    // Message 1414 names the keyword part, or the whole text when it has no digit.
    char parm[KW_PARM_MAX + 1];
    kw_copy_parm(parm, text, keylen);
    vkc_set_errmsg(core, 1414, option, parm, NULL, NULL);
    return VKC_NO_KEYCODE;
}

int vkc_map_keycode(int key, const int *map)
{
    // The map is a list of key and value pairs ended by a key of VKC_NO_KEYCODE; the first
    // matching key gives its value.
    for (const int *p = map; p[0] != VKC_NO_KEYCODE; p += 2) {
        if (p[0] == key) return p[1];
    }
    return VKC_NO_KEYCODE;
}
