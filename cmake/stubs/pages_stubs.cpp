/* Weak stand-ins for functions the page tree and the conformance unit call
 * whose units are still being written.  A real definition always replaces
 * them. */
#include "qev.h"
#include "qex_page.h"
#include "qex_pdfcons.h"
#include "vkx_output.h"

#define WEAK __attribute__((weak))

WEAK int qev_check_resources_for_transparency(qev *, qev_krux *, int, char *, unsigned, char)
{
    return 0;
}
WEAK int QEV_doc_outprof_type(qev *, qev_krux *, int *ncomponents)
{
    if (ncomponents != NULL) *ncomponents = 0;
    return 1;
}
WEAK int qev_krux_iccp_x5n_oi_checksum_equal(qev_krux *, const unsigned char *) { return 0; }
