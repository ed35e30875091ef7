/* Text formats, UTF-8 legality and the primitive UTF converters; the one
 * general text converter vkc_convert_string with its character-callback
 * record; the front ends for names, PDF strings, API strings and the text
 * functions of the API.  Owns no state beyond the call.  Calls vkx_encoding
 * (8-bit and multi-byte input), vkx_chartabs (character references), the
 * string ring and utilities (vkx_string), option lists and logging. */
#include <string.h>
#include <stdlib.h>

#include "vkc.h"

// Converts text between byte strings, UTF-8, UTF-16 (host, big- or little-endian order) and
// UTF-32, and can apply backslash escapes, character references, glyph ids, escape-sequence
// removal and a character check on the way. vkc_convert_string fills a cvstate and runs
// convert_worker. Each numbered step of the worker checks st->fmt and the flags, writes any
// changed text into st->aux and adopts it through cv_take_aux, so the catch path only ever has own
// and aux to free. The primitive UTF converters and the UTF-8 legality check serve those steps.
// The front ends pick formats, callbacks and flags for names, PDF strings and API calls, and
// return allocated buffers or ring strings. A thread-local depth counter hides characters from
// messages while a password is converted.
#define VKC_UNIT "vkx_unicode"

/* ------------------------------------------------------------------ */
/* keyword tables                                                       */
/* ------------------------------------------------------------------ */


const vkc_keylist vkc_textformat_keylist[] = {
    {"undefined", VKC_TF_UNDEFINED}, {"auto", VKC_TF_AUTO},   {"auto2", VKC_TF_AUTO2},
    {"bytes", VKC_TF_BYTES},         {"bytes2", VKC_TF_BYTES2}, {"utf8", VKC_TF_UTF8},
    {"utf16", VKC_TF_UTF16},         {"utf16be", VKC_TF_UTF16BE}, {"utf16le", VKC_TF_UTF16LE},
    {"utf32", VKC_TF_UTF32},         {"", VKC_TF_UTF16},      {NULL, 0}};

// Maps bare UTF widths to formats; vkc_utfformat_name reads it backwards, so VKC_TF_UTF16 yields
// "16".
const vkc_keylist vkc_utfformat_keylist[] = {
    {"8", VKC_TF_UTF8}, {"16", VKC_TF_UTF16}, {"32", VKC_TF_UTF32}, {NULL, 0}};

// Values of the bom option are flag sets for vkc_convert_string. "keep" lets steps 15 and 16 keep
// a mark only when the text already had one. "optimize" adds a UTF-8 mark unless the text turns
// out to be 7-bit; in that case the text leaves as bytes without a mark.
const vkc_keylist vkc_bom_keylist[] = {
    {"none", VKC_CONV_NOBOM},
    {"keep", VKC_CONV_AUTOBOM},
    {"add", VKC_CONV_WITHBOM},
    {"optimize", VKC_CONV_WITHBOM | VKC_CONV_TRY7BIT},
    {NULL, 0}};

// errorpolicy values of vkc_convert_to_unicode: "exception" makes the conversion raise and sets
// the callback record to the error policy, "return" yields an empty ring string on failure.
const vkc_keylist vkc_errpol_keylist[] = {
    {"return", VKC_ERRPOL_RETURN}, {"exception", VKC_ERRPOL_EXCEPTION}, {NULL, 0}};

/* Trial list for illegal UTF-8. */
static const char *const vkc_codepages[] = {"cp932", "cp936", "cp950", "cp949", "pdfdoc",
                                            "iso8859-1"};

/* Table lookups kept local: exact or ASCII-case-insensitive match. */
static int kw_equal(const char *a, const char *b, int ci)
{
    // Walks both strings together: a mismatch returns 0 before either terminator is passed, and
    // two equal terminators return 1. With ci set only A–Z fold to lowercase, so "UTF8" matches
    // "utf8" but bytes above 0x7F compare exactly.
    for (;; a++, b++) {
        int ca = (unsigned char) *a, cb = (unsigned char) *b;
        if (ci) {
            if (ca >= 'A' && ca <= 'Z') ca += 32;
            if (cb >= 'A' && cb <= 'Z') cb += 32;
        }
        if (ca != cb) return 0;
        if (ca == 0) return 1;
    }
}

static int kw_code(const char *word, const vkc_keylist *table, int ci)
{
    // A NULL word and a word missing from the table both give VKC_NO_KEYCODE; the first matching
    // entry wins.
    if (word == NULL) return VKC_NO_KEYCODE;
    for (; table->word != NULL; table++)
        if (kw_equal(word, table->word, ci)) return table->code;
    return VKC_NO_KEYCODE;
}

// Reverse lookup by code: the first entry carrying the code wins, so a code listed under several
// words yields the earliest word, and an unknown code yields NULL.
static const char *kw_word(int code, const vkc_keylist *table)
{
    for (; table->word != NULL; table++)
        if (table->code == code) return table->word;
    return NULL;
}

const char *vkc_get_textformat(int code)
{
    return kw_word(code, vkc_textformat_keylist);
}

int vkc_textformat_code(const char *word, int ci)
{
    return kw_code(word, vkc_textformat_keylist, ci);
}

const char *vkc_utfformat_name(int code)
{
    return kw_word(code, vkc_utfformat_keylist);
}

// Format name for log lines and messages; an unknown code prints as "?" instead of passing NULL to
// a format string.
static const char *fmtname(int code)
{
    const char *s = vkc_get_textformat(code);
    return s != NULL ? s : "?";
}

/* ------------------------------------------------------------------ */
/* secret conversions: while a password is converted, no message or    */
/* warning built by the text units shows its characters                 */
/* ------------------------------------------------------------------ */

static thread_local int secret_depth;

// secret_depth counts nested password conversions on this thread. vkc_convert_string raises it for
// VKC_CONV_PASSWORD and lowers it on both its normal and its exception path, so nested conversions
// such as the code page trials stay secret while any outer one runs.
int vkc_text_is_secret(void)
{
    return secret_depth > 0;
}

// Stands in for every character-bearing message parameter while secret_depth is positive.
#define SECRET_PARM "****"

/* ------------------------------------------------------------------ */
/* UTF-8 tables                                                         */
/* ------------------------------------------------------------------ */

static int trailing_bytes(unsigned c)
{
    // Continuation count announced by a lead byte's high bits: 0xE2 gives 2, 0xF0 gives 3.
    // Continuation bytes 0x80–0xBF also give 0 here; legal_utf8 rejects them as leads. Values 4
    // and 5 mean five- and six-byte forms, which every caller here rejects by limiting sequences
    // to four bytes.
    if (c < 0xC0) return 0;
    if (c < 0xE0) return 1;
    if (c < 0xF0) return 2;
    if (c < 0xF8) return 3;
    if (c < 0xFC) return 4;
    return 5;
}

// Subtracted after the bytes of a sequence are summed with 6-bit shifts, removing the lead-byte
// marks and the 0x80 of each continuation byte at once. For C3 A9: (0xC3 << 6) + 0xA9 = 0x3169,
// minus 0x3080 gives 0xE9.
static const uint32_t offsetsFromUTF8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                            0x03C82080UL, 0xFA082080UL, 0x82082080UL};
// Lead-byte marks indexed by total byte count: 2 bytes give 0xC0, 3 give 0xE0, 4 give 0xF0. Index
// 1 adds nothing, so ASCII passes unchanged.
static const uint8_t firstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

/* Legality of one sequence of n bytes (n = trailing count + 1). */
static int legal_utf8(const uint8_t *s, int n)
{
    // Checks from the last byte backwards, falling through the cases. Every continuation must be
    // 0x80–0xBF. The second byte is narrowed after E0 (at least 0xA0), after F0 (at least 0x90)
    // and after F4 (at most 0x8F, so nothing exceeds U+10FFFF). A lead of 0x80–0xC1 or above 0xF4
    // fails, and n outside 1–4 fails at once.
    uint8_t a;
    const uint8_t *p = s + n;
    switch (n) {
    default:
        return 0;
    case 4:
        if ((a = (*--p)) < 0x80 || a > 0xBF) return 0;
        [[fallthrough]];
    case 3:
        if ((a = (*--p)) < 0x80 || a > 0xBF) return 0;
        [[fallthrough]];
    case 2:
        // The three special leads replace the generic lower bound 0x80, which is why it sits in
        // the default branch only.
        if ((a = (*--p)) > 0xBF) return 0;
        switch (*s) {
        case 0xE0: if (a < 0xA0) return 0; break;
        case 0xF0: if (a < 0x90) return 0; break;
        case 0xF4: if (a > 0x8F) return 0; break;
        default: if (a < 0x80) return 0;
        }
        [[fallthrough]];
    case 1:
        // 0x80–0xBF are continuation bytes, and 0xC0/0xC1 could only start overlong forms of
        // ASCII.
        if (*s >= 0x80 && *s < 0xC2) return 0;
    }
    if (*s > 0xF4) return 0;
    return 1;
}

// Unaligned-safe host-order load and store helpers built on memcpy, used where text buffers are
// read or written as 16- or 32-bit units.
static uint16_t ld16(const char *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

static void st16(char *p, uint16_t v)
{
    memcpy(p, &v, 2);
}

static uint32_t ld32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static void st32(char *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

/* ------------------------------------------------------------------ */
/* legality and messages                                                */
/* ------------------------------------------------------------------ */

void vkc_set_illegal_utf8_errmsg(vkc_core *core, const char *string, const char *position,
                                 const char *end)
{
    // Builds message 1507 with two parameters. The first shows up to four bytes from position as
    // \xNN, adds "..." when more bytes follow, and echoes them in parentheses with '.' for
    // non-printable bytes. The second is the byte offset of position in string. For "ab\xC3(" with
    // end after the fourth byte and position at offset 2, seq is "\xC3\x28 (.()" and idx is "2".
    char seq[64], idx[32];
    const unsigned char *p = (const unsigned char *) position;
    int n = 0, i;
    size_t k = 0;

    // A password conversion shows neither the bytes nor their position.
    if (secret_depth > 0) {
        vkc_set_errmsg(core, 1507, SECRET_PARM, SECRET_PARM, NULL, NULL);
        return;
    }
    while (n < 4 && (end == NULL || (const char *) p + n < end)) n++;
    for (i = 0; i < n; i++) k += (size_t) snprintf(seq + k, sizeof seq - k, "\\x%02X", p[i]);
    // more is set when a byte beyond the shown ones exists and is not a terminator; it adds "..."
    // after both the hex and the echo.
    int more = (end == NULL || (const char *) p + n < end) && p[n] != 0;
    if (more) k += (size_t) snprintf(seq + k, sizeof seq - k, "...");
    k += (size_t) snprintf(seq + k, sizeof seq - k, " (");
    for (i = 0; i < n; i++) seq[k++] = (p[i] >= 0x20 && p[i] <= 0x7E) ? (char) p[i] : '.';
    seq[k] = 0;
    if (more) k += (size_t) snprintf(seq + k, sizeof seq - k, "...");
    snprintf(seq + k, sizeof seq - k, ")");
    snprintf(idx, sizeof idx, "%ld", (long) (position - string));
    vkc_set_errmsg(core, 1507, seq, idx, NULL, NULL);
}

// Walks the text one sequence at a time. A sequence is illegal when its lead announces more than
// four bytes, when it runs past the end, or when legal_utf8 rejects it. NULL or a negative length
// counts as legal, and 0 means zero-terminated. has_multibyte becomes 1 once a sequence longer
// than one byte is seen before the first error. With report set, the first illegal sequence is
// recorded as message 1507 and issued as a warning.
int vkc_islegal_utf8string_ext(vkc_core *core, const char *string, int length, int *has_multibyte,
                               int report)
{
    const uint8_t *s = (const uint8_t *) string, *end;

    if (has_multibyte != NULL) *has_multibyte = 0;
    if (string == NULL || length < 0) return 1;
    if (length == 0) length = (int) strlen(string);
    end = s + length;
    while (s < end) {
        int n = trailing_bytes(*s) + 1;
        if (n > 4 || n > end - s || !legal_utf8(s, n)) {
            if (report) {
                vkc_set_illegal_utf8_errmsg(core, string, (const char *) s, (const char *) end);
                vkc_warning(core, -1, NULL, NULL, NULL, NULL);
            }
            return 0;
        }
        if (n > 1 && has_multibyte != NULL) *has_multibyte = 1;
        s += n;
    }
    return 1;
}

// Reporting form of the check: an illegal string leaves message 1507 and a warning.
int vkc_islegal_utf8string(vkc_core *core, const char *string, int length, int *has_multibyte)
{
    return vkc_islegal_utf8string_ext(core, string, length, has_multibyte, 1);
}

/* ------------------------------------------------------------------ */
/* primitive converters                                                 */
/* ------------------------------------------------------------------ */

static int decode_utf8(const uint8_t **source, const uint8_t *source_end, uint32_t *value)
{
    // Decodes one sequence at *source and advances *source past it only on success. A sequence
    // reaching beyond source_end gives VKC_UTF_SOURCE_EXHAUSTED. A lead announcing more than four
    // bytes, or a failing legal_utf8, gives VKC_UTF_ILLEGAL. In both failure cases *source and
    // *value stay untouched.
    const uint8_t *s = *source;
    int extra = trailing_bytes(*s);
    // extra >= remaining means the lead plus its continuations do not fit: one byte left under a
    // two-byte lead gives 1 >= 1.
    if (extra >= source_end - s) return VKC_UTF_SOURCE_EXHAUSTED;
    if (extra > 3 || !legal_utf8(s, extra + 1)) return VKC_UTF_ILLEGAL;
    uint32_t ch = 0;
    for (int i = 0; i <= extra; i++) {
        ch += *s++;
        if (i < extra) ch <<= 6;
    }
    *value = ch - offsetsFromUTF8[extra];
    *source = s;
    return VKC_UTF_OK;
}

int vkc_convertUTF8toUTF16(const uint8_t **source, const uint8_t *source_end, uint16_t **target,
                           uint16_t *target_end)
{
    // Converts until the source ends, an illegal or cut sequence stops it, or the target fills. On
    // an illegal or cut sequence the cursor is put back on its lead byte, so *source shows where
    // the bad sequence begins. Code points up to 0xFFFF take one unit and larger ones a surrogate
    // pair. Decoded values in the surrogate range are rejected. The result code is the reason for
    // stopping, VKC_UTF_OK when all input was used.
    const uint8_t *s = *source;
    uint16_t *t = *target;
    int result = VKC_UTF_OK;

    while (s < source_end) {
        const uint8_t *start = s;
        uint32_t ch;
        result = decode_utf8(&s, source_end, &ch);
        if (result != VKC_UTF_OK) {
            s = start;
            break;
        }
        if (t >= target_end) {
            result = VKC_UTF_TARGET_EXHAUSTED;
            break;
        }
        if (ch <= 0xFFFF) {
            if (ch >= 0xD800 && ch <= 0xDFFF) {
                s = start;
                result = VKC_UTF_ILLEGAL;
                break;
            }
            *t++ = (uint16_t) ch;
        } else {
            // A pair needs two free units; t + 1 >= target_end means only one is left.
            if (t + 1 >= target_end) {
                result = VKC_UTF_TARGET_EXHAUSTED;
                break;
            }
            // Surrogate split: U+1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, give
            // 0xD83D and its low ten bits, 0x200, give 0xDE00.
            ch -= 0x10000;
            *t++ = (uint16_t) ((ch >> 10) + 0xD800);
            *t++ = (uint16_t) ((ch & 0x3FF) + 0xDC00);
        }
    }
    *source = s;
    *target = t;
    return result;
}

int vkc_convertUTF8toUTF32(const uint8_t **source, const uint8_t *source_end, uint32_t **target,
                           uint32_t *target_end)
{
    // Same loop as the UTF-16 form without surrogate handling: one 32-bit unit per decoded code
    // point. Values stay at or below 0x10FFFF because legal_utf8 caps F4 sequences and rejects
    // higher leads.
    const uint8_t *s = *source;
    uint32_t *t = *target;
    int result = VKC_UTF_OK;

    while (s < source_end) {
        const uint8_t *start = s;
        uint32_t ch;
        result = decode_utf8(&s, source_end, &ch);
        if (result != VKC_UTF_OK) {
            s = start;
            break;
        }
        if (t >= target_end) {
            result = VKC_UTF_TARGET_EXHAUSTED;
            break;
        }
        *t++ = ch;
    }
    *source = s;
    *target = t;
    return result;
}

/* Encodes one code point (at most 0x10FFFF, no check) into UTF-8. */
static int utf8_length(uint32_t ch)
{
    // Byte count of the UTF-8 form: below 0x80 one byte, below 0x800 two, below 0x10000 three,
    // otherwise four.
    return ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
}

static void put_utf8(uint8_t *t, uint32_t ch, int n)
{
    // Fills the sequence from its last byte backwards. Each continuation takes the low six bits
    // with 0x80 set, then the lead gets the remaining bits ORed with firstByteMark[n]. For U+20AC
    // with n = 3 this writes E2 82 AC. The caller must provide room for n bytes.
    uint8_t *p = t + n;
    switch (n) {
    case 4: *--p = (uint8_t) ((ch | 0x80) & 0xBF); ch >>= 6; [[fallthrough]];
    case 3: *--p = (uint8_t) ((ch | 0x80) & 0xBF); ch >>= 6; [[fallthrough]];
    case 2: *--p = (uint8_t) ((ch | 0x80) & 0xBF); ch >>= 6; [[fallthrough]];
    case 1: *--p = (uint8_t) (ch | firstByteMark[n]);
    }
}

int vkc_convertUTF16toUTF8(const uint16_t **source, const uint16_t *source_end, uint8_t **target,
                           uint8_t *target_end)
{
    // Joins a high surrogate with the low one after it before encoding. A high surrogate at the
    // end or before a non-low unit, and a lone low surrogate, stop with VKC_UTF_ILLEGAL and the
    // cursor on the offending unit. A character that does not fit whole stops with
    // VKC_UTF_TARGET_EXHAUSTED before anything of it is written.
    const uint16_t *s = *source;
    uint8_t *t = *target;
    int result = VKC_UTF_OK;

    while (s < source_end) {
        const uint16_t *start = s;
        uint32_t ch = *s++;
        if (ch >= 0xD800 && ch <= 0xDBFF) {
            if (s >= source_end || *s < 0xDC00 || *s > 0xDFFF) {
                s = start;
                result = VKC_UTF_ILLEGAL;
                break;
            }
            // Pair to code point: (0xD83D - 0xD800) << 10 is 0xF400, plus 0xDE00 - 0xDC00 = 0x200,
            // plus 0x10000, gives 0x1F600.
            ch = ((ch - 0xD800) << 10) + (*s++ - 0xDC00) + 0x10000;
        } else if (ch >= 0xDC00 && ch <= 0xDFFF) {
            s = start;
            result = VKC_UTF_ILLEGAL;
            break;
        }
        int n = utf8_length(ch);
        if (n > target_end - t) {
            result = VKC_UTF_TARGET_EXHAUSTED;
            break;
        }
        put_utf8(t, ch, n);
        t += n;
    }
    *source = s;
    *target = t;
    return result;
}

static int convert_utf16_to_utf32(const uint16_t **source, const uint16_t *source_end,
                                  uint32_t **target, uint32_t *target_end)
{
    // Same surrogate rules as vkc_convertUTF16toUTF8, writing each code point as one 32-bit unit.
    const uint16_t *s = *source;
    uint32_t *t = *target;
    int result = VKC_UTF_OK;

    while (s < source_end) {
        const uint16_t *start = s;
        uint32_t ch = *s++;
        if (ch >= 0xD800 && ch <= 0xDBFF) {
            if (s >= source_end || *s < 0xDC00 || *s > 0xDFFF) {
                s = start;
                result = VKC_UTF_ILLEGAL;
                break;
            }
            ch = ((ch - 0xD800) << 10) + (*s++ - 0xDC00) + 0x10000;
        } else if (ch >= 0xDC00 && ch <= 0xDFFF) {
            s = start;
            result = VKC_UTF_ILLEGAL;
            break;
        }
        if (t >= target_end) {
            result = VKC_UTF_TARGET_EXHAUSTED;
            break;
        }
        *t++ = ch;
    }
    *source = s;
    *target = t;
    return result;
}

static int convert_utf32_to_utf16(const uint32_t **source, const uint32_t *source_end,
                                  uint16_t **target, uint16_t *target_end)
{
    // Rejects surrogate values and anything above 0x10FFFF, leaving the cursor on that unit. A
    // unit is consumed only after its one or two output units are written.
    const uint32_t *s = *source;
    uint16_t *t = *target;
    int result = VKC_UTF_OK;

    while (s < source_end) {
        uint32_t ch = *s;
        if ((ch >= 0xD800 && ch <= 0xDFFF) || ch > 0x10FFFF) {
            result = VKC_UTF_ILLEGAL;
            break;
        }
        int n = ch > 0xFFFF ? 2 : 1;
        if (n > target_end - t) {
            result = VKC_UTF_TARGET_EXHAUSTED;
            break;
        }
        if (n == 1) {
            *t++ = (uint16_t) ch;
        } else {
            ch -= 0x10000;
            *t++ = (uint16_t) ((ch >> 10) + 0xD800);
            *t++ = (uint16_t) ((ch & 0x3FF) + 0xDC00);
        }
        s++;
    }
    *source = s;
    *target = t;
    return result;
}

static int convert_utf32_to_utf8(const uint32_t **source, const uint32_t *source_end,
                                 uint8_t **target, uint8_t *target_end)
{
    // Same checks as convert_utf32_to_utf16; the cursor advances only after the whole UTF-8
    // sequence fits and is written.
    const uint32_t *s = *source;
    uint8_t *t = *target;
    int result = VKC_UTF_OK;

    while (s < source_end) {
        uint32_t ch = *s;
        if ((ch >= 0xD800 && ch <= 0xDFFF) || ch > 0x10FFFF) {
            result = VKC_UTF_ILLEGAL;
            break;
        }
        int n = utf8_length(ch);
        if (n > target_end - t) {
            result = VKC_UTF_TARGET_EXHAUSTED;
            break;
        }
        put_utf8(t, ch, n);
        t += n;
        s++;
    }
    *source = s;
    *target = t;
    return result;
}

int vkc_calculate_utf8_length(vkc_core *core, const char *utf8, int length, int count, int format)
{
    // Measures how much UTF-8 fits into count units of UTF-16 or UTF-32. It converts into a
    // scratch buffer of that size and discards the output. Other formats, and empty text or a zero
    // count, give 0. Text that fits whole gives length, and illegal UTF-8 gives -1.
    if (format != VKC_TF_UTF16 && format != VKC_TF_UTF32) return 0;
    if (length <= 0 || count <= 0) return length > 0 ? 0 : 0;

    const uint8_t *src = (const uint8_t *) utf8, *end = src + length;
    int result;
    void *scratch;
    if (format == VKC_TF_UTF16) {
        uint16_t *t = (uint16_t *) vkc_malloc(core, (size_t) count * 2, "zorv_vkc_calculate_utf8_length");
        scratch = t;
        result = vkc_convertUTF8toUTF16(&src, end, &t, (uint16_t *) scratch + count);
    } else {
        uint32_t *t = (uint32_t *) vkc_malloc(core, (size_t) count * 4, "zorv_vkc_calculate_utf8_length");
        scratch = t;
        result = vkc_convertUTF8toUTF32(&src, end, &t, (uint32_t *) scratch + count);
    }
    vkc_free(core, scratch);
    if (result == VKC_UTF_OK) return length;
    if (result == VKC_UTF_TARGET_EXHAUSTED) {
        /* The cursor stands on the character that no longer fits (or after
         * it); the caller's one-byte delimiter follows the value. */
        const uint8_t *p = src;
        // p moves one further sequence and is kept at or before end; the final -1 accounts for the
        // one-byte delimiter that follows the value.
        if (p < end) p += trailing_bytes(*p) + 1;
        if (p > end) p = end;
        return (int) (p - (const uint8_t *) utf8) - 1;
    }
    return -1;
}

int vkc_char32_to_char16(vkc_core *core, int code_point, uint16_t *units, int raise)
{
    // Writes one unit for values below 0x10000 and a surrogate pair up to 0x10FFFF, so units must
    // hold two entries. A larger value, including a negative one turned huge by the cast, goes to
    // message 1505 with the value in hex or ****. With raise the message is raised through
    // vkc_error. Without it the message is only recorded, and 0 comes back with units[0] = 0.
    uint32_t cp = (uint32_t) code_point;
    if (cp < 0x10000) {
        units[0] = (uint16_t) cp;
        return 1;
    }
    if (cp <= 0x10FFFF) {
        units[0] = (uint16_t) (((cp - 0x10000) >> 10) + 0xD800);
        // cp & 0x3FF equals the low ten bits of cp - 0x10000, since subtracting 0x10000 leaves the
        // low sixteen bits unchanged.
        units[1] = (uint16_t) ((cp & 0x3FF) | 0xDC00);
        return 2;
    }
    char buf[32];
    if (secret_depth > 0)
        snprintf(buf, sizeof buf, SECRET_PARM);
    else
        snprintf(buf, sizeof buf, "%05X", cp);
    if (raise) vkc_error(core, 1505, buf, NULL, NULL, NULL);
    vkc_set_errmsg(core, 1505, buf, NULL, NULL, NULL);
    units[0] = 0;
    return 0;
}

int vkc_char16_to_char32(vkc_core *core, const uint16_t *units, int *index, int count, int raise)
{
    // A non-surrogate unit is returned as it is. A high surrogate followed within count by a low
    // one is joined, and *index moves to the low unit so the caller's loop increment steps past
    // the pair. Anything else records message 1501 with both units in hex (0000 when there is no
    // next unit) and returns -1; with raise the message is raised instead.
    int i = *index;
    int u = units[i];
    if (u < 0xD800 || u > 0xDFFF) return u;
    if (u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        *index = i + 1;
        // 0x35FDC00 folds the pair formula's constants, (0xD800 << 10) + 0xDC00 - 0x10000. For
        // D83D DE00: 0x360F400 + 0xDE00 - 0x35FDC00 = 0x1F600.
        return (u << 10) + units[i + 1] - 0x35FDC00;
    }
    char a[16], b[16];
    if (secret_depth > 0) {
        snprintf(a, sizeof a, SECRET_PARM);
        snprintf(b, sizeof b, SECRET_PARM);
    } else {
        snprintf(a, sizeof a, "%04X", u);
        snprintf(b, sizeof b, "%04X", i + 1 < count ? units[i + 1] : 0);
    }
    if (raise) vkc_error(core, 1501, a, b, NULL, NULL);
    vkc_set_errmsg(core, 1501, a, b, NULL, NULL);
    return -1;
}

/* ------------------------------------------------------------------ */
/* character check and callback record                                  */
/* ------------------------------------------------------------------ */

void vkc_init_char_callback(vkc_char_callback *record)
{
    // Zeroes every field, so a fresh record has policy 0, replacement 0, no functions and a
    // replaced count of 0; callers set policy and replacement afterwards.
    memset(record, 0, sizeof *record);
}

static int is_xml_refused(int c)
{
    // Refused characters are: C0 controls other than tab, LF and CR; DEL and the C1 controls
    // except 0x85; U+FDD0–U+FDEF; U+FFF0–U+FFFB; and the last two code points of every plane. Zero
    // is not refused, so a terminator passes.
    if (c >= 0x1 && c <= 0x8) return 1;
    if (c == 0xB || c == 0xC) return 1;
    if (c >= 0xE && c <= 0x1F) return 1;
    if (c >= 0x7F && c <= 0x84) return 1;
    if (c >= 0x86 && c <= 0x9F) return 1;
    if (c >= 0xFDD0 && c <= 0xFDEF) return 1;
    if (c >= 0xFFF0 && c <= 0xFFFB) return 1;
    if ((c & 0xFFFF) >= 0xFFFE) return 1; /* U+FFFE, U+FFFF and U+nFFFE/U+nFFFF */
    return 0;
}

int vkc_replace_illegal_utf16(vkc_core *core, int code_point, vkc_char_callback *callbacks)
{
    // Accepted code points come back unchanged. A refused one fails only under the error policy:
    // message 1509 (up to 0xFFFF) or 1505 (above) is recorded, not raised, and -1 returned. Any
    // other policy yields the record's replacement, and no record yields 0; neither counts in
    // replaced.
    if (!is_xml_refused(code_point)) return code_point;
    if (callbacks != NULL && callbacks->policy == VKC_POLICY_ERROR) {
        char buf[32];
        if (secret_depth > 0) {
            snprintf(buf, sizeof buf, SECRET_PARM);
        } else {
            snprintf(buf, sizeof buf, code_point <= 0xFFFF ? "%04X" : "%05X", code_point);
        }
        vkc_set_errmsg(core, code_point <= 0xFFFF ? 1509 : 1505, buf, NULL, NULL, NULL);
        return -1;
    }
    return callbacks != NULL ? callbacks->replacement : 0;
}

/* ------------------------------------------------------------------ */
/* logging of a conversion                                              */
/* ------------------------------------------------------------------ */

void vkc_logg_string(vkc_core *core, int flags, const char *label, int format, const char *text,
                     int length)
{
    // Password text is never logged. At log level 5 of the convert class the bytes are hex-dumped.
    // Below that, or for content text, only a label and the byte length are written. The label is
    // followed by the text itself for UTF-8 and bytes, by the %T conversion for other formats, and
    // by nothing for content.
    if (flags & VKC_CONV_PASSWORD) return;
    if (text == NULL) {
        text = "";
        length = 0;
    }
    if (!vkc_logg_is_enabled(core, 5, VKC_LC_CONVERT) || (flags & VKC_CONV_CONTENT)) {
        vkc_logg(core, "\t\t%s [%d]: ", label, length);
        if (flags & VKC_CONV_CONTENT)
            vkc_logg(core, "\n");
        else if (format == VKC_TF_UTF8 || format == VKC_TF_BYTES)
            vkc_logg(core, "\"%.*s\"\n", length, text);
        else
            vkc_logg(core, "\"%T\"\n", text, length);
    } else {
        vkc_logg_hexdump(core, label, "\t\t", text, (size_t) length);
    }
}

/* ------------------------------------------------------------------ */
/* the converter                                                        */
/* ------------------------------------------------------------------ */

/* State of one conversion; lives in the caller's frame and is reached
 * through a pointer, so that the cleanup after a jump sees every buffer. */
typedef struct cvstate_s {
    vkc_core *core;
    // VKC_CONV_* flags. Steps change bits as they run: backslash after early substitution, inflate
    // after a code page hit, and the mark bits in steps 15 and 16. The cleanup reads the current
    // value to pick the memory pool.
    int flags;
    int raise;
    // Set once from the log level, and off for passwords; every log line of the worker checks it.
    int logon;
    // A positive value sends AUTO and BYTES input through vkc_convert_byte_string in step 3.
    int codepage;
    // Byte-to-code-point table for step 10; its presence also makes unmarked AUTO input count as
    // bytes.
    const vkc_encoding_vector *inenc;
    // Target of the byte reduction in step 14; without it only units up to 0xFF reduce.
    const vkc_encoding_vector *outenc;
    vkc_char_callback *cb;
    // Requested output format, read by the step conditions; the format actually reached is fmt.
    int outformat;
    char *own;       /* buffer holding the text when it is not the caller's */
    // Capacity of own; the final step reuses own only when it has room for the text plus four zero
    // bytes.
    size_t owncap;
    char *aux;       /* buffer being filled */
    // Current text: the caller's input until the first copy, and own from then on, since
    // cv_take_aux sets both together.
    const char *text;
    // Length of the current text in bytes; vkc_convert_string starts it at zero or above.
    int len;
    // VKC_TF_* format of the current text, updated by each step that changes the form.
    int fmt;
} cvstate;

static void *cv_alloc(cvstate *st, size_t size)
{
    // Memory comes zeroed, from the temporary pool when VKC_CONV_TMPMEM is set and from the heap
    // otherwise; the zeroing supplies the padding bytes that terminate copied texts.
    if (st->flags & VKC_CONV_TMPMEM)
        return vkc_calloc_tmp(st->core, size, NULL, NULL, "zorv_vkc_convert_string");
    return vkc_calloc(st->core, size, "zorv_vkc_convert_string");
}

static void cv_release(vkc_core *core, int flags, void *p)
{
    // Frees into the pool that VKC_CONV_TMPMEM selects, so a buffer must be released with flags
    // carrying the same TMPMEM bit it was allocated with; NULL is ignored.
    if (p == NULL) return;
    if (flags & VKC_CONV_TMPMEM)
        vkc_free_tmp(core, p);
    else
        vkc_free(core, p);
}

/* Makes st->aux the new text of length len. */
static void cv_take_aux(cvstate *st, int len, size_t cap)
{
    // Frees the old own, which never points at the caller's input, and adopts aux as the new own.
    // aux is cleared so the exception path cannot free it twice.
    cv_release(st->core, st->flags, st->own);
    st->own = st->aux;
    st->owncap = cap;
    st->aux = NULL;
    st->text = st->own;
    st->len = len;
}

static size_t checked_size(cvstate *st, size_t per, size_t extra)
{
    // Buffer size len * per + extra. When the product would exceed SIZE_MAX, message 1502 is
    // raised instead. A 10-byte text with per 4 and extra 8 needs 48 bytes.
    size_t n = (size_t) (st->len < 0 ? 0 : st->len);
    if (n > (SIZE_MAX - extra) / per) vkc_error(st->core, 1502, NULL, NULL, NULL, NULL);
    return n * per + extra;
}

/* Copies the text into an owned zero-padded buffer of its length plus 4. */
static void cv_copy(cvstate *st)
{
    // Does nothing once the text is owned; the four spare bytes are zero from cv_alloc, enough to
    // terminate any format up to UTF-32.
    if (st->own != NULL) return;
    size_t cap = checked_size(st, 1, 4);
    st->aux = (char *) cv_alloc(st, cap);
    if (st->len > 0) memcpy(st->aux, st->text, (size_t) st->len);
    cv_take_aux(st, st->len, cap);
}

static int has_eightbit(const cvstate *st)
{
    // Input counts as 8-bit when an encoding vector is given or the callback record sets eightbit
    // to 1. This decides bytes versus UTF-16 for unmarked AUTO and for AUTO2 input.
    return st->inenc != NULL || (st->cb != NULL && st->cb->eightbit == 1);
}

static int policy_of(const vkc_char_callback *cb)
{
    return cb != NULL ? cb->policy : 0;
}

static void cv_logg(cvstate *st, const char *line)
{
    if (st->logon) vkc_logg(st->core, "%s", line);
}

static int cv_backslash(cvstate *st, int format)
{
    // Substitution works in place on an owned copy, so the caller's input is left alone. The
    // returned count becomes the new length, and a negative one fails the conversion with -1.
    cv_copy(st);
    int64_t n = vkc_subst_backslash(st->core, st->own, (size_t) st->len, format, 0, 0, NULL, 0);
    if (n < 0) return -1;
    st->len = (int) n;
    return 0;
}

/* ---- character references ---- */

/* Output sink of a reference scan: 16-bit units or UTF-8 bytes. */
typedef struct refsink_s {
    // Nonzero makes the sink write UTF-8 bytes, zero makes it write 16-bit host-order units;
    // ref_emit also picks the reference kind from it.
    int utf8;
    char *buf;
    // Byte offset of the next write. The sink checks no capacity, so callers size buf for the
    // worst case.
    size_t pos;
} refsink;

static void sink_unit(refsink *k, uint16_t u)
{
    st16(k->buf + k->pos, u);
    k->pos += 2;
}

/* Writes a code point as one or two units, or 0 after recording 1505. */
static void sink_cp16(vkc_core *core, refsink *k, uint32_t cp)
{
    // Uses vkc_char32_to_char16 without raising, so an out-of-range value leaves message 1505
    // recorded and one zero unit in the output while the scan goes on.
    uint16_t u[2];
    int n = vkc_char32_to_char16(core, (int) cp, u, 0);
    if (n == 0) {
        sink_unit(k, 0);
        return;
    }
    for (int i = 0; i < n; i++) sink_unit(k, u[i]);
}

static void sink_cp8(refsink *k, uint32_t cp)
{
    // Callers pass a joined code point, U+FFFD or a single byte value, all within what utf8_length
    // and put_utf8 cover.
    int n = utf8_length(cp);
    put_utf8((uint8_t *) k->buf + k->pos, cp, n);
    k->pos += (size_t) n;
}

static int is_refchar(uint32_t c)
{
    // Only ASCII characters accepted by vkc_is_valid_charref may stand between the ampersand and
    // the semicolon.
    return c < 0x80 && vkc_is_valid_charref((int) c);
}

/* Scans a reference starting at the ampersand vals[i]; returns the number
 * of values it spans including the semicolon, or 0 when it is no complete
 * reference. */
static int ref_span(const uint32_t *vals, int n, int i)
{
    // For "&amp;" at i the scan passes a, m and p if the character test accepts them, stops on the
    // semicolon, and gives span 5. A second ampersand, a rejected character, or the end before a
    // semicolon gives 0. So "&a&b;" is no reference at its first ampersand.
    int j = i + 1;
    while (j < n && vals[j] != '&' && is_refchar(vals[j])) j++;
    if (j < n && vals[j] == ';') return j - i + 1;
    return 0;
}

/* The 1523 parameter: the text from the ampersand on, at most 16 chars. */
static void ref_errtext(const uint32_t *vals, int n, int i, char *out, size_t size)
{
    // Printable ASCII is copied and other values appear as \xNN of their low byte. k + 5 < size
    // keeps room for one four-character escape plus the terminator.
    size_t k = 0;
    for (int j = i; j < n && j < i + 16 && k + 5 < size; j++) {
        uint32_t c = vals[j];
        if (c >= 0x20 && c < 0x7F)
            out[k++] = (char) c;
        else
            k += (size_t) snprintf(out + k, size - k, "\\x%02X", c & 0xFF);
    }
    out[k] = 0;
}

/* Resolves the reference at vals[i] (span values).  Returns the number of
 * units written into u (1 or 2), 0 when the ampersand stays, -1 to fail. */
static int ref_resolve(cvstate *st, const uint32_t *vals, int i, int span, int outkind,
                       uint16_t *u)
{
    // Copies the span into a narrow string; ref_span admits only ASCII. Spans longer than 70
    // values are cut to 70. vkc_charref2unicodelist resolves the string under the record's policy,
    // and its count comes back unchanged: units written, 0 to keep the ampersand, negative on
    // failure.
    char body[80];
    if (span > 70) span = 70;
    for (int j = 0; j < span; j++) body[j] = (char) vals[i + j];
    body[span] = 0;
    int n = vkc_charref2unicodelist(st->core, body, span, 1, outkind, st->cb, u, 0, 0);
    return n;
}

/* Runs the reference substitution over values; units come out in the sink.
 * Returns 0, or -1 when the call fails. */
static int ref_emit(cvstate *st, const uint32_t *vals, int n, int i, refsink *k, int *advance)
{
    // An incomplete reference fails with message 1523 under the error policy; otherwise it leaves
    // *advance at 0 so the ampersand is copied as plain text. An unresolved reference also leaves
    // *advance at 0. A resolved one writes its character and sets *advance to span, so a
    // five-value reference moves the caller's index by five in all.
    int span = ref_span(vals, n, i);
    if (span == 0) {
        if (policy_of(st->cb) == VKC_POLICY_ERROR) {
            char txt[96];
            if (secret_depth > 0)
                snprintf(txt, sizeof txt, SECRET_PARM);
            else
                ref_errtext(vals, n, i, txt, sizeof txt);
            vkc_set_errmsg(st->core, 1523, txt, NULL, NULL, NULL);
            return -1;
        }
        *advance = 0;
        return 0;
    }
    uint16_t u[4];
    int r = ref_resolve(st, vals, i, span, k->utf8 ? 5 : 7, u);
    if (r < 0) return -1;
    if (r == 0) {
        *advance = 0;
        return 0;
    }
    // The UTF-8 sink gets the units joined into one code point. Units that do not join become
    // U+FFFD, and ASCII is stored directly as one byte.
    if (k->utf8) {
        int idx = 0;
        int cp = vkc_char16_to_char32(st->core, u, &idx, r, 0);
        if (cp < 0) cp = 0xFFFD;
        if (cp <= 0x7F)
            ((char *) k->buf)[k->pos++] = (char) cp;
        else
            sink_cp8(k, (uint32_t) cp);
    } else {
        for (int j = 0; j < r; j++) sink_unit(k, u[j]);
    }
    *advance = span;
    return 0;
}

/* Step 9: scan UTF-16 units (glyph ids, surrogates, references, escape
 * sequences, character check) into a separate buffer: a glyph id can give
 * two units, so the units are never rewritten where they are read. */
static int cv_scan_utf16(cvstate *st)
{
    // units keeps the original values for surrogate joining and the escape scan, and vals holds
    // them widened for ref_emit. Both are temporary and freed at the end. The output goes to
    // st->aux, where the exception path can reach it.
    int n = st->len / 2;
    int flags = st->flags;
    uint32_t *vals;
    uint16_t *units;
    refsink k;

    if (st->logon) {
        if (flags & VKC_CONV_GLYPHID) vkc_logg(st->core, "\t\t\tGlyph id check\n");
        if (flags & VKC_CONV_CHARREF) vkc_logg(st->core, "\t\t\tUTF-16 character entity substitution\n");
        if (flags & VKC_CONV_ESCSEQU) vkc_logg(st->core, "\t\t\tUTF-16 escape sequences skipping\n");
        if (flags & VKC_CONV_KRUXCHECK) vkc_logg(st->core, "\t\t\tCharacter check for kRUX\n");
    }
    // Four bytes per input byte plus eight: each 2-byte unit produces at most two output units, so
    // the buffer cannot overflow.
    size_t cap = checked_size(st, 4, 8);
    st->aux = (char *) cv_alloc(st, cap);
    units = (uint16_t *) vkc_malloc_tmp(st->core, (size_t) n * 2 + 2, NULL, NULL, "zorv_vkc_convert_string");
    vals = (uint32_t *) vkc_malloc_tmp(st->core, (size_t) n * 4 + 4, NULL, NULL, "zorv_vkc_convert_string");
    for (int i = 0; i < n; i++) {
        units[i] = ld16(st->text + 2 * i);
        vals[i] = units[i];
    }
    k.utf8 = 0;
    k.buf = st->aux;
    k.pos = 0;
    int rc = 0;
    for (int i = 0; i < n; i++) {
        uint32_t v = units[i];
        // With glyph ids on and a glyph callback present, each unit is mapped as a glyph id and
        // nothing else is applied to it. A result of 0 or less becomes the replacement under the
        // replacement policy, fails with message 1564 under the error policy, and otherwise
        // becomes a zero unit.
        if ((flags & VKC_CONV_GLYPHID) && st->cb != NULL && st->cb->glyphid != NULL) {
            int cp = st->cb->glyphid(st->cb->opaque, (int) v);
            if (cp <= 0) {
                if (policy_of(st->cb) == VKC_POLICY_REPLACE) {
                    cp = st->cb->replacement;
                } else if (policy_of(st->cb) == VKC_POLICY_ERROR) {
                    char gid[16];
                    snprintf(gid, sizeof gid, "%u", v);
                    vkc_set_errmsg(st->core, 1564, gid, NULL, NULL, NULL);
                    rc = 1564;
                    break;
                } else {
                    cp = 0;
                }
            }
            sink_cp16(st->core, &k, (uint32_t) cp);
            continue;
        }
        // A surrogate is joined with its partner and i moves to the low unit. A bad surrogate
        // becomes the replacement under the replacement policy and 0xFFFF without a policy; the
        // character check then refuses 0xFFFF. Under the error policy the scan ends, with message
        // 1501 already recorded by vkc_char16_to_char32.
        if (v >= 0xD800 && v <= 0xDFFF) {
            int idx = i;
            int cp = vkc_char16_to_char32(st->core, units, &idx, n, 0);
            if (cp < 0) {
                if (policy_of(st->cb) == VKC_POLICY_REPLACE)
                    cp = st->cb->replacement;
                else if (policy_of(st->cb) == VKC_POLICY_ERROR) {
                    rc = -1;
                    break;
                } else
                    cp = 0xFFFF;
            } else {
                i = idx;
            }
            v = (uint32_t) cp;
        } else if (v == '&' && (flags & VKC_CONV_CHARREF)) {
            int adv = 0;
            if (ref_emit(st, vals, n, i, &k, &adv) < 0) {
                rc = -1;
                break;
            }
            if (adv > 0) {
                i += adv - 1;
                continue;
            }
        } else if (v == 0x1B && (flags & VKC_CONV_ESCSEQU)) {
            int j = i + 1;
            while (j < n && units[j] != 0x1B) j++;
            i = j; /* the closing ESC, or the end */
            continue;
        }
        // The character check sees joined code points, so refused characters above the BMP are
        // caught too.
        if (flags & VKC_CONV_KRUXCHECK) {
            int cp = vkc_replace_illegal_utf16(st->core, (int) v, st->cb);
            if (cp < 0) {
                rc = -1;
                break;
            }
            v = (uint32_t) cp;
        }
        sink_cp16(st->core, &k, v);
    }
    vkc_free_tmp(st->core, units);
    vkc_free_tmp(st->core, vals);
    if (rc != 0) return rc;
    // The output is host-order UTF-16, so st->fmt stays VKC_TF_UTF16.
    cv_take_aux(st, (int) k.pos, cap);
    return 0;
}

/* Step 10: bytes to UTF-16. */
static int cv_bytes_to_utf16(cvstate *st)
{
    // Works in two passes. The first maps every byte to a code point through the encoding vector,
    // the callback's code function or identity, and handles unmapped bytes. The second resolves
    // references, applies the character check and writes UTF-16. The split lets ref_span look
    // ahead over values that are already mapped.
    int n = st->len;
    int flags = st->flags;
    uint32_t *vals;
    refsink k;

    if (st->logon) {
        if (flags & VKC_CONV_CHARREF) vkc_logg(st->core, "\t\t\tbyte character entity substitution\n");
        if (flags & VKC_CONV_KRUXCHECK) vkc_logg(st->core, "\t\t\tCharacter check for kRUX\n");
    }
    // Each byte yields at most two units (four bytes), so len * 4 + 4 covers every result.
    size_t cap = checked_size(st, 4, 4);
    st->aux = (char *) cv_alloc(st, cap);
    vals = (uint32_t *) vkc_malloc_tmp(st->core, (size_t) n * 4 + 4, NULL, NULL, "zorv_vkc_convert_string");
    int eight = has_eightbit(st);
    int rc = 0;
    k.utf8 = 0;
    k.buf = st->aux;
    k.pos = 0;
    for (int i = 0; i < n; i++) {
        int b = (unsigned char) st->text[i];
        int v;
        if (!eight)
            v = b;
        else if (st->inenc != NULL)
            v = st->inenc->codes[b];
        else if (st->cb != NULL && st->cb->code != NULL)
            v = st->cb->code(st->cb->opaque, b);
        else
            v = b;
        vals[i] = (uint32_t) (v < 0 ? 0 : v);
        // A value of 0 or less counts as unmapped. Under the character check, a 0 from the very
        // last byte is dropped as a terminator. Otherwise the replacement policy counts the byte
        // and substitutes, and the error policy stops with message 1556 naming the byte and the
        // encoding. With no policy the value stays 0.
        if (v <= 0) {
            if ((flags & VKC_CONV_KRUXCHECK) && i == n - 1 && v == 0) {
                n--;
                break;
            }
            if (policy_of(st->cb) == VKC_POLICY_REPLACE) {
                st->cb->replaced++;
                vals[i] = (uint32_t) st->cb->replacement;
            } else if (policy_of(st->cb) == VKC_POLICY_ERROR) {
                char code[16];
                if (secret_depth > 0)
                    snprintf(code, sizeof code, SECRET_PARM);
                else
                    snprintf(code, sizeof code, "x%02X", b);
                vkc_set_errmsg(st->core, 1556, code,
                               st->inenc != NULL && st->inenc->name ? st->inenc->name : "builtin",
                               NULL, NULL);
                rc = 1556;
                break;
            }
        }
    }
    for (int i = 0; rc == 0 && i < n; i++) {
        uint32_t v = vals[i];
        // Mapped values above 0x10FFFF stop the conversion with message 1505 before anything is
        // written for them.
        if (v > 0x10FFFF) {
            char buf[16];
            snprintf(buf, sizeof buf, "%05X", v);
            vkc_set_errmsg(st->core, 1505, buf, NULL, NULL, NULL);
            rc = 1505;
            break;
        }
        if (v == '&' && (flags & VKC_CONV_CHARREF)) {
            int adv = 0;
            if (ref_emit(st, vals, n, i, &k, &adv) < 0) {
                rc = -1;
                break;
            }
            if (adv > 0) {
                i += adv - 1;
                continue;
            }
        }
        if (flags & VKC_CONV_KRUXCHECK) {
            int cp = vkc_replace_illegal_utf16(st->core, (int) v, st->cb);
            if (cp < 0) {
                rc = -1;
                break;
            }
            v = (uint32_t) cp;
        }
        sink_cp16(st->core, &k, v);
    }
    vkc_free_tmp(st->core, vals);
    if (rc != 0) return rc;
    cv_take_aux(st, (int) k.pos, cap);
    // The bytes are now Unicode, so later steps see host-order UTF-16.
    st->fmt = VKC_TF_UTF16;
    return 0;
}

/* Step 11: references in UTF-8 text. */
static int cv_utf8_charrefs(cvstate *st)
{
    // Works over raw bytes: each byte becomes a value below 0x100, so bytes of multibyte sequences
    // never pass is_refchar and only ASCII references are recognized. Other bytes are copied
    // unchanged, and resolved references are written as UTF-8.
    int n = st->len;
    cv_logg(st, "\t\t\tUTF-8 character entity substitution\n");
    size_t cap = checked_size(st, 1, 8);
    st->aux = (char *) cv_alloc(st, cap);
    uint32_t *vals = (uint32_t *) vkc_malloc_tmp(st->core, (size_t) n * 4 + 4, NULL, NULL,
                                                 "zorv_vkc_convert_string");
    for (int i = 0; i < n; i++) vals[i] = (unsigned char) st->text[i];
    refsink k = {1, st->aux, 0};
    int rc = 0;
    for (int i = 0; i < n; i++) {
        if (vals[i] == '&') {
            int adv = 0;
            if (ref_emit(st, vals, n, i, &k, &adv) < 0) {
                rc = -1;
                break;
            }
            if (adv > 0) {
                i += adv - 1;
                continue;
            }
        }
        k.buf[k.pos++] = (char) vals[i];
    }
    vkc_free_tmp(st->core, vals);
    if (rc != 0) return rc;
    cv_take_aux(st, (int) k.pos, cap);
    return 0;
}

/* Converts between two UTF forms into buf (capacity cap); returns the
 * result code and the produced length, and the stop offset in the input. */
static int utf_convert(const char *in, int len, int from, int to, char *buf, size_t cap,
                       int *outlen, int *stop)
{
    // Dispatches to the primitive for the two formats, turning the byte capacity cap into units.
    // *outlen gets the bytes produced and *stop the input byte offset where conversion ended; for
    // illegal UTF-8 that is the bad sequence. An unlisted source format leaves VKC_UTF_ILLEGAL.
    int r = VKC_UTF_ILLEGAL;
    *outlen = 0;
    *stop = 0;
    if (from == VKC_TF_UTF8) {
        const uint8_t *s = (const uint8_t *) in;
        if (to == VKC_TF_UTF16) {
            uint16_t *t = (uint16_t *) buf;
            r = vkc_convertUTF8toUTF16(&s, s + len, &t, (uint16_t *) buf + cap / 2);
            *outlen = (int) ((char *) t - buf);
        } else {
            uint32_t *t = (uint32_t *) buf;
            r = vkc_convertUTF8toUTF32(&s, s + len, &t, (uint32_t *) buf + cap / 4);
            *outlen = (int) ((char *) t - buf);
        }
        *stop = (int) ((const char *) s - in);
    } else if (from == VKC_TF_UTF16) {
        const uint16_t *s = (const uint16_t *) in;
        if (to == VKC_TF_UTF8) {
            uint8_t *t = (uint8_t *) buf;
            r = vkc_convertUTF16toUTF8(&s, s + len / 2, &t, (uint8_t *) buf + cap);
            *outlen = (int) ((char *) t - buf);
        } else {
            uint32_t *t = (uint32_t *) buf;
            r = convert_utf16_to_utf32(&s, s + len / 2, &t, (uint32_t *) buf + cap / 4);
            *outlen = (int) ((char *) t - buf);
        }
        *stop = (int) ((const char *) s - in);
    } else if (from == VKC_TF_UTF32) {
        const uint32_t *s = (const uint32_t *) in;
        if (to == VKC_TF_UTF8) {
            uint8_t *t = (uint8_t *) buf;
            r = convert_utf32_to_utf8(&s, s + len / 4, &t, (uint8_t *) buf + cap);
            *outlen = (int) ((char *) t - buf);
        } else {
            uint16_t *t = (uint16_t *) buf;
            r = convert_utf32_to_utf16(&s, s + len / 4, &t, (uint16_t *) buf + cap / 2);
            *outlen = (int) ((char *) t - buf);
        }
        *stop = (int) ((const char *) s - in);
    }
    return r;
}

/* Each byte becomes one unit of the target (ISO 8859-1). */
static int inflate_bytes(const char *in, int len, int to, char *buf)
{
    // Each byte value is taken as its own code point, so 0xE9 becomes the unit 0x00E9; the
    // returned length counts two or four bytes per input byte.
    for (int i = 0; i < len; i++) {
        unsigned v = (unsigned char) in[i];
        if (to == VKC_TF_UTF32)
            st32(buf + 4 * i, v);
        else if (to == VKC_TF_UTF16)
            st16(buf + 2 * i, (uint16_t) v);
        else
            put_utf8((uint8_t *) buf, v, 1);
    }
    return len * (to == VKC_TF_UTF32 ? 4 : 2);
}

/* Step 12. */
static int cv_utf_step(cvstate *st)
{
    // Chooses the UTF form to reach. For byte output, UTF-8 goes to UTF-16 so step 14 can reduce
    // it, while other formats stay. A fixed byte order that differs from the current format goes
    // to host-order UTF-16, which step 16 reorders; UTF-8 asked as UTF-16BE targets UTF-16. Any
    // other output format is the target itself. Non-UTF formats on either side leave the text
    // alone.
    int target;
    if (st->outformat == VKC_TF_BYTES)
        target = st->fmt == VKC_TF_UTF8 ? VKC_TF_UTF16 : st->fmt;
    else if ((st->outformat == VKC_TF_UTF16BE || st->outformat == VKC_TF_UTF16LE) &&
             st->outformat != st->fmt)
        target = VKC_TF_UTF16;
    else
        target = st->outformat;
    if (target == st->fmt) return 0;
    if (!((st->fmt == VKC_TF_UTF8 || st->fmt == VKC_TF_UTF16 || st->fmt == VKC_TF_UTF32) &&
          (target == VKC_TF_UTF8 || target == VKC_TF_UTF16 || target == VKC_TF_UTF32)))
        return 0;
    if (st->logon) vkc_logg(st->core, "\t\t\t%s -> %s conversion\n", fmtname(st->fmt), fmtname(target));

    // Four bytes per input byte bound every pair, the worst being UTF-8 to UTF-32 at one code
    // point per byte. The extra four bytes past cap hold the zero terminator.
    size_t cap = checked_size(st, 4, 4);
    st->aux = (char *) cv_alloc(st, cap + 4);
    int outlen, stop;
    int r = utf_convert(st->text, st->len, st->fmt, target, st->aux, cap, &outlen, &stop);
    if (r == VKC_UTF_OK) {
        memset(st->aux + outlen, 0, 4);
        cv_take_aux(st, outlen, cap + 4);
        st->fmt = target;
        return 0;
    }
    if (st->logon) vkc_logg(st->core, "\t\t\tUTF conversion error %d\n", r);
    // A full target is reported as message 1502, and illegal UTF-16 or UTF-32 as message 1504 with
    // its width; only illegal UTF-8 reaches the fallbacks below.
    if (r == VKC_UTF_TARGET_EXHAUSTED) {
        vkc_set_errmsg(st->core, 1502, NULL, NULL, NULL, NULL);
        return 1502;
    }
    if (st->fmt != VKC_TF_UTF8) {
        vkc_set_errmsg(st->core, 1504, st->fmt == VKC_TF_UTF16 ? "16" : "32", NULL, NULL, NULL);
        return 1504;
    }
    // The message names the bad sequence. Without a fallback flag the conversion fails with it.
    // Otherwise it is issued as a warning and the fallbacks run: the code page trials first, then
    // inflation, which takes every byte as the code point of the same value.
    vkc_set_illegal_utf8_errmsg(st->core, st->text, st->text + stop, st->text + st->len);
    if (!(st->flags & (VKC_CONV_INFLATE | VKC_CONV_TRYCODEPAGES | VKC_CONV_TRYLATIN1))) return -1;
    vkc_warning(st->core, -1, NULL, NULL, NULL, NULL);
    int produced = 0;
    if (st->flags & (VKC_CONV_TRYCODEPAGES | VKC_CONV_TRYLATIN1)) {
        int tlen = 0;
        vkc_convert_illegal_utf8string(st->core, st->text, st->len, st->aux, &tlen, target,
                                       st->flags);
        if (tlen > 0) {
            // A code page hit turns inflation off so its result is kept.
            st->flags &= ~VKC_CONV_INFLATE;
            outlen = tlen;
            produced = 1;
        }
    }
    if (st->flags & VKC_CONV_INFLATE) {
        if (st->logon)
            vkc_logg(st->core, "\t\t\tWrong UTF-8 string will be inflated to UTF-%s\n",
                     target == VKC_TF_UTF32 ? "32" : "16");
        // UTF-8 output of inflation encodes each byte as its code point, so 0xE9 becomes C3 A9.
        if (target == VKC_TF_UTF8) {
            /* an inflated byte becomes one code point in UTF-8 */
            refsink k = {1, st->aux, 0};
            for (int i = 0; i < st->len; i++) sink_cp8(&k, (unsigned char) st->text[i]);
            outlen = (int) k.pos;
        } else {
            outlen = inflate_bytes(st->text, st->len, target, st->aux);
        }
        produced = 1;
    }
    // Neither fallback produced text, so the conversion fails with -1.
    if (!produced) return -1;
    memset(st->aux + outlen, 0, 4);
    cv_take_aux(st, outlen, cap + 4);
    st->fmt = target;
    return 0;
}

/* Step 13. */
static int cv_check_utf8(cvstate *st)
{
    // Runs only when the text entered step 12 as UTF-8 and stayed UTF-8. Empty text passes, since
    // the length -1 makes the check return at once. Illegal text fails with -1 and message 1507
    // unless a fallback flag is set. VKC_CONV_TRYLATIN1 relabels the text as VKC_TF_BYTES, so its
    // bytes leave unchanged. Otherwise the code page trials run, with only the Latin-1 trial when
    // just inflation was asked, and their UTF-8 result replaces the text.
    if (vkc_islegal_utf8string_ext(st->core, st->text, st->len > 0 ? st->len : -1, NULL, 1))
        return 0;
    int f = st->flags;
    if (!(f & (VKC_CONV_INFLATE | VKC_CONV_TRYCODEPAGES | VKC_CONV_TRYLATIN1))) return -1;
    if (f & VKC_CONV_TRYLATIN1) {
        st->fmt = VKC_TF_BYTES;
        return 0;
    }
    int trialflags = f;
    if (!(f & VKC_CONV_TRYCODEPAGES)) trialflags |= VKC_CONV_TRYLATIN1;
    size_t cap = checked_size(st, 4, 4);
    // vkc_convert_illegal_utf8string uses its output as UTF-16 scratch of 4 * length + 4 bytes,
    // which cap + 4 covers.
    st->aux = (char *) cv_alloc(st, cap + 4);
    int tlen = 0;
    vkc_convert_illegal_utf8string(st->core, st->text, st->len, st->aux, &tlen, VKC_TF_UTF8,
                                   trialflags);
    if (tlen <= 0) return -1;
    memset(st->aux + tlen, 0, 4);
    cv_take_aux(st, tlen, cap + 4);
    return 0;
}

/* Step 14. */
static int cv_reduce(cvstate *st)
{
    // A leading 0xFEFF unit is taken as a mark and dropped. Each unit maps through outenc when
    // given, with zero passing unchanged; without outenc it keeps its own value. The first value
    // outside 0–0xFF abandons the reduction and leaves UTF-16. Units 0041 0042 become the bytes
    // "AB"; a unit 20AC the encoding lacks keeps the whole text UTF-16.
    int n = st->len / 2, start = 0;
    cv_logg(st, "\t\t\ttry to reduce UTF-16 to bytes\n");
    if (n > 0 && ld16(st->text) == 0xFEFF) start = 1;
    size_t cap = (size_t) (n - start) + 4;
    st->aux = (char *) cv_alloc(st, cap);
    int pol = policy_of(st->cb);
    for (int i = start; i < n; i++) {
        int u = ld16(st->text + 2 * i);
        int v = u;
        if (st->outenc != NULL && u != 0) {
            v = vkc_get_encoding_bytecode(st->core, (vkc_encoding_vector *) st->outenc, u);
            if (v < 0) {
                // Failure on an unmappable character is reserved for byte output under the error
                // policy (message 1554); with VKC_CONV_TRY8BIT alone the text simply stays
                // Unicode.
                if (st->outformat == VKC_TF_BYTES && pol == VKC_POLICY_ERROR) {
                    char buf[16];
                    if (secret_depth > 0)
                        snprintf(buf, sizeof buf, SECRET_PARM);
                    else
                        snprintf(buf, sizeof buf, "%04X", u);
                    vkc_set_errmsg(st->core, 1554, buf,
                                   st->outenc->name != NULL ? st->outenc->name : "", NULL, NULL);
                    return 1554;
                }
                // The replacement is itself mapped; if the encoding lacks it too, its raw value is
                // used and forces UTF-16 when above 0xFF.
                if (pol == VKC_POLICY_REPLACE) {
                    st->cb->replaced++;
                    int r = vkc_get_encoding_bytecode(st->core, (vkc_encoding_vector *) st->outenc,
                                                      st->cb->replacement);
                    v = r >= 0 ? r : st->cb->replacement;
                } else {
                    /* A character the encoding lacks keeps the text Unicode:
                     * a 0 byte here would cut a file name short. */
                    v = 0x100;
                }
            }
        }
        if (v < 0 || v > 0xFF) {
            cv_release(st->core, st->flags, st->aux);
            st->aux = NULL;
            return 0;
        }
        st->aux[i - start] = (char) v;
    }
    cv_take_aux(st, n - start, cap);
    st->fmt = VKC_TF_BYTES;
    return 0;
}

/* Rewrites the text with a mark (add) or without it (drop). */
static void cv_set_mark(cvstate *st, const char *mark, int marklen, int has, int add, int drop)
{
    // Adds the mark only when add is set and the text lacks it. Drops it only when drop is set and
    // the text has it. Otherwise the text is copied. The result is always a fresh owned buffer
    // with zero padding from cv_alloc.
    size_t cap = checked_size(st, 1, (size_t) marklen + 4);
    st->aux = (char *) cv_alloc(st, cap);
    int len;
    if (add && !has) {
        memcpy(st->aux, mark, (size_t) marklen);
        memcpy(st->aux + marklen, st->text, (size_t) st->len);
        len = st->len + marklen;
    } else if (drop && has) {
        memcpy(st->aux, st->text + marklen, (size_t) (st->len - marklen));
        len = st->len - marklen;
    } else {
        memcpy(st->aux, st->text, (size_t) st->len);
        len = st->len;
    }
    cv_take_aux(st, len, cap);
}

/* Step 15. */
static void cv_utf8_bom(cvstate *st)
{
    // With VKC_CONV_TRY7BIT, a text whose bytes after any mark are all below 0x80 becomes
    // VKC_TF_BYTES and drops the mark. Otherwise VKC_CONV_AUTOBOM keeps an existing mark, and
    // WITHBOM beats NOBOM when both are set. The text is rewritten when it is still the caller's
    // or a mark flag remains.
    static const char bom[3] = {'\xEF', '\xBB', '\xBF'};
    int v = st->len >= 3 && memcmp(st->text, bom, 3) == 0;
    int f = st->flags;
    int ascii = 0;
    if (f & VKC_CONV_TRY7BIT) {
        cv_logg(st, "\t\t\ttry to reduce UTF-8 to 7-bit\n");
        ascii = 1;
        for (int i = v ? 3 : 0; i < st->len; i++)
            if ((unsigned char) st->text[i] >= 0x80) {
                ascii = 0;
                break;
            }
    }
    if (ascii) {
        f &= ~VKC_CONV_WITHBOM;
        f |= VKC_CONV_NOBOM;
        st->fmt = VKC_TF_BYTES;
    } else if (v && (f & VKC_CONV_AUTOBOM)) {
        f &= ~VKC_CONV_NOBOM;
        f |= VKC_CONV_WITHBOM;
    } else if ((f & VKC_CONV_WITHBOM) && (f & VKC_CONV_NOBOM)) {
        f &= ~VKC_CONV_NOBOM;
    }
    st->flags = f;
    if (st->own == NULL || (f & (VKC_CONV_WITHBOM | VKC_CONV_NOBOM)))
        cv_set_mark(st, bom, 3, v, (f & VKC_CONV_WITHBOM) != 0, (f & VKC_CONV_NOBOM) != 0);
}

/* Step 16. */
static void cv_utf16_bom(cvstate *st)
{
    // Detects a mark in either byte order and resolves the flags like cv_utf8_bom, without the
    // 7-bit test. cv_set_mark writes an FF FE mark, overwritten with FE FF at the end when the
    // text became big-endian. The swap for big-endian output starts after the mark, so the mark is
    // set after swapping, not swapped with the text.
    const unsigned char *t = (const unsigned char *) st->text;
    int u = st->len >= 2 && ((t[0] == 0xFE && t[1] == 0xFF) || (t[0] == 0xFF && t[1] == 0xFE));
    int f = st->flags;
    if (u && (f & VKC_CONV_AUTOBOM)) {
        f &= ~VKC_CONV_NOBOM;
        f |= VKC_CONV_WITHBOM;
    } else if ((f & VKC_CONV_WITHBOM) && (f & VKC_CONV_NOBOM)) {
        f &= ~VKC_CONV_NOBOM;
    }
    st->flags = f;
    int copied = 0;
    if (st->own == NULL || st->outformat == VKC_TF_UTF16BE || st->outformat == VKC_TF_UTF16LE ||
        (f & (VKC_CONV_WITHBOM | VKC_CONV_NOBOM))) {
        cv_set_mark(st, "\xFF\xFE", 2, u, (f & VKC_CONV_WITHBOM) != 0, (f & VKC_CONV_NOBOM) != 0);
        copied = 1;
    }
    // withmark tells whether the text now starts with a mark: either it was added, or it was there
    // and not dropped. Without a rewrite only the input's own mark can be there.
    int withmark = copied ? ((f & VKC_CONV_WITHBOM) || (u && !(f & VKC_CONV_NOBOM))) : u;
    int first = withmark ? 1 : 0;
    // Host-order UTF-16 becomes big-endian by swapping every byte pair. Little-endian output only
    // changes the label, matching step 5, which relabels UTF-16LE input without touching its
    // bytes.
    if (st->fmt == VKC_TF_UTF16 && st->outformat == VKC_TF_UTF16BE) {
        for (int i = first * 2; i + 1 < st->len; i += 2) {
            char c = st->own[i];
            st->own[i] = st->own[i + 1];
            st->own[i + 1] = c;
        }
        st->fmt = VKC_TF_UTF16BE;
    } else if (st->fmt == VKC_TF_UTF16 && st->outformat == VKC_TF_UTF16LE) {
        st->fmt = VKC_TF_UTF16LE;
    }
    if (withmark && copied) {
        if (st->fmt == VKC_TF_UTF16BE) {
            st->own[0] = (char) 0xFE;
            st->own[1] = (char) 0xFF;
        } else {
            st->own[0] = (char) 0xFF;
            st->own[1] = (char) 0xFE;
        }
    }
}

static void logg_flags(cvstate *st, int flags, const char *inname)
{
    vkc_core *core = st->core;
    vkc_logg(core, "\t\t\tparameter: format=%s, encoding=%s, codepage=%d", fmtname(st->fmt),
             inname, st->codepage);
    if (flags & VKC_CONV_BACKSLASH) vkc_logg(core, ", escapesequ");
    if (flags & VKC_CONV_CHARREF) vkc_logg(core, ", charref");
    vkc_logg(core, ", outformat=%s, outencoding=%s", fmtname(st->outformat),
             st->outenc != NULL && st->outenc->name != NULL ? st->outenc->name : "none");
    if (flags & VKC_CONV_TRY7BIT) vkc_logg(core, ", try7bit");
    if (flags & VKC_CONV_TRY8BIT) vkc_logg(core, ", try8bit");
    if (flags & VKC_CONV_WITHBOM) vkc_logg(core, ", withbom");
    if (flags & VKC_CONV_NOBOM) vkc_logg(core, ", nobom");
    if (flags & VKC_CONV_AUTOBOM) vkc_logg(core, ", autobom");
    vkc_logg(core, "\n");
}

// Word inserted into the log labels; content wins over hypertext, hypertext over name.
static const char *label_word(int flags)
{
    if (flags & VKC_CONV_CONTENT) return "text ";
    if (flags & VKC_CONV_HYPERTEXT) return "hypertext ";
    if (flags & VKC_CONV_NAME) return "name ";
    return "";
}

static int starts(const cvstate *st, const char *mark, int n)
{
    return st->len >= n && memcmp(st->text, mark, (size_t) n) == 0;
}

static int convert_worker(cvstate *st)
{
    // Runs the steps in fixed order. Each step checks the current st->fmt and flags, so a text can
    // skip most of them. A nonzero return stops the chain; it is a message number or -1, with the
    // message recorded. Changed texts always go into fresh owned buffers, so the caller's input is
    // never written.
    vkc_core *core = st->core;
    int rc;

    if (st->logon) {
        char label[64];
        snprintf(label, sizeof label, "converting %sstring", label_word(st->flags));
        vkc_logg_string(core, st->flags, label, st->fmt, st->text, st->len);
        logg_flags(st, st->flags,
                   st->inenc != NULL && st->inenc->name != NULL ? st->inenc->name : "none");
    }

    /* 2: working copy */
    if (st->len == 0) {
        // Empty input gets an owned four-byte zero buffer at once.
        st->aux = (char *) cv_alloc(st, 4);
        cv_take_aux(st, 0, 4);
    } else if (st->flags & (VKC_CONV_COPY | VKC_CONV_TMPMEM | VKC_CONV_BACKSLASH)) {
        cv_copy(st);
    }

    /* 3: formats with a decision */
    if ((st->fmt == VKC_TF_AUTO || st->fmt == VKC_TF_BYTES) && st->codepage > 0 && st->len > 0) {
        char *out = NULL;
        int outlen = 0, cp = st->codepage;
        if (!vkc_convert_byte_string(core, NULL, &cp, st->cb, st->text, st->len, &out, &outlen,
                                     st->flags & ~VKC_CONV_TMPMEM))
            return -1;
        st->aux = (char *) cv_alloc(st, (size_t) outlen + 4);
        memcpy(st->aux, out, (size_t) outlen);
        vkc_free(core, out);
        cv_take_aux(st, outlen, (size_t) outlen + 4);
        st->fmt = VKC_TF_UTF16;
    } else if (st->fmt == VKC_TF_AUTO && st->len == 0) {
        st->fmt = VKC_TF_BYTES;
    }
    // AUTO2 text without an 8-bit encoding is UTF-16 outright. Otherwise, and for BYTES2, units
    // that all lie below 0x100 are packed one byte each: 0041 0042 becomes "AB" with the length
    // halved, and the format falls back to AUTO or BYTES. Any unit above 0xFF keeps the text
    // UTF-16. An odd length fails with message 1500.
    if (st->fmt == VKC_TF_AUTO2 && !has_eightbit(st)) {
        st->fmt = VKC_TF_UTF16;
    } else if (st->fmt == VKC_TF_AUTO2 || st->fmt == VKC_TF_BYTES2) {
        cv_logg(st, "\t\t\ttry to pick low bytes\n");
        if (st->len % 2) {
            vkc_set_errmsg(core, 1500, NULL, NULL, NULL, NULL);
            return 1500;
        }
        int low = 1;
        for (int i = 0; i < st->len; i += 2)
            if (ld16(st->text + i) > 0xFF) {
                low = 0;
                break;
            }
        if (low) {
            cv_copy(st);
            for (int i = 0; i < st->len / 2; i++) st->own[i] = (char) ld16(st->own + 2 * i);
            st->len /= 2;
            // Two zero bytes re-terminate the shortened text inside the owned buffer.
            memset(st->own + st->len, 0, 2);
            st->fmt = st->fmt == VKC_TF_AUTO2 ? VKC_TF_AUTO : VKC_TF_BYTES;
        } else {
            st->fmt = VKC_TF_UTF16;
        }
    }

    /* 4: byte order marks */
    if (st->fmt == VKC_TF_UTF16) {
        // Marked UTF-16 gets the byte order the mark shows; the mark stays in the text until step
        // 16.
        if (starts(st, "\xFE\xFF", 2)) st->fmt = VKC_TF_UTF16BE;
        else if (starts(st, "\xFF\xFE", 2)) st->fmt = VKC_TF_UTF16LE;
    } else if (st->fmt == VKC_TF_AUTO) {
        // For AUTO input, escapes are substituted in byte form before the mark test, and the flag
        // is cleared so step 8 does not run again. Then a UTF-8 mark, a UTF-16 mark in either
        // order, or else the 8-bit test decides the format.
        if ((st->flags & VKC_CONV_BACKSLASH) && st->len > 0) {
            cv_logg(st, "\t\t\tbackslash substitution...\n");
            if (cv_backslash(st, VKC_TF_BYTES) < 0) return -1;
            st->flags &= ~VKC_CONV_BACKSLASH;
        }
        if (starts(st, "\xEF\xBB\xBF", 3)) st->fmt = VKC_TF_UTF8;
        else if (starts(st, "\xFE\xFF", 2)) st->fmt = VKC_TF_UTF16BE;
        else if (starts(st, "\xFF\xFE", 2)) st->fmt = VKC_TF_UTF16LE;
        else st->fmt = has_eightbit(st) ? VKC_TF_BYTES : VKC_TF_UTF16;
        if (st->logon) vkc_logg(core, "\t\t\tdetected format: %s\n", fmtname(st->fmt));
    }

    /* 5: fixed byte orders into host order */
    if ((st->fmt == VKC_TF_UTF16BE || st->fmt == VKC_TF_UTF16LE) &&
        !(st->outformat == st->fmt &&
          !(st->flags & (VKC_CONV_TRY8BIT | VKC_CONV_CHARREF | VKC_CONV_KRUXCHECK | VKC_CONV_GLYPHID)))) {
        if (st->fmt == VKC_TF_UTF16BE) {
            cv_copy(st);
            for (int i = 0; i + 1 < st->len; i += 2) {
                char c = st->own[i];
                st->own[i] = st->own[i + 1];
                st->own[i + 1] = c;
            }
        }
        st->fmt = VKC_TF_UTF16;
    }

    /* 6, 7: lengths */
    if (st->fmt == VKC_TF_UTF16 && (st->len % 2)) {
        if (st->text[st->len - 1] != 0) {
            vkc_set_errmsg(core, 1500, NULL, NULL, NULL, NULL);
            return 1500;
        }
        st->len--;
    }
    // UTF-32 needs a multiple of four bytes (message 1503). A text starting 00 00 FE FF has every
    // four-byte group reversed, the mark included. Without that mark the text is taken as it is.
    if (st->fmt == VKC_TF_UTF32 && st->len > 0) {
        if (st->len % 4) {
            vkc_set_errmsg(core, 1503, NULL, NULL, NULL, NULL);
            return 1503;
        }
        if (starts(st, "\x00\x00\xFE\xFF", 4)) {
            cv_copy(st);
            for (int i = 0; i + 3 < st->len; i += 4) {
                char *p = st->own + i, c;
                c = p[0]; p[0] = p[3]; p[3] = c;
                c = p[1]; p[1] = p[2]; p[2] = c;
            }
        }
    }

    /* 8: backslash escapes in the current format */
    if ((st->flags & VKC_CONV_BACKSLASH) && st->len > 0) {
        cv_logg(st, "\t\t\tbackslash substitution...\n");
        if (cv_backslash(st, st->fmt == VKC_TF_UTF16 ? VKC_TF_UTF16 : VKC_TF_BYTES) < 0) return -1;
    }

    /* 9: UTF-16 scan */
    if (st->fmt == VKC_TF_UTF16 &&
        (st->flags & (VKC_CONV_CHARREF | VKC_CONV_ESCSEQU | VKC_CONV_GLYPHID | VKC_CONV_KRUXCHECK))) {
        if ((rc = cv_scan_utf16(st)) != 0) return rc;
    }

    /* 10: bytes into UTF-16 */
    if (st->fmt == VKC_TF_BYTES &&
        (st->outformat != VKC_TF_BYTES || (st->flags & (VKC_CONV_CHARREF | VKC_CONV_KRUXCHECK)) ||
         st->inenc != st->outenc)) {
        if ((rc = cv_bytes_to_utf16(st)) != 0) return rc;
    }

    /* 11: references in UTF-8 */
    if (st->fmt == VKC_TF_UTF8 && (st->flags & VKC_CONV_CHARREF)) {
        if ((rc = cv_utf8_charrefs(st)) != 0) return rc;
    }

    /* 12, 13: UTF conversion and UTF-8 legality */
    int before = st->fmt;
    if ((rc = cv_utf_step(st)) != 0) return rc;
    if (before == VKC_TF_UTF8 && st->fmt == VKC_TF_UTF8) {
        if ((rc = cv_check_utf8(st)) != 0) return rc;
    }

    /* 14: reduction to bytes */
    if (st->fmt == VKC_TF_UTF16 &&
        (st->outformat == VKC_TF_BYTES || (st->flags & VKC_CONV_TRY8BIT))) {
        if ((rc = cv_reduce(st)) != 0) return rc;
    }

    /* 15, 16: byte order marks of the result */
    if (st->fmt == VKC_TF_UTF8)
        cv_utf8_bom(st);
    else if (st->fmt == VKC_TF_UTF16 || st->fmt == VKC_TF_UTF16BE || st->fmt == VKC_TF_UTF16LE)
        cv_utf16_bom(st);

    /* the result is always an owned buffer ending in four zero bytes */
    if (st->own == NULL || st->owncap < (size_t) st->len + 4) {
        size_t cap = checked_size(st, 1, 4);
        st->aux = (char *) cv_alloc(st, cap);
        memcpy(st->aux, st->text, (size_t) st->len);
        cv_take_aux(st, st->len, cap);
    } else {
        memset(st->own + st->len, 0, 4);
    }

    if (st->logon) {
        vkc_logg(core, "\t\t\toutput format: %s\n", fmtname(st->fmt));
        // Content text is logged only as label and length before conversion, and not at all after.
        if (!(st->flags & VKC_CONV_CONTENT)) {
            char label[64];
            snprintf(label, sizeof label, "converted %sstring", label_word(st->flags));
            vkc_logg_string(core, st->flags, label, st->fmt, st->text, st->len);
        }
    }
    return 0;
}

int vkc_convert_string(vkc_core *core, int informat, int codepage,
                       const vkc_encoding_vector *inencoding, vkc_char_callback *callbacks,
                       const char *input, int inlength, int *outformat,
                       const vkc_encoding_vector *outencoding, char **output, int *outlength,
                       int flags, int raise)
{
    // st lives in this frame and the worker gets only its address, so after an exception the catch
    // block sees the current own and aux. rc is volatile because it is assigned inside the try
    // block.
    cvstate st;
    volatile int rc = 0;

    memset(&st, 0, sizeof st);
    st.core = core;
    st.flags = flags;
    st.raise = raise;
    st.codepage = codepage;
    st.inenc = inencoding;
    st.outenc = outencoding;
    st.cb = callbacks;
    st.outformat = *outformat;
    // NULL input becomes empty and a negative length zero, so the worker always has a valid
    // pointer.
    st.text = input != NULL ? input : "";
    st.len = input != NULL && inlength > 0 ? inlength : 0;
    st.fmt = informat;
    // Logging starts at level 3 of the convert class and is off for passwords.
    st.logon = !(flags & VKC_CONV_PASSWORD) && vkc_logg_is_enabled(core, 3, VKC_LC_CONVERT);

    *output = NULL;
    if (outlength != NULL) *outlength = 0;
    // secret_depth is raised before the worker and lowered on both exits, so messages built
    // meanwhile hide the characters.
    if (flags & VKC_CONV_PASSWORD) secret_depth++;

    VKC_TRY(core) { rc = convert_worker(&st); }
    // An exception frees both buffers, restores the depth and passes the exception on, leaving
    // *output NULL.
    if (VKC_CATCH(core)) {
        if (flags & VKC_CONV_PASSWORD) secret_depth--;
        cv_release(core, st.flags, st.aux);
        cv_release(core, st.flags, st.own);
        vkc_rethrow(core);
    }
    if (flags & VKC_CONV_PASSWORD) secret_depth--;
    cv_release(core, st.flags, st.aux);
    // A returned failure frees the text. With raise the error recorded by the failing step is
    // rethrown; otherwise the caller gets its number or -1, with *output NULL.
    if (rc != 0) {
        cv_release(core, st.flags, st.own);
        if (raise) vkc_rethrow(core);
        return rc;
    }
    *output = st.own;
    *outformat = st.fmt;
    if (outlength != NULL) *outlength = st.len;
    return 0;
}

void vkc_convert_illegal_utf8string(vkc_core *core, const char *input, int length, char *output,
                                    int *outlength, int outformat, int flags)
{
    // Tries the code pages in vkc_codepages order under the error policy, and the first that
    // decodes every byte wins. With VKC_CONV_TRYLATIN1 only the last entry is tried, otherwise all
    // six. The winning code page's UTF-16 result is written into output, converted once more to
    // outformat and copied back. output must hold 4 * length + 4 bytes, and *outlength stays 0
    // when nothing matches.
    vkc_char_callback cb;
    int count = (flags & VKC_CONV_TRYLATIN1) ? 1 : 6;
    int first = (flags & VKC_CONV_TRYLATIN1) ? 5 : 0;
    int logon = !(flags & VKC_CONV_PASSWORD) && vkc_logg_is_enabled(core, 3, VKC_LC_CONVERT);

    *outlength = 0;
    if (logon) vkc_logg(core, "\t\t\tIllegal UTF-8 string will be tried to convert to UTF-16\n");
    vkc_init_char_callback(&cb);
    cb.policy = VKC_POLICY_ERROR;
    for (int i = first; i < first + count; i++) {
        const char *name = vkc_codepages[i];
        int cp = 0;
        int len16 = 4 * length + 4;
        char *buf16 = output;
        // The message is cleared before each trial, so a nonzero message number after a failure
        // belongs to that trial and is issued as a warning.
        vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
        if (vkc_convert_byte_string(core, name, &cp, &cb, input, length, &buf16, &len16,
                                    flags & VKC_CONV_PASSWORD)) {
            if (logon) vkc_logg(core, "\t\t\tCodepage %s matches\n", name);
            int fmt = outformat;
            char *res = NULL;
            int reslen = 0;
            // The second conversion copies its input out of output first, so output can serve as
            // both source and destination. A result larger than 4 * length + 4 bytes is dropped,
            // leaving *outlength at 0.
            int r = vkc_convert_string(core, VKC_TF_UTF16, 0, NULL, NULL, output, len16, &fmt, NULL,
                                       &res, &reslen,
                                       VKC_CONV_COPY | (flags & (VKC_CONV_TMPMEM | VKC_CONV_PASSWORD)),
                                       0);
            if (r == 0) {
                if (reslen <= 4 * length + 4) {
                    memcpy(output, res, (size_t) reslen);
                    *outlength = reslen;
                }
                cv_release(core, flags & VKC_CONV_TMPMEM, res);
                return;
            }
        }
        vkc_check_rethrow(core);
        if (vkc_get_errnum(core) != 0) vkc_warning(core, -1, NULL, NULL, NULL, NULL);
    }
}

/* ------------------------------------------------------------------ */
/* front ends                                                           */
/* ------------------------------------------------------------------ */

static void set_lastformat(vkc_core *core, int format)
{
    core->lastresultformat = format;
}

/* Copies n bytes plus a terminator of termsize zero bytes into the next
 * string of the core's ring. */
static char *to_ring(vkc_core *core, const char *data, int n, int termsize)
{
    // With n 0, as for failed conversions, the ring string consists of the terminator alone.
    static const char zeros[4] = {0, 0, 0, 0};
    vkc_bs *bs = vkc_bsrb_next(core->ring);
    if (n > 0) vkc_bs_write(bs, data, (size_t) n);
    vkc_bs_write(bs, zeros, (size_t) termsize);
    return vkc_bs_get_cptr(bs);
}

// Converts a name to an allocated UTF-8 buffer, or to bytes when it is pure ASCII
// (VKC_CONV_TRY7BIT). Input with length 0 is zero-terminated UTF-8 when it carries a UTF-8 mark or
// VKC_CONV_UTF8INPUT is set. It is UTF-16 when length is positive or the encoding is Unicode
// without a code page, and bytes otherwise. For file names, replaced characters (message 1051) and
// results over 1024 bytes (message 1069) raise after the buffer is freed.
char *vkc_convert_name_ext(vkc_core *core, const char *name, int length, int encoding, int codepage,
                           int flags)
{
    vkc_char_callback cb;
    vkc_char_callback *cbp = NULL;
    const vkc_encoding_vector *vec = NULL;
    int informat;

    if (name == NULL) return NULL;
    // The UTF-8 path copies the name with two zero bytes, dropping the mark unless
    // VKC_CONV_WITHBOM. An illegal name raises message 1507 unless VKC_CONV_NOFNCHECK is set.
    if (length == 0 && ((flags & VKC_CONV_UTF8INPUT) || strncmp(name, "\xEF\xBB\xBF", 3) == 0)) {
        if (!(flags & VKC_CONV_NOFNCHECK) && !vkc_islegal_utf8string(core, name, 0, NULL))
            vkc_rethrow(core);
        const char *s = name;
        if (!(flags & VKC_CONV_WITHBOM) && strncmp(s, "\xEF\xBB\xBF", 3) == 0) s += 3;
        size_t n = strlen(s);
        char *r = (char *) ((flags & VKC_CONV_TMPMEM)
                                ? vkc_malloc_tmp(core, n + 2, NULL, NULL, "zorv_vkc_convert_name_ext")
                                : vkc_malloc(core, n + 2, "zorv_vkc_convert_name_ext"));
        memcpy(r, s, n);
        r[n] = r[n + 1] = 0;
        return r;
    }
    /* a host code set names its code page through the handling value */
    if (encoding < -(VKC_HOST_CODEPAGE_BASE - 1) && codepage <= 0) codepage = -encoding;
    if (length > 0) {
        informat = VKC_TF_UTF16;
    } else if (encoding == VKC_ENC_UNICODE && codepage <= 0) {
        // A Unicode name without a length ends at the first zero unit, and length counts whole
        // byte pairs: "A\0B\0\0\0" gives 4.
        informat = VKC_TF_UTF16;
        length = 0;
        while (name[length] != 0 || name[length + 1] != 0) length += 2;
    } else {
        informat = VKC_TF_BYTES;
        length = (int) strlen(name);
        // Without a code page, an encoding vector gives the bytes their meaning, and a negative
        // encoding is replaced by the one "auto" names. Unmapped bytes become '?' and are counted
        // in cb.replaced for the file name check.
        if (codepage <= 0) {
            int cp = 0;
            if (encoding < 0) encoding = vkc_get_encoding(core, "auto", &cp, 1);
            vec = vkc_get_encoding_vector(core, encoding);
        }
        vkc_init_char_callback(&cb);
        cb.policy = VKC_POLICY_REPLACE;
        cb.replacement = '?';
        cbp = &cb;
    }
    int fmt = VKC_TF_UTF8;
    int cflags = (flags & ~(VKC_CONV_FILENAME | VKC_CONV_NOFNCHECK)) | VKC_CONV_TRY7BIT | VKC_CONV_NAME;
    // References and backslash escapes in names follow the core settings.
    if (core->charref) cflags |= VKC_CONV_CHARREF;
    if (core->escapesequence) cflags |= VKC_CONV_BACKSLASH;
    char *out = NULL;
    int outlen = 0;
    // Raises on failure (raise 1), so out is valid afterwards; the code page is passed only for
    // byte input.
    vkc_convert_string(core, informat, informat == VKC_TF_BYTES ? (codepage > 0 ? codepage : 0) : 0,
                       vec, cbp, name, length, &fmt, NULL, &out, &outlen, cflags, 1);
    if ((flags & VKC_CONV_FILENAME) && !(flags & VKC_CONV_NOFNCHECK)) {
        int err = 0;
        // cb holds data only when cbp points to it, that is for byte input.
        if (cbp != NULL && cb.replaced > 0) {
            vkc_set_errmsg(core, 1051, out, vkc_get_user_encoding(core, encoding, codepage), NULL,
                           NULL);
            err = 1;
        } else if (outlen > 1024) {
            vkc_set_errmsg(core, 1069, out, NULL, NULL, NULL);
            err = 1;
        }
        if (err) {
            cv_release(core, flags, out);
            vkc_rethrow(core);
        }
    }
    return out;
}

char *vkc_convert_name(vkc_core *core, const char *name, int length, int flags)
{
    return vkc_convert_name_ext(core, name, length, VKC_ENC_INVALID, 0, flags);
}

char *vkc_convert_name_param(vkc_core *core, const char *name, int length, int flags)
{
    const char *text = name;
    // When vkc_check_text_length yields 0, the text it left behind is returned as it is. Otherwise
    // the name goes into temporary memory without a mark, with VKC_CONV_UTF8INPUT under a UTF-8
    // API and VKC_CONV_UTF8RESULT otherwise.
    int n = vkc_check_text_length(core, &text, length, 32767);
    if (n == 0) return (char *) text;
    flags |= VKC_CONV_TMPMEM | VKC_CONV_NOBOM;
    flags |= core->utf8api ? VKC_CONV_UTF8INPUT : VKC_CONV_UTF8RESULT;
    return vkc_convert_name_ext(core, name, length, VKC_ENC_INVALID, 0, flags);
}

char *vkc_convert_pdfstring(vkc_core *core, const char *string, int *outlength)
{
    // A string starting FE FF is taken as big-endian UTF-16 ending at a zero unit and copied as is
    // with two zero bytes. Other strings are UTF-8 when they carry its mark and bytes in the
    // "auto" encoding otherwise. These become big-endian UTF-16 with a mark, or PDFDocEncoding
    // bytes when every character has a code there (VKC_CONV_TRY8BIT). Errors raise.
    const unsigned char *s = (const unsigned char *) string;
    int len;
    if (s[0] == 0xFE && s[1] == 0xFF) {
        len = 2;
        while (s[len] != 0 || s[len + 1] != 0) len += 2;
        char *r = (char *) vkc_malloc(core, (size_t) len + 2, "zorv_vkc_convert_pdfstring");
        memcpy(r, string, (size_t) len);
        r[len] = r[len + 1] = 0;
        if (outlength != NULL) *outlength = len;
        return r;
    }
    len = (int) strlen(string);
    int informat = VKC_TF_UTF8;
    const vkc_encoding_vector *vec = NULL;
    if (!(len >= 3 && memcmp(string, "\xEF\xBB\xBF", 3) == 0)) {
        int cp = 0;
        informat = VKC_TF_BYTES;
        vec = vkc_get_encoding_vector(core, vkc_get_encoding(core, "auto", &cp, 1));
    }
    int fmt = VKC_TF_UTF16BE;
    char *out = NULL;
    int outlen = 0;
    vkc_convert_string(core, informat, 0, vec, NULL, string, len, &fmt,
                       vkc_get_encoding_vector(core, VKC_ENC_PDFDOC), &out, &outlen,
                       VKC_CONV_TRY8BIT | VKC_CONV_WITHBOM | VKC_CONV_HYPERTEXT, 1);
    if (outlength != NULL) *outlength = outlen;
    return out;
}

char *vkc_get_pdfstring(vkc_core *core, const char *string, int length, int outformat, int flags,
                        int *outlength)
{
    const unsigned char *s = (const unsigned char *) string;
    int informat;
    const vkc_encoding_vector *vec = NULL;
    // With VKC_CONV_PDFUTF8 a UTF-16 mark decides the byte order, and anything else is UTF-8 even
    // without its mark. VKC_CONV_UTF8INPUT forces UTF-8. Otherwise a mark decides, and unmarked
    // text is PDFDocEncoding bytes. Unmappable input becomes U+FFFD, ESC-delimited spans are
    // removed from UTF-16 input, and no mark is kept.
    int ff = length >= 2 && s[0] == 0xFF && s[1] == 0xFE;
    int fe = length >= 2 && s[0] == 0xFE && s[1] == 0xFF;

    if (flags & VKC_CONV_PDFUTF8)
        informat = ff ? VKC_TF_UTF16LE : fe ? VKC_TF_UTF16BE : VKC_TF_UTF8;
    else if (flags & VKC_CONV_UTF8INPUT)
        informat = VKC_TF_UTF8;
    else if (ff)
        informat = VKC_TF_UTF16LE;
    else if (fe)
        informat = VKC_TF_UTF16BE;
    else if (length >= 3 && memcmp(string, "\xEF\xBB\xBF", 3) == 0)
        informat = VKC_TF_UTF8;
    else {
        informat = VKC_TF_BYTES;
        vec = vkc_get_encoding_vector(core, VKC_ENC_PDFDOC);
    }
    vkc_char_callback cb;
    vkc_init_char_callback(&cb);
    cb.policy = VKC_POLICY_REPLACE;
    cb.replacement = 0xFFFD;
    int fmt = outformat;
    char *out = NULL;
    int outlen = 0;
    vkc_convert_string(core, informat, 0, vec, &cb, string, length, &fmt, NULL, &out, &outlen,
                       (flags & ~(VKC_CONV_PDFUTF8 | VKC_CONV_UTF8INPUT)) | VKC_CONV_ESCSEQU |
                           VKC_CONV_NOBOM,
                       1);
    if (outlength != NULL) *outlength = outlen;
    return out;
}

int vkc_is_valid_pdftextstring(vkc_core *core, const char *string, int length)
{
    // Marked text is valid when it converts under the error policy. For UTF-16 input, unpaired
    // surrogates and refused characters make it invalid; for UTF-8 input, illegal sequences do.
    // The converted copy is only freed. Unmarked text is valid unless it contains a zero byte.
    const unsigned char *s = (const unsigned char *) string;
    if (length >= 2 && ((s[0] == 0xFF && s[1] == 0xFE) || (s[0] == 0xFE && s[1] == 0xFF) ||
                        (length >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF))) {
        int informat = s[0] == 0xEF ? VKC_TF_UTF8 : VKC_TF_UTF16;
        vkc_char_callback cb;
        vkc_init_char_callback(&cb);
        cb.policy = VKC_POLICY_ERROR;
        int fmt = VKC_TF_UTF16;
        char *out = NULL;
        if (vkc_convert_string(core, informat, 0, NULL, &cb, string, length, &fmt, NULL, &out, NULL,
                               VKC_CONV_KRUXCHECK | VKC_CONV_ESCSEQU | VKC_CONV_NOBOM, 0) != 0)
            return 0;
        vkc_free(core, out);
        return 1;
    }
    for (int i = 0; i < length; i++)
        if (s[i] == 0) return 0;
    return 1;
}

int vkc_parse_utf16format(vkc_core *core, const char *text, int *flags)
{
    // A NULL or empty format means host-order UTF-16, and a single keyword is looked up
    // case-insensitively. Otherwise the text is split at white space: "inflate" sets
    // VKC_CONV_INFLATE in *flags and the last other word decides. So "inflate utf16le" gives
    // UTF16LE with inflation, and "inflate" alone gives UTF16. Any result but the three UTF-16
    // forms raises message 1110, including unknown words and words of 64 characters or more.
    if (text == NULL || *text == 0) return VKC_TF_UTF16;
    int code = kw_code(text, vkc_textformat_keylist, 1);
    if (code == VKC_NO_KEYCODE) {
        /* words separated by white space: "inflate" and one format */
        char word[64];
        const char *p = text;
        int last = VKC_NO_KEYCODE, other = 0;
        while (*p) {
            while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
            size_t n = 0;
            while (p[n] && !(p[n] == ' ' || (p[n] >= '\t' && p[n] <= '\r'))) n++;
            if (n == 0) break;
            if (n < sizeof word) {
                memcpy(word, p, n);
                word[n] = 0;
                if (kw_equal(word, "inflate", 1)) {
                    if (flags != NULL) *flags |= VKC_CONV_INFLATE;
                } else {
                    other = 1;
                    last = kw_code(word, vkc_textformat_keylist, 1);
                }
            } else {
                other = 1;
                last = VKC_NO_KEYCODE;
            }
            p += n;
        }
        code = other ? last : VKC_TF_UTF16;
    }
    if (code != VKC_TF_UTF16 && code != VKC_TF_UTF16BE && code != VKC_TF_UTF16LE)
        vkc_error(core, 1110, "format", text, NULL, NULL);
    return code;
}

/* Common worker of the UTF functions. */
static char *utf_function(vkc_core *core, int informat, const char *text, int length, int outformat,
                          int flags, int *outlength, int termsize)
{
    // Converts with raise set, so failures do not come back here, and records the result format in
    // the core. The ring flag is hidden from the converter. It decides afterwards whether the
    // result is copied into the core's ring with termsize zero bytes, the buffer being freed, or
    // returned as allocated.
    char *out = NULL;
    int outlen = 0;
    int fmt = outformat;
    vkc_convert_string(core, informat, 0, NULL, NULL, text, length, &fmt, NULL, &out, &outlen,
                       flags & ~VKC_CONV_RING, 1);
    set_lastformat(core, fmt);
    if (outlength != NULL) *outlength = outlen;
    if (flags & VKC_CONV_RING) {
        char *r = to_ring(core, out, outlen, termsize);
        cv_release(core, flags, out);
        return r;
    }
    return out;
}

static int utf16_length(const char *s)
{
    // Byte length up to the first zero unit, tested in pairs at even offsets, so a zero byte
    // inside a unit does not end the text.
    int n = 0;
    while (s[n] != 0 || s[n + 1] != 0) n += 2;
    return n;
}

static int utf32_length(const char *s)
{
    // Same as utf16_length with four-byte units.
    int n = 0;
    while (s[n] != 0 || s[n + 1] != 0 || s[n + 2] != 0 || s[n + 3] != 0) n += 4;
    return n;
}

char *vkc_utf16_to_utf8(vkc_core *core, const char *utf16, int length, int flags, int *outlength)
{
    // A NULL string raises message 1100, and a length of 0 or less means the text ends at a zero
    // unit.
    if (utf16 == NULL) vkc_error(core, 1100, "utf16string", NULL, NULL, NULL);
    if (length <= 0) length = utf16_length(utf16);
    return utf_function(core, VKC_TF_UTF16, utf16, length, VKC_TF_UTF8, flags, outlength, 1);
}

char *vkc_utf32_to_utf8(vkc_core *core, const char *utf32, int length, int flags, int *outlength)
{
    if (utf32 == NULL) vkc_error(core, 1100, "utf32string", NULL, NULL, NULL);
    if (length <= 0) length = utf32_length(utf32);
    return utf_function(core, VKC_TF_UTF32, utf32, length, VKC_TF_UTF8, flags, outlength, 1);
}

char *vkc_utf8_to_utf16(vkc_core *core, const char *utf8, const char *format, int flags,
                        int *outlength)
{
    if (utf8 == NULL) vkc_error(core, 1100, "utf8string", NULL, NULL, NULL);
    int fmt = vkc_parse_utf16format(core, format, &flags);
    // Fixed byte orders get a mark unless VKC_CONV_NOBOM is set; host-order output gets none
    // added.
    if (fmt != VKC_TF_UTF16 && !(flags & VKC_CONV_NOBOM)) flags |= VKC_CONV_WITHBOM;
    return utf_function(core, VKC_TF_UTF8, utf8, (int) strlen(utf8), fmt, flags, outlength, 2);
}

char *vkc_utf8_to_utf32(vkc_core *core, const char *utf8, const char *format, int flags,
                        int *outlength)
{
    if (utf8 == NULL) vkc_error(core, 1100, "utf8string", NULL, NULL, NULL);
    // "inflate" is the only word read here. It turns illegal UTF-8 bytes into code points of the
    // same value instead of failing.
    if (format != NULL && kw_equal(format, "inflate", 1)) flags |= VKC_CONV_INFLATE;
    return utf_function(core, VKC_TF_UTF8, utf8, (int) strlen(utf8), VKC_TF_UTF32, flags, outlength, 4);
}

char *vkc_utf16_to_utf32(vkc_core *core, const char *utf16, int length, int flags, int *outlength)
{
    if (utf16 == NULL) vkc_error(core, 1100, "utf16string", NULL, NULL, NULL);
    if (length <= 0) length = utf16_length(utf16);
    // Only the ring flag is passed on; all other caller flags are dropped in this direction.
    return utf_function(core, VKC_TF_UTF16, utf16, length, VKC_TF_UTF32, flags & VKC_CONV_RING,
                        outlength, 4);
}

char *vkc_utf32_to_utf16(vkc_core *core, const char *utf32, int length, const char *format,
                         int flags, int *outlength)
{
    if (utf32 == NULL) vkc_error(core, 1100, "utf32string", NULL, NULL, NULL);
    if (length <= 0) length = utf32_length(utf32);
    int fmt = vkc_parse_utf16format(core, format, &flags);
    if (fmt != VKC_TF_UTF16 && !(flags & VKC_CONV_NOBOM)) flags |= VKC_CONV_WITHBOM;
    return utf_function(core, VKC_TF_UTF32, utf32, length, fmt, flags, outlength, 2);
}

const char *vkc_exit_string_api(vkc_core *core, const char *utf8)
{
    // Hands an internal UTF-8 string to the API in the core's API format. That means UTF-32 or
    // host-order UTF-16 in the ring, with illegal bytes inflated instead of failing, or else the
    // UTF-8 pointer itself. NULL becomes an empty string.
    if (utf8 == NULL) utf8 = "";
    if (core->apitextformat == VKC_TF_UTF32)
        return vkc_utf8_to_utf32(core, utf8, "inflate", VKC_CONV_RING | VKC_CONV_UTF8RESULT, NULL);
    if (core->apitextformat == VKC_TF_UTF16)
        return vkc_utf8_to_utf16(core, utf8, "inflate", VKC_CONV_RING | VKC_CONV_UTF8RESULT, NULL);
    set_lastformat(core, VKC_TF_UTF8);
    return utf8;
}

/* ---- back ends of the API text functions ---- */

static const vkc_optdef vkc_convert_to_unicode_options[] = {
    {"errorpolicy", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, vkc_errpol_keylist},
    {"outputformat", VKC_OT_KEYWORD, 0, 0, 1, 0.0, 0.0, vkc_textformat_keylist},
    {"_outputformat", VKC_OT_KEYWORD, 0, 0, 1, 0.0, 0.0, vkc_textformat_keylist},
    {"escapesequence", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"charref", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"bom", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, vkc_bom_keylist},
    {"_bom", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, vkc_bom_keylist},
    {"inflate", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"trycodepages", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL}};

const char *vkc_convert_to_unicode(vkc_core *core, const char *inputformat, const char *input,
                                   int inputlength, int *outputlength, const char *optlist,
                                   vkc_char_callback *callbacks, int policy, int *terminator)
{
    // Output defaults to UTF-8 under a UTF-8 API and to host-order UTF-16 otherwise, without a
    // mark; escapes and references default to the core settings.
    int outformat = core->utf8api ? VKC_TF_UTF8 : VKC_TF_UTF16;
    int escapesequence = core->escapesequence, charref = core->charref;
    int bom = VKC_CONV_NOBOM, inflate = 0, trycodepages = 0;
    const char *text = input;

    if (inputformat == NULL || *inputformat == 0)
        vkc_error(core, 1100, "inputformat", NULL, NULL, NULL);
    int length = vkc_check_text_length(core, &text, inputlength, 0x7FFFFFFF);

    // The underscore options set the output format and mark without checks. The public
    // outputformat option refuses (message 1414) the automatic and byte formats, anything but
    // UTF-8 under a UTF-8 API, and every format in a restricted Unicode binding. The public bom
    // option refuses all values but none in such a binding.
    if (optlist != NULL && *optlist != 0) {
        vkc_resopt *list = vkc_parse_optionlist(core, optlist, vkc_convert_to_unicode_options, 1);
        int v;
        if (vkc_get_optvalues("errorpolicy", list, &v, NULL)) policy = v;
        if (vkc_get_optvalues("_outputformat", list, &v, NULL)) {
            outformat = v;
        } else if (vkc_get_optvalues("outputformat", list, &v, NULL)) {
            int bad = v == VKC_TF_UNDEFINED || v == VKC_TF_AUTO || v == VKC_TF_AUTO2 ||
                      v == VKC_TF_BYTES || v == VKC_TF_BYTES2 ||
                      (v == VKC_TF_UTF16 && core->utf8api) ||
                      (v != VKC_TF_UTF8 && core->utf8api) ||
                      vkc_is_restricted_unicode_binding(core);
            if (bad) vkc_error(core, 1414, "outputformat", fmtname(v), NULL, NULL);
            outformat = v;
        }
        vkc_get_optvalues("escapesequence", list, &escapesequence, NULL);
        vkc_get_optvalues("charref", list, &charref, NULL);
        if (vkc_get_optvalues("_bom", list, &v, NULL)) {
            bom = v;
        } else if (vkc_get_optvalues("bom", list, &v, NULL)) {
            if (v != VKC_CONV_NOBOM && vkc_is_restricted_unicode_binding(core))
                vkc_error(core, 1414, "bom", kw_word(v, vkc_bom_keylist), NULL, NULL);
            bom = v;
        }
        vkc_get_optvalues("inflate", list, &inflate, NULL);
        vkc_get_optvalues("trycodepages", list, &trycodepages, NULL);
        vkc_cleanup_optionlist(core, list);
    }

    // Output other than UTF-8 requires an output length pointer (message 1131).
    if (outputlength == NULL && outformat != VKC_TF_UTF8)
        vkc_error(core, 1131, "outputlen", NULL, NULL, NULL);
    if (outputlength != NULL) *outputlength = 0;

    int flags = bom | VKC_CONV_COPY;
    if (escapesequence) flags |= VKC_CONV_BACKSLASH;
    if (charref) flags |= VKC_CONV_CHARREF;
    if (inflate) flags |= VKC_CONV_INFLATE;
    if (trycodepages) flags |= VKC_CONV_TRYCODEPAGES;

    // The input format keyword is matched case-sensitively. AUTO and words that name no format are
    // tried as encodings, and glyph id or builtin encodings are refused. An 8-bit encoding
    // supplies a vector, and AUTO stays AUTO so marks can still decide in step 4. A Unicode
    // encoding with a code page makes byte input for step 3.
    int informat = kw_code(inputformat, vkc_textformat_keylist, 0);
    int codepage = 0;
    const vkc_encoding_vector *vec = NULL;
    if (informat == VKC_TF_UNDEFINED || informat == VKC_TF_AUTO2 || informat == VKC_TF_BYTES)
        vkc_error(core, 1110, "inputformat", inputformat, NULL, NULL);
    if (informat == VKC_TF_AUTO || informat == VKC_NO_KEYCODE) {
        vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
        int enc = vkc_get_encoding(core, inputformat, &codepage, policy == VKC_ERRPOL_EXCEPTION);
        if (enc == VKC_ENC_GLYPHID || enc == VKC_ENC_BUILTIN)
            vkc_error(core, 1110, "inputformat", inputformat, NULL, NULL);
        if (enc >= 0) {
            vec = vkc_get_encoding_vector(core, enc);
            informat = informat == VKC_TF_AUTO ? VKC_TF_AUTO : VKC_TF_BYTES;
        } else if (enc == VKC_ENC_UNICODE && codepage > 0) {
            informat = VKC_TF_BYTES;
        } else {
            // An unknown encoding yields an empty ring string under the return policy. Otherwise a
            // message left by vkc_get_encoding is rethrown, or message 1566 is raised.
            if (policy == VKC_ERRPOL_RETURN) return to_ring(core, NULL, 0, 4);
            if (vkc_get_errnum(core) != 0) vkc_rethrow(core);
            vkc_error(core, 1566, inputformat, NULL, NULL, NULL);
        }
    }
    // The callback record follows the error policy: exception means the error policy, return means
    // replacement.
    if (callbacks != NULL)
        callbacks->policy = policy == VKC_ERRPOL_EXCEPTION ? VKC_POLICY_ERROR : VKC_POLICY_REPLACE;

    char *out = NULL;
    int outlen = 0;
    int fmt = outformat;
    int rc = vkc_convert_string(core, informat, codepage, vec, callbacks, text, length, &fmt, NULL,
                                &out, &outlen, flags, policy == VKC_ERRPOL_EXCEPTION);
    // Reached only under the return policy: a failed conversion gives an empty ring string with
    // *outputlength left at 0.
    if (rc != 0) return to_ring(core, NULL, 0, 4);

    set_lastformat(core, fmt);
    // The terminator matches the result's unit size: 2 bytes for any UTF-16, 4 for UTF-32, 1 for
    // UTF-8 and bytes; *terminator reports it.
    int termsize = (fmt == VKC_TF_UTF16 || fmt == VKC_TF_UTF16BE || fmt == VKC_TF_UTF16LE) ? 2
                   : fmt == VKC_TF_UTF32                                                   ? 4
                                                                                           : 1;
    if (terminator != NULL) *terminator = termsize;
    if (outputlength != NULL) *outputlength = outlen;
    char *r = to_ring(core, out, outlen, termsize);
    vkc_free(core, out);
    return r;
}

const char *vkc_deflate_unicode(vkc_core *core, const void *units, int length, int unitsize,
                                int *first_bad)
{
    // Narrows 16- or 32-bit host-order units to one byte each into the ring. A unit size of 0, a
    // negative count or a NULL pointer with units gives an empty string. An unknown unit size
    // raises message 1106.
    int count;
    const char *p = (const char *) units;

    /* Only sizes whose units can be read within the host's buffer. */
    if (unitsize == 2)
        count = length / 2;
    else if (unitsize == 4)
        count = length / 4;
    else if (unitsize == -1)
        count = -length;
    else if (unitsize == 0)
        count = 0;
    else {
        char buf[16];
        snprintf(buf, sizeof buf, "%d", unitsize);
        vkc_error(core, 1106, "unitsize", buf, NULL, NULL);
    }
    if (count < 0 || (count > 0 && p == NULL)) count = 0;
    if (first_bad != NULL) *first_bad = 0;
    char *tmp = (char *) vkc_malloc(core, (size_t) count + 1, "zorv_vkc_deflate_unicode");
    // The first unit above 255 aborts: NULL comes back with that value in *first_bad, so units
    // 0041 0142 give NULL and 0x142. On success *first_bad is 0.
    for (int i = 0; i < count; i++) {
        uint32_t v = unitsize == 2 ? ld16(p + 2 * i) : ld32(p + 4 * i);
        if (v > 255) {
            vkc_free(core, tmp);
            if (first_bad != NULL) *first_bad = (int) v;
            return NULL;
        }
        tmp[i] = (char) v;
    }
    char *r = to_ring(core, tmp, count, 1);
    vkc_free(core, tmp);
    return r;
}
