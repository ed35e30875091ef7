/* Test fixtures of the reader tests: PDF files built in memory (objects,
 * classic cross-reference tables, cross-reference streams, object streams,
 * junk before the header) and a test base that opens them. */
#ifndef QEV_FIXTURE_H
#define QEV_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reader/qev_test_util.h"

/* Runs stmt under a try level; evaluates to the error number (0 none). */
#define QT_ERRNUM(core, stmt)                                                  \
    ([&]() -> int {                                                            \
        VKC_TRY(core) { stmt; }                                                \
        if (VKC_CATCH(core)) return vkc_get_errnum(core);                     \
        return 0;                                                              \
    }())

static inline std::string qt_fmt(const char *format, long long a, long long b = 0)
{
    char buf[128];
    snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

/* A PDF file under construction.  Offsets are relative to the header. */
struct QtPdf {
    std::string data;
    size_t base;
    /* entries: type (0 free, 1 file, 2 object stream), field 2, field 3 */
    struct Entry {
        int type;
        long long f2;
        int f3;
    };
    std::map<int, Entry> entries;

    explicit QtPdf(const std::string &version = "1.7", const std::string &junk = "")
    {
        data = junk + "%PDF-" + version + "\n%\xE2\xE3\xCF\xD3\n";
        base = junk.size();
    }
    long long pos() const { return (long long) (data.size() - base); }

    void obj(int n, const std::string &body, int gen = 0)
    {
        entries[n] = Entry{1, pos(), gen};
        data += qt_fmt("%lld %lld obj\n", n, gen) + body + "\nendobj\n";
    }
    /* The usual catalog (1), page tree (2) and page (3). */
    void basic(const std::string &catalog_extra = "")
    {
        obj(1, "<< /Type /Catalog /Pages 2 0 R" + catalog_extra + " >>");
        obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    }
    void stream(int n, const std::string &dict_extra, const std::string &bytes)
    {
        obj(n, "<< /Length " + std::to_string(bytes.size()) + dict_extra + " >>\nstream\n" + bytes +
                   "\nendstream");
    }
    /* An object stream n holding the objects (number, text). */
    void objstm(int n, const std::vector<std::pair<int, std::string>> &objs,
                const std::string &extra = "")
    {
        std::string head, body;
        int idx = 0;
        for (auto &o : objs) {
            head += std::to_string(o.first) + " " + std::to_string(body.size()) + " ";
            body += o.second + "\n";
            entries[o.first] = Entry{2, n, idx++};
        }
        std::string all = head + body;
        stream(n, " /Type /ObjStm /N " + std::to_string(objs.size()) + " /First " +
                      std::to_string(head.size()) + extra,
               all);
    }
    int size() const { return entries.empty() ? 1 : entries.rbegin()->first + 1; }

    /* Classic table of all entries in one subsection, trailer and end. */
    std::string table(int first, int count) const
    {
        std::string t = qt_fmt("xref\n%lld %lld\n", first, count);
        for (int i = first; i < first + count; i++) {
            auto it = entries.find(i);
            if (i == 0 || it == entries.end() || it->second.type != 1)
                t += "0000000000 65535 f\r\n";
            else
                t += qt_fmt("%010lld %05lld n\r\n", it->second.f2, it->second.f3);
        }
        return t;
    }
    void finish_table(const std::string &trailer_extra = "", int size = -1)
    {
        if (size < 0) size = this->size();
        long long x = pos();
        data += table(0, size);
        data += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R" + trailer_extra +
                " >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
    }
    /* Entry bytes of a cross-reference stream with widths w. */
    std::string stream_entries(const int *w, int first, int count) const
    {
        std::string d;
        for (int i = first; i < first + count; i++) {
            auto it = entries.find(i);
            Entry e = it == entries.end() ? Entry{0, 0, i == 0 ? 65535 : 0} : it->second;
            long long f[3] = {e.type, e.f2, e.f3};
            for (int k = 0; k < 3; k++)
                for (int b = w[k] - 1; b >= 0; b--) d += (char) (b < 8 ? (f[k] >> (8 * b)) & 0xFF : 0);
        }
        return d;
    }
    /* A cross-reference stream as object n, covering 0..size-1 (n
     * included) unless index is given; startxref and end follow. */
    void finish_stream(int n, const std::string &extra = "", int size = -1,
                       const std::string &index = "", const std::string &wtext = "1 4 2")
    {
        if (size < 0) size = std::max(this->size(), n + 1);
        entries[n] = Entry{1, pos(), 0};
        int w[3] = {0, 0, 0};
        sscanf(wtext.c_str(), "%d %d %d", &w[0], &w[1], &w[2]);
        std::string d;
        if (index.empty()) {
            d = stream_entries(w, 0, size);
        } else {
            /* entries of each subsection, at most 50 each */
            std::istringstream in(index);
            long long first, count;
            while (in >> first >> count) d += stream_entries(w, (int) first, (int) std::min(count, 50LL));
        }
        long long x = pos();
        stream(n, " /Type /XRef /Size " + std::to_string(size) + " /W [" + wtext + "]" +
                      (index.empty() ? "" : " /Index [" + index + "]") + " /Root 1 0 R" + extra,
               d);
        data += "startxref\n" + std::to_string(x) + "\n%%EOF\n";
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

#endif
