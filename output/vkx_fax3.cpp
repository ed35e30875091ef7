/* CCITT fax decoder: T.6 (Group 4), T.4 two-dimensional and one-dimensional
 * rows with EOL codes, and Modified Huffman rows without EOL codes.  Damaged
 * data is repaired and logged, never raised.  Owns the decoder record, its
 * change arrays and the previous-row buffer; calls the core memory, errors
 * and logging and the state tables of vkx_fax3sm.cpp. */
#define VKC_UNIT "vkx_fax3"

#include <string.h>
#include "vkx_fax3.h"

/* results of the row expanders */
enum { ST_OK = 0, ST_EOF = 1, ST_BAD = 2, ST_EOL = 3, ST_EXT = 4 };

/* option and mode bits */
#define FAXOPT_NOEOB 1
#define FAXOPT_NOEOL 2
#define FAXOPT_ALIGN 4
#define FAXMODE_2D 1
#define FAXMODE_ALIGN 4

typedef int (*fax_decoder)(vkc_fax *f, unsigned char *buf, int len);

struct vkc_fax_s {
    vkc_core *core;
    vkc_fax_parms parms;
    int options;
    int rowbytes;
    int rowpixels;
    int mode;
    const unsigned char *bitmap;
    uint32_t data;  /* bit accumulator, next bit at the low end */
    int bit;        /* real bits in the accumulator */
    int EOLcnt;
    /* Change positions: cur holds the end of every completed run of the row
     * being decoded (runs alternate white and black, starting white); ref the
     * colour changes of the reference row followed by three sentinels at the
     * row end.  Both hold cap entries. */
    int *cur;
    int *ref;
    int ncur;
    int nref;
    int cap;
    fax_decoder decoder;
    const char *decname;
    int row;        /* rows decoded */
    vkc_fax_inbuf in;
    vkc_fax_input_fn input;
    void *opaque;
    int delivered;  /* rows delivered */
    unsigned char *prevrow;
    int configured;
    int eof;        /* the input callback reported the end */
    int g4ended;    /* Group 4: end of block or end of data seen */
};

/* ------------------------------------------------------------------ */
/* bit input                                                           */
/* ------------------------------------------------------------------ */

static int next_byte(vkc_fax *f)
{
    if (f->in.count <= 0) {
        if (f->eof || f->input == NULL) return -1;
        f->in.pos = f->in.data;
        f->in.count = 0;
        f->input(&f->in, f->opaque);
        if (f->in.count <= 0 || f->in.count > VKC_FAX_INBUF_SIZE || f->in.pos == NULL) {
            f->in.count = 0;
            f->eof = 1;
            return -1;
        }
    }
    f->in.count--;
    return *f->in.pos++;
}

/* Makes n bits available for a look-up.  At the end of the data the bits
 * that are left are padded with zeros; 0 only when no bit is left. */
static int need_bits(vkc_fax *f, int n)
{
    while (f->bit < n) {
        int b = next_byte(f);
        if (b < 0) return f->bit > 0;
        f->data |= (uint32_t)f->bitmap[b] << f->bit;
        f->bit += 8;
    }
    return 1;
}

/* Consumes w bits; 0 when the code reached into the padding (end of data). */
static int clr_bits(vkc_fax *f, int w)
{
    if (w > f->bit) {
        f->bit = 0;
        f->data = 0;
        return 0;
    }
    f->data >>= w;
    f->bit -= w;
    return 1;
}

/* The look-up of n bits ran into the zeros behind the end of the data: a
 * code that does not fit there is the end of the data, not a fault. */
static int padded(const vkc_fax *f, int n) { return f->eof && f->in.count <= 0 && f->bit < n; }

static void align_byte(vkc_fax *f)
{
    int n = f->bit & 7;
    f->data >>= n;
    f->bit -= n;
}

/* ------------------------------------------------------------------ */
/* messages                                                            */
/* ------------------------------------------------------------------ */

static void msg_eof(vkc_fax *f, int x)
{
    vkc_logg_cond(f->core, 1, VKC_LC_WARNING, "%s: Premature EOF at scanline %d (x %d)\n", f->decname,
                  f->delivered, x);
}

static void msg_badcode(vkc_fax *f, int x, const char *what)
{
    vkc_logg_cond(f->core, 1, VKC_LC_WARNING, "%s: Bad code word at scanline %d (x %d), %s\n",
                  f->decname, f->delivered, x, what);
}

/* ------------------------------------------------------------------ */
/* runs                                                                */
/* ------------------------------------------------------------------ */

static int add_change(vkc_fax *f, int pos)
{
    if (f->ncur >= f->cap) return 0;
    f->cur[f->ncur++] = pos;
    return 1;
}

static int last_pos(const vkc_fax *f) { return f->ncur > 0 ? f->cur[f->ncur - 1] : 0; }

/* Reads one run of a colour (make-up codes, then a terminating code).  An EOL
 * is reported without being consumed. */
static int read_run(vkc_fax *f, int black, int *run, const char **table)
{
    const vkc_faxtabent *tab = black ? TIFFFaxBlackTable : TIFFFaxWhiteTable;
    int nbits = black ? 13 : 12;
    int total = 0;
    *table = black ? "BlackTable" : "WhiteTable";
    for (;;) {
        if (!need_bits(f, nbits)) return ST_EOF;
        const vkc_faxtabent *te = &tab[f->data & ((1u << nbits) - 1)];
        switch (te->State) {
        case VKC_FAXS_TermW:
        case VKC_FAXS_TermB:
            if (!clr_bits(f, te->Width)) return ST_EOF;
            total += te->Param;
            *run = total;
            return ST_OK;
        case VKC_FAXS_MakeUpW:
        case VKC_FAXS_MakeUpB:
        case VKC_FAXS_MakeUp:
            if (!clr_bits(f, te->Width)) return ST_EOF;
            /* saturate: the row is cut at its width anyway */
            if (total < (1 << 28)) total += te->Param;
            break;
        case VKC_FAXS_EOL:
            *run = total;
            return padded(f, nbits) ? ST_EOF : ST_EOL;
        default:
            *run = total;
            return padded(f, nbits) ? ST_EOF : ST_BAD;
        }
    }
}

/* One-dimensional row.  *x receives the position reached. */
static int expand1d(vkc_fax *f, int *x, const char **table)
{
    int pos = 0, color = 0;
    f->ncur = 0;
    *table = "WhiteTable";
    while (pos < f->rowpixels) {
        int run = 0;
        int st = read_run(f, color, &run, table);
        if (st != ST_OK) {
            *x = pos;
            return st;
        }
        pos += run;
        if (!add_change(f, pos)) {
            *x = pos;
            return ST_BAD;
        }
        color ^= 1;
    }
    *x = pos;
    return ST_OK;
}

/* Two-dimensional row against the reference row. */
static int expand2d(vkc_fax *f, int *x, const char **table)
{
    const int cols = f->rowpixels;
    const int *ref = f->ref;
    int a0 = -1, color = 0, ridx = 0;
    f->ncur = 0;
    *table = "MainTable";
    while (a0 < cols) {
        /* b1: first change right of a0 to the colour opposite to a0's */
        while (ridx > 0 && ref[ridx - 1] > a0) ridx--;
        while (ref[ridx] <= a0 || (ridx & 1) != color) ridx++;
        int b1 = ref[ridx], b2 = ref[ridx + 1];
        int start = a0 < 0 ? 0 : a0;

        *table = "MainTable";
        if (!need_bits(f, 7)) {
            *x = start;
            return ST_EOF;
        }
        const vkc_faxtabent *te = &TIFFFaxMainTable[f->data & 0x7F];
        switch (te->State) {
        case VKC_FAXS_Pass:
            if (!clr_bits(f, te->Width)) { *x = start; return ST_EOF; }
            a0 = b2;
            break;
        case VKC_FAXS_Horiz: {
            if (!clr_bits(f, te->Width)) { *x = start; return ST_EOF; }
            int r1 = 0, r2 = 0, st;
            st = read_run(f, color, &r1, table);
            if (st != ST_OK) { *x = start; return st == ST_EOL ? ST_BAD : st; }
            int a1 = start + r1;
            if (!add_change(f, a1)) { *x = a1; return ST_BAD; }
            st = read_run(f, color ^ 1, &r2, table);
            if (st != ST_OK) { *x = a1; return st == ST_EOL ? ST_BAD : st; }
            int a2 = a1 + r2;
            if (!add_change(f, a2)) { *x = a2; return ST_BAD; }
            a0 = a2;
            break;
        }
        case VKC_FAXS_V0:
        case VKC_FAXS_VR:
        case VKC_FAXS_VL: {
            int a1 = te->State == VKC_FAXS_V0 ? b1
                     : te->State == VKC_FAXS_VR ? b1 + te->Param
                                                : b1 - te->Param;
            if (a1 < start) {
                *x = start;
                *table = "VL";
                return ST_BAD;
            }
            if (!clr_bits(f, te->Width)) { *x = start; return ST_EOF; }
            if (!add_change(f, a1)) { *x = a1; return ST_BAD; }
            a0 = a1;
            color ^= 1;
            break;
        }
        case VKC_FAXS_Ext:
            need_bits(f, 10);
            if (padded(f, 10)) { *x = start; return ST_EOF; }
            vkc_logg_cond(f->core, 1, VKC_LC_WARNING,
                          "%s: Uncompressed data (not supported) at scanline %d (x %d)\n", f->decname,
                          f->delivered, start);
            *x = cols;
            if (last_pos(f) < cols) add_change(f, cols);
            return ST_EXT;
        case VKC_FAXS_EOL:
            need_bits(f, 11);
            if (padded(f, 11)) { *x = start; return ST_EOF; }
            /* seven zero bits: a real EOL has at least four more */
            if ((f->data & 0x7FF) != 0) msg_badcode(f, start, "EOL");
            *x = cols;
            if (last_pos(f) < cols) add_change(f, cols);
            return ST_EOL;
        default:
            *x = start;
            return padded(f, 7) ? ST_EOF : ST_BAD;
        }
    }
    /* close the run that pass mode carried to the row end */
    if (a0 > last_pos(f)) add_change(f, a0);
    *x = a0;
    return ST_OK;
}

static void setbits(unsigned char *buf, int s, int e)
{
    while (s < e && (s & 7)) {
        buf[s >> 3] |= (unsigned char)(0x80 >> (s & 7));
        s++;
    }
    while (e - s >= 8) {
        buf[s >> 3] = 0xFF;
        s += 8;
    }
    while (s < e) {
        buf[s >> 3] |= (unsigned char)(0x80 >> (s & 7));
        s++;
    }
}

/* Repairs the row (short rows completed white, runs beyond the width
 * dropped), writes its pixels and makes it the reference row. */
static void finish_row(vkc_fax *f, unsigned char *buf)
{
    const int cols = f->rowpixels;
    int n = f->ncur;
    int total = last_pos(f);
    if (total < cols) {
        vkc_logg_cond(f->core, 1, VKC_LC_WARNING, "%s: %s at scanline %d (got %d, expected %d)\n",
                      f->decname, "Premature EOL", f->delivered, total, cols);
    } else if (total > cols) {
        vkc_logg_cond(f->core, 1, VKC_LC_WARNING, "%s: %s at scanline %d (got %d, expected %d)\n",
                      f->decname, "Line length mismatch", f->delivered, total, cols);
        while (n > 0 && f->cur[n - 1] > cols) n--;
    }
    /* black runs are the odd ones: [cur[j-1], cur[j]) */
    int nref = 0, prev = 0;
    for (int j = 0; j < n; j++) {
        int s = prev, e = f->cur[j];
        prev = e;
        if ((j & 1) == 0 || e <= s) continue;
        setbits(buf, s, e);
        if (nref > 0 && f->ref[nref - 1] == s) {
            f->ref[nref - 1] = e; /* touching black runs merge */
        } else {
            f->ref[nref++] = s;
            f->ref[nref++] = e;
        }
    }
    f->ref[nref] = f->ref[nref + 1] = f->ref[nref + 2] = cols;
    f->nref = nref;
}

static void reset_ref(vkc_fax *f)
{
    f->nref = 0;
    f->ref[0] = f->ref[1] = f->ref[2] = f->rowpixels;
}

/* ------------------------------------------------------------------ */
/* decoding functions                                                  */
/* ------------------------------------------------------------------ */

static int find_eol(vkc_fax *f)
{
    int zeros = 0;
    for (;;) {
        if (!need_bits(f, 1)) return 0;
        int b = (int)(f->data & 1);
        clr_bits(f, 1);
        if (b == 0) {
            zeros++;
        } else if (zeros >= 11) {
            f->EOLcnt++;
            return 1;
        } else {
            zeros = 0;
        }
    }
}

static int Fax4Decode(vkc_fax *f, unsigned char *buf, int len)
{
    const char *table;
    int x = 0;
    (void)len;
    f->decname = "Fax4Decode";
    if (f->g4ended) {
        msg_eof(f, 0);
        f->ncur = 0;
        finish_row(f, buf);
        return f->row > 0 ? 1 : -1;
    }
    int st = expand2d(f, &x, &table);
    switch (st) {
    case ST_OK:
        finish_row(f, buf);
        f->row++;
        if (f->options & FAXOPT_ALIGN) align_byte(f);
        return 1;
    case ST_EOL:
        /* start of the end-of-facsimile block: consume it */
        if (need_bits(f, 12) && (f->data & 0xFFF) == 0x800) {
            clr_bits(f, 12);
            if (need_bits(f, 12) && (f->data & 0xFFF) == 0x800) clr_bits(f, 12);
        }
        finish_row(f, buf);
        f->g4ended = 1;
        return f->row > 0 ? 1 : -1;
    case ST_EOF:
        msg_eof(f, x);
        finish_row(f, buf);
        f->g4ended = 1;
        return f->row > 0 ? 1 : -1;
    default:
        if (st == ST_BAD) msg_badcode(f, x, table);
        finish_row(f, buf);
        f->row++;
        if (f->options & FAXOPT_ALIGN) align_byte(f);
        return 1;
    }
}

static int Fax3Decode2D(vkc_fax *f, unsigned char *buf, int len)
{
    const char *table;
    int x = 0, st;
    (void)len;
    f->decname = "Fax3Decode2D";
    if (!find_eol(f)) {
        msg_eof(f, 0);
        return -1;
    }
    if (!need_bits(f, 1)) {
        msg_eof(f, 0);
        return -1;
    }
    int is1d = (int)(f->data & 1);
    clr_bits(f, 1);
    st = is1d ? expand1d(f, &x, &table) : expand2d(f, &x, &table);
    if (st == ST_EOF) {
        msg_eof(f, x);
        return -1;
    }
    if (st == ST_BAD) msg_badcode(f, x, table);
    finish_row(f, buf);
    f->row++;
    return 1;
}

static int Fax3Decode1D(vkc_fax *f, unsigned char *buf, int len)
{
    const char *table;
    int x = 0, st;
    (void)len;
    f->decname = "Fax3Decode1D";
    if (!find_eol(f)) {
        msg_eof(f, 0);
        return -1;
    }
    st = expand1d(f, &x, &table);
    if (st == ST_EOF) {
        msg_eof(f, x);
        return -1;
    }
    if (st == ST_BAD) msg_badcode(f, x, table);
    finish_row(f, buf);
    f->row++;
    return 1;
}

static int Fax3DecodeRLE(vkc_fax *f, unsigned char *buf, int len)
{
    const char *table;
    int x = 0, st;
    (void)len;
    f->decname = "Fax3DecodeRLE";
    st = expand1d(f, &x, &table);
    if (st == ST_EOF) {
        msg_eof(f, x);
        return -1;
    }
    if (st == ST_EOL) clr_bits(f, 12);
    if (st == ST_BAD) msg_badcode(f, x, table);
    finish_row(f, buf);
    f->row++;
    if (f->options & FAXOPT_ALIGN) align_byte(f);
    return 1;
}

/* ------------------------------------------------------------------ */
/* interface                                                           */
/* ------------------------------------------------------------------ */

vkc_fax_parms *vkc_fax_filter_defaults(vkc_fax_parms *p)
{
    p->K = 0;
    p->EndOfLine = 0;
    p->EncodedByteAlign = 0;
    p->Columns = 1728;
    p->Rows = 0;
    p->EndOfBlock = 1;
    p->BlackIs1 = 0;
    p->DamagedRowsBeforeError = 0;
    return p;
}

const char *vkc_fax_check_parms(const vkc_fax_parms *p, int defrows, int *value)
{
    if (p->Columns <= 0 || p->Columns > VKC_FAX_MAX_COLUMNS) {
        if (value) *value = p->Columns;
        return "Columns";
    }
    if (p->Rows < 0 || (p->Rows == 0 && defrows <= 0)) {
        if (value) *value = p->Rows < 0 ? p->Rows : defrows;
        return "Rows";
    }
    return NULL;
}

vkc_fax *vkc_fax_new(vkc_core *core)
{
    vkc_fax *f = (vkc_fax *)vkc_calloc(core, sizeof(vkc_fax), "zorv_vkc_fax_new");
    f->core = core;
    f->bitmap = TIFFBitRevTable;
    return f;
}

static void free_arrays(vkc_fax *f)
{
    if (f->cur) vkc_free(f->core, f->cur);
    if (f->ref) vkc_free(f->core, f->ref);
    if (f->prevrow) vkc_free(f->core, f->prevrow);
    f->cur = f->ref = NULL;
    f->prevrow = NULL;
}

int vkc_fax_init(vkc_fax *f, const vkc_fax_parms *parms, int defrows, vkc_fax_input_fn input,
                 void *opaque)
{
    vkc_core *core = f->core;
    int value = 0;
    const char *bad;

    free_arrays(f);
    f->configured = 0;
    f->rowbytes = 0;
    f->rowpixels = 0;
    f->parms = *parms;
    bad = vkc_fax_check_parms(parms, defrows, &value);
    if (bad != NULL) {
        vkc_logg_cond(core, 1, VKC_LC_IMAGE, "\tCCITT fax parameter %s %d refused\n", bad, value);
        return -1;
    }
    if (f->parms.Rows == 0) f->parms.Rows = defrows;

    f->options = 0;
    if (!parms->EndOfLine) f->options |= FAXOPT_NOEOL;
    if (parms->EncodedByteAlign) f->options |= FAXOPT_ALIGN;
    if (!parms->EndOfBlock) f->options |= FAXOPT_NOEOB;
    f->mode = parms->EncodedByteAlign ? FAXMODE_ALIGN : 0;
    f->rowpixels = parms->Columns;
    f->rowbytes = (parms->Columns + 7) / 8;
    f->data = 0;
    f->bit = 0;
    f->EOLcnt = 0;
    f->row = 0;
    f->delivered = 0;
    f->eof = 0;
    f->g4ended = 0;
    f->input = input;
    f->opaque = opaque;
    memset(f->in.data, 0, sizeof f->in.data);
    f->in.pos = f->in.data;
    f->in.count = 0;

    /* first piece of input */
    if (input != NULL) {
        input(&f->in, opaque);
        if (f->in.count <= 0 || f->in.count > VKC_FAX_INBUF_SIZE || f->in.pos == NULL) {
            f->in.count = 0;
            f->in.pos = f->in.data;
            f->eof = 1;
        }
    } else {
        f->eof = 1;
    }

    if (parms->K < 0) {
        f->decoder = Fax4Decode;
        f->options = (parms->EncodedByteAlign ? FAXOPT_ALIGN : 0) | FAXOPT_NOEOB;
    } else if (parms->K > 0) {
        f->decoder = Fax3Decode2D;
        f->mode |= FAXMODE_2D;
    } else {
        int b0 = f->in.count > 0 ? f->in.pos[0] : 0;
        int b1 = f->in.count > 1 ? f->in.pos[1] : 0;
        if (f->in.count < 2)
            vkc_logg_cond(core, 1, VKC_LC_WARNING, "%s: Premature EOF at scanline %d (x %d)\n",
                          "vkc_fax_init", 0, 0);
        f->decoder = (b0 != 0 || b1 > 31) ? Fax3DecodeRLE : Fax3Decode1D;
    }

    /* Change arrays: a row of n pixels has at most n + 1 run ends; the rest
     * is room for zero-length runs.  The reference row keeps three
     * sentinels at the row end. */
    int width32 = (f->rowpixels + 31) & ~31;
    f->cap = 2 * width32 + 8;
    f->cur = (int *)vkc_calloc(core, (size_t)f->cap * sizeof(int), "zorv_vkc_fax_init");
    f->ref = (int *)vkc_calloc(core, (size_t)(f->cap + 4) * sizeof(int), "zorv_vkc_fax_init");
    f->prevrow = (unsigned char *)vkc_calloc(core, (size_t)f->rowbytes, "zorv_vkc_fax_init");
    reset_ref(f);
    f->configured = 1;
    return 0;
}

int vkc_fax_rowbytes(const vkc_fax *f) { return f->configured ? f->rowbytes : 0; }

int vkc_fax_at_eod(const vkc_fax *f) { return f->eof && f->bit == 0 && f->in.count <= 0; }

int vkc_fax_decode_row(vkc_fax *f, unsigned char *buf, int length)
{
    if (!f->configured) return 0;
    VKC_ASSERT(f->core, length != 0);
    VKC_ASSERT(f->core, length == f->rowbytes);
    VKC_ASSERT(f->core, f->parms.Rows > 0);
    if (f->delivered >= f->parms.Rows) return 0;

    memset(buf, 0, (size_t)length);
    int r = f->decoder(f, buf, length);
    f->delivered++;
    if (r < 0)
        memcpy(buf, f->prevrow, (size_t)length);
    else
        memcpy(f->prevrow, buf, (size_t)length);
    if (!f->parms.BlackIs1)
        for (int i = 0; i < length; i++) buf[i] = (unsigned char)~buf[i];
    return 1;
}

void vkc_fax_delete(vkc_fax *f)
{
    if (f == NULL) return;
    free_arrays(f);
    vkc_free(f->core, f);
}
