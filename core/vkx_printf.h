/* The library's own formatted printing (vkx_printf.cpp): C conversions plus
 * %a %q %T %P and a PDF number mode, into a bounded buffer or a file object.
 * Owns nothing; uses the core spine, the character classes, the string
 * printers and file objects. */
#ifndef VKX_PRINTF_H
#define VKX_PRINTF_H

#include <stdarg.h>
#include <stddef.h>

#include "vkx_core.h"

typedef struct vkc_file_s vkc_file;

/* Flag of vkc_vxprintf, vkc_sprintf, vkc_vsprintf: %f and %g write PDF
 * numbers (no exponent, bounded magnitude and precision). */
#define VKC_PRINTF_PDFNUM 0x20000

/* Bound modes of vkc_vxprintf for a buffer destination. */
#define VKC_BOUND_RAISE 1    /* overflow raises 1909 */
#define VKC_BOUND_TRUNCATE 2 /* overflow truncates */

/* The engine.  Exactly one destination: buf with its real size (>= 1), or
 * a file object fp (buf NULL, size 0, bound ignored).  Buffer output is
 * always terminated.  Returns the number of bytes stored (without the
 * terminator) or written to the file. */
int vkc_vxprintf(vkc_core *core, int flags, int bound, char *buf, size_t size, vkc_file *fp,
                 const char *format, va_list ap);

/* Bounded by the real destination size; overflow raises 1909. */
int vkc_sprintf(vkc_core *core, int flags, char *buf, size_t size, const char *format, ...);
int vkc_vsprintf(vkc_core *core, int flags, char *buf, size_t size, const char *format, va_list ap);

/* Formatted printing.  Every entry point with a buffer takes the real size
 * of the destination and always terminates the output.  vkc_snprintf
 * raises 1909 on overflow, vkc_vsnprintf truncates. */
int vkc_snprintf(vkc_core *core, char *buf, size_t size, const char *format, ...);
int vkc_vsnprintf(vkc_core *core, char *buf, size_t size, const char *format, va_list ap);
int vkc_fprintf(vkc_core *core, vkc_file *fp, const char *format, ...);
int vkc_vfprintf(vkc_core *core, vkc_file *fp, const char *format, va_list ap);

/* Raises 1908 showing the conversion that starts at conv. */
[[noreturn]] void vkc_error_badformat(vkc_core *core, const char *conv);

#endif
