/* Weak stand-ins for functions the string unit calls whose own units are
 * still being written (file objects, logging).  A real definition always
 * replaces them. */
#include "vkc.h"

#define WEAK __attribute__((weak))

/* Without file objects nothing can be written. */
WEAK size_t vkc_fwrite(const void *, size_t, size_t, vkc_file *) { return 0; }

/* Without a logging state: no limit, format readable0. */
WEAK char *vkc_print_loggstring(vkc_core *core, const char *text, size_t n,
                                vkc_loggstring_printer printer)
{
    return printer(core, text, n, 0, 1);
}
