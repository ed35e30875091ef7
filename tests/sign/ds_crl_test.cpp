/* CRL retrieval from DER and PEM files, from a URL and from the
 * distribution points of a certificate served by a loopback server; the
 * CRL's verification against its issuer; certificates revoked by the
 * archived CRL and an expired CRL in the verification; the trusted store's
 * CRL check.  Calls ds_crl.cpp, ds_digsig.cpp and nw_network.cpp. */
#include <string>

#include "revoc_fixture.h"

namespace {

class DsCrl : public RevocTest {
  protected:
    void TearDown() override
    {
        // The block is released before the base TearDown.
        ds_crl_cleanup_opts(core, &block);
        RevocTest::TearDown();
    }

    void use_file(const std::string &rel)
    {
        ds_crl_cleanup_opts(core, &block);
        std::string path = pki().path(rel);
        // The path is copied into core memory so that ds_crl_cleanup_opts can free it.
        block.file = (char *)vkc_malloc(core, path.size() + 1, "use_file");
        memcpy(block.file, path.c_str(), path.size() + 1);
    }

    /* A transport with url, or the distribution points when url is empty. */
    void use_transport(const std::string &url)
    {
        // The previous block's file or transport is released first; a transport without a URL
        // makes the fetch use the certificate's distribution points.
        ds_crl_cleanup_opts(core, &block);
        block.transport = ntwk_transport_new(core, NTWK_PURPOSE_CRL, NTWK_USERAGENT, NTWK_LABEL_CRL,
                                             NTWK_TIMEOUT_MS, 1);
        if (!url.empty()) ntwk_set_transport_url(core, block.transport, url.c_str());
    }

    /* Fetches a CRL for name.pem of the CA: the result, the error number in
     * errnum. */
    int fetch(const std::string &name)
    {
        X509 *cert = load_cert("ca/" + name + ".pem");
        int ok = -1;
        // Clears the message so the assertions see only this call's text.
        vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
        // errnum takes a raised error first, else the core's error number when the call returned
        // anything but 1.
        errnum = zt::error_of(core, [&] { ok = ds_crl_add_crl(core, &sp, cert, &block); });
        if (errnum == 0 && ok != 1) errnum = vkc_get_errnum(core);
        X509_free(cert);
        return ok;
    }

    // Number of CRLs archived so far; 0 before anything was archived.
    int archived() const { return sp.ria != NULL ? sk_X509_CRL_num(sp.ria->crl) : 0; }

    /* Verifies name.pem of the CA with the archived CRLs: ds_verify_cert's
     * result. */
    int verify(const std::string &name)
    {
        X509 *cert = load_cert("ca/" + name + ".pem");
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        int ok = -1;
        // The certificate's ex_data is assigned before the chain is built for ds_verify_cert.
        EXPECT_EQ(ds_assign_ex_data(&sp, cert), 1);
        EXPECT_EQ(X509_STORE_CTX_init(ctx, sp.trusted, cert, sp.untrusted), 1);
        // The archived CRLs are handed to the context, so a revocation or an expiry found in them
        // fails the verification.
        if (sp.ria != NULL) X509_STORE_CTX_set0_crls(ctx, sp.ria->crl);
        vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
        errnum = zt::error_of(core, [&] { ok = ds_verify_cert(&sp, ctx); });
        if (errnum == 0 && ok != 1) errnum = vkc_get_errnum(core);
        X509_STORE_CTX_free(ctx);
        X509_free(cert);
        return ok;
    }

    ds_crl_opts block = {};
    int errnum = 0;
};

struct SourceCase {
    const char *what;
    const char *file; /* relative to the PKI, or NULL */
    const char *url;  /* path on the server, "" for the distribution points */
    const char *cert;
    int ok;
    int errnum;
};

TEST_F(DsCrl, Sources)
{
    ASSERT_TRUE(built());
    zt::spit(pki().path("junk.crl"), "neither DER nor PEM\n");
    // Serves a valid response with the wrong content type.
    route("/html.crl", [](const zt::HttpRequest &) { return zt::HttpResponse::ok("text/html", "<p>"); });
    const SourceCase cases[] = {
        {"DER file", "ca/ca.crl.der", NULL, "good", 1, 0},
        {"PEM file", "ca/ca.crl.pem", NULL, "good", 1, 0},
        {"junk file", "junk.crl", NULL, "good", 0, 11300},
        {"missing file", "nothing.crl", NULL, "good", 0, 1016},
        {"URL", NULL, "ca.crl", "good", 1, 0},
        {"URL with another content type", NULL, "html.crl", "good", 0, 14004},
        {"distribution point", NULL, "", "good", 1, 0},
        {"LDAP before HTTP", NULL, "", "ldapfirst", 1, 0},
        {"only a point with reasons", NULL, "", "reasons", 0, 11302},
        {"no distribution points", NULL, "", "nodp", 0, 11301},
        {"point answering 404", NULL, "", "missing", 0, 14003},
    };
    // Five cases succeed: DER, PEM, URL, distribution point and LDAP before HTTP.
    for (const SourceCase &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file != NULL)
            use_file(c.file);
        else
            use_transport(*c.url ? pki().url(c.url) : "");
        EXPECT_EQ(fetch(c.cert), c.ok) << vkc_get_errmsg(core);
        EXPECT_EQ(errnum, c.errnum) << vkc_get_errmsg(core);
    }
    /* every successful fetch parsed a new CRL object */
    EXPECT_EQ(archived(), 5);
    // At least one successful fetch has set an expiration.
    ASSERT_NE(sp.expiration, nullptr);
}

TEST_F(DsCrl, FileBlockDoesNotUseTheNetwork)
{
    ASSERT_TRUE(built());
    use_file("nothing.crl");
    /* the certificate names a reachable distribution point */
    EXPECT_EQ(fetch("good"), 0);
    EXPECT_EQ(errnum, 1016);
    EXPECT_NE(std::string(vkc_get_errmsg(core)).find("Couldn't open CRL file"), std::string::npos)
        << vkc_get_errmsg(core);
}

TEST_F(DsCrl, VerifiedAgainstItsIssuer)
{
    ASSERT_TRUE(built());
    /* without validation a CRL signed by an impostor is taken */
    use_file("fake/ca.crl.pem");
    EXPECT_EQ(fetch("good"), 1) << vkc_get_errmsg(core);
    // Resetting the signature parameters drops the impostor's CRL before validation is turned on.
    ds_cleanup_sigparms(core, &sp);
    ds_init_sigparms(core, &sp, cu, NTWK_USERAGENT);
    sp.state = 1;
    ASSERT_EQ(prepare_formal(), 1) << vkc_get_errmsg(core);
    // With validation, the impostor's CRL fails with 11304 and another CA's CRL with 11003, and
    // neither is archived.
    EXPECT_EQ(fetch("good"), 0);
    EXPECT_EQ(errnum, 11304) << vkc_get_errmsg(core);
    use_file("other/ca.crl.pem");
    EXPECT_EQ(fetch("good"), 0);
    EXPECT_EQ(errnum, 11003) << vkc_get_errmsg(core);
    EXPECT_EQ(archived(), 0);
    use_file("ca/ca.crl.der");
    EXPECT_EQ(fetch("good"), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(archived(), 1);
}

TEST_F(DsCrl, RevokedByTheArchivedCrl)
{
    ASSERT_TRUE(built());
    ASSERT_EQ(prepare_formal(), 1) << vkc_get_errmsg(core);
    use_transport("");
    ASSERT_EQ(fetch("revoked"), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(verify("good"), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(verify("revoked"), 0);
    EXPECT_EQ(errnum, 11019);
    EXPECT_NE(std::string(vkc_get_errmsg(core)).find("revoked"), std::string::npos) << vkc_get_errmsg(core);
}

TEST_F(DsCrl, ExpiredCrlIsArchivedButFailsTheVerification)
{
    ASSERT_TRUE(built());
    ASSERT_EQ(prepare_formal(), 1) << vkc_get_errmsg(core);
    use_file("ca/expired.crl.pem");
    EXPECT_EQ(fetch("good"), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(archived(), 1);
    EXPECT_EQ(verify("good"), 0);
    EXPECT_EQ(errnum, 11019);
    EXPECT_NE(std::string(vkc_get_errmsg(core)).find("expired"), std::string::npos) << vkc_get_errmsg(core);
}

TEST_F(DsCrl, StoreCheckArchivesEachCrlOnce)
{
    ASSERT_TRUE(built());
    ASSERT_EQ(prepare_formal(), 1) << vkc_get_errmsg(core);
    FILE *f = fopen(pki().path("ca/ca.crl.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509_CRL *crl = PEM_read_X509_CRL(f, NULL, NULL, NULL);
    fclose(f);
    ASSERT_NE(crl, nullptr);
    X509 *cert = load_cert("ca/good.pem");
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(ctx, sp.trusted, cert, NULL), 1);
    // The same CRL checked twice is archived only once; for the revoked certificate the check
    // returns 0 and adds nothing.
    EXPECT_EQ(ds_crl_cert_crl(ctx, crl, cert), 1);
    EXPECT_EQ(ds_crl_cert_crl(ctx, crl, cert), 1);
    EXPECT_EQ(archived(), 1);
    X509 *revoked = load_cert("ca/revoked.pem");
    X509_STORE_CTX_set_cert(ctx, revoked);
    EXPECT_EQ(ds_crl_cert_crl(ctx, crl, revoked), 0);
    EXPECT_EQ(archived(), 1);
    X509_STORE_CTX_free(ctx);
    X509_free(revoked);
    X509_free(cert);
    X509_CRL_free(crl);
}

TEST_F(DsCrl, BlockWithoutSourceIsAnInternalError)
{
    X509 *dummy = X509_new();
    // A block with neither a file nor a transport is an internal error, 1926.
    EXPECT_EQ(zt::error_of(core, [&] { ds_crl_add_crl(core, &sp, dummy, &block); }), 1926);
    X509_free(dummy);
}

}  // namespace
