/* Page templates: a page of an input document written as a form XObject of
 * the output (its content streams, resources, visible box and rotation),
 * with the objects it refers to copied through the caller's copy plan.
 * Owns nothing beyond one call.  Calls the object copier (qex_copy), the
 * copy plan, the page tree (qex_page), the reader's objects and input
 * streams, the writer and the core. */
#include <string.h>

#include "qex_xobj.h"
#include "qex_copy.h"
#include "qex_istream.h"

#define VKC_UNIT "qex_xobj"

/* Filters whose data the joined content stream of several parts can
 * decode, full names and abbreviations. */
static const char *const xobj_filters[] = {
    "FlateDecode", "Fl", "ASCIIHexDecode", "AHx", "ASCII85Decode", "A85",
    "LZWDecode", "LZW", "RunLengthDecode", "RL", NULL};

void qev_init_xobj_options(qev_xobj_options *opts)
{
    memset(opts, 0, sizeof *opts);
    opts->srcversion = 100;
    opts->extrarot = 0;
    opts->boxtype = QEV_BOX_VISIBLE;
    opts->boxflags = 0;
    opts->singlestream = 1;
}

void qev_xobj_check_filter(qev *q, const char *filter)
{
    for (int i = 0; xobj_filters[i] != NULL; i++)
        if (strcmp(filter, xobj_filters[i]) == 0) return;
    qev_error(q, 4306, filter, NULL);
}

/* The /Filter of the stream object n (a name or an array of names) is
 * checked; the reader's position is not kept. */
static void check_stream_filters(qev *q, int64_t n)
{
    if (!qev_src_goto_obj(q, n) || qev_src_ctok(q) != QEV_T_DICTBEG) qev_format_error(q);
    if (!qev_src_search_dict(q, "Filter")) return;
    if (qev_src_ctok(q) == QEV_T_NAME) {
        qev_xobj_check_filter(q, qev_src_sval(q));
        return;
    }
    if (qev_src_ctok(q) != QEV_T_ARRBEG) return;
    qev_src_ntok(q);
    while (!qev_src_end_arr(q)) {
        if (qev_src_ctok(q) == QEV_T_NAME) qev_xobj_check_filter(q, qev_src_sval(q));
        qev_src_skip_obj(q, NULL);
    }
}

/* Content analysis: the number of content streams of the page; *single
 * gets the object number of the first one. */
static int count_contents(qev *q, const qev_page *pg, int64_t *single)
{
    int count = 0;

    *single = -1;
    if (!qev_src_loc_valid(&pg->contentsloc)) return 0;
    qev_src_set_loc(q, &pg->contentsloc);
    if (qev_src_ctok(q) == QEV_T_NULL) return 0;
    if (qev_src_ctok(q) == QEV_T_REF) {
        int64_t id = qev_src_off_t_val(q);
        qev_src_deref(q, NULL);
        if (qev_src_ctok(q) == QEV_T_NULL) return 0;
        if (qex_at_stream_dict(q)) {
            *single = id;
            return 1;
        }
    }
    if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
    qev_src_ntok(q);
    while (!qev_src_end_arr(q)) {
        if (qev_src_ctok(q) != QEV_T_REF) qev_error(q, 4348, NULL, NULL);
        int64_t id = qev_src_off_t_val(q);
        qev_fileloc next;
        qev_src_ntok(q);
        qev_src_get_loc(q, &next);
        check_stream_filters(q, id);
        qev_src_set_loc(q, &next);
        if (count == 0) *single = id;
        if (count < INT32_MAX) count++;
    }
    return count;
}

/* The form's entries besides the stream's own: /StructParents, /Matrix,
 * /BBox and /Resources. */
static void write_form_entries(qex_plan *plan, vkc_output *out, const qev_page *pg,
                               const qev_xobj_options *opts)
{
    qev *q = plan->q;
    vkc_rect box;
    vkc_matrix m;

    qev_pg_getbox(q, &box, pg, opts->boxtype);
    if (qev_src_goto_obj(q, pg->id) && qev_src_ctok(q) == QEV_T_DICTBEG &&
        qev_src_search_dict(q, "StructParents") && qev_src_ctok(q) == QEV_T_INT)
        vkc_printf(out, "/StructParents %d", qev_src_ival(q));

    /* Moves the box to the origin and turns the page upright relative to
     * the page that shows the form. */
    qev_pg_matrix(q, &m, pg, opts->boxtype, NULL, opts->extrarot);
    if (!vkc_is_identity_matrix(&m))
        vkc_printf(out, "/Matrix[%f %f %f %f %f %f]", m.a, m.b, m.c, m.d, m.e, m.f);
    vkc_printf(out, "/BBox[%f %f %f %f]", box.llx, box.lly, box.urx, box.ury);

    /* The page's transparency group is not carried over. */
    if (qev_src_loc_valid(&pg->resloc)) {
        qev_src_set_loc(q, &pg->resloc);
        if (qev_src_ctok(q) != QEV_T_NULL) {
            vkc_puts(out, "/Resources");
            qev_copy_obj(out, plan, QEV_COPY_RENUMBER, QEV_COPYF_BLANK);
        }
    }
}

int64_t qev_xobj_make(qex_plan *plan, vkc_output *out, qev_page *pg, const qev_xobj_options *opts)
{
    qev *q = plan->q;
    vkc_core *core = q->core;
    int64_t single = -1, id;

    if (pg == NULL) qev_format_error(q);
    int count = count_contents(q, pg, &single);
    VKC_ASSERT(core, qex_plan_list_empty(plan));

    if (count == 1 && opts->singlestream) {
        /* The page's one stream as the object copier copies a stream:
         * dictionary entries (filters included) and raw data. */
        qev_fileloc dict;
        vkc_channel_push_plain(out);
        id = vkc_begin_obj(out, 0);
        vkc_puts(out, "<</Subtype/Form");
        write_form_entries(plan, out, pg, opts);
        if (!qev_src_goto_obj(q, single) || qev_src_ctok(q) != QEV_T_DICTBEG)
            qev_format_error(q);
        qev_src_get_loc(q, &dict);
        qev_src_ntok(q);
        qev_copy_pairs(out, plan, QEV_COPY_RENUMBER, QEV_COPYF_STREAM | QEV_COPYF_NOTYPE);
        qev_src_set_loc(q, &dict);
        qev_copy_stream(out, q);
        vkc_channel_pop(out);
    } else {
        /* All content streams decoded and joined, compressed again by the
         * writer when it compresses. */
        id = vkc_begin_stream_obj(out, 0, 0, 0, VKC_STREAM_COMPRESS | VKC_STREAM_ENCRYPT);
        vkc_puts(out, "/Subtype/Form");
        write_form_entries(plan, out, pg, opts);
        vkc_begin_stream_data(out);
        if (count > 0) {
            int unsupported = 0;
            qev_istr *is = qev_istr_contents(q, &pg->contentsloc, &unsupported, 0);
            if (is == NULL) qev_format_error(q);
            VKC_TRY(core) { qev_copy_stream1(out, is); }
            if (VKC_CATCH(core)) {
                qev_istr_close(is);
                vkc_rethrow(core);
            }
            qev_istr_close(is);
        }
        vkc_end_stream_obj(out, NULL);
    }

    while (qev_copy_next_obj(out, plan) != 0) {
    }
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tCreated XObject %ld\n", (long)id);
    return id;
}

/* The cached record of page object pageid, read through the page tree
 * when it is not cached yet; NULL when pageid is no page. */
static qev_page *page_record(qev *q, int64_t pageid)
{
    qev_page *pg = (qev_page *)qev_src_get_cache(q, pageid, QEV_CACHE_PAGE | QEV_CACHE_PAGES);
    if (pg != NULL && (pg->state & QEV_PGS_LEAF)) return pg;
    int n = qev_pg_oid2num(q, pageid);
    return n >= 1 ? qev_get_page(q, n) : NULL;
}

int64_t QEV_make_template(qex_plan *plan, vkc_output *out, int64_t pageid,
                          const qev_xobj_options *opts)
{
    qev *q = plan->q;
    vkc_core *core = q->core;
    volatile int64_t id = -1;

    VKC_TRY(core) { id = qev_xobj_make(plan, out, page_record(q, pageid), opts); }
    if (VKC_CATCH(core)) {
        /* No number handed out for a queued object stays unwritten. */
        for (int64_t n = qex_plan_get_list(plan); n >= 0; n = qex_plan_get_list(plan)) {
            int64_t mark = qex_plan_get_mark(plan, n);
            if (mark > 0) vkc_mark_free(out, mark);
        }
        vkc_check_rethrow(core);
        return -1;
    }
    return id;
}
