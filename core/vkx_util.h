/* Logging, numbers, time and dates, bit arrays, byte order, checked
 * arithmetic and sorting (vkx_util.cpp). */
#ifndef VKX_UTIL_H
#define VKX_UTIL_H

#include "vkx_core.h"

/* Logging classes (vkc_protoclass), named by pdf_protoclass_keylist. */
typedef enum {
    VKC_LC_OTHER = 0, VKC_LC_API = 1, VKC_LC_CONVERT = 2, VKC_LC_DIGSIG = 3,
    VKC_LC_DOCUMENT = 4, VKC_LC_ENCODING = 5, VKC_LC_FILESEARCH = 6, VKC_LC_FONT = 7,
    VKC_LC_IMAGE = 8, VKC_LC_MEMORY = 9, VKC_LC_MT = 10, VKC_LC_NETWORK = 11,
    VKC_LC_OPTLIST = 12, VKC_LC_OUTPUT = 13, VKC_LC_KRUX = 14, VKC_LC_QEV = 15,
    VKC_LC_RVTPAGE = 16, VKC_LC_ZORV = 17, VKC_LC_TUMO = 18, VKC_LC_RESOURCE = 19,
    VKC_LC_SHADOW = 20, VKC_LC_STRING = 21, VKC_LC_TEXT = 22, VKC_LC_LUMBRA = 23,
    VKC_LC_TABLE = 24, VKC_LC_TAGGING = 25, VKC_LC_USER = 26, VKC_LC_VECGRA = 27,
    VKC_LC_WARNING = 28, VKC_LC_SKEDRA = 29, VKC_LC_XMP = 30, VKC_LC_ZONES = 31,
    VKC_LC_INTERACTIVE = 32,
    VKC_LC_COUNT = 33
} vkc_protoclass;

/* ---- logging: nothing happens while the core has no logging state or
 * logging is off.  Formats use the library's own printf engine. ---- */
void vkc_logg(vkc_core *core, const char *format, ...);
void vkc_logg_cond(vkc_core *core, int level, vkc_protoclass cls, const char *format, ...);
void vkc_logg_va(vkc_core *core, const char *format, va_list ap);
void vkc_logg_output(vkc_core *core, const char *format, va_list ap);
void vkc_logg_timestamp(vkc_core *core);
int vkc_logg_is_enabled(vkc_core *core, int level, vkc_protoclass cls);
int vkc_logg_getlevel(vkc_core *core, vkc_protoclass cls);
int vkc_logg_getflush(vkc_core *core);
void vkc_logg_enable(vkc_core *core, int flag);
void vkc_set_logg_options(vkc_core *core, const char *optlist);
void vkc_logg_env_prod_setup(vkc_core *core);
void vkc_delete_logg(vkc_core *core);
void vkc_disable_logg_remonsucc(vkc_core *core);
void vkc_enter_api_logg(vkc_core *core, const char *name, const char *argformat, va_list ap);
void vkc_enter_api_internal_logg(vkc_core *core, const char *name, const char *argformat, va_list ap);
void vkc_logg_exit_api(vkc_core *core, const char *format, va_list ap);
void vkc_logg_hexdump(vkc_core *core, const char *title, const char *prefix, const void *data,
                      size_t length);

#endif
