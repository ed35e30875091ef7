/* ICU entry points of the library: ICU is loaded with dlopen when a context
 * first needs it (password preparation), so that processes that never
 * prepare a password carry none of its pages.  The table is filled by
 * vkx_core.cpp under the mutex "ICU"; callers use it after vkc_icu. */
#ifndef VKX_ICU_H
#define VKX_ICU_H

#include <unicode/unorm2.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

typedef struct vkc_core_s vkc_core;

typedef struct vkc_icu_fns_s {
    void (*init)(UErrorCode *status);
    const char *(*errorName)(UErrorCode code);
    UStringPrepProfile *(*usprep_openByType)(UStringPrepProfileType type, UErrorCode *status);
    int32_t (*usprep_prepare)(const UStringPrepProfile *prep, const UChar *src, int32_t srclen,
                              UChar *dest, int32_t destcap, int32_t options, UParseError *pe,
                              UErrorCode *status);
    void (*usprep_close)(UStringPrepProfile *prep);
    const UNormalizer2 *(*unorm2_getNFKCInstance)(UErrorCode *status);
    int32_t (*unorm2_normalize)(const UNormalizer2 *norm, const UChar *src, int32_t len,
                                UChar *dest, int32_t cap, UErrorCode *status);
    char *(*strToUTF8)(char *dest, int32_t cap, int32_t *len, const UChar *src, int32_t srclen,
                       UErrorCode *status);
} vkc_icu_fns;

/* Starts ICU for the context (vkc_init_icu) and returns its entry points;
 * raises 1968 when the library cannot be loaded. */
const vkc_icu_fns *vkc_icu(vkc_core *core);

#endif
