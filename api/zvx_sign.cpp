/* Signature preparation of the API layer.  This build has no signature
 * engine: ZORV_prepare_signature is refused with 5001.  The option table
 * names its secret row so that call logs mask the list.  Calls the core. */
#include "vkc.h"
#include "zvx_api.h"

#define VKC_UNIT "zvx_sign"

const vkc_optdef zvx_sign_options[] = {
    {"password", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0.0, 65535.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

int zvx__prepare_signature(ZORV *p, const char *)
{
    vkc_error(p->core, 5001, NULL, NULL, NULL, NULL);
}
