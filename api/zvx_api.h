/* Internal header of the API layer: the library object (struct ZORV_s), the
 * output and signature state it carries, the table of open input documents
 * (zvx_pdoc), the entry gates of the exported functions and the workers of
 * the exported functions.
 * Implemented in zvx_zorv.cpp (library object, gates, document table,
 * binding functions), zvx_option.cpp (global options) and zorvlib.cpp
 * (exported functions); document creation and in-memory output are
 * zvx_doc.cpp. */
#ifndef ZVX_API_H
#define ZVX_API_H

#include <stdarg.h>
#include <stdint.h>

#include "vkc.h"
#include "vkx_output.h"
#include "qev.h"
#include "qex_krux.h"
#include "ds_sign.h"
#include "zorvlib.h"

typedef struct vkc_xmp_packet_s vkc_xmp_packet;
typedef struct qev_info_s qev_info;
typedef struct qex_plan_s qex_plan;
typedef struct qex_lin_s qex_lin;

/* Product strings handed to the core. */
#define ZVX_PRODUCT "ZORV"
#define ZVX_MAJORVERSION_TEXT "5"
#define ZVX_VERSION_TEXT "5.5"
#define ZVX_MAJOR 5
#define ZVX_MINOR 5
#define ZVX_REVISION 0

/* Error slot of the API layer's message table. */
#define ZVX_ERRSLOT 2

/* Output state (outdoc_state). */
#define ZVX_OUT_WRITING 0
#define ZVX_OUT_COMPLETE 1
#define ZVX_OUT_NONE 2

#define ZVX_FILENAME_SIZE 1025

/* One signature or document-time-stamp field of the output. */
typedef struct zvx_sigfield_s {
    int kind;            /* 0 none, 1 CMS, 2 CAdES, 3 document time stamp */
    int visdoc;          /* -1 none */
    int vispage;
    vkc_id vispage_id;   /* -1 none */
    double pagewidth, pageheight; /* -1 unknown */
    double posx, posy;   /* percent, 50 */
    char *contactinfo;
    char *location;
    char *reason;
    char *tooltip;
    vkc_bs signername;
    int rect_usable;
    double rect[4];
    int page;
} zvx_sigfield;

/* Signature options of the library object. */
typedef struct zvx_sigopts_s {
    int signer_ready;
    int update_requested;
    int update;
    char *fieldname;
    char *recttext;
    double rect[4];
    int fillexisting;
    int page;
    zvx_sigfield sigfield;
    zvx_sigfield tsfield;
    sigparms sp;
    char *outfieldname;
    int nextfieldnumber;
    int fillexisting_in_effect;
    int logglevel;
    int esic;            /* ESIC extension level of the output */
} zvx_sigopts;

/* The library object. */
struct ZORV_s {
    vkc_core *core;
    void *opaque;                 /* the host's; never dereferenced */
    ZORV_errorhandler errorhandler; /* the host's, or NULL */

    int outdoc_state;             /* ZVX_OUT_* */
    int outdoc_input;             /* input document of the output, -1 none */
    int logglevel;                /* level of class zorv, refreshed by the gates */
    vkc_hvtr *doctab;             /* of zvx_pdoc; NULL until the first open */
    vkc_outctl outctl;            /* control record of the next output */

    /* output settings */
    int inmemory;
    int linearize;
    int flush;
    int objcount;
    vkc_id root_id;
    int root_gen;
    vkc_id metadata_id;
    int metadata_gen;
    vkc_id outlines_id;  /* linearized output: object of a direct /Outlines, -1 none */
    vkc_id info_id;
    int info_gen;
    int plainmetadata;
    vkc_cos_buf *cosbuf;
    int cosmode;
    int xmpmask;
    int xmppolicy;
    vkc_xmp_packet *xmp_input;
    vkc_xmp_packet *xmp_new;
    char timestr[VKC_PDFDATE_SIZE];
    vkc_bs producer;

    int visdoc;                   /* visualization document, -1 none */
    int sigflags;

    cu_cs_certsec *certsec;
    cu_cryptutl *cu;
    zvx_sigopts sig;
    int curl_up;                  /* libcurl started for this object (ntwk_start) */
    int ossl_up;                  /* holds a reference of the mutex row "OpenSSL" */

    char outfilename[ZVX_FILENAME_SIZE];
    vkc_output *writer;
    qex_plan *plan;               /* copy plan of the output's input document */
    qev_info *info;
    int emitdocinfo;
    qex_lin *lin;

    /* Signing section (zvx_sigfield.cpp): the callbacks that write the
     * signature and the document time stamp into their placeholders; NULL
     * for the signature engine's (ds_do_digsig, ds_do_docts). */
    ds_sign_cb sign_cb;
    ds_sign_cb docts_cb;
};

/* Whether a log line of class zorv at the given level is written. */
static inline int zvx_logg_on(ZORV *p, int level)
{
    return p->logglevel > level;
}

/* A log line of class zorv at the given level. */
#define ZLOGG(p, level, ...)                                                   \
    do {                                                                       \
        if (zvx_logg_on((p), (level))) vkc_logg((p)->core, __VA_ARGS__);       \
    } while (0)

/* Host callbacks of a callback input, handed to the reader as its host
 * data (the reader's read type is unsigned, the host's is signed). */
typedef struct zvx_hostio_s {
    void *opaque;
    ZORV_readproc readproc;
    ZORV_seekproc seekproc;
} zvx_hostio;

/* One open input document. */
typedef struct zvx_pdoc_s {
    char *password;               /* copy of the open option; never logged */
    qev *reader;
    unsigned char *memcopy;       /* inmemory copy of the file, or NULL */
    qev_krux *krux;
    qev_props *props;             /* the reader's */
    qev_kruxctl kctl;
    int pdfx, pdfa, pdfua, pdfvt;
    int xmppolicy;
    char *diskname;               /* disk file the reader reads in place */
    zvx_hostio *hostio;           /* callback input */
} zvx_pdoc;

extern const vkc_error_block zvx_errtab;

/* ---- library object (zvx_zorv.cpp) ---- */
ZORV *zvx__new(ZORV_errorhandler errorhandler, void *opaque);
void zvx__delete(ZORV *p);
/* Sets every signature option to its default and initialises sigparms;
 * cleanup frees what they own (the PKCS#11 module record stays).  In the
 * signature-option unit (zvx_sign.cpp). */
void zvx_init_sigopts(ZORV *p);
void zvx_cleanup_sigopts(ZORV *p);

/* ---- gates (zvx_zorv.cpp) ----
 * All return 0 for a null object (after the message on stderr); zvx_enter_api
 * also returns 0 in the error state.  argformat and the values form the log
 * line of the call. */
int zvx_enter_api(ZORV *p, const char *apiname, const char *argformat, ...);
int zvx_enter_api_simple(ZORV *p, const char *apiname, const char *argformat, ...);
int zvx_enter_api_internal(ZORV *p, const char *apiname, const char *argformat, ...);
/* Option-list argument made safe for a log line: secret values masked with
 * the definition table of that list. */
const char *zvx_logg_optlist(ZORV *p, const char *optlist, const vkc_optdef *table);

/* ---- document table (zvx_zorv.cpp) ---- */
zvx_pdoc *zvx_check_dochandle(ZORV *p, int doc); /* raises 5018 */
zvx_pdoc *zvx_get_document(ZORV *p, int doc);    /* NULL when not open */
int zvx_check_opt_handle(void *opaque, int value, int type);
/* 1 when filename (UTF-8) names the disk file that an open input document
 * is read from in place; writing to it would destroy the input. */
int zvx_is_open_input(ZORV *p, const char *filename);
int zvx__open_document_internal(ZORV *p, const char *filename, void *opaque, long long filesize,
                                ZORV_readproc readproc, ZORV_seekproc seekproc,
                                const char *optlist);
void zvx__close_document(ZORV *p, int doc, const char *optlist);

/* ---- global options (zvx_option.cpp) ---- */
extern const vkc_optdef zorv_options[];
extern const vkc_optdef zorv_internal_options[];
void zvx__set_option(ZORV *p, const char *optlist);
void zvx__set_internal_option(ZORV *p, const char *optlist);

/* Definition tables of the option lists the exported functions log. */
extern const vkc_optdef zvx_open_doc_options[];
extern const vkc_optdef zvx_close_document_options[];

/* ---- workers of other API units ----
 * Document creation (zvx_doc.cpp): returns 1, or -1 for a recoverable
 * failure with the message recorded; the option table is the create list's
 * definition (used to mask the log line). */
int zvx__create_document(ZORV *p, const char *filename, int len, const char *optlist);
extern const vkc_optdef zvx_create_document_options[];
/* In-memory output: the next piece and its size (0 at the end). */
const char *zvx__get_buffer(ZORV *p, long *size);
/* Signature options (zvx_sign.cpp): the worker of ZORV_prepare_signature
 * (1 switched off or signer ready, -1 signer not ready with the message
 * set; option errors raise) and the signer's (re-)initialisation from the
 * prepared options (1, or 0 with the message set). */
int zvx__prepare_signature(ZORV *p, const char *optlist);
int zvx_digsig_init(ZORV *p);
/* Fill one OCSP or CRL option block from a sub-list (critical: the
 * block's default); option errors raise. */
void zvx_get_ocsp_opts(ZORV *p, ds_ocsp_opts *block, const char *optlist, int critical);
void zvx_get_crl_opts(ZORV *p, ds_crl_opts *block, const char *optlist, int critical);
extern const vkc_optdef zvx_sign_options[];
/* Recipient options (certificate security). */
extern const vkc_optdef cu_cs_add_recipient_options[];

#endif
