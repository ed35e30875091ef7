/* The cross-reference of an input document: the table of xe entries and its
 * accessors, finding the trailer from the end of the file, and reading the
 * chain of cross-reference tables, cross-reference streams and hybrid
 * sections along /Prev.  Owns qev_xref.  Calls the lexer and object access
 * (qex_utils, qex_source), the input streams (qex_istream) and the core. */
#define VKC_UNIT "qex_xref"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qev.h"
#include "qex_istream.h"

/* ===================================================================== */
/* The table                                                               */
/* ===================================================================== */

qev_xref *qev_xref_new(vkc_core *core, int size)
{
    qev_xref *x = (qev_xref *) vkc_calloc(core, sizeof(qev_xref), "zorv_qev_xref_new");
    x->core = core;
    x->size = size < 0 ? 0 : size;
    x->anchor = -1;
    return x;
}

void qev_xref_delete(qev *q, qev_xref *x)
{
    if (x == NULL) return;
    vkc_core *core = q->core;
    vkc_logg_cond(core, 1, VKC_LC_QEV,
                  "\tResetting QEV cache objects by traversing whole xref (delete_all is %s)\n", "true");
    for (int i = 0; i < x->alloc; i++) {
        xe *e = &x->entries[i];
        e->mark = 0;
        e->mark2 = 0;
        if (e->cache != NULL) {
            qev_rtti **item = e->cache;
            e->cache = NULL;
            (*item)->del(q, item);
        }
    }
    if (x->visited != NULL) vkc_id_uset_delete(x->visited);
    vkc_free(core, x->entries);
    vkc_free(core, x->trailers);
    vkc_free(core, x->objstms);
    vkc_free(core, x->xrefstm_ids);
    vkc_free(core, x);
}

xe *qev_xref_entry(qev_xref *x, int64_t n)
{
    VKC_ASSERT(x->core, n >= 0 && n < x->size);
    if (n >= x->alloc) {
        int64_t na = (int64_t) x->alloc * 2;
        if (na < n + 1) na = n + 1;
        if (na < 64) na = 64;
        if (na > x->size) na = x->size;
        x->entries = (xe *) vkc_realloc(x->core, x->entries, (size_t) na * sizeof(xe),
                                        "zorv_qev_xref_entry");
        memset(x->entries + x->alloc, 0, (size_t) (na - x->alloc) * sizeof(xe));
        for (int64_t i = x->alloc; i < na; i++) x->entries[i].type = QEV_XE_UNSET;
        x->alloc = (int) na;
    }
    return &x->entries[n];
}

static const xe *xref_peek(const qev_xref *x, int64_t n)
{
    if (x == NULL || n < 0 || n >= x->alloc) return NULL;
    return &x->entries[n];
}

void qev_xref_resize(qev *q, qev_xref *x, int64_t size)
{
    if (size <= x->size) return;
    if (size > QEV_XREF_MAXSIZE) qev_format_error(q);
    x->size = (int) size;
}

int qev_xref_get_type(qev *q, int64_t n, int gen)
{
    const xe *e = xref_peek(q->xref, n);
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
    const xe *e = xref_peek(q->xref, n);
    VKC_ASSERT(q->core, e != NULL);
    if (e->type == QEV_XE_COS) return 0;
    VKC_ASSERT(q->core, e->type == QEV_XE_FILE || e->type == QEV_XE_FREE);
    return e->gen;
}

int64_t qev_xref_get_pos(qev *q, int64_t n)
{
    const xe *e = xref_peek(q->xref, n);
    VKC_ASSERT(q->core, e != NULL && (e->type == QEV_XE_FILE || e->type == QEV_XE_FREE));
    return e->pos;
}

int64_t qev_xref_cosid(qev *q, int64_t n)
{
    const xe *e = xref_peek(q->xref, n);
    VKC_ASSERT(q->core, e != NULL && e->type == QEV_XE_COS);
    int64_t sid = e->pos;
    const char *fname = q->src != NULL ? q->src->filename : "???";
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
    const xe *e = xref_peek(q->xref, n);
    VKC_ASSERT(q->core, e != NULL && e->type == QEV_XE_COS);
    return e->gen;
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
    int lo = 0, hi = x->nxrefstm_ids - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (x->xrefstm_ids[mid] == n) return 1;
        if (x->xrefstm_ids[mid] < n)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return 0;
}

int64_t qev_xref_alloc_id(qev *q)
{
    qev_xref *x = q->xref;
    int64_t n = x->size;
    qev_xref_resize(q, x, n + 1);
    xe *e = qev_xref_entry(x, n);
    e->type = QEV_XE_FILE;
    e->pos = 0;
    e->gen = 0;
    return n;
}

void qev_xref_logg_xref(qev *q)
{
    qev_xref *x = q->xref;
    vkc_core *core = q->core;
    if (x == NULL) return;
    vkc_logg(core, "\txref dump:\n");
    for (int i = 0; i < x->size; i++) {
        const xe *e = xref_peek(x, i);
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

static void push_xrefstm_id(qev_xref *x, int64_t id)
{
    if (x->nxrefstm_ids == x->xrefstm_ids_cap) {
        int cap = x->xrefstm_ids_cap ? x->xrefstm_ids_cap * 2 : 8;
        x->xrefstm_ids = (int64_t *) vkc_realloc(x->core, x->xrefstm_ids, (size_t) cap * sizeof(int64_t),
                                                 "zorv_qev_xref_read");
        x->xrefstm_ids_cap = cap;
    }
    x->xrefstm_ids[x->nxrefstm_ids++] = id;
}

static int cmp_id(const void *a, const void *b)
{
    int64_t x = *(const int64_t *) a, y = *(const int64_t *) b;
    return x < y ? -1 : x > y;
}

/* Entries are stored densely up to the highest number written, so a
 * crafted number far beyond what the file can hold would cost memory
 * without need: numbers are refused beyond the file size plus a margin. */
static void check_entry_limit(qev *q, int64_t end)
{
    int64_t limit = ((int64_t) 1 << 20) + q->src->props.filesize;
    if (end > limit) qev_format_error(q);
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
            if (e->type != QEV_XE_UNSET) continue;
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
        qev_istr_close(st);
        st = NULL;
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
            if (e->type != QEV_XE_UNSET) continue;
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

    *had_xrefstm = 0;
    if (qev_src_search_dict_raw(q, "XRefStm")) {
        if (qev_src_ctok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
        int64_t v = qev_src_off_t_val(q);
        if (v < 0 || v > INT64_MAX - hdr) qev_format_error(q);
        *had_xrefstm = 1;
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

int qev_xref_read(qev *q, int64_t hdr, int64_t xrefoffset, int size, int64_t xrefstm_id, int repair)
{
    if (size < 0 || size > QEV_XREF_MAXSIZE) qev_format_error(q);
    if (q->xref != NULL) qev_xref_delete(q, q->xref);
    q->xref = NULL;
    qev_xref *x = qev_xref_new(q->core, size);
    q->xref = x;
    x->visited = vkc_id_uset_new_std(q->core);
    read_chain(q, hdr, xrefoffset, xrefstm_id, repair);
    vkc_id_uset_delete(x->visited);
    x->visited = NULL;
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
