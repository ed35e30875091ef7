/* Font properties from PDF font dictionaries: documents made by the test
 * with simple, Type0, Type3, standard and nameless fonts, descriptors with
 * and without metrics and font files, predefined CMaps as encodings, names
 * that are not UTF-8; and the fonts of the corpus files compared with
 * pdffonts (name, type, embedded, subset) and with the font dictionaries
 * that qpdf shows. */
#include <gtest/gtest.h>

#include <ctype.h>

#include <map>
#include <sstream>

#include "qex_krux_fixture.h"
#include "pdf_fixture.h"
#include "test_support.h"
#include "ft_font.h"

namespace {

class PdfFontTest : public KruxTest {
  protected:
    fnt_pdffont st;
    fnt_font f;
    bool have_font = false;

    void SetUp() override
    {
        KruxTest::SetUp();
        fnt_register_errtab(core);
        fnt_init_pdffont(core, &st);
        st.cmaps = fnt_new_cmapstack(core);
        st.options = FNT_PDF_KRUX;
    }
    void TearDown() override
    {
        if (have_font) fnt_cleanup_font(&f);
        fnt_cleanup_pdffont(&st, 4);
        KruxTest::TearDown();
    }
    /* A document whose object 4 and on are the given bodies; the page
     * uses object 4 as font F1. */
    int open(const std::vector<std::string> &more)
    {
        std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]"
                                         " /Resources << /Font << /F1 4 0 R >> >> >>"};
        objs.insert(objs.end(), more.begin(), more.end());
        return load(zt::make_pdf(objs));
    }
    /* Parses the font dictionary object id into f: 0 or the error. */
    int font(int64_t id, int fontid = 1)
    {
        if (have_font) fnt_cleanup_font(&f);
        fnt_init_font(core, &f);
        have_font = true;
        return QT_ERRNUM(core, fnt_parse_pdffont(&st, k, NULL, fontid, id, &f));
    }
    void wfx(const std::string &name, const std::string &data)
    {
        ASSERT_EQ(QT_ERRNUM(core, vkc__create_wfx(core, name.c_str(), data.data(), data.size(), "copy")), 0);
    }
};

TEST_F(PdfFontTest, SimpleFontWithDescriptor)
{
    ASSERT_EQ(open({"<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Georgia /Encoding /WinAnsiEncoding"
                    " /FontDescriptor 5 0 R >>",
                    "<< /Type /FontDescriptor /FontName /ABCDEF+Georgia /Flags 34 /FontBBox [-173 -216 1143 913]"
                    " /ItalicAngle -9.5 /Ascent 917 /Descent -219.7 /CapHeight 692 /XHeight 481 /StemV 87"
                    " /FontWeight 400 /MissingWidth 499.6 /FontFile2 6 0 R >>",
                    zt::stream_obj("/Length1 4", "abcd")}),
              0);
    ASSERT_EQ(font(4), 0) << msg();
    EXPECT_STREQ(f.name, "ABCDEF+Georgia");
    EXPECT_STREQ(fnt_get_fontname(&f, 0), "Georgia");
    EXPECT_STREQ(f.psname, "ABCDEF+Georgia");
    EXPECT_EQ(f.type, FNT_TRUETYPE);
    EXPECT_EQ(f.flags, 34);
    EXPECT_EQ(f.bbox[0], -173);
    EXPECT_EQ(f.bbox[3], 913);
    EXPECT_DOUBLE_EQ(f.italicangle, -9.5);
    EXPECT_EQ(f.ascender, 917);
    EXPECT_EQ(f.descender, -219);
    EXPECT_EQ(f.capheight, 692);
    EXPECT_EQ(f.xheight, 481);
    EXPECT_EQ(f.stemv, 87);
    EXPECT_EQ(f.weight, 400);
    EXPECT_EQ(f.missingwidth, 500);
    EXPECT_EQ(f.linegap, 211); /* estimated from the ascender */
    EXPECT_EQ(f.embedded, 1);
    EXPECT_EQ(f.standard, 0);
    EXPECT_EQ(f.symbolic, 0);
    EXPECT_EQ(f.hasdescriptor, 1);
    EXPECT_EQ(f.hasencoding, 1);
    EXPECT_EQ(f.propflags, FNT_PF_EMBEDDED);
    EXPECT_EQ(f.cmap, -1);
}

TEST_F(PdfFontTest, Type0Fonts)
{
    ASSERT_EQ(open({"<< /Type /Font /Subtype /Type0 /BaseFont /Outer-Identity-H /Encoding /Identity-H"
                    " /DescendantFonts [5 0 R] >>",
                    "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Inner /CIDSystemInfo << /Registry (Adobe)"
                    " /Ordering (Identity) /Supplement 0 >> /FontDescriptor 6 0 R >>",
                    "<< /Type /FontDescriptor /FontName /Inner /Flags 4 /FontFile2 9 0 R >>",
                    "<< /Type /Font /Subtype /Type0 /BaseFont /Lonely /Encoding /Identity-H >>",
                    "<< /Type /Font /Subtype /Type0 /BaseFont /Otf /Encoding /Identity-V /DescendantFonts [10 0 R] >>",
                    zt::stream_obj("", "font"),
                    "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /OtfInner /CIDSystemInfo << /Registry (Adobe)"
                    " /Ordering (Japan1) /Supplement 6 >> /FontDescriptor << /FontName /OtfInner /Flags 4"
                    " /FontFile3 11 0 R >> >>",
                    zt::stream_obj("/Subtype /OpenType", "otto"),
                    "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /NoInfo >>"}),
              0);
    ASSERT_EQ(font(4), 0) << msg();
    EXPECT_EQ(f.type, FNT_CIDFONTTYPE2);
    EXPECT_STREQ(f.name, "Inner");
    EXPECT_EQ(f.symbolic, 1);
    EXPECT_EQ(f.propflags, FNT_PF_EMBEDDED | FNT_PF_SYMBOLIC);
    EXPECT_EQ(f.cmap, -1); /* Identity-H is no predefined CMap */
    EXPECT_EQ(f.vertical, 0);

    std::string log = "/tmp/ft_pdffont_test_" + std::to_string(getpid()) + ".log";
    unlink(log.c_str());
    ASSERT_EQ(QT_ERRNUM(core, vkc_set_logg_options(core, ("filename=" + log + " classes={font=1}").c_str())), 0);
    ASSERT_EQ(font(7), 0) << msg();
    EXPECT_NE(stop_log(log).find("\twrong font type Type0. Type1 assumed.\n"), std::string::npos);
    EXPECT_EQ(f.type, FNT_TYPE1);
    EXPECT_STREQ(f.name, "Lonely");

    ASSERT_EQ(font(8), 0) << msg();
    EXPECT_EQ(f.type, FNT_OPENTYPE_CID);
    EXPECT_STREQ(f.name, "OtfInner");
    EXPECT_EQ(f.embedded, 1);

    /* a CID font needs its character collection */
    EXPECT_EQ(font(12), 4506);
    EXPECT_EQ(msg().rfind("Font 'NoInfo': ", 0), 0u) << msg();
}

/* Reading a font asks the descriptor some twenty entries.  They are read
 * from the descriptor itself (through the descendant font each would read
 * the descendant again, /W array and all): a Type0 font with a long /W in
 * its descendant gives the descriptor's values. */
TEST_F(PdfFontTest, DescriptorEntriesDoNotRereadTheDescendant)
{
    std::string w = "/W [0 [";
    for (int i = 0; i < 40000; i++) w += "500 ";
    w += "]]";
    ASSERT_EQ(open({"<< /Type /Font /Subtype /Type0 /BaseFont /Big /Encoding /Identity-H"
                    " /DescendantFonts [5 0 R] >>",
                    "<< /Type /Font /Subtype /CIDFontType2 " + w +
                        " /BaseFont /Big /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity)"
                        " /Supplement 0 >> /FontDescriptor 6 0 R >>",
                    "<< /Type /FontDescriptor /FontName /Big /Flags 4 /FontBBox [0 -200 1000 900]"
                    " /ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /XHeight 500 /StemV 80"
                    " /StemH 40 /FontWeight 400 /MissingWidth 500 >>"}),
              0);
    EXPECT_EQ(font(4), 0) << msg();
    EXPECT_EQ(f.type, FNT_CIDFONTTYPE2);
    EXPECT_EQ(f.ascender, 900);
    EXPECT_EQ(f.stemh, 40);
    EXPECT_EQ(f.missingwidth, 500);
}

TEST_F(PdfFontTest, NamesMadeUpAndReplaced)
{
    ASSERT_EQ(open({"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] /FontMatrix [1 0 0 1 0 0]"
                    " /CharProcs << >> /Encoding << /Differences [] >> /FirstChar 0 /LastChar 0 /Widths [0] >>",
                    "<< /Type /Font /Subtype /Type3 /Name /T3 >>",
                    "<< /Type /Font /Subtype /Type1 /FontDescriptor << /FontName /FromDescriptor >> >>",
                    "<< /Type /Font /Subtype /Type3 /BaseFont /Helvetica >>"}),
              0);
    ASSERT_EQ(font(4), 0) << msg();
    EXPECT_STREQ(f.name, "font_1");
    EXPECT_EQ(f.propflags & FNT_PF_NAME_MADEUP, FNT_PF_NAME_MADEUP);
    EXPECT_EQ(f.embedded, 1);
    EXPECT_EQ(f.type, FNT_TYPE3);
    EXPECT_EQ(f.hasencoding, 1);
    ASSERT_EQ(font(4), 0);
    EXPECT_STREQ(f.name, "font_2");
    ASSERT_EQ(font(5), 0);
    EXPECT_STREQ(f.name, "T3");
    ASSERT_EQ(font(6), 0);
    EXPECT_STREQ(f.name, "FromDescriptor");
    EXPECT_EQ(f.propflags & FNT_PF_NAME_MADEUP, 0);
    EXPECT_EQ(f.flags, FNT_FD_NONSYMBOLIC); /* no /Flags */
    ASSERT_EQ(font(7), 0);
    EXPECT_EQ(f.standard, 0); /* a Type 3 font is never a standard font */
    EXPECT_EQ(f.embedded, 1);
}

TEST_F(PdfFontTest, StandardFontsWithoutDescriptor)
{
    ASSERT_EQ(open({"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                    "<< /Type /Font /Subtype /TrueType /BaseFont /Arial,Bold >>",
                    "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /FontDescriptor"
                    " << /FontName /Courier /Flags 33 /Ascent 629 >> >>",
                    "<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>",
                    "<< /Type /Font /BaseFont /helvetica >>"}),
              0);
    ASSERT_EQ(font(4), 0) << msg();
    EXPECT_EQ(f.standard, 1);
    EXPECT_EQ(f.propflags, FNT_PF_STANDARD);
    EXPECT_EQ(f.ascender, 718);
    EXPECT_EQ(f.descender, -207);
    EXPECT_EQ(f.capheight, 718);
    EXPECT_EQ(f.xheight, 523);
    EXPECT_EQ(f.weight, 400);
    EXPECT_EQ(f.embedded, 0);

    ASSERT_EQ(font(5), 0);
    EXPECT_EQ(f.standard, 0);
    EXPECT_EQ(f.type, FNT_TRUETYPE); /* kept */
    EXPECT_STREQ(f.psname, "Arial,Bold");
    EXPECT_EQ(f.flags, 262176);
    EXPECT_EQ(f.xheight, 532);
    EXPECT_EQ(f.weight, 700);

    ASSERT_EQ(font(6), 0);
    EXPECT_EQ(f.standard, 1);
    EXPECT_EQ(f.ascender, 629); /* the descriptor's, not the built-in */
    EXPECT_EQ(f.xheight, 415);

    ASSERT_EQ(font(7), 0);
    EXPECT_EQ(f.symbolic, 1);
    EXPECT_EQ(f.propflags, FNT_PF_STANDARD | FNT_PF_SYMBOLIC);

    ASSERT_EQ(font(8), 0);
    EXPECT_EQ(f.type, FNT_TYPE1);
    EXPECT_EQ(f.standard, 0);
    EXPECT_EQ(f.ascender, 720); /* no built-in metrics: estimated */
}

TEST_F(PdfFontTest, MissingWidthAndEstimation)
{
    ASSERT_EQ(open({"<< /Type /Font /Subtype /Type1 /BaseFont /Odd /FontDescriptor << /Flags 96 /MissingWidth 0.4"
                    " /StemV 166 >> >>"}),
              0);
    ASSERT_EQ(font(4), 0) << msg();
    EXPECT_EQ(f.missingwidth, 250);
    EXPECT_EQ(f.ascender, 720);
    EXPECT_EQ(f.descender, -180);
    EXPECT_EQ(f.weight, 700);
    EXPECT_EQ(f.italicangle, -12);
    st.options = 0; /* without the query option nothing is estimated */
    ASSERT_EQ(font(4), 0) << msg();
    EXPECT_EQ(f.missingwidth, -32767);
    EXPECT_EQ(f.ascender, -32767);
    EXPECT_EQ(f.weight, 0);
}

/* Predefined CMaps named as /Encoding, with CMap files as virtual files. */
TEST_F(PdfFontTest, PredefinedCMapEncodings)
{
    auto cmap = [](const std::string &name, const std::string &ordering, const std::string &body) {
        return "/CIDSystemInfo << /Registry (Adobe) /Ordering (" + ordering + ") /Supplement 2 >> def\n/CMapName /" +
               name + " def\n" + body + "endcmap\n";
    };
    wfx("90ms-RKSJ-H", cmap("90ms-RKSJ-H", "Japan1",
                            "1 begincidrange\n<20> <7e> 1\nendcidrange\n1 begincidchar\n<82a0> 843\nendcidchar\n"));
    wfx("90ms-RKSJ-V", cmap("90ms-RKSJ-V", "Japan1", "/90ms-RKSJ-H usecmap\n"));
    wfx("Adobe-Japan1-UCS2", cmap("Adobe-Japan1-UCS2", "Adobe_Japan1_UCS2",
                                  "1 beginbfchar\n<034b> <3042>\nendbfchar\n1 beginbfrange\n<0001> <005f> <0020>\nendbfrange\n"));
    const std::string cid = "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Min /CIDSystemInfo << /Registry (Adobe)"
                            " /Ordering (Japan1) /Supplement 2 >> >>";
    ASSERT_EQ(open({"<< /Type /Font /Subtype /Type0 /BaseFont /Min-V /Encoding /90ms-RKSJ-V /DescendantFonts [8 0 R] >>",
                    "<< /Type /Font /Subtype /Type0 /BaseFont /Min-H /Encoding /90ms-RKSJ-H /DescendantFonts [8 0 R] >>",
                    "<< /Type /Font /Subtype /Type0 /BaseFont /Min-U /Encoding /UniJIS-UCS2-V /DescendantFonts [8 0 R] >>",
                    "<< /Type /Font /Subtype /Type0 /BaseFont /Min-E /Encoding /EUC-H /DescendantFonts [8 0 R] >>",
                    cid,
                    "<< /Type /Font /Subtype /Type0 /Encoding /90ms-RKSJ-H /DescendantFonts"
                    " [<< /Subtype /CIDFontType0 /BaseFont /#82#a0A /CIDSystemInfo << /Registry (Adobe)"
                    " /Ordering (Japan1) /Supplement 2 >> >>] >>",
                    "<< /Type /Font /Subtype /TrueType /BaseFont /#e9te! >>"}),
              0);
    ASSERT_EQ(font(4), 0) << msg();
    EXPECT_EQ(f.vertical, 1);
    int v = f.cmap;
    EXPECT_GE(v, 0);
    EXPECT_STREQ(fnt_get_cmap(st.cmaps, v)->name, "90ms-RKSJ-V");
    ASSERT_EQ(font(5), 0) << msg();
    EXPECT_EQ(f.vertical, 0);
    EXPECT_EQ(fnt_get_cmap(st.cmaps, v)->usecmap, f.cmap);
    /* Unicode-based CMaps are not loaded */
    ASSERT_EQ(font(6), 0) << msg();
    EXPECT_EQ(f.vertical, 1);
    EXPECT_EQ(f.cmap, -1);
    /* a CMap that cannot be loaded fails the font */
    EXPECT_NE(font(7), 0);
    EXPECT_EQ(msg().rfind("Font 'Min': ", 0), 0u) << msg();

    /* a Shift-JIS name through the font's CMap; a Latin-1 name */
    ASSERT_EQ(font(9), 0) << msg();
    EXPECT_STREQ(f.name, "\xE3\x81\x82" "A");
    EXPECT_STREQ(f.psname, f.name);
    EXPECT_EQ(f.propflags & FNT_PF_NAME_NOT_UTF8, FNT_PF_NAME_NOT_UTF8);
    ASSERT_EQ(font(10), 0) << msg();
    EXPECT_STREQ(f.name, "\xC3\xA9te!");
}

/* ---- the corpus against pdffonts and qpdf ---- */

struct PdffontsRow {
    std::string name, type;
    bool emb, sub;
    int obj;
};

std::vector<PdffontsRow> pdffonts(const std::string &path)
{
    std::vector<PdffontsRow> rows;
    std::string out = zt::run("pdffonts " + zt::quote(path) + " 2>/dev/null");
    std::istringstream in(out);
    std::string line;
    bool body = false;
    while (std::getline(in, line)) {
        if (line.rfind("-----", 0) == 0) {
            body = true;
            continue;
        }
        if (!body) continue;
        /* name and type (both may hold blanks), then encoding, emb, sub,
         * uni, object and generation; the type is one of pdffonts' words */
        std::istringstream w(line);
        std::vector<std::string> t;
        for (std::string x; w >> x;) t.push_back(x);
        if (t.size() < 8) continue;
        size_t n = t.size();
        PdffontsRow r;
        r.emb = t[n - 5] == "yes";
        r.sub = t[n - 4] == "yes";
        r.obj = atoi(t[n - 2].c_str());
        std::string rest = t[0];
        for (size_t i = 1; i + 6 < n; i++) rest += " " + t[i];
        static const char *const types[] = {"CID TrueType (OT)", "CID Type 0C (OT)", "Type 1C (OT)",
                                            "TrueType (OT)", "CID TrueType", "CID Type 0C", "CID Type 0",
                                            "Type 1C", "Type 1", "Type 3", "TrueType", NULL};
        for (int i = 0; types[i] != NULL && r.type.empty(); i++) {
            std::string ty = types[i];
            if (rest.size() > ty.size() && rest.compare(rest.size() - ty.size(), ty.size(), ty) == 0) {
                r.type = ty;
                r.name = rest.substr(0, rest.size() - ty.size());
                r.name.erase(r.name.find_last_not_of(' ') + 1);
            }
        }
        rows.push_back(r);
    }
    return rows;
}

/* Our type codes that pdffonts shows with its type text. */
bool same_type(const std::string &t, int code)
{
    static const std::map<std::string, std::vector<int>> m = {
        {"Type 1", {FNT_TYPE1, FNT_MMTYPE1}},
        {"Type 1C", {FNT_TYPE1C, FNT_TYPE1}},
        {"Type 3", {FNT_TYPE3}},
        {"TrueType", {FNT_TRUETYPE}},
        {"CID Type 0", {FNT_CIDFONTTYPE0}},
        {"CID Type 0C", {FNT_CIDFONTTYPE0C, FNT_CIDFONTTYPE0}},
        {"CID TrueType", {FNT_CIDFONTTYPE2}},
        {"Type 1C (OT)", {FNT_OPENTYPE}},
        {"CID Type 0C (OT)", {FNT_OPENTYPE_CID}},
        {"TrueType (OT)", {FNT_TRUETYPE, FNT_OPENTYPE}},
        {"CID TrueType (OT)", {FNT_CIDFONTTYPE2, FNT_OPENTYPE_CID}},
    };
    auto it = m.find(t);
    if (it == m.end()) return false;
    for (int c : it->second)
        if (c == code) return true;
    return false;
}

/* The first token of the value of /Key in qpdf's view of an object: a
 * number, a name's text (escapes resolved) or "[" ("" when absent). */
std::string qpdf_show(const std::string &file, const std::string &obj)
{
    static std::map<std::string, std::string> seen;
    std::string key = file + " " + obj;
    auto it = seen.find(key);
    if (it != seen.end()) return it->second;
    return seen[key] = zt::run("qpdf --show-object=" + obj + " " + zt::quote(file) + " 2>/dev/null");
}

std::string entry_in(const std::string &out, const std::string &key)
{
    size_t p = out.find("/" + key + " ");
    if (p == std::string::npos) return "";
    p += key.size() + 2;
    bool name = out[p] == '/';
    if (name) p++;
    size_t e = out.find_first_of(" /<>[]\n", p);
    if (e == p) e = p + 1; /* an array: its bracket */
    std::string v = out.substr(p, e - p);
    if (!name) return v;
    std::string text; /* a name's text, #xx escapes resolved */
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '#' && i + 2 < v.size() + 0 && isxdigit((unsigned char) v[i + 1]) &&
            isxdigit((unsigned char) v[i + 2])) {
            text += (char) strtol(v.substr(i + 1, 2).c_str(), NULL, 16);
            i += 2;
        } else {
            text += v[i];
        }
    }
    return text;
}

std::string qpdf_entry(const std::string &file, int obj, const std::string &key)
{
    return entry_in(qpdf_show(file, std::to_string(obj)), key);
}

/* The /BaseFont of the descendant font of a Type0 font as qpdf shows it
 * (the /DescendantFonts array and its element may be direct or objects of
 * their own); "-" when the font is no Type0 font. */
std::string qpdf_descendant_name(const std::string &file, int obj)
{
    if (qpdf_entry(file, obj, "Subtype") != "Type0") return "-";
    std::string out = qpdf_show(file, std::to_string(obj));
    std::string v = entry_in(out, "DescendantFonts");
    std::string arr = v == "[" ? out.substr(out.find("/DescendantFonts")) : qpdf_show(file, v);
    size_t p = arr.find_first_not_of(" \n", arr.find('[') + 1);
    if (p == std::string::npos) return "";
    if (arr[p] == '<') return entry_in(arr.substr(p), "BaseFont");
    return qpdf_entry(file, atoi(arr.c_str() + p), "BaseFont");
}

/* The fonts of the corpus files without a password, outside the damaged
 * and large groups (only the fonts_images group in the quick selection of
 * the sanitizer build), against pdffonts and qpdf.  The files are judged
 * in four fixed parts, each a test of its own: all of them take minutes. */
class PdfFontCorpus : public PdfFontTest, public ::testing::WithParamInterface<zt::CorpusPart> {};

TEST_P(PdfFontCorpus, CorpusAgreesWithPdffonts)
{
    if (!zt::have_corpus()) GTEST_SKIP() << "corpus not found at " << zt::corpus_dir();
    if (!zt::have_tool("pdffonts") || !zt::have_tool("qpdf")) GTEST_SKIP() << "pdffonts or qpdf missing";
    const zt::CorpusPart &part = GetParam();
    int selected = 0, checked = 0, metrics = 0;
    for (auto &row : zt::manifest()) {
        const std::string &rel = row[0];
        /* damaged files answer differently by design; large ones take long */
        if (rel.rfind("damaged/", 0) == 0 || rel.rfind("large/", 0) == 0 || rel.rfind("keys/", 0) == 0)
            continue;
        if (zt::quick() && rel.rfind("fonts_images/", 0) != 0) continue;
        if (!row[5].empty()) continue; /* password */
        if (!part.holds(selected++)) continue;
        std::string path = zt::corpus_dir() + "/" + rel;
        auto rows = pdffonts(path);
        if (rows.empty()) continue;
        if (have_font) fnt_cleanup_font(&f);
        have_font = false;
        fnt_cleanup_pdffont(&st, 4);
        if (reload(zt::slurp(path)) != 0) continue;
        fnt_register_errtab(core);
        fnt_init_pdffont(core, &st);
        st.cmaps = fnt_new_cmapstack(core);
        st.options = FNT_PDF_KRUX;
        have_font = false;
        for (auto &r : rows) {
            if (r.obj <= 0) continue;
            SCOPED_TRACE(rel + " object " + std::to_string(r.obj));
            ASSERT_EQ(font(r.obj), 0) << msg();
            if (r.name != "[none]") {
                std::string ours = f.name;
                /* pdffonts names a Type0 font by its own /BaseFont, we by the descendant's */
                std::string want = qpdf_descendant_name(path, r.obj);
                if (want == "-") want = qpdf_entry(path, r.obj, "BaseFont");
                if (want.empty()) want = r.name;
                EXPECT_EQ(ours, want) << "pdffonts: " << r.name;
                EXPECT_EQ(std::string(fnt_get_fontname(&f, 0)) != ours, r.sub) << ours;
            }
            EXPECT_TRUE(same_type(r.type, f.type)) << r.type << " vs " << f.type;
            EXPECT_EQ(f.embedded != 0, r.emb);
            /* descriptor values as qpdf shows them */
            std::string fd = qpdf_entry(path, r.obj, "FontDescriptor");
            if (f.type != FNT_TYPE3 && !fd.empty() && fd.find_first_not_of("0123456789") == std::string::npos) {
                int fdo = atoi(fd.c_str());
                std::string asc = qpdf_entry(path, fdo, "Ascent");
                std::string cap = qpdf_entry(path, fdo, "CapHeight");
                if (!asc.empty() && atof(asc.c_str()) > 0) {
                    EXPECT_EQ(f.ascender, (int) atof(asc.c_str()));
                }
                if (!cap.empty() && atof(cap.c_str()) >= 1) {
                    EXPECT_EQ(f.capheight, (int) atof(cap.c_str()));
                }
                metrics++;
            }
            checked++;
        }
        if (have_font) fnt_cleanup_font(&f);
        have_font = false;
    }
    EXPECT_GT(checked, 0);
    printf("[ %s: fonts checked against pdffonts: %d, descriptors against qpdf: %d ]\n", part.name().c_str(),
           checked, metrics);
}

INSTANTIATE_TEST_SUITE_P(Corpus, PdfFontCorpus, ::testing::ValuesIn(zt::corpus_parts({""}, {{"", 4}})),
                         zt::PartName());

} // namespace

/* Descriptor numbers no int can hold count as absent instead of being
 * converted (an undefined conversion). */
TEST_F(PdfFontTest, OutOfRangeDescriptorNumbers)
{
    ASSERT_EQ(open({"<< /Type /Font /Subtype /Type1 /BaseFont /Huge /FontDescriptor << /Flags 99999999999"
                    " /Ascent 99999999999 /Descent -99999999999 /StemV 4294967296 /MissingWidth 99999999999.5 >> >>"}),
              0);
    st.options = 0;
    ASSERT_EQ(font(4), 0) << msg();
    EXPECT_EQ(f.flags, FNT_FD_NONSYMBOLIC); /* as with no /Flags */
    EXPECT_EQ(f.ascender, -32767);
    EXPECT_EQ(f.descender, -32767);
    EXPECT_EQ(f.stemv, 0);
    EXPECT_EQ(f.missingwidth, -32767);
}
