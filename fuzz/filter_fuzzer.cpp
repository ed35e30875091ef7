/* Fuzz targets filter_*: one stream filter at a time through the reader's
 * decoded streams.  The input's first line (when a newline comes within
 * its first 256 bytes) is extra dictionary text, such as /DecodeParms; the
 * rest is the stream data.  The target puts them into a one-stream PDF,
 * opens it from memory and reads the stream decoded, then the stream's
 * filter facts.  ZF_FILTER names the filter (set by fuzz/CMakeLists.txt
 * for each target).  Calls the reader (qev, qex_istream) and the core. */
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz_support.h"
#include "qev.h"
#include "qex_istream.h"

#ifndef ZF_FILTER
#error "ZF_FILTER names the filter of the target"
#endif

static void read_stream(vkc_core *core, qev *q)
{
    static unsigned char buf[65536];
    qev_istr *volatile s = NULL;
    VKC_TRY(core)
    {
        if (qev_src_goto_obj(q, 1) && qev_src_ctok(q) == QEV_T_DICTBEG) {
            qev_filterinfo info;
            qev_istr_get_filterinfo(q, 0, &info);
            qev_istr_get_length(q);
            s = qev_istr_open(q, QEV_ISTR_KEEP_UNSUPPORTED);
            if (s != NULL) {
                qev_istr_estimate_length(s);
                while (qev_istr_read(s, buf, sizeof buf) > 0) {
                }
            }
        }
    }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
    qev_istr_close(s);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zf_enter();
    std::string dict, body;
    zf_split_dict(data, size, &dict, &body);
    std::string pdf = zf_stream_pdf("/Filter /" ZF_FILTER " " + dict, body);
    vkc_core *core = zf_core_new();
    qev *volatile q = NULL;
    if (core != NULL) {
        VKC_TRY(core)
        {
            q = qev_new(core);
            vkc_file *f = vkc_fopen(core, "fuzz.pdf", "PDF ", pdf.data(), pdf.size(),
                                    VKC_FILE_READ | VKC_FILE_BINARY);
            if (f != NULL && QEV_open(q, f, NULL, NULL, QEV_REPAIR_AUTO) == 1) read_stream(core, q);
        }
        if (VKC_CATCH(core)) {
        }
        if (q != NULL) qev_delete(q);
        vkc_delete_core(core);
    }
    zf_leave();
    return 0;
}
