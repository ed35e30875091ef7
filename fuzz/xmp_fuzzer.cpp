/* Fuzz target xmp: parses the input as an XMP packet along both roads the
 * library takes: the reader's (streamed in pieces into an input packet,
 * validation off) and the output's (parsed whole, validated for PDF/A-2,
 * updated, rewritten and closed as the metadata of a new document).  Calls
 * the XMP engine (vkx_xmp, vkx_xmlgen) and the core. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_support.h"
#include "vkx_xmlgen.h"
#include "vkx_xmp.h"

typedef struct xmpin_s {
    const uint8_t *data;
    size_t size;
    size_t pos;
    int piece;
} xmpin;

static int xmp_read(void *opaque, char *buffer, int size)
{
    xmpin *in = (xmpin *)opaque;
    size_t n = in->size - in->pos;
    if (n > (size_t)size) n = (size_t)size;
    if (n > (size_t)in->piece) n = (size_t)in->piece;
    memcpy(buffer, in->data + in->pos, n);
    in->pos += n;
    return (int)n;
}

/* The reader's road: a packet of an input document. */
static void read_as_input(vkc_core *core, const uint8_t *data, size_t size)
{
    vkc_xmp_packet *volatile pk = NULL;
    xmpin in = {data, size, 0, 1 + (int)(size % 700)};
    VKC_TRY(core)
    {
        pk = vkc_xmp_create_packet(core, 0, 3, 1, 0, 0);
        vkc_xmp_add_xmlstream_to_packet(pk, VKC_XMP_ORIGIN_READER, &in, xmp_read, "fuzz");
        vkc_xmp_get_entry_value(pk, "part", "pdfaid");
    }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
    vkc_xmp_delete_packet(pk);
}

/* The output's road: the input metadata of a document being created. */
static void read_as_output(vkc_core *core, const uint8_t *data, size_t size)
{
    vkc_xmp_packet *volatile pk = NULL;
    VKC_TRY(core)
    {
        pk = vkc_xmp_create_packet(core, 1, 0, 1, 0, 0);
        vkc_xmp_switch_standard_mode(pk, VKC_XMP_MODE_PDFA, 1, 0);
        vkc_xmp_add_xml_to_packet(pk, VKC_XMP_ORIGIN_INPUT, (const char *)data, size, "fuzz");
        vkc_xmp_set_validation(pk, 1, 2, 2, 1);
        vkc_xmp_validate_packet(pk);
    }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
    VKC_TRY(core)
    {
        if (pk != NULL) {
            vkc_xmp_set_validation(pk, 1, 0, 1, 0);
            vkc_xmp_add_value_to_packet(pk, VKC_XMP_ORIGIN_LIBRARY, NULL, "Producer", "fuzz", NULL);
            vkc_xmp_add_xmpMM_history_entry(pk, 0, VKC_XMP_ORIGIN_LIBRARY, "saved", "fuzz",
                                            NULL);
            vkc_xmp_rewrite_xmlpacket(pk);
            vkc_xmp_stop_packet(pk, 0, "D:20240102030405Z", 0);
            size_t len = 0;
            vkc_xmp_get_xmlpacket(pk, &len);
        }
    }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
    vkc_xmp_delete_packet(pk);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    zf_enter();
    vkc_core *core = zf_core_new();
    if (core != NULL) {
        VKC_TRY(core)
        {
            read_as_input(core, data, size);
            read_as_output(core, data, size);
        }
        if (VKC_CATCH(core)) {
        }
        vkc_delete_core(core);
    }
    zf_leave();
    return 0;
}
