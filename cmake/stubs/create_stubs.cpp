/* Weak stand-ins for the entry points of linearization and duplicate
 * detection, which live in units of their own.  A real definition always
 * replaces them. */
#include "vkc.h"
#include "zvx_api.h"

#define WEAK __attribute__((weak))

/* Linearized output: refused until the linearizer exists. */
WEAK int zvx_linearize_output(ZORV *p, int, int)
{
    vkc_set_errmsg(p->core, 1438, "linearize", NULL, NULL, NULL);
    return -1;
}

/* Duplicate detection: finds nothing until it exists. */
WEAK void qev_optimize(qev *, int, int) {}

