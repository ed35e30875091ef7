/* Tests of cross-reference rebuilding: damaged files made here (truncated
 * inside an object, wrong startxref, duplicate generations, objects only in
 * object streams, no trailer, junk before the header, stale trailers, bogus
 * object numbers) and the damaged files of the shared corpus, whose
 * recovered objects are compared with what qpdf recovers from them. */
#include "reader/qev_fixture.h"
#include "qex_page.h"
#include "test_support.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using zt::corpus_dir;
using zt::quote;
using zt::run;

/* Type and absolute position (or object stream) of entry n: "1:pos/gen",
 * "2:stream.index", or the type alone. */
std::string entry(qev *q, int n)
{
    int t = qev_xref_get_type(q, n, -1);
    if (t == QEV_XE_FILE)
        return "1:" + std::to_string(qev_xref_get_pos(q, n)) + "/" + std::to_string(qev_xref_get_gen(q, n));
    if (t == QEV_XE_COS)
        return "2:" + std::to_string(qev_xref_peek(q->xref, n)->pos) + "." + std::to_string(qev_xref_t2idx(q, n));
    return std::to_string(t);
}

/* Absolute file position of object n as the fixture wrote it. */
std::string at(const zt::Pdf &p, int n, int gen = 0)
{
    return "1:" + std::to_string((long long) p.base + p.entries.at(n).f2) + "/" + std::to_string(gen);
}

/* The data of stream n as the reader gives them ("error N" when reading
 * raises N). */
std::string stream_data(qev *q, int64_t n)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    int err = QT_ERRNUM(q->core, qt_write_stream(q, n, 0, f));
    fclose(f);
    std::string got(buf, size);
    free(buf);
    return err != 0 ? "error " + std::to_string(err) : got;
}

class QexRepair : public QevTest {
  protected:
    qev_props *props() { return qev_src_get_props(q); }
    /* Read in each repair mode (by default with the table and forced to
     * rebuild), the file p of objects 1 to 6 has each where p wrote it,
     * stream 4 reads data4, and the string 5 and stream 6 after it ("later
     * data") are whole. */
    void expect_stream_and_neighbours(const zt::Pdf &p, const std::string &data4, const char *what,
                                      std::initializer_list<int> modes = {QEV_REPAIR_NONE, QEV_REPAIR_FORCE})
    {
        for (int repair : modes) {
            ASSERT_EQ(open(p.data, repair), 1) << what << " " << repair << ": " << vkc_get_errmsg(core);
            for (int n = 1; n <= 6; n++) EXPECT_EQ(entry(q, n), at(p, n)) << what << " " << repair << " " << n;
            for (int n : {4, 6})
                EXPECT_EQ(stream_data(q, n), n == 4 ? data4 : "later data") << what << " " << repair;
            EXPECT_EQ(object_text(q, 5), "<7265616c>") << what << " " << repair;
        }
    }
};

} // namespace

TEST_F(QexRepair, WrongStartxrefRebuildsInAutoModeOnly)
{
    zt::Pdf p;
    p.basic();
    p.obj(4, "(four)");
    p.finish_table();
    std::string bad = p.data;
    size_t sx = bad.rfind("startxref\n");
    bad.replace(sx + 10, bad.find('\n', sx + 10) - (sx + 10), "17");

    EXPECT_EQ(open(bad, QEV_REPAIR_NONE), -1);
    ASSERT_EQ(open(bad, QEV_REPAIR_AUTO), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(props()->repaired, 1);
    EXPECT_EQ(props()->xrefoffset, 0);
    EXPECT_EQ(props()->xrefsize, 5);
    EXPECT_EQ(props()->root_id, 1);
    EXPECT_EQ(props()->pagecount, 1);
    for (int n = 1; n <= 4; n++) EXPECT_EQ(entry(q, n), at(p, n)) << n;
    EXPECT_EQ(object_text(q, 4), "<666f7572>");
    /* the read buffers are back to their usual chunk, the lexer strict */
    EXPECT_EQ(q->src->chunk, QEV_CHUNK);
    EXPECT_EQ(q->src->rebuilding, 0);

    /* forcing the rebuild on the intact file gives the same entries and
     * keeps the startxref value */
    ASSERT_EQ(open(p.data, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(props()->repaired, 1);
    EXPECT_GT(props()->xrefoffset, 0);
    for (int n = 1; n <= 4; n++) EXPECT_EQ(entry(q, n), at(p, n)) << n;
}


TEST_F(QexRepair, TruncatedInsideAnObjectUsesTheEarlierTrailer)
{
    /* an update whose objects were cut off: the first trailer is all that
     * is left, and the objects before the cut are recorded */
    zt::Pdf p;
    p.basic();
    p.stream(4, "", "0123456789");
    p.finish_table();
    p.obj(5, "<< /A 1 >>");
    size_t cut = p.data.size();
    /* the data of a stream cut off (no endstream after them) end with the
     * file, or at the declared length where the file holds it; also when a
     * stream of a higher number was scanned before */
    struct Case {
        const char *what, *tail, *data6;
    } cases[] = {
        {"inside stream data longer than the file", "6 0 obj\n<< /Length 200 >>\nstream\nabcdefgh", "abcdefgh"},
        {"inside a dictionary", "6 0 obj\n<< /Type /Font /Widths [ 1 2 3", nullptr},
        {"inside a string", "6 0 obj\n(unterminated string", nullptr},
        {"inside the keyword, length within the file", "6 0 obj\n<< /Length 8 >>\nstream\nabcdefgh\nendst",
         "abcdefgh"},
        {"inside stream data after a higher stream",
         "9 0 obj\n<< /Length 3 >>\nstream\nxyz\nendstream\nendobj\n6 0 obj\n<< >>\nstream\nabc\r\ndef",
         "abc\r\ndef"},
    };
    for (const Case &c : cases) {
        std::string d = p.data.substr(0, cut) + c.tail;
        ASSERT_EQ(open(d, QEV_REPAIR_FORCE), 1) << c.what << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(props()->pagecount, 1);
        EXPECT_EQ(entry(q, 5), at(p, 5)) << c.what;
        EXPECT_EQ(entry(q, 4), at(p, 4)) << c.what;
        EXPECT_EQ(qev_xref_get_type(q, 6, -1), QEV_XE_FILE) << c.what;
        /* the stream before the cut keeps its length found by the scan */
        EXPECT_EQ(qev_get_stm_repair_length(q, 4), 10);
        if (c.data6 != nullptr) {
            EXPECT_EQ(stream_data(q, 6), c.data6) << c.what;
        }
    }
}

TEST_F(QexRepair, DuplicateObjectsAndGenerations)
{
    zt::Pdf p;
    p.basic();
    p.obj(5, "(first)");
    p.obj(5, "(second)");
    p.obj(6, "(generation one)", 1);
    p.obj(6, "(generation zero)", 0);
    p.finish_table();
    ASSERT_EQ(open(p.data, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(object_text(q, 5), "<7365636f6e64>");
    EXPECT_EQ(qev_xref_get_gen(q, 6), 1);
    EXPECT_EQ(object_text(q, 6), "<67656e65726174696f6e206f6e65>");
}

TEST_F(QexRepair, IncrementalUpdateAndLinearizedTrailerChoice)
{
    /* an update: two trailers, the second with /Prev; the second wins
     * whether the chain can be followed or not */
    zt::Pdf p;
    p.basic();
    p.obj(4, "(old)");
    p.finish_table(" /Info 4 0 R");
    long long first_xref = p.data.rfind("xref\n") - p.base;
    p.obj(4, "(new)");
    p.obj(5, "(info)");
    long long x = p.pos();
    p.finish_table(" /Info 5 0 R /Prev " + std::to_string(first_xref), 6, {{0, 1}, {4, 2}});
    ASSERT_EQ(open(p.data, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(props()->info_id, 5);
    EXPECT_EQ(object_text(q, 4), "<6e6577>");
    std::string broken = p.data;
    broken.replace(broken.rfind("startxref\n") + 10, std::to_string(x).size(), "99999");
    ASSERT_EQ(open(broken, QEV_REPAIR_AUTO), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(props()->info_id, 5);

    /* a linearized layout: the first-page trailer (with /Prev) comes first,
     * the main one (without) last; startxref points to the first */
    zt::Pdf l;
    long long firstpage = l.pos();
    l.data += "xref\n0 0\ntrailer\n<< /Size 5 /Root 1 0 R /Info 4 0 R /Prev @@@@@@ >>\nstartxref\n0\n%%EOF\n";
    l.basic();
    l.obj(4, "(linearized)");
    long long main_xref = l.pos();
    l.data += l.table(0, 5) + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(firstpage) + "\n%%EOF\n";
    l.data.replace(l.data.find("@@@@@@"), 6, zt::fmt("%06lld", main_xref));
    ASSERT_EQ(open(l.data, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(props()->info_id, 4);
    /* without a chain the first of two trailers is taken when only it has
     * /Prev */
    std::string nochain = l.data;
    nochain.replace(nochain.rfind("startxref\n") + 10, std::to_string(firstpage).size(), "1");
    ASSERT_EQ(open(nochain, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(props()->info_id, 4);
}

TEST_F(QexRepair, TrailerChainWithJunkBeforeTheHeader)
{
    /* an original section, an update pointing back to it, and a stale
     * section appended after the last startxref: following the chain drops
     * the stale trailer, also when junk precedes the header */
    for (int junk = 0; junk < 2; junk++) {
        zt::Pdf p("1.7", junk ? std::string(300, 'J') + "\n" : "");
        p.basic();
        p.obj(4, "(info one)");
        p.finish_table(" /Info 4 0 R");
        long long first_xref = (long long) p.data.rfind("xref\n") - (long long) p.base;
        p.obj(5, "(info two)");
        p.finish_table(" /Info 5 0 R /Prev " + std::to_string(first_xref), 6, {{0, 1}, {5, 1}});
        p.data += "xref\n0 1\n0000000000 65535 f\r\ntrailer\n<< /Size 1 /Root 77 0 R >>\n";
        ASSERT_EQ(open(p.data, QEV_REPAIR_FORCE), 1) << junk << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(props()->header_offset_nonzero, junk);
        EXPECT_EQ(props()->root_id, 1) << junk;
        EXPECT_EQ(props()->info_id, 5) << junk;
        EXPECT_EQ(entry(q, 5), at(p, 5));
    }
}

TEST_F(QexRepair, CircularPrevChainEnds)
{
    zt::Pdf p;
    p.basic();
    long long x1 = p.pos();
    p.data += p.table(0, 4) + "trailer\n<< /Size 4 /Root 1 0 R /Prev @@@@@@ >>\n";
    long long x2 = p.pos();
    p.finish_table(" /Prev " + std::to_string(x1), 4, {{0, 1}});
    p.data.replace(p.data.find("@@@@@@"), 6, zt::fmt("%06lld", x2));
    ASSERT_EQ(open(p.data, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(props()->pagecount, 1);
}

TEST_F(QexRepair, ObjectStreamsAndCrossReferenceStreamAsTrailer)
{
    /* no trailer keyword: the cross-reference stream's dictionary is the
     * trailer; objects found only in object streams are entered from them,
     * and an object stream's entry wins over a direct copy */
    zt::Pdf p;
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    p.obj(4, "(direct copy)");
    p.objstm(10, {{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                  {4, "(from the stream)"}, {5, "[1 2 3]"}});
    p.entries[4] = zt::Pdf::Entry{2, 10, 2};
    p.finish_stream(11);
    std::string bad = p.data;
    bad.replace(bad.rfind("startxref\n") + 10, 3, "999");
    for (const std::string &d : {p.data, bad}) {
        ASSERT_EQ(open(d, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
        EXPECT_EQ(props()->root_id, 1);
        EXPECT_EQ(props()->pagecount, 1);
        EXPECT_EQ(entry(q, 1), "2:10.0");
        EXPECT_EQ(entry(q, 2), "2:10.1");
        EXPECT_EQ(entry(q, 4), "2:10.2");
        EXPECT_EQ(entry(q, 5), "2:10.3");
        EXPECT_EQ(object_text(q, 4), "<66726f6d207468652073747265616d>");
        EXPECT_EQ(object_text(q, 5), "[1 2 3]");
        EXPECT_EQ(props()->xrefsize, 12);
    }
    /* a direct copy written after the object stream (an update) is the
     * newer one and is kept */
    zt::Pdf u = p;
    u.obj(5, "(updated)");
    u.finish_table("", 12);
    ASSERT_EQ(open(u.data, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(entry(q, 5), at(u, 5));
    EXPECT_EQ(entry(q, 4), "2:10.2");

    /* an object stream whose /Type is another name: the reader loads it by
     * its /N and /First when the cross-reference names it, so the rebuild
     * reads its numbers as well */
    std::string potato = p.data;
    potato.replace(potato.find("/Type /ObjStm"), 13, "/Type /Potato");
    for (int repair : {QEV_REPAIR_NONE, QEV_REPAIR_FORCE}) {
        ASSERT_EQ(open(potato, repair), 1) << repair << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(props()->root_id, 1);
        EXPECT_EQ(props()->pagecount, 1);
        EXPECT_EQ(object_text(q, 5), "[1 2 3]");
    }
    EXPECT_EQ(entry(q, 2), "2:10.1");
    /* the rebuild reads no cross-reference stream entries: the stream not
     * typed /ObjStm does not replace the direct copy of object 4 */
    EXPECT_EQ(object_text(q, 4), "<64697265637420636f7079>"); /* (direct copy) */

    /* an object stream that cannot be decoded is skipped, the rest stays */
    std::string broken = bad;
    size_t st = broken.find("/Type /ObjStm");
    broken.insert(st, "/Filter /FlateDecode ");
    EXPECT_EQ(open(broken, QEV_REPAIR_FORCE), -1);
    EXPECT_EQ(errnum, 4366); /* no catalog: it was in the stream */
    EXPECT_EQ(qev_xref_get_type(q, 3, -1), QEV_XE_FILE);
}

TEST_F(QexRepair, StreamNotTypedObjStmFillsOnlyEmptyNumbers)
{
    /* embedded files whose data read as object-stream headers: one before
     * the page written in the file, one after it; a typed object stream
     * holds object 5.  Such a stream never replaces an object of the file
     * or of a typed object stream, wherever it stands; it only supplies
     * numbers nothing else does, the later such stream first */
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>";
    const std::string fake = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 5 5] >>";
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.objstm(12, {{5, "(typed)"}});
    p.objstm(16, {{3, fake}, {6, "(first attachment)"}, {5, "(first attachment)"}}, "", "/EmbeddedFile");
    p.obj(3, page);
    zt::Pdf::Entry three = p.entries[3];
    p.objstm(17, {{3, fake}, {5, "(attachment)"}, {6, "(second attachment)"}, {9, "(only in the attachment)"}},
             "", "");
    p.entries[3] = three;
    p.finish_table();
    /* the table's row of the page leads into its dictionary: repaired when
     * the page is met */
    zt::Pdf late = p;
    std::string row = zt::fmt("%010lld 00000 n", three.f2);
    late.data.replace(late.data.rfind(row), row.size(), zt::fmt("%010lld 00000 n", three.f2 + 9));

    struct Case {
        const char *what;
        std::string data;
        int repair;
    } cases[] = {
        {"intact table, forced rebuild", p.data, QEV_REPAIR_FORCE},
        {"no usable table", p.data.substr(0, p.data.rfind("xref\n")), QEV_REPAIR_AUTO},
        {"table that leads elsewhere, repaired late", late.data, QEV_REPAIR_AUTO},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(open(c.data, c.repair), 1) << c.what << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(props()->pagecount, 1) << c.what;
        EXPECT_EQ(object_text(q, 3), page) << c.what;
        EXPECT_EQ(entry(q, 3), at(p, 3)) << c.what;
        EXPECT_EQ(props()->repaired, 1) << c.what;
        EXPECT_EQ(object_text(q, 5), "<7479706564>") << c.what; /* (typed) */
        EXPECT_EQ(entry(q, 5), "2:12.0") << c.what;
        EXPECT_EQ(entry(q, 6), "2:17.2") << c.what;
        EXPECT_EQ(entry(q, 9), "2:17.3") << c.what;
    }
}

TEST_F(QexRepair, NoTrailerAtAll)
{
    /* no trailer and no catalog to make one from */
    zt::Pdf p;
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    ASSERT_EQ(open(p.data, QEV_REPAIR_AUTO), -1);
    EXPECT_EQ(errnum, 4210);
    EXPECT_EQ(std::string(vkc_get_errmsg(core)), "During Xref rebuild: No trailer found in file 'mem.pdf'");
    EXPECT_EQ(vkc_get_errpref(core), nullptr);
    EXPECT_EQ(q->src->rebuilding, 0);

    /* a catalog replaced by a later object of its number is none */
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(1, "(no longer the catalog)");
    EXPECT_EQ(open(p.data, QEV_REPAIR_FORCE), -1);
    EXPECT_EQ(errnum, 4210);
}

/* The first /ID string of the document, "" without one. */
std::string docid(qev *q)
{
    vkc_bs *id = qev_src_docid(q);
    return id == nullptr ? "" : std::string(vkc_bs_get_cptr(id), id->len);
}

TEST_F(QexRepair, NoTrailerTakesTheLatestCatalogInformationAndId)
{
    struct Case {
        const char *what;
        std::string data;
        int root, info;
        std::string id;
    };
    zt::Pdf base;
    base.basic();
    base.obj(5, "<< /Producer (p) /Title (t) >>");
    /* shares /CreationDate with document information, but is an annotation */
    base.obj(6, "<< /Subtype /Text /Rect [0 0 1 1] /CreationDate (D:2020) /Contents (c) >>");
    zt::Pdf two = base;
    two.obj(8, "<< /Type /Catalog /Pages 2 0 R /PageMode /UseNone >>");
    zt::Pdf keyless = base;
    keyless.finish_table(" /Info 5 0 R /ID [<0A0B> <0C0D>]");
    size_t kw = keyless.data.find("trailer\n");
    keyless.data.erase(kw, 8);
    zt::Pdf cos = base;
    cos.objstm(10, {{9, "<< /Type /Catalog /Pages 2 0 R >>"}});
    const Case cases[] = {
        {"one catalog, information by its keys", base.data, 1, 5, ""},
        {"the later of two catalogs", two.data, 8, 5, ""},
        {"trailer without its keyword: /Info and /ID from it", keyless.data, 1, 5, "\x0A\x0B"},
        {"a catalog in a later object stream", cos.data, 9, 5, ""},
    };
    for (const Case &c : cases) {
        for (int repair : {QEV_REPAIR_FORCE, QEV_REPAIR_AUTO}) {
            ASSERT_EQ(open(c.data, repair), 1) << c.what << ": " << vkc_get_errmsg(core);
            EXPECT_EQ(props()->repaired, 1) << c.what;
            EXPECT_EQ(props()->root_id, c.root) << c.what;
            EXPECT_EQ(props()->info_id, c.info) << c.what;
            EXPECT_EQ(docid(q), c.id) << c.what;
            EXPECT_EQ(props()->pagecount, 1) << c.what;
        }
    }
}

TEST_F(QexRepair, TrailerThatDoesNotReadToItsEndIsSalvaged)
{
    /* the keys before the damage are kept, the rest is found as without a
     * trailer */
    zt::Pdf p;
    p.basic();
    p.obj(5, "<< /Producer (p) >>");
    p.obj(6, "<< /Producer (not the one the trailer names) >>");
    p.finish_table(" /Info 5 0 R /ID [<0A0B> <0C0D>]");
    std::string cut = p.data.substr(0, p.data.find("<0C0D>"));
    std::string oddkeys = p.data;
    /* a longer key that starts like one looked for is not taken for it */
    oddkeys.replace(oddkeys.find(" /Info"), 0, " /Encrypted 5 0 R /K 1 /Something");
    std::string noroot = p.data;
    noroot.replace(noroot.find("/Root 1 0 R"), 11, "/Root [");
    std::string nullroot = p.data;
    nullroot.replace(nullroot.find("/Root 1 0 R"), 11, "/Root null");
    struct Case {
        const char *what;
        std::string data;
        int info;
        std::string id;
    } cases[] = {
        {"cut inside /ID", cut, 5, ""},
        {"a key without a value", oddkeys, 0, ""},
        {"/Root damaged: the catalog is searched", noroot, 6, ""},
        {"/Root null: the catalog is searched, the other keys kept", nullroot, 5, "\n\v"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(open(c.data, QEV_REPAIR_FORCE), 1) << c.what << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(props()->root_id, 1) << c.what;
        if (c.info != 0) {
            EXPECT_EQ(props()->info_id, c.info) << c.what;
        }
        EXPECT_EQ(props()->pagecount, 1) << c.what;
        EXPECT_EQ(props()->encrypt_method, 0) << c.what;
        EXPECT_EQ(docid(q), c.id) << c.what;
    }
}

TEST_F(QexRepair, DamagedObjectResumesAtTheNextObjectLine)
{
    /* each piece of garbage stands before object 4; object 4 and 5 after it
     * are found, and an object header inside the garbage that does not
     * start a line is not */
    const std::string garbage[] = {
        "6 0 obj\n<< /Nesting [ [ /1 !2 ] ] >>\nendobj\n",
        "6 0 obj\n<< /A [1 2\n\x01}{ 7 0 obj garbage\n",
        "6 0 obj\n<< /A << /B 1 7 0 obj\nendobj\n",
        "(garbage 7 0 obj\n",
        "6 0 obj\n<< /Length 5000 >>\nstream\nno end 7 0 obj\n",
    };
    for (const std::string &g : garbage) {
        zt::Pdf p;
        p.basic();
        p.data += g;
        long long four = p.pos();
        p.obj(4, "(four)");
        p.data += "   5 0 obj\n(five, indented)\nendobj\n";
        p.finish_table("", 6);
        ASSERT_EQ(open(p.data, QEV_REPAIR_FORCE), 1) << g << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(entry(q, 4), "1:" + std::to_string(p.base + four) + "/0") << g;
        EXPECT_EQ(object_text(q, 5), "<666976652c20696e64656e746564>") << g;
        EXPECT_EQ(qev_xref_get_type(q, 7, -1) == QEV_XE_FILE, false) << g;
        EXPECT_EQ(props()->pagecount, 1) << g;
    }
}

TEST_F(QexRepair, ManyUnterminatedObjectsEndInBoundedTime)
{
    /* every object takes in the rest of the file: the resumption budget
     * keeps the scan from going quadratic (the benchmark's row
     * "unterminated" measures that cost; the bound here guards against a
     * hang) */
    std::string d = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    for (int i = 0; i < 20000; i++) d += std::to_string(i + 10) + " 0 obj\n<< /A (\n";
    d += "trailer << /Root 1 0 R >>\n";
    int rc = 0;
    double secs = zt::cpu_seconds([&] { rc = open(d, QEV_REPAIR_FORCE); });
    EXPECT_TRUE(rc == 1 || rc == -1);
    EXPECT_LT(secs, zt::hang_guard_seconds);
}

/* Something left open between the objects of a file without a table: a
 * string, a hexadecimal string, an array, a dictionary or a comment after
 * each endobj, or junk objects and trailers whose values stay open.  Each
 * would take in the rest of the file; the scan goes on at the next object
 * header line and reads the file a few times in all, however many are
 * left open (counted in bytes fetched from the input), and every object
 * is found with its value. */
TEST_F(QexRepair, WhatIsLeftOpenIsReadAboutOnce)
{
    const std::string filler(120, 'y');
    struct Case {
        const char *what;
        std::string after; /* after each object's endobj */
        bool junk_object;  /* written as an object of its own (numbers from 1000) */
    } cases[] = {
        {"string", "(left open " + filler + "\n", false},
        {"string with a line end escaped", "(left open " + filler + "\\\n", false},
        {"hex string", "<0a1b 2c3d\n", false},
        {"array", "[ 1 2 (x) " + filler + "\n", false},
        {"dictionary", "<< /A 1 /B " + filler + "\n", false},
        {"comment", "% left open " + filler + "\n", false},
        {"string in a dictionary", "<< /A (left open " + filler + "\n", true},
        {"string in an array", "[ 1 (left open " + filler + "\n", true},
        {"array in a dictionary", "<< /A [ 1 2 /" + filler + "\n", true},
        {"dictionary in an array", "[ << /A 1 /" + filler + "\n", true},
        {"string as the value", "(left open " + filler + "\n", true},
        {"hex string in a dictionary", "<< /A <0a1b 2c3d\n", true},
        {"trailer", "trailer\n<< /Size 5 /A (left open " + filler + "\n", false},
        {"trailer with an array", "trailer\n<< /Size 5 /A [ 1 " + filler + "\n", false},
    };
    /* a string as the test printer writes it */
    auto hex = [](const std::string &text) {
        std::string h = "<";
        for (unsigned char b : text) h += zt::fmt("%02llx", b);
        return h + ">";
    };
    const int count = 300;
    for (const Case &c : cases) {
        zt::Pdf p;
        p.basic();
        for (int i = 0; i < count; i++) {
            p.obj(10 + i, "(value " + std::to_string(i) + ")");
            if (c.junk_object)
                p.data += std::to_string(1000 + i) + " 0 obj\n" + c.after;
            else
                p.data += c.after;
        }
        p.data += "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
        for (int repair : {QEV_REPAIR_AUTO, QEV_REPAIR_FORCE}) {
            ASSERT_EQ(open(p.data, repair), 1) << c.what << ": " << vkc_get_errmsg(core);
            EXPECT_LE(q->src->bytes_read, 6 * (int64_t) p.data.size()) << c.what;
            EXPECT_EQ(props()->pagecount, 1) << c.what;
            int lost = 0;
            for (int i = 0; i < count; i++) {
                if (entry(q, 10 + i) != at(p, 10 + i) ||
                    object_text(q, 10 + i) != hex("value " + std::to_string(i)))
                    lost++;
            }
            EXPECT_EQ(lost, 0) << c.what << " " << repair;
        }
    }
    /* a header line inside a closed string stays text: in an object's
     * value, and in a string of a few bytes between objects */
    zt::Pdf p;
    p.basic();
    p.obj(4, "(text\n7 0 obj\n(seven)\nendobj\n" + filler + ")");
    p.data += "(\n8 0 obj\n)\n";
    p.obj(5, "(five)");
    p.finish_table();
    ASSERT_EQ(open(p.data, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(entry(q, 4), at(p, 4));
    EXPECT_EQ(entry(q, 5), at(p, 5));
    EXPECT_NE(qev_xref_get_type(q, 7, -1), QEV_XE_FILE);
    EXPECT_NE(qev_xref_get_type(q, 8, -1), QEV_XE_FILE);
}

/* Something left open inside each page dictionary, before its endobj
 * (a string, a hex string, an array, a dictionary): the bytes of an
 * object end at the next place the table holds, and without a table at
 * the next object header line, where the scan goes on.  Opening (which
 * counts the pages) and then reading every page read the file a few times
 * in all, however many pages are left open (counted in bytes fetched from
 * the input), each page read answers its error, and every page is
 * counted.  A header line inside a closed string stays text, with a table
 * and after a scan. */
TEST_F(QexRepair, WhatIsLeftOpenInAnObjectEndsWithItsBytes)
{
    const std::string filler(120, 'y');
    struct Case {
        const char *what;
        std::string open; /* the page dictionary's last entry */
    } cases[] = {
        {"string", "/PieceInfo (left open " + filler},
        {"string with a line end escaped", "/PieceInfo (left open " + filler + "\\"},
        {"hex string", "/PieceInfo <0a1b 2c3d"},
        {"array", "/PieceInfo [ 1 2 (x) /" + filler},
        {"dictionary", "/PieceInfo << /A 1 /B " + filler},
        {"string in an array", "/PieceInfo [ 1 (left open " + filler},
        {"array in a dictionary", "/PieceInfo << /A [ 1 2 " + filler},
    };
    const int count = 300;
    for (const Case &c : cases) {
        zt::Pdf p;
        p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        std::string kids;
        for (int i = 0; i < count; i++) kids += std::to_string(10 + i) + " 0 R ";
        p.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
        for (int i = 0; i < count; i++)
            p.obj(10 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 500 700] " + c.open);
        std::string bare = p.data + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
        p.finish_table();
        for (const std::string *data : {&p.data, &bare}) {
            const char *table = data == &p.data ? "with a table" : "without a table";
            for (int repair : {QEV_REPAIR_AUTO, QEV_REPAIR_FORCE}) {
                SCOPED_TRACE(std::string(c.what) + ", " + table + ", repair " + std::to_string(repair));
                ASSERT_EQ(open(*data, repair), 1) << vkc_get_errmsg(core);
                EXPECT_EQ(props()->pagecount, count);
                EXPECT_LE(q->src->bytes_read, 10 * (int64_t) data->size());
                int answered = 0;
                for (int i = 0; i < count; i++)
                    if (object_text(q, 10 + i).rfind("error ", 0) == 0) answered++;
                EXPECT_EQ(answered, count);
                EXPECT_LE(q->src->bytes_read, 12 * (int64_t) data->size());
                EXPECT_EQ(object_text(q, 1), "<< /Type /Catalog /Pages 2 0 R >>");
            }
        }
    }
    /* a header line inside a closed string stays text */
    zt::Pdf p;
    p.basic();
    p.obj(4, "<< /A (text\n7 0 obj\n(seven)\nendobj\n" + filler + ") /B 2 >>");
    p.obj(5, "[ (text\n8 0 obj\n) 1 ]");
    std::string bare = p.data + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    p.finish_table();
    for (const std::string *data : {&p.data, &bare}) {
        for (int repair : {QEV_REPAIR_AUTO, QEV_REPAIR_FORCE}) {
            ASSERT_EQ(open(*data, repair), 1) << vkc_get_errmsg(core);
            std::string four = object_text(q, 4);
            EXPECT_NE(four.find("/B 2"), std::string::npos) << four;
            EXPECT_EQ(object_text(q, 5).rfind("[<", 0), 0u) << object_text(q, 5);
            EXPECT_NE(qev_xref_get_type(q, 7, -1), QEV_XE_FILE);
        }
    }
}

/* Objects numbered in two series laid out in turn (each page, then its
 * content), and the catalog written again at the end: the bound of each
 * page left open is the next object of the other series, and the table's
 * own entries hold the places, with no copy of their positions beyond the
 * catalog out of order. */
TEST_F(QexRepair, PlacesOfSeriesLaidOutInTurnBoundEachObject)
{
    const int count = 300;
    zt::Pdf p;
    std::string kids;
    for (int i = 0; i < count; i++) kids += std::to_string(10 + i) + " 0 R ";
    p.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
    for (int i = 0; i < count; i++) {
        p.obj(10 + i, "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(10 + count + i) +
                          " 0 R /PieceInfo (left open " + std::string(60, 'y'));
        p.obj(10 + count + i, "<< /N " + std::to_string(i) + " >>");
    }
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.finish_table();
    ASSERT_EQ(open(p.data, QEV_REPAIR_NONE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(props()->pagecount, count);
    for (int i = count - 1; i >= 0; i--) {
        EXPECT_EQ(object_text(q, 10 + i).rfind("error ", 0), 0u) << i;
        ASSERT_EQ(object_text(q, 10 + count + i), "<< /N " + std::to_string(i) + " >>");
    }
    EXPECT_EQ(object_text(q, 1), "<< /Type /Catalog /Pages 2 0 R >>");
    EXPECT_EQ(q->xref->nruns, 2);
    EXPECT_LE(q->xref->nextra, 3);
}

/* Objects numbered in many series laid out in turn (object p of the file
 * in series p % K; with a stride, free numbers between the numbers of a
 * series), and in a shuffled order: the place after a position and the one
 * before it are those of the file, whether asked going forward, backward
 * or anywhere, every object left open ends at the next object whatever its
 * series, and a search costs about a binary search over the table's
 * entries for each run and the extra places, whatever lies between a
 * run's entries. */
TEST_F(QexRepair, PlacesOfManySeriesAreFoundInStepsThatDoNotGrowWithTheFile)
{
    const int count = 4000, base = 10;
    struct Layout {
        const char *what;
        int series, stride; /* 0 series: shuffled */
    } layouts[] = {
        {"one series", 1, 1}, {"5 series", 5, 1},  {"9 series", 9, 1},
        {"33 series", 33, 1}, {"9 series, 31 numbers apart", 9, 31}, {"shuffled", 0, 1},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.what);
        std::vector<int> order; /* the numbers in the order written */
        if (l.series > 0) {
            int per = (count + l.series - 1) / l.series;
            for (int p = 0; p < l.series * per; p++) {
                int k = (p % l.series) * per + p / l.series;
                if (k < count) order.push_back(base + l.stride * k);
            }
        } else {
            for (int k = 0; k < count; k++) order.push_back(base + k);
            std::shuffle(order.begin(), order.end(), std::mt19937(7));
        }
        zt::Pdf p;
        p.basic();
        std::set<int> open_left;
        for (size_t i = 0; i < order.size(); i++) {
            std::string text = "<< /I " + std::to_string(order[i]);
            if (i % 7 == 3) {
                open_left.insert(order[i]);
                p.obj(order[i], text + " /PieceInfo (left open " + std::string(40, 'y'));
            } else {
                p.obj(order[i], text + " >>");
            }
        }
        p.finish_table();
        /* the places: every object's header and the table's start */
        std::vector<int64_t> places;
        for (auto &e : p.entries) places.push_back(e.second.f2);
        places.push_back((int64_t) p.data.rfind("\nxref\n") + 1);
        std::sort(places.begin(), places.end());
        ASSERT_EQ(open(p.data, QEV_REPAIR_NONE), 1) << vkc_get_errmsg(core);

        std::vector<int64_t> asked; /* inside each object, forward, backward, anywhere */
        for (size_t i = 0; i + 1 < places.size(); i++) asked.push_back(places[i] + 4);
        std::vector<int64_t> back(asked.rbegin(), asked.rend()), shuffled = asked;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
        asked.insert(asked.end(), back.begin(), back.end());
        asked.insert(asked.end(), shuffled.begin(), shuffled.end());
        int64_t steps = q->xref->search_steps;
        for (int64_t pos : asked) {
            auto next = std::upper_bound(places.begin(), places.end(), pos);
            int64_t from = -1;
            ASSERT_EQ(qev_xref_place_after(q, pos, &from), *next) << pos;
            ASSERT_EQ(from, next[-1]) << pos;
        }
        /* a doubling search for each run and the extra places */
        int64_t log2 = 64 - __builtin_clzll((uint64_t) (base + l.stride * count));
        EXPECT_LE(q->xref->search_steps - steps, (int64_t) asked.size() * (QEV_RUNS + 1) * (2 * log2 + 4));

        std::vector<int> read = order;
        std::shuffle(read.begin(), read.end(), std::mt19937(13));
        for (int n : read) {
            std::string text = object_text(q, n);
            if (open_left.count(n))
                ASSERT_EQ(text.rfind("error ", 0), 0u) << n << ": " << text;
            else
                ASSERT_EQ(text, "<< /I " + std::to_string(n) + " >>");
        }
        EXPECT_EQ(object_text(q, 1), "<< /Type /Catalog /Pages 2 0 R >>");
    }
}

/* Table entries that all point into one object, where no header of theirs
 * stands, end nothing there; however often that object is read (between
 * reads of another, so its bound is found again each time), the places
 * that hold nothing are passed over about once in all. */
TEST_F(QexRepair, PlacesThatHoldNothingArePassedOverOnce)
{
    const int entries = 4000, reads = 400;
    zt::Pdf p;
    p.basic();
    p.obj(4, "<< /A (text) /B [1 2 3] /C << /D 4 >> >>");
    const long long inside = p.entries[4].f2 + 12;
    p.obj(5, "<< /E 5 >>");
    for (int i = 0; i < entries; i++) p.entries[10 + i] = zt::Pdf::Entry{1, inside, 0};
    p.finish_table();
    ASSERT_EQ(open(p.data, QEV_REPAIR_NONE), 1) << vkc_get_errmsg(core);
    for (int i = 0; i < reads; i++) {
        ASSERT_EQ(object_text(q, 4), "<< /A <74657874> /B [1 2 3] /C << /D 4 >> >>");
        ASSERT_EQ(object_text(q, 5), "<< /E 5 >>");
    }
    EXPECT_LE(q->xref->place_steps, 2 * (entries + reads));
}

TEST_F(QexRepair, HeaderLateOrMissing)
{
    std::string junk;
    while (junk.size() < 40000) junk += "no header yet\n";
    zt::Pdf late("1.5", junk);
    late.basic();
    late.finish_table();
    zt::Pdf plain;
    plain.basic();
    plain.finish_table();
    std::string none = plain.data.substr(plain.data.find('\n') + 1);

    EXPECT_EQ(open(late.data, QEV_REPAIR_NONE), -1);
    EXPECT_EQ(errnum, 1054);
    for (int repair : {QEV_REPAIR_AUTO, QEV_REPAIR_FORCE}) {
        ASSERT_EQ(open(late.data, repair), 1) << vkc_get_errmsg(core);
        EXPECT_EQ(props()->version, 150);
        EXPECT_EQ(props()->header_offset_nonzero, 1);
        EXPECT_EQ(props()->repaired, repair == QEV_REPAIR_FORCE);
        EXPECT_EQ(qev_xref_get_pos(q, 2), (int64_t) (late.base + late.entries[2].f2));
        EXPECT_EQ(props()->pagecount, 1);

        ASSERT_EQ(open(none, repair), 1) << vkc_get_errmsg(core);
        EXPECT_EQ(props()->version, 170);
        EXPECT_EQ(props()->header_offset_nonzero, 0);
        EXPECT_EQ(props()->repaired, 1);
        EXPECT_EQ(props()->pagecount, 1);
    }
    EXPECT_EQ(open(none, QEV_REPAIR_NONE), -1);
    EXPECT_EQ(errnum, 1054);
}

TEST_F(QexRepair, StreamDataThatDoesNotStartOnItsOwnLine)
{
    /* read where it starts, with repair forced or after a rebuild; an
     * intact file read without a rebuild keeps the error */
    const char *data = "q 1 0 0 1 0 0 cm Q";
    struct Case {
        const char *what, *sep;
    } cases[] = {
        {"lone carriage return", "\r"},
        {"nothing", ""},
        {"spaces", "  "},
    };
    for (const Case &c : cases) {
        zt::Pdf p;
        p.basic();
        p.obj(4, std::string("<< /Length 18 >>\nstream") + c.sep + data + "\nendstream");
        p.finish_table();
        std::string broken = p.data;
        size_t sx = broken.rfind("startxref\n");
        broken.replace(sx + 10, broken.find('\n', sx + 10) - (sx + 10), "17");
        for (int pass = 0; pass < 3; pass++) {
            const std::string &d = pass == 2 ? broken : p.data;
            int repair = pass == 0 ? QEV_REPAIR_FORCE : QEV_REPAIR_AUTO;
            ASSERT_EQ(open(d, repair), 1) << c.what << " " << pass << ": " << vkc_get_errmsg(core);
            char *buf = nullptr;
            size_t size = 0;
            FILE *f = open_memstream(&buf, &size);
            int err = QT_ERRNUM(core, qt_write_stream(q, 4, 0, f));
            fclose(f);
            std::string got(buf, size);
            free(buf);
            if (pass == 1 && c.sep[0] != '\r') {
                /* data glued to the keyword makes a word that is no keyword */
                EXPECT_EQ(err, c.sep[0] == 0 ? 4346 : 4374) << c.what;
            } else {
                EXPECT_EQ(err, 0) << c.what << " " << pass << ": " << vkc_get_errmsg(core);
                EXPECT_EQ(got, data) << c.what << " " << pass;
                EXPECT_EQ(qev_get_stm_repair_length(q, 4), pass == 1 ? -2 : 18) << c.what << " " << pass;
            }
        }
    }
}

/* Stream data end where the declared length leads to endstream, or at a
 * misspelt keyword on a line of its own unless their own endstream and
 * endobj close them before the next object header; read with the table,
 * without one or forced to rebuild, a stream neither loses data nor
 * swallows the objects after it, and text in its data is never taken for
 * an object. */
TEST_F(QexRepair, StreamDataEndByTheirLengthOrAtADamagedKeyword)
{
    const std::string drawing = "0 0 m 99 99 l S";
    /* a rebuild that scans for endstream takes the page for "(x)" */
    const std::string inner = "abc\nendstream\nendobj\n3 0 obj (x)";
    struct Case {
        const char *what;
        std::string body4; /* object 4, a stream */
        std::string data4; /* what reading it gives */
        std::string body5; /* object 5, after it */
        bool unended = false; /* object 4 is written without endobj */
    } cases[] = {
        {"data holding endstream and an object header",
         "<< /Length " + std::to_string(inner.size()) + " >>\nstream\n" + inner + "\nendstream", inner, "(real)"},
        {"length with the end of line, misspelt keyword",
         "<< /Length 16 >>\nstream\n" + drawing + "\nenxstream", drawing + "\n", "(real)"},
        {"length with the end of lines, keyword with two letters swapped",
         "<< /Length 17 >>\nstream\n" + drawing + "\r\nendstraem", drawing + "\r\n", "(real)"},
        {"no length, misspelt keyword", "<< >>\nstream\n" + drawing + "\nenxstream", drawing, "(real)"},
        {"length short of the data, misspelt keyword",
         "<< /Length 5 >>\nstream\n" + drawing + "\r\nendstrexm", drawing, "(real)"},
        {"no length, a nine-letter word on a line of the data",
         "<< >>\nstream\n" + drawing + "\nendstreax1\nendstream", drawing + "\nendstreax1", "(real)"},
        {"length with the end of line, keyword with a byte that is no letter",
         "<< /Length 16 >>\nstream\n" + drawing + "\nendstre\xA7m", drawing + "\n", "(real)"},
        {"no length, keyword with a digit", "<< >>\nstream\n" + drawing + "\nend5tream", drawing, "(real)"},
        /* a near miss in the data: the intact keyword after it wins */
        {"no length, misspelt keyword on a line before the real one",
         "<< >>\nstream\n" + drawing + "\nendstrxxm\n(tail) Tj\nendstream", drawing + "\nendstrxxm\n(tail) Tj",
         "(real)"},
        {"length up to a misspelt keyword before the real one",
         "<< /Length 16 >>\nstream\n" + drawing + "\nendstrxxm\n(tail) Tj\nendstream",
         drawing + "\nendstrxxm\n(tail) Tj", "(real)"},
        /* a misspelt keyword on a line before the line after the object
         * ends the data: a stray endstream further on is no one's */
        {"length with the end of line, misspelt keyword, a stray endstream after the next object",
         "<< /Length 16 >>\nstream\n" + drawing + "\nenxstream\nenxobj", drawing + "\n", "(real)\nendstream"},
        {"no length, misspelt keyword, a stray endstream after the next object",
         "<< >>\nstream\n" + drawing + "\nenxstream", drawing, "(real)\nendstream"},
        /* a near miss inside data that their own endstream and endobj
         * close, no object header between: nothing in the data ends them */
        {"no length, a line Endstream, then a dictionary and a line stream",
         "<< >>\nstream\naaa\nEndstream\n<<>>\nstream\nbbb\nendstream", "aaa\nEndstream\n<<>>\nstream\nbbb",
         "(real)"},
        {"embedded file, a line endstreax, then a dictionary glued to stream",
         "<< /Type /EmbeddedFile >>\nstream\n%PDF-1.4\nendstreax\n<</A 1>>stream\nxyz\nendstream",
         "%PDF-1.4\nendstreax\n<</A 1>>stream\nxyz", "(real)"},
        {"no length, a line enxstream, then a line trailer",
         "<< >>\nstream\nabc\nenxstream\ntrailer\nxyz\nendstream", "abc\nenxstream\ntrailer\nxyz", "(real)"},
        {"no length, a line enxstream, then a line endobj",
         "<< >>\nstream\nabc\nenxstream\nendobj\nxyz\nendstream", "abc\nenxstream\nendobj\nxyz", "(real)"},
        {"length up to a line enxstream, then a dictionary and a line stream",
         "<< /Length 3 >>\nstream\nabc\nenxstream\n<<>>\nstream\nxyz\nendstream",
         "abc\nenxstream\n<<>>\nstream\nxyz", "(real)"},
        /* the same data that their own endstream closes, with no endobj
         * before the next object header: they still run to the first one,
         * as they would without the near miss */
        {"embedded file, a line endstreax, a dictionary glued to stream, the next header after endstream",
         "<< /Type /EmbeddedFile >>\nstream\nq\nendstreax\n<</A 1>>stream\nQ\nendstream\n",
         "q\nendstreax\n<</A 1>>stream\nQ", "(real)", true},
        {"no length, a line endstreax, a dictionary glued to stream, a line of text between endstream and endobj",
         "<< >>\nstream\nq\nendstreax\n<</A 1>>stream\nQ\nendstream\n(text) Tj", "q\nendstreax\n<</A 1>>stream\nQ",
         "(real)"},
        {"no length, a line enxstream, then a line endobj, the next header after endstream",
         "<< >>\nstream\nabc\nenxstream\nendobj\nxyz\nendstream\n", "abc\nenxstream\nendobj\nxyz", "(real)", true},
        {"no length, a line Endstream, a line stream, endstream twice, text between and no endobj",
         "<< >>\nstream\naaa\nEndstream\n<<>>\nstream\nbbb\nendstream\nccc\nendstream\n(text)\n",
         "aaa\nEndstream\n<<>>\nstream\nbbb", "(real)", true},
        {"no length, a line Endstream, a line stream, endstream, then another dictionary glued to stream",
         "<< >>\nstream\naaa\nEndstream\n<<>>\nstream\nbbb\nendstream\n<</B 1>>stream\nccc\nendstream\n",
         "aaa\nEndstream\n<<>>\nstream\nbbb", "(real)", true},
    };
    for (const Case &c : cases) {
        zt::Pdf p;
        p.basic();
        if (c.unended)
            p.obj_unended(4, c.body4);
        else
            p.obj(4, c.body4);
        p.obj(5, c.body5);
        /* a later stream whose endstream a scan would run into */
        p.stream(6, "", "later data");
        zt::Pdf bare = p;
        p.finish_table();
        expect_stream_and_neighbours(p, c.data4, c.what);
        /* without a table the repairing modes scan, and read the same */
        bare.data += "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
        expect_stream_and_neighbours(bare, c.data4, (std::string(c.what) + ", no table").c_str(),
                                     {QEV_REPAIR_AUTO, QEV_REPAIR_FORCE});
    }
}

/* The look for the endstream that closes stream data before the next
 * object header reads the file about once: without a table, streams each
 * holding a near miss of the keyword and what looks like a later stream's
 * start before their own end, then one stream of n such pairs without an
 * end, then n streams that hold the same before their own endstream with
 * no endobj after it.  A forced rebuild and the reading of the streams
 * keep each whole (the one without an end up to its first near miss), and
 * the bytes read grow with n as the file does (each pair is read a
 * bounded number of times). */
TEST_F(QexRepair, LookForTheirOwnEndReadsTheFileAboutOnce)
{
    MemoryHost host{nullptr, 0, 0};
    auto rd = MemoryHost::rd;
    auto sk = MemoryHost::sk;
    const int sizes[] = {2000, 8000};
    size_t read[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
        const int n = sizes[k];
        zt::Pdf p;
        p.basic();
        for (int i = 0; i < 3; i++)
            p.obj(10 + i, "<< >>\nstream\nline " + std::to_string(i) + "\nEndstream\n<<>>\nstream\nend\nendstream");
        /* each header in the middle of a line starts an object whose
         * stream the scan looks at, none a line that ends a look */
        std::string pairs;
        for (int i = 0; i < n; i++) pairs += "enxstream\n(x) 9 0 obj <<>>\nstream\n";
        p.obj_unended(9, "<< >>\nstream\n" + pairs);
        /* streams that their own endstream ends with no endobj after it,
         * each a near miss and a later stream's start before it */
        std::string closed;
        for (int i = 0; i < n; i++)
            closed += "(x) 8 0 obj <<>>\nstream\nenxstream\n<<>>stream\nend " + std::to_string(i) + "\nendstream (y)\n";
        p.obj_unended(8, "<< >>\nstream\nendstream\n" + closed);
        p.data += "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
        host = MemoryHost{&p.data, 0, 0};
        if (q->src != nullptr) qev_src_delete(q);
        volatile int r = -1;
        ASSERT_EQ(QT_ERRNUM(core, r = qev_src_make_callback(q, &host, (int64_t) p.data.size(), rd, sk, NULL, NULL,
                                                            QEV_REPAIR_FORCE)),
                  0)
            << n << ": " << vkc_get_errmsg(core);
        ASSERT_EQ(r, 1) << n;
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(entry(q, 10 + i), at(p, 10 + i)) << n << " " << i;
            EXPECT_EQ(stream_data(q, 10 + i), "line " + std::to_string(i) + "\nEndstream\n<<>>\nstream\nend")
                << n << " " << i;
        }
        EXPECT_EQ(stream_data(q, 9), "") << n;
        EXPECT_EQ(stream_data(q, 8), "enxstream\n<<>>stream\nend " + std::to_string(n - 1)) << n;
        read[k] = host.read;
        qev_src_delete(q);
    }
    /* four times the pairs: about four times the bytes (a look from each
     * pair to the end of the file reads more than ten times as many) */
    EXPECT_LT(read[1], 6 * read[0]) << read[0] << " " << read[1];
}

/* Stream data with neither endstream nor endobj end at the line that
 * opens what follows their object (the next object's header, the
 * cross-reference table), the end of line before it kept as before an
 * endobj; a declared length counts where it ends before that line.  Read
 * with the table or forced to rebuild, the objects after them are found
 * and never become data. */
TEST_F(QexRepair, StreamDataWithoutEndStopAtTheLineAfterTheirObject)
{
    const std::string drawing = "0 0 m 99 99 l S";
    struct Case {
        const char *what;
        std::string dict;  /* of object 4 */
        bool last;         /* object 4 is the last before the table */
        std::string data4; /* what reading it gives */
    } cases[] = {
        {"no length, the next object follows", "<< >>", false, drawing + "\n"},
        {"no length, the cross-reference table follows", "<< >>", true, drawing + "\n"},
        {"length into the next object", "<< /Length 60 >>", false, drawing + "\n"},
        {"length past the end of the file", "<< /Length 99999 >>", true, drawing + "\n"},
        {"length short of the data", "<< /Length 5 >>", false, drawing.substr(0, 5)},
    };
    for (const Case &c : cases) {
        zt::Pdf p;
        p.basic();
        if (!c.last) p.obj_unended(4, c.dict + "\nstream\n" + drawing + "\n");
        p.obj(5, "(real)");
        p.stream(6, "", "later data");
        if (c.last) p.obj_unended(4, c.dict + "\nstream\n" + drawing + "\n");
        p.finish_table();
        expect_stream_and_neighbours(p, c.data4, c.what);
    }
}

/* A stream whose /Length is a reference, most often to an object after
 * the stream: read with the table or forced to rebuild, the length closes
 * the data before anything in them counts, so a header or endstream in
 * the data neither replaces an object nor cuts the data (qpdf reads the
 * same bytes); a reference whose value does not lead to endstream leaves
 * the data to the scan. */
TEST_F(QexRepair, IndirectLengthClosesTheDataBeforeAnythingInThem)
{
    const std::string catalog = "line-one\n1 0 obj\n<< /Type /Catalog /Pages 9 0 R >>\nendobj\nline-three";
    const std::string keyword = "abc\nendstream\nendobj\n3 0 obj (x)\nmore data";
    const std::string drawing = "0 0 m 99 99 l S";
    struct Case {
        const char *what;
        std::string data4;
        bool before;     /* the length object stands before the stream */
        std::string len; /* its value, by default the data's size (a valid file) */
    } cases[] = {
        {"length after the stream, data holding the catalog's header", catalog, false, ""},
        {"length after the stream, data holding endstream and the page's header", keyword, false, ""},
        {"length before the stream, data holding the catalog's header", catalog, true, ""},
        {"length after the stream short of the data", drawing, false, "3"},
    };
    zt::TempDir tmp("zorv_qex_repair_");
    bool judge = zt::have_tool("qpdf") && !tmp.path.empty();
    for (const Case &c : cases) {
        zt::Pdf p;
        p.basic();
        std::string len = c.len.empty() ? std::to_string(c.data4.size()) : c.len;
        if (c.before) p.obj(7, len);
        p.obj(4, "<< /Length 7 0 R >>\nstream\n" + c.data4 + "\nendstream");
        p.obj(5, "(real)");
        p.stream(6, "", "later data");
        if (!c.before) p.obj(7, len);
        p.finish_table();
        expect_stream_and_neighbours(p, c.data4, c.what);
        if (open(p.data, QEV_REPAIR_FORCE) != 1) {
            ADD_FAILURE() << c.what << ": " << vkc_get_errmsg(core);
            continue;
        }
        EXPECT_EQ(entry(q, 7), at(p, 7)) << c.what;
        EXPECT_EQ(qev_xref_size(q), 8) << c.what;
        /* a valid file: qpdf reads it without a warning */
        if (!judge || !c.len.empty()) continue;
        std::string file = tmp.path + "/in.pdf", raw;
        zt::spit(file, p.data);
        EXPECT_EQ(zt::run_judge("qpdf --show-object=4 --raw-stream-data " + quote(file), &raw), 0) << c.what;
        EXPECT_EQ(raw, c.data4) << c.what;
    }
    if (!judge) printf("[ skipped ] qpdf not installed: stream data not compared\n");
}

/* With a table read from the file, stream data whose /Length is missing
 * or wrong end at their own endstream before the next object the table
 * knows: lines in the data that read like an object header, xref,
 * trailer, startxref or endobj end nothing (nor, forced to rebuild, where
 * no later stream begins before that endstream).  Without endstream the data
 * end before the last line endobj ahead of the next object, and an object
 * that an older section lists bounds them too. */
TEST_F(QexRepair, TextThatOnlyLooksLikeABoundaryEndsNoData)
{
    const std::string trailer_line = "line one\ntrailer park at the end\nline three";
    const std::string embedded = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\nxref\n0 1\n"
                                 "0000000000 65535 f\r\ntrailer\n<< /Root 1 0 R >>\nstartxref\n9\n%%EOF";
    const std::string endobj_line = "first line\nendobj\nlast line";
    struct Case {
        const char *what;
        std::string body4; /* object 4, a stream */
        std::string data4; /* what reading it gives */
        bool forced;       /* a forced rebuild reads the same */
    } cases[] = {
        {"no length, a line trailer in the data", "<< >>\nstream\n" + trailer_line + "\nendstream", trailer_line,
         true},
        {"length short of an embedded file with header, xref and trailer lines",
         "<< /Length 9 >>\nstream\n" + embedded + "\nendstream", embedded, true},
        {"length 0, a line endobj in the data", "<< /Length 0 >>\nstream\n" + endobj_line + "\nendstream",
         endobj_line, true},
        {"no endstream, a line endobj in the data", "<< >>\nstream\n" + endobj_line, endobj_line + "\n", false},
        {"no length, a line trailer, then a dictionary glued to stream",
         "<< >>\nstream\nline one\ntrailer\n<</A 1>>stream\nline three\nendstream",
         "line one\ntrailer\n<</A 1>>stream\nline three", true},
    };
    for (const Case &c : cases) {
        zt::Pdf p;
        p.basic();
        p.obj(4, c.body4);
        p.obj(5, "(real)");
        p.stream(6, "", "later data");
        p.finish_table();
        expect_stream_and_neighbours(p, c.data4, c.what, {QEV_REPAIR_NONE, QEV_REPAIR_AUTO});
        /* without a table the endstream still ends the data where no later
         * stream begins before it */
        if (c.forced) expect_stream_and_neighbours(p, c.data4, c.what, {QEV_REPAIR_FORCE});
    }
    /* data with neither endstream nor endobj followed by an object that a
     * later revision replaces: the older object is no data either */
    zt::Pdf p;
    p.basic();
    p.obj_unended(4, "<< >>\nstream\n" + trailer_line + "\n");
    p.obj(5, "(old)");
    p.finish_table();
    std::string prev = p.data.substr(p.data.rfind("startxref\n") + 10);
    p.obj(5, "(real)");
    p.stream(6, "", "later data");
    p.finish_table(" /Prev " + std::to_string(atoll(prev.c_str())), -1, {{0, 1}, {5, 2}});
    for (int repair : {QEV_REPAIR_NONE, QEV_REPAIR_AUTO}) {
        ASSERT_EQ(open(p.data, repair), 1) << repair << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(stream_data(q, 4), trailer_line + "\n") << repair;
        EXPECT_EQ(object_text(q, 5), "<7265616c>") << repair;
    }
    /* forced to rebuild, data without an end are not taken to run to an
     * endstream that closes no object (text in a later string): the line
     * after their object still ends them */
    zt::Pdf s;
    s.basic();
    s.obj_unended(4, "<< >>\nstream\nline one\n");
    s.obj(5, "(endstream)");
    s.finish_table();
    ASSERT_EQ(open(s.data, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(stream_data(q, 4), "line one\n");
    EXPECT_EQ(entry(q, 5), at(s, 5));
    EXPECT_EQ(object_text(q, 5), "<656e6473747265616d>");
}

/* Forced to rebuild, stream data without endstream end at the line after
 * their object unless their own endstream follows: what comes after that
 * line is read as tokens, so an endstream or endobj in a later object's
 * string or comment neither ends nor extends the data, and a later
 * stream's start is seen whatever stands between its dictionary and its
 * keyword.  Object 7 stands between the stream and the string 5. */
TEST_F(QexRepair, WhatFollowsTheLineAfterStreamDataIsReadAsTokens)
{
    struct Case {
        const char *what;
        std::string body7;
        std::string dict6; /* of the later stream */
    } cases[] = {
        {"a comment between a later dictionary and its keyword", "(seven)", "<< /Length 10 >> % note"},
        {"endstream and endobj on lines of a string", "<< /S (a\nendstream\nendobj\nb) >>", "<< /Length 10 >>"},
        {"endstream endobj in a comment", "(seven) % endstream endobj", "<< /Length 10 >>"},
    };
    for (const Case &c : cases) {
        for (bool ended : {false, true}) {
            std::string what = std::string(c.what) + (ended ? ", data before endobj" : ", data unended");
            zt::Pdf p;
            p.basic();
            if (ended)
                p.obj(4, "<< >>\nstream\nline one");
            else
                p.obj_unended(4, "<< >>\nstream\nline one\n");
            p.obj(7, c.body7);
            p.obj(5, "(real)");
            p.obj(6, c.dict6 + "\nstream\nlater data\nendstream");
            p.finish_table();
            expect_stream_and_neighbours(p, "line one\n", what.c_str());
            EXPECT_EQ(entry(q, 7), at(p, 7)) << what;
        }
    }
}

/* With the table, a place it names bounds stream data only where the
 * header of its object stands: an unused object's entry that points into
 * the data of a stream whose /Length falls short, or at a line holding
 * another object's header, cuts nothing, in every mode. */
TEST_F(QexRepair, TableEntryBoundsDataOnlyWhereItsObjectStands)
{
    struct Case {
        const char *what;
        std::string data4;
        std::string aim; /* the text entry 7 points at */
    } cases[] = {
        {"entry inside a line of the data", "line one\nline two\nline three", "line two"},
        {"entry at the end of line before endstream", "line one\nline two\nline three", "\nendstream"},
        {"entry at a line holding another object's header", "line one\n8 0 obj\nline three", "8 0 obj"},
    };
    for (const Case &c : cases) {
        zt::Pdf p;
        p.basic();
        long long start = p.pos();
        p.obj(4, "<< /Length 5 >>\nstream\n" + c.data4 + "\nendstream");
        size_t aim = p.data.find(c.aim, (size_t) (p.base + start));
        ASSERT_NE(aim, std::string::npos) << c.what;
        p.obj(5, "(real)");
        p.stream(6, "", "later data");
        p.entries[7] = zt::Pdf::Entry{1, (long long) (aim - p.base), 0};
        p.finish_table();
        expect_stream_and_neighbours(p, c.data4, c.what, {QEV_REPAIR_NONE, QEV_REPAIR_AUTO, QEV_REPAIR_FORCE});
    }
}

/* Tables that read without an error but lead elsewhere: with repair mode
 * auto the table is repaired when the damage is met (at open or later, once)
 * and the object is read where the scan found it; what was read before and
 * every entry that leads to its object stay.  Without repair the damage
 * stays an error. */
TEST_F(QexRepair, TableThatLeadsElsewhereIsRepairedWhenMet)
{
    auto base = [] {
        zt::Pdf p;
        p.basic();
        p.stream(4, "", "0123456789");
        p.obj(5, "(five)");
        p.obj(6, "(six)");
        return p;
    };
    zt::Pdf shifted = base();
    shifted.entries[4].f2 = shifted.entries[3].f2 + 9;
    shifted.finish_table();
    zt::Pdf tree = base();
    tree.entries[2].f2 += 4;
    tree.finish_table();
    zt::Pdf beyond = base();
    beyond.entries[5].f2 = 99999999;
    beyond.finish_table();
    zt::Pdf zeroed = base();
    zeroed.finish_table();
    zeroed.data.replace(zeroed.data.find("6 0 obj"), 7, std::string(7, '\0'));
    zt::Pdf garbled = base();
    garbled.finish_table();
    std::string row1 = zt::fmt("%010lld 00000 n", garbled.entries[1].f2);
    garbled.data.replace(garbled.data.find(row1), row1.size(), "9999999999 99999 n");
    /* object 7 in object stream 8, which is in object stream 7 */
    zt::Pdf nested = base();
    nested.objstm(10, {{9, "(nine)"}});
    nested.entries[7] = zt::Pdf::Entry{2, 8, 0};
    nested.entries[8] = zt::Pdf::Entry{2, 7, 0};
    nested.finish_stream(11);
    /* the table names the first of two copies of object 6: it stays, where
     * a rebuild takes the later one */
    zt::Pdf kept = base();
    kept.entries[4].f2 = 7;
    zt::Pdf::Entry six = kept.entries[6];
    kept.obj(6, "(six again)");
    kept.entries[6] = six;
    kept.finish_table();

    auto read = [&](int n) { return n == 4 ? stream_data(q, 4) : object_text(q, n); };
    struct Case {
        const char *what;
        std::string data;
        int bad;   /* the object not where the table says */
        int n;     /* read after it */
        std::string text;
    } cases[] = {
        {"stream entry pointing into another object", shifted.data, 4, 4, "0123456789"},
        {"page tree entry pointing into its dictionary", tree.data, 2, 2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {"entry beyond the end of the file", beyond.data, 5, 5, "<66697665>"},
        {"object header zeroed", zeroed.data, 6, 6, "null"},
        {"catalog row garbled", garbled.data, 1, 1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {"object stream inside an object stream", nested.data, 7, 7, "null"},
        {"an entry that leads to its object is kept", kept.data, 4, 6, "<736978>"},
    };
    for (const Case &c : cases) {
        int opened = open(c.data, QEV_REPAIR_AUTO);
        EXPECT_EQ(opened, 1) << c.what << ": " << vkc_get_errmsg(core);
        if (opened != 1) continue;
        EXPECT_EQ(props()->root_id, 1) << c.what;
        EXPECT_EQ(props()->pagecount, 1) << c.what;
        if (c.bad == 4) {
            EXPECT_EQ(stream_data(q, 4), "0123456789") << c.what;
        }
        EXPECT_EQ(read(c.n), c.text) << c.what;
        EXPECT_EQ(props()->repaired, 1) << c.what;
        EXPECT_EQ(props()->xrefsize, qev_xref_size(q)) << c.what;
        /* the objects that were fine read as before */
        EXPECT_EQ(object_text(q, 3), "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>") << c.what;
        EXPECT_EQ(read(5), "<66697665>") << c.what;
        EXPECT_EQ(q->src->rebuilding, 0) << c.what;
        EXPECT_EQ(vkc_get_errpref(core), nullptr) << c.what;

        if (open(c.data, QEV_REPAIR_NONE) == 1) {
            std::string got = read(c.bad);
            EXPECT_EQ(got.rfind("error ", 0), 0u) << c.what << ": " << got;
        }
    }
}

TEST_F(QexRepair, BogusAndLargeObjectNumbers)
{
    /* 40000000 is beyond the numbers the table holds and is not recorded,
     * but the file holds it: reaching it refuses (4241), while a number the
     * file holds nothing under reads as null; 3000000 and 33554428 are far
     * beyond what a file of a few hundred bytes would number, yet objects
     * of the file: they are kept, with memory for the objects found, not
     * up to their numbers */
    zt::Pdf p;
    p.basic();
    p.data += "40000000 0 obj\n<< /Length 3 >>\nstream\nabc\nendstream\nendobj\n";
    size_t far = p.data.size();
    p.data += "3000000 0 obj\n(far)\nendobj\n";
    size_t top = p.data.size();
    p.data += "33554428 0 obj\n<< /Length 3 >>\nstream\ntop\nendstream\nendobj\n";
    p.data += "0 0 obj\n(null object)\nendobj\n";
    p.finish_table();
    ASSERT_EQ(open(p.data, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(qev_xref_size(q), 33554429);
    EXPECT_LT(q->xref->alloc, 1000);
    EXPECT_EQ(q->xref->nsparse, 2);
    EXPECT_EQ(entry(q, 3000000), "1:" + std::to_string(p.base + (long long) far) + "/0");
    EXPECT_EQ(entry(q, 33554428), "1:" + std::to_string(p.base + (long long) top) + "/0");
    EXPECT_EQ(object_text(q, 3000000), "<666172>");
    EXPECT_EQ(stream_data(q, 33554428), "top");
    EXPECT_EQ(qev_get_stm_repair_length(q, 33554428), 3);
    EXPECT_LT(q->nstm_repair_lengths, 1000);
    EXPECT_EQ(props()->pagecount, 1);
    /* the used numbers in order, the high ones included */
    std::vector<int64_t> used;
    for (int64_t n = qev_xref_next_used(q, 0); n > 0; n = qev_xref_next_used(q, n)) used.push_back(n);
    ASSERT_GE(used.size(), 2u);
    EXPECT_EQ(used[used.size() - 2], 3000000);
    EXPECT_EQ(used.back(), 33554428);
    /* an array indexed by object number is refused for such a file */
    EXPECT_EQ(QT_ERRNUM(core, qev_xref_array_size(q)), 4240);
    EXPECT_EQ(object_text(q, 40000000), "error 4241");
    EXPECT_EQ(object_text(q, 40000001), "null");
    EXPECT_EQ(qev_xref_id_end(q), 40000001);

    /* numbers of object streams are kept the same way */
    zt::Pdf s;
    s.basic();
    s.objstm(10, {{5, "(five)"}, {2000000000, "(huge)"}, {6, "(six)"}, {30000000, "(high)"}});
    s.finish_table("", 11);
    ASSERT_EQ(open(s.data, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(entry(q, 5), "2:10.0");
    EXPECT_EQ(entry(q, 6), "2:10.2");
    EXPECT_EQ(entry(q, 30000000), "2:10.3");
    EXPECT_EQ(object_text(q, 30000000), "<68696768>");
    EXPECT_EQ(object_text(q, 2000000000), "error 4241");
    EXPECT_EQ(object_text(q, 2000000001), "null");
    EXPECT_EQ(qev_xref_size(q), 30000001);
    EXPECT_LT(q->xref->alloc, 1000);

    /* a file without such numbers is not refused */
    ASSERT_EQ(open(p.data.substr(0, far) + "trailer\n<< /Root 1 0 R >>\n", QEV_REPAIR_FORCE), 1)
        << vkc_get_errmsg(core);
    EXPECT_EQ(QT_ERRNUM(core, qev_xref_array_size(q)), 0);
}

/* Numbers from lo up that a fixed multiplier (the hash object numbers
 * used to take) sends to the first 16 of cap slots: in a map of cap slots
 * they form one run, which every probe for one of them walks. */
std::vector<int64_t> numbers_in_one_run(size_t n, int64_t lo, uint64_t cap)
{
    std::vector<int64_t> r;
    for (int64_t x = lo; r.size() < n; x++) {
        uint64_t h = (uint64_t) x * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
        if ((h & (cap - 1)) < 16) r.push_back(x);
    }
    return r;
}

/* A file chooses its object numbers, so numbers that would share one run
 * of slots must spread over the maps' slots all the same: a lookup of
 * every number steps through a few slots per number (the run would take
 * about n * n / 2), in the map itself, in the table's sparse entries and
 * in the page numbers of a file whose pages carry such numbers, and in the
 * shared case file.  The answers are those of any other numbering. */
TEST_F(QexRepair, ObjectNumbersChosenToShareSlots)
{
    const size_t n = 3000; /* held in 8192 slots */
    const std::vector<int64_t> nums = numbers_in_one_run(n, (int64_t) 1 << 21, 8192);
    qev_idmap m;
    memset(&m, 0, sizeof m);
    ASSERT_EQ(QT_ERRNUM(core, for (size_t i = 0; i < n; i++) qev_idmap_put(core, &m, nums[i], (int64_t) i)), 0);
    EXPECT_EQ(m.cap, 8192);
    for (size_t i = 0; i < n; i++) {
        const int64_t *v = qev_idmap_find(&m, nums[i]);
        ASSERT_NE(v, nullptr) << nums[i];
        EXPECT_EQ(*v, (int64_t) i);
    }
    EXPECT_EQ(qev_idmap_find(&m, nums.back() + 1), nullptr);
    EXPECT_GE(qev_idmap_probes(&m), (int64_t) n);
    EXPECT_LE(qev_idmap_probes(&m), (int64_t) (4 * n));
    qev_idmap_free(core, &m);

    /* no table: the rebuild finds each page under its number */
    std::string kids;
    for (int64_t id : nums) kids += std::to_string(id) + " 0 R ";
    std::string pdf = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [" +
                      kids + "] /Count " + std::to_string(n) + " >>\nendobj\n";
    for (size_t i = 0; i < n; i++)
        pdf += std::to_string(nums[i]) + " 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(i + 1) +
               " 9] >>\nendobj\n";
    pdf += "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    ASSERT_EQ(open(pdf, QEV_REPAIR_AUTO), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(q->xref->nsparse, (int64_t) n);
    EXPECT_LE(qev_idmap_probes(&q->xref->sparse_at), (int64_t) (4 * n));
    EXPECT_EQ(qev_pg_count(q), (int) n);
    for (size_t i = 0; i < n; i++) {
        qev_page *pg = nullptr;
        ASSERT_EQ(QT_ERRNUM(core, pg = qev_get_page(q, (int) i + 1)), 0) << vkc_get_errmsg(core);
        ASSERT_NE(pg, nullptr) << i;
        EXPECT_EQ(pg->id, nums[i]);
        EXPECT_EQ(pg->mediabox.urx, (double) (i + 1));
        EXPECT_EQ(qev_pg_oid2num(q, nums[i]), (int) i + 1);
    }
    EXPECT_LE(qev_idmap_probes(&q->src->pagenums), (int64_t) (4 * n));

    const std::string shared = ZORV_SOURCE_DIR "/../shared/cases/repair/colliding-object-numbers-12500.pdf";
    std::ifstream in(shared, std::ios::binary);
    if (!in) {
        printf("[ skipped ] shared case file absent: %s\n", shared.c_str());
        return;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(open(data, QEV_REPAIR_AUTO), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(q->xref->nsparse, 12500);
    EXPECT_LE(qev_idmap_probes(&q->xref->sparse_at), 4 * 12500);
    EXPECT_EQ(qev_pg_count(q), 1);
    for (int64_t id : {8000059, 8009680, 11198441})
        EXPECT_NE(object_text(q, id).find(std::to_string(id)), std::string::npos) << id << " " << object_text(q, id);
}

TEST_F(QexRepair, DamagedTokensAndObjectHeaders)
{
    /* stray words, a missing endobj, a number run before "obj", a null
     * character in a name and junk after "stream" are scanned over */
    zt::Pdf p;
    p.basic();
    p.data += "garbage words here 12 13\n";
    p.data += "4 0 obj\n(no endobj)\n";
    long long five = p.pos();
    p.data += "7 8 5 0 obj\n<< /N /A#00B >>\nendobj\n";
    p.data += "6 0 obj\n<< /Length 3 >>\nstream junk\nabc\nendstream\nendobj\n";
    p.finish_table();
    ASSERT_EQ(open(p.data, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(qev_xref_get_type(q, 4, -1), QEV_XE_FILE);
    EXPECT_EQ(entry(q, 5), "1:" + std::to_string(p.base + five + 4) + "/0");
    EXPECT_EQ(qev_xref_get_type(q, 6, -1), QEV_XE_FILE);
}

TEST_F(QexRepair, EncryptedObjectStreamsNeedTheKeyDuringTheRebuild)
{
    /* the object numbers of an encrypted object stream can only be read
     * with the key; without a supported method they are given up */
    zt::Pdf p;
    p.obj(3, "<< /Type /Page /Parent 2 0 R >>");
    p.obj(7, "<< /Filter /Standard /V 4 /R 4 /O <00> /U <00> /P -4 >>");
    p.objstm(10, {{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"}});
    p.finish_stream(11, " /Encrypt 7 0 R /ID [<0102><0304>]");
    ASSERT_EQ(open(p.data, QEV_REPAIR_FORCE), 0);
    EXPECT_EQ(vkc_get_errnum(core), 4224);
    EXPECT_EQ(qev_xref_get_type(q, 1, -1), QEV_XE_UNSET);
    EXPECT_EQ(props()->encrypt_method, -1);
}

TEST_F(QexRepair, ObjectStreamHeadersThatCannotBeRead)
{
    /* /First beyond the data: the stream is logged as truncated and left
     * out; a header with a word in it keeps the pairs before the word */
    zt::Pdf p;
    p.basic();
    p.stream(10, " /Type /ObjStm /N 2 /First 5000", "5 0 6 4 (a) (b)");
    p.stream(11, " /Type /ObjStm /N 3 /First 12", "7 0 x 4 8 8 (c) (d) (e)");
    p.stream(12, " /Type /ObjStm /N 1 /First 6", "9 1.5 (f)");
    p.finish_table("", 13);
    ASSERT_EQ(open(p.data, QEV_REPAIR_FORCE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(qev_xref_get_type(q, 5, -1), QEV_XE_UNSET);
    EXPECT_EQ(entry(q, 7), "2:11.0");
    EXPECT_EQ(qev_xref_get_type(q, 8, -1), QEV_XE_UNSET);
    EXPECT_EQ(qev_xref_get_type(q, 9, -1), QEV_XE_UNSET);
}

TEST_F(QexRepair, CraftedInputEndsInBoundedTime)
{
    /* garbage of every kind: the rebuild ends with a trailer or 4210 and
     * never runs away */
    std::string many;
    for (int i = 0; i < 2000; i++) many += std::to_string(i + 1) + " 0 obj [";
    const std::string bodies[] = {
        many,
        std::string(5000, '[') + " trailer << /Root 1 0 R >>",
        "trailer << /Root 1 0 R /Prev 99999999999999999999999 /Size -3 >> startxref -5",
        "trailer 1 0 obj << /Type /XRef >> stream\nno end",
        "xref trailer << /Root 1 0 R /Prev 0 >> startxref 9 trailer << /Root 1 0 R /Prev 9 >> startxref 9",
        "5 0 obj << /Type /ObjStm /N 2147483647 /First 2147483647 /Length 3 >> stream\n1 0\nendstream endobj "
        "trailer << /Root 1 0 R >>",
        "1 0 obj << /Type /XRef /Encrypt 1 0 R >> stream\nx\nendstream endobj 2 0 obj << /Type /ObjStm /N 1 /First 4 >> "
        "stream\n1 0 \nendstream endobj",
        "(((((((((((((((( trailer",
        "<< /A << /B << /C [ 1 2 3 ] >> >> >> trailer <<",
    };
    for (const std::string &body : bodies) {
        std::string d = "%PDF-1.4\n" + body + "\n";
        int rc = open(d, QEV_REPAIR_FORCE);
        EXPECT_TRUE(rc == -1 || rc == 1 || rc == 0) << body.substr(0, 60);
        if (rc < 0) {
            EXPECT_NE(errnum, 0);
        }
        EXPECT_EQ(vkc_get_errpref(core), nullptr);
    }
}

/* ===================================================================== */
/* The damaged files of the corpus against qpdf                            */
/* ===================================================================== */

namespace {

std::vector<std::vector<std::string>> manifest_group(const std::string &group)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::vector<std::string> &f : zt::manifest()) {
        if (f.size() > 6 && f[1] == group) rows.push_back(f);
    }
    return rows;
}

/* The current value as qpdf's JSON writes it (strings only marked as
 * such); the last token of the value stays current. */
void json_value(qev *q, FILE *f, int depth)
{
    if (depth > 100) qev_error(q, 4302, "depth", NULL);
    int t = qev_src_ctok(q);
    switch (t) {
    case QEV_T_INT:
        fprintf(f, "%lld", (long long) qev_src_off_t_val(q));
        break;
    case QEV_T_REAL:
        fprintf(f, "%.6f", qev_src_rval(q));
        break;
    case QEV_T_TRUE:
    case QEV_T_FALSE:
    case QEV_T_NULL:
        fputs(qev_src_sval(q), f);
        break;
    case QEV_T_REF:
        fprintf(f, "\"%lld %d R\"", (long long) qev_src_off_t_val(q), qev_src_ival1(q));
        break;
    case QEV_T_STRING:
        fputs("\"s:\"", f);
        break;
    case QEV_T_NAME: {
        const unsigned char *p = (const unsigned char *) qev_src_sval(q);
        size_t n = qev_src_sval_len(q);
        fputs("\"/", f);
        for (size_t i = 0; i < n; i++) {
            if (p[i] < 0x20 || p[i] > 0x7E || p[i] == '"' || p[i] == '\\')
                fprintf(f, "\\u%04x", p[i]);
            else
                fputc(p[i], f);
        }
        fputc('"', f);
        break;
    }
    case QEV_T_ARRBEG:
        fputc('[', f);
        for (int i = 0; qev_src_ntok(q) != QEV_T_ARREND; i++) {
            if (qev_src_ctok(q) == QEV_T_EOF) qev_unxtok(q);
            if (i > 0) fputc(',', f);
            json_value(q, f, depth + 1);
        }
        fputc(']', f);
        break;
    case QEV_T_DICTBEG: {
        fputc('{', f);
        for (int i = 0; qev_src_ntok(q) != QEV_T_DICTEND; i++) {
            if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
            if (i > 0) fputc(',', f);
            json_value(q, f, depth + 1);
            fputc(':', f);
            qev_src_ntok(q);
            json_value(q, f, depth + 1);
        }
        fputc('}', f);
        break;
    }
    default:
        qev_unxtok(q);
    }
}

void json_object(qev *q, FILE *f, int64_t n)
{
    if (!qev_src_goto_obj(q, n)) {
        fputs("{\"value\":null}", f);
        return;
    }
    int stream = 0;
    if (qev_src_ctok(q) == QEV_T_DICTBEG) {
        qev_fileloc dict;
        qev_src_get_loc(q, &dict);
        qev_src_skip_obj(q, NULL);
        stream = qev_src_ctok(q) == QEV_T_STREAM;
        qev_src_set_loc(q, &dict);
    }
    fputs(stream ? "{\"stream\":{\"dict\":" : "{\"value\":", f);
    json_value(q, f, 0);
    fputs(stream ? "}}" : "}", f);
}

/* Our objects in the layout of "qpdf --json=2 --json-key=qpdf". */
void write_json(qev *q, FILE *f)
{
    fputs("{\"qpdf\":[{},{", f);
    int first = 1;
    for (int64_t n = 1; n < qev_xref_size(q); n++) {
        int t = qev_xref_get_type(q, n, -1);
        if (t != QEV_XE_FILE && t != QEV_XE_COS) continue;
        if (t == QEV_XE_FILE && qev_xref_get_pos(q, n) == 0) continue;
        int gen = t == QEV_XE_FILE ? qev_xref_get_gen(q, n) : 0;
        fprintf(f, "%s\"obj:%lld %d R\":", first ? "" : ",", (long long) n, gen);
        first = 0;
        char *buf = nullptr;
        size_t size = 0;
        FILE *m = open_memstream(&buf, &size);
        int err = QT_ERRNUM(q->core, json_object(q, m, n));
        fclose(m);
        if (err != 0)
            fprintf(f, "{\"error\":%d}", err);
        else
            fwrite(buf, 1, size, f);
        free(buf);
    }
    fputs("}]}\n", f);
}

/* Compares the objects of pairs of such files: one line "DIFF file: ..."
 * per difference and "COMPARED file N" per pair. */
const char *compare_script = R"PY(
import json, re, sys
REF = re.compile(r'^(\d+) (\d+) R$')
def load(path):
    objs = {}
    for k, v in json.load(open(path))["qpdf"][1].items():
        m = re.match(r'^obj:(\d+) (\d+) R$', k)
        if m: objs[int(m.group(1))] = v
    return objs
def canon(v, live):
    if v is None: return "null"
    if isinstance(v, bool): return "true" if v else "false"
    if isinstance(v, int): return str(v)
    if isinstance(v, float): return "%.3f" % v
    if isinstance(v, str):
        if v[:2] in ("u:", "b:", "s:"): return "()"
        m = REF.match(v)
        if m: return v if int(m.group(1)) in live else "null"
        return v
    if isinstance(v, list): return "[" + " ".join(canon(x, live) for x in v) + "]"
    items = []
    for k in sorted(v):
        c = canon(v[k], live)
        if c != "null": items.append(k + " " + c)
    return "<<" + " ".join(items) + ">>"
def obj(v, live):
    if "error" in v: return "error"
    if "stream" in v:
        d = dict(v["stream"]["dict"]); d.pop("/Length", None)
        return "stream " + canon(d, live)
    return canon(v["value"], live)
def skip(v):
    # cross-reference streams are structure, and an object that cannot be
    # read counts as null
    return "error" in v or ("stream" in v and v["stream"]["dict"].get("/Type") == "/XRef")
# objects read another way by design: streams 6 and 7 give each other as
# /Length; qpdf stops at the loop and reads 6 as null, the reader finds the
# end of both streams' data by scanning
APART = {"damaged/pdfjs__poppler-91414-0-54.pdf": {6}}
def compare(name, ours, theirs, limit):
    apart = APART.get(name, set())
    live_ours = {n for n, v in ours.items() if not skip(v) and obj(v, set(ours)) != "null"} - apart
    live_theirs = {n for n, v in theirs.items() if not skip(v) and obj(v, set(theirs)) != "null"} - apart
    n = 0
    for k in sorted(live_theirs)[:limit]:
        n += 1
        if k not in live_ours:
            print("DIFF %s: object %d: missing (qpdf: %s)" % (name, k, obj(theirs[k], live_theirs)[:120]))
            continue
        a, b = obj(ours[k], live_ours), obj(theirs[k], live_theirs)
        if a != b: print("DIFF %s: object %d: ours %s, qpdf %s" % (name, k, a[:200], b[:200]))
    for k in sorted(live_ours - live_theirs)[:20]:
        print("DIFF %s: object %d: extra" % (name, k))
    print("COMPARED %s %d" % (name, n))
# lines: name, our file, qpdf's file
for line in open(sys.argv[1]):
    name, a, b = line.rstrip("\n").split("\t")
    compare(name, load(a), load(b), int(sys.argv[2]))
)PY";

} // namespace

/* Every damaged file opens or fails with a recorded error (never a crash or
 * a hang), with the rebuild automatic or forced; files the generator damaged
 * in ways a rebuild undoes open; and the objects found when the rebuild is
 * automatic agree with qpdf's recovery of the same file.  (A forced rebuild
 * cannot agree everywhere: an object header hidden behind "%%EOF" on the
 * same line is a comment to the scan.) */
TEST(QexRepairCorpus, DamagedFilesAgainstQpdf)
{
    if (!zt::have_corpus()) GTEST_SKIP() << "corpus not available";
    int status = 0;
    run("qpdf --version > /dev/null 2>&1", &status);
    bool have_qpdf = status == 0;
    run("python3 -c 'import json' > /dev/null 2>&1", &status);
    bool have_python = status == 0;
    zt::TempDir tmp("qexrepair");
    ASSERT_FALSE(tmp.path.empty());
    std::string script = tmp.path + "/compare.py";
    std::ofstream(script) << compare_script;

    std::ofstream pairs(tmp.path + "/pairs");
    std::set<std::string> rebuilt;
    vkc_core *core = qt_core_new();
    ASSERT_NE(core, nullptr);
    bool quick = getenv("ZORV_QUICK") != nullptr;
    int files = 0, opened = 0, compared = 0, compared_rebuilt = 0, index = 0;
    for (auto &row : manifest_group("damaged")) {
        if (quick && index++ % 10 != 0) continue;
        const std::string &name = row[0];
        std::string path = corpus_dir() + "/" + name;
        /* generated damage that a rebuild undoes: the file must open */
        bool must_open = name.find("gen__") != std::string::npos && name.find("trunc-half") == std::string::npos &&
                         name.find("trunc-no-trailer") == std::string::npos &&
                         name.find("rows-garbled") == std::string::npos;
        for (int repair : {QEV_REPAIR_AUTO, QEV_REPAIR_FORCE}) {
            qev *q = nullptr;
            ASSERT_EQ(QT_ERRNUM(core, q = qev_new(core)), 0);
            int rc = qt_open(q, path.c_str(), NULL, 0, repair);
            files++;
            if (rc < 0) {
                EXPECT_NE(vkc_get_errnum(core), 0) << name;
                EXPECT_FALSE(must_open) << name << " (repair " << repair << "): [" << vkc_get_errnum(core)
                                        << "] " << vkc_get_errmsg(core);
            } else {
                opened++;
                if (repair == QEV_REPAIR_FORCE) {
                    EXPECT_EQ(qev_src_get_props(q)->repaired, 1) << name;
                }
            }
            if (rc == 1 && repair == QEV_REPAIR_AUTO && have_qpdf && have_python &&
                row[6].rfind("error", 0) != 0 && row[6].rfind("crash", 0) != 0) {
                std::string stem = tmp.path + "/" + std::to_string(files);
                FILE *f = fopen((stem + ".ours").c_str(), "w");
                ASSERT_NE(f, nullptr);
                write_json(q, f);
                fclose(f);
                run("qpdf --json=2 --json-key=qpdf " + quote(path) + " > " + quote(stem + ".qpdf") + " 2>/dev/null",
                    &status);
                if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) {
                    pairs << name << "\t" << stem << ".ours\t" << stem << ".qpdf\n";
                    if (qev_src_get_props(q)->repaired) rebuilt.insert(name);
                }
            }
            qev_delete(q);
        }
    }
    vkc_delete_core(core);
    pairs.close();
    if (have_qpdf && have_python) {
        std::string out, err;
        int rc = zt::run_judge("python3 " + quote(script) + " " + quote(tmp.path + "/pairs") + " 300", &out, &err);
        EXPECT_EQ(rc, 0) << err;
        std::stringstream ss(out);
        std::string line;
        while (std::getline(ss, line)) {
            if (line.rfind("COMPARED ", 0) == 0) {
                size_t sp = line.rfind(' ');
                int n = atoi(line.c_str() + sp + 1);
                compared += n;
                if (rebuilt.count(line.substr(9, sp - 9))) compared_rebuilt += n;
            } else {
                ADD_FAILURE() << line;
            }
        }
    }
    if (!quick) {
        EXPECT_GT(opened, 100);
        if (have_qpdf && have_python) {
            EXPECT_GT(compared, 500);
            EXPECT_GT(compared_rebuilt, 150);
        }
    }
    RecordProperty("files", files);
    RecordProperty("objects_compared", compared);
    RecordProperty("objects_compared_rebuilt", compared_rebuilt);
}
