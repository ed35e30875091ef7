/* Query context of an open input document (qev_krux): the open-control
 * record, binding the context to the document's reader in an access mode,
 * and the typed getters (number, string, stream) plus the document-free
 * answers (major, minor, revision, kruxinterface, version), and the facts of
 * a document that the reader's page and conformance checks ask of it.
 * Implemented in qex_krux.cpp; calls the reader (qev.h, qex_pdfcons.h) and
 * the core. */
#ifndef QEX_KRUX_H
#define QEX_KRUX_H

#include <stdarg.h>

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

/* Open-control record, filled by the caller before qev_krux_openpdi. */
typedef struct qev_kruxctl_s {
    int shrug_requested;
    int shrug;             /* open option shrug, honoured only with user access */
    int acceptdynamicxfa;
    int enginemask;        /* resource engines, default 255 */
    cu_cs_decrypt_params *certparams; /* certificate decryption of the open call, or NULL */
} qev_kruxctl;

qev_krux *qev_krux_new(vkc_core *core);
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

/* Getters: path is a template with printf-like values.  Texts live in a
 * ring of 20 strings per context; stream data until the next stream
 * request.  apiflag marks requests of the exported interface. */
double qev_krux_getnum(qev_krux *ctx, const char *path, ...);
double qev_krux_vgetnum(qev_krux *ctx, const char *path, va_list ap);
const char *qev_krux_getstr(qev_krux *ctx, const char *path, ...);
const char *qev_krux_vgetstr(qev_krux *ctx, int apiflag, const char *path, va_list ap);
const char *qev_krux_getstream(qev_krux *ctx, int *length, const char *options,
                               const char *path, ...);
const char *qev_krux_vgetstream(qev_krux *ctx, int *length, int apiflag, const char *options,
                                const char *path, va_list ap);

/* Document-free paths: "major", "minor", "revision", "kruxinterface" (numbers)
 * and "version" (text).  When path is exactly "%s", firstvalue is the path.
 * 1 when answered, else 0. */
int qev_krux_get_cfp_number(int major, int minor, int revision, double *value, const char *path,
                            const char *firstvalue);
int qev_krux_get_cfp_string(const char *version, const char **text, const char *path,
                            const char *firstvalue);

/* Facts of a document that need the query engine: the output intent's
 * profile type (with its colorant count), transparency in page or
 * annotation resources, and whether a referenced PDF/X-5n/6n profile
 * matches. */
int QEV_doc_outprof_type(qev *q, qev_krux *krux, int *ncomponents);
int qev_check_resources_for_transparency(qev *q, qev_krux *krux, int annotations, char *path,
                                         unsigned pathlen, char kind);
int qev_krux_iccp_x5n_oi_checksum_equal(qev_krux *krux, const unsigned char *profileid);
/* Whether page n uses transparency (resource walk on "pages[n]"). */
int qev_pg_has_transparency(qev *q, qev_krux *krux, int n, int annotations);
/* 1 when page n of this input may be placed into the output; 0 with the
 * composed message (4600 prefix plus detail) recorded otherwise.  Gathers
 * the input's facts (the profile facts through the context, when given)
 * for the reader's decision qev_check_consistency_facts. */
int qev_check_consistency(qev *q, qev_krux *krux, int n, const char *suffix,
                          const qev_outsettings *settings);

#endif
