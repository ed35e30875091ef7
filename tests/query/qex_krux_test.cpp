/* Query engine on documents built by the test: the document pseudo objects
 * (pages, labels, name trees, bookmarks, articles, blocks), form and
 * signature fields, ICC profiles of output intents, objects with kruxids and
 * array cursors, prefixes and typing, every error of the path language,
 * path expansion and the result ring. */
#include "query/qex_krux_fixture.h"

#include <fstream>
#include <sstream>

namespace {

// Reads the whole file as raw bytes; if the file is missing or cannot be read, nothing is copied
// and the result is empty, which KruxRich::SetUp checks for.
std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Path of an ICC profile on the system; it may be absent, and SetUp then falls back to dummy
// bytes.
const char *const kProfile = "/usr/share/color/icc/sRGB.icc";

/* A document with a bit of everything:
 *   pages 3 (inherits MediaBox 600x800, Resources, Rotate 90), 4 (own box
 *   and CropBox 100x50), 5 (Rotate 180, blocks);
 *   page labels iv, v, A-1; outline One (One.A), Two; a Dests name tree of
 *   two leaves; embedded files; one article thread of two beads; form
 *   fields (text field, radio group with two kids, a signed certification
 *   and an unsigned signature field); two output intents with the same
 *   profile. */
std::string rich_pdf(const std::string &profile)
{
    // The header version here is what the tests read back as pdfversionstring "1.7", pdfversion 17
    // and fullpdfversion 170.
    zt::Pdf p("1.7");
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R /PageLabels 20 0 R /Outlines 30 0 R /Names 40 0 R"
             " /Dests 45 0 R /Threads [50 0 R] /AcroForm 60 0 R /OutputIntents [70 0 R 72 0 R]"
             " /OpenAction [4 0 R /Fit] /Perms << /DocMDP 68 0 R >> /Lang (en) >>");
    // Page 3 has no box, resources or rotation of its own, so it takes all three from here; with
    // Rotate 90 its width and height swap, giving width 800 and height 600.
    p.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 600 800]"
             " /Rotate 90 /Resources << /ProcSet [/PDF] >> >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /Contents 10 0 R /Annots [61 0 R 80 0 R] >>");
    // The CropBox sets the visible size of this page: 110 - 10 = 100 wide and 60 - 10 = 50 high,
    // not the 200x100 MediaBox.
    p.obj(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /CropBox [10 10 110 60]"
             " /Rotate 0 >>");
    // Rotate 180 does not swap the sides, so width stays 600; the block rect is mapped through the
    // rotation, so [10 20 30 40] is read back as 600-30, 800-40, 600-10, 800-20 = 570 760 590 780.
    p.obj(5, "<< /Type /Page /Parent 2 0 R /Rotate 180 /Contents 11 0 R /PieceInfo << /Dravik"
             " << /Private << /Blocks << /B1 << /Rect [10 20 30 40] /Kind (x) >> >> >> >> >> >>");
    // A content stream with real operators, so pages[0]/isempty is 0.
    p.stream(10, "", "q 1 0 0 1 0 0 cm Q");
    // Only a comment and whitespace, so page 5 counts as empty just like page 4, which has no
    // contents at all.
    p.stream(11, "", "% only a comment\n  \r\n");
    // Labels from index 0 are lower roman starting at 4 (iv, v); from index 2 they are decimal
    // with prefix "A-", so page index 2 reads A-1.
    p.obj(20, "<< /Nums [0 << /S /r /St 4 >> 2 << /P (A-) /S /D >>] >>");
    // Bookmarks are flattened depth first: One (level 0), its child One.A (level 1), then Two
    // (level 0), three in all.
    p.obj(30, "<< /Type /Outlines /First 31 0 R /Last 32 0 R /Count 3 >>");
    p.obj(31, "<< /Title (One) /Parent 30 0 R /Next 32 0 R /First 33 0 R /Last 33 0 R"
              " /Dest [4 0 R /Fit] >>");
    // A URI action leads to no page, so this bookmark's destpage is -1; destpage values elsewhere
    // are 1-based page numbers.
    p.obj(32, "<< /Title (Two) /Parent 30 0 R /Prev 31 0 R /A << /S /URI /URI (http://x) >> >>");
    // The named destination named1 is looked up in the Dests name tree ([5 0 R /Fit]), so this
    // bookmark's destpage is 3.
    p.obj(33, "<< /Title (One.A) /Parent 31 0 R /A << /S /GoTo /D (named1) >> >>");
    p.obj(40, "<< /Dests 41 0 R /EmbeddedFiles 42 0 R >>");
    p.obj(41, "<< /Kids [43 0 R 44 0 R] >>");
    // The leaves are flattened in order a, named1, x, z, so names/Dests has length 4, and index 1
    // resolves to page 5, which is page number 3.
    p.obj(43, "<< /Limits [(a) (named1)] /Names [(a) [3 0 R /Fit] (named1) [5 0 R /Fit]] >>");
    // The value under x is a dictionary whose /D goes to page 4 (destpage 2); the value under z
    // starts with the number 99 rather than a page reference, so its destpage is -1.
    p.obj(44, "<< /Limits [(x) (z)] /Names [(x) << /D [4 0 R /XYZ 0 0 0] >> (z) [99 /Fit]] >>");
    p.obj(42, "<< /Names [(file1) 46 0 R] >>");
    // The catalog's own /Dests dictionary; names/Dests counts only the four entries of the name
    // tree.
    p.obj(45, "<< /nd [5 0 R /Fit] >>");
    p.obj(46, "<< /Type /Filespec /F (file1.txt) >>");
    // One thread whose first bead points to page 3 (destpage 1); the next bead points to page 4
    // (destpage 2), and its /N leads back to 51, which closes the ring at two beads.
    p.obj(50, "<< /Type /Thread /F 51 0 R >>");
    p.obj(51, "<< /P 3 0 R /N 52 0 R /T 50 0 R >>");
    p.obj(52, "<< /P 4 0 R /N 51 0 R >>");
    // Four root fields, but the field list has six entries: the radio group is followed by its two
    // kids, so the order is name, radio, radio#0, radio#1, sig1, sig0.
    p.obj(60, "<< /Fields [61 0 R 62 0 R 63 0 R 64 0 R] >>");
    // The widget's /P puts this field on page 3, so pages[0]/fields has one entry; its flags make
    // it visible, while sig1 with its zero Rect is not.
    p.obj(61, "<< /T (name) /FT /Tx /V (Joe) /Rect [0 0 100 20] /F 4 /P 3 0 R /Subtype /Widget >>");
    // 49152 is 32768 (Radio) plus 16384 (NoToggleToOff); the kids report the same Ff, and /V /1
    // picks entry 1 of /Opt, so the group's value reads "No".
    p.obj(62, "<< /T (radio) /FT /Btn /Ff 49152 /Kids [65 0 R 66 0 R] /V /1 /Opt [(Yes) (No)] >>");
    // The kids' appearance states 0 and 1 map through the parent's /Opt to the export values Yes
    // and No.
    p.obj(65, "<< /Parent 62 0 R /Rect [0 0 10 10] /AP << /N << /0 67 0 R /Off 67 0 R >> >> >>");
    p.obj(66, "<< /Parent 62 0 R /Rect [0 20 10 30] /AP << /N << /1 67 0 R /Off 67 0 R >> >> >>");
    // An empty stream, used to check that reading it gives length 0 and a null data pointer.
    p.stream(67, "", "");
    p.obj(63, "<< /T (sig1) /FT /Sig /Rect [0 0 0 0] /V 68 0 R >>");
    // The DocMDP reference with /P 1 makes sig1 a certification that forbids all changes; this
    // SubFilter is what makes cades read 1.
    p.obj(68, "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached"
              " /ByteRange [0 100 200 50] /Contents <00>"
              " /Reference [<< /TransformMethod /DocMDP /TransformParams << /P 1 >> >>] >>");
    // No /V, so this field is unsigned: sigtype reads "none" and asking for its permissions gives
    // error 4546.
    p.obj(64, "<< /T (sig0) /FT /Sig /Rect [0 0 0 0] >>");
    p.obj(70, "<< /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier (sRGB)"
              " /DestOutputProfile 71 0 R >>");
    // Both output intents embed the same bytes, so iccprofiles has one entry and both profiles get
    // iccprofileid 0.
    p.stream(71, " /N 3", profile);
    p.obj(72, "<< /Type /OutputIntent /S /GTS_PDFA1 /DestOutputProfile 73 0 R >>");
    p.stream(73, " /N 3", profile);
    // A link that goes through named1 to page 5, so pages[0]/annots[1]/destpage is 3, while the
    // widget at annots[0] has no destination and gives -1.
    p.obj(80, "<< /Type /Annot /Subtype /Link /Rect [0 0 1 1] /Dest (named1) >>");
    // A plain array for the cursor tests; object 91 right after it is empty, so indexing it gives
    // null.
    p.obj(90, "[1 2 3]");
    p.obj(91, "[]");
    // Two entries, so length:/Info is 2; the highest object number 99 makes the object count 100.
    p.obj(99, "<< /Title (T) /Author (Me) >>");
    p.finish_table(" /Info 99 0 R");
    return p.data;
}

// Gives each test a freshly loaded copy of the rich document, with `profile` holding the bytes
// embedded as both ICC streams.
class KruxRich : public KruxTest {
  protected:
    std::string profile;
    void SetUp() override
    {
        KruxTest::SetUp();
        profile = file_bytes(kProfile);
        // Without a profile on the system, 200 filler bytes keep both profile streams non-empty
        // and identical.
        if (profile.empty()) profile = std::string(200, 'x');
        ASSERT_EQ(load(rich_pdf(profile)), 0);
    }
};

// One numeric query: a path and the number it must yield.
struct NumCase {
    const char *path;
    double value;
};

TEST_F(KruxRich, Numbers)
{
    const NumCase cases[] = {
        {"length:pages", 3},
        {"pages[0]/width", 800},
        {"pages[0]/height", 600},
        {"pages[0]/Rotate", 90},
        {"pages[1]/width", 100},
        {"pages[1]/height", 50},
        {"pages[1]/Rotate", 0},
        {"pages[2]/Rotate", 180},
        {"pages[2]/width", 600},
        {"pages[0]/MediaBox[2]", 600},
        {"pages[1]/CropBox[3]", 60},
        {"pages[0][2]", 90},
        {"pages[0][0][3]", 800},
        {"pages[0]/isempty", 0},
        {"pages[1]/isempty", 1},
        {"pages[2]/isempty", 1},
        {"pages[0]/annots[1]/destpage", 3},
        {"pages[0]/annots[0]/destpage", -1},
        {"destpage", 2},
        {"/Root/destpage", 2},
        {"length:names/Dests", 4},
        {"names/Dests[1]/destpage", 3},
        {"names/Dests[2]/destpage", 2},
        {"names/Dests/x/destpage", 2},
        {"names/Dests/z/destpage", -1},
        {"names/Dests/named1/destpage", 3},
        {"length:names/EmbeddedFiles", 1},
        {"length:names/JavaScript", 0},
        {"length:names", 0},
        {"length:bookmarks", 3},
        {"bookmarks[0]/level", 0},
        {"bookmarks[1]/level", 1},
        {"bookmarks[2]/level", 0},
        {"bookmarks[0]/destpage", 2},
        {"bookmarks[1]/destpage", 3},
        {"bookmarks[2]/destpage", -1},
        {"length:articles", 1},
        {"length:articles[0]/beads", 2},
        {"articles[0]/beads[0]/destpage", 1},
        {"articles[0]/beads[1]/destpage", 2},
        {"length:fields", 6},
        {"fields[2]/level", 1},
        {"fields[2]/parent", 1},
        {"fields[0]/parent", -1},
        {"fields[4]/field", 4},
        {"fields[1]/Ff", 49152},
        {"fields[2]/Ff", 49152},
        {"fields[0]/Ff", 0},
        {"fields[0]/MaxLen", -1},
        {"fields[0]/visible", 1},
        {"fields[4]/visible", 0},
        {"length:signaturefields", 2},
        {"signaturefields[0]/preventchanges", 1},
        {"signaturefields[0]/fillablefields", 0},
        {"signaturefields[0]/cades", 1},
        {"length:pages[0]/fields", 1},
        {"length:pages[1]/fields", 0},
        {"length:iccprofiles", 1},
        {"/Root/OutputIntents[0]/DestOutputProfile/iccprofileid", 0},
        {"/Root/OutputIntents[1]/DestOutputProfile/iccprofileid", 0},
        {"iccprofiles[0]/embedded", 1},
        {"length:pages[2]/blocks", 1},
        {"length:pages[2]/blocks/B1/rect", 4},
        {"pages[2]/blocks/B1/rect[0]", 570},
        {"pages[2]/blocks/B1/rect[1]", 760},
        {"pages[2]/blocks/B1/rect[2]", 590},
        {"pages[2]/blocks[0]/rect[3]", 780},
        {"objects[90][2]", 3},
        {"objects[90][0]", 1},
        {"objects[+90][1]", 2},
        {"objectid:pages[2]/PieceInfo", 5},
        {"objectid:/Root/Pages/Kids[1]", 4},
        {"objectid:/Root/Nonexistent", -1},
        {"kruxid:/Root", 1},
        {"kruxid:/Root/Pages", 2},
        {"kruxid:/Root/Nonexistent", -1},
        {"length:/Root/Pages/Kids", 3},
        {"length:/Info", 2},
        {"length:objects", 100},
        {"length:filename", 0},
        {"type:objects", KRUX_T_ARRAY},
        {"type:names", KRUX_T_DICT},
        {"type:encrypt", KRUX_T_DICT},
        {"type:pages[0]/contents", KRUX_T_STREAM},
        {"type:length", KRUX_T_NULL},
        {"type:/Root/Nonexistent", KRUX_T_NULL},
        {"type:/Root/Pages/Count", KRUX_T_NUMBER},
        {"encrypt/algorithm", 0},
        {"encrypt/length", 0},
        {"encrypt/master", 0},
        {"encrypt/user", 0},
        {"encrypt/noprint", 0},
        {"encrypt/plainmetadata", 1},
        {"encrypt/attachment", 0},
        {"fullpdfversion", 170},
        {"pdfversion", 17},
        {"extensionlevel", 0},
        {"kruxmode", 2},
        {"kruxinterface", 13},
        {"linearized", 0},
        {"tagged", 0},
        {"usagerights", 0},
        {"shrug", 0},
        {"major", 0},
    };
    for (const NumCase &c : cases) {
        // The error text is added to the failure output only when the query set an error.
        EXPECT_EQ(num(c.path), c.value) << c.path << ": " << (err ? msg() : "");
        // Every path in the table must succeed, so results such as -1 or 0 are returned values,
        // not errors.
        EXPECT_EQ(err, 0) << c.path;
    }
    // filesize is the length of the bytes that were loaded.
    EXPECT_EQ(num("filesize"), (double) data.size());
}

// One text query: a path and the exact string it must yield, error texts included.
struct StrCase {
    const char *path;
    const char *text;
};

TEST_F(KruxRich, Strings)
{
    const StrCase cases[] = {
        {"pages[0]/label", "iv"},
        {"pages[1]/label", "v"},
        {"pages[2]/label", "A-1"},
        {"pages[0][0].key", "MediaBox"},
        {"pages[0][1].key", "Resources"},
        {"pages[0][2].key", "Rotate"},
        {"pages[0][3].key", "Type"},
        {"pages[0][3]", "Page"},
        {"pages[0][4].val", "<error 4512>"},
        {"pages[1][0].key", "Resources"},
        {"pages[0]/Resources/ProcSet[0]", "PDF"},
        {"names/Dests[0].key", "a"},
        {"names/Dests[1].key", "named1"},
        {"names/Dests[3].key", "z"},
        {"names/Dests[1].key", "named1"},
        {"names/EmbeddedFiles[0]/F", "file1.txt"},
        {"names/EmbeddedFiles/file1/F", "file1.txt"},
        {"bookmarks[0]/Title", "One"},
        {"bookmarks[1]/Title", "One.A"},
        {"bookmarks[2]/Title", "Two"},
        {"articles[0]/Type", "Thread"},
        {"fields[0]/fullname", "name"},
        {"fields[0]/type", "textfield"},
        {"fields[0]/value", "Joe"},
        {"fields[0]/V", "Joe"},
        {"fields[0]/FT", "Tx"},
        {"fields[0]/Ff", "0"},
        {"fields[1]/type", "radiogroup"},
        {"fields[1]/value", "No"},
        {"fields[2]/fullname", "radio#0"},
        {"fields[3]/fullname", "radio#1"},
        {"fields[2]/type", "radiobutton"},
        {"fields[2]/FT", "Btn"},
        {"fields[2]/exportvalue", "Yes"},
        {"fields[3]/exportvalue", "No"},
        {"fields[4]/type", "signature"},
        {"fields[0]/exportvalue", "<error 4506>"},
        {"signaturefields[0]/fullname", "sig1"},
        {"signaturefields[1]/fullname", "sig0"},
        {"signaturefields[0]/sigtype", "certification"},
        {"signaturefields[0]/permissions", "nochanges"},
        {"signaturefields[1]/sigtype", "none"},
        {"signaturefields[1]/permissions", "<error 4546>"},
        {"signaturefields[0]/V/SubFilter", "ETSI.CAdES.detached"},
        {"pages[0]/fields[0]/fullname", "name"},
        {"pages[2]/blocks[0].key", "B1"},
        {"pages[2]/blocks/B1/Kind", "x"},
        {"iccprofiles[0]/errormessage", ""},
        {"iccprofiles[0]/profilecs", "RGB "},
        {"iccprofiles[0]/deviceclass", "mntr"},
        {"filename", "mem.pdf"},
        {"pdfversionstring", "1.7"},
        {"kruxmodename", "full"},
        {"encrypt/description", "No encryption"},
        {"encrypt/noprint", "false"},
        {"pdfa", "none"},
        {"pdfx", "none"},
        {"version", "<none>"},
        {"/Info/Title", "T"},
        {"/Root/Lang", "en"},
        {"/Root/Type", "Catalog"},
        {"/Root/Pages/Count", "3"},
        {"type:/Root", "dict"},
        {"type:objects[10]", "stream"},
        {"type:/Root/Pages/Kids", "array"},
        {"type:/Root/Lang", "string"},
        {"type:/Root/Type", "name"},
        {"type:pages", "array"},
        {"type:pages[0]/width", "number"},
        {"type:pages[0]/isempty", "boolean"},
        {"type:length:pages", "null"},
        {"length:pages", "3"},
        {"length:/Root/Pages/Kids", "3"},
        {"length:/Root/Type", "<none>"},
        {"objectid:pages[2]/PieceInfo", "5"},
        {"/Root/Nonexistent", "<error 4506>"},
    };
    // Each path is checked on its own, and the path is printed on failure.
    for (const StrCase &c : cases) EXPECT_EQ(str(c.path), c.text) << c.path;
    // The checksum is compared with the value the library computes from the same bytes, since the
    // profile on disk can vary.
    EXPECT_EQ(str("iccprofiles[0]/checksum"), krux_profile_id_hex(profile));
    // Only checks that a profile name exists, because the name depends on the profile file.
    EXPECT_FALSE(str("iccprofiles[0]/profilename").empty());
}

TEST_F(KruxRich, Streams)
{
    EXPECT_EQ(stream("pages[0]/contents"), "q 1 0 0 1 0 0 cm Q");
    EXPECT_EQ(stream("objects[10]"), "q 1 0 0 1 0 0 cm Q");
    EXPECT_EQ(stream("/Root/OutputIntents[0]/DestOutputProfile"), profile);
    // A string object can also be read as a stream and gives its text.
    EXPECT_EQ(stream("/Root/Lang"), "en");
    /* an empty stream: length 0 and no data */
    int len = -1;
    // Starts non-null so that the later check for nullptr shows that vstream wrote the pointer.
    const char *volatile s = "x";
    ASSERT_EQ(QT_ERRNUM(core, s = vstream(k, &len, 0, "", "objects[67]")), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(s, nullptr);
    // A number from "length:" is not a stream, and a dictionary without data is not one either
    // (4516 and 4512).
    EXPECT_EQ(stream("length:objects[10]"), "<error 4516>");
    EXPECT_EQ(stream("/Root/Pages"), "<error 4512>");
    // "keepfilter convert=unicode" leaves this unfiltered content as it is, but "convert=utf8" is
    // rejected with error 1414.
    EXPECT_EQ(stream("pages[0]/contents", "keepfilter convert=unicode"), "q 1 0 0 1 0 0 cm Q");
    EXPECT_EQ(stream("pages[0]/contents", "convert=utf8"), "<error 1414>");
}

TEST_F(KruxRich, ObjectCursorsAndKruxids)
{
    EXPECT_EQ(num("objects[90][2]"), 3);
    /* a smaller index goes back to the place read before */
    EXPECT_EQ(num("objects[90][0]"), 1);
    /* beyond the last element: no object, and the elements read stay known */
    EXPECT_TRUE(std::isnan(num("objects[90][99]")));
    // After a miss beyond the end, error 4506 is set; the next line checks that the elements
    // already read still answer.
    EXPECT_EQ(err, 4506);
    EXPECT_EQ(num("objects[90][1]"), 2);
    // The empty array 91 has no element 0, so its type is null.
    EXPECT_EQ(str("type:objects[91][0]"), "null");
    /* more arrays than cursors: each still answers */
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 60; i++) EXPECT_EQ(num("objects[90][" + std::to_string(i % 3) + "]"), i % 3 + 1);
    /* a direct dictionary gets a new kruxid each time, at or above the
     * cross-reference size, and can be reached through it */
    double a = num("kruxid:pages[2]/PieceInfo");
    double b = num("kruxid:pages[2]/PieceInfo");
    EXPECT_GE(a, 100);
    EXPECT_GT(b, a);
    // A kruxid can be used as an objects[] index to reach the direct dictionary again.
    EXPECT_EQ(str("objects[" + std::to_string((long long) a) + "]/Dravik/Private/Blocks/B1/Kind"), "x");
    EXPECT_EQ(str("type:objects[" + std::to_string((long long) b) + "]"), "dict");
    num("kruxid:/Root/Pages/Count");
    // A number has no kruxid, which gives error 4528.
    EXPECT_EQ(err, 4528);
}

/* Indexes below n forward, backward and by strides of 7. */
static std::vector<int> question_order(int n)
{
    // For n = 30 the stride pass gives 0, 7, 14, 21, 28, 5, ...; since 7 and 30 share no factor,
    // it visits every index exactly once, making 3n questions in all.
    std::vector<int> order;
    for (int i = 0; i < n; i++) order.push_back(i);
    for (int i = n - 1; i >= 0; i--) order.push_back(i);
    for (int i = 0; i < n; i++) order.push_back(i * 7 % n);
    return order;
}

/* Element i of an array costs one step after element i - 1, whichever
 * path leads to the array: cursors follow the array's place, so answers
 * stay right in any order of questions, for /Annots arrays direct and
 * indirect (in a plain file and in an object stream), shared by two pages
 * and reached through the annots list, PDF paths from the page or the
 * trailer, and objects[n]; the unusual forms of an index answer as the
 * reader's paths do. */
TEST_F(KruxTest, ArrayElementsInAnyOrderOfQuestions)
{
    const int n = 30;
    std::string shared, direct;
    std::vector<std::pair<int, std::string>> stm;
    // shared holds references to objects 20..49 (NM a0..a29); direct holds the same number of
    // inline dictionaries with NM b0..b29.
    for (int i = 0; i < n; i++) {
        shared += std::to_string(20 + i) + " 0 R ";
        direct += "<< /Type /Annot /Subtype /Text /Rect [0 0 1 1] /NM (b" + std::to_string(i) + ") >> ";
    }
    // The whole test runs twice, once with objects written plainly and once inside an object
    // stream.
    for (int objstm = 0; objstm < 2; objstm++) {
        SCOPED_TRACE(objstm ? "object stream" : "plain file");
        // Pages 3 and 5 share the indirect array 10, and page 4 holds its array directly, so one
        // array is reached by several paths.
        std::vector<std::pair<int, std::string>> objs = {
            {1, "<< /Type /Catalog /Pages 2 0 R >>"},
            {2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>"},
            {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Annots 10 0 R >>"},
            {4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Annots [" + direct + "] >>"},
            {5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Annots 10 0 R >>"},
            {10, "[" + shared + "]"},
        };
        for (int i = 0; i < n; i++)
            objs.push_back(
                {20 + i, "<< /Type /Annot /Subtype /Link /Rect [0 0 1 1] /NM (a" + std::to_string(i) + ") >>"});
        ASSERT_EQ(reload(objects_file(objs, objstm)), 0);
        /* forward, backward, by strides, each step also through the other
         * paths to the same arrays */
        for (int i : question_order(n)) {
            std::string x = std::to_string(i);
            EXPECT_EQ(str("pages[0]/annots[" + x + "]/NM"), "a" + x);
            EXPECT_EQ(str("pages[1]/annots[" + x + "]/NM"), "b" + x);
            EXPECT_EQ(str("pages[2]/annots[" + x + "]/NM"), "a" + x);
            EXPECT_EQ(str("objects[10][" + x + "]/NM"), "a" + x);
            // Elements of the shared array are references, so their object ids are 20 + i.
            EXPECT_EQ(num("objectid:pages[2]/annots[" + x + "]"), 20 + i);
            EXPECT_EQ(str("pages[0]/Annots[" + x + "]/NM"), "a" + x);
            EXPECT_EQ(str("pages[1]/Annots[" + x + "].val/NM"), "b" + x);
            EXPECT_EQ(str("/Root/Pages/Kids[2]/Annots[" + x + "]/NM"), "a" + x);
            EXPECT_EQ(num("/Root/Pages/Kids[1]/Annots[" + x + "]/Rect[2]"), 1);
        }
        // Index n is one past the last element and gives null, not an error type.
        EXPECT_EQ(str("type:pages[0]/annots[" + std::to_string(n) + "]"), "null");
        EXPECT_EQ(str("pages[1]/annots[3]/Subtype"), "Text");
        EXPECT_EQ(num("length:pages[1]/annots"), n);
        // Unusual index forms: a trailing "/" and nine digits with leading zeros are accepted;
        // trailing text, ".key" on an array element, ".value", empty brackets, ten digits and "//"
        // all give null.
        const StrCase forms[] = {
            {"type:pages[0]/Annots[3]/", "dict"},
            {"type:pages[0]/Annots[3]X", "null"},
            {"type:pages[0]/Annots[3].key", "null"},
            {"type:pages[0]/Annots[3].value", "null"},
            {"type:pages[0]/Annots[30]", "null"},
            {"type:pages[0]/Annots[]", "null"},
            {"type:pages[0]/Annots[000000003]/NM", "string"},
            {"type:pages[0]/Annots[0000000003]/NM", "null"},
            {"type:pages[0]/Annots[3]//NM", "null"},
            {"type:pages[0]/Annots[3][0]", "name"},
            {"type:pages[0]/Annots[3]/Rect[1]", "number"},
            {"type:/Root/Pages/Kids[0][5]", "null"},
            {"type:/Root/Pages/Kids[1][0]", "name"},
            {"/Root/Pages/Kids[1][0].key", "Type"},
            {"type:/Root/Pages/Kids[0]/Parent/Kids[2]/Annots", "array"},
        };
        for (const StrCase &c : forms) EXPECT_EQ(str(c.path), c.text) << c.path;
    }
}

/* Entry i of a dictionary also steps on from entry i - 1 through the
 * cursors: entries whose value is null count for no index, ".key" stays on
 * the key, and answers are the same in any order of questions, for a
 * direct dictionary reached from the page, an indirect one and nested
 * indexes, in a plain file and in an object stream. */
TEST_F(KruxTest, DictionaryEntriesInAnyOrderOfQuestions)
{
    const int n = 30;
    std::string fonts, plain;
    for (int i = 0; i < n; i++) {
        fonts += "/F" + std::to_string(i) + " " + std::to_string(20 + i) + " 0 R ";
        plain += "/K" + std::to_string(i) + " [(v" + std::to_string(i) + ") " + std::to_string(i) + "] ";
        // For i = 1, 5, 9, ... a null entry is inserted after entry i; such entries take no index,
        // so [i] still maps to F i and K i.
        if (i % 4 == 1) {
            fonts += "/Gone" + std::to_string(i) + " null ";
            plain += "/Nil" + std::to_string(i) + " null ";
        }
    }
    for (int objstm = 0; objstm < 2; objstm++) {
        SCOPED_TRACE(objstm ? "object stream" : "plain file");
        std::vector<std::pair<int, std::string>> objs = {
            {1, "<< /Type /Catalog /Pages 2 0 R >>"},
            {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
            {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Resources << /Font << " + fonts + ">> >> >>"},
            {10, "<< " + plain + ">>"},
        };
        for (int i = 0; i < n; i++)
            objs.push_back({20 + i, "<< /Type /Font /Subtype /Type1 /BaseFont /Name" + std::to_string(i) + " >>"});
        // Objects 20..49 are the fonts referenced by the page's /Font dictionary.
        ASSERT_EQ(reload(objects_file(objs, objstm)), 0);
        for (int i : question_order(n)) {
            std::string x = std::to_string(i);
            EXPECT_EQ(str("pages[0]/Resources/Font[" + x + "]/BaseFont"), "Name" + x);
            // ".key" gives the entry's name, while ".val" and a bare index give its value.
            EXPECT_EQ(str("pages[0]/Resources/Font[" + x + "].key"), "F" + x);
            EXPECT_EQ(str("pages[0]/Resources/Font[" + x + "].val/BaseFont"), "Name" + x);
            EXPECT_EQ(str("objects[10][" + x + "].key"), "K" + x);
            // A nested index steps into the array value of entry i: [0] is the string v i and [1]
            // the number i.
            EXPECT_EQ(str("objects[10][" + x + "][0]"), "v" + x);
            EXPECT_EQ(num("objects[10][" + x + "][1]"), i);
            EXPECT_EQ(str("/Root/Pages/Kids[0]/Resources/Font[" + x + "]/BaseFont"), "Name" + x);
        }
        // Edge cases: [30] is past the 30 non-null entries, text after ".key/" is ignored, and
        // Resources[0][1] is the Font dictionary's second entry, F1.
        const StrCase forms[] = {
            {"type:objects[10][30]", "null"},
            {"type:objects[10][30].key", "null"},
            {"type:objects[10][3]", "array"},
            {"type:objects[10][3].key", "name"},
            {"objects[10][3].key/ignored", "K3"},
            {"type:objects[10][3]//x", "null"},
            {"type:pages[0]/Resources/Font[2]", "dict"},
            {"type:pages[0]/Resources[0][1]", "dict"},
            {"pages[0]/Resources[0][1].key", "F1"},
        };
        for (const StrCase &c : forms) EXPECT_EQ(str(c.path), c.text) << c.path;
    }
}

}  // namespace
