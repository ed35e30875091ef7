/* Fuzz target pdf_copy: through the public interface, opens the input (after
 * its first byte) from memory with read and seek callbacks and copies it to
 * an in-memory output under one of the main create option lists, chosen by
 * the first byte: object streams or none, optimize, encryption with each
 * password algorithm (alone, with optimize and object streams, with
 * linearize), flushing, linearize.  Calls only the public header. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_support.h"
#include "fuzz_api.h"
#include "zorvlib.h"

/* Create options after "input=N".  The encrypting rows but the first give
 * up the conformance levels encryption rules out, so that PDF/A and PDF/X
 * inputs are encrypted too and not only refused (5060, 5062); algo6 and
 * algo10 need certificate security, which a fuzz run has no store for. */
static const char *const create_options[] = {
    "objectstreams=none",
    "",
    "objectstreams=xref optimize={all}",
    "optimize={streams resources} objectstreams=none",
    "masterpassword=owner encryption=algo11",
    "userpassword=user masterpassword=owner encryption=algo4 permissions={noprint nocopy} "
    "sacrifice={pdfa pdfx pdfua}",
    "masterpassword=owner optimize={all} objectstreams=all sacrifice={pdfa pdfx}",
    "userpassword=user masterpassword=owner encryption=algo11 "
    "permissions={plainmetadata noaccessible} sacrifice={pdfa pdfx pdfua}",
    "flush=heavy",
    "linearize=true",
    "linearize=true userpassword=user masterpassword=owner encryption=algo4 sacrifice={pdfa pdfx}",
};
#define NOPTIONS ((int)(sizeof create_options / sizeof create_options[0]))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    zf_enter();
    memin in = {data + 1, size - 1, 0};
    char opts[256];
    ZORV *p = ZORV_new2(api_fatal, NULL);
    if (p != NULL) {
        ZORV_TRY(p)
        {
            ZORV_set_option(p, "kqzrun=true disablepool=true");
            int doc = ZORV_open_document_callback(p, &in, (long long)in.size, mem_read, mem_seek,
                                                  "");
            if (doc >= 0) {
                snprintf(opts, sizeof opts, "input=%d %s", doc, create_options[data[0] % NOPTIONS]);
                if (ZORV_create_document(p, "", 0, opts) > 0) {
                    long got = 0;
                    while (ZORV_get_buffer(p, &got) != NULL && got > 0) {
                    }
                }
                ZORV_close_document(p, doc, "");
            }
        }
        ZORV_CATCH(p) {}
        ZORV_delete(p);
    }
    zf_leave();
    return 0;
}
