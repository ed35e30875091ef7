/* The 14 standard PDF fonts: their names, the alternative names under which
 * documents refer to them, and the built-in metrics a font record takes
 * when a standard font comes without a font descriptor.  Constant tables
 * only; calls the core's keyword lookups. */
#define VKC_UNIT "ft_corefont"
#include <string.h>

#include "ft_font.h"

// Each keycode equals the row index of that font in fnt_corefont_descs, so the order of these
// entries and of the metrics rows must stay the same; the NULL entry ends the list.
const vkc_keylist fnt_base14_names[] = {
    {"Courier", 0},
    {"Courier-Bold", 1},
    {"Courier-Oblique", 2},
    {"Courier-BoldOblique", 3},
    {"Helvetica", 4},
    {"Helvetica-Bold", 5},
    {"Helvetica-Oblique", 6},
    {"Helvetica-BoldOblique", 7},
    {"Symbol", 8},
    {"Times-Roman", 9},
    {"Times-Bold", 10},
    {"Times-Italic", 11},
    {"Times-BoldItalic", 12},
    {"ZapfDingbats", 13},
    {NULL, 0}};

// Each alternative name carries the keycode of its canonical counterpart in fnt_base14_names:
// "Arial,Bold" gives 5, which names "Helvetica-Bold" there and selects the same metrics row.
const vkc_keylist fnt_alt_base14_names[] = {
    {"CourierNew", 0},
    {"CourierNew,Bold", 1},
    {"CourierNew,Italic", 2},
    {"CourierNew,BoldItalic", 3},
    {"Arial", 4},
    {"Arial,Bold", 5},
    {"Arial,Italic", 6},
    {"Arial,BoldItalic", 7},
    {"Symbol,Italic", 8},
    {"TimesNewRoman", 9},
    {"TimesNewRoman,Bold", 10},
    {"TimesNewRoman,Italic", 11},
    {"TimesNewRoman,BoldItalic", 12},
    {"ZapfDingbats,Italic", 13},
    {NULL, 0}};

/* Rows in the order of fnt_base14_names: PostScript name, descriptor
 * flags, type, italic angle, monospaced, font box, underline position and
 * thickness, cap height, x-height, ascender, descender, stem V, stem H,
 * missing width. */
const fnt_metrics fnt_corefont_descs[FNT_NBASE14] = {
    {"Courier", 35, FNT_TYPE1, 0, 1, {-56, -250, 678, 857}, -198, 52, 573, 435, 627, -373, 109, 0, 600},
    {"Courier-Bold", 262179, FNT_TYPE1, 0, 1, {-88, -250, 697, 854}, -198, 52, 573, 435, 627, -373, 166, 0, 600},
    {"Courier-Oblique", 99, FNT_TYPE1, -11, 1, {-48, -250, 748, 857}, -198, 52, 573, 435, 627, -373, 109, 0, 600},
    {"Courier-BoldOblique", 262243, FNT_TYPE1, -11, 1, {-48, -250, 757, 854}, -198, 52, 573, 435, 627, -373, 166, 0, 600},
    {"Helvetica", 32, FNT_TYPE1, 0, 0, {-665, -325, 2028, 1037}, -106, 73, 718, 523, 718, -207, 88, 0, 250},
    {"Helvetica-Bold", 262176, FNT_TYPE1, 0, 0, {-628, -376, 2000, 1010}, -106, 105, 718, 532, 718, -207, 166, 0, 250},
    {"Helvetica-Oblique", 96, FNT_TYPE1, -12, 0, {-517, -325, 1082, 998}, -106, 73, 718, 523, 718, -207, 88, 0, 250},
    {"Helvetica-BoldOblique", 262240, FNT_TYPE1, -12, 0, {-560, -376, 1157, 1000}, -106, 105, 718, 532, 718, -207, 166, 0, 250},
    {"Symbol", 4, FNT_TYPE1, 0, 0, {-180, -293, 1090, 1010}, -100, 50, 700, 0, 800, -200, 85, 0, 250},
    {"Times-Roman", 32, FNT_TYPE1, 0, 0, {-568, -307, 2000, 1007}, -109, 49, 662, 450, 683, -217, 88, 0, 250},
    {"Times-Bold", 262176, FNT_TYPE1, 0, 0, {-558, -307, 2000, 1026}, -109, 95, 676, 461, 683, -217, 166, 0, 250},
    {"Times-Italic", 96, FNT_TYPE1, -16.333, 0, {-498, -307, 1120, 1023}, -109, 49, 653, 441, 683, -217, 88, 0, 250},
    {"Times-BoldItalic", 262240, FNT_TYPE1, -16.333, 0, {-547, -307, 1206, 1032}, -109, 95, 669, 462, 683, -217, 166, 0, 250},
    {"ZapfDingbats", 4, FNT_TYPE1, 0, 0, {-1, -143, 981, 820}, -100, 50, 700, 0, 800, -200, 90, 0, 250},
};

// True only for a canonical name in fnt_base14_names; an alternative name such as "Arial" gives 0,
// and so does NULL.
int fnt_is_standard_font(const char *name)
{
    return name != NULL && vkc_get_keycode(name, fnt_base14_names) != VKC_NO_KEYCODE;
}

// True only for a name in fnt_alt_base14_names; a canonical name such as "Helvetica" gives 0, and
// so does NULL.
int fnt_is_alt_standard_font(const char *name)
{
    return name != NULL && vkc_get_keycode(name, fnt_alt_base14_names) != VKC_NO_KEYCODE;
}

const char *fnt_get_standard_font(const char *name)
{
    if (name == NULL) return NULL;
    // A canonical name is looked up first, and the string the lookup gives is returned unchanged.
    const char *s = vkc_get_int_keyword(name, fnt_base14_names);
    if (s != NULL) return s;
    // An alternative name is turned into its code, and the code into the canonical name:
    // "TimesNewRoman,Italic" gives 11, then "Times-Italic". A name in neither list gives NULL.
    int code = vkc_get_keycode(name, fnt_alt_base14_names);
    return code == VKC_NO_KEYCODE ? NULL : vkc_get_keyword(code, fnt_base14_names);
}

int fnt_fill_core_font_metrics(fnt_font *font, const char *name)
{
    // Only canonical names match here, so a caller holding an alternative name must first map it
    // through fnt_get_standard_font.
    int code = name != NULL ? vkc_get_keycode(name, fnt_base14_names) : VKC_NO_KEYCODE;
    if (code == VKC_NO_KEYCODE) return 0;
    // Indexing by the keycode relies on codes 0 to 13 matching the row order of
    // fnt_corefont_descs.
    const fnt_metrics *m = &fnt_corefont_descs[code];
    // The copy stops at missingwidth; psname, linegap, weight and the fields after them keep the
    // values the record already had.
    font->flags = m->flags;
    font->type = m->type;
    font->italicangle = m->italicangle;
    font->monospaced = m->monospaced;
    // Both bbox fields are arrays of four doubles, so copying the destination's size copies the
    // whole font box.
    memcpy(font->bbox, m->bbox, sizeof font->bbox);
    font->underlinepos = m->underlinepos;
    font->underlinethick = m->underlinethick;
    font->capheight = m->capheight;
    font->xheight = m->xheight;
    font->ascender = m->ascender;
    font->descender = m->descender;
    font->stemv = m->stemv;
    font->stemh = m->stemh;
    font->missingwidth = m->missingwidth;
    return 1;
}
