/* Conformance of an input document: the PDF/A, PDF/X, PDF/E, PDF/UA, PDF/VT
 * and PDF/VCR claims cached in the source, and the decision whether a page
 * of an input with given facts may be placed into an output of given
 * conformance.  Owns the conformance cache; calls the reader (qev.h,
 * qex_istream.h), the XMP engine and the ICC reader. */
#include <ctype.h>
#include <string.h>

#include "qex_pdfcons.h"
#include "qex_istream.h"
#include "vkx_icclib.h"

#define VKC_UNIT "qex_pdfcons"

/* ========================================================================
 * Conformance claims
 * ======================================================================== */

/* PDF/X names by level (index = level). */
static const char *const pdfx_names[] = {
    NULL,          "PDF/X-1:2001", "PDF/X-1a:2001", "PDF/X-1a:2003", "PDF/X-2:2003",
    "PDF/X-3:2002", "PDF/X-3:2003", "PDF/X-4",       "PDF/X-4p",      "PDF/X-5g",
    "PDF/X-5n",    "PDF/X-5pg",    "PDF/X-6",       "PDF/X-6n",      "PDF/X-6p"};
// Counts the NULL slot too, so it is 15 and the valid levels 1 to 14 index the name table
// directly.
#define NPDFX ((int)(sizeof pdfx_names / sizeof pdfx_names[0]))

/* The level of name among the given levels, 0 when absent. */
static int pdfx_level(const char *name, const int *levels, int n)
{
    // Only levels in the given subset can match, so one name table serves every source. For
    // example, "PDF/X-4" matched against the XMP subset gives 7, while "PDF/X-3:2002" found in XMP
    // gives 0 because that subset does not list it.
    if (name == NULL) return 0;
    for (int i = 0; i < n; i++)
        if (strcmp(pdfx_names[levels[i]], name) == 0) return levels[i];
    return 0;
}

/* Level of a text in a keyword table of names ("PDF/VT-1" ...). */
static int table_level(const char *text, const char *const *names, int n)
{
    // The result is the 1-based position in the table: "PDF/VT-2" in the VT table gives 2. Text
    // that is absent or matches no entry gives 0.
    if (text == NULL) return 0;
    for (int i = 0; i < n; i++)
        if (strcmp(names[i], text) == 0) return i + 1;
    return 0;
}


/* Read procedure of the XMP parser over a decoded input stream. */
static int xmp_read(void *opaque, char *buffer, int size)
{
    // A negative result from the input stream becomes -1 for the parser. The count fits an int
    // because at most size bytes are asked for.
    int64_t n = qev_istr_read((qev_istr *)opaque, buffer, size);
    return n < 0 ? -1 : (int)n;
}

vkc_xmp_packet *qev_get_document_xmp_packet(qev *q, uint32_t origin)
{
    vkc_core *core = q->core;
    qev_props *props = qev_src_get_props(q);
    // Without a Metadata object id nothing is read at all.
    if (props == NULL || props->metadata_id <= 0) return NULL;
    // These are volatile because the catch branch reads what the try block assigned.
    vkc_xmp_packet *volatile packet = NULL;
    qev_istr *volatile is = NULL;
    VKC_TRY(core)
    {
        // The packet is built only when the path ends at a dictionary, that is, a stream whose
        // data the input stream can decode.
        if (qev_src_goto_path(q, "/Root/Metadata") && qev_src_ctok(q) == QEV_T_DICTBEG) {
            is = qev_istr_open(q, 0);
            if (is != NULL) {
                packet = vkc_xmp_create_packet(core, 0, 3, 1, 0, 0);
                vkc_xmp_add_xmlstream_to_packet(packet, origin, is, xmp_read,
                                                "qev_get_document_xmp_packet");
            }
        }
    }
    // Errors that must propagate are re-raised by vkc_check_rethrow. Any other read or parse error
    // turns into a warning, and the caller gets NULL.
    if (VKC_CATCH(core)) {
        qev_istr_close(is);
        vkc_xmp_delete_packet(packet);
        vkc_check_rethrow(core);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        return NULL;
    }
    // On success only the stream is closed; the packet goes to the caller, who deletes it.
    qev_istr_close(is);
    return packet;
}

// Only the first character of each text counts, and conformance is compared case-insensitively.
// Part "2" with conformance "U" gives QEV_PDFA_2U (5). Part "4" with any other or no conformance
// gives QEV_PDFA_4.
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
    // The result lives in the source's scratch, so the next read of a string overwrites it; each
    // caller here consumes it before the next call.
    if (!qev_src_go_info(q) || qev_src_ctok(q) != QEV_T_DICTBEG) return NULL;
    if (!qev_src_search_dict(q, key)) return NULL;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_STRING) return NULL;
    return qev_src_sval_utf8(q, NULL);
}

int qev_retrieve_pdfx_id(qev *q, vkc_xmp_packet *xmp)
{
    // Each source may name only its own levels: XMP the levels from PDF/X-4 on, Info
    // GTS_PDFXConformance the two 2001 X-1 names, and Info GTS_PDFXVersion the older X-1, X-2 and
    // X-3 names. With no XMP schema and Info version "PDF/X-3:2003", the third lookup gives 6.
    static const int fromxmp[] = {QEV_PDFX_4,  QEV_PDFX_4P,  QEV_PDFX_5G, QEV_PDFX_5N,
                                  QEV_PDFX_5PG, QEV_PDFX_6, QEV_PDFX_6N, QEV_PDFX_6P};
    static const int fromconf[] = {QEV_PDFX_1_2001, QEV_PDFX_1A_2001};
    static const int fromver[] = {QEV_PDFX_1_2001, QEV_PDFX_1A_2003, QEV_PDFX_2_2003,
                                  QEV_PDFX_3_2002, QEV_PDFX_3_2003};
    int level = 0;
    if (xmp != NULL) {
        const char *uri = vkc_xmp_find_schema(xmp, "pdfxid");
        // Without the pdfxid schema the XMP claim stays 0 and the Info entries are tried.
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
    // The cache counts only when retrieved is set; a record left unfilled by an earlier error is
    // read again.
    if (c != NULL && c->retrieved) {
        vkc_logg_cond(core, 3, VKC_LC_QEV, "\tusing cached standard conformances...\n");
        return c;
    }
    if (c == NULL) {
        // The record is stored in the source before reading, so a failed read still leaves it
        // there for qev_src_delete_standards to free.
        c = (qev_conformance *)vkc_calloc(core, sizeof *c, "zorv_qev_src_get_standards");
        q->src->conformance_cache = c;
    }
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tretrieving standard conformances...\n");

    static const char *const pdfe[] = {"PDF/E-1"};
    static const char *const pdfvt[] = {"PDF/VT-1", "PDF/VT-2", "PDF/VT-3"};
    static const char *const pdfvcr[] = {"PDF/VCR-1", "PDF/VCR-2"};
    static const char *const pdfua[] = {"1", "2"};

    // Fetched outside the try block. NULL means no XMP, and then only the Info entries are
    // consulted.
    vkc_xmp_packet *volatile xmp = qev_get_document_xmp_packet(q, VKC_XMP_ORIGIN_READER);
    VKC_TRY(core)
    {
        // The claims go into a local record and are copied into the cache only after every lookup
        // has succeeded. If any lookup raises, the cache stays unretrieved and the next call tries
        // again.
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
    // This lets the source's delete path call it unconditionally.
    if (q == NULL || q->src == NULL) return;
    vkc_free(q->core, q->src->conformance_cache);
    q->src->conformance_cache = NULL;
}

// Each getter goes through qev_src_get_standards, so whichever of them is called first reads every
// claim at once.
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

// The first column is the output level. The B rows fill all nine columns with no terminating 0, so
// accepts stops them at the column count. For example, output 2U accepts 1A, 2A, 2U, 3A and 3U,
// but not 1B.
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
    // The table is walked as flat row-major memory, and the row is found by its first column.
    for (int r = 0; r < rows; r++) {
        const int *row = table + r * cols;
        if (row[0] != out) continue;
        // The scan ends at a 0 or after the last column, whichever comes first.
        for (int k = 1; k < cols && row[k] != 0; k++)
            if (row[k] == in) return 1;
        return 0;
    }
    return -1;
}
// The row and column counts come from sizeof, so the macro needs the two-dimensional array itself;
// pdfx_accept gives 8 rows of 8 columns.
#define ACCEPTS(t, out, in)                                                    \
    accepts(&(t)[0][0], (int)(sizeof(t) / sizeof((t)[0])), (int)(sizeof((t)[0]) / sizeof(int)), \
            (out), (in))

static int is_x_ncolorant(int level) { return level == QEV_PDFX_5N || level == QEV_PDFX_6N; }

static const char *proftype_name(vkc_core *core, int type)
{
    // Codes other than 2 to 5, including 0 (unknown) and 1 (none), are all shown as "none".
    return type >= 2 && type <= 5 ? vkc_icc_get_profile_typename(core, type) : "none";
}

int qev_check_consistency_facts(vkc_core *core, const qev_infacts *in,
                                const qev_outsettings *s, int n, const char *suffix,
                                const char *filename)
{
    VKC_ASSERT(core, !(is_x_ncolorant(s->pdfx) && s->ncolorant == NULL));

    // In the name, "/A" stands only for PDF/A-1 to -3 (codes 1 to 8). Input PDF/X with PDF/A-2U,
    // PDF/UA 0 and no suffix gives "PDF/X/A".
    char stdname[64];
    snprintf(stdname, sizeof stdname, "PDF%s%s%s%s", in->pdfx != 0 ? "/X" : "",
             in->pdfa >= 1 && in->pdfa <= 8 ? "/A" : "", in->pdfua == 1 ? "/UA" : "",
             suffix != NULL ? suffix : "");
    // This context stays pushed for every message set below and is popped at the end.
    vkc_push_errmsg(core, 4600, vkc_errprintf(core, "%d", n), stdname,
                    filename != NULL ? filename : "", NULL);

    // The checks run in order; the first one that fails sets its message, and every later check is
    // skipped.
    int ok = 1;
    const char *xname = s->pdfx != 0 ? vkc_get_pdfx_identifier(s->pdfx) : NULL;
    const char *aname = s->pdfa != 0 ? vkc_get_pdfa_identifier(s->pdfa) : NULL;
    // If the writer knows no identifier for the level, the local name table is used, or "?" when
    // the level is beyond it.
    if (xname == NULL && s->pdfx != 0) xname = s->pdfx < NPDFX ? pdfx_names[s->pdfx] : "?";

    // The version passes when the output version is at least the input's, or is 170 or above.
    // Output 160 with input 170 fails with 4611; output 170 with input 200 passes.
    if (!s->skipversion && !(s->version >= in->version || s->version >= 170)) {
        const char *v = vkc_get_pdf_fullversion(in->version);
        vkc_set_errmsg(core, 4611, v != NULL ? v : "?", NULL, NULL, NULL);
        ok = 0;
    }
    if (ok && s->pdfx != 0) {
        int acc = ACCEPTS(pdfx_accept, s->pdfx, in->pdfx);
        // An output PDF/X level without a row in pdfx_accept is an internal error; the context is
        // popped before the assertion.
        if (acc < 0) {
            vkc_pop_errmsg(core);
            VKC_ASSERT(core, 0);
        }
        // An input without PDF/X gets 4601. Input PDF/X-1:2001 is refused under every output
        // level.
        if (in->pdfx == 0) {
            vkc_set_errmsg(core, 4601, NULL, NULL, NULL, NULL);
            ok = 0;
        } else if (in->pdfx == QEV_PDFX_1_2001 || !acc) {
            vkc_set_errmsg(core, 4602, xname, NULL, NULL, NULL);
            ok = 0;
        }
    }
    // Only PDF/A-1 to -3 outputs are checked. The input must claim one of those levels, and that
    // level must be listed in the output's row.
    if (ok && s->pdfa >= 1 && s->pdfa <= 8) {
        if (!(in->pdfa >= 1 && in->pdfa <= 8) || ACCEPTS(pdfa_accept, s->pdfa, in->pdfa) != 1) {
            vkc_set_errmsg(core, 4602, aname != NULL ? aname : "?", NULL, NULL, NULL);
            ok = 0;
        }
    }
    // With output profile type 0 (unknown) this whole check is skipped. Under PDF/A an input
    // without a profile passes it unchecked.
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
        // Input CMYK (4) into an RGB (3) output fails with 4606, which names both types.
        if (ok && check_types && in->proftype != s->proftype) {
            vkc_set_errmsg(core, 4606, proftype_name(core, in->proftype),
                           proftype_name(core, s->proftype), NULL, NULL);
            ok = 0;
        }
    }
    // A PDF/UA-1 output needs a PDF/UA-1 input; the failure reuses message 4601.
    if (ok && s->pdfua == 1 && in->pdfua != 1) {
        vkc_set_errmsg(core, 4601, NULL, NULL, NULL, NULL);
        ok = 0;
    }
    vkc_pop_errmsg(core);
    return ok;
}
