/* Helpers of the rewrite-layer tests: a PDF of numbered objects with a
 * classic table, or with a cross-reference stream and object streams, both
 * made by the shared builder (tests/pdf_fixture.h), and the page skeleton
 * and font files of the duplicate-detection tests.  Documents open over
 * memory, the try-level runner and the writer into memory come from the
 * reader's fixtures (tests/reader/qev_fixture.h). */
#ifndef REWRITE_FIXTURE_H
#define REWRITE_FIXTURE_H

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "pdf_fixture.h"
#include "reader/qev_fixture.h"
#include "test_support.h"

namespace rt {

using zt::stream_obj;

/* Objects 1..n (object 1 the catalog), a classic table and the trailer
 * entries; the files of these tests claim PDF 1.7. */
inline std::string make_pdf(const std::vector<std::string> &objs, const std::string &trailer = "")
{
    return zt::make_pdf(objs, " " + trailer, "1.7");
}

/* A file with a cross-reference stream.  Objects objs (1-based) are written
 * plainly except those listed in packed, which go into an object stream
 * (object objs.size()+1); with objstm_copy a byte-identical second object
 * stream follows; then the cross-reference stream; with xref_copy the next
 * object number, written just before it, holds the same dictionary and data. */
inline std::string make_xrefstm_pdf(const std::vector<std::string> &objs, const std::vector<int> &packed,
                                    bool objstm_copy, bool xref_copy, int *xref_id)
{
    zt::Pdf pdf("1.5");
    int n = (int) objs.size();
    for (int i = 1; i <= n; i++) {
        if (std::find(packed.begin(), packed.end(), i) == packed.end()) pdf.obj(i, objs[i - 1]);
    }
    int next = n + 1;
    if (!packed.empty()) {
        std::vector<std::pair<int, std::string>> members;
        for (int p : packed) members.push_back({p, objs[p - 1]});
        std::string text = pdf.objstm(next++, members);
        if (objstm_copy) pdf.obj(next++, text);
    }
    *xref_id = next;
    pdf.finish_stream(next, "", -1, "", "1 4 2", xref_copy ? next + 1 : 0);
    return pdf.data;
}

/* Catalog, page tree and one page whose resources are given. */
inline std::vector<std::string> page_skeleton(const std::string &resources)
{
    return {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
            "<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]/Resources" + resources + ">>"};
}

/* A page with fonts that refer to each other and to themselves: 4 and 5
 * (equal Helvetica) name each other, 6 names itself, 8 (Courier) names the
 * descriptor 7, which names itself. */
inline std::vector<std::string> font_cycle_objs()
{
    std::vector<std::string> objs = page_skeleton("<</Font<</F1 4 0 R/F2 5 0 R/F3 6 0 R/F4 8 0 R>>>>");
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica/Next 5 0 R>>"); /* 4 */
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica/Next 4 0 R>>"); /* 5 */
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica/Self 6 0 R>>"); /* 6 */
    objs.push_back("<</Type/FontDescriptor/Loop 7 0 R>>");                        /* 7 */
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Courier/D 7 0 R>>");     /* 8 */
    return objs;
}

/* A file whose equal fonts 4 and 5 live in object stream 6, followed by a
 * byte-identical copy of it (7) and the cross-reference stream (8, its
 * number goes to xref_id); the page names 6 and 7 as colour spaces. */
inline std::string packed_fonts_pdf(int *xref_id)
{
    std::vector<std::string> objs =
        page_skeleton("<</Font<</F1 4 0 R/F2 5 0 R>>/ColorSpace<</A 6 0 R/B 7 0 R>>>>");
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    return make_xrefstm_pdf(objs, {4, 5}, true, false, xref_id);
}

}  // namespace rt

#endif
