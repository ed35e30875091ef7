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

namespace {

// Directory of the test PKI, set once per suite; placeholder files, DER outputs and content files
// are written there too.
std::string dir;

/* A file with a signature placeholder in the middle, as the writer leaves
 * it: range 1, "<" zeros ">", range 2. */
struct Placeholder {
    std::string path;
    ds_sig_content_params params;
    std::string head, tail;
};

Placeholder make_placeholder(const std::string &name, size_t reserved)
{
    Placeholder p;
    p.path = dir + "/" + name;
    p.head = "%PDF-1.7\nsigned bytes before the contents /Contents ";
    p.tail = " /ByteRange [0 1 2 3] and the rest of the file\n%%EOF\n";
    // With reserved 4 and this 52-byte head, '<' sits at offset 52, the hex digits at 53 to 60,
    // '>' at 61, and range 2 starts at 62.
    std::string body = p.head + "<" + std::string(2 * reserved, '0') + ">" + p.tail;
    zt::spit(p.path, body);
    ds_init_sig_content_params(&p.params, reserved);
    p.params.range1end = p.head.size();
    // The 2 covers '<' and '>': range 2 starts right after the closing bracket.
    p.params.range2start = p.head.size() + 2 + 2 * reserved;
    p.params.fileend = body.size();
    return p;
}

/* The DER bytes in the placeholder (trailing zero padding cut by the
 * object's own length). */
std::string extract_der(const Placeholder &p)
{
    std::string body = zt::slurp(p.path);
    // The hex starts one byte after range1end, which points at '<'.
    std::string hex = body.substr(p.params.range1end + 1, 2 * p.params.reserved);
    std::string der;
    // Each pair of hex digits becomes one byte, so the zero padding turns into trailing 0x00
    // bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) der += (char) std::stoi(hex.substr(i, 2), nullptr, 16);
    const unsigned char *q = (const unsigned char *) der.data();
    long len;
    int tag, cls;
    // Bit 0x80 of the result marks a parse error; otherwise q has moved past the header, and
    // header length plus len gives the exact DER size, for example 4 + 1440 = 1444 for a header 30
    // 82 05 A0.
    int r = ASN1_get_object(&q, &len, &tag, &cls, (long) der.size());
    if (r & 0x80) return std::string();
    return der.substr(0, (size_t) (q - (const unsigned char *) der.data()) + (size_t) len);
}

class DsCms : public dst::SigparmsTest {
  protected:
    static void SetUpTestSuite() { dir = dst::pki_dir(); }

    /* Signs a placeholder file; returns ds_do_digsig's result. */
    int sign(Placeholder &p)
    {
        // Opened for update in binary mode so that ds_do_digsig overwrites the placeholder inside
        // the existing file.
        sp.outfile = vkc_fopen(core, p.path.c_str(), NULL, NULL, 0, VKC_FILE_UPDATE | VKC_FILE_BINARY);
        EXPECT_NE(sp.outfile, nullptr) << vkc_get_errmsg(core);
        if (sp.outfile == NULL) return -1;
        int ok = -1;
        // Expecting no raised error means even a failing signature must return 0 with the error
        // number set instead of raising, as ExactFitAndOneByteShort relies on.
        EXPECT_EQ(zt::error_of(core, [&] { ok = ds_do_digsig(core, &sp, &p.params); }), 0)
            << vkc_get_errmsg(core);
        // Closed and cleared so sp keeps no stale handle and the next call opens the file again.
        vkc_fclose(sp.outfile);
        sp.outfile = NULL;
        return ok;
    }

    /* Signs and checks the result with openssl cms -verify over the two
     * byte ranges; returns the DER. */
    std::string sign_and_verify(const std::string &name)
    {
        // The placeholder is sized by ds_get_cms_contents_size, the same reservation the writer
        // would make.
        Placeholder p = make_placeholder(name + ".pdf", ds_get_cms_contents_size(&sp));
        EXPECT_EQ(sign(p), 1) << vkc_get_errmsg(core);
        std::string der = extract_der(p);
        EXPECT_FALSE(der.empty());
        EXPECT_LE(der.size(), (size_t) p.params.reserved);
        zt::spit(dir + "/" + name + ".der", der);
        // head plus tail is exactly the signed content: the two byte ranges without the hex
        // placeholder between them.
        zt::spit(dir + "/" + name + ".data", p.head + p.tail);
        int st;
        // -binary keeps line endings unchanged, and -purpose any keeps the key usage of the test
        // certificates from failing the chain check.
        std::string out = dst::ossl_out("cms -verify -binary -inform DER -in " + dir + "/" + name + ".der -content " +
                                       dir + "/" + name + ".data -CAfile " + dir + "/ca.pem -purpose any -out /dev/null",
                                   &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_NE(out.find("Verification successful"), std::string::npos) << out;
        /* A changed byte in range 2 breaks the signature. */
        std::string bad = p.head + p.tail;
        // Flips the lowest bit of the third byte from the end, which lies in the tail, that is in
        // range 2.
        bad[bad.size() - 3] ^= 1;
        zt::spit(dir + "/" + name + ".bad", bad);
        dst::ossl_out("cms -verify -binary -inform DER -in " + dir + "/" + name + ".der -content " + dir + "/" + name +
                     ".bad -CAfile " + dir + "/ca.pem -purpose any -out /dev/null",
                 &st);
        EXPECT_NE(st, 0);
        return der;
    }

};

// Returns NULL on malformed DER; the caller frees the result with CMS_ContentInfo_free.
CMS_ContentInfo *parse(const std::string &der)
{
    const unsigned char *q = (const unsigned char *) der.data();
    return d2i_CMS_ContentInfo(NULL, &q, (long) der.size());
}

// Reads only the first signer; a set, so attribute order does not matter and a repeated attribute
// is not counted twice.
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
    // In this table sigtype 1 puts two certificates into the CMS object and sigtype 2 one;
    // rsaencoding 1 selects PSS for RSA and has no effect on EC.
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
        // Resets sp between cases within one test, so no setting of a previous case carries over.
        TearDown();
        SetUp();
        sp.rsaencoding = c.rsaencoding;
        load_signer(c.key, c.sigtype);
        std::string der = sign_and_verify(std::string("case") + std::to_string(n++));
        CMS_ContentInfo *cms = parse(der);
        ASSERT_NE(cms, nullptr);
        EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(cms)), NID_pkcs7_data);
        // Detached: the signed content is not embedded in the CMS object.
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
        // The PSS parameters must name SHA-256 for both the hash and MGF1's family, with a salt of
        // 32 bytes, the SHA-256 digest length.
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
        // n was already incremented, so n - 1 is the case just signed.
        std::string text = dst::ossl_out("cms -cmsout -print -inform DER -in " + dir + "/case" + std::to_string(n - 1) +
                                        ".der",
                                    &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(text.find("signingTime"), std::string::npos);
        EXPECT_EQ(text.find("SMIMECapabilities"), std::string::npos);
        EXPECT_NE(text.find("signingCertificateV2"), std::string::npos) << text;
    }
}

TEST_F(DsCms, SizeEstimateCoversTheSignature)
{
    load_signer("rsa", 1);
    // load_signer leaves its size estimate in computedsize.
    size_t pkcs1 = sp.computedsize;
    CMS_ContentInfo *trial = NULL;
    ASSERT_EQ(zt::error_of(core, [&] { trial = ds_create_cms(core, &sp); }), 0);
    ASSERT_NE(trial, nullptr);
    int triallen = i2d_CMS_ContentInfo(trial, NULL);
    CMS_ContentInfo_free(trial);
    // The estimate is the trial object's DER length plus 360 fixed bytes; a 1500-byte trial
    // object, for example, must give 1860.
    EXPECT_EQ(pkcs1, (size_t) triallen + 48 + 32 + 24 + 256);
    sp.rsaencoding = 1;
    ASSERT_EQ(ds_make_cms(&sp), 1);
    // PSS adds exactly 101 bytes to the PKCS#1 estimate.
    EXPECT_EQ(sp.computedsize, pkcs1 + 101);
    EXPECT_EQ(ds_get_cms_contents_size(&sp), sp.computedsize);
    // A non-zero cmssize overrides the estimate.
    sp.cmssize = 12345;
    EXPECT_EQ(ds_get_cms_contents_size(&sp), 12345u);
}

TEST_F(DsCms, ExactFitAndOneByteShort)
{
    load_signer("rsa", 1);
    /* RSA PKCS#1 signatures of one key have a fixed length: measure it,
     * then sign into a placeholder of exactly that size and one less. */
    Placeholder p = make_placeholder("measure.pdf", ds_get_cms_contents_size(&sp));
    // Signs once into the estimated space only to learn the real DER length.
    ASSERT_EQ(sign(p), 1) << vkc_get_errmsg(core);
    size_t need = extract_der(p).size();
    ASSERT_GT(need, 0u);

    Placeholder exact = make_placeholder("exact.pdf", need);
    EXPECT_EQ(sign(exact), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(extract_der(exact).size(), need);

    Placeholder small = make_placeholder("small.pdf", need - 1);
    std::string before = zt::slurp(small.path);
    // One byte short: the call returns 0 without raising, with 11010 set; for need 1700 the
    // message reads "reserved 1699 bytes, need 1700 bytes".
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
    // sigtype 0 is not a signature type, so signing fails with 1926 instead of producing output.
    sp.sigtype = 0;
    Placeholder p = make_placeholder("none.pdf", 4000);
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
    // rsa768 is refused and rsa769 accepted; bp256 is refused unless conformance is 1; explicit is
    // refused even then; hash codes 2 and 3 are SHA-256 and SHA-384 in the digest table.
    const KeyCheckCase cases[] = {
        {"rsa768.key", 0, 11017, 0},  {"rsa769.key", 0, 0, 2},   {"bp256.key", 0, 11016, 0},
        {"bp256.key", 1, 0, 2},       {"p384.key", 0, 0, 3},     {"explicit.key", 1, 11014, 0},
        {"ed25519.key", 0, 11009, 0}, {"p256.key", 0, 0, 2},
    };
    for (const KeyCheckCase &c : cases) {
        SCOPED_TRACE(c.file);
        BIO *b = BIO_new_file((dir + "/" + c.file).c_str(), "r");
        ASSERT_NE(b, nullptr);
        // The previous case's key is freed before it is replaced.
        EVP_PKEY_free(sp.signerkey);
        sp.signerkey = PEM_read_bio_PrivateKey(b, NULL, NULL, NULL);
        BIO_free(b);
        ASSERT_NE(sp.signerkey, nullptr);
        sp.conformance = c.conformance;
        // Cleared so that an accepted key must leave the error number at 0.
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
            // Reset so the value checked afterwards is the one ds_choose_hash chose for this key.
            sp.hash = 0;
            EXPECT_EQ(zt::error_of(core, [&] { ds_choose_hash(core, &sp); }), 0);
            EXPECT_EQ(sp.hash, c.hash);
        }
    }
}

} // namespace
