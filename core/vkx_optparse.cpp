/* Option lists: the parser of option-list text against a definition table,
 * the conversion and checking of each value by its type, the retrieval of
 * parsed values and the masked rendering of lists that carry secrets.
 * Owns the parsed lists (temporary memory of the API call).  Calls the
 * spine, keyword tables (vkx_contain), string utilities (vkx_string), bit
 * arrays (vkx_util), logging (vkx_logg), geometry, names and file names. */
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vkc.h"

#define VKC_UNIT "vkx_optparse"

// Byte size of one stored value for each type code, indexed like opttype_names. convert_items
// allocates count times this size for an entry's values, and vkc_get_optvalues copies the same
// number of bytes into a caller's buffer, so an entry here must match the C type that the
// converters write for that type.
const int vkc_typesizes[VKC_OT_COUNT] = {
    4, 8, 4, 4, 4, 8, 8, 4, 16, 4,                               /* 0-9 */
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4 /* 10-30 */
};

// Type names indexed by type code. They appear in the parser's log lines and as the third message
// parameter of error 1434. vkc_get_handletype returns names only from the handle range, and
// vkc_get_opttype_name returns them for any code in [0, VKC_OT_COUNT).
static const char *const opttype_names[VKC_OT_COUNT] = {
    "boolean", "string", "keyword", "integer", "float", "double", "scalar", "unichar",
    "polyline", "", "3D", "3D view", "action", "asset", "QEV document", "folder", "font",
    "graphics", "gstate", "ICC profile", "image", "layer", "QEV page", "path", "pattern",
    "TUMO container", "shading", "string", "table", "template", "Lumbra"};

/* What secret values look like wherever a list or value is shown. */
static const char secret_mask[] = "****";

/* Separators of the list syntax; the value splitter uses the same set with
 * or without the equals sign. */
static const char item_separators[] = " \f\n\r\t\v";
// Chosen in vkc_parse_optval for rows flagged VKC_OPT_EQUALSEP, so an '=' between items splits
// them as a blank would.
static const char item_separators_eq[] = " \f\n\r\t\v=";

/* Room for the percent and relative marks of one option. */
#define OPT_MAXMARKS 256

// The same bytes as item_separators, plus '='. A name therefore ends at '=' as at a blank, so
// "width=10" and "width 10" read alike, and the separators skipped after a name may include the
// '='.
static int is_sep(unsigned char c)
{
    return c == ' ' || c == '=' || (c >= 0x09 && c <= 0x0D);
}

// Folds ASCII capitals only; bytes of 128 and above compare exactly, so name matching never
// depends on the locale.
static int fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

/* Case-insensitive comparison of n bytes of a with the NUL-terminated b:
 * equal in length and in bytes after folding A-Z. */
static int name_equals(const char *a, size_t n, const char *b)
{
    size_t i;
    for (i = 0; i < n; i++) {
        if (b[i] == 0 || fold((unsigned char) a[i]) != fold((unsigned char) b[i])) return 0;
    }
    // A b that ended inside the first n bytes already failed in the loop; this rejects a b longer
    // than n, so "widthx" does not match the row "width".
    return b[n] == 0;
}

// Compares only when n is at least the prefix length, so it never reads past the n bytes it was
// given: has_prefix_ci("no", 2, "nono") is 0.
static int has_prefix_ci(const char *s, size_t n, const char *prefix)
{
    size_t k = strlen(prefix);
    if (n < k) return 0;
    for (size_t i = 0; i < k; i++)
        if (fold((unsigned char) s[i]) != fold((unsigned char) prefix[i])) return 0;
    return 1;
}

// Treats every type code between the two handle constants as a handle, so the handle types must
// stay contiguous in the type numbering.
static int is_handle_type(int type)
{
    return type >= VKC_OT_3DHANDLE && type <= VKC_OT_LUMBRAHANDLE;
}

static int is_secret(const vkc_optdef *def)
{
    return (def->flags & VKC_OPT_SECRET) != 0;
}

// Declared ahead because shown_log and may_spill need it, and its body needs find_row, which is
// defined further down.
static int mentions_secret(const vkc_optdef *table, const char *text, size_t len);

/* Whether the value text[0, n) of a secret string row is one of the row's
 * keywords, which are no secret ("timestamp=none"). */
static int is_open_value(const vkc_optdef *def, const char *text, size_t n)
{
    // A value of 32 bytes or more, or an empty one, never counts as a keyword here, so it stays
    // masked as a secret.
    char word[32];
    if (def->type != VKC_OT_STRING || def->keylist == NULL || n == 0 || n >= sizeof word) return 0;
    memcpy(word, text, n);
    word[n] = 0;
    int code = (def->flags & VKC_OPT_CASESENSITIVE) ? vkc_get_keycode(word, def->keylist)
                                                    : vkc_get_keycode_ci(word, def->keylist);
    return code != VKC_NO_KEYCODE;
}

/* The text to show for a value of a row in log lines and messages: none of
 * a secret row, and none of a value that names a secret option (a brace
 * closed in the wrong place, or an option written without its value, can
 * carry a secret into another option's value: "title password=x"). */
static const char *shown_log(const vkc_optdef *table, const vkc_optdef *def, const char *value)
{
    // The whole value is scanned for secret option names, not only its first word, so "title
    // password=x" is masked even though title itself is no secret.
    if (is_secret(def) || mentions_secret(table, value, strlen(value))) return secret_mask;
    return value;
}

// The same masking as shown_log, taking the table from the parsed list.
static const char *shown(const vkc_resopt *list, const vkc_optdef *def, const char *value)
{
    return shown_log(list->table, def, value);
}

/* Whether a word that the table does not know, right after the value
 * text[start, end) of row def, may be a piece of a secret: the value is a
 * secret not enclosed in braces (a secret written with blanks goes on in
 * the next word, "password=my secret"), or it names a secret option (the
 * secret itself comes next).  Such a word is hidden; any other unknown word
 * is a misspelt option and is named. */
static int may_spill(const vkc_optdef *table, const vkc_optdef *def, const char *text, size_t start,
                     size_t end, int whole)
{
    // Braced means at least two bytes, with '{' first and '}' last. "password={my secret}" is
    // braced, so the word after it is named in messages, while "password=my secret" is not, so
    // "secret" is hidden.
    int braced = end - start >= 2 && text[start] == '{' && text[end - 1] == '}';
    // A secret row whose value is one of its keywords behaves like an open value: the next unknown
    // word is then named.
    if (is_secret(def)) return !braced && !is_open_value(def, text + start, end - start);
    /* in a list that is a secret as a whole, any text may be one: only a
     * braced value or one of a keyword, number or boolean ends for sure */
    if (whole && !braced && def->type == VKC_OT_STRING) return 1;
    // For other rows, only a value that itself names a secret option makes the next word suspect.
    return mentions_secret(table, text + start, end - start);
}

// NULL for any code outside the handle range.
const char *vkc_get_handletype(int type)
{
    return is_handle_type(type) ? opttype_names[type] : NULL;
}

// NULL for a negative code or one at or above VKC_OT_COUNT.
const char *vkc_get_opttype_name(int type)
{
    return (type >= 0 && type < VKC_OT_COUNT) ? opttype_names[type] : NULL;
}

// Counts leading separators, '=' among them, so " = a" gives 3. A NULL text gives 0, like an empty
// one.
int vkc_skip_wspaces(const char *text)
{
    int i = 0;
    if (text == NULL) return 0;
    while (text[i] != 0 && is_sep((unsigned char) text[i])) i++;
    return i;
}

// Scans rows up to the terminating row with a NULL name and stops at the first secret row. A NULL
// table counts as having none.
int vkc_optdefs_have_secret(const vkc_optdef *table)
{
    if (table == NULL) return 0;
    for (int i = 0; table[i].name != NULL; i++)
        if (is_secret(&table[i])) return 1;
    return 0;
}

/* 1 when the parameters of option error `number` are option names only:
 * row names, or a name as written, which the parser hides where it may be
 * a piece of a secret. */
static int opterr_names_only(int number)
{
    /* unknown option, option without value, required option missing */
    static const int names_only[] = {1400, 1406, 1428};
    // vkc_parse_secret_optionlist keeps the parameters of these errors as recorded, because the
    // parser itself already put the mask in place of a name that may be a piece of a secret.
    for (size_t i = 0; i < sizeof names_only / sizeof names_only[0]; i++)
        if (names_only[i] == number) return 1;
    return 0;
}

/* Name of a PDF version code for messages. */
static const char *pdf_version_name(int v)
{
    // Codes unknown to the switch give a fixed text instead of NULL, so the message and log
    // formatting always receive a string.
    switch (v) {
    case 100: return "1.0";
    case 110: return "1.1";
    case 120: return "1.2";
    case 130: return "1.3";
    case 140: return "1.4";
    case 150: return "1.5";
    case 160: return "1.6";
    case 170: return "1.7";
    case 173: return "1.7ext3";
    case 176: return "1.7ext6";
    case 180: return "1.7ext8";
    case 200: return "2.0";
    default: return "Unknown PDF version";
    }
}

// Checks the level first, so nothing is formatted when level 5 of the option-list class is off.
static void logg5(vkc_core *core, const char *format, const char *s)
{
    if (vkc_logg_is_enabled(core, 5, VKC_LC_OPTLIST))
        vkc_logg_cond(core, 5, VKC_LC_OPTLIST, format, s);
}

/* Looks up a definition row for a name as written (step "no" prefix rules).
 * Returns the row index or -1; *polarity receives 1 or 0. */
static int find_row(const vkc_optdef *table, const char *name, size_t n, int *polarity)
{
    // The "no" prefix counts only on names of at least three bytes, so "no" by itself is never the
    // negation of an empty name. A leading "nono" changes which branch applies to rows that begin
    // with "no".
    int stripped = n >= 3 && has_prefix_ci(name, n, "no");
    int nono = has_prefix_ci(name, n, "nono");

    // Rows are tried in table order and the first match wins. Non-boolean rows, and any name not
    // beginning with "no", need an exact (case-folded) match with polarity 1.
    for (int i = 0; table[i].name != NULL; i++) {
        const vkc_optdef *def = &table[i];
        // Boolean row with a "no" name: a row spelt with "no" itself ("noembed") matches "noembed"
        // exactly with polarity 1, unless the name begins "nono", in which case "nonoembed" minus
        // two bytes matches it with polarity 0. Any other row ("clip") matches "noclip" minus "no"
        // with polarity 0.
        if (def->type == VKC_OT_BOOLEAN && stripped) {
            if (has_prefix_ci(def->name, strlen(def->name), "no") && !nono) {
                if (name_equals(name, n, def->name)) {
                    *polarity = 1;
                    return i;
                }
            } else if (name_equals(name + 2, n - 2, def->name)) {
                *polarity = 0;
                return i;
            }
        } else if (name_equals(name, n, def->name)) {
            *polarity = 1;
            return i;
        }
    }
    return -1;
}

/* 1 when some word of the text names a secret row of the table. */
static int mentions_secret(const vkc_optdef *table, const char *text, size_t len)
{
    // Gives 0 at once when the table has no secret row, so texts are scanned only for tables that
    // can leak anything.
    size_t p = 0;
    if (!vkc_optdefs_have_secret(table)) return 0;
    while (p < len) {
        size_t start, n, br = 0;
        int polarity, row;
        // Braces count as separators here, so "{password}" and "x}password" still expose the word
        // "password" to find_row.
        while (p < len && (is_sep((unsigned char) text[p]) || text[p] == '{' || text[p] == '}'))
            p++;
        start = p;
        while (p < len && !is_sep((unsigned char) text[p]) && text[p] != '{' && text[p] != '}')
            p++;
        n = p - start;
        // The last '[' after the first byte cuts off a length prefix, so "password[6]" is looked
        // up as "password", matching the parser's own token rule.
        for (size_t k = 1; k < n; k++)
            if (text[start + k] == '[') br = k;
        if (br > 0) n = br;
        row = find_row(table, text + start, n, &polarity);
        if (row >= 0 && is_secret(&table[row])) return 1;
    }
    return 0;
}

/* ---- reading one value ----
 * Shared by the parser and the masked rendering, so that both follow the
 * syntax in exactly the same way.  Never records or raises: a failure is
 * returned as an error number with its second message parameter in
 * vr->p2 (a pointer into the output buffer or a static text). */
typedef struct opt_valread_s {
    const char *text; /* the whole list */
    size_t len;       /* its length */
    size_t start;     /* value start (after the separators) */
    size_t end;       /* out: position after the value */
    char *out;        /* value buffer, at least len + 6 bytes */
    size_t outlen;    /* out: length of the value */
    const char *p2;   /* out: message parameter of a failure */
    // Holds the decimal length for error 1468 so that p2 can point into this struct. 24 bytes fit
    // any long long with its sign and terminator.
    char num[24];     /* room for a number parameter */
} opt_valread;

/* Number of UTF-8 bytes that encode exactly `units` code units (16-bit
 * units when unitsize is 2, code points when 4) starting at s, reading no
 * more than max bytes.  -1: the text ends first; -2: illegal UTF-8 or the
 * count ends inside a surrogate pair. */
static int64_t utf8_bytes_for_units(const unsigned char *s, size_t max, int64_t units, int unitsize)
{
    // Walks whole code points, accepting lead bytes 0xC2-0xF4 only. With unitsize 2, a code point
    // of U+10000 or above counts as two units. Example: "aé" with units 2 gives 3 bytes ('a' is 1,
    // 'é' is 2), while a 4-byte code point asked for as 1 unit of size 2 overshoots and gives -2.
    size_t i = 0;
    int64_t u = 0;

    while (u < units) {
        unsigned c;
        size_t k;
        uint32_t cp;
        // The text ran out before the requested number of units was reached.
        if (i >= max) return -1;
        c = s[i];
        if (c < 0x80) { k = 1; cp = c; }
        else if (c >= 0xC2 && c <= 0xDF) { k = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { k = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { k = 4; cp = c & 0x07; }
        else return -2;
        // A sequence cut off by the end of the text counts as text ending early (-1), not as
        // illegal UTF-8.
        if (k > max - i) return -1;
        for (size_t j = 1; j < k; j++) {
            if ((s[i + j] & 0xC0) != 0x80) return -2;
            cp = (cp << 6) | (s[i + j] & 0x3F);
        }
        // Rejects overlong 3- and 4-byte forms, code points above U+10FFFF and surrogate code
        // points. Overlong 2-byte forms are already excluded by the lead-byte range.
        if ((k == 3 && cp < 0x800) || (k == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return -2;
        u += (unitsize == 2 && cp >= 0x10000) ? 2 : 1;
        // Only reachable with unitsize 2: the count would end between the two units of a
        // supplementary code point.
        if (u > units) return -2;
        i += k;
    }
    return (int64_t) i;
}

/* Value of exactly n bytes (length prefix).  Returns 0 or an error number. */
static int read_prefixed_value(opt_valread *vr, int64_t n)
{
    // Takes exactly n bytes, so blanks and braces inside them are literal. With a leading '{' the
    // n bytes after it must be followed by '}'. Example "{abc}": n=3 gives "abc" with end after
    // the brace; n=4 leaves no room for the brace (1468); n=2 finds 'c' and fails with 1470 on
    // "{ab".
    size_t pos = vr->start;
    int brace = vr->text[pos] == '{';
    size_t avail;

    if (brace) pos++;
    avail = vr->len - pos;
    // A braced value needs room for n bytes plus the closing brace, so n equal to what follows the
    // brace is already too long.
    if ((uint64_t) n > avail || (brace && (uint64_t) n == avail)) {
        snprintf(vr->num, sizeof vr->num, "%lld", (long long) n);
        vr->p2 = vr->num;
        return 1468;
    }
    // The message parameter is the brace and the n bytes after it, written into the output buffer,
    // which is why p2 points there.
    if (brace && vr->text[pos + n] != '}') {
        /* the opening brace and the n bytes after it */
        memcpy(vr->out, vr->text + pos - 1, (size_t) n + 1);
        vr->out[n + 1] = 0;
        vr->p2 = vr->out;
        return 1470;
    }
    memcpy(vr->out, vr->text + pos, (size_t) n);
    vr->out[n] = 0;
    vr->outlen = (size_t) n;
    // The end lies past the closing brace when there is one, so the parser resumes right after the
    // value.
    vr->end = pos + (size_t) n + (brace ? 1 : 0);
    return 0;
}

/* Value by the general rule: braces group, backslashes escape braces. */
static int read_general_value(opt_valread *vr)
{
    // depth counts the open braces. The outermost pair is dropped and inner pairs are copied as
    // written. Example "{a b} c": '{' is dropped, "a b" is copied, '}' closes depth 1, and the
    // blank at depth 0 ends the value; the output is "a b" and end is at that blank. "a{b}c" gives
    // "abc".
    const char *t = vr->text;
    size_t p = vr->start, o = 0;
    int depth = 0;

    while (p < vr->len) {
        unsigned char c = (unsigned char) t[p];
        // Only a separator outside all braces ends the value, so blanks and '=' inside braces stay
        // in it.
        if (depth == 0 && is_sep(c)) break;
        if (c == '{' || c == '}') {
            size_t bs = 0;
            while (p - bs > vr->start && t[p - bs - 1] == '\\') bs++;
            // An odd count escapes the brace. At depth 0 or 1, o -= bs/2+1 drops the escaping
            // backslash and halves the rest: "a\{b" gives "a{b", "a\\\{" gives "a\{". Deeper
            // inside braces the backslashes stay as written.
            if (bs % 2 == 1) {
                /* literal brace; the copied backslashes end the output */
                if (depth <= 1) o -= bs / 2 + 1;
                vr->out[o++] = (char) c;
                p++;
                continue;
            }
            // Only the first '{' is swallowed; nested ones are kept, so "{x{y}}" gives "x{y}".
            if (c == '{') {
                if (depth++ > 0) vr->out[o++] = (char) c;
                p++;
                continue;
            }
            // Closing the outer group: an even run of backslashes before it collapses to half, so
            // "{a\\}" gives "a\".
            if (depth == 1) {
                o -= bs / 2;
                depth = 0;
                p++;
                continue;
            }
            // A '}' with no open group stops at once with depth -1, which becomes error 1472. An
            // unclosed group at the end of the text gives 1470, with the partial value as the
            // parameter.
            if (depth == 0) {
                depth = -1;
                break;
            }
            depth--;
            vr->out[o++] = (char) c;
            p++;
            continue;
        }
        vr->out[o++] = (char) c;
        p++;
    }
    vr->out[o] = 0;
    vr->outlen = o;
    vr->end = p;
    // p2 points to the value read so far, which callers pass through masking before putting it
    // into a message.
    if (depth != 0) {
        vr->p2 = vr->out;
        return depth > 0 ? 1470 : 1472;
    }
    return 0;
}

/* How a length prefix counts: 1 bytes, 2 UTF-16 units, 4 code points, or 0
 * when the global settings contradict each other. */
static int prefix_unit(vkc_core *core, int internal)
{
    // Internal lists, and cores without unicaplang set, always count bytes.
    int f = core->apitextformat;

    if (internal || !core->unicaplang) return 1;
    // With the "C++" binding the unit follows the API text format: UTF-8 counts bytes, the three
    // UTF-16 formats count 16-bit units, UTF-32 counts code points, and any other format gives 0.
    if (core->binding != NULL && strcmp(core->binding, "C++") == 0) {
        if (f == VKC_TF_UTF8) return 1;
        if (f == VKC_TF_UTF16 || f == VKC_TF_UTF16BE || f == VKC_TF_UTF16LE) return 2;
        if (f == VKC_TF_UTF32) return 4;
        return 0;
    }
    // Other bindings count UTF-16 units, and only while the text format is undefined. Any set
    // format is a contradiction (0), which both the parser and the masker refuse.
    return f == VKC_TF_UNDEFINED ? 2 : 0;
}

/* ---- parsed lists ---- */

void vkc_release_opt(vkc_resopt *list, vkc_opt *entry)
{
    // Ownership flags set by vkc_save_lastopt decide what is freed. ARRAY_SAVED keeps the whole
    // array with its strings or points; STRING_SAVED keeps only the first string; RAW_SAVED keeps
    // the raw text. The entry ends empty, with name "" and count 0, and its given bit cleared, so
    // check_rows and log_results see the row as not given.
    vkc_core *core = list->core;
    const vkc_optdef *def = &list->table[entry->row];

    if (entry->values != NULL && !(entry->flags & VKC_OPTE_ARRAY_SAVED)) {
        // A first string already handed out is skipped; the strings after it and the array itself
        // are still freed.
        int first = (entry->flags & VKC_OPTE_STRING_SAVED) ? 1 : 0;
        if (def->type == VKC_OT_STRING) {
            char **s = (char **) entry->values;
            for (int i = first; i < entry->count; i++) {
                // Secret strings are zeroed before freeing, so their bytes do not stay in freed
                // memory.
                if (s[i] != NULL && is_secret(def)) memset(s[i], 0, strlen(s[i]));
                vkc_free(core, s[i]);
            }
        } else if (def->type == VKC_OT_POLYLINE) {
            vkc_polyline *pl = (vkc_polyline *) entry->values;
            for (int i = first; i < entry->count; i++) vkc_free(core, pl[i].p);
        }
        vkc_free(core, entry->values);
    }
    // Cleared in every case, so an entry released twice never frees the same array again.
    entry->values = NULL;
    if (entry->rawtext != NULL && !(entry->flags & VKC_OPTE_RAW_SAVED)) {
        if (is_secret(def)) memset(entry->rawtext, 0, strlen(entry->rawtext));
        vkc_free(core, entry->rawtext);
    }
    entry->rawtext = NULL;
    vkc_free(core, entry->relbits);
    entry->relbits = NULL;
    vkc_free(core, entry->pctbits);
    entry->pctbits = NULL;
    entry->name = "";
    entry->count = 0;
    entry->flags = 0;
    // Cleared here so that a replaced or dominated option counts as not given until parse_list
    // sets the bit again.
    if (list->given != NULL) vkc_delbit(list->given, (size_t) entry->row);
}

void vkc_delete_resopt_tmp(void *core_arg, void *block)
{
    // Passed to vkc_calloc_tmp in parse_optionlist together with the core, as the function for the
    // list's block; it receives both as void pointers.
    vkc_core *core = (vkc_core *) core_arg;
    vkc_resopt *list = (vkc_resopt *) block;

    if (list == NULL) return;
    // valbufsize is kept for this wipe, since the buffer holds no terminator-bounded text once
    // parsing is over.
    if (list->valbuf != NULL) {
        /* the buffer held raw values, secrets among them */
        memset(list->valbuf, 0, list->valbufsize);
        vkc_free(core, list->valbuf);
        list->valbuf = NULL;
    }
    vkc_free(core, list->namebuf);
    list->namebuf = NULL;
    // Entries are released before the array is freed, so secret strings are zeroed first.
    for (int i = 0; i < list->count; i++) vkc_release_opt(list, &list->entries[i]);
    vkc_free(core, list->entries);
    list->entries = NULL;
    list->count = 0;
    vkc_free(core, list->given);
    list->given = NULL;
}

// qsort comparator by row name with strcmp. find_entry uses the same byte order, so retrieval
// needs the row's exact spelling, even though parsing ignores ASCII case.
int vkc_optname_compare(const void *a, const void *b)
{
    return strcmp(((const vkc_opt *) a)->name, ((const vkc_opt *) b)->name);
}

/* ---- typed value conversion ---- */

static void set_err_num(vkc_core *core, int num, const char *p1, long long v)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%lld", v);
    vkc_set_errmsg(core, num, p1, buf, NULL, NULL);
}

// The bound is formatted with %g as the third parameter, after the option name and the shown
// value.
static void set_err_bound(vkc_core *core, int num, const char *p1, const char *p2, double bound)
{
    char buf[64];
    vkc_snprintf(core, buf, sizeof buf, "%g", bound);
    vkc_set_errmsg(core, num, p1, p2, buf, NULL);
}

/* Length errors of strings show the bound as an integer. */
static void set_err_length(const vkc_resopt *list, int num, const vkc_optdef *def,
                           const char *item, double bound)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%lld",
             bound > 9e15 ? 9000000000000000LL : bound < 0 ? 0LL : (long long) bound);
    vkc_set_errmsg(list->core, num, def->name, shown(list, def, item), buf, NULL);
}

/* Keyword lookup by the row's case rule; VKC_NO_KEYCODE when absent. */
static int row_keycode(const vkc_optdef *def, const char *item)
{
    // A row without a keyword list never has keywords, whatever its case flag.
    if (def->keylist == NULL) return VKC_NO_KEYCODE;
    return (def->flags & VKC_OPT_CASESENSITIVE) ? vkc_get_keycode(item, def->keylist)
                                                : vkc_get_keycode_ci(item, def->keylist);
}

/* Cuts a relative or percent suffix off the item and marks value i.
 * Returns 0 or an error number (recorded). */
static int cut_suffix(vkc_resopt *list, const vkc_optdef *def, vkc_opt *entry, char *item, int i)
{
    // Changes the item in place. The relative mark is tried first, so on a row allowing both,
    // "10r" gives 10 with bit i set in relbits, and "50%" gives 50 with bit i set in pctbits. The
    // bit arrays exist because convert_items creates them under the same flags.
    size_t n = strlen(item);
    if (n == 0) return 0;
    if ((def->flags & VKC_OPT_RELATIVE) && item[n - 1] == 'r') {
        // The arrays have OPT_MAXMARKS bits, so a mark on value index 256 or above is refused with
        // 1457 (relative) or 1456 (percent) instead of being set.
        if (i >= OPT_MAXMARKS) {
            set_err_num(list->core, 1457, def->name, OPT_MAXMARKS);
            return 1457;
        }
        item[n - 1] = 0;
        vkc_setbit(entry->relbits, (size_t) i);
    } else if ((def->flags & VKC_OPT_PERCENT) && item[n - 1] == '%') {
        if (i >= OPT_MAXMARKS) {
            set_err_num(list->core, 1456, def->name, OPT_MAXMARKS);
            return 1456;
        }
        item[n - 1] = 0;
        vkc_setbit(entry->pctbits, (size_t) i);
    }
    return 0;
}

/* Scales a percentage and checks its range.  Returns 0 or an error number. */
static int apply_percent(vkc_resopt *list, const vkc_optdef *def, vkc_opt *entry, int i,
                         const char *item, double *d)
{
    // Acts only on values that cut_suffix marked with '%'. Without PERCENTRANGE any number may
    // carry the mark. Example: "50%" arrives as 50 and leaves as 0.5.
    vkc_core *core = list->core;

    if (entry->pctbits == NULL || i >= OPT_MAXMARKS || !vkc_getbit(entry->pctbits, (size_t) i))
        return 0;
    // The 0-100 range is checked on the written number, before scaling. The minval/maxval checks
    // in convert_number run afterwards, on the fraction.
    if (def->flags & VKC_OPT_PERCENTRANGE) {
        if (*d < 0) {
            vkc_set_errmsg(core, 1417, def->name, shown(list, def, item), NULL, NULL);
            return 1417;
        }
        if (*d > 100) {
            vkc_set_errmsg(core, 1419, def->name, shown(list, def, item), NULL, NULL);
            return 1419;
        }
    }
    *d /= 100.0;
    return 0;
}

/* Number or handle value i. */
static int convert_number(vkc_resopt *list, const vkc_optdef *def, vkc_opt *entry, char *item,
                          int i, double upper)
{
    // Order: keyword, suffix, number parse, handle shift, percent scaling, range checks, storing,
    // then the handle check. A matched keyword is stored as its code and skips every range check.
    vkc_core *core = list->core;
    int type = def->type;
    int strhandle = type == VKC_OT_STRINGHANDLE;
    // The row's minimum decides the parse: with minval >= 0 the text is read as unsigned,
    // otherwise as signed 32-bit.
    int isunsigned = def->minval >= 0;
    double d;
    int err;

    // String handles take neither keywords nor relative or percent marks and are parsed as plain
    // numbers.
    if (!strhandle) {
        // With FIRSTKEYWORD only the first value may be a keyword; later ones must be numbers.
        if (def->keylist != NULL && (!(def->flags & VKC_OPT_FIRSTKEYWORD) || i == 0)) {
            int code = row_keycode(def, item);
            if (code != VKC_NO_KEYCODE) {
                if (type == VKC_OT_FLOAT)
                    ((float *) entry->values)[i] = (float) code;
                else if (type == VKC_OT_DOUBLE || type == VKC_OT_SCALAR)
                    ((double *) entry->values)[i] = (double) code;
                else
                    ((int32_t *) entry->values)[i] = code;
                return 0;
            }
        }
        // The item matched no keyword (or was not looked up), and such rows accept nothing else.
        if (def->flags & VKC_OPT_KEYWORDSONLY) {
            vkc_set_errmsg(core, 1410, def->name, shown(list, def, item), NULL, NULL);
            return 1410;
        }
        if ((err = cut_suffix(list, def, entry, item, i)) != 0) return err;
    }

    // Floats, doubles and scalars are all parsed as double, so a float row checks its range before
    // narrowing.
    if (type == VKC_OT_FLOAT || type == VKC_OT_DOUBLE || type == VKC_OT_SCALAR) {
        if (!vkc_str2double(item, &d)) {
            vkc_set_errmsg(core, 1412, def->name, shown(list, def, item), NULL, NULL);
            return 1412;
        }
    } else if (isunsigned) {
        uint32_t u;
        if (!vkc_str2integer(item, 1, &u)) {
            vkc_set_errmsg(core, 1412, def->name, shown(list, def, item), NULL, NULL);
            return 1412;
        }
        d = (double) u;
    } else {
        int32_t s;
        if (!vkc_str2integer(item, 0, &s)) {
            vkc_set_errmsg(core, 1412, def->name, shown(list, def, item), NULL, NULL);
            return 1412;
        }
        d = (double) s;
    }
    // With hastobepos set the stored handle is one less than the written number: "1" is kept as 0.
    if (is_handle_type(type) && !strhandle && core->hastobepos) d -= 1;

    // Scaling comes before the range checks, so the bounds apply to the fraction: "50%" is
    // compared as 0.5.
    if (!strhandle && (err = apply_percent(list, def, entry, i, item, &d)) != 0) return err;

    // A handle below the minimum is reported as an invalid handle with its type name, not as a
    // number out of range.
    if (d < def->minval) {
        if (is_handle_type(type)) {
            vkc_set_errmsg(core, 1434, def->name, shown(list, def, item), opttype_names[type], NULL);
            return 1434;
        }
        set_err_bound(core, 1416, def->name, shown(list, def, item), def->minval);
        return 1416;
    }
    // For handle types upper is INT32_MAX, set by convert_items, so the row's maxval never limits
    // a handle.
    if (d > upper) {
        set_err_bound(core, 1418, def->name, shown(list, def, item), upper);
        return 1418;
    }
    // Values within 1e-6 of zero count as zero for NONZERO rows, so "0.0000001" is refused too.
    if ((def->flags & VKC_OPT_NONZERO) && fabs(d) < 1e-6) {
        vkc_set_errmsg(core, 1420, def->name, shown(list, def, item), NULL, NULL);
        return 1420;
    }

    // The store happens before the handle check, so a refused handle leaves its number in the
    // array until the entry is released.
    if (type == VKC_OT_FLOAT)
        ((float *) entry->values)[i] = (float) d;
    else if (type == VKC_OT_DOUBLE || type == VKC_OT_SCALAR)
        ((double *) entry->values)[i] = d;
    else if (isunsigned && d >= 0)
        ((uint32_t *) entry->values)[i] = (uint32_t) d;
    else
        ((int32_t *) entry->values)[i] = (int32_t) d;

    // The handle is refused when no check callback is set, or when it returns nonzero.
    if (is_handle_type(type)) {
        int h = (int) d;
        // handlecheck receives its opaque pointer, the handle number and the row's type.
        int refused = core->handlecheck == NULL ||
                      core->handlecheck(core->handlecheck_opaque, h, type) != 0;
        // A refusal is tolerated only for a negative value between minval and -1 on rows whose
        // minval is negative. Example: minval -1 with hastobepos, written "0" becomes -1 and is
        // accepted without a valid handle.
        if (refused && !(def->minval < 0 && d >= def->minval && d <= -1)) {
            vkc_set_errmsg(core, 1434, def->name, shown(list, def, item), opttype_names[type], NULL);
            return 1434;
        }
    }
    return 0;
}

static int convert_string(vkc_resopt *list, const vkc_optdef *def, vkc_opt *entry,
                          const char *item, int i)
{
    // Lengths are counted in bytes of the value as written; NAME rows are checked again after
    // conversion.
    vkc_core *core = list->core;
    size_t n = strlen(item);
    char *value;

    // Skips leading blanks, one word and the blanks after it. Anything left is a second word: " ab
    // " passes, "a b" fails with 1426.
    if (def->flags & VKC_OPT_NOSPACES) {
        const char *p = item + strspn(item, item_separators);
        p += strcspn(p, item_separators);
        p += strspn(p, item_separators);
        if (*p != 0) {
            vkc_set_errmsg(core, 1426, def->name, shown(list, def, item), NULL, NULL);
            return 1426;
        }
    }
    if ((double) n < def->minval) {
        set_err_length(list, 1422, def, item, def->minval);
        return 1422;
    }
    if ((double) n > def->maxval) {
        set_err_length(list, 1424, def, item, def->maxval);
        return 1424;
    }
    // NAME rows store the converted value instead of a copy of the item.
    if (def->flags & VKC_OPT_NAME) {
        // The UTF-8 state of the list, or a BOM at the start of this value, adds the 0x2000 bit to
        // the conversion flags.
        int utf8 = (list->flags & VKC_OPTL_UTF8) || (entry->flags & VKC_OPTE_UTF8);
        // The result is stored before its length is checked, so on error 1424 the release of the
        // entry still frees it.
        value = vkc_convert_name(core, item, 0, 0x808 | (utf8 ? 0x2000 : 0));
        ((char **) entry->values)[i] = value;
        /* the conversion may lengthen the text: the bound holds for the
         * stored value, which callers copy into buffers of that size */
        if (value != NULL && (double) strlen(value) > def->maxval) {
            set_err_length(list, 1424, def, value, def->maxval);
            return 1424;
        }
    } else {
        ((char **) entry->values)[i] = vkc_strdup(core, item);
    }
    return 0;
}

static int convert_polyline(vkc_resopt *list, const vkc_optdef *def, vkc_opt *entry, char *item,
                            int i, int *markbase)
{
    // Every polyline of the entry shares the entry's mark arrays. markbase is the mark index of
    // this polyline's first number, so the number k of polyline i is marked at base+k.
    vkc_core *core = list->core;
    vkc_polyline *pl = &((vkc_polyline *) entry->values)[i];
    uint32_t f = def->flags;
    int bezier = (f & VKC_OPT_BEZIER) != 0;
    int closed = (f & VKC_OPT_CLOSEDPATH) != 0;
    char **nums = NULL;
    int count, err = 0, npoints, base = *markbase;

    // The item is split again into its numbers; a negative result counts as no numbers.
    count = vkc_split_stringlist(core, item, NULL, 0, &nums);
    // A negative count would otherwise reach the modulo checks and npoints.
    if (count < 0) count = 0;
    vkc_init_polyline(pl);

    // Checked in order: an odd count (1442), a count other than 4 for BOX or CIRCLE rows, a Bezier
    // count that is not a multiple of 6, then a closed path needing at least 6 numbers (12 for
    // Bezier, named in the message as 3 or 6 points).
    if (count % 2 != 0) {
        vkc_set_errmsg(core, 1442, def->name, NULL, NULL, NULL);
        err = 1442;
    } else if ((f & VKC_OPT_BOX) && count != 4) {
        vkc_set_errmsg(core, 1452, def->name, shown(list, def, item), NULL, NULL);
        err = 1452;
    } else if ((f & VKC_OPT_CIRCLE) && count != 4) {
        vkc_set_errmsg(core, 1460, def->name, shown(list, def, item), NULL, NULL);
        err = 1460;
    } else if (bezier && count % 6 != 0) {
        vkc_set_errmsg(core, 1462, def->name, shown(list, def, item), NULL, NULL);
        err = 1462;
    } else if (closed && count <= (bezier ? 11 : 5)) {
        vkc_set_errmsg(core, 1458, def->name, shown(list, def, item), bezier ? "6" : "3", NULL);
        err = 1458;
    }
    // An empty item leaves an initialised empty polyline and counts as success.
    if (err != 0 || count == 0) {
        vkc_cleanup_stringlist(core, nums);
        return err;
    }

    // A closed straight path gets one more point, repeating the first. Example: "0 0 10 0 10 10"
    // gives count 6 and npoints 4, with p[3] = p[0].
    npoints = count / 2 + ((closed && !bezier) ? 1 : 0);
    vkc_modify_polyline(core, NULL, npoints, pl);
    // The loop stops at the first failing number; the split list is still freed below.
    for (int k = 0; k < count && err == 0; k++) {
        char *num = nums[k];
        double d;
        // Each number may be a keyword of the row, stored as its code with no suffix or percent
        // handling.
        int code = row_keycode(def, num);
        if (code != VKC_NO_KEYCODE) {
            d = code;
        } else {
            // The mark index is base+k, so percent and relative marks stay distinct across the
            // polylines of one option.
            if ((err = cut_suffix(list, def, entry, num, base + k)) != 0) break;
            if (!vkc_str2double(num, &d)) {
                vkc_set_errmsg(core, 1412, def->name, shown(list, def, num), NULL, NULL);
                err = 1412;
                break;
            }
            if ((err = apply_percent(list, def, entry, base + k, num, &d)) != 0) break;
        }
        // Even positions are x and odd positions are y of point k/2.
        if (k % 2 == 0)
            pl->p[k / 2].x = d;
        else
            pl->p[k / 2].y = d;
    }
    vkc_cleanup_stringlist(core, nums);
    if (err != 0) return err;

    // For BOX rows the two points are normalised as a box, and the normalised corners replace
    // them. A failure is reported with the four coordinates as text.
    if (f & VKC_OPT_BOX) {
        vkc_box box;
        box.ll = pl->p[0];
        box.ur = pl->p[1];
        if (!vkc_normalize_box(&box, 1.0)) {
            char buf[256];
            vkc_snprintf(core, buf, sizeof buf, "llx=%g, lly=%g, urx=%g, ury=%g", box.ll.x,
                         box.ll.y, box.ur.x, box.ur.y);
            vkc_set_errmsg(core, 1453, def->name, shown(list, def, buf), NULL, NULL);
            return 1453;
        }
        pl->p[0] = box.ll;
        pl->p[1] = box.ur;
    }
    // The closing point repeats the first, so the percent marks of the first two numbers are
    // copied to positions base+count and base+count+1.
    if (closed && !bezier) {
        pl->p[npoints - 1] = pl->p[0];
        // Copying stops once the target index would reach OPT_MAXMARKS.
        for (int k = 0; k < 2; k++) {
            size_t from = (size_t) (base + k), to = (size_t) (base + count + k);
            if (entry->pctbits != NULL && to < OPT_MAXMARKS && vkc_getbit(entry->pctbits, from))
                vkc_setbit(entry->pctbits, to);
        }
    }
    /* the marks of a closing point follow the option's own numbers */
    *markbase = base + count + ((closed && !bezier) ? 2 : 0);
    return 0;
}

/* Converts items into the entry; runs inside the caller's try level. */
static int convert_items(vkc_resopt *list, int row, vkc_opt *entry, int polarity,
                         vkc_char_callback *conv, char **items, int count)
{
    // The whole value is checked first (raw copy, counts, parity), then each item is converted in
    // order until the first error. A value with no items returns before any array exists, and
    // retrieval then treats the option as not given.
    vkc_core *core = list->core;
    const vkc_optdef *def = &list->table[row];
    int type = def->type;
    // Handles are bounded by INT32_MAX instead of the row's maxval, for numbers as well as for the
    // polyline and unichar paths that receive it.
    double upper = is_handle_type(type) ? 2147483647.0 : def->maxval;
    int markbase = 0, err = 0;

    // The raw copy is taken before any check, so it exists even when the value is refused; the
    // entry release frees it.
    if (def->flags & VKC_OPT_KEEPRAW) entry->rawtext = vkc_strdup(core, list->valbuf);

    // Item counts are checked before conversion, so an option with too many values fails without
    // converting any.
    if (count < def->mincount) {
        set_err_num(core, 1402, def->name, def->mincount);
        return 1402;
    }
    if (count > def->maxcount) {
        set_err_num(core, 1404, def->name, def->maxcount);
        return 1404;
    }
    // EVEN and ODD look only at the number of items: "1 2 3" on an EVEN row fails with 1442.
    if ((def->flags & VKC_OPT_EVEN) && count % 2 != 0) {
        vkc_set_errmsg(core, 1442, def->name, NULL, NULL, NULL);
        return 1442;
    }
    if ((def->flags & VKC_OPT_ODD) && count % 2 == 0) {
        vkc_set_errmsg(core, 1444, def->name, NULL, NULL, NULL);
        return 1444;
    }
    // Rows allowing zero items get neither values nor mark arrays.
    if (count == 0) return 0;

    // Zero-filled, so items that store nothing (VKC_OT_NONE) read as zero.
    entry->values = vkc_calloc(core, (size_t) count * (size_t) vkc_typesizes[type],
                               "zorv_vkc_parse_optval");
    entry->count = count;
    // The mark arrays hold OPT_MAXMARKS bits, whatever the number of values.
    if (def->flags & VKC_OPT_RELATIVE) entry->relbits = vkc_bitarr_new(core, OPT_MAXMARKS);
    if (def->flags & VKC_OPT_PERCENT) entry->pctbits = vkc_bitarr_new(core, OPT_MAXMARKS);

    // Conversion stops at the first failing item, leaving the items after it unconverted.
    for (int i = 0; i < count && err == 0; i++) {
        char *item = items[i];
        switch (type) {
        // Polarity inverts the written value: "noclip true" stores 0, "noclip false" stores 1.
        // Anything other than true or false, in any case, fails with 1408.
        case VKC_OT_BOOLEAN:
            // vkc_stricmp ignores case, so "TRUE" and "False" are accepted like the lower-case
            // forms.
            if (vkc_stricmp(item, "true") == 0)
                ((int32_t *) entry->values)[i] = polarity ? 1 : 0;
            else if (vkc_stricmp(item, "false") == 0)
                ((int32_t *) entry->values)[i] = polarity ? 0 : 1;
            else {
                vkc_set_errmsg(core, 1408, def->name, shown(list, def, item), NULL, NULL);
                err = 1408;
            }
            break;
        case VKC_OT_STRING:
            err = convert_string(list, def, entry, item, i);
            break;
        case VKC_OT_KEYWORD: {
            int code = row_keycode(def, item);
            if (code == VKC_NO_KEYCODE) {
                vkc_set_errmsg(core, 1414, def->name, shown(list, def, item), NULL, NULL);
                err = 1414;
            } else {
                ((int32_t *) entry->values)[i] = code;
            }
            break;
        }
        // A keyword wins. Otherwise the text goes to vkc_string2unicode with the row's flags, the
        // callback and the keyword list, and its result must lie within the row's bounds.
        case VKC_OT_UNICHAR: {
            int code = row_keycode(def, item);
            if (code == VKC_NO_KEYCODE) {
                // A negative result means the text named no character and is reported as 1415.
                int v = vkc_string2unicode(core, item, (int) def->flags, conv, def->keylist);
                if (v < 0) {
                    vkc_set_errmsg(core, 1415, def->name, shown(list, def, item), NULL, NULL);
                    err = 1415;
                } else if (v < def->minval) {
                    set_err_bound(core, 1416, def->name, shown(list, def, item), def->minval);
                    err = 1416;
                } else if (v > upper) {
                    set_err_bound(core, 1418, def->name, shown(list, def, item), upper);
                    err = 1418;
                } else {
                    code = v;
                }
            }
            if (err == 0) ((int32_t *) entry->values)[i] = code;
            break;
        }
        case VKC_OT_POLYLINE:
            err = convert_polyline(list, def, entry, item, i, &markbase);
            break;
        // Nothing is converted for this type; the zero-filled slot stays as it is.
        case VKC_OT_NONE:
            break;
        default:
            err = convert_number(list, def, entry, item, i, upper);
            break;
        }
    }
    // On error the values converted so far stay in the entry and are freed with it.
    if (err != 0) return err;

    // OR-mask rows fold all values into the first: keyword codes 1 and 4 give 5, and the count
    // becomes 1.
    if ((def->flags & VKC_OPT_ORMASK) && count >= 2) {
        int32_t *v = (int32_t *) entry->values;
        for (int i = 1; i < count; i++) v[0] |= v[i];
        entry->count = 1;
    }
    return 0;
}

int vkc_parse_optval(vkc_resopt *list, int row, vkc_opt *entry, int polarity,
                     vkc_char_callback *conv)
{
    // The value is already in list->valbuf. Single strings are kept whole; everything else is
    // split into items first, then converted by convert_items.
    vkc_core *core = list->core;
    const vkc_optdef *def = &list->table[row];
    char *text = list->valbuf;
    char *single[2];
    char **items = NULL;
    // volatile, so the catch branch reads the pointer assigned before the try.
    char **volatile owned = NULL;
    int count;
    volatile int err = 0;

    // One special option marks the whole list, as reported by vkc_has_special_options.
    if (def->flags & VKC_OPT_SPECIAL) list->flags |= VKC_OPTL_SPECIAL;
    // A UTF-8 BOM at the start of a string value marks this entry as UTF-8, even when the list as
    // a whole is not. The BOM stays in the text.
    if (def->type == VKC_OT_STRING && (unsigned char) text[0] == 0xEF &&
        (unsigned char) text[1] == 0xBB && (unsigned char) text[2] == 0xBF)
        entry->flags |= VKC_OPTE_UTF8;

    // A single-valued string is taken whole, so blanks and braces kept by the value reader stay in
    // it: "title={a b}" stores "a b".
    if (def->type == VKC_OT_STRING && def->maxcount == 1) {
        single[0] = text;
        single[1] = NULL;
        items = single;
        count = 1;
    } else {
        // EQUALSEP rows also split at '='.
        count = vkc_split_stringlist(core, text,
                                     (def->flags & VKC_OPT_EQUALSEP) ? item_separators_eq
                                                                     : item_separators,
                                     1, &items);
        // A negative count is reported as an open group, with the (masked) value text as the
        // parameter.
        if (count < 0) {
            /* a group opened inside the value (by an escaped brace) stays open */
            vkc_set_errmsg(core, 1470, def->name, shown(list, def, text), NULL, NULL);
            return 1470;
        }
        owned = items;
    }

    // convert_items may raise; the try keeps the split list from leaking on that path.
    VKC_TRY(core) { err = convert_items(list, row, entry, polarity, conv, items, count); }
    // The split list is freed before the exception goes on to the caller.
    if (VKC_CATCH(core)) {
        vkc_cleanup_stringlist(core, owned);
        vkc_rethrow(core);
    }
    // owned is NULL on the single-string path, whose items array lives on the stack.
    if (owned != NULL) vkc_cleanup_stringlist(core, owned);
    return err;
}

/* ---- the parser ---- */

/* Log of the parsing results, secret values masked. */
static void log_results(vkc_resopt *list)
{
    // Rows are listed in table order, not in the sorted order of the entries, with level-5 lines
    // for rows not given.
    vkc_core *core = list->core;
    const vkc_optdef *table = list->table;

    vkc_logg_cond(core, 1, VKC_LC_OPTLIST, "\tParsing results:\n");
    // Every row of the table is listed, given or not.
    for (int r = 0; table[r].name != NULL; r++) {
        const vkc_optdef *def = &table[r];
        vkc_opt *e = NULL;
        // Entries with an empty name were released and count as not given.
        for (int k = 0; k < list->count; k++)
            if (list->entries[k].row == r && list->entries[k].name[0] != 0) e = &list->entries[k];
        if (e == NULL) {
            logg5(core, "\t\t\"%s\" not specified\n", def->name);
            continue;
        }
        vkc_logg_cond(core, 1, VKC_LC_OPTLIST, "\tOption \"%s\": %d value%s found\n", def->name,
                      e->count, e->count == 1 ? "" : "s");
        for (int i = 0; i < e->count; i++) {
            // Secret values are shown only as the mask, whatever their type.
            if (is_secret(def)) {
                vkc_logg_cond(core, 1, VKC_LC_OPTLIST, "\tValue %d: {%s}\n", i + 1, secret_mask);
                continue;
            }
            switch (def->type) {
            case VKC_OT_BOOLEAN:
                vkc_logg_cond(core, 1, VKC_LC_OPTLIST, "\tValue %d: {%s}\n", i + 1,
                              ((int32_t *) e->values)[i] ? "true" : "false");
                break;
            case VKC_OT_STRING:
                vkc_logg_cond(core, 1, VKC_LC_OPTLIST, "\tValue %d: {%T}\n", i + 1,
                              shown_log(table, def, ((char **) e->values)[i]), 0);
                break;
            case VKC_OT_FLOAT:
                vkc_logg_cond(core, 1, VKC_LC_OPTLIST, "\tValue %d: %f\n", i + 1,
                              (double) ((float *) e->values)[i]);
                break;
            case VKC_OT_DOUBLE:
            case VKC_OT_SCALAR:
                vkc_logg_cond(core, 1, VKC_LC_OPTLIST, "\tValue %d: %f\n", i + 1,
                              ((double *) e->values)[i]);
                break;
            case VKC_OT_POLYLINE: {
                vkc_polyline *pl = &((vkc_polyline *) e->values)[i];
                vkc_logg_cond(core, 1, VKC_LC_OPTLIST, "\t\t#%d: ", i + 1);
                for (int k = 0; k < pl->count; k++)
                    vkc_logg_cond(core, 1, VKC_LC_OPTLIST, "%f,%f  ", pl->p[k].x, pl->p[k].y);
                vkc_logg_cond(core, 1, VKC_LC_OPTLIST, "\n");
                break;
            }
            case VKC_OT_NONE:
                break;
            default:
                vkc_logg_cond(core, 1, VKC_LC_OPTLIST, "\tValue %d: %d\n", i + 1,
                              ((int32_t *) e->values)[i]);
                break;
            }
        }
    }
}

/* Removes the entry k from the list (it was released before). */
static void drop_entry(vkc_resopt *list, int k)
{
    // Moves the later entries down by one; the caller must release entry k first, because its
    // storage is not freed here.
    memmove(&list->entries[k], &list->entries[k + 1],
            (size_t) (list->count - k - 1) * sizeof(vkc_opt));
    list->count--;
}

static int entry_of_row(vkc_resopt *list, int row)
{
    // A linear search by row. Before the final sort the entries are in the order in which options
    // first appeared.
    for (int k = 0; k < list->count; k++)
        if (list->entries[k].row == row) return k;
    return -1;
}

/* The parsing loop; returns 0 or the number of the recorded error.  whole:
 * the text is a secret as a whole (see vkc_parse_secret_optionlist). */
static int parse_list(vkc_resopt *list, const char *text, size_t len, size_t pos,
                      vkc_char_callback *conv, int whole)
{
    // For each token: name, optional [n] prefix, row lookup, version and support checks, reading
    // the value into valbuf, recording the entry, converting the value. The first error stops the
    // loop with its message recorded. name lives in namebuf, which is len+6 bytes and so holds any
    // token.
    vkc_core *core = list->core;
    const vkc_optdef *table = list->table;
    char *name = list->namebuf;
    // With whole set, even the first unknown word may be part of a secret; later, may_spill
    // updates spill after each value.
    int spill = whole; /* an unknown word here may be a piece of a secret */

    // Every pass starts on a non-separator byte, because the separators are skipped before the
    // loop and at the end of each pass.
    while (pos < len) {
        size_t tokstart = pos, toklen, namelen, bracket = 0;
        int64_t n = 0;
        int row, polarity = 1, err;
        const vkc_optdef *def;
        opt_valread vr;

        while (pos < len && !is_sep((unsigned char) text[pos])) pos++;
        // A token may contain braces; only separators end it, so "a{b" is looked up as a name.
        toklen = pos - tokstart;
        memcpy(name, text + tokstart, toklen);
        name[toklen] = 0;
        // The last '[' after the first byte starts a length prefix, so "title[5]" reads as the
        // name "title" with prefix 5.
        for (size_t k = 1; k < toklen; k++)
            if (name[k] == '[') bracket = k;

        /* length prefix name[n] */
        namelen = toklen;
        // A token "name[0]" gives n = 0 and reads its value like a token without a prefix.
        if (bracket > 0) {
            int32_t v = -1;
            // A '[' without a ']' at the end of the token gives 1464, with the name hidden when it
            // may be a piece of a secret.
            if (name[toklen - 1] != ']') {
                vkc_set_errmsg(core, 1464, spill ? secret_mask : name, NULL, NULL, NULL);
                return 1464;
            }
            name[toklen - 1] = 0;
            // The prefix must be a non-negative integer. The message shows the whole token, copied
            // again from the text into valbuf because name has been cut at the ']', and the bytes
            // between the brackets.
            if (!vkc_str2integer(name + bracket + 1, 0, &v) || v < 0) {
                char *digits = name + bracket + 1;
                /* message: the whole token and the bytes between the brackets */
                char *tok = list->valbuf;
                memcpy(tok, text + tokstart, toklen);
                tok[toklen] = 0;
                vkc_set_errmsg(core, 1466, spill ? secret_mask : tok, spill ? secret_mask : digits,
                               NULL, NULL);
                return 1466;
            }
            // From here on name is only the part before the bracket, ready for find_row.
            n = v;
            namelen = bracket;
            name[namelen] = 0;
        }
        /* logged once known: an unknown name may be a spilled secret */
        row = find_row(table, name, namelen, &polarity);
        // An unknown name is hidden when the word before it may have spilled a secret, and named
        // otherwise.
        if (row < 0) {
            vkc_set_errmsg(core, 1400, spill ? secret_mask : name, NULL, NULL, NULL);
            return 1400;
        }
        if (vkc_logg_is_enabled(core, 5, VKC_LC_OPTLIST))
            vkc_logg_cond(core, 5, VKC_LC_OPTLIST, "\t\tname \"%.*s\" detected\n", (int) namelen,
                          name);
        def = &table[row];
        logg5(core, "\t\t\ttype: %s\n", opttype_names[def->type]);

        while (pos < len && is_sep((unsigned char) text[pos])) pos++;
        // Only booleans may end the list without a value; they become bare booleans below.
        if (def->type != VKC_OT_BOOLEAN && pos >= len) {
            vkc_set_errmsg(core, 1406, def->name, NULL, NULL, NULL);
            return 1406;
        }

        {
            // Minimum version codes indexed by the row's version field; field 0 means no minimum.
            static const int version_codes[6] = {0, 150, 160, 170, 173, 200};
            // Example: field 3 requires code 170 ("1.7"), so a core whose compatibility is 160
            // fails with 1432 and the parameter "PDF 1.6".
            int field = (int) ((def->flags & VKC_OPT_VERSIONMASK) >> 24);
            if (field != 0) {
                /* fields 6 and 7 are not defined: a fault of the table */
                VKC_ASSERT(core, field <= 5);
                if (vkc_logg_is_enabled(core, 5, VKC_LC_OPTLIST))
                    vkc_logg_cond(core, 5, VKC_LC_OPTLIST,
                                  "\t\t\tsupported for version >= %s (allowed highest version: "
                                  "%s)\n",
                                  pdf_version_name(version_codes[field]),
                                  pdf_version_name(core->compatibility));
                // The minimum is compared with the core's compatibility code.
                if (core->compatibility < version_codes[field]) {
                    char buf[64];
                    snprintf(buf, sizeof buf, "PDF %s", pdf_version_name(core->compatibility));
                    vkc_set_errmsg(core, 1432, def->name, buf, NULL, NULL);
                    return 1432;
                }
            }
        }
        // Deprecated options only log a line in the API class; they are still parsed.
        if (def->flags & VKC_OPT_DEPRECATED)
            vkc_logg_cond(core, 1, VKC_LC_API, "[Option \"%s\" is deprecated since Dravik 10]\n",
                          def->name);
        // Unsupported options fail before their value is read.
        if (def->flags & VKC_OPT_UNSUPPORTED) {
            if (vkc_logg_is_enabled(core, 5, VKC_LC_OPTLIST))
                vkc_logg_cond(core, 5, VKC_LC_OPTLIST, "\t\t\tunsupported!\n");
            vkc_set_errmsg(core, 1438, def->name, NULL, NULL, NULL);
            return 1438;
        }

        /* read the value into the value buffer */
        memset(&vr, 0, sizeof vr);
        vr.text = text;
        vr.len = len;
        vr.start = pos;
        vr.out = list->valbuf;
        // A positive prefix counts bytes, UTF-16 units or code points, as prefix_unit decides for
        // this list.
        if (n > 0) {
            // A list marked internal by its leading 0x01 byte always counts bytes.
            int unit = prefix_unit(core, list->internal);
            if (unit == 0) {
                /* a length in characters whose unit the global settings do
                 * not define */
                vkc_set_errmsg(core, 1438, def->name, NULL, NULL, NULL);
                return 1438;
            }
            // Characters are turned into the byte count that read_prefixed_value takes, counted
            // from after an opening brace.
            if (unit > 1) {
                size_t from = pos + (text[pos] == '{' ? 1 : 0);
                int64_t bytes = utf8_bytes_for_units((const unsigned char *) text + from,
                                                     len - from, n, unit);
                // -2: illegal UTF-8, or the count ends inside a surrogate pair; reported like a
                // bad prefix.
                if (bytes == -2) {
                    /* not that many characters of legal UTF-8 */
                    char *tok = list->valbuf;
                    memcpy(tok, text + tokstart, toklen);
                    tok[toklen] = 0;
                    vkc_set_errmsg(core, 1466, tok, name + bracket + 1, NULL, NULL);
                    return 1466;
                }
                // -1: fewer characters follow than the prefix asks for.
                if (bytes == -1) {
                    set_err_num(core, 1468, def->name, n);
                    return 1468;
                }
                n = bytes;
            }
            // Also used when unit is 1, with n taken directly as bytes.
            err = read_prefixed_value(&vr, n);
        } else if (def->type == VKC_OT_BOOLEAN && !has_prefix_ci(text + pos, len - pos, "true") &&
                   !has_prefix_ci(text + pos, len - pos, "false") &&
                   !has_prefix_ci(text + pos, len - pos, "{true}") &&
                   !has_prefix_ci(text + pos, len - pos, "{false}")) {
            /* bare boolean: the polarity is the value */
            strcpy(list->valbuf, polarity ? "true" : "false");
            // The bare value already carries the polarity ("noclip" gives "false"), so polarity is
            // reset to keep convert_items from inverting it a second time.
            polarity = 1;
            // Nothing is consumed: the word after a bare boolean is read as the next name.
            // Example: "noclip width=10" gives clip false, then reads width.
            vr.end = pos;
            err = 0;
        } else {
            err = read_general_value(&vr);
        }
        // The parameter of 1468 is a number and is passed unmasked; other parameters point at
        // value text and go through shown.
        if (err != 0) {
            vkc_set_errmsg(core, err, def->name, err == 1468 ? vr.p2 : shown(list, def, vr.p2), NULL,
                           NULL);
            return err;
        }
        // spill is updated after the log line: with vr.end == pos (a bare boolean) no value text
        // exists, and the list-wide setting carries over.
        logg5(core, "\t\t\tvalue {%s} detected\n", shown_log(table, def, list->valbuf));
        /* after a bare boolean the next word stands where a value would */
        spill = vr.end > pos ? may_spill(table, def, text, pos, vr.end, whole) : whole;

        /* record the option; the last occurrence wins */
        {
            // An option given twice keeps its place in the entries; only the value of the last
            // occurrence is kept.
            int k = entry_of_row(list, row);
            vkc_opt *e;
            if (k < 0) {
                // The capacity starts at 8 and doubles.
                if (list->count == list->capacity) {
                    int cap = list->capacity == 0 ? 8 : list->capacity * 2;
                    list->entries = (vkc_opt *) vkc_realloc(core, list->entries,
                                                            (size_t) cap * sizeof(vkc_opt),
                                                            "zorv_vkc_parse_optionlist_ext");
                    list->capacity = cap;
                }
                k = list->count++;
                e = &list->entries[k];
                memset(e, 0, sizeof *e);
                e->row = row;
            } else {
                if (vkc_logg_is_enabled(core, 5, VKC_LC_OPTLIST))
                    vkc_logg_cond(core, 5, VKC_LC_OPTLIST,
                                  "\t\t\tprevious option found, will be removed\n");
                e = &list->entries[k];
                // The release clears the row's given bit, which is set again just below.
                vkc_release_opt(list, e);
            }
            e->name = def->name;
            // Set before the value is converted, so the row counts as given even if conversion
            // fails, though a failure ends the parse anyway.
            vkc_setbit(list->given, (size_t) row);

            // On error the entry stays in the list and is freed with the list.
            err = vkc_parse_optval(list, row, e, polarity, conv);
            if (err != 0) return err;
        }

        // Continue after the value (or at the word after a bare boolean).
        pos = vr.end;
        while (pos < len && is_sep((unsigned char) text[pos])) pos++;
    }
    return 0;
}

/* Dominance and requirement checks over the table. */
static int check_rows(vkc_resopt *list)
{
    // Rows are checked in table order, so a dominated row is dropped before the next row reads its
    // given bit.
    vkc_core *core = list->core;
    const vkc_optdef *table = list->table;

    for (int r = 0; table[r].name != NULL; r++) {
        const vkc_optdef *def = &table[r];
        // Read from the given bits that parse_list sets, not from the entries.
        int given = vkc_getbit(list->given, (size_t) r);
        // Only the row right before this one in the table counts as the previous row.
        int prevgiven = r > 0 && vkc_getbit(list->given, (size_t) (r - 1));

        // A dominated row given together with the row before it draws warning 1436 and is dropped,
        // while the parse goes on.
        if ((def->flags & VKC_OPT_DOMINATED) && given && prevgiven) {
            int k = entry_of_row(list, r);
            vkc_warning(core, 1436, def->name, table[r - 1].name, NULL, NULL);
            if (k >= 0) {
                vkc_release_opt(list, &list->entries[k]);
                drop_entry(list, k);
            }
            vkc_delbit(list->given, (size_t) r);
            given = 0;
        }
        // REQUIREDIF needs the row only when the previous row is given. Example: rows A, B
        // (dominated), C (required-if). "A B" drops B, so C is not required, because B's bit was
        // already cleared.
        if (!given && ((def->flags & VKC_OPT_REQUIRED) ||
                       ((def->flags & VKC_OPT_REQUIREDIF) && prevgiven))) {
            vkc_set_errmsg(core, 1428, def->name, NULL, NULL, NULL);
            return 1428;
        }
    }
    return 0;
}

static vkc_resopt *parse_optionlist(vkc_core *core, const char *text, const vkc_optdef *table,
                                    vkc_char_callback *conv, int raise, int whole)
{
    // Caller name passed to the allocators of the list and its buffers.
    static const char caller[] = "zorv_vkc_parse_optionlist_ext";
    vkc_resopt *list;
    size_t len, pos, nrows = 0;
    int anychecks = 0, internal = 0, utf8 = 0, err;

    // A NULL table fails the assertion; a NULL text is read as an empty list.
    VKC_ASSERT(core, table != NULL);
    // The list is logged masked, so a secret never reaches the log even at level 1.
    if (vkc_logg_is_enabled(core, 1, VKC_LC_OPTLIST)) {
        const char *shownlist = vkc_mask_optionlist(core, text, table);
        vkc_logg_cond(core, 1, VKC_LC_OPTLIST, "\n\tOption list: \"%T\"\n",
                      shownlist != NULL ? shownlist : "", 0);
        if (shownlist != NULL && shownlist != text) vkc_free_tmp(core, (void *) shownlist);
    }

    // Parsing runs over len bytes and never relies on a terminator inside the loop.
    len = text != NULL ? strlen(text) : 0;
    pos = (size_t) vkc_skip_wspaces(text);
    if (pos < len) {
        // A 0x01 byte after the leading blanks marks the list as internal, which makes length
        // prefixes count bytes.
        if (text[pos] == 0x01) {
            internal = 1;
            pos++;
        }
        // A UTF-8 BOM at the start of the list marks the whole list as UTF-8 and is skipped.
        if (len - pos >= 3 && (unsigned char) text[pos] == 0xEF &&
            (unsigned char) text[pos + 1] == 0xBB && (unsigned char) text[pos + 2] == 0xBF) {
            utf8 = 1;
            pos += 3;
        }
        while (pos < len && is_sep((unsigned char) text[pos])) pos++;
    }
    // Global settings force UTF-8 strings for every list.
    if (core->unicaplang || core->utf8api) utf8 = 1;

    // Counts the rows for the given bits and notes whether check_rows is needed at all.
    for (nrows = 0; table[nrows].name != NULL; nrows++)
        if (table[nrows].flags & (VKC_OPT_REQUIRED | VKC_OPT_DOMINATED | VKC_OPT_REQUIREDIF))
            anychecks = 1;

    // Temporary memory, registered with vkc_delete_resopt_tmp, so every path that frees the block
    // also wipes and frees what hangs off the list.
    list = (vkc_resopt *) vkc_calloc_tmp(core, sizeof(vkc_resopt), core, vkc_delete_resopt_tmp,
                                         caller);
    list->core = core;
    list->table = table;
    // -1 until a retrieval finds an option, so the last-option queries return nothing before that.
    list->lastopt = -1;
    list->internal = internal;
    if (utf8) list->flags |= VKC_OPTL_UTF8;
    // One more bit than there are rows.
    list->given = vkc_bitarr_new(core, nrows + 1);
    // A value never outgrows the text it was read from. The extra bytes hold "false" and its
    // terminator, written for a bare boolean even when the list is only one byte long.
    list->valbufsize = len + 6;
    list->valbuf = (char *) vkc_calloc(core, list->valbufsize, caller);
    list->namebuf = (char *) vkc_malloc(core, len + 6, caller);

    // A parse with no options (empty or blank text) returns an empty list.
    err = parse_list(list, text, len, pos, conv, whole);
    // The row checks run only after a successful parse.
    if (err == 0 && anychecks) err = check_rows(list);
    // On failure the whole list is freed; the error stays recorded in the core.
    if (err != 0) {
        vkc_free_tmp(core, list);
        // With raise set, vkc_error is called with -1 after the message was recorded; otherwise
        // the caller gets NULL.
        if (raise) vkc_error(core, -1, NULL, NULL, NULL, NULL);
        return NULL;
    }

    // Sorted by name, so that find_entry can search by binary search.
    if (list->count > 1) qsort(list->entries, (size_t) list->count, sizeof(vkc_opt),
                               vkc_optname_compare);
    if (vkc_logg_is_enabled(core, 1, VKC_LC_OPTLIST)) log_results(list);
    return list;
}

// Parses with optional conversion callback; whole is 0, so only values next to secret options are
// hidden in messages.
vkc_resopt *vkc_parse_optionlist_ext(vkc_core *core, const char *text, const vkc_optdef *table,
                                     vkc_char_callback *conv, int raise)
{
    return parse_optionlist(core, text, table, conv, raise, 0);
}

// The same without a conversion callback.
vkc_resopt *vkc_parse_optionlist(vkc_core *core, const char *text, const vkc_optdef *table,
                                 int raise)
{
    return vkc_parse_optionlist_ext(core, text, table, NULL, raise);
}

// Parses a list that is a secret as a whole: logging is paused around the parse, and any failure
// is raised again either with the parser's name-only parameters or with every parameter masked.
vkc_resopt *vkc_parse_secret_optionlist(vkc_core *core, const char *text, const vkc_optdef *table)
{
    /* the log lines of the parser show the text */
    int logging = vkc_logg_is_enabled(core, INT_MIN, VKC_LC_OTHER);
    // volatile, so the value set inside the try is read after it.
    vkc_resopt *volatile list = NULL;
    // Logging, when on, is switched off for the parse and back on on both ways out.
    if (logging) vkc_logg_enable(core, 0);
    // raise is 0 here, so an ordinary parse failure comes back as NULL; only exceptions raised
    // inside the parse reach the catch.
    VKC_TRY(core) { list = parse_optionlist(core, text, table, NULL, 0, 1); }
    // Logging is restored before the exception goes on.
    if (VKC_CATCH(core)) {
        if (logging) vkc_logg_enable(core, 1);
        vkc_rethrow(core);
    }
    if (logging) vkc_logg_enable(core, 1);
    // NULL means a parse error was recorded.
    if (list != NULL) return list;
    // The number of the error recorded by the parser.
    int n = vkc_get_errnum(core);
    // Any error other than the three name-only ones is raised again with all four parameters
    // replaced by the mask.
    if (!opterr_names_only(n)) vkc_error(core, n, secret_mask, secret_mask, secret_mask, secret_mask);
    // The name-only errors are raised again as recorded.
    vkc_rethrow(core);
}

/* ---- masked rendering ---- */

const char *vkc_mask_optionlist(vkc_core *core, const char *text, const vkc_optdef *table)
{
    // Walks the text with the parser's own rules, copying separators and names and writing the
    // mask for secret values. Where the syntax can no longer be followed, the rest is hidden. The
    // result is temporary memory, except that a table without secrets gets the text itself back.
    static const char caller[] = "zorv_vkc_mask_optionlist";
    size_t len, cap, pos = 0, o = 0;
    char *out, *scratch;
    int internal = 0, spill = 0;

    // A NULL text gives NULL.
    if (text == NULL) return NULL;
    // The same pointer comes back, so callers must not free it; parse_optionlist compares against
    // text before freeing.
    if (!vkc_optdefs_have_secret(table)) return text;

    // The existing capacity reasoning bounds every MASK_PUT below, so no write checks the room
    // left.
    len = strlen(text);
    /* every masked value adds at most 4 bytes, and each value follows a
     * name and a separator */
    cap = 3 * len + 16;
    // The scratch buffer has the size of valbuf and is freed before returning; only out survives.
    out = (char *) vkc_malloc_tmp(core, cap, NULL, NULL, caller);
    scratch = (char *) vkc_malloc(core, len + 6, caller);

#define MASK_PUT(s, n)                                                         \
    do {                                                                       \
        memcpy(out + o, (s), (n));                                             \
        o += (n);                                                              \
    } while (0)

    while (pos < len && is_sep((unsigned char) text[pos])) MASK_PUT(text + pos++, 1);
    // The internal marker and the BOM are copied as they are, and the marker sets the prefix unit,
    // as in the parser.
    if (pos < len && text[pos] == 0x01) {
        internal = 1;
        MASK_PUT(text + pos++, 1);
    }
    // Unlike parse_optionlist, separators between the marker and the BOM are not skipped first.
    if (len - pos >= 3 && (unsigned char) text[pos] == 0xEF &&
        (unsigned char) text[pos + 1] == 0xBB && (unsigned char) text[pos + 2] == 0xBF) {
        MASK_PUT(text + pos, 3);
        pos += 3;
    }

    // Each pass copies separators, one name and its value, or jumps to badname or badvalue and
    // stops.
    while (pos < len) {
        size_t tokstart = pos, toklen, namelen, bracket = 0, vstart;
        int64_t n = 0;
        int row = -1, polarity = 1, err = 0, secret;
        opt_valread vr;

        while (pos < len && is_sep((unsigned char) text[pos])) MASK_PUT(text + pos++, 1);
        // Trailing blanks are copied and end the walk.
        if (pos >= len) break;
        tokstart = pos;
        while (pos < len && !is_sep((unsigned char) text[pos])) pos++;
        toklen = pos - tokstart;
        // The same bracket rule as the parser, so both agree on where a length prefix starts.
        for (size_t k = 1; k < toklen; k++)
            if (text[tokstart + k] == '[') bracket = k;
        namelen = toklen;
        // The digits are copied to scratch and parsed as in the parser; a bad prefix counts as a
        // bad name.
        if (bracket > 0) {
            int32_t v = -1;
            size_t dl = toklen - bracket - 2;
            // A token with '[' but no ']' at its end is a bad name.
            if (text[tokstart + toklen - 1] != ']') goto badname;
            memcpy(scratch, text + tokstart + bracket + 1, dl);
            scratch[dl] = 0;
            if (!vkc_str2integer(scratch, 0, &v) || v < 0) goto badname;
            n = v;
            namelen = bracket;
        }
        // Same lookup as the parser, so the masker and parser agree on which row a word names.
        row = find_row(table, text + tokstart, namelen, &polarity);
        if (row < 0) goto badname;
        // Read from the row: a secret row hides its value below unless the value is one of its
        // keywords.
        secret = is_secret(&table[row]);
        // A length prefix on a secret value is dropped from the output, so the mask does not show
        // the secret's length: "password[6] secret" becomes "password ****".
        MASK_PUT(text + tokstart, (secret && n > 0) ? namelen : toklen);

        while (pos < len && is_sep((unsigned char) text[pos])) MASK_PUT(text + pos++, 1);
        vstart = pos;
        // A name at the very end has no value to show.
        if (pos >= len) break;
        memset(&vr, 0, sizeof vr);
        vr.text = text;
        vr.len = len;
        vr.start = pos;
        vr.out = scratch;
        // A prefix whose unit is undefined, or whose characters cannot be counted, makes the rest
        // unreadable.
        if (n > 0) {
            int unit = prefix_unit(core, internal);
            if (unit == 0) goto badvalue;
            if (unit > 1) {
                size_t from = pos + (text[pos] == '{' ? 1 : 0);
                n = utf8_bytes_for_units((const unsigned char *) text + from, len - from, n, unit);
                if (n < 0) goto badvalue;
            }
            err = read_prefixed_value(&vr, n);
        } else if (table[row].type == VKC_OT_BOOLEAN &&
                   !has_prefix_ci(text + pos, len - pos, "true") &&
                   !has_prefix_ci(text + pos, len - pos, "false") &&
                   !has_prefix_ci(text + pos, len - pos, "{true}") &&
                   !has_prefix_ci(text + pos, len - pos, "{false}")) {
            // The masker does not mark a bare boolean's position: nothing is written for the
            // value, spill is reset, and the next pass reads the following word as a name.
            spill = 0;
            continue; /* bare boolean */
        } else {
            err = read_general_value(&vr);
        }
        if (err != 0) goto badvalue;
        // The value is masked when its row is secret and it is not a keyword, or when it names a
        // secret option.
        if ((secret && !is_open_value(&table[row], text + vstart, vr.end - vstart)) ||
            mentions_secret(table, text + vstart, vr.end - vstart))
            MASK_PUT(secret_mask, sizeof secret_mask - 1);
        else
            MASK_PUT(text + vstart, vr.end - vstart);
        // Called with whole 0: masking follows the options, not a list-wide secret.
        spill = may_spill(table, &table[row], text, vstart, vr.end, 0);
        pos = vr.end;
        continue;

    badname:
        /* a name the table does not know, or a broken length prefix: named
         * as in the parser's message (hidden where it may be a piece of a
         * secret); the syntax after it cannot be followed and the parser
         * never reads it, so the rest is hidden */
        if (spill) {
            MASK_PUT(secret_mask, sizeof secret_mask - 1);
            break;
        }
        // A word unknown to the table, shown because no secret can precede it. The parser stops at
        // it, so nothing after it is ever read, and the rest is masked.
        MASK_PUT(text + tokstart, toklen);
        while (pos < len && is_sep((unsigned char) text[pos])) MASK_PUT(text + pos++, 1);
        // Only the mask, not what follows it, ends the output when text remains after the bad
        // name.
        if (pos < len) MASK_PUT(secret_mask, sizeof secret_mask - 1);
        break;

    badvalue:
        /* the syntax of the value cannot be followed: hide all that is left */
        MASK_PUT(secret_mask, sizeof secret_mask - 1);
        break;
    }
#undef MASK_PUT
    // out is terminated here, after all copies, since MASK_PUT writes no terminator.
    out[o] = 0;
    vkc_free(core, scratch);
    return out;
}

/* ---- retrieval ---- */

static int find_entry(vkc_resopt *list, const char *name)
{
    // Binary search over the entries sorted by parse_optionlist, with the comparator's byte order:
    // names must match the row spelling exactly.
    int lo = 0, hi = list->count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        // Names are compared by strcmp, the same order as vkc_optname_compare.
        int c = strcmp(list->entries[mid].name, name);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

static vkc_opt *last_entry(vkc_resopt *list)
{
    // NULL before any retrieval, and whenever lastopt no longer lies within the entries.
    if (list == NULL || list->lastopt < 0 || list->lastopt >= list->count) return NULL;
    return &list->entries[list->lastopt];
}

int vkc_opt_given(vkc_resopt *list, const char *name)
{
    // An entry found but holding no values counts as not given.
    return vkc_get_optvalues(name, list, NULL, NULL) > 0;
}

const char *vkc_opt_string(vkc_resopt *list, const char *name)
{
    char **values = NULL;
    // The pointer belongs to the list and stays valid only as long as the list and its entry do.
    if (vkc_get_optvalues(name, list, NULL, &values) == 0) return NULL;
    return values[0];
}

int vkc_get_optvalues(const char *name, vkc_resopt *list, void *dest, void *pvalues)
{
    vkc_opt *e;
    const vkc_optdef *def;
    int k;

    // Cleared first, so callers see NULL on every path that returns 0.
    if (pvalues != NULL) *(void **) pvalues = NULL;
    if (list == NULL) return 0;
    k = find_entry(list, name);
    if (k < 0) return 0;
    // Set even when the entry has no values, so the last-option queries then refer to that entry.
    list->lastopt = k;
    e = &list->entries[k];
    // An option given without values returns 0, exactly like one not given.
    if (e->count == 0) return 0;
    def = &list->table[e->row];

    if (dest != NULL) {
        // Single strings are copied as text: at most maxval bytes plus a terminator, so dest needs
        // maxval+1 bytes.
        if (def->type == VKC_OT_STRING && def->maxcount == 1) {
            /* the destination holds the maximum length plus a terminator */
            const char *s = ((char **) e->values)[0];
            // maxval is clamped to [0, INT32_MAX] before it becomes a size.
            size_t max = def->maxval < 0 ? 0
                         : def->maxval > 2147483647.0 ? (size_t) 2147483647
                                                      : (size_t) def->maxval;
            size_t n = s != NULL ? strlen(s) : 0;
            if (n > max) n = max;
            if (n > 0) memcpy(dest, s, n);
            ((char *) dest)[n] = 0;
        } else {
            // Other types copy every value in raw form, count times the type size, so dest needs
            // room for count values.
            memcpy(dest, e->values, (size_t) e->count * (size_t) vkc_typesizes[def->type]);
        }
    }
    // The list's own array; it stays owned by the list unless handed out by vkc_save_lastopt.
    if (pvalues != NULL) *(void **) pvalues = e->values;
    return e->count;
}

void *vkc_save_lastopt(vkc_resopt *list, int mode)
{
    // Acts on the option found by the last retrieval.
    vkc_opt *e = last_entry(list);
    const vkc_optdef *def;

    if (e == NULL) return NULL;
    def = &list->table[e->row];
    // Each mode hands over a different part of the entry, and vkc_release_opt then leaves that
    // part alone.
    switch (mode) {
    // Modes 1 and 16 hand over the whole values array, strings or polyline points included.
    case 1:
    case 16:
        e->flags |= VKC_OPTE_ARRAY_SAVED;
        return e->values;
    // Mode 2 hands over only the first string; the rest and the array are still freed with the
    // list.
    case 2:
        if (def->type != VKC_OT_STRING || e->count == 0 || e->values == NULL) return NULL;
        e->flags |= VKC_OPTE_STRING_SAVED;
        return ((char **) e->values)[0];
    // Mode 4 hands over the raw text, which exists only for KEEPRAW rows.
    case 4:
        if (e->rawtext == NULL) return NULL;
        e->flags |= VKC_OPTE_RAW_SAVED;
        return e->rawtext;
    // Mode 8 returns a fresh copy and leaves the entry's ownership as it was.
    case 8:
        if (def->type != VKC_OT_STRING || e->count == 0 || e->values == NULL) return NULL;
        return vkc_strdup(list->core, ((char **) e->values)[0]);
    default:
        return NULL;
    }
}

int vkc_get_opt_utf8strings(const char *name, vkc_resopt *list, int mode, char ***pstrings)
{
    vkc_opt *e;
    int k;

    // Cleared first, so every path that returns 0 leaves *pstrings at NULL.
    if (pstrings != NULL) *pstrings = NULL;
    if (list == NULL) return 0;
    k = find_entry(list, name);
    if (k < 0) return 0;
    list->lastopt = k;
    e = &list->entries[k];
    if (e->count == 0) return 0;
    if (pstrings != NULL) *pstrings = (char **) e->values;

    /* strings already handed out belong to the caller and stay as they are */
    if (list->table[e->row].type == VKC_OT_STRING && !(e->flags & VKC_OPTE_ARRAY_SAVED) &&
        ((list->flags & VKC_OPTL_UTF8) || (e->flags & VKC_OPTE_UTF8))) {
        char **s = (char **) e->values;
        // Each string not yet handed out is replaced by a copy with a BOM added; empty strings
        // stay as they are.
        for (int i = (e->flags & VKC_OPTE_STRING_SAVED) ? 1 : 0; i < e->count; i++) {
            char *old = s[i];
            if (old == NULL || old[0] == 0) continue;
            s[i] = vkc_strdup_ext(list->core, old, VKC_STRDUP_ADDBOM);
            vkc_free(list->core, old);
        }
        // The entry counts as UTF-8 from here on.
        e->flags |= VKC_OPTE_UTF8;
    }
    // The ownership transfer of the given mode runs after the strings were replaced, so it hands
    // out the BOM copies.
    vkc_save_lastopt(list, mode);
    return e->count;
}

char *vkc_get_opt_utf8string(const char *name, vkc_resopt *list, int mode)
{
    char **s = NULL;
    // The first string, or NULL when the option has no values.
    if (vkc_get_opt_utf8strings(name, list, mode, &s) == 0 || s == NULL) return NULL;
    return s[0];
}

char *vkc_get_opt_filename(const char *name, vkc_resopt *list, int flags)
{
    vkc_opt *e;
    int k;

    if (list == NULL) return NULL;
    k = find_entry(list, name);
    if (k < 0) return NULL;
    list->lastopt = k;
    e = &list->entries[k];
    // Only string rows carry a file name.
    if (e->count == 0 || list->table[e->row].type != VKC_OT_STRING) return NULL;
    // The same conversion flags as NAME rows in convert_string, with 0x2000 added for UTF-8
    // values.
    flags |= 0x808;
    if ((list->flags & VKC_OPTL_UTF8) || (e->flags & VKC_OPTE_UTF8)) flags |= 0x2000;
    // The entry's name (the row name) goes to the converter with the first string.
    return vkc_convert_filename(list->core, ((char **) e->values)[0], 0, e->name, flags);
}

int vkc_get_boolean_bit(const char *name, vkc_resopt *list, int *target, int mask)
{
    int value = 0;
    // Not given leaves target unchanged and returns 0; otherwise the bits of mask are set or
    // cleared by the value.
    if (vkc_get_optvalues(name, list, &value, NULL) == 0) return 0;
    if (value)
        *target |= mask;
    else
        *target &= ~mask;
    return 1;
}

int vkc_is_lastopt_relative(vkc_resopt *list, int index)
{
    vkc_opt *e = last_entry(list);
    // index is the position of the number within the option's values (for polylines, the mark
    // index from convert_polyline). Out of range or without marks gives 0.
    if (e == NULL || e->relbits == NULL || index < 0 || index >= OPT_MAXMARKS) return 0;
    return vkc_getbit(e->relbits, (size_t) index) ? 1 : 0;
}

int vkc_is_lastopt_percent(vkc_resopt *list, int index)
{
    vkc_opt *e = last_entry(list);
    // Same index rule as vkc_is_lastopt_relative.
    if (e == NULL || e->pctbits == NULL || index < 0 || index >= OPT_MAXMARKS) return 0;
    return vkc_getbit(e->pctbits, (size_t) index) ? 1 : 0;
}

int vkc_is_lastopt_utf8(vkc_resopt *list)
{
    vkc_opt *e = last_entry(list);
    if (e == NULL) return 0;
    // True when the whole list or the option's own value is UTF-8.
    return ((list->flags & VKC_OPTL_UTF8) || (e->flags & VKC_OPTE_UTF8)) ? 1 : 0;
}

int vkc_get_num_optvalues(vkc_resopt *list)
{
    // The number of distinct options kept, after repeats and dropped dominated rows.
    return list != NULL ? list->count : 0;
}

int vkc_has_special_options(vkc_resopt *list)
{
    // Set by vkc_parse_optval when any option of a SPECIAL row was parsed.
    return (list != NULL && (list->flags & VKC_OPTL_SPECIAL)) ? 1 : 0;
}

void vkc_cleanup_optionlist(vkc_core *core, vkc_resopt *list)
{
    // Gives the list's block back to vkc_free_tmp; NULL is ignored.
    if (list != NULL) vkc_free_tmp(core, list);
}

void vkc_cleanup_optstringlist(vkc_core *core, char **strings, int count)
{
    // Frees count strings and then the array; a NULL array is ignored.
    if (strings == NULL) return;
    for (int i = 0; i < count; i++) vkc_free(core, strings[i]);
    vkc_free(core, strings);
}
