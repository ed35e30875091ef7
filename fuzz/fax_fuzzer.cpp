/* Fuzz target fax: runs the CCITT fax decoder over the input.  The first
 * four bytes choose the parameters (K, the flags, Columns, Rows); the rest
 * is the encoded data, fed in pieces of a size the parameters also choose.
 * Rows are pulled until the decoder stops, as the CCITTFaxDecode filter
 * pulls them.  Calls the fax decoder (vkx_fax3) and the core. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_support.h"
#include "vkx_fax3.h"

typedef struct faxin_s {
    const uint8_t *data;
    size_t size;
    size_t pos;
    size_t piece;
} faxin;

static void fax_input(vkc_fax_inbuf *buf, void *opaque)
{
    faxin *in = (faxin *)opaque;
    size_t n = in->size - in->pos;
    if (n > in->piece) n = in->piece;
    if (n > 0) memcpy(buf->data, in->data + in->pos, n);
    in->pos += n;
    buf->pos = buf->data;
    buf->count = (int)n;
}

/* Largest decoded output one input may ask for: the reader's output cap
 * keeps the filter within a comparable bound. */
#define FAX_OUTPUT_LIMIT ((size_t)64 << 20)

static void decode(vkc_core *core, const uint8_t *data, size_t size)
{
    vkc_fax_parms parms;
    vkc_fax_filter_defaults(&parms);
    uint8_t b0 = data[0], b1 = data[1];
    parms.K = (int)(b0 & 7) - 2;              /* -2 .. 5 */
    parms.EndOfLine = (b1 >> 0) & 1;
    parms.EncodedByteAlign = (b1 >> 1) & 1;
    parms.EndOfBlock = (b1 >> 2) & 1;
    parms.BlackIs1 = (b1 >> 3) & 1;
    parms.Columns = ((int)data[2] << 4 | (b1 >> 4)) + 1 - ((b0 & 0x80) ? 2 : 0);
    parms.Rows = (int)data[3] - ((b0 & 0x40) ? 1 : 0);
    int defrows = (b0 & 0x20) ? 0 : 64;
    static const size_t pieces[4] = {VKC_FAX_INBUF_SIZE, 1, 7, 100};
    faxin in = {data + 4, size - 4, 0, pieces[(b0 >> 3) & 3]};
    static unsigned char row[(VKC_FAX_MAX_COLUMNS + 7) / 8];
    vkc_fax *volatile fax = NULL;
    VKC_TRY(core)
    {
        fax = vkc_fax_new(core);
        if (vkc_fax_init(fax, &parms, defrows, fax_input, &in) == 0) {
            int rb = vkc_fax_rowbytes(fax);
            size_t total = 0;
            while (total < FAX_OUTPUT_LIMIT && vkc_fax_decode_row(fax, row, rb) == 1) {
                total += (size_t)rb;
                vkc_fax_at_eod(fax);
            }
        }
    }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
    vkc_fax_delete(fax);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) return 0;
    zf_enter();
    vkc_core *core = zf_core_new();
    if (core != NULL) {
        VKC_TRY(core) { decode(core, data, size); }
        if (VKC_CATCH(core)) {
        }
        vkc_delete_core(core);
    }
    zf_leave();
    return 0;
}
