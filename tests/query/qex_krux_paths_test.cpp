/* The path language's edges: every error of the evaluator, path expansion
 * (conversions, escapes, byte-order marks, the 9999/10000-byte limit, the
 * managed binding's one-text expansion), the 20-string result ring, page
 * labels, bookmark warnings, field naming, signature ordering, the
 * output-intent facts the reader asks, and elements of arrays and
 * dictionaries answering alike in any order of questions. */
#include "query/qex_krux_fixture.h"

#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <vector>

namespace {

std::string small_pdf(const std::string &catalog_extra = "", const std::string &more = "")
{
    zt::Pdf p("1.7");
    p.basic(catalog_extra);
    p.obj(4, "<< /A#25B 1 /a#2Fb#5B1#5D#23 2 >>");
    p.obj(5, "<< /Names [(k1) 1 (k2) 2] >>");
    p.obj(6, "<< /Names [(k1) ] >>");
    p.obj(7, "<< /Kids [5 0 R] >>");
    p.obj(8, "<< /X 1 >>");
    if (!more.empty()) p.data += more;
    p.finish_table();
    return p.data;
}

struct ErrCase {
    const char *path;
    int errnum;
    const char *text; /* a part of the message */
};

class KruxErrors : public KruxTest {};

TEST_F(KruxErrors, EveryErrorOfThePathLanguage)
{
    ASSERT_EQ(load(small_pdf(" /Names << /Dests 5 0 R /AP 6 0 R /IDS 8 0 R >> /X 4 0 R")), 0);
    const ErrCase cases[] = {
        {"", 4500, "Empty path"},
        {"type:", 4502, "Empty path after prefix 'type:'"},
        {"length:", 4502, "Empty path after prefix 'length:'"},
        {"objects[x]", 4504, "Illegal index syntax in path 'objects[x]'"},
        {"objects[3", 4504, "Illegal index syntax"},
        {"objects[]", 4504, "Illegal index syntax"},
        {"/Root/Nonexistent", 4506, "Object '/Root/Nonexistent' does not exist"},
        {"objects[0]", 4506, "does not exist"},
        {"nothing", 4506, "does not exist"},
        {"signaturefield", 4506, "does not exist"},
        {"objects", 4508, "Array object 'objects' requires index"},
        {"pages", 4508, "Array object 'pages' requires index"},
        {"pagesX", 4508, "Array object 'pages' requires index"},
        {"bookmarksfoo", 4508, "Array object 'bookmarks' requires index"},
        {"names/Dests", 4508, "Array object 'names/Dests' requires index"},
        {"encrypt", 4508, "Array object 'encrypt' requires index"},
        {"/Root/Type", 4512, "Illegal attempt to get name object '/Root/Type' as a number"},
        {"/Root", 4512, "Illegal attempt to get dict object '/Root' as a number"},
        {"filename", 4512, "Illegal attempt to get string object 'filename' as a number"},
        {"names/Dests[0].foo", 4514, "Illegal index suffix in path 'names/Dests[0].foo'"},
        {"objectid:pages", 4526, "Illegal prefix 'objectid:' for pseudo object 'pages'"},
        {"kruxid:fields", 4526, "Illegal prefix 'kruxid:' for pseudo object 'fields'"},
        {"objectid:pages[0]/width", 4526, "Illegal prefix 'objectid:'"},
        {"kruxid:/Root/Pages/Count", 4528,
         "Can't get kruxid for non-composite object '/Root/Pages/Count' of type 'number'"},
        {"objects[-1]", 4532, "Illegal index -1 in path 'objects[-1]' (must be >= 0)"},
        {"pages[-12]/width", 4532, "Illegal index -12 in path"},
        {"names/AP[0]", 4512, "Illegal attempt to get null object 'names/AP[0]' as a number"},
        {"names/IDS/k1", 4366, "Missing entry /Names in name tree node dict"},
    };
    for (const ErrCase &c : cases) {
        num(c.path);
        EXPECT_EQ(err, c.errnum) << c.path << ": " << msg();
        EXPECT_NE(msg().find(c.text), std::string::npos) << c.path << ": " << msg();
        EXPECT_NE(msg().find("(file 'mem.pdf"), std::string::npos) << c.path << ": " << msg();
    }
    /* a closing bracket where a value belongs: a syntax error, so a warning
     * and a null object */
    EXPECT_EQ(str("type:names/AP[0]"), "null");
    EXPECT_EQ(num("length:names/AP"), 0);
    EXPECT_EQ(str("names/AP[0]"), "<error 4512>");
    EXPECT_NE(msg().find("Illegal attempt to get null object"), std::string::npos) << msg();
    /* a stream request with a prefix */
    EXPECT_EQ(stream("type:/Root"), "<error 4516>");
    EXPECT_NE(msg().find("Illegal attempt to get path 'type:/Root' as a stream"), std::string::npos);
    /* a prefix names the whole path in 4502 */
    EXPECT_EQ(str("kruxid:"), "<error 4502>");
}

TEST_F(KruxErrors, MinimumModeAnswersOnlyDocumentFacts)
{
    /* an unencrypted document binds in full mode whatever the request */
    ASSERT_EQ(load(small_pdf()), 0);
    EXPECT_EQ(num("kruxmode"), KRUX_MODE_FULL);
}

/* ---- expansion ---- */

class KruxExpand : public KruxTest {
  protected:
    void SetUp() override
    {
        KruxTest::SetUp();
        ASSERT_EQ(load(small_pdf(" /X 4 0 R")), 0);
    }
    int errof(const std::function<void()> &f)
    {
        return QT_ERRNUM(core, f());
    }
};

TEST_F(KruxExpand, Conversions)
{
    double v = 0;
    /* %d writes a minus sign */
    EXPECT_EQ(errof([&] { qev_krux_getnum(k, "objects[%d]", -5); }), 4532);
    EXPECT_NE(msg().find("Illegal index -5 in path 'objects[-5]'"), std::string::npos) << msg();
    EXPECT_EQ(errof([&] { v = qev_krux_getnum(k, "/Root/Pages/Kids[%d]/MediaBox[%d]", 0, 2); }), 0);
    EXPECT_EQ(v, 612);
    /* %q escapes # / [ ] so that the value stands as one key */
    EXPECT_EQ(errof([&] { v = qev_krux_getnum(k, "/Root/X/%q", "a/b[1]#"); }), 0);
    EXPECT_EQ(v, 2);
    /* two percent signs write one */
    EXPECT_EQ(errof([&] { v = qev_krux_getnum(k, "/Root/X/A%%B"); }), 0);
    EXPECT_EQ(v, 1);
    /* a percent sign at the end is copied; any other character too */
    EXPECT_EQ(errof([&] { qev_krux_getnum(k, "/Root/Nothing%"); }), 4506);
    EXPECT_NE(msg().find("'/Root/Nothing%'"), std::string::npos) << msg();
    EXPECT_EQ(errof([&] { qev_krux_getnum(k, "/Root/No%xthing"); }), 4506);
    EXPECT_NE(msg().find("'/Root/Noxthing'"), std::string::npos) << msg();
    /* %s of none and of the empty text write nothing */
    EXPECT_EQ(errof([&] { v = qev_krux_getnum(k, "%s/Root/Pages/Count%s", (const char *) NULL, ""); }), 0);
    EXPECT_EQ(v, 1);
}

TEST_F(KruxExpand, ByteOrderMarks)
{
    double v = 0;
    EXPECT_EQ(errof([&] { v = qev_krux_getnum(k, "\xEF\xBB\xBF/Root/Pages/Count"); }), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(errof([&] { v = qev_krux_getnum(k, "%s", "\xEF\xBB\xBFpdfversion"); }), 0);
    EXPECT_EQ(v, 17);
    EXPECT_EQ(errof([&] { v = qev_krux_getnum(k, "/Root/%s", "\xEF\xBB\xBFPages/Count"); }), 0);
    EXPECT_EQ(v, 1);
    /* a mark inside the path stays */
    EXPECT_EQ(errof([&] { qev_krux_getnum(k, "/Root/\xEF\xBB\xBFPages/Count"); }), 4506);
    /* the mark alone is an empty path */
    EXPECT_EQ(errof([&] { qev_krux_getnum(k, "\xEF\xBB\xBF"); }), 4500);
}

TEST_F(KruxExpand, LengthLimit)
{
    std::string p9999 = "/Root/" + std::string(9999 - 6, 'A');
    std::string p10000 = p9999 + "A";
    EXPECT_EQ(errof([&] { qev_krux_getnum(k, p9999.c_str()); }), 4506);
    EXPECT_EQ(errof([&] { qev_krux_getnum(k, p10000.c_str()); }), 4530);
    EXPECT_NE(msg().find("Path length exceeds 10000"), std::string::npos) << msg();
    /* the same through values */
    EXPECT_EQ(errof([&] { qev_krux_getnum(k, "%s", p9999.c_str()); }), 4506);
    EXPECT_EQ(errof([&] { qev_krux_getnum(k, "/Root/%s", p10000.c_str() + 6); }), 4530);
    EXPECT_EQ(errof([&] { qev_krux_getnum(k, "%s%s", p9999.c_str(), "A"); }), 4530);
    std::string big(100000, 'B');
    EXPECT_EQ(errof([&] { qev_krux_getnum(k, "/Root/%q%q", big.c_str(), big.c_str()); }), 4530);
}

TEST(KruxOneText, ManagedBindingExpansion)
{
    struct {
        const char *path;
        const char *value;
        const char *out;
    } cases[] = {
        {"%s", "pages[0]/width", "pages[0]/width"},
        {"/Root/%q", "a/b[1]#", "/Root/a#2fb#5b1#5d#23"},
        {"%s%s", "x", "x"},             /* one value only */
        {"objects[%d]", "7", "objects[]"}, /* no number to take */
        {"100%%", NULL, "100%"},
        {"end%", NULL, "end%"},
        {"\xEF\xBB\xBF%s", "\xEF\xBB\xBFkey", "key"},
        {NULL, "x", ""},
    };
    for (auto &c : cases) {
        char buf[KRUX_PATHBUF];
        size_t n = qev_krux_expand_onetext(buf, sizeof buf, c.path, c.value);
        EXPECT_STREQ(buf, c.out) << (c.path ? c.path : "(null)");
        EXPECT_EQ(n, strlen(c.out));
    }
    /* an overlong expansion fills the buffer, so that the query reports it */
    std::string big(20000, 'a');
    char buf[KRUX_PATHBUF];
    EXPECT_EQ(qev_krux_expand_onetext(buf, sizeof buf, "%s", big.c_str()), (size_t) 10000);
    EXPECT_EQ(strlen(buf), (size_t) 10000);
}

TEST_F(KruxExpand, TwentyStringRing)
{
    /* kruxids of a direct object grow on every request: 21 distinct texts */
    std::vector<const char *> texts;
    std::vector<std::string> copies;
    for (int i = 0; i < 21; i++) {
        const char *volatile s = NULL;
        ASSERT_EQ(QT_ERRNUM(core, s = qev_krux_getstr(k, "kruxid:/Root/Pages/Kids[0]/MediaBox")), 0);
        const char *t = s;
        texts.push_back(t);
        copies.push_back(t);
        if (i < 20) {
            for (int j = 0; j <= i; j++) EXPECT_EQ(std::string(texts[j]), copies[j]) << i << " " << j;
        }
    }
    /* the 21st result took the string of the first */
    EXPECT_EQ(texts[20], texts[0]);
    EXPECT_EQ(std::string(texts[0]), copies[20]);
    EXPECT_NE(copies[0], copies[20]);
    /* number requests take no string of the ring */
    const char *volatile first = NULL;
    ASSERT_EQ(QT_ERRNUM(core, first = qev_krux_getstr(k, "filename")), 0);
    for (int i = 0; i < 50; i++) num("pages[0]/width");
    EXPECT_STREQ(first, "mem.pdf");
}

/* ---- page labels ---- */

class KruxLabels : public KruxTest {};

struct LabelCase {
    const char *labels; /* the /PageLabels dictionary, "" none */
    int page;
    const char *text;
};

TEST_F(KruxLabels, Styles)
{
    const LabelCase cases[] = {
        {"", 0, "1"},
        {"", 6, "7"},
        {"<< /Nums [0 << /S /r /St 4 >>] >>", 0, "iv"},
        {"<< /Nums [0 << /S /r /St 4 >>] >>", 6, "x"},
        {"<< /Nums [0 << /P (pre-) >>] >>", 5, "pre-"},
        {"<< /Nums [0 << /S /A /St 27 >>] >>", 0, "AA"},
        {"<< /Nums [0 << /S /A /St 26 >>] >>", 0, "Z"},
        {"<< /Nums [0 << /S /a >>] >>", 2, "c"},
        {"<< /Nums [0 << /S /a /St 53 >>] >>", 0, "aaa"},
        {"<< /Nums [0 << /S /D /St 0 >>] >>", 3, "4"},
        {"<< /Nums [0 << /S /D /St 2.5 >>] >>", 3, "4"},
        {"<< /Nums [0 << /S /D /P 7 >>] >>", 3, "4"},
        {"<< /Nums [0 << /S /X >>] >>", 3, "4"},
        {"<< /Nums [2 << /S /R >>] >>", 0, "1"},
        {"<< /Nums [2 << /S /R >>] >>", 5, "6"},
        {"<< /Nums [0 << /S /D >> 3 << /S /R /St 450 >>] >>", 3, "LD"},
        {"<< /Nums [0 << /S /D >> 3 << /S /R /St 450 >>] >>", 2, "3"},
        {"<< /Nums [0 << /S /R /St 1999 >>] >>", 0, "MIM"},
        {"<< /Kids [50 0 R] >>", 1, "ii"},
    };
    struct {
        int v;
        const char *roman;
    } romans[] = {{4, "IV"},     {14, "XIV"},  {2024, "MMXXIV"}, {45, "VL"},  {49, "IL"},
                  {95, "VC"},    {99, "IC"},   {449, "CDIL"},    {450, "LD"}, {460, "LDX"},
                  {490, "XD"},   {499, "ID"},  {950, "LM"},      {994, "XMIV"}, {999, "IM"},
                  {1999, "MIM"}, {3, "III"},   {40, "XL"},       {90, "XC"},  {400, "CD"},
                  {900, "CM"},   {1000, "M"}};
    std::vector<LabelCase> all(std::begin(cases), std::end(cases));
    std::vector<std::string> dicts;
    for (auto &r : romans) dicts.push_back("<< /Nums [0 << /S /R /St " + std::to_string(r.v) + " >>] >>");
    for (size_t i = 0; i < dicts.size(); i++) all.push_back({dicts[i].c_str(), 0, romans[i].roman});
    for (const LabelCase &c : all) {
        zt::Pdf p;
        std::string kids;
        for (int i = 0; i < 8; i++) kids += std::to_string(10 + i) + " 0 R ";
        p.obj(1, std::string("<< /Type /Catalog /Pages 2 0 R") + (*c.labels ? " /PageLabels 40 0 R" : "") +
                     " >>");
        p.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count 8 /MediaBox [0 0 10 10] >>");
        for (int i = 0; i < 8; i++) p.obj(10 + i, "<< /Type /Page /Parent 2 0 R >>");
        if (*c.labels) p.obj(40, c.labels);
        p.obj(50, "<< /Nums [0 << /S /r >>] >>");
        p.finish_table();
        ASSERT_EQ(reload(p.data), 0);
        EXPECT_EQ(str("pages[" + std::to_string(c.page) + "]/label"), c.text) << c.labels << " page " << c.page;
    }
}

/* ---- bookmarks ---- */

class KruxOutline : public KruxTest {};

TEST_F(KruxOutline, LastTopLevelItemEndsSilently)
{
    zt::Pdf p;
    p.basic(" /Outlines 4 0 R");
    p.obj(4, "<< /Type /Outlines /First 5 0 R /Last 6 0 R >>");
    p.obj(5, "<< /Title (a) /Parent 4 0 R /Next 6 0 R /First 7 0 R >>");
    p.obj(6, "<< /Title (b) /Parent 4 0 R >>");
    p.obj(7, "<< /Title (a1) /Parent 5 0 R >>");
    p.finish_table();
    ASSERT_EQ(load(p.data), 0);
    std::string log = start_log();
    EXPECT_EQ(num("length:bookmarks"), 3);
    EXPECT_EQ(str("bookmarks[2]/Title"), "b");
    std::string text = stop_log(log);
    EXPECT_EQ(text.find("Warning message 451"), std::string::npos) << text;
}

struct OutlineCase {
    const char *items; /* objects 5, 6, 7 */
    int count;
    const char *warning;
};

TEST_F(KruxOutline, Warnings)
{
    const OutlineCase cases[] = {
        /* a top-level item whose parent is not the outline: 4511, items kept */
        {"5 0 obj << /Title (a) /Parent 6 0 R >> endobj 6 0 obj << /Title (x) >> endobj", 1,
         "4511"},
        /* an item pointing back to an earlier one: 4510, list emptied */
        {"5 0 obj << /Title (a) /Parent 4 0 R /Next 6 0 R >> endobj"
         " 6 0 obj << /Title (b) /Parent 4 0 R /Next 6 0 R >> endobj",
         0, "4510"},
        {"5 0 obj << /Title (a) /Parent 4 0 R /First 5 0 R >> endobj", 0, "4510"},
        /* /Next must be a reference: a syntax error, the list empty */
        {"5 0 obj << /Title (a) /Parent 4 0 R /Next 6 >> endobj", 0, "4348"},
    };
    for (const OutlineCase &c : cases) {
        zt::Pdf p;
        p.basic(" /Outlines 4 0 R");
        p.obj(4, "<< /Type /Outlines /First 5 0 R >>");
        /* objects written by hand: register their offsets */
        std::string items = c.items;
        size_t at = 0;
        while ((at = items.find(" 0 obj", at)) != std::string::npos) {
            size_t start = items.rfind(' ', at - 1);
            start = start == std::string::npos ? 0 : start + 1;
            int n = atoi(items.c_str() + start);
            p.entries[n] = zt::Pdf::Entry{1, p.pos() + (long long) start, 0};
            at += 6;
        }
        p.data += items + "\n";
        p.finish_table();
        ASSERT_EQ(reload(p.data), 0);
        std::string log = start_log();
        EXPECT_EQ(num("length:bookmarks"), c.count) << c.items;
        EXPECT_EQ(err, 0) << c.items;
        std::string text = stop_log(log);
        EXPECT_NE(text.find(std::string("Warning message ") + c.warning), std::string::npos)
            << c.items << "\n" << text;
    }
}

/* ---- fields ---- */

class KruxFields : public KruxTest {};

TEST_F(KruxFields, NamesLevelsAndSignatureOrder)
{
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 7 0 R 9 0 R 11 0 R 12 0 R"
             " 13 0 R 14 0 R 15 0 R] >> >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] /Annots [5 0 R 8 0 R 11 0 R] >>");
    p.obj(4, "<< /T (a) /Kids [5 0 R 6 0 R] /FT /Tx /DA (/Helv 0 Tf) /Q 2 /MaxLen 10 >>");
    p.obj(5, "<< /T (b) /Parent 4 0 R /Rect [0 0 1 1] >>");
    p.obj(6, "<< /Parent 4 0 R /Rect [0 0 1 1] >>");
    p.obj(7, "<< /Kids [8 0 R] /FT /Btn /Ff 65536 >>");
    p.obj(8, "<< /Parent 7 0 R /Rect [0 0 1 1] >>");
    p.obj(9, "<< /T (ch) /FT /Ch /Ff 131072 /PMD 1 >>");
    /* signatures: signed ends 250 and 150, one unsigned, one without a
     * usable byte range (not listed) */
    p.obj(11, "<< /T (s250) /FT /Sig /Rect [0 0 0 0] /V << /ByteRange [0 100 200 50] >> >>");
    p.obj(12, "<< /T (s150) /FT /Sig /Rect [0 0 0 0] /V << /ByteRange [0 100 120 30] /Type /DocTimeStamp >> >>");
    p.obj(13, "<< /T (unsigned) /FT /Sig /Rect [0 0 0 0] >>");
    p.obj(14, "<< /T (odd) /FT /Sig /Rect [0 0 0 0] /V << /ByteRange [0 100 200] >> >>");
    p.obj(15, "<< /T (bc) /FT /Tx /PMD << >> >>");
    p.finish_table();
    ASSERT_EQ(load(p.data), 0);
    struct {
        const char *path;
        const char *text;
    } cases[] = {
        {"length:fields", "11"},
        {"fields[0]/fullname", "a"},
        {"fields[1]/fullname", "a.b"},
        {"fields[1]/level", "1"},
        {"fields[1]/parent", "0"},
        {"fields[2]/fullname", "a#0"},
        {"fields[3]/fullname", "krux_artificial_#0"},
        {"fields[3]/type", "pushbutton"},
        {"fields[4]/fullname", "krux_artificial_#0"},
        {"fields[4]/type", "pushbutton"},
        {"fields[4]/exportvalue", "<error 4506>"},
        {"fields[5]/type", "combobox"},
        {"fields[0]/type", "textfield"},
        {"fields[10]/type", "barcode"},
        {"fields[1]/FT", "Tx"},
        {"fields[1]/Q", "2"},
        {"fields[1]/MaxLen", "10"},
        {"fields[1]/DA", "/Helv 0 Tf"},
        {"fields[1]/T", "b"},
        {"fields[1]/Parent/T", "a"},
        {"length:signaturefields", "3"},
        {"signaturefields[0]/fullname", "s150"},
        {"signaturefields[0]/sigtype", "doctimestamp"},
        {"signaturefields[1]/fullname", "s250"},
        {"signaturefields[1]/sigtype", "approval"},
        {"signaturefields[1]/cades", "false"},
        {"signaturefields[1]/fillablefields", "<error 4546>"},
        {"signaturefields[2]/fullname", "unsigned"},
        {"signaturefields[2]/sigtype", "none"},
        {"fields[6]/sigtype", "<error 4506>"},
        {"length:pages[0]/fields", "3"},
        {"pages[0]/fields[0]/fullname", "a.b"},
        {"pages[0]/fields[1]/fullname", "krux_artificial_#0"},
        {"pages[0]/fields[2]/field", "6"},
        {"signaturefields", "<error 4508>"},
    };
    for (auto &c : cases) EXPECT_EQ(str(c.path), c.text) << c.path;
}

}  // namespace

namespace {

/* ---- output intents ---- */

std::string xmp_pdfx(const char *version)
{
    return std::string("<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                       "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                       "<rdf:Description rdf:about=\"\" xmlns:pdfxid=\"http://www.npes.org/pdfx/ns/id/\">"
                       "<pdfxid:GTS_PDFXVersion>") +
           version + "</pdfxid:GTS_PDFXVersion></rdf:Description></rdf:RDF></x:xmpmeta>"
                     "<?xpacket end=\"w\"?>";
}

/* A document claiming the PDF/X version (none: no claim) with one output
 * intent (object 10) and the given further objects from 11 on. */
std::string intent_pdf(const char *pdfx, const std::string &intent,
                       const std::vector<std::string> &more = {}, const char *version = "1.7",
                       const std::string &page_extra = "")
{
    zt::Pdf p(version);
    p.obj(1, std::string("<< /Type /Catalog /Pages 2 0 R /OutputIntents [10 0 R]") +
                 (pdfx != NULL ? " /Metadata 5 0 R" : "") + " >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1]" + page_extra + " >>");
    if (pdfx != NULL) p.stream(5, " /Type /Metadata /Subtype /XML", xmp_pdfx(pdfx));
    p.obj(10, intent);
    for (size_t i = 0; i < more.size(); i++) {
        if (more[i].compare(0, 7, "stream:") == 0)
            p.stream(11 + (int) i, " /N 3", more[i].substr(7));
        else
            p.obj(11 + (int) i, more[i]);
    }
    p.finish_table();
    return p.data;
}

/* The object after the output intent: a dictionary and the word stream,
 * completed to an empty stream ("" nothing). */
std::vector<std::string> stream_after(const char *more)
{
    if (*more == 0) return {};
    return {std::string(more) + "\n\nendstream"};
}

struct OutprofCase {
    const char *pdfx;
    const char *intent;
    const char *more;
    int type;       /* profile type, or -error */
    int components;
};

class KruxOutputIntents : public KruxTest {};

TEST_F(KruxOutputIntents, ProfileTypes)
{
    const OutprofCase cases[] = {
        {"PDF/X-4", "<< /S /GTS_PDFX /OutputConditionIdentifier (CGATS TR 001) >>", "", 4, 0},
        {"PDF/X-4", "<< /S /GTS_PDFX >>", "", 1, 0},
        {NULL, "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", "<< /N 4 /Length 0 >> stream", 4, 0},
        {NULL, "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", "<< /N 1 /Length 0 >> stream", 2, 0},
        {NULL, "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", "<< /N 3 /Length 0 >> stream", 3, 0},
        {NULL, "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", "<< /N 5 /Length 0 >> stream", -4370, 0},
        {NULL, "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", "<< /Length 0 >> stream", -4366, 0},
        {"PDF/X-5n", "<< /S /GTS_PDFX /DestOutputProfileRef << /ProfileCS (6CLR) >> >>", "", 5, 6},
        {"PDF/X-5n", "<< /S /GTS_PDFX /DestOutputProfileRef << /ProfileCS (FCLR) >> >>", "", 5, 15},
        {"PDF/X-5n", "<< /S /GTS_PDFX /DestOutputProfileRef << /ProfileCS (GRAY) >> >>", "", 2, 1},
        {"PDF/X-6n", "<< /S /GTS_PDFX /DestOutputProfileRef << /ProfileCS (CMYK) >> >>", "", 4, 4},
        {"PDF/X-5n", "<< /S /GTS_PDFX /DestOutputProfileRef << /ProfileCS (XYZ ) >> >>", "", -4394, 0},
        {"PDF/X-5n", "<< /S /GTS_PDFX /DestOutputProfileRef << /ICCVersion <0420> >> >>", "", -4366, 0},
        {"PDF/X-5n", "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", "<< /N 4 /Length 0 >> stream", 1, 0},
    };
    for (const OutprofCase &c : cases) {
        ASSERT_EQ(reload(intent_pdf(c.pdfx, c.intent, stream_after(c.more))), 0);
        volatile int type = 0;
        int n = -1;
        int e = QT_ERRNUM(core, type = QEV_doc_outprof_type(q, k, &n));
        if (c.type < 0) {
            EXPECT_EQ(e, -c.type) << c.intent << " " << c.more;
        } else {
            EXPECT_EQ(e, 0) << c.intent << ": " << vkc_get_errmsg(core);
            EXPECT_EQ(type, c.type) << c.intent << " " << c.more;
            EXPECT_EQ(n, c.components) << c.intent;
        }
    }
}

class KruxIcc : public KruxTest {};

TEST_F(KruxIcc, ReferencedProfiles)
{
    ASSERT_EQ(load(intent_pdf("PDF/X-5n",
                              "<< /S /GTS_PDFX /DestOutputProfileRef << /ICCVersion <0420> /CheckSum "
                              "<AB0102030405060708090A0B0C0D0E0F> /ProfileCS (RGB) /ProfileName (Ref profile) >> >>")),
              0);
    EXPECT_EQ(num("length:iccprofiles"), 1);
    EXPECT_EQ(str("iccprofiles[0]/iccversion"), "4.2");
    EXPECT_EQ(str("iccprofiles[0]/profilecs"), "RGB ");
    EXPECT_EQ(str("iccprofiles[0]/profilename"), "Ref profile");
    EXPECT_EQ(str("iccprofiles[0]/checksum"), "AB0102030405060708090A0B0C0D0E0F");
    EXPECT_EQ(str("iccprofiles[0]/embedded"), "false");
    EXPECT_EQ(str("iccprofiles[0]/deviceclass"), "");
    EXPECT_EQ(num("/Root/OutputIntents[0]/DestOutputProfileRef/iccprofileid"), 0);
    EXPECT_EQ(str("/Root/OutputIntents[0]/DestOutputProfile/iccprofileid"), "<error 4506>");
    EXPECT_EQ(str("iccprofiles[1]/checksum"), "<error 4506>");
    EXPECT_EQ(str("iccprofiles[0]/other"), "<error 4506>");
    const unsigned char same[16] = {0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    unsigned char other[16];
    memcpy(other, same, 16);
    other[15] = 0;
    volatile int eq = -1, ne = -1;
    ASSERT_EQ(QT_ERRNUM(core, eq = qev_krux_iccp_x5n_oi_checksum_equal(k, same)), 0);
    ASSERT_EQ(QT_ERRNUM(core, ne = qev_krux_iccp_x5n_oi_checksum_equal(k, other)), 0);
    EXPECT_EQ(eq, 1);
    EXPECT_EQ(ne, 0);
}

TEST_F(KruxIcc, BrokenProfileKeepsARecordWithItsError)
{
    ASSERT_EQ(load(intent_pdf(NULL, "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", {"stream:not a profile"})), 0);
    EXPECT_EQ(num("length:iccprofiles"), 1);
    EXPECT_EQ(str("iccprofiles[0]/embedded"), "true");
    EXPECT_NE(str("iccprofiles[0]/errormessage").find("Error while parsing ICC profile"), std::string::npos)
        << str("iccprofiles[0]/errormessage");
    EXPECT_EQ(str("iccprofiles[0]/checksum"), std::string(32, '0'));
    EXPECT_EQ(num("/Root/OutputIntents[0]/DestOutputProfile/iccprofileid"), 0);
}

TEST_F(KruxIcc, PageLevelIntentsOnlyInPdf20)
{
    std::string profile;
    {
        std::ifstream in("/usr/share/color/icc/sRGB.icc", std::ios::binary);
        profile.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    if (profile.empty()) GTEST_SKIP() << "no sRGB profile installed";
    const std::string page = " /OutputIntents [<< /S /GTS_PDFX /DestOutputProfile 12 0 R >>]";
    std::vector<std::string> more = {"stream:" + profile, "stream:" + profile};
    ASSERT_EQ(load(intent_pdf(NULL, "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", more, "2.0", page)), 0);
    EXPECT_EQ(num("length:iccprofiles"), 1);
    EXPECT_EQ(num("pages[0]/OutputIntents[0]/DestOutputProfile/iccprofileid"), 0);
    EXPECT_EQ(str("type:pages[0]/OutputIntents[0]/DestOutputProfile"), "stream");

    ASSERT_EQ(reload(intent_pdf(NULL, "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", more, "1.7", page)), 0);
    EXPECT_EQ(num("length:iccprofiles"), 1);
    EXPECT_EQ(str("pages[0]/OutputIntents[0]/DestOutputProfile/iccprofileid"), "<error 4506>");
}

}  // namespace

namespace {

/* ---- binding and the further getters ---- */

static const vkc_optdef open_options[] = {
    {"kruxengines", VKC_OT_STRING, 0, 1, 1, 0.0, 65535.0, NULL},
    {NULL, (vkc_opttype) 0, 0, 0, 0, 0.0, 0.0, NULL},
};

TEST(KruxEngines, MaskFromOpenOption)
{
    vkc_core *core = qt_core_new();
    struct {
        const char *list;
        int found;
        int mask;
    } engines[] = {{"", 0, 255},
                   {"kruxengines={font=false}", 1, 251},
                   {"kruxengines={colorspace=false template=false}", 1, 126},
                   {"kruxengines={image}", 1, 255}};
    for (auto &e : engines) {
        int mask = 255, found = -1;
        ASSERT_EQ(QT_ERRNUM(core, {
                      vkc_resopt *list = vkc_parse_optionlist(core, e.list, open_options, 1);
                      found = qev_krux_parse_kruxengines_opt(core, list, &mask);
                      vkc_cleanup_optionlist(core, list);
                  }),
                  0);
        EXPECT_EQ(found, e.found) << e.list;
        EXPECT_EQ(mask, e.mask) << e.list;
    }
    vkc_delete_core(core);
}

/* A one-page document with extra catalog entries and trailer entries, and
 * the objects from 10 on. */
std::string bind_pdf(const std::string &catalog, const std::string &trailer = "",
                     const std::vector<std::string> &objs = {})
{
    zt::Pdf p;
    p.basic(catalog);
    for (size_t i = 0; i < objs.size(); i++) p.obj(10 + (int) i, objs[i]);
    p.finish_table(trailer);
    return p.data;
}

class KruxBinding : public KruxTest {};

/* Which mode a document binds in, and the refusals: password security
 * without a password (4534 full, 4536 restricted), certificate security
 * without a digital ID (4232 full, 4231 restricted), an unknown handler
 * (4538 but in minimum mode), dynamic XFA (4612 unless accepted). */
TEST_F(KruxBinding, ModesAndRefusals)
{
    const std::string id = " /ID [<0102030405060708090A0B0C0D0E0F10> <0102030405060708090A0B0C0D0E0F10>]";
    const std::string hex32(64, 'A');
    const std::string standard =
        bind_pdf("", " /Encrypt 10 0 R" + id,
                 {"<< /Filter /Standard /V 2 /R 3 /Length 128 /P -4 /O <" + hex32 + "> /U <" + hex32 + "> >>"});
    const std::string pubkey =
        bind_pdf("", " /Encrypt 10 0 R" + id,
                 {"<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s4 /V 2 /Length 128 /Recipients [<3000>] >>"});
    const std::string unknown = bind_pdf("", " /Encrypt 10 0 R" + id, {"<< /Filter /FooSec /V 1 /R 1 >>"});
    const std::string plain = bind_pdf("");
    const std::string xfa_static = bind_pdf(" /AcroForm << /Fields [] /XFA 10 0 R >>", "", {zt::stream_obj("", "<xdp/>")});
    const std::string xfa_dynamic =
        bind_pdf(" /AcroForm << /Fields [] /XFA [(a) 10 0 R] >> /NeedsRendering true", "", {zt::stream_obj("", "<xdp/>")});
    struct {
        const std::string *pdf;
        int mode;
        int accept;     /* acceptdynamicxfa */
        int shrug;      /* shrug requested */
        int errnum;     /* 0: binds */
        int bound;      /* the mode bound in */
        const char *text;
    } cases[] = {
        {&plain, KRUX_MODE_MINIMUM, 0, 0, 0, KRUX_MODE_FULL, ""},
        {&plain, KRUX_MODE_FULL, 0, 1, 0, KRUX_MODE_FULL, ""},
        {&standard, KRUX_MODE_MINIMUM, 0, 0, 0, KRUX_MODE_MINIMUM, ""},
        {&standard, KRUX_MODE_RESTRICTED, 0, 0, 4536,
         0, "Opening document 'mem.pdf' in restricted mode requires suitable user or master password"},
        {&standard, KRUX_MODE_FULL, 0, 0, 4534, 0,
         "Opening document 'mem.pdf' in full mode requires suitable master password"},
        {&standard, KRUX_MODE_FULL, 0, 1, 4534, 0, "requires suitable master password"},
        {&pubkey, KRUX_MODE_MINIMUM, 0, 0, 0, KRUX_MODE_MINIMUM, ""},
        {&pubkey, KRUX_MODE_RESTRICTED, 0, 0, 4231, 0,
         "Opening document 'mem.pdf' in restricted mode requires suitable digital ID"},
        {&pubkey, KRUX_MODE_FULL, 0, 0, 4232, 0,
         "Opening document 'mem.pdf' in full mode requires suitable digital ID and master permission"},
        {&unknown, KRUX_MODE_MINIMUM, 0, 0, 0, KRUX_MODE_MINIMUM, ""},
        {&unknown, KRUX_MODE_RESTRICTED, 0, 0, 4538, 0,
         "Document 'mem.pdf' is encrypted with an unsupported algorithm"},
        {&unknown, KRUX_MODE_FULL, 0, 0, 4538, 0, "unsupported algorithm"},
        {&xfa_static, KRUX_MODE_FULL, 0, 0, 0, KRUX_MODE_FULL, ""},
        {&xfa_dynamic, KRUX_MODE_FULL, 0, 0, 4612, 0,
         "Dynamic XFA form 'mem.pdf' cannot be opened without option 'acceptdynamicxfa=true'"},
        {&xfa_dynamic, KRUX_MODE_MINIMUM, 0, 0, 4612, 0, "Dynamic XFA form"},
        {&xfa_dynamic, KRUX_MODE_FULL, 1, 0, 0, KRUX_MODE_FULL, ""},
    };
    for (auto &c : cases) {
        qev_kruxctl ctl;
        qev_init_kruxctl(&ctl);
        ctl.acceptdynamicxfa = c.accept;
        ctl.shrug_requested = c.shrug;
        ctl.shrug = c.shrug;
        int e = reload(*c.pdf, c.mode, &ctl);
        SCOPED_TRACE(std::string(c.text) + " mode " + std::to_string(c.mode));
        EXPECT_EQ(e, c.errnum) << msg();
        if (c.errnum != 0) {
            EXPECT_NE(msg().find(c.text), std::string::npos) << msg();
            continue;
        }
        EXPECT_EQ(num("kruxmode"), c.bound);
        EXPECT_EQ(str("shrug"), "false");
        if (c.bound == KRUX_MODE_MINIMUM) {
            /* document facts only */
            EXPECT_EQ(str("filename"), "mem.pdf");
            EXPECT_EQ(str("/Root/Type"), "<error 4520>");
            EXPECT_NE(msg().find("Can't retrieve object '/Root/Type' in minimum mode"), std::string::npos) << msg();
        }
    }
}

class KruxGetters : public KruxTest {};

TEST_F(KruxGetters, ArraysLockedAndOriginalStrings)
{
    ASSERT_EQ(load(small_pdf(" /Box [1 2.5 3 4] /Mixed [1 (x) 3] /Name (caf\\351)")), 0);
    double v[4] = {0, 0, 0, 0};
    volatile int r = -1;
    ASSERT_EQ(QT_ERRNUM(core, r = qev_krux_getnum_array(k, 4, v, "/Root/%s", "Box")), 0);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(v[1], 2.5);
    EXPECT_EQ(v[3], 4);
    ASSERT_EQ(QT_ERRNUM(core, r = qev_krux_getnum_array(k, 3, v, "/Root/Mixed")), 0);
    EXPECT_EQ(r, 0);
    ASSERT_EQ(QT_ERRNUM(core, r = qev_krux_getnum_array(k, 4, v, "/Root/Box/Nothing")), 0);
    EXPECT_EQ(r, 0);
    ASSERT_EQ(QT_ERRNUM(core, r = qev_krux_getnum_array(k, 1, v, "/Root/Type")), 0);
    EXPECT_EQ(r, 0);
    ASSERT_EQ(QT_ERRNUM(core, r = qev_krux_getnum_array(k, 9, v, "/Root/Box")), 0);
    EXPECT_EQ(r, 0);

    /* a type: query and the locked getters on the object it reached */
    EXPECT_EQ(str("type:/Root/Pages/Count"), "number");
    volatile double n = 0;
    ASSERT_EQ(QT_ERRNUM(core, n = qev_krux_get_locked_num(k, NULL, "")), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(str("type:/Root/Type"), "name");
    const char *volatile s = NULL;
    ASSERT_EQ(QT_ERRNUM(core, s = qev_krux_get_locked_str(k, NULL, "")), 0);
    EXPECT_STREQ(s, "Catalog");
    EXPECT_EQ(QT_ERRNUM(core, qev_krux_get_locked_num(k, NULL, "")), 4512);

    /* the original string conversion, and back */
    ASSERT_EQ(QT_ERRNUM(core, s = qev_krux_getstr_orig(k, "/Root/Name")), 0);
    EXPECT_EQ(q->strconv_flags, 0);
    EXPECT_EQ(str("/Root/Name"), "caf\xC3\xA9");

    /* objects[n] with a rest, and the reader positioned by go_object */
    EXPECT_EQ(num("objects[3]/MediaBox[2]"), 612);
    EXPECT_EQ(str("objects[3]MediaBox"), "<error 4506>");
    volatile int t = 0;
    ASSERT_EQ(QT_ERRNUM(core, t = qev_krux_go_object(k, "/Type", 1)), 0);
    EXPECT_EQ(t, QEV_T_NAME);
    ASSERT_EQ(QT_ERRNUM(core, t = qev_krux_go_object(k, "[0]", 3)), 0);
    EXPECT_EQ(t, QEV_T_NAME);
    ASSERT_EQ(QT_ERRNUM(core, t = qev_krux_go_object(k, "/Nothing", 1)), 0);
    EXPECT_EQ(t, QEV_T_NULL);
    ASSERT_EQ(QT_ERRNUM(core, t = qev_krux_go_object(k, NULL, 999)), 0);
    EXPECT_EQ(t, QEV_T_NULL);
    EXPECT_STREQ(qev_krux_get_type_str(KRUX_T_FSTREAM), "fstream");
    EXPECT_STREQ(qev_krux_get_type_str(KRUX_T_CONTENTS), "stream");
    EXPECT_STREQ(qev_krux_get_type_str(KRUX_T_COUNT), "number");
}

TEST_F(KruxGetters, TaggedAndUsageRights)
{
    ASSERT_EQ(load(small_pdf(" /MarkInfo << /Marked true >> /Perms << /UR3 << >> >>")), 0);
    EXPECT_EQ(str("tagged"), "true");
    EXPECT_EQ(str("usagerights"), "true");
    ASSERT_EQ(reload(small_pdf(" /StructTreeRoot << /K [8 0 R] >>")), 0);
    EXPECT_EQ(str("tagged"), "true");
    EXPECT_EQ(str("usagerights"), "false");
    ASSERT_EQ(reload(small_pdf(" /StructTreeRoot << /K [] >> /MarkInfo << /Marked false >>")), 0);
    EXPECT_EQ(str("tagged"), "false");
}

}  // namespace

namespace {

/* The reader's placement check with the profile facts of the query
 * engine: no output intent (4604), incompatible profile types (4606), a
 * PDF/X-5n reference to another profile (4615). */
TEST_F(KruxOutputIntents, PlacementDecisions)
{
    const unsigned char sum[16] = {0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const unsigned char other[16] = {1};
    struct {
        const char *pdfx;
        const char *intent;
        const char *more;
        int outpdfx;
        int outprof;
        const unsigned char *ncolorant;
        int ok;
        const char *text;
    } cases[] = {
        {"PDF/X-4", "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", "<< /N 4 /Length 0 >> stream", QEV_PDFX_4, 4,
         NULL, 1, ""},
        {"PDF/X-4", "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", "<< /N 4 /Length 0 >> stream", QEV_PDFX_4, 3,
         NULL, 0, "incompatible output intents"},
        {"PDF/X-4", "<< /S /GTS_PDFX >>", "", QEV_PDFX_4, 4, NULL, 0, "(no output intent specified)"},
        {"PDF/X-5n", "<< /S /GTS_PDFX /DestOutputProfileRef << /ProfileCS (6CLR) /CheckSum <AB0102030405060708090A0B0C0D0E0F> >> >>",
         "", QEV_PDFX_5N, 5, sum, 1, ""},
        {"PDF/X-5n", "<< /S /GTS_PDFX /DestOutputProfileRef << /ProfileCS (6CLR) /CheckSum <AB0102030405060708090A0B0C0D0E0F> >> >>",
         "", QEV_PDFX_5N, 5, other, 0, "has different output intent"},
        /* a named condition without a profile counts as CMYK */
        {"PDF/X-4", "<< /S /GTS_PDFX /OutputConditionIdentifier (FOGRA39) >>", "", QEV_PDFX_4, 4, NULL, 1, ""},
        {"PDF/X-4", "<< /S /GTS_PDFX /OutputConditionIdentifier (FOGRA39) >>", "", QEV_PDFX_4, 3, NULL, 0,
         "(incompatible output intents: input ICC profile type: CMYK, output ICC profile type: RGB)"},
        {"PDF/X-4", "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", "<< /N 1 /Length 0 >> stream", QEV_PDFX_4, 4,
         NULL, 0, "input ICC profile type: grayscale, output ICC profile type: CMYK"},
        /* a PDF/X-5n input that references no profile has no output intent */
        {"PDF/X-5n", "<< /S /GTS_PDFX /DestOutputProfile 11 0 R >>", "<< /N 4 /Length 0 >> stream", QEV_PDFX_5N, 5,
         sum, 0, "(no output intent specified)"},
        /* the output has none: 4603; the output's is unknown: no check */
        {"PDF/X-4", "<< /S /GTS_PDFX >>", "", QEV_PDFX_4, 1, NULL, 0,
         "(no output intent specified for PDF/X-4 output document)"},
        {"PDF/X-4", "<< /S /GTS_PDFX >>", "", QEV_PDFX_4, 0, NULL, 1, ""},
        /* every refusal follows the page prefix */
        {"PDF/X-4", "<< /S /GTS_PDFX >>", "", QEV_PDFX_4, 4, NULL, 0,
         "Can't import page 1 of PDF/X document 'mem.pdf' (no output intent specified)"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(reload(intent_pdf(c.pdfx, c.intent, stream_after(c.more))), 0);
        qev_outsettings s;
        memset(&s, 0, sizeof s);
        s.version = 170;
        s.pdfx = c.outpdfx;
        s.proftype = c.outprof;
        s.ncolorant = c.ncolorant;
        volatile int ok = -1;
        ASSERT_EQ(QT_ERRNUM(core, ok = qev_check_consistency(q, k, 1, NULL, &s)), 0) << vkc_get_errmsg(core);
        EXPECT_EQ(ok, c.ok) << c.intent << " " << vkc_get_errmsg(core);
        if (!c.ok) {
            EXPECT_NE(std::string(vkc_get_errmsg(core)).find(c.text), std::string::npos) << vkc_get_errmsg(core);
        }
    }
}


/* A file whose containers hold every kind of element: arrays with null,
 * direct and indirect elements, dictionaries with null values, a key named
 * twice (each entry counts for an index as the file writes it) and nested
 * containers; in a plain file or in an object stream.  The page and its
 * blocks count null entries too, as their pseudo arrays do. */
static std::string elements_file(bool objstm, int n = 24)
{
    std::string annots, fonts, mixed, dict, blocks;
    for (int i = 0; i < n; i++) {
        std::string x = std::to_string(i);
        annots += i % 7 == 3   ? "null "
                  : i % 5 == 2 ? "<< /Type /Annot /Subtype /Text /Rect [0 0 1 1] /NM (d" + x + ") >> "
                               : std::to_string(40 + i) + " 0 R ";
        fonts += "/F" + std::to_string(i % 17) + " " + std::to_string(70 + i) + " 0 R ";
        if (i % 6 == 1) fonts += "/Gone" + x + " null ";
        mixed += i % 4 == 0 ? x + " " : i % 4 == 1 ? "(s" + x + ") " : i % 4 == 2 ? "[/N" + x + " " + x + "] " : "null ";
        dict += "/K" + std::to_string(i % 9) + (i % 5 == 4 ? " null " : " [(v" + x + ") << /D " + x + " >>] ");
        blocks += "/B" + std::to_string(i % 11) + (i % 6 == 5 ? " null " : " << /Rect [0 " + x + " 9 9] >> ");
    }
    std::vector<std::pair<int, std::string>> objs = {
        {1, "<< /Type /Catalog /Pages 2 0 R /Extra 11 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Annots [" + annots + "] /Resources << /Font << " +
                fonts + ">> >> /Nothing null /Rotate 90 /Nothing null /PieceInfo << /Dravik << /Private << /Blocks << " +
                blocks + ">> >> >> >> >>"},
        {10, "[" + mixed + "]"},
        {11, "<< " + dict + ">>"},
        {12, "<< /List 10 0 R /Map 11 0 R >>"},
    };
    for (int i = 0; i < n; i++) {
        std::string x = std::to_string(i);
        objs.push_back({40 + i, "<< /Type /Annot /Subtype /Link /Rect [0 0 1 1] /NM (a" + x + ") >>"});
        objs.push_back({70 + i, "<< /Type /Font /Subtype /Type1 /BaseFont /Name" + x + " >>"});
    }
    return objects_file(objs, objstm);
}

class KruxElements : public KruxTest {
  protected:
    /* The type and text of an answer (numbers as numbers, containers by
     * their length), an error by its number. */
    std::string answer(const std::string &path)
    {
        std::string t = str("type:" + path);
        if (t == "number") return t + " " + std::to_string(num(path));
        if (t == "array" || t == "dict") return t + " " + std::to_string(num("length:" + path));
        return t + " " + str(path);
    }
    /* A path with its "%" replaced by i. */
    static std::string at(const char *path, int i)
    {
        std::string s = path;
        return s.replace(s.find('%'), 1, std::to_string(i));
    }
    /* The answer of each path at each index below count, each asked in a
     * fresh context: the answers of path r at r * count on. */
    std::vector<std::string> answers_alone(const std::string &file, const std::vector<const char *> &paths, int count)
    {
        std::vector<std::string> alone;
        for (const char *path : paths)
            for (int i = 0; i < count; i++) {
                EXPECT_EQ(reload(file), 0);
                alone.push_back(answer(at(path, i)));
            }
        return alone;
    }
    /* Asks every path at every index forward, backward and in an order
     * shuffled by seed, one container after another and every container at
     * each step, each in one context, and compares with the answers alone. */
    void answers_in_any_order(const std::string &file, const std::vector<const char *> &paths, int count,
                              const std::vector<std::string> &alone, unsigned seed)
    {
        std::vector<int> forward(count), backward(count), random(count);
        for (int i = 0; i < count; i++) forward[i] = backward[count - 1 - i] = random[i] = i;
        std::shuffle(random.begin(), random.end(), std::mt19937(seed));
        const std::pair<const char *, std::vector<int>> orders[] = {
            {"forward", forward}, {"backward", backward}, {"random", random}};
        for (const auto &order : orders) {
            SCOPED_TRACE(order.first);
            ASSERT_EQ(reload(file), 0);
            for (size_t r = 0; r < paths.size(); r++)
                for (int i : order.second) EXPECT_EQ(answer(at(paths[r], i)), alone[r * count + i]) << at(paths[r], i);
            ASSERT_EQ(reload(file), 0);
            for (int i : order.second)
                for (size_t r = 0; r < paths.size(); r++)
                    EXPECT_EQ(answer(at(paths[r], i)), alone[r * count + i]) << at(paths[r], i);
        }
    }
};

/* Elements of arrays and dictionaries answer the same whether a host asks
 * them forward, backward or at random, one container after another or all
 * interleaved, as each answers on its own in a fresh context: through the
 * annots list, PDF paths from the page, from an object and from the
 * trailer, entry keys and values (null entries left out, a key named twice
 * counted at each of its entries), the page's own entries and its blocks
 * (null entries counted), and one index past the end. */
TEST_F(KruxElements, AnyOrderAnswersAsEachAlone)
{
    const std::vector<const char *> paths = {
        "pages[0]/annots[%]/NM",        "pages[0]/Annots[%]",      "pages[0]/Annots[%]/NM",
        "pages[0]/Resources/Font[%].key", "pages[0]/Resources/Font[%]/BaseFont", "objects[10][%]",
        "objects[10][%][0]",            "objects[11][%].key",      "objects[11][%][0]",
        "objects[11][%].val[1]/D",      "objects[12]/List[%]",     "objects[12]/Map[%].key",
        "/Root/Extra[%].key",           "/Root/Extra[%][1]/D",     "pages[0][%].key",
        "pages[0][%]",                  "pages[0]/blocks[%].key",  "pages[0]/blocks[%]/rect[1]",
    };
    const int count = 26; /* the longest container's elements and one more */
    for (int objstm = 0; objstm < 2; objstm++) {
        SCOPED_TRACE(objstm ? "object stream" : "plain file");
        const std::string file = elements_file(objstm);
        const std::vector<std::string> alone = answers_alone(file, paths, count);
        /* the element that a key named twice names by index is its own */
        EXPECT_EQ(alone[3 * count + 0], "name F0");
        EXPECT_EQ(alone[3 * count + 17], "name F0");
        EXPECT_EQ(alone[4 * count + 17], "name Name17");
        answers_in_any_order(file, paths, count, alone, 7);
    }
}

/* Containers longer than the stretches whose places a cursor keeps (one
 * place every 64 elements): elements asked forward, backward, at random
 * and through two paths that share a container at each step answer as
 * each does in a fresh context, on both sides of every stretch's start. */
TEST_F(KruxElements, LongContainersAnswerAsEachAlone)
{
    const std::vector<const char *> paths = {
        "pages[0]/Annots[%]/NM", "pages[0]/annots[%]/NM", "objects[10][%]", "/Root/Extra[%].key",
        "objects[11][%].val[1]/D", "pages[0]/blocks[%].key", "pages[0]/Resources/Font[%].key",
    };
    const int count = 180; /* the fonts hold 175 entries */
    for (int objstm = 0; objstm < 2; objstm++) {
        SCOPED_TRACE(objstm ? "object stream" : "plain file");
        const std::string file = elements_file(objstm, 150);
        const std::vector<std::string> alone = answers_alone(file, paths, count);
        EXPECT_EQ(alone[2 * count + 146], "array 2.000000");
        EXPECT_EQ(alone[2 * count + 150], "null <error 4506>");
        answers_in_any_order(file, paths, count, alone, 11);
    }
}

/* A dictionary of some 300 entries asked for its keys by name (the
 * cursors index it from its second lookup on) answers as the reader's
 * lookup reads it: the last entry of a key that has a value, whatever an
 * earlier one held (a string, a number in the same block); an entry that
 * is null, names a null object or a missing one counts as absent, so the
 * entry before it answers; a reference is followed; names with #-escapes
 * in the file or in the path are compared by their bytes; keys absent, or
 * only null, give no object.  Each key asked first in a fresh context (the
 * reader alone) and then every key in one context, in three orders,
 * interleaved with a second large dictionary; links whose destinations
 * are names of a large /Dests dictionary find their pages the same way. */
TEST_F(KruxElements, KeysByNameAnswerTheLastEntryWithAValue)
{
    const int n = 200;
    std::vector<std::pair<std::string, std::string>> early, body, late;
    std::map<std::string, std::string> expect; /* key asked: "type value" */
    std::vector<std::pair<int, std::string>> objs = {
        {1, "<< /Type /Catalog /Pages 2 0 R /Names 13 0 R /Other 14 0 R /Dests 15 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Annots 16 0 R >>"},
        {4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] >>"},
        {99, "null"},
    };
    for (int i = 0; i < n; i++) {
        std::string k = "N" + std::to_string(i), x = std::to_string(i);
        std::string e = "number " + x;
        if (i % 20 == 1) {
            body.push_back({k, "null"});
            e = "null";
        } else if (i % 25 == 4) {
            body.push_back({k, std::to_string(300 + i) + " 0 R"});
            objs.push_back({300 + i, std::to_string(1000 + i)});
            e = "number " + std::to_string(1000 + i);
        } else if (i % 30 == 0) {
            body.push_back({k, "1000"});
            body.push_back({k, x});
        } else {
            body.push_back({k, x});
        }
        if (i % 10 == 3) early.push_back({k, "(early" + x + ")"});
        if (i % 10 == 5) late.push_back({k, "null"});
        if (i % 10 == 7) late.push_back({k, "99 0 R"});
        if (i % 10 == 9) late.push_back({k, "500 0 R"});
        if (i % 10 == 6) late.push_back({k, "[" + x + "]"}), e = "array 1";
        expect[k] = e;
    }
    early.push_back({"A#20B", "1"});
    late.push_back({"C#2fD", "2"});
    late.push_back({"E#46", "3"});
    expect["A#20B"] = "number 1";
    expect["C#2fD"] = "number 2";
    expect["E#46"] = "number 3";
    expect["EF"] = "number 3";
    expect["A B"] = "number 1"; /* the blank of A#20B, written plainly in the path */
    for (int i = 0; i < 20; i++) expect["Missing" + std::to_string(i)] = "null";
    std::string dict = "<<", other = "<<";
    for (auto *part : {&early, &body, &late})
        for (auto &e : *part) dict += " /" + e.first + " " + e.second;
    dict += " >>";
    for (int i = 0; i < 100; i++) other += " /N" + std::to_string(i) + " (o" + std::to_string(i) + ")";
    other += " >>";
    /* named destinations, read by the links of the first page */
    std::string dests = "<<", links = "[";
    for (int i = 0; i < 100; i++) {
        dests += " /D" + std::to_string(i) + (i % 9 == 2 ? " null" : i % 2 ? " [4 0 R /Fit]" : " [3 0 R /Fit]");
        links += " << /Type /Annot /Subtype /Link /Rect [0 0 1 1] /Dest /D" + std::to_string(i) + " >>";
    }
    objs.push_back({13, dict});
    objs.push_back({14, other});
    objs.push_back({15, dests + " >>"});
    objs.push_back({16, links + " << /Type /Annot /Subtype /Link /Rect [0 0 1 1] /Dest /D100 >> ]"});
    auto answer1 = [this](const std::string &path) {
        std::string t = str("type:" + path);
        if (t == "number") return t + " " + std::to_string((int) num(path));
        if (t == "array") return t + " " + std::to_string((int) num("length:" + path));
        return t;
    };
    std::vector<std::string> keys;
    for (auto &e : expect) keys.push_back(e.first);
    for (int objstm = 0; objstm < 2; objstm++) {
        SCOPED_TRACE(objstm ? "object stream" : "plain file");
        const std::string file = objects_file(objs, objstm);
        for (const std::string &key : keys) {
            ASSERT_EQ(reload(file), 0);
            EXPECT_EQ(str("type:/Root/Names/" + key), expect[key].substr(0, expect[key].find(' '))) << key;
        }
        std::vector<std::string> random = keys, backward(keys.rbegin(), keys.rend());
        std::shuffle(random.begin(), random.end(), std::mt19937(5));
        for (const auto *order : {&keys, &backward, &random}) {
            ASSERT_EQ(reload(file), 0);
            for (const std::string &key : *order) {
                EXPECT_EQ(answer1("/Root/Names/" + key), expect[key]) << key;
                if (key[0] == 'N' && key.size() <= 3)
                    EXPECT_EQ(str("/Root/Other/" + key), "o" + key.substr(1)) << key;
            }
            for (int i = 0; i <= 100; i++)
                EXPECT_EQ(num("pages[0]/annots[" + std::to_string(i) + "]/destpage"),
                          i == 100 || i % 9 == 2 ? -1 : i % 2 ? 2 : 1) << i;
        }
    }
}

/* Names that the hash the name index used to take (FNV-1a, its high bits
 * scaled to the slots) sends to the first eighth of the slots of the index
 * of a dictionary of n keys: together they fill one run. */
std::vector<std::string> names_in_one_run(size_t n)
{
    const uint64_t nslots = n + n / 4 + 1;
    std::vector<std::string> r;
    for (uint64_t i = 0; r.size() < n; i++) {
        std::string key = "k" + std::to_string(i);
        uint64_t h = 0xCBF29CE484222325ULL;
        for (unsigned char c : key) h = (h ^ c) * 0x100000001B3ULL;
        h ^= h >> 29;
        if (((h >> 32) * nslots >> 32) < nslots / 8) r.push_back(key);
    }
    return r;
}

/* A file chooses the names of its keys: names that would share one run of
 * a name index's slots spread over them all the same, so entering every
 * key and asking each by name steps through a few slots per key (the run
 * would take some n / 2 each), and each key answers its own value; the
 * same for the dictionary of the shared case file. */
TEST_F(KruxElements, KeyNamesChosenToShareSlots)
{
    struct Dict {
        std::string file;
        std::vector<std::pair<std::string, int>> keys;
    };
    std::vector<Dict> dicts(1);
    const std::vector<std::string> names = names_in_one_run(4000);
    std::string body = "<<";
    for (size_t i = 0; i < names.size(); i++) {
        dicts[0].keys.push_back({names[i], (int) i});
        body += "/" + names[i] + " " + std::to_string(i) + " ";
    }
    dicts[0].file = objects_file({{1, "<< /Type /Catalog /Pages 2 0 R /D 4 0 R >>"},
                                  {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                  {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] >>"},
                                  {4, body + ">>"}},
                                 false);
    const std::string shared = ZORV_SOURCE_DIR "/../shared/cases/query/colliding-key-names-16000.pdf";
    std::ifstream in(shared, std::ios::binary);
    if (in) {
        Dict d;
        d.file.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        /* its keys /k... each with a one-digit number */
        const std::regex entry("/(k[0-9a-f]+) ([0-9])");
        for (std::sregex_iterator it(d.file.begin(), d.file.end(), entry), end; it != end; ++it)
            d.keys.push_back({(*it)[1].str(), std::stoi((*it)[2].str())});
        EXPECT_EQ(d.keys.size(), 16000u);
        dicts.push_back(d);
    } else {
        printf("[ skipped ] shared case file absent: %s\n", shared.c_str());
    }
    for (const Dict &d : dicts) {
        SCOPED_TRACE(d.keys.size());
        ASSERT_EQ(reload(d.file), 0);
        for (const auto &key : d.keys) {
            ASSERT_EQ(num("/Root/D/" + key.first), key.second) << key.first;
        }
        EXPECT_EQ(str("type:/Root/D/k"), "null");
        /* each key entered once and asked once (the first by the reader) */
        const int64_t probes = qev_krux_name_probes(k), ops = (int64_t) (2 * d.keys.size());
        EXPECT_GE(probes, ops - 1);
        EXPECT_LE(probes, 8 * ops);
    }
}

}  // namespace

namespace {

/* Dictionaries damaged in two ways, each small (the reader's lookup) and
 * of 64 entries or more (the name index from the second lookup on): keys
 * holding a NUL byte (#00 at the start, inside, at the end) among a key
 * that is the bytes before the NUL and one that writes "#00" as text; and
 * dictionaries whose last key has no value, nested at several levels and
 * at the top of an object. */
std::string damaged_dicts_file(int n)
{
    std::string pad, tail;
    for (int i = 0; i < n; i++) pad += " /p" + std::to_string(i) + " " + std::to_string(i);
    for (int i = 0; i < n; i++) tail += " /t" + std::to_string(i) + " " + std::to_string(100 + i);
    std::vector<std::pair<int, std::string>> objs = {
        {1, "<< /Type /Catalog /Pages 2 0 R /Nul 10 0 R /Nest 11 0 R /Top 12 0 R /Empty 13 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] >>"},
        {10, "<<" + pad + " /X#00Y 5 /X 7 /X#2300Y 9 /#00A 6 /B#00 8 /B 4 /Kids#00 [3 0 R]" + tail + " /After 1 >>"},
        {11, "<< /Big <<" + pad + " /Z >> /Next 5 /p1 333 /Tail (t) /L1 << /L2 << /a 1 /Deep >> /Mid >> /S (>> /q 1) "
             "/Sub << /q [1 2] /R >> /Last 2 >>"},
        {12, "<<" + pad + " /A 1 /B >>"},
        {13, "<< / 4 /A 1 / >>"},
    };
    return objects_file(objs, false);
}

}  // namespace

/* Each key of those dictionaries answers its value as qpdf and mutool read
 * it: a key holding a NUL byte is the whole name (asked with #00 in the
 * path), neither the shorter key before the NUL nor the key that writes
 * #00 as text, and every key after it answers; a key without a value
 * answers null and ends its dictionary there, so no key of the dictionary
 * around it answers inside, and counts, indexes and .key agree.  Each
 * path asked alone in a fresh context, then all in one context twice, in
 * two orders (the second round through the name index). */
TEST_F(KruxElements, DamagedDictionariesAnswerTheirKeys)
{
    for (int n : {3, 80}) {
        SCOPED_TRACE("entries " + std::to_string(n));
        const std::string N = std::to_string(n);
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"/Root/Nul/X#00Y", "number 5"},
            {"/Root/Nul/X", "number 7"},
            {"/Root/Nul/X#2300Y", "number 9"},
            {"/Root/Nul/#00A", "number 6"},
            {"/Root/Nul/A", "null"},
            {"/Root/Nul/B#00", "number 8"},
            {"/Root/Nul/B", "number 4"},
            {"/Root/Nul/Kids", "null"},
            {"/Root/Nul/Kids#00", "array 1"},
            {"/Root/Nul/X#00", "null"},
            {"/Root/Nul/t0", "number 100"},
            {"/Root/Nul/After", "number 1"},
            {"/Root/Nul/p2", "number 2"},
            {"length:/Root/Nul", "prefix " + std::to_string(2 * n + 8)},
            {"/Root/Nul[" + std::to_string(n) + "].key", "name X#00Y"},
            {"/Root/Nul[" + std::to_string(n) + "]", "number 5"},
            {"/Root/Nest/Big/Z", "null"},
            {"/Root/Nest/Big/Next", "null"},
            {"/Root/Nest/Big/Tail", "null"},
            {"/Root/Nest/Big/p1", "number 1"},
            {"/Root/Nest/Big/p" + std::to_string(n - 1), "number " + std::to_string(n - 1)},
            {"length:/Root/Nest/Big", "prefix " + N},
            {"/Root/Nest/Big[" + N + "]", "null"},
            {"/Root/Nest/Big[" + std::to_string(n - 1) + "].key", "name p" + std::to_string(n - 1)},
            {"/Root/Nest/Next", "number 5"},
            {"/Root/Nest/p1", "number 333"},
            {"/Root/Nest/Tail", "string t"},
            {"/Root/Nest/L1/L2/a", "number 1"},
            {"/Root/Nest/L1/L2/Deep", "null"},
            {"/Root/Nest/L1/Mid", "null"},
            {"/Root/Nest/L1/Next", "null"},
            {"length:/Root/Nest/L1", "prefix 1"},
            {"length:/Root/Nest/L1/L2", "prefix 1"},
            {"/Root/Nest/S", "string >> /q 1"},
            {"/Root/Nest/q", "null"},
            {"/Root/Nest/Sub/R", "null"},
            {"/Root/Nest/Sub/Last", "null"},
            {"length:/Root/Nest/Sub", "prefix 1"},
            {"/Root/Nest/Last", "number 2"},
            {"length:/Root/Nest", "prefix 8"},
            {"/Root/Nest[7].key", "name Last"},
            {"/Root/Top/A", "number 1"},
            {"/Root/Top/B", "null"},
            {"length:/Root/Top", "prefix " + std::to_string(n + 1)},
            {"/Root/Top[" + N + "].key", "name A"},
            {"/Root/Top[" + std::to_string(n + 1) + "]", "null"},
            {"objects[12]/A", "number 1"},
            {"/Root/Empty/A", "number 1"},
            {"/Root/Empty[0]", "number 4"},
            {"length:/Root/Empty", "prefix 2"},
        };
        auto answer1 = [this](const std::string &path) {
            if (path.compare(0, 7, "length:") == 0) return "prefix " + std::to_string((int) num(path));
            std::string t = str("type:" + path);
            if (t == "number") return t + " " + std::to_string((int) num(path));
            if (t == "array" || t == "dict") return t + " " + std::to_string((int) num("length:" + path));
            if (t == "null") return t;
            return t + " " + str(path);
        };
        const std::string file = damaged_dicts_file(n);
        for (auto &c : cases) {
            ASSERT_EQ(reload(file), 0);
            EXPECT_EQ(answer1(c.first), c.second) << c.first;
        }
        ASSERT_EQ(reload(file), 0);
        for (int round = 0; round < 2; round++)
            for (size_t i = 0; i < cases.size(); i++) {
                auto &c = cases[round ? cases.size() - 1 - i : i];
                EXPECT_EQ(answer1(c.first), c.second) << c.first << " round " << round;
            }
    }
}

/* The two shared case files of such dictionaries: every key of the first
 * answers as qpdf reads it (the last entry of /A with a value, the keys
 * after /Q#00 and /X#00Y included), and the keys holding NUL as mutool
 * reads them; in the second, the nested dictionary ends at its own ">>"
 * (/Big/Next null, qpdf's answer) and the outer keys answer their values;
 * in the third, the page's last key has no value and is no entry of the
 * page record, as it is none of the same dictionary read by path (qpdf
 * reads four entries).
 * Each key asked in a fresh context, then all of them twice in one (the
 * second time through the name index). */
TEST_F(KruxElements, DamagedDictionaryCaseFiles)
{
    const std::string dir = ZORV_SOURCE_DIR "/../shared/cases/query/";
    std::vector<std::pair<std::string, std::string>> nul = {
        {"/Root/Big/A", "1002"},       {"/Root/Big/X", "7"},        {"/Root/Big/Kids", "15"},
        {"/Root/Big/Contents", "13"},  {"/Root/Big/AB", "2"},       {"/Root/Big/ABC", "3"},
        {"/Root/Big/Type", "Test"},    {"/Root/Big/#E9t#E9", "11"}, {"/Root/Big/X#00Y", "5"},
        {"/Root/Big/Q#00", "9"},       {"/Root/Big/Q", "<error 4506>"},
    };
    for (int i = 0; i < 80; i++) nul.push_back({"/Root/Big/k" + std::to_string(i), std::to_string(i)});
    const std::vector<std::pair<std::string, std::string>> nested = {
        {"objects[5]/Big/Next", "<error 4506>"}, {"objects[5]/Big/Tail", "<error 4506>"},
        {"objects[5]/Big/Z", "<error 4506>"},    {"objects[5]/Big/i3", "3"},
        {"objects[5]/Big/i69", "69"},            {"length:objects[5]/Big", "70"},
        {"objects[5]/Next", "5"},                {"objects[5]/i3", "333"},
        {"objects[5]/Tail", "t"},                {"length:objects[5]", "4"},
        {"objects[5]/Big[70].key", "<error 4506>"},
    };
    const std::vector<std::pair<std::string, std::string>> page = {
        {"length:pages[0]", "4"},
        {"pages[0][0].key", "Type"},
        {"pages[0][1].key", "Parent"},
        {"pages[0][2].key", "MediaBox"},
        {"pages[0][3].key", "UserUnit"},
        {"pages[0][3]", "1"},
        {"pages[0][4].key", "<error 4506>"},
        {"pages[0][4]", "<error 4506>"},
        {"pages[0]/Dangling", "<error 4506>"},
        {"length:/Root/Pages/Kids[0]", "4"},
        {"/Root/Pages/Kids[0][3].key", "UserUnit"},
        {"/Root/Pages/Kids[0][4].key", "<error 4506>"},
    };
    const std::pair<const char *, const std::vector<std::pair<std::string, std::string>> *> files[] = {
        {"key-name-with-nul.pdf", &nul},
        {"nested-dictionary-key-without-value.pdf", &nested},
        {"page-dictionary-last-key-without-value.pdf", &page}};
    for (auto &f : files) {
        SCOPED_TRACE(f.first);
        std::ifstream in(dir + f.first, std::ios::binary);
        if (!in) {
            std::printf("skipped: %s%s not found\n", dir.c_str(), f.first);
            continue;
        }
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (auto &c : *f.second) {
            ASSERT_EQ(reload(file), 0);
            EXPECT_EQ(str(c.first), c.second) << c.first;
        }
        ASSERT_EQ(reload(file), 0);
        for (int round = 0; round < 2; round++)
            for (auto &c : *f.second) EXPECT_EQ(str(c.first), c.second) << c.first << " round " << round;
    }
}

namespace {

/* Pages nodes written in place inside each other, asked by the numbers the
 * reader made for them (every number up to length:objects): each node's
 * /Count, /Type, entries, /Kids and first kid answer as the tree holds them,
 * and all of it reads every byte of the nested kids a bounded number of
 * times whatever the depth (counted in bytes fetched from the input), in
 * the order the numbers rise and the reverse, and after a repair of the
 * cross-reference (an object the table places two bytes into its header,
 * asked first) made the reader forget where the kids close. */
TEST_F(KruxElements, NestedKidsInPlaceAskedByNumberAreReadOnce)
{
    const char *const paths[] = {"objects[%]/Count", "objects[%]", "objects[%]/Type", "objects[%]/Kids",
                                 "objects[%]/Kids[0]/Count", "objects[%]/Kids[0]/Type", "objects[%][2].key"};
    for (int repaired = 0; repaired < 2; repaired++)
        for (int backward = 0; backward < 2; backward++)
            for (int depth : {100, 400, 1000}) {
                SCOPED_TRACE(std::string(repaired ? "repaired" : "as read") + (backward ? " backward " : " forward ") +
                             std::to_string(depth));
                zt::Pdf p("1.7");
                p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
                p.obj(2, zt::nested_pages_in_place_root(depth));
                p.obj(3, "<< /Type /Marker >>");
                if (repaired) p.entries[3].f2 += 2;
                p.finish_table();
                ASSERT_EQ(reload(p.data, KRUX_MODE_FULL, nullptr, QEV_REPAIR_AUTO), 0) << msg();
                const int64_t size = (int64_t) p.data.size(), before = q->src->bytes_read;
                if (repaired) {
                    EXPECT_EQ(answer("objects[3]/Type"), "name Marker");
                    EXPECT_TRUE(qev_src_get_props(q)->repaired);
                }
                /* the nodes, then the page, numbered above the file's */
                const int first = 4, page = first + depth;
                ASSERT_EQ(num("length:objects"), page + 1);
                for (int k = 0; k <= depth; k++) {
                    const int i = backward ? page - k : first + k;
                    std::vector<std::string> got;
                    for (const char *path : paths) got.push_back(answer(at(path, i)));
                    if (i == page) {
                        EXPECT_EQ(got[1], "dict 3.000000") << i;
                        EXPECT_EQ(got[2], "name Page") << i;
                        EXPECT_EQ(got[3].rfind("null", 0), 0u) << i;
                        continue;
                    }
                    /* the last node's kid is the page, which has no /Count */
                    const bool node_below = i + 1 < page;
                    const std::vector<std::string> want = {
                        "number 1.000000", "dict 3.000000", "name Pages", "array 1.000000",
                        node_below ? "number 1.000000" : got[4], node_below ? "name Pages" : "name Page", "name Kids"};
                    EXPECT_EQ(got, want) << i;
                }
                EXPECT_LE(q->src->bytes_read - before, 16 * size);
            }
}

}  // namespace
