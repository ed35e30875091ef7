/* The instruction parser of content streams (rvt_prs): reads one stream
 * through its scanner and returns one operator at a time with its operands,
 * checks the operands against the operator's signature, keeps the save
 * level, the text state and the colour-space tracking, and turns inline
 * images into in-memory image objects of the reader.  Owns the parser and
 * its scanner.  Calls rvx_scan, rvx_optab, the reader and the core. */
#include <string.h>

#include "vkc.h"
#include "rvx.h"

// Turns a content stream into operators with their operands. rvt_prs_get_instr stores scanned
// operands in args until a token below RVT_NOPS, which indexes op_table. For that operator it
// updates the object state, tracks colour, checks the operand signature and runs the q, Q, Tr, BX
// and EX bookkeeping. For BI it reads the inline image and rebuilds it as an in-memory stream
// object of the reader, which is registered by stream position and reused on later passes. Colour
// tracking keeps one bit per save level for explicit fill and stroke colour-space settings;
// painting with no bit set at or below the current level sets the implicit flag. Operand accessors
// are valid only until the next call.
#define VKC_UNIT "rvx_parse"

// One operand: type is its token type; text holds the bytes of a string or name, or the raw text
// of an array or dictionary; loc is used only for an inline image.
typedef struct rvt_arg_s {
    int type;
    int ival;
    double rval;
    vkc_bs *text;
    qev_fileloc loc;
} rvt_arg;

struct rvt_prs_s {
    qev *q;
    vkc_core *core;
    rvt_scn *scn;
    // Bitmask of the current object state (the letters BTPC in the log), replaced by the op_table
    // next value of each operator.
    int state;
    // Depth of BX..EX sections; it is only used for logging.
    int bxdepth;
    // Depth of q nesting; a Q at 0 is ignored, so it does not go below 0.
    unsigned save;
    // Starts at -1, so the first operator is logged as op 0.
    int counter;
    rvt_arg args[RVT_MAXARGS];
    int argc;
    // Bit L is set when a fill colour space is set at save level L; bit 0 may be seeded from the
    // parent environment. strokemask works the same way.
    uint32_t fillmask;
    uint32_t strokemask;
    int implicit;
    // Text rendering mode at each save level, copied into the new level on q.
    unsigned char trmode[RVT_MAXSAVE];
};

/* Inline-image keys and values: full name, abbreviation, code.  The codes
 * number the 22 full names of both tables in alphabetical order. */
typedef struct iid_name_s {
    const char *full;
    const char *abbrev;
    int code;
} iid_name;

enum {
    IID_ASCII85Decode, IID_ASCIIHexDecode, IID_BitsPerComponent, IID_CCITTFaxDecode,
    IID_ColorSpace, IID_DCTDecode, IID_Decode, IID_DecodeParms, IID_DeviceCMYK, IID_DeviceGray,
    IID_DeviceRGB, IID_Filter, IID_FlateDecode, IID_Height, IID_ImageMask, IID_Indexed,
    IID_Intent, IID_Interpolate, IID_LZWDecode, IID_Length, IID_RunLengthDecode, IID_Width,
    IID_UNKNOWN
};

static const iid_name iid_keynametab[] = {
    {"BitsPerComponent", "BPC", IID_BitsPerComponent},
    {"ColorSpace", "CS", IID_ColorSpace},
    {"Decode", "D", IID_Decode},
    {"DecodeParms", "DP", IID_DecodeParms},
    {"Filter", "F", IID_Filter},
    {"Height", "H", IID_Height},
    {"ImageMask", "IM", IID_ImageMask},
    {"Intent", "Intent", IID_Intent},
    {"Interpolate", "I", IID_Interpolate},
    {"Length", "L", IID_Length},
    {"Width", "W", IID_Width},
    {NULL, NULL, IID_UNKNOWN},
};

static const iid_name iid_valnametab[] = {
    {"ASCII85Decode", "A85", IID_ASCII85Decode},
    {"ASCIIHexDecode", "AHx", IID_ASCIIHexDecode},
    {"CCITTFaxDecode", "CCF", IID_CCITTFaxDecode},
    {"DCTDecode", "DCT", IID_DCTDecode},
    {"DeviceCMYK", "CMYK", IID_DeviceCMYK},
    {"DeviceGray", "G", IID_DeviceGray},
    {"DeviceRGB", "RGB", IID_DeviceRGB},
    {"FlateDecode", "Fl", IID_FlateDecode},
    {"Indexed", "I", IID_Indexed},
    {"LZWDecode", "LZW", IID_LZWDecode},
    {"RunLengthDecode", "RL", IID_RunLengthDecode},
    {NULL, NULL, IID_UNKNOWN},
};

// Linear search by abbreviation or full name, ending at the NULL sentinel row with NULL.
static const iid_name *iid_find(const iid_name *tab, const char *name)
{
    for (; tab->full != NULL; tab++)
        if (strcmp(name, tab->abbrev) == 0 || strcmp(name, tab->full) == 0) return tab;
    return NULL;
}

static int iid_code(const iid_name *tab, const char *name)
{
    const iid_name *row = iid_find(tab, name);
    return row != NULL ? row->code : IID_UNKNOWN;
}

/* ---- life cycle ---- */

rvt_prs *rvt_prs_new(qev *q, qev_istr *stream, int explicit_fill, int explicit_stroke)
{
    vkc_core *core = q->core;
    // On failure the stream is closed here only if no scanner took it; once rvt_scn_new succeeds
    // the scanner owns the stream, and rvt_prs_delete closes it.
    rvt_prs *volatile p = NULL;
    VKC_TRY(core)
    {
        p = (rvt_prs *) vkc_calloc(core, sizeof(rvt_prs), "rvt_prs_new");
        p->q = q;
        p->core = core;
        p->state = RVT_S_PAGE;
        p->counter = -1;
        // Bit 0 comes from the parent environment. Q keeps bits 0 up to the new level, so this bit
        // is not cleared.
        p->fillmask = explicit_fill ? 1u : 0u;
        p->strokemask = explicit_stroke ? 1u : 0u;
        for (int i = 0; i < RVT_MAXARGS; i++) p->args[i].text = vkc_bs_new(core);
        p->scn = rvt_scn_new(core, stream);
    }
    if (VKC_CATCH(core)) {
        if (p == NULL || p->scn == NULL) qev_istr_close(stream);
        rvt_prs_delete(p);
        vkc_rethrow(core);
    }
    return p;
}

void rvt_prs_delete(rvt_prs *p)
{
    if (p == NULL) return;
    for (int i = 0; i < RVT_MAXARGS; i++)
        if (p->args[i].text != NULL) vkc_bs_delete(p->args[i].text);
    /* the scanner last: closing its stream may raise */
    rvt_scn *scn = p->scn;
    // The parser is freed first, so if closing the stream raises, nothing else is left unreleased.
    vkc_free(p->core, p);
    rvt_scn_delete(scn);
}

int rvt_prs_argc(rvt_prs *p) { return p->argc; }
int rvt_prs_type(rvt_prs *p, int i) { return p->args[i].type; }
const char *rvt_prs_cptr(rvt_prs *p, int i) { return vkc_bs_get_cptr(p->args[i].text); }
double rvt_prs_rval(rvt_prs *p, int i) { return p->args[i].rval; }
const qev_fileloc *rvt_prs_locval(rvt_prs *p, int i) { return &p->args[i].loc; }
int rvt_prs_get_implicit_cs(rvt_prs *p) { return p->implicit; }
unsigned rvt_prs_save_level(rvt_prs *p) { return p->save; }
rvt_scn *rvt_prs_scanner(rvt_prs *p) { return p->scn; }

void rvt_prs_propagate_implicit_cs(rvt_prs *p, int flag)
{
    p->implicit |= flag;
}

/* Whether any bit from 0 to the save level is set (all bits from 31 on). */
static int mask_upto(uint32_t mask, unsigned level)
{
    // The guard keeps the shift below the width of the mask; at those levels the whole mask is
    // tested. Example: level 2 and mask 4 give (2 << 2) - 1 = 7, and 4 & 7 is nonzero, so the
    // answer is 1.
    if (level >= RVT_MAXSAVE - 1) return mask != 0;
    return (mask & ((2u << level) - 1u)) != 0;
}

int rvt_prs_get_explicit_fill_cs(rvt_prs *p)
{
    return mask_upto(p->fillmask, p->save);
}

int rvt_prs_get_explicit_stroke_cs(rvt_prs *p)
{
    return mask_upto(p->strokemask, p->save);
}

/* ---- operands ---- */

/* Captures the raw text of an array or dictionary operand up to its
 * matching closing token (nested openings of the same kind counted). */
static void capture_compound(rvt_prs *p, rvt_arg *a, int open)
{
    rvt_scn *s = p->scn;
    int close = open == RVT_T_ARRBEG ? RVT_T_ARREND : RVT_T_DICTEND;
    vkc_bs_rewrite(a->text);
    // While the buffer is set, the scanner copies the text of each token into a->text.
    rvt_scn_setbuf(s, a->text);
    int depth = 1;
    while (depth > 0) {
        int t = rvt_scn_ntok(s);
        if (t == RVT_T_EOD) {
            // The buffer is released before the error is raised, so the scanner does not keep
            // pointing into the operand.
            rvt_scn_setbuf(s, NULL);
            rvt_scn_error(s, 6402, NULL, NULL);
        }
        if (t == open) depth++;
        if (t == close) depth--;
    }
    rvt_scn_setbuf(s, NULL);
    // Removes the closing "]" (one byte) or ">>" (two bytes) from the captured text.
    size_t cut = close == RVT_T_ARREND ? 1 : 2;
    vkc_bs_shorten(a->text, a->text->len >= cut ? a->text->len - cut : 0);
}

static void store_operand(rvt_prs *p, int t)
{
    rvt_scn *s = p->scn;
    // Closing tokens, an inline image or an end of environment cannot stand as operands here.
    if (t == RVT_T_ARREND || t == RVT_T_DICTEND || t == RVT_T_INLINEIMAGE || t == RVT_T_ENDENV)
        qev_format_error(p->q);
    /* slots restart after 20: older operands are overwritten */
    if (p->argc == RVT_MAXARGS) p->argc = 0;
    rvt_arg *a = &p->args[p->argc++];
    a->type = t;
    // The location is reset, so only an inline-image operand carries one.
    qev_src_loc_reset(&a->loc);
    switch (t) {
    case RVT_T_INT:
    case RVT_T_REAL:
        a->ival = rvt_scn_ival(s);
        a->rval = rvt_scn_rval(s);
        break;
    case RVT_T_STRING:
    case RVT_T_NAME:
        vkc_bs_rewrite(a->text);
        vkc_bs_write(a->text, rvt_scn_sval(s), rvt_scn_slen(s));
        break;
    // Any other operand token is taken as the opening of an array or dictionary and captured up to
    // its closing token.
    default:
        capture_compound(p, a, t);
    }
}

/* ---- signatures ---- */

enum { K_NUM, K_NAME, K_STR, K_NAMSTR, K_ARR };

// Each kind has its own error code; rvt_scn_error reports it through the scanner.
static void want_kind(rvt_prs *p, int i, int kind)
{
    int t = p->args[i].type;
    switch (kind) {
    case K_NUM:
        if (!rvt_isnumber(t)) rvt_scn_error(p->scn, 6512, NULL, NULL);
        break;
    case K_NAME:
        if (t != RVT_T_NAME) rvt_scn_error(p->scn, 6516, NULL, NULL);
        break;
    case K_STR:
        if (t != RVT_T_STRING) rvt_scn_error(p->scn, 6518, NULL, NULL);
        break;
    case K_NAMSTR:
        if (!rvt_isnamstr(t)) rvt_scn_error(p->scn, 6520, NULL, NULL);
        break;
    default:
        if (t != RVT_T_ARRBEG) rvt_scn_error(p->scn, 6522, NULL, NULL);
    }
}

/* Operand count and kinds of each signature; -1 count: not checked. */
typedef struct rvt_sig_s {
    int count;
    int kinds[6];
} rvt_sig;

static const rvt_sig rvt_sigs[20] = {
    {0, {0}},
    {1, {K_NUM}},
    {2, {K_NUM, K_NUM}},
    {3, {K_NUM, K_NUM, K_NUM}},
    {4, {K_NUM, K_NUM, K_NUM, K_NUM}},
    {6, {K_NUM, K_NUM, K_NUM, K_NUM, K_NUM, K_NUM}},
    {1, {K_STR}},
    {1, {K_NAME}},
    {1, {K_NAME}},
    {1, {K_NAME}},
    {1, {K_NAME}},
    {1, {K_NAME}},
    {1, {K_NAMSTR}},
    {2, {K_NAMSTR, -1}},
    {2, {K_ARR, K_NUM}},
    {3, {K_NUM, K_NUM, K_STR}},
    {2, {K_NAME, K_NUM}},
    {1, {K_ARR}},
    {-1, {0}},
    {-1, {0}},
};

// The operand count must match exactly. Example: for an operator with signature {2, {K_NAME,
// K_NUM}} and three operands, error 6500 is reported with the operator's name before any kind is
// checked.
static void check_signature(rvt_prs *p, int op)
{
    const rvt_sig *sig = &rvt_sigs[op_table[op].signature];
    if (sig->count < 0) return;
    if (p->argc != sig->count) rvt_scn_error(p->scn, 6500, op_table[op].name, NULL);
    for (int i = 0; i < sig->count; i++) {
        if (sig->kinds[i] >= 0) {
            want_kind(p, i, sig->kinds[i]);
        } else {
            int t = p->args[i].type;
            if (t != RVT_T_NAME && t != RVT_T_DICTBEG) qev_format_error(p->q);
        }
    }
}

/* ---- colour tracking ---- */

static void track_color(rvt_prs *p, int op)
{
    vkc_core *core = p->core;
    unsigned L = p->save;
    int paint = op_table[op].paint;
    if (paint == RVT_PAINT_FILLCOLOR || paint == RVT_PAINT_STROKECOLOR) {
        const char *what = paint == RVT_PAINT_FILLCOLOR ? "fill" : "stroke";
        // Settings at levels beyond RVT_MAXSAVE are not recorded, only logged.
        if (L < RVT_MAXSAVE) {
            if (paint == RVT_PAINT_FILLCOLOR)
                p->fillmask |= 1u << L;
            else
                p->strokemask |= 1u << L;
            vkc_logg_cond(core, 5, VKC_LC_RVTPAGE,
                          "\t\texplicit setting of %s color space at save level %u\n", what, L);
        } else {
            vkc_logg_cond(core, 1, VKC_LC_RVTPAGE,
                          "\t\tsave level %u exceeded maximum depth %u for tracking %s color\n", L,
                          RVT_MAXSAVE, what);
        }
        return;
    }
    // Once the flag is set, later operators are not checked.
    if (p->implicit || paint == RVT_PAINT_NONE) return;
    vkc_logg_cond(core, 5, VKC_LC_RVTPAGE,
                  "\trvt_prs_track_implicit_color: current save level %u max %u\n", L, RVT_MAXSAVE);
    if (L > RVT_MAXSAVE - 1)
        vkc_logg_cond(core, 1, VKC_LC_RVTPAGE,
                      "\ttext rendering stack depth exceeded, implicit color space caused by text "
                      "may be inaccurate\n");
    int fill = mask_upto(p->fillmask, L);
    int stroke = mask_upto(p->strokemask, L);
    int need_fill = 0, need_stroke = 0;
    const char *kind = "path";
    switch (paint) {
    case RVT_PAINT_FILL: need_fill = 1; break;
    case RVT_PAINT_STROKE: need_stroke = 1; break;
    case RVT_PAINT_FILLSTROKE: need_fill = need_stroke = 1; break;
    default: {
        kind = "text";
        // Above the tracked depth, the mode of the top tracked level is used.
        unsigned mode = p->trmode[L < RVT_MAXSAVE ? L : RVT_MAXSAVE - 1];
        need_fill = mode == 0 || mode == 4 || mode == 2 || mode == 6;
        need_stroke = mode == 1 || mode == 5 || mode == 2 || mode == 6;
    }
    }
    // The flag is set by whichever need is unmet first; only one message is logged.
    if (need_fill && !fill) {
        p->implicit = 1;
        vkc_logg_cond(core, 5, VKC_LC_RVTPAGE,
                      "\t\t%s fill operation with implicit setting of color space at save level %u\n",
                      kind, L);
    } else if (need_stroke && !stroke) {
        p->implicit = 1;
        vkc_logg_cond(core, 5, VKC_LC_RVTPAGE,
                      "\t\t%s stroke operation with implicit setting of color space at save level %u\n",
                      kind, L);
    }
}

/* ---- logging ---- */

static void state_letters(char *out, int mask)
{
    static const char letters[] = "BTPC";
    // Bit i shows as the letter at position i, or '_' when clear.
    for (int i = 0; i < 4; i++) out[i] = (mask & (1 << i)) ? letters[i] : '_';
    out[4] = 0;
}

static void log_state(rvt_prs *p, int op)
{
    char cur[5], legal[5];
    state_letters(cur, p->state);
    vkc_logg(p->core, "\t\tstate= %s", cur);
    // An operator outside its legal states is only logged here; it is not rejected.
    if (!(p->state & op_table[op].states)) {
        state_letters(legal, op_table[op].states);
        vkc_logg(p->core, " (illegal, legal states: %s)", legal);
    }
    vkc_logg(p->core, "\n");
}

static void log_instr(rvt_prs *p, int op)
{
    vkc_core *core = p->core;
    vkc_logg(core, "\top %d:", p->counter);
    for (int i = 0; i < p->argc; i++) {
        rvt_arg *a = &p->args[i];
        switch (a->type) {
        case RVT_T_INT: vkc_logg(core, " %d", a->ival); break;
        case RVT_T_REAL: vkc_logg(core, " %.2f", a->rval); break;
        case RVT_T_STRING: vkc_logg(core, " \"%T\"", vkc_bs_get_cptr(a->text), (int) a->text->len); break;
        case RVT_T_NAME: vkc_logg(core, " \"%a\"", vkc_bs_get_cptr(a->text)); break;
        case RVT_T_ARRBEG: vkc_logg(core, " [...]"); break;
        case RVT_T_DICTBEG: vkc_logg(core, " <<...>>"); break;
        case RVT_T_INLINEIMAGE: qev_logg_loc(p->q, &a->loc, " ", NULL); break;
        default: vkc_logg(core, " <unknown arg type %d>", a->type);
        }
    }
    vkc_logg(core, " %s (%s)\n", op_table[op].name, op_table[op].description);
}

/* ---- inline images ---- */

typedef struct iid_facts_s {
    int bpc, width, height, ncomp;
    int64_t length;     /* /Length, -1 when absent */
    int filter;         /* code of the first filter, IID_UNKNOWN when none */
} iid_facts;

static int64_t want_number(rvt_scn *s)
{
    int t = rvt_scn_ntok(s);
    if (!rvt_isnumber(t)) rvt_scn_error(s, 6512, NULL, NULL);
    return rvt_scn_ival(s);
}

// A scalar value has already been consumed by the caller. Arrays and dictionaries are skipped by
// depth, counting both kinds of bracket together.
static void skip_value(rvt_scn *s, int t)
{
    if (t != RVT_T_ARRBEG && t != RVT_T_DICTBEG) return;
    int depth = 1;
    while (depth > 0) {
        int u = rvt_scn_ntok(s);
        if (u == RVT_T_EOD) rvt_scn_error(s, 6402, NULL, NULL);
        if (u == RVT_T_ARRBEG || u == RVT_T_DICTBEG) depth++;
        if (u == RVT_T_ARREND || u == RVT_T_DICTEND) depth--;
    }
}

static int is_standard_filter(int code)
{
    return code == IID_ASCII85Decode || code == IID_ASCIIHexDecode || code == IID_CCITTFaxDecode ||
           code == IID_DCTDecode || code == IID_FlateDecode || code == IID_LZWDecode ||
           code == IID_RunLengthDecode;
}

// The Device names give 4, 1 or 3 components. Any other name, such as a resource name, gives 0, so
// no length can be computed. An array must be [/Indexed /base ...]; the rest of it is skipped and
// it counts as one component.
static void read_colorspace(rvt_prs *p, iid_facts *f)
{
    rvt_scn *s = p->scn;
    vkc_core *core = p->core;
    int t = rvt_scn_ntok(s);
    if (t == RVT_T_NAME) {
        switch (iid_code(iid_valnametab, rvt_scn_sval(s))) {
        case IID_DeviceCMYK: f->ncomp = 4; break;
        case IID_DeviceGray: f->ncomp = 1; break;
        case IID_DeviceRGB: f->ncomp = 3; break;
        default:
            f->ncomp = 0;
            vkc_logg_cond(core, 2, VKC_LC_RVTPAGE,
                          "\t\t\tColor space resource, cannot determine number of components\n");
        }
    } else if (t == RVT_T_ARRBEG) {
        t = rvt_scn_ntok(s);
        if (t != RVT_T_NAME) rvt_scn_error(s, 6516, NULL, NULL);
        if (iid_code(iid_valnametab, rvt_scn_sval(s)) != IID_Indexed) qev_format_error(p->q);
        if (rvt_scn_ntok(s) != RVT_T_NAME) rvt_scn_error(s, 6516, NULL, NULL);
        int depth = 1;
        while (depth > 0) {
            t = rvt_scn_ntok(s);
            if (t == RVT_T_ILLEGAL || t == RVT_T_EOD) qev_format_error(p->q);
            if (t == RVT_T_ARRBEG) depth++;
            if (t == RVT_T_ARREND) depth--;
        }
        f->ncomp = 1;
        vkc_logg_cond(core, 2, VKC_LC_RVTPAGE, "\t\t\tIndexed color space\n");
    } else {
        rvt_scn_error(s, 6516, NULL, NULL);
    }
    vkc_logg_cond(core, 2, VKC_LC_RVTPAGE, "\t\t\tInline image color space has %d components\n",
                  f->ncomp);
}

// Each filter name must be a standard one. For an array only the first filter is kept, and an
// empty array leaves IID_UNKNOWN.
static void read_filter(rvt_prs *p, iid_facts *f)
{
    rvt_scn *s = p->scn;
    int t = rvt_scn_ntok(s);
    if (t == RVT_T_NAME) {
        int code = iid_code(iid_valnametab, rvt_scn_sval(s));
        if (!is_standard_filter(code)) rvt_scn_error(s, 6532, NULL, NULL);
        f->filter = code;
        return;
    }
    if (t != RVT_T_ARRBEG) rvt_scn_error(s, 6516, NULL, NULL);
    int first = 1;
    for (;;) {
        t = rvt_scn_ntok(s);
        if (t == RVT_T_ARREND) return;
        if (t != RVT_T_NAME) rvt_scn_error(s, 6516, NULL, NULL);
        int code = iid_code(iid_valnametab, rvt_scn_sval(s));
        if (!is_standard_filter(code)) rvt_scn_error(s, 6532, NULL, NULL);
        if (first) f->filter = code;
        first = 0;
    }
}

/* The last place where a is followed by b in bs, or -1. */
static int64_t last_pair(const vkc_bs *bs, char a, char b)
{
    // The search runs backwards, from the last two bytes, so the last match wins. A length below 2
    // gives -1.
    const char *t = bs->buf != NULL ? bs->buf : bs->ibuf;
    for (size_t i = bs->len; i >= 2; i--)
        if (t[i - 2] == a && t[i - 1] == b) return (int64_t) (i - 2);
    return -1;
}

/* Data length of an unfiltered image from its geometry; 0 when unknown. */
static size_t computed_length(rvt_prs *p, const iid_facts *f)
{
    // With a filter, the geometry does not give the encoded length, so 0 is returned.
    if (f->filter != IID_UNKNOWN || f->ncomp <= 0 || f->bpc <= 0 || f->width <= 0 || f->height <= 0)
        return 0;
    rvt_scn *s = p->scn;
    size_t bits;
    if (__builtin_mul_overflow((size_t) f->ncomp, (size_t) f->bpc, &bits))
        rvt_scn_error(s, 6534, "nc * bpc", NULL);
    size_t line;
    if (__builtin_mul_overflow(bits, (size_t) f->width, &line))
        rvt_scn_error(s, 6534, "bits_per_pixel * w", NULL);
    // Bits per line are rounded up to whole bytes. Example: 3 components, 8 bits and width 10 give
    // 240 bits or 30 bytes; with height 2 the total is 60. With 1 component, 1 bit and width 10
    // the line is 2 bytes.
    line = line / 8 + (line % 8 != 0);
    size_t total;
    if (__builtin_mul_overflow(line, (size_t) f->height, &total))
        rvt_scn_error(s, 6534, "bytes_per_line * h", NULL);
    vkc_logg_cond(p->core, 2, VKC_LC_RVTPAGE,
                  "\t\t\tcomputed data length for inline image without filter as %zu\n", total);
    return total;
}

/* Skips the dictionary after BI and the data after ID, capturing the
 * dictionary text and the data when targets are given.  Answers the data
 * length, or -1 when nothing was captured and no length is known. */
static int64_t skip_inline_image(rvt_prs *p, vkc_bs *dict, vkc_bs *data)
{
    rvt_scn *s = p->scn;
    vkc_core *core = p->core;
    iid_facts f = {0, 0, 0, 0, -1, IID_UNKNOWN};
    // The peek variant captures the text of the dictionary tokens as they are scanned.
    if (dict != NULL) rvt_scn_setbuf_peek(s, dict);
    for (;;) {
        int t = rvt_scn_ntok(s);
        if (t == RVT_T_EOD) rvt_scn_error(s, 6530, NULL, NULL);
        // The ID operator ends the dictionary; only names are accepted as keys before it.
        if (t == RVT_OP_ID) break;
        if (t != RVT_T_NAME) rvt_scn_error(s, 6516, NULL, NULL);
        switch (iid_code(iid_keynametab, rvt_scn_sval(s))) {
        case IID_BitsPerComponent:
            f.bpc = (int) want_number(s);
            vkc_logg_cond(core, 2, VKC_LC_RVTPAGE, "\t\t\tBPC=%d\n", f.bpc);
            break;
        case IID_Height:
            f.height = (int) want_number(s);
            vkc_logg_cond(core, 2, VKC_LC_RVTPAGE, "\t\t\tH=%d\n", f.height);
            break;
        case IID_Width:
            f.width = (int) want_number(s);
            vkc_logg_cond(core, 2, VKC_LC_RVTPAGE, "\t\t\tW=%d\n", f.width);
            break;
        case IID_Length:
            f.length = want_number(s);
            break;
        case IID_ColorSpace:
            read_colorspace(p, &f);
            break;
        case IID_Filter:
            read_filter(p, &f);
            break;
        default:
            skip_value(s, rvt_scn_ntok(s));
        }
    }
    if (dict != NULL) {
        rvt_scn_setbuf(s, NULL);
        // The captured text runs through ID, so it is cut at the last "ID".
        int64_t at = last_pair(dict, 'I', 'D');
        if (dict->len < 2 || at < 0) vkc_assert_failed(core, VKC_UNIT, __LINE__);
        vkc_bs_shorten(dict, (size_t) at);
        vkc_logg_cond(core, 2, VKC_LC_RVTPAGE, "\t\t\textracted inline image dictionary '%s'\n",
                      vkc_bs_get_cptr(dict));
    }
    // A /Length of 0 still counts as known. A computed length counts only when it is nonzero.
    int known = f.length >= 0;
    size_t length = known ? (size_t) f.length : computed_length(p, &f);
    if (length > 0) known = 1;
    // The start of the data is found differently for the two ASCII filters than for binary data.
    if (f.filter == IID_ASCII85Decode || f.filter == IID_ASCIIHexDecode)
        rvt_scn_skipimg_find_data_ascii(s);
    else
        rvt_scn_skipimg_find_data_bin(s);
    if (data != NULL) rvt_scn_setbuf_peek(s, data);
    // A known length is used first; then the end finders of the RunLength, DCT and ASCII85
    // encodings; otherwise the data is searched for EI.
    if (known) {
        rvt_scn_skipimg_known_length(s, length);
    } else if (f.filter == IID_RunLengthDecode) {
        rvt_scn_skipimg_RunLength(s);
    } else if (f.filter == IID_DCTDecode) {
        rvt_scn_skipimg_DCT(s);
    } else if (f.filter == IID_ASCII85Decode) {
        rvt_scn_skipimg_ASCII85(s);
    } else {
        // Without a length or a filter-specific end, the captured data runs through EI and is cut
        // at the last "EI".
        rvt_scn_skipimg_find_EI(s);
        if (data == NULL) return -1;
        rvt_scn_setbuf(s, NULL);
        int64_t at = last_pair(data, 'E', 'I');
        if (at >= 0) vkc_bs_shorten(data, (size_t) at);
        return (int64_t) data->len;
    }
    if (data != NULL) rvt_scn_setbuf(s, NULL);
    rvt_scn_skipimg_find_EI(s);
    // A known length is answered even when no data was captured.
    if (known) return (int64_t) length;
    return data != NULL ? (int64_t) data->len : -1;
}

static void write_name(vkc_bs *out, const char *name, const iid_name *tab)
{
    // An abbreviation found in the table is written as its full name; any other name is written as
    // given.
    const iid_name *row = tab != NULL ? iid_find(tab, name) : NULL;
    vkc_bs_putc(out, '/');
    vkc_bs_puts(out, row != NULL ? row->full : name);
}

static void write_value(qev *q, vkc_bs *out, int t, int depth);

/* Key-value pairs of a dictionary up to ">>", the end of the object or an
 * illegal token; answers whether a Length key was written. */
static int write_pairs(qev *q, vkc_bs *out, int depth)
{
    int haslength = 0;
    for (;;) {
        int t = qev_src_ntok(q);
        // Stops at ">>", at the end of the object or at an illegal token. Every key must be a
        // name, and keys are written in full.
        if (t == QEV_T_DICTEND || t == QEV_T_EOF || t == QEV_T_ILLEGAL) return haslength;
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        const char *key = qev_src_sval(q);
        if (iid_code(iid_keynametab, key) == IID_Length) haslength = 1;
        write_name(out, key, iid_keynametab);
        vkc_bs_putc(out, ' ');
        write_value(q, out, qev_src_ntok(q), depth);
    }
}

/* Nesting of arrays and dictionaries in an inline image dictionary. */
#define IID_MAXDEPTH 32

static void write_value(qev *q, vkc_bs *out, int t, int depth)
{
    // Limits the recursion through nested arrays and dictionaries.
    if (depth > IID_MAXDEPTH) qev_format_error(q);
    switch (t) {
    case QEV_T_INT:
    case QEV_T_REAL:
        vkc_bs_write(out, qev_src_sval(q), qev_src_sval_len(q));
        return;
    case QEV_T_STRING: {
        // Strings are written in hex, so any byte survives with no escaping. Example: the byte
        // 0xA5 becomes "A5" inside "<...>".
        static const char hex[] = "0123456789ABCDEF";
        const unsigned char *b = (const unsigned char *) qev_src_sval(q);
        size_t n = qev_src_sval_len(q);
        vkc_bs_putc(out, '<');
        for (size_t i = 0; i < n; i++) {
            vkc_bs_putc(out, hex[b[i] >> 4]);
            vkc_bs_putc(out, hex[b[i] & 15]);
        }
        vkc_bs_putc(out, '>');
        return;
    }
    case QEV_T_NAME:
        write_name(out, qev_src_sval(q), iid_valnametab);
        return;
    case QEV_T_ARRBEG: {
        vkc_bs_putc(out, '[');
        int first = 1;
        for (;;) {
            int u = qev_src_ntok(q);
            if (u == QEV_T_ARREND) break;
            if (u == QEV_T_EOF) qev_error(q, 4304, qev_src_token_name(u), NULL);
            if (!first) vkc_bs_putc(out, ' ');
            first = 0;
            write_value(q, out, u, depth + 1);
        }
        vkc_bs_putc(out, ']');
        return;
    }
    case QEV_T_DICTBEG:
        vkc_bs_puts(out, "<<");
        write_pairs(q, out, depth + 1);
        vkc_bs_puts(out, ">>");
        return;
    case QEV_T_FALSE:
        vkc_bs_puts(out, "false");
        return;
    case QEV_T_NULL:
        vkc_bs_puts(out, "null");
        return;
    case QEV_T_TRUE:
        vkc_bs_puts(out, "true");
        return;
    default:
        qev_error(q, 4304, qev_src_sval(q), NULL);
    }
}

/* The regular dictionary of the in-memory object at loc (holding the
 * captured dictionary text) into out. */
static void regular_dictionary(qev *q, const qev_fileloc *loc, vkc_bs *out, int64_t length)
{
    // The in-memory object holds the captured text, which begins at the first key with no "<<", so
    // the loop reads key and value pairs from the first token. Example: "/W 4 /H 2 /BPC 8 /CS /G"
    // with length 8 becomes "<</Width 4/Height 2/BitsPerComponent 8/ColorSpace /DeviceGray/Length
    // 8>>".
    vkc_bs_rewrite(out);
    vkc_bs_puts(out, "<<");
    qev_fileloc start = *loc;
    qev_src_set_loc(q, &start);
    /* set_loc has read the first token: step back by starting over on a
     * dictionary-less walk from the object's first key */
    int t = qev_src_ctok(q);
    int haslength = 0;
    while (t != QEV_T_DICTEND && t != QEV_T_EOF && t != QEV_T_ILLEGAL) {
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        const char *key = qev_src_sval(q);
        if (iid_code(iid_keynametab, key) == IID_Length) haslength = 1;
        write_name(out, key, iid_keynametab);
        vkc_bs_putc(out, ' ');
        write_value(q, out, qev_src_ntok(q), 1);
        t = qev_src_ntok(q);
    }
    // /Length is added only when a positive length is known and the dictionary has no Length key
    // of its own.
    if (length > 0 && !haslength) vkc_bs_puts(out, vkc_errprintf(q->core, "/Length %zu", (size_t) length));
    vkc_bs_puts(out, ">>");
}

static void parse_inline_image(rvt_prs *p)
{
    qev *q = p->q;
    vkc_core *core = p->core;
    // BI takes no operands, so args[0] is free to hold the image.
    VKC_ASSERT(core, p->argc == 0);
    qev_streamloc key;
    rvt_scn_getloc(p->scn, &key);
    vkc_logg_cond(core, 1, VKC_LC_RVTPAGE, "\t\t\tinline image: stream id %ld offset %lld\n",
                  (long) key.id, (long long) key.offset);
    rvt_arg *a = &p->args[0];
    a->type = RVT_T_INLINEIMAGE;
    // When the reader already knows an object for this stream position, the image is only skipped,
    // and the stored location becomes the operand.
    if (qev_src_ii_get_fileloc(q, &key, &a->loc)) {
        skip_inline_image(p, NULL, NULL);
        p->argc = 1;
        vkc_logg_cond(core, 1, VKC_LC_RVTPAGE, "\t\t\tinline image parsed\n");
        return;
    }
    vkc_bs *volatile dict = NULL;
    vkc_bs *volatile data = NULL;
    vkc_bs *volatile regular = NULL;
    qev_fileloc saved;
    // The reader position is saved because building the dictionary moves it; it is restored on
    // both paths.
    qev_src_get_loc(q, &saved);
    VKC_TRY(core)
    {
        dict = vkc_bs_new(core);
        data = vkc_bs_new(core);
        regular = vkc_bs_new(core);
        int64_t length = skip_inline_image(p, dict, data);
        qev_fileloc loc;
        vkc_bs *owned = dict;
        dict = NULL; /* the reader owns it from here */
        qev_src_add_imo(q, owned, &loc);
        regular_dictionary(q, &loc, regular, length);
        vkc_logg_cond(core, 2, VKC_LC_RVTPAGE,
                      "\t\t\ttransformed inline image dictionary to regular dictionary '%s'\n",
                      vkc_bs_get_cptr(regular));
        // The buffer of the captured dictionary is overwritten with the whole object text only
        // after regular_dictionary has read from it. sync then updates the reader, and register
        // stores the object under the stream position.
        vkc_bs_rewrite(owned);
        vkc_bs_concat(owned, regular);
        vkc_bs_puts(owned, "stream\n");
        vkc_bs_concat(owned, data);
        vkc_bs_puts(owned, "\nendstream");
        qev_src_sync_imo(q, &loc);
        qev_src_ii_register(q, &key, &loc);
        a->loc = loc;
        if (vkc_logg_is_enabled(core, 2, VKC_LC_RVTPAGE))
            qev_logg_loc(q, &loc, "\t\t\tcreated IMO location for inline image: ", "\n");
    }
    if (VKC_CATCH(core)) {
        if (dict != NULL) vkc_bs_delete(dict);
        if (data != NULL) vkc_bs_delete(data);
        if (regular != NULL) vkc_bs_delete(regular);
        // The scanner buffer may still point into one of the deleted buffers, so it is released
        // before the error is passed on.
        rvt_scn_setbuf(p->scn, NULL);
        qev_src_set_loc(q, &saved);
        vkc_rethrow(core);
    }
    vkc_bs_delete(data);
    vkc_bs_delete(regular);
    qev_src_set_loc(q, &saved);
    p->argc = 1;
    vkc_logg_cond(core, 1, VKC_LC_RVTPAGE, "\t\t\tinline image parsed\n");
}

/* ---- instructions ---- */

static void run_operator(rvt_prs *p, int op)
{
    vkc_core *core = p->core;
    switch (op) {
    case RVT_OP_BX:
        p->bxdepth++;
        break;
    case RVT_OP_EX:
        p->bxdepth--;
        break;
    case RVT_OP_q:
        p->save++;
        // At save levels beyond RVT_MAXSAVE nothing is copied, and track_color uses the top
        // tracked mode instead.
        if (p->save < RVT_MAXSAVE) {
            p->trmode[p->save] = p->trmode[p->save - 1];
            vkc_logg_cond(core, 5, VKC_LC_RVTPAGE, "\t\tInheriting text rendering mode %u at save level %u\n",
                          p->trmode[p->save], p->save);
        } else {
            vkc_logg_cond(core, 1, VKC_LC_RVTPAGE,
                          "\t\tMaximum number of save levels %u exceeded, not inheriting text "
                          "rendering mode\n",
                          RVT_MAXSAVE);
        }
        break;
    case RVT_OP_Q:
        if (p->save == 0) {
            vkc_logg_cond(core, 1, VKC_LC_RVTPAGE, "\t\tIgnoring excessive restore\n");
            break;
        }
        p->save--;
        // Bits above the new level are cleared, so a colour space set inside q..Q no longer counts
        // after Q. Example: going from save 2 to 1 keeps (2 << 1) - 1 = 3, that is bits 0 and 1.
        // The guard keeps the shift within the width of the mask.
        if (p->save < RVT_MAXSAVE - 1) {
            uint32_t keep = (2u << p->save) - 1u;
            p->fillmask &= keep;
            p->strokemask &= keep;
        }
        break;
    case RVT_OP_Tr:
        if (p->save < RVT_MAXSAVE) {
            // Stores the operand after the signature check has run on it.
            p->trmode[p->save] = (unsigned char) p->args[0].ival;
            vkc_logg_cond(core, 5, VKC_LC_RVTPAGE, "\t\tSetting text rendering mode %u at save level %u\n",
                          p->trmode[p->save], p->save);
        } else {
            vkc_logg_cond(core, 1, VKC_LC_RVTPAGE,
                          "\t\tMaximum number of save levels %u exceeded, ignoring text rendering mode\n",
                          RVT_MAXSAVE);
        }
        break;
    default:
        break;
    }
}

int rvt_prs_get_instr(rvt_prs *p)
{
    vkc_core *core = p->core;
    rvt_scn *s = p->scn;
    p->argc = 0;
    int t;
    for (;;) {
        t = rvt_scn_ntok(s);
        // An unknown operator discards the operands gathered so far, and reading goes on.
        if (t == RVT_T_ILLEGAL) {
            if (vkc_logg_is_enabled(core, 5, VKC_LC_RVTPAGE)) {
                if (p->bxdepth > 0)
                    vkc_logg(core, "\tskipping unknown operator '%s' in BX..EX sequence (level %d)\n",
                             rvt_scn_sval(s), p->bxdepth);
                else
                    vkc_logg(core, "\tskipping unknown operator '%s'\n", rvt_scn_sval(s));
            }
            p->argc = 0;
            continue;
        }
        if (t == RVT_T_EOD) return RVT_T_EOD;
        // Token values below RVT_NOPS are operators and index op_table; all others are operands.
        if (t < RVT_NOPS) break;
        store_operand(p, t);
    }
    p->counter++;
    if (vkc_logg_is_enabled(core, 6, VKC_LC_RVTPAGE)) log_state(p, t);
    // A next value of 0 leaves the state unchanged.
    if (op_table[t].next != 0) p->state = op_table[t].next;
    track_color(p, t);
    // The operator is run only after its operands pass this check.
    check_signature(p, t);
    // BI returns with the image as its only operand; run_operator is not called for it.
    if (t == RVT_OP_BI) {
        if (vkc_logg_is_enabled(core, 4, VKC_LC_RVTPAGE)) log_instr(p, t);
        parse_inline_image(p);
        return t;
    }
    run_operator(p, t);
    if (vkc_logg_is_enabled(core, 4, VKC_LC_RVTPAGE)) log_instr(p, t);
    return t;
}
