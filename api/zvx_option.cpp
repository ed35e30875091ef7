/* Global options of a library object (ZORV_set_option) and the internal
 * option of language bindings (ZORV_set_internal_option): logging, search
 * paths, text formats, file-name handling, handle numbering, process-wide
 * shutdown strategy, memory-mapping limit and the self-check mode.  Owns the
 * two option definition tables.  Calls the core's setters. */
#include <string.h>

#include "zvx_api.h"

#define VKC_UNIT "zvx_option"

static const vkc_keylist zvx_apitextformat_keys[] = {
    {"utf8", 5}, {"utf16", 7}, {"utf32", 10}, {NULL, 0}};

const vkc_optdef zorv_options[] = {
    {"logging", VKC_OT_STRING, 0, 1, 1, 0.0, 1024.0, NULL},
    {"kqzrun", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"filenamehandling", VKC_OT_STRING, 0, 1, 1, 0.0, 1024.0, NULL},
    {"userlog", VKC_OT_STRING, 0, 1, 1, 0.0, 1024.0, NULL},
    {"binding", VKC_OT_STRING, 0, 1, 1, 0.0, 1024.0, NULL},
    {"objorient", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"hastobepos", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"unicaplang", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"disablepool", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"apitextformat", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_apitextformat_keys},
    {"searchpath", VKC_OT_STRING, 0, 1, 128, 0.0, 1024.0, NULL},
    {"shutdownstrategy", VKC_OT_INTEGER, 0, 1, 1, 0.0, 1.0, NULL},
    {"mmiolimit", VKC_OT_INTEGER, 0, 1, 1, 0.0, 268435456.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

const vkc_optdef zorv_internal_options[] = {
    {"wrappercall", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

void zvx__set_option(ZORV *p, const char *optlist)
{
    vkc_core *core = p->core;
    vkc_resopt *list = vkc_parse_optionlist(core, optlist, zorv_options, 1);

    /* Logging first, then the list again under the new logging settings. */
    char **texts = NULL;
    if (vkc_get_optvalues("logging", list, NULL, &texts) > 0) {
        vkc_set_logg_options(core, texts[0]);
        vkc_cleanup_optionlist(core, list);
        list = vkc_parse_optionlist(core, optlist, zorv_options, 1);
    }

    /* The self-check switch only makes results reproducible (fixed times,
     * fixed identifiers).  It never replaces OpenSSL's random generator:
     * that generator is process-wide, and a constant one would weaken the
     * keys, nonces and salts of every library object in the process. */
    int flag = 0;
    if (vkc_get_optvalues("kqzrun", list, &flag, NULL) > 0) core->kqzrun = flag;

    if (vkc_get_optvalues("filenamehandling", list, NULL, &texts) > 0)
        vkc_set_filename_handling(core, texts[0]);
    if (vkc_get_optvalues("userlog", list, NULL, &texts) > 0)
        vkc_logg_cond(core, 1, VKC_LC_USER, "%s", texts[0]);
    if (vkc_get_optvalues("binding", list, NULL, NULL) > 0) {
        char *binding = (char *)vkc_save_lastopt(list, 8);
        vkc_free(core, core->binding);
        core->binding = binding;
    }
    if (vkc_get_optvalues("objorient", list, &flag, NULL) > 0) core->objorient = flag;
    if (vkc_get_optvalues("hastobepos", list, &flag, NULL) > 0) core->hastobepos = flag;
    if (vkc_get_optvalues("unicaplang", list, &flag, NULL) > 0) core->unicaplang = flag;
    if (vkc_get_optvalues("disablepool", list, &flag, NULL) > 0) core->disablepool = flag;
    int format = 0;
    if (vkc_get_optvalues("apitextformat", list, &format, NULL) > 0) core->apitextformat = format;

    int n = vkc_get_optvalues("searchpath", list, NULL, &texts);
    for (int i = 0; i < n; i++) vkc_add_resource(core, VKC_RES_SEARCHPATH, texts[i], "");

    vkc_mt_set_opts(core, list);
    vkc_set_mmio_opts(core, list);
    vkc_cleanup_optionlist(core, list);
}

void zvx__set_internal_option(ZORV *p, const char *optlist)
{
    if (optlist == NULL || *optlist == 0) return;
    vkc_core *core = p->core;
    vkc_resopt *list = vkc_parse_optionlist(core, optlist, zorv_internal_options, 1);
    int flag = 0;
    if (vkc_get_optvalues("wrappercall", list, &flag, NULL) > 0) core->wrappercall = flag;
    vkc_cleanup_optionlist(core, list);
}
