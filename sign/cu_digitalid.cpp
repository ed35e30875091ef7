/* Digital IDs: the selector of a key and certificate for certificate
 * security and signing.  Reading one from an option list needs the
 * signature subsystem, which this build does not have: the request is
 * refused as an unsupported option.  Calls the core. */
#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "cu_digitalid"

void cu_di_digitalid_opts(cu_cryptutl *cu, int, int, const char *, cu_di_digitalid *, int *)
{
    vkc_error(cu->core, 1438, "digitalid", NULL, NULL, NULL);
}
