/* Tests of text formats, UTF-8 legality, the primitive UTF converters, the
 * text converter and its front ends; the back end of ZORV_convert_to_unicode
 * is compared with the C library's converter on random and illegal text. */
#include <gtest/gtest.h>

#include <iconv.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"

namespace {

// Fixture giving each test a fresh core tied to a live-block counter; TearDown deletes the core
// and then requires the counter to be zero, so any block a test keeps past its end fails that
// test.
class UnicodeTest : public ::testing::Test {
protected:
    // Handed to zt::new_core in SetUp; its live field must read 0 once the core has been deleted.
    zt::LiveCount cnt;
    vkc_core *core = NULL;
    void SetUp() override
    {
        core = zt::new_core(&cnt);
        // A fatal failure here stops the test body from running, so no test works with a null
        // core.
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override
    {
        vkc_delete_core(core);
        // The core is deleted first, so blocks the core itself owns are released before the count
        // is checked.
        EXPECT_EQ(cnt.live, 0) << "leaked blocks";
    }

    /* Runs fn inside a try level; returns the error number raised, or 0. */
    template <class F> int raised(F &&fn) { return zt::raised(core, fn); }

    /* vkc_convert_string without raising; the result as a byte string. */
    int conv(int informat, const std::string &in, int outformat, std::string *out, int *fmt,
             int flags = 0, vkc_char_callback *cb = NULL, const vkc_encoding_vector *inenc = NULL,
             const vkc_encoding_vector *outenc = NULL)
    {
        // Preset to NULL and -1 so that the failure branch below can prove the converter itself
        // reset both to NULL and 0.
        char *res = NULL;
        int len = -1;
        *fmt = outformat;
        int rc = 0;
        // An error raised inside the try level comes back as its number; rc separately carries a
        // failure the converter reports without raising.
        int err = raised([&] {
            rc = vkc_convert_string(core, informat, 0, inenc, cb, in.data(), (int) in.size(), fmt,
                                    outenc, &res, &len, flags, 0);
        });
        // A raised error returns its number directly, so callers can compare it with expected
        // numbers such as 1500 alongside non-raising codes such as -1.
        if (err) return err;
        if (rc == 0) {
            // Exactly len bytes are copied, so embedded zero bytes of UTF-16 or UTF-32 output are
            // kept and the terminator after them is not.
            out->assign(res, (size_t) len);
            // Freed at once so the leak check in TearDown holds for every caller of conv.
            vkc_free(core, res);
        } else {
            EXPECT_EQ(res, nullptr);
            EXPECT_EQ(len, 0);
        }
        return rc;
    }
};

// Builds a byte string from 16-bit units by copying each unit's two bytes in host byte order;
// tests compare it with VKC_TF_UTF16 results.
std::string u16(std::initializer_list<uint16_t> units)
{
    std::string s;
    for (uint16_t u : units) s.append((const char *) &u, 2);
    return s;
}

// Encodes one code point as 1 to 4 UTF-8 bytes chosen by range; for example, 0xE9 gives
// 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9. Callers pass only values up to 0x10FFFF
// outside the surrogate range.
std::string utf8_of(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += (char) cp;
    } else if (cp < 0x800) {
        s += (char) (0xC0 | (cp >> 6));
        s += (char) (0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += (char) (0xE0 | (cp >> 12));
        s += (char) (0x80 | ((cp >> 6) & 0x3F));
        s += (char) (0x80 | (cp & 0x3F));
    } else {
        // For example, 0x1F600 gives F0, 0x80|0x1F = 9F, 0x80|0x18 = 98 and 0x80|0x00 = 80.
        s += (char) (0xF0 | (cp >> 18));
        s += (char) (0x80 | ((cp >> 12) & 0x3F));
        s += (char) (0x80 | ((cp >> 6) & 0x3F));
        s += (char) (0x80 | (cp & 0x3F));
    }
    return s;
}

/* The C library's converter as an independent judge; false when it refuses. */
bool iconv_convert(const char *to, const char *from, const std::string &in, std::string *out)
{
    // Opening fails when the C library lacks either code set (such as CP932), and that case is
    // reported as a refusal.
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t) -1) return false;
    // Sized at four output bytes per input byte plus 16; if the buffer ran short, iconv would fail
    // instead of writing past it.
    std::vector<char> buf(in.size() * 4 + 16);
    char *ip = (char *) in.data(), *op = buf.data();
    size_t il = in.size(), ol = buf.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    // The second call with null input flushes any pending shift state into the output, which
    // stateful code sets need before the length is taken.
    if (r != (size_t) -1) r = iconv(cd, NULL, NULL, &op, &ol);
    iconv_close(cd);
    if (r == (size_t) -1) return false;
    // The bytes written are the buffer size minus the room that iconv left unused.
    out->assign(buf.data(), buf.size() - ol);
    return true;
}

/* ======================================================================
 * UTF-8 legality and primitives
 * ====================================================================== */

TEST_F(UnicodeTest, Utf8LegalityTable)
{
    // The multi field is the expected multibyte report, checked only for legal rows. Illegal rows
    // cover a value above U+10FFFF, overlong two-, three- and four-byte forms, a truncated
    // sequence, an F5 lead byte, a lone continuation byte and a five-byte form. The encoded
    // surrogate ED A0 80 is expected to be legal here.
    struct {
        const char *bytes;
        int legal;
        int multi;
    } cases[] = {
        {"abc", 1, 0},          {"\xED\xA0\x80", 1, 1}, {"\xF4\x90\x80\x80", 0, 0},
        {"\xC0\x80", 0, 0},     {"\xF4\x8F\xBF\xBF", 1, 1}, {"\xE2\x82", 0, 0},
        {"\xE0\x9F\x80", 0, 0}, {"\xF0\x8F\xBF\xBF", 0, 0}, {"\xC3\xA9", 1, 1},
        {"\xF5\x80\x80\x80", 0, 0}, {"\x80", 0, 0},      {"\xF8\x88\x80\x80\x80", 0, 0},
    };
    for (auto &c : cases) {
        int multi = -1;
        // A length of 0 lets the function find the end of the C literal on its own.
        EXPECT_EQ(vkc_islegal_utf8string_ext(core, c.bytes, 0, &multi, 0), c.legal) << c.bytes;
        if (c.legal) {
            EXPECT_EQ(multi, c.multi);
        }
    }
    EXPECT_EQ(vkc_islegal_utf8string(core, "", 0, NULL), 1);
    // The test requires 1 for a negative length, even though 0xFF never occurs in UTF-8.
    EXPECT_EQ(vkc_islegal_utf8string(core, "\xFF", -1, NULL), 1);
    /* a NUL byte is an ordinary character when a length is given */
    EXPECT_EQ(vkc_islegal_utf8string_ext(core, "a\0b", 3, NULL, 0), 1);
}

TEST_F(UnicodeTest, IllegalUtf8Message)
{
    // C3 needs a continuation byte but gets 0x28 '(' at index 3, so the message dumps four bytes
    // from there in hex, then as text with the non-printing C3 shown as a dot, and cuts both with
    // "...".
    const char *s = "abc\xC3" "(xyz";
    EXPECT_EQ(vkc_islegal_utf8string(core, s, 0, NULL), 0);
    EXPECT_EQ(vkc_get_errnum(core), 1507);
    EXPECT_STREQ(vkc_get_errmsg(core),
                 "Invalid UTF-8 sequence \\xC3\\x28\\x78\\x79... (.(xy...) at byte index 3");
}

TEST_F(UnicodeTest, PrimitiveConverters)
{
    // Eight units leave ample room for every case; the full-output check at the end narrows the
    // end pointer instead.
    uint16_t u[8];
    uint32_t w[8];
    // The truncated E2 82 yields 1 from both converters and the overlong C0 80 yields 3 from both;
    // the encoded surrogate yields 3 only on the UTF-16 side.
    struct {
        const char *in;
        int r16;
        int r32;
    } cases[] = {
        {"\xED\xA0\x80", 3, 0},       /* surrogate: refused to UTF-16 only */
        {"\xF4\x8F\xBF\xBF", 0, 0},  {"\xE2\x82", 1, 1}, {"\xC0\x80", 3, 3},
    };
    for (auto &c : cases) {
        const uint8_t *s = (const uint8_t *) c.in;
        uint16_t *t = u;
        // strlen works because no case contains a NUL; the converter advances s, so s is reset
        // before the UTF-32 call.
        EXPECT_EQ(vkc_convertUTF8toUTF16(&s, s + strlen(c.in), &t, u + 8), c.r16) << c.in;
        s = (const uint8_t *) c.in;
        uint32_t *tw = w;
        EXPECT_EQ(vkc_convertUTF8toUTF32(&s, s + strlen(c.in), &tw, w + 8), c.r32) << c.in;
    }
    // U+10FFFF minus 0x10000 is 0xFFFFF, whose top and bottom ten bits (0x3FF each) added to D800
    // and DC00 give DBFF and DFFF.
    const uint8_t *s = (const uint8_t *) "\xF4\x8F\xBF\xBF";
    uint16_t *t = u;
    vkc_convertUTF8toUTF16(&s, s + 4, &t, u + 8);
    EXPECT_EQ(t - u, 2);
    EXPECT_EQ(u[0], 0xDBFF);
    EXPECT_EQ(u[1], 0xDFFF);
    s = (const uint8_t *) "\xED\xA0\x80";
    uint32_t *tw = w;
    // The UTF-32 side stores the encoded surrogate as the value D800 instead of refusing it.
    vkc_convertUTF8toUTF32(&s, s + 3, &tw, w + 8);
    EXPECT_EQ(w[0], 0xD800u);

    /* UTF-16 to UTF-8: lone surrogates */
    uint8_t o[16];
    const uint16_t hi_end[] = {0x41, 0xD800};
    const uint16_t lone_lo[] = {0xDC00, 0x41};
    const uint16_t *p = hi_end;
    uint8_t *q = o;
    EXPECT_EQ(vkc_convertUTF16toUTF8(&p, hi_end + 2, &q, o + 16), 3);
    // 'A' has been converted, and the source pointer is left on the unpaired high surrogate.
    EXPECT_EQ(p, hi_end + 1);
    p = lone_lo;
    q = o;
    EXPECT_EQ(vkc_convertUTF16toUTF8(&p, lone_lo + 2, &q, o + 16), 3);
    /* output full: 2 */
    const uint16_t euro[] = {0x20AC};
    p = euro;
    q = o;
    // U+20AC needs three UTF-8 bytes, but only two bytes of room are given.
    EXPECT_EQ(vkc_convertUTF16toUTF8(&p, euro + 1, &q, o + 2), 2);
}

TEST_F(UnicodeTest, Char16AndChar32)
{
    uint16_t pair[] = {0xD83D, 0xDE00};
    int idx = 0;
    // ((D83D-D800)<<10) + (DE00-DC00) + 0x10000 = 0xF400 + 0x200 + 0x10000 = 0x1F600; idx ends on
    // the last unit consumed.
    EXPECT_EQ(vkc_char16_to_char32(core, pair, &idx, 2, 0), 0x1F600);
    EXPECT_EQ(idx, 1);
    idx = 0;
    // With length 1 the low unit is beyond the input, and the message shows it as U+0000; a last
    // argument of 0 returns -1, while 1 raises the same error, as the next call shows.
    EXPECT_EQ(vkc_char16_to_char32(core, pair, &idx, 1, 0), -1);
    EXPECT_EQ(vkc_get_errnum(core), 1501);
    EXPECT_STREQ(vkc_get_errmsg(core), "Invalid UTF-16 surrogate pair <U+D83D,U+0000>");
    idx = 0;
    EXPECT_EQ(raised([&] { vkc_char16_to_char32(core, pair, &idx, 1, 1); }), 1501);

    uint16_t u[2];
    // The result is the number of units written: 1 for 'A', 1 for a surrogate value passed through
    // as it is, 2 for a supplementary value, and 0 above U+10FFFF.
    EXPECT_EQ(vkc_char32_to_char16(core, 0x41, u, 0), 1);
    EXPECT_EQ(vkc_char32_to_char16(core, 0xD800, u, 0), 1);
    EXPECT_EQ(u[0], 0xD800);
    EXPECT_EQ(vkc_char32_to_char16(core, 0x10FFFF, u, 0), 2);
    EXPECT_EQ(u[0], 0xDBFF);
    EXPECT_EQ(u[1], 0xDFFF);
    EXPECT_EQ(vkc_char32_to_char16(core, 0x110000, u, 0), 0);
    EXPECT_STREQ(vkc_get_errmsg(core), "Invalid UTF-32 character U+110000");
}

TEST_F(UnicodeTest, CalculateUtf8Length)
{
    // Two characters take 2 bytes in "ab" and 3 bytes in "a" plus the two-byte é, so the result
    // counts bytes. Asking for 5 characters stops at the end of "ab", and a cut sequence gives -1.
    EXPECT_EQ(vkc_calculate_utf8_length(core, "ab}", 3, 2, 7), 2);
    EXPECT_EQ(vkc_calculate_utf8_length(core, "a\xC3\xA9}", 4, 2, 7), 3);
    EXPECT_EQ(vkc_calculate_utf8_length(core, "ab", 2, 5, 7), 2);
    EXPECT_EQ(vkc_calculate_utf8_length(core, "a\xC3", 2, 5, 7), -1);
    EXPECT_EQ(vkc_calculate_utf8_length(core, "ab", 2, 5, 5), 0);
}

/* ======================================================================
 * The converter
 * ====================================================================== */

TEST_F(UnicodeTest, ConversionEdgeCases)
{
    // Each row gives an input, the requested output, the flags, the expected code and bytes, and
    // the format actually delivered. Input marked with the UTF-8 BOM is detected as UTF-8 and
    // keeps the BOM as U+FEFF in UTF-16 unless NOBOM is set; untagged UTF-16 units are also
    // detected.
    struct {
        int informat;
        // Odd-length UTF-16: a trailing zero byte is dropped ("A\0\0" gives one unit), but a
        // trailing non-zero byte fails with 1500.
        std::string in;
        int outformat;
        // CHARREF turns "&amp;" into "&" and "&#x41;" into "A", while "&amp" without its ';'
        // passes unchanged; ESCSEQU removes the units from one 0x1B through the next.
        int flags;
        // Error rows: three bytes cannot form a four-byte UTF-32 unit (1503), and a lone D800
        // cannot go to UTF-8 (1504).
        int rc;
        std::string out;
        // The delivered format can differ from the request: é fits in 8 bits, but € makes a BYTES
        // request come back as UTF-16, and TRY7BIT delivers pure ASCII as BYTES without the
        // requested BOM. UTF-16BE input gives little-endian UTF-32 bytes, and BYTES2 takes each
        // 16-bit unit as one character code.
        int fmt;
    } cases[] = {
        {VKC_TF_AUTO, "\xEF\xBB\xBF" "A", VKC_TF_UTF16, 0, 0, u16({0xFEFF, 0x41}), VKC_TF_UTF16},
        {VKC_TF_AUTO, "\xEF\xBB\xBF" "A", VKC_TF_UTF16, VKC_CONV_NOBOM, 0, u16({0x41}), VKC_TF_UTF16},
        {VKC_TF_AUTO, u16({0x42, 0x43}), VKC_TF_UTF8, 0, 0, "BC", VKC_TF_UTF8},
        {VKC_TF_UTF8, "A\xC3\xA9", VKC_TF_BYTES, 0, 0, "A\xE9", VKC_TF_BYTES},
        {VKC_TF_UTF8, "\xE2\x82\xAC", VKC_TF_BYTES, 0, 0, u16({0x20AC}), VKC_TF_UTF16},
        {VKC_TF_UTF8, "&amp;&#x41;", VKC_TF_BYTES, VKC_CONV_CHARREF, 0, "&A", VKC_TF_BYTES},
        {VKC_TF_UTF8, "&amp", VKC_TF_UTF8, VKC_CONV_CHARREF, 0, "&amp", VKC_TF_UTF8},
        {VKC_TF_UTF16, std::string("A\0\0", 3), VKC_TF_UTF16, 0, 0, u16({0x41}), VKC_TF_UTF16},
        {VKC_TF_UTF16, std::string("A\0A", 3), VKC_TF_UTF16, 0, 1500, "", 0},
        {VKC_TF_UTF16, u16({0x1B, 'e', 'n', 0x1B, 'x'}), VKC_TF_UTF16, VKC_CONV_ESCSEQU, 0,
         u16({'x'}), VKC_TF_UTF16},
        {VKC_TF_UTF8, "abc", VKC_TF_UTF8, VKC_CONV_WITHBOM | VKC_CONV_TRY7BIT, 0, "abc", VKC_TF_BYTES},
        {VKC_TF_UTF8, "\xC3\xA9", VKC_TF_UTF8, VKC_CONV_WITHBOM | VKC_CONV_TRY7BIT, 0,
         "\xEF\xBB\xBF\xC3\xA9", VKC_TF_UTF8},
        {VKC_TF_AUTO, "", VKC_TF_BYTES, 0, 0, "", VKC_TF_BYTES},
        {VKC_TF_UTF32, "abc", VKC_TF_UTF8, 0, 1503, "", 0},
        {VKC_TF_UTF16, u16({0xD800}), VKC_TF_UTF8, 0, 1504, "", 0},
        {VKC_TF_UTF8, "A", VKC_TF_UTF16BE, VKC_CONV_WITHBOM, 0, "\xFE\xFF" + std::string("\0A", 2),
         VKC_TF_UTF16BE},
        {VKC_TF_UTF16BE, std::string("\0A", 2), VKC_TF_UTF32, 0, 0, std::string("A\0\0\0", 4),
         VKC_TF_UTF32},
        {VKC_TF_BYTES2, u16({0x41, 0xE9}), VKC_TF_UTF8, 0, 0, "A\xC3\xA9", VKC_TF_UTF8},
    };
    // Counts rows so that any failure names the index of its row.
    int i = 0;
    for (auto &c : cases) {
        std::string out;
        int fmt;
        int rc = conv(c.informat, c.in, c.outformat, &out, &fmt, c.flags);
        EXPECT_EQ(rc, c.rc) << "case " << i;
        // Output and format are compared only when both sides succeeded; an error row checks just
        // its code.
        if (rc == 0 && c.rc == 0) {
            EXPECT_EQ(out, c.out) << "case " << i;
            EXPECT_EQ(fmt, c.fmt) << "case " << i;
        }
        i++;
    }
}

TEST_F(UnicodeTest, MissingSemicolonUnderErrorPolicy)
{
    vkc_char_callback cb;
    vkc_init_char_callback(&cb);
    // Under the error policy, the "&amp" that passes unchanged by default fails with -1 and error
    // 1523.
    cb.policy = VKC_POLICY_ERROR;
    std::string out;
    int fmt;
    EXPECT_EQ(conv(VKC_TF_UTF8, "x&amp", VKC_TF_UTF8, &out, &fmt, VKC_CONV_CHARREF, &cb), -1);
    EXPECT_EQ(vkc_get_errnum(core), 1523);
    EXPECT_STREQ(vkc_get_errmsg(core), "Illegal character reference '&amp' (delimiter ';' missing)");
}

TEST_F(UnicodeTest, IllegalUtf8RepairedByCodePages)
{
    /* No code-page file of the trial list exists.  On Linux the C library's
     * converter serves cp932 as a host code set, where E9 41 is one
     * character; without it pdfdoc matches. */
    std::string out, want;
    int fmt;
    // E9 is a three-byte lead byte followed by 'A', so the string is illegal UTF-8 and
    // TRYCODEPAGES reinterprets it; pdfdoc would read E9 as é (C3 A9).
    if (!iconv_convert("UTF-8", "CP932", "\xE9" "A", &want)) want = "\xC3\xA9" "A";
    EXPECT_EQ(conv(VKC_TF_UTF8, "\xE9" "A", VKC_TF_UTF8, &out, &fmt, VKC_CONV_TRYCODEPAGES), 0);
    EXPECT_EQ(out, want);
    /* a byte sequence no CJK code page accepts falls through to pdfdoc */
    EXPECT_EQ(conv(VKC_TF_UTF8, "A\x80", VKC_TF_UTF8, &out, &fmt, VKC_CONV_TRYCODEPAGES), 0);
    std::string w2;
    // The result of the call above is checked only when none of the four CJK code sets accepts
    // "A\x80", since an accepting one would decide the output.
    bool cjk = iconv_convert("UTF-8", "CP932", "A\x80", &w2) || iconv_convert("UTF-8", "CP936", "A\x80", &w2) ||
               iconv_convert("UTF-8", "CP950", "A\x80", &w2) || iconv_convert("UTF-8", "CP949", "A\x80", &w2);
    if (!cjk) {
        // pdfdoc maps 0x80 to U+2022, whose UTF-8 form is E2 80 A2; NamesAndPdfStrings checks the
        // same mapping.
        EXPECT_EQ(out, "A\xE2\x80\xA2");
    }
    // Without a repair flag, the same input fails with 1507, as in IllegalUtf8Message.
    EXPECT_EQ(conv(VKC_TF_UTF8, "\xE9" "A", VKC_TF_UTF8, &out, &fmt, 0), -1);
    EXPECT_EQ(vkc_get_errnum(core), 1507);
    // INFLATE widens each byte to one 16-bit unit, so E9 becomes 0x00E9 instead of failing.
    EXPECT_EQ(conv(VKC_TF_UTF8, "\xE9" "A", VKC_TF_UTF16, &out, &fmt, VKC_CONV_INFLATE), 0);
    EXPECT_EQ(out, u16({0xE9, 0x41}));
}

/* A glyph id may map to a value above U+FFFF (two units): the output is not
 * written over units that are still to be read. */
int glyph_to_emoji(void *, int gid)
{
    // Glyph 0 maps to 0 and any other id to 0x1F600 plus the id, which is always two UTF-16 units.
    return gid == 0 ? 0 : 0x1F600 + gid;
}

TEST_F(UnicodeTest, GlyphIdsToSupplementaryValues)
{
    vkc_char_callback cb;
    vkc_init_char_callback(&cb);
    cb.glyphid = glyph_to_emoji;
    cb.policy = VKC_POLICY_REPLACE;
    cb.replacement = 0xFFFD;
    std::string out;
    int fmt;
    ASSERT_EQ(conv(VKC_TF_UTF16, u16({1, 2, 0, 3}), VKC_TF_UTF16, &out, &fmt, VKC_CONV_GLYPHID, &cb), 0);
    // Four input units grow to seven: 1, 2 and 3 become pairs for U+1F601 to U+1F603, and glyph 0
    // becomes the replacement FFFD.
    EXPECT_EQ(out, u16({0xD83D, 0xDE01, 0xD83D, 0xDE02, 0xFFFD, 0xD83D, 0xDE03}));
    cb.policy = VKC_POLICY_ERROR;
    // Under the error policy, the glyph that maps to 0 fails with 1564.
    EXPECT_EQ(conv(VKC_TF_UTF16, u16({1, 0}), VKC_TF_UTF16, &out, &fmt, VKC_CONV_GLYPHID, &cb), 1564);
    EXPECT_STREQ(vkc_get_errmsg(core), "Invalid glyph ID 0");
}

TEST_F(UnicodeTest, CharacterCheckForQueries)
{
    vkc_char_callback cb;
    vkc_init_char_callback(&cb);
    cb.policy = VKC_POLICY_ERROR;
    std::string out;
    int fmt;
    // KRUXCHECK with the error policy rejects the control U+000B in otherwise plain text.
    EXPECT_EQ(conv(VKC_TF_UTF16, u16({0x41, 0x0B}), VKC_TF_UTF16, &out, &fmt, VKC_CONV_KRUXCHECK, &cb), -1);
    EXPECT_STREQ(vkc_get_errmsg(core), "Illegal UTF-16 character U+000B");
    struct {
        int cp;
        int ok;
    } table[] = {{0, 1},      {9, 1},      {0xA, 1},    {0xD, 1},     {0x85, 1},     {0x1, 0},
                 {0x7F, 0},   {0x9F, 0},   {0xFDD0, 0}, {0xFFFE, 0},  {0x1FFFF, 0},  {0x10FFFE, 0},
                 {0x20AC, 1}, {0x1F600, 1}, {0xFFFC, 1}, {0xFFF0, 0}};
    // A code point counts as accepted when the function returns it unchanged; any other value is a
    // replacement.
    for (auto &t : table)
        EXPECT_EQ(vkc_replace_illegal_utf16(core, t.cp, &cb) == t.cp, t.ok != 0) << std::hex << t.cp;
}

/* A character the file-name encoding lacks keeps the name Unicode: the
 * reduction never yields a byte string with an embedded NUL. */
TEST_F(UnicodeTest, UnmappableCharacterNeverBecomesNul)
{
    int cp = 0;
    vkc_encoding ascii = vkc_find_encoding(core, "ascii", &cp);
    ASSERT_GE(ascii, 9);
    vkc_encoding_vector *v = vkc_get_encoding_vector(core, ascii);
    std::string out;
    int fmt;
    // ü is not in ascii, so TRY8BIT cannot reduce the name and the 12 characters come back as 24
    // bytes of UTF-16 with no BOM.
    ASSERT_EQ(conv(VKC_TF_UTF8, "report-\xC3\xBC.pdf", VKC_TF_BYTES, &out, &fmt,
                   VKC_CONV_TRY8BIT | VKC_CONV_NOBOM, NULL, NULL, v), 0);
    EXPECT_EQ(fmt, VKC_TF_UTF16);
    EXPECT_EQ(out.size(), 24u);

    // With ascii the host name cannot be formed and NULL is returned, while iso8859-1 holds ü as
    // the single byte FC.
    char *host = vkc_convert_host_filename(core, "report-\xC3\xBC.pdf", ascii);
    EXPECT_EQ(host, nullptr); /* the caller falls back to the UTF-8 name */
    vkc_encoding latin1 = vkc_find_encoding(core, "iso8859-1", &cp);
    host = vkc_convert_host_filename(core, "report-\xC3\xBC.pdf", latin1);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, "report-\xFC.pdf");
    vkc_free(core, host);
}

/* Nothing of a password reaches an error message. */
TEST_F(UnicodeTest, PasswordBytesNeverInMessages)
{
    // One illegal UTF-8 sequence, one unterminated character reference and one pair of bytes never
    // valid in UTF-8; each must fail under the error policy.
    const char *secrets[] = {("s3cr\xC3" "(t"), "pw&amp", "pw\xFF\xFE"};
    for (const char *pw : secrets) {
        vkc_char_callback cb;
        vkc_init_char_callback(&cb);
        cb.policy = VKC_POLICY_ERROR;
        std::string out;
        int fmt;
        int rc = conv(VKC_TF_UTF8, pw, VKC_TF_UTF16, &out, &fmt,
                      VKC_CONV_PASSWORD | VKC_CONV_CHARREF, &cb);
        ASSERT_NE(rc, 0) << pw;
        std::string msg = vkc_get_errmsg(core);
        // The message may hold neither the text nor the hex dump that IllegalUtf8Message shows for
        // ordinary input.
        EXPECT_EQ(msg.find("s3cr"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("amp"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("\\xC3"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("\\xFF"), std::string::npos) << msg;
    }
    /* the 8-bit path and the code-page trial too */
    std::string out;
    int fmt;
    vkc_char_callback cb;
    vkc_init_char_callback(&cb);
    cb.policy = VKC_POLICY_ERROR;
    int cp = 0;
    vkc_encoding_vector *ascii = vkc_get_encoding_vector(core, vkc_find_encoding(core, "ascii", &cp));
    // 8-bit input read through ascii: E9 has no mapping, and the message must not show it in hex.
    EXPECT_NE(conv(VKC_TF_BYTES, "pw\xE9", VKC_TF_UTF8, &out, &fmt, VKC_CONV_PASSWORD, &cb, ascii), 0);
    EXPECT_EQ(std::string(vkc_get_errmsg(core)).find("xE9"), std::string::npos);
    // The test also requires vkc_text_is_secret to report 0 once the password conversions are
    // done.
    EXPECT_EQ(vkc_text_is_secret(), 0);
}

/* With every conversion line logged, a password conversion writes nothing
 * and other conversions log their text by its length. */
TEST_F(UnicodeTest, ConversionLogging)
{
    char path[] = "/tmp/vkxunilogXXXXXX";
    // mkstemp creates a unique empty file; it is closed at once because the logger is given only
    // the path.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string opts = std::string("filename=") + path +
                       " classes={convert=5 warning=2 encoding=3 filesearch=3}";
    ASSERT_EQ(raised([&] { vkc_set_logg_options(core, opts.c_str()); }), 0);
    std::string out;
    int fmt;
    vkc_char_callback cb;
    vkc_init_char_callback(&cb);
    cb.policy = VKC_POLICY_ERROR;
    // Only -2 is ruled out; either result is fine as long as nothing of the password reaches the
    // log.
    EXPECT_NE(conv(VKC_TF_UTF8, "Geheim\xC3(wort", VKC_TF_UTF16, &out, &fmt,
                   VKC_CONV_PASSWORD | VKC_CONV_TRYCODEPAGES, &cb), -2);
    EXPECT_NE(conv(VKC_TF_BYTES, "Geheim\xE9", VKC_TF_UTF8, &out, &fmt, VKC_CONV_PASSWORD), -2);
    /* not terminated: only the given length may be logged */
    std::string in = std::string("visible") + std::string(64, 'Z');
    char *res = NULL;
    int f2 = VKC_TF_UTF16;
    // A null length pointer is accepted here; the result is still freed for the leak check.
    ASSERT_EQ(vkc_convert_string(core, VKC_TF_UTF8, 0, NULL, NULL, in.data(), 7, &f2, NULL, &res,
                                 NULL, VKC_CONV_CHARREF, 0), 0);
    vkc_free(core, res);
    EXPECT_EQ(raised([&] { vkc_set_logg_options(core, "disable"); }), 0);
    FILE *f = fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    std::string log;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
    fclose(f);
    unlink(path);
    EXPECT_EQ(log.find("Geheim"), std::string::npos) << log;
    EXPECT_EQ(log.find("wort"), std::string::npos) << log;
    EXPECT_NE(log.find("converting string"), std::string::npos) << log;
    EXPECT_NE(log.find("visible"), std::string::npos);
    EXPECT_EQ(log.find("visibleZ"), std::string::npos);
}

/* Random text, formats, flags and policies: every result ends in its zero
 * terminator and nothing is read or written outside the buffers (run this
 * under the sanitizer build). */
int fuzz_glyph(void *, int gid) { return gid % 7 == 0 ? 0 : 0x10000 + gid; }
// Codes that are multiples of 5 give -1; the others are shifted by 0x100.
int fuzz_code(void *, int code) { return code % 5 == 0 ? -1 : code + 0x100; }
// Names beginning with 'x' map to U+1F600, and all others to 0.
int fuzz_name(void *, const char *name) { return name[0] == 'x' ? 0x1F600 : 0; }

TEST_F(UnicodeTest, RandomConversionsStayInBounds)
{
    static const int informats[] = {VKC_TF_AUTO, VKC_TF_AUTO2, VKC_TF_BYTES, VKC_TF_BYTES2, VKC_TF_UTF8,
                                    VKC_TF_UTF16, VKC_TF_UTF16BE, VKC_TF_UTF16LE, VKC_TF_UTF32};
    static const int outformats[] = {VKC_TF_BYTES, VKC_TF_UTF8, VKC_TF_UTF16, VKC_TF_UTF16BE,
                                     VKC_TF_UTF16LE, VKC_TF_UTF32};
    static const int flagbits[] = {VKC_CONV_TRY7BIT,   VKC_CONV_TRY8BIT,  VKC_CONV_WITHBOM,
                                   VKC_CONV_NOBOM,     VKC_CONV_AUTOBOM,  VKC_CONV_CHARREF,
                                   VKC_CONV_COPY,      VKC_CONV_INFLATE,  VKC_CONV_ESCSEQU,
                                   VKC_CONV_BACKSLASH, VKC_CONV_KRUXCHECK, VKC_CONV_GLYPHID,
                                   VKC_CONV_TRYLATIN1, VKC_CONV_TMPMEM,   VKC_CONV_PASSWORD};
    // Fragments of references, escapes, both BOMs, é, an encoded surrogate and a NUL; sizeof minus
    // 1 excludes only the terminator, not the embedded \x00.
    static const char alphabet[] = "&#;.x_amp\\n\x1B\xEF\xBB\xBF\xFE\xFF\xC3\xA9\xED\xA0\x80\x00AZ09";
    int cp = 0;
    vkc_encoding_vector *pdfdoc = vkc_get_encoding_vector(core, VKC_ENC_PDFDOC);
    vkc_encoding_vector *ascii = vkc_get_encoding_vector(core, vkc_find_encoding(core, "ascii", &cp));
    // A fixed seed makes any failing round replay exactly.
    std::mt19937 rng(4711);
    for (int round = 0; round < 20000; round++) {
        std::string in;
        int n = (int) (rng() % 24);
        for (int i = 0; i < n; i++)
            in += (rng() % 3) ? alphabet[rng() % (sizeof alphabet - 1)] : (char) (rng() % 256);
        int flags = 0;
        for (int b : flagbits)
            if (rng() % 4 == 0) flags |= b;
        vkc_char_callback cb;
        vkc_init_char_callback(&cb);
        // Policy values 0, -1 and -2 are drawn evenly.
        cb.policy = -(int) (rng() % 3);
        cb.replacement = rng() % 2 ? 0xFFFD : '?';
        cb.glyphid = fuzz_glyph;
        cb.code = fuzz_code;
        cb.glyphname = fuzz_name;
        cb.eightbit = (int) (rng() % 2);
        int informat = informats[rng() % 9];
        int fmt = outformats[rng() % 6];
        const vkc_encoding_vector *ie = rng() % 2 ? pdfdoc : NULL;
        const vkc_encoding_vector *oe = rng() % 3 == 0 ? ascii : NULL;
        char *res = NULL;
        int len = -1;
        int rc = 0;
        int err = raised([&] {
            // A quarter of the rounds pass no callback at all.
            rc = vkc_convert_string(core, informat, 0, ie, rng() % 4 ? &cb : NULL, in.data(),
                                    (int) in.size(), &fmt, oe, &res, &len, flags, 0);
        });
        // 1505 is the only raised error the test tolerates; any other ends the test and names the
        // round.
        ASSERT_TRUE(err == 0 || err == 1505) << "round " << round << " error " << err;
        if (err != 0 || rc != 0) continue;
        ASSERT_NE(res, nullptr);
        ASSERT_GE(len, 0);
        // The bytes at res[len] onward must be zero: four after UTF-32, two after every other
        // format.
        int term = fmt == VKC_TF_UTF32 ? 4 : 2;
        for (int i = 0; i < term; i++) ASSERT_EQ(res[len + i], 0) << "round " << round;
        // A result made with TMPMEM must go back through vkc_free_tmp.
        if (flags & VKC_CONV_TMPMEM)
            vkc_free_tmp(core, res);
        else
            vkc_free(core, res);
    }
}

/* ======================================================================
 * Front ends
 * ====================================================================== */

TEST_F(UnicodeTest, NamesAndPdfStrings)
{
    char *s = NULL;
    // The 8-bit E9 comes out as the two UTF-8 bytes of é.
    ASSERT_EQ(raised([&] { s = vkc_convert_name(core, "Caf\xE9", 0, 0); }), 0);
    EXPECT_STREQ(s, "Caf\xC3\xA9");
    vkc_free(core, s);

    int len = 0;
    // Plain ASCII is returned as it is, while the BOM-marked 中 (E4 B8 AD) becomes UTF-16BE with
    // the FE FF marker.
    ASSERT_EQ(raised([&] { s = vkc_convert_pdfstring(core, "abc", &len); }), 0);
    EXPECT_EQ(std::string(s, (size_t) len), "abc");
    vkc_free(core, s);
    ASSERT_EQ(raised([&] { s = vkc_convert_pdfstring(core, "\xEF\xBB\xBF" "\xE4\xB8\xAD", &len); }), 0);
    EXPECT_EQ(std::string(s, (size_t) len), std::string("\xFE\xFF\x4E\x2D", 4));
    vkc_free(core, s);

    // The FE FF marker selects UTF-16BE, so 00 41 decodes to "A".
    ASSERT_EQ(raised([&] { s = vkc_get_pdfstring(core, "\xFE\xFF\x00\x41", 4, VKC_TF_UTF8, 0, &len); }), 0);
    EXPECT_EQ(std::string(s, (size_t) len), "A");
    vkc_free(core, s);
    ASSERT_EQ(raised([&] { s = vkc_get_pdfstring(core, "\x80", 1, VKC_TF_UTF16, 0, &len); }), 0);
    EXPECT_EQ(std::string(s, (size_t) len), u16({0x2022}));
    vkc_free(core, s);

    EXPECT_EQ(vkc_is_valid_pdftextstring(core, "abc", 3), 1);
    // An embedded NUL or a UTF-16BE string that ends on a lone high surrogate makes the text
    // string invalid.
    EXPECT_EQ(vkc_is_valid_pdftextstring(core, "a\0c", 3), 0);
    EXPECT_EQ(vkc_is_valid_pdftextstring(core, "\xFE\xFF\xD8\x00", 4), 0);
}

TEST_F(UnicodeTest, FileNameChecks)
{
    std::string longname(1025, 'a');
    // A 1025-byte name is refused under VKC_CONV_FILENAME with 1069.
    EXPECT_EQ(raised([&] { vkc_convert_name_ext(core, longname.c_str(), 0, -7, 0, VKC_CONV_FILENAME); }),
              1069);
    int cp = 0;
    vkc_encoding ascii = vkc_find_encoding(core, "ascii", &cp);
    // With the FILENAME flag an unmappable é raises 1051; without the flag it becomes '?'.
    EXPECT_EQ(raised([&] { vkc_convert_name_ext(core, "a\xE9", 0, ascii, 0, VKC_CONV_FILENAME); }), 1051);
    char *s = NULL;
    ASSERT_EQ(raised([&] { s = vkc_convert_name_ext(core, "a\xE9", 0, ascii, 0, 0); }), 0);
    EXPECT_STREQ(s, "a?");
    vkc_free(core, s);
}

TEST_F(UnicodeTest, ApiStringsAndUtfFunctions)
{
    core->apitextformat = VKC_TF_UTF16;
    const char *r = NULL;
    ASSERT_EQ(raised([&] { r = vkc_exit_string_api(core, "abc"); }), 0);
    // The eight bytes cover three UTF-16 units and a two-byte zero terminator.
    EXPECT_EQ(memcmp(r, "a\0b\0c\0\0\0", 8), 0);
    EXPECT_EQ(core->lastresultformat, VKC_TF_UTF16);
    core->apitextformat = 0;
    EXPECT_STREQ(vkc_exit_string_api(core, "abc"), "abc");
    EXPECT_EQ(core->lastresultformat, VKC_TF_UTF8);

    // "utf32" is refused as a UTF-16 format with 1110.
    EXPECT_EQ(raised([&] { vkc_utf8_to_utf16(core, "a", "utf32", 0, NULL); }), 1110);
    int flags = 0;
    // "inflate" sets the flag and implies UTF-16, and a following "utf16be" picks the format; a
    // null flags pointer is accepted.
    EXPECT_EQ(vkc_parse_utf16format(core, "inflate", &flags), VKC_TF_UTF16);
    EXPECT_EQ(flags, VKC_CONV_INFLATE);
    EXPECT_EQ(vkc_parse_utf16format(core, "inflate utf16be", NULL), VKC_TF_UTF16BE);
    EXPECT_EQ(raised([&] { vkc_utf16_to_utf8(core, NULL, 0, 0, NULL); }), 1100);
    int len = 0;
    char *s = NULL;
    ASSERT_EQ(raised([&] { s = vkc_utf8_to_utf16(core, "A", "utf16be", 0, &len); }), 0);
    // A UTF-16BE result starts with the FE FF marker.
    EXPECT_EQ(std::string(s, (size_t) len), std::string("\xFE\xFF\0A", 4));
    vkc_free(core, s);
}

TEST_F(UnicodeTest, DeflateUnicode)
{
    uint16_t u[] = {0x41, 0x142};
    int bad = -1;
    // Four bytes of 2-byte units form two units; 0x142 does not fit in 8 bits, so the result is
    // NULL and bad names the unit.
    EXPECT_EQ(vkc_deflate_unicode(core, u, 4, 2, &bad), nullptr);
    EXPECT_EQ(bad, 0x142);
    // Only the first unit is read, and 'A' narrows cleanly with bad reset to 0.
    const char *r = vkc_deflate_unicode(core, u, 2, 2, &bad);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "A");
    EXPECT_EQ(bad, 0);
    uint32_t w[] = {0x61, 0xFF};
    // Eight bytes hold two 4-byte units, and 0xFF still fits in one byte.
    r = vkc_deflate_unicode(core, w, 8, 4, &bad);
    EXPECT_STREQ(r, "a\xFF");
    /* sizes other than 2 and 4 would read past the host's buffer */
    EXPECT_EQ(raised([&] { vkc_deflate_unicode(core, u, 4, 1, &bad); }), 1106);
    EXPECT_EQ(raised([&] { vkc_deflate_unicode(core, u, 4, 3, &bad); }), 1106);
}

/* ======================================================================
 * Back end of ZORV_convert_to_unicode
 * ====================================================================== */

TEST_F(UnicodeTest, ConvertToUnicodeOptions)
{
    int outlen = 0, term = 0;
    const char *r = NULL;
    ASSERT_EQ(raised([&] {
                  // "A" and é as UTF-32 take 8 bytes, and term reports a 4-byte terminator; the
                  // 12-byte memcmp covers both.
                  r = vkc_convert_to_unicode(core, "utf8", "A\xC3\xA9", 3, &outlen,
                                             "outputformat=utf32", NULL, 1, &term);
              }),
              0);
    EXPECT_EQ(outlen, 8);
    EXPECT_EQ(term, 4);
    EXPECT_EQ(memcmp(r, "A\0\0\0\xE9\0\0\0\0\0\0\0", 12), 0);
    EXPECT_EQ(core->lastresultformat, VKC_TF_UTF32);
    // bytes is refused as an output format with 1414; an empty input format gives 1100, bytes or
    // glyphid as input give 1110, and a null length pointer gives 1131.
    EXPECT_EQ(raised([&] {
                  vkc_convert_to_unicode(core, "utf8", "A", 1, &outlen, "outputformat=bytes", NULL,
                                         1, &term);
              }),
              1414);
    EXPECT_EQ(raised([&] { vkc_convert_to_unicode(core, "", "A", 1, &outlen, "", NULL, 1, &term); }), 1100);
    EXPECT_EQ(raised([&] { vkc_convert_to_unicode(core, "bytes", "A", 1, &outlen, "", NULL, 1, &term); }),
              1110);
    EXPECT_EQ(raised([&] { vkc_convert_to_unicode(core, "glyphid", "A", 1, &outlen, "", NULL, 1, &term); }),
              1110);
    EXPECT_EQ(raised([&] { vkc_convert_to_unicode(core, "utf8", "A", 1, NULL, "", NULL, 1, &term); }), 1131);
}

TEST_F(UnicodeTest, ConvertToUnicodeAgreesWithIconv)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; round++) {
        /* random legal text across the planes */
        std::string in;
        int n = (int) (rng() % 40);
        for (int i = 0; i < n; i++) {
            uint32_t cp;
            // The four ranges produce one-, two-, three- and four-byte UTF-8 sequences.
            switch (rng() % 4) {
            case 0: cp = 0x20 + rng() % 0x60; break;
            case 1: cp = 0x80 + rng() % 0x780; break;
            case 2: cp = 0x800 + rng() % 0xF800; break;
            default: cp = 0x10000 + rng() % 0x100000; break;
            }
            // Surrogates are replaced by 'A' so that the text stays legal for both converters.
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x41;
            in += utf8_of(cp);
        }
        std::string want;
        ASSERT_TRUE(iconv_convert("UTF-16LE", "UTF-8", in, &want));
        int outlen = -1, term = 0;
        const char *r = NULL;
        ASSERT_EQ(raised([&] {
                      r = vkc_convert_to_unicode(core, "utf8", in.data(), (int) in.size(), &outlen,
                                                 "outputformat=utf16", NULL, 0, &term);
                  }),
                  0);
        // An empty input yields no text to compare with iconv's empty result.
        if (in.empty()) continue; /* an empty input is refused as an empty string */
        EXPECT_EQ(std::string(r, (size_t) outlen), want) << "round " << round;
    }
    /* random bytes: both refuse, or both agree */
    int refused = 0;
    for (int round = 0; round < 500; round++) {
        std::string in;
        int n = 1 + (int) (rng() % 12);
        for (int i = 0; i < n; i++) in += (char) (rng() % 256);
        std::string want;
        bool ok = iconv_convert("UTF-16LE", "UTF-8", in, &want);
        int outlen = -1, term = 0;
        const char *r = NULL;
        ASSERT_EQ(raised([&] {
                      r = vkc_convert_to_unicode(core, "utf8", in.data(), (int) in.size(), &outlen,
                                                 "outputformat=utf16", NULL, 0, &term);
                  }),
                  0);
        // A refusal must appear as length 0 with a zero first unit.
        if (!ok) {
            refused++;
            EXPECT_EQ(outlen, 0) << "round " << round;
            EXPECT_EQ(r[0] | r[1], 0);
        } else {
            EXPECT_EQ(std::string(r, (size_t) outlen), want) << "round " << round;
        }
    }
    // More than 100 of the 500 rounds must be refused, which proves the illegal-input path was
    // taken.
    EXPECT_GT(refused, 100);

    /* 8-bit input in winansi: bytes the code page lacks become U+FFFD */
    vkc_char_callback cb;
    vkc_init_char_callback(&cb);
    cb.replacement = 0xFFFD;
    for (int b = 0x20; b < 256; b++) {
        std::string in(1, (char) b), want;
        // Bytes that CP1252 leaves undefined make iconv refuse, so U+FFFD, the callback's
        // replacement, is expected.
        if (!iconv_convert("UTF-16LE", "CP1252", in, &want)) want = u16({0xFFFD});
        int outlen = 0, term = 0;
        const char *r = NULL;
        ASSERT_EQ(raised([&] {
                      r = vkc_convert_to_unicode(core, "winansi", in.data(), 1, &outlen,
                                                 "outputformat=utf16", &cb, 0, &term);
                  }),
                  0);
        EXPECT_EQ(std::string(r, (size_t) outlen), want) << std::hex << b;
    }
}

} /* namespace */
