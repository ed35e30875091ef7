/* Tests of the string unit: the printf engine (PDF numbers at several
 * compatibility levels, bounds, bad formats, comparison with the C
 * library), byte and UTF-16 strings, rings and pools, and the string
 * utilities (numbers, lists, escapes, base64, readable printing). */
#include <gtest/gtest.h>

#include <locale.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"

namespace {

class StringTest : public ::testing::Test {
protected:
    vkc_core *core = nullptr;
    void SetUp() override
    {
        core = zt::new_core();
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override
    {
        if (core) vkc_delete_core(core);
    }
};

using zt::raised;

struct Res {
    int err;
    std::string out;
};

/* Formats through the engine into a large buffer (raise mode). */
Res pf(vkc_core *core, int flags, const char *fmt, ...)
{
    static char buf[16384];
    va_list ap;
    va_start(ap, fmt);
    volatile int err = 0;
    buf[0] = 0;
    VKC_TRY(core) { vkc_vxprintf(core, flags, VKC_BOUND_RAISE, buf, sizeof buf, NULL, fmt, ap); }
    if (VKC_CATCH(core)) err = vkc_get_errnum(core);
    va_end(ap);
    return Res{err, err ? std::string() : std::string(buf)};
}

/* ------------------------------------------------------------------ */
/* PDF numbers                                                          */
/* ------------------------------------------------------------------ */

struct PdfCase {
    int compat;
    const char *fmt;
    double value;
    const char *expect; /* NULL: error expected */
    int err;
};

TEST_F(StringTest, PdfNumbersAtCompatibilityLevels)
{
    const PdfCase cases[] = {
        {200, "%f", 1.0, "1", 0},
        {200, "%f", 0.5, "0.5", 0},
        {200, "%g", 0.5, "0.5", 0},
        {200, "%f", 1e-7, "0", 0},
        {200, "%f", -4e-7, "0", 0},
        {140, "%f", -0.000001, "0", 0},
        {170, "%f", -0.000001, "-0.000001", 0},
        {140, "%f", 1.4e-5, "0", 0},
        {140, "%f", 1.6e-5, "0.000016", 0},
        {200, "%f", 2147483648.0, NULL, 1906},
        {200, "%f", -2147483648.0, NULL, 1906},
        {200, "%f", 2147483647.0, "2147483647", 0},
        {200, "%f", NAN, NULL, 1907},
        {200, "%f", INFINITY, NULL, 1907},
        {200, "%f", 0.1234567, "0.123457", 0},
        {200, "%f", 123.456789, "123.457", 0},
        {200, "%f", -123.456789, "-123.457", 0},
        {200, "%f", 1234567.8, "1234568", 0},
        {200, "%f", 0.9999999, "1", 0},
        {200, "%f", 612.0, "612", 0},
        {200, "%f", 0.25, "0.25", 0},
        {200, "%.2f", 0.004, "0.01", 0},
        {200, "%.2f", 0.005, "0.01", 0},
        {200, "%.2f", 0.0049999, "0.01", 0},
        {200, "%.2f", 1.999, "2", 0},
        {200, "%.2f", 1.25, "1.25", 0},
        {170, "%.2f", -0.001, "-0.01", 0},
        {140, "%.2f", -0.001, "-0.01", 0},
        {140, "%f", 40000.7, "40001", 0},
        {140, "%f", -40000.7, "-40001", 0},
        {140, "%f", 32766.5, "32766.5", 0},
        {170, "%f", 40000.7, "40000.7", 0},
        {200, "%.13f", 1.0, NULL, 1905},
        {200, "%.12f", 0.5, "0.5", 0},
        {200, "%.0f", 0.3, "0", 0},
        {200, "%.0f", 2.5, "3", 0},
        {200, "%10f", 1.5, "1.5", 0}, /* width ignored */
    };
    for (const PdfCase &c : cases) {
        core->compatibility = c.compat;
        Res r = pf(core, VKC_PRINTF_PDFNUM, c.fmt, c.value);
        SCOPED_TRACE(std::string(c.fmt) + " at " + std::to_string(c.compat) + " of " +
                     std::to_string(c.value));
        if (c.expect) {
            EXPECT_EQ(r.err, 0);
            EXPECT_EQ(r.out, c.expect);
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST_F(StringTest, PdfNumbersFollowPrecisionAndSignificantDigits)
{
    core->precision = 3;
    EXPECT_EQ(pf(core, VKC_PRINTF_PDFNUM, "%f", 0.12345).out, "0.123");
    EXPECT_EQ(pf(core, VKC_PRINTF_PDFNUM, "%f", 0.0004).out, "0.001");
    core->precision = 6;
    core->sigdigits = 8;
    EXPECT_EQ(pf(core, VKC_PRINTF_PDFNUM, "%f", 123.456789).out, "123.45679");
    /* Other conversions are unchanged in PDF mode; no exponent ever. */
    core->sigdigits = 6;
    EXPECT_EQ(pf(core, VKC_PRINTF_PDFNUM, "%d 0 R /W [%f %f]", 12, 1e20 / 1e20, 1e-20).out,
              "12 0 R /W [1 0]");
    Res big = pf(core, VKC_PRINTF_PDFNUM, "%f", 1999999999.75);
    EXPECT_EQ(big.out, "2000000000");
    EXPECT_EQ(big.out.find('e'), std::string::npos);
}

TEST_F(StringTest, PdfNumbersNeverShowTheLocaleDecimalComma)
{
    const char *old = setlocale(LC_NUMERIC, NULL);
    std::string saved = old ? old : "C";
    std::string dir;
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == NULL) {
        /* Build the locale into a private directory when the sources are there. */
        char tmpl[] = "/tmp/vkxlocXXXXXX";
        if (mkdtemp(tmpl) != NULL) {
            dir = tmpl;
            std::string cmd = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
            if (system(cmd.c_str()) == 0) {
                setenv("LOCPATH", dir.c_str(), 1);
                setlocale(LC_NUMERIC, "de_DE.UTF-8");
            }
        }
    }
    char probe[32];
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    Res a{0, ""}, b{0, ""};
    bool comma = strcmp(probe, "1,5") == 0;
    if (comma) {
        a = pf(core, VKC_PRINTF_PDFNUM, "%f", 1.5);
        b = pf(core, 0, "%.1f %g", 1.5, 2.25);
    }
    setlocale(LC_NUMERIC, saved.c_str());
    if (!dir.empty()) {
        unsetenv("LOCPATH");
        std::string rm = "rm -rf " + dir;
        if (system(rm.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
    }
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma available";
    EXPECT_EQ(a.out, "1.5");
    EXPECT_EQ(b.out, "1.5 2.25");
}

/* ------------------------------------------------------------------ */
/* Ordinary conversions                                                 */
/* ------------------------------------------------------------------ */

TEST_F(StringTest, IntegerAndStringConversions)
{
    EXPECT_EQ(pf(core, 0, "%x", 255).out, "FF");
    EXPECT_EQ(pf(core, 0, "%08X", 48879).out, "0000BEEF");
    EXPECT_EQ(pf(core, 0, "%-5d|", 42).out, "42   |");
    EXPECT_EQ(pf(core, 0, "%+d", 7).out, "+7");
    EXPECT_EQ(pf(core, 0, "%05d", -42).out, "-0042");
    EXPECT_EQ(pf(core, 0, "%04d", -5).out, "-005");
    EXPECT_EQ(pf(core, 0, "%-05d|", -5).out, "-5   |");
    EXPECT_EQ(pf(core, 0, "%d", INT32_MIN).out, "-2147483648");
    EXPECT_EQ(pf(core, 0, "%lld", (long long)INT64_MIN).out, "-9223372036854775808");
    EXPECT_EQ(pf(core, 0, "%llu", (unsigned long long)UINT64_MAX).out, "18446744073709551615");
    EXPECT_EQ(pf(core, 0, "%lx", 0xABCDEF0123456789UL).out, "ABCDEF0123456789");
    EXPECT_EQ(pf(core, 0, "%zu", (size_t)12345).out, "12345");
    EXPECT_EQ(pf(core, 0, "%o %O", 8, 64).out, "10 100");
    EXPECT_EQ(pf(core, 0, "%5u|%.3u", 7u, 7u).out, "    7|7");
    EXPECT_EQ(pf(core, 0, "%c%5c%%", 'A', 'B').out, "AB%");
    EXPECT_EQ(pf(core, 0, "%*d|%-*d|", 4, 1, -4, 2).out, "   1|2   |");
    EXPECT_EQ(pf(core, 0, "%s", (const char *)NULL).out, "(NULL)");
    EXPECT_EQ(pf(core, 0, "%.3s", "abcdef").out, "abc");
    EXPECT_EQ(pf(core, 0, "%.*s", 2, "abcdef").out, "ab");
    EXPECT_EQ(pf(core, 0, "%6s|%-6a|", "ab", "cd").out, "    ab|cd    |");
    EXPECT_EQ(pf(core, 0, "%q", "a/b#c").out, "a#2fb#23c");
    EXPECT_EQ(pf(core, 0, "%q", "[x]").out, "#5bx#5d");
    EXPECT_EQ(pf(core, 0, "%q", (const char *)NULL).out, "(NULL)");
    EXPECT_EQ(pf(core, 0, "%p", (void *)NULL).out, "0x0");
    EXPECT_EQ(pf(core, 0, "%p", (void *)0x1234).out, "0x1234");
    /* A precision that stops before the end reads no further. */
    char *raw = (char *)malloc(3);
    memcpy(raw, "xyz", 3);
    EXPECT_EQ(pf(core, 0, "%.3s", raw).out, "xyz");
    free(raw);
}

TEST_F(StringTest, ReadableStringConversions)
{
    EXPECT_EQ(pf(core, 0, "%T", "A\x01\"", 0).out, "A\\001\\\"");
    EXPECT_EQ(pf(core, 0, "%T", "a\0b", 3).out, "a b"); /* readable0 without a log */
    EXPECT_EQ(pf(core, 0, "[%T]", (const char *)NULL, 5).out, "[(NULL)]");
    EXPECT_EQ(pf(core, 0, "%P|%d", "\x85\xC3\xA9", 0, 5).out, "\\205\xC3\xA9|5");
}

TEST_F(StringTest, BadFormatsRaise1908)
{
    struct {
        const char *fmt;
        const char *shown;
    } cases[] = {
        {"ab %y cd", "'%y'"},     {"%lq", "'%lq'"},         {"%zd", "'%zd'"},
        {"%hd", "'%hd'"},         {"%e", "'%e'"},           {"%lf", "'%lf'"},
        {"x%", "'%'"},            {"%\x01", "'%\\001'"},    {"%-12345678y", "'%-123456'"},
    };
    for (auto &c : cases) {
        Res r = pf(core, 0, c.fmt, 1);
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(r.err, 1908);
        EXPECT_NE(strstr(vkc_get_errmsg(core), c.shown), nullptr) << vkc_get_errmsg(core);
    }
}

TEST_F(StringTest, BoundsAreTheRealDestinationSize)
{
    char buf[4 + 8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(raised(core, [&] { vkc_snprintf(core, buf, 4, "abcd"); }), 1909);
    EXPECT_EQ(buf[0], 0); /* the piece that does not fit is not copied */
    EXPECT_EQ(buf[4], '#');

    memset(buf, '#', sizeof buf);
    va_list dummy;
    auto vsn = [&](char *b, size_t n, const char *fmt, ...) {
        va_start(dummy, fmt);
        int r = vkc_vsnprintf(core, b, n, fmt, dummy);
        va_end(dummy);
        return r;
    };
    EXPECT_EQ(vsn(buf, 4, "abcd"), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], '#');
    /* Truncation drops every later piece. */
    memset(buf, '#', sizeof buf);
    vsn(buf, 6, "ab%scd%d", "XYZW", 12345);
    EXPECT_STREQ(buf, "abXYZ");
    EXPECT_EQ(buf[6], '#');

    /* A long name taken from input into a small buffer: refused, no overrun. */
    std::string name(5000, 'n');
    char small[32 + 8];
    memset(small, '#', sizeof small);
    EXPECT_EQ(raised(core, [&] { vkc_sprintf(core, 0, small, 32, "/%s", name.c_str()); }), 1909);
    EXPECT_EQ(small[32], '#');
    EXPECT_STREQ(small, "/");

    /* Widths far beyond the destination and the staging area. */
    memset(small, '#', sizeof small);
    EXPECT_EQ(vsn(small, 32, "%*d", 100000, 7), 31);
    EXPECT_EQ(small[32], '#');
    EXPECT_EQ(raised(core, [&] { vkc_sprintf(core, 0, small, 32, "%*d", 100000, 7); }), 1909);
    EXPECT_EQ(small[32], '#');

    /* PDF writer path with its own buffer size. */
    char obj[16];
    EXPECT_EQ(vkc_sprintf(core, VKC_PRINTF_PDFNUM, obj, sizeof obj, "%f %f", 1.5, 2.0), 5);
    EXPECT_STREQ(obj, "1.5 2");
    EXPECT_EQ(raised(core, [&] {
                  vkc_sprintf(core, VKC_PRINTF_PDFNUM, obj, sizeof obj, "[%f %f %f %f]", 1.25,
                              2.25, 3.25, 4.25);
              }),
              1909);
}

TEST_F(StringTest, OrdinaryFloats)
{
    EXPECT_EQ(pf(core, 0, "%f", 1.5).out, "1.500000");
    EXPECT_EQ(pf(core, 0, "%.2f", -0.001).out, "0.00");
    EXPECT_EQ(pf(core, 0, "%g", -0.0).out, "0");
    EXPECT_EQ(pf(core, 0, "%10.3f|", 3.14159).out, "     3.142|");
    EXPECT_EQ(pf(core, 0, "%-10.2f|", 3.14159).out, "3.14      |");
    EXPECT_EQ(pf(core, 0, "%010.2f", -3.14159).out, "-000003.14");
    EXPECT_EQ(pf(core, 0, "%+.1f", 2.0).out, "+2.0");
    EXPECT_EQ(pf(core, 0, "%g", 1e20).out, "1e+20");
    EXPECT_EQ(pf(core, 0, "%f", NAN).out, "nan");
    EXPECT_EQ(pf(core, 0, "%f", -INFINITY).out, "nan");
    /* Large precisions and values stay within the staging limits. */
    Res r = pf(core, 0, "%.2000f", 1e300);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.out.size(), 301u + 1 + 2000);
    EXPECT_EQ(r.out.substr(0, 5), "10000");
    EXPECT_EQ(r.out.find_first_not_of("0", 302), std::string::npos);
    r = pf(core, 0, "%.1500g", 1.0 / 3);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.out.substr(0, 8), "0.333333");
    r = pf(core, 0, "%3000.1f|", -1.0);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.out.size(), 3001u);
    EXPECT_EQ(r.out.substr(2995), " -1.0|");
}

TEST_F(StringTest, ReproducibleFloatsInSelfCheckMode)
{
    core->roundfloat = 1;
    EXPECT_EQ(pf(core, 0, "%f", 0.1).out, "0.1");
    EXPECT_EQ(pf(core, 0, "%f", 1.0 / 3).out, "0.333333333333");
    EXPECT_EQ(pf(core, 0, "%.2f", 0.125).out, "0.13");
    EXPECT_EQ(pf(core, 0, "%.2f", -0.125).out, "-0.13");
    EXPECT_EQ(pf(core, 0, "%.3g", 0.125).out, "0.125");
    core->roundfloat = 0;
    core->kqzrun = 1;
    EXPECT_EQ(pf(core, 0, "%f", 2.5).out, "2.5");
    core->kqzrun = 0;
    EXPECT_EQ(pf(core, 0, "%f", 2.5).out, "2.500000");
}

/* Plain conversions against the C library with random flags and widths. */
TEST_F(StringTest, MatchesCLibraryOnPlainConversions)
{
    std::mt19937 rng(12345);
    const char *strs[] = {"", "a", "hello", "PDF-1.7", "a longer string of text"};
    for (int iter = 0; iter < 20000; iter++) {
        int kind = (int)(rng() % 6);
        std::string ours = "%", theirs = "%";
        std::string flags;
        if (kind == 0 || kind == 1 || kind == 2 || kind == 5) {
            if (rng() % 3 == 0) flags += '-';
            if (rng() % 3 == 0) flags += '0';
            if (kind == 0 && rng() % 3 == 0) flags += '+';
        } else if (kind == 3 && rng() % 2) {
            flags += '-';
        }
        ours += flags;
        theirs += flags;
        std::string width;
        if (kind != 4 && rng() % 4 != 0) width = std::to_string(rng() % 25);
        if (width == "0") width = "";
        ours += width;
        if (kind != 4) theirs += width;
        if (kind == 3 && rng() % 2) {
            std::string prec = "." + std::to_string(rng() % 8);
            ours += prec;
            theirs += prec;
        }
        char expect[256], got[256];
        int32_t iv = (int32_t)rng();
        if (rng() % 4 == 0) iv %= 1000;
        long long llv = (long long)(((uint64_t)rng() << 32) | rng());
        switch (kind) {
        case 0:
            ours += "d";
            theirs += "d";
            snprintf(expect, sizeof expect, theirs.c_str(), iv);
            vkc_snprintf(core, got, sizeof got, ours.c_str(), iv);
            break;
        case 1:
            ours += "u";
            theirs += "u";
            snprintf(expect, sizeof expect, theirs.c_str(), (unsigned)iv);
            vkc_snprintf(core, got, sizeof got, ours.c_str(), (unsigned)iv);
            break;
        case 2:
            ours += "x";
            theirs += "X";
            snprintf(expect, sizeof expect, theirs.c_str(), (unsigned)iv);
            vkc_snprintf(core, got, sizeof got, ours.c_str(), (unsigned)iv);
            break;
        case 3: {
            const char *s = strs[rng() % 5];
            ours += "s";
            theirs += "s";
            snprintf(expect, sizeof expect, theirs.c_str(), s);
            vkc_snprintf(core, got, sizeof got, ours.c_str(), s);
            break;
        }
        case 4: {
            int c = 'A' + (int)(rng() % 26);
            ours += "c";
            theirs += "c";
            snprintf(expect, sizeof expect, theirs.c_str(), c);
            vkc_snprintf(core, got, sizeof got, ours.c_str(), c);
            break;
        }
        default:
            ours += "lld";
            theirs += "lld";
            snprintf(expect, sizeof expect, theirs.c_str(), llv);
            vkc_snprintf(core, got, sizeof got, ours.c_str(), llv);
            break;
        }
        ASSERT_STREQ(got, expect) << "format " << ours;
    }
}

/* Output through a file object goes through the staging area in pieces. */
TEST_F(StringTest, PrintsToFileObjects)
{
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    vkc_file *volatile file = NULL;
    volatile int n = 0;
    std::string big(3000, 'z');
    VKC_TRY(core)
    {
        file = vkc_fopen_fp(core, "tmp", fp, VKC_FILE_WRITE);
        n = vkc_fprintf(core, file, "<%s|%d|%f>", big.c_str(), 42, 0.5);
    }
    if (VKC_CATCH(core)) ADD_FAILURE() << vkc_get_errmsg(core);
    if (file) vkc_fclose(file);
    fflush(fp);
    EXPECT_EQ(n, 1 + 3000 + 4 + 9);
    rewind(fp);
    char back[4096] = {0};
    size_t got = fread(back, 1, sizeof back - 1, fp);
    fclose(fp);
    EXPECT_EQ(got, (size_t)n);
    EXPECT_EQ(std::string(back).substr(3000), "z|42|0.500000>");
}

/* ------------------------------------------------------------------ */
/* Byte strings and UTF-16 strings                                      */
/* ------------------------------------------------------------------ */

TEST_F(StringTest, ByteStringGrowth)
{
    vkc_bs *bs = vkc_bs_new(core);
    vkc_bs_write(bs, "123456789012345", 15);
    EXPECT_EQ(bs->buf, nullptr);
    EXPECT_EQ(bs->cap, 16u);
    vkc_bs_putc(bs, 'x');
    ASSERT_NE(bs->buf, nullptr);
    EXPECT_EQ(bs->cap, 32u);
    EXPECT_STREQ(vkc_bs_get_cptr(bs), "123456789012345x");
    vkc_bs_delete(bs);

    bs = vkc_bs_new(core);
    std::string big(40000, 'a');
    vkc_bs_write(bs, big.data(), big.size());
    EXPECT_EQ(bs->cap, 48001u);
    EXPECT_EQ(bs->len, 40000u);
    vkc_bs_delete(bs);
}

TEST_F(StringTest, ByteStringReservation)
{
    vkc_bs *bs = vkc_bs_new(core);
    vkc_bs_rewrite2(bs, 100, 0);
    EXPECT_EQ(bs->cap, 16384u);
    vkc_bs_rewrite2(bs, 20000, 0);
    EXPECT_EQ(bs->cap, 32768u);
    vkc_bs_rewrite2(bs, 40000, 0);
    EXPECT_EQ(bs->cap, 48001u);
    vkc_bs_shutdown(bs);
    vkc_bs_rewrite2(bs, 100, 1.5f);
    EXPECT_EQ(bs->cap, 101u);
    vkc_bs_rewrite2(bs, 10, 0);
    EXPECT_EQ(bs->buf, nullptr);
    EXPECT_EQ(bs->cap, 16u);

    /* A factor below 1 is refused; with factor 1 growth still covers the need. */
    EXPECT_EQ(raised(core, [&] { vkc_bs_rewrite2(bs, 100, 0.5f); }), 1924);
    vkc_bs_rewrite2(bs, 40000, 1.0f);
    std::string big(50000, 'b');
    vkc_bs_write(bs, big.data(), big.size());
    vkc_bs_write(bs, big.data(), 7);
    EXPECT_GE(bs->cap, bs->len + 1);
    EXPECT_EQ(strlen(vkc_bs_get_cptr(bs)), 50007u);

    /* Rewrite with a factor set returns inline. */
    vkc_bs_rewrite(bs);
    EXPECT_EQ(bs->buf, nullptr);
    EXPECT_EQ(bs->factor, 0.0f);
    vkc_bs_delete(bs);
}

TEST_F(StringTest, ByteStringEditing)
{
    vkc_bs *a = vkc_bs_new(core);
    vkc_bs *b = vkc_bs_new(core);
    EXPECT_STREQ(vkc_bs_get_cptr(a), "");
    EXPECT_NE(vkc_bs_get_cptr(a), a->ibuf); /* nothing written into the string */

    vkc_bs_puts(a, "Hello, World");
    vkc_bs_puts(a, NULL);
    vkc_bs_write(a, NULL, 5);
    vkc_bs_substr(b, a, 7, 5);
    EXPECT_STREQ(vkc_bs_get_cptr(b), "World");
    vkc_bs_substr(b, a, 12, 0);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(raised(core, [&] { vkc_bs_substr(b, a, 13, 0); }), 1924);
    EXPECT_EQ(raised(core, [&] { vkc_bs_substr(b, a, 8, 5); }), 1924);
    EXPECT_EQ(raised(core, [&] { vkc_bs_substr(b, a, 1, SIZE_MAX); }), 1924);
    vkc_bs_substr(a, a, 0, 5);
    EXPECT_STREQ(vkc_bs_get_cptr(a), "Hello");

    vkc_bs_toupper(a);
    EXPECT_STREQ(vkc_bs_get_cptr(a), "HELLO");
    vkc_bs_tolower(a);
    vkc_bs_reverse(a);
    EXPECT_STREQ(vkc_bs_get_cptr(a), "olleh");
    vkc_bs_set(a, 0, 'O');
    EXPECT_STREQ(vkc_bs_get_cptr(a), "Olleh");
    EXPECT_EQ(raised(core, [&] { vkc_bs_set(a, 5, 'x'); }), 1922);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "5"), nullptr);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "zorv_vkc_bs_set"), nullptr);

    /* Appending a string to itself, across the move to the heap. */
    vkc_bs_copy(b, a);
    vkc_bs_concat(b, b);
    vkc_bs_concat(b, b);
    EXPECT_STREQ(vkc_bs_get_cptr(b), "OllehOllehOllehOlleh");
    vkc_bs *c = vkc_bs_dup(b);
    EXPECT_EQ(vkc_bs_compare(b, c), 0);
    vkc_bs_shorten(c, 3);
    EXPECT_STREQ(vkc_bs_get_cptr(c), "Oll");
    size_t cap = b->cap;
    EXPECT_EQ(vkc_bs_shrink(b), cap - 21);
    EXPECT_EQ(vkc_bs_shrink(b), 0u);
    EXPECT_STREQ(vkc_bs_get_cptr(b), "OllehOllehOllehOlleh");
    vkc_bs_putc(b, '!');
    EXPECT_STREQ(vkc_bs_get_cptr(b), "OllehOllehOllehOlleh!");
    vkc_bs_delete(a);
    vkc_bs_delete(b);
    vkc_bs_delete(c);
    vkc_bs_delete(NULL);
}

TEST_F(StringTest, StringComparisons)
{
    vkc_bs *a = vkc_bs_new(core), *b = vkc_bs_new(core);
    vkc_bs_puts(a, "ab");
    vkc_bs_puts(b, "abc");
    EXPECT_LT(vkc_bs_compare(a, b), 0);
    EXPECT_GT(vkc_bs_compare(b, a), 0);
    vkc_bs_rewrite(a);
    vkc_bs_rewrite(b);
    vkc_bs_write(a, "x\0y", 3);
    vkc_bs_write(b, "x\0z", 3);
    EXPECT_EQ(vkc_bs_compare(a, b), 0);
    vkc_bs_delete(a);
    vkc_bs_delete(b);

    const uint16_t two[] = {1, 1}, one[] = {0xFFFF};
    vkc_us *u2 = vkc_us_new(core, two, 2), *u1 = vkc_us_new(core, one, 1);
    EXPECT_GT(vkc_us_compare(u2, u1), 0);
    EXPECT_LT(vkc_us_compare(u1, u2), 0);
    vkc_us_delete(u1);
    vkc_us_delete(u2);
}

TEST_F(StringTest, Utf16Strings)
{
    vkc_us us;
    vkc_us_boot(core, &us);
    for (unsigned i = 0; i < 16; i++) vkc_us_putc(&us, 0x4E00 + i);
    EXPECT_EQ(us.buf, nullptr);
    vkc_us_putc(&us, 0x20AC);
    ASSERT_NE(us.buf, nullptr);
    EXPECT_EQ(us.cap, 32u);
    EXPECT_EQ(vkc_us_get_cptr(&us)[16], 0x20AC);
    vkc_us *d = vkc_us_dup(&us);
    vkc_us_substr(d, &us, 15, 2);
    EXPECT_EQ(d->len, 2u);
    EXPECT_EQ(vkc_us_get_cptr(d)[0], 0x4E0F);
    EXPECT_EQ(raised(core, [&] { vkc_us_substr(d, &us, 16, 2); }), 1924);
    EXPECT_EQ(raised(core, [&] { vkc_us_set(d, 2, 1); }), 1922);
    vkc_us_reverse(d);
    EXPECT_EQ(vkc_us_get_cptr(d)[0], 0x20AC);
    vkc_us_rewrite2(d, 20000, 0);
    EXPECT_EQ(d->cap, 32768u);
    std::vector<uint16_t> many(40000, 0x41);
    vkc_us_write(d, many.data(), many.size());
    EXPECT_EQ(d->cap, 48000u);
    EXPECT_EQ(raised(core, [&] { vkc_us_rewrite2(d, 10, 0.9f); }), 1924);
    vkc_us_shutdown(&us);
    EXPECT_EQ(us.len, 0u);
    EXPECT_EQ(vkc_us_get_cptr(&us)[0], 0);
    vkc_us_delete(d);
}

TEST_F(StringTest, RingsHandOutStringsInTurn)
{
    vkc_bsrb *ring = vkc_bsrb_new(core, 10);
    EXPECT_EQ(vkc_bsrb_curr(ring), nullptr);
    vkc_bs *seen[11];
    for (int i = 0; i < 11; i++) {
        seen[i] = vkc_bsrb_next(ring);
        EXPECT_EQ(seen[i]->len, 0u);
        EXPECT_EQ(vkc_bsrb_curr(ring), seen[i]);
        vkc_bs_puts(seen[i], "some text that moves to the heap");
    }
    for (int i = 0; i < 9; i++) EXPECT_EQ(seen[i], &ring->strs[i + 1]);
    EXPECT_EQ(seen[9], &ring->strs[0]);
    EXPECT_EQ(seen[10], seen[0]);
    vkc_bs_rewrite2(seen[10], 1000, 2.0f);
    vkc_bs *again = NULL;
    for (int i = 0; i < 10; i++) again = vkc_bsrb_next(ring);
    EXPECT_EQ(again, seen[10]);
    EXPECT_EQ(again->buf, nullptr); /* a factor returns the string inline */
    vkc_bsrb_delete(ring);
    vkc_bsrb_delete(NULL);
    EXPECT_EQ(raised(core, [&] { vkc_bsrb_new(core, 0); }), 1924);

    vkc_usrb *ur = vkc_usrb_new(core, 2);
    vkc_us *u = vkc_usrb_next(ur);
    vkc_us_putc(u, 'a');
    EXPECT_EQ(vkc_usrb_next(ur)->len, 0u);
    EXPECT_EQ(vkc_usrb_next(ur), u);
    EXPECT_EQ(u->len, 0u);
    vkc_usrb_delete(ur);
}

TEST_F(StringTest, PoolsAndDisabledPools)
{
    vkc_mp *pool = vkc_mp_new(core, 20);
    std::vector<void *> items;
    for (int i = 0; i < 2500; i++) {
        void *p = vkc_mp_alloc(pool);
        memset(p, 0xAB, 24); /* item size is rounded up to 24 */
        items.push_back(p);
    }
    std::sort(items.begin(), items.end());
    EXPECT_EQ(std::unique(items.begin(), items.end()), items.end());
    vkc_mp_free(pool, items[17]);
    EXPECT_EQ(vkc_mp_alloc(pool), items[17]);
    vkc_mp_delete(pool);
    vkc_mp_delete(NULL);

    vkc_bs *pooled = vkc_bs_new(core);
    EXPECT_EQ(pooled->fromalloc, 0);
    core->disablepool = 1;
    vkc_bs *alloc = vkc_bs_new(core);
    EXPECT_EQ(alloc->fromalloc, 1);
    vkc_us *ualloc = vkc_us_new(core, NULL, 0);
    EXPECT_EQ(ualloc->fromalloc, 1);
    vkc_bs_delete(alloc);
    vkc_us_delete(ualloc);
    core->disablepool = 0;
    vkc_bs_delete(pooled);
}

/* Writes are logged with the whole new contents when class string is on;
 * a failed allocation leaves the string as it was. */
TEST_F(StringTest, LoggingAndFailedAllocations)
{
    char path[] = "/tmp/vkxstrlogXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string opts = std::string("filename=") + path + " header=false flush classes={string=1}";
    ASSERT_EQ(raised(core, [&] { vkc_set_logg_options(core, opts.c_str()); }), 0)
        << vkc_get_errmsg(core);
    vkc_bs *bs = vkc_bs_new(core);
    EXPECT_EQ(bs->logg, 1);
    vkc_bs_puts(bs, "ab");
    vkc_bs_putc(bs, 'c');
    vkc_bs_delete(bs);
    vkc_bs boot;
    vkc_bs_boot(core, &boot);
    vkc_bs_puts(&boot, "unlogged");
    vkc_bs_shutdown(&boot);
    ASSERT_EQ(raised(core, [&] { vkc_set_logg_options(core, "disable"); }), 0);
    FILE *fp = fopen(path, "rb");
    ASSERT_NE(fp, nullptr);
    char text[4096] = {0};
    size_t got = fread(text, 1, sizeof text - 1, fp);
    fclose(fp);
    unlink(path);
    std::string log(text, got);
    EXPECT_NE(log.find("\tbyte string: \"ab\"\n\tbyte string: \"abc\"\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("unlogged"), std::string::npos);

    /* Out of memory: error 1000, the string unchanged and still usable. */
    vkc_bs *big = vkc_bs_new(core);
    vkc_bs_puts(big, "keep");
    EXPECT_EQ(raised(core, [&] { vkc_bs_write(big, "x", SIZE_MAX - 2); }), 1000);
    EXPECT_EQ(raised(core, [&] { vkc_bs_rewrite2(big, SIZE_MAX, 0); }), 1000);
    EXPECT_STREQ(vkc_bs_get_cptr(big), "keep");
    vkc_bs_delete(big);
}

/* ------------------------------------------------------------------ */
/* Utilities                                                            */
/* ------------------------------------------------------------------ */

TEST_F(StringTest, IntegerParsing)
{
    struct {
        const char *text;
        int flags;
        int ok;
        long long value;
    } cases[] = {
        {"0x1F", 0, 1, 31},         {"x1F", 0, 1, 31},          {"X1F", 0, 1, 31},
        {"<1F>", 0, 1, 31},         {"<1F", 0, 0, 0},           {"1f", 0x10, 1, 31},
        {"0x1F", 0x20, 0, 0},       {"-5", 1, 0, 0},            {"-5", 0, 1, -5},
        {"+5", 0, 1, 5},            {"2147483648", 0, 0, 0},    {"2147483647", 0, 1, 2147483647},
        {"-2147483647", 0, 1, -2147483647}, {"-2147483648", 0, 0, 0},
        {"4294967295", 1, 1, 4294967295LL}, {"377", 0x40, 1, 255}, {"378", 0x40, 0, 0},
        {"300", 2 | 1, 0, 0},       {"255", 2 | 1, 1, 255},     {"-128", 2, 0, 0},
        {"-127", 2, 1, -127},       {"65535", 4 | 1, 1, 65535}, {"32768", 4, 0, 0},
        {"", 0, 0, 0},              {"-", 0, 0, 0},             {"+", 0, 0, 0},
        {"12a", 0, 0, 0},           {"0x", 0, 0, 0},            {" 1", 0, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " flags " + std::to_string(c.flags));
        unsigned char out[8];
        memset(out, 0x77, sizeof out);
        int ok = vkc_str2integer(c.text, c.flags, out);
        EXPECT_EQ(ok, c.ok);
        long long v;
        if (c.flags & 2) {
            uint8_t x;
            memcpy(&x, out, 1);
            v = (c.flags & 1) ? (long long)x : (long long)(int8_t)x;
        } else if (c.flags & 4) {
            uint16_t x;
            memcpy(&x, out, 2);
            v = (c.flags & 1) ? (long long)x : (long long)(int16_t)x;
        } else {
            uint32_t x;
            memcpy(&x, out, 4);
            v = (c.flags & 1) ? (long long)x : (long long)(int32_t)x;
        }
        EXPECT_EQ(v, ok ? c.value : 0);
        /* Only the output's own width is written. */
        int width = (c.flags & 2) ? 1 : (c.flags & 4) ? 2 : 4;
        EXPECT_EQ(out[width], 0x77);
    }
    int v = 0;
    EXPECT_EQ(vkc_str2integer_ext(core, "123456", 3, 0, 0, &v), 1);
    EXPECT_EQ(v, 123);
}

TEST_F(StringTest, FloatParsing)
{
    struct {
        const char *text;
        int ok;
        double value;
    } cases[] = {
        {"1,5", 1, 1.5},  {".5", 1, 0.5},    {"1.", 0, 0},      {"2e3", 1, 2000},
        {"1e", 1, 10},    {"1e301", 0, 0},   {"1e-301", 0, 0},  {"0e0", 0, 0},
        {"1.5x", 0, 0},   {"-2.25", 1, -2.25}, {"+7", 1, 7},    {"-", 0, 0},
        {"", 0, 0},       {"e5", 0, 0},      {"1e+2", 1, 100},  {"1.5E-2", 1, 0.015},
        {"0.1", 1, 0.1},  {"1e2x", 0, 0},    {"1e-", 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        double v = 99;
        EXPECT_EQ(vkc_str2double(c.text, &v), c.ok);
        if (c.ok) EXPECT_DOUBLE_EQ(v, c.value);
        else EXPECT_EQ(v, 0.0);
    }
    double v = 0;
    EXPECT_EQ(vkc_str2double_ext(core, "\xEF\xBB\xBF" "3.25zzz", 7, VKC_STRDUP_DROPBOM, &v), 1);
    EXPECT_EQ(v, 3.25);
}

std::vector<std::string> split(vkc_core *core, const char *text, const char *seps, int flags,
                               int *count)
{
    char **list = NULL;
    *count = vkc_split_stringlist(core, text, seps, flags, &list);
    std::vector<std::string> r;
    for (int i = 0; i < *count; i++) r.push_back(list[i]);
    if (*count > 0) {
        EXPECT_EQ(list[*count], nullptr);
    }
    vkc_cleanup_stringlist(core, list);
    return r;
}

TEST_F(StringTest, StringLists)
{
    int n;
    using V = std::vector<std::string>;
    EXPECT_EQ(split(core, "a {b c} d", NULL, 1, &n), (V{"a", "b c", "d"}));
    EXPECT_EQ(n, 3);
    split(core, "{a", NULL, 1, &n);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(split(core, " \xEF\xBB\xBF  one\ttwo ", NULL, 0, &n), (V{"one", "two"}));
    EXPECT_EQ(split(core, "   ", NULL, 0, &n), V{});
    EXPECT_EQ(n, 0);
    EXPECT_EQ(split(core, NULL, NULL, 0, &n), V{});
    EXPECT_EQ(split(core, "a.b..c", ".", 0, &n), (V{"a", "b", "c"}));
    EXPECT_EQ(split(core, "{a {b} c} {}", NULL, 1, &n), (V{"a {b} c", ""}));
    EXPECT_EQ(split(core, "x\\{y \\\\\\}z", NULL, 1, &n), (V{"x{y", "\\}z"}));
    EXPECT_EQ(split(core, "{a \\{ b}", NULL, 1, &n), (V{"a { b"}));
    EXPECT_EQ(split(core, "{{a \\{ b}}", NULL, 1, &n), (V{"{a \\{ b}"}));
    EXPECT_EQ(split(core, "a\\b \"c d\" \\\"e", NULL, 2, &n), (V{"a\\b", "c d", "\"e"}));
    split(core, "\"open", NULL, 2, &n);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(split(core, "abc d\xC3\xA9 \xEF\xBB\xBF\xC3\xA9", NULL, 4, &n),
              (V{"abc", "\xEF\xBB\xBF" "d\xC3\xA9", "\xEF\xBB\xBF\xC3\xA9"}));
    EXPECT_EQ(vkc_split_stringlist(core, "a b c", NULL, 0, NULL), 3);
}

TEST_F(StringTest, BackslashEscapes)
{
    struct {
        const char *in;
        const char *out; /* NULL: error */
        int err;
        const char *parm;
    } cases[] = {
        {"a\\tb", "a\tb", 0, NULL},  {"\\x41", "A", 0, NULL},   {"\\101", "A", 0, NULL},
        {"\\\\n", "\\n", 0, NULL},   {"\\e\\v", "\x1b\x0b", 0, NULL},
        {"\\q", NULL, 1574, "\\q"},  {"ab\\", NULL, 1574, "\\"}, {"\\x4", NULL, 1574, "\\x4"},
        {"\\400", NULL, 1574, "\\400"}, {"\\12", NULL, 1574, "\\12"}, {"\\xzzzz", NULL, 1574, "\\xzz"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        char buf[32];
        size_t len = strlen(c.in);
        memcpy(buf, c.in, len + 1);
        int64_t r = vkc_subst_backslash(core, buf, len, 3, 0, 0, NULL, 0);
        if (c.out) {
            ASSERT_EQ(r, (int64_t)strlen(c.out));
            EXPECT_EQ(std::string(buf, (size_t)r), c.out);
            EXPECT_EQ(buf[r], 0);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(vkc_get_errnum(core), c.err);
            EXPECT_NE(strstr(vkc_get_errmsg(core), (std::string("'") + c.parm + "'").c_str()),
                      nullptr)
                << vkc_get_errmsg(core);
            EXPECT_STREQ(buf, c.in); /* unchanged */
            char again[32];
            memcpy(again, c.in, len + 1);
            EXPECT_EQ(raised(core, [&] { vkc_subst_backslash(core, again, len, 3, 0, 0, NULL, 1); }),
                      c.err);
        }
    }
    /* Stop character: the buffer stays unchanged. */
    char sbuf[] = "ab\\x2Ccd,e";
    size_t pos = 0;
    EXPECT_EQ(vkc_subst_backslash(core, sbuf, strlen(sbuf), 3, 0, ',', &pos, 0), 2);
    EXPECT_EQ(pos, 5u);
    EXPECT_STREQ(sbuf, "ab\\x2Ccd,e");
    EXPECT_EQ(vkc_subst_backslash(core, sbuf, strlen(sbuf), 3, 0, ';', &pos, 0), 10);

    /* UTF-16 units, host order and swapped. */
    uint16_t u[] = {'a', '\\', 'n', 0x4E00, '\\', '1', '0', '1', 0};
    int64_t r = vkc_subst_backslash(core, (char *)u, 8 * 2, 7, 0, 0, NULL, 0);
    ASSERT_EQ(r, 4 * 2);
    EXPECT_EQ(u[0], 'a');
    EXPECT_EQ(u[1], '\n');
    EXPECT_EQ(u[2], 0x4E00);
    EXPECT_EQ(u[3], 'A');
    EXPECT_EQ(u[4], 0);
    uint16_t s[] = {0x5C00, 0x7400, 0};
    EXPECT_EQ(vkc_subst_backslash(core, (char *)s, 4, 7, 0x800000, 0, NULL, 0), 2);
    EXPECT_EQ(s[0], 0x0900);
    uint16_t bad[] = {'\\', 0x4E00, 0};
    EXPECT_EQ(vkc_subst_backslash(core, (char *)bad, 4, 7, 0, 0, NULL, 0), -1);
    EXPECT_EQ(vkc_get_errnum(core), 1576);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "U+4E00"), nullptr);
}

TEST_F(StringTest, ReadablePrinting)
{
    struct {
        const char *in;
        size_t n;
        int64_t limit;
        int format;
        const char *out;
    } cases[] = {
        {"A\x01\"", 0, 0, 0, "A\\001\\\""},
        {"ABCDEF", 0, 2, 0, "AB..."},
        {"a\\b", 0, 0, 0, "a\\\\b"},
        {"a\0b", 3, 0, 0, "a\\000b"},
        {"a\0b", 3, 0, 1, "a b"},
        {"\x7f\x85\xa0", 0, 0, 0, "\\177\\205\xa0"},
        {"AB", 0, 0, 2, "\\101\\102"},
        {"ABC", 0, 1, 2, "\\101\\056\\056\\056"},
        {"A\xff", 0, 0, 3, "\\x41\\xFF"},
        {"AB", 0, 1, 3, "\\x41\\x2E\\x2E\\x2E"},
        {"A\0B\0", 4, 0, 4, "\\u0041\\u0042"},
        {"A\0B\0", 4, 1, 4, "\\u0041\\u002E\\u002E\\u002E"},
        {"ABC", 0, 0, 4, "ABC"},
        {"a b\x01\xe9", 0, 0, 5, "a b\\u0001\\u00E9"},
        {"", 0, 0, 0, ""},
        {NULL, 0, 0, 0, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.out);
        char *r = vkc_strprint(core, c.in, c.n, c.limit, c.format);
        EXPECT_STREQ(r, c.out);
        vkc_free_tmp(core, r);
    }
    char *r = vkc_strprint_utf8(core, "\xC2\x85", 0, 0, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "\xC2\\205"); /* no UTF-8 API: readable */
    core->unicaplang = 1;
    r = vkc_strprint_utf8(core, "caf\xC3\xA9", 0, 0, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "caf\xC3\xA9");
    const uint16_t w[] = {'c', 0xE9, 0x20AC};
    r = vkc_strprint_utf8(core, (const char *)w, 6, 0, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "c\xC3\xA9\xE2\x82\xAC");
    r = vkc_strprint_utf8(core, (const char *)w, 6, 2, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "c...");
    core->unicaplang = 0;
    core->utf8api = 1;
    r = vkc_strprint_utf8(core, "\xE2\x82\xAC\xE2\x82\xAC", 0, 4, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "\xE2\x82\xAC...");
    r = vkc_strprint_utf8(core, "bad\x85", 0, 0, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "bad\\205");
    r = vkc_strprint_utf8(core, "\xC2\x85", 0, 0, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "\xC2\x85");
    core->utf8api = 0;
    EXPECT_TRUE(vkc_logg_isprint('a'));
    EXPECT_FALSE(vkc_logg_isprint(127));
    EXPECT_FALSE(vkc_logg_isprint(159));
    EXPECT_TRUE(vkc_logg_isprint(160));
}

TEST_F(StringTest, CopiesAndLengths)
{
    char *s = vkc_strdup(core, "abc");
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(s[4], 0);
    vkc_free(core, s);
    EXPECT_EQ(vkc_strdup(core, NULL), nullptr);
    s = vkc_strdup2(core, "abcdef", 2);
    EXPECT_STREQ(s, "ab");
    vkc_free(core, s);

    std::string t300(300, 't');
    s = vkc_strdup_ext(core, t300.c_str(), VKC_STRDUP_MAX256);
    EXPECT_EQ(strlen(s), 256u);
    vkc_free(core, s);
    s = vkc_strdup_ext_c(core, "\xEF\xBB\xBFx", VKC_STRDUP_DROPBOM);
    EXPECT_STREQ(s, "x");
    vkc_free(core, s);
    s = vkc_strdup_ext_c(core, "x", VKC_STRDUP_ADDBOM | VKC_STRDUP_TMP);
    EXPECT_STREQ(s, "\xEF\xBB\xBFx");
    vkc_free_tmp(core, s);
    s = vkc_strdup_withbom(core, "\xEF\xBB\xBFy");
    EXPECT_STREQ(s, "\xEF\xBB\xBFy");
    vkc_free(core, s);

    /* UTF-16 with byte order mark: counted to the two-byte zero unit. */
    const char u16[] = "\xFE\xFF\x00" "A\x00" "B\x00\x00";
    EXPECT_EQ(vkc_strlen(u16), 6u);
    s = vkc_strdup_ext(core, u16, 0);
    EXPECT_EQ(memcmp(s, u16, 8), 0);
    vkc_free(core, s);
    EXPECT_EQ(vkc_wstrlen("A\0B\0\0\0"), 4u);
    /* Outside text: bounded by its real size even without a terminator. */
    char *outside = (char *)malloc(5);
    memcpy(outside, "\xFE\xFF\x00" "A\x00", 5);
    EXPECT_EQ(vkc_strlen_n(outside, 5), 4u);
    memcpy(outside, "abcde", 5);
    EXPECT_EQ(vkc_strlen_n(outside, 5), 5u);
    free(outside);
    EXPECT_EQ(vkc_strlen_n("ab", 10), 2u);

    unsigned char pas[] = {3, 'x', 'y', 'z', 'w'};
    char dst[8];
    EXPECT_EQ(vkc_convert_pascal_str(pas, dst), 3u);
    EXPECT_STREQ(dst, "xyz");

    s = vkc_str2hexstr(core, "\x0a\xff", 2, NULL, 0);
    EXPECT_STREQ(s, "0AFF");
    vkc_free(core, s);
    s = vkc_str2hexstr(core, "AB", 0, "\\x", VKC_STRDUP_TMP);
    EXPECT_STREQ(s, "\\x41\\x42");
    vkc_free_tmp(core, s);

    char *heap = vkc_strdup(core, "ring text");
    char *ring = vkc_insert_ringstring(core, heap, 4);
    EXPECT_STREQ(ring, "ring");
    EXPECT_EQ(vkc_insert_ringstring(core, NULL, 3), nullptr);
}

TEST_F(StringTest, ComparisonsAndSearches)
{
    EXPECT_LT(vkc_stricmp(NULL, ""), 0);
    EXPECT_GT(vkc_stricmp("", NULL), 0);
    const char *same = "x";
    EXPECT_EQ(vkc_stricmp(same, same), 0);
    EXPECT_EQ(vkc_stricmp(NULL, NULL), 0);
    EXPECT_EQ(vkc_stricmp("HeLLo", "hello"), 0);
    EXPECT_EQ(vkc_stricmp_a("a", "B"), 'a' - 'b');
    EXPECT_EQ(vkc_stricmp("\xC4", "\xE4"), 0xC4 - 0xE4); /* no folding beyond ASCII */
    EXPECT_EQ(vkc_strincmp("abcX", "ABCy", 3), 0);
    EXPECT_NE(vkc_strincmp_a("abcX", "ABCy", 4), 0);
    EXPECT_LT(vkc_strcmp(NULL, "a"), 0);
    EXPECT_EQ(vkc_utf8_strcmp("\xEF\xBB\xBF" "abc", "abc"), 0);
    EXPECT_EQ(vkc_wstrcmp("A\0B\0\0\0", "A\0B\0\0\0", 0), 0);
    EXPECT_LT(vkc_wstrcmp("A\0\0\0", "A\0B\0\0\0", 0), 0);
    EXPECT_STREQ(vkc_strichr_a("abCd", 'c'), "Cd");
    EXPECT_EQ(vkc_strichr_a("abcd", 'x'), nullptr);
    EXPECT_STREQ(vkc_stristr_a("Hello World", "WORLD"), "World");
    EXPECT_STREQ(vkc_stristr_a("abc", ""), "abc");
    EXPECT_EQ(vkc_stristr_a("abc", "abcd"), nullptr);
    EXPECT_EQ(vkc_strspn("aabxa", "ab"), 3u);
    EXPECT_EQ(vkc_strspn(NULL, "ab"), 0u);
}

TEST_F(StringTest, InPlaceEdits)
{
    char a[] = "  text \t\n";
    EXPECT_STREQ(vkc_strtrim(a), "  text");
    EXPECT_STREQ(vkc_str2trim(a), "text");
    char b[] = "ab\xEF\xBF\xBD\xEF\xBF\xBD";
    EXPECT_STREQ(vkc_strtrim_replstr_utf8(b), "ab");
    char b2[] = "\xEF\xBF\xBD";
    EXPECT_STREQ(vkc_strtrim_replstr_utf8(b2), "\xEF\xBF\xBD");
    char c[] = "MiXeD 1";
    EXPECT_STREQ(vkc_strtoupper(c), "MIXED 1");
    EXPECT_STREQ(vkc_strtolower(c), "mixed 1");
    char d[] = "a\xEF\xBB\xBF" "b\xEF\xBB\xBF";
    EXPECT_EQ(vkc_move_utf8bom(d, 0, 0), 5u);
    EXPECT_STREQ(d, "\xEF\xBB\xBF" "ab");
    char e[] = "a\xEF\xBB\xBF" "b";
    EXPECT_EQ(vkc_move_utf8bom(e, 0, 1), 2u);
    EXPECT_STREQ(e, "ab");
    char f[] = "\x01\x02\x03\x04\x05";
    vkc_swap_bytes2(f, 5, NULL);
    EXPECT_EQ(memcmp(f, "\x02\x01\x04\x03\x05", 5), 0);
    char g[4];
    vkc_swap_bytes4(f, 4, g);
    EXPECT_EQ(memcmp(g, "\x03\x04\x01\x02", 4), 0);
    char w[16];
    EXPECT_EQ(vkc_inflate_ascii("AB", 0, w, 8), 2u);
    EXPECT_EQ(memcmp(w, "\0A\0B", 4), 0);
    vkc_inflate_ascii("AB", 2, w, 10);
    EXPECT_EQ(memcmp(w, "A\0\0\0B\0\0\0", 8), 0);
    vkc_inflate_ascii("AB", 2, w, 7);
    EXPECT_EQ(memcmp(w, "A\0B\0", 4), 0);
    char word[5];
    vkc_code2word(0x6D6E7472, word);
    EXPECT_STREQ(word, "mntr");
    EXPECT_EQ(vkc_hex2bin_a("1f", 1), 31);
    EXPECT_EQ(vkc_hex2bin_a("A", -1), 10);
    EXPECT_EQ(vkc_hex2bin_a("g1", 1), 0);
    EXPECT_EQ(vkc_hex2bin_a("F-x", 2), 0);
}

TEST_F(StringTest, Base64)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"QUJD", "ABC"},     {"QUI", "AB"},        {"QQ", "A"},        {"QUI=", "AB"},
        {"QQ==", "A"},       {"QU JD\nRA==", "ABCD"}, {"", ""},         {"Q", ""},
        {"TWFu", "Man"},     {"/+/+", "\xff\xef\xfe"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        /* Exact-size input so that a sanitizer sees any over-read. */
        size_t n = strlen(c.in);
        char *in = (char *)malloc(n ? n : 1);
        memcpy(in, c.in, n);
        unsigned char *out = NULL;
        size_t len = vkc_decode_base64(core, in, n, &out);
        EXPECT_EQ(std::string((char *)out, len), c.out);
        EXPECT_EQ(out[len], 0);
        vkc_free(core, out);
        free(in);
    }
}

TEST_F(StringTest, WildcardsAndVariables)
{
    struct {
        const char *text, *pattern;
        int match;
    } m[] = {
        {"file.pdf", "*.pdf", 1}, {"file.pdf", "file*", 1}, {"file.pdf", "f*e.p*", 1},
        {"file.pdf", "*.txt", 0}, {"file.pdf", "ile*", 0},  {"abc", "*", 1},
        {"abc", "**", 1},         {"abc", "", 0},          {"abc", "abc", 1},
        {"abcd", "abc", 0},
    };
    for (auto &c : m) EXPECT_EQ(vkc_match_string(core, c.text, c.pattern), c.match) << c.pattern;

    const char *names[] = {"a", "home"};
    const char *values[] = {"$a$a", "/usr"};
    int out[2];
    char *r = vkc_substitute_variables(core, "x $a y $home/z $$ end", '$', " /", names, values, 2, out);
    EXPECT_STREQ(r, "x $a$a y /usr/z $ end"); /* inserted values are not scanned again */
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], 0);
    r = vkc_substitute_variables(core, "ok $nope rest", '$', " ", names, values, 2, out);
    EXPECT_STREQ(r, "ok ");
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 5);
}

}  // namespace
