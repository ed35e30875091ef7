/* End-to-end signing through the exported functions with the signer key on
 * a SoftHSM2 token made by the test: RSA PKCS#1, RSA-PSS, ECDSA P-256 and
 * externally hashed signatures judged by pdfsig and openssl cms; picking
 * the digital ID on the token by subject, serial and key id; two library
 * objects sharing one login, and a wrong PIN refused. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "zorvlib.h"
#include "pdf_fixture.h"
#include "test_support.h"
#include "api/zvx_signer_fixture.h"
#include "sign/ds_softhsm.h"

namespace {

// The PIN the token is made with and the one each Signer gives by default, so only a caller
// passing another PIN exercises a refused login.
const char kPin[] = "tok-PIN-1357";

// A non-empty why means the token could not be made, and every test skips with it; serial holds
// the RSA signer's serial as 0x followed by hex digits, and slot is the slot make_softhsm_token
// reports.
struct Token {
    std::string dir, why, serial, ca;
    unsigned long slot = 0;
};

/* The token: the RSA signer of the test signers (id 01), a P-256 signer
 * issued by the same CA (id 02) and the CA certificate (id 03). */
const Token &token()
{
    // Built on the first call only; later calls return the same Token, so a failure is not retried
    // and its reason is reused by every test.
    static Token t;
    static bool made = false;
    if (made) return t;
    made = true;
    t.why = dst::softhsm_missing();
    if (!t.why.empty()) return t;
    const zt::Signers &s = zt::signers();
    if (!s.ok) {
        t.why = s.error;
        return t;
    }
    /* made only when a test needs the token, removed when the program ends */
    static zt::TempDir dir("zorv_signtoken_");
    t.dir = dir.path;
    t.ca = s.ca;
    const std::string d = s.dir;
    // The P-256 key is issued by the same CA with the signer extensions, so verify can check both
    // signers against the one CA file.
    bool ok = zt::signer_tool(const_cast<zt::Signers *>(&s),
                              "req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                                  "p256.key -out " + d + "p256.csr -subj /CN=Erin\\ Ecdsa -config " + d + "ca.cnf") &&
              zt::signer_tool(const_cast<zt::Signers *>(&s),
                              "ca -batch -notext -config " + d + "ca.cnf -cert " + d + "ca.pem -keyfile " + d +
                                  "ca.key -in " + d + "p256.csr -out " + d + "p256.pem -days 365 -extensions signer");
    // The labels rsa and p256 are what the cases select with label=, and the CA entry has no key
    // file, so it holds only a certificate.
    ok = ok && dst::make_softhsm_token(t.dir, "zttoken", kPin,
                                       {{d + "signer.key", d + "signer.pem", "rsa", "01"},
                                        {d + "p256.key", d + "p256.pem", "p256", "02"},
                                        {"", d + "ca.pem", "ca", "03"}},
                                       &t.slot);
    if (!ok) {
        t.why = "could not make the SoftHSM2 token";
        return t;
    }
    // openssl prints a line such as serial=1A2B; the part after '=' becomes 0x1A2B with its line
    // end stripped, or an empty string when no '=' is found.
    std::string out = zt::run("openssl x509 -noout -serial -in " + zt::quote(d + "signer.pem"));
    size_t eq = out.find('=');
    t.serial = eq == std::string::npos ? "" : "0x" + out.substr(eq + 1);
    while (!t.serial.empty() && (t.serial.back() == '\n' || t.serial.back() == '\r')) t.serial.pop_back();
    return t;
}

std::string input_pdf()
{
    return zt::make_pdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                         "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 4 0 R>>",
                         zt::stream_obj("", "0.9 g 0 0 20 20 re f")});
}

// Closes the digital-ID block after select, so no option can follow it; TokenSignaturesVerify
// builds the block itself for that reason.
std::string digitalid(const std::string &select)
{
    return std::string("engine=pkcs#11 digitalid={filename=") + dst::kSoftHsm + " " + select + "}";
}

/* A library object with one prepared signature and an input document. */
struct Signer {
    ZORV *p = nullptr;
    int doc = -1;
    std::string errmsg;
    int prepared = 0;

    // Each Signer writes its own input named after name, so objects alive at the same time never
    // share a file; on failure prepared stays other than 1 and errmsg holds the reason.
    Signer(const std::string &name, const std::string &options, const std::string &pin = kPin)
    {
        p = ZORV_new();
        if (p == nullptr) return;
        std::string in = token().dir + "/" + name + "-in.pdf";
        zt::spit(in, input_pdf());
        ZORV_TRY(p)
        {
            doc = ZORV_open_document(p, in.c_str(), 0, "");
            std::string prep = options + " password={" + pin + "} rootcertfile={" + token().ca +
                               "} validate=formal ltv=none";
            prepared = ZORV_prepare_signature(p, prep.c_str());
            if (prepared != 1) errmsg = ZORV_get_errmsg(p);
        }
        ZORV_CATCH(p) { errmsg = std::string("exception: ") + ZORV_get_errmsg(p); }
    }
    // Deleting the object ends its part in the token login, so a holder's lifetime decides whether
    // another object meets an existing login.
    ~Signer()
    {
        if (p != nullptr) ZORV_delete(p);
    }
    // -1 when ZORV_new failed, which no library error number would give.
    int errnum() { return p == nullptr ? -1 : ZORV_get_errnum(p); }

    /* Writes the signed document; the result of ZORV_create_document. */
    int sign(const std::string &name)
    {
        // Stays 0 when an exception is thrown; callers check prepared before calling this, since
        // doc and the prepared signature come from the constructor.
        int r = 0;
        std::string out = token().dir + "/" + name + ".pdf";
        ZORV_TRY(p)
        {
            r = ZORV_create_document(p, out.c_str(), 0, ("input=" + std::to_string(doc)).c_str());
            if (r != 1) errmsg = ZORV_get_errmsg(p);
        }
        ZORV_CATCH(p) { errmsg = std::string("exception: ") + ZORV_get_errmsg(p); }
        return r;
    }
};

/* pdfsig and openssl cms judge the signed document; the signature
 * algorithm of the signer info is returned through sigalg. */
void verify(const std::string &name, std::string *sigalg)
{
    // pdfsig runs with -nocert, so it judges only the signed bytes, while openssl cms checks the
    // certificate path up to the token's CA.
    std::string path = token().dir + "/" + name + ".pdf", out;
    std::string pdf = zt::slurp(path);
    if (zt::have_tool("pdfsig")) {
        zt::run_rc("pdfsig -nocert " + zt::quote(path), &out);
        EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
        EXPECT_NE(out.find("Total document signed"), std::string::npos) << out;
    }
    std::string data, der;
    ASSERT_TRUE(zt::split_signature(pdf, &data, &der));
    std::string d = token().dir + "/" + name;
    zt::spit(d + ".data", data);
    zt::spit(d + ".der", der);
    int rc = zt::run_rc("openssl cms -verify -binary -inform DER -in " + zt::quote(d + ".der") + " -content " +
                            zt::quote(d + ".data") + " -CAfile " + zt::quote(token().ca) +
                            " -purpose any -out /dev/null 2>&1",
                        &out);
    EXPECT_EQ(rc, 0) << out;
    zt::run_rc("openssl cms -cmsout -print -inform DER -in " + zt::quote(d + ".der"), &out);
    // signatureAlgorithm: is 19 characters, so searching from at+20 skips its own algorithm: and
    // finds the next one; the text up to that line's end names the algorithm.
    size_t at = out.find("signatureAlgorithm:");
    *sigalg = at == std::string::npos ? "" : out.substr(at, out.find('\n', out.find("algorithm:", at + 20)) - at);
}

class ZvxSigntoken : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips rather than fails when SoftHSM2 or the test signers are missing.
        if (!token().why.empty()) GTEST_SKIP() << token().why;
    }
};

}  // namespace

TEST_F(ZvxSigntoken, TokenSignaturesVerify)
{
    // Each options string ends the digital-ID block with its closing brace and may add options
    // after it; alg is a substring expected in the signer info's algorithm.
    struct {
        const char *name, *options, *alg;
    } cases[] = {
        {"pkcs1", "label=rsa}", "rsaEncryption"},
        {"pss", "label=rsa} rsaencoding=pss", "rsassaPss"},
        {"ecdsa", "label=p256}", "ecdsa-with-SHA256"},
        {"exthash-rsa", "label=rsa externalhash=true}", "rsaEncryption"},
        {"exthash-ecdsa", "label=p256 externalhash=true}", "ecdsa-with-SHA256"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        /* The case closes the digital-ID block and may add options after it. */
        std::string opts = std::string("engine=pkcs#11 digitalid={filename=") + dst::kSoftHsm + " " + c.options;
        Signer s(c.name, opts);
        ASSERT_EQ(s.prepared, 1) << s.errmsg;
        ASSERT_EQ(s.sign(c.name), 1) << s.errmsg;
        std::string alg;
        verify(c.name, &alg);
        EXPECT_NE(alg.find(c.alg), std::string::npos) << alg;
    }
}

TEST_F(ZvxSigntoken, DigitalIdSelection)
{
    const Token &t = token();
    // The id cases select by slot, certificate file and key id; id 0x01 is the RSA entry and 0x09
    // matches no object.
    const std::string cert = t.dir + "/obj-rsa.der", slot = "slotid=" + std::to_string(t.slot);
    // errnum 0 means the selection must sign and verify; otherwise it is the error number expected
    // when no digital ID matches.
    struct {
        std::string select;
        int errnum;
    } cases[] = {
        {"subject={/CN=Jane Signer/emailAddress=jane@example.org}", 0},
        {"subject={/CN=Nobody Here}", 11025},
        {"serial=" + t.serial, 0},
        {"serial=0x7777", 11025},
        {slot + " signercert={" + cert + "} id=0x01", 0},
        {slot + " signercert={" + cert + "} id=0x09", 11025},
    };
    // Gives each case distinct file names so a failed case leaves no output for the next one.
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.select);
        std::string name = "select" + std::to_string(n++);
        Signer s(name, digitalid(c.select));
        if (c.errnum == 0) {
            ASSERT_EQ(s.prepared, 1) << s.errmsg;
            ASSERT_EQ(s.sign(name), 1) << s.errmsg;
            std::string alg;
            verify(name, &alg);
        } else {
            EXPECT_NE(s.prepared, 1);
            EXPECT_EQ(s.errnum(), c.errnum) << s.errmsg;
        }
    }
}

TEST_F(ZvxSigntoken, TwoObjectsShareOneLoginWithTheRightPinOnly)
{
    /* Refused by the token while nobody is logged in, and by the library
     * while another object holds the login. */
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "login held" : "no login");
        std::unique_ptr<Signer> holder;
        if (held) {
            // The holder stays alive until the end of this round, so the wrong PIN meets a login
            // another object already holds.
            holder.reset(new Signer("share-holder", digitalid("label=rsa")));
            ASSERT_EQ(holder->prepared, 1) << holder->errmsg;
        }
        Signer wrong("share-wrong", digitalid("label=p256"), "not-the-PIN");
        EXPECT_NE(wrong.prepared, 1);
        EXPECT_EQ(wrong.errnum(), 11025) << wrong.errmsg;
        // Without a holder the token itself rejects the PIN; with one the library refuses before
        // asking the token.
        EXPECT_NE(wrong.errmsg.find(held ? "PIN does not match the existing login" : "CKR_PIN_INCORRECT"),
                  std::string::npos)
            << wrong.errmsg;
        // The rejected PIN must never appear in the error text.
        EXPECT_EQ(wrong.errmsg.find("not-the-PIN"), std::string::npos) << wrong.errmsg;
    }
    // Both objects log in before either signs, and b signs first, so each signature depends on the
    // login both share.
    Signer a("share-a", digitalid("label=rsa"));
    ASSERT_EQ(a.prepared, 1) << a.errmsg;
    Signer b("share-b", digitalid("label=p256"));
    ASSERT_EQ(b.prepared, 1) << b.errmsg;
    std::string alg;
    ASSERT_EQ(b.sign("share-b"), 1) << b.errmsg;
    verify("share-b", &alg);
    EXPECT_NE(alg.find("ecdsa-with-SHA256"), std::string::npos) << alg;
    ASSERT_EQ(a.sign("share-a"), 1) << a.errmsg;
    verify("share-a", &alg);
    EXPECT_NE(alg.find("rsaEncryption"), std::string::npos) << alg;
}
