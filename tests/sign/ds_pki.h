/* Test PKI of the signature tests, made with the openssl tool at run time:
 * a CA, signer certificates with PKCS#12 files, loose keys; running the
 * tool; a fixture with a signature-parameter record and a loaded signer.
 * Header-only. */
#ifndef ZORV_TESTS_DS_PKI_H
#define ZORV_TESTS_DS_PKI_H

#include <gtest/gtest.h>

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

inline std::string ossl_out(const std::string &args, int *status)
{
    return zt::run("openssl " + args + " 2>&1", status);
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

    /* Loads a PKCS#12 file of the PKI as the signer: key, certificate, and
     * the chain of signer and CA; checks the key and sizes the CMS object. */
    void load_signer(const std::string &name, int sigtype)
    {
        STACK_OF(X509) *ca = NULL;
        vkc_init_errnum(core);
        ASSERT_EQ(cu_ossl_load_pkcs12_file(cu, (pki_dir() + "/" + name + ".p12").c_str(), "secret",
                                           &sp.signerkey, &sp.signercert, &ca),
                  1)
            << vkc_get_errmsg(core);
        X509_up_ref(sp.signercert);
        sk_X509_push(sp.chain, sp.signercert);
        for (int i = 0; i < sk_X509_num(ca); i++) {
            X509_up_ref(sk_X509_value(ca, i));
            sk_X509_push(sp.chain, sk_X509_value(ca, i));
        }
        sk_X509_pop_free(ca, X509_free);
        sp.sigtype = sigtype;
        sp.dss = sigtype == 2;
        sp.ltv = 2;
        ASSERT_EQ(ds_get_keytype(core, &sp, &sp.keyinfo), 1) << vkc_get_errmsg(core);
        int ok = 0;
        ASSERT_EQ(zt::error_of(core, [&] { ok = ds_make_cms(&sp); }), 0) << vkc_get_errmsg(core);
        ASSERT_EQ(ok, 1) << vkc_get_errmsg(core);
    }

    sigparms sp;
    bool inited = false;
};

} // namespace dst

#endif
