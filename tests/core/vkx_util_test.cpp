/* Tests of the core utilities: number and string-length checks, clock and
 * PDF dates under several time zones, the self-check fixed time,
 * environment access, language codes, bit arrays, byte order, checked
 * arithmetic, the bit stream, sorting, lookups, keyed hashes, random
 * numbers and named trees. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"

namespace {

using zt::error_of;

// Fixture that gives every test its own core: SetUp makes it and TearDown releases its time list
// and then deletes it.
class UtilTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = zt::new_core();
        // A null core makes the ASSERT end SetUp, so the test fails before its body runs.
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override
    {
        // The time-list cleanup takes the core, so it has to run before vkc_delete_core frees that
        // core.
        vkc_tmlist_cleanup(core);
        vkc_delete_core(core);
    }
    vkc_core *core = nullptr;
};

/* ---------------------------------------------------------------------- */

TEST_F(UtilTest, NumberChecks)
{
    // One case: the value, which checker to call, and the error number error_of should report (0
    // when the value is accepted).
    struct Case {
        double x;
        int zero; /* use vkc_check_number_zero */
        int err;
    } cases[] = {
        {1.5, 0, 0},    {-1e18, 0, 0},       {1e19, 0, 1113}, {-1e19, 0, 1113},
        {NAN, 0, 1111}, {INFINITY, 0, 1111}, {1e-7, 1, 1101}, {-0.5, 1, 0},
        {0.0, 1, 1101}, {1e-6, 1, 0},
    };
    // The plain check rejects magnitudes of 1e19 and NaN or infinity with separate numbers, and
    // accepts -1e18. The zero check rejects 0.0 and 1e-7 but accepts 1e-6 and -0.5.
    for (const Case &c : cases) {
        int e = error_of(core, [&] {
            if (c.zero)
                vkc_check_number_zero(core, "width", c.x);
            else
                vkc_check_number(core, "width", c.x);
        });
        // Streaming the value makes a failing case name itself.
        EXPECT_EQ(e, c.err) << c.x;
    }
    EXPECT_EQ(error_of(core, [&] { vkc_check_number_limits(core, "w", 5, 0, 4); }), 1109);
    EXPECT_EQ(error_of(core, [&] { vkc_check_number_limits(core, "w", -1, 0, 4); }), 1107);
    // The message kept from the -1 call names the parameter in single quotes and prints the bound
    // in %f form with six decimals.
    EXPECT_NE(strstr(vkc_get_errmsg(core), "'w'"), nullptr);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "minimum 0.000000"), nullptr) << vkc_get_errmsg(core);
    EXPECT_EQ(error_of(core, [&] { vkc_check_number_limits(core, "w", 4, 0, 4); }), 0);
    EXPECT_TRUE(vkc_isfinite(0.0));
    EXPECT_FALSE(vkc_isfinite(-INFINITY));
}

TEST_F(UtilTest, TextLength)
{
    // A null text pointer is replaced by an empty string and the call returns 0, even though a
    // length of 5 was passed.
    const char *t = NULL;
    EXPECT_EQ(vkc_check_text_length(core, &t, 5, 100), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");

    // A text that is only a byte order mark counts as empty. This holds for the three-byte mark
    // measured by the call (length 0 passed) and for the two-byte mark with its length given as 2.
    t = "\xEF\xBB\xBF";
    EXPECT_EQ(vkc_check_text_length(core, &t, 0, 100), 0);
    t = "\xFE\xFF";
    EXPECT_EQ(vkc_check_text_length(core, &t, 2, 100), 0);
    t = "abc";
    // A length of 0 lets the call measure the text itself (3 for "abc"). A given length of 2 is
    // used as is.
    EXPECT_EQ(vkc_check_text_length(core, &t, 0, 100), 3);
    EXPECT_EQ(vkc_check_text_length(core, &t, 2, 100), 2);

    // 40000 bytes exceed the maximum 32767 whether the length is measured or given. A negative
    // length is refused with the same error number.
    std::string big(40000, 'x');
    t = big.c_str();
    EXPECT_EQ(error_of(core, [&] { vkc_check_text_length(core, &t, 0, 32767); }), 1117);
    EXPECT_EQ(error_of(core, [&] { vkc_check_text_length(core, &t, 40000, 32767); }), 1117);
    EXPECT_EQ(error_of(core, [&] { vkc_check_text_length(core, &t, -1, 32767); }), 1117);
}

TEST_F(UtilTest, AsciiErrorFormatsMaskedParameters)
{
    // With mask 0x2 the expected message has the second parameter in quotes and the first ("log ")
    // inserted without quotes.
    int e = error_of(core, [&] { vkc_ascii_error(core, 1012, 0x2, "log ", "name.log", NULL, NULL); });
    EXPECT_EQ(e, 1012);
    EXPECT_STREQ(vkc_get_errmsg(core), "Couldn't open log file 'name.log' for writing");
}

/* ---- time ---- */

TEST_F(UtilTest, Timespec)
{
    // 1.6 s + 0.5 s = 2.1 s, so the nanoseconds must carry into the seconds.
    vkc_timespec a = {1, 600000000}, b = {0, 500000000}, r;
    vkc_timespec_add(&r, &a, &b);
    EXPECT_EQ(r.sec, 2);
    EXPECT_EQ(r.nsec, 100000000);
    vkc_timespec c = {1, 200000000};
    // 1.2 s - 0.5 s = 0.7 s, which needs a borrow from the seconds.
    vkc_timespec_diff(&r, &c, &b);
    EXPECT_EQ(r.sec, 0);
    EXPECT_EQ(r.nsec, 700000000);
    EXPECT_EQ(vkc_timespec_cmp(&a, &b), 1);
    EXPECT_EQ(vkc_timespec_cmp(&b, &a), -1);
    EXPECT_EQ(vkc_timespec_cmp(&a, &a), 0);
    vkc_timespec z = vkc_timespec_zero();
    EXPECT_EQ(z.sec, 0);
    EXPECT_EQ(z.nsec, 0);
    vkc_timespec now;
    EXPECT_EQ(vkc_timespec_get(&now), 0);
    // A lower bound that only a real clock reading passes. vkc_get_time must then agree with it
    // within 2 seconds.
    EXPECT_GT(now.sec, 1500000000);
    EXPECT_LE(llabs((long long) (vkc_get_time() - now.sec)), 2);
}

TEST_F(UtilTest, PdfDateOffsets)
{
    // The year field 125 is counted from 1900, giving 2025. gmtoff is in minutes east of UTC, so
    // 90 prints as +01'30'.
    vkc_tm t = {5, 4, 3, 2, 5, 0, 125, 90};
    char buf[VKC_PDFDATE_SIZE];
    // The return value is the length written: 23 with an offset, and 17 when a zero offset is
    // printed as Z.
    EXPECT_EQ(vkc_get_pdf_date(core, &t, buf), 23);
    EXPECT_STREQ(buf, "D:20250102030405+01'30'");
    // -330 minutes prints as -05'30'.
    t.gmtoff = -330;
    vkc_get_pdf_date(core, &t, buf);
    EXPECT_STREQ(buf, "D:20250102030405-05'30'");
    t.gmtoff = 0;
    EXPECT_EQ(vkc_get_pdf_date(core, &t, buf), 17);
    EXPECT_STREQ(buf, "D:20250102030405Z");
}

TEST_F(UtilTest, FixedSelfCheckTime)
{
    char buf[VKC_PDFDATE_SIZE];
    // A nonzero third argument returns the fixed date instead of reading the clock, and returns 1.
    EXPECT_EQ(vkc_get_timestr(core, buf, 1), 1);
    EXPECT_STREQ(buf, "D:20180313120000Z");
    /* The callers pass the self-check switch of the context. */
    core->kqzrun = 1;
    vkc_get_timestr(core, buf, core->kqzrun);
    EXPECT_STREQ(buf, "D:20180313120000Z");
    core->kqzrun = 0;
    // With 0 the clock is read, so only the prefix and the date's form can be checked.
    EXPECT_EQ(vkc_get_timestr(core, buf, core->kqzrun), 1);
    EXPECT_EQ(strncmp(buf, "D:20", 4), 0);
    EXPECT_EQ(vkc_check_pdf_date(core, buf), 1) << buf;
}

/* Sets TZ for one test and restores it afterwards. */
class TzGuard {
public:
    // Remembers whether TZ was set and its value, so the destructor can restore it exactly. tzset
    // makes the C library read TZ again.
    explicit TzGuard(const char *tz)
    {
        const char *old = getenv("TZ");
        had = old != NULL;
        // The value is copied into a string because setenv may overwrite the storage that getenv
        // returned.
        if (had) saved = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzGuard()
    {
        // A TZ that was unset before is unset again rather than set to an empty value.
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had = false;
    std::string saved;
};

TEST_F(UtilTest, PdfDatesInSeveralTimeZones)
{
    // offset is in minutes. wday counts from Sunday as 0, so 2 is Tuesday 13 March 2018 and 1 is
    // Monday 15 January 2018.
    struct Case {
        const char *tz;
        time_t when;
        const char *date;
        int offset;
        int wday;
    } cases[] = {
        /* 2018-03-13 12:00:00 UTC */
        {"UTC", 1520942400, "D:20180313120000Z", 0, 2},
        {"Asia/Kolkata", 1520942400, "D:20180313173000+05'30'", 330, 2},
        /* Newfoundland daylight time began on 2018-03-11 */
        {"America/St_Johns", 1520942400, "D:20180313093000-02'30'", -150, 2},
        {"Australia/Eucla", 1520942400, "D:20180313204500+08'45'", 525, 2},
        /* 2018-01-15 12:00:00 UTC: Newfoundland standard time */
        {"America/St_Johns", 1516017600, "D:20180115083000-03'30'", -210, 1},
    };
    for (const Case &c : cases) {
        std::string zf = std::string("/usr/share/zoneinfo/") + c.tz;
        // UTC needs no zone file. Any other missing file skips the whole test, not only that case,
        // because GTEST_SKIP returns from the test body.
        if (strcmp(c.tz, "UTC") != 0 && access(zf.c_str(), R_OK) != 0) {
            GTEST_SKIP() << "time-zone data missing: " << zf;
        }
        // The guard lives only for this iteration, so TZ is restored before the next case sets its
        // own.
        TzGuard guard(c.tz);
        vkc_tm t;
        // A return of 1 means the conversion succeeded.
        EXPECT_EQ(vkc_localtime_from_time_t(c.when, &t), 1);
        EXPECT_EQ(t.gmtoff, c.offset) << c.tz;
        char buf[VKC_PDFDATE_SIZE];
        vkc_get_pdf_date(core, &t, buf);
        EXPECT_STREQ(buf, c.date) << c.tz;
        EXPECT_EQ(t.wday, c.wday) << c.tz;

        /* The clock path gives a well-formed date with the zone's offset. */
        EXPECT_EQ(vkc_get_timestr(core, buf, 0), 1);
        // The date built from the clock in this zone must also pass the format check.
        EXPECT_EQ(vkc_check_pdf_date(core, buf), 1) << buf;
    }
}

TEST_F(UtilTest, PdfDateCheck)
{
    struct Case {
        const char *text;
        int ok;
        int err;
        // Each position counts bytes from the start of the text, for example byte 6 is where the
        // month 13 of "D:201813" begins.
        const char *at; /* "at byte N" expected in the message */
    } cases[] = {
        {"D:2018", 1, 0, NULL},
        {"D:201803", 1, 0, NULL},
        {"D:20180313120000+01'00'", 1, 0, NULL},
        {"D:20180313120000Z", 1, 0, NULL},
        {"D:2018031", 0, 1128, NULL},
        {"D:20180", 0, 1128, NULL},
        {"D:20180313120000+01'00'x", 0, 1129, NULL},
        {"D:201813", 0, 1130, "at byte 6: '13...'"},
        {"X:2018", 0, 1130, "at byte 0"},
        {"D:20x8", 0, 1130, "at byte 2"},
        {"D:2018031332", 0, 1130, "at byte 10"},
        {"D:20180313120000Q", 0, 1130, "at byte 16"},
        {"D:20180313120000+01x00'", 0, 1130, "at byte 19"},
        {"D:20180313120000+01'60'", 0, 1130, "at byte 20"},
    };
    for (const Case &c : cases) {
        // The error number is reset so that a passing case reads 0 and not the error left by the
        // previous case.
        vkc_init_errnum(core);
        EXPECT_EQ(vkc_check_pdf_date(core, c.text), c.ok) << c.text;
        EXPECT_EQ(vkc_get_errnum(core), c.err) << c.text;
        if (c.at != NULL) {
            EXPECT_NE(strstr(vkc_get_errmsg(core), c.at), nullptr) << vkc_get_errmsg(core);
        }
    }
}

/* ---- environment and language codes ---- */

TEST_F(UtilTest, Getenv)
{
    setenv("ZORV_UTIL_TEST_VAR", "value one", 1);
    char *v = vkc_getenv(core, "ZORV_UTIL_TEST_VAR");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "value one");
    // The returned copy is expected to have a second zero byte right after its terminator.
    EXPECT_EQ(v[strlen(v) + 1], 0);
    char *f = vkc_getenv_filename(core, "ZORV_UTIL_TEST_VAR");
    ASSERT_NE(f, nullptr);
    // The filename variant returns a different buffer with the same text.
    EXPECT_NE(f, v);
    EXPECT_STREQ(f, "value one");
    // A variable set to the empty string is reported as null, the same as one that is not set.
    setenv("ZORV_UTIL_TEST_VAR", "", 1);
    EXPECT_EQ(vkc_getenv(core, "ZORV_UTIL_TEST_VAR"), nullptr);
    unsetenv("ZORV_UTIL_TEST_VAR");
    EXPECT_EQ(vkc_getenv(core, "ZORV_UTIL_TEST_VAR"), nullptr);
    EXPECT_EQ(vkc_getenv_filename(core, "ZORV_UTIL_TEST_VAR"), nullptr);
}

TEST_F(UtilTest, LanguageCodes)
{
    // A result of 1 means accepted. An empty code passes only when required is 0, and a null code
    // is refused even then.
    struct Case {
        const char *code;
        int required;
        int result;
    } cases[] = {
        {"en", 0, 1},       {"EN", 0, 1},     {"en-US", 0, 1}, {"deu", 0, 1},    {"ger", 0, 1},
        {"x-klingon", 0, 1}, {"i-navajo", 0, 1}, {"xx", 0, 0},  {"qaa", 0, 0},    {"", 0, 1},
        {"", 1, 0},         {"zxx", 0, 1},    {"mul", 0, 1},   {"gsw-CH", 0, 1}, {"e", 0, 0},
        {"engl", 0, 0},     {"zza", 0, 1},    {"aa", 0, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vkc_check_lang_code(core, c.code, c.required), c.result) << c.code;
    EXPECT_EQ(vkc_check_lang_code(core, NULL, 0), 0);
}

/* ---- bit arrays and byte order ---- */

TEST_F(UtilTest, BitArrays)
{
    // 16 bits take two bytes, indexed directly as b[0] and b[1] below.
    vkc_bitarr *b = vkc_bitarr_new(core, 16);
    // vkc_setbit counts from the low bit. Bit 9 is in byte 9/8 = 1 with mask 1 << (9 % 8) = 0x02.
    vkc_setbit(b, 9);
    EXPECT_EQ(b[1], 0x02);
    EXPECT_EQ(vkc_getbit(b, 9), 1);
    EXPECT_EQ(vkc_getbit(b, 8), 0);
    vkc_delbit(b, 9);
    EXPECT_EQ(b[1], 0);
    // The l2r variant counts from the high bit, so bit 9 becomes 0x80 >> 1 = 0x40 in byte 1.
    vkc_setbit_l2r(b, 9);
    EXPECT_EQ(b[1], 0x40);
    vkc_purge_bitarr(b, 16);
    EXPECT_EQ(b[0] | b[1], 0);

    vkc_bitarr *c = vkc_bitarr_new(core, 16);
    // b is reused after the purge, so only these two bits are set.
    vkc_setbit(b, 0);
    vkc_setbit(b, 15);
    vkc_setbit(c, 15);
    vkc_setbit(c, 3);
    // OR merges bits 0 and 3 into 0x09 in byte 0, and bit 15 into 0x80 in byte 1.
    vkc_or_bitarrs(b, c, 16);
    EXPECT_EQ(b[0], 0x09);
    EXPECT_EQ(b[1], 0x80);
    // AND keeps only the bits set in both arrays: bit 3 (0x08) and bit 15 (0x80).
    vkc_and_bitarrs(b, c, 16);
    EXPECT_EQ(b[0], 0x08);
    EXPECT_EQ(b[1], 0x80);
    vkc_free(core, c);
    vkc_free(core, b);

    vkc_bitarr *t = vkc_bitarr_new(core, 256);
    // With one-byte units and a limit of 128, 0xC8 is not set while 'A' and 'z' are. The repeated
    // 'A' is harmless.
    vkc_setbit_text(t, "AAz\xC8", 4, 128, 1);
    EXPECT_EQ(vkc_getbit(t, 'A'), 1);
    EXPECT_EQ(vkc_getbit(t, 'z'), 1);
    EXPECT_EQ(vkc_getbit(t, 0xC8), 0);
    vkc_purge_bitarr(t, 256);
    const uint16_t units[] = {0x41, 0x1234, 0x7F};
    // The length is in bytes (three 16-bit units). The unit 0x1234 is above the limit 256 and is
    // left out, and its low byte 0x34 is not set either.
    vkc_setbit_text(t, units, sizeof units, 256, 2);
    EXPECT_EQ(vkc_getbit(t, 0x41), 1);
    EXPECT_EQ(vkc_getbit(t, 0x7F), 1);
    EXPECT_EQ(vkc_getbit(t, 0x34), 0);
    vkc_free(core, t);

    /* a 1-bit array is one zeroed byte */
    vkc_bitarr *one = vkc_bitarr_new(core, 1);
    EXPECT_EQ(one[0], 0);
    vkc_free(core, one);
}

TEST(UtilByteOrder, Readers)
{
    // Byte offsets used below: d+1 holds 01 02 03, d+4 holds FF FE, and d+6 holds 80 00 00 01.
    const unsigned char d[] = {0x00, 0x01, 0x02, 0x03, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01};
    EXPECT_EQ(vkc_get_be_ulong3(d + 1), 0x010203u);
    EXPECT_EQ(vkc_get_le_ulong3(d + 1), 0x030201u);
    // FF FE read big-endian is 0xFFFE, which is -2 as a signed 16-bit value.
    EXPECT_EQ(vkc_get_be_short(d + 4), -2);
    EXPECT_EQ(vkc_get_le_short(d + 4), (int16_t) 0xFEFF);
    EXPECT_EQ(vkc_get_be_ushort(d + 4), 0xFFFEu);
    EXPECT_EQ(vkc_get_le_ushort(d + 4), 0xFEFFu);
    EXPECT_EQ(vkc_get_be_ulong(d), 0x00010203u);
    EXPECT_EQ(vkc_get_le_ulong(d), 0x03020100u);
    EXPECT_EQ(vkc_get_be_long(d + 6), (int32_t) 0x80000001u);
    EXPECT_EQ(vkc_get_le_long(d + 6), 0x01000080);
    // Offset 3 is unaligned, and the reader still returns 03 FF FE 80.
    EXPECT_EQ(vkc_get_be_ulong(d + 3), 0x03FFFE80u); /* unaligned */
    // After htonl the most significant byte comes first in memory on any host, which is what p[0]
    // and p[3] check.
    uint32_t n = vkc_htonl(0x11223344u);
    const unsigned char *p = (const unsigned char *) &n;
    EXPECT_EQ(p[0], 0x11);
    EXPECT_EQ(p[3], 0x44);
}

/* ---- checked arithmetic ---- */

struct OverflowLog {
    // Counts the overflow reports and keeps the text of the last one.
    int calls = 0;
    std::string text;
};

// Receives the expression text of a failed check together with the caller's data pointer.
void overflow_cb(vkc_core *, const char *text, void *data)
{
    OverflowLog *l = (OverflowLog *) data;
    l->calls++;
    l->text = text;
}

TEST_F(UtilTest, CheckedArithmetic)
{
    // 0xFFFFFFFE + 1 still fits in 32 bits, but one more wraps.
    EXPECT_TRUE(vkc_add_ok_uint(0xFFFFFFFEu, 1));
    EXPECT_FALSE(vkc_add_ok_uint(0xFFFFFFFFu, 1));
    // 0x10000 × 0xFFFF = 0xFFFF0000 fits, while 0x10000 squared is 2^32 and does not.
    EXPECT_TRUE(vkc_mult_ok_uint(0x10000u, 0xFFFFu));
    EXPECT_FALSE(vkc_mult_ok_uint(0x10000u, 0x10000u));
    // A zero factor fits even with SIZE_MAX, and 1 × SIZE_MAX fits too.
    EXPECT_TRUE(vkc_mult_ok_size_t(SIZE_MAX, 0));
    EXPECT_TRUE(vkc_mult_ok_size_t(SIZE_MAX, 1));
    EXPECT_FALSE(vkc_mult_ok_size_t(SIZE_MAX, 2));

    OverflowLog log;
    // 2^33 × 2^31 = 2^64 is too large for a 64-bit size_t. The call returns 0 and reports the
    // given expression text exactly once.
    EXPECT_EQ(vkc_check_mult_ok_size_t(core, (size_t) 1 << 33, (size_t) 1 << 31, "jpx.w * jpx.h",
                                       overflow_cb, &log),
              0u);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.text, "jpx.w * jpx.h");
    // A product that fits is returned without calling the callback.
    EXPECT_EQ(vkc_check_mult_ok_size_t(core, 1000, 1000, "a", overflow_cb, &log), 1000000u);
    // 0xFFFFFFF0 + 0x10 = 2^32 wraps, so the call returns 0 and makes the second report.
    EXPECT_EQ(vkc_check_add_ok_uint(core, 0xFFFFFFF0u, 0x10u, "sum", overflow_cb, &log), 0u);
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(vkc_check_add_ok_uint(core, 5, 6, "sum", overflow_cb, &log), 11u);

    // Each case gives the product divided by 8, rounded down and up. For example 3×5 = 15 gives 1
    // and 2, 16×3 = 48 gives 6 and 6, and 7×7 = 49 gives 6 and 7.
    struct Case {
        size_t a, b, down, up;
    } cases[] = {
        {3, 5, 1, 2}, {8, 5, 5, 5}, {5, 8, 5, 5}, {2, 4, 1, 1}, {4, 6, 3, 3},
        {7, 7, 6, 7}, {0, 9, 0, 0}, {1, 1, 0, 1}, {16, 3, 6, 6},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vkc_mult_and_div_by_char_bit(core, c.a, c.b, "x", overflow_cb, &log), c.down)
            << c.a << "*" << c.b;
        EXPECT_EQ(vkc_mult_and_div_by_char_bit_round_up(core, c.a, c.b, "x", overflow_cb, &log), c.up)
            << c.a << "*" << c.b;
        EXPECT_EQ(vkc_product_mod_char_bit_zero(c.a, c.b), (c.a * c.b) % 8 == 0) << c.a << "*" << c.b;
    }
    // None of the small cases overflowed, so the count is still 2.
    EXPECT_EQ(log.calls, 2);
    /* the factor that is a multiple of 8 is divided first */
    EXPECT_EQ(vkc_mult_and_div_by_char_bit(core, SIZE_MAX - 7, 8, "big", overflow_cb, &log), SIZE_MAX - 7);
    // (SIZE_MAX-7) × 8 fits once the 8 is divided out first, so no overflow is reported.
    EXPECT_EQ(log.calls, 2);
    // SIZE_MAX × 3 cannot be reduced before multiplying, so it overflows, returns 0 and makes the
    // third report.
    EXPECT_EQ(vkc_mult_and_div_by_char_bit_round_up(core, SIZE_MAX, 3, "big", overflow_cb, &log), 0u);
    EXPECT_EQ(log.calls, 3);

    EXPECT_EQ(vkc_uipow(3, 0), 1u);
    EXPECT_EQ(vkc_uipow(3, 4), 81u);
    EXPECT_EQ(vkc_uipow(2, 31), 0x80000000u);
    // 2^32 wraps to 0 in 32-bit unsigned arithmetic.
    EXPECT_EQ(vkc_uipow(2, 32), 0u);
    EXPECT_EQ(vkc_clamp_uint(5, 1, 3), 3u);
    EXPECT_EQ(vkc_clamp_uint(0, 1, 3), 1u);
    EXPECT_DOUBLE_EQ(vkc_clamp_scalar(-2.5, -1, 1), -1.0);
    EXPECT_DOUBLE_EQ(vkc_clamp_scalar(0.25, -1, 1), 0.25);
    // 1 + 2 × 3 = 7.
    EXPECT_DOUBLE_EQ(vkc_a_plus_b_times_c(1, 2, 3), 7.0);
}

TEST(UtilBitStream, ReadsMostSignificantFirst)
{
    // The bits are 1010 0101 1111 0000.
    const unsigned char d[] = {0xA5, 0xF0};
    vkc_bitstream s;
    ASSERT_EQ(vkc_bitstream_init(&s, d, 2), 1);
    uint32_t v = 0;
    // The first 4 bits give 0xA. The next 8 bits, 0101 1111, give 0x5F.
    EXPECT_EQ(vkc_bitstream_get_bits(&s, 4, &v), 1);
    EXPECT_EQ(v, 0xAu);
    EXPECT_EQ(vkc_bitstream_get_bits(&s, 8, &v), 1);
    EXPECT_EQ(v, 0x5Fu);
    v = 77;
    // Only 4 bits remain, so a read of 8 fails, leaves v at 77 and does not move the position from
    // 12.
    EXPECT_EQ(vkc_bitstream_get_bits(&s, 8, &v), 0);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(s.pos, 12u);
    // A read of exactly the remaining 4 bits succeeds and yields 0.
    EXPECT_EQ(vkc_bitstream_get_bits(&s, 4, &v), 1);
    EXPECT_EQ(v, 0u);
    vkc_bitstream_rewind(&s);
    // A skip of all 16 bits fails. Skipping 15 works, skipping 2 with one bit left fails, and that
    // last bit can still be read.
    EXPECT_EQ(vkc_bitstream_skip_bits(&s, 16), 0);
    EXPECT_EQ(vkc_bitstream_skip_bits(&s, 15), 1);
    EXPECT_EQ(vkc_bitstream_skip_bits(&s, 2), 0);
    EXPECT_EQ(vkc_bitstream_get_bits(&s, 1, &v), 1);
    EXPECT_EQ(v, 0u);
    // Widths over 32 bits are refused.
    EXPECT_EQ(vkc_bitstream_get_bits(&s, 33, &v), 0);

    const unsigned char w[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    ASSERT_EQ(vkc_bitstream_init(&s, w, 5), 1);
    EXPECT_EQ(vkc_bitstream_get_bits(&s, 4, &v), 1);
    // After a 4-bit skip, the 32-bit read spans five bytes: 2 34 56 78 9 gives 0x23456789.
    EXPECT_EQ(vkc_bitstream_get_bits(&s, 32, &v), 1);
    EXPECT_EQ(v, 0x23456789u);
    // A length of 0x20000000 bytes, which is 2^32 bits, is refused.
    EXPECT_EQ(vkc_bitstream_init(&s, w, (size_t) 0x20000000), 0);
}

/* ---- sorting and lookups ---- */

int cmp_int(const void *a, const void *b)
{
    int x = *(const int *) a, y = *(const int *) b;
    // Comparing instead of subtracting keeps the result -1, 0 or 1 with no overflow for extreme
    // ints.
    return x < y ? -1 : x > y;
}

// pad makes the element larger than the 2000-byte swap area. check sits after pad, so a piece
// moved without the rest shows up as a mismatch.
struct Big {
    int key;
    char pad[2500];
    int check;
};

int cmp_big(const void *a, const void *b)
{
    return cmp_int(&((const Big *) a)->key, &((const Big *) b)->key);
}

struct Pair {
    int key;
    int orig;
};

// Counts each comparison through ctx so the test can tell the callback was used.
int cmp_pair_sc(const void *a, const void *b, void *ctx)
{
    (*(int *) ctx)++;
    return cmp_int(&((const Pair *) a)->key, &((const Pair *) b)->key);
}

TEST_F(UtilTest, Quicksort)
{
    // A fixed-seed linear congruential generator keeps the inputs the same on every run.
    unsigned seed = 12345;
    auto rnd = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (int) ((seed >> 16) & 0x7FFF);
    };
    std::vector<size_t> sizes = {0, 1, 2, 3, 4, 5, 7, 16, 100, 1000, 5000};
    for (size_t n : sizes) {
        // Modulus 3 gives many equal keys, and 100000 gives mostly distinct ones.
        for (int mod : {3, 1000, 100000}) {
            std::vector<int> v(n);
            for (auto &x : v) x = rnd() % mod;
            std::vector<int> want = v;
            std::sort(want.begin(), want.end());
            vkc_qsort(v.data(), n, sizeof(int), cmp_int);
            EXPECT_EQ(v, want) << "n=" << n << " mod=" << mod;
        }
        // Already sorted and reversed inputs, with desc holding n down to 1. The sorted input must
        // come back unchanged.
        std::vector<int> asc(n), desc(n);
        for (size_t i = 0; i < n; i++) {
            asc[i] = (int) i;
            desc[i] = (int) (n - i);
        }
        std::vector<int> want = desc;
        std::sort(want.begin(), want.end());
        vkc_qsort(desc.data(), n, sizeof(int), cmp_int);
        EXPECT_EQ(desc, want);
        std::vector<int> asc0 = asc;
        vkc_qsort(asc.data(), n, sizeof(int), cmp_int);
        EXPECT_EQ(asc, asc0);
    }

    /* elements above the 2000-byte swap area move in pieces */
    std::vector<Big> bigs(50);
    for (size_t i = 0; i < bigs.size(); i++) {
        bigs[i].key = rnd() % 20;
        // Both ends of pad and check are derived from key, so they stay consistent only if whole
        // elements moved together.
        memset(bigs[i].pad, bigs[i].key, sizeof bigs[i].pad);
        bigs[i].check = bigs[i].key * 7;
    }
    vkc_qsort(bigs.data(), bigs.size(), sizeof(Big), cmp_big);
    for (size_t i = 0; i < bigs.size(); i++) {
        if (i > 0) {
            EXPECT_LE(bigs[i - 1].key, bigs[i].key);
        }
        EXPECT_EQ(bigs[i].check, bigs[i].key * 7);
        EXPECT_EQ(bigs[i].pad[0], (char) bigs[i].key);
        EXPECT_EQ(bigs[i].pad[sizeof bigs[i].pad - 1], (char) bigs[i].key);
    }
}

TEST_F(UtilTest, QuicksortKeepsOrderOfEqualElements)
{
    // With only 5 keys among 2000 elements most keys repeat. orig records each element's first
    // position.
    std::vector<Pair> v(2000);
    unsigned seed = 7;
    for (size_t i = 0; i < v.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        v[i].key = (int) ((seed >> 16) % 5);
        v[i].orig = (int) i;
    }
    int calls = 0;
    vkc_qsort_sc(core, v.data(), v.size(), sizeof(Pair), cmp_pair_sc, &calls);
    EXPECT_GT(calls, 0);
    for (size_t i = 1; i < v.size(); i++) {
        ASSERT_LE(v[i - 1].key, v[i].key);
        if (v[i - 1].key == v[i].key) {
            // Equal keys must keep their first order, so the sort must be stable.
            ASSERT_LT(v[i - 1].orig, v[i].orig) << i;
        }
    }

    /* elements larger than the swap area are refused */
    Big bigs[2] = {};
    // The 2508-byte elements are above the swap area and are refused with an error whose message
    // names vkx_util.
    int e = error_of(core, [&] {
        vkc_qsort_sc(core, bigs, 2, sizeof(Big), (vkc_compare_sc_fn) cmp_pair_sc, &calls);
    });
    EXPECT_EQ(e, 1926);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "vkx_util"), nullptr) << vkc_get_errmsg(core);
}

TEST(UtilLookups, NameIndexAndLinearFind)
{
    const char *const names[] = {"Alpha", "Beta", "Gamma", "alpha", "delta"};
    // Matching is exact and case-sensitive: "alpha" finds index 3 apart from "Alpha", "Delta"
    // finds nothing, and a count of 0 always gives -1.
    EXPECT_EQ(vkc_name2idx(names, 5, "Alpha"), 0);
    EXPECT_EQ(vkc_name2idx(names, 5, "Gamma"), 2);
    EXPECT_EQ(vkc_name2idx(names, 5, "delta"), 4);
    EXPECT_EQ(vkc_name2idx(names, 5, "alpha"), 3);
    EXPECT_EQ(vkc_name2idx(names, 5, "Delta"), -1);
    EXPECT_EQ(vkc_name2idx(names, 0, "Alpha"), -1);

    int arr[] = {4, 8, 15, 16, 23, 42, 15};
    // The count is passed by pointer, as in POSIX lfind.
    size_t n = 7;
    int key = 15;
    // 15 occurs at indices 2 and 6, and the first match is returned.
    EXPECT_EQ(vkc_lfind(&key, arr, &n, sizeof(int), cmp_int), &arr[2]);
    key = 99;
    EXPECT_EQ(vkc_lfind(&key, arr, &n, sizeof(int), cmp_int), nullptr);
}

TEST_F(UtilTest, RandomNumbers)
{
    uint32_t a = vkc_rand(core), b = vkc_rand(core), c = vkc_rand(core);
    // Three equal draws in a row would mean the generator is not advancing.
    EXPECT_FALSE(a == b && b == c);
    vkc_srand(core, 1);
    EXPECT_EQ(vkc_rand_initialized(), 1);
}

/* ---- keyed hashes ---- */

/* SipHash-1-3 against reference values (the bytes hash of Python 3.11,
 * which is SipHash-1-3, under PYTHONHASHSEED=0, a zero key, and =1, the
 * key its seeding makes); the process's hashes are the same function
 * under a key of their own: an integer hashes as its 8 bytes, pieces
 * hash as their concatenation, and a zero key is not the key. */
TEST(UtilHash, SipHash13AndTheProcessKey)
{
    // The key pair used for the seeded column of the table.
    const uint64_t k0 = 0xaed66ce184be2329ULL, k1 = 0xebe9bbf1f1499052ULL;
    const struct {
        const char *text;
        uint64_t zero, seeded;
    } cases[] = {
        {"a", 4644417185603328019ULL, 15433848885072367219ULL},
        {"abcdefgh", 4574395652268504554ULL, 18244101878353225716ULL},
        {"hello world, siphash", 10848750596734098677ULL, 6430727295675845588ULL},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vkc_siphash13(0, 0, c.text, strlen(c.text)), c.zero) << c.text;
        EXPECT_EQ(vkc_siphash13(k0, k1, c.text, strlen(c.text)), c.seeded) << c.text;
        // The process hash must differ from the zero-key hash of the same bytes.
        EXPECT_NE(vkc_hash_bytes(c.text, strlen(c.text)), c.zero) << c.text;
    }
    // Seven bytes stop one short of a full 8-byte block, so only the final-block path runs.
    EXPECT_EQ(vkc_siphash13(0, 0, "abcdefg", 7), 7904145750247929094ULL);

    for (uint64_t x : {0ULL, 1ULL, 0x0123456789abcdefULL, ~0ULL}) {
        unsigned char le[8];
        // The integer is written as little-endian bytes, and its hash must equal the hash of those
        // bytes.
        for (int i = 0; i < 8; i++) le[i] = (unsigned char)(x >> (8 * i));
        EXPECT_EQ(vkc_hash_u64(x), vkc_hash_bytes(le, 8)) << x;
    }
    std::string text;
    for (int i = 0; i < 40; i++) text += (char)('A' + i * 7 % 53);
    // Every length from 0 to 40 is tried with every cut point, including empty first and last
    // pieces, and the incremental hash must match the one-shot hash.
    for (size_t n = 0; n <= text.size(); n++) {
        uint64_t whole = vkc_hash_bytes(text.data(), n);
        for (size_t cut = 0; cut <= n; cut++) {
            vkc_hash_state st;
            vkc_hash_begin(&st);
            vkc_hash_add(&st, text.data(), cut);
            vkc_hash_add(&st, text.data() + cut, n - cut);
            EXPECT_EQ(vkc_hash_end(&st), whole) << n << " " << cut;
        }
    }
}

/* ---- trees ---- */

TEST_F(UtilTest, NamedTrees)
{
    vkc_treebranch *root = vkc_init_tree(core);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(vkc_get_name_treebranch(root), "__tree__root__");
    int err = -1;
    char *name = NULL;

    int *adata = (int *) vkc_malloc(core, sizeof(int), "test");
    *adata = 42;
    // With flags 0 the given data pointer is stored as it is, which get_data confirms.
    vkc_treebranch *a = vkc_create_treebranch(core, root, "a", adata, 0, 0, &err, &name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(vkc_get_parent_treebranch(a), root);
    EXPECT_EQ(vkc_get_data_treebranch(a), adata);

    int *bdata = (int *) vkc_malloc(core, sizeof(int), "test");
    // The copy flag comes with a size of sizeof(int), and afterwards *bdata is expected to read
    // 42, the parent's value. The leaf flag blocks kids under b.
    vkc_treebranch *ab = vkc_create_treebranch(core, root, "a.b", bdata, VKC_TREE_COPYDATA | VKC_TREE_LEAF,
                                               sizeof(int), &err, &name);
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(*bdata, 42);
    EXPECT_EQ(vkc_get_parent_treebranch(ab), a);

    struct Case {
        const char *path;
        int err;
        const char *name;
    } cases[] = {
        {"a.b", 2, "b"}, {"x.c", 1, "x"}, {"a.b.c", 3, "c"}, {"a.x.y", 1, "x"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vkc_create_treebranch(core, root, c.path, NULL, 0, 0, &err, &name), nullptr) << c.path;
        EXPECT_EQ(err, c.err) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }

    /* many kids: the kid array grows past its first 5 slots */
    for (int i = 0; i < 12; i++) {
        char p[16];
        snprintf(p, sizeof p, "a.k%d", i);
        ASSERT_NE(vkc_create_treebranch(core, root, p, NULL, 0, 0, &err, &name), nullptr) << p;
    }
    int count = 0;
    // 13 kids are ab plus the 12 new ones, kept in the order they were made.
    vkc_treebranch **kids = vkc_get_kids_treebranch(a, &count);
    EXPECT_EQ(count, 13);
    EXPECT_EQ(kids[0], ab);
    EXPECT_STREQ(vkc_get_name_treebranch(kids[12]), "k11");

    /* a name with a byte order mark keeps it and is found without it */
    vkc_treebranch *bom = vkc_create_treebranch(core, root, "\xEF\xBB\xBFu", NULL, 0, 0, &err, &name);
    ASSERT_NE(bom, nullptr);
    EXPECT_STREQ(vkc_get_name_treebranch(bom), "\xEF\xBB\xBFu");
    // The child path "u.v" finds the parent whose name starts with a byte order mark.
    EXPECT_NE(vkc_create_treebranch(core, root, "u.v", NULL, 0, 0, &err, &name), nullptr);

    // Deactivating appends a dot to the name, so a path through "a" no longer finds it and fails
    // with error 1.
    vkc_deactivate_name_treebranch(core, a);
    EXPECT_STREQ(vkc_get_name_treebranch(a), "a.");
    EXPECT_EQ(vkc_create_treebranch(core, root, "a.d", NULL, 0, 0, &err, &name), nullptr);
    EXPECT_EQ(err, 1);

    // Releases the root and every branch under it.
    vkc_cleanup_treebranch(core, root);
}

}  // namespace
