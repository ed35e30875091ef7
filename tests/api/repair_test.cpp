/* Damaged inputs that a repair recovers, rewritten end to end: a header
 * late or missing, garbage between objects, no usable trailer, and stream
 * data that does not start on its own line.  Each fixture is made here from
 * a clean one-page document; the copy must pass qpdf --check and render
 * like the clean document.  Valid files that a forced rebuild must not
 * misread (stream data holding keywords, an object stream of another
 * /Type) are among them.  Files without objects are still refused. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "pdf_fixture.h"
#include "test_support.h"
#include "zorvlib.h"
#include "zvx_signer_fixture.h"

namespace {

using zt::quote;
using zt::run_rc;

const char *const content = "0 0 1 rg 20 20 100 100 re f 1 0 0 rg 60 60 80 40 re f";

/* The clean document: catalog 1, pages 2, page 3 drawing content 4 (whose
 * dictionary extra goes in content_extra), information 5, an /ID.  With
 * in_objstm the catalog, page tree and page stand in object stream 6 and a
 * cross-reference stream ends the file.  edit may change the entries or add
 * objects before the cross-reference is written. */
zt::Pdf clean(const std::string &junk = "", bool in_objstm = false,
              const std::function<void(zt::Pdf &)> &edit = nullptr)
{
    zt::Pdf p("1.7", junk);
    std::vector<std::pair<int, std::string>> tree = {
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>"}};
    if (in_objstm) {
        p.objstm(6, tree);
    } else {
        for (auto &o : tree) p.obj(o.first, o.second);
    }
    p.stream(4, "", content);
    p.obj(5, "<< /Producer (fixture) /Title (repaired title) >>");
    std::string trailer = " /Info 5 0 R /ID [<0102030405060708> <0102030405060708>]";
    if (edit) edit(p);
    if (in_objstm)
        p.finish_stream(7, trailer);
    else
        p.finish_table(trailer);
    return p;
}

/* The file with the bytes from the first occurrence of what on replaced. */
std::string cut_at(const std::string &data, const std::string &what, const std::string &with = "")
{
    size_t at = data.find(what);
    return at == std::string::npos ? data : data.substr(0, at) + with;
}

std::string replace_first(std::string data, const std::string &what, const std::string &with)
{
    size_t at = data.find(what);
    if (at != std::string::npos) data.replace(at, what.size(), with);
    return data;
}

/* A startxref that points nowhere, so that an automatic repair rebuilds. */
std::string break_startxref(const std::string &data)
{
    size_t at = data.rfind("startxref\n");
    if (at == std::string::npos) return data;
    size_t end = data.find('\n', at + 10);
    return data.substr(0, at + 10) + "17" + data.substr(end);
}

/* The clean document with text inserted before object 4 (the content
 * stream), which the rebuild then has to find behind it. */
std::string before_content(const std::string &text)
{
    zt::Pdf p = clean();
    return replace_first(p.data, "4 0 obj\n", text + "4 0 obj\n");
}

/* The clean document whose content stream keyword is followed by sep
 * instead of a line feed; the declared length stays right. */
std::string stream_line_end(const std::string &sep, const std::string &data_text = content)
{
    zt::Pdf p("1.7");
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
    p.obj(4, "<< /Length " + std::to_string(data_text.size()) + " >>\nstream" + sep + data_text + "\nendstream");
    p.obj(5, "<< /Producer (fixture) /Title (repaired title) >>");
    p.finish_table(" /Info 5 0 R");
    return p.data;
}

/* The clean document whose content stream's dictionary text dict replaces
 * "/Length N" (padded to the same width, so no offset moves) and whose
 * endstream is spelt keyword. */
std::string content_end(const std::string &dict, const std::string &keyword)
{
    std::string length = "/Length " + std::to_string(strlen(content));
    std::string d = dict + std::string(length.size() > dict.size() ? length.size() - dict.size() : 0, ' ');
    return replace_first(replace_first(clean().data, length, d), "\nendstream", "\n" + keyword);
}

/* The clean document and a stream after the page whose data hold the text
 * of endstream and of the page's object header. */
std::string keywords_in_stream()
{
    zt::Pdf p("1.7");
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
    p.stream(4, "", content);
    p.obj(5, "<< /Producer (fixture) /Title (repaired title) >>");
    p.stream(6, "", "abc\nendstream\nendobj\n3 0 obj (not the page)");
    p.finish_table(" /Info 5 0 R");
    return p.data;
}

/* The clean document whose startxref points at the end of line before the
 * xref keyword (the normal reading skips it, the rebuild's trailer chain
 * does not match it) and a stray trailer without /Root after the end. */
std::string stray_trailer()
{
    std::string data = clean().data;
    size_t at = data.rfind("startxref\n");
    if (at == std::string::npos) return data;
    size_t end = data.find('\n', at + 10);
    long long x = atoll(data.substr(at + 10, end - at - 10).c_str());
    return data.substr(0, at + 10) + std::to_string(x - 1) + data.substr(end) + "trailer\n<< /Size 6 >>\n";
}

/* The document p (by default the clean one) whose cross-reference row of
 * object n is text (of the row's width, e.g. digits that point
 * elsewhere). */
std::string row_replaced(int n, const std::string &text, const zt::Pdf &p = clean())
{
    std::string row = zt::fmt("%010lld 00000 n", p.entries.at(n).f2);
    return replace_first(p.data, row, text);
}

/* The clean document whose cross-reference stream lists objects 8 and 9 as
 * each standing in the object stream of the other; a later copy of the
 * information names 8. */
std::string objstm_in_objstm()
{
    return clean("", true, [](zt::Pdf &p) {
               p.obj(5, "<< /Producer (fixture) /Title (repaired title) /Subject 8 0 R >>");
               p.entries[8] = zt::Pdf::Entry{2, 9, 0};
               p.entries[9] = zt::Pdf::Entry{2, 8, 0};
           })
        .data;
}

/* The clean document and an embedded file whose dictionary has /N and
 * /First and whose data read as an object-stream header for a page 3 of
 * 5 x 5 pt. */
zt::Pdf attachment_page()
{
    return clean("", false, [](zt::Pdf &p) {
        zt::Pdf::Entry three = p.entries.at(3);
        p.objstm(8, {{3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 5 5] /Contents 4 0 R >>"}}, "",
                 "/EmbeddedFile");
        p.entries[3] = three;
    });
}

/* The clean document cut inside the data of its content stream, written
 * last, whose /Length (500) reaches past the end of the file. */
std::string cut_in_content()
{
    zt::Pdf p("1.7");
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
    p.obj(5, "<< /Producer (fixture) /Title (repaired title) >>");
    p.data += "4 0 obj\n<< /Length 500 >>\nstream\n" + std::string(content) + "\n";
    return p.data;
}

struct Outcome {
    int opened = 0;
    int created = 0;
    int pages = -1; /* of the open input */
    double width = -1; /* of its first page, when contents are asked for */
    std::string contents; /* the input's page contents (or the stream asked for), when asked for */
    int errnum = 0;
    std::string errmsg;
};

Outcome rewrite(const std::string &in, const std::string &out, const std::string &openopts,
                const std::string &createopts = "", bool query_contents = false,
                const char *stream = "pages[0]/contents")
{
    Outcome r;
    ZORV *p = ZORV_new();
    if (p == NULL) return r;
    std::string o;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, in.c_str(), 0, openopts.c_str());
        if (doc >= 0) {
            r.opened = 1;
            r.pages = (int)ZORV_krux_get_number(p, doc, "length:pages");
            if (query_contents) {
                r.width = ZORV_krux_get_number(p, doc, "pages[0]/width");
                int len = 0;
                const unsigned char *b = ZORV_krux_get_stream(p, doc, &len, "", "%s", stream);
                if (b != NULL && len > 0) r.contents.assign((const char *)b, (size_t)len);
            }
            o = "input=" + std::to_string(doc) + " " + createopts;
            r.created = ZORV_create_document(p, out.c_str(), 0, o.c_str()) == 1;
            /* the refusal's number, before closing clears it */
            if (!r.created) {
                r.errnum = ZORV_get_errnum(p);
                r.errmsg = ZORV_get_errmsg(p);
            }
            ZORV_close_document(p, doc, "");
        }
        if (!r.opened) {
            r.errnum = ZORV_get_errnum(p);
            r.errmsg = ZORV_get_errmsg(p);
        }
    }
    ZORV_CATCH(p)
    {
        r.errnum = ZORV_get_errnum(p);
        r.errmsg = ZORV_get_errmsg(p);
    }
    ZORV_delete(p);
    return r;
}

/* The first page at 36 dpi as image bytes, empty when it does not render. */
std::string render(const std::string &file, const std::string &prefix)
{
    if (run_rc("pdftoppm -r 36 -f 1 -l 1 -singlefile " + quote(file) + " " + quote(prefix)) != 0) return "";
    std::string image = zt::slurp(prefix + ".ppm");
    unlink((prefix + ".ppm").c_str());
    return image;
}

struct Case {
    const char *what;
    std::string data;
    bool automatic; /* the damage is found while opening, so repair=auto recovers it too */
    std::string contents = ""; /* when given, what the query of the page contents answers */
};

/* A forced repair never loses a file that the normal reading handles: every
 * corpus file of a group that copies with the default open options copies
 * again under repair=force, with as many pages.  One test per corpus group,
 * so that the groups run as test entries of their own. */
/* The password of a manifest column "user=U owner=O": the owner's when
 * known, else the user's ("" for "(empty)"); "?" when neither is known or
 * the file uses certificates. */
std::string password_of(const std::string &column)
{
    if (column.empty()) return "";
    size_t u = column.find("user="), o = column.find(" owner=");
    if (u != 0 || o == std::string::npos) return "?";
    std::string user = column.substr(5, o - 5), owner = column.substr(o + 7);
    std::string pw = owner != "?" ? owner : user;
    return pw == "(empty)" ? "" : pw;
}

class RepairCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(RepairCorpus, FilesThatCopyAlsoCopyUnderForcedRepair)
{
    if (!zt::have_corpus()) GTEST_SKIP() << "corpus not found at " << zt::corpus_dir();
    const std::string group = GetParam();
    zt::TempDir tmp("zorv_repair_corpus_");
    ASSERT_FALSE(tmp.path.empty());
    const std::string out = tmp.path + "/out.pdf";
    int copied = 0, seen = 0;
    for (const zt::CorpusFile &c : zt::corpus_files()) {
        if (c.group != group) continue;
        /* The sanitizer build judges every fourth file of the group. */
        if (zt::quick() && seen++ % 4 != 0) continue;
        std::string pw = password_of(c.password);
        if (pw == "?") continue;
        std::string openopts = pw.empty() ? "" : "password={" + pw + "}";
        std::string createopts = group == "signed" || group == "forms" ? "sacrifice={signatures}" : "";
        std::string in = zt::corpus_dir() + "/" + c.path;
        Outcome normal = rewrite(in, out, openopts, createopts);
        unlink(out.c_str());
        if (normal.created != 1) continue; /* not this test's case */
        copied++;
        Outcome forced = rewrite(in, out, openopts + " repair=force", createopts);
        unlink(out.c_str());
        EXPECT_EQ(forced.created, 1) << c.path << ": [" << forced.errnum << "] " << forced.errmsg;
        EXPECT_EQ(forced.pages, normal.pages) << c.path;
    }
    printf("[ corpus ] %s: %d files copied, each again under repair=force\n", group.c_str(), copied);
}

INSTANTIATE_TEST_SUITE_P(Groups, RepairCorpus, ::testing::ValuesIn(zt::corpus_groups()), zt::GroupName());

} // namespace

TEST(RepairRewrite, DamagedFixturesAreRewrittenValid)
{
    if (!zt::have_tool("qpdf") || !zt::have_tool("pdftoppm")) GTEST_SKIP() << "qpdf or pdftoppm not installed";
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    std::string junk;
    while (junk.size() < 40000) junk += "junk before the header, not a comment\n";

    const Case cases[] = {
        {"header after 40000 bytes of junk", clean(junk).data, true},
        {"no header at all", clean().data.substr(9), true},
        {"garbage object with illegal tokens",
         break_startxref(before_content("6 0 obj\n<< /Nesting [ [ /1 !2 !3 ] ] >>\nendobj\n")), true},
        {"object cut short by garbage",
         break_startxref(before_content("6 0 obj\n<< /A [1 2\n\x01\x02}{ garbage !!\n")), true},
        {"unclosed string between objects", break_startxref(before_content("(garbage string\n")), true},
        {"dictionary that never closes",
         break_startxref(before_content("6 0 obj\n<< /A << /B 1\nendobj\n")), true},
        {"no trailer", cut_at(clean().data, "trailer"), true},
        {"trailer keyword lost", replace_first(clean().data, "trailer\n", ""), true},
        {"trailer cut inside /ID", cut_at(clean().data, "0102030405060708>]"), true},
        {"catalog in an object stream, no cross-reference stream", cut_at(clean("", true).data, "7 0 obj"),
         true},
        {"stream keyword and a lone carriage return", break_startxref(stream_line_end("\r")), true},
        {"stream data right after the keyword", break_startxref(stream_line_end("")), true},
        {"stream data starting with a letter right after the keyword",
         break_startxref(stream_line_end("", "q " + std::string(content) + " Q")), true},
        {"stream data after spaces on the keyword's line", break_startxref(stream_line_end("  ")), true},
        {"stray trailer without /Root, startxref before the xref keyword", stray_trailer(), true},
        {"endstream misspelt after a right length", replace_first(clean().data, "\nendstream", "\nenxstream"),
         true},
        {"endstream with two letters swapped after a right length",
         replace_first(clean().data, "\nendstream", "\r\nendstraem"), true},
        {"endstream misspelt after a length that takes in the end of line",
         content_end("/Length " + std::to_string(strlen(content) + 1), "enxstream"), true,
         std::string(content) + "\n"},
        {"endstream misspelt, no length", content_end("", "enxstream"), true, content},
        {"stream data holding endstream and an object header", keywords_in_stream(), true},
        {"object stream whose /Type is another name",
         replace_first(clean("", true).data, "/Type /ObjStm", "/Type /Potato"), true},
        {"endstream with a byte that is no letter", replace_first(clean().data, "\nendstream", "\nendstre\xA7m"),
         true},
        {"content entry pointing into the page object", row_replaced(4, zt::fmt("%010lld 00000 n", clean().entries.at(3).f2 + 9)),
         true},
        {"page tree entry past the end of the file", row_replaced(2, "0009999999 00000 n"), true},
        {"catalog row garbled", row_replaced(1, "9999999999 99999 n"), true},
        {"object stream listed inside an object stream", objstm_in_objstm(), true},
        {"embedded file whose data read as an object stream holding the page", attachment_page().data, true},
        {"the same with a startxref that points nowhere", break_startxref(attachment_page().data), true},
        {"the same with the page's row leading into its dictionary",
         row_replaced(3, zt::fmt("%010lld 00000 n", attachment_page().entries.at(3).f2 + 9), attachment_page()),
         true},
        {"file cut inside the content data, /Length past the end", cut_in_content(), true,
         std::string(content) + "\n"},
    };

    std::string clean_file = tmp.path + "/clean.pdf";
    zt::spit(clean_file, clean().data);
    std::string reference = render(clean_file, tmp.path + "/clean");
    ASSERT_FALSE(reference.empty());

    int n = 0;
    for (const Case &c : cases) {
        std::string in = tmp.path + "/in" + std::to_string(n) + ".pdf";
        zt::spit(in, c.data);
        for (const char *mode : {"force", "auto"}) {
            if (std::string(mode) == "auto" && !c.automatic) continue;
            std::string out = tmp.path + "/out" + std::to_string(n) + mode + ".pdf";
            Outcome r = rewrite(in, out, std::string("repair=") + mode, "", !c.contents.empty());
            EXPECT_TRUE(r.created) << c.what << " (" << mode << "): [" << r.errnum << "] " << r.errmsg;
            if (!r.created) continue;
            /* the query reads the data the copy writes (rendered below) */
            if (!c.contents.empty()) {
                EXPECT_EQ(r.contents, c.contents) << c.what << " (" << mode << ")";
            }
            std::string check;
            EXPECT_EQ(run_rc("qpdf --check " + quote(out), &check), 0) << c.what << " (" << mode << ")\n" << check;
            EXPECT_EQ(render(out, tmp.path + "/r") == reference, true) << c.what << " (" << mode << ")";
            std::string info;
            run_rc("pdfinfo " + quote(out), &info);
            EXPECT_NE(info.find("repaired title"), std::string::npos) << c.what << " (" << mode << ")\n" << info;
        }
        n++;
    }
}

/* The file data with a classic cross-reference table of the objects whose
 * headers start its lines, written in place of everything from its
 * trailer keyword on. */
std::string with_table(const std::string &data)
{
    std::map<long, long> at;
    for (size_t i = 0; i < data.size(); i = data.find('\n', i) + 1) {
        long n = 0, gen = 0;
        int used = 0;
        if (sscanf(data.c_str() + i, "%ld %ld obj%n", &n, &gen, &used) == 2 && used > 0) at[n] = (long) i;
        if (data.find('\n', i) == std::string::npos) break;
    }
    size_t trailer = data.rfind("trailer");
    if (at.empty() || trailer == std::string::npos) return data;
    size_t hdr = data.find("%PDF-");
    long size = at.rbegin()->first + 1;
    std::string t = "xref\n0 " + std::to_string(size) + "\n";
    for (long n = 0; n < size; n++)
        t += at.count(n) ? zt::fmt("%010lld 00000 n\r\n", at[n] - (long) hdr) : "0000000000 65535 f\r\n";
    return data.substr(0, trailer) + t + "trailer\n<< /Size " + std::to_string(size) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string((long) (trailer - hdr)) + "\n%%EOF\n";
}

/* The width and height of the first page as pdfinfo reads them, "" when
 * it cannot. */
std::string pdfinfo_page_size(const std::string &file)
{
    std::string out;
    if (zt::run_judge("pdfinfo " + quote(file), &out) != 0) return "";
    size_t at = out.find("Page size:");
    if (at == std::string::npos) return "";
    double w = 0, h = 0;
    if (sscanf(out.c_str() + at, "Page size: %lf x %lf", &w, &h) != 2) return "";
    return zt::fmt("%lld x %lld", (long long) w, (long long) h);
}

TEST(RepairRewrite, EmbeddedFileShapedLikeAnObjectStreamLeavesThePage)
{
    /* no table; an embedded file's dictionary has /N 1 /First 5 and its
     * data read as an object-stream header for object 10, the page: the
     * page in the file stays 612 x 792 for the query and the copy, also
     * with a table under a forced rebuild */
    const std::string shared = ZORV_SOURCE_DIR "/../shared/cases/repair/attachment-posing-as-objstm.pdf";
    std::string data = zt::slurp(shared);
    if (data.empty()) GTEST_SKIP() << shared << " not found";
    if (!zt::have_tool("pdfinfo")) GTEST_SKIP() << "pdfinfo not installed";
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    const std::string tabled = with_table(data);
    ASSERT_NE(tabled, data);
    struct Run {
        const std::string *data;
        const char *openopts;
    } runs[] = {{&data, "repair=auto"}, {&data, "repair=force"}, {&tabled, "repair=force"}, {&tabled, ""}};
    for (const Run &r : runs) {
        SCOPED_TRACE(std::string(r.data == &data ? "no table, " : "with a table, ") + r.openopts);
        std::string in = tmp.path + "/in.pdf", out = tmp.path + "/out.pdf";
        zt::spit(in, *r.data);
        ZORV *p = ZORV_new();
        ASSERT_NE(p, nullptr);
        double width = -1, height = -1;
        int created = 0;
        ZORV_TRY(p)
        {
            int doc = ZORV_open_document(p, in.c_str(), 0, r.openopts);
            if (doc >= 0) {
                width = ZORV_krux_get_number(p, doc, "pages[0]/width");
                height = ZORV_krux_get_number(p, doc, "pages[0]/height");
                created = ZORV_create_document(p, out.c_str(), 0, ("input=" + std::to_string(doc)).c_str()) == 1;
                ZORV_close_document(p, doc, "");
            }
        }
        ZORV_CATCH(p) {}
        std::string err = ZORV_get_errmsg(p);
        ZORV_delete(p);
        ASSERT_TRUE(created) << err;
        EXPECT_EQ(width, 612);
        EXPECT_EQ(height, 792);
        EXPECT_EQ(pdfinfo_page_size(out), "612 x 792");
    }
}

TEST(RepairRewrite, WhatIsNoPdfIsStillRefused)
{
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    std::string spaces(40000, ' ');
    zt::Pdf nocatalog;
    nocatalog.obj(4, "(an object, but no catalog and no trailer)");
    struct Refusal {
        const char *what;
        std::string data;
        int errnum;
    } cases[] = {
        {"text", "hello, this is not a PDF at all\n", 1054},
        {"header late, nothing after it", spaces + "%PDF-1.7\n%%EOF\n", 1054},
        {"no header, words that look like objects", "see 1 0 obj and 2 0 R in the manual\n", 1054},
        {"no header, an object but no catalog", spaces + "1 0 obj\n(text)\nendobj\n", 1054},
        {"no trailer and no catalog", nocatalog.data, 4210},
    };
    for (const Refusal &c : cases) {
        std::string in = tmp.path + "/in.pdf";
        zt::spit(in, c.data);
        for (const char *mode : {"force", "auto", "none"}) {
            Outcome r = rewrite(in, tmp.path + "/out.pdf", std::string("repair=") + mode);
            EXPECT_EQ(r.opened, 0) << c.what << " (" << mode << ")";
            /* without repair a file with a header fails on its first damage */
            if (std::string(mode) != "none" || c.errnum == 1054) {
                EXPECT_EQ(r.errnum, c.errnum) << c.what << " (" << mode << "): " << r.errmsg;
            }
        }
    }
}

TEST(RepairRewrite, ImpossiblePageCountIsCountedForCopyAndLinearize)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    /* one page under a root claiming 200 million: every per-page table of
     * the linearizer sized by the claim took gigabytes */
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 200000000 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
    p.finish_table();
    std::string in = tmp.path + "/in.pdf";
    zt::spit(in, p.data);
    for (const char *opts : {"", "linearize=true"}) {
        SCOPED_TRACE(opts);
        std::string out = tmp.path + "/out.pdf";
        Outcome r = rewrite(in, out, "", opts);
        ASSERT_TRUE(r.created) << "[" << r.errnum << "] " << r.errmsg;
        std::string check, pages;
        EXPECT_EQ(run_rc("qpdf --check " + quote(out), &check), 0) << check;
        run_rc("qpdf --show-npages " + quote(out), &pages);
        EXPECT_EQ(pages, "1\n");
        if (*opts != 0) {
            std::string lin;
            EXPECT_EQ(run_rc("qpdf --check-linearization " + quote(out), &lin), 0) << lin;
        }
    }
}

/* The clean document whose content stream is deflated data ending in a
 * carriage return (a comment in the content is varied until it does),
 * followed by "\nendstream": a scan for the keyword takes the carriage
 * return for part of the end of line, and the data would lose a byte. */
std::string cr_ending_flate()
{
    for (int i = 0; i < 100000; i++) {
        std::string text = std::string(content) + "\n% " + std::to_string(i);
        uLongf n = compressBound((uLong) text.size());
        std::string z(n, '\0');
        if (compress2((Bytef *) &z[0], &n, (const Bytef *) text.data(), (uLong) text.size(), 9) != Z_OK)
            return "";
        z.resize(n);
        if (z.back() != '\r') continue;
        zt::Pdf p("1.7");
        p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
        p.stream(4, " /Filter /FlateDecode", z);
        p.obj(5, "<< /Producer (fixture) /Title (repaired title) >>");
        p.finish_table(" /Info 5 0 R");
        return p.data;
    }
    return "";
}

TEST(RepairRewrite, ForcedRepairKeepsADeclaredLengthThatEndsAtTheKeyword)
{
    if (!zt::have_tool("qpdf") || !zt::have_tool("pdftoppm")) GTEST_SKIP() << "qpdf or pdftoppm not installed";
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    std::string clean_file = tmp.path + "/clean.pdf";
    zt::spit(clean_file, clean().data);
    std::string reference = render(clean_file, tmp.path + "/clean");
    ASSERT_FALSE(reference.empty());
    std::string data = cr_ending_flate();
    ASSERT_FALSE(data.empty());
    std::string in = tmp.path + "/in.pdf";
    zt::spit(in, data);
    for (const char *mode : {"repair=none", "repair=force"}) {
        SCOPED_TRACE(mode);
        std::string out = tmp.path + "/out.pdf";
        Outcome r = rewrite(in, out, mode);
        ASSERT_TRUE(r.created) << "[" << r.errnum << "] " << r.errmsg;
        std::string check;
        EXPECT_EQ(run_rc("qpdf --check " + quote(out), &check), 0) << check;
        EXPECT_TRUE(render(out, tmp.path + "/r") == reference);
    }
}

namespace {

/* pages pages, each showing "text of page N." through a content stream
 * with neither /Length, endstream nor endobj: the next object's header
 * follows its data, and the last one's data the cross-reference table. */
std::string pages_without_stream_end(int pages)
{
    zt::Pdf p("1.7");
    std::string kids;
    for (int i = 0; i < pages; i++) kids += std::to_string(4 + 2 * i) + " 0 R ";
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    p.obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int i = 0; i < pages; i++) {
        p.obj(4 + 2 * i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " +
                             std::to_string(5 + 2 * i) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        p.obj_unended(5 + 2 * i,
                      "<< >>\nstream\nBT /F1 12 Tf 20 100 Td (text of page " + std::to_string(i + 1) + ".) Tj ET\n");
    }
    p.finish_table();
    return p.data;
}

/* The text pdftotext finds on page n of a file. */
std::string page_text(const std::string &file, int n)
{
    std::string text;
    std::string at = std::to_string(n);
    if (zt::run_judge("pdftotext -f " + at + " -l " + at + " " + quote(file) + " -", &text) != 0) return "";
    return text;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t k = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) k++;
    return k;
}

} // namespace

/* Streams with neither /Length, endstream nor endobj end at the line that
 * opens the next object or the cross-reference table: each page shows its
 * own text alone, the copy passes qpdf, and its size follows the input's
 * (the data of each stream once, not every later object with it). */
TEST(RepairRewrite, StreamsWithoutEndStayInTheirObject)
{
    if (!zt::have_tool("qpdf") || !zt::have_tool("pdftotext")) GTEST_SKIP() << "qpdf or pdftotext not installed";
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    const int sizes[] = {50, 100};
    for (const char *openopts : {"", "repair=force"}) {
        for (const char *createopts : {"", "linearize=true"}) {
            SCOPED_TRACE(std::string(openopts) + " / " + createopts);
            size_t outsize[2] = {0, 0};
            for (int k = 0; k < 2; k++) {
                const int pages = sizes[k];
                std::string in = tmp.path + "/in.pdf", out = tmp.path + "/out.pdf";
                std::string data = pages_without_stream_end(pages);
                zt::spit(in, data);
                unlink(out.c_str());
                Outcome r = rewrite(in, out, openopts, createopts);
                ASSERT_TRUE(r.created) << pages << ": [" << r.errnum << "] " << r.errmsg;
                outsize[k] = zt::slurp(out).size();
                EXPECT_LT(outsize[k], 4 * data.size()) << pages;
                std::string check, npages;
                int rc = zt::run_judge("qpdf --check " + quote(out), &check);
                EXPECT_TRUE(rc == 0 || rc == 3) << pages << ": " << rc << "\n" << check;
                EXPECT_EQ(zt::run_judge("qpdf --show-npages " + quote(out), &npages), 0);
                EXPECT_EQ(atoi(npages.c_str()), pages);
                for (int n : {1, pages / 2, pages}) {
                    std::string text = page_text(out, n);
                    EXPECT_NE(text.find("text of page " + std::to_string(n) + "."), std::string::npos)
                        << pages << " " << n << ": " << text.substr(0, 200);
                    EXPECT_EQ(count_of(text, "text of page"), 1u) << pages << " " << n << ": " << text.substr(0, 200);
                }
            }
            EXPECT_LE(outsize[1] * 2, outsize[0] * 5) << outsize[0] << " " << outsize[1];
        }
    }
    /* the file of the report: three pages of that kind */
    std::string shared = ZORV_SOURCE_DIR "/../shared/cases/repair/streams-without-end-3.pdf";
    if (access(shared.c_str(), R_OK) != 0) {
        printf("[ skipped ] shared case file absent: %s\n", shared.c_str());
        return;
    }
    std::string out = tmp.path + "/shared.pdf";
    Outcome r = rewrite(shared, out, "");
    ASSERT_TRUE(r.created) << "[" << r.errnum << "] " << r.errmsg;
    EXPECT_LT(zt::slurp(out).size(), 4 * zt::slurp(shared).size());
    for (int n = 1; n <= 3; n++) {
        std::string text = page_text(out, n);
        EXPECT_NE(text.find("page " + std::to_string(n - 1)), std::string::npos) << n << ": " << text;
        EXPECT_EQ(count_of(text, "page"), 1u) << n << ": " << text;
    }
}

/* A line in stream data that misses endstream by a byte or two, with the
 * real keyword after it: the data run to the real keyword on the copy and
 * the query road ("Hitail", as pdftotext, mutool and qpdf read the input). */
TEST(RepairRewrite, NearMissOfEndstreamKeepsTheDataAfterIt)
{
    if (!zt::have_tool("pdftotext")) GTEST_SKIP() << "pdftotext not installed";
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    const std::string data = "BT /F1 12 Tf 10 10 Td (Hi) Tj\nendstrxxm\n(tail) Tj ET";
    zt::Pdf p("1.7");
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R"
             " /Resources << /Font << /F1 5 0 R >> >> >>");
    p.obj(4, "<< >>\nstream\n" + data + "\nendstream");
    p.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    p.finish_table();
    std::string made = tmp.path + "/made.pdf";
    zt::spit(made, p.data);
    std::vector<std::string> files = {made};
    std::string shared = ZORV_SOURCE_DIR "/../shared/cases/repair/near-miss-endstream.pdf";
    if (access(shared.c_str(), R_OK) == 0)
        files.push_back(shared);
    else
        printf("[ skipped ] shared case file absent: %s\n", shared.c_str());
    for (const std::string &in : files) {
        for (const char *openopts : {"", "repair=force"}) {
            SCOPED_TRACE(in + " / " + openopts);
            std::string out = tmp.path + "/out.pdf";
            Outcome r = rewrite(in, out, openopts, "", true);
            ASSERT_TRUE(r.created) << "[" << r.errnum << "] " << r.errmsg;
            EXPECT_NE(r.contents.find("endstrxxm\n(tail) Tj ET"), std::string::npos) << r.contents;
            std::string text = page_text(out, 1);
            text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return isspace((unsigned char) c); }),
                       text.end());
            EXPECT_EQ(text, "Hitail");
        }
    }
}

/* A valid file whose stream has its /Length in an object after it and a
 * data line that reads as the catalog's header, or as endstream: forced
 * to rebuild, the reading is that of the table (the page, the stream's
 * bytes as qpdf reads them), and the copy passes qpdf. */
TEST(RepairRewrite, IndirectLengthAfterItsStreamReadsAsWithTheTable)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    std::vector<std::string> files;
    for (const std::string &data : {std::string("line-one\n1 0 obj\nline-three"),
                                    std::string("line-one\nendstream\nendobj\nline-three")}) {
        zt::Pdf p("1.7");
        p.obj(1, "<< /Type /Catalog /Pages 2 0 R /Extra 4 0 R >>");
        p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
        p.obj(4, "<< /Length 5 0 R >>\nstream\n" + data + "\nendstream");
        p.obj(5, std::to_string(data.size()));
        p.finish_table();
        files.push_back(tmp.path + "/made" + std::to_string(files.size()) + ".pdf");
        zt::spit(files.back(), p.data);
    }
    std::string shared = ZORV_SOURCE_DIR "/../shared/cases/repair/indirect-length-header-in-data.pdf";
    if (access(shared.c_str(), R_OK) == 0)
        files.push_back(shared);
    else
        printf("[ skipped ] shared case file absent: %s\n", shared.c_str());
    for (const std::string &in : files) {
        std::string raw, check;
        ASSERT_EQ(zt::run_judge("qpdf --show-object=4 --raw-stream-data " + quote(in), &raw), 0) << in;
        for (const char *openopts : {"repair=auto", "repair=force"}) {
            SCOPED_TRACE(in + " / " + openopts);
            std::string out = tmp.path + "/out.pdf";
            Outcome r = rewrite(in, out, openopts, "", true, "objects[4]");
            ASSERT_TRUE(r.created) << "[" << r.errnum << "] " << r.errmsg;
            EXPECT_EQ(r.width, 612);
            EXPECT_EQ(r.contents, raw);
            EXPECT_EQ(zt::run_judge("qpdf --check " + quote(out), &check), 0) << check;
        }
    }
}

namespace {

/* The number of the object the catalog's key names in a file, as qpdf
 * reads it ("" when there is none). */
std::string catalog_ref(const std::string &file, const std::string &key)
{
    std::string text;
    auto ref_after = [&](const std::string &obj, const std::string &k) -> std::string {
        if (zt::run_judge("qpdf --show-object=" + obj + " " + quote(file), &text) != 0) return "";
        size_t at = text.find(k + " ");
        if (at == std::string::npos) return "";
        return std::to_string(atoi(text.c_str() + at + k.size() + 1));
    };
    std::string root = ref_after("trailer", "/Root");
    return root.empty() ? "" : ref_after(root, key);
}

/* The decoded data of the stream the catalog's key (/Extra) names in a
 * file, as qpdf reads it ("none" when qpdf finds no such stream); with
 * data false the object as qpdf shows it. */
std::string extra_stream(const std::string &file, const std::string &key = "/Extra", bool data = true)
{
    std::string text, extra = catalog_ref(file, key);
    if (extra.empty() || zt::run_judge("qpdf --show-object=" + extra + (data ? " --filtered-stream-data " : " ") +
                                           quote(file),
                                       &text) != 0)
        return "none";
    return text;
}

/* The data of stream n of a file as its own bytes give them: from the end
 * of line after "stream" to the end of line before "endstream". */
std::string stream_bytes_in(const std::string &file, int n)
{
    std::string data = zt::slurp(file);
    size_t obj = data.find("\n" + std::to_string(n) + " 0 obj");
    size_t start = obj == std::string::npos ? obj : data.find("stream\n", obj);
    size_t end = start == std::string::npos ? start : data.find("\nendstream", start);
    return end == std::string::npos ? "" : data.substr(start + 7, end - start - 7);
}

/* Copies in to out once for each open and create option list; each copy
 * must pass qpdf --check (with warnings only where warned is true) and is
 * then judged by judge. */
void copy_each_way(const std::string &in, const std::string &out, std::initializer_list<const char *> opens,
                   std::initializer_list<const char *> creates, bool warned,
                   const std::function<void(const std::string &)> &judge)
{
    for (const char *openopts : opens) {
        for (const char *createopts : creates) {
            SCOPED_TRACE(in + " / " + openopts + " / " + createopts);
            unlink(out.c_str());
            Outcome r = rewrite(in, out, openopts, createopts);
            ASSERT_TRUE(r.created) << "[" << r.errnum << "] " << r.errmsg;
            std::string check;
            int rc = zt::run_judge("qpdf --check " + quote(out), &check);
            EXPECT_TRUE(rc == 0 || (warned && rc == 3)) << rc << "\n" << check;
            judge(out);
        }
    }
}

} // namespace

/* Stream data whose /Length is missing or wrong run to their own
 * endstream: lines in them that read like an object header, xref,
 * trailer, startxref or endobj end nothing, nor does a near miss of the
 * keyword before what looks like a later stream's start, whether endobj
 * or anything else follows their endstream, with the file's table,
 * without one or forced to rebuild.  Every kind of copy keeps the
 * whole data, as qpdf reads them from the copy, and passes qpdf --check. */
TEST(RepairRewrite, DataThatOnlyLookLikeABoundaryStayWhole)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    const std::string embedded = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                                 "trailer\n<< /Root 1 0 R >>\n%%EOF";
    struct Made {
        const char *name;
        std::string dict;
        std::string data;
        bool bare;                    /* also written without a table */
        const char *after = "endobj"; /* what follows the line endstream */
    } made[] = {
        {"trailer-line", "<< >>", "line one\ntrailer park at the end\nline three", false},
        {"embedded-short-length", "<< /Length 9 >>", embedded, false},
        {"length-0-endobj-line", "<< /Length 0 >>", "first line\nendobj\nlast line", false},
        /* a near miss, then what a later stream's start looks like, or a
         * line that opens no object */
        {"near-miss-then-stream-line", "<< >>", "aaa\nEndstream\n<<>>\nstream\nbbb", true},
        {"embedded-near-miss-then-glued-stream", "<< /Type /EmbeddedFile >>",
         "%PDF-1.4\nendstreax\n<</A 1>>stream\nxyz", true},
        {"near-miss-then-trailer-line", "<< >>", "abc\nenxstream\ntrailer\nxyz", true},
        /* the same with no endobj after the data's own endstream: the next
         * header, or a line of text before endobj */
        {"near-miss-then-glued-stream-no-endobj", "<< /Type /EmbeddedFile >>", "q\nendstreax\n<</A 1>>stream\nQ",
         true, ""},
        {"near-miss-then-glued-stream-text-line", "<< >>", "q\nendstreax\n<</A 1>>stream\nQ", true,
         "(text) Tj\nendobj"},
        {"near-miss-then-endobj-line-no-endobj", "<< >>", "abc\nenxstream\nendobj\nxyz", true, ""},
    };
    std::vector<std::pair<std::string, std::string>> files; /* file, the data of the catalog's /Extra */
    std::vector<std::pair<std::string, std::string>> bare;  /* the same of files without a table */
    for (const Made &m : made) {
        zt::Pdf p;
        p.basic(" /Extra 5 0 R");
        p.stream(4, "", content);
        p.obj_unended(5, m.dict + "\nstream\n" + m.data + "\nendstream\n" + m.after + (*m.after ? "\n" : ""));
        p.obj(6, "(six)");
        std::string tableless = p.data + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
        p.finish_table();
        std::string in = tmp.path + "/" + m.name + ".pdf";
        zt::spit(in, p.data);
        files.emplace_back(in, m.data);
        if (!m.bare) continue;
        in = tmp.path + "/" + m.name + "-no-table.pdf";
        zt::spit(in, tableless);
        bare.emplace_back(in, m.data);
    }
    /* the files of the report: 43, 141, 29 and 28 bytes of data (qpdf
     * counts the end of line before endstream too) */
    struct Shared {
        const char *name;
        int n; /* the stream */
        size_t size;
        bool table;
    } shared[] = {{"trailer-line-in-data.pdf", 5, 43, true},
                  {"embedded-pdf-short-length.pdf", 5, 141, true},
                  {"near-miss-keyword-then-stream-text.pdf", 4, 29, false},
                  {"endstream-without-endobj-after-near-miss.pdf", 4, 28, false}};
    for (const Shared &s : shared) {
        std::string in = ZORV_SOURCE_DIR "/../shared/cases/repair/" + std::string(s.name);
        if (access(in.c_str(), R_OK) != 0) {
            printf("[ skipped ] shared case file absent: %s\n", in.c_str());
            continue;
        }
        auto &list = s.table ? files : bare;
        list.emplace_back(in, stream_bytes_in(in, s.n));
        EXPECT_EQ(list.back().second.size(), s.size) << in;
    }
    for (const auto &f : files)
        copy_each_way(f.first, tmp.path + "/out.pdf", {"", "repair=none", "repair=force"},
                      {"", "optimize=all", "objectstreams=none", "linearize=true"}, true,
                      [&](const std::string &out) { EXPECT_EQ(extra_stream(out), f.second); });
    /* without a table, repair=none refuses the file */
    for (const auto &f : bare)
        copy_each_way(f.first, tmp.path + "/out.pdf", {"", "repair=force"}, {"", "linearize=true"}, true,
                      [&](const std::string &out) { EXPECT_EQ(extra_stream(out), f.second); });
}

/* Stream data that a later object only seems to end or extend: a page's
 * content stream without end before its font and a stream whose
 * dictionary a comment parts from its keyword; qpdf's bad39, whose content
 * stream ends in a misspelt keyword before the ProcSet and font objects
 * and a stray endstream; a stream without endstream before an object whose
 * string holds endstream and endobj lines; an unused object's table entry
 * inside stream data.  Read with the table or forced to rebuild, every
 * copy keeps each stream's data and every object: the page shows its
 * text, the streams read as qpdf reads them from the copy (and from the
 * input where the input is sound), and the copy passes qpdf --check. */
TEST(RepairRewrite, LaterObjectsNeitherEndNorExtendStreamData)
{
    if (!zt::have_tool("qpdf") || !zt::have_tool("pdftotext")) GTEST_SKIP() << "qpdf or pdftotext not installed";
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    struct File {
        std::string path;
        std::string text;  /* on the page */
        std::string extra; /* the data of the catalog's /Extra, when given */
        std::string five;  /* text of the object the catalog's /Five names, when given */
    };
    std::vector<File> files;
    {
        zt::Pdf p("1.7");
        p.obj(1, "<< /Type /Catalog /Pages 2 0 R /Extra 6 0 R >>");
        p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R"
                 " /Resources << /Font << /F1 5 0 R >> >> >>");
        p.obj_unended(4, "<< >>\nstream\nBT /F1 12 Tf 10 10 Td (Hi) Tj ET\n");
        p.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        p.obj(6, "<< /Length 10 >> % a comment\nstream\nlater data\nendstream");
        p.finish_table();
        files.push_back({tmp.path + "/comment.pdf", "Hi", "later data", ""});
        zt::spit(files.back().path, p.data);
    }
    const std::string dir = ZORV_SOURCE_DIR "/../shared/cases/repair/";
    const File shared[] = {
        {dir + "misspelt-end-then-stray-endstream-bad39.pdf", "Potato", "", ""},
        {dir + "string-quotes-endstream-endobj.pdf", "", "line-one\nline-two\n", "FIVE-MARKER"},
        {dir + "table-entry-inside-data.pdf", "Hi", "", ""},
    };
    for (const File &f : shared) {
        if (access(f.path.c_str(), R_OK) != 0) {
            printf("[ skipped ] shared case file absent: %s\n", f.path.c_str());
            continue;
        }
        files.push_back(f);
        /* the embedded file's data, 42 bytes, as the file's bytes give them */
        if (f.path.find("table-entry") != std::string::npos) {
            files.back().extra = stream_bytes_in(f.path, 6);
            EXPECT_EQ(files.back().extra.size(), 42u);
        }
    }
    for (const File &f : files)
        copy_each_way(f.path, tmp.path + "/out.pdf", {"", "repair=force"}, {"", "linearize=true"}, false,
                      [&](const std::string &out) {
                          if (!f.text.empty()) {
                              EXPECT_NE(page_text(out, 1).find(f.text), std::string::npos);
                          }
                          if (!f.extra.empty()) {
                              EXPECT_EQ(extra_stream(out), f.extra);
                          }
                          if (!f.five.empty()) {
                              EXPECT_NE(extra_stream(out, "/Five", false).find(f.five), std::string::npos);
                          }
                      });
}

/* No table and a thousand content streams without end, a comment between
 * each dictionary and its keyword: each page keeps its own text alone,
 * copied with the repair the missing table asks for or forced. */
TEST(RepairRewrite, CommentBeforeEachStreamKeepsEachPageItsText)
{
    if (!zt::have_tool("qpdf") || !zt::have_tool("pdftotext")) GTEST_SKIP() << "qpdf or pdftotext not installed";
    std::string in = ZORV_SOURCE_DIR "/../shared/cases/repair/comment-before-stream-1000.pdf";
    if (access(in.c_str(), R_OK) != 0) GTEST_SKIP() << "shared case file absent: " << in;
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    for (const char *openopts : {"", "repair=force"}) {
        SCOPED_TRACE(openopts);
        std::string out = tmp.path + "/out.pdf", check, npages;
        Outcome r = rewrite(in, out, openopts);
        ASSERT_TRUE(r.created) << "[" << r.errnum << "] " << r.errmsg;
        EXPECT_EQ(r.pages, 1000);
        EXPECT_LT(zt::slurp(out).size(), 2 * zt::slurp(in).size());
        EXPECT_EQ(zt::run_judge("qpdf --check " + quote(out), &check), 0) << check;
        for (int n : {1, 500, 1000}) {
            std::string text = page_text(out, n);
            EXPECT_NE(text.find("page " + std::to_string(n - 1)), std::string::npos) << n << ": " << text;
            EXPECT_EQ(count_of(text, "page"), 1u) << n << ": " << text;
        }
    }
}

/* No table, and after each of 2,000 objects a string whose "(" is never
 * closed: opened with the repair the missing table asks for or forced,
 * every object answers its value (each is the number 1), and the copy
 * passes qpdf --check. */
TEST(RepairRewrite, StringsLeftOpenBetweenObjectsLeaveEveryObject)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    std::string in = ZORV_SOURCE_DIR "/../shared/cases/repair/unclosed-string-between-objects-2000.pdf";
    if (access(in.c_str(), R_OK) != 0) GTEST_SKIP() << "shared case file absent: " << in;
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    for (const char *openopts : {"", "repair=force"}) {
        SCOPED_TRACE(openopts);
        ZORV *p = ZORV_new();
        ASSERT_NE(p, nullptr);
        std::string out = tmp.path + "/out.pdf";
        volatile int opened = 0, created = 0, pages = -1, missing = 0;
        ZORV_TRY(p)
        {
            int doc = ZORV_open_document(p, in.c_str(), 0, openopts);
            if (doc >= 0) {
                opened = 1;
                pages = (int) ZORV_krux_get_number(p, doc, "length:pages");
                for (int n = 10; n < 2010; n++)
                    if (ZORV_krux_get_number(p, doc, "objects[%d]", n) != 1) missing = missing + 1;
                std::string o = "input=" + std::to_string(doc);
                created = ZORV_create_document(p, out.c_str(), 0, o.c_str()) == 1;
                ZORV_close_document(p, doc, "");
            }
        }
        ZORV_CATCH(p) {}
        std::string msg = opened ? "" : ZORV_get_errmsg(p);
        ZORV_delete(p);
        ASSERT_EQ(opened, 1) << msg;
        EXPECT_EQ(pages, 1);
        EXPECT_EQ(missing, 0);
        ASSERT_EQ(created, 1);
        std::string check;
        EXPECT_EQ(zt::run_judge("qpdf --check " + quote(out), &check), 0) << check;
    }
}

/* A correct table, and a string left open before the endobj of each of
 * 2,000 page dictionaries: opened as it is or with repair forced, the
 * pages are counted as qpdf counts them, a page asked answers its error
 * found within its own object, and the copy refuses the document with
 * such an error. */
TEST(RepairRewrite, StringsLeftOpenInPageDictionariesEndWithTheirObjects)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    std::string in = ZORV_SOURCE_DIR "/../shared/cases/repair/unclosed-string-in-page-dictionaries-2000.pdf";
    if (access(in.c_str(), R_OK) != 0) GTEST_SKIP() << "shared case file absent: " << in;
    std::string npages;
    ASSERT_EQ(zt::run_judge("qpdf --show-npages " + quote(in), &npages), 0);
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    for (const char *openopts : {"", "repair=force"}) {
        SCOPED_TRACE(openopts);
        ZORV *p = ZORV_new();
        ASSERT_NE(p, nullptr);
        std::string out = tmp.path + "/out.pdf";
        volatile int doc = -1, pages = -1, created = -1, copyerr = 0;
        std::string msg;
        ZORV_TRY(p)
        {
            doc = ZORV_open_document(p, in.c_str(), 0, openopts);
            if (doc >= 0) pages = (int) ZORV_krux_get_number(p, doc, "length:pages");
        }
        ZORV_CATCH(p) { msg = ZORV_get_errmsg(p); }
        ASSERT_GE(doc, 0) << msg;
        EXPECT_EQ(pages, atoi(npages.c_str()));
        /* the error of page 1000 names its own object, 1009, and a place
         * before the next one */
        ZORV_TRY(p) { ZORV_krux_get_number(p, doc, "length:pages[999]"); }
        ZORV_CATCH(p) { msg = ZORV_get_errmsg(p); }
        size_t at = msg.find("object 1009 at offset 0x");
        ASSERT_NE(at, std::string::npos) << msg;
        long long offset = strtoll(msg.c_str() + at + 24, NULL, 16);
        long long next = (long long) zt::slurp(in).find("\n1010 0 obj") + 1;
        EXPECT_LE(offset, next) << msg;
        ZORV_TRY(p)
        {
            std::string o = "input=" + std::to_string(doc);
            created = ZORV_create_document(p, out.c_str(), 0, o.c_str());
            if (created != 1) copyerr = ZORV_get_errnum(p);
        }
        ZORV_CATCH(p) { copyerr = ZORV_get_errnum(p); }
        EXPECT_NE(created, 1);
        EXPECT_GT(copyerr, 0);
        ZORV_TRY(p) { ZORV_close_document(p, doc, ""); }
        ZORV_CATCH(p) {}
        ZORV_delete(p);
    }
}

namespace {

const char *const far_text = "BT /F1 14 Tf 20 100 Td (Far away) Tj ET";

/* A page whose content is object content_id, with a table (the objects
 * up to 10 and the content in a subsection of its own) or with a bare
 * trailer. */
std::string far_content(int content_id, bool table)
{
    zt::Pdf p("1.7");
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [10 0 R] /Count 1 >>");
    p.obj(9, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
    p.obj(10, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " + std::to_string(content_id) +
                  " 0 R /Resources << /Font << /F1 9 0 R >> >> >>");
    p.obj(content_id, zt::Pdf::stream_body("", far_text));
    if (!table) return p.data + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    p.finish_section(p.rows(0, 11) + p.rows(content_id, 1), content_id + 1);
    return p.data;
}

} // namespace

/* A page whose content stands under a number far above the others: the
 * rebuild keeps it whatever its number.  250007 (and the shared file of the
 * report) reads and copies in every mode with its text; near 33,000,000,
 * beyond any array indexed by number a file of this size justifies, the
 * content still reads, and a copy is refused with 4240 (never written
 * without the content, and no output left).  Without a table, repair none
 * refuses the file. */
TEST(RepairRewrite, HighObjectNumberKeepsTheContent)
{
    if (!zt::have_tool("qpdf") || !zt::have_tool("pdftotext")) GTEST_SKIP() << "qpdf or pdftotext not installed";
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    struct Case {
        std::string file;
        bool copies;   /* a copy is written (else refused with 4240) */
        bool has_table;
    };
    std::vector<Case> cases;
    for (int id : {250007, 33000000}) {
        for (bool table : {true, false}) {
            std::string in = tmp.path + "/far" + std::to_string(id) + (table ? "-table" : "-bare") + ".pdf";
            zt::spit(in, far_content(id, table));
            cases.push_back({in, id == 250007, table});
        }
    }
    std::string shared = ZORV_SOURCE_DIR "/../shared/cases/repair/high-object-number-content.pdf";
    if (access(shared.c_str(), R_OK) == 0)
        cases.push_back({shared, true, true});
    else
        printf("[ skipped ] shared case file absent: %s\n", shared.c_str());
    for (const Case &c : cases) {
        if (c.has_table) {
            std::string check;
            EXPECT_EQ(zt::run_judge("qpdf --check " + quote(c.file), &check), 0) << c.file << "\n" << check;
        }
        for (const char *openopts : {"repair=none", "repair=auto", "repair=force"}) {
            for (const char *createopts : {"", "optimize=all", "linearize=true"}) {
                SCOPED_TRACE(c.file + " / " + openopts + " / " + createopts);
                std::string out = tmp.path + "/out.pdf";
                unlink(out.c_str());
                Outcome r = rewrite(c.file, out, openopts, createopts, true);
                /* repair none: a table listing a number the file's size
                 * cannot justify is damaged, and none is none */
                bool opens = strcmp(openopts, "repair=none") != 0 || (c.has_table && c.copies);
                ASSERT_EQ(r.opened, opens ? 1 : 0) << "[" << r.errnum << "] " << r.errmsg;
                if (!opens) continue;
                EXPECT_EQ(r.pages, 1);
                EXPECT_EQ(r.contents, far_text);
                if (!c.copies) {
                    EXPECT_FALSE(r.created);
                    EXPECT_EQ(r.errnum, 4240) << r.errmsg;
                    EXPECT_NE(access(out.c_str(), F_OK), 0) << "no output is left";
                    continue;
                }
                ASSERT_TRUE(r.created) << "[" << r.errnum << "] " << r.errmsg;
                std::string check;
                EXPECT_EQ(zt::run_judge("qpdf --check " + quote(out), &check), 0) << check;
                EXPECT_NE(page_text(out, 1).find("Far away"), std::string::npos) << page_text(out, 1);
            }
        }
    }
    /* such a number on an object nothing refers to: a plain copy, which
     * never reaches it, is written; duplicate detection and the
     * linearizer, which take in every object, refuse the file */
    std::string junk = far_content(250007, false);
    junk.insert(junk.rfind("trailer"), "33000000 0 obj\n(junk)\nendobj\n");
    std::string in = tmp.path + "/junk.pdf";
    zt::spit(in, junk);
    for (const char *createopts : {"", "optimize=all", "linearize=true"}) {
        SCOPED_TRACE(createopts);
        std::string out = tmp.path + "/out.pdf";
        unlink(out.c_str());
        Outcome r = rewrite(in, out, "repair=force", createopts, true);
        ASSERT_EQ(r.opened, 1) << "[" << r.errnum << "] " << r.errmsg;
        EXPECT_EQ(r.contents, far_text);
        if (createopts[0] != 0) {
            EXPECT_EQ(r.errnum, 4240) << r.errmsg;
            continue;
        }
        ASSERT_TRUE(r.created) << "[" << r.errnum << "] " << r.errmsg;
        std::string check;
        EXPECT_EQ(zt::run_judge("qpdf --check " + quote(out), &check), 0) << check;
        EXPECT_NE(page_text(out, 1).find("Far away"), std::string::npos);
    }
}

namespace {

/* The numbers a scan finds objects under but the table does not hold:
 * just above its limit, well above it, and the highest a PDF can name. */
const long long beyond_ids[] = {33554429LL, 40000000LL, 2147483647LL};

/* body (a file without cross-reference section) with a table of every
 * object header at a line start, one subsection each, and a trailer of
 * the entries given; /Size size, else one above the highest number. */
std::string with_table(const std::string &body, const std::string &trailer_entries, long long size = -1)
{
    std::map<long long, size_t> at;
    for (size_t i = 0; i < body.size(); i = body.find('\n', i) + 1) {
        long long n = 0, g = 0;
        int used = 0;
        if (sscanf(body.c_str() + i, "%lld %lld obj%n", &n, &g, &used) == 2 && used > 0) at[n] = i;
        if (body.find('\n', i) == std::string::npos) break;
    }
    std::string t = "xref\n0 1\n0000000000 65535 f\r\n";
    for (auto &e : at) t += zt::fmt("%lld 1\n", e.first) + zt::fmt("%010lld 00000 n\r\n", (long long) e.second);
    if (size < 0) size = at.rbegin()->first + 1;
    return body + t + "trailer\n<< /Size " + std::to_string(size) + trailer_entries +
           " >>\nstartxref\n" + std::to_string(body.size()) + "\n%%EOF\n";
}

/* Where beyond_content puts object id. */
enum BeyondPlace { BEYOND_CONTENT, BEYOND_FONT_IN_OBJSTM, BEYOND_FONT };

/* A page showing far_text whose content (or font, directly in the file or
 * listed by object stream 11) is object id; with_table as above, else a
 * bare trailer.  A table, which cannot give an entry in an object stream,
 * claims the numbers up to such an id by its /Size. */
std::string beyond_content(long long id, bool table, BeyondPlace where)
{
    zt::Pdf p("1.7");
    std::string ids = std::to_string(id), font = "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>";
    std::string content = where == BEYOND_CONTENT ? ids : "4";
    std::string f1 = where == BEYOND_CONTENT ? "9" : ids;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [10 0 R] /Count 1 >>");
    p.obj(9, font);
    p.obj(10, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " + content +
                  " 0 R /Resources << /Font << /F1 " + f1 + " 0 R >> >> >>");
    if (where != BEYOND_CONTENT) p.stream(4, "", far_text);
    if (where == BEYOND_FONT_IN_OBJSTM) {
        std::string head = ids + " 0 ";
        p.obj(11, zt::Pdf::stream_body(" /Type /ObjStm /N 1 /First " + std::to_string(head.size()), head + font));
    } else {
        p.data += ids + " 0 obj\n" + (where == BEYOND_CONTENT ? zt::Pdf::stream_body("", far_text) : font) +
                  "\nendobj\n";
    }
    if (!table) return p.data + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    return with_table(p.data, " /Root 1 0 R", where == BEYOND_FONT_IN_OBJSTM ? id + 1 : -1);
}

/* A one-page document with the content's text, encrypted by the library
 * with AES-128 (no user password), whose /Encrypt dictionary is then
 * numbered id: with a table, or with its table left pointing nowhere. */
std::string beyond_encrypt(const std::string &dir, long long id, bool table)
{
    std::string plain = dir + "/plain.pdf", enc = dir + "/aes.pdf";
    zt::spit(plain, far_content(12, false));
    ZORV *p = ZORV_new();
    if (p == NULL) return "";
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, plain.c_str(), 0, "");
        std::string o = "input=" + std::to_string(doc) + " masterpassword=m encryption=algo4 objectstreams=none";
        if (doc < 0 || ZORV_create_document(p, enc.c_str(), 0, o.c_str()) != 1) unlink(enc.c_str());
    }
    ZORV_CATCH(p) { unlink(enc.c_str()); }
    ZORV_delete(p);
    std::string data = zt::slurp(enc);
    size_t ref = data.find("/Encrypt ", data.rfind("trailer"));
    if (ref == std::string::npos) return "";
    long long k = atoll(data.c_str() + ref + 9);
    std::string old_header = "\n" + std::to_string(k) + " 0 obj";
    size_t hdr = data.find(old_header);
    size_t root = data.find("/Root ", data.rfind("trailer"));
    size_t idat = data.find("/ID", data.rfind("trailer"));
    if (hdr == std::string::npos || root == std::string::npos || idat == std::string::npos) return "";
    std::string id_entry = data.substr(idat, data.find(']', idat) + 1 - idat);
    std::string root_entry = data.substr(root, data.find('R', root) + 1 - root);
    std::string body = data.substr(0, data.rfind("\nxref") + 1);
    body.replace(hdr, old_header.size(), "\n" + std::to_string(id) + " 0 obj");
    std::string trailer = " " + root_entry + " /Encrypt " + std::to_string(id) + " 0 R " + id_entry;
    if (table) return with_table(body, trailer);
    return body + "trailer\n<<" + trailer + " >>\nstartxref\n0\n%%EOF\n";
}

struct BeyondJob {
    const char *name;
    const char *options; /* create options */
    bool sign;
};

/* One job on a fresh library object: the query of the page's content
 * (create false) or a document made of the input.  1 done, 0 refused
 * (errnum and errmsg set). */
int beyond_run(const std::string &in, const std::string &openopts, const BeyondJob *job, const std::string &out,
               std::string *contents, int *errnum, std::string *errmsg)
{
    int done = 0;
    *errnum = 0;
    ZORV *p = ZORV_new();
    if (p == NULL) return 0;
    std::string prep, create;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, in.c_str(), 0, openopts.c_str());
        if (doc >= 0 && job == NULL) {
            int len = 0;
            const unsigned char *b = ZORV_krux_get_stream(p, doc, &len, "", "pages[0]/contents");
            contents->assign(b != NULL && len > 0 ? (const char *) b : "", b != NULL && len > 0 ? (size_t) len : 0);
            done = 1;
        } else if (doc >= 0) {
            int ready = 1;
            if (job->sign) {
                const zt::Signers &s = zt::signers();
                prep = "digitalid={filename={" + s.withca + "}} password={" + s.password + "} rootcertfile={" +
                       s.ca + "} validate=formal ltv=none update=false";
                ready = ZORV_prepare_signature(p, prep.c_str());
            }
            create = "input=" + std::to_string(doc) + " " + job->options;
            done = ready == 1 && ZORV_create_document(p, out.c_str(), 0, create.c_str()) == 1;
        }
        if (!done) {
            *errnum = ZORV_get_errnum(p);
            *errmsg = ZORV_get_errmsg(p);
        }
    }
    ZORV_CATCH(p)
    {
        *errnum = ZORV_get_errnum(p);
        *errmsg = ZORV_get_errmsg(p);
        done = 0;
    }
    ZORV_delete(p);
    return done;
}

} // namespace

/* Objects a scan finds above the highest number the table holds (the
 * page's content, its font in the file or listed by an object stream, the
 * /Encrypt dictionary), with a table and without, in every repair mode:
 * every job that reaches such an object either reads it (the copy shows
 * the text) or refuses with 4241 naming the number and leaves no output;
 * never a copy without the content or its font, never ciphertext copied
 * as plain data.  An open refused under repair none (a table that claims
 * such a number, or none) is refused with a number too. */
TEST(RepairRewrite, ObjectsAboveTheHighestNumberAreReadOrRefused)
{
    if (!zt::have_tool("pdftotext")) GTEST_SKIP() << "pdftotext not installed";
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    struct Input {
        std::string file;
        long long id;
    };
    std::vector<Input> inputs;
    for (long long id : beyond_ids) {
        for (int kind = 0; kind < 4; kind++) {
            for (bool table : {true, false}) {
                std::string in = tmp.path + "/beyond" + std::to_string(id) + "-" + std::to_string(kind) +
                                 (table ? "-table" : "-bare") + ".pdf";
                std::string data = kind == 3 ? beyond_encrypt(tmp.path, id, table)
                                             : beyond_content(id, table, (BeyondPlace) kind);
                ASSERT_FALSE(data.empty()) << in;
                zt::spit(in, data);
                inputs.push_back({in, id});
            }
        }
    }
    for (const char *name : {"content-above-highest-object-number.pdf",
                             "encrypt-dictionary-above-highest-object-number.pdf"}) {
        std::string shared = ZORV_SOURCE_DIR "/../shared/cases/repair/" + std::string(name);
        if (access(shared.c_str(), R_OK) == 0)
            inputs.push_back({shared, 33554429LL});
        else
            printf("[ skipped ] shared case file absent: %s\n", shared.c_str());
    }
    const BeyondJob jobs[] = {
        {"copy", "", false},
        {"optimize", "optimize=all", false},
        {"linearize", "linearize=true", false},
        {"encrypt", "masterpassword=m encryption=algo4", false},
        {"sign", "", true},
    };
    for (const Input &in : inputs) {
        for (const char *openopts : {"repair=none", "repair=auto", "repair=force"}) {
            SCOPED_TRACE(in.file + " / " + openopts);
            std::string out = tmp.path + "/out.pdf", contents, msg;
            int errnum = 0;
            if (!beyond_run(in.file, openopts, NULL, out, &contents, &errnum, &msg)) {
                EXPECT_NE(errnum, 0) << msg;
                if (strcmp(openopts, "repair=none") != 0) {
                    EXPECT_EQ(errnum, 4241) << msg;
                    EXPECT_NE(msg.find(std::to_string(in.id)), std::string::npos) << msg;
                }
            } else {
                EXPECT_NE(contents.find("Tj"), std::string::npos) << contents;
            }
            for (const BeyondJob &job : jobs) {
                SCOPED_TRACE(job.name);
                unlink(out.c_str());
                if (!beyond_run(in.file, openopts, &job, out, &contents, &errnum, &msg)) {
                    EXPECT_NE(errnum, 0) << msg;
                    EXPECT_NE(access(out.c_str(), F_OK), 0) << "no output is left";
                    if (strcmp(openopts, "repair=none") != 0) {
                        EXPECT_EQ(errnum, 4241) << msg;
                        EXPECT_NE(msg.find(std::to_string(in.id)), std::string::npos) << msg;
                    }
                    continue;
                }
                std::string text = page_text(out, 1);
                EXPECT_NE(text.find(in.file.find("/shared/") != std::string::npos ? "Hello" : "Far away"),
                          std::string::npos)
                    << "[" << text << "]";
            }
        }
    }
}

/* Where a number above the highest the table holds stands decides what it
 * refuses: named where the open reads (the trailer, the catalog's /Pages
 * or /Metadata, any key of a page-tree node or a page) or numbering the
 * catalog, a node or a page, it refuses the open; reached only further
 * down (a font inside /Resources, an annotation listed in /Annots, the
 * outlines) it refuses the job that reaches it, and the open answers the
 * page's width. */
TEST(RepairRewrite, ObjectsAboveTheHighestNumberRefuseTheOpenOnlyWhereItReads)
{
    zt::TempDir tmp("zorv_repair_");
    ASSERT_FALSE(tmp.path.empty());
    const long long far = beyond_ids[0];
    struct Case {
        const char *role; /* the object numbered far */
        bool refuses_open;
    } cases[] = {
        {"catalog", true},  {"pages", true},     {"page", true},  {"info", true},     {"metadata", true},
        {"thumb", true},    {"node-rotate", true}, {"font", false}, {"annot", false}, {"outlines", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.role);
        auto num = [&](const char *role, int n) {
            return std::to_string(strcmp(role, c.role) == 0 ? far : (long long) n) + " 0 R";
        };
        auto header = [&](const char *role, int n) {
            return std::to_string(strcmp(role, c.role) == 0 ? far : (long long) n) + " 0 obj\n";
        };
        std::string d = "%PDF-1.7\n";
        d += header("catalog", 1) + "<< /Type /Catalog /Pages " + num("pages", 2) + " /Metadata " +
             num("metadata", 5) + " /Outlines " + num("outlines", 9) + " >>\nendobj\n";
        d += header("pages", 2) + "<< /Type /Pages /Kids [" + num("page", 3) + "] /Count 1 /Rotate " +
             num("node-rotate", 10) + " >>\nendobj\n";
        d += header("page", 3) + "<< /Type /Page /Parent " + num("pages", 2) +
             " /MediaBox [0 0 300 200] /Thumb " + num("thumb", 6) + " /Resources << /Font << /F1 " +
             num("font", 7) + " >> >> /Annots [" + num("annot", 8) + "] >>\nendobj\n";
        d += header("info", 4) + "<< /Title (t) >>\nendobj\n";
        d += header("metadata", 5) + "<< /Length 0 >>\nstream\n\nendstream\nendobj\n";
        d += header("thumb", 6) + "<< /Length 0 >>\nstream\n\nendstream\nendobj\n";
        d += header("font", 7) + "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>\nendobj\n";
        d += header("annot", 8) + "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] >>\nendobj\n";
        d += header("outlines", 9) + "<< /Type /Outlines /Count 0 >>\nendobj\n";
        d += header("node-rotate", 10) + "0\nendobj\n";
        d += "trailer\n<< /Root " + num("catalog", 1) + " /Info " + num("info", 4) + " >>\n%%EOF\n";
        std::string in = tmp.path + "/" + c.role + ".pdf", out = tmp.path + "/out.pdf";
        zt::spit(in, d);
        ZORV *p = ZORV_new();
        ASSERT_NE(p, nullptr);
        int opened = 0, copied = 0, errnum = 0;
        double width = 0;
        std::string msg;
        ZORV_TRY(p)
        {
            int doc = ZORV_open_document(p, in.c_str(), 0, "");
            if (doc >= 0) {
                opened = 1;
                width = ZORV_krux_get_number(p, doc, "pages[0]/width");
                std::string o = "input=" + std::to_string(doc);
                copied = ZORV_create_document(p, out.c_str(), 0, o.c_str()) == 1;
            }
            if (!copied) {
                errnum = ZORV_get_errnum(p);
                msg = ZORV_get_errmsg(p);
            }
        }
        ZORV_CATCH(p)
        {
            errnum = ZORV_get_errnum(p);
            msg = ZORV_get_errmsg(p);
        }
        ZORV_delete(p);
        EXPECT_EQ(opened, c.refuses_open ? 0 : 1) << msg;
        if (opened) {
            EXPECT_EQ(width, 300);
        }
        EXPECT_EQ(copied, 0) << "every case reaches the object when it copies";
        EXPECT_EQ(errnum, 4241) << msg;
        EXPECT_NE(msg.find(std::to_string(far)), std::string::npos) << msg;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "no output is left";
    }
}
