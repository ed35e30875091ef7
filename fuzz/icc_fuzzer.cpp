/* Fuzz target icc: reads the input as an ICC profile held in memory as the
 * library does: header and tag directory, then every tag of the directory,
 * the profile description through text conversion, and the profile ID.
 * Calls the ICC reader (vkx_icclib) and the core. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_support.h"
#include "vkx_icclib.h"

static void read_profile(vkc_core *core, vkc_icc_reader *r)
{
    r->fp = vkc_new_icmFileMem(core, r->data, r->length);
    r->al = vkc_new_vkc_icmAlloc(core);
    r->icp = vkc_new_icc_a(r->al);
    if (r->icp->read(r->icp, r->fp, 0) != 0) return;
    for (uint32_t i = 0; i < r->icp->count; i++) {
        uint32_t sig = r->icp->data[i].sig;
        r->icp->find_tag(r->icp, sig);
        r->icp->read_tag(r->icp, sig);
    }
    char *desc = NULL;
    int len = 0;
    if (vkc_get_icc_profile_desc(core, r, &desc, &len) == 0 && desc != NULL) vkc_free(core, desc);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zf_enter();
    vkc_core *core = zf_core_new();
    if (core != NULL) {
        vkc_icc_reader r;
        memset(&r, 0, sizeof r);
        r.data = (const char *)data;
        r.length = size;
        VKC_TRY(core)
        {
            read_profile(core, &r);
            unsigned char id[16];
            vkc_compute_icc_id(core, "fuzz", 0, data, size, id);
        }
        if (VKC_CATCH(core)) {
        }
        vkc_cleanup_icc(&r);
        vkc_delete_core(core);
    }
    zf_leave();
    return 0;
}
