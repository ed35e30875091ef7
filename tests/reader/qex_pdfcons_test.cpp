/* Tests of document information and conformance: Info and XMP that disagree
 * are reconciled (XMP wins, equal values are copied, non-text values dropped,
 * Trapped written as a name, entries without XMP counterpart pushed into
 * XMP); the /ID digest feed with and without the self-check exclusion; the
 * conformance levels of generated and corpus files; the consistency matrix
 * as a table. */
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

/* The files of these tests claim PDF 1.7. */
std::string make_pdf(const std::vector<std::string> &objs, const std::string &trailer = "")
{
    return zt::make_pdf(objs, trailer, "1.7");
}

std::string xmp_packet(const std::string &descriptions)
{
    return "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
           descriptions + "</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>\n";
}

std::string desc(const std::string &prefix, const std::string &uri, const std::string &body)
{
    return "<rdf:Description rdf:about=\"\" xmlns:" + prefix + "=\"" + uri + "\">\n" + body +
           "</rdf:Description>\n";
}

/* Catalog 1, Pages 2, page 3, Info 4 (when info is not empty), Metadata 5
 * (when xmp is not empty). */
std::string doc_pdf(const std::string &info, const std::string &xmp)
{
    std::string cat = "<< /Type /Catalog /Pages 2 0 R";
    if (!xmp.empty()) cat += " /Metadata 5 0 R";
    cat += " >>";
    std::vector<std::string> objs = {cat, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
                                     "<< " + info + " >>"};
    if (!xmp.empty())
        objs.push_back("<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) +
                       " >>\nstream\n" + xmp + "\nendstream");
    return make_pdf(objs, info.empty() ? "" : "/Info 4 0 R");
}

const qev_info_entry *entry(const qev_info *list, const char *name)
{
    int64_t i = qev_info_find(list, name);
    return i < 0 ? NULL : &list->entries[i];
}

/* Writes the Info object of list and returns the text of the writer. */
std::string write_info(QtDoc &d, qev_info *list)
{
    vkc_output *out = mem_writer(d.core);
    std::string text;
    int err = zt::raised(d.core, [&] {
        qev_info_write(d.q, list, out, 0, 0, 2);
        text = writer_text(out);
    });
    EXPECT_EQ(0, err) << vkc_get_errmsg(d.core);
    free_writer(d.core, out);
    return text;
}

const char *const NS_DC = "http://purl.org/dc/elements/1.1/";
const char *const NS_PDFAID = "http://www.aiim.org/pdfa/ns/id/";
const char *const NS_PDFXID = "http://www.npes.org/pdfx/ns/id/";

TEST(QevDocInfo, InfoAndXmpThatDisagreeAreReconciled)
{
    std::string xmp = xmp_packet(
        desc("dc", NS_DC,
             "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">B</rdf:li></rdf:Alt></dc:title>\n"
             "<dc:creator><rdf:Seq><rdf:li>Me</rdf:li></rdf:Seq></dc:creator>\n"));
    std::string info = "/Title (A) /Author (Me) /Keywords 12 /Trapped /True /Subject 6 0 R "
                       "/Custom (X) /ModDate (D:20210101000000Z) /CreationDate (D:20200101000000Z)";
    std::string pdf = doc_pdf(info, xmp);
    /* the Subject value through a reference */
    pdf = make_pdf({"<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>",
                    "<< /Type /Pages /Count 1 /Kids [3 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
                    "<< " + info + " >>",
                    "<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) +
                        " >>\nstream\n" + xmp + "\nendstream",
                    "(S)"},
                   "/Info 4 0 R");
    QtDoc d(pdf);
    ASSERT_TRUE(d.ok()) << d.msg;
    vkc_xmp_packet *packet = NULL;
    qev_info *list = qev_info_new(d.core);
    int result = -1;
    ASSERT_EQ(0, zt::raised(d.core, [&] {
                     packet = qev_get_document_xmp_packet(d.q, VKC_XMP_ORIGIN_INPUT);
                     result = qev_info_synchronize(d.q, list, packet, VKC_XMP_ORIGIN_INPUT,
                                                   QEV_INFO_SYNC_BOTH, 0);
                 })) << vkc_get_errmsg(d.core);
    ASSERT_NE((vkc_xmp_packet *)NULL, packet);
    EXPECT_EQ(1, result);

    struct {
        const char *key;
        bool listed;
        const char *value; /* NULL: listed without value */
        const char *why;
    } cases[] = {
        {"Title", true, "B", "XMP takes precedence"},
        {"Author", false, NULL, "equal values are copied from the input"},
        {"Keywords", true, NULL, "a number is dropped"},
        {"Trapped", true, "True", "a name enters the list"},
        {"Subject", true, "S", "a value through a reference"},
        {"Custom", true, "X", "custom key without XMP counterpart"},
        {"ModDate", false, NULL, "ModDate is never synchronised"},
        {"CreationDate", true, "D:20200101000000Z", "mode 2 takes CreationDate"},
    };
    for (auto &c : cases) {
        const qev_info_entry *e = entry(list, c.key);
        EXPECT_EQ(c.listed, e != NULL) << c.key << ": " << c.why;
        if (e == NULL || !c.listed) continue;
        if (c.value == NULL) {
            EXPECT_EQ(NULL, e->value) << c.key << ": " << c.why;
        } else {
            ASSERT_NE((char *)NULL, e->value) << c.key;
            EXPECT_EQ(std::string(c.value), std::string(e->value, e->length)) << c.key << ": " << c.why;
            EXPECT_EQ(1, e->write) << c.key;
        }
    }
    /* mode 2 pushed the entries without counterpart into the packet */
    const char *subj = vkc_xmp_get_entry_value(packet, "Subject", NULL);
    EXPECT_STREQ("S", subj != NULL ? subj : "(null)");
    const char *custom = vkc_xmp_get_uniq_node_value(packet, NULL, "Custom", VKC_XMP_NS_PDFX);
    EXPECT_STREQ("X", custom != NULL ? custom : "(null)");

    std::string text = write_info(d, list);
    struct {
        const char *needle;
        bool present;
    } out[] = {
        {"/Title(B)", true},       {"/Author(Me)", true},   {"/Keywords", false},
        {"/Trapped/True", true},   {"/Subject(S)", true},   {"/Custom(X)", true},
        {"/ModDate(D:20210101000000Z)", true}, {"/Title(A)", false},
    };
    for (auto &c : out)
        EXPECT_EQ(c.present, text.find(c.needle) != std::string::npos) << c.needle << " in " << text;
    vkc_xmp_delete_packet(packet);
    qev_info_delete(d.core, list);
}

TEST(QevDocInfo, EqualValuesModeOneAndForce)
{
    std::string xmp = xmp_packet(desc(
        "dc", NS_DC, "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">A</rdf:li></rdf:Alt></dc:title>\n"));
    QtDoc d(doc_pdf("/Title (A) /CreationDate (D:2020) /Subject (in)", xmp));
    ASSERT_TRUE(d.ok()) << d.msg;
    for (int force = 0; force <= 1; force++) {
        vkc_xmp_packet *packet = NULL;
        qev_info *list = qev_info_new(d.core);
        int result = -1;
        ASSERT_EQ(0, zt::raised(d.core, [&] {
                         qev_info_set(d.q, list, "Subject", "mine", 0, VKC_TF_UTF8);
                         packet = qev_get_document_xmp_packet(d.q, VKC_XMP_ORIGIN_INPUT);
                         result = qev_info_synchronize(d.q, list, packet, VKC_XMP_ORIGIN_INPUT,
                                                       QEV_INFO_SYNC_INFO, force);
                     })) << vkc_get_errmsg(d.core);
        EXPECT_EQ(force, result) << "the equal Title is not listed, so no entry has an XMP value";
        EXPECT_EQ(NULL, entry(list, "CreationDate")) << "mode 1 leaves CreationDate alone";
        const qev_info_entry *title = entry(list, "Title");
        if (title != NULL) {
            EXPECT_STREQ("A", title->value);
        }
        const qev_info_entry *subj = entry(list, "Subject");
        ASSERT_NE((const qev_info_entry *)NULL, subj);
        EXPECT_EQ(force, subj->write) << "without XMP counterpart the write flag is the force flag";
        std::string text = write_info(d, list);
        EXPECT_NE(std::string::npos, text.find("/Title(A)")) << text;
        EXPECT_NE(std::string::npos, text.find("/CreationDate(D:2020)")) << text;
        EXPECT_EQ(force == 1, text.find("/Subject(mine)") != std::string::npos) << text;
        EXPECT_EQ(std::string::npos, text.find("/Subject(in)")) << text;
        vkc_xmp_delete_packet(packet);
        qev_info_delete(d.core, list);
    }
}

TEST(QevDocInfo, SetConvertsAndTrappedIsAName)
{
    QtDoc d(doc_pdf("/Producer (old)", ""));
    ASSERT_TRUE(d.ok()) << d.msg;
    qev_info *list = qev_info_new(d.core);
    const char utf16[] = "\xFE\xFF\x00\x41\x00\xE9";
    ASSERT_EQ(0, zt::raised(d.core, [&] {
                     qev_info_set(d.q, list, "Trapped", "True", 0, VKC_TF_UTF8);
                     qev_info_set(d.q, list, "Title", utf16 + 2, 4, VKC_TF_UTF16BE);
                     qev_info_set(d.q, list, "Producer", NULL, 0, VKC_TF_UTF8);
                     for (int i = 0; i < 45; i++)
                         qev_info_set(d.q, list, ("K" + std::to_string(i)).c_str(), "v", 0, VKC_TF_UTF8);
                     qev_info_set(d.q, list, "Title", utf16 + 2, 4, VKC_TF_UTF16BE);
                 })) << vkc_get_errmsg(d.core);
    EXPECT_EQ(48u, list->count);
    EXPECT_EQ(60u, list->capacity);
    const qev_info_entry *t = entry(list, "Title");
    ASSERT_NE((const qev_info_entry *)NULL, t);
    EXPECT_EQ(std::string("A\xC3\xA9"), std::string(t->value, t->length));
    std::string text = write_info(d, list);
    EXPECT_NE(std::string::npos, text.find("/Trapped/True")) << text;
    EXPECT_EQ(std::string::npos, text.find("Producer")) << "a listed key without value drops it";
    qev_info_delete(d.core, list);
}

TEST(QevDocInfo, ValuesThatAreNotTextAreDroppedWithoutRecursion)
{
    std::string deep(20000, '[');
    deep += std::string(20000, ']');
    QtDoc d(make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                      "<< /Type /Page /Parent 2 0 R >>",
                      "<< /A 5 0 R /B " + deep + " /C 7 0 R /D << /E (x) >> /F /Name >>",
                      "6 0 R", "5 0 R", "(text)"},
                     "/Info 4 0 R"));
    ASSERT_TRUE(d.ok()) << d.msg;
    qev_info *empty = qev_info_new(d.core);
    std::string text = write_info(d, empty);
    qev_info_delete(d.core, empty);
    EXPECT_EQ(std::string::npos, text.find("/A")) << "reference cycle: " << text;
    EXPECT_EQ(std::string::npos, text.find("/B")) << "deep array: " << text;
    EXPECT_EQ(std::string::npos, text.find("/D")) << "dictionary: " << text;
    EXPECT_NE(std::string::npos, text.find("/C ")) << "string through a reference: " << text;
    EXPECT_NE(std::string::npos, text.find("/F/Name")) << text;

    qev_info *list = qev_info_new(d.core);
    ASSERT_EQ(0, zt::raised(d.core, [&] {
                     qev_info_synchronize(d.q, list, NULL, VKC_XMP_ORIGIN_INPUT, QEV_INFO_SYNC_BOTH, 0);
                 })) << vkc_get_errmsg(d.core);
    struct {
        const char *key;
        const char *value;
    } cases[] = {{"A", NULL}, {"B", NULL}, {"D", NULL}, {"C", "text"}, {"F", "Name"}};
    for (auto &c : cases) {
        const qev_info_entry *e = entry(list, c.key);
        ASSERT_NE((const qev_info_entry *)NULL, e) << c.key;
        if (c.value == NULL) {
            EXPECT_EQ(NULL, e->value) << c.key;
        } else {
            EXPECT_STREQ(c.value, e->value) << c.key;
        }
    }
    qev_info_delete(d.core, list);
}

TEST(QevDocInfo, DigestExclusionMakesIdsReproducible)
{
    auto digest = [](const char *producer, const char *moddate, const char *newdate, int exclude) {
        std::string info = std::string("/Title (T) /Producer (") + producer + ") /ModDate (" +
                           moddate + ") /Count 5";
        QtDoc d(doc_pdf(info, ""));
        EXPECT_TRUE(d.ok()) << d.msg;
        vkc_output *out = mem_writer(d.core);
        qev_info *list = qev_info_new(d.core);
        unsigned char md[16];
        int err = zt::raised(d.core, [&] {
            vkc_init_digest(out);
            qev_info_set(d.q, list, "Producer", producer, 0, VKC_TF_UTF8);
            qev_info_set(d.q, list, "Author", "me", 0, VKC_TF_UTF8);
            qev_info_feed_digest(d.q, list, out, newdate, exclude);
        });
        EXPECT_EQ(0, err) << vkc_get_errmsg(d.core);
        const qev_info_entry *m = entry(list, "ModDate");
        EXPECT_TRUE(m != NULL && strcmp(m->value, newdate) == 0) << "ModDate set to the new date";
        MD5_CTX copy = out->iddigest;
        MD5_Final(md, &copy);
        qev_info_delete(d.core, list);
        free_writer(d.core, out);
        return std::string((const char *)md, 16);
    };
    EXPECT_EQ(digest("P1", "D:2001", "D:2030", 1), digest("P2", "D:2002", "D:2031", 1));
    EXPECT_NE(digest("P1", "D:2001", "D:2030", 0), digest("P2", "D:2002", "D:2031", 0));
    EXPECT_NE(digest("P1", "D:2001", "D:2030", 0), digest("P1", "D:2001", "D:2031", 0))
        << "without exclusion the new ModDate counts";
}

/* ---- conformance ---- */

struct Levels {
    int pdfa, pdfx, pdfe, pdfua, pdfvt, pdfvcr;
};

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
    EXPECT_EQ(0, err) << vkc_get_errmsg(d.core);
    return l;
}

TEST(QevConformance, LevelsFromXmpAndInfo)
{
    auto pdfaid = [](const std::string &body) { return desc("pdfaid", NS_PDFAID, body); };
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
         xmp_packet(desc("pdfxid", NS_PDFXID, "<pdfxid:GTS_PDFXVersion>PDF/X-4</pdfxid:GTS_PDFXVersion>\n")),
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
         xmp_packet(desc("pdfuaid", "http://www.aiim.org/pdfua/ns/id/", "<pdfuaid:part>1</pdfuaid:part>\n") +
                    desc("pdfvtid", "http://www.npes.org/pdfvt/ns/id/",
                         "<pdfvtid:GTS_PDFVTVersion>PDF/VT-2</pdfvtid:GTS_PDFVTVersion>\n") +
                    desc("pdfe", "http://www.aiim.org/pdfe/ns/id/",
                         "<pdfe:ISO_PDFEVersion>PDF/E-1</pdfe:ISO_PDFEVersion>\n") +
                    desc("pdfvcrid", "http://www.npes.org/pdfvcr/ns/id/",
                         "<pdfvcrid:GTS_PDFVCRVersion>PDF/VCR-1</pdfvcrid:GTS_PDFVCRVersion>\n")),
         {0, 0, 1, 1, 2, 1}},
        {"unreadable XMP: Info only", "/GTS_PDFXVersion (PDF/X-3:2003)", "this is not XML <<<",
         {0, 6, 0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        QtDoc d(doc_pdf(c.info, c.xmp));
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
    int seen = 0;
    for (auto &c : cases) {
        std::string bytes = zt::slurp(corpus + "/" + c.file);
        if (bytes.empty()) continue;
        seen++;
        QtDoc d(bytes, QEV_REPAIR_AUTO);
        ASSERT_TRUE(d.ok()) << c.file << ": " << d.msg;
        Levels l = levels_of(d);
        EXPECT_EQ(c.pdfa, l.pdfa) << c.file;
        EXPECT_EQ(c.pdfua, l.pdfua) << c.file;
    }
    if (seen == 0) GTEST_SKIP() << "corpus missing";
}

TEST(QevConformance, GhostscriptPdfa2)
{
    if (system("command -v gs >/dev/null 2>&1") != 0) GTEST_SKIP() << "ghostscript missing";
    char dir[] = "/tmp/qexconsXXXXXX";
    ASSERT_NE((char *)NULL, mkdtemp(dir));
    std::string in = std::string(dir) + "/in.pdf", out = std::string(dir) + "/out.pdf";
    {
        std::ofstream f(in, std::ios::binary);
        f << doc_pdf("/Title (T)", "");
    }
    std::string cmd = "gs -q -dBATCH -dNOPAUSE -dPDFA=2 -dPDFACompatibilityPolicy=1 "
                      "-sColorConversionStrategy=RGB -sDEVICE=pdfwrite -sOutputFile='" +
                      out + "' '" + in + "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) GTEST_SKIP() << "ghostscript could not make PDF/A-2";
    QtDoc d(zt::slurp(out), QEV_REPAIR_AUTO);
    ASSERT_TRUE(d.ok()) << d.msg;
    EXPECT_EQ(4, levels_of(d).pdfa) << "PDF/A-2b";
    system((std::string("rm -rf '") + dir + "'").c_str());
}

/* The consistency matrix. */
TEST(QevConformance, ConsistencyMatrix)
{
    vkc_core *core = zt::new_core();
    ASSERT_NE((vkc_core *)NULL, core);
    vkc_register_errtab(core, 1, &qev_errors);
    static const unsigned char id[16] = {1, 2, 3};
    const char *pre = "Can't import page 3 of ";
    struct {
        const char *what;
        qev_infacts in;    /* version pdfa pdfua pdfx proftype ncolorant_eq */
        qev_outsettings out; /* version skip pdfa pdfua pdfx proftype ncolorant */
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
        ASSERT_EQ(0, zt::raised(core, [&] {
                         ok = qev_check_consistency_facts(core, &c.in, &c.out, 3, " visualization",
                                                             "in.pdf");
                     })) << c.what;
        EXPECT_EQ(c.ok, ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(c.errnum, vkc_get_errnum(core)) << c.what;
            std::string msg = vkc_get_errmsg(core);
            EXPECT_EQ(0u, msg.find(pre)) << c.what << ": " << msg;
            if (c.msg != NULL) {
                EXPECT_EQ(std::string(pre) + c.msg, msg) << c.what;
            }
        }
        EXPECT_EQ(NULL, vkc_get_errpref(core)) << c.what << ": the prefix is removed";
    }

    /* impossible settings are internal errors */
    qev_infacts in = {170, 0, 0, 10, 5, 1};
    qev_outsettings nodata = {170, 0, 0, 0, 10, 5, NULL};
    EXPECT_EQ(1926, zt::raised(core, [&] {
                     qev_check_consistency_facts(core, &in, &nodata, 1, "", "in.pdf");
                 }));
    vkc_init_errnum(core);
    qev_outsettings badx = {170, 0, 0, 0, 5, 0, NULL};
    EXPECT_EQ(1926, zt::raised(core, [&] {
                     qev_check_consistency_facts(core, &in, &badx, 1, "", "in.pdf");
                 }));
    EXPECT_EQ(NULL, vkc_get_errpref(core));
    vkc_delete_core(core);
}

} // namespace
