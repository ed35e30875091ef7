/* Token scanner for PostScript-like text in memory, used for CMap data.
 * Malformed input never raises: bad digits, hexadecimal digits and radixes
 * are warnings, structural faults come back as the error token.  Owns the
 * scanner record and its byte string; calls the core memory and warnings. */
#define VKC_UNIT "vkx_scan"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include "vkc.h"

// Scanner state: pos walks from start toward end over the caller's bytes and is never moved past
// end. The fields token, tokpos, ival, rval and sval describe only the most recent token, and each
// vkc_scn_ntok call overwrites them.
struct vkc_scn_s {
    vkc_core *core;
    // start is kept only so that vkc_scn_ntok can turn pos into the token offset stored in tokpos.
    const unsigned char *start;
    const unsigned char *pos;
    const unsigned char *end;
    // Keyword table searched in order by scan_word; only its first nkeys rows are read.
    const vkc_keylist *keys;
    int nkeys;
    int64_t tokpos;
    int token;
    int ival;
    double rval;
    // Byte buffer shared by string, name and word tokens, emptied at the start of each of them;
    // vkc_scn_delete releases its heap memory.
    vkc_bs sval;
};

static int is_white(int c)
{
    // A zero byte counts as whitespace, so NUL bytes between tokens are skipped like blanks.
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

static int is_delim(int c)
{
    // These bytes end a name in scan_name, together with whitespace.
    return c == '%' || c == '(' || c == ')' || c == '/' || c == '<' || c == '>' || c == '[' ||
           c == ']' || c == '{' || c == '}';
}

static int is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
static int is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns 0 to 15, or -1 for a non-hex byte. scan_number also uses it for radix digits and rejects
// values at or above the radix, so "8#9" stops at the 9.
static int hexval(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static void warn_char(vkc_scn *s, int num, int c)
{
    char buf[8];
    // Formats the byte as "x" followed by two uppercase hex digits, so 0x7A gives "x7A"; the
    // 8-byte buffer holds those three characters and the terminator.
    snprintf(buf, sizeof buf, "x%02X", (unsigned)(c & 0xFF));
    vkc_warning(s->core, num, buf, 0, 0, 0);
}

vkc_scn *vkc_scn_new(vkc_core *core, const char *text, size_t length, const vkc_keylist *keys,
                     int nkeys)
{
    // vkc_calloc zero-fills the record, so ival, rval and every field not set below start at zero.
    vkc_scn *s = (vkc_scn *)vkc_calloc(core, sizeof(vkc_scn), "zorv_vkc_scn_new");
    s->core = core;
    // The text is not copied; the scanner reads it in place through start, pos and end.
    s->start = (const unsigned char *)text;
    s->pos = s->start;
    s->end = s->start + length;
    s->keys = keys;
    // A NULL table forces a count of zero, so scan_word's search loop never indexes a NULL
    // pointer.
    s->nkeys = keys ? nkeys : 0;
    s->tokpos = 0;
    s->token = 0;
    // The embedded string is booted rather than created, so it takes no header from the string
    // pool and starts with logging off.
    vkc_bs_boot(core, &s->sval);
    return s;
}

void vkc_scn_delete(vkc_scn *s)
{
    if (s == NULL) return;
    // Only the heap buffer of sval is released; the scanned text belongs to the caller and is left
    // alone.
    vkc_bs_shutdown(&s->sval);
    vkc_free(s->core, s);
}

int vkc_scn_ctok(vkc_scn *s) { return s->token; }
int64_t vkc_scn_cpos(vkc_scn *s) { return s->tokpos; }
int vkc_scn_ival(vkc_scn *s) { return s->ival; }
double vkc_scn_rval(vkc_scn *s) { return s->rval; }
// The pointer lies in sval's buffer, which the next string, name or word token overwrites.
const char *vkc_scn_sval(vkc_scn *s) { return vkc_bs_get_cptr(&s->sval); }

static int settok(vkc_scn *s, int tok)
{
    s->token = tok;
    return tok;
}

/* Adds a digit to the integer being read; an overflow of the int range
 * marks the number as unusable but the digits are still consumed. */
static void accum(int64_t *v, int base, int digit, int *overflow)
{
    if (*overflow) return;
    // The product stays within int64_t: v is at most INT_MAX and base at most 16. For example,
    // "2147483648" pushes n past INT_MAX and sets the overflow flag.
    int64_t n = *v * base + digit;
    if (n > INT_MAX || n < INT_MIN) {
        *overflow = 1;
        return;
    }
    *v = n;
}

// Entered with the first byte already taken (a sign, '.', or a digit). Reads an optional sign,
// integer digits, and then either a "radix#digits" part or a fraction. Returns INT, REAL, EOF or
// ERROR and leaves pos just after the number.
static int scan_number(vkc_scn *s, int c)
{
    const unsigned char *end = s->end;
    // pushback means the byte that stopped the digit loop belongs to the next token and must be
    // returned to the input. ended means the input ran out, so no byte was over-read.
    int sign = 0, ended = 0, overflow = 0, pushback = 1;
    int64_t v = 0;
    s->ival = 0;
    s->rval = 0;

    if (c == '+' || c == '-') {
        sign = c;
        // A lone '+' or '-' at the very end of the input gives EOF, not a number.
        if (s->pos >= end) return settok(s, VKC_SCN_EOF);
        c = *s->pos++;
    }

    // A number that starts with '.' skips the integer part and goes straight to the fraction with
    // v at 0.
    int leading = (c == '.');
    if (!leading) {
        // A non-digit here, for example right after a sign, only gives a warning; the byte is
        // still folded in as a digit value.
        if (!is_digit(c)) warn_char(s, 1936, c);
        accum(&v, 10, c - '0', &overflow);
        for (;;) {
            if (s->pos >= end) { ended = 1; break; }
            c = *s->pos++;
            if (!is_digit(c)) break;
            accum(&v, 10, c - '0', &overflow);
        }
        // Radix form: "16#FF" makes the radix 16 and gives the integer 255. An overflowed radix
        // becomes 0 and is refused like any other radix.
        if (!ended && c == '#') {
            int64_t radix = overflow ? 0 : v;
            v = 0;
            if (radix == 8 || radix == 10 || radix == 16) {
                for (;;) {
                    if (s->pos >= end) { ended = 1; break; }
                    c = *s->pos++;
                    int d = hexval(c);
                    // The first byte that is not a digit of the radix ends the value. For "8#78",
                    // 7 is read and the '8' is pushed back, giving 7.
                    if (d < 0 || d >= radix) break;
                    accum(&v, (int)radix, d, &overflow);
                }
            } else {
                // Refused radix, for example "2#101": a warning carries the radix text and the
                // result is the integer 0. The digits after the '#' are scanned again as the next
                // token.
                char buf[32];
                snprintf(buf, sizeof buf, "%lld", (long long)radix);
                vkc_warning(s->core, 1938, buf, 0, 0, 0);
                overflow = 0;
                pushback = 0; /* nothing was read behind the '#' */
            }
        } else if (!ended && c == '.') {
            if (s->pos >= end) {
                /* "5." at the end: the integer 5 */
                ended = 1;
            } else {
                c = *s->pos++;
                // A digit after the '.' continues as a real number, with v holding the integer
                // part and c the first fraction digit.
                if (is_digit(c)) goto fraction;
            }
        }
        /* integer */
        if (pushback && !ended) s->pos--;
        // An integer part outside the int range makes the whole number the error token, after all
        // of its digits have been consumed.
        if (overflow) return settok(s, VKC_SCN_ERROR);
        s->ival = (int)(sign == '-' ? -v : v);
        s->rval = s->ival;
        return settok(s, VKC_SCN_INT);
    }

    /* leading '.' */
    if (s->pos >= end) return settok(s, VKC_SCN_EOF);
    c = *s->pos++;
    if (!is_digit(c)) warn_char(s, 1936, c);

fraction : {
    // Each fraction digit is scaled by 0.1, 0.01 and so on. For "3.25": r is 3, then 3 + 0.2, then
    // 3.2 + 0.05, which is 3.25 up to binary rounding.
    double r = (double)v, scale = 0.1;
    r += (c - '0') * scale;
    for (;;) {
        if (s->pos >= end) { ended = 1; break; }
        c = *s->pos++;
        if (!is_digit(c)) break;
        scale /= 10;
        r += (c - '0') * scale;
    }
    if (!ended) s->pos--;
    if (overflow) return settok(s, VKC_SCN_ERROR);
    // ival keeps the unsigned integer part, while rval carries the sign: "-3.5" gives ival 3 and
    // rval -3.5.
    s->ival = (int)v;
    s->rval = sign == '-' ? -r : r;
    return settok(s, VKC_SCN_REAL);
}
}

// Entered after '('. Collects bytes until the matching ')'; nested parentheses are kept in the
// value. If the input ends before the outer ')', the result is the error token.
static int scan_literal(vkc_scn *s)
{
    const unsigned char *end = s->end;
    int depth = 1;
    vkc_bs_shorten(&s->sval, 0);
    for (;;) {
        if (s->pos >= end) return settok(s, VKC_SCN_ERROR);
        int c = *s->pos++;
        if (c == '(') {
            depth++;
            vkc_bs_putc(&s->sval, c);
        } else if (c == ')') {
            // Only the ')' that brings depth back to 0 ends the string, and it is not stored.
            if (--depth == 0) break;
            vkc_bs_putc(&s->sval, c);
        } else if (c == '\\') {
            if (s->pos >= end) return settok(s, VKC_SCN_ERROR);
            c = *s->pos++;
            // Octal escapes take up to three digits: "\101" stores 65. The value is cut to one
            // byte, so "\777" stores 255.
            if (c >= '0' && c <= '7') {
                int v = c - '0';
                for (int i = 0; i < 2; i++) {
                    // If the input ends right after one or two octal digits, the result is the
                    // error token, not a shortened escape.
                    if (s->pos >= end) return settok(s, VKC_SCN_ERROR);
                    if (*s->pos < '0' || *s->pos > '7') break;
                    v = v * 8 + (*s->pos++ - '0');
                }
                vkc_bs_putc(&s->sval, v & 0xFF);
            } else {
                // Escapes \b, \f, \n, \r and \t map to control bytes. Any other escaped byte, such
                // as "\(" or "\\", is stored as itself.
                switch (c) {
                case 'b': c = 8; break;
                case 'f': c = 12; break;
                case 'n': c = 10; break;
                case 'r': c = 13; break;
                case 't': c = 9; break;
                default: break;
                }
                vkc_bs_putc(&s->sval, c);
            }
        } else {
            vkc_bs_putc(&s->sval, c);
        }
    }
    // ival gives the byte length, because the string may contain zero bytes.
    s->ival = (int)s->sval.len;
    return settok(s, VKC_SCN_STRING);
}

// Entered after '/'. The byte right after the slash is always taken, even when it is a delimiter;
// the name then runs until whitespace or a delimiter, which is left unread.
static int scan_name(vkc_scn *s)
{
    const unsigned char *end = s->end;
    vkc_bs_shorten(&s->sval, 0);
    // A '/' at the end of the input gives EOF, with sval set to the single byte 0xFF and ival 1.
    if (s->pos >= end) {
        vkc_bs_putc(&s->sval, 0xFF);
        s->ival = 1;
        return settok(s, VKC_SCN_EOF);
    }
    vkc_bs_putc(&s->sval, *s->pos++);
    for (;;) {
        // A name that runs to the end of the input is reported as EOF, although sval and ival
        // still hold its bytes.
        if (s->pos >= end) {
            s->ival = (int)s->sval.len;
            return settok(s, VKC_SCN_EOF);
        }
        int c = *s->pos++;
        if (is_white(c) || is_delim(c)) {
            s->pos--;
            break;
        }
        vkc_bs_putc(&s->sval, c);
    }
    s->ival = (int)s->sval.len;
    return settok(s, VKC_SCN_NAME);
}

// Entered after a single '<'. Pairs of hex digits become bytes until '>'. An odd final digit is
// padded with zero: "<ABC>" gives AB C0. Bad digits warn and count as 0.
static int scan_hex(vkc_scn *s)
{
    const unsigned char *end = s->end;
    vkc_bs_shorten(&s->sval, 0);
    for (;;) {
        int hi, lo, c;
        // If the input ends where a pair could start, the result is EOF; if it ends in the middle
        // of a pair, the result is the error token.
        if (s->pos >= end) return settok(s, VKC_SCN_EOF);
        c = *s->pos++;
        // This is tested before is_white, which treats NUL as whitespace, so a zero byte warns
        // here instead of being skipped.
        if (c == 0) {
            warn_char(s, 1937, 0);
            hi = 0;
        } else if (is_white(c)) {
            continue;
        } else if (c == '>') {
            break;
        } else if ((hi = hexval(c)) < 0) {
            warn_char(s, 1937, c);
            hi = 0;
        }
        if (s->pos >= end) return settok(s, VKC_SCN_ERROR);
        c = *s->pos++;
        // Whitespace is skipped only between pairs, never inside one. "<A B>" warns on the blank
        // and yields A0 B0.
        if ((lo = hexval(c)) >= 0) {
            vkc_bs_putc(&s->sval, hi * 16 + lo);
        } else if (c == '>') {
            vkc_bs_putc(&s->sval, hi * 16);
            break;
        } else {
            warn_char(s, 1937, c);
            vkc_bs_putc(&s->sval, hi * 16);
        }
    }
    s->ival = (int)s->sval.len;
    return settok(s, VKC_SCN_STRING);
}

// Starts with a letter or a quote byte; only letters and '*' continue the word, so "abc1" gives
// the word "abc" followed by the number 1.
static int scan_word(vkc_scn *s, int c)
{
    const unsigned char *end = s->end;
    int ended = 0;
    vkc_bs_shorten(&s->sval, 0);
    vkc_bs_putc(&s->sval, c);
    for (;;) {
        if (s->pos >= end) { ended = 1; break; }
        c = *s->pos++;
        if (!is_letter(c) && c != '*') {
            s->pos--;
            break;
        }
        vkc_bs_putc(&s->sval, c);
    }
    s->ival = (int)s->sval.len;
    const char *w = vkc_bs_get_cptr(&s->sval);
    // Exact, case-sensitive match; the first matching row wins and rows with a NULL word are
    // passed over. A keyword is returned even when the input ended right after it.
    for (int i = 0; i < s->nkeys; i++) {
        if (s->keys[i].word != NULL && strcmp(s->keys[i].word, w) == 0)
            return settok(s, s->keys[i].code);
    }
    return settok(s, ended ? VKC_SCN_EOF : VKC_SCN_WORD);
}

int vkc_scn_ntok(vkc_scn *s)
{
    const unsigned char *end = s->end;
    int c;
    for (;;) {
        // Skips whitespace and '%' comments until a token starts, or returns EOF if the input is
        // exhausted first.
        if (s->pos >= end) return settok(s, VKC_SCN_EOF);
        c = *s->pos++;
        if (is_white(c)) continue;
        // A comment runs up to and including the next LF, CR or 0x85 byte, or to the end of the
        // input.
        if (c == '%') {
            while (s->pos < end) {
                int d = *s->pos++;
                if (d == '\n' || d == '\r' || d == 0x85) break;
            }
            continue;
        }
        break;
    }
    // One-based offset of the token's first byte, so a token at the very start of the text gets 1.
    s->tokpos = (int64_t)(s->pos - 1 - s->start) + 1;

    // A sign or a '.' always starts a number, so "-abc" is scanned as a number and never as a
    // word.
    if (c == '+' || c == '-' || c == '.' || is_digit(c)) return scan_number(s, c);
    switch (c) {
    case '(': return scan_literal(s);
    case '/': return scan_name(s);
    // "<<" opens a dictionary and any other '<' starts a hex string; a '<' that is the last byte
    // of the input gives EOF.
    case '<':
        if (s->pos >= end) return settok(s, VKC_SCN_EOF);
        if (*s->pos == '<') {
            s->pos++;
            return settok(s, VKC_SCN_DICTBEGIN);
        }
        return scan_hex(s);
    case '>':
        if (s->pos < end && *s->pos == '>') {
            s->pos++;
            return settok(s, VKC_SCN_DICTEND);
        }
        // A single '>' outside a hex string is the error token.
        return settok(s, VKC_SCN_ERROR);
    case '[': return settok(s, VKC_SCN_LBRACKET);
    case ']': return settok(s, VKC_SCN_RBRACKET);
    case '{': return settok(s, VKC_SCN_LBRACE);
    case '}': return settok(s, VKC_SCN_RBRACE);
    default: break;
    }
    // Any other byte, such as ')' or '\', is consumed and reported as the error token.
    if (is_letter(c) || c == '"' || c == '\'') return scan_word(s, c);
    return settok(s, VKC_SCN_ERROR);
}
