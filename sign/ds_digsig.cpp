/* Signature-parameter record (sigparms) of a library object: its message
 * table (11003-11307), initialisation with the trusted store and the
 * certificate pools, clean-up, and the end of a signing session.  Owns what
 * the record holds except the PKCS#11 module record.  Called by the library
 * object and the signature options; calls the crypto utilities, the PKCS#11
 * record (ds_smartcard.cpp) and the core. */
#include <string.h>

#include <openssl/err.h>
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
/* Pending document-security-store objects (filled by the DSS code). */
static const vkc_ced ds_pending_ced = {sizeof(void *), NULL, NULL, NULL};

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
    vkc_vtr_dflt_parms(&parms);
    sp->pending = vkc_vtr_new(core, &ds_pending_ced, core, &parms);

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
