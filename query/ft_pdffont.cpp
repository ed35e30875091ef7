/* Font properties from PDF font dictionaries: fills a font record from a
 * font dictionary (descending into Type0 fonts) and its font descriptor,
 * read through query paths, completes missing metrics from the standard
 * fonts or by estimation, loads the predefined CMap a font names and makes
 * a font name that is not UTF-8 readable.  Owns fnt_pdffont with its CMap
 * stack; calls the query context, ft_font, ft_corefont, ft_cid, the core. */
#define VKC_UNIT "ft_pdffont"
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "ft_font.h"

#define FLOG(core, level, ...) vkc_logg_cond((core), (level), VKC_LC_FONT, __VA_ARGS__)

/* Paths: "objects[<id>]" (FNT_PATH_OBJ), its descendant font (FNT_PATH_FONT),
 * the font descriptor (FNT_PATH_FD) and a font file in it (FNT_PATHMAX). */
#define FNT_PATH_OBJ 32
#define FNT_PATH_FONT (FNT_PATH_OBJ + 24)
#define FNT_PATH_FD (FNT_PATH_FONT + 16)
#define FNT_PATHMAX (FNT_PATH_FD + 16)

void fnt_init_pdffont(vkc_core *core, fnt_pdffont *state)
{
    state->core = core;
    state->counter = 0;
    state->cmaps = NULL;
    state->options = 0;
}

void fnt_cleanup_pdffont(fnt_pdffont *state, int mode)
{
    if (state == NULL || mode != 4) return;
    fnt_delete_cmapstack(state->cmaps);
    state->cmaps = NULL;
}

static int ptype(qev_krux *krux, const char *base, const char *key)
{
    return (int) qev_krux_getnum(krux, "type:%s%s", base, key);
}

static int is_text(int t) { return t == KRUX_T_NAME || t == KRUX_T_STRING; }

/* Font type of the dictionary at base from /Subtype (name or string with
 * text), else dflt. */
static int subtype_code(qev_krux *krux, const char *base, int dflt)
{
    if (!is_text(ptype(krux, base, "/Subtype"))) return dflt;
    const char *s = qev_krux_lookup_str(krux, "%s/Subtype", base);
    return s != NULL && *s ? fnt_get_pdf_fonttype_code(s) : dflt;
}

static int get_int(qev_krux *krux, const char *d, const char *key, int *value)
{
    if (ptype(krux, d, key) != KRUX_T_NUMBER) return 0;
    double v = qev_krux_getnum(krux, "%s%s", d, key);
    /* a number no int can hold counts as absent: converting it is undefined */
    if (!(v > INT_MIN - 1.0 && v < INT_MAX + 1.0)) return 0;
    *value = (int) v;
    return 1;
}

/* The bytes of the name or string token base/key as the file holds them. */
static char *raw_text(vkc_core *core, qev_krux *krux, const char *base, const char *key)
{
    int64_t id = (int64_t) qev_krux_getnum(krux, "kruxid:%s", base);
    qev *q = qev_krux_get_reader(krux);
    int t = qev_krux_go_object(krux, key, id);
    if (t != QEV_T_NAME && t != QEV_T_STRING) return NULL;
    return vkc_strdup2(core, qev_src_sval(q), qev_src_sval_len(q));
}

/* A copy of the text of base/key (NULL without one).  The reader refuses
 * to turn a name that is not UTF-8 into text (1507); such a name is taken
 * as its bytes, so that it can be repaired below. */
static char *read_text(vkc_core *core, qev_krux *krux, const char *base, const char *key, int orig)
{
    const char *volatile s = NULL;
    VKC_TRY(core)
    {
        s = orig ? qev_krux_lookup_str_orig(krux, "%s%s", base, key)
                 : qev_krux_lookup_str(krux, "%s%s", base, key);
    }
    if (VKC_CATCH(core)) {
        if (vkc_get_errnum(core) != 1507) vkc_rethrow(core);
        return raw_text(core, krux, base, key);
    }
    return s != NULL ? vkc_strdup(core, s) : NULL;
}

static void set_name(fnt_font *font, char **slot, const char *text)
{
    char *copy = vkc_strdup_ext(font->core, text, 0);
    vkc_free(font->core, *slot);
    *slot = copy;
}

/* The font descriptor at d: names, flags, metrics, the font file. */
static void read_descriptor(qev_krux *krux, const char *d, fnt_font *font)
{
    vkc_core *core = font->core;
    char path[FNT_PATHMAX];

    if (ptype(krux, d, "/FontName") == KRUX_T_NAME) {
        char *ps = read_text(core, krux, d, "/FontName", 1);
        vkc_free(core, font->psname);
        font->psname = ps != NULL ? ps : vkc_strdup(core, "");
        if (font->propflags & FNT_PF_NAME_MADEUP) {
            FLOG(core, 1, "\tFont name \"%s\" replaced by PostScript name: \"%s\"\n", font->name,
                 font->psname);
            set_name(font, &font->name, font->psname);
            font->propflags &= ~FNT_PF_NAME_MADEUP;
        }
    }
    if (!get_int(krux, d, "/Flags", &font->flags)) {
        font->flags |= FNT_FD_NONSYMBOLIC;
        FLOG(core, 1, "\tFont descriptor flags not found\n");
    }
    if (ptype(krux, d, "/FontBBox") == KRUX_T_ARRAY) {
        double box[4];
        if (qev_krux_getnum_array(krux, 4, box, "%s/FontBBox", d))
            memcpy(font->bbox, box, sizeof box);
    }
    get_int(krux, d, "/FontWeight", &font->weight);
    if (ptype(krux, d, "/ItalicAngle") == KRUX_T_NUMBER)
        font->italicangle = qev_krux_getnum(krux, "%s/ItalicAngle", d);
    get_int(krux, d, "/Ascent", &font->ascender);
    get_int(krux, d, "/Descent", &font->descender);
    get_int(krux, d, "/CapHeight", &font->capheight);
    get_int(krux, d, "/XHeight", &font->xheight);
    get_int(krux, d, "/StemV", &font->stemv);
    get_int(krux, d, "/StemH", &font->stemh);
    if (ptype(krux, d, "/MissingWidth") == KRUX_T_NUMBER) {
        double mw = qev_krux_getnum(krux, "%s/MissingWidth", d);
        if (mw >= 1 && mw < INT_MAX) font->missingwidth = (int) (mw + 0.5);
    }

    static const char *const files[] = {"/FontFile", "/FontFile2", "/FontFile3"};
    for (int i = 0; i < 3; i++) {
        int t = ptype(krux, d, files[i]);
        if (t != KRUX_T_STREAM && t != KRUX_T_FSTREAM) continue;
        font->embedded = 1;
        font->propflags |= FNT_PF_EMBEDDED;
        snprintf(path, sizeof path, "%s%s", d, files[i]);
        if (i == 2 && ptype(krux, path, "/Subtype") == KRUX_T_NAME) {
            const char *st = qev_krux_lookup_str(krux, "%s/Subtype", path);
            int code = fnt_get_pdf_fonttype_code(st);
            if (code == FNT_OPENTYPE &&
                (font->type == FNT_CIDFONTTYPE2 || font->type == FNT_CIDFONTTYPE0))
                code = FNT_OPENTYPE_CID;
            font->type = code;
            FLOG(core, 1, "\tEmbedded font subtype: \"%s\"\n", st);
        }
        break;
    }
    font->symbolic = (font->flags & FNT_FD_SYMBOLIC) != 0;
}

/* The character collection of a CID font, for the log; a missing entry
 * raises the path error. */
static void read_cidsysteminfo(vkc_core *core, qev_krux *krux, const char *b)
{
    const char *reg = qev_krux_lookup_str(krux, "%s/CIDSystemInfo/Registry", b);
    FLOG(core, 1, "\tCharacter collection:\n\t\tRegistry: \"%s\"%s\n", reg,
         strcmp(reg, "Adobe") == 0 ? "" : " (unknown)");
    const char *ord = qev_krux_lookup_str(krux, "%s/CIDSystemInfo/Ordering", b);
    char trimmed[64];
    size_t n = 0;
    while (*ord == ' ' || *ord == '\t' || *ord == '\r' || *ord == '\n') ord++;
    while (ord[n] != '\0' && n < sizeof trimmed - 1) {
        trimmed[n] = ord[n];
        n++;
    }
    while (n > 0 && (trimmed[n - 1] == ' ' || trimmed[n - 1] == '\t' || trimmed[n - 1] == '\r' ||
                     trimmed[n - 1] == '\n'))
        n--;
    trimmed[n] = '\0';
    FLOG(core, 1, "\t\tOrdering: \"%s\"%s\n", trimmed,
         fnt_get_charcoll(trimmed) == FNT_CC_UNKNOWN ? " (unknown)" : "");
    int sup = (int) qev_krux_getnum(krux, "%s/CIDSystemInfo/Supplement", b);
    FLOG(core, 1, "\t\tSupplement: %d\n", sup);
}

/* A predefined CMap named by /Encoding of the font dictionary: writing
 * direction and, for code-to-CID CMaps, the loaded CMap. */
static void read_encoding(fnt_pdffont *state, qev_krux *krux, const char *fontdict,
                          fnt_font *font)
{
    vkc_core *core = state->core;
    if (ptype(krux, fontdict, "/Encoding") != KRUX_T_NAME) return;
    const char *e = qev_krux_lookup_str(krux, "%s/Encoding", fontdict);
    char enc[128];
    snprintf(enc, sizeof enc, "%s", e != NULL ? e : "");
    FLOG(core, 1, "\tEncoding: \"%s\"\n", enc);
    fnt_predef_cmap row;
    if (fnt_get_predefined_cmap_info(enc, &row) == 0) return;
    font->vertical = (short) row.vertical;
    if (fnt_is_cmap_cid2uni(enc) || fnt_is_cmap_uni2cid(enc) || state->cmaps == NULL) return;
    int h = fnt_load_cmap(state->cmaps, enc, FNT_CMAP_CODE2CID);
    if (h < 0) vkc_rethrow(core);
    font->cmap = h;
}

/* A name that is not UTF-8, through the font's CMap and the
 * code-page CMaps, else read as ISO 8859-1, else written in hexadecimal. */
static void repair_name(fnt_pdffont *state, fnt_font *font)
{
    vkc_core *core = state->core;
    const char *name = font->name;
    int len = (int) strlen(name);
    char *fixed = NULL;
    FLOG(core, 1, "\n\tInvalid UTF-8 font name \"%s\"\n", name);
    if (state->cmaps != NULL) {
        int n = 0;
        char *u = fnt_convert_unknown_cmapstring(state->cmaps, font->cmap, name, len, &n);
        if (u != NULL && n > 0) fixed = vkc_utf16_to_utf8(core, u, n, 0, NULL);
    }
    if (fixed == NULL) {
        int cp = 0;
        vkc_encoding slot = vkc_find_encoding(core, "iso8859-1", &cp);
        vkc_encoding_vector *vec = vkc_get_encoding_vector(core, slot);
        int outformat = VKC_TF_UTF8, outlen = 0;
        char *out = NULL;
        if (vec != NULL &&
            vkc_convert_string(core, VKC_TF_BYTES, 0, vec, NULL, name, len, &outformat, NULL, &out,
                               &outlen, 0, 0) == 0 &&
            out != NULL)
            fixed = out;
    }
    if (fixed == NULL) fixed = vkc_str2hexstr(core, name, (size_t) len, NULL, 0);
    vkc_free(core, font->name);
    font->name = fixed;
    set_name(font, &font->psname, fixed);
    FLOG(core, 1, "\tNew UTF-8 font name: \"%s\"\n", font->name);
    vkc_pop_errmsg(core);
    vkc_push_errmsg(core, 7001, font->name, NULL, NULL, NULL);
}

/* Everything after type and name, under the message prefix naming the
 * font. */
static void read_properties(fnt_pdffont *state, qev_krux *krux, const char *fontdict,
                            const char *b, fnt_font *font)
{
    vkc_core *core = state->core;
    char d[FNT_PATH_FD];

    if (font->type == FNT_TYPE3) font->embedded = 1;
    int dtype = ptype(krux, b, "/FontDescriptor");
    if (dtype != KRUX_T_NULL) {
        font->hasdescriptor = 1;
        /* The descriptor's entries are read from its own kruxid: through
         * B each of the twenty-odd questions would read the descendant font
         * again, /W array and all, once for every font that shares it. */
        if (dtype == KRUX_T_DICT || dtype == KRUX_T_STREAM || dtype == KRUX_T_FSTREAM ||
            dtype == KRUX_T_ARRAY)
            snprintf(d, sizeof d, "objects[%lld]",
                     (long long) qev_krux_getnum(krux, "kruxid:%s/FontDescriptor", b));
        else
            snprintf(d, sizeof d, "%s/FontDescriptor", b);
        read_descriptor(krux, d, font);
    }
    if (font->type != FNT_TYPE3) {
        font->standard = fnt_is_standard_font(font->name);
        if (font->standard) font->propflags |= FNT_PF_STANDARD;
    }
    if (font->psname == NULL) set_name(font, &font->psname, font->name);
    if (!font->hasdescriptor &&
        (fnt_is_standard_font(font->name) || fnt_is_alt_standard_font(font->name))) {
        int type = font->type;
        fnt_fill_core_font_metrics(font, fnt_get_standard_font(font->name));
        font->type = type;
        font->symbolic = (font->flags & FNT_FD_SYMBOLIC) != 0;
    }
    if (state->options & FNT_PDF_KRUX) {
        int faked = 0;
        fnt_fake_font_metrics(font, &faked);
    }
    if (font->symbolic) font->propflags |= FNT_PF_SYMBOLIC;
    FLOG(core, 1, "\tPostScript font name: \"%s\" %s\n\t%sembedded, %sstandard, %ssymbol\n",
         font->psname, (font->propflags & FNT_PF_NAME_NOT_UTF8) ? "(illegal UTF-8)" : "",
         font->embedded ? "" : "not ", font->standard ? "" : "not ",
         font->symbolic ? "" : "not ");

    if (font->type == FNT_CIDFONTTYPE2 || font->type == FNT_CIDFONTTYPE0 ||
        font->type == FNT_CIDFONTTYPE0C || font->type == FNT_OPENTYPE_CID)
        read_cidsysteminfo(core, krux, b);
    if (state->options & FNT_PDF_KRUX) {
        read_encoding(state, krux, fontdict, font);
        if (font->propflags & FNT_PF_NAME_NOT_UTF8) repair_name(state, font);
    }
}

void fnt_parse_pdffont(fnt_pdffont *state, qev_krux *krux, void *unused, int fontid,
                       int64_t kruxid, fnt_font *font)
{
    vkc_core *core = state->core;
    char fontdict[FNT_PATH_OBJ], b[FNT_PATH_FONT], made[32];
    const char *source = "YUT";
    (void) unused;

    snprintf(fontdict, sizeof fontdict, "objects[%lld]", (long long) kruxid);
    /* only a descriptor's /MissingWidth counts; estimation fills the rest */
    font->missingwidth = FNT_UNSET;
    snprintf(b, sizeof b, "%s", fontdict);

    /* the type, from the descendant font of a Type0 font */
    font->type = subtype_code(krux, b, FNT_TYPE1);
    if (font->type == FNT_TYPE0) {
        if (ptype(krux, b, "/DescendantFonts[0]") == KRUX_T_DICT) {
            snprintf(b, sizeof b, "%s/DescendantFonts[0]", fontdict);
            font->type = subtype_code(krux, b, FNT_TYPE0);
        } else {
            FLOG(core, 1, "\twrong font type Type0. Type1 assumed.\n");
            font->type = FNT_TYPE1;
        }
    }

    /* the name, from the descendant font of a Type0 font */
    if (is_text(ptype(krux, b, "/BaseFont"))) {
        char *s = read_text(core, krux, b, "/BaseFont", 1);
        if (s != NULL && *s) {
            font->name = s;
            source = "/BaseFont";
        } else {
            vkc_free(core, s);
        }
    }
    if (font->name == NULL && ptype(krux, b, "/Name") == KRUX_T_NAME) {
        char *s = read_text(core, krux, b, "/Name", 0);
        if (s != NULL && *s) {
            font->name = s;
            source = "/Name";
        } else {
            vkc_free(core, s);
        }
    }
    if (font->name == NULL) {
        snprintf(made, sizeof made, "font_%d", ++state->counter);
        set_name(font, &font->name, made);
        font->propflags |= FNT_PF_NAME_MADEUP;
    }
    font->hasencoding = ptype(krux, b, "/Encoding") != KRUX_T_NULL;
    /* checked quietly: a name that is not UTF-8 is repaired, not an error */
    int utf8 = vkc_islegal_utf8string_ext(core, font->name, (int) strlen(font->name), NULL, 0);
    if (!utf8) font->propflags |= FNT_PF_NAME_NOT_UTF8;

    FLOG(core, 1, "\n\t%s\n\tFont ID: %d\n\tFont name (%s): \"%s\" %s\n\tFont type: \"%s\"\n",
         "Font properties for kRUX:", fontid, source, font->name, utf8 ? "" : "(illegal UTF-8)",
         fnt_get_pdf_fonttype_name(font->type));

    vkc_push_errmsg(core, 7001, font->name, NULL, NULL, NULL);
    VKC_TRY(core) { read_properties(state, krux, fontdict, b, font); }
    if (VKC_CATCH(core)) {
        vkc_pop_errmsg(core);
        vkc_rethrow(core);
    }
    vkc_pop_errmsg(core);
}
