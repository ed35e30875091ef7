/* The cross-reference of an input document: the table of xe entries and its
 * accessors, finding the trailer from the end of the file, reading the
 * chain of cross-reference tables, cross-reference streams and hybrid
 * sections along /Prev, and rebuilding the table by a full scan of a damaged
 * file.  Owns qev_xref.  Calls the lexer and object access (qex_lexer,
 * qex_source), the decryption set-up (qex_decrypt), the input streams
 * (qex_istream) and the core. */
#define VKC_UNIT "qex_xref"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qev.h"
#include "qex_istream.h"

/* ===================================================================== */
/* The table                                                               */
/* ===================================================================== */

static int cmp_id(const void *a, const void *b)
{
    int64_t x = *(const int64_t *) a, y = *(const int64_t *) b;
    return x < y ? -1 : x > y;
}

/* ===================================================================== */
/* Object-number maps                                                      */
/* ===================================================================== */

/* A file numbers its objects as it likes: under a fixed hash it could
 * choose numbers that share one run of slots and make every probe walk
 * the run.  The process's keyed hash leaves it no such choice. */
static uint64_t idmap_hash(int64_t key)
{
    return vkc_hash_u64((uint64_t) key);
}

/* The slot of key in m (cap > 0): where it stands, or the empty slot where
 * it would go. */
static int64_t idmap_slot(const qev_idmap *m, int64_t key)
{
    uint64_t mask = (uint64_t) m->cap - 1;
    uint64_t i = idmap_hash(key) & mask;
    while (m->keys[i] != -1 && m->keys[i] != key) i = (i + 1) & mask;
    return (int64_t) i;
}

int64_t qev_idmap_probes(const qev_idmap *m)
{
    uint64_t mask = (uint64_t) m->cap - 1;
    int64_t probes = 0;
    for (int64_t i = 0; i < m->cap; i++)
        if (m->keys[i] != -1) probes += (int64_t) (((uint64_t) i - idmap_hash(m->keys[i])) & mask) + 1;
    return probes;
}

int64_t *qev_idmap_find(const qev_idmap *m, int64_t key)
{
    if (m->cap == 0) return NULL;
    int64_t i = idmap_slot(m, key);
    return m->keys[i] == key ? &m->vals[i] : NULL;
}

/* Doubles the slots (at least 16) and puts the keys again. */
static void idmap_grow(vkc_core *core, qev_idmap *m)
{
    qev_idmap g;
    g.cap = m->cap ? m->cap * 2 : 16;
    g.n = m->n;
    g.keys = (int64_t *) vkc_malloc(core, (size_t) g.cap * sizeof(int64_t), "zorv_qev_idmap_put");
    g.vals = (int64_t *) vkc_malloc(core, (size_t) g.cap * sizeof(int64_t), "zorv_qev_idmap_put");
    for (int64_t i = 0; i < g.cap; i++) g.keys[i] = -1;
    for (int64_t i = 0; i < m->cap; i++) {
        if (m->keys[i] == -1) continue;
        int64_t k = idmap_slot(&g, m->keys[i]);
        g.keys[k] = m->keys[i];
        g.vals[k] = m->vals[i];
    }
    qev_idmap_free(core, m);
    *m = g;
}

int64_t *qev_idmap_put(vkc_core *core, qev_idmap *m, int64_t key, int64_t v)
{
    VKC_ASSERT(core, key >= 0);
    int64_t *found = qev_idmap_find(m, key);
    if (found != NULL) return found;
    /* at most half full, so that a probe ends soon */
    if (2 * (m->n + 1) > m->cap) idmap_grow(core, m);
    int64_t i = idmap_slot(m, key);
    m->keys[i] = key;
    m->vals[i] = v;
    m->n++;
    return &m->vals[i];
}

void qev_idmap_free(vkc_core *core, qev_idmap *m)
{
    vkc_free(core, m->keys);
    vkc_free(core, m->vals);
    memset(m, 0, sizeof *m);
}

/* ===================================================================== */
/* The table                                                               */
/* ===================================================================== */

/* Numbers a file of filesize bytes may list in a table: see
 * qev_xref_dense_limit. */
static int64_t dense_limit(int64_t filesize)
{
    return ((int64_t) 1 << 20) + filesize;
}

int64_t qev_xref_dense_limit(qev *q)
{
    return dense_limit(q->src != NULL ? q->src->props.filesize : 0);
}

/* A table for the document of q. */
static qev_xref *xref_create(qev *q, int size)
{
    qev_xref *x = qev_xref_new(q->core, size);
    x->dense = qev_xref_dense_limit(q);
    return x;
}

qev_xref *qev_xref_new(vkc_core *core, int size)
{
    qev_xref *x = (qev_xref *) vkc_calloc(core, sizeof(qev_xref), "zorv_qev_xref_new");
    x->core = core;
    x->size = size < 0 ? 0 : size;
    x->dense = dense_limit(0);
    return x;
}

static void free_objpos(qev_xref *x)
{
    for (int j = 0; j < x->nruns; j++) {
        vkc_free(x->core, x->runs[j].bits);
        vkc_free(x->core, x->runs[j].next);
    }
    vkc_free(x->core, x->extra);
    vkc_free(x->core, x->chain_ok);
    vkc_free(x->core, x->extra_ok);
    vkc_free(x->core, x->chain_skip);
    vkc_free(x->core, x->extra_skip);
    memset(x->runs, 0, sizeof x->runs);
    x->nruns = 0;
    x->extra = NULL;
    x->chain_ok = x->extra_ok = NULL;
    x->chain_skip = x->extra_skip = NULL;
    x->chain_top = x->nextra = x->extra_cap = 0;
    x->extra_at = -1;
    for (int j = 0; j < QEV_NEAR; j++) x->near_end[j] = -1;
    x->objpos_made = 0;
}

void qev_xref_delete(qev *q, qev_xref *x)
{
    if (x == NULL) return;
    vkc_core *core = q->core;
    vkc_logg_cond(core, 1, VKC_LC_QEV,
                  "\tResetting QEV cache objects by traversing whole xref (delete_all is %s)\n", "true");
    for (int64_t i = 0; i < x->alloc; i++) qev_xe_clear(q, &x->entries[i]);
    for (int64_t i = 0; i < x->nsparse; i++) qev_xe_clear(q, &x->sparse[i]);
    if (x->visited != NULL) vkc_id_uset_delete(x->visited);
    vkc_free(core, x->entries);
    vkc_free(core, x->sparse);
    vkc_free(core, x->sparse_ids);
    vkc_free(core, x->sparse_sorted);
    qev_idmap_free(core, &x->sparse_at);
    qev_idmap_free(core, &x->beyond);
    vkc_free(core, x->trailers);
    vkc_free(core, x->objstms);
    qev_idmap_free(core, &x->lines);
    vkc_free(core, x->xrefstm_ids);
    vkc_free(core, x->named);
    free_objpos(x);
    vkc_free(core, x);
}

/* The entry of n >= dense, made unset when new. */
static xe *sparse_entry(qev_xref *x, int64_t n)
{
    int64_t *at = qev_idmap_put(x->core, &x->sparse_at, n, x->nsparse);
    if (*at < x->nsparse) return &x->sparse[*at];
    if (x->nsparse == x->sparse_cap) {
        int64_t cap = x->sparse_cap ? x->sparse_cap * 2 : 16;
        x->sparse = (xe *) vkc_realloc(x->core, x->sparse, (size_t) cap * sizeof(xe), "zorv_qev_xref_entry");
        x->sparse_ids = (int64_t *) vkc_realloc(x->core, x->sparse_ids, (size_t) cap * sizeof(int64_t),
                                                "zorv_qev_xref_entry");
        x->sparse_cap = cap;
    }
    xe *e = &x->sparse[x->nsparse];
    memset(e, 0, sizeof *e);
    e->type = QEV_XE_UNSET;
    x->wide = 1;
    x->sparse_ids[x->nsparse++] = n;
    return e;
}

int64_t qev_xref_grow_dense(int64_t alloc, int64_t n, int64_t size, int64_t dense, int *at_size)
{
    int64_t limit = dense < QEV_XREF_MAXSIZE ? dense : QEV_XREF_MAXSIZE;
    int64_t na = vkc_grow_cap(alloc, n + 1, 64, limit);
    if (*at_size || size >= na || n >= size) return na;
    *at_size = 1;
    return size;
}

xe *qev_xref_entry(qev_xref *x, int64_t n)
{
    VKC_ASSERT(x->core, n >= 0 && n < x->size);
    if (n >= x->dense) return sparse_entry(x, n);
    if (n >= x->alloc) {
        if (n >= x->cap) {
            int64_t na = qev_xref_grow_dense(x->cap, n, x->size, x->dense, &x->alloc_at_size);
            x->entries = (xe *) vkc_realloc(x->core, x->entries, (size_t) na * sizeof(xe),
                                            "zorv_qev_xref_entry");
            x->cap = (int) na;
        }
        /* entries are set up as far as asked; the capacity past them stays
         * untouched, and numbers past them read as unset */
        memset(x->entries + x->alloc, 0, (size_t) (n + 1 - x->alloc) * sizeof(xe));
        for (int64_t i = x->alloc; i <= n; i++) x->entries[i].type = QEV_XE_UNSET;
        x->alloc = (int) n + 1;
    }
    return &x->entries[n];
}

const xe *qev_xref_peek(const qev_xref *x, int64_t n)
{
    if (x == NULL || n < 0) return NULL;
    /* entries past those set up were never written */
    if (n < x->alloc) return &x->entries[n];
    if (n < x->dense || n >= x->size) return NULL;
    const int64_t *at = qev_idmap_find(&x->sparse_at, n);
    return at != NULL ? &x->sparse[*at] : NULL;
}

int64_t qev_xref_array_size(qev *q)
{
    qev_xref *x = q->xref;
    if (x == NULL) return 0;
    if (x->wide)
        vkc_error(q->core, 4240, q->src != NULL ? q->src->filename : "???",
                  vkc_errprintf(q->core, "%lld", (long long) (x->made_base > 0 ? x->made_base : x->size) - 1),
                  vkc_errprintf(q->core, "%lld", (long long) x->dense - 1), NULL);
    return x->size;
}

/* Object numbers above the table's limit: see qev_xref.beyond. */
#define QEV_REBUILD_MAXID (QEV_XREF_MAXSIZE - 1)

/* Notes that the file holds object n above the table's limit, at (the
 * position of its header, or the object stream listing it). */
static void note_beyond(qev *q, int64_t n, int64_t at)
{
    qev_xref *x = q->xref;
    if (qev_idmap_find(&x->beyond, n) != NULL) return;
    *qev_idmap_put(q->core, &x->beyond, n, at) = at;
    if (n > x->beyond_max) x->beyond_max = n;
    vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tobject %lld is above the highest number the table holds (%lld)\n",
                  (long long) n, (long long) QEV_REBUILD_MAXID);
}

void qev_xref_check_beyond(qev *q, int64_t n)
{
    qev_xref *x = q->xref;
    if (x == NULL || !x->beyond_known || n <= QEV_REBUILD_MAXID || qev_idmap_find(&x->beyond, n) == NULL) return;
    if (q->src != NULL) qev_src_recover(q);
    vkc_error(q->core, 4241, q->src != NULL ? q->src->filename : "???",
              vkc_errprintf(q->core, "%lld", (long long) n),
              vkc_errprintf(q->core, "%lld", (long long) QEV_REBUILD_MAXID), NULL);
}

int64_t qev_xref_id_end(qev *q)
{
    qev_xref *x = q->xref;
    if (x == NULL) return 0;
    return x->beyond_max >= x->size ? x->beyond_max + 1 : x->size;
}

int64_t qev_xref_free_end(qev *q)
{
    qev_xref *x = q->xref;
    int64_t end = qev_xref_id_end(q);
    return x != NULL && x->declared_end > end ? x->declared_end : end;
}

/* The index of the first of the n sorted values v above key, n when none is. */
static int64_t first_above(const int64_t *v, int64_t n, int64_t key)
{
    int64_t lo = 0, hi = n;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (v[mid] <= key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int64_t qev_xref_next_used(qev *q, int64_t n)
{
    qev_xref *x = q->xref;
    if (x == NULL) return -1;
    int64_t top = x->alloc < x->size ? x->alloc : x->size;
    for (int64_t i = n < 0 ? 1 : n + 1; i < top; i++)
        if (x->entries[i].type != QEV_XE_UNSET) return i;
    if (x->nsparse == 0) return -1;
    if (x->nsorted != x->nsparse) {
        x->sparse_sorted = (int64_t *) vkc_realloc(x->core, x->sparse_sorted,
                                                   (size_t) x->nsparse * sizeof(int64_t), "zorv_qev_xref_next_used");
        memcpy(x->sparse_sorted, x->sparse_ids, (size_t) x->nsparse * sizeof(int64_t));
        qsort(x->sparse_sorted, (size_t) x->nsparse, sizeof(int64_t), cmp_id);
        x->nsorted = x->nsparse;
    }
    for (int64_t lo = first_above(x->sparse_sorted, x->nsorted, n); lo < x->nsorted; lo++) {
        int64_t id = x->sparse_sorted[lo];
        const xe *e = qev_xref_peek(x, id);
        if (id < x->size && e != NULL && e->type != QEV_XE_UNSET) return id;
    }
    return -1;
}

void qev_xref_resize(qev *q, qev_xref *x, int64_t size)
{
    if (size <= x->size) return;
    if (size > QEV_XREF_MAXSIZE) qev_format_error(q);
    x->size = (int) size;
}

int qev_xref_get_type(qev *q, int64_t n, int gen)
{
    const xe *e = qev_xref_peek(q->xref, n);
    if (e == NULL) return QEV_XE_UNSET;
    if (gen != -1 && e->type == QEV_XE_FILE && e->gen != gen) {
        vkc_logg_cond(q->core, 5, VKC_LC_QEV,
                      "\tqev_xref_get_type: generation number invalid, assuming null object\n");
        return QEV_XE_FREE;
    }
    return e->type;
}

int qev_xref_get_gen(qev *q, int64_t n)
{
    const xe *e = qev_xref_peek(q->xref, n);
    VKC_ASSERT(q->core, e != NULL);
    if (e->type == QEV_XE_COS) return 0;
    VKC_ASSERT(q->core, e->type == QEV_XE_FILE || e->type == QEV_XE_FREE);
    return e->gen;
}

int64_t qev_xref_get_pos(qev *q, int64_t n)
{
    const xe *e = qev_xref_peek(q->xref, n);
    VKC_ASSERT(q->core, e != NULL && (e->type == QEV_XE_FILE || e->type == QEV_XE_FREE));
    return e->pos;
}

int64_t qev_xref_cosid(qev *q, int64_t n)
{
    const xe *e = qev_xref_peek(q->xref, n);
    VKC_ASSERT(q->core, e != NULL && e->type == QEV_XE_COS);
    int64_t sid = e->pos;
    const char *fname = q->src != NULL ? q->src->filename : "???";
    /* an object stream the file holds above the table's limit */
    if (sid >= q->xref->size) qev_xref_check_beyond(q, sid);
    if (sid < 0 || sid >= q->xref->size)
        vkc_error(q->core, 4215, fname, vkc_errprintf(q->core, "%ld", (long) sid),
                  vkc_errprintf(q->core, "%ld", (long) n), NULL);
    if (qev_xref_get_type(q, sid, -1) != QEV_XE_FILE)
        vkc_error(q->core, 4214, fname, vkc_errprintf(q->core, "%ld", (long) sid),
                  vkc_errprintf(q->core, "%ld", (long) n), NULL);
    return sid;
}

int qev_xref_t2idx(qev *q, int64_t n)
{
    const xe *e = qev_xref_peek(q->xref, n);
    VKC_ASSERT(q->core, e != NULL && e->type == QEV_XE_COS);
    return e->gen;
}

void qev_xref_set_t2idx(qev *q, int64_t n, int idx)
{
    VKC_ASSERT(q->core, qev_xref_get_type(q, n, -1) == QEV_XE_COS);
    xe *e = qev_xref_entry(q->xref, n);
    if (idx >= 0) {
        e->gen = idx;
        return;
    }
    e->type = QEV_XE_FREE;
    e->pos = 0;
    e->gen = 0;
}

int qev_xref_size(qev *q)
{
    return q->xref != NULL ? q->xref->size : 0;
}

int qev_xref_revisions(qev *q)
{
    return q->xref != NULL ? q->xref->revisions : 0;
}

int qev_xref_is_stream(qev *q)
{
    return q->xref != NULL && q->xref->is_stream;
}

int qev_xref_is_xref_stream(qev *q, int64_t n)
{
    qev_xref *x = q->xref;
    if (x == NULL || x->xrefstm_ids == NULL) return 0;
    int64_t lo = 0, hi = x->nxrefstm_ids - 1;
    while (lo <= hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (x->xrefstm_ids[mid] == n) return 1;
        if (x->xrefstm_ids[mid] < n)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return 0;
}

/* n, or the first number above it that is none of the file's: passes over
 * the numbers above the table's limit the file holds objects under and its
 * cross-reference streams' numbers. */
static int64_t pass_file_numbers(qev *q, int64_t n)
{
    qev_xref *x = q->xref;
    while ((x->beyond_max > 0 && qev_idmap_find(&x->beyond, n) != NULL) || qev_xref_is_xref_stream(q, n)) n++;
    if (n >= INT32_MAX) vkc_error(q->core, 1000, "zorv_qev_xref_alloc_id", "(too many)", NULL, NULL);
    return n;
}

void qev_xref_take_reset(qev *q)
{
    if (q->xref != NULL) q->xref->taken_end = 0;
}

int64_t qev_xref_take_id(qev *q)
{
    qev_xref *x = q->xref;
    int64_t n = qev_xref_free_end(q);
    if (n < x->taken_end) n = x->taken_end;
    n = pass_file_numbers(q, n);
    x->taken_end = n + 1;
    return n;
}

int64_t qev_xref_alloc_id(qev *q)
{
    qev_xref *x = q->xref;
    int64_t n = x->size;
    /* A number the reader gives out is no number of the file: the first
     * one is above every number the file holds or declares (a
     * cross-reference stream its own /Index leaves out, the last /Size),
     * unless the file claims numbers beyond what its size justifies; then
     * above the table, and past the numbers the file holds there.  The
     * table's limit on the file's own numbers does not bound them. */
    if (x->made_base == 0) {
        int64_t end = qev_xref_free_end(q);
        if (end > n && end <= x->dense) n = end;
    }
    /* an update being written took the numbers below taken_end */
    if (n < x->taken_end) n = x->taken_end;
    n = pass_file_numbers(q, n);
    if (x->made_base == 0) x->made_base = n;
    int wide = x->wide;
    x->size = (int) n + 1;
    xe *e = qev_xref_entry(x, n);
    x->wide = wide;
    e->type = QEV_XE_FILE;
    e->pos = 0;
    e->gen = 0;
    return n;
}

int qev_xref_is_made(qev *q, int64_t n)
{
    qev_xref *x = q->xref;
    return x != NULL && x->made_base > 0 && n >= x->made_base && n < x->size;
}

void qev_xref_logg_xref(qev *q)
{
    qev_xref *x = q->xref;
    vkc_core *core = q->core;
    if (x == NULL) return;
    vkc_logg(core, "\txref dump:\n");
    for (int i = 0; i < x->size; i++) {
        const xe *e = qev_xref_peek(x, i);
        int type = e != NULL ? e->type : QEV_XE_UNSET;
        vkc_logg(core, "oid=%ld loc_type=", (long) i);
        switch (type) {
        case QEV_XE_FREE:
            vkc_logg(core, "type0 next=%d gen=%d\n", (int) e->pos, e->gen);
            break;
        case QEV_XE_FILE:
            vkc_logg(core, "type1 pos=0x%08llX gen=%d\n", (unsigned long long) e->pos, e->gen);
            break;
        case QEV_XE_COS:
            vkc_logg(core, "type2 cosid=%d idx=%d\n", (int) e->pos, e->gen);
            break;
        case QEV_XE_UNSET:
            vkc_logg(core, "noinit\n");
            break;
        default:
            vkc_logg(core, "unknown %d\n", type);
            break;
        }
    }
}

/* Appends v to the array arr of n values with room for *cap. */
static int64_t *push_int64(vkc_core *core, int64_t *arr, int64_t n, int64_t *cap, int64_t v)
{
    if (n == *cap) {
        int64_t c = *cap ? *cap * 2 : 8;
        arr = (int64_t *) vkc_realloc(core, arr, (size_t) c * sizeof(int64_t), "zorv_qev_xref_read");
        *cap = c;
    }
    arr[n] = v;
    return arr;
}

static void push_xrefstm_id(qev_xref *x, int64_t id)
{
    x->xrefstm_ids = push_int64(x->core, x->xrefstm_ids, x->nxrefstm_ids, &x->xrefstm_ids_cap, id);
    x->nxrefstm_ids++;
}

/* Notes that the file holds or declares the numbers below end (see
 * qev_xref.declared_end).  A claim past the table's dense limit (a /Size,
 * an object-stream number, far above what a file of this size can hold)
 * is left out: the numbers the reader makes and an update's table are
 * indexed by number from where the claim would put them, so following it
 * would make memory grow with the claim instead of with the file (a few
 * hundred bytes claiming /Size 30,000,000 took 700 MB to sign).  No
 * object the table holds stands there: the new numbers, which rise from
 * the numbers held, cannot clash with it, and a claim past the highest
 * number the reader reads would refuse the update of a file that reads
 * well. */
static void declare_end(qev_xref *x, int64_t end)
{
    if (end > QEV_XREF_MAXSIZE || end > x->dense) return;
    if (end > x->declared_end) x->declared_end = end;
}

/* Notes a place a section names that its entries do not hold, with the
 * number of the object there, -1 for a section's start (see
 * qev_xref.named).  Older sections add no more such places than the
 * table has entries, plus a margin, so that many sections listing the
 * same numbers cannot multiply the memory. */
static void name_place(qev_xref *x, int64_t pos, int64_t num)
{
    if (x->nnamed >= (int64_t) x->size + 65536) return;
    x->named = push_int64(x->core, x->named, 2 * x->nnamed, &x->named_cap, pos);
    x->named = push_int64(x->core, x->named, 2 * x->nnamed + 1, &x->named_cap, num);
    x->nnamed++;
}


void qev_xref_trust_positions(qev *q)
{
    qev_xref *x = q->xref;
    if (x == NULL) return;
    free_objpos(x);
    x->objpos_state = QEV_OBJPOS_TRUSTED;
    /* the places change: the bounds of objects are found again */
    if (q->src != NULL) {
        q->src->objbound = 0;
        q->src->objend = -1;
    }
}

static int header_at(qev *q, int64_t pos, int64_t n);

static int cmp_place(const void *a, const void *b)
{
    const qev_place *x = (const qev_place *) a, *y = (const qev_place *) b;
    return x->pos < y->pos ? -1 : x->pos > y->pos;
}

static void push_extra(qev_xref *x, int64_t pos, int64_t num)
{
    if (x->nextra == x->extra_cap) {
        int64_t c = x->extra_cap ? x->extra_cap * 2 : 64;
        x->extra = (qev_place *) vkc_realloc(x->core, x->extra, (size_t) c * sizeof(qev_place), "zorv_qev_xref_objpos");
        x->extra_cap = c;
    }
    x->extra[x->nextra++] = {pos, num};
}

/* Makes the places (see qev_xref.runs): once per table, so that each
 * lookup costs a binary search in each run.  An in-use entry joins the run
 * whose last position lies highest below its own (a new run while there
 * are fewer than QEV_RUNS), where its position lies below the next in-use
 * entry's: an object written out of order (an update's, at the end of the
 * file) is left to the extra places, and numbers given in a few series
 * (the pages, then their contents) make a run each.  A run of few entries
 * gives them to the extra places too.  Whether a place holds its object's
 * header is looked at when a lookup first asks (qev_xref_place_holding). */
static void make_objpos(qev *q)
{
    qev_xref *x = q->xref;
    free_objpos(x);
    int64_t top = x->alloc < x->size ? x->alloc : x->size;
    if (top < 1) top = 1;
    x->chain_top = top;
    int64_t cand = 0;
    int used = -1;
    for (int64_t i = 1; i <= top; i++) {
        int64_t p = INT64_MAX;
        if (i < top) {
            const xe *e = &x->entries[i];
            if (e->type != QEV_XE_FILE || e->pos <= 0) continue;
            p = e->pos;
        }
        if (cand > 0) {
            int64_t cp = x->entries[cand].pos;
            /* the run the entry before joined takes it where it can (the
             * same series), else the one whose last lies highest below it */
            int best = cp < p && used >= 0 && x->runs[used].last < cp ? used : -1;
            for (int j = 0; best < 0 && cp < p && j < x->nruns; j++)
                if (x->runs[j].last < cp && (best < 0 || x->runs[j].last > x->runs[best].last)) best = j;
            if (best < 0 && cp < p && x->nruns < QEV_RUNS) {
                best = x->nruns;
                x->runs[best].bits = (uint64_t *) vkc_calloc(x->core, (size_t) ((top + 63) >> 6) * sizeof(uint64_t),
                                                             "zorv_qev_xref_objpos");
                x->runs[best].lo = cand;
                x->runs[best].n = 0;
                x->nruns++;
            }
            used = best;
            if (best >= 0) {
                qev_run *r = &x->runs[best];
                r->bits[cand >> 6] |= (uint64_t) 1 << (cand & 63);
                r->last = cp;
                r->hi = cand + 1;
                r->n++;
            } else {
                push_extra(x, cp, cand);
            }
        }
        cand = i;
    }
    for (int j = 0; j < x->nruns;) {
        qev_run *r = &x->runs[j];
        if (r->n >= QEV_RUN_MIN) {
            j++;
            continue;
        }
        for (int64_t i = r->lo; i < r->hi; i++)
            if ((r->bits[i >> 6] >> (i & 63)) & 1) push_extra(x, x->entries[i].pos, i);
        vkc_free(x->core, r->bits);
        x->runs[j] = x->runs[--x->nruns];
        x->runs[x->nruns].bits = NULL;
    }
    /* the words of a run that hold none of its entries (those of other
     * runs, of the extra places, free ones) are passed over at one step */
    for (int j = 0; j < x->nruns; j++) {
        qev_run *r = &x->runs[j];
        int64_t base = r->lo >> 6, nw = ((r->hi - 1) >> 6) - base + 1;
        r->next = (int32_t *) vkc_malloc(x->core, (size_t) nw * sizeof(int32_t), "zorv_qev_xref_objpos");
        int32_t at = (int32_t) (base + nw - 1);
        for (int64_t w = nw - 1; w >= 0; w--) {
            if (r->bits[base + w] != 0) at = (int32_t) (base + w);
            r->next[w] = at;
        }
    }
    for (int64_t i = 0; i < x->nsparse; i++)
        if (x->sparse[i].type == QEV_XE_FILE && x->sparse[i].pos > 0) push_extra(x, x->sparse[i].pos, x->sparse_ids[i]);
    for (int64_t i = 0; i < x->nnamed; i++) push_extra(x, x->named[2 * i], x->named[2 * i + 1]);
    if (x->nextra > 1) qsort(x->extra, (size_t) x->nextra, sizeof(qev_place), cmp_place);
    x->objpos_made = 1;
}

/* The first entry of run r from i on (i at least r->lo), below hi (hi
 * when none): one step, whatever lies between the run's entries. */
static int64_t run_from(qev_xref *x, const qev_run *r, int64_t i, int64_t hi)
{
    x->search_steps++;
    if (i >= hi) return hi;
    uint64_t w = r->bits[i >> 6] >> (i & 63);
    if (w != 0) {
        i += __builtin_ctzll(w);
        return i < hi ? i : hi;
    }
    int64_t base = r->lo >> 6, word = (i >> 6) + 1;
    if (word > (r->hi - 1) >> 6) return hi;
    word = r->next[word - base];
    i = (word << 6) + __builtin_ctzll(r->bits[word]);
    return i < hi ? i : hi;
}

/* The first place from i on below hi (hi when none) among the entries of
 * run r, or among the extra places when r is NULL. */
static int64_t place_from(qev_xref *x, const qev_run *r, int64_t i, int64_t hi)
{
    if (r != NULL) return run_from(x, r, i, hi);
    x->search_steps++;
    return i < hi ? i : hi;
}

static int64_t place_pos(const qev_xref *x, const qev_run *r, int64_t i)
{
    return r != NULL ? x->entries[i].pos : x->extra[i].pos;
}

/* The first place of run r (the extra places when r is NULL), kept by
 * index from lo to below hi with positions that rise with the index, whose
 * position lies above pos (hi when none); *last is then the last at or
 * below it (-1 when none).  The search starts from the last answer (*at
 * and *last; *at below lo: none yet) and goes forward or backward from it
 * in steps that double until one passes pos, then halves what is left: a
 * read next to the last one costs a step or two, in either direction, and
 * one anywhere about two binary searches at most, however many entries of
 * other runs lie between. */
static int64_t search_above(qev_xref *x, const qev_run *r, int64_t lo, int64_t hi, int64_t *at, int64_t *last,
                            int64_t pos)
{
    int64_t c = hi, b = -1, a = *at;
    if (a >= lo) {
        if (a < hi && place_pos(x, r, a) <= pos) {
            b = a;
            lo = a + 1;
            for (int64_t d = 1; lo + d - 1 < hi; d *= 2) {
                int64_t m = place_from(x, r, lo + d - 1, hi);
                if (m == hi || place_pos(x, r, m) > pos) {
                    c = m;
                    hi = lo + d - 1;
                    break;
                }
                b = m;
                lo = m + 1;
            }
        } else if (*last >= 0 && place_pos(x, r, *last) > pos) {
            c = hi = *last;
            for (int64_t d = 1; hi - d > lo; d *= 2) {
                int64_t m = place_from(x, r, hi - d, hi);
                if (m < hi && place_pos(x, r, m) <= pos) {
                    b = m;
                    lo = m + 1;
                    break;
                }
                if (m < hi) c = m;
                hi -= d;
            }
        } else {
            return a; /* pos lies between the last answer's places */
        }
    }
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        int64_t m = place_from(x, r, mid, hi);
        if (m == hi) {
            hi = mid;
        } else if (place_pos(x, r, m) > pos) {
            c = m;
            hi = mid;
        } else {
            b = m;
            lo = m + 1;
        }
    }
    *at = c;
    *last = b;
    return c;
}

/* The first entry of run r whose position lies above pos, r->hi when
 * none, and in *before the last at or below it (0 or less when none). */
static int64_t run_above(qev_xref *x, qev_run *r, int64_t pos, int64_t *before)
{
    int64_t c = search_above(x, r, r->lo, r->hi, &r->at, &r->before, pos);
    *before = r->before;
    return c;
}

/* The first of the extra places whose position lies above pos, nextra
 * when none. */
static int64_t extra_above(qev_xref *x, int64_t pos)
{
    return search_above(x, NULL, 0, x->nextra, &x->extra_at, &x->extra_before, pos);
}

int64_t qev_xref_place_after(qev *q, int64_t pos, int64_t *from)
{
    qev_xref *x = q->xref;
    if (x == NULL) return -1;
    if (!x->objpos_made) make_objpos(q);
    /* the answer of each of the last searches stands for every position
     * between its places (a node's /Kids read between its kids) */
    for (int j = 0; j < QEV_NEAR; j++)
        if (pos >= x->near_from[j] && pos < x->near_end[j]) {
            int64_t f = x->near_from[j], e = x->near_end[j];
            for (; j > 0; j--) {
                x->near_from[j] = x->near_from[j - 1];
                x->near_end[j] = x->near_end[j - 1];
            }
            x->near_from[0] = f;
            x->near_end[0] = e;
            *from = f;
            return e;
        }
    int64_t end = q->src->props.filesize, f = 0;
    for (int j = 0; j < x->nruns; j++) {
        qev_run *r = &x->runs[j];
        int64_t b;
        int64_t c = run_above(x, r, pos, &b);
        if (c < r->hi && x->entries[c].pos < end) end = x->entries[c].pos;
        if (b > 0 && x->entries[b].pos > f) f = x->entries[b].pos;
    }
    int64_t k = extra_above(x, pos);
    if (k < x->nextra && x->extra[k].pos < end) end = x->extra[k].pos;
    if (k > 0 && x->extra[k - 1].pos > f) f = x->extra[k - 1].pos;
    for (int j = QEV_NEAR - 1; j > 0; j--) {
        x->near_from[j] = x->near_from[j - 1];
        x->near_end[j] = x->near_end[j - 1];
    }
    x->near_from[0] = f;
    x->near_end[0] = end;
    *from = f;
    return end;
}

/* Whether the header of object num stands at pos, looked at once (*ok
 * keeps the answer): an entry that points into stream data (an unused
 * object's, say) or into another object must not cut them short, and the
 * next place that holds its object bounds them instead. */
static int place_holds(qev *q, int64_t pos, int64_t num, unsigned char *ok)
{
    if (pos >= q->src->props.filesize || num < 0) return 1;
    if (*ok == 0) *ok = header_at(q, pos, num) ? 1 : 2;
    return *ok == 1;
}

static int extra_holds(qev *q, int64_t k)
{
    qev_xref *x = q->xref;
    if (x->extra_ok == NULL)
        x->extra_ok = (unsigned char *) vkc_calloc(x->core, (size_t) x->nextra, "zorv_qev_xref_objpos");
    return place_holds(q, x->extra[k].pos, x->extra[k].num, &x->extra_ok[k]);
}

static int run_holds(qev *q, int64_t i)
{
    qev_xref *x = q->xref;
    if (x->chain_ok == NULL)
        x->chain_ok = (unsigned char *) vkc_calloc(x->core, (size_t) x->chain_top, "zorv_qev_xref_objpos");
    return place_holds(q, x->entries[i].pos, i, &x->chain_ok[i]);
}

/* Many table entries may point into one object (at one position or
 * many), which may be read again and again: each place that holds
 * nothing keeps where the look went on past it, so a run of them costs
 * one pass in all, not one per read.  The extra places and each run are
 * passed over each on its own, a run only up to lim, where a place found
 * before holds. */
static int64_t extra_holding(qev *q, int64_t k)
{
    qev_xref *x = q->xref;
    int64_t r = k;
    while (r < x->nextra && !extra_holds(q, r)) {
        x->place_steps++;
        if (x->extra_skip == NULL) {
            x->extra_skip = (int64_t *) vkc_malloc(x->core, (size_t) x->nextra * sizeof(int64_t),
                                                   "zorv_qev_xref_objpos");
            for (int64_t i = 0; i < x->nextra; i++) x->extra_skip[i] = i + 1;
        }
        r = x->extra_skip[r];
    }
    for (int64_t i = k; i < r;) {
        int64_t next = x->extra_skip[i];
        x->extra_skip[i] = r;
        i = next;
    }
    return r;
}

static int64_t run_next(qev_xref *x, const qev_run *r, int64_t i)
{
    int64_t s = x->chain_skip != NULL ? x->chain_skip[i] : 0;
    return s != 0 ? s : run_from(x, r, i + 1, r->hi);
}

static int64_t run_holding(qev *q, const qev_run *r, int64_t c, int64_t lim)
{
    qev_xref *x = q->xref;
    int64_t i = c;
    while (i < r->hi && x->entries[i].pos < lim && !run_holds(q, i)) {
        x->place_steps++;
        if (x->chain_skip == NULL)
            x->chain_skip = (int64_t *) vkc_calloc(x->core, (size_t) x->chain_top * sizeof(int64_t),
                                                   "zorv_qev_xref_objpos");
        i = run_next(x, r, i);
    }
    for (int64_t k = c; k < i;) {
        int64_t next = run_next(x, r, k);
        x->chain_skip[k] = i;
        k = next;
    }
    return i;
}

int64_t qev_xref_place_holding(qev *q, int64_t at)
{
    qev_xref *x = q->xref;
    int64_t size = q->src->props.filesize;
    if (at >= size) return size;
    if (!x->objpos_made) make_objpos(q);
    int64_t k = extra_holding(q, extra_above(x, at - 1));
    int64_t lim = k < x->nextra && x->extra[k].pos < size ? x->extra[k].pos : size;
    for (int j = 0; j < x->nruns; j++) {
        qev_run *r = &x->runs[j];
        int64_t b;
        int64_t c = run_holding(q, r, run_above(x, r, at - 1, &b), lim);
        if (c < r->hi && x->entries[c].pos < lim) lim = x->entries[c].pos;
    }
    return lim;
}

int64_t qev_xref_next_object(qev *q, int64_t pos)
{
    qev_xref *x = q->xref;
    if (x == NULL || x->objpos_state == QEV_OBJPOS_UNTRUSTED) return -1;
    int64_t from;
    return qev_xref_place_holding(q, qev_xref_place_after(q, pos, &from));
}

/* A table lists no number a file of its size cannot hold (see
 * qev_xref_dense_limit); one that does is damaged, and under repair mode
 * auto the scan reads the file instead. */
static void check_entry_limit(qev *q, int64_t end)
{
    if (end > qev_xref_dense_limit(q)) qev_format_error(q);
}

/* ===================================================================== */
/* Finding the trailer                                                     */
/* ===================================================================== */

#define QEV_BACKSEARCH_BLOCK 1024

/* The start of the last occurrence of pat that ends at or before from, or
 * -1. */
static int64_t find_backwards(qev *q, int64_t from, const char *pat)
{
    size_t plen = strlen(pat);
    unsigned char buf[QEV_BACKSEARCH_BLOCK + 16];
    int64_t end = from;
    while (end > 0) {
        int64_t start = end > QEV_BACKSEARCH_BLOCK ? end - QEV_BACKSEARCH_BLOCK : 0;
        int64_t stop = end + (int64_t) plen - 1;
        if (stop > from) stop = from;
        qev_src_seek_raw(q, start);
        int64_t got = qev_src_read_raw(q, buf, (size_t) (stop - start));
        for (int64_t i = got - (int64_t) plen; i >= 0; i--)
            if (memcmp(buf + i, pat, plen) == 0) return start + i;
        end = start;
    }
    return -1;
}

/* Fast search for the trailer after "xref": every entry taken as 20
 * bytes.  1 when "trailer" is the current token. */
static int fast_trailer_search(qev *q)
{
    vkc_core *core = q->core;
    volatile int ok = 0;
    VKC_TRY(core)
    {
        unsigned subsec = 1;
        int t = qev_src_ntok(q);
        for (;;) {
            if (t == QEV_T_TRAILER) {
                ok = 1;
                break;
            }
            if (t == QEV_T_EOF) break;
            if (t != QEV_T_INT) {
                t = qev_src_ntok(q);
                continue;
            }
            int64_t start = q->src->tok.ival;
            if (!q->src->tok.ival_valid || start < 0) break;
            if (qev_src_ntok(q) != QEV_T_INT) break;
            int64_t count = q->src->tok.ival;
            if (!q->src->tok.ival_valid || count <= 0) break;
            if (qev_src_ntok(q) != QEV_T_INT) break;
            int64_t first = qev_src_cpos(q);
            if (count > (INT64_MAX - first) / 20) break;
            int64_t skip = 20 * count - 2;
            vkc_logg_cond(core, 5, VKC_LC_QEV,
                          "\tsearch_trailer: fast trailer search\n\tSkipping subsection %u, %lld bytes "
                          "from offset 0x%08llX\n",
                          subsec, (long long) skip, (unsigned long long) first);
            qev_src_seek_raw(q, first + skip);
            subsec++;
            t = qev_src_ntok(q);
        }
    }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        ok = 0;
    }
    return ok;
}

void search_trailer(qev *q, int64_t hdr)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    qev_props *p = &s->props;

    int64_t from = p->filesize;
    int64_t eof = find_backwards(q, from, "%%EOF");
    if (eof >= 0) {
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tFound '%%%%EOF' at position %lld, searching for 'startxref'...\n",
                      (long long) eof);
        from = eof;
    } else {
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tDid not find '%%%%EOF', searching directly for 'startxref'...\n");
    }
    int64_t sx = find_backwards(q, from, "startxref");
    if (sx < 0) qev_error(q, 4206, NULL, NULL);

    unsigned char buf[256];
    qev_src_seek_raw(q, sx + 9);
    int64_t n = qev_src_read_raw(q, buf, sizeof buf);
    int64_t i = 0;
    while (i < n && vkc_ct_is(buf[i], VKC_CT_PDFSPACE)) i++;
    if (i >= n || buf[i] < '0' || buf[i] > '9') {
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tUnable to find byte offset after 'startxref', giving up\n");
        qev_error(q, 4206, NULL, NULL);
    }
    int64_t off = 0;
    int digits = 0;
    while (i < n && buf[i] >= '0' && buf[i] <= '9') {
        /* more digits than any file offset has: not an offset */
        if (++digits > 18) break;
        off = off * 10 + (buf[i] - '0');
        i++;
    }
    if (i >= (int64_t) sizeof buf || digits > 18) {
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tBroken byte offset after 'startxref', giving up\n");
        qev_error(q, 4206, NULL, NULL);
    }
    p->xrefoffset = off;

    int64_t at = hdr + off;
    qev_src_seek_raw(q, at);
    s->curr_id = 0;
    int t = qev_src_ntok(q);
    if (t == QEV_T_XREF) {
        if (fast_trailer_search(q)) {
            vkc_logg_cond(core, 5, VKC_LC_QEV, "\tsearch_trailer: fast trailer search successful\n");
        } else {
            vkc_logg_cond(core, 5, VKC_LC_QEV, "\tsearch_trailer: fast trailer search failed, starting over\n");
            qev_src_seek_raw(q, at);
            s->curr_id = 0;
            for (;;) {
                t = qev_src_ntok(q);
                if (t == QEV_T_TRAILER) break;
                if (t == QEV_T_ILLEGAL) qev_error(q, 4304, qev_src_sval(q), NULL);
                if (t == QEV_T_EOF) qev_error(q, 4362, NULL, NULL);
            }
        }
        s->curr_id = 0;
        if (qev_src_ntok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
        qev_src_get_loc(q, &s->trailer_loc);
        p->xrefstm_id = -1;
        return;
    }

    if (t != QEV_T_INT) qev_error(q, 4202, NULL, NULL);
    int id = qev_src_ival(q);
    if (qev_src_ntok(q) != QEV_T_INT || qev_src_ntok(q) != QEV_T_OBJ ||
        qev_src_ntok(q) != QEV_T_DICTBEG)
        qev_error(q, 4202, NULL, NULL);
    s->curr_id = id;
    qev_src_get_loc(q, &s->trailer_loc);
    if (!qev_src_search_dict_raw(q, "Type") || qev_src_ctok(q) != QEV_T_NAME ||
        strcmp(qev_src_sval(q), "XRef") != 0)
        qev_error(q, 4202, NULL, NULL);
    p->xrefstm_id = id;
    qev_src_set_loc(q, &s->trailer_loc);
}

/* ===================================================================== */
/* Reading cross-reference streams                                         */
/* ===================================================================== */

static uint64_t be_field(const unsigned char *p, int w)
{
    uint64_t v = 0;
    for (int i = 0; i < w; i++) v = (v << 8) | p[i];
    return v;
}

typedef struct subsec_s {
    int64_t first;
    int64_t count;
} subsec;

static void read_stream_entries(qev *q, qev_istr *st, const int *w, const subsec *subs, int nsubs,
                                int64_t hdr)
{
    qev_xref *x = q->xref;
    int esz = w[0] + w[1] + w[2];
    unsigned char buf[24];
    for (int k = 0; k < nsubs; k++) {
        if (subs[k].count > 0) check_entry_limit(q, subs[k].first + subs[k].count);
        for (int64_t i = subs[k].first; i < subs[k].first + subs[k].count; i++) {
            int64_t got = 0;
            while (got < esz) {
                int64_t r = qev_istr_read(st, buf + got, esz - got);
                if (r <= 0) break;
                got += r;
            }
            if (got < esz) qev_error(q, 4326, "xref ", NULL);
            int64_t type = w[0] == 0 ? 1 : (int64_t) be_field(buf, w[0]);
            uint64_t f2 = be_field(buf + w[0], w[1]);
            uint32_t f3 = (uint32_t) be_field(buf + w[0] + w[1], w[2]);
            xe *e = qev_xref_entry(x, i);
            if (e->type != QEV_XE_UNSET) {
                if (type == 1 && f2 <= (uint64_t) (INT64_MAX - hdr)) name_place(x, hdr + (int64_t) f2, i);
                if (type == 2) declare_end(x, (int64_t) (uint32_t) f2 + 1);
                continue;
            }
            switch (type) {
            case 0:
                e->type = QEV_XE_FREE;
                e->pos = (int32_t) (uint32_t) f2;
                e->gen = (int) f3;
                break;
            case 1:
                if (f2 > (uint64_t) (INT64_MAX - hdr)) break;
                e->type = QEV_XE_FILE;
                e->pos = hdr + (int64_t) f2;
                e->gen = (int) f3;
                break;
            case 2:
                e->type = QEV_XE_COS;
                e->pos = (int32_t) (uint32_t) f2;
                e->gen = (int) f3;
                declare_end(x, (int64_t) (uint32_t) f2 + 1);
                break;
            default:
                vkc_logg_cond(q->core, 1, VKC_LC_QEV,
                              "\tUnknown xref stream entry type %lld ignored for object id %d\n",
                              (long long) type, (int) i);
                break;
            }
        }
    }
}

/* Reads the cross-reference stream whose dictionary's << is current.
 * Returns the absolute /Prev position, or -1. */
static int64_t read_stream_section(qev *q, int64_t hdr)
{
    vkc_core *core = q->core;
    qev_xref *x = q->xref;
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tReading xref stream at offset 0x%08llX\n",
                  (unsigned long long) dict.offset);

    if (!qev_src_search_dict(q, "Size")) qev_error(q, 4366, "Size", "/XRef stream");
    if (qev_src_ctok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
    int64_t size = qev_src_ival(q);
    /* the stream's own number, which many writers leave out of its /Index */
    declare_end(x, size);
    declare_end(x, q->src->curr_id + 1);

    int w[3];
    qev_src_set_loc(q, &dict);
    if (!qev_src_search_dict(q, "W")) qev_error(q, 4366, "W", "/XRef stream");
    if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
    for (int k = 0; k < 3; k++) {
        if (qev_src_ntok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
        int64_t v = qev_src_off_t_val(q);
        if (v < 0 || v > 8) qev_error(q, 4316, qev_src_sval(q), NULL);
        w[k] = (int) v;
    }
    if (qev_src_ntok(q) != QEV_T_ARREND) qev_error(q, 4352, NULL, NULL);
    /* entries without a byte would make /Index alone decide the count */
    if (w[0] + w[1] + w[2] == 0) qev_error(q, 4316, "0", NULL);

    int64_t prev = -1;
    qev_src_set_loc(q, &dict);
    if (qev_src_search_dict(q, "Prev")) {
        if (qev_src_ctok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
        int64_t v = qev_src_off_t_val(q);
        if (v < 0 || v > INT64_MAX - hdr) qev_format_error(q);
        prev = hdr + v;
    }

    subsec *volatile subs = NULL;
    int volatile nsubs = 0;
    qev_istr *volatile st = NULL;
    VKC_TRY(core)
    {
        int cap = 0;
        qev_src_set_loc(q, &dict);
        if (qev_src_search_dict(q, "Index")) {
            if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
            for (;;) {
                int t = qev_src_ntok(q);
                if (t == QEV_T_ARREND) break;
                if (t != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
                int64_t first = qev_src_off_t_val(q);
                if (qev_src_ntok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
                int64_t count = qev_src_off_t_val(q);
                if (first < 0 || count < 0 || first > QEV_XREF_MAXSIZE || count > QEV_XREF_MAXSIZE)
                    qev_format_error(q);
                if (nsubs == cap) {
                    cap = cap ? cap * 2 : 8;
                    subs = (subsec *) vkc_realloc(core, subs, (size_t) cap * sizeof(subsec),
                                                  "zorv_qev_xref_read");
                }
                subs[nsubs].first = first;
                subs[nsubs].count = count;
                nsubs = nsubs + 1;
            }
        } else {
            if (size < 0) qev_format_error(q);
            subs = (subsec *) vkc_malloc(core, sizeof(subsec), "zorv_qev_xref_read");
            subs[0].first = 0;
            subs[0].count = size;
            nsubs = 1;
        }
        for (int k = 0; k < nsubs; k++) {
            int64_t end = subs[k].first + subs[k].count;
            if (end > x->size) {
                vkc_logg_cond(core, 1, VKC_LC_QEV,
                              "\tSubsection in xref stream for objects %d to %d extends beyond "
                              "limits of xref, resizing xref\n",
                              (int) subs[k].first, (int) (end - 1));
                qev_xref_resize(q, x, end);
            }
        }
        qev_src_set_loc(q, &dict);
        st = qev_istr_open(q, QEV_ISTR_DIRECT_PARMS);
        if (st == NULL) qev_error(q, 4390, NULL, NULL);
        read_stream_entries(q, st, w, subs, nsubs, hdr);
        qev_istr *done = st;
        st = NULL; /* before the close, which may raise */
        qev_istr_close(done);
    }
    if (VKC_CATCH(core)) {
        if (st != NULL) qev_istr_close(st);
        vkc_free(core, subs);
        vkc_rethrow(core);
    }
    vkc_free(core, subs);
    return prev;
}

/* ===================================================================== */
/* Reading the chain                                                       */
/* ===================================================================== */

static void visit_section(qev *q, int64_t pos)
{
    qev_xref *x = q->xref;
    if (!vkc_id_uset_insert(x->visited, pos)) qev_error(q, 4218, NULL, NULL);
    name_place(x, pos, -1);
}

/* One cross-reference table section; its "xref" keyword is current.
 * Returns the absolute /Prev position or -1. */
static int64_t read_table_section(qev *q, int64_t hdr, int repair, int *had_xrefstm,
                                  unsigned *nsubsec)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    qev_xref *x = q->xref;
    visit_section(q, qev_src_cpos(q));

    int objzero = 0;
    int t = qev_src_ntok(q);
    int firstsub = 1;
    while (t != QEV_T_TRAILER) {
        if (t != QEV_T_INT) {
            if (firstsub) qev_error(q, 4338, NULL, NULL);
            qev_format_error(q);
        }
        firstsub = 0;
        int64_t start = qev_src_ival(q);
        qev_fileloc countloc;
        if (qev_src_ntok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
        qev_src_get_loc(q, &countloc);
        int64_t count = qev_src_ival(q);
        int64_t end = start + count;
        (*nsubsec)++;
        vkc_logg_cond(core, 5, VKC_LC_QEV,
                      "\tchecking xref subsection #%u boundaries: idx1 %d idx2 %d n_objects %d\n",
                      *nsubsec, (int) start, (int) end, x->size);
        const char *offtext = vkc_errprintf(core, "%lld", (long long) qev_src_cpos(q));
        if (start == 1 && end == (int64_t) x->size + 1) {
            if (repair == QEV_REPAIR_NONE) vkc_error(core, 4228, s->filename, offtext, NULL, NULL);
            vkc_warning(core, 4228, s->filename, offtext, NULL, NULL);
            start = 0;
            end = count;
        } else if (start + count > 0) {
            /* read the first entry ahead for the object-0 heuristic */
            int64_t pos = -1, gen = -1;
            int kind = -1;
            if (qev_src_ntok(q) == QEV_T_INT) {
                pos = q->src->tok.ival;
                if (qev_src_ntok(q) == QEV_T_INT) {
                    gen = q->src->tok.ival;
                    kind = qev_src_ntok(q);
                }
            }
            qev_src_set_loc(q, &countloc);
            if (start == 1 && pos == 0 && gen == 65535 && kind == QEV_T_F) {
                if (repair == QEV_REPAIR_NONE) vkc_error(core, 4228, s->filename, offtext, NULL, NULL);
                vkc_logg_cond(core, 1, VKC_LC_QEV,
                              "\t\tfound start of free list in entry for object 1, assuming that "
                              "this is really object 0 ('object 0 heuristic')\n");
                vkc_warning(core, 4230, s->filename, offtext, NULL, NULL);
                start = 0;
                end = count;
                objzero = 1;
            } else if (end == (int64_t) x->size + 1) {
                if (repair == QEV_REPAIR_NONE) vkc_error(core, 4230, s->filename, offtext, NULL, NULL);
                vkc_warning(core, 4230, s->filename, offtext, NULL, NULL);
                qev_xref_resize(q, x, end);
            }
        }
        vkc_logg_cond(core, 5, VKC_LC_QEV,
                      "\tadjusted xref subsection #%u boundaries: idx1 %d idx2 %d n_objects %d\n",
                      *nsubsec, (int) start, (int) end, x->size);
        if (start < 0 || count < 0 || end > x->size) qev_format_error(q);
        if (count > 0) check_entry_limit(q, end);

        for (int64_t i = start; i < end; i++) {
            if (qev_src_ntok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
            int64_t pos = qev_src_off_t_val(q);
            if (qev_src_ntok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
            int gen = qev_src_ival(q);
            t = qev_src_ntok(q);
            if (t != QEV_T_F && t != QEV_T_N) qev_error(q, 4364, qev_src_sval(q), NULL);
            xe *e = qev_xref_entry(x, i);
            if (e->type != QEV_XE_UNSET) {
                /* a later section gave the number again: the older object
                 * still stands where this one says */
                if (t == QEV_T_N && pos > 0 && pos <= INT64_MAX - hdr) name_place(x, hdr + pos, i);
                continue;
            }
            if (t == QEV_T_N) {
                if (pos <= 0 || gen >= 65536 || pos > INT64_MAX - hdr) continue;
                e->type = QEV_XE_FILE;
                e->pos = hdr + pos;
                e->gen = gen;
            } else {
                e->type = QEV_XE_FREE;
                e->pos = (int32_t) (uint32_t) (uint64_t) pos;
                e->gen = gen;
            }
        }
        t = qev_src_ntok(q);
    }

    if (qev_src_ntok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    qev_fileloc trailer;
    qev_src_get_loc(q, &trailer);
    if (qev_src_search_dict_raw(q, "Size") && qev_src_ctok(q) == QEV_T_INT && qev_src_ival_valid(q))
        declare_end(x, qev_src_ival(q));
    qev_src_set_loc(q, &trailer);

    *had_xrefstm = 0;
    if (qev_src_search_dict_raw(q, "XRefStm")) {
        if (qev_src_ctok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
        int64_t v = qev_src_off_t_val(q);
        if (v < 0 || v > INT64_MAX - hdr) qev_format_error(q);
        *had_xrefstm = 1;
        name_place(x, hdr + v, -1);
        qev_src_seek_raw(q, hdr + v);
        s->curr_id = 0;
        qev_src_ntok(q);
        qev_src_enter_obj(q);
        if (qev_src_ntok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
        read_stream_section(q, hdr);
        qev_src_set_loc(q, &trailer);
    }

    qev_src_set_loc(q, &trailer);
    s->curr_id = 0;
    if (!qev_src_search_dict_raw(q, "Prev")) return -1;
    if (qev_src_ctok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
    int64_t v = qev_src_off_t_val(q);
    if (v < 0 || v > INT64_MAX - hdr) qev_format_error(q);
    if (objzero)
        vkc_logg_cond(core, 1, VKC_LC_QEV,
                      "\t'Object 0 heuristic' fired but there is a preceding xref, xref could be "
                      "parsed incorrectly\n");
    return hdr + v;
}

/* Follows the chain of sections from the one at startxref.  Tables and
 * streams may alternate along /Prev (a stream section added to a file with
 * tables, or the reverse); each position is read as what it holds. */
static void read_chain(qev *q, int64_t hdr, int64_t xrefoffset, int64_t id, int repair)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    qev_xref *x = q->xref;
    int64_t at = hdr + xrefoffset;
    int64_t lowest = at;
    unsigned secno = 0, nsubsec = 0;
    if (id != -1) x->is_stream = 1;
    for (;;) {
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tseeking to xref subsection #%u at offset 0x%08llX\n",
                      secno, (unsigned long long) at);
        qev_src_seek_raw(q, at);
        s->curr_id = 0;
        int t = qev_src_ntok(q);
        int had_xrefstm = 0;
        int64_t prev;
        if (t == QEV_T_XREF) {
            prev = read_table_section(q, hdr, repair, &had_xrefstm, &nsubsec);
        } else {
            if (t != QEV_T_INT) qev_error(q, 4202, NULL, NULL);
            visit_section(q, qev_src_cpos(q));
            qev_src_enter_obj(q);
            if (x->is_stream) push_xrefstm_id(x, s->curr_id);
            if (qev_src_ntok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
            prev = read_stream_section(q, hdr);
        }
        if (prev < 0) break;
        if (!had_xrefstm && prev < lowest) x->revisions++;
        if (prev < lowest) lowest = prev;
        at = prev;
        secno++;
    }
    int seen = 0;
    for (int i = 0; i < x->alloc; i++)
        if (x->entries[i].type != QEV_XE_UNSET) seen++;
    vkc_logg_cond(core, 1, VKC_LC_QEV,
                  "\tafter reading %u xref subsections: count of seen xref entries %d, expected %d\n",
                  nsubsec, seen, x->size);
    if (x->is_stream)
        qsort(x->xrefstm_ids, (size_t) x->nxrefstm_ids, sizeof(int64_t), cmp_id);
}

/* Numbers beyond the last entry the sections list name no object, however
 * large the trailer's /Size: tables sized by the cross-reference follow
 * the entries the file holds, not the number it claims. */
static void trim_unlisted(qev *q, qev_xref *x)
{
    int64_t top = x->alloc < x->size ? x->alloc : x->size;
    while (top > 1 && x->entries[top - 1].type == QEV_XE_UNSET) top--;
    if (top < 1) top = 1;
    if (top >= x->size) return;
    vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tSize %d beyond the entries listed, taken as %d\n", x->size,
                  (int) top);
    x->size = (int) top;
}

int qev_xref_read(qev *q, int64_t hdr, int64_t xrefoffset, int size, int64_t xrefstm_id, int repair)
{
    if (size < 0 || size > QEV_XREF_MAXSIZE) qev_format_error(q);
    if (q->xref != NULL) qev_xref_delete(q, q->xref);
    q->xref = NULL;
    qev_xref *x = xref_create(q, size);
    q->xref = x;
    x->visited = vkc_id_uset_new_std(q->core);
    read_chain(q, hdr, xrefoffset, xrefstm_id, repair);
    vkc_id_uset_delete(x->visited);
    x->visited = NULL;
    declare_end(x, x->size);
    trim_unlisted(q, x);
    return x->size;
}

void read_xref(qev *q, int64_t hdr, int repair)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    s->chunk = QEV_CHUNK_XREF;
    VKC_TRY(core)
    {
        if (!qev_src_go_trailer(q) || qev_src_ctok(q) != QEV_T_DICTBEG)
            qev_error(q, 4354, NULL, NULL);
        if (!qev_src_search_dict(q, "Size")) qev_error(q, 4366, "Size", "trailer");
        int size = qev_src_eat_int(q);
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tSize entry in trailer: %d\n", size);
        int n = qev_xref_read(q, hdr, s->props.xrefoffset, size, s->props.xrefstm_id, repair);
        s->props.xrefsize = n;
    }
    if (VKC_CATCH(core)) {
        s->chunk = QEV_CHUNK;
        vkc_rethrow(core);
    }
    s->chunk = QEV_CHUNK;
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\txref table read successfully, adjusted Size is %d\n",
                  s->props.xrefsize);
}

/* ===================================================================== */
/* Rebuilding by a full scan                                               */
/* ===================================================================== */

/* Object numbers above QEV_REBUILD_MAXID are never recorded in the table
 * (only noted, see qev_xref.beyond).  Every other number the scan finds
 * is kept, however far above the others: numbers beyond what the file
 * size suggests go to the table's sparse entries, whose memory follows
 * the objects found. */
/* Largest header of an object stream read for its object numbers. */
#define QEV_OBJSTM_MAXFIRST ((int64_t) 1 << 28)
/* Longest /ID string taken into a trailer made by the rebuild. */
#define QEV_MADE_ID_MAX 64

static qev_trailer *add_trailer(qev_xref *x)
{
    if (x->ntrailers == x->trailers_cap) {
        int cap = x->trailers_cap ? x->trailers_cap * 2 : 8;
        x->trailers = (qev_trailer *) vkc_realloc(x->core, x->trailers, (size_t) cap * sizeof(qev_trailer),
                                                  "zorv_qev_xref_rebuild");
        x->trailers_cap = cap;
    }
    qev_trailer *t = &x->trailers[x->ntrailers++];
    memset(t, 0, sizeof *t);
    return t;
}

static void add_objstm(qev_xref *x, int64_t id, const qev_fileloc *dict, int n, int first, int typed)
{
    if (x->nobjstms == x->objstms_cap) {
        int cap = x->objstms_cap ? x->objstms_cap * 2 : 8;
        x->objstms = (qev_objstm *) vkc_realloc(x->core, x->objstms, (size_t) cap * sizeof(qev_objstm),
                                                "zorv_qev_xref_rebuild");
        x->objstms_cap = cap;
    }
    qev_objstm *o = &x->objstms[x->nobjstms++];
    o->id = id;
    o->dictloc = *dict;
    o->n = n;
    o->first = first;
    o->typed = typed;
}

static void logg_trailer(qev *q, const qev_trailer *t)
{
    vkc_logg_cond(q->core, 5, VKC_LC_QEV,
                  "\ttrailer:\n\t\txref_loc\n\t\t\tfl_type\t%d\n\t\t\tfl_id\t%d\n\t\t\tfl_offs\t0x%08llX\n"
                  "\t\ttrailer_loc\n\t\t\tfl_type\t%d\n\t\t\tfl_id\t%d\n\t\t\tfl_offs\t0x%08llX\n"
                  "\t\tprev\t0x%08llX\n\t\tsize\t%d\n",
                  t->xref_loc.type, (int) t->xref_loc.id, (unsigned long long) t->xref_loc.offset,
                  t->trailer_loc.type, (int) t->trailer_loc.id,
                  (unsigned long long) t->trailer_loc.offset, (unsigned long long) t->prev, t->size);
}

/* Outcome of parsing one object or trailer during the scan. */
enum { QEV_PARSE_OK = 0, QEV_PARSE_FAILED = 1 };

/* Errors that end the parsing of one object or trailer: the errors no one
 * may swallow travel on; every other one (the end of the data inside the
 * object, an illegal token, a dictionary that does not close) makes the
 * scan resume at the next object header (see scan_resync). */
static int parse_failed(qev *q)
{
    qev_src_recover(q);
    vkc_check_rethrow(q->core);
    vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\terror %d while parsing at offset 0x%08llX: %s\n",
                  vkc_get_errnum(q->core), (unsigned long long) qev_src_cpos(q), vkc_get_errmsg(q->core));
    return QEV_PARSE_FAILED;
}

/* Skips a value whose first token is current; afterwards the token after
 * it is current. */
static void skip_value(qev *q)
{
    int t = qev_src_ctok(q);
    if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
    qev_src_ntok(q);
}

/* What the scan collects besides the table, the trailers and the object
 * streams. */
typedef struct rebuild_scan_s {
    int64_t startxref;  /* last startxref value, 0 none */
    int64_t resync;     /* bytes passed over by failed parses and resyncs */
    int64_t catalog, catalog_pos; /* the last catalog found directly in the file, 0 none */
    int64_t info, info_pos;       /* the same for document information */
    qev_fileloc bare;   /* the last dictionary met outside any object */
    int64_t failed_end; /* how far the reads of objects that failed went */
    int64_t nh_from, nh_at; /* no object header line starts after nh_from
                             * and before nh_at (-1: before the end);
                             * nh_from -1: nothing looked for yet */
    int64_t looked;     /* bytes looked at for object header lines */
} rebuild_scan;

static void scan_init(rebuild_scan *sc)
{
    memset(sc, 0, sizeof *sc);
    qev_src_loc_reset(&sc->bare);
    sc->nh_from = -1;
}

static void scan_fence_off(qev *q)
{
    qev_source *s = q->src;
    s->fence = 0;
    s->fence_len = 0;
    s->fence_tokens = 0;
}

/* What the scan learns from an object's dictionary. */
typedef struct dict_facts_s {
    int isxref, isobjstm, iscatalog;
    int n, first;        /* /N and /First of an object stream */
    int length;          /* a direct /Length, -1 none */
    int64_t lenref;      /* an indirect /Length: its object number, 0 none */
    int lengen;          /* and generation */
    int infokeys;        /* keys only document information has */
    int notinfo;         /* keys document information never has */
    int root;            /* the first /Root: 1 a reference, -1 another value, 0 none */
    qev_fileloc encrypt; /* location of the /Encrypt value */
} dict_facts;

/* Keys that tell a dictionary apart.  A document information dictionary
 * is recognised by the keys only it has, and is not one when it has a key
 * of the objects that share those (annotations and outline items carry
 * /CreationDate or /Title too). */
enum { DK_OTHER, DK_TYPE, DK_N, DK_FIRST, DK_ENCRYPT, DK_LENGTH, DK_INFO, DK_NOTINFO, DK_ROOT };
static const struct {
    const char *key;
    int kind;
} dict_keys[] = {
    {"Type", DK_TYPE},          {"N", DK_N},            {"First", DK_FIRST},  {"Encrypt", DK_ENCRYPT},
    {"Producer", DK_INFO},      {"Creator", DK_INFO},   {"CreationDate", DK_INFO},
    {"ModDate", DK_INFO},       {"Subtype", DK_NOTINFO}, {"Rect", DK_NOTINFO}, {"Parent", DK_NOTINFO},
    {"Kids", DK_NOTINFO},       {"Length", DK_LENGTH},  {"Root", DK_ROOT},
};

static int dict_key_kind(const char *key)
{
    for (size_t i = 0; i < sizeof dict_keys / sizeof dict_keys[0]; i++)
        if (strcmp(key, dict_keys[i].key) == 0) return dict_keys[i].kind;
    return DK_OTHER;
}

/* Reads the value of /Length (or /Root).  A reference is read as it
 * stands: its object may stand after the stream, where the table has
 * nothing yet (the lexer would make it null).  A keyword, which that
 * reading does not tell apart, is read again as usual. */
static int read_length_token(qev *q)
{
    int t = qev_src_ntok2(q);
    if (t != QEV_T_OTHER) return t;
    qev_src_seek_raw(q, qev_src_cpos(q));
    return qev_src_ntok(q);
}

/* The /Length value t (current) into f.  A key named twice reads as its
 * last entry that has a value, so a null leaves an earlier length. */
static void read_length_fact(qev *q, int t, dict_facts *f)
{
    const qev_tokval *v = &q->src->tok;
    if (t == QEV_T_NULL) return;
    f->length = -1;
    f->lenref = 0;
    if (t == QEV_T_INT && v->ival_valid && v->ival >= 0 && v->ival <= INT32_MAX) {
        f->length = (int) v->ival;
    } else if (t == QEV_T_REF && v->ival > 0 && v->gen >= 0) {
        f->lenref = v->ival;
        f->lengen = v->gen;
    }
}

/* Reads the keys of the dictionary whose << is current into f; afterwards
 * the token after the dictionary is current. */
static void read_dict_facts(qev *q, dict_facts *f)
{
    memset(f, 0, sizeof *f);
    f->length = -1;
    qev_src_loc_reset(&f->encrypt);
    int t = qev_src_ntok(q);
    while (t == QEV_T_NAME) {
        int kind = dict_key_kind(qev_src_sval(q));
        t = kind == DK_LENGTH || kind == DK_ROOT ? read_length_token(q) : qev_src_ntok(q);
        /* a last key without a value: the dictionary ends at this ">>" */
        if (t == QEV_T_DICTEND) break;
        if (kind == DK_ROOT && f->root == 0) f->root = t == QEV_T_REF ? 1 : -1;
        if (kind == DK_TYPE) {
            f->notinfo = 1;
            if (t == QEV_T_NAME) {
                f->isxref = strcmp(qev_src_sval(q), "XRef") == 0;
                f->isobjstm = strcmp(qev_src_sval(q), "ObjStm") == 0;
                f->iscatalog = strcmp(qev_src_sval(q), "Catalog") == 0;
            }
        } else if ((kind == DK_N || kind == DK_FIRST) && t == QEV_T_INT && qev_src_ival_valid(q)) {
            if (kind == DK_N)
                f->n = qev_src_ival(q);
            else
                f->first = qev_src_ival(q);
        } else if (kind == DK_ENCRYPT) {
            qev_src_get_loc(q, &f->encrypt);
        } else if (kind == DK_LENGTH) {
            f->notinfo = 1;
            read_length_fact(q, t, f);
        } else if (kind == DK_INFO) {
            f->infokeys = 1;
        } else if (kind == DK_NOTINFO) {
            f->notinfo = 1;
        }
        skip_value(q);
        t = qev_src_ctok(q);
    }
    if (t == QEV_T_DICTEND) qev_src_ntok(q);
}

/* Block read when looking for the next object header, and the longest
 * header looked at in one piece at the end of a block. */
#define QEV_RESYNC_BLOCK 65536
#define QEV_RESYNC_FIRST 1024
#define QEV_RESYNC_TAIL 64

/* Notes in x->lines that the line at pos, holding p (n bytes there),
 * starts with the header of an object whose number the table may hold
 * (the position of its number, as the scan records objects). */
static void note_object_line(qev *q, const unsigned char *p, int64_t n, int64_t pos)
{
    qev_xref *x = q->xref;
    int64_t i = 0, num = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t')) i++;
    pos += i;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++) {
        num = num * 10 + (p[i] - '0');
        if (num > QEV_REBUILD_MAXID) return;
    }
    *qev_idmap_put(q->core, &x->lines, num, pos) = pos;
}

/* Position of the first line after from and before limit_pos that starts
 * with an object header "N G obj"; -1 when there is none.  With every
 * set, each such line is noted in the table's lines instead and -1
 * returned.  Counts the bytes looked at in *cost. */
static int64_t next_object_line(qev *q, int64_t from, int64_t limit_pos, int64_t *cost, int every = 0)
{
    int64_t size = q->src->props.filesize < limit_pos ? q->src->props.filesize : limit_pos;
    unsigned char *buf = (unsigned char *) vkc_malloc(q->core, QEV_RESYNC_BLOCK, "zorv_qev_xref_rebuild");
    volatile int64_t found = -1;
    VKC_TRY(q->core)
    {
        int64_t pos = from;
        /* the next header line most often stands a few lines on: the
         * blocks grow from a small one, and they are read beside the
         * lexer's buffers, which keep the bytes the scan reads next */
        int64_t block = QEV_RESYNC_FIRST;
        while (found < 0 && pos < size) {
            int64_t want = size - pos + QEV_RESYNC_TAIL < block ? size - pos + QEV_RESYNC_TAIL : block;
            int64_t n = qev_src_read_at(q, pos, buf, (size_t) want);
            if (block < QEV_RESYNC_BLOCK) block *= 2;
            if (n <= 1) break;
            /* a short read that leaves no room for the overlap ends the
             * search like the end of the file */
            int last = pos + n >= size || n < 2 * QEV_RESYNC_TAIL;
            int64_t limit = !last ? n - QEV_RESYNC_TAIL : pos + n > size ? size - pos : n;
            for (int64_t i = 1; i < limit; i++) {
                if (buf[i - 1] != '\r' && buf[i - 1] != '\n') continue;
                if (qev_src_header_len(buf + i, n - i) <= 0) continue;
                if (every) {
                    note_object_line(q, buf + i, n - i, pos + i);
                    continue;
                }
                found = pos + i;
                break;
            }
            *cost += limit;
            if (last) break;
            pos += limit - 1;
        }
    }
    if (VKC_CATCH(q->core)) {
        vkc_free(q->core, buf);
        vkc_rethrow(q->core);
    }
    vkc_free(q->core, buf);
    return found;
}

/* The value of the object n (generation gen) whose header stands at pos
 * when it is a length (an integer of 0 or more); -1 otherwise. */
static int length_object_at(qev *q, int64_t pos, int64_t n, int gen)
{
    vkc_core *core = q->core;
    const qev_tokval *v = &q->src->tok;
    volatile int len = -1;
    if (pos < 0) return -1;
    /* the length object stands anywhere: the scan's fence, which bounds
     * the object being read, does not apply to it */
    qev_source *s = q->src;
    int64_t fence = s->fence;
    int fence_len = s->fence_len, fence_tokens = s->fence_tokens;
    s->fence = 0;
    s->fence_tokens = 0;
    VKC_TRY(core)
    {
        qev_src_seek_raw(q, pos);
        if (qev_src_ntok_plain(q) == QEV_T_INT && v->ival == n && qev_src_ntok_plain(q) == QEV_T_INT &&
            v->ival == gen && qev_src_ntok_plain(q) == QEV_T_OBJ && qev_src_ntok_plain(q) == QEV_T_INT &&
            v->ival_valid && v->ival >= 0 && v->ival <= INT32_MAX)
            len = (int) v->ival;
    }
    if (VKC_CATCH(core)) {
        s->fence = fence;
        s->fence_len = fence_len;
        s->fence_tokens = fence_tokens;
        qev_src_recover(q);
        vkc_check_rethrow(core);
        len = -1;
    }
    s->fence = fence;
    s->fence_len = fence_len;
    s->fence_tokens = fence_tokens;
    return len;
}

/* Position of the last line in the file that starts with the header of
 * object n, -1 none.  The lines are found by one pass over the file, made
 * the first time the scan needs an object it has not reached. */
static int64_t object_line(qev *q, int64_t n)
{
    qev_xref *x = q->xref;
    if (!x->lines_made) {
        int64_t cost = 0;
        x->lines_made = 1;
        next_object_line(q, q->src->hdr, INT64_MAX, &cost, 1);
    }
    const int64_t *at = qev_idmap_find(&x->lines, n);
    return at != NULL ? *at : -1;
}

/* How stream data from start end by the length object of f whose header
 * stands at pos (-1 none): as for a direct length, QEV_STMEND_NONE where
 * its value does not lead to endstream; the value goes to *len. */
static int end_by_length_at(qev *q, int64_t start, int64_t pos, const dict_facts *f, int *len, char damaged[10])
{
    int v = length_object_at(q, pos, f->lenref, f->lengen);
    int kind = v >= 0 ? qev_src_stream_end_at(q, start, v, damaged) : QEV_STMEND_NONE;
    if (kind != QEV_STMEND_NONE) *len = v;
    return kind;
}

/* How stream data from start end by the indirect length of f: by the
 * object the scan found before the stream, else by the last line of the
 * file that opens that object (a length object commonly follows its
 * stream).  Each counts only where it leads to endstream. */
static int end_by_length_object(qev *q, int64_t start, const dict_facts *f, int *len, char damaged[10])
{
    int64_t n = f->lenref, found = -1;
    if (n < q->xref->size && qev_xref_get_type(q, n, -1) == QEV_XE_FILE && qev_xref_get_gen(q, n) == f->lengen)
        found = qev_xref_get_pos(q, n);
    int kind = end_by_length_at(q, start, found, f, len, damaged);
    if (kind != QEV_STMEND_NONE) return kind;
    int64_t line = object_line(q, n);
    return line == found ? QEV_STMEND_NONE : end_by_length_at(q, start, line, f, len, damaged);
}

/* Passes over the data of a stream whose keyword is current (dictionary
 * facts f), to the token after its end: by the declared length where it
 * leads to endstream, as the reading of the stream takes it, else where
 * qev_src_find_stream_end finds their end.  A length given by reference
 * is looked up before anything in the data is trusted, so that text in
 * the data that reads like an object header or like endstream itself (a
 * stream may hold a PDF file) is never taken for the file's own in a
 * file the table would read, and data without an end leave the next
 * object to the scan.  With an id a length that ends at the keyword is
 * recorded; any other is left for the reading to find again, which warns
 * about a damaged keyword once and weighs the declared length. */
static void skip_stream_data(qev *q, int64_t id, const dict_facts *f)
{
    /* the end of the data is found by its own bounded rules, which the
     * scan's fence, a header line that may stand in the data, must not
     * change */
    scan_fence_off(q);
    char damaged[10];
    int64_t start = qev_src_tell_raw(q);
    int len = f->length;
    int kind = QEV_STMEND_NONE;
    if (len >= 0)
        kind = qev_src_stream_end_at(q, start, len, damaged);
    else if (f->lenref > 0)
        kind = end_by_length_object(q, start, f, &len, damaged);
    if (kind != QEV_STMEND_NONE) {
        qev_src_seek_raw(q, start + len);
        qev_src_ntok(q); /* the keyword, intact or not */
    } else {
        qev_stmend e;
        qev_src_find_stream_end(q, start, &e);
        kind = e.kind;
        len = e.len <= INT32_MAX ? (int) e.len : -1;
        /* after the keyword, intact or not; at a boundary line, whose
         * first token the scan goes on with */
        qev_src_seek_raw(q, e.resume);
    }
    if (id > 0 && id <= QEV_REBUILD_MAXID) qev_set_stm_repair_length(q, id, kind == QEV_STMEND_KEYWORD ? len : -2);
    qev_src_ntok(q);
}

/* The body of one object, after its "obj" (the current token).  id -1:
 * the object is skipped without recording anything.  objpos: position of
 * the object number.  A catalog or document information dictionary is
 * noted in sc.  Afterwards the first token after the value (and its
 * stream data) is current.  QEV_PARSE_FAILED when the object could not be
 * parsed to its end. */
static int qev_parse_obj(qev *q, int64_t id, int64_t objpos, rebuild_scan *sc)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    volatile int ended = 0;
    VKC_TRY(core)
    {
        s->curr_id = id > 0 ? id : 0;
        if (qev_src_ctok(q) != QEV_T_DICTBEG) {
            qev_src_skip_obj(q, NULL);
        } else if (id == -1) {
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\tSkipping dictionary/stream object at offset 0x%08llX\n",
                          (unsigned long long) qev_src_cpos(q));
            dict_facts f;
            read_dict_facts(q, &f);
            if (qev_src_ctok(q) == QEV_T_STREAM) skip_stream_data(q, -1, &f);
        } else {
            qev_fileloc dict;
            qev_src_get_loc(q, &dict);
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\tParsing dictionary with object id %ld at offset 0x%08llX\n",
                          (long) id, (unsigned long long) dict.offset);
            dict_facts f;
            read_dict_facts(q, &f);
            if (qev_src_ctok(q) == QEV_T_STREAM) {
                if (f.isxref) {
                    if (vkc_logg_is_enabled(core, 1, VKC_LC_QEV)) {
                        vkc_logg(core, "\t\tFound XRef stream");
                        if (qev_src_loc_valid(&f.encrypt))
                            qev_logg_loc(q, &f.encrypt, " with encryption dictionary at location ", NULL);
                        vkc_logg(core, "\n");
                    }
                    qev_trailer *tr = add_trailer(q->xref);
                    qev_src_make_type1_loc(&tr->xref_loc, id, objpos);
                    tr->trailer_loc = dict;
                    tr->encrypt_loc = f.encrypt;
                    tr->root = f.root != 0 ? f.root : -1;
                    logg_trailer(q, tr);
                } else if (f.isobjstm || (f.n > 0 && f.first > 0)) {
                    /* The reader loads any stream a cross-reference names
                     * as an object stream by its /N and /First, whatever
                     * its /Type says; a stream of that shape that holds no
                     * object numbers fails when they are read and is
                     * skipped then.  One not typed /ObjStm may as well be
                     * an embedded file or an image whose data happen to
                     * read as a header: it only fills numbers nothing
                     * else supplies (see read_objstm_numbers). */
                    vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\tFound ObjStm stream N %d First %d%s\n", f.n, f.first,
                                  f.isobjstm ? "" : " (not typed /ObjStm)");
                    if (f.n > 0 && f.first > 0) add_objstm(q->xref, id, &dict, f.n, f.first, f.isobjstm);
                } else {
                    vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\tFound normal stream\n");
                }
                skip_stream_data(q, id, &f);
            } else if (f.iscatalog) {
                sc->catalog = id;
                sc->catalog_pos = objpos;
            } else if (f.infokeys && !f.notinfo) {
                sc->info = id;
                sc->info_pos = objpos;
            }
        }
        s->curr_id = 0;
    }
    if (VKC_CATCH(core)) {
        s->curr_id = 0;
        ended = parse_failed(q);
    }
    return ended;
}

/* A trailer dictionary whose << is current; afterwards the first token
 * that is not part of its keys is current.  QEV_PARSE_FAILED when the
 * dictionary could not be read to its end (the keys read so far count). */
static int parse_trailer(qev *q, const qev_fileloc *xrefloc)
{
    vkc_core *core = q->core;
    volatile int ended = 0;
    qev_trailer *tr = add_trailer(q->xref);
    tr->xref_loc = *xrefloc;
    qev_src_get_loc(q, &tr->trailer_loc);
    tr->root = -1;
    VKC_TRY(core)
    {
        int t = qev_src_ntok(q);
        int root_seen = 0;
        while (t == QEV_T_NAME) {
            int id = qev_src_nameid(q);
            int encrypt = strcmp(qev_src_sval(q), "Encrypt") == 0;
            int root = !root_seen && strcmp(qev_src_sval(q), "Root") == 0;
            t = root ? read_length_token(q) : qev_src_ntok(q);
            if (root) {
                /* what the choice of a trailer asks of it (trailer_root) */
                root_seen = 1;
                tr->root = t == QEV_T_REF ? 1 : -1;
            }
            if (id == QEV_N_Size && t == QEV_T_INT && qev_src_ival_valid(q))
                tr->size = qev_src_ival(q);
            else if (id == QEV_N_Prev && t == QEV_T_INT && q->src->tok.ival_valid)
                tr->prev = q->src->tok.ival;
            else if (encrypt)
                qev_src_get_loc(q, &tr->encrypt_loc);
            skip_value(q);
            t = qev_src_ctok(q);
        }
        if (t == QEV_T_DICTEND) qev_src_ntok(q);
    }
    if (VKC_CATCH(core)) ended = parse_failed(q);
    logg_trailer(q, tr);
    return ended;
}

/* The entry of an object found directly in the file at pos.  0 when the
 * object is not to be recorded (its body is then skipped). */
static int record_file_object(qev *q, int64_t n, int gen, int64_t pos)
{
    qev_xref *x = q->xref;
    if (n + 1 > x->size) qev_xref_resize(q, x, n + 1);
    xe *e = qev_xref_entry(x, n);
    if (e->type == QEV_XE_FILE) {
        /* the object not kept still ends the bytes of the one before it */
        if (gen == e->gen) {
            vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tfound duplicate '%d %d obj' - using the last one\n",
                          (int) n, gen);
        } else if (gen < e->gen) {
            name_place(x, pos, n);
            return 0;
        }
        name_place(x, e->pos, n);
    }
    e->type = QEV_XE_FILE;
    e->pos = pos;
    e->gen = gen;
    return 1;
}


/* After an object or trailer at start failed to parse: positions the scan
 * at the next line that starts with an object header and reads its first
 * token.  0 when the scan is to end: no header follows, or failed parses
 * have already cost the scan a few times the file (a crafted file of many
 * unterminated objects must not make it quadratic). */
static int resync_spent(qev *q, const rebuild_scan *sc)
{
    return sc->resync > 4 * q->src->props.filesize + QEV_RESYNC_BLOCK;
}

/* Position of the first line after from that starts with an object
 * header, -1 none.  The last answer stands for every position from where
 * it was looked for up to it (no header line starts between), and a look
 * from before that stretch stops where it begins, so the scan, which asks
 * from positions that grow but for its returns to a header line, looks at
 * each byte about once. */
static int64_t scan_next_header(qev *q, rebuild_scan *sc, int64_t from)
{
    if (sc->nh_from >= 0 && from >= sc->nh_from && (sc->nh_at < 0 || from < sc->nh_at)) return sc->nh_at;
    int64_t next;
    if (sc->nh_from >= 0 && from < sc->nh_from) {
        next = next_object_line(q, from, sc->nh_from + 1, &sc->looked);
        if (next < 0) next = sc->nh_at;
    } else {
        next = next_object_line(q, from, INT64_MAX, &sc->looked);
    }
    sc->nh_from = from;
    sc->nh_at = next;
    return next;
}

/* Sets the fence of the scan before the value of an object or trailer
 * that starts at start.  Where a read of an earlier object or trailer
 * failed (a string, array or dictionary left open ran to the end of the
 * data or to a token that cannot stand there), what starts inside the
 * stretch that read covered is read only up to the next object header
 * line, where the scan goes on when it fails: a value still open there is
 * taken as left open too, instead of reading that stretch once more for
 * each object in it.  Elsewhere values are read to their end, so a header
 * line inside a closed string stays text. */
static void scan_fence_value(qev *q, rebuild_scan *sc, int64_t start)
{
    qev_source *s = q->src;
    if (start >= sc->failed_end) return;
    int64_t next = scan_next_header(q, sc, start);
    if (next < 0) return;
    s->fence = next;
    s->fence_len = 0;
    s->fence_tokens = 1;
}

/* Whether the read of the object or trailer that starts at start failed:
 * its parse failed, or it ran into the end of the data (or the fence),
 * which a value left open takes in with everything after it.  Notes how
 * far a failed read went. */
static int scan_value_failed(qev *q, rebuild_scan *sc, int failed)
{
    if (!failed && qev_src_ctok(q) != QEV_T_EOF) return 0;
    int64_t reached = qev_src_cpos(q);
    if (q->src->lockind == QEV_LOC_FILE && qev_src_tell_raw(q) > reached) reached = qev_src_tell_raw(q);
    if (reached > sc->failed_end) sc->failed_end = reached;
    return 1;
}

static int scan_resync(qev *q, rebuild_scan *sc, int64_t start)
{
    vkc_core *core = q->core;
    int64_t reached = qev_src_cpos(q);
    if (reached > start) sc->resync += reached - start;
    if (resync_spent(q, sc)) {
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\ttoo many damaged objects, ending the scan\n");
        return 0;
    }
    int64_t next = scan_next_header(q, sc, start);
    if (next < 0) {
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tno object header after offset 0x%08llX, ending the scan\n",
                      (unsigned long long) start);
        return 0;
    }
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tresuming the scan at the object header at offset 0x%08llX\n",
                  (unsigned long long) next);
    qev_src_seek_raw(q, next);
    q->src->curr_id = 0;
    qev_src_ntok(q);
    return 1;
}

/* A string outside every object is garbage whose "(" may have taken in
 * the objects after it up to a ")" or the end of the file (or the scan's
 * fence, see scan_ntok).  When an object header starts a line inside the
 * string, the scan goes on there (its first token is then current) and 1
 * is returned.  A closed string of a few bytes is taken as text; one left
 * open (a literal or hexadecimal string that ends at the end of the data,
 * the fence or a byte it cannot hold) whatever its length. */
static int scan_into_string(qev *q, rebuild_scan *sc)
{
    int64_t from = qev_src_cpos(q), to = qev_src_tell_raw(q);
    unsigned char first = 0;
    int open = qev_src_ctok(q) == QEV_T_ILLEGAL && to - from > 1 && qev_src_read_at(q, from, &first, 1) == 1 &&
               (first == '(' || first == '<');
    if ((!open && to - from <= QEV_RESYNC_TAIL) || resync_spent(q, sc)) return 0;
    int64_t next = next_object_line(q, from, to, &sc->resync);
    if (next < 0) {
        qev_src_seek_raw(q, to);
        return 0;
    }
    vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tresuming the scan at the object header at offset 0x%08llX\n",
                  (unsigned long long) next);
    qev_src_seek_raw(q, next);
    qev_src_ntok(q);
    return 1;
}

/* The next token outside every object.  A literal string there is
 * garbage whose "(" may take in the objects after it, and the scan goes
 * on at the first object header line inside a string longer than a few
 * bytes (scan_into_string): such a string still open at that line ends
 * there, so that strings left open one after another are not each read
 * to the end of the file. */
static int scan_ntok(qev *q, rebuild_scan *sc)
{
    qev_source *s = q->src;
    if (qev_src_peek_token_byte(q) != '(') return qev_src_ntok(q);
    int64_t next = scan_next_header(q, sc, qev_src_tell_raw(q));
    if (next < 0) return qev_src_ntok(q);
    s->fence = next;
    s->fence_len = QEV_RESYNC_TAIL;
    int t = qev_src_ntok(q);
    scan_fence_off(q);
    return t;
}

/* Step one: every token of the file from the header on. */
static void scan_file(qev *q, int64_t hdr, rebuild_scan *sc)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    int64_t maxid = QEV_REBUILD_MAXID;
    qev_fileloc xrefloc;
    qev_src_loc_reset(&xrefloc);

    vkc_logg_cond(core, 5, VKC_LC_QEV, "\tstarting xref rebuild, seeking to base 0x%08llX\n",
                  (unsigned long long) hdr);
    qev_src_seek_raw(q, hdr);
    s->curr_id = 0;
    int t = scan_ntok(q, sc);
    int state = 0;
    int64_t num = 0, numpos = 0, gen = 0, genpos = 0;
    while (t != QEV_T_EOF) {
        if (t == QEV_T_INT && s->tok.ival_valid && s->tok.ival >= 0 && s->tok.ival <= INT32_MAX) {
            int64_t v = s->tok.ival, at = qev_src_cpos(q);
            if (state == 0) {
                num = v;
                numpos = at;
                state = 1;
                vkc_logg_cond(core, 5, VKC_LC_QEV, "\tfound first integer obj_id %d offset 0x%08llX\n",
                              (int) num, (unsigned long long) numpos);
            } else if (state == 1) {
                gen = v;
                genpos = at;
                state = 2;
                vkc_logg_cond(core, 5, VKC_LC_QEV, "\tfound second integer obj_gen %d offset 0x%08llX\n",
                              (int) gen, (unsigned long long) genpos);
            } else {
                num = gen;
                numpos = genpos;
                gen = v;
                genpos = at;
                vkc_logg_cond(core, 5, VKC_LC_QEV,
                              "\tfound yet another integer obj_id %d offset 0x%08llX obj_gen %d offset 0x%08llX\n",
                              (int) num, (unsigned long long) numpos, (int) gen, (unsigned long long) genpos);
            }
            t = scan_ntok(q, sc);
            continue;
        }
        if (t == QEV_T_OBJ && state == 2) {
            state = 0;
            vkc_logg_cond(core, 5, VKC_LC_QEV, "\tfound object '%d %d obj'\n", (int) num, (int) gen);
            if (num == 0) {
                vkc_logg_cond(core, 5, VKC_LC_QEV, "\tfound null obj_id at offset 0x%08llX\n",
                              (unsigned long long) numpos);
                t = scan_ntok(q, sc);
                continue;
            }
            scan_fence_value(q, sc, numpos);
            qev_src_ntok(q);
            int ended;
            if (num > maxid) {
                /* not recorded, but parsed as any object: a cross-reference
                 * stream still gives its trailer (and /Encrypt), an object
                 * stream the numbers it holds, which then refuse to be
                 * read rather than read as null */
                note_beyond(q, num, numpos);
                name_place(q->xref, numpos, num);
                ended = qev_parse_obj(q, num, numpos, sc);
            } else if (!record_file_object(q, num, (int) gen, numpos)) {
                ended = qev_parse_obj(q, -1, numpos, sc);
            } else {
                ended = qev_parse_obj(q, num, numpos, sc);
            }
            scan_fence_off(q);
            if (scan_value_failed(q, sc, ended) && !scan_resync(q, sc, numpos)) break;
            t = qev_src_ctok(q);
            continue;
        }
        state = 0;
        if (t == QEV_T_STARTXREF) {
            t = scan_ntok(q, sc);
            if (t == QEV_T_INT && s->tok.ival_valid && s->tok.ival > 0) {
                sc->startxref = s->tok.ival;
                vkc_logg_cond(core, 5, VKC_LC_QEV, "\tfound startxref: 0x%08llX\n",
                              (unsigned long long) sc->startxref);
                t = scan_ntok(q, sc);
            }
            continue;
        }
        if (t == QEV_T_XREF) {
            qev_src_get_loc(q, &xrefloc);
            name_place(q->xref, xrefloc.offset, -1);
            vkc_logg_cond(core, 5, VKC_LC_QEV, "\tfound xref: 0x%08llX\n", (unsigned long long) xrefloc.offset);
            t = scan_ntok(q, sc);
            continue;
        }
        if (t == QEV_T_TRAILER) {
            name_place(q->xref, qev_src_cpos(q), -1);
            t = scan_ntok(q, sc);
            if (t != QEV_T_DICTBEG) continue;
            int64_t at = qev_src_cpos(q);
            scan_fence_value(q, sc, at);
            int ended = parse_trailer(q, &xrefloc);
            scan_fence_off(q);
            if (scan_value_failed(q, sc, ended) && !scan_resync(q, sc, at)) break;
            t = qev_src_ctok(q);
            continue;
        }
        if (t == QEV_T_DICTBEG) qev_src_get_loc(q, &sc->bare);
        if ((t == QEV_T_STRING || t == QEV_T_ILLEGAL) && scan_into_string(q, sc)) {
            t = qev_src_ctok(q);
            continue;
        }
        t = scan_ntok(q, sc);
    }
}

/* Step two: the trailers along the startxref and /Prev chain.  Positions
 * found by the scan are absolute, the chain's values are relative to the
 * header. */
static void sanitize_trailers(qev *q, int64_t hdr, int64_t startxref)
{
    vkc_core *core = q->core;
    qev_xref *x = q->xref;
    vkc_logg_cond(core, 5, VKC_LC_QEV, "\tqev_sanitize_trailers: original trailer count %d:\n", x->ntrailers);
    for (int i = 0; i < x->ntrailers; i++) logg_trailer(q, &x->trailers[i]);
    if (startxref <= 0 || x->ntrailers == 0) return;

    int marked = 0;
    int64_t rel = startxref;
    for (;;) {
        if (rel <= 0 || rel > INT64_MAX - hdr) break;
        int64_t at = hdr + rel;
        int i;
        for (i = 0; i < x->ntrailers; i++) {
            const qev_trailer *t = &x->trailers[i];
            if (qev_src_loc_valid(&t->xref_loc) && t->xref_loc.offset == at) break;
        }
        if (i == x->ntrailers) {
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\tqev_sanitize_trailers: xref chain broken, giving up\n");
            break;
        }
        qev_trailer *t = &x->trailers[i];
        if (t->inchain) {
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\tfound circular reference in xref chain at trailer index %d:\n", i);
            break;
        }
        t->inchain = 1;
        marked++;
        vkc_logg_cond(core, 5, VKC_LC_QEV, "\tfound trailer in xref chain at trailer index %d:\n", i);
        if (t->prev == 0 || marked == x->ntrailers) break;
        rel = t->prev;
    }
    if (marked == 0 || marked == x->ntrailers) return;
    int k = 0;
    for (int i = 0; i < x->ntrailers; i++)
        if (x->trailers[i].inchain) x->trailers[k++] = x->trailers[i];
    x->ntrailers = k;
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tqev_sanitize_trailers: new trailer count %d:\n", k);
    for (int i = 0; i < x->ntrailers; i++) logg_trailer(q, &x->trailers[i]);
}

static const qev_trailer *choose_trailer(qev *q)
{
    vkc_core *core = q->core;
    qev_xref *x = q->xref;
    switch (x->ntrailers) {
    case 0:
        qev_error(q, 4210, NULL, NULL);
    case 1:
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tone trailer found - using it\n");
        return &x->trailers[0];
    case 2:
        if (x->trailers[0].prev == 0 || x->trailers[1].prev != 0) {
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\ttwo trailers found, assuming update - using second trailer\n");
            return &x->trailers[1];
        }
        vkc_logg_cond(core, 1, VKC_LC_QEV,
                      "\ttwo trailers found, assuming linearized document - using first trailer\n");
        return &x->trailers[0];
    default:
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tthree or more trailers found - using last trailer\n");
        return &x->trailers[x->ntrailers - 1];
    }
}

/* Whether object n of the table is still the one the scan found at pos. */
static int found_at(qev *q, int64_t n, int64_t pos)
{
    return n > 0 && n < q->xref->size && qev_xref_get_type(q, n, -1) == QEV_XE_FILE &&
           qev_xref_get_pos(q, n) == pos;
}

/* Whether object n is a catalog; an object that cannot be read is none. */
static int is_catalog(qev *q, int64_t n)
{
    vkc_core *core = q->core;
    volatile int yes = 0;
    VKC_TRY(core)
    {
        dict_facts f;
        if (qev_src_goto_obj(q, n) && qev_src_ctok(q) == QEV_T_DICTBEG) {
            read_dict_facts(q, &f);
            yes = f.iscatalog;
        }
    }
    if (VKC_CATCH(core)) {
        qev_src_recover(q);
        qev_check_rethrow(q);
    }
    q->src->curr_id = 0;
    return yes;
}

/* The catalog latest in the file among the objects of object streams:
 * its number, and in *pos the position of its stream; 0 when none. */
static int64_t objstm_catalog(qev *q, int64_t *pos)
{
    int64_t best = 0, bestpos = -1;
    int bestidx = -1;
    for (int64_t n = qev_xref_next_used(q, 0); n > 0; n = qev_xref_next_used(q, n)) {
        if (qev_xref_get_type(q, n, -1) != QEV_XE_COS) continue;
        int64_t sid = qev_xref_cosid(q, n);
        int idx = qev_xref_t2idx(q, n);
        int64_t spos = qev_xref_get_type(q, sid, -1) == QEV_XE_FILE ? qev_xref_get_pos(q, sid) : 0;
        if (spos < bestpos || (spos == bestpos && idx < bestidx)) continue;
        if (!is_catalog(q, n)) continue;
        best = n;
        bestpos = spos;
        bestidx = idx;
    }
    *pos = bestpos;
    return best;
}

/* What could be read of a trailer-like dictionary: references (number 0
 * when absent) and /ID as array text (empty when absent). */
typedef struct salvage_s {
    int64_t root, info, encrypt;
    int rootgen, infogen, encryptgen;
    char id[4 * QEV_MADE_ID_MAX + 8];
} salvage;

/* The /ID array whose [ is current, as hexadecimal text into sv->id. */
static void salvage_id(qev *q, salvage *sv)
{
    char text[sizeof sv->id];
    size_t used = (size_t) snprintf(text, sizeof text, "[");
    int parts = 0;
    while (parts < 2 && qev_src_ntok(q) == QEV_T_STRING) {
        const unsigned char *b = (const unsigned char *) qev_src_sval(q);
        size_t len = qev_src_sval_len(q);
        if (len > QEV_MADE_ID_MAX) return;
        used += (size_t) snprintf(text + used, sizeof text - used, "<");
        for (size_t i = 0; i < len; i++) used += (size_t) snprintf(text + used, sizeof text - used, "%02X", b[i]);
        used += (size_t) snprintf(text + used, sizeof text - used, ">");
        parts++;
    }
    if (parts < 2) return;
    snprintf(text + used, sizeof text - used, "]");
    memcpy(sv->id, text, sizeof text);
}

/* Reads the keys of the dictionary at loc up to its end or to the damage
 * that stops the reading; references to objects the table does not hold
 * read as null and are not taken. */
static void salvage_dict(qev *q, const qev_fileloc *loc, salvage *sv)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    memset(sv, 0, sizeof *sv);
    if (loc == NULL || !qev_src_loc_valid(loc)) return;
    VKC_TRY(core)
    {
        qev_src_set_loc(q, loc);
        int t = qev_src_ctok(q) == QEV_T_DICTBEG ? qev_src_ntok(q) : QEV_T_EOF;
        while (t == QEV_T_NAME) {
            /* a longer name is none of the keys looked for */
            char key[16] = "";
            if (qev_src_sval_len(q) < sizeof key) snprintf(key, sizeof key, "%s", qev_src_sval(q));
            t = qev_src_ntok(q);
            if (t == QEV_T_REF && strcmp(key, "Root") == 0) {
                sv->root = s->tok.ival;
                sv->rootgen = s->tok.gen;
            } else if (t == QEV_T_REF && strcmp(key, "Info") == 0) {
                sv->info = s->tok.ival;
                sv->infogen = s->tok.gen;
            } else if (t == QEV_T_REF && strcmp(key, "Encrypt") == 0) {
                sv->encrypt = s->tok.ival;
                sv->encryptgen = s->tok.gen;
            } else if (t == QEV_T_ARRBEG && strcmp(key, "ID") == 0) {
                salvage_id(q, sv);
                qev_src_set_loc(q, loc);
                break;
            }
            skip_value(q);
            t = qev_src_ctok(q);
        }
    }
    if (VKC_CATCH(core)) {
        qev_src_recover(q);
        qev_check_rethrow(q);
    }
    s->curr_id = 0;
}

/* Whether the dictionary at loc reads to its end as a dictionary. */
static int dict_readable(qev *q, const qev_fileloc *loc)
{
    vkc_core *core = q->core;
    volatile int yes = 0;
    VKC_TRY(core)
    {
        qev_src_set_loc(q, loc);
        if (qev_src_ctok(q) == QEV_T_DICTBEG) {
            qev_src_dict_length(q);
            yes = 1;
        }
    }
    if (VKC_CATCH(core)) {
        qev_src_recover(q);
        qev_check_rethrow(q);
    }
    q->src->curr_id = 0;
    return yes;
}

/* Whether the trailer dictionary at loc has a /Root key whose value is a
 * reference, whatever it names (the object may stand in an object stream
 * not read yet; it is the opener's to judge).  Any other value (null, a
 * number) names no catalog. */
static int trailer_names_root(qev *q, const qev_fileloc *loc)
{
    vkc_core *core = q->core;
    volatile int yes = 0;
    VKC_TRY(core)
    {
        int t = qev_src_set_loc(q, loc) == QEV_T_DICTBEG ? qev_src_ntok(q) : QEV_T_EOF;
        while (t == QEV_T_NAME) {
            if (strcmp(qev_src_sval(q), "Root") == 0) {
                yes = qev_src_ntok2(q) == QEV_T_REF;
                break;
            }
            t = qev_src_ntok2(q);
            if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
            t = qev_src_ntok(q);
        }
    }
    if (VKC_CATCH(core)) {
        qev_src_recover(q);
        qev_check_rethrow(q);
    }
    q->src->curr_id = 0;
    return yes;
}

/* Whether trailer t has a /Root whose value is a reference: as the scan
 * read it, which read every trailer it found once, else read now. */
static int trailer_root(qev *q, const qev_trailer *t)
{
    if (t->root != 0) return t->root > 0;
    return trailer_names_root(q, &t->trailer_loc);
}

/* The generation of object n for a reference to it. */
static int ref_gen(qev *q, int64_t n)
{
    return qev_xref_get_type(q, n, -1) == QEV_XE_FILE ? qev_xref_get_gen(q, n) : 0;
}

/* A trailer made in memory from what the scan found, when the file has no
 * trailer (damaged is NULL) or the chosen one cannot be read to its end
 * (damaged is its dictionary).  /Root: the damaged trailer's, else the
 * latest catalog (/Type /Catalog, directly in the file or in an object
 * stream), else that of a dictionary met outside every object (a trailer
 * that lost its keyword).  /Info and /ID: the damaged trailer's, else the
 * keyword-less trailer's, else for /Info the latest document information
 * dictionary.  /Encrypt is kept from a damaged trailer.  4210 without a
 * catalog. */
static void make_trailer(qev *q, const rebuild_scan *sc, const qev_fileloc *damaged, qev_fileloc *trailer_loc)
{
    vkc_core *core = q->core;
    qev_xref *x = q->xref;
    salvage tr, bare;
    salvage_dict(q, damaged, &tr);
    salvage_dict(q, &sc->bare, &bare);

    int64_t root = tr.root, info = tr.info;
    if (root == 0) {
        root = found_at(q, sc->catalog, sc->catalog_pos) ? sc->catalog : 0;
        int64_t rootpos = root ? sc->catalog_pos : -1, cospos = -1;
        int64_t cosroot = objstm_catalog(q, &cospos);
        if (cosroot > 0 && cospos > rootpos) root = cosroot;
    }
    if (root == 0) root = bare.root;
    if (root == 0) qev_error(q, 4210, NULL, NULL);
    if (info == 0) info = bare.info;
    if (info == 0 && found_at(q, sc->info, sc->info_pos)) info = sc->info;
    const char *id = tr.id[0] != 0 ? tr.id : bare.id;

    char text[sizeof tr.id + 200];
    int len = snprintf(text, sizeof text, "<< /Size %d /Root %lld %d R", x->size, (long long) root,
                       root == tr.root ? tr.rootgen : ref_gen(q, root));
    if (info > 0)
        len += snprintf(text + len, sizeof text - (size_t) len, " /Info %lld %d R", (long long) info,
                        info == tr.info ? tr.infogen : ref_gen(q, info));
    if (tr.encrypt > 0)
        len += snprintf(text + len, sizeof text - (size_t) len, " /Encrypt %lld %d R", (long long) tr.encrypt,
                        tr.encryptgen);
    if (id[0] != 0) len += snprintf(text + len, sizeof text - (size_t) len, " /ID %s", id);
    snprintf(text + len, sizeof text - (size_t) len, " >>");
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\t%s, using %s\n",
                  damaged != NULL ? "trailer damaged" : "no trailer found", text);

    vkc_bs *bs = vkc_bs_new(core);
    vkc_bs_puts(bs, text);
    qev_src_add_imo(q, bs, trailer_loc);
}

/* Object n is number index of object stream sid.  weak: the stream is
 * not typed /ObjStm, and n is taken only when no other source supplied
 * it. */
static void qev_xref_add_objstm_entry(qev *q, int64_t sid, int64_t n, int index, int weak)
{
    qev_xref *x = q->xref;
    if (n < 0) {
        vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tskipping object with bogus obj_id %d in object stream %ld\n",
                      (int) n, (long) sid);
        return;
    }
    if (n > QEV_REBUILD_MAXID) {
        note_beyond(q, n, sid);
        return;
    }
    if (n + 1 > x->size) qev_xref_resize(q, x, n + 1);
    xe *e = qev_xref_entry(x, n);
    if (weak && (e->type == QEV_XE_FILE || e->type == QEV_XE_COS)) {
        vkc_logg_cond(q->core, 1, VKC_LC_QEV,
                      "\tobject %d of stream %ld (not typed /ObjStm) is found elsewhere, keeping that\n", (int) n,
                      (long) sid);
        return;
    }
    /* A stream is never stored in an object stream: a header that lists
     * the stream itself or a stream the scan found in the file (another
     * object stream, a cross-reference stream; the scan recorded its
     * length) is wrong there, and taking the entry would lose every object
     * of that stream. */
    if (n == sid || (e->type == QEV_XE_FILE && qev_get_stm_repair_length(q, n) >= 0)) {
        vkc_logg_cond(q->core, 1, VKC_LC_QEV,
                      "\tobject stream %ld lists object %d, which is %s, skipping the entry\n", (long) sid, (int) n,
                      n == sid ? "the object stream itself" : "a stream in the file");
        qev_warning(q, 4302, VKC_UNIT, vkc_errprintf(q->core, "%d", __LINE__));
        return;
    }
    /* A copy written directly into the file after the object stream (an
     * incremental update of a compressed file) is the newer one. */
    const xe *se = qev_xref_peek(x, sid);
    const int64_t *beyond = sid > QEV_REBUILD_MAXID ? qev_idmap_find(&x->beyond, sid) : NULL;
    int64_t stream_pos = se != NULL && se->type == QEV_XE_FILE ? se->pos : beyond != NULL ? *beyond : 0;
    if (e->type == QEV_XE_FILE && e->pos > stream_pos) {
        vkc_logg_cond(q->core, 1, VKC_LC_QEV,
                      "\tobject %d of object stream %ld has a later copy in the file, keeping that\n", (int) n,
                      (long) sid);
        return;
    }
    if (e->type == QEV_XE_FILE || e->type == QEV_XE_COS)
        vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tduplicate object found, replacing existing entry (type %d)\n",
                      e->type);
    e->type = QEV_XE_COS;
    e->pos = sid;
    e->gen = index;
    vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\t\tadded object %d to xref (cos id %ld, cos index %d)\n", (int) n,
                  (long) sid, index);
}

/* An integer of an object-stream header at *p (below end); 4338 when
 * there is none. */
static int64_t objstm_int(qev *q, const unsigned char **p, const unsigned char *end)
{
    const unsigned char *c = *p;
    for (;;) {
        while (c < end && vkc_ct_is(*c, VKC_CT_PDFSPACE)) c++;
        if (c < end && *c == '%') {
            while (c < end && *c != '\r' && *c != '\n') c++;
            continue;
        }
        break;
    }
    int neg = 0;
    if (c < end && (*c == '+' || *c == '-')) neg = *c++ == '-';
    int64_t v = 0;
    int digits = 0, big = 0;
    while (c < end && *c >= '0' && *c <= '9') {
        if (v > (INT64_MAX - 9) / 10)
            big = 1;
        else
            v = v * 10 + (*c - '0');
        digits++;
        c++;
    }
    if (digits == 0 || (c < end && !vkc_ct_is(*c, VKC_CT_PDFSPACE) && !vkc_ct_is(*c, VKC_CT_DELIM)))
        qev_error(q, 4338, NULL, NULL);
    *p = c;
    if (big) return neg ? INT64_MIN : INT64_MAX;
    return neg ? -v : v;
}

/* Reads the object numbers of object stream sid, whose dictionary is
 * current, into the table.  Streams that cannot be read are logged and
 * skipped. */
static void qev_src_objstm_parse_objnums(qev *q, int64_t sid, int n, int first, int weak)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, first >= 1);
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tParsing numbers in object stream %ld (N = %d, First = %d)\n", (long) sid,
                  n, first);
    qev_istr *volatile st = NULL;
    unsigned char *volatile data = NULL;
    VKC_TRY(core)
    {
        q->src->curr_id = sid;
        st = qev_istr_open(q, 0);
        if (st == NULL) {
            vkc_logg_cond(core, 1, VKC_LC_QEV,
                          "\tunable to open object stream %ld for reading object numbers, skipping\n", (long) sid);
        } else {
            /* the buffer grows with the data, so a large /First costs
             * nothing unless the stream holds that much */
            int64_t len = 0, cap = 0;
            int64_t want = first < QEV_OBJSTM_MAXFIRST ? first : QEV_OBJSTM_MAXFIRST;
            while (len < want) {
                if (len == cap) {
                    cap = vkc_grow_cap(cap, len + 1, 65536, want);
                    data = (unsigned char *) vkc_realloc(core, data, (size_t) cap, "zorv_qev_src_objstm_parse_objnums");
                }
                int64_t got = qev_istr_read(st, data + len, cap - len);
                if (got <= 0) break;
                len += got;
            }
            if (len < first) {
                vkc_logg_cond(core, 1, VKC_LC_QEV, "\terror reading object numbers object stream %ld (truncated)\n",
                              (long) sid);
            } else {
                const unsigned char *p = data, *end = data + len;
                for (int i = 0; i < n; i++) {
                    int64_t num = objstm_int(q, &p, end);
                    if (num < INT32_MIN || num > INT32_MAX)
                        qev_error(q, 4300, vkc_errprintf(core, "%lld", (long long) num), "integer number");
                    objstm_int(q, &p, end);
                    qev_xref_add_objstm_entry(q, sid, num, i, weak);
                }
            }
        }
        qev_istr *done = st;
        st = NULL; /* before the close, which may raise */
        qev_istr_close(done);
    }
    if (VKC_CATCH(core)) {
        qev_istr_close(st);
        vkc_free(core, data);
        qev_check_rethrow(q);
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\terror parsing object numbers in object stream %ld\n", (long) sid);
        q->src->curr_id = 0;
        return;
    }
    vkc_free(core, data);
    q->src->curr_id = 0;
}

/* Reads the object numbers of object stream o into the table, unless the
 * file wrote its number again later. */
static void read_one_objstm(qev *q, const qev_objstm *o)
{
    vkc_core *core = q->core;
    qev_xref *x = q->xref;
    /* An older copy of a stream number the file wrote again: its header
     * describes data that loading the number no longer gives, so its
     * indexes would name objects of the newer copy. */
    const xe *se = qev_xref_peek(x, o->id);
    if (se != NULL && se->type == QEV_XE_FILE && se->pos > o->dictloc.offset) {
        vkc_logg_cond(core, 1, VKC_LC_QEV,
                      "\tobject stream %ld at offset 0x%08llX has a later copy, skipping its numbers\n",
                      (long) o->id, (unsigned long long) o->dictloc.offset);
        return;
    }
    if (vkc_logg_is_enabled(core, 1, VKC_LC_QEV))
        qev_logg_loc(q, &o->dictloc, "\tParsing object stream dictionary: ", "\n");
    qev_src_set_loc(q, &o->dictloc);
    qev_src_objstm_parse_objnums(q, o->id, o->n, o->first, !o->typed);
}

/* Reads the object numbers of every object stream the scan found.  The
 * streams typed /ObjStm come first, in file order, so that later ones win
 * over earlier ones and over the objects found directly in the file before
 * them.  A stream of that shape not typed /ObjStm (an embedded file or an
 * image may hold such bytes) comes after all of them and fills only the
 * numbers still empty, wherever it stands in the file; among such streams
 * the later ones are read first, so they win here too. */
static void read_objstm_numbers(qev *q)
{
    qev_xref *x = q->xref;
    for (int pass = 0; pass < 2; pass++) {
        for (int k = 0; k < x->nobjstms; k++) {
            qev_objstm o = x->objstms[pass == 0 ? k : x->nobjstms - 1 - k];
            if (o.typed == (pass == 0)) read_one_objstm(q, &o);
        }
    }
}

/* Frees the trailers and object streams a scan recorded. */
static void drop_scan_records(qev_xref *x)
{
    vkc_free(x->core, x->trailers);
    x->trailers = NULL;
    x->ntrailers = x->trailers_cap = 0;
    vkc_free(x->core, x->objstms);
    x->objstms = NULL;
    x->nobjstms = x->objstms_cap = 0;
    qev_idmap_free(x->core, &x->lines);
    x->lines_made = 0;
}

/* The rebuild proper: the trailer chosen goes to trailer_loc, the table
 * size to the props. */
static void qev_xref_rebuild(qev *q, int64_t hdr, qev_fileloc *trailer_loc, qev_props *props,
                             const char *filename, const char *password, const qev_certsec *certsec)
{
    vkc_core *core = q->core;
    (void) filename;
    if (q->xref != NULL) qev_xref_delete(q, q->xref);
    q->xref = NULL;
    q->xref = xref_create(q, 0);
    qev_xref *x = q->xref;
    qev_src_forget_dictkeys(q);

    rebuild_scan sc;
    scan_init(&sc);
    scan_file(q, hdr, &sc);
    /* from here on a reference to an object the scan found above the
     * table's limit refuses (the late repair's scan only mends entries
     * of the table read, which holds no such number) */
    x->beyond_known = 1;
    sanitize_trailers(q, hdr, sc.startxref);
    const qev_trailer *chosen = x->ntrailers > 0 ? choose_trailer(q) : NULL;
    /* The choice goes by position and /Prev alone: a trailer without /Root
     * (a stray one, a chain the scan could not follow) cannot open the
     * document, so the latest trailer with one stands in; with none, a
     * trailer is made from the catalog found (below). */
    if (chosen != NULL && !trailer_names_root(q, &chosen->trailer_loc)) {
        for (int i = x->ntrailers - 1; i >= 0; i--) {
            if (&x->trailers[i] == chosen || !trailer_root(q, &x->trailers[i])) continue;
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\tchosen trailer has no /Root - using trailer index %d\n", i);
            chosen = &x->trailers[i];
            break;
        }
    }
    qev_fileloc encrypt;
    qev_src_loc_reset(&encrypt);
    if (chosen != NULL) {
        *trailer_loc = chosen->trailer_loc;
        encrypt = chosen->encrypt_loc;
    }

    if (x->nobjstms > 0) {
        props->xrefsize = x->size;
        int decrypt_ok = 1;
        if (qev_src_loc_valid(&encrypt)) {
            qev_src_set_loc(q, &encrypt);
            qev_src_record_encrypt_location(q);
            decrypt_ok = qev_src_setup_decrypt_params(q, password, certsec);
            if (!decrypt_ok)
                vkc_logg_cond(core, 1, VKC_LC_QEV,
                              "\tCouldn't set up decryption parameters, giving up repair of object streams\n");
        }
        if (decrypt_ok) read_objstm_numbers(q);
    }
    props->xrefsize = x->size;
    if (chosen == NULL)
        make_trailer(q, &sc, NULL, trailer_loc);
    else if (!dict_readable(q, &chosen->trailer_loc) || !trailer_names_root(q, &chosen->trailer_loc))
        make_trailer(q, &sc, &chosen->trailer_loc, trailer_loc);
    drop_scan_records(q->xref);
}

void rebuild_xref(qev *q, int64_t hdr, const char *password, const qev_certsec *certsec)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    s->rebuilding = 1;
    s->chunk = QEV_CHUNK_XREF;
    vkc_push_errmsg(core, 4208, NULL, NULL, NULL, NULL);
    char prefix[64];
    snprintf(prefix, sizeof prefix, "%s", vkc_get_errpref(core) != NULL ? vkc_get_errpref(core) : "");
    VKC_TRY(core)
    {
        qev_xref_rebuild(q, hdr, &s->trailer_loc, &s->props, s->filename, password, certsec);
    }
    if (VKC_CATCH(core)) {
        scan_fence_off(q);
        s->rebuilding = 0;
        s->chunk = QEV_CHUNK;
        s->curr_id = 0;
        qev_src_recover(q);
        vkc_pop_errmsg(core);
        /* errors caught inside may have used up the prefix */
        const char *msg = vkc_get_errmsg(core);
        if (prefix[0] != 0 && strncmp(msg, prefix, strlen(prefix)) != 0) {
            char *text = vkc_errprintf(core, "%s%s", prefix, msg);
            vkc_clone_errmsg(core, vkc_get_apiname(core), vkc_get_errnum(core), text);
        }
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\txref rebuild failed\n");
        vkc_rethrow(core);
    }
    vkc_pop_errmsg(core);
    s->rebuilding = 0;
    s->chunk = QEV_CHUNK;
    s->curr_id = 0;
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\txref rebuild potentially successful\n");
    s->props.repaired = 1;
}

/* ===================================================================== */
/* Late repair                                                             */
/* ===================================================================== */

int qev_xref_late_ready(qev *q)
{
    qev_source *s = q->src;
    return s != NULL && q->xref != NULL && s->late_repair == QEV_LATE_READY && s->cos_depth == 0 &&
           !s->rebuilding;
}

/* Bytes header_at looks at: a header with the white space before it. */
#define QEV_LATE_HEADER 128

static int late_space(int c)
{
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

/* Whether the header "n g obj" stands at pos, after white space at most.
 * The bytes are looked at directly, a fixed number per entry, so that an
 * entry pointing into a long string or stream costs no more than another. */
static int header_at(qev *q, int64_t pos, int64_t n)
{
    unsigned char b[QEV_LATE_HEADER];
    if (pos < 0 || pos >= q->src->props.filesize) return 0;
    int64_t got = qev_src_read_at(q, pos, b, sizeof b);
    int64_t i = 0;
    for (int part = 0; part < 2; part++) {
        while (i < got && late_space(b[i])) i++;
        int64_t v = 0, digits = 0;
        while (i < got && b[i] >= '0' && b[i] <= '9' && digits < 12) {
            v = v * 10 + (b[i++] - '0');
            digits++;
        }
        if (digits == 0 || digits == 12 || i >= got || !late_space(b[i])) return 0;
        if (part == 0 && v != n) return 0;
    }
    while (i < got && late_space(b[i])) i++;
    if (got - i < 3 || memcmp(b + i, "obj", 3) != 0) return 0;
    return got - i == 3 || late_space(b[i + 3]) || strchr("%()/<>[]{}", b[i + 3]) != NULL;
}

/* How the late repair treats an entry of the table read. */
enum { LATE_KEEP = 0, LATE_TAKE = 1, LATE_COS = 2 };

/* Puts the scan's entry w (NULL: none) into entry e, whose cached object
 * stays. */
static void take_entry(xe *e, const xe *w)
{
    e->type = w != NULL ? w->type : QEV_XE_UNSET;
    e->pos = w != NULL ? w->pos : 0;
    e->gen = w != NULL ? w->gen : 0;
}

/* Merges the scan's table nw into the table read, old, which q->xref is
 * again: see qev_xref_repair_late.  how gets the decision per entry. */
static void merge_late(qev *q, qev_xref *old, const qev_xref *nw, unsigned char *how)
{
    int64_t size = old->size;
    int64_t changed = 0;
    /* in-file entries first: an entry in an object stream is kept only
     * when the stream's own entry leads to an object of the file */
    for (int64_t n = 1; n < size; n++) {
        const xe *w = qev_xref_peek(nw, n);
        xe *e = qev_xref_entry(old, n);
        how[n] = LATE_TAKE;
        if (e->type == QEV_XE_COS) {
            how[n] = LATE_COS;
        } else if (e->type == QEV_XE_FILE) {
            /* position 0: a number the reader gave out itself */
            if (e->pos == 0 || (w != NULL && w->type == QEV_XE_FILE && w->pos == e->pos) || header_at(q, e->pos, n))
                how[n] = LATE_KEEP;
        } else if (w == NULL || (w->type != QEV_XE_FILE && w->type != QEV_XE_COS)) {
            how[n] = LATE_KEEP;
        }
        if (how[n] == LATE_TAKE && (w == NULL || w->type != QEV_XE_COS)) {
            take_entry(e, w);
            changed++;
        }
    }
    for (int64_t n = 1; n < size; n++) {
        xe *e = &old->entries[n];
        const xe *w = qev_xref_peek(nw, n);
        if (how[n] == LATE_COS) {
            const xe *se = qev_xref_peek(old, e->pos);
            if (e->pos >= 1 && e->pos < size && se != NULL && se->type == QEV_XE_FILE) {
                how[n] = LATE_KEEP;
                continue;
            }
            how[n] = LATE_TAKE;
            if (w == NULL || w->type != QEV_XE_COS) {
                take_entry(e, w);
                changed++;
                continue;
            }
        }
        if (how[n] != LATE_TAKE || w == NULL || w->type != QEV_XE_COS) continue;
        const xe *se = qev_xref_peek(old, w->pos);
        take_entry(e, w->pos >= 1 && w->pos < size && se != NULL && se->type == QEV_XE_FILE ? w : NULL);
        changed++;
    }
    vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tlate xref repair changed %lld of %lld entries\n", (long long) changed,
                  (long long) size);
}

void qev_xref_repair_late(qev *q)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    qev_xref *old = q->xref;
    int64_t size = old->size;
    volatile int crypt = s->crypt_on;
    /* the repaired lengths of the entries kept are those the table gave */
    int nlens = q->nstm_repair_lengths < size ? q->nstm_repair_lengths : (int) size;
    int *volatile lens = NULL;
    unsigned char *volatile how = NULL;
    qev_xref *volatile nw = NULL;

    s->late_repair = QEV_LATE_DONE;
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tobject %ld is not where the xref says, starting late xref repair\n",
                  (long) s->curr_id);
    s->rebuilding = 1;
    s->chunk = QEV_CHUNK_XREF;
    vkc_push_errmsg(core, 4208, NULL, NULL, NULL, NULL);
    VKC_TRY(core)
    {
        how = (unsigned char *) vkc_malloc(core, (size_t) size, "zorv_qev_xref_repair_late");
        if (nlens > 0) {
            lens = (int *) vkc_malloc(core, (size_t) nlens * sizeof(int), "zorv_qev_xref_repair_late");
            memcpy(lens, q->stm_repair_lengths, (size_t) nlens * sizeof(int));
        }
        nw = xref_create(q, 0);
        q->xref = nw;
        rebuild_scan sc;
        scan_init(&sc);
        /* strings are not looked at; streams are read with the document's
         * decryption, set up already */
        s->crypt_on = 0;
        scan_file(q, s->hdr, &sc);
        s->crypt_on = crypt;
        if (s->props.access != QEV_ACCESS_NONE) read_objstm_numbers(q);
        drop_scan_records(nw);
        q->xref = old;
        merge_late(q, old, nw, how);
        /* an object stream's number may now lead to other data, and the
         * entries taken start objects elsewhere */
        qev_src_forget_dictkeys(q);
        qev_xref_trust_positions(q);
        qev_xref *done = nw;
        nw = NULL;
        qev_xref_delete(q, done);
        for (int64_t n = 1; n < size; n++) {
            if (how[n] != LATE_KEEP) continue;
            int v = n < nlens ? lens[n] : -2;
            if (qev_get_stm_repair_length(q, n) != v) qev_set_stm_repair_length(q, n, v);
        }
    }
    if (VKC_CATCH(core)) {
        scan_fence_off(q);
        s->crypt_on = crypt;
        q->xref = old;
        qev_xref_trust_positions(q);
        if (nw != NULL) qev_xref_delete(q, nw);
        for (int n = 1; lens != NULL && n < nlens; n++) q->stm_repair_lengths[n] = lens[n];
        vkc_free(core, lens);
        vkc_free(core, how);
        s->rebuilding = 0;
        s->chunk = QEV_CHUNK;
        s->curr_id = 0;
        qev_src_recover(q);
        vkc_pop_errmsg(core);
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tlate xref repair failed\n");
        vkc_rethrow(core);
    }
    vkc_free(core, lens);
    vkc_free(core, how);
    vkc_pop_errmsg(core);
    s->rebuilding = 0;
    s->chunk = QEV_CHUNK;
    s->curr_id = 0;
    s->props.repaired = 1;
}
