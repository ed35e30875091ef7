/* Weak stand-ins for functions that the file, virtual-file and resource units
 * call in units still being written (name conversion and encodings, time,
 * environment, random numbers, text lengths).  A real definition always
 * replaces them.  File names pass through as UTF-8. */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/rand.h>

#include "vkc.h"

#define WEAK __attribute__((weak))

// Copies a name into a fresh buffer after dropping a leading UTF-8 byte order mark; the two
// unnamed int parameters are ignored. The buffer has n + 2 bytes, the last two of them zero. It
// comes from the temporary pool when VKC_CONV_TMPMEM is set, and from the core allocator
// otherwise.
WEAK char *vkc_convert_name_ext(vkc_core *core, const char *name, int length, int, int, int flags)
{
    size_t n;
    char *r;

    if (name == NULL)
        return NULL;
    // The && chain stops at the first byte that differs, so a one-byte name never has its second
    // or third byte read.
    if ((unsigned char)name[0] == 0xEF && (unsigned char)name[1] == 0xBB
        && (unsigned char)name[2] == 0xBF) {
        name += 3;
        // Only an explicit length counted the three mark bytes, so only that shrinks. A length of
        // zero or below stays as it is, and the next line then measures the rest with strlen.
        if (length >= 3)
            length -= 3;
    }
    n = length > 0 ? (size_t)length : strlen(name);
    // A file name longer than 1024 bytes is refused with error 1069 before any memory is taken.
    if ((flags & VKC_CONV_FILENAME) && n > 1024)
        vkc_error(core, 1069, name, NULL, NULL, NULL);
    if (flags & VKC_CONV_TMPMEM)
        r = (char *)vkc_malloc_tmp(core, n + 2, NULL, NULL, "zorv_vkc_convert_name_ext");
    else
        r = (char *)vkc_malloc(core, n + 2, "zorv_vkc_convert_name_ext");
    memcpy(r, name, n);
    r[n] = r[n + 1] = 0;
    return r;
}

WEAK vkc_encoding vkc_get_encoding(vkc_core *, const char *name, int *codepage, int)
{
    if (codepage)
        *codepage = 0;
    // Only the exact, case-sensitive names "utf8" and "unicode" are recognized; every other name,
    // and NULL, gives VKC_ENC_INVALID. The code page is always reported as 0.
    if (name && (strcmp(name, "utf8") == 0 || strcmp(name, "unicode") == 0))
        return VKC_ENC_UNICODE;
    return VKC_ENC_INVALID;
}

WEAK vkc_encoding vkc_find_lang_encoding(vkc_core *, int *codepage)
{
    if (codepage)
        *codepage = 0;
    return VKC_ENC_UNICODE;
}

WEAK const char *vkc_get_user_encoding(vkc_core *, vkc_encoding slot, int)
{
    // Only the two slots below have a name.
    switch (slot) {
    case VKC_ENC_UNICODE:
        return "unicode";
    case VKC_ENC_HONORLANG:
        return "honorlang";
    default:
        return "";
    }
}

// Host file-name conversion produces nothing, so every caller gets NULL.
WEAK char *vkc_convert_host_filename(vkc_core *, const char *, int)
{
    return NULL;
}

// An unset variable and an empty one both give NULL. Any other value is copied into temporary
// memory with two terminating zero bytes.
WEAK char *vkc_getenv_filename(vkc_core *core, const char *name)
{
    const char *v = getenv(name);
    size_t n;
    char *r;

    if (v == NULL || *v == '\0')
        return NULL;
    n = strlen(v);
    r = (char *)vkc_malloc_tmp(core, n + 2, NULL, NULL, "zorv_vkc_getenv");
    memcpy(r, v, n);
    r[n] = r[n + 1] = 0;
    return r;
}

WEAK char *vkc_getenv(vkc_core *core, const char *name)
{
    return vkc_getenv_filename(core, name);
}

// Fills four bytes from OpenSSL's RAND_bytes. On failure error 1901 is raised, and r is still 0 if
// that call returns.
WEAK uint32_t vkc_rand(vkc_core *core)
{
    uint32_t r = 0;
    if (RAND_bytes((unsigned char *)&r, sizeof r) != 1)
        vkc_error(core, 1901, NULL, NULL, NULL, NULL);
    return r;
}

// Finds the byte length of text and checks it against maximum. NULL becomes the empty string. A
// length of 0 means "measure", but at most maximum + 1 bytes are scanned. Example: maximum 10 and
// a 20-byte text give 11, which is then refused with error 1117.
WEAK int vkc_check_text_length(vkc_core *core, const char **text, int length, int maximum)
{
    const unsigned char *t;
    if (*text == NULL)
        *text = "";
    if (length == 0)
        length = (int)strnlen(*text, (size_t)maximum + 1);
    if (length < 0 || length > maximum)
        vkc_error(core, 1117, vkc_errprintf(core, "%d", length),
                  vkc_errprintf(core, "%d", maximum), NULL, NULL);
    t = (const unsigned char *)*text;
    // A text that is nothing but a byte order mark counts as empty and returns 0. That is the
    // three UTF-8 bytes, or the two UTF-16 bytes in either order.
    if (length == 3 && t[0] == 0xEF && t[1] == 0xBB && t[2] == 0xBF)
        return 0;
    if (length == 2 && ((t[0] == 0xFE && t[1] == 0xFF) || (t[0] == 0xFF && t[1] == 0xFE)))
        return 0;
    return length;
}

WEAK int vkc_localtime_from_time_t(time_t tt, vkc_tm *t)
{
    struct tm tm;
    localtime_r(&tt, &tm);
    t->sec = tm.tm_sec;
    t->min = tm.tm_min;
    t->hour = tm.tm_hour;
    t->mday = tm.tm_mday;
    t->wday = tm.tm_wday;
    t->mon = tm.tm_mon;
    t->year = tm.tm_year;
    // tm_gmtoff holds seconds east of UTC; dividing by 60 gives minutes, so 7200 becomes 120.
    t->gmtoff = (int32_t)(tm.tm_gmtoff / 60);
    return 1;
}

// Builds a PDF date string "D:YYYYMMDDHHmmSS" followed by the UTC offset, and returns snprintf's
// count. For example, an offset of 90 minutes gives "+01'30'", -330 gives "-05'30'", and 0 gives
// "Z".
WEAK int vkc_get_pdf_date(vkc_core *, const vkc_tm *t, char *buffer)
{
    int off = t->gmtoff;
    if (off > 0)
        return snprintf(buffer, VKC_PDFDATE_SIZE, "D:%04d%02d%02d%02d%02d%02d+%02d'%02d'",
                        t->year + 1900, t->mon + 1, t->mday, t->hour, t->min, t->sec, off / 60,
                        off % 60);
    if (off < 0)
        return snprintf(buffer, VKC_PDFDATE_SIZE, "D:%04d%02d%02d%02d%02d%02d-%02d'%02d'",
                        t->year + 1900, t->mon + 1, t->mday, t->hour, t->min, t->sec, -off / 60,
                        -off % 60);
    return snprintf(buffer, VKC_PDFDATE_SIZE, "D:%04d%02d%02d%02d%02d%02dZ", t->year + 1900,
                    t->mon + 1, t->mday, t->hour, t->min, t->sec);
}
