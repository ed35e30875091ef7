/* Network transport: transport records, clones for certificate URLs, the
 * network option list, and GET and POST requests against the loopback
 * server (protocols, status codes, content types, time-out, reply cap,
 * HTTPS verification, authentication reaching only the configured host,
 * redirections not followed, credentials kept out of the log). */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "loopback_server.h"
#include "test_support.h"
#include "ds_sign.h"

namespace {

// The fixture owns one core, a reply buffer reused by every request, and the list of transports
// that TearDown deletes.
class NetworkTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        core = zt::new_core();
        ASSERT_NE(core, nullptr);
        ds_register_errtab(core);
        ntwk_register_errtab(core);
        vkc_bs_boot(core, &reply);
    }
    void TearDown() override
    {
        for (ntwk_transport *t : transports) ntwk_transport_delete(core, t);
        vkc_bs_shutdown(&reply);
        // libcurl is shut down only when some transport made by make() set up through
        // ntwk_set_transport_started.
        if (up) vkc_mt_shutdown_once(core, VKC_MT_CURL, ntwk_shutdown_cb);
        vkc_delete_core(core);
    }

    // make() records the transport for deletion and ties it to the fixture's up flag.
    ntwk_transport *make(int purpose, const char *label, long timeout = NTWK_TIMEOUT_MS)
    {
        ntwk_transport *t = ntwk_transport_new(core, purpose, NTWK_USERAGENT, label, timeout, 1);
        ntwk_set_transport_started(t, &up);
        transports.push_back(t);
        return t;
    }
    // keep() only records the transport for deletion; a transport added this way, such as a clone,
    // is not tied to up.
    ntwk_transport *keep(ntwk_transport *t)
    {
        transports.push_back(t);
        return t;
    }
    // Returns the error number the parse raised, or 0 when it raised nothing.
    int parse(ntwk_transport *t, const std::string &list, int flags = NTWK_OPT_URL)
    {
        return zt::raised(core, [&] { ntwk_parse_network_optlist(core, t, list.c_str(), flags); });
    }
    /* Runs a GET or POST; the result, or -errnum when it raised. */
    int get(ntwk_transport *t)
    {
        // The reply is emptied before each request, so body() shows only the latest reply.
        vkc_bs_shorten(&reply, 0);
        int rc = 0;
        int e = zt::raised(core, [&] { rc = ntwk_get(core, t, &reply, 0); });
        // A raised error comes back as a negative errnum; otherwise the result of ntwk_get is
        // passed on, which is 1 on success and 0 on failure in these tests.
        return e != 0 ? -e : rc;
    }
    int post(ntwk_transport *t, const std::string &data)
    {
        vkc_bs_shorten(&reply, 0);
        int rc = 0;
        int e = zt::raised(core, [&] { rc = ntwk_post(core, t, data.data(), data.size(), &reply, 0); });
        return e != 0 ? -e : rc;
    }
    // The string is built with reply.len, so bodies containing NUL bytes survive intact.
    std::string body() { return std::string(vkc_bs_get_cptr(&reply), reply.len); }
    std::string msg() const { return vkc_get_errmsg(core); }

    vkc_core *core = nullptr;
    int up = 0;
    vkc_bs reply;
    std::vector<ntwk_transport *> transports;
};

} // namespace

/* ---- records ---- */

TEST_F(NetworkTest, NewTransportHasDefaults)
{
    // A new transport has no URL, a 15000 ms timeout, method NTWK_AUTH_ANY for server and proxy,
    // and host and peer verification on.
    ntwk_transport *t = make(NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP);
    EXPECT_EQ(t->purpose, NTWK_PURPOSE_OCSP);
    EXPECT_EQ(ntwk_get_transport_url(t), nullptr);
    EXPECT_EQ(t->timeout, 15000);
    EXPECT_EQ(t->auth.method, NTWK_AUTH_ANY);
    EXPECT_EQ(t->proxyauth.method, NTWK_AUTH_ANY);
    EXPECT_EQ(t->ssl.verifyhost, 1);
    EXPECT_EQ(t->ssl.verifypeer, 1);
    EXPECT_EQ(t->proxyssl.verifypeer, 1);
    EXPECT_STREQ(ntwk_get_purpose(t), "OCSP");
    EXPECT_EQ(t->maxresponse, NTWK_MAX_RESPONSE);
    ntwk_set_transport_url(core, t, "http://a.example/x");
    EXPECT_STREQ(ntwk_get_transport_url(t), "http://a.example/x");
    ntwk_set_transport_url(core, t, NULL);
    EXPECT_EQ(ntwk_get_transport_url(t), nullptr);
    // Deleting a NULL transport must do nothing.
    ntwk_transport_delete(core, NULL);
}

TEST_F(NetworkTest, CloneCopiesEverythingAndCertCloneDropsCredentials)
{
    ntwk_transport *t = make(NTWK_PURPOSE_CRL, NTWK_LABEL_CRL);
    ASSERT_EQ(parse(t, "url=http://crl.example/a.crl timeout=700 httpauthentication=basic "
                       "username=alice password=s3cret "
                       "clientcert={certfile=c.pem keyfile=k.pem password=kp} sslcertfile=ca.pem "
                       "proxy={url=http://proxy.example:3128 noproxy=localhost username=pu "
                       "password=pp}"),
              0)
        << msg();
    // The full clone copies the URL into new storage (a different pointer) but shares the label
    // pointer with its source.
    ntwk_transport *c = keep(ntwk_transport_clone(core, t));
    EXPECT_STREQ(c->url, "http://crl.example/a.crl");
    EXPECT_NE(c->url, t->url);
    EXPECT_EQ(c->timeout, 700);
    EXPECT_EQ(c->auth.method, NTWK_AUTH_BASIC);
    EXPECT_STREQ(c->auth.password, "s3cret");
    EXPECT_STREQ(c->auth.certfile, "c.pem");
    EXPECT_STREQ(c->auth.keypassword, "kp");
    EXPECT_STREQ(c->proxyauth.password, "pp");
    EXPECT_EQ(c->label, t->label);

    // The certificate clone drops the server URL and every server credential, narrows the method
    // to NTWK_AUTH_ANYSAFE and sets certurl; proxy settings, CA file and timeout carry over.
    ntwk_transport *cc = keep(ntwk_transport_clone_for_cert(core, t));
    EXPECT_EQ(cc->url, nullptr);
    EXPECT_EQ(cc->auth.username, nullptr);
    EXPECT_EQ(cc->auth.password, nullptr);
    EXPECT_EQ(cc->auth.certfile, nullptr);
    EXPECT_EQ(cc->auth.keyfile, nullptr);
    EXPECT_EQ(cc->auth.keypassword, nullptr);
    EXPECT_EQ(cc->auth.method, NTWK_AUTH_ANYSAFE);
    EXPECT_EQ(cc->certurl, 1);
    /* Proxy and server verification stay. */
    EXPECT_STREQ(cc->proxyurl, "http://proxy.example:3128");
    EXPECT_STREQ(cc->noproxy, "localhost");
    EXPECT_STREQ(cc->proxyauth.username, "pu");
    EXPECT_STREQ(cc->proxyauth.password, "pp");
    EXPECT_STREQ(cc->ssl.cafile, "ca.pem");
    EXPECT_EQ(cc->timeout, 700);
}

/* ---- option list ---- */

TEST_F(NetworkTest, OptionListErrors)
{
    // In each case, errnum -1 accepts any raised error, 0 expects success, and a NULL text skips
    // the message check.
    struct Case {
        int purpose;
        const char *label;
        const char *list;
        int flags;
        int errnum;
        const char *text;
    } cases[] = {
        {NTWK_PURPOSE_DOCTS, NTWK_LABEL_DOCTS, "timeout=5", NTWK_OPT_URL, 14007,
         "Document timestamp: Option 'url' is missing"},
        {NTWK_PURPOSE_SIGTS, NTWK_LABEL_SIGTS, "timeout=5", NTWK_OPT_URL, 0, NULL},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "disable", NTWK_OPT_URL, 1400, "Unknown option 'disable'"},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "disable", NTWK_OPT_URL | NTWK_OPT_DISABLE, 0, NULL},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "url=http://x/", 0, 1400, "Unknown option 'url'"},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "proxy={noproxy=x}", NTWK_OPT_URL, 1428, NULL},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "clientcert={certfile=a.pem}", NTWK_OPT_URL, 1428, NULL},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "httpauthentication=kerberos", NTWK_OPT_URL, -1, NULL},
        /* The network list and its proxy and client-certificate lists are
         * secret as a whole: an error there shows no value of them, and
         * names an option only where it cannot be a piece of a secret
         * (after a braced value or one of a keyword, number or boolean). */
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "proxy={url=http://p pasword=s3cret}", NTWK_OPT_URL, 1400,
         "Unknown option '****'"},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "clientcert={certfile=c keyfile=k passwd=s3cret}",
         NTWK_OPT_URL, 1400, "Unknown option '****'"},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "proxy={s3cret}", NTWK_OPT_URL, 1400, "Unknown option '****'"},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "proxy={url=http://p password=s3 cret}", NTWK_OPT_URL, 1400,
         "Unknown option '****'"},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "proxy={url=http://p httpauthentication=basic pasword=s3cret}",
         NTWK_OPT_URL, 1400, "Unknown option 'pasword'"},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "clientcert={certfile={c} keyfile={k} passwd=s3cret}",
         NTWK_OPT_URL, 1400, "Unknown option 'passwd'"},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "timeout=5 tmeout=6", NTWK_OPT_URL, 1400, "Unknown option 'tmeout'"},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "url=http://x/ s3cret", NTWK_OPT_URL, 1400, "Unknown option '****'"},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "proxy={url=http://p sslverifyhost=s3cret}", NTWK_OPT_URL, -1,
         NULL},
    };
    for (const Case &c : cases) {
        ntwk_transport *t = make(c.purpose, c.label);
        int e = parse(t, c.list, c.flags);
        if (c.errnum < 0) {
            EXPECT_NE(e, 0) << c.list;
        } else {
            EXPECT_EQ(e, c.errnum) << c.list << ": " << msg();
        }
        if (c.text != NULL) {
            EXPECT_EQ(msg(), c.text);
        }
        // No case may leave any part of the secret in the message, not even in the masked cases.
        EXPECT_EQ(msg().find("s3"), std::string::npos) << msg();
    }
}

// The transport is created with a 900 ms timeout, which the empty reparse below must keep.
TEST_F(NetworkTest, OptionListResetsAndKeepsCreationValues)
{
    ntwk_transport *t = make(NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, 900);
    ASSERT_EQ(parse(t, "url=http://a/ username=u password=p sslverifyhost=false "
                       "sslverifypeer=false httpauthentication=digest",
                    NTWK_OPT_URL | NTWK_OPT_DISABLE),
              0);
    EXPECT_EQ(t->auth.method, NTWK_AUTH_DIGEST);
    EXPECT_EQ(t->ssl.verifyhost, 0);
    EXPECT_EQ(t->ssl.verifypeer, 0);
    // An empty list resets every option it can set, while the creation timeout and label stay.
    ASSERT_EQ(parse(t, ""), 0);
    EXPECT_EQ(t->url, nullptr);
    EXPECT_EQ(t->auth.username, nullptr);
    EXPECT_EQ(t->auth.method, NTWK_AUTH_ANY);
    EXPECT_EQ(t->ssl.verifyhost, 1);
    EXPECT_EQ(t->timeout, 900);
    EXPECT_STREQ(t->label, "OCSP");
}

/* ---- requests ---- */

TEST_F(NetworkTest, GetAndPostReachTheServer)
{
    zt::LoopbackServer srv;
    // A POST gets its body echoed back after "R:"; a GET gets a fixed five-byte body.
    srv.handler = [](const zt::HttpRequest &r) {
        if (r.method == "POST") return zt::HttpResponse::ok("application/ocsp-response; charset=binary", "R:" + r.body);
        return zt::HttpResponse::ok("application/pkix-cert", std::string("\x30\x03\x02\x01\x00", 5));
    };
    ASSERT_TRUE(srv.start());

    ntwk_transport *ca = make(NTWK_PURPOSE_CAISSUERS, NTWK_LABEL_CAISSUERS);
    ntwk_set_transport_url(core, ca, srv.url("/ca.cer").c_str());
    ASSERT_EQ(get(ca), 1) << msg();
    EXPECT_EQ(body(), std::string("\x30\x03\x02\x01\x00", 5));

    ntwk_transport *ocsp = make(NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP);
    ntwk_set_transport_url(core, ocsp, srv.url("/ocsp").c_str());
    std::string data("\x30\x00\x01\xff", 4);
    ASSERT_EQ(post(ocsp, data), 1) << msg();
    EXPECT_EQ(body(), "R:" + data);

    std::vector<zt::HttpRequest> reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/ca.cer");
    // The User-Agent comes from NTWK_USERAGENT, and no Authorization header is sent when no
    // credentials are set.
    EXPECT_EQ(reqs[0].header("User-Agent"), "ZORV DS");
    EXPECT_FALSE(reqs[0].has_header("Authorization"));
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/ocsp-request");
    EXPECT_EQ(reqs[1].body, data);
}

TEST_F(NetworkTest, StatusAndContentTypeChecks)
{
    // type "" means the reply has no Content-Type. errnum -1 skips the error-number check. %U in
    // text is replaced by the server URL. The error number is checked even when the result is 1,
    // as with the OCSP reply that has no content type.
    struct Case {
        int purpose;
        const char *label;
        int status;
        const char *type; /* "" none */
        int result;
        int errnum;
        const char *text; /* expected message, or NULL */
    } cases[] = {
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, 200, "text/html", 0, 14004,
         "Unexpected content type 'text/html' in reply to OCSP request to URL '%U' "
         "(expected content type 'application/ocsp-response')"},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, 200, "", 1, 14005, NULL},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, 200, "APPLICATION/OCSP-RESPONSE", 1, -1, NULL},
        {NTWK_PURPOSE_SIGTS, NTWK_LABEL_SIGTS, 200, "application/timestamp-reply", 1, -1, NULL},
        {NTWK_PURPOSE_SIGTS, NTWK_LABEL_SIGTS, 200, "application/ocsp-response", 0, 14004, NULL},
        {NTWK_PURPOSE_CRL, NTWK_LABEL_CRL, 200, "application/pkix-crl", 1, -1, NULL},
        {NTWK_PURPOSE_CRL, NTWK_LABEL_CRL, 200, "text/plain", 1, -1, NULL},
        {NTWK_PURPOSE_CRL, NTWK_LABEL_CRL, 200, "application/octet-stream", 0, 14004,
         "Unexpected content type 'application/octet-stream' in reply to CRL request to URL '%U' "
         "(expected content type 'application/pkix-crl')"},
        {NTWK_PURPOSE_CAISSUERS, NTWK_LABEL_CAISSUERS, 200, "text/html", 1, -1, NULL},
        {NTWK_PURPOSE_CAISSUERS, NTWK_LABEL_CAISSUERS, 404, "text/plain", 0, 14003,
         "Network response from URL '%U' has bad status code 404 ('Not Found')"},
        {NTWK_PURPOSE_CAISSUERS, NTWK_LABEL_CAISSUERS, 499, "text/plain", 0, 14003,
         "Network response from URL '%U' has bad status code 499 ('Unknown HTTP status code')"},
        {NTWK_PURPOSE_CAISSUERS, NTWK_LABEL_CAISSUERS, 201, "text/plain", 0, 14003, NULL},
    };
    int status = 200;
    std::string type;
    zt::LoopbackServer srv;
    // The handler captures status and type by reference, so each case changes the next reply. The
    // server's reason "X" never shows up: the messages use the standard phrase, or 'Unknown HTTP
    // status code' for 499.
    srv.handler = [&](const zt::HttpRequest &) {
        zt::HttpResponse r = zt::HttpResponse::ok(type, "body");
        r.status = status;
        r.reason = "X";
        return r;
    };
    ASSERT_TRUE(srv.start());
    std::string url = srv.url("/r");
    for (const Case &c : cases) {
        status = c.status;
        type = c.type;
        ntwk_transport *t = make(c.purpose, c.label);
        ntwk_set_transport_url(core, t, url.c_str());
        // The error is cleared before each case, so vkc_get_errnum reflects only this request.
        vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
        // Purposes numbered at or above NTWK_PURPOSE_SIGTS are sent as POST, and the rest as GET.
        int rc = c.purpose >= NTWK_PURPOSE_SIGTS ? post(t, "q") : get(t);
        EXPECT_EQ(rc, c.result) << c.type << " " << c.status << ": " << msg();
        if (c.errnum > 0) { EXPECT_EQ(vkc_get_errnum(core), c.errnum) << c.type << " " << c.status; }
        if (c.text != NULL) {
            std::string want = c.text;
            want.replace(want.find("%U"), 2, url);
            EXPECT_EQ(msg(), want);
        }
    }
}

TEST_F(NetworkTest, RedirectIsNotFollowed)
{
    zt::LoopbackServer other;
    ASSERT_TRUE(other.start());
    zt::LoopbackServer srv;
    srv.handler = [&](const zt::HttpRequest &) {
        zt::HttpResponse r = zt::HttpResponse::status_only(302, "Found");
        r.headers.push_back({"Location", other.url("/elsewhere")});
        return r;
    };
    ASSERT_TRUE(srv.start());
    ntwk_transport *t = make(NTWK_PURPOSE_CRL, NTWK_LABEL_CRL);
    // The transport has credentials, yet the 302 counts as a bad status and the Location target
    // never receives a request.
    ASSERT_EQ(parse(t, "url=" + srv.url("/a.crl") + " username=u password=p httpauthentication=basic"), 0);
    EXPECT_EQ(get(t), 0);
    EXPECT_EQ(vkc_get_errnum(core), 14003);
    EXPECT_NE(msg().find("302 ('Found')"), std::string::npos) << msg();
    EXPECT_EQ(srv.request_count(), 1u);
    EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(NetworkTest, UnsupportedProtocols)
{
    zt::TempDir dir("nwproto");
    std::string crlfile = dir.path + "/x.crl";
    zt::spit(crlfile, "CRLDATA");
    struct Case {
        int purpose;
        const char *label;
        std::string url;
        int cert;
        int result; /* 1 success, 0 refused protocol, -1 connection failure */
    } cases[] = {
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "HTTP://127.0.0.1:1/", 0, 0},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "ftps://127.0.0.1:1/", 0, 0},
        {NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP, "file://" + crlfile, 0, 0},
        {NTWK_PURPOSE_SIGTS, NTWK_LABEL_SIGTS, "ftp://127.0.0.1:1/", 0, 0},
        {NTWK_PURPOSE_CRL, NTWK_LABEL_CRL, "ftp://127.0.0.1:1/", 0, 0},
        {NTWK_PURPOSE_CRL, NTWK_LABEL_CRL, "ldap://127.0.0.1:1/", 0, 0},
        /* A CRL may come from a local file the user names, but not from one
         * a certificate names. */
        {NTWK_PURPOSE_CRL, NTWK_LABEL_CRL, "file://" + crlfile, 0, 1},
        {NTWK_PURPOSE_CRL, NTWK_LABEL_CRL, "file://" + crlfile, 1, 0},
        {NTWK_PURPOSE_CAISSUERS, NTWK_LABEL_CAISSUERS, "file://" + crlfile, 1, 0},
        {NTWK_PURPOSE_CAISSUERS, NTWK_LABEL_CAISSUERS, "file://" + crlfile, 0, 1},
        /* A CA certificate may come over FTP also when a certificate names
         * it: the protocol passes, nobody listens on port 1. */
        {NTWK_PURPOSE_CAISSUERS, NTWK_LABEL_CAISSUERS, "ftp://127.0.0.1:1/", 1, -1},
        {NTWK_PURPOSE_CRL, NTWK_LABEL_CRL, "ftp://127.0.0.1:1/", 1, 0},
    };
    // A file URL is allowed for CRL and CA-issuer transports set up by the user, but not for their
    // certificate clones. HTTP in upper case and ftps are refused for OCSP.
    for (const Case &c : cases) {
        ntwk_transport *t = make(c.purpose, c.label);
        if (c.cert) t = keep(ntwk_transport_clone_for_cert(core, t));
        ntwk_set_transport_url(core, t, c.url.c_str());
        int rc = c.purpose >= NTWK_PURPOSE_SIGTS ? post(t, "q") : get(t);
        // A connection failure (result -1) still returns 0, and is told apart from a refused
        // protocol only by the error number.
        EXPECT_EQ(rc, c.result < 0 ? 0 : c.result) << c.url << " " << msg();
        if (c.result < 0) {
            EXPECT_EQ(vkc_get_errnum(core), 14000) << c.url;
        } else if (c.result == 0) {
            EXPECT_EQ(vkc_get_errnum(core), 14006) << c.url;
            EXPECT_EQ(msg(), "No protocol or unsupported protocol specified in URL '" + c.url + "'");
        } else {
            EXPECT_EQ(body(), "CRLDATA");
        }
    }
}

TEST_F(NetworkTest, TimeoutAndNoLimit)
{
    zt::LoopbackServer srv;
    srv.handler = [](const zt::HttpRequest &) {
        zt::HttpResponse r = zt::HttpResponse::ok("application/pkix-crl", "late");
        r.delay_ms = 1500;
        return r;
    };
    ASSERT_TRUE(srv.start());
    ntwk_transport *t = make(NTWK_PURPOSE_CRL, NTWK_LABEL_CRL);
    // The server delays its reply by 1500 ms, so a 200 ms timeout fails, while timeout=0 waits for
    // the reply.
    ASSERT_EQ(parse(t, "url=" + srv.url("/slow") + " timeout=200"), 0);
    EXPECT_EQ(get(t), 0);
    EXPECT_EQ(vkc_get_errnum(core), 14000);
    EXPECT_EQ(msg().rfind("CRL request to '" + srv.url("/slow") + "' failed (", 0), 0u) << msg();
    ASSERT_EQ(parse(t, "url=" + srv.url("/slow") + " timeout=0"), 0);
    EXPECT_EQ(get(t), 1) << msg();
    EXPECT_EQ(body(), "late");
}

TEST_F(NetworkTest, ReplyBodyIsCapped)
{
    std::string big(5000, 'x');
    zt::LoopbackServer srv;
    srv.handler = [&](const zt::HttpRequest &) { return zt::HttpResponse::ok("application/pkix-crl", big); };
    ASSERT_TRUE(srv.start());
    ntwk_transport *t = make(NTWK_PURPOSE_CRL, NTWK_LABEL_CRL);
    ntwk_set_transport_url(core, t, srv.url("/big").c_str());
    // The limit is inclusive: a 5000-byte body fails at 4999 and passes at 5000.
    ntwk_set_transport_maxresponse(t, 4999);
    EXPECT_EQ(get(t), 0);
    EXPECT_EQ(vkc_get_errnum(core), 14000);
    EXPECT_NE(msg().find("exceeds the limit of 4999 bytes"), std::string::npos) << msg();
    ntwk_set_transport_maxresponse(t, 5000);
    EXPECT_EQ(get(t), 1) << msg();
    EXPECT_EQ(body().size(), 5000u);
}

TEST_F(NetworkTest, DisabledTransportSendsNothing)
{
    zt::LoopbackServer srv;
    ASSERT_TRUE(srv.start());
    ntwk_transport *t = make(NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP);
    ASSERT_EQ(parse(t, "url=" + srv.url("/") + " disable", NTWK_OPT_URL | NTWK_OPT_DISABLE), 0);
    // A disabled transport returns 0 and sets the error; with the raise argument set to 1 it
    // raises the same number instead. In both cases the server sees no request.
    EXPECT_EQ(post(t, "q"), 0);
    EXPECT_EQ(vkc_get_errnum(core), 14008);
    EXPECT_EQ(msg(), "Network access has been disabled");
    /* With raise set the message is raised instead. */
    EXPECT_EQ(zt::raised(core, [&] { ntwk_post(core, t, "q", 1, &reply, 1); }), 14008);
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(NetworkTest, BasicAuthReachesOnlyTheConfiguredHost)
{
    // The handler answers 401 with a Basic challenge to any request without Authorization, so
    // credentials are sent only on the retry.
    auto handler = [](const zt::HttpRequest &r) {
        if (!r.has_header("Authorization")) {
            zt::HttpResponse u = zt::HttpResponse::status_only(401, "Unauthorized");
            u.headers.push_back({"WWW-Authenticate", "Basic realm=\"t\""});
            return u;
        }
        return zt::HttpResponse::ok("application/pkix-crl", "crl");
    };
    zt::LoopbackServer configured, named;
    configured.handler = handler;
    named.handler = handler;
    ASSERT_TRUE(configured.start());
    ASSERT_TRUE(named.start());

    ntwk_transport *t = make(NTWK_PURPOSE_CRL, NTWK_LABEL_CRL);
    ASSERT_EQ(parse(t, "url=" + configured.url("/c.crl") + " username=alice password=s3cret"), 0);
    EXPECT_EQ(get(t), 1) << msg();
    bool sent = false;
    for (const zt::HttpRequest &r : configured.requests())
        if (r.header("Authorization") == "Basic YWxpY2U6czNjcmV0") sent = true;
    EXPECT_TRUE(sent);

    /* The URL a certificate names gets a clone without credentials. */
    ntwk_transport *c = keep(ntwk_transport_clone_for_cert(core, t));
    ntwk_set_transport_url(core, c, named.url("/dp.crl").c_str());
    // The clone has no credentials, so the 401 stands and the request fails with the bad-status
    // error.
    EXPECT_EQ(get(c), 0);
    EXPECT_EQ(vkc_get_errnum(core), 14003);
    ASSERT_GE(named.request_count(), 1u);
    for (const zt::HttpRequest &r : named.requests()) EXPECT_FALSE(r.has_header("Authorization"));
}

TEST_F(NetworkTest, LogShowsNoCredentials)
{
    zt::LoopbackServer srv;
    srv.handler = [](const zt::HttpRequest &) { return zt::HttpResponse::ok("application/ocsp-response", "ok"); };
    ASSERT_TRUE(srv.start());
    zt::TempDir dir("nwlog");
    std::string log = dir.path + "/net.log";
    ASSERT_EQ(zt::raised(core, [&] {
                  vkc_set_logg_options(core, ("filename=" + log + " classes={network=3 api=2}").c_str());
              }),
              0);
    ntwk_transport *t = make(NTWK_PURPOSE_OCSP, NTWK_LABEL_OCSP);
    // The proxy on port 1 is bypassed through noproxy, so the request reaches the loopback server
    // directly while the proxy credentials are still parsed.
    ASSERT_EQ(parse(t, "url=" + srv.url("/") + " httpauthentication=basic username=alice "
                    "password=s3cret proxy={url=http://127.0.0.1:1 noproxy=127.0.0.1 "
                    "username=pu password=proxysecret}"),
              0);
    EXPECT_EQ(post(t, "q"), 1) << msg();
    vkc_delete_logg(core);
    std::string text = zt::slurp(log);
    // The header is logged with its value masked; neither the passwords nor the encoded credential
    // may appear anywhere in the log.
    EXPECT_NE(text.find("Network header out: Authorization: ****"), std::string::npos) << text;
    EXPECT_NE(text.find("Network statistics:"), std::string::npos);
    EXPECT_EQ(text.find("YWxpY2U6czNjcmV0"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("proxysecret"), std::string::npos);
}

TEST_F(NetworkTest, HttpsWithAndWithoutServerCertificate)
{
    zt::TempDir dir("nwtls");
    zt::TestTls tls = zt::make_test_tls(dir.path);
    ASSERT_TRUE(tls.ok);
    zt::LoopbackServer srv;
    srv.handler = [](const zt::HttpRequest &) { return zt::HttpResponse::ok("application/timestamp-reply", "tok"); };
    ASSERT_TRUE(srv.start(tls));
    ASSERT_EQ(srv.url("/").rfind("https://127.0.0.1:", 0), 0u);

    ntwk_transport *t = make(NTWK_PURPOSE_SIGTS, NTWK_LABEL_SIGTS);
    ASSERT_EQ(parse(t, "url=" + srv.url("/tsa") + " sslcertfile=" + tls.cafile), 0);
    EXPECT_EQ(post(t, "q"), 1) << msg();
    EXPECT_EQ(body(), "tok");
    EXPECT_EQ(srv.request_count(), 1u);

    /* Without the CA (the system's CAs only) the server is not trusted: no
     * request reaches it. */
    ASSERT_EQ(parse(t, "url=" + srv.url("/tsa")), 0);
    // With only the system CAs, verification fails before any request is sent, so the server's
    // request count stays at 1.
    EXPECT_EQ(post(t, "q"), 0);
    EXPECT_EQ(vkc_get_errnum(core), 14000);
    EXPECT_EQ(srv.request_count(), 1u);

    /* The certificate names localhost as well. */
    ASSERT_EQ(parse(t, "url=https://localhost:" + std::to_string(srv.port()) + "/tsa sslcertfile=" + tls.cafile), 0);
    EXPECT_EQ(post(t, "q"), 1) << msg();

    /* Verification switched off accepts any server. */
    ASSERT_EQ(parse(t, "url=" + srv.url("/tsa") + " sslverifypeer=false sslverifyhost=false"), 0);
    EXPECT_EQ(post(t, "q"), 1) << msg();
}

/* A transport that no library object owns starts libcurl for the rest of
 * the process. */
TEST_F(NetworkTest, TransportWithoutOwnerFlag)
{
    zt::LoopbackServer srv;
    srv.handler = [](const zt::HttpRequest &) { return zt::HttpResponse::ok("application/pkix-crl", "crl"); };
    ASSERT_TRUE(srv.start());
    ntwk_transport *t = keep(ntwk_transport_new(core, NTWK_PURPOSE_CRL, NTWK_USERAGENT, NTWK_LABEL_CRL,
                                                NTWK_TIMEOUT_MS, 1));
    ntwk_set_transport_url(core, t, srv.url("/x.crl").c_str());
    EXPECT_EQ(get(t), 1) << msg();
    EXPECT_EQ(get(t), 1) << msg();
    EXPECT_EQ(body(), "crl");
    EXPECT_EQ(up, 0);
}
