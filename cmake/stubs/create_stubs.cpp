/* Weak stand-ins for the entry points of linearization and duplicate
 * detection, which live in units of their own.  A real definition always
 * replaces them. */
#include "vkc.h"
#include "zvx_api.h"
#include "zvx_doc.h"

#define WEAK __attribute__((weak))

/* Linearized output: refused until the linearizer exists. */
WEAK int zvx_linearize_output(ZORV *p, int, vkc_compatibility, int, const char *)
{
    vkc_set_errmsg(p->core, 1438, "linearize", NULL, NULL, NULL);
    return -1;
}
WEAK int64_t zvx_linearize_get_buffer(ZORV *p, const unsigned char **)
{
    vkc_error(p->core, 1438, "linearize", NULL, NULL, NULL);
}

/* Duplicate detection: finds nothing until it exists. */
WEAK void qev_optimize(qev *, int, int) {}

