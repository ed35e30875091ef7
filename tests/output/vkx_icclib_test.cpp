/* Tests of the ICC profile reader: the profiles shipped with the system
 * (version, class, colour space, description and profile ID checked against
 * an independent python3 parse and hashlib MD5), and crafted profiles whose
 * sizes, counts and tag data are wrong, which must fail softly with bounded
 * memory. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"
#include "vkx_icclib.h"

namespace {

// Profiles are built and held as raw byte vectors, and every multi-byte field written into them
// goes through put32 or put16, which store it big-endian as ICC data requires.
typedef std::vector<unsigned char> Bytes;

// Writes v big-endian at pos and first grows the vector when pos + 4 lies past its end, so fields
// can be written at fixed offsets in any order. For example, v = 0x01020304 at pos 0 of an empty
// vector gives the bytes 01 02 03 04.
void put32(Bytes &b, size_t pos, uint32_t v)
{
    if (b.size() < pos + 4) b.resize(pos + 4);
    b[pos] = (unsigned char)(v >> 24);
    b[pos + 1] = (unsigned char)(v >> 16);
    b[pos + 2] = (unsigned char)(v >> 8);
    b[pos + 3] = (unsigned char)v;
}
// Two-byte counterpart of put32. Because it grows on demand, a loop can append with put16(d,
// d.size(), ...).
void put16(Bytes &b, size_t pos, unsigned v)
{
    if (b.size() < pos + 2) b.resize(pos + 2);
    b[pos] = (unsigned char)(v >> 8);
    b[pos + 1] = (unsigned char)v;
}
// Packs four characters through VKC_ICC_SIG, so s must hold at least four of them; names such as
// "RGB " keep their trailing space.
uint32_t sig(const char *s) { return VKC_ICC_SIG(s[0], s[1], s[2], s[3]); }

// One directory entry to build. make_profile places the entries in vector order.
struct Tag {
    const char *sig;
    Bytes data;
};

/* A profile: header, directory and the tag data in order (4-aligned). */
Bytes make_profile(const std::vector<Tag> &tags, const char *cls = "mntr", int v0 = 0x02,
                   int v1 = 0x10)
{
    // The 128-byte header starts zeroed and only some fields are set below, so the flags, the
    // rendering intent and the profile ID stay zero.
    Bytes b(128, 0);
    put32(b, 4, sig("lcms"));
    b[8] = (unsigned char)v0;
    b[9] = (unsigned char)v1;
    put32(b, 12, sig(cls));
    put32(b, 16, sig("RGB "));
    put32(b, 20, sig("XYZ "));
    // Creation date as six 16-bit fields (year, month, day, hour, minute, second).
    put16(b, 24, 2020); put16(b, 26, 5); put16(b, 28, 6); put16(b, 30, 7); put16(b, 32, 8);
    put16(b, 34, 9);
    put32(b, 36, sig("acsp"));
    // The tag count sits right after the header, and the 12-byte directory entries (signature,
    // offset, size) follow at 132.
    put32(b, 128, (uint32_t)tags.size());
    // off is where the first tag's data begins, just past the directory. With two tags it is 132 +
    // 24 = 156.
    size_t off = 132 + 12 * tags.size();
    for (size_t i = 0; i < tags.size(); i++) {
        put32(b, 132 + 12 * i, sig(tags[i].sig));
        put32(b, 136 + 12 * i, (uint32_t)off);
        put32(b, 140 + 12 * i, (uint32_t)tags[i].data.size());
        // Each offset advances by the tag size rounded up to a multiple of four, matching the zero
        // padding appended below. For example, a 10-byte tag moves the next offset by 12.
        off += (tags[i].data.size() + 3) & ~(size_t)3;
    }
    b.resize(132 + 12 * tags.size());
    // Tag data is appended right after the directory, so each tag lands at the offset recorded for
    // it.
    for (const Tag &t : tags) {
        b.insert(b.end(), t.data.begin(), t.data.end());
        while (b.size() % 4) b.push_back(0);
    }
    // The size field is written last, once the padded total is known. Tests often overwrite it
    // afterwards to claim a different size.
    put32(b, 0, (uint32_t)b.size());
    return b;
}

// Lays out a textDescription tag: type, reserved word, ASCII count, ASCII bytes, Unicode language
// and count, UTF-16 units, ScriptCode code and count byte, and a 67-byte area. count is stored
// exactly as given, so a case can claim more or fewer bytes than actually follow.
Bytes desc_tag(const std::string &ascii, uint32_t count, uint32_t ucount = 0, int sc = 0)
{
    Bytes d;
    put32(d, 0, sig("desc"));
    put32(d, 4, 0);
    put32(d, 8, count);
    d.insert(d.end(), ascii.begin(), ascii.end());
    size_t p = d.size();
    put32(d, p, 0);
    put32(d, p + 4, ucount);
    // Writes ucount units, all 'u' except a zero in the last one. With ucount 3 that is 'u', 'u',
    // 0, six bytes in all.
    for (uint32_t i = 0; i < ucount; i++) put16(d, d.size(), i + 1 == ucount ? 0 : 'u');
    p = d.size();
    put16(d, p, 0);
    d.push_back((unsigned char)sc);
    // The fixed ScriptCode area makes a complete tag 90 + n + 2*ucount bytes for an n-byte string.
    // Cutting it to 23 bytes keeps everything up to and including the ScriptCode count byte.
    for (int i = 0; i < 67; i++) d.push_back(0);
    return d;
}

// Lays out a multiLocalizedUnicode tag: type, reserved word, record count, record size, 12-byte
// records (language, country, byte length, offset), then the UTF-16BE strings. The first record is
// tagged en and the rest de, all with country US.
Bytes mluc_tag(const std::vector<std::string> &texts, bool odd = false)
{
    Bytes d;
    put32(d, 0, sig("mluc"));
    put32(d, 4, 0);
    put32(d, 8, (uint32_t)texts.size());
    put32(d, 12, 12);
    // Offsets count from the tag start, so the first string follows the records. For two texts it
    // starts at 16 + 24 = 40.
    size_t off = 16 + 12 * texts.size();
    for (size_t i = 0; i < texts.size(); i++) {
        put16(d, 16 + 12 * i, i == 0 ? 'e' << 8 | 'n' : 'd' << 8 | 'e');
        put16(d, 18 + 12 * i, 'U' << 8 | 'S');
        // The byte length is twice the character count. odd adds one, making the length odd while
        // the data stays the same.
        put32(d, 20 + 12 * i, (uint32_t)(2 * texts[i].size()) + (odd ? 1 : 0));
        put32(d, 24 + 12 * i, (uint32_t)off);
        off += 2 * texts[i].size();
    }
    for (const std::string &t : texts)
        for (char c : t) put16(d, d.size(), (unsigned char)c);
    // Two trailing zero bytes close the tag and are not counted in any record's length.
    d.push_back(0);
    d.push_back(0);
    return d;
}

// Builds a zero-filled tag of len bytes with the type at offset 0 and, when there is room, w8 at
// offset 8, where many types keep a count. The final resize trims back to len, so for len below 4
// the type itself is cut short.
Bytes typed(const char *type, size_t len, uint32_t w8 = 0)
{
    Bytes d(len, 0);
    put32(d, 0, sig(type));
    if (len >= 12) put32(d, 8, w8);
    d.resize(len);
    return d;
}

/* One profile opened in the order the query engine uses. */
struct Parse {
    vkc_core *core = nullptr;
    // LiveCount also tracks live blocks, which the destructor checks.
    zt::LiveCount mem; /* records the largest request */
    Bytes data;
    // The reader is zeroed in the constructor, so fields it does not set are zero for
    // vkc_cleanup_icc.
    vkc_icc_reader r;
    // Stays -1 if read is never reached; otherwise holds read's result, 0 for success.
    int rc = -1;
    std::string err;

    // The bytes are copied into data and r.data points into that copy, so the buffer lives exactly
    // as long as the reader. The constructor then makes a memory file over the data, an allocator
    // and an icc object, and reads the header and directory.
    explicit Parse(const Bytes &bytes) : data(bytes)
    {
        // The core is made with &mem so that every allocation made through it is counted.
        core = zt::new_core(&mem);
        if (core == nullptr) ADD_FAILURE() << "core init";
        memset(&r, 0, sizeof r);
        r.data = (const char *)data.data();
        r.length = data.size();
        r.fp = vkc_new_icmFileMem(core, r.data, r.length);
        r.al = vkc_new_vkc_icmAlloc(core);
        r.icp = vkc_new_icc_a(r.al);
        rc = r.icp->read(r.icp, r.fp, 0);
        // The error text is copied right after read so that it reflects that call.
        err = vkc_icc_get_errmsg(r.icp);
    }
    // The reader's parts are released before the core that allocated them. Every block must be
    // freed by then, so mem.live has to be 0.
    ~Parse()
    {
        vkc_cleanup_icc(&r);
        vkc_delete_core(core);
        EXPECT_EQ(mem.live, 0) << "blocks left";
    }
    /* description through the core's conversion; returns the code */
    int desc(std::string *out)
    {
        char *d = NULL;
        int len = 0;
        int res = vkc_get_icc_profile_desc(core, &r, out ? &d : NULL, &len);
        if (res == 0 && d) {
            out->assign(d, (size_t)len);
            vkc_free(core, d);
        }
        return res;
    }
};

using zt::run;

// Formats 16 bytes as 32 lowercase hex digits, the form hexdigest prints. Each snprintf writes two
// digits plus a terminator that the next call overwrites.
std::string hex16(const unsigned char *id)
{
    char b[40];
    for (int i = 0; i < 16; i++) snprintf(b + 2 * i, 3, "%02x", id[i]);
    return b;
}

// Returns an empty vector when the file cannot be opened, and reads in 64 KiB pieces otherwise.
Bytes read_file(const std::string &path)
{
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// Independent python3 parse. For each file it prints, tab-separated: path, version, class, colour
// space, the MD5 of the data with flags (44..48), rendering intent (64..68) and ID (84..100)
// zeroed, and the desc text. The version is the high nibble of byte 8 times ten plus its low
// nibble, then the high nibble of byte 9, so 0x04, 0x30 gives 4.3. For mluc only the first record
// is used, and tabs in text become spaces so each line splits into six columns.
const char *kPyParse = R"PY(
import hashlib, struct, sys
for path in sys.argv[1:]:
    d = open(path, 'rb').read()
    z = bytearray(d)
    z[44:48] = bytes(4); z[64:68] = bytes(4); z[84:100] = bytes(16)
    pid = hashlib.md5(bytes(z)).hexdigest()
    ver = '%d.%d' % ((d[8] >> 4) * 10 + (d[8] & 15), d[9] >> 4)
    desc = ''
    n = struct.unpack('>I', d[128:132])[0]
    for i in range(n):
        s, o, l = struct.unpack('>4sII', d[132 + 12 * i:144 + 12 * i])
        if s != b'desc':
            continue
        t = d[o:o + l]
        if t[:4] == b'desc':
            c = struct.unpack('>I', t[8:12])[0]
            desc = t[12:12 + c].split(b'\0')[0].decode('latin-1')
        elif t[:4] == b'mluc':
            ro, rl, roff = 16, struct.unpack('>I', t[20:24])[0], struct.unpack('>I', t[24:28])[0]
            desc = t[roff:roff + rl].decode('utf-16-be').split('\0')[0]
        break
    print('\t'.join([path, ver, d[12:16].decode('latin-1'), d[16:20].decode('latin-1'), pid, desc.replace('\t', ' ')]))
)PY";

// Collects .icc and .icm files from three fixed directories and skips directories that are absent.
// The name must be longer than four characters, so a bare ".icc" is not taken.
std::vector<std::string> system_profiles()
{
    std::vector<std::string> v;
    const char *dirs[] = {"/usr/share/color/icc", "/usr/share/color/icc/colord",
                          "/usr/share/ghostscript/iccprofiles"};
    for (const char *dir : dirs) {
        DIR *d = opendir(dir);
        if (!d) continue;
        struct dirent *e;
        while ((e = readdir(d)) != NULL) {
            std::string n = e->d_name;
            if (n.size() > 4 && (n.substr(n.size() - 4) == ".icc" || n.substr(n.size() - 4) == ".icm"))
                v.push_back(std::string(dir) + "/" + n);
        }
        closedir(d);
    }
    return v;
}

TEST(IccSystemProfiles, HeaderDescriptionAndIdAgreeWithPython)
{
    std::vector<std::string> files = system_profiles();
    if (files.empty()) GTEST_SKIP() << "no ICC profiles installed (icc-profiles-free)";
    if (system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    // The script travels in an environment variable that the shell expands inside double quotes,
    // so its quotes and newlines need no escaping in the command.
    std::string cmd = "python3 -c \"$ZORV_PY\"";
    for (const std::string &f : files) cmd += " '" + f + "'";
    // Set before run so the child shell sees it.
    setenv("ZORV_PY", kPyParse, 1);
    std::string out = run(cmd);
    std::map<std::string, std::vector<std::string>> want;
    size_t pos = 0;
    // Splits the output into lines and each line into tab columns. Only lines with exactly six
    // columns are kept, keyed by path.
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        std::vector<std::string> cols;
        size_t s = 0;
        for (;;) {
            size_t t = line.find('\t', s);
            cols.push_back(line.substr(s, t == std::string::npos ? std::string::npos : t - s));
            if (t == std::string::npos) break;
            s = t + 1;
        }
        if (cols.size() == 6) want[cols[0]] = cols;
    }
    // Every listed file must have produced a line of its own.
    ASSERT_EQ(want.size(), files.size()) << out;
    int checked = 0;
    for (const std::string &f : files) {
        Parse p(read_file(f));
        const std::vector<std::string> &w = want[f];
        ASSERT_EQ(p.rc, 0) << f << ": " << p.err;
        char ver[32], cls[5], cs[5];
        // majv.minv is formatted the way the script formats the version.
        snprintf(ver, sizeof ver, "%d.%d", p.r.icp->header->majv, p.r.icp->header->minv);
        // code2word writes four characters plus a terminator, hence the 5-byte buffers.
        vkc_code2word(p.r.icp->header->deviceClass, cls);
        vkc_code2word(p.r.icp->header->colorSpace, cs);
        EXPECT_EQ(ver, w[1]) << f;
        EXPECT_EQ(cls, w[2]) << f;
        EXPECT_EQ(cs, w[3]) << f;
        std::string desc;
        int drc = p.desc(&desc);
        // When Python found no description, the description and ID checks are skipped for that
        // file.
        if (w[5].empty()) continue;
        ASSERT_EQ(drc, 0) << f << ": " << vkc_get_errmsg(p.core);
        EXPECT_EQ(desc, w[5]) << f;
        unsigned char id[16];
        // The computed ID must equal Python's MD5 with the three header fields zeroed.
        vkc_compute_icc_id(p.core, desc.c_str(), 0, p.data.data(), p.data.size(), id);
        EXPECT_EQ(hex16(id), w[4]) << f;
        /* a version 4 profile that carries its ID carries this one */
        static const unsigned char zero[16] = {0};
        // An all-zero ID field means none was stored, so only a non-zero one is compared.
        if (p.r.icp->header->majv >= 4 && memcmp(p.r.icp->header->id, zero, 16) != 0) {
            EXPECT_EQ(hex16(p.r.icp->header->id), w[4]) << f;
        }
        checked++;
    }
    // At least one profile must have gone through the full check.
    EXPECT_GT(checked, 0);
}

TEST(IccHeader, SizesMagicAndVersions)
{
    // A header of exactly 128 bytes leaves no room for the tag count, so the read is refused as
    // too small.
    Bytes b(128, 0);
    put32(b, 0, 128);
    put32(b, 36, sig("acsp"));
    {
        Parse p(b);
        EXPECT_EQ(p.rc, 1);
        EXPECT_EQ(p.err, "icmHeader_read: file size 128 too small to be legal");
    }
    // At 132 bytes with a tag count of 0 the read succeeds. find_tag then gives 2 for the absent
    // desc, and the description request fails with code 1965.
    b.resize(132, 0);
    put32(b, 0, 132);
    {
        Parse p(b);
        EXPECT_EQ(p.rc, 0) << p.err;
        EXPECT_EQ(p.r.icp->count, 0u);
        EXPECT_EQ(p.r.icp->find_tag(p.r.icp, sig("desc")), 2);
        EXPECT_EQ(p.desc(NULL), 1965);
        EXPECT_STREQ(vkc_get_errmsg(p.core), "ICC profile description tag not found or empty");
    }
    // The magic is compared case-sensitively, and the error message shows the raw value in hex.
    put32(b, 36, sig("ACSP"));
    {
        Parse p(b);
        EXPECT_EQ(p.rc, 1);
        EXPECT_EQ(p.err, "icmHeader_read: wrong magic number 0x41435350");
    }
    put32(b, 36, sig("acsp"));
    // Byte 8 decodes nibble-wise (0x10 gives major 10) and byte 9's high nibble is the minor, so
    // 0x30 gives 3.
    struct { int b8, b9, maj, min; } vers[] = {{0x04, 0x30, 4, 3}, {0x02, 0x10, 2, 1}, {0x10, 0, 10, 0}};
    for (auto &v : vers) {
        b[8] = (unsigned char)v.b8;
        b[9] = (unsigned char)v.b9;
        Parse p(b);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.r.icp->header->majv, v.maj);
        EXPECT_EQ(p.r.icp->header->minv, v.min);
    }
    /* shorter than a header */
    Bytes tiny(100, 0);
    Parse p(tiny);
    EXPECT_EQ(p.rc, 1);
    EXPECT_EQ(p.err, "icmHeader_read: fseek() or fread() failed");
}

TEST(IccHeader, Dates)
{
    // The table pins the repairs. Out-of-range values clamp (month 13 to 12, day 45 to 31, hour 25
    // to 23, minute and second 61 to 59). A year of 5 followed by 2009 comes back with each pair
    // of fields swapped. Year 99 becomes 1999, 4000 caps at 3000, and a zero month or day becomes
    // 1.
    struct { int in[6], out[6]; } cases[] = {
        {{2009, 13, 45, 25, 61, 61}, {2009, 12, 31, 23, 59, 59}},
        {{5, 2009, 20, 10, 30, 40}, {2009, 5, 10, 20, 40, 30}},
        {{99, 3, 4, 5, 6, 7}, {1999, 3, 4, 5, 6, 7}},
        {{2001, 2, 3, 4, 5, 6}, {2001, 2, 3, 4, 5, 6}},
        {{4000, 0, 0, 0, 0, 0}, {3000, 1, 1, 0, 0, 0}},
    };
    for (auto &c : cases) {
        // Six big-endian 16-bit fields, as stored at header offset 24.
        Bytes b(12);
        for (int i = 0; i < 6; i++) put16(b, 2 * i, (unsigned)c.in[i]);
        int o[6];
        read_DateTimeNumber(&o[0], &o[1], &o[2], &o[3], &o[4], &o[5], b.data());
        for (int i = 0; i < 6; i++) EXPECT_EQ(o[i], c.out[i]) << c.in[0] << " field " << i;
    }
}

TEST(IccDirectory, CraftedSizesAndCountsFailSoftlyWithBoundedMemory)
{
    /* nominated size far beyond the data, huge tag count */
    Bytes b(132, 0);
    // A nominated size close to 4 GiB and a tag count of 134217727 must be refused before any
    // directory of that count is allocated. The largest request stays under 64 KiB.
    put32(b, 0, 0xFFFFFFF0u);
    put32(b, 36, sig("acsp"));
    put32(b, 128, 0x07FFFFFFu);
    {
        Parse p(b);
        EXPECT_EQ(p.rc, 1);
        EXPECT_EQ(p.err, "icc_read: tag count 134217727 is too large to be legal");
        EXPECT_LT(p.mem.largest, (size_t)65536);
    }
    /* a tag past the end of the real data, inside the nominated size */
    Bytes c = make_profile({{"desc", desc_tag(std::string("abc", 4), 4)}});
    // Tag 0's size field lies at 140 (signature 132, offset 136). Its data starts at 144 = 132 +
    // 12. A size of 268435456 fits under the nominated size but not in the real data, and is
    // refused.
    put32(c, 0, 0x7FFFFFF0u);
    put32(c, 140, 0x10000000u);
    {
        Parse p(c);
        EXPECT_EQ(p.rc, 1);
        EXPECT_NE(p.err.find("icc_read: tag 0 sig 'desc' offset 144 size 268435456 is out of range"),
                  std::string::npos)
            << p.err;
        EXPECT_LT(p.mem.largest, (size_t)65536);
    }
    /* offset + size equal to the nominated size is accepted, one more byte is not */
    Bytes d = make_profile({{"cprt", typed("text", 8)}, {"desc", desc_tag("Name", 4)}});
    put32(d, 0, (uint32_t)d.size());
    uint32_t off1 = 132 + 24 + 8;
    // Entry 1's offset is at 148 and its size at 152.
    put32(d, 148, off1);
    put32(d, 152, (uint32_t)d.size() - off1);
    {
        Parse p(d);
        EXPECT_EQ(p.rc, 0) << p.err;
    }
    put32(d, 152, (uint32_t)d.size() - off1 + 1);
    {
        Parse p(d);
        EXPECT_EQ(p.rc, 1);
        EXPECT_NE(p.err.find("icc_read: tag 1 sig 'desc'"), std::string::npos) << p.err;
    }
    /* directory running past the data */
    Bytes e(132, 0);
    put32(e, 0, 5000);
    put32(e, 36, sig("acsp"));
    put32(e, 128, 100);
    {
        Parse p(e);
        EXPECT_EQ(p.rc, 1);
        EXPECT_EQ(p.err, "icc_read: tag count 100 is too large to be legal");
    }
}

TEST(IccTags, FindSharingAndTypes)
{
    Bytes shared = desc_tag("Shared", 7);
    Bytes b = make_profile({{"desc", shared}, {"dmdd", shared}, {"A2B1", typed("mAB ", 32)},
                            {"B2A1", typed("zzzz", 16)}, {"rTRC", typed("para", 16)}});
    /* point dmdd at the same data as desc */
    put32(b, 148, 0);
    // Entry 0's offset is read big-endian from 136..139 and copied into entry 1's offset field at
    // 148, so both entries name one block.
    uint32_t off = (b[136] << 24) | (b[137] << 16) | (b[138] << 8) | b[139];
    put32(b, 148, off);
    Parse p(b);
    ASSERT_EQ(p.rc, 0) << p.err;
    icc *icp = p.r.icp;
    // find_tag gives 0 for the present mAB-typed tag, 1 for the tag whose type zzzz is unknown,
    // and 2 for an absent tag.
    EXPECT_EQ(icp->find_tag(icp, sig("A2B1")), 0);
    EXPECT_EQ(icp->find_tag(icp, sig("B2A1")), 1);
    EXPECT_EQ(icp->find_tag(icp, sig("A2B0")), 2);
    icmBase *a = icp->read_tag(icp, sig("desc"));
    icmBase *c = icp->read_tag(icp, sig("dmdd"));
    ASSERT_NE(a, nullptr);
    // Both signatures yield one shared object with refcount 2, so it must not be freed twice.
    EXPECT_EQ(a, c);
    EXPECT_EQ(a->refcount, 2);
    // A2B1 is read as icmLut, which refuses type mAB. rTRC likewise refuses para as a curve.
    EXPECT_EQ(icp->read_tag(icp, sig("A2B1")), nullptr);
    EXPECT_STREQ(vkc_icc_get_errmsg(icp), "icmLut_read: Wrong tag type for icmLut");
    EXPECT_EQ(icp->read_tag(icp, sig("rTRC")), nullptr);
    EXPECT_STREQ(vkc_icc_get_errmsg(icp), "icmCurve_read: Wrong tag type for icmCurve");
    EXPECT_EQ(icp->read_tag(icp, sig("B2A1")), nullptr);
    EXPECT_STREQ(vkc_icc_get_errmsg(icp), "icc_read_tag_ix: found unknown tag");
    EXPECT_EQ(icp->errc, 2);
    // Missing tags are named by their readable name, and an unknown signature is shown quoted.
    EXPECT_EQ(icp->read_tag(icp, sig("wtpt")), nullptr);
    EXPECT_STREQ(vkc_icc_get_errmsg(icp), "icc_read_tag: Tag 'Media White Point' not found");
    EXPECT_EQ(icp->read_tag(icp, sig("zz12")), nullptr);
    EXPECT_STREQ(vkc_icc_get_errmsg(icp), "icc_read_tag: Tag 'Unrecognized - 'zz12'' not found");
    std::string d;
    // Failed reads of other tags leave the description readable.
    EXPECT_EQ(p.desc(&d), 0);
    EXPECT_EQ(d, "Shared");
}

/* Reads one tag placed under the signature 'desc'; returns the error text
 * ("" on success) and the description code. */
struct TagResult {
    bool ok;
    std::string err;
    int desccode;
    std::string desc;
    size_t largest;
    uint32_t sfcount;
};

// Wraps the tag as the only tag of a profile. If the header or directory is refused, only err is
// set and ok stays false.
TagResult read_one(const Bytes &tag, const char *tagsig = "desc")
{
    Parse p(make_profile({{tagsig, tag}}));
    TagResult r{false, "", -1, "", 0, 0};
    if (p.rc != 0) {
        r.err = p.err;
        return r;
    }
    icmBase *o = p.r.icp->read_tag(p.r.icp, sig(tagsig));
    r.ok = o != NULL;
    r.err = r.ok ? "" : vkc_icc_get_errmsg(p.r.icp);
    // For sf32 the array size is checked against the tag length in the table below.
    if (o && o->ttype == sig("sf32")) r.sfcount = ((icmS15Fixed16Array *)o)->size;
    if (strcmp(tagsig, "desc") == 0) r.desccode = p.desc(&r.desc);
    r.largest = p.mem.largest;
    return r;
}

TEST(IccTags, DescriptionTable)
{
    Bytes pseq_bad;
    put32(pseq_bad, 0, sig("pseq"));
    put32(pseq_bad, 8, 1);
    // A 12-byte tag header (type, reserved, count 1) plus 20 zero bytes.
    pseq_bad.resize(32, 0); /* 20 bytes of fixed fields */
    Bytes emb = desc_tag("", 0);
    emb.resize(23); /* the ScriptCode area is cut off: the cursor must not run past it */
    pseq_bad.insert(pseq_bad.end(), emb.begin(), emb.end());
    Bytes pseq_good;
    put32(pseq_good, 0, sig("pseq"));
    put32(pseq_good, 8, 1);
    pseq_good.resize(32, 0);
    // A full description of 96 bytes. The well-formed pseq holds it twice, once per description in
    // the entry.
    Bytes full = desc_tag(std::string("Maker\0", 6), 6);
    pseq_good.insert(pseq_good.end(), full.begin(), full.end());
    pseq_good.insert(pseq_good.end(), full.begin(), full.end());
    // Claims ten million entries in 64 bytes. This must fail before any allocation of that size.
    Bytes pseq_huge;
    put32(pseq_huge, 0, sig("pseq"));
    put32(pseq_huge, 8, 10000000);
    pseq_huge.resize(64, 0);
    Bytes mluc_wide = mluc_tag({"x"});
    // Record count 0xFFFFFFFF with a record size of 0.
    put32(mluc_wide, 8, 0xFFFFFFFFu);
    put32(mluc_wide, 12, 0);
    // An ASCII count of 0xFFFFFFF0 with only "ab" after it.
    Bytes desc_big = desc_tag("ab", 0xFFFFFFF0u);
    Bytes desc23 = desc_tag("", 0);
    desc23.resize(23);

    struct {
        const char *what;
        Bytes tag;
        bool ok;
        const char *err;
        int code;
        const char *desc;
    } cases[] = {
        {"ascii with zeros", desc_tag(std::string("ab\0\0\0", 5), 5), true, "", 0, "ab"},
        {"empty ascii", desc_tag(std::string("\0", 1), 1), true, "", 1965, ""},
        {"23 bytes, all counts 0", desc23, true, "", 1965, ""},
        {"ascii count beyond the data", desc_big, false,
         "icmTextDescription_read: Data too short to read Ascii string", 1965, ""},
        {"ascii not terminated", desc_tag("abcd", 4), false,
         "icmTextDescription_read: ascii string is not terminated", 1965, ""},
        {"unicode part", desc_tag(std::string("Uni\0", 4), 4, 3), true, "", 0, "Uni"},
        {"text type", typed("text", 12), true, "", 1966, ""},
        {"mluc first record", mluc_tag({"First", "Zweite"}), true, "", 0, "First"},
        {"mluc odd length", mluc_tag({"Odd"}, true), false,
         "icmMultiLocalizedUnicode_read: Odd number of bytes in localized Unicode name", 1965, ""},
        {"mluc unbounded records", mluc_wide, false,
         "icmMultiLocalizedUnicode_read: Data to short to read name records", 1965, ""},
        {"pseq cursor past the end", pseq_bad, false,
         "icmTextDescription_read: Data too short to type descriptor", 1965, ""},
        {"pseq huge count", pseq_huge, false, "icmDescStruct_read: Data too short read header", 1965, ""},
        {"pseq well formed", pseq_good, true, "", 1966, ""},
    };
    for (auto &c : cases) {
        TagResult r = read_one(c.tag);
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.err;
        if (!c.ok) {
            EXPECT_EQ(r.err, c.err) << c.what;
        }
        EXPECT_EQ(r.desccode, c.code) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(r.desc, c.desc) << c.what;
        }
        // Memory stays under 64 KiB even for counts in the millions.
        EXPECT_LT(r.largest, (size_t)65536) << c.what;
    }
}

TEST(IccTags, OtherTypesTable)
{
    // mft1 with 3 inputs, 3 outputs and 17 grid points needs 48 header bytes, 3 × 256 input
    // entries, 17³ × 3 = 14739 grid bytes and 3 × 256 output entries.
    Bytes mft1(48 + 768 + 14739 + 768, 0);
    put32(mft1, 0, sig("mft1"));
    mft1[8] = 3; mft1[9] = 3; mft1[10] = 17;
    Bytes mft1_short(mft1.begin(), mft1.end() - 1);
    // 15 channels and 255 grid points would need 255¹⁵ × 15 × 2 bytes of grid. Against 52 bytes
    // this is refused on size.
    Bytes mft2_huge(52, 0);
    put32(mft2_huge, 0, sig("mft2"));
    mft2_huge[8] = 15; mft2_huge[9] = 15; mft2_huge[10] = 255;
    Bytes vcgt0(18, 0);
    put32(vcgt0, 0, sig("vcgt"));
    put16(vcgt0, 16, 2);
    // One million curve entries claimed in 16 bytes.
    Bytes curv_big = typed("curv", 16, 1000000);
    Bytes scrn_big = typed("scrn", 16);
    // The count at offset 12 claims 100 million channels.
    put32(scrn_big, 12, 100000000);
    Bytes ncl2_big(84, 0);
    put32(ncl2_big, 0, sig("ncl2"));
    put32(ncl2_big, 12, 20000000);
    // The message prints the count in hex and the tag length.
    Bytes clrt_big = typed("clrt", 16, 0x7FFFFFFF);

    struct {
        const char *what;
        Bytes tag;
        bool ok;
        const char *err;
        uint32_t sf;
    } cases[] = {
        {"sf32 of 44 bytes", typed("sf32", 44), true, "", 9},
        {"sf32 of 43 bytes", typed("sf32", 43), true, "", 8},
        {"mft1 exact", mft1, true, "", 0},
        {"mft1 one byte short", mft1_short, false, "icmLut_read: Tag wrong size for contents", 0},
        {"mft2 huge grid", mft2_huge, false, "icmLut_read: Tag wrong size for contents", 0},
        {"vcgt without channels", vcgt0, true, "", 0},
        {"curve count beyond data", curv_big, false, "icmCurve_read: size overflow", 0},
        {"screening channels beyond data", scrn_big, false,
         "icmScreening_read: Data too short to read Screening Data", 0},
        {"named colours beyond data", ncl2_big, false, "icmNamedColorVal2_read: Data too short to read", 0},
        {"colorants beyond data", clrt_big, false,
         "icmColorantTable_read count overflow, count 7fffffff, len 16", 0},
        {"text too short", typed("text", 7), false, "icmText_read: Tag too short to be legal", 0},
        {"text not terminated", Bytes{'t', 'e', 'x', 't', 0, 0, 0, 0, 'a', 'b'}, false,
         "icmText_read: text is not null terminated", 0},
        {"data flag", typed("data", 12, 7), false, "icmData_read: Unknown flag value 0x7", 0},
        {"signature type", typed("sig ", 12), true, "", 0},
        {"ui08", typed("ui08", 20), true, "", 0},
    };
    for (auto &c : cases) {
        // Placed under cprt, so read_one computes no description.
        TagResult r = read_one(c.tag, "cprt");
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.err;
        if (!c.ok) {
            EXPECT_EQ(r.err, c.err) << c.what;
        }
        if (c.sf) {
            EXPECT_EQ(r.sfcount, c.sf) << c.what;
        }
        // The cap is 1 MiB here because mft1 needs about 16 KB of tables.
        EXPECT_LT(r.largest, (size_t)1 << 20) << c.what;
    }
}

TEST(IccId, ZeroedFieldsAndShortData)
{
    // A version 4.3 profile with one description.
    Bytes b = make_profile({{"desc", desc_tag(std::string("Id\0", 3), 3)}}, "mntr", 4, 0x30);
    zt::LiveCount mem;
    vkc_core *core = zt::new_core(&mem);
    ASSERT_NE(core, nullptr);
    unsigned char id1[16], id2[16], id3[16];
    vkc_compute_icc_id(core, "x", 0, b.data(), b.size(), id1);
    // c differs from b only in the flags, rendering intent and ID fields, which the ID computation
    // zeroes. So id2, made with third argument 1, still equals id1.
    Bytes c = b;
    for (int i = 44; i < 48; i++) c[i] = 0xAA;
    for (int i = 64; i < 68; i++) c[i] = 0x55;
    for (int i = 84; i < 100; i++) c[i] = (unsigned char)i;
    vkc_compute_icc_id(core, "x", 1, c.data(), c.size(), id2);
    EXPECT_EQ(memcmp(id1, id2, 16), 0);
    // One changed bit outside those fields changes the ID.
    c[100] ^= 1;
    vkc_compute_icc_id(core, "x", 0, c.data(), c.size(), id3);
    EXPECT_NE(memcmp(id1, id3, 16), 0);
    /* short data: MD5 of all of it */
    unsigned char short_id[16], want[16];
    // 50 bytes is shorter than a header, so the ID is the plain MD5 of all of them.
    vkc_compute_icc_id(core, "x", 0, b.data(), 50, short_id);
    MD5(b.data(), 50, want);
    EXPECT_EQ(memcmp(short_id, want, 16), 0);
    vkc_delete_core(core);

    // Cross-checks id3 against Python's MD5 of c with the same fields zeroed.
    if (system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    char name[] = "/tmp/vkx_icc_idXXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.data(), c.size()), (ssize_t)c.size());
    close(fd);
    std::string py = run(std::string("python3 -c \"import hashlib; d=bytearray(open('") + name +
                         "','rb').read()); d[44:48]=bytes(4); d[64:68]=bytes(4); d[84:100]=bytes(16); "
                         "print(hashlib.md5(bytes(d)).hexdigest())\"");
    unlink(name);
    // Only the 32 hex digits are compared, dropping the newline print adds.
    EXPECT_EQ(py.substr(0, 32), hex16(id3));
}

TEST(IccMisc, NamesRangesAndSignatures)
{
    vkc_core *core = zt::new_core();
    ASSERT_NE(core, nullptr);
    EXPECT_STREQ(vkc_icc_get_profile_typename(core, 3), "RGB");
    EXPECT_STREQ(vkc_icc_get_profile_typename(core, 5), "n-colorant");
    // Type 9 is out of range and raises an internal error.
    EXPECT_EQ(zt::raised(core, [&] { vkc_icc_get_profile_typename(core, 9); }), 1926);
    double mn[15], mx[15];
    EXPECT_EQ(vkc_getRange(core, NULL, sig("XYZ "), mn, mx), 3);
    // The XYZ maximum is 65535 / 32768 = 1.999969482421875.
    EXPECT_EQ(mx[2], 1.999969482421875);
    EXPECT_EQ(vkc_getRange(core, NULL, sig("Lab2"), mn, mx), 3);
    // Lab2 L tops at 100 × 65535 / 65280 = 100.390625. a and b span −128 to 65535 / 256 − 128 =
    // 127.99609375.
    EXPECT_EQ(mx[0], 100.390625);
    EXPECT_EQ(mn[1], -128);
    EXPECT_EQ(mx[2], 127.99609375);
    vkc_delete_core(core);

    struct { const char *s; int n; } cs[] = {{"GRAY", 1}, {"2CLR", 2}, {"Lab ", 3}, {"CMYK", 4},
                                              {"9CLR", 9}, {"FCLR", 15}, {"MCH6", 6}, {"abcd", 0}};
    // Maps each colour space to its channel count, for example FCLR to 15. An unknown signature
    // gives 0.
    for (auto &c : cs) EXPECT_EQ(vkc_number_ColorSpaceSignature(sig(c.s)), c.n) << c.s;
    char buf[16];
    EXPECT_STREQ(vkc_tag2str(sig("desc"), buf), "'desc'");
    // Non-printable signatures are shown in hex without leading zeros.
    EXPECT_STREQ(vkc_tag2str(0x01020304u, buf), "0x1020304");
    double m[3][3] = {{2, 0, 0}, {0, 4, 0}, {0, 0, 8}}, inv[3][3] = {{0}};
    icmInverse3x3(inv, (const double(*)[3])m);
    EXPECT_DOUBLE_EQ(inv[1][1], 0.25);
    // The second row is twice the first, so the matrix is singular and the output array keeps its
    // prior contents.
    double sing[3][3] = {{1, 2, 3}, {2, 4, 6}, {1, 1, 1}}, keep[3][3] = {{7}};
    icmInverse3x3(keep, (const double(*)[3])sing);
    EXPECT_EQ(keep[0][0], 7); /* left unchanged */
}

} // namespace

namespace {

/* Mutated profiles with tags of many types: every read fails or succeeds
 * softly, and nothing reads outside the data. */
TEST(IccFuzz, MutatedProfiles)
{
    // mft2 with 3 inputs, 3 outputs, 2 grid points and 2-entry tables: 52 + 2 × (6 + 24 + 6) = 124
    // bytes.
    Bytes mft2(52 + 2 * (3 * 2 + 8 * 3 + 3 * 2), 0);
    put32(mft2, 0, sig("mft2"));
    mft2[8] = 3; mft2[9] = 3; mft2[10] = 2;
    put16(mft2, 48, 2);
    put16(mft2, 50, 2);
    Bytes pseq;
    put32(pseq, 0, sig("pseq"));
    put32(pseq, 8, 1);
    pseq.resize(32, 0);
    Bytes dd = desc_tag(std::string("D\0", 2), 2);
    pseq.insert(pseq.end(), dd.begin(), dd.end());
    pseq.insert(pseq.end(), dd.begin(), dd.end());
    // The base profile holds ten tags of different types, all of which must read before any
    // mutation.
    Bytes base = make_profile({{"desc", desc_tag(std::string("Fuzz\0", 5), 5, 3)},
                               {"cprt", mluc_tag({"Copy", "Two"})},
                               {"arts", typed("sf32", 44)},
                               {"chad", typed("sf32", 44)},
                               {"A2B0", mft2},
                               {"pseq", pseq},
                               {"rTRC", typed("curv", 16, 2)},
                               {"wtpt", typed("XYZ ", 20)},
                               {"vcgt", typed("vcgt", 48, 1)},
                               {"targ", typed("text", 12)}});
    const char *sigs[] = {"desc", "cprt", "arts", "chad", "A2B0", "pseq", "rTRC", "wtpt", "vcgt", "targ"};
    {
        Parse p(base);
        ASSERT_EQ(p.rc, 0) << p.err;
        std::string d;
        EXPECT_EQ(p.desc(&d), 0);
        EXPECT_EQ(d, "Fuzz");
        for (const char *s : sigs) EXPECT_NE(p.r.icp->read_tag(p.r.icp, sig(s)), nullptr) << s;
        // useArts reads 1 with the arts tag present.
        EXPECT_EQ(p.r.icp->useArts, 1);
    }
    // A fixed seed makes each round reproducible.
    srand(777);
    for (int round = 0; round < 1500; round++) {
        Bytes b = base;
        int n = 1 + rand() % 6;
        for (int i = 0; i < n; i++) {
            // Every fourth round aims at the tag count and directory bytes from 128 up; the other
            // rounds hit any byte.
            size_t pos = round % 4 == 0 ? 128 + rand() % 130 : rand() % b.size();
            // One mutation in three writes 0xFF, which pushes counts, offsets and sizes large.
            b[pos] = (unsigned char)(rand() % 3 == 0 ? 0xFF : rand());
        }
        // Every seventh round also truncates the data, possibly to nothing.
        if (round % 7 == 0) b.resize(rand() % b.size());
        Parse p(b);
        // A refused header still runs the destructor, which checks that no block is left.
        if (p.rc != 0) continue;
        for (const char *s : sigs) {
            icmBase *o = p.r.icp->read_tag(p.r.icp, sig(s));
            (void)o;
            p.r.icp->find_tag(p.r.icp, sig(s));
        }
        std::string d;
        p.desc(&d);
        // No single allocation may reach 1 MiB, whatever the mutated counts claim.
        EXPECT_LT(p.mem.largest, (size_t)1 << 20);
    }
}

} // namespace
