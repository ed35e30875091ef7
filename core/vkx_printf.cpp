/* The library's own formatted printing: C conversions plus %a %q %T %P, a
 * PDF number mode, buffer destinations (raising or truncating on overflow)
 * and file destinations through a staging area.  Owns nothing beyond one
 * call's output state.  Calls the core spine (errors, temporary memory), the
 * character classes, the C numeric locale and string printers of vkx_string,
 * the logging unit's string rendering (%T, %P) and file objects. */
#define VKC_UNIT "vkx_printf"

#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vkx_core.h"
#include "vkx_ctype.h"
#include "vkx_file.h"
#include "vkx_logg.h"
#include "vkx_printf.h"
#include "vkx_string.h"

#define VKC_STAGE_SIZE 1024
#define VKC_PDF_MAXPREC 12
#define VKC_FLOAT_MAXPREC 400 /* digits asked of the C library; more are zeros */

static const char vkc_digits[] = "0123456789ABCDEF";

static const double vkc_pow10[VKC_PDF_MAXPREC + 1] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};

/* Output state of one formatting call.  Pieces go straight into a buffer
 * destination (each piece checked against the room left) or through the
 * staging area to a file.  Putting never raises: an overflow in raise mode
 * is noted and raised by the engine once nothing is left to clean up. */
typedef struct {
    // The core supplies error raising, temporary memory and the roundfloat, kqzrun, compatibility,
    // precision and sigdigits settings that the conversions read.
    vkc_core *core;
    // Either VKC_BOUND_RAISE or VKC_BOUND_TRUNCATE after the engine normalises it; only consulted
    // for a buffer destination.
    int bound;
    // Buffer destination; NULL (with size 0) whenever fp is set, so exactly one destination is
    // active.
    char *buf;
    size_t size;
    // Bytes stored in buf so far; vkc_p_put keeps it at most size - 1, leaving room for the
    // terminator.
    size_t pos;
    vkc_file *fp;
    // Bytes accepted by either destination; this becomes the engine's return value.
    size_t total;
    int full;     /* truncate mode: destination full, later pieces dropped */
    int overflow; /* raise mode: a piece did not fit */
    // Bytes waiting in stage that vkc_fwrite has not yet received.
    size_t slen;
    char stage[VKC_STAGE_SIZE];
} vkc_pstate;

// Passes staged bytes to the file; does nothing for a buffer destination or an empty stage.
static void vkc_p_flush(vkc_pstate *st)
{
    if (st->fp && st->slen) {
        size_t n = st->slen;
        // slen is cleared before writing, so a later flush (for example the one in vkc_p_fail)
        // cannot write the same bytes twice.
        st->slen = 0;
        vkc_fwrite(st->stage, 1, n, st->fp);
    }
}

// Appends one piece of output to whichever destination is active and counts it in total.
static void vkc_p_put(vkc_pstate *st, const char *data, size_t n)
{
    if (n == 0) return;
    if (st->fp) {
        // Copies in chunks that fit the stage, flushing each time it fills: with slen 1000 and n
        // 50, 24 bytes complete the stage, it is flushed, and 26 bytes start the next one.
        while (n > 0) {
            size_t room = VKC_STAGE_SIZE - st->slen;
            size_t k = n < room ? n : room;
            memcpy(st->stage + st->slen, data, k);
            st->slen += k;
            st->total += k;
            data += k;
            n -= k;
            if (st->slen == VKC_STAGE_SIZE) vkc_p_flush(st);
        }
        return;
    }
    // Once a piece was cut or refused, every later piece is dropped too, so the buffer always
    // holds a prefix of the full output.
    if (st->full || st->overflow) return;
    // One byte stays reserved for the terminator: size 10 and pos 7 leave 2 bytes; size 0 leaves
    // none.
    size_t left = st->size > st->pos ? st->size - st->pos - 1 : 0;
    if (n > left) {
        // Truncate mode stores what fits and marks the destination full; raise mode stores nothing
        // of this piece and only notes the overflow for the engine.
        if (st->bound == VKC_BOUND_TRUNCATE) {
            n = left;
            st->full = 1;
        } else {
            st->overflow = 1;
            return;
        }
    }
    memcpy(st->buf + st->pos, data, n);
    st->pos += n;
    st->total += n;
}

// Writes count copies of c in 64-byte blocks, e.g. 150 as 64, 64 and 22; for a buffer the loop
// stops as soon as it is full, so a huge width costs nothing more.
static void vkc_p_fill(vkc_pstate *st, char c, size_t count)
{
    char block[64];
    memset(block, c, sizeof block);
    while (count > 0 && !st->full && !st->overflow) {
        size_t k = count < sizeof block ? count : sizeof block;
        vkc_p_put(st, block, k);
        count -= k;
    }
}

static void vkc_p_terminate(vkc_pstate *st)
{
    // Terminates at pos, which vkc_p_put keeps below size; the size - 1 index is only a fallback;
    // nothing happens for a file destination or a zero size.
    if (st->buf && st->size > 0) st->buf[st->pos < st->size ? st->pos : st->size - 1] = 0;
}

/* Ends the call with an error: output so far stays (terminated, or written
 * to the file), then the error is raised. */
[[noreturn]] static void vkc_p_fail(vkc_pstate *st, int number, const char *p1, const char *p2)
{
    // Terminating and flushing come first because vkc_error does not return, so the output written
    // so far is kept.
    vkc_p_terminate(st);
    if (st->fp) vkc_p_flush(st);
    vkc_error(st->core, number, p1, p2, NULL, NULL);
}

void vkc_error_badformat(vkc_core *core, const char *conv)
{
    // Room for 8 bytes shown as 4-character octal escapes plus the terminator.
    char shown[8 * 4 + 1];
    size_t k = 0;
    // Shows at most 8 bytes of the conversion, starting at its '%', and stops at the end of the
    // format or at a space.
    for (int i = 0; i < 8 && conv[i] != 0 && conv[i] != ' '; i++) {
        unsigned char c = (unsigned char)conv[i];
        if (vkc_isalnum(c) || vkc_ispunct(c)) {
            shown[k++] = (char)c;
        } else {
            shown[k++] = '\\';
            shown[k++] = (char)('0' + ((c >> 6) & 7));
            shown[k++] = (char)('0' + ((c >> 3) & 7));
            shown[k++] = (char)('0' + (c & 7));
        }
    }
    shown[k] = 0;
    vkc_error(core, 1908, shown, NULL, NULL, NULL);
}

/* Parsed conversion. */
typedef struct {
    int left;   /* "-" */
    int zero;   /* "0" */
    int plus;   /* "+" */
    int space;  /* " " */
    int alt;    /* "#" */
    // From digits or a '*' argument; a negative '*' value sets left and stores the magnitude.
    int width;  /* -1: none */
    int prec;   /* -1: default */
    int lenmod; /* 0 none, 1 l/ll, 2 z */
    char conv;
} vkc_pspec;

/* Writes a field of n bytes padded to the width: spaces on the left, or
 * on the right when left-justified, or zeros after `signlen` leading bytes
 * when zero fill applies. */
static void vkc_p_field(vkc_pstate *st, const vkc_pspec *sp, const char *text, size_t n,
                        size_t signlen, int zerofill)
{
    // Padding is only what the width exceeds the text by: width 6 and a 3-byte text give 3; width
    // -1 or 0 gives none.
    size_t pad = (sp->width > 0 && (size_t)sp->width > n) ? (size_t)sp->width - n : 0;
    if (sp->left) {
        vkc_p_put(st, text, n);
        vkc_p_fill(st, ' ', pad);
    } else if (zerofill && sp->zero) {
        vkc_p_put(st, text, signlen);
        vkc_p_fill(st, '0', pad);
        vkc_p_put(st, text + signlen, n - signlen);
    } else {
        vkc_p_fill(st, ' ', pad);
        vkc_p_put(st, text, n);
    }
}

// Digits are built backwards from the end of tmp; 72 bytes hold 22 octal digits of a 64-bit value
// plus a sign. Precision, "#" and " " have no effect on these conversions, and both %x and %X use
// the upper-case digits of vkc_digits.
static void vkc_p_unsigned(vkc_pstate *st, const vkc_pspec *sp, uint64_t v, unsigned base,
                           int negative, int showplus)
{
    char tmp[72];
    char *p = tmp + sizeof tmp;
    // do-while so that a value of 0 still prints one digit.
    do {
        *--p = vkc_digits[v % base];
        v /= base;
    } while (v != 0);
    if (negative)
        *--p = '-';
    else if (showplus)
        *--p = '+';
    size_t n = (size_t)(tmp + sizeof tmp - p);
    vkc_p_field(st, sp, p, n, (negative || showplus) ? 1 : 0, 1);
}

/* The string conversions; precision limits the bytes taken. */
static void vkc_p_string(vkc_pstate *st, const vkc_pspec *sp, const char *s, int pdfname)
{
    // A NULL argument prints "(NULL)"; its length is still bounded by the precision.
    if (s == NULL) s = "(NULL)";
    // With a precision, strnlen reads at most that many bytes, so the argument needs no terminator
    // within them.
    size_t n = sp->prec >= 0 ? strnlen(s, (size_t)sp->prec) : strlen(s);
    if (!pdfname) {
        vkc_p_field(st, sp, s, n, 0, 1);
        return;
    }
    // Each escaped byte grows by two, so the width applies to the escaped text: "a/b" measures 5
    // and prints "a#2fb".
    size_t outlen = n;
    for (size_t i = 0; i < n; i++)
        if (s[i] == '#' || s[i] == '/' || s[i] == '[' || s[i] == ']') outlen += 2;
    size_t pad = (sp->width > 0 && (size_t)sp->width > outlen) ? (size_t)sp->width - outlen : 0;
    // For %q the zero flag pads with '0' on the left; left-justified output is padded with spaces
    // after the name.
    if (!sp->left) vkc_p_fill(st, sp->zero ? '0' : ' ', pad);
    // Runs of bytes that need no escape are written as one piece, with the three-byte escape in
    // between.
    size_t runstart = 0;
    for (size_t i = 0; i < n; i++) {
        const char *esc = NULL;
        switch (s[i]) {
        case '#': esc = "#23"; break;
        case '/': esc = "#2f"; break;
        case '[': esc = "#5b"; break;
        case ']': esc = "#5d"; break;
        default: break;
        }
        if (esc) {
            vkc_p_put(st, s + runstart, i - runstart);
            vkc_p_put(st, esc, 3);
            runstart = i + 1;
        }
    }
    vkc_p_put(st, s + runstart, n - runstart);
    if (sp->left) vkc_p_fill(st, ' ', pad);
}

/* Formats a double with the C library, always with "." as decimal point. */
static int vkc_c_format_double(char *out, size_t outsize, const char *fmt, double v)
{
    // Switches only this thread's locale to the C numeric locale and restores it; when no such
    // locale is available, the current one is used and vkc_p_float_plain turns a decimal comma
    // into a point.
    locale_t c = vkc_c_numeric_locale();
    locale_t old = (locale_t)0;
    if (c != (locale_t)0) old = uselocale(c);
    int n = snprintf(out, outsize, fmt, v);
    if (c != (locale_t)0) uselocale(old);
    return n;
}

/* Ordinary floating point: the C library's formatting, made reproducible
 * in self-check and roundfloat modes, never with a minus sign on a value
 * that rounds to zero and never with a decimal comma. */
static void vkc_p_float_plain(vkc_pstate *st, vkc_pspec sp, double v, const char *convstart,
                              size_t convlen)
{
    // NaN and both infinities print "nan", with no width, sign or padding.
    if (isnan(v) || isinf(v)) {
        vkc_p_put(st, "nan", 3);
        return;
    }
    vkc_core *core = st->core;
    if (core->kqzrun || core->roundfloat) {
        // convlen runs from '%' through the conversion letter, so only a bare "%f" (length 2) or
        // "%.Nf" with one digit N (length 4) is rewritten; "%8f" is not.
        if (convlen == 2 && convstart[1] == 'f') {
            sp.conv = 'g';
            sp.prec = 12;
        } else if (convlen == 4 && convstart[1] == '.' && vkc_isdigit(convstart[2]) &&
                   convstart[3] == 'f') {
            int nd = convstart[2] - '0';
            if (nd > VKC_PDF_MAXPREC) {
                char num[16];
                snprintf(num, sizeof num, "%d", nd);
                vkc_p_fail(st, 1905, num, "12");
            }
            // Rounds half away from zero at N decimals before formatting: 1.25 with "%.1f" gives
            // 12.5, then 13, then 1.3, and -1.25 gives -1.3.
            double x = v * vkc_pow10[nd];
            x = x >= 0 ? floor(x + 0.5) : ceil(x - 0.5);
            v = x / vkc_pow10[nd];
        }
    }
    int prec = sp.prec;
    size_t extrazeros = 0;
    // Precision is capped at what the output buffer is sized for; for 'f' the digits cut off are
    // written as zeros, e.g. "%.405f" formats 400 digits and appends 5 zeros; for 'g' they are
    // dropped.
    if (prec > VKC_FLOAT_MAXPREC) {
        if (sp.conv == 'f') extrazeros = (size_t)(prec - VKC_FLOAT_MAXPREC);
        prec = VKC_FLOAT_MAXPREC;
    }
    // The C format is rebuilt from flags and precision only: width, zero fill and left
    // justification are applied below so that extrazeros can be placed correctly.
    char fmt[32];
    size_t k = 0;
    fmt[k++] = '%';
    if (sp.plus) fmt[k++] = '+';
    if (sp.space) fmt[k++] = ' ';
    if (sp.alt) fmt[k++] = '#';
    if (prec >= 0) k += (size_t)snprintf(fmt + k, sizeof fmt - k, ".%d", prec);
    fmt[k++] = sp.conv;
    fmt[k] = 0;
    /* 309 integer digits, sign, point, 400 fraction digits, exponent. */
    char out[VKC_FLOAT_MAXPREC + 340];
    int n = vkc_c_format_double(out, sizeof out, fmt, v);
    // A failing snprintf gives empty text and a cut-off result keeps what fits.
    if (n < 0) n = 0;
    if ((size_t)n >= sizeof out) n = (int)sizeof out - 1;
    char *r = out;
    size_t rlen = (size_t)n;
    // A leading minus is removed when no digit 1-9 appears anywhere, so -0.0001 with "%.2f" prints
    // "0.00" and not "-0.00".
    char *minus = (char *)memchr(r, '-', rlen);
    if (minus && minus == r) {
        int nonzero = 0;
        for (size_t i = 0; i < rlen; i++)
            if (r[i] >= '1' && r[i] <= '9') nonzero = 1;
        if (!nonzero) {
            r++;
            rlen--;
        }
    }
    // Only the first comma is replaced, which is the decimal separator when the locale could not
    // be switched.
    char *comma = (char *)memchr(r, ',', rlen);
    if (comma) *comma = '.';
    // signlen lets zero fill go after the sign: "+1.5" at width 6 becomes "+001.5".
    size_t signlen = (rlen > 0 && (r[0] == '-' || r[0] == '+' || r[0] == ' ')) ? 1 : 0;
    // The width is measured including the appended zeros.
    size_t total = rlen + extrazeros;
    size_t pad = (sp.width > 0 && (size_t)sp.width > total) ? (size_t)sp.width - total : 0;
    if (sp.left) {
        vkc_p_put(st, r, rlen);
        vkc_p_fill(st, '0', extrazeros);
        vkc_p_fill(st, ' ', pad);
    } else if (sp.zero) {
        vkc_p_put(st, r, signlen);
        vkc_p_fill(st, '0', pad);
        vkc_p_put(st, r + signlen, rlen - signlen);
        vkc_p_fill(st, '0', extrazeros);
    } else {
        vkc_p_fill(st, ' ', pad);
        vkc_p_put(st, r, rlen);
        vkc_p_fill(st, '0', extrazeros);
    }
}

/* PDF number: never an exponent, magnitude and precision bounded.  The
 * text goes into out (at least 64 bytes); returns its length. */
static size_t vkc_pdf_number(vkc_pstate *st, double v, int prec, char *out)
{
    vkc_core *core = st->core;
    size_t k = 0;
    // NaN and infinities raise 1907, keeping the output written so far.
    if (isnan(v) || isinf(v)) vkc_p_fail(st, 1907, NULL, NULL);
    // Magnitudes below the threshold (1e-6 from compatibility 150 on, 1.5e-5 below it) print "0"
    // with no sign.
    double threshold = core->compatibility >= 150 ? 1e-6 : 1.5e-5;
    if (v > -threshold && v < threshold) {
        out[0] = '0';
        return 1;
    }
    int negative = v < 0;
    double mag = negative ? -v : v;
    // Magnitudes beyond 2147483647 raise 1906, showing the value in plain %f notation (a double's
    // %f text fits the 400 bytes).
    if (mag > 2147483647.0) {
        char num[400];
        vkc_c_format_double(num, sizeof num, "%f", mag);
        vkc_p_fail(st, 1906, num, NULL);
    }
    if (negative) out[k++] = '-';
    // Below compatibility 150, magnitudes from 32767 on print as rounded integers: 40000.6 gives
    // 40001.
    if (core->compatibility < 150 && mag >= 32767.0) {
        uint64_t iv = (uint64_t)(mag + 0.5);
        k += (size_t)snprintf(out + k, 32, "%llu", (unsigned long long)iv);
        return k;
    }
    // A negative precision (none given) falls back to core->precision; anything above 12 raises
    // 1905.
    int p = prec >= 0 ? prec : core->precision;
    if (p > VKC_PDF_MAXPREC) {
        char num[16];
        snprintf(num, sizeof num, "%d", p);
        vkc_p_fail(st, 1905, num, "12");
    }
    if (p < 0) p = 0;
    // A nonzero value at or below one step of the precision prints that step instead of vanishing:
    // with p 2, 0.004 gives "0.01" (or "-0.01", as the sign is already in out).
    if (p > 0 && mag <= 1.0 / vkc_pow10[p]) {
        /* The smallest value of this precision rather than 0. */
        out[k++] = '0';
        out[k++] = '.';
        for (int i = 0; i < p - 1; i++) out[k++] = '0';
        out[k++] = '1';
        return k;
    }
    int s = core->sigdigits;
    int m = s > p ? s : p;
    // Drops one fraction digit for each power of ten from 10^(m-p) up that the magnitude reaches,
    // bounding the significant digits: sigdigits 6 and p 5 give m 6; 123.456 reaches 10 and 100
    // but not 1000, so p becomes 3 and it prints "123.456".
    for (int e = m - p; p > 0 && e >= 0 && e <= VKC_PDF_MAXPREC && mag >= vkc_pow10[e]; e++) p--;
    double ip;
    double frac = modf(mag, &ip);
    uint64_t I = (uint64_t)ip;
    uint64_t scale = (uint64_t)vkc_pow10[p];
    uint64_t f = (uint64_t)(frac * vkc_pow10[p] + 0.5);
    if (f >= scale) {
        f = 0;
        I++;
    }
    // Only reachable with p 0 and a fraction below one half, e.g. 0.3 or -0.3; it restarts at
    // out[0] and so drops any minus sign.
    if (I == 0 && f == 0) {
        out[0] = '0';
        return 1;
    }
    k += (size_t)snprintf(out + k, 32, "%llu", (unsigned long long)I);
    if (f != 0) {
        char digits[VKC_PDF_MAXPREC + 1];
        // The p digits are written right to left with leading zeros and trailing zeros are cut: f
        // 50 with p 3 gives "050", printed as ".05".
        for (int i = p - 1; i >= 0; i--) {
            digits[i] = (char)('0' + f % 10);
            f /= 10;
        }
        int nd = p;
        while (nd > 0 && digits[nd - 1] == '0') nd--;
        out[k++] = '.';
        memcpy(out + k, digits, (size_t)nd);
        k += (size_t)nd;
    }
    return k;
}

/* Reads a decimal number of the format, saturating instead of wrapping. */
static int vkc_p_readnum(const char **pp)
{
    // Saturates: once v reaches 100000000 further digits are consumed but ignored, so "1234567890"
    // reads as 123456789 and v never overflows.
    const char *p = *pp;
    int v = 0;
    while (vkc_isdigit(*p)) {
        if (v < 100000000) v = v * 10 + (*p - '0');
        p++;
    }
    *pp = p;
    return v;
}

int vkc_vxprintf(vkc_core *core, int flags, int bound, char *buf, size_t size, vkc_file *fp,
                 const char *format, va_list ap)
{
    vkc_pstate st;
    st.core = core;
    // Any bound other than truncate means raise; the file entry points pass 0 here.
    st.bound = bound == VKC_BOUND_TRUNCATE ? VKC_BOUND_TRUNCATE : VKC_BOUND_RAISE;
    // A file destination wins: buf and size are then ignored.
    st.buf = fp ? NULL : buf;
    st.size = fp ? 0 : size;
    st.pos = 0;
    st.fp = fp;
    st.total = 0;
    st.full = 0;
    st.overflow = 0;
    st.slen = 0;
    // Without any destination the call raises 1924 before reading any argument.
    if (st.buf == NULL && st.fp == NULL) vkc_error(core, 1924, "zorv_vkc_vxprintf", NULL, NULL, NULL);
    if (format == NULL) format = "";

    const char *f = format;
    while (*f) {
        // Literal text up to the next '%' goes out as one piece; parsing stops at the first
        // overflow.
        if (*f != '%') {
            const char *lit = f;
            while (*f && *f != '%') f++;
            vkc_p_put(&st, lit, (size_t)(f - lit));
            if (st.overflow) break;
            continue;
        }
        const char *convstart = f++;
        vkc_pspec sp;
        sp.left = sp.zero = sp.plus = sp.space = sp.alt = 0;
        sp.width = -1;
        sp.prec = -1;
        sp.lenmod = 0;
        // Flags may come in any order and repeat.
        for (;; f++) {
            if (*f == '-') sp.left = 1;
            else if (*f == '0') sp.zero = 1;
            else if (*f == '+') sp.plus = 1;
            else if (*f == ' ') sp.space = 1;
            else if (*f == '#') sp.alt = 1;
            else break;
        }
        if (*f == '*') {
            int w = va_arg(ap, int);
            f++;
            // A negative '*' width means left justification; INT32_MIN is mapped to INT32_MAX
            // because its negation does not fit an int.
            if (w < 0) {
                sp.left = 1;
                w = w == INT32_MIN ? INT32_MAX : -w;
            }
            sp.width = w;
        } else if (vkc_isdigit(*f)) {
            sp.width = vkc_p_readnum(&f);
        }
        // A "." followed by neither "*" nor digits leaves the precision at -1, and so does a
        // negative "*" precision.
        if (*f == '.') {
            f++;
            if (*f == '*') {
                int pr = va_arg(ap, int);
                f++;
                sp.prec = pr < 0 ? -1 : pr;
            } else if (vkc_isdigit(*f)) {
                sp.prec = vkc_p_readnum(&f);
            }
        }
        // "l" and "ll" are accepted only before d, u, x and X and "z" only before u, x and X; any
        // other combination raises 1908 after terminating and flushing the output so far.
        if (*f == 'l') {
            sp.lenmod = 1;
            f++;
            if (*f == 'l') f++;
            if (*f != 'd' && *f != 'u' && *f != 'x' && *f != 'X') {
                vkc_p_terminate(&st);
                vkc_p_flush(&st);
                vkc_error_badformat(core, convstart);
            }
        } else if (*f == 'z') {
            sp.lenmod = 2;
            f++;
            if (*f != 'u' && *f != 'x' && *f != 'X') {
                vkc_p_terminate(&st);
                vkc_p_flush(&st);
                vkc_error_badformat(core, convstart);
            }
        }
        sp.conv = *f;
        // A format ending inside a conversion raises 1908.
        if (sp.conv == 0) {
            vkc_p_terminate(&st);
            vkc_p_flush(&st);
            vkc_error_badformat(core, convstart);
        }
        f++;
        switch (sp.conv) {
        case '%':
            vkc_p_put(&st, "%", 1);
            break;
        case 'c': {
            // %c ignores width and flags.
            char c = (char)va_arg(ap, int);
            vkc_p_put(&st, &c, 1);
            break;
        }
        case 'd': {
            // lenmod 2 cannot reach 'd', as "z" rejects it above; the magnitude is negated in
            // unsigned arithmetic so that INT64_MIN yields 2^63.
            int64_t v = sp.lenmod ? va_arg(ap, long long) : va_arg(ap, int);
            uint64_t mag = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
            vkc_p_unsigned(&st, &sp, mag, 10, v < 0, sp.plus);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'O': {
            uint64_t v;
            if (sp.lenmod == 1)
                v = va_arg(ap, unsigned long long);
            else if (sp.lenmod == 2)
                v = va_arg(ap, size_t);
            else
                v = va_arg(ap, unsigned int);
            // 'o' and 'O' are both octal; everything else that reaches here is hexadecimal.
            unsigned base = (sp.conv == 'u') ? 10 : (sp.conv == 'o' || sp.conv == 'O') ? 8 : 16;
            vkc_p_unsigned(&st, &sp, v, base, 0, 0);
            break;
        }
        case 'p': {
            void *ptr = va_arg(ap, void *);
            char tmp[40];
            size_t n;
            // Width and flags are ignored; a NULL pointer prints "0x0" whatever the C library
            // would print.
            if (ptr == NULL) {
                memcpy(tmp, "0x0", 4);
            } else {
                // The C library's text starts two bytes in; when it already carries a 0x prefix it
                // is moved to the front, otherwise "0x" fills the two reserved bytes.
                snprintf(tmp + 2, sizeof tmp - 2, "%p", ptr);
                if (tmp[2] == '0' && (tmp[3] == 'x' || tmp[3] == 'X')) {
                    memmove(tmp, tmp + 2, strlen(tmp + 2) + 1);
                } else {
                    tmp[0] = '0';
                    tmp[1] = 'x';
                }
            }
            n = strlen(tmp);
            vkc_p_put(&st, tmp, n);
            break;
        }
        case 's':
        // %a is the same as %s.
        case 'a':
            vkc_p_string(&st, &sp, va_arg(ap, const char *), 0);
            break;
        case 'q':
            vkc_p_string(&st, &sp, va_arg(ap, const char *), 1);
            break;
        // %T and %P consume two arguments, the text and an int length (0 or less counts as 0); a
        // NULL text prints "(NULL)" but its length is still consumed so later arguments stay
        // aligned.
        case 'T':
        case 'P': {
            const char *s = va_arg(ap, const char *);
            int len = va_arg(ap, int);
            if (s == NULL) {
                vkc_p_string(&st, &sp, NULL, 0);
                break;
            }
            char *text = vkc_print_loggstring(core, s, len > 0 ? (size_t)len : 0,
                                              sp.conv == 'T' ? vkc_strprint : vkc_strprint_utf8);
            // The rendered text is never cut by a precision or zero-padded; the temporary copy is
            // freed right after output.
            vkc_pspec sp2 = sp;
            sp2.prec = -1;
            sp2.zero = 0;
            vkc_p_string(&st, &sp2, text ? text : "", 0);
            if (text) vkc_free_tmp(core, text);
            break;
        }
        case 'f':
        case 'g': {
            double v = va_arg(ap, double);
            // In PDF number mode width and flags are ignored; only the precision is used.
            if (flags & VKC_PRINTF_PDFNUM) {
                char out[64];
                size_t n = vkc_pdf_number(&st, v, sp.prec, out);
                vkc_p_put(&st, out, n);
            } else {
                vkc_p_float_plain(&st, sp, v, convstart, (size_t)(f - convstart));
            }
            break;
        }
        // Any other conversion letter raises 1908.
        default:
            vkc_p_terminate(&st);
            vkc_p_flush(&st);
            vkc_error_badformat(core, convstart);
        }
        if (st.overflow) break;
    }
    // The buffer is terminated before 1909 is raised, so it holds every piece that fitted;
    // overflow only occurs for buffer destinations.
    vkc_p_terminate(&st);
    if (st.overflow) vkc_error(core, 1909, NULL, NULL, NULL, NULL);
    vkc_p_flush(&st);
    // The count is clamped to INT32_MAX to fit the int result.
    return st.total > (size_t)INT32_MAX ? INT32_MAX : (int)st.total;
}

int vkc_sprintf(vkc_core *core, int flags, char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // The only buffer entry points that pass flags, so VKC_PRINTF_PDFNUM is available only here
    // and in vkc_vsprintf.
    int n = vkc_vxprintf(core, flags, VKC_BOUND_RAISE, buf, size, NULL, format, ap);
    va_end(ap);
    return n;
}

int vkc_vsprintf(vkc_core *core, int flags, char *buf, size_t size, const char *format, va_list ap)
{
    return vkc_vxprintf(core, flags, VKC_BOUND_RAISE, buf, size, NULL, format, ap);
}

int vkc_snprintf(vkc_core *core, char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Raise mode even though the name suggests truncation; vkc_vsnprintf is the one that
    // truncates.
    int n = vkc_vxprintf(core, 0, VKC_BOUND_RAISE, buf, size, NULL, format, ap);
    va_end(ap);
    return n;
}

int vkc_vsnprintf(vkc_core *core, char *buf, size_t size, const char *format, va_list ap)
{
    return vkc_vxprintf(core, 0, VKC_BOUND_TRUNCATE, buf, size, NULL, format, ap);
}

int vkc_fprintf(vkc_core *core, vkc_file *fp, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // A bound of 0 is normalised to raise but has no effect on a file destination.
    int n = vkc_vxprintf(core, 0, 0, NULL, 0, fp, format, ap);
    va_end(ap);
    return n;
}

int vkc_vfprintf(vkc_core *core, vkc_file *fp, const char *format, va_list ap)
{
    return vkc_vxprintf(core, 0, 0, NULL, 0, fp, format, ap);
}
