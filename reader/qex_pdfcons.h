/* Conformance of an input document: the PDF/A, PDF/X, PDF/E, PDF/UA, PDF/VT
 * and PDF/VCR claims read once from XMP and Info and cached in the source,
 * and the decision whether a page of an input with given facts may be
 * placed into an output of given conformance (the facts that need the query
 * engine are gathered above the reader).  Calls the reader (qev.h,
 * qex_istream.h), the XMP engine (vkx_xmp.h) and the ICC reader. */
#ifndef QEX_PDFCONS_H
#define QEX_PDFCONS_H

#include <stddef.h>
#include <stdint.h>

#include "qev.h"
#include "vkx_output.h"
#include "vkx_xmp.h"

/* ===================================================================== */
/* Conformance                                                             */
/* ===================================================================== */

/* Levels are the codes of the writer's keyword tables (vkc_pdfa_keylist
 * ...), 0 none. */
typedef struct qev_conformance_s {
    int retrieved;
    int pdfa;
    int pdfx;
    int pdfe;
    int pdfua;
    int pdfvt;
    int pdfvcr;
} qev_conformance;

/* PDF/A levels */
#define QEV_PDFA_1A 1
#define QEV_PDFA_1B 2
#define QEV_PDFA_2A 3
#define QEV_PDFA_2B 4
#define QEV_PDFA_2U 5
#define QEV_PDFA_3A 6
#define QEV_PDFA_3B 7
#define QEV_PDFA_3U 8
#define QEV_PDFA_4 9
#define QEV_PDFA_4E 10
#define QEV_PDFA_4F 11
/* PDF/X levels */
#define QEV_PDFX_1_2001 1
#define QEV_PDFX_1A_2001 2
#define QEV_PDFX_1A_2003 3
#define QEV_PDFX_2_2003 4
#define QEV_PDFX_3_2002 5
#define QEV_PDFX_3_2003 6
#define QEV_PDFX_4 7
#define QEV_PDFX_4P 8
#define QEV_PDFX_5G 9
#define QEV_PDFX_5N 10
#define QEV_PDFX_5PG 11
#define QEV_PDFX_6 12
#define QEV_PDFX_6N 13
#define QEV_PDFX_6P 14

/* Cached levels; the first call of any of them reads all claims. */
void qev_src_get_pdfa(qev *q, int *out);
void qev_src_get_pdfx(qev *q, int *out);
void qev_src_get_pdfe(qev *q, int *out);
void qev_src_get_pdfua(qev *q, int *out);
void qev_src_get_pdfvt(qev *q, int *out);
void qev_src_get_pdfvcr(qev *q, int *out);
/* Reads all claims into the source's cache (once). */
qev_conformance *qev_src_get_standards(qev *q);
/* Frees the cache (called when the source is deleted; NULL-safe). */
void qev_src_delete_standards(qev *q);
/* The document's XMP packet (/Root/Metadata) parsed with the given origin,
 * or NULL when there is none or it cannot be read (a warning then carries
 * the reason; memory and interruption errors raise).  The caller deletes
 * it. */
vkc_xmp_packet *qev_get_document_xmp_packet(qev *q, uint32_t origin);
/* Level lookups from a packet (NULL: no XMP) and the Info dictionary. */
int qev_retrieve_pdfx_id(qev *q, vkc_xmp_packet *xmp);
int qev_retrieve_pdfa_id(vkc_xmp_packet *xmp);
/* Level of a PDF/A part text and conformance text (either may be NULL). */
int qev_pdfa_level_from_id(const char *part, const char *conformance);

/* Output settings of the consistency check. */
typedef struct qev_outsettings_s {
    int version;                     /* vkc_compatibility code */
    int skipversion;
    int pdfa;
    int pdfua;
    int pdfx;
    int proftype;                    /* 0 unknown, 1 none, 2 gray, 3 RGB, 4 CMYK, 5 n-colorant */
    const unsigned char *ncolorant;  /* PDF/X-5n, -6n: profile ID (16 bytes) */
} qev_outsettings;

/* Facts of the input that the check compares. */
typedef struct qev_infacts_s {
    int version;       /* supported version code */
    int pdfa;
    int pdfua;
    int pdfx;
    int proftype;      /* 1 none, 2 gray, 3 RGB, 4 CMYK, 5 n-colorant */
    int ncolorant_eq;  /* the referenced profile equals the output's */
} qev_infacts;

/* The decision itself on gathered facts (ncolorant_eq is consulted only for
 * PDF/X-5n and -6n outputs). */
int qev_check_consistency_facts(vkc_core *core, const qev_infacts *in,
                                const qev_outsettings *settings, int n, const char *suffix,
                                const char *filename);

#endif
