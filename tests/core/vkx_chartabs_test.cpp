/* Tests of glyph names and character tables: the constant tables against
 * the published glyph list and HTML entity list, the naming patterns, the
 * private glyph-name table and its exhausted range, character references
 * and unichar option values. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "vkc.h"
#include "core_fixture.h"
#include "test_support.h"

namespace {

class ChartabsTest : public zt::CoreTest {
  protected:
    template <class F> int raised(F &&fn) { return zt::raised(core, fn); }
};

using zt::python;

std::map<std::string, long> parse_map(const std::string &text)
{
    std::map<std::string, long> m;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        size_t sp = line.find(' ');
        if (sp != std::string::npos) m[line.substr(0, sp)] = strtol(line.c_str() + sp + 1, NULL, 16);
        pos = eol + 1;
    }
    return m;
}

/* ======================================================================
 * Constant tables
 * ====================================================================== */

TEST(CharTables, StandardLatinSetIsSortedGlyphListNames)
{
    ASSERT_EQ(vkx_standard_latin_charset_count, 373);
    for (int i = 1; i < vkx_standard_latin_charset_count; i++)
        EXPECT_LT(strcmp(vkx_standard_latin_charset[i - 1], vkx_standard_latin_charset[i]), 0);
    EXPECT_EQ(vkc_is_std_charname("Euro"), 1);
    EXPECT_EQ(vkc_is_std_charname("zeta"), 1);
    EXPECT_EQ(vkc_is_std_charname("A"), 1);
    EXPECT_EQ(vkc_is_std_charname("uni20AC"), 0);
    EXPECT_EQ(vkc_is_std_charname(NULL), 0);

    std::string out = python("from fontTools.agl import LEGACY_AGL2UV as A\n"
                             "for n,v in A.items(): print(n, '%x' % v[0])\n",
                             "fontTools.agl");
    if (out.empty()) GTEST_SKIP() << "python3 with fontTools not available";
    std::map<std::string, long> agl = parse_map(out);
    ASSERT_GT(agl.size(), 4000u);
    /* every name of the set is a name of the published glyph list,
     * except the symbol font's private names kept as they are */
    int missing = 0;
    for (int i = 0; i < vkx_standard_latin_charset_count; i++)
        if (agl.find(vkx_standard_latin_charset[i]) == agl.end()) missing++;
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(agl["Euro"], 0x20AC);
}

TEST(CharTables, HtmlCharacterNames)
{
    ASSERT_EQ(vkc_html_charnames_count, 286);
    for (int i = 1; i < vkc_html_charnames_count; i++)
        EXPECT_LT(strcmp(vkc_html_charnames[i - 1].name, vkc_html_charnames[i].name), 0);
    std::string out = python("import html.entities as h\n"
                             "for n,v in h.name2codepoint.items(): print(n, '%x' % v)\n",
                             "html.entities");
    if (out.empty()) GTEST_SKIP() << "python3 not available";
    std::map<std::string, long> html = parse_map(out);
    ASSERT_EQ(html.size(), 252u);
    std::map<std::string, long> ours;
    for (int i = 0; i < vkc_html_charnames_count; i++)
        ours[vkc_html_charnames[i].name] = vkc_html_charnames[i].value;
    for (auto &kv : html) EXPECT_EQ(ours[kv.first], kv.second) << kv.first;
    const std::map<std::string, long> extras = {
        {"CR", 0xD},       {"CRLF", 0xFFFF},   {"FF", 0xC},       {"HT", 9},          {"HY", 0x2D},
        {"LF", 0xA},       {"LRE", 0x202A},    {"LRM", 0x200E},   {"LRO", 0x202D},    {"LS", 0x2028},
        {"NBSP", 0xA0},    {"NEL", 0x85},      {"NNBSP", 0x202F}, {"PDF", 0x202C},    {"PS", 0x2029},
        {"RLE", 0x202B},   {"RLM", 0x200F},    {"RLO", 0x202E},   {"SHY", 0xAD},      {"SP", 0x20},
        {"VT", 0xB},       {"ZWJ", 0x200D},    {"ZWNJ", 0x200C},  {"formfeed", 0xC},  {"hortab", 9},
        {"hyphen", 0x2D},  {"linefeed", 0xA},  {"linesep", 0x2028}, {"newline", 0x85}, {"nnbsp", 0x202F},
        {"parasep", 0x2029}, {"return", 0xD},  {"space", 0x20},   {"verttab", 0xB}};
    ASSERT_EQ(extras.size(), 34u);
    for (auto &kv : extras) EXPECT_EQ(ours[kv.first], kv.second) << kv.first;
}

TEST_F(ChartabsTest, VerticalFormsAndApproximations)
{
    EXPECT_EQ(vkc_cjk_vertical_forms_count, 23);
    EXPECT_EQ(vkc_approximate_unicodes_count, 139);
    EXPECT_EQ(vkc_approximate_unicodes[0].code, 0x20);
    EXPECT_EQ(vkc_approximate_unicodes[138].code, 0xFFE8);
    for (int i = 1; i < vkc_approximate_unicodes_count; i++)
        EXPECT_LE(vkc_approximate_unicodes[i - 1].code, vkc_approximate_unicodes[i].code);
    EXPECT_EQ(vkc_get_vertical_variant(core, 0x5F), 0xFE33);
    EXPECT_EQ(vkc_get_vertical_variant(core, 0x41), 0x41);
    int v[8];
    struct {
        int code;
        std::vector<int> subst;
    } cases[] = {{0xDF, {0x73, 0x73}}, {0x132, {0x49, 0x4A}}, {0x1E9E, {0x53, 0x53}},
                 {0x2013, {0x2D}},     {0x201D, {0x22}},       {0x2126, {0x3A9}},
                 {0x3A9, {0x2126}},    {0x3000, {0x20}},       {0xA0, {0x20}},
                 {0x41, {}}};
    for (auto &c : cases) {
        int n = vkc_get_approximate_uvlist(core, c.code, v);
        EXPECT_EQ(std::vector<int>(v, v + n), c.subst) << std::hex << c.code;
    }
    /* a list longer than the caller's maximum: positive maximum raises */
    EXPECT_EQ(raised([&] { vkc_code2codelist(core, 0xDF, vkc_approximate_unicodes, 139, v, 1); }), 1510);
    EXPECT_EQ(vkc_code2codelist(core, 0xDF, vkc_approximate_unicodes, 139, v, -1), 1);
}

/* ======================================================================
 * Naming patterns and private glyph names
 * ====================================================================== */

TEST_F(ChartabsTest, NamingPatterns)
{
    struct {
        const char *name;
        int value;
    } cases[] = {{"uni20AC", 0x20AC}, {"uni20ac", 0x20AC}, {"uni20AC20AD", -1}, {"u1D400", 0x1D400},
                 {"u20AC", -1},       {"CHU12345", 12345}, {"UNIC0041", 0x41},  {"U0001F600", 0x1F600},
                 {"", -1},            {"uni", -1},         {"Euro", -1},        {"uniGGGG", -1}};
    for (auto &c : cases) EXPECT_EQ(vkc_resolve_unicodename(c.name), c.value) << c.name;

    uint16_t u[4];
    EXPECT_EQ(vkc_glyphname2unicodelist(core, "u1D400", u), 2);
    EXPECT_EQ(u[0], 0xD835);
    EXPECT_EQ(vkc_glyphname2unicodelist(core, ".notdef", u), 1);
    EXPECT_EQ(u[0], 0);
    EXPECT_EQ(vkc_glyphname2unicodelist(core, "Euro", u), 0);
    EXPECT_EQ(vkc_unicode2glyphname(core, 0x41), nullptr);
    EXPECT_STREQ(vkc_unicode2glyphname(core, 0x85), ".notdef");
}

TEST_F(ChartabsTest, PrivateGlyphNames)
{
    EXPECT_EQ(vkc_register_glyphname(core, "Euro", 0, 0), 0xF200);
    EXPECT_EQ(vkc_register_glyphname(core, "uni00C4", 0, 0), 0xC4);
    EXPECT_EQ(vkc_register_glyphname(core, "foo", 0, 0), 0xF201);
    EXPECT_EQ(vkc_privglyphname2unicode(core, "Euro"), 0xF200);
    EXPECT_STREQ(vkc_unicode2glyphname(core, 0xF201), "foo");
    EXPECT_EQ(vkc_register_glyphname(core, NULL, 0x4E2D, 0), 0x4E2D);
    EXPECT_STREQ(vkc_unicode2glyphname(core, 0x4E2D), "uni4E2D");
    EXPECT_STREQ(vkc_insert_unicode(core, 0x4E2E), "uni4E2E");
    EXPECT_EQ(vkc_insert_glyphname(core, "bar"), 0xF202);
    EXPECT_EQ(vkc_insert_glyphname(core, "bar"), 0xF202);
}

/* The private range ends at U+F5FF: no code beyond it is handed out, so
 * invented names never collide with other private-use values. */
TEST_F(ChartabsTest, PrivateRangeExhausted)
{
    char name[32];
    int last = 0;
    for (int i = 0; i < 1024; i++) {
        snprintf(name, sizeof name, "g%d", i);
        last = vkc_register_glyphname(core, name, 0, 1);
    }
    EXPECT_EQ(last, 0xF5FF);
    for (int i = 0; i < 70000; i++) {
        snprintf(name, sizeof name, "h%d", i);
        ASSERT_EQ(vkc_register_glyphname(core, name, 0, 1), 0) << i;
    }
    EXPECT_EQ(vkc_unicode2glyphname(core, 0xF600), nullptr);
    EXPECT_EQ(vkc_register_glyphname(core, "uni0041", 0, 0), 0x41);
}

TEST_F(ChartabsTest, ResolveGlyphNames)
{
    int v[8], f[8];
    EXPECT_EQ(vkc_resolve_glyphname(core, ".notdef", 0, v, f), 1);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(vkc_resolve_glyphname(core, "uni00410042", 0, v, f), 2);
    EXPECT_EQ(v[0], 0x41);
    EXPECT_EQ(v[1], 0x42);
    EXPECT_EQ(vkc_resolve_glyphname(core, "uni0041_uni0042.sc", 0, v, f), 2);
    EXPECT_TRUE(f[1] & VKC_GNF_SUFFIX);
    EXPECT_TRUE(f[0] & VKC_GNF_LIGATURE);
    EXPECT_EQ(vkc_resolve_glyphname(core, "uni0041small", 0, v, f), 1);
    EXPECT_EQ(v[0], 0x41);
    EXPECT_EQ(vkc_resolve_glyphname(core, "a_b_c_d_e_f_g_h_i_j", 0, v, f), 8);
}

/* ======================================================================
 * Character references and unichar values
 * ====================================================================== */

TEST_F(ChartabsTest, CharacterReferences)
{
    struct {
        const char *ref;
        int outkind;
        int count;
        uint16_t u0, u1;
        int err;
    } cases[] = {
        {"&nbsp;", 3, 1, 0xA0, 0, 0},      {"&NBSP;", 3, 1, 0xA0, 0, 0},
        {"&CRLF;", 3, 1, 0xFFFF, 0, 0},    {"&#x1F600;", 3, 2, 0xD83D, 0xDE00, 0},
        {"&#65;", 3, 1, 0x41, 0, 0},       {"&#0x41;", 3, 1, 0x41, 0, 0},
        {"&#xD800;", 5, -1, 0, 0, 1521},   {"&#xD800;", 3, 1, 0xD800, 0, 0},
        {"&#x12G;", 3, -1, 0, 0, 1521},    {"&nosuch;", 3, -1, 0, 0, 1522},
        {"&.uni20AC;", 3, 1, 0x20AC, 0, 0}, {"&.nosuchglyph;", 3, -1, 0, 0, 1524},
        {"&.u1D400;", 3, 2, 0xD835, 0xDC00, 0}, {"&.#41;", 3, -1, 0, 0, 1526},
        {"&#x110000;", 3, 0, 0, 0, 0},
    };
    vkc_char_callback cb;
    vkc_init_char_callback(&cb);
    cb.policy = VKC_POLICY_ERROR;
    for (auto &c : cases) {
        uint16_t u[4] = {0, 0, 0, 0};
        vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
        int n = vkc_charref2unicodelist(core, c.ref, (int) strlen(c.ref), 1, c.outkind, &cb, u, 0, 0);
        EXPECT_EQ(n, c.count) << c.ref;
        if (n > 0) {
            EXPECT_EQ(u[0], c.u0) << c.ref;
        }
        if (n > 1) {
            EXPECT_EQ(u[1], c.u1) << c.ref;
        }
        if (c.err) {
            EXPECT_EQ(vkc_get_errnum(core), c.err) << c.ref;
        }
    }
    std::string longref = "&" + std::string(64, 'a') + ";";
    uint16_t u[4];
    EXPECT_EQ(vkc_charref2unicodelist(core, longref.c_str(), (int) longref.size(), 1, 3, &cb, u, 0, 0), -1);
    EXPECT_EQ(vkc_get_errnum(core), 1520);
    EXPECT_EQ(raised([&] { vkc_charref2unicodelist(core, "&bad;", 5, 1, 3, &cb, u, 0, 1); }), 1522);
    EXPECT_STREQ(vkc_get_errmsg(core), "Illegal HTML character entity '&bad;' (illegal character name)");

    /* other policies: replacement, or a 0 unit and a count */
    cb.policy = VKC_POLICY_REPLACE;
    cb.replacement = '?';
    EXPECT_EQ(vkc_charref2unicodelist(core, "&bad;", 5, 1, 3, &cb, u, 0, 0), 1);
    EXPECT_EQ(u[0], '?');
    EXPECT_EQ(vkc_charref2unicodelist(core, "&bad;", 5, 1, 3, NULL, u, 0, 0), 0);

    /* UTF-16 units */
    uint16_t ref16[] = {'&', 'a', 'm', 'p', ';'};
    EXPECT_EQ(vkc_charref2unicodelist(core, (const char *) ref16, 10, 2, 3, NULL, u, 0, 0), 1);
    EXPECT_EQ(u[0], '&');

    char *res = NULL;
    int pos = 1;
    EXPECT_EQ(vkc_resolve_charref(core, "x&euro;y", &pos, 8, &res), 3);
    EXPECT_STREQ(res, "\xE2\x82\xAC");
    EXPECT_EQ(pos, 6);
    vkc_free(core, res);
}

TEST_F(ChartabsTest, UnicharValues)
{
    struct {
        const char *text;
        int value;
    } cases[] = {{"A", 0x41},      {"U+20AC", 0x20AC}, {"u+20ac", 0x20AC}, {"0x41", 0x41},
                 {"65", 65},       {"amp", 0x26},      {"\xE2\x82\xAC", 0x20AC}, {"x41", 0x41},
                 {"<41>", 0x41},   {"U+D800", -1},     {"U+110000", -1},   {"U+xyz", -1},
                 {"nosuchname", -1}, {"#x1F600", 0x1F600}};
    for (auto &c : cases) {
        vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
        EXPECT_EQ(vkc_string2unicode(core, c.text, 0, NULL, NULL), c.value) << c.text;
    }
    vkc_string2unicode(core, "U+D800", 0, NULL, NULL);
    EXPECT_EQ(vkc_get_errnum(core), 1512);
    EXPECT_STREQ(vkc_get_errmsg(core), "Invalid Unicode value 'D800'");
    static const vkc_keylist kw[] = {{"none", 0}, {"Bullet", 0x2022}, {NULL, 0}};
    EXPECT_EQ(vkc_string2unicode(core, "bullet", 0, NULL, kw), 0x2022);
    EXPECT_EQ(vkc_string2unicode(core, "bullet", 0x80, NULL, kw), -1);
    core->utf8api = 1;
    EXPECT_EQ(vkc_string2unicode(core, "\xE9", 0, NULL, NULL), -1);
    EXPECT_EQ(vkc_get_errnum(core), 1507);
}

} /* namespace */
