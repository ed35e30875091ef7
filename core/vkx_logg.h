/* Logging of a core context (vkx_logg.cpp): the logging classes and string
 * formats, message writing, queries, the logging option list, API entry and
 * exit lines and the dumps.  The state itself (vkc_logg_s) is private to the
 * unit and reached through the core's logging pointer. */
#ifndef VKX_LOGG_H
#define VKX_LOGG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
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

/* String formats of the log (logging option stringformat), used by the
 * %T and %P conversions of the printf engine. */
enum {
    VKC_SF_READABLE = 0, VKC_SF_READABLE0 = 1, VKC_SF_OCTAL = 2, VKC_SF_HEX = 3,
    VKC_SF_JAVA = 4, VKC_SF_CPP = 5, VKC_SF_UTF8 = 6
};

/* ---- logging: nothing happens while the core has no logging state or
 * logging is off.  Formats use the library's own printf engine.  A log call
 * never raises: a log file that cannot be written or reopened switches
 * logging off. ---- */
void vkc_logg(vkc_core *core, const char *format, ...);
void vkc_logg_cond(vkc_core *core, int level, vkc_protoclass cls, const char *format, ...);
void vkc_logg_va(vkc_core *core, const char *format, va_list ap);
void vkc_logg_output(vkc_core *core, const char *format, va_list ap);
void vkc_logg_timestamp(vkc_core *core);
int vkc_logg_is_enabled(vkc_core *core, int level, vkc_protoclass cls);
int vkc_logg_getlevel(vkc_core *core, vkc_protoclass cls);
int vkc_logg_getflush(vkc_core *core);
void vkc_logg_enable(vkc_core *core, int flag);
/* Applies a logging option list; raises on errors (bad list, log file that
 * cannot be opened). */
void vkc_set_logg_options(vkc_core *core, const char *optlist);
void vkc_logg_env_prod_setup(vkc_core *core);
void vkc_delete_logg(vkc_core *core);
void vkc_disable_logg_remonsucc(vkc_core *core);
void vkc_enter_api_logg(vkc_core *core, const char *name, const char *argformat, va_list ap);
void vkc_enter_api_internal_logg(vkc_core *core, const char *name, const char *argformat, va_list ap);
void vkc_logg_exit_api(vkc_core *core, const char *format, va_list ap);
void vkc_logg_hexdump(vkc_core *core, const char *title, const char *prefix, const void *data,
                      size_t length);
void vkc_logg_bitarr(vkc_core *core, const char *title, const char *prefix, const void *data,
                     size_t nbytes);
void vkc_logg_unichar(vkc_core *core, int code, int pad, int newline);
/* text: NUL-terminated UTF-8 when length is 0, else length UTF-16 units in
 * host byte order. */
void vkc_logg_unitext(vkc_core *core, const void *text, int length, int flags, int newline);
typedef struct vkc_us_s vkc_us;
void vkc_logg_ustr(vkc_core *core, const char *label, const vkc_us *us);

/* Readable rendering of a string for the log: the printer (the string
 * printers of vkx_string) is called with the log's string limit and string
 * format, or with limit 0 and VKC_SF_READABLE0 when the core has no logging
 * state.  n is the byte length, 0 meaning NUL-terminated. */
typedef char *(*vkc_loggstring_printer)(vkc_core *core, const char *text, size_t n,
                                        int64_t limit, int format);
char *vkc_print_loggstring(vkc_core *core, const char *text, size_t n,
                           vkc_loggstring_printer printer);

#endif
