/* Weak stand-ins for core functions whose units are still being written.
 * A real definition always replaces them. */
#include <stdio.h>
#include "vkc.h"

#define WEAK __attribute__((weak))

WEAK void vkc_logg(vkc_core *, const char *, ...) {}
WEAK void vkc_logg_cond(vkc_core *, int, vkc_protoclass, const char *, ...) {}
WEAK void vkc_logg_va(vkc_core *, const char *, va_list) {}
WEAK void vkc_logg_output(vkc_core *, const char *, va_list) {}
// Reporting logging as disabled and level 0 keeps the cached zorv level at 0, so callers write no
// log lines. It also makes option-list masking skip its work once the environment has been read.
WEAK int vkc_logg_is_enabled(vkc_core *, int, vkc_protoclass) { return 0; }
WEAK int vkc_logg_getlevel(vkc_core *, vkc_protoclass) { return 0; }
WEAK void vkc_logg_timestamp(vkc_core *) {}
WEAK void vkc_delete_logg(vkc_core *) {}
WEAK void vkc_disable_logg_remonsucc(vkc_core *) {}
WEAK void vkc_logg_env_prod_setup(vkc_core *) {}
WEAK void vkc_enter_api_logg(vkc_core *, const char *, const char *, va_list) {}
WEAK void vkc_enter_api_internal_logg(vkc_core *, const char *, const char *, va_list) {}
WEAK void vkc_logg_exit_api(vkc_core *, const char *, va_list) {}
WEAK void vkc_logg_hexdump(vkc_core *, const char *, const char *, const void *, size_t) {}

// The core's formatting falls back to the C library's vsnprintf and returns its result unchanged.
WEAK int vkc_vsnprintf(vkc_core *, char *buf, size_t size, const char *format, va_list ap)
{
    return vsnprintf(buf, size, format, ap);
}
WEAK int vkc_snprintf(vkc_core *core, char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vkc_vsnprintf(core, buf, size, format, ap);
    va_end(ap);
    return n;
}

WEAK void vkc_intr_init(vkc_intr *rec)
{
    rec->callback = NULL;
    rec->handler = NULL;
    rec->userdata = NULL;
    // -1 for document and page means no document and no page.
    rec->document = -1;
    rec->page = -1;
    rec->counter = 0;
}
WEAK void vkc_intr_tl_init(vkc_core *core, vkc_intr_tl *tl)
{
    tl->core = core;
    // All three times start at zero.
    tl->accumulated = vkc_timespec{0, 0};
    tl->limit = vkc_timespec{0, 0};
    tl->lastentry = vkc_timespec{0, 0};
}
WEAK void vkc_intr_tl_enter_function(vkc_intr_tl *) {}
WEAK void vkc_intr_tl_exit_function(vkc_intr_tl *) {}
// Only the callback is cleared; the handler, user data and counters are kept.
WEAK void vkc_intr_disable(vkc_intr *rec) { rec->callback = NULL; }
