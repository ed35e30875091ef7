/* The reader's lexer: tokens from the file through the source's read
 * buffers, from loaded object streams and from in-memory objects, with
 * reference detection against the cross-reference, string decryption and
 * the skipping variant that passes over values; the accessors of the
 * current token, the scan for where stream data end (endstream, a
 * damaged keyword, or the line that opens the next object) and the check
 * of where stream data of a given length end, and the name text of internal
 * path components.  Calls the source's buffers (qex_source), the
 * cross-reference (qex_xref), the redirection map (qev), the core and the
 * cipher of the writer. */
#define VKC_UNIT "qex_lexer"
#include "qev.h"
#include "vkx_crypt.h"

/* ===================================================================== */
/* Lexer                                                                   */
/* ===================================================================== */

static const vkc_keylist qev_keywords[] = {
    {"endobj", QEV_T_ENDOBJ}, {"endstream", QEV_T_ENDSTREAM}, {"f", QEV_T_F},
    {"false", QEV_T_FALSE},   {"n", QEV_T_N},                 {"null", QEV_T_NULL},
    {"obj", QEV_T_OBJ},       {"startxref", QEV_T_STARTXREF}, {"stream", QEV_T_STREAM},
    {"trailer", QEV_T_TRAILER}, {"true", QEV_T_TRUE},         {"xref", QEV_T_XREF},
    {NULL, 0}};

static const char *const qev_token_names[] = {
    "integer", "real",      "string", "name",    "[",    "]",       "<<",     ">>",
    "endobj",  "endstream", "false",  "null",    "obj",  "ref",     "startxref",
    "stream",  "trailer",   "true",   "xref",    "f",    "n",       "end-of-file",
    "illegal", "other"};

const char *qev_src_token_name(int type)
{
    if (type < 0 || type > QEV_T_OTHER) return "UNKNOWN";
    return qev_token_names[type];
}

static int hexval(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static inline int lx_getc(qev *q, qev_source *s)
{
    if (s->rd_cur < s->rd_end) return *s->rd_cur++;
    if (s->lockind != QEV_LOC_FILE) return -1;
    return qev_src_fill(q);
}

static inline void lx_ungetc(qev *q, qev_source *s, int c)
{
    if (c < 0) return;
    VKC_ASSERT(q->core, s->rd_cur > s->rd_start ||
                            (s->lockind == QEV_LOC_FILE && s->curbuf != NULL &&
                             s->rd_start > s->curbuf->data));
    s->rd_cur--;
}

static inline int lx_isspace(int c)
{
    return c >= 0 && vkc_ct_is(c, VKC_CT_PDFSPACE);
}

static inline int lx_isdelim(int c)
{
    return c >= 0 && vkc_ct_is(c, VKC_CT_DELIM);
}

static inline int lx_isnumchar(int c)
{
    return c >= 0 && vkc_ct_is(c, VKC_CT_NUMCHAR);
}

static inline int lx_isalpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static inline int lx_isdigit(int c)
{
    return c >= '0' && c <= '9';
}

/* Position of the next byte in the current input. */
static int64_t lx_pos(qev_source *s)
{
    if (s->lockind == QEV_LOC_FILE) return s->rd_pos + (s->rd_cur - s->rd_start);
    return s->rd_cur - s->rd_start;
}

/* Skips white space and comments; returns the first other byte (consumed)
 * or -1 at the end of the data. */
static int lx_skip_space(qev *q, qev_source *s)
{
    for (;;) {
        int c = lx_getc(q, s);
        if (c < 0) return -1;
        if (lx_isspace(c)) continue;
        if (c == '%') {
            do c = lx_getc(q, s);
            while (c >= 0 && c != '\r' && c != '\n');
            if (c < 0) return -1;
            continue;
        }
        return c;
    }
}

static void lx_poll(qev *q, int reason)
{
    vkc_core *core = q->core;
    if (core->intr.callback != NULL) vkc_intr_run_callback(core, &core->intr, NULL, reason);
    if (q->intr.callback != NULL) vkc_intr_run_callback(core, &q->intr, q->hostdata, reason);
}

/* A number starting with c (a number character).  Digits accumulate
 * unsigned; a value beyond the 64-bit range is kept saturated and marked
 * invalid.  The byte after the number is given back. */
static int lx_number(qev *q, qev_source *s, int c, qev_tokval *t, vkc_bs *text)
{
    int neg = 0, digits = 0, isreal = 0, overflow = 0;
    uint64_t u = 0;
    double d = 0.0;

    if (c == '+' || c == '-') {
        neg = c == '-';
        vkc_bs_putc(text, c);
        do c = lx_getc(q, s);
        while (c == '+' || c == '-');
    }
    while (lx_isdigit(c)) {
        unsigned dig = (unsigned) (c - '0');
        if (u > (UINT64_MAX - dig) / 10)
            overflow = 1;
        else
            u = u * 10 + dig;
        d = d * 10.0 + dig;
        digits++;
        vkc_bs_putc(text, c);
        c = lx_getc(q, s);
    }
    if (c == '.') {
        int c2 = lx_getc(q, s);
        if (lx_isdigit(c2)) {
            double place = 0.1;
            isreal = 1;
            vkc_bs_putc(text, '.');
            c = c2;
            while (lx_isdigit(c)) {
                d += (c - '0') * place;
                place /= 10.0;
                vkc_bs_putc(text, c);
                c = lx_getc(q, s);
            }
        } else {
            vkc_bs_putc(text, '.');
            c = c2;
        }
    }
    lx_ungetc(q, s, c);

    t->gen = 0;
    if (!digits && !isreal) {
        t->type = QEV_T_ILLEGAL;
        t->ival = 0;
        t->rval = 0.0;
        t->ival_valid = 1;
        return t->type;
    }
    if (neg) {
        if (u > (uint64_t) INT64_MAX + 1) overflow = 1;
        t->ival = overflow ? INT64_MIN : (u == (uint64_t) INT64_MAX + 1 ? INT64_MIN : -(int64_t) u);
        d = -d;
    } else {
        if (u > (uint64_t) INT64_MAX) overflow = 1;
        t->ival = overflow ? INT64_MAX : (int64_t) u;
    }
    t->ival_valid = !overflow;
    t->rval = d;
    t->type = isreal ? QEV_T_REAL : QEV_T_INT;
    return t->type;
}

/* Whether a reference n g R is to be read as null. */
static int lx_ref_is_null(qev *q, int64_t n, int64_t g)
{
    qev_xref *x = q->xref;
    if (x == NULL) return 0;
    if (n >= x->size) qev_xref_check_beyond(q, n);
    if (n < 1 || n >= x->size) return 1;
    int64_t m = qev_src_redirect(q, n);
    int redirected = m != n;
    if (m < 1 || m >= x->size) return 1;
    const xe *e = qev_xref_peek(x, m);
    if (e == NULL || e->type == QEV_XE_UNSET || e->type == QEV_XE_FREE) return 1;
    if (e->type == QEV_XE_FILE) {
        if (e->pos == 0) return 1;
        if (!redirected && !q->src->skipping && g != e->gen) return 1;
    }
    return 0;
}

/* After an integer: looks for "g R".  Returns the resulting token type of
 * the current token (integer, reference, null or illegal). */
static int lx_refcheck(qev *q, qev_source *s, vkc_bs *text, int checkxref)
{
    qev_tokval *t = &s->tok;
    int c = lx_skip_space(q, s);
    if (!lx_isnumchar(c)) {
        lx_ungetc(q, s, c);
        return QEV_T_INT;
    }
    s->pre.offset = lx_pos(s) - 1;
    vkc_bs_rewrite(s->pretext);
    lx_number(q, s, c, &s->pre, s->pretext);
    s->has_pre = 1;
    if (s->pre.type != QEV_T_INT) return QEV_T_INT;
    c = lx_skip_space(q, s);
    if (c != 'R') {
        lx_ungetc(q, s, c);
        return QEV_T_INT;
    }
    s->has_pre = 0;
    int64_t gen = s->pre.ival;
    c = lx_getc(q, s);
    if (lx_isalpha(c)) {
        /* a word starting with R, such as RG */
        vkc_bs_putc(text, ' ');
        vkc_bs_write(text, vkc_bs_get_cptr(s->pretext), s->pretext->len);
        vkc_bs_puts(text, " R");
        while (lx_isalpha(c)) {
            vkc_bs_putc(text, c);
            c = lx_getc(q, s);
        }
        lx_ungetc(q, s, c);
        return QEV_T_ILLEGAL;
    }
    lx_ungetc(q, s, c);
    if (checkxref && lx_ref_is_null(q, t->ival, gen)) {
        vkc_bs_rewrite(text);
        vkc_bs_puts(text, "null");
        return QEV_T_NULL;
    }
    /* a redirected reference reads as one to its target */
    if (checkxref && q->xref != NULL) {
        int64_t m = qev_src_redirect(q, t->ival);
        if (m != t->ival) {
            t->ival = m;
            t->rval = (double) m;
            vkc_bs_rewrite(text);
            vkc_bs_puts(text, vkc_errprintf(q->core, "%lld", (long long) m));
        }
    }
    t->gen = gen < INT32_MIN || gen > INT32_MAX ? -1 : (int) gen;
    vkc_bs_putc(text, ' ');
    vkc_bs_write(text, vkc_bs_get_cptr(s->pretext), s->pretext->len);
    vkc_bs_puts(text, " R");
    return QEV_T_REF;
}

/* Whether a literal string still open after a line end stops there: the
 * rebuild's scan set a fence (the next object header line it visits
 * anyway) and the string has passed it. */
static inline int lx_fenced(qev_source *s)
{
    if (s->fence <= 0) return 0;
    int64_t pos = lx_pos(s);
    return pos >= s->fence && pos - s->tok.offset > s->fence_len;
}

/* The end of the bytes of the object being read from the file (see
 * qev_source.objend), INT64_MAX when the read is not so bounded. */
static inline int64_t lx_objend(const qev_source *s)
{
    return s->objbound && !s->rebuilding && s->lockind == QEV_LOC_FILE ? s->objend : INT64_MAX;
}

/* Whether file position pos, at or past *end, lies past the bytes of the
 * object being read; *end moves on over places that do not hold what the
 * table names there. */
static int lx_past_object(qev *q, int64_t pos, int64_t *end)
{
    while (pos >= *end) {
        if (qev_src_object_ends(q)) return 1;
        *end = lx_objend(q->src);
    }
    return 0;
}

/* A literal string after "(".  Decoding keeps the bytes with the escapes
 * resolved, and a string still open at the end of the data is illegal;
 * skipping counts the parentheses only and gives end-of-file there.  A
 * fence of the scan, and the end of the object's bytes, end a string
 * still open like the end of the data. */
template <bool skip> static int lx_literal(qev *q, qev_source *s, vkc_bs *text)
{
    int depth = 1;
    int64_t end = lx_objend(s);
    for (;;) {
        int c = lx_getc(q, s);
        if (c < 0) return skip ? QEV_T_EOF : QEV_T_ILLEGAL;
        if (lx_pos(s) > end && lx_past_object(q, lx_pos(s) - 1, &end)) {
            lx_ungetc(q, s, c);
            return skip ? QEV_T_EOF : QEV_T_ILLEGAL;
        }
        if ((c == '\n' || c == '\r') && lx_fenced(s)) return skip ? QEV_T_EOF : QEV_T_ILLEGAL;
        if (c == '(') {
            depth++;
        } else if (c == ')') {
            if (--depth == 0) return QEV_T_STRING;
        } else if (c == '\\') {
            c = lx_getc(q, s);
            if (c < 0) return QEV_T_EOF;
            if (skip) {
                if ((c == '\n' || c == '\r') && lx_fenced(s)) return QEV_T_EOF;
                continue;
            }
            switch (c) {
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case '\n':
                if (lx_fenced(s)) return skip ? QEV_T_EOF : QEV_T_ILLEGAL;
                continue;
            case '\r': {
                int c2 = lx_getc(q, s);
                if (c2 != '\n') lx_ungetc(q, s, c2);
                if (lx_fenced(s)) return skip ? QEV_T_EOF : QEV_T_ILLEGAL;
                continue;
            }
            default:
                if (c >= '0' && c <= '7') {
                    int v = c - '0';
                    for (int i = 0; i < 2; i++) {
                        int c2 = lx_getc(q, s);
                        if (c2 < '0' || c2 > '7') {
                            lx_ungetc(q, s, c2);
                            break;
                        }
                        v = v * 8 + (c2 - '0');
                    }
                    c = v & 0xFF;
                }
                break;
            }
        }
        if (!skip) vkc_bs_putc(text, c);
    }
}

/* A name that holds a NUL byte (#00) keeps its bytes, which a key is
 * compared by and a copy writes, and gets behind them a text with every
 * NUL written #00 and every number sign #23, which the text of the token
 * is: the shorter name before the NUL is no other key or keyword to a
 * reader that compares C strings, and the text gives the bytes back. */
static void lx_name_nul_text(qev_source *s, vkc_bs *text)
{
    static const char digits[] = "0123456789ABCDEF";
    size_t n = text->len;
    vkc_bs_putc(text, 0);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char) vkc_bs_get_cptr(text)[i];
        if (c != 0 && c != '#') {
            vkc_bs_putc(text, c);
            continue;
        }
        vkc_bs_putc(text, '#');
        vkc_bs_putc(text, digits[c >> 4]);
        vkc_bs_putc(text, digits[c & 15]);
    }
    s->textoff[s->textidx] = n + 1;
}

/* A name after "/".  Decoding resolves the #xx escapes; skipping only
 * finds the end, which the escapes never move. */
template <bool skip> static int lx_name(qev *q, qev_source *s, vkc_bs *text)
{
    int nul = 0;
    for (;;) {
        int c = lx_getc(q, s);
        if (c < 0 || lx_isspace(c) || lx_isdelim(c)) {
            if (c >= 0) lx_ungetc(q, s, c);
            if (nul) lx_name_nul_text(s, text);
            return QEV_T_NAME;
        }
        if (skip) continue;
        if (c == '#') {
            int c1 = lx_getc(q, s);
            int h1 = c1 >= 0 ? hexval(c1) : -1;
            if (h1 < 0) {
                vkc_bs_putc(text, '#');
                lx_ungetc(q, s, c1);
                continue;
            }
            int c2 = lx_getc(q, s);
            int h2 = c2 >= 0 ? hexval(c2) : -1;
            if (h2 < 0) {
                vkc_bs_putc(text, '#');
                vkc_bs_putc(text, c1);
                lx_ungetc(q, s, c2);
                continue;
            }
            c = h1 * 16 + h2;
            if (c == 0) nul = 1;
        }
        vkc_bs_putc(text, c);
    }
}

/* A hexadecimal string after "<" whose first byte c is read.  Decoding
 * keeps the bytes; skipping keeps only a byte that makes the token
 * illegal, for the message.  While the cross-reference is rebuilt, a
 * string that a byte makes illegal on a later line than its "<" ends
 * before that line: a string left open runs over the digits of the next
 * object's header up to its keyword obj, and the scan reads that line
 * again. */
template <bool skip> static int lx_hexstring(qev *q, qev_source *s, vkc_bs *text, int c)
{
    int hi = -1;
    int64_t line = -1; /* where the last line inside the string starts */
    int64_t end = lx_objend(s);
    for (;; c = lx_getc(q, s)) {
        if (c < 0) return QEV_T_EOF;
        if (lx_pos(s) > end && lx_past_object(q, lx_pos(s) - 1, &end)) {
            /* the end of the object's bytes ends it like the end of the data */
            lx_ungetc(q, s, c);
            return QEV_T_EOF;
        }
        if (c == '>') break;
        if (c == '\r' || c == '\n') line = lx_pos(s);
        if (lx_isspace(c)) continue;
        int h = hexval(c);
        if (h < 0) {
            if (skip) vkc_bs_putc(text, c);
            if (line >= 0 && s->rebuilding && s->lockind == QEV_LOC_FILE) qev_src_seek_raw(q, line);
            return QEV_T_ILLEGAL;
        }
        if (skip) continue;
        if (hi < 0) {
            hi = h;
        } else {
            vkc_bs_putc(text, hi * 16 + h);
            hi = -1;
        }
    }
    if (!skip && hi >= 0) vkc_bs_putc(text, hi * 16);
    return QEV_T_STRING;
}

/* Whether stream data that does not start on the line after "stream" is
 * taken where it starts: while the cross-reference is rebuilt and in a
 * document that was rebuilt or is read with repair forced.  Writers that
 * end the keyword's line with a lone carriage return, or none at all, are
 * common enough that a repaired document reads them. */
static int lx_lenient_stream(qev_source *s)
{
    return s->lockind == QEV_LOC_FILE &&
           (s->rebuilding || s->props.repaired || s->props.repair_mode == QEV_REPAIR_FORCE);
}

/* After "stream": consumes the rest of the line.  Data on the keyword's
 * own line is an error, or where lenient the start of the data. */
static void lx_stream_eol(qev *q, qev_source *s)
{
    for (;;) {
        int c = lx_getc(q, s);
        if (c < 0 || c == '\n') return;
        if (c == '\r') {
            int c2 = lx_getc(q, s);
            if (c2 != '\n') lx_ungetc(q, s, c2);
            return;
        }
        if (lx_isspace(c)) continue;
        lx_ungetc(q, s, c);
        if (!lx_lenient_stream(s)) qev_error(q, 4374, NULL, NULL);
        qev_warning(q, 4374, NULL, NULL);
        return;
    }
}

/* A word of letters that is no keyword but starts with "stream" is, where
 * lenient, the keyword followed directly by data that starts with a
 * letter: the data is given back.  1 when it was. */
static int lx_stream_glued(qev *q, qev_source *s, vkc_bs *text)
{
    static const char kw[] = "stream";
    if (!lx_lenient_stream(s) || text->len <= 6 || memcmp(vkc_bs_get_cptr(text), kw, 6) != 0) return 0;
    qev_src_seek_raw(q, s->tok.offset + 6);
    vkc_bs_rewrite(text);
    vkc_bs_puts(text, kw);
    qev_warning(q, 4374, NULL, NULL);
    return 1;
}

static vkc_bs *lx_newtext(qev_source *s)
{
    s->textidx ^= 1;
    s->textoff[s->textidx] = 0;
    vkc_bs *text = s->texts[s->textidx];
    vkc_bs_rewrite(text);
    return text;
}

/* Takes the prefetched token as the current one. */
static void lx_take_pre(qev_source *s, vkc_bs *text)
{
    s->tok = s->pre;
    s->has_pre = 0;
    vkc_bs_write(text, vkc_bs_get_cptr(s->pretext), s->pretext->len);
}

/* Reads the next token into the current one, in one of two modes.
 * Decoding (the lexer proper) builds the token's text, tells the keywords
 * apart, applies the line-end rule after "stream" and checks references
 * against the cross-reference.  Skipping passes over values quickly: it
 * builds no text beyond what an error message shows, reads every keyword
 * as "other" and leaves references unchecked.  The mode is a template
 * argument so that each reading loop is compiled for its own mode. */
template <bool skip> static int lx_token(qev *q)
{
    qev_source *s = q->src;
    qev_tokval *t = &s->tok;
    lx_poll(q, skip ? 35 : 4);
    vkc_bs *text = lx_newtext(s);
    s->tok_indirect = s->curr_id != 0;
    s->tok_kind = s->lockind;
    s->tok_imo = s->imo_idx;
    if (s->has_pre) {
        lx_take_pre(s, text);
        if (s->fence_tokens && t->offset >= s->fence) return t->type = QEV_T_EOF;
        int64_t end = s->objend;
        if (t->offset >= end && (end = lx_objend(s)) <= t->offset && lx_past_object(q, t->offset, &end))
            return t->type = QEV_T_EOF;
        if (t->type == QEV_T_INT) t->type = lx_refcheck(q, s, text, !skip);
        return t->type;
    }
    t->gen = 0;
    t->ival = 0;
    t->rval = 0.0;
    t->ival_valid = 1;

    int c = lx_skip_space(q, s);
    if (c < 0) {
        t->offset = lx_pos(s);
        t->type = QEV_T_EOF;
        return t->type;
    }
    t->offset = lx_pos(s) - 1;
    /* a token before objend is inside whatever bounds the read */
    int64_t end = s->objend;
    if ((s->fence_tokens && t->offset >= s->fence) ||
        (t->offset >= end && (end = lx_objend(s)) <= t->offset && lx_past_object(q, t->offset, &end))) {
        /* what starts at the scan's fence, or past the bytes of the object
         * being read, belongs to what follows */
        lx_ungetc(q, s, c);
        return t->type = QEV_T_EOF;
    }

    if (lx_isnumchar(c)) {
        if (lx_number(q, s, c, t, text) == QEV_T_INT) t->type = lx_refcheck(q, s, text, !skip);
        return t->type;
    }
    if (lx_isalpha(c)) {
        while (lx_isalpha(c)) {
            if (!skip) vkc_bs_putc(text, c);
            c = lx_getc(q, s);
        }
        lx_ungetc(q, s, c);
        if (skip) return t->type = QEV_T_OTHER;
        int code = vkc_get_keycode(vkc_bs_get_cptr(text), qev_keywords);
        t->type = code == VKC_NO_KEYCODE ? QEV_T_ILLEGAL : code;
        if (t->type == QEV_T_STREAM)
            lx_stream_eol(q, s);
        else if (t->type == QEV_T_ILLEGAL && lx_stream_glued(q, s, text))
            t->type = QEV_T_STREAM;
        return t->type;
    }
    switch (c) {
    case '(':
        t->type = lx_literal<skip>(q, s, text);
        break;
    case '/':
        t->type = lx_name<skip>(q, s, text);
        break;
    case '<': {
        int c2 = lx_getc(q, s);
        if (c2 == '<') {
            if (!skip) vkc_bs_puts(text, "<<");
            t->type = QEV_T_DICTBEG;
        } else {
            t->type = lx_hexstring<skip>(q, s, text, c2);
        }
        break;
    }
    case '>': {
        int c2 = lx_getc(q, s);
        if (c2 == '>') {
            if (!skip) vkc_bs_puts(text, ">>");
            t->type = QEV_T_DICTEND;
        } else {
            lx_ungetc(q, s, c2);
            vkc_bs_putc(text, '>');
            t->type = QEV_T_ILLEGAL;
        }
        break;
    }
    case '[':
        if (!skip) vkc_bs_putc(text, c);
        t->type = QEV_T_ARRBEG;
        break;
    case ']':
        if (!skip) vkc_bs_putc(text, c);
        t->type = QEV_T_ARREND;
        break;
    default:
        vkc_bs_putc(text, c);
        t->type = QEV_T_ILLEGAL;
        break;
    }
    if (!skip && (t->type == QEV_T_STRING || t->type == QEV_T_NAME))
        t->ival = (int64_t) (text->len - s->textoff[s->textidx]);
    return t->type;
}

static int ntok_nodecrypt(qev *q)
{
    return lx_token<false>(q);
}

/* Decrypts the current string token in place. */
static void lx_decrypt_string(qev *q, qev_source *s)
{
    vkc_bs *text = s->texts[s->textidx];
    if (text->len == 0) return;
    int64_t id = s->curr_id;
    if (q->xref == NULL || qev_xref_get_type(q, id, -1) != QEV_XE_FILE) qev_format_error(q);
    int gen = qev_xref_get_gen(q, id);
    if (s->cryptbuf_size < text->len) {
        s->cryptbuf = (unsigned char *) vkc_realloc(q->core, s->cryptbuf, text->len,
                                                     "zorv_qev_src_ntok");
        s->cryptbuf_size = text->len;
    }
    const unsigned char *in = (const unsigned char *) vkc_bs_get_cptr(text);
    int64_t n = (int64_t) text->len;
    int skip = vkc_begin_decrypt(s->cryptctx, s->cryptdata, id, gen, in, n);
    int64_t plain = vkc_decrypt(s->cryptctx, n - skip, in + skip, s->cryptbuf, 1);
    vkc_bs_rewrite(text);
    if (plain > 0) vkc_bs_write(text, s->cryptbuf, (size_t) plain);
    s->tok.ival = (int64_t) text->len;
}

int qev_src_ntok(qev *q)
{
    qev_source *s = q->src;
    int type = ntok_nodecrypt(q);
    if (type == QEV_T_STRING && s->cryptdata != NULL && s->props.string_method == 2 &&
        s->crypt_on && s->cryptctx != NULL && s->lockind == QEV_LOC_FILE && s->curr_id != 0)
        lx_decrypt_string(q, s);
    return type;
}

int qev_src_ntok_plain(qev *q)
{
    return ntok_nodecrypt(q);
}

int qev_src_ntok2(qev *q)
{
    return lx_token<true>(q);
}

int qev_src_peek_token_byte(qev *q)
{
    qev_source *s = q->src;
    if (s->has_pre) return -2;
    int c = lx_skip_space(q, s);
    lx_ungetc(q, s, c);
    return c;
}

/* ---- current token ---- */

int qev_src_ctok(qev *q)
{
    return q->src->tok.type;
}

const char *qev_src_sval(qev *q)
{
    qev_source *s = q->src;
    return vkc_bs_get_cptr(s->texts[s->textidx]) + s->textoff[s->textidx];
}

size_t qev_src_sval_len(qev *q)
{
    qev_source *s = q->src;
    return s->texts[s->textidx]->len - s->textoff[s->textidx];
}

const char *qev_src_name_bytes(qev *q, size_t *length)
{
    qev_source *s = q->src;
    vkc_bs *text = s->texts[s->textidx];
    size_t off = s->textoff[s->textidx];
    *length = off != 0 ? off - 1 : text->len;
    return vkc_bs_get_cptr(text);
}

int qev_src_ival_valid(qev *q)
{
    qev_tokval *t = &q->src->tok;
    return t->ival_valid && t->ival >= INT32_MIN && t->ival <= INT32_MAX;
}

int qev_src_ival(qev *q)
{
    if (!qev_src_ival_valid(q))
        qev_error(q, 4300, vkc_errprintf(q->core, "%.0f", q->src->tok.rval), "integer number");
    return (int) q->src->tok.ival;
}

int64_t qev_src_off_t_val(qev *q)
{
    qev_tokval *t = &q->src->tok;
    if (!t->ival_valid)
        qev_error(q, 4300, vkc_errprintf(q->core, "%.0f", t->rval), "integer number");
    return t->ival;
}

double qev_src_rval(qev *q)
{
    return q->src->tok.rval;
}

int qev_src_ival1(qev *q)
{
    if (q->src->tok.type != QEV_T_REF) qev_error(q, 4348, NULL, NULL);
    return q->src->tok.gen;
}

int64_t qev_src_cpos(qev *q)
{
    return q->src->tok.offset;
}

int qev_src_nameid(qev *q)
{
    return qev_str2nameid(qev_src_sval(q));
}

int qev_src_end_arr(qev *q)
{
    switch (q->src->tok.type) {
    case QEV_T_ARREND:
        return 1;
    case QEV_T_INT: case QEV_T_REAL: case QEV_T_STRING: case QEV_T_NAME: case QEV_T_ARRBEG:
    case QEV_T_DICTBEG: case QEV_T_FALSE: case QEV_T_NULL: case QEV_T_REF: case QEV_T_TRUE:
    case QEV_T_OTHER:
        return 0;
    default:
        qev_unxtok(q);
    }
}

void qev_src_disable_crypt(qev *q)
{
    q->src->crypt_on = 0;
}

void qev_src_enable_crypt(qev *q)
{
    q->src->crypt_on = 1;
}

void qev_src_recover(qev *q)
{
    q->src->skipping = 0;
}
/* ===================================================================== */
/* Skipping stream data                                                    */
/* ===================================================================== */

/* Whether c may stand in a damaged keyword: any byte that is neither white
 * space nor a delimiter (a damaged letter may have become any such byte). */
static int lx_iswordbyte(int c)
{
    return !lx_isspace(c) && !lx_isdelim(c);
}

static int lx_isword9(const unsigned char *p)
{
    for (int i = 0; i < 9; i++)
        if (!lx_iswordbyte(p[i])) return 0;
    return 1;
}

/* Whether the 9 bytes at p are the keyword endstream damaged in one or
 * two places. */
static int lx_damaged_endstream(const unsigned char *p)
{
    static const char kw[] = "endstream";
    int diff = 0;
    for (int i = 0; i < 9; i++) diff += p[i] != (unsigned char) kw[i];
    return diff >= 1 && diff <= 2;
}

/* Length of an object header "N G obj" (white space before and between
 * allowed) at p, 0 when there is none; a header running into the end of
 * the len bytes counts as none. */
int qev_src_header_len(const unsigned char *p, int64_t len)
{
    int64_t i = 0;
    while (i < len && (p[i] == ' ' || p[i] == '\t')) i++;
    for (int part = 0; part < 2; part++) {
        int64_t d = i;
        while (i < len && p[i] >= '0' && p[i] <= '9') i++;
        if (i == d) return 0;
        d = i;
        while (i < len && (lx_isspace(p[i]) || p[i] == 0)) i++;
        if (i == d) return 0;
    }
    if (len - i < 4 || memcmp(p + i, "obj", 3) != 0) return 0;
    int c = p[i + 3];
    if (lx_isspace(c) || c == 0 || lx_isdelim(c)) return (int) i;
    return 0;
}

/* Bytes of the file read at once by the scan for the end of stream data,
 * and the longest text looked at from one position (an object header). */
#define LX_STMEND_BLOCK 16384
#define LX_STMEND_TAIL 64

/* Whether the line starting at p (n bytes there; at_end: the file ends
 * after them) starts with the keyword w. */
static int lx_line_word(const unsigned char *p, int64_t n, int at_end, const char *w)
{
    int64_t len = (int64_t) strlen(w);
    if (n < len || memcmp(p, w, (size_t) len) != 0) return 0;
    return n == len ? at_end : !lx_iswordbyte(p[len]);
}

/* The name of a boundary line that holds an object header. */
static const char lx_header_line[] = "object header";

/* What a line starting at p (n bytes there; at_end: the file ends after
 * them) opens that no stream data run into: the end of their object, the
 * next object or the file's cross-reference table or trailer.  Its name,
 * NULL when it opens none of them. */
static const char *lx_stream_boundary(const unsigned char *p, int64_t n, int at_end)
{
    static const char *const words[] = {"endobj", "xref", "trailer", "startxref"};
    for (const char *w : words)
        if (lx_line_word(p, n, at_end, w)) return w;
    return qev_src_header_len(p, n) > 0 ? lx_header_line : NULL;
}

/* The end of stream data at file position end, less a line feed and then
 * a carriage return in front of it that belong to the data (from start
 * on). */
static int64_t lx_trim_eol(qev *q, int64_t start, int64_t end)
{
    unsigned char two[2];
    int64_t from = end - 2 < start ? start : end - 2;
    if (from >= end) return end;
    qev_src_seek_raw(q, from);
    int64_t got = qev_src_read_raw(q, two, (size_t) (end - from));
    if (got != end - from) return end;
    if (end > from && two[end - from - 1] == '\n') end--;
    if (end > from && two[end - from - 1] == '\r') end--;
    return end;
}

/* Where a later stream's data may begin: ">>", then white space and
 * comments, then the keyword stream, as the scan reads a dictionary and
 * its keyword.  Told byte by byte and blind to strings, so that every
 * place where the scan can find a stream keyword is one (text that merely
 * looks so ends a look early, which only keeps a boundary line). */
typedef struct {
    int state; /* LX_DE_* */
    int prev;  /* the byte before */
} lx_dictend;

enum { LX_DE_NONE = 0, LX_DE_AFTER = 1, LX_DE_COMMENT = 2 };

static void lx_dictend_feed(lx_dictend *d, int c)
{
    if (d->state == LX_DE_COMMENT) {
        if (c == '\r' || c == '\n') d->state = LX_DE_AFTER;
    } else if (c == '>' && d->prev == '>') {
        d->state = LX_DE_AFTER;
    } else if (d->state == LX_DE_AFTER && c == '%') {
        d->state = LX_DE_COMMENT;
    } else if (!lx_isspace(c) && c != '>') {
        d->state = LX_DE_NONE;
    }
    d->prev = c;
}

/* Whether a later stream's keyword starts at p (n bytes there). */
static int lx_dictend_stream(const lx_dictend *d, const unsigned char *p, int64_t n)
{
    return d->state == LX_DE_AFTER && n >= 6 && memcmp(p, "stream", 6) == 0;
}

/* Raw bytes read forward from a file position for the token look past a
 * boundary line, up to the keyword of a later stream. */
typedef struct {
    qev *q;
    unsigned char *buf;
    int64_t cap;
    int64_t base;      /* file position of buf[0] */
    int64_t n;         /* bytes in buf */
    int64_t i;         /* the next byte */
    int64_t end;       /* the end of the file */
    lx_dictend de;
    int64_t later;     /* where a later stream's keyword stands, -1 */
} lx_look;

/* The next byte, -1 at the end of the file or at a later stream's
 * keyword; the position of the byte returned is lx_look_pos - 1. */
static int lx_look_getc(lx_look *r)
{
    if (r->later >= 0) return -1;
    if (r->n - r->i < 6 && r->base + r->n < r->end) {
        /* keep what is left, so that a keyword is seen whole */
        memmove(r->buf, r->buf + r->i, (size_t) (r->n - r->i));
        r->base += r->i;
        r->n -= r->i;
        r->i = 0;
        int64_t want = r->end - (r->base + r->n);
        if (want > r->cap - r->n) want = r->cap - r->n;
        qev_src_seek_raw(r->q, r->base + r->n);
        int64_t got = qev_src_read_raw(r->q, r->buf + r->n, (size_t) want);
        if (got <= 0) r->end = r->base + r->n;
        else r->n += got;
    }
    if (r->i >= r->n) return -1;
    if (lx_dictend_stream(&r->de, r->buf + r->i, r->n - r->i)) {
        r->later = r->base + r->i;
        return -1;
    }
    int c = r->buf[r->i++];
    lx_dictend_feed(&r->de, c);
    return c;
}

static int64_t lx_look_pos(const lx_look *r)
{
    return r->base + r->i;
}

/* Passes over one token of the look whose first byte c is read, as the
 * lexer reads it (strings with their escapes and nested parentheses, hex
 * strings, names, numbers, words); the byte after it is returned.  The
 * token's word is 1 for endstream, 2 for endobj, else 0. */
static int lx_look_token(lx_look *r, int c, int *word)
{
    *word = 0;
    if (lx_isalpha(c)) {
        char w[10];
        int len = 0;
        for (; lx_isalpha(c); c = lx_look_getc(r))
            if (len < 10) w[len++] = (char) c;
        if (len == 9 && memcmp(w, "endstream", 9) == 0) *word = 1;
        if (len == 6 && memcmp(w, "endobj", 6) == 0) *word = 2;
        return c;
    }
    if (lx_isnumchar(c)) {
        while (c == '+' || c == '-') c = lx_look_getc(r);
        while (lx_isdigit(c)) c = lx_look_getc(r);
        if (c == '.') c = lx_look_getc(r);
        while (lx_isdigit(c)) c = lx_look_getc(r);
        return c;
    }
    switch (c) {
    case '(': {
        int depth = 1;
        while (depth > 0 && (c = lx_look_getc(r)) >= 0) {
            if (c == '\\')
                c = lx_look_getc(r);
            else if (c == '(')
                depth++;
            else if (c == ')')
                depth--;
            if (c < 0) break;
        }
        return c < 0 ? c : lx_look_getc(r);
    }
    case '/':
        do c = lx_look_getc(r);
        while (c >= 0 && !lx_isspace(c) && !lx_isdelim(c));
        return c;
    case '<':
        c = lx_look_getc(r);
        if (c == '<') return lx_look_getc(r);
        /* a hex string ends at > or at the first byte that is no digit,
         * which it takes */
        while (c >= 0 && (lx_isspace(c) || hexval(c) >= 0)) c = lx_look_getc(r);
        return c < 0 ? c : lx_look_getc(r);
    case '>':
        c = lx_look_getc(r);
        return c == '>' ? lx_look_getc(r) : c;
    default:
        return lx_look_getc(r);
    }
}

/* The data's own keyword endstream past the boundary line at from: the
 * first endstream token, where endobj is the next token, before a later
 * stream begins; -1 when the first one closes no object or none comes
 * first.  The look reads tokens as the scan will when it goes on at the
 * line, so an endstream or endobj inside a string or a comment is none;
 * it ends at the keyword of a later stream (de: the state at from), whose
 * own look starts behind it, so that the looks of all streams read the
 * file about once, whatever hides a stream's start.  buf (cap bytes) is
 * the room to read in. */
static int64_t lx_own_endstream(qev *q, unsigned char *buf, int64_t cap, int64_t from, const lx_dictend *de)
{
    lx_look r = {q, buf, cap, from, 0, 0, qev_src_get_props(q)->filesize, *de, -1};
    int64_t kw = -1; /* an endstream token just passed */
    int c = lx_look_getc(&r);
    while (c >= 0) {
        if (lx_isspace(c)) {
            c = lx_look_getc(&r);
            continue;
        }
        if (c == '%') {
            while (c >= 0 && c != '\r' && c != '\n') c = lx_look_getc(&r);
            continue;
        }
        int64_t at = lx_look_pos(&r) - 1;
        int word;
        c = lx_look_token(&r, c, &word);
        if (kw >= 0) return word == 2 ? kw : -1;
        if (word == 1) kw = at;
    }
    return -1;
}

/* Whether endobj is the next token from file position from on (white
 * space and comments passed over); buf (cap bytes) is the room to read
 * in. */
static int lx_endobj_next(qev *q, unsigned char *buf, int64_t cap, int64_t from)
{
    lx_look r = {q, buf, cap, from, 0, 0, qev_src_get_props(q)->filesize, {LX_DE_NONE, 0}, -1};
    int c = lx_look_getc(&r);
    for (;;) {
        if (lx_isspace(c)) {
            c = lx_look_getc(&r);
        } else if (c == '%') {
            while (c >= 0 && c != '\r' && c != '\n') c = lx_look_getc(&r);
        } else {
            break;
        }
    }
    if (c < 0) return 0;
    int word;
    lx_look_token(&r, c, &word);
    return word == 2;
}

/* The endstream that ends stream data before the next object header
 * line, their scan having stopped short of an end at file position from
 * (a later stream's keyword or a line that opens no object): the first
 * keyword endstream from there on (read as bytes, as the data are), where
 * endobj is the next token, or whatever follows it where near is set (a
 * near miss of the keyword stands in the data, and counts only where no
 * intact keyword follows inside the object); -1 when a line holding an
 * object header comes first, or the keyword closes no object and near is
 * unset.  The data from their start to from hold no such line, so nothing
 * inside data that their own endstream closes can end them.  The look ends
 * at that line or keyword, and its answer holds for any look starting
 * before it, so looks from the scans of all streams read the file about
 * once. */
static int64_t lx_closed_before_header(qev *q, unsigned char *buf, int64_t from, int near)
{
    static const char kw[] = "endstream";
    qev_source *s = q->src;
    if (s->closed_from <= from && from < s->closed_upto) return near ? s->closed_first : s->closed_at;
    int64_t size = qev_src_get_props(q)->filesize;
    int64_t found = -1;  /* the first keyword */
    int64_t upto = size; /* the header line, else the end of the file */
    int prev = 0;        /* the line at from holds no header */
    int64_t pos = from;
    while (found < 0 && upto == size && pos < size) {
        qev_src_seek_raw(q, pos);
        int64_t want = size - pos < LX_STMEND_BLOCK ? size - pos : LX_STMEND_BLOCK;
        int64_t n = qev_src_read_raw(q, buf, (size_t) want);
        if (n <= 0) break;
        int last = pos + n >= size || n < 2 * LX_STMEND_TAIL;
        int64_t limit = last ? n : n - LX_STMEND_TAIL;
        for (int64_t i = 0; i < limit; i++) {
            if (buf[i] == 'e' && n - i >= 9 && memcmp(buf + i, kw, 9) == 0) {
                found = pos + i;
                break;
            }
            int before = i > 0 ? buf[i - 1] : prev;
            if ((before == '\r' || before == '\n') && qev_src_header_len(buf + i, n - i) > 0) {
                upto = pos + i;
                break;
            }
        }
        if (last) break;
        prev = buf[limit - 1];
        pos += limit;
    }
    int64_t at = found >= 0 && lx_endobj_next(q, buf, LX_STMEND_BLOCK, found + 9) ? found : -1;
    s->closed_from = from;
    s->closed_upto = found >= 0 ? found + 1 : upto;
    s->closed_at = at;
    s->closed_first = found;
    return near ? found : at;
}

void qev_src_find_stream_end(qev *q, int64_t start, qev_stmend *e)
{
    static const char kw[] = "endstream";
    int64_t size = qev_src_get_props(q)->filesize;
    unsigned char buf[LX_STMEND_BLOCK];
    memset(e, 0, sizeof *e);
    vkc_logg_cond(q->core, 5, VKC_LC_QEV, "  skipping stream at offset=%lld (0x%08llX)\n", (long long) start,
                  (unsigned long long) start);
    /* With a table read from the file the data end before the next object
     * or section it knows, and only that place bounds them: text in the
     * data that reads like a keyword or a header ends nothing.  Without
     * one (the table is being read, or a scan makes it) the first line
     * that opens what follows an object bounds them, unless their own
     * endstream still comes before a later stream begins. */
    int64_t next = qev_xref_next_object(q, start);
    int bounded = next >= 0;
    int64_t stop = bounded && next < size ? next : size; /* nothing found starts here or later */
    int64_t readend = stop + LX_STMEND_TAIL < size ? stop + LX_STMEND_TAIL : size;
    int kind = QEV_STMEND_NONE;
    int64_t at = -1;     /* where the keyword starts */
    int64_t cand = -1;   /* the first damaged keyword on a line of its own */
    int64_t endobj = -1; /* the last line endobj (bounded) */
    int64_t bpos = -1;   /* the first line that opens a boundary (not bounded) */
    const char *bword = NULL;
    int64_t later = -1;  /* a later stream's keyword after a damaged one (not bounded) */
    int done = 0;
    lx_dictend de = {LX_DE_NONE, '\n'};
    int prev = '\n';     /* the data start a line */
    int64_t pos = start;
    while (!done && pos < stop) {
        qev_src_seek_raw(q, pos);
        int64_t want = readend - pos < (int64_t) sizeof buf ? readend - pos : (int64_t) sizeof buf;
        int64_t n = qev_src_read_raw(q, buf, (size_t) want);
        if (n <= 0) break;
        int eof = pos + n >= size || n < want;
        /* a short read that leaves no room for the overlap ends the scan
         * like the end of the file */
        int last = pos + n >= readend || n < 2 * LX_STMEND_TAIL;
        int64_t limit = last ? n : n - LX_STMEND_TAIL;
        if (limit > stop - pos) limit = stop - pos;
        for (int64_t i = 0; i < limit; i++) {
            if (buf[i] == 'e' && n - i >= 9 && memcmp(buf + i, kw, 9) == 0) {
                at = pos + i;
                kind = QEV_STMEND_KEYWORD;
                done = 1;
                break;
            }
            /* a damaged keyword ends the data where a later stream begins
             * before any intact one */
            if (!bounded && cand >= 0 && lx_dictend_stream(&de, buf + i, n - i)) {
                later = pos + i;
                done = 1;
                break;
            }
            int before = i > 0 ? buf[i - 1] : prev;
            int linestart = before == '\r' || before == '\n';
            const char *b = linestart && !bounded ? lx_stream_boundary(buf + i, n - i, eof) : NULL;
            if (b != NULL) {
                /* the look past the line starts there, or a damaged
                 * keyword before it ends the data */
                bpos = pos + i;
                bword = b;
                done = 1;
                break;
            }
            lx_dictend_feed(&de, buf[i]);
            if (!linestart) continue;
            if (bounded && lx_line_word(buf + i, n - i, eof, "endobj")) endobj = pos + i;
            /* A misspelt keyword ends the data only where no intact one
             * follows inside the object: data may hold such a word, and
             * the scan goes on to the keyword or the object's end. */
            if (cand < 0 && n - i >= 9 && lx_isword9(buf + i) && lx_damaged_endstream(buf + i) &&
                (n - i == 9 ? eof : !lx_iswordbyte(buf[i + 9]))) {
                cand = pos + i;
                memcpy(e->damaged, buf + i, 9);
                e->damaged[9] = 0;
            }
        }
        if (last || done) break;
        prev = buf[limit - 1];
        pos += limit;
    }
    /* Data that their own endstream and endobj close before the next
     * object header line run to that endstream, whatever stands inside
     * them: a damaged keyword, a later stream's start, a line that opens
     * no object.  Where a damaged keyword stands, the first endstream
     * before that line ends them whatever follows it: the damaged one
     * counts only where no intact one follows inside the object, and the
     * data then end as they would without it. */
    int64_t stopped = later >= 0 ? later : bpos >= 0 && bword != lx_header_line ? bpos : -1;
    if (kind != QEV_STMEND_KEYWORD && stopped >= 0) {
        at = lx_closed_before_header(q, buf, stopped, cand >= 0);
        if (at >= 0) kind = QEV_STMEND_KEYWORD;
    }
    if (kind != QEV_STMEND_KEYWORD && bpos >= 0 && cand < 0) {
        /* Behind a boundary line the data's own endstream is still their
         * end (the line was text in them, such as an embedded file's
         * header or trailer); anything else leaves the line as their end. */
        at = lx_own_endstream(q, buf, (int64_t) sizeof buf, bpos, &de);
        kind = at >= 0 ? QEV_STMEND_KEYWORD : QEV_STMEND_BOUNDARY;
        if (at < 0) {
            at = bpos;
            e->boundary = bword;
        }
    } else if (kind != QEV_STMEND_KEYWORD && cand >= 0) {
        kind = QEV_STMEND_DAMAGED;
        at = cand;
    } else if (bounded && kind == QEV_STMEND_NONE && (endobj >= 0 || stop < size)) {
        /* no end inside the object: the data end before its last line
         * endobj, else where the next object starts */
        kind = QEV_STMEND_BOUNDARY;
        at = endobj >= 0 ? endobj : stop;
        e->boundary = endobj >= 0 ? "endobj" : "the next object's place";
    }
    e->kind = kind;
    if (kind == QEV_STMEND_KEYWORD || kind == QEV_STMEND_DAMAGED) {
        e->resume = at + 9;
        e->len = lx_trim_eol(q, start, at) - start;
    } else {
        /* the end of line before the boundary stays with the data, as
         * before a keyword endobj that qpdf recovers them */
        e->resume = kind == QEV_STMEND_BOUNDARY ? at : size > start ? size : start;
        e->len = e->resume - start;
    }
    if (kind != QEV_STMEND_DAMAGED) e->damaged[0] = 0;
}

int qev_src_stream_end_at(qev *q, int64_t start, int64_t len, char damaged[10])
{
    int64_t end = start + len;
    if (len < 0 || end > qev_src_get_props(q)->filesize) return QEV_STMEND_NONE;
    /* one byte before the end tells whether the data end a line */
    int64_t from = end > 0 ? end - 1 : 0;
    qev_src_seek_raw(q, from);
    unsigned char buf[65];
    int64_t got = qev_src_read_raw(q, buf, sizeof buf);
    int64_t i = end - from;
    int eol = i > 0 && i <= got && (buf[0] == '\r' || buf[0] == '\n');
    while (i < got && (buf[i] == ' ' || buf[i] == '\r' || buf[i] == '\n' || buf[i] == '\t' ||
                       buf[i] == '\f' || buf[i] == 0)) {
        eol |= buf[i] == '\r' || buf[i] == '\n';
        i++;
    }
    if (got - i >= 9 && memcmp(buf + i, "endstream", 9) == 0) return QEV_STMEND_KEYWORD;
    /* a damaged keyword counts only on a line of its own, whether the end
     * of line after the data is part of the length or not */
    if (!eol || got - i < 9 || !lx_isword9(buf + i) || !lx_damaged_endstream(buf + i)) return QEV_STMEND_NONE;
    if (got - i > 9 && !lx_isspace(buf[i + 9]) && !lx_isdelim(buf[i + 9])) return QEV_STMEND_NONE;
    /* and only where no intact keyword follows inside the object: then
     * the length falls short of the data */
    qev_stmend e;
    qev_src_find_stream_end(q, end, &e);
    if (e.kind == QEV_STMEND_KEYWORD) return QEV_STMEND_NONE;
    memcpy(damaged, buf + i, 9);
    damaged[9] = 0;
    return QEV_STMEND_DAMAGED;
}

/* ===================================================================== */
/* Name text of internal path components                                   */
/* ===================================================================== */

const char *qev_skip_native_name(const char *text, size_t *length)
{
    const char *p = text;
    while (*p != 0 && *p != '/' && *p != '[') p++;
    if (length != NULL) *length = (size_t) (p - text);
    return p;
}
const char *qev_skip_and_normalize_native_name(vkc_bs *bs, const char *text)
{
    size_t n;
    const char *end = qev_skip_native_name(text, &n);
    vkc_bs_rewrite(bs);
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '#') {
            int h1 = i + 1 < n ? hexval((unsigned char) text[i + 1]) : -1;
            int h2 = i + 2 < n ? hexval((unsigned char) text[i + 2]) : -1;
            if (h1 >= 0 && h2 >= 0) {
                vkc_bs_putc(bs, h1 * 16 + h2);
                i += 2;
                continue;
            }
        }
        vkc_bs_putc(bs, (unsigned char) text[i]);
    }
    return end;
}
