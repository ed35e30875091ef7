/* Linearizer: writes an output document laid out as ISO 32000-1 Annex F
 * asks (linearization dictionary, first-page cross-reference section, the
 * catalog part, hint stream, first page, other pages, shared objects, the
 * rest, main cross-reference section).  The catalog part and the hint
 * stream are written into memory, everything from the first page on into
 * a temporary file; the pieces are joined behind the framing text once
 * every offset is known.  Owns the qex_lin record; calls the
 * classification (qex_linclass), the hint tables (qex_linhint), duplicate
 * detection, the object copier and its plan, the page-tree and Info
 * writers, the reader, the writer and the core. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qex_linint.h"
#include "qex_copy.h"
#include "qex_istream.h"
#include "qex_optimize.h"
#include "qex_page.h"
#include "vkx_xmlgen.h"

#define VKC_UNIT "qex_linear"

/* Bytes reserved for the linearization dictionary; its numbers of up to ten
 * digits fit. */
#define LIN_DICT_SIZE 145
/* Places for the /Prev value of the first-page trailer. */
#define LIN_PREV_SIZE 10
/* Offsets are written with ten digits. */
#define LIN_MAX_OFFSET 9999999999LL
/* Pieces in which the temporary file is copied. */
#define LIN_COPY_CHUNK 32768

/* ===================================================================== */
/* Small helpers                                                           */
/* ===================================================================== */

void qex_lin_vec_push(vkc_core *core, qex_lin_vec *vec, int64_t value)
{
    if (vec->n == vec->cap) {
        int64_t cap = vec->cap < 256 ? 256 : vec->cap * 2;
        vec->v = (int64_t *)vkc_realloc(core, vec->v, (size_t)cap * sizeof(int64_t), "qex_lin_vec");
        vec->cap = cap;
    }
    vec->v[vec->n++] = value;
}

static void vec_free(vkc_core *core, qex_lin_vec *vec)
{
    vkc_free(core, vec->v);
    vec->v = NULL;
    vec->n = vec->cap = 0;
}

/* Whether output object num is written into the part behind the hint
 * stream. */
static int behind_hint(const qex_lin *lin, int64_t num)
{
    if (num < lin->lindict) return 1;
    return num >= lin->p6.first && num < lin->p6.first + lin->p6.count;
}

int64_t qex_lin_final_offset(const qex_lin *lin, int64_t num)
{
    return lin->offs[num] + (behind_hint(lin, num) ? lin->hintsize : 0);
}

/* ===================================================================== */
/* Callbacks of the copier and the writers                                 */
/* ===================================================================== */

/* References of copy mode 1: the output number of the object the reader
 * redirects to. */
static int64_t lin_mapid(void *ctx, int64_t id)
{
    qex_lin *lin = (qex_lin *)ctx;
    qev *q = lin->q;
    int64_t t = qev_src_redirect(q, id);

    if (t < 1 || t >= lin->n) {
        VKC_ASSERT(lin->core, lin->nullobj > 0);
        return lin->nullobj;
    }
    const qex_lin_obj *o = &lin->objs[t];
    /* a null object no array gave a place */
    if (o->num <= 0 && (o->flags & LIN_F_NULL) && lin->nullobj > 0) return lin->nullobj;
    if (o->num <= 0) qev_format_error(q);
    return o->num;
}

static void lin_beginobj(void *opaque, vkc_id number, int64_t offset)
{
    qex_lin_wctx *w = (qex_lin_wctx *)opaque;
    qex_lin *lin = w->lin;
    VKC_ASSERT(lin->core, number >= 1 && number <= lin->count);
    lin->offs[number] = w->base + offset;
}

/* Every number is given before writing starts. */
static vkc_id lin_allocid(void *opaque)
{
    qex_lin_wctx *w = (qex_lin_wctx *)opaque;
    vkc_assert_failed(w->lin->core, VKC_UNIT, __LINE__);
}

static int64_t lin_restwrite(vkc_output *out, const void *data, int64_t length)
{
    qex_lin_wctx *w = (qex_lin_wctx *)vkc_get_opaque(out);
    FILE *fp = w->lin->restfp;
    if (fp == NULL || length < 0) return -1;
    return (int64_t)vkc__fwrite(data, 1, (size_t)length, fp);
}

/* ===================================================================== */
/* Numbering                                                               */
/* ===================================================================== */

static int64_t give(qex_lin *lin, int64_t what)
{
    int64_t num = ++lin->count;
    VKC_ASSERT(lin->core, num < lin->outcap);
    lin->outid[num] = what;
    if (what >= 0) {
        VKC_ASSERT(lin->core, lin->objs[what].num == 0);
        lin->objs[what].num = (int32_t)num;
        /* The packet's length object follows the metadata stream. */
        if (lin->objs[what].flags & LIN_F_XMP) lin->xmplen = give(lin, LIN_S_XMPLEN);
    }
    return num;
}

static int in_part(const qex_lin *lin, int64_t id, int part)
{
    return lin->objs[id].part == part && lin->objs[id].num == 0;
}

/* Objects of a part (and group) by input number, the given first one
 * before them. */
static void give_part(qex_lin *lin, int part, int group, int64_t first, qex_lin_range *range)
{
    int64_t start = lin->count + 1;

    if (first > 0 && in_part(lin, first, part) && (group == 0 || lin->objs[first].group == group))
        give(lin, first);
    for (int64_t id = 1; id < lin->n; id++)
        if (in_part(lin, id, part) && (group == 0 || lin->objs[id].group == group)) give(lin, id);
    if (range != NULL) {
        range->first = start;
        range->count = lin->count + 1 - start;
    }
}

/* The other pages, each with the objects only it uses. */
static void number_pages(qex_lin *lin)
{
    vkc_core *core = lin->core;
    int npages = lin->npages;
    int64_t *at = (int64_t *)vkc_calloc(core, ((size_t)npages + 2) * sizeof(int64_t), "qex_lin_number");
    int64_t total = 0;

    for (int64_t id = 1; id < lin->n; id++) {
        const qex_lin_obj *o = &lin->objs[id];
        if (o->part == LIN_P_PAGE && !(o->flags & LIN_F_TREEPAGE)) at[o->page]++;
    }
    for (int k = 0; k <= npages; k++) {
        int64_t c = at[k];
        at[k] = total;
        total += c;
    }
    at[npages + 1] = total;
    int64_t *ids = (int64_t *)vkc_malloc(core, ((size_t)total + 1) * sizeof(int64_t), "qex_lin_number");
    for (int64_t id = 1; id < lin->n; id++) {
        const qex_lin_obj *o = &lin->objs[id];
        if (o->part == LIN_P_PAGE && !(o->flags & LIN_F_TREEPAGE)) ids[at[o->page]++] = id;
    }
    /* at[k] now ends page k's objects, which start where page k-1's end. */
    for (int k = 2; k <= npages; k++) {
        int64_t from = at[k - 1], to = at[k];
        lin->pagefirst[k] = give(lin, lin->pageid[k]);
        for (int64_t i = from; i < to; i++) give(lin, ids[i]);
        lin->pagecount[k] = lin->count + 1 - lin->pagefirst[k];
    }
    vkc_free(core, ids);
    vkc_free(core, at);
}

/* Thumbnail images in page order, each with the objects only it uses, then
 * the objects thumbnails share. */
static void number_thumbs(qex_lin *lin)
{
    int64_t start = lin->count + 1;

    for (int k = 1; k <= lin->npages; k++) {
        int64_t img = lin->thumbid[k];
        if (img == 0 || !in_part(lin, img, LIN_P_REST) || lin->objs[img].group != LIN_G_THUMBS ||
            lin->objs[img].thumb != k)
            continue;
        lin->thumbfirst[k] = give(lin, img);
        for (int64_t id = 1; id < lin->n; id++) {
            const qex_lin_obj *o = &lin->objs[id];
            if (in_part(lin, id, LIN_P_REST) && o->group == LIN_G_THUMBS && o->thumb == k)
                give(lin, id);
        }
        lin->thumbcount[k] = lin->count + 1 - lin->thumbfirst[k];
    }
    give_part(lin, LIN_P_REST, LIN_G_THUMBS, 0, &lin->thumbshared);
    lin->group[LIN_G_THUMBS].first = start;
    lin->group[LIN_G_THUMBS].count = lin->count + 1 - start;
}

/* The outline group of a part: the outline dictionary first (the object
 * written for a direct one, else the catalog's), then its items. */
static void number_outlines(qex_lin *lin, int part)
{
    int64_t start = lin->count + 1;

    if (lin->outlines_direct) lin->outlines = give(lin, LIN_S_OUTLINES);
    give_part(lin, part, LIN_G_OUTLINES, lin->outlines_id, NULL);
    lin->group[LIN_G_OUTLINES].first = start;
    lin->group[LIN_G_OUTLINES].count = lin->count + 1 - start;
}

static void number_objects(qex_lin *lin)
{
    vkc_core *core = lin->core;
    int64_t total = 16;

    for (int64_t id = 1; id < lin->n; id++)
        if (lin->objs[id].part != LIN_P_NONE) total++;
    lin->outcap = total;
    lin->outid = (int64_t *)vkc_calloc(core, (size_t)total * sizeof(int64_t), "qex_lin_number");
    lin->offs = (int64_t *)vkc_calloc(core, (size_t)total * sizeof(int64_t), "qex_lin_number");
    lin->ends = (int64_t *)vkc_calloc(core, (size_t)total * sizeof(int64_t), "qex_lin_number");
    size_t perpage = ((size_t)lin->npages + 2) * sizeof(int64_t);
    lin->pagefirst = (int64_t *)vkc_calloc(core, perpage, "qex_lin_number");
    lin->pagecount = (int64_t *)vkc_calloc(core, perpage, "qex_lin_number");
    lin->thumbfirst = (int64_t *)vkc_calloc(core, perpage, "qex_lin_number");
    lin->thumbcount = (int64_t *)vkc_calloc(core, perpage, "qex_lin_number");

    /* The main cross-reference section: the other pages, the shared
     * objects and the last part, group by group. */
    number_pages(lin);
    give_part(lin, LIN_P_SHARED, 0, 0, &lin->p8);
    give_part(lin, LIN_P_REST, LIN_G_PAGES, lin->pages_id, &lin->group[LIN_G_PAGES]);
    number_thumbs(lin);
    if (!lin->outlines_first) number_outlines(lin, LIN_P_REST);
    give_part(lin, LIN_P_REST, LIN_G_THREADS, lin->group_root[LIN_G_THREADS],
              &lin->group[LIN_G_THREADS]);
    give_part(lin, LIN_P_REST, LIN_G_DESTS, lin->group_root[LIN_G_DESTS], &lin->group[LIN_G_DESTS]);
    {
        int64_t start = lin->count + 1;
        if (lin->job->emitdocinfo) lin->info = give(lin, LIN_S_INFO);
        give_part(lin, LIN_P_REST, LIN_G_INFO, 0, NULL);
        lin->group[LIN_G_INFO].first = start;
        lin->group[LIN_G_INFO].count = lin->count + 1 - start;
    }
    give_part(lin, LIN_P_REST, LIN_G_STRUCT, lin->group_root[LIN_G_STRUCT],
              &lin->group[LIN_G_STRUCT]);
    give_part(lin, LIN_P_REST, LIN_G_LABELS, lin->group_root[LIN_G_LABELS],
              &lin->group[LIN_G_LABELS]);
    give_part(lin, LIN_P_REST, LIN_G_OTHER, 0, &lin->group[LIN_G_OTHER]);
    if (lin->need_metadata) {
        lin->metadata = give(lin, LIN_S_METADATA);
        lin->xmplen = give(lin, LIN_S_XMPLEN);
    }
    if (lin->need_null) lin->nullobj = give(lin, LIN_S_NULL);

    /* The first-page section: linearization dictionary, the catalog part,
     * the first page, the hint stream. */
    lin->lindict = give(lin, LIN_S_LINDICT);
    {
        int64_t start = lin->count + 1;
        if (lin->job->ctl->algorithm != 0 || vkc_is_encrypting_outctl(lin->job->ctl))
            lin->encrypt = give(lin, LIN_S_ENCRYPT);
        give_part(lin, LIN_P_OPEN, 0, lin->root_id, NULL);
        lin->p4.first = start;
        lin->p4.count = lin->count + 1 - start;
    }
    {
        int64_t start = lin->count + 1;
        give(lin, lin->pageid[1]);
        for (int64_t id = 1; id < lin->n; id++)
            if (in_part(lin, id, LIN_P_FIRST) && lin->objs[id].group != LIN_G_OUTLINES) give(lin, id);
        if (lin->outlines_first) number_outlines(lin, LIN_P_FIRST);
        lin->p6.first = start;
        lin->p6.count = lin->count + 1 - start;
        lin->pagefirst[1] = start;
        lin->pagecount[1] = lin->p6.count;
    }
    lin->hintlen = give(lin, LIN_S_HINTLEN);
    lin->hint = give(lin, LIN_S_HINT);

    for (int64_t id = 1; id < lin->n; id++)
        VKC_ASSERT(core, lin->objs[id].part == LIN_P_NONE || lin->objs[id].num > 0);
    vkc_logg_cond(core, 1, VKC_LC_QEV,
                  "\tLinearization: %d pages, %lld objects, first page %lld objects, "
                  "%lld shared\n",
                  lin->npages, (long long)lin->count, (long long)lin->p6.count,
                  (long long)lin->p8.count);
}

/* ===================================================================== */
/* Writing objects                                                         */
/* ===================================================================== */

/* The decrypted length of an AES-encrypted input stream, known before its
 * dictionary is written (the copier writes it as a direct /Length). */
static void know_stream_length(qex_lin *lin, int64_t id)
{
    qev *q = lin->q;
    vkc_core *core = lin->core;

    if (q->stm_lengths[id] >= 0) return;
    if (!qev_src_goto_obj(q, id) || qev_src_ctok(q) != QEV_T_DICTBEG) return;
    qev_istr *is = qev_istr_native(q);
    if (is == NULL) return;
    int64_t total = qev_istr_drain(is);
    /* Data beyond 2 GB has no recorded length: the copier would need a
     * length object, which no number was given for. */
    if (total > INT32_MAX) vkc_error(core, 1088, NULL, NULL, NULL, NULL);
    q->stm_lengths[id] = (int)total;
}

/* Shortest plain decimal text that reads back as v (box numbers need
 * every digit the input gave). */
static void put_exact_number(vkc_output *out, double v)
{
    char buf[64];
    for (int decimals = 0; decimals <= 17; decimals++) {
        snprintf(buf, sizeof buf, "%.*f", decimals, v);
        if (strtod(buf, NULL) == v) break;
    }
    vkc_puts(out, strcmp(buf, "-0") == 0 ? "0" : buf);
}

/* A page box as the input writes it: the first four numbers of the array
 * at loc in their own text, as the plain copy keeps them (the reader's
 * rectangle is normalised, clipped and rounded by formatting).  Without a
 * box in the input (loc invalid) the reader's default rectangle. */
static void write_box(qex_lin *lin, vkc_output *out, const char *key, const qev_fileloc *loc,
                      const vkc_rect *r)
{
    qev *q = lin->q;

    vkc_printf(out, "/%s[", key);
    if (qev_src_loc_valid(loc)) {
        for (int i = 0; i < 4; i++) {
            qev_src_set_loc(q, loc);
            /* The reader has read the four numbers already. */
            int found = qev_src_search_arr(q, i);
            VKC_ASSERT(lin->core, found && qev_isnumber(qev_src_ctok(q)));
            qev_copy_obj(out, lin->plan, QEV_COPY_MAPID, i > 0 ? QEV_COPYF_BLANK : 0);
        }
    } else {
        const double v[4] = {r->llx, r->lly, r->urx, r->ury};
        for (int i = 0; i < 4; i++) {
            if (i > 0) vkc_putc(out, ' ');
            put_exact_number(out, v[i]);
        }
    }
    vkc_puts(out, "]");
}

/* The entries of the dictionary (a page or Pages node) at the current
 * token but those skip names. */
static void copy_node_entries(qex_lin *lin, vkc_output *out, int (*skip)(const char *))
{
    qev *q = lin->q;

    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    qev_src_ntok(q);
    qev_copy_keys keys;
    qev_copy_keys_begin(q, &keys);
    while (qev_src_ctok(q) != QEV_T_DICTEND) {
        if (qev_copy_skip_taken(q, &keys)) continue;
        if (skip(qev_src_sval(q))) {
            qev_src_ntok(q);
            qev_src_skip_obj(q, NULL); /* a node's /Kids: nested kids at one step */
            continue;
        }
        qev_copy_pair(out, lin->plan, QEV_COPY_MAPID);
    }
    qev_copy_keys_end(&keys);
}

/* Page k with the entries it inherits written into it. */
static void write_page(qex_lin *lin, vkc_output *out, int64_t num, int k)
{
    qev *q = lin->q;
    qev_page *pg = qev_get_page(q, k);
    VKC_ASSERT(lin->core, pg != NULL && pg->id == lin->pageid[k]);
    qev_fileloc resloc = pg->resloc;
    vkc_rect media = pg->mediabox, crop = pg->cropbox;
    qev_fileloc medialoc = pg->medialoc, croploc = pg->croploc;
    int hascrop = pg->has_cropbox;
    int rotate = qev_pg_get_Rotate(pg);
    int64_t parent = pg->parent;

    vkc_begin_obj(out, num);
    vkc_puts(out, "<</Type/Page/Resources");
    if (qev_src_loc_valid(&resloc)) {
        qev_src_set_loc(q, &resloc);
        if (qev_src_ctok(q) == QEV_T_NULL)
            vkc_puts(out, "<<>>");
        else
            qev_copy_obj(out, lin->plan, QEV_COPY_MAPID, QEV_COPYF_BLANK);
    } else {
        vkc_puts(out, "<<>>");
    }
    write_box(lin, out, "MediaBox", &medialoc, &media);
    if (hascrop) write_box(lin, out, "CropBox", &croploc, &crop);
    if (rotate != 0) vkc_printf(out, "/Rotate %d", rotate);
    if (parent > 0) {
        vkc_puts(out, "/Parent ");
        qev_copy_ref(out, lin->plan, parent, 0, QEV_COPY_MAPID);
    }
    if (qev_src_goto_obj(q, lin->pageid[k]) && qev_src_ctok(q) == QEV_T_DICTBEG)
        copy_node_entries(lin, out, qex_lin_is_page_own_key);
    vkc_puts(out, ">>");
    vkc_end_obj(out);
}

/* A Pages node without the entries its pages now hold themselves; a node
 * of the page tree with the kids and count the pages were found with. */
static void write_pages_node(qex_lin *lin, vkc_output *out, int64_t num, int64_t id)
{
    qev *q = lin->q;

    vkc_begin_obj(out, num);
    vkc_puts(out, "<<");
    if (lin->nodeof[id] > 0) {
        const qex_lin_node *node = &lin->nodes[lin->nodeof[id] - 1];
        vkc_printf(out, "/Type/Pages/Count %lld", (long long)node->count);
        if (node->parent > 0) {
            vkc_puts(out, "/Parent ");
            qev_copy_ref(out, lin->plan, node->parent, 0, QEV_COPY_MAPID);
        }
        vkc_puts(out, "/Kids[");
        for (int64_t i = 0; i < node->kids.n; i++) {
            vkc_putc(out, i % 10 == 9 ? '\n' : ' ');
            qev_copy_ref(out, lin->plan, node->kids.v[i], 0, QEV_COPY_MAPID);
        }
        vkc_puts(out, "]");
        if (qev_src_goto_obj(q, id)) copy_node_entries(lin, out, qex_lin_is_tree_key);
    } else {
        if (!qev_src_goto_obj(q, id)) qev_error(q, 4354, NULL, NULL);
        copy_node_entries(lin, out, qex_lin_is_inheritable);
    }
    vkc_puts(out, ">>");
    vkc_end_obj(out);
}

/* The output packet in place of the metadata stream, and its length
 * object. */
static void write_packet(qex_lin *lin, vkc_output *out, const qex_lin_wctx *w, int64_t num)
{
    const qex_lin_job *job = lin->job;
    int64_t len = vkc_write_xmp_packet(out, job->xmp, job->plainmeta, num, 0, lin->xmplen);
    lin->ends[num] = w->base + vkc_tell_out(out);
    vkc_begin_obj(out, lin->xmplen);
    vkc_printf(out, "%lld", (long long)len);
    vkc_end_obj(out);
    lin->ends[lin->xmplen] = w->base + vkc_tell_out(out);
}

/* The catalog's direct outline dictionary as an object of its own. */
static void write_outline_dict(qex_lin *lin, vkc_output *out, int64_t num)
{
    qev *q = lin->q;
    int found = qev_src_goto_obj(q, lin->root_id) && qev_src_ctok(q) == QEV_T_DICTBEG &&
                qev_src_search_dict_raw(q, "Outlines") && qev_src_ctok(q) == QEV_T_DICTBEG;

    VKC_ASSERT(lin->core, found);
    vkc_begin_obj(out, num);
    qev_copy_obj(out, lin->plan, QEV_COPY_MAPID, 0);
    vkc_end_obj(out);
}

static void write_one(qex_lin *lin, vkc_output *out, const qex_lin_wctx *w, int64_t num)
{
    const qex_lin_job *job = lin->job;
    int64_t what = lin->outid[num];

    if (lin->ends[num] != 0) return; /* a length object written with its stream */
    switch (what) {
    case LIN_S_ENCRYPT:
        vkc_make_encrypt_dict(out, num);
        break;
    case LIN_S_INFO:
        qev_info_write(lin->plan, job->info, out, num, 0, QEV_COPY_MAPID);
        break;
    case LIN_S_METADATA:
        write_packet(lin, out, w, num);
        return;
    case LIN_S_OUTLINES:
        write_outline_dict(lin, out, num);
        break;
    case LIN_S_NULL:
        vkc_begin_obj(out, num);
        vkc_puts(out, "null");
        vkc_end_obj(out);
        break;
    default: {
        VKC_ASSERT(lin->core, what >= 1 && what < lin->n);
        const qex_lin_obj *o = &lin->objs[what];
        if (what == lin->root_id) {
            job->write_catalog(job->catalog_ctx, out, num, lin->metadata > 0 ? lin->metadata : -1,
                               lin->outlines > 0 ? lin->outlines : -1);
        } else if (o->flags & LIN_F_TREEPAGE) {
            int k = o->stamp; /* a page's own walk is the only one that marks it */
            VKC_ASSERT(lin->core, k >= 1 && k <= lin->npages && lin->pageid[k] == what);
            write_page(lin, out, num, k);
        } else if (o->flags & LIN_F_XMP) {
            write_packet(lin, out, w, num);
            return;
        } else if (o->flags & LIN_F_PAGESNODE) {
            write_pages_node(lin, out, num, what);
        } else {
            if (lin->aes_input && (o->flags & LIN_F_STREAM)) know_stream_length(lin, what);
            vkc_begin_obj(out, num);
            qev_copy_indir_obj(out, lin->plan, what, QEV_COPY_MAPID);
        }
    }
    }
    lin->ends[num] = w->base + vkc_tell_out(out);
}

static void write_range(qex_lin *lin, vkc_output *out, const qex_lin_wctx *w, int64_t first,
                        int64_t count)
{
    for (int64_t num = first; num < first + count; num++) write_one(lin, out, w, num);
}

/* ===================================================================== */
/* Writers                                                                 */
/* ===================================================================== */

/* Header, linearization dictionary, first-page cross-reference section and
 * trailer; with final set the offsets are the final ones, else the text
 * only serves to measure (every field has a fixed width). */
static void put_text(vkc_core *core, vkc_bs *bs, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    VKC_ASSERT(core, n >= 0 && (size_t)n < sizeof buf);
    vkc_bs_write(bs, buf, (size_t)n);
}

static void put_id(qex_lin *lin, vkc_bs *bs)
{
    static const char digits[] = "0123456789ABCDEF";
    vkc_bs *ids[2] = {lin->front->id1, lin->front->id2};

    vkc_bs_puts(bs, "/ID[");
    for (int i = 0; i < 2; i++) {
        const unsigned char *p = (const unsigned char *)vkc_bs_get_cptr(ids[i]);
        vkc_bs_puts(bs, "<");
        for (size_t j = 0; j < ids[i]->len; j++) {
            char hex[2] = {digits[p[j] >> 4], digits[p[j] & 15]};
            vkc_bs_write(bs, hex, 2);
        }
        vkc_bs_puts(bs, ">");
    }
    vkc_bs_puts(bs, "]");
}

typedef struct lin_layout_s {
    int64_t length;     /* the file */
    int64_t mainxref;   /* the main "xref" keyword */
    int64_t firstend;   /* the end of the first page (/E) */
} lin_layout;

static void frame_text(qex_lin *lin, vkc_bs *bs, const lin_layout *lay)
{
    vkc_core *core = lin->core;
    char base[16];
    static const unsigned char binary[6] = {0x25, 0xE4, 0xE3, 0xCF, 0xD2, 0x0A};

    put_text(core, bs, "%%PDF-%s\n", vkc_get_pdf_baseversion(core, base, lin->job->version));
    vkc_bs_write(bs, binary, sizeof binary);

    size_t at = bs->len;
    if (lay != NULL) {
        int64_t tpos = lay->mainxref + (int64_t)snprintf(NULL, 0, "xref\n0 %lld\n", (long long)lin->lindict) - 1;
        put_text(core, bs,
                 "%lld 0 obj\n<<\n/Linearized 1.0/O %lld/H [ %lld %lld ]/L %lld/E %lld/N %d/T "
                 "%lld>>\nendobj\n",
                 (long long)lin->lindict, (long long)lin->pagefirst[1],
                 (long long)lin->offs[lin->hint], (long long)lin->hintsize, (long long)lay->length,
                 (long long)lay->firstend, lin->npages, (long long)tpos);
        VKC_ASSERT(core, bs->len - at <= LIN_DICT_SIZE);
    }
    while (bs->len - at < LIN_DICT_SIZE) vkc_bs_puts(bs, " ");

    int64_t count = lin->hint - lin->lindict + 1;
    put_text(core, bs, "xref\n%lld %lld\n", (long long)lin->lindict, (long long)count);
    for (int64_t num = lin->lindict; num <= lin->hint; num++) {
        int64_t off = 0;
        if (lay != NULL) off = num == lin->lindict ? lin->offs[num] : qex_lin_final_offset(lin, num);
        put_text(core, bs, "%010lld 00000 n \n", (long long)off);
    }
    put_text(core, bs, "trailer\n<</Size %lld/Root %lld 0 R", (long long)lin->hint + 1,
             (long long)lin->objs[lin->root_id].num);
    if (lin->encrypt > 0) put_text(core, bs, "/Encrypt %lld 0 R", (long long)lin->encrypt);
    if (lin->info > 0) put_text(core, bs, "/Info %lld 0 R", (long long)lin->info);
    put_id(lin, bs);
    if (lay != NULL)
        put_text(core, bs, "/Prev %-*lld", LIN_PREV_SIZE, (long long)lay->mainxref);
    else
        put_text(core, bs, "/Prev %*s", LIN_PREV_SIZE, "");
    vkc_bs_puts(bs, ">>\nstartxref\n0\n%%EOF\n");
}

/* The main cross-reference section and trailer, which point back to the
 * first-page section. */
static void main_text(qex_lin *lin, vkc_bs *bs)
{
    vkc_core *core = lin->core;

    put_text(core, bs, "xref\n0 %lld\n", (long long)lin->lindict);
    vkc_bs_puts(bs, "0000000000 65535 f \n");
    for (int64_t num = 1; num < lin->lindict; num++)
        put_text(core, bs, "%010lld 00000 n \n", (long long)qex_lin_final_offset(lin, num));
    put_text(core, bs, "trailer\n<</Size %lld", (long long)lin->lindict);
    put_id(lin, bs);
    /* The first-page section follows the linearization dictionary. */
    int64_t firstxref = lin->offs[lin->lindict] + LIN_DICT_SIZE;
    put_text(core, bs, ">>\nstartxref\n%lld\n%%%%EOF\n", (long long)firstxref);
}

/* The writer of the part before the first page (memory) and that of the
 * part from the first page on (temporary file); both number the objects
 * through the linearizer and record its offsets. */
static void open_writers(qex_lin *lin)
{
    vkc_core *core = lin->core;
    const qex_lin_job *job = lin->job;
    vkc_outctl ctl = *job->ctl;

    ctl.filename = NULL;
    ctl.fp = NULL;
    ctl.writeproc = NULL;
    ctl.xrefstream = 0;
    ctl.externalnum = 1;
    ctl.updatebase = 0;
    ctl.beginobj = lin_beginobj;
    ctl.allocid = lin_allocid;
    lin->front = job->writer;
    lin->fctx.lin = lin;
    lin->rctx.lin = lin;
    vkc_init_output(&lin->fctx, lin->front, job->version, &ctl, NULL);
    vkc_set_compresslevel(lin->front, 0);

    lin->restfp = vkc_tempfile(core, &lin->restname, NULL, 0, job->tempdirname);
    if (lin->restfp == NULL) vkc_rethrow(core);
    vkc_logg_cond(core, 1, VKC_LC_QEV, "Linearization: tempfile \"%s\" keep \"%s\"\n",
                  lin->restname, "false");
    vkc_outctl rctl = ctl;
    rctl.filename = lin->restname;
    rctl.writeproc = lin_restwrite;
    rctl.flushstrategy = 1; /* into the file as the bytes come */
    rctl.id1source = lin->front->id1;
    rctl.id2source = lin->front->id2;
    lin->rest = vkc_boot_output(core);
    vkc_init_output(&lin->rctx, lin->rest, job->version, &rctl,
                    vkc_get_output_cryptdata(lin->front));
    vkc_set_compresslevel(lin->rest, 0);
}

static void close_rest(qex_lin *lin)
{
    if (lin->rest == NULL) return;
    vkc_output *out = lin->rest;
    lin->rest = NULL;
    if (vkc_output_is_open(out)) vkc_close_output(out, 0);
    vkc_cleanup_output(out, 0);
    vkc_shutdown_output(out);
    vkc_free(lin->core, out);
}

/* The hint stream after the catalog part. */
static void write_hint_stream(qex_lin *lin)
{
    vkc_output *out = lin->front;

    qex_lin_make_hints(lin);
    vkc_set_compresslevel(out, 6);
    vkc_begin_stream_obj(out, lin->hint, 0, lin->hintlen, VKC_STREAM_COMPRESS | VKC_STREAM_ENCRYPT);
    vkc_puts(out, lin->hintkeys);
    vkc_begin_stream_data(out);
    vkc_write(out, lin->hintdata, lin->hintdatalen);
    vkc_end_stream_obj(out, NULL);
    vkc_set_compresslevel(out, 0);
    lin->hintsize = lin->fctx.base + vkc_tell_out(out) - lin->offs[lin->hint];
    lin->ends[lin->hint] = lin->offs[lin->hint] + lin->hintsize;
}

/* ===================================================================== */
/* Joining the pieces                                                      */
/* ===================================================================== */

typedef struct lin_sink_s {
    qex_lin *lin;
    FILE *fp;              /* file output */
    unsigned char *mem;    /* in-memory output */
    int64_t pos;
} lin_sink;

static void sink_write(lin_sink *s, const void *data, int64_t n)
{
    qex_lin *lin = s->lin;
    if (n <= 0) return;
    if (s->fp != NULL) {
        if (vkc__fwrite(data, 1, (size_t)n, s->fp) != (size_t)n) {
            vkc_set_fwrite_errmsg(lin->core, lin->job->ctl->filename);
            vkc_rethrow(lin->core);
        }
    } else {
        VKC_ASSERT(lin->core, s->pos + n <= lin->resultlen);
        memcpy(s->mem + s->pos, data, (size_t)n);
    }
    s->pos += n;
}

/* The temporary file's bytes behind the catalog part and the hint stream. */
static void sink_rest(lin_sink *s)
{
    qex_lin *lin = s->lin;
    vkc_core *core = lin->core;
    unsigned char *buf = (unsigned char *)vkc_malloc(core, LIN_COPY_CHUNK, "qex_lin_join");
    volatile int failed = 0;

    VKC_TRY(core)
    {
        /* The temporary file's last block is written here: a failure is
         * the write's own. */
        vkc_fflush_checked(core, lin->restfp, lin->restname);
        if (vkc__fseek(lin->restfp, 0, SEEK_SET) != 0)
            vkc_error(core, 1010, "PDF ", lin->restname, NULL, NULL);
        int64_t left = lin->restlen;
        while (left > 0) {
            size_t want = left > LIN_COPY_CHUNK ? LIN_COPY_CHUNK : (size_t)left;
            if (vkc__fread(buf, 1, want, lin->restfp) != want)
                vkc_error(core, 1056, lin->restname, NULL, NULL, NULL);
            sink_write(s, buf, (int64_t)want);
            left -= (int64_t)want;
        }
    }
    if (VKC_CATCH(core)) failed = 1;
    vkc_free(core, buf);
    if (failed) vkc_rethrow(core);
}

static void join(qex_lin *lin)
{
    vkc_core *core = lin->core;
    vkc_bs *head = vkc_bs_new(core);
    vkc_bs *tail = NULL;
    volatile int failed = 0;

    VKC_TRY(core)
    {
        int64_t frontlen = 0;
        const unsigned char *front = vkc_get_stream_contents(lin->front, &frontlen, 0);
        lin_layout lay;
        lay.mainxref = lin->framelen + frontlen + lin->restlen;
        lay.firstend = lin->ends[lin->p6.first + lin->p6.count - 1] + lin->hintsize;
        tail = vkc_bs_new(core);
        main_text(lin, tail);
        lay.length = lay.mainxref + (int64_t)tail->len;
        frame_text(lin, head, &lay);
        VKC_ASSERT(core, (int64_t)head->len == lin->framelen);
        if (lay.length > LIN_MAX_OFFSET) vkc_error(core, 1088, NULL, NULL, NULL, NULL);
        if (lay.length > 2147483647LL) qev_warning(lin->q, 4614, NULL, NULL);

        lin_sink s;
        memset(&s, 0, sizeof s);
        s.lin = lin;
        if (lin->target != NULL) {
            s.fp = lin->target;
        } else {
            lin->resultlen = lay.length;
            lin->result = (unsigned char *)vkc_malloc(core, (size_t)lay.length, "qex_lin_result");
            s.mem = lin->result;
        }
        sink_write(&s, vkc_bs_get_cptr(head), (int64_t)head->len);
        sink_write(&s, front, frontlen);
        sink_rest(&s);
        sink_write(&s, vkc_bs_get_cptr(tail), (int64_t)tail->len);
        VKC_ASSERT(core, s.pos == lay.length);
    }
    if (VKC_CATCH(core)) failed = 1;
    vkc_bs_delete(head);
    if (tail != NULL) vkc_bs_delete(tail);
    if (failed) vkc_rethrow(core);
}

/* ===================================================================== */
/* The road                                                                */
/* ===================================================================== */

static void linearize(qex_lin *lin)
{
    vkc_core *core = lin->core;
    const qex_lin_job *job = lin->job;
    qev *q = lin->q;

    lin->aes_input = qev_src_streams_aes(q);
    /* Stream lengths of an AES-encrypted input are recorded in the reader as
     * they become known (duplicate detection records those it reads). */
    if (lin->aes_input) qev_reset_stm_lengths(q);
    /* Duplicates are redirected before any object is classified. */
    if (job->optimize != 1) qev_optimize(q, job->optimize, 0);

    lin->n = qev_xref_array_size(q);
    lin->objs = (qex_lin_obj *)vkc_calloc(core, ((size_t)lin->n + 1) * sizeof(qex_lin_obj), "qex_lin_objs");
    qex_plan_set_mapid(lin->plan, lin, lin_mapid);
    qex_lin_classify(lin);
    if (lin->npages < 1) vkc_error(core, 4100, "1", qev_src_fname(q), NULL, NULL);
    number_objects(lin);

    open_writers(lin);
    {
        vkc_bs *probe = vkc_bs_new(core);
        frame_text(lin, probe, NULL);
        lin->framelen = (int64_t)probe->len;
        vkc_bs_delete(probe);
    }
    {
        /* The dictionary follows "%PDF-" with the version, a line feed
         * and the six bytes of the binary comment. */
        char base[16];
        lin->offs[lin->lindict] =
            5 + (int64_t)strlen(vkc_get_pdf_baseversion(core, base, job->version)) + 1 + 6;
    }

    /* The catalog part, then everything from the first page on. */
    lin->fctx.base = lin->framelen;
    write_range(lin, lin->front, &lin->fctx, lin->p4.first, lin->p4.count);
    lin->rctx.base = lin->framelen + vkc_tell_out(lin->front);
    write_range(lin, lin->rest, &lin->rctx, lin->p6.first, lin->p6.count);
    write_range(lin, lin->rest, &lin->rctx, 1, lin->lindict - 1);
    vkc_flush_stream(lin->rest);
    lin->restlen = vkc_tell_out(lin->rest);
    close_rest(lin);

    for (int64_t num = 1; num <= lin->count; num++)
        if (num != lin->lindict && num != lin->hint && num != lin->hintlen)
            VKC_ASSERT(core, lin->offs[num] > 0 && lin->ends[num] > lin->offs[num]);
    write_hint_stream(lin);

    if (!job->inmemory) {
        lin->targetname = vkc_strdup(core, job->ctl->filename);
        if (!vkc_open_pdffile(core, job->ctl)) vkc_rethrow(core);
        lin->target = job->ctl->fp;
        job->ctl->fp = NULL;
        snprintf(job->outfilename, job->outfilename_size, "%s", job->ctl->filename);
    }
    join(lin);
    if (lin->target != NULL) {
        FILE *fp = lin->target;
        /* Standard output stays open for the host; bytes that cannot be
         * written to it fail the job all the same. */
        if (fp == stdout) {
            vkc_fflush_checked(core, fp, lin->targetname);
            lin->target = NULL;
        } else {
            lin->target = NULL;
            vkc_fclose_written(core, fp, lin->targetname);
        }
    }
}

int qex_linearize_output(vkc_core *core, const qex_lin_job *job, qex_lin **plin)
{
    qex_lin *lin = (qex_lin *)vkc_calloc(core, sizeof(qex_lin), "qex_lin_new");
    lin->core = core;
    lin->q = job->q;
    lin->plan = job->plan;
    lin->job = job;
    *plin = lin;
    linearize(lin);
    lin->job = NULL;
    return 1;
}

int64_t qex_linearize_get_buffer(vkc_core *core, qex_lin *lin, const unsigned char **data)
{
    VKC_ASSERT(core, lin != NULL && lin->result != NULL);
    *data = lin->result;
    return lin->resultlen;
}

void qex_linearize_delete(vkc_core *core, qex_lin *lin)
{
    if (lin == NULL) return;
    if (lin->plan != NULL && lin->plan->mapid_ctx == lin) qex_plan_set_mapid(lin->plan, NULL, NULL);
    close_rest(lin);
    /* The temporary file always goes; an output file still open belongs to
     * a job that failed. */
    if (lin->restfp != NULL) vkc_fclose_remove(core, lin->restfp, lin->restname);
    if (lin->restname != NULL) vkc_free(core, lin->restname);
    if (lin->target != NULL && lin->target != stdout)
        vkc_fclose_remove(core, lin->target, lin->targetname);
    if (lin->targetname != NULL) vkc_free(core, lin->targetname);
    vec_free(core, &lin->stack);
    vec_free(core, &lin->shared);
    vec_free(core, &lin->orphans);
    vkc_free(core, lin->scankeys);
    vkc_free(core, lin->objs);
    for (int64_t i = 0; i < lin->nnodes; i++) vec_free(core, &lin->nodes[i].kids);
    vkc_free(core, lin->nodes);
    vkc_free(core, lin->nodeof);
    vkc_free(core, lin->pageid);
    vkc_free(core, lin->thumbid);
    vkc_free(core, lin->outid);
    vkc_free(core, lin->offs);
    vkc_free(core, lin->ends);
    vkc_free(core, lin->pagefirst);
    vkc_free(core, lin->pagecount);
    vkc_free(core, lin->thumbfirst);
    vkc_free(core, lin->thumbcount);
    vkc_free(core, lin->pshared);
    vkc_free(core, lin->pshared_at);
    vkc_free(core, lin->hintdata);
    vkc_free(core, lin->result);
    vkc_free(core, lin);
}
