/* zlib stream set-up with the core context as allocator, and the two deflate
 * configurations (normal and minimal buffers).  Owns nothing; calls zlib, the
 * core allocator, errors and logging. */
#ifndef VKX_GZSOLO_H
#define VKX_GZSOLO_H

#include <zlib.h>
#include "vkx_core.h"

/* Clears the stream record and installs the core allocator (opaque = core).
 * Used for deflate and inflate streams alike; never fails. */
void vkc_gz_stream_init(vkc_core *core, z_stream *zs);
/* zlib allocation callbacks: opaque is the core context.  The allocation never
 * raises; it returns NULL on failure, as zlib expects. */
voidpf vkc_gz_alloc(voidpf core, uInt items, uInt size);
void vkc_gz_free(voidpf core, voidpf block);
/* mode 1: deflateInit with zlib's default window and memory sizes;
 * mode 0: deflateInit2 with window bits 9 and memory level 1 (small streams).
 * A zlib failure raises 1050; any other mode raises 1926. */
void vkc_gz_deflate_init(vkc_core *core, z_stream *zs, int mode, int level);

#endif
