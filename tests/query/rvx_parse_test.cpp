/* Content scanner, operator table and instruction parser: token and
 * instruction tables over content streams of small documents built by the
 * test, operand signatures, save levels, colour tracking and inline
 * images. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/qex_krux_fixture.h"
#include "rvx.h"

namespace {

/* A document whose object 4 is a stream holding the content. */
std::string content_pdf(const std::string &content, const std::string &dict_extra = "")
{
    // content_pdf builds a minimal one-page document: catalog, a pages node with one kid, and a
    // page whose /Contents is object 4. dict_extra is passed into the stream dictionary, and
    // finish_table writes the cross-reference so that load() can open the returned bytes.
    zt::Pdf pdf;
    pdf.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    pdf.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    pdf.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
    pdf.stream(4, dict_extra, content);
    pdf.finish_table();
    return pdf.data;
}

// Each helper below reloads a fresh document, so no scanner, parser or source state carries from
// one table case to the next.
class ContentTest : public KruxTest {
  protected:
    void SetUp() override
    {
        KruxTest::SetUp();
        // The scanner and parser error table is registered after the base SetUp, because it is
        // registered on the core that the base fixture provides.
        rvt_register_errtab(core);
    }
    /* Opens a new document per call: the previous one is closed first. */
    qev_istr *open_stream(const std::string &content)
    {
        // k is nulled after deletion so that a later call or the fixture teardown does not delete
        // it again. The source is deleted only if one exists, which covers the first call.
        qev_krux_delete(k);
        k = nullptr;
        if (q->src != nullptr) qev_src_delete(q);
        EXPECT_EQ(load(content_pdf(content)), 0);
        // s is volatile so that the value stored inside the QT_ERRNUM block is reliably read after
        // it. If the open raises, s stays NULL.
        qev_istr *volatile s = NULL;
        // Object 4 is the content stream built by content_pdf. The stream is opened only after the
        // source is positioned on it.
        EXPECT_EQ(QT_ERRNUM(core, {
                      qev_src_goto_obj(q, 4);
                      s = qev_istr_open(q, 0);
                  }),
                  0);
        return s;
    }
    /* The tokens of content: I<int> R<real> S'<text>' N'<name>' O<word>
     * X'<text>' [ ] << >>, or E<errnum> where the scanner raised. */
    std::string tokens(const std::string &content, const char *end = "\n")
    {
        // The terminator lets a trailing number or name end cleanly. Passing "" instead tests data
        // that ends mid-token: in that case "Q 5" yields only "OQ".
        qev_istr *st = open_stream(content + end);
        std::string out;
        rvt_scn *volatile s = NULL;
        // A raise leaves the loop at once. The tokens collected so far are kept, and E<errnum> is
        // appended after them.
        int e = QT_ERRNUM(core, {
            s = rvt_scn_new(core, st);
            for (;;) {
                // RVT_T_EOD is the only exit when nothing raises. Every other code, illegal tokens
                // included, is rendered.
                int t = rvt_scn_ntok(s);
                if (t == RVT_T_EOD) break;
                append(out, s, t);
            }
        });
        if (e != 0) out += "E" + std::to_string(e);
        rvt_scn_delete(s);
        return out;
    }
    // Numbers go through a 64-byte buffer. Strings, names and illegal text are built from the
    // explicit length, so embedded bytes such as the newline in "(\\n\\q)" survive.
    static void append(std::string &out, rvt_scn *s, int t)
    {
        char buf[64];
        if (!out.empty()) out += ' ';
        switch (t) {
        case RVT_T_INT: snprintf(buf, sizeof buf, "I%d", rvt_scn_ival(s)); out += buf; break;
        case RVT_T_REAL: snprintf(buf, sizeof buf, "R%g", rvt_scn_rval(s)); out += buf; break;
        case RVT_T_STRING: out += "S'" + std::string(rvt_scn_sval(s), rvt_scn_slen(s)) + "'"; break;
        case RVT_T_NAME: out += "N'" + std::string(rvt_scn_sval(s), rvt_scn_slen(s)) + "'"; break;
        case RVT_T_ILLEGAL: out += "X'" + std::string(rvt_scn_sval(s), rvt_scn_slen(s)) + "'"; break;
        case RVT_T_ARRBEG: out += "["; break;
        case RVT_T_ARREND: out += "]"; break;
        case RVT_T_DICTBEG: out += "<<"; break;
        case RVT_T_DICTEND: out += ">>"; break;
        // Any code not matched above is taken as an operator and used directly as an index into
        // op_table.
        default: out += std::string("O") + op_table[t].word;
        }
    }
    /* The instructions: name:argc per operator, E<errnum> at an error. */
    std::string instrs(const std::string &content, int *implicit = nullptr, unsigned *save = nullptr)
    {
        // Unlike tokens(), no terminator is appended, so the content reaches the parser exactly as
        // given.
        qev_istr *st = open_stream(content);
        std::string out;
        rvt_prs *volatile p = NULL;
        int e = QT_ERRNUM(core, {
            p = rvt_prs_new(q, st, 0, 0);
            for (;;) {
                // The table name is printed rather than the content word, so the '"' operator
                // shows as _quot2, with the argument count the parser collected.
                int t = rvt_prs_get_instr(p);
                if (t == RVT_T_EOD) break;
                if (!out.empty()) out += ' ';
                out += op_table[t].name;
                out += ':';
                out += std::to_string(rvt_prs_argc(p));
            }
        });
        // A space separates the error from earlier instructions. For example, "q\n1 0 0 1 0 cm"
        // gives "q:0 E6500".
        if (e != 0) out += (out.empty() ? "E" : " E") + std::to_string(e);
        // The colour-space flag and the save level are read even after a raise, but only when the
        // parser was created.
        if (p != NULL) {
            if (implicit != nullptr) *implicit = rvt_prs_get_implicit_cs(p);
            if (save != nullptr) *save = rvt_prs_save_level(p);
        }
        rvt_prs_delete(p);
        return out;
    }
};

// Each case pairs the input content with its expected rendering.
struct TokCase {
    const char *content;
    const char *want;
};

TEST_F(ContentTest, ScannerTokens)
{
    // 4294967297 is 2^32+1 and becomes I1. In "1.2.3" the second point starts a new real, .3. "d2"
    // is not an operator, so it scans as d then 2. "<41 4>" has an odd digit count, so the last
    // digit pads to 0x40 '@'. "#42" is a hex escape inside a name.
    static const TokCase cases[] = {
        {"5.", "I5"},
        {".5", "R0.5"},
        {"-.5", "R-0.5"},
        {"--5", "I-5"},
        {"+-5", "I5"},
        {"1.2.3", "R1.2 R0.3"},
        {". x", "X'.' X'x'"},
        {"4294967297 0", "I1 I0"},          /* wraps modulo 2^32 */
        {"-2147483648 0", "I-2147483648 I0"},
        {"(a\\053b)", "S'a+b'"},
        {"(a(b)c)", "S'a(b)c'"},
        {"(\\101\\102)", "S'AB'"},
        {"(a\\\nb)", "S'ab'"},
        {"(\\n\\q)", "S'\nq'"},
        {"/A#42 ", "N'AB'"},
        {"/A#4G", "E6420"},
        {"<41 4>", "S'A@'"},
        {"<4G>", "E6420"},
        {"T* d0 d2", "OT* Od0 Od I2"},
        {"BDC EMC scn SCN false", "OBDC OEMC Oscn OSCN Ofalse"},
        {"Xyz 1", "X'Xyz' I1"},
        {"[/A 1]<<>>", "[ N'A' I1 ] << >>"},
        {"% comment\n/B", "N'B'"},
        {"> x", "X' ' X'x'"},
        {"(abc", "E6402"},
        {"/", "N''"},
    };
    // Each case runs with the default newline terminator, and the content is printed on failure.
    for (const auto &c : cases) EXPECT_EQ(tokens(c.content), c.want) << c.content;
    /* the data ends inside the number */
    EXPECT_EQ(tokens("Q 5", ""), "OQ");
    // A bare operator at the very end of the data is still reported.
    EXPECT_EQ(tokens("Q", ""), "OQ");
}

// Every word must look up to its own index, and the words must be in strictly increasing strcmp
// order. A new operator therefore has to be inserted at its sorted place.
TEST_F(ContentTest, OperatorLookupMatchesTable)
{
    for (int i = 0; i < RVT_NOPS; i++) {
        const char *w = op_table[i].word;
        EXPECT_EQ(rvt_op_lookup(w, strlen(w)), i) << w;
        if (i > 0) {
            EXPECT_LT(strcmp(op_table[i - 1].word, w), 0) << w;
        }
    }
    // The match is exact on the given length: "d2", "BDCX" and "falsex" extend valid words and are
    // still RVT_T_ILLEGAL.
    EXPECT_EQ(rvt_op_lookup("d2", 2), RVT_T_ILLEGAL);
    EXPECT_EQ(rvt_op_lookup("BDCX", 4), RVT_T_ILLEGAL);
    EXPECT_EQ(rvt_op_lookup("falsex", 6), RVT_T_ILLEGAL);
}

TEST_F(ContentTest, ParserInstructions)
{
    // Error 6500 is the wrong-operand-count error (its message is checked at the end of this test
    // group). The re cases show that 24 operands are accepted and reported as re:4, while 25
    // raise. An unknown word such as Foo produces no instruction.
    static const TokCase cases[] = {
        {"1 0 0 1 0 0 cm", "cm:6"},
        {"1 0 0 1 0 cm", "E6500"},
        {"/F1 12 Tf", "Tf:2"},
        {"12 /F1 Tf", "E6516"},
        {"/Span <</MCID 0>> BDC EMC", "BDC:2 EMC:0"},
        {"/Span 5 BDC", "E4302"},
        {"[(a) 120 (b)] TJ", "TJ:1"},
        {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 re", "E6500"},
        {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 re", "re:4"},
        {"(x) Tj", "Tj:1"},
        {"/x Tj", "E6518"},
        {"1 Tj", "E6518"},
        {"5 BMC", "E6520"},
        {"1 d", "E6500"},
        {"1 2 d", "E6522"},
        {"1 2 (s) \"", "_quot2:3"},
        {"/P0 scn 0.5 sc 1 2 3 SC", "scn:1 sc:1 SC:3"},
        {"q Foo Q", "q:0 Q:0"},
        {"1 2 Foo re", "E6500"},
        {"] Q", "E4302"},
        {"[1 2", "E6402"},
        {"q Q 0 0 m 5 5 l S", "q:0 Q:0 m:2 l:2 S:0"},
    };
    // Each case reloads the document through instrs().
    for (const auto &c : cases) EXPECT_EQ(instrs(c.content), c.want) << c.content;
}

TEST_F(ContentTest, SaveLevels)
{
    // save starts at 99 so that a missing write would show. In "Q Q", restores without a matching
    // q leave the unsigned level at 0.
    unsigned save = 99;
    EXPECT_EQ(instrs("Q Q", nullptr, &save), "Q:0 Q:0");
    EXPECT_EQ(save, 0u);
    EXPECT_EQ(instrs("q q Q", nullptr, &save), "q:0 q:0 Q:0");
    EXPECT_EQ(save, 1u);
    std::string deep;
    // Forty nested q: the level must reach 40 without a cap, and text drawn in render mode 1 must
    // still set the implicit flag.
    for (int i = 0; i < 40; i++) deep += "q ";
    deep += "1 Tr (x) Tj";
    int implicit = -1;
    instrs(deep, &implicit, &save);
    EXPECT_EQ(save, 40u);
    EXPECT_EQ(implicit, 1);
}

TEST_F(ContentTest, ImplicitColourSpace)
{
    // The flag is 1 when something is painted with a colour space that was never set for that
    // operation. "q 1 0 0 rg Q" restores the unset fill. "0 G" sets only the stroke colour, so
    // fill-only painting, or text in mode 1 after only "0 g", is still implicit. Mode 3 text
    // paints nothing. B fills and strokes, so it needs both colours set.
    static const struct {
        const char *content;
        int implicit;
    } cases[] = {
        {"0 0 10 10 re f", 1},
        {"/DeviceRGB cs 0 0 10 10 re f", 0},
        {"q 1 0 0 rg Q 0 0 10 10 re f", 1},
        {"1 0 0 rg q 0 0 10 10 re f Q", 0},
        {"BT 3 Tr (x) Tj ET", 0},
        {"BT 1 Tr (x) Tj ET", 1},
        {"BT (x) Tj ET", 1},
        {"0 g BT 1 Tr (x) Tj ET", 1},
        {"0 G BT 1 Tr (x) Tj ET", 0},
        {"0 g 0 0 m 1 1 l S", 1},
        {"0 g 0 G 0 0 10 10 re B", 0},
    };
    for (const auto &c : cases) {
        // The value -1 makes a missing write fail the check.
        int implicit = -1;
        instrs(c.content, &implicit);
        EXPECT_EQ(implicit, c.implicit) << c.content;
    }
}

TEST_F(ContentTest, InlineImagesBecomeInMemoryObjects)
{
    // W 2, H 2, BPC 8 and one gray component give 2*2*1 = 4 data bytes, exactly the four bytes
    // after ID.
    std::string content = "q BI /W 2 /H 2 /BPC 8 /CS /G ID\n\x01\x02\x03\x04 EI Q";
    qev_istr *st = open_stream(content);
    rvt_prs *volatile p = NULL;
    std::string dict;
    qev_fileloc loc;
    int e = QT_ERRNUM(core, {
        p = rvt_prs_new(q, st, 0, 0);
        EXPECT_EQ(rvt_prs_get_instr(p), RVT_OP_q);
        EXPECT_EQ(rvt_prs_get_instr(p), RVT_OP_BI);
        EXPECT_EQ(rvt_prs_argc(p), 1);
        EXPECT_EQ(rvt_prs_type(p, 0), RVT_T_INLINEIMAGE);
        loc = *rvt_prs_locval(p, 0);
        EXPECT_EQ(rvt_prs_get_instr(p), RVT_OP_Q);
        EXPECT_EQ(rvt_prs_get_instr(p), RVT_T_EOD);
    });
    ASSERT_EQ(e, 0) << msg();
    // The parser is deleted before the object is read, so the object must outlive the parser that
    // created it.
    rvt_prs_delete(p);
    EXPECT_EQ(loc.type & QEV_LOC_KINDMASK, QEV_LOC_IMO);
    // The in-memory object is read from offset 0 after selecting its location.
    ASSERT_EQ(QT_ERRNUM(core, {
                  qev_src_set_loc(q, &loc);
                  qev_src_imo_seek(q, 0);
              }),
              0);
    char raw[256];
    size_t n = 0;
    ASSERT_EQ(QT_ERRNUM(core, n = qev_src_imo_read(q, raw, sizeof raw)), 0);
    // The abbreviated keys and /G are expanded, /Length 4 is added, and the data is wrapped as a
    // stream.
    EXPECT_EQ(std::string(raw, n), "<</Width 2/Height 2/BitsPerComponent 8/ColorSpace /DeviceGray/Length 4>>"
                                   "stream\n\x01\x02\x03\x04\nendstream");

    /* parsing the same content again reuses the object */
    qev_istr *st2 = NULL;
    // The same content stream is opened again for a second parse.
    ASSERT_EQ(QT_ERRNUM(core, {
                  qev_src_goto_obj(q, 4);
                  st2 = qev_istr_open(q, 0);
              }),
              0);
    p = NULL;
    qev_fileloc loc2;
    e = QT_ERRNUM(core, {
        p = rvt_prs_new(q, st2, 0, 0);
        rvt_prs_get_instr(p);
        EXPECT_EQ(rvt_prs_get_instr(p), RVT_OP_BI);
        loc2 = *rvt_prs_locval(p, 0);
    });
    rvt_prs_delete(p);
    ASSERT_EQ(e, 0);
    // Equal locations mean that the second parse found the object made by the first instead of
    // creating another.
    EXPECT_TRUE(qev_src_equ_loc(&loc, &loc2));
}

TEST_F(ContentTest, InlineImageDataEnds)
{
    // With /L 10, the ten bytes "EI Q EI Q " are data, and the next EI ends the image. W 2, H 1
    // and gray at 8 bits give 2 bytes, so the first "EI" is data. In the RL case, \x01 copies the
    // two bytes "EI" and \x80 ends the run-length data. In the A85 case, the EI before ~> is
    // inside the encoded data. The 100000 case expects far more bytes than are present and raises
    // the same error as truncated data. "1 BI" shows that BI takes no operands.
    static const TokCase cases[] = {
        /* Flate data without length ends at the first EI followed by an operator */
        {"BI /W 1 /H 1 /BPC 8 /CS /G /F /Fl ID\nxEIxyEI Q", "BI:1 Q:0"},
        {"BI /W 1 /H 1 /F /Fl ID\nab EI  EI Q", "BI:1 Q:0"},
        /* two images in a row */
        {"BI /F /Fl ID\nab EI BI /F /Fl ID\ncd EI", "BI:1 BI:1"},
        {"BI /W 4 /H 4 /F /JBIG2Decode ID\nab EI", "E6532"},
        {"BI /F /A85 ID\n abEI~> EI Q", "BI:1 Q:0"},
        {"BI /L 10 ID\nEI Q EI Q EI Q", "BI:1 Q:0"},
        {"BI /W 2 /H 1 /BPC 8 /CS /G ID\nEI EI Q", "BI:1 Q:0"},
        {"BI /F /RL ID\n\x01" "EI\x80 EI Q", "BI:1 Q:0"},
        {"BI /W 1 /H 1 ", "E6530"},
        {"BI /W /X ID\nab EI", "E6512"},
        {"BI /CS [/Indexed /RGB 1 <00>] /F /Fl ID\nab EI Q", "BI:1 Q:0"},
        {"BI /CS [/Lab] ID\nab EI Q", "E4302"},
        {"BI 5 ID\nab EI Q", "E6516"},
        {"BI /F /Fl ID\nab", "E6402"},
        {"BI /F /Fl IDx ab EI", "E6516"},
        {"BI /W 100000 /H 100000 /BPC 16 /CS /CMYK ID\nab EI", "E6402"},
        {"BI /W 2147483647 /H 2147483647 /BPC 2147483647 /CS /CMYK ID\nab EI", "E6534"},
        {"1 BI ID\nab EI", "E6500"},
    };
    for (const auto &c : cases) EXPECT_EQ(instrs(c.content), c.want) << c.content;
    /* DCT data is walked by its markers: EI inside a marker segment is skipped */
    static const char dct[] = "BI /F /DCT ID\n\xFF\xD8\xFF\xE0\x00\x04" "EI\xFF\xD9 EI Q";
    // The explicit length drops only the literal's terminating NUL.
    EXPECT_EQ(instrs(std::string(dct, sizeof dct - 1)), "BI:1 Q:0");
}

TEST_F(ContentTest, ErrorsNameStreamAndOffset)
{
    // The offset is counted from the stream start: "q\n" is 2 bytes and "1 0 0 1 0 " is 10, so cm
    // is at offset 12.
    EXPECT_EQ(instrs("q\n1 0 0 1 0 cm"), "q:0 E6500");
    EXPECT_EQ(msg(), "Illegal number of arguments for operator 'cm' (obj 4, offset 12)");
}

} // namespace

namespace {

/* ---- content iterator ---- */

class IteratorTest : public KruxTest {
  protected:
    // logtext is filled at the end of each walk() from the log file, which is then removed.
    std::string logtext; /* warnings of the last walk */
    void SetUp() override
    {
        KruxTest::SetUp();
        rvt_register_errtab(core);
    }
    /* Page 1 of the document: its tokens through the iterator, with
     * "enter" for every Do that entered a form. */
    std::string walk(const std::string &pdf)
    {
        // Same teardown as ContentTest::open_stream: k is nulled and the source is deleted only if
        // present.
        qev_krux_delete(k);
        k = nullptr;
        if (q->src != nullptr) qev_src_delete(q);
        EXPECT_EQ(load(pdf), 0);
        std::string log = start_log();
        rvt_page *volatile it = NULL;
        std::string out;
        int e = QT_ERRNUM(core, {
            q->pctx = rvt_pctx_new(core);
            qev_page *pg = qev_get_page(q, 1);
            it = rvt_page_new(q, pg);
            for (;;) {
                int t = rvt_page_get_instr(it);
                if (!out.empty()) out += ' ';
                // Codes at or beyond RVT_NOPS have no table entry and are printed as decimal
                // numbers.
                out += t < RVT_NOPS ? op_table[t].name : std::to_string(t);
                if (t == RVT_T_EOD) break;
                if (t == RVT_OP_Do) {
                    qev_fileloc loc;
                    // The word "enter" is appended only when enter_xobj returns 1.
                    if (rvt_page_enter_xobj(it, &loc) == 1) out += " enter";
                }
                // Tf looks up category 2, and cs category 0, by the name in operand 0. A
                // non-negative result counts as found.
                if (t == RVT_OP_Tf) out += rvt_page_goto_res(it, 2, rvt_page_cptr(it, 0)) >= 0 ? " found" : " missing";
                if (t == RVT_OP_cs) out += rvt_page_goto_res(it, 0, rvt_page_cptr(it, 0)) >= 0 ? " found" : " missing";
            }
        });
        if (e != 0) out += " E" + std::to_string(e);
        rvt_page_delete(it);
        rvt_pctx_delete(q->pctx);
        q->pctx = NULL;
        // The log is closed before it is read, so all warnings are in the file.
        vkc_delete_logg(core);
        logtext = zt::slurp(log);
        unlink(log.c_str());
        return out;
    }
    // Object 5 is written only when extra is given. Object 6 is a form without /Resources.
    std::string pdf(const std::string &content, const std::string &resources, const std::string &extra = "")
    {
        zt::Pdf p;
        p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] /Contents 4 0 R /Resources " + resources + " >>");
        p.stream(4, "", content);
        if (!extra.empty()) p.obj(5, extra);
        // The form's cm has five operands, so it raises inside the form after the first Tf.
        p.stream(6, " /Subtype /Form /BBox [0 0 1 1]", "/F1 1 Tf 1 0 0 1 0 cm /F1 2 Tf");
        p.finish_table();
        return p.data;
    }
};

TEST_F(IteratorTest, ResourcesAndNestedEnvironments)
{
    /* a form without /Resources uses those of the content that draws it; an
     * error in the form ends the form only */
    EXPECT_EQ(walk(pdf("/Fm Do /F1 3 Tf\n", "<< /XObject << /Fm 6 0 R >> /Font << /F1 5 0 R >> >>",
                       "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>")),
              "Do enter Tf found 86 Tf found 87");
    // The form's second Tf never appears: its error goes to the log and the page walk continues
    // with its own Tf.
    EXPECT_NE(logtext.find("6500"), std::string::npos) << logtext;
    /* a null entry is not found and warns; a missing Default space is silent */
    EXPECT_EQ(walk(pdf("/F1 1 Tf /DefaultRGB cs /F9 1 Tf\n", "<< /Font << /F1 null >> >>")),
              "Tf missing cs missing Tf missing 87");
    const std::string &text = logtext;
    EXPECT_NE(text.find("Requested resource 'F1' not found"), std::string::npos) << text;
    EXPECT_NE(text.find("Requested resource 'F9' not found"), std::string::npos) << text;
    EXPECT_EQ(text.find("DefaultRGB"), std::string::npos) << text;
}

TEST_F(IteratorTest, ContentArraysContinueWithTheirOwnNumbers)
{
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] /Contents [4 0 R 5 0 R] >>");
    p.stream(4, "", "q 1 0 0 1 0 0");
    p.stream(5, "", " cm Q 1 0 0 1 0 cm");
    p.finish_table();
    /* the streams read as one: operands cross the boundary, while errors
     * name the stream they occur in, with offsets counted from its start
     * (the newline that separates the streams is its first byte) */
    EXPECT_EQ(walk(p.data), "q cm Q 87");
    // Stream 5 starts with the separating newline, so "\n cm Q 1 0 0 1 0 " puts the failing cm at
    // offset 17.
    EXPECT_NE(logtext.find("(obj 5, offset 17)"), std::string::npos) << logtext;
}

TEST_F(IteratorTest, UnsupportedContentFilter)
{
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] /Contents 4 0 R >>");
    p.stream(4, " /Filter /JBIG2Decode", "xx");
    p.finish_table();
    // The output begins with a space because the error is prefixed with " E" even when nothing
    // came before it.
    EXPECT_EQ(walk(p.data), " E6300");
}

} // namespace
