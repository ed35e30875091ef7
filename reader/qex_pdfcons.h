/* Document information and conformance of an input document: the list of
 * Info entries to write for an output document (qev_info), its
 * reconciliation with XMP, the /ID digest feed and the Info writer; the
 * PDF/A, PDF/X, PDF/E, PDF/UA, PDF/VT and PDF/VCR claims read once from XMP
 * and Info and cached in the source; the check whether a page of an input may
 * be placed into an output of given conformance.  Calls the reader (qev.h,
 * qex_istream.h), the XMP engine (vkx_xmp.h), the writer (vkx_output.h) and
 * the object copier. */
#ifndef QEX_PDFCONS_H
#define QEX_PDFCONS_H

#include <stddef.h>
#include <stdint.h>

#include "qev.h"
#include "vkx_output.h"
#include "vkx_xmp.h"

/* The query context of a document (query engine). */
typedef struct qev_krux_s qev_krux;

/* ===================================================================== */
/* Document information                                                    */
/* ===================================================================== */

/* One entry: key without slash; value UTF-8 or NULL (NULL drops the key of
 * the input from the output); write flag set when the entry is set. */
typedef struct qev_info_entry_s {
    char *name;
    char *value;
    size_t length;
    int write;
} qev_info_entry;

typedef struct qev_info_s {
    qev_info_entry *entries;
    uint64_t count;
    uint64_t capacity;
} qev_info;

/* The list grows by this many entries. */
#define QEV_INFO_GROW 20

/* Modes of qev_info_synchronize: 1 keep CreationDate out of it, 2 also
 * write Info values without XMP counterpart into the packet. */
#define QEV_INFO_SYNC_INFO 1
#define QEV_INFO_SYNC_BOTH 2

qev_info *qev_info_new(vkc_core *core);
void qev_info_delete(vkc_core *core, qev_info *list);
/* Sets or replaces an entry.  name: a C string (UTF-8 or host text, or a
 * UTF-8/UTF-16 text with byte order mark); value: length bytes (0: a C
 * string) in text format fmt, or NULL to drop the key. */
void qev_info_set(qev *q, qev_info *list, const char *name, const char *value, int length,
                  vkc_textformat fmt);
/* Index of the entry of that name, -1 when absent. */
int64_t qev_info_find(const qev_info *list, const char *name);
/* Reconciles the list with the input Info dictionary and the XMP packet
 * (which may be NULL); origin is the XMP origin of values written into the
 * packet in mode 2.  Returns 1 when some entry has a non-empty XMP value,
 * else force. */
int qev_info_synchronize(qev *q, qev_info *list, vkc_xmp_packet *xmp, uint32_t origin, int mode,
                         int force);
/* Feeds the string values of the input Info and the list's values into the
 * writer's /ID digest and sets ModDate to date; with exclude, Producer and
 * ModDate are kept out of the digest. */
void qev_info_feed_digest(qev *q, qev_info *list, vkc_output *out, const char *date, int exclude);
/* Writes the Info object with the given number and generation; input
 * entries the list does not name are copied in copy mode.  Returns the
 * number. */
vkc_id qev_info_write(qev *q, qev_info *list, vkc_output *out, vkc_id number, int generation,
                      int mode);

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

/* 1 when a page of this input may be placed into the output; 0 with the
 * composed message (4600 prefix plus detail) recorded otherwise. */
int qev_check_consistency(qev *q, qev_krux *krux, int n, const char *suffix,
                          const qev_outsettings *settings);
/* The decision itself on gathered facts (ncolorant_eq is consulted only for
 * PDF/X-5n and -6n outputs). */
int qev_check_consistency_facts(vkc_core *core, const qev_infacts *in,
                                const qev_outsettings *settings, int n, const char *suffix,
                                const char *filename);

#endif
