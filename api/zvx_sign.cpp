/* Signature options of the library object: the option tables of
 * ZORV_prepare_signature and its nested lists (field, policy, time stamps,
 * OCSP, CRL), their defaults and clean-up (zvx_sigopts with its two field
 * records, the embedded sigparms and its six option blocks), and the
 * preparation of the signer.  Owns zvx_sigopts.  Calls the core (option
 * lists, text conversion, file search), the document table, the reader and
 * query context of a visualization document, and the digital-ID parser,
 * network transports, option blocks and signer of ds_sign.h. */
#include <limits.h>
#include <math.h>
#include <string.h>

#include <openssl/crypto.h>

#include "vkc.h"
#include "zvx_api.h"

#define VKC_UNIT "zvx_sign"

/* ====================================================================== */
/* Option tables                                                          */
/* ====================================================================== */

/* The rectangle value that asks for a size taken from the visualization page. */
#define ZVX_RECT_ADAPT (-2147483647.0)

/* Codes of the position keywords; integers are percentages. */
#define ZVX_POS_LEFT 1000
#define ZVX_POS_RIGHT 1100
#define ZVX_POS_BOTTOM 2000
#define ZVX_POS_TOP 2100
#define ZVX_POS_CENTER 50

/* Longest password line a password file may hold. */
#define ZVX_PASSWORDLINE_MAX 1024

static const vkc_keylist zvx_engine_keys[] = {
    {"builtin", CU_DI_ENGINE_BUILTIN}, {"pkcs#11", CU_DI_ENGINE_PKCS11}, {NULL, 0}};
static const vkc_keylist zvx_sigtype_keys[] = {{"cms", 1}, {"cades", 2}, {NULL, 0}};
static const vkc_keylist zvx_conformance_keys[] = {{"acrobat", 0}, {"extended", 1}, {NULL, 0}};
static const vkc_keylist zvx_certification_keys[] = {
    {"none", 0}, {"nochanges", 1}, {"formfilling", 2}, {"formsandannotations", 3}, {NULL, 0}};
static const vkc_keylist zvx_ltv_keys[] = {{"none", 1}, {"try", 2}, {"full", 3}, {NULL, 0}};
static const vkc_keylist zvx_validate_keys[] = {{"none", 0}, {"formal", 1}, {"full", 2}, {NULL, 0}};
static const vkc_keylist zvx_rsaencoding_keys[] = {{"pkcs#1", 0}, {"pss", 1}, {NULL, 0}};
static const vkc_keylist zvx_hash_keys[] = {
    {"sha1", 1}, {"sha256", 2}, {"sha384", 3}, {"sha512", 4}, {NULL, 0}};
static const vkc_keylist zvx_commitmenttype_keys[] = {
    {"none", 0},     {"origin", 1},   {"receipt", 2},  {"delivery", 3},
    {"sender", 4},   {"approval", 5}, {"creation", 6}, {NULL, 0}};
static const vkc_keylist zvx_position_keys[] = {
    {"left", ZVX_POS_LEFT},   {"bottom", ZVX_POS_BOTTOM}, {"center", ZVX_POS_CENTER},
    {"right", ZVX_POS_RIGHT}, {"top", ZVX_POS_TOP},       {NULL, 0}};
static const vkc_keylist zvx_rect_keys[] = {{"adapt", (int)ZVX_RECT_ADAPT}, {NULL, 0}};

/* The nested lists timestamp, doctimestamp, ocsp and crl and their
 * sub-option source carry network options with passwords: they are secret
 * as a whole, so that no call log or message shows them and their text is
 * wiped with the parsed list; only the keyword "none", which switches one
 * off, is no secret.  The password file's name is masked too. */
static const vkc_keylist zvx_sublist_keys[] = {{"none", 0}, {NULL, 0}};

const vkc_optdef zvx_sign_options[] = {
    {"signature", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"digitalid", VKC_OT_STRING, 0, 1, 1, 0.0, 65535.0, NULL},
    {"engine", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_engine_keys},
    {"password", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0.0, 65535.0, NULL},
    {"passwordfile", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 1.0, 1024.0, NULL},
    {"sigtype", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_sigtype_keys},
    {"conformance", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_conformance_keys},
    {"field", VKC_OT_STRING, 0, 1, 1, 0.0, 65535.0, NULL},
    {"contactinfo", VKC_OT_STRING, 0, 1, 1, 1.0, 65535.0, NULL},
    {"location", VKC_OT_STRING, 0, 1, 1, 1.0, 65535.0, NULL},
    {"reason", VKC_OT_STRING, 0, 1, 1, 1.0, 65535.0, NULL},
    {"policy", VKC_OT_STRING, VKC_OPT_EQUALSEP, 1, 1, 0.0, 65535.0, NULL},
    {"certification", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_certification_keys},
    {"preventchanges", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"cmssize", VKC_OT_INTEGER, 0, 1, 1, 0.0, 2147483647.0, NULL},
    {"timestampsize", VKC_OT_INTEGER, 0, 1, 1, 0.0, 2147483647.0, NULL},
    {"rootcertdir", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"rootcertfile", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"certfile", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"crldir", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"crlfile", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"timestamp", VKC_OT_STRING, VKC_OPT_EQUALSEP | VKC_OPT_SECRET, 1, 1, 0.0, 65535.0, zvx_sublist_keys},
    {"doctimestamp", VKC_OT_STRING, VKC_OPT_EQUALSEP | VKC_OPT_SECRET, 1, 1, 0.0, 65535.0, zvx_sublist_keys},
    {"ocsp", VKC_OT_STRING, VKC_OPT_EQUALSEP | VKC_OPT_SECRET, 1, 1, 0.0, 65535.0, zvx_sublist_keys},
    {"crl", VKC_OT_STRING, VKC_OPT_EQUALSEP | VKC_OPT_SECRET, 1, 1, 0.0, 65535.0, zvx_sublist_keys},
    {"ltv", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_ltv_keys},
    {"dss", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"validate", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_validate_keys},
    {"rsaencoding", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_rsaencoding_keys},
    {"update", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

static const vkc_optdef zvx_field_options[] = {
    {"name", VKC_OT_STRING, 0, 1, 1, 1.0, 65535.0, NULL},
    {"fillexisting", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"page", VKC_OT_INTEGER, 0, 1, 1, 1.0, 2147483647.0, NULL},
    {"position", VKC_OT_INTEGER, 0, 1, 2, 0.0, 100.0, zvx_position_keys},
    {"rect", VKC_OT_DOUBLE, VKC_OPT_KEEPRAW, 4, 4, -1e18, 1e18, zvx_rect_keys},
    {"visdoc", VKC_OT_DOCUMENTHANDLE, 0, 1, 1, 0.0, 0.0, NULL},
    {"vispage", VKC_OT_INTEGER, 0, 1, 1, 1.0, 2147483647.0, NULL},
    {"tooltip", VKC_OT_STRING, 0, 1, 1, 1.0, 65535.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

static const vkc_optdef zvx_policy_options[] = {
    {"oid", VKC_OT_STRING, VKC_OPT_REQUIRED, 1, 1, 1.0, 65535.0, NULL},
    {"uri", VKC_OT_STRING, 0, 1, 1, 1.0, 65535.0, NULL},
    {"notice", VKC_OT_STRING, 0, 1, 1, 1.0, 200.0, NULL},
    {"commitmenttype", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_commitmenttype_keys},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

static const vkc_optdef zvx_sigtimestamp_options[] = {
    {"source", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 1.0, 1024.0, NULL},
    {"hash", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_hash_keys},
    {"critical", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"policy", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

static const vkc_optdef zvx_doctimestamp_options[] = {
    {"source", VKC_OT_STRING, VKC_OPT_SECRET | VKC_OPT_REQUIRED, 1, 1, 1.0, 1024.0, NULL},
    {"hash", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_hash_keys},
    {"policy", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

static const vkc_optdef zvx_ocsp_options[] = {
    {"source", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0.0, 1024.0, NULL},
    {"critical", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"nonce", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"hash", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_hash_keys},
    {"freshness", VKC_OT_INTEGER, 0, 1, 1, 0.0, 2147483647.0, NULL},
    {"maxclockskew", VKC_OT_INTEGER, 0, 1, 1, 0.0, 2147483647.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

static const vkc_optdef zvx_crl_options[] = {
    {"filename", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"source", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0.0, 1024.0, NULL},
    {"critical", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

/* ====================================================================== */
/* Defaults and clean-up                                                  */
/* ====================================================================== */

static void sigfield_init(vkc_core *core, zvx_sigfield *f)
{
    memset(f, 0, sizeof *f);
    f->visdoc = -1;
    f->vispage = 1;
    f->vispage_id = -1;
    f->pagewidth = -1;
    f->pageheight = -1;
    f->posx = 50;
    f->posy = 50;
    vkc_bs_boot(core, &f->signername);
    f->page = 1;
}

static void free_text(vkc_core *core, char **text)
{
    vkc_free(core, *text);
    *text = NULL;
}

static void sigfield_cleanup(vkc_core *core, zvx_sigfield *f)
{
    free_text(core, &f->contactinfo);
    free_text(core, &f->location);
    free_text(core, &f->reason);
    free_text(core, &f->tooltip);
    vkc_bs_shutdown(&f->signername);
}

/* The six option blocks of time stamps, OCSP and CRLs: always present
 * while the options exist, so that the signing units never meet a missing
 * block, only one without transport. */
static void init_blocks(vkc_core *core, sigparms *sp)
{
    const char *fn = "zvx_init_sigopts";
    sp->ts_sig = (ds_ts_opts *)vkc_malloc(core, sizeof(ds_ts_opts), fn);
    ds_ts_init_tsopts(sp->ts_sig);
    sp->ts_doc = (ds_ts_opts *)vkc_malloc(core, sizeof(ds_ts_opts), fn);
    ds_ts_init_tsopts(sp->ts_doc);
    sp->ocsp_signer = (ds_ocsp_opts *)vkc_malloc(core, sizeof(ds_ocsp_opts), fn);
    ds_ocsp_init_opts(sp->ocsp_signer);
    sp->ocsp_chain = (ds_ocsp_opts *)vkc_malloc(core, sizeof(ds_ocsp_opts), fn);
    ds_ocsp_init_opts(sp->ocsp_chain);
    sp->crl_signer = (ds_crl_opts *)vkc_malloc(core, sizeof(ds_crl_opts), fn);
    ds_crl_init_opts(sp->crl_signer);
    sp->crl_chain = (ds_crl_opts *)vkc_malloc(core, sizeof(ds_crl_opts), fn);
    ds_crl_init_opts(sp->crl_chain);
}

static void cleanup_blocks(vkc_core *core, sigparms *sp)
{
    if (sp->ts_sig != NULL) ds_ts_cleanup_tsopts(core, sp->ts_sig);
    if (sp->ts_doc != NULL) ds_ts_cleanup_tsopts(core, sp->ts_doc);
    if (sp->ocsp_signer != NULL) ds_ocsp_cleanup_opts(core, sp->ocsp_signer);
    if (sp->ocsp_chain != NULL) ds_ocsp_cleanup_opts(core, sp->ocsp_chain);
    if (sp->crl_signer != NULL) ds_crl_cleanup_opts(core, sp->crl_signer);
    if (sp->crl_chain != NULL) ds_crl_cleanup_opts(core, sp->crl_chain);
    vkc_free(core, sp->ts_sig);
    vkc_free(core, sp->ts_doc);
    vkc_free(core, sp->ocsp_signer);
    vkc_free(core, sp->ocsp_chain);
    vkc_free(core, sp->crl_signer);
    vkc_free(core, sp->crl_chain);
    sp->ts_sig = sp->ts_doc = NULL;
    sp->ocsp_signer = sp->ocsp_chain = NULL;
    sp->crl_signer = sp->crl_chain = NULL;
}

void zvx_init_sigopts(ZORV *p)
{
    vkc_core *core = p->core;
    zvx_sigopts *s = &p->sig;
    ds_sm_pkcs11_mod *keep = s->sp.pkcs11;
    memset(s, 0, sizeof *s);
    s->sp.pkcs11 = keep;
    s->page = 1;
    sigfield_init(core, &s->sigfield);
    sigfield_init(core, &s->tsfield);
    s->nextfieldnumber = 1;
    s->logglevel = vkc_logg_getlevel(core, VKC_LC_ZORV);
    ds_init_sigparms(core, &s->sp, p->cu, NTWK_USERAGENT);
    /* Every download of the signing run (CA issuers too) counts libcurl's
     * start for this object, released when the object is deleted. */
    s->sp.curl_started = &p->curl_up;
    init_blocks(core, &s->sp);
}

void zvx_cleanup_sigopts(ZORV *p)
{
    vkc_core *core = p->core;
    zvx_sigopts *s = &p->sig;
    free_text(core, &s->fieldname);
    free_text(core, &s->recttext);
    free_text(core, &s->outfieldname);
    sigfield_cleanup(core, &s->sigfield);
    sigfield_cleanup(core, &s->tsfield);
    cleanup_blocks(core, &s->sp);
    ds_cleanup_sigparms(core, &s->sp);
}

/* ====================================================================== */
/* Helpers of the parsers                                                 */
/* ====================================================================== */

/* 1 when a nested list is given as the keyword "none" (any case). */
static int is_none(const char *value)
{
    return value != NULL && vkc_stricmp(value, "none") == 0;
}

/* The value of a text option converted to UTF-8 in core memory (the
 * caller owns it); NULL when the option is absent. */
static char *text_value(vkc_core *core, vkc_resopt *list, const char *name, int flags)
{
    const char *s = vkc_opt_string(list, name);
    if (s == NULL) return NULL;
    if (vkc_is_lastopt_utf8(list)) flags |= VKC_CONV_UTF8INPUT;
    return vkc_convert_name(core, s, 0, flags);
}

/* The file name of an option in core memory (the caller owns it). */
static void file_value(vkc_resopt *list, const char *name, char **target)
{
    char *s = vkc_get_opt_filename(name, list, 0);
    if (s == NULL) return;
    vkc_free(list->core, *target);
    *target = s;
}

/* ====================================================================== */
/* Field                                                                  */
/* ====================================================================== */

/* Applies the one or two values of option position to the field record. */
static void apply_position(zvx_sigfield *f, const int *values, int count)
{
    double pos[2] = {0, 0};
    for (int i = 0; i < count; i++) {
        switch (values[i]) {
        case ZVX_POS_LEFT: pos[0] = 0; break;
        case ZVX_POS_RIGHT: pos[0] = 100; break;
        case ZVX_POS_BOTTOM: pos[1] = 0; break;
        case ZVX_POS_TOP: pos[1] = 100; break;
        default: pos[i] = values[i]; break;
        }
    }
    if (count == 1) pos[1] = pos[0];
    f->posx = pos[0];
    f->posy = pos[1];
}

/* Opens the visualization page of the field record's document and reads
 * its size. */
static void open_vispage(ZORV *p, zvx_sigfield *f)
{
    vkc_core *core = p->core;
    zvx_pdoc *d = zvx_check_dochandle(p, f->visdoc);
    if (d->props->access < QEV_ACCESS_MASTER)
        vkc_error(core, 5068, d->props->filename != NULL ? d->props->filename : "", NULL, NULL,
                  NULL);
    vkc_id id = (vkc_id)QEV_open_page(d->reader, f->vispage);
    if (id < 0) vkc_rethrow(core);
    f->vispage_id = id;
    f->pagewidth = qev_krux_getnum(d->krux, "pages[%d]/width", f->vispage - 1);
    f->pageheight = qev_krux_getnum(d->krux, "pages[%d]/height", f->vispage - 1);
}

static double size_or_zero(double d)
{
    return fabs(d) < 1e-6 ? 0.0 : d;
}

/* Checks the rectangle and derives sizes given as adapt from the
 * visualization page (pw, ph; have_vis 0 without a visualization
 * document).  Raises 5191 to 5193. */
static void check_rect(vkc_core *core, double *r, int have_vis, double pw, double ph)
{
    int ax = (r[0] == ZVX_RECT_ADAPT) + (r[2] == ZVX_RECT_ADAPT);
    int ay = (r[1] == ZVX_RECT_ADAPT) + (r[3] == ZVX_RECT_ADAPT);
    double w = size_or_zero(r[2] - r[0]);
    double h = size_or_zero(r[3] - r[1]);

    if ((ax == 0 && w == 0) || (ay == 0 && h == 0)) {
        if (!have_vis && r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0) return;
        vkc_error(core, 5191, NULL, NULL, NULL, NULL);
    }
    if (ax == 0 && ay == 0) return;
    if (!have_vis) vkc_error(core, 5192, NULL, NULL, NULL, NULL);
    if (ax == 2 || ay == 2) vkc_error(core, 5193, NULL, NULL, NULL, NULL);
    /* A page whose size the query could not tell gives no proportions:
     * the derived rectangle would be infinite or negative. */
    if (!(pw > 0) || !(ph > 0)) vkc_error(core, 5191, NULL, NULL, NULL, NULL);

    if (ax == 1 && ay == 1) {
        w = pw;
        h = ph;
    } else if (ax == 1) {
        w = h * pw / ph;
    } else {
        h = w * ph / pw;
    }
    if (r[0] == ZVX_RECT_ADAPT) r[0] = r[2] - w;
    if (r[2] == ZVX_RECT_ADAPT) r[2] = r[0] + w;
    if (r[1] == ZVX_RECT_ADAPT) r[1] = r[3] - h;
    if (r[3] == ZVX_RECT_ADAPT) r[3] = r[1] + h;
    if (size_or_zero(r[2] - r[0]) == 0 || size_or_zero(r[3] - r[1]) == 0)
        vkc_error(core, 5191, NULL, NULL, NULL, NULL);
}

/* The rectangle check under the message prefix that names the rectangle
 * (and the field); the prefix goes away on every way out. */
static void check_rect_prefixed(ZORV *p, double *rect)
{
    vkc_core *core = p->core;
    zvx_sigopts *s = &p->sig;
    zvx_sigfield *f = &s->sigfield;
    if (s->fieldname != NULL)
        vkc_push_errmsg(core, 5196, s->recttext, s->fieldname, NULL, NULL);
    else
        vkc_push_errmsg(core, 5190, s->recttext, NULL, NULL, NULL);
    VKC_TRY(core)
    {
        check_rect(core, rect, f->visdoc >= 0, f->pagewidth, f->pageheight);
    }
    if (VKC_CATCH(core)) {
        vkc_pop_errmsg(core);
        vkc_rethrow(core);
    }
    vkc_pop_errmsg(core);
}

static void parse_field(ZORV *p, const char *optlist)
{
    vkc_core *core = p->core;
    zvx_sigopts *s = &p->sig;
    zvx_sigfield *f = &s->sigfield;
    vkc_resopt *list = vkc_parse_optionlist(core, optlist, zvx_field_options, 1);

    s->fieldname = text_value(core, list, "name", 0);
    vkc_get_optvalues("fillexisting", list, &s->fillexisting, NULL);
    vkc_get_optvalues("page", list, &s->page, NULL);

    if (p->visdoc >= 0) f->visdoc = p->visdoc;
    vkc_get_optvalues("visdoc", list, &f->visdoc, NULL);
    vkc_get_optvalues("vispage", list, &f->vispage, NULL);
    if (f->visdoc >= 0) open_vispage(p, f);

    int *pos = NULL;
    int npos = vkc_get_optvalues("position", list, NULL, &pos);
    if (npos > 0) apply_position(f, pos, npos);

    double rect[4];
    if (vkc_get_optvalues("rect", list, rect, NULL) > 0) {
        s->recttext = (char *)vkc_save_lastopt(list, 4);
        check_rect_prefixed(p, rect);
        memcpy(s->rect, rect, sizeof rect);
    }
    f->tooltip = text_value(core, list, "tooltip", 0);
    vkc_cleanup_optionlist(core, list);
}

/* ====================================================================== */
/* Policy                                                                 */
/* ====================================================================== */

static void parse_policy(ZORV *p, const char *optlist)
{
    vkc_core *core = p->core;
    sigparms *sp = &p->sig.sp;
    vkc_resopt *list = vkc_parse_optionlist(core, optlist, zvx_policy_options, 1);
    const char *s;
    if ((s = vkc_opt_string(list, "oid")) != NULL) sp->policy_oid = vkc_strdup(core, s);
    if ((s = vkc_opt_string(list, "uri")) != NULL) sp->policy_uri = vkc_strdup(core, s);
    sp->policy_notice = text_value(core, list, "notice", 0);
    vkc_get_optvalues("commitmenttype", list, &sp->commitmenttype, NULL);
    vkc_cleanup_optionlist(core, list);
}

/* ====================================================================== */
/* Password                                                               */
/* ====================================================================== */

/* Replaces the password by the first line of the password file. */
static void read_passwordfile(ZORV *p, const char *filename, char **password)
{
    vkc_core *core = p->core;
    vkc_file *file = vkc_fsearch_fopen(core, filename, NULL, "password ",
                                       VKC_FILE_READ | VKC_FILE_BINARY);
    if (file == NULL) vkc_rethrow(core);
    char line[ZVX_PASSWORDLINE_MAX + 2];
    if (vkc_fgetline(line, (int)sizeof line, file) == NULL) line[0] = 0;
    vkc_fclose(file);
    size_t n = strlen(line);
    if (n > ZVX_PASSWORDLINE_MAX) {
        OPENSSL_cleanse(line, sizeof line);
        vkc_error(core, 5172, filename, "1024", NULL, NULL);
    }
    if (*password != NULL) {
        OPENSSL_cleanse(*password, strlen(*password));
        vkc_free(core, *password);
        *password = NULL;
    }
    /* The copy is made before the line is wiped; a failing allocation
     * leaves the line on the stack only until the next call overwrites it. */
    *password = (char *)vkc_malloc(core, n + 1, "zvx_read_passwordfile");
    memcpy(*password, line, n + 1);
    OPENSSL_cleanse(line, sizeof line);
}

/* The password (option or file) in the core's password text form into
 * sigparms.  Raises 5170 and 5172. */
static void take_password(ZORV *p, vkc_resopt *list, int engine)
{
    vkc_core *core = p->core;
    sigparms *sp = &p->sig.sp;
    int havepw = vkc_opt_given(list, "password");
    int utf8 = havepw && vkc_is_lastopt_utf8(list);
    const char *pwfile = vkc_opt_string(list, "passwordfile");
    if (engine == CU_DI_ENGINE_BUILTIN && havepw == (pwfile != NULL))
        vkc_error(core, 5170, NULL, NULL, NULL, NULL);

    /* sp->password holds the raw text until it is converted, so that a
     * raise on the way leaves it to the clean-up, which wipes it. */
    if (havepw) sp->password = vkc_strdup(core, vkc_opt_string(list, "password"));
    if (pwfile != NULL) {
        char *name = vkc_get_opt_filename("passwordfile", list, 0);
        VKC_TRY(core)
        {
            read_passwordfile(p, name, &sp->password);
        }
        if (VKC_CATCH(core)) {
            vkc_free(core, name);
            vkc_rethrow(core);
        }
        vkc_free(core, name);
        utf8 = 0;
    }
    if (sp->password == NULL) return;
    char *raw = sp->password;
    sp->password = NULL;
    char *volatile converted = NULL;
    VKC_TRY(core)
    {
        converted = vkc_convert_name(core, raw, 0,
                                     VKC_CONV_PASSWORD | (utf8 ? VKC_CONV_UTF8INPUT : 0));
    }
    volatile int failed = VKC_CATCH(core);
    OPENSSL_cleanse(raw, strlen(raw));
    vkc_free(core, raw);
    if (failed) vkc_rethrow(core);
    sp->password = converted;
}

/* ====================================================================== */
/* Time stamps, OCSP and CRLs                                             */
/* ====================================================================== */

/* A transport of the library object: user agent "ZORV DS", 15 seconds,
 * server verification on, libcurl started for this object. */
static ntwk_transport *new_transport(ZORV *p, int purpose, const char *label)
{
    ntwk_transport *t =
        ntwk_transport_new(p->core, purpose, p->sig.sp.useragent, label, NTWK_TIMEOUT_MS, 1);
    ntwk_set_transport_started(t, &p->curl_up);
    return t;
}

/* The sub-list of doctimestamp (document) or timestamp (signature) into
 * its block, with a new transport configured from source. */
static void parse_timestamp(ZORV *p, ds_ts_opts *b, const char *optlist, int document)
{
    vkc_core *core = p->core;
    b->transport = document ? new_transport(p, NTWK_PURPOSE_DOCTS, NTWK_LABEL_DOCTS)
                            : new_transport(p, NTWK_PURPOSE_SIGTS, NTWK_LABEL_SIGTS);
    vkc_resopt *list = vkc_parse_secret_optionlist(
        core, optlist, document ? zvx_doctimestamp_options : zvx_sigtimestamp_options);
    const char *source = vkc_opt_string(list, "source");
    if (source != NULL) ntwk_parse_network_optlist(core, b->transport, source, NTWK_OPT_URL);
    vkc_get_optvalues("hash", list, &b->hash, NULL);
    b->critical = 1;
    if (!document) vkc_get_optvalues("critical", list, &b->critical, NULL);
    const char *policy = vkc_opt_string(list, "policy");
    if (policy != NULL) b->policy = vkc_strdup(core, policy);
    vkc_cleanup_optionlist(core, list);
}

void zvx_get_ocsp_opts(ZORV *p, ds_ocsp_opts *b, const char *optlist, int critical)
{
    vkc_core *core = p->core;
    b->critical = critical;
    if (b->transport == NULL) b->transport = new_transport(p, NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP);
    vkc_resopt *list = vkc_parse_secret_optionlist(core, optlist, zvx_ocsp_options);
    const char *source = vkc_opt_string(list, "source");
    if (source != NULL) ntwk_parse_network_optlist(core, b->transport, source, NTWK_OPT_URL);
    vkc_get_optvalues("critical", list, &b->critical, NULL);
    vkc_get_optvalues("nonce", list, &b->nonce, NULL);
    int hash = 0;
    if (vkc_get_optvalues("hash", list, &hash, NULL) > 0) {
        const char *name = vkc_get_keyword(hash, zvx_hash_keys);
        if (hash != 1 && p->sig.sp.conformance != 1)
            vkc_error(core, 5222, name, NULL, NULL, NULL);
        if (hash != 1) vkc_warning(core, 5163, name, NULL, NULL, NULL);
        b->hash = hash;
    }
    vkc_get_optvalues("freshness", list, &b->freshness, NULL);
    vkc_get_optvalues("maxclockskew", list, &b->maxclockskew, NULL);
    vkc_cleanup_optionlist(core, list);
}

void zvx_get_crl_opts(ZORV *p, ds_crl_opts *b, const char *optlist, int critical)
{
    vkc_core *core = p->core;
    b->critical = critical;
    vkc_resopt *list = vkc_parse_secret_optionlist(core, optlist, zvx_crl_options);
    file_value(list, "filename", &b->file);
    if (b->file == NULL && b->transport == NULL)
        b->transport = new_transport(p, NTWK_PURPOSE_CRL, NTWK_LABEL_CRL);
    const char *source = vkc_opt_string(list, "source");
    if (source != NULL) {
        if (b->file != NULL) vkc_error(core, 1450, "source", "filename", NULL, NULL);
        ntwk_parse_network_optlist(core, b->transport, source, NTWK_OPT_URL);
    }
    vkc_get_optvalues("critical", list, &b->critical, NULL);
    vkc_cleanup_optionlist(core, list);
}

/* The transport of the block for the other chain certificates: a copy of
 * the signer block's without URL (each certificate's own address is used)
 * and with any authentication method.  The revocation code reaches an
 * address taken from a certificate only through a copy without the server
 * credentials. */
static void use_chain_transport(ZORV *p, ntwk_transport **chain, const ntwk_transport *signer)
{
    ntwk_transport *t = ntwk_transport_clone(p->core, signer);
    ntwk_set_transport_url(p->core, t, NULL);
    ntwk_set_httpauth(t, NTWK_AUTH_ANY);
    ntwk_transport_delete(p->core, *chain);
    *chain = t;
}

static void parse_ocsp(ZORV *p, const char *value)
{
    sigparms *sp = &p->sig.sp;
    if (is_none(value)) return;
    if (value == NULL) {
        zvx_get_ocsp_opts(p, sp->ocsp_signer, "source={}", 0);
        zvx_get_ocsp_opts(p, sp->ocsp_chain, "source={}", 0);
        return;
    }
    zvx_get_ocsp_opts(p, sp->ocsp_signer, value, 1);
    zvx_get_ocsp_opts(p, sp->ocsp_chain, "source={}", 0);
    sp->ocsp_chain->nonce = sp->ocsp_signer->nonce;
    sp->ocsp_chain->hash = sp->ocsp_signer->hash;
    use_chain_transport(p, &sp->ocsp_chain->transport, sp->ocsp_signer->transport);
}

static void parse_crl(ZORV *p, const char *value)
{
    sigparms *sp = &p->sig.sp;
    if (is_none(value)) return;
    if (value == NULL) {
        zvx_get_crl_opts(p, sp->crl_signer, "source={}", 0);
        zvx_get_crl_opts(p, sp->crl_chain, "source={}", 0);
        return;
    }
    zvx_get_crl_opts(p, sp->crl_signer, value, 1);
    zvx_get_crl_opts(p, sp->crl_chain, "source={}", 0);
    if (sp->crl_signer->transport == NULL) return;
    use_chain_transport(p, &sp->crl_chain->transport, sp->crl_signer->transport);
}

/* ====================================================================== */
/* Preparation                                                            */
/* ====================================================================== */

/* Steps 2 to 15 of the preparation: everything they allocate lands in the
 * signature options, so a raise leaves nothing behind that the clean-up
 * does not know.  Returns 0 when signing was switched off. */
static int parse_sign_options(ZORV *p, const char *optlist)
{
    vkc_core *core = p->core;
    zvx_sigopts *s = &p->sig;
    sigparms *sp = &s->sp;
    vkc_resopt *list = vkc_parse_optionlist(core, optlist, zvx_sign_options, 1);

    int signature = 1;
    vkc_get_optvalues("signature", list, &signature, NULL);
    if (!signature) {
        s->update_requested = 0;
        vkc_cleanup_optionlist(core, list);
        return 0;
    }
    s->update_requested = 1;
    vkc_get_optvalues("update", list, &s->update_requested, NULL);

    /* digital ID and signature type */
    int engine = CU_DI_ENGINE_BUILTIN;
    vkc_get_optvalues("engine", list, &engine, NULL);
    const char *digitalid = vkc_opt_string(list, "digitalid");
    if (digitalid != NULL) {
        int threadsafe = 1;
        cu_di_digitalid_opts(p->cu, engine, 0, digitalid, &sp->digitalid, &threadsafe);
        if (sp->pkcs11 != NULL) ds_sm_pkcs11_mod_set_thread_safety(sp->pkcs11, threadsafe);
        sp->sigtype = 2;
        vkc_get_optvalues("sigtype", list, &sp->sigtype, NULL);
        s->sigfield.kind = sp->sigtype == 1 ? 1 : 2;
    } else if (vkc_opt_given(list, "sigtype")) {
        vkc_warning(core, 1430, "sigtype", NULL, NULL, NULL);
    }
    vkc_get_optvalues("conformance", list, &sp->conformance, NULL);

    /* field */
    const char *field = vkc_opt_string(list, "field");
    if (field != NULL && digitalid == NULL) {
        vkc_warning(core, 1430, "field", NULL, NULL, NULL);
    } else if (field != NULL) {
        parse_field(p, field);
    } else if (digitalid != NULL && p->visdoc >= 0) {
        vkc_error(core, 5197, NULL, NULL, NULL, NULL);
    }

    /* texts of the signature dictionary, policy, sizes, files */
    s->sigfield.contactinfo = text_value(core, list, "contactinfo", 0);
    s->sigfield.location = text_value(core, list, "location", 0);
    s->sigfield.reason = text_value(core, list, "reason", 0);
    const char *policy = vkc_opt_string(list, "policy");
    if (policy != NULL && !is_none(policy)) {
        if (s->sigfield.reason != NULL) vkc_error(core, 1450, "reason", "policy", NULL, NULL);
        parse_policy(p, policy);
    }
    int size = 0;
    if (vkc_get_optvalues("cmssize", list, &size, NULL) > 0) sp->cmssize = (size_t)size;
    if (vkc_get_optvalues("timestampsize", list, &size, NULL) > 0) sp->timestampsize = (size_t)size;
    file_value(list, "rootcertdir", &sp->rootcertdir);
    file_value(list, "rootcertfile", &sp->rootcertfile);
    file_value(list, "certfile", &sp->certfile);
    file_value(list, "crldir", &sp->crldir);
    file_value(list, "crlfile", &sp->crlfile);

    /* document time stamp */
    const char *doctimestamp = vkc_opt_string(list, "doctimestamp");
    if (doctimestamp != NULL && !is_none(doctimestamp)) {
        parse_timestamp(p, sp->ts_doc, doctimestamp, 1);
        s->tsfield.kind = 3;
    }

    /* long-term validation */
    vkc_get_optvalues("ltv", list, &sp->ltv, NULL);
    sp->dss = sp->sigtype == 2;
    vkc_get_optvalues("dss", list, &sp->dss, NULL);
    if (s->sigfield.reason != NULL && sp->commitmenttype != 0)
        vkc_error(core, 1450, "reason", "commitmenttype", NULL, NULL);

    /* signature time stamp: without the option the transport still
     * exists, without URL and not critical, for an authority the signer
     * certificate may name */
    const char *timestamp = vkc_opt_string(list, "timestamp");
    if (timestamp == NULL) {
        sp->ts_sig->transport = new_transport(p, NTWK_PURPOSE_SIGTS, NTWK_LABEL_SIGTS);
        sp->ts_sig->critical = 0;
    } else if (!is_none(timestamp)) {
        parse_timestamp(p, sp->ts_sig, timestamp, 0);
    }
    if (sp->ltv == 0) sp->ltv = 2;

    /* revocation sources */
    parse_ocsp(p, vkc_opt_string(list, "ocsp"));
    parse_crl(p, vkc_opt_string(list, "crl"));

    /* certification, validation */
    vkc_get_optvalues("certification", list, &sp->certification, NULL);
    if (vkc_get_optvalues("preventchanges", list, &sp->preventchanges, NULL) > 0 &&
        sp->certification == 0)
        vkc_warning(core, 1430, "preventchanges", NULL, NULL, NULL);
    int validate_given = vkc_get_optvalues("validate", list, &sp->validate, NULL) > 0;
    if (sp->ltv == 3) {
        if (validate_given && sp->validate != 2)
            vkc_warning(core, 1436, "validate", "ltv", NULL, NULL);
        sp->validate = 2;
    }
    vkc_get_optvalues("rsaencoding", list, &sp->rsaencoding, NULL);

    /* the secret last */
    if (digitalid != NULL)
        take_password(p, list, engine);
    else if (s->tsfield.kind != 3)
        vkc_error(core, 1428, "digitalid", NULL, NULL, NULL);
    vkc_cleanup_optionlist(core, list);
    return 1;
}

/* Builds the signer name: the common name, then the e-mail address in
 * angle brackets (after a blank when there is a name). */
static void set_signername(vkc_bs *bs, const char *cn, const char *email)
{
    vkc_bs_shorten(bs, 0);
    if (cn != NULL) vkc_bs_puts(bs, cn);
    if (email == NULL) return;
    if (cn != NULL) vkc_bs_puts(bs, " ");
    vkc_bs_puts(bs, "<");
    vkc_bs_puts(bs, email);
    vkc_bs_puts(bs, ">");
}

int zvx_digsig_init(ZORV *p)
{
    vkc_core *core = p->core;
    sigparms *sp = &p->sig.sp;
    char *cn = NULL, *email = NULL;
    if (!ds_init(sp, &cn, &email)) return 0;
    /* the names are core memory of ours from here on */
    char *volatile vcn = cn;
    char *volatile vemail = email;
    VKC_TRY(core)
    {
        set_signername(&p->sig.sigfield.signername, vcn, vemail);
        if (sp->loglevel > 0 && sp->expiration != NULL)
            cu_ossl_log_asn1_time(sp->cu, "\tSignature parameters are valid for signing until ",
                                  sp->expiration, "\n");
    }
    volatile int failed = VKC_CATCH(core);
    vkc_free(core, vcn);
    vkc_free(core, vemail);
    if (failed) vkc_rethrow(core);
    return 1;
}

int zvx__prepare_signature(ZORV *p, const char *optlist)
{
    vkc_core *core = p->core;
    zvx_sigopts *s = &p->sig;

    ds_shutdown(core, &s->sp);
    s->sp.state = 0;
    zvx_cleanup_sigopts(p);
    zvx_init_sigopts(p);

    volatile int signing = 0;
    VKC_TRY(core)
    {
        signing = parse_sign_options(p, optlist);
    }
    if (VKC_CATCH(core)) {
        zvx_cleanup_sigopts(p);
        zvx_init_sigopts(p);
        vkc_rethrow(core);
    }
    if (!signing) return 1;

    s->sp.state = 1;
    s->signer_ready = zvx_digsig_init(p);
    if (!s->signer_ready) {
        s->sp.state = 3;
        return -1;
    }
    return 1;
}
