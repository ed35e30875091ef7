/* Glyph names and character tables: the per-context private glyph-name table
 * (codes U+F200-U+F5FF), the naming patterns that carry a value, character
 * references and unichar option values, and the constant tables (standard
 * Latin set, HTML character names, CJK vertical forms, approximate
 * substitutes).  Owns the core's vkc_pglyphtab.  Calls vkx_unicode. */
#include <string.h>
#include <stdlib.h>

#include "vkc.h"

#define VKC_UNIT "vkx_chartabs"

/* ------------------------------------------------------------------ */
/* constant tables                                                      */
/* ------------------------------------------------------------------ */

const char *const vkx_standard_latin_charset[] = {
    "A", "AE", "Aacute", "Acircumflex", "Adieresis", "Agrave", "Alpha", "Aring", "Atilde", "B",
    "Beta", "C", "Ccedilla", "Chi", "D", "Delta", "E", "Eacute", "Ecircumflex", "Edieresis",
    "Egrave", "Epsilon", "Eta", "Eth", "Euro", "F", "G", "Gamma", "H", "I", "Iacute",
    "Icircumflex", "Idieresis", "Ifraktur", "Igrave", "Iota", "J", "K", "Kappa", "L", "Lambda",
    "Lslash", "M", "Mu", "N", "Ntilde", "Nu", "O", "OE", "Oacute", "Ocircumflex", "Odieresis",
    "Ograve", "Omega", "Omicron", "Oslash", "Otilde", "P", "Phi", "Pi", "Psi", "Q", "R",
    "Rfraktur", "Rho", "S", "Scaron", "Sigma", "T", "Tau", "Theta", "Thorn", "U", "Uacute",
    "Ucircumflex", "Udieresis", "Ugrave", "Upsilon", "Upsilon1", "V", "W", "X", "Xi", "Y",
    "Yacute", "Ydieresis", "Z", "Zcaron", "Zeta", "a", "aacute", "acircumflex", "acute",
    "adieresis", "ae", "agrave", "aleph", "alpha", "ampersand", "angle", "angleleft",
    "angleright", "approxequal", "aring", "arrowboth", "arrowdblboth", "arrowdbldown",
    "arrowdblleft", "arrowdblright", "arrowdblup", "arrowdown", "arrowhorizex", "arrowleft",
    "arrowright", "arrowup", "arrowvertex", "asciicircum", "asciitilde", "asterisk",
    "asteriskmath", "at", "atilde", "b", "backslash", "bar", "beta", "braceex", "braceleft",
    "braceleftbt", "braceleftmid", "bracelefttp", "braceright", "bracerightbt", "bracerightmid",
    "bracerighttp", "bracketleft", "bracketleftbt", "bracketleftex", "bracketlefttp",
    "bracketright", "bracketrightbt", "bracketrightex", "bracketrighttp", "breve", "brokenbar",
    "bullet", "c", "caron", "carriagereturn", "ccedilla", "cedilla", "cent", "chi",
    "circlemultiply", "circleplus", "circumflex", "club", "colon", "comma", "congruent",
    "copyright", "copyrightsans", "copyrightserif", "currency", "d", "dagger", "daggerdbl",
    "degree", "delta", "diamond", "dieresis", "divide", "dollar", "dotaccent", "dotlessi",
    "dotmath", "e", "eacute", "ecircumflex", "edieresis", "egrave", "eight", "element",
    "ellipsis", "emdash", "emptyset", "endash", "epsilon", "equal", "equivalence", "eta", "eth",
    "exclam", "exclamdown", "existential", "f", "fi", "five", "fl", "florin", "four", "fraction",
    "g", "gamma", "germandbls", "gradient", "grave", "greater", "greaterequal", "guillemotleft",
    "guillemotright", "guilsinglleft", "guilsinglright", "h", "heart", "hungarumlaut", "hyphen",
    "i", "iacute", "icircumflex", "idieresis", "igrave", "infinity", "integral", "integralbt",
    "integralex", "integraltp", "intersection", "iota", "j", "k", "kappa", "l", "lambda", "less",
    "lessequal", "logicaland", "logicalnot", "logicalor", "lozenge", "lslash", "m", "macron",
    "minus", "minute", "mu", "multiply", "n", "nine", "notelement", "notequal", "notsubset",
    "ntilde", "nu", "numbersign", "o", "oacute", "ocircumflex", "odieresis", "oe", "ogonek",
    "ograve", "omega", "omega1", "omicron", "one", "onehalf", "onequarter", "onesuperior",
    "ordfeminine", "ordmasculine", "oslash", "otilde", "p", "paragraph", "parenleft",
    "parenleftbt", "parenleftex", "parenlefttp", "parenright", "parenrightbt", "parenrightex",
    "parenrighttp", "partialdiff", "percent", "period", "periodcentered", "perpendicular",
    "perthousand", "phi", "phi1", "pi", "plus", "plusminus", "product", "propersubset",
    "propersuperset", "proportional", "psi", "q", "question", "questiondown", "quotedbl",
    "quotedblbase", "quotedblleft", "quotedblright", "quoteleft", "quoteright", "quotesinglbase",
    "quotesingle", "r", "radical", "radicalex", "reflexsubset", "reflexsuperset", "registered",
    "registersans", "registerserif", "rho", "ring", "s", "scaron", "second", "section",
    "semicolon", "seven", "sigma", "sigma1", "similar", "six", "slash", "space", "spade",
    "sterling", "suchthat", "summation", "t", "tau", "therefore", "theta", "theta1", "thorn",
    "three", "threequarters", "threesuperior", "tilde", "trademark", "trademarksans",
    "trademarkserif", "two", "twosuperior", "u", "uacute", "ucircumflex", "udieresis", "ugrave",
    "underscore", "union", "universal", "upsilon", "v", "w", "weierstrass", "x", "xi", "y",
    "yacute", "ydieresis", "yen", "z", "zcaron", "zero", "zeta",
};
// The count follows the initializer, so names can be added without touching it. The array must
// stay in strcmp byte order because vkc_is_std_charname bisects it; in that order uppercase sorts
// before lowercase, so "AE" precedes "Aacute".
const int vkx_standard_latin_charset_count = (int) (sizeof vkx_standard_latin_charset / sizeof vkx_standard_latin_charset[0]);

// html_lookup bisects this table with a case-sensitive strcmp, so entries must stay in byte order,
// with every uppercase-initial name before the lowercase ones. Several names may share one value,
// as "nbsp" and "NBSP" both give 0x00A0.
const vkc_html_charname vkc_html_charnames[] = {
    {"AElig", 0x00C6}, {"Aacute", 0x00C1}, {"Acirc", 0x00C2}, {"Agrave", 0x00C0},
    {"Alpha", 0x0391}, {"Aring", 0x00C5}, {"Atilde", 0x00C3}, {"Auml", 0x00C4}, {"Beta", 0x0392},
    {"CR", 0x000D}, {"CRLF", 0xFFFF}, {"Ccedil", 0x00C7}, {"Chi", 0x03A7}, {"Dagger", 0x2021},
    {"Delta", 0x0394}, {"ETH", 0x00D0}, {"Eacute", 0x00C9}, {"Ecirc", 0x00CA}, {"Egrave", 0x00C8},
    {"Epsilon", 0x0395}, {"Eta", 0x0397}, {"Euml", 0x00CB}, {"FF", 0x000C}, {"Gamma", 0x0393},
    {"HT", 0x0009}, {"HY", 0x002D}, {"Iacute", 0x00CD}, {"Icirc", 0x00CE}, {"Igrave", 0x00CC},
    {"Iota", 0x0399}, {"Iuml", 0x00CF}, {"Kappa", 0x039A}, {"LF", 0x000A}, {"LRE", 0x202A},
    {"LRM", 0x200E}, {"LRO", 0x202D}, {"LS", 0x2028}, {"Lambda", 0x039B}, {"Mu", 0x039C},
    {"NBSP", 0x00A0}, {"NEL", 0x0085}, {"NNBSP", 0x202F}, {"Ntilde", 0x00D1}, {"Nu", 0x039D},
    {"OElig", 0x0152}, {"Oacute", 0x00D3}, {"Ocirc", 0x00D4}, {"Ograve", 0x00D2},
    {"Omega", 0x03A9}, {"Omicron", 0x039F}, {"Oslash", 0x00D8}, {"Otilde", 0x00D5},
    {"Ouml", 0x00D6}, {"PDF", 0x202C}, {"PS", 0x2029}, {"Phi", 0x03A6}, {"Pi", 0x03A0},
    {"Prime", 0x2033}, {"Psi", 0x03A8}, {"RLE", 0x202B}, {"RLM", 0x200F}, {"RLO", 0x202E},
    {"Rho", 0x03A1}, {"SHY", 0x00AD}, {"SP", 0x0020}, {"Scaron", 0x0160}, {"Sigma", 0x03A3},
    {"THORN", 0x00DE}, {"Tau", 0x03A4}, {"Theta", 0x0398}, {"Uacute", 0x00DA}, {"Ucirc", 0x00DB},
    {"Ugrave", 0x00D9}, {"Upsilon", 0x03A5}, {"Uuml", 0x00DC}, {"VT", 0x000B}, {"Xi", 0x039E},
    {"Yacute", 0x00DD}, {"Yuml", 0x0178}, {"ZWJ", 0x200D}, {"ZWNJ", 0x200C}, {"Zeta", 0x0396},
    {"aacute", 0x00E1}, {"acirc", 0x00E2}, {"acute", 0x00B4}, {"aelig", 0x00E6},
    {"agrave", 0x00E0}, {"alefsym", 0x2135}, {"alpha", 0x03B1}, {"amp", 0x0026}, {"and", 0x2227},
    {"ang", 0x2220}, {"aring", 0x00E5}, {"asymp", 0x2248}, {"atilde", 0x00E3}, {"auml", 0x00E4},
    {"bdquo", 0x201E}, {"beta", 0x03B2}, {"brvbar", 0x00A6}, {"bull", 0x2022}, {"cap", 0x2229},
    {"ccedil", 0x00E7}, {"cedil", 0x00B8}, {"cent", 0x00A2}, {"chi", 0x03C7}, {"circ", 0x02C6},
    {"clubs", 0x2663}, {"cong", 0x2245}, {"copy", 0x00A9}, {"crarr", 0x21B5}, {"cup", 0x222A},
    {"curren", 0x00A4}, {"dArr", 0x21D3}, {"dagger", 0x2020}, {"darr", 0x2193}, {"deg", 0x00B0},
    {"delta", 0x03B4}, {"diams", 0x2666}, {"divide", 0x00F7}, {"eacute", 0x00E9},
    {"ecirc", 0x00EA}, {"egrave", 0x00E8}, {"empty", 0x2205}, {"emsp", 0x2003}, {"ensp", 0x2002},
    {"epsilon", 0x03B5}, {"equiv", 0x2261}, {"eta", 0x03B7}, {"eth", 0x00F0}, {"euml", 0x00EB},
    {"euro", 0x20AC}, {"exist", 0x2203}, {"fnof", 0x0192}, {"forall", 0x2200},
    {"formfeed", 0x000C}, {"frac12", 0x00BD}, {"frac14", 0x00BC}, {"frac34", 0x00BE},
    {"frasl", 0x2044}, {"gamma", 0x03B3}, {"ge", 0x2265}, {"gt", 0x003E}, {"hArr", 0x21D4},
    {"harr", 0x2194}, {"hearts", 0x2665}, {"hellip", 0x2026}, {"hortab", 0x0009},
    {"hyphen", 0x002D}, {"iacute", 0x00ED}, {"icirc", 0x00EE}, {"iexcl", 0x00A1},
    {"igrave", 0x00EC}, {"image", 0x2111}, {"infin", 0x221E}, {"int", 0x222B}, {"iota", 0x03B9},
    {"iquest", 0x00BF}, {"isin", 0x2208}, {"iuml", 0x00EF}, {"kappa", 0x03BA}, {"lArr", 0x21D0},
    {"lambda", 0x03BB}, {"lang", 0x2329}, {"laquo", 0x00AB}, {"larr", 0x2190}, {"lceil", 0x2308},
    {"ldquo", 0x201C}, {"le", 0x2264}, {"lfloor", 0x230A}, {"linefeed", 0x000A},
    {"linesep", 0x2028}, {"lowast", 0x2217}, {"loz", 0x25CA}, {"lrm", 0x200E}, {"lsaquo", 0x2039},
    {"lsquo", 0x2018}, {"lt", 0x003C}, {"macr", 0x00AF}, {"mdash", 0x2014}, {"micro", 0x00B5},
    {"middot", 0x00B7}, {"minus", 0x2212}, {"mu", 0x03BC}, {"nabla", 0x2207}, {"nbsp", 0x00A0},
    {"ndash", 0x2013}, {"ne", 0x2260}, {"newline", 0x0085}, {"ni", 0x220B}, {"nnbsp", 0x202F},
    {"not", 0x00AC}, {"notin", 0x2209}, {"nsub", 0x2284}, {"ntilde", 0x00F1}, {"nu", 0x03BD},
    {"oacute", 0x00F3}, {"ocirc", 0x00F4}, {"oelig", 0x0153}, {"ograve", 0x00F2},
    {"oline", 0x203E}, {"omega", 0x03C9}, {"omicron", 0x03BF}, {"oplus", 0x2295}, {"or", 0x2228},
    {"ordf", 0x00AA}, {"ordm", 0x00BA}, {"oslash", 0x00F8}, {"otilde", 0x00F5},
    {"otimes", 0x2297}, {"ouml", 0x00F6}, {"para", 0x00B6}, {"parasep", 0x2029}, {"part", 0x2202},
    {"permil", 0x2030}, {"perp", 0x22A5}, {"phi", 0x03C6}, {"pi", 0x03C0}, {"piv", 0x03D6},
    {"plusmn", 0x00B1}, {"pound", 0x00A3}, {"prime", 0x2032}, {"prod", 0x220F}, {"prop", 0x221D},
    {"psi", 0x03C8}, {"quot", 0x0022}, {"rArr", 0x21D2}, {"radic", 0x221A}, {"rang", 0x232A},
    {"raquo", 0x00BB}, {"rarr", 0x2192}, {"rceil", 0x2309}, {"rdquo", 0x201D}, {"real", 0x211C},
    {"reg", 0x00AE}, {"return", 0x000D}, {"rfloor", 0x230B}, {"rho", 0x03C1}, {"rlm", 0x200F},
    {"rsaquo", 0x203A}, {"rsquo", 0x2019}, {"sbquo", 0x201A}, {"scaron", 0x0161},
    {"sdot", 0x22C5}, {"sect", 0x00A7}, {"shy", 0x00AD}, {"sigma", 0x03C3}, {"sigmaf", 0x03C2},
    {"sim", 0x223C}, {"space", 0x0020}, {"spades", 0x2660}, {"sub", 0x2282}, {"sube", 0x2286},
    {"sum", 0x2211}, {"sup", 0x2283}, {"sup1", 0x00B9}, {"sup2", 0x00B2}, {"sup3", 0x00B3},
    {"supe", 0x2287}, {"szlig", 0x00DF}, {"tau", 0x03C4}, {"there4", 0x2234}, {"theta", 0x03B8},
    {"thetasym", 0x03D1}, {"thinsp", 0x2009}, {"thorn", 0x00FE}, {"tilde", 0x02DC},
    {"times", 0x00D7}, {"trade", 0x2122}, {"uArr", 0x21D1}, {"uacute", 0x00FA}, {"uarr", 0x2191},
    {"ucirc", 0x00FB}, {"ugrave", 0x00F9}, {"uml", 0x00A8}, {"upsih", 0x03D2},
    {"upsilon", 0x03C5}, {"uuml", 0x00FC}, {"verttab", 0x000B}, {"weierp", 0x2118},
    {"xi", 0x03BE}, {"yacute", 0x00FD}, {"yen", 0x00A5}, {"yuml", 0x00FF}, {"zeta", 0x03B6},
    {"zwj", 0x200D}, {"zwnj", 0x200C},
};
const int vkc_html_charnames_count = (int) (sizeof vkc_html_charnames / sizeof vkc_html_charnames[0]);

// Entries must stay sorted by code. All entries with the same code form one substitute list,
// returned in table order by vkc_code2codelist; for example 0x00BD yields 0x0031, 0x2044, 0x0032.
// A repeated pair, as for 0x00AB, yields the same value twice.
const vkc_code_pair vkc_approximate_unicodes[] = {
    {0x0020, 0x00A0}, {0x0027, 0x2019}, {0x002D, 0x2010}, {0x00A0, 0x0020}, {0x00A9, 0x0028},
    {0x00A9, 0x0063}, {0x00A9, 0x0029}, {0x00AB, 0x003C}, {0x00AB, 0x003C}, {0x00AD, 0x002D},
    {0x00AE, 0x0028}, {0x00AE, 0x0052}, {0x00AE, 0x0029}, {0x00B5, 0x03BC}, {0x00BB, 0x003E},
    {0x00BB, 0x003E}, {0x00BC, 0x0031}, {0x00BC, 0x2044}, {0x00BC, 0x0034}, {0x00BD, 0x0031},
    {0x00BD, 0x2044}, {0x00BD, 0x0032}, {0x00BE, 0x0033}, {0x00BE, 0x2044}, {0x00BE, 0x0034},
    {0x00C6, 0x0041}, {0x00C6, 0x0045}, {0x00DF, 0x0073}, {0x00DF, 0x0073}, {0x00E6, 0x0061},
    {0x00E6, 0x0065}, {0x0132, 0x0049}, {0x0132, 0x004A}, {0x0133, 0x0069}, {0x0133, 0x006A},
    {0x0149, 0x02BC}, {0x0149, 0x006E}, {0x0152, 0x004F}, {0x0152, 0x0045}, {0x0153, 0x006F},
    {0x0153, 0x0065}, {0x01C4, 0x0044}, {0x01C4, 0x017D}, {0x01C5, 0x0044}, {0x01C5, 0x017E},
    {0x01C6, 0x0064}, {0x01C6, 0x017E}, {0x01C7, 0x004C}, {0x01C7, 0x004A}, {0x01C8, 0x004C},
    {0x01C8, 0x006A}, {0x01C9, 0x006C}, {0x01C9, 0x006A}, {0x01CA, 0x004E}, {0x01CA, 0x004A},
    {0x01CB, 0x004E}, {0x01CB, 0x006A}, {0x01CC, 0x006E}, {0x01CC, 0x006A}, {0x01F1, 0x0044},
    {0x01F1, 0x005A}, {0x01F2, 0x0044}, {0x01F2, 0x007A}, {0x01F3, 0x0064}, {0x01F3, 0x007A},
    {0x037E, 0x003B}, {0x0387, 0x00B7}, {0x03A9, 0x2126}, {0x03BC, 0x00B5}, {0x1E9E, 0x0053},
    {0x1E9E, 0x0053}, {0x2000, 0x0020}, {0x2001, 0x0020}, {0x2002, 0x0020}, {0x2003, 0x0020},
    {0x2004, 0x0020}, {0x2005, 0x0020}, {0x2006, 0x0020}, {0x2007, 0x0020}, {0x2008, 0x0020},
    {0x2009, 0x0020}, {0x200A, 0x0020}, {0x2010, 0x002D}, {0x2011, 0x002D}, {0x2012, 0x002D},
    {0x2013, 0x002D}, {0x2014, 0x002D}, {0x2014, 0x002D}, {0x2015, 0x002D}, {0x2018, 0x0027},
    {0x2019, 0x0027}, {0x201A, 0x002C}, {0x201C, 0x0022}, {0x201D, 0x0022},
    {0x201E, 0x0022}, {0x2022, 0x00B7}, {0x2025, 0x002E},
    {0x2025, 0x002E}, {0x2026, 0x002E}, {0x2026, 0x002E}, {0x2026, 0x002E}, {0x202F, 0x0020},
    {0x2032, 0x0027}, {0x2033, 0x0022}, {0x2039, 0x003C}, {0x203A, 0x003E}, {0x203C, 0x0021},
    {0x203C, 0x0021}, {0x2044, 0x002F}, {0x2047, 0x003F}, {0x2047, 0x003F}, {0x2048, 0x003F},
    {0x2048, 0x0021}, {0x2049, 0x0021}, {0x2049, 0x003F}, {0x2122, 0x0054},
    {0x2122, 0x004D}, {0x2126, 0x03A9}, {0x2212, 0x002D},
    {0x2223, 0x007C}, {0x223C, 0x007E}, {0x3000, 0x0020}, {0xFB00, 0x0066},
    {0xFB00, 0x0066}, {0xFB01, 0x0066}, {0xFB01, 0x0069}, {0xFB02, 0x0066}, {0xFB02, 0x006C},
    {0xFB03, 0x0066}, {0xFB03, 0x0066}, {0xFB03, 0x0069}, {0xFB04, 0x0066}, {0xFB04, 0x0066},
    {0xFB04, 0x006C}, {0xFB05, 0x0073}, {0xFB05, 0x0074}, {0xFB06, 0x0073}, {0xFB06, 0x0074},
    {0xFFE8, 0x007C},
};
const int vkc_approximate_unicodes_count = (int) (sizeof vkc_approximate_unicodes / sizeof vkc_approximate_unicodes[0]);

// Sorted by code for lower_pair. vkc_get_vertical_variant takes only the first value of a code, so
// for 0x005F only 0xFE33 is ever returned.
const vkc_code_pair vkc_cjk_vertical_forms[] = {
    {0x0028, 0xFE35}, {0x0029, 0xFE36}, {0x005B, 0xFE47}, {0x005D, 0xFE48}, {0x005F, 0xFE33},
    {0x005F, 0xFE34}, {0x007B, 0xFE37}, {0x007D, 0xFE38}, {0x2013, 0xFE32}, {0x2014, 0xFE31},
    {0x2025, 0xFE30}, {0x3008, 0xFE3F}, {0x3009, 0xFE40}, {0x300A, 0xFE3D}, {0x300B, 0xFE3E},
    {0x300C, 0xFE41}, {0x300D, 0xFE42}, {0x300E, 0xFE43}, {0x300F, 0xFE44}, {0x3010, 0xFE3B},
    {0x3011, 0xFE3C}, {0x3014, 0xFE39}, {0x3015, 0xFE3A}};
const int vkc_cjk_vertical_forms_count =
    (int) (sizeof vkc_cjk_vertical_forms / sizeof vkc_cjk_vertical_forms[0]);

/* ------------------------------------------------------------------ */
/* the private glyph-name table                                         */
/* ------------------------------------------------------------------ */

struct vkc_pglyphtab_s {
    // Entries sorted by code; equal codes keep insertion order because new entries go in at the
    // upper bound.
    vkc_glyph_entry *bycode;
    // The same entries sorted by strcmp on the name. Both arrays hold the same name pointer for
    // each entry; the name is freed once, through this array.
    vkc_glyph_entry *byname;
    // Shared allocated length of both arrays; they always grow together.
    int capacity;
    int count;
    int nextcode; /* next private code; past VKC_PUA_LAST when exhausted */
};

// Growth increment for the two entry arrays, handed to vkc_grow_cap by vkc_register_glyphname.
#define PGT_STEP 256

// Does nothing when a table exists. calloc leaves count and capacity at 0 and both arrays NULL, so
// the first registration triggers growth; private numbering starts at VKC_PUA_FIRST.
void vkc_new_pglyphtab(vkc_core *core)
{
    if (core->pglyphtab != NULL) return;
    vkc_pglyphtab *t = (vkc_pglyphtab *) vkc_calloc(core, sizeof *t, "zorv_vkc_new_pglyphtab");
    t->nextcode = VKC_PUA_FIRST;
    core->pglyphtab = t;
}

// Creates the table on first use. Only registration goes through here; the lookups read
// core->pglyphtab directly and treat NULL as empty, so looking up never allocates.
static vkc_pglyphtab *pgt(vkc_core *core)
{
    if (core->pglyphtab == NULL) vkc_new_pglyphtab(core);
    return core->pglyphtab;
}

// Names are freed via byname only, since bycode holds the same pointers. Resetting the pointer
// lets a later registration build a fresh table whose private numbering restarts.
void vkc_delete_pglyphtab(vkc_core *core)
{
    vkc_pglyphtab *t = core->pglyphtab;
    if (t == NULL) return;
    for (int i = 0; i < t->count; i++) vkc_free(core, (void *) t->byname[i].name);
    if (t->bycode != NULL) vkc_free(core, t->bycode);
    if (t->byname != NULL) vkc_free(core, t->byname);
    vkc_free(core, t);
    core->pglyphtab = NULL;
}

// Formats both range bounds as hex with at least four digits for the warning text.
static void pua_exhausted_warning(vkc_core *core)
{
    char a[8], b[8];
    snprintf(a, sizeof a, "%04X", VKC_PUA_FIRST);
    snprintf(b, sizeof b, "%04X", VKC_PUA_LAST);
    vkc_warning(core, 1558, a, b, NULL, NULL);
}

/* Next private code, or 0 when the range is used up: codes beyond it
 * would collide with other private-use values. */
static int next_private_code(vkc_core *core, vkc_pglyphtab *t)
{
    // Once the range is used up, every further request warns again and yields 0.
    if (t->nextcode > VKC_PUA_LAST) {
        pua_exhausted_warning(core);
        return 0;
    }
    int code = t->nextcode++;
    // The warning is also raised as the last code is handed out, so exhaustion is reported before
    // any request fails.
    if (t->nextcode > VKC_PUA_LAST) pua_exhausted_warning(core);
    return code;
}

/* First index whose entry is greater than the key (upper bound). */
static int upper_by_code(const vkc_glyph_entry *e, int n, int code)
{
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (e[mid].code <= code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Name form of upper_by_code: index past every entry that strcmp orders at or before name.
static int upper_by_name(const vkc_glyph_entry *e, int n, const char *name)
{
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (strcmp(e[mid].name, name) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// First index whose code is >= code. With codes {5,7,7,9}, code 7 gives 1, the earliest registered
// entry; code 6 also gives 1, so callers must still test equality.
static int lower_by_code(const vkc_glyph_entry *e, int n, int code)
{
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (e[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Name form of lower_by_code; callers compare the found name to confirm a match.
static int lower_by_name(const vkc_glyph_entry *e, int n, const char *name)
{
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (strcmp(e[mid].name, name) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Returns the stored code, or 0 when nothing is stored. There is no check for an existing name or
// code: a second registration adds another entry, and the lookups find the earliest one.
int vkc_register_glyphname(vkc_core *core, const char *name, int code, int force_private)
{
    vkc_pglyphtab *t = pgt(core);
    char buf[16];

    // Without a name, code 0 draws the next private code. The name is then built as "uni" plus at
    // least four hex digits, so 0x41 becomes "uni0041".
    if (name == NULL) {
        if (code == 0) code = next_private_code(core, t);
        if (code <= 0 || code > 0xFFFF) return 0;
        snprintf(buf, sizeof buf, "uni%04X", code);
        name = buf;
    } else if (code == 0) {
        int v = force_private ? -1 : vkc_resolve_unicodename(name);
        code = (v >= 1 && v <= 0xFFFF) ? v : next_private_code(core, t);
        // Private codes are used up.
        if (code == 0) return 0;
    }
    // Entries store the code as uint16_t, so explicit codes outside 1..0xFFFF are refused.
    if (code <= 0 || code > 0xFFFF) return 0;

    // Both arrays are full at the same moment, so one capacity drives both reallocations.
    if (t->count == t->capacity) {
        int cap = (int) vkc_grow_cap(t->capacity, (int64_t) t->count + 1, (int64_t) t->capacity + PGT_STEP, INT_MAX);
        t->bycode = (vkc_glyph_entry *) vkc_realloc(core, t->bycode, (size_t) cap * sizeof *t->bycode,
                                                    "zorv_vkc_register_glyphname");
        t->byname = (vkc_glyph_entry *) vkc_realloc(core, t->byname, (size_t) cap * sizeof *t->byname,
                                                    "zorv_vkc_register_glyphname");
        t->capacity = cap;
    }
    // The table keeps its own copy, since name may be the caller's string or the local buf above.
    size_t n = strlen(name);
    char *copy = (char *) vkc_malloc(core, n + 1, "zorv_vkc_register_glyphname");
    memcpy(copy, name, n + 1);
    vkc_glyph_entry e = {(uint16_t) code, copy};
    // Inserting at the upper bound in each array keeps both sorted and appends after equal keys.
    int i = upper_by_code(t->bycode, t->count, code);
    memmove(t->bycode + i + 1, t->bycode + i, (size_t) (t->count - i) * sizeof e);
    t->bycode[i] = e;
    i = upper_by_name(t->byname, t->count, copy);
    memmove(t->byname + i + 1, t->byname + i, (size_t) (t->count - i) * sizeof e);
    t->byname[i] = e;
    t->count++;
    return code;
}

// Returns the table's own copy of the name, which stays valid until vkc_delete_pglyphtab.
// Unregistered control codes 0..0x1F and 0x7F..0x9F give ".notdef"; other unregistered codes give
// NULL.
const char *vkc_unicode2glyphname(vkc_core *core, int code)
{
    vkc_pglyphtab *t = core->pglyphtab;
    if (t != NULL && t->count > 0) {
        int i = lower_by_code(t->bycode, t->count, code);
        if (i < t->count && t->bycode[i].code == code) return t->bycode[i].name;
    }
    if ((code >= 0 && code <= 0x1F) || (code >= 0x7F && code <= 0x9F)) return ".notdef";
    return NULL;
}

// Gives the earliest registered code for name (0..0xFFFF), or -1 when there is no table, no name
// or no match.
int vkc_privglyphname2unicode(vkc_core *core, const char *name)
{
    vkc_pglyphtab *t = core->pglyphtab;
    if (t == NULL || name == NULL || t->count == 0) return -1;
    int i = lower_by_name(t->byname, t->count, name);
    if (i < t->count && strcmp(t->byname[i].name, name) == 0) return t->byname[i].code;
    return -1;
}

// Returns the table's pointer to an equal name, a copy that outlives the caller's string.
const char *vkc_glyphname2privglyphname(vkc_core *core, const char *name)
{
    vkc_pglyphtab *t = core->pglyphtab;
    if (t == NULL || name == NULL || t->count == 0) return NULL;
    int i = lower_by_name(t->byname, t->count, name);
    if (i < t->count && strcmp(t->byname[i].name, name) == 0) return t->byname[i].name;
    return NULL;
}

/* ------------------------------------------------------------------ */
/* naming patterns                                                      */
/* ------------------------------------------------------------------ */

typedef struct nspattern_s {
    // Literal text that starts the name.
    const char *prefix;
    // Width of one value group after the prefix.
    int digits;
    // 1 for hex digits, 0 for decimal.
    int hex;
} nspattern;

// match_pattern returns the first pattern that fits. "u1F600" fits entry 1 with one group.
// "uni00410042" fits entry 0 with two groups, which only resolve_base accepts.
static const nspattern nslist[] = {
    {"uni", 4, 1}, {"u", 5, 1}, {"UNIC", 4, 1}, {"U", 8, 1}, {"CHU", 5, 0}};

static int is_hexdigit(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only valid for hex digits. OR-ing 0x20 folds 'B' to 'b', giving 11.
static int hexval(int c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

/* Matches a name of length n against the patterns; returns the pattern
 * index or -1, and the rest's start. */
static int match_pattern(const char *name, size_t n, const char **rest)
{
    for (int p = 0; p < (int) (sizeof nslist / sizeof nslist[0]); p++) {
        size_t pl = strlen(nslist[p].prefix);
        if (n <= pl || strncmp(name, nslist[p].prefix, pl) != 0) continue;
        size_t rl = n - pl;
        if (rl % (size_t) nslist[p].digits != 0) continue;
        size_t i;
        for (i = pl; i < n; i++) {
            int c = (unsigned char) name[i];
            if (nslist[p].hex ? !is_hexdigit(c) : !(c >= '0' && c <= '9')) break;
        }
        // A character outside the pattern's digit set fails this pattern; later patterns are still
        // tried.
        if (i < n) continue;
        *rest = name + pl;
        return p;
    }
    return -1;
}

// No overflow guard; callers pass at most one pattern's group width.
static long read_digits(const char *s, int count, int hex)
{
    long v = 0;
    for (int i = 0; i < count; i++) v = v * (hex ? 16 : 10) + (hex ? hexval(s[i]) : s[i] - '0');
    return v;
}

// Accepts exactly one group, so "uni00410042" gives -1. "u1F600" gives 0x1F600, "CHU00065" gives
// 65 (decimal), and "uni0000" gives 0, which callers must treat as no character. Eight-digit "U"
// names above 0x7FFFFFFF give -1.
int vkc_resolve_unicodename(const char *name)
{
    const char *rest;
    if (name == NULL || *name == 0) return -1;
    size_t n = strlen(name);
    int p = match_pattern(name, n, &rest);
    if (p < 0) return -1;
    if (strlen(rest) != (size_t) nslist[p].digits) return -1;
    long v = read_digits(rest, nslist[p].digits, nslist[p].hex);
    return v > 0x7FFFFFFF ? -1 : (int) v;
}

// Case-sensitive bisection of vkx_standard_latin_charset; 1 only on an exact match.
int vkc_is_std_charname(const char *name)
{
    if (name == NULL) return 0;
    int lo = 0, hi = vkx_standard_latin_charset_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(name, vkx_standard_latin_charset[mid]);
        if (c == 0) return 1;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return 0;
}

// Registered private names win over patterns, so a name registered to a private code stays there
// even if it reads as "uniXXXX". ".notdef" gives one unit 0. Pattern values up to 0x10FFFF go
// through vkc_char32_to_char16, so units needs room for two. Unresolved names give 0.
int vkc_glyphname2unicodelist(vkc_core *core, const char *name, uint16_t *units)
{
    if (name == NULL) name = ".notdef";
    int code = vkc_privglyphname2unicode(core, name);
    if (code >= 0) {
        units[0] = (uint16_t) code;
        return 1;
    }
    if (strcmp(name, ".notdef") == 0) {
        units[0] = 0;
        return 1;
    }
    int v = vkc_resolve_unicodename(name);
    if (v > 0 && v <= 0x10FFFF) return vkc_char32_to_char16(core, v, units, 0);
    return 0;
}

// Same as the list form, but units[0] is also 0 on failure, so callers can read it as a terminated
// string.
int vkc_glyphname2utf16(vkc_core *core, const char *name, uint16_t *units)
{
    int n = vkc_glyphname2unicodelist(core, name, units);
    if (n == 0) units[0] = 0;
    return n;
}

// Returns the BMP unit, 0 when the name needs a surrogate pair, or -1 when unresolved.
int vkc_glyphname2unicode(vkc_core *core, const char *name)
{
    uint16_t u[2];
    int n = vkc_glyphname2unicodelist(core, name, u);
    if (n == 1) return u[0];
    if (n == 2) return 0;
    return -1;
}

int vkc_glyphname2utf32(vkc_core *core, const char *name)
{
    uint16_t u[2];
    int n = vkc_glyphname2unicodelist(core, name, u);
    if (n == 1) return u[0];
    // Joins the pair: D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
    if (n == 2) return ((u[0] - 0xD800) << 10) + (u[1] - 0xDC00) + 0x10000;
    // Falls back to the bare pattern value, so names the list refuses, such as those above
    // 0x10FFFF or "uni0000", still give their number; only a failed pattern gives -1.
    int v = vkc_resolve_unicodename(name);
    return v >= 0 ? v : -1;
}

// Known names return their BMP code, and names needing a pair return 0. Unresolved names are
// registered with code 0, which normally assigns the next private code, or 0 when the range is
// used up.
int vkc_insert_glyphname(vkc_core *core, const char *name)
{
    uint16_t u[2];
    int n = vkc_glyphname2unicodelist(core, name, u);
    if (n == 1) return u[0];
    if (n == 2) return 0;
    return vkc_register_glyphname(core, name, 0, 0);
}

// An existing name wins, including ".notdef" for control codes. Otherwise "uniXXXX" is registered
// and the table's copy is returned. Codes outside 1..0xFFFF give NULL.
const char *vkc_insert_unicode(vkc_core *core, int code)
{
    const char *name = vkc_unicode2glyphname(core, code);
    if (name != NULL) return name;
    if (vkc_register_glyphname(core, NULL, code, 0) == 0) return NULL;
    return vkc_unicode2glyphname(core, code);
}

/* ------------------------------------------------------------------ */
/* glyph-name resolution                                                */
/* ------------------------------------------------------------------ */

static const char *const variant_endings[] = {"alt",   "fitted",   "inferior", "oldstyle",
                                              "small", "superior", "swash",    "text"};

// Flags 0xF600..0xF8FF as VKC_GNF_PUA, and 0xFB00..0xFB17 and 0x203C..0x2049 as
// VKC_GNF_PRESENTATION.
static int value_flags(int v)
{
    int f = 0;
    if (v >= 0xF600 && v <= 0xF8FF) f |= VKC_GNF_PUA;
    if ((v >= 0xFB00 && v <= 0xFB17) || (v >= 0x203C && v <= 0x2049)) f |= VKC_GNF_PRESENTATION;
    return f;
}

/* Resolves one base name (no "_" and no suffix) into values. */
static int resolve_base(vkc_core *core, const char *base, size_t n, int depth, int *values,
                        int *vflags, int max)
{
    // Bases of 128 bytes or more, empty bases, and calls with no room give no values.
    char buf[128];
    if (n == 0 || n >= sizeof buf || max <= 0) return 0;
    memcpy(buf, base, n);
    buf[n] = 0;

    // A registered name takes precedence over patterns and endings.
    int code = vkc_privglyphname2unicode(core, buf);
    if (code >= 0) {
        values[0] = code;
        vflags[0] = value_flags(code);
        return 1;
    }
    const char *rest;
    // Every pattern name is at least six characters ("u" plus five digits), so shorter bases skip
    // matching.
    int p = n >= 6 ? match_pattern(buf, n, &rest) : -1;
    if (p >= 0) {
        int d = nslist[p].digits, count = 0;
        int groups = (int) strlen(rest) / d;
        // Each group becomes one value, up to max and at most 12 groups: "uni00410042" gives 0x41
        // and 0x42. Values above 0xFFFF are only flagged, not checked against a range.
        for (int g = 0; g < groups && count < max && g < 12; g++) {
            long v = read_digits(rest + g * d, d, nslist[p].hex);
            values[count] = (int) v;
            vflags[count] = VKC_GNF_PATTERN | value_flags((int) v) | (v > 0xFFFF ? VKC_GNF_SURROGATE : 0);
            count++;
        }
        return count;
    }
    // Strips the first matching ending in list order and retries, up to four levels deep:
    // "uni0041small" becomes "uni0041", giving 0x41. The recursive result is returned even if it
    // is VKC_GNF_NOVALUE.
    if (depth < 4) {
        for (size_t e = 0; e < sizeof variant_endings / sizeof variant_endings[0]; e++) {
            size_t el = strlen(variant_endings[e]);
            if (n > el && memcmp(buf + n - el, variant_endings[e], el) == 0)
                return resolve_base(core, buf, n - el, depth + 1, values, vflags, max);
        }
    }
    // An unresolved base still fills one slot, so the name keeps one value per component.
    values[0] = 0;
    vflags[0] = VKC_GNF_NOVALUE;
    return 1;
}

// flags is not used. values and valueflags must hold eight entries.
int vkc_resolve_glyphname(vkc_core *core, const char *name, int flags, int *values,
                          int *valueflags)
{
    (void) flags;
    // NULL, ".notdef", "_" and every name starting with '.' give one zero value. Only ".null" is
    // flagged VKC_GNF_NULL; the rest are flagged VKC_GNF_NOTDEF.
    if (name == NULL || strcmp(name, ".notdef") == 0 || strcmp(name, "_") == 0 || name[0] == '.') {
        values[0] = 0;
        valueflags[0] = (name != NULL && strcmp(name, ".null") == 0) ? VKC_GNF_NULL : VKC_GNF_NOTDEF;
        return 1;
    }
    // Parts are counted as underscores plus one. More than eight only warns; the loop below still
    // fills at most eight slots.
    int parts = 1;
    for (const char *p = name; *p; p++)
        if (*p == '_') parts++;
    if (parts > 8) vkc_warning(core, 1511, name, NULL, NULL, NULL);
    int count = 0;
    const char *p = name;
    // Each '_'-separated component is resolved up to its first '.', and the text after the dot
    // only sets VKC_GNF_SUFFIX. For "f_i.alt", "f" and "i" each give a value flagged
    // VKC_GNF_LIGATURE, and the second is also flagged VKC_GNF_SUFFIX. An empty component, as in
    // "a__b", adds no value.
    while (*p && count < 8) {
        const char *end = strchr(p, '_');
        size_t n = end != NULL ? (size_t) (end - p) : strlen(p);
        const char *dot = (const char *) memchr(p, '.', n);
        size_t bl = dot != NULL ? (size_t) (dot - p) : n;
        int got = resolve_base(core, p, bl, 0, values + count, valueflags + count, 8 - count);
        for (int i = count; i < count + got; i++) {
            if (dot != NULL) valueflags[i] |= VKC_GNF_SUFFIX;
            // Names with more than eight parts get no ligature flag.
            if (parts >= 2 && parts <= 8) valueflags[i] |= VKC_GNF_LIGATURE;
        }
        count += got;
        if (end == NULL) break;
        p = end + 1;
    }
    return count;
}

/* ------------------------------------------------------------------ */
/* character references                                                 */
/* ------------------------------------------------------------------ */

int vkc_is_valid_charref(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
           c == '&' || c == '.' || c == '_';
}

// Case-sensitive bisection of vkc_html_charnames; gives the value, or -1 when the name is not
// there.
static int html_lookup(const char *name)
{
    int lo = 0, hi = vkc_html_charnames_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(name, vkc_html_charnames[mid].name);
        if (c == 0) return vkc_html_charnames[mid].value;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

/* Number of a numeric reference: decimal, or hexadecimal after x, X or 0x. */
static int parse_refnumber(const char *s, long *out)
{
    int hex = 0;
    if (s[0] == 'x' || s[0] == 'X') {
        hex = 1;
        s++;
    } else if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        hex = 1;
        s += 2;
    }
    if (*s == 0) return 0;
    long v = 0;
    for (; *s; s++) {
        int c = (unsigned char) *s;
        if (hex ? !is_hexdigit(c) : !(c >= '0' && c <= '9')) return 0;
        v = v * (hex ? 16 : 10) + (hex ? hexval(c) : c - '0');
        if (v > 0x7FFFFFFF) return 0;
    }
    *out = v;
    return 1;
}

// Hex byte code: leading zeros are allowed, but the value must stay at or below 0xFF, and an empty
// string is refused.
static int hexcode(const char *s, long *out)
{
    if (*s == 0) return 0;
    long v = 0;
    for (; *s; s++) {
        if (!is_hexdigit((unsigned char) *s)) return 0;
        v = v * 16 + hexval((unsigned char) *s);
        if (v > 0xFF) return 0;
    }
    *out = v;
    return 1;
}

// With length > 0, text holds the whole reference and the first and last units ('&' and ';') are
// dropped: "&amp;" has count 5 and gives body "amp". With length 0, text is a NUL-terminated body.
// informat 2 reads 16-bit units and keeps their low bytes.
int vkc_charref2unicodelist(vkc_core *core, const char *text, int length, int informat,
                            int outkind, vkc_char_callback *callbacks, uint16_t *units,
                            int single, int raise)
{
    char body[64], shown[160];
    int n, err = 0;

    /* the body: without ampersand and semicolon, low bytes of units */
    int step = informat == 2 ? 2 : 1;
    int count = length > 0 ? length / step : (int) strlen(text);
    int from = length > 0 ? 1 : 0, to = length > 0 ? count - 1 : count;
    n = to - from;
    {
        // Builds the copy shown in error messages, with 16-bit units reduced to their low bytes;
        // it is masked as "****" when text is secret.
        size_t k = 0;
        for (int i = 0; i < count && k + 1 < sizeof shown; i++)
            shown[k++] = text[i * step + (step == 2 ? 0 : 0)];
        shown[k] = 0;
        if (step == 2)
            for (int i = 0; i < count && i + 1 < (int) sizeof shown; i++) {
                uint16_t u;
                memcpy(&u, text + 2 * i, 2);
                shown[i] = (char) (u & 0xFF);
            }
        if (vkc_text_is_secret()) snprintf(shown, sizeof shown, "****");
    }
    // A body over 63 characters, or negative because length is 1, sets 1520. body is then left
    // unset, which is why each test below checks err before body[0].
    if (n > 63 || n < 0) {
        err = 1520;
    } else {
        for (int i = 0; i < n; i++) {
            if (step == 2) {
                uint16_t u;
                memcpy(&u, text + 2 * (from + i), 2);
                body[i] = (char) (u & 0xFF);
            } else {
                body[i] = text[from + i];
            }
        }
        body[n] = 0;
    }

    int result = 0;
    // Numeric form "#65" or "#x41". Surrogates are refused only when outkind is 5. Values above
    // 0x10FFFF return 0 at once, without the policy handling below.
    if (err == 0 && body[0] == '#') {
        long v;
        if (!parse_refnumber(body + 1, &v) || (outkind == 5 && v >= 0xD800 && v <= 0xDFFF))
            err = 1521;
        else if (v > 0x10FFFF)
            return 0;
        else
            result = vkc_char32_to_char16(core, (int) v, units, 0);
    } else if (err == 0 && body[0] == '.') {
        if (!vkc_text_is_secret() && vkc_logg_is_enabled(core, 5, VKC_LC_CONVERT))
            vkc_logg(core, "\t\t\tfont-specific charref: \"%s\"\n", body);
        // The ".#hh" form passes a byte code to callbacks->code. A result of -1 sets 1526; any
        // other value below 1 sets err -1, which reaches the policy handling without a message.
        if (body[1] == '#') {
            long code;
            if (callbacks == NULL || callbacks->code == NULL || !hexcode(body + 2, &code)) {
                err = 1526;
            } else {
                int v = callbacks->code(callbacks->opaque, (int) code);
                if (v == -1)
                    err = 1526;
                else if (v < 1)
                    err = -1;
                else {
                    if (!vkc_text_is_secret() && vkc_logg_is_enabled(core, 5, VKC_LC_CONVERT))
                        vkc_logg(core, "\t\t\tU+%04X\n", v);
                    result = vkc_char32_to_char16(core, v, units, 0);
                }
            }
        } else {
            // The ".name" form asks callbacks->glyphname first, then general glyph-name
            // resolution. No units, or a unit of 0, sets 1524; a surrogate pair when single is set
            // sets 1525.
            int v = (callbacks != NULL && callbacks->glyphname != NULL)
                        ? callbacks->glyphname(callbacks->opaque, body + 1)
                        : 0;
            if (v > 0) {
                if (!vkc_text_is_secret() && vkc_logg_is_enabled(core, 5, VKC_LC_CONVERT))
                    vkc_logg(core, "\t\t\tU+%04X (font-specific)\n", v);
                result = vkc_char32_to_char16(core, v, units, 0);
            } else {
                int k = vkc_glyphname2utf16(core, body + 1, units);
                if (k == 0 || (k == 1 && units[0] == 0))
                    err = 1524;
                else if (k == 2 && single)
                    err = 1525;
                else {
                    if (!vkc_text_is_secret() && vkc_logg_is_enabled(core, 5, VKC_LC_CONVERT))
                        vkc_logg(core, "\t\t\tU+%04X (general)\n", units[0]);
                    result = k;
                }
            }
        }
    } else if (err == 0) {
        // Any other body is looked up as an HTML name and stored as one unit.
        int v = html_lookup(body);
        if (v < 0)
            err = 1522;
        else {
            units[0] = (uint16_t) v;
            result = 1;
        }
    }
    if (err == 0) return result;

    // Error policy. REPLACE counts the error and writes callbacks->replacement as the one unit,
    // with no message. Without callbacks the policy is 0.
    int policy = callbacks != NULL ? callbacks->policy : 0;
    if (policy == VKC_POLICY_REPLACE) {
        callbacks->replaced++;
        units[0] = (uint16_t) callbacks->replacement;
        return 1;
    }
    // Only positive codes set a message, so err -1 stays silent.
    if (err > 0) vkc_set_errmsg(core, err, shown, NULL, NULL, NULL);
    if (policy == VKC_POLICY_ERROR) {
        // Under the ERROR policy, raise rethrows after a positive code; otherwise the result is
        // -1.
        if (raise && err > 0) vkc_rethrow(core);
        return -1;
    }
    // Any other policy counts the error as replaced and returns 0 with units[0] cleared.
    if (callbacks != NULL) callbacks->replaced++;
    units[0] = 0;
    return 0;
}

// Returns the byte length of a newly allocated UTF-8 string in *result, which the caller frees, or
// 0 with *result NULL. For "a&lt;b" at position 1, the ';' lies 3 on, span is 4, the body "lt"
// gives '<', the result is 1, and *position becomes 4, the index of the ';'.
int vkc_resolve_charref(vkc_core *core, const char *text, int *position, int length,
                        char **result)
{
    int pos = *position;
    *result = NULL;
    if (pos >= length || text[pos] != '&') return 0;
    // Only the part before length is searched, so a ';' past it is not found.
    const char *semi = (const char *) memchr(text + pos, ';', (size_t) (length - pos));
    if (semi == NULL) return 0;
    int span = (int) (semi - (text + pos)) + 1;
    uint16_t units[4];
    // Runs without callbacks, not single and not raising, so unresolved references yield n <= 0
    // here.
    int n = vkc_charref2unicodelist(core, text + pos, span, 1, 3, NULL, units, 0, 0);
    if (n <= 0) return 0;
    char *out = (char *) vkc_malloc(core, 8, "zorv_vkc_resolve_charref");
    const uint16_t *s = units;
    uint8_t *t = (uint8_t *) out;
    // The buffer leaves one byte for the terminator; two UTF-16 units need at most four UTF-8
    // bytes.
    if (vkc_convertUTF16toUTF8(&s, units + n, &t, (uint8_t *) out + 7) != VKC_UTF_OK) {
        vkc_free(core, out);
        return 0;
    }
    *t = 0;
    *result = out;
    *position = pos + span - 1;
    return (int) ((char *) t - out);
}

/* ------------------------------------------------------------------ */
/* unichar option values                                                */
/* ------------------------------------------------------------------ */

static int parse_number_text(const char *s, long *out)
{
    int hex = 0;
    if (s[0] == '<') {
        size_t n = strlen(s);
        if (n < 3 || s[n - 1] != '>') return 0;
        long v = 0;
        for (size_t i = 1; i + 1 < n; i++) {
            if (!is_hexdigit((unsigned char) s[i])) return 0;
            v = v * 16 + hexval((unsigned char) s[i]);
            if (v > 0x7FFFFFFF) return 0;
        }
        *out = v;
        return 1;
    }
    if (s[0] == 'x' || s[0] == 'X') {
        hex = 1;
        s++;
    } else if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        hex = 1;
        s += 2;
    }
    if (*s == 0) return 0;
    long v = 0;
    for (; *s; s++) {
        int c = (unsigned char) *s;
        if (hex ? !is_hexdigit(c) : !(c >= '0' && c <= '9')) return 0;
        v = v * (hex ? 16 : 10) + (hex ? hexval(c) : c - '0');
        if (v > 0x7FFFFFFF) return 0;
    }
    *out = v;
    return 1;
}

// Walks a table ended by a NULL word. Without exact, ASCII letters fold to lowercase on both
// sides. A match needs both strings to end together, so prefixes never match.
static int kw_find(const char *word, const vkc_keylist *table, int exact)
{
    for (; table->word != NULL; table++) {
        const char *a = word, *b = table->word;
        for (;; a++, b++) {
            int ca = (unsigned char) *a, cb = (unsigned char) *b;
            if (!exact) {
                if (ca >= 'A' && ca <= 'Z') ca += 32;
                if (cb >= 'A' && cb <= 'Z') cb += 32;
            }
            if (ca != cb) break;
            if (ca == 0) return table->code;
        }
    }
    return VKC_NO_KEYCODE;
}

// Tries, in order: a single byte, keywords, "U+hex", a number, one UTF-8 character, then a
// reference body. A single "5" gives 0x35, not 5. With utf8api, single bytes from 0x7F up are
// errors.
int vkc_string2unicode(vkc_core *core, const char *text, int flags, vkc_char_callback *callbacks,
                       const vkc_keylist *keywords)
{
    size_t n = strlen(text);
    if (n == 1) {
        int b = (unsigned char) text[0];
        if (core->utf8api && b >= 0x7F) {
            vkc_set_illegal_utf8_errmsg(core, text, text, text + 1);
            return -1;
        }
        return b;
    }
    if (keywords != NULL) {
        // Flag bit 0x80 asks for case-exact keyword matching.
        int code = kw_find(text, keywords, (flags & 0x80) != 0);
        if (code != VKC_NO_KEYCODE) return code;
    }
    long v;
    // "U+1F600" gives 0x1F600. Stopping once v exceeds 0x7FFFFFF keeps the next shift in range. A
    // missing or bad digit reports 1512 with the whole text.
    int isu = (text[0] == 'U' || text[0] == 'u') && text[1] == '+';
    int num = 0;
    if (isu) {
        const char *h = text + 2;
        num = *h != 0;
        v = 0;
        for (; *h && num; h++) {
            if (!is_hexdigit((unsigned char) *h) || v > 0x7FFFFFF)
                num = 0;
            else
                v = v * 16 + hexval((unsigned char) *h);
        }
        if (!num) {
            vkc_set_errmsg(core, 1512, text, NULL, NULL, NULL);
            return -1;
        }
    } else {
        num = parse_number_text(text, &v);
    }
    if (num) {
        // Accepts values below 0x110000 outside the surrogates. "0x110000" reports 1512 with
        // "110000".
        if (v < 0x110000 && !(v >= 0xD800 && v <= 0xDFFF)) return (int) v;
        char buf[16];
        snprintf(buf, sizeof buf, "%04lX", v);
        vkc_set_errmsg(core, 1512, buf, NULL, NULL, NULL);
        return -1;
    }

    /* UTF-8 text of exactly one character, else a reference body */
    int fmt = VKC_TF_UTF32;
    char *out = NULL;
    int outlen = 0;
    if (vkc_convert_string(core, VKC_TF_UTF8, 0, NULL, NULL, text, (int) n, &fmt, NULL, &out,
                           &outlen, 0, 0) != 0)
        return -1;
    int cp = -2;
    // Only exactly four UTF-32 bytes, one character, count: two-byte UTF-8 "é" gives 0xE9. Longer
    // text falls through to the reference step.
    if (outlen == 4) {
        uint32_t u;
        memcpy(&u, out, 4);
        cp = (int) u;
    }
    vkc_free(core, out);
    if (cp >= 0) return cp;

    vkc_char_callback rec;
    // Without callbacks, a local record with the ERROR policy makes failures return -1; raise is
    // 0, so nothing is rethrown.
    if (callbacks == NULL) {
        vkc_init_char_callback(&rec);
        rec.policy = VKC_POLICY_ERROR;
        callbacks = &rec;
    }
    uint16_t units[4];
    // The text is taken as a bare body (length 0): "amp" gives 0x26 and "#x41" gives 0x41.
    int k = vkc_charref2unicodelist(core, text, 0, 1, 3, callbacks, units, 1, 0);
    if (k <= 0) return -1;
    if (k == 2) return ((units[0] - 0xD800) << 10) + (units[1] - 0xDC00) + 0x10000;
    return units[0];
}

/* ------------------------------------------------------------------ */
/* table lookups                                                        */
/* ------------------------------------------------------------------ */

const char *vkc_code2glyphname(int code, const vkc_glyph_entry *entries, int count)
{
    // entries must be sorted by code; the earliest equal entry is returned.
    int i = lower_by_code(entries, count, code);
    return i < count && entries[i].code == code ? entries[i].name : NULL;
}

// entries must be sorted by strcmp on the name; gives -1 for NULL or no match.
int vkc_glyphname2code(const char *name, const vkc_glyph_entry *entries, int count)
{
    if (name == NULL) return -1;
    int i = lower_by_name(entries, count, name);
    return i < count && strcmp(entries[i].name, name) == 0 ? entries[i].code : -1;
}

// Returns the table's own pointer for an equal name, or NULL.
const char *vkc_glyphname2glyphname(const char *name, const vkc_glyph_entry *entries, int count)
{
    if (name == NULL) return NULL;
    int i = lower_by_name(entries, count, name);
    return i < count && strcmp(entries[i].name, name) == 0 ? entries[i].name : NULL;
}

// Collects the codes of every entry with this name, in table order; at most eight, so codes needs
// room for eight.
int vkc_glyphname2codelist(const char *name, const vkc_glyph_entry *entries, int count, int *codes)
{
    if (name == NULL) return 0;
    int n = 0;
    for (int i = lower_by_name(entries, count, name);
         i < count && n < 8 && strcmp(entries[i].name, name) == 0; i++)
        codes[n++] = entries[i].code;
    return n;
}

// First index whose code is >= code, as lower_by_code but over code pairs.
static int lower_pair(const vkc_code_pair *p, int n, int code)
{
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (p[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The sign of maximum picks the overflow rule. If positive, error 1510 is raised when more values
// exist than fit; if negative, the list is cut silently at -maximum; 0 returns 0 with no error.
int vkc_code2codelist(vkc_core *core, int code, const vkc_code_pair *pairs, int count, int *values,
                      int maximum)
{
    int limit = maximum < 0 ? -maximum : maximum;
    int n = 0;
    for (int i = lower_pair(pairs, count, code); i < count && pairs[i].code == code; i++) {
        if (n >= limit) {
            if (maximum > 0) vkc_error(core, 1510, "vkx_chartabs", "205", NULL, NULL);
            break;
        }
        values[n++] = pairs[i].value;
    }
    return n;
}

// Exact bisection over pairs sorted by code; gives -1 when code is absent.
int vkc_unicode2unicode(int code, const vkc_code_pair32 *pairs, int count)
{
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (pairs[mid].code == code) return pairs[mid].value;
        if (pairs[mid].code < code)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// ranges must be sorted by start; finds the last range starting at or before code. With starts {0,
// 0x80, 0x100}, code 0x90 takes the type of the 0x80 range, but with exact it gives -2. A code
// below the first start, or an empty table, also gives -2.
int vkc_code2charclasstype(int code, int exact, const vkc_charclass_range *ranges, int count)
{
    int lo = 0, hi = count - 1, found = -1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (ranges[mid].start <= code) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (found < 0) return -2;
    if (exact && ranges[found].start != code) return -2;
    return ranges[found].type;
}

int vkc_get_vertical_variant(vkc_core *core, int code)
{
    int v;
    // A limit of -1 takes the first value silently; codes without an entry come back unchanged.
    if (vkc_code2codelist(core, code, vkc_cjk_vertical_forms, vkc_cjk_vertical_forms_count, &v, -1) == 1)
        return v;
    return code;
}

int vkc_get_approximate_uvlist(vkc_core *core, int code, int *values)
{
    // Returns up to eight values, truncated silently; 0 when code has no entry. values needs room
    // for eight.
    return vkc_code2codelist(core, code, vkc_approximate_unicodes, vkc_approximate_unicodes_count,
                             values, -8);
}

// Passes code through as its only value. The flags from value_flags are ORed into *flags, which is
// not cleared first.
int vkc_resolve_ligatures(vkc_core *core, int code, const void *unused, int *values, int *flags)
{
    (void) core;
    (void) unused;
    values[0] = code;
    if (flags != NULL) *flags |= value_flags(code);
    return 1;
}

const char *vkc_get_notdef_glyphname(void)
{
    return ".notdef";
}

int vkc_is_linebreaking_relchar(int c, int breaks)
{
    // NBSP, 0x200C..0x200F and 0x202A..0x202F always count. Controls 0x09..0x0D, NEL, SHY and the
    // line and paragraph separators count only as breaks says.
    if (c == 0xA0 || (c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202F)) return 1;
    if ((c >= 0x9 && c <= 0xD) || c == 0x85 || c == 0xAD || c == 0x2028 || c == 0x2029) return breaks;
    return 0;
}

int vkc_is_hybrid_linebreaking_relchar(int c)
{
    // Only ZWJ counts.
    return c == 0x200D;
}

/* ------------------------------------------------------------------ */
/* glyph lists of this build: reduced to .notdef                        */
/* ------------------------------------------------------------------ */

int vkc_adobe2unicode(const char *) { return -1; }
// Like the line above, each of these answers none for every input: -1, 0 units or NULL.
int vkc_zadb2unicode(const char *) { return -1; }
int vkc_utf32pua2unicode(int) { return -1; }
int vkc_glyphname2altunicode(const char *) { return -1; }
int vkc_get_typosimilar_unicode(int) { return -1; }
int vkc_newadobe2unicodelist(const char *, uint16_t *) { return 0; }
const char *vkc_unicode2zadb(int) { return NULL; }
const char *vkc_unicode2newadobe(int) { return NULL; }
const char *vkc_get_newadobe_glyphname(int) { return NULL; }
const char *vkc_glyphname2builtinglyphname(const char *) { return NULL; }

const char *vkc_unicode2adobe(int code)
{
    // Uses the same control ranges as the fallback in vkc_unicode2glyphname; every other code
    // gives NULL.
    if ((code >= 0 && code <= 0x1F) || (code >= 0x7F && code <= 0x9F)) return ".notdef";
    return NULL;
}
