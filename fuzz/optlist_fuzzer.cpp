/* Fuzz target optlist: parses the input (after its first byte, which picks
 * the table) as an option list against the library's definition tables and
 * a table with every value type and flag, fetches every option given, and
 * renders the list with its secrets masked.  Calls the option-list parser
 * (vkx_optparse) and the core; the API unit's tables come from zvx_api.h. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "vkx_optparse.h"
#include "zvx_api.h"

static const vkc_keylist mode_keys[] = {{"fast", 1}, {"Slow", 2}, {NULL, 0}};
static const vkc_keylist perm_keys[] = {{"noprint", 4}, {"nocopy", 16}, {NULL, 0}};
static const vkc_keylist size_keys[] = {{"auto", -1}, {NULL, 0}};

/* Every value type and the flags that change how values are read. */
static const vkc_optdef all_types[] = {
    {"bool", VKC_OT_BOOLEAN, 0, 1, 1, 0, 0, NULL},
    {"text", VKC_OT_STRING, 0, 1, 1, 0, 100, NULL},
    {"words", VKC_OT_STRING, VKC_OPT_EQUALSEP | VKC_OPT_KEEPRAW, 1, 10, 0, 100, NULL},
    {"token", VKC_OT_STRING, VKC_OPT_NOSPACES, 1, 1, 1, 8, NULL},
    {"name", VKC_OT_STRING, VKC_OPT_NAME, 1, 1, 0, 10, NULL},
    {"password", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0, 65535, NULL},
    {"mode", VKC_OT_KEYWORD, VKC_OPT_CASESENSITIVE, 1, 1, 0, 0, mode_keys},
    {"perm", VKC_OT_KEYWORD, VKC_OPT_ORMASK, 0, 10, 0, 0, perm_keys},
    {"count", VKC_OT_INTEGER, VKC_OPT_FIRSTKEYWORD, 1, 3, -2, 1000, size_keys},
    {"ratio", VKC_OT_FLOAT, VKC_OPT_NONZERO, 1, 1, -1, 1, NULL},
    {"width", VKC_OT_DOUBLE, VKC_OPT_PERCENT | VKC_OPT_PERCENTRANGE | VKC_OPT_RELATIVE, 1, 4,
     -1000, 1000, NULL},
    {"pairs", VKC_OT_SCALAR, VKC_OPT_EVEN, 0, 8, -1e6, 1e6, NULL},
    {"odd", VKC_OT_INTEGER, VKC_OPT_ODD | VKC_OPT_DOMINATED, 1, 5, 0, 100, NULL},
    {"document", VKC_OT_DOCUMENTHANDLE, VKC_OPT_REQUIREDIF, 1, 1, -1, 0, NULL},
    {"strhandle", VKC_OT_STRINGHANDLE, 0, 1, 1, 0, 0, NULL},
    {"font", VKC_OT_FONTHANDLE, 0, 1, 2, 0, 0, NULL},
    {"path", VKC_OT_POLYLINE, VKC_OPT_CLOSEDPATH, 1, 1, 0, 0, NULL},
    {"box", VKC_OT_POLYLINE, VKC_OPT_BOX, 1, 1, 0, 0, NULL},
    {"curve", VKC_OT_POLYLINE, VKC_OPT_BEZIER, 1, 1, 0, 0, NULL},
    {"circle", VKC_OT_POLYLINE, VKC_OPT_CIRCLE, 1, 1, 0, 0, NULL},
    {"char", VKC_OT_UNICHAR, 0, 1, 4, 0, 0x10FFFF, NULL},
    {"legacy", VKC_OT_BOOLEAN, VKC_OPT_UNSUPPORTED, 1, 1, 0, 0, NULL},
    {"special", VKC_OT_BOOLEAN, VKC_OPT_SPECIAL | VKC_OPT_DEPRECATED, 1, 1, 0, 0, NULL},
    {"none", VKC_OT_NONE, 0, 0, 1, 0, 0, NULL},
    {NULL, 0, 0, 0, 0, 0, 0, NULL}};

static const vkc_optdef *const tables[] = {
    all_types,
    zorv_options,
    zorv_internal_options,
    zvx_open_doc_options,
    zvx_close_document_options,
    zvx_create_document_options,
    zvx_sign_options,
    cu_cs_add_recipient_options,
};
#define NTABLES ((int)(sizeof tables / sizeof tables[0]))

/* Handles 0 to 2 are open, as a host with three documents would have. */
static int check_handle(void *opaque, int value, int type)
{
    (void)opaque;
    (void)type;
    return value >= 0 && value <= 2 ? 0 : 1118;
}

static void parse(vkc_core *core, const char *text, const vkc_optdef *table)
{
    vkc_resopt *volatile list = NULL;
    VKC_TRY(core)
    {
        vkc_mask_optionlist(core, text, table);
        list = vkc_parse_optionlist(core, text, table, 1);
        for (int i = 0; table[i].name != NULL; i++) {
            void *values = NULL;
            if (vkc_get_optvalues(table[i].name, list, NULL, &values) > 0 &&
                table[i].type == VKC_OT_STRING) {
                char **strings = NULL;
                int n = vkc_get_opt_utf8strings(table[i].name, list, 0, &strings);
                (void)n;
            }
        }
        vkc_cleanup_optionlist(core, list);
        list = NULL;
    }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    zf_enter();
    std::string text((const char *)data + 1, size - 1);
    vkc_core *core = zf_core_new();
    if (core != NULL) {
        core->handlecheck = check_handle;
        VKC_TRY(core) { parse(core, text.c_str(), tables[data[0] % NTABLES]); }
        if (VKC_CATCH(core)) {
        }
        vkc_delete_core(core);
    }
    zf_leave();
    return 0;
}
