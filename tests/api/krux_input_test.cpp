/* Queries through the public interface on input read by the host's
 * callbacks: a seek procedure that refuses positions beyond the input's
 * size and counts every refusal, files whose pages live in object streams
 * (plain and encrypted by the library itself with AES-256), and page
 * contents that fail while they are read or closed. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "zorvlib.h"
#include "pdf_fixture.h"

namespace {

/* The input as the host holds it: reads from memory, seeks only inside. */
struct Input {
    const std::string *data;
    size_t pos;
    int refused; /* seeks beyond the size */
};

long long input_read(void *opaque, void *buffer, size_t size)
{
    Input *in = (Input *) opaque;
    size_t n = in->data->size() - in->pos;
    if (n > size) n = size;
    memcpy(buffer, in->data->data() + in->pos, n);
    in->pos += n;
    return (long long) n;
}

int input_seek(void *opaque, long long offset)
{
    Input *in = (Input *) opaque;
    if (offset < 0 || (unsigned long long) offset > in->data->size()) {
        in->refused++;
        return -1;
    }
    in->pos = (size_t) offset;
    return 0;
}

/* Pages 3.. in an object stream, each with its own contents outside it:
 * even pages draw, odd pages hold only comments; every third page has
 * its contents as an array of two streams.  The page dictionaries are
 * padded with npad numbers: once the library has compressed the object
 * stream (copy() below), positions inside its data lie beyond the file's
 * end when the padding is long. */
std::string objstm_pages(int npages, int npad)
{
    zt::Pdf p("1.7");
    std::vector<std::pair<int, std::string>> in_stm;
    std::string kids, pad;
    for (int i = 0; i < npad; i++) pad += "0 ";
    /* more than one block of decrypted data: the reading goes on after the
     * reader's position has been restored */
    std::string comments;
    for (int i = 0; i < 40; i++) comments += "% nothing drawn here, line " + std::to_string(i) + "\n";
    int first_content = 3 + npages;
    for (int i = 0; i < npages; i++) {
        int a = first_content + 2 * i, b = a + 1;
        std::string contents = i % 3 == 2 ? "[" + std::to_string(a) + " 0 R " + std::to_string(b) + " 0 R]"
                                          : std::to_string(a) + " 0 R";
        in_stm.push_back({3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " +
                                     contents + " /Pad [" + pad + "] >>"});
        kids += std::to_string(3 + i) + " 0 R ";
    }
    in_stm.push_back({2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(npages) + " >>"});
    in_stm.push_back({1, "<< /Type /Catalog /Pages 2 0 R >>"});
    for (int i = 0; i < npages; i++) {
        int a = first_content + 2 * i;
        p.stream(a, "", i % 2 == 0 ? "0 0 m 10 10 l S" : comments);
        p.stream(a + 1, "", "  \n");
    }
    p.objstm(first_content + 2 * npages, in_stm);
    p.finish_stream(first_content + 2 * npages + 1);
    return p.data;
}

/* One library object with the input opened through the callbacks. */
struct Session {
    ZORV *p = nullptr;
    Input in;
    int doc = -1;
    Session(const std::string &data, const char *options)
    {
        in = Input{&data, 0, 0};
        p = ZORV_new();
        ZORV_TRY(p) { doc = ZORV_open_document_callback(p, &in, (long long) data.size(), input_read, input_seek, options); }
        ZORV_CATCH(p) { doc = -1; }
    }
    ~Session() { ZORV_delete(p); }
    /* The text answer, or "<error N>" (the object answers nothing after an
     * exception). */
    std::string str(const std::string &path)
    {
        const char *volatile s = NULL;
        ZORV_TRY(p) { s = ZORV_krux_get_string(p, doc, "%s", path.c_str()); }
        ZORV_CATCH(p) { return "<error " + std::to_string(ZORV_get_errnum(p)) + ">"; }
        return s != NULL ? s : "<none>";
    }
    double num(const std::string &path)
    {
        volatile double v = NAN;
        ZORV_TRY(p) { v = ZORV_krux_get_number(p, doc, "%s", path.c_str()); }
        ZORV_CATCH(p) { v = -1000 - ZORV_get_errnum(p); }
        return v;
    }
};

/* The file copied by the library into memory with the create options. */
std::string copy(const std::string &data, const std::string &options)
{
    std::string out;
    ZORV *p = ZORV_new();
    Input in = {&data, 0, 0};
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document_callback(p, &in, (long long) data.size(), input_read, input_seek, "");
        if (doc >= 0 && ZORV_create_document(p, "", 0, ("input=" + std::to_string(doc) + " " + options).c_str()) >= 0) {
            long size = 0;
            const char *buf;
            while ((buf = ZORV_get_buffer(p, &size)) != NULL && size > 0) out.append(buf, (size_t) size);
        }
    }
    ZORV_CATCH(p) { out.clear(); }
    ZORV_delete(p);
    return out;
}

TEST(KruxInput, PageQueriesStayInsideTheInput)
{
    const int n = 7;
    std::string pdf = copy(objstm_pages(n, 8000), "objectstreams=all");
    ASSERT_FALSE(pdf.empty());
    /* Every order of questions: the position a query restores depends on
     * what the query before it read. */
    const char *const after[] = {"isempty", "contents", "width", "Contents", "Rotate"};
    for (const char *second : after) {
        SCOPED_TRACE(second);
        Session s(pdf, "");
        ASSERT_EQ(s.doc, 0);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(s.num("pages[" + std::to_string(i) + "]/isempty"), i % 2 == 0 ? 0 : 1) << "page " << i;
            std::string path = "type:pages[" + std::to_string(i) + "]/" + second;
            std::string t = s.str(path);
            EXPECT_EQ(t.rfind("<error", 0), std::string::npos) << path << ": " << t;
            if (t.rfind("<error", 0) == 0) break;
        }
        EXPECT_EQ(s.in.refused, 0);
    }
}

TEST(KruxInput, EncryptedCopiesAnswerTheSameTwice)
{
    /* Every tenth copy with long padding: a position restored with the
     * wrong kind lies beyond the end and its seek is refused.  The others
     * with short padding: such a position lies inside the file, where the
     * random key decides what the reader finds there. */
    const int n = 9;
    const std::string pdfs[2] = {objstm_pages(n, 100), objstm_pages(n, 8000)};
    int differing = 0, refused = 0;
    for (int round = 0; round < 100; round++) {
        std::string enc = copy(pdfs[round % 10 == 0], "masterpassword=m encryption=algo11 objectstreams=all");
        ASSERT_FALSE(enc.empty()) << "round " << round;
        Session s(enc, "password=m");
        ASSERT_EQ(s.doc, 0) << "round " << round;
        for (int i = 0; i < n; i++) {
            std::string path = "pages[" + std::to_string(i) + "]/isempty";
            std::string t1 = s.str("type:" + path), t2 = s.str("type:" + path);
            std::string v1 = s.str(path), v2 = s.str(path);
            if (t1 != "boolean" || t2 != "boolean" || v1 != v2 || v1 != (i % 2 == 0 ? "false" : "true")) {
                differing++;
                ADD_FAILURE() << "round " << round << " page " << i << ": type " << t1 << ", then " << t2
                              << "; value " << v1 << ", then " << v2;
                break;
            }
        }
        refused += s.in.refused;
        if (differing > 3) break;
    }
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(refused, 0);
}

/* A startxref that points past the end of the input: the reader finds
 * nothing there and rebuilds the cross-reference, without asking the
 * host's seek for a position beyond the size. */
TEST(KruxInput, StartxrefPastTheEndIsNotSought)
{
    zt::Pdf base("1.7");
    base.basic();
    base.finish_table();
    const std::string &good = base.data;
    size_t sx = good.rfind("startxref\n");
    ASSERT_NE(sx, std::string::npos);
    const long long size = (long long) good.size();
    /* offsets relative to the header, which is at 0 here */
    const std::string values[] = {std::to_string(size + 1), std::to_string(size + 5000),
                                  "4294967295", "9223372036854775", "999999999999999999"};
    for (const std::string &v : values) {
        SCOPED_TRACE(v);
        std::string pdf = good.substr(0, sx) + "startxref\n" + v + "\n%%EOF\n";
        ASSERT_LT((unsigned long long) pdf.size(), std::stoull(v));
        Session s(pdf, "");
        ASSERT_EQ(s.doc, 0);
        EXPECT_EQ(s.num("length:pages"), 1);
        EXPECT_EQ(s.num("pages[0]/width"), 612);
        EXPECT_EQ(s.in.refused, 0);
    }
}

}  // namespace
