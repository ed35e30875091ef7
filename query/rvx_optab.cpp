/* The operator table of page content (op_table: one row per operator,
 * indexed by token code, with argument signature, allowed states, next
 * state, paint kind and description), the lookup of operator words, and the
 * content parser's message table rvt_errors (slot 3).  Calls the core. */
#include <string.h>

#include "vkc.h"
#include "rvx.h"

#define VKC_UNIT "rvx_optab"

/* Rows are sorted by operator word (byte order), so that a word is found
 * by binary search; the row index is the token code. */
const rvt_op_entry op_table[RVT_NOPS] = {
    {"\"", "_quot2", 15, RVT_S_TEXT, 0, RVT_PAINT_TEXT, "move to next line; show text; set spacing"},
    {"'", "_quot1", 6, RVT_S_TEXT, 0, RVT_PAINT_TEXT, "move to next line and show text"},
    {"B", "B", 0, RVT_S_PATH | RVT_S_CLIP, RVT_S_PAGE, RVT_PAINT_FILLSTROKE, "fill and stroke path"},
    {"B*", "B_star", 0, RVT_S_PATH | RVT_S_CLIP, RVT_S_PAGE, RVT_PAINT_FILLSTROKE, "fill and stroke path (even/odd)"},
    {"BDC", "BDC", 13, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "begin marked-content sequence"},
    {"BI", "BI", 0, RVT_S_PAGE, 0, RVT_PAINT_NONE, "begin in-line image"},
    {"BMC", "BMC", 12, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "begin marked-content sequence"},
    {"BT", "BT", 0, RVT_S_PAGE, RVT_S_TEXT, RVT_PAINT_NONE, "begin text object"},
    {"BX", "BX", 0, RVT_S_PAGE | RVT_S_TEXT | RVT_S_PATH | RVT_S_CLIP, 0, RVT_PAINT_NONE, "begin compatibility section"},
    {"CS", "CS", 7, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_STROKECOLOR, "set color space (stroking)"},
    {"DP", "DP", 13, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "designate marked-content point"},
    {"Do", "Do", 11, RVT_S_PAGE, 0, RVT_PAINT_NONE, "display XObject"},
    {"EI", "EI", 0, 0, 0, RVT_PAINT_NONE, "end in-line image"},
    {"EMC", "EMC", 0, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "end marked-content sequence"},
    {"ET", "ET", 0, RVT_S_TEXT, RVT_S_PAGE, RVT_PAINT_NONE, "end text object"},
    {"EX", "EX", 0, RVT_S_PAGE | RVT_S_TEXT | RVT_S_PATH | RVT_S_CLIP, 0, RVT_PAINT_NONE, "end compatibility section"},
    {"F", "F", 0, RVT_S_PATH | RVT_S_CLIP, RVT_S_PAGE, RVT_PAINT_FILL, "fill path"},
    {"G", "G", 1, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_STROKECOLOR, "set gray (stroking)"},
    {"ID", "ID", 0, 0, 0, RVT_PAINT_NONE, "begin in-line image data"},
    {"J", "J", 1, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set line cap style"},
    {"K", "K", 4, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_STROKECOLOR, "set cmyk (stroking)"},
    {"M", "M", 1, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set miter limit"},
    {"MP", "MP", 12, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "designate marked-content point"},
    {"Q", "Q", 0, RVT_S_PAGE, 0, RVT_PAINT_NONE, "restore graphics state"},
    {"RG", "RG", 3, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_STROKECOLOR, "set rgb (stroking)"},
    {"S", "S", 0, RVT_S_PATH | RVT_S_CLIP, RVT_S_PAGE, RVT_PAINT_STROKE, "stroke path"},
    {"SC", "SC", 18, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_STROKECOLOR, "set color (stroking)"},
    {"SCN", "SCN", 19, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_STROKECOLOR, "set special color (stroking)"},
    {"T*", "T_star", 0, RVT_S_TEXT, 0, RVT_PAINT_NONE, "move to next line"},
    {"TD", "TD", 2, RVT_S_TEXT, 0, RVT_PAINT_NONE, "move to next line & set leading"},
    {"TJ", "TJ", 17, RVT_S_TEXT, 0, RVT_PAINT_TEXT, "show text strings"},
    {"TL", "TL", 1, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set text leading"},
    {"Tc", "Tc", 1, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set character spacing"},
    {"Td", "Td", 2, RVT_S_TEXT, 0, RVT_PAINT_NONE, "move to next line"},
    {"Tf", "Tf", 16, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set text font and size"},
    {"Tj", "Tj", 6, RVT_S_TEXT, 0, RVT_PAINT_TEXT, "show text string"},
    {"Tm", "Tm", 5, RVT_S_TEXT, 0, RVT_PAINT_NONE, "set text and line matrix"},
    {"Tr", "Tr", 1, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set text rendering mode"},
    {"Ts", "Ts", 1, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set text rise"},
    {"Tw", "Tw", 1, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set word spacing"},
    {"Tz", "Tz", 1, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set horizontal scaling"},
    {"W", "W", 0, RVT_S_PATH, RVT_S_CLIP, RVT_PAINT_NONE, "set clipping region"},
    {"W*", "W_star", 0, RVT_S_PATH, RVT_S_CLIP, RVT_PAINT_NONE, "set clipping region (even/odd)"},
    {"b", "b", 0, RVT_S_PATH | RVT_S_CLIP, RVT_S_PAGE, RVT_PAINT_FILLSTROKE, "close, fill, stroke"},
    {"b*", "b_star", 0, RVT_S_PATH | RVT_S_CLIP, RVT_S_PAGE, RVT_PAINT_FILLSTROKE, "close, fill, stroke (even/odd)"},
    {"c", "c", 5, RVT_S_PATH, 0, RVT_PAINT_NONE, "curveto"},
    {"cm", "cm", 5, RVT_S_PAGE, 0, RVT_PAINT_NONE, "concatenate matrix to CTM"},
    {"cs", "cs", 7, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_FILLCOLOR, "set color space (nonstroking)"},
    {"d", "d", 14, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set line dash pattern"},
    {"d0", "d0", 2, RVT_S_PAGE, 0, RVT_PAINT_NONE, "Type 3 font operator"},
    {"d1", "d1", 5, RVT_S_PAGE, 0, RVT_PAINT_NONE, "Type 3 font operator"},
    {"f", "f", 0, RVT_S_PATH | RVT_S_CLIP, RVT_S_PAGE, RVT_PAINT_FILL, "fill path"},
    {"f*", "f_star", 0, RVT_S_PATH | RVT_S_CLIP, RVT_S_PAGE, RVT_PAINT_FILL, "fill path (even/odd)"},
    {"false", "false", 0, 0, 0, RVT_PAINT_NONE, ""},
    {"g", "g", 1, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_FILLCOLOR, "set gray (nonstroking)"},
    {"gs", "gs", 9, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set extended gstate"},
    {"h", "h", 0, RVT_S_PATH, 0, RVT_PAINT_NONE, "close current subpath"},
    {"i", "i", 1, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set flatness tolerance"},
    {"j", "j", 1, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set line join style"},
    {"k", "k", 4, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_FILLCOLOR, "set cmyk (nonstroking)"},
    {"l", "l", 2, RVT_S_PATH, 0, RVT_PAINT_NONE, "lineto"},
    {"m", "m", 2, RVT_S_PAGE | RVT_S_PATH, RVT_S_PATH, RVT_PAINT_NONE, "moveto"},
    {"n", "n", 0, RVT_S_PAGE | RVT_S_PATH | RVT_S_CLIP, RVT_S_PAGE, RVT_PAINT_NONE, "end current path"},
    {"null", "null", 0, 0, 0, RVT_PAINT_NONE, ""},
    {"q", "q", 0, RVT_S_PAGE, 0, RVT_PAINT_NONE, "save graphics state"},
    {"re", "re", 4, RVT_S_PAGE | RVT_S_PATH, RVT_S_PATH, RVT_PAINT_NONE, "rectangle"},
    {"rg", "rg", 3, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_FILLCOLOR, "set rgb (nonstroking)"},
    {"ri", "ri", 8, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_NONE, "set rendering intent"},
    {"s", "s", 0, RVT_S_PATH | RVT_S_CLIP, RVT_S_PAGE, RVT_PAINT_STROKE, "close and stroke path"},
    {"sc", "sc", 18, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_FILLCOLOR, "set color (nonstroking)"},
    {"scn", "scn", 19, RVT_S_PAGE | RVT_S_TEXT, 0, RVT_PAINT_FILLCOLOR, "set special color (nonstroking)"},
    {"sh", "sh", 10, RVT_S_PAGE, 0, RVT_PAINT_NONE, "paint shading"},
    {"true", "true", 0, 0, 0, RVT_PAINT_NONE, ""},
    {"v", "v", 4, RVT_S_PATH, 0, RVT_PAINT_NONE, "curveto"},
    {"w", "w", 1, RVT_S_PAGE | RVT_S_TEXT | RVT_S_PATH | RVT_S_CLIP, 0, RVT_PAINT_NONE, "set line width"},
    {"y", "y", 4, RVT_S_PATH, 0, RVT_PAINT_NONE, "curveto"},
};

// Rows are the message number with its text and, first, a count that matches the highest $
// parameter the text uses: 6000 takes $1 and $2, so 2; 6300 takes none, so 0. Message 6350 is the
// warning rvt_res_table_goto raises with the resource name as $1. In the rows that report a place
// in the content, $1 and $2 are the object and offset, and $3 is the offending token, character,
// operator or computed item.
static const vkc_error_info rvt_error_rows[] = {
    {2, 6000, "Too many color components ($1 components, max. supported $2)"},
    {0, 6300, "Page contains an unsupported filter"},
    {1, 6350, "Requested resource '$1' not found"},
    {1, 6360, "Internal XObject nesting limit ($1) reached; truncating page"},
    {3, 6400, "Illegal token '$3' (obj $1, offset $2)"},
    {2, 6402, "Unexpected end of stream (obj $1, offset $2)"},
    {3, 6404, "Illegal character '$3' (obj $1, offset $2)"},
    {3, 6420, "Illegal character $3 in hex string (obj $1, offset $2)"},
    {3, 6500, "Illegal number of arguments for operator '$3' (obj $1, offset $2)"},
    {0, 6508, "Unmatched restore operator"},
    {2, 6510, "Integer value expected (obj $1, offset $2)"},
    {2, 6512, "Numeric value expected (obj $1, offset $2)"},
    {2, 6514, "Boolean value expected (obj $1, offset $2)"},
    {2, 6516, "Name object expected (obj $1, offset $2)"},
    {2, 6518, "String object expected (obj $1, offset $2)"},
    {2, 6520, "Name or string object expected (obj $1, offset $2)"},
    {2, 6522, "Token '[' expected (obj $1, offset $2)"},
    {2, 6524, "Token ']' expected (obj $1, offset $2)"},
    {0, 6526, "Missing restore operator at end of content stream"},
    {2, 6530, "Token 'ID' expected (obj $1, offset $2)"},
    {2, 6532, "Invalid filter name encountered (obj $1, offset $2)"},
    {3, 6534, "Integer overflow while computing '$3' (obj $1, offset $2)"},
};

// The row count is taken from the array itself, so a row added to or removed from rvt_error_rows
// needs no other change here.
const vkc_error_block rvt_errors = {(int) (sizeof rvt_error_rows / sizeof rvt_error_rows[0]),
                                    rvt_error_rows};

// Must run before the core is asked for the text of any number in 6000-6534 that this parser
// raises, since the texts live only in rvt_errors.
void rvt_register_errtab(vkc_core *core)
{
    // Puts the block in slot 3 of the core's error tables, the slot RVT_ERRSLOT names; another
    // unit registering into the same slot would take its place.
    vkc_register_errtab(core, RVT_ERRSLOT, &rvt_errors);
}

/* Operator words are at most five bytes long ("false"); longer words and
 * words outside the table are no operators. */
int rvt_op_lookup(const char *word, size_t n)
{
    // The longest row word is five bytes ("false"), so an empty word or one of six or more bytes
    // cannot match any row and is rejected before the search.
    if (n == 0 || n > 5) return RVT_T_ILLEGAL;
    // Binary search over op_table; it depends on the rows staying sorted by byte order, uppercase
    // before lowercase and the two quote characters first. A row added out of order makes some
    // words unfindable and also shifts the token codes defined in rvx.h.
    int lo = 0, hi = RVT_NOPS - 1;
    while (lo <= hi) {
        // lo and hi stay between 0 and 75, so the midpoint sum cannot overflow.
        int mid = (lo + hi) / 2;
        const char *w = op_table[mid].word;
        size_t wl = strlen(w);
        // The word is not NUL-terminated, so only the shorter of the two lengths is compared.
        int c = memcmp(word, w, n < wl ? n : wl);
        // On equal leading bytes, the shorter word sorts first. This is the order the table keeps
        // for "B" < "B*" < "BDC" and "d" < "d0" < "d1". Example: "BD" (n 2) against "BDC" gives 0
        // over two bytes, then n < 3 gives -1, so the search moves left and ends without a match.
        if (c == 0) c = n < wl ? -1 : n > wl ? 1 : 0;
        // The row index is the token code. For example, "Tf" is found at row 34, which is
        // RVT_OP_Tf. The keywords "true", "false" and "null" also have rows, with no allowed
        // states, so they too come back as codes below RVT_NOPS; "false" is 53.
        if (c == 0) return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    // RVT_T_ILLEGAL is 76, one past the last row, so no operator code can be mistaken for it.
    return RVT_T_ILLEGAL;
}

// Both numeric token kinds count, so a test with this function takes an integer wherever a real is
// allowed.
int rvt_isnumber(int token)
{
    return token == RVT_T_INT || token == RVT_T_REAL;
}

// These are the two token kinds that message 6520, "Name or string object expected", asks for.
int rvt_isnamstr(int token)
{
    return token == RVT_T_STRING || token == RVT_T_NAME;
}
