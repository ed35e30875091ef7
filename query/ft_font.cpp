/* Font records of the query engine: the record's defaults and clean-up, the
 * vocabulary of PDF font types, the estimation of metrics a font does not
 * give, subset-prefix handling of font names and the font component's
 * message table (7000-7207).  Owns nothing beyond the records it is handed;
 * calls the core. */
#define VKC_UNIT "ft_font"
#include <math.h>
#include <string.h>

#include "ft_font.h"

/* ===================================================================== */
/* Messages                                                                */
/* ===================================================================== */

static const vkc_error_info fnt_error_rows[] = {
    {1, 7000, "Illegal fontstyle '$1' in font name"},
    {1, 7001, "Font '$1': "},
    {0, 7002, "Host font not found"},
    {1, 7004, "Font format '$1' not supported"},
    {2, 7006, "Couldn't load $1 host font (system error code $2)"},
    {1, 7007, "Font name too long (max. $1 characters)"},
    {1, 7058, "TrueType font not supported (missing '$1' table)"},
    {1, 7059, "TrueType font not supported (contains '$1' table)"},
    {0, 7060, "TrueType bitmap font not supported"},
    {1, 7061, "TrueType bitmap font not supported (contains '$1' table)"},
    {1, 7062, "Font file '$1' is not a TrueType or OpenType font"},
    {1, 7063, "Bad number of tables: $1"},
    {0, 7064, "Font contains only unsupported encodings (cmaps)"},
    {0, 7065, "OpenType font with CFF table not supported in this configuration"},
    {0, 7066, "Symbol font does not contain OS/2 table"},
    {2, 7067, "Glyph ID '$1' illegal (< 0 or > $2)"},
    {0, 7068, "Font cannot be embedded due to licensing restrictions in the font file"},
    {0, 7070, "TrueType parser error"},
    {0, 7071, "Corrupt TrueType font"},
    {1, 7072, "TrueType parser error in font file '$1'"},
    {1, 7073, "Corrupt TrueType font file '$1'"},
    {1, 7074, "Font not found in TrueType Collection file '$1'"},
    {0, 7075, "Glyph widths are missing"},
    {0, 7076, "TrueType font does not contain any character outlines"},
    {1, 7077, "Couldn't find glyph id for Unicode value U+$1"},
    {0, 7078, "TrueType font contains only unsupported records in 'name' table"},
    {1, 7093, "OpenType font with '$1' PostScript outlines not supported"},
    {2, 7094, "Couldn't uncompress TrueType table '$1' (error code $2)"},
    {0, 7095, "WOFF2 fonts not supported in this configuration"},
    {0, 7096, "WOFF fonts not supported in this configuration"},
    {3, 7102, "CMap '$1' at offset $2: Operator '$3' not expected"},
    {3, 7103, "CMap '$1' at offset $2: Operator '$3' not found"},
    {2, 7104, "CMap '$1' at offset $2: Illegal syntax"},
    {3, 7105, "Illegal code sequence '$1' at text position $2 for CMap '$3'"},
    {1, 7106, "Predefined CMap '$1' unknown"},
    {2, 7107, "ToUnicode CMap '$1': Illegal Unicode sequence (> $2 Unicodes)"},
    {3, 7108, "ToUnicode CMap '$1': Illegal CIDs ($2 > $3)"},
    {4, 7109, "ToUnicode CMap '$1': Broken mapping of CID range $2 to $3 to single-byte value 0x$4, assuming mapping to UTF-16 value 0x00$4"},
    {3, 7110, "ToUnicode CMap '$1': Broken mapping of CID $2 to single-byte value 0x$3, assuming mapping to UTF-16 value 0x00$3"},
    {1, 7111, "ToUnicode CMap '$1': Illegal Unicode sequence (no UTF-16BE)"},
    {0, 7203, "Glyph widths array not found"},
    {1, 7205, "Glyph width missed in font '$1'"},
    {1, 7207, "Encoding entry '$1' unknown"},
};

// The row count comes from the array's size, so adding or removing a message needs no other
// change.
const vkc_error_block fnt_errtab = {(int) (sizeof fnt_error_rows / sizeof fnt_error_rows[0]),
                                    fnt_error_rows};

// The table goes into slot FNT_ERRSLOT (4) of the core's error tables.
void fnt_register_errtab(vkc_core *core)
{
    /* a second registration leaves the first in place */
    vkc_register_errtab(core, FNT_ERRSLOT, &fnt_errtab);
}

/* ===================================================================== */
/* Font types                                                              */
/* ===================================================================== */

/* OpenType stands twice: 8 for simple fonts, 9 for CID fonts; a name
 * lookup finds the first. */
const vkc_keylist fnt_fonttype_pdfkeylist[] = {
    {"Type0", FNT_TYPE0},
    {"Type1", FNT_TYPE1},
    {"MMType1", FNT_MMTYPE1},
    {"TrueType", FNT_TRUETYPE},
    {"CIDFontType2", FNT_CIDFONTTYPE2},
    {"Type1C", FNT_TYPE1C},
    {"CIDFontType0", FNT_CIDFONTTYPE0},
    {"CIDFontType0C", FNT_CIDFONTTYPE0C},
    {"OpenType", FNT_OPENTYPE},
    {"OpenType", FNT_OPENTYPE_CID},
    {"Type3", FNT_TYPE3},
    {"(unknown)", FNT_UNKNOWN},
    {"*", FNT_ANYTYPE},
    {NULL, 0}};

const vkc_keylist fnt_fonttype_descrkeylist[] = {
    {"Composite", FNT_TYPE0},
    {"Type 1", FNT_TYPE1},
    {"Multiple Master", FNT_MMTYPE1},
    {"TrueType", FNT_TRUETYPE},
    {"TrueType (CID)", FNT_CIDFONTTYPE2},
    {"Type 1 CFF", FNT_TYPE1C},
    {"Type 1 (CID)", FNT_CIDFONTTYPE0},
    {"Type 1 CFF (CID)", FNT_CIDFONTTYPE0C},
    {"OpenType", FNT_OPENTYPE},
    {"OpenType", FNT_OPENTYPE_CID},
    {"Type 3", FNT_TYPE3},
    {"(unknown)", FNT_UNKNOWN},
    {NULL, 0}};

int fnt_get_pdf_fonttype_code(const char *name)
{
    // "OpenType" appears twice in the list and the lookup finds the first entry, so a name never
    // yields FNT_OPENTYPE_CID (9), only FNT_OPENTYPE (8). NULL and unknown names give FNT_UNKNOWN.
    int code = name != NULL ? vkc_get_keycode(name, fnt_fonttype_pdfkeylist) : VKC_NO_KEYCODE;
    /* "*" selects any type in font searches; as a subtype it names none */
    return code == VKC_NO_KEYCODE || code == FNT_ANYTYPE ? FNT_UNKNOWN : code;
}

const char *fnt_get_pdf_fonttype_name(int code)
{
    // Codes 8 and 9 both give "OpenType", and FNT_ANYTYPE gives "*". A code missing from the list
    // gives "" instead of NULL, so the result can always be printed.
    const char *s = vkc_get_keyword(code, fnt_fonttype_pdfkeylist);
    return s != NULL ? s : "";
}

const char *fnt_get_pdf_fonttype_desc(int code)
{
    // FNT_ANYTYPE has no entry in the description list, so it gives "" here, as does any unknown
    // code.
    const char *s = vkc_get_keyword(code, fnt_fonttype_descrkeylist);
    return s != NULL ? s : "";
}

/* ===================================================================== */
/* The record                                                              */
/* ===================================================================== */

void fnt_init_font(vkc_core *core, fnt_font *font)
{
    // Zeroing first leaves every field not set below at 0 or NULL: flags, italicangle, monospaced,
    // stemv, stemh, weight, name and psname. This is why fnt_cleanup_font can run on a record that
    // never received names.
    memset(font, 0, sizeof *font);
    font->core = core;
    font->type = FNT_UNKNOWN;
    // The font box starts unset so that fnt_fake_font_metrics can build it from the descender and
    // ascender.
    for (int i = 0; i < 4; i++) font->bbox[i] = FNT_UNSET;
    // The underline values start as real numbers, not FNT_UNSET, and fnt_fake_font_metrics never
    // touches them.
    font->underlinepos = -100;
    font->underlinethick = 50;
    font->capheight = FNT_UNSET;
    font->xheight = FNT_UNSET;
    font->ascender = FNT_UNSET;
    font->descender = FNT_UNSET;
    // A missing width of 250 is also the value of the standard fonts other than Courier.
    font->missingwidth = 250;
    font->linegap = FNT_UNSET;
    font->encoding = FNT_NO_ENCODING;
    font->encoding2 = FNT_NO_ENCODING;
    // -1 means the record has no CMap in the CMap stack.
    font->cmap = -1;
}

void fnt_cleanup_font(fnt_font *font)
{
    // A record without a core was never set up by fnt_init_font, and it has no allocator to free
    // with.
    if (font == NULL || font->core == NULL) return;
    vkc_free(font->core, font->psname);
    // Clearing each pointer after freeing it keeps the record from holding dangling names. The
    // core and all metrics stay as they are.
    font->psname = NULL;
    vkc_free(font->core, font->name);
    font->name = NULL;
}

/* Nearest integer, halves away from zero. */
static int fnt_nint(double x)
{
    // For example, 669.6 gives 670, 2.5 gives 3, and -2.5 gives -3.
    return (int) (x < 0 ? -floor(-x + 0.5) : floor(x + 0.5));
}

void fnt_fake_font_metrics(fnt_font *font, int *faked)
{
    int bits = *faked;

    // The ascender counts as missing when it is zero or negative, FNT_UNSET included. It is
    // handled first because the four estimates after it are derived from it.
    if (!(bits & FNT_FAKE_ASCENDER) && font->ascender <= 0) {
        font->ascender = 720;
        bits |= FNT_FAKE_ASCENDER;
    }
    if (!(bits & FNT_FAKE_DESCENDER) && font->descender == FNT_UNSET) {
        // Each estimate uses whatever ascender holds now, even one kept unchanged because its bit
        // came in set. With 720 the results are: descender -180, cap height 670, x-height 475 and
        // line gap 166.
        font->descender = fnt_nint(-0.25 * font->ascender);
        bits |= FNT_FAKE_DESCENDER;
    }
    if (!(bits & FNT_FAKE_CAPHEIGHT) && font->capheight < 1) {
        font->capheight = fnt_nint(0.93 * font->ascender);
        bits |= FNT_FAKE_CAPHEIGHT;
    }
    if (!(bits & FNT_FAKE_XHEIGHT) && font->xheight < 1) {
        font->xheight = fnt_nint(0.66 * font->ascender);
        bits |= FNT_FAKE_XHEIGHT;
    }
    if (!(bits & FNT_FAKE_LINEGAP) && font->linegap == FNT_UNSET) {
        font->linegap = fnt_nint(0.23 * font->ascender);
        bits |= FNT_FAKE_LINEGAP;
    }
    // Worked values: a stemv of 88 gives sqrt(38)*65+0.5, truncated to 401, plus 50 is 451, which
    // becomes 400. A stemv of 166 gives 750, which becomes 700. A stemv of 51 gives 115, which
    // becomes 100. Any result of 900 or more becomes 900.
    if (font->weight == 0 && font->stemv >= 51) {
        /* the usual stem-width to weight-class curve, in steps of 100 */
        int w = (int) (sqrt((double) (font->stemv - 50)) * 65 + 0.5) + 50;
        w = (w / 100) * 100;
        font->weight = w > 899 ? 900 : w;
    }
    // The defaults from here on are not recorded in the FNT_FAKE_* bits, and unlike the estimates
    // above they apply regardless of the bits passed in.
    if (font->missingwidth == FNT_UNSET) font->missingwidth = 250;
    // An italic font with no angle gets -12, the angle of Helvetica-Oblique.
    if (font->italicangle == 0 && (font->flags & FNT_FD_ITALIC)) font->italicangle = -12;
    if (font->bbox[0] == FNT_UNSET) font->bbox[0] = -50;
    // This runs after the vertical metrics are estimated, so the box's lower and upper edges take
    // the descender and ascender as they now stand.
    if (font->bbox[1] == FNT_UNSET) font->bbox[1] = font->descender;
    if (font->bbox[2] == FNT_UNSET) font->bbox[2] = 1000;
    if (font->bbox[3] == FNT_UNSET) font->bbox[3] = font->ascender;
    *faked = bits;
}

const char *fnt_get_fontname(const fnt_font *font, int full)
{
    const char *n = font->name;
    // A prefix needs at least one character after it, so the name must be 8 or more characters
    // long: "ABCDEF+" stays whole. A NULL name is returned as NULL.
    if (n == NULL || full || strlen(n) < 8 || n[6] != '+') return n;
    for (int i = 0; i < 6; i++)
        if (n[i] < 'A' || n[i] > 'Z') return n;
    // The result points into font->name, so for "ABCDEF+Arial" it is "Arial", valid only as long
    // as the record keeps its name.
    return n + 7;
}
