/* Tests of the CCITT fax decoder: bilevel images encoded by tiffcp as Group 4,
 * Group 3 2D and Group 3 1D (with and without byte-aligned EOLs) decode row by
 * row to the bits that tiffcp restores; hand-made run-length rows, row repair,
 * refused parameters, and truncated, crafted and random data. */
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
#include "vkx_fax3.h"

namespace {

typedef std::vector<unsigned char> Bytes;

/* input callback over a byte vector, in pieces of a chosen size */
struct Feed {
    const Bytes *data;
    size_t pos;
    size_t piece;
    int calls;
};

void feed_input(vkc_fax_inbuf *buf, void *opaque)
{
    Feed *f = (Feed *)opaque;
    f->calls++;
    size_t n = f->data->size() - f->pos;
    if (n > f->piece) n = f->piece;
    if (n > VKC_FAX_INBUF_SIZE) n = VKC_FAX_INBUF_SIZE;
    if (n > 0) memcpy(buf->data, f->data->data() + f->pos, n);
    f->pos += n;
    buf->pos = buf->data;
    buf->count = (int)n;
}

/* Decodes up to maxrows rows; returns them concatenated. */
Bytes decode(vkc_core *core, const Bytes &data, vkc_fax_parms parms, int defrows, size_t piece,
             int *rows, int maxrows = 100000)
{
    Bytes out;
    Feed feed{&data, 0, piece, 0};
    vkc_fax *fax = vkc_fax_new(core);
    *rows = 0;
    if (vkc_fax_init(fax, &parms, defrows, feed_input, &feed) == 0) {
        int rb = vkc_fax_rowbytes(fax);
        Bytes row((size_t)rb);
        while (*rows < maxrows && vkc_fax_decode_row(fax, row.data(), rb) == 1) {
            out.insert(out.end(), row.begin(), row.end());
            (*rows)++;
        }
    }
    vkc_fax_delete(fax);
    return out;
}

vkc_fax_parms parms_for(int K, int cols, int rows, int blackis1 = 1)
{
    vkc_fax_parms p;
    vkc_fax_filter_defaults(&p);
    p.K = K;
    p.Columns = cols;
    p.Rows = rows;
    p.BlackIs1 = blackis1;
    p.EndOfLine = K >= 0;
    return p;
}

/* ---- TIFF files ---- */

void le16(Bytes &b, unsigned v) { b.push_back((unsigned char)v); b.push_back((unsigned char)(v >> 8)); }
void le32(Bytes &b, uint32_t v) { le16(b, v & 0xFFFF); le16(b, v >> 16); }

/* uncompressed one-strip bilevel TIFF, 1 = black (WhiteIsZero) */
Bytes write_tiff(int w, int h, const Bytes &pix)
{
    Bytes b = {'I', 'I', 42, 0};
    le32(b, 8);
    struct { unsigned tag, type; uint32_t val; } e[] = {
        {256, 4, (uint32_t)w}, {257, 4, (uint32_t)h}, {258, 3, 1},  {259, 3, 1},
        {262, 3, 0},           {273, 4, 0},           {277, 3, 1},  {278, 4, (uint32_t)h},
        {279, 4, (uint32_t)pix.size()}, {284, 3, 1},
    };
    int n = sizeof e / sizeof e[0];
    uint32_t dataoff = 8 + 2 + 12 * n + 4;
    e[5].val = dataoff;
    le16(b, (unsigned)n);
    for (auto &x : e) {
        le16(b, x.tag);
        le16(b, x.type);
        le32(b, 1);
        if (x.type == 3) {
            le16(b, x.val);
            le16(b, 0);
        } else {
            le32(b, x.val);
        }
    }
    le32(b, 0);
    b.insert(b.end(), pix.begin(), pix.end());
    return b;
}

uint32_t rd(const Bytes &b, size_t p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b[p + i];
    return v;
}

/* the single strip of a little-endian TIFF and its T4 options */
bool read_strip(const Bytes &b, Bytes *strip, uint32_t *t4opts)
{
    if (b.size() < 8 || b[0] != 'I') return false;
    size_t ifd = rd(b, 4, 4);
    unsigned n = rd(b, ifd, 2);
    uint32_t off = 0, cnt = 0, strips = 0;
    *t4opts = 0;
    for (unsigned i = 0; i < n; i++) {
        size_t e = ifd + 2 + 12 * i;
        unsigned tag = rd(b, e, 2), type = rd(b, e + 2, 2);
        uint32_t count = rd(b, e + 4, 4);
        uint32_t val = type == 3 ? rd(b, e + 8, 2) : rd(b, e + 8, 4);
        if (tag == 273) { off = val; strips = count; }
        if (tag == 279) cnt = val;
        if (tag == 292) *t4opts = val;
    }
    if (strips != 1 || off + cnt > b.size()) return false;
    strip->assign(b.begin() + off, b.begin() + off + cnt);
    return true;
}

std::string tmpdir_path()
{
    char t[] = "/tmp/vkx_fax_testXXXXXX";
    char *d = mkdtemp(t);
    return d ? d : "";
}

bool write_file(const std::string &p, const Bytes &b)
{
    FILE *f = fopen(p.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    fclose(f);
    return ok;
}

Bytes read_file(const std::string &p)
{
    Bytes b;
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) return b;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

bool have_tiffcp() { return system("tiffcp -h >/dev/null 2>&1 || command -v tiffcp >/dev/null") == 0; }

/* A picture with runs of every length class: shapes, diagonals, noise, full
 * black and white rows and long runs beyond the extended make-up codes. */
Bytes make_image(int w, int h, unsigned seed)
{
    int rb = (w + 7) / 8;
    Bytes pix((size_t)rb * h, 0);
    auto set = [&](int x, int y) { pix[(size_t)y * rb + x / 8] |= (unsigned char)(0x80 >> (x % 8)); };
    srand(seed);
    for (int y = 0; y < h; y++) {
        int kind = y % 8;
        for (int x = 0; x < w; x++) {
            bool black = false;
            switch (kind) {
            case 0: black = false; break;
            case 1: black = true; break;
            case 2: black = (x / 7 + y) % 3 == 0; break;
            case 3: black = (x > w / 4 && x < 3 * w / 4); break;
            case 4: black = rand() % 5 == 0; break;
            case 5: black = (x == y || x == w - 1 - y || x == 0); break;
            case 6: black = ((x * x + y * 3) % 97) < 40; break;
            default: black = w > 1000 ? (x / 2) % 2 == 0 : x % 2 == 0; break;
            }
            if (black) set(x, y);
        }
    }
    return pix;
}

/* Configures a decoder with refused parameters and asks it for a row;
 * returns the error number raised, or 0. */
int init_refused(vkc_core *core, const vkc_fax_parms *p, int defrows, int *rc, int *rows)
{
    vkc_fax *fax = vkc_fax_new(core);
    unsigned char row[8];
    int err = zt::raised(core, [&] {
        *rc = vkc_fax_init(fax, p, defrows, NULL, NULL);
        *rows = vkc_fax_decode_row(fax, row, 1);
    });
    vkc_fax_delete(fax);
    return err;
}

class FaxTest : public zt::CoreTest {};

/* compares rows, ignoring the pad bits after the last column */
void expect_rows_equal(const Bytes &got, const Bytes &want, int w, int h, const std::string &what)
{
    int rb = (w + 7) / 8;
    ASSERT_EQ(got.size(), (size_t)rb * h) << what;
    unsigned char lastmask = (unsigned char)(0xFF << ((8 - w % 8) % 8));
    int bad = 0;
    for (int y = 0; y < h && bad < 3; y++) {
        for (int i = 0; i < rb; i++) {
            unsigned char m = i == rb - 1 ? lastmask : 0xFF;
            if ((got[(size_t)y * rb + i] & m) != (want[(size_t)y * rb + i] & m)) {
                ADD_FAILURE() << what << ": row " << y << " byte " << i;
                bad++;
                break;
            }
        }
    }
}

TEST_F(FaxTest, TiffcpStreamsDecodeToTheSameBits)
{
    if (!have_tiffcp()) GTEST_SKIP() << "tiffcp (libtiff-tools) not installed";
    std::string dir = tmpdir_path();
    ASSERT_FALSE(dir.empty());
    struct { int w, h; } sizes[] = {{203, 64}, {3000, 16}, {1, 9}, {1728, 40}};
    struct { const char *opt; int K; } codecs[] = {
        {"g4", -1}, {"g3:2d", 4}, {"g3:1d", 0}, {"g3:2d:fill", 4}, {"g3:1d:fill", 0},
    };
    for (auto &sz : sizes) {
        Bytes pix = make_image(sz.w, sz.h, (unsigned)sz.w);
        std::string raw = dir + "/raw.tif";
        ASSERT_TRUE(write_file(raw, write_tiff(sz.w, sz.h, pix)));
        for (auto &c : codecs) {
            std::string enc = dir + "/enc.tif", dec = dir + "/dec.tif";
            std::string cmd = "tiffcp -r " + std::to_string(sz.h) + " -c " + c.opt + " " + raw + " " +
                              enc + " && tiffcp -r " + std::to_string(sz.h) + " -c none " + enc + " " + dec;
            ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
            Bytes strip, ref;
            uint32_t t4 = 0, t4b = 0;
            ASSERT_TRUE(read_strip(read_file(enc), &strip, &t4)) << c.opt;
            ASSERT_TRUE(read_strip(read_file(dec), &ref, &t4b)) << c.opt;
            std::string what = std::string(c.opt) + " " + std::to_string(sz.w) + "x" + std::to_string(sz.h);
            /* the restored bits are the picture's */
            expect_rows_equal(ref, pix, sz.w, sz.h, what + " (tiffcp)");
            for (size_t piece : {(size_t)512, (size_t)7, (size_t)1}) {
                int rows = 0;
                Bytes got = decode(core, strip, parms_for(c.K, sz.w, sz.h), 0, piece, &rows);
                EXPECT_EQ(rows, sz.h) << what;
                expect_rows_equal(got, ref, sz.w, sz.h, what + " piece " + std::to_string(piece));
            }
            /* BlackIs1 0 delivers the inverse */
            int rows = 0;
            Bytes inv = decode(core, strip, parms_for(c.K, sz.w, sz.h, 0), 0, 512, &rows);
            for (auto &x : inv) x = (unsigned char)~x;
            expect_rows_equal(inv, ref, sz.w, sz.h, what + " inverted");
        }
    }
    system(("rm -rf " + dir).c_str());
}

TEST_F(FaxTest, TruncatedStreams)
{
    if (!have_tiffcp()) GTEST_SKIP() << "tiffcp (libtiff-tools) not installed";
    std::string dir = tmpdir_path();
    int w = 203, h = 10;
    Bytes pix = make_image(w, h, 5);
    /* every row non-white, so that white and repeated rows tell apart */
    int rb = (w + 7) / 8;
    for (int y = 0; y < h; y++) pix[(size_t)y * rb] |= 0x80;
    ASSERT_TRUE(write_file(dir + "/raw.tif", write_tiff(w, h, pix)));
    ASSERT_EQ(system(("tiffcp -r 10 -c g4 " + dir + "/raw.tif " + dir + "/g4.tif && tiffcp -r 10 -c g3:1d " +
                      dir + "/raw.tif " + dir + "/g3.tif").c_str()), 0);
    Bytes g4, g3;
    uint32_t t4;
    ASSERT_TRUE(read_strip(read_file(dir + "/g4.tif"), &g4, &t4));
    ASSERT_TRUE(read_strip(read_file(dir + "/g3.tif"), &g3, &t4));
    system(("rm -rf " + dir).c_str());

    /* a Group 4 stream of 10 rows read as 20: rows 11 to 20 are white */
    int rows = 0;
    Bytes got = decode(core, g4, parms_for(-1, w, 20), 0, 512, &rows);
    ASSERT_EQ(rows, 20);
    expect_rows_equal(Bytes(got.begin(), got.begin() + (size_t)rb * h), pix, w, h, "g4 first rows");
    for (size_t i = (size_t)rb * h; i < got.size(); i++) ASSERT_EQ(got[i], 0) << "white after the end";

    /* a one-dimensional stream cut in its middle repeats the last good row */
    Bytes cut(g3.begin(), g3.begin() + g3.size() / 2);
    got = decode(core, cut, parms_for(0, w, h), 0, 512, &rows);
    ASSERT_EQ(rows, h);
    int y;
    for (y = 1; y < h; y++)
        if (memcmp(&got[(size_t)y * rb], &got[(size_t)(y - 1) * rb], (size_t)rb) == 0) break;
    ASSERT_LT(y, h);
    for (int z = y; z < h; z++)
        EXPECT_EQ(memcmp(&got[(size_t)z * rb], &got[(size_t)(y - 1) * rb], (size_t)rb), 0) << z;

    /* every prefix of both streams decodes without fault */
    for (const Bytes *s : {&g4, &g3}) {
        for (size_t n = 0; n <= s->size(); n += 3) {
            Bytes part(s->begin(), s->begin() + n);
            decode(core, part, parms_for(s == &g4 ? -1 : 0, w, h), 0, 512, &rows);
            EXPECT_EQ(rows, h);
            decode(core, part, parms_for(4, w, h), 0, 512, &rows);
        }
    }
}

TEST_F(FaxTest, RunLengthRowsAndRepair)
{
    struct {
        const char *what;
        Bytes data;
        int cols, rows, align, blackis1;
        Bytes want;
    } cases[] = {
        /* white 2, black 3, white 3 = 0111 10 1000, twice */
        {"two rows", {0x7A, 0x1E, 0x80}, 8, 2, 0, 1, {0x38, 0x38}},
        {"byte aligned rows", {0x7A, 0x00, 0x7A, 0x00}, 8, 2, 1, 1, {0x38, 0x38}},
        {"polarity", {0x7A, 0x1E, 0x80}, 8, 2, 0, 0, {0xC7, 0xC7}},
        /* white 8 = 10011: an all-white row */
        {"all white", {0x9C, 0xC0}, 8, 2, 0, 0, {0xFF, 0xFF}},
        {"all white, BlackIs1", {0x9C, 0xC0}, 8, 2, 0, 1, {0x00, 0x00}},
        /* one column: white 0 (00110101), black 1 (010) */
        {"one column", {0x35, 0x40}, 1, 1, 0, 1, {0x80}},
        /* white 2, black 3, white 8: 13 columns for 8, the last run dropped */
        {"long row cut", {0x7A, 0x70}, 8, 1, 0, 1, {0x38}},
        /* white 2, black 3, then the data ends: the row fails, previous (white) row */
        {"first row fails", {0x78}, 8, 1, 0, 1, {0x00}},
    };
    for (auto &c : cases) {
        vkc_fax_parms p = parms_for(0, c.cols, c.rows, c.blackis1);
        p.EndOfLine = 0;
        p.EncodedByteAlign = c.align;
        int rows = 0;
        Bytes got = decode(core, c.data, p, 0, 512, &rows);
        EXPECT_EQ(rows, c.rows) << c.what;
        EXPECT_EQ(got, c.want) << c.what;
    }
    /* K = 0 data that starts with an EOL is read with EOL codes:
     * EOL, white 2 black 3 white 3; then the data ends */
    Bytes eol = {0x00, 0x17, 0xA1, 0x00};
    vkc_fax_parms p = parms_for(0, 8, 2, 1);
    int rows = 0;
    Bytes got = decode(core, eol, p, 0, 512, &rows);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(got, (Bytes{0x38, 0x38})); /* the second row repeats the first */
}

TEST_F(FaxTest, ParametersAndRowCount)
{
    vkc_fax_parms d;
    memset(&d, 0x55, sizeof d);
    vkc_fax_filter_defaults(&d);
    EXPECT_EQ(d.K, 0);
    EXPECT_EQ(d.EndOfLine, 0);
    EXPECT_EQ(d.EncodedByteAlign, 0);
    EXPECT_EQ(d.Columns, 1728);
    EXPECT_EQ(d.Rows, 0);
    EXPECT_EQ(d.EndOfBlock, 1);
    EXPECT_EQ(d.BlackIs1, 0);
    EXPECT_EQ(d.DamagedRowsBeforeError, 0);

    /* Rows 0 takes the default row count: 100 rows, then 0 */
    int rows = 0;
    Bytes none;
    Bytes got = decode(core, none, d, 100, 512, &rows);
    EXPECT_EQ(rows, 100);
    EXPECT_EQ(got.size(), (size_t)216 * 100);
    EXPECT_EQ(got[0], 0xFF);

    /* refused parameters come back as a failure, not as an internal error */
    struct { int cols, rows, defrows; const char *name; } bad[] = {
        {0, 10, 0, "Columns"}, {-8, 10, 0, "Columns"}, {VKC_FAX_MAX_COLUMNS + 1, 10, 0, "Columns"},
        {0x7FFFFFFF, 10, 0, "Columns"}, {8, -1, 100, "Rows"}, {8, 0, 0, "Rows"}, {8, 0, -5, "Rows"},
    };
    for (auto &b : bad) {
        vkc_fax_parms p = d;
        p.Columns = b.cols;
        p.Rows = b.rows;
        int value = 0;
        EXPECT_STREQ(vkc_fax_check_parms(&p, b.defrows, &value), b.name);
        int rc = 0, rows = -1;
        EXPECT_EQ(init_refused(core, &p, b.defrows, &rc, &rows), 0);
        EXPECT_EQ(rc, -1) << b.cols << " " << b.rows;
        EXPECT_EQ(rows, 0);
    }
    EXPECT_EQ(vkc_fax_check_parms(&d, 5, NULL), nullptr);

    /* a wrong row length is an internal error */
    vkc_fax *fax = vkc_fax_new(core);
    ASSERT_EQ(vkc_fax_init(fax, &d, 10, NULL, NULL), 0);
    unsigned char row[300];
    EXPECT_EQ(zt::raised(core, [&] { vkc_fax_decode_row(fax, row, 215); }), 1926);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "vkx_fax3"), nullptr);
    vkc_fax_delete(fax);
}

TEST_F(FaxTest, CraftedTwoDimensionalCodes)
{
    /* VL3 at the row start, runs of vertical-right codes past the row end,
     * pass codes over an empty reference row, horizontal modes with zero runs,
     * extension and EOL codes: decoding goes on and stays inside the rows */
    const Bytes patterns[] = {
        {0x04, 0x04, 0x04, 0x04},             /* 0000010 VL3 ... */
        {0x06, 0x0C, 0x18, 0x30, 0x60, 0xC1}, /* VR codes */
        {0x11, 0x11, 0x11, 0x11},             /* pass */
        {0x2D, 0x4D, 0x4B, 0x54, 0xD4},       /* horizontal, white 0 black 0 */
        {0x02, 0x02, 0x02, 0x02},             /* extension */
        {0x00, 0x00, 0x00, 0x00},             /* zeros, EOLs */
        {0xFF, 0xFF, 0xFF, 0xFF},             /* V0 everywhere */
        {0x61, 0x86, 0x18, 0x61, 0x86, 0x18}, /* VR1 runs */
    };
    for (const Bytes &pat : patterns) {
        Bytes data;
        for (int i = 0; i < 50; i++) data.insert(data.end(), pat.begin(), pat.end());
        for (int K : {-1, 1, 0}) {
            for (int cols : {1, 7, 64, 203}) {
                int rows = 0;
                decode(core, data, parms_for(K, cols, 30), 0, 512, &rows);
                EXPECT_EQ(rows, 30);
                vkc_fax_parms p = parms_for(K, cols, 30);
                p.EncodedByteAlign = 1;
                decode(core, data, p, 0, 13, &rows);
                EXPECT_EQ(rows, 30);
            }
        }
    }
}

TEST_F(FaxTest, RandomData)
{
    srand(12345);
    for (int round = 0; round < 300; round++) {
        Bytes data((size_t)(rand() % 700));
        for (auto &x : data) x = (unsigned char)rand();
        if (round % 3 == 0 && data.size() > 2) { data[0] = 0; data[1] = 1; }
        int K = round % 3 - 1;
        int cols = 1 + rand() % 400;
        vkc_fax_parms p = parms_for(K, cols, 1 + rand() % 40);
        p.EncodedByteAlign = rand() % 2;
        int rows = 0;
        Bytes got = decode(core, data, p, 0, 1 + rand() % 512, &rows);
        EXPECT_EQ(rows, p.Rows);
        EXPECT_EQ(got.size(), (size_t)p.Rows * ((cols + 7) / 8));
    }
}

} // namespace
