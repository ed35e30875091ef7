/* Tests of digest feeding (byte form checked against python3 hashlib), the
 * two deflate set-ups (streams restored by python3 zlib) and random bytes. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vkc.h"
#include "core_fixture.h"
#include "test_support.h"

namespace {

using zt::raised;

// system() returns 0 only when python3 starts and both modules import; its output is thrown away,
// so the check prints nothing.
bool have_python() { return system("python3 -c 'import hashlib, zlib' >/dev/null 2>&1") == 0; }

// Writes two lowercase hex digits per byte, the form that bytes.fromhex reads and hexdigest
// prints. For example, bytes {0x0a, 0xff} give "0aff".
std::string hexstr(const unsigned char *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Gathers everything the command writes to stdout and strips trailing newlines and carriage
// returns, so a one-line answer compares directly. If popen fails, the result is an empty string.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

/* MD5 of each byte sequence given in hex, computed by one python3 run. */
std::vector<std::string> py_md5_many(const std::vector<std::string> &hexes)
{
    std::string list;
    for (const std::string &h : hexes) list += "'" + h + "',";
    // Each hex string goes inside single quotes within the double-quoted script, and the escaped
    // newline separates the import from the loop. The trailing comma is legal in a Python list.
    std::string out = run("python3 -c \"import hashlib\nfor h in [" + list +
                          "]: print(hashlib.md5(bytes.fromhex(h)).hexdigest())\"");
    std::vector<std::string> res;
    size_t pos = 0;
    // Splits the output at newlines into at most one answer per input. The last line has no
    // newline left after run(), so it ends at out.size().
    while (pos <= out.size() && res.size() < hexes.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        res.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // Pads with empty strings if python printed fewer lines, so want[i] stays in range and a
    // shortfall shows up as a failed comparison.
    res.resize(hexes.size());
    return res;
}

std::string py_md5(const std::string &hex) { return py_md5_many({hex})[0]; }

std::string final_hex(MD5_CTX *ctx)
{
    unsigned char d[16];
    MD5_Final(d, ctx);
    return hexstr(d, 16);
}

class Md5Test : public zt::CoreTest {};

TEST_F(Md5Test, TypedValuesFeedFixedBytes)
{
    if (!have_python()) GTEST_SKIP() << "python3 with hashlib not available";
    // Each case pairs a feeding function with the exact bytes it should feed; comparing digests
    // checks those bytes. In the expected bytes, integers appear as 4-byte big-endian values.
    // Scalars appear as value times 10000 with the fraction dropped: 2.5 gives 25000 = 0x61a8,
    // 0.00005 gives 0.5 and then 0, and -1.23456 gives -12345.
    struct Case {
        const char *what;
        void (*feed)(vkc_core *, MD5_CTX *);
        const char *bytes;
    } cases[] = {
        {"uint32 1", [](vkc_core *, MD5_CTX *c) { vkc_hash_uint32(1, c); }, "00000001"},
        {"uint32 0xA1B2C3D4", [](vkc_core *, MD5_CTX *c) { vkc_hash_uint32(0xA1B2C3D4u, c); },
         "a1b2c3d4"},
        {"boolean 1", [](vkc_core *, MD5_CTX *c) { vkc_hash_boolean(1, c); }, "00000001"},
        {"boolean -1", [](vkc_core *, MD5_CTX *c) { vkc_hash_boolean(-1, c); }, "ffffffff"},
        {"scalar 0.00005", [](vkc_core *, MD5_CTX *c) { vkc_hash_scalar(c, 0.00005); }, "00000000"},
        {"scalar -1.23456", [](vkc_core *, MD5_CTX *c) { vkc_hash_scalar(c, -1.23456); },
         "ffffcfc7"}, /* -12345 */
        {"scalar 2.5", [](vkc_core *, MD5_CTX *c) { vkc_hash_scalar(c, 2.5); }, "000061a8"},
        {"string", [](vkc_core *k, MD5_CTX *c) { vkc_hash_native_string(k, "abc", c); }, "616263"},
        {"digest",
         [](vkc_core *, MD5_CTX *c) {
             unsigned char d[16];
             // With i * 17, i = 0 gives 0x00, i = 1 gives 0x11 and i = 15 gives 0xff. The expected
             // bytes show the digest is fed as its 16 raw bytes.
             for (int i = 0; i < 16; i++) d[i] = (unsigned char)(i * 17);
             vkc_hash_digest(d, c);
         },
         "00112233445566778899aabbccddeeff"},
        {"sequence",
         [](vkc_core *k, MD5_CTX *c) {
             // The three values are fed back to back with no length or separator: 00000007, then
             // 78 for 'x' with no terminator, then 00000000.
             vkc_hash_uint32(7, c);
             vkc_hash_native_string(k, "x", c);
             vkc_hash_boolean(0, c);
         },
         "0000000778" "00000000"},
    };
    std::vector<std::string> hexes;
    for (const Case &tc : cases) hexes.push_back(tc.bytes);
    // A single python3 run produces the digests for all cases.
    std::vector<std::string> want = py_md5_many(hexes);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        MD5_CTX ctx;
        MD5_Init(&ctx);
        cases[i].feed(core, &ctx);
        EXPECT_EQ(final_hex(&ctx), want[i]) << cases[i].what;
    }
}

TEST_F(Md5Test, FileContents)
{
    if (!have_python()) GTEST_SKIP() << "python3 with hashlib not available";
    /* 3000 bytes: three pieces of 1024 bytes or less */
    std::vector<unsigned char> data(3000);
    // The value is truncated to a byte, so the pattern repeats every 256 bytes: i = 0 gives 3 and
    // i = 1 gives 10.
    for (size_t i = 0; i < data.size(); i++) data[i] = (unsigned char)(i * 7 + 3);
    vkc_file *fp = vkc_fopen(core, "mem", "", data.data(), data.size(), VKC_FILE_READ);
    ASSERT_NE(fp, nullptr);
    // The stream starts at offset 100, yet the expected digest covers all 3000 bytes. Hashing
    // therefore reads from the start, and the position is 0 afterwards.
    vkc_fseek(fp, 100, SEEK_SET);
    MD5_CTX ctx;
    MD5_Init(&ctx);
    vkc_hash_file_contents(core, fp, &ctx);
    EXPECT_EQ(final_hex(&ctx), py_md5(hexstr(data.data(), data.size())));
    EXPECT_EQ(vkc_ftell(fp), 0);
    vkc_fclose(fp);

    /* an empty disk file feeds nothing and stays at 0 */
    char name[] = "/tmp/vkx_md5_testXXXXXX";
    // mkstemp creates an empty file under a unique name; only the name is needed, so the
    // descriptor is closed at once.
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    fp = vkc_fopen(core, name, "", NULL, 0, VKC_FILE_READ | VKC_FILE_BINARY);
    ASSERT_NE(fp, nullptr);
    MD5_Init(&ctx);
    vkc_hash_file_contents(core, fp, &ctx);
    EXPECT_EQ(final_hex(&ctx), py_md5(""));
    EXPECT_EQ(vkc_ftell(fp), 0);
    vkc_fclose(fp);
    unlink(name);
}

TEST_F(Md5Test, DeflateSetUpsRestoredByPythonZlib)
{
    if (!have_python()) GTEST_SKIP() << "python3 with zlib not available";
    std::string text;
    // 2000 lines whose numbers cycle through 0 to 100, giving input long and repetitive enough to
    // compress.
    for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i * 37 % 101) + " of the text\n";
    // zlib.decompress with default settings expects a zlib header, so both set-ups must produce
    // one.
    for (int mode = 0; mode <= 1; mode++) {
        z_stream zs;
        vkc_gz_stream_init(core, &zs);
        EXPECT_EQ(zs.opaque, (voidpf)core);
        EXPECT_EQ(zs.next_in, nullptr);
        EXPECT_EQ(zs.avail_out, 0u);
        ASSERT_EQ(raised(core, [&] { vkc_gz_deflate_init(core, &zs, mode, 6); }), 0);
        // The output buffer exceeds the input by 1024 bytes, so a single Z_FINISH call can finish
        // the stream.
        std::vector<unsigned char> out(text.size() + 1024);
        zs.next_in = (Bytef *)text.data();
        zs.avail_in = (uInt)text.size();
        zs.next_out = out.data();
        zs.avail_out = (uInt)out.size();
        ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        size_t n = out.size() - zs.avail_out;
        deflateEnd(&zs);

        char name[] = "/tmp/vkx_gz_testXXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, out.data(), n), (ssize_t)n);
        close(fd);
        std::string restored =
            run(std::string("python3 -c \"import zlib,sys; sys.stdout.write(zlib.decompress(open('") +
                name + "','rb').read()).decode())\"");
        unlink(name);
        text.pop_back(); /* run() strips the final newline */
        EXPECT_EQ(restored, text) << "mode " << mode;
        text.push_back('\n');
    }
}

TEST_F(Md5Test, DeflateBadModeAndAllocator)
{
    z_stream zs;
    vkc_gz_stream_init(core, &zs);
    // A mode outside 0 and 1 raises 1926, while a level zlib rejects, such as 42, raises 1050.
    EXPECT_EQ(raised(core, [&] { vkc_gz_deflate_init(core, &zs, 2, 6); }), 1926);
    /* a bad level is a zlib failure */
    vkc_gz_stream_init(core, &zs);
    EXPECT_EQ(raised(core, [&] { vkc_gz_deflate_init(core, &zs, 1, 42); }), 1050);
    /* the allocator hands NULL back for overflowing requests */
    EXPECT_EQ(vkc_gz_alloc(core, 0, 10), nullptr);
    void *p = vkc_gz_alloc(core, 10, 10);
    ASSERT_NE(p, nullptr);
    vkc_gz_free(core, p);
}

TEST_F(Md5Test, RandomBytes)
{
    // Both buffers start zeroed, so the check against zero fails if the generator writes nothing.
    // Two equal 32-byte draws are vanishingly unlikely.
    unsigned char a[32] = {0}, b[32] = {0};
    ASSERT_EQ(raised(core, [&] { vkc_gen_rand(core, a, sizeof a); }), 0);
    ASSERT_EQ(raised(core, [&] { vkc_gen_rand(core, b, sizeof b); }), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    unsigned char zero[32] = {0};
    EXPECT_NE(memcmp(a, zero, sizeof a), 0);
    /* 2^31 bytes or more: refused before the generator is called */
    EXPECT_EQ(raised(core, [&] { vkc_gen_rand(core, a, (size_t)1 << 31); }), 1901);
}

} // namespace
