/* Tests of the XMP engine: packets in the styles of common producers and
 * PDF/A-1, -2 and -3 packets with extension schemas are parsed, merged and
 * written again, every written packet judged well-formed by xmllint; the
 * mapping of document information, dates, history events, merging by
 * origin, queries, validation errors and the moment they appear, escaping,
 * and hostile input (deep nesting, markup in attribute values, truncated
 * streams, failing allocation). */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"
#include "vkx_output.h"
#include "vkx_xmlgen.h"
#include "vkx_xmp.h"

namespace {

using zt::slurp;

// Joins the owner names of the blocks still live, each followed by a space, for the leak message
// printed by TearDown.
std::string live_callers(const zt::LiveCount &m)
{
    std::string s;
    for (auto &kv : m.owners) s += kv.second + " ";
    return s;
}
// Fatal handler handed to every core made here; it only prints the message to stderr.
void x_handler(void *, const char *msg) { fprintf(stderr, "fatal: %s\n", msg); }

// Fixtures are read from tests/output/data/xmp under the source tree named by ZORV_SOURCE_DIR. The
// name is appended as given.
std::string data_path(const char *name) { return std::string(ZORV_SOURCE_DIR) + "/tests/output/data/xmp/" + name; }

// Runs the shell on every call. A zero exit status means xmllint can be run; the checks that need
// it are skipped otherwise.
bool have_xmllint() { return system("xmllint --version >/dev/null 2>&1") == 0; }

/* xmllint's verdict on a text: empty when well-formed. */
std::string xmllint(const std::string &text)
{
    // mkstemp replaces the six X's in place, so the template must be a writable array and not a
    // string literal.
    char name[] = "/tmp/xmptestXXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return "mkstemp failed";
    // A short write counts as a failure too, because xmllint would otherwise judge a truncated
    // text.
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        close(fd);
        return "write failed";
    }
    close(fd);
    /* the exit code is the verdict; the messages explain a failure */
    std::string out, err;
    int st = zt::run_judge(std::string("xmllint --noout ") + name, &out, &err);
    // The temporary file is removed before the verdict is read, on the passing path and on the
    // failing one.
    unlink(name);
    if (st == 0) return "";
    // A failing run never answers the empty string, which callers take to mean well-formed. An
    // empty stderr is replaced by a fixed message.
    return err.empty() ? "xmllint failed" : err;
}

// Counts occurrences of what in s, overlapping ones included, because each search resumes one byte
// after the previous hit: count("aaa", "aa") is 2.
int count(const std::string &s, const std::string &what)
{
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

#define NS_DC "http://purl.org/dc/elements/1.1/"
#define NS_PDF "http://ns.adobe.com/pdf/1.3/"
#define NS_XMP "http://ns.adobe.com/xap/1.0/"
#define NS_XMPMM "http://ns.adobe.com/xap/1.0/mm/"
#define NS_PDFAID "http://www.aiim.org/pdfa/ns/id/"

// Fixture giving each test a fresh core on a counting allocator. Packets made through packet() are
// deleted in TearDown, and every test ends by requiring that no block is left live.
class XmpTest : public ::testing::Test {
protected:
    zt::LiveCount mem; /* counts, and fails once its countdown has run out */
    vkc_core *core = nullptr;
    // Every packet made through packet() is recorded here so that TearDown deletes it. A test that
    // deletes one itself must pop it off as well.
    std::vector<vkc_xmp_packet *> packets;

    // Builds the core on the counting allocator with x_handler. The assertion stops the test
    // before anything uses a null core.
    void SetUp() override
    {
        mem.trace = true;
        core = zt::new_core(&mem, x_handler, "1.0.0", "1");
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override
    {
        // Packets are deleted before the core's temporary list and the core itself are released,
        // so their blocks are returned while the core still exists. Only after that can mem.live
        // be required to be zero.
        for (vkc_xmp_packet *p : packets) vkc_xmp_delete_packet(p);
        packets.clear();
        vkc_tmlist_cleanup(core);
        vkc_delete_core(core);
        EXPECT_EQ(mem.live, 0) << "memory blocks left: " << live_callers(mem);
    }

    /* Runs f inside a try level; the error number, 0 without error. */
    template <class F> int error_of(F &&f) { return zt::raised(core, f); }

    // Creates a packet inside a try level, passing mode, level, validation and custom, with a
    // final argument of 1. Mode 0 makes a packet for reading. A raised error is reported, but the
    // function returns the null pointer instead of stopping, so callers assert on the result.
    vkc_xmp_packet *packet(int mode = 1, int level = 3, int validation = 1, int custom = 0)
    {
        vkc_xmp_packet *p = NULL;
        int e = error_of([&] { p = vkc_xmp_create_packet(core, mode, level, validation, custom, 1); });
        EXPECT_EQ(e, 0) << vkc_get_errmsg(core);
        if (p) packets.push_back(p);
        return p;
    }

    // The text is passed by pointer and length, so it needs no terminating NUL. Answers the error
    // number, 0 on success, and leaves the core's message for the caller to print.
    int parse(vkc_xmp_packet *p, const std::string &text, uint32_t origin = VKC_XMP_ORIGIN_INPUT)
    {
        return error_of([&] { vkc_xmp_add_xml_to_packet(p, origin, text.data(), text.size(), NULL); });
    }

    /* Finishes the packet with a fixed date and answers its text. */
    std::string finish(vkc_xmp_packet *p, const char *date = "D:20240101120000Z")
    {
        // Rewrite comes before stop, the order every test here keeps. Both run in one try level,
        // so an error from either is caught and reported.
        int e = error_of([&] {
            vkc_xmp_rewrite_xmlpacket(p);
            vkc_xmp_stop_packet(p, 0, date, 0);
        });
        EXPECT_EQ(e, 0) << vkc_get_errmsg(core);
        // The packet text is answered as a std::string of the length n reported by the getter.
        size_t n = 0;
        const char *t = vkc_xmp_get_xmlpacket(p, &n);
        return std::string(t, n);
    }

    void expect_well_formed(const std::string &text)
    {
        // Without xmllint the check passes silently, so these tests still run where the tool is
        // not installed.
        if (!have_xmllint()) return;
        EXPECT_EQ(xmllint(text), "") << text;
    }
};

/* ===================================================================== */

TEST_F(XmpTest, HistoryTemplatesHaveTheirLengths)
{
    // Fixed lengths of the two history templates, and below a fixed count of table entries, make
    // any edit to these tables show up here.
    EXPECT_EQ(strlen(vkc_xmp_history_template1), 447u);
    EXPECT_EQ(strlen(vkc_xmp_history_template2), 487u);
    /* the namespaces of the tables are the published ones */
    struct {
        const char *prefix, *uri;
    } rows[] = {{"dc", NS_DC},
                {"pdf", NS_PDF},
                {"xmp", NS_XMP},
                {"xmpMM", NS_XMPMM},
                {"pdfaid", NS_PDFAID},
                {"pdfxid", "http://www.npes.org/pdfx/ns/id/"},
                {"Iptc4xmpCore", "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/"},
                {"stEvt", "http://ns.adobe.com/xap/1.0/sType/ResourceEvent#"},
                {"pdfuaid", "http://www.aiim.org/pdfua/ns/id/"}};
    // Each expected prefix must occur at least once among the standard schemas, and every row with
    // that prefix must carry the expected URI.
    for (auto &r : rows) {
        bool found = false;
        for (int i = 0; i < VKC_XMP_NSCHEMAS; i++)
            if (strcmp(vkc_xmp_standard_schemas[i].prefix, r.prefix) == 0) {
                EXPECT_STREQ(vkc_xmp_standard_schemas[i].uri, r.uri);
                found = true;
            }
        EXPECT_TRUE(found) << r.prefix;
    }
    int entries = 0;
    // The property list of a schema ends at an entry whose name starts with a NUL byte. A schema
    // with a null list adds nothing to the count.
    for (int i = 0; i < VKC_XMP_NSCHEMAS; i++)
        for (const vkc_xmp_property *e = vkc_xmp_standard_schemas[i].properties; e && e->name[0]; e++) entries++;
    EXPECT_EQ(entries, 208);
}

TEST_F(XmpTest, NewPacketHasIdentifiers)
{
    // An identifier is uuid: followed by uppercase hexadecimal groups of 8, 4, 4, 4 and 12 digits.
    std::regex uuid("uuid:[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    // The loop runs once with kqzrun at 1 and once at 0, because the expected relation between two
    // packets made in the same second differs between the two settings.
    for (int selfcheck : {1, 0}) {
        core->kqzrun = selfcheck;
        vkc_xmp_packet *a = packet();
        vkc_xmp_packet *b = packet();
        ASSERT_TRUE(a && b);
        const char *ia = vkc_xmp_get_uniq_node_value(a, NULL, "InstanceID", NS_XMPMM);
        const char *da = vkc_xmp_get_uniq_node_value(a, NULL, "DocumentID", NS_XMPMM);
        const char *ib = vkc_xmp_get_uniq_node_value(b, NULL, "InstanceID", NS_XMPMM);
        ASSERT_TRUE(ia && da && ib);
        EXPECT_TRUE(std::regex_match(ia, uuid)) << ia;
        EXPECT_TRUE(std::regex_match(da, uuid)) << da;
        EXPECT_STRNE(ia, da);
        /* the same second gives the same identifiers only in self-check
         * mode */
        if (selfcheck) EXPECT_STREQ(ia, ib);
        else EXPECT_STRNE(ia, ib);
        std::string t = finish(a);
        // 53 bytes: the instruction up to its begin value is 17, three escaped bytes make 20, the
        // opening of the id attribute adds 6 for 26, the 24-character id makes 50, and the closing
        // quote and ?> add the last 3.
        EXPECT_EQ(t.compare(0, 53, "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"), 0);
        EXPECT_NE(t.find("\n    <x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"), std::string::npos) << t;
        EXPECT_NE(t.find("          <xmpMM:InstanceID>uuid:"), std::string::npos) << t;
        // MetadataDate is taken from the date given to finish, converted from PDF form to XMP
        // form.
        EXPECT_NE(t.find("<xmp:MetadataDate>2024-01-01T12:00:00+00:00</xmp:MetadataDate>"), std::string::npos) << t;
        // The closing instruction is 19 bytes long, so the last 19 bytes must be exactly it, with
        // nothing after.
        EXPECT_EQ(t.substr(t.size() - 19), "<?xpacket end=\"r\"?>");
        expect_well_formed(t);
    }
    // kqzrun is set back to 0 for the reading packet below.
    core->kqzrun = 0;
    /* a packet made for reading has an empty rdf:RDF */
    vkc_xmp_packet *r = packet(0);
    std::string t = finish(r);
    EXPECT_EQ(t.find("rdf:Description"), std::string::npos) << t;
    expect_well_formed(t);
}

/* The fixtures in the styles of several producers: parsed into an output
 * packet, the values are found and the written packet is well-formed. */
TEST_F(XmpTest, FixturesParseMergeAndSerialise)
{
    // key and value name an entry of the document-information view and are compared as stored,
    // that is with markup escaped. local, uri and uvalue name a property looked up by local name
    // and namespace.
    struct Case {
        const char *file;
        const char *key, *value; /* a document-information view entry */
        const char *local, *uri, *uvalue; /* a property */
    } cases[] = {
        {"exiftool.xmp", "Title", "Quarterly Report &amp; Outlook", "Producer", NS_PDF, "LibreOffice 7.3"},
        {"pikepdf.xmp", "Author", "Author One", "Producer", NS_PDF, "pikepdf 8.4.0"},
        {"pdfa1b_ext.xmp", "Title", "Invoice 2024-001", "part", NS_PDFAID, "1"},
        {"pdfa2u_ext.xmp", "conformance", "U", "part", NS_PDFAID, "2"},
        {"pdfa3_xap.xmp", "Creator", "Acrobat PDFMaker 9.0", "CreateDate", NS_XMP, "2009-06-10T14:23:45+02:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string text = slurp(data_path(c.file));
        ASSERT_FALSE(text.empty());
        vkc_xmp_packet *p = packet();
        // PDF/A mode is switched on before parsing, as for a PDF/A output. Without it, the
        // identification schema is not written; see StandardModesAndInjection.
        vkc_xmp_switch_standard_mode(p, VKC_XMP_MODE_PDFA, 1, 0);
        ASSERT_EQ(parse(p, text), 0) << vkc_get_errmsg(core);
        const char *v = vkc_xmp_get_entry_value(p, c.key, NULL);
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, c.value);
        const char *u = vkc_xmp_get_uniq_node_value(p, NULL, c.local, c.uri);
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(u, c.uvalue);
        std::string out = finish(p);
        expect_well_formed(out);
        /* parsing the written packet again gives the same text */
        vkc_xmp_packet *q = packet(1);
        vkc_xmp_switch_standard_mode(q, VKC_XMP_MODE_PDFA, 1, 0);
        ASSERT_EQ(parse(q, out), 0) << vkc_get_errmsg(core) << "\n" << out;
        std::string again = finish(q);
        expect_well_formed(again);
        // The property survives the round trip with the same value.
        EXPECT_STREQ(vkc_xmp_get_uniq_node_value(q, NULL, c.local, c.uri), c.uvalue);
    }
}

TEST_F(XmpTest, ReaderPacketAnswersConformance)
{
    // A reading packet: mode 0, level 3, validation 1 and no custom flag. It is fed with reader
    // origin.
    vkc_xmp_packet *p = packet(0, 3, 1, 0);
    std::string text = slurp(data_path("pdfa3_xap.xmp"));
    ASSERT_EQ(parse(p, text, VKC_XMP_ORIGIN_READER), 0) << vkc_get_errmsg(core);
    EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, "part", NS_PDFAID), "3");
    EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, "conformance", NS_PDFAID), "A");
    /* the xap prefixes are aliases of the xmp schemas */
    EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, "DocumentID", NS_XMPMM),
                 "uuid:3b4c1e2a-1111-2222-3333-444455556666");
    // Document-information keys are answered from the packet's XMP properties; here ModDate is
    // answered from the modification date.
    EXPECT_STREQ(vkc_xmp_get_entry_value(p, "ModDate", NULL), "2009-06-11T08:00:00+02:00");
    EXPECT_STREQ(vkc_xmp_find_schema(p, "xap"), NS_XMP);
    EXPECT_STREQ(vkc_xmp_find_schema(p, "xmp"), NS_XMP);
    /* the property node of dc:title holds no value itself */
    EXPECT_EQ(vkc_xmp_get_uniq_node_value(p, NULL, "title", NS_DC), nullptr);
    EXPECT_STREQ(vkc_xmp_get_entry_value(p, "Title", NULL), "Archiv 2009");
    // The offsets are byte positions in the parsed text. The start offset of pdfaid:part points at
    // its single-character value 3.
    int64_t ts = 0, te = 0;
    EXPECT_TRUE(vkc_xmp_get_offsets(p, "part", NS_PDFAID, &ts, &te));
    EXPECT_EQ(text.substr((size_t)ts, 1), "3");
}

TEST_F(XmpTest, DocumentInformationMapping)
{
    vkc_xmp_packet *p = packet();
    struct {
        const char *key, *value;
    } entries[] = {{"Title", "A & B"},
                   {"Author", "Jane <Doe>"},
                   {"Subject", "Line1\nLine2\x01"},
                   {"Keywords", "k1, k2"},
                   {"Creator", "Writer"},
                   {"CreationDate", "D:20200102030405+02'00'"},
                   {"Producer", "ignored"},
                   {"My Key", "custom value"},
                   {"Trapped", "False"}};
    // Each entry goes through the document-information mapping with library origin. Producer is
    // expected to be left out of the packet, and My Key, which is outside the standard keys, to
    // land in the pdfx namespace.
    for (auto &e : entries) {
        int err = error_of([&] {
            vkc_xmp_add_DocInfo2metadata(core, p, VKC_XMP_ORIGIN_LIBRARY, e.key, e.value, 0x4000);
        });
        EXPECT_EQ(err, 0) << e.key << ": " << vkc_get_errmsg(core);
    }
    /* dates come from the API layer's own values */
    ASSERT_EQ(error_of([&] {
                  // CreationDate is given with the xmp prefix and a PDF date. It is expected as
                  // xmp:CreateDate in XMP form, and ModDate as xmp:ModifyDate.
                  vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_LIBRARY, "xmp", "CreationDate",
                                              "D:20200102030405+02'00'", NULL);
                  vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_LIBRARY, "xmp", "ModDate", "D:20210304050607Z", NULL);
              }),
              0)
        << vkc_get_errmsg(core);
    // Stored values keep their markup escaped: & becomes &amp;, and < and > become &lt; and &gt;.
    EXPECT_STREQ(vkc_xmp_get_entry_value(p, "Title", NULL), "A &amp; B");
    EXPECT_STREQ(vkc_xmp_get_entry_value(p, "Author", NULL), "Jane &lt;Doe&gt;");
    EXPECT_STREQ(vkc_xmp_get_entry_value(p, "Keywords", NULL), "k1, k2");
    EXPECT_STREQ(vkc_xmp_get_entry_value(p, "Creator", NULL), "Writer");
    EXPECT_STREQ(vkc_xmp_get_entry_value(p, "Trapped", NULL), "False");
    // The offset +02'00' is written as +02:00. Below, a trailing Z is written as +00:00.
    EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, "CreateDate", NS_XMP), "2020-01-02T03:04:05+02:00");
    EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, "ModifyDate", NS_XMP), "2021-03-04T05:06:07+00:00");
    EXPECT_EQ(vkc_xmp_get_uniq_node_value(p, NULL, "Producer", NS_PDF), nullptr);
    // A space is not allowed in an element name. The key is therefore written with the three-byte
    // marker followed by 0020, the hexadecimal code of the space; see KeysBecomeElementNames.
    EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, "My\xE2\x86\x82" "0020Key", VKC_XMP_NS_PDFX), "custom value");
    std::string t = finish(p);
    expect_well_formed(t);
    // Title is written as a language alternative with an x-default item. Author is written as
    // dc:creator holding a sequence.
    EXPECT_NE(t.find("<rdf:li xml:lang=\"x-default\">A &amp; B</rdf:li>"), std::string::npos) << t;
    EXPECT_NE(t.find("<dc:creator>"), std::string::npos);
    EXPECT_NE(t.find("<rdf:Seq>"), std::string::npos);
    /* line ends are references, the forbidden control byte U+FFFD */
    EXPECT_NE(t.find("Line1&#x0A;Line2&#xFFFD;"), std::string::npos) << t;
    EXPECT_NE(t.find("<pdfx:My\xE2\x86\x82" "0020Key>custom value</pdfx:My"), std::string::npos) << t;
    EXPECT_NE(t.find("xmlns:pdfx=\"http://ns.adobe.com/pdfx/1.3/\""), std::string::npos) << t;
    /* a custom key without value is refused */
    EXPECT_EQ(error_of([&] { vkc_xmp_add_DocInfo2metadata(core, p, VKC_XMP_ORIGIN_LIBRARY, "Other", NULL, 0); }),
              1208);
    /* with custom validation nothing goes into the pdfx schema */
    vkc_xmp_packet *c = packet(1, 1, 3, 1);
    // Level 1, validation 3 and custom 1: the Custom key is accepted without error, yet the
    // written text holds no trace of pdfx.
    ASSERT_EQ(error_of([&] { vkc_xmp_add_DocInfo2metadata(core, c, VKC_XMP_ORIGIN_LIBRARY, "Custom", "x", 0); }), 0);
    EXPECT_EQ(finish(c).find("pdfx"), std::string::npos);
}

// A character a name cannot hold, such as the space, the colon or a leading digit, becomes the
// marker plus four hexadecimal digits: 1 gives 0031 and : gives 003A. A four-byte UTF-8 character
// is written as two such groups, D83D and DE00. Letters with diacritics pass unchanged, and a key
// that is not valid UTF-8 gives no name.
TEST_F(XmpTest, KeysBecomeElementNames)
{
    struct {
        const char *key, *name;
    } cases[] = {{"My Key", "My\xE2\x86\x82" "0020Key"},
                 {"1st", "\xE2\x86\x82" "0031st"},
                 {"a:b", "a\xE2\x86\x82" "003Ab"},
                 {"_ok-1.2", "_ok-1.2"},
                 {"\xC3\xA4nderung", "\xC3\xA4nderung"},
                 {"x\xF0\x9F\x98\x80", "x\xE2\x86\x82" "D83D\xE2\x86\x82" "DE00"},
                 {"bad\xFF", ""}};
    for (auto &c : cases) {
        char *out = NULL;
        // out is set only when a name results and is then freed here. The empty string in the
        // table stands for no name.
        ASSERT_EQ(error_of([&] { vkc_xml_validate_key(core, c.key, strlen(c.key), &out); }), 0);
        EXPECT_STREQ(out ? out : "", c.name) << c.key;
        if (out) vkc_free(core, out);
    }
}

TEST_F(XmpTest, ParserForms)
{
    // Declaration of the rdf namespace in single quotes, reused by every case below.
    const std::string rdf = "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'";
    struct {
        const char *name;
        std::string text;
        const char *local, *uri, *value;
    } cases[] = {
        {"no xmpmeta wrapper",
         "<rdf:RDF " + rdf + "><rdf:Description rdf:about='' xmlns:pdf='http://ns.adobe.com/pdf/1.3/'>"
         "<pdf:Keywords>k</pdf:Keywords></rdf:Description></rdf:RDF>",
         "Keywords", NS_PDF, "k"},
        {"no rdf:RDF element",
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:Description rdf:about='' " + rdf +
             " xmlns:pdf='http://ns.adobe.com/pdf/1.3/'><pdf:Keywords>k2</pdf:Keywords></rdf:Description></x:xmpmeta>",
         "Keywords", NS_PDF, "k2"},
        {"UTF-16 written as backslash escapes",
         "<rdf:RDF " + rdf + "><rdf:Description rdf:about='' xmlns:pdf='http://ns.adobe.com/pdf/1.3/'>"
         "<pdf:Keywords>\\376\\377\\000A</pdf:Keywords></rdf:Description></rdf:RDF>",
         "Keywords", NS_PDF, "A"},
        {"namespaces declared on rdf:RDF",
         "<rdf:RDF " + rdf + " xmlns:pdf='http://ns.adobe.com/pdf/1.3/'><rdf:Description rdf:about=''>"
         "<pdf:Keywords>k3</pdf:Keywords></rdf:Description></rdf:RDF>",
         "Keywords", NS_PDF, "k3"},
        {"custom prefix for a standard namespace",
         "<rdf:RDF " + rdf + "><rdf:Description rdf:about='' xmlns:adobe='http://ns.adobe.com/pdf/1.3/'>"
         "<adobe:Keywords>k4</adobe:Keywords></rdf:Description></rdf:RDF>",
         "Keywords", NS_PDF, "k4"},
        {"nested description without declarations",
         "<rdf:RDF " + rdf + "><rdf:Description rdf:about='' xmlns:xmpMM='http://ns.adobe.com/xap/1.0/mm/' "
         "xmlns:stRef='http://ns.adobe.com/xap/1.0/sType/ResourceRef#'><xmpMM:DerivedFrom><rdf:Description>"
         "<stRef:documentID>d1</stRef:documentID></rdf:Description></xmpMM:DerivedFrom></rdf:Description></rdf:RDF>",
         "documentID", "http://ns.adobe.com/xap/1.0/sType/ResourceRef#", "d1"},
    };
    // Each form must yield the property. Whether the input had an xmpmeta or rdf:RDF wrapper or
    // lacked one, the written packet must hold exactly one rdf:RDF.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        vkc_xmp_packet *p = packet();
        ASSERT_EQ(parse(p, c.text), 0) << vkc_get_errmsg(core);
        EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, c.local, c.uri), c.value);
        std::string t = finish(p);
        expect_well_formed(t);
        EXPECT_EQ(count(t, "<rdf:RDF"), 1) << t;
    }
}

TEST_F(XmpTest, SchemaTablesAndTypes)
{
    /* property types by PDF/A level */
    struct {
        int level, custom;
        const char *local, *prefix;
        uint32_t flags, flags2;
    } props[] = {
        {1, 1, "Label", "xmp", 0x8, 0x3},
        {2, 1, "Label", "xmp", 0x8, 0x2},
        {3, 0, "Label", "xmp", 1, 1},
        {1, 1, "SupplementalCategories", "photoshop", 0x8, 0x1},
        {2, 1, "SupplementalCategories", "photoshop", 0x1020, 0x1},
        {3, 0, "Trapped", "pdf", 0x8, 0x3},
        {3, 0, "title", "dc:anything", 0x1840, 0x1},
        {3, 0, "nothing", "dc", 1, 1},
    };
    // Flags depend on the level and on the custom argument: Label and SupplementalCategories
    // differ between levels 1 and 2, and the prefix dc:anything still finds the flags of dc:title.
    // The values are compared as plain numbers.
    for (auto &c : props) {
        vkc_xmp_packet *p = packet(1, c.level, 3, c.custom);
        // t starts as types 1 and 1. A name missing from the tables leaves it unchanged, as the
        // last row, nothing in dc, expects.
        vkc_xmp_types t = VKC_XMP_TYPES(1, 1);
        vkc_xmp_find_standard_property(p, c.local, c.prefix, &t);
        EXPECT_EQ(VKC_XMP_FLAGS(t), c.flags) << c.local << " " << c.level;
        EXPECT_EQ(VKC_XMP_FLAGS2(t), c.flags2) << c.local << " " << c.level;
    }
    vkc_xmp_packet *p = packet();
    // Type strings map to table indices, with -1 for none. Matching ignores case, and Closed
    // Choice of may run into the type without a space. A container is accepted only with the types
    // that take it, so seq Boolean and bag Lang Alt fail.
    struct {
        const char *text;
        int index;
    } types[] = {{"TEXT", 0},           {"text", 0},          {"bag ProperName", 25}, {"seq ProperName", 25},
                 {"Choice of ProperName", -1}, {"alt Lang Alt", 8}, {"bag Lang Alt", -1}, {"seq Closed Choice of Text", 0},
                 {"Closed Choice ofText", 0},  {"Boolean", 3},      {"seq Boolean", -1},  {"Open Choice of Integer", 2},
                 {"bag Gadget", -1}};
    for (auto &c : types) EXPECT_EQ(vkc_xmp_is_standard_type(p, c.text), c.index) << c.text;
    // The third argument selects case-sensitive comparison: with 1, Title and title differ; with
    // 0, they match. Spaces around the colon are ignored even in the case-sensitive form, and a
    // null string never matches.
    EXPECT_EQ(vkc_xmp_compare_semantic("dc : title", "dc:title", 1), 1);
    EXPECT_EQ(vkc_xmp_compare_semantic("Title", "title", 0), 1);
    EXPECT_EQ(vkc_xmp_compare_semantic("Title", "title", 1), 0);
    EXPECT_EQ(vkc_xmp_compare_semantic(NULL, "", 0), 0);
    /* xmpG is not predefined in PDF/A-1 */
    vkc_xmp_packet *a1 = packet(1, 1, 3, 1);
    vkc_xmp_packet *a2 = packet(1, 2, 3, 1);
    EXPECT_EQ(vkc_xmp_find_schema(a1, "xmpG"), nullptr);
    EXPECT_STREQ(vkc_xmp_find_schema(a2, "xmpG"), "http://ns.adobe.com/xap/1.0/g/");
    EXPECT_STREQ(vkc_xmp_find_schema(p, "xapMM"), NS_XMPMM);
    /* a prefix is a whole word of the prefix list */
    EXPECT_EQ(vkc_xmp_find_schema(p, "MM"), nullptr);
    EXPECT_EQ(vkc_xmp_find_schema(p, "df"), nullptr);
}

TEST_F(XmpTest, DateConversion)
{
    // Missing month and day default to 01 and missing time fields to 00, and Z becomes +00:00. An
    // hour offset past the range is folded by 24, so +20 gives -04:00 and -20 gives +04:00, while
    // +14'30' keeps 14 hours and drops the minutes. A missing apostrophe or missing minutes are
    // tolerated, XMP form passes through, and malformed inputs come back unchanged.
    struct {
        const char *in, *out;
    } cases[] = {
        {"D:20200102030405+02'00'", "2020-01-02T03:04:05+02:00"},
        {"D:20200102030405-05'30'", "2020-01-02T03:04:05-05:30"},
        {"D:20200102030405Z", "2020-01-02T03:04:05+00:00"},
        {"D:20200102030405Z00'00'", "2020-01-02T03:04:05+00:00"},
        {"D:2020", "2020-01-01T00:00:00+00:00"},
        {"D:202003", "2020-03-01T00:00:00+00:00"},
        {"D:2020030415", "2020-03-04T15:00:00+00:00"},
        {"20200102030405", "2020-01-02T03:04:05+00:00"},
        {"D:20200102030405+20'00'", "2020-01-02T03:04:05-04:00"},
        {"D:20200102030405-20'00'", "2020-01-02T03:04:05+04:00"},
        {"D:20200102030405+14'30'", "2020-01-02T03:04:05+14:00"},
        {"D:191000102030405", "2000-01-02T03:04:05+00:00"},
        {"D:20200102030405+02'", "2020-01-02T03:04:05+02:00"},
        {"D:20200102030405+02", "2020-01-02T03:04:05+02:00"},
        {"D:202001021200+01'00'", "2020-01-02T12:00:00+01:00"},
        {"2020-01-02T03:04:05+02:00", "2020-01-02T03:04:05+02:00"},
        {"D:20200102030405+0", "D:20200102030405+0"},
        {"D:99999", "D:99999"},
        {"D:2020ab", "D:2020ab"},
        {"abc", "abc"},
    };
    for (auto &c : cases) {
        char *out = NULL;
        ASSERT_EQ(error_of([&] { vkc_xmp_convert_date(core, &out, c.in, 0); }), 0) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
        if (out) vkc_free(core, out);
    }
    // out starts non-null to show that an empty input sets it to null rather than leaving it as it
    // was.
    char *out = (char *)"x";
    vkc_xmp_convert_date(core, &out, "", 0);
    EXPECT_EQ(out, nullptr);
}

TEST_F(XmpTest, EntitiesOfBytes)
{
    // Nine bytes hold the longest entity, &#xFFFD;, which is eight characters plus the NUL.
    char buf[9];
    struct {
        int c;
        uint32_t flags;
        const char *e;
    } cases[] = {{'&', 0, "&amp;"},           {'<', 0, "&lt;"},
                 {'>', 0, "&gt;"},            {'"', 0, "&quot;"},
                 {'\'', 0, "&apos;"},         {0x1B, 0, "&#x1B;"},
                 {0x1B, 0x40000000, "&#xFFFD;"}, {'\t', 0xC0000000, NULL},
                 {'\n', 0, NULL},             {'\n', 0x80000000, "&#x0A;"},
                 {'\r', 0x80000000, "&#x0D;"}, {'A', 0xC0000000, NULL},
                 {0xC3, 0xC0000000, NULL},    {0x0C, 0x40000000, "&#xFFFD;"}};
    // With flag 0x40000000, control bytes become &#xFFFD;. With 0x80000000, line feed and carriage
    // return become references; without it, a line feed gets no entity. A null answer means the
    // byte is written as it is, as for tab, A and the lead byte 0xC3.
    for (auto &c : cases) {
        const char *e = vkc_xml_get_entity(c.c, buf, c.flags);
        if (c.e == NULL) EXPECT_EQ(e, nullptr) << c.c;
        else EXPECT_STREQ(e, c.e) << c.c;
    }
    char *v = NULL;
    // The 9-character text in a 16-byte block escapes to 28 characters (1+4+1+4+5+6+1+6). The
    // result therefore comes back through v, and the return value 1 reports that the text changed.
    ASSERT_EQ(error_of([&] {
                  v = (char *)vkc_malloc(core, 16, "test");
                  strcpy(v, "a<b>&\"c'");
                  EXPECT_EQ(vkc_xml_escape_value(core, &v, 0), 1);
              }),
              0);
    EXPECT_STREQ(v, "a&lt;b&gt;&amp;&quot;c&apos;");
    vkc_free(core, v);
}

TEST_F(XmpTest, MergeByOrigin)
{
    vkc_xmp_packet *p = packet();
    // Input origin is merged first and custom origin second. Which value survives depends on the
    // origins of both.
    ASSERT_EQ(parse(p, slurp(data_path("exiftool.xmp")), VKC_XMP_ORIGIN_INPUT), 0) << vkc_get_errmsg(core);
    ASSERT_EQ(parse(p, slurp(data_path("custom.xmp")), VKC_XMP_ORIGIN_CUSTOM), 0) << vkc_get_errmsg(core);
    /* the custom file's title wins, its producer does not */
    EXPECT_STREQ(vkc_xmp_get_entry_value(p, "Title", NULL), "Title of the client");
    EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, "Producer", NS_PDF), "LibreOffice 7.3");
    /* a library value replaces the producer */
    ASSERT_EQ(error_of([&] { vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_LIBRARY, "pdf", "Producer", "ZORV 1.0", NULL); }),
              0);
    EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, "Producer", NS_PDF), "ZORV 1.0");
    /* the document identifier is protected, the instance identifier not */
    const char *doc = vkc_xmp_get_uniq_node_value(p, NULL, "DocumentID", NS_XMPMM);
    // The document identifier must exist after both merges and must not be the value tested next.
    ASSERT_NE(doc, nullptr);
    EXPECT_STRNE(doc, "uuid:1B6C3F1E-6A5B-4C3D-8E9F-0A1B2C3D4E5F");
    std::string t = finish(p);
    expect_well_formed(t);
    // Each property is written once, whatever number of origins supplied it.
    EXPECT_EQ(count(t, "<pdf:Producer>"), 1) << t;
    EXPECT_EQ(count(t, "<dc:title>"), 1) << t;
    EXPECT_EQ(count(t, "<xmpMM:DocumentID>"), 1) << t;
    /* two descriptions of one namespace come out as one */
    EXPECT_EQ(count(t, "xmlns:dc="), 1) << t;
}

TEST_F(XmpTest, SingleValuesAreStoredEscaped)
{
    vkc_xmp_packet *p = packet();
    ASSERT_EQ(parse(p, slurp(data_path("exiftool.xmp"))), 0);
    // Three library values are added: markup and a control byte in the producer, an error text
    // with markup in the pdfx namespace, and a modify date in PDF form given by its XMP name.
    ASSERT_EQ(error_of([&] {
                  vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_LIBRARY, "pdf", "Producer", "A & B <C> \"D\"\x02", NULL);
                  vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_LIBRARY, "pdfx", "invalid_source_XMP_exception",
                                              "Error parsing XML stream: not well-formed (invalid token) in line 1, "
                                              "column 5 <&>",
                                              NULL);
                  /* named by its XMP name: replaces the input's value */
                  vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_LIBRARY, "xmp", "ModifyDate", "D:20240202", NULL);
              }),
              0)
        << vkc_get_errmsg(core);
    // The stored value is already escaped, with the control byte turned into &#xFFFD;, so writing
    // needs no further escaping.
    EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, "Producer", NS_PDF), "A &amp; B &lt;C&gt; &quot;D&quot;&#xFFFD;");
    std::string t = finish(p);
    expect_well_formed(t);
    // Only one ModifyDate remains. The library value replaced the input's and was converted to XMP
    // form with the time 00:00:00.
    EXPECT_EQ(count(t, "<xmp:ModifyDate>"), 1) << t;
    EXPECT_NE(t.find("<xmp:ModifyDate>2024-02-02T00:00:00+00:00</xmp:ModifyDate>"), std::string::npos) << t;
    EXPECT_NE(t.find("column 5 &lt;&amp;&gt;</pdfx:invalid_source_XMP_exception>"), std::string::npos) << t;
}

TEST_F(XmpTest, AliasesFollowTheirEntry)
{
    vkc_xmp_packet *p = packet();
    std::string text =
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description rdf:about='' xmlns:pdf='http://ns.adobe.com/pdf/1.3/'>"
        "<pdf:CreationDate>2001-01-01T00:00:00Z</pdf:CreationDate></rdf:Description></rdf:RDF>";
    ASSERT_EQ(parse(p, text), 0) << vkc_get_errmsg(core);
    // Setting xmp CreationDate is expected to update both xmp:CreateDate and the existing
    // pdf:CreationDate, its alias.
    ASSERT_EQ(error_of([&] {
                  vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_LIBRARY, "xmp", "CreationDate", "D:20220202020202Z", NULL);
              }),
              0);
    EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, "CreateDate", NS_XMP), "2022-02-02T02:02:02+00:00");
    EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, "CreationDate", NS_PDF), "2022-02-02T02:02:02+00:00");
    /* and again, now that both exist */
    ASSERT_EQ(error_of([&] {
                  vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_LIBRARY, "xmp", "CreationDate", "D:20230303030303Z", NULL);
              }),
              0);
    EXPECT_STREQ(vkc_xmp_get_uniq_node_value(p, NULL, "CreationDate", NS_PDF), "2023-03-03T03:03:03+00:00");
    expect_well_formed(finish(p));
}

TEST_F(XmpTest, HistoryEvents)
{
    // With kqzrun set, the time of the first event is expected to begin with the constant prefix
    // checked below.
    core->kqzrun = 1;
    vkc_xmp_packet *p = packet();
    /* without xmp:ModifyDate the event gets the current time */
    ASSERT_EQ(error_of([&] {
                  vkc_xmp_add_xmpMM_history_entry(p, 0, VKC_XMP_ORIGIN_LIBRARY, "saved", "ZORV 1.0 <test>", NULL);
              }),
              0)
        << vkc_get_errmsg(core);
    // Once ModifyDate is set, later events are expected to take their time from it, converted to
    // XMP form. The encrypted event also carries a parameters value.
    ASSERT_EQ(error_of([&] {
                  vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_LIBRARY, "xmp", "ModDate", "D:20240505050505Z", NULL);
                  vkc_xmp_add_xmpMM_history_entry(p, 0, VKC_XMP_ORIGIN_LIBRARY, "optimized", "ZORV & co", NULL);
                  vkc_xmp_add_xmpMM_history_entry(p, 1, VKC_XMP_ORIGIN_LIBRARY, "encrypted", "ZORV", "AES-256");
              }),
              0)
        << vkc_get_errmsg(core);
    std::string t = finish(p);
    expect_well_formed(t);
    // All three events share one History holding one Seq, and they appear in the order they were
    // added.
    EXPECT_EQ(count(t, "<xmpMM:History>"), 1) << t;
    EXPECT_EQ(count(t, "<rdf:Seq>"), 1) << t;
    EXPECT_EQ(count(t, "<stEvt:action>"), 3) << t;
    size_t a = t.find(">saved<"), b = t.find(">optimized<"), c = t.find(">encrypted<");
    ASSERT_NE(a, std::string::npos);
    EXPECT_TRUE(a < b && b < c) << t;
    EXPECT_NE(t.find("<stEvt:when>2018-03-13T"), std::string::npos) << t;
    EXPECT_NE(t.find("<stEvt:when>2024-05-05T05:05:05+00:00</stEvt:when>"), std::string::npos) << t;
    EXPECT_NE(t.find("ZORV 1.0 &lt;test&gt;"), std::string::npos);
    EXPECT_NE(t.find("<stEvt:parameters>AES-256</stEvt:parameters>"), std::string::npos);
    /* history of an input document accumulates with the library's */
    vkc_xmp_packet *q = packet();
    // Parsing the written packet and adding one event gives four actions: the three from the input
    // plus the new one.
    ASSERT_EQ(parse(q, t), 0);
    ASSERT_EQ(error_of([&] { vkc_xmp_add_xmpMM_history_entry(q, 0, VKC_XMP_ORIGIN_LIBRARY, "linearized", "Z", NULL); }),
              0);
    std::string t2 = finish(q);
    EXPECT_EQ(count(t2, "<stEvt:action>"), 4) << t2;
    expect_well_formed(t2);
    core->kqzrun = 0;
}

TEST_F(XmpTest, QueriesAndRemoval)
{
    vkc_xmp_packet *p = packet();
    // Two descriptions bind the prefix ns to different URIs, and xmp:Nickname appears twice in one
    // description. A processing instruction sits inside rdf:RDF.
    std::string text =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' "
        "xmlns:xmp='http://ns.adobe.com/xap/1.0/' dc:title='Attr &amp; title'>"
        "<xmp:Nickname>nick</xmp:Nickname><dc:creator>Solo</dc:creator>"
        "<xmp:Nickname>later</xmp:Nickname></rdf:Description>"
        "<rdf:Description rdf:about='' xmlns:ns='http://example.com/a/' xmlns:ns2='http://example.com/b/'>"
        "<ns:x>1</ns:x></rdf:Description>"
        "<rdf:Description rdf:about='' xmlns:ns='http://example.com/c/'><ns:y>2</ns:y></rdf:Description>"
        "<?custom keep me?>"
        "</rdf:RDF></x:xmpmeta>";
    ASSERT_EQ(parse(p, text), 0) << vkc_get_errmsg(core);
    /* attribute form and plain text of array properties become lists */
    EXPECT_STREQ(vkc_xmp_get_entry_value(p, "Title", NULL), "Attr &amp; title");
    EXPECT_STREQ(vkc_xmp_get_entry_value(p, "Author", NULL), "Solo");
    /* the later of two equal properties is the one written */
    std::string t = finish(p);
    expect_well_formed(t);
    // The earlier Nickname is dropped, and only the later one is written.
    EXPECT_EQ(t.find(">nick<"), std::string::npos) << t;
    EXPECT_NE(t.find(">later<"), std::string::npos) << t;
    EXPECT_NE(t.find("<rdf:Seq>"), std::string::npos);
    EXPECT_NE(t.find("<rdf:li xml:lang=\"x-default\">Attr &amp; title</rdf:li>"), std::string::npos) << t;
    EXPECT_NE(t.find("<?custom keep me?>"), std::string::npos) << t;
    // Structures are written without rdf:parseType.
    EXPECT_EQ(t.find("rdf:parseType"), std::string::npos) << t;
    /* the second prefix ns got a suffix */
    EXPECT_NE(t.find("xmlns:ns_1=\"http://example.com/c/\""), std::string::npos) << t;
    /* removal of a namespace */
    EXPECT_EQ(vkc_xmp_remove_node_from_packet(p, "http://example.com/c/", NULL), 1);
    // Removal by namespace alone answered 1 above, where the namespace was present. Here an
    // unknown namespace removes nothing and answers 0. With a local name, only that property goes.
    EXPECT_EQ(vkc_xmp_remove_node_from_packet(p, "http://example.com/nothing/", NULL), 0);
    EXPECT_EQ(vkc_xmp_remove_node_from_packet(p, NS_XMP, "Nickname"), 1);
    t = finish(p);
    expect_well_formed(t);
    EXPECT_EQ(t.find("http://example.com/c/"), std::string::npos) << t;
    // The first ns keeps its prefix and its property after the other ns namespace is removed.
    EXPECT_NE(t.find("<ns:x>1</ns:x>"), std::string::npos) << t;
    /* xmlns of a namespace no property uses is not written */
    EXPECT_EQ(t.find("http://example.com/b/"), std::string::npos) << t;
}

/* One description may hold several namespaces, as TeX writes it: removing
 * the PDF/A identification namespace (as a dropped PDF/A claim does) takes
 * its properties alone, whichever namespace the description names first,
 * and what is left is written after PDF/A is switched off.  A description
 * of that namespace alone goes whole. */
TEST_F(XmpTest, RemovingANamespaceOfASharedDescription)
{
    // Three variants of one description: pdfaid declared after the others, before them, or alone.
    const char *pdfaid = "xmlns:pdfaid='http://www.aiim.org/pdfa/ns/id/' ";
    const char *others = "xmlns:pdf='http://ns.adobe.com/pdf/1.3/' xmlns:pdfuaid='http://www.aiim.org/pdfua/ns/id/' ";
    const char *props = "<pdf:Producer>TeX</pdf:Producer><pdfaid:part>4</pdfaid:part><pdfaid:rev>2020</pdfaid:rev>"
                        "<pdfuaid:part>2</pdfuaid:part>";
    struct {
        const char *name;
        std::string description;
        bool rest_kept;
    } cases[] = {
        {"identification declared last", std::string("<rdf:Description rdf:about='' ") + others + pdfaid + ">" +
                                             props + "</rdf:Description>",
         true},
        {"identification declared first", std::string("<rdf:Description rdf:about='' ") + pdfaid + others + ">" +
                                              props + "</rdf:Description>",
         true},
        {"identification alone",
         std::string("<rdf:Description rdf:about='' ") + pdfaid +
             "><pdfaid:part>4</pdfaid:part><pdfaid:rev>2020</pdfaid:rev></rdf:Description>",
         false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Level 0, validation 2 and no custom flag. Both PDF/A and PDF/UA modes are switched on
        // before the parse.
        vkc_xmp_packet *p = packet(1, 0, 2, 0);
        ASSERT_EQ(error_of([&] { vkc_xmp_switch_standard_mode(p, VKC_XMP_MODE_PDFA | VKC_XMP_MODE_PDFUA, 1, 0); }), 0);
        ASSERT_EQ(parse(p,
                        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>" +
                            c.description + "</rdf:RDF></x:xmpmeta>"),
                  0)
            << vkc_get_errmsg(core);
        // Removing the pdfaid namespace must report a removal in each variant. PDF/A mode is then
        // switched off before the packet is finished.
        EXPECT_EQ(vkc_xmp_remove_node_from_packet(p, NS_PDFAID, NULL), 1);
        vkc_xmp_switch_standard_mode(p, VKC_XMP_MODE_PDFA, 0, 0);
        std::string t = finish(p);
        expect_well_formed(t);
        EXPECT_EQ(t.find("<pdfaid:"), std::string::npos) << t;
        // The other namespaces of a shared description stay. In the case where pdfaid stands alone
        // there are none, so nothing of pdf or pdfuaid is expected.
        EXPECT_EQ(t.find("<pdf:Producer>TeX</pdf:Producer>") != std::string::npos, c.rest_kept) << t;
        EXPECT_EQ(t.find("<pdfuaid:part>2</pdfuaid:part>") != std::string::npos, c.rest_kept) << t;
    }
}

TEST_F(XmpTest, StandardModesAndInjection)
{
    /* PDF/A mode off: the identification is not written */
    vkc_xmp_packet *off = packet();
    ASSERT_EQ(error_of([&] { vkc_xmp_add_value_to_packet(off, VKC_XMP_ORIGIN_LIBRARY, "pdfaid", "part", "2", NULL); }),
              0);
    std::string t = finish(off);
    EXPECT_EQ(t.find("pdfaid"), std::string::npos) << t;
    expect_well_formed(t);
    vkc_xmp_packet *p = packet();
    // The mode is switched twice, with the last argument first 0 and then 1. The pdfaid values are
    // added after both switches.
    ASSERT_EQ(error_of([&] { vkc_xmp_switch_standard_mode(p, VKC_XMP_MODE_PDFA | VKC_XMP_MODE_PDFUA, 1, 0); }), 0);
    ASSERT_EQ(error_of([&] { vkc_xmp_switch_standard_mode(p, VKC_XMP_MODE_PDFA | VKC_XMP_MODE_PDFUA, 1, 1); }), 0);
    ASSERT_EQ(error_of([&] {
                  vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_LIBRARY, "pdfaid", "part", "2", NULL);
                  vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_LIBRARY, "pdfaid", "conformance", "B", NULL);
              }),
              0)
        << vkc_get_errmsg(core);
    t = finish(p);
    EXPECT_NE(t.find("<pdfaid:part>2</pdfaid:part>"), std::string::npos) << t;
    // No description of the PDF/UA identification schema is expected in this packet.
    EXPECT_EQ(t.find("PDF/UA identification schema"), std::string::npos) << t;
    // After PDF/VT and the bits 0xF are added, one schemas block is expected, holding one
    // description each of the PDF/VT and PDF/X identification schemas.
    ASSERT_EQ(error_of([&] { vkc_xmp_switch_standard_mode(p, VKC_XMP_MODE_PDFA | VKC_XMP_MODE_PDFVT | 0xF, 1, 1); }),
              0)
        << vkc_get_errmsg(core);
    t = finish(p);
    expect_well_formed(t);
    EXPECT_EQ(count(t, "PDF/VT identification schema"), 1) << t;
    EXPECT_EQ(count(t, "PDF/X identification schema"), 1) << t;
    EXPECT_EQ(count(t, "<pdfaExtension:schemas>"), 1) << t;
    /* PDF/VT mode sets xmp:ModifyDate too */
    EXPECT_NE(t.find("<xmp:ModifyDate>2024-01-01T12:00:00+00:00</xmp:ModifyDate>"), std::string::npos) << t;
    // The active mode is exactly the combination switched on last.
    EXPECT_EQ(vkc_xmp_get_active_standard_mode(p), (uint32_t)(VKC_XMP_MODE_PDFA | VKC_XMP_MODE_PDFVT | 0xF));
}

/* ---- validation ---- */

TEST_F(XmpTest, ValidationErrorsAtTheirMoments)
{
    // Every case body is wrapped in xmpmeta and rdf:RDF by head and tail.
    const std::string head =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>";
    const std::string tail = "</rdf:RDF></x:xmpmeta>";
    // Builds a description holding one extension schema record with the given namespace, prefix
    // and property list, and an optional value-type block.
    auto ext = [](const char *uri, const char *prefix, const char *props, const char *types = "") {
        return std::string("<rdf:Description rdf:about='' xmlns:pdfaExtension='http://www.aiim.org/pdfa/ns/extension/' "
                           "xmlns:pdfaSchema='http://www.aiim.org/pdfa/ns/schema#' "
                           "xmlns:pdfaProperty='http://www.aiim.org/pdfa/ns/property#' "
                           "xmlns:pdfaType='http://www.aiim.org/pdfa/ns/type#' "
                           "xmlns:pdfaField='http://www.aiim.org/pdfa/ns/field#'>"
                           "<pdfaExtension:schemas><rdf:Bag><rdf:li rdf:parseType='Resource'>"
                           "<pdfaSchema:schema>S</pdfaSchema:schema><pdfaSchema:namespaceURI>") +
               uri + "</pdfaSchema:namespaceURI><pdfaSchema:prefix>" + prefix +
               "</pdfaSchema:prefix><pdfaSchema:property><rdf:Seq>" + props + "</rdf:Seq></pdfaSchema:property>" +
               types + "</rdf:li></rdf:Bag></pdfaExtension:schemas></rdf:Description>";
    };
    // One property record: name, value type, category (external unless given) and a fixed
    // description.
    auto prop = [](const char *name, const char *type, const char *cat = "external") {
        return std::string("<rdf:li rdf:parseType='Resource'><pdfaProperty:name>") + name +
               "</pdfaProperty:name><pdfaProperty:valueType>" + type +
               "</pdfaProperty:valueType><pdfaProperty:category>" + cat +
               "</pdfaProperty:category><pdfaProperty:description>d</pdfaProperty:description></rdf:li>";
    };
    // A value-type block defining the type Thing with prefix th and one Text field named f, so
    // that a property of type seq Thing can be described.
    std::string vtypes =
        "<pdfaSchema:valueType><rdf:Seq><rdf:li rdf:parseType='Resource'><pdfaType:type>Thing</pdfaType:type>"
        "<pdfaType:namespaceURI>http://e.com/thing/</pdfaType:namespaceURI><pdfaType:prefix>th</pdfaType:prefix>"
        "<pdfaType:description>t</pdfaType:description><pdfaType:field><rdf:Seq><rdf:li rdf:parseType='Resource'>"
        "<pdfaField:name>f</pdfaField:name><pdfaField:valueType>Text</pdfaField:valueType>"
        "<pdfaField:description>f</pdfaField:description></rdf:li></rdf:Seq></pdfaType:field></rdf:li></rdf:Seq>"
        "</pdfaSchema:valueType>";
    // parse_error is expected from the parse, and finish_error from rewrite and stop; message_part
    // must occur in the core's message for whichever is raised. Undescribed custom properties and
    // level mismatches surface only at finishing; malformed extension records and misplaced
    // elements surface already at parse.
    struct Case {
        const char *name;
        int level, validation, custom;
        std::string body;
        int parse_error, finish_error;
        const char *message_part;
    } cases[] = {
        {"custom property without description", 1, 3, 1,
         "<rdf:Description rdf:about='' xmlns:dc2='http://e.com/dc2/'><dc2:x>1</dc2:x></rdf:Description>", 0, 1704,
         "'dc2'"},
        {"PDF/A-2 property at PDF/A-1", 1, 3, 1,
         "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/'><xmp:Rating>3</xmp:Rating>"
         "</rdf:Description>",
         0, 1755, "PDF/A-1"},
        {"described custom property", 1, 3, 1,
         ext("http://e.com/inv/", "inv", prop("n", "Text").c_str()) +
             "<rdf:Description rdf:about='' xmlns:inv='http://e.com/inv/'><inv:n>1</inv:n></rdf:Description>",
         0, 0, ""},
        {"undescribed property of a described schema", 2, 3, 1,
         ext("http://e.com/inv/", "inv", prop("n", "Text").c_str()) +
             "<rdf:Description rdf:about='' xmlns:inv='http://e.com/inv/'><inv:m>1</inv:m></rdf:Description>",
         0, 1728, "inv:m"},
        {"namespace without final slash, level 2", 2, 3, 1, ext("http://e.com/inv", "inv", prop("n", "Text").c_str()),
         1758, 0, "http://e.com/inv"},
        {"namespace without final slash, level 1", 1, 3, 1, ext("http://e.com/inv", "inv", prop("n", "Text").c_str()),
         0, 0, ""},
        {"seq of a described type", 2, 3, 1, ext("http://e.com/x/", "x", prop("n", "seq Thing").c_str(), vtypes.c_str()),
         0, 0, ""},
        {"undescribed type", 2, 3, 1, ext("http://e.com/x/", "x", prop("n", "Gadget").c_str(), vtypes.c_str()), 1720,
         0, "Gadget"},
        {"category public", 2, 3, 1, ext("http://e.com/x/", "x", prop("n", "Text", "public").c_str()), 1708, 0,
         "internal, external"},
        {"no validation", 1, 1, 0,
         ext("http://e.com/x", "x", prop("n", "Gadget", "public").c_str()) +
             "<rdf:Description rdf:about='' xmlns:dc2='http://e.com/dc2/'><dc2:x>1</dc2:x></rdf:Description>",
         0, 0, ""},
        {"description inside description", 1, 3, 1,
         "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
         "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/'/></rdf:Description>",
         1746, 0, "xmp"},
        {"element outside a description", 1, 3, 1, "<dc:title xmlns:dc='http://purl.org/dc/elements/1.1/'/>", 1761, 0,
         "title"},
        {"text in a structure", 1, 3, 1,
         "<rdf:Description rdf:about='' xmlns:xmpMM='http://ns.adobe.com/xap/1.0/mm/'>"
         "<xmpMM:DerivedFrom rdf:parseType='Resource'>text</xmpMM:DerivedFrom></rdf:Description>",
         1736, 0, "DerivedFrom"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vkc_xmp_packet *p = packet(1, c.level, c.validation, c.custom);
        // Every case is parsed with custom origin.
        int e = parse(p, head + c.body + tail, VKC_XMP_ORIGIN_CUSTOM);
        EXPECT_EQ(e, c.parse_error) << vkc_get_errmsg(core);
        // When the parse fails, the finish is not attempted, and the message must name the
        // offending part.
        if (e != 0) {
            EXPECT_NE(strstr(vkc_get_errmsg(core), c.message_part), nullptr) << vkc_get_errmsg(core);
            continue;
        }
        int f = error_of([&] {
            vkc_xmp_rewrite_xmlpacket(p);
            vkc_xmp_stop_packet(p, 0, "D:20240101", 0);
        });
        EXPECT_EQ(f, c.finish_error) << vkc_get_errmsg(core);
        if (f != 0) {
            EXPECT_NE(strstr(vkc_get_errmsg(core), c.message_part), nullptr) << vkc_get_errmsg(core);
        } else {
            // Only a successful finish produces a text to check with xmllint.
            size_t n;
            const char *t = vkc_xmp_get_xmlpacket(p, &n);
            expect_well_formed(std::string(t, n));
        }
    }
}

TEST_F(XmpTest, PdfaFixturesValidate)
{
    struct {
        const char *file;
        int level;
    } cases[] = {{"pdfa1b_ext.xmp", 1}, {"pdfa2u_ext.xmp", 2}, {"pdfa3_xap.xmp", 2}};
    // Each fixture, parsed at its level with PDF/A mode on, must finish without error and carry
    // pdfaid:part.
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        vkc_xmp_packet *p = packet(1, c.level, 3, 1);
        ASSERT_EQ(error_of([&] { vkc_xmp_switch_standard_mode(p, VKC_XMP_MODE_PDFA, 1, 1); }), 0);
        ASSERT_EQ(parse(p, slurp(data_path(c.file)), VKC_XMP_ORIGIN_INPUT), 0) << vkc_get_errmsg(core);
        std::string t = finish(p);
        expect_well_formed(t);
        EXPECT_NE(t.find("<pdfaid:part>"), std::string::npos) << t;
    }
    /* a structured property's date field is typed by its description */
    vkc_xmp_packet *p = packet(1, 2, 3, 1);
    ASSERT_EQ(parse(p, slurp(data_path("pdfa2u_ext.xmp"))), 0) << vkc_get_errmsg(core);
    std::string t = finish(p);
    // The ampersand in the carrier value stays escaped in the written text.
    EXPECT_NE(t.find("<ship:Carrier>Fast &amp; Safe Ltd.</ship:Carrier>"), std::string::npos) << t;
    EXPECT_NE(t.find("<parcel:weight>2.5</parcel:weight>"), std::string::npos) << t;
    /* the same extension schema described twice: one record survives */
    vkc_xmp_packet *q = packet(1, 1, 3, 1);
    std::string one = slurp(data_path("pdfa1b_ext.xmp"));
    ASSERT_EQ(parse(q, one, VKC_XMP_ORIGIN_INPUT), 0) << vkc_get_errmsg(core);
    ASSERT_EQ(parse(q, one, VKC_XMP_ORIGIN_INPUT), 0) << vkc_get_errmsg(core);
    // The field is read directly from the packet: a second parse of the same records must not
    // raise nextschemas above 1.
    EXPECT_EQ(q->nextschemas, 1);
    std::string tq = finish(q);
    EXPECT_EQ(count(tq, "<pdfaSchema:prefix>inv</pdfaSchema:prefix>"), 1) << tq;
    expect_well_formed(tq);
}

/* ---- hostile input ---- */

/* A value of many entity references reaches the packet in as many pieces
 * of text: under a host whose reallocation always moves the block, the
 * bytes its growth copies per piece stay the same for four times the
 * pieces (growth by each piece copied in proportion to their number). */
TEST(XmpGrowth, ValueOfManyPiecesCopiesInProportionToThem)
{
    // Bytes copied by text growth, per piece, for each of the two sizes.
    double per_piece[2];
    for (int k = 0; k < 2; k++) {
        // 5000 << 0 is 5000 and 5000 << 2 is 20000, four times the pieces.
        const int pieces = 5000 << (2 * k);
        std::string text = "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                           "<rdf:Description rdf:about='' xmlns:e='http://e.com/'><e:a>";
        for (int i = 0; i < pieces; i++) text += "&amp;";
        text += "</e:a></rdf:Description></rdf:RDF>";
        // A core on the moving allocator, so every reallocation copies the block and the copied
        // bytes are counted by caller.
        zt::MoveCount mem;
        vkc_core *core = vkc_new_core(x_handler, zt::move_alloc, zt::move_realloc, zt::move_free, &mem, "ZORV",
                                      "1", "1.0.0");
        ASSERT_NE(core, nullptr);
        std::string out;
        int e = zt::raised(core, [&] {
            // The core is initialised inside the try level, and the packet is deleted there too,
            // before the core.
            vkc_new_core_init(core);
            vkc_xmp_packet *p = vkc_xmp_create_packet(core, 1, 3, 1, 0, 1);
            vkc_xmp_add_xml_to_packet(p, VKC_XMP_ORIGIN_INPUT, text.data(), text.size(), NULL);
            vkc_xmp_rewrite_xmlpacket(p);
            vkc_xmp_stop_packet(p, 0, "D:20240101120000Z", 0);
            size_t n = 0;
            const char *t = vkc_xmp_get_xmlpacket(p, &n);
            out.assign(t, n);
            vkc_xmp_delete_packet(p);
        });
        EXPECT_EQ(e, 0) << vkc_get_errmsg(core);
        // Every reference comes out escaped again, one &amp; per piece.
        EXPECT_EQ(count(out, "&amp;"), pieces);
        // Bytes charged to the caller zorv_vkc_expat_element_text, divided by the number of
        // pieces.
        per_piece[k] = (double) mem.by_caller["zorv_vkc_expat_element_text"] / pieces;
        vkc_delete_core(core);
    }
    // Linear growth keeps the ratio near 1. Copying the whole value for each piece would make the
    // per-piece cost grow with the length, raising the ratio near 4, beyond the allowed 2.
    EXPECT_LE(per_piece[1], 2 * per_piece[0]);
}

TEST_F(XmpTest, DeepNestingIsRefused)
{
    // 100000 nested e:b elements inside one property.
    std::string text = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                       "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                       "<rdf:Description rdf:about='' xmlns:e='http://e.com/'><e:a>";
    const int depth = 100000;
    for (int i = 0; i < depth; i++) text += "<e:b>";
    for (int i = 0; i < depth; i++) text += "</e:b>";
    text += "</e:a></rdf:Description></rdf:RDF></x:xmpmeta>";
    vkc_xmp_packet *p = packet();
    // The parse is expected to raise 1700 with a message about nesting, and to mark the packet so
    // its XMP can be skipped.
    EXPECT_EQ(parse(p, text), 1700);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "nested too deeply"), nullptr) << vkc_get_errmsg(core);
    EXPECT_TRUE(vkc_xmp_is_fatal_error_to_skip_XMP(p));
    /* the packet is unchanged and still usable */
    std::string t = finish(p);
    EXPECT_EQ(t.find("http://e.com/"), std::string::npos);
    expect_well_formed(t);
    /* nesting within the limit is kept */
    std::string ok = "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                     "<rdf:Description rdf:about='' xmlns:e='http://e.com/'><e:a rdf:parseType='Resource'>";
    // 100 levels of structures, each marked as a resource, are expected to parse and to be written
    // in full.
    for (int i = 0; i < 100; i++) ok += "<e:b rdf:parseType='Resource'>";
    ok += "<e:c>deep</e:c>";
    for (int i = 0; i < 100; i++) ok += "</e:b>";
    ok += "</e:a></rdf:Description></rdf:RDF>";
    vkc_xmp_packet *q = packet();
    ASSERT_EQ(parse(q, ok), 0) << vkc_get_errmsg(core);
    std::string tq = finish(q);
    EXPECT_NE(tq.find("<e:c>deep</e:c>"), std::string::npos);
    expect_well_formed(tq);
}

TEST_F(XmpTest, MarkupInAttributeValuesIsEscaped)
{
    // Attribute values carry escaped quotes, escaped brackets and an escaped markup fragment in
    // rdf:resource, and there are escaped characters in an xmlns URI and in xml:lang.
    std::string text =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='a&quot;b&lt;c'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description rdf:about='http://e.com/?a=1&amp;b=&quot;2&quot;' "
        "xmlns:xmpRights='http://ns.adobe.com/xap/1.0/rights/' xmlns:e='http://e.com/q?x=1&amp;y=%3C2%3E'>"
        "<xmpRights:WebStatement rdf:resource='http://e.com/?a=1&amp;b=2&quot;&gt;&lt;inject/&gt;'/>"
        "<e:p xml:lang='en&quot;x'>v</e:p>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";
    vkc_xmp_packet *p = packet();
    ASSERT_EQ(parse(p, text), 0) << vkc_get_errmsg(core);
    std::string t = finish(p);
    expect_well_formed(t);
    // Values read from attributes are written escaped again, so the fragment never turns into
    // markup.
    EXPECT_EQ(t.find("<inject/>"), std::string::npos) << t;
    EXPECT_NE(t.find("rdf:resource=\"http://e.com/?a=1&amp;b=2&quot;&gt;&lt;inject/&gt;\""), std::string::npos) << t;
    EXPECT_NE(t.find("xmlns:e=\"http://e.com/q?x=1&amp;y=%3C2%3E\""), std::string::npos) << t;
    /* the written packet reads back to the same values */
    vkc_xmp_packet *q = packet();
    ASSERT_EQ(parse(q, t), 0) << vkc_get_errmsg(core);
    std::string t2 = finish(q);
    EXPECT_NE(t2.find("rdf:resource=\"http://e.com/?a=1&amp;b=2&quot;&gt;&lt;inject/&gt;\""), std::string::npos)
        << t2;
}

// Source for the stream reader: the data, the read position, and the largest piece handed out per
// call, 2048 bytes unless changed.
struct Feed {
    std::string data;
    size_t pos = 0;
    size_t piece = 2048;
};
// Copies the smallest of the requested size, the piece limit and the bytes left, then advances the
// position. It answers 0 once the data is used up, so 4096 bytes arrive in pieces of 2048 and then
// a 0.
int feed_read(void *opaque, char *buf, int size)
{
    Feed *f = (Feed *)opaque;
    size_t n = std::min({(size_t)size, f->piece, f->data.size() - f->pos});
    memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    return (int)n;
}

TEST_F(XmpTest, StreamsAreFinished)
{
    /* a well-formed packet padded to exactly 4096 bytes */
    std::string good = slurp(data_path("pikepdf.xmp"));
    // The padding goes before the closing instruction. The fixture must be at most 4096 bytes long
    // for the subtraction below.
    size_t end = good.rfind("<?xpacket end");
    ASSERT_NE(end, std::string::npos);
    std::string padded = good.substr(0, end) + std::string(4096 - good.size(), ' ') + good.substr(end);
    ASSERT_EQ(padded.size(), 4096u);
    // error is the expected error number, result the expected return when there is no error, and
    // skip the expected fatal-to-skip mark.
    struct {
        std::string data;
        int error;
        int64_t result;
        bool skip;
    } cases[] = {
        {padded, 0, 4096, false},
        /* cut inside an element, 4096 bytes long: must fail, not merge */
        {good.substr(0, good.find("</dc:creator>")) + std::string(4096 - good.find("</dc:creator>"), ' '), 1700, 0,
         true},
        {std::string(4096, ' '), 1700, 0, true},
        {"", 0, 0, false},
        {good.substr(0, good.size() - 200), 1700, 0, true},
    };
    // The padded packet is read whole. A packet cut before </dc:creator> and padded to 4096 bytes,
    // spaces alone, or the last 200 bytes missing are refused with 1700 and marked to be skipped.
    // Empty input raises nothing, answers 0 and is not marked.
    for (auto &c : cases) {
        Feed f;
        f.data = c.data;
        vkc_xmp_packet *p = packet();
        int64_t r = -1;
        int e = error_of([&] { r = vkc_xmp_add_xmlstream_to_packet(p, VKC_XMP_ORIGIN_INPUT, &f, feed_read, NULL); });
        EXPECT_EQ(e, c.error) << c.data.size() << ": " << vkc_get_errmsg(core);
        if (e == 0) {
            // On success r must equal the expected count: 4096 for the padded packet and 0 for the
            // empty one.
            EXPECT_EQ(r, c.result);
        }
        EXPECT_EQ(vkc_xmp_is_fatal_error_to_skip_XMP(p), c.skip) << vkc_get_errmsg(core);
        if (e == 0 && c.result > 0) {
            EXPECT_STREQ(vkc_xmp_get_entry_value(p, "Title", NULL), "Title from pikepdf");
        }
        // A refused stream must leave no title in the packet: nothing of it is merged.
        if (e != 0) {
            EXPECT_EQ(vkc_xmp_get_entry_value(p, "Title", NULL), nullptr);
        }
    }
}

TEST_F(XmpTest, FailingAllocationsRaiseOutOfMemory)
{
    std::string text = slurp(data_path("pdfa2u_ext.xmp"));
    int seen_ok = 0;
    // The n-th allocation is made to fail for n = 0, 7, 14 and so on below 3000, until a parse
    // first succeeds. Every earlier failure must raise 1000 and no other error.
    for (long n = 0; n < 3000 && !seen_ok; n += 7) {
        vkc_xmp_packet *p = packet();
        ASSERT_NE(p, nullptr);
        // The countdown is set only around the parse and is set back to -1 right after it.
        mem.countdown = n;
        int e = parse(p, text);
        mem.countdown = -1;
        if (e == 0) {
            seen_ok = 1;
        } else {
            EXPECT_EQ(e, 1000) << n << ": " << vkc_get_errmsg(core);
        }
        // vkc_tmlist_cleanup runs after every round, as TearDown runs it at the end.
        vkc_tmlist_cleanup(core);
    }
    // Some countdown below 3000 must let the parse through.
    EXPECT_TRUE(seen_ok);
}

/* Damaged packets (bytes replaced, cut, duplicated) either fail with a
 * numbered error or give a packet that is still well-formed XML. */
TEST_F(XmpTest, MutatedPacketsStayControlled)
{
    // Five fixtures, chosen in turn by round number.
    const char *files[] = {"exiftool.xmp", "pikepdf.xmp", "pdfa1b_ext.xmp", "pdfa2u_ext.xmp", "pdfa3_xap.xmp"};
    // Fragments inserted at random places; most of them break well-formedness.
    const char *pieces[] = {"<", ">", "&", "'", "\"", "rdf:", "xmlns:a='u:b'", "<rdf:li>", "</rdf:li>",
                            "<rdf:Description rdf:about=''>", "</rdf:Description>", "rdf:parseType='Resource'",
                            "<rdf:Bag>", "\x01", "\xC3", "\\376\\377\\000A"};
    /* pieces that are well-formed by themselves */
    const char *whole[] = {"<e:x xmlns:e='http://e.com/'>v &amp; w</e:x>",
                           "<rdf:Seq><rdf:li>a</rdf:li><rdf:li>b</rdf:li></rdf:Seq>",
                           "<rdf:Description rdf:about='' xmlns:f='http://f.com/' f:a='1&lt;2'/>",
                           ("<rdf:Description rdf:about=''><dc:title xmlns:dc='http://purl.org/dc/elements/1.1/'>t"
                            "</dc:title></rdf:Description>"),
                           "<rdf:li rdf:parseType='Resource'><g:y xmlns:g='http://g.com/'>1</g:y></rdf:li>",
                           "<!-- c -->", "<?pi data?>", "&#x9;", "\\376\\377\\000A",
                           "<xmp:Rating xmlns:xmp='http://ns.adobe.com/xap/1.0/'>5</xmp:Rating>"};
    // A fixed seed and a linear congruential step give the same mutations on every run. The low 8
    // bits are dropped before the modulus.
    uint32_t seed = 12345;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    int wellformed_checks = 0, parsed = 0;
    for (int round = 0; round < 600; round++) {
        std::string text = slurp(data_path(files[round % 5]));
        // One edit, or two with a chance of 1 in 4.
        int edits = 1 + (int)(rnd(4) == 0);
        for (int e = 0; e < edits; e++) {
            size_t at = rnd((uint32_t)text.size());
            // Six outcomes: insert a fragment, erase 1 to 40 bytes, copy 1 to 80 bytes from
            // elsewhere, overwrite one byte, or, for both 4 and 5, insert a whole piece, which
            // makes that edit twice as likely.
            switch (rnd(6)) {
            case 0: text.insert(at, pieces[rnd(sizeof pieces / sizeof pieces[0])]); break;
            case 1: text.erase(at, 1 + rnd(40)); break;
            case 2: text.insert(at, text.substr(rnd((uint32_t)text.size()), 1 + rnd(80))); break;
            case 3: text[at] = (char)rnd(256); break;
            default: {
                /* a whole piece between two elements */
                size_t gt = text.find('>', at);
                // The piece goes right after the next '>', if there is one; without one, the text
                // is left as it is.
                if (gt != std::string::npos) text.insert(gt + 1, whole[rnd(sizeof whole / sizeof whole[0])]);
                break;
            }
            }
        }
        // Validation is 1 to 3, with the custom flag only for 3; the level is 1 or 2, and the
        // origin alternates between input and custom.
        int validation = 1 + (int)rnd(3);
        vkc_xmp_packet *p = packet(1, 1 + (int)rnd(2), validation, validation == 3);
        int err = parse(p, text, round % 2 ? VKC_XMP_ORIGIN_INPUT : VKC_XMP_ORIGIN_CUSTOM);
        if (err != 0) {
            // Refusals must be numbered errors from 1700 to 1764.
            EXPECT_TRUE(err >= 1700 && err <= 1764) << err << " " << vkc_get_errmsg(core);
            continue;
        }
        int f = error_of([&] {
            vkc_xmp_rewrite_xmlpacket(p);
            vkc_xmp_stop_packet(p, 0, "D:20240101", 0);
        });
        if (f != 0) {
            EXPECT_TRUE(f >= 1700 && f <= 1764) << f << " " << vkc_get_errmsg(core);
            continue;
        }
        size_t n;
        const char *t = vkc_xmp_get_xmlpacket(p, &n);
        parsed++;
        /* an input xmllint accepts gives an output it accepts */
        if (have_xmllint() && wellformed_checks < 150 && xmllint(text).empty()) {
            // Only the first 150 inputs that xmllint accepts are compared.
            wellformed_checks++;
            EXPECT_EQ(xmllint(std::string(t, n)), "") << "round " << round << "\n" << text << "\n----\n" << std::string(t, n);
        }
        // Each packet is deleted at once and popped from the list, since packet() pushed it last.
        vkc_xmp_delete_packet(p);
        packets.pop_back();
    }
    /* enough damaged packets come through to judge the writer */
    EXPECT_GT(parsed, 60);
}

/* XMP packets of the PDF files of the corpus, raw or in Flate streams. */
void collect_packets(const std::string &dir, std::vector<std::pair<std::string, std::string>> &out)
{
    // A directory that cannot be opened adds nothing.
    DIR *d = opendir(dir.c_str());
    if (d == NULL) return;
    // Subdirectories are walked recursively. Only files ending in .pdf and no larger than 20000000
    // bytes are read.
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            collect_packets(path, out);
            continue;
        }
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pdf") != 0 || st.st_size > 20000000) continue;
        std::string pdf = slurp(path);
        // After a handled stream the search resumes at endstream plus 6, which lies inside the
        // word stream of endstream itself, so that word is not taken for a new stream.
        for (size_t at = pdf.find("stream"); at != std::string::npos; at = pdf.find("stream", at + 6)) {
            size_t begin = at + 6;
            // An optional CR and then an optional LF after the keyword are skipped to reach the
            // data.
            if (begin < pdf.size() && pdf[begin] == '\r') begin++;
            if (begin < pdf.size() && pdf[begin] == '\n') begin++;
            size_t end = pdf.find("endstream", begin);
            if (end == std::string::npos) break;
            // The 300 bytes before the keyword are searched as its dictionary. A stream is taken
            // only if they mention /Metadata or /XML.
            size_t from = at > 300 ? at - 300 : 0;
            std::string dict = pdf.substr(from, at - from);
            if (dict.find("/Metadata") == std::string::npos && dict.find("/XML") == std::string::npos) {
                at = end;
                continue;
            }
            std::string data = pdf.substr(begin, end - begin);
            // Data that lacks xmpmeta and whose first byte is 0x78 is tried with zlib's uncompress
            // into a 1 MiB buffer. If that fails, the raw data is kept.
            if (data.find("xmpmeta") == std::string::npos && data.size() > 2 && (unsigned char)data[0] == 0x78) {
                std::string inflated(1 << 20, 0);
                uLongf n = (uLongf)inflated.size();
                if (uncompress((Bytef *)&inflated[0], &n, (const Bytef *)data.data(), (uLong)data.size()) == Z_OK)
                    data = inflated.substr(0, n);
            }
            if (data.find("xmpmeta") != std::string::npos) {
                // The packet is cut after its last '>', dropping the bytes that follow it up to
                // endstream.
                size_t tail = data.rfind('>');
                out.emplace_back(path, data.substr(0, tail == std::string::npos ? 0 : tail + 1));
            }
            at = end;
        }
    }
    closedir(d);
}

TEST_F(XmpTest, CorpusPackets)
{
    std::vector<std::pair<std::string, std::string>> found;
    collect_packets(ZORV_CORPUS_DIR, found);
    // The test is skipped when the corpus holds no packets.
    if (found.empty()) GTEST_SKIP() << "no corpus with XMP at " << ZORV_CORPUS_DIR;
    int parsed = 0, checked = 0;
    for (auto &f : found) {
        SCOPED_TRACE(f.first);
        vkc_xmp_packet *p = packet();
        int e = parse(p, f.second);
        // xmllint judges inputs only until 200 outputs have been checked. An output is compared
        // only when its input passes.
        bool input_ok = have_xmllint() && checked < 200 && xmllint(f.second).empty();
        if (e != 0) {
            EXPECT_TRUE(e >= 1700 && e <= 1764) << e << " " << vkc_get_errmsg(core);
            // A refused packet is recorded as a test property together with its message.
            RecordProperty("refused", f.first + ": " + vkc_get_errmsg(core));
        } else {
            parsed++;
            std::string t = finish(p);
            if (input_ok) {
                checked++;
                EXPECT_EQ(xmllint(t), "") << f.second << "\n----\n" << t;
            }
        }
        vkc_xmp_delete_packet(p);
        packets.pop_back();
    }
    EXPECT_GT(parsed, 0);
    RecordProperty("packets", (int)found.size());
    RecordProperty("parsed", parsed);
}

TEST_F(XmpTest, MetadataStreamObject)
{
    vkc_xmp_packet *p = packet();
    ASSERT_EQ(parse(p, slurp(data_path("exiftool.xmp"))), 0);
    std::string t = finish(p);
    vkc_output *out = NULL;
    std::string bytes;
    int e = error_of([&] {
        // An output is booted and initialised without a file name, and the packet is written as a
        // metadata object. The stream contents are read back before the output is closed, cleaned
        // up, shut down and freed, in that order.
        out = vkc_boot_output(core);
        vkc_outctl ctl;
        vkc_init_outctl(&ctl);
        ctl.filename = NULL;
        vkc_init_output(NULL, out, 170, &ctl, NULL);
        int64_t len = vkc_write_xmp_packet(out, p, 0, 0, 0, 0);
        // The returned length must equal the size of the text of the finished packet.
        EXPECT_EQ(len, (int64_t)t.size());
        int64_t n = 0;
        const unsigned char *b = vkc_get_stream_contents(out, &n, 0);
        bytes.assign((const char *)b, (size_t)n);
        vkc_close_output(out, 0);
        vkc_cleanup_output(out, 0);
        vkc_shutdown_output(out);
        vkc_free(core, out);
    });
    ASSERT_EQ(e, 0) << vkc_get_errmsg(core);
    EXPECT_NE(bytes.find("/Type/Metadata/Subtype/XML"), std::string::npos) << bytes.substr(0, 300);
    // The packet is written without a filter, so its text appears byte for byte in the contents.
    EXPECT_EQ(bytes.find("/Filter"), std::string::npos);
    EXPECT_NE(bytes.find(t), std::string::npos);
}

/* Names of the elements of a prefix in a packet text, in their order. */
std::vector<std::string> elements_of(const std::string &t, const std::string &prefix)
{
    // Matches only elements without attributes whose text runs up to the next '<'. For
    // <b:p0>v0</b:p0> it yields p0=v0; structured or self-closing elements give nothing.
    std::vector<std::string> v;
    std::regex open("<" + prefix + ":([A-Za-z0-9_]+)>([^<]*)<");
    for (std::sregex_iterator it(t.begin(), t.end(), open), end; it != end; ++it)
        v.push_back((*it)[1].str() + "=" + (*it)[2].str());
    return v;
}

/* A description of many properties is looked up through its index of
 * children, one of few by walking them: both give the same packet.  A
 * repeated property is written once, with its later value at its later
 * place; document-information values keep the order they came in, and a
 * value given again replaces the earlier one in place. */
TEST_F(XmpTest, LargeDescriptionsMergeLikeSmallOnes)
{
    // 8 and 100 properties, one small description and one large, so both lookup paths are taken.
    for (int n : {8, 100}) {
        SCOPED_TRACE(n);
        vkc_xmp_packet *p = packet();
        std::string props, want;
        for (int i = 0; i < n; i++) {
            std::string name = "p" + std::to_string(i);
            // p3 first gets the value first; a second p3 with second is appended. The expected
            // list therefore skips p3 at place 3 and ends with p3=second.
            props += "<b:" + name + ">" + (i == 3 ? "first" : "v" + std::to_string(i)) + "</b:" + name + ">";
            if (i != 3) want += name + "=v" + std::to_string(i) + " ";
        }
        props += "<b:p3>second</b:p3>";
        want += "p3=second ";
        std::string text = "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                           "<rdf:Description rdf:about='' xmlns:b='http://example.org/ns/b/'>" +
                           props + "</rdf:Description></rdf:RDF>";
        ASSERT_EQ(parse(p, text), 0) << vkc_get_errmsg(core);
        ASSERT_EQ(error_of([&] {
                      for (int i = 0; i < n; i++)
                          vkc_xmp_add_DocInfo2metadata(core, p, VKC_XMP_ORIGIN_LIBRARY, ("k" + std::to_string(i)).c_str(),
                                                       ("w" + std::to_string(i)).c_str(), 0);
                      // k5 given again must replace w5 at place 5 rather than add another key.
                      vkc_xmp_add_DocInfo2metadata(core, p, VKC_XMP_ORIGIN_LIBRARY, "k5", "again", 0);
                  }),
                  0)
            << vkc_get_errmsg(core);
        std::string t = finish(p);
        expect_well_formed(t);
        std::string got;
        for (const std::string &e : elements_of(t, "b")) got += e + " ";
        EXPECT_EQ(got, want) << t;
        std::vector<std::string> keys = elements_of(t, "pdfx");
        // Exactly n pdfx elements are expected: the repeated key adds none.
        ASSERT_EQ(keys.size(), (size_t)n) << t;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(keys[(size_t)i], "k" + std::to_string(i) + "=" + (i == 5 ? "again" : "w" + std::to_string(i)));
    }
}

} // namespace
