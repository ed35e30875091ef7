/* Tests of the token scanner: numbers with radix and fraction, strings,
 * names, delimiters, keywords, comments, error and end tokens, and digit
 * runs that overflow an int. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "vkc.h"
#include "core_fixture.h"
#include "test_support.h"

namespace {

const vkc_keylist scan_keys[] = {
    {"begincmap", 14}, {"endcmap", 15}, {"def", 16}, {"begincodespacerange", 17}, {NULL, 0},
};

struct Tok {
    int type;
    int ival;
    double rval;
    std::string sval;
};

std::vector<Tok> scan_all(vkc_core *core, const std::string &text, int nkeys = 4)
{
    std::vector<Tok> v;
    vkc_scn *s = vkc_scn_new(core, text.data(), text.size(), scan_keys, nkeys);
    for (int i = 0; i < 100; i++) {
        Tok t;
        t.type = vkc_scn_ntok(s);
        EXPECT_EQ(vkc_scn_ctok(s), t.type);
        t.ival = vkc_scn_ival(s);
        t.rval = vkc_scn_rval(s);
        if (t.type == 3 || t.type == 4) {
            t.sval.assign(vkc_scn_sval(s), (size_t)t.ival);
        } else if (t.type >= 12) {
            t.sval = vkc_scn_sval(s);
        }
        v.push_back(t);
        if (t.type == 11) break;
    }
    vkc_scn_delete(s);
    return v;
}

class ScanTest : public zt::CoreTest {};

TEST_F(ScanTest, Numbers)
{
    struct {
        const char *text;
        int type, ival;
        double rval;
    } cases[] = {
        {"16#FF ", 1, 255, 255},  {"16#ff ", 1, 255, 255}, {"8#777 ", 1, 511, 511},
        {"10#99 ", 1, 99, 99},    {"-3.25 ", 2, 3, -3.25}, {".5 ", 2, 0, 0.5},
        {"5. ", 1, 5, 5},         {"-42 ", 1, -42, -42},   {"+7]", 1, 7, 7},
        {"2147483647 ", 1, 2147483647, 2147483647.0},
        /* digit runs beyond the int range are refused, not wrapped */
        {"99999999999999999999 ", 13, 0, 0},
        {"16#FFFFFFFFFFFF ", 13, 0, 0},
        {"+", 11, 0, 0},
        {".", 11, 0, 0},
    };
    for (auto &c : cases) {
        auto v = scan_all(core, c.text);
        ASSERT_GE(v.size(), 1u);
        EXPECT_EQ(v[0].type, c.type) << c.text;
        if (c.type == 1 || c.type == 2) {
            EXPECT_EQ(v[0].ival, c.ival) << c.text;
            EXPECT_DOUBLE_EQ(v[0].rval, c.rval) << c.text;
        }
        if (c.type != 11) {
            EXPECT_EQ(v.back().type, 11) << c.text;
        }
    }
    /* a bad radix: warning, the integer 0, then the digits as the next token */
    auto v = scan_all(core, "2#101 ");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].type, 1);
    EXPECT_EQ(v[0].ival, 0);
    EXPECT_EQ(v[1].type, 1);
    EXPECT_EQ(v[1].ival, 101);
    /* "5." keeps the '.', the next character is read again */
    v = scan_all(core, "5.]");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].ival, 5);
    EXPECT_EQ(v[1].type, 6);
    /* the overflowing number is consumed whole */
    v = scan_all(core, "123456789012345678901234567890 7 ");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].type, 13);
    EXPECT_EQ(v[1].type, 1);
    EXPECT_EQ(v[1].ival, 7);
}

TEST_F(ScanTest, StringsAndNames)
{
    struct {
        const char *text;
        size_t len;
        int type;
        std::string sval;
    } cases[] = {
        {"(a(b)c)", 7, 3, "a(b)c"},
        {"(\\101\\n)", 8, 3, std::string("\x41\x0a")},
        {"(\\0053)", 7, 3, std::string("\x05" "3")},
        {"(\\(\\)\\\\)", 8, 3, "()\\"},
        {"(abc", 4, 13, ""},
        {"(abc\\", 5, 13, ""},
        {"<41 42>", 7, 3, "AB"},
        {"<414>", 5, 3, std::string("\x41\x40")},
        {"<4G>", 4, 3, std::string("\x40")},
        {"<>", 2, 3, ""},
        {"<41", 3, 11, ""},
        {"/Name[", 6, 4, "Name"},
        {"/A/B", 4, 4, "A"},
    };
    for (auto &c : cases) {
        auto v = scan_all(core, std::string(c.text, c.len));
        ASSERT_GE(v.size(), 1u);
        EXPECT_EQ(v[0].type, c.type) << c.text;
        if (c.type == 3 || c.type == 4) {
            EXPECT_EQ(v[0].sval, c.sval) << c.text;
            EXPECT_EQ(v[0].ival, (int)c.sval.size()) << c.text;
        }
    }
    auto v = scan_all(core, "/Name[");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1].type, 5);
    /* a name that reaches the end of the text is the end */
    v = scan_all(core, "/Name");
    EXPECT_EQ(v[0].type, 11);
}

TEST_F(ScanTest, DelimitersWordsComments)
{
    auto v = scan_all(core, "% comment\r[ ] { } << >> begincmap foo > ) \x90 def");
    std::vector<int> types;
    for (auto &t : v) types.push_back(t.type);
    std::vector<int> want = {5, 6, 7, 8, 9, 10, 14, 12, 13, 13, 13, 16, 11};
    EXPECT_EQ(types, want);
    /* a word not in the table reports 12 and ctok answers 12 too */
    vkc_scn *s = vkc_scn_new(core, "foo ", 4, scan_keys, 4);
    EXPECT_EQ(vkc_scn_ntok(s), 12);
    EXPECT_EQ(vkc_scn_ctok(s), 12);
    EXPECT_STREQ(vkc_scn_sval(s), "foo");
    EXPECT_EQ(vkc_scn_cpos(s), 1);
    vkc_scn_delete(s);
    /* only the first nkeys rows are searched */
    v = scan_all(core, "begincodespacerange ", 3);
    EXPECT_EQ(v[0].type, 12);
    v = scan_all(core, "begincodespacerange ", 4);
    EXPECT_EQ(v[0].type, 17);
    /* white space and comments only */
    v = scan_all(core, "  % one\n% two\x85  \t");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].type, 11);
    /* positions are one-based */
    s = vkc_scn_new(core, "  [ 12", 6, scan_keys, 4);
    vkc_scn_ntok(s);
    EXPECT_EQ(vkc_scn_cpos(s), 3);
    vkc_scn_ntok(s);
    EXPECT_EQ(vkc_scn_cpos(s), 5);
    vkc_scn_delete(s);
}

} // namespace
