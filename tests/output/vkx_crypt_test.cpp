/* Tests of PDF encryption: RC4 and AES strings and streams against `openssl
 * enc`; the standard security handler against documents encrypted by qpdf
 * (file keys against `qpdf --show-encryption-key`, owner access against
 * qpdf's verdict); documents encrypted by this handler opened by qpdf;
 * password conversions with SASLprep (strict and without the bidi check);
 * decryption edge cases, key callbacks, the recipient list and the /Encrypt
 * dictionary text. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/md5.h>

#include "vkc.h"
#include "pdf_fixture.h"
#include "test_support.h"
#include "vkx_crypt.h"
#include "vkx_output.h"

namespace {

using zt::error_of;
using zt::have_tool;
using zt::quote;
using zt::run;

// Byte buffers for plain text, cipher text, keys and IVs; EXPECT_EQ on two of them prints both
// sides when they differ.
typedef std::vector<unsigned char> Bytes;

// Lower-case hexadecimal, two digits per byte with the high nibble first, so 0xA7 gives "a7". Keys
// and IVs reach openssl's command line in this form, and keys are compared with the lines qpdf
// prints.
std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Turns qpdf's <...> strings back into bytes by reading two digits at a time with strtol. A
// trailing odd digit is dropped, so "a7b" gives the single byte 0xA7.
Bytes unhex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((unsigned char) strtol(h.substr(i, 2).c_str(), NULL, 16));
    return b;
}

void write_file(const std::string &path, const void *data, size_t n)
{
    // Binary mode keeps every byte as given. The stream closes when f leaves scope, which happens
    // before any external tool opens the file.
    std::ofstream f(path, std::ios::binary);
    f.write((const char *) data, (std::streamsize) n);
}

/* The scratch folder, made on first use and removed when the program ends. */
std::string tmpdir()
{
    // A function-local static is built on the first call and destroyed at program exit, so every
    // helper that shares scratch files sees the same folder.
    static zt::TempDir dir("vkx_crypt_test_");
    return dir.path;
}

/* `openssl enc` over data with a cipher, key and optional IV. */
Bytes openssl_enc(const std::string &cipher, const Bytes &key, const Bytes *iv, const Bytes &data,
                  bool decrypt = false, bool nopad = false)
{
    // Every call reuses the same two file names, so calls must not overlap, and each call
    // overwrites the previous input and output.
    std::string in = tmpdir() + "/enc_in", out = tmpdir() + "/enc_out";
    write_file(in, data.data(), data.size());
    // -nosalt with -K hands openssl a raw key and skips password derivation, so its output can be
    // compared byte for byte. The legacy provider is loaded too because OpenSSL 3 keeps RC4 there.
    std::string cmd = "openssl enc " + std::string(decrypt ? "-d " : "") + "-" + cipher +
                      " -provider legacy -provider default -nosalt -K " + hex(key.data(), key.size());
    if (iv != NULL) cmd += " -iv " + hex(iv->data(), iv->size());
    if (nopad) cmd += " -nopad";
    cmd += " -in " + in + " -out " + out + " 2>/dev/null";
    int rc = system(cmd.c_str());
    Bytes r;
    // A failing command returns an empty buffer instead of stale output, so comparing it with any
    // non-empty expectation fails visibly.
    if (rc != 0) return r;
    std::ifstream f(out, std::ios::binary);
    r.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return r;
}

Bytes sample(size_t n, unsigned seed = 1)
{
    Bytes b(n);
    // Byte i is (131·i + 17·seed + i/8) mod 256. For seed 1, byte 0 is 17, byte 1 is 148, and byte
    // 8 is 1048 + 17 + 1 = 1066, which is 42 mod 256. Different seeds give distinct data, keys and
    // IVs from one helper.
    for (size_t i = 0; i < n; i++) b[i] = (unsigned char) ((i * 131 + seed * 17 + (i >> 3)) & 0xFF);
    return b;
}

// Each test gets a fresh core and one crypt context. All helpers below run through that single
// context, so any begin call replaces whatever encryption or decryption was in progress.
class Crypt : public ::testing::Test {
protected:
    vkc_core *core = NULL;
    vkc_cryptctx *ctx = NULL;
    void SetUp() override
    {
        core = zt::new_core();
        ASSERT_NE(core, nullptr);
        ctx = vkc_cryptctx_new(core);
    }
    void TearDown() override
    {
        vkc_cryptctx_delete(ctx);
        vkc_delete_core(core);
    }
    // Builds a file-key record without the password handler. All 32 key bytes are filled whatever
    // keylen says, as 0xA0 + 7i truncated to a byte: 0xA0, 0xA7, and so on up to 0x79 at i = 31.
    // encrypt_id is -1, the value the handler's own records carry according to the later
    // assertions.
    vkc_cryptdata data(int algorithm, int keylen, int efonly = 0)
    {
        vkc_cryptdata cd;
        memset(&cd, 0, sizeof cd);
        cd.algorithm = algorithm;
        cd.keylen = keylen;
        for (int i = 0; i < 32; i++) cd.key[i] = (unsigned char) (0xA0 + i * 7);
        cd.efonly = efonly;
        cd.encrypt_id = -1;
        return cd;
    }
    /* Encrypts data in pieces of the given sizes (cycled); returns the
     * prefix (IV) followed by the cipher text. */
    Bytes encrypt(const vkc_cryptdata &cd, int64_t obj, int gen, const Bytes &plain,
                  std::vector<size_t> pieces = {})
    {
        // The 64 spare bytes cover the 16-byte AES IV plus up to 16 bytes of padding.
        Bytes out(plain.size() + 64);
        unsigned char *o = out.data();
        // The return value is the number of prefix bytes written at o (16 for AES, as the size
        // test shows), and it becomes the write position.
        int64_t pos = vkc_begin_encrypt(ctx, &cd, obj, gen, o);
        size_t off = 0, k = 0;
        // Without piece sizes, the whole input goes in one call. The 1 pushed for empty input only
        // keeps the list non-empty; the loop then does not run.
        if (pieces.empty()) pieces.push_back(plain.size() > 0 ? plain.size() : 1);
        while (off < plain.size()) {
            // Sizes are taken in a cycle and the last one is clipped. For example, 20 bytes with
            // {7, 1, 33, 16, 5} go in as 7, then 1, then 12.
            size_t n = pieces[k++ % pieces.size()];
            if (n > plain.size() - off) n = plain.size() - off;
            pos += vkc_encrypt(ctx, (int64_t) n, plain.data() + off, o + pos);
            off += n;
        }
        // End flushes whatever the cipher still holds (for AES, the partial block plus padding)
        // and returns how many bytes it wrote.
        pos += vkc_end_encrypt(ctx, o + pos);
        out.resize((size_t) pos);
        return out;
    }
    Bytes decrypt(const vkc_cryptdata &cd, int64_t obj, int gen, const Bytes &enc)
    {
        Bytes out(enc.size());
        // Begin returns how many leading bytes it consumed as prefix, so only the rest is
        // decrypted. out starts at the input size and is cut to the count vkc_decrypt returns.
        int skip = vkc_begin_decrypt(ctx, &cd, obj, gen, enc.data(), (int64_t) enc.size());
        int64_t n = vkc_decrypt(ctx, (int64_t) enc.size() - skip, enc.data() + skip, out.data(), 1);
        out.resize((size_t) n);
        return out;
    }
    Bytes object_key(const vkc_cryptdata &cd, int64_t obj, int gen)
    {
        Bytes k(16);
        // Only 16 bytes are reserved, the MD5 digest length that the ObjectKeys test compares
        // against. The 32-byte keys are taken straight from cd.key instead.
        vkc_begin_crypt(ctx, &cd, obj, gen, k.data());
        return k;
    }
};

/* ===================================================================== */
/* Ciphers                                                                 */
/* ===================================================================== */

TEST_F(Crypt, Rc4KeyStreamEqualsOpenssl)
{
    if (!have_tool("openssl")) GTEST_SKIP() << "openssl not installed";
    Bytes plain = sample(1000);
    struct {
        const char *cipher;
        size_t keylen;
    } cases[] = {{"rc4-40", 5}, {"rc4", 16}};
    // rc4-40 is compared with a 5-byte key and plain rc4 with a 16-byte key.
    for (auto &c : cases) {
        Bytes key = sample(c.keylen, 3);
        vkc_arc4_state st;
        Bytes out(plain.size());
        vkc_ARC4_set_key(&st, (int) c.keylen, key.data());
        // The data goes in as 300 bytes and then the remaining 700. Matching openssl's single pass
        // shows the key stream carries on across calls on the same state.
        vkc_ARC4(&st, 300, plain.data(), out.data());
        vkc_ARC4(&st, plain.size() - 300, plain.data() + 300, out.data() + 300);
        EXPECT_EQ(out, openssl_enc(c.cipher, key, NULL, plain)) << c.cipher;
    }
}

TEST_F(Crypt, ObjectStringsAndStreamsEqualOpenssl)
{
    if (!have_tool("openssl")) GTEST_SKIP() << "openssl not installed";
    struct {
        int algorithm;
        int keylen;
        const char *cipher;
    } cases[] = {{2, 16, "rc4"}, {3, 16, "rc4"}, {4, 16, "aes-128-cbc"}, {6, 16, "aes-128-cbc"},
                 {9, 32, "aes-256-cbc"}, {11, 32, "aes-256-cbc"}};
    const size_t lengths[] = {0, 1, 15, 16, 17, 100, 4099};
    for (auto &c : cases) {
        vkc_cryptdata cd = data(c.algorithm, c.keylen);
        bool aes = vkc_is_aes(&cd) != 0;
        // AES-256 records use the file key for every object, so openssl gets cd.key directly. The
        // other algorithms need the per-object key for object 12, generation 3.
        Bytes key = c.keylen == 32 ? Bytes(cd.key, cd.key + 32) : object_key(cd, 12, 3);
        for (size_t len : lengths) {
            Bytes plain = sample(len, (unsigned) len);
            /* a string in one piece, a stream in uneven pieces */
            for (int stream = 0; stream < 2; stream++) {
                Bytes enc = stream ? encrypt(cd, 12, 3, plain, {7, 1, 33, 16, 5})
                                   : encrypt(cd, 12, 3, plain);
                SCOPED_TRACE(std::string(c.cipher) + " algorithm " + std::to_string(c.algorithm) +
                             " length " + std::to_string(len) + (stream ? " stream" : " string"));
                if (aes) {
                    // For AES, the output must be exactly the size vkc_compute_aes_size predicts.
                    // Its first 16 bytes are then given to openssl as the IV, so openssl's padded
                    // cipher text must equal the remainder.
                    ASSERT_EQ((int64_t) enc.size(), vkc_compute_aes_size(core, (int64_t) len));
                    Bytes iv(enc.begin(), enc.begin() + 16);
                    Bytes body(enc.begin() + 16, enc.end());
                    EXPECT_EQ(body, openssl_enc(c.cipher, key, &iv, plain));
                } else if (len > 0) {
                    EXPECT_EQ(enc, openssl_enc(c.cipher, key, NULL, plain));
                } else {
                    EXPECT_TRUE(enc.empty());
                }
                // Both the one-piece string and the uneven-piece stream must decrypt back through
                // the one-call helper.
                EXPECT_EQ(decrypt(cd, 12, 3, enc), plain);
            }
        }
    }
}

TEST_F(Crypt, ObjectKeys)
{
    /* RC4 keys: min(n + 5, 16) bytes of MD5(file key, number, generation) */
    for (int n : {5, 11, 16}) {
        vkc_cryptdata cd = data(2, n);
        unsigned char in[32], digest[16];
        memcpy(in, cd.key, (size_t) n);
        // The MD5 input is the file key, then the low three bytes of the object number and the low
        // two of the generation, little-endian. Object 0x1234 gives 34 12 00 and generation 2
        // gives 02 00.
        const unsigned char tail[5] = {0x34, 0x12, 0x00, 0x02, 0x00};
        memcpy(in + n, tail, 5);
        MD5(in, (size_t) n + 5, digest);
        EXPECT_EQ(object_key(cd, 0x1234, 2), Bytes(digest, digest + 16));
        // RC4 is keyed with min(n + 5, 16) digest bytes: 10 for n = 5 and 16 for n = 11 or 16.
        // object_key itself still returns the whole 16-byte digest.
        int used = n + 5 < 16 ? n + 5 : 16;
        Bytes plain = sample(64), out(64);
        vkc_arc4_state st;
        vkc_ARC4_set_key(&st, used, digest);
        vkc_ARC4(&st, 64, plain.data(), out.data());
        EXPECT_EQ(encrypt(cd, 0x1234, 2, plain), out) << "key length " << n;
    }
    /* AES adds "sAlT"; only three bytes of the number count */
    vkc_cryptdata aes = data(4, 16);
    unsigned char in[25], digest[16];
    memcpy(in, aes.key, 16);
    // The number 7 + 5·2^24 has low three bytes 07 00 00; the 5 sits in the fourth byte and is
    // dropped. Generation 00 00 and the four salt letters follow, for 16 + 3 + 2 + 4 = 25 bytes.
    memcpy(in + 16, "\x07\x00\x00\x00\x00sAlT", 9);
    MD5(in, 25, digest);
    EXPECT_EQ(object_key(aes, 7 + (int64_t) 0x1000000 * 5, 0), Bytes(digest, digest + 16));

    /* attachments only: the file key whatever the object; two encryptions
     * differ only by their IVs */
    vkc_cryptdata ef = data(4, 16, 1);
    // With efonly set, the object number and generation are ignored and the per-object key is the
    // file key itself.
    EXPECT_EQ(object_key(ef, 1, 0), Bytes(ef.key, ef.key + 16));
    EXPECT_EQ(object_key(ef, 99, 5), Bytes(ef.key, ef.key + 16));
    Bytes p = sample(40);
    Bytes e1 = encrypt(ef, 1, 0, p), e2 = encrypt(ef, 99, 5, p);
    // The two outputs differ because each begin draws a new IV. Decrypting under unrelated object
    // numbers still works because the key does not depend on them.
    EXPECT_NE(e1, e2);
    EXPECT_EQ(decrypt(ef, 5, 0, e1), p);
    EXPECT_EQ(decrypt(ef, 1, 7, e2), p);

    /* AES-256: object number and generation do not matter */
    for (int algo : {9, 10, 11}) {
        // For the 32-byte algorithms 9, 10 and 11, data encrypted as object 1 must decrypt as
        // object 555, generation 3.
        vkc_cryptdata cd = data(algo, 32);
        Bytes e = encrypt(cd, 1, 0, p);
        EXPECT_EQ(decrypt(cd, 555, 3, e), p) << algo;
    }

    /* a key length outside 1..16 at the per-object step is an internal error */
    vkc_cryptdata bad = data(2, 17);
    unsigned char k[16];
    // A key length of 17 reaching the per-object step raises error 1926.
    EXPECT_EQ(error_of(core, [&] { vkc_begin_crypt(ctx, &bad, 1, 0, k); }), 1926);
}

TEST_F(Crypt, AesSizesAndBlockBuffering)
{
    // The expected size is the 16-byte IV plus the data padded to the next multiple of 16, with at
    // least one padding byte. So 15 gives 16 + 16 = 32, 16 gives 16 + 32 = 48, and 32 gives 16 +
    // 48 = 64.
    const int64_t sizes[][2] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {17, 48}, {31, 48}, {32, 64}};
    for (auto &s : sizes) EXPECT_EQ(vkc_compute_aes_size(core, s[0]), s[1]) << s[0];
    EXPECT_EQ(error_of(core, [&] { vkc_compute_aes_size(core, -1); }), 1926);

    vkc_cryptdata cd = data(4, 16);
    unsigned char iv[16], out[64];
    Bytes plain = sample(20);
    EXPECT_EQ(vkc_begin_encrypt(ctx, &cd, 3, 0, iv), 16);
    // Ten bytes do not fill a block, so nothing is written. The next ten complete one 16-byte
    // block and leave 4 bytes held back.
    EXPECT_EQ(vkc_encrypt(ctx, 0, plain.data(), out), 0);
    EXPECT_EQ(vkc_encrypt(ctx, 10, plain.data(), out), 0);
    EXPECT_EQ(vkc_encrypt(ctx, 10, plain.data() + 10, out), 16);
    // End writes the 4 held bytes plus 12 padding bytes as one final block, after the 16 written
    // above.
    EXPECT_EQ(vkc_end_encrypt(ctx, out + 16), 16);
    /* the last block holds 4 data bytes and 12 bytes of padding 12 */
    if (have_tool("openssl")) {
        Bytes key = object_key(cd, 3, 0), ivb(iv, iv + 16);
        // Decrypting with -nopad keeps the padding in the output, so the twelve padding bytes can
        // be inspected.
        Bytes raw = openssl_enc("aes-128-cbc", key, &ivb, Bytes(out, out + 32), true, true);
        ASSERT_EQ(raw.size(), 32u);
        EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 20), plain);
        for (int i = 20; i < 32; i++) EXPECT_EQ(raw[(size_t) i], 12);
    }
    /* an empty string: IV and one block of sixteen 0x10 */
    Bytes e = encrypt(cd, 3, 0, Bytes());
    ASSERT_EQ(e.size(), 32u);
    EXPECT_TRUE(decrypt(cd, 3, 0, e).empty());
    /* a new begin discards an unfinished partial block */
    vkc_begin_encrypt(ctx, &cd, 3, 0, iv);
    EXPECT_EQ(vkc_encrypt(ctx, 5, plain.data(), out), 0);
    Bytes again = encrypt(cd, 3, 0, plain);
    EXPECT_EQ(decrypt(cd, 3, 0, again), plain);
    /* RC4 may work in place */
    vkc_cryptdata rc4 = data(2, 16);
    Bytes buf = plain;
    vkc_begin_encrypt(ctx, &rc4, 3, 0, iv);
    // Input and output are the same buffer. All 20 bytes come back at once because RC4 holds
    // nothing back, and the result must equal the copying encryption of the same object.
    EXPECT_EQ(vkc_encrypt(ctx, (int64_t) buf.size(), buf.data(), buf.data()), 20);
    EXPECT_EQ(buf, encrypt(rc4, 3, 0, plain));
}

TEST_F(Crypt, DecryptionFailures)
{
    vkc_cryptdata cd = data(4, 16);
    Bytes plain = sample(20);
    // enc holds 48 bytes: a 16-byte IV followed by two cipher blocks.
    Bytes enc = encrypt(cd, 8, 0, plain);
    unsigned char out[64];

    // A NULL record means no key is known. This raises 1327 before any data is looked at.
    EXPECT_EQ(error_of(core, [&] { vkc_begin_decrypt(ctx, NULL, 8, 0, enc.data(), 48); }), 1327);
    EXPECT_STREQ(vkc_get_errmsg(core), "No password provided for encrypted PDF input");
    // 15 bytes cannot hold the 16-byte IV, so this raises 1324.
    EXPECT_EQ(error_of(core, [&] { vkc_begin_decrypt(ctx, &cd, 8, 0, enc.data(), 15); }), 1324);
    EXPECT_STREQ(vkc_get_errmsg(core), "Invalid AES-encrypted data (not enough data for initialization vector)");
    /* 16 bytes: the IV alone decrypts to nothing */
    EXPECT_EQ(vkc_begin_decrypt(ctx, &cd, 8, 0, enc.data(), 16), 16);
    EXPECT_EQ(vkc_decrypt(ctx, 0, enc.data() + 16, out, 1), 0);
    /* a length that is no multiple of 16; the context stays usable */
    vkc_begin_decrypt(ctx, &cd, 8, 0, enc.data(), 47);
    EXPECT_EQ(error_of(core, [&] { vkc_decrypt(ctx, 31, enc.data() + 16, out, 1); }), 1324);
    EXPECT_STREQ(vkc_get_errmsg(core), "Invalid AES-encrypted data (length of data is not a multiple of the AES block size)");
    EXPECT_EQ(decrypt(cd, 8, 0, enc), plain);

    /* padding: last byte 0 or above 16 fails; other pad bytes are not compared */
    if (!have_tool("openssl")) GTEST_SKIP() << "openssl not installed";
    // The per-object key matches what vkc_begin_decrypt derives for object 8, so openssl and the
    // handler use the same key. The IV is arbitrary sample bytes.
    Bytes key = object_key(cd, 8, 0), iv = sample(16, 9);
    struct {
        unsigned char last;
        unsigned char other;
        int ok;
    } pads[] = {{0, 0, 0}, {17, 17, 0}, {200, 1, 0}, {4, 9, 1}, {16, 16, 1}, {1, 0, 1}};
    for (auto &p : pads) {
        Bytes block = sample(32, 4);
        for (int i = 16; i < 31; i++) block[(size_t) i] = p.other;
        block[31] = p.last;
        // openssl encrypts with -nopad, so the chosen final bytes reach the decryptor unchanged.
        Bytes ct = openssl_enc("aes-128-cbc", key, &iv, block, false, true);
        ASSERT_EQ(ct.size(), 32u);
        unsigned char all[48], plainbuf[48];
        memcpy(all, iv.data(), 16);
        memcpy(all + 16, ct.data(), 32);
        int64_t got = -1;
        /* no C++ object lives in the frame an error jumps across */
        int err = error_of(core, [&] {
            vkc_begin_decrypt(ctx, &cd, 8, 0, all, 48);
            got = vkc_decrypt(ctx, 32, all + 16, plainbuf, 1);
        });
        if (p.ok) {
            EXPECT_EQ(err, 0);
            // When accepted, the count is 32 minus the final byte (28 for a final byte of 4) and
            // the kept bytes are the leading ones of block.
            ASSERT_EQ(got, 32 - p.last);
            EXPECT_EQ(Bytes(plainbuf, plainbuf + got), Bytes(block.begin(), block.begin() + 32 - p.last));
        } else {
            EXPECT_EQ(err, 1324) << (int) p.last;
            EXPECT_STREQ(vkc_get_errmsg(core), "Invalid AES-encrypted data (illegal value for padding)");
        }
    }
}

/* ===================================================================== */
/* Password conversions                                                    */
/* ===================================================================== */

TEST_F(Crypt, PdfDocPasswords)
{
    // Each row gives input bytes, source encoding, strict flag, expected PDFDocEncoding result
    // (NULL when an error is expected), error number and optional message. Non-strict rows replace
    // a character that has no code with a space. A leading EF BB BF marks the input as UTF-8
    // whatever the encoding argument.
    struct {
        const char *in;
        int encoding;
        int strict;
        const char *out; /* NULL: error */
        int err;
        const char *msg;
    } cases[] = {
        {"Secret", VKC_ENC_INVALID, 1, "Secret", 0, NULL},
        {"a\x80" "b", VKC_ENC_WINANSI, 1, "a\xA0" "b", 0, NULL},       /* euro sign */
        {"\xE4", VKC_ENC_MACROMAN, 1, "\x8B", 0, NULL},                /* per mille */
        {"\xC1\xC2", VKC_ENC_EBCDIC, 1, "AB", 0, NULL},
        {"\xEF\xBB\xBF\xE2\x82\xAC", VKC_ENC_INVALID, 1, "\xA0", 0, NULL},
        {"\xC3\xA4", VKC_ENC_UNICODE, 1, "\xE4", 0, NULL},
        {"ab\x07", VKC_ENC_INVALID, 1, NULL, 1310,
         "Invalid password (contains character with code x07 outside winansi encoding)"},
        {"ab\x07", VKC_ENC_INVALID, 0, "ab ", 0, NULL},
        {"\x81", VKC_ENC_WINANSI, 0, " ", 0, NULL},
        {"\x10" "A", VKC_ENC_PDFDOC, 1, NULL, 1310,
         "Invalid password (contains character with code x10 outside pdfdoc encoding)"},
        {"\x20", VKC_ENC_EBCDIC_37, 1, NULL, 1310, NULL},
        {"x", 7, 1, NULL, 1920, "Unexpected switch value 7 in function vkc_convert_password_pdfdoc"},
        /* UTF-8 without a PDFDocEncoding code */
        {"\xEF\xBB\xBF\xE4\xB8\xAD", VKC_ENC_INVALID, 0, " ", 0, NULL},
    };
    for (auto &c : cases) {
        char *out = NULL;
        // error_of yields the number of the error raised inside the lambda, or 0 when none was
        // raised. out keeps NULL when the call raised.
        int err = error_of(core, [&] { out = vkc_convert_password_pdfdoc(core, c.in, c.encoding, c.strict); });
        // The trace prints the input in hex, so rows holding control bytes stay readable in
        // failure output.
        SCOPED_TRACE(hex((const unsigned char *) c.in, strlen(c.in)));
        EXPECT_EQ(err, c.err);
        if (c.out != NULL) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(out), std::string(c.out));
        } else if (c.msg != NULL) {
            EXPECT_STREQ(vkc_get_errmsg(core), c.msg);
        }
    }
    /* a UTF-8 character without PDFDocEncoding code, strict: the message
     * carries the password prefix and shows no character of the password */
    int err = error_of(core, [&] { vkc_convert_password_pdfdoc(core, "\xEF\xBB\xBFxy\xE4\xB8\xAD", VKC_ENC_INVALID, 1); });
    EXPECT_NE(err, 0);
    std::string msg = vkc_get_errmsg(core);
    // The message starts with the "Password: " prefix and leaks nothing of the password: neither
    // the offending character nor the readable "xy" before it. Afterwards the core's error prefix
    // is NULL again.
    EXPECT_EQ(msg.rfind("Password: ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("\xE4\xB8\xAD"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("xy"), std::string::npos) << msg;
    EXPECT_EQ(vkc_get_errpref(core), nullptr);
}

TEST_F(Crypt, SaslPrepStrictAndWithoutBidiCheck)
{
    // A 200-letter ASCII password comes back as its first 127 letters in both modes. This row is
    // checked separately below.
    std::string long_ascii(200, 'k');
    /* Latin letters followed by Hebrew alef: mixed directions */
    const char *mixed = "abc\xD7\x90";
    // Each row has a strict and a lenient expectation. They differ only where left-to-right and
    // right-to-left characters are mixed: strict gives 1318, lenient passes. Prohibited (1314) and
    // unassigned (1316) characters fail in both modes.
    struct {
        const char *in;
        int encoding;
        const char *strict_out; /* NULL: error strict_err */
        int strict_err;
        const char *lenient_out;
        int lenient_err;
    } cases[] = {
        {"Secret", VKC_ENC_INVALID, "Secret", 0, "Secret", 0},
        {mixed, VKC_ENC_UNICODE, NULL, 1318, mixed, 0},
        /* no-break space to space, soft hyphen to nothing, ligature fi by NFKC */
        {"a\xC2\xA0" "b\xC2\xAD" "c\xEF\xAC\x81", VKC_ENC_UNICODE, "a bcfi", 0, "a bcfi", 0},
        {"abc\xD7\x90\xC2\xA0\xEF\xAC\x81", VKC_ENC_UNICODE, NULL, 1318, "abc\xD7\x90 fi", 0},
        /* prohibited: an ASCII control character */
        {"a\x07", VKC_ENC_INVALID, NULL, 1314, NULL, 1314},
        /* unassigned in Unicode 3.2: U+0221 */
        {"\xC8\xA1", VKC_ENC_UNICODE, NULL, 1316, NULL, 1316},
        /* 8-bit source: winansi euro sign */
        {"\x80", VKC_ENC_WINANSI, "\xE2\x82\xAC", 0, "\xE2\x82\xAC", 0},
        {"\xEF\xBB\xBF\xC3\xA4", VKC_ENC_WINANSI, "\xC3\xA4", 0, "\xC3\xA4", 0},
        {long_ascii.c_str(), VKC_ENC_INVALID, NULL, 0, NULL, 0},
        {"", VKC_ENC_INVALID, "", 0, "", 0},
    };
    for (auto &c : cases) {
        // Strict runs first (1), then lenient (0), both through vkc_convert_password_uc.
        for (int strict = 1; strict >= 0; strict--) {
            char *out = NULL;
            int err = error_of(core, [&] { out = vkc_convert_password_uc(core, c.in, c.encoding, strict); });
            const char *want = strict ? c.strict_out : c.lenient_out;
            int want_err = strict ? c.strict_err : c.lenient_err;
            SCOPED_TRACE(std::string(c.in).substr(0, 20) + (strict ? " strict" : " lenient"));
            EXPECT_EQ(err, want_err) << vkc_get_errmsg(core);
            // The long row is found by pointer identity, since its 127-letter expectation is not
            // in the table.
            if (c.in == long_ascii.c_str()) {
                ASSERT_NE(out, nullptr);
                EXPECT_EQ(std::string(out), std::string(127, 'k'));
            } else if (want != NULL) {
                ASSERT_NE(out, nullptr);
                EXPECT_EQ(std::string(out), std::string(want));
            }
        }
    }
    // The strict mixed-direction call is repeated only to read the 1318 message text.
    error_of(core, [&] { vkc_convert_password_uc(core, mixed, VKC_ENC_UNICODE, 1); });
    EXPECT_STREQ(vkc_get_errmsg(core),
                 "Invalid password (contains mix of bidi characters prohibited by SASLprep profile)");
}

/* ===================================================================== */
/* Standard security handler: encrypting                                   */
/* ===================================================================== */

class Handler : public Crypt {
protected:
    // The document ID used in every key derivation, 16 fixed bytes. The fixture owns it and
    // deletes it before the core goes.
    vkc_bs *id = NULL;
    void SetUp() override
    {
        Crypt::SetUp();
        id = vkc_bs_new(core);
        vkc_bs_write(id, "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF\x00", 16);
    }
    void TearDown() override
    {
        vkc_bs_delete(id);
        Crypt::TearDown();
    }
    // Wraps vkc_init_encrypt so that a raised error becomes a NULL result plus a code in *err.
    // Algorithm 0 lets the version choose, as the table in InitEncryptChoicesAndRefusals shows.
    vkc_cryptdata *encrypt_rec(int algorithm, const char *user, const char *master, int perms = 0,
                               int version = 170, int plainmeta = 0, int efonly = 0, int *err = NULL)
    {
        vkc_cryptdata *cd = NULL;
        int e = error_of(core, [&] {
            cd = vkc_init_encrypt(core, id, algorithm, user, master, perms, version, plainmeta, efonly);
        });
        if (err != NULL) *err = e;
        return cd;
    }
    static vkc_encrypt_values values_of(const vkc_cryptdata *cd)
    {
        // Rebuilds what a reader would take from the /Encrypt dictionary. /U and /O are 48 bytes
        // from revision 5 on and 32 before; /UE and /OE are passed as 32 bytes and /Perms as 16
        // whatever the revision.
        int n = cd->revision >= 5 ? 48 : 32;
        vkc_encrypt_values v = {cd->U, n, cd->UE, 32, cd->O, n, cd->OE, 32, cd->Perms, 16};
        return v;
    }
    vkc_cryptdata *open_rec(const vkc_cryptdata *src, const char *password, int *err = NULL)
    {
        vkc_encrypt_values v = values_of(src);
        vkc_cryptdata *cd = NULL;
        int e = error_of(core, [&] {
            // Opens src's values with a password, passing 7 as the /Encrypt object number and 0 as
            // its generation. RoundTripOwnerAndUserAccess reads the 7 back from the record.
            cd = vkc_init_decrypt(core, password, src->revision, src->keylen, &v, src->P, id,
                                  src->plainmeta, src->efonly, 7, 0, src->algorithm);
        });
        if (err != NULL) *err = e;
        return cd;
    }
};

TEST_F(Handler, InitEncryptChoicesAndRefusals)
{
    int err = 0;
    // With no passwords and no permissions there is no record and no error, so the document stays
    // unencrypted.
    EXPECT_EQ(encrypt_rec(0, NULL, NULL, 0, 170, 0, 0, &err), nullptr);
    EXPECT_EQ(err, 0);
    // A user password without a master password, and permissions without any password, are both
    // refused with 1302. Equal user and master passwords are refused with 1300.
    EXPECT_EQ(encrypt_rec(0, "user", NULL, 0, 170, 0, 0, &err), nullptr);
    EXPECT_EQ(err, 1302);
    EXPECT_STREQ(vkc_get_errmsg(core), "Empty master password not allowed");
    EXPECT_EQ(encrypt_rec(0, "same", "same", 0, 170, 0, 0, &err), nullptr);
    EXPECT_EQ(err, 1300);
    EXPECT_EQ(encrypt_rec(0, NULL, NULL, 4, 170, 0, 0, &err), nullptr);
    EXPECT_EQ(err, 1302);
    // Version 150, algorithm 6 with passwords, and permission bit 0x200 at version 200 all raise
    // 1926.
    EXPECT_EQ(encrypt_rec(0, "u", "m", 0, 150, 0, 0, &err), nullptr);
    EXPECT_EQ(err, 1926);
    EXPECT_EQ(encrypt_rec(6, "u", "m", 0, 170, 0, 0, &err), nullptr);
    EXPECT_EQ(err, 1926);
    EXPECT_EQ(encrypt_rec(0, "u", "m", 0x200, 200, 0, 0, &err), nullptr);
    EXPECT_EQ(err, 1926);
    // A control character in the master password fails strict PDFDocEncoding conversion at version
    // 170 with 1310.
    EXPECT_EQ(encrypt_rec(0, "u", "m\x07", 0, 170, 0, 0, &err), nullptr);
    EXPECT_EQ(err, 1310);
    EXPECT_STREQ(vkc_get_errmsg(core), "Invalid password (contains character with code x07 outside winansi encoding)");
    // At version 200, a UTF-8 password mixing directions fails strict SASLprep with 1318. Without
    // the byte order mark, the same bytes are taken as winansi and fail with 1314 instead.
    EXPECT_EQ(encrypt_rec(0, "\xEF\xBB\xBF" "abc\xD7\x90", "m", 0, 200, 0, 0, &err), nullptr);
    EXPECT_EQ(err, 1318);
    /* without a byte order mark the password is winansi text */
    EXPECT_EQ(encrypt_rec(0, "abc\xD7\x90", "m", 0, 200, 0, 0, &err), nullptr);
    EXPECT_EQ(err, 1314);

    // Versions 173 and 160 choose algorithm 4, revision 4 and a 16-byte key. Versions 174 and 200
    // choose algorithm 11, revision 6 and 32 bytes. P is -4 with the permission bits cleared: 0x4
    // gives -8 and 0x3c (60) gives -64.
    struct {
        int version;
        int perms;
        int plainmeta;
        int algorithm, revision, keylen, P;
    } cases[] = {{173, 0x4, 0, 4, 4, 16, -8}, {174, 0, 1, 11, 6, 32, -4}, {200, 0x4, 0, 11, 6, 32, -8},
                 {160, 0x3c, 0, 4, 4, 16, -64}};
    for (auto &c : cases) {
        vkc_cryptdata *cd = encrypt_rec(0, "", "owner", c.perms, c.version, c.plainmeta, 0, &err);
        ASSERT_NE(cd, nullptr) << err;
        EXPECT_EQ(cd->algorithm, c.algorithm);
        EXPECT_EQ(cd->revision, c.revision);
        EXPECT_EQ(cd->keylen, c.keylen);
        EXPECT_EQ(cd->P, c.P);
        EXPECT_EQ(cd->plainmeta, c.plainmeta);
        EXPECT_EQ(cd->encrypt_id, -1);
        EXPECT_EQ(cd->recipients, nullptr);
        vkc_cryptdata_delete(core, cd);
    }

    /* attachments only with no passwords */
    vkc_cryptdata *ef = encrypt_rec(4, NULL, NULL, 0x4, 170, 0, 1, &err);
    ASSERT_NE(ef, nullptr);
    EXPECT_EQ(ef->P, -1028);
    EXPECT_EQ(ef->plainmeta, 1);
    EXPECT_EQ(ef->efonly, 1);
    vkc_cryptdata *opened = open_rec(ef, NULL);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->master, 1);
    vkc_cryptdata_delete(core, opened);
    vkc_cryptdata_delete(core, ef);

    /* revision 4: U ends with 16 bytes of the padding string */
    vkc_cryptdata *r4 = encrypt_rec(4, "u", "m");
    ASSERT_NE(r4, nullptr);
    EXPECT_EQ(hex(r4->U + 16, 16), "28bf4e5e4e758a4164004e56fffa0108");
    vkc_cryptdata_delete(core, r4);

    /* revision 6: everything random on every call */
    vkc_cryptdata *a = encrypt_rec(11, "u", "m"), *b = encrypt_rec(11, "u", "m");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(hex(a->key, 32), hex(b->key, 32));
    EXPECT_NE(hex(a->O, 48), hex(b->O, 48));
    EXPECT_NE(hex(a->U, 48), hex(b->U, 48));
    EXPECT_NE(hex(a->OE, 32), hex(b->OE, 32));
    EXPECT_NE(hex(a->UE, 32), hex(b->UE, 32));
    EXPECT_NE(hex(a->Perms, 16), hex(b->Perms, 16));
    vkc_cryptdata_delete(core, a);
    vkc_cryptdata_delete(core, b);
}

TEST_F(Handler, RoundTripOwnerAndUserAccess)
{
    std::string long_pw(200, 'q');
    // Each row says how the passwords are written and how a reader then supplies them. In the
    // third row the winansi bytes E4 and 80 are written and UTF-8 text is supplied. An empty
    // revision 6 user password is supplied as NULL, and a 200-character password must also work.
    struct {
        int algorithm;
        const char *user;
        const char *master;
        const char *open_user;  /* the user password as a reader gives it */
        const char *open_master;
        int plainmeta;
    } cases[] = {
        {4, "user", "owner", "user", "owner", 0},
        {4, "", "owner", "", "owner", 1},
        {4, "\xE4", "\x80uro", "\xC3\xA4", "\xE2\x82\xAC" "uro", 0}, /* winansi written, UTF-8 read */
        {11, "user", "owner", "user", "owner", 0},
        {11, "", "owner", NULL, "owner", 1},
        {11, "\xEF\xBB\xBFp\xC3\xA4ss", "\xEF\xBB\xBF\xE2\x82\xAC", "p\xC3\xA4ss", "\xE2\x82\xAC", 0},
        {11, long_pw.c_str(), "owner", long_pw.c_str(), "owner", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("algorithm ") + std::to_string(c.algorithm) + " user " + c.user);
        int err = 0;
        vkc_cryptdata *cd = encrypt_rec(c.algorithm, c.user, c.master, 0x4, 170, c.plainmeta, 0, &err);
        ASSERT_NE(cd, nullptr) << err;
        // The record must open with the user password (master 0) and with the owner password
        // (master 1), but not with "wrong". Both successful opens recover the key chosen at
        // encryption.
        vkc_cryptdata *u = open_rec(cd, c.open_user, &err);
        vkc_cryptdata *o = open_rec(cd, c.open_master, &err);
        vkc_cryptdata *x = open_rec(cd, "wrong", &err);
        ASSERT_NE(u, nullptr);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(x, nullptr);
        EXPECT_EQ(u->master, 0);
        EXPECT_EQ(o->master, 1);
        EXPECT_EQ(hex(u->key, 32), hex(cd->key, 32));
        EXPECT_EQ(hex(o->key, 32), hex(cd->key, 32));
        EXPECT_EQ(u->encrypt_id, 7);
        EXPECT_EQ(u->P, cd->P);
        vkc_encrypt_values v = values_of(cd);
        // vkc_empty_user reports 1 exactly for the rows whose user password is empty.
        // vkc_empty_owner is 0 for every row, since no owner password is empty.
        EXPECT_EQ(vkc_empty_user(core, cd->revision, cd->keylen, &v, cd->P, id, cd->plainmeta),
                  c.user[0] == 0 ? 1 : 0);
        EXPECT_EQ(vkc_empty_owner(core, cd->revision, cd->keylen, &v, cd->P, id, cd->plainmeta), 0);
        vkc_cryptdata_delete(core, u);
        vkc_cryptdata_delete(core, o);
        vkc_cryptdata_delete(core, cd);
    }
}

/* ===================================================================== */
/* Standard security handler: decrypting                                   */
/* ===================================================================== */

TEST_F(Handler, UnsupportedValuesAreRefused)
{
    // The byte contents are filler. Only the revision, key length and value lengths decide support
    // here.
    unsigned char U[48], O[48], E[32];
    memset(U, 1, sizeof U);
    memset(O, 2, sizeof O);
    memset(E, 3, sizeof E);
    struct {
        // Each row gives revision, key length, /U and /O lengths, the /UE and /OE length, and the
        // expected answer. Revisions 2 to 4 accept keys of 5 to 16 bytes, need /O of at least 32
        // bytes, and accept a 31-byte /U. Revisions 5 and 6 need 32-byte keys, 48-byte /U and /O,
        // and 32-byte /UE and /OE. Revisions 1 and 7 are refused.
        int revision, keylen, ulen, olen, elen, ok;
    } cases[] = {
        {2, 5, 32, 32, 0, 1},  {3, 16, 32, 32, 0, 1}, {3, 17, 32, 32, 0, 0}, {4, 32, 32, 32, 0, 0},
        {3, 4, 32, 32, 0, 0},  {3, 16, 31, 32, 0, 1}, {4, 16, 32, 31, 0, 0}, {3, 16, 48, 48, 0, 1},
        {5, 32, 48, 48, 32, 1}, {6, 32, 48, 48, 32, 1}, {6, 32, 32, 48, 32, 0}, {6, 32, 48, 47, 32, 0},
        {6, 32, 48, 48, 31, 0}, {5, 32, 47, 48, 32, 0}, {6, 16, 48, 48, 32, 0}, {7, 32, 48, 48, 32, 0},
        {1, 5, 32, 32, 0, 0},
    };
    for (auto &c : cases) {
        vkc_encrypt_values v = {U, c.ulen, E, c.elen, O, c.olen, E, c.elen, E, 16};
        SCOPED_TRACE("R " + std::to_string(c.revision) + " keylen " + std::to_string(c.keylen));
        EXPECT_EQ(vkc_crypt_values_supported(c.revision, c.keylen, &v), c.ok);
        if (!c.ok) {
            // cd starts non-NULL so the check below proves the call returned NULL rather than
            // leaving cd untouched.
            vkc_cryptdata *cd = (vkc_cryptdata *) 1;
            EXPECT_EQ(error_of(core, [&] {
                          // Unsupported values make vkc_init_decrypt return NULL without raising
                          // an error, and neither empty-password probe reports success.
                          cd = vkc_init_decrypt(core, "pw", c.revision, c.keylen, &v, -4, id, 0, 0, 1, 0,
                                                c.revision >= 5 ? 11 : 2);
                      }),
                      0);
            EXPECT_EQ(cd, nullptr);
            EXPECT_EQ(vkc_empty_user(core, c.revision, c.keylen, &v, -4, id, 0), 0);
            EXPECT_EQ(vkc_empty_owner(core, c.revision, c.keylen, &v, -4, id, 0), 0);
        }
    }
}

/* Revisions 3 and 4 check only the first 16 bytes of /U; a file that
 * stores just those opens with either password. */
TEST_F(Handler, ShortUserValueOpens)
{
    vkc_cryptdata *cd = encrypt_rec(4, "user", "owner");
    ASSERT_NE(cd, nullptr);
    vkc_encrypt_values v = values_of(cd);
    // /U is cut to 16 bytes. The user and owner passwords must still open the document, and
    // "wrong" must not.
    v.ulen = 16;
    vkc_cryptdata *opened[3];
    const char *pws[3] = {"user", "owner", "wrong"};
    for (int i = 0; i < 3; i++)
        opened[i] = vkc_init_decrypt(core, pws[i], cd->revision, cd->keylen, &v, cd->P, id,
                                     cd->plainmeta, 0, 7, 0, cd->algorithm);
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(opened[i], nullptr) << pws[i];
        // opened[i]->master equals i: 0 for the user password and 1 for the owner password.
        EXPECT_EQ(opened[i]->master, i);
        EXPECT_EQ(hex(opened[i]->key, 32), hex(cd->key, 32));
    }
    EXPECT_EQ(opened[2], nullptr);
    for (vkc_cryptdata *r : opened) vkc_cryptdata_delete(core, r);
    vkc_cryptdata_delete(core, cd);
}

TEST_F(Handler, AlgorithmMustFitRevision)
{
    for (int algo : {4, 11}) {
        vkc_cryptdata *cd = encrypt_rec(algo, "user", "owner");
        ASSERT_NE(cd, nullptr);
        vkc_encrypt_values v = values_of(cd);
        for (int other : {2, 3, 4, 9, 11}) {
            vkc_cryptdata *r = vkc_init_decrypt(core, "owner", cd->revision, cd->keylen, &v, cd->P, id,
                                                cd->plainmeta, 0, 1, 0, other);
            // Algorithms 9 and 11 must be accepted exactly when the revision is 5 or more, and 2,
            // 3 and 4 exactly below that.
            bool fits = (cd->revision >= 5) == (other == 9 || other == 11);
            EXPECT_EQ(r != NULL, fits) << algo << " opened as " << other;
            vkc_cryptdata_delete(core, r);
        }
        vkc_cryptdata_delete(core, cd);
    }
}

TEST_F(Handler, PermsCheckIsAWarningOnly)
{
    vkc_cryptdata *cd = encrypt_rec(11, "user", "owner", 0, 200, 0);
    ASSERT_NE(cd, nullptr);
    vkc_encrypt_values v = values_of(cd);
    /* 15 bytes of /Perms, or 'T' while metadata is declared plain */
    for (int variant = 0; variant < 2; variant++) {
        vkc_encrypt_values w = v;
        int plainmeta = 0;
        // Variant 0 shortens /Perms to 15 bytes. Variant 1 declares plain metadata although the
        // record was made with encrypted metadata. Both variants must open without error and yield
        // the right key.
        if (variant == 0) w.permslen = 15;
        else plainmeta = 1;
        vkc_cryptdata *r = NULL;
        EXPECT_EQ(error_of(core, [&] {
                      r = vkc_init_decrypt(core, "user", 6, 32, &w, cd->P, id, plainmeta, 0, 3, 0, 11);
                  }),
                  0);
        ASSERT_NE(r, nullptr) << variant;
        EXPECT_EQ(hex(r->key, 32), hex(cd->key, 32));
        vkc_cryptdata_delete(core, r);
    }
    vkc_cryptdata_delete(core, cd);
}

TEST_F(Handler, Revision3UserRecordKeepsComputedU)
{
    /* a revision 3 record made by hand from the revision 4 computations */
    vkc_cryptdata w;
    memset(&w, 0, sizeof w);
    w.algorithm = 2;
    w.revision = 3;
    w.keylen = 16;
    w.P = -4;
    // /O is arbitrary filler. vkc_compute_user3 then derives w.U from "pw", that /O, P and the ID.
    memset(w.O, 0x5A, 32);
    vkc_compute_user3(core, &w, "pw", -1, id);
    vkc_encrypt_values v = {w.U, 32, NULL, 0, w.O, 32, NULL, 0, NULL, 0};
    Bytes realU(w.U, w.U + 32);
    // realU differs from the computed value only at byte 20, outside the compared part.
    realU[20] ^= 0xFF; /* only the first 16 bytes are compared */
    v.U = realU.data();
    vkc_cryptdata *cd = vkc_init_decrypt(core, "pw", 3, 16, &v, -4, id, 0, 0, 4, 0, 2);
    ASSERT_NE(cd, nullptr);
    // The opened record keeps the file's first 16 bytes of /U. After them come the 16 bytes also
    // expected at the end of /U in the revision 4 test.
    EXPECT_EQ(hex(cd->U, 16), hex(realU.data(), 16));
    EXPECT_EQ(hex(cd->U + 16, 16), "28bf4e5e4e758a4164004e56fffa0108");
    EXPECT_EQ(cd->master, 0);
    vkc_cryptdata_delete(core, cd);
}

/* Reads what the log gained while f runs (logging to a file in flush
 * mode, so every line is on disk when the call returns). */
std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

template <typename F> std::string logged(const std::string &path, F f)
{
    // logged records the log's size before f runs and returns only the text appended after that.
    // It returns an empty string when the file did not grow, and it relies on the log being
    // written through before f returns.
    size_t before = file_text(path).size();
    f();
    std::string after = file_text(path);
    return after.size() > before ? after.substr(before) : std::string();
}

// Keeps only the log lines about verification attempts ("Password was") and failed conversions
// ("Password conversion").
std::vector<std::string> verify_lines(const std::string &log)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find("Password was") != std::string::npos || line.find("Password conversion") != std::string::npos)
            lines.push_back(line);
    return lines;
}

TEST_F(Handler, EncodingRetriesAndTheirLog)
{
    std::string log = tmpdir() + "/retry.log";
    // Logs to the scratch file in flush mode, with text at level 5, so each attempt writes its
    // line before the call returns.
    ASSERT_EQ(error_of(core, [&] {
                  vkc_set_logg_options(core, ("filename=" + log + " flush classes={text=5}").c_str());
              }),
              0);
    /* revision 4, one PDFDocEncoding character; opened with its UTF-8 */
    vkc_cryptdata *r4 = encrypt_rec(4, "\xE4", "owner");
    ASSERT_NE(r4, nullptr);
    vkc_cryptdata *cd = NULL;
    std::string text = logged(log, [&] { cd = open_rec(r4, "\xC3\xA4"); });
    ASSERT_NE(cd, nullptr);
    vkc_cryptdata_delete(core, cd);
    std::vector<std::string> lines = verify_lines(text);
    ASSERT_EQ(lines.size(), 6u) << text;
    for (int i = 0; i < 5; i++) EXPECT_NE(lines[(size_t) i].find("was not verified"), std::string::npos);
    EXPECT_NE(lines[5].find("Password was verified with encoding unicode"), std::string::npos) << lines[5];
    EXPECT_EQ(text.find("\xC3\xA4"), std::string::npos);
    /* with a byte order mark the first retry succeeds */
    text = logged(log, [&] { cd = open_rec(r4, "\xEF\xBB\xBF\xC3\xA4"); });
    ASSERT_NE(cd, nullptr);
    vkc_cryptdata_delete(core, cd);
    lines = verify_lines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_NE(lines[0].find("Password was verified with encoding winansi"), std::string::npos);
    vkc_cryptdata_delete(core, r4);

    /* revision 6, ASCII password: not tried unchanged, the first retry works */
    vkc_cryptdata *r6 = encrypt_rec(11, "letters", "owner");
    ASSERT_NE(r6, nullptr);
    text = logged(log, [&] { cd = open_rec(r6, "letters"); });
    ASSERT_NE(cd, nullptr);
    vkc_cryptdata_delete(core, cd);
    lines = verify_lines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_NE(lines[0].find("verified with encoding winansi"), std::string::npos);
    EXPECT_EQ(text.find("letters"), std::string::npos) << "password in log";
    /* a null password: the empty string once, no retries */
    text = logged(log, [&] { cd = open_rec(r6, NULL); });
    EXPECT_EQ(cd, nullptr);
    EXPECT_TRUE(verify_lines(text).empty());
    /* a prohibited character: every retry's conversion fails and is logged */
    text = logged(log, [&] { cd = open_rec(r6, "bad\x07"); });
    EXPECT_EQ(cd, nullptr);
    lines = verify_lines(text);
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_NE(lines[0].find("Password conversion failed with encoding 0"), std::string::npos);
    EXPECT_NE(lines[5].find("Password conversion failed with encoding -3"), std::string::npos);
    /* an unassigned character ends the whole operation */
    int err = 0;
    // The unassigned character from the SASLprep test aborts the whole open with 1316.
    cd = open_rec(r6, "\xC8\xA1", &err);
    EXPECT_EQ(cd, nullptr);
    EXPECT_EQ(err, 1316);
    /* mixed directions pass the lenient profile (and fail to authenticate) */
    cd = open_rec(r6, "abc\xD7\x90", &err);
    EXPECT_EQ(cd, nullptr);
    EXPECT_EQ(err, 0);
    vkc_cryptdata_delete(core, r6);
}

/* ===================================================================== */
/* Key callbacks                                                           */
/* ===================================================================== */

struct CbState {
    // calls counts invocations and answer is the callback's return value. perms is what dec_cb
    // reports. keylen and plainmeta record the arguments of the last call.
    int calls;
    int answer;
    int perms;
    int keylen;
    int plainmeta;
};

int enc_cb(vkc_core *, void *opaque, int keylen, int plainmeta, unsigned char *key)
{
    CbState *s = (CbState *) opaque;
    s->calls++;
    s->keylen = keylen;
    s->plainmeta = plainmeta;
    // The callback refuses (returns 0) unless the whole 32-byte key buffer arrives zeroed.
    // Otherwise it writes 1, 2, ..., keylen, so key[31] is 32 for a 32-byte key.
    for (int i = 0; i < 32; i++)
        if (key[i] != 0) return 0;
    for (int i = 0; i < keylen; i++) key[i] = (unsigned char) (i + 1);
    return s->answer;
}

int dec_cb(vkc_core *, void *opaque, int keylen, int plainmeta, unsigned char *key, int *perms)
{
    CbState *s = (CbState *) opaque;
    s->calls++;
    s->keylen = keylen;
    s->plainmeta = plainmeta;
    // Key bytes are 0x40 + i, so key[15] is 0x4F for a 16-byte key.
    for (int i = 0; i < keylen; i++) key[i] = (unsigned char) (0x40 + i);
    *perms = s->perms;
    return s->answer;
}

TEST_F(Handler, CertificateSecurityCallbacks)
{
    vkc_certsec_recipients *list = vkc_certsec_recipients_new(core);
    CbState s = {0, 0, 0, 0, 0};
    // A callback answering 0 gives no record; it has still been called exactly once.
    EXPECT_EQ(vkc_init_encrypt_callback(core, 6, 0, 0, 0, enc_cb, &s, list), nullptr);
    EXPECT_EQ(s.calls, 1);
    s.answer = 1;
    // Algorithm 10 gets a 32-byte key, revision 0, and P -8 for permission 0x4. The recipient list
    // is kept by pointer, and plainmeta reaches the callback.
    vkc_cryptdata *cd = vkc_init_encrypt_callback(core, 10, 0x4, 1, 0, enc_cb, &s, list);
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(s.keylen, 32);
    EXPECT_EQ(s.plainmeta, 1);
    EXPECT_EQ(cd->algorithm, 10);
    EXPECT_EQ(cd->revision, 0);
    EXPECT_EQ(cd->keylen, 32);
    EXPECT_EQ(cd->key[31], 32);
    EXPECT_EQ(cd->P, -8);
    EXPECT_EQ(cd->recipients, list);
    EXPECT_EQ(cd->master, 0);
    EXPECT_EQ(cd->encrypt_id, -1);
    vkc_cryptdata_delete(core, cd);
    // Algorithm 6 with the attachments-only flag gets a 16-byte key, P -1028, and plainmeta 1
    // although 0 was passed.
    cd = vkc_init_encrypt_callback(core, 6, 0x4, 0, 1, enc_cb, &s, list);
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(cd->keylen, 16);
    EXPECT_EQ(cd->P, -1028);
    EXPECT_EQ(cd->plainmeta, 1);
    vkc_cryptdata_delete(core, cd);
    // Algorithm 4 and a NULL callback both raise 1926.
    EXPECT_EQ(error_of(core, [&] { vkc_init_encrypt_callback(core, 4, 0, 0, 0, enc_cb, &s, list); }), 1926);
    EXPECT_EQ(error_of(core, [&] { vkc_init_encrypt_callback(core, 6, 0, 0, 0, NULL, &s, list); }), 1926);

    struct {
        int perms, answer, master, P;
    } dec[] = {{6, 1, 1, -4}, {-3900, 1, 0, -3900}, {-1, 1, 1, -4}, {-4, 0, 0, 0}};
    for (auto &d : dec) {
        CbState t = {0, d.answer, d.perms, 0, 0};
        // Passes key length 16, plainmeta 1, flag 0, /Encrypt object 12, generation 3 and
        // algorithm 6. The record must echo these back.
        vkc_cryptdata *r = vkc_init_decrypt_callback(core, 16, dec_cb, &t, 1, 0, 12, 3, 6);
        EXPECT_EQ(t.calls, 1);
        if (!d.answer) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->master, d.master);
        EXPECT_EQ(r->P, d.P);
        EXPECT_EQ(r->algorithm, 6);
        EXPECT_EQ(r->keylen, 16);
        EXPECT_EQ(r->key[15], 0x4F);
        EXPECT_EQ(r->plainmeta, 1);
        EXPECT_EQ(r->encrypt_id, 12);
        EXPECT_EQ(r->encrypt_gen, 3);
        vkc_cryptdata_delete(core, r);
    }
    vkc_certsec_recipients_delete(core, list);
}

TEST_F(Handler, RecipientList)
{
    // Deleting a NULL list is accepted.
    vkc_certsec_recipients_delete(core, NULL);
    vkc_certsec_recipients *list = vkc_certsec_recipients_new(core);
    EXPECT_EQ(vkc_certsec_recipient_count(list), 0);
    unsigned char a[3] = {1, 2, 3}, b[200];
    memset(b, 0x29, sizeof b);
    vkc_certsec_add_recipient(core, list, a, 3);
    // Adds 25 entries of lengths 100 to 124 from b, after the 3-byte entry, for 26 in all.
    for (int i = 0; i < 25; i++) vkc_certsec_add_recipient(core, list, b, 100 + i);
    EXPECT_EQ(vkc_certsec_recipient_count(list), 26);
    const unsigned char *p = NULL;
    EXPECT_EQ(vkc_certsec_get_recipient_data(list, 0, &p), 3);
    EXPECT_EQ(memcmp(p, a, 3), 0);
    // The list stores its own copy of the data, not the caller's pointer.
    EXPECT_NE(p, a);
    EXPECT_EQ(vkc_certsec_get_recipient_data(list, 25, &p), 124);
    // Index 26 is past the last entry and raises 1922.
    EXPECT_EQ(error_of(core, [&] { vkc_certsec_get_recipient_data(list, 26, &p); }), 1922);
    // Reset empties the list, which stays usable for new entries.
    vkc_certsec_reset_recipients(list);
    EXPECT_EQ(vkc_certsec_recipient_count(list), 0);
    vkc_certsec_add_recipient(core, list, a, 2);
    EXPECT_EQ(vkc_certsec_recipient_count(list), 1);
    vkc_certsec_recipients_delete(core, list);
}

/* ===================================================================== */
/* Interoperability with qpdf                                              */
/* ===================================================================== */

/* The string qpdf renders at position p: hexadecimal when many of its
 * bytes lie outside ASCII, literal otherwise (random bytes may come out
 * either way). */
Bytes string_at(const std::string &text, size_t p)
{
    // A '<' starts a hex string that runs to the next '>'. A '(' starts a literal string parsed by
    // zt::pdf_literal_string. Anything else gives an empty result, which callers treat as a
    // missing value.
    if (p < text.size() && text[p] == '<') {
        size_t e = text.find('>', p);
        return unhex(text.substr(p + 1, e - p - 1));
    }
    if (p >= text.size() || text[p] != '(') return Bytes();
    std::string bytes = zt::pdf_literal_string(text, p);
    return Bytes(bytes.begin(), bytes.end());
}

/* Value of a string entry in qpdf's rendering of a dictionary. */
Bytes dict_string(const std::string &dict, const std::string &key)
{
    Bytes out;
    size_t at = dict.find(key + " ");
    // A hit counts only when preceded by a space or '<', so a longer key that merely ends in the
    // same letters is skipped.
    while (at != std::string::npos && at > 0 && dict[at - 1] != ' ' && dict[at - 1] != '<')
        at = dict.find(key + " ", at + 1);
    if (at == std::string::npos) return out;
    return string_at(dict, at + key.size() + 1);
}

/* Integer entry; last = true takes the last occurrence (qpdf sorts the
 * keys, so a /Length of the crypt filter comes before the outer one). */
long dict_int(const std::string &dict, const std::string &key, long dflt, bool last = false)
{
    // strtol reads the number after "key ". When the key is absent, dflt is returned.
    size_t at = last ? dict.rfind(key + " ") : dict.find(key + " ");
    if (at == std::string::npos) return dflt;
    return strtol(dict.c_str() + at + key.size() + 1, NULL, 10);
}

std::string line_value(const std::string &text, const std::string &label)
{
    // Returns the text after label up to the end of its line, or "" when the label is absent. If
    // no newline follows, e is npos and substr takes the rest.
    size_t at = text.find(label);
    if (at == std::string::npos) return "";
    size_t e = text.find('\n', at);
    return text.substr(at + label.size(), e - at - label.size());
}

struct QpdfDoc {
    // Holds the /Encrypt values read from qpdf's output, in the forms vkc_init_decrypt takes. id0
    // is the first /ID string.
    int revision, keylen, P, plainmeta, algorithm;
    Bytes U, UE, O, OE, Perms, id0;
};

bool read_qpdf_doc(const std::string &file, const std::string &password, QpdfDoc *d)
{
    // zt::quote protects passwords, including empty ones, on qpdf's command line.
    std::string pw = "--password=" + quote(password) + " ";
    std::string trailer = run("qpdf " + pw + "--show-object=trailer " + file);
    long enc = dict_int(trailer, "/Encrypt", -1);
    if (enc < 0) return false;
    std::string dict = run("qpdf " + pw + "--show-object=" + std::to_string(enc) + " " + file);
    size_t idp = trailer.find("/ID [ ");
    if (idp == std::string::npos) return false;
    // The first /ID string starts six characters after the "/ID [ " match.
    d->id0 = string_at(trailer, idp + 6);
    if (d->id0.empty()) return false;
    d->revision = (int) dict_int(dict, "/R", 0);
    int V = (int) dict_int(dict, "/V", 0);
    // From revision 5 on, the key is fixed at 32 bytes. Below that, /Length is in bits and its
    // last occurrence is the outer one; the 40-bit default gives 5 bytes.
    d->keylen = d->revision >= 5 ? 32 : (int) dict_int(dict, "/Length", 40, true) / 8;
    d->P = (int) dict_int(dict, "/P", 0);
    d->plainmeta = dict.find("/EncryptMetadata false") != std::string::npos;
    d->U = dict_string(dict, "/U");
    d->O = dict_string(dict, "/O");
    d->UE = dict_string(dict, "/UE");
    d->OE = dict_string(dict, "/OE");
    d->Perms = dict_string(dict, "/Perms");
    // Revision 6 maps to algorithm 11 and 5 to 9. V 4 maps to 4 when /AESV2 appears, else 3. V 1
    // maps to 1, and anything else to 2.
    if (d->revision == 6) d->algorithm = 11;
    else if (d->revision == 5) d->algorithm = 9;
    else if (V == 4) d->algorithm = dict.find("/AESV2") != std::string::npos ? 4 : 3;
    else d->algorithm = V == 1 ? 1 : 2;
    return true;
}

TEST_F(Handler, KeysOfQpdfDocumentsEqualQpdfs)
{
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    struct {
        const char *name;
        const char *user;
        const char *owner;
        const char *options;
        int revision;
    } cases[] = {
        {"rc4_40", "user", "owner", "--allow-weak-crypto --encrypt U O 40 --", 2},
        {"rc4_128", "user", "owner", "--allow-weak-crypto --encrypt U O 128 --use-aes=n --", 3},
        {"rc4_128_v4", "user", "owner", "--allow-weak-crypto --encrypt U O 128 --use-aes=n --force-V4 --", 4},
        {"rc4_128_limited", "u", "o", "--allow-weak-crypto --encrypt U O 128 --use-aes=n --print=none --modify=none --", 3},
        {"aes128", "user", "owner", "--encrypt U O 128 --use-aes=y --", 4},
        {"aes128_plainmeta", "user", "owner", "--encrypt U O 128 --use-aes=y --cleartext-metadata --", 4},
        {"aes128_empty_user", "", "owner", "--encrypt U O 128 --use-aes=y --extract=n --", 4},
        {"aes128_unicode", "\xC3\xA4", "\xC3\x96wner", "--encrypt U O 128 --use-aes=y --", 4},
        {"aes256_r5", "user", "owner", "--allow-weak-crypto --encrypt U O 256 --force-R5 --", 5},
        {"aes256", "user", "owner", "--encrypt U O 256 --", 6},
        {"aes256_plainmeta", "user", "owner", "--encrypt U O 256 --cleartext-metadata --print=low --", 6},
        {"aes256_unicode", "p\xC3\xA4ssw\xC3\xB6rd", "\xC3\x96WNER\xE2\x82\xAC", "--encrypt U O 256 --", 6},
        {"aes256_empty_user", "", "owner", "--encrypt U O 256 --", 6},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = tmpdir() + "/" + c.name + ".pdf";
        std::string opts = c.options;
        // The " U O " placeholder in the option text is replaced by the quoted user and owner
        // passwords.
        opts.replace(opts.find(" U O "), 5, " " + quote(c.user) + " " + quote(c.owner) + " ");
        std::string made, warnings;
        ASSERT_EQ(zt::run_judge("qpdf --empty " + opts + " " + file, &made, &warnings), 0) << opts << warnings;
        QpdfDoc d;
        ASSERT_TRUE(read_qpdf_doc(file, c.owner, &d));
        EXPECT_EQ(d.revision, c.revision);
        vkc_bs *fid = vkc_bs_new(core);
        vkc_bs_write(fid, d.id0.data(), d.id0.size());
        vkc_encrypt_values v = {d.U.data(), (int) d.U.size(),   d.UE.data(), (int) d.UE.size(),
                                d.O.data(), (int) d.O.size(),   d.OE.data(), (int) d.OE.size(),
                                d.Perms.data(), (int) d.Perms.size()};
        // qpdf's values must pass the support check before decryption is tried.
        ASSERT_EQ(vkc_crypt_values_supported(d.revision, d.keylen, &v), 1);
        for (const char *pw : {c.user, c.owner}) {
            std::string info = run("qpdf --show-encryption --show-encryption-key --password=" + quote(pw) + " " + file);
            std::string qkey = line_value(info, "Encryption key = ");
            bool qowner = info.find("Supplied password is owner password") != std::string::npos;
            vkc_cryptdata *cd = NULL;
            int err = error_of(core, [&] {
                cd = vkc_init_decrypt(core, pw, d.revision, d.keylen, &v, d.P, fid, d.plainmeta, 0, 3, 0,
                                      d.algorithm);
            });
            ASSERT_EQ(err, 0) << vkc_get_errmsg(core);
            ASSERT_NE(cd, nullptr) << "password " << (pw == c.user ? "user" : "owner");
            // The key must equal qpdf's printed key, and owner access must agree with qpdf's
            // verdict for the same password.
            EXPECT_EQ(hex(cd->key, (size_t) cd->keylen), qkey);
            EXPECT_EQ(cd->master != 0, qowner);
            vkc_cryptdata_delete(core, cd);
        }
        vkc_cryptdata *none = vkc_init_decrypt(core, "not it", d.revision, d.keylen, &v, d.P, fid, d.plainmeta,
                                               0, 3, 0, d.algorithm);
        EXPECT_EQ(none, nullptr);
        // The user probe must be 1 exactly when the user password is empty. No case has an empty
        // owner password.
        EXPECT_EQ(vkc_empty_user(core, d.revision, d.keylen, &v, d.P, fid, d.plainmeta), c.user[0] == 0);
        EXPECT_EQ(vkc_empty_owner(core, d.revision, d.keylen, &v, d.P, fid, d.plainmeta), 0);
        vkc_bs_delete(fid);
    }
}

/* Revision 3 values made here from the algorithms' text, with OpenSSL's
 * MD5 and a plain RC4: the /O key's 50 rounds hash either the whole
 * 16-byte digest or its first n bytes (n the key length), as writers in
 * use differ there for keys shorter than 16 bytes. */
struct R3Values {
    Bytes O, U, key;
};

void rc4_bytes(const Bytes &key, Bytes &data)
{
    // Standard RC4 with the key bytes cycled: a 256-step key schedule, then each data byte is
    // XORed with the next key-stream byte in place.
    unsigned char S[256];
    for (int i = 0; i < 256; i++) S[i] = (unsigned char) i;
    for (int i = 0, j = 0; i < 256; i++) {
        j = (j + S[i] + key[(size_t) i % key.size()]) & 255;
        std::swap(S[i], S[j]);
    }
    for (size_t k = 0, i = 0, j = 0; k < data.size(); k++) {
        i = (i + 1) & 255;
        j = (j + S[i]) & 255;
        std::swap(S[i], S[j]);
        data[k] ^= S[(S[i] + S[j]) & 255];
    }
}

void rc4_20(const Bytes &key, Bytes &data)
{
    // Twenty RC4 passes over the same buffer. Pass k uses every key byte XOR k, so pass 0 uses the
    // key unchanged.
    for (int pass = 0; pass < 20; pass++) {
        Bytes k = key;
        for (auto &b : k) b = (unsigned char) (b ^ pass);
        rc4_bytes(k, data);
    }
}

Bytes padded_password(const std::string &pw)
{
    // The 32-byte padding string, also seen as the 16-byte tail of /U in the revision 4 test.
    static const unsigned char pad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                          0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                          0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
    // Takes the first 32 bytes of the password and fills up to 32 from the start of the pad.
    // "user" gives 4 bytes plus 28 pad bytes, and "" gives the pad itself.
    Bytes b(pw.begin(), pw.begin() + (long) std::min<size_t>(pw.size(), 32));
    b.insert(b.end(), pad, pad + (32 - b.size()));
    return b;
}

Bytes md5_rounds(Bytes digest, size_t n)
{
    // Fifty MD5 rounds, each hashing only the first n bytes of the previous digest. The buffer
    // stays 16 bytes; n = 16 hashes all of it.
    for (int i = 0; i < 50; i++) MD5(digest.data(), n, digest.data());
    return digest;
}

R3Values make_r3(const std::string &user, const std::string &owner, size_t n, size_t ohash, int P,
                 const Bytes &id0)
{
    R3Values v;
    Bytes d(16);
    Bytes po = padded_password(owner);
    // The /O key is the owner digest after 50 rounds over ohash bytes, cut to n bytes. /O is the
    // padded user password RC4-encrypted twenty times with that key.
    MD5(po.data(), 32, d.data());
    d = md5_rounds(d, ohash);
    Bytes okey(d.begin(), d.begin() + (long) n);
    v.O = padded_password(user);
    rc4_20(okey, v.O);
    Bytes in = padded_password(user);
    in.insert(in.end(), v.O.begin(), v.O.end());
    // P is appended little-endian: -3904 is 0xFFFFF0C0, giving C0 F0 FF FF.
    for (int i = 0; i < 4; i++) in.push_back((unsigned char) ((unsigned) P >> (8 * i)));
    in.insert(in.end(), id0.begin(), id0.end());
    // The file key is MD5 of padded user password, /O, P and id0, then 50 rounds over its first n
    // bytes, cut to n.
    MD5(in.data(), in.size(), d.data());
    d = md5_rounds(d, n);
    v.key.assign(d.begin(), d.begin() + (long) n);
    Bytes pu = padded_password("");
    pu.insert(pu.end(), id0.begin(), id0.end());
    v.U.resize(16);
    MD5(pu.data(), pu.size(), v.U.data());
    rc4_20(v.key, v.U);
    // /U holds 16 computed bytes, then 0x5A filler; only the first 16 bytes are compared.
    v.U.resize(32, 0x5A);
    return v;
}

/* Revision 3 with 40-, 64- and 128-bit keys, the /O key hashed either way:
 * the owner password is recognised (also when it equals the user
 * password), and qpdf, given the same file, agrees where it reads that
 * form. */
TEST_F(Handler, Revision3OwnerPasswordForEveryKeyLength)
{
    const Bytes id0 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
    const int P = -3904;
    const bool qpdf = have_tool("qpdf");
    // Uses its own mkdtemp folder for the files handed to qpdf, removed at the end.
    char tmpl[] = "/tmp/vkx_crypt_r3_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    static const struct {
        size_t n;
        bool whole;
        const char *user, *owner;
    } cases[] = {
        {5, false, "user", "owner"}, {5, false, "same", "same"}, {5, true, "user", "owner"},
        {8, false, "user", "owner"}, {8, false, "", "owner"},    {8, true, "same", "same"},
        {16, false, "user", "owner"}, {16, true, "same", "same"},
    };
    for (const auto &c : cases) {
        std::string name = std::to_string(c.n * 8) + (c.whole ? " bits, whole digest, " : " bits, first n bytes, ") +
                           c.user + "/" + c.owner;
        SCOPED_TRACE(name);
        R3Values r = make_r3(c.user, c.owner, c.n, c.whole ? 16 : c.n, P, id0);
        vkc_bs *fid = vkc_bs_new(core);
        vkc_bs_write(fid, id0.data(), id0.size());
        vkc_encrypt_values v = {r.U.data(), 32, NULL, 0, r.O.data(), 32, NULL, 0, NULL, 0};
        // Algorithm 1 goes with 40-bit keys and 2 otherwise, matching the /V 1 and /V 2 written
        // for qpdf below.
        int algorithm = c.n == 5 ? 1 : 2;
        const char *pws[] = {c.owner, c.user};
        for (int i = 0; i < 2; i++) {
            bool owner = i == 0;
            // When both passwords are equal, only the owner check runs; it must report master 1.
            if (!owner && strcmp(c.user, c.owner) == 0) continue;
            vkc_cryptdata *cd = NULL;
            int err = error_of(core, [&] {
                cd = vkc_init_decrypt(core, pws[i], 3, (int) c.n, &v, P, fid, 0, 0, 3, 0, algorithm);
            });
            ASSERT_EQ(err, 0) << vkc_get_errmsg(core);
            ASSERT_NE(cd, nullptr) << (owner ? "owner" : "user");
            EXPECT_EQ(cd->master, owner ? 1 : 0) << (owner ? "owner" : "user");
            EXPECT_EQ(hex(cd->key, (size_t) cd->keylen), hex(r.key.data(), r.key.size()));
            vkc_cryptdata_delete(core, cd);
        }
        EXPECT_EQ(vkc_init_decrypt(core, "neither", 3, (int) c.n, &v, P, fid, 0, 0, 3, 0, algorithm), nullptr);
        EXPECT_EQ(vkc_empty_owner(core, 3, (int) c.n, &v, P, fid, 0), 0);
        EXPECT_EQ(vkc_empty_user(core, 3, (int) c.n, &v, P, fid, 0), c.user[0] == 0);
        vkc_bs_delete(fid);

        /* qpdf reads the first-n-bytes form (the two forms agree at 16) */
        if (!qpdf || (c.whole && c.n < 16)) continue;
        zt::Pdf pdf;
        pdf.basic();
        // Object 4 is the /Encrypt dictionary built from the values computed here. The trailer
        // refers to it and repeats id0 twice as /ID.
        pdf.obj(4, "<< /Filter /Standard /V " + std::to_string(c.n == 5 ? 1 : 2) + " /R 3 /Length " +
                       std::to_string(c.n * 8) + " /P " + std::to_string(P) + " /O <" +
                       hex(r.O.data(), r.O.size()) + "> /U <" + hex(r.U.data(), r.U.size()) + "> >>");
        std::string idhex = hex(id0.data(), id0.size());
        pdf.finish_table(" /Encrypt 4 0 R /ID [<" + idhex + "> <" + idhex + ">]");
        std::string file = dir + "/r3.pdf";
        write_file(file, pdf.data.data(), pdf.data.size());
        std::string info = run("qpdf --show-encryption --show-encryption-key --password=" + quote(c.owner) + " " +
                               file);
        EXPECT_NE(info.find("Supplied password is owner password"), std::string::npos) << info;
        EXPECT_EQ(line_value(info, "Encryption key = "), hex(r.key.data(), r.key.size())) << info;
        unlink(file.c_str());
    }
    rmdir(dir.c_str());
}

/* Builds a one-page document whose page content and /Info /Title are
 * encrypted with cd, and whose /Encrypt dictionary is written from cd in
 * the syntax the dictionary writer uses. */
std::string hexup(const unsigned char *p, size_t n)
{
    // Upper-case hex, as the dictionary writer prints strings.
    std::string h = hex(p, n);
    for (auto &ch : h) ch = (char) toupper(ch);
    return h;
}

// The exact text expected from the dictionary writer for revisions 4 to 6: fixed key order and
// upper-case hex strings, with /P last. Revision 4 uses AESV2 with /Length 16 in the filter; later
// revisions use V 5 and AESV3 with /Length 32. Attachments-only records use Identity for streams
// and strings and name the filter in /EFF.
std::string encrypt_dict_text(const vkc_cryptdata *cd)
{
    char buf[128];
    std::string s = "<</Filter/Standard";
    int n = cd->revision >= 5 ? 48 : 32;
    if (cd->revision == 4) {
        snprintf(buf, sizeof buf, "/V 4/R 4/Length %d/CF<</StdCF<<", cd->keylen * 8);
        s += buf;
        s += cd->efonly ? "/Length 16/CFM/AESV2/AuthEvent/EFOpen>>>>" : "/Length 16/CFM/AESV2/AuthEvent/DocOpen>>>>";
    } else {
        snprintf(buf, sizeof buf, "/V 5/R %d/Length %d/CF<</StdCF<<", cd->revision, cd->keylen * 8);
        s += buf;
        s += cd->efonly ? "/Length 32/CFM/AESV3/AuthEvent/EFOpen>>>>" : "/Length 32/CFM/AESV3/AuthEvent/DocOpen>>>>";
    }
    s += cd->efonly ? "/StmF/Identity/StrF/Identity/EFF/StdCF" : "/StmF/StdCF/StrF/StdCF";
    if (cd->plainmeta) s += "/EncryptMetadata false";
    s += "/O<" + hexup(cd->O, (size_t) n) + ">/U<" + hexup(cd->U, (size_t) n) + ">";
    if (cd->revision >= 5)
        s += "/OE<" + hexup(cd->OE, 32) + ">/UE<" + hexup(cd->UE, 32) + ">/Perms<" + hexup(cd->Perms, 16) + ">";
    snprintf(buf, sizeof buf, "/P %d>>", (int) cd->P);
    return s + buf;
}

TEST_F(Handler, DocumentsEncryptedHereOpenInQpdf)
{
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    const char *content = "0 0 m 100 100 l S\n";
    const char *title = "A title (encrypted)";
    struct {
        int algorithm;
        int perms;
        int plainmeta;
        int version;
        const char *R, *P, *method;
    } cases[] = {{4, 0, 0, 170, "4", "-4", "AESv2"}, {4, 0x3c, 1, 170, "4", "-64", "AESv2"},
                 {11, 0, 0, 200, "6", "-4", "AESv3"}, {11, 0x4, 1, 174, "6", "-8", "AESv3"}};
    for (auto &c : cases) {
        SCOPED_TRACE("algorithm " + std::to_string(c.algorithm) + " P " + c.P);
        vkc_cryptdata *cd = encrypt_rec(c.algorithm, "us\xE4r", "0wner", c.perms, c.version, c.plainmeta);
        ASSERT_NE(cd, nullptr);
        // Objects 4 and 5 must match the positions of the content stream and the /Info dictionary
        // in make_pdf's list (counting from 1), because per-object keys depend on the number.
        Bytes body = encrypt(*cd, 4, 0, Bytes(content, content + strlen(content)), {5, 9});
        Bytes tenc = encrypt(*cd, 5, 0, Bytes(title, title + strlen(title)));

        // /ID repeats the handler's document ID, so qpdf derives the same file key.
        std::string docid = hex((const unsigned char *) vkc_bs_get_cptr(id), 16);
        std::string pdf = zt::make_pdf(
            {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
             "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R>>",
             zt::stream_obj("", std::string(body.begin(), body.end())),
             "<</Title<" + hex(tenc.data(), tenc.size()) + ">>>", encrypt_dict_text(cd)},
            "/Info 5 0 R/Encrypt 6 0 R/ID[<" + docid + "><" + docid + ">]", "1.7");
        std::string file = tmpdir() + "/ours_" + std::to_string(c.algorithm) + "_" + c.P + ".pdf";
        write_file(file, pdf.data(), pdf.size());

        /* qpdf's user password for the winansi byte E4 is its PDFDocEncoding
         * (R 4) or the UTF-8 of the SASLprep result (R 6) */
        for (const char *pw : {"us\xC3\xA4r", "0wner"}) {
            std::string check, warnings;
            EXPECT_EQ(zt::run_judge("qpdf --check --password=" + quote(pw) + " " + file, &check, &warnings), 0)
                << check << warnings;
            std::string info = run("qpdf --show-encryption --show-encryption-key --password=" + quote(pw) + " " + file);
            EXPECT_EQ(line_value(info, "R = "), c.R);
            EXPECT_EQ(line_value(info, "P = "), c.P);
            EXPECT_EQ(line_value(info, "stream encryption method: "), c.method);
            EXPECT_EQ(line_value(info, "string encryption method: "), c.method);
            EXPECT_EQ(line_value(info, "Encryption key = "), hex(cd->key, (size_t) cd->keylen));
            // Only "0wner" must be reported as the owner password.
            EXPECT_EQ(info.find("Supplied password is owner password") != std::string::npos, pw[0] == '0');
            std::string stream = run("qpdf --password=" + quote(pw) + " --show-object=4 --filtered-stream-data " + file);
            EXPECT_EQ(stream, content);
            std::string info5 = run("qpdf --password=" + quote(pw) + " --show-object=5 " + file);
            // qpdf shows the decrypted title with its parentheses escaped.
            EXPECT_NE(info5.find("A title \\(encrypted\\)"), std::string::npos) << info5;
        }
        vkc_cryptdata_delete(core, cd);
    }
}

/* A one-page document through the writer with this handler; NULL when it
 * could not be written (the error stays in the core). */
bool write_with_writer(vkc_core *core, const char *file, int algo, int perms, int version,
                       int plainmeta, const char *user, const char *owner, Bytes *key)
{
    vkc_output *out = NULL;
    int err = error_of(core, [&] {
        out = vkc_boot_output(core);
        vkc_outctl ctl;
        vkc_init_outctl(&ctl);
        ctl.filename = file;
        ctl.algorithm = algo;
        ctl.userpassword = user;
        ctl.masterpassword = owner;
        ctl.permissions = perms;
        ctl.plainmeta = plainmeta;
        // A failed open is rethrown so the enclosing error_of catches it and the function returns
        // false.
        if (!vkc_open_pdffile(core, &ctl)) vkc_rethrow(core);
        // The digest over the file name is finished before vkc_init_output is called.
        vkc_init_digest(out);
        vkc_update_digest(out, file, (int64_t) strlen(file));
        vkc_finish_digest(out);
        vkc_init_output(NULL, out, version, &ctl, NULL);
        const vkc_cryptdata *cd = vkc_get_output_cryptdata(out);
        // The file key is copied out for comparison with the key qpdf reports.
        if (cd != NULL) key->assign(cd->key, cd->key + cd->keylen);
        vkc_id catalog = vkc_alloc_id(out), pages = vkc_alloc_id(out), page = vkc_alloc_id(out),
               info = vkc_alloc_id(out);
        vkc_begin_obj(out, catalog);
        vkc_printf(out, "<</Type/Catalog/Pages %ld 0 R>>", (long) pages);
        vkc_end_obj(out);
        vkc_begin_obj(out, pages);
        vkc_printf(out, "<</Type/Pages/Kids[%ld 0 R]/Count 1>>", (long) page);
        vkc_end_obj(out);
        // The page content is both compressed and encrypted, so qpdf must undo both to check the
        // file.
        vkc_id content = vkc_begin_stream_obj(out, 0, 0, 0, VKC_STREAM_COMPRESS | VKC_STREAM_ENCRYPT);
        vkc_begin_stream_data(out);
        vkc_puts(out, "0 0 m 150 150 l S\n");
        vkc_end_stream_obj(out, NULL);
        vkc_begin_obj(out, page);
        vkc_printf(out, "<</Type/Page/Parent %ld 0 R/MediaBox[0 0 200 200]/Contents %ld 0 R>>",
                   (long) pages, (long) content);
        vkc_end_obj(out);
        vkc_begin_obj(out, info);
        vkc_puts(out, "<</Title");
        // The title goes through vkc_put_pdfstring, which gives the writer the chance to encrypt
        // it.
        vkc_put_pdfstring(out, "Secret title", 0);
        vkc_puts(out, ">>");
        vkc_end_obj(out);
        vkc_write_xref_and_trailer(out, info, 0, catalog, 0, -1);
        vkc_close_output(out, 0);
    });
    // Cleanup runs whether or not writing failed, inside its own error_of, so an error there does
    // not escape. The result reflects only the main block.
    if (out != NULL) {
        error_of(core, [&] {
            vkc_cleanup_output(out, 0);
            vkc_shutdown_output(out);
        });
        vkc_free(core, out);
    }
    return err == 0;
}

TEST_F(Handler, DocumentsWrittenByTheWriterOpenInQpdf)
{
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    struct {
        int algorithm, perms, version, plainmeta;
        const char *R, *P, *method;
    } cases[] = {{4, 0, 170, 0, "4", "-4", "AESv2"},
                 {4, 0x4 | 0x20, 170, 1, "4", "-40", "AESv2"},
                 {11, 0, 200, 0, "6", "-4", "AESv3"},
                 {11, 0x8 | 0x10, 174, 1, "6", "-28", "AESv3"}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("algorithm ") + std::to_string(c.algorithm) + " P " + c.P);
        std::string file = tmpdir() + "/writer_" + std::to_string(c.algorithm) + c.P + ".pdf";
        Bytes key;
        ASSERT_TRUE(write_with_writer(core, file.c_str(), c.algorithm, c.perms, c.version, c.plainmeta,
                                      "User", "Owner", &key))
            << vkc_get_errmsg(core);
        std::string raw = file_text(file);
        // The plain title must not occur anywhere in the raw file bytes.
        EXPECT_EQ(raw.find("Secret title"), std::string::npos);
        for (const char *pw : {"User", "Owner"}) {
            std::string check, warnings;
            EXPECT_EQ(zt::run_judge("qpdf --check --password=" + std::string(pw) + " " + file, &check, &warnings), 0)
                << check << warnings;
            std::string info = run("qpdf --show-encryption --show-encryption-key --password=" + std::string(pw) + " " + file);
            EXPECT_EQ(line_value(info, "R = "), c.R);
            EXPECT_EQ(line_value(info, "P = "), c.P);
            EXPECT_EQ(line_value(info, "stream encryption method: "), c.method);
            EXPECT_EQ(line_value(info, "string encryption method: "), c.method);
            EXPECT_EQ(line_value(info, "Encryption key = "), hex(key.data(), key.size()));
            EXPECT_EQ(info.find("Supplied password is owner password") != std::string::npos, pw[0] == 'O');
        }
        std::string trailer = run("qpdf --password=User --show-object=trailer " + file);
        std::string enc = run("qpdf --password=User --show-object=" +
                              std::to_string(dict_int(trailer, "/Encrypt", -1)) + " " + file);
        // /EncryptMetadata false must appear exactly when plainmeta was requested.
        EXPECT_EQ(enc.find("/EncryptMetadata false") != std::string::npos, c.plainmeta != 0) << enc;
        long infonum = dict_int(trailer, "/Info", -1);
        std::string infotext = run("qpdf --password=User --show-object=" + std::to_string(infonum) + " " + file);
        EXPECT_NE(infotext.find("(Secret title)"), std::string::npos) << infotext;
    }
}

/* ===================================================================== */
/* The /Encrypt dictionary through the writer                              */
/* ===================================================================== */

/* The writer's text of one dictionary, or "" when the writer is not there. */
std::string dict_through_writer(vkc_core *core, vkc_cryptdata *cd, int64_t *num, int twice = 0)
{
    std::string text;
    vkc_output *out = NULL;
    int err = error_of(core, [&] {
        out = vkc_boot_output(core);
        vkc_outctl ctl;
        vkc_init_outctl(&ctl);
        // The output is set up with default controls and no file. Its position is recorded so only
        // the dictionary's text is returned.
        vkc_init_output(NULL, out, 170, &ctl, NULL);
        int64_t before = vkc_tell_out(out);
        int64_t n1 = 0, n2 = 0;
        int g = -1;
        // In twice mode, the dictionary is updated twice on the same output. num is the object
        // number when both calls agree, and -2 otherwise.
        if (twice) {
            vkc_update_encrypt_dict(core, out, cd, &n1, &g);
            vkc_update_encrypt_dict(core, out, cd, &n2, &g);
            *num = n1 == n2 ? n1 : -2;
        } else {
            *num = vkc_write_encrypt_dict(core, out, cd, 0);
        }
        int64_t len = 0;
        const unsigned char *p = vkc_get_stream_contents(out, &len, 0);
        if (p != NULL && len > before) text.assign((const char *) p + before, (size_t) (len - before));
    });
    if (out != NULL) {
        error_of(core, [&] {
            vkc_cleanup_output(out, 0);
            vkc_shutdown_output(out);
        });
        vkc_free(core, out);
    }
    if (err != 0) return "";
    return text;
}

TEST_F(Handler, EncryptDictionaryText)
{
    int64_t num = 0;
    // Permissions 0xF00 without 0x200, i.e. 0xD00.
    vkc_cryptdata *r4 = encrypt_rec(4, "u", "o", 0xF00 & ~0x200, 170);
    ASSERT_NE(r4, nullptr);
    std::string text = dict_through_writer(core, r4, &num);
    if (text.empty()) {
        vkc_cryptdata_delete(core, r4);
        GTEST_SKIP() << "the writer is not available in this build";
    }
    // The writer's text must equal encrypt_dict_text's, wrapped as an indirect object.
    EXPECT_EQ(text, std::to_string(num) + " 0 obj\n" + encrypt_dict_text(r4) + "\nendobj\n");

    // Each row gives the fields changed on a copy of r4 and the expected start of the dictionary.
    // P is forced to -1028 for attachments-only rows and -3904 otherwise. /OE appears only from
    // revision 5 on.
    struct {
        int algorithm, revision, keylen, efonly, plainmeta;
        const char *expect;
    } std_cases[] = {
        {1, 2, 5, 0, 1, "<</Filter/Standard/V 1/R 2/O<"},
        {2, 3, 16, 0, 0, "<</Filter/Standard/V 2/R 3/Length 128/O<"},
        {3, 4, 16, 0, 0, "<</Filter/Standard/V 4/R 4/Length 128/CF<</StdCF<</Length 16/CFM/V2/AuthEvent/DocOpen>>>>/StmF/StdCF/StrF/StdCF/O<"},
        {11, 6, 32, 1, 1, "<</Filter/Standard/V 5/R 6/Length 256/CF<</StdCF<</Length 32/CFM/AESV3/AuthEvent/EFOpen>>>>/StmF/Identity/StrF/Identity/EFF/StdCF/EncryptMetadata false/O<"},
        {9, 5, 32, 0, 0, "<</Filter/Standard/V 5/R 5/Length 256/CF<</StdCF<</Length 32/CFM/AESV3/AuthEvent/DocOpen>>>>/StmF/StdCF/StrF/StdCF/O<"},
    };
    for (auto &c : std_cases) {
        vkc_cryptdata cd = *r4;
        cd.algorithm = c.algorithm;
        cd.revision = c.revision;
        cd.keylen = c.keylen;
        cd.efonly = c.efonly;
        cd.plainmeta = c.plainmeta;
        cd.P = c.efonly ? -1028 : -3904;
        text = dict_through_writer(core, &cd, &num);
        size_t at = text.find("<<");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(text.substr(at, strlen(c.expect)), c.expect);
        EXPECT_NE(text.find(c.efonly ? "/P -1028>>" : "/P -3904>>"), std::string::npos) << text;
        EXPECT_EQ(text.find("/OE") != std::string::npos, c.revision >= 5);
    }
    {
        vkc_cryptdata cd = *r4;
        // Revision 7 makes the writer raise an error, so the helper returns "".
        cd.revision = 7;
        int64_t n = 0;
        EXPECT_EQ(dict_through_writer(core, &cd, &n), "");
    }

    /* public key: two recipients, bytes that need escapes */
    vkc_certsec_recipients *list = vkc_certsec_recipients_new(core);
    // The first recipient holds '(' and the second a newline, ')' and a backslash. The expected
    // text shows them escaped as \(, \n, \) and \\.
    vkc_certsec_add_recipient(core, list, (const unsigned char *) "ab(c", 4);
    vkc_certsec_add_recipient(core, list, (const unsigned char *) "\n)\\", 3);
    vkc_cryptdata pk;
    memset(&pk, 0, sizeof pk);
    pk.algorithm = 6;
    pk.keylen = 16;
    pk.recipients = list;
    pk.plainmeta = 1;
    pk.P = -4;
    pk.encrypt_id = -1;
    text = dict_through_writer(core, &pk, &num);
    EXPECT_EQ(text, std::to_string(num) + " 0 obj\n"
                    "<</Filter/Adobe.PubSec/SubFilter/adbe.pkcs7.s5/StmF/DefaultCryptFilter/StrF/DefaultCryptFilter"
                    "/V 4/CF<</DefaultCryptFilter<</CFM/AESV2/Length 128/EncryptMetadata false"
                    "/Recipients[(ab\\(c)(\\n\\)\\\\)]>>>>>>\nendobj\n");
    // Algorithm 10 switches to V 5 with AESV3 and length 256. A public-key dictionary carries no
    // /P.
    pk.algorithm = 10;
    pk.plainmeta = 0;
    text = dict_through_writer(core, &pk, &num);
    EXPECT_NE(text.find("/V 5/CF<</DefaultCryptFilter<</CFM/AESV3/Length 256/Recipients[("), std::string::npos) << text;
    EXPECT_EQ(text.find("/P"), std::string::npos);
    // Algorithm 5, and a NULL recipient list, both make the writer fail, so the helper returns "".
    pk.algorithm = 5;
    EXPECT_EQ(dict_through_writer(core, &pk, &num), "");
    pk.algorithm = 6;
    pk.recipients = NULL;
    EXPECT_EQ(dict_through_writer(core, &pk, &num), "");
    vkc_certsec_recipients_delete(core, list);

    /* written once, then referred to */
    vkc_cryptdata once = *r4;
    // The first update writes the dictionary and records its number and generation in once. The
    // second only refers to it, so the text contains a single " obj".
    text = dict_through_writer(core, &once, &num, 1);
    EXPECT_GT(num, 0);
    EXPECT_EQ(once.encrypt_id, num);
    EXPECT_EQ(once.encrypt_gen, 0);
    size_t first = text.find(" obj");
    EXPECT_EQ(text.find(" obj", first + 1), std::string::npos);
    vkc_cryptdata_delete(core, r4);
}

} // namespace
