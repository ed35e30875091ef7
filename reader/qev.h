/* The PDF reader's subsystem header: the reader handle (qev) and the source of
 * an open input document (qev_source) with its properties, the cross-reference
 * (qev_xref of xe entries), the lexer's tokens, object access, object streams,
 * the object cache, redirection, exclusion, in-memory objects, the entry
 * points and the reader's diagnostics.  Implemented in qev.cpp,
 * qex_source.cpp, qex_decrypt.cpp, qex_xref.cpp, qex_lexer.cpp, qex_names.cpp,
 * qex_utils.cpp and qev_entry.cpp. */
#ifndef QEV_H
#define QEV_H

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#include "vkc.h"
#include "vkx_stl.h"
#include "vkx_output.h"

typedef struct qev_s qev;
typedef struct qev_source_s qev_source;
typedef struct qev_xref_s qev_xref;
typedef struct qev_cos_s qev_cos;
typedef struct qev_imo_s qev_imo;
typedef struct qev_rtti_s qev_rtti;
typedef struct qev_trailer_s qev_trailer;
typedef struct qev_objstm_s qev_objstm;

/* Records of other units that the reader only points to. */
typedef struct vkc_cryptdata_s vkc_cryptdata;
typedef struct vkc_cryptctx_s vkc_cryptctx;
typedef struct rvt_pctx_s rvt_pctx;
typedef struct qev_istr_s qev_istr;

/* ===================================================================== */
/* Tokens                                                                  */
/* ===================================================================== */

typedef enum {
    QEV_T_INT = 0,
    QEV_T_REAL = 1,
    QEV_T_STRING = 2,
    QEV_T_NAME = 3,
    QEV_T_ARRBEG = 4,   /* [ */
    QEV_T_ARREND = 5,   /* ] */
    QEV_T_DICTBEG = 6,  /* << */
    QEV_T_DICTEND = 7,  /* >> */
    QEV_T_ENDOBJ = 8,
    QEV_T_ENDSTREAM = 9,
    QEV_T_FALSE = 10,
    QEV_T_NULL = 11,
    QEV_T_OBJ = 12,
    QEV_T_REF = 13,
    QEV_T_STARTXREF = 14,
    QEV_T_STREAM = 15,
    QEV_T_TRAILER = 16,
    QEV_T_TRUE = 17,
    QEV_T_XREF = 18,
    QEV_T_F = 19,
    QEV_T_N = 20,
    QEV_T_EOF = 21,     /* also "no token prefetched" */
    QEV_T_ILLEGAL = 22,
    QEV_T_OTHER = 23
} qev_token;

/* ===================================================================== */
/* Locations                                                               */
/* ===================================================================== */

/* Kinds of a location (bits 0-3 of qev_fileloc.type). */
#define QEV_LOC_INVALID 0
#define QEV_LOC_FILE 1
#define QEV_LOC_COS 2 /* inside a loaded object stream */
#define QEV_LOC_IMO 3 /* inside an in-memory object */
#define QEV_LOC_KINDMASK 0x0F
#define QEV_LOC_INDIRECT 0x10 /* the token is inside an indirect object */

/* A value type, copied freely.  id: the indirect object the token belongs
 * to (for an in-memory object its index); offset: absolute file position
 * (file), position in the decoded object-stream data (object stream) or in
 * the object's bytes (in-memory).  All fields 0: invalid. */
typedef struct qev_fileloc_s {
    int type;
    int64_t id;
    int64_t offset;
} qev_fileloc;

extern const vkc_ced qev_fileloc_ced;

/* Key of the inline-image map: a place in a content stream. */
typedef struct qev_streamloc_s {
    int64_t id;
    int64_t offset;
} qev_streamloc;

typedef vkc_rbmap<qev_streamloc, qev_fileloc> vkc__rvt_fileloc_map;
typedef vkc_rbmap_node<qev_streamloc, qev_fileloc> vkc__rvt_fileloc_map_node;

/* ===================================================================== */
/* Document properties                                                     */
/* ===================================================================== */

#define QEV_REPAIR_FORCE 0
#define QEV_REPAIR_AUTO 1
#define QEV_REPAIR_NONE 2

/* access */
#define QEV_ACCESS_NONE 0
#define QEV_ACCESS_USER 1
#define QEV_ACCESS_MASTER 2
#define QEV_ACCESS_ATTACHMENTS 3
#define QEV_ACCESS_PLAIN 4

typedef struct qev_props_s {
    int access;
    const char *filename;
    int64_t filesize;
    int xrefsize;
    int pagecount;
    int version;            /* vkc_compatibility code */
    int64_t xrefoffset;     /* number after startxref, relative to the header */
    int64_t linearized_id;
    int64_t metadata_id;
    int64_t root_id;
    int64_t info_id;
    int encrypt_method;     /* vkc_encrypt_algorithm; -1 unknown */
    int unsupported;
    int keylength;          /* bits */
    int permissions;
    int stream_method;      /* 1 plain, 2 decrypted */
    int string_method;      /* 1 plain, 2 decrypted */
    int attachments_only;
    int subfilter;          /* 0 none, 1 s3, 2 s4, 3 s5 */
    int empty_owner_pw;
    int empty_user_pw;
    int plainmeta;
    int64_t xrefstm_id;     /* cross-reference stream at startxref, -1 for a table */
    int repair_mode;        /* QEV_REPAIR_* */
    int repaired;
    int header_offset_nonzero;
    int xfa;                /* 0 none, 1 static, 2 dynamic */
} qev_props;

/* ===================================================================== */
/* Cross-reference                                                         */
/* ===================================================================== */

/* Entry types */
#define QEV_XE_UNSET (-1)
#define QEV_XE_FREE 0
#define QEV_XE_FILE 1
#define QEV_XE_COS 2

/* Largest number of cross-reference entries the reader accepts; object
 * numbers of the rebuild scan stay below it as well. */
#define QEV_XREF_MAXSIZE 33554429

/* One cross-reference entry.  A new entry has type -1, all else 0. */
typedef struct xe_s {
    int type;
    int gen;           /* type 0, 1: generation; type 2: index in the stream */
    int64_t pos;       /* type 1: absolute position; 0: next free; 2: stream number */
    qev_rtti **cache;  /* cached object (first field points to its descriptor) */
} xe;

/* Sections visited while reading (loop detection) or trailers found while
 * rebuilding. */
struct qev_trailer_s {
    qev_fileloc xref_loc;
    qev_fileloc trailer_loc;
    qev_fileloc encrypt_loc;
    int64_t pos;       /* section position (reading) */
    int64_t prev;
    int size;
    int inchain;
};

struct qev_objstm_s {
    int64_t id;
    qev_fileloc dictloc;
    int n;
    int first;
};

/* The table.  Entries are allocated up to the highest number written so
 * far (alloc); numbers from alloc to size - 1 read as unset entries. */
struct qev_xref_s {
    vkc_core *core;
    xe *entries;
    int alloc;
    int size;
    qev_trailer *trailers;
    int ntrailers;
    int trailers_cap;
    qev_objstm *objstms;
    int nobjstms;
    int objstms_cap;
    int revisions;
    int64_t *xrefstm_ids;
    int nxrefstm_ids;
    int xrefstm_ids_cap;
    int is_stream;
    vkc_id_uset *visited; /* section positions, while reading */
};

/* ===================================================================== */
/* Cache items, object streams, in-memory objects                          */
/* ===================================================================== */

#define QEV_CACHE_PAGE 1
#define QEV_CACHE_PAGES 2
#define QEV_CACHE_COS 4

/* Type descriptor: the first field of every cached item points to one. */
struct qev_rtti_s {
    int type;
    void (*reset)(qev *q, void *item);
    void (*del)(qev *q, void *item);
    void (*write)(qev *q, void *item, void *arg);
};

/* One pair of an object stream's header: the object number and its index. */
typedef struct qev_cos_key_s {
    int64_t num;
    int idx;
} qev_cos_key;

/* A loaded object stream. */
struct qev_cos_s {
    const qev_rtti *rtti;
    int64_t id;
    int n;
    unsigned char *data;
    unsigned char *end;      /* end of the decoded data */
    int64_t *offsets;        /* n offsets into data */
    int64_t *objnums;        /* n object numbers the header gives */
    qev_cos_key *bynum;      /* the header sorted by number; made on first need */
    int loading;             /* set while it is being loaded */
};

/* An in-memory object: bytes handed over by the content parser. */
struct qev_imo_s {
    vkc_bs *bs;
    const unsigned char *start;
    const unsigned char *cur;
    const unsigned char *end;
};

/* ===================================================================== */
/* Source and handle                                                       */
/* ===================================================================== */

#define QEV_CHUNK 512
#define QEV_CHUNK_XREF 4096
#define QEV_RBUF_SIZE 4096

typedef size_t (*qev_host_read_fn)(void *opaque, void *buffer, size_t size);
typedef int (*qev_host_seek_fn)(void *opaque, long long position);

/* Certificate decryption for the public-key security handler, handed down
 * by the layer that holds the digital ID of the open call.  decrypt offers
 * one /Recipients entry (a CMS enveloped-data object) to that ID: 1 with
 * the 20-byte seed and the entry's permission word, 0 when the entry is not
 * meant for the ID. */
typedef int (*qev_recipient_decrypt_fn)(void *context, const unsigned char *data, size_t length,
                                        unsigned char *seed, int *permissions);
typedef struct qev_certsec_s {
    qev_recipient_decrypt_fn decrypt;
    void *context;
} qev_certsec;

typedef struct qev_rbuf_s {
    unsigned char data[1 + QEV_RBUF_SIZE]; /* data[0]: the byte before */
    int64_t start;   /* file position of data[1] */
    int64_t end;     /* file position after the last byte */
    struct qev_rbuf_s *next;
} qev_rbuf;

/* The current or prefetched token. */
typedef struct qev_tokval_s {
    int type;
    int64_t offset;
    int64_t ival;
    double rval;
    int gen;          /* generation of a reference */
    int ival_valid;   /* the integer part fits into 64 bits */
} qev_tokval;

struct qev_source_s {
    qev *q;
    vkc_core *core;
    char *filename;
    qev_props props;

    /* input procedures */
    vkc_file *file;
    int64_t (*readproc)(qev_source *s, void *buffer, size_t length);
    int (*seekproc)(qev_source *s, int64_t position);
    void (*closeproc)(qev_source *s);
    qev_host_read_fn hostread;
    qev_host_seek_fn hostseek;

    /* read buffers and reading pointers */
    qev_rbuf *bufs[2];
    int nbufs;
    qev_rbuf *curbuf;
    const unsigned char *rd_start;
    const unsigned char *rd_cur;
    const unsigned char *rd_end;
    int64_t rd_pos;          /* file position of rd_start (kind 1) */
    int positioned;
    int chunk;

    /* where tokens come from */
    int lockind;             /* QEV_LOC_FILE, _COS, _IMO */
    qev_cos *cos;            /* current object stream */
    int64_t cos_id;
    int cos_depth;           /* object streams being loaded, nested */
    vkc_vtr *imos;           /* of qev_imo */
    int imo_idx;
    vkc__rvt_fileloc_map *iimap;

    /* tokens */
    qev_tokval tok;
    int tok_indirect;
    qev_tokval pre;          /* prefetched, type QEV_T_EOF when none */
    int has_pre;
    vkc_bs *texts[2];        /* ring of token texts */
    int textidx;
    vkc_bs *pretext;         /* text of the prefetched token */
    vkc_bs *scratch;         /* converted strings, raw copies */

    int rebuilding;
    int skipping;
    int crypt_on;
    int64_t curr_id;

    qev_fileloc trailer_loc;
    qev_fileloc encrypt_loc;
    int64_t encrypt_num;
    int encrypt_gen;
    vkc_bs *docid;

    vkc_cryptdata *cryptdata;
    vkc_cryptctx *cryptctx;
    unsigned char *cryptbuf;
    size_t cryptbuf_size;

    int64_t pages_id;

    int32_t *redir;
    int redir_size;
    int redir_active;
    vkc_bitarr *excl;
    int excl_size;

    void *conformance_cache;

    z_stream zs;
    int zs_init;
    int zs_inuse;
};

/* The reader handle of one input document. */
struct qev_s {
    vkc_core *core;
    vkc_bs scratch;
    qev_source *src;
    qev_xref *xref;
    int pagenums_loaded;
    int strconv_flags;
    int mode1;
    int mode2;
    int *stm_lengths;
    int nstm_lengths;
    int *stm_repair_lengths;
    int nstm_repair_lengths;
    rvt_pctx *pctx;
    vkc_vtr *structparents_remap;
    void *hostdata;
    vkc_intr intr;
};

/* ===================================================================== */
/* Handle and source (qev.cpp, qex_source.cpp)                             */
/* ===================================================================== */

qev *qev_new(vkc_core *core);
void qev_delete(qev *q);
/* Open a document over a core file / host callbacks.  1 when opened, 0 when
 * the encryption is not supported (4224 recorded); other failures raise. */
int qev_src_make(qev *q, vkc_file *file, const char *password, const qev_certsec *certsec,
                 int repair);
int qev_src_make_callback(qev *q, void *hostdata, int64_t filesize, qev_host_read_fn readfn,
                          qev_host_seek_fn seekfn, const char *password, const qev_certsec *certsec,
                          int repair);
void qev_src_delete(qev *q);
qev_props *qev_src_get_props(qev *q);
const char *qev_src_fname(qev *q);
vkc_bs *qev_src_docid(qev *q);

/* File-level raw access (used for raw stream data). */
int64_t qev_src_read_raw(qev *q, void *buffer, size_t length);
void qev_src_seek_raw(qev *q, int64_t position);
int64_t qev_src_tell_raw(qev *q);

void qev_init_stm_lengths(qev *q);
void qev_extend_stm_repair_lengths(qev *q, int64_t n, int value);
/* The recorded repaired length of stream n, -2 when none is recorded. */
int qev_get_stm_repair_length(qev *q, int64_t n);
void qev_set_stm_repair_length(qev *q, int64_t n, int value);

/* ===================================================================== */
/* Decryption set-up (qex_decrypt.cpp)                                     */
/* ===================================================================== */

void qev_src_record_encrypt_location(qev *q);
int qev_src_setup_decrypt_params(qev *q, const char *password, const qev_certsec *certsec);
vkc_cryptdata *qev_src_get_cryptdata(qev *q);
/* Starts decrypting data of the current object; returns the prefix bytes
 * consumed (the AES initialisation vector). */
int qev_src_begin_decrypt(qev *q, vkc_cryptctx *ctx, const unsigned char *data, int64_t length);

/* ===================================================================== */
/* Lexer (qex_lexer.cpp) and names (qex_names.cpp)                         */
/* ===================================================================== */

int qev_src_ntok(qev *q);
int qev_src_ntok2(qev *q);
/* Skips the dictionary or array whose opening token is current (the
 * matching closing token becomes current). */
void qev_src_skip_compound(qev *q);
/* Refills the current read buffer of a file source and returns the next
 * byte (consumed), or -1 at the end of the data. */
int qev_src_fill(qev *q);
int qev_src_ctok(qev *q);
const char *qev_src_sval(qev *q);
size_t qev_src_sval_len(qev *q);
int qev_src_ival(qev *q);
int64_t qev_src_off_t_val(qev *q);
int qev_src_ival_valid(qev *q);
double qev_src_rval(qev *q);
int qev_src_ival1(qev *q);
int64_t qev_src_cpos(qev *q);
int qev_src_nameid(qev *q);
int qev_src_end_arr(qev *q);
void qev_src_disable_crypt(qev *q);
void qev_src_enable_crypt(qev *q);
void qev_src_recover(qev *q);
const char *qev_src_token_name(int type);
const char *qev_skip_native_name(const char *text, size_t *length);
const char *qev_skip_and_normalize_native_name(vkc_bs *bs, const char *text);

#define QEV_PDF_NAMES 391
extern const char *const pdf_names[QEV_PDF_NAMES];
int qev_str2nameid(const char *text);

/* Name ids used by the reader itself. */
#define QEV_N_AESV2 4
#define QEV_N_Identity 185
#define QEV_N_Prev 284
#define QEV_N_Size 316
#define QEV_N_StdCF 326
#define QEV_N_V2 370
#define QEV_N_XRef 382

/* ===================================================================== */
/* Object access (qex_source.cpp)                                          */
/* ===================================================================== */

void qev_src_get_loc(qev *q, qev_fileloc *loc);
int qev_src_set_loc(qev *q, const qev_fileloc *loc);
void qev_src_loc_reset(qev_fileloc *loc);
int qev_src_loc_valid(const qev_fileloc *loc);
void qev_src_make_type1_loc(qev_fileloc *loc, int64_t id, int64_t offset);
int64_t qev_src_loc_get_id(qev *q, const qev_fileloc *loc);
int qev_src_equ_loc(const qev_fileloc *a, const qev_fileloc *b);
int64_t qev_src_curr_id(qev *q);
int64_t qev_src_curr_id2(qev *q);

int qev_src_goto_obj(qev *q, int64_t n);
void qev_src_enter_obj(qev *q);
int qev_src_go_root(qev *q);
int qev_src_go_info(qev *q);
int qev_src_go_trailer(qev *q);
int64_t qev_src_get_pages_id(qev *q);
void qev_src_deref(qev *q, qev_fileloc *behind);

int qev_src_eat_int(qev *q);
int64_t qev_src_eat_uint(qev *q);
double qev_src_eat_number(qev *q);
int qev_src_eat_bool(qev *q);
const char *qev_src_eat_string(qev *q, size_t *length);
const char *qev_src_eat_string_native(qev *q, size_t *length);
const char *qev_src_eat_string_utf8(qev *q, size_t *length);
const char *qev_src_eat_name(qev *q, size_t *length);
const char *qev_src_eat_name_native(qev *q, size_t *length);
int qev_src_eat_name_id(qev *q);
int qev_src_eat_name_id_no_cos(qev *q);
int qev_src_get_int(qev *q, int *out);
double qev_src_read_number(qev *q);
/* rect: llx lly urx ury, normalised. */
void qev_src_read_box(qev *q, double *rect);
void qev_src_read_matrix(qev *q, double *matrix);
const char *qev_src_sval_native(qev *q, size_t *length);
const char *qev_src_sval_utf8(qev *q, size_t *length);

int qev_src_search_dict(qev *q, const char *key);
int qev_src_search_dict_native(qev *q, const char *key);
int qev_src_search_dict_no_cos(qev *q, const char *key);
int qev_src_search_dict_raw(qev *q, const char *key);
int qev_src_dict_length(qev *q);
int qev_src_search_arr(qev *q, int i);
void qev_src_skip_obj(qev *q, qev_fileloc *loc);
void qev_src_skip_entry(qev *q);
int qev_src_goto_path(qev *q, const char *path);
void qev_src_skip_stream(qev *q, int64_t id);
/* Makes the token null (text "null"). */
void qev_src_make_null(qev *q);

/* ===================================================================== */
/* Cross-reference (qex_xref.cpp)                                          */
/* ===================================================================== */

void search_trailer(qev *q, int64_t hdroffset);
/* Rebuilds the cross-reference by scanning the file. */
void rebuild_xref(qev *q, int64_t hdroffset, const char *password, const qev_certsec *certsec);
void read_xref(qev *q, int64_t hdroffset, int repair);
int qev_xref_read(qev *q, int64_t hdroffset, int64_t xrefoffset, int size, int64_t xrefstm_id,
                  int repair);
qev_xref *qev_xref_new(vkc_core *core, int size);
void qev_xref_delete(qev *q, qev_xref *x);
/* The entry of n for writing; grows the allocation (n < size). */
xe *qev_xref_entry(qev_xref *x, int64_t n);
/* Grows the table to size entries (never shrinks). */
void qev_xref_resize(qev *q, qev_xref *x, int64_t size);
int qev_xref_get_type(qev *q, int64_t n, int gen);
int qev_xref_get_gen(qev *q, int64_t n);
int64_t qev_xref_get_pos(qev *q, int64_t n);
int64_t qev_xref_cosid(qev *q, int64_t n);
int qev_xref_t2idx(qev *q, int64_t n);
/* Corrects the index of compressed object n to the one its object stream's
 * header gives; -1 makes the entry free (the header does not list n). */
void qev_xref_set_t2idx(qev *q, int64_t n, int idx);
int qev_xref_size(qev *q);
int qev_xref_revisions(qev *q);
int qev_xref_is_stream(qev *q);
int qev_xref_is_xref_stream(qev *q, int64_t n);
int64_t qev_xref_alloc_id(qev *q);
void qev_xref_logg_xref(qev *q);

/* ===================================================================== */
/* Cache (qev.cpp)                                                         */
/* ===================================================================== */

void *qev_src_get_cache(qev *q, int64_t n, int mask);
void qev_src_put_cache(qev *q, int64_t n, void *item);
/* Releases an entry's cached item. */
void qev_xe_clear(qev *q, xe *e);
void qev_xref_cache_delete_objnum(qev *q, int64_t n);

/* ===================================================================== */
/* Redirection, exclusion, in-memory objects, inflate state (qev.cpp)      */
/* ===================================================================== */

void qev_src_redir(qev *q, int64_t oldid, int64_t newid);
void qev_src_activate_redir(qev *q);
/* n after redirection (n itself when not redirected). */
int64_t qev_src_redirect(qev *q, int64_t n);
void qev_src_exclude(qev *q, int64_t n);
int qev_src_is_excl(qev *q, int64_t n);

int qev_src_add_imo(qev *q, vkc_bs *bs, qev_fileloc *loc);
void qev_src_sync_imo(qev *q, const qev_fileloc *loc);
int qev_src_is_imo(qev *q);
int64_t qev_src_imo_tell(qev *q);
size_t qev_src_imo_read(qev *q, void *buffer, size_t length);
void qev_src_imo_seek(qev *q, int64_t position);
void qev_src_ii_register(qev *q, const qev_streamloc *key, const qev_fileloc *loc);
int qev_src_ii_get_fileloc(qev *q, const qev_streamloc *key, qev_fileloc *loc);

z_stream *qev_src_get_zs(qev *q, z_stream *own);
void qev_src_end_zs(qev *q, z_stream *zs);
/* Initialises an inflate stream with the core allocator (4204 on failure;
 * an inflateUndermine refusal is accepted). */
void qev_init_zs(qev *q, z_stream *zs);

typedef void (*qev_copy_cb)(void *data, const void *bytes, size_t count);
int qev_src_callback_copy(qev *q, qev_copy_cb callback, void *data);

/* ===================================================================== */
/* Entry points (qev_entry.cpp)                                            */
/* ===================================================================== */

/* Each runs the reader operation under a try level: ordinary failures give
 * -1 with the message recorded; 1000, 1083, 1085, 1087, 1089 propagate.
 * certsec: the certificate-decryption parameters of the open call, passed
 * through unread (NULL without certificate security). */
int QEV_open(qev *q, vkc_file *file, const char *password, const qev_certsec *certsec, int repair);
/* Opens over host callbacks (hostdata is their first argument). */
int QEV_open_callback(qev *q, void *hostdata, long long filesize, qev_host_read_fn readfn,
                      qev_host_seek_fn seekfn, const char *password, const qev_certsec *certsec, int repair);
/* Object id of page n (1-based); -1 with 4100 recorded when there is none. */
int64_t QEV_open_page(qev *q, int n);
vkc_compatibility QEV_get_fullversion(qev *q);
const char *QEV_get_filename(qev *q);

/* ===================================================================== */
/* Diagnostics (qex_utils.cpp)                                             */
/* ===================================================================== */

extern const vkc_error_block qev_errors;

void qev_set_errmsg(qev *q, int n, const char *p3, const char *p4);
[[noreturn]] void qev_error(qev *q, int n, const char *p3, const char *p4);
void qev_warning(qev *q, int n, const char *p3, const char *p4);
[[noreturn]] void qev_unxtok(qev *q);
/* 4302 naming this source file and line. */
#define qev_format_error(q) qev_error((q), 4302, VKC_UNIT, vkc_errprintf((q)->core, "%d", __LINE__))
int qev_isnumber(int type);
void qev_logg_loc(qev *q, const qev_fileloc *loc, const char *prefix, const char *suffix);
int qev_cmp_streamloc(int64_t ida, int64_t offa, int64_t idb, int64_t offb);
/* Formats the location suffix of the current token into buf (200 bytes). */
void qev_loc_suffix(qev *q, char *buf, size_t size);

#endif
