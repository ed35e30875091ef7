/* Document information and conformance of an input document: the qev_info
 * list of Info entries for an output document with its XMP reconciliation,
 * /ID digest feed and Info writer; the PDF/A, PDF/X, PDF/E, PDF/UA, PDF/VT and
 * PDF/VCR claims cached in the source; the check whether a page of an input
 * may be placed into an output of given conformance.  Owns qev_info and the
 * conformance cache; calls the reader (qev.h, qex_istream.h), the XMP engine,
 * the writer, the object copier and the reader's entry points. */
#include <ctype.h>
#include <string.h>

#include "qex_pdfcons.h"
#include "qex_istream.h"
#include "vkx_icclib.h"
#include "api/qex_copy.h"
#include "api/zvx_api.h"

#define VKC_UNIT "qex_pdfcons"

/* Output-intent profile type of the document (reader entry points) and the
 * comparison of the referenced PDF/X-5n/6n profile (query engine). */
int QEV_doc_outprof_type(qev *q, qev_krux *krux, int *ncomponents);
int qev_krux_iccp_x5n_oi_checksum_equal(qev_krux *krux, const unsigned char *profileid);

/* ========================================================================
 * The Info list
 * ======================================================================== */

qev_info *qev_info_new(vkc_core *core)
{
    return (qev_info *)vkc_calloc(core, sizeof(qev_info), "zorv_qev_info_new");
}

void qev_info_delete(vkc_core *core, qev_info *list)
{
    if (list == NULL) return;
    for (uint64_t i = 0; i < list->count; i++) {
        vkc_free(core, list->entries[i].name);
        vkc_free(core, list->entries[i].value);
    }
    vkc_free(core, list->entries);
    vkc_free(core, list);
}

int64_t qev_info_find(const qev_info *list, const char *name)
{
    for (uint64_t i = 0; i < list->count; i++)
        if (strcmp(list->entries[i].name, name) == 0) return (int64_t)i;
    return -1;
}

/* A NUL-terminated copy of length bytes. */
static char *info_copy(vkc_core *core, const char *bytes, size_t length)
{
    char *r = (char *)vkc_malloc(core, length + 1, "zorv_qev_info_set");
    memcpy(r, bytes, length);
    r[length] = 0;
    return r;
}

/* Takes over name and value (UTF-8, value may be NULL): replaces the entry of
 * that name or appends one. */
static void info_store(vkc_core *core, qev_info *list, char *name, char *value, size_t length)
{
    int64_t i = qev_info_find(list, name);
    if (i < 0) {
        if (list->count == list->capacity) {
            uint64_t cap = list->capacity + QEV_INFO_GROW;
            size_t bytes = vkc_check_mult_ok_size_t(core, (size_t)cap, sizeof(qev_info_entry),
                                                    "info entries", NULL, NULL);
            VKC_ASSERT(core, bytes != 0);
            list->entries = (qev_info_entry *)vkc_realloc(core, list->entries, bytes,
                                                           "zorv_qev_info_set");
            list->capacity = cap;
        }
        i = (int64_t)list->count++;
        list->entries[i].name = NULL;
        list->entries[i].value = NULL;
    }
    qev_info_entry *e = &list->entries[i];
    vkc_free(core, e->name);
    vkc_free(core, e->value);
    e->name = name;
    e->value = value;
    e->length = value != NULL ? length : 0;
    e->write = 1;
    vkc_logg_cond(core, 3, VKC_LC_QEV, "\t\tSet DocInfo %d: /%a \"%a\"\n", (int)i, name,
                  value != NULL ? value : "");
}

/* Stores an entry taken from the input (name and value as they are). */
static void info_set_raw(vkc_core *core, qev_info *list, const char *name, const char *value,
                         size_t length)
{
    char *volatile n = info_copy(core, name, strlen(name));
    char *volatile v = NULL;
    VKC_TRY(core)
    {
        if (value != NULL) v = info_copy(core, value, length);
        info_store(core, list, n, v, length);
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, n);
        vkc_free(core, v);
        vkc_rethrow(core);
    }
}

void qev_info_set(qev *q, qev_info *list, const char *name, const char *value, int length,
                  vkc_textformat fmt)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, list != NULL && name != NULL && length >= 0);
    char *volatile n = vkc_convert_name(core, name, 0, VKC_CONV_UTF8INPUT);
    char *volatile v = NULL;
    volatile int vlen = 0;
    VKC_TRY(core)
    {
        if (value != NULL) {
            if (fmt == VKC_TF_UTF8) {
                size_t len = length > 0 ? (size_t)length : strlen(value);
                size_t skip = len >= 3 && memcmp(value, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
                len -= skip;
                v = info_copy(core, value + skip, len);
                vlen = (int)len;
            } else if (fmt == VKC_TF_UTF16 || fmt == VKC_TF_UTF16BE || fmt == VKC_TF_UTF16LE ||
                       fmt == VKC_TF_UTF32) {
                int inlen = length;
                if (inlen == 0) {
                    int unit = fmt == VKC_TF_UTF32 ? 4 : 2;
                    for (;; inlen += unit) {
                        int zero = 1;
                        for (int k = 0; k < unit; k++)
                            if (value[inlen + k] != 0) zero = 0;
                        if (zero) break;
                    }
                }
                int outfmt = VKC_TF_UTF8;
                char *out = NULL;
                int outlen = 0;
                vkc_convert_string(core, fmt, 0, NULL, NULL, value, inlen, &outfmt, NULL, &out,
                                   &outlen, 0, 1);
                v = out;
                vlen = outlen;
            } else {
                /* 8-bit text of the host */
                v = vkc_convert_name(core, value, 0, 0);
                vlen = (int)strlen(v);
            }
        }
        info_store(core, list, n, v, (size_t)vlen);
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, n);
        vkc_free(core, v);
        vkc_rethrow(core);
    }
}

/* The value of an XMP entry for an Info key, NULL when empty or absent. */
static const char *info_xmp_value(vkc_xmp_packet *xmp, const char *name)
{
    if (xmp == NULL) return NULL;
    const char *v = vkc_xmp_get_entry_value(xmp, name, NULL);
    return v != NULL && *v != 0 ? v : NULL;
}

/* An XMP value passed through the core's text conversion (UTF-8 to UTF-8),
 * new memory; NULL when the conversion fails. */
static char *info_convert_xmp(vkc_core *core, const char *text, int *length)
{
    int outfmt = VKC_TF_UTF8;
    char *out = NULL;
    int outlen = 0;
    if (vkc_convert_string(core, VKC_TF_UTF8, 0, NULL, NULL, text, (int)strlen(text), &outfmt,
                           NULL, &out, &outlen, 0, 0) != 0) {
        vkc_check_rethrow(core);
        return NULL;
    }
    *length = outlen;
    return out;
}

static int info_same(const char *a, size_t alen, const char *b, size_t blen)
{
    return alen == blen && (alen == 0 || memcmp(a, b, alen) == 0);
}

/* Positions at the input's Info dictionary and reads its first key; 0 when
 * the input has none. */
static int info_open(qev *q)
{
    if (!qev_src_go_info(q)) return 0;
    if (qev_src_ctok(q) == QEV_T_NULL) return 0;
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    qev_src_ntok(q);
    return 1;
}

/* At a key of the Info dictionary: 1 with the key's raw text in *key (in the
 * handle's scratch string) and the value token current, 0 at ">>". */
static int info_next_key(qev *q, const char **key)
{
    if (qev_src_ctok(q) == QEV_T_DICTEND) return 0;
    if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
    vkc_bs_rewrite(&q->scratch);
    vkc_bs_puts(&q->scratch, qev_src_sval(q));
    *key = vkc_bs_get_cptr(&q->scratch);
    qev_src_ntok(q);
    return 1;
}

static void info_logg_illegal(vkc_core *core, int type, const char *key)
{
    vkc_logg_cond(core, 1, VKC_LC_QEV,
                  "\t\tIllegal value (token type %d) found for document information dictionary key "
                  "'%s', skipping\n",
                  type, key);
}

/* Adds an entry to the packet; a failure there is dropped unless it must
 * always propagate. */
static void info_add_to_xmp(vkc_core *core, vkc_xmp_packet *xmp, uint32_t origin,
                            const qev_info_entry *e)
{
    VKC_TRY(core) { vkc_xmp_add_DocInfo2metadata(core, xmp, origin, e->name, e->value, 0); }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
}

int qev_info_synchronize(qev *q, qev_info *list, vkc_xmp_packet *xmp, uint32_t origin, int mode,
                         int force)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, list != NULL);
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tSynchronizing Info dictionary entries\n");
    if (force) vkc_logg_cond(core, 1, VKC_LC_QEV, "\tForce XMP update\n");
    int result = force;
    uint64_t initial = list->count;

    /* 1. entries of the input Info that the list does not set yet */
    if (info_open(q)) {
        const char *k;
        while (info_next_key(q, &k)) {
            char *key = info_copy(core, k, strlen(k));
            char *volatile keyv = key;
            VKC_TRY(core)
            {
                int64_t at = qev_info_find(list, key);
                int skip = (at >= 0 && (uint64_t)at < initial) || strcmp(key, "ModDate") == 0 ||
                           (mode == QEV_INFO_SYNC_INFO && strcmp(key, "CreationDate") == 0);
                if (skip) {
                    qev_src_skip_obj(q, NULL);
                } else {
                    qev_fileloc behind;
                    int isref = qev_src_ctok(q) == QEV_T_REF;
                    if (isref) qev_src_deref(q, &behind);
                    int t = qev_src_ctok(q);
                    if (t == QEV_T_STRING || t == QEV_T_NAME) {
                        size_t len = 0;
                        const char *iv = qev_src_sval_utf8(q, &len);
                        const char *xv = info_xmp_value(xmp, key);
                        if (xv == NULL) {
                            if (!force) info_set_raw(core, list, key, iv, len);
                        } else {
                            char *ivcopy = info_copy(core, iv, len);
                            int clen = 0;
                            char *conv = info_convert_xmp(core, xv, &clen);
                            if (conv != NULL && !info_same(conv, (size_t)clen, ivcopy, len)) {
                                vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\twill be set as docinfo\n");
                                info_set_raw(core, list, key, ivcopy, len);
                            }
                            vkc_free(core, conv);
                            vkc_free(core, ivcopy);
                        }
                        if (isref) qev_src_set_loc(q, &behind);
                        else qev_src_ntok(q);
                    } else {
                        info_logg_illegal(core, t, key);
                        info_set_raw(core, list, key, NULL, 0);
                        if (isref) qev_src_set_loc(q, &behind);
                        else qev_src_skip_obj(q, NULL);
                    }
                }
            }
            if (VKC_CATCH(core)) {
                vkc_free(core, keyv);
                vkc_rethrow(core);
            }
            vkc_free(core, key);
        }
    }

    /* 2. the list against the XMP */
    for (uint64_t i = 0; i < list->count; i++) {
        qev_info_entry *e = &list->entries[i];
        if (strcmp(e->name, "ModDate") == 0) continue;
        if (mode == QEV_INFO_SYNC_INFO && strcmp(e->name, "CreationDate") == 0) continue;
        const char *xv = info_xmp_value(xmp, e->name);
        if (xv != NULL) {
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\t XMP string \"%a\" found for key /%a\n", xv,
                          e->name);
            int clen = 0;
            char *conv = info_convert_xmp(core, xv, &clen);
            if (conv != NULL) {
                if (e->value == NULL || !info_same(conv, (size_t)clen, e->value, e->length)) {
                    vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\twill be set as docinfo\n");
                    vkc_free(core, e->value);
                    e->value = conv;
                    e->length = (size_t)clen;
                    conv = NULL;
                }
                vkc_free(core, conv);
            }
            result = 1;
        } else if (mode == QEV_INFO_SYNC_INFO) {
            e->write = force;
        } else if (e->value != NULL) {
            if (xmp != NULL) {
                vkc_logg_cond(core, 1, VKC_LC_QEV, "\tSynchronizing DocInfo %a entry to XMP as %a\n",
                              e->name, e->value);
                info_add_to_xmp(core, xmp, origin, e);
            }
            e->write = 1;
        }
    }
    return result;
}

void qev_info_feed_digest(qev *q, qev_info *list, vkc_output *out, const char *date, int exclude)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, list != NULL);
    if (info_open(q)) {
        const char *key;
        while (info_next_key(q, &key)) {
            int skip = exclude && (strcmp(key, "Producer") == 0 || strcmp(key, "ModDate") == 0);
            qev_fileloc behind;
            int isref = qev_src_ctok(q) == QEV_T_REF;
            if (isref) qev_src_deref(q, &behind);
            if (!skip && qev_src_ctok(q) == QEV_T_STRING)
                vkc_update_digest(out, qev_src_sval(q), (int64_t)qev_src_sval_len(q));
            if (isref) qev_src_set_loc(q, &behind);
            else qev_src_skip_obj(q, NULL);
        }
    }
    /* The list's values; with exclude the new ModDate and the Producer stay
     * out, so that runs differing only in them give the same bytes. */
    if (exclude) {
        for (uint64_t i = 0; i < list->count; i++) {
            const qev_info_entry *e = &list->entries[i];
            if (e->value == NULL || strcmp(e->name, "Producer") == 0 ||
                strcmp(e->name, "ModDate") == 0)
                continue;
            vkc_update_digest(out, e->value, (int64_t)e->length);
        }
    }
    if (date != NULL) qev_info_set(q, list, "ModDate", date, 0, VKC_TF_UTF8);
    if (!exclude) {
        for (uint64_t i = 0; i < list->count; i++) {
            const qev_info_entry *e = &list->entries[i];
            if (e->value != NULL) vkc_update_digest(out, e->value, (int64_t)e->length);
        }
    }
}

vkc_id qev_info_write(qev *q, qev_info *list, vkc_output *out, vkc_id number, int generation,
                      int mode)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, list != NULL);
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tInfo dictionary will be written\n");
    number = vkc_begin_obj_gen(out, number, generation);
    vkc_puts(out, "<<");
    for (uint64_t i = 0; i < list->count; i++) {
        const qev_info_entry *e = &list->entries[i];
        if (!e->write || e->value == NULL) continue;
        vkc_logg_cond(core, 3, VKC_LC_QEV, "\t\t[%d] key=/%a value[%d]=\"%a\"\n", (int)i, e->name,
                      (int)e->length, e->value);
        vkc_put_pdfname(out, e->name, (int64_t)strlen(e->name));
        if (strcmp(e->name, "Trapped") == 0)
            vkc_put_pdfname(out, e->value, (int64_t)e->length);
        else
            vkc_put_pdftextstring(out, e->value, (int)e->length);
    }
    if (info_open(q)) {
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\tavailable Info dictionary entries\n");
        const char *key;
        while (info_next_key(q, &key)) {
            if (qev_info_find(list, key) >= 0) {
                qev_src_skip_obj(q, NULL);
                continue;
            }
            qev_fileloc valloc, behind;
            qev_src_get_loc(q, &valloc);
            int isref = qev_src_ctok(q) == QEV_T_REF;
            if (isref) qev_src_deref(q, &behind);
            int t = qev_src_ctok(q);
            if (t != QEV_T_STRING && t != QEV_T_NAME) {
                info_logg_illegal(core, t, key);
                if (isref) qev_src_set_loc(q, &behind);
                else qev_src_skip_obj(q, NULL);
                continue;
            }
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\t\tCopying entry '%s'\n", key);
            /* Only a string or a name (directly or through references) is
             * copied, so the value has no nesting and a reference cycle has
             * already ended in null above. */
            vkc_put_pdfname(out, key, (int64_t)strlen(key));
            if (isref) {
                vkc_putc(out, ' ');
                qev_src_set_loc(q, &valloc);
            }
            qev_copy_obj(out, q, mode, 0);
        }
    }
    vkc_puts(out, ">>");
    vkc_end_obj(out);
    return number;
}

/* ========================================================================
 * Conformance claims
 * ======================================================================== */

/* PDF/X names by level (index = level). */
static const char *const pdfx_names[] = {
    NULL,          "PDF/X-1:2001", "PDF/X-1a:2001", "PDF/X-1a:2003", "PDF/X-2:2003",
    "PDF/X-3:2002", "PDF/X-3:2003", "PDF/X-4",       "PDF/X-4p",      "PDF/X-5g",
    "PDF/X-5n",    "PDF/X-5pg",    "PDF/X-6",       "PDF/X-6n",      "PDF/X-6p"};
#define NPDFX ((int)(sizeof pdfx_names / sizeof pdfx_names[0]))

/* The level of name among the given levels, 0 when absent. */
static int pdfx_level(const char *name, const int *levels, int n)
{
    if (name == NULL) return 0;
    for (int i = 0; i < n; i++)
        if (strcmp(pdfx_names[levels[i]], name) == 0) return levels[i];
    return 0;
}

/* Level of a text in a keyword table of names ("PDF/VT-1" ...). */
static int table_level(const char *text, const char *const *names, int n)
{
    if (text == NULL) return 0;
    for (int i = 0; i < n; i++)
        if (strcmp(names[i], text) == 0) return i + 1;
    return 0;
}


/* Read procedure of the XMP parser over a decoded input stream. */
static int xmp_read(void *opaque, char *buffer, int size)
{
    int64_t n = qev_istr_read((qev_istr *)opaque, buffer, size);
    return n < 0 ? -1 : (int)n;
}

vkc_xmp_packet *qev_get_document_xmp_packet(qev *q, uint32_t origin)
{
    vkc_core *core = q->core;
    qev_props *props = qev_src_get_props(q);
    if (props == NULL || props->metadata_id <= 0) return NULL;
    vkc_xmp_packet *volatile packet = NULL;
    qev_istr *volatile is = NULL;
    VKC_TRY(core)
    {
        if (qev_src_goto_path(q, "/Root/Metadata") && qev_src_ctok(q) == QEV_T_DICTBEG) {
            is = qev_istr_open(q, 0);
            if (is != NULL) {
                packet = vkc_xmp_create_packet(core, 0, 3, 1, 0, 0);
                vkc_xmp_add_xmlstream_to_packet(packet, origin, is, xmp_read,
                                                "qev_get_document_xmp_packet");
            }
        }
    }
    if (VKC_CATCH(core)) {
        qev_istr_close(is);
        vkc_xmp_delete_packet(packet);
        vkc_check_rethrow(core);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        return NULL;
    }
    qev_istr_close(is);
    return packet;
}

int qev_pdfa_level_from_id(const char *part, const char *conformance)
{
    if (part == NULL || part[0] == 0) return 0;
    int c = conformance != NULL ? tolower((unsigned char)conformance[0]) : 0;
    switch (part[0]) {
    case '1':
        return c == 'a' ? QEV_PDFA_1A : c == 'b' ? QEV_PDFA_1B : 0;
    case '2':
        return c == 'a' ? QEV_PDFA_2A : c == 'b' ? QEV_PDFA_2B : c == 'u' ? QEV_PDFA_2U : 0;
    case '3':
        return c == 'a' ? QEV_PDFA_3A : c == 'b' ? QEV_PDFA_3B : c == 'u' ? QEV_PDFA_3U : 0;
    case '4':
        return c == 'e' ? QEV_PDFA_4E : c == 'f' ? QEV_PDFA_4F : QEV_PDFA_4;
    default:
        return 0;
    }
}

int qev_retrieve_pdfa_id(vkc_xmp_packet *xmp)
{
    if (xmp == NULL) return 0;
    const char *part = vkc_xmp_get_entry_value(xmp, "part", "pdfaid");
    if (part == NULL) return 0;
    /* the engine's query buffers are shared: keep the part's first byte */
    char p0[2] = {part[0], 0};
    const char *conf = vkc_xmp_get_entry_value(xmp, "conformance", "pdfaid");
    return qev_pdfa_level_from_id(p0, conf);
}

/* The text of an Info entry that is a string (references followed), decoded
 * as a PDF text string, in the source's scratch; NULL otherwise. */
static const char *info_string(qev *q, const char *key)
{
    if (!qev_src_go_info(q) || qev_src_ctok(q) != QEV_T_DICTBEG) return NULL;
    if (!qev_src_search_dict(q, key)) return NULL;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_STRING) return NULL;
    return qev_src_sval_utf8(q, NULL);
}

int qev_retrieve_pdfx_id(qev *q, vkc_xmp_packet *xmp)
{
    static const int fromxmp[] = {QEV_PDFX_4,  QEV_PDFX_4P,  QEV_PDFX_5G, QEV_PDFX_5N,
                                  QEV_PDFX_5PG, QEV_PDFX_6, QEV_PDFX_6N, QEV_PDFX_6P};
    static const int fromconf[] = {QEV_PDFX_1_2001, QEV_PDFX_1A_2001};
    static const int fromver[] = {QEV_PDFX_1_2001, QEV_PDFX_1A_2003, QEV_PDFX_2_2003,
                                  QEV_PDFX_3_2002, QEV_PDFX_3_2003};
    int level = 0;
    if (xmp != NULL) {
        const char *uri = vkc_xmp_find_schema(xmp, "pdfxid");
        if (uri != NULL)
            level = pdfx_level(vkc_xmp_get_uniq_node_value(xmp, NULL, "GTS_PDFXVersion", uri),
                               fromxmp, 8);
    }
    if (level == 0) level = pdfx_level(info_string(q, "GTS_PDFXConformance"), fromconf, 2);
    if (level == 0) level = pdfx_level(info_string(q, "GTS_PDFXVersion"), fromver, 5);
    return level;
}

static const char *uniq_value(vkc_xmp_packet *xmp, const char *prefix, const char *name)
{
    const char *uri = vkc_xmp_find_schema(xmp, prefix);
    return uri != NULL ? vkc_xmp_get_uniq_node_value(xmp, NULL, name, uri) : NULL;
}

qev_conformance *qev_src_get_standards(qev *q)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, q->src != NULL);
    qev_conformance *c = (qev_conformance *)q->src->conformance_cache;
    if (c != NULL && c->retrieved) {
        vkc_logg_cond(core, 3, VKC_LC_QEV, "\tusing cached standard conformances...\n");
        return c;
    }
    if (c == NULL) {
        c = (qev_conformance *)vkc_calloc(core, sizeof *c, "zorv_qev_src_get_standards");
        q->src->conformance_cache = c;
    }
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tretrieving standard conformances...\n");

    static const char *const pdfe[] = {"PDF/E-1"};
    static const char *const pdfvt[] = {"PDF/VT-1", "PDF/VT-2", "PDF/VT-3"};
    static const char *const pdfvcr[] = {"PDF/VCR-1", "PDF/VCR-2"};
    static const char *const pdfua[] = {"1", "2"};

    vkc_xmp_packet *volatile xmp = qev_get_document_xmp_packet(q, VKC_XMP_ORIGIN_READER);
    VKC_TRY(core)
    {
        qev_conformance r;
        memset(&r, 0, sizeof r);
        if (xmp != NULL) {
            r.pdfe = table_level(uniq_value(xmp, "pdfe", "ISO_PDFEVersion"), pdfe, 1);
            r.pdfx = qev_retrieve_pdfx_id(q, xmp);
            r.pdfvt = table_level(uniq_value(xmp, "pdfvtid", "GTS_PDFVTVersion"), pdfvt, 3);
            r.pdfvcr = table_level(uniq_value(xmp, "pdfvcrid", "GTS_PDFVCRVersion"), pdfvcr, 2);
            r.pdfua = table_level(uniq_value(xmp, "pdfuaid", "part"), pdfua, 2);
            r.pdfa = qev_retrieve_pdfa_id(xmp);
        } else {
            r.pdfx = qev_retrieve_pdfx_id(q, NULL);
        }
        r.retrieved = 1;
        *c = r;
    }
    if (VKC_CATCH(core)) {
        vkc_xmp_delete_packet(xmp);
        vkc_rethrow(core);
    }
    vkc_xmp_delete_packet(xmp);
    return c;
}

void qev_src_delete_standards(qev *q)
{
    if (q == NULL || q->src == NULL) return;
    vkc_free(q->core, q->src->conformance_cache);
    q->src->conformance_cache = NULL;
}

void qev_src_get_pdfa(qev *q, int *out) { *out = qev_src_get_standards(q)->pdfa; }
void qev_src_get_pdfx(qev *q, int *out) { *out = qev_src_get_standards(q)->pdfx; }
void qev_src_get_pdfe(qev *q, int *out) { *out = qev_src_get_standards(q)->pdfe; }
void qev_src_get_pdfua(qev *q, int *out) { *out = qev_src_get_standards(q)->pdfua; }
void qev_src_get_pdfvt(qev *q, int *out) { *out = qev_src_get_standards(q)->pdfvt; }
void qev_src_get_pdfvcr(qev *q, int *out) { *out = qev_src_get_standards(q)->pdfvcr; }

/* ========================================================================
 * Consistency of an input page with the output's conformance
 * ======================================================================== */

/* Inputs an output PDF/X level accepts; 0 ends a row.  The rows are the
 * eight levels the writer produces. */
static const int pdfx_accept[][8] = {
    /* output */ /* accepted inputs */
    {QEV_PDFX_1A_2003, QEV_PDFX_1A_2001, QEV_PDFX_1A_2003, 0},
    {QEV_PDFX_3_2003, QEV_PDFX_1A_2001, QEV_PDFX_1A_2003, QEV_PDFX_3_2002, QEV_PDFX_3_2003, 0},
    {QEV_PDFX_4, QEV_PDFX_1A_2001, QEV_PDFX_1A_2003, QEV_PDFX_3_2002, QEV_PDFX_3_2003, QEV_PDFX_4,
     QEV_PDFX_4P, 0},
    {QEV_PDFX_4P, QEV_PDFX_1A_2001, QEV_PDFX_1A_2003, QEV_PDFX_3_2002, QEV_PDFX_3_2003, QEV_PDFX_4,
     QEV_PDFX_4P, 0},
    {QEV_PDFX_5N, QEV_PDFX_5N, 0},
    {QEV_PDFX_6, QEV_PDFX_6, 0},
    {QEV_PDFX_6N, QEV_PDFX_6N, 0},
    {QEV_PDFX_6P, QEV_PDFX_6P, 0},
};

static const int pdfa_accept[][9] = {
    {QEV_PDFA_1A, QEV_PDFA_1A, 0},
    {QEV_PDFA_1B, QEV_PDFA_1A, QEV_PDFA_1B, 0},
    {QEV_PDFA_2A, QEV_PDFA_1A, QEV_PDFA_2A, QEV_PDFA_3A, 0},
    {QEV_PDFA_3A, QEV_PDFA_1A, QEV_PDFA_2A, QEV_PDFA_3A, 0},
    {QEV_PDFA_2U, QEV_PDFA_1A, QEV_PDFA_2A, QEV_PDFA_2U, QEV_PDFA_3A, QEV_PDFA_3U, 0},
    {QEV_PDFA_3U, QEV_PDFA_1A, QEV_PDFA_2A, QEV_PDFA_2U, QEV_PDFA_3A, QEV_PDFA_3U, 0},
    {QEV_PDFA_2B, QEV_PDFA_1A, QEV_PDFA_1B, QEV_PDFA_2A, QEV_PDFA_2B, QEV_PDFA_2U, QEV_PDFA_3A,
     QEV_PDFA_3B, QEV_PDFA_3U},
    {QEV_PDFA_3B, QEV_PDFA_1A, QEV_PDFA_1B, QEV_PDFA_2A, QEV_PDFA_2B, QEV_PDFA_2U, QEV_PDFA_3A,
     QEV_PDFA_3B, QEV_PDFA_3U},
};

/* -1 when the output level has no row (first column), else whether the
 * input is among the row's accepted levels (ended by 0). */
static int accepts(const int *table, int rows, int cols, int out, int in)
{
    for (int r = 0; r < rows; r++) {
        const int *row = table + r * cols;
        if (row[0] != out) continue;
        for (int k = 1; k < cols && row[k] != 0; k++)
            if (row[k] == in) return 1;
        return 0;
    }
    return -1;
}
#define ACCEPTS(t, out, in)                                                    \
    accepts(&(t)[0][0], (int)(sizeof(t) / sizeof((t)[0])), (int)(sizeof((t)[0]) / sizeof(int)), \
            (out), (in))

static int is_x_ncolorant(int level) { return level == QEV_PDFX_5N || level == QEV_PDFX_6N; }

static const char *proftype_name(vkc_core *core, int type)
{
    return type >= 2 && type <= 5 ? vkc_icc_get_profile_typename(core, type) : "none";
}

int qev_check_consistency_facts(vkc_core *core, const qev_infacts *in,
                                const qev_outsettings *s, int n, const char *suffix,
                                const char *filename)
{
    VKC_ASSERT(core, !(is_x_ncolorant(s->pdfx) && s->ncolorant == NULL));

    char stdname[64];
    snprintf(stdname, sizeof stdname, "PDF%s%s%s%s", in->pdfx != 0 ? "/X" : "",
             in->pdfa >= 1 && in->pdfa <= 8 ? "/A" : "", in->pdfua == 1 ? "/UA" : "",
             suffix != NULL ? suffix : "");
    vkc_push_errmsg(core, 4600, vkc_errprintf(core, "%d", n), stdname,
                    filename != NULL ? filename : "", NULL);

    int ok = 1;
    const char *xname = s->pdfx != 0 ? vkc_get_pdfx_identifier(s->pdfx) : NULL;
    const char *aname = s->pdfa != 0 ? vkc_get_pdfa_identifier(s->pdfa) : NULL;
    if (xname == NULL && s->pdfx != 0) xname = s->pdfx < NPDFX ? pdfx_names[s->pdfx] : "?";

    if (!s->skipversion && !(s->version >= in->version || s->version >= 170)) {
        const char *v = vkc_get_pdf_fullversion(in->version);
        vkc_set_errmsg(core, 4611, v != NULL ? v : "?", NULL, NULL, NULL);
        ok = 0;
    }
    if (ok && s->pdfx != 0) {
        int acc = ACCEPTS(pdfx_accept, s->pdfx, in->pdfx);
        if (acc < 0) {
            vkc_pop_errmsg(core);
            VKC_ASSERT(core, 0);
        }
        if (in->pdfx == 0) {
            vkc_set_errmsg(core, 4601, NULL, NULL, NULL, NULL);
            ok = 0;
        } else if (in->pdfx == QEV_PDFX_1_2001 || !acc) {
            vkc_set_errmsg(core, 4602, xname, NULL, NULL, NULL);
            ok = 0;
        }
    }
    if (ok && s->pdfa >= 1 && s->pdfa <= 8) {
        if (!(in->pdfa >= 1 && in->pdfa <= 8) || ACCEPTS(pdfa_accept, s->pdfa, in->pdfa) != 1) {
            vkc_set_errmsg(core, 4602, aname != NULL ? aname : "?", NULL, NULL, NULL);
            ok = 0;
        }
    }
    if (ok && s->proftype != 0) {
        int check_types = 0;
        if (s->pdfx != 0) {
            if (s->proftype == 1) {
                vkc_set_errmsg(core, 4603, xname, NULL, NULL, NULL);
                ok = 0;
            } else if (in->proftype == 1) {
                vkc_set_errmsg(core, 4604, NULL, NULL, NULL, NULL);
                ok = 0;
            } else if (is_x_ncolorant(s->pdfx) && !in->ncolorant_eq) {
                vkc_set_errmsg(core, 4615, NULL, NULL, NULL, NULL);
                ok = 0;
            } else {
                check_types = 1;
            }
        } else if (s->pdfa >= 1 && s->pdfa <= 8 && in->proftype != 1) {
            if (s->proftype == 1) {
                vkc_set_errmsg(core, 4603, aname != NULL ? aname : "?", NULL, NULL, NULL);
                ok = 0;
            } else {
                check_types = 1;
            }
        }
        if (ok && check_types && in->proftype != s->proftype) {
            vkc_set_errmsg(core, 4606, proftype_name(core, in->proftype),
                           proftype_name(core, s->proftype), NULL, NULL);
            ok = 0;
        }
    }
    if (ok && s->pdfua == 1 && in->pdfua != 1) {
        vkc_set_errmsg(core, 4601, NULL, NULL, NULL, NULL);
        ok = 0;
    }
    vkc_pop_errmsg(core);
    return ok;
}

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
