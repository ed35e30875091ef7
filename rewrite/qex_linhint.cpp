/* Hint tables of a linearized output (ISO 32000-1 Annex F.4): the page
 * offset table, the shared object table, the thumbnail table when there are
 * thumbnails, and the generic tables of the outlines, article threads,
 * named destinations, document information and page labels.  Offsets in
 * the tables are those the file would have without the hint stream.  Owns
 * the bytes of the tables (lin->hintdata); calls the core. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qex_linint.h"

#define VKC_UNIT "qex_linhint"

/* Bits of the numerator of a shared reference's position in the page, and
 * the denominator (the numerators are all 0: no position is told). */
#define HINT_NUMERATOR_BITS 4
#define HINT_DENOMINATOR 8

/* ===================================================================== */
/* Bit writer: most significant bit first; every group of per-entry items
 * ends on a byte boundary.                                                */
/* ===================================================================== */

typedef struct bits_s {
    vkc_core *core;
    unsigned char *buf;
    int64_t len;
    int64_t cap;
    unsigned acc;
    int used;
} bits;

static void bits_byte(bits *b, unsigned char c)
{
    if (b->len == b->cap) {
        int64_t cap = b->cap < 1024 ? 1024 : b->cap * 2;
        b->buf = (unsigned char *)vkc_realloc(b->core, b->buf, (size_t)cap, "qex_lin_hints");
        b->cap = cap;
    }
    b->buf[b->len++] = c;
}

static void bits_put(bits *b, uint64_t value, int nbits)
{
    for (int i = nbits - 1; i >= 0; i--) {
        b->acc = (b->acc << 1) | (unsigned)((value >> i) & 1);
        if (++b->used == 8) {
            bits_byte(b, (unsigned char)b->acc);
            b->acc = 0;
            b->used = 0;
        }
    }
}

static void bits_pad(bits *b)
{
    if (b->used > 0) bits_put(b, 0, 8 - b->used);
}

/* Number of binary digits of v (0 for 0). */
static int nbits(uint64_t v)
{
    int n = 0;
    while (v > 0) {
        n++;
        v >>= 1;
    }
    return n;
}

static int64_t obj_length(const qex_lin *lin, int64_t num)
{
    return lin->ends[num] - lin->offs[num];
}

/* From the offset of the first of count objects to the end of the last. */
static int64_t run_length(const qex_lin *lin, int64_t first, int64_t count)
{
    return lin->ends[first + count - 1] - lin->offs[first];
}

/* ===================================================================== */
/* Shared references of the pages                                          */
/* ===================================================================== */

static int cmp_int64(const void *a, const void *b)
{
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return x < y ? -1 : x > y;
}

/* The shared-object table's entries: the first page's objects (its page
 * object first), then the shared objects.  Each page after the first gets
 * the identifiers of the entries it uses, once each, in order. */
static void page_shared_ids(qex_lin *lin)
{
    vkc_core *core = lin->core;
    int npages = lin->npages;
    int64_t npairs = lin->shared.n / 2;
    int64_t *at = (int64_t *)vkc_calloc(core, ((size_t)npages + 2) * sizeof(int64_t), "qex_lin_hints");
    int64_t *ids = (int64_t *)vkc_malloc(core, ((size_t)npairs + 1) * sizeof(int64_t), "qex_lin_hints");

    for (int64_t i = 0; i < npairs; i++) at[lin->shared.v[2 * i]]++;
    int64_t total = 0;
    for (int k = 0; k <= npages + 1; k++) {
        int64_t c = at[k];
        at[k] = total;
        total += c;
    }
    for (int64_t i = 0; i < npairs; i++) {
        int64_t k = lin->shared.v[2 * i];
        const qex_lin_obj *o = &lin->objs[lin->shared.v[2 * i + 1]];
        int64_t sid = -1;
        if (o->part == LIN_P_FIRST)
            sid = o->num - lin->p6.first;
        else if (o->part == LIN_P_SHARED)
            sid = lin->p6.count + (o->num - lin->p8.first);
        ids[at[k]++] = sid;
    }
    /* at[k] ends page k's entries; sort and keep each identifier once. */
    lin->pshared_at = (int64_t *)vkc_calloc(core, ((size_t)npages + 2) * sizeof(int64_t), "qex_lin_hints");
    lin->pshared = ids;
    int64_t w = 0;
    for (int k = 1; k <= npages; k++) {
        int64_t from = at[k - 1], to = at[k];
        lin->pshared_at[k] = w;
        qsort(ids + from, (size_t)(to - from), sizeof(int64_t), cmp_int64);
        for (int64_t i = from; i < to; i++) {
            /* An object of the catalog part (before the first page, there
             * whichever page is shown) is no entry of the table. */
            if (ids[i] < 0 || (w > lin->pshared_at[k] && ids[w - 1] == ids[i])) continue;
            /* The first page has no shared references. */
            if (k == 1) continue;
            ids[w++] = ids[i];
        }
    }
    lin->pshared_at[npages + 1] = w;
    vkc_free(core, at);
}

static int64_t page_nshared(const qex_lin *lin, int k)
{
    return lin->pshared_at[k + 1] - lin->pshared_at[k];
}

/* ===================================================================== */
/* Tables                                                                  */
/* ===================================================================== */

static void page_offset_table(qex_lin *lin, bits *b)
{
    int npages = lin->npages;
    int64_t minobj = INT64_MAX, maxobj = 0, minlen = INT64_MAX, maxlen = 0, maxshared = 0;
    int64_t entries = lin->p6.count + lin->p8.count;

    for (int k = 1; k <= npages; k++) {
        int64_t c = lin->pagecount[k], l = run_length(lin, lin->pagefirst[k], c);
        if (c < minobj) minobj = c;
        if (c > maxobj) maxobj = c;
        if (l < minlen) minlen = l;
        if (l > maxlen) maxlen = l;
        if (page_nshared(lin, k) > maxshared) maxshared = page_nshared(lin, k);
    }
    int ob = nbits((uint64_t)(maxobj - minobj)), lg = nbits((uint64_t)(maxlen - minlen));
    int sr = nbits((uint64_t)maxshared), si = nbits((uint64_t)(entries - 1));

    bits_put(b, (uint64_t)minobj, 32);
    bits_put(b, (uint64_t)lin->offs[lin->pagefirst[1]], 32);
    bits_put(b, (uint64_t)ob, 16);
    bits_put(b, (uint64_t)minlen, 32);
    bits_put(b, (uint64_t)lg, 16);
    bits_put(b, 0, 32);  /* least content-stream offset */
    bits_put(b, 0, 16);  /* its bits: none */
    bits_put(b, 0, 32);  /* least content-stream length */
    bits_put(b, (uint64_t)lg, 16);
    bits_put(b, (uint64_t)sr, 16);
    bits_put(b, (uint64_t)si, 16);
    bits_put(b, HINT_NUMERATOR_BITS, 16);
    bits_put(b, HINT_DENOMINATOR, 16);

    for (int k = 1; k <= npages; k++) bits_put(b, (uint64_t)(lin->pagecount[k] - minobj), ob);
    bits_pad(b);
    for (int k = 1; k <= npages; k++)
        bits_put(b, (uint64_t)(run_length(lin, lin->pagefirst[k], lin->pagecount[k]) - minlen), lg);
    bits_pad(b);
    for (int k = 1; k <= npages; k++) bits_put(b, (uint64_t)page_nshared(lin, k), sr);
    bits_pad(b);
    for (int64_t i = 0; i < lin->pshared_at[npages + 1]; i++) bits_put(b, (uint64_t)lin->pshared[i], si);
    bits_pad(b);
    for (int64_t i = 0; i < lin->pshared_at[npages + 1]; i++) bits_put(b, 0, HINT_NUMERATOR_BITS);
    bits_pad(b);
    /* The page's content lengths, taken as its whole length. */
    for (int k = 1; k <= npages; k++)
        bits_put(b, (uint64_t)(run_length(lin, lin->pagefirst[k], lin->pagecount[k]) - minlen), lg);
    bits_pad(b);
}

/* The shared-object table's entry e: its output number. */
static int64_t shared_entry_num(const qex_lin *lin, int64_t e)
{
    return e < lin->p6.count ? lin->p6.first + e : lin->p8.first + (e - lin->p6.count);
}

static void shared_object_table(qex_lin *lin, bits *b)
{
    int64_t entries = lin->p6.count + lin->p8.count;
    int64_t minlen = INT64_MAX, maxlen = 0;

    for (int64_t e = 0; e < entries; e++) {
        int64_t l = obj_length(lin, shared_entry_num(lin, e));
        if (l < minlen) minlen = l;
        if (l > maxlen) maxlen = l;
    }
    int gl = nbits((uint64_t)(maxlen - minlen));

    bits_put(b, lin->p8.count > 0 ? (uint64_t)lin->p8.first : 0, 32);
    bits_put(b, lin->p8.count > 0 ? (uint64_t)lin->offs[lin->p8.first] : 0, 32);
    bits_put(b, (uint64_t)lin->p6.count, 32);
    bits_put(b, (uint64_t)entries, 32);
    bits_put(b, 0, 16); /* every group is one object */
    bits_put(b, (uint64_t)minlen, 32);
    bits_put(b, (uint64_t)gl, 16);
    for (int64_t e = 0; e < entries; e++)
        bits_put(b, (uint64_t)(obj_length(lin, shared_entry_num(lin, e)) - minlen), gl);
    bits_pad(b);
    for (int64_t e = 0; e < entries; e++) bits_put(b, 0, 1); /* no signature */
    bits_pad(b);
}

static int has_thumbnails(const qex_lin *lin)
{
    if (lin->thumbshared.count > 0) return 1;
    for (int k = 1; k <= lin->npages; k++)
        if (lin->thumbfirst[k] != 0) return 1;
    return 0;
}

static void thumbnail_table(qex_lin *lin, bits *b)
{
    int npages = lin->npages;
    int64_t first = 0, nthumbs = 0, maxgap = 0, prev = 0;
    int64_t minlen = INT64_MAX, maxlen = 0, minobj = INT64_MAX, maxobj = 0;

    for (int k = 1; k <= npages; k++) {
        if (lin->thumbfirst[k] == 0) continue;
        if (first == 0) first = lin->thumbfirst[k];
        nthumbs++;
        if (k - prev - 1 > maxgap) maxgap = k - prev - 1;
        prev = k;
        int64_t l = run_length(lin, lin->thumbfirst[k], lin->thumbcount[k]);
        if (l < minlen) minlen = l;
        if (l > maxlen) maxlen = l;
        if (lin->thumbcount[k] < minobj) minobj = lin->thumbcount[k];
        if (lin->thumbcount[k] > maxobj) maxobj = lin->thumbcount[k];
    }
    if (nthumbs == 0) minlen = minobj = maxlen = maxobj = 0;
    if (first == 0) first = lin->thumbshared.first;
    int tp = nbits((uint64_t)maxgap), tl = nbits((uint64_t)(maxlen - minlen));
    int to = nbits((uint64_t)(maxobj - minobj));
    const qex_lin_range *sh = &lin->thumbshared;

    bits_put(b, (uint64_t)first, 32);
    bits_put(b, (uint64_t)lin->offs[first], 32);
    bits_put(b, (uint64_t)nthumbs, 32);
    bits_put(b, (uint64_t)tp, 16);
    bits_put(b, (uint64_t)minlen, 32);
    bits_put(b, (uint64_t)tl, 16);
    bits_put(b, (uint64_t)minobj, 32);
    bits_put(b, (uint64_t)to, 16);
    bits_put(b, sh->count > 0 ? (uint64_t)sh->first : 0, 32);
    bits_put(b, sh->count > 0 ? (uint64_t)lin->offs[sh->first] : 0, 32);
    bits_put(b, (uint64_t)sh->count, 32);
    bits_put(b, sh->count > 0 ? (uint64_t)run_length(lin, sh->first, sh->count) : 0, 32);

    prev = 0;
    if (tp > 0) {
        for (int k = 1; k <= npages; k++) {
            if (lin->thumbfirst[k] == 0) continue;
            bits_put(b, (uint64_t)(k - prev - 1), tp);
            prev = k;
        }
        bits_pad(b);
    }
    for (int k = 1; k <= npages; k++)
        if (lin->thumbfirst[k] != 0) bits_put(b, (uint64_t)(lin->thumbcount[k] - minobj), to);
    bits_pad(b);
    for (int k = 1; k <= npages; k++)
        if (lin->thumbfirst[k] != 0)
            bits_put(b, (uint64_t)(run_length(lin, lin->thumbfirst[k], lin->thumbcount[k]) - minlen), tl);
    bits_pad(b);
}

static void generic_table(qex_lin *lin, bits *b, const qex_lin_range *r)
{
    bits_put(b, (uint64_t)r->first, 32);
    bits_put(b, (uint64_t)lin->offs[r->first], 32);
    bits_put(b, (uint64_t)r->count, 32);
    bits_put(b, (uint64_t)run_length(lin, r->first, r->count), 32);
}

/* The groups with a generic table, in the order of the tables, and the key
 * that locates each in the hint stream's dictionary. */
static const struct {
    int group;
    const char *key;
} generic_tables[] = {{LIN_G_OUTLINES, "O"}, {LIN_G_THREADS, "A"}, {LIN_G_DESTS, "E"},
                      {LIN_G_INFO, "I"},     {LIN_G_LABELS, "L"}};

void qex_lin_make_hints(qex_lin *lin)
{
    bits b;
    size_t k = 0;

    memset(&b, 0, sizeof b);
    b.core = lin->core;
    page_shared_ids(lin);
    page_offset_table(lin, &b);
    k += (size_t)snprintf(lin->hintkeys + k, sizeof lin->hintkeys - k, "/S %lld", (long long)b.len);
    shared_object_table(lin, &b);
    if (has_thumbnails(lin)) {
        k += (size_t)snprintf(lin->hintkeys + k, sizeof lin->hintkeys - k, "/T %lld", (long long)b.len);
        thumbnail_table(lin, &b);
    }
    for (size_t i = 0; i < sizeof generic_tables / sizeof generic_tables[0]; i++) {
        const qex_lin_range *r = &lin->group[generic_tables[i].group];
        if (r->count <= 0) continue;
        k += (size_t)snprintf(lin->hintkeys + k, sizeof lin->hintkeys - k, "/%s %lld",
                              generic_tables[i].key, (long long)b.len);
        generic_table(lin, &b, r);
    }
    VKC_ASSERT(lin->core, k < sizeof lin->hintkeys);
    lin->hintdata = b.buf;
    lin->hintdatalen = b.len;
}
