/* Tests of CMS signatures whose key is on a PKCS#11 token: the signer keys
 * of the test PKI imported into a SoftHSM2 token, prepared through ds_init,
 * signed by ds_do_digsig (RSA PKCS#1, RSA-PSS, ECDSA, and the byte ranges
 * digested by the token) and judged by openssl cms -verify.  Calls
 * ds_digsig.cpp and ds_smartcard.cpp through ds_sign.h. */
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/cms.h>

#include <string>

#include "test_support.h"
#include "ds_sign.h"
#include "sign/ds_pki.h"
#include "sign/ds_softhsm.h"

namespace {

using dst::kSoftHsm;
// The same PIN creates the token and unlocks it as sp.password in prepare.
const char kPin[] = "cms-token-PIN-2468";

class DsCmsToken : public dst::SigparmsTest {
  protected:
    // Empty when SoftHSM2 is available and the token was built; otherwise it holds the skip
    // reason. Static because SetUpTestSuite sets it once for all tests.
    static std::string why;

    static void SetUpTestSuite()
    {
        why = dst::softhsm_missing();
        if (!why.empty()) return;
        const std::string d = dst::pki_dir() + "/token", pki = dst::pki_dir() + "/";
        mkdir(d.c_str(), 0700);
        // The RSA and P-256 signer keys go in with their certificates under labels rsa and p256;
        // the CA certificate is stored without a key.
        bool ok = dst::make_softhsm_token(d, "ztcms", kPin,
                                          {{pki + "rsa.key", pki + "rsa.pem", "rsa", "01"},
                                           {pki + "p256.key", pki + "p256.pem", "p256", "02"},
                                           {"", pki + "ca.pem", "ca", "03"}});
        if (!ok) why = "could not make the SoftHSM2 token";
    }

    void SetUp() override
    {
        // The skip comes before the base SetUp, so nothing is created; TearDown returns early in
        // the same case to match.
        if (!why.empty()) GTEST_SKIP() << why;
        dst::SigparmsTest::SetUp();
        // Each test gets its own PKCS#11 module object, released in TearDown.
        ASSERT_EQ(zt::error_of(core, [&] { sp.pkcs11 = ds_sm_new_pkcs11_mod(core); }), 0);
    }
    void TearDown() override
    {
        if (!why.empty()) return;
        // Shutdown first, then the signature parameters, and the PKCS#11 module last.
        zt::error_of(core, [&] {
            ds_shutdown(core, &sp);
            ds_cleanup_sigparms(core, &sp);
            ds_sm_cleanup_pkcs11_mod(core, &sp);
        });
        inited = false;
        dst::SigparmsTest::TearDown();
    }

    /* Prepares the token key of the label like the signature options do. */
    void prepare(const std::string &label, int rsaencoding, bool externalhash)
    {
        // For example "filename=<module> label=p256 externalhash=true".
        const std::string ids = std::string("filename=") + kSoftHsm + " label=" + label +
                                (externalhash ? " externalhash=true" : "");
        char *cn = NULL, *email = NULL;
        int ok = 0;
        ASSERT_EQ(zt::error_of(core, [&] {
                      int threadsafe = 1;
                      // threadsafe starts at 1; whatever cu_di_digitalid_opts leaves in it is
                      // passed on to the module.
                      cu_di_digitalid_opts(cu, CU_DI_ENGINE_PKCS11, 0, ids.c_str(), &sp.digitalid, &threadsafe);
                      ds_sm_pkcs11_mod_set_thread_safety(sp.pkcs11, threadsafe);
                      sp.password = vkc_strdup(core, kPin);
                      sp.sigtype = 2;
                      sp.dss = 1;
                      sp.ltv = 2;
                      sp.rsaencoding = rsaencoding;
                      ok = ds_init(&sp, &cn, &email);
                  }),
                  0)
            << vkc_get_errmsg(core);
        // cn and email are allocated through the core, so they are freed the same way.
        if (cn != NULL) vkc_free(core, cn);
        if (email != NULL) vkc_free(core, email);
        ASSERT_EQ(ok, 1) << vkc_get_errmsg(core);
    }
};
std::string DsCmsToken::why;

TEST_F(DsCmsToken, TokenSignaturesVerifyWithOpenssl)
{
    struct {
        const char *label;
        int pss;
        bool externalhash;
        int sigalg;
    } cases[] = {
        {"rsa", 0, false, NID_rsaEncryption},
        {"rsa", 1, false, NID_rsassaPss},
        {"p256", 0, false, NID_ecdsa_with_SHA256},
        {"p256", 0, true, NID_ecdsa_with_SHA256},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.label) + " pss " + std::to_string(c.pss) + " externalhash " +
                     std::to_string(c.externalhash));
        // The first case already has a fresh fixture from the test's own SetUp.
        if (n > 0) {
            TearDown();
            SetUp();
        }
        prepare(c.label, c.pss, c.externalhash);
        std::string der = dst::sign_and_verify(core, &sp, "token" + std::to_string(n++));
        const unsigned char *q = (const unsigned char *) der.data();
        CMS_ContentInfo *cms = d2i_CMS_ContentInfo(NULL, &q, (long) der.size());
        ASSERT_NE(cms, nullptr);
        X509_ALGOR *sig;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0), NULL, NULL, NULL, &sig);
        EXPECT_EQ(OBJ_obj2nid(sig->algorithm), c.sigalg);
        CMS_ContentInfo_free(cms);
    }
}

} // namespace
