/* ASN.1 structures OpenSSL does not define (revocation archive, CAdES
 * signature policy and commitment type, the time-stamp-authority certificate
 * extension) as OpenSSL templates, and three additions next to OpenSSL's
 * OCSP and ESS code.  Owns no state.  Calls only OpenSSL; the object
 * identifiers of the archive and the extension are registered by the glue
 * (vkx_ossl.cpp). */
#include <string.h>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "ds_sign.h"

/* ---- templates ---- */

ASN1_SEQUENCE(DIGSIG_OTHER_REV_INFO) = {
    ASN1_SIMPLE(DIGSIG_OTHER_REV_INFO, type, ASN1_OBJECT),
    ASN1_SIMPLE(DIGSIG_OTHER_REV_INFO, value, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(DIGSIG_OTHER_REV_INFO)

IMPLEMENT_ASN1_FUNCTIONS(DIGSIG_OTHER_REV_INFO)

ASN1_SEQUENCE(DIGSIG_REVOCATION_INFO_ARCHIVAL) = {
    ASN1_EXP_SEQUENCE_OF_OPT(DIGSIG_REVOCATION_INFO_ARCHIVAL, crl, X509_CRL, 0),
    ASN1_EXP_SEQUENCE_OF_OPT(DIGSIG_REVOCATION_INFO_ARCHIVAL, ocsp, OCSP_RESPONSE, 1),
    ASN1_EXP_SEQUENCE_OF_OPT(DIGSIG_REVOCATION_INFO_ARCHIVAL, otherRevInfo, DIGSIG_OTHER_REV_INFO, 2),
} ASN1_SEQUENCE_END(DIGSIG_REVOCATION_INFO_ARCHIVAL)

IMPLEMENT_ASN1_FUNCTIONS(DIGSIG_REVOCATION_INFO_ARCHIVAL)

ASN1_SEQUENCE(DIGSIG_OTHER_HASH_ALG_AND_VALUE) = {
    ASN1_SIMPLE(DIGSIG_OTHER_HASH_ALG_AND_VALUE, hashAlgorithm, X509_ALGOR),
    ASN1_SIMPLE(DIGSIG_OTHER_HASH_ALG_AND_VALUE, hashValue, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(DIGSIG_OTHER_HASH_ALG_AND_VALUE)

IMPLEMENT_ASN1_FUNCTIONS(DIGSIG_OTHER_HASH_ALG_AND_VALUE)

/* The qualifier's type is chosen by its identifier; an identifier other
 * than the two of ETSI keeps its qualifier as ANY. */
ASN1_ADB_TEMPLATE(spq_default) = ASN1_SIMPLE(DIGSIG_SIG_POLICY_QUALIFIER_INFO, qualifier.other, ASN1_ANY);

ASN1_ADB(DIGSIG_SIG_POLICY_QUALIFIER_INFO) = {
    ADB_ENTRY(NID_id_smime_spq_ets_sqt_uri, ASN1_SIMPLE(DIGSIG_SIG_POLICY_QUALIFIER_INFO, qualifier.uri, ASN1_IA5STRING)),
    ADB_ENTRY(NID_id_smime_spq_ets_sqt_unotice, ASN1_SIMPLE(DIGSIG_SIG_POLICY_QUALIFIER_INFO, qualifier.notice, USERNOTICE)),
} ASN1_ADB_END(DIGSIG_SIG_POLICY_QUALIFIER_INFO, 0, sigPolicyQualifierId, 0, &spq_default_tt, NULL);

ASN1_SEQUENCE(DIGSIG_SIG_POLICY_QUALIFIER_INFO) = {
    ASN1_SIMPLE(DIGSIG_SIG_POLICY_QUALIFIER_INFO, sigPolicyQualifierId, ASN1_OBJECT),
    ASN1_ADB_OBJECT(DIGSIG_SIG_POLICY_QUALIFIER_INFO),
} ASN1_SEQUENCE_END(DIGSIG_SIG_POLICY_QUALIFIER_INFO)

IMPLEMENT_ASN1_FUNCTIONS(DIGSIG_SIG_POLICY_QUALIFIER_INFO)

ASN1_SEQUENCE(DIGSIG_SIGNATURE_POLICY_ID) = {
    ASN1_SIMPLE(DIGSIG_SIGNATURE_POLICY_ID, sigPolicyId, ASN1_OBJECT),
    ASN1_SIMPLE(DIGSIG_SIGNATURE_POLICY_ID, sigPolicyHash, DIGSIG_OTHER_HASH_ALG_AND_VALUE),
    ASN1_SEQUENCE_OF_OPT(DIGSIG_SIGNATURE_POLICY_ID, sigPolicyQualifiers, DIGSIG_SIG_POLICY_QUALIFIER_INFO),
} ASN1_SEQUENCE_END(DIGSIG_SIGNATURE_POLICY_ID)

IMPLEMENT_ASN1_FUNCTIONS(DIGSIG_SIGNATURE_POLICY_ID)

/* The six commitment types of ETSI define no qualifier syntax of their own,
 * so every identifier keeps its qualifier as ANY. */
ASN1_SEQUENCE(DIGSIG_COMMITMENT_TYPE_QUALIFIER) = {
    ASN1_SIMPLE(DIGSIG_COMMITMENT_TYPE_QUALIFIER, commitmentTypeIdentifier, ASN1_OBJECT),
    ASN1_SIMPLE(DIGSIG_COMMITMENT_TYPE_QUALIFIER, qualifier, ASN1_ANY),
} ASN1_SEQUENCE_END(DIGSIG_COMMITMENT_TYPE_QUALIFIER)

IMPLEMENT_ASN1_FUNCTIONS(DIGSIG_COMMITMENT_TYPE_QUALIFIER)

ASN1_SEQUENCE(DIGSIG_COMMITMENT_TYPE_INDICATION) = {
    ASN1_SIMPLE(DIGSIG_COMMITMENT_TYPE_INDICATION, commitmentTypeId, ASN1_OBJECT),
    ASN1_SEQUENCE_OF_OPT(DIGSIG_COMMITMENT_TYPE_INDICATION, commitmentTypeQualifier, DIGSIG_COMMITMENT_TYPE_QUALIFIER),
} ASN1_SEQUENCE_END(DIGSIG_COMMITMENT_TYPE_INDICATION)

IMPLEMENT_ASN1_FUNCTIONS(DIGSIG_COMMITMENT_TYPE_INDICATION)

ASN1_SEQUENCE(ADBE_TIMESTAMP_EXT) = {
    ASN1_SIMPLE(ADBE_TIMESTAMP_EXT, version, ASN1_INTEGER),
    ASN1_SIMPLE(ADBE_TIMESTAMP_EXT, location, GENERAL_NAME),
    ASN1_OPT(ADBE_TIMESTAMP_EXT, requiresAuth, ASN1_FBOOLEAN),
} ASN1_SEQUENCE_END(ADBE_TIMESTAMP_EXT)

IMPLEMENT_ASN1_FUNCTIONS(ADBE_TIMESTAMP_EXT)

/* ---- OCSP ---- */

/* The template of a SEQUENCE item whose field is an embedded value of the
 * item sub, or NULL.  OpenSSL 3 keeps its OCSP and ESS records opaque; their
 * public templates say where each field lives, so the fields are reached
 * without copying the records' layout into this file. */
static const ASN1_TEMPLATE *find_embedded(const ASN1_ITEM *it, ASN1_ITEM_EXP *sub)
{
    if (it == NULL || it->itype != ASN1_ITYPE_SEQUENCE) return NULL;
    for (long i = 0; i < it->tcount; i++) {
        const ASN1_TEMPLATE *tt = &it->templates[i];
        if (tt->item == sub && (tt->flags & ASN1_TFLG_EMBED) != 0 &&
            (tt->flags & ASN1_TFLG_SK_MASK) == 0)
            return tt;
    }
    return NULL;
}

const OCSP_RESPID *OCSP_resp_get0_id_ext(const OCSP_BASICRESP *bs)
{
    if (bs == NULL) return NULL;
    const ASN1_TEMPLATE *data = find_embedded(ASN1_ITEM_rptr(OCSP_BASICRESP), OCSP_RESPDATA_it);
    const ASN1_TEMPLATE *id = find_embedded(ASN1_ITEM_rptr(OCSP_RESPDATA), OCSP_RESPID_it);
    if (data == NULL || id == NULL) return NULL;
    const char *base = (const char *)bs + data->offset;
    return (const OCSP_RESPID *)(base + id->offset);
}

/* OCSP_RESPID_match applies exactly the rule of RFC 6960: by name the
 * subject, by key the SHA-1 over the subjectPublicKey bits, and a key hash
 * that is not 20 bytes long matches nothing. */
X509 *OCSP_find_signer_sk_ext(STACK_OF(X509) *certs, const OCSP_RESPID *id)
{
    if (certs == NULL || id == NULL) return NULL;
    for (int i = 0; i < sk_X509_num(certs); i++) {
        X509 *cert = sk_X509_value(certs, i);
        if (OCSP_RESPID_match((OCSP_RESPID *)id, cert)) return cert;
    }
    ERR_clear_error();
    return NULL;
}

/* ---- ESS ---- */

/* The certs stack of a SigningCertificateV2: its first field, a SEQUENCE
 * OF held by pointer. */
static STACK_OF(ESS_CERT_ID_V2) **ess_cert_ids(ESS_SIGNING_CERT_V2 *sc)
{
    const ASN1_ITEM *it = ASN1_ITEM_rptr(ESS_SIGNING_CERT_V2);
    if (it->itype != ASN1_ITYPE_SEQUENCE || it->tcount < 1) return NULL;
    const ASN1_TEMPLATE *tt = &it->templates[0];
    if ((tt->flags & ASN1_TFLG_SK_MASK) != ASN1_TFLG_SEQUENCE_OF) return NULL;
    return (STACK_OF(ESS_CERT_ID_V2) **)((char *)sc + tt->offset);
}

ESS_SIGNING_CERT_V2 *ESS_SIGNING_CERT_V2_new_init_ext(const EVP_MD *md, X509 *signcert,
                                                      STACK_OF(X509) *certs)
{
    /* OpenSSL builds the signer's ESSCertIDv2 with issuer and serial, but
     * those of further certificates without; each further one is therefore
     * built as the signer of a structure of its own and moved over. */
    ESS_SIGNING_CERT_V2 *sc = OSSL_ESS_signing_cert_v2_new_init(md, signcert, NULL, 1);
    STACK_OF(ESS_CERT_ID_V2) **ids = sc != NULL ? ess_cert_ids(sc) : NULL;
    if (ids == NULL || *ids == NULL) goto err;
    for (int i = 0; i < sk_X509_num(certs); i++) {
        ESS_SIGNING_CERT_V2 *one = OSSL_ESS_signing_cert_v2_new_init(md, sk_X509_value(certs, i), NULL, 1);
        STACK_OF(ESS_CERT_ID_V2) **oneids = one != NULL ? ess_cert_ids(one) : NULL;
        ESS_CERT_ID_V2 *cid = oneids != NULL && *oneids != NULL ? sk_ESS_CERT_ID_V2_shift(*oneids) : NULL;
        ESS_SIGNING_CERT_V2_free(one);
        if (cid == NULL) goto err;
        if (!sk_ESS_CERT_ID_V2_push(*ids, cid)) {
            ESS_CERT_ID_V2_free(cid);
            goto err;
        }
    }
    return sc;
err:
    ESS_SIGNING_CERT_V2_free(sc);
    ERR_raise(ERR_LIB_TS, ERR_R_MALLOC_FAILURE);
    return NULL;
}
