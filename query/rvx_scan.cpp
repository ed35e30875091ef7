/* The content-stream scanner (rvt_scn): turns the decoded bytes of a page's
 * or form's content into tokens (operators, numbers, strings, names,
 * brackets), offers byte access with an optional capture target, and skips
 * the data of inline images.  Owns the scanner record and the stream it
 * reads.  Calls the reader's decoded streams and the core. */
#include <string.h>

#include "vkc.h"
#include "rvx.h"

#define VKC_UNIT "rvx_scan"

struct rvt_scn_s {
    vkc_core *core;
    qev_istr *stream;
    int64_t id;                 /* object number of the stream being read */
    unsigned char buf[RVT_SCN_BUFSIZE];
    int cur;
    int end;
    int eod;                    /* the stream has ended */
    int64_t pos;                /* bytes consumed from the current stream */
    int64_t tokstart;
    int putback;                /* -1 none */
    vkc_bs *capture;
    int tok;
    int repeat;
    int32_t ival;
    double rval;
    vkc_bs *text;
};

rvt_scn *rvt_scn_new(vkc_core *core, qev_istr *stream)
{
    rvt_scn *s = (rvt_scn *) vkc_calloc(core, sizeof(rvt_scn), "rvt_scn_new");
    s->core = core;
    s->stream = stream;
    s->id = qev_istr_curr_id(stream);
    s->putback = -1;
    s->tok = RVT_T_EOD;
    VKC_TRY(core) { s->text = vkc_bs_new(core); }
    if (VKC_CATCH(core)) {
        vkc_free(core, s);
        vkc_rethrow(core);
    }
    return s;
}

void rvt_scn_delete(rvt_scn *s)
{
    if (s == NULL) return;
    /* the stream last: its close may raise */
    qev_istr *stream = s->stream;
    if (s->text != NULL) vkc_bs_delete(s->text);
    vkc_free(s->core, s);
    qev_istr_close(stream);
}

int rvt_scn_ctok(rvt_scn *s) { return s->tok; }
int32_t rvt_scn_ival(rvt_scn *s) { return s->ival; }
double rvt_scn_rval(rvt_scn *s) { return s->rval; }
const char *rvt_scn_sval(rvt_scn *s) { return vkc_bs_get_cptr(s->text); }
size_t rvt_scn_slen(rvt_scn *s) { return s->text->len; }
void rvt_scn_repeat(rvt_scn *s) { s->repeat = 1; }

void rvt_scn_getloc(rvt_scn *s, qev_streamloc *out)
{
    out->id = s->id;
    out->offset = s->pos;
}

[[noreturn]] void rvt_scn_error(rvt_scn *s, int number, const char *p3, const char *p4)
{
    vkc_core *core = s->core;
    vkc_error(core, number, vkc_errprintf(core, "%ld", (long) s->id),
              vkc_errprintf(core, "%lld", (long long) s->tokstart), p3, p4);
}

/* Refills the buffer; a read of -1 marks the start of the next stream of a
 * /Contents array, whose bytes are counted from 0 under its own number. */
static int refill(rvt_scn *s)
{
    for (;;) {
        int64_t n = qev_istr_read(s->stream, s->buf, RVT_SCN_BUFSIZE);
        if (n > 0) {
            s->cur = 0;
            s->end = (int) n;
            return 1;
        }
        if (n == 0) {
            s->eod = 1;
            return 0;
        }
        s->id = qev_istr_curr_id(s->stream);
        s->pos = 0;
        s->tokstart = 0;
    }
}

int rvt_scn_getc(rvt_scn *s)
{
    if (s->putback >= 0) {
        /* the byte went into the capture when it was first delivered */
        int c = s->putback;
        s->putback = -1;
        s->pos++;
        return c;
    }
    if (s->cur >= s->end && (s->eod || !refill(s))) return -1;
    int c = s->buf[s->cur++];
    s->pos++;
    if (s->capture != NULL) vkc_bs_putc(s->capture, c);
    return c;
}

void rvt_scn_ungetc(rvt_scn *s, int c)
{
    if (c < 0) return;
    VKC_ASSERT(s->core, s->putback < 0);
    s->putback = c;
    s->pos--;
}

void rvt_scn_setbuf(rvt_scn *s, vkc_bs *target)
{
    if (target != NULL && s->capture != NULL) vkc_assert_failed(s->core, VKC_UNIT, __LINE__);
    s->capture = target;
}

void rvt_scn_setbuf_peek(rvt_scn *s, vkc_bs *target)
{
    rvt_scn_setbuf(s, target);
    if (target != NULL && s->putback >= 0) vkc_bs_putc(target, s->putback);
}

/* ---- tokens ---- */

static int is_white(int c)
{
    return c >= 0 && vkc_ispdfspace(c);
}

static int is_delim(int c)
{
    return c >= 0 && vkc_isdelim(c);
}

static int hexval(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int set_illegal(rvt_scn *s, int c)
{
    vkc_bs_rewrite(s->text);
    if (c >= 0) vkc_bs_putc(s->text, c);
    return s->tok = RVT_T_ILLEGAL;
}

/* Digits are accumulated unsigned, so that an overlong integer wraps
 * modulo 2^32 without signed overflow; the real value is accumulated in a
 * double of its own. */
static int scan_number(rvt_scn *s, int c)
{
    int first = c;
    int neg = 0;
    if (c == '-' || c == '+') {
        neg = c == '-';
        do {
            c = rvt_scn_getc(s);
        } while (c == '-' || c == '+');
        if (c < 0) return s->tok = RVT_T_EOD;
    }
    uint32_t u = 0;
    double r = 0;
    int digits = 0;
    while (c >= '0' && c <= '9') {
        u = u * 10u + (uint32_t) (c - '0');
        r = r * 10 + (c - '0');
        digits++;
        c = rvt_scn_getc(s);
    }
    if (c < 0) return s->tok = RVT_T_EOD;
    if (c == '.') {
        int d = rvt_scn_getc(s);
        if (d < 0) return s->tok = RVT_T_EOD;
        if (d < '0' || d > '9') {
            rvt_scn_ungetc(s, d);
            if (digits == 0) return set_illegal(s, '.');
            goto integer;
        }
        double scale = 0.1;
        while (d >= '0' && d <= '9') {
            r += (d - '0') * scale;
            scale /= 10;
            d = rvt_scn_getc(s);
        }
        if (d < 0) return s->tok = RVT_T_EOD;
        rvt_scn_ungetc(s, d);
        s->rval = neg ? -r : r;
        s->ival = (int32_t) u;
        return s->tok = RVT_T_REAL;
    }
    rvt_scn_ungetc(s, c);
    if (digits == 0) return set_illegal(s, first);
integer:
    if (neg) u = 0u - u;
    s->ival = (int32_t) u;
    s->rval = s->ival;
    return s->tok = RVT_T_INT;
}

static int is_word_char(int c)
{
    return c >= 0 && (vkc_isalpha(c) || c == '*' || c == '0' || c == '1');
}

static int scan_word(rvt_scn *s, int c)
{
    vkc_bs_rewrite(s->text);
    vkc_bs_putc(s->text, c);
    for (;;) {
        c = rvt_scn_getc(s);
        if (!is_word_char(c)) break;
        vkc_bs_putc(s->text, c);
    }
    rvt_scn_ungetc(s, c);
    return s->tok = rvt_op_lookup(vkc_bs_get_cptr(s->text), s->text->len);
}

static int scan_literal(rvt_scn *s)
{
    vkc_bs_rewrite(s->text);
    int depth = 1;
    for (;;) {
        int c = rvt_scn_getc(s);
        if (c < 0) rvt_scn_error(s, 6402, NULL, NULL);
        if (c == '\\') {
            c = rvt_scn_getc(s);
            if (c < 0) rvt_scn_error(s, 6402, NULL, NULL);
            switch (c) {
            case 'b': vkc_bs_putc(s->text, 8); continue;
            case 'f': vkc_bs_putc(s->text, 12); continue;
            case 'n': vkc_bs_putc(s->text, 10); continue;
            case 'r': vkc_bs_putc(s->text, 13); continue;
            case 't': vkc_bs_putc(s->text, 9); continue;
            case '\r':
            case '\n': continue;
            default: break;
            }
            if (c >= '0' && c <= '7') {
                int v = c - '0';
                for (int i = 1; i < 3; i++) {
                    c = rvt_scn_getc(s);
                    if (c < '0' || c > '7') {
                        rvt_scn_ungetc(s, c);
                        break;
                    }
                    v = v * 8 + (c - '0');
                }
                vkc_bs_putc(s->text, v & 0xFF);
                continue;
            }
            vkc_bs_putc(s->text, c);
            continue;
        }
        if (c == '(') depth++;
        if (c == ')' && --depth == 0) return s->tok = RVT_T_STRING;
        vkc_bs_putc(s->text, c);
    }
}

static int scan_name(rvt_scn *s)
{
    vkc_bs_rewrite(s->text);
    for (;;) {
        int c = rvt_scn_getc(s);
        if (c < 0) break;
        if (is_white(c) || is_delim(c)) {
            rvt_scn_ungetc(s, c);
            break;
        }
        if (c == '#') {
            int h = rvt_scn_getc(s);
            if (h < 0) rvt_scn_error(s, 6402, NULL, NULL);
            int l = h;
            if (hexval(h) >= 0) {
                l = rvt_scn_getc(s);
                if (l < 0) rvt_scn_error(s, 6402, NULL, NULL);
            }
            if (hexval(h) < 0 || hexval(l) < 0) {
                int bad = hexval(h) < 0 ? h : l;
                rvt_scn_error(s, 6420, vkc_errprintf(s->core, "0x%X", bad), NULL);
            }
            c = hexval(h) * 16 + hexval(l);
        }
        vkc_bs_putc(s->text, c);
    }
    return s->tok = RVT_T_NAME;
}

static int scan_hex(rvt_scn *s)
{
    vkc_bs_rewrite(s->text);
    int high = -1;
    for (;;) {
        int c = rvt_scn_getc(s);
        if (c < 0) {
            if (high >= 0) return s->tok = RVT_T_EOD;
            return s->tok = RVT_T_STRING;
        }
        if (is_white(c)) continue;
        if (c == '>') {
            if (high >= 0) vkc_bs_putc(s->text, high << 4);
            return s->tok = RVT_T_STRING;
        }
        int v = hexval(c);
        if (v < 0) {
            s->tokstart = s->pos - 1;
            rvt_scn_error(s, 6420, vkc_errprintf(s->core, "0x%X", c), NULL);
        }
        if (high < 0) {
            high = v;
        } else {
            vkc_bs_putc(s->text, (high << 4) | v);
            high = -1;
        }
    }
}

int rvt_scn_ntok(rvt_scn *s)
{
    if (s->repeat) {
        s->repeat = 0;
        return s->tok;
    }
    int c;
    for (;;) {
        c = rvt_scn_getc(s);
        if (c < 0) return s->tok = RVT_T_EOD;
        if (is_white(c)) continue;
        if (c != '%') break;
        do {
            c = rvt_scn_getc(s);
        } while (c >= 0 && c != '\r' && c != '\n');
        if (c < 0) return s->tok = RVT_T_EOD;
    }
    s->tokstart = s->pos - 1;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') return scan_number(s, c);
    if (vkc_isalpha(c) || c == '"' || c == '\'') return scan_word(s, c);
    switch (c) {
    case '(':
        return scan_literal(s);
    case '/':
        return scan_name(s);
    case '<': {
        int d = rvt_scn_getc(s);
        if (d == '<') return s->tok = RVT_T_DICTBEG;
        rvt_scn_ungetc(s, d);
        return scan_hex(s);
    }
    case '>': {
        int d = rvt_scn_getc(s);
        if (d == '>') return s->tok = RVT_T_DICTEND;
        return set_illegal(s, d);
    }
    case '[':
        return s->tok = RVT_T_ARRBEG;
    case ']':
        return s->tok = RVT_T_ARREND;
    default:
        return set_illegal(s, c);
    }
}

/* ---- inline image data ---- */

void rvt_scn_skipimg_find_data_bin(rvt_scn *s)
{
    int c = rvt_scn_getc(s);
    if (c < 0) rvt_scn_error(s, 6402, NULL, NULL);
    if (c == '\r') {
        c = rvt_scn_getc(s);
        if (c < 0) rvt_scn_error(s, 6402, NULL, NULL);
        if (c == '\n') return;
        rvt_scn_error(s, 6404, vkc_errprintf(s->core, "0x%X", c), NULL);
    }
    if (!is_white(c)) rvt_scn_error(s, 6404, vkc_errprintf(s->core, "0x%X", c), NULL);
}

void rvt_scn_skipimg_find_data_ascii(rvt_scn *s)
{
    int c;
    do {
        c = rvt_scn_getc(s);
        if (c < 0) rvt_scn_error(s, 6402, NULL, NULL);
    } while (is_white(c));
    rvt_scn_ungetc(s, c);
}

void rvt_scn_skipimg_known_length(rvt_scn *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (rvt_scn_getc(s) < 0) rvt_scn_error(s, 6402, NULL, NULL);
}

void rvt_scn_skipimg_ASCII85(rvt_scn *s)
{
    int prev = -1;
    for (;;) {
        int c = rvt_scn_getc(s);
        if (c < 0) rvt_scn_error(s, 6402, NULL, NULL);
        if (prev == '~' && c == '>') return;
        prev = c;
    }
}

void rvt_scn_skipimg_RunLength(rvt_scn *s)
{
    for (;;) {
        int len = rvt_scn_getc(s);
        if (len < 0) rvt_scn_error(s, 6402, NULL, NULL);
        if (len == 128) return;
        size_t n = len < 128 ? (size_t) len + 1 : 1;
        rvt_scn_skipimg_known_length(s, n);
    }
}

void rvt_scn_skipimg_DCT(rvt_scn *s)
{
    vkc_core *core = s->core;
    int logit = vkc_logg_is_enabled(core, 4, VKC_LC_RVTPAGE);
    if (logit) vkc_logg(core, "\t\t\tSkip DCT-encoded inline image data:\n");
    size_t offset = 0;
    int first = 1;
    for (;;) {
        int c = rvt_scn_getc(s);
        if (c < 0) return;
        offset++;
        if (c != 0xFF) {
            if (first) return;
            continue;
        }
        int m;
        do {
            m = rvt_scn_getc(s);
            if (m < 0) return;
            offset++;
        } while (m == 0xFF);
        if (m == 0) continue;
        if (first && m != 0xD8) return;
        first = 0;
        size_t at = offset - 2;
        if ((m >= 0xD0 && m <= 0xD8) || m == 0x01) {
            if (logit) vkc_logg(core, "\t\t\t\tOffset %zu (0x%x) marker 0x%x\n", at, (unsigned) at, m);
            continue;
        }
        if (m == 0xD9) {
            if (logit) vkc_logg(core, "\t\t\t\tOffset %zu (0x%x) marker 0x%x\n", at, (unsigned) at, m);
            return;
        }
        int h = rvt_scn_getc(s);
        int l = h < 0 ? -1 : rvt_scn_getc(s);
        if (l < 0) return;
        offset += 2;
        size_t len = (size_t) ((h << 8) | l);
        if (logit)
            vkc_logg(core, "\t\t\t\tOffset %zu (0x%x) marker 0x%x length %zu\n", at, (unsigned) at, m,
                     len);
        for (size_t i = 2; len >= 3 && i < len; i++) {
            if (rvt_scn_getc(s) < 0) return;
            offset++;
        }
    }
}

static int ends_with_EI(const char *w, size_t n)
{
    return n >= 2 && w[n - 2] == 'E' && w[n - 1] == 'I';
}

/* The end of inline image data of unknown length: an EI that is followed by
 * white space and then by something that can start the next instruction.
 * EI inside binary data is common, so the word after it decides. */
void rvt_scn_skipimg_find_EI(rvt_scn *s)
{
    for (;;) {
        /* step 1: the pair E I */
        int c = rvt_scn_getc(s);
        if (c < 0) rvt_scn_error(s, 6402, NULL, NULL);
        if (c != 'E') continue;
        do {
            c = rvt_scn_getc(s);
            if (c < 0) rvt_scn_error(s, 6402, NULL, NULL);
        } while (c == 'E');
        if (c != 'I') {
            rvt_scn_ungetc(s, c);
            continue;
        }
        for (;;) {
            /* step 2: white space after EI */
            c = rvt_scn_getc(s);
            if (c < 0) return;
            if (c != '\r' && c != '\n' && c != ' ') {
                rvt_scn_ungetc(s, c);
                break;
            }
            /* step 3 */
            do {
                c = rvt_scn_getc(s);
            } while (is_white(c));
            if (c < 0) return;
            if (c == '%') break;
            if (c == '(' || c == '/' || c == '<' || c == '[') {
                rvt_scn_ungetc(s, c);
                return;
            }
            if (!(vkc_isalnum(c) || c == '+' || c == '-' || c == '.')) break;
            /* step 4: the token after EI decides */
            rvt_scn_ungetc(s, c);
            int t = rvt_scn_ntok(s);
            if (t == RVT_OP_EI) continue;
            if (t < RVT_NOPS || rvt_isnumber(t) || t == RVT_T_EOD) {
                s->repeat = 1;
                return;
            }
            size_t n = s->text->len;
            if (n < 3 || ends_with_EI(vkc_bs_get_cptr(s->text), n)) break;
        }
    }
}
