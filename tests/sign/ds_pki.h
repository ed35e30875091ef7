/* Test PKI of the signature tests, made with the openssl tool at run time:
 * a CA, signer certificates with PKCS#12 files, loose keys; running the
 * tool; a fixture with a signature-parameter record and a loaded signer.
 * Header-only. */
#ifndef ZORV_TESTS_DS_PKI_H
#define ZORV_TESTS_DS_PKI_H

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/ocsp.h>

#include <string>

#include "test_support.h"
#include "ds_sign.h"
#include "sign/cu_fixture.h"

namespace dst {

/* Runs the openssl tool quietly; true on success. */
inline bool ossl(const std::string &args)
{
    int status = 0;
    zt::run("openssl " + args + " >/dev/null 2>&1", &status);
    return status == 0;
}

/* Runs the openssl tool: its standard output (its answer), the exit code in
 * *status and its messages on stderr in *err. */
inline std::string ossl_out(const std::string &args, int *status, std::string *err = NULL)
{
    std::string out;
    *status = zt::run_judge("openssl " + args, &out, err);
    return out;
}

/* A CA and signer certificates it issued ("rsa", "p256"), each with a
 * PKCS#12 file (password "secret") that also holds the CA certificate, and
 * keys for key checks only. */
inline void make_pki(const std::string &dir)
{
    const std::string d = dir + "/";
    zt::spit(d + "ca.cnf", "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\nprompt = no\n[dn]\n"
                           "[v3_ca]\nbasicConstraints = critical,CA:TRUE\n"
                           "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n");
    zt::spit(d + "ee.ext", "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature,nonRepudiation\n"
                           "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n");
    ASSERT_TRUE(ossl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "ca.key"));
    ASSERT_TRUE(ossl("req -new -x509 -config " + d + "ca.cnf -key " + d + "ca.key -subj '/CN=Test CA/O=Example' "
                     "-days 30 -out " + d + "ca.pem"));
    struct {
        const char *name, *genargs;
    } signers[] = {
        {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
    };
    int serial = 2;
    for (auto &k : signers) {
        std::string n = d + k.name;
        ASSERT_TRUE(ossl("genpkey " + std::string(k.genargs) + " -out " + n + ".key"));
        ASSERT_TRUE(ossl("req -new -config " + d + "ca.cnf -key " + n + ".key -subj '/CN=Signer " + k.name +
                         "/O=Example' -out " + n + ".csr"));
        ASSERT_TRUE(ossl("x509 -req -in " + n + ".csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -set_serial " +
                         std::to_string(serial++) + " -days 30 -extfile " + d + "ee.ext -out " + n + ".pem"));
        ASSERT_TRUE(ossl("pkcs12 -export -inkey " + n + ".key -in " + n + ".pem -certfile " + d +
                         "ca.pem -out " + n + ".p12 -passout pass:secret"));
    }
    /* Keys for the key check only. */
    struct {
        const char *file, *genargs;
    } keys[] = {
        {"rsa768.key", "-algorithm RSA -pkeyopt rsa_keygen_bits:768"},
        {"rsa769.key", "-algorithm RSA -pkeyopt rsa_keygen_bits:769"},
        {"bp256.key", "-algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP256r1"},
        {"p384.key", "-algorithm EC -pkeyopt ec_paramgen_curve:secp384r1"},
        {"explicit.key", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:explicit"},
        {"ed25519.key", "-algorithm ED25519"},
    };
    for (auto &k : keys) ASSERT_TRUE(ossl("genpkey " + std::string(k.genargs) + " -out " + d + k.file));
}


/* The PKI of this test program, made on first use and removed at exit. */
inline const std::string &pki_dir();

/* An OCSP response of the CA for the RSA signer, made by openssl
 * (different names give responses with different times). */
inline OCSP_RESPONSE *make_ocsp_response(const std::string &name)
{
    const std::string d = pki_dir() + "/";
    zt::spit(d + "index.txt", "V\t391231235959Z\t\t02\tunknown\t/CN=Signer rsa/O=Example\n");
    EXPECT_TRUE(ossl("ocsp -issuer " + d + "ca.pem -cert " + d + "rsa.pem -no_nonce -reqout " + d + name + ".req"));
    EXPECT_TRUE(ossl("ocsp -index " + d + "index.txt -rsigner " + d + "ca.pem -rkey " + d + "ca.key -CA " + d +
                     "ca.pem -reqin " + d + name + ".req -respout " + d + name + ".der -ndays 1"));
    std::string der = zt::slurp(d + name + ".der");
    const unsigned char *q = (const unsigned char *) der.data();
    return d2i_OCSP_RESPONSE(NULL, &q, (long) der.size());
}

inline const std::string &pki_dir()
{
    static std::string dir;
    if (dir.empty()) {
        dir = zt::make_tmpdir("/tmp/dspki");
        make_pki(dir);
        atexit([] { zt::run("rm -rf " + dir); });
    }
    return dir;
}

/* A file with a signature placeholder in the middle, as the writer leaves
 * it: range 1, "<" zeros ">", range 2. */
struct Placeholder {
    std::string path;
    ds_sig_content_params params;
    std::string head, tail;
};

inline Placeholder make_placeholder(const std::string &name, size_t reserved)
{
    Placeholder p;
    p.path = pki_dir() + "/" + name;
    p.head = "%PDF-1.7\nsigned bytes before the contents /Contents ";
    p.tail = " /ByteRange [0 1 2 3] and the rest of the file\n%%EOF\n";
    std::string body = p.head + "<" + std::string(2 * reserved, '0') + ">" + p.tail;
    zt::spit(p.path, body);
    ds_init_sig_content_params(&p.params, reserved);
    p.params.range1_end = p.head.size();
    p.params.range2_start = p.head.size() + 2 + 2 * reserved;
    p.params.file_end = body.size();
    return p;
}

/* The DER bytes in the placeholder (trailing zero padding cut by the
 * object's own length). */
inline std::string extract_der(const Placeholder &p)
{
    std::string body = zt::slurp(p.path);
    std::string hex = body.substr(p.params.range1_end + 1, 2 * p.params.reserved);
    std::string der;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) der += (char) std::stoi(hex.substr(i, 2), nullptr, 16);
    const unsigned char *q = (const unsigned char *) der.data();
    long len;
    int tag, cls;
    int r = ASN1_get_object(&q, &len, &tag, &cls, (long) der.size());
    if (r & 0x80) return std::string();
    return der.substr(0, (size_t) (q - (const unsigned char *) der.data()) + (size_t) len);
}

/* Signs a placeholder file with ds_do_digsig; its result, or -1. */
inline int sign_placeholder(vkc_core *core, sigparms *sp, Placeholder &p)
{
    sp->outfile = vkc_fopen(core, p.path.c_str(), NULL, NULL, 0, VKC_FILE_UPDATE | VKC_FILE_BINARY);
    EXPECT_NE(sp->outfile, nullptr) << vkc_get_errmsg(core);
    if (sp->outfile == NULL) return -1;
    int ok = -1;
    EXPECT_EQ(zt::error_of(core, [&] { ok = ds_do_digsig(core, sp, &p.params); }), 0) << vkc_get_errmsg(core);
    vkc_fclose(sp->outfile);
    sp->outfile = NULL;
    return ok;
}

/* Signs a new placeholder file of the reserved size and checks the result
 * with openssl cms -verify over the two byte ranges against the PKI's CA
 * (and that a changed byte breaks it); returns the DER. */
inline std::string sign_and_verify(vkc_core *core, sigparms *sp, const std::string &name)
{
    const std::string f = pki_dir() + "/" + name;
    Placeholder p = make_placeholder(name + ".pdf", ds_get_cms_contents_size(sp));
    EXPECT_EQ(sign_placeholder(core, sp, p), 1) << vkc_get_errmsg(core);
    std::string der = extract_der(p);
    EXPECT_FALSE(der.empty());
    EXPECT_LE(der.size(), (size_t) p.params.reserved);
    zt::spit(f + ".der", der);
    zt::spit(f + ".data", p.head + p.tail);
    const std::string verify = "cms -verify -binary -inform DER -in " + f + ".der -CAfile " + pki_dir() +
                               "/ca.pem -purpose any -out /dev/null -content " + f;
    int st;
    std::string err;
    ossl_out(verify + ".data", &st, &err);
    EXPECT_EQ(st, 0) << err;
    std::string bad = p.head + p.tail;
    bad[bad.size() - 3] ^= 1;
    zt::spit(f + ".bad", bad);
    ossl_out(verify + ".bad", &st);
    EXPECT_NE(st, 0);
    return der;
}

/* A core with the OpenSSL glue, the signature message table and an
 * initialised signature-parameter record. */
class SigparmsTest : public CuTest {
  protected:
    void SetUp() override
    {
        CuTest::SetUp();
        VKC_TRY(core) {
            ds_register_errtab(core);
            ds_init_sigparms(core, &sp, cu, "ZORV DS");
        }
        if (VKC_CATCH(core)) FAIL() << vkc_get_errmsg(core);
        inited = true;
    }
    void TearDown() override
    {
        if (sp.outfile != NULL) vkc_fclose(sp.outfile);
        sp.outfile = NULL;
        if (inited) ds_cleanup_sigparms(core, &sp);
        inited = false;
        CuTest::TearDown();
    }

    /* Prepares the signer from a PKCS#12 file of the PKI as the signature
     * options would (formal validation, the CA in the untrusted pool):
     * key check, chain, size estimate. */
    void load_signer(const std::string &name, int sigtype)
    {
        sp.sigtype = sigtype;
        sp.dss = sigtype == 2;
        sp.ltv = 2;
        char *cn = NULL, *email = NULL;
        int ok = 0;
        ASSERT_EQ(zt::error_of(core, [&] {
                      sp.digitalid.filename = vkc_strdup(core, (pki_dir() + "/" + name + ".p12").c_str());
                      sp.password = vkc_strdup(core, "secret");
                      ok = ds_init(&sp, &cn, &email);
                  }),
                  0)
            << vkc_get_errmsg(core);
        if (cn != NULL) vkc_free(core, cn);
        if (email != NULL) vkc_free(core, email);
        ASSERT_EQ(ok, 1) << vkc_get_errmsg(core);
    }

    sigparms sp;
    bool inited = false;
};

} // namespace dst

#endif
