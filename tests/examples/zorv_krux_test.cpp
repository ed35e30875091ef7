/* The query example host on a CJK document made here (a Type0 font whose
 * /Encoding is the predefined CMap 90ms-RKSJ-V): with poppler-data's CMap
 * folders installed, the host finds the CMap without being told, so the
 * document-level font list answers and the font writes vertically. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "pdf_fixture.h"
#include "test_support.h"

namespace {

TEST(ZorvKrux, FindsTheInstalledCMapsOfACjkFont)
{
    if (access("/usr/share/poppler/cMap/Adobe-Japan1/90ms-RKSJ-V", R_OK) != 0)
        GTEST_SKIP() << "poppler-data is not installed";
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
             "/Resources << /Font << /F1 5 0 R >> >> >>");
    p.stream(4, "", "BT /F1 12 Tf 100 150 Td <82a082a2> Tj ET");
    p.obj(5, "<< /Type /Font /Subtype /Type0 /BaseFont /MS-Mincho-90ms-RKSJ-V /Encoding /90ms-RKSJ-V "
             "/DescendantFonts [6 0 R] >>");
    p.obj(6, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /MS-Mincho "
             "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 2 >> /FontDescriptor 7 0 R >>");
    p.obj(7, "<< /Type /FontDescriptor /FontName /MS-Mincho /Flags 6 /FontBBox [0 -141 1000 859] "
             "/ItalicAngle 0 /Ascent 859 /Descent -141 /CapHeight 700 /StemV 80 >>");
    p.finish_table();
    zt::TempDir dir("zorv_krux_test_");
    ASSERT_FALSE(dir.path.empty());
    const std::string file = dir.path + "/cjk.pdf";
    zt::spit(file, p.data);
    int status = -1;
    /* the answers are read from standard output alone */
    std::string out = zt::run(zt::quote(std::string(ZORV_BINARY_DIR) + "/zorv_krux") + " " + zt::quote(file) +
                                  " length:fonts 'fonts[0]/vertical' 'pages[0]/fonts[0]/vertical' 2>/dev/null",
                              &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "length:fonts\tprefix\t1\n"
                   "fonts[0]/vertical\tboolean\ttrue\n"
                   "pages[0]/fonts[0]/vertical\tboolean\ttrue\n");
}

/* Every example host reports a library error as one line on stderr:
 * "HOST: error N in FUNCTION: message", and exits with status 1. */
TEST(ExampleHosts, LibraryErrorIsOneNumberedLine)
{
    zt::TempDir dir("zorv_hosts_test_");
    ASSERT_FALSE(dir.path.empty());
    const std::string bin = std::string(ZORV_BINARY_DIR) + "/";
    const std::string sample = std::string(ZORV_SOURCE_DIR) + "/examples/sample.pdf";
    const std::string junk = dir.path + "/junk.pdf";
    zt::spit(junk, "this is no PDF\n");
    struct {
        const char *host;
        std::string args;
        const char *function;
    } cases[] = {
        {"zorv_copy", zt::quote(junk) + " " + zt::quote(dir.path + "/a.pdf"), "ZORV_open_document"},
        {"zorv_copy", zt::quote(sample) + " " + zt::quote(dir.path + "/b.pdf") + " 'nosuchoption=1'",
         "ZORV_create_document"},
        {"zorv_krux", zt::quote(junk) + " length:pages", "ZORV_open_document"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.host + std::string(" ") + c.args);
        const std::string err = dir.path + "/err.txt";
        std::string out;
        EXPECT_EQ(zt::run_rc("(" + zt::quote(bin + c.host) + " " + c.args + " 2>" + zt::quote(err) + ")", &out), 1) << out;
        std::string line = zt::slurp(err);
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        int number = 0;
        char function[64] = "";
        EXPECT_EQ(sscanf(line.c_str(), (std::string(c.host) + ": error %d in %63[^:]:").c_str(), &number, function), 2)
            << line;
        EXPECT_GT(number, 999) << line;
        EXPECT_STREQ(function, c.function) << line;
    }
}

/* With -f the paths of a file, one a line (a CR before the LF cut),
 * are asked after those of the command line, of the same open document. */
TEST(ZorvKrux, AsksThePathsOfAFileAfterTheCommandLine)
{
    zt::TempDir dir("zorv_krux_test_");
    ASSERT_FALSE(dir.path.empty());
    const std::string paths = dir.path + "/paths.txt";
    zt::spit(paths, "length:pages\r\ntype:pages[0]\n");
    const std::string sample = std::string(ZORV_SOURCE_DIR) + "/examples/sample.pdf";
    int status = -1;
    std::string out = zt::run(zt::quote(std::string(ZORV_BINARY_DIR) + "/zorv_krux") + " -f " + zt::quote(paths) +
                                  " " + zt::quote(sample) + " pdfversion 2>/dev/null",
                              &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "pdfversion\tnumber\t14\n"
                   "length:pages\tprefix\t8\n"
                   "type:pages[0]\tprefix\tdict\n");
}

}  // namespace
