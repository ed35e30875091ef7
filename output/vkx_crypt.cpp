/* Encryption of PDF documents: per-object keys and the RC4/AES cipher
 * context, the standard security handler (encrypting and decrypting,
 * revisions 2 to 6), certificate security through key callbacks and the
 * certificate recipient list.  Owns the records it makes (vkc_cryptdata,
 * vkc_cryptctx, the recipient list).  Calls OpenSSL (AES, MD5, SHA-2,
 * cleanse), ICU StringPrep and normalisation, vkx_arc4 and the core (errors,
 * memory, text conversion, logging); the writer calls it, never the reverse. */
#include <string.h>
#include <limits.h>

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <unicode/usprep.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "vkx_icu.h"
#include <unicode/utf16.h>

#include "vkx_crypt.h"

#define VKC_UNIT "vkx_crypt"

/* The 32 bytes that pad a password (ISO 32000-1, algorithm 2). */
static const unsigned char pw_padding[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Four 0xFF bytes that vkc_compute_key_r1234 adds to the digest after the first ID, only for
// revision 4 and above with cd->plainmeta set.
static const unsigned char ff4[4] = {0xFF, 0xFF, 0xFF, 0xFF};

/* Longest password the revision 5 and 6 hashes take. */
#define PW_MAX_R56 127

/* ===================================================================== */
/* Small helpers                                                           */
/* ===================================================================== */

static void wipe(void *p, size_t n)
{
    // Every buffer in this file that held a key, hash or password passes through here before it is
    // freed or goes out of scope. OPENSSL_cleanse is used so the clearing store cannot be dropped
    // as dead code; a NULL pointer or a size of 0 does nothing.
    if (p != NULL && n > 0) OPENSSL_cleanse(p, n);
}

/* Destructor of temporary blocks that hold secrets: arg is the block size. */
static void wipe_tmp(void *arg, void *block)
{
    // The block size travels in the pointer-sized destructor argument, so each temporary block
    // registered with wipe_tmp is wiped over exactly the length given when it was registered.
    wipe(block, (size_t) (uintptr_t) arg);
}

// Algorithm numbers whose per-object cipher is AES. object_key picks 256-bit keys for 9 to 11 and
// 128-bit keys for 4 and 6; every other algorithm that has a cipher uses RC4.
static int algo_is_aes(int algorithm)
{
    return algorithm == 4 || algorithm == 6 || algorithm == 9 || algorithm == 10 ||
           algorithm == 11;
}

/* Algorithms whose file key is the AES-256 key of every object. */
static int algo_is_aes256(int algorithm)
{
    return algorithm == 9 || algorithm == 10 || algorithm == 11;
}

// Certificate-security algorithm numbers, reported to callers through vkc_is_pubkey.
static int algo_is_pubkey(int algorithm)
{
    return algorithm == 5 || algorithm == 6 || algorithm == 10 || algorithm == 12;
}

/* Algorithms with a cipher: everything but none and the two handlers that
 * are only recognised. */
static int algo_has_cipher(int algorithm)
{
    // Example: 0, 7, 8 and anything above 12 fail here, and object_key asserts on this test, so no
    // context can be set up for them.
    return algorithm >= 1 && algorithm <= 12 && algorithm != 7 && algorithm != 8;
}

// Fills out with up to 32 password bytes and then as much of pw_padding as fits. Example: a 5-byte
// password is followed by the first 27 padding bytes; a password of 32 bytes or more is cut to 32
// and gets no padding.
static void pad_password(const char *pw, size_t len, unsigned char out[32])
{
    if (len > 32) len = 32;
    if (len > 0) memcpy(out, pw, len);
    memcpy(out + len, pw_padding, 32 - len);
}

// A missing or empty first ID adds nothing to the digest. A vkc_bs keeps its bytes in buf when
// that is set, and otherwise in ibuf.
static void md5_firstid(MD5_CTX *md, const vkc_bs *firstid)
{
    if (firstid != NULL && firstid->len > 0) {
        const char *p = firstid->buf != NULL ? firstid->buf : firstid->ibuf;
        MD5_Update(md, p, firstid->len);
    }
}

/* AES-256 in CBC mode with an all-zero IV and no padding over n bytes (a
 * multiple of 16).  Key set-up failures are internal errors. */
static void aes256_cbc_zero_iv(vkc_core *core, const unsigned char *key32, const unsigned char *in,
                               unsigned char *out, size_t n, int enc)
{
    AES_KEY ks;
    unsigned char iv[16];
    int rc;

    // AES_cbc_encrypt writes the last cipher block back into iv, so each call starts from a fresh
    // zero IV here.
    memset(iv, 0, sizeof iv);
    rc = enc ? AES_set_encrypt_key(key32, 256, &ks) : AES_set_decrypt_key(key32, 256, &ks);
    VKC_ASSERT(core, rc == 0);
    // No padding is added or removed. The callers pass 32 bytes (the /UE and /OE values), which is
    // two whole blocks.
    AES_cbc_encrypt(in, out, n, &ks, iv, enc ? AES_ENCRYPT : AES_DECRYPT);
    wipe(&ks, sizeof ks);
}

/* ===================================================================== */
/* Per-object encryption                                                   */
/* ===================================================================== */

vkc_cryptctx *vkc_cryptctx_new(vkc_core *core)
{
    // The record starts zeroed, so ctx->algorithm is 0 until vkc_begin_encrypt or
    // vkc_begin_decrypt sets it through object_key.
    vkc_cryptctx *ctx = (vkc_cryptctx *) vkc_calloc(core, sizeof *ctx, "zorv_vkc_cryptctx_new");
    ctx->core = core;
    return ctx;
}

void vkc_cryptctx_delete(vkc_cryptctx *ctx)
{
    if (ctx == NULL) return;
    vkc_core *core = ctx->core;
    // The whole context is wiped, including the RC4 state or the AES key schedule and the held
    // partial block, before its memory goes back to the allocator.
    wipe(ctx, sizeof *ctx);
    vkc_free(core, ctx);
}

int vkc_is_aes(const vkc_cryptdata *cd)
{
    return cd != NULL && algo_is_aes(cd->algorithm);
}

int vkc_is_pubkey(const vkc_cryptdata *cd)
{
    return cd != NULL && algo_is_pubkey(cd->algorithm);
}

// Stored size of an AES stream of n plain bytes: 16 IV bytes, plus the text padded up to the next
// whole block, and padding always adds 1 to 16 bytes. Examples: n = 0 gives 32, n = 15 gives 47
// rounded down to 32, n = 16 gives 48. The assertion keeps n + 32 from overflowing.
int64_t vkc_compute_aes_size(vkc_core *core, int64_t n)
{
    VKC_ASSERT(core, n >= 0 && n <= INT64_MAX - 32);
    return (n + 32) & ~(int64_t) 15;
}

// Writes the object key into all 16 bytes of key16. With efonly the file key is copied unchanged
// and zero-filled. Otherwise it is the MD5 of the file key, the low 3 bytes of objnum and the low
// 2 bytes of gen (low byte first), followed by "sAlT" for AES. Example: object 0x012345,
// generation 0 hashes the bytes 45 23 01 00 00.
void vkc_begin_crypt(vkc_cryptctx *ctx, const vkc_cryptdata *cd, int64_t objnum, int gen,
                     unsigned char *key16)
{
    int n = cd->keylen;
    unsigned char buf[5];
    MD5_CTX md;

    VKC_ASSERT(ctx->core, n >= 1 && n <= 16);
    memset(key16, 0, 16);
    if (cd->efonly) {
        memcpy(key16, cd->key, (size_t) n);
        return;
    }
    buf[0] = (unsigned char) (objnum & 0xFF);
    buf[1] = (unsigned char) ((objnum >> 8) & 0xFF);
    buf[2] = (unsigned char) ((objnum >> 16) & 0xFF);
    buf[3] = (unsigned char) (gen & 0xFF);
    buf[4] = (unsigned char) ((gen >> 8) & 0xFF);
    MD5_Init(&md);
    MD5_Update(&md, cd->key, (size_t) n);
    MD5_Update(&md, buf, 5);
    if (algo_is_aes(cd->algorithm)) MD5_Update(&md, "sAlT", 4);
    MD5_Final(key16, &md);
    wipe(&md, sizeof md);
}

/* Key set-up shared by both directions.  Returns the AES key size in bits
 * (0 for RC4) after filling key with the bytes to use. */
static int object_key(vkc_cryptctx *ctx, const vkc_cryptdata *cd, int64_t objnum, int gen,
                      unsigned char key[32], int *rc4len)
{
    vkc_core *core = ctx->core;

    // ctx->algorithm is recorded here, and vkc_encrypt, vkc_decrypt and vkc_end_encrypt choose
    // between RC4 and AES by it alone, so each object must go through a begin call first.
    VKC_ASSERT(core, algo_has_cipher(cd->algorithm));
    ctx->algorithm = cd->algorithm;
    if (algo_is_aes256(cd->algorithm)) {
        VKC_ASSERT(core, cd->keylen == 32);
        memcpy(key, cd->key, 32);
        return 256;
    }
    vkc_begin_crypt(ctx, cd, objnum, gen, key);
    if (algo_is_aes(cd->algorithm)) return 128;
    /* RC4: n + 5 bytes of the object key, at most 16.  With encrypted
     * attachments only the object key is the file key itself, so exactly
     * its n bytes are used. */
    *rc4len = cd->efonly ? cd->keylen : (cd->keylen + 5 < 16 ? cd->keylen + 5 : 16);
    return 0;
}

// Sets ctx up to encrypt one object and returns the number of bytes put into out16. RC4 returns 0.
// AES returns 16, and out16 receives the random IV, which the caller must write ahead of the
// cipher text.
int vkc_begin_encrypt(vkc_cryptctx *ctx, const vkc_cryptdata *cd, int64_t objnum, int gen,
                      unsigned char *out16)
{
    unsigned char key[32];
    int rc4len = 0;
    int bits = object_key(ctx, cd, objnum, gen, key, &rc4len);

    if (bits == 0) {
        vkc_ARC4_set_key(&ctx->u.arc4, rc4len, key);
        wipe(key, sizeof key);
        return 0;
    }
    int rc = AES_set_encrypt_key(key, bits, &ctx->u.aes.key);
    wipe(key, sizeof key);
    VKC_ASSERT(ctx->core, rc == 0);
    ctx->u.aes.npartial = 0;
    // The IV also serves as the CBC chaining value in ctx. AES_cbc_encrypt moves it forward on
    // each call, which is what lets one stream be encrypted across several vkc_encrypt calls.
    vkc_gen_rand(ctx->core, ctx->u.aes.iv, 16);
    memcpy(out16, ctx->u.aes.iv, 16);
    return 16;
}

// Returns the number of bytes written to out. RC4 writes n. AES holds back an incomplete block of
// 0 to 15 bytes in ctx->u.aes.partial, so it writes only whole blocks, which may be fewer bytes
// than n; vkc_end_encrypt flushes what is left.
int64_t vkc_encrypt(vkc_cryptctx *ctx, int64_t n, const unsigned char *in, unsigned char *out)
{
    VKC_ASSERT(ctx->core, n >= 0);
    if (n == 0) return 0;
    if (!algo_is_aes(ctx->algorithm)) {
        vkc_ARC4(&ctx->u.arc4, (size_t) n, in, out);
        return n;
    }

    int p = ctx->u.aes.npartial;
    int64_t written = 0;

    // Example: with 10 bytes held and n = 3, 13 bytes are held afterwards and 0 is returned.
    if (p + n <= 15) {
        memcpy(ctx->u.aes.partial + p, in, (size_t) n);
        ctx->u.aes.npartial = p + (int) n;
        return 0;
    }
    // Example: with 10 bytes held and n = 20, 6 bytes complete the held block and 16 bytes are
    // written. The remaining 14 bytes make no whole block, so they are held, and 16 is returned.
    if (p > 0) {
        int fill = 16 - p;
        memcpy(ctx->u.aes.partial + p, in, (size_t) fill);
        AES_cbc_encrypt(ctx->u.aes.partial, out, 16, &ctx->u.aes.key, ctx->u.aes.iv, AES_ENCRYPT);
        in += fill;
        n -= fill;
        out += 16;
        written = 16;
        ctx->u.aes.npartial = 0;
    }
    int64_t whole = n & ~(int64_t) 15;
    if (whole > 0) {
        AES_cbc_encrypt(in, out, (size_t) whole, &ctx->u.aes.key, ctx->u.aes.iv, AES_ENCRYPT);
        written += whole;
    }
    // The tail below one block is kept for the next call. A piece that ends exactly on a block
    // boundary leaves nothing held.
    int rest = (int) (n - whole);
    if (rest > 0) memcpy(ctx->u.aes.partial, in + whole, (size_t) rest);
    ctx->u.aes.npartial = rest;
    return written;
}

// Writes the final AES block: the held p bytes followed by 16 - p bytes that each have the value
// 16 - p. With nothing held (p = 0) this is a full block of sixteen 16s, so the output always ends
// in a padding block, as vkc_compute_aes_size counts. RC4 has no tail and returns 0.
int vkc_end_encrypt(vkc_cryptctx *ctx, unsigned char *out16)
{
    if (!algo_is_aes(ctx->algorithm)) return 0;
    int p = ctx->u.aes.npartial;
    memset(ctx->u.aes.partial + p, 16 - p, (size_t) (16 - p));
    AES_cbc_encrypt(ctx->u.aes.partial, out16, 16, &ctx->u.aes.key, ctx->u.aes.iv, AES_ENCRYPT);
    wipe(ctx->u.aes.partial, 16);
    ctx->u.aes.npartial = 0;
    return 16;
}

// Sets ctx up to decrypt one object whose stored data starts at data. For AES the first 16 bytes
// are the IV, and the return value of 16 tells the caller how many bytes to skip before calling
// vkc_decrypt; RC4 returns 0. A NULL record raises error 1327.
int vkc_begin_decrypt(vkc_cryptctx *ctx, const vkc_cryptdata *cd, int64_t objnum, int gen,
                      const unsigned char *data, int64_t size)
{
    vkc_core *core = ctx->core;
    unsigned char key[32];
    int rc4len = 0;

    if (cd == NULL) vkc_error(core, 1327, NULL, NULL, NULL, NULL);
    int bits = object_key(ctx, cd, objnum, gen, key, &rc4len);
    if (bits == 0) {
        vkc_ARC4_set_key(&ctx->u.arc4, rc4len, key);
        wipe(key, sizeof key);
        return 0;
    }
    // Data shorter than one IV is refused with error 1324. The derived key is wiped before the
    // error is raised.
    if (size < 16) {
        wipe(key, sizeof key);
        vkc_error(core, 1324, "not enough data for initialization vector", NULL, NULL, NULL);
    }
    int rc = AES_set_decrypt_key(key, bits, &ctx->u.aes.key);
    wipe(key, sizeof key);
    VKC_ASSERT(core, rc == 0);
    memcpy(ctx->u.aes.iv, data, 16);
    ctx->u.aes.npartial = 0;
    return 16;
}

// AES pieces must each be a multiple of 16 bytes (error 1324 otherwise). Pieces before the last
// are decrypted whole. For the last piece, the value of its final byte gives the padding length,
// which is removed, and the return value is n minus that length. RC4 decrypts any length and
// returns n.
int64_t vkc_decrypt(vkc_cryptctx *ctx, int64_t n, const unsigned char *in, unsigned char *out,
                    int last)
{
    vkc_core *core = ctx->core;

    VKC_ASSERT(core, n >= 0);
    if (!algo_is_aes(ctx->algorithm)) {
        if (n > 0) vkc_ARC4(&ctx->u.arc4, (size_t) n, in, out);
        return n;
    }
    if (n % 16 != 0)
        vkc_error(core, 1324, "length of data is not a multiple of the AES block size", NULL, NULL,
                  NULL);
    if (!last) {
        if (n > 0) AES_cbc_encrypt(in, out, (size_t) n, &ctx->u.aes.key, ctx->u.aes.iv, AES_DECRYPT);
        return n;
    }
    // An empty last piece returns 0 and removes no padding.
    if (n == 0) return 0;

    unsigned char block[16];
    if (n > 16)
        AES_cbc_encrypt(in, out, (size_t) (n - 16), &ctx->u.aes.key, ctx->u.aes.iv, AES_DECRYPT);
    // The final block is decrypted into a local block so that its padding never reaches out; only
    // 16 - k bytes of it are copied. Example: n = 32 with block[15] = 5 writes the first 16 bytes
    // directly, copies 11 more and returns 27.
    AES_cbc_encrypt(in + n - 16, block, 16, &ctx->u.aes.key, ctx->u.aes.iv, AES_DECRYPT);
    int k = block[15];
    // Only the final byte is checked, and it must lie from 1 to 16.
    if (k < 1 || k > 16) {
        wipe(block, sizeof block);
        vkc_error(core, 1324, "illegal value for padding", NULL, NULL, NULL);
    }
    memcpy(out + n - 16, block, (size_t) (16 - k));
    wipe(block, sizeof block);
    return n - k;
}

/* ===================================================================== */
/* Records                                                                 */
/* ===================================================================== */

vkc_cryptdata *vkc_dup_cryptdata(vkc_core *core, const vkc_cryptdata *cd)
{
    // A byte copy of the record, so the copy holds the same recipients pointer as the original.
    // vkc_cryptdata_delete frees neither list.
    vkc_cryptdata *copy = (vkc_cryptdata *) vkc_malloc(core, sizeof *copy, "zorv_vkc_dup_cryptdata");
    memcpy(copy, cd, sizeof *copy);
    return copy;
}

// Wipes the whole record, keys and password hashes included, then frees it. The recipient list it
// points to is left alone.
void vkc_cryptdata_delete(vkc_core *core, vkc_cryptdata *cd)
{
    if (cd == NULL) return;
    wipe(cd, sizeof *cd);
    vkc_free(core, cd);
}

// master is 1 when the owner password matched, or when a decrypt callback set bit 2 of its
// permissions.
int vkc_master_access(const vkc_cryptdata *cd) { return cd->master; }
int vkc_encrypt_get_plainmeta(const vkc_cryptdata *cd) { return cd->plainmeta; }
int vkc_encrypt_get_permissions(const vkc_cryptdata *cd) { return cd->P; }
int vkc_encrypt_get_ef_only(const vkc_cryptdata *cd) { return cd->efonly; }

/* ===================================================================== */
/* Password conversion                                                     */
/* ===================================================================== */

static const vkc_core_encoding *builtin_8bit(int encoding)
{
    // The 8-bit encodings that password conversion knows. NULL stands for any other value, which
    // the callers turn into error 1920.
    switch (encoding) {
    case VKC_ENC_WINANSI: return &vkc_core_enc_winansi;
    case VKC_ENC_MACROMAN: return &vkc_core_enc_macroman;
    case VKC_ENC_EBCDIC: return &vkc_core_enc_ebcdic;
    case VKC_ENC_EBCDIC_37: return &vkc_core_enc_ebcdic_37;
    case VKC_ENC_EBCDIC_WINANSI: return &vkc_core_enc_ebcdic_winansi;
    case VKC_ENC_PDFDOC: return &vkc_core_enc_pdfdoc;
    default: return NULL;
    }
}

/* PDFDocEncoding byte of a Unicode value, or -1. */
static int pdfdoc_code(int unicode)
{
    // Scans the PDFDocEncoding table from byte 0x18 upward, and the first byte whose Unicode value
    // matches is returned. Values of 0 or below never match.
    if (unicode <= 0) return -1;
    for (int c = 0x18; c < 256; c++)
        if (vkc_core_enc_pdfdoc.codes[c] == unicode) return c;
    return -1;
}

/* A copy of n bytes in temporary memory that is wiped when freed. */
static char *secret_tmp_copy(vkc_core *core, const char *s, size_t n, const char *caller)
{
    // One extra byte holds the terminator, and all n + 1 bytes are wiped when the block is freed.
    char *copy = (char *) vkc_malloc_tmp(core, n + 1, (void *) (uintptr_t) (n + 1), wipe_tmp, caller);
    if (n > 0) memcpy(copy, s, n);
    copy[n] = 0;
    return copy;
}

/* Registers converter output (allocator memory of n bytes) as temporary
 * memory that is wiped when freed. */
static void adopt_secret(vkc_core *core, void *block, size_t n)
{
    // After this the block belongs to the temporary memory of the core, so vkc_free_tmp, or the
    // temporary clean-up after an exception, wipes it over n bytes.
    vkc_insert_mem_tmp(core, block, (void *) (uintptr_t) n, wipe_tmp);
}

static int starts_with_bom(const char *s)
{
    // Tests for the three-byte UTF-8 byte order mark. The && chain stops at the first mismatch, so
    // a shorter text stops at its terminating NUL.
    return s != NULL && (unsigned char) s[0] == 0xEF && (unsigned char) s[1] == 0xBB &&
           (unsigned char) s[2] == 0xBF;
}

/* UTF-8 to PDFDocEncoding bytes by the text converter, under the error
 * prefix "Password: "; the result is temporary memory wiped when freed. */
static char *utf8_to_pdfdoc(vkc_core *core, vkc_char_callback *cb, vkc_encoding_vector *pdfdoc,
                            const char *u8, int *outlen)
{
    // volatile so that a value set inside the try block is still valid after a longjmp.
    char *volatile converted = NULL;
    int outformat = VKC_TF_BYTES;

    // The prefix applies only to errors of this conversion. It is cleared on both the normal and
    // the error path, so later errors do not carry it.
    vkc_set_errpref(core, "Password: ");
    VKC_TRY(core)
    {
        char *out = NULL;
        vkc_convert_string(core, VKC_TF_UTF8, 0, NULL, cb, u8, (int) strlen(u8), &outformat, pdfdoc,
                           &out, outlen, VKC_CONV_PASSWORD | VKC_CONV_NOBOM, 1);
        converted = out;
    }
    if (VKC_CATCH(core)) {
        vkc_set_errpref(core, NULL);
        vkc_rethrow(core);
    }
    vkc_set_errpref(core, NULL);
    // The converted block is registered only after the try block has finished, and it is wiped
    // over outlen + 2 bytes when freed.
    adopt_secret(core, converted, (size_t) *outlen + 2);
    return converted;
}

// Returns temporary memory, wiped when freed and NUL-terminated, with one PDFDocEncoding byte for
// each input byte. VKC_ENC_INVALID means WinAnsi. A byte that has no PDFDocEncoding code raises
// error 1310 with its hex value when strict is set, and otherwise becomes a space (0x20).
char *vkc_convert_password_pdfdoc(vkc_core *core, const char *password, int encoding, int strict)
{
    static const char fn[] = "vkc_convert_password_pdfdoc";
    const char *pw = password != NULL ? password : "";
    const char *src = pw;
    size_t len = strlen(pw);
    char *converted = NULL;
    int enc = encoding == VKC_ENC_INVALID ? VKC_ENC_WINANSI : encoding;

    // UTF-8 input (marked by a BOM, or by the Unicode encoding) is first turned into
    // PDFDocEncoding bytes by the text converter, with errors or space replacement chosen by
    // strict. The loop below then checks those bytes with enc set to PDFDocEncoding.
    if (starts_with_bom(pw) || encoding == VKC_ENC_UNICODE) {
        vkc_char_callback cb;
        int outlen = 0;
        const char *u8 = starts_with_bom(pw) ? pw + 3 : pw;
        vkc_encoding_vector *pdfdoc = vkc_get_encoding_vector(core, VKC_ENC_PDFDOC);

        vkc_init_char_callback(&cb);
        cb.policy = strict ? VKC_POLICY_ERROR : VKC_POLICY_REPLACE;
        cb.replacement = 0x20;
        converted = utf8_to_pdfdoc(core, &cb, pdfdoc, u8, &outlen);
        src = converted;
        len = (size_t) outlen;
        enc = VKC_ENC_PDFDOC;
    }

    const vkc_core_encoding *table = builtin_8bit(enc);
    int limit;
    // Bytes below the limit of an encoding are not looked up and count as having no code. An
    // unknown encoding raises error 1920 with its number and this function's name.
    switch (enc) {
    case VKC_ENC_WINANSI:
    case VKC_ENC_MACROMAN: limit = 0x20; break;
    case VKC_ENC_EBCDIC:
    case VKC_ENC_EBCDIC_37:
    case VKC_ENC_EBCDIC_WINANSI: limit = 0x40; break;
    case VKC_ENC_PDFDOC: limit = 0x18; break;
    default: {
        char num[32];
        snprintf(num, sizeof num, "%d", encoding);
        vkc_error(core, 1920, num, fn, NULL, NULL);
    }
    }

    // The copy gives the result its length and terminator; the loop then overwrites each byte in
    // place.
    char *out = secret_tmp_copy(core, src, len, "zorv_vkc_convert_password_pdfdoc");
    for (size_t i = 0; i < len; i++) {
        int b = (unsigned char) src[i];
        int code = -1;
        // A PDFDocEncoding byte is kept when the table has a code for it. Any other encoding goes
        // through Unicode: the table gives the byte's Unicode value, and pdfdoc_code looks that
        // value up.
        if (b >= limit) code = enc == VKC_ENC_PDFDOC ? (vkc_core_enc_pdfdoc.codes[b] != 0 ? b : -1)
                                                     : pdfdoc_code(table->codes[b]);
        if (code < 0) {
            if (strict) {
                char hex[8];
                snprintf(hex, sizeof hex, "x%02X", b);
                // Both temporary blocks are freed, and so wiped, before the error is raised.
                if (converted != NULL) vkc_free_tmp(core, converted);
                vkc_free_tmp(core, out);
                vkc_error(core, 1310, hex, vkc_get_fixed_encoding_name(enc), NULL, NULL);
            }
            code = 0x20;
        }
        out[i] = (char) code;
    }
    if (converted != NULL) vkc_free_tmp(core, converted);
    return out;
}

/* ---- SASLprep ---- */

/* Prepares src with the profile; *dest is allocator memory the caller
 * wipes and frees.  Returns the ICU status. */
static UErrorCode sasl_run(vkc_core *core, UStringPrepProfile *prof, const UChar *src, int32_t len,
                           UChar **dest, int32_t *destlen)
{
    UErrorCode st = U_ZERO_ERROR;
    // The first buffer has four units for each input unit plus 16. On overflow ICU reports the
    // length it needs, and the second round allocates that plus one. An overflow in the second
    // round is returned like any other failure.
    int32_t cap = len * 4 + 16;
    UParseError pe;

    *dest = NULL;
    *destlen = 0;
    for (int round = 0; round < 2; round++) {
        UChar *buf = (UChar *) vkc_malloc(core, (size_t) cap * sizeof(UChar), "zorv_sasl_run");
        st = U_ZERO_ERROR;
        int32_t n = vkc_icu(core)->usprep_prepare(prof, src, len, buf, cap, USPREP_DEFAULT, &pe, &st);
        if (st == U_BUFFER_OVERFLOW_ERROR && round == 0) {
            /* the part that fitted is already prepared password text */
            wipe(buf, (size_t) cap * sizeof(UChar));
            vkc_free(core, buf);
            cap = n + 1;
            continue;
        }
        // On every failure the buffer is wiped and freed, and *dest stays NULL, so callers only
        // ever see a complete result.
        if (U_FAILURE(st)) {
            wipe(buf, (size_t) cap * sizeof(UChar));
            vkc_free(core, buf);
            return st;
        }
        *dest = buf;
        *destlen = n;
        return st;
    }
    return st;
}

/* The lenient form: the profile's mapping, normalisation and prohibition
 * checks without the bidirectional check.  Called after the strict form
 * reported only a bidi failure, so every prohibition check has passed on
 * the whole text; each code point is mapped and normalised by the strict
 * profile on its own (a single code point cannot fail the bidi rule), and
 * the concatenation is brought into NFKC again, which equals the
 * normalisation of the mapped text as a whole. */
static UErrorCode sasl_nobidi(vkc_core *core, UStringPrepProfile *prof, const UChar *src,
                              int32_t len, UChar **dest, int32_t *destlen)
{
    UErrorCode st = U_ZERO_ERROR;
    int32_t cap = len * 4 + 16, n = 0;
    UChar *mapped = (UChar *) vkc_malloc(core, (size_t) cap * sizeof(UChar), "zorv_sasl_nobidi");
    UChar one[64];
    UParseError pe;

    *dest = NULL;
    *destlen = 0;
    // U16_NEXT steps over a whole code point, so a surrogate pair is prepared as one unit. A code
    // point whose mapping needs more than the 64 units of one makes ICU report a failure, and that
    // failure ends the loop.
    for (int32_t i = 0; i < len;) {
        int32_t start = i;
        UChar32 c;
        U16_NEXT(src, i, len, c);
        (void) c;
        st = U_ZERO_ERROR;
        int32_t k = vkc_icu(core)->usprep_prepare(prof, src + start, i - start, one, 64, USPREP_DEFAULT, &pe, &st);
        if (U_FAILURE(st)) break;
        // The buffer grows to twice the length needed. The old buffer is wiped before it is freed,
        // because it holds mapped password text.
        if (n + k > cap) {
            int32_t ncap = (n + k) * 2;
            UChar *bigger = (UChar *) vkc_malloc(core, (size_t) ncap * sizeof(UChar), "zorv_sasl_nobidi");
            memcpy(bigger, mapped, (size_t) n * sizeof(UChar));
            wipe(mapped, (size_t) cap * sizeof(UChar));
            vkc_free(core, mapped);
            mapped = bigger;
            cap = ncap;
        }
        memcpy(mapped + n, one, (size_t) k * sizeof(UChar));
        n += k;
    }
    wipe(one, sizeof one);
    // st still carries any failure from the loop, in which case nothing is normalised and *dest
    // stays NULL.
    if (U_SUCCESS(st)) {
        const UNormalizer2 *nfkc = vkc_icu(core)->unorm2_getNFKCInstance(&st);
        if (U_SUCCESS(st)) {
            int32_t ocap = n * 4 + 16;
            for (int round = 0; round < 2; round++) {
                UChar *out = (UChar *) vkc_malloc(core, (size_t) ocap * sizeof(UChar), "zorv_sasl_nobidi");
                st = U_ZERO_ERROR;
                int32_t m = vkc_icu(core)->unorm2_normalize(nfkc, mapped, n, out, ocap, &st);
                if (st == U_BUFFER_OVERFLOW_ERROR && round == 0) {
                    wipe(out, (size_t) ocap * sizeof(UChar));
                    vkc_free(core, out);
                    // Second round with the length that ICU reported, plus one unit.
                    ocap = m + 1;
                    continue;
                }
                if (U_FAILURE(st)) {
                    wipe(out, (size_t) ocap * sizeof(UChar));
                    vkc_free(core, out);
                } else {
                    *dest = out;
                    *destlen = m;
                }
                break;
            }
        }
    }
    // The mapped text is always released; the result lives in its own buffer.
    wipe(mapped, (size_t) cap * sizeof(UChar));
    vkc_free(core, mapped);
    return st;
}

/* Opens the SASLprep profile; the lenient one is built on the strict one
 * (see sasl_nobidi), so both come from ICU's rfc4013 data.  Returns the
 * profile and sets *lenient when the bidi check is to be skipped. */
static UStringPrepProfile *open_saslprep(vkc_core *core, int strict, int *lenient)
{
    UErrorCode st = U_ZERO_ERROR;
    UStringPrepProfile *prof;
    char code[32];

    *lenient = 0;
    // Both forms open the same ICU profile; lenient only sets the flag that lets sasl_guarded fall
    // back to sasl_nobidi.
    prof = vkc_icu(core)->usprep_openByType(USPREP_RFC4013_SASLPREP, &st);
    // Strict mode opens once and raises error 1954 on failure. Lenient mode, on failure, logs
    // warning 1954 and tries to open the profile a second time before the same check.
    if (!strict) {
        if (U_SUCCESS(st) && prof != NULL) {
            *lenient = 1;
            return prof;
        }
        snprintf(code, sizeof code, "%d", (int) st);
        vkc_warning(core, 1954, "rfc4013_nobidi", code, NULL, NULL);
        st = U_ZERO_ERROR;
        prof = vkc_icu(core)->usprep_openByType(USPREP_RFC4013_SASLPREP, &st);
    }
    if (U_FAILURE(st) || prof == NULL) {
        if (prof != NULL) vkc_icu(core)->usprep_close(prof);
        snprintf(code, sizeof code, "%d", (int) st);
        vkc_error(core, 1954, "rfc4013", code, NULL, NULL);
    }
    return prof;
}

/* The strict preparation, followed by the lenient one when only the bidi
 * check failed; an exception (memory) closes the profile and travels on. */
static UErrorCode sasl_guarded(vkc_core *core, UStringPrepProfile *prof, int lenient,
                               const UChar *src, int32_t len, UChar **dest, int32_t *destlen)
{
    // volatile copies so that the catch block still reads the profile after the longjmp.
    UStringPrepProfile *volatile vprof = prof;
    volatile UErrorCode st = U_ZERO_ERROR;

    VKC_TRY(core)
    {
        UErrorCode s1 = sasl_run(core, prof, src, len, dest, destlen);
        // The fallback runs only for a bidi failure in lenient mode; every other status is
        // returned unchanged.
        if (lenient && s1 == U_STRINGPREP_CHECK_BIDI_ERROR)
            s1 = sasl_nobidi(core, prof, src, len, dest, destlen);
        st = s1;
    }
    if (VKC_CATCH(core)) {
        vkc_icu(core)->usprep_close(vprof);
        vkc_rethrow(core);
    }
    return st;
}

// Returns SASLprep'd UTF-8 of at most 127 bytes in temporary memory, wiped when freed and
// NUL-terminated. Failures of the preparation raise 1314 (prohibited), 1316 (unassigned), 1318
// (bidi) or 1320 (other ICU errors), and an unknown encoding raises 1920. With strict cleared, a
// bidi failure is retried without the bidi check.
char *vkc_convert_password_uc(vkc_core *core, const char *password, int encoding, int strict)
{
    static const char fn[] = "vkc_convert_password_uc";
    const char *pw = password != NULL ? password : "";
    char *units = NULL;
    int ulen = 0;
    int outformat = VKC_TF_UTF16;

    /* 1: the password as UTF-16 */
    if (starts_with_bom(pw) || encoding == VKC_ENC_UNICODE) {
        const char *u8 = starts_with_bom(pw) ? pw + 3 : pw;
        // The converter produces UTF-16 units, and ulen counts bytes, not units.
        vkc_convert_string(core, VKC_TF_UTF8, 0, NULL, NULL, u8, (int) strlen(u8), &outformat,
                           NULL, &units, &ulen, VKC_CONV_PASSWORD | VKC_CONV_NOBOM, 1);
    } else {
        int enc = encoding == VKC_ENC_INVALID ? VKC_ENC_WINANSI : encoding;
        // Only the encodings of builtin_8bit are accepted; their encoding vector maps each byte to
        // Unicode.
        vkc_encoding_vector *vec = builtin_8bit(enc) != NULL ? vkc_get_encoding_vector(core, enc) : NULL;
        if (vec == NULL) {
            char num[32];
            snprintf(num, sizeof num, "%d", encoding);
            vkc_error(core, 1920, num, fn, NULL, NULL);
        }
        vkc_convert_string(core, VKC_TF_BYTES, 0, vec, NULL, pw, (int) strlen(pw), &outformat,
                           NULL, &units, &ulen, VKC_CONV_PASSWORD | VKC_CONV_NOBOM, 1);
    }
    // The units are registered for wiping as soon as they exist. The NULL test covers a conversion
    // that produced no block.
    if (units != NULL) adopt_secret(core, units, (size_t) ulen + 2);

    /* Printable ASCII (0x20-0x7E) comes out of SASLprep unchanged: nothing
     * in it is mapped, normalised, prohibited, unassigned or right-to-left.
     * Such passwords, the common case, are taken as they are and ICU is not
     * loaded for them. */
    int ascii = 1;
    // ulen / 2 is the number of 16-bit units.
    for (int i = 0; i < ulen / 2 && ascii; i++) {
        unsigned u = ((const uint16_t *) (const void *) units)[i];
        ascii = u >= 0x20 && u <= 0x7E;
    }
    if (ascii) {
        // Examples: "abc" gives ulen 6, three units, and the result "abc". An ASCII password of
        // 200 characters keeps its first 127. An empty password skips the loop, stays ASCII and
        // gives an empty string.
        int n = ulen / 2 > PW_MAX_R56 ? PW_MAX_R56 : ulen / 2;
        char *out = (char *) vkc_malloc_tmp(core, (size_t) n + 1, (void *) (uintptr_t) (n + 1), wipe_tmp,
                                            "zorv_vkc_convert_password_uc");
        for (int i = 0; i < n; i++) out[i] = (char) ((const uint16_t *) (const void *) units)[i];
        out[n] = 0;
        if (units != NULL) vkc_free_tmp(core, units);
        return out;
    }

    /* 2, 3: ICU and the profile */
    vkc_init_icu(core);
    int lenient = 0;
    UStringPrepProfile *prof = open_saslprep(core, strict, &lenient);

    /* 4: prepare; errors are raised after the ICU objects are released */
    UChar *prep = NULL;
    int32_t plen = 0;
    int32_t srclen = ulen / 2;
    // The profile and the units are released before any of the errors below is raised.
    UErrorCode st = sasl_guarded(core, prof, lenient, (const UChar *) units, srclen, &prep, &plen);
    vkc_icu(core)->usprep_close(prof);
    if (units != NULL) vkc_free_tmp(core, units);
    if (U_FAILURE(st)) {
        // Each ICU status is mapped to its own error number; statuses without a case of their own
        // become error 1320 with ICU's error name.
        switch (st) {
        case U_STRINGPREP_PROHIBITED_ERROR: vkc_error(core, 1314, NULL, NULL, NULL, NULL);
        case U_STRINGPREP_UNASSIGNED_ERROR: vkc_error(core, 1316, NULL, NULL, NULL, NULL);
        case U_STRINGPREP_CHECK_BIDI_ERROR: vkc_error(core, 1318, NULL, NULL, NULL, NULL);
        default: vkc_error(core, 1320, vkc_icu(core)->errorName(st), NULL, NULL, NULL);
        }
    }
    // From here prep is wiped when freed; the registered size is at least one unit, even for an
    // empty result.
    adopt_secret(core, prep, (size_t) (plen > 0 ? plen : 1) * sizeof(UChar));

    /* 5: UTF-8, at most 127 bytes */
    UErrorCode st2 = U_ZERO_ERROR;
    int32_t u8len = 0;
    // The first call, with no buffer, only measures the UTF-8 length; the second writes it, with
    // room for the terminator.
    vkc_icu(core)->strToUTF8(NULL, 0, &u8len, prep, plen, &st2);
    char *out = (char *) vkc_malloc_tmp(core, (size_t) u8len + 1, (void *) (uintptr_t) (u8len + 1),
                                        wipe_tmp, "zorv_vkc_convert_password_uc");
    st2 = U_ZERO_ERROR;
    vkc_icu(core)->strToUTF8(out, u8len + 1, NULL, prep, plen, &st2);
    vkc_free_tmp(core, prep);
    if (U_FAILURE(st2)) {
        vkc_free_tmp(core, out);
        vkc_error(core, 1320, vkc_icu(core)->errorName(st2), NULL, NULL, NULL);
    }
    // The bytes beyond 127 are wiped before the text is cut.
    if (u8len > PW_MAX_R56) {
        wipe(out + PW_MAX_R56, (size_t) (u8len - PW_MAX_R56));
        u8len = PW_MAX_R56;
    }
    out[u8len] = 0;
    return out;
}

/* ===================================================================== */
/* Key and hash computations                                               */
/* ===================================================================== */

static void check_keylen_r1234(vkc_core *core, const vkc_cryptdata *cd)
{
    /* The key is cut from one 16-byte MD5 digest. */
    VKC_ASSERT(core, cd->keylen >= 5 && cd->keylen <= 16);
}

// Computes the file key for revisions 2 to 4. out32 first serves as scratch for the padded
// password and then receives the key: keylen bytes followed by zeros. A negative len means the
// password is NUL-terminated. P is hashed low byte first.
void vkc_compute_key_r1234(vkc_core *core, vkc_cryptdata *cd, const char *password, int len,
                           const vkc_bs *firstid, unsigned char *out32)
{
    unsigned char digest[16];
    unsigned char p[4];
    MD5_CTX md;
    int n = cd->keylen;

    check_keylen_r1234(core, cd);
    if (password == NULL) password = "";
    if (len < 0) len = (int) strlen(password);
    pad_password(password, (size_t) len, out32);
    p[0] = (unsigned char) (cd->P & 0xFF);
    p[1] = (unsigned char) ((cd->P >> 8) & 0xFF);
    p[2] = (unsigned char) ((cd->P >> 16) & 0xFF);
    p[3] = (unsigned char) ((cd->P >> 24) & 0xFF);
    MD5_Init(&md);
    MD5_Update(&md, out32, 32);
    MD5_Update(&md, cd->O, 32);
    MD5_Update(&md, p, 4);
    md5_firstid(&md, firstid);
    if (cd->revision >= 4 && cd->plainmeta) MD5_Update(&md, ff4, 4);
    MD5_Final(digest, &md);
    // Revision 3 and above hash the digest 50 more times, each time over its first n bytes.
    // Example: keylen 5 hashes 5 bytes per round.
    if (cd->revision >= 3)
        for (int i = 0; i < 50; i++) MD5(digest, (size_t) n, digest);
    memset(out32, 0, 32);
    memcpy(out32, digest, (size_t) n);
    wipe(digest, sizeof digest);
    wipe(&md, sizeof md);
}

/* RC4 of data (in place) with key, then 19 more passes with the key XORed
 * with the pass number; down = 1 runs the passes 19 .. 0 for decryption. */
static void rc4_20_passes(const unsigned char *key, int n, unsigned char *data, size_t len, int down)
{
    unsigned char k[16];
    vkc_arc4_state rc4;

    // Example: pass 3 going up uses the key bytes XOR 3. With down set the order runs from 19 to
    // 0, which undoes the upward run, because each pass XORs its own key stream. n must not exceed
    // 16, the size of k.
    for (int pass = 0; pass < 20; pass++) {
        int x = down ? 19 - pass : pass;
        for (int j = 0; j < n; j++) k[j] = (unsigned char) (key[j] ^ x);
        vkc_ARC4_set_key(&rc4, n, k);
        vkc_ARC4(&rc4, len, data, data);
    }
    wipe(k, sizeof k);
    wipe(&rc4, sizeof rc4);
}

// Computes /U for revision 3 and above: the MD5 of the padding and the first ID, encrypted in 20
// passes with the file key. Only the first 16 bytes depend on the password; the rest are the start
// of pw_padding. The file key goes to a local buffer and is wiped; cd->key is not changed.
void vkc_compute_user3(vkc_core *core, vkc_cryptdata *cd, const char *password, int len,
                       const vkc_bs *firstid)
{
    unsigned char key[32];
    unsigned char digest[16];
    MD5_CTX md;

    vkc_compute_key_r1234(core, cd, password, len, firstid, key);
    MD5_Init(&md);
    MD5_Update(&md, pw_padding, 32);
    md5_firstid(&md, firstid);
    MD5_Final(digest, &md);
    rc4_20_passes(key, cd->keylen, digest, 16, 0);
    memcpy(cd->U, digest, 16);
    memcpy(cd->U + 16, pw_padding, 16);
    wipe(key, sizeof key);
}

/* The RC4 key of /O: the MD5 digest of the padded password.
 * Revision 3 and above hash the digest 50 more times, each time hashlen
 * bytes of it. */
static void owner_rc4_key(const vkc_cryptdata *cd, const char *pw, size_t len, unsigned char key16[16],
                          size_t hashlen)
{
    unsigned char padded[32];

    pad_password(pw, len, padded);
    // A hashlen below 16 hashes only the first hashlen bytes of the digest, while each round still
    // writes a full 16-byte digest.
    MD5(padded, 32, key16);
    if (cd->revision >= 3)
        for (int i = 0; i < 50; i++) MD5(key16, hashlen, key16);
    wipe(padded, sizeof padded);
}

// Implements the iterated hash of revision 6 (ISO 32000-2 algorithm 2.B). K starts as the SHA-256
// of input. In each round K1 holds 64 copies of the password, the current K and U48 if given;
// these are AES-encrypted, and the result is hashed into the next K. out32 receives the first 32
// bytes of the final K.
void vkc_algo_2b_hash(vkc_core *core, unsigned char *out32, const unsigned char *input, int inlen,
                      const char *password, int pwlen, const unsigned char *U48)
{
    unsigned char K[64];
    int klen = 32;
    int ulen = U48 != NULL ? 48 : 0;
    /* 64 repetitions of at most 127 + 64 + 48 bytes */
    unsigned char K1[64 * (PW_MAX_R56 + 64 + 48)];
    unsigned char E[sizeof K1];
    AES_KEY ks;

    VKC_ASSERT(core, pwlen >= 0 && pwlen <= PW_MAX_R56);
    SHA256(input, (size_t) inlen, K);
    for (int r = 0;; r++) {
        size_t seq = (size_t) pwlen + (size_t) klen + (size_t) ulen;
        // total is 64 times seq and so always a multiple of 16; CBC needs no padding. Example:
        // pwlen 3, klen 32, no U gives seq 35 and total 2240.
        size_t total = seq * 64;
        for (int i = 0; i < 64; i++) {
            unsigned char *d = K1 + (size_t) i * seq;
            if (pwlen > 0) memcpy(d, password, (size_t) pwlen);
            memcpy(d + pwlen, K, (size_t) klen);
            if (ulen > 0) memcpy(d + pwlen + klen, U48, 48);
        }
        // The AES-128 key is the first 16 bytes of K and the IV the next 16. K has at least 32
        // bytes in every round.
        int rc = AES_set_encrypt_key(K, 128, &ks);
        VKC_ASSERT(core, rc == 0);
        unsigned char iv[16];
        memcpy(iv, K + 16, 16);
        AES_cbc_encrypt(K1, E, total, &ks, iv, AES_ENCRYPT);
        int sum = 0;
        // The sum of the 16 bytes, taken mod 3, equals the 128-bit big-endian number mod 3,
        // because 256 ≡ 1 (mod 3).
        for (int i = 0; i < 16; i++) sum += E[i];
        switch (sum % 3) {
        case 0: SHA256(E, total, K); klen = 32; break;
        case 1: SHA384(E, total, K); klen = 48; break;
        default: SHA512(E, total, K); klen = 64; break;
        }
        // The loop stops only after round 63, the 64th, and then once the last byte of E is at
        // most r - 31. Example: at r = 63 the byte must be at most 32. The bound rises by one each
        // round and admits every byte value from r = 286 on.
        if (r >= 63 && (int) E[total - 1] <= r - 31) {
            wipe(K1, total);
            wipe(E, total);
            break;
        }
    }
    memcpy(out32, K, 32);
    wipe(K, sizeof K);
    wipe(&ks, sizeof ks);
}

void vkc_user_pwhash_r56(vkc_core *core, int revision, unsigned char *out32, const char *password,
                         int len, const unsigned char *salt8)
{
    unsigned char buf[PW_MAX_R56 + 8];

    VKC_ASSERT(core, revision == 5 || revision == 6);
    VKC_ASSERT(core, len >= 0 && len <= PW_MAX_R56);
    if (len > 0) memcpy(buf, password, (size_t) len);
    memcpy(buf + len, salt8, 8);
    if (revision == 5)
        SHA256(buf, (size_t) len + 8, out32);
    else
        vkc_algo_2b_hash(core, out32, buf, len + 8, password, len, NULL);
    wipe(buf, sizeof buf);
}

// Like vkc_user_pwhash_r56, but the 48-byte U follows the salt, making password plus 56 bytes, and
// algorithm 2.B also adds U48 to each of its copies.
void vkc_owner_pwhash_r56(vkc_core *core, int revision, unsigned char *out32, const char *password,
                          int len, const unsigned char *salt8, const unsigned char *U48)
{
    unsigned char buf[PW_MAX_R56 + 8 + 48];

    VKC_ASSERT(core, revision == 5 || revision == 6);
    VKC_ASSERT(core, len >= 0 && len <= PW_MAX_R56);
    if (len > 0) memcpy(buf, password, (size_t) len);
    memcpy(buf + len, salt8, 8);
    memcpy(buf + len + 8, U48, 48);
    if (revision == 5)
        SHA256(buf, (size_t) len + 56, out32);
    else
        vkc_algo_2b_hash(core, out32, buf, len + 56, password, len, U48);
    wipe(buf, sizeof buf);
}

/* ===================================================================== */
/* Standard security handler: encrypting                                   */
/* ===================================================================== */

/* Calls a key callback with a cleared key area; an exception of the
 * callback wipes the area before it travels on. */
static int call_encrypt_cb(vkc_core *core, vkc_encrypt_key_cb callback, void *opaque, int keylen,
                           int plainmeta, unsigned char *key32)
{
    // The key area is cleared first, so a callback that writes fewer than 32 bytes leaves zeros
    // behind them. ok is volatile so that it holds its value across a longjmp. A return of 0 means
    // the callback gave no key.
    volatile int ok = 0;
    memset(key32, 0, 32);
    VKC_TRY(core) { ok = callback(core, opaque, keylen, plainmeta ? 1 : 0, key32); }
    if (VKC_CATCH(core)) {
        wipe(key32, 32);
        vkc_rethrow(core);
    }
    return ok;
}

// Like call_encrypt_cb, and the callback also fills *perms.
static int call_decrypt_cb(vkc_core *core, vkc_decrypt_key_cb callback, void *opaque, int keylen,
                           int plainmeta, unsigned char *key32, int *perms)
{
    volatile int ok = 0;
    memset(key32, 0, 32);
    VKC_TRY(core) { ok = callback(core, opaque, keylen, plainmeta ? 1 : 0, key32, perms); }
    if (VKC_CATCH(core)) {
        wipe(key32, 32);
        vkc_rethrow(core);
    }
    return ok;
}

/* Permission word and plain-metadata flag of a new record. */
static int32_t permission_word(int permissions, int efonly)
{
    // With efonly the word is a fixed value, whatever permissions says.
    if (efonly) return -1028;
    // The bits set in permissions are cleared from -4. Example: permissions 4 gives 0xFFFFFFFC &
    // 0xFFFFFFFB = 0xFFFFFFF8, which is -8.
    return (int32_t) (-4 & ~permissions);
}

/* Steps 6 to 8 of vkc_init_encrypt on a new record. */
static void encrypt_values(vkc_core *core, vkc_cryptdata *cd, const vkc_bs *firstid,
                           const char *user, const char *master)
{
    /* 6: passwords */
    char *u, *m;
    // Revision 4 takes PDFDocEncoding passwords, revision 6 SASLprep'd UTF-8. Both are converted
    // strictly, so a password that cannot be represented raises an error instead of being changed.
    if (cd->revision == 4) {
        u = vkc_convert_password_pdfdoc(core, user, VKC_ENC_INVALID, 1);
        m = vkc_convert_password_pdfdoc(core, master, VKC_ENC_INVALID, 1);
    } else {
        u = vkc_convert_password_uc(core, user, VKC_ENC_INVALID, 1);
        m = vkc_convert_password_uc(core, master, VKC_ENC_INVALID, 1);
    }
    int ulen = (int) strlen(u), mlen = (int) strlen(m);

    if (cd->revision == 6) {
        unsigned char hash[32];
        unsigned char block[16];
        AES_KEY ks;

        /* 7.5: the random bytes in this order */
        vkc_gen_rand(core, cd->key, 32);
        vkc_gen_rand(core, cd->U + 32, 16);
        vkc_gen_rand(core, cd->O + 32, 16);
        vkc_gen_rand(core, block + 12, 4);

        // U is the check hash over the salt at U + 32, followed by both salts. UE is the random
        // file key, AES-encrypted under the hash of the user password with the key salt at U + 40.
        vkc_user_pwhash_r56(core, 6, cd->U, u, ulen, cd->U + 32);
        vkc_user_pwhash_r56(core, 6, hash, u, ulen, cd->U + 40);
        aes256_cbc_zero_iv(core, hash, cd->key, cd->UE, 32, 1);

        // The owner hashes include the full 48-byte U, so U must be complete before these lines.
        vkc_owner_pwhash_r56(core, 6, cd->O, m, mlen, cd->O + 32, cd->U);
        vkc_owner_pwhash_r56(core, 6, hash, m, mlen, cd->O + 40, cd->U);
        aes256_cbc_zero_iv(core, hash, cd->key, cd->OE, 32, 1);

        // Perms block: P low byte first, four 0xFF bytes, 'T' or 'F' for whether metadata is
        // encrypted, "adb", and the 4 random bytes already placed at offset 12.
        block[0] = (unsigned char) (cd->P & 0xFF);
        block[1] = (unsigned char) ((cd->P >> 8) & 0xFF);
        block[2] = (unsigned char) ((cd->P >> 16) & 0xFF);
        block[3] = (unsigned char) ((cd->P >> 24) & 0xFF);
        memset(block + 4, 0xFF, 4);
        block[8] = cd->plainmeta ? 'F' : 'T';
        memcpy(block + 9, "adb", 3);
        int rc = AES_set_encrypt_key(cd->key, 256, &ks);
        VKC_ASSERT(core, rc == 0);
        // A single block encrypted with the file key, without chaining; perms_valid decrypts it
        // the same way.
        AES_encrypt(block, cd->Perms, &ks);
        wipe(&ks, sizeof ks);
        wipe(hash, sizeof hash);
        wipe(block, sizeof block);
    } else {
        unsigned char okey[16];
        // An empty owner password falls back to the user password here.
        const char *opw = mlen > 0 ? m : u;

        owner_rc4_key(cd, opw, strlen(opw), okey, 16);
        // O is the padded user password, encrypted in 20 passes with the owner key. It must be set
        // before U and the key, because vkc_compute_key_r1234 hashes cd->O.
        pad_password(u, (size_t) ulen, cd->O);
        rc4_20_passes(okey, 16, cd->O, 32, 0);
        wipe(okey, sizeof okey);

        vkc_compute_user3(core, cd, u, ulen, firstid);
        // The file key is computed last, from the final O and P.
        vkc_compute_key_r1234(core, cd, u, ulen, firstid, cd->key);
    }
    vkc_free_tmp(core, u);
    vkc_free_tmp(core, m);
}

/* encrypt_values; a failure releases the record and travels on. */
static void encrypt_values_guarded(vkc_core *core, vkc_cryptdata *cd, const vkc_bs *firstid,
                                   const char *user, const char *master)
{
    // volatile so that the catch block can still delete the record after the longjmp, and no
    // half-filled record is left behind.
    vkc_cryptdata *volatile rec = cd;
    VKC_TRY(core) { encrypt_values(core, cd, firstid, user, master); }
    if (VKC_CATCH(core)) {
        vkc_cryptdata_delete(core, rec);
        vkc_rethrow(core);
    }
}

vkc_cryptdata *vkc_init_encrypt(vkc_core *core, const vkc_bs *firstid, int algorithm,
                                const char *userpw, const char *masterpw, int permissions,
                                int version, int plainmeta, int efonly)
{
    const char *user = userpw != NULL ? userpw : "";
    const char *master = masterpw != NULL ? masterpw : "";

    /* 1: is encryption asked for, and are the passwords usable */
    if (!efonly) {
        // No passwords and no permissions means no encryption at all, and NULL is returned.
        // Without efonly an owner password is required (error 1302), and it must differ from the
        // user password (error 1300).
        if (*user == 0 && *master == 0 && permissions == 0) return NULL;
        if (*master == 0) vkc_error(core, 1302, NULL, NULL, NULL, NULL);
        if (strcmp(user, master) == 0) vkc_error(core, 1300, NULL, NULL, NULL, NULL);
    }
    /* 2, 4, 5: everything that is checked before the record exists */
    VKC_ASSERT(core, version >= 160);
    int32_t P = permission_word(permissions, efonly);
    // permission_word keeps bit 0x200 only when permissions does not have it set, so for version
    // 200 and above the caller must not pass it.
    if (!efonly && version >= 200) VKC_ASSERT(core, (P & 0x200) != 0);
    // Default algorithm: 4 up to version 173, 11 above. Example: version 170 gives 4, version 200
    // gives 11.
    if (algorithm == 0) algorithm = version > 173 ? 11 : 4;
    VKC_ASSERT(core, algorithm == 4 || algorithm == 11);

    /* 3: the record */
    vkc_cryptdata *cd =
        (vkc_cryptdata *) vkc_calloc(core, sizeof(vkc_cryptdata), "zorv_vkc_init_encrypt");
    cd->algorithm = algorithm;
    cd->efonly = efonly ? 1 : 0;
    cd->recipients = NULL;
    cd->P = P;
    cd->plainmeta = efonly ? 1 : (plainmeta ? 1 : 0);
    // Algorithm 4 leads to revision 4 with a 16-byte key; algorithm 11 leads to revision 6 with a
    // 32-byte key.
    cd->revision = algorithm == 4 ? 4 : 6;
    cd->keylen = algorithm == 4 ? 16 : 32;
    cd->master = 0;
    cd->encrypt_id = -1;
    cd->encrypt_gen = 0;

    // On failure the guard deletes cd, so no half-filled record is returned.
    encrypt_values_guarded(core, cd, firstid, user, master);
    return cd;
}

// Builds a certificate-security record from a key that the callback supplies: 16 bytes for
// algorithm 6, 32 for algorithm 10. NULL means the callback reported no key. revision 0 marks a
// record without passwords, and the recipients pointer is stored as given.
vkc_cryptdata *vkc_init_encrypt_callback(vkc_core *core, int algorithm, int permissions,
                                         int plainmeta, int efonly, vkc_encrypt_key_cb callback,
                                         void *opaque, vkc_certsec_recipients *recipients)
{
    unsigned char key[32];
    int ok;

    VKC_ASSERT(core, callback != NULL);
    VKC_ASSERT(core, algorithm == 6 || algorithm == 10);
    int keylen = algorithm == 6 ? 16 : 32;

    ok = call_encrypt_cb(core, callback, opaque, keylen, plainmeta, key);
    if (!ok) {
        wipe(key, sizeof key);
        return NULL;
    }

    vkc_cryptdata *cd = (vkc_cryptdata *) vkc_calloc(core, sizeof *cd, "zorv_vkc_init_encrypt_callback");
    cd->algorithm = algorithm;
    cd->revision = 0;
    cd->keylen = keylen;
    memcpy(cd->key, key, 32);
    wipe(key, sizeof key);
    cd->P = permission_word(permissions, efonly);
    cd->plainmeta = efonly ? 1 : (plainmeta ? 1 : 0);
    cd->efonly = efonly ? 1 : 0;
    cd->recipients = recipients;
    cd->master = 0;
    cd->encrypt_id = -1;
    cd->encrypt_gen = 0;
    return cd;
}

/* ===================================================================== */
/* Standard security handler: decrypting                                   */
/* ===================================================================== */

int vkc_crypt_values_supported(int revision, int keylen, const vkc_encrypt_values *v)
{
    // A missing string counts as length 0, and so fails every minimum below.
    int ulen = v != NULL && v->U != NULL ? v->ulen : 0;
    int olen = v != NULL && v->O != NULL ? v->olen : 0;
    int uelen = v != NULL && v->UE != NULL ? v->uelen : 0;
    int oelen = v != NULL && v->OE != NULL ? v->oelen : 0;

    /* Revisions 2 to 4 compare at most the first 16 bytes of /U (all 32 for
     * revision 2); producers that write only those, and any other short /U,
     * are read zero-padded, as viewers and qpdf read them. */
    if (revision >= 2 && revision <= 4) return keylen >= 5 && keylen <= 16 && olen >= 32;
    if (revision == 5 || revision == 6)
        return keylen == 32 && ulen >= 48 && olen >= 48 && uelen >= 32 && oelen >= 32;
    return 0;
}

/* Zero-padded fixed-size copies of the /Encrypt strings. */
typedef struct fixed_values_s {
    unsigned char U[48], UE[32], O[48], OE[32], Perms[16];
} fixed_values;

// Zero-pads short values and cuts long ones. Example: a 40-byte U in the 48-byte field is followed
// by 8 zero bytes.
static void copy_fixed(unsigned char *dst, size_t size, const unsigned char *src, int len)
{
    memset(dst, 0, size);
    if (src != NULL && len > 0) memcpy(dst, src, (size_t) len < size ? (size_t) len : size);
}

// Later code reads fixed offsets (U + 32, U + 40, 16 bytes of Perms), and these copies keep such
// reads inside the fields even when the document's strings are short.
static void fix_values(fixed_values *f, const vkc_encrypt_values *v)
{
    copy_fixed(f->U, sizeof f->U, v->U, v->ulen);
    copy_fixed(f->UE, sizeof f->UE, v->UE, v->uelen);
    copy_fixed(f->O, sizeof f->O, v->O, v->olen);
    copy_fixed(f->OE, sizeof f->OE, v->OE, v->oelen);
    copy_fixed(f->Perms, sizeof f->Perms, v->Perms, v->permslen);
}

// Tries password as the user password. As a side effect cd->U is overwritten with the value
// computed for this password, and U is the document's value. Revision 2 compares all 32 bytes,
// later revisions the first 16. On success cd->key receives the file key.
int vkc_authenticate_user_r1234(vkc_core *core, vkc_cryptdata *cd, const char *password, int len,
                                const unsigned char *U, const vkc_bs *firstid)
{
    unsigned char key[32];
    int ok;

    if (cd->revision == 2) {
        vkc_arc4_state rc4;
        vkc_compute_key_r1234(core, cd, password, len, firstid, key);
        vkc_ARC4_set_key(&rc4, cd->keylen, key);
        vkc_ARC4(&rc4, 32, pw_padding, cd->U);
        wipe(&rc4, sizeof rc4);
        // CRYPTO_memcmp takes the same time wherever the bytes differ.
        ok = CRYPTO_memcmp(cd->U, U, 32) == 0;
    } else {
        vkc_compute_user3(core, cd, password, len, firstid);
        ok = CRYPTO_memcmp(cd->U, U, 16) == 0;
    }
    wipe(key, sizeof key);
    if (ok) vkc_compute_key_r1234(core, cd, password, len, firstid, cd->key);
    return ok;
}

/* The owner test with the /O key hashed over hashlen bytes each round. */
static int authenticate_owner_hashed(vkc_core *core, vkc_cryptdata *cd, const char *pw,
                                     const unsigned char *U, const vkc_bs *firstid, size_t hashlen)
{
    // Recovers the user password by decrypting O with the owner key, then runs the user test with
    // these 32 bytes. A length of 32 means pad_password adds nothing.
    unsigned char okey[16];
    unsigned char user[32];

    owner_rc4_key(cd, pw, strlen(pw), okey, hashlen);
    memcpy(user, cd->O, 32);
    if (cd->revision == 2) {
        vkc_arc4_state rc4;
        vkc_ARC4_set_key(&rc4, cd->keylen, okey);
        vkc_ARC4(&rc4, 32, user, user);
        wipe(&rc4, sizeof rc4);
    } else {
        // down = 1 runs the passes from 19 to 0, undoing the 20 passes of encryption.
        rc4_20_passes(okey, cd->keylen, user, 32, 1);
    }
    wipe(okey, sizeof okey);
    int ok = vkc_authenticate_user_r1234(core, cd, (const char *) user, 32, U, firstid);
    wipe(user, sizeof user);
    return ok;
}

/* With a key shorter than 16 bytes, writers differ in the 50 rounds of the
 * /O key: some hash the whole digest each time, others its first n bytes
 * as the file-key computation does.  Either form that authenticates is the
 * owner password. */
int vkc_authenticate_owner_r1234(vkc_core *core, vkc_cryptdata *cd, const char *password,
                                 const unsigned char *U, const vkc_bs *firstid)
{
    const char *pw = password != NULL ? password : "";

    check_keylen_r1234(core, cd);
    // Example: revision 3 with keylen 5 tries the 16-byte rounds first and then the 5-byte rounds.
    // Revision 2 has no rounds, and with keylen 16 both forms are the same, so there is no second
    // try.
    if (authenticate_owner_hashed(core, cd, pw, U, firstid, 16)) return 1;
    if (cd->revision < 3 || cd->keylen >= 16) return 0;
    return authenticate_owner_hashed(core, cd, pw, U, firstid, (size_t) cd->keylen);
}

// U holds the 32-byte check hash, the 8-byte check salt at U + 32 and the 8-byte key salt at U +
// 40. On a match UE is decrypted under the key hash into cd->key.
int vkc_authenticate_user_r56(vkc_core *core, vkc_cryptdata *cd, const char *password, int len,
                              const unsigned char *U, const unsigned char *UE)
{
    unsigned char hash[32];

    vkc_user_pwhash_r56(core, cd->revision, hash, password, len, U + 32);
    int ok = CRYPTO_memcmp(hash, U, 32) == 0;
    if (ok) {
        vkc_user_pwhash_r56(core, cd->revision, hash, password, len, U + 40);
        aes256_cbc_zero_iv(core, hash, UE, cd->key, 32, 0);
    }
    wipe(hash, sizeof hash);
    return ok;
}

int vkc_authenticate_owner_r56(vkc_core *core, vkc_cryptdata *cd, const char *password, int len,
                               const unsigned char *O, const unsigned char *OE,
                               const unsigned char *U)
{
    unsigned char hash[32];

    vkc_owner_pwhash_r56(core, cd->revision, hash, password, len, O + 32, U);
    int ok = CRYPTO_memcmp(hash, O, 32) == 0;
    if (ok) {
        vkc_owner_pwhash_r56(core, cd->revision, hash, password, len, O + 40, U);
        aes256_cbc_zero_iv(core, hash, OE, cd->key, 32, 0);
    }
    wipe(hash, sizeof hash);
    return ok;
}

/* /Perms check of revisions 5 and 6 (ISO 32000-2 algorithm 13). */
static int perms_valid(vkc_core *core, const vkc_cryptdata *cd, const unsigned char *Perms,
                       int permslen)
{
    unsigned char block[16];
    AES_KEY ks;

    // A Perms value of any length other than 16 counts as invalid.
    if (permslen != 16) return 0;
    int rc = AES_set_decrypt_key(cd->key, 256, &ks);
    VKC_ASSERT(core, rc == 0);
    AES_decrypt(Perms, block, &ks);
    wipe(&ks, sizeof ks);
    uint32_t p = (uint32_t) block[0] | ((uint32_t) block[1] << 8) | ((uint32_t) block[2] << 16) |
                 ((uint32_t) block[3] << 24);
    // The flag must agree with cd->plainmeta, the marker must read "adb", and the stored word must
    // equal cd->P.
    int ok = ((block[8] == 'F' && cd->plainmeta) || (block[8] == 'T' && !cd->plainmeta)) &&
             memcmp(block + 9, "adb", 3) == 0 && (int32_t) p == cd->P;
    wipe(block, sizeof block);
    return ok;
}

// Copies U and O into cd (48 bytes for revisions 5 and 6, 32 below) and tries the owner password
// before the user password. cd->master records only the owner result, so a match as user leaves it
// 0. Returns 1 on a match.
int vkc_init_crypt_input2(vkc_core *core, vkc_cryptdata *cd, const char *password,
                          const unsigned char *U, const unsigned char *UE, const unsigned char *O,
                          const unsigned char *OE, const unsigned char *Perms, int permslen,
                          const vkc_bs *firstid)
{
    const char *pw = password != NULL ? password : "";
    int r56 = cd->revision >= 5;
    int ok;

    memcpy(cd->U, U, r56 ? 48 : 32);
    memcpy(cd->O, O, r56 ? 48 : 32);
    if (r56) {
        int len = (int) strlen(pw);
        // The same 127-byte limit as the conversion, so an unconverted password is hashed just as
        // it would be after conversion.
        if (len > PW_MAX_R56) len = PW_MAX_R56;
        ok = vkc_authenticate_owner_r56(core, cd, pw, len, O, OE, U);
        cd->master = ok;
        if (!ok) ok = vkc_authenticate_user_r56(core, cd, pw, len, U, UE);
        if (ok) {
            // An invalid Perms only raises warning 1312; the password stays accepted.
            if (!perms_valid(core, cd, Perms, permslen))
                vkc_warning(core, 1312, NULL, NULL, NULL, NULL);
            memcpy(cd->OE, OE, 32);
            memcpy(cd->UE, UE, 32);
            memcpy(cd->Perms, Perms, 16);
        }
    } else {
        ok = vkc_authenticate_owner_r1234(core, cd, pw, U, firstid);
        cd->master = ok;
        if (!ok) ok = vkc_authenticate_user_r1234(core, cd, pw, (int) strlen(pw), U, firstid);
    }
    return ok ? 1 : 0;
}

/* The encodings a failed password is retried in, in order. */
static const int retry_encodings[] = {VKC_ENC_WINANSI, VKC_ENC_MACROMAN, VKC_ENC_EBCDIC,
                                      VKC_ENC_EBCDIC_37, VKC_ENC_EBCDIC_WINANSI, VKC_ENC_UNICODE};

// A zeroed working record that holds only what the authentication needs; encrypt_id is -1 until
// vkc_init_decrypt sets it.
static void init_working(vkc_cryptdata *w, int algorithm, int revision, int keylen, int P,
                         int plainmeta, int efonly)
{
    memset(w, 0, sizeof *w);
    w->algorithm = algorithm;
    w->revision = revision;
    w->keylen = keylen;
    w->P = (int32_t) P;
    w->plainmeta = plainmeta ? 1 : 0;
    w->efonly = efonly ? 1 : 0;
    w->recipients = NULL;
    w->master = 0;
    w->encrypt_id = -1;
}

/* One retry of vkc_init_decrypt: the password converted leniently for the
 * encoding.  Conversion errors are dropped and logged, except those that
 * end the whole operation, which wipe the working state and travel on. */
static int retry_password(vkc_core *core, vkc_cryptdata *w, fixed_values *f, const char *pw,
                          int enc, int permslen, const vkc_bs *firstid, int logon)
{
    // ok is volatile so that it is still valid after a longjmp from the conversion.
    volatile int ok = 0;
    VKC_TRY(core)
    {
        // The 0 asks for lenient conversion, so characters are replaced instead of raising errors.
        char *conv = w->revision >= 5 ? vkc_convert_password_uc(core, pw, enc, 0)
                                      : vkc_convert_password_pdfdoc(core, pw, enc, 0);
        ok = vkc_init_crypt_input2(core, w, conv, f->U, f->UE, f->O, f->OE, f->Perms, permslen,
                                   firstid);
        vkc_free_tmp(core, conv);
        if (logon)
            vkc_logg(core, "\tPassword was%s verified with encoding %s\n", ok ? "" : " not",
                     vkc_get_fixed_encoding_name(enc));
    }
    if (VKC_CATCH(core)) {
        int num = vkc_get_errnum(core);
        // Errors 1316, 1318, 1320 and 1954, and whatever vkc_needs_rethrow marks, end the whole
        // attempt after the working state is wiped. Any other error is logged when logging is on,
        // and the next encoding is tried.
        if (vkc_needs_rethrow(core) || num == 1316 || num == 1318 || num == 1320 || num == 1954) {
            wipe(w, sizeof *w);
            wipe(f, sizeof *f);
            vkc_rethrow(core);
        }
        if (logon) vkc_logg(core, "\tPassword conversion failed with encoding %d\n", enc);
    }
    return ok;
}

// Returns a new record when the password opens the document as owner or user, and NULL when the
// values are unsupported, the revision does not fit the algorithm, or no form of the password
// matches. Example: revision 4 with algorithm 11 gives NULL. All work happens in stack copies that
// are wiped afterwards.
vkc_cryptdata *vkc_init_decrypt(vkc_core *core, const char *password, int revision, int keylen,
                                const vkc_encrypt_values *values, int P, const vkc_bs *firstid,
                                int plainmeta, int efonly, int64_t encrypt_id, int encrypt_gen,
                                int algorithm)
{
    vkc_cryptdata w;
    fixed_values f;
    int ok = 0;
    const char *pw = password != NULL ? password : "";
    int logon = vkc_logg_is_enabled(core, 5, VKC_LC_TEXT);

    if (!vkc_crypt_values_supported(revision, keylen, values)) return NULL;
    /* AES-256 belongs to revisions 5 and 6 and to nothing else */
    if ((revision >= 5) != (algo_is_aes256(algorithm) != 0)) return NULL;
    fix_values(&f, values);
    init_working(&w, algorithm, revision, keylen, P, plainmeta, efonly);

    /* first try: unchanged for revisions 2 to 4; revisions 5 and 6 try only
     * the empty password unchanged (anything else needs SASLprep first) */
    if (revision <= 4 || *pw == 0)
        ok = vkc_init_crypt_input2(core, &w, pw, f.U, f.UE, f.O, f.OE, f.Perms, values->permslen,
                                   firstid);

    if (!ok && *pw != 0) {
        // The encodings are tried in the order of retry_encodings and stop at the first match.
        for (size_t i = 0; i < sizeof retry_encodings / sizeof retry_encodings[0] && !ok; i++)
            ok = retry_password(core, &w, &f, pw, retry_encodings[i], values->permslen, firstid, logon);
    }

    vkc_cryptdata *cd = NULL;
    // Only a successful record is copied to the heap; the stack copies are wiped in every case.
    if (ok) {
        w.encrypt_id = encrypt_id;
        w.encrypt_gen = encrypt_gen;
        cd = (vkc_cryptdata *) vkc_malloc(core, sizeof *cd, "zorv_vkc_init_decrypt");
        memcpy(cd, &w, sizeof w);
    }
    wipe(&w, sizeof w);
    wipe(&f, sizeof f);
    return cd;
}

// Tests the empty password as owner or user against the given values and keeps nothing. The
// algorithm is 0 because only the password hashes are computed.
static int empty_check(vkc_core *core, int owner, int revision, int keylen,
                       const vkc_encrypt_values *values, int P, const vkc_bs *firstid,
                       int plainmeta)
{
    vkc_cryptdata w;
    fixed_values f;
    int ok;

    if (!vkc_crypt_values_supported(revision, keylen, values)) return 0;
    fix_values(&f, values);
    init_working(&w, 0, revision, keylen, P, plainmeta, 0);
    int r56 = revision >= 5;
    memcpy(w.U, f.U, r56 ? 48 : 32);
    memcpy(w.O, f.O, r56 ? 48 : 32);
    if (r56)
        ok = owner ? vkc_authenticate_owner_r56(core, &w, "", 0, f.O, f.OE, f.U)
                   : vkc_authenticate_user_r56(core, &w, "", 0, f.U, f.UE);
    else
        ok = owner ? vkc_authenticate_owner_r1234(core, &w, "", f.U, firstid)
                   : vkc_authenticate_user_r1234(core, &w, "", 0, f.U, firstid);
    wipe(&w, sizeof w);
    wipe(&f, sizeof f);
    return ok ? 1 : 0;
}

// 1 when the empty password matches the owner test.
int vkc_empty_owner(vkc_core *core, int revision, int keylen, const vkc_encrypt_values *values,
                    int P, const vkc_bs *firstid, int plainmeta)
{
    return empty_check(core, 1, revision, keylen, values, P, firstid, plainmeta);
}

// 1 when the empty password matches the user test.
int vkc_empty_user(vkc_core *core, int revision, int keylen, const vkc_encrypt_values *values,
                   int P, const vkc_bs *firstid, int plainmeta)
{
    return empty_check(core, 0, revision, keylen, values, P, firstid, plainmeta);
}

// Builds a decryption record from a callback key of keylen bytes. NULL means the callback gave no
// key. encrypt_id and encrypt_gen are stored as passed.
vkc_cryptdata *vkc_init_decrypt_callback(vkc_core *core, int keylen, vkc_decrypt_key_cb callback,
                                         void *opaque, int plainmeta, int efonly,
                                         int64_t encrypt_id, int encrypt_gen, int algorithm)
{
    unsigned char key[32];
    int perms = 0;
    int ok;

    VKC_ASSERT(core, callback != NULL);
    VKC_ASSERT(core, keylen >= 1 && keylen <= 32);
    ok = call_decrypt_cb(core, callback, opaque, keylen, plainmeta, key, &perms);
    if (!ok) {
        wipe(key, sizeof key);
        return NULL;
    }

    vkc_cryptdata *cd = (vkc_cryptdata *) vkc_calloc(core, sizeof *cd, "zorv_vkc_init_decrypt_callback");
    cd->algorithm = algorithm;
    cd->efonly = efonly ? 1 : 0;
    cd->keylen = keylen;
    memcpy(cd->key, key, 32);
    wipe(key, sizeof key);
    cd->revision = 0;
    cd->recipients = NULL;
    cd->plainmeta = plainmeta ? 1 : 0;
    cd->encrypt_id = encrypt_id;
    cd->encrypt_gen = encrypt_gen;
    // Bit 2 of the callback's permissions means owner access: master is set and P becomes -4.
    // Otherwise P is the callback's value with bit 2 cleared.
    if (perms & 2) {
        cd->master = 1;
        cd->P = -4;
    } else {
        cd->master = 0;
        cd->P = (int32_t) (perms & ~2);
    }
    return cd;
}

/* ===================================================================== */
/* Certificate recipients                                                  */
/* ===================================================================== */

struct vkc_certsec_recipients_s {
    // The core whose allocator owns the list and every entry's data.
    vkc_core *core;
    vkc_vtr *entries;
};

// Clears an entry without freeing its data; per the comment in vkc_certsec_add_recipient, this
// leaves a pushed entry empty if its allocation fails.
void vkc_recipient_reclaim(void *item)
{
    vkc_recipient *r = (vkc_recipient *) item;
    r->data = NULL;
    r->length = 0;
}

// Frees an entry's data through the core passed as context, then clears the entry.
void vkc_recipient_release(void *core, void *item)
{
    vkc_recipient *r = (vkc_recipient *) item;
    vkc_free((vkc_core *) core, r->data);
    r->data = NULL;
    r->length = 0;
}

// Entry descriptor for the vector: the entry size and the reclaim and release hooks above.
static const vkc_ced recipient_ced = {sizeof(vkc_recipient), vkc_recipient_reclaim,
                                      vkc_recipient_release, NULL};

vkc_certsec_recipients *vkc_certsec_recipients_new(vkc_core *core)
{
    vkc_vtr_parms parms = {0, 10, 1};
    vkc_certsec_recipients *list = (vkc_certsec_recipients *) vkc_calloc(
        core, sizeof *list, "zorv_vkc_certsec_recipients_new");
    list->core = core;
    // If the vector cannot be made, the list is freed before the exception travels on.
    VKC_TRY(core) { list->entries = vkc_vtr_new(core, &recipient_ced, core, &parms); }
    if (VKC_CATCH(core)) {
        vkc_free(core, list);
        vkc_rethrow(core);
    }
    return list;
}

void vkc_certsec_recipients_delete(vkc_core *core, vkc_certsec_recipients *list)
{
    if (list == NULL) return;
    // The vector goes first, then the list.
    vkc_vtr_delete(list->entries);
    vkc_free(core, list);
}

// Appends a copy of size bytes. A size of 0 still allocates one byte, so data is not NULL, and the
// length is 0.
void vkc_certsec_add_recipient(vkc_core *core, vkc_certsec_recipients *list,
                               const unsigned char *data, int size)
{
    VKC_ASSERT(core, size >= 0);
    vkc_recipient *r = &vkc_vtr_push(list->entries, vkc_recipient);
    /* the entry is cleared by reclaim: a failed allocation leaves an empty one */
    r->data = (unsigned char *) vkc_malloc(core, size > 0 ? (size_t) size : 1,
                                           "zorv_vkc_certsec_add_recipient");
    if (size > 0) memcpy(r->data, data, (size_t) size);
    r->length = size;
}

void vkc_certsec_reset_recipients(vkc_certsec_recipients *list)
{
    // Empties the vector.
    vkc_vtr_resize(list->entries, 0);
}

// Number of entries in the vector.
int vkc_certsec_recipient_count(const vkc_certsec_recipients *list)
{
    return vkc_vtr_size(list->entries);
}

int vkc_certsec_get_recipient_data(const vkc_certsec_recipients *list, int index,
                                   const unsigned char **data)
{
    // index is passed to vkc__vtr_at unchecked. Returns the length and sets *data to the entry's
    // bytes, which stay owned by the list.
    vkc_recipient *r = (vkc_recipient *) vkc__vtr_at(list->entries, index);
    *data = r->data;
    return r->length;
}
