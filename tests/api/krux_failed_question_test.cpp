/* A question that fails leaves its document as it was: a copy, a
 * linearized copy or a signed copy made after it equals the one made
 * without it.  The question's error is caught inside the library (a
 * caught exception of the host leaves the object in the error state,
 * where it answers nothing more), so that the same object goes on to the
 * copy; the failures are a CMap that is not installed, a damaged font
 * and a damaged content stream. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "zvx_api.h"
#include "qex_krux.h"
#include "pdf_fixture.h"
#include "test_support.h"
#include "api/zvx_signer_fixture.h"

namespace {

/* Page 1 shows the fault; page 2 is plain. */
std::string faulty_pdf(const std::string &resources, const std::string &contents_dict,
                       const std::string &contents, const std::vector<std::string> &extra)
{
    zt::Pdf p("1.7");
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 /MediaBox [0 0 200 200] >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources " + resources + " >>");
    p.stream(4, contents_dict, contents);
    p.obj(5, "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>");
    p.stream(6, "", "0 0 10 10 re f");
    for (size_t i = 0; i < extra.size(); i++) p.obj(10 + (int) i, extra[i]);
    p.finish_table();
    return p.data;
}

struct Case {
    const char *name;
    std::string pdf;
    const char *question;
};

std::vector<Case> cases()
{
    return {
        {"CMap not installed",
         faulty_pdf("<< /Font << /F 10 0 R >> >>", "", "BT /F 12 Tf <8140> Tj ET",
                    {"<< /Type /Font /Subtype /Type0 /BaseFont /HeiseiMin-W3 /Encoding /90ms-RKSJ-H "
                     "/DescendantFonts [11 0 R] >>",
                     "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /HeiseiMin-W3 "
                     "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 2 >> >>"}),
         "length:pages[0]/fonts"},
        {"damaged font",
         faulty_pdf("<< /Font << /F 10 0 R >> >>", "", "BT /F 12 Tf (a) Tj ET",
                    {"<< /Type /Font /Subtype /Type0 /BaseFont /Broken /Encoding /Identity-H "
                     "/DescendantFonts [11 0 R] >>",
                     "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Broken >>"}),
         "pages[0]/Resources/Font/F/DescendantFonts[0]/CIDSystemInfo/Registry"},
        {"damaged content stream",
         faulty_pdf("<< >>", " /Filter /FlateDecode", "this is no deflate data at all", {}),
         "pages[0]/contents"},
    };
}

/* The output of create options on the input, signed with the signature
 * options when they are given, after the question when one is given (its
 * error number goes to *err); "" when the copy failed. */
std::string output(const std::string &pdf, const char *question, const std::string &options,
                   const std::string &signature, int *err)
{
    std::string out;
    ZORV *p = ZORV_new();
    ZORV_TRY(p)
    {
        ZORV_create_wfx(p, "/in.pdf", 0, pdf.data(), pdf.size(), "");
        int doc = ZORV_open_document(p, "/in.pdf", 0, "");
        if (question != nullptr) {
            zvx_pdoc *d = zvx_check_dochandle(p, doc);
            VKC_TRY(p->core) { qev_krux_getnum(d->krux, "%s", question); }
            if (VKC_CATCH(p->core)) *err = vkc_get_errnum(p->core);
        }
        if (!signature.empty() && ZORV_prepare_signature(p, signature.c_str()) != 1)
            ADD_FAILURE() << ZORV_get_errmsg(p);
        if (ZORV_create_document(p, "", 0, ("input=" + std::to_string(doc) + " " + options).c_str()) == 1) {
            long size = 0;
            const char *buf;
            while ((buf = ZORV_get_buffer(p, &size)) != NULL && size > 0) out.append(buf, (size_t) size);
        }
    }
    ZORV_CATCH(p) { ADD_FAILURE() << "[" << ZORV_get_errnum(p) << "] " << ZORV_get_errmsg(p); }
    ZORV_delete(p);
    return out;
}

/* The output as qpdf rewrites it (no object streams, a fixed file ID),
 * without the lines that hold what changes from one output to the next:
 * dates, the XMP packet's identifiers, the signature value. */
std::string normalised(const std::string &pdf, const std::string &name)
{
    static const std::string dir = zt::make_tmpdir("/tmp/kruxfailed");
    std::string in = dir + "/" + name + ".pdf", out = dir + "/" + name + "-qdf.pdf", text;
    zt::spit(in, pdf);
    int rc = zt::run_rc("qpdf --qdf --object-streams=disable --static-id " + zt::quote(in) + " " + zt::quote(out) +
                            " 2>&1",
                        &text);
    if (rc != 0 && rc != 3) return "qpdf failed: " + text;
    std::string all = zt::slurp(out), kept;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        static const char *const volatile_keys[] = {"Date", "uuid:", "stEvt:when", "/M (", "/Contents <", "/Length", "/ID ["};
        bool skip = false;
        for (const char *k : volatile_keys) skip = skip || line.find(k) != std::string::npos;
        if (!skip) kept += line + "\n";
        at = end + 1;
    }
    return kept;
}

TEST(KruxFailedQuestion, LaterCopiesAsWithoutIt)
{
    const zt::Signers &s = zt::signers();
    ASSERT_TRUE(s.ok) << s.error;
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    const std::string sign = "digitalid={filename={" + s.withca + "}} password={" + s.password +
                             "} rootcertfile={" + s.ca + "} validate=formal ltv=none";
    static const char *const roads[] = {"", "linearize=true", "optimize=all objectstreams=all", "sign"};
    for (const Case &c : cases()) {
        for (const char *road : roads) {
            SCOPED_TRACE(std::string(c.name) + ", " + (*road ? road : "copy"));
            int err = 0;
            bool signing = strcmp(road, "sign") == 0;
            std::string opts = signing ? "" : road, sig = signing ? sign : "";
            std::string plain = output(c.pdf, nullptr, opts, sig, &err);
            std::string after = output(c.pdf, c.question, opts, sig, &err);
            EXPECT_NE(err, 0) << "the question did not fail";
            ASSERT_FALSE(plain.empty());
            EXPECT_EQ(normalised(after, "after"), normalised(plain, "plain"));
        }
    }
}

} // namespace
