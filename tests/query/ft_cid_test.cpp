/* CMaps: the predefined table, the parser on CMap text made by the tests
 * (entry blocks, counts, Unicode tables, malformed entries, limits), loading
 * through virtual files (names that may be loaded, usecmap chains, cycles,
 * the companion CID-to-Unicode CMap) and, when Debian's poppler-data is
 * installed, the real Japanese CMaps with code-to-CID and Unicode results. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "ft_font.h"

namespace {

// Only PopplerDataJapanese reads this folder; add_poppler_dirs probes one file below it, and the
// test is skipped when that file is absent.
const char *const kPopplerCMaps = "/usr/share/poppler/cMap";

/* A complete CMap resource around body. */
std::string cmap_text(const std::string &name, const std::string &ordering, const std::string &body,
                      const std::string &use = "")
{
    // Every CMap made here declares a one-byte codespace <00> to <80>; the body is added after it.
    // So a body entry for a two-byte code, such as <8141> in UsecmapChainAndCompanion, lies
    // outside the declared codespace.
    std::string s = "%!PS-Adobe-3.0 Resource-CMap\n/CIDInit /ProcSet findresource begin\n"
                    "12 dict begin\nbegincmap\n";
    // The CIDSystemInfo block is written only for a non-empty ordering, with Registry Adobe and
    // Supplement 2. The cycle tests pass "" and so get CMaps with no collection.
    if (!ordering.empty())
        s += "/CIDSystemInfo 3 dict dup begin\n  /Registry (Adobe) def\n  /Ordering (" + ordering +
             ") def\n  /Supplement 2 def\nend def\n";
    // use, normally a "/Name usecmap" line, goes before the body. The used CMap is therefore named
    // before this CMap's own entries.
    s += "/CMapName /" + name + " def\n" + use +
         "1 begincodespacerange\n<00> <80>\nendcodespacerange\n" + body +
         "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    return s;
}

// Each test gets a fresh core and CMap stack. Handles returned by load index this stack, which
// tests also inspect directly through count and depth.
class CMapTest : public ::testing::Test {
  protected:
    vkc_core *core = nullptr;
    fnt_cmapstack *stack = nullptr;
    std::string logfile;

    void SetUp() override
    {
        core = zt::new_core();
        ASSERT_NE(core, nullptr);
        fnt_register_errtab(core);
        // The stack belongs to this core, and TearDown deletes the stack before the core.
        stack = fnt_new_cmapstack(core);
    }
    void TearDown() override
    {
        fnt_delete_cmapstack(stack);
        vkc_delete_core(core);
        // The log file exists only if start_log ran. Removing it keeps /tmp free of files left by
        // earlier tests.
        if (!logfile.empty()) unlink(logfile.c_str());
    }
    void start_log()
    {
        // The process id in the name keeps parallel test processes from writing to the same log.
        logfile = "/tmp/ft_cid_test_" + std::to_string(getpid()) + ".log";
        // A stale file from an earlier run is removed, so the log holds only this test's messages.
        unlink(logfile.c_str());
        ASSERT_EQ(zt::raised(core, [&] {
                      // The warning and encoding classes are logged; UnicodeTables looks for its
                      // CMap warnings in this file.
                      vkc_set_logg_options(core, ("filename=" + logfile +
                                                  " classes={warning=1 encoding=1}").c_str());
                  }),
                  0);
    }
    std::string stop_log()
    {
        // Logging is ended before the file is read back, so reading happens after the last message
        // is written.
        vkc_delete_logg(core);
        return zt::slurp(logfile);
    }
    /* Parses text as a CMap of the kind: 1, or 0 with the message. */
    int parse(const std::string &text, int kind, fnt_cmap *c, const char *name = "T")
    {
        // ok is set inside the lambda run by zt::raised; volatile makes the value be read back
        // from memory after the guarded call.
        volatile int ok = 0;
        fnt_init_cmap(core, c, name);
        int e = zt::raised(core, [&] { ok = fnt_parse_cmap(core, stack, text.data(), text.size(), kind, c); });
        // A rejected CMap must show up as a return of 0 with an error number, not as a raise. Any
        // raise fails the test here.
        EXPECT_EQ(e, 0);
        return ok;
    }
    void wfx(const std::string &name, const std::string &data)
    {
        ASSERT_EQ(zt::raised(core, [&] { vkc__create_wfx(core, name.c_str(), data.data(), data.size(), "copy"); }),
                  0);
    }
    int load(const std::string &name, int kind = FNT_CMAP_CODE2CID)
    {
        // -2 matches neither the -1 of a failed load nor a handle (0 or more). A raise that leaves
        // h unset therefore cannot pass for either result.
        volatile int h = -2;
        int e = zt::raised(core, [&] { h = fnt_load_cmap(stack, name.c_str(), kind); });
        EXPECT_EQ(e, 0);
        return h;
    }
    int cid(int handle, const std::string &bytes, int *used = nullptr)
    {
        // pos starts at 0 and is advanced past the bytes the code used. The cases in
        // CodeToCidTables expect it to stay 0 when no code matches.
        int pos = 0;
        int c = fnt_get_cmap_cid(stack, handle, (const unsigned char *) bytes.data(), &pos,
                                 (int) bytes.size());
        if (used) *used = pos;
        return c;
    }
    std::vector<int> unicode(const fnt_cmap *c, int code)
    {
        // Eight slots are enough because the parser keeps at most eight units per code:
        // UnicodeTables expects a nine-unit bfchar to come back as its first eight.
        int u[8];
        int n = fnt_get_cmap_unicode(core, c, code, u);
        return std::vector<int>(u, u + n);
    }
    /* UTF-16 units of a conversion; {-1} when it failed. */
    std::vector<int> convert(int handle, const std::string &bytes, bool unknown = false)
    {
        // Both values are written inside the guarded lambda, hence volatile, as in parse.
        char *volatile out = nullptr;
        volatile int len = 0;
        int e = zt::raised(core, [&] {
            int n = 0;
            // unknown selects the conversion for an unknown CMap, which PopplerDataJapanese calls
            // with handle -1.
            out = unknown ? fnt_convert_unknown_cmapstring(stack, handle, bytes.data(), (int) bytes.size(), &n)
                          : fnt_convert_cmapstring(stack, handle, bytes.data(), (int) bytes.size(), &n);
            len = n;
        });
        EXPECT_EQ(e, 0);
        // A null result is turned into {-1}; no UTF-16 unit the tests expect is negative, so the
        // two cannot be confused.
        if (out == nullptr) return {-1};
        // len counts bytes, and each pair of bytes is read as one unit in host order. For example,
        // a len of 8 gives four units.
        const uint16_t *u = (const uint16_t *) out;
        return std::vector<int>(u, u + len / 2);
    }
    bool add_poppler_dirs()
    {
        struct stat st;
        // One file stands for the whole installation. Without it the caller skips the test rather
        // than failing it.
        if (stat((std::string(kPopplerCMaps) + "/Adobe-Japan1/90ms-RKSJ-H").c_str(), &st) != 0) return false;
        // The directories of all four collections become search paths, so predefined names resolve
        // to files in them.
        for (const char *d : {"Adobe-Japan1", "Adobe-GB1", "Adobe-CNS1", "Adobe-Korea1"})
            EXPECT_EQ(zt::raised(core, [&] {
                          vkc_add_resource(core, VKC_RES_SEARCHPATH,
                                           (std::string(kPopplerCMaps) + "/" + d).c_str(), "");
                      }),
                      0);
        return true;
    }
};

TEST(CMapTable, PredefinedRows)
{
    // The table has 61 rows; the loop below visits each one.
    EXPECT_EQ(fnt_predefined_cmaps_count, 61);
    fnt_predef_cmap row;
    EXPECT_EQ(fnt_get_predefined_cmap_info("90ms-RKSJ-V", &row), FNT_CC_JAPAN1);
    EXPECT_EQ(row.vertical, 1);
    EXPECT_EQ(row.supplement[0], 2);
    EXPECT_EQ(fnt_get_predefined_cmap_info("UniJIS-UTF16-H", &row), FNT_CC_JAPAN1);
    EXPECT_EQ(row.kind, FNT_CMAP_CODE2UNICODE);
    EXPECT_EQ(row.minversion, 150);
    EXPECT_EQ(row.supplement[3], 7);
    EXPECT_EQ(fnt_get_predefined_cmap_info("UniAKR-UTF16-H", &row), FNT_CC_KR);
    EXPECT_EQ(row.minversion, 200);
    EXPECT_EQ(fnt_get_predefined_cmap_info("KSCpc-EUC-V", &row), FNT_CC_KOREA1);
    EXPECT_EQ(fnt_get_predefined_cmap_info("Identity-H", nullptr), 0);
    // Lookup is case-sensitive: the lowercase spelling of a known name is not found.
    EXPECT_EQ(fnt_get_predefined_cmap_info("90ms-rksj-h", nullptr), 0);
    /* vertical exactly for "V" and the "-V" names */
    for (int i = 0; i < fnt_predefined_cmaps_count; i++) {
        std::string n = fnt_predefined_cmaps[i].name;
        bool v = n == "V" || (n.size() > 2 && n.compare(n.size() - 2, 2, "-V") == 0);
        EXPECT_EQ(fnt_predefined_cmaps[i].vertical, v ? 1 : 0) << n;
    }
    EXPECT_TRUE(fnt_is_cmap_uni2cid("UniGB-UCS2-H"));
    EXPECT_TRUE(fnt_is_cmap_cid2uni("Adobe-GB1-UCS2"));
    EXPECT_FALSE(fnt_is_cmap_cid2uni("GB-EUC-H"));
    EXPECT_EQ(fnt_get_charcoll("Korea1"), FNT_CC_KOREA1);
    EXPECT_EQ(fnt_get_charcoll("Identity"), FNT_CC_IDENTITY);
    EXPECT_EQ(fnt_get_charcoll("Japan2"), FNT_CC_UNKNOWN);
}

TEST_F(CMapTest, CodeToCidTables)
{
    fnt_cmap c;
    /* no endcmap: the end of the data ends the CMap */
    std::string text = "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 6 >> def\n"
                       "1 beginnotdefrange\n<00> <1f> 231\nendnotdefrange\n"
                       "2 begincidrange\n<20> <7e> 1\n<8140> <817e> 633\nendcidrange\n"
                       "3 begincidchar\n<80> 97\n<a0> 390\n<00000001> 7\nendcidchar\n";
    // This text has no CMap header and no codespace range, only an entry block. The expected
    // values follow from the entries: 0x41 in range <20>-<7e> starting at 1 gives 0x41-0x20+1 =
    // 34. <817e> gives 633 + (0x7e-0x40) = 695, the maxcid.
    ASSERT_EQ(parse(text, FNT_CMAP_CODE2CID, &c), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(c.charcoll, FNT_CC_JAPAN1);
    EXPECT_EQ(c.supplement, 6);
    EXPECT_EQ(c.maxcid, 695);
    // The one-byte code table holds the 32 notdef codes <00>-<1f> plus the two one-byte cidchars
    // <80> and <a0>.
    EXPECT_EQ(c.codes[0].count, 2 + 32);
    EXPECT_EQ(c.ranges[0].count, 1);
    EXPECT_EQ(c.ranges[1].count, 1);
    EXPECT_EQ(c.codes[2].count, 1);
    // The copy shares every other field of the fixture's stack but holds only c as handle 0. The
    // lookups below can then use c without loading a file.
    fnt_cmapstack one = *stack;
    fnt_cmap *arr = &c;
    one.cmaps = arr;
    one.count = 1;
    struct {
        std::string bytes;
        int cid, used;
    } cases[] = {
        {"A", 34, 1},       {"\x81\x40", 633, 2}, {"\x81\x7e", 695, 2}, {"\x80", 97, 1},
        {"\x05", 231, 1},   {"\x81\x7f", -1, 0},  {"\xff", -1, 0},      {std::string("\0\0\0\x01", 4), 231, 1},
    };
    for (auto &t : cases) {
        int pos = 0;
        int r = fnt_get_cmap_cid(&one, 0, (const unsigned char *) t.bytes.data(), &pos, (int) t.bytes.size());
        EXPECT_EQ(r, t.cid) << zt::quote(t.bytes);
        EXPECT_EQ(pos, t.used) << zt::quote(t.bytes);
    }
    fnt_cleanup_cmap(core, &c);
    fnt_cleanup_cmap(core, &c); /* a second clean-up does nothing */
}

TEST_F(CMapTest, EntryCountsAndOperators)
{
    fnt_cmap c;
    /* fewer entries than announced */
    EXPECT_EQ(parse("3 beginbfchar\n<01> <0041>\n<02> <0042>\nendbfchar\n", FNT_CMAP_CID2UNICODE, &c), 1);
    EXPECT_EQ(c.bfchar.count, 2);
    fnt_cleanup_cmap(core, &c);

    struct {
        std::string text;
        int kind, err;
        std::string msg;
    } cases[] = {
        {"3 beginbfchar\n<01> <0041>\n<02> <0042>\n<03> <0043>\n<04> <0044>\nendbfchar\n", 1, 7103,
         "CMap 'T' at offset 51: Operator '' not found"},
        {"1 beginbfchar\n<01> <0041>\nendcidchar\n", 1, 7103, "Operator 'endcidchar' not found"},
        {"1 beginbfchar\n<01> <0041>\nendbfchar\n", 0, 7102, "CMap 'T' at offset 3: Operator 'beginbfchar' not expected"},
        {"1 begincidrange\n<00> <ff> 1\nendcidrange\n", 1, 7102, "Operator 'begincidrange' not expected"},
        {"1 begincidchar\n<41>\nendcidchar\n", 0, 7104, "CMap 'T' at offset 21: Illegal syntax"},
        {"1 begincidchar\n<41> -1\nendcidchar\n", 0, 7104, "Illegal syntax"},
        {"1 begincidchar\n<41> 70000\nendcidchar\n", 0, 7104, "Illegal syntax"},
        {"1 begincidchar\n<> 1\nendcidchar\n", 0, 7104, "Illegal syntax"},
        {"1 begincidchar\n<000102030405060708090a0b0c0d0e0f10> 1\nendcidchar\n", 0, 7104, "Illegal syntax"},
        {"1 begincidrange\n<00> <00ff> 1\nendcidrange\n", 0, 7104, "Illegal syntax"},
        {"1 beginbfchar\n<01> <004100>\nendbfchar\n", 1, 7104, "Illegal syntax"},
        {"1 beginbfrange\n<01> <02> [<0041> 5]\nendbfrange\n", 1, 7104, "Illegal syntax"},
        {"1 beginbfrange\n<01> <02> [<0041> <0042>\nendbfrange\n", 1, 7104, "Illegal syntax"},
        {"1 beginbfchar\n<01> <0041>\n", 1, 7103, "Operator '' not found"},
        {"/Foo usecmap\n", 0, 7106, "Predefined CMap 'Foo' unknown"},
        {"usecmap\n", 0, 7104, "Illegal syntax"},
    };
    for (auto &t : cases) {
        vkc_init_errnum(core);
        EXPECT_EQ(parse(t.text, t.kind, &c), 0) << t.text;
        EXPECT_EQ(vkc_get_errnum(core), t.err) << t.text;
        EXPECT_NE(std::string(vkc_get_errmsg(core)).find(t.msg), std::string::npos)
            << t.text << " -> " << vkc_get_errmsg(core);
        // After a failed parse the CMap has already been cleaned up by the parser. The loop can
        // therefore reuse c without calling fnt_cleanup_cmap.
        EXPECT_EQ(c.name, nullptr); /* cleaned up */
    }
}

TEST_F(CMapTest, UnicodeTables)
{
    start_log();
    fnt_cmap c;
    // A range destination is stepped in its last unit: <0041>-<0043> to <00660069> gives fi, fj,
    // fk. The single-byte destination <20> is read as 0x0020, so 0x63 gives 0x20 + 2 = 0x22. Array
    // entries map one by one, up to a surrogate pair.
    std::string text = "2 beginbfrange\n<0041> <0043> <00660069>\n<0061> <0063> <20>\nendbfrange\n"
                       "1 beginbfrange\n<0010> <0012> [<0031> <00320033> <D83DDE00>]\nendbfrange\n"
                       "1 beginbfrange\n<0020> <0010> <0041>\nendbfrange\n"
                       "1 beginbfrange\n<0030> <0031> <004142>\nendbfrange\n"
                       "3 beginbfchar\n<0005> <0045>\n<0003> <0043>\n<0004> <7F>\nendbfchar\n"
                       "1 beginbfchar\n<0006> <004100420043004400450046004700480049>\nendbfchar\n"
                       "2 beginbfchar\n<0007> <00410020>\n<0008> <00AD00AD>\nendbfchar\n"
                       "1 beginbfchar\n<0005> <0065>\nendbfchar\n";
    ASSERT_EQ(parse(text, FNT_CMAP_CODE2UNICODE, &c), 1) << vkc_get_errmsg(core);
    std::string log = stop_log();
    using V = std::vector<int>;
    EXPECT_EQ(unicode(&c, 0x41), (V{'f', 'i'}));
    EXPECT_EQ(unicode(&c, 0x42), (V{'f', 'j'}));
    EXPECT_EQ(unicode(&c, 0x43), (V{'f', 'k'}));
    EXPECT_EQ(unicode(&c, 0x61), (V{0x20}));
    EXPECT_EQ(unicode(&c, 0x63), (V{0x22}));
    EXPECT_EQ(unicode(&c, 0x11), (V{'2', '3'}));
    EXPECT_EQ(unicode(&c, 0x12), (V{0xD83D, 0xDE00}));
    EXPECT_EQ(unicode(&c, 0x20), V{});   /* high below low: skipped */
    EXPECT_EQ(unicode(&c, 0x30), V{});   /* odd destination: skipped */
    EXPECT_EQ(unicode(&c, 0x03), (V{'C'}));
    EXPECT_EQ(unicode(&c, 0x04), (V{0x7F}));
    EXPECT_EQ(unicode(&c, 0x05), (V{'e'})); /* replaced by the later entry */
    EXPECT_EQ(unicode(&c, 0x06), (V{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));
    EXPECT_EQ(unicode(&c, 0x07), (V{'A', ' '}));
    EXPECT_EQ(unicode(&c, 0x08), (V{0xAD}));
    // The bfchar entries were given in the order 5, 3, 4. The stored table must still be ascending
    // by code, whatever the input order.
    for (int i = 1; i < c.bfchar.count; i++) EXPECT_LE(c.bfchar.items[i - 1].code, c.bfchar.items[i].code);
    // The logged CIDs 97 to 99 are the codes 0x61 to 0x63 of the range written with a single-byte
    // destination.
    EXPECT_NE(log.find("Broken mapping of CID range 97 to 99 to single-byte value 0x20, assuming mapping to "
                       "UTF-16 value 0x0020"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Illegal CIDs (32 > 16)"), std::string::npos);
    EXPECT_NE(log.find("Illegal Unicode sequence (no UTF-16BE)"), std::string::npos);
    EXPECT_NE(log.find("Broken mapping of CID 4 to single-byte value 0x7F"), std::string::npos);
    EXPECT_NE(log.find("Illegal Unicode sequence (> 8 Unicodes)"), std::string::npos);
    fnt_cleanup_cmap(core, &c);
}

/* Files that would make a naive parser run for hours or take gigabytes
 * end with a message, quickly. */
TEST_F(CMapTest, HugeRangesEndBounded)
{
    // This block has 30000 ranges, each covering all 65536 two-byte codes.
    std::string manyranges = "30000 beginbfrange\n";
    for (int i = 0; i < 30000; i++) manyranges += "<0000> <ffff> <0041>\n";
    manyranges += "endbfrange\n";
    std::string backwards = "60000 beginbfchar\n";
    for (int i = 60000; i > 0; i--) {
        char b[64];
        snprintf(b, sizeof b, "<%04x> <00410042004300440045004600470048>\n", i);
        backwards += b;
    }
    backwards += "endbfchar\n";
    struct {
        std::string text;
        int kind, ok;
    } cases[] = {
        {"1 beginnotdefrange\n<00000000> <ffffffff> 1\nendnotdefrange\n", 0, 0},
        {"2 beginnotdefrange\n<000000> <ffffff> 1\n<00000000> <00ffffff> 1\nendnotdefrange\n", 0, 0},
        {"1 begincidrange\n<00000000> <ffffffff> 1\nendcidrange\n", 0, 1},
        {manyranges, 2, 0},
        {backwards, 1, 0},
    };
    for (auto &t : cases) {
        fnt_cmap c;
        // CPU time of the whole parse is measured. The bound below catches a parser that expands
        // ranges code by code.
        double secs = zt::cpu_seconds([&] { EXPECT_EQ(parse(t.text, t.kind, &c), t.ok) << t.text.substr(0, 60); });
        EXPECT_LT(secs, zt::hang_guard_seconds) << t.text.substr(0, 60);
        if (!t.ok) {
            // Every rejection here reports 7104, the same number as the illegal-syntax cases of
            // EntryCountsAndOperators.
            EXPECT_EQ(vkc_get_errnum(core), 7104);
        }
        fnt_cleanup_cmap(core, &c);
    }
}

/* Only predefined CMaps and the collections' own CMaps are file names: a
 * name from a document cannot reach other files, even a virtual one. */
TEST_F(CMapTest, OnlyKnownNamesAreLoaded)
{
    std::string good = cmap_text("X", "", "1 begincidrange\n<20> <7e> 1\nendcidrange\n");
    const char *names[] = {"Identity-H", "../../etc/passwd", "/etc/passwd", "90ms-RKSJ-H/../../x",
                           "90ms#2FRKSJ-H", "..", "", "90ms-RKSJ-H ", "H/", "Adobe-Japan1-6"};
    for (const char *n : names) {
        // A virtual file is made under every non-empty name. A failed load therefore comes from
        // the name check, not from a missing file.
        if (*n) wfx(n, good);
        vkc_init_errnum(core);
        EXPECT_EQ(load(n), -1) << n;
        EXPECT_EQ(vkc_get_errnum(core), 7106) << n;
        EXPECT_EQ(std::string(vkc_get_errmsg(core)), std::string("Predefined CMap '") + n + "' unknown");
    }
    /* a known name without a file: the file search's message */
    vkc_init_errnum(core);
    // EUC-H passes the name check, but no file exists for it. The error number 1016 comes from the
    // file search instead.
    EXPECT_EQ(load("EUC-H"), -1);
    EXPECT_EQ(vkc_get_errnum(core), 1016);
    // Failed loads leave nothing on the stack.
    EXPECT_EQ(stack->count, 0);
}

TEST_F(CMapTest, UsecmapChainAndCompanion)
{
    // The horizontal CMap maps 0x20-0x7e from CID 1, so 'A' gets 34. Its two-byte cidchars give
    // 634, 635 and 671.
    wfx("90ms-RKSJ-H", cmap_text("90ms-RKSJ-H", "Japan1",
                                 "1 beginnotdefrange\n<00> <1f> 1\nendnotdefrange\n"
                                 "1 begincidrange\n<20> <7e> 1\nendcidrange\n"
                                 "3 begincidchar\n<8141> 634\n<8142> 635\n<8175> 671\nendcidchar\n"));
    wfx("90ms-RKSJ-V", cmap_text("90ms-RKSJ-V", "Japan1", "2 begincidchar\n<8141> 7887\n<8175> 7895\nendcidchar\n",
                                 "/90ms-RKSJ-H usecmap\n"));
    // The companion maps CIDs to Unicode, and loading 90ms-RKSJ-H also loads it. For example, CID
    // 34 maps to 0x20 + 34 - 1 = 0x41, 'A'.
    wfx("Adobe-Japan1-UCS2", cmap_text("Adobe-Japan1-UCS2", "Adobe_Japan1_UCS2",
                                       "1 beginbfrange\n<0001> <005f> <0020>\nendbfrange\n"
                                       "5 beginbfchar\n<027a> <3001>\n<027b> <3002>\n<029f> <300c>\n<1ecf> <3001>\n<1ed7> <300c>\nendbfchar\n"));
    int v = load("90ms-RKSJ-V");
    ASSERT_GE(v, 0) << vkc_get_errmsg(core);
    int h = load("90ms-RKSJ-H");
    ASSERT_GE(h, 0);
    // Loading a name a second time returns the same handle; nothing new is added to the stack.
    EXPECT_EQ(load("90ms-RKSJ-V"), v);
    EXPECT_EQ(stack->count, 3); /* H, its companion, V */
    const fnt_cmap *cv = fnt_get_cmap(stack, v);
    EXPECT_EQ(cv->usecmap, h);
    EXPECT_STREQ(cv->usename, "90ms-RKSJ-H");
    EXPECT_EQ(cv->vertical, 1);
    EXPECT_EQ(fnt_get_cmap(stack, h)->vertical, 0);
    EXPECT_EQ(cv->borrowed, 1);
    // depth is back to 0 once a load finishes. The cycle test checks that this also holds after
    // failures.
    EXPECT_EQ(stack->depth, 0);
    EXPECT_EQ(cid(v, "A"), 34);             /* from the used CMap */
    EXPECT_EQ(cid(v, "\x81\x41"), 7887);    /* its own entry wins */
    EXPECT_EQ(cid(h, "\x81\x41"), 634);
    using V = std::vector<int>;
    // Each byte pair goes through code, CID and companion: 0x8141 gives CID 634, then 0x027a, then
    // U+3001.
    EXPECT_EQ(convert(h, "Ab\x81\x41\x81\x42"), (V{'A', 'b', 0x3001, 0x3002}));
    EXPECT_EQ(convert(v, "A\x81\x75\x81\x41"), (V{'A', 0xFE41, 0x3001})); /* vertical forms */
    EXPECT_EQ(convert(h, "\x81\x75"), (V{0x300C}));
    EXPECT_EQ(convert(h, "\x01x"), (V{1, 'x'}));           /* control byte kept */
    // One unmapped code fails the whole conversion. The message shows the remaining bytes from
    // text position 1, where 0x8143 begins.
    EXPECT_EQ(convert(h, "A\x81\x43zz"), (V{-1}));
    EXPECT_EQ(vkc_get_errnum(core), 7105);
    EXPECT_EQ(std::string(vkc_get_errmsg(core)),
              "Illegal code sequence '\\x81\\x43\\x7a\\x7a' at text position 1 for CMap '90ms-RKSJ-H'");
}

TEST_F(CMapTest, UsecmapCyclesEndBounded)
{
    // These lines set up two CMaps that use each other and a third that uses itself.
    wfx("90ms-RKSJ-H", cmap_text("90ms-RKSJ-H", "", "", "/90ms-RKSJ-V usecmap\n"));
    wfx("90ms-RKSJ-V", cmap_text("90ms-RKSJ-V", "", "", "/90ms-RKSJ-H usecmap\n"));
    wfx("H", cmap_text("H", "", "", "/H usecmap\n"));
    /* a chain of ten distinct names is deeper than allowed */
    const char *chain[] = {"83pv-RKSJ-H", "90msp-RKSJ-H", "90msp-RKSJ-V", "90pv-RKSJ-H", "Add-RKSJ-H",
                           "Add-RKSJ-V",  "EUC-H",        "EUC-V",        "Ext-RKSJ-H",  "Ext-RKSJ-V"};
    // Each CMap in the chain uses the next, and the tenth uses none.
    for (int i = 0; i < 10; i++)
        wfx(chain[i], cmap_text(chain[i], "", "1 begincidchar\n<41> 1\nendcidchar\n",
                                i < 9 ? std::string("/") + chain[i + 1] + " usecmap\n" : ""));
    // The loops, and the chain started at its head, all fail with 7104 and leave depth at 0.
    for (const char *n : {"90ms-RKSJ-H", "90ms-RKSJ-V", "H", "83pv-RKSJ-H"}) {
        vkc_init_errnum(core);
        EXPECT_EQ(load(n), -1) << n;
        EXPECT_EQ(vkc_get_errnum(core), 7104) << n;
        EXPECT_EQ(stack->depth, 0);
    }
    /* the tail of the chain is short enough on its own */
    EXPECT_GE(load("Add-RKSJ-H"), 0) << vkc_get_errmsg(core);
    // 90msp-RKSJ-H is loaded after the Add-RKSJ-H chain, whose members are then already on the
    // stack.
    EXPECT_GE(load("90msp-RKSJ-H"), 0) << vkc_get_errmsg(core);
}

TEST_F(CMapTest, CompanionMissingFailsTheLoad)
{
    wfx("GB-EUC-H", cmap_text("GB-EUC-H", "GB1", "1 begincidrange\n<20> <7e> 1\nendcidrange\n"));
    vkc_init_errnum(core);
    // Without its companion Adobe-GB1-UCS2 the whole load fails, and the message names the missing
    // file.
    EXPECT_EQ(load("GB-EUC-H"), -1);
    EXPECT_EQ(vkc_get_errnum(core), 1016);
    EXPECT_NE(std::string(vkc_get_errmsg(core)).find("Adobe-GB1-UCS2"), std::string::npos);
    // Even the CMap that was read is not kept when its companion is missing.
    EXPECT_EQ(stack->count, 0);
}

TEST_F(CMapTest, PopplerDataJapanese)
{
    if (!add_poppler_dirs()) GTEST_SKIP() << "poppler-data not installed (" << kPopplerCMaps << ")";
    int h = load("90ms-RKSJ-H");
    ASSERT_GE(h, 0) << vkc_get_errmsg(core);
    EXPECT_EQ(load("90ms-RKSJ-H"), h);
    const fnt_cmap *c = fnt_get_cmap(stack, h);
    EXPECT_EQ(c->charcoll, FNT_CC_JAPAN1);
    EXPECT_EQ(c->supplement, 2);
    EXPECT_EQ(c->borrowed, 1);
    int used = 0;
    EXPECT_EQ(cid(h, "\x81\x40", &used), 633);
    EXPECT_EQ(used, 2);
    // The real CMap maps 'A' to 264, not to the 34 of the made-up tables above.
    EXPECT_EQ(cid(h, "A", &used), 264); /* proportional Latin */
    EXPECT_EQ(used, 1);
    EXPECT_EQ(cid(h, "\x82\xa0"), 843);
    using V = std::vector<int>;
    /* a two-byte Shift-JIS name: a, i in hiragana, a full-width space */
    EXPECT_EQ(convert(h, "\x82\xa0\x82\xa2\x81\x40" "A"), (V{0x3042, 0x3044, 0x3000, 'A'}));

    int v = load("90ms-RKSJ-V");
    ASSERT_GE(v, 0) << vkc_get_errmsg(core);
    EXPECT_EQ(fnt_get_cmap(stack, v)->usecmap, h);
    EXPECT_EQ(fnt_get_cmap(stack, v)->vertical, 1);
    EXPECT_EQ(cid(v, "\x81\x41"), 7887);
    EXPECT_EQ(cid(v, "\x82\xa0"), 843);
    // Vertical forms apply in the real V CMap too, while codes without a vertical entry come from
    // H.
    EXPECT_EQ(convert(v, "\x81\x75\x82\xa0"), (V{0xFE41, 0x3042}));

    /* the fall-back CMaps of an unknown name */
    EXPECT_EQ(convert(-1, "\x82\xa0\x82\xa2", true), (V{0x3042, 0x3044}));
    // Bytes that the fall-back CMaps cannot map make the conversion fail.
    EXPECT_EQ(convert(-1, "\xff\xff\xff", true), (V{-1}));
}

} // namespace
