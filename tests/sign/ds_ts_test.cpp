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
#include "test_support.h"

namespace {

/* How the authority answers. */
enum class Tsa { Good, WrongImprint, WrongNonce, Html, Raw };

// Paths of the suite's test PKI inside one directory; ok is true only when every openssl command
// in make_tsa_pki succeeded, and SetUp fails each test when it is false.
struct TsaPki {
    std::string dir, cafile, tsacert, signercert, signerkey, config;
    bool ok = false;
};

// Writes the extension files and the `openssl ts` configuration, then runs one shell chain that
// makes a CA, a time-stamp authority certificate and a signer certificate, all issued by that CA.
TsaPki make_tsa_pki(const std::string &dir)
{
    TsaPki p;
    p.dir = dir;
    p.cafile = dir + "/ca.pem";
    p.tsacert = dir + "/tsa.pem";
    p.signercert = dir + "/signer.pem";
    p.signerkey = dir + "/signer.key";
    p.config = dir + "/tsa.cnf";
    // RFC 3161 requires the authority certificate to carry the timeStamping extended key usage
    // marked critical; `openssl ts -reply` and `-verify` check this.
    zt::spit(dir + "/tsa.ext", "extendedKeyUsage=critical,timeStamping\n"
                               "keyUsage=critical,digitalSignature\n");
    zt::spit(dir + "/signer.ext", "keyUsage=critical,digitalSignature,nonRepudiation\n");
    // other_policies lists the second policy so that RequestedPolicy can ask for it and be
    // granted; any policy not listed here is refused by the authority. The serial file named here
    // is created by the chain below.
    zt::spit(p.config, "[ tsa ]\ndefault_tsa = tsa1\n[ tsa1 ]\n"
                       "serial = " + dir + "/tsaserial\n"
                       "crypto_device = builtin\n"
                       "signer_cert = " + p.tsacert + "\n"
                       "certs = " + p.cafile + "\n"
                       "signer_key = " + dir + "/tsa.key\n"
                       "signer_digest = sha256\n"
                       "default_policy = 1.3.6.1.4.1.99999.1\n"
                       "other_policies = 1.3.6.1.4.1.99999.2\n"
                       "digests = sha1, sha256, sha384, sha512\n"
                       "accuracy = secs:1\n"
                       "ordering = no\n"
                       "tsa_name = yes\n"
                       "ess_cert_id_chain = no\n"
                       "ess_cert_id_alg = sha256\n");
    std::string d = zt::quote(dir);
    // The commands are joined with && so the chain stops at the first failing step and system
    // returns nonzero; the output of each step is discarded.
    std::string cmd =
        "cd " + d + " && echo 01 > tsaserial && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=TSA Test CA' -keyout ca.key "
        "-out ca.pem -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=Test TSA' -keyout tsa.key -out tsa.csr "
        ">/dev/null 2>&1 && "
        "openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile tsa.ext -out tsa.pem >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=Test Signer' -keyout signer.key "
        "-out signer.csr >/dev/null 2>&1 && "
        "openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile signer.ext -out signer.pem >/dev/null 2>&1";
    p.ok = system(cmd.c_str()) == 0;
    return p;
}

/* Answers a query with `openssl ts -reply`; for the wrong-imprint and
 * wrong-nonce cases the query is changed first. */
std::string tsa_reply(const TsaPki &pki, const std::string &query, Tsa mode, int seq)
{
    // The query is decoded, changed and encoded again before the authority signs it, so the token
    // really carries the changed imprint or nonce, and the client sees it differ from its own
    // request.
    std::string q = query;
    if (mode == Tsa::WrongImprint || mode == Tsa::WrongNonce) {
        const unsigned char *p = (const unsigned char *)q.data();
        TS_REQ *req = d2i_TS_REQ(NULL, &p, (long)q.size());
        if (req == NULL) return "";
        if (mode == Tsa::WrongImprint) {
            ASN1_OCTET_STRING *d = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req));
            std::string bytes((const char *)ASN1_STRING_get0_data(d), ASN1_STRING_length(d));
            // Flipping bits of the first byte is enough to make the imprint differ from the digest
            // the client computed.
            bytes[0] ^= 0x55;
            ASN1_OCTET_STRING_set(d, (const unsigned char *)bytes.data(), (int)bytes.size());
        } else {
            ASN1_INTEGER *n = ASN1_INTEGER_new();
            ASN1_INTEGER_set(n, 12345);
            TS_REQ_set_nonce(req, n);
            ASN1_INTEGER_free(n);
        }
        unsigned char *der = NULL;
        int len = i2d_TS_REQ(req, &der);
        q.assign((const char *)der, len);
        OPENSSL_free(der);
        TS_REQ_free(req);
    }
    // seq gives each exchange its own query and reply files, so a later request never reads an
    // earlier reply.
    std::string qf = pki.dir + "/q" + std::to_string(seq) + ".tsq";
    std::string rf = pki.dir + "/r" + std::to_string(seq) + ".tsr";
    zt::spit(qf, q);
    std::string cmd = "openssl ts -reply -config " + zt::quote(pki.config) + " -queryfile " +
                      zt::quote(qf) + " -out " + zt::quote(rf) + " >/dev/null 2>&1";
    // An empty result makes the server handler answer 500.
    if (system(cmd.c_str()) != 0) return "";
    return zt::slurp(rf);
}

/* A TimeStampResp without token: status, one status string, failInfo bit. */
std::string status_reply(int status, const std::string &text, int failbit)
{
    // Builds the DER bytes by hand with single-byte lengths, so each part must stay under 128
    // bytes. Example: status_reply(2, "bad alg", 0) gives 02 01 02, then 30 09 0c 07 "bad alg",
    // then 03 05 00 80 00 00 00; that is 21 bytes, wrapped as 30 15 … and then 30 17 …, 25 bytes
    // in all.
    std::string info;
    info += std::string("\x02\x01", 2) + (char)status;
    if (!text.empty()) {
        std::string s = std::string(1, '\x0c') + (char)text.size() + text;
        info += std::string(1, '\x30') + (char)s.size() + s;
    }
    if (failbit >= 0) {
        /* A BIT STRING of four bytes holds bits 0 to 31. */
        unsigned char bits[4] = {0, 0, 0, 0};
        // Bit 0 is the most significant bit of the first byte; failbit 25 sets 0x40 in bits[3].
        bits[failbit / 8] |= (unsigned char)(0x80 >> (failbit % 8));
        // The leading 00 after the length says no bits of the last byte are unused.
        info += std::string("\x03\x05\x00", 3) + std::string((const char *)bits, 4);
    }
    std::string psi = std::string(1, '\x30') + (char)info.size() + info;
    return std::string(1, '\x30') + (char)psi.size() + psi;
}

class TimestampTest : public CuTest {
  protected:
    static void SetUpTestSuite()
    {
        // The PKI is made once and shared by every test in the suite through these static
        // pointers.
        dir = new zt::TempDir("tstest");
        pki = new TsaPki(make_tsa_pki(dir->path));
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
        // ASSERT returns from SetUp early, so TearDown must cope with a partly built fixture;
        // sp_up and up record which parts exist.
        ASSERT_TRUE(pki->ok) << "openssl could not make the test PKI";
        ds_register_errtab(core);
        ntwk_register_errtab(core);
        ASSERT_EQ(zt::raised(core, [&] { ds_init_sigparms(core, &sp, cu, NTWK_USERAGENT); }), 0);
        sp_up = true;
        // mode and raw are read at each request, so a test may switch them between calls to
        // get_token.
        srv.handler = [this](const zt::HttpRequest &r) {
            if (mode == Tsa::Html) return zt::HttpResponse::ok("application/timestamp-reply", "<html>no</html>");
            if (mode == Tsa::Raw) return zt::HttpResponse::ok("application/timestamp-reply", raw);
            // seq is incremented before it is used, so reply file numbers start at 1.
            std::string reply = tsa_reply(*pki, r.body, mode, ++seq);
            if (reply.empty()) return zt::HttpResponse::status_only(500, "Internal Server Error");
            return zt::HttpResponse::ok("application/timestamp-reply", reply);
        };
        ASSERT_TRUE(srv.start());
        ds_ts_init_tsopts(&block);
        sp.ts_sig = &block;
        block.transport = ntwk_transport_new(core, NTWK_PURPOSE_SIGTS, NTWK_USERAGENT,
                                             NTWK_LABEL_SIGTS, NTWK_TIMEOUT_MS, 1);
        // up is handed to the transport; TearDown shuts the shared curl state down once if it has
        // become nonzero.
        ntwk_set_transport_started(block.transport, &up);
        ntwk_set_transport_url(core, block.transport, srv.url("/tsa").c_str());
    }
    void TearDown() override
    {
        // The server is stopped before the block and sp are cleaned. sp.ts_sig is cleared after
        // the block is cleaned, so sp no longer points at it when sp itself is cleaned.
        srv.stop();
        ds_ts_cleanup_tsopts(core, &block);
        sp.ts_sig = NULL;
        if (sp_up) ds_cleanup_sigparms(core, &sp);
        if (up) vkc_mt_shutdown_once(core, VKC_MT_CURL, ntwk_shutdown_cb);
        CuTest::TearDown();
    }

    void trust_ca()
    {
        // X509_STORE_add_cert takes its own reference, so the local copy is freed afterwards.
        X509 *ca = load_cert(pki->cafile);
        ASSERT_NE(ca, nullptr);
        X509_STORE_add_cert(sp.trusted, ca);
        X509_free(ca);
    }
    static X509 *load_cert(const std::string &path)
    {
        // NULL when the file is missing or holds no PEM certificate.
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
        // Any token from an earlier call is released first, so token always belongs to the latest
        // exchange.
        OPENSSL_free(token);
        token = NULL;
        length = 0;
        ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, (const unsigned char *)data.data(), (int)data.size());
        // rec is zeroed so that no field from a previous call remains; openssl_verify later reads
        // the digest that the call leaves in rec.
        memset(&rec, 0, sizeof rec);
        rec.data = os;
        rec.fn = ds_digest_octet_string;
        rec.md = EVP_sha256();
        int rc = 0;
        // A failed exchange leaves token NULL; the tests check this.
        int e = zt::raised(core, [&] { rc = digsig_ts_get_token_der(core, &sp, &rec, &block, &token, &length); });
        ASN1_OCTET_STRING_free(os);
        return e != 0 ? -e : rc;
    }
    /* `openssl ts -verify` of the token against the imprint of rec. */
    int openssl_verify()
    {
        // The same counter as the reply files is used, so token files never overwrite query or
        // reply files.
        std::string tf = dir->path + "/token" + std::to_string(++seq) + ".der";
        zt::spit(tf, std::string((const char *)token, length));
        std::string hex;
        // Writes the digest as lowercase hex; bytes 0a ff become "0aff".
        for (unsigned i = 0; i < rec.outlen; i++) {
            char b[3];
            snprintf(b, sizeof b, "%02x", rec.out[i]);
            hex += b;
        }
        // -untrusted supplies the authority certificate in case the token does not include it; the
        // exit status is 0 only when verification passes.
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
    // Owned by the fixture and freed with OPENSSL_free, both in get_token and in the destructor.
    unsigned char *token = NULL;
    size_t length = 0;

    ~TimestampTest() override { OPENSSL_free(token); }
};

zt::TempDir *TimestampTest::dir = nullptr;
TsaPki *TimestampTest::pki = nullptr;

} // namespace

TEST_F(TimestampTest, GoodTokenWithoutVerification)
{
    // Without verification the client still returns a token that a separate `openssl ts -verify`
    // accepts.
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
    // 15 is the length of "signature value"; the imprint must be its SHA-256 digest.
    SHA256((const unsigned char *)"signature value", 15, want);
    ASSERT_EQ(ASN1_STRING_length(d), 32);
    EXPECT_EQ(memcmp(ASN1_STRING_get0_data(d), want, 32), 0);
    TS_REQ_free(req);
}

TEST_F(TimestampTest, GoodTokenVerified)
{
    sp.validate = 1;
    trust_ca();
    ASSERT_EQ(get_token("data"), 1) << msg();
    EXPECT_EQ(openssl_verify(), 0);
}

TEST_F(TimestampTest, UntrustedAuthorityFailsVerification)
{
    sp.validate = 1;
    // validate is set but trust_ca is not called, so the authority's chain cannot be built and no
    // token is kept.
    EXPECT_EQ(get_token("data"), 0);
    EXPECT_EQ(vkc_get_errnum(core), 11114) << msg();
    EXPECT_EQ(token, nullptr);
}

TEST_F(TimestampTest, RequestedPolicy)
{
    sp.validate = 1;
    trust_ca();
    // This policy is in other_policies, so the authority grants it.
    block.policy = vkc_strdup(core, "1.3.6.1.4.1.99999.2");
    ASSERT_EQ(get_token("data"), 1) << msg();
    vkc_free(core, block.policy);
    // A string that is not an OID is refused; the test checks only the message prefix, since the
    // text in parentheses is not fixed.
    block.policy = vkc_strdup(core, "no such policy");
    EXPECT_EQ(get_token("data"), 0);
    EXPECT_EQ(vkc_get_errnum(core), 11018);
    // rfind with position 0 succeeds only when the message starts with the expected text.
    EXPECT_EQ(msg().rfind("Couldn't parse OID value 'no such policy' for option 'policy' (", 0), 0u) << msg();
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
    };
    // With the CA trusted, the cases that verify would otherwise pass, so the refusal can only
    // come from the imprint or nonce check.
    trust_ca();
    for (const Case &c : cases) {
        mode = c.mode;
        sp.validate = c.validate;
        EXPECT_EQ(get_token("data"), 0);
        EXPECT_EQ(vkc_get_errnum(core), c.errnum) << msg();
        EXPECT_EQ(token, nullptr);
        // The message text is compared only for the unverified cases.
        if (c.text != NULL) {
            std::string want = c.text;
            // The client reports the authority by its URL in place of %U.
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
        {status_reply(2, "bad alg", 0), 11104,
         "Signature timestamp request to '" + url + "' failed with status 'rejected' (failure info: "
         "'unrecognized or unsupported algorithm identifier', status string: 'bad alg')"},
        {status_reply(3, "", -1), 11104,
         "Signature timestamp request to '" + url + "' failed with status 'waiting' (failure info: 'unspecified')"},
        {status_reply(5, "", 25), 11104,
         "Signature timestamp request to '" + url + "' failed with status 'revoked' (failure info: "
         "'the request cannot be handled due to system failure')"},
        {status_reply(6, "", -1), 11103, "Timestamp authority '" + url + "' returned unknown status code 6"},
        /* Granted, but without a token. */
        {status_reply(0, "", -1), 11102, ""},
    };
    sp.validate = 0;
    mode = Tsa::Raw;
    for (const Case &c : cases) {
        raw = c.reply;
        EXPECT_EQ(get_token("data"), 0);
        EXPECT_EQ(vkc_get_errnum(core), c.errnum) << msg();
        // The granted-without-token case has no expected text, so only its error number is
        // compared.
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
    // An HTML body may be refused either as an undecodable reply or as one without a token; both
    // are accepted here, as long as the message names the URL.
    EXPECT_TRUE(e == 11108 || e == 11102) << msg();
    EXPECT_NE(msg().find("'" + srv.url("/tsa") + "'"), std::string::npos) << msg();
}

TEST_F(TimestampTest, NetworkFailureKeepsTransportMessage)
{
    sp.validate = 0;
    // A URL the transport cannot fetch makes the exchange fail, and the transport's error number
    // is expected to reach the caller.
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
    // Detached and binary, so the signer's signature value exists without embedding the data.
    CMS_ContentInfo *cms = CMS_sign(cert, key, NULL, data, CMS_DETACHED | CMS_BINARY);
    BIO_free(data);
    ASSERT_NE(cms, nullptr);

    // The time stamp goes into the first signer's unsigned attributes as a timeStampToken
    // attribute, whose value is the token's DER SEQUENCE.
    ASSERT_EQ(ds_ts_add_sigts(core, &sp, cms), 1) << msg();
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    int idx = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
    ASSERT_GE(idx, 0);
    X509_ATTRIBUTE *attr = CMS_unsigned_get_attr(si, idx);
    ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attr, 0);
    ASSERT_EQ(ASN1_TYPE_get(value), V_ASN1_SEQUENCE);
    ASN1_STRING *seq = value->value.sequence;
    // The token bytes are copied so that the fixture owns them and openssl_verify can write them
    // out; the destructor frees them.
    token = (unsigned char *)OPENSSL_memdup(ASN1_STRING_get0_data(seq), ASN1_STRING_length(seq));
    length = (size_t)ASN1_STRING_length(seq);
    /* The imprint is the digest of the signature value. */
    ASN1_OCTET_STRING *sig = CMS_SignerInfo_get0_signature(si);
    // No get_token ran, so the imprint is put into rec directly: the SHA-256 of the signature
    // value, 32 bytes.
    rec.outlen = 32;
    SHA256(ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig), rec.out);
    EXPECT_EQ(openssl_verify(), 0);

    CMS_ContentInfo_free(cms);
    EVP_PKEY_free(key);
    X509_free(cert);
}

TEST_F(TimestampTest, CmsWithoutSignerIsRefused)
{
    // A new ContentInfo has no signer, so there is no signature for the time stamp to cover.
    CMS_ContentInfo *cms = CMS_ContentInfo_new();
    ASSERT_NE(cms, nullptr);
    EXPECT_EQ(ds_ts_add_sigts(core, &sp, cms), 0);
    EXPECT_EQ(vkc_get_errnum(core), 11005);
    CMS_ContentInfo_free(cms);
}
