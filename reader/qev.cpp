/* The reader handle (qev) and the services other units hang on input
 * objects: stream-length vectors, the object cache, object redirection,
 * exclusion bits, in-memory objects with the inline-image map, the shared
 * inflate state and the raw copy of the input, and the one pass over a
 * dictionary or array (the lexer's skip and the pass over page-tree kids,
 * which remembers where kids close).  Calls the source (qex_source), the cross-reference (qex_xref),
 * the input streams (qex_istream), zlib and the core. */
#define VKC_UNIT "qev"
#include <string.h>

#include "qev.h"
#include "qex_istream.h"

/* ===================================================================== */
/* Handle                                                                  */
/* ===================================================================== */

qev *qev_new(vkc_core *core)
{
    qev *q = (qev *) vkc_calloc(core, sizeof(qev), "zorv_qev_new");
    vkc_register_errtab(core, 1, &qev_errors);
    q->core = core;
    vkc_bs_boot(core, &q->scratch);
    vkc_intr_init(&q->intr);
    return q;
}

void qev_delete(qev *q)
{
    if (q == NULL) return;
    if (q->src != NULL) qev_src_delete(q);
    vkc_bs_shutdown(&q->scratch);
    vkc_free(q->core, q->stm_lengths);
    vkc_free(q->core, q->stm_repair_lengths);
    qev_idmap_free(q->core, &q->stm_repair_sparse);
    vkc_free(q->core, q);
}

qev_props *qev_src_get_props(qev *q)
{
    return q->src != NULL ? &q->src->props : NULL;
}

const char *qev_src_fname(qev *q)
{
    return q->src != NULL ? q->src->filename : NULL;
}

vkc_bs *qev_src_docid(qev *q)
{
    return q->src != NULL ? q->src->docid : NULL;
}

/* ===================================================================== */
/* Stream lengths                                                          */
/* ===================================================================== */

void qev_reset_stm_lengths(qev *q)
{
    int64_t size = qev_xref_array_size(q);
    if (size < 0) size = 0;
    vkc_free(q->core, q->stm_lengths);
    q->stm_lengths = NULL;
    q->nstm_lengths = 0;
    q->stm_lengths = (int *) vkc_malloc(q->core, ((size_t) size + 1) * sizeof(int), "zorv_qev_reset_stm_lengths");
    /* -1: not recorded (no stream, one that cannot be read, or one not read yet). */
    for (int64_t i = 0; i <= size; i++) q->stm_lengths[i] = -1;
    q->nstm_lengths = (int) size;
}

void qev_init_stm_lengths(qev *q)
{
    qev_reset_stm_lengths(q);
    int size = q->nstm_lengths;
    for (int id = 0; id < size; id++) {
        if (!qev_src_goto_obj(q, id) || qev_src_ctok(q) != QEV_T_DICTBEG) continue;
        qev_fileloc dict;
        qev_src_get_loc(q, &dict);
        qev_src_skip_obj(q, NULL);
        if (qev_src_ctok(q) != QEV_T_STREAM) continue;
        qev_src_set_loc(q, &dict);
        qev_istr *st = qev_istr_native(q);
        if (st == NULL) continue;
        int64_t total = qev_istr_drain(st);
        q->stm_lengths[id] = total > INT32_MAX ? -1 : (int) total;
    }
}

/* Lengths of numbers at or above the table's dense limit are kept in
 * q->stm_repair_sparse, so that a stream numbered far above the others
 * costs one slot, not an array up to its number. */
void qev_extend_stm_repair_lengths(qev *q, int64_t n, int value)
{
    if (n < 0) return;
    if (n >= QEV_XREF_MAXSIZE) qev_format_error(q);
    int64_t dense = qev_xref_dense_limit(q);
    if (n < q->nstm_repair_lengths || n >= dense) return;
    /* the numbers come as a rebuild finds them, one more each: the array
     * doubles, up to the dense limit, and only the entries up to n are set */
    if (n >= q->stm_repair_cap) {
        int na = (int) vkc_grow_cap(q->stm_repair_cap, n + 1, 64, dense < QEV_XREF_MAXSIZE ? dense : QEV_XREF_MAXSIZE);
        q->stm_repair_lengths = (int *) vkc_realloc(q->core, q->stm_repair_lengths, (size_t) na * sizeof(int),
                                                    "zorv_qev_extend_stm_repair_lengths");
        q->stm_repair_cap = na;
    }
    for (int i = q->nstm_repair_lengths; i <= n; i++) q->stm_repair_lengths[i] = value;
    q->nstm_repair_lengths = (int) n + 1;
}

int qev_get_stm_repair_length(qev *q, int64_t n)
{
    if (n >= q->nstm_repair_lengths) {
        const int64_t *v = qev_idmap_find(&q->stm_repair_sparse, n);
        return v != NULL ? (int) *v : -2;
    }
    if (n < 0) return -2;
    return q->stm_repair_lengths[n];
}

void qev_set_stm_repair_length(qev *q, int64_t n, int value)
{
    qev_extend_stm_repair_lengths(q, n, -2);
    if (n < 0) return;
    if (n < q->nstm_repair_lengths)
        q->stm_repair_lengths[n] = value;
    else
        *qev_idmap_put(q->core, &q->stm_repair_sparse, n, value) = value;
}

/* ===================================================================== */
/* Object cache                                                            */
/* ===================================================================== */

void *qev_src_get_cache(qev *q, int64_t n, int mask)
{
    const xe *e = qev_xref_peek(q->xref, n);
    if (e == NULL || n >= q->xref->size) return NULL;
    qev_rtti **item = e->cache;
    if (item == NULL) return NULL;
    if (((*item)->type & mask) == 0)
        vkc_error(q->core, 4387, vkc_errprintf(q->core, "%ld", (long) n),
                  q->src != NULL ? q->src->filename : "???", vkc_errprintf(q->core, "0x%x", mask),
                  vkc_errprintf(q->core, "0x%x", (*item)->type));
    return item;
}

void qev_src_put_cache(qev *q, int64_t n, void *item)
{
    VKC_ASSERT(q->core, q->xref != NULL && n >= 0 && n < q->xref->size);
    qev_xref_entry(q->xref, n)->cache = (qev_rtti **) item;
}

void qev_xe_clear(qev *q, xe *e)
{
    if (e->cache != NULL) {
        qev_rtti **item = e->cache;
        e->cache = NULL;
        (*item)->del(q, item);
    }
}

void qev_xref_cache_delete_objnum(qev *q, int64_t n)
{
    if (qev_xref_peek(q->xref, n) == NULL) return;
    qev_xe_clear(q, qev_xref_entry(q->xref, n));
}

/* ===================================================================== */
/* Redirection and exclusion                                               */
/* ===================================================================== */

void qev_src_redir(qev *q, int64_t oldid, int64_t newid)
{
    qev_source *s = q->src;
    if (s->redir == NULL) {
        int size = (int) qev_xref_array_size(q);
        VKC_ASSERT(q->core, size > 0);
        s->redir = (int32_t *) vkc_malloc(q->core, (size_t) size * sizeof(int32_t), "zorv_qev_src_redir");
        for (int i = 0; i < size; i++) s->redir[i] = i;
        s->redir_size = size;
    }
    VKC_ASSERT(q->core, oldid >= 1 && oldid < s->redir_size);
    VKC_ASSERT(q->core, newid >= 0 && newid <= INT32_MAX);
    s->redir[oldid] = (int32_t) newid;
}

void qev_src_activate_redir(qev *q)
{
    q->src->redir_active = 1;
}

/* Gives out a number the reader makes, reading as value (an object
 * number, or -1 - i for place i). */
static int64_t made_new(qev *q, int64_t value)
{
    qev_source *s = q->src;
    vkc_core *core = q->core;
    int64_t id = qev_xref_alloc_id(q);
    if (s->nalias == 0) s->alias_base = id;
    VKC_ASSERT(core, id >= s->alias_base + s->nalias);
    /* numbers given out besides (a Pages root made over a page, numbers
     * the file holds) read as themselves */
    while (s->alias_base + s->nalias <= id) {
        if (s->nalias == s->alias_cap) {
            int cap = s->alias_cap < 16 ? 16 : s->alias_cap * 2;
            s->alias = (int64_t *) vkc_realloc(core, s->alias, (size_t) cap * sizeof(int64_t),
                                               "zorv_qev_src_alias_new");
            s->alias_cap = cap;
        }
        s->alias[s->nalias] = s->alias_base + s->nalias;
        s->nalias++;
    }
    s->alias[id - s->alias_base] = value;
    return id;
}

int64_t qev_src_alias_new(qev *q, int64_t target)
{
    VKC_ASSERT(q->core, target >= 1 && target < qev_xref_size(q));
    return made_new(q, qev_src_alias_of(q, target));
}

int64_t qev_src_alias_of(qev *q, int64_t n)
{
    qev_source *s = q->src;
    if (s == NULL || s->nalias == 0 || n < s->alias_base || n >= s->alias_base + s->nalias) return n;
    int64_t v = s->alias[n - s->alias_base];
    return v < 0 ? n : v;
}

/* The map of places of loc's kind and loc's key in it; NULL when loc is
 * no place a map can key (the place then gets a number each time it is
 * named, which the page walk does once). */
static qev_idmap *place_map(qev_source *s, const qev_fileloc *loc, int64_t *key)
{
    int kind = loc->type & QEV_LOC_KINDMASK;
    if (kind < QEV_LOC_FILE || kind > QEV_LOC_IMO || loc->offset < 0) return NULL;
    if (kind == QEV_LOC_FILE) {
        *key = loc->offset;
    } else {
        if (loc->id < 0 || loc->id >= ((int64_t) 1 << 30) || loc->offset >= ((int64_t) 1 << 32)) return NULL;
        *key = (loc->id << 32) | loc->offset;
    }
    return &s->place_at[kind - QEV_LOC_FILE];
}

int64_t qev_src_place_new(qev *q, const qev_fileloc *loc, int64_t node)
{
    qev_source *s = q->src;
    vkc_core *core = q->core;
    int64_t key = 0;
    qev_idmap *map = place_map(s, loc, &key);
    const int64_t *known = map != NULL ? qev_idmap_find(map, key) : NULL;
    if (known != NULL) return *known;
    if (s->nplaces == s->place_cap) {
        int cap = s->place_cap < 16 ? 16 : s->place_cap * 2;
        s->places = (qev_fileloc *) vkc_realloc(core, s->places, (size_t) cap * sizeof(qev_fileloc),
                                                "zorv_qev_src_place_new");
        s->place_node = (int64_t *) vkc_realloc(core, s->place_node, (size_t) cap * sizeof(int64_t),
                                                "zorv_qev_src_place_new");
        s->place_cap = cap;
    }
    int i = s->nplaces;
    int64_t id = made_new(q, -1 - (int64_t) i);
    s->places[i] = *loc;
    s->place_node[i] = node;
    s->nplaces++;
    if (map != NULL) *qev_idmap_put(core, map, key, id) = id;
    return id;
}

int64_t qev_src_place_at(qev *q, const qev_fileloc *loc)
{
    qev_source *s = q->src;
    int64_t key = 0;
    qev_idmap *map = s != NULL && s->nplaces > 0 ? place_map(s, loc, &key) : NULL;
    const int64_t *known = map != NULL ? qev_idmap_find(map, key) : NULL;
    return known != NULL ? *known : 0;
}

const qev_fileloc *qev_src_place_of(qev *q, int64_t n, int64_t *node)
{
    qev_source *s = q->src;
    n = qev_src_alias_of(q, n);
    if (s == NULL || s->nplaces == 0 || n < s->alias_base || n >= s->alias_base + s->nalias) return NULL;
    int64_t v = s->alias[n - s->alias_base];
    if (v >= 0) return NULL;
    if (node != NULL) *node = s->place_node[-1 - v];
    return &s->places[-1 - v];
}

/* ---- where values and kids close ---- */

/* What a dictionary or array open in a pass over kids reads next: a key
 * of a kid dictionary, the value of its key, the value of its /Kids, or
 * an entry of a /Kids array (one that has held a kid in place so far). */
enum { SKIP_KEY, SKIP_VALUE, SKIP_KIDS_VALUE, SKIP_ENTRY, SKIP_ENTRY_PLACED };

/* A dictionary or array open in a pass over kids: where it starts, its
 * kind and what it reads next (SKIP_*). */
typedef struct qev_skipent_s {
    int64_t offset;
    int type;
    int state;
} qev_skipent;

/* The map of ends of loc's kind and loc's key in it; NULL for data whose
 * places are reused (objects in memory) or that no key holds. */
static qev_idmap *kids_end_map(qev_source *s, const qev_fileloc *loc, int64_t *key)
{
    int kind = loc->type & QEV_LOC_KINDMASK;
    if (kind != QEV_LOC_FILE && kind != QEV_LOC_COS) return NULL;
    return place_map(s, loc, key) != NULL ? &s->kids_end[kind - QEV_LOC_FILE] : NULL;
}

/* Puts a kid or /Kids array that opens at offset with token type on the
 * pass's stack of n entries. */
static void skip_push(qev *q, int64_t offset, int type, int *n)
{
    qev_source *s = q->src;
    if (*n == s->skipstk_cap) {
        int cap = s->skipstk_cap < 64 ? 64 : s->skipstk_cap * 2;
        s->skipstk = (qev_skipent *) vkc_realloc(q->core, s->skipstk, (size_t) cap * sizeof(qev_skipent),
                                                "zorv_qev_src_skip_kids");
        s->skipstk_cap = cap;
    }
    s->skipstk[*n].offset = offset;
    s->skipstk[*n].type = type;
    s->skipstk[*n].state = type == QEV_T_DICTBEG ? SKIP_KEY : SKIP_ENTRY;
    ++*n;
}

/* The kinds of the levels open in a value passed over whole, one bit a
 * level (1: a dictionary): the innermost 64 in low, which the pass holds
 * itself (the innermost at bit 0), any further out in the source's
 * skipbits (level i of the value at bit i), so that an ordinary value
 * costs no call and a value nested as deep as its bytes allow costs an
 * eighth of them. */
typedef struct skip_levels_s {
    uint64_t low;
    int64_t n;          /* levels open */
} skip_levels;

enum { SKIP_LOW_LEVELS = 64 };

/* Notes the kind of level w of a value in skipbits. */
static void skip_level_put(qev *q, int64_t w, int dict)
{
    qev_source *s = q->src;
    if (w == s->skipbits_cap) {
        int64_t cap = s->skipbits_cap < 512 ? 512 : s->skipbits_cap * 2;
        s->skipbits = (vkc_bitarr *) vkc_realloc(q->core, s->skipbits, (size_t) (cap / 8), "zorv_qev_src_skip_compound");
        s->skipbits_cap = cap;
    }
    if (dict) vkc_setbit(s->skipbits, (size_t) w);
    else vkc_delbit(s->skipbits, (size_t) w);
}

/* Opens a level of kind dict (1: a dictionary) inside the levels of l. */
static inline void skip_levels_push(qev *q, skip_levels *l, int dict)
{
    if (l->n >= SKIP_LOW_LEVELS) skip_level_put(q, l->n - SKIP_LOW_LEVELS, (int) (l->low >> 63));
    l->low = l->low << 1 | (uint64_t) dict;
    l->n++;
}

/* Closes the innermost level of l. */
static inline void skip_levels_pop(const qev_source *s, skip_levels *l)
{
    l->n--;
    l->low >>= 1;
    if (l->n >= SKIP_LOW_LEVELS)
        l->low |= (uint64_t) vkc_getbit(s->skipbits, (size_t) (l->n - SKIP_LOW_LEVELS)) << 63;
}

/* Makes the closing token of the value that starts at start and closes at
 * offset end current. */
static void goto_kids_end(qev *q, const qev_fileloc *start, int64_t end)
{
    qev_fileloc at = *start;
    at.offset = end;
    qev_src_set_loc(q, &at);
}

/* Whether a pass over kids remembered any end; a file without kids in
 * place remembers none. */
static inline int kids_ends_known(const qev_source *s)
{
    return s->kids_end[0].n != 0 || s->kids_end[1].n != 0;
}

/* When a pass over kids remembered where the value whose opening token is
 * current closes, makes that closing token current and returns 1; else 0,
 * nothing moved.  at receives the value's place. */
static int goto_known_end(qev *q, qev_fileloc *at)
{
    qev_source *s = q->src;
    int64_t key = 0;
    qev_src_get_loc(q, at);
    /* nothing remembered: nothing looked up */
    if (!kids_ends_known(s)) return 0;
    qev_idmap *ends = kids_end_map(s, at, &key);
    const int64_t *end = ends != NULL ? qev_idmap_find(ends, key) : NULL;
    if (end == NULL) return 0;
    goto_kids_end(q, at, *end);
    return 1;
}

/* skip_whole passes over the commonest tokens at one comparison: only
 * they come before the brackets (the end and an illegal token after) */
static_assert(QEV_T_INT < QEV_T_ARRBEG && QEV_T_REAL < QEV_T_ARRBEG && QEV_T_STRING < QEV_T_ARRBEG &&
                  QEV_T_NAME < QEV_T_ARRBEG && QEV_T_EOF > QEV_T_ARRBEG && QEV_T_ILLEGAL > QEV_T_ARRBEG,
              "numbers, strings and names come before the brackets, the end and an illegal token after");

/* Passes over the dictionary or array whose opening token is current
 * whole, and leaves its closing token current.  This is the one reading
 * of where a value ends, whatever road meets it first: a dictionary ends
 * at the ">>" and an array at the "]" that closes it, and a closing token
 * of the other kind inside either (a ">>" in an array, a "]" in a
 * dictionary) ends nothing, as the page tree reads a node key by key.  A
 * value inside whose end a pass over kids remembered is passed over at
 * one step to it; where no end is remembered (no pass over kids remembers
 * any while this reads) nothing is looked up.  The caller sets skipping
 * and looked up the value's own end. */
static void skip_whole(qev *q)
{
    qev_source *s = q->src;
    const int known = kids_ends_known(s);
    skip_levels lv = {0, 0};
    skip_levels_push(q, &lv, s->tok.type == QEV_T_DICTBEG);
    for (;;) {
        int t = qev_src_ntok2(q);
        if (t < QEV_T_ARRBEG) continue;     /* a number, a string, a name */
        if (t == QEV_T_ARRBEG || t == QEV_T_DICTBEG) {
            qev_fileloc at;
            if (known && goto_known_end(q, &at)) continue;
            skip_levels_push(q, &lv, t == QEV_T_DICTBEG);
        } else if (t == QEV_T_ARREND || t == QEV_T_DICTEND) {
            /* a closing token of the other kind ends nothing */
            if ((uint64_t) (t == QEV_T_DICTEND) != (lv.low & 1)) continue;
            skip_levels_pop(s, &lv);
            if (lv.n == 0) break;
        } else if (t == QEV_T_EOF) {
            qev_error(q, 4362, NULL, NULL);
        } else if (t == QEV_T_ILLEGAL) {
            qev_error(q, 4304, qev_src_sval(q), NULL);
        }
    }
}

/* Passes over page-tree kids (a kid dictionary or a /Kids array) whose
 * opening token is current, at start, and leaves its closing token
 * current: a kid is read key by key, a /Kids array entry by entry, each
 * kid in place as such a dictionary, any other value inside passed over
 * whole (skip_whole: values end by the same reading); every kid and every
 * /Kids array holding one that opens in the data of start is remembered
 * in ends with where it closes.  The entries stand on skipstk (nothing
 * this calls starts another pass over kids). */
static void skip_nested(qev *q, const qev_fileloc *start, qev_idmap *ends)
{
    qev_source *s = q->src;
    int n = 0;          /* kid entries open */
    skip_push(q, start->offset, s->tok.type, &n);
    s->skipping = 1;
    while (n > 0) {
        int dict = s->skipstk[n - 1].type == QEV_T_DICTBEG;
        int state = s->skipstk[n - 1].state;
        /* a kid's key is read whole: whether it names /Kids */
        int t = state == SKIP_KEY ? qev_src_ntok_plain(q) : qev_src_ntok2(q);
        if (t == QEV_T_EOF) qev_error(q, 4362, NULL, NULL);
        if (t == QEV_T_ILLEGAL) qev_error(q, 4304, qev_src_sval(q), NULL);
        if (t == (dict ? QEV_T_DICTEND : QEV_T_ARREND)) {
            qev_fileloc at;
            qev_src_get_loc(q, &at);
            n--;
            qev_fileloc from = at;
            int64_t key = 0;
            from.offset = s->skipstk[n].offset;
            /* a /Kids array of references alone costs no entry */
            int placed = dict || state == SKIP_ENTRY_PLACED;
            if (placed && ends != NULL && at.id == start->id && at.type == start->type &&
                kids_end_map(s, &from, &key) == ends)
                *qev_idmap_put(q->core, ends, key, at.offset) = at.offset;
            continue;
        }
        qev_skipent *top = &s->skipstk[n - 1];
        if (dict && state == SKIP_KEY && t == QEV_T_NAME)
            top->state = strcmp(qev_src_sval(q), "Kids") == 0 ? SKIP_KIDS_VALUE : SKIP_VALUE;
        else if (dict)
            top->state = SKIP_KEY;
        else if (t == QEV_T_DICTBEG)
            top->state = SKIP_ENTRY_PLACED;
        if (t != QEV_T_DICTBEG && t != QEV_T_ARRBEG) continue;
        qev_fileloc at;
        if (goto_known_end(q, &at)) continue;
        /* a kid in a /Kids array, the /Kids of a kid: read as kids; any
         * other value: passed over whole */
        if ((!dict && t == QEV_T_DICTBEG) || state == SKIP_KIDS_VALUE)
            skip_push(q, at.offset, t, &n);
        else
            skip_whole(q);
    }
    s->skipping = 0;
}

void qev_src_skip_compound(qev *q)
{
    qev_source *s = q->src;
    int open = s->tok.type;
    VKC_ASSERT(q->core, open == QEV_T_DICTBEG || open == QEV_T_ARRBEG);
    qev_fileloc start;
    if (kids_ends_known(s) && goto_known_end(q, &start)) return;
    s->skipping = 1;
    skip_whole(q);
    s->skipping = 0;
}

void qev_src_skip_kids(qev *q)
{
    int open = qev_src_ctok(q);
    if (open != QEV_T_DICTBEG && open != QEV_T_ARRBEG) {
        qev_src_skip_obj(q, NULL);
        return;
    }
    qev_fileloc start;
    int64_t key = 0;
    if (!goto_known_end(q, &start)) skip_nested(q, &start, kids_end_map(q->src, &start, &key));
    qev_src_ntok(q);
}

void qev_src_forget_kids_ends(qev *q)
{
    qev_source *s = q->src;
    if (s == NULL) return;
    for (int i = 0; i < 2; i++) qev_idmap_free(q->core, &s->kids_end[i]);
    s->kids_relearn = s->nplaces > 0;
}

void qev_src_relearn_kids_ends(qev *q)
{
    qev_source *s = q->src;
    if (s->rebuilding) return;
    s->kids_relearn = 0;
    /* the places in the order the walk named them: a node's pass reads
     * what is nested below it, and the places there go to their ends at
     * one step */
    for (int i = 0; i < s->nplaces; i++) {
        VKC_TRY(q->core)
        {
            qev_fileloc at = s->places[i];
            if (qev_src_set_loc(q, &at) == QEV_T_DICTBEG) qev_src_skip_kids(q);
        }
        if (VKC_CATCH(q->core)) {
            qev_check_rethrow(q);
            qev_src_recover(q);
        }
    }
}

int64_t qev_src_redirect(qev *q, int64_t n)
{
    qev_source *s = q->src;
    if (s == NULL || !s->redir_active || s->redir == NULL || n < 1 || n >= s->redir_size) return n;
    return s->redir[n];
}

void qev_src_exclude(qev *q, int64_t n)
{
    qev_source *s = q->src;
    if (n == -1) n = s->curr_id;
    if (n < 0 || n >= qev_xref_size(q)) return;
    int64_t need = qev_xref_array_size(q);
    if (n >= s->excl_size) {
        /* the table may have grown since the bits were made: the bits
         * double, and are cleared up to its size only */
        if (need > s->excl_cap) {
            int cap = (int) vkc_grow_cap(s->excl_cap, need, 0, QEV_XREF_MAXSIZE);
            s->excl = (vkc_bitarr *) vkc_realloc(q->core, s->excl, (size_t) (cap + 7) / 8, "zorv_qev_src_exclude");
            s->excl_cap = cap;
        }
        size_t oldbytes = (size_t) (s->excl_size + 7) / 8;
        size_t newbytes = (size_t) (need + 7) / 8;
        memset(s->excl + oldbytes, 0, newbytes - oldbytes);
        s->excl_size = (int) need;
    }
    vkc_setbit(s->excl, (size_t) n);
}

int qev_src_is_excl(qev *q, int64_t n)
{
    qev_source *s = q->src;
    if (n == -1) n = s->curr_id;
    if (s->excl == NULL || n < 0 || n >= s->excl_size) return 0;
    return vkc_getbit(s->excl, (size_t) n);
}

/* ===================================================================== */
/* In-memory objects                                                       */
/* ===================================================================== */

int qev_src_add_imo(qev *q, vkc_bs *bs, qev_fileloc *loc)
{
    qev_source *s = q->src;
    int idx = vkc_vtr_size(s->imos);
    qev_imo *imo = &vkc_vtr_push(s->imos, qev_imo);
    imo->bs = bs;
    imo->start = (const unsigned char *) vkc_bs_get_cptr(bs);
    imo->cur = imo->start;
    imo->end = imo->start + bs->len;
    loc->type = QEV_LOC_IMO;
    loc->id = idx;
    loc->offset = 0;
    return idx + 1;
}

void qev_src_sync_imo(qev *q, const qev_fileloc *loc)
{
    qev_source *s = q->src;
    VKC_ASSERT(q->core, (loc->type & QEV_LOC_KINDMASK) == QEV_LOC_IMO);
    VKC_ASSERT(q->core, loc->id >= 0 && loc->id < vkc_vtr_size(s->imos));
    qev_imo *imo = &vkc_vtr_at(s->imos, (int) loc->id, qev_imo);
    imo->start = (const unsigned char *) vkc_bs_get_cptr(imo->bs);
    imo->cur = imo->start;
    imo->end = imo->start + imo->bs->len;
    if (s->lockind == QEV_LOC_IMO && s->imo_idx == loc->id) {
        s->rd_start = imo->start;
        s->rd_cur = imo->start;
        s->rd_end = imo->end;
        s->has_pre = 0;
    }
}

int qev_src_is_imo(qev *q)
{
    return q->src->lockind == QEV_LOC_IMO;
}

int64_t qev_src_imo_tell(qev *q)
{
    qev_source *s = q->src;
    VKC_ASSERT(q->core, s->lockind == QEV_LOC_IMO);
    return s->rd_cur - s->rd_start;
}

size_t qev_src_imo_read(qev *q, void *buffer, size_t length)
{
    qev_source *s = q->src;
    VKC_ASSERT(q->core, s->lockind == QEV_LOC_IMO);
    vkc_intr_run_callback(q->core, &q->core->intr, NULL, 2);
    size_t avail = (size_t) (s->rd_end - s->rd_cur);
    if (length > avail) length = avail;
    memcpy(buffer, s->rd_cur, length);
    s->rd_cur += length;
    return length;
}

void qev_src_imo_seek(qev *q, int64_t position)
{
    qev_source *s = q->src;
    int64_t idx = s->lockind == QEV_LOC_IMO ? s->imo_idx : s->curr_id;
    VKC_ASSERT(q->core, idx >= 0 && idx < vkc_vtr_size(s->imos));
    qev_imo *imo = &vkc_vtr_at(s->imos, (int) idx, qev_imo);
    VKC_ASSERT(q->core, position >= 0 && position <= imo->end - imo->start);
    s->lockind = QEV_LOC_IMO;
    s->imo_idx = (int) idx;
    s->rd_start = imo->start;
    s->rd_cur = imo->start + position;
    s->rd_end = imo->end;
    s->has_pre = 0;
    vkc_intr_run_callback(q->core, &q->core->intr, NULL, 3);
}

void qev_src_ii_register(qev *q, const qev_streamloc *key, const qev_fileloc *loc)
{
    vkc_rbmap_insert(q->src->iimap, key, loc);
}

int qev_src_ii_get_fileloc(qev *q, const qev_streamloc *key, qev_fileloc *loc)
{
    vkc__rvt_fileloc_map_node *node;
    if (!vkc_rbmap_find(q->src->iimap, &node, key)) return 0;
    *loc = node->value;
    return 1;
}

/* ===================================================================== */
/* Inflate streams                                                         */
/* ===================================================================== */

[[noreturn]] static void zlib_error(qev *q, int rc, const char *function)
{
    vkc_error(q->core, 4204, q->src != NULL ? q->src->filename : "???", zError(rc), function, NULL);
}

/* inflateUndermine is refused by zlib builds without the option that
 * allows it; inflating then works except for streams that reach too far
 * back, which are reported as damaged. */
static void undermine(qev *q, z_stream *zs, int logit)
{
    int rc = inflateUndermine(zs, 1);
    if (rc != Z_OK && logit)
        vkc_logg_cond(q->core, 1, VKC_LC_QEV,
                      "\tinflateUndermine not available in this zlib (%d), continuing without it\n", rc);
}

void qev_init_zs(qev *q, z_stream *zs)
{
    vkc_gz_stream_init(q->core, zs);
    int rc = inflateInit_(zs, "1.2.13", (int) sizeof(z_stream));
    if (rc == Z_MEM_ERROR) vkc_error(q->core, 1000, "inflateInit", "20", NULL, NULL);
    if (rc != Z_OK) zlib_error(q, rc, "inflateInit");
    undermine(q, zs, q->src != NULL && zs == &q->src->zs);
}

z_stream *qev_src_get_zs(qev *q, z_stream *own)
{
    qev_source *s = q->src;
    if (s->zs_init && !s->zs_inuse) {
        s->zs_inuse = 1;
        return &s->zs;
    }
    qev_init_zs(q, own);
    return own;
}

void qev_src_end_zs(qev *q, z_stream *zs)
{
    qev_source *s = q->src;
    if (zs == &s->zs) {
        zs->next_in = NULL;
        zs->avail_in = 0;
        s->zs_inuse = 0;
        int rc = inflateReset(zs);
        if (rc != Z_OK) zlib_error(q, rc, "inflateReset");
        undermine(q, zs, 0);
        return;
    }
    int rc = inflateEnd(zs);
    if (rc != Z_OK) zlib_error(q, rc, "inflateEnd");
}

/* ===================================================================== */
/* Raw copy of the input                                                   */
/* ===================================================================== */

int qev_src_callback_copy(qev *q, qev_copy_cb callback, void *data)
{
    qev_source *s = q->src;
    if (s->seekproc(s, 0) == -1) {
        vkc_set_fseek_errmsg(q->core, s->filename);
        return 0;
    }
    unsigned char *volatile buf = (unsigned char *) vkc_malloc(q->core, 4096, "zorv_qev_src_callback_copy");
    VKC_TRY(q->core)
    {
        int last = -1;
        int64_t got;
        while ((got = s->readproc(s, buf, 4096)) > 0) {
            last = buf[got - 1];
            callback(data, buf, (size_t) got);
        }
        if (got < 0) qev_format_error(q);
        if (last != '\r' && last != '\n') callback(data, "\n", 1);
    }
    if (VKC_CATCH(q->core)) {
        s->positioned = 0;
        vkc_free(q->core, buf);
        vkc_rethrow(q->core);
    }
    s->positioned = 0;
    vkc_free(q->core, buf);
    return 1;
}
