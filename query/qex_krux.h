/* Query context of an open input document (qev_krux) and the kRUX path
 * language: the open-control record, binding the context to the document's
 * reader in an access mode, the typed getters (number, string, stream), the
 * document-free answers, and the facts of a document that the reader's page
 * and conformance checks ask of it (output-intent profile type, ICC profile
 * equality, transparency).  Implemented in qex_krux.cpp; calls the reader
 * (qev.h, qex_pdfcons.h) and the core. */
#ifndef QEX_KRUX_H
#define QEX_KRUX_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "vkc.h"
#include "qev.h"
#include "qex_pdfcons.h"

typedef struct qev_krux_s qev_krux;
typedef struct cu_cs_decrypt_params_s cu_cs_decrypt_params;

/* Access modes (krux_mode). */
#define KRUX_MODE_MINIMUM 0
#define KRUX_MODE_RESTRICTED 1
#define KRUX_MODE_FULL 2

/* Value of the query "kruxinterface". */
#define KRUX_INTERFACE_VERSION 13

/* Object types of the query interface (krux_type).  The evaluator uses two
 * further codes internally: the contents of a page (reported as a stream)
 * and the element count of a pseudo array (reported as a number). */
#define KRUX_T_NULL 0
#define KRUX_T_BOOLEAN 1
#define KRUX_T_NUMBER 2
#define KRUX_T_NAME 3
#define KRUX_T_STRING 4
#define KRUX_T_ARRAY 5
#define KRUX_T_DICT 6
#define KRUX_T_STREAM 7
#define KRUX_T_FSTREAM 8
#define KRUX_T_CONTENTS 9
#define KRUX_T_COUNT 10

/* The result of one path evaluation: type (a krux_type code, or -1 for no
 * object), number (value, length or count), text or stream data (owned by
 * the context) and the location of the object reached (invalid for pseudo
 * objects). */
typedef struct krux_result_s {
    int type;
    double number;
    const char *text;
    qev_fileloc location;
} krux_result;

/* Open-control record, filled by the caller before qev_krux_openpdi. */
typedef struct qev_kruxctl_s {
    int shrug_requested;
    int shrug;             /* open option shrug, honoured only with user access */
    int acceptdynamicxfa;
    int enginemask;        /* resource engines, default 255 */
    cu_cs_decrypt_params *certparams; /* certificate decryption of the open call, or NULL */
    const char *certsubject; /* subject of that digital ID's certificate for messages, or NULL */
} qev_kruxctl;

/* A query context in full mode with all resource engines, bound to no reader; NULL without a core. */
qev_krux *qev_krux_new(vkc_core *core);
/* Fills an open-control record with the defaults: no shrug, no dynamic XFA, all engines. */
void qev_init_kruxctl(qev_kruxctl *ctl);
/* Applies the open option kruxengines of a parsed open option list to mask;
 * 0 when the option is absent. */
int qev_krux_parse_kruxengines_opt(vkc_core *core, vkc_resopt *openopts, int *mask);
/* Binds the context to an opened reader in the required mode; 0, or -1 with
 * the reason recorded as the core's error message. */
int qev_krux_openpdi(qev_krux *ctx, qev *q, int requiredmode, qev_kruxctl *ctl);
void qev_krux_delete(qev_krux *ctx);
/* The access mode the context was bound in. */
int qev_krux_get_mode(qev_krux *ctx);
/* The reader the context is bound to (raw tokens for the font code). */
qev *qev_krux_get_reader(qev_krux *ctx);
/* The slots the name indexes of the context's cursors stepped through,
 * building and looking up, since the context was made: a measure of their
 * work that stays near the number of keys entered and asked whatever names
 * a file holds. */
int64_t qev_krux_name_probes(const qev_krux *ctx);

/* Getters: path is a template with printf-like values (%d an int, %s a
 * text, %q a text escaped to stand as one key).  Text that comes from a
 * file or a host must be handed in through %s or %q, never as the template.
 * Texts live in a ring of 20 strings per context; stream data until the
 * next stream request.  apiflag marks requests of the exported interface,
 * to which the restricted-mode refusals apply. */
double qev_krux_getnum(qev_krux *ctx, const char *path, ...);
double qev_krux_vgetnum(qev_krux *ctx, const char *path, va_list ap);
const char *qev_krux_getstr(qev_krux *ctx, const char *path, ...);
const char *qev_krux_vgetstr(qev_krux *ctx, int apiflag, const char *path, va_list ap);
const char *qev_krux_getstream(qev_krux *ctx, int *length, const char *options,
                               const char *path, ...);
const char *qev_krux_vgetstream(qev_krux *ctx, int *length, int apiflag, const char *options,
                                const char *path, va_list ap);
/* String request with the reader's original string conversion (font names). */
const char *qev_krux_getstr_orig(qev_krux *ctx, const char *path, ...);
/* String requests of the library's own (font dictionaries, the transparency
 * walk, the API's checks): the text is written into the context's lookup
 * string, never into the ring, and stays valid until the next lookup, so
 * that a question's lookups leave the answers a host holds as they were. */
const char *qev_krux_lookup_str(qev_krux *ctx, const char *path, ...);
const char *qev_krux_lookup_str_orig(qev_krux *ctx, const char *path, ...);
/* The object at loc (NULL: where the last query ended), typed without a
 * path: the usual follow-up of a type: query on the same object. */
double qev_krux_get_locked_num(qev_krux *ctx, const qev_fileloc *loc, const char *path, ...);
const char *qev_krux_get_locked_str(qev_krux *ctx, const qev_fileloc *loc, const char *path, ...);
/* Reads count numbers of the array at path into values: 1, or 0 when the
 * path names no array or an element is no number. */
int qev_krux_getnum_array(qev_krux *ctx, int count, double *values, const char *path, ...);

/* Positions the reader at object n (or the direct object with kruxid n)
 * and at an optional rest ("[i]..." or "/Key..."); returns the current
 * token (null when the object or the rest is missing). */
int qev_krux_go_object(qev_krux *ctx, const char *rest, int64_t n);
/* Follows a reader path from the reader's current token as
 * qev_src_goto_path does, with indexes into arrays and dictionaries
 * through the context's cursors, so that elements asked in any order
 * cost one reading of their container; 1 when found. */
int qev_krux_follow_path(qev_krux *ctx, const char *path);
/* The kruxid of the object at the reader's current position: its object
 * number when it starts an indirect object, else a new number at or above
 * the cross-reference size. */
int64_t qev_krux_getid(qev_krux *ctx);
/* The kruxids handed out after a mark are taken back by the release: an
 * internal walk that named direct objects by kruxid for itself alone does
 * not leave them in the table. */
int64_t qev_krux_kruxid_mark(qev_krux *ctx);
void qev_krux_kruxid_release(qev_krux *ctx, int64_t mark);
/* Name of a krux_type code ("null" ... "fstream"). */
const char *qev_krux_get_type_str(int type);
/* 1 when the core's current error is a reader syntax error that a query
 * turns into a warning. */
int qev_krux_is_parsing_exception(vkc_core *core);

/* Document-free paths: "major", "minor", "revision", "kruxinterface" (numbers)
 * and "version" (text).  When path is exactly "%s", firstvalue is the path.
 * 1 when answered, else 0. */
int qev_krux_get_cfp_number(int major, int minor, int revision, double *value, const char *path,
                            const char *firstvalue);
int qev_krux_get_cfp_string(const char *version, const char **text, const char *path,
                            const char *firstvalue);

/* Size of a buffer that holds any accepted path with its terminator, plus
 * one byte to show that the limit was passed. */
#define KRUX_PATHBUF 10001

/* Expands a template that may use one text value (the managed binding hands
 * over exactly one): %s and %q take the value (the first conversion only),
 * %% writes a percent sign, any other conversion takes nothing.  Writes at
 * most size - 1 bytes (an overlong path stays overlong, so that the query
 * reports it) and returns the length. */
size_t qev_krux_expand_onetext(char *buf, size_t size, const char *path, const char *value);

/* Facts the reader asks of the query engine.  Profile types: 1 none, 2
 * gray, 3 RGB, 4 CMYK, 5 n-colorant (with the colorant count of a
 * referenced profile in *ncomponents). */
int QEV_outprof_type(qev *q, qev_krux *krux, const char *path, int *ncomponents);
int QEV_doc_outprof_type(qev *q, qev_krux *krux, int *ncomponents);
int qev_check_resources_for_transparency(qev *q, qev_krux *krux, int annotations, char *path,
                                         unsigned pathlen, char kind);
/* 1 when the profile that /Root/OutputIntents[0] references has the given
 * 16-byte profile ID. */
int qev_krux_iccp_x5n_oi_checksum_equal(qev_krux *krux, const unsigned char *profileid);
/* Whether page n (0-based) uses transparency (resource walk on "pages[n]"). */
int qev_pg_has_transparency(qev *q, qev_krux *krux, int n, int annotations);
/* 1 when page n of this input may be placed into the output; 0 with the
 * composed message (4600 prefix plus detail) recorded otherwise.  Gathers
 * the input's facts (the profile facts through the context, when given)
 * for the reader's decision qev_check_consistency_facts. */
int qev_check_consistency(qev *q, qev_krux *krux, int n, const char *suffix,
                          const qev_outsettings *settings);

#endif
