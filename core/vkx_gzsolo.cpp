/* zlib streams that allocate through the core context, and the two deflate
 * configurations.  The allocation callbacks never raise through zlib: they
 * use the non-raising allocator and hand NULL back.  Owns nothing; calls
 * zlib, the core allocator, errors and logging. */
#define VKC_UNIT "vkx_gzsolo"

#include <string.h>
#include "vkc.h"

#define VKC_ZLIB_VERSION "1.2.13"

void vkc_gz_stream_init(vkc_core *core, z_stream *zs)
{
    memset(zs, 0, sizeof *zs);
    zs->zalloc = vkc_gz_alloc;
    zs->zfree = vkc_gz_free;
    zs->opaque = (voidpf)core;
    zs->next_in = NULL;
    zs->avail_in = 0;
    zs->next_out = NULL;
    zs->avail_out = 0;
}

voidpf vkc_gz_alloc(voidpf opaque, uInt items, uInt size)
{
    vkc_core *core = (vkc_core *)opaque;
    uint64_t total = (uint64_t)items * (uint64_t)size;
    if (total == 0 || total > (uint64_t)SIZE_MAX) return Z_NULL;
    return vkc_iso_malloc(core, (size_t)total, "vkc_gz_alloc");
}

void vkc_gz_free(voidpf opaque, voidpf block)
{
    if (block != NULL) vkc_free((vkc_core *)opaque, block);
}

void vkc_gz_deflate_init(vkc_core *core, z_stream *zs, int mode, int level)
{
    int rc;
    const char *fn;
    if (mode == 1) {
        vkc_logg_cond(core, 1, VKC_LC_OUTPUT, "\tUsing normal compression buffers...\n");
        fn = "deflateInit";
        rc = deflateInit_(zs, level, VKC_ZLIB_VERSION, (int)sizeof(z_stream));
    } else if (mode == 0) {
        vkc_logg_cond(core, 1, VKC_LC_OUTPUT, "\tUsing minimal compression buffers...\n");
        fn = "deflateInit2";
        rc = deflateInit2_(zs, level, Z_DEFLATED, 9, 1, Z_DEFAULT_STRATEGY, VKC_ZLIB_VERSION,
                           (int)sizeof(z_stream));
    } else {
        VKC_ASSERT(core, 0);
        return;
    }
    if (rc != Z_OK) vkc_error(core, 1050, fn, 0, 0, 0);
}
