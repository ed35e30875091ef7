/* Weak stand-ins for functions the option-list parser calls whose units are
 * still being written: keyword lookups, string utilities, bit arrays, name
 * and file-name conversion (UTF-8 pass-through) and character values.
 * A real definition always replaces them. */
#include <stdlib.h>
#include <string.h>
#include "vkc.h"

#define WEAK __attribute__((weak))

// Folds only ASCII A–Z to lower case; every other byte is left as it is, so non-ASCII bytes must
// match exactly.
static int stub_fold(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// Scans the table up to its NULL word and returns the first exact match. VKC_NO_KEYCODE comes back
// when no word matches.
WEAK int vkc_get_keycode(const char *word, const vkc_keylist *table)
{
    for (int i = 0; table[i].word != NULL; i++)
        if (strcmp(word, table[i].word) == 0) return table[i].code;
    return VKC_NO_KEYCODE;
}

// Two equal pointers, both NULL included, compare equal, and a lone NULL sorts first. The loop
// stops at the end of a or at the first folded difference. If b ends first, its zero byte differs
// from a's character.
WEAK int vkc_stricmp(const char *a, const char *b)
{
    if (a == b) return 0;
    if (a == NULL) return -1;
    if (b == NULL) return 1;
    while (*a && stub_fold((unsigned char) *a) == stub_fold((unsigned char) *b)) a++, b++;
    return stub_fold((unsigned char) *a) - stub_fold((unsigned char) *b);
}

// Same scan as vkc_get_keycode, but the match ignores ASCII case.
WEAK int vkc_get_keycode_ci(const char *word, const vkc_keylist *table)
{
    for (int i = 0; table[i].word != NULL; i++)
        if (vkc_stricmp(word, table[i].word) == 0) return table[i].code;
    return VKC_NO_KEYCODE;
}

// NULL passes through. Any other text is copied into n + 2 bytes, with two terminating zeros.
WEAK char *vkc_strdup(vkc_core *core, const char *s)
{
    if (s == NULL) return NULL;
    size_t n = strlen(s);
    char *d = (char *) vkc_malloc(core, n + 2, "zorv_vkc_strdup");
    memcpy(d, s, n);
    d[n] = d[n + 1] = 0;
    return d;
}

// With flag bit 4 set and no mark already present, a UTF-8 byte order mark is put in front, so the
// copy always starts with exactly one. With add 0 the first memcpy copies nothing.
WEAK char *vkc_strdup_ext(vkc_core *core, const char *s, int flags)
{
    if (s == NULL) return NULL;
    int bom = (unsigned char) s[0] == 0xEF && (unsigned char) s[1] == 0xBB &&
              (unsigned char) s[2] == 0xBF;
    size_t n = strlen(s), add = ((flags & 4) && !bom) ? 3 : 0;
    char *d = (char *) vkc_malloc(core, n + add + 2, "zorv_vkc_strdup_ext");
    memcpy(d, "\xEF\xBB\xBF", add);
    memcpy(d + add, s, n);
    d[n + add] = d[n + add + 1] = 0;
    return d;
}

// Accepts only a whole number, parsed by strtoll in base 0, so "0x1F" is accepted and "017" is
// octal 15. Flag bit 1 selects the unsigned 32-bit range and refuses a minus sign. Otherwise the
// range is -2147483647 to 2147483647. The output is zeroed first, so any rejection leaves 0. The
// result is 1 on success and 0 otherwise.
WEAK int vkc_str2integer(const char *text, int flags, void *out)
{
    char *end;
    *(int32_t *) out = 0;
    // strtoll and strtod would skip leading white space, so a leading space is refused here
    // explicitly.
    if (*text == 0 || *text == ' ') return 0;
    if ((flags & 1) && *text == '-') return 0;
    long long v = strtoll(text, &end, 0);
    // Trailing characters make the whole text invalid; for example "12ab" gives 0.
    if (*end != 0) return 0;
    if (flags & 1) {
        if (v < 0 || v > 4294967295LL) return 0;
        *(uint32_t *) out = (uint32_t) v;
    } else {
        if (v < -2147483647LL || v > 2147483647LL) return 0;
        *(int32_t *) out = (int32_t) v;
    }
    return 1;
}

// Same rules as vkc_str2integer, for a double parsed by strtod.
WEAK int vkc_str2double(const char *text, double *out)
{
    char *end;
    *out = 0;
    if (*text == 0 || *text == ' ') return 0;
    double d = strtod(text, &end);
    if (*end != 0) return 0;
    *out = d;
    return 1;
}

/* Splits at separators; with flag 1 braces group (backslash escapes of
 * braces at the outer two levels drop one backslash). */
WEAK int vkc_split_stringlist(vkc_core *core, const char *text, const char *separators, int flags,
                              char ***list)
{
    // NULL separators mean the standard white-space characters.
    const char *seps = separators != NULL ? separators : " \f\n\r\t\v";
    size_t n, cap = 16;
    int count = 0, depth = 0;
    char *buf, *o, **items;

    // *list is cleared first, so every early return, and the -1 return, leave it NULL.
    if (list != NULL) *list = NULL;
    if (text == NULL) return 0;
    text += strspn(text, seps);
    if (strncmp(text, "\xEF\xBB\xBF", 3) == 0) {
        text += 3;
        text += strspn(text, seps);
    }
    n = strlen(text);
    if (n == 0) return 0;
    // The output is never longer than the input, so one buffer of n + 1 bytes holds every item.
    // items points into that buffer and has cap + 1 slots, which leaves room for the NULL
    // terminator.
    buf = (char *) vkc_malloc(core, n + 1, "zorv_vkc_split_stringlist");
    items = (char **) vkc_malloc(core, (cap + 1) * sizeof(char *), "zorv_vkc_split_stringlist");
    o = buf;
    items[count++] = o;
    for (size_t p = 0; p < n; p++) {
        char c = text[p];
        // Outside braces, a run of separators ends the current item, and p jumps to the last
        // separator of that run.
        if (depth == 0 && strchr(seps, c) != NULL) {
            *o++ = 0;
            p += strspn(text + p, seps) - 1;
            // A new item starts only when text follows, so trailing separators add no empty item.
            // For example, "a  b " gives "a" and "b", with count 2.
            if (p + 1 < n) {
                if ((size_t) count == cap) {
                    cap += 16;
                    items = (char **) vkc_realloc(core, items, (cap + 1) * sizeof(char *),
                                                  "zorv_vkc_split_stringlist");
                }
                items[count++] = o;
            }
            continue;
        }
        if ((flags & 1) && (c == '{' || c == '}')) {
            size_t bs = 0;
            while (bs < p && text[p - bs - 1] == '\\') bs++;
            // An odd count means the brace is escaped. At depth 0 or 1, o steps back bs/2 + 1
            // bytes, so "\{" becomes "{". Deeper inside, the backslashes stay.
            if (bs % 2 == 1) {
                if (depth <= 1) o -= bs / 2 + 1;
                *o++ = c;
                continue;
            }
            // The outermost pair of braces is removed and nested braces are kept. Separators
            // inside braces do not split. For example, "{a {b}} c" gives "a {b}" and "c".
            if (c == '{') {
                if (depth++ > 0) *o++ = c;
            } else if (depth > 0) {
                if (--depth > 0) *o++ = c;
            } else {
                *o++ = c;
            }
            continue;
        }
        *o++ = c;
    }
    *o = 0;
    items[count] = NULL;
    // Unbalanced braces free both allocations and return -1.
    if (depth != 0) {
        vkc_free(core, buf);
        vkc_free(core, items);
        return -1;
    }
    // With list NULL the call only counts the items.
    if (list != NULL) {
        *list = items;
    } else {
        vkc_free(core, buf);
        vkc_free(core, items);
    }
    return count;
}

WEAK void vkc_cleanup_stringlist(vkc_core *core, char **list)
{
    if (list == NULL) return;
    // Every item lives in the single buffer that starts at list[0], so two frees release the whole
    // list.
    vkc_free(core, list[0]);
    vkc_free(core, list);
}

WEAK vkc_bitarr *vkc_bitarr_new(vkc_core *core, size_t n)
{
    // One bit per index, rounded up to whole bytes and zeroed; for example, 9 bits take 2 bytes.
    return (vkc_bitarr *) vkc_calloc(core, (n + 7) / 8, "zorv_vkc_bitarr_new");
}
// Bit i sits in byte i/8 at bit position i%8. Callers must keep i below the size passed to
// vkc_bitarr_new.
WEAK void vkc_setbit(vkc_bitarr *b, size_t i) { b[i / 8] |= (unsigned char) (1u << (i % 8)); }
WEAK void vkc_delbit(vkc_bitarr *b, size_t i) { b[i / 8] &= (unsigned char) ~(1u << (i % 8)); }
WEAK int vkc_getbit(const vkc_bitarr *b, size_t i) { return (b[i / 8] >> (i % 8)) & 1; }

/* Names and file names: UTF-8 pass-through without a byte order mark. */
WEAK char *vkc_convert_name(vkc_core *core, const char *name, int, int)
{
    // Drops a leading UTF-8 mark and copies the rest; the length and flag arguments are ignored.
    if (name == NULL) return NULL;
    if (strncmp(name, "\xEF\xBB\xBF", 3) == 0) name += 3;
    return vkc_strdup(core, name);
}

WEAK char *vkc_convert_filename(vkc_core *core, const char *name, int length,
                                const char *paramname, int flags)
{
    // A NULL name raises error 1100, which names the parameter.
    if (name == NULL) vkc_error(core, 1100, paramname, NULL, NULL, NULL);
    return vkc_convert_name(core, name, length, flags);
}

/* Character values: a single byte, or U+ followed by hexadecimal digits. */
WEAK int vkc_string2unicode(vkc_core *, const char *text, int, vkc_char_callback *,
                            const vkc_keylist *)
{
    // A one-byte text gives that byte's value. "U+" or "u+" followed by hexadecimal digits gives a
    // code point from 0 to 10FFFF, excluding D800–DFFF, so "U+41" gives 0x41. Anything else gives
    // -1.
    if (text[0] != 0 && text[1] == 0) return (unsigned char) text[0];
    if ((text[0] == 'U' || text[0] == 'u') && text[1] == '+' && text[2] != 0) {
        char *end;
        long v = strtol(text + 2, &end, 16);
        if (*end == 0 && v >= 0 && v < 0x110000 && (v < 0xD800 || v > 0xDFFF)) return (int) v;
    }
    return -1;
}
