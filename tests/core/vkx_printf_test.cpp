/* Tests of the printf engine: PDF numbers at several compatibility levels
 * and under a locale with a decimal comma, ordinary conversions, bounds of
 * the destination, bad formats, comparison with the C library and printing
 * to file objects. */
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
#include "core_fixture.h"
#include "test_support.h"

namespace {

class PrintfTest : public zt::CoreTest {};

// Result of one pf call. err holds the error number caught from the engine, or 0 on success; out
// holds the formatted text only when err is 0, so a failed call leaves out empty.
struct Res {
    int err;
    std::string out;
};

/* Formats through the engine into a large buffer (raise mode). */
Res pf(vkc_core *core, int flags, const char *fmt, ...)
{
    // The buffer is static, which keeps 16384 bytes off the stack. Every call overwrites it, so
    // the result copies the text into a std::string before returning.
    static char buf[16384];
    va_list ap;
    va_start(ap, fmt);
    volatile int err = 0;
    // Cleared first so a call that raises before writing anything does not leave the previous
    // call's text behind.
    buf[0] = 0;
    // The engine is told the real buffer size. In raise mode an error inside the engine leaves
    // through VKC_CATCH below, where its number is read instead of the text.
    VKC_TRY(core) { vkc_vxprintf(core, flags, VKC_BOUND_RAISE, buf, sizeof buf, NULL, fmt, ap); }
    if (VKC_CATCH(core)) err = vkc_get_errnum(core);
    va_end(ap);
    return Res{err, err ? std::string() : std::string(buf)};
}

/* ------------------------------------------------------------------ */
/* PDF numbers                                                          */
/* ------------------------------------------------------------------ */

struct PdfCase {
    // Stored into core->compatibility before formatting. Results differ by level: -0.000001 prints
    // as 0 at 140 but as -0.000001 at 170.
    int compat;
    const char *fmt;
    double value;
    const char *expect; /* NULL: error expected */
    // Error number expected from pf when expect is NULL; not checked otherwise.
    int err;
};

TEST_F(PrintfTest, PdfNumbersAtCompatibilityLevels)
{
    // Values of magnitude 2147483648 raise 1906 while 2147483647 prints, NaN and infinity raise
    // 1907, and a precision of 13 raises 1905 where 12 is accepted. At level 140, 40000.7 rounds
    // to 40001 while 32766.5 keeps its fraction. With %.2f, 0.004 and 0.0049999 both come out as
    // 0.01.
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
    // Each case sets the level on the shared core just before formatting, so a case never inherits
    // the level of the one before it.
    for (const PdfCase &c : cases) {
        core->compatibility = c.compat;
        Res r = pf(core, VKC_PRINTF_PDFNUM, c.fmt, c.value);
        // Placed after pf, but it still labels any failure of the checks below with the format,
        // level and value.
        SCOPED_TRACE(std::string(c.fmt) + " at " + std::to_string(c.compat) + " of " +
                     std::to_string(c.value));
        // A success case checks both that no error was raised and the exact text. An error case
        // checks only the number, since out is then empty.
        if (c.expect) {
            EXPECT_EQ(r.err, 0);
            EXPECT_EQ(r.out, c.expect);
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST_F(PrintfTest, PdfNumbersFollowPrecisionAndSignificantDigits)
{
    // Precision 3 limits the decimals: 0.12345 gives 0.123. The nonzero 0.0004, below the last
    // digit shown, comes out as 0.001 rather than 0.
    core->precision = 3;
    EXPECT_EQ(pf(core, VKC_PRINTF_PDFNUM, "%f", 0.12345).out, "0.123");
    EXPECT_EQ(pf(core, VKC_PRINTF_PDFNUM, "%f", 0.0004).out, "0.001");
    core->precision = 6;
    // With sigdigits 8, 123.456789 keeps eight significant digits, 123.45679, where the table's
    // default gives 123.457.
    core->sigdigits = 8;
    EXPECT_EQ(pf(core, VKC_PRINTF_PDFNUM, "%f", 123.456789).out, "123.45679");
    /* Other conversions are unchanged in PDF mode; no exponent ever. */
    core->sigdigits = 6;
    // %d is untouched. 1e20/1e20 is exactly 1 and prints as 1, and 1e-20 falls to 0; neither uses
    // exponent notation.
    EXPECT_EQ(pf(core, VKC_PRINTF_PDFNUM, "%d 0 R /W [%f %f]", 12, 1e20 / 1e20, 1e-20).out,
              "12 0 R /W [1 0]");
    // 1999999999.75 is below the 2147483648 limit, so it rounds up to the ten-digit integer
    // 2000000000 rather than raising.
    Res big = pf(core, VKC_PRINTF_PDFNUM, "%f", 1999999999.75);
    EXPECT_EQ(big.out, "2000000000");
    EXPECT_EQ(big.out.find('e'), std::string::npos);
}

TEST_F(PrintfTest, PdfNumbersNeverShowTheLocaleDecimalComma)
{
    // A NULL argument only queries the current name. The name is copied into a std::string because
    // a later setlocale call may overwrite the returned string.
    const char *old = setlocale(LC_NUMERIC, NULL);
    std::string saved = old ? old : "C";
    std::string dir;
    // When the system has no de_DE locale, it is compiled with localedef into a temporary
    // directory and found through LOCPATH. Any of these steps may fail quietly; comma then stays
    // false and the test skips.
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
    // The C library's own %.1f of 1.5 under the current locale. Only "1,5" proves that a decimal
    // comma is in effect.
    char probe[32];
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    Res a{0, ""}, b{0, ""};
    bool comma = strcmp(probe, "1,5") == 0;
    // Both engine calls run while the comma locale is active. Their results are checked only after
    // the locale is restored, because GTEST_SKIP and failed checks must not leave the process in
    // that locale.
    if (comma) {
        a = pf(core, VKC_PRINTF_PDFNUM, "%f", 1.5);
        // Flags 0 covers the ordinary %f and %g path, which must also print a point.
        b = pf(core, 0, "%.1f %g", 1.5, 2.25);
    }
    setlocale(LC_NUMERIC, saved.c_str());
    if (!dir.empty()) {
        unsetenv("LOCPATH");
        std::string rm = "rm -rf " + dir;
        // A failed removal is reported as a failure, but the checks below still run.
        if (system(rm.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
    }
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma available";
    EXPECT_EQ(a.out, "1.5");
    EXPECT_EQ(b.out, "1.5 2.25");
}

/* ------------------------------------------------------------------ */
/* Ordinary conversions                                                 */
/* ------------------------------------------------------------------ */

TEST_F(PrintfTest, IntegerAndStringConversions)
{
    // The engine's lowercase %x prints uppercase digits, as 255 giving FF shows.
    EXPECT_EQ(pf(core, 0, "%x", 255).out, "FF");
    EXPECT_EQ(pf(core, 0, "%08X", 48879).out, "0000BEEF");
    EXPECT_EQ(pf(core, 0, "%-5d|", 42).out, "42   |");
    EXPECT_EQ(pf(core, 0, "%+d", 7).out, "+7");
    // Zero padding goes after the sign: -42 in width 5 becomes -0042.
    EXPECT_EQ(pf(core, 0, "%05d", -42).out, "-0042");
    EXPECT_EQ(pf(core, 0, "%04d", -5).out, "-005");
    // The minus flag wins over the zero flag, so padding is spaces on the right.
    EXPECT_EQ(pf(core, 0, "%-05d|", -5).out, "-5   |");
    EXPECT_EQ(pf(core, 0, "%d", INT32_MIN).out, "-2147483648");
    EXPECT_EQ(pf(core, 0, "%lld", (long long)INT64_MIN).out, "-9223372036854775808");
    EXPECT_EQ(pf(core, 0, "%llu", (unsigned long long)UINT64_MAX).out, "18446744073709551615");
    EXPECT_EQ(pf(core, 0, "%lx", 0xABCDEF0123456789UL).out, "ABCDEF0123456789");
    EXPECT_EQ(pf(core, 0, "%zu", (size_t)12345).out, "12345");
    // %O is accepted as well as %o; both print octal, so 64 gives 100.
    EXPECT_EQ(pf(core, 0, "%o %O", 8, 64).out, "10 100");
    // Precision on %u has no effect: %.3u of 7 gives 7, not 007 as in the C library.
    EXPECT_EQ(pf(core, 0, "%5u|%.3u", 7u, 7u).out, "    7|7");
    // Width on %c is ignored: %5c of B gives just B. %% prints one percent sign.
    EXPECT_EQ(pf(core, 0, "%c%5c%%", 'A', 'B').out, "AB%");
    // A negative width taken from * means left justification, so -4 pads 2 on the right.
    EXPECT_EQ(pf(core, 0, "%*d|%-*d|", 4, 1, -4, 2).out, "   1|2   |");
    EXPECT_EQ(pf(core, 0, "%s", (const char *)NULL).out, "(NULL)");
    EXPECT_EQ(pf(core, 0, "%.3s", "abcdef").out, "abc");
    EXPECT_EQ(pf(core, 0, "%.*s", 2, "abcdef").out, "ab");
    // %a formats a string here just as %s does, honouring width and the minus flag.
    EXPECT_EQ(pf(core, 0, "%6s|%-6a|", "ab", "cd").out, "    ab|cd    |");
    // %q escapes '/', '#' and square brackets as '#' followed by two lowercase hex digits of the
    // byte: '/' becomes #2f.
    EXPECT_EQ(pf(core, 0, "%q", "a/b#c").out, "a#2fb#23c");
    EXPECT_EQ(pf(core, 0, "%q", "[x]").out, "#5bx#5d");
    EXPECT_EQ(pf(core, 0, "%q", (const char *)NULL).out, "(NULL)");
    // %p writes 0x and then lowercase hex digits; NULL gives 0x0.
    EXPECT_EQ(pf(core, 0, "%p", (void *)NULL).out, "0x0");
    EXPECT_EQ(pf(core, 0, "%p", (void *)0x1234).out, "0x1234");
    /* A precision that stops before the end reads no further. */
    char *raw = (char *)malloc(3);
    memcpy(raw, "xyz", 3);
    EXPECT_EQ(pf(core, 0, "%.3s", raw).out, "xyz");
    free(raw);
}

TEST_F(PrintfTest, ReadableStringConversions)
{
    // %T takes a string and a length; length 0 means up to the NUL. The byte 0x01 becomes the
    // octal escape \001 and the quote gains a backslash.
    EXPECT_EQ(pf(core, 0, "%T", "A\x01\"", 0).out, "A\\001\\\"");
    // With length 3 the embedded NUL is read and shown as a space.
    EXPECT_EQ(pf(core, 0, "%T", "a\0b", 3).out, "a b"); /* readable0 without a log */
    // A NULL string prints (NULL) and still consumes the length argument.
    EXPECT_EQ(pf(core, 0, "[%T]", (const char *)NULL, 5).out, "[(NULL)]");
    // %P leaves the valid UTF-8 pair C3 A9 as it is but escapes the lone byte 0x85 as \205. It
    // consumes its length argument, so %d gets 5.
    EXPECT_EQ(pf(core, 0, "%P|%d", "\x85\xC3\xA9", 0, 5).out, "\\205\xC3\xA9|5");
}

TEST_F(PrintfTest, BadFormatsRaise1908)
{
    // Each bad format is paired with the text the error message must contain, which quotes the
    // offending conversion.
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
        // The message quotes the bad conversion: a trailing lone % shows as '%', the byte 0x01 as
        // '%\001', and a long flag and width run is cut to its first eight characters, '%-123456'.
        EXPECT_NE(strstr(vkc_get_errmsg(core), c.shown), nullptr) << vkc_get_errmsg(core);
    }
}

TEST_F(PrintfTest, BoundsAreTheRealDestinationSize)
{
    // Four usable bytes followed by eight guard bytes set to '#', so any write past the size
    // passed is visible.
    char buf[4 + 8];
    memset(buf, '#', sizeof buf);
    // "abcd" needs five bytes with its terminator, so vkc_snprintf raises 1909. buf[0] is 0
    // because none of the piece is copied, and buf[4] keeps its guard.
    EXPECT_EQ(zt::raised(core, [&] { vkc_snprintf(core, buf, 4, "abcd"); }), 1909);
    EXPECT_EQ(buf[0], 0); /* the piece that does not fit is not copied */
    EXPECT_EQ(buf[4], '#');

    memset(buf, '#', sizeof buf);
    // One va_list is shared by the lambda's calls. va_start works inside the lambda because its
    // call operator is itself variadic.
    va_list dummy;
    auto vsn = [&](char *b, size_t n, const char *fmt, ...) {
        va_start(dummy, fmt);
        int r = vkc_vsnprintf(core, b, n, fmt, dummy);
        va_end(dummy);
        return r;
    };
    // vkc_vsnprintf truncates instead of raising: it returns 3, the characters written, and
    // terminates "abc" within the four bytes.
    EXPECT_EQ(vsn(buf, 4, "abcd"), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], '#');
    /* Truncation drops every later piece. */
    memset(buf, '#', sizeof buf);
    // With size 6, "ab" fits, the %s piece is cut from XYZW to XYZ to fill five characters, and
    // "cd" and 12345 are dropped entirely; buf[6] stays '#'.
    vsn(buf, 6, "ab%scd%d", "XYZW", 12345);
    EXPECT_STREQ(buf, "abXYZ");
    EXPECT_EQ(buf[6], '#');

    /* A long name taken from input into a small buffer: refused, no overrun. */
    std::string name(5000, 'n');
    // Thirty-two usable bytes plus eight guard bytes.
    char small[32 + 8];
    memset(small, '#', sizeof small);
    // The leading "/" fits, but the 5000-byte name does not, so 1909 is raised. Only the
    // terminated "/" remains and the guard is untouched.
    EXPECT_EQ(zt::raised(core, [&] { vkc_sprintf(core, 0, small, 32, "/%s", name.c_str()); }), 1909);
    EXPECT_EQ(small[32], '#');
    EXPECT_STREQ(small, "/");

    /* Widths far beyond the destination and the staging area. */
    memset(small, '#', sizeof small);
    // A width of 100000 is truncated to 31 characters, the size minus the terminator, and nothing
    // is written past byte 31.
    EXPECT_EQ(vsn(small, 32, "%*d", 100000, 7), 31);
    EXPECT_EQ(small[32], '#');
    // The same format with vkc_sprintf raises 1909, again without touching the guard.
    EXPECT_EQ(zt::raised(core, [&] { vkc_sprintf(core, 0, small, 32, "%*d", 100000, 7); }), 1909);
    EXPECT_EQ(small[32], '#');

    /* PDF writer path with its own buffer size. */
    char obj[16];
    // Returns 5, the length of "1.5 2".
    EXPECT_EQ(vkc_sprintf(core, VKC_PRINTF_PDFNUM, obj, sizeof obj, "%f %f", 1.5, 2.0), 5);
    EXPECT_STREQ(obj, "1.5 2");
    // "[1.25 2.25 3.25 4.25]" has 21 characters, more than the 15 that fit in obj, so the PDF path
    // raises 1909 too.
    EXPECT_EQ(zt::raised(core, [&] {
                  vkc_sprintf(core, VKC_PRINTF_PDFNUM, obj, sizeof obj, "[%f %f %f %f]", 1.25,
                              2.25, 3.25, 4.25);
              }),
              1909);
}

TEST_F(PrintfTest, OrdinaryFloats)
{
    // Without VKC_PRINTF_PDFNUM, %f prints six decimals as the C library does.
    EXPECT_EQ(pf(core, 0, "%f", 1.5).out, "1.500000");
    // Negative values that round to zero lose their sign: -0.001 at %.2f gives 0.00, and %g of
    // -0.0 gives 0.
    EXPECT_EQ(pf(core, 0, "%.2f", -0.001).out, "0.00");
    EXPECT_EQ(pf(core, 0, "%g", -0.0).out, "0");
    EXPECT_EQ(pf(core, 0, "%10.3f|", 3.14159).out, "     3.142|");
    EXPECT_EQ(pf(core, 0, "%-10.2f|", 3.14159).out, "3.14      |");
    EXPECT_EQ(pf(core, 0, "%010.2f", -3.14159).out, "-000003.14");
    EXPECT_EQ(pf(core, 0, "%+.1f", 2.0).out, "+2.0");
    EXPECT_EQ(pf(core, 0, "%g", 1e20).out, "1e+20");
    // Outside PDF mode NaN and negative infinity both print nan instead of raising.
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
    // Width 3000 pads "-1.0" with 2996 spaces; adding the bar makes 3001 characters.
    r = pf(core, 0, "%3000.1f|", -1.0);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.out.size(), 3001u);
    EXPECT_EQ(r.out.substr(2995), " -1.0|");
}

TEST_F(PrintfTest, ReproducibleFloatsInSelfCheckMode)
{
    // With roundfloat set, %f drops trailing zeros, 0.1 gives 0.1 and 1/3 gives twelve decimals.
    // The halfway value 0.125 at %.2f rounds away from zero for both signs, giving 0.13 and -0.13.
    core->roundfloat = 1;
    EXPECT_EQ(pf(core, 0, "%f", 0.1).out, "0.1");
    EXPECT_EQ(pf(core, 0, "%f", 1.0 / 3).out, "0.333333333333");
    EXPECT_EQ(pf(core, 0, "%.2f", 0.125).out, "0.13");
    EXPECT_EQ(pf(core, 0, "%.2f", -0.125).out, "-0.13");
    EXPECT_EQ(pf(core, 0, "%.3g", 0.125).out, "0.125");
    core->roundfloat = 0;
    // roundfloat is cleared first, so this shows kqzrun alone also trims 2.5. Once both are 0, six
    // decimals return.
    core->kqzrun = 1;
    EXPECT_EQ(pf(core, 0, "%f", 2.5).out, "2.5");
    core->kqzrun = 0;
    EXPECT_EQ(pf(core, 0, "%f", 2.5).out, "2.500000");
}

/* Plain conversions against the C library with random flags and widths. */
TEST_F(PrintfTest, MatchesCLibraryOnPlainConversions)
{
    // Fixed seed, so a failure repeats with the same sequence of formats.
    std::mt19937 rng(12345);
    const char *strs[] = {"", "a", "hello", "PDF-1.7", "a longer string of text"};
    for (int iter = 0; iter < 20000; iter++) {
        // The conversion kind: 0 is d, 1 is u, 2 is x (compared with the C library's X), 3 is s, 4
        // is c, and 5 is lld.
        int kind = (int)(rng() % 6);
        std::string ours = "%", theirs = "%";
        std::string flags;
        // The '-' and '0' flags are drawn only for numeric kinds, and '+' only for %d. %s gets at
        // most '-', and %c no flag.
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
        // %c never gets a width because the engine ignores it. A drawn width of "0" is dropped,
        // since it would read as the zero flag.
        if (kind != 4 && rng() % 4 != 0) width = std::to_string(rng() % 25);
        if (width == "0") width = "";
        ours += width;
        if (kind != 4) theirs += width;
        // Precision is drawn only for %s, because the engine ignores precision on integers, as
        // %.3u showed.
        if (kind == 3 && rng() % 2) {
            std::string prec = "." + std::to_string(rng() % 8);
            ours += prec;
            theirs += prec;
        }
        char expect[256], got[256];
        // A quarter of the values are reduced below 1000 in magnitude, so short numbers with
        // padding are exercised too.
        int32_t iv = (int32_t)rng();
        if (rng() % 4 == 0) iv %= 1000;
        // Two 32-bit outputs of the generator are combined into one 64-bit value for %lld.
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
        // Stops at the first mismatch and reports the engine's format string.
        ASSERT_STREQ(got, expect) << "format " << ours;
    }
}

/* Output through a file object goes through the staging area in pieces. */
TEST_F(PrintfTest, PrintsToFileObjects)
{
    // An anonymous temporary stream, read back after writing.
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    // Both are volatile because they are assigned inside VKC_TRY and read after VKC_CATCH.
    vkc_file *volatile file = NULL;
    volatile int n = 0;
    std::string big(3000, 'z');
    VKC_TRY(core)
    {
        // Wraps the stdio stream in an engine file object opened for writing.
        file = vkc_fopen_fp(core, "tmp", fp, VKC_FILE_WRITE);
        n = vkc_fprintf(core, file, "<%s|%d|%f>", big.c_str(), 42, 0.5);
    }
    if (VKC_CATCH(core)) ADD_FAILURE() << vkc_get_errmsg(core);
    // The file object is closed only if it was opened. fp is then flushed so all bytes are in the
    // file before rewind.
    if (file) vkc_fclose(file);
    fflush(fp);
    // One '<', 3000 'z', "|42|" (4) and "0.500000>" (9) make 3014 characters.
    EXPECT_EQ(n, 1 + 3000 + 4 + 9);
    rewind(fp);
    char back[4096] = {0};
    size_t got = fread(back, 1, sizeof back - 1, fp);
    fclose(fp);
    EXPECT_EQ(got, (size_t)n);
    // '<' sits at offset 0, so offset 3000 is the last 'z', followed by the rest of the text.
    EXPECT_EQ(std::string(back).substr(3000), "z|42|0.500000>");
}

}  // namespace
