/* Access modes through the exported getters on documents that qpdf
 * encrypted: minimum mode without a password, restricted mode with the
 * user password (strings, streams and page contents refused unless /P or
 * the path permits them), full mode with the master password or shrug; the
 * managed binding's getters with templates that ask for more values than
 * they get. */
#include <gtest/gtest.h>

#include <string>

#include "reader/qev_fixture.h"
#include "test_support.h"
#include "zorvlib.h"
#include "zvx_api.h"

namespace {

// Builds a one-page document whose strings, streams and name-tree entries give the restricted-mode
// cases something to ask for: an Info dictionary, an XMP metadata stream, one outline item, a text
// field that is also the page's annotation, and an embedded-file entry. Object 4 holds the page
// contents that later tests read back both as "pages[0]/contents" and as "objects[4]".
std::string source_pdf()
{
    zt::Pdf p("1.7");
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R /Metadata 6 0 R /Lang (en) /Outlines 7 0 R"
             " /AcroForm << /Fields [9 0 R] >> /Names << /EmbeddedFiles << /Names [(f.txt) 10 0 R] >> >> >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Annots [9 0 R] >>");
    p.stream(4, "", "BT /F1 12 Tf (secret) Tj ET");
    p.obj(5, "<< /Title (Hello) /Author (Me) >>");
    p.stream(6, " /Type /Metadata /Subtype /XML",
             "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
             "<?xpacket end='w'?>");
    p.obj(7, "<< /Type /Outlines /First 8 0 R /Last 8 0 R >>");
    p.obj(8, "<< /Title (Chapter) /Parent 7 0 R /Dest [3 0 R /Fit] >>");
    p.obj(9, "<< /T (name) /FT /Tx /V (Joe) /Rect [0 0 10 10] /P 3 0 R >>");
    p.obj(10, "<< /Type /Filespec /F (f.txt) >>");
    // The extra trailer entry is what makes "/Info/Title" answer "Hello" and "/Info/Author" answer
    // "Me".
    p.finish_table(" /Info 5 0 R");
    return p.data;
}

// The test files are made once per suite in one temporary directory, and every test reads the same
// paths through the static strings.
class KruxModes : public ::testing::Test {
  protected:
    static std::string dir;
    static std::string plain, noextract, extract, cleartext, unknown;
    // plain and unknown are written without any tool. The three encrypted copies come from qpdf:
    // noextract uses AES-256 with printing and extraction off, extract uses 128-bit AES with
    // extraction on, and cleartext uses AES-256 with extraction off and the metadata left
    // unencrypted. The return codes of these runs are not checked.
    static void SetUpTestSuite()
    {
        dir = zt::make_tmpdir("/tmp/qex_krux_modes_");
        plain = dir + "/plain.pdf";
        zt::spit(plain, source_pdf());
        /* a security handler nobody knows */
        zt::Pdf u;
        u.basic();
        // Object 4 becomes the encryption dictionary, named by the trailer's /Encrypt, with a
        // filter that no handler knows.
        u.obj(4, "<< /Filter /FooSec /V 1 /R 1 >>");
        u.finish_table(" /Encrypt 4 0 R /ID [<01> <01>]");
        unknown = dir + "/unknown.pdf";
        zt::spit(unknown, u.data);
        // Without qpdf the encrypted paths stay empty strings; SetUp then skips every test, so
        // none of them opens an empty name.
        if (!zt::have_tool("qpdf")) return;
        noextract = dir + "/noextract.pdf";
        extract = dir + "/extract.pdf";
        cleartext = dir + "/cleartext.pdf";
        zt::run_rc("qpdf --encrypt user owner 256 --print=none --extract=n -- " + zt::quote(plain) + " " +
                   zt::quote(noextract));
        zt::run_rc("qpdf --encrypt user owner 128 --use-aes=y --extract=y -- " + zt::quote(plain) + " " +
                   zt::quote(extract));
        zt::run_rc("qpdf --encrypt user owner 256 --extract=n --cleartext-metadata -- " + zt::quote(plain) +
                   " " + zt::quote(cleartext));
    }
    // Removes the directory together with every file written into it.
    static void TearDownTestSuite() { zt::run_rc("rm -rf " + zt::quote(dir)); }
    void SetUp() override
    {
        if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    }

    struct Answer {
        int err;        /* error number, 0 none */
        std::string text;
        double number;
    };
    /* Opens file with the options and asks one path (kind 'n', 's' or 'b'
     * for number, string, stream); a fresh library object each time,
     * since an exception leaves the object in the error state. */
    static Answer ask(const std::string &file, const std::string &openopts, const char *path,
                      char kind = 's')
    {
        // The locals written inside ZORV_TRY are volatile, so the values set there can still be
        // read after ZORV_CATCH has run.
        Answer a{0, "", 0};
        ZORV *p = ZORV_new();
        volatile int doc = -1;
        volatile int err = 0;
        const char *volatile text = NULL;
        volatile double number = 0;
        volatile int len = 0;
        ZORV_TRY(p)
        {
            // A failed open that returns a negative handle without throwing is also reported,
            // through the error number read in the else branch.
            doc = ZORV_open_document(p, file.c_str(), 0, openopts.c_str());
            if (doc >= 0) {
                if (kind == 'n')
                    number = ZORV_krux_get_number(p, doc, "%s", path);
                else if (kind == 's')
                    text = ZORV_krux_get_string(p, doc, "%s", path);
                else
                    text = (const char *) ZORV_krux_get_stream(p, doc, (int *) &len, "", "%s", path);
            } else {
                err = ZORV_get_errnum(p);
            }
        }
        ZORV_CATCH(p) { err = ZORV_get_errnum(p); }
        a.err = err;
        // For kind 'b' the number field holds the stream length: the contents "BT /F1 12 Tf
        // (secret) Tj ET" give 27.
        a.number = kind == 'b' ? len : number;
        // The answer is copied before ZORV_delete below. Streams are copied with the explicit
        // length so the copy does not stop at a zero byte. On an error the text stays empty.
        if (err == 0 && text != NULL) a.text = kind == 'b' ? std::string(text, (size_t) len) : text;
        ZORV_delete(p);
        return a;
    }
};
std::string KruxModes::dir, KruxModes::plain, KruxModes::noextract, KruxModes::extract,
    KruxModes::cleartext, KruxModes::unknown;

// In minimum mode only the encryption facts and the file name are answered; every path into the
// document's content gives 4520. Each row below runs ask, so each row opens the file anew.
TEST_F(KruxModes, MinimumModeWithoutPassword)
{
    const std::string opts = "requiredmode=minimum";
    EXPECT_EQ(ask(noextract, opts, "kruxmode", 'n').number, KRUX_MODE_MINIMUM);
    EXPECT_EQ(ask(noextract, opts, "kruxmodename").text, "minimum");
    EXPECT_EQ(ask(noextract, opts, "encrypt/algorithm", 'n').number, 11);
    EXPECT_EQ(ask(noextract, opts, "encrypt/description").text, "256-bit AES (Acrobat X)");
    EXPECT_EQ(ask(noextract, opts, "encrypt/noprint").text, "true");
    EXPECT_EQ(ask(noextract, opts, "encrypt/nocopy").text, "true");
    EXPECT_EQ(ask(noextract, opts, "encrypt/length", 'n').number, 256);
    EXPECT_EQ(ask(noextract, opts, "filename").text, noextract);
    EXPECT_EQ(ask(noextract, opts, "pages").err, 4520);
    EXPECT_EQ(ask(noextract, opts, "tagged").err, 4520);
    EXPECT_EQ(ask(noextract, opts, "pdfa").err, 4520);
    EXPECT_EQ(ask(noextract, opts, "/Root/Pages/Count", 'n').err, 4520);
    EXPECT_EQ(ask(noextract, opts, "type:/Root").err, 4520);
    EXPECT_EQ(ask(extract, opts, "encrypt/algorithm", 'n').number, 4);
    EXPECT_EQ(ask(extract, opts, "encrypt/description").text, "128-bit AES (Acrobat 7)");
    /* an unknown algorithm binds in minimum mode only */
    EXPECT_EQ(ask(unknown, opts, "encrypt/algorithm", 'n').number, -1);
    EXPECT_EQ(ask(unknown, opts, "encrypt/description").text, "Unknown encryption");
    // The 4538 refusal for the unknown handler comes both with no options and with
    // requiredmode=restricted.
    EXPECT_EQ(ask(unknown, "", "kruxmode", 'n').err, 4538);
    EXPECT_EQ(ask(unknown, "requiredmode=restricted", "kruxmode", 'n').err, 4538);
    /* restricted mode needs a password; full mode the master password */
    EXPECT_EQ(ask(noextract, "requiredmode=restricted", "kruxmode", 'n').err, 4536);
    // 4534 comes both with no options and with the user password, so the mode required by default
    // is more than the user password grants.
    EXPECT_EQ(ask(noextract, "", "kruxmode", 'n').err, 4534);
    EXPECT_EQ(ask(noextract, "password=user", "kruxmode", 'n').err, 4534);
}

TEST_F(KruxModes, RestrictedModeRefusals)
{
    const std::string opts = "password=user requiredmode=restricted";
    // Reaching the same string by different paths gives different answers: in extract,
    // "bookmarks[0]/Title" is answered while "/Root/Outlines/First/Title" is refused with 4522.
    struct {
        const std::string *file;
        const char *path;
        char kind;
        int err;
    } cases[] = {
        /* strings of the file */
        {&noextract, "/Info/Title", 's', 4522},
        {&noextract, "/Root/Lang", 's', 4522},
        {&noextract, "fields[0]/T", 's', 4522}, /* field paths are permitted only with bit 5 */
        {&noextract, "bookmarks[0]/Title", 's', 4522},
        {&extract, "/Info/Title", 's', 0},
        {&extract, "/Root/Lang", 's', 0},
        {&extract, "bookmarks[0]/Title", 's', 0},
        {&extract, "fields[0]/V", 's', 0},
        {&extract, "names/EmbeddedFiles[0]/F", 's', 0},
        {&extract, "/Root/Outlines/First/Title", 's', 4522},
        {&cleartext, "/Info/Title", 's', 0},
        /* pseudo strings, names, numbers and prefixes are answered */
        {&noextract, "filename", 's', 0},
        {&noextract, "/Root/Type", 's', 0},
        {&noextract, "type:/Info/Title", 's', 0},
        {&noextract, "pages[0]/width", 'n', 0},
        /* streams: only the metadata, and only where /P or cleartext
         * metadata allows it */
        {&noextract, "/Root/Pages/Kids[0]/Contents", 'b', 4524},
        {&extract, "/Root/Pages/Kids[0]/Contents", 'b', 4524},
        {&noextract, "/Root/Metadata", 'b', 4524},
        {&extract, "/Root/Metadata", 'b', 0},
        {&cleartext, "/Root/Metadata", 'b', 0},
        /* page contents are refused where /P forbids extraction */
        {&noextract, "pages[0]/contents", 'b', 4524},
        {&cleartext, "pages[0]/contents", 'b', 4524},
        {&extract, "pages[0]/contents", 'b', 0},
    };
    // Because ask uses a fresh object for every call, a refusal in one case cannot put the next
    // case into the error state.
    for (auto &c : cases) {
        Answer a = ask(*c.file, opts, c.path, c.kind);
        EXPECT_EQ(a.err, c.err) << *c.file << " " << c.path;
    }
    // Beyond the error numbers, these check that the permitted answers carry the real values from
    // source_pdf.
    EXPECT_EQ(ask(extract, opts, "fields[0]/T").text, "name");
    EXPECT_EQ(ask(extract, opts, "pages[0]/contents", 'b').text, "BT /F1 12 Tf (secret) Tj ET");
    EXPECT_EQ(ask(extract, opts, "bookmarks[0]/Title").text, "Chapter");
    EXPECT_EQ(ask(extract, opts, "/Info/Title").text, "Hello");
    EXPECT_EQ(ask(noextract, opts, "kruxmodename").text, "restricted");
}

// The same restricted document gives, through qev_krux_getstr and qev_krux_getstream called
// directly on the document's krux object, the title and page contents that ask refuses with 4522
// and 4524.
TEST_F(KruxModes, InternalRequestsAreNotRefused)
{
    ZORV *p = ZORV_new();
    ASSERT_EQ(ZORV_open_document(p, noextract.c_str(), 0, "password=user requiredmode=restricted"), 0);
    qev_krux *k = zvx_get_document(p, 0)->krux;
    EXPECT_STREQ(qev_krux_getstr(k, "/Info/Title"), "Hello");
    int len = 0;
    const char *data = qev_krux_getstream(k, &len, "", "pages[0]/contents");
    EXPECT_EQ(std::string(data, (size_t) len), "BT /F1 12 Tf (secret) Tj ET");
    ZORV_delete(p);
}

// Full mode comes from the owner password, or from the user password together with shrug, which
// then hands out the page contents. An unencrypted file opens in full mode with encrypt/master
// false.
TEST_F(KruxModes, FullModeAndShrug)
{
    EXPECT_EQ(ask(noextract, "password=owner", "kruxmodename").text, "full");
    EXPECT_EQ(ask(noextract, "password=owner", "/Info/Title").text, "Hello");
    EXPECT_EQ(ask(noextract, "password=owner", "encrypt/master").text, "true");
    EXPECT_EQ(ask(noextract, "password=owner", "encrypt/user").text, "true");
    EXPECT_EQ(ask(noextract, "password=user shrug", "kruxmodename").text, "full");
    EXPECT_EQ(ask(noextract, "password=user shrug", "shrug").text, "true");
    EXPECT_EQ(ask(noextract, "password=user shrug", "pages[0]/contents", 'b').text,
              "BT /F1 12 Tf (secret) Tj ET");
    EXPECT_EQ(ask(plain, "", "encrypt/master").text, "false");
    EXPECT_EQ(ask(plain, "", "kruxmodename").text, "full");
}

// The managed getters take a template and exactly one value. Conversions beyond the first are not
// fed from missing arguments: "%s%s%s%d" with "pdfversion" still answers 17. The first argument is
// set to 0 on success and to 1 on failure.
TEST_F(KruxModes, ManagedGettersTakeOneValue)
{
    ZORV *p = ZORV_new();
    ASSERT_EQ(ZORV_open_document(p, plain.c_str(), 0, ""), 0);
    int err = 0;
    /* templates that ask for more values than the one handed over */
    EXPECT_EQ(ZORV_krux_get_number_csharp(&err, p, 0, "%s%s%s%d", "pdfversion"), 17.0);
    EXPECT_STREQ(ZORV_krux_get_string_csharp(&err, p, 0, "/Info/%s%s%s", "Title"), "Hello");
    EXPECT_STREQ(ZORV_krux_get_string_csharp(&err, p, 0, "/Info/%q", "Author"), "Me");
    int len = 0;
    const unsigned char *d = ZORV_krux_get_stream_csharp(&err, p, 0, &len, "", "%s%s", "objects[4]");
    EXPECT_EQ(std::string((const char *) d, (size_t) len), "BT /F1 12 Tf (secret) Tj ET");
    EXPECT_EQ(ZORV_krux_get_number_csharp(&err, p, 0, "%s", "kruxinterface"), 13.0);
    // err is checked once after the five calls above, so it catches a failure in any of them.
    EXPECT_EQ(err, 0);
    /* a path too long after expansion is reported, not cut */
    std::string big(20000, 'A');
    // The 20000-character name makes the expanded path too long. The call answers 0.0, sets the
    // flag to 1 and leaves error number 4530 on the library object.
    EXPECT_EQ(ZORV_krux_get_number_csharp(&err, p, 0, "/Root/%s", big.c_str()), 0.0);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(ZORV_get_errnum(p), 4530);
    ZORV_delete(p);
}

}  // namespace

namespace {

TEST_F(KruxModes, QueryToolAnswersPaths)
{
    // The example tool is looked for in the build directory. It prints one tab-separated line per
    // path: the path, the type, and the value. For arrays and streams the value is the length:
    // bookmarks gives 1, objects[4] gives 27.
    std::string tool = std::string(ZORV_BINARY_DIR) + "/zorv_krux";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "the example tool is not built";
    std::string out;
    int rc = zt::run_rc(zt::quote(tool) + " " + zt::quote(plain) +
                            " pdfversion 'pages[0]/width' length:fields /Info/Title 'objects[4]' bookmarks"
                            " 'type:/Root' 'fields[0]/fullname' nothing '50%%' /Root/Pages/Count",
                        &out);
    // The tool exits with 0 even for paths that name nothing; these print type null with an empty
    // value.
    EXPECT_EQ(rc, 0); /* "nothing" and "50%%" name no object: type null */
    EXPECT_EQ(out, "pdfversion\tnumber\t17\n"
                   "pages[0]/width\tnumber\t612\n"
                   "length:fields\tprefix\t1\n"
                   "/Info/Title\tstring\tHello\n"
                   "objects[4]\tstream\t27\n"
                   "bookmarks\tarray\t1\n"
                   "type:/Root\tprefix\tdict\n"
                   "fields[0]/fullname\tstring\tname\n"
                   "nothing\tnull\t\n"
                   "50%%\tnull\t\n"
                   "/Root/Pages/Count\tnumber\t1\n");
    /* the user password opens in restricted mode */
    rc = zt::run_rc(zt::quote(tool) + " -o 'password=user requiredmode=restricted' " + zt::quote(noextract) +
                        " kruxmodename /Info/Title pdfversion",
                    &out);
    // A refused path prints "error" with the number and message on its own line. The paths after
    // it are still answered, as the pdfversion line shows.
    EXPECT_EQ(out.substr(0, out.find('\n')), "kruxmodename\tstring\trestricted");
    EXPECT_NE(out.find("/Info/Title\terror\t[4522] Can't retrieve string object '/Info/Title' in restricted mode"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("pdfversion\tnumber\t17"), std::string::npos) << out;
}

}  // namespace
