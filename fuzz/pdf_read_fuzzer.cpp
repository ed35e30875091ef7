/* Fuzz target pdf_read: opens the input as a PDF from memory with the
 * reader (repair where needed) and walks the whole document: every object's
 * tokens, every stream raw and decoded, the pages with their contents, and
 * the document's XMP packet.  Calls the reader (qev, qex_istream, qex_page,
 * qex_pdfcons) and the core. */
#include <stddef.h>
#include <stdint.h>

#include "fuzz_support.h"
#include "qev.h"
#include "qex_istream.h"
#include "qex_pdfcons.h"
#include "vkx_xmp.h"

/* Walks the value at the current token; a compound value is read token by
 * token, strings converted as the copier and the queries convert them. */
static void walk_value(qev *q)
{
    int t = qev_src_ctok(q);
    if (t != QEV_T_ARRBEG && t != QEV_T_DICTBEG) return;
    int64_t depth = 1;
    while (depth > 0) {
        t = qev_src_ntok(q);
        if (t == QEV_T_ARRBEG || t == QEV_T_DICTBEG) {
            depth++;
        } else if (t == QEV_T_ARREND || t == QEV_T_DICTEND) {
            depth--;
        } else if (t == QEV_T_STRING) {
            size_t len = 0;
            qev_src_sval_utf8(q, &len);
        } else if (t == QEV_T_EOF || t == QEV_T_ILLEGAL || t == QEV_T_ENDOBJ) {
            return;
        }
    }
}

/* Reads a stream chain to its end and closes it. */
static void drain(vkc_core *core, qev_istr *s)
{
    static unsigned char buf[65536];
    qev_istr *volatile open = s;
    VKC_TRY(core)
    {
        while (qev_istr_read(s, buf, sizeof buf) > 0) {
        }
    }
    if (VKC_CATCH(core)) {
        qev_istr_close(open);
        vkc_rethrow(core);
    }
    qev_istr_close(s);
}

static void walk_object(vkc_core *core, qev *q, int64_t n)
{
    VKC_TRY(core)
    {
        if (qev_src_goto_obj(q, n)) {
            int isdict = qev_src_ctok(q) == QEV_T_DICTBEG;
            walk_value(q);
            if (isdict && qev_src_ntok(q) == QEV_T_STREAM) {
                qev_src_goto_obj(q, n);
                qev_istr *raw = qev_istr_native(q);
                if (raw != NULL) drain(core, raw);
                qev_src_goto_obj(q, n);
                qev_istr *dec = qev_istr_open(q, QEV_ISTR_KEEP_UNSUPPORTED);
                if (dec != NULL) drain(core, dec);
            }
        }
    }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
}

static void walk_page(vkc_core *core, qev *q, int n)
{
    int64_t id = QEV_open_page(q, n);
    if (id <= 0) return;
    VKC_TRY(core)
    {
        qev_fileloc loc;
        if (qev_src_goto_obj(q, id) && qev_src_search_dict_raw(q, "Contents")) {
            qev_src_get_loc(q, &loc);
            qev_istr_contents_length(q, &loc);
            qev_istr *s = qev_istr_contents(q, &loc, NULL, n & 1);
            if (s != NULL) drain(core, s);
        }
    }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
}

static void walk_document(vkc_core *core, qev *q)
{
    /* the objects found, however high their numbers */
    for (int64_t n = qev_xref_next_used(q, 0); n > 0; n = qev_xref_next_used(q, n)) {
        int t = qev_xref_get_type(q, n, -1);
        if (t == QEV_XE_FILE || t == QEV_XE_COS) walk_object(core, q, n);
    }
    qev_props *props = qev_src_get_props(q);
    int pages = props != NULL ? props->pagecount : 0;
    for (int n = 1; n <= pages; n++) walk_page(core, q, n);
    VKC_TRY(core)
    {
        vkc_xmp_packet *x = qev_get_document_xmp_packet(q, VKC_XMP_ORIGIN_READER);
        if (x != NULL) vkc_xmp_delete_packet(x);
    }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    zf_enter();
    vkc_core *core = zf_core_new();
    qev *volatile q = NULL;
    if (core != NULL) {
        VKC_TRY(core)
        {
            q = qev_new(core);
            vkc_file *f = vkc_fopen(core, "fuzz.pdf", "PDF ", data, size,
                                    VKC_FILE_READ | VKC_FILE_BINARY);
            if (f != NULL && QEV_open(q, f, NULL, NULL, QEV_REPAIR_AUTO) == 1)
                walk_document(core, q);
        }
        if (VKC_CATCH(core)) {
        }
        if (q != NULL) qev_delete(q);
        vkc_delete_core(core);
    }
    zf_leave();
    return 0;
}
