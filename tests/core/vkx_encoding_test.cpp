/* Tests of the encodings: every built-in table against the C library's
 * converter or an independent codec table, the lookups and derived vectors,
 * encoding and code-page files (malformed ones included), byte-string
 * conversion, the locale's code set and host code sets through iconv. */
#include <gtest/gtest.h>

#include <iconv.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"

namespace {

/* Runs python with the codecs of the standard library (and fontTools when
 * asked); returns its output or "" when no interpreter can do it. */
std::string python(const std::string &script, bool fonttools = false)
{
    return zt::python(script, fonttools ? "codecs, fontTools.agl" : "codecs");
}

// Reads whitespace-separated hexadecimal numbers, one per line as the Python scripts print them.
// strtol skips the newlines before each number, so "41\nff\n" gives {0x41, 0xFF}. Empty text gives
// an empty vector.
std::vector<int> parse_values(const std::string &text)
{
    std::vector<int> v;
    const char *p = text.c_str();
    char *end;
    for (;;) {
        long x = strtol(p, &end, 16);
        // No digits were consumed: this is the end of the text or a token that is not hexadecimal.
        // Everything after such a token is dropped, so a stray word in the output shows up as a
        // short vector in the size checks.
        if (end == p) break;
        v.push_back((int) x);
        p = end;
    }
    return v;
}

/* Unicode value of each byte by the C library's converter, 0 when refused. */
std::vector<int> iconv_table(const char *codeset)
{
    // Starts as 256 zeros, so a byte the converter refuses keeps 0. The built-in tables also hold
    // 0 for undefined bytes, which makes the two directly comparable.
    std::vector<int> v(256, 0);
    iconv_t cd = iconv_open("UTF-32LE", codeset);
    // An unknown code set yields an empty vector, which the callers' ASSERT_EQ on size 256 turns
    // into a failure instead of an out-of-range index.
    if (cd == (iconv_t) -1) return {};
    for (int b = 0; b < 256; b++) {
        char in = (char) b, out[8];
        char *ip = &in, *op = out;
        size_t il = 1, ol = sizeof out;
        // Resets the converter's shift state before each byte, so no byte's result depends on the
        // byte converted before it.
        iconv(cd, NULL, NULL, NULL, NULL);
        // Accepts only a conversion that wrote exactly one UTF-32 unit, where ol drops from 8 to
        // 4. A byte that fails, or that yields two code points, keeps its 0.
        if (iconv(cd, &ip, &il, &op, &ol) != (size_t) -1 && ol == 4) {
            uint32_t u;
            // Copies the four output bytes into an aligned integer before reading the value.
            memcpy(&u, out, 4);
            v[b] = (int) u;
        }
    }
    iconv_close(cd);
    return v;
}

// Each test gets a new core on a counting allocator. TearDown deletes the core and then requires
// the live count to be zero, so any block a test still holds fails that test.
class EncodingTest : public ::testing::Test {
protected:
    zt::LiveCount cnt;
    vkc_core *core = NULL;
    void SetUp() override
    {
        core = zt::new_core(&cnt);
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override
    {
        vkc_delete_core(core);
        EXPECT_EQ(cnt.live, 0) << "leaked blocks";
    }
    // Runs fn through zt::raised on this fixture's core. The tests compare the result with 0 when
    // nothing should be raised, and with an error number otherwise.
    template <class F> int raised(F &&fn) { return zt::raised(core, fn); }
    // Returns the 256 Unicode values of the vector in the given slot, or NULL when the slot has no
    // vector; callers index it by byte value.
    const uint16_t *table(vkc_encoding slot)
    {
        vkc_encoding_vector *v = vkc_get_encoding_vector(core, slot);
        return v != NULL ? v->codes : NULL;
    }
    /* vkc_convert_byte_string into new memory; "" and false when it fails */
    bool bytes_to_utf16(const char *name, int codepage, const std::string &in, std::string *out,
                        vkc_char_callback *cb = NULL)
    {
        char *o = NULL;
        // The code page is copied into cp because its address is passed and the call may write to
        // it; the caller's argument stays as given.
        int len = 0, cp = codepage;
        // o starts as NULL so the converter allocates the result. len receives the length in bytes
        // of UTF-16 units in host order, the same layout u16 builds.
        int ok = vkc_convert_byte_string(core, name, &cp, cb, in.data(), (int) in.size(), &o, &len, 0);
        // Cleared before the result is checked, so a failed conversion leaves out empty rather
        // than holding the previous case's text.
        out->clear();
        if (!ok) return false;
        out->assign(o, (size_t) len);
        // The result belongs to the core's allocator. Without this free, the fixture's leak count
        // would report it.
        vkc_free(core, o);
        return true;
    }
};

// Builds the expected UTF-16 output by appending each unit's two bytes in host order. For example,
// {0x41} gives the bytes 0x41 0x00 on a little-endian host, the same as the converter's output
// compared against it.
std::string u16(std::initializer_list<uint16_t> units)
{
    std::string s;
    for (uint16_t u : units) s.append((const char *) &u, 2);
    return s;
}

/* A scratch directory made current for the code-page files of one test. */
struct ScratchDir {
    // Template for mkdtemp, which overwrites the trailing XXXXXX in place, so the buffer must stay
    // writable.
    char path[64];
    char old[4096];
    ScratchDir()
    {
        snprintf(path, sizeof path, "/tmp/vkxencdirXXXXXX");
        EXPECT_NE(mkdtemp(path), nullptr);
        EXPECT_NE(getcwd(old, sizeof old), nullptr);
        // Made current because the tests write code-page files under bare names and then look them
        // up by name alone. The lookups find them only relative to the current directory.
        EXPECT_EQ(chdir(path), 0);
    }
    ~ScratchDir()
    {
        // The old directory is restored before the removal, so the process is not left in a
        // directory that no longer exists.
        EXPECT_EQ(chdir(old), 0);
        std::string cmd = std::string("rm -rf ") + path;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void write(const char *name, const char *text)
    {
        // Binary mode writes the text byte for byte, so the line ends in the fixtures reach the
        // parser exactly as written.
        FILE *f = fopen(name, "wb");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
};

/* ======================================================================
 * Built-in tables
 * ====================================================================== */

TEST_F(EncodingTest, WinansiAgreesWithCp1252)
{
    std::vector<int> want = iconv_table("CP1252");
    ASSERT_EQ(want.size(), 256u);
    const uint16_t *t = table(VKC_ENC_WINANSI);
    ASSERT_NE(t, nullptr);
    for (int b = 0; b < 256; b++) EXPECT_EQ(t[b], want[b]) << std::hex << b;
    // These five bytes are required to be 0 in the table whatever the converter reported for them.
    for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) EXPECT_EQ(t[b], 0);
}

TEST_F(EncodingTest, EbcdicTablesAgreeWithIbmCodePages)
{
    std::vector<int> cp1047 = iconv_table("IBM1047"), cp37 = iconv_table("IBM037");
    ASSERT_EQ(cp1047.size(), 256u);
    ASSERT_EQ(cp37.size(), 256u);
    const uint16_t *e = table(VKC_ENC_EBCDIC), *e37 = table(VKC_ENC_EBCDIC_37),
                   *ew = table(VKC_ENC_EBCDIC_WINANSI), *win = table(VKC_ENC_WINANSI);
    for (int b = 0; b < 256; b++) {
        /* documented deviation: 0x15 is the line feed, 0x25 the next line */
        int want = b == 0x15 ? 0x0A : b == 0x25 ? 0x85 : cp1047[b];
        EXPECT_EQ(e[b], want) << std::hex << b;
        EXPECT_EQ(e37[b], cp37[b]) << std::hex << b;
        // The mixed table takes IBM037's value for each byte. When that value falls in 0x80..0x9F,
        // it is replaced by WinAnsi's entry at that position. So byte 0x04, expected below to give
        // 0x0153, gets WinAnsi's value at the C1 position that IBM037 assigns it.
        int w = cp37[b] >= 0x80 && cp37[b] <= 0x9F ? win[cp37[b]] : cp37[b];
        EXPECT_EQ(ew[b], w) << std::hex << b;
    }
    EXPECT_EQ(ew[0x04], 0x0153);
    EXPECT_EQ(ew[0x06], 0x2020);
    EXPECT_EQ(ew[0xFF], 0x0178);
}

TEST_F(EncodingTest, MacRomanAgreesWithPythonCodec)
{
    // Prints the mac_roman decoding of every byte in hexadecimal, one per line, in byte order, so
    // parse_values yields index-aligned values.
    std::string out = python("for b in range(256): print('%x' % ord(bytes([b]).decode('mac_roman')))\n");
    if (out.empty()) GTEST_SKIP() << "python3 not available";
    std::vector<int> want = parse_values(out);
    ASSERT_EQ(want.size(), 256u);
    want[0xDB] = 0xA4; /* PDF MacRomanEncoding: currency, not euro */
    for (int b : {0x7F, 0xAD, 0xB0, 0xB2, 0xB3, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBD, 0xC3, 0xC5,
                  0xC6, 0xD7, 0xF0})
        want[b] = 0; /* characters PDF MacRomanEncoding does not have */
    const uint16_t *t = table(VKC_ENC_MACROMAN);
    for (int b = 0; b < 256; b++) EXPECT_EQ(t[b], want[b]) << std::hex << b;
}

TEST_F(EncodingTest, StandardAndMacExpertAgreeWithGlyphList)
{
    // The script prints StandardEncoding first. Control positions (below 32 and 0x7F..0x9F) print
    // the byte itself; other glyph names print their legacy glyph-list value, or 0 for an unknown
    // name. When the resource file exists, 256 MacExpertEncoding values follow, taken from the
    // glyph names after the encoding's own name; the +18 skips that name so it is not read as the
    // first glyph.
    std::string script =
        "import glob\n"
        "from fontTools.agl import LEGACY_AGL2UV as A\n"
        "from fontTools.encodings.StandardEncoding import StandardEncoding as S\n"
        "uv=lambda n: A[n][0] if n in A else 0\n"
        "for i,n in enumerate(S): print('%x' % (i if i<32 or 0x7f<=i<0xa0 else uv(n)))\n"
        "import re\n"
        "fs=glob.glob('/usr/share/ghostscript/*/Resource/Init/gs_mex_e.ps')\n"
        "if fs:\n"
        "  t=open(fs[0]).read(); t=t[t.index('/MacExpertEncoding')+18:]\n"
        "  for i,n in enumerate(re.findall(r'/([A-Za-z0-9_.]+)',t)[:256]): print('%x' % (i if i<32 else uv(n)))\n";
    std::string out = python(script, true);
    if (out.empty()) GTEST_SKIP() << "python3 with fontTools not available";
    std::vector<int> want = parse_values(out);
    // At least 256 values are needed for StandardEncoding. The MacExpert half is optional and
    // checked separately below.
    ASSERT_GE(want.size(), 256u);
    const uint16_t *std_ = table(VKC_ENC_STDENC);
    for (int b = 0; b < 256; b++) EXPECT_EQ(std_[b], want[b]) << "stdenc " << std::hex << b;
    // Fewer than 512 values means only the first list was printed. The standard table has already
    // been checked by this point.
    if (want.size() < 512) GTEST_SKIP() << "MacExpertEncoding list not available";
    const uint16_t *mex = table(VKC_ENC_MACEXPERT);
    for (int b = 0; b < 256; b++) EXPECT_EQ(mex[b], want[256 + b]) << "macexpert " << std::hex << b;
    EXPECT_EQ(mex[0x61], 0xF761); /* Asmall */
}

TEST_F(EncodingTest, PdfDocEncoding)
{
    /* Latin-1 apart from the documented rows */
    const uint16_t *t = table(VKC_ENC_PDFDOC);
    // Pairs of byte and expected value for the rows of the skipped ranges that are pinned. The
    // other rows in those ranges are left unchecked.
    const int special[][2] = {{0x18, 0x02D8}, {0x1F, 0x02DC}, {0x7F, 0},      {0x80, 0x2022},
                              {0x8A, 0x2212}, {0x93, 0xFB01}, {0x9E, 0x017E}, {0x9F, 0},
                              {0xA0, 0x20AC}, {0xAD, 0}};
    for (int b = 0; b < 256; b++) {
        int want = b;
        // These ranges differ from Latin-1 in PDFDocEncoding, so they are skipped here and only
        // the pairs in special are checked.
        if ((b >= 0x18 && b <= 0x1F) || (b >= 0x7F && b <= 0xA0) || b == 0xAD) continue;
        EXPECT_EQ(t[b], want) << std::hex << b;
    }
    for (auto &s : special) EXPECT_EQ(t[s[0]], s[1]) << std::hex << s[0];
}

/* ======================================================================
 * Lookups and derived vectors
 * ====================================================================== */

TEST_F(EncodingTest, LookupsAndAliases)
{
    int cp = -1;
    // "cp1252" and "winansi" both resolve to slot 0.
    EXPECT_EQ(vkc_get_encoding(core, "cp1252", &cp, 0), 0);
    EXPECT_EQ(vkc_get_encoding(core, "winansi", &cp, 0), 0);
    vkc_encoding host = vkc_get_encoding(core, "host", &cp, 0);
    // Slots from 9 upward are the ones outside the fixed set (winansi_pdf takes 8 below). The
    // host's encoding is expected among them.
    EXPECT_GE(host, 9);
    EXPECT_EQ(vkc_get_encoding(core, "auto", &cp, 0), host);
    // "auto" and "iso8859-1" must land in the same slot as "host". Byte 0x80 maps to 0x80 there,
    // as in Latin-1.
    EXPECT_EQ(vkc_get_encoding(core, "iso8859-1", &cp, 0), host);
    EXPECT_EQ(table(host)[0x80], 0x80);
    EXPECT_EQ(vkc_get_encoding(core, "unicode", &cp, 0), VKC_ENC_UNICODE);
    // The "unicode" lookup writes 0 into the code page, replacing the value left by earlier calls.
    EXPECT_EQ(cp, 0);
    // Written as a comparison with slot 0, so any other result, an invalid slot included, passes:
    // the lookup only has to avoid matching "winansi" across case.
    EXPECT_EQ(vkc_get_encoding(core, "Winansi", &cp, 0) == 0, false); /* case-sensitive */

    EXPECT_EQ(vkc_get_encoding(core, "winansi_pdf", &cp, 0), 8);
    // The bytes that are 0 in slot 0 (0x7F and the five undefined CP1252 bytes) get 0x2022 in
    // winansi_pdf instead.
    for (int b : {0x7F, 0x81, 0x8D, 0x8F, 0x90, 0x9D}) EXPECT_EQ(table(8)[b], 0x2022);
    EXPECT_EQ(table(8)[0x80], 0x20AC);

    vkc_encoding ascii = vkc_get_encoding(core, "ascii", &cp, 0);
    // The whole upper half of the ASCII table is 0.
    for (int b = 0x80; b < 256; b++) EXPECT_EQ(table(ascii)[b], 0);
    EXPECT_EQ(table(ascii)[0x41], 0x41);
    vkc_encoding be = vkc_get_encoding(core, "basicebcdic", &cp, 0);
    // Every value in basicebcdic is at most 0x7F, while EBCDIC byte 0xC1 still gives 0x41.
    for (int b = 0; b < 256; b++) EXPECT_LE(table(be)[b], 0x7F);
    EXPECT_EQ(table(be)[0xC1], 0x41);

    std::string out;
    // Converting byte text with the "unicode" encoding is refused with 1566.
    EXPECT_FALSE(bytes_to_utf16("unicode", 0, "A", &out));
    EXPECT_EQ(vkc_get_errnum(core), 1566);
    // A nonzero code page takes precedence over the slot, so slot 0 with 932 names "cp932". With
    // code page 0 the slot's own name comes back, as the "winansi" case shows.
    EXPECT_STREQ(vkc_get_user_encoding(core, 0, 932), "cp932");
    EXPECT_STREQ(vkc_get_user_encoding(core, VKC_ENC_GLYPHID, 0), "glyphid");
    EXPECT_STREQ(vkc_get_user_encoding(core, 0, 0), "winansi");

    vkc_encoding_vector *w = vkc_get_encoding_vector(core, 0);
    // Reverse lookup in slot 0: 0x20AC is found at byte 0x80, and a value absent from the table
    // gives -1.
    EXPECT_EQ(vkc_get_encoding_bytecode(core, w, 0x20AC), 0x80);
    EXPECT_EQ(vkc_get_encoding_bytecode(core, w, 0x41), 0x41);
    EXPECT_EQ(vkc_get_encoding_bytecode(core, w, 0x4E2D), -1);
    // WinAnsi byte 0x80 is 0x20AC (the lookup above), and PDFDocEncoding holds 0x20AC at 0xA0. The
    // result 0xA0 shows the second vector is the source and the first the target.
    EXPECT_EQ(vkc_transform_bytecode(core, vkc_get_encoding_vector(core, VKC_ENC_PDFDOC), w, 0x80), 0xA0);
    EXPECT_EQ(vkc_get_encoding_isstdflag(core, 0), 1);
    EXPECT_EQ(vkc_get_encoding_isstdflag(core, VKC_ENC_MACEXPERT), 0);
}

TEST_F(EncodingTest, GeneratedEncodings)
{
    int cp = 0;
    // "U+0400" makes byte b map to 0x0400 + b, so 0x41 gives 0x0441 and 0xFF gives 0x04FF.
    vkc_encoding e = vkc_get_encoding(core, "U+0400", &cp, 0);
    ASSERT_GE(e, 9);
    EXPECT_EQ(table(e)[0], 0x0400);
    EXPECT_EQ(table(e)[0x41], 0x0441);
    EXPECT_EQ(table(e)[0xFF], 0x04FF);
    // With two bases, the lower half comes from the first and the upper half from the second,
    // starting at its base. Byte 0x80 gives 0x0400, not 0x0480.
    vkc_encoding two = vkc_get_encoding(core, "U+0000 U+0400", &cp, 0);
    ASSERT_GE(two, 9);
    EXPECT_EQ(table(two)[0x41], 0x41);
    EXPECT_EQ(table(two)[0x80], 0x0400);
    /* out of range, or a sign after the prefix: no generated encoding */
    for (const char *bad : {"U+FF01", "U+-0400", "U++0400", "U+", "U+04G0", "U+1 U+2 U+3"}) {
        EXPECT_EQ(vkc_get_encoding(core, bad, &cp, 0), VKC_ENC_INVALID) << bad;
        EXPECT_EQ(vkc_get_errnum(core), 1552) << bad;
        // With the last argument 1 the same lookup raises 1552 instead of returning an invalid
        // slot.
        EXPECT_EQ(raised([&] { vkc_get_encoding(core, bad, &cp, 1); }), 1552) << bad;
    }
}

/* ======================================================================
 * Code-page and encoding files
 * ====================================================================== */

TEST_F(EncodingTest, CodePageFile)
{
    ScratchDir dir;
    // Each line gives a code and a value in hexadecimal, and "%" starts a comment. Two-byte codes
    // make 0x81 a lead byte whose page starts at trail 0x40. The line "82 " lists a code with no
    // value.
    dir.write("cp9901.txt", "% test code page\n41 0041\n8140 3000\n8141 3001\n82 \n");
    int cp = 0;
    // Found as cp9901.txt in the current directory, the name yields the Unicode slot and writes
    // 9901 into cp.
    EXPECT_EQ(vkc_get_encoding(core, "cp9901", &cp, 0), VKC_ENC_UNICODE);
    EXPECT_EQ(cp, 9901);
    EXPECT_STREQ(vkc_get_user_encoding(core, 0, 9901), "cp9901");
    std::string out;
    // Lead and trail bytes form one unit while plain bytes stay single. Here 0x81 0x40 gives
    // 0x3000, "A" gives 0x41, and 0x81 0x41 gives 0x3001.
    ASSERT_TRUE(bytes_to_utf16(NULL, 9901, "\x81\x40" "A\x81\x41", &out));
    EXPECT_EQ(out, u16({0x3000, 0x41, 0x3001}));
    ASSERT_TRUE(bytes_to_utf16(NULL, 9901, "A\x81", &out)); /* lone lead byte: no value */
    EXPECT_EQ(out, u16({0x41, 0}));
    // Trail byte 0x3F lies below the page's first trail 0x40, so the pair yields one 0 unit.
    ASSERT_TRUE(bytes_to_utf16(NULL, 9901, "\x81\x3F", &out)); /* below the page */
    EXPECT_EQ(out, u16({0}));

    vkc_char_callback cb;
    vkc_init_char_callback(&cb);
    cb.policy = VKC_POLICY_REPLACE;
    cb.replacement = 0xFFFD;
    // The byte listed without a value goes through the callback. Under REPLACE it becomes the
    // replacement unit and increments replaced.
    ASSERT_TRUE(bytes_to_utf16(NULL, 9901, "\x82", &out, &cb));
    EXPECT_EQ(out, u16({0xFFFD}));
    EXPECT_EQ(cb.replaced, 1);
    cb.policy = VKC_POLICY_ERROR;
    // Under ERROR the same byte makes the conversion fail with 1506.
    EXPECT_FALSE(bytes_to_utf16(NULL, 9901, "\x82", &out, &cb));
    EXPECT_EQ(vkc_get_errnum(core), 1506);
    // A code page with no file or converter behind it fails with 1553.
    EXPECT_FALSE(bytes_to_utf16(NULL, 1234, "A", &out));
    EXPECT_EQ(vkc_get_errnum(core), 1553);

    /* output limit of a caller's buffer */
    char small[2];
    char *o = small;
    int len = 2, c2 = 9901;
    // o points at a caller buffer and len gives its size in bytes. "AA" needs 4 bytes of UTF-16,
    // more than the 2 available, so the call fails with 1934.
    EXPECT_EQ(vkc_convert_byte_string(core, NULL, &c2, NULL, "AA", 2, &o, &len, 0), 0);
    EXPECT_EQ(vkc_get_errnum(core), 1934);
}

/* Malformed code-page files are refused with 1551, never read past the
 * tables (run under the sanitizer build). */
TEST_F(EncodingTest, MalformedCodePageFiles)
{
    ScratchDir dir;
    struct {
        const char *name;
        const char *text;
    } cases[] = {
        {"cp9911", "10000 3000\n"},           /* code above 0xFFFF */
        {"cp9912", "8141 3001\n8140 3000\n"}, /* trail byte below the page's first */
        {"cp9913", "+41 41\n"},               /* sign */
        {"cp9914", "41 -41\n"},
        {"cp9915", "41 41 41\n"},              /* three fields */
        {"cp9916", "41 110000\n"},             /* value above 0xFFFF */
        {"cp9917", "zz 41\n"},
    };
    for (auto &c : cases) {
        std::string file = std::string(c.name) + ".txt";
        dir.write(file.c_str(), c.text);
        int cp = 0;
        vkc_encoding e = vkc_insert_encoding(core, c.name, &cp, 0);
        // Every malformed file sets 1551. The file's contents, not its absence, caused the
        // refusal.
        EXPECT_EQ(vkc_get_errnum(core), 1551) << c.name;
        /* a host code set of that name does not exist either */
        EXPECT_EQ(e, VKC_ENC_INVALID) << c.name;
        // In raising mode the lookup raises the same 1551.
        EXPECT_EQ(raised([&] { vkc_get_encoding(core, c.name, &cp, 1); }), 1551) << c.name;
    }
    /* a lead byte marked by a value without a follow page has no value */
    dir.write("cp9918.txt", "81 FFFC\n41 41\n");
    int cp = 0;
    ASSERT_EQ(vkc_get_encoding(core, "cp9918", &cp, 0), VKC_ENC_UNICODE);
    std::string out;
    // 0x81 0x41 is taken as one pair and yields 0; the following "A" still yields 0x41. A lone
    // 0x41 after a lead byte is therefore not read as 'A'.
    ASSERT_TRUE(bytes_to_utf16(NULL, cp, "\x81\x41" "A", &out));
    EXPECT_EQ(out, u16({0, 0x41}));
}

TEST_F(EncodingTest, EncodingFiles)
{
    ScratchDir dir;
    // ok says whether loading the file succeeds. When it does, table(e)[code] must equal value;
    // otherwise the slot must be invalid with 1551. The cases cover hexadecimal or named values,
    // the form fixed by the first line, an explicit value in a third field, codes in angle
    // brackets or decimal, and codes beyond a byte.
    struct {
        const char *text;
        int ok;
        int code;
        int value;
    } cases[] = {
        {"0x20AC 128\n0x0041 0x41\n", 1, 128, 0x20AC},
        {"0x20AC 128\nEuro 129\n", 0, 0, 0},   /* hexadecimal form fixed by the first line */
        {"A 65\nB 66 0x0042\n", 1, 66, 0x42},
        {"uni20AC <80>\n", 1, 0x80, 0x20AC},
        {"uni0041 100\n", 1, 100, 0x41},       /* decimal code */
        {"A 300\n", 0, 0, 0},                  /* hexadecimal fallback above 255 */
        {"A <1FF>\n", 0, 0, 0},
        {"A\n", 0, 0, 0},                      /* too few fields */
        {"A 65 zz\n", 0, 0, 0},                /* bad third field */
        {"0x110000 65\n", 0, 0, 0},
        {"0x-41 65\n", 0, 0, 0},
    };
    int i = 0;
    for (auto &c : cases) {
        char name[32], file[32];
        snprintf(name, sizeof name, "testenc%d", i);
        snprintf(file, sizeof file, "testenc%d.enc", i);
        dir.write(file, c.text);
        // Registers the file under name as an encoding resource, so the insert finds it by name.
        // The relative file name resolves in the scratch directory made current.
        vkc_add_resource(core, VKC_RES_ENCODING, name, file);
        int cp = 0;
        vkc_encoding e = vkc_insert_encoding(core, name, &cp, 0);
        if (c.ok) {
            // The error message is appended so a refused file shows why it was refused.
            ASSERT_GE(e, 9) << c.text << vkc_get_errmsg(core);
            EXPECT_EQ(table(e)[c.code], c.value) << c.text;
        } else {
            EXPECT_EQ(e, VKC_ENC_INVALID) << c.text;
            EXPECT_EQ(vkc_get_errnum(core), 1551) << c.text;
        }
        i++;
    }
}

/* ======================================================================
 * Locale and host code sets
 * ====================================================================== */

struct EnvGuard {
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::string> unset;
    void set(const char *name, const char *value)
    {
        // The old value is copied into a std::string by push_back before setenv runs, because
        // setenv may replace the storage getenv pointed to.
        const char *old = getenv(name);
        if (old != NULL)
            saved.push_back({name, old});
        else
            unset.push_back(name);
        // NULL means unset; the destructor restores either way from saved and unset.
        if (value != NULL)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard()
    {
        for (auto &s : saved) setenv(s.first.c_str(), s.second.c_str(), 1);
        for (auto &u : unset) unsetenv(u.c_str());
    }
};

TEST_F(EncodingTest, LocaleCodeSets)
{
    // The cases steer the result through LANG alone. The skip limits the test to a process whose
    // LC_CTYPE is still C.
    if (strcmp(setlocale(LC_CTYPE, NULL), "C") != 0) GTEST_SKIP() << "process locale is not C";
    struct {
        const char *lang;
        const char *name;
        // hostcs marks code sets expected to go through a host converter, with a code page from
        // VKC_HOST_CODEPAGE_BASE upward, instead of a built-in slot.
        int hostcs;
    } cases[] = {
        {"de_DE.ISO-8859-15", "iso8859-15", 1},
        {"ja_JP.eucJP", "eucjp", 1},
        {"de_DE", "iso8859-1", 0},
        {"C", "ascii", 0},
        {"en_US.UTF-8", "unicode", 0},
    };
    for (auto &c : cases) {
        EnvGuard env;
        // LC_ALL and LC_CTYPE take precedence over LANG, so both are removed to leave LANG as the
        // one read.
        env.set("LC_ALL", NULL);
        env.set("LC_CTYPE", NULL);
        env.set("LANG", c.lang);
        int cp = 0;
        vkc_encoding e = 0;
        ASSERT_EQ(raised([&] { e = vkc_find_lang_encoding(core, &cp); }), 0) << vkc_get_errmsg(core);
        if (c.hostcs) {
            EXPECT_EQ(e, VKC_ENC_UNICODE) << c.lang;
            EXPECT_GE(cp, VKC_HOST_CODEPAGE_BASE) << c.lang;
            // The negated host code page, passed as the encoding, gives back the code set's name
            // in the library's spelling.
            EXPECT_STREQ(vkc_get_user_encoding(core, -cp, 0), c.name);
        } else if (strcmp(c.name, "unicode") == 0) {
            EXPECT_EQ(e, VKC_ENC_UNICODE);
            EXPECT_EQ(cp, 0);
        } else {
            EXPECT_GE(e, 9);
            EXPECT_STREQ(vkc_get_user_encoding(core, e, 0), c.name);
        }
    }
    /* a code set that no converter knows, and one too long for its buffer */
    for (const char *bad : {"xx_XX.nosuchcodeset", "xx_XX.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
        EnvGuard env;
        env.set("LC_ALL", NULL);
        env.set("LC_CTYPE", NULL);
        env.set("LANG", bad);
        int cp = 0;
        // An unknown code set and one longer than its buffer both raise 1560.
        EXPECT_EQ(raised([&] { vkc_find_lang_encoding(core, &cp); }), 1560) << bad;
    }
}

TEST_F(EncodingTest, JapaneseFileNameUnderEucJpLocale)
{
    if (strcmp(setlocale(LC_CTYPE, NULL), "C") != 0) GTEST_SKIP() << "process locale is not C";
    EnvGuard env;
    env.set("LC_ALL", NULL);
    env.set("LC_CTYPE", NULL);
    env.set("LANG", "ja_JP.eucJP");
    const char *name = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.pdf"; /* 日本語.pdf */
    char *host = NULL;
    ASSERT_EQ(raised([&] {
                  // "honorlang" takes the file-name code set from the locale, here the EUC-JP LANG
                  // set above.
                  vkc_set_filename_handling(core, "honorlang");
                  host = vkc_get_char_filename(core, name);
              }),
              0)
        << vkc_get_errmsg(core);
    // The handling value is a negated host code page, the same form vkc_get_user_encoding accepts
    // above.
    EXPECT_LT(core->filenamehandling, -(VKC_HOST_CODEPAGE_BASE - 1));
    ASSERT_NE(host, nullptr);
    // The expected bytes are the name converted to the locale's code set, with ".pdf" unchanged.
    EXPECT_STREQ(host, "\xC6\xFC\xCB\xDC\xB8\xEC.pdf");
    vkc_free(core, host);
    /* a name the code set cannot hold: the UTF-8 name is used */
    ASSERT_EQ(raised([&] { host = vkc_get_char_filename(core, "\xF0\x9F\x98\x80.pdf"); }), 0);
    EXPECT_STREQ(host, "\xF0\x9F\x98\x80.pdf");
    vkc_free(core, host);
}

TEST_F(EncodingTest, Utf8LocaleLeavesNamesUnchanged)
{
    // Only checks that C.UTF-8 exists; the locale object is freed at once and the process locale
    // is left alone.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t) 0);
    if (l == (locale_t) 0) GTEST_SKIP() << "locale C.UTF-8 not available";
    freelocale(l);
    if (strcmp(setlocale(LC_CTYPE, NULL), "C") != 0) GTEST_SKIP() << "process locale is not C";
    EnvGuard env;
    // LC_ALL overrides the other variables, so no other variable has to be cleared here.
    env.set("LC_ALL", "C.UTF-8");
    const char *name = "r\xC3\xA9sum\xC3\xA9-\xE6\x97\xA5.pdf";
    char *host = NULL;
    ASSERT_EQ(raised([&] {
                  vkc_set_filename_handling(core, "honorlang");
                  host = vkc_get_char_filename(core, name);
              }),
              0);
    // A UTF-8 locale selects Unicode handling, so the name passes through byte for byte.
    EXPECT_EQ(core->filenamehandling, VKC_ENC_UNICODE);
    EXPECT_STREQ(host, name);
    vkc_free(core, host);
}

TEST_F(EncodingTest, HostCodeSets)
{
    int cp1 = 0, cp2 = 0;
    EXPECT_EQ(vkc_get_encoding(core, "koi8-r", &cp1, 0), VKC_ENC_UNICODE);
    EXPECT_GE(cp1, VKC_HOST_CODEPAGE_BASE);
    EXPECT_EQ(vkc_get_encoding(core, "koi8-r", &cp2, 0), VKC_ENC_UNICODE);
    // A second lookup of the same code set returns the same code page instead of allocating
    // another.
    EXPECT_EQ(cp1, cp2);
    std::string out;
    ASSERT_TRUE(bytes_to_utf16(NULL, cp1, "\xC1\xC2", &out)); /* а б */
    EXPECT_EQ(out, u16({0x0430, 0x0431}));
    /* the same text twice gives the same result */
    ASSERT_TRUE(bytes_to_utf16(NULL, cp1, "\xC1\xC2", &out));
    EXPECT_EQ(out, u16({0x0430, 0x0431}));

    int cpe = 0;
    ASSERT_EQ(vkc_get_encoding(core, "euc-jp", &cpe, 0), VKC_ENC_UNICODE);
    // "ab" converts, and the invalid bytes that follow make the whole call fail with 1513.
    EXPECT_FALSE(bytes_to_utf16(NULL, cpe, "ab\xFF\xFF\xFF\xFF", &out));
    EXPECT_EQ(vkc_get_errnum(core), 1513);
    // The message shows the bytes that failed, their position in the input (2, after "ab") and the
    // code set as requested.
    EXPECT_STREQ(vkc_get_errmsg(core),
                 "Invalid code sequence '\\xFF\\xFF\\xFF' at text position 2 for codeset 'euc-jp'");

    /* output limit */
    vkc_mb_encoding *mb = vkc_get_mb_encoding(core, cp1);
    ASSERT_NE(mb, nullptr);
    char *o = NULL;
    int len = 3;
    // The limit is 3 bytes while two input bytes need 4 bytes of UTF-16, so the call fails with
    // 1934. The message names the limit.
    EXPECT_EQ(vkc_iconv(core, mb, "\xC1\xC2", 2, &o, &len, 0), 0);
    EXPECT_EQ(vkc_get_errnum(core), 1934);
    EXPECT_STREQ(vkc_get_errmsg(core), "Text string too long (> 3)");
}

/* A stateful code set ends with its shift sequence, and a call does not
 * inherit the state of the one before. */
TEST_F(EncodingTest, StatefulCodeSetIsResetAndFlushed)
{
    const char *text = "\xE6\x97\xA5\xE6\x9C\xAC"; /* 日本 */
    int len1 = 0, len2 = 0;
    // With length 0 the whole six-byte text is converted, as the full expected output shows.
    char *a = vkc_convert_utf8_to_codeset(core, "ISO-2022-JP", text, 0, &len1);
    ASSERT_NE(a, nullptr);
    std::string want;
    EXPECT_EQ(std::string(a, (size_t) len1), std::string("\x1B$BF|K\\\x1B(B"));
    vkc_free(core, a);

    vkc_mb_encoding tmp;
    memset(&tmp, 0, sizeof tmp);
    // A converter record built by hand around the test's own iconv descriptor. Both rounds reuse
    // that one descriptor, so equal outputs show that each call starts from the initial state and
    // flushes at its end.
    tmp.name = (char *) "ISO-2022-JP";
    iconv_t cd = iconv_open("ISO-2022-JP", "UTF-8");
    ASSERT_NE(cd, (iconv_t) -1);
    tmp.converter = (void *) cd;
    for (int round = 0; round < 2; round++) {
        char *o = NULL;
        int l = 0;
        ASSERT_EQ(vkc_iconv(core, &tmp, text, 6, &o, &l, 0), 1);
        EXPECT_EQ(std::string(o, (size_t) l), std::string("\x1B$BF|K\\\x1B(B")) << round;
        vkc_free(core, o);
    }
    // The test opened the descriptor, so the test closes it; tmp is not passed to the library for
    // cleanup.
    iconv_close(cd);
    // An unknown code set gives NULL.
    char *b = vkc_convert_utf8_to_codeset(core, "no-such-codeset", text, 0, &len2);
    EXPECT_EQ(b, nullptr);
}

} /* namespace */
