/* Tests of the crypto utilities and the OpenSSL glue: key classification of
 * keys made by the openssl tool, digest lookup, PKCS#12 loading (modern and
 * legacy encryption, wrong password, not a PKCS#12 file, missing file) and
 * the "pdfsign" purpose.  Calls cu_openssl.cpp, cu_cryptutl.cpp and
 * vkx_ossl.cpp through ds_sign.h. */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "ossl_support.h"
#include "test_support.h"
#include "ds_sign.h"
#include "sign/cu_fixture.h"

namespace {

// Directory of the keys, certificates and PKCS#12 files that every test of the suite shares;
// SetUpTestSuite fills it and TearDownTestSuite removes it.
std::string keydir;

/* Runs the openssl tool quietly; true on success. */
bool ossl(const std::string &args)
{
    // All output of the tool is discarded, so a failed command shows only as false here; the
    // result rests on the exit status that zt::run stores through the pointer.
    int status = 0;
    zt::run("openssl " + args + " >/dev/null 2>&1", &status);
    return status == 0;
}

class CuOpenssl : public CuTest {
  protected:
    // Runs once for the whole suite, so every test reads the same files; an ASSERT failure here
    // ends the setup early and leaves the later files unmade.
    static void SetUpTestSuite()
    {
        keydir = zt::make_tmpdir("/tmp/cuossl");
        const std::string d = keydir + "/";
        // Three RSA sizes, so the classification table can check that the reported size follows
        // the modulus length.
        ASSERT_TRUE(ossl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + d + "rsa1024.pem"));
        ASSERT_TRUE(ossl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "rsa2048.pem"));
        ASSERT_TRUE(ossl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out " + d + "rsa3072.pem"));
        ASSERT_TRUE(ossl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "p256.pem"));
        ASSERT_TRUE(ossl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp384r1 -out " + d + "p384.pem"));
        ASSERT_TRUE(ossl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP256r1 -out " + d +
                         "bp256.pem"));
        // The curve is P-256, but its parameters are written out in the file instead of being
        // named; the classification table expects no curve name and size 0 for this key.
        ASSERT_TRUE(ossl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                         "-pkeyopt ec_param_enc:explicit -out " + d + "explicit.pem"));
        ASSERT_TRUE(ossl("genpkey -algorithm ED25519 -out " + d + "ed25519.pem"));
        // A DSA key needs its parameters first, so dsaparam.pem must exist before the key is made
        // from it on the next command.
        ASSERT_TRUE(ossl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out " + d +
                         "dsaparam.pem"));
        ASSERT_TRUE(ossl("genpkey -paramfile " + d + "dsaparam.pem -out " + d + "dsa2048.pem"));
        /* a signer certificate and its PKCS#12 files */
        ASSERT_TRUE(ossl("req -x509 -key " + d + "rsa2048.pem -subj /CN=Signer/O=Example -days 30 "
                         "-addext keyUsage=digitalSignature -out " + d + "signer.pem"));
        // This certificate carries only keyEncipherment, unlike the signer's digitalSignature, so
        // the pdfsign purpose test can tell the two apart.
        ASSERT_TRUE(ossl("req -x509 -key " + d + "p256.pem -subj /CN=Encrypter -days 30 "
                         "-addext keyUsage=keyEncipherment -out " + d + "encrypter.pem"));
        // The modern and legacy files hold the same key and certificate under the same password;
        // -legacy selects the older encryption, so both loader paths see identical content.
        ASSERT_TRUE(ossl("pkcs12 -export -inkey " + d + "rsa2048.pem -in " + d + "signer.pem -out " + d +
                         "modern.p12 -passout pass:s3cret"));
        ASSERT_TRUE(ossl("pkcs12 -export -legacy -inkey " + d + "rsa2048.pem -in " + d + "signer.pem -out " +
                         d + "legacy.p12 -passout pass:s3cret"));
        // Plain text, so parsing fails before any password is tried.
        zt::spit(d + "junk.p12", "this is not a PKCS#12 file\n");
        // Four self-signed certificates on the P-256 key; A with C and B with D become two PEM
        // bundles for the chain files and the lookup test.
        for (const char *cn : {"A", "B", "C", "D"})
            ASSERT_TRUE(ossl("req -x509 -key " + d + "p256.pem -subj /CN=" + cn + " -days 30 -out " + d + "ca" +
                             cn + ".pem"));
        zt::spit(d + "ac.pem", zt::slurp(d + "caA.pem") + zt::slurp(d + "caC.pem"));
        zt::spit(d + "bd.pem", zt::slurp(d + "caB.pem") + zt::slurp(d + "caD.pem"));
        /* the same signer with two more certificates in the file */
        ASSERT_TRUE(ossl("pkcs12 -export -inkey " + d + "rsa2048.pem -in " + d + "signer.pem -certfile " + d +
                         "ac.pem -out " + d + "modern-chain.p12 -passout pass:s3cret"));
        ASSERT_TRUE(ossl("pkcs12 -export -legacy -inkey " + d + "rsa2048.pem -in " + d + "signer.pem -certfile " + d +
                         "ac.pem -out " + d + "legacy-chain.p12 -passout pass:s3cret"));
        /* A file whose password was turned into BMP characters byte by byte:
         * the password \xC3\xA9 made that way is what OpenSSL makes of the
         * UTF-8 text \xC3\x83\xC2\xA9. */
        zt::spit(d + "bytewise.txt", "\xC3\x83\xC2\xA9\n");
        // -passout file: reads the password from the first line of the file, so the key is
        // protected with the four-byte UTF-8 text written just above.
        ASSERT_TRUE(ossl("pkcs12 -export -inkey " + d + "p256.pem -in " + d + "encrypter.pem -out " + d +
                         "bytewise.p12 -passout file:" + d + "bytewise.txt"));
    }
    static void TearDownTestSuite() { zt::run("rm -rf " + keydir); }


    // Returns NULL when the file cannot be opened or holds no PEM private key; the caller owns the
    // key and frees it with EVP_PKEY_free.
    static EVP_PKEY *read_key(const std::string &name)
    {
        BIO *b = BIO_new_file((keydir + "/" + name).c_str(), "r");
        EVP_PKEY *k = b != NULL ? PEM_read_bio_PrivateKey(b, NULL, NULL, NULL) : NULL;
        BIO_free(b);
        return k;
    }
    // Same as read_key for a PEM certificate; the caller frees the result with X509_free.
    static X509 *read_cert(const std::string &name)
    {
        BIO *b = BIO_new_file((keydir + "/" + name).c_str(), "r");
        X509 *c = b != NULL ? PEM_read_bio_X509(b, NULL, NULL, NULL) : NULL;
        BIO_free(b);
        return c;
    }

    /* Loads a PKCS#12 file; returns the error number (0 on success). */
    int load(const std::string &file, const char *password, EVP_PKEY **key, X509 **cert,
             STACK_OF(X509) **ca = NULL)
    {
        // The error number is cleared first, so a number read after a failure comes from this call
        // and not from an earlier test step.
        vkc_init_errnum(core);
        int ok = cu_ossl_load_pkcs12_file(cu, file.c_str(), password, key, cert, ca);
        return ok ? 0 : vkc_get_errnum(core);
    }

};

// One expected classification: the type code and size, the curve name (NULL when none is
// expected), and the two curve-set flags that are checked only for EC keys.
struct KeyCase {
    const char *file;
    int type, size;
    const char *curve;
    bool acro, extended;
};

TEST_F(CuOpenssl, KeyClassificationMatchesGeneratedKeys)
{
    // RSA and DSA expect their size in bits; the EC rows expect the codes 20, 12 and 74, which are
    // passed on to the curve-set checks; explicit EC and ED25519 expect size 0 and no curve.
    const KeyCase cases[] = {
        {"rsa1024.pem", 1, 1024, NULL, false, false},
        {"rsa2048.pem", 1, 2048, NULL, false, false},
        {"rsa3072.pem", 1, 3072, NULL, false, false},
        {"dsa2048.pem", 2, 2048, NULL, false, false},
        {"p256.pem", 3, 20, "prime256v1", true, false},
        {"p384.pem", 3, 12, "secp384r1", true, false},
        {"bp256.pem", 3, 74, "brainpoolP256r1", false, true},
        {"explicit.pem", 3, 0, NULL, false, false},
        {"ed25519.pem", 0, 0, NULL, false, false},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.file);
        EVP_PKEY *key = read_key(c.file);
        ASSERT_NE(key, nullptr);
        cu_key_info ki;
        cu_ossl_get_keytype(cu, key, &ki);
        EXPECT_EQ(ki.type, c.type);
        EXPECT_EQ(ki.size, c.size);
        // A NULL expected curve means the classification must also leave the field NULL, not an
        // empty string.
        if (c.curve == NULL) {
            EXPECT_EQ(ki.curve, nullptr);
        } else {
            EXPECT_STREQ(ki.curve, c.curve);
        }
        // prime256v1 and secp384r1 are expected in the first set only, brainpoolP256r1 in the
        // second set only, and the explicit key in neither.
        if (c.type == 3) {
            EXPECT_EQ(cu_ec_is_acro_curve(ki.size) != 0, c.acro);
            EXPECT_EQ(cu_ec_is_extended_curve(ki.size) != 0, c.extended);
        }
        EVP_PKEY_free(key);
    }
}

TEST_F(CuOpenssl, DigestCodesAndAssertion)
{
    // The codes 1 to 4 map to OpenSSL's digest objects, which are compared by pointer, so the
    // lookup must return these exact objects.
    EXPECT_EQ(cu_ossl_hashtype_to_openssl_hash(cu, 1), EVP_sha1());
    EXPECT_EQ(cu_ossl_hashtype_to_openssl_hash(cu, 2), EVP_sha256());
    EXPECT_EQ(cu_ossl_hashtype_to_openssl_hash(cu, 3), EVP_sha384());
    EXPECT_EQ(cu_ossl_hashtype_to_openssl_hash(cu, 4), EVP_sha512());
    // Code 5 is outside the table: the call raises 1926 through the core instead of returning,
    // zt::error_of catches it, and the message then names cu_openssl.
    EXPECT_EQ(zt::error_of(core, [&] { cu_ossl_hashtype_to_openssl_hash(cu, 5); }), 1926);
    EXPECT_NE(std::string(vkc_get_errmsg(core)).find("cu_openssl"), std::string::npos);
}

/* Every file must give a key that works in the default context: it matches
 * its certificate and signs something the certificate verifies; the other
 * certificates of the file come along, each once (a legacy file's are
 * re-encoded one by one). */
TEST_F(CuOpenssl, Pkcs12ModernAndLegacyLoad)
{
    // others is how many certificates beyond the signer's the file must yield.
    struct {
        const char *name;
        int others;
    } files[] = {{"modern.p12", 0}, {"legacy.p12", 0}, {"modern-chain.p12", 2}, {"legacy-chain.p12", 2}};
    for (const auto &f : files) {
        const char *name = f.name;
        SCOPED_TRACE(name);
        EVP_PKEY *key = NULL;
        X509 *cert = NULL;
        STACK_OF(X509) *ca = NULL;
        ASSERT_EQ(load(keydir + "/" + name, "s3cret", &key, &cert, &ca), 0) << vkc_get_errmsg(core);
        ASSERT_NE(key, nullptr);
        ASSERT_NE(cert, nullptr);
        // The key must match the public key in its certificate; on the legacy files this also
        // proves the decrypted key is the right one.
        EXPECT_EQ(X509_check_private_key(cert, key), 1);
        cu_key_info ki;
        cu_ossl_get_keytype(cu, key, &ki);
        EXPECT_EQ(ki.type, 1);
        EXPECT_EQ(ki.size, 2048);

        // Signing with the loaded key and verifying with the certificate's public key shows that
        // the key works in the default library context, not merely that it parsed.
        zt::sign_and_verify(key, X509_get0_pubkey(cert));
        EXPECT_EQ(std::string(cu_ossl_get_subject_string(cu, X509_get_subject_name(cert))),
                  "CN = Signer, O = Example");
        // ca can stay NULL when a file carries no extra certificates, so that case counts as 0.
        ASSERT_EQ(ca != NULL ? sk_X509_num(ca) : 0, f.others);
        std::string names;
        for (int i = 0; i < f.others; i++)
            names += std::string(cu_ossl_get_subject_string(cu, X509_get_subject_name(sk_X509_value(ca, i)))) + ";";
        if (f.others > 0) {
            // The order of A and C in the stack is not fixed, so both orders pass; a duplicate
            // such as "CN = A;CN = A;" fails.
            EXPECT_TRUE(names == "CN = A;CN = C;" || names == "CN = C;CN = A;") << names;
        }
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(ca, X509_free);
    }
}

TEST_F(CuOpenssl, Pkcs12BytewisePasswordLoadsOnSecondAttempt)
{
    EVP_PKEY *key = NULL;
    X509 *cert = NULL;
    // As the comment in SetUpTestSuite describes, the file's password is the two bytes \xC3\xA9
    // made into BMP characters byte by byte, so these two bytes must open a file made from the
    // four-byte text.
    ASSERT_EQ(load(keydir + "/bytewise.p12", "\xC3\xA9", &key, &cert), 0) << vkc_get_errmsg(core);
    cu_key_info ki;
    cu_ossl_get_keytype(cu, key, &ki);
    // bytewise.p12 holds the P-256 key, so the result must match the p256 row of the
    // classification table (type 3, code 20).
    EXPECT_EQ(ki.type, 3);
    EXPECT_EQ(ki.size, 20);
    EVP_PKEY_free(key);
    X509_free(cert);
    // A different second byte is simply a wrong password and yields 15004, the same number as in
    // Pkcs12Failures.
    EXPECT_EQ(load(keydir + "/bytewise.p12", "\xC3\xA8", &key, &cert), 15004);
}

TEST_F(CuOpenssl, Pkcs12Failures)
{
    EVP_PKEY *key = NULL;
    X509 *cert = NULL;
    for (const char *name : {"modern.p12", "legacy.p12"}) {
        SCOPED_TRACE(name);
        // Both encryptions must fail the same way on a wrong password; the message names the file,
        // but must not contain the password followed by a quote.
        EXPECT_EQ(load(keydir + "/" + name, "wrong", &key, &cert), 15004);
        std::string msg = vkc_get_errmsg(core);
        EXPECT_NE(msg.find(name), std::string::npos) << msg;
        EXPECT_EQ(msg.find("wrong'"), std::string::npos) << "the password must not show: " << msg;
        // After a failed load the out parameters stay NULL, so the caller has nothing to free.
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(cert, nullptr);
    }
    // A file that is not PKCS#12 gives 15003; a missing file gives some other non-zero number, and
    // a NULL file name returns 0 with 15003 set.
    EXPECT_EQ(load(keydir + "/junk.p12", "s3cret", &key, &cert), 15003);
    int missing = load(keydir + "/missing.p12", "s3cret", &key, &cert);
    EXPECT_NE(missing, 0);
    EXPECT_NE(missing, 15003);
    EXPECT_EQ(cu_ossl_load_pkcs12_file(cu, NULL, "x", &key, &cert, NULL), 0);
    EXPECT_EQ(vkc_get_errnum(core), 15003);
}

TEST_F(CuOpenssl, PdfsignPurposeNeedsSigningKeyUsage)
{
    // The pdfsign purpose must be registered above OpenSSL's built-in purposes and be found by its
    // short name with the same id.
    int id = vkc_ossl_get_pdfsign_purpose_id();
    ASSERT_GT(id, X509_PURPOSE_MAX);
    int idx = X509_PURPOSE_get_by_sname("pdfsign");
    ASSERT_GE(idx, 0);
    EXPECT_EQ(X509_PURPOSE_get_id(X509_PURPOSE_get0(idx)), id);
    X509 *signer = read_cert("signer.pem");
    X509 *encrypter = read_cert("encrypter.pem");
    ASSERT_NE(signer, nullptr);
    ASSERT_NE(encrypter, nullptr);
    // The last argument 0 checks the certificate as an end entity; only the certificate with
    // digitalSignature key usage passes.
    EXPECT_EQ(X509_check_purpose(signer, id, 0), 1);
    EXPECT_EQ(X509_check_purpose(encrypter, id, 0), 0);
    X509_free(signer);
    X509_free(encrypter);
}

// Counts the certificates the callback sees; its address also serves as the record attached to
// each one, since any non-NULL value marks a certificate as handled.
int lookup_seen = 0;

/* The store's certificate callback: counts the certificate and gives it a
 * record, as the signer's callback does. */
int count_cert(X509_STORE *, X509 *cert)
{
    lookup_seen++;
    // The record is what the lookup test checks at the end: a stored certificate without one was
    // never reported to the callback.
    X509_set_ex_data(cert, vkc_ossl_get_x509_ex_data_index(), &lookup_seen);
    return 1;
}

/* The store sorts its objects whenever one is added: of B and D loaded
 * after A and C, B ends up before C, which already has a record, and must
 * still get its own. */
TEST_F(CuOpenssl, FileLookupReportsEveryNewCertificate)
{
    X509_STORE *store = X509_STORE_new();
    ASSERT_NE(store, nullptr);
    // The store's ex_data slot holds the callback itself; the test expects the file lookup to call
    // it once for each certificate it adds.
    ASSERT_EQ(X509_STORE_set_ex_data(store, vkc_ossl_get_x509_store_x509_exd_cb_exd_index(), (void *)count_cert), 1);
    X509_LOOKUP *lookup = X509_STORE_add_lookup(store, vkc_ossl_get_file_lookup());
    ASSERT_NE(lookup, nullptr);
    lookup_seen = 0;
    // ac.pem adds A and C, so the count is 2; bd.pem then adds B and D, bringing it to 4 with four
    // objects in the store.
    EXPECT_EQ(X509_LOOKUP_load_file(lookup, (keydir + "/ac.pem").c_str(), X509_FILETYPE_PEM), 1);
    EXPECT_EQ(lookup_seen, 2);
    EXPECT_EQ(X509_LOOKUP_load_file(lookup, (keydir + "/bd.pem").c_str(), X509_FILETYPE_PEM), 1);
    EXPECT_EQ(lookup_seen, 4);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 4);
    STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(store);
    // Every stored object must carry the record, including B, which sorts in before C once it is
    // added.
    for (int i = 0; i < sk_X509_OBJECT_num(objs); i++)
        EXPECT_NE(X509_get_ex_data(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i)),
                                   vkc_ossl_get_x509_ex_data_index()),
                  nullptr);
    X509_STORE_free(store);
}

/* No key method of OpenSSL is replaced: an RSA key of the host with its own
 * application data signs through OpenSSL's own code. */
TEST_F(CuOpenssl, HostRsaKeyWithAppDataSigns)
{
    // A NULL saved original sign method means no RSA method was replaced.
    EXPECT_EQ(vkc_ossl_get_rsa_evp_meth_sign_orig(), nullptr);
    EVP_PKEY *key = read_key("rsa2048.pem");
    ASSERT_NE(key, nullptr);
    RSA *rsa = (RSA *)EVP_PKEY_get0_RSA(key);
    ASSERT_NE(rsa, nullptr);
    static int hostdata = 42;
    // Slot 0 is the first RSA ex_data index; the host's own data there must not divert the
    // signing.
    RSA_set_ex_data(rsa, 0, &hostdata);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, NULL);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 1);
    // 32 bytes, the SHA-256 digest length the context expects; only the first three bytes are set
    // and the rest are zero.
    unsigned char digest[32] = {1, 2, 3};
    unsigned char sig[256];
    size_t siglen = sizeof sig;
    EXPECT_EQ(EVP_PKEY_sign(ctx, sig, &siglen, digest, sizeof digest), 1);
    // A 2048-bit RSA signature is always 256 bytes long.
    EXPECT_EQ(siglen, 256u);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
}

} // namespace
