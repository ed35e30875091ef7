/* XMP metadata of an output document: the input's packet read under the
 * document's xmppolicy, the packet of new entries (modification date and
 * processing history), a custom XMP file given with the create option
 * metadata, and the merge and serialisation before the packet is written.
 * The packets hang in the library object's output state.  Calls the XMP
 * engine (vkx_xmp.h, vkx_xmlgen.h), the reader's input streams and the core. */
#include <string.h>

#include "zvx_xmp.h"
#include "qex_istream.h"
#include "qex_pdfcons.h"
#include "vkx_xmp.h"
#include "vkx_xmlgen.h"

#define VKC_UNIT "zvx_xmp"

#define NS_PDFAID "http://www.aiim.org/pdfa/ns/id/"
#define NS_PDFXID "http://www.npes.org/pdfx/ns/id/"
#define NS_PDFVTID "http://www.npes.org/pdfvt/ns/id/"
#define NS_PDFUAID "http://www.aiim.org/pdfua/ns/id/"
#define NS_XMPMM "http://ns.adobe.com/xap/1.0/mm/"

static const vkc_keylist validate_keylist[] = {
    {"none", 0}, {"xmp2004", 1}, {"xmp2005", 2}, {"pdfa1", 3}, {"pdfa2", 4}, {NULL, 0}};

const vkc_optdef zvx_custom_metadata_options[] = {
    {"filename", VKC_OT_STRING, VKC_OPT_REQUIRED, 1, 1, 1, 1024, NULL},
    {"validate", VKC_OT_KEYWORD, 0, 1, 1, 0, 0, validate_keylist},
    {NULL, 0, 0, 0, 0, 0, 0, NULL}};

/* Validation settings of the XMP engine: 1 no validation, 2 errors are
 * raised. */
#define XMP_VALIDATION_OFF 1
#define XMP_VALIDATION_ON 2
/* Packets made for an output document (with identifiers). */
#define XMP_MODE_OUTPUT 1
/* The packet holds element text as XML text, escaped as it is parsed, like
 * every value set later: the serialiser writes values as they are held,
 * and the Info synchronisation resolves the escapes once. */
#define XMP_ESCAPE_TEXT 1

/* The XMP engine's PDF/A level mask for a conformance level: 1 PDF/A-1,
 * 2 PDF/A-2 and PDF/A-3 (their XMP rules are the same), 0 for none.  The
 * engine's schema tables know only these two families.  PDF/A-4 gives 0
 * as well: it asks of its XMP no more than XMP itself does (no extension-
 * schema description for custom properties, pdfaid:rev as identification
 * property), so its packet is validated as plain XMP, like that of any
 * other standard that is kept. */
static int xmp_pdfa_level(int level)
{
    if (level >= QEV_PDFA_1A && level <= QEV_PDFA_1B) return 1;
    if (level >= QEV_PDFA_2A && level <= QEV_PDFA_3U) return 2;
    return 0;
}

static vkc_xmp_packet *new_packet(vkc_core *core)
{
    return vkc_xmp_create_packet(core, XMP_MODE_OUTPUT, 0, XMP_VALIDATION_OFF, 0, XMP_ESCAPE_TEXT);
}

/* The standard-mode bits of the input's claims. */
static uint32_t input_modes(zvx_pdoc *pdoc)
{
    uint32_t m = 0;
    if (pdoc->pdfa) m |= VKC_XMP_MODE_PDFA;
    if (pdoc->pdfx) m |= VKC_XMP_MODE_PDFX;
    if (pdoc->pdfvt) m |= VKC_XMP_MODE_PDFVT;
    if (pdoc->pdfua) m |= VKC_XMP_MODE_PDFUA;
    return m;
}

/* Reading the Metadata stream for the XMP engine.  The engine calls this
 * between its parser calls; a read failure of the stream is recorded and
 * ends the data, and the caller raises it afterwards. */
typedef struct xmp_reader_s {
    qev_istr *is;
    int failed;
} xmp_reader;

static int read_xmp_cb(void *opaque, char *buffer, int size)
{
    xmp_reader *r = (xmp_reader *)opaque;
    vkc_core *core = r->is->q->core;
    volatile int64_t n = 0;

    if (r->failed) return 0;
    VKC_TRY(core) { n = qev_istr_read(r->is, buffer, size); }
    if (VKC_CATCH(core)) {
        r->failed = 1;
        return 0;
    }
    return (int)n;
}

static void remove_dropped_ids(vkc_xmp_packet *pk, int dropa, int dropx, int dropua)
{
    if (dropa) vkc_xmp_remove_node_from_packet(pk, NS_PDFAID, NULL);
    if (dropx) {
        vkc_xmp_remove_node_from_packet(pk, NS_PDFXID, NULL);
        vkc_xmp_remove_node_from_packet(pk, NS_PDFVTID, NULL);
    }
    if (dropua) vkc_xmp_remove_node_from_packet(pk, NS_PDFUAID, NULL);
}

/* Parses the stream into the input packet; 0 when the XMP holds no element
 * and is skipped, 1 when parsed.  Exceptions pass. */
static int parse_input_xmp(ZORV *p, zvx_pdoc *pdoc, qev_istr *is, int *created)
{
    vkc_core *core = p->core;
    xmp_reader rd = {is, 0};
    volatile int skipped = 0;

    if (p->xmp_input != NULL) {
        vkc_xmp_set_validation(p->xmp_input, XMP_MODE_OUTPUT, 0, XMP_VALIDATION_OFF, 0);
    } else {
        p->xmp_input = new_packet(core);
        *created = 1;
    }
    vkc_xmp_switch_standard_mode(p->xmp_input, input_modes(pdoc), 1, 0);
    VKC_TRY(core)
    {
        vkc_xmp_add_xmlstream_to_packet(p->xmp_input, VKC_XMP_ORIGIN_INPUT, &rd, read_xmp_cb,
                                        "zvx_read_metadata");
        if (rd.failed) vkc_rethrow(core);
    }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        if (!vkc_xmp_is_fatal_error_to_skip_XMP(p->xmp_input)) vkc_rethrow(core);
        skipped = 1;
    }
    return !skipped;
}

void zvx_read_metadata(ZORV *p, int doc, int *dropa, int *dropx, int *dropua)
{
    vkc_core *core = p->core;
    zvx_pdoc *pdoc = zvx_check_dochandle(p, doc);
    qev *q = pdoc->reader;
    qev_istr *volatile is = NULL;
    volatile int created = 0;

    if (p->xmppolicy == 2) {
        if (p->xmp_input == NULL) p->xmp_input = new_packet(core);
        *dropa = *dropx = *dropua = 1;
        return;
    }
    if (!qev_src_goto_path(q, "/Root/Metadata") || qev_src_ctok(q) != QEV_T_DICTBEG) return;
    is = qev_istr_open(q, QEV_ISTR_KEEP_UNSUPPORTED);
    if (is == NULL) return;

    VKC_TRY(core)
    {
        int c = 0;
        int parsed = parse_input_xmp(p, pdoc, is, &c);
        created = c;
        qev_istr *done = is;
        is = NULL; /* before the close, which may raise */
        qev_istr_close(done);
        if (parsed) {
            int keep = (pdoc->pdfa && !*dropa) || (pdoc->pdfx && !*dropx) ||
                       (pdoc->pdfua && !*dropua);
            if (keep) {
                int level = *dropa ? 0 : xmp_pdfa_level(pdoc->pdfa);
                vkc_xmp_set_validation(p->xmp_input, XMP_MODE_OUTPUT, level, XMP_VALIDATION_ON,
                                       level != 0);
                /* Validate what was read now, so that an invalid input
                 * packet meets the document's xmppolicy here rather than
                 * when the output is finished. */
                vkc_xmp_validate_packet(p->xmp_input);
            }
            remove_dropped_ids(p->xmp_input, *dropa, *dropx, *dropua);
        } else {
            if (zvx_logg_on(p, 0)) vkc_logg(core, "\tInput XMP holds no element; skipped\n");
            if (created) {
                vkc_xmp_delete_packet(p->xmp_input);
                p->xmp_input = NULL;
            }
        }
    }
    if (VKC_CATCH(core)) {
        qev_istr_close(is);
        vkc_check_rethrow(core);
        if (p->xmppolicy == 0) vkc_rethrow(core);
        /* ignoreinvalid: keep the parser's message in the output packet and
         * give up every claim that rests on it. */
        char *msg = vkc_strdup(core, vkc_get_errmsg(core));
        VKC_TRY(core)
        {
            if (p->xmp_input == NULL) p->xmp_input = new_packet(core);
            /* The claims are given up: no validation against them, and no
             * identification schema that would still make them. */
            vkc_xmp_set_validation(p->xmp_input, XMP_MODE_OUTPUT, 0, XMP_VALIDATION_OFF, 0);
            remove_dropped_ids(p->xmp_input, 1, 1, 1);
            vkc_xmp_add_value_to_packet(p->xmp_input, VKC_XMP_ORIGIN_LIBRARY, "pdfx",
                                        "invalid_source_XMP_exception", msg, NULL);
        }
        if (VKC_CATCH(core)) {
            vkc_free(core, msg);
            vkc_rethrow(core);
        }
        vkc_free(core, msg);
        *dropa = *dropx = *dropua = 1;
    }
}

void zvx_xmp_new_entries(ZORV *p, int doc)
{
    vkc_core *core = p->core;
    char *iso = NULL;

    (void)doc;
    if (p->xmp_new != NULL) return;
    p->xmp_new = new_packet(core);
    vkc_xmp_convert_date(core, &iso, p->timestr, 0);
    if (iso != NULL) {
        VKC_TRY(core)
        {
            vkc_xmp_add_value_to_packet(p->xmp_new, VKC_XMP_ORIGIN_LIBRARY, "xmp", "ModifyDate",
                                        iso, NULL);
        }
        if (VKC_CATCH(core)) {
            vkc_free(core, iso);
            vkc_rethrow(core);
        }
        vkc_free(core, iso);
    }
}

void zvx_xmp_add_history(ZORV *p, const char *action)
{
    if (p->xmp_new == NULL) return;
    vkc_xmp_add_xmpMM_history_entry(p->xmp_new, 0, VKC_XMP_ORIGIN_LIBRARY, action,
                                    vkc_bs_get_cptr(&p->producer), NULL);
}

/* Validation settings of the custom metadata. */
typedef struct custom_validation_s {
    int pdfa;       /* PDF/A validated: its standard bits are switched on */
    int pdfalevel;  /* the engine's PDF/A level mask, 0 plain XMP */
    int validation; /* XMP_VALIDATION_* */
} custom_validation;

static void custom_parse(ZORV *p, zvx_pdoc *pdoc, const char *fname, vkc_file *f,
                         const custom_validation *cv, int sacrificepdfa)
{
    vkc_core *core = p->core;
    size_t len = 0;
    const unsigned char *data = vkc_freadall(f, &len);

    if (data == NULL) vkc_error(core, 1056, fname, NULL, NULL, NULL);
    if (p->xmp_input != NULL)
        vkc_xmp_set_validation(p->xmp_input, XMP_MODE_OUTPUT, cv->pdfalevel, cv->validation,
                               cv->pdfalevel != 0);
    else
        p->xmp_input = vkc_xmp_create_packet(core, XMP_MODE_OUTPUT, cv->pdfalevel, cv->validation,
                                             cv->pdfalevel != 0, XMP_ESCAPE_TEXT);
    uint32_t modes = 0;
    if (pdoc->pdfx && !(p->xmpmask & VKC_XMP_MODE_PDFX)) modes |= VKC_XMP_MODE_PDFX;
    if (pdoc->pdfvt && !(p->xmpmask & VKC_XMP_MODE_PDFVT)) modes |= VKC_XMP_MODE_PDFVT;
    if (cv->pdfa && !(p->xmpmask & VKC_XMP_MODE_PDFA)) modes |= VKC_XMP_MODE_PDFA;
    if (modes) vkc_xmp_switch_standard_mode(p->xmp_input, modes, 1, 0);
    vkc_xmp_add_xml_to_packet(p->xmp_input, VKC_XMP_ORIGIN_CUSTOM, (const char *)data, len,
                              "zvx_get_custom_metadata");
    if (sacrificepdfa) {
        const char *part = vkc_xmp_get_uniq_node_value(p->xmp_input, NULL, "part", NS_PDFAID);
        if (part != NULL && strcmp(part, "1") == 0)
            vkc_xmp_remove_node_from_packet(p->xmp_input, NS_PDFAID, NULL);
    }
}

void zvx_get_custom_metadata(ZORV *p, int doc, const char *optlist, int sacrificepdfa)
{
    vkc_core *core = p->core;
    zvx_pdoc *pdoc = zvx_check_dochandle(p, doc);
    vkc_resopt *opts;
    char fname[VKC_FILENAME_MAX + 1];
    custom_validation cv = {0, 0, XMP_VALIDATION_OFF};
    int validate = -1;

    opts = vkc_parse_optionlist(core, optlist, zvx_custom_metadata_options, 1);
    vkc_get_optvalues("filename", opts, fname, NULL);
    vkc_get_optvalues("validate", opts, &validate, NULL);
    vkc_cleanup_optionlist(core, opts);

    vkc_file *volatile f = vkc_fsearch_fopen(core, fname, NULL, "XMP ", 0);
    if (f == NULL) vkc_rethrow(core); /* the open failure recorded by the search */
    if (!sacrificepdfa) {
        /* A read failure is always raised, whatever the validation. */
        size_t len = 0;
        if (vkc_freadall(f, &len) == NULL) {
            vkc_fclose(f);
            vkc_error(core, 1056, fname, NULL, NULL, NULL);
        }
    }

    if (p->xmp_input != NULL && !sacrificepdfa &&
        vkc_xmp_get_uniq_node_value(p->xmp_input, NULL, "part", NS_PDFAID) != NULL) {
        cv.pdfa = pdoc->pdfa >= QEV_PDFA_1A && pdoc->pdfa <= QEV_PDFA_4F;
        cv.pdfalevel = xmp_pdfa_level(pdoc->pdfa);
        cv.validation = XMP_VALIDATION_ON;
    }
    if (validate == 0) {
        cv.validation = XMP_VALIDATION_OFF;
        cv.pdfa = cv.pdfalevel = 0;
    } else if (validate == 1 || validate == 2) {
        cv.validation = XMP_VALIDATION_ON;
    } else if (validate == 3 || validate == 4) {
        cv.validation = XMP_VALIDATION_ON;
        cv.pdfa = 1;
        cv.pdfalevel = validate == 3 ? 1 : 2;
    } else if (!sacrificepdfa && pdoc->pdfa) {
        /* PDF/A-1 inputs validate as PDF/A-1, PDF/A-2 and -3 as PDF/A-2,
         * PDF/A-4 as plain XMP. */
        cv.validation = XMP_VALIDATION_ON;
        cv.pdfa = 1;
        cv.pdfalevel = xmp_pdfa_level(pdoc->pdfa);
    }

    VKC_TRY(core) { custom_parse(p, pdoc, fname, f, &cv, sacrificepdfa); }
    if (VKC_CATCH(core)) {
        vkc_fclose(f);
        vkc_check_rethrow(core);
        if (cv.validation == XMP_VALIDATION_OFF && vkc_get_errnum(core) != 1700) {
            vkc_warning(core, vkc_get_errnum(core), vkc_get_errmsg(core), NULL, NULL, NULL);
            return;
        }
        vkc_rethrow(core);
    }
    vkc_fclose(f);
}

void zvx_finish_metadata(ZORV *p, int doc)
{
    vkc_core *core = p->core;
    zvx_pdoc *pdoc = zvx_check_dochandle(p, doc);

    if (p->xmp_input == NULL) return;
    VKC_TRY(core)
    {
        if (p->xmp_new != NULL) {
            if (vkc_xmp_get_uniq_node(p->xmp_new, NULL, "History", NS_XMPMM) == NULL)
                zvx_xmp_add_history(p, "saved");
            if (p->xmp_new != p->xmp_input) {
                vkc_xmp_merge_packets(p->xmp_input, p->xmp_new);
                vkc_xmp_delete_packet(p->xmp_new);
            }
            p->xmp_new = NULL;
        }
        if (pdoc->pdfvt && !(p->xmpmask & VKC_XMP_MODE_PDFVT)) {
            vkc_xmp_remove_node_from_packet(p->xmp_input, NS_PDFVTID, "GTS_PDFVTModDate");
            char *iso = NULL;
            vkc_xmp_convert_date(core, &iso, p->timestr, 0);
            if (iso != NULL) {
                vkc_xmp_add_value_to_packet(p->xmp_input, VKC_XMP_ORIGIN_LIBRARY, "pdfvtid",
                                            "GTS_PDFVTModDate", iso, NULL);
                vkc_free(core, iso);
            }
        }
        /* Dropped standards no longer shape the packet. */
        if (p->xmpmask != 0) vkc_xmp_switch_standard_mode(p->xmp_input, (uint32_t)p->xmpmask, 0, 0);
        vkc_xmp_rewrite_xmlpacket(p->xmp_input);
        vkc_xmp_stop_packet(p->xmp_input, p->outctl.pdfx, p->timestr, 0);
    }
    if (VKC_CATCH(core)) {
        if (p->xmp_new != NULL && p->xmp_new != p->xmp_input) vkc_xmp_delete_packet(p->xmp_new);
        vkc_xmp_delete_packet(p->xmp_input);
        p->xmp_new = NULL;
        p->xmp_input = NULL;
        vkc_rethrow(core);
    }
}
