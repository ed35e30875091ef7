/* Weak stand-ins for the writer functions that the /Encrypt dictionary
 * writer (output/vkx_crypt.cpp) calls, while the writer is being written.
 * A real definition always replaces them; they write nothing. */
#include "vkc.h"
#include "vkx_output.h"

#define WEAK __attribute__((weak))

WEAK vkc_id vkc_begin_obj(vkc_output *, vkc_id number) { return number; }
WEAK void vkc_end_obj(vkc_output *) {}
WEAK void vkc_puts(vkc_output *, const char *) {}
WEAK void vkc_printf(vkc_output *, const char *, ...) {}
WEAK void vkc_write_hex_string(vkc_output *, const void *, int64_t) {}
WEAK void vkc_put_pdfstring(vkc_output *, const char *, int64_t) {}
WEAK void vkc_disable_crypt(vkc_output *) {}
WEAK void vkc_enable_crypt(vkc_output *) {}
