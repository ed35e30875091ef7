/* Signed output end to end: ZORV_prepare_signature with PKCS#12 signers
 * made by the openssl tool, then ZORV_create_document in update mode over a
 * corpus file.  Judged by pdfsig (the test CA trusted through an NSS
 * database), openssl cms -verify over the byte ranges, cmp of the input
 * bytes and qpdf --check; CMS and CAdES, RSA PKCS#1, RSA-PSS and ECDSA, and
 * a reservation too small for the signature. */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "zvx_api.h"
#include "zvx_signer_fixture.h"
#include "test_support.h"
#include "pdf_fixture.h"

namespace {

const char kInput[] = "normal/pdfbox__PDSquareAnnotationTest.pdf";

class SignedOutput : public ::testing::Test {
  protected:
    static std::string nssdir, ecsigner, why;

    static void SetUpTestSuite()
    {
        const zt::Signers &s = zt::signers();
        if (!s.ok) {
            why = s.error;
            return;
        }
        const std::string d = s.dir;
        /* An ECDSA P-256 signer of the same CA. */
        std::string out;
        bool ok = zt::run_rc("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                                 "ec.key -out " + d + "ec.csr -subj /CN=Eve\\ Ec -config " + d + "ca.cnf 2>&1",
                             &out) == 0 &&
                  zt::run_rc("openssl ca -batch -notext -config " + d + "ca.cnf -cert " + d + "ca.pem -keyfile " + d +
                                 "ca.key -in " + d + "ec.csr -out " + d + "ec.pem -days 30 -extensions signer 2>&1",
                             &out) == 0 &&
                  zt::run_rc("openssl pkcs12 -export -inkey " + d + "ec.key -in " + d + "ec.pem -certfile " + d +
                                 "ca.pem -out " + d + "ec.p12 -passout pass:" + s.password + " 2>&1",
                             &out) == 0;
        if (!ok) {
            why = "could not make the EC signer: " + out;
            return;
        }
        ecsigner = d + "ec.p12";
        if (zt::have_tool("certutil") && zt::have_tool("pdfsig")) {
            nssdir = d + "nss";
            ok = zt::run_rc("mkdir -p " + nssdir + " && certutil -N -d sql:" + nssdir + " --empty-password 2>&1", &out) == 0 &&
                 zt::run_rc("certutil -A -d sql:" + nssdir + " -n testca -t CT,C,C -i " + s.ca + " 2>&1", &out) == 0;
            if (!ok) nssdir.clear();
        }
    }

    void SetUp() override
    {
        if (!why.empty()) GTEST_SKIP() << why;
        input = std::string(ZORV_CORPUS_DIR) + "/" + kInput;
        if (zt::slurp(input).empty()) GTEST_SKIP() << "corpus file " << kInput << " is absent";
    }

    struct Run {
        int result = 0;
        int errnum = 0;
        std::string errmsg, out;
    };

    /* Prepares with the options and signs the input into name. */
    Run sign(const std::string &name, const std::string &options, const std::string &from = "")
    {
        const zt::Signers &s = zt::signers();
        const std::string source = from.empty() ? input : from;
        Run r;
        r.out = s.dir + name + ".pdf";
        ZORV *p = ZORV_new();
        EXPECT_NE(p, nullptr);
        if (p == NULL) return r;
        ZORV_TRY(p)
        {
            int doc = ZORV_open_document(p, source.c_str(), 0, "");
            EXPECT_EQ(doc, 0) << ZORV_get_errmsg(p);
            int prep = ZORV_prepare_signature(p, options.c_str());
            EXPECT_EQ(prep, 1) << ZORV_get_errmsg(p);
            r.result = ZORV_create_document(p, r.out.c_str(), 0, "input=0");
            if (r.result != 1) {
                r.errnum = ZORV_get_errnum(p);
                r.errmsg = ZORV_get_errmsg(p);
            }
        }
        ZORV_CATCH(p)
        {
            r.result = -2;
            r.errnum = ZORV_get_errnum(p);
            r.errmsg = ZORV_get_errmsg(p);
        }
        ZORV_delete(p);
        return r;
    }

    static std::string id(const std::string &file)
    {
        return "digitalid={filename={" + file + "}} password={" + zt::signers().password + "} rootcertfile={" +
               zt::signers().ca + "} ";
    }
    /* Without trusted roots: the CA of the PKCS#12 file completes the
     * chain (formal validation), so that it has a certificate for the DSS. */
    static std::string untrusted_id(const std::string &file)
    {
        return "digitalid={filename={" + file + "}} password={" + zt::signers().password + "} ";
    }

    /* /Contents of the last signature as DER (cut at the DER length: a
     * signature may end in a zero byte like the padding), and the signed
     * bytes. */
    static void split_signature(const std::string &pdf, std::string *der, std::string *data)
    {
        size_t at = pdf.rfind("/ByteRange[");
        ASSERT_NE(at, std::string::npos);
        long long br[4];
        const char *c = pdf.c_str() + at + 11;
        for (long long &v : br) {
            char *end;
            v = strtoll(c, &end, 10);
            c = end;
        }
        ASSERT_EQ(br[2] + br[3], (long long) pdf.size());
        ASSERT_TRUE(zt::split_signature(pdf, data, der));
    }

    void check_signed(const Run &r, const std::string &name, const std::string &from = "", int sigs = 1,
                      bool update = true)
    {
        ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
        const zt::Signers &s = zt::signers();
        std::string in = zt::slurp(from.empty() ? input : from), pdf = zt::slurp(r.out);
        /* Update mode: the input bytes come first, unchanged. */
        if (update) {
            ASSERT_GT(pdf.size(), in.size());
            EXPECT_EQ(pdf.compare(0, in.size(), in), 0);
        }
        std::string der, data, out;
        split_signature(pdf, &der, &data);
        zt::spit(s.dir + name + ".p7s", der);
        zt::spit(s.dir + name + ".data", data);
        EXPECT_EQ(zt::run_rc("openssl cms -verify -binary -inform DER -in " + s.dir + name + ".p7s -content " + s.dir +
                                 name + ".data -CAfile " + s.ca + " -purpose any -out /dev/null 2>&1",
                             &out),
                  0)
            << out;
        std::string text;
        zt::run_judge("openssl cms -cmsout -print -inform DER -in " + s.dir + name + ".p7s", &text);
        EXPECT_EQ(text.find("signingTime"), std::string::npos);
        EXPECT_EQ(text.find("SMIMECapabilities"), std::string::npos);
        if (zt::have_tool("qpdf")) {
            std::string qerr;
            EXPECT_EQ(zt::run_judge("qpdf --check " + zt::quote(r.out), &out, &qerr), 0) << out << qerr;
        }
        if (zt::have_tool("pdfsig") && zt::have_tool("certutil")) {
            ASSERT_FALSE(nssdir.empty()) << "no NSS database";
            zt::run_judge("pdfsig -nssdir sql:" + nssdir + " " + r.out, &out);
            size_t valid = 0;
            for (size_t at = out.find("Signature is Valid."); at != std::string::npos;
                 at = out.find("Signature is Valid.", at + 1))
                valid++;
            EXPECT_EQ(valid, (size_t) sigs) << out;
            EXPECT_NE(out.find("Total document signed"), std::string::npos) << out;
            EXPECT_NE(out.find("Certificate is Trusted."), std::string::npos) << out;
        }
    }

    std::string input;
};
std::string SignedOutput::nssdir, SignedOutput::ecsigner, SignedOutput::why;

TEST_F(SignedOutput, SignaturesVerifyWithPdfsigAndOpenssl)
{
    const zt::Signers &s = zt::signers();
    struct {
        const char *name;
        std::string options;
        const char *subfilter;
    } cases[] = {
        {"cms", id(s.withca) + "sigtype=cms", "/adbe.pkcs7.detached"},
        {"cades", id(s.withca) + "sigtype=cades", "/ETSI.CAdES.detached"},
        {"pss", id(s.withca) + "sigtype=cms rsaencoding=pss", "/adbe.pkcs7.detached"},
        {"ecdsa", id(ecsigner) + "sigtype=cades", "/ETSI.CAdES.detached"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Run r = sign(c.name, c.options);
        check_signed(r, c.name);
        EXPECT_NE(zt::slurp(r.out).find(c.subfilter), std::string::npos);
    }
}

/* Object numbers of a DSS member array in the last DSS of a file, or in
 * the text of a DSS dictionary. */
std::vector<long> dss_refs(const std::string &pdf, const std::string &member, bool dictionary = false)
{
    std::vector<long> v;
    size_t at = dictionary ? 0 : pdf.rfind("/DSS");
    if (at == std::string::npos) return v;
    std::smatch m;
    std::string rest = pdf.substr(at);
    if (!std::regex_search(rest, m, std::regex("/" + member + "\\s*\\[([^\\]]*)\\]"))) return v;
    std::string refs = m[1];
    std::regex ref("(\\d+)\\s+\\d+\\s+R");
    for (std::sregex_iterator it(refs.begin(), refs.end(), ref), end; it != end; ++it) v.push_back(std::stol((*it)[1]));
    return v;
}

TEST_F(SignedOutput, CadesChainGoesToTheDssOnceForTwoSignatures)
{
    const zt::Signers &s = zt::signers();
    Run first = sign("dss1", untrusted_id(s.withca) + "sigtype=cades");
    check_signed(first, "dss1");
    std::string pdf = zt::slurp(first.out);
    std::vector<long> certs = dss_refs(pdf, "Certs");
    ASSERT_EQ(certs.size(), 1u) << "the CA certificate";
    if (zt::have_tool("qpdf")) {
        std::string der, out;
        zt::run_rc("qpdf --show-object=" + std::to_string(certs[0]) + " --filtered-stream-data " + first.out, &der);
        zt::spit(s.dir + "dsscert.der", der);
        std::string err;
        EXPECT_EQ(zt::run_judge("openssl x509 -inform DER -in " + s.dir + "dsscert.der -noout -subject", &out, &err),
                  0)
            << err;
        EXPECT_NE(out.find("Test Root CA"), std::string::npos) << out;
    }
    /* A second signature with the same chain references the same object. */
    Run second = sign("dss2", untrusted_id(s.withca) + "sigtype=cades", first.out);
    check_signed(second, "dss2", first.out, 2);
    EXPECT_EQ(dss_refs(zt::slurp(second.out), "Certs"), certs);
    /* CMS signatures keep the chain inside the signature: no DSS. */
    Run cms = sign("nodss", untrusted_id(s.withca) + "sigtype=cms");
    check_signed(cms, "nodss");
    EXPECT_EQ(zt::slurp(cms.out).find("/DSS"), std::string::npos);
}

TEST_F(SignedOutput, IndirectInputDssIsRewrittenWithItsEntries)
{
    const std::string signed_in = std::string(ZORV_CORPUS_DIR) + "/signed/pdfcpu__testPAdES_BLT.pdf";
    if (zt::slurp(signed_in).empty()) GTEST_SKIP() << "corpus file pdfcpu__testPAdES_BLT.pdf is absent";
    const zt::Signers &s = zt::signers();
    /* The input's DSS is object 27 with five certificates and three OCSP
     * responses. */
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    std::string dss;
    zt::run_rc("qpdf --show-object=27 " + signed_in, &dss);
    std::vector<long> certs = dss_refs(dss, "Certs", true);
    std::vector<long> ocsps = dss_refs(dss, "OCSPs", true);
    ASSERT_EQ(certs.size(), 5u);
    Run r = sign("blt", untrusted_id(s.withca) + "sigtype=cades", signed_in);
    check_signed(r, "blt", signed_in, 2); /* the earlier signature stays valid */
    std::string pdf = zt::slurp(r.out);
    std::string tail = pdf.substr(zt::slurp(signed_in).size());
    EXPECT_NE(tail.find("\n27 0 obj"), std::string::npos) << "the DSS object again";
    EXPECT_NE(tail.find("/DSS 27 0 R"), std::string::npos);
    std::vector<long> now = dss_refs(pdf, "Certs");
    ASSERT_EQ(now.size(), certs.size() + 1);
    for (long n : certs) EXPECT_NE(std::find(now.begin(), now.end(), n), now.end()) << n;
    EXPECT_EQ(dss_refs(pdf, "OCSPs"), ocsps);
}

TEST_F(SignedOutput, InlineInputDssKeepsItsEntriesAndVri)
{
    const zt::Signers &s = zt::signers();
    /* An input whose inline DSS holds another certificate and a /VRI. */
    std::string der;
    zt::run_rc("openssl x509 -in " + s.dir + "self.pem -outform DER", &der);
    ASSERT_FALSE(der.empty());
    const std::string in = s.dir + "vri-in.pdf";
    zt::spit(in, zt::make_pdf({"<< /Type /Catalog /Pages 2 0 R /DSS << /Certs [4 0 R] /VRI << /ABCDEF0123 << /Cert "
                               "[4 0 R] >> >> >> >>",
                               "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                               zt::stream_obj("", der)}));
    Run r = sign("vri", untrusted_id(s.withca) + "sigtype=cades", in);
    check_signed(r, "vri", in);
    std::string tail = zt::slurp(r.out).substr(zt::slurp(in).size());
    std::vector<long> certs = dss_refs(tail, "Certs");
    ASSERT_EQ(certs.size(), 2u) << tail.substr(0, 2000);
    EXPECT_EQ(certs[0], 4); /* the input's certificate, then the CA */
    EXPECT_NE(tail.find("/VRI<</ABCDEF0123<</Cert[4 0 R]>>>>"), std::string::npos) << tail.substr(0, 3000);
}

TEST_F(SignedOutput, RewrittenDocumentCarriesSignatureAndDss)
{
    const zt::Signers &s = zt::signers();
    Run r = sign("rewrite", untrusted_id(s.withca) + "sigtype=cades update=false");
    check_signed(r, "rewrite", "", 1, false);
    std::string pdf = zt::slurp(r.out);
    EXPECT_EQ(dss_refs(pdf, "Certs").size(), 1u);
}

TEST_F(SignedOutput, TooSmallReservationFails)
{
    Run r = sign("small", id(zt::signers().withca) + "sigtype=cms cmssize=1000");
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.errnum, 11010) << r.errmsg;
    EXPECT_NE(r.errmsg.find("reserved 1000 bytes"), std::string::npos) << r.errmsg;
}

/* A signing that fails after its output was written (the reservation is
 * too small), in update and in rewrite mode: the file it made goes, a
 * link named as output stays and its target holds no partial PDF, and a
 * device stays a device (root only: a null device in the scratch folder). */
TEST_F(SignedOutput, FailedSigningRemovesOnlyWhatItWrote)
{
    const zt::Signers &s = zt::signers();
    bool device_skipped = false;
    for (bool update : {true, false}) {
        for (zt::OutputKind kind : {zt::OUT_NEW, zt::OUT_LINK, zt::OUT_DEVICE}) {
            std::string name = (update ? "gone-update-" : "gone-rewrite-") + std::to_string(kind);
            std::string out = s.dir + name + ".pdf", target = out + ".target";
            SCOPED_TRACE(name);
            int made = zt::make_output_name(kind, out, target);
            ASSERT_NE(made, -1) << strerror(errno);
            if (made == 0) {
                device_skipped = true;
                continue;
            }
            Run r = sign(name, id(s.withca) + "sigtype=cms cmssize=1000 update=" + (update ? "true" : "false"));
            EXPECT_EQ(r.result, -1) << r.errmsg;
            struct stat st;
            bool there = lstat(out.c_str(), &st) == 0;
            if (kind == zt::OUT_NEW) {
                EXPECT_FALSE(there);
            } else if (kind == zt::OUT_LINK) {
                EXPECT_TRUE(there && S_ISLNK(st.st_mode));
                EXPECT_EQ(zt::slurp(target).find("%PDF"), std::string::npos);
            } else {
                EXPECT_TRUE(there && S_ISCHR(st.st_mode));
            }
        }
    }
    if (device_skipped) GTEST_SKIP() << "device rows skipped: mknod needs root";
}

/* A signing whose output cannot be written whole, in update mode and in
 * rewrite mode with a DSS: in a child whose files cannot grow past a limit
 * within the output's last block (at the close or at the flush before
 * the signature is read back) or half of its size, the job fails
 * with the write's own 1057 and the system's cause, not with a seek or
 * read error that follows it, and no file stays under the output's name. */
TEST_F(SignedOutput, WriteThatFailsAtAnyPointFailsTheSigning)
{
    const zt::Signers &s = zt::signers();
    struct Road {
        const char *name;
        std::string options;
    } roads[] = {
        {"cut-update", id(s.withca) + "sigtype=cms update=true"},
        {"cut-rewrite", untrusted_id(s.withca) + "sigtype=cades update=false"},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.name);
        Run whole = sign(road.name, road.options);
        ASSERT_EQ(whole.result, 1) << whole.errnum << " " << whole.errmsg;
        long long size = (long long) zt::slurp(whole.out).size();
        for (long long limit : {zt::last_block_limit(size), size / 2}) {
            SCOPED_TRACE(limit);
            unlink(whole.out.c_str());
            std::string answer = zt::with_file_limit(limit, [&] {
                Run r = sign(road.name, road.options);
                return std::to_string(r.result) + " " + std::to_string(r.errnum) + " " + r.errmsg;
            });
            EXPECT_EQ(answer.compare(0, 8, "-1 1057 "), 0) << answer;
            EXPECT_NE(answer.find("Error writing data to file '" + whole.out + "'"), std::string::npos) << answer;
            EXPECT_NE(answer.find(strerror(EFBIG)), std::string::npos) << answer;
            struct stat st;
            EXPECT_NE(lstat(whole.out.c_str(), &st), 0);
        }
    }
}

} // namespace
