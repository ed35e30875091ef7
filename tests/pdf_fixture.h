/* PDF files built in memory by the test programs of every folder: objects,
 * streams, object streams, classic cross-reference sections (whole, in
 * subsections or from given text), cross-reference streams (with an
 * identical copy when asked), junk before the header, a small file made
 * from a list of object bodies, and XMP packets with a one-page file that
 * carries Info entries and a packet.  Header-only; calls nothing of the
 * library. */
#ifndef ZORV_TESTS_PDF_FIXTURE_H
#define ZORV_TESTS_PDF_FIXTURE_H

#include <stdio.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zt {

/* printf of up to two integers into a string. */
inline std::string fmt(const char *format, long long a, long long b = 0)
{
    char buf[128];
    snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

/* The body of a stream object: the dictionary entries given, then /Length. */
inline std::string stream_obj(const std::string &dict, const std::string &data)
{
    return "<<" + dict + "/Length " + std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream";
}

/* A PDF file under construction.  Offsets are relative to the header. */
struct Pdf {
    std::string data;
    size_t base;
    /* entries: type (0 free, 1 file, 2 object stream), field 2, field 3 */
    struct Entry {
        int type;
        long long f2;
        int f3;
    };
    std::map<int, Entry> entries;

    explicit Pdf(const std::string &version = "1.7", const std::string &junk = "")
    {
        data = junk + "%PDF-" + version + "\n%\xE2\xE3\xCF\xD3\n";
        base = junk.size();
    }
    long long pos() const { return (long long) (data.size() - base); }

    void obj(int n, const std::string &body, int gen = 0)
    {
        entries[n] = Entry{1, pos(), gen};
        data += fmt("%lld %lld obj\n", n, gen) + body + "\nendobj\n";
    }
    /* An object whose text is written as given, without endobj (a damaged
     * file: what follows it is the next line). */
    void obj_unended(int n, const std::string &text, int gen = 0)
    {
        entries[n] = Entry{1, pos(), gen};
        data += fmt("%lld %lld obj\n", n, gen) + text;
    }
    /* The usual catalog (1), page tree (2) and page (3). */
    void basic(const std::string &catalog_extra = "")
    {
        obj(1, "<< /Type /Catalog /Pages 2 0 R" + catalog_extra + " >>");
        obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    }
    static std::string stream_body(const std::string &dict_extra, const std::string &bytes)
    {
        return "<< /Length " + std::to_string(bytes.size()) + dict_extra + " >>\nstream\n" + bytes +
               "\nendstream";
    }
    void stream(int n, const std::string &dict_extra, const std::string &bytes)
    {
        obj(n, stream_body(dict_extra, bytes));
    }
    /* An object stream n holding the objects (number, text); returns the
     * body written, so that a test can write an identical copy.  type is
     * its /Type (none when empty). */
    std::string objstm(int n, const std::vector<std::pair<int, std::string>> &objs,
                       const std::string &extra = "", const std::string &type = "/ObjStm")
    {
        std::string head, body;
        int idx = 0;
        for (auto &o : objs) {
            head += std::to_string(o.first) + " " + std::to_string(body.size()) + " ";
            body += o.second + "\n";
            entries[o.first] = Entry{2, n, idx++};
        }
        std::string text = stream_body((type.empty() ? "" : " /Type " + type) + " /N " + std::to_string(objs.size()) + " /First " +
                                           std::to_string(head.size()) + extra,
                                       head + body);
        obj(n, text);
        return text;
    }
    int size() const { return entries.empty() ? 1 : entries.rbegin()->first + 1; }

    /* Subsection header and rows of entries first..first+count-1. */
    std::string rows(int first, int count) const
    {
        std::string t = fmt("%lld %lld\n", first, count);
        for (int i = first; i < first + count; i++) {
            auto it = entries.find(i);
            if (i == 0 || it == entries.end() || it->second.type != 1)
                t += "0000000000 65535 f\r\n";
            else
                t += fmt("%010lld %05lld n\r\n", it->second.f2, it->second.f3);
        }
        return t;
    }
    /* Classic table of all entries in one subsection (no trailer). */
    std::string table(int first, int count) const { return "xref\n" + rows(first, count); }

    /* A classic section whose subsections are the given text, then the
     * trailer and the end; the text may be anything a test wants to try. */
    void finish_section(const std::string &subsections, int size, const std::string &trailer_extra = "")
    {
        long long x = pos();
        data += "xref\n" + subsections + "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R" +
                trailer_extra + " >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
    }
    /* A classic section of the subsections (first, count), by default one
     * of all entries, then the trailer and the end.  With subsections an
     * incremental update is written (its /Prev goes in trailer_extra). */
    void finish_table(const std::string &trailer_extra = "", int size = -1,
                      const std::vector<std::pair<int, int>> &subsections = {})
    {
        if (size < 0) size = this->size();
        std::string text;
        if (subsections.empty()) text = rows(0, size);
        for (auto &s : subsections) text += rows(s.first, s.second);
        finish_section(text, size, trailer_extra);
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
     * included) unless index is given; startxref and end follow.  With
     * copy, object copy holds the same dictionary and data and stands just
     * before it (the stream's own entry names the later one). */
    void finish_stream(int n, const std::string &extra = "", int size = -1, const std::string &index = "",
                       const std::string &wtext = "1 4 2", int copy = 0)
    {
        if (size < 0) size = std::max(this->size(), std::max(n, copy) + 1);
        int w[3] = {0, 0, 0};
        sscanf(wtext.c_str(), "%d %d %d", &w[0], &w[1], &w[2]);
        auto body = [&]() {
            std::string d;
            if (index.empty()) {
                d = stream_entries(w, 0, size);
            } else {
                /* entries of each subsection, at most 50 each */
                std::istringstream in(index);
                long long first, count;
                while (in >> first >> count) d += stream_entries(w, (int) first, (int) std::min(count, 50LL));
            }
            return stream_body(" /Type /XRef /Size " + std::to_string(size) + " /W [" + wtext + "]" +
                                   (index.empty() ? "" : " /Index [" + index + "]") + " /Root 1 0 R" + extra,
                               d);
        };
        long long x = pos();
        if (copy > 0) {
            /* the copy's length does not depend on the positions it holds */
            entries[copy] = Entry{1, x, 0};
            entries[n] = Entry{1, x, 0};
            x += (long long) (fmt("%lld 0 obj\n", copy) + body() + "\nendobj\n").size();
        }
        entries[n] = Entry{1, x, 0};
        std::string text = body();
        if (copy > 0) obj(copy, text);
        obj(n, text);
        data += "startxref\n" + std::to_string(x) + "\n%%EOF\n";
    }
};

/* A small file from object bodies (object i+1 is objs[i], the catalog is
 * object 1) with a classic table; trailer_extra goes after /Root. */
inline std::string make_pdf(const std::vector<std::string> &objs, const std::string &trailer_extra = "",
                            const std::string &version = "1.4")
{
    Pdf p(version);
    for (size_t i = 0; i < objs.size(); i++) p.obj((int) i + 1, objs[i]);
    p.finish_table(trailer_extra);
    return p.data;
}

/* The body of a Pages root whose only kid is a Pages node written in
 * place, each such node holding the next, depth of them, over a page in
 * place holding an array of 50 numbers per level: the depth and the bytes
 * below each level grow together. */
inline std::string nested_pages_in_place_root(int depth)
{
    std::string kid = "<< /Type /Page /MediaBox [0 0 300 400] /Data [";
    for (int i = 0; i < 50 * depth; i++) kid += std::to_string(i) + " ";
    kid += "] >>";
    std::string open, close;
    for (int i = 0; i < depth; i++) open += "<< /Type /Pages /Count 1 /Kids [", close += "] >>";
    return "<< /Type /Pages /Count 1 /Kids [" + open + kid + close + "] >>";
}

/* That root (object 2) under a catalog (object 1). */
inline std::string nested_pages_in_place_pdf(int depth)
{
    return make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", nested_pages_in_place_root(depth)}, "", "1.7");
}

/* An XMP packet around the rdf:Description elements descriptions. */
inline std::string xmp_packet(const std::string &descriptions)
{
    return "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
           descriptions + "</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>\n";
}

/* One rdf:Description holding body, with prefix bound to uri. */
inline std::string xmp_desc(const std::string &prefix, const std::string &uri, const std::string &body)
{
    return "<rdf:Description rdf:about=\"\" xmlns:" + prefix + "=\"" + uri + "\">\n" + body +
           "</rdf:Description>\n";
}

/* A PDF 1.7 file with Info entries info and the XMP packet xmp: catalog 1,
 * Pages 2, page 3, Info 4 (in the trailer when info is not empty), Metadata
 * 5 (named by the catalog when xmp is not empty). */
inline std::string info_xmp_pdf(const std::string &info, const std::string &xmp)
{
    std::string cat = "<< /Type /Catalog /Pages 2 0 R";
    if (!xmp.empty()) cat += " /Metadata 5 0 R";
    cat += " >>";
    std::vector<std::string> objs = {cat, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
                                     "<< " + info + " >>"};
    if (!xmp.empty())
        objs.push_back("<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) +
                       " >>\nstream\n" + xmp + "\nendstream");
    return make_pdf(objs, info.empty() ? "" : " /Info 4 0 R", "1.7");
}

}  // namespace zt

#endif
