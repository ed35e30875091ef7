/* Tests of CMS and CAdES signature creation: key checks, digest choice,
 * the size estimate, signatures over the byte ranges of a file with a
 * placeholder (RSA PKCS#1, RSA-PSS, ECDSA P-256) judged by the openssl
 * tool, the exact set of signed attributes, the certificate set with and
 * without the document security store, and a placeholder too small.
 * Calls ds_digsig.cpp and the crypto utilities through ds_sign.h. */
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <set>
#include <string>

#include "test_support.h"
#include "ds_sign.h"
#include "sign/cu_fixture.h"
#include "sign/ds_pki.h"
#include "loopback_server.h"

namespace {

std::string dir;

class DsCms : public dst::SigparmsTest {
  protected:
    static void SetUpTestSuite() { dir = dst::pki_dir(); }

    int sign(dst::Placeholder &p) { return dst::sign_placeholder(core, &sp, p); }
    std::string sign_and_verify(const std::string &name) { return dst::sign_and_verify(core, &sp, name); }
};

CMS_ContentInfo *parse(const std::string &der)
{
    const unsigned char *q = (const unsigned char *) der.data();
    return d2i_CMS_ContentInfo(NULL, &q, (long) der.size());
}

std::set<int> signed_attr_nids(CMS_ContentInfo *cms)
{
    std::set<int> nids;
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    for (int i = 0; i < CMS_signed_get_attr_count(si); i++)
        nids.insert(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(si, i))));
    return nids;
}

struct SignCase {
    const char *key;
    int sigtype;
    int rsaencoding;
    int sigalg_nid; /* expected signature algorithm */
    int hash_nid;
    int certs;      /* certificates in the CMS object */
};

TEST_F(DsCms, SignaturesVerifyWithOpenssl)
{
    const SignCase cases[] = {
        {"rsa", 1, 0, NID_rsaEncryption, NID_sha256, 2},
        {"rsa", 2, 0, NID_rsaEncryption, NID_sha256, 1},
        {"rsa", 2, 1, NID_rsassaPss, NID_sha256, 1},
        {"p256", 1, 0, NID_ecdsa_with_SHA256, NID_sha256, 2},
        {"p256", 2, 1, NID_ecdsa_with_SHA256, NID_sha256, 1}, /* pss ignored for EC */
    };
    int n = 0;
    for (const SignCase &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " sigtype " + std::to_string(c.sigtype) + " pss " +
                     std::to_string(c.rsaencoding));
        TearDown();
        SetUp();
        sp.rsaencoding = c.rsaencoding;
        load_signer(c.key, c.sigtype);
        std::string der = sign_and_verify(std::string("case") + std::to_string(n++));
        CMS_ContentInfo *cms = parse(der);
        ASSERT_NE(cms, nullptr);
        EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(cms)), NID_pkcs7_data);
        EXPECT_EQ(CMS_get0_content(cms) == NULL || *CMS_get0_content(cms) == NULL, true); /* detached */
        /* Exactly content type, message digest and signing-certificate-v2:
         * no signing time, no S/MIME capabilities. */
        std::set<int> want = {NID_pkcs9_contentType, NID_pkcs9_messageDigest, NID_id_smime_aa_signingCertificateV2};
        EXPECT_EQ(signed_attr_nids(cms), want);
        CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
        X509_ALGOR *dig, *sig;
        CMS_SignerInfo_get0_algs(si, NULL, NULL, &dig, &sig);
        EXPECT_EQ(OBJ_obj2nid(dig->algorithm), c.hash_nid);
        EXPECT_EQ(OBJ_obj2nid(sig->algorithm), c.sigalg_nid);
        if (c.sigalg_nid == NID_rsassaPss) {
            const void *pv;
            int ptype;
            X509_ALGOR_get0(NULL, &ptype, &pv, sig);
            ASSERT_EQ(ptype, V_ASN1_SEQUENCE);
            RSA_PSS_PARAMS *pss = (RSA_PSS_PARAMS *) ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_PSS_PARAMS),
                                                                               sig->parameter);
            ASSERT_NE(pss, nullptr);
            EXPECT_EQ(OBJ_obj2nid(pss->hashAlgorithm->algorithm), NID_sha256);
            EXPECT_EQ(OBJ_obj2nid(pss->maskGenAlgorithm->algorithm), NID_mgf1);
            EXPECT_EQ(ASN1_INTEGER_get(pss->saltLength), 32);
            RSA_PSS_PARAMS_free(pss);
        }
        STACK_OF(X509) *certs = CMS_get1_certs(cms);
        EXPECT_EQ(sk_X509_num(certs), c.certs);
        sk_X509_pop_free(certs, X509_free);
        CMS_ContentInfo_free(cms);
        /* The text form shows no forbidden attribute either. */
        int st;
        std::string text = dst::ossl_out("cms -cmsout -print -inform DER -in " + dir + "/case" + std::to_string(n - 1) +
                                        ".der",
                                    &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(text.find("signingTime"), std::string::npos);
        EXPECT_EQ(text.find("SMIMECapabilities"), std::string::npos);
        EXPECT_NE(text.find("signingCertificateV2"), std::string::npos) << text;
    }
}

struct PolicyCase {
    int sigtype;
    const char *oid, *notice, *uri;
    int commitment;
    bool policy, committed;
};

TEST_F(DsCms, CadesPolicyAndCommitmentType)
{
    const PolicyCase cases[] = {
        {2, "1.2.3.4.5", "Signed under the test policy", "http://example.com/policy", 5, true, true},
        {2, "1.2.3.4.5", NULL, NULL, 0, true, false},
        {1, "1.2.3.4.5", "ignored for CMS", NULL, 2, false, false},
        {2, NULL, NULL, NULL, 3, false, false},
    };
    int n = 0;
    for (const PolicyCase &c : cases) {
        SCOPED_TRACE(n);
        TearDown();
        SetUp();
        /* The options come before the preparation, which sizes the object
         * with them. */
        ASSERT_EQ(zt::error_of(core, [&] {
                      if (c.oid) sp.policy_oid = vkc_strdup(core, c.oid);
                      if (c.notice) sp.policy_notice = vkc_strdup(core, c.notice);
                      if (c.uri) sp.policy_uri = vkc_strdup(core, c.uri);
                  }),
                  0);
        sp.commitmenttype = c.commitment;
        load_signer("p256", c.sigtype);
        std::string der = sign_and_verify("policy" + std::to_string(n++));
        CMS_ContentInfo *cms = parse(der);
        ASSERT_NE(cms, nullptr);
        std::set<int> nids = signed_attr_nids(cms);
        EXPECT_EQ(nids.count(NID_id_smime_aa_ets_sigPolicyId), c.policy ? 1u : 0u);
        EXPECT_EQ(nids.count(NID_id_smime_aa_ets_commitmentType), c.committed ? 1u : 0u);
        EXPECT_EQ(nids.size(), 3u + c.policy + c.committed);
        CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
        if (c.policy) {
            ASN1_STRING *t = (ASN1_STRING *) CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_id_smime_aa_ets_sigPolicyId), -3,
                                                       V_ASN1_SEQUENCE);
            ASSERT_NE(t, nullptr);
            const unsigned char *q = ASN1_STRING_get0_data(t);
            DIGSIG_SIGNATURE_POLICY_ID *pid = d2i_DIGSIG_SIGNATURE_POLICY_ID(NULL, &q, ASN1_STRING_length(t));
            ASSERT_NE(pid, nullptr);
            char oid[64];
            OBJ_obj2txt(oid, sizeof oid, pid->sigPolicyId, 1);
            EXPECT_STREQ(oid, c.oid);
            EXPECT_EQ(OBJ_obj2nid(pid->sigPolicyHash->hashAlgorithm->algorithm), NID_sha256);
            EXPECT_EQ(ASN1_STRING_length(pid->sigPolicyHash->hashValue), 32);
            int nq = c.notice ? sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_num(pid->sigPolicyQualifiers) : 0;
            EXPECT_EQ(nq, c.notice ? 2 : 0);
            if (c.notice) {
                DIGSIG_SIG_POLICY_QUALIFIER_INFO *q0 = sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_value(pid->sigPolicyQualifiers, 0);
                DIGSIG_SIG_POLICY_QUALIFIER_INFO *q1 = sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_value(pid->sigPolicyQualifiers, 1);
                EXPECT_EQ(OBJ_obj2nid(q0->sigPolicyQualifierId), NID_id_smime_spq_ets_sqt_unotice);
                EXPECT_EQ(ASN1_STRING_type(q0->qualifier.notice->exptext), V_ASN1_UTF8STRING);
                EXPECT_EQ(std::string((const char *) ASN1_STRING_get0_data(q0->qualifier.notice->exptext)), c.notice);
                EXPECT_EQ(OBJ_obj2nid(q1->sigPolicyQualifierId), NID_id_smime_spq_ets_sqt_uri);
                EXPECT_EQ(std::string((const char *) ASN1_STRING_get0_data(q1->qualifier.uri)), c.uri);
            } else {
                EXPECT_EQ(pid->sigPolicyQualifiers, nullptr);
            }
            DIGSIG_SIGNATURE_POLICY_ID_free(pid);
        }
        if (c.committed) {
            ASN1_STRING *t = (ASN1_STRING *) CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_id_smime_aa_ets_commitmentType), -3,
                                                       V_ASN1_SEQUENCE);
            ASSERT_NE(t, nullptr);
            const unsigned char *q = ASN1_STRING_get0_data(t);
            DIGSIG_COMMITMENT_TYPE_INDICATION *cti =
                d2i_DIGSIG_COMMITMENT_TYPE_INDICATION(NULL, &q, ASN1_STRING_length(t));
            ASSERT_NE(cti, nullptr);
            EXPECT_EQ(OBJ_obj2nid(cti->commitmentTypeId), NID_id_smime_cti_ets_proofOfApproval);
            EXPECT_EQ(cti->commitmentTypeQualifier, nullptr);
            DIGSIG_COMMITMENT_TYPE_INDICATION_free(cti);
        }
        CMS_ContentInfo_free(cms);
    }
}

TEST_F(DsCms, UnparsablePolicyOid)
{
    load_signer("rsa", 2);
    CMS_ContentInfo *cms = NULL;
    ASSERT_EQ(zt::error_of(core, [&] {
                  sp.policy_oid = vkc_strdup(core, "not-an-oid");
                  cms = ds_create_cms(core, &sp);
              }),
              0);
    EXPECT_EQ(cms, nullptr);
    EXPECT_EQ(vkc_get_errnum(core), 11018);
    EXPECT_NE(std::string(vkc_get_errmsg(core)).find("'not-an-oid' for option 'oid'"), std::string::npos)
        << vkc_get_errmsg(core);
}

TEST_F(DsCms, RevocationArchiveOnlyWithoutDss)
{
    OCSP_RESPONSE *resp = dst::make_ocsp_response("ria");
    ASSERT_NE(resp, nullptr);
    for (int dss : {0, 1}) {
        SCOPED_TRACE(dss);
        TearDown();
        SetUp();
        load_signer("rsa", 1);
        sp.dss = dss;
        ASSERT_EQ(ds_create_ria_object(&sp), 1);
        sk_OCSP_RESPONSE_push(sp.ria->ocsp = sk_OCSP_RESPONSE_new_null(),
                              (OCSP_RESPONSE *) ASN1_item_dup(ASN1_ITEM_rptr(OCSP_RESPONSE), resp));
        /* The archive came after the preparation: the reservation grows
         * with it all the same. */
        size_t prepared = sp.computedsize;
        size_t now = ds_get_cms_contents_size(&sp);
        if (!dss) EXPECT_GT(now, prepared + 1000);
        std::string der = sign_and_verify("ria" + std::to_string(dss));
        CMS_ContentInfo *cms = parse(der);
        ASSERT_NE(cms, nullptr);
        EXPECT_EQ(signed_attr_nids(cms).count(vkc_ossl_get_NID_ria()), dss ? 0u : 1u);
        CMS_ContentInfo_free(cms);
    }
    OCSP_RESPONSE_free(resp);
}

TEST_F(DsCms, SizeEstimateCoversTheSignature)
{
    load_signer("rsa", 1);
    size_t pkcs1 = sp.computedsize;
    CMS_ContentInfo *trial = NULL;
    ASSERT_EQ(zt::error_of(core, [&] { trial = ds_create_cms(core, &sp); }), 0);
    ASSERT_NE(trial, nullptr);
    int triallen = i2d_CMS_ContentInfo(trial, NULL);
    CMS_ContentInfo_free(trial);
    EXPECT_EQ(pkcs1, (size_t) triallen + 48 + 32 + 24 + 256);
    sp.rsaencoding = 1;
    ASSERT_EQ(ds_make_cms(&sp), 1);
    EXPECT_EQ(sp.computedsize, pkcs1 + 101);
    EXPECT_EQ(ds_get_cms_contents_size(&sp), sp.computedsize);
    sp.cmssize = 12345;
    EXPECT_EQ(ds_get_cms_contents_size(&sp), 12345u);
}

TEST_F(DsCms, ExactFitAndOneByteShort)
{
    load_signer("rsa", 1);
    /* RSA PKCS#1 signatures of one key have a fixed length: measure it,
     * then sign into a placeholder of exactly that size and one less. */
    dst::Placeholder p = dst::make_placeholder("measure.pdf", ds_get_cms_contents_size(&sp));
    ASSERT_EQ(sign(p), 1) << vkc_get_errmsg(core);
    size_t need = dst::extract_der(p).size();
    ASSERT_GT(need, 0u);

    dst::Placeholder exact = dst::make_placeholder("exact.pdf", need);
    EXPECT_EQ(sign(exact), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(dst::extract_der(exact).size(), need);

    dst::Placeholder small = dst::make_placeholder("small.pdf", need - 1);
    std::string before = zt::slurp(small.path);
    EXPECT_EQ(sign(small), 0);
    EXPECT_EQ(vkc_get_errnum(core), 11010);
    std::string msg = vkc_get_errmsg(core);
    EXPECT_NE(msg.find("reserved " + std::to_string(need - 1) + " bytes, need " + std::to_string(need) + " bytes"),
              std::string::npos)
        << msg;
    EXPECT_EQ(zt::slurp(small.path), before); /* nothing written */
}

TEST_F(DsCms, SigningWithoutSignatureTypeIsAnInternalError)
{
    load_signer("p256", 1);
    sp.sigtype = 0;
    dst::Placeholder p = dst::make_placeholder("none.pdf", 4000);
    EXPECT_EQ(sign(p), 0);
    EXPECT_EQ(vkc_get_errnum(core), 1926);
}

struct KeyCheckCase {
    const char *file;
    int conformance;
    int err;        /* 0 accepted */
    int hash;       /* chosen digest when accepted */
};

TEST_F(DsCms, KeyCheckAndDigestChoice)
{
    const KeyCheckCase cases[] = {
        {"rsa768.key", 0, 11017, 0},  {"rsa769.key", 0, 0, 2},   {"bp256.key", 0, 11016, 0},
        {"bp256.key", 1, 0, 2},       {"p384.key", 0, 0, 3},     {"explicit.key", 1, 11014, 0},
        {"ed25519.key", 0, 11009, 0}, {"p256.key", 0, 0, 2},
    };
    for (const KeyCheckCase &c : cases) {
        SCOPED_TRACE(c.file);
        BIO *b = BIO_new_file((dir + "/" + c.file).c_str(), "r");
        ASSERT_NE(b, nullptr);
        EVP_PKEY_free(sp.signerkey);
        sp.signerkey = PEM_read_bio_PrivateKey(b, NULL, NULL, NULL);
        BIO_free(b);
        ASSERT_NE(sp.signerkey, nullptr);
        sp.conformance = c.conformance;
        vkc_init_errnum(core);
        int ok = ds_get_keytype(core, &sp, &sp.keyinfo);
        EXPECT_EQ(ok, c.err == 0);
        EXPECT_EQ(vkc_get_errnum(core), c.err) << vkc_get_errmsg(core);
        const std::string msg = vkc_get_errmsg(core);
        if (c.err == 11017) {
            EXPECT_NE(msg.find("unsupported RSA 768 key"), std::string::npos) << msg;
        }
        if (c.err == 11016) {
            EXPECT_NE(msg.find("brainpoolP256r1"), std::string::npos) << msg;
        }
        if (c.err == 11009) {
            EXPECT_NE(msg.find("ED25519"), std::string::npos) << msg;
        }
        if (ok) {
            sp.hash = 0;
            EXPECT_EQ(zt::error_of(core, [&] { ds_choose_hash(core, &sp); }), 0);
            EXPECT_EQ(sp.hash, c.hash);
        }
    }
}

} // namespace

/* ===================================================================== */
/* Signature time stamps                                                 */
/* ===================================================================== */

namespace {

/* A time-stamp authority of the test PKI answering on the loopback server
 * with `openssl ts -reply`. */
class DsCmsTimestamp : public DsCms {
  protected:
    static void SetUpTestSuite()
    {
        DsCms::SetUpTestSuite();
        const std::string d = dst::pki_dir() + "/";
        zt::spit(d + "tsa.ext", "extendedKeyUsage = critical,timeStamping\nkeyUsage = critical,digitalSignature\n");
        zt::spit(d + "tsa.cnf", "[ tsa ]\ndefault_tsa = tsa1\n[ tsa1 ]\nserial = " + d + "tsaserial\n"
                                "crypto_device = builtin\nsigner_cert = " + d + "tsa.pem\ncerts = " + d + "ca.pem\n"
                                "signer_key = " + d + "tsa.key\nsigner_digest = sha256\n"
                                "default_policy = 1.3.6.1.4.1.99999.1\ndigests = sha1, sha256, sha384, sha512\n"
                                "accuracy = secs:1\nordering = no\ntsa_name = yes\ness_cert_id_chain = no\n"
                                "ess_cert_id_alg = sha256\n");
        zt::spit(d + "tsaserial", "01\n");
        tsa_ok = dst::ossl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "tsa.key") &&
                 dst::ossl("req -new -config " + d + "ca.cnf -key " + d + "tsa.key -subj '/CN=Test TSA' -out " + d +
                           "tsa.csr") &&
                 dst::ossl("x509 -req -in " + d + "tsa.csr -CA " + d + "ca.pem -CAkey " + d +
                           "ca.key -set_serial 77 -days 30 -extfile " + d + "tsa.ext -out " + d + "tsa.pem");
    }

    void SetUp() override
    {
        DsCms::SetUp();
        ASSERT_TRUE(tsa_ok);
        ntwk_register_errtab(core);
        srv.handler = [this](const zt::HttpRequest &r) {
            const std::string d = dst::pki_dir() + "/";
            const std::string q = d + "q" + std::to_string(++seq) + ".tsq", a = d + "a" + std::to_string(seq) + ".tsr";
            zt::spit(q, r.body);
            if (!dst::ossl("ts -reply -config " + d + "tsa.cnf -queryfile " + q + " -out " + a))
                return zt::HttpResponse::status_only(500, "Internal Server Error");
            return zt::HttpResponse::ok("application/timestamp-reply", zt::slurp(a));
        };
        ASSERT_TRUE(srv.start());
        ds_ts_init_tsopts(&block);
        block.transport = ntwk_transport_new(core, NTWK_PURPOSE_SIGTS, NTWK_USERAGENT, NTWK_LABEL_SIGTS,
                                             NTWK_TIMEOUT_MS, 1);
        ntwk_set_transport_started(block.transport, &up);
        sp.ts_sig = &block;
    }
    void TearDown() override
    {
        srv.stop();
        if (block.transport != NULL) ds_ts_cleanup_tsopts(core, &block);
        sp.ts_sig = NULL;
        if (up) vkc_mt_shutdown_once(core, VKC_MT_CURL, ntwk_shutdown_cb);
        up = 0;
        DsCms::TearDown();
    }

    static bool tsa_ok;
    zt::LoopbackServer srv;
    ds_ts_opts block{};
    int up = 0;
    int seq = 0;
};
bool DsCmsTimestamp::tsa_ok = false;

bool has_timestamp(const std::string &der)
{
    CMS_ContentInfo *cms = parse(der);
    if (cms == NULL) return false;
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    bool found = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1) >= 0;
    CMS_ContentInfo_free(cms);
    return found;
}

TEST_F(DsCmsTimestamp, SignatureTimestampIsAnUnsignedAttribute)
{
    ntwk_set_transport_url(core, block.transport, srv.url("/tsa").c_str());
    load_signer("rsa", 2);
    /* The reservation holds the time stamp as well. */
    EXPECT_EQ(ds_get_cms_contents_size(&sp), sp.computedsize + sp.timestampsize);
    std::string der = sign_and_verify("tsgood");
    EXPECT_TRUE(has_timestamp(der));
    EXPECT_EQ(seq, 1);
}

TEST_F(DsCmsTimestamp, UnreachableAuthorityFailsOnlyWhenCritical)
{
    for (int critical : {0, 1}) {
        SCOPED_TRACE(critical);
        if (critical) {
            TearDown();
            SetUp();
        }
        srv.stop();
        ntwk_set_transport_url(core, block.transport, srv.url("/tsa").c_str());
        block.critical = critical;
        load_signer("p256", 1);
        if (!critical) {
            std::string der = sign_and_verify("tsnone");
            EXPECT_FALSE(has_timestamp(der));
        } else {
            dst::Placeholder p = dst::make_placeholder("tsfail.pdf", ds_get_cms_contents_size(&sp));
            EXPECT_EQ(sign(p), 0);
            EXPECT_NE(vkc_get_errnum(core), 0);
        }
    }
}

TEST_F(DsCmsTimestamp, AuthorityMissingFromCertificateIsFatalWhenCritical)
{
    /* A transport without URL: the signer certificate has no Adobe
     * time-stamp extension to take one from. */
    block.critical = 1;
    sp.sigtype = 1;
    int ok = -1;
    ASSERT_EQ(zt::error_of(core, [&] {
                  sp.digitalid.filename = vkc_strdup(core, (dst::pki_dir() + "/rsa.p12").c_str());
                  sp.password = vkc_strdup(core, "secret");
                  char *cn = NULL, *email = NULL;
                  ok = ds_init(&sp, &cn, &email);
              }),
              0);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(vkc_get_errnum(core), 11109);
}

} // namespace
