/* Encryption of PDF documents: the per-document encryption record
 * (vkc_cryptdata), the per-string/per-stream cipher context (vkc_cryptctx)
 * with RC4 and AES-CBC, the standard security handler (encrypting and
 * decrypting, revisions 2 to 6), the certificate-security set-ups through key
 * callbacks and the certificate recipient list.  Implemented in
 * vkx_crypt.cpp; calls OpenSSL (AES, MD5, SHA-2), ICU StringPrep, RC4
 * (vkx_arc4) and the core, never the writer, which calls it. */
#ifndef VKX_CRYPT_H
#define VKX_CRYPT_H

#include <stddef.h>
#include <stdint.h>
#include <openssl/aes.h>

#include "vkc.h"
#include "vkx_arc4.h"

/* ---- algorithms (vkc_encrypt_algorithm) ---- */
typedef int vkc_encrypt_algorithm;
#define VKC_ENCALGO_NONE 0
#define VKC_ENCALGO_RC4_40 1      /* standard, RC4 40-bit, R 2 or 3 */
#define VKC_ENCALGO_RC4_V2 2      /* standard, RC4 40..128-bit, R 3 */
#define VKC_ENCALGO_RC4_CF 3      /* standard, RC4 128-bit crypt filter, R 4 */
#define VKC_ENCALGO_AES128 4      /* standard, AES-128, R 4 (written) */
#define VKC_ENCALGO_PK_RC4 5      /* public key, RC4 */
#define VKC_ENCALGO_PK_AES128 6   /* public key, AES-128 (written) */
#define VKC_ENCALGO_APS 7         /* policy-server handler, recognised only */
#define VKC_ENCALGO_EBX 8         /* EBX handler, recognised only */
#define VKC_ENCALGO_AES256_R5 9   /* standard, AES-256, R 5 */
#define VKC_ENCALGO_PK_AES256 10  /* public key, AES-256 (written) */
#define VKC_ENCALGO_AES256_R6 11  /* standard, AES-256, R 6 (written) */
#define VKC_ENCALGO_PK_RC4_CF 12  /* public key, RC4 128-bit crypt filter */

/* ---- certificate recipients: a list of DER-encoded enveloped-data
 * objects, one string of /Recipients each ---- */
typedef struct vkc_recipient_s {
    unsigned char *data; /* owned */
    int length;
} vkc_recipient;

typedef struct vkc_certsec_recipients_s vkc_certsec_recipients;

/* ---- the encryption state of one document ----
 * Plain memory from the core allocator; owns nothing.  The file key and the
 * password-derived values are secrets: free a record with
 * vkc_cryptdata_delete, which wipes it first. */
typedef struct vkc_cryptdata_s {
    int algorithm;              /* vkc_encrypt_algorithm */
    int revision;               /* R 2..6; 0 for public-key security */
    int keylen;                 /* file key bytes: 5..16 RC4, 16 AES-128, 32 AES-256 */
    unsigned char key[32];      /* file key; first keylen bytes meaningful */
    unsigned char U[48];        /* 32 bytes for R 2..4, 48 for R 5 and 6 */
    unsigned char UE[32];
    unsigned char O[48];
    unsigned char OE[32];
    unsigned char Perms[16];
    int32_t P;                  /* permission word, signed */
    int plainmeta;              /* 1: /EncryptMetadata false */
    int efonly;                 /* 1: only embedded files encrypted */
    vkc_certsec_recipients *recipients; /* not owned; NULL for the standard handler */
    int master;                 /* 1: master (owner) access */
    int64_t encrypt_id;         /* /Encrypt object number, -1 while none written */
    int encrypt_gen;
} vkc_cryptdata;

/* ---- the cipher context of one string or stream at a time ---- */
typedef struct vkc_cryptctx_s {
    vkc_core *core;
    int algorithm;
    union {
        vkc_arc4_state arc4;
        struct {
            AES_KEY key;
            unsigned char iv[16];      /* chaining vector */
            unsigned char partial[16]; /* bytes held back while encrypting */
            int npartial;              /* 0..15 */
        } aes;
    } u;
} vkc_cryptctx;

/* Key callback of certificate security when writing: writes keylen (16 or
 * 32) bytes into key (32 bytes, cleared) and returns non-zero, or returns 0
 * to decline.  Must not raise through the caller's library calls. */
typedef int (*vkc_encrypt_key_cb)(vkc_core *core, void *opaque, int keylen, int plainmeta,
                                  unsigned char *key);
/* Key callback of certificate security when reading: as above, and stores
 * the recipient's permission word in *permissions. */
typedef int (*vkc_decrypt_key_cb)(vkc_core *core, void *opaque, int keylen, int plainmeta,
                                  unsigned char *key, int *permissions);

/* ===================================================================== */
/* Per-object encryption                                                   */
/* ===================================================================== */

/* A context for encrypting or decrypting one string or stream at a time. */
vkc_cryptctx *vkc_cryptctx_new(vkc_core *core);
/* Wipes the key schedule and frees the context; NULL is accepted. */
void vkc_cryptctx_delete(vkc_cryptctx *ctx);
/* 1 for the AES algorithms 4, 6, 9, 10, 11. */
int vkc_is_aes(const vkc_cryptdata *cd);
/* 1 for the public-key (certificate security) algorithms 5, 6, 10, 12. */
int vkc_is_pubkey(const vkc_cryptdata *cd);
/* Encrypted length of n plain bytes with AES (IV and padding included):
 * (n + 32) with the low four bits cleared.  Negative n is an internal
 * error. */
int64_t vkc_compute_aes_size(vkc_core *core, int64_t n);

/* Begins one string or stream of object objnum/gen.  Writes the AES IV to
 * out16 and returns 16, or returns 0 for RC4. */
int vkc_begin_encrypt(vkc_cryptctx *ctx, const vkc_cryptdata *cd, int64_t objnum, int gen,
                      unsigned char *out16);
/* Encrypts n bytes; returns the bytes written (AES: a multiple of 16, up to
 * 15 held back).  Reserve n rounded up to a multiple of 16 (plus 16) in out.
 * in and out may be the same area for RC4 only. */
int64_t vkc_encrypt(vkc_cryptctx *ctx, int64_t n, const unsigned char *in, unsigned char *out);
/* Ends the string or stream: AES writes the padded last block to out16 and
 * returns 16; RC4 returns 0. */
int vkc_end_encrypt(vkc_cryptctx *ctx, unsigned char *out16);

/* Begins decryption of one string or stream (data: the encrypted bytes,
 * size: their total count).  NULL cd raises 1327.  Returns the count of
 * leading bytes to skip: 16 for AES (the IV), 0 for RC4. */
int vkc_begin_decrypt(vkc_cryptctx *ctx, const vkc_cryptdata *cd, int64_t objnum, int gen,
                      const unsigned char *data, int64_t size);
/* Decrypts n bytes (AES: a multiple of 16, else 1324); last = 1 marks the
 * final piece, whose padding is removed.  Returns the plain bytes written.
 * in and out may be the same area. */
int64_t vkc_decrypt(vkc_cryptctx *ctx, int64_t n, const unsigned char *in, unsigned char *out,
                    int last);

/* The per-object key into key16 (16 bytes); the inner step of both begins. */
void vkc_begin_crypt(vkc_cryptctx *ctx, const vkc_cryptdata *cd, int64_t objnum, int gen,
                     unsigned char *key16);

/* ===================================================================== */
/* Standard security handler: encrypting                                   */
/* ===================================================================== */

/* A new record for the output document, or NULL when no encryption is asked
 * for.  algorithm 0 (by version), 4 or 11; version is the vkc_compatibility
 * code (160..200). */
vkc_cryptdata *vkc_init_encrypt(vkc_core *core, const vkc_bs *firstid, int algorithm,
                                const char *userpw, const char *masterpw, int permissions,
                                int version, int plainmeta, int efonly);
/* Certificate security (algorithm 6 or 10): the file key from the callback;
 * NULL when the callback declines. */
vkc_cryptdata *vkc_init_encrypt_callback(vkc_core *core, int algorithm, int permissions,
                                         int plainmeta, int efonly, vkc_encrypt_key_cb callback,
                                         void *opaque, vkc_certsec_recipients *recipients);
/* A copy of a record. */
vkc_cryptdata *vkc_dup_cryptdata(vkc_core *core, const vkc_cryptdata *cd);
/* Wipes and frees a record; NULL is accepted. */
void vkc_cryptdata_delete(vkc_core *core, vkc_cryptdata *cd);

/* Whether the password gave master (owner) access. */
int vkc_master_access(const vkc_cryptdata *cd);
/* Whether metadata streams stay unencrypted. */
int vkc_encrypt_get_plainmeta(const vkc_cryptdata *cd);
/* The permission word /P. */
int vkc_encrypt_get_permissions(const vkc_cryptdata *cd);
/* Whether only embedded files are encrypted. */
int vkc_encrypt_get_ef_only(const vkc_cryptdata *cd);

/* Password conversions; results in temporary memory (wiped when freed),
 * NUL-terminated.  encoding: a vkc_encoding number (-7: none given,
 * -3: the password is UTF-8). */
char *vkc_convert_password_pdfdoc(vkc_core *core, const char *password, int encoding, int strict);
/* SASLprep ("rfc4013" when strict, "rfc4013_nobidi" otherwise); UTF-8 of at
 * most 127 bytes. */
char *vkc_convert_password_uc(vkc_core *core, const char *password, int encoding, int strict);

/* Revisions 2 to 4.  len -1: up to the terminating NUL. */
void vkc_compute_key_r1234(vkc_core *core, vkc_cryptdata *cd, const char *password, int len,
                           const vkc_bs *firstid, unsigned char *out32);
void vkc_compute_user3(vkc_core *core, vkc_cryptdata *cd, const char *password, int len,
                       const vkc_bs *firstid);
/* Revisions 5 and 6. */
void vkc_user_pwhash_r56(vkc_core *core, int revision, unsigned char *out32, const char *password,
                         int len, const unsigned char *salt8);
void vkc_owner_pwhash_r56(vkc_core *core, int revision, unsigned char *out32,
                          const char *password, int len, const unsigned char *salt8,
                          const unsigned char *U48);
void vkc_algo_2b_hash(vkc_core *core, unsigned char *out32, const unsigned char *input,
                      int inlen, const char *password, int pwlen, const unsigned char *U48);

/* ===================================================================== */
/* Standard security handler: decrypting                                   */
/* ===================================================================== */

/* The /Encrypt string values of an input as read from the file, with their
 * real lengths.  Values are copied into zero-padded fixed buffers; a value
 * shorter than its revision needs (O and U 32 bytes for R 2..4, 48 for R 5
 * and 6; OE and UE 32 bytes for R 5 and 6) is refused.  Longer values are
 * cut to the size the revision uses. */
typedef struct vkc_encrypt_values_s {
    const unsigned char *U;
    int ulen;
    const unsigned char *UE;
    int uelen;
    const unsigned char *O;
    int olen;
    const unsigned char *OE;
    int oelen;
    const unsigned char *Perms;
    int permslen;
} vkc_encrypt_values;

/* 1 when this system can use the standard security handler values: R 2..4
 * with a key of 5 to 16 bytes (16 for AES-128), R 5 and 6 with 32 bytes,
 * and O (and U, OE, UE for R 5 and 6) of sufficient length; a short U of
 * R 2..4 counts zero-padded.  The reader treats anything
 * else as unsupported encryption. */
int vkc_crypt_values_supported(int revision, int keylen, const vkc_encrypt_values *values);

/* A new record owned by the caller, or NULL when no password authenticates
 * (or the values are not supported, or the algorithm does not fit the
 * revision: 9 or 11 with R 5 and 6 only).  password NULL counts as "". */
vkc_cryptdata *vkc_init_decrypt(vkc_core *core, const char *password, int revision, int keylen,
                                const vkc_encrypt_values *values, int P, const vkc_bs *firstid,
                                int plainmeta, int efonly, int64_t encrypt_id, int encrypt_gen,
                                int algorithm);
/* 1 when the empty string is the owner (user) password. */
int vkc_empty_owner(vkc_core *core, int revision, int keylen, const vkc_encrypt_values *values,
                    int P, const vkc_bs *firstid, int plainmeta);
int vkc_empty_user(vkc_core *core, int revision, int keylen, const vkc_encrypt_values *values,
                   int P, const vkc_bs *firstid, int plainmeta);
/* Certificate security: NULL when the callback declines. */
vkc_cryptdata *vkc_init_decrypt_callback(vkc_core *core, int keylen, vkc_decrypt_key_cb callback,
                                         void *opaque, int plainmeta, int efonly,
                                         int64_t encrypt_id, int encrypt_gen, int algorithm);

/* Steps of the above on a working record whose revision, key length, P and
 * flags are set; U, UE, O, OE are fixed-size buffers (48, 32, 48, 32). */
int vkc_init_crypt_input2(vkc_core *core, vkc_cryptdata *cd, const char *password,
                          const unsigned char *U, const unsigned char *UE, const unsigned char *O,
                          const unsigned char *OE, const unsigned char *Perms, int permslen,
                          const vkc_bs *firstid);
int vkc_authenticate_owner_r1234(vkc_core *core, vkc_cryptdata *cd, const char *password,
                                 const unsigned char *U, const vkc_bs *firstid);
int vkc_authenticate_user_r1234(vkc_core *core, vkc_cryptdata *cd, const char *password, int len,
                                const unsigned char *U, const vkc_bs *firstid);
int vkc_authenticate_owner_r56(vkc_core *core, vkc_cryptdata *cd, const char *password, int len,
                               const unsigned char *O, const unsigned char *OE,
                               const unsigned char *U);
int vkc_authenticate_user_r56(vkc_core *core, vkc_cryptdata *cd, const char *password, int len,
                              const unsigned char *U, const unsigned char *UE);

/* ===================================================================== */
/* Certificate recipients                                                  */
/* ===================================================================== */

/* An empty list of /Recipients entries. */
vkc_certsec_recipients *vkc_certsec_recipients_new(vkc_core *core);
/* Frees the list with its entries; NULL is accepted. */
void vkc_certsec_recipients_delete(vkc_core *core, vkc_certsec_recipients *list);
/* Appends a copy of size bytes of data as an entry. */
void vkc_certsec_add_recipient(vkc_core *core, vkc_certsec_recipients *list,
                               const unsigned char *data, int size);
/* Drops all entries. */
void vkc_certsec_reset_recipients(vkc_certsec_recipients *list);
/* Number of entries. */
int vkc_certsec_recipient_count(const vkc_certsec_recipients *list);
/* The entry's length; *data receives its bytes (owned by the list). */
int vkc_certsec_get_recipient_data(const vkc_certsec_recipients *list, int index,
                                   const unsigned char **data);
void vkc_recipient_reclaim(void *item);
void vkc_recipient_release(void *core, void *item);

#endif
