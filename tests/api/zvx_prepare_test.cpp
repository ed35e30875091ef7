/* ZORV_prepare_signature with real PKCS#12 signers made by the openssl tool:
 * validation none, formal and full over a trusted chain, an unknown issuer,
 * a self-signed and an expired signer; the signer name and the logged
 * earliest expiration (compared with openssl x509 -enddate); a wrong
 * password; a failed preparation and signing switched off afterwards. */
#include <gtest/gtest.h>

#include <string>

#include "zvx_api.h"
#include "zvx_signer_fixture.h"
#include "test_support.h"

namespace {

class ZvxPrepare : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const zt::Signers &s = zt::signers();
        ASSERT_TRUE(s.ok) << s.error;
        // The log path is only a prefix: prepare() appends a running call count, so each
        // preparation writes to and reads back a log file of its own.
        log = s.dir + "prepare.log";
        p = ZORV_new();
        ASSERT_NE(p, nullptr);
    }
    // TearDown deletes whatever object p holds last, since a test may replace it after an
    // exception; the NULL check covers a SetUp that stopped before ZORV_new.
    void TearDown() override
    {
        if (p != NULL) ZORV_delete(p);
    }

    /* Prepares under a host try level with the digsig log on: the result,
     * or -2 for an exception; errnum, msg and logtext afterwards. */
    int prepare(const std::string &optlist)
    {
        // With the counter the files become, for example, "prepare.log1", "prepare.log2", so lines
        // of an earlier call never show up in logtext.
        std::string file = log + std::to_string(++calls);
        // Logging is switched on before every call, so the digsig lines, among them the expiration
        // line logged_expiration() looks for, are written to this call's file.
        ZORV_set_option(p, ("logging={filename={" + file + "} classes={digsig=2 warning=1}}").c_str());
        errnum = 0;
        msg.clear();
        // Kept volatile because it is written inside ZORV_TRY and read after the catch branch, so
        // the value set in the try block is the one seen afterwards.
        volatile int r = -2;
        ZORV_TRY(p) { r = ZORV_prepare_signature(p, optlist.c_str()); }
        ZORV_CATCH(p) { r = -2; }
        // The error is only read on a result other than 1, so errnum stays 0 and msg stays empty
        // after a successful preparation.
        if (r != 1) {
            errnum = ZORV_get_errnum(p);
            msg = ZORV_get_errmsg(p);
        }
        // After an exception nothing more is done with the object here; the caller replaces it. So
        // logging is only switched off after an ordinary return.
        if (r != -2) ZORV_set_option(p, "logging={disable=true}");
        // The log is read and removed on every call, after an exception as well.
        logtext = zt::slurp(file);
        remove(file.c_str());
        return r;
    }

    /* The time of the line "Signature parameters are valid for signing until". */
    std::string logged_expiration()
    {
        const std::string key = "Signature parameters are valid for signing until ";
        size_t at = logtext.find(key);
        // A failed preparation logs no such line; the empty text then fails the comparison in the
        // test and the log is printed with it.
        if (at == std::string::npos) return "";
        size_t end = logtext.find('\n', at);
        // When no newline follows, end is npos and substr takes the rest of the log.
        return logtext.substr(at + key.size(), end - at - key.size());
    }

    static std::string id(const std::string &file, const std::string &password = "s3cret")
    {
        // The trailing space lets callers append further options directly, as in id(s.withca) +
        // "validate=none".
        return "digitalid={filename={" + file + "}} password={" + password + "} ";
    }

    ZORV *p = NULL;
    std::string log;
    int calls = 0;
    int errnum = 0;
    std::string msg, logtext;
};

TEST_F(ZvxPrepare, ValidationLevelsOverSigners)
{
    // Each row expects result 1, or -1 with an error number and a message fragment; an empty
    // fragment matches any message, because find("") returns 0.
    const zt::Signers &s = zt::signers();
    const std::string root = "rootcertfile={" + s.ca + "} ";
    const std::string crl = "crlfile={" + s.dir + "ca.crl} ";
    struct Case {
        const char *what;
        std::string optlist;
        int result;
        int errnum;
        const char *text;
    } cases[] = {
        {"trusted chain, none", id(s.withca) + root + "validate=none", 1, 0, ""},
        {"trusted chain, formal", id(s.withca) + root + "validate=formal", 1, 0, ""},
        {"trusted chain with CRL, full", id(s.withca) + root + crl + "validate=full", 1, 0, ""},
        {"trusted chain with CRL option, full", id(s.withca) + root + "crl={filename={" + s.dir + "ca.crl}} validate=full",
         1, 0, ""},
        {"trusted chain without CRL, full", id(s.withca) + root + "validate=full", -1, 11019,
         "Certificate verification failure for certificate with subject"},
        {"issuer in the file only, formal", id(s.withca) + "validate=formal", 1, 0, ""},
        {"issuer in the file only, full", id(s.withca) + "validate=full", -1, 11019, ""},
        {"unknown issuer, none", id(s.alone) + "validate=none", 1, 0, ""},
        {"unknown issuer, formal", id(s.alone) + "validate=formal", 1, 0, ""},
        {"unknown issuer, full", id(s.alone) + "validate=full", -1, 11019, "unable to get local issuer certificate"},
        {"self-signed, none", id(s.selfsig) + "validate=none", 1, 0, ""},
        {"self-signed, formal", id(s.selfsig) + "validate=formal", 1, 0, ""},
        {"self-signed, full", id(s.selfsig) + "validate=full", -1, 11019, "self"},
        {"expired, none", id(s.expired) + root + "validate=none", 1, 0, ""},
        {"expired, formal", id(s.expired) + root + "validate=formal", -1, 11038, "has expired"},
        {"expired, full", id(s.expired) + root + crl + "validate=full", -1, 11038, "has expired"},
        {"wrong password", id(s.withca, "wrong") + "validate=none", -1, 15004, ""},
        {"missing file", id(s.dir + "none.p12") + "validate=none", -1, 1016, "none.p12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int r = prepare(c.optlist);
        EXPECT_EQ(r, c.result) << errnum << " " << msg;
        // signer_ready is 1 exactly when the preparation returned 1; any failure must clear it.
        EXPECT_EQ(p->sig.signer_ready, c.result == 1 ? 1 : 0);
        // Going by these checks, sp.state is 1 after a good preparation and 3 after a failed one.
        EXPECT_EQ(p->sig.sp.state, c.result == 1 ? 1 : 3);
        if (c.result != 1) {
            EXPECT_EQ(errnum, c.errnum) << msg;
            EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
            // A failed preparation keeps no signer name in the field record.
            EXPECT_EQ(p->sig.sigfield.signername.len, 0u);
        }
        // -2 means an exception escaped; a fresh object makes sure the next row does not start
        // from an object left in an unknown state.
        if (r == -2) {
            ZORV_delete(p);
            p = ZORV_new();
        }
    }
}

TEST_F(ZvxPrepare, SignerNameAndEarliestExpiration)
{
    const zt::Signers &s = zt::signers();
    std::string signer_end = zt::cert_enddate(s.dir + "signer.pem");
    std::string ca_end = zt::cert_enddate(s.ca);
    ASSERT_NE(signer_end, "");
    ASSERT_NE(ca_end, "");
    // The two end dates must differ: otherwise the checks below could not tell whether the logged
    // date came from the signer or from the root.
    ASSERT_NE(signer_end, ca_end);

    /* without validation only the signer certificate counts */
    ASSERT_EQ(prepare(id(s.withca) + "validate=none"), 1) << msg;
    // The name read from the signer certificate is stored in sigfield.signername, together with
    // the address in angle brackets that the certificate carries.
    EXPECT_EQ(std::string(vkc_bs_get_cptr(&p->sig.sigfield.signername)), "Jane Signer <jane@example.org>");
    EXPECT_EQ(logged_expiration(), signer_end) << logtext;

    /* with it the whole chain, whose root expires first */
    ASSERT_EQ(prepare(id(s.withca) + "rootcertfile={" + s.ca + "} validate=formal"), 1) << msg;
    EXPECT_EQ(logged_expiration(), ca_end) << logtext;

    // A self-signed signer is its own whole chain, so with formal validation its own end date is
    // the earliest one.
    ASSERT_EQ(prepare(id(s.selfsig) + "validate=formal"), 1) << msg;
    EXPECT_EQ(std::string(vkc_bs_get_cptr(&p->sig.sigfield.signername)), "Sam Self");
    EXPECT_EQ(logged_expiration(), zt::cert_enddate(s.dir + "self.pem")) << logtext;
}

TEST_F(ZvxPrepare, PasswordFileAndReset)
{
    const zt::Signers &s = zt::signers();
    std::string pwfile = s.dir + "pw.txt";
    // The file holds the password followed by a newline; the preparation succeeding shows that the
    // newline is not taken as part of the password.
    zt::spit(pwfile, s.password + "\n");
    ASSERT_EQ(prepare("digitalid={filename={" + s.alone + "}} passwordfile={" + pwfile + "} validate=none"), 1)
        << msg;
    EXPECT_EQ(p->sig.signer_ready, 1);
    /* a failed preparation leaves the signer not ready */
    EXPECT_EQ(prepare(id(s.alone, "bad") + "validate=none"), -1);
    EXPECT_EQ(errnum, 15004);
    EXPECT_EQ(p->sig.signer_ready, 0);
    EXPECT_EQ(p->sig.sp.state, 3);
    /* switched off after a good preparation: nothing stays ready */
    ASSERT_EQ(prepare(id(s.alone) + "validate=none"), 1) << msg;
    // An option list of only "signature=false" still returns 1, and it undoes the state left by
    // the good preparation just before.
    EXPECT_EQ(prepare("signature=false"), 1);
    EXPECT_EQ(p->sig.signer_ready, 0);
    // Switching off resets the state to 0, not to the 3 of a failed preparation, and drops the
    // certificate and the key.
    EXPECT_EQ(p->sig.sp.state, 0);
    EXPECT_EQ(p->sig.sp.signercert, nullptr);
    EXPECT_EQ(p->sig.sp.signerkey, nullptr);
}

TEST_F(ZvxPrepare, TokenEngineWithoutUsableModuleFails)
{
    // A token engine whose module file does not exist must fail. The password given here must then
    // appear neither in the log nor in the error message.
    EXPECT_EQ(prepare("engine=pkcs#11 digitalid={filename=/nonexistent/module.so} password=Zq9Pin"), -1);
    EXPECT_NE(errnum, 0) << msg;
    EXPECT_EQ(p->sig.sp.state, 3);
    EXPECT_EQ(logtext.find("Zq9Pin"), std::string::npos);
    EXPECT_EQ(msg.find("Zq9Pin"), std::string::npos);
}

} // namespace
