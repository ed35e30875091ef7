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

/* The reader's own records, defined below. */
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

/* Token types; qev_src_token_name gives their texts. */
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

/* Element descriptor of qev_fileloc for the core's vectors. */
extern const vkc_ced qev_fileloc_ced;

/* Key of the inline-image map: a place in a content stream. */
typedef struct qev_streamloc_s {
    int64_t id;
    int64_t offset;
} qev_streamloc;

/* The inline-image map: a content-stream place to the location of its in-memory object. */
typedef vkc_rbmap<qev_streamloc, qev_fileloc> vkc__rvt_fileloc_map;
/* One node of that map. */
typedef vkc_rbmap_node<qev_streamloc, qev_fileloc> vkc__rvt_fileloc_map_node;

/* ===================================================================== */
/* Document properties                                                     */
/* ===================================================================== */

/* Repair modes (open option repair): always rebuild, rebuild when reading fails, never. */
#define QEV_REPAIR_FORCE 0
#define QEV_REPAIR_AUTO 1
#define QEV_REPAIR_NONE 2

/* The late repair of a table read from the file (qev_xref_repair_late):
 * not possible (repair mode force or none, or the table was rebuilt),
 * possible, done. */
#define QEV_LATE_NONE 0
#define QEV_LATE_READY 1
#define QEV_LATE_DONE 2

/* What decryption unlocked (qev_props.access). */
#define QEV_ACCESS_NONE 0
#define QEV_ACCESS_USER 1
#define QEV_ACCESS_MASTER 2
#define QEV_ACCESS_ATTACHMENTS 3
#define QEV_ACCESS_PLAIN 4

/* Facts of an open document, filled by the open sequence and the decryption set-up. */
typedef struct qev_props_s {
    int access;             /* QEV_ACCESS_* */
    const char *filename;   /* the source's file name */
    int64_t filesize;       /* bytes of the input */
    int xrefsize;           /* entries of the cross-reference */
    int pagecount;          /* /Count of the page tree's root */
    int version;            /* vkc_compatibility code */
    int64_t xrefoffset;     /* number after startxref, relative to the header */
    int64_t linearized_id;  /* object of the linearization dictionary, 0 when not linearized */
    int64_t metadata_id;    /* the catalog's /Metadata object */
    int64_t root_id;        /* the catalog, -1 unknown */
    int64_t info_id;        /* the Info dictionary, -1 when none */
    int encrypt_method;     /* vkc_encrypt_algorithm; -1 unknown */
    int unsupported;        /* the encryption cannot be read */
    int keylength;          /* bits */
    int permissions;        /* the permission word, -4 (all) without encryption */
    int stream_method;      /* 1 plain, 2 decrypted */
    int string_method;      /* 1 plain, 2 decrypted */
    int attachments_only;   /* only embedded files are encrypted */
    int subfilter;          /* 0 none, 1 s3, 2 s4, 3 s5 */
    int empty_owner_pw;     /* the empty password opens as owner */
    int empty_user_pw;      /* the empty password opens as user */
    int plainmeta;          /* metadata streams are not encrypted */
    int64_t xrefstm_id;     /* cross-reference stream at startxref, -1 for a table */
    int repair_mode;        /* QEV_REPAIR_* */
    int repaired;           /* the cross-reference was rebuilt by a scan */
    int header_offset_nonzero; /* bytes stand before the %PDF header */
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
 * numbers of the rebuild scan stay below it as well.  Objects a scan
 * finds above it are not read, and a reference to one refuses the job
 * instead of reading as null (see qev_xref_check_beyond). */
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
    qev_fileloc xref_loc;     /* the section (table or stream object) */
    qev_fileloc trailer_loc;  /* its trailer dictionary */
    qev_fileloc encrypt_loc;  /* its /Encrypt value */
    int64_t pos;       /* section position (reading) */
    int64_t prev;      /* its /Prev */
    int size;          /* its /Size */
    int inchain;       /* reached from the last section along /Prev */
    int root;          /* what the rebuild's scan read of its first /Root:
                        * 1 a reference, -1 none or another value, 0 not known */
};

/* An object stream found by the rebuild scan, read for its object numbers afterwards. */
struct qev_objstm_s {
    int64_t id;           /* object number of the stream */
    qev_fileloc dictloc;  /* its dictionary */
    int n;                /* its /N */
    int first;            /* its /First */
    int typed;            /* 1: its /Type is /ObjStm; 0: only its /N and /First say so */
};

/* A map of object numbers to values by open hashing, for numbers too
 * sparse for an array indexed by number: its memory follows the numbers
 * put, not the highest of them.  The numbers are hashed under the
 * process's key (vkc_hash_u64), so no file can make them share slots. */
typedef struct qev_idmap_s {
    int64_t *keys;  /* cap slots, -1 empty */
    int64_t *vals;
    int64_t n;      /* numbers put */
    int64_t cap;    /* a power of two, or 0 before the first put */
} qev_idmap;

/* The table.  Numbers below dense are stored in entries, allocated up to
 * the highest such number written so far (alloc); numbers at or above it
 * (a file may number its objects as high as it likes, whatever its size)
 * in sparse, found through sparse_at.  Numbers up to size - 1 that were
 * never written read as unset entries. */
/* A place the table knows: a position and the number of the object that
 * starts there (-1: a section). */
typedef struct qev_place_s {
    int64_t pos, num;
} qev_place;

/* In-use entries whose positions rise with their numbers (see
 * qev_xref.runs): bit i of bits for entry i, all from lo to below hi, n of
 * them, the last at position last; next[w] is the first word of bits
 * from word (lo >> 6) + w on that holds an entry of the run, so that what
 * lies between two of its entries (entries of other runs, free ones) is
 * passed over at one step; at is where the last search ended (0: none
 * yet), before the entry of the run before it (-1: none). */
typedef struct qev_run_s {
    uint64_t *bits;
    int32_t *next;
    int64_t lo, hi, last, n, at, before;
} qev_run;
/* Runs kept at most, and the fewest entries a run keeps (fewer go to the
 * extra places). */
#define QEV_RUNS 4
#define QEV_RUN_MIN 64
/* Answers of qev_xref_place_after kept (see qev_xref.near_from). */
#define QEV_NEAR 4

struct qev_xref_s {
    vkc_core *core;
    xe *entries;          /* cap entries, the first alloc of them set up */
    int alloc;            /* entries set up (unset or read): every reader's bound */
    int size;
    int cap;              /* entries allocated; those past alloc never touched */
    int alloc_at_size;    /* entries grew to the size once (qev_xref_grow_dense) */
    int64_t dense;        /* see qev_xref_dense_limit */
    xe *sparse;           /* entries of numbers >= dense, in the order made */
    int64_t *sparse_ids;  /* their numbers */
    int64_t nsparse;
    int64_t sparse_cap;
    qev_idmap sparse_at;  /* number -> index into sparse */
    int64_t *sparse_sorted; /* sparse_ids sorted, made on need for nsorted of them */
    int64_t nsorted;
    int wide;             /* the file gave a number >= dense */
    /* Numbers above QEV_XREF_MAXSIZE - 1 under which the rebuild scan
     * found an object (in the file, or listed by an object stream), with
     * the position of its header (the object stream's number for one so
     * listed): the file holds them, so they must not read as null. */
    qev_idmap beyond;
    int64_t beyond_max;     /* the highest of them, 0 for none */
    int beyond_known;       /* the scan is over: references are checked */
    int64_t declared_end;   /* above every number the sections hold or
                             * declare: each section's /Size, the entries
                             * they list, their cross-reference streams'
                             * own numbers, the object streams entries name */
    int64_t made_base;      /* the first number the reader gave out, 0 for none */
    int64_t taken_end;      /* above every number the update being written
                             * took (qev_xref_take_id), 0 for none */
    qev_trailer *trailers;  /* sections read or trailers found */
    int ntrailers;
    int trailers_cap;
    qev_objstm *objstms;    /* object streams found by the rebuild scan */
    int nobjstms;
    int objstms_cap;
    qev_idmap lines;        /* rebuild scan: object number -> position of
                             * the last line that starts with its header;
                             * made when first needed (lines_made) */
    int lines_made;
    int revisions;          /* incremental updates along /Prev */
    int64_t *xrefstm_ids;   /* numbers of the cross-reference streams read */
    int64_t nxrefstm_ids;
    int64_t xrefstm_ids_cap;
    int is_stream;          /* the last section is a cross-reference stream */
    vkc_id_uset *visited; /* section positions, while reading */
    /* Places the sections name besides their entries' current positions:
     * where each section starts, and the objects an older section lists
     * under a number a later one gives again.  Pairs of values: the
     * position, then the number of the object there (-1: a section). */
    int64_t *named;
    int64_t nnamed;         /* places (pairs) */
    int64_t named_cap;      /* values */
    /* Every such place and every in-use entry's position, with the number
     * of the object there (-1: a section), made on first need.  Most are
     * in runs: in-use entries whose positions rise with their numbers, as
     * writers lay a file out, one bit per entry (bit i: entry i belongs to
     * the run), found by a binary search over the entries themselves, so
     * that they cost no copy.  Every other place (an entry out of order, a
     * sparse entry, a named place) is one of extra, sorted by position.
     * Whether the header of that object stands at a place is looked at
     * when first asked (chain_ok by entry number, extra_ok: 0 not yet, 1
     * yes, 2 no; made at the first look). */
    qev_run runs[QEV_RUNS];
    int nruns;
    int64_t chain_top;      /* entries below it belong to a run or to extra */
    qev_place *extra;
    int64_t nextra;
    int64_t extra_cap;
    int64_t extra_at, extra_before; /* where the last search among them
                                     * ended (-1: none yet), the place
                                     * before it (-1: none) */
    unsigned char *chain_ok;
    unsigned char *extra_ok;
    /* for a place that holds nothing, a later place of its run or of extra
     * to look at next (made at the first such; 0 in chain_skip: the next
     * entry of the run) */
    int64_t *chain_skip;
    int64_t *extra_skip;
    /* the last answers of qev_xref_place_after, the latest first: from
     * near_from to below near_end (-1: none) */
    int64_t near_from[QEV_NEAR];
    int64_t near_end[QEV_NEAR];
    int64_t place_steps;    /* places looked at so far (a measure) */
    int64_t search_steps;   /* steps of the searches among the places (a
                             * measure) */
    int objpos_made;
    int objpos_state;       /* QEV_OBJPOS_* */
};

/* Whether a table's positions bound stream data: not (the table is being
 * read, or was made by a scan of the file), yes. */
#define QEV_OBJPOS_UNTRUSTED 0
#define QEV_OBJPOS_TRUSTED 1

/* ===================================================================== */
/* Cache items, object streams, in-memory objects                          */
/* ===================================================================== */

/* Types of cached items (qev_rtti.type), combined into masks for qev_src_get_cache. */
#define QEV_CACHE_PAGE 1
#define QEV_CACHE_PAGES 2
#define QEV_CACHE_COS 4

/* Type descriptor: the first field of every cached item points to one. */
struct qev_rtti_s {
    int type;                                     /* QEV_CACHE_* */
    void (*reset)(qev *q, void *item);            /* frees the item and empties its slot, or NULL */
    void (*del)(qev *q, void *item);              /* frees the item */
    void (*write)(qev *q, void *item, void *arg); /* writes the item out; no type has one yet */
};

/* One pair of an object stream's header: the object number and its index. */
typedef struct qev_cos_key_s {
    int64_t num;
    int idx;
} qev_cos_key;

/* A loaded object stream. */
struct qev_cos_s {
    const qev_rtti *rtti;
    int64_t id;              /* object number of the stream */
    int n;                   /* objects it holds */
    unsigned char *data;     /* the decoded data */
    unsigned char *end;      /* end of the decoded data */
    int64_t *offsets;        /* n offsets into data */
    int64_t *objnums;        /* n object numbers the header gives */
    qev_cos_key *bynum;      /* the header sorted by number; made on first need */
    int loading;             /* set while it is being loaded */
};

/* An in-memory object: bytes handed over by the content parser. */
struct qev_imo_s {
    vkc_bs *bs;                  /* the bytes, owned */
    const unsigned char *start;  /* their first byte */
    const unsigned char *cur;    /* the reading position */
    const unsigned char *end;    /* after their last byte */
};

/* ===================================================================== */
/* Source and handle                                                       */
/* ===================================================================== */

/* Refill sizes of a read buffer (the larger while cross-references are read) and its size. */
#define QEV_CHUNK 512
#define QEV_CHUNK_XREF 4096
#define QEV_RBUF_SIZE 4096

/* The host's read (bytes delivered) and seek (-1 on failure) functions of a callback source. */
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

/* One read buffer of a file source; the two of a source form a ring. */
typedef struct qev_rbuf_s {
    unsigned char data[1 + QEV_RBUF_SIZE]; /* data[0]: the byte before */
    int64_t start;   /* file position of data[1] */
    int64_t end;     /* file position after the last byte */
    struct qev_rbuf_s *next; /* the other buffer of the ring */
} qev_rbuf;

/* The current or prefetched token. */
typedef struct qev_tokval_s {
    int type;         /* qev_token */
    int64_t offset;   /* where it starts */
    int64_t ival;     /* integer value, object number of a reference, text length */
    double rval;      /* value as a double */
    int gen;          /* generation of a reference */
    int ival_valid;   /* the integer part fits into 64 bits */
} qev_tokval;

/* The source of one open document: input, read buffers, lexer state, decryption and caches. */
/* A dictionary known to name each key once, and its largest value (from
 * 4 KB on; invalid places otherwise), whose closing bracket a lookup of a
 * key behind it reaches directly instead of reading the value through. */
typedef struct qev_dictkeys_s {
    qev_fileloc dict;
    qev_fileloc big;
    qev_fileloc big_end;
} qev_dictkeys;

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
    /* Where the current token was read: the kind of its input and, for an
     * in-memory object, its index.  The reading position may have moved to
     * another kind since (raw stream data is read from the file while the
     * current token stays one of an object stream), and the token's offset
     * means something only with the token's own kind. */
    int tok_kind;
    int tok_imo;
    qev_tokval pre;          /* prefetched, type QEV_T_EOF when none */
    int has_pre;
    vkc_bs *texts[2];        /* ring of token texts */
    size_t textoff[2];       /* where the text starts: behind the bytes of a name holding NUL, else 0 */
    int textidx;
    vkc_bs *pretext;         /* text of the prefetched token */
    vkc_bs *scratch;         /* converted strings, raw copies */

    int rebuilding;
    int skipping;
    /* Bounds of the rebuild's scan (0: none): a literal string still open
     * at a line end at or past fence, and longer than fence_len bytes
     * there, ends (unclosed); with fence_tokens a token that starts at or
     * past fence reads as end-of-file. */
    int64_t fence;
    int fence_len;
    int fence_tokens;
    int64_t bytes_read;      /* bytes fetched from the input so far */
    /* The bytes of the object being read from the file end at objend,
     * the first place after objfrom the table knows that holds what it
     * names (until a token reaches it: the first place, which
     * qev_src_object_ends moves on while it holds nothing), and from
     * objfrom to objend every position has that end.  While objbound
     * is set a token that starts at or past objend reads as the end of
     * the data and a string still open there ends; set where an object's
     * read starts (qev_src_goto_obj, qev_src_set_loc), once the table is
     * complete (objready), cleared by a seek outside those bytes. */
    int64_t objfrom;
    int64_t objend;          /* -1: not known */
    int objbound;
    int objready;
    /* The last look for the endstream that closes stream data before the
     * next object header line (qex_lexer.cpp): a look from anywhere in
     * [closed_from, closed_upto) finds the same: the first endstream,
     * closed_first, and closed_at where endobj follows it (-1: none). */
    int64_t closed_from;
    int64_t closed_upto;
    int64_t closed_at;
    int64_t closed_first;
    int crypt_on;
    int64_t curr_id;
    int64_t hdr;             /* header offset, added to every offset the file gives */
    int late_repair;         /* QEV_LATE_* */

    qev_fileloc trailer_loc;
    qev_fileloc info_loc;    /* a trailer's direct /Info dictionary; invalid when none */
    qev_fileloc encrypt_loc;
    int64_t encrypt_num;
    int encrypt_gen;
    vkc_bs *docid;

    vkc_cryptdata *cryptdata;
    vkc_cryptctx *cryptctx;
    unsigned char *cryptbuf;
    size_t cryptbuf_size;

    int64_t pages_id;
    int64_t pages_made;     /* a Pages root made over the page the catalog's
                               /Pages names (pages_id then), 0 when none */
    int64_t pages_made_page; /* that page */
    int pages_walked;       /* the walk at open read the whole page tree */
    int64_t pages_stamp;    /* the last page lookup's mark on the nodes it entered */
    qev_idmap pagenums;     /* object id -> its page number */

    int32_t *redir;
    int redir_size;
    int redir_active;
    int64_t *alias;         /* from alias_base on, each number the reader made:
                               the object an alias reads, or -1 - i for
                               place i */
    int64_t alias_base;
    int nalias;
    int alias_cap;
    qev_fileloc *places;    /* the direct object each place number reads */
    int64_t *place_node;    /* the page-tree node whose /Kids holds it */
    int nplaces;
    int place_cap;
    qev_idmap place_at[3];  /* place (by location kind) -> its number */
    /* Where each dictionary or array of page-tree kids passed over once
     * closes (by the kind of its place, file or object stream: its start
     * -> the offset of its closing token), so that kids written in place
     * inside each other are read once whatever the depth; skipstk is the
     * stack of the pass that finds them, and skipbits, one bit per level,
     * the kinds of the values open inside one passed over whole (1: a
     * dictionary) below its 64th level (the pass holds those above).
     * kids_relearn: forgotten while places were known, to be read again
     * from the places. */
    qev_idmap kids_end[2];
    int kids_relearn;
    struct qev_skipent_s *skipstk;
    int skipstk_cap;
    vkc_bitarr *skipbits;
    int64_t skipbits_cap;    /* levels skipbits holds */
    vkc_bitarr *excl;
    int excl_size;           /* bits set up (clear or set); past them up to excl_cap untouched */
    int excl_cap;

    void *conformance_cache;

    /* Dictionaries whose keys are known to be named once each, by place
     * (QEV_DICTKEYS slots, NULL until the first search): a lookup in one
     * of them may stop at its key instead of reading on to the end for a
     * later entry of the same key (and pass over its largest value
     * directly).  keyhash collects the key hashes of the
     * dictionary being searched. */
    qev_dictkeys *dictkeys;
    uint64_t tablegen;      /* changes of the cross-reference after open */
    uint64_t *keyhash;
    size_t nkeyhash;
    size_t keyhash_cap;

    z_stream zs;
    int zs_init;
    int zs_inuse;
};

/* The reader handle of one input document. */
struct qev_s {
    vkc_core *core;
    vkc_bs scratch;
    qev_source *src;            /* the open document, NULL when none */
    qev_xref *xref;             /* its cross-reference */
    int pagenums_loaded;        /* the page numbers of all page objects are known */
    int strconv_flags;          /* flags for converting text strings to UTF-8 */
    int *stm_lengths;           /* decoded length of each stream object, -1 unknown */
    int nstm_lengths;
    int *stm_repair_lengths;    /* repaired /Length of each stream object, -2 none */
    int nstm_repair_lengths;    /* entries set up; past them up to the cap untouched */
    int stm_repair_cap;
    qev_idmap stm_repair_sparse; /* the same for numbers at or above qev_xref_dense_limit */
    rvt_pctx *pctx;             /* content-parser context, set and cleared by the query layer */
    void *hostdata;             /* first argument of the interrupt callback */
    vkc_intr intr;              /* the reader's interrupt callback */
};

/* ===================================================================== */
/* Handle and source (qev.cpp, qex_source.cpp)                             */
/* ===================================================================== */

/* Creates a handle without a source and registers the reader's message table. */
qev *qev_new(vkc_core *core);
/* Deletes the handle together with its open source. */
void qev_delete(qev *q);
/* Open a document over a core file / host callbacks.  1 when opened, 0 when
 * the encryption is not supported (4224 recorded); other failures raise. */
int qev_src_make(qev *q, vkc_file *file, const char *password, const qev_certsec *certsec,
                 int repair);
int qev_src_make_callback(qev *q, void *hostdata, int64_t filesize, qev_host_read_fn readfn,
                          qev_host_seek_fn seekfn, const char *password, const qev_certsec *certsec,
                          int repair);
/* Closes the source and frees all it owns; the handle stays usable for another. */
void qev_src_delete(qev *q);
/* The open document's properties, NULL without a source. */
qev_props *qev_src_get_props(qev *q);
/* The source's file name ("-- callback --" for host callbacks), NULL without a source. */
const char *qev_src_fname(qev *q);
/* The first string of the trailer's /ID, NULL when there is none. */
vkc_bs *qev_src_docid(qev *q);

/* File-level raw access (used for raw stream data). */
int64_t qev_src_read_raw(qev *q, void *buffer, size_t length);
void qev_src_seek_raw(qev *q, int64_t position);
int64_t qev_src_tell_raw(qev *q);
/* Up to length bytes at position into buffer, read beside the lexer's
 * buffers, which keep their bytes; the reading position is left as it
 * was.  Returns the bytes read. */
int64_t qev_src_read_at(qev *q, int64_t position, void *buffer, size_t length);

/* Makes the decoded-length record one entry per cross-reference entry (and a
 * spare one past them), each -1: nothing recorded. */
void qev_reset_stm_lengths(qev *q);
/* Measures the data length of every stream object after decryption (for the linearizer). */
void qev_init_stm_lengths(qev *q);
/* Grows the repaired-length vector to hold stream n, filling new entries with value. */
void qev_extend_stm_repair_lengths(qev *q, int64_t n, int value);
/* The recorded repaired length of stream n, -2 when none is recorded. */
int qev_get_stm_repair_length(qev *q, int64_t n);
/* Records the repaired length of stream n (-1: unknown). */
void qev_set_stm_repair_length(qev *q, int64_t n, int value);

/* ===================================================================== */
/* Decryption set-up (qex_decrypt.cpp)                                     */
/* ===================================================================== */

/* Takes the current /Encrypt value (a reference is followed) as the encryption dictionary. */
void qev_src_record_encrypt_location(qev *q);
/* Reads /ID and the encryption dictionary, derives key and access: 1, or 0 with 4224 recorded. */
int qev_src_setup_decrypt_params(qev *q, const char *password, const qev_certsec *certsec);
/* Whether the streams are decrypted with AES (whose plain length the raw length
 * does not tell). */
int qev_src_streams_aes(qev *q);
/* The document's decryption data; NULL without a key (not encrypted, not unlocked) or source. */
vkc_cryptdata *qev_src_get_cryptdata(qev *q);
/* Starts decrypting data of the current object; returns the prefix bytes
 * consumed (the AES initialisation vector). */
int qev_src_begin_decrypt(qev *q, vkc_cryptctx *ctx, const unsigned char *data, int64_t length);

/* ===================================================================== */
/* Lexer (qex_lexer.cpp) and names (qex_names.cpp)                         */
/* ===================================================================== */

/* Reads the next token (strings decrypted) and makes it current; returns its type. */
int qev_src_ntok(qev *q);
/* The same for passing over values: no text, every word read as other, references unchecked. */
int qev_src_ntok2(qev *q);
/* The first byte of the next token, left unread (white space and
 * comments before it are passed over); -1 at the end of the data, -2 when
 * a token is prefetched. */
int qev_src_peek_token_byte(qev *q);
/* Refills the current read buffer of a file source and returns the next
 * byte (consumed), or -1 at the end of the data. */
int qev_src_fill(qev *q);
/* Type of the current token. */
int qev_src_ctok(qev *q);
/* Text of the current token (strings and names without delimiters, escapes resolved;
 * a name holding a NUL byte with each NUL written #00, so it equals no shorter name). */
const char *qev_src_sval(qev *q);
/* Byte length of that text. */
size_t qev_src_sval_len(qev *q);
/* The bytes of the current name token, NUL bytes included, and their count in
 * *length: what a key is compared by and a copy writes (the text for other tokens). */
const char *qev_src_name_bytes(qev *q, size_t *length);
/* Integer value of the current token; 4300 when it does not fit into 32 bits. */
int qev_src_ival(qev *q);
/* Integer value of the current token as 64 bits; 4300 when it overflowed. */
int64_t qev_src_off_t_val(qev *q);
/* Whether the current integer value fits into 32 bits. */
int qev_src_ival_valid(qev *q);
/* The current number as a double. */
double qev_src_rval(qev *q);
/* Generation of the current reference token; 4348 for any other token. */
int qev_src_ival1(qev *q);
/* Where the current token starts (file, object-stream or in-memory offset). */
int64_t qev_src_cpos(qev *q);
/* Index of the current token's text in pdf_names, -1 when absent. */
int qev_src_nameid(qev *q);
/* 1 at ], 0 at a token that can begin a value; raises 4362 or 4364 otherwise. */
int qev_src_end_arr(qev *q);
/* Stops the lexer decrypting strings (for reads that must see them raw). */
void qev_src_disable_crypt(qev *q);
/* The next token as the file stores it: a string is not decrypted (the
 * /Contents of a signature dictionary). */
int qev_src_ntok_plain(qev *q);
/* Lets the lexer decrypt strings again. */
void qev_src_enable_crypt(qev *q);
/* Whether the bytes of the object being read end at qev_source.objend:
 * the place there holds its object; else the end moves on to the next
 * place that does and 0 is returned. */
int qev_src_object_ends(qev *q);
/* Clears the skipping flag that an error raised during a skip left set. */
void qev_src_recover(qev *q);
/* Forgets which dictionaries name each key once and counts a change of the
 * cross-reference (after it is rebuilt or repaired). */
void qev_src_forget_dictkeys(qev *q);
/* The number of changes of the cross-reference since the document opened:
 * what was learnt of its objects' places and of which references read as
 * null before a change is to be learnt again. */
uint64_t qev_src_table_generation(qev *q);
/* Text of a token type, "UNKNOWN" for other values. */
const char *qev_src_token_name(int type);
/* End of the path component at text (before / or [); its length goes to length. */
const char *qev_skip_native_name(const char *text, size_t *length);
/* Copies the path component at text into bs with #xx escapes resolved; returns its end. */
const char *qev_skip_and_normalize_native_name(vkc_bs *bs, const char *text);

/* The PDF names the reader knows, in byte order; a name id is an index into them. */
#define QEV_PDF_NAMES 391
extern const char *const pdf_names[QEV_PDF_NAMES];
/* Name id of text by binary search, -1 when absent. */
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

/* The location of the current token. */
void qev_src_get_loc(qev *q, qev_fileloc *loc);
/* Positions at a location and reads the token there; returns its type. */
int qev_src_set_loc(qev *q, const qev_fileloc *loc);
/* Makes a location invalid (all fields 0). */
void qev_src_loc_reset(qev_fileloc *loc);
/* Whether a location is not the invalid one (kind 0). */
int qev_src_loc_valid(const qev_fileloc *loc);
/* A file location of object id at offset. */
void qev_src_make_type1_loc(qev_fileloc *loc, int64_t id, int64_t offset);
/* Object id of a file or object-stream location; internal error for other kinds. */
int64_t qev_src_loc_get_id(qev *q, const qev_fileloc *loc);
/* Whether two locations name the same place (the indirect bit is not compared). */
int qev_src_equ_loc(const qev_fileloc *a, const qev_fileloc *b);
/* A hash of a location under the process's key, the same for locations
 * qev_src_equ_loc calls equal: for tables keyed by places in a file, which
 * the file chooses. */
uint64_t qev_src_loc_hash(const qev_fileloc *loc);
/* Number of the object last entered, 0 when none. */
int64_t qev_src_curr_id(qev *q);
/* That number when the current token is inside an indirect object, else -1. */
int64_t qev_src_curr_id2(qev *q);

/* Positions at the first token of object n: 1, or 0 with a null token when it has none. */
int qev_src_goto_obj(qev *q, int64_t n);
/* Reads the header "n g obj" from the current token on; n becomes the current object. */
void qev_src_enter_obj(qev *q);
/* Positions at the first token of the catalog (result as qev_src_goto_obj). */
int qev_src_go_root(qev *q);
/* Positions at the Info dictionary; 0 when the document has none. */
int qev_src_go_info(qev *q);
/* Positions at the trailer's <<; 0 when no trailer is known. */
int qev_src_go_trailer(qev *q);
/* Object number of the catalog's /Pages. */
int64_t qev_src_get_pages_id(qev *q);
/* Follows references from the current token (100 at most); behind gets the place after it. */
void qev_src_deref(qev *q, qev_fileloc *behind);

/* Consumes a number as a 32-bit integer (a real truncated, one reference followed). */
int qev_src_eat_int(qev *q);
/* Consumes a number as its unchecked 64-bit integer value. */
int64_t qev_src_eat_uint(qev *q);
/* Consumes a number as a double. */
double qev_src_eat_number(qev *q);
/* Consumes true or false as 1 or 0. */
int qev_src_eat_bool(qev *q);
/* Consumes a string: its raw bytes, valid until the next conversion. */
const char *qev_src_eat_string(qev *q, size_t *length);
/* Consumes a string as UTF-8 text (text-string rules: byte-order marks, PDFDocEncoding). */
const char *qev_src_eat_string_native(qev *q, size_t *length);
/* The same as qev_src_eat_string_native. */
const char *qev_src_eat_string_utf8(qev *q, size_t *length);
/* Consumes a name: its raw text. */
const char *qev_src_eat_name(qev *q, size_t *length);
/* Consumes a name as UTF-8 text. */
const char *qev_src_eat_name_native(qev *q, size_t *length);
/* Consumes a name: its id in pdf_names. */
int qev_src_eat_name_id(qev *q);
/* The same, refusing a reference to an object inside an object stream (4342). */
int qev_src_eat_name_id_no_cos(qev *q);
/* 1 with an integer consumed into out, else 0 without moving (a real is refused). */
int qev_src_get_int(qev *q, int *out);
/* Consumes a number after following any chain of references. */
double qev_src_read_number(qev *q);
/* Consumes an array of four or more numbers as a normalised rectangle (llx lly urx ury). */
void qev_src_read_box(qev *q, double *rect);
/* Consumes an array of at least six numbers as a matrix. */
void qev_src_read_matrix(qev *q, double *matrix);
/* The current string or name token as UTF-8 text, valid until the next conversion. */
const char *qev_src_sval_native(qev *q, size_t *length);
/* The same as qev_src_sval_native. */
const char *qev_src_sval_utf8(qev *q, size_t *length);

/* At <<: 1 with the value of key current (one reference followed), 0 at >> when absent. */
int qev_src_search_dict(qev *q, const char *key);
/* The same for a key of length bytes, which may hold NUL bytes. */
int qev_src_search_dict_bytes(qev *q, const char *key, size_t length);
/* The same as qev_src_search_dict. */
int qev_src_search_dict_native(qev *q, const char *key);
/* The same, but a reference to an object inside an object stream reads as null. */
int qev_src_search_dict_no_cos(qev *q, const char *key);
/* The same without following a reference value. */
int qev_src_search_dict_raw(qev *q, const char *key);
/* Number of entries of the current dictionary whose value is not null. */
int qev_src_dict_length(qev *q);
/* At [: 1 with element i current (references followed), 0 when the array is shorter. */
int qev_src_search_arr(qev *q, int i);
/* Passes over the current value to the token after it; loc gets its place (a reference's target). */
void qev_src_skip_obj(qev *q, qev_fileloc *loc);
/* Passes over the value after the current key. */
void qev_src_skip_entry(qev *q);
/* Walks an internal path such as /Root/Pages/Kids[0]; 1 with its value current when found. */
int qev_src_goto_path(qev *q, const char *path);
/* How stream data end (qex_lexer.cpp): at the keyword endstream, at a
 * line holding that keyword damaged in one or two bytes, at a boundary
 * (the last line endobj before the next object a trusted table knows, or
 * that object's place; without such a table the first line that opens
 * endobj, an object header, xref, trailer or startxref, unless the first
 * endstream token after it closes its object before a later stream
 * begins), or with the file (none). */
enum { QEV_STMEND_NONE = 0, QEV_STMEND_KEYWORD = 1, QEV_STMEND_DAMAGED = 2, QEV_STMEND_BOUNDARY = 3 };
/* Where stream data end, as found by qev_src_find_stream_end. */
typedef struct qev_stmend_s {
    int kind;             /* QEV_STMEND_* */
    int64_t len;          /* bytes of data: before the keyword and the end of
                           * line in front of it, or up to the boundary line */
    int64_t resume;       /* file position after the keyword, of the
                           * boundary line, or the end of the file */
    const char *boundary; /* what the boundary line opens */
    char damaged[10];     /* the damaged keyword's text */
} qev_stmend;
/* How data of len bytes from file position start end (white space may come
 * between); a damaged keyword's text goes to damaged (it counts only where
 * no intact keyword follows inside the object).  Moves the reading
 * position. */
int qev_src_stream_end_at(qev *q, int64_t start, int64_t len, char damaged[10]);
/* Finds where stream data from file position start end, the one rule of
 * every road that reads them.  The bound is the next object or section
 * the table read from the file knows (qev_xref_next_object), else (no
 * such table) the first line that opens what follows their object, unless
 * the first endstream token past it (strings and comments hide their
 * text) closes its object before a later stream begins.  The data end at
 * the first keyword endstream before the bound, else at the first damaged
 * keyword on a line of its own before it, else before the last line
 * endobj ahead of a table's bound, else at the bound, else with the file.
 * Without such a table, data that their first endstream (read as bytes)
 * and endobj close before the next line holding an object header run to
 * that endstream, whatever stands in them; after a damaged keyword that
 * endstream ends them whatever follows it.  With a table it reads no
 * further than the bound, so scanning every stream of a file costs the
 * file once; without one it reads no further than the keyword of the next
 * stream once a boundary line or a damaged keyword is met, nor (once for
 * all streams) than the next object header line.  Moves the reading
 * position. */
void qev_src_find_stream_end(qev *q, int64_t start, qev_stmend *e);
/* Length of an object header "N G obj" at p (len bytes there), up to its
 * keyword; 0 when there is none. */
int qev_src_header_len(const unsigned char *p, int64_t len);
/* Makes the token null (text "null"). */
void qev_src_make_null(qev *q);

/* ===================================================================== */
/* Cross-reference (qex_xref.cpp)                                          */
/* ===================================================================== */

/* Finds startxref and the trailer from the end of the file; the trailer's << becomes current. */
void search_trailer(qev *q, int64_t hdroffset);
/* Rebuilds the cross-reference by scanning the file. */
void rebuild_xref(qev *q, int64_t hdroffset, const char *password, const qev_certsec *certsec);
/* Whether a damaged object met now may start qev_xref_repair_late: repair
 * mode auto, a table read as the file gives it and not yet repaired so,
 * and no object stream being loaded (its caller repeats its own lookup). */
int qev_xref_late_ready(qev *q);
/* The late repair of a table read from the file, once per document, when
 * an object is not where the table says: the file is scanned as by a
 * rebuild, and each entry whose object is not where it points (or whose
 * object stream is no object of the file) takes what the scan found.  The
 * table keeps its size, trailer, cached objects and every entry that leads
 * to its object, so what was read before stays valid. */
void qev_xref_repair_late(qev *q);
/* Reads /Size and the chain of sections into a new table whose size goes to the props. */
void read_xref(qev *q, int64_t hdroffset, int repair);
/* Creates the table with size entries and reads the sections from xrefoffset; the entry count. */
int qev_xref_read(qev *q, int64_t hdroffset, int64_t xrefoffset, int size, int64_t xrefstm_id,
                  int repair);
/* A table of size unset entries. */
qev_xref *qev_xref_new(vkc_core *core, int size);
/* Deletes a table with its cached items. */
void qev_xref_delete(qev *q, qev_xref *x);
/* The entry of n for writing (n < size): entries up to n are set up
 * (unset) as they are first asked, the allocation grows by a factor
 * (qev_xref_grow_dense) and what lies past the entries set up is never
 * touched. */
xe *qev_xref_entry(qev_xref *x, int64_t n);
/* The entry of n for reading, NULL when none was ever written. */
const xe *qev_xref_peek(const qev_xref *x, int64_t n);
/* Numbers below this are stored in an array indexed by number: a margin
 * above the file size (a file of n bytes holds fewer than n objects).  A
 * table read from the file lists no number beyond it; a scan keeps higher
 * numbers apart (qev_xref.sparse). */
int64_t qev_xref_dense_limit(qev *q);
/* The entries an array indexed by number that holds alloc of them takes
 * to hold number n below dense, for a table of size numbers.  It doubles
 * (vkc_grow_cap) and stops once at the size, so a file read in costs no
 * entry past its size; *at_size records that stop, and from then on it
 * doubles past the size, which the numbers the reader makes and those a
 * rebuild finds raise by one each (stopping at it each time would copy
 * the whole array for every such number).  The capacity past the numbers
 * asked is only allocated: such an array sets up its entries up to the
 * number asked and never touches the rest, so that a doubling past the
 * size costs the pages used, not the capacity. */
int64_t qev_xref_grow_dense(int64_t alloc, int64_t n, int64_t size, int64_t dense, int *at_size);
/* The number of slots an array indexed by input object number needs: the
 * table's size.  Raises 4240 when the file gave a number at or above the
 * dense limit, where such an array would cost memory in proportion to
 * that number rather than to the file. */
int64_t qev_xref_array_size(qev *q);
/* Raises 4241 when n is a number above the table's limit under which the
 * file holds an object (qev_xref.beyond): such a reference would read as
 * null, so every road that reaches it refuses instead.  Numbers the file
 * holds no object under stay what the format says (null). */
void qev_xref_check_beyond(qev *q, int64_t n);
/* The first number above every object number the file holds: the
 * table's size, or above the highest number it holds beyond the table. */
int64_t qev_xref_id_end(qev *q);
/* The first number an update may give a new object: above every number
 * the file holds or declares (qev_xref_id_end, every section's /Size and
 * entries, the numbers of its cross-reference and object streams) and
 * every number the reader gave out. */
int64_t qev_xref_free_end(qev *q);
/* The used entries (in the file, in an object stream or free): n from 1
 * up, the next such number after n; -1 after the last.  Costs in
 * proportion to the entries, not to the highest number. */
int64_t qev_xref_next_used(qev *q, int64_t n);
/* Object-number maps (see qev_idmap): the value slot of key, NULL when
 * absent; the slot of key, put with value v when absent; freeing. */
int64_t *qev_idmap_find(const qev_idmap *m, int64_t key);
int64_t *qev_idmap_put(vkc_core *core, qev_idmap *m, int64_t key, int64_t v);
void qev_idmap_free(vkc_core *core, qev_idmap *m);
/* The slots a lookup of every number in m steps through, together: about
 * one per number in a map whose numbers spread over its slots, the square
 * of their count where they share one run. */
int64_t qev_idmap_probes(const qev_idmap *m);
/* Grows the table to size entries (never shrinks). */
void qev_xref_resize(qev *q, qev_xref *x, int64_t size);
/* Type of entry n (unset past the end); with gen other than -1 an in-file entry of another
 * generation reads as free. */
int qev_xref_get_type(qev *q, int64_t n, int gen);
/* Generation of a free or in-file entry, 0 for one in an object stream. */
int qev_xref_get_gen(qev *q, int64_t n);
/* Position of an in-file entry, the next free number of a free one. */
int64_t qev_xref_get_pos(qev *q, int64_t n);
/* Number of the object stream holding n (4214 or 4215 when that entry is unusable). */
int64_t qev_xref_cosid(qev *q, int64_t n);
/* Index of n inside its object stream. */
int qev_xref_t2idx(qev *q, int64_t n);
/* Corrects the index of compressed object n to the one its object stream's
 * header gives; -1 makes the entry free (the header does not list n). */
void qev_xref_set_t2idx(qev *q, int64_t n, int idx);
/* Number of entries. */
int qev_xref_size(qev *q);
/* The table read from the file is complete (or mended entry by entry):
 * its positions bound stream data from now on (qev_xref_next_object). */
void qev_xref_trust_positions(qev *q);
/* The first position after pos where an object or a section the table
 * knows starts (the file size when none); -1 while no trusted table
 * exists (it is being read, or it is made by a scan). */
int64_t qev_xref_next_object(qev *q, int64_t pos);
/* The first place after pos where the table (read or made by a scan)
 * knows an object or a section, and in *from the last such place at or
 * before pos (0 when none): whether the object's header stands there is
 * not looked at (see qev_xref_place_holding).  The end of the file when
 * none follows; -1 without a table. */
int64_t qev_xref_place_after(qev *q, int64_t pos, int64_t *from);
/* The first place at or after at (a place, or the end of the file) that
 * holds the header of its object (a section's start, and the end of the
 * file, always do), the end of the file when none does; each place is
 * looked at once, without moving the lexer's reading position, and a run
 * of places that hold nothing is passed over in about one step after the
 * first time. */
int64_t qev_xref_place_holding(qev *q, int64_t at);
/* Number of incremental updates counted along /Prev. */
int qev_xref_revisions(qev *q);
/* Whether the last section is a cross-reference stream. */
int qev_xref_is_stream(qev *q);
/* Whether n is one of the cross-reference streams read. */
int qev_xref_is_xref_stream(qev *q, int64_t n);
/* Appends an in-file entry at position 0 and returns its number: a
 * number of the reader's own, not bound by QEV_XREF_MAXSIZE.  The first
 * is qev_xref_free_end (the table's size when that lies beyond the dense
 * limit); the numbers of the file's cross-reference streams and those
 * above the table's limit it holds objects under are passed over. */
int64_t qev_xref_alloc_id(qev *q);
/* Numbers for an update over the file come from this table too, so that
 * they and the numbers the reader makes, whenever a lookup makes them,
 * never meet.  qev_xref_take_id gives the update its next number (the
 * first is qev_xref_free_end): above every number the file holds or
 * declares, the reader made and the update took, passing over what
 * qev_xref_alloc_id passes over; the reader's numbers from then on lie
 * above it.  qev_xref_take_reset forgets the numbers taken, when an update
 * starts and when it is written. */
int64_t qev_xref_take_id(qev *q);
void qev_xref_take_reset(qev *q);
/* Whether n is at or above the first number the reader gave out (a number
 * of its own, or one of the file's it passed over, which reads as the
 * file has it). */
int qev_xref_is_made(qev *q, int64_t n);
/* Writes every entry to the log. */
void qev_xref_logg_xref(qev *q);

/* ===================================================================== */
/* Cache (qev.cpp)                                                         */
/* ===================================================================== */

/* The cached item of n, NULL when none; 4387 when its type is not in mask. */
void *qev_src_get_cache(qev *q, int64_t n, int mask);
/* Stores item as the cached object of n. */
void qev_src_put_cache(qev *q, int64_t n, void *item);
/* Releases an entry's cached item. */
void qev_xe_clear(qev *q, xe *e);
/* Releases the cached item of n. */
void qev_xref_cache_delete_objnum(qev *q, int64_t n);

/* ===================================================================== */
/* Redirection, exclusion, in-memory objects, inflate state (qev.cpp)      */
/* ===================================================================== */

/* Redirects object oldid to newid (the map starts as the identity on first use). */
void qev_src_redir(qev *q, int64_t oldid, int64_t newid);
/* Switches redirection on for qev_src_goto_obj and the lexer's references. */
void qev_src_activate_redir(qev *q);
/* n after redirection (n itself when not redirected). */
int64_t qev_src_redirect(qev *q, int64_t n);
/* A new object number that reads as object target: the second place of a
 * page listed twice in the page tree is a page object of its own. */
int64_t qev_src_alias_new(qev *q, int64_t target);
/* The object alias number n reads (n itself when it is no alias). */
int64_t qev_src_alias_of(qev *q, int64_t n);
/* A number that reads as the direct object at loc: a kid written in place
 * in the /Kids of page-tree node, which every road then reads, numbers and
 * writes as an object of its own.  The same place always gets the same
 * number. */
int64_t qev_src_place_new(qev *q, const qev_fileloc *loc, int64_t node);
/* The number the place at loc keeps, 0 when no kid was named there (it
 * makes none). */
int64_t qev_src_place_at(qev *q, const qev_fileloc *loc);
/* The place number n reads (after an alias), with the node whose /Kids
 * holds it in *node unless NULL; NULL when n is no place number. */
const qev_fileloc *qev_src_place_of(qev *q, int64_t n, int64_t *node);
/* Passes over a value of the page tree's kids at the current token (a
 * /Kids value, a kid written in place): a kid is read key by key as the
 * page tree reads a node an object holds, each value passed over as
 * qev_src_skip_obj passes it (so a ">>" inside an array ends no kid), a
 * /Kids array entry by entry.  Each kid and /Kids array the pass reads is
 * remembered with where it closes, so the next pass over any of them goes
 * there directly and nested kids cost one reading however deep they go. */
void qev_src_skip_kids(qev *q);
/* Skips the dictionary or array whose opening token is current; its
 * closing token becomes current.  The one reading of where a value ends,
 * the same as the pass over kids: a dictionary ends at the ">>" and an
 * array at the "]" that closes it, a closing token of the other kind
 * inside either ends nothing. */
void qev_src_skip_compound(qev *q);
/* Forgets where kids close: a rebuilt cross-reference may give an object
 * stream's number to other data. */
void qev_src_forget_kids_ends(qev *q);
/* Reads again where kids close from every place of a kid in place, once
 * after they were forgotten (qev_source.kids_relearn, while no rebuild
 * runs), so that nested kids cost one reading on every road after a repair
 * too; a place that cannot be read is left to the reads that meet it.
 * Moves the reader. */
void qev_src_relearn_kids_ends(qev *q);
/* Marks object n (-1: the current one) as not to be copied. */
void qev_src_exclude(qev *q, int64_t n);
/* Whether object n (-1: the current one) is marked excluded. */
int qev_src_is_excl(qev *q, int64_t n);

/* Takes bs over as an in-memory object; loc gets its location; returns their count. */
int qev_src_add_imo(qev *q, vkc_bs *bs, qev_fileloc *loc);
/* Re-reads an in-memory object's bytes after its owner changed them, and rewinds it. */
void qev_src_sync_imo(qev *q, const qev_fileloc *loc);
/* Whether the source is reading an in-memory object. */
int qev_src_is_imo(qev *q);
/* Position in the in-memory object being read. */
int64_t qev_src_imo_tell(qev *q);
/* Copies up to length bytes of the in-memory object being read; returns the count. */
size_t qev_src_imo_read(qev *q, void *buffer, size_t length);
/* Moves to position in the current in-memory object (else the one the current id names). */
void qev_src_imo_seek(qev *q, int64_t position);
/* Records the in-memory object of the inline image at key (a first entry stays). */
void qev_src_ii_register(qev *q, const qev_streamloc *key, const qev_fileloc *loc);
/* 1 with the location recorded for key, 0 when there is none. */
int qev_src_ii_get_fileloc(qev *q, const qev_streamloc *key, qev_fileloc *loc);

/* The shared inflate stream when it is free, else own, initialised. */
z_stream *qev_src_get_zs(qev *q, z_stream *own);
/* Gives the shared stream back (reset), or ends one of the caller's. */
void qev_src_end_zs(qev *q, z_stream *zs);
/* Initialises an inflate stream with the core allocator (4204 on failure;
 * an inflateUndermine refusal is accepted). */
void qev_init_zs(qev *q, z_stream *zs);

/* Receives one piece of the raw input. */
typedef void (*qev_copy_cb)(void *data, const void *bytes, size_t count);
/* Hands the whole input file to callback, ending in a line end; 0 when it cannot seek. */
int qev_src_callback_copy(qev *q, qev_copy_cb callback, void *data);

/* ===================================================================== */
/* Entry points (qev_entry.cpp)                                            */
/* ===================================================================== */

/* Each runs the reader operation under a try level: ordinary failures give
 * -1 with the message recorded; 1000, 1083, 1085, 1087, 1089 propagate.
 * certsec: the certificate decryption handed down for the open call (NULL
 * without certificate security). */
int QEV_open(qev *q, vkc_file *file, const char *password, const qev_certsec *certsec, int repair);
/* Opens over host callbacks (hostdata is their first argument). */
int QEV_open_callback(qev *q, void *hostdata, long long filesize, qev_host_read_fn readfn,
                      qev_host_seek_fn seekfn, const char *password, const qev_certsec *certsec, int repair);
/* Object id of page n (1-based); -1 with 4100 recorded when there is none. */
int64_t QEV_open_page(qev *q, int n);
/* The document's version as one the writer supports (1.7 without a source). */
vkc_compatibility QEV_get_fullversion(qev *q);
/* The source's file name, NULL without a source. */
const char *QEV_get_filename(qev *q);

/* ===================================================================== */
/* Diagnostics (qex_utils.cpp)                                             */
/* ===================================================================== */

/* The reader's message table (4100-4702). */
extern const vkc_error_block qev_errors;

/* Records message n with the file name and location, without raising. */
void qev_set_errmsg(qev *q, int n, const char *p3, const char *p4);
/* Raises message n with the file name and location; -1 raises the last error again. */
[[noreturn]] void qev_error(qev *q, int n, const char *p3, const char *p4);
/* Inside a catch that goes on without what failed: re-raises what must
 * never be swallowed, the core's errors and a reference to an object the
 * reader does not read (4241), which would otherwise pass for null. */
void qev_check_rethrow(qev *q);
/* Whether qev_check_rethrow would raise the error caught last again. */
int qev_needs_rethrow(qev *q);
/* Logs message n as a warning; -1 logs the last error's message. */
void qev_warning(qev *q, int n, const char *p3, const char *p4);
/* Raises 4362 at the end of the data, else 4364 with the current token's text. */
[[noreturn]] void qev_unxtok(qev *q);
/* 4302 naming this source file and line. */
#define qev_format_error(q) qev_error((q), 4302, VKC_UNIT, vkc_errprintf((q)->core, "%d", __LINE__))
/* Whether a token type is integer or real. */
int qev_isnumber(int type);
/* Writes a location to the log between prefix and suffix. */
void qev_logg_loc(qev *q, const qev_fileloc *loc, const char *prefix, const char *suffix);
/* Orders two content-stream places by id, then offset (-1, 0, 1). */
int qev_cmp_streamloc(int64_t ida, int64_t offa, int64_t idb, int64_t offb);
/* Formats the location suffix of the current token into buf (200 bytes). */
void qev_loc_suffix(qev *q, char *buf, size_t size);

#endif
