/* OCSP: the option block of the signer certificate and of the other
 * certificates of a chain (defaults and clean-up).  Owns the block's
 * transport.  Calls the network transport and the core. */
#include <string.h>

#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "ds_ocsp"

void ds_ocsp_init_opts(ds_ocsp_opts *block)
{
    memset(block, 0, sizeof *block);
    block->nonce = 1;
    block->hash = 1;
    block->freshness = 1440;
    block->maxclockskew = 5;
}

void ds_ocsp_cleanup_opts(vkc_core *core, ds_ocsp_opts *block)
{
    ntwk_transport_delete(core, block->transport);
    ds_ocsp_init_opts(block);
}
