/* Signature fields of an output document: field names, the signature field
 * with its widget and appearance (a page template of the visualization
 * document), the document-time-stamp field, the signature dictionaries with
 * their placeholders, the signing section and the field-tree walks that
 * exclude old signature values.  Owns the per-document field state of the
 * library object.  Calls the page templates (qex_xobj), the object copier,
 * the reader's objects and page tree, the writer and the core. */
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "zvx_sigfield.h"
#include "qex_copy.h"
#include "qex_page.h"
#include "qex_pages.h"
#include "qex_xobj.h"

#define VKC_UNIT "zvx_sigfield"

/* Prefix of generated field names. */
static const char sig_field_prefix[] = "Signature";

/* Blanks reserved for the last /ByteRange number and its bracket. */
#define BYTERANGE_BLANKS 12

static int digsig_logg_on(ZORV *p, int level)
{
    return p->sig.sp.loglevel > level;
}

/* ===================================================================== */
/* Per-document state and field names                                      */
/* ===================================================================== */

void zvx_init_outdoc_doc_sigparms(ZORV *p)
{
    zvx_cleanup_outdoc_doc_sigparms(p);
    p->sig.nextfieldnumber = 1;
    p->sig.fillexisting_in_effect = p->sig.fillexisting;
}

void zvx_cleanup_outdoc_doc_sigparms(ZORV *p)
{
    if (p->sig.outfieldname != NULL) vkc_free(p->core, p->sig.outfieldname);
    p->sig.outfieldname = NULL;
}

void zvx_init_outdoc_sig_sigparms(zvx_sigfield *field)
{
    field->rect_usable = 0;
    for (int i = 0; i < 4; i++) field->rect[i] = 0;
    field->page = 1;
}

int zvx_make_unique_sig_field_number(ZORV *p, const char *name)
{
    size_t n = sizeof sig_field_prefix - 1;

    if (name == NULL || strncmp(name, sig_field_prefix, n) != 0) return p->sig.nextfieldnumber;
    /* A number that does not fit an int cannot be the base of the next
     * one: "Signature99999999999" changes nothing. */
    errno = 0;
    char *end = NULL;
    long v = strtol(name + n, &end, 10);
    if (end == name + n || errno == ERANGE || v < INT_MIN || v >= INT_MAX)
        return p->sig.nextfieldnumber;
    if (v >= p->sig.nextfieldnumber) p->sig.nextfieldnumber = (int)v + 1;
    return p->sig.nextfieldnumber;
}

static void set_outfieldname(ZORV *p, const char *name)
{
    char *copy = vkc_strdup(p->core, name);
    zvx_cleanup_outdoc_doc_sigparms(p);
    p->sig.outfieldname = copy;
}

/* A new field's name: generated when none is set (always for a document
 * time stamp), else the requested one, which raises the numbering. */
static const char *make_field_name(ZORV *p, int generate)
{
    if (generate || p->sig.outfieldname == NULL || p->sig.outfieldname[0] == 0) {
        if (p->sig.nextfieldnumber == INT_MAX) vkc_assert_failed(p->core, VKC_UNIT, __LINE__);
        char buf[64];
        snprintf(buf, sizeof buf, "%s%d", sig_field_prefix, p->sig.nextfieldnumber);
        set_outfieldname(p, buf);
        ZLOGG(p, 2, "\tUnique field name \"%s\" created\n", buf);
        p->sig.nextfieldnumber++;
    }
    zvx_make_unique_sig_field_number(p, p->sig.outfieldname);
    return p->sig.outfieldname;
}

/* A rectangle as "%g %g %g %g". */
static const char *rect_text(ZORV *p, const double r[4])
{
    return vkc_errprintf(p->core, "%g %g %g %g", r[0], r[1], r[2], r[3]);
}

static int rect_option_given(ZORV *p)
{
    return p->sig.recttext != NULL;
}

void zvx_check_sig_rect(ZORV *p, qev *q, zvx_sigfield *field)
{
    double r[4] = {0, 0, 0, 0};
    int n = 0;

    if (qev_src_ctok(q) == QEV_T_REF) qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
    qev_src_ntok(q);
    while (!qev_src_end_arr(q)) {
        if (n < 4 && qev_isnumber(qev_src_ctok(q)))
            r[n++] = qev_src_rval(q);
        qev_src_skip_obj(q, NULL);
    }
    /* Fewer than four numbers make no rectangle. */
    if (n < 4) r[0] = r[1] = r[2] = r[3] = 0;
    field->rect_usable = fabs(r[2] - r[0]) >= 1e-6 && fabs(r[3] - r[1]) >= 1e-6;
    if (field->rect_usable && !rect_option_given(p)) {
        vkc_rect nr;
        vkc_rect_init(&nr, r[0], r[1], r[2], r[3]);
        vkc_rect_normalize(&nr);
        field->rect[0] = nr.llx;
        field->rect[1] = nr.lly;
        field->rect[2] = nr.urx;
        field->rect[3] = nr.ury;
    }
}

/* ===================================================================== */
/* Geometry of the field                                                   */
/* ===================================================================== */

typedef struct sig_fit_s {
    int known;
    vkc_matrix matrix; /* places the template in the appearance */
} sig_fit;

static int rect_is_zero(const double r[4])
{
    return r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0;
}

/* The field's rectangle in default user space of its page, the fit of
 * the visualization page (element size vw x vh, 0 unknown) and the
 * page's CropBox. */
static void transform_sig_rect(ZORV *p, qev *q, zvx_sigfield *field, double vw, double vh,
                               vkc_rect *out, sig_fit *fit, vkc_rect *cropbox)
{
    qev_page *pg = qev_get_page(q, field->page);

    if (pg == NULL) vkc_error(p->core, 5158, vkc_errprintf(p->core, "%d", field->page), NULL, NULL, NULL);
    if (cropbox != NULL) qev_pg_getbox(q, cropbox, pg, QEV_BOX_CROP);
    if (fit != NULL) {
        fit->known = 0;
        vkc_identity_matrix(&fit->matrix);
    }
    if (rect_is_zero(field->rect)) {
        vkc_rect_init(out, 0, 0, 0, 0);
        return;
    }
    vkc_rect r;
    vkc_rect_init(&r, field->rect[0], field->rect[1], field->rect[2], field->rect[3]);
    if (!field->rect_usable || rect_option_given(p)) {
        /* Given in the visible coordinate system of the page. */
        vkc_matrix m, inv;
        qev_pg_matrix(q, &m, pg, QEV_BOX_VISIBLE, NULL, 0);
        vkc_invert_matrix(p->core, &inv, &m);
        vkc_rect_transform(&inv, &r, out);
    } else {
        *out = r;
    }
    vkc_rect_normalize(out);
    if (fit == NULL || vw <= 0 || vh <= 0) return;

    int rot = qev_pg_get_Rotate(pg);
    vkc_fitbox fb;
    memset(&fb, 0, sizeof fb);
    fb.viewport[2] = out->urx - out->llx;
    fb.viewport[3] = out->ury - out->lly;
    fb.window[2] = vw;
    fb.window[3] = vh;
    fb.position[0] = field->posx / 100.0;
    fb.position[1] = field->posy / 100.0;
    if (rot == 90 || rot == 270) {
        fb.window[2] = vh;
        fb.window[3] = vw;
        fb.position[0] = field->posy / 100.0;
        fb.position[1] = field->posx / 100.0;
    }
    fb.fitmethod = vkc_fit_meet;
    vkc_window2viewport(&fb);
    fit->known = 1;
    fit->matrix = fb.matrix;
    ZLOGG(p, 2, "\t\tvisdoc embedtrafo=%g,%g,%g,%g,%g,%g\n", fb.matrix.a, fb.matrix.b, fb.matrix.c,
          fb.matrix.d, fb.matrix.e, fb.matrix.f);
}

/* Appearance stream appid of width w and height h: empty when it is its
 * own template, else drawing the template through the fit matrix. */
static void make_app_stream(ZORV *p, vkc_id appid, vkc_id templ, const vkc_matrix *m, double w,
                            double h)
{
    vkc_output *out = p->writer;

    vkc_begin_stream_obj(out, appid, 0, 0, VKC_STREAM_COMPRESS | VKC_STREAM_ENCRYPT);
    vkc_printf(out, "/Subtype/Form/BBox[0 0 %f %f]", w, h);
    if (appid != templ) {
        vkc_puts(out, "/Resources<</XObject<<");
        vkc_name_objref(out, "/I0", templ);
        vkc_puts(out, ">>>>");
    }
    vkc_begin_stream_data(out);
    if (appid != templ)
        vkc_printf(out, "%f %f %f %f %f %f cm\n/I0 Do\n", m->a, m->b, m->c, m->d, m->e, m->f);
    vkc_end_stream_obj(out, NULL);
}

/* The appearance of a field: -1 none, else the object /AP /N names.
 * *app gets the number of a new appearance stream to write (-1 none). */
static vkc_id choose_appearance(ZORV *p, int pdfa, vkc_id templ, const sig_fit *fit, vkc_id *app)
{
    *app = -1;
    if (templ < 0) {
        if (pdfa != 1 && pdfa != 2) return -1;
        *app = vkc_alloc_id(p->writer);
        return *app;
    }
    if (fit->known && vkc_is_identity_matrix(&fit->matrix)) return templ;
    *app = vkc_alloc_id(p->writer);
    return *app;
}

/* ===================================================================== */
/* Signature dictionary and placeholder                                    */
/* ===================================================================== */

void zvx_reserve_sig_contents(ZORV *p, ds_sig_content_params *params)
{
    vkc_output *out = p->writer;
    static const char zeros[] = "0000000000000000000000000000000000000000000000000000000000000000";
    uint64_t left;

    vkc_puts(out, "\n/Contents<");
    params->range1_end = (uint64_t)vkc_tell_out(out) - 1;
    if (digsig_logg_on(p, 0))
        vkc_logg(p->core, "\tReserving %zu bytes for PKCS#7 container of size %zu at offset 0x%llX\n",
                 (size_t)(2 * params->reserved), (size_t)params->reserved,
                 (unsigned long long)params->range1_end);
    /* Written as they are: the placeholder is never encrypted. */
    for (left = 2 * params->reserved; left > 0;) {
        uint64_t n = left > sizeof zeros - 1 ? sizeof zeros - 1 : left;
        vkc_write(out, zeros, (int64_t)n);
        left -= n;
    }
    vkc_puts(out, ">");
    params->range2_start = (uint64_t)vkc_tell_out(out);
    vkc_puts(out, "\n/ByteRange");
    vkc_puts(out, "[");
    vkc_printf(out, "0 %lld %lld ", (long long)params->range1_end,
               (long long)params->range2_start);
    params->lastnum_pos = (uint64_t)vkc_tell_out(out);
    vkc_puts(out, "            ");
}

/* /Prop_Build with the Producer as application name. */
static void write_prop_build(ZORV *p)
{
    vkc_output *out = p->writer;
    vkc_puts(out, "/Prop_Build<</App<</Name");
    vkc_put_pdfname(out, vkc_bs_get_cptr(&p->producer), (int64_t)p->producer.len);
    vkc_puts(out, ">>>>");
}

static void put_optional_native(vkc_output *out, const char *key, const char *text)
{
    if (text == NULL || text[0] == 0) return;
    vkc_puts(out, key);
    vkc_put_nativestring(out, text);
}

/* The signature dictionary sigdict: never in an object stream, its
 * /Contents never encrypted. */
static void write_sig_dict(ZORV *p, zvx_sigfield *field, ds_sig_content_params *params,
                           vkc_id sigdict)
{
    vkc_output *out = p->writer;
    sigparms *sp = &p->sig.sp;

    vkc_channel_push_plain(out);
    vkc_begin_obj(out, sigdict);
    vkc_puts(out, "<<");
    write_prop_build(p);
    vkc_puts(out, "/Filter/Adobe.PPKLite/SubFilter");
    vkc_puts(out, field->kind == 1 ? "/adbe.pkcs7.detached" : "/ETSI.CAdES.detached");
    vkc_puts(out, "/Type/Sig");
    if (field->signername.len > 0) {
        vkc_puts(out, "/Name");
        vkc_put_pdftextstring(out, vkc_bs_get_cptr(&field->signername), (int)field->signername.len);
    }
    put_optional_native(out, "/ContactInfo", field->contactinfo);
    put_optional_native(out, "/Location", field->location);
    put_optional_native(out, "/Reason", field->reason);
    vkc_puts(out, "/M");
    vkc_put_pdftextstring(out, p->timestr, (int)strlen(p->timestr));
    if (digsig_logg_on(p, 0)) vkc_logg(p->core, "\tPDF time of signing: %s\n", p->timestr);
    if (sp->certification > 0) {
        vkc_puts(out, "/Reference[<</Type/SigRef/TransformMethod/DocMDP/TransformParams");
        vkc_printf(out, "<</Type/TransformParams/P %d/V/1.2>>", sp->certification);
        vkc_puts(out, ">>]");
    }
    zvx_reserve_sig_contents(p, params);
    vkc_puts(out, ">>");
    vkc_end_obj(out);
    vkc_channel_pop(out);
}

/* ===================================================================== */
/* Widget, page and fields                                                 */
/* ===================================================================== */

/* Output number and generation of input object n under copy mode. */
static vkc_id output_number(ZORV *p, qev *q, int64_t n, int mode, int *gen)
{
    *gen = 0;
    if (mode == QEV_COPY_KEEP) {
        /* An update changes the file's own objects: the second place of a
         * page listed twice is the page itself there. */
        *gen = qev_xref_get_gen(q, n);
        return qev_copy_keep_id(q, n, gen);
    }
    if (mode == QEV_COPY_MAPID) {
        VKC_ASSERT(p->core, p->plan->mapid != NULL);
        return p->plan->mapid(p->plan->mapid_ctx, n);
    }
    vkc_id mark = qex_plan_get_mark(p->plan, n);
    if (mark == 0) {
        mark = vkc_alloc_id(p->writer);
        qex_plan_put_mark(p->plan, n, mark);
    }
    return mark;
}

/* Whether widget i stands on the page written as object num, page number
 * pagenum: in an update every place of a page listed twice is that one
 * object, whose /Annots hold the widgets of each place. */
static int widget_on_page(ZORV *p, qev *q, const zvx_widgets *widgets, int i, int pagenum, int mode, vkc_id num)
{
    if (widgets->page[i] == pagenum) return 1;
    if (mode != QEV_COPY_KEEP) return 0;
    qev_page *other = qev_get_page(q, widgets->page[i]);
    int gen;
    return other != NULL && output_number(p, q, other->id, mode, &gen) == num;
}

/* The page of the field rewritten with the new widgets in /Annots. */
static void write_page_with_widgets(ZORV *p, qev *q, qev_page *pg, int pagenum,
                                    const zvx_widgets *widgets, int mode, vkc_id *num, int *gen)
{
    vkc_output *out = p->writer;
    qev_fileloc annots;

    /* An update names a page written in place by its new object from the
     * object that held it, written first: a place that no object of the
     * file holds is refused before any of the page is written.  A full
     * rewrite writes every such page so. */
    if (mode == QEV_COPY_KEEP) qev_write_place_holder(p->plan, out, pg->id);
    *num = output_number(p, q, pg->id, mode, gen);
    qev_src_loc_reset(&annots);
    if (!qev_src_goto_obj(q, pg->id) || qev_src_ctok(q) != QEV_T_DICTBEG)
        qev_error(q, 4354, NULL, NULL);
    vkc_begin_obj_gen(out, *num, *gen);
    vkc_puts(out, "<<");
    qev_src_ntok(q);
    qev_copy_keys keys;
    qev_copy_keys_begin(p->plan->q, &keys);
    while (qev_src_ctok(q) != QEV_T_DICTEND) {
        if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4356, NULL, NULL);
        if (qev_copy_skip_taken(p->plan->q, &keys)) continue;
        if (strcmp(qev_src_sval(q), "Annots") == 0) {
            qev_src_ntok(q);
            qev_src_get_loc(q, &annots);
            qev_src_skip_obj(q, NULL);
            continue;
        }
        if (qev_page_skip_key(q, out, pg->id, mode)) continue;
        qev_copy_pair(out, p->plan, mode);
    }
    qev_copy_keys_end(&keys);
    qev_page_put_parent(p->plan, out, pg->id, mode);
    vkc_puts(out, "/Annots[");
    if (qev_src_loc_valid(&annots)) {
        qev_src_set_loc(q, &annots);
        if (qev_src_ctok(q) == QEV_T_REF) qev_src_deref(q, NULL);
        if (qev_src_ctok(q) != QEV_T_NULL) {
            if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
            qev_src_ntok(q);
            while (!qev_src_end_arr(q)) qev_copy_obj(out, p->plan, mode, QEV_COPYF_BLANK);
        }
    }
    for (int i = 0; i < widgets->count; i++)
        if (widget_on_page(p, q, widgets, i, pagenum, mode, *num)) vkc_objref(out, widgets->id[i]);
    vkc_puts(out, "]>>");
    vkc_end_obj(out);
}

/* The widget annotation (field and widget in one object) of a new field,
 * with its page rewritten; templ -1 for none. */
static void make_sig_widget(ZORV *p, qev *q, int pdfa, zvx_sigfield *field, const char *name,
                            vkc_id sigdict, vkc_id widget, vkc_id templ, double vw, double vh,
                            const zvx_widgets *widgets, int mode)
{
    vkc_output *out = p->writer;
    qev_page *pg = qev_get_page(q, field->page);
    vkc_rect r;
    sig_fit fit;
    vkc_id app, ap, pagenum;
    int pagegen;

    if (pg == NULL) vkc_error(p->core, 5158, vkc_errprintf(p->core, "%d", field->page), NULL, NULL, NULL);
    transform_sig_rect(p, q, field, vw, vh, &r, &fit, NULL);
    write_page_with_widgets(p, q, pg, field->page, widgets, mode, &pagenum, &pagegen);

    ap = choose_appearance(p, pdfa, templ, &fit, &app);
    vkc_begin_obj(out, widget);
    vkc_puts(out, "<</Type/Annot/Subtype/Widget/FT/Sig/F 132/T");
    vkc_put_nativestring(out, name);
    put_optional_native(out, "/TU", field->tooltip);
    vkc_printf(out, "/Rect[%f %f %f %f]", r.llx, r.lly, r.urx, r.ury);
    if (ap > 0) {
        vkc_puts(out, "/AP<<");
        vkc_name_objref(out, "/N", ap);
        vkc_puts(out, ">>");
    }
    vkc_name_objref2(out, "/P", pagenum, pagegen);
    vkc_name_objref(out, "/V", sigdict);
    vkc_puts(out, ">>");
    vkc_end_obj(out);
    if (app > 0)
        make_app_stream(p, app, templ < 0 ? app : templ, &fit.matrix, r.urx - r.llx, r.ury - r.lly);
    p->sigflags = 3;
}

/* An existing field filled: its entries copied, /Rect, /V, /AP and /TU
 * written anew where due. */
static void fill_existing_field(ZORV *p, qev *q, int pdfa, zvx_sigfield *field, vkc_id sigdict,
                                vkc_id fieldid, vkc_id existing, vkc_id templ, double vw,
                                double vh, int mode)
{
    vkc_output *out = p->writer;
    vkc_rect r;
    sig_fit fit;
    vkc_id app, ap;
    int gen = mode == QEV_COPY_KEEP ? qev_xref_get_gen(q, existing) : 0;
    int rect = rect_option_given(p);

    transform_sig_rect(p, q, field, vw, vh, &r, &fit, NULL);
    ap = choose_appearance(p, pdfa, templ, &fit, &app);
    if (mode == QEV_COPY_RENUMBER) qex_plan_put_mark(p->plan, existing, fieldid);
    if (!qev_src_goto_obj(q, existing) || qev_src_ctok(q) != QEV_T_DICTBEG)
        qev_error(q, 4354, NULL, NULL);
    vkc_begin_obj_gen(out, fieldid, gen);
    vkc_puts(out, "<<");
    qev_src_ntok(q);
    qev_copy_keys keys;
    qev_copy_keys_begin(p->plan->q, &keys);
    while (qev_src_ctok(q) != QEV_T_DICTEND) {
        if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4356, NULL, NULL);
        if (qev_copy_skip_taken(p->plan->q, &keys)) continue;
        const char *key = qev_src_sval(q);
        if ((rect && strcmp(key, "Rect") == 0) || strcmp(key, "V") == 0 ||
            (ap > 0 && strcmp(key, "AP") == 0) ||
            (field->tooltip != NULL && field->tooltip[0] != 0 && strcmp(key, "TU") == 0)) {
            qev_src_skip_entry(q);
            continue;
        }
        qev_copy_pair(out, p->plan, mode);
    }
    qev_copy_keys_end(&keys);
    if (rect) vkc_printf(out, "/Rect[%f %f %f %f]", r.llx, r.lly, r.urx, r.ury);
    vkc_name_objref(out, "/V", sigdict);
    if (ap > 0) {
        vkc_puts(out, "/AP<<");
        vkc_name_objref(out, "/N", ap);
        vkc_puts(out, ">>");
    }
    put_optional_native(out, "/TU", field->tooltip);
    vkc_puts(out, ">>");
    vkc_end_obj(out);
    if (app > 0)
        make_app_stream(p, app, templ < 0 ? app : templ, &fit.matrix, r.urx - r.llx, r.ury - r.lly);
    p->sigflags = 3;
}

/* A rectangle error raised behind the prefix that names the rectangle
 * option and the field. */
[[noreturn]] static void raise_rect_error(ZORV *p, const char *name, int number, const char *p1,
                                          const char *p2)
{
    vkc_core *core = p->core;
    const char *text = p->sig.recttext != NULL ? p->sig.recttext : "0 0 0 0";
    vkc_push_errmsg(core, 5196, text, name, NULL, NULL);
    VKC_TRY(core) { vkc_error(core, number, p1, p2, NULL, NULL); }
    if (VKC_CATCH(core)) {
        vkc_pop_errmsg(core);
        vkc_rethrow(core);
    }
    vkc_assert_failed(core, VKC_UNIT, __LINE__);
}

/* Visualization checks and the template; returns the template number or
 * -1, and the visualization page's size. */
static vkc_id make_template(ZORV *p, qev *q, zvx_sigfield *field, const char *name,
                            vkc_id existing, double *vw, double *vh)
{
    vkc_core *core = p->core;
    int visdoc = field->visdoc >= 0 ? field->visdoc : p->visdoc;
    int rect = rect_option_given(p);

    *vw = *vh = 0;
    if (visdoc < 0) {
        int usable = existing >= 0 && !rect && field->rect_usable;
        if ((!rect_is_zero(field->rect) && (rect || existing < 0)) || usable)
            vkc_error(core, 5195, rect_text(p, field->rect), name, NULL, NULL);
        return -1;
    }
    if (rect) {
        vkc_rect r, crop;
        transform_sig_rect(p, q, field, 0, 0, &r, NULL, &crop);
        if (!vkc_rect_contains(&crop, &r)) {
            double a[4] = {r.llx, r.lly, r.urx, r.ury}, b[4] = {crop.llx, crop.lly, crop.urx, crop.ury};
            raise_rect_error(p, name, 5194, rect_text(p, a), rect_text(p, b));
        }
    } else if (!(existing >= 0 && field->rect_usable)) {
        raise_rect_error(p, name, 5191, "0 0 0 0", NULL);
    }

    ZLOGG(p, 2, "\tAppearance of signature field \"%s\" will be created\n", name);
    zvx_pdoc *vd = zvx_check_dochandle(p, visdoc);
    qev_page *vpg = qev_get_page(vd->reader, field->vispage > 0 ? field->vispage : 1);
    if (vpg == NULL) vkc_error(core, 5158, vkc_errprintf(core, "%d", field->vispage), NULL, NULL, NULL);
    qev_page *fpg = qev_get_page(q, field->page);
    if (fpg == NULL) vkc_error(core, 5158, vkc_errprintf(core, "%d", field->page), NULL, NULL, NULL);

    qev_xobj_options opts;
    qev_init_xobj_options(&opts);
    opts.boxtype = QEV_BOX_VISIBLE;
    opts.srcversion = vd->props->version;
    opts.extrarot = -(double)qev_pg_get_Rotate(fpg);
    *vw = field->pagewidth > 0 ? field->pagewidth : vpg->width;
    *vh = field->pageheight > 0 ? field->pageheight : vpg->height;

    /* A plan of its own: the template's objects are numbered apart from
     * the copy marks of the document being signed. */
    qex_plan *plan = qex_plan_new(vd->reader);
    volatile int64_t id = -1;
    VKC_TRY(core) { id = QEV_make_template(plan, p->writer, vpg->id, &opts); }
    if (VKC_CATCH(core)) {
        qex_plan_delete(plan);
        vkc_rethrow(core);
    }
    qex_plan_delete(plan);
    if (id < 0) vkc_rethrow(core);
    return id;
}

void zvx_write_signature_field(ZORV *p, int doc, int pdfa, zvx_sigfield *field,
                               ds_sig_content_params *params, vkc_id sigdict, vkc_id fieldid,
                               vkc_id existing, zvx_widgets *widgets, int mode)
{
    vkc_core *core = p->core;
    qev *q = zvx_check_dochandle(p, doc)->reader;
    double vw, vh;

    if (field->kind != 1 && field->kind != 2) vkc_assert_failed(core, VKC_UNIT, __LINE__);
    const char *name = existing >= 0 && p->sig.outfieldname != NULL ? p->sig.outfieldname
                                                                     : make_field_name(p, 0);
    if (qev_get_page(q, field->page) == NULL)
        vkc_error(core, 5158, vkc_errprintf(core, "%d", field->page), NULL, NULL, NULL);
    vkc_id templ = make_template(p, q, field, name, existing, &vw, &vh);
    ZLOGG(p, 0, "\tSignature field \"%s\" will be created\n", name);

    if (existing < 0) {
        VKC_ASSERT(core, widgets->count < ZVX_MAXWIDGETS);
        widgets->id[widgets->count] = fieldid;
        widgets->page[widgets->count] = field->page;
        widgets->count++;
        make_sig_widget(p, q, pdfa, field, name, sigdict, fieldid, templ, vw, vh, widgets, mode);
    } else {
        fill_existing_field(p, q, pdfa, field, sigdict, fieldid, existing, templ, vw, vh, mode);
    }
    write_sig_dict(p, field, params, sigdict);
}

void zvx_write_docts_field(ZORV *p, int doc, int pdfa, zvx_sigfield *field,
                           ds_sig_content_params *params, vkc_id tsdict, vkc_id widget,
                           zvx_widgets *widgets, int mode)
{
    vkc_core *core = p->core;
    vkc_output *out = p->writer;
    qev *q = zvx_check_dochandle(p, doc)->reader;

    if (field->kind != 3) vkc_assert_failed(core, VKC_UNIT, __LINE__);
    const char *name = make_field_name(p, 1);
    ZLOGG(p, 2, "\tDocument timestamp field \"%s\" will be created\n", name);
    VKC_ASSERT(core, widgets->count < ZVX_MAXWIDGETS);
    field->page = 1;
    for (int i = 0; i < 4; i++) field->rect[i] = 0;
    widgets->id[widgets->count] = widget;
    widgets->page[widgets->count] = 1;
    widgets->count++;
    make_sig_widget(p, q, pdfa, field, name, tsdict, widget, -1, 0, 0, widgets, mode);

    vkc_channel_push_plain(out);
    vkc_begin_obj(out, tsdict);
    vkc_puts(out, "<<");
    write_prop_build(p);
    vkc_puts(out, "/Filter/Adobe.PPKLite/SubFilter/ETSI.RFC3161/Type/DocTimeStamp");
    zvx_reserve_sig_contents(p, params);
    vkc_puts(out, ">>");
    vkc_end_obj(out);
    vkc_channel_pop(out);
}

/* ===================================================================== */
/* Signing section                                                         */
/* ===================================================================== */

/* Patches the last /ByteRange number and runs the callback on the file
 * the signature parameters hold; the file is closed in every case. */
static int zvx_sign(ZORV *p, ds_sign_cb cb, ds_sig_content_params *params)
{
    vkc_core *core = p->core;
    sigparms *sp = &p->sig.sp;
    vkc_file *volatile file = sp->outfile;
    volatile int result = 0, rethrow = 0;

    if (file == NULL) vkc_assert_failed(core, VKC_UNIT, __LINE__);
    VKC_TRY(core)
    {
        long long len2 = (long long)(params->file_end - params->range2_start);
        ZLOGG(p, 0, "\tWriting length %lld of byte range 2 at offset 0x%llX\n", len2,
              (unsigned long long)params->lastnum_pos);
        char text[32];
        int k = snprintf(text, sizeof text, "%lld]", len2);
        VKC_ASSERT(core, k > 0 && k <= BYTERANGE_BLANKS);
        if (vkc_fseek(file, (int64_t)params->lastnum_pos, SEEK_SET) != 0) {
            vkc_set_fseek_errmsg(core, vkc_file_name(file));
        } else if (vkc_fwrite(text, 1, (size_t)k, file) != (size_t)k) {
            vkc_set_fwrite_errmsg(core, vkc_file_name(file));
        } else {
            /* Written before the byte ranges are read back for the digest. */
            vkc_fflush(file);
            ZLOGG(p, 0, "\tCalling signature creation function...\n");
            volatile int r = 0;
            VKC_TRY(core) { r = cb(core, sp, params); }
            if (VKC_CATCH(core)) {
                r = 0;
                if (vkc_needs_rethrow(core)) rethrow = 1;
            }
            if (r && !rethrow) {
                /* The signature's bytes, before a seek would write them
                 * and report a failure as one of its own. */
                vkc_fflush(file);
                ZLOGG(p, 0, "\tSeeking to end of file for subsequent writes...\n");
                if (vkc_fseek(file, 0, SEEK_END) != 0)
                    vkc_set_fseek_errmsg(core, vkc_file_name(file));
                else
                    result = 1;
            }
        }
    }
    if (VKC_CATCH(core)) {
        result = 0;
        if (vkc_needs_rethrow(core)) rethrow = 1;
    }
    sp->outfile = NULL;
    vkc_fclose(file);
    if (rethrow) vkc_rethrow(core);
    return result;
}

int zvx_sign_section(ZORV *p, ds_sign_cb cb, ds_sig_content_params *params)
{
    vkc_core *core = p->core;
    vkc_output *out = p->writer;
    vkc_file *file;

    VKC_ASSERT(core, cb != NULL);
    vkc_flush_stream(out);
    params->file_end = (uint64_t)vkc_tell_out(out);
    if (p->inmemory) {
        int64_t len = 0;
        const unsigned char *data = vkc_get_stream_contents(out, &len, 0);
        /* The whole document is still in the writer's buffer. */
        VKC_ASSERT(core, (uint64_t)len == params->file_end);
        file = vkc_fopen(core, "-- memory --", "PDF ", data, (size_t)len, VKC_FILE_UPDATE);
    } else {
        FILE *fp = vkc_output_get_fileptr(out);
        VKC_ASSERT(core, fp != NULL);
        /* The signature is made over what is read back: bytes that cannot
         * be written fail here, with the write's own cause. */
        vkc_fflush_checked(core, fp, p->outfilename);
        file = vkc_fopen_fp(core, p->outfilename, fp, VKC_FILE_UPDATE);
    }
    if (file == NULL) return 0;
    p->sig.sp.outfile = file;
    return zvx_sign(p, cb, params);
}

/* ===================================================================== */
/* Field-tree walks                                                        */
/* ===================================================================== */

/* Work item of a walk: a field reference, its depth, whether an ancestor
 * was a signature field, and where in the requested field name the
 * partial name of this field must stand (-1: its fully qualified name
 * cannot be the requested one). */
typedef struct walk_item_s {
    int64_t id;
    int top;
    int sig;
    int match;
} walk_item;

/* An iterative walk over /Root/AcroForm/Fields and the /Kids below; every
 * object is visited once, so a tree that refers back to itself ends. */
typedef struct field_walk_s {
    qev *q;
    walk_item *stack;
    int n, cap;
    unsigned char *visited; /* one bit per input object */
    int64_t size;
} field_walk;

static void walk_push(field_walk *w, int64_t id, int top, int sig, int match)
{
    vkc_core *core = w->q->core;
    if (id < 0 || id >= w->size) return;
    if (w->visited[id >> 3] & (1 << (id & 7))) return;
    w->visited[id >> 3] |= (unsigned char)(1 << (id & 7));
    if (w->n == w->cap) {
        w->cap = w->cap * 2;
        w->stack = (walk_item *)vkc_realloc_tmp(core, w->stack, (size_t)w->cap * sizeof(walk_item),
                                                "excl_traverse_field_tree");
    }
    w->stack[w->n].id = id;
    w->stack[w->n].top = top;
    w->stack[w->n].sig = sig;
    w->stack[w->n].match = match;
    w->n++;
}

/* Pushes the references of the array at the current token (reversed, so
 * that they come off the stack in array order); nulls are skipped, any
 * other element raises 4348. */
static void walk_push_array(field_walk *w, int top, int sig, int match)
{
    qev *q = w->q;
    int first = w->n;

    if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
    qev_src_ntok(q);
    while (!qev_src_end_arr(q)) {
        if (qev_src_ctok(q) == QEV_T_NULL) {
            qev_src_ntok(q);
            continue;
        }
        if (qev_src_ctok(q) != QEV_T_REF) qev_error(q, 4348, NULL, NULL);
        walk_push(w, qev_src_redirect(q, qev_src_off_t_val(q)), top, sig, match);
        qev_src_ntok(q);
    }
    for (int a = first, b = w->n - 1; a < b; a++, b--) {
        walk_item t = w->stack[a];
        w->stack[a] = w->stack[b];
        w->stack[b] = t;
    }
}

static int walk_begin(field_walk *w, qev *q)
{
    vkc_core *core = q->core;
    memset(w, 0, sizeof *w);
    w->q = q;
    if (!qev_src_goto_path(q, "/Root/AcroForm/Fields") || qev_src_ctok(q) == QEV_T_NULL) return 0;
    w->size = qev_xref_array_size(q);
    w->cap = 64;
    w->stack = (walk_item *)vkc_malloc_tmp(core, (size_t)w->cap * sizeof(walk_item), NULL, NULL,
                                           "excl_traverse_field_tree");
    w->visited = (unsigned char *)vkc_malloc_tmp(core, (size_t)(w->size / 8 + 1), NULL, NULL,
                                                 "excl_traverse_field_tree");
    memset(w->visited, 0, (size_t)(w->size / 8 + 1));
    return 1;
}

static void walk_end(field_walk *w)
{
    if (w->stack != NULL) vkc_free_tmp(w->q->core, w->stack);
    if (w->visited != NULL) vkc_free_tmp(w->q->core, w->visited);
    w->stack = NULL;
    w->visited = NULL;
}

/* At the field dictionary: its /Kids pushed when present. */
static void walk_kids(field_walk *w, const qev_fileloc *dict, int sig, int match)
{
    qev *q = w->q;
    qev_src_set_loc(q, dict);
    if (qev_src_search_dict(q, "Kids") && qev_src_ctok(q) != QEV_T_NULL) walk_push_array(w, 0, sig, match);
}

/* At a field dictionary: whether the field holds a value (for a signature
 * field, a signature). */
static int field_has_value(qev *q, const qev_fileloc *dict)
{
    qev_src_set_loc(q, dict);
    return qev_src_search_dict(q, "V") && qev_src_ctok(q) != QEV_T_NULL;
}

/* At a field dictionary: excludes the objects of /V and /Lock. */
static void exclude_sig_values(ZORV *p, qev *q, const qev_fileloc *dict)
{
    static const char *const keys[] = {"V", "Lock"};
    for (int k = 0; k < 2; k++) {
        qev_src_set_loc(q, dict);
        if (qev_src_search_dict_raw(q, keys[k]) && qev_src_ctok(q) == QEV_T_REF) {
            ZLOGG(p, 4, k == 0 ? "\tExcluding /V\n" : "\tExcluding /Lock\n");
            qev_src_exclude(q, qev_src_redirect(q, qev_src_off_t_val(q)));
        }
    }
}

/* The field at dict with the partial name t: chosen for signing?  A
 * requested name is compared with fully qualified names (the partial names
 * from the top down, joined by periods); without one, fillexisting takes
 * the first empty top-level signature field.  A field that holds a
 * signature is never signed again.  Returns where the kids' partial names
 * stand in the requested name, or -1. */
static int choose_field(ZORV *p, qev *q, const qev_fileloc *dict, const walk_item *it, int sig,
                        const char *t, vkc_id *found)
{
    const char *want = p->sig.outfieldname;

    if (want == NULL || want[0] == 0) {
        ZLOGG(p, 4, "\tNo fieldname provided for signature field\n");
        if (sig && p->sig.fillexisting_in_effect && *found < 0 && !field_has_value(q, dict)) {
            set_outfieldname(p, t);
            *found = it->id;
        } else {
            if (*found < 0) zvx_make_unique_sig_field_number(p, t);
            return -1;
        }
    } else if (it->match < 0) {
        /* the name was taken from a field chosen before */
        return -1;
    } else {
        const char *rest = want + it->match;
        size_t n = strlen(t);
        if (strncmp(rest, t, n) != 0) return -1;
        if (rest[n] == '.') return it->match + (int)n + 1;
        if (rest[n] != 0) return -1;
        ZLOGG(p, 4, "\tFound field with name '%s'\n", want);
        if (!sig) vkc_error(p->core, 5160, want, NULL, NULL, NULL);
        if (field_has_value(q, dict)) vkc_error(p->core, 5161, want, NULL, NULL, NULL);
        *found = it->id;
    }
    qev_src_set_loc(q, dict);
    if (qev_src_search_dict(q, "Rect") && qev_src_ctok(q) != QEV_T_NULL)
        zvx_check_sig_rect(p, q, &p->sig.sigfield);
    else
        p->sig.sigfield.rect_usable = 0;
    return -1;
}

/* One field of the signature-field walk; 1 when it is a signature field. */
static int visit_sigfield(ZORV *p, qev *q, field_walk *w, const walk_item *it, vkc_id *found)
{
    vkc_core *core = p->core;
    qev_fileloc dict;

    if (!qev_src_goto_obj(q, it->id) || qev_src_ctok(q) != QEV_T_DICTBEG) return 0;
    qev_src_get_loc(q, &dict);
    if (zvx_logg_on(p, 4)) qev_logg_loc(q, &dict, "\tChecking /Fields entry at ", "\n");
    int sig = it->sig;
    if (qev_src_search_dict(q, "FT") && qev_src_ctok(q) == QEV_T_NAME)
        sig = strcmp(qev_src_sval(q), "Sig") == 0;
    /* a kid without /T is a widget of this field and shares its name */
    volatile int match = it->match;
    if ((it->top || it->match >= 0) && p->sig.signer_ready) {
        qev_src_set_loc(q, &dict);
        if (qev_src_search_dict(q, "T") && qev_src_ctok(q) == QEV_T_STRING) {
            size_t len = 0;
            char *t = vkc_strdup(core, qev_src_sval_utf8(q, &len));
            ZLOGG(p, 4, "\tFound /T value '%s', outdoc_sigparms.fieldname %p\n", t,
                  (void *)p->sig.outfieldname);
            VKC_TRY(core) { match = choose_field(p, q, &dict, it, sig, t, found); }
            if (VKC_CATCH(core)) {
                vkc_free(core, t);
                vkc_rethrow(core);
            }
            vkc_free(core, t);
        }
    }
    if (sig) exclude_sig_values(p, q, &dict);
    qev_src_set_loc(q, &dict);
    if (qev_src_search_dict(q, "Kids") && qev_src_ctok(q) != QEV_T_NULL) {
        ZLOGG(p, 4, "\tExcluding signatures in /Kids\n");
        walk_kids(w, &dict, sig, match);
    }
    return sig;
}

int excl_traverse_sigfield_tree(ZORV *p, qev *q, vkc_id *found)
{
    vkc_core *core = p->core;
    field_walk w;
    volatile int count = 0;

    *found = -1;
    if (!walk_begin(&w, q)) return 0;
    const char *want = p->sig.outfieldname;
    int match = want != NULL && want[0] != 0 ? 0 : -1;
    VKC_TRY(core)
    {
        walk_push_array(&w, 1, 0, match);
        while (w.n > 0) {
            walk_item it = w.stack[--w.n];
            if (visit_sigfield(p, q, &w, &it, found)) count = count + 1;
        }
    }
    if (VKC_CATCH(core)) {
        walk_end(&w);
        vkc_rethrow(core);
    }
    walk_end(&w);
    return count;
}

int excl_traverse_field_tree(ZORV *p, qev *q)
{
    vkc_core *core = p->core;
    field_walk w;
    volatile int count = 0;

    if (!walk_begin(&w, q)) return 0;
    VKC_TRY(core)
    {
        walk_push_array(&w, 1, 0, -1);
        while (w.n > 0) {
            walk_item it = w.stack[--w.n];
            qev_fileloc dict;
            qev_src_exclude(q, it.id);
            count = count + 1;
            if (!qev_src_goto_obj(q, it.id) || qev_src_ctok(q) != QEV_T_DICTBEG) continue;
            qev_src_get_loc(q, &dict);
            walk_kids(&w, &dict, 0, -1);
        }
    }
    if (VKC_CATCH(core)) {
        walk_end(&w);
        vkc_rethrow(core);
    }
    walk_end(&w);
    return count;
}
