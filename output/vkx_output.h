/* The PDF writer: output targets and the buffer, output channels and stream
 * objects, object numbering and value writers, object streams and the output
 * digest, the /Encrypt dictionary, cross-reference section and trailer, PDF
 * versions and conformance identifiers, transparency groups and PDF/VT
 * XObject properties.  Owns vkc_output and everything hanging from it.  Calls
 * the core (vkc.h: memory, errors, containers, printf engine, text
 * conversion, files, logging, MD5, deflate) and the ciphers of vkx_crypt. */
#ifndef VKX_OUTPUT_H
#define VKX_OUTPUT_H

#include <stdio.h>
#include <stdint.h>
#include <zlib.h>
#include <openssl/md5.h>

#include "vkc.h"

/* ===================================================================== */
/* Shared types                                                            */
/* ===================================================================== */

/* vkc_id (object number, 64-bit signed; 0 allocate, -1 none) comes from
 * the core (vkx_avltree.h). */

/* PDF version code: 100 x version (100..170, 200); 171..181 stand for
 * PDF 1.7 with extension level 1..11. */
typedef int vkc_compatibility;

typedef struct vkc_output_s vkc_output;
typedef struct vkc_outctl_s vkc_outctl;
typedef struct vkc_membuf_s vkc_membuf;
typedef struct vkc_channel_s vkc_channel;
typedef struct vkc_channel_rtti_s vkc_channel_rtti;
typedef struct vkc_stream_data_s vkc_stream_data;
typedef struct vkc_xref_entry_s vkc_xref_entry;
typedef struct vkc_cos_buf_s vkc_cos_buf;

/* Encryption records of vkx_crypt (per-object encryption, security
 * handlers) and the recipient list of certificate security. */
typedef struct vkc_cryptdata_s vkc_cryptdata;
typedef struct vkc_cryptctx_s vkc_cryptctx;
typedef struct vkc_certsec_recipients_s vkc_certsec_recipients;

/* Write procedure of a target: must return the number of bytes it took;
 * anything else is a write failure. */
typedef int64_t (*vkc_writeproc)(vkc_output *out, const void *data, int64_t length);
/* Id-allocation callback: every new object number comes from it.  Without
 * external numbering the writer's table takes the number as it takes its
 * own (a number beyond vkc_outctl.numberend is refused), so it must lie
 * above every number written. */
typedef vkc_id (*vkc_allocid_cb)(void *opaque);
/* Begin-object callback: called at the head of an object below the update
 * base (or of every object under external numbering) with the offset at
 * which its head will be written. */
typedef void (*vkc_beginobj_cb)(void *opaque, vkc_id number, int64_t offset);
/* File-key callback of certificate security: receives the key length in
 * bytes (16 or 32), the plain-metadata flag and a zeroed 32-byte area;
 * returns non-zero after writing the file key, 0 to decline. */
typedef int (*vkc_filekey_cb)(vkc_core *core, void *opaque, int keylength, int plainmeta,
                              unsigned char *key);

/* ===================================================================== */
/* Records                                                                 */
/* ===================================================================== */

/* Flags of vkc_output.flags. */
#define VKC_OUT_OPEN 0x01
#define VKC_OUT_NOOUTPUT 0x02
#define VKC_OUT_LIMITCHECK 0x04
#define VKC_OUT_WARNED_2GB 0x08
#define VKC_OUT_WARNED_1E10 0x10

/* Bit of vkc_output.xrefstream: the cross-reference section is a stream. */
#define VKC_XREF_STREAM 0x40

/* Stream flags (last argument of vkc_begin_stream_obj). */
#define VKC_STREAM_COMPRESS 0x1   /* Flate when the compression level is above 0 */
#define VKC_STREAM_ENCRYPT 0x2    /* encrypt with the document's method */
#define VKC_STREAM_EMBFILE 0x4    /* embedded file (attachments-only encryption) */
#define VKC_STREAM_NOCRYPTF 0x8   /* unencrypted stream without /Crypt filter */
#define VKC_STREAM_MEMORY 0x10    /* assembled in memory, written at its end */

/* Channel kinds. */
#define VKC_CHANNEL_COS 0
#define VKC_CHANNEL_STREAM 1
#define VKC_CHANNEL_MEMSTREAM 2

/* A growing output buffer with its deflate and cipher state: the writer's
 * main buffer and the buffer of every memory-stream channel. */
struct vkc_membuf_s {
    unsigned char *start;
    unsigned char *pos;
    unsigned char *end;
    int64_t growstep;
    int compressing;
    int level;
    int bufmode;
    int activelevel;
    int reinit;
    z_stream zs;
    int zsinit;
    vkc_cryptctx *cctx;
    int64_t cbufsize;
    unsigned char *cbuf;
    int cstarted;
    int encrypt;
    vkc_id objnum;
    int gen;
};

/* Per-stream data of stream and memory-stream channels; compress, encrypt
 * and embfile hold the flag bits unmasked (1, 2, 4). */
struct vkc_stream_data_s {
    int compress;
    int encrypt;
    int embfile;
    int savedlevel;
    vkc_id lenobj;
    int64_t datalength;
    int64_t datastart;
    int directlen;    /* /Length written into the dictionary at the end */
    int64_t lenpos;   /* where it goes: just after "<<" in the memory buffer */
};

/* Per-kind operations of a channel. */
struct vkc_channel_rtti_s {
    int kind;
    void (*write)(vkc_output *out, vkc_channel *ch, const void *data, int64_t length);
    void (*datastart)(vkc_output *out, vkc_channel *ch);
    void (*dataend)(vkc_output *out, vkc_channel *ch);
    void (*release)(vkc_core *core, vkc_channel *ch);
    vkc_stream_data *(*streamdata)(vkc_core *core, vkc_channel *ch);
    vkc_membuf *(*buffer)(vkc_output *out, vkc_channel *ch);
};

/* One output channel.  Kind 0 uses cos; kind 1 sd; kind 2 sd, objnum, gen,
 * mb and out. */
struct vkc_channel_s {
    const vkc_channel_rtti *rtti;
    vkc_cos_buf *cos;
    vkc_stream_data sd;
    vkc_id objnum;
    int gen;
    vkc_membuf mb;
    vkc_output *out;
};

/* One entry of the object table, indexed by object number. */
#define VKC_XREF_FREE 0
#define VKC_XREF_INUSE 1
#define VKC_XREF_COMPRESSED 2
struct vkc_xref_entry_s {
    int type;       /* 0 free, 1 in use, 2 in an object stream */
    int64_t offset; /* type 1: offset of the head (-1 not yet written); type 2: object stream */
    int generation; /* type 1: generation; type 2: index in the object stream */
};

/* One object-stream buffer. */
struct vkc_cos_buf_s {
    vkc_id number; /* -1 while no object stream is open */
    unsigned char *area;
    int64_t size;
    unsigned char *pos;
    unsigned char *end;
    vkc_vtr *offsets; /* {vkc_id object number, int offset} */
    vkc_cos_buf *next;
    int sepneeded;
};

/* Size limits checked while writing.  vkc_boot_output sets the standard
 * values (2^31, 10^10, 8388608); tests lower them to reach the checks
 * without huge documents.  The messages keep naming the standard limits. */
typedef struct vkc_output_limits_s {
    int64_t warnsize;    /* warning 1084/1082 once the output reaches it */
    int64_t maxsize;     /* 1088 (classic table) or warning 1090 */
    vkc_id maxobjects;   /* 1086 for PDF/A-1..3 and PDF/X-4/5 with limit checks */
} vkc_output_limits;

/* The writer of one output document. */
struct vkc_output_s {
    vkc_core *core;
    uint8_t flags;
    vkc_membuf buf;
    int64_t baseoffset;
    int flushstrategy;
    vkc_vtr *channels;
    vkc_channel *curchannel;
    vkc_channel memchannel;
    int memchannelstate; /* 0 never used, 1 free, 2 in use */
    int compresslevel;
    int bufmode;
    int objsperstream;
    vkc_cos_buf *cosbufs;
    int coswriting;
    int xrefstream;
    vkc_vtr *xref; /* of vkc_xref_entry; NULL under external numbering */
    FILE *fp;
    char *filename;
    vkc_writeproc writeproc;
    MD5_CTX iddigest;
    vkc_bs *id1;
    vkc_bs *id2;
    void *opaque;
    vkc_cryptdata *crypt;
    int efonly;
    vkc_id encryptobj;
    int encryptgen;
    int externalnum;
    vkc_id updatebase;
    vkc_id numberend;     /* see vkc_outctl.numberend */
    vkc_allocid_cb allocid;
    vkc_beginobj_cb beginobj;
    int pdfa;
    int pdfx;
    int pdfvt;
    int xodigeston;
    MD5_CTX xodigest;
    vkc_output_limits limits;
};

/* The control record from which a writer is set up. */
struct vkc_outctl_s {
    const char *filename;   /* "-" standard output; NULL or "" memory output */
    FILE *fp;               /* taken over (and cleared) by vkc_init_output */
    vkc_writeproc writeproc;
    int nooutput;
    int limitcheck;         /* 1 */
    int flushstrategy;      /* 1 */
    int objsperstream;      /* 200 */
    int xrefstream;         /* 0; non-zero asks for a cross-reference stream */
    int bufmode;            /* 1 */
    int pdfa;
    int pdfx;
    int pdfvt;
    int pdfua;              /* carried for the caller */
    int algorithm;          /* vkc_encrypt_algorithm */
    int plainmeta;
    int efonly;
    const char *userpassword;
    const char *masterpassword;
    int permissions;
    vkc_filekey_cb filekeycb;           /* not set by vkc_init_outctl */
    void *filekeyopaque;                /* not set by vkc_init_outctl */
    vkc_certsec_recipients *recipients; /* not set by vkc_init_outctl */
    vkc_allocid_cb allocid;
    vkc_beginobj_cb beginobj;
    vkc_id updatebase;
    /* 0; else numbers from it on are beyond what a reader of the output
     * reads: an object so numbered is refused (4241) instead of written */
    vkc_id numberend;
    int externalnum;
    const vkc_bs *id1source;
    const vkc_bs *id2source;
    int emptyid1;           /* 0; non-zero: the first /ID string is empty */
};

/* ===================================================================== */
/* Output document and targets                                             */
/* ===================================================================== */

/* A writer record with its defaults (compression level 6), not yet opened. */
vkc_output *vkc_boot_output(vkc_core *core);
/* Fills a control record with the defaults: no target, limit check on,
 * 200 objects per object stream, no encryption. */
void vkc_init_outctl(vkc_outctl *ctl);
/* Whether a password (or a third one) is given or permissions are set: the
 * output is then encrypted. */
int vkc_is_encrypting(const char *userpassword, const char *masterpassword, const char *third,
                      int permissions);
/* The same for the passwords and permissions of a control record. */
int vkc_is_encrypting_outctl(const vkc_outctl *ctl);
/* True on success; false with the open error recorded (not raised). */
int vkc_open_pdffile(vkc_core *core, vkc_outctl *ctl);
void vkc_init_output(void *opaque, vkc_output *out, vkc_compatibility version, vkc_outctl *ctl,
                     const vkc_cryptdata *crypt);
/* Ends the document and closes the target.  remove gives the output up:
 * nothing more is flushed, and when the target is a file opened by name,
 * what the writer wrote there is removed by the file layer's rule (as it is
 * when the last bytes cannot be written). */
void vkc_close_output(vkc_output *out, int remove);
void vkc_cleanup_output(vkc_output *out, int keepbuffer);
/* Frees what vkc_boot_output made except the record, which the caller
 * frees with vkc_free. */
void vkc_shutdown_output(vkc_output *out);
void vkc_shutdown_outctl(vkc_outctl *ctl);
void vkc_reset_output_for_update(vkc_output *out);

/* The position of the next byte in the output file. */
int64_t vkc_tell_out(vkc_output *out);
/* Hands the buffered bytes to the target (not while a memory stream is written). */
void vkc_flush_stream(vkc_output *out);
/* Memory output only: the buffered bytes; with consume they count as
 * handed out.  Valid until the next write. */
const unsigned char *vkc_get_stream_contents(vkc_output *out, int64_t *length, int consume);
FILE *vkc_output_get_fileptr(vkc_output *out);
vkc_cryptdata *vkc_get_output_cryptdata(vkc_output *out);
int vkc_output_is_open(vkc_output *out);
void *vkc_get_opaque(vkc_output *out);
int vkc_stream_not_empty(vkc_output *out);
/* The write procedure installed for stdio targets. */
int64_t vkc_writeproc_file(vkc_output *out, const void *data, int64_t length);

/* Writes length bytes through the current channel. */
void vkc_write(vkc_output *out, const void *data, int64_t length);
/* Stops encrypting what the current buffer receives; enable starts it again
 * when the output is encrypted. */
void vkc_disable_crypt(vkc_output *out);
void vkc_enable_crypt(vkc_output *out);

/* Document ID digest. */
void vkc_init_digest(vkc_output *out);
void vkc_update_digest(vkc_output *out, const void *data, int64_t length);
void vkc_finish_digest(vkc_output *out);
vkc_bs *vkc_get_digest(vkc_output *out);
void vkc_logg_hex_string(vkc_core *core, const void *data, int64_t length);

/* ===================================================================== */
/* Output channels and stream objects                                      */
/* ===================================================================== */

/* Pushes a channel that writes straight into the file (no length object). */
void vkc_channel_push_plain(vkc_output *out);
/* The same with the length object lenobj (0: a new number, -1: none) and
 * VKC_STREAM_* flags. */
void vkc_channel_push_plain_internal(vkc_output *out, vkc_id lenobj, int flags);
/* Drops the current channel; the one below becomes current. */
void vkc_channel_pop(vkc_output *out);
/* Begins stream object number (0: a new one) with its dictionary up to /Length
 * (lenobj: 0 a new length object, -1 none) and /Filter; returns the number.
 * With VKC_STREAM_MEMORY the object is collected in memory first.  In an
 * update section lenobj 0 gives a direct /Length instead of a length object
 * (the stream is collected in memory for it). */
vkc_id vkc_begin_stream_obj(vkc_output *out, vkc_id number, int generation, vkc_id lenobj,
                            int flags);
/* Ends the dictionary and starts the data, compressed and encrypted as the
 * stream asks. */
void vkc_begin_stream_data(vkc_output *out);
/* Writes the stream keyword and starts compression and encryption of the data. */
void vkc_begin_pdfstream(vkc_output *out);
/* Finishes compression and encryption and writes endstream; length gets the
 * data length. */
void vkc_end_pdfstream(vkc_output *out, int64_t *length);
/* Ends the data and the object, writes a memory stream out and the length
 * object, and pops the stream's channel. */
void vkc_end_stream_obj(vkc_output *out, int64_t *length);
/* Writes object lenobj holding the current stream's data length. */
void vkc_put_pdfstreamlength(vkc_output *out, vkc_id lenobj);
/* Sets the Flate level (0: none) of the output and of the current stream. */
void vkc_set_compresslevel(vkc_output *out, int level);
int vkc_get_compresslevel(vkc_output *out);
/* Whether the output is encrypted with AES. */
int vkc_uses_aes(vkc_output *out);
/* Writes data into buffer mb, compressing when mb compresses. */
void vkc_write_direct(vkc_output *out, vkc_membuf *mb, const void *data, int64_t length);

/* ===================================================================== */
/* Objects and values                                                      */
/* ===================================================================== */

/* A new object number (from the host's allocator when one is installed);
 * 1086 past the object limit of a limited conformance level. */
vkc_id vkc_alloc_id(vkc_output *out);
/* Begins object number (0: a new one) of generation 0 or generation; in a
 * stream channel "n g obj" is written, else the object goes into the
 * current object stream.  Returns the number. */
vkc_id vkc_begin_obj(vkc_output *out, vkc_id number);
vkc_id vkc_begin_obj_gen(vkc_output *out, vkc_id number, int generation);
/* Ends the current object (endobj, or its end in the object stream). */
void vkc_end_obj(vkc_output *out);
/* Marks number free in the cross-reference (numbers not allocated are ignored). */
void vkc_mark_free(vkc_output *out, vkc_id number);
/* Writes " n g R" or "key n g R"; the forms without 2 use generation 0. */
void vkc_objref(vkc_output *out, vkc_id number);
void vkc_objref2(vkc_output *out, vkc_id number, int generation);
void vkc_name_objref(vkc_output *out, const char *key, vkc_id number);
void vkc_name_objref2(vkc_output *out, const char *key, vkc_id number, int generation);
/* length 0: up to the terminating NUL. */
void vkc_put_pdfname(vkc_output *out, const char *bytes, int64_t length);
void vkc_put_pdfstring(vkc_output *out, const char *bytes, int64_t length);
/* The same, never encrypted: the /Contents of a signature dictionary, which
 * readers of an encrypted document take as it stands. */
void vkc_put_pdfstring_plain(vkc_output *out, const char *bytes, int64_t length);
void vkc_put_pdftextstring(vkc_output *out, const char *utf8, int length);
void vkc_put_nativestring(vkc_output *out, const char *string);
void vkc_put_pdffilename(vkc_output *out, const char *bytes, int length);
void vkc_write_hex_string(vkc_output *out, const void *bytes, int64_t length);
/* Formats with the core's printf engine (PDF numbers); a result longer than
 * VKC_OUT_PRINTF_MAX bytes raises 1909 instead of being cut. */
#define VKC_OUT_PRINTF_MAX 131072
void vkc_printf(vkc_output *out, const char *format, ...);
void vkc_puts(vkc_output *out, const char *text);
void vkc_putc(vkc_output *out, int c);
void vkc_write_eof(vkc_output *out);

/* ===================================================================== */
/* Object streams and the output digest                                    */
/* ===================================================================== */

/* An object-stream buffer of size bytes (at least 2). */
vkc_cos_buf *vkc_cos_newbuf(vkc_output *out, int64_t size);
/* Unlinks and frees a buffer; NULL is accepted. */
void vkc_cos_deletebuf(vkc_output *out, vkc_cos_buf *buf);
/* Pushes a channel that collects objects in buf. */
void vkc__channel_push_cos(vkc_output *out, vkc_cos_buf *buf);
/* Writes every pending object-stream buffer out. */
void vkc_cos_flushall(vkc_output *out);
/* Starts an MD5 digest over what is written from now on; off pauses it,
 * final gives it. */
void vkc_os_digest_on(vkc_output *out);
void vkc_os_digest_off(vkc_output *out);
void vkc_os_digest_final(vkc_output *out, unsigned char digest[16]);

/* ===================================================================== */
/* Cross-reference section and trailer                                     */
/* ===================================================================== */

/* info -1: no /Info; prev -1: no /Prev.  Returns the startxref offset. */
int64_t vkc_write_xref_and_trailer(vkc_output *out, vkc_id info, int infogen, vkc_id root,
                                   int rootgen, int64_t prev);
void vkc_write_digest(vkc_output *out);
/* The /Encrypt dictionary of the writer's encryption record (none without
 * one); number 0 allocates a new object.  Returns the object number. */
vkc_id vkc_make_encrypt_dict(vkc_output *out, vkc_id number);
/* Writes the /Encrypt dictionary of cd as one indirect object (objnum 0: the
 * writer allocates one); returns its number. */
int64_t vkc_write_encrypt_dict(vkc_core *core, vkc_output *writer, vkc_cryptdata *cd,
                               int64_t objnum);
/* Writes the dictionary once (when cd->encrypt_id is -1) and stores its
 * number; returns the number, and it and the generation in the outs. */
int64_t vkc_update_encrypt_dict(vkc_core *core, vkc_output *writer, vkc_cryptdata *cd,
                                int64_t *objnum, int *gen);

/* ===================================================================== */
/* PDF versions and conformance identifiers                                */
/* ===================================================================== */

extern const vkc_keylist vkc_compatibility_keylist[];
/* Pairs {from, to} ended by VKC_NO_KEYCODE (for vkc_map_keycode). */
extern const int vkc_compatibility_map[];
extern const vkc_keylist vkc_pdfa_keylist[];
extern const vkc_keylist vkc_pdfx_keylist[];
extern const vkc_keylist vkc_pdfvt_keylist[];
extern const vkc_keylist vkc_pdfe_keylist[];
extern const vkc_keylist vkc_pdfua_keylist[];
extern const vkc_keylist vkc_pdfvcr_keylist[];

/* The version number of a compatibility code (17 for PDF 1.7 and its extension
 * levels 180-199) and its extension level. */
int vkc_get_pdf_version(vkc_compatibility v);
int vkc_get_pdf_extensionlevel(vkc_compatibility v);
/* buffer of at least 8 bytes; returns it. */
char *vkc_get_pdf_baseversion(vkc_core *core, char *buffer, vkc_compatibility v);
const char *vkc_get_pdf_fullversion(vkc_compatibility v);
vkc_compatibility vkc_set_fullversion(const char *text, int level);
vkc_compatibility vkc_to_supported_version(vkc_compatibility v);
int vkc_is_version_supported(vkc_compatibility v);
void vkc_write_pdfversion(vkc_output *out, vkc_compatibility v);
void vkc_write_extension_level(vkc_output *out, const char *name, vkc_compatibility v);
void vkc_write_fullversion(vkc_output *out, vkc_compatibility v);
const char *vkc_get_pdfa_identifier(int level);
const char *vkc_get_pdfx_identifier(int level);
const char *vkc_get_pdfvt_identifier(int level);
const char *vkc_get_pdfe_identifier(int level);
const char *vkc_get_pdfua_identifier(int level);
const char *vkc_get_pdfvcr_identifier(int level);
int vkc_out_get_pdfa(vkc_output *out);
int vkc_out_get_pdfx(vkc_output *out);
int vkc_out_get_pdfvt(vkc_output *out);
void vkc_map_pdfa_identifier(vkc_core *core, int level, const char **part,
                             const char **conformance, const char **revision);

/* ===================================================================== */
/* Transparency groups and PDF/VT XObject properties                       */
/* ===================================================================== */

typedef struct vkc_transgroup_s {
    vkc_id groupobj;   /* -1 none */
    int colorspace;    /* -1 no group, -2 no reference, -3 no /CS, -4 Gray, -5 RGB,
                          -6 CMYK, -7 indirect colour space */
    uint8_t flags;     /* 0x1 isolated, 0x2 knockout */
    vkc_id csobj;      /* for -7; -1 none */
} vkc_transgroup;

extern const vkc_keylist vkc_tgroup_cs_pdfkeylist[];

typedef struct vkc_vt_xobj_properties_s {
    int scope;         /* 0 none, 1 SingleUse, 2 Record, 3 File, 4 Stream, 5 Global */
    char *environment; /* owned; UTF-8 or FE FF UTF-16BE text, or NULL */
    unsigned char digest[16];
    int encapsulated;
} vkc_vt_xobj_properties;

typedef struct vkc_bbox_options_s {
    int boxselector;
    int value1;
    int value2;
} vkc_bbox_options;

/* Writes "/Group n 0 R" when the group has an object (nothing for -1 and -2). */
void vkc_write_transgroup_ref(vkc_output *out, const vkc_transgroup *group);
/* Writes the group dictionary: /S/Transparency, /CS, /I and /K. */
void vkc_write_transgroup_obj(vkc_output *out, const vkc_transgroup *group);
/* No group: every field -1 or 0. */
void vkc_init_transgroup(vkc_transgroup *group);
/* Writes the operators that reset the text and graphics state to the defaults. */
void vkc_write_cs_reset_gstate(vkc_output *out);
/* Writes the /GTS_ entries of props (none when NULL): scope, environment,
 * with withid the XID (as a string when idobj is -1, else as a reference to
 * idobj) and the encapsulated flag. */
void vkc_vt_write_xobj_properties(vkc_output *out, const vkc_vt_xobj_properties *props,
                                  int withid, vkc_id idobj);
/* Writes digest as the XID string "uuid:..." (41 characters). */
void vkc_vt_write_gts_xid_value(vkc_output *out, const unsigned char digest[16]);
/* The digest of props: get, set, or finish from an MD5 context. */
unsigned char *vkc_vt_xobj_get_digest(vkc_vt_xobj_properties *props);
void vkc_vt_xobj_set_digest(vkc_vt_xobj_properties *props, const unsigned char digest[16]);
void vkc_vt_xobj_final_digest(vkc_vt_xobj_properties *props, MD5_CTX *ctx);
/* The XID text of props in new memory. */
char *vkc_vt_get_xid(vkc_core *core, const vkc_vt_xobj_properties *props);
/* An empty properties record. */
vkc_vt_xobj_properties *vkc_vt_xobj_properties_new(vkc_core *core);
/* Sets the scope and a copy of the environment text (NULL: none). */
void vkc_vt_xobj_properties_set(vkc_core *core, vkc_vt_xobj_properties *props, int scope,
                                const char *environment);
/* Frees a record with its environment; NULL is accepted. */
void vkc_vt_xobj_properties_delete(vkc_core *core, vkc_vt_xobj_properties *props);
/* The encapsulated flag (get: 0 for NULL) and the scope. */
void vkc_vt_xobj_set_encapsulated(vkc_vt_xobj_properties *props, int flag);
int vkc_vt_xobj_get_encapsulated(const vkc_vt_xobj_properties *props);
int vkc_vt_get_scope(const vkc_vt_xobj_properties *props);
/* Clears the box options (selector and values 0). */
void vkc_init_bbox_options(vkc_bbox_options *opts);
/* Whether the options are box selector 3 with both values 0. */
int vkc_bbox_options_are_defaults(const vkc_bbox_options *opts);

#endif
