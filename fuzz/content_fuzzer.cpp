/* Fuzz target content: the content-stream parser.  The input is the data
 * of a content stream; the target puts it into a one-stream PDF, opens it
 * from memory and reads every instruction through the instruction parser
 * (scanner, operand signatures, inline images into in-memory objects).
 * Calls the content parser (rvx.h), the reader (qev, qex_istream) and the
 * core. */
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz_support.h"
#include "qev.h"
#include "qex_istream.h"
#include "rvx.h"

static void parse_stream(vkc_core *core, qev *q)
{
    rvt_prs *volatile p = NULL;
    VKC_TRY(core)
    {
        if (qev_src_goto_obj(q, 1) && qev_src_ctok(q) == QEV_T_DICTBEG) {
            qev_istr *s = qev_istr_open(q, 0);
            if (s != NULL) {
                p = rvt_prs_new(q, s, 0, 0);
                while (rvt_prs_get_instr(p) != RVT_T_EOD) {
                }
            }
        }
    }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
    rvt_prs_delete(p);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zf_enter();
    std::string pdf = zf_stream_pdf("", std::string((const char *) data, size));
    vkc_core *core = zf_core_new();
    qev *volatile q = NULL;
    if (core != NULL) {
        VKC_TRY(core)
        {
            rvt_register_errtab(core);
            q = qev_new(core);
            vkc_file *f = vkc_fopen(core, "fuzz.pdf", "PDF ", pdf.data(), pdf.size(),
                                    VKC_FILE_READ | VKC_FILE_BINARY);
            if (f != NULL && QEV_open(q, f, NULL, NULL, QEV_REPAIR_AUTO) == 1) parse_stream(core, q);
        }
        if (VKC_CATCH(core)) {
        }
        if (q != NULL) qev_delete(q);
        vkc_delete_core(core);
    }
    zf_leave();
    return 0;
}
