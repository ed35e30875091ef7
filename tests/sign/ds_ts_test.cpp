/* Time stamps: the request and response exchange with a time-stamp
 * authority run on the loopback server (tokens made by `openssl ts
 * -reply`, checked with `openssl ts -verify`): good tokens with and
 * without verification, wrong imprint and nonce (refused also when the
 * token is not verified), error statuses, undecodable replies, and the
 * signature time stamp added to a CMS signer. */
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/ts.h>

#include <string>

#include "cu_fixture.h"
#include "loopback_server.h"
#include "tsa_fixture.h"
#include "test_support.h"

namespace {

using tsa::Tsa;
using tsa::TsaPki;

class TimestampTest : public CuTest {
  protected:
    static void SetUpTestSuite()
    {
        dir = new zt::TempDir("tstest");
        pki = new TsaPki(tsa::make_tsa_pki(dir->path));
    }
    static void TearDownTestSuite()
    {
        delete pki;
        delete dir;
        pki = nullptr;
        dir = nullptr;
    }

    void SetUp() override
    {
        CuTest::SetUp();
        ASSERT_TRUE(pki->ok) << "openssl could not make the test PKI";
        ds_register_errtab(core);
        ntwk_register_errtab(core);
        ASSERT_EQ(zt::raised(core, [&] { ds_init_sigparms(core, &sp, cu, NTWK_USERAGENT); }), 0);
        sp_up = true;
        srv.handler = [this](const zt::HttpRequest &r) {
            if (mode == Tsa::Html) return zt::HttpResponse::ok("application/timestamp-reply", "<html>no</html>");
            if (mode == Tsa::Raw) return zt::HttpResponse::ok("application/timestamp-reply", raw);
            std::string reply = tsa::tsa_reply(*pki, r.body, mode, ++seq);
            if (reply.empty()) return zt::HttpResponse::status_only(500, "Internal Server Error");
            return zt::HttpResponse::ok("application/timestamp-reply", reply);
        };
        ASSERT_TRUE(srv.start());
        ds_ts_init_tsopts(&block);
        sp.ts_sig = &block;
        block.transport = ntwk_transport_new(core, NTWK_PURPOSE_SIGTS, NTWK_USERAGENT,
                                             NTWK_LABEL_SIGTS, NTWK_TIMEOUT_MS, 1);
        ntwk_set_transport_started(block.transport, &up);
        ntwk_set_transport_url(core, block.transport, srv.url("/tsa").c_str());
    }
    void TearDown() override
    {
        srv.stop();
        ds_ts_cleanup_tsopts(core, &block);
        sp.ts_sig = NULL;
        if (sp_up) ds_cleanup_sigparms(core, &sp);
        if (up) vkc_mt_shutdown_once(core, VKC_MT_CURL, ntwk_shutdown_cb);
        CuTest::TearDown();
    }

    void trust_ca()
    {
        X509 *ca = load_cert(pki->cafile);
        ASSERT_NE(ca, nullptr);
        X509_STORE_add_cert(sp.trusted, ca);
        X509_free(ca);
    }
    static X509 *load_cert(const std::string &path)
    {
        FILE *f = fopen(path.c_str(), "r");
        if (f == NULL) return NULL;
        X509 *x = PEM_read_X509(f, NULL, NULL, NULL);
        fclose(f);
        return x;
    }

    /* Runs the exchange over data with the signature block; the result, or
     * -errnum when it raised.  The token stays in token. */
    int get_token(const std::string &data)
    {
        OPENSSL_free(token);
        token = NULL;
        length = 0;
        ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, (const unsigned char *)data.data(), (int)data.size());
        memset(&rec, 0, sizeof rec);
        rec.data = os;
        rec.fn = ds_digest_octet_string;
        rec.md = EVP_sha256();
        int rc = 0;
        int e = zt::raised(core, [&] { rc = digsig_ts_get_token_der(core, &sp, &rec, &block, &token, &length); });
        ASN1_OCTET_STRING_free(os);
        return e != 0 ? -e : rc;
    }
    /* `openssl ts -verify` of the token against the imprint of rec. */
    int openssl_verify()
    {
        std::string tf = dir->path + "/token" + std::to_string(++seq) + ".der";
        zt::spit(tf, std::string((const char *)token, length));
        std::string hex;
        for (unsigned i = 0; i < rec.outlen; i++) {
            char b[3];
            snprintf(b, sizeof b, "%02x", rec.out[i]);
            hex += b;
        }
        std::string cmd = "openssl ts -verify -token_in -in " + zt::quote(tf) + " -digest " + hex +
                          " -CAfile " + zt::quote(pki->cafile) + " -untrusted " +
                          zt::quote(pki->tsacert) + " >/dev/null 2>&1";
        return system(cmd.c_str());
    }
    std::string msg() const { return vkc_get_errmsg(core); }

    static zt::TempDir *dir;
    static TsaPki *pki;
    sigparms sp;
    ds_ts_opts block{};
    bool sp_up = false;
    int up = 0;
    zt::LoopbackServer srv;
    Tsa mode = Tsa::Good;
    std::string raw;
    int seq = 0;
    ds_digest_rec rec;
    unsigned char *token = NULL;
    size_t length = 0;

    ~TimestampTest() override { OPENSSL_free(token); }
};

zt::TempDir *TimestampTest::dir = nullptr;
TsaPki *TimestampTest::pki = nullptr;

} // namespace

TEST_F(TimestampTest, GoodTokenWithoutVerification)
{
    sp.validate = 0;
    ASSERT_EQ(get_token("signature value"), 1) << msg();
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(openssl_verify(), 0);
    std::vector<zt::HttpRequest> reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/timestamp-query");
    /* The request: version 1, SHA-256 imprint of the data, a nonce, certReq. */
    const unsigned char *p = (const unsigned char *)reqs[0].body.data();
    TS_REQ *req = d2i_TS_REQ(NULL, &p, (long)reqs[0].body.size());
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(TS_REQ_get_version(req), 1);
    EXPECT_NE(TS_REQ_get_nonce(req), nullptr);
    EXPECT_EQ(TS_REQ_get_cert_req(req), 1);
    ASN1_OCTET_STRING *d = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req));
    unsigned char want[32];
    SHA256((const unsigned char *)"signature value", 15, want);
    ASSERT_EQ(ASN1_STRING_length(d), 32);
    EXPECT_EQ(memcmp(ASN1_STRING_get0_data(d), want, 32), 0);
    TS_REQ_free(req);
}

TEST_F(TimestampTest, GoodTokenVerified)
{
    trust_ca();
    for (int validate : {1, 2}) {
        sp.validate = validate;
        ASSERT_EQ(get_token("data"), 1) << validate << ": " << msg();
        EXPECT_EQ(openssl_verify(), 0);
    }
    /* The authority's certificate joined the untrusted pool. */
    X509 *tsa = load_cert(pki->tsacert);
    ASSERT_NE(tsa, nullptr);
    bool found = false;
    for (int i = 0; i < sk_X509_num(sp.untrusted); i++)
        if (X509_cmp(sk_X509_value(sp.untrusted, i), tsa) == 0) found = true;
    EXPECT_TRUE(found);
    X509_free(tsa);
}

/* Full validation needs the authority's chain to end in the trusted store
 * (formal validation accepts an unknown root by design). */
TEST_F(TimestampTest, UntrustedAuthorityFailsFullValidation)
{
    sp.validate = 2;
    EXPECT_EQ(get_token("data"), 0);
    EXPECT_EQ(vkc_get_errnum(core), 11019) << msg();
    EXPECT_NE(msg().find("Test TSA"), std::string::npos) << msg();
    EXPECT_EQ(token, nullptr);
}

TEST_F(TimestampTest, RequestedPolicy)
{
    sp.validate = 1;
    trust_ca();
    block.policy = vkc_strdup(core, "1.3.6.1.4.1.99999.2");
    ASSERT_EQ(get_token("data"), 1) << msg();
    vkc_free(core, block.policy);
    block.policy = vkc_strdup(core, "no such policy");
    EXPECT_EQ(get_token("data"), 0);
    EXPECT_EQ(vkc_get_errnum(core), 11018);
    EXPECT_EQ(msg().rfind("Couldn't parse OID value 'no such policy' for option 'policy' (", 0), 0u) << msg();
}

TEST_F(TimestampTest, BadTokenSignature)
{
    trust_ca();
    mode = Tsa::BadSignature;
    sp.validate = 1;
    EXPECT_EQ(get_token("data"), 0);
    EXPECT_EQ(vkc_get_errnum(core), 11114) << msg();
    EXPECT_EQ(msg().rfind("Signature verification of timestamp from '" + srv.url("/tsa") + "' failed: ", 0), 0u)
        << msg();
    /* Without verification the signature is not looked at. */
    sp.validate = 0;
    EXPECT_EQ(get_token("data"), 1) << msg();
}

/* Imprint and nonce need no trust: they are checked whether or not the
 * token is verified. */
TEST_F(TimestampTest, WrongImprintOrNonceIsRefused)
{
    struct Case {
        Tsa mode;
        int validate;
        int errnum;
        const char *text;
    } cases[] = {
        {Tsa::WrongImprint, 0, 11110, "Message imprint in timestamp from '%U' differs from imprint of request"},
        {Tsa::WrongImprint, 1, 11110, NULL},
        {Tsa::WrongNonce, 0, 11106, "Timestamp response nonce from '%U' differs from nonce in request"},
        {Tsa::WrongNonce, 1, 11106, NULL},
        {Tsa::NoNonce, 0, 11105, "Timestamp authority '%U' did not return nonce although it was requested"},
        {Tsa::NoNonce, 1, 11105, NULL},
    };
    trust_ca();
    for (const Case &c : cases) {
        mode = c.mode;
        sp.validate = c.validate;
        EXPECT_EQ(get_token("data"), 0);
        EXPECT_EQ(vkc_get_errnum(core), c.errnum) << msg();
        EXPECT_EQ(token, nullptr);
        if (c.text != NULL) {
            std::string want = c.text;
            want.replace(want.find("%U"), 2, srv.url("/tsa"));
            EXPECT_EQ(msg(), want);
        }
    }
}

TEST_F(TimestampTest, ErrorStatuses)
{
    std::string url = srv.url("/tsa");
    struct Case {
        std::string reply;
        int errnum;
        std::string text;
    } cases[] = {
        {tsa::status_reply(2, "bad alg", 0), 11104,
         "Signature timestamp request to '" + url + "' failed with status 'rejected' (failure info: "
         "'unrecognized or unsupported algorithm identifier', status string: 'bad alg')"},
        {tsa::status_reply(3, "", -1), 11104,
         "Signature timestamp request to '" + url + "' failed with status 'waiting' (failure info: 'unspecified')"},
        {tsa::status_reply(5, "", 25), 11104,
         "Signature timestamp request to '" + url + "' failed with status 'revoked' (failure info: "
         "'the request cannot be handled due to system failure')"},
        {tsa::status_reply(6, "", -1), 11103, "Timestamp authority '" + url + "' returned unknown status code 6"},
        /* Granted, but without a token. */
        {tsa::status_reply(0, "", -1), 11102, ""},
    };
    sp.validate = 0;
    mode = Tsa::Raw;
    for (const Case &c : cases) {
        raw = c.reply;
        EXPECT_EQ(get_token("data"), 0);
        EXPECT_EQ(vkc_get_errnum(core), c.errnum) << msg();
        if (!c.text.empty()) {
            EXPECT_EQ(msg(), c.text);
        }
    }
}

TEST_F(TimestampTest, UndecodableReply)
{
    sp.validate = 0;
    mode = Tsa::Html;
    EXPECT_EQ(get_token("data"), 0);
    int e = vkc_get_errnum(core);
    EXPECT_TRUE(e == 11108 || e == 11102) << msg();
    EXPECT_NE(msg().find("'" + srv.url("/tsa") + "'"), std::string::npos) << msg();
}

TEST_F(TimestampTest, NetworkFailureKeepsTransportMessage)
{
    sp.validate = 0;
    ntwk_set_transport_url(core, block.transport, "ftp://127.0.0.1/");
    EXPECT_EQ(get_token("data"), 0);
    EXPECT_EQ(vkc_get_errnum(core), 14006);
}

TEST_F(TimestampTest, SignatureTimestampAddedToCms)
{
    sp.validate = 1;
    trust_ca();
    X509 *cert = load_cert(pki->signercert);
    ASSERT_NE(cert, nullptr);
    FILE *f = fopen(pki->signerkey.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY *key = PEM_read_PrivateKey(f, NULL, NULL, NULL);
    fclose(f);
    ASSERT_NE(key, nullptr);
    BIO *data = BIO_new_mem_buf("document bytes", -1);
    CMS_ContentInfo *cms = CMS_sign(cert, key, NULL, data, CMS_DETACHED | CMS_BINARY);
    BIO_free(data);
    ASSERT_NE(cms, nullptr);

    ASSERT_EQ(ds_ts_add_sigts(core, &sp, cms), 1) << msg();
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    int idx = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
    ASSERT_GE(idx, 0);
    X509_ATTRIBUTE *attr = CMS_unsigned_get_attr(si, idx);
    ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attr, 0);
    ASSERT_EQ(ASN1_TYPE_get(value), V_ASN1_SEQUENCE);
    ASN1_STRING *seq = value->value.sequence;
    token = (unsigned char *)OPENSSL_memdup(ASN1_STRING_get0_data(seq), ASN1_STRING_length(seq));
    length = (size_t)ASN1_STRING_length(seq);
    /* The imprint is the digest of the signature value. */
    ASN1_OCTET_STRING *sig = CMS_SignerInfo_get0_signature(si);
    rec.outlen = 32;
    SHA256(ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig), rec.out);
    EXPECT_EQ(openssl_verify(), 0);

    CMS_ContentInfo_free(cms);
    EVP_PKEY_free(key);
    X509_free(cert);
}

TEST_F(TimestampTest, CmsWithoutSignerIsRefused)
{
    CMS_ContentInfo *cms = CMS_ContentInfo_new();
    ASSERT_NE(cms, nullptr);
    EXPECT_EQ(ds_ts_add_sigts(core, &sp, cms), 0);
    EXPECT_EQ(vkc_get_errnum(core), 11005);
    CMS_ContentInfo_free(cms);
}

/* A document time stamp: the token over the file around the placeholder is
 * written into the placeholder as hexadecimal. */
TEST_F(TimestampTest, DocumentTimestampFillsThePlaceholder)
{
    sp.validate = 1;
    trust_ca();
    ds_ts_opts doc{};
    ds_ts_init_tsopts(&doc);
    doc.transport = ntwk_transport_new(core, NTWK_PURPOSE_DOCTS, NTWK_USERAGENT, NTWK_LABEL_DOCTS,
                                       NTWK_TIMEOUT_MS, 1);
    ntwk_set_transport_started(doc.transport, &up);
    ntwk_set_transport_url(core, doc.transport, srv.url("/tsa").c_str());
    sp.ts_doc = &doc;

    std::string head = "%PDF-1.7\nbytes before /Contents ";
    std::string tail = " /ByteRange [0 1 2 3] and after\n%%EOF\n";
    for (size_t reserved : {(size_t)8192, (size_t)100}) {
        std::string path = dir->path + "/docts" + std::to_string(reserved) + ".pdf";
        std::string body = head + "<" + std::string(2 * reserved, '0') + ">" + tail;
        zt::spit(path, body);
        ds_sig_content_params params;
        ds_init_sig_content_params(&params, reserved);
        params.range1_end = head.size();
        params.range2_start = head.size() + 2 + 2 * reserved;
        params.file_end = body.size();
        sp.outfile = vkc_fopen(core, path.c_str(), NULL, NULL, 0, VKC_FILE_UPDATE | VKC_FILE_BINARY);
        ASSERT_NE(sp.outfile, nullptr) << msg();
        int rc = -1;
        int e = zt::raised(core, [&] { rc = ds_ts_docts(core, &sp, &params); });
        vkc_fclose(sp.outfile);
        sp.outfile = NULL;
        ASSERT_EQ(e, 0) << msg();
        if (reserved == 100) {
            /* Too small for the token: the call fails with the message. */
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(vkc_get_errnum(core), 11010) << msg();
            continue;
        }
        ASSERT_EQ(rc, 1) << msg();
        std::string out = zt::slurp(path);
        ASSERT_EQ(out.size(), body.size());
        EXPECT_EQ(out.substr(0, head.size() + 1), head + "<");
        EXPECT_EQ(out.substr(params.range2_start - 1), ">" + tail);
        std::string hex = out.substr(head.size() + 1, 2 * reserved);
        std::string der;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) der += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
        const unsigned char *q = (const unsigned char *)der.data();
        long len;
        int tag, cls;
        ASSERT_FALSE(ASN1_get_object(&q, &len, &tag, &cls, (long)der.size()) & 0x80);
        size_t total = (size_t)(q - (const unsigned char *)der.data()) + (size_t)len;
        OPENSSL_free(token);
        token = (unsigned char *)OPENSSL_memdup(der.data(), total);
        length = total;
        /* The imprint is the SHA-256 of the two byte ranges. */
        std::string ranges = head + tail;
        rec.outlen = 32;
        SHA256((const unsigned char *)ranges.data(), ranges.size(), rec.out);
        EXPECT_EQ(openssl_verify(), 0);
    }
    sp.ts_doc = NULL;
    ds_ts_cleanup_tsopts(core, &doc);
}

TEST_F(TimestampTest, ExchangeIsLogged)
{
    std::string log = dir->path + "/ts.log";
    ASSERT_EQ(zt::raised(core, [&] {
                  vkc_set_logg_options(core, ("filename=" + log + " classes={digsig=5 network=3}").c_str());
              }),
              0);
    sp.loglevel = 5;
    sp.validate = 1;
    trust_ca();
    ASSERT_EQ(get_token("data"), 1) << msg();
    vkc_delete_logg(core);
    std::string text = zt::slurp(log);
    for (const char *want : {"\tPosting timestamp request to http://127.0.0.1:", "---- Request to timestamp authority:",
                             "---- Response from timestamp authority:", "Timestamp signed by '",
                             "Verifying timestamp response signature", "hash for timestamp: ",
                             "Network header out: POST /tsa", "Network statistics:"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
}
