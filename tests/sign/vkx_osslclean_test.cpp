/* Tests of the own ASN.1 types and the OCSP and ESS additions: DER
 * encodings judged by `openssl asn1parse`, round trips, the qualifier
 * chosen by its identifier, the time-stamp extension's default, responder
 * lookup by name and by key hash, and the ESS signing certificate for
 * SHA-256 and SHA-384.  Calls vkx_osslclean.cpp through ds_sign.h. */
#include <gtest/gtest.h>

#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "test_support.h"
#include "ds_sign.h"

namespace {

/* DER of an item, as bytes. */
template <class T> std::string der(const T *obj, int (*i2d)(const T *, unsigned char **))
{
    // Starting buf at NULL makes i2d allocate the output buffer itself, and OPENSSL_free releases
    // it afterwards. A failed encoding (n <= 0) gives an empty string, so any hex comparison
    // against it fails instead of reading a bad pointer.
    unsigned char *buf = NULL;
    int n = i2d(obj, &buf);
    std::string s = n > 0 ? std::string((const char *)buf, (size_t)n) : std::string();
    OPENSSL_free(buf);
    return s;
}

// Each byte becomes two uppercase digits, high nibble first: 0xA1 becomes "A1". Uppercase matches
// the expected literals in the tests and the strings passed to OPENSSL_hexstr2buf.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

/* `openssl asn1parse` of DER bytes. */
std::string asn1parse(const std::string &bytes)
{
    // The bytes go into a scratch directory that is removed when dir goes out of scope. Only the
    // tool's standard output is returned; its stderr is captured apart and dropped. A parse
    // failure usually leaves the text empty, so the find-based checks that follow fail.
    zt::TempDir dir("vkxasn1");
    zt::spit(dir.path + "/x.der", bytes);
    std::string out;
    zt::run_judge("openssl asn1parse -inform DER -i -in " + zt::quote(dir.path + "/x.der"), &out);
    return out;
}

int count(const std::string &text, const std::string &word)
{
    int n = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) n++;
    return n;
}

// Each Cert gets a fresh P-256 key, serial 4242, one day of validity and CN names. It is always
// signed with its own key, even when issuer names another certificate. The return values of these
// calls are not checked.
struct Cert {
    EVP_PKEY *key = NULL;
    X509 *x509 = NULL;
    Cert(const char *cn, const char *issuer = NULL)
    {
        key = EVP_EC_gen("P-256");
        x509 = X509_new();
        // X.509 versions count from zero, so 2 selects v3.
        X509_set_version(x509, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509), 4242);
        X509_gmtime_adj(X509_getm_notBefore(x509), 0);
        X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_ASC, (const unsigned char *)cn, -1,
                                   -1, 0);
        X509_NAME_add_entry_by_txt(X509_get_issuer_name(x509), "CN", MBSTRING_ASC,
                                   (const unsigned char *)(issuer != NULL ? issuer : cn), -1, -1, 0);
        X509_set_pubkey(x509, key);
        X509_sign(x509, key, EVP_sha256());
    }
    ~Cert()
    {
        X509_free(x509);
        EVP_PKEY_free(key);
    }
};

// An empty archival must encode as an empty SEQUENCE. With only an OCSP response added (tryLater,
// no response body), the encoding may hold only the [1] element. Decoding must then give back a
// NULL crl and the one response.
TEST(VkxOsslclean, ArchiveWithOnlyOcspHoldsOnlyElementOne)
{
    DIGSIG_REVOCATION_INFO_ARCHIVAL *ria = DIGSIG_REVOCATION_INFO_ARCHIVAL_new();
    ASSERT_NE(ria, nullptr);
    EXPECT_EQ(hex(der(ria, i2d_DIGSIG_REVOCATION_INFO_ARCHIVAL)), "3000");
    // The stack and the pushed response belong to ria and are released by its free.
    ria->ocsp = sk_OCSP_RESPONSE_new_null();
    sk_OCSP_RESPONSE_push(ria->ocsp, OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, NULL));
    std::string bytes = der(ria, i2d_DIGSIG_REVOCATION_INFO_ARCHIVAL);
    /* SEQUENCE { [1] { SEQUENCE OF { OCSPResponse { ENUMERATED 3 } } } } */
    EXPECT_EQ(hex(bytes), "3009A107300530030A0103");
    std::string parsed = asn1parse(bytes);
    EXPECT_NE(parsed.find("cont [ 1 ]"), std::string::npos) << parsed;
    EXPECT_EQ(parsed.find("cont [ 0 ]"), std::string::npos) << parsed;
    EXPECT_EQ(parsed.find("cont [ 2 ]"), std::string::npos) << parsed;
    DIGSIG_REVOCATION_INFO_ARCHIVAL_free(ria);

    // d2i advances p. Decoding the very bytes that were checked above proves the round trip.
    const unsigned char *p = (const unsigned char *)bytes.data();
    ria = d2i_DIGSIG_REVOCATION_INFO_ARCHIVAL(NULL, &p, (long)bytes.size());
    ASSERT_NE(ria, nullptr);
    EXPECT_EQ(ria->crl, nullptr);
    ASSERT_EQ(sk_OCSP_RESPONSE_num(ria->ocsp), 1);
    EXPECT_EQ(OCSP_response_status(sk_OCSP_RESPONSE_value(ria->ocsp, 0)), OCSP_RESPONSE_STATUS_TRYLATER);
    DIGSIG_REVOCATION_INFO_ARCHIVAL_free(ria);
}

// Builds a policy identifier with OID 1.2.3.4.5, a SHA-256 algorithm and a 32-byte value, the
// length of a SHA-256 digest. The caller frees it.
DIGSIG_SIGNATURE_POLICY_ID *new_policy()
{
    DIGSIG_SIGNATURE_POLICY_ID *pol = DIGSIG_SIGNATURE_POLICY_ID_new();
    ASN1_OBJECT_free(pol->sigPolicyId);
    pol->sigPolicyId = OBJ_txt2obj("1.2.3.4.5", 1);
    // V_ASN1_NULL gives the algorithm an explicit NULL parameter, which asn1parse shows as an
    // extra line, not as a SEQUENCE.
    X509_ALGOR_set0(pol->sigPolicyHash->hashAlgorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, NULL);
    unsigned char zeros[32] = {0};
    ASN1_OCTET_STRING_set(pol->sigPolicyHash->hashValue, zeros, sizeof zeros);
    return pol;
}

// Three SEQUENCE lines in the parse prove that an absent qualifier stack adds no empty SEQUENCE
// OF.
TEST(VkxOsslclean, PolicyWithoutQualifiersHasTwoElements)
{
    DIGSIG_SIGNATURE_POLICY_ID *pol = new_policy();
    std::string parsed = asn1parse(der(pol, i2d_DIGSIG_SIGNATURE_POLICY_ID));
    DIGSIG_SIGNATURE_POLICY_ID_free(pol);
    /* Outer SEQUENCE, the OID, the hash SEQUENCE with its algorithm and
     * value: no third element. */
    EXPECT_EQ(count(parsed, "SEQUENCE"), 3) << parsed;
    EXPECT_NE(parsed.find(":1.2.3.4.5"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":sha256"), std::string::npos) << parsed;
}

TEST(VkxOsslclean, QualifierTypeFollowsItsIdentifier)
{
    DIGSIG_SIGNATURE_POLICY_ID *pol = new_policy();
    pol->sigPolicyQualifiers = sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_new_null();

    DIGSIG_SIG_POLICY_QUALIFIER_INFO *notice = DIGSIG_SIG_POLICY_QUALIFIER_INFO_new();
    notice->sigPolicyQualifierId = OBJ_nid2obj(NID_id_smime_spq_ets_sqt_unotice);
    notice->qualifier.notice = USERNOTICE_new();
    notice->qualifier.notice->exptext = ASN1_UTF8STRING_new();
    ASN1_STRING_set(notice->qualifier.notice->exptext, "Signed for testing", -1);
    sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_push(pol->sigPolicyQualifiers, notice);

    DIGSIG_SIG_POLICY_QUALIFIER_INFO *uri = DIGSIG_SIG_POLICY_QUALIFIER_INFO_new();
    uri->sigPolicyQualifierId = OBJ_nid2obj(NID_id_smime_spq_ets_sqt_uri);
    uri->qualifier.uri = ASN1_IA5STRING_new();
    ASN1_STRING_set(uri->qualifier.uri, "https://example.com/policy", -1);
    sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_push(pol->sigPolicyQualifiers, uri);

    DIGSIG_SIG_POLICY_QUALIFIER_INFO *other = DIGSIG_SIG_POLICY_QUALIFIER_INFO_new();
    other->sigPolicyQualifierId = OBJ_txt2obj("1.2.3.9", 1);
    other->qualifier.other = ASN1_TYPE_new();
    ASN1_INTEGER *seven = ASN1_INTEGER_new();
    ASN1_INTEGER_set(seven, 7);
    // The ASN1_TYPE takes seven and frees it along with the policy.
    ASN1_TYPE_set(other->qualifier.other, V_ASN1_INTEGER, seven);
    sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_push(pol->sigPolicyQualifiers, other);

    std::string bytes = der(pol, i2d_DIGSIG_SIGNATURE_POLICY_ID);
    DIGSIG_SIGNATURE_POLICY_ID_free(pol);
    std::string parsed = asn1parse(bytes);
    EXPECT_NE(parsed.find("UTF8STRING        :Signed for testing"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("IA5STRING         :https://example.com/policy"), std::string::npos) << parsed;
    // asn1parse prints INTEGER values in hex digits, so 7 shows as ":07".
    EXPECT_NE(parsed.find("INTEGER           :07"), std::string::npos) << parsed;

    const unsigned char *p = (const unsigned char *)bytes.data();
    pol = d2i_DIGSIG_SIGNATURE_POLICY_ID(NULL, &p, (long)bytes.size());
    ASSERT_NE(pol, nullptr);
    ASSERT_EQ(sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_num(pol->sigPolicyQualifiers), 3);
    DIGSIG_SIG_POLICY_QUALIFIER_INFO *q0 = sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_value(pol->sigPolicyQualifiers, 0);
    DIGSIG_SIG_POLICY_QUALIFIER_INFO *q1 = sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_value(pol->sigPolicyQualifiers, 1);
    DIGSIG_SIG_POLICY_QUALIFIER_INFO *q2 = sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_value(pol->sigPolicyQualifiers, 2);
    // Reading q0 through notice is meaningful only because the decoder chose that arm from the
    // identifier.
    ASSERT_NE(q0->qualifier.notice->exptext, nullptr);
    EXPECT_EQ(std::string((const char *)ASN1_STRING_get0_data(q0->qualifier.notice->exptext)), "Signed for testing");
    EXPECT_EQ(ASN1_STRING_type(q1->qualifier.uri), V_ASN1_IA5STRING);
    EXPECT_EQ(ASN1_TYPE_get(q2->qualifier.other), V_ASN1_INTEGER);
    // Byte-identical re-encoding shows that nothing was lost or defaulted differently on decoding.
    EXPECT_EQ(hex(der(pol, i2d_DIGSIG_SIGNATURE_POLICY_ID)), hex(bytes));
    DIGSIG_SIGNATURE_POLICY_ID_free(pol);
}

TEST(VkxOsslclean, CommitmentTypeWithoutQualifiers)
{
    DIGSIG_COMMITMENT_TYPE_INDICATION *ind = DIGSIG_COMMITMENT_TYPE_INDICATION_new();
    ASN1_OBJECT_free(ind->commitmentTypeId);
    ind->commitmentTypeId = OBJ_txt2obj("1.2.840.113549.1.9.16.6.5", 1);
    /* SEQUENCE { OID proofOfApproval } */
    EXPECT_EQ(hex(der(ind, i2d_DIGSIG_COMMITMENT_TYPE_INDICATION)), "300D060B2A864886F70D0109100605");
    DIGSIG_COMMITMENT_TYPE_INDICATION_free(ind);
}

// The three encodings cover an absent flag, an explicit TRUE, and version 2, which must decode as
// it stands. OPENSSL_hexstr2buf takes hex without colons and stores the byte count in n.
TEST(VkxOsslclean, TimestampExtensionRequiresAuthDefaultsToFalse)
{
    struct {
        const char *der;
        long version;
        int requiresauth;
    } cases[] = {
        /* SEQUENCE { INTEGER 1, [6] "http://x" } */
        {"300D0201018608687474703A2F2F78", 1, 0},
        /* ... , BOOLEAN TRUE */
        {"30100201018608687474703A2F2F780101FF", 1, 1},
        {"300D0201028608687474703A2F2F78", 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        long n = 0;
        unsigned char *bytes = OPENSSL_hexstr2buf(c.der, &n);
        const unsigned char *p = bytes;
        ADBE_TIMESTAMP_EXT *ext = d2i_ADBE_TIMESTAMP_EXT(NULL, &p, n);
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(ASN1_INTEGER_get(ext->version), c.version);
        // Compared as booleans, because only nonzero versus zero is defined for the flag.
        EXPECT_EQ(ext->requiresAuth != 0, c.requiresauth != 0);
        ASSERT_EQ(ext->location->type, GEN_URI);
        EXPECT_EQ(std::string((const char *)ASN1_STRING_get0_data(ext->location->d.uniformResourceIdentifier)),
                  "http://x");
        /* Re-encoding leaves a false flag out, as DER requires. */
        EXPECT_EQ(hex(der(ext, i2d_ADBE_TIMESTAMP_EXT)), c.der);
        ADBE_TIMESTAMP_EXT_free(ext);
        OPENSSL_free(bytes);
    }
}

// The signer is pushed second, so finding it requires passing over the other certificate. Flags 0
// sign with a ResponderID by name; OCSP_RESPID_KEY signs with a ResponderID by the SHA-1 hash of
// the public key.
TEST(VkxOsslclean, ResponderIdFindsTheSigner)
{
    Cert other("Other Responder"), signer("OCSP Responder");
    STACK_OF(X509) *certs = sk_X509_new_null();
    sk_X509_push(certs, other.x509);
    sk_X509_push(certs, signer.x509);

    for (unsigned long flags : {0UL, (unsigned long)OCSP_RESPID_KEY}) {
        SCOPED_TRACE(flags);
        OCSP_BASICRESP *bs = OCSP_BASICRESP_new();
        ASSERT_EQ(OCSP_basic_sign(bs, signer.x509, signer.key, EVP_sha256(), NULL, flags), 1);
        const OCSP_RESPID *id = OCSP_resp_get0_id_ext(bs);
        ASSERT_NE(id, nullptr);
        const ASN1_OCTET_STRING *keyhash = NULL;
        const X509_NAME *name = NULL;
        // OCSP_resp_get0_id returning 1 shows the library can read the same identifier the _ext
        // accessor returned.
        ASSERT_EQ(OCSP_resp_get0_id(bs, &keyhash, &name), 1);
        /* The same ResponderID the library itself reports, not a copy. */
        OCSP_RESPID *copy = OCSP_RESPID_new();
        if (flags == 0)
            OCSP_RESPID_set_by_name(copy, signer.x509);
        else
            OCSP_RESPID_set_by_key(copy, signer.x509);
        // Equal DER against a freshly built ResponderID shows the signed response carries the
        // expected choice, name or key hash.
        EXPECT_EQ(hex(der(id, i2d_OCSP_RESPID)), hex(der(copy, i2d_OCSP_RESPID)));
        OCSP_RESPID_free(copy);
        // This is a pointer comparison: the lookup must return the element of certs itself.
        EXPECT_EQ(OCSP_find_signer_sk_ext(certs, id), signer.x509);
        OCSP_BASICRESP_free(bs);
    }

    /* A key hash of 32 bytes matches nothing, even one that begins with
     * the right SHA-1. */
    unsigned char md[32] = {0};
    unsigned int mdlen = 0;
    ASSERT_EQ(X509_pubkey_digest(signer.x509, EVP_sha1(), md, &mdlen), 1);
    // A2 is the constructed context tag [2]. Its length 0x22 = 34 is the two-byte OCTET STRING
    // header (04 20) plus 32 bytes. mdlen becomes 20, so bytes 21–32 stay the zeros md was
    // initialised with.
    std::string der32 = std::string("\xA2\x22\x04\x20", 4) + std::string((const char *)md, 32);
    const unsigned char *p = (const unsigned char *)der32.data();
    OCSP_RESPID *id32 = d2i_OCSP_RESPID(NULL, &p, (long)der32.size());
    ASSERT_NE(id32, nullptr);
    EXPECT_EQ(OCSP_find_signer_sk_ext(certs, id32), nullptr);
    OCSP_RESPID_free(id32);
    // sk_X509_free releases only the stack. The certificates belong to the Cert objects.
    sk_X509_free(certs);
}

// ids is the number of ESSCertIDv2 entries: the signer alone, or the signer plus the CA. SHA-256
// cases expect no ":sha" line at all, because SHA-256 is the default hash algorithm and DER leaves
// a default out.
TEST(VkxOsslclean, EssSigningCertificateV2)
{
    Cert ca("Test CA"), signer("Test Signer", "Test CA");
    struct {
        const EVP_MD *md;
        bool withca;
        const char *alg; /* digest name asn1parse shows, or NULL */
        int ids;
    } cases[] = {
        {EVP_sha256(), false, NULL, 1},
        {EVP_sha384(), false, ":sha384", 1},
        {EVP_sha256(), true, NULL, 2},
        {EVP_sha512(), true, ":sha512", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(EVP_MD_get0_name(c.md));
        STACK_OF(X509) *more = NULL;
        if (c.withca) {
            more = sk_X509_new_null();
            sk_X509_push(more, ca.x509);
        }
        ESS_SIGNING_CERT_V2 *sc = ESS_SIGNING_CERT_V2_new_init_ext(c.md, signer.x509, more);
        // Freeing a NULL stack is harmless, so the SHA-256 and SHA-384 cases without a CA pass
        // through this line too.
        sk_X509_free(more);
        ASSERT_NE(sc, nullptr);
        std::string parsed = asn1parse(der(sc, i2d_ESS_SIGNING_CERT_V2));
        ESS_SIGNING_CERT_V2_free(sc);
        if (c.alg == NULL) {
            EXPECT_EQ(parsed.find(":sha"), std::string::npos) << parsed;
        } else {
            EXPECT_EQ(count(parsed, c.alg), c.ids) << parsed;
        }
        /* Every ESSCertIDv2 names its issuer as a directoryName with the
         * serial number. */
        EXPECT_EQ(count(parsed, "cont [ 4 ]"), c.ids) << parsed;
        // Both certificates share serial 4242, which asn1parse prints in hex as 0x1092 (4096 +
        // 146). The count therefore equals ids.
        EXPECT_EQ(count(parsed, "INTEGER           :1092"), c.ids) << parsed;
        // Each ESSCertIDv2 holds exactly one OCTET STRING, the certificate hash, so this count
        // also equals ids.
        EXPECT_EQ(count(parsed, "OCTET STRING"), c.ids) << parsed;
    }
}

} // namespace
