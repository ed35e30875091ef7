/* Tests of the string unit: byte and UTF-16 strings, rings and pools, and
 * the string utilities (numbers, lists, escapes, base64, readable
 * printing).  The printf engine has its own tests (vkx_printf_test.cpp). */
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

class StringTest : public zt::CoreTest {};

using zt::raised;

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

    // A single 40000-byte write to a fresh string is expected to end at capacity 48001, above the
    // 40001 bytes that the data and its terminator need.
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
    // rewrite2 reserves ahead of need: a request for 100 gives 16384 and one for 20000 gives
    // 32768, while 40000 gives 48001, the same figure a plain 40000-byte write reaches.
    vkc_bs_rewrite2(bs, 100, 0);
    EXPECT_EQ(bs->cap, 16384u);
    vkc_bs_rewrite2(bs, 20000, 0);
    EXPECT_EQ(bs->cap, 32768u);
    vkc_bs_rewrite2(bs, 40000, 0);
    EXPECT_EQ(bs->cap, 48001u);
    vkc_bs_shutdown(bs);
    // After shutdown, factor 1.5 with a request of 100 yields exactly 101, the request plus one,
    // and a later factor-0 request for 10 takes the string back to its inline 16-unit state.
    vkc_bs_rewrite2(bs, 100, 1.5f);
    EXPECT_EQ(bs->cap, 101u);
    vkc_bs_rewrite2(bs, 10, 0);
    EXPECT_EQ(bs->buf, nullptr);
    EXPECT_EQ(bs->cap, 16u);

    /* A factor below 1 is refused; with factor 1 growth still covers the need. */
    EXPECT_EQ(raised(core, [&] { vkc_bs_rewrite2(bs, 100, 0.5f); }), 1924);
    // With factor 1 the buffer still grows enough for 50007 bytes written in two steps, so the
    // checks cover only that cap stays at least len + 1 and that the text reads back whole.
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
    // An untouched string still yields an empty C string from get_cptr, but that pointer is not
    // ibuf.
    EXPECT_NE(vkc_bs_get_cptr(a), a->ibuf); /* nothing written into the string */

    vkc_bs_puts(a, "Hello, World");
    vkc_bs_puts(a, NULL);
    vkc_bs_write(a, NULL, 5);
    vkc_bs_substr(b, a, 7, 5);
    EXPECT_STREQ(vkc_bs_get_cptr(b), "World");
    // A start equal to len with length 0 gives an empty result. A start of 13 on 12 bytes, a span
    // 8 + 5 = 13 that passes the end, and a SIZE_MAX length whose sum with the start would wrap
    // are each refused with 1924.
    vkc_bs_substr(b, a, 12, 0);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(raised(core, [&] { vkc_bs_substr(b, a, 13, 0); }), 1924);
    EXPECT_EQ(raised(core, [&] { vkc_bs_substr(b, a, 8, 5); }), 1924);
    EXPECT_EQ(raised(core, [&] { vkc_bs_substr(b, a, 1, SIZE_MAX); }), 1924);
    // Source and destination may be the same string.
    vkc_bs_substr(a, a, 0, 5);
    EXPECT_STREQ(vkc_bs_get_cptr(a), "Hello");

    vkc_bs_toupper(a);
    EXPECT_STREQ(vkc_bs_get_cptr(a), "HELLO");
    vkc_bs_tolower(a);
    vkc_bs_reverse(a);
    EXPECT_STREQ(vkc_bs_get_cptr(a), "olleh");
    vkc_bs_set(a, 0, 'O');
    EXPECT_STREQ(vkc_bs_get_cptr(a), "Olleh");
    // Indexes count from 0, so 5 is out of range for "Olleh"; error 1922's message names both the
    // index and zorv_vkc_bs_set.
    EXPECT_EQ(raised(core, [&] { vkc_bs_set(a, 5, 'x'); }), 1922);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "5"), nullptr);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "zorv_vkc_bs_set"), nullptr);

    /* Appending a string to itself, across the move to the heap. */
    vkc_bs_copy(b, a);
    // Doubling "Olleh" twice gives 20 characters and passes the inline limit on the second call,
    // so concat must read its source correctly while that same string moves to the heap.
    vkc_bs_concat(b, b);
    vkc_bs_concat(b, b);
    EXPECT_STREQ(vkc_bs_get_cptr(b), "OllehOllehOllehOlleh");
    vkc_bs *c = vkc_bs_dup(b);
    EXPECT_EQ(vkc_bs_compare(b, c), 0);
    vkc_bs_shorten(c, 3);
    EXPECT_STREQ(vkc_bs_get_cptr(c), "Oll");
    size_t cap = b->cap;
    // shrink returns the bytes it releases, cap minus 21 (20 characters plus terminator). A second
    // call finds nothing and returns 0, and putc afterwards shows a shrunk string can still grow.
    EXPECT_EQ(vkc_bs_shrink(b), cap - 21);
    EXPECT_EQ(vkc_bs_shrink(b), 0u);
    EXPECT_STREQ(vkc_bs_get_cptr(b), "OllehOllehOllehOlleh");
    vkc_bs_putc(b, '!');
    EXPECT_STREQ(vkc_bs_get_cptr(b), "OllehOllehOllehOlleh!");
    vkc_bs_delete(a);
    vkc_bs_delete(b);
    vkc_bs_delete(c);
    // delete accepts NULL.
    vkc_bs_delete(NULL);
}

TEST_F(StringTest, StringComparisons)
{
    vkc_bs *a = vkc_bs_new(core), *b = vkc_bs_new(core);
    vkc_bs_puts(a, "ab");
    vkc_bs_puts(b, "abc");
    // A proper prefix sorts first: "ab" is less than "abc".
    EXPECT_LT(vkc_bs_compare(a, b), 0);
    EXPECT_GT(vkc_bs_compare(b, a), 0);
    vkc_bs_rewrite(a);
    vkc_bs_rewrite(b);
    // These compare equal, so the embedded zero ends the comparison and 'y' and 'z' are never
    // reached.
    vkc_bs_write(a, "x\0y", 3);
    vkc_bs_write(b, "x\0z", 3);
    EXPECT_EQ(vkc_bs_compare(a, b), 0);
    vkc_bs_delete(a);
    vkc_bs_delete(b);

    // {1,1} must sort after {0xFFFF}, which rules out a plain unsigned unit-by-unit order: under
    // that order {1,1} would come first.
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
    // Unlike byte strings, 16 UTF-16 units still fit with buf null, and only the 17th unit moves
    // the string to a heap buffer of 32.
    vkc_us_boot(core, &us);
    for (unsigned i = 0; i < 16; i++) vkc_us_putc(&us, 0x4E00 + i);
    EXPECT_EQ(us.buf, nullptr);
    vkc_us_putc(&us, 0x20AC);
    ASSERT_NE(us.buf, nullptr);
    EXPECT_EQ(us.cap, 32u);
    EXPECT_EQ(vkc_us_get_cptr(&us)[16], 0x20AC);
    vkc_us *d = vkc_us_dup(&us);
    // Start 15 with length 2 takes units 15 and 16, 0x4E0F and 0x20AC. Start 16 would need 18
    // units out of 17, so it is refused with 1924.
    vkc_us_substr(d, &us, 15, 2);
    EXPECT_EQ(d->len, 2u);
    EXPECT_EQ(vkc_us_get_cptr(d)[0], 0x4E0F);
    EXPECT_EQ(raised(core, [&] { vkc_us_substr(d, &us, 16, 2); }), 1924);
    // d now has len 2, so index 2 is one past the end.
    EXPECT_EQ(raised(core, [&] { vkc_us_set(d, 2, 1); }), 1922);
    vkc_us_reverse(d);
    EXPECT_EQ(vkc_us_get_cptr(d)[0], 0x20AC);
    // Reserving 20000 units gives 32768, and writing 40000 then gives 48000, one less than the
    // byte-string figure for 40000. A factor below 1 is refused here as for byte strings.
    vkc_us_rewrite2(d, 20000, 0);
    EXPECT_EQ(d->cap, 32768u);
    std::vector<uint16_t> many(40000, 0x41);
    vkc_us_write(d, many.data(), many.size());
    EXPECT_EQ(d->cap, 48000u);
    EXPECT_EQ(raised(core, [&] { vkc_us_rewrite2(d, 10, 0.9f); }), 1924);
    // After shutdown a booted string is empty but can still be read, and its first unit is zero.
    vkc_us_shutdown(&us);
    EXPECT_EQ(us.len, 0u);
    EXPECT_EQ(vkc_us_get_cptr(&us)[0], 0);
    vkc_us_delete(d);
}

TEST_F(StringTest, RingsHandOutStringsInTurn)
{
    // A ring of 10 returns NULL from curr until next is first called. next hands out strs[1] up to
    // strs[9], then strs[0], and on the 11th call the first slot again, with len reset to 0 each
    // time even after heap text was written into it.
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
    // This slot gets a factor and heap room now; ten further calls bring the ring back round to
    // it.
    vkc_bs_rewrite2(seen[10], 1000, 2.0f);
    vkc_bs *again = NULL;
    for (int i = 0; i < 10; i++) again = vkc_bsrb_next(ring);
    EXPECT_EQ(again, seen[10]);
    EXPECT_EQ(again->buf, nullptr); /* a factor returns the string inline */
    vkc_bsrb_delete(ring);
    vkc_bsrb_delete(NULL);
    // A ring size of 0 is refused with 1924.
    EXPECT_EQ(raised(core, [&] { vkc_bsrb_new(core, 0); }), 1924);

    // In a two-slot UTF-16 ring, the third next returns the first slot again, emptied of its 'a'.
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
    // A pool of 20-byte items must hand out 2500 distinct addresses, each writable across 24
    // bytes.
    vkc_mp *pool = vkc_mp_new(core, 20);
    std::vector<void *> items;
    for (int i = 0; i < 2500; i++) {
        void *p = vkc_mp_alloc(pool);
        memset(p, 0xAB, 24); /* item size is rounded up to 24 */
        items.push_back(p);
    }
    // After sorting, unique leaves the end unchanged only if no address was handed out twice.
    std::sort(items.begin(), items.end());
    EXPECT_EQ(std::unique(items.begin(), items.end()), items.end());
    // A freed item is the next one handed back.
    vkc_mp_free(pool, items[17]);
    EXPECT_EQ(vkc_mp_alloc(pool), items[17]);
    vkc_mp_delete(pool);
    vkc_mp_delete(NULL);

    vkc_bs *pooled = vkc_bs_new(core);
    EXPECT_EQ(pooled->fromalloc, 0);
    // With disablepool set, both byte and UTF-16 strings report fromalloc 1. The pooled string is
    // deleted after the flag is cleared again, and delete handles both kinds.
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
    // mkstemp makes a unique file; closing the descriptor leaves the file for the logger to open
    // by name.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Logging goes to that file with no header, with flushing, and with class string at level 1.
    std::string opts = std::string("filename=") + path + " header=false flush classes={string=1}";
    ASSERT_EQ(raised(core, [&] { vkc_set_logg_options(core, opts.c_str()); }), 0)
        << vkc_get_errmsg(core);
    vkc_bs *bs = vkc_bs_new(core);
    // Strings created while string logging is on carry logg 1, and each write logs the whole
    // contents, so "ab" and then "abc" appear in that order.
    EXPECT_EQ(bs->logg, 1);
    vkc_bs_puts(bs, "ab");
    vkc_bs_putc(bs, 'c');
    vkc_bs_delete(bs);
    // A string set up with boot rather than new is expected to write nothing to the log.
    vkc_bs boot;
    vkc_bs_boot(core, &boot);
    vkc_bs_puts(&boot, "unlogged");
    vkc_bs_shutdown(&boot);
    // Logging is disabled before the file is read, and the file is unlinked once its text is
    // copied.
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
    // Writing SIZE_MAX - 2 bytes and reserving SIZE_MAX both fail with 1000, and "keep" survives
    // both.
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
    // The flag bits as these rows use them: 1 reads the result as unsigned, 2 gives one byte, 4
    // gives two bytes, 0x10 takes hex without a prefix, 0x20 refuses a hex prefix, 0x40 reads
    // octal. Signed ranges come out symmetric: -128 and -2147483648 are refused. Leading space, an
    // empty string, or a bare sign fails.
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
        // 0x77 marks every byte, so a write beyond the output's width can be seen.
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
        // On failure the output is expected to hold 0 within its width, not the 0x77 fill.
        EXPECT_EQ(v, ok ? c.value : 0);
        /* Only the output's own width is written. */
        int width = (c.flags & 2) ? 1 : (c.flags & 4) ? 2 : 4;
        EXPECT_EQ(out[width], 0x77);
    }
    int v = 0;
    // The length 3 limits parsing to "123".
    EXPECT_EQ(vkc_str2integer_ext(core, "123456", 3, 0, 0, &v), 1);
    EXPECT_EQ(v, 123);
}

TEST_F(StringTest, FloatParsing)
{
    // A comma is read as the decimal point, "1e" reads as 10, and "1." and "e5" fail. So do both
    // 1e301 and 1e-301, and so does "0e0".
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
        // v starts at 99, so the failure branch shows the output is reset to 0.
        double v = 99;
        EXPECT_EQ(vkc_str2double(c.text, &v), c.ok);
        if (c.ok) EXPECT_DOUBLE_EQ(v, c.value);
        else EXPECT_EQ(v, 0.0);
    }
    double v = 0;
    // Seven bytes cover the three-byte mark that DROPBOM removes plus "3.25", so "zzz" lies
    // outside the parsed length.
    EXPECT_EQ(vkc_str2double_ext(core, "\xEF\xBB\xBF" "3.25zzz", 7, VKC_STRDUP_DROPBOM, &v), 1);
    EXPECT_EQ(v, 3.25);
}

// Collects the split items, checks that a non-empty list ends with a NULL entry, and frees it
// through vkc_cleanup_stringlist. A count of -1 marks unbalanced input.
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
    // Flag 1 makes braces group words, stripping only the outer pair.
    EXPECT_EQ(split(core, "a {b c} d", NULL, 1, &n), (V{"a", "b c", "d"}));
    EXPECT_EQ(n, 3);
    split(core, "{a", NULL, 1, &n);
    EXPECT_EQ(n, -1);
    // Without flags, a leading UTF-8 mark and white space are skipped; blank or NULL text yields 0
    // items.
    EXPECT_EQ(split(core, " \xEF\xBB\xBF  one\ttwo ", NULL, 0, &n), (V{"one", "two"}));
    EXPECT_EQ(split(core, "   ", NULL, 0, &n), V{});
    EXPECT_EQ(n, 0);
    EXPECT_EQ(split(core, NULL, NULL, 0, &n), V{});
    // With "." as separator, runs of separators produce no empty items.
    EXPECT_EQ(split(core, "a.b..c", ".", 0, &n), (V{"a", "b", "c"}));
    EXPECT_EQ(split(core, "{a {b} c} {}", NULL, 1, &n), (V{"a {b} c", ""}));
    // Outside braces, a backslash escapes a brace or another backslash: "x\{y" becomes "x{y" and
    // "\\\}z" becomes "\}z".
    EXPECT_EQ(split(core, "x\\{y \\\\\\}z", NULL, 1, &n), (V{"x{y", "\\}z"}));
    EXPECT_EQ(split(core, "{a \\{ b}", NULL, 1, &n), (V{"a { b"}));
    EXPECT_EQ(split(core, "{{a \\{ b}}", NULL, 1, &n), (V{"{a \\{ b}"}));
    // Flag 2 groups on double quotes; a backslash before a quote yields the quote, while "a\b"
    // keeps its backslash.
    EXPECT_EQ(split(core, "a\\b \"c d\" \\\"e", NULL, 2, &n), (V{"a\\b", "c d", "\"e"}));
    split(core, "\"open", NULL, 2, &n);
    EXPECT_EQ(n, -1);
    // Flag 4 puts the three-byte mark before each item holding bytes above 0x7F, and an item that
    // already starts with the mark keeps just one.
    EXPECT_EQ(split(core, "abc d\xC3\xA9 \xEF\xBB\xBF\xC3\xA9", NULL, 4, &n),
              (V{"abc", "\xEF\xBB\xBF" "d\xC3\xA9", "\xEF\xBB\xBF\xC3\xA9"}));
    // A NULL list pointer still returns the item count.
    EXPECT_EQ(vkc_split_stringlist(core, "a b c", NULL, 0, NULL), 3);
}

TEST_F(StringTest, BackslashEscapes)
{
    // Error rows: \x needs two hex digits, octal needs three digits and must fit in a byte, and an
    // unknown letter or a trailing backslash fails. The message quotes the sequence, at most \x
    // plus two characters, as "\xzz" shows.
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
        // The fourth argument is 3 for byte text here and 7 for the UTF-16 text below; the last
        // argument 0 makes errors return -1 with errnum set.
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
            // With the last argument 1 the same error is raised instead of returned.
            EXPECT_EQ(raised(core, [&] { vkc_subst_backslash(core, again, len, 3, 0, 0, NULL, 1); }),
                      c.err);
        }
    }
    /* Stop character: the buffer stays unchanged. */
    char sbuf[] = "ab\\x2Ccd,e";
    size_t pos = 0;
    // The escape \x2C yields ',' and counts as the stop: 2 bytes precede it, and pos is 5, the
    // escape's last source character.
    EXPECT_EQ(vkc_subst_backslash(core, sbuf, strlen(sbuf), 3, 0, ',', &pos, 0), 2);
    EXPECT_EQ(pos, 5u);
    EXPECT_STREQ(sbuf, "ab\\x2Ccd,e");
    // When the stop character never appears, the result is 10, the full source length.
    EXPECT_EQ(vkc_subst_backslash(core, sbuf, strlen(sbuf), 3, 0, ';', &pos, 0), 10);

    /* UTF-16 units, host order and swapped. */
    uint16_t u[] = {'a', '\\', 'n', 0x4E00, '\\', '1', '0', '1', 0};
    // Lengths are in bytes: 8 units shrink to 4 because "\n" and "\101" each become one unit, and
    // a zero unit follows.
    int64_t r = vkc_subst_backslash(core, (char *)u, 8 * 2, 7, 0, 0, NULL, 0);
    ASSERT_EQ(r, 4 * 2);
    EXPECT_EQ(u[0], 'a');
    EXPECT_EQ(u[1], '\n');
    EXPECT_EQ(u[2], 0x4E00);
    EXPECT_EQ(u[3], 'A');
    EXPECT_EQ(u[4], 0);
    uint16_t s[] = {0x5C00, 0x7400, 0};
    // Flag 0x800000 reads and writes the units byte-swapped, so the swapped backslash and 't'
    // become a swapped tab, 2 bytes long.
    EXPECT_EQ(vkc_subst_backslash(core, (char *)s, 4, 7, 0x800000, 0, NULL, 0), 2);
    EXPECT_EQ(s[0], 0x0900);
    uint16_t bad[] = {'\\', 0x4E00, 0};
    // A backslash before a non-ASCII unit fails with 1576, and the message names the unit as
    // U+4E00.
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
    // The output depends on core flags: with unicaplang set, text is taken as UTF-8 or, when n is
    // given, as UTF-16 converted to UTF-8.
    char *r = vkc_strprint_utf8(core, "\xC2\x85", 0, 0, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "\xC2\\205"); /* no UTF-8 API: readable */
    core->unicaplang = 1;
    r = vkc_strprint_utf8(core, "caf\xC3\xA9", 0, 0, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "caf\xC3\xA9");
    const uint16_t w[] = {'c', 0xE9, 0x20AC};
    r = vkc_strprint_utf8(core, (const char *)w, 6, 0, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "c\xC3\xA9\xE2\x82\xAC");
    // With UTF-16 input the limit counts characters: 2 keeps "c" only.
    r = vkc_strprint_utf8(core, (const char *)w, 6, 2, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "c...");
    core->unicaplang = 0;
    core->utf8api = 1;
    // With utf8api set, a limit of 4 keeps the first three-byte character and never splits the
    // second.
    r = vkc_strprint_utf8(core, "\xE2\x82\xAC\xE2\x82\xAC", 0, 4, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "\xE2\x82\xAC...");
    // An invalid sequence falls back to octal escapes, while the valid "\xC2\x85" passes through.
    r = vkc_strprint_utf8(core, "bad\x85", 0, 0, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "bad\\205");
    r = vkc_strprint_utf8(core, "\xC2\x85", 0, 0, VKC_STRFORM_UTF8);
    EXPECT_STREQ(r, "\xC2\x85");
    core->utf8api = 0;
    EXPECT_TRUE(vkc_logg_isprint('a'));
    // 127 and 159 count as not printable, while 160 does.
    EXPECT_FALSE(vkc_logg_isprint(127));
    EXPECT_FALSE(vkc_logg_isprint(159));
    EXPECT_TRUE(vkc_logg_isprint(160));
}

TEST_F(StringTest, CopiesAndLengths)
{
    char *s = vkc_strdup(core, "abc");
    EXPECT_STREQ(s, "abc");
    // The copy is expected to carry a second zero byte after the terminator.
    EXPECT_EQ(s[4], 0);
    vkc_free(core, s);
    EXPECT_EQ(vkc_strdup(core, NULL), nullptr);
    s = vkc_strdup2(core, "abcdef", 2);
    EXPECT_STREQ(s, "ab");
    vkc_free(core, s);

    std::string t300(300, 't');
    // MAX256 cuts the copy to 256 bytes. DROPBOM and ADDBOM remove or add the leading mark, TMP
    // results go back through vkc_free_tmp, and strdup_withbom keeps an existing mark without
    // doubling it.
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
    // After FE FF the length runs to the two-byte zero unit: 6 bytes, the mark plus two units, and
    // the copy keeps all 8.
    EXPECT_EQ(vkc_strlen(u16), 6u);
    s = vkc_strdup_ext(core, u16, 0);
    EXPECT_EQ(memcmp(s, u16, 8), 0);
    vkc_free(core, s);
    EXPECT_EQ(vkc_wstrlen("A\0B\0\0\0"), 4u);
    /* Outside text: bounded by its real size even without a terminator. */
    char *outside = (char *)malloc(5);
    memcpy(outside, "\xFE\xFF\x00" "A\x00", 5);
    // strlen_n never passes its limit: the five-byte UTF-16 buffer counts 4, whole units only, and
    // "abcde" counts 5 with no terminator.
    EXPECT_EQ(vkc_strlen_n(outside, 5), 4u);
    memcpy(outside, "abcde", 5);
    EXPECT_EQ(vkc_strlen_n(outside, 5), 5u);
    free(outside);
    EXPECT_EQ(vkc_strlen_n("ab", 10), 2u);

    unsigned char pas[] = {3, 'x', 'y', 'z', 'w'};
    char dst[8];
    // The first byte gives the length, so 'w' is never copied.
    EXPECT_EQ(vkc_convert_pascal_str(pas, dst), 3u);
    EXPECT_STREQ(dst, "xyz");

    // Each byte becomes two uppercase hex digits; a length of 0 measures the input itself, and a
    // prefix such as "\x" goes before each byte.
    s = vkc_str2hexstr(core, "\x0a\xff", 2, NULL, 0);
    EXPECT_STREQ(s, "0AFF");
    vkc_free(core, s);
    s = vkc_str2hexstr(core, "AB", 0, "\\x", VKC_STRDUP_TMP);
    EXPECT_STREQ(s, "\\x41\\x42");
    vkc_free_tmp(core, s);

    char *heap = vkc_strdup(core, "ring text");
    // The length 4 keeps "ring"; a NULL string gives NULL.
    char *ring = vkc_insert_ringstring(core, heap, 4);
    EXPECT_STREQ(ring, "ring");
    EXPECT_EQ(vkc_insert_ringstring(core, NULL, 3), nullptr);
}

TEST_F(StringTest, ComparisonsAndSearches)
{
    // NULL sorts before every string, "" included; two NULLs or the same pointer compare equal.
    EXPECT_LT(vkc_stricmp(NULL, ""), 0);
    EXPECT_GT(vkc_stricmp("", NULL), 0);
    const char *same = "x";
    EXPECT_EQ(vkc_stricmp(same, same), 0);
    EXPECT_EQ(vkc_stricmp(NULL, NULL), 0);
    EXPECT_EQ(vkc_stricmp("HeLLo", "hello"), 0);
    // The _a form returns the difference of the lowercased bytes, 'a' - 'b'.
    EXPECT_EQ(vkc_stricmp_a("a", "B"), 'a' - 'b');
    EXPECT_EQ(vkc_stricmp("\xC4", "\xE4"), 0xC4 - 0xE4); /* no folding beyond ASCII */
    EXPECT_EQ(vkc_strincmp("abcX", "ABCy", 3), 0);
    EXPECT_NE(vkc_strincmp_a("abcX", "ABCy", 4), 0);
    EXPECT_LT(vkc_strcmp(NULL, "a"), 0);
    // utf8_strcmp ignores a leading mark; with 0, wstrcmp runs to the zero unit, and the shorter
    // string sorts first.
    EXPECT_EQ(vkc_utf8_strcmp("\xEF\xBB\xBF" "abc", "abc"), 0);
    EXPECT_EQ(vkc_wstrcmp("A\0B\0\0\0", "A\0B\0\0\0", 0), 0);
    EXPECT_LT(vkc_wstrcmp("A\0\0\0", "A\0B\0\0\0", 0), 0);
    // Case-insensitive searches return pointers into the text; an empty needle matches at the
    // start.
    EXPECT_STREQ(vkc_strichr_a("abCd", 'c'), "Cd");
    EXPECT_EQ(vkc_strichr_a("abcd", 'x'), nullptr);
    EXPECT_STREQ(vkc_stristr_a("Hello World", "WORLD"), "World");
    EXPECT_STREQ(vkc_stristr_a("abc", ""), "abc");
    EXPECT_EQ(vkc_stristr_a("abc", "abcd"), nullptr);
    // Counts the leading run drawn from the set: "aab" is 3; NULL gives 0.
    EXPECT_EQ(vkc_strspn("aabxa", "ab"), 3u);
    EXPECT_EQ(vkc_strspn(NULL, "ab"), 0u);
}

TEST_F(StringTest, InPlaceEdits)
{
    char a[] = "  text \t\n";
    // strtrim drops trailing white space only; str2trim then also removes the leading spaces.
    EXPECT_STREQ(vkc_strtrim(a), "  text");
    EXPECT_STREQ(vkc_str2trim(a), "text");
    char b[] = "ab\xEF\xBF\xBD\xEF\xBF\xBD";
    // Trailing EF BF BD sequences are cut, but a string made of just one is kept.
    EXPECT_STREQ(vkc_strtrim_replstr_utf8(b), "ab");
    char b2[] = "\xEF\xBF\xBD";
    EXPECT_STREQ(vkc_strtrim_replstr_utf8(b2), "\xEF\xBF\xBD");
    char c[] = "MiXeD 1";
    EXPECT_STREQ(vkc_strtoupper(c), "MIXED 1");
    EXPECT_STREQ(vkc_strtolower(c), "mixed 1");
    char d[] = "a\xEF\xBB\xBF" "b\xEF\xBB\xBF";
    // Mode 0 gathers every inner mark into one at the front, giving 5 bytes; mode 1 removes them
    // all, leaving 2.
    EXPECT_EQ(vkc_move_utf8bom(d, 0, 0), 5u);
    EXPECT_STREQ(d, "\xEF\xBB\xBF" "ab");
    char e[] = "a\xEF\xBB\xBF" "b";
    EXPECT_EQ(vkc_move_utf8bom(e, 0, 1), 2u);
    EXPECT_STREQ(e, "ab");
    char f[] = "\x01\x02\x03\x04\x05";
    // With NULL as target each byte pair is swapped in place, and the odd fifth byte stays.
    vkc_swap_bytes2(f, 5, NULL);
    EXPECT_EQ(memcmp(f, "\x02\x01\x04\x03\x05", 5), 0);
    char g[4];
    // Each four-byte group is reversed into g: 02 01 04 03 becomes 03 04 01 02.
    vkc_swap_bytes4(f, 4, g);
    EXPECT_EQ(memcmp(g, "\x03\x04\x01\x02", 4), 0);
    char w[16];
    // Mode 0 writes high-byte-first two-byte units and returns the character count.
    EXPECT_EQ(vkc_inflate_ascii("AB", 0, w, 8), 2u);
    EXPECT_EQ(memcmp(w, "\0A\0B", 4), 0);
    // Mode 2 writes four-byte low-byte-first units when the last argument is 10; with 7 it writes
    // two-byte units.
    vkc_inflate_ascii("AB", 2, w, 10);
    EXPECT_EQ(memcmp(w, "A\0\0\0B\0\0\0", 8), 0);
    vkc_inflate_ascii("AB", 2, w, 7);
    EXPECT_EQ(memcmp(w, "A\0B\0", 4), 0);
    char word[5];
    // The high byte comes first, so 0x6D becomes 'm', followed by a terminator.
    vkc_code2word(0x6D6E7472, word);
    EXPECT_STREQ(word, "mntr");
    // The count limits the digits read, and -1 reads to the end; any non-hex digit within the
    // count gives 0.
    EXPECT_EQ(vkc_hex2bin_a("1f", 1), 31);
    EXPECT_EQ(vkc_hex2bin_a("A", -1), 10);
    EXPECT_EQ(vkc_hex2bin_a("g1", 1), 0);
    EXPECT_EQ(vkc_hex2bin_a("F-x", 2), 0);
}

TEST_F(StringTest, Base64)
{
    // Padding is optional and white space is skipped; a single leftover character adds nothing.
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
        // Asks for at least one byte so the empty case never allocates zero bytes.
        char *in = (char *)malloc(n ? n : 1);
        memcpy(in, c.in, n);
        unsigned char *out = NULL;
        // The decoded buffer comes from core, ends with a zero byte, and is freed with vkc_free.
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
    // The pattern must match the whole text; '*' matches any run, and an empty pattern matches
    // nothing.
    for (auto &c : m) EXPECT_EQ(vkc_match_string(core, c.text, c.pattern), c.match) << c.pattern;

    const char *names[] = {"a", "home"};
    const char *values[] = {"$a$a", "/usr"};
    int out[2];
    // A name ends at a character from " /", and "$$" gives one '$'. On success out holds -1 and 0.
    char *r = vkc_substitute_variables(core, "x $a y $home/z $$ end", '$', " /", names, values, 2, out);
    EXPECT_STREQ(r, "x $a$a y /usr/z $ end"); /* inserted values are not scanned again */
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], 0);
    // An unknown name cuts the result before its '$' and reports the offset 3 and the length 5 of
    // "$nope".
    r = vkc_substitute_variables(core, "ok $nope rest", '$', " ", names, values, 2, out);
    EXPECT_STREQ(r, "ok ");
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 5);
}

}  // namespace
