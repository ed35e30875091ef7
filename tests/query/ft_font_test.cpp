/* Font records and the standard fonts: defaults, estimation of missing
 * metrics, font types, subset prefixes, the 14 standard fonts with their
 * alternative names and built-in metrics, and the message table. */
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "ft_font.h"

namespace {

// Gives each test a fresh core with the font message table registered, and deletes the core after
// the test.
class FontTest : public ::testing::Test {
  protected:
    vkc_core *core = nullptr;
    void SetUp() override
    {
        core = zt::new_core();
        ASSERT_NE(core, nullptr);
        // Without this registration, the 7xxx numbers in MessageTable would have no texts to
        // resolve to.
        fnt_register_errtab(core);
    }
    void TearDown() override { vkc_delete_core(core); }
};

TEST_F(FontTest, RecordDefaultsAndCleanup)
{
    fnt_font f;
    fnt_init_font(core, &f);
    EXPECT_EQ(f.type, FNT_UNKNOWN);
    // -32767 marks a metric as not yet known; fnt_fake_font_metrics later replaces such values.
    for (double v : f.bbox) EXPECT_EQ(v, -32767);
    EXPECT_EQ(f.underlinepos, -100);
    EXPECT_EQ(f.underlinethick, 50);
    EXPECT_EQ(f.ascender, -32767);
    EXPECT_EQ(f.descender, -32767);
    EXPECT_EQ(f.capheight, -32767);
    EXPECT_EQ(f.xheight, -32767);
    EXPECT_EQ(f.linegap, -32767);
    EXPECT_EQ(f.missingwidth, 250);
    EXPECT_EQ(f.encoding, -7);
    EXPECT_EQ(f.encoding2, -7);
    EXPECT_EQ(f.cmap, -1);
    EXPECT_EQ(f.weight, 0);
    EXPECT_EQ(f.name, nullptr);
    f.name = vkc_strdup(core, "X");
    f.psname = vkc_strdup(core, "Y");
    // Cleanup frees the two strings and sets the pointers to null.
    fnt_cleanup_font(&f);
    EXPECT_EQ(f.name, nullptr);
    EXPECT_EQ(f.psname, nullptr);
    // A second cleanup on a record whose pointers are already null must be harmless.
    fnt_cleanup_font(&f);
}

TEST_F(FontTest, FakeMetrics)
{
    fnt_font f;
    fnt_init_font(core, &f);
    // Setting missingwidth to FNT_UNSET lets the estimation fill it; it comes back as 250.
    f.missingwidth = FNT_UNSET;
    // On entry, faked holds the fields the caller wants left alone; on return it also holds a bit
    // for each field that was estimated.
    int faked = 0;
    fnt_fake_font_metrics(&f, &faked);
    EXPECT_EQ(f.ascender, 720);
    EXPECT_EQ(f.descender, -180);
    EXPECT_EQ(f.capheight, 670);
    EXPECT_EQ(f.xheight, 475);
    EXPECT_EQ(f.linegap, 166);
    EXPECT_EQ(f.missingwidth, 250);
    EXPECT_EQ(f.bbox[0], -50);
    EXPECT_EQ(f.bbox[1], -180);
    EXPECT_EQ(f.bbox[2], 1000);
    EXPECT_EQ(f.bbox[3], 720);
    // Five fake bits, including the descender, cap-height, x-height and line-gap bits named in the
    // second case.
    EXPECT_EQ(faked, 0x1f);
    EXPECT_EQ(f.weight, 0);

    /* bits given on entry leave their fields alone */
    fnt_init_font(core, &f);
    // The estimates follow the ascender. The descender is a quarter of it negated: -180 for 720,
    // -200 for 800. The x-height is 0.66 of it, rounded: 475 from 475.2, and 528.
    f.ascender = 800;
    // The italic flag is what yields the -12 italic angle checked below.
    f.flags = FNT_FD_ITALIC;
    // Bits set on entry keep capheight and linegap at -32767 and stay set in the result.
    faked = FNT_FAKE_CAPHEIGHT | FNT_FAKE_LINEGAP;
    fnt_fake_font_metrics(&f, &faked);
    EXPECT_EQ(f.ascender, 800);
    EXPECT_EQ(f.descender, -200);
    EXPECT_EQ(f.capheight, -32767);
    EXPECT_EQ(f.xheight, 528);
    EXPECT_EQ(f.linegap, -32767);
    EXPECT_EQ(f.italicangle, -12);
    EXPECT_EQ(faked, FNT_FAKE_CAPHEIGHT | FNT_FAKE_LINEGAP | FNT_FAKE_DESCENDER | FNT_FAKE_XHEIGHT);

    struct {
        int stemv, weight;
    } weights[] = {{0, 0}, {50, 0}, {51, 100}, {88, 400}, {109, 500}, {166, 700}, {250, 900}, {1000, 900}};
    for (auto &w : weights) {
        fnt_init_font(core, &f);
        f.stemv = w.stemv;
        faked = 0;
        fnt_fake_font_metrics(&f, &faked);
        EXPECT_EQ(f.weight, w.weight) << w.stemv;
    }
    fnt_init_font(core, &f);
    // A weight that is already set is kept, even though stem width 166 alone would give 700.
    f.weight = 300;
    f.stemv = 166;
    fnt_fake_font_metrics(&f, &faked);
    EXPECT_EQ(f.weight, 300);
}

// Maps names to codes and codes to descriptions. Names are matched case-sensitively, and any
// unmatched name gives code 11, "(unknown)".
TEST_F(FontTest, FontTypes)
{
    struct {
        const char *name;
        int code;
        const char *desc;
    } rows[] = {
        {"Type0", 0, "Composite"},         {"Type1", 1, "Type 1"},
        {"MMType1", 2, "Multiple Master"}, {"TrueType", 3, "TrueType"},
        {"CIDFontType2", 4, "TrueType (CID)"}, {"Type1C", 5, "Type 1 CFF"},
        {"CIDFontType0", 6, "Type 1 (CID)"}, {"CIDFontType0C", 7, "Type 1 CFF (CID)"},
        {"OpenType", 8, "OpenType"},       {"Type3", 10, "Type 3"},
        {"Type2", 11, "(unknown)"},        {"type1", 11, "(unknown)"},
        {"*", 11, "(unknown)"},
    };
    for (auto &r : rows) {
        EXPECT_EQ(fnt_get_pdf_fonttype_code(r.name), r.code) << r.name;
        EXPECT_STREQ(fnt_get_pdf_fonttype_desc(r.code), r.desc) << r.name;
    }
    // Code 9 also has the name "OpenType", yet the lookup by name above returns 8.
    EXPECT_STREQ(fnt_get_pdf_fonttype_name(9), "OpenType");
    EXPECT_STREQ(fnt_get_pdf_fonttype_desc(9), "OpenType");
    EXPECT_STREQ(fnt_get_pdf_fonttype_name(4), "CIDFontType2");
    // Codes outside the table give an empty string rather than null.
    EXPECT_STREQ(fnt_get_pdf_fonttype_name(40), "");
    EXPECT_STREQ(fnt_get_pdf_fonttype_desc(-1), "");
}

// The second argument 0 strips a subset prefix only when it is exactly six uppercase letters, then
// '+', then at least one character. A lowercase letter, a digit, five or seven letters, or nothing
// after the '+' keep the full name. The argument 1 always returns the full name.
TEST_F(FontTest, SubsetPrefix)
{
    struct {
        const char *name, *shown;
    } rows[] = {
        {"ABCDEF+Helvetica", "Helvetica"}, {"ABCDEf+Helvetica", "ABCDEf+Helvetica"},
        {"ABCDEF+", "ABCDEF+"},            {"ABCDEF+X", "X"},
        {"ABCDE+Helvetica", "ABCDE+Helvetica"}, {"ABCDEFG+Helvetica", "ABCDEFG+Helvetica"},
        {"ABC1EF+Helvetica", "ABC1EF+Helvetica"},
    };
    fnt_font f;
    fnt_init_font(core, &f);
    for (auto &r : rows) {
        f.name = (char *) r.name;
        EXPECT_STREQ(fnt_get_fontname(&f, 0), r.shown) << r.name;
        EXPECT_STREQ(fnt_get_fontname(&f, 1), r.name);
    }
}

// fnt_is_standard_font needs the exact name. fnt_get_standard_font also matches base names in any
// case, and maps alternative names with their exact case. A style the target font lacks is
// dropped, as in ZapfDingbats,Italic. A hyphenated alternative name or a trailing blank gives
// null.
TEST_F(FontTest, StandardFontNames)
{
    EXPECT_TRUE(fnt_is_standard_font("Helvetica"));
    EXPECT_FALSE(fnt_is_standard_font("helvetica"));
    EXPECT_STREQ(fnt_get_standard_font("helvetica"), "Helvetica");
    EXPECT_STREQ(fnt_get_standard_font("TIMES-BOLDITALIC"), "Times-BoldItalic");
    EXPECT_FALSE(fnt_is_standard_font("Arial,Bold"));
    EXPECT_TRUE(fnt_is_alt_standard_font("Arial,Bold"));
    EXPECT_FALSE(fnt_is_alt_standard_font("arial,bold"));
    EXPECT_STREQ(fnt_get_standard_font("Arial,Bold"), "Helvetica-Bold");
    EXPECT_STREQ(fnt_get_standard_font("CourierNew,BoldItalic"), "Courier-BoldOblique");
    EXPECT_STREQ(fnt_get_standard_font("ZapfDingbats,Italic"), "ZapfDingbats");
    EXPECT_EQ(fnt_get_standard_font("Arial-Bold"), nullptr);
    EXPECT_EQ(fnt_get_standard_font("Helvetica "), nullptr);
}

/* Every standard font carries its built-in metrics. */
TEST_F(FontTest, StandardFontMetrics)
{
    struct {
        const char *name;
        // Flag values use the PDF descriptor bits: 1 fixed pitch, 2 serif, 4 symbolic, 32
        // nonsymbolic, 64 italic, 262144 force bold. For example, Courier's 35 is 1+2+32.
        int flags;
        double angle;
        long mono;
        double box[4];
        int ulpos, ulthick, cap, xh, asc, desc, stemv, mw;
    } rows[] = {
        {"Courier", 35, 0, 1, {-56, -250, 678, 857}, -198, 52, 573, 435, 627, -373, 109, 600},
        {"Courier-Bold", 262179, 0, 1, {-88, -250, 697, 854}, -198, 52, 573, 435, 627, -373, 166, 600},
        {"Courier-Oblique", 99, -11, 1, {-48, -250, 748, 857}, -198, 52, 573, 435, 627, -373, 109, 600},
        {"Courier-BoldOblique", 262243, -11, 1, {-48, -250, 757, 854}, -198, 52, 573, 435, 627, -373, 166, 600},
        {"Helvetica", 32, 0, 0, {-665, -325, 2028, 1037}, -106, 73, 718, 523, 718, -207, 88, 250},
        {"Helvetica-Bold", 262176, 0, 0, {-628, -376, 2000, 1010}, -106, 105, 718, 532, 718, -207, 166, 250},
        {"Helvetica-Oblique", 96, -12, 0, {-517, -325, 1082, 998}, -106, 73, 718, 523, 718, -207, 88, 250},
        {"Helvetica-BoldOblique", 262240, -12, 0, {-560, -376, 1157, 1000}, -106, 105, 718, 532, 718, -207, 166, 250},
        {"Symbol", 4, 0, 0, {-180, -293, 1090, 1010}, -100, 50, 700, 0, 800, -200, 85, 250},
        {"Times-Roman", 32, 0, 0, {-568, -307, 2000, 1007}, -109, 49, 662, 450, 683, -217, 88, 250},
        {"Times-Bold", 262176, 0, 0, {-558, -307, 2000, 1026}, -109, 95, 676, 461, 683, -217, 166, 250},
        {"Times-Italic", 96, -16.333, 0, {-498, -307, 1120, 1023}, -109, 49, 653, 441, 683, -217, 88, 250},
        {"Times-BoldItalic", 262240, -16.333, 0, {-547, -307, 1206, 1032}, -109, 95, 669, 462, 683, -217, 166, 250},
        {"ZapfDingbats", 4, 0, 0, {-1, -143, 981, 820}, -100, 50, 700, 0, 800, -200, 90, 250},
    };
    // The table size must equal FNT_NBASE14, so each standard font is checked exactly once.
    ASSERT_EQ(sizeof rows / sizeof rows[0], (size_t) FNT_NBASE14);
    for (auto &r : rows) {
        fnt_font f;
        fnt_init_font(core, &f);
        ASSERT_EQ(fnt_fill_core_font_metrics(&f, r.name), 1) << r.name;
        EXPECT_EQ(f.flags, r.flags) << r.name;
        EXPECT_EQ(f.type, FNT_TYPE1) << r.name;
        EXPECT_DOUBLE_EQ(f.italicangle, r.angle) << r.name;
        EXPECT_EQ(f.monospaced, r.mono) << r.name;
        for (int i = 0; i < 4; i++) EXPECT_EQ(f.bbox[i], r.box[i]) << r.name;
        EXPECT_EQ(f.underlinepos, r.ulpos) << r.name;
        EXPECT_EQ(f.underlinethick, r.ulthick) << r.name;
        EXPECT_EQ(f.capheight, r.cap) << r.name;
        EXPECT_EQ(f.xheight, r.xh) << r.name;
        EXPECT_EQ(f.ascender, r.asc) << r.name;
        EXPECT_EQ(f.descender, r.desc) << r.name;
        EXPECT_EQ(f.stemv, r.stemv) << r.name;
        // Filling the built-in metrics leaves stemh, linegap and psname at their defaults.
        EXPECT_EQ(f.stemh, 0) << r.name;
        EXPECT_EQ(f.missingwidth, r.mw) << r.name;
        EXPECT_EQ(f.linegap, -32767) << r.name;
        EXPECT_EQ(f.psname, nullptr) << r.name;
    }
    fnt_font f;
    fnt_init_font(core, &f);
    // Alternative and lowercase names are refused with 0, and the record stays untouched, as the
    // unchanged ascender shows.
    EXPECT_EQ(fnt_fill_core_font_metrics(&f, "Arial"), 0);
    EXPECT_EQ(fnt_fill_core_font_metrics(&f, "courier"), 0);
    EXPECT_EQ(f.ascender, -32767);
}

TEST_F(FontTest, MessageTable)
{
    struct {
        int number;
        const char *p1, *p2, *p3, *p4, *text;
    } rows[] = {
        {7001, "F", NULL, NULL, NULL, "Font 'F': "},
        {7102, "90ms-RKSJ-H", "10", "beginbfchar", NULL, "CMap '90ms-RKSJ-H' at offset 10: Operator 'beginbfchar' not expected"},
        {7106, "X", NULL, NULL, NULL, "Predefined CMap 'X' unknown"},
        {7109, "T", "1", "2", "20", "ToUnicode CMap 'T': Broken mapping of CID range 1 to 2 to single-byte value 0x20, assuming mapping to UTF-16 value 0x0020"},
        {7207, "x", NULL, NULL, NULL, "Encoding entry 'x' unknown"},
    };
    for (auto &r : rows) {
        // The parameters replace the $1 to $4 placeholders of the message registered under that
        // number.
        vkc_set_errmsg(core, r.number, r.p1, r.p2, r.p3, r.p4);
        EXPECT_EQ(vkc_get_errnum(core), r.number);
        EXPECT_STREQ(vkc_get_errmsg(core), r.text);
    }
    /* parameter counts match the placeholders */
    for (int i = 0; i < fnt_errtab.count; i++) {
        std::string m = fnt_errtab.rows[i].msg;
        int n = 0;
        for (int k = 1; k <= 4; k++)
            if (m.find("$" + std::to_string(k)) != std::string::npos) n = k;
        EXPECT_EQ(fnt_errtab.rows[i].nparms, n) << m;
        if (i > 0) {
            EXPECT_LT(fnt_errtab.rows[i - 1].errnum, fnt_errtab.rows[i].errnum);
        }
    }
    /* a second registration keeps the first */
    fnt_register_errtab(core);
    vkc_set_errmsg(core, 7106, "Y", NULL, NULL, NULL);
    EXPECT_STREQ(vkc_get_errmsg(core), "Predefined CMap 'Y' unknown");
}

} // namespace
