/* Linearized output.  This build has no linearizer: a request for a
 * linearized file is refused as an unsupported option before any output
 * is opened.  Calls the core. */
#include "qex_linear.h"

#define VKC_UNIT "qex_linear"

int qex_linearize_output(vkc_core *core, const qex_lin_job *, qex_lin **)
{
    vkc_set_errmsg(core, 1438, "linearize", NULL, NULL, NULL);
    return -1;
}

int64_t qex_linearize_get_buffer(vkc_core *core, qex_lin *, const unsigned char **)
{
    vkc_error(core, 1438, "linearize", NULL, NULL, NULL);
}
