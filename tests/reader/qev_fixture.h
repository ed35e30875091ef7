/* Test fixtures of the reader tests: a test base that opens PDF files built
 * in memory by the shared builder (pdf_fixture.h), a document opened over
 * bytes in memory for tests that need several, a test base with a small
 * open document, a page tree for insertion tests, a writer into memory for
 * the tests of what writes objects, and a statement form of the shared
 * try-level runner. */
#ifndef QEV_FIXTURE_H
#define QEV_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "pdf_fixture.h"
#include "reader/qev_test_util.h"
#include "test_support.h"
#include "vkx_output.h"

/* Runs stmt under a try level; evaluates to the error number (0 none). */
#define QT_ERRNUM(core, stmt) zt::raised((core), [&]() { stmt; })

/* The text of object n as the test printer writes it: "null" when it is
 * missing, "error N" when reading it raises N. */
inline std::string object_text(qev *q, int64_t n)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    int err = QT_ERRNUM(q->core, qt_print_object(q, n, f));
    fclose(f);
    std::string r(buf, size);
    free(buf);
    return err != 0 ? "error " + std::to_string(err) : r;
}

/* Bytes in memory handed to the reader through its read and seek
 * callbacks (qev_src_make_callback), counting the bytes read. */
struct MemoryHost {
    const std::string *data;
    size_t pos;
    size_t read;
    static size_t rd(void *o, void *buf, size_t n)
    {
        MemoryHost *h = (MemoryHost *) o;
        size_t left = h->data->size() - h->pos;
        if (n > left) n = left;
        memcpy(buf, h->data->data() + h->pos, n);
        h->pos += n;
        h->read += n;
        return n;
    }
    static int sk(void *o, long long pos)
    {
        MemoryHost *h = (MemoryHost *) o;
        if (pos < 0 || (size_t) pos > h->data->size()) return -1;
        h->pos = (size_t) pos;
        return 0;
    }
};

/* A core and a reader handle per test. */
class QevTest : public ::testing::Test {
  protected:
    vkc_core *core = nullptr;
    qev *q = nullptr;
    void SetUp() override
    {
        core = qt_core_new();
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(QT_ERRNUM(core, q = qev_new(core)), 0);
    }
    void TearDown() override
    {
        qev_delete(q);
        vkc_delete_core(core);
    }
    /* Opens the data (which must outlive the test); returns the open result
     * or -1 with the error number in errnum. */
    int open(const std::string &data, int repair = QEV_REPAIR_NONE)
    {
        if (q->src != nullptr) qev_src_delete(q);
        int r = qt_open(q, "mem.pdf", data.data(), data.size(), repair);
        errnum = r < 0 ? vkc_get_errnum(core) : 0;
        return r;
    }
    int errnum = 0;
};

/* An open input document over a copy of bytes in memory; err and msg say
 * why it did not open. */
struct QtDoc {
    vkc_core *core = nullptr;
    qev *q = nullptr;
    std::string data;
    int err = 0;
    std::string msg;

    explicit QtDoc(const std::string &bytes, int repair = QEV_REPAIR_NONE) : data(bytes)
    {
        core = zt::new_core();
        if (core == nullptr) return;
        if (QT_ERRNUM(core, q = qev_new(core)) != 0) return;
        if (qt_open(q, "mem.pdf", data.data(), data.size(), repair) < 0) {
            err = vkc_get_errnum(core);
            msg = vkc_get_errmsg(core);
        }
    }
    ~QtDoc()
    {
        if (q != nullptr) qev_delete(q);
        if (core != nullptr) vkc_delete_core(core);
    }
    QtDoc(const QtDoc &) = delete;
    QtDoc &operator=(const QtDoc &) = delete;
    bool ok() const { return core != nullptr && q != nullptr && err == 0; }
};

/* A test with an open document: the basic catalog, page tree and page
 * (1-3), a dictionary naming 7 (4) and the strings five, six, seven (5-7). */
class QevRefDocTest : public QevTest {
  protected:
    zt::Pdf p;
    void SetUp() override
    {
        QevTest::SetUp();
        p.basic();
        p.obj(4, "<< /Ref 7 0 R >>");
        p.obj(5, "(five)");
        p.obj(6, "(six)");
        p.obj(7, "(seven)");
        p.finish_table();
        ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
    }
};

/* A PDF 1.7 page tree of five pages, root 2 with kids A = 3 (pages 5 6 7,
 * /Rotate 90) and B = 4 (pages 8 9), and the page objects 10 and 11 (parent
 * 3) not yet in any /Kids, for insertion tests. */
inline std::string insert_pages_pdf()
{
    return zt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Count 5 /Kids [3 0 R 4 0 R] /MediaBox [0 0 200 200] >>",
                         "<< /Type /Pages /Parent 2 0 R /Count 3 /Kids [5 0 R 6 0 R 7 0 R] /Rotate 90 >>",
                         "<< /Type /Pages /Parent 2 0 R /Count 2 /Kids [8 0 R 9 0 R] >>",
                         "<< /Type /Page /Parent 3 0 R >>", "<< /Type /Page /Parent 3 0 R >>",
                         "<< /Type /Page /Parent 3 0 R >>", "<< /Type /Page /Parent 4 0 R >>",
                         "<< /Type /Page /Parent 4 0 R >>", "<< /Type /Page /Parent 3 0 R >>",
                         "<< /Type /Page /Parent 3 0 R >>"},
                        "", "1.7");
}

/* A writer into memory at PDF 1.7; writer_text is what it holds so far. */
inline vkc_output *mem_writer(vkc_core *core)
{
    vkc_output *out = vkc_boot_output(core);
    vkc_outctl ctl;
    vkc_init_outctl(&ctl);
    vkc_init_output(NULL, out, 170, &ctl, NULL);
    return out;
}
inline std::string writer_text(vkc_output *out)
{
    int64_t len = 0;
    const unsigned char *p = vkc_get_stream_contents(out, &len, 0);
    return std::string((const char *) p, (size_t) len);
}
inline void free_writer(vkc_core *core, vkc_output *out)
{
    vkc_close_output(out, 0);
    vkc_shutdown_output(out);
    vkc_free(core, out);
}

#endif
