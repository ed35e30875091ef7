/* The task part of README.md ("Tasks from the command line") run as
 * written: its indented command blocks are taken from the README itself, so
 * that the README cannot drift from the example hosts and the library.
 * They run in one bash (with -e and pipefail) in a temporary folder that
 * links build/, examples/ and scripts/ of this tree; TSA_URL and TSA_ROOT
 * point at a loopback time-stamp authority.  qpdf, pdfinfo, pdfsig and the
 * openssl tool judge the files the commands wrote, next to the checks the
 * README runs itself.  Also the example signer on a SoftHSM2 token and its
 * one-line error report. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "api/zvx_signer_fixture.h"
#include "loopback_server.h"
#include "pdf_fixture.h"
#include "sign/ds_softhsm.h"
#include "sign/tsa_fixture.h"
#include "test_support.h"

namespace {

// The heading that starts the README part these tests read.
const char kPart[] = "## Tasks from the command line";

/* The sections of the README's task part in order, each with the commands
 * of its indented blocks (blank lines inside a block kept). */
struct Section {
    // heading is the text after "### ". commands holds the block lines with their four-space
    // indent removed. blocks counts the separate indented blocks.
    std::string heading;
    std::string commands;
    int blocks = 0;
};

std::vector<Section> task_sections(const std::string &readme)
{
    std::vector<Section> sections;
    // The heading must be followed by a newline, so a longer heading that only starts with the
    // same text does not match.
    size_t start = readme.find(std::string(kPart) + "\n");
    if (start == std::string::npos) return sections;
    // "\n## " ends the part at the next level-two heading. "\n### " does not match, because its
    // third character is '#' and not a space.
    size_t end = readme.find("\n## ", start + 1);
    std::string part = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool in_block = false;
    std::string pending_blank;
    size_t at = 0;
    while (at < part.size()) {
        size_t nl = part.find('\n', at);
        std::string line = part.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? part.size() : nl + 1;
        // A "### " line starts a new section and closes any open block.
        if (line.rfind("### ", 0) == 0) {
            sections.push_back(Section{line.substr(4), "", 0});
            in_block = false;
        } else if (line.rfind("    ", 0) == 0 && !sections.empty()) {
            if (!in_block) sections.back().blocks++;
            // Blank lines held back inside a block are added only when another command line
            // follows, so trailing blanks are dropped.
            sections.back().commands += pending_blank + line.substr(4) + "\n";
            pending_blank.clear();
            in_block = true;
        } else if (line.find_first_not_of(" \t") == std::string::npos) {
            // Blank lines outside a block are dropped.
            if (in_block) pending_blank += "\n";
        } else {
            // Any other prose line ends the block and forgets the held blanks.
            in_block = false;
            pending_blank.clear();
        }
    }
    return sections;
}

/* The loopback time-stamp authority of one test: its PKI in dir, its
 * server stopped when the object goes. */
struct Authority {
    // The PKI is made in the given folder. When it fails, ok stays false and the server is never
    // started.
    tsa::TsaPki pki;
    std::mutex mu;
    int seq = 0;
    int stamped = 0;
    bool ok = false;
    // Members are destroyed in reverse order of declaration, so srv goes first and its handler
    // cannot use pki or mu after they are gone.
    zt::LoopbackServer srv; /* last: stopped before the rest goes */

    explicit Authority(const std::string &dir)
    {
        pki = tsa::make_tsa_pki(dir);
        if (!pki.ok) return;
        srv.max_requests = 16;
        // The handler runs on the server's side, so seq and stamped are changed only under mu.
        // Every request takes a serial number, even ones that are then refused.
        srv.handler = [this](const zt::HttpRequest &req) {
            int n;
            {
                std::lock_guard<std::mutex> lock(mu);
                n = ++seq;
            }
            // Only /tsa is served; any other target gets 404.
            if (req.target != "/tsa") return zt::HttpResponse::status_only(404, "Not Found");
            std::string reply = tsa::tsa_reply(pki, req.body, tsa::Tsa::Good, n);
            // An empty reply from the PKI becomes a 500 and is not counted as a stamp.
            if (reply.empty()) return zt::HttpResponse::status_only(500, "Internal Server Error");
            std::lock_guard<std::mutex> lock(mu);
            stamped++;
            return zt::HttpResponse::ok("application/timestamp-reply", reply);
        };
        ok = srv.start();
    }
    int stamps()
    {
        std::lock_guard<std::mutex> lock(mu);
        return stamped;
    }
};

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search restarts one byte after each hit, so overlapping occurrences are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

/* The numbers of the host's line "contents:   N bytes reserved, M used"
 * (the last one in the text). */
bool contents_line(const std::string &text, long *reserved, long *used)
{
    // rfind picks the last "contents:" line. The result is true only if both numbers were read.
    size_t at = text.rfind("contents:");
    return at != std::string::npos && sscanf(text.c_str() + at, "contents: %ld bytes reserved, %ld used", reserved, used) == 2;
}

std::string need_tools()
{
    // Returns the first tool that is missing, or an empty string when all of them are present.
    for (const char *t : {"bash", "qpdf", "pdfinfo", "pdfsig", "openssl", "python3"})
        if (!zt::have_tool(t)) return std::string(t) + " is not installed";
    return "";
}

/* A work folder that sees the build, the examples and the scripts of this
 * tree under the names the README uses. */
void link_tree(const std::string &dir)
{
    // The three links are chained with &&, so later links are not made once one fails.
    zt::run("ln -s " + zt::quote(ZORV_BINARY_DIR) + " " + zt::quote(dir + "/build") + " && ln -s " +
            zt::quote(std::string(ZORV_SOURCE_DIR) + "/examples") + " " + zt::quote(dir + "/examples") +
            " && ln -s " + zt::quote(std::string(ZORV_SOURCE_DIR) + "/scripts") + " " + zt::quote(dir + "/scripts"));
}

}  // namespace

TEST(ReadmeTasks, EverySectionHasCommands)
{
    std::vector<Section> sections = task_sections(zt::slurp(std::string(ZORV_SOURCE_DIR) + "/README.md"));
    std::map<std::string, int> blocks;
    // A heading that appears twice keeps only its last block count.
    for (const Section &s : sections) blocks[s.heading] = s.blocks;
    for (const char *h : {"Optimize", "Query", "A throw-away test certificate", "Sign",
                          "Time stamp and long-term validation data", "Encrypt for recipients"}) {
        SCOPED_TRACE(h);
        // Each of the six headings must exist and have at least one command block.
        ASSERT_EQ(blocks.count(h), 1u) << "README.md has no section '### " << h << "' under '" << kPart << "'";
        EXPECT_GE(blocks[h], 1);
    }
}

TEST(ReadmeTasks, CommandsRunAsWrittenAndTheirOutputChecks)
{
    std::string missing = need_tools();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::vector<Section> sections = task_sections(zt::slurp(std::string(ZORV_SOURCE_DIR) + "/README.md"));
    ASSERT_FALSE(sections.empty());

    zt::TempDir work("zorv_readme_");
    ASSERT_FALSE(work.path.empty());
    const std::string w = work.path;
    // The authority's PKI and the command run get separate folders, so the PKI files do not mix
    // with what the README writes.
    zt::run("mkdir " + zt::quote(w + "/tsa") + " " + zt::quote(w + "/run"));
    Authority tsa(w + "/tsa");
    ASSERT_TRUE(tsa.ok) << "loopback time-stamp authority not made";
    const std::string run = w + "/run";
    link_tree(run);

    /* One script: a marker line before each section's commands. */
    std::string script;
    // The echoed marker lets the combined stdout be cut back into each section's output.
    for (const Section &s : sections) script += "echo '@@ " + s.heading + "'\n" + s.commands;
    zt::spit(w + "/readme.sh", script);
    std::string out;
    // bash -e with pipefail stops at the first failing command, including one inside a pipe.
    // stderr goes to a file so it can be shown apart from stdout.
    int rc = zt::run_rc("(cd " + zt::quote(run) + " && TSA_URL=" + zt::quote(tsa.srv.url("/tsa")) +
                            " TSA_ROOT=" + zt::quote(tsa.pki.cafile) + " bash -eo pipefail " +
                            zt::quote(w + "/readme.sh") + " 2>" + zt::quote(w + "/stderr.txt") + ")",
                        &out);
    ASSERT_EQ(rc, 0) << "a README command failed; output:\n" << out << "\nerrors:\n" << zt::slurp(w + "/stderr.txt");

    std::map<std::string, std::string> said; /* output of each section */
    for (size_t i = 0; i < sections.size(); i++) {
        std::string marker = "@@ " + sections[i].heading + "\n";
        size_t at = out.find(marker);
        ASSERT_NE(at, std::string::npos) << marker;
        at += marker.size();
        // A section's output runs from its marker to the next section's marker, and the last one
        // runs to the end of the output.
        size_t end = i + 1 < sections.size() ? out.find("@@ " + sections[i + 1].heading + "\n", at) : out.size();
        said[sections[i].heading] = out.substr(at, end - at);
    }
    // The folder where the README commands write their files, relative to the run folder.
    const std::string o = run + "/out/";
    std::string tool;

    {
        SCOPED_TRACE("Optimize");
        const std::string &s = said["Optimize"];
        std::string pdf = o + "sample-linearized.pdf";
        EXPECT_EQ(zt::run_rc("qpdf --check " + zt::quote(pdf), &tool), 0) << tool;
        EXPECT_EQ(zt::run_rc("qpdf --check-linearization " + zt::quote(pdf), &tool), 0) << tool;
        EXPECT_NE(tool.find("no linearization errors"), std::string::npos) << tool;
        // The optimized file must be smaller than the sample it came from.
        EXPECT_LT(zt::slurp(pdf).size(), zt::slurp(std::string(ZORV_SOURCE_DIR) + "/examples/sample.pdf").size());
        EXPECT_NE(s.find(" duplicates merged"), std::string::npos) << s;
    }
    {
        SCOPED_TRACE("Query");
        const std::string &s = said["Query"];
        ASSERT_EQ(zt::run_rc("pdfinfo " + zt::quote(std::string(ZORV_SOURCE_DIR) + "/examples/sample.pdf"), &tool), 0);
        int pages = 0;
        double pw = 0, ph = 0;
        size_t at = tool.find("Pages:");
        ASSERT_NE(at, std::string::npos) << tool;
        // 6 is the length of "Pages:".
        pages = atoi(tool.c_str() + at + 6);
        at = tool.find("Page size:");
        ASSERT_NE(at, std::string::npos) << tool;
        ASSERT_EQ(sscanf(tool.c_str() + at, "Page size: %lf x %lf", &pw, &ph), 2) << tool;
        EXPECT_NE(s.find("length:pages\tprefix\t" + std::to_string(pages) + "\n"), std::string::npos) << s;
        /* Both forms of the version the README explains. */
        at = tool.find("PDF version:");
        ASSERT_NE(at, std::string::npos) << tool;
        // 12 is the length of "PDF version:". Leading spaces are trimmed next.
        std::string version = tool.substr(at + 12, tool.find('\n', at) - at - 12);
        version.erase(0, version.find_first_not_of(' '));
        EXPECT_NE(s.find("pdfversionstring\tstring\t" + version + "\n"), std::string::npos) << s;
        std::string digits = version;
        // The numeric form drops the dot, so "1.7" would become "17".
        digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
        EXPECT_NE(s.find("pdfversion\tnumber\t" + digits + "\n"), std::string::npos) << s;
        char line[128];
        // %g prints a whole width such as 612 without decimals, matching the host's number output.
        snprintf(line, sizeof line, "pages[0]/width\tnumber\t%g\n", pw);
        EXPECT_NE(s.find(line), std::string::npos) << s;
        snprintf(line, sizeof line, "pages[0]/height\tnumber\t%g\n", ph);
        EXPECT_NE(s.find(line), std::string::npos) << s;
    }
    {
        SCOPED_TRACE("A throw-away test certificate");
        for (const char *who : {"alice", "bob"}) {
            // Each identity's certificate must verify against the CA, and its PKCS#12 file must
            // open with the password file.
            EXPECT_EQ(zt::run_rc("openssl verify -CAfile " + zt::quote(o + "ca.pem") + " " + zt::quote(o + who + ".pem"),
                                 &tool),
                      0)
                << tool;
            EXPECT_EQ(zt::run_rc("openssl pkcs12 -in " + zt::quote(o + who + ".p12") + " -passin file:" +
                                     zt::quote(o + "id.pwd") + " -nokeys -noout"),
                      0)
                << who;
        }
    }
    {
        SCOPED_TRACE("Sign");
        const std::string &s = said["Sign"];
        std::string pdf = o + "sample-signed-twice.pdf";
        EXPECT_EQ(zt::run_rc("qpdf --check " + zt::quote(pdf), &tool), 0) << tool;
        zt::run_rc("pdfsig -nocert " + zt::quote(pdf), &tool);
        // Exactly two valid signatures are expected, one of each type named below.
        EXPECT_EQ(count(tool, "Signature Validation: Signature is Valid."), 2u) << tool;
        EXPECT_NE(tool.find("Signature Type: ETSI.CAdES.detached"), std::string::npos) << tool;
        EXPECT_NE(tool.find("Signature Type: adbe.pkcs7.detached"), std::string::npos) << tool;
        EXPECT_NE(tool.find("Signature Field Name: Approval"), std::string::npos) << tool;
        EXPECT_NE(tool.find("Total document signed"), std::string::npos) << tool;
        // The first signature field must be reported exactly once.
        EXPECT_EQ(count(s, "field:      Signature1 (approval)\n"), 1u) << s;
        EXPECT_NE(s.find("field:      Approval (approval)\ntype:       adbe.pkcs7.detached\n"), std::string::npos) << s;
        /* The host's byte counts are those of the last signature. */
        std::string data, der;
        // split_signature takes the last signature, whose DER size must equal the host's used
        // count and fit within the reserved count.
        ASSERT_TRUE(zt::split_signature(zt::slurp(pdf), &data, &der));
        long reserved = 0, used = 0;
        ASSERT_TRUE(contents_line(s, &reserved, &used)) << s;
        EXPECT_EQ(used, (long)der.size());
        EXPECT_GE(reserved, used);
        /* The visible field: its widget has the rectangle asked for. */
        EXPECT_NE(zt::slurp(pdf).find("/Rect[380 40 560 120]"), std::string::npos);
    }
    {
        SCOPED_TRACE("Time stamp and long-term validation data");
        const std::string &s = said["Time stamp and long-term validation data"];
        std::string pdf = o + "sample-ltv.pdf";
        // At least one request must have been stamped by the loopback authority.
        EXPECT_GE(tsa.stamps(), 1);
        EXPECT_NE(s.find("time stamp: added\n"), std::string::npos) << s;
        EXPECT_NE(s.find("validation data: added to the document security store"), std::string::npos) << s;
        EXPECT_NE(s.find("id-smime-aa-timeStampToken"), std::string::npos) << s;
        /* What the README says pdfsig shows: a valid signature over the
         * revision before the security store's section. */
        EXPECT_NE(s.find("Signature Validation: Signature is Valid."), std::string::npos) << s;
        EXPECT_NE(s.find("Not total document signed"), std::string::npos) << s;
        EXPECT_EQ(zt::run_rc("qpdf --check " + zt::quote(pdf), &tool), 0) << tool;
        std::string bytes = zt::slurp(pdf), data, der, token, sigvalue;
        EXPECT_NE(bytes.find("/DSS"), std::string::npos);
        ASSERT_TRUE(zt::split_signature(bytes, &data, &der));
        // The token is taken from the signature, along with the signature value it stamps, and
        // openssl verifies the pair against the loopback CA.
        ASSERT_TRUE(tsa::token_of(der, &token, &sigvalue));
        zt::spit(w + "/token.der", token);
        zt::spit(w + "/stamped.bin", sigvalue);
        EXPECT_EQ(zt::run_rc("openssl ts -verify -token_in -in " + zt::quote(w + "/token.der") + " -data " +
                                 zt::quote(w + "/stamped.bin") + " -CAfile " + zt::quote(tsa.pki.cafile) +
                                 " -untrusted " + zt::quote(tsa.pki.tsacert),
                             &tool),
                  0)
            << tool;
    }
    {
        SCOPED_TRACE("Encrypt for recipients");
        const std::string &s = said["Encrypt for recipients"];
        EXPECT_NE(s.find("alice:  ff ff ff ff\n"), std::string::npos) << s;
        EXPECT_NE(s.find("bob:  ff ff ff e9\n"), std::string::npos) << s;
        EXPECT_NE(s.find("restrictions: noprint nocopy\n"), std::string::npos) << s;
        EXPECT_NE(s.find("read back:   algorithm 10, 2 recipients\n"), std::string::npos) << s;
        /* The envelopes: two, each opened by exactly one of the keys. */
        int opened = 0;
        // Each envelope is tried with each identity. Two successful pairs out of four are
        // expected, and no third envelope may exist.
        for (const char *env : {"envelope-1.der", "envelope-2.der"})
            for (const char *who : {"alice", "bob"})
                if (zt::run_rc("openssl cms -decrypt -binary -inform DER -in " + zt::quote(o + env) + " -recip " +
                                   zt::quote(o + who + ".pem") + " -inkey " + zt::quote(o + who + ".key") +
                                   " -out /dev/null") == 0)
                    opened++;
        EXPECT_EQ(opened, 2);
        EXPECT_NE(zt::run_rc("test -e " + zt::quote(o + "envelope-3.der")), 0);
    }
}

/* The example signer on a PKCS#11 token (SoftHSM2 made here), and a
 * library error reported as one numbered line. */
TEST(ReadmeTasks, SignerOnATokenAndErrorLine)
{
    std::string missing = need_tools();
    // Missing tools are reported first, then a missing SoftHSM2, then a signer identity that could
    // not be made.
    if (missing.empty()) missing = dst::softhsm_missing();
    if (missing.empty() && !zt::signers().ok) missing = zt::signers().error;
    if (!missing.empty()) GTEST_SKIP() << missing;
    const zt::Signers &id = zt::signers();
    zt::TempDir work("zorv_readme_token_");
    ASSERT_FALSE(work.path.empty());
    const std::string w = work.path + "/";
    // The token is labelled "example" with PIN 1234 and holds the signer's key and certificate
    // under the label "jane" and id 01.
    ASSERT_TRUE(dst::make_softhsm_token(work.path, "example", "1234",
                                        {{id.dir + "signer.key", id.dir + "signer.pem", "jane", "01"}}));
    zt::spit(w + "pin", "1234\n");
    const std::string sign = std::string(ZORV_BINARY_DIR) + "/zorv_sign";
    const std::string sample = std::string(ZORV_SOURCE_DIR) + "/examples/sample.pdf";
    std::string out;
    // The host signs with the token's key, found by its label, and the PIN comes from a file.
    ASSERT_EQ(zt::run_rc(zt::quote(sign) + " -pkcs11 " + dst::kSoftHsm + " -label jane -passwordfile " +
                             zt::quote(w + "pin") + " -sigtype cms -ltv none " + zt::quote(sample) + " " +
                             zt::quote(w + "token.pdf"),
                         &out),
              0)
        << out;
    EXPECT_NE(out.find("type:       adbe.pkcs7.detached\n"), std::string::npos) << out;
    std::string tool;
    zt::run_rc("pdfsig -nocert " + zt::quote(w + "token.pdf"), &tool);
    EXPECT_NE(tool.find("Signature is Valid."), std::string::npos) << tool;
    EXPECT_NE(tool.find("Jane Signer"), std::string::npos) << tool;

    /* A wrong password: exit status 1, one line naming the error number,
     * and the password nowhere in what the host printed. */
    zt::spit(w + "wrong", "not-the-password\n");
    int rc = zt::run_rc("(" + zt::quote(sign) + " -p12 " + zt::quote(id.withca) + " -passwordfile " +
                            zt::quote(w + "wrong") + " " + zt::quote(sample) + " " + zt::quote(w + "bad.pdf") + " 2>" +
                            zt::quote(w + "err.txt") + ")",
                        &out);
    std::string err = zt::slurp(w + "err.txt");
    // A wrong password must give exit status 1 and exactly one stderr line starting with the host
    // name, the error number and the function.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(count(err, "\n"), 1u) << err;
    EXPECT_EQ(err.rfind("zorv_sign: error 15004 in ZORV_prepare_signature: ", 0), 0u) << err;
    // The wrong password must not appear in stdout or stderr, and no output file may be left
    // behind.
    EXPECT_EQ((out + err).find("not-the-password"), std::string::npos);
    EXPECT_NE(zt::run_rc("test -e " + zt::quote(w + "bad.pdf")), 0);
    // SOFTHSM2_CONF is cleared so it does not reach later tests in this process.
    unsetenv("SOFTHSM2_CONF");
}

/* The example signer's report reads back the signature fields of its
 * input: a signature of another producer without /SubFilter is passed
 * over, and the new field is reported. */
TEST(ReadmeTasks, SignerReportsBesideAFieldWithoutSubFilter)
{
    std::string missing = need_tools();
    if (missing.empty() && !zt::signers().ok) missing = zt::signers().error;
    if (!missing.empty()) GTEST_SKIP() << missing;
    zt::TempDir work("zorv_readme_nosubfilter_");
    ASSERT_FALSE(work.path.empty());
    const std::string w = work.path + "/";
    // A one-page document with an old signature field "Old" whose signature dictionary has no
    // /SubFilter and carries a placeholder /ByteRange and /Contents.
    zt::spit(w + "in.pdf",
             zt::make_pdf({"<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[5 0 R]/SigFlags 3>>>>",
                           "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                           "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 4 0 R/Annots[5 0 R]>>",
                           zt::stream_obj("", "0.9 g 0 0 20 20 re f"),
                           "<</FT/Sig/T(Old)/Type/Annot/Subtype/Widget/Rect[0 0 0 0]/P 3 0 R/V 6 0 R>>",
                           "<</Type/Sig/Filter/Adobe.PPKLite/ByteRange[0 10 30 10]/Contents<3000>>>"}));
    zt::spit(w + "pw", zt::signers().password + "\n");
    const std::string sign = std::string(ZORV_BINARY_DIR) + "/zorv_sign";
    std::string out;
    // Time stamp, OCSP and CRL are all turned off, so the run needs no network service.
    EXPECT_EQ(zt::run_rc(zt::quote(sign) + " -p12 " + zt::quote(zt::signers().withca) + " -passwordfile " +
                             zt::quote(w + "pw") + " -ltv none -s \"timestamp=none ocsp=none crl=none\" " +
                             zt::quote(w + "in.pdf") + " " + zt::quote(w + "out.pdf") + " 2>&1",
                         &out),
              0)
        << out;
    EXPECT_NE(out.find("field:      Signature1 (approval)\n"), std::string::npos) << out;
    // The old field is passed over: the new field is reported and the word "error" appears nowhere
    // in the output.
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
}
