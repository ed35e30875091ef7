/* Tests of the signer preparation (ds_init) and the certificate chain code:
 * validate none/formal/full over a trusted chain, an unknown issuer, a
 * self-signed and an expired signer certificate made by the openssl tool;
 * the earliest expiration against `openssl x509 -enddate`; certificate
 * records; the trusted-store and untrusted-file loads.  Calls ds_digsig.cpp
 * and vkx_ossl.cpp through ds_sign.h. */
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "test_support.h"
#include "ds_sign.h"
#include "sign/cu_fixture.h"

namespace {

// Folder of the test PKI. SetUpTestSuite creates it once for the whole suite, every test builds
// its file names from it through path, and TearDownTestSuite removes it.
std::string pki; /* folder of the test PKI, made once */

// Runs a shell script inside the PKI folder and reports whether it ended with exit status 0.
// Output and errors of all runs are appended to pki.log rather than shown.
bool sh(const std::string &script)
{
    int status = 0;
    // The parentheses group the whole script, so the redirection covers every command joined with
    // && and not only the last one.
    zt::run("cd " + zt::quote(pki) + " && (" + script + ") >>pki.log 2>&1", &status);
    return status == 0;
}

// Configuration for openssl req and openssl ca. Both CA sections use folders relative to the PKI
// folder, which SetUpTestSuite creates with an index, serial and CRL number before any signing.
// The pol policy requires a commonName. unique_subject = no lets a subject be issued more than
// once. prompt = no makes req take the subject from -subj.
const char *ca_config = R"([ca]
default_ca = root_ca
[root_ca]
dir = root
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = root.pem
private_key = root.key
default_md = sha256
default_crl_days = 30
policy = pol
unique_subject = no
[inter_ca]
dir = inter
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = inter.pem
private_key = inter.key
default_md = sha256
default_crl_days = 30
policy = pol
unique_subject = no
[pol]
commonName = supplied
emailAddress = optional
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[v3_signer]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
)";

/* A signer certificate issued by the intermediate CA, as PKCS#12 with the
 * chain (or without) and password "secret". */
std::string issue(const std::string &name, const std::string &subject, const std::string &dates, bool chain)
{
    // Three steps joined with &&, so a failing step stops the rest: a new key and CSR, signing by
    // inter_ca with the v3_signer extensions (CA:FALSE), and export to name.p12. dates is passed
    // through as it is, either -days or an explicit -startdate/-enddate window.
    return "openssl req -new -config ca.cnf -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
           ".csr -subj '" + subject + "' && openssl ca -batch -notext -config ca.cnf -name inter_ca " +
           "-extensions v3_signer " + dates + " -in " + name + ".csr -out " + name + ".pem && " +
           "openssl pkcs12 -export -inkey " + name + ".key -in " + name + ".pem " +
           (chain ? "-certfile inter.pem " : "") + "-out " + name + ".p12 -passout pass:secret";
}

// Returns the notAfter time that the openssl tool prints for a certificate in the PKI folder.
// Trailing newlines are removed, and the 9-character prefix "notAfter=" is cut off. Any other
// output is returned whole, so a tool failure makes comparisons fail instead of matching.
std::string enddate(const std::string &pem)
{
    std::string out = zt::run("openssl x509 -enddate -noout -in " + zt::quote(pki + "/" + pem));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.rfind("notAfter=", 0) == 0 ? out.substr(9) : out;
}

// Prints an ASN1_TIME into a memory BIO with ASN1_TIME_print. The tests compare the result with
// enddate's text, so the two texts must come out in the same format.
std::string time_text(const ASN1_TIME *t)
{
    BIO *mem = BIO_new(BIO_s_mem());
    ASN1_TIME_print(mem, t);
    char *data = NULL;
    // The memory BIO's data has no terminating NUL, so the string is built from the length that
    // BIO_get_mem_data returns.
    long n = BIO_get_mem_data(mem, &data);
    std::string s(data, (size_t)n);
    BIO_free(mem);
    return s;
}

// Fixture that builds the PKI once per suite and gives each test a freshly initialised sigparms
// sp, plus the cn and email that ds_init may return.
class DsDigsig : public CuTest {
  protected:
    // The order matters: the CA folders and serial files must exist before any openssl ca run, the
    // root before the intermediate, and the intermediate before the signers it issues. Every step
    // is asserted, so a missing tool stops the suite at the step that failed.
    static void SetUpTestSuite()
    {
        pki = zt::make_tmpdir("/tmp/dsdigsig");
        zt::spit(pki + "/ca.cnf", ca_config);
        ASSERT_TRUE(sh("mkdir root inter && touch root/index.txt inter/index.txt && echo 1000 > root/serial && "
                       "echo 2000 > inter/serial && echo 01 > root/crlnumber && echo 01 > inter/crlnumber"));
        ASSERT_TRUE(sh("openssl req -x509 -config ca.cnf -extensions v3_ca -newkey rsa:2048 -nodes "
                       "-keyout root.key -out root.pem -days 3650 -subj '/CN=Test Root CA'"));
        /* The intermediate CA expires before the signer: the earliest
         * expiration of the chain is then not the signer's own. */
        ASSERT_TRUE(sh("openssl req -new -config ca.cnf -newkey rsa:2048 -nodes -keyout inter.key "
                       "-out inter.csr -subj '/CN=Test Intermediate CA' && openssl ca -batch -notext "
                       "-config ca.cnf -name root_ca -extensions v3_ca -days 400 -in inter.csr -out inter.pem"));
        // The signer's PKCS#12 carries inter.pem, so a chain up to the root can be built with only
        // root.pem trusted.
        ASSERT_TRUE(sh(issue("signer", "/CN=Test Signer/emailAddress=signer@example.com", "-days 800", true)));
        // Issued without the intermediate in the PKCS#12, so the issuer cannot be found unless a
        // test supplies it separately.
        ASSERT_TRUE(sh(issue("lonely", "/CN=Lonely Signer", "-days 800", false)));
        // A fixed validity window in the past, so this certificate has expired whenever the test
        // runs.
        ASSERT_TRUE(sh(issue("expired", "/CN=Expired Signer",
                             "-startdate 20200101000000Z -enddate 20210101000000Z", true)));
        // A one-character common name, which SingleCharacterCommonNameGivesNoName relies on.
        ASSERT_TRUE(sh(issue("short", "/CN=X", "-days 30", true)));
        // A self-signed certificate with signer extensions, exported without any chain.
        ASSERT_TRUE(sh("openssl req -x509 -config ca.cnf -extensions v3_signer -newkey rsa:2048 -nodes "
                       "-keyout self.key -out self.pem -days 365 -subj '/CN=Self Signer' && "
                       "openssl pkcs12 -export -inkey self.key -in self.pem -out self.p12 -passout pass:secret"));
        // CRLs of both CAs revoke nothing. They are concatenated into one file for full
        // validation. empty.pem is a file that holds no certificate.
        ASSERT_TRUE(sh("openssl ca -gencrl -config ca.cnf -name root_ca -out root.crl && "
                       "openssl ca -gencrl -config ca.cnf -name inter_ca -out inter.crl && "
                       "cat root.crl inter.crl > crls.pem && touch empty.pem"));
        // openssl rehash adds the hash-named links that a directory lookup uses to find the root.
        ASSERT_TRUE(sh("mkdir roots && cp root.pem roots/ && openssl rehash roots"));
    }
    static void TearDownTestSuite() { zt::run("rm -rf " + zt::quote(pki)); }

    // sp is zeroed before ds_init_sigparms. inited is set only after initialisation succeeded,
    // because FAIL() returns early, and so TearDown never cleans up an sp that was not set up.
    void SetUp() override
    {
        CuTest::SetUp();
        memset(&sp, 0, sizeof sp);
        VKC_TRY(core)
        {
            ds_register_errtab(core);
            ds_init_sigparms(core, &sp, cu, "ZORV DS");
        }
        if (VKC_CATCH(core)) FAIL() << vkc_get_errmsg(core);
        inited = true;
    }
    // cn and email are freed on every test, whether or not ds_init ran.
    void TearDown() override
    {
        vkc_free(core, cn);
        vkc_free(core, email);
        if (inited) ds_cleanup_sigparms(core, &sp);
        CuTest::TearDown();
    }

    // Stores a vkc_strdup copy, so the std::string may be temporary.
    void set(char **field, const std::string &value) { *field = vkc_strdup(core, value.c_str()); }
    std::string path(const std::string &name) { return pki + "/" + name; }

    /* Prepares a PKCS#12 signer; returns 0 or the error number. */
    int prepare(const std::string &p12, int validate, bool roots, bool crls = false)
    {
        // A nonzero sigtype makes ds_init open the digital ID. NoSignatureTypeOpensNothing shows
        // that 0 opens nothing.
        sp.sigtype = 1;
        sp.validate = validate;
        set(&sp.digitalid.filename, path(p12));
        set(&sp.password, "secret");
        // Without roots no trust anchor is given to the preparation.
        if (roots) set(&sp.rootcertfile, path("root.pem"));
        if (crls) set(&sp.crlfile, path("crls.pem"));
        return run_init();
    }
    // Returns 0 on success, the negated error number when ds_init raised, and the error number it
    // set when it returned 0. This lets a test tell a raised error from a returned one.
    int run_init()
    {
        volatile int ok = 0;
        // Clears the error number, so a number left over from an earlier case or call is not
        // reported as this one's.
        vkc_init_errnum(core);
        VKC_TRY(core) { ok = ds_init(&sp, &cn, &email); }
        if (VKC_CATCH(core)) return -vkc_get_errnum(core);
        // A failed preparation must leave cn and email unset. The loop tests reset them to NULL
        // before each case so that this check is meaningful.
        if (!ok) {
            EXPECT_EQ(cn, nullptr);
            EXPECT_EQ(email, nullptr);
        }
        return ok ? 0 : vkc_get_errnum(core);
    }

    sigparms sp;
    bool inited = false;
    char *cn = NULL;
    char *email = NULL;
};

// One preparation: the digital ID, the validation level (0 none, 1 formal, 2 full), whether
// root.pem and crls.pem are given, the expected result of prepare, and the expected chain length,
// which is checked only when errnum is 0.
struct VerifyCase {
    const char *name;
    const char *p12;
    int validate;
    bool roots;
    bool crls;
    int errnum;
    const char *text; /* part of the message, or NULL */
    int chainlen;     /* certificates of the walked chain on success */
};

TEST_F(DsDigsig, ValidationLevelsOverChainKinds)
{
    const VerifyCase cases[] = {
        {"trusted/none", "signer.p12", 0, true, false, 0, NULL, 2},
        {"trusted/formal", "signer.p12", 1, true, false, 0, NULL, 2},
        {"trusted/full without CRL", "signer.p12", 2, true, false, 11019, "unable to get certificate CRL", 0},
        {"trusted/full with CRLs", "signer.p12", 2, true, true, 0, NULL, 2},
        {"unknown issuer/none", "lonely.p12", 0, false, false, 0, NULL, 1},
        {"unknown issuer/formal", "lonely.p12", 1, false, false, 0, NULL, 1},
        {"unknown issuer/full", "lonely.p12", 2, false, false, 11019, "Lonely Signer", 0},
        {"self-signed/none", "self.p12", 0, true, false, 0, NULL, 1},
        {"self-signed/formal", "self.p12", 1, true, false, 0, NULL, 1},
        {"self-signed/full", "self.p12", 2, true, true, 11019, "self-signed", 0},
        {"expired/none", "expired.p12", 0, true, false, 0, NULL, 0},
        {"expired/formal", "expired.p12", 1, true, false, 11038, "Expired Signer' has expired", 0},
        {"expired/full", "expired.p12", 2, true, true, 11038, "has expired", 0},
    };
    // Each case cleans up and re-initialises the same sp and clears cn and email, so no file,
    // chain or name carries over from the previous case.
    for (const VerifyCase &c : cases) {
        SCOPED_TRACE(c.name);
        ds_cleanup_sigparms(core, &sp);
        vkc_free(core, cn);
        vkc_free(core, email);
        cn = email = NULL;
        ds_init_sigparms(core, &sp, cu, "ZORV DS");
        int e = prepare(c.p12, c.validate, c.roots, c.crls);
        EXPECT_EQ(e, c.errnum) << vkc_get_errmsg(core);
        if (c.text != NULL) EXPECT_NE(std::string(vkc_get_errmsg(core)).find(c.text), std::string::npos)
            << vkc_get_errmsg(core);
        // Every successful preparation must have set the signer certificate and an expiration,
        // whatever the level.
        if (c.errnum == 0) {
            EXPECT_EQ(sk_X509_num(sp.chain), c.chainlen);
            ASSERT_NE(sp.signercert, nullptr);
            ASSERT_NE(sp.expiration, nullptr);
        }
    }
}

// The earliest expiration found over the chain wins: the intermediate CA (400 days) expires before
// the signer (800 days) and the root (3650 days).
TEST_F(DsDigsig, EarliestExpirationIsThatOfTheChain)
{
    const std::string log = path("expiration.log");
    ds_cleanup_sigparms(core, &sp);
    // sp is cleaned up first and initialised again after the log options change, so the
    // preparation runs with digsig logging at level 2 written to the file.
    ASSERT_EQ(zt::raised(core, [&] { vkc_set_logg_options(core, ("filename=" + log + " classes={digsig=2}").c_str()); }), 0);
    ds_init_sigparms(core, &sp, cu, "ZORV DS");
    ASSERT_EQ(prepare("signer.p12", 1, true), 0) << vkc_get_errmsg(core);

    /* The intermediate CA runs out first; root and signer later. */
    const std::string inter = enddate("inter.pem");
    ASSERT_FALSE(inter.empty());
    EXPECT_EQ(time_text(sp.expiration), inter);
    // Ends the log before the file is read.
    vkc_delete_logg(core);
    std::string text = zt::slurp(log);
    // The log shows the expiration starting at the signer's own date and then being lowered to the
    // intermediate's.
    EXPECT_NE(text.find("\t\tInitialized signature parameters expiration: " + enddate("signer.pem")), std::string::npos);
    EXPECT_NE(text.find("\t\tUpdated signature parameters expiration: " + inter), std::string::npos);
    EXPECT_NE(text.find("Certificate '"), std::string::npos);
}

// With validation 0 no chain is walked, so the expiration stays the signer's own. cn and email
// come from the subject set in issue.
TEST_F(DsDigsig, WithoutValidationOnlyTheSignerCounts)
{
    ASSERT_EQ(prepare("signer.p12", 0, true), 0) << vkc_get_errmsg(core);
    EXPECT_EQ(time_text(sp.expiration), enddate("signer.pem"));
    ASSERT_NE(cn, nullptr);
    EXPECT_STREQ(cn, "Test Signer");
    ASSERT_NE(email, nullptr);
    EXPECT_STREQ(email, "signer@example.com");
}

// The update keeps the earliest time it has seen. Times are seconds since the epoch, so early <
// late. In order: late is taken while no time is set, an equal time changes nothing, early
// replaces late, and a later time is ignored. A NULL chain is accepted with result 1, and a NULL
// time raises 1926.
TEST_F(DsDigsig, ExpirationTracking)
{
    ASN1_TIME *early = ASN1_TIME_set(NULL, 1000000000);
    ASN1_TIME *late = ASN1_TIME_set(NULL, 2000000000);
    ASSERT_EQ(ds_update_sigparm_expiration(core, &sp, late, "test"), 1);
    EXPECT_EQ(ASN1_TIME_compare(sp.expiration, late), 0);
    ASSERT_EQ(ds_update_sigparm_expiration(core, &sp, late, "equal"), 1);
    EXPECT_EQ(ASN1_TIME_compare(sp.expiration, late), 0);
    ASSERT_EQ(ds_update_sigparm_expiration(core, &sp, early, "earlier"), 1);
    EXPECT_EQ(ASN1_TIME_compare(sp.expiration, early), 0);
    ASSERT_EQ(ds_update_sigparm_expiration(core, &sp, late, "later"), 1);
    EXPECT_EQ(ASN1_TIME_compare(sp.expiration, early), 0);
    EXPECT_EQ(ds_update_sigparm_expiration_from_chain(core, &sp, NULL), 1);
    EXPECT_EQ(zt::error_of(core, [&] { ds_update_sigparm_expiration(core, &sp, NULL, "none"); }), 1926);
    ASN1_TIME_free(early);
    ASN1_TIME_free(late);
}

// The certificate with common name "X" prepares fine, but ds_init returns neither a name nor an
// email.
TEST_F(DsDigsig, SingleCharacterCommonNameGivesNoName)
{
    ASSERT_EQ(prepare("short.p12", 1, true), 0) << vkc_get_errmsg(core);
    EXPECT_EQ(cn, nullptr);
    EXPECT_EQ(email, nullptr);
}

// With sigtype 0 the digital ID file is never opened, so a missing file is no error and no signer
// certificate is set.
TEST_F(DsDigsig, NoSignatureTypeOpensNothing)
{
    sp.sigtype = 0;
    sp.validate = 1;
    set(&sp.digitalid.filename, path("missing.p12"));
    EXPECT_EQ(run_init(), 0) << vkc_get_errmsg(core);
    EXPECT_EQ(sp.signercert, nullptr);
    EXPECT_EQ(cn, nullptr);
}

// With validation 0 none of the three files is read, so the missing paths raise no error and the
// trusted store stays empty. The conditional covers a store without an object list.
TEST_F(DsDigsig, ValidateNoneLoadsNoFiles)
{
    set(&sp.rootcertfile, path("missing-root.pem"));
    set(&sp.certfile, path("missing-inter.pem"));
    set(&sp.crlfile, path("missing.crl"));
    EXPECT_EQ(prepare("signer.p12", 0, false), 0) << vkc_get_errmsg(core);
    EXPECT_EQ(X509_STORE_get0_objects(sp.trusted) ? sk_X509_OBJECT_num(X509_STORE_get0_objects(sp.trusted)) : 0, 0);
}

// field is a pointer to a char * member of sigparms, so one table can set the root file, CRL file
// or untrusted file.
struct FileCase {
    const char *name;
    char *sigparms::*field;
    const char *file;
    int errnum;
    const char *text;
};

// Each case sets one file and prepares lonely.p12 with formal validation and no roots. The last
// case supplies the missing intermediate.
TEST_F(DsDigsig, StoreFileFailures)
{
    const FileCase cases[] = {
        {"missing root file", &sigparms::rootcertfile, "missing.pem", 11020, "missing.pem"},
        {"missing CRL file", &sigparms::crlfile, "missing.crl", 11306, "missing.crl"},
        {"missing untrusted file", &sigparms::certfile, "missing.pem", 11022, "missing.pem"},
        {"untrusted file without certificates", &sigparms::certfile, "empty.pem", 11023, "no certificate found"},
        {"untrusted file with certificates", &sigparms::certfile, "inter.pem", 0, NULL},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        ds_cleanup_sigparms(core, &sp);
        vkc_free(core, cn);
        vkc_free(core, email);
        cn = email = NULL;
        ds_init_sigparms(core, &sp, cu, "ZORV DS");
        set(&(sp.*c.field), path(c.file));
        EXPECT_EQ(prepare("lonely.p12", 1, false), c.errnum) << vkc_get_errmsg(core);
        if (c.text != NULL) EXPECT_NE(std::string(vkc_get_errmsg(core)).find(c.text), std::string::npos)
            << vkc_get_errmsg(core);
    }
    /* The intermediate CA of the last case went into the untrusted pool. */
    EXPECT_EQ(sk_X509_num(sp.untrusted), 1);
}

/* Roots in a hashed directory are loaded when the verification looks an
 * issuer up; they come out marked as trusted and end the chain walk. */
TEST_F(DsDigsig, RootsFromHashedDirectory)
{
    set(&sp.rootcertdir, path("roots"));
    // Full validation with CRLs and only a root directory, not a root file. The chain is still
    // complete.
    ASSERT_EQ(prepare("signer.p12", 2, false, true), 0) << vkc_get_errmsg(core);
    EXPECT_EQ(sk_X509_num(sp.chain), 2);
    STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(sp.trusted);
    int roots = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objs); i++) {
        X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
        // CRL objects have no certificate; only certificates are counted.
        if (cert == NULL) continue;
        ds_x509_ex_data *rec = ds_get_ex_data(cert);
        ASSERT_NE(rec, nullptr);
        EXPECT_NE(rec->flags & DS_X509_FLAG_TRUSTED, 0);
        roots++;
    }
    EXPECT_EQ(roots, 1);
}

// Chain certificates get records that are not marked trusted and have status unavailable. The
// store's single certificate, the root, has a trusted record.
TEST_F(DsDigsig, EveryCertificateHasARecord)
{
    ASSERT_EQ(prepare("signer.p12", 2, true, true), 0) << vkc_get_errmsg(core);
    for (int i = 0; i < sk_X509_num(sp.chain); i++) {
        ds_x509_ex_data *rec = ds_get_ex_data(sk_X509_value(sp.chain, i));
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->flags & DS_X509_FLAG_TRUSTED, 0);
        EXPECT_EQ(rec->status, DS_X509_STATUS_UNAVAILABLE);
    }
    STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(sp.trusted);
    int trusted = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objs); i++) {
        X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
        if (cert == NULL) continue;
        ds_x509_ex_data *rec = ds_get_ex_data(cert);
        ASSERT_NE(rec, nullptr);
        EXPECT_NE(rec->flags & DS_X509_FLAG_TRUSTED, 0);
        trusted++;
    }
    EXPECT_EQ(trusted, 1);
    /* After clean-up no certificate that outlives the record points into
     * the freed records. */
    X509 *signer = sp.signercert;
    // The extra reference keeps the signer alive after ds_cleanup_sigparms drops sp's reference,
    // so its record pointer can be checked afterwards. X509_free then releases it.
    X509_up_ref(signer);
    ds_cleanup_sigparms(core, &sp);
    EXPECT_EQ(ds_get_ex_data(signer), nullptr);
    X509_free(signer);
    // Re-initialised so that TearDown has a valid sp to clean up.
    ds_init_sigparms(core, &sp, cu, "ZORV DS");
}

/* A certificate the callback meets without a record (one that never went
 * through the signature code) gets one instead of an internal error, and
 * the callback's verdict stands. */
TEST_F(DsDigsig, CallbackGivesRecordsToUnknownCertificates)
{
    // Read straight from PEM, so this certificate has no record before the callback sees it.
    BIO *b = BIO_new_file(path("self.pem").c_str(), "r");
    X509 *self = PEM_read_bio_X509(b, NULL, NULL, NULL);
    BIO_free(b);
    ASSERT_NE(self, nullptr);
    ASSERT_EQ(ds_get_ex_data(self), nullptr);
    // The callback finds sp through the store's ex data, so that pointer must be set before
    // verification.
    X509_STORE_set_ex_data(sp.trusted, vkc_ossl_get_x509_store_sig_parms_exd_index(), &sp);
    X509_STORE_set_verify_cb(sp.trusted, ds_signer_verify_cb);
    for (int validate : {1, 2}) {
        SCOPED_TRACE(validate);
        sp.validate = validate;
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        ASSERT_EQ(X509_STORE_CTX_init(ctx, sp.trusted, self, NULL), 1);
        // Cleared on each pass, so the 11019 of full validation is not carried into the next
        // check.
        vkc_init_errnum(core);
        /* formal trusts the self-signed certificate, full refuses it */
        EXPECT_EQ(X509_verify_cert(ctx), validate == 1 ? 1 : 0);
        EXPECT_EQ(vkc_get_errnum(core), validate == 1 ? 0 : 11019);
        X509_STORE_CTX_free(ctx);
        EXPECT_NE(ds_get_ex_data(self), nullptr);
    }
    /* the record goes with the record vector: detach it first */
    X509_set_ex_data(self, vkc_ossl_get_x509_ex_data_index(), NULL);
    X509_free(self);
}

// Formal validation of a self-signed signer without roots succeeds, and the chain holds only that
// certificate.
TEST_F(DsDigsig, LoopBoundAndSelfSignedWalk)
{
    ASSERT_EQ(prepare("self.p12", 1, false), 0) << vkc_get_errmsg(core);
    ASSERT_EQ(sk_X509_num(sp.chain), 1);
    /* The self-signed certificate ends the walk before any revocation
     * check: its record stays new. */
    ds_x509_ex_data *rec = ds_get_ex_data(sp.signercert);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->status, DS_X509_STATUS_NEW);
}

} // namespace

namespace {

// ds_doc_init_sigparms prepares the per-document OCSP list and the DSS maps. Calling it again
// empties them, so a response pushed for one document is gone for the next. The last call is left
// for ds_cleanup_sigparms in TearDown.
TEST_F(DsDigsig, PerDocumentPartIsRenewed)
{
    ASSERT_EQ(zt::error_of(core, [&] { ds_doc_init_sigparms(core, &sp); }), 0);
    ASSERT_NE(sp.dococsp, nullptr);
    ASSERT_NE(sp.dssstate.certs, nullptr);
    sk_OCSP_RESPONSE_push(sp.dococsp, OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, NULL));
    /* A second document starts empty again. */
    ASSERT_EQ(zt::error_of(core, [&] { ds_doc_init_sigparms(core, &sp); }), 0);
    EXPECT_EQ(sk_OCSP_RESPONSE_num(sp.dococsp), 0);
    EXPECT_EQ(vkc_ds_dss_obj_map_size(sp.dssstate.certs), 0u);
    EXPECT_EQ(vkc_vtr_size(sp.pending), 0);
    ds_doc_cleanup_sigparms(&sp);
    EXPECT_EQ(sp.dococsp, nullptr);
    EXPECT_EQ(sp.dssstate.certs, nullptr);
    /* The record's clean-up frees a per-document part left behind. */
    ASSERT_EQ(zt::error_of(core, [&] { ds_doc_init_sigparms(core, &sp); }), 0);
}

} // namespace
