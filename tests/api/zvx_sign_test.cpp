/* The signature options of ZORV_prepare_signature: option errors with
 * their numbers and texts (and the options reset afterwards), the field's
 * position and rectangle (with and without a visualization document),
 * password and password file, the dominance of ltv=full, texts and policy,
 * the digital-ID selectors of both engines, and switching signing off.
 * The prepared record is read through the library object's internals. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "zvx_api.h"
#include "pdf_fixture.h"
#include "test_support.h"

namespace {

class ZvxSign : public ::testing::Test {
  protected:
    // Runs before each test: makes the directory that receives every file the tests write
    // (visualization document, password files, logs), then the library object; a failed ASSERT_NE
    // ends SetUp with p null.
    void SetUp() override
    {
        dir = zt::make_tmpdir("/tmp/zvxsign");
        p = ZORV_new();
        ASSERT_NE(p, nullptr);
    }
    void TearDown() override
    {
        // p is null when creation failed in SetUp or in renew, so deletion is only tried on an
        // object that exists.
        if (p != NULL) ZORV_delete(p);
        // Removes the working directory with everything written into it, after the library object
        // is gone.
        zt::run_rc("rm -rf " + zt::quote(dir));
    }

    /* A fresh library object: one that an exception reached can only be
     * queried and deleted. */
    void renew()
    {
        // The old object goes first, so every document handle opened on it is lost; callers that
        // need a visualization document open it again after renew.
        ZORV_delete(p);
        p = ZORV_new();
        ASSERT_NE(p, nullptr);
        // Cleared so that the next prepare does not replace this new object once more.
        dead = false;
    }

    /* Prepares with the list under a host try level (on a fresh object
     * when the last call raised): the result, or -2 when an exception
     * arrived; errnum and msg hold the message of a failure. */
    int prepare(const std::string &optlist)
    {
        // Without this, a table case after a raising case would run on an object that takes no
        // further calls, and it would fail for a reason unrelated to its own option list.
        if (dead) renew();
        errnum = 0;
        msg.clear();
        // Declared volatile because it is written inside the try block and read after it; if the
        // try level returns by a jump, a plain local changed in between would be left
        // indeterminate.
        volatile int r = -2;
        // r stays at -2 when the call raises before it can assign, and the catch branch sets -2
        // again.
        ZORV_TRY(p) { r = ZORV_prepare_signature(p, optlist.c_str()); }
        ZORV_CATCH(p) { r = -2; }
        // Failures with -1 and with -2 both fetch the number and text; after a result of 1 both
        // stay at 0 and empty.
        if (r != 1) {
            errnum = ZORV_get_errnum(p);
            msg = ZORV_get_errmsg(p);
        }
        // Only an exception marks the object as spent; a result of -1 keeps it usable.
        dead = r == -2;
        return r;
    }

    /* The options as parsed: the result is only -1 from the signer's
     * preparation (the digital ID names no usable file), never an
     * exception. */
    void parse_ok(const std::string &optlist)
    {
        // With the id list, -1 is the usual result because /nonexistent/id.p12 cannot be opened; 1
        // is accepted as well, so only a raised option error fails here.
        int r = prepare(optlist);
        // The option list and message are printed with the failure so a failing table row can be
        // identified.
        ASSERT_NE(r, -2) << optlist << ": " << errnum << " " << msg;
    }

    /* A one-page document of the given size opened with the given options. */
    int open_page(double width, double height, const char *openopts)
    {
        // Three objects: catalog to page tree to a single page whose MediaBox gives the size the
        // adapt computations use.
        zt::Pdf pdf("1.4");
        pdf.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        pdf.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        pdf.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                       std::to_string(height) + "] >>");
        pdf.finish_table();
        // Every call writes the same file name, so the document opened last overwrites the
        // previous file on disk.
        std::string file = dir + "/vis.pdf";
        zt::spit(file, pdf.data);
        // Returns the document handle, which is zero or more on success; callers assert this
        // before passing it as visdoc.
        return ZORV_open_document(p, file.c_str(), 0, openopts);
    }

    /* The options of the library object are at their defaults. */
    void expect_reset()
    {
        // Reads the library object's internal record directly, which is valid even on an object
        // that an exception has reached.
        const zvx_sigopts &s = p->sig;
        EXPECT_EQ(s.signer_ready, 0);
        EXPECT_EQ(s.fieldname, nullptr);
        EXPECT_EQ(s.recttext, nullptr);
        EXPECT_EQ(s.sigfield.kind, 0);
        EXPECT_EQ(s.sigfield.reason, nullptr);
        EXPECT_EQ(s.sp.password, nullptr);
        EXPECT_EQ(s.sp.digitalid.filename, nullptr);
        // validate is the only field here whose default is not zero or null: 1.
        EXPECT_EQ(s.sp.validate, 1);
        EXPECT_EQ(s.sp.sigtype, 0);
    }

    // Working directory, created anew for each test.
    std::string dir;
    ZORV *p = NULL;
    // True after a prepare that raised; consumed by the next prepare.
    bool dead = false;
    // Number and text of the last failed prepare, or of the last fill in the derived fixture.
    int errnum = 0;
    std::string msg;
};

// A digital ID with a file name that cannot exist, plus a password; the trailing space lets
// further options be appended directly, as in id + "sigtype=cms".
const char *const id = "digitalid={filename=/nonexistent/id.p12} password=pw ";

TEST_F(ZvxSign, OptionErrorsRaiseAndResetTheOptions)
{
    // One character above the 1024-character limit, so a password file whose first line is this
    // raises 5172.
    std::string longline(1025, 'x');
    zt::spit(dir + "/long.txt", longline + "\n");
    struct Case {
        std::string optlist;
        int errnum;
        const char *text;
    } cases[] = {
        {"", 1428, "Required option 'digitalid' is missing"},
        {"sigtype=cms reason=r", 1428, "'digitalid'"},
        {"bogus=1", 1400, "Unknown option 'bogus'"},
        {std::string(id) + "sigtype=pkcs7", 1414, "Option 'sigtype' has bad keyword 'pkcs7'"},
        {std::string(id) + "validate=strict", 1414, "'validate'"},
        {"digitalid={filename=id.p12}", 5170,
         "Option 'sign' requires either 'password' or 'passwordfile' suboption for engine 'builtin'"},
        {"digitalid={filename=id.p12} password=a passwordfile=" + dir + "/long.txt", 5170, "'builtin'"},
        {"digitalid={filename=id.p12} passwordfile=" + dir + "/long.txt", 5172,
         "exceeds maximum length of 1024 characters"},
        {"digitalid={filename=id.p12} passwordfile=" + dir + "/missing.txt", 1016, "Couldn't open password file"},
        {"digitalid={filename=id.p12 label=key} password=a", 15000,
         "'digitalid' suboption 'label' cannot be used with engine 'builtin'"},
        {"digitalid={label=key} password=a", 1428, "'filename'"},
        {std::string(id) + "reason=r policy={oid=1.2.3}", 1450,
         "Option 'reason' must not be combined with option 'policy'"},
        {std::string(id) + "policy={uri=http://x}", 1428, "Required option 'oid' is missing"},
        {std::string(id) + "policy={oid=1.2.3 notice={" + std::string(201, 'n') + "}}", 1424, "'notice'"},
        {std::string(id) + "field={rect={10 10 10 50}}", 5191,
         "Rectangle {10 10 10 50} of signature field is undefined for visualization (width or height is 0)"},
        {std::string(id) + "field={name=Sig1 rect={10 10 10 50}}", 5191,
         "Rectangle {10 10 10 50} of signature field 'Sig1' is undefined for visualization (width or height is 0)"},
        {std::string(id) + "field={rect={adapt 10 adapt 50}}", 5192,
         "Rectangle {adapt 10 adapt 50} of signature field is undefined for visualization (option 'visdoc' is missing))"},
        {std::string(id) + "field={rect={10 10 adapt 50}}", 5192, "(option 'visdoc' is missing))"},
        {std::string(id) + "field={rect={1 2 3}}", 1402, "'rect'"},
        {std::string(id) + "field={position={left top center}}", 1404, "'position'"},
        {std::string(id) + "field={position=101}", 1418, "'position'"},
        {std::string(id) + "field={page=0}", 1416, "'page'"},
        {std::string(id) + "field={visdoc=3}", 1434, "'visdoc'"},
        {std::string(id) + "cmssize=-1", 1412, "'cmssize'"},
    };
    // Each row must raise; the trace shows at most 120 characters of the list because some rows
    // hold long generated values.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.optlist.substr(0, 120));
        // After each raising row the object is spent, and the next prepare replaces it before
        // running.
        EXPECT_EQ(prepare(c.optlist), -2);
        EXPECT_EQ(errnum, c.errnum) << msg;
        // A substring match: rows with a short text such as "'digitalid'" check only that the
        // named option appears, not the full wording.
        EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
        // Even after the exception the record must be back at its defaults, with no half-parsed
        // value left behind.
        expect_reset();
    }
}

TEST_F(ZvxSign, RaiseAfterParsedSubListsLeavesNothingBehind)
{
    /* Field, texts, policy and file names are taken before the password
     * check fails: all of it is freed again. */
    std::string l = "digitalid={filename=id.p12} field={name=F1 rect={0 0 0 0} tooltip=t} "
                    "contactinfo=c location=l policy={oid=1.2.3 uri=u notice=n} "
                    "rootcertfile=r.pem certfile=c.pem crlfile=c.crl";
    // The failure comes only from the missing password (5170); the rectangle {0 0 0 0} is
    // acceptable without a visualization document, as a later test shows.
    EXPECT_EQ(prepare(l), -2);
    EXPECT_EQ(errnum, 5170);
    expect_reset();
    // These three fields are not covered by expect_reset, so they are checked here separately.
    EXPECT_EQ(p->sig.sp.policy_oid, nullptr);
    EXPECT_EQ(p->sig.sp.rootcertfile, nullptr);
    EXPECT_EQ(p->sig.sigfield.tooltip, nullptr);
}

TEST_F(ZvxSign, PositionTakesOneOrTwoValues)
{
    // Expected x and y after parsing; the default with no position option is 50 and 50.
    struct Case {
        const char *position;
        double x, y;
    } cases[] = {
        {"center", 50, 50},   {"{left top}", 0, 100}, {"right", 100, 100}, {"top", 0, 0},
        {"bottom", 0, 0},     {"left", 0, 0},         {"30", 30, 30},      {"{30 70}", 30, 70},
        {"{right 20}", 100, 20}, {"{20 top}", 20, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.position);
        parse_ok(std::string(id) + "field={position=" + c.position + "}");
        // Exact comparison is possible because every expected value is a whole number.
        EXPECT_EQ(p->sig.sigfield.posx, c.x);
        EXPECT_EQ(p->sig.sigfield.posy, c.y);
    }
    // A field with only a name still receives the default position.
    parse_ok(std::string(id) + "field={name=F}");
    EXPECT_EQ(p->sig.sigfield.posx, 50);
    EXPECT_EQ(p->sig.sigfield.posy, 50);
}

TEST_F(ZvxSign, FieldWithoutVisualizationDocument)
{
    // A braced value keeps its space in the name; rect {0 0 0 0} is accepted here because no
    // visualization document is given.
    parse_ok(std::string(id) + "field={name={Sig 1} rect={0 0 0 0} page=3 fillexisting=true tooltip={Sign here}}");
    const zvx_sigopts &s = p->sig;
    EXPECT_STREQ(s.fieldname, "Sig 1");
    ASSERT_NE(s.recttext, nullptr);
    // The rectangle text is kept as written, while its four numbers are stored separately.
    EXPECT_STREQ(s.recttext, "0 0 0 0");
    for (double v : s.rect) EXPECT_EQ(v, 0);
    EXPECT_EQ(s.page, 3);
    EXPECT_EQ(s.fillexisting, 1);
    EXPECT_STREQ(s.sigfield.tooltip, "Sign here");
    // -1 means that no visualization document was given.
    EXPECT_EQ(s.sigfield.visdoc, -1);
    // kind 2 belongs to the default sigtype; with sigtype=cms the second prepare gives kind 1.
    EXPECT_EQ(s.sigfield.kind, 2);

    parse_ok(std::string(id) + "sigtype=cms field={rect={10 20 110 70}}");
    EXPECT_EQ(p->sig.sigfield.kind, 1);
    EXPECT_EQ(p->sig.rect[0], 10);
    EXPECT_EQ(p->sig.rect[3], 70);
    // The name from the previous prepare is gone, so each prepare begins from a cleared record and
    // does not add to the last one.
    EXPECT_EQ(p->sig.fieldname, nullptr);
}

TEST_F(ZvxSign, AdaptRectangleTakesProportionsOfTheVisualizationPage)
{
    // On a 200 by 100 page an adapt value is filled in so that the rectangle keeps the page's 2:1
    // proportion; errnum 0 marks rows that must succeed.
    struct Case {
        const char *rect;
        double expect[4];
        int errnum;
    } cases[] = {
        {"adapt 10 200 adapt", {0, 10, 200, 110}, 0},
        {"adapt 10 100 60", {0, 10, 100, 60}, 0},     /* height 50 gives width 100 */
        {"10 adapt 110 200", {10, 150, 110, 200}, 0}, /* width 100 gives height 50 */
        {"10 20 30 40", {10, 20, 30, 40}, 0},
        {"adapt 10 adapt 50", {0, 0, 0, 0}, 5193},
        {"0 0 0 0", {0, 0, 0, 0}, 5191},
        {"adapt 10 200 10", {0, 0, 0, 0}, 5191},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rect);
        // A new object for each row, because a raising row spends the object and its document
        // handles.
        renew();
        int vis = open_page(200, 100, "");
        ASSERT_GE(vis, 0);
        std::string v = " visdoc=" + std::to_string(vis);
        int r = prepare(std::string(id) + "field={rect={" + c.rect + "}" + v + "}");
        if (c.errnum != 0) {
            EXPECT_EQ(r, -2);
            EXPECT_EQ(errnum, c.errnum) << msg;
            // rfind starting at position 0 matches only at the beginning, so this checks that the
            // message starts with the rectangle exactly as it was written.
            EXPECT_EQ(msg.rfind(std::string("Rectangle {") + c.rect + "} of signature field is undefined", 0), 0u)
                << msg;
            continue;
        }
        ASSERT_NE(r, -2) << msg;
        for (int i = 0; i < 4; i++) EXPECT_DOUBLE_EQ(p->sig.rect[i], c.expect[i]) << i;
        EXPECT_EQ(p->sig.sigfield.visdoc, vis);
        EXPECT_EQ(p->sig.sigfield.pagewidth, 200);
        EXPECT_EQ(p->sig.sigfield.pageheight, 100);
        // The visualization page is resolved to an object id while the options are prepared.
        EXPECT_GT(p->sig.sigfield.vispage_id, 0);
    }
    renew();
    int vis = open_page(200, 100, "");
    ASSERT_GE(vis, 0);
    // The visualization document has one page, so vispage=2 is out of range and raises 4100.
    EXPECT_EQ(prepare(std::string(id) + "field={rect={0 0 10 10} visdoc=" + std::to_string(vis) + " vispage=2}"), -2);
    EXPECT_EQ(errnum, 4100) << msg;
}

TEST_F(ZvxSign, VisualizationDocumentNeedsFullAccess)
{
    /* an encrypted visualization document opened with its user password */
    int plain = open_page(200, 100, "");
    ASSERT_GE(plain, 0);
    std::string enc = dir + "/enc.pdf";
    // Writes an encrypted copy of the plain page with separate master and user passwords.
    ASSERT_EQ(ZORV_create_document(p, enc.c_str(), 0,
                                   ("input=" + std::to_string(plain) + " masterpassword=m0 userpassword=u0").c_str()),
              1)
        << ZORV_get_errmsg(p);
    // requiredmode=restricted lets the user password open the copy with limited rights.
    int user = ZORV_open_document(p, enc.c_str(), 0, "password=u0 requiredmode=restricted");
    ASSERT_GE(user, 0) << ZORV_get_errmsg(p);
    // Limited access is refused as a visualization source, and the message names the file.
    EXPECT_EQ(prepare(std::string(id) + "field={rect={0 0 adapt 50} visdoc=" + std::to_string(user) + "}"), -2);
    EXPECT_EQ(errnum, 5068) << msg;
    EXPECT_NE(msg.find("Encrypted signature visualization document '"), std::string::npos) << msg;
    EXPECT_NE(msg.find("enc.pdf' requires master password"), std::string::npos) << msg;

    // The object is spent after the exception, so the copy is opened again, this time with the
    // master password.
    renew();
    int master = ZORV_open_document(p, enc.c_str(), 0, "password=m0");
    ASSERT_GE(master, 0) << ZORV_get_errmsg(p);
    parse_ok(std::string(id) + "field={rect={0 0 adapt 50} visdoc=" + std::to_string(master) + "}");
    // Height 50 on a 200 by 100 page gives width 100, so the right edge is 0 + 100.
    EXPECT_DOUBLE_EQ(p->sig.rect[2], 100);
}

TEST_F(ZvxSign, DocumentMarkedAsVisualizationNeedsAField)
{
    // visdoc=true at open marks this document as the visualization source, so no visdoc option is
    // needed in the signature list.
    int vis = open_page(300, 200, "visdoc=true");
    ASSERT_GE(vis, 0);
    // A marked visualization document with no field rectangle raises 5197.
    EXPECT_EQ(prepare(id), -2);
    EXPECT_EQ(errnum, 5197) << msg;
    EXPECT_EQ(msg, "Rectangle of signature field not specified for supplied visualization document");
    renew();
    vis = open_page(300, 200, "visdoc=true");
    // Adapt in both x values again leaves the width undetermined (5193).
    EXPECT_EQ(prepare(std::string(id) + "field={rect={adapt 0 adapt 50}}"), -2);
    EXPECT_EQ(errnum, 5193) << msg;
    renew();
    vis = open_page(300, 200, "visdoc=true");
    // Height 50 on a 300 by 200 page gives width 75.
    parse_ok(std::string(id) + "field={rect={0 0 adapt 50}}");
    // The field picks up the marked document's handle without any visdoc option.
    EXPECT_EQ(p->sig.sigfield.visdoc, vis);
    EXPECT_DOUBLE_EQ(p->sig.rect[2], 75);
}

TEST_F(ZvxSign, PasswordFromOptionOrFirstLineOfFile)
{
    std::string line1024(1024, 'p');
    // Exactly 1024 characters is accepted, unlike the 1025 that raise elsewhere; only the first
    // line counts.
    zt::spit(dir + "/exact.txt", line1024 + "\nsecond line\n");
    // The CR before the line break is removed along with the LF.
    zt::spit(dir + "/crlf.txt", "filepw\r\nrest");
    // An empty file gives an empty password rather than an error.
    zt::spit(dir + "/empty.txt", "");
    struct Case {
        std::string optlist;
        std::string password;
    } cases[] = {
        {"digitalid={filename=id.p12} password={s3 cret}", "s3 cret"},
        {"digitalid={filename=id.p12} password={}", ""},
        {"digitalid={filename=id.p12} passwordfile=" + dir + "/exact.txt", line1024},
        {"digitalid={filename=id.p12} passwordfile=" + dir + "/crlf.txt", "filepw"},
        {"digitalid={filename=id.p12} passwordfile=" + dir + "/empty.txt", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.optlist);
        parse_ok(c.optlist);
        // For the builtin engine the password is still held after preparation, so its value can be
        // compared.
        ASSERT_NE(p->sig.sp.password, nullptr);
        EXPECT_EQ(std::string(p->sig.sp.password), c.password);
    }
    /* A PIN is wiped and dropped by the token preparation, whether the
     * token could be reached or not. */
    for (const char *pin : {"password=pin passwordfile=crlf.txt", "password=1234"}) {
        // The placeholder crlf.txt is replaced by the full path, and 8 is that placeholder's
        // length; the second list has no placeholder and stays as it is.
        std::string opts = std::string("engine=pkcs#11 digitalid={filename=mod.so} ") + pin;
        size_t at = opts.find("crlf.txt");
        if (at != std::string::npos) opts.replace(at, 8, dir + "/crlf.txt");
        SCOPED_TRACE(opts);
        parse_ok(opts);
        // Whether given directly or read from a file, the PIN is no longer held once preparation
        // has run.
        EXPECT_EQ(p->sig.sp.password, nullptr);
    }
    // Unlike the builtin engine, which raises 5170, the token engine accepts a list without any
    // password.
    parse_ok("engine=pkcs#11 digitalid={filename=mod.so}");
    EXPECT_EQ(p->sig.sp.password, nullptr);
    EXPECT_EQ(p->sig.sp.digitalid.engine, CU_DI_ENGINE_PKCS11);
}

TEST_F(ZvxSign, ValuesAndDefaults)
{
    parse_ok(id);
    // The reference stays valid across the later prepares because parse_ok never replaces the
    // object; it would replace it only after an exception.
    const sigparms &sp = p->sig.sp;
    EXPECT_EQ(sp.sigtype, 2);
    EXPECT_EQ(sp.dss, 1);
    EXPECT_EQ(sp.ltv, 2);
    EXPECT_EQ(sp.validate, 1);
    EXPECT_EQ(sp.conformance, 0);
    EXPECT_EQ(sp.certification, 0);
    EXPECT_EQ(sp.preventchanges, 1);
    EXPECT_EQ(sp.rsaencoding, 0);
    EXPECT_EQ(sp.cmssize, 0u);
    EXPECT_EQ(sp.timestampsize, 7168u);
    // Unless update=false is given, an update is requested by default.
    EXPECT_EQ(p->sig.update_requested, 1);
    EXPECT_STREQ(sp.digitalid.filename, "/nonexistent/id.p12");

    // Every option here differs from its default, so each field below shows that the value was
    // taken from the list.
    parse_ok(std::string(id) + "sigtype=cms ltv=none validate=none conformance=extended certification=formfilling "
                               "preventchanges=false rsaencoding=pss cmssize=20000 timestampsize=9000 update=false "
                               "rootcertfile=/r/root.pem rootcertdir=/r certfile=/r/inter.pem crlfile=/r/a.crl "
                               "crldir=/r/crls contactinfo={me@example.org} location=Here reason={Approved}");
    EXPECT_EQ(sp.sigtype, 1);
    EXPECT_EQ(sp.dss, 0);
    EXPECT_EQ(sp.ltv, 1);
    EXPECT_EQ(sp.validate, 0);
    EXPECT_EQ(sp.conformance, 1);
    // certification=formfilling is stored as 2.
    EXPECT_EQ(sp.certification, 2);
    EXPECT_EQ(sp.preventchanges, 0);
    EXPECT_EQ(sp.rsaencoding, 1);
    EXPECT_EQ(sp.cmssize, 20000u);
    EXPECT_EQ(sp.timestampsize, 9000u);
    EXPECT_EQ(p->sig.update_requested, 0);
    EXPECT_STREQ(sp.rootcertfile, "/r/root.pem");
    EXPECT_STREQ(sp.rootcertdir, "/r");
    EXPECT_STREQ(sp.certfile, "/r/inter.pem");
    EXPECT_STREQ(sp.crlfile, "/r/a.crl");
    EXPECT_STREQ(sp.crldir, "/r/crls");
    EXPECT_STREQ(p->sig.sigfield.contactinfo, "me@example.org");
    EXPECT_STREQ(p->sig.sigfield.location, "Here");
    EXPECT_STREQ(p->sig.sigfield.reason, "Approved");

    // A policy is combined with sigtype=cms here; dss=true gives 1 again after the previous list
    // had set 0.
    parse_ok(std::string(id) + "sigtype=cms dss=true policy={oid=1.2.3.4 uri=http://p.example notice={Be nice} "
                               "commitmenttype=approval}");
    EXPECT_EQ(sp.dss, 1);
    EXPECT_STREQ(sp.policy_oid, "1.2.3.4");
    EXPECT_STREQ(sp.policy_uri, "http://p.example");
    EXPECT_STREQ(sp.policy_notice, "Be nice");
    // commitmenttype=approval is stored as 5.
    EXPECT_EQ(sp.commitmenttype, 5);

    // policy=NONE clears the policy, so it can be combined with reason, which would otherwise
    // raise 1450.
    parse_ok(std::string(id) + "policy=NONE reason=r");
    EXPECT_EQ(sp.policy_oid, nullptr);
}

TEST_F(ZvxSign, UnicodeTextsArriveAsUtf8)
{
    /* a value marked by a byte-order mark */
    parse_ok(std::string(id) + "reason={\xEF\xBB\xBFGepr\xC3\xBC" "ft} location={Gepr\xFC" "ft}");
    EXPECT_STREQ(p->sig.sigfield.reason, "Gepr\xC3\xBC" "ft");
    EXPECT_STREQ(p->sig.sigfield.location, "Gepr\xC3\xBC" "ft");
    /* every list in UTF-8 */
    ZORV_set_option(p, "unicaplang=true");
    parse_ok(std::string(id) + "reason={Gepr\xC3\xBC" "ft} field={name={F\xC3\xA4ld}}");
    EXPECT_STREQ(p->sig.sigfield.reason, "Gepr\xC3\xBC" "ft");
    EXPECT_STREQ(p->sig.fieldname, "F\xC3\xA4ld");
}

TEST_F(ZvxSign, WarningsForIgnoredAndDominatedOptions)
{
    std::string log = dir + "/warn.log";
    // Only the warning class is logged, written to a file inside the working directory.
    ZORV_set_option(p, ("logging={filename={" + log + "} classes={warning=1}}").c_str());
    parse_ok(std::string(id) + "ltv=full validate=formal");
    // With ltv=full, validate is stored as 2 whatever was asked for, and a warning is written.
    EXPECT_EQ(p->sig.sp.validate, 2);
    EXPECT_EQ(p->sig.sp.ltv, 3);
    parse_ok(std::string(id) + "preventchanges=true");
    // The list still raises for the missing digitalid, but the warnings for sigtype and field must
    // already have been logged.
    EXPECT_EQ(prepare("sigtype=cms field={name=x}"), -2);
    EXPECT_EQ(errnum, 1428);
    // Logging is switched off first; only then is the file read.
    ZORV_set_option(p, "logging={disable=true}");
    std::string text = zt::slurp(log);
    EXPECT_NE(text.find("Option 'validate' will be ignored (specified option 'ltv' is dominant)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Option 'preventchanges' ignored (doesn't have any effect)"), std::string::npos) << text;
    EXPECT_NE(text.find("Option 'sigtype' ignored (doesn't have any effect)"), std::string::npos) << text;
    EXPECT_NE(text.find("Option 'field' ignored (doesn't have any effect)"), std::string::npos) << text;
}

TEST_F(ZvxSign, SignatureFalseSwitchesSigningOff)
{
    parse_ok(id);
    // Switching off returns 1 and clears the readiness flag, the update request and the signer
    // state.
    EXPECT_EQ(prepare("signature=false"), 1);
    EXPECT_EQ(p->sig.signer_ready, 0);
    EXPECT_EQ(p->sig.update_requested, 0);
    EXPECT_EQ(p->sig.sp.state, 0);
    expect_reset();
    /* switched off, the other options are not looked at */
    EXPECT_EQ(prepare("signature=false field={rect={1 1 1 1}}"), 1);
}

/* The selectors of a digital ID: on a token by subject, serial or key id;
 * a PKCS#12 file takes none of them. */
TEST_F(ZvxSign, DigitalIdSelectors)
{
    struct Case {
        const char *engine;
        const char *selector;
        int errnum;
        // Expected encodings as bytes for each selector; an empty vector means that selector is
        // not set.
        std::vector<unsigned char> subject, serial, keyid;
    } cases[] = {
        {"pkcs#11", "subject={/CN=Jane Doe/O=Example}", 0,
         {0x30, 0x25, 0x31, 0x11, 0x30, 0x0f, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x08, 'J', 'a', 'n', 'e', ' ', 'D',
          'o', 'e', 0x31, 0x10, 0x30, 0x0e, 0x06, 0x03, 0x55, 0x04, 0x0a, 0x0c, 0x07, 'E', 'x', 'a', 'm', 'p', 'l',
          'e'},
         {},
         {}},
        {"pkcs#11", "serial=0x1A", 0, {}, {0x02, 0x01, 0x1A}, {}},
        {"pkcs#11", "serial=26", 0, {}, {0x02, 0x01, 0x1A}, {}},
        {"pkcs#11", "serial=0xFF", 0, {}, {0x02, 0x02, 0x00, 0xFF}, {}},
        {"pkcs#11", "signercert=c.der id=0x0102", 0, {}, {}, {0x01, 0x02}},
        {"pkcs#11", "signercert=c.der id=0x000102", 0, {}, {}, {0x00, 0x01, 0x02}},
        {"pkcs#11", "signercert=c.der id=258", 0, {}, {}, {0x01, 0x02}},
        {"pkcs#11", "serial=12z", 15001, {}, {}, {}},
        {"pkcs#11", "subject={CN=x}", 15002, {}, {}, {}},
        {"pkcs#11", "id=0x01", 1428, {}, {}, {}},
        {"pkcs#11", "signercert=c.der id=0x01 subject={/CN=x}", 1450, {}, {}, {}},
        {"builtin", "subject={/CN=x}", 15000, {}, {}, {}},
        {"builtin", "serial=1", 15000, {}, {}, {}},
        {"builtin", "id=1", 15000, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " " + c.selector);
        // The engine and password come before the digital ID; the selector is placed inside the
        // digitalid sub-list after filename=x.
        std::string l = std::string("engine=") + c.engine + " password=pw digitalid={filename=x " + c.selector + "}";
        int r = prepare(l);
        if (c.errnum != 0) {
            EXPECT_EQ(r, -2);
            EXPECT_EQ(errnum, c.errnum) << msg;
            expect_reset();
            continue;
        }
        ASSERT_NE(r, -2) << msg;
        const cu_di_digitalid &di = p->sig.sp.digitalid;
        // Every successful row uses the token engine, so the engine is checked for every row.
        EXPECT_EQ(di.engine, CU_DI_ENGINE_PKCS11);
        // A vector is built from pointer and length, so a zero length compares equal to the empty
        // expectation.
        EXPECT_EQ(std::vector<unsigned char>(di.subject, di.subject + di.subjectlen), c.subject);
        EXPECT_EQ(std::vector<unsigned char>(di.serial, di.serial + di.seriallen), c.serial);
        EXPECT_EQ(std::vector<unsigned char>(di.keyid, di.keyid + di.keyidlen), c.keyid);
    }
}

TEST_F(ZvxSign, TimeStampLists)
{
    /* absent: a transport without URL for the authority the signer
     * certificate may name, not critical */
    parse_ok(id);
    // The reference is taken once and read again after each later prepare on the same object.
    const sigparms &sp = p->sig.sp;
    ASSERT_NE(sp.ts_sig, nullptr);
    ASSERT_NE(sp.ts_sig->transport, nullptr);
    EXPECT_EQ(ntwk_get_transport_url(sp.ts_sig->transport), nullptr);
    EXPECT_EQ(sp.ts_sig->critical, 0);
    EXPECT_EQ(sp.ts_sig->transport->purpose, NTWK_PURPOSE_SIGTS);
    EXPECT_STREQ(ntwk_get_purpose(sp.ts_sig->transport), "Signature timestamp");
    EXPECT_STREQ(sp.ts_sig->transport->useragent, "ZORV DS");
    EXPECT_EQ(sp.ts_sig->transport->timeout, 15000);
    EXPECT_EQ(sp.ts_sig->transport->ssl.verifypeer, 1);
    // The transport points to the object's shared curl_up flag rather than to a copy.
    EXPECT_EQ(sp.ts_sig->transport->started, &p->curl_up);
    // A document timestamp has no transport unless doctimestamp is given.
    EXPECT_EQ(sp.ts_doc->transport, nullptr);
    EXPECT_EQ(p->sig.tsfield.kind, 0);

    // The keyword is accepted in any case (None, none and NONE all appear) and removes the
    // transport.
    parse_ok(std::string(id) + "timestamp=None");
    EXPECT_EQ(sp.ts_sig->transport, nullptr);

    parse_ok(std::string(id) +
             "timestamp={source={url=http://127.0.0.1:9/tsa timeout=500} hash=sha512 critical=false policy=1.2.3.4}");
    ASSERT_NE(sp.ts_sig->transport, nullptr);
    EXPECT_STREQ(ntwk_get_transport_url(sp.ts_sig->transport), "http://127.0.0.1:9/tsa");
    EXPECT_EQ(sp.ts_sig->transport->timeout, 500);
    // sha512 is stored as 4; with no hash given the value is 2, and sha384 gives 3.
    EXPECT_EQ(sp.ts_sig->hash, 4);
    EXPECT_EQ(sp.ts_sig->critical, 0);
    EXPECT_STREQ(sp.ts_sig->policy, "1.2.3.4");

    parse_ok(std::string(id) + "timestamp={source={url=https://tsa.example/}}");
    // Once a source is given, critical defaults to 1, whereas the absent list gives 0.
    EXPECT_EQ(sp.ts_sig->critical, 1);
    EXPECT_EQ(sp.ts_sig->hash, 2);

    parse_ok(std::string(id) + "doctimestamp={source={url=https://tsa.example/doc} hash=sha384 policy=1.2}");
    ASSERT_NE(sp.ts_doc->transport, nullptr);
    EXPECT_STREQ(ntwk_get_transport_url(sp.ts_doc->transport), "https://tsa.example/doc");
    EXPECT_EQ(sp.ts_doc->transport->purpose, NTWK_PURPOSE_DOCTS);
    EXPECT_STREQ(ntwk_get_purpose(sp.ts_doc->transport), "Document timestamp");
    EXPECT_EQ(sp.ts_doc->critical, 1);
    EXPECT_EQ(sp.ts_doc->hash, 3);
    EXPECT_STREQ(sp.ts_doc->policy, "1.2");
    // A document timestamp sets tsfield kind 3, and the signature field keeps kind 2.
    EXPECT_EQ(p->sig.tsfield.kind, 3);
    EXPECT_EQ(p->sig.sigfield.kind, 2);
}

TEST_F(ZvxSign, DocumentTimeStampWithoutDigitalId)
{
    // A document timestamp alone is a complete request: it returns 1 and sets readiness without
    // any digital ID.
    EXPECT_EQ(prepare("doctimestamp={source={url=http://127.0.0.1:9/}}"), 1) << msg;
    EXPECT_EQ(p->sig.signer_ready, 1);
    EXPECT_EQ(p->sig.tsfield.kind, 3);
    // No signature field, sigtype, DSS or password is set in this case.
    EXPECT_EQ(p->sig.sigfield.kind, 0);
    EXPECT_EQ(p->sig.sp.sigtype, 0);
    EXPECT_EQ(p->sig.sp.dss, 0);
    EXPECT_EQ(p->sig.sp.password, nullptr);

    struct Case {
        std::string optlist;
        int errnum;
        const char *text;
    } cases[] = {
        {"doctimestamp=none", 1428, "Required option 'digitalid' is missing"},
        {"timestamp={source={url=http://x/}}", 1428, "'digitalid'"},
        /* the lists are secret: option errors in them keep their numbers
         * but show no value of the text; option names are named where they
         * cannot be a piece of a secret (after a braced value or a value
         * of a keyword, number or boolean option) */
        {"doctimestamp={hash=sha1}", 1428, "Required option 'source' is missing"},
        {"doctimestamp={source={timeout=5}}", 14007, "Document timestamp: Option 'url' is missing"},
        {"doctimestamp={source={url=http://x/} critical=false}", 1400, "Unknown option 'critical'"},
        {std::string(id) + "timestamp={source={disable=true}}", 1400, "Unknown option 'disable'"},
        {std::string(id) + "timestamp={hash=md5}", 1414, "'****'"},
        {std::string(id) + "timestamp={source={url=http://x/ bogus=1}}", 1400, "Unknown option '****'"},
        {std::string(id) + "timestamp={source={url={http://x/} bogus=1}}", 1400, "Unknown option 'bogus'"},
        {std::string(id) + "timestamp={hash=sha256 polcy=1}", 1400, "Unknown option 'polcy'"},
        {std::string(id) + "timestamp={Zq9pw}", 1400, "Unknown option '****'"},
        {std::string(id) + "timestamp={source={url=http://x/ password=Zq9pw bogus=1}}", 1400, "'****'"},
        {std::string(id) + "timestamp={source=Zq9pw bogus=1}", 1400, "'****'"},
        /* after a list switched off or given in braces a typo is named */
        {std::string(id) + "timestamp=none reasn=x", 1400, "Unknown option 'reasn'"},
        {std::string(id) + "ocsp=NONE reasn=x", 1400, "Unknown option 'reasn'"},
        {std::string(id) + "timestamp={source={url=http://x/}} reasn=x", 1400, "Unknown option 'reasn'"},
        {std::string(id) + "timestamp=Zq9pw reasn=x", 1400, "Unknown option '****'"},
    };
    // Every row raises; its number must match and its text must appear, with nothing of the secret
    // marker Zq9 showing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.optlist);
        EXPECT_EQ(prepare(c.optlist), -2);
        EXPECT_EQ(errnum, c.errnum) << msg;
        EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
        EXPECT_EQ(msg.find("Zq9"), std::string::npos) << msg;
        expect_reset();
        // Transports created before the failure must also be freed.
        EXPECT_EQ(p->sig.sp.ts_doc->transport, nullptr);
        EXPECT_EQ(p->sig.sp.ts_sig->transport, nullptr);
    }
}

TEST_F(ZvxSign, RevocationSources)
{
    /* absent: every certificate's own responder and distribution points,
     * not critical */
    parse_ok(id);
    const sigparms &sp = p->sig.sp;
    // Both blocks of each kind are checked: the signer's own and the one for the remaining chain
    // certificates.
    for (const ds_ocsp_opts *b : {sp.ocsp_signer, sp.ocsp_chain}) {
        ASSERT_NE(b->transport, nullptr);
        EXPECT_EQ(ntwk_get_transport_url(b->transport), nullptr);
        EXPECT_EQ(b->transport->purpose, NTWK_PURPOSE_OCSP);
        EXPECT_EQ(b->critical, 0);
        EXPECT_EQ(b->nonce, 1);
        EXPECT_EQ(b->hash, 1);
    }
    for (const ds_crl_opts *b : {sp.crl_signer, sp.crl_chain}) {
        ASSERT_NE(b->transport, nullptr);
        EXPECT_EQ(ntwk_get_transport_url(b->transport), nullptr);
        EXPECT_EQ(b->transport->purpose, NTWK_PURPOSE_CRL);
        EXPECT_EQ(b->critical, 0);
        EXPECT_EQ(b->file, nullptr);
    }

    // The keyword none removes the transports from all four blocks, for the signer and for the
    // chain.
    parse_ok(std::string(id) + "ocsp=none crl=NONE");
    EXPECT_EQ(sp.ocsp_signer->transport, nullptr);
    EXPECT_EQ(sp.ocsp_chain->transport, nullptr);
    EXPECT_EQ(sp.crl_signer->transport, nullptr);
    EXPECT_EQ(sp.crl_chain->transport, nullptr);

    /* given: the signer's block from the list, critical by default; the
     * other certificates share nonce and hash and a copy of the transport
     * without URL */
    parse_ok(std::string(id) + "conformance=extended ocsp={source={url=http://127.0.0.1:9/ocsp timeout=700 "
                               "httpauthentication=basic} nonce=false hash=sha256 freshness=60} "
                               "crl={source={url=http://127.0.0.1:9/ca.crl} critical=false}");
    EXPECT_STREQ(ntwk_get_transport_url(sp.ocsp_signer->transport), "http://127.0.0.1:9/ocsp");
    EXPECT_EQ(sp.ocsp_signer->critical, 1);
    EXPECT_EQ(sp.ocsp_signer->nonce, 0);
    EXPECT_EQ(sp.ocsp_signer->hash, 2);
    EXPECT_EQ(sp.ocsp_signer->freshness, 60);
    EXPECT_EQ(sp.ocsp_signer->transport->auth.method, NTWK_AUTH_BASIC);
    ASSERT_NE(sp.ocsp_chain->transport, nullptr);
    // The chain receives its own transport object, with the timeout copied, but without the URL
    // and with authentication reset to any.
    EXPECT_NE(sp.ocsp_chain->transport, sp.ocsp_signer->transport);
    EXPECT_EQ(ntwk_get_transport_url(sp.ocsp_chain->transport), nullptr);
    EXPECT_EQ(sp.ocsp_chain->transport->timeout, 700);
    EXPECT_EQ(sp.ocsp_chain->transport->auth.method, NTWK_AUTH_ANY);
    EXPECT_EQ(sp.ocsp_chain->critical, 0);
    EXPECT_EQ(sp.ocsp_chain->nonce, 0);
    EXPECT_EQ(sp.ocsp_chain->hash, 2);
    // Freshness is not shared: the chain keeps the default of 1440, while the signer uses the 60
    // from the list.
    EXPECT_EQ(sp.ocsp_chain->freshness, 1440);
    EXPECT_STREQ(ntwk_get_transport_url(sp.crl_signer->transport), "http://127.0.0.1:9/ca.crl");
    EXPECT_EQ(sp.crl_signer->critical, 0);
    ASSERT_NE(sp.crl_chain->transport, nullptr);
    EXPECT_EQ(ntwk_get_transport_url(sp.crl_chain->transport), nullptr);
    EXPECT_EQ(sp.crl_chain->transport->auth.method, NTWK_AUTH_ANY);

    /* a local CRL file has no transport to copy */
    parse_ok(std::string(id) + "crl={filename=/tmp/ca.crl}");
    EXPECT_STREQ(sp.crl_signer->file, "/tmp/ca.crl");
    // A local CRL file replaces the signer's transport; the chain still receives a transport with
    // no file.
    EXPECT_EQ(sp.crl_signer->transport, nullptr);
    EXPECT_EQ(sp.crl_signer->critical, 1);
    ASSERT_NE(sp.crl_chain->transport, nullptr);
    EXPECT_EQ(sp.crl_chain->file, nullptr);
    EXPECT_EQ(sp.crl_chain->critical, 0);

    struct Case {
        std::string optlist;
        int errnum;
        const char *text;
    } cases[] = {
        {std::string(id) + "ocsp={hash=sha256}", 5222,
         "Hash algorithm 'sha256' for OCSP request requires option 'conformance=extended'"},
        {std::string(id) + "crl={filename=a.crl source={url=http://x/}}", 1450,
         "Option 'source' must not be combined with option 'filename'"},
        {std::string(id) + "ocsp={source={url=http://x/ password=Zq9pw} bogus}", 1400, "Unknown option 'bogus'"},
        {std::string(id) + "crl={source={proxy={password=Zq9pw}}}", 1428, "Required option 'url' is missing"},
        {std::string(id) + "crl={source={proxy={url=http://p password=Zq9pw bogus}}}", 1400, "Unknown option '****'"},
        {std::string(id) + "crl={source={proxy={url=http://p password={Zq9pw} bogus}}}", 1400,
         "Unknown option 'bogus'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.optlist);
        EXPECT_EQ(prepare(c.optlist), -2);
        EXPECT_EQ(errnum, c.errnum) << msg;
        EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
        EXPECT_EQ(msg.find("Zq9"), std::string::npos) << msg;
        // The blocks must be emptied again after each raising row.
        expect_reset();
        EXPECT_EQ(p->sig.sp.ocsp_signer->transport, nullptr);
        EXPECT_EQ(p->sig.sp.crl_signer->transport, nullptr);
    }
}

/* The OCSP and CRL sub-lists fill one block each. */
class ZvxSignBlocks : public ZvxSign {
  protected:
    void TearDown() override
    {
        // The blocks are freed while p, which owns core, still exists; the base TearDown deletes p
        // afterwards.
        ds_ocsp_cleanup_opts(p->core, &ocsp);
        ds_crl_cleanup_opts(p->core, &crl);
        ZvxSign::TearDown();
    }
    /* Fills the block under a try level; 0, or the number of the error raised. */
    int fill(bool isocsp, const char *optlist, int critical)
    {
        // The sub-list functions are called under the core's own try level and not under the
        // library object's, so an error is returned here as a number instead of spending the
        // object.
        vkc_core *core = p->core;
        VKC_TRY(core)
        {
            // critical is the value used when the list does not set critical: a fill with 0 leaves
            // 0, a fill with 1 gives 1 unless the list says false.
            if (isocsp)
                zvx_get_ocsp_opts(p, &ocsp, optlist, critical);
            else
                zvx_get_crl_opts(p, &crl, optlist, critical);
        }
        // On an error the text is kept in msg and its number returned; 0 means the block was
        // filled.
        if (VKC_CATCH(core)) {
            msg = vkc_get_errmsg(core);
            return vkc_get_errnum(core);
        }
        return 0;
    }
    // Left uninitialized by the fixture; each test initializes both blocks before filling them,
    // because TearDown cleans up both.
    ds_ocsp_opts ocsp;
    ds_crl_opts crl;
};

TEST_F(ZvxSignBlocks, OcspList)
{
    ds_ocsp_init_opts(&ocsp);
    ds_crl_init_opts(&crl);
    // An empty source still creates an OCSP transport, without a URL, and the remaining fields
    // take their defaults.
    ASSERT_EQ(fill(true, "source={}", 0), 0) << msg;
    ASSERT_NE(ocsp.transport, nullptr);
    EXPECT_EQ(ocsp.transport->purpose, NTWK_PURPOSE_OCSP);
    EXPECT_STREQ(ntwk_get_purpose(ocsp.transport), "OCSP");
    EXPECT_EQ(ntwk_get_transport_url(ocsp.transport), nullptr);
    EXPECT_EQ(ocsp.critical, 0);
    EXPECT_EQ(ocsp.nonce, 1);
    EXPECT_EQ(ocsp.hash, 1);
    EXPECT_EQ(ocsp.freshness, 1440);
    EXPECT_EQ(ocsp.maxclockskew, 5);

    // The same block is filled a second time; the later values replace the earlier ones.
    ASSERT_EQ(fill(true, "source={url=http://127.0.0.1:9/ocsp} nonce=false freshness=10 maxclockskew=1 hash=sha1", 1),
              0)
        << msg;
    EXPECT_STREQ(ntwk_get_transport_url(ocsp.transport), "http://127.0.0.1:9/ocsp");
    EXPECT_EQ(ocsp.critical, 1);
    EXPECT_EQ(ocsp.nonce, 0);
    EXPECT_EQ(ocsp.freshness, 10);
    EXPECT_EQ(ocsp.maxclockskew, 1);
    // An explicit critical=false overrides the default of 1 passed in.
    ASSERT_EQ(fill(true, "critical=false", 1), 0) << msg;
    EXPECT_EQ(ocsp.critical, 0);

    // conformance is still at its default of 0, so sha256 is refused.
    EXPECT_EQ(fill(true, "hash=sha256", 1), 5222);
    EXPECT_EQ(msg, "Hash algorithm 'sha256' for OCSP request requires option 'conformance=extended'");
}

TEST_F(ZvxSignBlocks, OcspHashNeedsExtendedConformance)
{
    ds_ocsp_init_opts(&ocsp);
    ds_crl_init_opts(&crl);
    std::string log = dir + "/warn.log";
    ZORV_set_option(p, ("logging={filename={" + log + "} classes={warning=1}}").c_str());
    // The conformance field is set directly to the extended value, so sha384 is accepted and only
    // a warning is written.
    p->sig.sp.conformance = 1;
    ASSERT_EQ(fill(true, "hash=sha384", 1), 0) << msg;
    EXPECT_EQ(ocsp.hash, 3);
    ZORV_set_option(p, "logging={disable=true}");
    EXPECT_NE(zt::slurp(log).find("Hash function 'sha384' for OCSP responses is not supported in Acrobat DC and below"),
              std::string::npos);
}

TEST_F(ZvxSignBlocks, CrlList)
{
    ds_ocsp_init_opts(&ocsp);
    ds_crl_init_opts(&crl);
    ASSERT_EQ(fill(false, "source={}", 0), 0) << msg;
    ASSERT_NE(crl.transport, nullptr);
    EXPECT_EQ(crl.transport->purpose, NTWK_PURPOSE_CRL);
    EXPECT_STREQ(ntwk_get_purpose(crl.transport), "CRL");
    EXPECT_EQ(crl.critical, 0);
    EXPECT_EQ(crl.file, nullptr);
    ASSERT_EQ(fill(false, "source={url=file:///tmp/x.crl} critical=true", 0), 0) << msg;
    EXPECT_STREQ(ntwk_get_transport_url(crl.transport), "file:///tmp/x.crl");
    EXPECT_EQ(crl.critical, 1);
    // Cleaned and initialized again so that the next fill starts from an empty block.
    ds_crl_cleanup_opts(p->core, &crl);
    ds_crl_init_opts(&crl);

    // A file name with no source leaves the transport null and takes critical from the argument.
    ASSERT_EQ(fill(false, "filename=/tmp/local.crl", 1), 0) << msg;
    EXPECT_STREQ(crl.file, "/tmp/local.crl");
    EXPECT_EQ(crl.transport, nullptr);
    EXPECT_EQ(crl.critical, 1);
    ds_crl_cleanup_opts(p->core, &crl);
    ds_crl_init_opts(&crl);

    // Giving both a file and a source raises 1450 even on a fresh block.
    EXPECT_EQ(fill(false, "filename=/tmp/local.crl source={url=http://x/}", 1), 1450);
    EXPECT_EQ(msg, "Option 'source' must not be combined with option 'filename'");
}

TEST_F(ZvxSign, SecretsAreMaskedInTheCallLog)
{
    std::string log = dir + "/call.log";
    // The api class at level 2 logs the calls together with their option lists.
    ZORV_set_option(p, ("logging={filename={" + log + "} classes={api=2}}").c_str());
    zt::spit(dir + "/pw.txt", "Zq9FilePassword\n");
    parse_ok("digitalid={filename=id.p12} password={Zq9OptPassword} reason=visible");
    // The password file's content must not reach the log either; the path is in braces so it is
    // kept as one value.
    parse_ok("engine=pkcs#11 digitalid={filename=m.so} passwordfile={" + dir + "/pw.txt}");
    ZORV_set_option(p, "logging={disable=true}");
    std::string text = zt::slurp(log);
    EXPECT_NE(text.find("reason=visible"), std::string::npos) << text;
    // Non-secret values stay readable in the log, while no part of either password appears.
    EXPECT_EQ(text.find("Zq9"), std::string::npos) << text;
}

} // namespace
