/* Weak stand-ins for the per-object encryption and /Encrypt writer that the
 * PDF writer calls, while their unit is being written.  They encrypt
 * nothing and make no encryption records; a real definition always
 * replaces them. */
#include <string.h>
#include "vkc.h"
#include "vkx_crypt.h"
#include "vkx_output.h"

#define WEAK __attribute__((weak))

WEAK vkc_cryptctx *vkc_cryptctx_new(vkc_core *core)
{
    // The context keeps its core, so vkc_cryptctx_delete can free it with no core argument.
    vkc_cryptctx *ctx = (vkc_cryptctx *) vkc_calloc(core, sizeof(vkc_cryptctx), "zorv_vkc_cryptctx_new");
    ctx->core = core;
    return ctx;
}
WEAK void vkc_cryptctx_delete(vkc_cryptctx *ctx)
{
    if (ctx != NULL)
        vkc_free(ctx->core, ctx);
}
WEAK int vkc_is_aes(const vkc_cryptdata *cd)
{
    int a = cd->algorithm;
    // Algorithm values 4, 6, 9, 10 and 11 count as AES; every other value does not.
    return a == 4 || a == 6 || a == 9 || a == 10 || a == 11;
}
WEAK int vkc_begin_encrypt(vkc_cryptctx *, const vkc_cryptdata *, int64_t, int, unsigned char *)
{
    return 0;
}
WEAK int64_t vkc_encrypt(vkc_cryptctx *, int64_t n, const unsigned char *in, unsigned char *out)
{
    // Copies the n bytes unchanged and reports n output bytes. memmove allows in and out to
    // overlap, including in-place use.
    memmove(out, in, (size_t) n);
    return n;
}
WEAK int vkc_end_encrypt(vkc_cryptctx *, unsigned char *)
{
    return 0;
}
WEAK vkc_cryptdata *vkc_init_encrypt(vkc_core *, const vkc_bs *, int, const char *, const char *,
                                     int, int, int, int)
{
    // No encryption data is ever made, so callers must be ready for NULL.
    return NULL;
}
WEAK vkc_cryptdata *vkc_init_encrypt_callback(vkc_core *, int, int, int, int, vkc_encrypt_key_cb,
                                              void *, vkc_certsec_recipients *)
{
    return NULL;
}
WEAK vkc_cryptdata *vkc_dup_cryptdata(vkc_core *core, const vkc_cryptdata *cd)
{
    vkc_cryptdata *copy = (vkc_cryptdata *) vkc_malloc(core, sizeof *copy, "zorv_vkc_dup_cryptdata");
    // The record is copied byte for byte; anything it points to is shared with the original, not
    // duplicated.
    memcpy(copy, cd, sizeof *copy);
    return copy;
}
WEAK void vkc_cryptdata_delete(vkc_core *core, vkc_cryptdata *cd)
{
    if (cd != NULL)
        vkc_free(core, cd);
}
WEAK int vkc_encrypt_get_ef_only(const vkc_cryptdata *cd)
{
    return cd->efonly;
}
WEAK int64_t vkc_write_encrypt_dict(vkc_core *, vkc_output *writer, vkc_cryptdata *, int64_t objnum)
{
    // Writes an empty dictionary as its own object. The object number returned is whatever
    // vkc_begin_obj gives for objnum.
    vkc_id n = vkc_begin_obj(writer, objnum);
    vkc_puts(writer, "<<>>");
    vkc_end_obj(writer);
    return n;
}
WEAK int64_t vkc_update_encrypt_dict(vkc_core *core, vkc_output *writer, vkc_cryptdata *cd,
                                     int64_t *objnum, int *gen)
{
    // encrypt_id of -1 marks a dictionary not yet written. It is written once, as object 0's
    // request with generation 0, and later calls report the stored number and generation. objnum
    // and gen are outputs only.
    if (cd->encrypt_id == -1) {
        cd->encrypt_id = vkc_write_encrypt_dict(core, writer, cd, 0);
        cd->encrypt_gen = 0;
    }
    *objnum = cd->encrypt_id;
    *gen = cd->encrypt_gen;
    return cd->encrypt_id;
}
