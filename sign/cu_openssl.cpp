/* Crypto utilities around OpenSSL for a library object: key classification
 * (RSA, DSA, EC with the curve's internal number), digest lookup, PKCS#12
 * loading with the fallback for byte-wise encoded passwords and for legacy
 * encryption, OpenSSL error reporting, dumps and log lines through the log
 * sink, printable subject and time strings.  Owns no state of its own.
 * Calls the OpenSSL glue (vkx_ossl.cpp) and the core's files and logging. */
#include <string.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "cu_openssl"

/* OpenSSL curve identifiers and the internal numbers they map to: each row
 * maps first..last onto base..base+(last-first). */
static const struct {
    int first, last, base;
} curve_ranges[] = {
    {704, 716, 1},  {409, 415, 14}, {717, 734, 21}, {684, 690, 39}, {693, 697, 46},
    {700, 703, 51}, {735, 745, 55}, {749, 750, 66}, {921, 934, 68},
};

/* Curves that PDF readers of the common kind accept (the NIST curves). */
static const int acro_curves[] = {10, 12, 13, 14, 20, 25, 27, 30, 31, 33, 34, 35, 36, 37, 38};

#define CU_FIRST_BRAINPOOL 68
#define CU_LAST_BRAINPOOL 81
#define CU_ERRTEXT_MAX 120

static int curve_number(int nid)
{
    for (size_t i = 0; i < sizeof curve_ranges / sizeof curve_ranges[0]; i++)
        if (nid >= curve_ranges[i].first && nid <= curve_ranges[i].last)
            return curve_ranges[i].base + nid - curve_ranges[i].first;
    return 0;
}

int cu_ec_is_acro_curve(int number)
{
    for (size_t i = 0; i < sizeof acro_curves / sizeof acro_curves[0]; i++)
        if (acro_curves[i] == number) return 1;
    return 0;
}

int cu_ec_is_extended_curve(int number)
{
    return number >= CU_FIRST_BRAINPOOL && number <= CU_LAST_BRAINPOOL;
}

void cu_ossl_get_keytype(cu_cryptutl *cu, EVP_PKEY *key, cu_key_info *ki)
{
    (void)cu;
    cu_key_info_init(ki);
    if (key == NULL) return;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA2:
        ki->type = 1;
        ki->size = EVP_PKEY_get_bits(key);
        return;
    case EVP_PKEY_DSA:
    case EVP_PKEY_DSA1:
    case EVP_PKEY_DSA2:
    case EVP_PKEY_DSA3:
    case EVP_PKEY_DSA4:
        ki->type = 2;
        ki->size = EVP_PKEY_get_bits(key);
        return;
    case EVP_PKEY_EC: {
        ki->type = 3;
        const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(key);
        const EC_GROUP *group = ec != NULL ? EC_KEY_get0_group(ec) : NULL;
        /* OpenSSL recognises a known curve even in explicit parameters;
         * only a key that names its curve counts as a named curve. */
        int nid = group != NULL && (EC_GROUP_get_asn1_flag(group) & OPENSSL_EC_NAMED_CURVE)
                      ? EC_GROUP_get_curve_name(group)
                      : NID_undef;
        if (nid != NID_undef) {
            ki->size = curve_number(nid);
            ki->curve = OBJ_nid2sn(nid);
        }
        ERR_clear_error();
        return;
    }
    default:
        return;
    }
}

const EVP_MD *cu_ossl_hashtype_to_openssl_hash(cu_cryptutl *cu, int hash)
{
    switch (hash) {
    case 1:
        return EVP_sha1();
    case 2:
        return EVP_sha256();
    case 3:
        return EVP_sha384();
    case 4:
        return EVP_sha512();
    default:
        vkc_assert_failed(cu->core, VKC_UNIT, __LINE__);
    }
}

/* ---- PKCS#12 ---- */

/* The password's bytes read as ISO 8859-1 and written as UTF-8: OpenSSL
 * turns a UTF-8 password into BMP characters, so this yields the byte-wise
 * BMP form older tools used for non-ASCII passwords.  NULL when the memory
 * is short; the caller wipes and frees the result. */
static char *latin1_to_utf8(const char *pw)
{
    size_t n = strlen(pw);
    char *out = (char *)OPENSSL_malloc(2 * n + 1);
    if (out == NULL) return NULL;
    size_t j = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)pw[i];
        if (c < 0x80) {
            out[j++] = (char)c;
        } else {
            out[j++] = (char)(0xC0 | (c >> 6));
            out[j++] = (char)(0x80 | (c & 0x3F));
        }
    }
    out[j] = 0;
    return out;
}

static int has_high_bytes(const char *pw)
{
    for (; *pw; pw++)
        if ((unsigned char)*pw >= 0x80) return 1;
    return 0;
}

/* One PKCS12_parse under the given library context (NULL: the thread's
 * current one).  The context is switched for this thread only. */
static int parse_in_ctx(OSSL_LIB_CTX *ctx, PKCS12 *p12, const char *pw, EVP_PKEY **key, X509 **cert,
                        STACK_OF(X509) **ca)
{
    OSSL_LIB_CTX *prev = ctx != NULL ? OSSL_LIB_CTX_set0_default(ctx) : NULL;
    int ok = PKCS12_parse(p12, pw, key, cert, ca);
    if (ctx != NULL) OSSL_LIB_CTX_set0_default(prev);
    return ok;
}

static X509 *cert_to_default_ctx(X509 *cert)
{
    unsigned char *der = NULL;
    int n = i2d_X509(cert, &der);
    if (n <= 0) return NULL;
    const unsigned char *p = der;
    X509 *copy = d2i_X509(NULL, &p, n);
    OPENSSL_free(der);
    return copy;
}

/* Objects parsed under the private legacy context belong to its providers;
 * re-encoding them here binds them to the default context, so that they
 * work like any other key and certificate.  1 on success. */
static int move_to_default_ctx(EVP_PKEY **key, X509 **cert, STACK_OF(X509) **ca)
{
    if (*key != NULL) {
        PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(*key);
        EVP_PKEY *k = p8 != NULL ? EVP_PKCS82PKEY(p8) : NULL;
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (k == NULL) return 0;
        EVP_PKEY_free(*key);
        *key = k;
    }
    if (*cert != NULL) {
        X509 *c = cert_to_default_ctx(*cert);
        if (c == NULL) return 0;
        X509_free(*cert);
        *cert = c;
    }
    if (ca != NULL && *ca != NULL) {
        for (int i = 0; i < sk_X509_num(*ca); i++) {
            X509 *old = sk_X509_value(*ca, i);
            X509 *c = cert_to_default_ctx(old);
            if (c == NULL) return 0;
            /* sk_X509_set hands back the element it stored, not the one it
             * replaced: free the old one by the pointer taken before. */
            sk_X509_set(*ca, i, c);
            X509_free(old);
        }
    }
    return 1;
}

static void free_parsed(EVP_PKEY **key, X509 **cert, STACK_OF(X509) **ca)
{
    EVP_PKEY_free(*key);
    *key = NULL;
    X509_free(*cert);
    *cert = NULL;
    if (ca != NULL) {
        sk_X509_pop_free(*ca, X509_free);
        *ca = NULL;
    }
}

/* Parses with the password as given and, for a password with non-ASCII
 * bytes, in its byte-wise form; in the default context first, then in the
 * legacy one.  Returns 1 on success, 0 on failure, -1 when memory is short.
 * *broken is set when the byte-wise form succeeded. */
static int parse_pkcs12(PKCS12 *p12, const char *pw, EVP_PKEY **key, X509 **cert,
                        STACK_OF(X509) **ca, int *broken)
{
    OSSL_LIB_CTX *ctxs[2] = {NULL, vkc_ossl_get_legacy_libctx()};
    char *bytewise = NULL;
    if (pw != NULL && has_high_bytes(pw)) {
        bytewise = latin1_to_utf8(pw);
        if (bytewise == NULL) return -1;
    }
    int ok = 0;
    *broken = 0;
    for (int c = 0; c < 2 && !ok; c++) {
        if (c == 1 && ctxs[1] == NULL) break;
        ok = parse_in_ctx(ctxs[c], p12, pw, key, cert, ca);
        if (!ok && bytewise != NULL) {
            ok = parse_in_ctx(ctxs[c], p12, bytewise, key, cert, ca);
            *broken = ok;
        }
        if (ok && c == 1 && !move_to_default_ctx(key, cert, ca)) ok = 0;
        /* whatever a failed attempt left behind is not handed out */
        if (!ok) free_parsed(key, cert, ca);
    }
    if (bytewise != NULL) {
        OPENSSL_cleanse(bytewise, strlen(bytewise));
        OPENSSL_free(bytewise);
    }
    return ok;
}

int cu_ossl_load_pkcs12_file(cu_cryptutl *cu, const char *filename, const char *password,
                             EVP_PKEY **key, X509 **cert, STACK_OF(X509) **ca)
{
    vkc_core *core = cu->core;
    *key = NULL;
    *cert = NULL;
    if (ca != NULL) *ca = NULL;
    if (filename == NULL) {
        vkc_set_errmsg(core, 15003, "NULL", "", NULL, NULL);
        return 0;
    }
    vkc_file *volatile f = NULL;
    VKC_TRY(core) { f = vkc_fsearch_fopen(core, filename, NULL, "PKCS12 ", VKC_FILE_READ | VKC_FILE_BINARY); }
    if (VKC_CATCH(core)) return 0;
    if (f == NULL) return 0;

    BIO *volatile bio = NULL;
    VKC_TRY(core) { bio = vkc_ossl_bio_vkc_file_new(core, f); }
    if (VKC_CATCH(core) || bio == NULL) {
        vkc_fclose(f);
        cu_ossl_set_errmsg(cu, "zorv_cu_ossl_load_pkcs12_file", "BIO_new_fp");
        return 0;
    }

    char text[CU_ERRTEXT_MAX + 1];
    PKCS12 *p12 = d2i_PKCS12_bio(bio, NULL);
    BIO_free(bio);
    if (p12 == NULL) {
        vkc_ossl_log_error(core, text, sizeof text);
        vkc_set_errmsg(core, 15003, filename, text, NULL, NULL);
        return 0;
    }
    int broken = 0;
    int ok = parse_pkcs12(p12, password, key, cert, ca, &broken);
    PKCS12_free(p12);
    if (ok < 0) {
        ERR_clear_error();
        cu_ossl_memout(cu, "zorv_cu_ossl_load_pkcs12_file", 0);
        return 0;
    }
    if (!ok) {
        vkc_ossl_log_error(core, text, sizeof text);
        vkc_set_errmsg(core, 15004, filename, text, NULL, NULL);
        return 0;
    }
    if (broken)
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tWarning: PKCS#12 password was encoded with broken algorithm\n");
    ERR_clear_error();
    return 1;
}

/* ---- log sink ---- */

void cu_ossl_bio_log_push_prefix(cu_cryptutl *cu, const char *prefix, int level)
{
    vkc_ossl_bio_log_push_prefix(cu->log, prefix, level);
}

void cu_ossl_bio_log_pop_prefix(cu_cryptutl *cu, int level)
{
    vkc_ossl_bio_log_pop_prefix(cu->log, level);
}

static void dump_begin(cu_cryptutl *cu, const char *tag)
{
    vkc_ossl_bio_log_init_prefixed(cu->log, tag);
}

static void dump_end(cu_cryptutl *cu, const char *tag)
{
    (void)BIO_flush(cu->log);
    vkc_ossl_bio_log_finish_prefixed(cu->log, tag);
}

void cu_ossl_dump_crl(cu_cryptutl *cu, X509_CRL *crl)
{
    dump_begin(cu, "CRL");
    X509_CRL_print(cu->log, crl);
    dump_end(cu, "CRL");
}

void cu_ossl_dump_crls(cu_cryptutl *cu, STACK_OF(X509_CRL) *crls)
{
    for (int i = 0; i < sk_X509_CRL_num(crls); i++) cu_ossl_dump_crl(cu, sk_X509_CRL_value(crls, i));
}

void cu_ossl_dump_x509(cu_cryptutl *cu, X509 *cert)
{
    dump_begin(cu, "full certificate information");
    X509_print(cu->log, cert);
    dump_end(cu, "full certificate information");
}

void cu_ossl_dump_ocsp_request(cu_cryptutl *cu, OCSP_REQUEST *req)
{
    dump_begin(cu, "request to OCSP responder");
    OCSP_REQUEST_print(cu->log, req, 0);
    dump_end(cu, "request to OCSP responder");
}

void cu_ossl_dump_ocsp_response(cu_cryptutl *cu, OCSP_RESPONSE *resp)
{
    dump_begin(cu, "OCSP response information");
    OCSP_RESPONSE_print(cu->log, resp, 0);
    dump_end(cu, "OCSP response information");
}

void cu_ossl_log_x509_name(cu_cryptutl *cu, const char *prefix, const X509_NAME *name,
                           const char *suffix)
{
    vkc_logg(cu->core, "%s", prefix);
    X509_NAME_print_ex(cu->log, name, 0, XN_FLAG_RFC2253);
    vkc_logg(cu->core, "%s", suffix);
}

void cu_ossl_log_x509_name_der(cu_cryptutl *cu, const char *prefix, const unsigned char *der,
                               size_t length, const char *suffix)
{
    if (der == NULL || length == 0) {
        vkc_logg(cu->core, "\tEmpty DER X509 name\n");
        return;
    }
    const unsigned char *p = der;
    X509_NAME *name = d2i_X509_NAME(NULL, &p, (long)length);
    if (name == NULL) {
        ERR_clear_error();
        vkc_logg(cu->core, "\tUnable to parse DER X509 name\n");
        return;
    }
    cu_ossl_log_x509_name(cu, prefix, name, suffix);
    X509_NAME_free(name);
}

void cu_ossl_log_asn1_time(cu_cryptutl *cu, const char *prefix, const ASN1_TIME *t,
                           const char *suffix)
{
    vkc_logg(cu->core, "%s", prefix);
    ASN1_TIME_print(cu->log, t);
    vkc_logg(cu->core, "%s", suffix);
}

void cu_ossl_log_asn1_object(cu_cryptutl *cu, const char *prefix, const ASN1_OBJECT *obj,
                             const char *suffix)
{
    vkc_logg(cu->core, "%s", prefix);
    i2a_ASN1_OBJECT(cu->log, obj);
    vkc_logg(cu->core, "%s", suffix);
}

void cu_ossl_log_ts_req(cu_cryptutl *cu, const char *prefix, TS_REQ *req, const char *suffix)
{
    vkc_logg(cu->core, "%s", prefix);
    TS_REQ_print_bio(cu->log, req);
    vkc_logg(cu->core, "%s", suffix);
}

void cu_ossl_log_ts_resp(cu_cryptutl *cu, const char *prefix, TS_RESP *resp, const char *suffix)
{
    vkc_logg(cu->core, "%s", prefix);
    TS_RESP_print_bio(cu->log, resp);
    vkc_logg(cu->core, "%s", suffix);
}

void cu_ossl_log_ecdsa_sig(cu_cryptutl *cu, const char *prefix, const ECDSA_SIG *sig,
                           const char *suffix)
{
    const BIGNUM *r = NULL, *s = NULL;
    ECDSA_SIG_get0(sig, &r, &s);
    vkc_logg(cu->core, "%sr ", prefix);
    BN_print(cu->log, r);
    vkc_logg(cu->core, " s ");
    BN_print(cu->log, s);
    vkc_logg(cu->core, "%s", suffix);
}

/* ---- printable strings (in the core's transient message buffer) ---- */

static const char *bio_to_errbuf(cu_cryptutl *cu, BIO *mem)
{
    char *data = NULL;
    long n = mem != NULL ? BIO_get_mem_data(mem, &data) : 0;
    const char *text = vkc_errprintf(cu->core, "%.*s", (int)(n > 0 ? n : 0), data != NULL ? data : "");
    BIO_free(mem);
    return text;
}

const char *cu_ossl_get_subject_string(cu_cryptutl *cu, const X509_NAME *name)
{
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem != NULL) X509_NAME_print_ex(mem, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    return bio_to_errbuf(cu, mem);
}

const char *cu_ossl_get_time_string(cu_cryptutl *cu, const ASN1_GENERALIZEDTIME *t)
{
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem != NULL) ASN1_GENERALIZEDTIME_print(mem, t);
    return bio_to_errbuf(cu, mem);
}
