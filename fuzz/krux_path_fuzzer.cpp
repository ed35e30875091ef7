/* Fuzz target krux_path: the path language of object queries through the
 * public getters.  The input's first byte picks the getter (number, string
 * or stream) and a prefix (none, length:, type:, objectid:); the first line
 * after it is the path (handed over as the value of a "%s" template, so
 * that no conversion of the template reads a value that is not there); the
 * rest, when there is any, is the PDF it queries, else a document made here
 * with pages, form fields, outlines, names, page labels and metadata.  A
 * failed query leaves the library object answering nothing more, so each
 * input asks one question.  Calls only the public header. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "fuzz_api.h"
#include "zorvlib.h"

/* The document queried when the input brings none. */
static const std::string &made_document(void)
{
    static std::string d;
    if (!d.empty()) return d;
    const char *objs[] = {
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R 7 0 R] >> /Outlines 8 0 R "
        "/PageLabels << /Nums [0 << /S /r /St 3 >> 1 << /S /A /P (x-) >>] >> "
        "/Names << /Dests << /Names [(d1) [3 0 R /Fit]] >> >> /Metadata 10 0 R "
        "/MarkInfo << /Marked true >> /Lang (en) >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 90 /Contents 5 0 R "
        "/Resources << /Font << /F1 11 0 R >> /ExtGState << /G1 << /CA 0.5 >> >> >> "
        "/Annots [6 0 R] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /CropBox [10 10 200 200] "
        "/Group << /S /Transparency >> >>",
        "<< /Length 18 >>\nstream\nBT /F1 9 Tf ET q Q\nendstream",
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (value) /Rect [1 2 30 40] "
        "/P 3 0 R /F 4 >>",
        "<< /FT /Btn /T (group) /Ff 49152 /Kids [] /V /On /Opt [(a) (b)] >>",
        "<< /Type /Outlines /First 9 0 R /Last 9 0 R /Count 1 >>",
        "<< /Title (Chapter) /Parent 8 0 R /Dest [4 0 R /XYZ 0 0 0] >>",
        "<< /Type /Metadata /Subtype /XML /Length 62 >>\nstream\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>\n<!--x-->\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Title (Made) /Author <FEFF00410042> /CreationDate (D:20200101000000Z) >>",
    };
    const int n = (int)(sizeof objs / sizeof objs[0]);
    long off[16];
    d = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    for (int i = 0; i < n; i++) {
        off[i] = (long)d.size();
        d += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    long x = (long)d.size();
    d += "xref\n0 " + std::to_string(n + 1) + "\n0000000000 65535 f\r\n";
    for (int i = 0; i < n; i++) {
        char line[32];
        snprintf(line, sizeof line, "%010ld 00000 n\r\n", off[i]);
        d += line;
    }
    d += "trailer\n<< /Size " + std::to_string(n + 1) + " /Root 1 0 R /Info 12 0 R >>\nstartxref\n" +
         std::to_string(x) + "\n%%EOF\n";
    return d;
}

static const char *const prefixes[] = {"", "length:", "type:", "objectid:"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    zf_enter();
    int getter = data[0] % 3, prefix = (data[0] / 3) % 4;
    const char *rest = (const char *)data + 1;
    size_t nrest = size - 1;
    const char *nl = nrest > 0 ? (const char *)memchr(rest, '\n', nrest) : NULL;
    size_t plen = nl != NULL ? (size_t)(nl - rest) : nrest;
    std::string path = prefixes[prefix];
    path += std::string(rest, plen).c_str(); /* up to a NUL, as the getters read it */
    std::string doc;
    if (nl != NULL && nrest - plen - 1 >= 8)
        doc.assign(nl + 1, nrest - plen - 1);
    else
        doc = made_document();
    memin in = {(const uint8_t *)doc.data(), doc.size(), 0};
    ZORV *p = ZORV_new2(api_fatal, NULL);
    if (p != NULL) {
        ZORV_TRY(p)
        {
            ZORV_set_option(p, "kqzrun=true disablepool=true");
            int h = ZORV_open_document_callback(p, &in, (long long)in.size, mem_read, mem_seek,
                                                "requiredmode=minimum");
            if (h >= 0) {
                int len = 0;
                if (getter == 0)
                    ZORV_krux_get_number(p, h, "%s", path.c_str());
                else if (getter == 1)
                    ZORV_krux_get_string(p, h, "%s", path.c_str());
                else
                    ZORV_krux_get_stream(p, h, &len, prefix & 1 ? "convert=unicode" : "", "%s",
                                         path.c_str());
                ZORV_close_document(p, h, "");
            }
        }
        ZORV_CATCH(p) {}
        ZORV_delete(p);
    }
    zf_leave();
    return 0;
}
