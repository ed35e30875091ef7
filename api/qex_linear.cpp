/* Linearized output.  This build has no linearizer: a request for a
 * linearized file is refused as an unsupported option before any output
 * is opened.  Calls the core. */
#include "vkc.h"
#include "zvx_api.h"
#include "zvx_doc.h"

#define VKC_UNIT "qex_linear"

int zvx_linearize_output(ZORV *p, int, vkc_compatibility, int, const char *)
{
    vkc_set_errmsg(p->core, 1438, "linearize", NULL, NULL, NULL);
    return -1;
}

int64_t zvx_linearize_get_buffer(ZORV *p, const unsigned char **)
{
    vkc_error(p->core, 1438, "linearize", NULL, NULL, NULL);
}
