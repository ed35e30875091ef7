/* Texts a host holds: a string answer stays valid and unchanged until
 * twenty further string answers of the same document, whatever the
 * questions between make the query engine read on its own (font
 * dictionaries, the transparency walk, resource collection, fields).
 * Run under AddressSanitizer a reused string shows as a use after free;
 * in any build as a changed text. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "zorvlib.h"
#include "pdf_fixture.h"

namespace {

const int kFonts = 24;
const int kForms = 12;
const int kHeld = 19;

std::string long_text(const char *what, int i)
{
    return std::string(what) + std::to_string(i) + "-held-by-the-host-long-enough-for-the-heap";
}

/* One page drawing many fonts and forms with long names, an image, a
 * graphics state the transparency walk reads, two text fields and a
 * square annotation with appearances; Info keys K0.. hold long texts. */
std::string many_lookups_pdf()
{
    zt::Pdf p("1.7");
    std::string fonts, xobjects, content = "BT ";
    for (int i = 0; i < kFonts; i++) {
        p.obj(10 + i, "<< /Type /Font /Subtype /TrueType /BaseFont /" + long_text("Font", i) +
                          " /Encoding /WinAnsiEncoding >>");
        fonts += "/F" + std::to_string(i) + " " + std::to_string(10 + i) + " 0 R ";
        content += "/F" + std::to_string(i) + " 12 Tf (a) Tj ";
    }
    content += "ET /G0 gs ";
    for (int i = 0; i < kForms; i++) {
        p.stream(60 + i, " /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /Font << /F " +
                             std::to_string(10 + i) + " 0 R >> /ExtGState << /G 90 0 R >> >>",
                 "/G gs BT /F 1 Tf (b) Tj ET");
        xobjects += "/X" + std::to_string(i) + " " + std::to_string(60 + i) + " 0 R ";
        content += "/X" + std::to_string(i) + " Do ";
    }
    p.stream(80, " /Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceRGB",
             std::string("\x10\x20\x30", 3));
    content += "/Im0 Do";
    p.obj(90, "<< /Type /ExtGState /CA 1 /ca 1 /BM /Normal >>");
    p.stream(53, " /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /Font << /F 10 0 R >> >>",
             "BT /F 1 Tf (c) Tj ET");
    for (int i = 0; i < 2; i++)
        p.obj(50 + i, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (" + long_text("field", i) + ") /V (" +
                          long_text("value", i) + ") /Rect [0 0 10 10] /P 3 0 R /AP << /N 53 0 R >> >>");
    p.obj(52, "<< /Type /Annot /Subtype /Square /Rect [0 0 10 10] /AP << /N 53 0 R >> >>");
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [50 0 R 51 0 R] >> >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Annots [50 0 R 51 0 R 52 0 R] "
             "/Resources << /Font << " + fonts + ">> /XObject << " + xobjects +
                 "/Im0 80 0 R >> /ExtGState << /G0 90 0 R >> >> >>");
    p.stream(4, "", content);
    std::string info = "<< /Title (" + long_text("Title", 0) + ") ";
    for (int i = 0; i < kHeld; i++) info += "/K" + std::to_string(i) + " (" + long_text("Info", i) + ") ";
    p.obj(99, info + ">>");
    p.finish_table("/Info 99 0 R");
    return p.data;
}

/* One library object with pdf (which must outlive it) as a virtual file. */
struct Host {
    ZORV *p = ZORV_new();
    int doc = -1;
    explicit Host(const std::string &pdf)
    {
        ZORV_TRY(p)
        {
            ZORV_create_wfx(p, "/held.pdf", 0, pdf.data(), pdf.size(), "");
            doc = ZORV_open_document(p, "/held.pdf", 0, "");
        }
        ZORV_CATCH(p) { doc = -1; }
    }
    ~Host() { ZORV_delete(p); }
};

/* Each question on a fresh document, so that it is the one that collects
 * resources, parses fonts or walks for transparency: asked the way a host
 * prints it (its type, then its value as a number or a text), with the
 * type answer held as well. */
TEST(KruxHeldAnswers, QuestionsLeaveHeldTextsAlone)
{
    const std::string pdf = many_lookups_pdf();
    static const char *const paths[] = {
        "length:pages[0]/fonts",     "pages[0]/fonts[7]/name",       "length:fonts",
        "fonts[20]/name",            "type:fonts[3]",                "fonts[2]/type",
        "length:pages[0]/images",    "images[0]/Width",              "length:colorspaces",
        "pages[0]/usesanytransparency", "pages[0]/usespagetransparency",
        "length:templates",          "pages[0]/templates[5]/BBox[2]", "length:pages[0]/extgstates",
        "length:pages[0]/annots",    "pages[0]/annots[2]/Subtype",   "length:fields",
        "fields[1]/fullname",        "fields[0]/V",                  "length:pages[0]/fields",
        "pages[0]/Resources/Font/F5/BaseFont", "length:pages[0]/Resources/XObject",
        "type:pages[0]/Resources/XObject/X3", "/Info/Title",
    };
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        Host h(pdf);
        ASSERT_EQ(h.doc, 0);
        std::vector<const char *> held;
        std::vector<std::string> want;
        const std::string p = path;
        const bool typed = p.find(':') == std::string::npos || p.rfind("type:", 0) == 0;
        volatile bool failed = false;
        ZORV_TRY(h.p)
        {
            for (int i = 0; i < kHeld - (typed ? 1 : 0); i++) {
                held.push_back(ZORV_krux_get_string(h.p, h.doc, "/Info/K%d", i));
                want.push_back(long_text("Info", i));
            }
            if (typed) {
                const char *type = ZORV_krux_get_string(h.p, h.doc, "type:%s", path);
                held.push_back(type);
                want.push_back(type);
                if (strcmp(type, "number") == 0)
                    ZORV_krux_get_number(h.p, h.doc, "%s", path);
                else
                    ZORV_krux_get_string(h.p, h.doc, "%s", path);
            } else {
                ZORV_krux_get_number(h.p, h.doc, "%s", path);
            }
        }
        ZORV_CATCH(h.p)
        {
            ADD_FAILURE() << "[" << ZORV_get_errnum(h.p) << "] " << ZORV_get_errmsg(h.p);
            failed = true;
        }
        if (failed) continue;
        ASSERT_EQ(held.size(), (size_t) kHeld);
        for (size_t i = 0; i < held.size(); i++) EXPECT_EQ(std::string(held[i]), want[i]) << "answer " << i;
    }
}

/* The transparency question typed the way a host prints it: the type
 * answer survives the walk the value question makes. */
TEST(KruxHeldAnswers, TransparencyTypeStaysBoolean)
{
    const std::string pdf = many_lookups_pdf();
    Host h(pdf);
    ASSERT_EQ(h.doc, 0);
    ZORV_TRY(h.p)
    {
        const char *type = ZORV_krux_get_string(h.p, h.doc, "type:pages[0]/usesanytransparency");
        const char *value = ZORV_krux_get_string(h.p, h.doc, "pages[0]/usesanytransparency");
        EXPECT_STREQ(type, "boolean");
        EXPECT_STREQ(value, "false");
    }
    ZORV_CATCH(h.p) { ADD_FAILURE() << ZORV_get_errmsg(h.p); }
}

} // namespace
