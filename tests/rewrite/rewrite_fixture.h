/* Helpers of the rewrite-layer tests: a PDF of numbered objects with a
 * classic table or with a cross-reference stream and object streams, an
 * input document open over bytes in memory, running code under a try
 * level, and a writer into memory with its text.  Builds on the
 * reader's fixtures (tests/reader/qev_fixture.h). */
#ifndef REWRITE_FIXTURE_H
#define REWRITE_FIXTURE_H

#include <map>
#include <string>
#include <vector>

#include "reader/qev_fixture.h"
#include "test_support.h"
#include "vkx_output.h"

namespace rt {

/* Objects 1..n (object 1 the catalog), a classic table and the trailer
 * entries. */
inline std::string make_pdf(const std::vector<std::string> &objs, const std::string &trailer = "")
{
    QtPdf p("1.7");
    for (size_t i = 0; i < objs.size(); i++) p.obj((int) i + 1, objs[i]);
    p.finish_table(" " + trailer);
    return p.data;
}

/* A stream object with the dictionary entries and the data given. */
inline std::string stream_obj(const std::string &dict, const std::string &data)
{
    return "<<" + dict + "/Length " + std::to_string(data.size()) + ">>\nstream\n" + data +
           "\nendstream";
}

/* A file with a cross-reference stream.  Objects objs (1-based) are written
 * plainly except those listed in packed, which go into an object stream
 * (object objs.size()+1); with objstm_copy a byte-identical second object
 * stream follows; then the cross-reference stream; with xref_copy an object
 * after it holds the same dictionary and data. */
inline std::string make_xrefstm_pdf(const std::vector<std::string> &objs, const std::vector<int> &packed,
                             bool objstm_copy, bool xref_copy, int *xref_id)
{
    std::string pdf = "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n";
    int n = (int)objs.size();
    std::map<int, std::pair<int, long long>> entries; /* id -> (type, offset or stream) */
    std::map<int, int> index;
    for (int i = 1; i <= n; i++) {
        bool isp = false;
        for (int p : packed) isp = isp || p == i;
        if (isp) continue;
        entries[i] = {1, (long long)pdf.size()};
        pdf += std::to_string(i) + " 0 obj\n" + objs[i - 1] + "\nendobj\n";
    }
    int next = n + 1;
    if (!packed.empty()) {
        std::string head, body;
        for (size_t k = 0; k < packed.size(); k++) {
            head += std::to_string(packed[k]) + " " + std::to_string(body.size()) + " ";
            body += objs[packed[k] - 1] + "\n";
            entries[packed[k]] = {2, next};
            index[packed[k]] = (int)k;
        }
        std::string text = stream_obj("/Type/ObjStm/N " + std::to_string(packed.size()) + "/First " +
                                          std::to_string(head.size()),
                                      head + body) +
                           "\nendobj\n";
        entries[next] = {1, (long long)pdf.size()};
        pdf += std::to_string(next) + " 0 obj\n" + text;
        next++;
        if (objstm_copy) {
            entries[next] = {1, (long long)pdf.size()};
            pdf += std::to_string(next) + " 0 obj\n" + text;
            next++;
        }
    }
    int x = next, size = xref_copy ? x + 2 : x + 1;
    *xref_id = x;
    std::string dict = "<</Type/XRef/Size " + std::to_string(size) + "/W[1 4 2]/Root 1 0 R/Length " +
                       std::to_string(size * 7) + ">>\nstream\n";
    std::string tail = "\nendstream\nendobj\n";
    size_t copy_pos = pdf.size();
    std::string copy_head = std::to_string(x + 1) + " 0 obj\n";
    size_t xref_pos = xref_copy ? copy_pos + copy_head.size() + dict.size() + size * 7 + tail.size() : copy_pos;
    entries[x] = {1, (long long)xref_pos};
    if (xref_copy) entries[x + 1] = {1, (long long)copy_pos};
    std::string data;
    for (int i = 0; i < size; i++) {
        auto it = entries.find(i);
        int type = it == entries.end() ? 0 : it->second.first;
        long long f2 = it == entries.end() ? 0 : it->second.second;
        int f3 = type == 2 ? index[i] : (i == 0 ? 65535 : 0);
        data += (char)type;
        for (int s = 24; s >= 0; s -= 8) data += (char)((f2 >> s) & 0xFF);
        data += (char)((f3 >> 8) & 0xFF);
        data += (char)(f3 & 0xFF);
    }
    if (xref_copy) pdf += copy_head + dict + data + tail;
    pdf += std::to_string(x) + " 0 obj\n" + dict + data + tail;
    pdf += "startxref\n" + std::to_string(xref_pos) + "\n%%EOF\n";
    return pdf;
}

/* An open input document over a copy of bytes in memory. */
struct Doc {
    vkc_core *core = NULL;
    qev *q = NULL;
    std::string data;
    int err = 0;
    std::string msg;

    explicit Doc(const std::string &bytes) : data(bytes)
    {
        core = zt::new_core();
        if (core == NULL) return;
        if (QT_ERRNUM(core, q = qev_new(core)) != 0) return;
        if (qt_open(q, "in.pdf", data.data(), data.size(), QEV_REPAIR_NONE) < 0) {
            err = vkc_get_errnum(core);
            msg = vkc_get_errmsg(core);
        }
    }
    ~Doc()
    {
        if (q != NULL) qev_delete(q);
        if (core != NULL) vkc_delete_core(core);
    }
    bool ok() const { return core != NULL && q != NULL && err == 0; }
};

/* Runs f under a try level; returns the error number (0 when none). */
template <class F> int attempt(vkc_core *core, F f)
{
    VKC_TRY(core) { f(); }
    if (VKC_CATCH(core)) return vkc_get_errnum(core);
    return 0;
}

/* A writer into memory (PDF 1.7, no encryption); raises like the writer. */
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

}  // namespace rt

#endif
