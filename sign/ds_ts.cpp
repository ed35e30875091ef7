/* Time stamps: the time-stamp option blocks, the RFC 3161 request and
 * response exchange with a time-stamp authority (request with nonce,
 * status, imprint and nonce checks, verification of the token's signature,
 * version and policy) and the signature time stamp added to a CMS signer.
 * Owns the blocks' transports.  Calls the network transport, the crypto
 * utilities, OpenSSL and the core. */
#include <string.h>

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>

#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "ds_ts"

/* PKIStatus names, by value. */
static const char *const ts_status_names[] = {
    "granted", "granted with modifications", "rejected", "waiting", "revocation warning", "revoked",
};

/* failInfo bits in the order they name a failure. */
static const struct {
    int bit;
    const char *text;
} ts_failure_infos[] = {
    {0, "unrecognized or unsupported algorithm identifier"},
    {2, "transaction not permitted or supported"},
    {5, "the data submitted has the wrong format"},
    {14, "the TSA's time source is not available"},
    {15, "the requested TSA policy is not supported by the TSA"},
    {16, "the requested extension is not supported by the TSA"},
    {17, "the additional information requested could not be understood or is not available"},
    {25, "the request cannot be handled due to system failure"},
};

/* Texts of the unit's own in messages. */
static const char *const ts_texts[] = {
    "unspecified",
    "failure info: '%s', status string: '%s'",
    "failure info: '%s'",
    "response carries no timestamp token",
};
#define TS_TEXT_UNSPECIFIED 0
#define TS_TEXT_FAILURE_STRING 1
#define TS_TEXT_FAILURE 2
#define TS_TEXT_NO_TOKEN 3

#define TS_NONCE_BYTES 8

// Zeroes every field, then sets critical to 1 and hash to 2; cleanup calls this again, so a
// cleaned block is back at these defaults and can be reused.
void ds_ts_init_tsopts(ds_ts_opts *block)
{
    memset(block, 0, sizeof *block);
    block->critical = 1;
    block->hash = 2;
}

// Releases the block's transport and policy text, then resets the whole block so no stale pointer
// is left behind.
void ds_ts_cleanup_tsopts(vkc_core *core, ds_ts_opts *block)
{
    ntwk_transport_delete(core, block->transport);
    vkc_free(core, block->policy);
    ds_ts_init_tsopts(block);
}

// Digest function for a ds_digest_rec whose data is an ASN1_OCTET_STRING: hashes the string's
// contents with rec->md into rec->out. A failed digest sets outlen to 0, which exchange treats as
// failure.
void ds_digest_octet_string(vkc_core *core, ds_digest_rec *rec)
{
    const ASN1_OCTET_STRING *os = (const ASN1_OCTET_STRING *)rec->data;
    VKC_ASSERT(core, os != NULL && rec->md != NULL);
    if (!EVP_Digest(ASN1_STRING_get0_data(os), (size_t)ASN1_STRING_length(os), rec->out,
                    &rec->outlen, rec->md, NULL))
        rec->outlen = 0;
}

/* ---- the exchange ---- */

/* Everything one exchange allocates, freed on every path (also when a
 * raise crosses the exchange). */
typedef struct ts_exchange_s {
    // Parsed from block->policy; NULL when no policy is configured, which also skips the policy
    // check in verify_token.
    ASN1_OBJECT *policy;
    ASN1_INTEGER *nonce;
    TS_REQ *req;
    // DER of the request, allocated by i2d_TS_REQ.
    unsigned char *reqder;
    vkc_bs reply;
    // Set only once reply has been booted, so exchange_free shuts the buffer down only when it
    // exists.
    int reply_up;
    TS_RESP *resp;
    // DER of the token; on success it is handed to the caller and set to NULL here.
    unsigned char *token;
    int tokenlen;
} ts_exchange;

// The OpenSSL free calls accept NULL, so this works after a failure at any step. The final memset
// makes a second call harmless.
static void exchange_free(ts_exchange *x)
{
    ASN1_OBJECT_free(x->policy);
    ASN1_INTEGER_free(x->nonce);
    TS_REQ_free(x->req);
    OPENSSL_free(x->reqder);
    if (x->reply_up) vkc_bs_shutdown(&x->reply);
    TS_RESP_free(x->resp);
    OPENSSL_free(x->token);
    memset(x, 0, sizeof *x);
}

/* A random positive nonce below 2^64: leading zero bytes are dropped. */
static int create_nonce(sigparms *sp, ts_exchange *x)
{
    unsigned char buf[TS_NONCE_BYTES];
    if (RAND_bytes(buf, sizeof buf) != 1) {
        cu_ossl_set_errmsg(sp->cu, "digsig_ts_create_nonce", "RAND_bytes");
        return 0;
    }
    // Counts leading zero bytes but always keeps the last byte. For 00 00 3A ... the value is
    // built from the last six bytes; for eight zero bytes it is the single byte 0.
    int skip = 0;
    while (skip < TS_NONCE_BYTES - 1 && buf[skip] == 0) skip++;
    // BN_bin2bn reads the bytes as an unsigned big-endian number, so the nonce is never negative.
    BIGNUM *bn = BN_bin2bn(buf + skip, TS_NONCE_BYTES - skip, NULL);
    OPENSSL_cleanse(buf, sizeof buf);
    if (bn != NULL) x->nonce = BN_to_ASN1_INTEGER(bn, NULL);
    BN_free(bn);
    if (x->nonce == NULL) {
        cu_ossl_set_errmsg(sp->cu, "digsig_ts_create_nonce", "BN_to_ASN1_INTEGER");
        return 0;
    }
    return 1;
}

// Builds a version 1 request with the imprint of rec's digest, the optional policy, the nonce from
// create_nonce and certReq set. The OpenSSL set calls store copies, so the local imprint and
// algorithm are freed on both outcomes, while x->req is left for exchange_free.
static int create_query(sigparms *sp, ds_digest_rec *rec, ts_exchange *x)
{
    const char *step = "digsig_ts_create_query";
    x->req = TS_REQ_new();
    if (x->req == NULL || !TS_REQ_set_version(x->req, 1)) {
        cu_ossl_set_errmsg(sp->cu, step, x->req == NULL ? "TS_REQ_new" : "TS_REQ_set_version");
        return 0;
    }
    TS_MSG_IMPRINT *mi = TS_MSG_IMPRINT_new();
    X509_ALGOR *alg = X509_ALGOR_new();
    // The algorithm is the OID of rec->md with an explicit NULL parameter. check_imprint_nonce
    // accepts the echoed algorithm only with an absent or NULL parameter.
    int ok = mi != NULL && alg != NULL &&
             X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_type(rec->md)), V_ASN1_NULL, NULL) &&
             TS_MSG_IMPRINT_set_algo(mi, alg) &&
             TS_MSG_IMPRINT_set_msg(mi, rec->out, (int)rec->outlen) &&
             TS_REQ_set_msg_imprint(x->req, mi);
    X509_ALGOR_free(alg);
    TS_MSG_IMPRINT_free(mi);
    if (!ok) {
        cu_ossl_set_errmsg(sp->cu, step, "TS_REQ_set_msg_imprint");
        return 0;
    }
    if (x->policy != NULL && !TS_REQ_set_policy_id(x->req, x->policy)) {
        cu_ossl_set_errmsg(sp->cu, step, "TS_REQ_set_policy_id");
        return 0;
    }
    if (!TS_REQ_set_nonce(x->req, x->nonce)) {
        cu_ossl_set_errmsg(sp->cu, step, "TS_REQ_set_nonce");
        return 0;
    }
    // certReq asks the authority to put its certificate in the token, which lets
    // PKCS7_get0_signers in verify_token find the signer.
    if (!TS_REQ_set_cert_req(x->req, 1)) {
        cu_ossl_set_errmsg(sp->cu, step, "TS_REQ_set_cert_req");
        return 0;
    }
    return 1;
}

/* 11108 when the reply is not even a SEQUENCE of the right shape (a
 * server speaking another protocol), else 11102. */
static void report_undecodable(vkc_core *core, const char *url)
{
    // Relies on exchange clearing the error queue just before d2i_TS_RESP, so the first and last
    // entries come from this decode only.
    unsigned long first = ERR_peek_error();
    unsigned long last = ERR_peek_last_error();
    int other = ERR_GET_LIB(first) == ERR_LIB_ASN1 && ERR_GET_REASON(first) == ASN1_R_WRONG_TAG &&
                ERR_GET_LIB(last) == ERR_LIB_ASN1 &&
                ERR_GET_REASON(last) == ERR_R_NESTED_ASN1_ERROR;
    char text[121];
    vkc_ossl_log_error(core, text, sizeof text);
    vkc_set_errmsg(core, other ? 11108 : 11102, url, text, NULL, NULL);
}

/* 1 when the status lets the exchange go on. */
static int check_status(vkc_core *core, ntwk_transport *t, TS_RESP *resp)
{
    const char *url = ntwk_get_transport_url(t);
    TS_STATUS_INFO *si = TS_RESP_get_status_info(resp);
    long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(si));
    // Granted, with or without modifications, lets the exchange continue and needs no message.
    if (status == TS_STATUS_GRANTED || status == TS_STATUS_GRANTED_WITH_MODS) return 1;
    // Only the values 2 to 5 index ts_status_names. Any other value, such as -1 or 6, is reported
    // by number with 11103.
    if (status < TS_STATUS_REJECTION || status > TS_STATUS_REVOCATION_NOTIFICATION) {
        char num[32];
        snprintf(num, sizeof num, "%ld", status);
        vkc_set_errmsg(core, 11103, url, num, NULL, NULL);
        return 0;
    }
    // Reports the first set failInfo bit in table order. For example, with bits 5 and 15 set it
    // reports the wrong-format text. With no failInfo, or none of the listed bits set, it stays
    // unspecified.
    const char *failure = ts_texts[TS_TEXT_UNSPECIFIED];
    const ASN1_BIT_STRING *fi = TS_STATUS_INFO_get0_failure_info(si);
    for (size_t i = 0; fi != NULL && i < sizeof ts_failure_infos / sizeof ts_failure_infos[0]; i++) {
        if (ASN1_BIT_STRING_get_bit(fi, ts_failure_infos[i].bit)) {
            failure = ts_failure_infos[i].text;
            break;
        }
    }
    const STACK_OF(ASN1_UTF8STRING) *texts = TS_STATUS_INFO_get0_text(si);
    unsigned char *utf8 = NULL;
    // Only the first status string is shown. A string that will not convert is dropped and its
    // errors cleared, which leaves the failure-only message.
    if (texts != NULL && sk_ASN1_UTF8STRING_num(texts) > 0) {
        if (ASN1_STRING_to_UTF8(&utf8, sk_ASN1_UTF8STRING_value(texts, 0)) <= 0) {
            OPENSSL_free(utf8);
            utf8 = NULL;
            ERR_clear_error();
        }
    }
    char *desc = utf8 != NULL ? vkc_errprintf(core, ts_texts[TS_TEXT_FAILURE_STRING], failure,
                                              (const char *)utf8)
                              : vkc_errprintf(core, ts_texts[TS_TEXT_FAILURE], failure);
    OPENSSL_free(utf8);
    vkc_set_errmsg(core, 11104, ntwk_get_purpose(t), url, ts_status_names[status], desc);
    return 0;
}

/* Imprint and nonce of the token against the request.  Neither needs any
 * trust in the authority, so they are checked even when the token's
 * signature is not verified. */
static int check_imprint_nonce(vkc_core *core, const char *url, TS_TST_INFO *tst, TS_REQ *req)
{
    TS_MSG_IMPRINT *want = TS_REQ_get_msg_imprint(req);
    TS_MSG_IMPRINT *got = TS_TST_INFO_get_msg_imprint(tst);
    X509_ALGOR *wa = TS_MSG_IMPRINT_get_algo(want);
    X509_ALGOR *ga = got != NULL ? TS_MSG_IMPRINT_get_algo(got) : NULL;
    // The algorithm OIDs must match and neither side may carry a parameter other than NULL. Only
    // then are the digests compared, for equal length and equal bytes.
    int same = ga != NULL && OBJ_cmp(wa->algorithm, ga->algorithm) == 0;
    const X509_ALGOR *algs[2] = {wa, ga};
    for (int i = 0; same && i < 2; i++)
        if (algs[i]->parameter != NULL && ASN1_TYPE_get(algs[i]->parameter) != V_ASN1_NULL) same = 0;
    if (same) {
        ASN1_OCTET_STRING *wd = TS_MSG_IMPRINT_get_msg(want);
        ASN1_OCTET_STRING *gd = TS_MSG_IMPRINT_get_msg(got);
        same = gd != NULL && ASN1_STRING_length(wd) == ASN1_STRING_length(gd) &&
               memcmp(ASN1_STRING_get0_data(wd), ASN1_STRING_get0_data(gd),
                      (size_t)ASN1_STRING_length(wd)) == 0;
    }
    if (!same) {
        vkc_set_errmsg(core, 11110, url, NULL, NULL, NULL);
        return 0;
    }
    // A token without a nonce fails with 11105 and a different nonce with 11106. The nonce is
    // required because create_query always sends one.
    const ASN1_INTEGER *nonce = TS_TST_INFO_get_nonce(tst);
    if (nonce == NULL) {
        vkc_set_errmsg(core, 11105, url, NULL, NULL, NULL);
        return 0;
    }
    if (ASN1_INTEGER_cmp(nonce, TS_REQ_get_nonce(req)) != 0) {
        vkc_set_errmsg(core, 11106, url, NULL, NULL, NULL);
        return 0;
    }
    return 1;
}

/* Signature of the token against the trusted store, then version and
 * policy. */
static int verify_token(vkc_core *core, sigparms *sp, const char *url, ts_exchange *x,
                        ds_ts_opts *block)
{
    PKCS7 *token = TS_RESP_get_token(x->resp);
    // The token must name exactly one signer, found among its own certificates and sp->untrusted.
    // Zero or several signers give 11115 with the count.
    STACK_OF(X509) *signers = PKCS7_get0_signers(token, sp->untrusted, 0);
    int count = signers != NULL ? sk_X509_num(signers) : 0;
    if (count != 1) {
        sk_X509_free(signers);
        ERR_clear_error();
        char num[32];
        snprintf(num, sizeof num, "%d", count);
        vkc_set_errmsg(core, 11115, url, num, NULL, NULL);
        return 0;
    }
    X509 *signer = sk_X509_value(signers, 0);
    // Frees only the stack; the certificate stays owned by the token or by sp->untrusted.
    sk_X509_free(signers);
    // If the signer is not yet in sp->untrusted, it is added with its own reference so that later
    // chain building can find it.
    if (sk_X509_find(sp->untrusted, signer) < 0) {
        if (!X509_up_ref(signer) || !sk_X509_push(sp->untrusted, signer)) {
            cu_ossl_set_errmsg(sp->cu, "digsig_ts_verify_timestamp", "sk_X509_push");
            return 0;
        }
    }
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tTimestamp signed by '%s'\n",
                  cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(signer)));
    if (vkc_logg_is_enabled(core, 5, VKC_LC_DIGSIG)) cu_ossl_dump_x509(sp->cu, signer);

    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tVerifying timestamp response signature\n");
    TS_VERIFY_CTX *ctx = TS_VERIFY_CTX_new();
    if (ctx == NULL) {
        cu_ossl_set_errmsg(sp->cu, "digsig_ts_verify_timestamp", "TS_VERIFY_CTX_new");
        return 0;
    }
    /* The context frees what it is given: it gets its own references. */
    STACK_OF(X509) *pool = X509_chain_up_ref(sp->untrusted);
    int ok = X509_STORE_up_ref(sp->trusted) && pool != NULL;
    if (ok) {
        // OpenSSL checks only the signature; version, policy, imprint and nonce are checked by
        // this unit's own code.
        TS_VERIFY_CTX_set_flags(ctx, TS_VFY_SIGNATURE);
        TS_VERIFY_CTX_set_store(ctx, sp->trusted);
        TS_VERIFY_CTX_set_certs(ctx, pool);
        // crlneeded is cleared only for the token's verification and set to 1 afterwards.
        sp->crlneeded = 0;
        ok = TS_RESP_verify_token(ctx, token);
        sp->crlneeded = 1;
    } else {
        // If either reference could not be taken, the pool is freed here, because the context
        // never received it.
        sk_X509_pop_free(pool, X509_free);
    }
    TS_VERIFY_CTX_free(ctx);
    if (!ok) {
        char text[121];
        vkc_ossl_log_error(core, text, sizeof text);
        vkc_set_errmsg(core, 11114, url, text, NULL, NULL);
        return 0;
    }

    TS_TST_INFO *tst = TS_RESP_get_tst_info(x->resp);
    long version = TS_TST_INFO_get_version(tst);
    // Only version 1 tokens are accepted; any other fails with 11113, which carries the version
    // number.
    if (version != 1) {
        char num[32];
        snprintf(num, sizeof num, "%ld", version);
        vkc_set_errmsg(core, 11113, num, url, NULL, NULL);
        return 0;
    }
    // The policy is checked only when one was configured. A missing policy gives 11111. A
    // different one gives 11112 with the token's OID in numeric form and the configured text.
    if (x->policy != NULL) {
        ASN1_OBJECT *got = TS_TST_INFO_get_policy_id(tst);
        if (got == NULL) {
            vkc_set_errmsg(core, 11111, url, NULL, NULL, NULL);
            return 0;
        }
        if (OBJ_cmp(got, x->policy) != 0) {
            char oid[129];
            OBJ_obj2txt(oid, sizeof oid, got, 1);
            vkc_set_errmsg(core, 11112, url, oid, block->policy, NULL);
            return 0;
        }
    }
    return 1;
}

/* Steps of the exchange up to a token in x->token; 1 or 0. */
static int exchange(vkc_core *core, sigparms *sp, ds_digest_rec *rec, ds_ts_opts *block,
                    ts_exchange *x)
{
    // Order matters: the nonce and digest must exist before create_query, and the status must be
    // granted before the token is read. Signature checks run only when sp->validate is nonzero,
    // while imprint and nonce are always checked. Everything allocated lives in x so the caller
    // frees it on every outcome.
    ntwk_transport *t = block->transport;
    const char *url = ntwk_get_transport_url(t);
    if (block->policy != NULL) {
        x->policy = OBJ_txt2obj(block->policy, 0);
        if (x->policy == NULL) {
            char text[121];
            vkc_ossl_log_error(core, text, sizeof text);
            vkc_set_errmsg(core, 11018, block->policy, "policy", text, NULL);
            return 0;
        }
    }
    if (!create_nonce(sp, x)) return 0;
    // Reset so that a digest which fails without writing outlen is still caught below.
    rec->outlen = 0;
    ds_create_digest(core, rec);
    if (rec->outlen == 0) {
        cu_ossl_set_errmsg(sp->cu, "digsig_ts_create_query", "EVP_Digest");
        return 0;
    }
    if (!create_query(sp, rec, x)) return 0;
    if (vkc_logg_is_enabled(core, 5, VKC_LC_DIGSIG))
        cu_ossl_log_ts_req(sp->cu, "\n---- Request to timestamp authority:\n", x->req,
                           "---- End of request to timestamp authority\n\n");
    // With x->reqder NULL, i2d_TS_REQ allocates the buffer and returns its length.
    int derlen = i2d_TS_REQ(x->req, &x->reqder);
    if (derlen <= 0) {
        char text[121];
        vkc_ossl_log_error(core, text, sizeof text);
        vkc_set_errmsg(core, 11101, text, NULL, NULL, NULL);
        return 0;
    }

    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tPosting timestamp request to %s\n", url);
    vkc_bs_boot(core, &x->reply);
    x->reply_up = 1;
    if (!ntwk_post(core, t, x->reqder, (size_t)derlen, &x->reply, 0)) return 0;

    const unsigned char *p = (const unsigned char *)vkc_bs_get_cptr(&x->reply);
    if (vkc_logg_is_enabled(core, 5, VKC_LC_DIGSIG))
        vkc_logg_hexdump(core, "Timestamp response", "\t", p, x->reply.len);
    // Clears older errors so report_undecodable sees only this decode's entries.
    ERR_clear_error();
    x->resp = d2i_TS_RESP(NULL, &p, (long)x->reply.len);
    if (x->resp == NULL) {
        report_undecodable(core, url);
        return 0;
    }
    if (vkc_logg_is_enabled(core, 2, VKC_LC_DIGSIG))
        cu_ossl_log_ts_resp(sp->cu, "\n---- Response from timestamp authority:\n", x->resp,
                            "---- End of response from timestamp authority\n\n");
    if (!check_status(core, t, x->resp)) return 0;

    /* A granted response must carry a token; a server that says otherwise
     * is refused like any undecodable reply. */
    PKCS7 *token = TS_RESP_get_token(x->resp);
    TS_TST_INFO *tst = TS_RESP_get_tst_info(x->resp);
    if (token == NULL || tst == NULL) {
        vkc_set_errmsg(core, 11102, url, ts_texts[TS_TEXT_NO_TOKEN], NULL, NULL);
        return 0;
    }
    if (sp->validate != 0) {
        if (!verify_token(core, sp, url, x, block)) return 0;
    }
    if (!check_imprint_nonce(core, url, tst, x->req)) return 0;

    // DER of the whole PKCS#7 token, allocated into x->token. On failure the pointer is reset so
    // exchange_free does not free it.
    x->tokenlen = i2d_PKCS7(token, &x->token);
    if (x->tokenlen <= 0) {
        x->token = NULL;
        cu_ossl_set_errmsg(sp->cu, "digsig_ts_get_token_der", "i2d_PKCS7");
        return 0;
    }
    ds_byte_range_log_sha1(core, "timestamp", x->token, (size_t)x->tokenlen);
    if (vkc_logg_is_enabled(core, 5, VKC_LC_DIGSIG))
        vkc_logg_hexdump(core, "Timestamp token PKCS#7", "\t", x->token, (size_t)x->tokenlen);
    return 1;
}

// Runs one exchange and hands the token's DER to the caller, who frees it with OPENSSL_free.
// Returns 1 with *token set, or 0 with *token NULL, *length 0 and an error message set.
int digsig_ts_get_token_der(vkc_core *core, sigparms *sp, ds_digest_rec *rec,
                            ds_ts_opts *block, unsigned char **token, size_t *length)
{
    VKC_ASSERT(core, block->transport != NULL && ntwk_get_transport_url(block->transport) != NULL);
    *token = NULL;
    *length = 0;
    ts_exchange x;
    memset(&x, 0, sizeof x);
    int ok = 0;
    VKC_TRY(core) { ok = exchange(core, sp, rec, block, &x); }
    // On a raise the exchange's allocations are freed before the raise continues upward.
    if (VKC_CATCH(core)) {
        exchange_free(&x);
        vkc_rethrow(core);
    }
    if (ok) {
        *token = x.token;
        *length = (size_t)x.tokenlen;
        // Ownership has moved to the caller, so exchange_free must not free the token.
        x.token = NULL;
    }
    exchange_free(&x);
    return ok;
}

// Time-stamps the signature value of the first signer only and stores the token as that signer's
// unsigned id-smime-aa-timeStampToken attribute. Returns 1, or 0 with an error message set.
int ds_ts_add_sigts(vkc_core *core, sigparms *sp, CMS_ContentInfo *cms)
{
    ds_ts_opts *block = sp->ts_sig;
    VKC_ASSERT(core, block != NULL && block->transport != NULL);
    STACK_OF(CMS_SignerInfo) *infos = CMS_get0_SignerInfos(cms);
    CMS_SignerInfo *si = infos != NULL && sk_CMS_SignerInfo_num(infos) > 0
                             ? sk_CMS_SignerInfo_value(infos, 0)
                             : NULL;
    if (si == NULL) {
        vkc_set_errmsg(core, 11005, NULL, NULL, NULL, NULL);
        return 0;
    }
    ds_digest_rec rec;
    memset(&rec, 0, sizeof rec);
    // The signature OCTET STRING is hashed with block->hash through ds_digest_octet_string, and
    // that digest becomes the request's message imprint.
    rec.data = CMS_SignerInfo_get0_signature(si);
    rec.fn = ds_digest_octet_string;
    rec.md = cu_ossl_hashtype_to_openssl_hash(sp->cu, block->hash);
    unsigned char *token = NULL;
    size_t length = 0;
    if (!digsig_ts_get_token_der(core, sp, &rec, block, &token, &length)) return 0;
    VKC_ASSERT(core, token != NULL && length > 0);
    ds_log_variable_cms_part(core, "timestamp token", length);
    // The add1 call copies the token bytes, so the buffer is freed on both outcomes.
    int ok = CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                                           token, (int)length);
    OPENSSL_free(token);
    if (!ok) {
        cu_ossl_set_errmsg(sp->cu, "ds_ts_add_sigts", "CMS_unsigned_add1_attr_by_NID");
        return 0;
    }
    return 1;
}
