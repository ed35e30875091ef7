/* Byte strings, UTF-16 strings, string rings and pools, the library's own
 * formatted printing and string utilities (vkx_string.cpp). */
#ifndef VKX_STRING_H
#define VKX_STRING_H

#include "vkx_core.h"

typedef struct vkc_file_s vkc_file;

/* Formatted printing.  Every entry point with a buffer takes the real size
 * of the destination and always terminates the output. */
int vkc_snprintf(vkc_core *core, char *buf, size_t size, const char *format, ...);
int vkc_vsnprintf(vkc_core *core, char *buf, size_t size, const char *format, va_list ap);
int vkc_fprintf(vkc_core *core, vkc_file *fp, const char *format, ...);
int vkc_vfprintf(vkc_core *core, vkc_file *fp, const char *format, va_list ap);

#endif
