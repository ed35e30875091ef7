/* CRL retrieval: the option block of the signer certificate and of the
 * other certificates of a chain (defaults and clean-up).  Owns the block's
 * transport and file name.  Calls the network transport and the core. */
#include <string.h>

#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "ds_crl"

void ds_crl_init_opts(ds_crl_opts *block)
{
    memset(block, 0, sizeof *block);
}

void ds_crl_cleanup_opts(vkc_core *core, ds_crl_opts *block)
{
    ntwk_transport_delete(core, block->transport);
    vkc_free(core, block->file);
    ds_crl_init_opts(block);
}
