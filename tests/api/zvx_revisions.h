/* The update sections of a signed PDF as a validator comparing signed
 * revisions sees them: the objects each section writes (dictionary text,
 * stream data skipped) and its trailer; the kind of each object among those
 * a signing update may write (signature dictionary, field and widget,
 * AcroForm, page, catalog, metadata stream, security store and its streams,
 * appearance stream, and the trailer's document information), and the
 * catalog of each section.  Header-only; classic cross-reference sections. */
#ifndef ZORV_TESTS_API_ZVX_REVISIONS_H
#define ZORV_TESTS_API_ZVX_REVISIONS_H

#include <stdlib.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace zt {

struct RevObj {
    long num = 0;
    int gen = 0;
    std::string dict; /* the text between "obj" and "stream" or "endobj" */
    bool stream = false;
};

struct Revision {
    std::vector<RevObj> objs;
    std::string trailer;
};

/* The sections that follow the first base bytes, each ending with %%EOF. */
inline std::vector<Revision> update_revisions(const std::string &pdf, size_t base)
{
    std::vector<Revision> revs;
    size_t at = base;
    static const std::regex head("(\\d+)\\s+(\\d+)\\s+obj\\b");
    while (at < pdf.size()) {
        size_t eof = pdf.find("%%EOF", at);
        if (eof == std::string::npos) break;
        Revision rev;
        size_t pos = at;
        for (;;) {
            size_t tr = pdf.find("\ntrailer", pos);
            std::smatch m;
            std::string rest = pdf.substr(pos, (tr < eof ? tr : eof) - pos);
            if (!std::regex_search(rest, m, head)) break;
            RevObj o;
            o.num = std::stol(m[1]);
            o.gen = std::stoi(m[2]);
            size_t body = pos + (size_t)m.position(0) + (size_t)m.length(0);
            size_t endobj = pdf.find("endobj", body);
            size_t stream = pdf.find("stream", body);
            if (endobj == std::string::npos) break;
            if (stream != std::string::npos && stream < endobj) {
                o.stream = true;
                o.dict = pdf.substr(body, stream - body);
                size_t endstream = pdf.find("endstream", stream + 6);
                if (endstream == std::string::npos) break;
                endobj = pdf.find("endobj", endstream);
                if (endobj == std::string::npos) break;
            } else {
                o.dict = pdf.substr(body, endobj - body);
            }
            rev.objs.push_back(o);
            pos = endobj + 6;
        }
        size_t tr = pdf.find("trailer", pos);
        if (tr != std::string::npos && tr < eof) rev.trailer = pdf.substr(tr, eof - tr);
        revs.push_back(rev);
        at = eof + 5;
    }
    return revs;
}

/* Object numbers of the references in the first array after key in text. */
inline std::vector<long> array_refs(const std::string &text, const std::string &key)
{
    std::vector<long> v;
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("/" + key + "\\s*\\[([^\\]]*)\\]"))) return v;
    std::string refs = m[1];
    static const std::regex ref("(\\d+)\\s+\\d+\\s+R");
    for (std::sregex_iterator it(refs.begin(), refs.end(), ref), end; it != end; ++it) v.push_back(std::stol((*it)[1]));
    return v;
}

/* The object number a key refers to in text, or -1. */
inline long ref_of(const std::string &text, const std::string &key)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("/" + key + "\\s*(\\d+)\\s+\\d+\\s+R"))) return -1;
    return std::stol(m[1]);
}

inline bool has_name(const std::string &text, const std::string &key, const std::string &value)
{
    return std::regex_search(text, std::regex("/" + key + "\\s*/" + value + "(?![A-Za-z0-9])"));
}

/* The catalog of a section, or an empty text. */
inline std::string revision_catalog(const Revision &rev)
{
    long root = ref_of(rev.trailer, "Root");
    for (const RevObj &o : rev.objs)
        if (o.num == root) return o.dict;
    return "";
}

/* Every object of the sections that is not of a kind a signing update may
 * write, as "number: text" lines; empty when all are.  An object holding
 * only a number (an indirect stream length) is never one of them. */
inline std::string foreign_objects(const std::vector<Revision> &revs)
{
    /* security-store streams named by any section */
    std::set<long> dssstreams;
    for (const Revision &rev : revs)
        for (const RevObj &o : rev.objs)
            for (const char *k : {"Certs", "CRLs", "OCSPs"})
                for (long n : array_refs(o.dict, k)) dssstreams.insert(n);
    std::string bad;
    for (const Revision &rev : revs) {
        long info = ref_of(rev.trailer, "Info");
        std::string catalog = revision_catalog(rev);
        long acroform = ref_of(catalog, "AcroForm");
        long dss = ref_of(catalog, "DSS");
        for (const RevObj &o : rev.objs) {
            const std::string &d = o.dict;
            bool ok = !std::regex_match(d, std::regex("\\s*[-+]?\\d+\\s*")) &&
                      (has_name(d, "Type", "Catalog") || has_name(d, "Type", "Sig") ||
                       has_name(d, "Type", "DocTimeStamp") || has_name(d, "Subtype", "Widget") ||
                       has_name(d, "FT", "Sig") || has_name(d, "Type", "Page") ||
                       (o.stream && has_name(d, "Type", "Metadata")) || (o.stream && has_name(d, "Subtype", "Form")) ||
                       o.num == acroform || o.num == dss || o.num == info ||
                       (o.stream && dssstreams.count(o.num) > 0));
            if (!ok) bad += std::to_string(o.num) + ": " + d.substr(0, 200) + "\n";
        }
    }
    return bad;
}

} // namespace zt

#endif
