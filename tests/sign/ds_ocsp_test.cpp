/* OCSP against a loopback responder whose answers the openssl tool makes in
 * index mode from the request that arrives (or fixed bytes): good, revoked
 * and unknown certificates, response statuses, nonces, the CertID of the
 * answer, the validity window and the verification of the responder.
 * Calls ds_ocsp.cpp, ds_digsig.cpp and nw_network.cpp. */
#include <string>

#include "revoc_fixture.h"

namespace {

/* What the responder does with the next request. */
struct Answer {
    std::string ca = "ca";          /* whose responder signs */
    std::string extra = "-ndays 1"; /* more options of "openssl ocsp" */
    std::string prefix;             /* runs before the tool (faketime) */
    std::string fixed;              /* answer these bytes instead */
    std::string other;              /* answer a request of the tool for this certificate */
    bool othernonce = false;        /* ... made with a nonce */
    bool tamper = false;            /* change the responder's signature */
};

class DsOcsp : public RevocTest {
  protected:
    static Answer answer;

    static void SetUpTestSuite()
    {
        RevocTest::SetUpTestSuite();
        route("/ocsp", [](const zt::HttpRequest &req) {
            return zt::HttpResponse::ok("application/ocsp-response", respond(req.body));
        });
    }

    static std::string respond(const std::string &request)
    {
        const Answer &a = answer;
        if (!a.fixed.empty()) return a.fixed;
        std::string reqfile = pki().path("posted.der");
        if (!a.other.empty()) {
            if (!pki().request("ca", a.other, reqfile, a.othernonce)) return "";
        } else {
            zt::spit(reqfile, request);
        }
        std::string resp = pki().respond(a.ca, reqfile, a.extra, a.prefix);
        return a.tamper ? tampered(resp) : resp;
    }

    /* The response with the last byte of the responder's signature
     * changed. */
    static std::string tampered(const std::string &der)
    {
        const unsigned char *p = (const unsigned char *)der.data();
        OCSP_RESPONSE *resp = d2i_OCSP_RESPONSE(NULL, &p, (long)der.size());
        OCSP_BASICRESP *basic = resp != NULL ? OCSP_response_get1_basic(resp) : NULL;
        std::string out;
        if (basic != NULL) {
            ASN1_OCTET_STRING *sig = (ASN1_OCTET_STRING *)OCSP_resp_get0_signature(basic);
            sig->data[sig->length - 1] ^= 0x55;
            OCSP_RESPONSE *changed = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
            unsigned char *q = NULL;
            int n = i2d_OCSP_RESPONSE(changed, &q);
            if (n > 0) out.assign((const char *)q, (size_t)n);
            OPENSSL_free(q);
            OCSP_RESPONSE_free(changed);
        }
        OCSP_BASICRESP_free(basic);
        OCSP_RESPONSE_free(resp);
        return out;
    }

    void SetUp() override
    {
        RevocTest::SetUp();
        answer = Answer();
        ds_ocsp_init_opts(&block);
        block.transport = ntwk_transport_new(core, NTWK_PURPOSE_OCSP, NTWK_USERAGENT, NTWK_LABEL_OCSP,
                                             NTWK_TIMEOUT_MS, 1);
        ntwk_set_transport_url(core, block.transport, pki().url("ocsp").c_str());
    }
    void TearDown() override
    {
        ds_ocsp_cleanup_opts(core, &block);
        RevocTest::TearDown();
    }

    /* Asks for the status of name.pem (issued by the CA); the result, with
     * the error number and revoked flag in the members. */
    int ask(const std::string &name)
    {
        X509 *cert = load_cert("ca/" + name + ".pem");
        X509 *issuer = load_cert("ca/ca.pem");
        revoked = -1;
        int ok = -1;
        vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
        errnum = zt::error_of(core, [&] {
            ok = digsig_ocsp_add_response(core, &sp, cert, issuer, &block, block.transport, &revoked);
        });
        if (errnum == 0 && ok != 1) errnum = vkc_get_errnum(core);
        X509_free(cert);
        X509_free(issuer);
        return ok;
    }

    int archived() const
    {
        return sp.ria != NULL ? sk_OCSP_RESPONSE_num(sp.ria->ocsp) : 0;
    }

    ds_ocsp_opts block = {};
    int revoked = -1;
    int errnum = 0;
};

Answer DsOcsp::answer;

TEST_F(DsOcsp, GoodStatusIsArchivedWithAndWithoutVerification)
{
    ASSERT_TRUE(built());
    EXPECT_EQ(ask("good"), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(revoked, 0);
    EXPECT_EQ(archived(), 1);

    ASSERT_EQ(prepare_formal(), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(ask("good"), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(archived(), 2);
    ASSERT_NE(sp.expiration, nullptr);
}

TEST_F(DsOcsp, OutsideSignerPreparationTheResponseGoesToTheDocumentList)
{
    ASSERT_TRUE(built());
    sp.state = 2;
    sp.dococsp = sk_OCSP_RESPONSE_new_null();
    EXPECT_EQ(ask("good"), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(sk_OCSP_RESPONSE_num(sp.dococsp), 1);
    EXPECT_EQ(archived(), 0);
    sk_OCSP_RESPONSE_pop_free(sp.dococsp, OCSP_RESPONSE_free);
    sp.dococsp = NULL;
}

struct StatusCase {
    const char *what;
    const char *cert;
    Answer answer;
    bool nonce;
    int errnum;
    int revoked;
    const char *text; /* part of the message */
};

TEST_F(DsOcsp, FailuresGiveTheirNumbers)
{
    ASSERT_TRUE(built());
    auto with = [](auto f) {
        Answer a;
        f(a);
        return a;
    };
    const StatusCase cases[] = {
        {"revoked", "revoked", Answer(), true, 11210, 1, "keyCompromise"},
        {"not in the index", "stranger", Answer(), true, 11211, 0, "CN = stranger"},
        {"try later", "good", with([](Answer &a) { a.fixed = std::string("\x30\x03\x0a\x01\x03", 5); }), true,
         11208, 0, "(status: try again later)"},
        {"status 4", "good", with([](Answer &a) { a.fixed = std::string("\x30\x03\x0a\x01\x04", 5); }), true,
         11208, 0, "unknown OCSP response status 4"},
        {"unauthorized", "good", with([](Answer &a) { a.fixed = std::string("\x30\x03\x0a\x01\x06", 5); }), true,
         11208, 0, "request unauthorized"},
        {"not DER", "good", with([](Answer &a) { a.fixed = "<html>no</html>"; }), true, 11200, 0, ""},
        {"nonce differs", "good", with([](Answer &a) { a.other = "good"; a.othernonce = true; }), true, 11207, 0,
         "Nonce mismatch"},
        {"nonce missing", "good", with([](Answer &a) { a.other = "good"; }), true, 11206, 0, "does not contain nonce"},
        /* a good answer about another certificate must not pass this one */
        {"CertID of another certificate", "revoked", with([](Answer &a) { a.other = "good"; }), false, 11209, 0,
         "CN = revoked"},
        /* thisUpdate 25 hours old, no nextUpdate: beyond 1440 + 5 minutes */
        {"stale", "good", with([](Answer &a) { a.extra = ""; a.prefix = "faketime -f -25h"; }), true, 11205, 0,
         "local PDF time: D:"},
        /* nextUpdate in the past beyond the clock skew */
        {"expired", "good", with([](Answer &a) { a.extra = "-nmin 10"; a.prefix = "faketime -f -1h"; }), true,
         11205, 0, "Status time"},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.what);
        answer = c.answer;
        block.nonce = c.nonce;
        EXPECT_EQ(ask(c.cert), 0);
        EXPECT_EQ(errnum, c.errnum) << vkc_get_errmsg(core);
        EXPECT_EQ(revoked, c.revoked);
        EXPECT_NE(std::string(vkc_get_errmsg(core)).find(c.text), std::string::npos) << vkc_get_errmsg(core);
        EXPECT_NE(std::string(vkc_get_errmsg(core)).find(c.errnum == 11200 ? "" : pki().url("ocsp")),
                  std::string::npos);
    }
    EXPECT_EQ(archived(), 0);
}

TEST_F(DsOcsp, AcceptedAnswers)
{
    ASSERT_TRUE(built());
    /* no nonce asked, one given anyway */
    answer.other = "good";
    answer.othernonce = true;
    block.nonce = 0;
    EXPECT_EQ(ask("good"), 1) << vkc_get_errmsg(core);
    /* with nextUpdate still ahead the age of thisUpdate is not limited */
    answer = Answer();
    answer.extra = "-ndays 5";
    answer.prefix = "faketime -f -3d";
    block.nonce = 1;
    EXPECT_EQ(ask("good"), 1) << vkc_get_errmsg(core);
    /* a larger freshness admits the 25-hour-old answer */
    answer = Answer();
    answer.extra = "";
    answer.prefix = "faketime -f -25h";
    block.freshness = 1600;
    EXPECT_EQ(ask("good"), 1) << vkc_get_errmsg(core);
    /* a CertID made with SHA-256 */
    answer = Answer();
    block.hash = 2;
    EXPECT_EQ(ask("good"), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(archived(), 4);
}

TEST_F(DsOcsp, ResponderVerification)
{
    ASSERT_TRUE(built());
    /* without validation a broken signature goes unnoticed ... */
    answer.tamper = true;
    EXPECT_EQ(ask("good"), 1) << vkc_get_errmsg(core);
    /* ... with it, it fails */
    ASSERT_EQ(prepare_formal(), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(ask("good"), 0);
    EXPECT_EQ(errnum, 11212) << vkc_get_errmsg(core);
    /* a responder that names itself but sends no certificate is unknown */
    answer = Answer();
    answer.ca = "other";
    answer.extra = "-ndays 1 -resp_no_certs";
    EXPECT_EQ(ask("good"), 0);
    EXPECT_EQ(errnum, 11213) << vkc_get_errmsg(core);
    /* a responder of another CA: formal validation trusts its chain but
     * not the answer it gives about a certificate of this CA */
    answer.extra = "-ndays 1";
    EXPECT_EQ(ask("good"), 0);
    EXPECT_EQ(errnum, 11211) << vkc_get_errmsg(core);
    /* full validation refuses its chain */
    sp.validate = 2;
    EXPECT_EQ(ask("good"), 0);
    EXPECT_EQ(errnum, 11019) << vkc_get_errmsg(core);
    EXPECT_NE(std::string(vkc_get_errmsg(core)).find("Other OCSP"), std::string::npos) << vkc_get_errmsg(core);
    /* and accepts this CA's own responder */
    answer = Answer();
    EXPECT_EQ(ask("good"), 1) << vkc_get_errmsg(core);
}

TEST_F(DsOcsp, ResponderUrlFromTheCertificate)
{
    ASSERT_TRUE(built());
    ntwk_transport *t = ntwk_transport_new(core, NTWK_PURPOSE_OCSP, NTWK_USERAGENT, NTWK_LABEL_OCSP,
                                           NTWK_TIMEOUT_MS, 1);
    X509 *cert = load_cert("ca/good.pem");
    ds_ocsp_get_url_from_aia(core, &sp, cert, t);
    ASSERT_NE(ntwk_get_transport_url(t), nullptr);
    EXPECT_EQ(std::string(ntwk_get_transport_url(t)), pki().url("ocsp"));
    X509_free(cert);
    ntwk_set_transport_url(core, t, NULL);
    cert = load_cert("ca/nodp.pem");
    ds_ocsp_get_url_from_aia(core, &sp, cert, t);
    EXPECT_EQ(ntwk_get_transport_url(t), nullptr);
    X509_free(cert);
    ntwk_transport_delete(core, t);
}

TEST_F(DsOcsp, MissingCertificateOrIssuerIsAnInternalError)
{
    int r = 0;
    EXPECT_EQ(zt::error_of(core, [&] { digsig_ocsp_add_response(core, &sp, NULL, NULL, &block, block.transport, &r); }),
              1926);
    EXPECT_NE(std::string(vkc_get_errmsg(core)).find("ds_ocsp"), std::string::npos);
}

}  // namespace

namespace {

/* The chain walk asks the responder named in the certificate first; a
 * failed request that is not critical falls back to the CRL of the
 * distribution point, a revoked answer and a critical failure do not. */
TEST_F(DsOcsp, ChainWalkRevocationSteps)
{
    ASSERT_TRUE(built());
    ASSERT_EQ(prepare_formal(), 1) << vkc_get_errmsg(core);
    ds_ocsp_opts ocsp;
    ds_ocsp_init_opts(&ocsp);
    ocsp.transport = ntwk_transport_new(core, NTWK_PURPOSE_OCSP, NTWK_USERAGENT, NTWK_LABEL_OCSP, NTWK_TIMEOUT_MS, 1);
    ds_crl_opts crl;
    ds_crl_init_opts(&crl);
    crl.transport = ntwk_transport_new(core, NTWK_PURPOSE_CRL, NTWK_USERAGENT, NTWK_LABEL_CRL, NTWK_TIMEOUT_MS, 1);
    sp.ocsp_signer = &ocsp;
    sp.crl_signer = &crl;
    const std::string trylater("\x30\x03\x0a\x01\x03", 5);
    const struct {
        const char *cert;
        bool trylater;
        int critical;
        int ok;
        int status;
        int errnum;
    } cases[] = {
        {"good", false, 0, 1, DS_X509_STATUS_VALIDATED, 0},
        {"revoked", false, 0, 0, DS_X509_STATUS_REVOKED, 11210},
        {"good", true, 0, 1, DS_X509_STATUS_CRL_OK, 0},
        /* the CRL is fetched; the verification decides on it later */
        {"revoked", true, 0, 1, DS_X509_STATUS_CRL_OK, 0},
        {"good", true, 1, 0, DS_X509_STATUS_UNAVAILABLE, 11208},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + (c.trylater ? " try later" : "") + (c.critical ? " critical" : ""));
        answer = Answer();
        if (c.trylater) answer.fixed = trylater;
        ocsp.critical = c.critical;
        X509 *cert = load_cert("ca/" + std::string(c.cert) + ".pem");
        ASSERT_EQ(ds_assign_ex_data(&sp, cert), 1);
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        ASSERT_EQ(X509_STORE_CTX_init(ctx, sp.trusted, cert, sp.untrusted), 1);
        int ok = -1;
        vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
        EXPECT_EQ(zt::error_of(core, [&] { ok = ds_add_chain_revoc_check(core, &sp, ctx, 0); }), 0);
        EXPECT_EQ(ok, c.ok) << vkc_get_errmsg(core);
        if (c.ok != 1) EXPECT_EQ(vkc_get_errnum(core), c.errnum) << vkc_get_errmsg(core);
        EXPECT_EQ(ds_get_ex_data(cert)->status, c.status);
        X509_STORE_CTX_free(ctx);
        X509_free(cert);
    }
    sp.ocsp_signer = NULL;
    sp.crl_signer = NULL;
    ds_ocsp_cleanup_opts(core, &ocsp);
    ds_crl_cleanup_opts(core, &crl);
}

}  // namespace
