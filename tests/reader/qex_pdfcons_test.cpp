/* Tests of conformance: the levels of generated and corpus files and the
 * consistency matrix as a table. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"
#include "reader/qev_fixture.h"
#include "vkx_output.h"
#include "vkx_xmp.h"
#include "qev.h"
#include "qex_pdfcons.h"

namespace {

using zt::xmp_packet;

// Namespace URIs for the pdfaid and pdfxid XMP descriptions used by several cases; the other
// identification namespaces are written inline in the one case that needs them.
const char *const NS_PDFAID = "http://www.aiim.org/pdfa/ns/id/";
const char *const NS_PDFXID = "http://www.npes.org/pdfx/ns/id/";

/* ---- conformance ---- */

struct Levels {
    // One level per standard, as written by the qev_src_get_* getters. In the expectations, 0
    // means no identification was found.
    int pdfa, pdfx, pdfe, pdfua, pdfvt, pdfvcr;
};

// All six getters run inside one zt::raised call, so an error from any of them shows up as a
// nonzero err. The -1 start values mark a level that no getter wrote, since no expectation uses
// -1.
Levels levels_of(QtDoc &d)
{
    Levels l = {-1, -1, -1, -1, -1, -1};
    int err = zt::raised(d.core, [&] {
        qev_src_get_pdfa(d.q, &l.pdfa);
        qev_src_get_pdfx(d.q, &l.pdfx);
        qev_src_get_pdfe(d.q, &l.pdfe);
        qev_src_get_pdfua(d.q, &l.pdfua);
        qev_src_get_pdfvt(d.q, &l.pdfvt);
        qev_src_get_pdfvcr(d.q, &l.pdfvcr);
    });
    // The core's error message is printed only when the check fails, to say which getter
    // complained.
    EXPECT_EQ(0, err) << vkc_get_errmsg(d.core);
    return l;
}

// Each case pairs Info dictionary entries with an XMP packet and lists the six levels expected.
// For example, part 2 with conformance U must read as PDF/A level 5, and an XMP PDF/X-4 wins over
// an Info PDF/X-3:2002.
TEST(QevConformance, LevelsFromXmpAndInfo)
{
    auto pdfaid = [](const std::string &body) { return zt::xmp_desc("pdfaid", NS_PDFAID, body); };
    struct {
        const char *what;
        std::string info, xmp;
        Levels want;
    } cases[] = {
        {"PDF/A-2u with upper-case conformance", "",
         xmp_packet(pdfaid("<pdfaid:part>2</pdfaid:part><pdfaid:conformance>U</pdfaid:conformance>\n")),
         {5, 0, 0, 0, 0, 0}},
        {"PDF/A-1a", "",
         xmp_packet(pdfaid("<pdfaid:part>1</pdfaid:part><pdfaid:conformance>A</pdfaid:conformance>\n")),
         {1, 0, 0, 0, 0, 0}},
        {"PDF/A-4 without conformance", "", xmp_packet(pdfaid("<pdfaid:part>4</pdfaid:part>\n")),
         {9, 0, 0, 0, 0, 0}},
        {"PDF/A-4f", "",
         xmp_packet(pdfaid("<pdfaid:part>4</pdfaid:part><pdfaid:conformance>F</pdfaid:conformance>\n")),
         {11, 0, 0, 0, 0, 0}},
        {"conformance without part", "",
         xmp_packet(pdfaid("<pdfaid:conformance>B</pdfaid:conformance>\n")), {0, 0, 0, 0, 0, 0}},
        {"XMP PDF/X-4 beats Info PDF/X-3:2002", "/GTS_PDFXVersion (PDF/X-3:2002)",
         xmp_packet(zt::xmp_desc("pdfxid", NS_PDFXID, "<pdfxid:GTS_PDFXVersion>PDF/X-4</pdfxid:GTS_PDFXVersion>\n")),
         {0, 7, 0, 0, 0, 0}},
        {"Info GTS_PDFXConformance only", "/GTS_PDFXConformance (PDF/X-1a:2001)", "",
         {0, 2, 0, 0, 0, 0}},
        {"Info GTS_PDFXVersion of an old level", "/GTS_PDFXVersion (PDF/X-1a:2003)", "",
         {0, 3, 0, 0, 0, 0}},
        {"Info GTS_PDFXVersion as UTF-16", "/GTS_PDFXVersion <FEFF005000440046002F0058002D0033003A0032003000300033>",
         "", {0, 6, 0, 0, 0, 0}},
        {"PDF/X-4 in Info is not an old level", "/GTS_PDFXVersion (PDF/X-4)", "", {0, 0, 0, 0, 0, 0}},
        {"PDF/X-1a:2001 counts only as conformance entry", "/GTS_PDFXVersion (PDF/X-1a:2001)", "",
         {0, 0, 0, 0, 0, 0}},
        {"UA, VT, E and VCR identifications", "",
         xmp_packet(zt::xmp_desc("pdfuaid", "http://www.aiim.org/pdfua/ns/id/", "<pdfuaid:part>1</pdfuaid:part>\n") +
                    zt::xmp_desc("pdfvtid", "http://www.npes.org/pdfvt/ns/id/",
                         "<pdfvtid:GTS_PDFVTVersion>PDF/VT-2</pdfvtid:GTS_PDFVTVersion>\n") +
                    zt::xmp_desc("pdfe", "http://www.aiim.org/pdfe/ns/id/",
                         "<pdfe:ISO_PDFEVersion>PDF/E-1</pdfe:ISO_PDFEVersion>\n") +
                    zt::xmp_desc("pdfvcrid", "http://www.npes.org/pdfvcr/ns/id/",
                         "<pdfvcrid:GTS_PDFVCRVersion>PDF/VCR-1</pdfvcrid:GTS_PDFVCRVersion>\n")),
         {0, 0, 1, 1, 2, 1}},
        {"unreadable XMP: Info only", "/GTS_PDFXVersion (PDF/X-3:2003)", "this is not XML <<<",
         {0, 6, 0, 0, 0, 0}},
    };
    // The same loop body reads every case, so a new case needs only a new row in the table.
    for (auto &c : cases) {
        QtDoc d(zt::info_xmp_pdf(c.info, c.xmp));
        // ASSERT ends the whole test at the first document that fails to open, because reading
        // levels from it would be meaningless.
        ASSERT_TRUE(d.ok()) << c.what << ": " << d.msg;
        Levels l = levels_of(d);
        EXPECT_EQ(c.want.pdfa, l.pdfa) << c.what;
        EXPECT_EQ(c.want.pdfx, l.pdfx) << c.what;
        EXPECT_EQ(c.want.pdfe, l.pdfe) << c.what;
        EXPECT_EQ(c.want.pdfua, l.pdfua) << c.what;
        EXPECT_EQ(c.want.pdfvt, l.pdfvt) << c.what;
        EXPECT_EQ(c.want.pdfvcr, l.pdfvcr) << c.what;
        /* cached: a second round gives the same */
        Levels again = levels_of(d);
        EXPECT_EQ(l.pdfa, again.pdfa);
        EXPECT_EQ(l.pdfx, again.pdfx);
    }
}

TEST(QevConformance, CorpusFiles)
{
    // ZORV_CORPUS_DIR is a build-time macro naming the root of the corpus, and the file paths
    // below are relative to it.
    std::string corpus = ZORV_CORPUS_DIR;
    struct {
        const char *file;
        int pdfa, pdfua;
    } cases[] = {
        {"fonts_images/pdfjs__issue5747.pdf", 2, 0},
        {"normal/pyhanko__minimal-pdf-ua-and-a.pdf", 7, 1},
        {"objstm/pdfjs__bug1937438_mml_from_latex.pdf", 9, 2},
        {"forms/poppler__checkbox_issue_159.pdf", 0, 0},
    };
    // Counts the corpus files actually found, so the test is skipped only when none of them is
    // present.
    int seen = 0;
    for (auto &c : cases) {
        std::string bytes = zt::slurp(corpus + "/" + c.file);
        // An empty read stands for a missing file. That file is passed over, so a partial corpus
        // still checks the files it has.
        if (bytes.empty()) continue;
        seen++;
        // Corpus files are opened with QEV_REPAIR_AUTO, unlike the generated documents above.
        QtDoc d(bytes, QEV_REPAIR_AUTO);
        ASSERT_TRUE(d.ok()) << c.file << ": " << d.msg;
        Levels l = levels_of(d);
        EXPECT_EQ(c.pdfa, l.pdfa) << c.file;
        EXPECT_EQ(c.pdfua, l.pdfua) << c.file;
    }
    // The skip comes after the loop, so a partly present corpus still counts as a run test.
    if (seen == 0) GTEST_SKIP() << "corpus missing";
}

TEST(QevConformance, GhostscriptPdfa2)
{
    // command -v exits nonzero when gs is not on the PATH. The test then skips rather than fails.
    if (system("command -v gs >/dev/null 2>&1") != 0) GTEST_SKIP() << "ghostscript missing";
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char dir[] = "/tmp/qexconsXXXXXX";
    ASSERT_NE((char *)NULL, mkdtemp(dir));
    std::string in = std::string(dir) + "/in.pdf", out = std::string(dir) + "/out.pdf";
    {
        // The stream sits in its own block so it is flushed and closed before ghostscript opens
        // the file.
        std::ofstream f(in, std::ios::binary);
        f << zt::info_xmp_pdf("/Title (T)", "");
    }
    // The paths are wrapped in single quotes for the shell, and ghostscript's output is discarded.
    std::string cmd = "gs -q -dBATCH -dNOPAUSE -dPDFA=2 -dPDFACompatibilityPolicy=1 "
                      "-sColorConversionStrategy=RGB -sDEVICE=pdfwrite -sOutputFile='" +
                      out + "' '" + in + "' >/dev/null 2>&1";
    // A failed conversion skips the test, because the reader cannot be judged without a PDF/A file
    // to read.
    if (system(cmd.c_str()) != 0) GTEST_SKIP() << "ghostscript could not make PDF/A-2";
    QtDoc d(zt::slurp(out), QEV_REPAIR_AUTO);
    ASSERT_TRUE(d.ok()) << d.msg;
    // A PDF/A-2 file from ghostscript is expected to read as level 4, the same number the matrix
    // below labels PDF/A-2b.
    EXPECT_EQ(4, levels_of(d).pdfa) << "PDF/A-2b";
    system((std::string("rm -rf '") + dir + "'").c_str());
}

/* The consistency matrix. */
TEST(QevConformance, ConsistencyMatrix)
{
    // The matrix uses its own core rather than a document, because the checker takes plain facts
    // and settings, not files.
    vkc_core *core = zt::new_core();
    ASSERT_NE((vkc_core *)NULL, core);
    // Registers qev_errors with the core so the qev error numbers and their messages can be raised
    // and read back here.
    vkc_register_errtab(core, 1, &qev_errors);
    // Only whether the last outsettings field is this pointer or NULL differs between the PDF/X-5n
    // cases below; no case inspects the bytes.
    static const unsigned char id[16] = {1, 2, 3};
    // Every failed check must produce a message that starts with this text, built from the page
    // number 3 passed to the checker. The rest is the standard names, the " visualization" text,
    // the quoted file name and a reason. For example, the last case has an input of version 170
    // with PDF/A, PDF/UA and PDF/X levels all set, giving "PDF/X/A/UA visualization document
    // 'in.pdf'".
    const char *pre = "Can't import page 3 of ";
    struct {
        const char *what;
        qev_infacts in;    /* version pdfa pdfua pdfx proftype ncolorant_eq */
        qev_outsettings out; /* version skip pdfa pdfua pdfx proftype ncolorant */
        // ok is the expected return of the checker. errnum and msg are checked only when ok is 0,
        // and a NULL msg means only the prefix is compared.
        int ok, errnum;
        const char *msg;
    } cases[] = {
        {"PDF/A-1b into PDF/A-2a", {170, 2, 0, 0, 3, 0}, {170, 0, 3, 0, 0, 0, NULL}, 0, 4602,
         "PDF/A visualization document 'in.pdf'  (incompatible with PDF/A-2a)"},
        {"PDF/A-2b CMYK into PDF/A-2b RGB", {170, 4, 0, 0, 4, 0}, {170, 0, 4, 0, 0, 3, NULL}, 0, 4606,
         "PDF/A visualization document 'in.pdf' (incompatible output intents: input ICC profile "
         "type: CMYK, output ICC profile type: RGB)"},
        {"PDF 2.0 into PDF 1.7", {200, 0, 0, 0, 1, 0}, {170, 0, 0, 0, 0, 0, NULL}, 1, 0, NULL},
        {"PDF 1.7 into PDF 1.6", {170, 0, 0, 0, 1, 0}, {160, 0, 0, 0, 0, 0, NULL}, 0, 4611,
         "PDF visualization document 'in.pdf' (document uses higher PDF version 1.7 than output "
         "document)"},
        {"PDF 1.7 into PDF 1.6, version test skipped", {170, 0, 0, 0, 1, 0}, {160, 1, 0, 0, 0, 0, NULL}, 1, 0, NULL},
        {"PDF 1.5 into PDF 1.6", {150, 0, 0, 0, 1, 0}, {160, 0, 0, 0, 0, 0, NULL}, 1, 0, NULL},
        {"plain input into PDF/X-4", {170, 0, 0, 0, 4, 0}, {170, 0, 0, 0, 7, 0, NULL}, 0, 4601,
         "PDF visualization document 'in.pdf' (doesn't match PDF standard of output document)"},
        {"PDF/X-1:2001 into PDF/X-4", {170, 0, 0, 1, 4, 0}, {170, 0, 0, 0, 7, 0, NULL}, 0, 4602,
         "PDF/X visualization document 'in.pdf'  (incompatible with PDF/X-4)"},
        {"PDF/X-3:2002 into PDF/X-4", {170, 0, 0, 5, 4, 0}, {170, 0, 0, 0, 7, 0, NULL}, 1, 0, NULL},
        {"PDF/X-4 into PDF/X-1a:2003", {170, 0, 0, 7, 4, 0}, {170, 0, 0, 0, 3, 0, NULL}, 0, 4602, NULL},
        {"PDF/X-4p into PDF/X-4p", {170, 0, 0, 8, 4, 0}, {170, 0, 0, 0, 8, 4, NULL}, 1, 0, NULL},
        {"PDF/X-6 into PDF/X-6p", {200, 0, 0, 12, 4, 0}, {200, 0, 0, 0, 14, 0, NULL}, 0, 4602, NULL},
        {"PDF/X output without output intent", {170, 0, 0, 7, 4, 0}, {170, 0, 0, 0, 7, 1, NULL}, 0,
         4603, "PDF/X visualization document 'in.pdf' (no output intent specified for PDF/X-4 output document)"},
        {"PDF/X input without output intent", {170, 0, 0, 7, 1, 0}, {170, 0, 0, 0, 7, 4, NULL}, 0,
         4604, "PDF/X visualization document 'in.pdf' (no output intent specified)"},
        {"PDF/X-5n with another profile", {170, 0, 0, 10, 5, 0}, {170, 0, 0, 0, 10, 5, id}, 0, 4615, NULL},
        {"PDF/X-5n with the same profile", {170, 0, 0, 10, 5, 1}, {170, 0, 0, 0, 10, 5, id}, 1, 0, NULL},
        {"PDF/X-4 RGB into PDF/X-4 CMYK", {170, 0, 0, 7, 3, 0}, {170, 0, 0, 0, 7, 4, NULL}, 0, 4606, NULL},
        {"PDF/A input without output intent", {170, 4, 0, 0, 1, 0}, {170, 0, 4, 0, 0, 3, NULL}, 1, 0, NULL},
        {"PDF/A output without output intent", {170, 2, 0, 0, 3, 0}, {170, 0, 4, 0, 0, 1, NULL}, 0,
         4603, "PDF/A visualization document 'in.pdf' (no output intent specified for PDF/A-2b output document)"},
        {"PDF/A-2b into PDF/A-3u", {170, 4, 0, 0, 1, 0}, {170, 0, 8, 0, 0, 0, NULL}, 0, 4602, NULL},
        {"PDF/A-3a into PDF/A-2u", {170, 6, 0, 0, 1, 0}, {170, 0, 5, 0, 0, 0, NULL}, 1, 0, NULL},
        {"PDF/A-1a into PDF/A-1b", {170, 1, 0, 0, 1, 0}, {170, 0, 2, 0, 0, 0, NULL}, 1, 0, NULL},
        {"PDF/A-4 input into PDF/A-2b", {200, 9, 0, 0, 1, 0}, {200, 0, 4, 0, 0, 0, NULL}, 0, 4602, NULL},
        {"plain input into PDF/A-4 output (outside the table)", {170, 0, 0, 0, 1, 0}, {200, 0, 9, 0, 0, 0, NULL}, 1, 0, NULL},
        {"plain input into PDF/UA-1", {170, 0, 0, 0, 1, 0}, {170, 0, 0, 1, 0, 0, NULL}, 0, 4601, NULL},
        {"PDF/UA-1 into PDF/UA-1", {170, 0, 1, 0, 1, 0}, {170, 0, 0, 1, 0, 0, NULL}, 1, 0, NULL},
        {"standard name lists X, A and UA", {170, 4, 1, 7, 4, 0}, {160, 0, 0, 0, 0, 0, NULL}, 0, 4611,
         "PDF/X/A/UA visualization document 'in.pdf' (document uses higher PDF version 1.7 than output document)"},
    };
    for (auto &c : cases) {
        int ok = -1;
        // An inconsistency must not raise. It is reported by a return of 0 with the error number
        // and message left on the core, so any raise fails the case.
        ASSERT_EQ(0, zt::raised(core, [&] {
                         ok = qev_check_consistency_facts(core, &c.in, &c.out, 3, " visualization",
                                                             "in.pdf");
                     })) << c.what;
        // Worked case: input version 170 into output 160 returns 0 with 4611 and the text "higher
        // PDF version 1.7". The same rows with skip set to 1 return 1.
        EXPECT_EQ(c.ok, ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(c.errnum, vkc_get_errnum(core)) << c.what;
            std::string msg = vkc_get_errmsg(core);
            // find returning 0 means the message begins with the prefix; any other position, or
            // npos, fails.
            EXPECT_EQ(0u, msg.find(pre)) << c.what << ": " << msg;
            if (c.msg != NULL) {
                EXPECT_EQ(std::string(pre) + c.msg, msg) << c.what;
            }
        }
        // The checker must clear the error prefix after every call, whether it passes or fails.
        EXPECT_EQ(NULL, vkc_get_errpref(core)) << c.what << ": the prefix is removed";
    }

    /* impossible settings are internal errors */
    qev_infacts in = {170, 0, 0, 10, 5, 1};
    qev_outsettings nodata = {170, 0, 0, 0, 10, 5, NULL};
    // Settings the checker cannot handle raise instead of returning. Here PDF/X level 10 is given
    // with a NULL last field, and zt::raised must yield 1926.
    EXPECT_EQ(1926, zt::raised(core, [&] {
                     qev_check_consistency_facts(core, &in, &nodata, 1, "", "in.pdf");
                 }));
    // Resets the core's error state so the next raise is judged on its own.
    vkc_init_errnum(core);
    // Output PDF/X level 5 with profile type 0 is a second setting that must raise 1926.
    qev_outsettings badx = {170, 0, 0, 0, 5, 0, NULL};
    EXPECT_EQ(1926, zt::raised(core, [&] {
                     qev_check_consistency_facts(core, &in, &badx, 1, "", "in.pdf");
                 }));
    // The prefix must be cleared after a raise as well as after a return.
    EXPECT_EQ(NULL, vkc_get_errpref(core));
    // The core belongs to this test and is freed here.
    vkc_delete_core(core);
}

} // namespace
