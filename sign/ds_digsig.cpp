/* Signature-parameter record (sigparms) of a library object: its message
 * table (11003-11307), initialisation, clean-up and the end of a signing
 * session; and the signature engine: key check, CMS and CAdES objects, size
 * estimate and the writer's signing callbacks.  Owns what the record holds
 * except the PKCS#11 module record.  Calls the crypto utilities, the PKCS#11
 * record (ds_smartcard.cpp), the core files and the core. */
#include <string.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "ds_digsig"

static const vkc_error_info ds_errors[] = {
    {0, 11003, "Could not find CRL issuer certificate in trusted and untrusted certificates"},
    {1, 11004, "Error adding signature data to CMS object ('$1')"},
    {0, 11005, "Error getting signer info from CMS signature data for timestamping"},
    {0, 11007, "Did not find signer certificate in PKCS#12 file"},
    {1, 11009, "Unsupported public key algorithm '$1' in certificate"},
    {2, 11010, "Not enough space reserved for signature contents (reserved $1 bytes, need $2 bytes)"},
    {0, 11014, "Digital ID contains unknown ECDSA curve"},
    {1, 11015, "Digital ID contains unsupported ECDSA curve '$1'"},
    {1, 11016, "Signature with ECDSA curve '$1' requires option 'conformance=extended'"},
    {2, 11017, "Digital ID contains unsupported $1 $2 key"},
    {3, 11018, "Couldn't parse OID value '$1' for option '$2' ('$3')"},
    {2, 11019, "Certificate verification failure for certificate with subject '$1': $2"},
    {2, 11020, "Couldn't load root certificates from certificate file '$1' ('$2')"},
    {2, 11021, "Couldn't load root certificates from certificate directory '$1' ('$2')"},
    {2, 11022, "Couldn't open intermediate certificate file '$1' ('$2')"},
    {2, 11023, "Couldn't load intermediate certificate file '$1' ('$2')"},
    {1, 11025, "Error in PKCS#11 operation ('$1')"},
    {0, 11028, "Loop detected in certificate chain"},
    {3, 11030, "Cannot load new PKCS#11 DLL '$1' while previously loaded DLL '$2' is still in use (reference count $3)"},
    {1, 11032, "Cannot load external DER-encoded certificate file '$1' for PKCS#11 signature"},
    {0, 11034, "More than one slot detected, need to specify option 'slotid' with option 'signercert'"},
    {1, 11036, "Maximum number of $1 concurrently active PKCS#11 slots exceeded"},
    {1, 11037, "Certificate '$1' is not yet valid"},
    {1, 11038, "Certificate '$1' has expired"},
    {1, 11039, "Certificate '$1' has invalid 'Not Before' value"},
    {1, 11040, "Certificate '$1' has invalid 'Not After' value"},
    {1, 11100, "Cannot create request for timestamp authority ('$1')"},
    {1, 11101, "Cannot create DER-encoded request for timestamp authority ('$1')"},
    {2, 11102, "Cannot parse DER-encoded response from timestamp authority '$1' ('$2')"},
    {2, 11103, "Timestamp authority '$1' returned unknown status code $2"},
    {4, 11104, "$1 request to '$2' failed with status '$3' ($4)"},
    {1, 11105, "Timestamp authority '$1' did not return nonce although it was requested"},
    {1, 11106, "Timestamp response nonce from '$1' differs from nonce in request"},
    {2, 11108, "Timestamp authority '$1' uses unsupported protocol ('$2')"},
    {0, 11109, "Signature timestamp is critical, but couldn't read usable URL of timestamp authority from timestamp extension in certificate"},
    {1, 11110, "Message imprint in timestamp from '$1' differs from imprint of request"},
    {1, 11111, "Timestamp response from '$1' does not include the security policy under which the timestamp token was created"},
    {3, 11112, "Security policy OID '$2' in response from timestamp authority '$1' differs from requested policy OID '$3'"},
    {2, 11113, "Unsupported protocol version $1 in timestamp response from '$2'"},
    {2, 11114, "Signature verification of timestamp from '$1' failed: $2"},
    {2, 11115, "There must be exactly one signer in the timestamp token from '$1' (got $2 signers)"},
    {1, 11200, "Cannot parse DER-encoded OCSP response ('$1')"},
    {0, 11203, "OCSP is critical, but neither an URL was supplied nor does the certificate contain an Authority Information Access extension"},
    {0, 11204, "Unable to perform OCSP request: no issuer certificate found in digital ID nor in supplied certificates"},
    {4, 11205, "Status time of OCSP response from URL '$1' is invalid ('$2', local PDF time: $3, OCSP status time: $4)"},
    {2, 11206, "OCSP response from URL '$1' for certificate '$2' does not contain nonce although it was requested"},
    {2, 11207, "Nonce mismatch between OCSP request and response from URL '$1' for certificate '$2'"},
    {3, 11208, "OCSP response status from URL '$1' for certificate '$2' is not 'successful' (status: $3)"},
    {2, 11209, "OCSP response from URL '$1' for certificate '$2' is missing"},
    {4, 11210, "Certificate '$1' was revoked according to response from URL '$2' (reason: '$3', revocation time: $4)"},
    {2, 11211, "Certificate revocation status for certificate '$1' is unknown according to response from URL '$2'"},
    {2, 11212, "Verification of OCSP response from URL '$1' failed ('$2')"},
    {1, 11213, "No signer found in OCSP response from URL '$1'"},
    {1, 11300, "Cannot parse CRL ('$1')"},
    {1, 11301, "Certificate '$1' does not contain the CRL DistributionPoints extension"},
    {1, 11302, "Unable to retrieve a CRL from any CRL DistributionPoint for certificate '$1'"},
    {1, 11304, "CRL is not valid ('$1')"},
    {1, 11305, "Error getting CRL issuer public key ('$1')"},
    {2, 11306, "Couldn't load CRLs from CRL file '$1' ('$2')"},
    {2, 11307, "Couldn't load CRLs from CRL directory '$1' ('$2')"},
};

static const vkc_error_block ds_errtab = {(int)(sizeof ds_errors / sizeof ds_errors[0]), ds_errors};

#define DS_ERRSLOT 6

void ds_register_errtab(vkc_core *core)
{
    vkc_register_errtab(core, DS_ERRSLOT, &ds_errtab);
}

/* Certificate records: one pointer per certificate that the signature code
 * handles (filled by the verification code). */
static const vkc_ced ds_certrecord_ced = {sizeof(void *), NULL, NULL, NULL};

static void clear_fields(vkc_core *core, sigparms *sp, cu_cryptutl *cu, const char *useragent)
{
    ds_sm_pkcs11_mod *keep = sp->pkcs11;
    memset(sp, 0, sizeof *sp);
    sp->pkcs11 = keep;
    sp->core = core;
    sp->cu = cu;
    sp->useragent = useragent;
    sp->loglevel = vkc_logg_getlevel(core, VKC_LC_DIGSIG);
    cu_key_info_init(&sp->keyinfo);
    sp->preventchanges = 1;
    sp->validate = 1;
    sp->timestampsize = 7168;
    sp->crlneeded = 1;
    cu_di_digitalid_init(&sp->digitalid);
}

static int x509_sk_cmp(const X509 *const *a, const X509 *const *b)
{
    return X509_cmp(*a, *b);
}

void ds_init_sigparms(vkc_core *core, sigparms *sp, cu_cryptutl *cu, const char *useragent)
{
    clear_fields(core, sp, cu, useragent);

    vkc_vtr_parms parms;
    vkc_vtr_dflt_parms(&parms);
    parms.init_size = 10;
    parms.chunk_size = 5;
    sp->certrecords = vkc_vtr_new(core, &ds_certrecord_ced, core, &parms);
    sp->pending = ds_dss_vtr_pending_obj_new(core);

    sp->chain = sk_X509_new(x509_sk_cmp);
    sp->untrusted = sk_X509_new(x509_sk_cmp);
    sp->trusted = X509_STORE_new();
    if (sp->chain == NULL || sp->untrusted == NULL || sp->trusted == NULL) {
        cu_ossl_memout(cu, "ds_init_sigparms", sizeof(void *));
        vkc_rethrow(core);
    }
    /* The store's default CRL check is kept for the revocation code, which
     * installs its own check in front of it. */
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    if (ctx == NULL) {
        cu_ossl_memout(cu, "ds_init_sigparms", sizeof(void *));
        vkc_rethrow(core);
    }
    if (!X509_STORE_CTX_init(ctx, sp->trusted, NULL, NULL)) {
        X509_STORE_CTX_free(ctx);
        cu_ossl_set_errmsg(cu, "ds_init_sigparms", "X509_STORE_CTX_init");
        vkc_rethrow(core);
    }
    sp->default_check_crl = X509_STORE_CTX_get_cert_crl(ctx);
    X509_STORE_CTX_free(ctx);
    if (sp->default_check_crl == NULL) vkc_assert_failed(core, VKC_UNIT, __LINE__);
}

static void free_text(vkc_core *core, char **text)
{
    if (*text != NULL) {
        OPENSSL_cleanse(*text, strlen(*text));
        vkc_free(core, *text);
        *text = NULL;
    }
}

void ds_cleanup_sigparms(vkc_core *core, sigparms *sp)
{
    free_text(core, &sp->password);
    X509_free(sp->signercert);
    sp->signercert = NULL;
    EVP_PKEY_free(sp->signerkey);
    sp->signerkey = NULL;
    ASN1_TIME_free(sp->expiration);
    sp->expiration = NULL;
    X509_STORE_free(sp->trusted);
    sp->trusted = NULL;
    sk_X509_pop_free(sp->untrusted, X509_free);
    sp->untrusted = NULL;
    sk_X509_pop_free(sp->chain, X509_free);
    sp->chain = NULL;
    if (sp->pending != NULL) vkc_vtr_delete(sp->pending);
    sp->pending = NULL;
    if (sp->certrecords != NULL) vkc_vtr_delete(sp->certrecords);
    sp->certrecords = NULL;
    free_text(core, &sp->rootcertdir);
    free_text(core, &sp->rootcertfile);
    free_text(core, &sp->certfile);
    free_text(core, &sp->crldir);
    free_text(core, &sp->crlfile);
    free_text(core, &sp->policy_oid);
    free_text(core, &sp->policy_notice);
    free_text(core, &sp->policy_uri);
    cu_di_digitalid_cleanup(core, &sp->digitalid);
    /* The option blocks, the revocation archive, the DSS maps and the
     * document OCSP list are created and freed by the signing units; the
     * record never holds them outside a preparation of those units. */
}

void ds_shutdown(vkc_core *core, sigparms *sp)
{
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tentering digsig_shutdown\n");
    if (sp->digitalid.engine == CU_DI_ENGINE_PKCS11) ds_sm_shutdown(core, sp);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tleaving digsig_shutdown\n");
}

/* ===================================================================== */
/* Signer preparation                                                    */
/* ===================================================================== */

/* ===================================================================== */
/* Certificate chain, verification and revocation records               */
/* ===================================================================== */

/* ===================================================================== */
/* CMS and CAdES signature creation                                      */
/* ===================================================================== */

/* Digest of each curve (codes as in the hash field: 2 SHA-256, 3 SHA-384,
 * 4 SHA-512): the digest whose length matches the curve's strength. */
static const struct {
    const char *curve;
    int hash;
} ds_curve_hashes[] = {
    {"prime192v1", 2},      {"secp224r1", 2},       {"prime256v1", 2},      {"sect163k1", 2},
    {"sect163r2", 2},       {"sect233k1", 2},       {"sect233r1", 2},       {"sect283k1", 2},
    {"sect283r1", 2},       {"brainpoolP160r1", 2}, {"brainpoolP160t1", 2}, {"brainpoolP192r1", 2},
    {"brainpoolP192t1", 2}, {"brainpoolP224r1", 2}, {"brainpoolP224t1", 2}, {"brainpoolP256r1", 2},
    {"brainpoolP256t1", 2}, {"brainpoolP320r1", 2}, {"brainpoolP320t1", 2}, {"secp384r1", 3},
    {"sect409k1", 3},       {"sect409r1", 3},       {"brainpoolP384r1", 3}, {"brainpoolP384t1", 3},
    {"secp521r1", 4},       {"sect571k1", 4},       {"sect571r1", 4},       {"brainpoolP512r1", 4},
    {"brainpoolP512t1", 4},
};

static const char *const ds_hash_names[] = {"", "SHA-1", "SHA-256", "SHA-384", "SHA-512"};

/* Bytes added to the trial object's length when the size is estimated:
 * content-type and message-digest attributes, the digest's ASN.1 wrapping,
 * and the parameters of an RSASSA-PSS algorithm identifier. */
#define DS_CMS_ATTR_OVERHEAD 48
#define DS_CMS_DIGEST_OVERHEAD 24
#define DS_CMS_PSS_OVERHEAD 101

/* Blocks in which the byte ranges are read from the output file. */
#define DS_RANGE_BLOCK 1024

static const char *ds_hash_name(int hash)
{
    return hash >= 1 && hash <= 4 ? ds_hash_names[hash] : "";
}

/* The crypto library's first error text, for messages that quote it. */
static const char *ds_ossl_errtext(vkc_core *core)
{
    char text[256];
    vkc_ossl_log_error(core, text, sizeof text);
    return vkc_errprintf(core, "%s", text);
}

int ds_get_keytype(vkc_core *core, sigparms *sp, cu_key_info *ki)
{
    cu_ossl_get_keytype(sp->cu, sp->signerkey, ki);
    switch (ki->type) {
    case 1:
    case 2: {
        int max = ki->type == 1 ? 8192 : 4096;
        if (ki->size >= 769 && ki->size <= max) return 1;
        vkc_set_errmsg(core, 11017, ki->type == 1 ? "RSA" : "DSA", vkc_errprintf(core, "%d", ki->size),
                       NULL, NULL);
        return 0;
    }
    case 3:
        if (ki->size == 0 || ki->curve == NULL) {
            vkc_set_errmsg(core, 11014, NULL, NULL, NULL, NULL);
            return 0;
        }
        if (cu_ec_is_acro_curve(ki->size)) return 1;
        if (sp->conformance == 0) {
            vkc_set_errmsg(core, 11016, ki->curve, NULL, NULL, NULL);
            return 0;
        }
        if (cu_ec_is_extended_curve(ki->size)) return 1;
        vkc_set_errmsg(core, 11015, ki->curve, NULL, NULL, NULL);
        return 0;
    default: {
        char name[81] = "unknown";
        const ASN1_OBJECT *alg = NULL;
        X509_PUBKEY *pub = sp->signercert != NULL ? X509_get_X509_PUBKEY(sp->signercert) : NULL;
        if (pub != NULL && X509_PUBKEY_get0_param((ASN1_OBJECT **)&alg, NULL, NULL, NULL, pub) && alg != NULL)
            OBJ_obj2txt(name, sizeof name, alg, 0);
        else if (sp->signerkey != NULL && EVP_PKEY_get0_type_name(sp->signerkey) != NULL)
            snprintf(name, sizeof name, "%s", EVP_PKEY_get0_type_name(sp->signerkey));
        vkc_set_errmsg(core, 11009, name, NULL, NULL, NULL);
        return 0;
    }
    }
}

void ds_choose_hash(vkc_core *core, sigparms *sp)
{
    if (sp->keyinfo.type == 0) cu_ossl_get_keytype(sp->cu, sp->signerkey, &sp->keyinfo);
    switch (sp->keyinfo.type) {
    case 1:
        sp->hash = 2;
        return;
    case 2:
        sp->hash = 1;
        return;
    case 3:
        for (size_t i = 0; sp->keyinfo.curve != NULL && i < sizeof ds_curve_hashes / sizeof ds_curve_hashes[0]; i++)
            if (strcmp(ds_curve_hashes[i].curve, sp->keyinfo.curve) == 0) {
                sp->hash = ds_curve_hashes[i].hash;
                return;
            }
        break;
    }
    vkc_assert_failed(core, VKC_UNIT, __LINE__);
}

void ds_log_signature_params(vkc_core *core, sigparms *sp)
{
    const cu_key_info *ki = &sp->keyinfo;
    const char *hash = ds_hash_name(sp->hash);
    const char *acrobat = sp->sigtype == 1 ? "7" : "X";
    switch (ki->type) {
    case 3:
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tSignature algorithm: ECDSA with curve %s, hash algorithm: %s\n",
                      ki->curve != NULL ? ki->curve : "", hash);
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      cu_ec_is_acro_curve(ki->size)
                          ? "\t(requires Acrobat XI or above for validation)\n"
                          : "\t(signature cannot be validated with Acrobat XI or below)\n");
        break;
    case 2:
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tSignature algorithm: DSA %d, hash algorithm: %s\n\t(requires Acrobat %s or above for validation)\n",
                      ki->size, hash, acrobat);
        break;
    case 1:
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tSignature algorithm: RSA %d, hash algorithm: %s\n\t(requires Acrobat %s or above for validation)\n",
                      ki->size, hash, acrobat);
        if (ki->size == 1024)
            vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tSecurity note: RSA 1024 is considered insecure!\n");
        break;
    }
}

void ds_log_variable_cms_part(vkc_core *core, const char *name, size_t length)
{
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tCMS variable part '%s' length: %zu\n", name, length);
}

void ds_log_hash(vkc_core *core, const char *name, const ds_digest_rec *rec)
{
    if (!vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG)) return;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\t%s hash for %s: ", EVP_MD_get0_name(rec->md), name);
    for (unsigned int i = 0; i < rec->outlen; i++) vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "%02x", rec->out[i]);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\n");
}

void ds_create_digest(vkc_core *core, ds_digest_rec *rec)
{
    rec->fn(core, rec);
}

void digsig_digest_byte_range(vkc_core *core, ds_digest_rec *rec)
{
    const ds_digest_range *range = (const ds_digest_range *)rec->data;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == NULL) vkc_error(core, 1000, "digsig_digest_byte_range", vkc_errprintf(core, "%zu", sizeof(void *)), NULL, NULL);
    int ok = EVP_DigestInit_ex(ctx, rec->md, NULL) && EVP_DigestUpdate(ctx, range->start, range->length)
             && EVP_DigestFinal_ex(ctx, rec->out, &rec->outlen);
    EVP_MD_CTX_free(ctx);
    if (!ok) rec->outlen = 0;
}

void ds_digest_do_byte_range(vkc_core *core, const unsigned char *data, size_t length, ds_digest_rec *rec)
{
    ds_digest_range range = {data, length};
    rec->data = &range;
    rec->fn = digsig_digest_byte_range;
    ds_create_digest(core, rec);
    rec->data = NULL;
}

void ds_byte_range_log_sha1(vkc_core *core, const char *name, const unsigned char *data, size_t length)
{
    if (!vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG)) return;
    ds_digest_rec rec;
    memset(&rec, 0, sizeof rec);
    rec.md = EVP_sha1();
    ds_digest_do_byte_range(core, data, length, &rec);
    ds_log_hash(core, name, &rec);
}

/* ---- certificates of the CMS object ---- */

static int ds_self_issued(X509 *cert)
{
    return X509_check_issued(cert, cert) == X509_V_OK;
}

/* The certificate of the chain that issued cur (not cur itself), or NULL. */
static X509 *ds_chain_issuer(sigparms *sp, X509 *cur, int logging)
{
    for (int i = 0; i < sk_X509_num(sp->chain); i++) {
        X509 *cand = sk_X509_value(sp->chain, i);
        if (logging) {
            vkc_logg_cond(sp->core, 2, VKC_LC_DIGSIG, "\t\tCurrent certificate: '%s'\n",
                          cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(cur)));
            vkc_logg_cond(sp->core, 2, VKC_LC_DIGSIG, "\t\tIssuer candidate: '%s'\n",
                          cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(cand)));
        }
        if (X509_cmp(cand, cur) != 0 && X509_check_issued(cand, cur) == X509_V_OK) return cand;
    }
    return NULL;
}

int ds_cms_holds_cert(sigparms *sp, X509 *cert)
{
    if (sp->signercert == NULL || cert == NULL) return 0;
    if (X509_cmp(cert, sp->signercert) == 0) return 1;
    if (sp->dss || sp->chain == NULL) return 0;
    X509 *cur = sp->signercert;
    for (int steps = sk_X509_num(sp->chain); steps > 0 && !ds_self_issued(cur); steps--) {
        X509 *issuer = ds_chain_issuer(sp, cur, 0);
        if (issuer == NULL) return 0;
        if (X509_cmp(issuer, cert) == 0) return 1;
        cur = issuer;
    }
    return 0;
}

/* Adds the signer's issuers from the chain, nearest first, up to a
 * self-issued certificate.  The signer itself is already in the set: a
 * self-signed signer adds nothing (a second copy would be refused). */
static int ds_add_chain_to_cms(vkc_core *core, sigparms *sp, CMS_ContentInfo *cms)
{
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tAdding certificate chain to CMS object:\n");
    X509 *cur = sp->signercert;
    for (int steps = sk_X509_num(sp->chain); steps > 0 && !ds_self_issued(cur); steps--) {
        X509 *issuer = ds_chain_issuer(sp, cur, 1);
        if (issuer == NULL) {
            vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                          "\tNo issuer found for certificate '%s', chain in PKCS#7 object is incomplete\n",
                          cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(cur)));
            return 1;
        }
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\t\tAdding certificate '%s'\n",
                      cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(issuer)));
        if (!CMS_add1_cert(cms, issuer)) {
            vkc_set_errmsg(core, 11004, "certificate from chain", NULL, NULL, NULL);
            return 0;
        }
        cur = issuer;
    }
    return 1;
}

void ds_ria_get0_stacks(sigparms *sp, STACK_OF(X509_CRL) **crls, STACK_OF(OCSP_RESPONSE) **ocsps)
{
    /* The archive type comes with the revocation code; until a record holds
     * one there is nothing in it. */
    (void)sp;
    *crls = NULL;
    *ocsps = NULL;
}

/* signing-certificate-v2 for the signer certificate alone; SHA-1 is never
 * used for the certificate digest. */
static int ds_add_signing_cert_v2(sigparms *sp, CMS_SignerInfo *si, const EVP_MD *md)
{
    if (EVP_MD_get_type(md) == NID_sha1) md = EVP_sha256();
    ESS_SIGNING_CERT_V2 *sc = OSSL_ESS_signing_cert_v2_new_init(md, sp->signercert, NULL, 1);
    unsigned char *der = NULL;
    int len = sc != NULL ? i2d_ESS_SIGNING_CERT_V2(sc, &der) : -1;
    ESS_SIGNING_CERT_V2_free(sc);
    int ok = len > 0 && CMS_signed_add1_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2,
                                                    V_ASN1_SEQUENCE, der, len);
    OPENSSL_free(der);
    if (!ok) cu_ossl_set_errmsg(sp->cu, "digsig_ESS_add1_signing_cert_v2", "CMS_signed_add1_attr_by_NID");
    return ok;
}

CMS_ContentInfo *ds_create_cms(vkc_core *core, sigparms *sp)
{
    const unsigned int flags = CMS_PARTIAL | CMS_NOSMIMECAP | CMS_BINARY;
    const EVP_MD *md = cu_ossl_hashtype_to_openssl_hash(sp->cu, sp->hash);
    CMS_ContentInfo *cms = CMS_sign(NULL, NULL, NULL, NULL, flags);
    if (cms == NULL || !CMS_set_detached(cms, 1)) {
        cu_ossl_set_errmsg(sp->cu, "ds_create_cms", "CMS_set_detached");
        CMS_ContentInfo_free(cms);
        return NULL;
    }
    if (sp->rsaencoding == 1 && sp->keyinfo.type != 1)
        vkc_warning(core, 1430, "rsaencoding", NULL, NULL, NULL);
    /* The signer is added without attributes of the crypto library's own
     * choice (no S/MIME capabilities); the signature itself is made by
     * ds_do_digsig over the attributes listed here, because the library's
     * signing step would add a signing time. */
    CMS_SignerInfo *si = CMS_add1_signer(cms, sp->signercert, sp->signerkey, md, flags);
    if (si == NULL) {
        vkc_set_errmsg(core, 11004, "signature", NULL, NULL, NULL);
        CMS_ContentInfo_free(cms);
        return NULL;
    }
    if (!sp->dss && !ds_add_chain_to_cms(core, sp, cms)) {
        CMS_ContentInfo_free(cms);
        return NULL;
    }
    if (!ds_add_signing_cert_v2(sp, si, md)) {
        CMS_ContentInfo_free(cms);
        return NULL;
    }
    return cms;
}

size_t ds_get_cms_contents_size(sigparms *sp)
{
    if (sp->cmssize != 0) return sp->cmssize;
    return sp->computedsize;
}

void ds_init_sig_content_params(ds_sig_content_params *params, size_t reserved)
{
    params->reserved = reserved;
    params->range1end = params->range2start = params->lastbrnum = params->fileend = 0;
}

/* Size of the signature contents without unsigned attributes: the trial
 * object plus what signing adds. */
static int ds_estimate_cms_size(vkc_core *core, sigparms *sp)
{
    CMS_ContentInfo *cms = ds_create_cms(core, sp);
    if (cms == NULL) return 0;
    int der = i2d_CMS_ContentInfo(cms, NULL);
    CMS_ContentInfo_free(cms);
    if (der <= 0) {
        cu_ossl_set_errmsg(sp->cu, "ds_make_cms", "i2d_CMS_ContentInfo");
        return 0;
    }
    size_t size = (size_t)der + DS_CMS_ATTR_OVERHEAD;
    ds_log_variable_cms_part(core, "unsigned CMS object", size);
    if (sp->keyinfo.type == 1 && sp->rsaencoding == 1) size += DS_CMS_PSS_OVERHEAD;
    size_t mdlen = (size_t)EVP_MD_get_size(cu_ossl_hashtype_to_openssl_hash(sp->cu, sp->hash));
    ds_log_variable_cms_part(core, "CMS hash size", mdlen);
    ds_log_variable_cms_part(core, "CMS hash ASN.1 overhead", DS_CMS_DIGEST_OVERHEAD);
    size += mdlen + DS_CMS_DIGEST_OVERHEAD;
    static const char *const signame[] = {NULL, "RSA signature", "DSA signature", "ECDSA signature"};
    VKC_ASSERT(core, sp->keyinfo.type >= 1 && sp->keyinfo.type <= 3);
    size_t siglen = (size_t)EVP_PKEY_get_size(sp->signerkey);
    ds_log_variable_cms_part(core, signame[sp->keyinfo.type], siglen);
    size += siglen;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                  "\tCalculated size of CMS object (without unsigned attributes): %zu\n", size);
    sp->computedsize = size;
    return 1;
}

int ds_make_cms(sigparms *sp)
{
    vkc_core *core = sp->core;
    ds_choose_hash(core, sp);
    ds_log_signature_params(core, sp);
    return ds_estimate_cms_size(core, sp);
}

/* ---- signing ---- */

void ds_write_sig_contents(vkc_core *core, sigparms *sp, const unsigned char *data, size_t length,
                           const ds_sig_content_params *params)
{
    static const char digits[] = "0123456789abcdef";
    vkc_file *file = sp->outfile;
    size_t reserved = (size_t)params->reserved;
    if (length > reserved)
        vkc_error(core, 11010, vkc_errprintf(core, "%zu", reserved), vkc_errprintf(core, "%zu", length), NULL,
                  NULL);
    uint64_t offset = params->range1end + 1;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                  "\tCMS data len %zu, reserved len %zu, reserved minus data %zu, offset 0x%llX, file end 0x%llX\n",
                  length, reserved, reserved - length, (unsigned long long)offset,
                  (unsigned long long)params->fileend);
    if (vkc_fseek(file, (int64_t)offset, SEEK_SET) != 0) {
        vkc_set_fseek_errmsg(core, vkc_file_name(file));
        vkc_rethrow(core);
    }
    char hex[2 * 512];
    for (size_t done = 0; done < length;) {
        size_t n = length - done < 512 ? length - done : 512;
        for (size_t i = 0; i < n; i++) {
            hex[2 * i] = digits[data[done + i] >> 4];
            hex[2 * i + 1] = digits[data[done + i] & 15];
        }
        if (vkc_fwrite(hex, 1, 2 * n, file) != 2 * n) {
            vkc_set_fwrite_errmsg(core, vkc_file_name(file));
            vkc_rethrow(core);
        }
        done += n;
    }
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tCMS signature data written to /Contents area at offset 0x%llX\n",
                  (unsigned long long)offset);
    if (vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG)) {
        /* The digest of what a reader finds in the placeholder: the data and
         * the zero bytes after it. */
        static const unsigned char zeros[256] = {0};
        ds_digest_rec rec;
        memset(&rec, 0, sizeof rec);
        rec.md = EVP_sha1();
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        int ok = ctx != NULL && EVP_DigestInit_ex(ctx, rec.md, NULL) && EVP_DigestUpdate(ctx, data, length);
        for (size_t rest = reserved - length; ok && rest > 0;) {
            size_t n = rest < sizeof zeros ? rest : sizeof zeros;
            ok = EVP_DigestUpdate(ctx, zeros, n);
            rest -= n;
        }
        if (ok && EVP_DigestFinal_ex(ctx, rec.out, &rec.outlen)) ds_log_hash(core, "PKCS#7 contents object", &rec);
        EVP_MD_CTX_free(ctx);
    }
}

/* OpenSSL objects of one signing run, freed whether it ends or unwinds. */
typedef struct ds_sign_job_s {
    CMS_ContentInfo *cms;
    EVP_MD_CTX *mdctx;
    BIO *mem;
    unsigned char *attrs;
    unsigned char *sig;
} ds_sign_job;

static void ds_sign_job_free(ds_sign_job *job)
{
    CMS_ContentInfo_free(job->cms);
    EVP_MD_CTX_free(job->mdctx);
    BIO_free(job->mem);
    OPENSSL_free(job->attrs);
    OPENSSL_free(job->sig);
    memset(job, 0, sizeof *job);
}

static EVP_MD_CTX *ds_new_md_ctx(vkc_core *core, const char *function)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == NULL) vkc_error(core, 1000, function, vkc_errprintf(core, "%zu", sizeof(void *)), NULL, NULL);
    return ctx;
}

/* Feeds [start, end) of the output file into the digest. */
static void ds_digest_file_range(vkc_core *core, sigparms *sp, EVP_MD_CTX *ctx, uint64_t start, uint64_t end)
{
    vkc_file *file = sp->outfile;
    VKC_ASSERT(core, end >= start);
    if (vkc_fseek(file, (int64_t)start, SEEK_SET) != 0) {
        vkc_set_fseek_errmsg(core, vkc_file_name(file));
        vkc_rethrow(core);
    }
    unsigned char block[DS_RANGE_BLOCK];
    for (uint64_t rest = end - start; rest > 0;) {
        size_t n = rest < sizeof block ? (size_t)rest : sizeof block;
        if (vkc_fread(block, 1, n, file) != n) vkc_error(core, 1056, vkc_file_name(file), NULL, NULL, NULL);
        if (!EVP_DigestUpdate(ctx, block, n)) {
            cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "EVP_DigestUpdate");
            vkc_rethrow(core);
        }
        rest -= n;
    }
}

/* id-RSASSA-PSS with the signing digest for hash and MGF1 and a salt as
 * long as the digest. */
static int ds_set_pss_algorithm(sigparms *sp, CMS_SignerInfo *si, const EVP_MD *md)
{
    X509_ALGOR *sigalg = NULL;
    CMS_SignerInfo_get0_algs(si, NULL, NULL, NULL, &sigalg);
    RSA_PSS_PARAMS *pss = RSA_PSS_PARAMS_new();
    ASN1_STRING *mgfparam = NULL, *params = NULL;
    int ok = pss != NULL && sigalg != NULL;
    ok = ok && (pss->hashAlgorithm = X509_ALGOR_new()) != NULL;
    if (ok) X509_ALGOR_set_md(pss->hashAlgorithm, md);
    ok = ok && ASN1_item_pack(pss->hashAlgorithm, ASN1_ITEM_rptr(X509_ALGOR), &mgfparam) != NULL
         && (pss->maskGenAlgorithm = X509_ALGOR_new()) != NULL
         && X509_ALGOR_set0(pss->maskGenAlgorithm, OBJ_nid2obj(NID_mgf1), V_ASN1_SEQUENCE, mgfparam);
    if (ok) mgfparam = NULL;
    ok = ok && (pss->saltLength = ASN1_INTEGER_new()) != NULL
         && ASN1_INTEGER_set(pss->saltLength, EVP_MD_get_size(md))
         && ASN1_item_pack(pss, ASN1_ITEM_rptr(RSA_PSS_PARAMS), &params) != NULL
         && X509_ALGOR_set0(sigalg, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, params);
    if (ok) params = NULL;
    ASN1_STRING_free(mgfparam);
    ASN1_STRING_free(params);
    RSA_PSS_PARAMS_free(pss);
    if (!ok) cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "RSA_PSS_PARAMS");
    return ok;
}

/* Signs the DER encoding of the signed attributes (a SET OF in DER order,
 * as verifiers rebuild it) and stores the signature in the signer. */
static int ds_sign_attributes(vkc_core *core, sigparms *sp, CMS_SignerInfo *si, const EVP_MD *md,
                              int pss, ds_sign_job *job)
{
    if (sp->digitalid.engine != CU_DI_ENGINE_BUILTIN) {
        vkc_set_errmsg(core, 11025, "signing on the token is not available", NULL, NULL, NULL);
        return 0;
    }
    STACK_OF(X509_ATTRIBUTE) *attrs = sk_X509_ATTRIBUTE_new_null();
    if (attrs == NULL) {
        cu_ossl_memout(sp->cu, "ds_do_digsig", sizeof(void *));
        return 0;
    }
    int count = CMS_signed_get_attr_count(si);
    for (int i = 0; i < count; i++)
        if (!sk_X509_ATTRIBUTE_push(attrs, CMS_signed_get_attr(si, i))) count = -1;
    int alen = count >= 0 ? ASN1_item_i2d((ASN1_VALUE *)attrs, &job->attrs, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN)) : -1;
    sk_X509_ATTRIBUTE_free(attrs);
    if (alen <= 0) {
        cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "ASN1_item_i2d");
        return 0;
    }
    EVP_MD_CTX_free(job->mdctx);
    job->mdctx = ds_new_md_ctx(core, "ds_do_digsig");
    EVP_PKEY_CTX *pctx = NULL;
    size_t siglen = 0;
    int ok = EVP_DigestSignInit(job->mdctx, &pctx, md, NULL, sp->signerkey) > 0;
    if (ok && pss)
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0
             && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
    ok = ok && EVP_DigestSign(job->mdctx, NULL, &siglen, job->attrs, (size_t)alen) > 0
         && (job->sig = (unsigned char *)OPENSSL_malloc(siglen)) != NULL
         && EVP_DigestSign(job->mdctx, job->sig, &siglen, job->attrs, (size_t)alen) > 0;
    if (!ok) {
        vkc_set_errmsg(core, 11004, ds_ossl_errtext(core), NULL, NULL, NULL);
        return 0;
    }
    ASN1_STRING_set0(CMS_SignerInfo_get0_signature(si), job->sig, (int)siglen);
    job->sig = NULL;
    return 1;
}

static int ds_sign_body(vkc_core *core, sigparms *sp, ds_sig_content_params *params, ds_sign_job *job)
{
    VKC_ASSERT(core, sp->sigtype != 0);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tentering digsig_sign\n");
    VKC_ASSERT(core, sp->outfile != NULL && sp->signercert != NULL && sp->signerkey != NULL);
    if (sp->keyinfo.type == 0) cu_ossl_get_keytype(sp->cu, sp->signerkey, &sp->keyinfo);
    if (sp->hash == 0) ds_choose_hash(core, sp);
    const EVP_MD *md = cu_ossl_hashtype_to_openssl_hash(sp->cu, sp->hash);
    int pss = sp->rsaencoding == 1 && sp->keyinfo.type == 1;

    job->cms = ds_create_cms(core, sp);
    if (job->cms == NULL) return 0;
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(job->cms), 0);
    VKC_ASSERT(core, si != NULL);

    /* The message digest over both byte ranges of the file. */
    job->mdctx = ds_new_md_ctx(core, "ds_do_digsig");
    if (!EVP_DigestInit_ex(job->mdctx, md, NULL)) {
        cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "EVP_DigestInit_ex");
        return 0;
    }
    ds_digest_file_range(core, sp, job->mdctx, 0, params->range1end);
    ds_digest_file_range(core, sp, job->mdctx, params->range2start, params->fileend);
    ds_digest_rec digest;
    memset(&digest, 0, sizeof digest);
    digest.md = md;
    if (!EVP_DigestFinal_ex(job->mdctx, digest.out, &digest.outlen)) {
        cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "EVP_DigestFinal_ex");
        return 0;
    }
    ds_log_hash(core, "byte ranges", &digest);

    if (!CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1)
        || !CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest.out,
                                        (int)digest.outlen)) {
        vkc_set_errmsg(core, 11004, ds_ossl_errtext(core), NULL, NULL, NULL);
        return 0;
    }
    if (!ds_sign_attributes(core, sp, si, md, pss, job)) return 0;
    if (pss && !ds_set_pss_algorithm(sp, si, md)) return 0;

    job->mem = BIO_new(BIO_s_mem());
    if (job->mem == NULL || !i2d_CMS_bio(job->mem, job->cms)) {
        cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "i2d_CMS_bio");
        return 0;
    }
    char *der = NULL;
    long derlen = BIO_get_mem_data(job->mem, &der);
    if (derlen <= 0 || der == NULL) {
        cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "BIO_get_mem_data");
        return 0;
    }
    ds_write_sig_contents(core, sp, (const unsigned char *)der, (size_t)derlen, params);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tleaving digsig_sign\n");
    return 1;
}

static void ds_log_stamped(vkc_core *core, const char *lead, const char *text, int result)
{
    if (!vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG)) return;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "%s", lead);
    vkc_logg_timestamp(core);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, text, result);
}

int ds_do_digsig(vkc_core *core, sigparms *sp, ds_sig_content_params *params)
{
    volatile int result = 0;
    ds_log_stamped(core, "\n\t", "ds_do_digsig BEGIN\n", 0);
    ERR_clear_error();
    /* The run's objects live in a block whose address stays fixed across
     * an error jump, so the catcher frees what was made. */
    ds_sign_job *job = (ds_sign_job *)vkc_calloc(core, sizeof *job, "ds_do_digsig");
    VKC_TRY(core) { result = ds_sign_body(core, sp, params, job); }
    if (VKC_CATCH(core)) {
        ds_sign_job_free(job);
        vkc_free(core, job);
        if (vkc_needs_rethrow(core)) vkc_rethrow(core);
        ds_log_stamped(core, "\t", "ds_do_digsig END result %d\n\n", 0);
        return 0;
    }
    ds_sign_job_free(job);
    vkc_free(core, job);
    ds_log_stamped(core, "\t", "ds_do_digsig END result %d\n\n", result);
    return result;
}

int ds_do_docts(vkc_core *core, sigparms *sp, ds_sig_content_params *params)
{
    (void)sp;
    (void)params;
    ds_log_stamped(core, "\n\t", "ds_do_docts BEGIN\n", 0);
    /* Document time stamps are made by the time-stamp unit, which this
     * build does not have yet. */
    vkc_set_errmsg(core, 1926, VKC_UNIT, vkc_errprintf(core, "%d", __LINE__), NULL, NULL);
    ds_log_stamped(core, "\t", "ds_do_docts END result %d\n\n", 0);
    return 0;
}
