/* The decryption set-up of an input document: the trailer's /ID, the
 * encryption dictionary, the choice of security handler and method, the
 * file key (from the password for the standard handler, from a recipient
 * entry opened by the certificate-decryption callback for the public-key
 * handler) and the access it gives.  Owns the source's decryption state.
 * Calls object access (qex_source), the lexer, the security handlers
 * (vkx_crypt) and the core. */
#define VKC_UNIT "qex_decrypt"
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "qev.h"
#include "vkx_crypt.h"

void qev_src_record_encrypt_location(qev *q)
{
    qev_source *s = q->src;
    if (qev_src_ctok(q) == QEV_T_REF) {
        int64_t n = qev_src_off_t_val(q);
        if (n < INT32_MIN || n > INT32_MAX)
            qev_error(q, 4300, vkc_errprintf(q->core, "%.0f", (double) n), "integer number");
        s->encrypt_num = n;
        s->encrypt_gen = q->src->tok.gen;
        qev_src_goto_obj(q, s->encrypt_num);
    } else {
        s->encrypt_num = -1;
        s->encrypt_gen = 0;
    }
    qev_src_get_loc(q, &s->encrypt_loc);
}

/* Reads the first /ID string of the trailer. */
static void read_docid(qev *q)
{
    qev_source *s = q->src;
    if (!qev_src_go_trailer(q) || qev_src_ctok(q) != QEV_T_DICTBEG)
        qev_error(q, 4354, NULL, NULL);
    int t = qev_src_ntok(q);
    while (t == QEV_T_NAME) {
        if (strcmp(qev_src_sval(q), "ID") != 0) {
            qev_src_skip_entry(q);
            t = qev_src_ctok(q);
            continue;
        }
        qev_src_ntok(q);
        qev_fileloc behind;
        qev_src_deref(q, &behind);
        if (qev_src_ctok(q) == QEV_T_ARRBEG && qev_src_search_arr(q, 0) &&
            qev_src_ctok(q) == QEV_T_STRING) {
            if (s->docid != NULL) {
                if (vkc_logg_is_enabled(q->core, 1, VKC_LC_QEV)) {
                    qev_fileloc here;
                    qev_src_get_loc(q, &here);
                    qev_logg_loc(q, &here, "\tduplicate /ID in trailer, using last one (", ")!\n");
                }
            } else {
                s->docid = vkc_bs_new(q->core);
            }
            vkc_bs_rewrite(s->docid);
            vkc_bs_write(s->docid, qev_src_sval(q), qev_src_sval_len(q));
        }
        t = qev_src_set_loc(q, &behind);
    }
    if (t != QEV_T_DICTEND && t != QEV_T_EOF && t != QEV_T_ILLEGAL) qev_error(q, 4342, NULL, NULL);
}

/* Security handlers named by /Filter. */
enum { HANDLER_STANDARD, HANDLER_PUBKEY, HANDLER_APS, HANDLER_EBX, HANDLER_UNKNOWN };

/* The entries of the encryption dictionary.  String values are kept in
 * zero-filled buffers with their lengths (at most the buffer size). */
typedef struct encdict_s {
    int handler;
    int v;
    int r;
    int has_r, has_o, has_u, has_p;
    int length_given;
    int32_t p;
    unsigned char o[48], u[48], oe[32], ue[32], perms[16];
    int olen, ulen, oelen, uelen, permslen;
} encdict;

/* An integer value (a real is truncated) that fits into 32 bits. */
static int enc_int(qev *q)
{
    int t = qev_src_ctok(q);
    double d = 0.0;
    if (t == QEV_T_INT) {
        if (qev_src_ival_valid(q)) return qev_src_ival(q);
        d = qev_src_rval(q);
    } else if (t == QEV_T_REAL) {
        d = qev_src_rval(q);
        if (d > (double) INT32_MIN - 1.0 && d < (double) INT32_MAX + 1.0) return (int) d;
    } else {
        qev_error(q, 4338, NULL, NULL);
    }
    qev_error(q, 4300, vkc_errprintf(q->core, "%.0f", d), "integer number");
}

/* Copies a string value into buf (size bytes, zero-filled); with exact,
 * only a value of exactly size bytes is kept.  Returns the length kept. */
static int enc_string(qev *q, unsigned char *buf, int size, int exact)
{
    if (qev_src_ctok(q) != QEV_T_STRING) qev_error(q, 4344, NULL, NULL);
    size_t n = qev_src_sval_len(q);
    memset(buf, 0, (size_t) size);
    if (exact && n != (size_t) size) return 0;
    if (n > (size_t) size) n = (size_t) size;
    memcpy(buf, qev_src_sval(q), n);
    return (int) n;
}

/* One entry of the encryption dictionary; the value is the current token. */
static void enc_entry(qev *q, encdict *d, const char *key)
{
    qev_props *p = &q->src->props;
    int t = qev_src_ctok(q);
    if (strcmp(key, "Filter") == 0) {
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        const char *name = qev_src_sval(q);
        if (strcmp(name, "Standard") == 0)
            d->handler = HANDLER_STANDARD;
        else if (strcmp(name, "Adobe.PPKLite") == 0 || strcmp(name, "Adobe.PubSec") == 0)
            d->handler = HANDLER_PUBKEY;
        else if (strcmp(name, "Adobe.APS") == 0)
            d->handler = HANDLER_APS;
        else if (strcmp(name, "EBX_HANDLER") == 0)
            d->handler = HANDLER_EBX;
        else
            d->handler = HANDLER_UNKNOWN;
    } else if (strcmp(key, "SubFilter") == 0) {
        if (t != QEV_T_NAME) return;
        const char *name = qev_src_sval(q);
        if (strcmp(name, "adbe.pkcs7.s3") == 0)
            p->subfilter = 1;
        else if (strcmp(name, "adbe.pkcs7.s4") == 0)
            p->subfilter = 2;
        else if (strcmp(name, "adbe.pkcs7.s5") == 0)
            p->subfilter = 3;
    } else if (strcmp(key, "Length") == 0) {
        int bits = enc_int(q);
        if (bits % 8 != 0) qev_format_error(q);
        p->keylength = bits;
        d->length_given = 1;
    } else if (strcmp(key, "O") == 0) {
        d->olen = enc_string(q, d->o, 48, 0);
        d->has_o = 1;
    } else if (strcmp(key, "OE") == 0) {
        d->oelen = enc_string(q, d->oe, 32, 1);
    } else if (strcmp(key, "U") == 0) {
        d->ulen = enc_string(q, d->u, 48, 0);
        d->has_u = 1;
    } else if (strcmp(key, "UE") == 0) {
        d->uelen = enc_string(q, d->ue, 32, 1);
    } else if (strcmp(key, "Perms") == 0) {
        d->permslen = enc_string(q, d->perms, 16, 1);
    } else if (strcmp(key, "V") == 0) {
        d->v = enc_int(q);
    } else if (strcmp(key, "R") == 0) {
        d->r = enc_int(q);
        d->has_r = 1;
    } else if (strcmp(key, "P") == 0) {
        if (t != QEV_T_INT && t != QEV_T_REAL) qev_error(q, 4338, NULL, NULL);
        int64_t v = t == QEV_T_INT ? qev_src_off_t_val(q) : (int64_t) qev_src_rval(q);
        d->p = (int32_t) (uint32_t) (uint64_t) v;
        p->permissions = d->p;
        d->has_p = 1;
    } else if (strcmp(key, "EFF") == 0) {
        if (t == QEV_T_NAME && strcmp(qev_src_sval(q), "StdCF") == 0) p->attachments_only = 1;
    } else if (strcmp(key, "EncryptMetadata") == 0) {
        if (t == QEV_T_FALSE)
            p->plainmeta = 1;
        else if (t != QEV_T_TRUE)
            qev_format_error(q);
    }
}

/* Walks the encryption dictionary (its << is at the recorded location).
 * Values may be references, followed one level, except for the entries
 * that must be direct. */
static void read_encdict(qev *q, encdict *d)
{
    qev_source *s = q->src;
    qev_src_set_loc(q, &s->encrypt_loc);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    int t = qev_src_ntok(q);
    if (t != QEV_T_NAME) {
        if (t != QEV_T_DICTEND) qev_error(q, 4356, NULL, NULL);
        qev_error(q, 4366, "R", "encrypt");
    }
    while (t == QEV_T_NAME) {
        char key[32];
        size_t klen = qev_src_sval_len(q);
        if (klen < sizeof key) {
            memcpy(key, qev_src_sval(q), klen);
            key[klen] = 0;
        } else {
            key[0] = 0;
        }
        t = qev_src_ntok(q);
        int direct = strcmp(key, "EFF") == 0 || strcmp(key, "EncryptMetadata") == 0;
        qev_fileloc ref;
        int followed = 0;
        if (t == QEV_T_REF && !direct) {
            int64_t n = qev_src_off_t_val(q);
            if (n < INT32_MIN || n > INT32_MAX)
                qev_error(q, 4300, vkc_errprintf(q->core, "%.0f", (double) n), "integer number");
            qev_src_get_loc(q, &ref);
            qev_src_goto_obj(q, n);
            followed = 1;
        }
        enc_entry(q, d, key);
        if (followed) qev_src_set_loc(q, &ref);
        t = qev_src_ctok(q);
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
        t = qev_src_ntok(q);
    }
    if (t != QEV_T_DICTEND) qev_error(q, 4356, NULL, NULL);
}

/* Follows up to three keys from the encryption dictionary (references are
 * followed); the last value becomes the current token.  0 when a key is
 * missing or a value on the way is no dictionary. */
static int enc_lookup(qev *q, const char *k1, const char *k2, const char *k3)
{
    const char *keys[3] = {k1, k2, k3};
    qev_src_set_loc(q, &q->src->encrypt_loc);
    for (int i = 0; i < 3 && keys[i] != NULL; i++) {
        if (qev_src_ctok(q) != QEV_T_DICTBEG) return 0;
        if (!qev_src_search_dict(q, keys[i])) return 0;
    }
    return 1;
}

/* A name value at the end of the keys: 1 with its text copied, 0 absent,
 * -1 present but no name. */
static int enc_lookup_name(qev *q, const char *k1, const char *k2, const char *k3, char *name,
                           size_t size)
{
    name[0] = 0;
    if (!enc_lookup(q, k1, k2, k3)) return 0;
    if (qev_src_ctok(q) != QEV_T_NAME) return -1;
    snprintf(name, size, "%s", qev_src_sval(q));
    return 1;
}

static int is_rc4_method(int method)
{
    return method == VKC_ENCALGO_RC4_40 || method == VKC_ENCALGO_RC4_V2 ||
           method == VKC_ENCALGO_RC4_CF;
}

static int is_aes256_method(int method)
{
    return method == VKC_ENCALGO_AES256_R5 || method == VKC_ENCALGO_AES256_R6;
}

/* The method of the standard security handler with the stream and string
 * methods and the key length in the props; 0 when it is not supported. */
static int standard_method(qev *q, const encdict *d)
{
    qev_props *p = &q->src->props;
    if (!d->has_r) qev_error(q, 4366, "R", "encrypt");
    if (!d->has_o) qev_error(q, 4366, "O", "encrypt");
    if (!d->has_u) qev_error(q, 4366, "U", "encrypt");
    if (!d->has_p) qev_error(q, 4366, "P", "encrypt");
    if (d->v == 1) p->keylength = 40;

    /* Revisions 5 and 6 carry 48-byte /O and /U and 32-byte /OE and /UE;
     * the older ones a 32-byte /O. */
    int r56 = d->r == 5 || d->r == 6;
    if (r56 && (d->olen != 48 || d->ulen != 48 || d->oelen != 32 || d->uelen != 32)) return 0;
    if (!(d->v == 5 && r56) && d->olen != 32) return 0;
    if (p->keylength < 40 || p->keylength > 256) return 0;

    int method;
    int stm = 2, str = 2;
    if ((d->v == 1 && (d->r == 2 || d->r == 3)) || (d->v == 2 && d->r == 2 && p->keylength == 40)) {
        method = VKC_ENCALGO_RC4_40;
    } else if (d->v == 2 && d->r == 3) {
        method = VKC_ENCALGO_RC4_V2;
    } else if ((d->r == 5 && d->v != 1) || (d->v == 4 && d->r == 4) || (d->v == 5 && d->r == 6)) {
        char cfm[64];
        int found = enc_lookup_name(q, "CF", "StdCF", "CFM", cfm, sizeof cfm);
        if (found == 0) {
            method = VKC_ENCALGO_RC4_CF;
        } else if (found < 0) {
            return 0;
        } else if (d->v == 5) {
            method = d->r == 6 ? VKC_ENCALGO_AES256_R6 : VKC_ENCALGO_AES256_R5;
            p->keylength = 256;
        } else if (strcmp(cfm, pdf_names[QEV_N_AESV2]) == 0) {
            method = VKC_ENCALGO_AES128;
            p->keylength = 128;
        } else if (strcmp(cfm, pdf_names[QEV_N_V2]) == 0) {
            method = VKC_ENCALGO_RC4_CF;
        } else {
            return 0;
        }
        if (found > 0) {
            const char *keys[2] = {"StmF", "StrF"};
            int *out[2] = {&stm, &str};
            for (int i = 0; i < 2; i++) {
                char name[64];
                int f = enc_lookup_name(q, keys[i], NULL, NULL, name, sizeof name);
                if (f <= 0 || strcmp(name, pdf_names[QEV_N_Identity]) == 0)
                    *out[i] = 1;
                else if (strcmp(name, pdf_names[QEV_N_StdCF]) == 0)
                    *out[i] = 2;
                else
                    return 0;
            }
        }
        /* The crypt filter V2 is RC4 with a 128-bit key unless /Length says
         * otherwise; revision 4 does not need /Length. */
        if (method == VKC_ENCALGO_RC4_CF && !d->length_given) p->keylength = 128;
    } else {
        return 0;
    }

    /* RC4 keys have 40 to 128 bits, AES-256 belongs to revisions 5 and 6
     * only, and the values must fit what the revision derives keys from. */
    if (is_rc4_method(method) && p->keylength > 128) return 0;
    if (r56 != is_aes256_method(method)) return 0;
    vkc_encrypt_values values = {d->u, d->ulen, d->ue, d->uelen, d->o, d->olen,
                                 d->oe, d->oelen, d->perms, d->permslen};
    if (!vkc_crypt_values_supported(d->r, p->keylength / 8, &values)) return 0;

    p->encrypt_method = method;
    p->stream_method = stm;
    p->string_method = str;
    return 1;
}

/* ---- public-key security handler ---- */

#define QEV_MAX_RECIPIENTS 100000

typedef struct certsec_cbdata_s {
    qev *q;
    qev_source *src;
    int subfilter;
    const qev_certsec *certsec;
} certsec_cbdata;

/* Entry i of the recipient list becomes the current token; 0 when there is
 * no such string. */
static int goto_recipient(qev *q, int subfilter, unsigned i)
{
    int found = subfilter == 3 ? enc_lookup(q, "CF", "DefaultCryptFilter", "Recipients")
                               : enc_lookup(q, "Recipients", NULL, NULL);
    if (!found || qev_src_ctok(q) != QEV_T_ARRBEG) return 0;
    if (!qev_src_search_arr(q, (int) i)) return 0;
    return qev_src_ctok(q) == QEV_T_STRING;
}

static void recipients_exceeded(vkc_core *core)
{
    vkc_error(core, 4391, vkc_errprintf(core, "%d", QEV_MAX_RECIPIENTS), NULL, NULL, NULL);
}

/* The file key of the public-key security handler: the seed from the first
 * recipient entry the digital ID opens, digested with all entries. */
static int qev_crypt_certsec_cb(vkc_core *core, void *opaque, int keylen, int plainmeta,
                                unsigned char *key, int *permissions)
{
    certsec_cbdata *cb = (certsec_cbdata *) opaque;
    qev *q = cb->q;
    VKC_ASSERT(core, cb->subfilter >= 1 && cb->subfilter <= 3);
    VKC_ASSERT(core, keylen >= 1 && keylen <= 32);
    unsigned char seed[20];
    volatile int found = 0;
    volatile int perms = 0;
    vkc_bs *volatile entry = vkc_bs_new(core);
    VKC_TRY(core)
    {
        for (unsigned i = 0;; i++) {
            if (i >= QEV_MAX_RECIPIENTS) recipients_exceeded(core);
            if (!goto_recipient(q, cb->subfilter, i)) break;
            vkc_bs_rewrite(entry);
            vkc_bs_write(entry, qev_src_sval(q), qev_src_sval_len(q));
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\tTrying recipient entry %u\n", i);
            if (vkc_logg_is_enabled(core, 5, VKC_LC_QEV))
                vkc_logg_hexdump(core, "recipient", "\t", vkc_bs_get_cptr(entry), entry->len);
            int pw = 0;
            if (cb->certsec->decrypt(cb->certsec->context, (const unsigned char *) vkc_bs_get_cptr(entry),
                                     entry->len, seed, &pw)) {
                vkc_logg_cond(core, 1, VKC_LC_QEV,
                              "\tSuccessfully retrieved seed from recipient entry %u\n", i);
                perms = pw;
                found = 1;
                break;
            }
        }
        if (found) {
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256_CTX c256;
            SHA_CTX c1;
            int wide = keylen == 32;
            vkc_logg_cond(core, 1, VKC_LC_QEV, wide ? "\tComputing encryption key with SHA-256 function\n"
                                                    : "\tComputing encryption key with SHA-1 function\n");
            if (wide) {
                SHA256_Init(&c256);
                SHA256_Update(&c256, seed, sizeof seed);
            } else {
                SHA1_Init(&c1);
                SHA1_Update(&c1, seed, sizeof seed);
            }
            for (unsigned i = 0;; i++) {
                if (i >= QEV_MAX_RECIPIENTS) recipients_exceeded(core);
                if (!goto_recipient(q, cb->subfilter, i)) break;
                if (wide)
                    SHA256_Update(&c256, qev_src_sval(q), qev_src_sval_len(q));
                else
                    SHA1_Update(&c1, qev_src_sval(q), qev_src_sval_len(q));
            }
            static const unsigned char ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            if (wide) {
                if (plainmeta) SHA256_Update(&c256, ff, 4);
                SHA256_Final(digest, &c256);
            } else {
                if (plainmeta) SHA1_Update(&c1, ff, 4);
                SHA1_Final(digest, &c1);
            }
            VKC_ASSERT(core, keylen <= (wide ? SHA256_DIGEST_LENGTH : SHA_DIGEST_LENGTH));
            memcpy(key, digest, (size_t) keylen);
            OPENSSL_cleanse(digest, sizeof digest);
            OPENSSL_cleanse(&c256, sizeof c256);
            OPENSSL_cleanse(&c1, sizeof c1);
            vkc_logg_cond(core, 5, VKC_LC_QEV, "\tComputed PDF encryption key of length %d\n", keylen);
        }
    }
    if (VKC_CATCH(core)) {
        OPENSSL_cleanse(seed, sizeof seed);
        vkc_bs_delete(entry);
        vkc_rethrow(core);
    }
    OPENSSL_cleanse(seed, sizeof seed);
    vkc_bs_delete(entry);
    *permissions = perms;
    return found;
}

/* The method of the public-key security handler (-1 when the combination
 * is not recognised), with the key length and the metadata flag. */
static int pubkey_method(qev *q, const encdict *d)
{
    qev_props *p = &q->src->props;
    int sf = p->subfilter;
    if (sf == 0) vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tunknown /SubFilter in /Encrypt dictionary\n");
    int method = -1;
    if (d->v == 4 || d->v == 5) {
        char cfm[64];
        int found = enc_lookup_name(q, "CF", "DefaultCryptFilter", "CFM", cfm, sizeof cfm);
        if (d->v == 5 && found > 0 && strcmp(cfm, "AESV3") == 0 && sf == 3) {
            method = VKC_ENCALGO_PK_AES256;
            p->keylength = 256;
        } else if (d->v == 4 && found > 0 && sf == 3) {
            if (strcmp(cfm, pdf_names[QEV_N_V2]) == 0)
                method = VKC_ENCALGO_PK_RC4_CF;
            else if (strcmp(cfm, pdf_names[QEV_N_AESV2]) == 0)
                method = VKC_ENCALGO_PK_AES128;
            if (method != -1) p->keylength = 128;
        }
        if (enc_lookup(q, "CF", "DefaultCryptFilter", "EncryptMetadata") &&
            qev_src_ctok(q) == QEV_T_FALSE)
            p->plainmeta = 1;
    } else if (d->v == 2 && p->keylength >= 40 && p->keylength <= 128 && (sf == 1 || sf == 2)) {
        method = VKC_ENCALGO_PK_RC4;
    }
    return method;
}

static void drop_crypt_state(qev *q)
{
    qev_source *s = q->src;
    if (s->cryptdata != NULL) vkc_cryptdata_delete(q->core, s->cryptdata);
    s->cryptdata = NULL;
    vkc_cryptctx_delete(s->cryptctx);
    s->cryptctx = NULL;
    vkc_free(q->core, s->cryptbuf);
    s->cryptbuf = NULL;
    s->cryptbuf_size = 0;
    if (s->docid != NULL) vkc_bs_delete(s->docid);
    s->docid = NULL;
}

/* Everything after reading the dictionary: the handler's method, the key
 * and the access.  0 for an unsupported method of the standard handler. */
static int setup_keys(qev *q, const encdict *d, const char *password, const qev_certsec *certsec)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    qev_props *p = &s->props;

    switch (d->handler) {
    case HANDLER_APS:
        p->encrypt_method = VKC_ENCALGO_APS;
        p->unsupported = 1;
        break;
    case HANDLER_EBX:
        p->encrypt_method = VKC_ENCALGO_EBX;
        p->unsupported = 1;
        break;
    case HANDLER_UNKNOWN:
        p->unsupported = 1;
        break;
    case HANDLER_PUBKEY: {
        p->unsupported = 1;
        int method = pubkey_method(q, d);
        if (method == -1) break;
        p->encrypt_method = method;
        p->unsupported = 0;
        p->stream_method = 2;
        p->string_method = 2;
        if (certsec == NULL) break;
        /* The layer that holds the digital ID of the open call hands its
         * decryption down through this record. */
        certsec_cbdata cb = {q, s, p->subfilter, certsec};
        s->cryptdata = vkc_init_decrypt_callback(core, p->keylength / 8, qev_crypt_certsec_cb, &cb,
                                                 p->plainmeta, p->attachments_only, s->encrypt_num,
                                                 s->encrypt_gen, method);
        if (s->cryptdata != NULL) p->permissions = vkc_encrypt_get_permissions(s->cryptdata);
        break;
    }
    default: {
        if (!standard_method(q, d)) {
            p->encrypt_method = -1;
            p->unsupported = 1;
            vkc_set_errmsg(core, 4224, s->filename, vkc_errprintf(core, "%d", d->v),
                           vkc_errprintf(core, "%d", d->r), NULL);
            return 0;
        }
        vkc_encrypt_values values = {d->u, d->ulen, d->ue, d->uelen, d->o, d->olen,
                                     d->oe, d->oelen, d->perms, d->permslen};
        int keylen = p->keylength / 8;
        p->empty_owner_pw = vkc_empty_owner(core, d->r, keylen, &values, d->p, s->docid, p->plainmeta);
        p->empty_user_pw = vkc_empty_user(core, d->r, keylen, &values, d->p, s->docid, p->plainmeta);
        s->cryptdata = vkc_init_decrypt(core, password, d->r, keylen, &values, d->p, s->docid,
                                        p->plainmeta, p->attachments_only, s->encrypt_num,
                                        s->encrypt_gen, p->encrypt_method);
        p->unsupported = 0;
        break;
    }
    }

    if (s->cryptdata != NULL) {
        if (p->attachments_only) {
            p->access = QEV_ACCESS_ATTACHMENTS;
        } else {
            s->cryptctx = vkc_cryptctx_new(core);
            p->access = vkc_master_access(s->cryptdata) ? QEV_ACCESS_MASTER : QEV_ACCESS_USER;
        }
    } else if (p->attachments_only) {
        if (password != NULL && *password != 0) qev_error(q, 4542, NULL, NULL);
        /* The document's own content is readable, but nothing has shown
         * the owner password: the permissions of /P apply. */
        p->access = QEV_ACCESS_USER;
    }
    return 1;
}

int qev_src_setup_decrypt_params(qev *q, const char *password, const qev_certsec *certsec)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    qev_props *p = &s->props;

    /* A rebuild that repaired object streams may have run the set-up
     * already; it starts from scratch. */
    drop_crypt_state(q);
    read_docid(q);
    p->attachments_only = 0;
    p->plainmeta = 0;
    if (!qev_src_loc_valid(&s->encrypt_loc)) {
        p->access = QEV_ACCESS_PLAIN;
        p->encrypt_method = 0;
        p->unsupported = 0;
        p->keylength = 0;
        p->permissions = -4;
        p->subfilter = 0;
        p->empty_owner_pw = 1;
        p->empty_user_pw = 1;
        p->plainmeta = 1;
        return 1;
    }

    p->access = QEV_ACCESS_NONE;
    p->encrypt_method = -1;
    p->unsupported = 0;
    p->keylength = 40;
    p->permissions = 0;
    p->subfilter = 0;
    p->empty_owner_pw = 0;
    p->empty_user_pw = 0;
    p->stream_method = 1;
    p->string_method = 1;

    s->cryptbuf = (unsigned char *) vkc_malloc(core, 1000, "zorv_qev_src_setup_decrypt_params");
    s->cryptbuf_size = 1000;
    encdict *volatile d = (encdict *) vkc_calloc(core, sizeof(encdict), "zorv_qev_src_setup_decrypt_params");
    volatile int result = 0;
    qev_src_disable_crypt(q);
    VKC_TRY(core)
    {
        read_encdict(q, d);
        qev_src_enable_crypt(q);
        result = setup_keys(q, d, password, certsec);
    }
    if (VKC_CATCH(core)) {
        qev_src_enable_crypt(q);
        OPENSSL_cleanse(d, sizeof(encdict));
        vkc_free(core, d);
        vkc_rethrow(core);
    }
    OPENSSL_cleanse(d, sizeof(encdict));
    vkc_free(core, d);
    vkc_logg_cond(core, 1, VKC_LC_QEV,
                  "\tencryption: method %d, key length %d, access %d, streams %d, strings %d\n",
                  p->encrypt_method, p->keylength, p->access, p->stream_method, p->string_method);
    return result;
}

int qev_src_streams_aes(qev *q)
{
    qev_props *pr = qev_src_get_props(q);
    if (pr == NULL || pr->stream_method != 2) return 0;
    switch (pr->encrypt_method) {
    case 4: case 6: case 9: case 10: case 11:
        return 1;
    default:
        return 0;
    }
}

vkc_cryptdata *qev_src_get_cryptdata(qev *q)
{
    return q->src != NULL ? q->src->cryptdata : NULL;
}

int qev_src_begin_decrypt(qev *q, vkc_cryptctx *ctx, const unsigned char *data, int64_t length)
{
    qev_source *s = q->src;
    int64_t id = s->curr_id;
    int gen = qev_xref_get_type(q, id, -1) == QEV_XE_FILE ? qev_xref_get_gen(q, id) : 0;
    return vkc_begin_decrypt(ctx, s->cryptdata, id, gen, data, length);
}
