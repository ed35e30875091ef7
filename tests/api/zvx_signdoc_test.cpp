/* End-to-end signing through the exported functions with a PKCS#12 signer
 * made by openssl: CMS and CAdES signatures, as an incremental update and
 * in a rewrite, invisible and visible, verified by pdfsig and by openssl
 * cms over the byte ranges; the update keeps the input's bytes and qpdf
 * finds the output clean. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zorvlib.h"
#include "pdf_fixture.h"
#include "test_support.h"
#include "api/zvx_signer_fixture.h"

namespace {

using zt::make_pdf;
using zt::stream_obj;

/* The scratch folder, made on first use and removed when the program ends. */
std::string tmpdir()
{
    // Made once per program and shared by every test, so each signing run needs a distinct name or
    // it overwrites another run's files.
    static zt::TempDir dir("zorv_signdoc_");
    return dir.path;
}

std::string input_pdf()
{
    // A one-page 300 by 300 document with a small filled square. Its exact bytes are kept in
    // Signed::in, so that verify can compare them with the start of the output.
    return make_pdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                     "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 4 0 R>>",
                     stream_obj("", "0.9 g 0 0 20 20 re f")});
}

std::string visdoc_pdf()
{
    // The visible signature's appearance: a 100 by 50 page, the same size as the field rectangle
    // {100 100 200 150}, filled black.
    return make_pdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                     "<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 50]/Contents 4 0 R>>",
                     stream_obj("", "0 g 0 0 100 50 re f")});
}

// The outcome of one signing. result is 1 only after a successful ZORV_create_document; in is the
// input and out the file read back after the run.
struct Signed {
    int result = 0;
    std::string errmsg;
    std::string in, out;
};

Signed sign_doc(const std::string &name, const std::string &options, bool visible)
{
    Signed r;
    std::string in = tmpdir() + "/" + name + "-in.pdf", out = tmpdir() + "/" + name + ".pdf";
    r.in = input_pdf();
    zt::spit(in, r.in);
    ZORV *p = ZORV_new();
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return r;
    ZORV_TRY(p)
    {
        // The handle returned here is passed to ZORV_create_document as input=<doc>.
        int doc = ZORV_open_document(p, in.c_str(), 0, "");
        std::string field;
        if (visible) {
            std::string vpath = tmpdir() + "/" + name + "-vis.pdf";
            zt::spit(vpath, visdoc_pdf());
            // The second document's handle goes into the field option as visdoc.
            int vis = ZORV_open_document(p, vpath.c_str(), 0, "");
            field = " field={rect={100 100 200 150} visdoc=" + std::to_string(vis) + "}";
        }
        const zt::Signers &s = zt::signers();
        // The field option comes last; ltv=none and validate=formal are fixed for every run.
        std::string prep = "digitalid={filename={" + s.withca + "}} password={" + s.password +
                           "} rootcertfile={" + s.ca + "} validate=formal ltv=none " + options + field;
        // ZORV_create_document is called only after a successful prepare. Otherwise result stays 0
        // and verify fails with this message.
        if (ZORV_prepare_signature(p, prep.c_str()) != 1) {
            r.errmsg = std::string("prepare: ") + ZORV_get_errmsg(p);
        } else {
            r.result = ZORV_create_document(p, out.c_str(), 0, ("input=" + std::to_string(doc)).c_str());
            if (r.result != 1) r.errmsg = ZORV_get_errmsg(p);
        }
    }
    // An exception leaves result at 0, so the first assertion in verify reports this text.
    ZORV_CATCH(p) { r.errmsg = std::string("exception: ") + ZORV_get_errmsg(p); }
    ZORV_delete(p);
    r.out = zt::slurp(out);
    return r;
}

void verify(const std::string &name, const Signed &r, bool update)
{
    ASSERT_EQ(r.result, 1) << r.errmsg;
    // In update mode the output must begin with the input's bytes unchanged.
    if (update) EXPECT_EQ(r.out.compare(0, r.in.size(), r.in), 0);
    std::string path = tmpdir() + "/" + name + ".pdf", out;
    if (zt::have_tool("qpdf")) EXPECT_EQ(zt::run_rc("qpdf --check " + zt::quote(path), &out), 0) << out;
    if (zt::have_tool("pdfsig")) {
        zt::run_rc("pdfsig -nocert " + zt::quote(path), &out);
        EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
        EXPECT_NE(out.find("Total document signed"), std::string::npos) << out;
    }
    std::string data, der;
    // data is the concatenation of the two byte ranges. der is the /Contents hex, decoded and cut
    // at its DER length.
    ASSERT_TRUE(zt::split_signature(r.out, &data, &der));
    std::string d = tmpdir() + "/" + name;
    zt::spit(d + ".data", data);
    zt::spit(d + ".der", der);
    const zt::Signers &s = zt::signers();
    // Verifies the detached signature over the signed bytes against the test CA. -binary keeps the
    // bytes unconverted, and -purpose any skips the key-usage purpose check.
    int rc = zt::run_rc("openssl cms -verify -binary -inform DER -in " + zt::quote(d + ".der") +
                            " -content " + zt::quote(d + ".data") + " -CAfile " + zt::quote(s.ca) +
                            " -purpose any -out /dev/null 2>&1",
                        &out);
    EXPECT_EQ(rc, 0) << out;
    zt::run_rc("openssl cms -cmsout -print -inform DER -in " + zt::quote(d + ".der"), &out);
    // The signature must carry neither a signingTime nor an SMIMECapabilities attribute.
    EXPECT_EQ(out.find("signingTime"), std::string::npos);
    EXPECT_EQ(out.find("SMIMECapabilities"), std::string::npos);
}

}  // namespace

TEST(ZvxSigndoc, CmsAndCadesInUpdateAndRewrite)
{
    const zt::Signers &s = zt::signers();
    if (!s.ok) GTEST_SKIP() << s.error;
    // Four runs: cms-update, cms-rewrite, cades-update and cades-rewrite. Only the rewrite runs
    // pass update=false.
    for (const char *type : {"cms", "cades"}) {
        for (bool update : {true, false}) {
            std::string name = std::string(type) + (update ? "-update" : "-rewrite");
            SCOPED_TRACE(name);
            Signed r = sign_doc(name, std::string("sigtype=") + type + (update ? "" : " update=false"),
                                false);
            verify(name, r, update);
            std::string sub = std::string("/SubFilter/") +
                              (strcmp(type, "cms") == 0 ? "adbe.pkcs7.detached" : "ETSI.CAdES.detached");
            EXPECT_NE(r.out.find(sub), std::string::npos);
        }
    }
}

TEST(ZvxSigndoc, VisibleSignatureVerifies)
{
    const zt::Signers &s = zt::signers();
    if (!s.ok) GTEST_SKIP() << s.error;
    Signed r = sign_doc("visible", "sigtype=cms", true);
    verify("visible", r, true);
    // The visible widget must carry the requested rectangle followed directly by an appearance
    // dictionary with a normal appearance.
    EXPECT_NE(r.out.find("/Rect[100 100 200 150]/AP<</N "), std::string::npos);
}
