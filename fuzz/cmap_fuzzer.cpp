/* Fuzz target cmap: the input is a CMap file.  Its first byte picks the
 * kind (code to CID, CID to Unicode, code to Unicode) of a direct parse;
 * then the same bytes stand as the virtual files of 90ms-RKSJ-V, its
 * usecmap target 90ms-RKSJ-H and their CID-to-Unicode CMap, so that loading
 * follows usecmap chains (and cycles) through them, and a few byte strings
 * are converted through the loaded CMap.  Calls the CMap unit (ft_cid) and
 * the core. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "ft_font.h"

static void run(vkc_core *core, const std::string &text, int kind)
{
    fnt_cmapstack *volatile stack = NULL;
    VKC_TRY(core)
    {
        fnt_register_errtab(core);
        stack = fnt_new_cmapstack(core);
        fnt_cmap c;
        fnt_init_cmap(core, &c, "fuzz");
        if (fnt_parse_cmap(core, stack, text.data(), text.size(), kind, &c)) fnt_cleanup_cmap(core, &c);
        for (const char *name : {"90ms-RKSJ-H", "90ms-RKSJ-V", "Adobe-Japan1-UCS2"})
            vkc__create_wfx(core, name, text.data(), text.size(), "");
        int h = fnt_load_cmap(stack, "90ms-RKSJ-V", FNT_CMAP_CODE2CID);
        static const char *const samples[] = {"A", "\x81\x40\x82\xa0", "\x01\xff\x00\x7f", ""};
        int n = 0;
        for (const char *s : samples) {
            size_t len = strlen(s) > 0 ? strlen(s) : text.size() < 16 ? text.size() : 16;
            fnt_convert_unknown_cmapstring(stack, h, strlen(s) > 0 ? s : text.data(), (int) len, &n);
        }
        fnt_delete_cmapstack(stack);
        stack = NULL;
    }
    if (VKC_CATCH(core)) fnt_delete_cmapstack(stack);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    zf_enter();
    std::string text((const char *) data + 1, size - 1);
    vkc_core *core = zf_core_new();
    if (core != NULL) {
        run(core, text, data[0] % 3);
        vkc_delete_core(core);
    }
    zf_leave();
    return 0;
}
