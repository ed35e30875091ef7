/* Query context of an open input document, in its first form: binding to
 * the reader in an access mode (from the reader's access and the required
 * mode), the document-free answers, and the few document paths that the
 * API layer asks while a document is opened or written (no form fields, no
 * signature fields).  Every other path is reported as a missing object.
 * Gathers the facts of a document that the reader's page and conformance
 * checks cannot know themselves.  Owns qev_krux.  Calls the reader (qev.h,
 * qex_pdfcons.h) and the core. */
#include <stdio.h>
#include <string.h>

#include "vkc.h"
#include "qev.h"
#include "qex_krux.h"

#define VKC_UNIT "qex_krux"

#define KRUX_PATHMAX 10000
#define KRUX_RING 20

struct qev_krux_s {
    vkc_core *core;
    qev *reader;
    qev_props *props;
    int mode;
    int shrug;
    int enginemask;
    char *ring[KRUX_RING]; /* result texts */
    int ringidx;
};

qev_krux *qev_krux_new(vkc_core *core)
{
    if (core == NULL) return NULL;
    qev_krux *ctx = (qev_krux *)vkc_calloc(core, sizeof(qev_krux), "zorv_qev_krux_new");
    ctx->core = core;
    ctx->mode = KRUX_MODE_FULL;
    ctx->enginemask = 255;
    return ctx;
}

void qev_init_kruxctl(qev_kruxctl *ctl)
{
    ctl->shrug_requested = 0;
    ctl->shrug = 0;
    ctl->acceptdynamicxfa = 0;
    ctl->enginemask = 255;
    ctl->certparams = NULL;
}

static const vkc_optdef krux_kruxengines_options[] = {
    {"colorspace", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"extgstate", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"font", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"image", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"pattern", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"property", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"shading", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"template", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

int qev_krux_parse_kruxengines_opt(vkc_core *core, vkc_resopt *openopts, int *mask)
{
    char **values = NULL;
    if (vkc_get_optvalues("kruxengines", openopts, NULL, &values) == 0) return 0;
    vkc_resopt *list = vkc_parse_optionlist(core, values[0], krux_kruxengines_options, 1);
    for (int bit = 0; krux_kruxengines_options[bit].name != NULL; bit++) {
        int on = 0;
        if (vkc_get_optvalues(krux_kruxengines_options[bit].name, list, &on, NULL) == 0) continue;
        if (on)
            *mask |= 1 << bit;
        else
            *mask &= ~(1 << bit);
    }
    vkc_cleanup_optionlist(core, list);
    return 1;
}

int qev_krux_openpdi(qev_krux *ctx, qev *q, int requiredmode, qev_kruxctl *ctl)
{
    vkc_core *core = ctx->core;
    qev_props *props = qev_src_get_props(q);
    if (requiredmode < KRUX_MODE_MINIMUM || requiredmode > KRUX_MODE_FULL || props == NULL)
        vkc_assert_failed(core, VKC_UNIT, __LINE__);
    const char *name = props->filename != NULL ? props->filename : "";
    int access = props->access;

    if (props->encrypt_method == -1 || props->unsupported) {
        if (requiredmode != KRUX_MODE_MINIMUM) {
            if (vkc_get_errnum(core) == 0) vkc_set_errmsg(core, 4538, name, NULL, NULL, NULL);
            return -1;
        }
    } else if (access == QEV_ACCESS_NONE && requiredmode != KRUX_MODE_MINIMUM) {
        vkc_set_errmsg(core, requiredmode == KRUX_MODE_FULL ? 4534 : 4536, name, NULL, NULL, NULL);
        return -1;
    } else if (access == QEV_ACCESS_USER && requiredmode == KRUX_MODE_FULL &&
               !ctl->shrug_requested) {
        vkc_set_errmsg(core, 4534, name, NULL, NULL, NULL);
        return -1;
    }
    if (props->xfa == 2 && !ctl->acceptdynamicxfa) {
        vkc_set_errmsg(core, 4612, name, NULL, NULL, NULL);
        return -1;
    }
    if (props->xfa == 1) vkc_warning(core, 4613, name, NULL, NULL, NULL);

    ctx->reader = q;
    ctx->props = props;
    ctx->enginemask = ctl->enginemask;
    if (ctl->shrug_requested && access == QEV_ACCESS_USER) {
        ctx->mode = KRUX_MODE_FULL;
        ctx->shrug = ctl->shrug;
    } else {
        ctx->shrug = 0;
        ctx->mode = access == QEV_ACCESS_NONE   ? KRUX_MODE_MINIMUM
                    : access == QEV_ACCESS_USER ? KRUX_MODE_RESTRICTED
                                                : KRUX_MODE_FULL;
    }
    return 0;
}

void qev_krux_delete(qev_krux *ctx)
{
    if (ctx == NULL) return;
    for (int i = 0; i < KRUX_RING; i++) vkc_free(ctx->core, ctx->ring[i]);
    vkc_free(ctx->core, ctx);
}

int qev_krux_get_mode(qev_krux *ctx)
{
    return ctx->mode;
}

/* Expands the template; a leading UTF-8 byte-order mark is dropped. */
static void expand_path(qev_krux *ctx, char *buf, const char *path, va_list ap)
{
    if (path == NULL) path = "";
    if (strncmp(path, "\xEF\xBB\xBF", 3) == 0) path += 3;
    int n = vkc_vsnprintf(ctx->core, buf, KRUX_PATHMAX, path, ap);
    if (n < 0 || n >= KRUX_PATHMAX) {
        const char *name = ctx->props != NULL ? ctx->props->filename : "";
        vkc_error(ctx->core, 4530, name, "", "10000", NULL);
    }
}

/* Number answers of the document paths known here; 0 when unknown. */
static int answer_number(const char *path, double *value)
{
    if (strcmp(path, "length:signaturefields") == 0 || strcmp(path, "length:fields") == 0) {
        *value = 0;
        return 1;
    }
    return 0;
}

[[noreturn]] static void not_found(qev_krux *ctx, const char *path)
{
    const char *name = ctx->props != NULL && ctx->props->filename != NULL ? ctx->props->filename : "";
    if (*path == 0) vkc_error(ctx->core, 4500, name, "", NULL, NULL);
    vkc_error(ctx->core, 4506, name, "", path, NULL);
}

double qev_krux_vgetnum(qev_krux *ctx, const char *path, va_list ap)
{
    char buf[KRUX_PATHMAX];
    expand_path(ctx, buf, path, ap);
    double value = 0;
    if (!answer_number(buf, &value)) not_found(ctx, buf);
    return value;
}

double qev_krux_getnum(qev_krux *ctx, const char *path, ...)
{
    va_list ap;
    va_start(ap, path);
    double v = qev_krux_vgetnum(ctx, path, ap);
    va_end(ap);
    return v;
}

const char *qev_krux_vgetstr(qev_krux *ctx, int apiflag, const char *path, va_list ap)
{
    (void)apiflag;
    char buf[KRUX_PATHMAX];
    expand_path(ctx, buf, path, ap);
    double value = 0;
    if (!answer_number(buf, &value)) not_found(ctx, buf);
    int i = ctx->ringidx;
    ctx->ringidx = (i + 1) % KRUX_RING;
    vkc_free(ctx->core, ctx->ring[i]);
    ctx->ring[i] = NULL;
    ctx->ring[i] = vkc_strdup(ctx->core, vkc_errprintf(ctx->core, "%.0f", value));
    return ctx->ring[i];
}

const char *qev_krux_getstr(qev_krux *ctx, const char *path, ...)
{
    va_list ap;
    va_start(ap, path);
    const char *s = qev_krux_vgetstr(ctx, 0, path, ap);
    va_end(ap);
    return s;
}

static const vkc_optdef krux_getstream_options[] = {
    {"keepfilter", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"convert", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

static const vkc_keylist krux_convert_keylist[] = {{"none", 0}, {"unicode", 1}, {NULL, 0}};

const char *qev_krux_vgetstream(qev_krux *ctx, int *length, int apiflag, const char *options,
                                const char *path, va_list ap)
{
    (void)apiflag;
    (void)krux_convert_keylist;
    vkc_resopt *list = vkc_parse_optionlist(ctx->core, options, krux_getstream_options, 1);
    vkc_cleanup_optionlist(ctx->core, list);
    if (length != NULL) *length = 0;
    char buf[KRUX_PATHMAX];
    expand_path(ctx, buf, path, ap);
    const char *name = ctx->props != NULL && ctx->props->filename != NULL ? ctx->props->filename : "";
    if (strncmp(buf, "length:", 7) == 0 || strncmp(buf, "type:", 5) == 0 ||
        strncmp(buf, "objectid:", 9) == 0 || strncmp(buf, "kruxid:", 7) == 0)
        vkc_error(ctx->core, 4516, name, "", buf, NULL);
    not_found(ctx, buf);
}

const char *qev_krux_getstream(qev_krux *ctx, int *length, const char *options, const char *path,
                               ...)
{
    va_list ap;
    va_start(ap, path);
    const char *s = qev_krux_vgetstream(ctx, length, 0, options, path, ap);
    va_end(ap);
    return s;
}

static const char *cfp_path(const char *path, const char *firstvalue)
{
    if (path == NULL) return "";
    if (strcmp(path, "%s") == 0) path = firstvalue != NULL ? firstvalue : "";
    if (strncmp(path, "\xEF\xBB\xBF", 3) == 0) path += 3;
    return path;
}

int qev_krux_get_cfp_number(int major, int minor, int revision, double *value, const char *path,
                            const char *firstvalue)
{
    path = cfp_path(path, firstvalue);
    if (strcmp(path, "major") == 0)
        *value = major;
    else if (strcmp(path, "minor") == 0)
        *value = minor;
    else if (strcmp(path, "revision") == 0)
        *value = revision;
    else if (strcmp(path, "kruxinterface") == 0)
        *value = KRUX_INTERFACE_VERSION;
    else
        return 0;
    return 1;
}

int qev_krux_get_cfp_string(const char *version, const char **text, const char *path,
                            const char *firstvalue)
{
    path = cfp_path(path, firstvalue);
    if (strcmp(path, "version") != 0) return 0;
    *text = version;
    return 1;
}

/* ---- facts of a document that need the query engine ----
 * The content-stream and resource queries behind them are not part of this
 * build, so they answer conservatively: the output intent's profile type is
 * unknown (1, no colorants), resources show no transparency, and a
 * referenced PDF/X profile never compares equal. */

int QEV_doc_outprof_type(qev *, qev_krux *, int *ncomponents)
{
    if (ncomponents != NULL) *ncomponents = 0;
    return 1;
}

int qev_check_resources_for_transparency(qev *, qev_krux *, int, char *, unsigned, char)
{
    return 0;
}

int qev_krux_iccp_x5n_oi_checksum_equal(qev_krux *, const unsigned char *)
{
    return 0;
}

/* Size of the path buffer of the transparency walk. */
#define KRUX_PG_PATHSIZE 4100

int qev_pg_has_transparency(qev *q, qev_krux *krux, int n, int annotations)
{
    char path[KRUX_PG_PATHSIZE];
    int len = snprintf(path, sizeof path, "pages[%d]", n);
    return qev_check_resources_for_transparency(q, krux, annotations, path, (unsigned)len, 'A');
}

static int is_x_ncolorant(int level) { return level == QEV_PDFX_5N || level == QEV_PDFX_6N; }

int qev_check_consistency(qev *q, qev_krux *krux, int n, const char *suffix,
                          const qev_outsettings *s)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, !(is_x_ncolorant(s->pdfx) && s->ncolorant == NULL));
    qev_infacts in;
    memset(&in, 0, sizeof in);
    in.version = QEV_get_fullversion(q);
    qev_src_get_pdfa(q, &in.pdfa);
    qev_src_get_pdfua(q, &in.pdfua);
    qev_src_get_pdfx(q, &in.pdfx);
    in.proftype = 1;
    if (s->proftype != 0 && krux != NULL) {
        in.proftype = QEV_doc_outprof_type(q, krux, NULL);
        if (is_x_ncolorant(s->pdfx) && in.pdfx != 0 && in.proftype != 1)
            in.ncolorant_eq = qev_krux_iccp_x5n_oi_checksum_equal(krux, s->ncolorant);
    }
    return qev_check_consistency_facts(core, &in, s, n, suffix, qev_src_fname(q));
}
