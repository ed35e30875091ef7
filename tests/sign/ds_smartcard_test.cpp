/* Tests of PKCS#11 token signing: a SoftHSM2 token made by the test (RSA
 * PKCS#1, RSA-PSS, ECDSA and token digests, judged by the openssl tool;
 * sharing of module and login between library objects; unloading) and a
 * small mock module built with the tests (login failure, two keys,
 * CKA_SIGN false, r||s splitting, a module the host initialised, the
 * login count of an object that never logged in).  Each library object is
 * modelled by its own core, crypto utilities and signature parameters. */
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "test_support.h"
#include "ds_sign.h"
#include "ds_cryptoki.h"
#include "sign/ds_softhsm.h"

namespace {

using dst::kSoftHsm;
const char kMock[] = ZT_MOCK_CRYPTOKI;
/* The token PIN: distinctive, so that the log can be searched for it. */
const char kPin[] = "zt-Secret-PIN-5678";
const char kPss[] = "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256";

bool sh(const std::string &cmd)
{
    int status = 0;
    zt::run(cmd + " >/dev/null 2>&1", &status);
    return status == 0;
}

bool module_loaded(const char *path)
{
    void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h != NULL) dlclose(h);
    return h != NULL;
}

/* A signer certificate issued by ca (keyUsage digitalSignature) for a new
 * key of the given genpkey options: name.key (PEM), name.pem, name.der. */
bool make_signer(const std::string &d, const std::string &name, const std::string &keyopts, const std::string &subject)
{
    const std::string p = d + "/" + name;
    return sh("openssl genpkey " + keyopts + " -out " + p + ".key") &&
           sh("openssl req -new -key " + p + ".key -subj " + zt::quote(subject) + " -out " + p + ".csr") &&
           sh("openssl x509 -req -in " + p + ".csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 30 "
              "-extfile " + d + "/signer.ext -out " + p + ".pem") &&
           sh("openssl x509 -in " + p + ".pem -outform DER -out " + p + ".der") &&
           sh("openssl x509 -in " + p + ".pem -pubkey -noout -out " + p + ".pub");
}

bool make_ca(const std::string &d)
{
    zt::spit(d + "/signer.ext", "keyUsage=critical,digitalSignature,nonRepudiation\n");
    return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/ca.key "
              "-subj '/CN=ZT Token CA' -days 30 -addext basicConstraints=critical,CA:TRUE "
              "-addext keyUsage=critical,keyCertSign -out " + d + "/ca.pem") &&
           sh("openssl x509 -in " + d + "/ca.pem -outform DER -out " + d + "/ca.der");
}

/* Whether the openssl tool accepts sig as a SHA-256 signature of data by
 * the public key in pubfile. */
bool openssl_verifies(const std::string &dir, const std::string &pubfile, const std::string &data, const std::string &sig,
                      const std::string &opts = "")
{
    zt::spit(dir + "/data.bin", data);
    zt::spit(dir + "/sig.bin", sig);
    return sh("openssl dgst -sha256 -verify " + pubfile + " -signature " + dir + "/sig.bin " + opts + " " + dir +
              "/data.bin");
}

/* One library object's signing state: its own core, crypto utilities,
 * signature parameters and PKCS#11 module record. */
struct Obj {
    vkc_core *core = NULL;
    cu_cryptutl *cu = NULL;
    sigparms sp;
    char *cn = NULL, *email = NULL;

    Obj()
    {
        memset(&sp, 0, sizeof sp);
        core = zt::new_core();
        vkc_mt_init_once(core, VKC_MT_OPENSSL, vkc_ossl_init_openssl_cb, (vkc_ossl_rsa_sign_fn)NULL);
        cu = cu_cryptutl_new(core);
        ds_register_errtab(core);
        ds_init_sigparms(core, &sp, cu, "ZORV DS");
        sp.pkcs11 = ds_sm_new_pkcs11_mod(core);
    }
    ~Obj()
    {
        ds_shutdown(core, &sp);
        ds_cleanup_sigparms(core, &sp);
        ds_sm_cleanup_pkcs11_mod(core, &sp);
        vkc_free(core, cn);
        vkc_free(core, email);
        cu_cryptutl_delete(cu);
        vkc_delete_core(core);
    }

    /* Parses the digital ID and prepares token signing: the result of
     * ds_sm_init, or -1 when something raised. */
    int prepare(const std::string &optlist, const char *pin, int hash = 2)
    {
        volatile int r = -1;
        const char *opts = optlist.c_str();
        VKC_TRY(core)
        {
            int threadsafe = 1;
            cu_di_digitalid_opts(cu, CU_DI_ENGINE_PKCS11, 0, opts, &sp.digitalid, &threadsafe);
            ds_sm_pkcs11_mod_set_thread_safety(sp.pkcs11, threadsafe);
            if (pin != NULL) sp.password = vkc_strdup(core, pin);
            sp.hash = hash;
            sp.sigtype = 1;
            /* no trusted roots here: the sizing step does not verify */
            sp.validate = 0;
            r = ds_sm_init(&sp, &cn, &email);
        }
        if (VKC_CATCH(core)) return -1;
        return r;
    }

    /* The whole signer preparation (ds_init) with the CA of rootfile as
     * trusted root and formal validation: 1, 0, or -1 when it raised. */
    int prepare_signer(const std::string &optlist, const char *pin, const std::string &rootfile)
    {
        volatile int r = -1;
        const char *opts = optlist.c_str(), *root = rootfile.c_str();
        VKC_TRY(core)
        {
            int threadsafe = 1;
            cu_di_digitalid_opts(cu, CU_DI_ENGINE_PKCS11, 0, opts, &sp.digitalid, &threadsafe);
            ds_sm_pkcs11_mod_set_thread_safety(sp.pkcs11, threadsafe);
            sp.password = vkc_strdup(core, pin);
            sp.rootcertfile = vkc_strdup(core, root);
            sp.hash = 2;
            sp.sigtype = 1;
            sp.validate = 1;
            r = ds_init(&sp, &cn, &email);
        }
        if (VKC_CATCH(core)) return -1;
        return r;
    }

    /* The token's signature of data with SHA-256; empty when it raised. */
    std::string sign(const std::string &data)
    {
        size_t max = (size_t)EVP_PKEY_get_size(sp.signerkey);
        unsigned char *buf = (unsigned char *)malloc(max);
        volatile size_t len = 0;
        VKC_TRY(core)
        {
            len = ds_sm_sign_data(&sp, EVP_sha256(), (const unsigned char *)data.data(), data.size(), buf, max);
        }
        if (VKC_CATCH(core)) len = 0;
        std::string out((const char *)buf, len);
        free(buf);
        return out;
    }

    /* Digest of data computed by the token through a digest BIO stage, as
     * the CMS content stream does; empty on failure. */
    std::string token_digest(const std::string &data)
    {
        BIO *md = BIO_new(BIO_f_md());
        BIO_set_md(md, EVP_sha256());
        BIO_push(md, BIO_new(BIO_s_null()));
        volatile int ok = 0;
        VKC_TRY(core)
        {
            ds_sm_use_external_hash(&sp, md);
            ok = 1;
        }
        if (VKC_CATCH(core)) ok = 0;
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (ok) {
            /* in pieces, the way the byte ranges arrive */
            for (size_t at = 0; at < data.size() && ok; at += 1000) {
                size_t piece = data.size() - at < 1000 ? data.size() - at : 1000;
                ok = BIO_write(md, data.data() + at, (int)piece) == (int)piece;
            }
            EVP_MD_CTX *ctx = NULL;
            ok = ok && BIO_get_md_ctx(md, &ctx) > 0 && EVP_DigestFinal_ex(ctx, out, &n);
        }
        BIO_free_all(md);
        return ok ? std::string((const char *)out, n) : std::string();
    }

    /* Logging of class digsig at level 5 into file. */
    bool log_to(const std::string &file)
    {
        const std::string opts = "filename=" + file + " flush classes={digsig=5 warning=1}";
        const char *o = opts.c_str();
        VKC_TRY(core) { vkc_set_logg_options(core, o); }
        if (VKC_CATCH(core)) return false;
        return true;
    }

    int errnum() { return vkc_get_errnum(core); }
    std::string errmsg() { return vkc_get_errmsg(core); }
};

std::string software_digest(const EVP_MD *md, const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, NULL);
    return std::string((const char *)out, n);
}

std::string sample_data(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) s += (char)('a' + (i * 7) % 26);
    return s;
}

/* ===================================================================== */
/* SoftHSM2                                                              */
/* ===================================================================== */

class Softhsm : public ::testing::Test {
  protected:
    static std::string dir, why;

    static void SetUpTestSuite()
    {
        why = dst::softhsm_missing();
        if (!why.empty()) return;
        dir = zt::make_tmpdir("/tmp/zt_p11_");
        const std::string d = dir;
        bool ok = make_ca(d) &&
                  make_signer(d, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
                              "/CN=RSA Signer/emailAddress=rsa@example.org") &&
                  make_signer(d, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "/CN=EC Signer") &&
                  dst::make_softhsm_token(d, "zt", kPin,
                                          {{d + "/rsa.key", d + "/rsa.pem", "rsa", "01"},
                                           {d + "/ec.key", d + "/ec.pem", "ec", "02"},
                                           {"", d + "/ca.pem", "ca", "03"}});
        if (!ok) why = "could not make the SoftHSM2 token";
    }
    static void TearDownTestSuite()
    {
        if (!dir.empty()) zt::run("rm -rf " + zt::quote(dir));
    }
    void SetUp() override
    {
        if (!why.empty()) GTEST_SKIP() << why;
    }

    static std::string ids(const std::string &label) { return std::string("filename=") + kSoftHsm + " label=" + label; }
};
std::string Softhsm::dir, Softhsm::why;

TEST_F(Softhsm, SignaturesVerifyWithOpenssl)
{
    struct Case {
        const char *label;
        int pss;
        const char *opts;
        const char *cn;
    } cases[] = {
        {"rsa", 0, "", "RSA Signer"},
        {"rsa", 1, kPss, "RSA Signer"},
        {"ec", 0, "", "EC Signer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.label) + (c.pss ? " pss" : ""));
        Obj o;
        ASSERT_EQ(o.prepare(ids(c.label), kPin), 1) << o.errmsg();
        o.sp.rsaencoding = c.pss;
        ASSERT_NE(o.cn, nullptr);
        EXPECT_STREQ(o.cn, c.cn);
        if (c.label[0] == 'r') {
            ASSERT_NE(o.email, nullptr);
            EXPECT_STREQ(o.email, "rsa@example.org");
        }
        /* the chain came from the token: the CA, self-signed, ends it */
        ASSERT_EQ(sk_X509_num(o.sp.untrusted), 1);
        EXPECT_EQ(X509_check_issued(sk_X509_value(o.sp.untrusted, 0), o.sp.signercert), X509_V_OK);
        /* the PIN is gone once the login is done */
        EXPECT_EQ(o.sp.password, nullptr);
        const std::string data = sample_data(5000);
        const std::string sig = o.sign(data);
        ASSERT_FALSE(sig.empty()) << o.errmsg();
        EXPECT_TRUE(openssl_verifies(dir, dir + "/" + c.label + ".pub", data, sig, c.opts));
        EXPECT_FALSE(openssl_verifies(dir, dir + "/" + c.label + ".pub", data + "x", sig, c.opts));
    }
}

TEST_F(Softhsm, SignerPreparationVerifiesTheChainFromTheToken)
{
    Obj o;
    ASSERT_EQ(o.prepare_signer(ids("ec"), kPin, dir + "/ca.pem"), 1) << o.errmsg();
    ASSERT_NE(o.cn, nullptr);
    EXPECT_STREQ(o.cn, "EC Signer");
    /* the earliest expiration is no later than the signer's notAfter */
    ASSERT_NE(o.sp.expiration, nullptr);
    EXPECT_LE(ASN1_TIME_compare(o.sp.expiration, X509_get0_notAfter(o.sp.signercert)), 0);
    const std::string data = sample_data(33);
    EXPECT_TRUE(openssl_verifies(dir, dir + "/ec.pub", data, o.sign(data)));
}

TEST_F(Softhsm, TokenDigestMatchesAndSignsExternalHash)
{
    Obj o;
    ASSERT_EQ(o.prepare(ids("ec") + " externalhash=true", kPin), 1) << o.errmsg();
    const std::string data = sample_data(4321);
    const EVP_MD *mds[] = {EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()};
    for (int hash = 1; hash <= 4; hash++) {
        SCOPED_TRACE(hash);
        o.sp.hash = hash;
        EXPECT_EQ(o.token_digest(data), software_digest(mds[hash - 1], data)) << o.errmsg();
    }
    /* an empty content still gets the token's digest */
    o.sp.hash = 2;
    EXPECT_EQ(o.token_digest(""), software_digest(EVP_sha256(), ""));
    /* the token's SHA-256 signed on the token verifies over the data */
    const std::string dg = o.token_digest(data);
    ASSERT_EQ(dg.size(), 32u);
    unsigned char sig[256];
    volatile size_t len = 0;
    VKC_TRY(o.core)
    {
        len = ds_sm_sign_digest(&o.sp, EVP_sha256(), (const unsigned char *)dg.data(), dg.size(), sig, sizeof sig);
    }
    if (VKC_CATCH(o.core)) FAIL() << o.errmsg();
    EXPECT_TRUE(openssl_verifies(dir, dir + "/ec.pub", data, std::string((const char *)sig, len)));
}

TEST_F(Softhsm, TwoObjectsShareLoadAndLoginWithTheRightPinOnly)
{
    const std::string data = sample_data(100);
    auto a = std::make_unique<Obj>();
    auto b = std::make_unique<Obj>();
    ASSERT_EQ(a->prepare(ids("rsa"), kPin), 1) << a->errmsg();
    ASSERT_EQ(b->prepare(ids("ec"), kPin), 1) << b->errmsg();
    EXPECT_TRUE(module_loaded(kSoftHsm));
    EXPECT_TRUE(openssl_verifies(dir, dir + "/ec.pub", data, b->sign(data)));

    /* the slot is logged in, but a wrong or missing PIN does not share it */
    for (const char *pin : {"0000", "56789", (const char *)NULL}) {
        SCOPED_TRACE(pin != NULL ? pin : "no PIN");
        Obj c;
        EXPECT_EQ(c.prepare(ids("rsa"), pin), 0);
        EXPECT_EQ(c.errnum(), 11025);
        EXPECT_NE(c.errmsg().find("PIN does not match"), std::string::npos) << c.errmsg();
    }

    /* the first object goes; the login stays for the second */
    a.reset();
    EXPECT_TRUE(module_loaded(kSoftHsm));
    EXPECT_TRUE(openssl_verifies(dir, dir + "/ec.pub", data, b->sign(data)));
    b.reset();
    EXPECT_FALSE(module_loaded(kSoftHsm));
}

TEST_F(Softhsm, LogShowsTheTokenButNeverThePin)
{
    const std::string log = dir + "/p11.log";
    {
        Obj o;
        ASSERT_TRUE(o.log_to(log));
        ASSERT_EQ(o.prepare(ids("rsa") + " externalhash=true", kPin), 1) << o.errmsg();
        const std::string data = sample_data(300);
        EXPECT_FALSE(o.sign(data).empty());
        o.sp.rsaencoding = 1;
        EXPECT_FALSE(o.sign(data).empty());
        EXPECT_EQ(o.token_digest(data), software_digest(EVP_sha256(), data));
        Obj wrong;
        ASSERT_TRUE(wrong.log_to(log + "2"));
        EXPECT_EQ(wrong.prepare(ids("rsa"), "zt-Wrong-PIN-0000"), 0);
    }
    const std::string text = zt::slurp(log), text2 = zt::slurp(log + "2");
    for (const char *line : {"Cryptoki library info:", "Token present in slot", "Begin Object", "CKM_RSA_PKCS_PSS",
                             "Login successful to slot id", "Found private key with handle", "Self-signed issuer certificate found",
                             "RSA signing operation successful", "RSA PSS signing operation successful",
                             "Finalizing SHA-256 hash on PKCS#11 token", "Unloaded PKCS#11 library"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text2.find("logged in by another library object with a different PIN"), std::string::npos);
    for (const std::string &t : {text, text2}) {
        EXPECT_EQ(t.find("zt-Secret-PIN"), std::string::npos);
        EXPECT_EQ(t.find("zt-Wrong-PIN"), std::string::npos);
    }
}

TEST_F(Softhsm, WrongPinIsRefusedByTheToken)
{
    {
        Obj o;
        EXPECT_EQ(o.prepare(ids("rsa"), "9999"), 0);
        EXPECT_EQ(o.errnum(), 11025);
        EXPECT_NE(o.errmsg().find("couldn't log in (C_Login: CKR_PIN_INCORRECT)"), std::string::npos) << o.errmsg();
    }
    /* nothing of the failed login is left behind */
    Obj o;
    EXPECT_EQ(o.prepare(ids("rsa"), kPin), 1) << o.errmsg();
}

TEST_F(Softhsm, SelectionFailures)
{
    struct Case {
        std::string opts;
        int errnum;
        const char *text;
    } cases[] = {
        /* the token and the free slot SoftHSM always offers */
        {std::string("filename=") + kSoftHsm + " signercert=" + dir + "/rsa.der id=0x01", 11034, ""},
        {std::string("filename=") + kSoftHsm + " label=rsa slotid=123456", 11025, "couldn't get slot info"},
        /* the free slot, whose token nobody initialised, is passed by */
        {std::string("filename=") + kSoftHsm + " label=nothing", 11025,
         "No certificate found with given criteria in any slot"},
        {std::string("filename=") + kSoftHsm + " subject={/CN=Nobody}", 11025,
         "No certificate found with given criteria in any slot"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        Obj o;
        EXPECT_EQ(o.prepare(c.opts, kPin), 0);
        EXPECT_EQ(o.errnum(), c.errnum) << o.errmsg();
        EXPECT_NE(o.errmsg().find(c.text), std::string::npos) << o.errmsg();
    }
}

TEST_F(Softhsm, AnotherModuleWhileOneIsInUse)
{
    Obj a;
    ASSERT_EQ(a.prepare(ids("rsa"), kPin), 1) << a.errmsg();
    Obj b;
    EXPECT_EQ(b.prepare(std::string("filename=") + kMock, "1234"), 0);
    EXPECT_EQ(b.errnum(), 11030);
    EXPECT_NE(b.errmsg().find(kSoftHsm), std::string::npos) << b.errmsg();
}

/* ===================================================================== */
/* Mock module                                                           */
/* ===================================================================== */

struct MockStats {
    int initialize, finalize, login, logout, open, close, sign;
};

/* The mock's counters while it is loaded (zero when it is not). */
MockStats mock_stats()
{
    MockStats s;
    memset(&s, 0, sizeof s);
    void *h = dlopen(kMock, RTLD_NOW | RTLD_NOLOAD);
    if (h == NULL) return s;
    const MockStats *p = (const MockStats *)dlsym(h, "zt_mock_stats");
    if (p != NULL) s = *p;
    dlclose(h);
    return s;
}

class Mock : public ::testing::Test {
  protected:
    static std::string dir, why;

    static void SetUpTestSuite()
    {
        dir = zt::make_tmpdir("/tmp/zt_p11mock_");
        bool ok = make_ca(dir) &&
                  make_signer(dir, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "/CN=Mock EC") &&
                  make_signer(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "/CN=Mock RSA");
        if (!ok) why = "could not make the mock token's certificates";
    }
    static void TearDownTestSuite() { zt::run("rm -rf " + zt::quote(dir)); }
    void SetUp() override
    {
        if (!why.empty()) GTEST_SKIP() << why;
        use("ec", "");
    }
    void TearDown() override { unsetenv("ZT_MOCK_MODE"); }

    /* The key and certificate the mock offers, and its fault modes (read
     * when the module is next initialised). */
    static void use(const std::string &key, const std::string &mode)
    {
        setenv("ZT_MOCK_CERT", (dir + "/" + key + ".der").c_str(), 1);
        setenv("ZT_MOCK_KEY", (dir + "/" + key + ".key").c_str(), 1);
        setenv("ZT_MOCK_CA", (dir + "/ca.der").c_str(), 1);
        setenv("ZT_MOCK_MODE", mode.c_str(), 1);
    }
    static std::string ids(const std::string &more = "") { return std::string("filename=") + kMock + " " + more; }
};
std::string Mock::dir, Mock::why;

TEST_F(Mock, TokenFaults)
{
    struct Case {
        const char *mode;
        const char *text;
    } cases[] = {
        {"loginfail", "couldn't log in (C_Login: CKR_PIN_INCORRECT)"},
        {"twokeys", "more than one private key found"},
        {"nosign", "private key cannot be used for signing (CKA_SIGN attribute of private key is false)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        use("ec", c.mode);
        {
            Obj o;
            EXPECT_EQ(o.prepare(ids(), "1234"), 0);
            EXPECT_EQ(o.errnum(), 11025);
            EXPECT_NE(o.errmsg().find(c.text), std::string::npos) << o.errmsg();
            MockStats s = mock_stats();
            EXPECT_EQ(s.initialize, 1);
            /* a failed login leaves nothing to log out of */
            if (strcmp(c.mode, "loginfail") == 0) {
                EXPECT_EQ(s.logout, 0);
            }
        }
        EXPECT_FALSE(module_loaded(kMock));
    }
}

TEST_F(Mock, EcdsaRawSignatureBecomesDer)
{
    Obj o;
    ASSERT_EQ(o.prepare(ids(), "1234"), 1) << o.errmsg();
    /* r or s with leading zero bytes come up among enough signatures */
    for (int i = 0; i < 6; i++) {
        const std::string data = sample_data(50 + i);
        const std::string sig = o.sign(data);
        ASSERT_FALSE(sig.empty()) << o.errmsg();
        const unsigned char *p = (const unsigned char *)sig.data();
        ECDSA_SIG *es = d2i_ECDSA_SIG(NULL, &p, (long)sig.size());
        ASSERT_NE(es, nullptr);
        EXPECT_EQ(p, (const unsigned char *)sig.data() + sig.size());
        ECDSA_SIG_free(es);
        EXPECT_TRUE(openssl_verifies(dir, dir + "/ec.pub", data, sig));
    }
}

TEST_F(Mock, EcdsaValueOfOddLengthIsRefused)
{
    use("ec", "oddsig");
    Obj o;
    ASSERT_EQ(o.prepare(ids(), "1234"), 1) << o.errmsg();
    EXPECT_TRUE(o.sign("data").empty());
    EXPECT_EQ(o.errnum(), 11004);
    EXPECT_NE(o.errmsg().find("unusable ECDSA signature of 63 bytes"), std::string::npos) << o.errmsg();
}

TEST_F(Mock, RsaPkcs1AndSignerCertificateFile)
{
    use("rsa", "");
    const std::string data = sample_data(77);
    for (const std::string &opts : {ids(), ids("signercert=" + dir + "/rsa.der id=0x01"),
                                    ids("signercert=" + dir + "/rsa.der label=mock slotid=7"),
                                    ids("signercert=" + dir + "/rsa.pem id=0x01")}) {
        SCOPED_TRACE(opts);
        Obj o;
        ASSERT_EQ(o.prepare(opts, "1234"), 1) << o.errmsg();
        EXPECT_TRUE(openssl_verifies(dir, dir + "/rsa.pub", data, o.sign(data)));
    }
    {
        Obj o;
        EXPECT_EQ(o.prepare(ids("signercert=" + dir + "/missing.der id=0x01"), "1234"), 0);
        EXPECT_NE(o.errnum(), 0);
    }
    {
        /* neither DER nor PEM */
        Obj o;
        EXPECT_EQ(o.prepare(ids("signercert=" + dir + "/rsa.key id=0x01"), "1234"), 0);
        EXPECT_EQ(o.errnum(), 11032);
        EXPECT_EQ(o.errmsg(), "Cannot load external certificate file '" + dir +
                                  "/rsa.key' (DER or PEM) for PKCS#11 signature");
    }
    use("rsa", "twoslots");
    Obj o;
    EXPECT_EQ(o.prepare(ids("signercert=" + dir + "/rsa.der id=0x01"), "1234"), 0);
    EXPECT_EQ(o.errnum(), 11034);
}

TEST_F(Mock, CertificateSelection)
{
    struct Case {
        const char *mode;
        std::string opts;
        const char *text;
    } cases[] = {
        /* slot 3 has no token and is skipped, slot 7 has no match */
        {"twoslots", ids("label=nothing"), "No certificate found with given criteria in any slot"},
        {"", ids("label=nothing slotid=7"), "no certificate found with given criteria in slot with id 7"},
        {"twoslots", ids("slotid=3"), "no token present in slot with id 3"},
        {"", ids("serial=12345"), "No certificate found with given criteria in any slot"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        use("ec", c.mode);
        Obj o;
        EXPECT_EQ(o.prepare(c.opts, "1234"), 0);
        EXPECT_EQ(o.errnum(), 11025);
        EXPECT_NE(o.errmsg().find(c.text), std::string::npos) << o.errmsg();
    }
    /* found by label, subject, issuer and serial number together; a token
     * that keeps the serial number without its DER tag and length is
     * searched again with the bare number; a key without CKA_SUBJECT is
     * found by the second key search */
    std::string serial = zt::run("openssl x509 -in " + dir + "/ec.pem -noout -serial");
    serial = "0x" + serial.substr(serial.find('=') + 1);
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r')) serial.pop_back();
    for (const char *mode : {"twoslots", "rawserial", "nokeysubject"}) {
        SCOPED_TRACE(mode);
        use("ec", mode);
        Obj o;
        EXPECT_EQ(o.prepare(ids("label=mock subject={/CN=Mock EC} issuer={/CN=ZT Token CA} serial=" + serial), "1234"),
                  1)
            << o.errmsg();
    }
}

TEST_F(Mock, InitialisationModes)
{
    for (const char *opts : {"threadsafe=false", "initmode=1", "initmode=2", "initmode=3", "initmode=4"}) {
        SCOPED_TRACE(opts);
        Obj o;
        EXPECT_EQ(o.prepare(ids(opts), "1234"), 1) << o.errmsg();
    }
}

TEST_F(Mock, SharedLoginCountsOnlyObjectsThatHoldIt)
{
    const std::string data = sample_data(64);
    auto a = std::make_unique<Obj>();
    auto b = std::make_unique<Obj>();
    ASSERT_EQ(a->prepare(ids(), "1234"), 1) << a->errmsg();
    ASSERT_EQ(b->prepare(ids(), "1234"), 1) << b->errmsg();
    MockStats s = mock_stats();
    EXPECT_EQ(s.initialize, 1);
    EXPECT_EQ(s.login, 1);

    /* an object that fails before its login, and one with a wrong PIN */
    auto c = std::make_unique<Obj>();
    EXPECT_EQ(c->prepare(ids("label=nothing"), "1234"), 0);
    {
        Obj d;
        EXPECT_EQ(d.prepare(ids(), "4321"), 0);
        EXPECT_EQ(d.errnum(), 11025);
    }
    s = mock_stats();
    EXPECT_EQ(s.login, 1);
    EXPECT_EQ(s.logout, 0);

    a.reset();
    EXPECT_EQ(mock_stats().logout, 0);
    EXPECT_TRUE(openssl_verifies(dir, dir + "/ec.pub", data, b->sign(data)));
    b.reset();
    /* c still holds the module, so its counters can be read */
    s = mock_stats();
    EXPECT_EQ(s.logout, 1);
    EXPECT_EQ(s.finalize, 0);
    c.reset();
    EXPECT_FALSE(module_loaded(kMock));
}

TEST_F(Mock, AtMost32SlotsAreLoggedInAtOnce)
{
    use("ec", "manyslots");
    std::vector<std::unique_ptr<Obj>> objs;
    for (int slot = 100; slot < 132; slot++) {
        objs.push_back(std::make_unique<Obj>());
        ASSERT_EQ(objs.back()->prepare(ids("slotid=" + std::to_string(slot)), "1234"), 1) << objs.back()->errmsg();
    }
    {
        Obj o;
        EXPECT_EQ(o.prepare(ids("slotid=132"), "1234"), 0);
        EXPECT_EQ(o.errnum(), 11036);
        EXPECT_NE(o.errmsg().find("Maximum number of 32 concurrently"), std::string::npos) << o.errmsg();
    }
    /* a second object on a logged-in slot needs no new entry */
    {
        Obj o;
        EXPECT_EQ(o.prepare(ids("slotid=131"), "1234"), 1) << o.errmsg();
    }
    objs.erase(objs.begin());
    Obj o;
    EXPECT_EQ(o.prepare(ids("slotid=132"), "1234"), 1) << o.errmsg();
    const std::string data = sample_data(9);
    EXPECT_TRUE(openssl_verifies(dir, dir + "/ec.pub", data, o.sign(data)));
}

TEST_F(Mock, ModuleInitialisedByTheHostIsNotFinalised)
{
    void *h = dlopen(kMock, RTLD_NOW);
    ASSERT_NE(h, nullptr);
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(h, "C_GetFunctionList");
    ASSERT_NE(get, nullptr);
    CK_FUNCTION_LIST *list = NULL;
    ASSERT_EQ(get(&list), CKR_OK);
    ASSERT_EQ(list->C_Initialize(NULL), CKR_OK);
    {
        Obj o;
        ASSERT_EQ(o.prepare(ids(), "1234"), 1) << o.errmsg();
        const std::string data = sample_data(10);
        EXPECT_TRUE(openssl_verifies(dir, dir + "/ec.pub", data, o.sign(data)));
    }
    EXPECT_EQ(mock_stats().finalize, 0);
    EXPECT_EQ(list->C_Finalize(NULL), CKR_OK);
    dlclose(h);
}

TEST_F(Mock, SignWithoutPreparationIsAnInternalError)
{
    Obj o;
    unsigned char dg[32] = {0}, sig[512];
    volatile int raised = 0;
    VKC_TRY(o.core) { ds_sm_sign_digest(&o.sp, EVP_sha256(), dg, sizeof dg, sig, sizeof sig); }
    if (VKC_CATCH(o.core)) raised = 1;
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(o.errnum(), 1926);
}

/* A sticky module stays loaded for the rest of the process and serves every
 * later request, whatever path it names: this suite must run last when the
 * tests share one process. */
class MockSticky : public Mock {};

TEST_F(MockSticky, ModuleStaysLoadedAndServesAnyPath)
{
    const std::string copy = dir + "/sticky-mock.so";
    ASSERT_TRUE(sh("cp " + std::string(kMock) + " " + copy));
    {
        Obj a;
        ASSERT_EQ(a.prepare("filename=" + copy + " sticky=true", "1234"), 1) << a.errmsg();
    }
    EXPECT_TRUE(module_loaded(copy.c_str()));
    Obj b;
    ASSERT_EQ(b.prepare(ids(), "1234"), 1) << b.errmsg();
    EXPECT_FALSE(module_loaded(kMock));
    const std::string data = sample_data(21);
    EXPECT_TRUE(openssl_verifies(dir, dir + "/ec.pub", data, b.sign(data)));
}

}  // namespace
