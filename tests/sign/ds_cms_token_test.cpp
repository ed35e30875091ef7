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

namespace {

const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
const char kPin[] = "cms-token-PIN-2468";

class DsCmsToken : public dst::SigparmsTest {
  protected:
    static std::string why;

    static void SetUpTestSuite()
    {
        struct stat st;
        if (stat(kSoftHsm, &st) != 0 || !zt::have_tool("softhsm2-util") || !zt::have_tool("pkcs11-tool")) {
            why = "softhsm2 or pkcs11-tool is not installed";
            return;
        }
        const std::string d = dst::pki_dir() + "/token";
        mkdir(d.c_str(), 0700);
        mkdir((d + "/objects").c_str(), 0700);
        zt::spit(d + "/softhsm2.conf", "directories.tokendir = " + d + "/objects\nobjectstore.backend = file\n"
                                       "log.level = ERROR\n");
        setenv("SOFTHSM2_CONF", (d + "/softhsm2.conf").c_str(), 1);
        auto sh = [](const std::string &cmd) {
            int status = 0;
            zt::run(cmd + " >/dev/null 2>&1", &status);
            return status == 0;
        };
        bool ok = sh("softhsm2-util --init-token --free --label ztcms --so-pin 4321 --pin " + std::string(kPin));
        const std::string tool = std::string("pkcs11-tool --module ") + kSoftHsm +
                                 " --token-label ztcms --login --pin " + kPin + " ";
        const std::string pki = dst::pki_dir() + "/";
        const char *names[] = {"rsa", "p256"};
        for (int i = 0; i < 2 && ok; i++) {
            const std::string n = pki + names[i], id = "0" + std::to_string(i + 1);
            ok = dst::ossl("pkcs8 -topk8 -nocrypt -in " + n + ".key -out " + n + ".p8") &&
                 dst::ossl("x509 -in " + n + ".pem -outform DER -out " + n + ".der") &&
                 sh("softhsm2-util --import " + n + ".p8 --token ztcms --label " + names[i] + " --id " + id +
                    " --pin " + kPin) &&
                 sh(tool + "--write-object " + n + ".der --type cert --id " + id + " --label " + names[i]);
        }
        ok = ok && dst::ossl("x509 -in " + pki + "ca.pem -outform DER -out " + pki + "ca.der") &&
             sh(tool + "--write-object " + pki + "ca.der --type cert --id 03 --label ca");
        if (!ok) why = "could not make the SoftHSM2 token";
    }

    void SetUp() override
    {
        if (!why.empty()) GTEST_SKIP() << why;
        dst::SigparmsTest::SetUp();
        ASSERT_EQ(zt::error_of(core, [&] { sp.pkcs11 = ds_sm_new_pkcs11_mod(core); }), 0);
    }
    void TearDown() override
    {
        if (!why.empty()) return;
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
        const std::string ids = std::string("filename=") + kSoftHsm + " label=" + label +
                                (externalhash ? " externalhash=true" : "");
        char *cn = NULL, *email = NULL;
        int ok = 0;
        ASSERT_EQ(zt::error_of(core, [&] {
                      int threadsafe = 1;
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
