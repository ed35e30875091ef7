/* CMaps: the table of predefined CMaps, the per-context CMap stack, loading
 * CMap files from the resource category CMap, the CMap file parser, the
 * code-to-CID lookup and the conversion of multi-byte strings (font names)
 * to UTF-16.  Owns fnt_cmapstack and its fnt_cmap records; calls the core's
 * PostScript scanner, file search, glyph tables and logging. */
#define VKC_UNIT "ft_cid"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ft_font.h"

/* ===================================================================== */
/* Vocabulary                                                              */
/* ===================================================================== */

#define K2 FNT_CMAP_CODE2UNICODE
// Predefined CMaps that may be named in a document. The third column is K2 exactly on the rows
// whose names begin with "Uni". The last column is 1 exactly on the rows named "V" or ending in
// "-V". fnt_get_predefined_cmap_info copies whole rows out of this table, and cm_is_loadable
// accepts any name found here.
const fnt_predef_cmap fnt_predefined_cmaps[] = {
    {"83pv-RKSJ-H", FNT_CC_JAPAN1, 0, 140, {1, 1, 1, 1}, 0},
    {"90ms-RKSJ-H", FNT_CC_JAPAN1, 0, 140, {2, 2, 2, 2}, 0},
    {"90ms-RKSJ-V", FNT_CC_JAPAN1, 0, 140, {2, 2, 2, 2}, 1},
    {"90msp-RKSJ-H", FNT_CC_JAPAN1, 0, 140, {2, 2, 2, 2}, 0},
    {"90msp-RKSJ-V", FNT_CC_JAPAN1, 0, 140, {2, 2, 2, 2}, 1},
    {"90pv-RKSJ-H", FNT_CC_JAPAN1, 0, 140, {1, 1, 1, 1}, 0},
    {"Add-RKSJ-H", FNT_CC_JAPAN1, 0, 140, {1, 1, 1, 1}, 0},
    {"Add-RKSJ-V", FNT_CC_JAPAN1, 0, 140, {1, 1, 1, 1}, 1},
    {"EUC-H", FNT_CC_JAPAN1, 0, 140, {1, 1, 1, 1}, 0},
    {"EUC-V", FNT_CC_JAPAN1, 0, 140, {1, 1, 1, 1}, 1},
    {"Ext-RKSJ-H", FNT_CC_JAPAN1, 0, 140, {2, 2, 2, 2}, 0},
    {"Ext-RKSJ-V", FNT_CC_JAPAN1, 0, 140, {2, 2, 2, 2}, 1},
    {"H", FNT_CC_JAPAN1, 0, 140, {1, 1, 1, 1}, 0},
    {"V", FNT_CC_JAPAN1, 0, 140, {1, 1, 1, 1}, 1},
    {"UniJIS-UCS2-H", FNT_CC_JAPAN1, K2, 140, {4, 4, 6, 6}, 0},
    {"UniJIS-UCS2-V", FNT_CC_JAPAN1, K2, 140, {4, 4, 6, 6}, 1},
    {"UniJIS-UCS2-HW-H", FNT_CC_JAPAN1, K2, 140, {4, 4, 6, 6}, 0},
    {"UniJIS-UCS2-HW-V", FNT_CC_JAPAN1, K2, 140, {4, 4, 6, 6}, 1},
    {"UniJIS-UTF16-H", FNT_CC_JAPAN1, K2, 150, {0, 5, 6, 7}, 0},
    {"UniJIS-UTF16-V", FNT_CC_JAPAN1, K2, 150, {0, 5, 6, 7}, 1},
    {"GB-EUC-H", FNT_CC_GB1, 0, 140, {0, 0, 0, 0}, 0},
    {"GB-EUC-V", FNT_CC_GB1, 0, 140, {0, 0, 0, 0}, 1},
    {"GBpc-EUC-H", FNT_CC_GB1, 0, 140, {0, 0, 0, 0}, 0},
    {"GBpc-EUC-V", FNT_CC_GB1, 0, 140, {0, 0, 0, 0}, 1},
    {"GBK-EUC-H", FNT_CC_GB1, 0, 140, {2, 2, 2, 2}, 0},
    {"GBK-EUC-V", FNT_CC_GB1, 0, 140, {2, 2, 2, 2}, 1},
    {"GBKp-EUC-H", FNT_CC_GB1, 0, 140, {2, 2, 2, 2}, 0},
    {"GBKp-EUC-V", FNT_CC_GB1, 0, 140, {2, 2, 2, 2}, 1},
    {"GBK2K-H", FNT_CC_GB1, 0, 140, {4, 4, 5, 5}, 0},
    {"GBK2K-V", FNT_CC_GB1, 0, 140, {4, 4, 5, 5}, 1},
    {"UniGB-UCS2-H", FNT_CC_GB1, K2, 140, {4, 4, 4, 4}, 0},
    {"UniGB-UCS2-V", FNT_CC_GB1, K2, 140, {4, 4, 4, 4}, 1},
    {"UniGB-UTF16-H", FNT_CC_GB1, K2, 150, {0, 4, 5, 5}, 0},
    {"UniGB-UTF16-V", FNT_CC_GB1, K2, 150, {0, 4, 5, 5}, 1},
    {"B5pc-H", FNT_CC_CNS1, 0, 140, {0, 0, 0, 0}, 0},
    {"B5pc-V", FNT_CC_CNS1, 0, 140, {0, 0, 0, 0}, 1},
    {"HKscs-B5-H", FNT_CC_CNS1, 0, 140, {3, 3, 5, 6}, 0},
    {"HKscs-B5-V", FNT_CC_CNS1, 0, 140, {3, 3, 5, 6}, 1},
    {"ETen-B5-H", FNT_CC_CNS1, 0, 140, {0, 0, 0, 0}, 0},
    {"ETen-B5-V", FNT_CC_CNS1, 0, 140, {0, 0, 0, 0}, 1},
    {"ETenms-B5-H", FNT_CC_CNS1, 0, 140, {0, 0, 0, 0}, 0},
    {"ETenms-B5-V", FNT_CC_CNS1, 0, 140, {0, 0, 0, 0}, 1},
    {"CNS-EUC-H", FNT_CC_CNS1, 0, 140, {0, 0, 0, 0}, 0},
    {"CNS-EUC-V", FNT_CC_CNS1, 0, 140, {0, 0, 0, 0}, 1},
    {"UniCNS-UCS2-H", FNT_CC_CNS1, K2, 140, {3, 3, 3, 3}, 0},
    {"UniCNS-UCS2-V", FNT_CC_CNS1, K2, 140, {3, 3, 3, 3}, 1},
    {"UniCNS-UTF16-H", FNT_CC_CNS1, K2, 150, {0, 4, 4, 7}, 0},
    {"UniCNS-UTF16-V", FNT_CC_CNS1, K2, 150, {0, 4, 4, 7}, 1},
    {"KSC-EUC-H", FNT_CC_KOREA1, 0, 140, {0, 0, 0, 0}, 0},
    {"KSC-EUC-V", FNT_CC_KOREA1, 0, 140, {0, 0, 0, 0}, 1},
    {"KSCms-UHC-H", FNT_CC_KOREA1, 0, 140, {1, 1, 1, 1}, 0},
    {"KSCms-UHC-V", FNT_CC_KOREA1, 0, 140, {1, 1, 1, 1}, 1},
    {"KSCms-UHC-HW-H", FNT_CC_KOREA1, 0, 140, {1, 1, 1, 1}, 0},
    {"KSCms-UHC-HW-V", FNT_CC_KOREA1, 0, 140, {1, 1, 1, 1}, 1},
    {"KSCpc-EUC-H", FNT_CC_KOREA1, 0, 140, {0, 0, 0, 0}, 0},
    {"UniKS-UCS2-H", FNT_CC_KOREA1, K2, 140, {1, 1, 1, 1}, 0},
    {"UniKS-UCS2-V", FNT_CC_KOREA1, K2, 140, {1, 1, 1, 1}, 1},
    {"UniKS-UTF16-H", FNT_CC_KOREA1, K2, 150, {0, 2, 2, 2}, 0},
    {"UniKS-UTF16-V", FNT_CC_KOREA1, K2, 150, {0, 2, 2, 2}, 1},
    {"KSCpc-EUC-V", FNT_CC_KOREA1, 0, 140, {0, 0, 0, 0}, 1},
    {"UniAKR-UTF16-H", FNT_CC_KR, K2, 200, {0, 0, 0, 9}, 0},
};
#undef K2
// Derived from the array's size, so adding or removing a row needs no other change.
const int fnt_predefined_cmaps_count =
    (int) (sizeof fnt_predefined_cmaps / sizeof fnt_predefined_cmaps[0]);

/* CMaps of the character collections that are not predefined for PDF
 * documents but are resources of the CMap category. */
static const char *const fnt_resource_cmaps[] = {
    "Adobe-CNS1-7",   "Adobe-CNS1-UCS2",   "Adobe-GB1-5", "Adobe-GB1-UCS2",
    "Adobe-Japan1-7", "Adobe-Japan1-UCS2", "Adobe-Korea1-2", "Adobe-Korea1-UCS2",
    "Adobe-KR-9",     "Adobe-KR-UCS2",     NULL};

// Maps an /Ordering name to a character collection. fnt_get_charcoll turns any name not listed
// here into FNT_CC_UNKNOWN.
static const vkc_keylist fnt_charcoll_keylist[] = {
    {"Japan1", FNT_CC_JAPAN1}, {"GB1", FNT_CC_GB1},       {"CNS1", FNT_CC_CNS1},
    {"KR", FNT_CC_KR},         {"Korea1", FNT_CC_KOREA1}, {"Identity", FNT_CC_IDENTITY},
    {"Unknown", FNT_CC_UNKNOWN}, {NULL, 0}};

// Read in reverse by fnt_load_cid2unicode_cmap, collection code to name, to find the
// CID-to-Unicode CMap of a collection. Each name listed here also appears in fnt_resource_cmaps,
// so cm_is_loadable lets it through.
static const vkc_keylist fnt_ucs2cmap_keylist[] = {
    {"Adobe-Japan1-UCS2", FNT_CC_JAPAN1}, {"Adobe-GB1-UCS2", FNT_CC_GB1},
    {"Adobe-CNS1-UCS2", FNT_CC_CNS1},     {"Adobe-Korea1-UCS2", FNT_CC_KOREA1},
    {"Adobe-KR-UCS2", FNT_CC_KR},         {NULL, 0}};

// Used only to print the kind in the log of fnt_load_cmap_internal.
static const vkc_keylist fnt_cmaptype_keylist[] = {
    {"Code->CID", FNT_CMAP_CODE2CID},
    {"CID->Unicode", FNT_CMAP_CID2UNICODE},
    {"Code->Unicode", FNT_CMAP_CODE2UNICODE},
    {NULL, 0}};

/* /Ordering inside CMap files, by kind. */
static const vkc_keylist fnt_charcoll_asciikeylist[] = {
    {"Japan1", FNT_CC_JAPAN1}, {"GB1", FNT_CC_GB1}, {"CNS1", FNT_CC_CNS1},
    {"Korea1", FNT_CC_KOREA1}, {"KR", FNT_CC_KR},   {NULL, 0}};
// Used by cm_sysinfo_key when a CID-to-Unicode CMap is parsed. The names use underscores where the
// resource names above use hyphens.
static const vkc_keylist fnt_ucs2cmap_asciikeylist[] = {
    {"Adobe_Japan1_UCS2", FNT_CC_JAPAN1}, {"Adobe_GB1_UCS2", FNT_CC_GB1},
    {"Adobe_CNS1_UCS2", FNT_CC_CNS1},     {"Adobe_Korea1_UCS2", FNT_CC_KOREA1},
    {"Adobe_KR_UCS2", FNT_CC_KR},         {NULL, 0}};
// Used for the remaining kinds (Code->Unicode). A matching /Ordering sets charcoll to 0 here, not
// to a collection code.
static const vkc_keylist fnt_tounicode_asciikeylist[] = {{"UCS", 0}, {NULL, 0}};

/* Fall-back CMaps of the string conversion, by code page. */
static const char *const codepages[] = {"", "cp932", "cp936", "cp950", "cp949", NULL};
// Code page number to fall-back CMap name. fnt_convert_unknown_cmapstring gets the number from the
// codepages strings, so "cp932" leads to "90ms-RKSJ-H". The empty first codepages entry stands for
// the caller's own handle.
static const vkc_keylist fnt_cphcmap_keylist[] = {
    {"90ms-RKSJ-H", 932}, {"GB-EUC-H", 936}, {"ETen-B5-H", 950}, {"KSCms-UHC-H", 949}, {NULL, 0}};

/* The PostScript words of CMap files, alphabetical, codes 14 to 92. */
enum {
    // Each value equals the code that ps_keyword_list gives the same word. The scanner returns
    // those codes, so the two must be changed together.
    PS_BEGINBFCHAR = 20,
    PS_BEGINBFRANGE = 21,
    PS_BEGINCIDCHAR = 22,
    PS_BEGINCIDRANGE = 23,
    PS_BEGINNOTDEFCHAR = 26,
    PS_BEGINNOTDEFRANGE = 27,
    PS_ENDBFCHAR = 44,
    PS_ENDBFRANGE = 45,
    PS_ENDCIDCHAR = 46,
    PS_ENDCIDRANGE = 47,
    PS_ENDCMAP = 48,
    PS_ENDNOTDEFCHAR = 50,
    PS_ENDNOTDEFRANGE = 51,
    PS_USECMAP = 90
};
static const vkc_keylist ps_keyword_list[] = {
    {"abs", 14}, {"add", 15}, {"and", 16}, {"array", 17}, {"atan", 18}, {"begin", 19},
    {"beginbfchar", 20}, {"beginbfrange", 21}, {"begincidchar", 22}, {"begincidrange", 23},
    {"begincmap", 24}, {"begincodespacerange", 25}, {"beginnotdefchar", 26},
    {"beginnotdefrange", 27}, {"beginrearrangedfont", 28}, {"beginusematrix", 29},
    {"bitshift", 30}, {"ceiling", 31}, {"copy", 32}, {"cos", 33}, {"cvi", 34}, {"cvr", 35},
    {"currentdict", 36}, {"def", 37}, {"defineresource", 38}, {"dict", 39}, {"div", 40},
    {"dup", 41}, {"eexec", 42}, {"end", 43}, {"endbfchar", 44}, {"endbfrange", 45},
    {"endcidchar", 46}, {"endcidrange", 47}, {"endcmap", 48}, {"endcodespacerange", 49},
    {"endnotdefchar", 50}, {"endnotdefrange", 51}, {"endrearrangedfont", 52},
    {"endusematrix", 53}, {"eq", 54}, {"exch", 55}, {"exp", 56}, {"false", 57},
    {"findresource", 58}, {"floor", 59}, {"for", 60}, {"ge", 61}, {"get", 62},
    {"getinterval", 63}, {"gt", 64}, {"idiv", 65}, {"if", 66}, {"ifelse", 67}, {"index", 68},
    {"le", 69}, {"ln", 70}, {"log", 71}, {"lt", 72}, {"mod", 73}, {"mul", 74}, {"ne", 75},
    {"neg", 76}, {"not", 77}, {"or", 78}, {"pop", 79}, {"put", 80}, {"putinterval", 81},
    {"readonly", 82}, {"roll", 83}, {"round", 84}, {"sin", 85}, {"sqrt", 86}, {"sub", 87},
    {"true", 88}, {"truncate", 89}, {"usecmap", 90}, {"usefont", 91}, {"xor", 92},
    {NULL, 0}};
// Number of keyword entries, 14 to 92 inclusive, which is 79. It must match the non-NULL entries
// of ps_keyword_list handed to vkc_scn_new.
#define PS_NKEYWORDS 79

/* Conversion flags handed to the ligature resolution. */
#define FNT_CMAP_CONVFLAGS 1048
/* Unicode units of one code at most. */
#define FNT_MAXUNITS 8
/* Moved table entries one CMap file may cause (out-of-order insertions). */
#define FNT_CMAP_MAXMOVES (256 * 1024 * 1024)

// Logs at the given level in the encoding log class, only when that class is enabled for the core.
#define CLOG(core, level, ...) vkc_logg_cond((core), (level), VKC_LC_ENCODING, __VA_ARGS__)

/* ===================================================================== */
/* Table lookups                                                           */
/* ===================================================================== */

int fnt_get_predefined_cmap_info(const char *name, fnt_predef_cmap *row)
{
    // Linear search by exact, case-sensitive name. On a hit the row is copied when row is given,
    // and the collection code is returned. A NULL or unknown name gives 0.
    if (name == NULL) return 0;
    for (int i = 0; i < fnt_predefined_cmaps_count; i++)
        if (strcmp(fnt_predefined_cmaps[i].name, name) == 0) {
            if (row != NULL) *row = fnt_predefined_cmaps[i];
            return fnt_predefined_cmaps[i].charcoll;
        }
    return 0;
}

// Both tests look only at the name's prefix, for example "UniGB-UTF16-H" for the first and
// "Adobe-GB1-UCS2" for the second. NULL gives 0.
int fnt_is_cmap_uni2cid(const char *name) { return name != NULL && strncmp(name, "Uni", 3) == 0; }

int fnt_is_cmap_cid2uni(const char *name) { return name != NULL && strncmp(name, "Adobe", 5) == 0; }

int fnt_get_charcoll(const char *ordering)
{
    // A NULL ordering and a name missing from the keylist both give FNT_CC_UNKNOWN, never
    // VKC_NO_KEYCODE.
    int c = ordering != NULL ? vkc_get_keycode(ordering, fnt_charcoll_keylist) : VKC_NO_KEYCODE;
    return c == VKC_NO_KEYCODE ? FNT_CC_UNKNOWN : c;
}

/* A document's /Encoding names the CMap, and the name becomes a file name:
 * only the predefined CMaps and the collections' own CMaps may be loaded,
 * so no name can lead the file search out of the resource directories. */
static int cm_is_loadable(const char *name)
{
    // The predefined table is checked first, then the NULL-terminated resource list. For example
    // "Adobe-KR-9" passes only through the second list, and any other string gives 0.
    if (fnt_get_predefined_cmap_info(name, NULL) != 0) return 1;
    for (int i = 0; fnt_resource_cmaps[i] != NULL; i++)
        if (strcmp(fnt_resource_cmaps[i], name) == 0) return 1;
    return 0;
}

static int cm_is_vertical(const char *name)
{
    // name must not be NULL. "V" alone or any "-V" suffix counts as vertical, so "UniJIS-UTF16-V"
    // gives 1 while "H" and "Identity-H" give 0.
    size_t n = strlen(name);
    return strcmp(name, "V") == 0 || (n >= 2 && strcmp(name + n - 2, "-V") == 0);
}

/* ===================================================================== */
/* Records and the stack                                                   */
/* ===================================================================== */

void fnt_init_cmap(vkc_core *core, fnt_cmap *cmap, const char *name)
{
    // Zeroing leaves every table empty and borrowed at 0. usecmap -1 means no parent, and the
    // lookup only follows values of 0 or more. The name is copied, so the caller keeps its own
    // string.
    memset(cmap, 0, sizeof *cmap);
    cmap->usecmap = -1;
    cmap->convflags = FNT_CMAP_CONVFLAGS;
    cmap->vertical = cm_is_vertical(name);
    cmap->name = vkc_strdup(core, name);
}

void fnt_cleanup_cmap(vkc_core *core, fnt_cmap *cmap)
{
    // Each pointer is reset after it is freed and each table is set back to empty. A record
    // cleaned by fnt_parse_cmap can then be cleaned again by an outer handler without meeting
    // stale pointers.
    vkc_free(core, cmap->name);
    cmap->name = NULL;
    vkc_free(core, cmap->usename);
    cmap->usename = NULL;
    for (int i = 0; i < 3; i++) {
        vkc_free(core, cmap->codes[i].items);
        cmap->codes[i] = fnt_codetab{};
        vkc_free(core, cmap->ranges[i].items);
        cmap->ranges[i] = fnt_rangetab{};
    }
    // Borrowed pair tables belong to the CID-to-Unicode CMap they were copied from, which frees
    // them itself. Freeing them here as well would free them twice.
    if (!cmap->borrowed) {
        vkc_free(core, cmap->bfchar.items);
        vkc_free(core, cmap->bfrange.items);
    }
    cmap->bfchar = fnt_pairtab{};
    cmap->bfrange = fnt_pairtab{};
    cmap->borrowed = 0;
}

fnt_cmapstack *fnt_new_cmapstack(vkc_core *core)
{
    // The zeroed block starts with no records, no capacity and a loading depth of 0.
    fnt_cmapstack *s =
        (fnt_cmapstack *) vkc_calloc(core, sizeof(fnt_cmapstack), "zorv_fnt_new_cmapstack");
    s->core = core;
    return s;
}

void fnt_delete_cmapstack(fnt_cmapstack *stack)
{
    if (stack == NULL) return;
    // Cleans every record in turn. Records with borrowed tables skip freeing those, so the order
    // in which owner and borrower are cleaned does not matter.
    for (int i = 0; i < stack->count; i++) fnt_cleanup_cmap(stack->core, &stack->cmaps[i]);
    vkc_free(stack->core, stack->cmaps);
    vkc_free(stack->core, stack);
}

const fnt_cmap *fnt_get_cmap(const fnt_cmapstack *stack, int handle)
{
    // A handle is an index into the record array. The returned pointer can move when a later load
    // grows the array, so callers should keep handles rather than pointers.
    if (stack == NULL || handle < 0 || handle >= stack->count) return NULL;
    return &stack->cmaps[handle];
}

static int cm_find(const fnt_cmapstack *stack, const char *name)
{
    // Linear search by exact name. The kind a CMap was loaded with is not compared.
    for (int i = 0; i < stack->count; i++)
        if (strcmp(stack->cmaps[i].name, name) == 0) return i;
    return -1;
}

static int cm_push(fnt_cmapstack *stack, const fnt_cmap *cmap)
{
    // Grows the array when full. Realloc moves only the fnt_cmap records; the tables they point to
    // stay where they are, so borrowed pointers stay valid.
    if (stack->count >= stack->capacity) {
        int cap = (int) vkc_grow_cap(stack->capacity, (int64_t) stack->count + 1, (int64_t) stack->capacity + 4,
                                     INT_MAX);
        stack->cmaps = (fnt_cmap *) vkc_realloc(stack->core, stack->cmaps, cap * sizeof(fnt_cmap),
                                                "zorv_fnt_load_cmap");
        stack->capacity = cap;
    }
    // Shallow copy: from here the stack owns the record's tables, and the caller must not clean
    // its local copy. The handle is the index before the increment.
    stack->cmaps[stack->count] = *cmap;
    return stack->count++;
}

/* ===================================================================== */
/* Parser                                                                  */
/* ===================================================================== */

typedef struct cm_parser_s {
    // State of one parse. count holds the last integer read, which tells cm_block how many entries
    // to accept; entries and moves feed the limits in cm_budget. pushed makes cm_next return the
    // current token once more instead of reading a new one.
    vkc_core *core;
    fnt_cmapstack *stack;
    fnt_cmap *cmap;
    int kind;
    vkc_scn *scn;
    char *lastname;     /* owned */
    int count;          /* last integer: entries of the next block */
    long entries;       /* code entries and pairs produced so far */
    long moves;         /* table entries moved by insertions so far */
    int pushed;         /* the current token is to be read again */
} cm_parser;

static int cm_next(cm_parser *p)
{
    // A pushed-back token is returned through vkc_scn_ctok without advancing, and the flag is
    // cleared so it is replayed only once.
    if (p->pushed) {
        p->pushed = 0;
        return vkc_scn_ctok(p->scn);
    }
    return vkc_scn_ntok(p->scn);
}

/* Reasons a parse fails; the message is recorded where the fault is seen. */
static void cm_fail_syntax(cm_parser *p)
{
    char pos[32];
    // Records message 7104 with the CMap name and the scanner's current position, printed as a
    // decimal number.
    snprintf(pos, sizeof pos, "%lld", (long long) vkc_scn_cpos(p->scn));
    vkc_set_errmsg(p->core, 7104, p->cmap->name, pos, NULL, NULL);
}

static void cm_fail_op(cm_parser *p, int number, int token)
{
    char pos[32];
    // The token is printed as its keyword. Tokens that are not keywords, such as strings, print as
    // an empty word.
    const char *word = vkc_get_keyword(token, ps_keyword_list);
    snprintf(pos, sizeof pos, "%lld", (long long) vkc_scn_cpos(p->scn));
    vkc_set_errmsg(p->core, number, p->cmap->name, pos, word != NULL ? word : "", NULL);
}

/* Counts produced entries against the limit; 0 (7104 recorded) beyond it. */
static int cm_budget(cm_parser *p, long n)
{
    // n is added before the check, so the failing call already counts. moves is raised by
    // cm_put_pairs before it calls here, so both limits are tested on every call.
    p->entries += n;
    if (p->entries <= FNT_CMAP_MAXENTRIES && p->moves <= FNT_CMAP_MAXMOVES) return 1;
    cm_fail_syntax(p);
    return 0;
}

static uint32_t cm_code(const unsigned char *s, int n)
{
    uint32_t v = 0;
    // Big-endian, and at most the first four bytes. For example <8140> gives 0x8140 and <20> gives
    // 0x20.
    for (int i = 0; i < n && i < 4; i++) v = (v << 8) | s[i];
    return v;
}

static int cm_lenclass(int length)
{
    // Lengths 1, 2 and 4 select tables 0, 1 and 2. Any other length, 3 for example, gives -1, and
    // callers then skip the entry without failing.
    return length == 1 ? 0 : length == 2 ? 1 : length == 4 ? 2 : -1;
}

static void cm_maxcid(fnt_cmap *cmap, long cid)
{
    // The maximum is clamped to 0xFFFF, so a range whose last CID would be larger still records
    // 0xFFFF.
    if (cid > cmap->maxcid) cmap->maxcid = (int) (cid > 0xFFFF ? 0xFFFF : cid);
}

/* Appends every code from low to high (low alone without high) with the
 * CID to the single-code table of the length; 0 beyond the limit. */
static int fnt_insert_cmap_code_entry(cm_parser *p, uint32_t low, const uint32_t *high,
                                      int length, int cid)
{
    // maxcid is raised even when the length has no table and the entry itself is dropped with a
    // result of 1. A range with high below low is also dropped with 1.
    int c = cm_lenclass(length);
    cm_maxcid(p->cmap, cid);
    if (c < 0) return 1;
    uint32_t last = high != NULL ? *high : low;
    if (last < low) return 1;
    // Worked on 64 bits so that low 0 and high 0xFFFFFFFF gives 2^32 without wrapping. That count
    // is over the limit and fails with 7104.
    uint64_t n = (uint64_t) last - low + 1;
    if (n > FNT_CMAP_MAXENTRIES || !cm_budget(p, (long) n)) {
        if (n > FNT_CMAP_MAXENTRIES) cm_fail_syntax(p);
        return 0;
    }
    fnt_codetab *t = &p->cmap->codes[c];
    for (uint64_t i = 0; i < n; i++) {
        if (t->count >= t->capacity) {
            // Below 1023 entries capacity grows by 1024, above it the table doubles plus one.
            // Entries are appended in file order, and cm_find_code's binary search relies on codes
            // coming in ascending order.
            int cap = t->count < 1023 ? t->capacity + 1024 : 2 * t->count + 1;
            t->items = (fnt_cidcode *) vkc_realloc(p->core, t->items, cap * sizeof(fnt_cidcode),
                                                   "zorv_fnt_insert_cmap_code_entry");
            t->capacity = cap;
        }
        t->items[t->count].code = (uint32_t) (low + i);
        t->items[t->count].cid = (uint16_t) cid;
        t->count++;
    }
    return 1;
}

static void cm_add_range(cm_parser *p, int c, uint32_t low, uint32_t high, int cid)
{
    // Same growth rule as the single-code tables. One record stands for the whole range, which is
    // why cm_cidrange charges the budget only 1.
    fnt_rangetab *t = &p->cmap->ranges[c];
    if (t->count >= t->capacity) {
        int cap = t->count < 1023 ? t->capacity + 1024 : 2 * t->count + 1;
        t->items = (fnt_cidrange *) vkc_realloc(p->core, t->items, cap * sizeof(fnt_cidrange),
                                                "zorv_fnt_parse_cmap");
        t->capacity = cap;
    }
    t->items[t->count].low = low;
    t->items[t->count].high = high;
    t->items[t->count].cid = (uint16_t) cid;
    t->count++;
    // The last CID of the range is cid plus the span. For example <20> <7E> 1 raises maxcid to 1 +
    // 0x5E = 95.
    if (high >= low) cm_maxcid(p->cmap, (long) cid + (long) (high - low));
}

/* First index whose code is greater than code (upper) or not less (lower). */
static int cm_pair_bound(const fnt_pairtab *t, int code, int upper)
{
    // Lower or upper bound by binary search over codes kept in ascending order. For codes [5, 7,
    // 7, 9] and code 7, the lower bound is 1 and the upper bound is 3.
    int lo = 0, hi = t->count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (upper ? t->items[mid].code <= code : t->items[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* Puts the units of code into the sorted pair table, replacing the pairs
 * the code had; 0 beyond the limits. */
static int cm_put_pairs(cm_parser *p, fnt_pairtab *t, int code, const int *units, int n)
{
    // [a, b) is the run of pairs already stored for code. It is replaced by n new pairs, so a
    // later entry for the same code overrides an earlier one and the table stays sorted.
    int a = cm_pair_bound(t, code, 0);
    int b = cm_pair_bound(t, code, 1);
    int grow = n - (b - a);
    // Each pair after the run must move, so the tail length is counted against FNT_CMAP_MAXMOVES
    // before any memory is touched.
    p->moves += t->count - b;
    if (!cm_budget(p, n)) return 0;
    if (t->count + grow > t->capacity) {
        int cap = (int) vkc_grow_cap(t->capacity, (int64_t) t->count + grow, (int64_t) t->capacity + 1024, INT_MAX);
        t->items = (vkc_code_pair *) vkc_realloc(p->core, t->items, cap * sizeof(vkc_code_pair),
                                                 "zorv_fnt_insert_cmap_bfchar_entry");
        t->capacity = cap;
    }
    // grow may be negative: 2 old pairs replaced by 1 new one shift the tail left by 1, and 1 old
    // pair replaced by 3 shifts it right by 2.
    if (grow != 0 && b < t->count)
        memmove(&t->items[b + grow], &t->items[b], (t->count - b) * sizeof(vkc_code_pair));
    for (int i = 0; i < n; i++) {
        t->items[a + i].code = (uint16_t) code;
        t->items[a + i].value = (uint16_t) units[i];
    }
    t->count += grow;
    return 1;
}

static int cm_is_white_space(int u)
{
    // True for the listed code points only: the controls 0x9 to 0xD, the space and no-break
    // spaces, and the Unicode space and separator characters.
    return (u >= 0x9 && u <= 0xD) || u == 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F ||
           u == 0x205F || u == 0x3000;
}

/* Normalises a sequence of two or more units in place; returns the new
 * count (at least 1). */
static int fnt_postprocess_unicodelist(int *u, int n)
{
    // Single units are returned untouched. A sequence that is all white space or 0xFFFD shrinks to
    // one blank and skips the later steps, so a no-break space survives only in that case.
    if (n < 2) return n;
    /* trailing white space and replacement characters become one blank */
    int end = n, nbsp = 0;
    while (end > 0 && (cm_is_white_space(u[end - 1]) || u[end - 1] == 0xFFFD)) {
        if (u[end - 1] == 0xA0) nbsp = 1;
        end--;
    }
    if (end < n) {
        // {0x41, 0x20, 0xFFFD} ends as {0x41, 0x20}. If any trimmed unit was 0xA0, 0xA0 is written
        // here instead of 0x20.
        u[end++] = nbsp ? 0xA0 : 0x20;
        n = end;
    }
    /* trailing soft hyphens go, unless there is nothing else */
    end = n;
    while (end > 0 && u[end - 1] == 0xAD) end--;
    if (end == 0) {
        u[0] = 0xAD;
        return 1;
    }
    n = end;
    // Remaining 0xFFFD units are dropped and white space becomes 0x20. For example {0x41, 0x3000,
    // 0x42} turns into {0x41, 0x20, 0x42}. If nothing is left, a single blank is returned.
    if (n > 1) {
        int k = 0;
        for (int i = 0; i < n; i++) {
            if (u[i] == 0xFFFD) continue;
            u[k++] = cm_is_white_space(u[i]) ? 0x20 : u[i];
        }
        n = k > 0 ? k : 1;
        if (k == 0) u[0] = 0x20;
    }
    return n;
}

/* One bfchar entry: code to the destination bytes. */
static int fnt_insert_cmap_bfchar_entry(cm_parser *p, int code, const unsigned char *dst,
                                        int length)
{
    // A one-byte destination is warned about (7110) and taken as one unit. Longer destinations are
    // read as big-endian 16-bit units, at most FNT_MAXUNITS of them.
    int units[FNT_MAXUNITS], n = 0;
    char b1[16], b2[16];
    if (length == 1) {
        snprintf(b1, sizeof b1, "%d", code);
        snprintf(b2, sizeof b2, "%02X", dst[0]);
        vkc_warning(p->core, 7110, p->cmap->name, b1, b2, NULL);
        units[n++] = dst[0];
    } else {
        // Only the first 16 bytes are used. Even lengths of 18 or more are warned about with 7107;
        // a length of 16 fills all eight units without a warning.
        if (length >= 2 * FNT_MAXUNITS + 2) {
            vkc_warning(p->core, 7107, p->cmap->name, "8", NULL, NULL);
            length = 2 * FNT_MAXUNITS;
        }
        for (int i = 0; i + 1 < length && n < FNT_MAXUNITS; i += 2) units[n++] = (dst[i] << 8) | dst[i + 1];
    }
    n = fnt_postprocess_unicodelist(units, n);
    int out[FNT_MAXUNITS], m = 0;
    for (int i = 0; i < n && m < FNT_MAXUNITS; i++) {
        int v[FNT_MAXUNITS];
        int flags = p->cmap->convflags;
        // Every unit goes through vkc_resolve_ligatures with a fresh copy of the CMap's flags, and
        // its results are appended. The output stops at FNT_MAXUNITS units.
        int k = vkc_resolve_ligatures(p->core, units[i], NULL, v, &flags);
        for (int j = 0; j < k && m < FNT_MAXUNITS; j++) out[m++] = v[j];
    }
    return cm_put_pairs(p, &p->cmap->bfchar, code, out, m);
}

/* Source code of a bfchar or bfrange entry: one byte, or two big-endian. */
static int cm_srccode(const unsigned char *s, int n)
{
    // Longer source strings add only their first two bytes. The value therefore fits the 16-bit
    // code field of the pair tables.
    return n == 1 ? s[0] : (s[0] << 8) | s[1];
}

/* Reads the next token and copies it when it is a string of 1 to max
 * bytes; 0 otherwise (token left in the scanner). */
static int cm_string(cm_parser *p, unsigned char *buf, int max, int *len)
{
    // The string's byte count comes from vkc_scn_ival. An empty string or one longer than max
    // returns 0 and copies nothing.
    if (cm_next(p) != VKC_SCN_STRING) return 0;
    int n = vkc_scn_ival(p->scn);
    if (n < 1 || n > max) return 0;
    memcpy(buf, vkc_scn_sval(p->scn), (size_t) n);
    *len = n;
    return 1;
}

static int cm_cid(cm_parser *p, int *cid)
{
    // A non-integer token or an integer outside 0 to 0xFFFF returns 0. The parse then fails as a
    // syntax error.
    if (cm_next(p) != VKC_SCN_INT) return 0;
    *cid = vkc_scn_ival(p->scn);
    /* CIDs are 16-bit numbers */
    return *cid >= 0 && *cid <= 0xFFFF;
}

// Largest source code string and largest destination string an entry may have. A longer string
// fails the entry as a syntax error.
#define CM_MAXCODE 16
#define CM_MAXDST 512

/* One entry of a begincidchar or beginnotdefchar block. */
static int cm_cidchar(cm_parser *p)
{
    unsigned char s[CM_MAXCODE];
    int n, cid;
    // Results follow the entry convention: -1 for a malformed entry, 0 when a limit stops the
    // parse, 1 when accepted.
    if (!cm_string(p, s, CM_MAXCODE, &n) || !cm_cid(p, &cid)) return -1;
    return fnt_insert_cmap_code_entry(p, cm_code(s, n), NULL, n, cid);
}

/* One entry of a begincidrange or beginnotdefrange block. */
static int cm_cidrange(cm_parser *p, int notdef)
{
    unsigned char lo[CM_MAXCODE], hi[CM_MAXCODE];
    int n, m, cid;
    // Both ends of a range must have the same byte count. For example <8140> <817E> is accepted,
    // while <81> <817E> fails as syntax.
    if (!cm_string(p, lo, CM_MAXCODE, &n) || !cm_string(p, hi, CM_MAXCODE, &m) || n != m ||
        !cm_cid(p, &cid))
        return -1;
    uint32_t low = cm_code(lo, n), high = cm_code(hi, n);
    // notdefrange maps every code in the range to the same CID, one table entry each. So <00> <1F>
    // 1 adds 32 entries, all to CID 1.
    if (notdef) return fnt_insert_cmap_code_entry(p, low, &high, n, cid);
    int c = cm_lenclass(n);
    if (c >= 0) {
        if (!cm_budget(p, 1)) return 0;
        cm_add_range(p, c, low, high, cid);
    }
    return 1;
}

static int cm_bfchar(cm_parser *p)
{
    unsigned char src[CM_MAXCODE], dst[CM_MAXDST];
    int n, m;
    if (!cm_string(p, src, CM_MAXCODE, &n) || !cm_string(p, dst, CM_MAXDST, &m)) return -1;
    // A destination of one byte or an even number of bytes is accepted. Three bytes, for example,
    // fails the entry.
    if (m != 1 && m % 2 != 0) return -1;
    return fnt_insert_cmap_bfchar_entry(p, cm_srccode(src, n), dst, m);
}

static int cm_bfrange(cm_parser *p)
{
    unsigned char lo[CM_MAXCODE], hi[CM_MAXCODE];
    int n, m;
    char b1[16], b2[16], b3[16];
    if (!cm_string(p, lo, CM_MAXCODE, &n) || !cm_string(p, hi, CM_MAXCODE, &m) || n != m) return -1;
    int low = cm_srccode(lo, n), high = cm_srccode(hi, n);
    int tok = cm_next(p);

    // The array form needs one destination string per code from low to high, or just one when high
    // is below low, and then the closing bracket.
    if (tok == VKC_SCN_LBRACKET) {
        unsigned char dst[CM_MAXDST];
        int last = high > low ? high : low;
        for (int code = low; code <= last; code++) {
            int k;
            if (!cm_string(p, dst, CM_MAXDST, &k)) return -1;
            if (!fnt_insert_cmap_bfchar_entry(p, code, dst, k)) return 0;
        }
        return cm_next(p) == VKC_SCN_RBRACKET ? 1 : -1;
    }
    // Any other destination token ends the entry with nothing stored. The token has already been
    // consumed at this point.
    if (tok != VKC_SCN_STRING) return 1;

    int len = vkc_scn_ival(p->scn);
    const unsigned char *d = (const unsigned char *) vkc_scn_sval(p->scn);
    int units[FNT_MAXUNITS], k = 0;
    snprintf(b1, sizeof b1, "%d", low);
    snprintf(b2, sizeof b2, "%d", high);
    if (len == 0) {
        vkc_warning(p->core, 7111, p->cmap->name, NULL, NULL, NULL);
        return 1;
    }
    // An empty destination (7111), a reversed range (7108) or an odd length (7111) is warned about
    // and skipped. The parse goes on.
    if (high < low) {
        vkc_warning(p->core, 7108, p->cmap->name, b1, b2, NULL);
        return 1;
    }
    if (len == 1) {
        snprintf(b3, sizeof b3, "%02X", d[0]);
        vkc_warning(p->core, 7109, p->cmap->name, b1, b2, b3);
        units[k++] = d[0];
    } else if (len % 2 != 0) {
        vkc_warning(p->core, 7111, p->cmap->name, NULL, NULL, NULL);
        return 1;
    } else {
        if (len >= 2 * FNT_MAXUNITS + 2) {
            vkc_warning(p->core, 7107, p->cmap->name, "8", NULL, NULL);
            len = 2 * FNT_MAXUNITS;
        }
        for (int i = 0; i + 1 < len; i += 2) units[k++] = (d[i] << 8) | d[i + 1];
    }
    k = fnt_postprocess_unicodelist(units, k);
    // Only the last unit steps with the code. <20> <22> <0041> gives 0x20 to 0x41, 0x21 to 0x42
    // and 0x22 to 0x43. The step is applied after normalisation.
    for (int i = 0; low + i <= high; i++) {
        int seq[FNT_MAXUNITS];
        memcpy(seq, units, k * sizeof(int));
        seq[k - 1] += i;
        /* a sequence that would leave the 16-bit range ends the mapping */
        if (seq[k - 1] > 0xFFFF) break;
        if (!cm_put_pairs(p, &p->cmap->bfrange, low + i, seq, k)) return 0;
    }
    return 1;
}

/* An entry block: up to count entries, then its end operator.  1, or 0
 * with the message recorded. */
static int cm_block(cm_parser *p, int begin, int endop)
{
    // count is the integer read before the begin operator. "2 begincidchar <20> 1 <21> 2
    // endcidchar" is accepted, and a third entry fails with 7103.
    int count = p->count;
    for (int i = 0;; i++) {
        /* peek: the end operator may come before count entries */
        int tok = cm_next(p);
        if (tok == endop) return 1;
        // Reached only with a token that is not the end operator. Fewer entries than announced are
        // accepted; more are not.
        if (i >= count) {
            cm_fail_op(p, 7103, tok);
            return 0;
        }
        if (tok != VKC_SCN_STRING) {
            cm_fail_syntax(p);
            return 0;
        }
        /* the entry's first string is the current token: parse it again */
        p->pushed = 1;
        int r;
        // cm_endop maps every other begin operator to PS_ENDBFRANGE, so the default case here is
        // the bfrange entry.
        switch (begin) {
        case PS_BEGINCIDCHAR:
        case PS_BEGINNOTDEFCHAR: r = cm_cidchar(p); break;
        case PS_BEGINCIDRANGE: r = cm_cidrange(p, 0); break;
        case PS_BEGINNOTDEFRANGE: r = cm_cidrange(p, 1); break;
        case PS_BEGINBFCHAR: r = cm_bfchar(p); break;
        default: r = cm_bfrange(p); break;
        }
        // Only malformed entries record a message here. A result of 0 means the limit already
        // recorded one in cm_budget.
        if (r < 0) cm_fail_syntax(p);
        if (r <= 0) return 0;
    }
}

static int fnt_load_cmap_internal(fnt_cmapstack *stack, const char *name, int kind);

static void cm_set_lastname(cm_parser *p, const char *s)
{
    // The copy is taken before the old name is freed, so s may even point at the old name.
    char *copy = vkc_strdup(p->core, s);
    vkc_free(p->core, p->lastname);
    p->lastname = copy;
}

/* The keys of /CIDSystemInfo: the value token is read; a value of another
 * type is handled as an ordinary token. */
static void cm_sysinfo_key(cm_parser *p, const char *key)
{
    vkc_core *core = p->core;
    // For example "/Supplement 7" sets supplement to 7. "/Registry 5" does not match, so the 5 is
    // pushed back and the main loop stores it as the next count.
    int tok = cm_next(p);
    if (strcmp(key, "Registry") == 0 && tok == VKC_SCN_STRING) {
        CLOG(core, 2, "\t\tRegistry: \"%a\"\n", vkc_scn_sval(p->scn));
    } else if (strcmp(key, "Ordering") == 0 && tok == VKC_SCN_STRING) {
        // The kind selects which /Ordering names count. A Code->CID CMap expects "Japan1", while a
        // CID-to-Unicode CMap expects "Adobe_Japan1_UCS2".
        const vkc_keylist *table = p->kind == FNT_CMAP_CODE2CID      ? fnt_charcoll_asciikeylist
                                   : p->kind == FNT_CMAP_CID2UNICODE ? fnt_ucs2cmap_asciikeylist
                                                                     : fnt_tounicode_asciikeylist;
        int c = vkc_get_keycode(vkc_scn_sval(p->scn), table);
        p->cmap->charcoll = c == VKC_NO_KEYCODE ? FNT_CC_UNKNOWN : c;
        CLOG(core, 2, "\t\tOrdering: \"%a\"\n", vkc_scn_sval(p->scn));
    } else if (strcmp(key, "Supplement") == 0 && tok == VKC_SCN_INT) {
        p->cmap->supplement = vkc_scn_ival(p->scn);
        CLOG(core, 2, "\t\tSupplement: %d\n", p->cmap->supplement);
    } else {
        // The value is replayed to cm_parse_tokens, so for example a dictionary or a name after
        // the key is not lost.
        p->pushed = 1;
    }
}

/* usecmap with the last name read.  A chain that comes back to a CMap
 * being loaded, or that grows deeper than any resource CMap needs, would
 * recurse without end: it fails as illegal syntax. */
static int cm_usecmap(cm_parser *p)
{
    fnt_cmapstack *s = p->stack;
    // Only one usecmap per CMap is accepted, and it needs a preceding name such as "/90ms-RKSJ-H
    // usecmap".
    if (p->lastname == NULL || p->cmap->usename != NULL) {
        cm_fail_syntax(p);
        return 0;
    }
    CLOG(p->core, 1, "\tUse CMap \"%s\"\n", p->lastname);
    // A cycle is the CMap's own name, any name still on the stack's loading chain, or a chain
    // already FNT_CMAP_MAXDEPTH deep.
    int cycle = strcmp(p->lastname, p->cmap->name) == 0 || s->depth >= FNT_CMAP_MAXDEPTH;
    for (int i = 0; i < s->depth && !cycle; i++)
        cycle = strcmp(s->loading[i], p->lastname) == 0;
    if (cycle) {
        cm_fail_syntax(p);
        return 0;
    }
    // The parent is loaded with the child's kind and is pushed before the child. Its handle is
    // therefore always lower, which the lookup's recursion depends on.
    int h = fnt_load_cmap_internal(s, p->lastname, p->kind);
    if (h < 0) return 0;
    p->cmap->usename = vkc_strdup(p->core, p->lastname);
    p->cmap->usecmap = h;
    return 1;
}

static int cm_endop(int begin)
{
    // Pairs each begin operator with the end operator cm_block waits for.
    switch (begin) {
    case PS_BEGINCIDCHAR: return PS_ENDCIDCHAR;
    case PS_BEGINCIDRANGE: return PS_ENDCIDRANGE;
    case PS_BEGINNOTDEFCHAR: return PS_ENDNOTDEFCHAR;
    case PS_BEGINNOTDEFRANGE: return PS_ENDNOTDEFRANGE;
    case PS_BEGINBFCHAR: return PS_ENDBFCHAR;
    default: return PS_ENDBFRANGE;
    }
}

/* The token loop; 1 at endcmap or the end of the data, else 0 with the
 * message recorded. */
static int cm_parse_tokens(cm_parser *p)
{
    vkc_core *core = p->core;
    for (;;) {
        // Tokens not handled below are skipped, so operators such as def, dict and
        // begincodespacerange have no effect on the tables.
        int tok = cm_next(p);
        switch (tok) {
        case VKC_SCN_INT:
            // Every integer outside a block replaces count, so the integer right before a begin
            // operator sets how many entries that block may hold.
            p->count = vkc_scn_ival(p->scn);
            CLOG(core, 5, "\t\tinteger: %d\n", p->count);
            break;
        case VKC_SCN_NAME: {
            cm_set_lastname(p, vkc_scn_sval(p->scn));
            const char *key = p->lastname;
            // Every name is remembered for a later usecmap. Only the three CIDSystemInfo keys read
            // their value here.
            if (strcmp(key, "Registry") == 0 || strcmp(key, "Ordering") == 0 ||
                strcmp(key, "Supplement") == 0)
                cm_sysinfo_key(p, key);
            break;
        }
        case VKC_SCN_ERROR: {
            char pos[32];
            snprintf(pos, sizeof pos, "%lld", (long long) vkc_scn_cpos(p->scn));
            // Scanner errors only warn, at the scanner position, and parsing goes on with the next
            // token.
            vkc_warning(core, 7104, p->cmap->name, pos, NULL, NULL);
            break;
        }
        case VKC_SCN_EOF:
        // Running out of data without endcmap counts as success, just like endcmap itself.
        case PS_ENDCMAP: return 1;
        case PS_USECMAP:
            if (!cm_usecmap(p)) return 0;
            break;
        case PS_BEGINCIDCHAR:
        case PS_BEGINCIDRANGE:
        case PS_BEGINNOTDEFCHAR:
        case PS_BEGINNOTDEFRANGE:
        case PS_BEGINBFCHAR:
        case PS_BEGINBFRANGE: {
            int cidblock = tok != PS_BEGINBFCHAR && tok != PS_BEGINBFRANGE;
            // CID blocks are allowed only in Code->CID CMaps and bf blocks only in the other
            // kinds. A mismatch fails with 7102, naming the operator.
            if (cidblock != (p->kind == FNT_CMAP_CODE2CID)) {
                cm_fail_op(p, 7102, tok);
                return 0;
            }
            CLOG(core, 5, "\t\t%s: %d entries\n", vkc_get_keyword(tok, ps_keyword_list), p->count);
            if (!cm_block(p, tok, cm_endop(tok))) return 0;
            break;
        }
        default: break;
        }
    }
}

// Reallocs a table down to its count. Empty tables are left as they are, so no zero-size realloc
// happens.
template <typename T> static void cm_shrink(vkc_core *core, T **items, int *capacity, int count)
{
    if (count > 0 && count < *capacity) {
        *items = (T *) vkc_realloc(core, *items, count * sizeof(T), "zorv_fnt_parse_cmap");
        *capacity = count;
    }
}

static void cm_logg_tables(vkc_core *core, const fnt_cmap *c)
{
    static const char *const codetitles[3] = {"\t\tSingle byte code:\n", "\t\tDouble byte code:\n",
                                              "\t\tFour byte code:\n"};
    static const char *const rangetitles[3] = {"\t\tSingle byte code range:\n",
                                               "\t\tDouble byte code range:\n",
                                               "\t\tFour byte code range:\n"};
    static const char *const codeformats[3] = {"\t\t\t<%02x> %d\n", "\t\t\t<%04x> %d\n",
                                               "\t\t\t<%08x> %d\n"};
    static const char *const rangeformats[3] = {"\t\t\t<%02x> <%02x> %d\n",
                                                "\t\t\t<%04x> <%04x> %d\n",
                                                "\t\t\t<%08x> <%08x> %d\n"};
    // Writes every table entry, so it returns at once unless level 5 of the encoding class is
    // enabled.
    if (!vkc_logg_is_enabled(core, 5, VKC_LC_ENCODING)) return;
    vkc_logg(core, "\t\tCMap \"%s\":\n", c->name);
    for (int i = 0; i < 3; i++) {
        if (c->codes[i].count > 0) vkc_logg(core, codetitles[i]);
        for (int j = 0; j < c->codes[i].count; j++)
            vkc_logg(core, codeformats[i], (unsigned) c->codes[i].items[j].code,
                     (int) c->codes[i].items[j].cid);
    }
    for (int i = 0; i < 3; i++) {
        if (c->ranges[i].count > 0) vkc_logg(core, rangetitles[i]);
        for (int j = 0; j < c->ranges[i].count; j++)
            vkc_logg(core, rangeformats[i], (unsigned) c->ranges[i].items[j].low,
                     (unsigned) c->ranges[i].items[j].high, (int) c->ranges[i].items[j].cid);
    }
    const fnt_pairtab *pt[2] = {&c->bfchar, &c->bfrange};
    static const char *const pairtitles[2] = {"\t\tnbfchar CID code:\n", "\t\tnbfrange CID code:\n"};
    for (int i = 0; i < 2; i++) {
        if (pt[i]->count > 0) vkc_logg(core, pairtitles[i]);
        for (int j = 0; j < pt[i]->count; j++)
            vkc_logg(core, "\t\t\t<%04X> <%04X>\n", pt[i]->items[j].code, pt[i]->items[j].value);
    }
}

int fnt_parse_cmap(vkc_core *core, fnt_cmapstack *stack, const char *data, size_t length,
                   int kind, fnt_cmap *cmap)
{
    /* the parser state lives in memory, so that it is intact after a jump */
    cm_parser *const p = (cm_parser *) vkc_calloc(core, sizeof(cm_parser), "zorv_fnt_parse_cmap");
    // volatile keeps ok readable after a jump to the catch.
    volatile int ok = 0;
    p->core = core;
    p->stack = stack;
    p->cmap = cmap;
    p->kind = kind;
    // Exceptions from the scanner or from allocation jump to VKC_CATCH. A nested usecmap load can
    // also throw through here.
    VKC_TRY(core)
    {
        if (vkc_logg_is_enabled(core, 5, VKC_LC_ENCODING))
            vkc_logg_string(core, 0, "CMap", VKC_TF_BYTES, data, (int) length);
        p->scn = vkc_scn_new(core, data, length, ps_keyword_list, PS_NKEYWORDS);
        ok = cm_parse_tokens(p);
    }
    // Frees the scanner, the last name, the parser and the CMap's tables, then passes the
    // exception on to the caller.
    if (VKC_CATCH(core)) {
        vkc_scn_delete(p->scn);
        vkc_free(core, p->lastname);
        vkc_free(core, p);
        fnt_cleanup_cmap(core, cmap);
        vkc_rethrow(core);
    }
    vkc_scn_delete(p->scn);
    vkc_free(core, p->lastname);
    vkc_free(core, p);
    // A failed parse leaves cmap empty and without its name. Callers must not read it afterwards.
    if (!ok) {
        fnt_cleanup_cmap(core, cmap);
        return 0;
    }
    // Shrinks only after success, so the tables keep no spare capacity once the CMap is stacked.
    for (int i = 0; i < 3; i++) {
        cm_shrink(core, &cmap->codes[i].items, &cmap->codes[i].capacity, cmap->codes[i].count);
        cm_shrink(core, &cmap->ranges[i].items, &cmap->ranges[i].capacity, cmap->ranges[i].count);
    }
    cm_shrink(core, &cmap->bfchar.items, &cmap->bfchar.capacity, cmap->bfchar.count);
    cm_shrink(core, &cmap->bfrange.items, &cmap->bfrange.capacity, cmap->bfrange.count);
    cm_logg_tables(core, cmap);
    return 1;
}

/* ===================================================================== */
/* Loading                                                                 */
/* ===================================================================== */

/* The CMap's data (a copy to be freed), or NULL with the message recorded. */
static unsigned char *fnt_read_cmapfile(vkc_core *core, const char *name, size_t *length)
{
    char fullname[VKC_FILENAME_MAX + 1];
    // The name is checked before any file search. Names outside the two lists fail with 7106.
    if (!cm_is_loadable(name)) {
        vkc_set_errmsg(core, 7106, name, NULL, NULL, NULL);
        return NULL;
    }
    // The resource entry is used when it is found and non-empty; otherwise the plain CMap name is
    // what the file search looks for.
    const char *res = vkc_find_resource(core, VKC_RES_CMAP, name);
    vkc_file *file = vkc_fsearch_fopen(core, res != NULL && *res ? res : name, fullname, "CMap ",
                                       VKC_FILE_BINARY);
    if (file == NULL) return NULL;
    CLOG(core, 1, "\tRead CMap file \"%s\"\n", fullname);
    // volatile so the value survives the jump out of VKC_TRY.
    unsigned char *volatile data = NULL;
    VKC_TRY(core) { data = vkc_freadall_copy(file, length); }
    if (VKC_CATCH(core)) {
        vkc_fclose(file);
        vkc_rethrow(core);
    }
    vkc_fclose(file);
    return data;
}

/* A code-to-CID CMap takes the Unicode tables of its collection's
 * CID-to-Unicode CMap; 0 when that cannot be loaded. */
static int fnt_load_cid2unicode_cmap(fnt_cmapstack *stack, fnt_cmap *cmap)
{
    // Collections without an entry, such as Identity or Unknown, return 1 and keep no Unicode
    // tables.
    const char *uname = vkc_get_keyword(cmap->charcoll, fnt_ucs2cmap_keylist);
    if (uname == NULL) return 1;
    int h = fnt_load_cmap_internal(stack, uname, FNT_CMAP_CID2UNICODE);
    if (h < 0) return 0;
    const fnt_cmap *u = &stack->cmaps[h];
    // Shallow copy of the pair tables. The Code->CID parse rejects bf blocks, so rec's own pair
    // tables are empty and nothing is lost. borrowed stops fnt_cleanup_cmap from freeing them.
    cmap->bfchar = u->bfchar;
    cmap->bfrange = u->bfrange;
    cmap->borrowed = 1;
    CLOG(stack->core, 1, "\tMerging CMap \"%s\" to \"%s\"\n", u->name, cmap->name);
    return 1;
}

/* Parses the file into rec; 1 or 0.  Runs with the name on the loading
 * chain, which the caller unwinds. */
static int cm_load_file(fnt_cmapstack *stack, const char *name, int kind, fnt_cmap *rec)
{
    vkc_core *core = stack->core;
    size_t length = 0;
    // rec is initialised only after the file is read. A missing file leaves the zeroed record from
    // cm_load_new.
    unsigned char *data = fnt_read_cmapfile(core, name, &length);
    if (data == NULL) return 0;
    // init must come before the parse, because the parser writes its errors with rec's name.
    fnt_init_cmap(core, rec, name);
    CLOG(core, 1, "\tParsing CMap file \"%s\"\n", name);
    volatile int ok = 0;
    VKC_TRY(core) { ok = fnt_parse_cmap(core, stack, (const char *) data, length, kind, rec); }
    if (VKC_CATCH(core)) {
        vkc_free(core, data);
        vkc_rethrow(core);
    }
    vkc_free(core, data);
    // The collection is only known after the parse has read /Ordering, so the Unicode tables are
    // merged afterwards. A failed merge drops the CMap.
    if (ok && kind == FNT_CMAP_CODE2CID && !fnt_load_cid2unicode_cmap(stack, rec)) {
        fnt_cleanup_cmap(core, rec);
        ok = 0;
    }
    return ok;
}

/* Reads, parses and stacks a CMap not loaded yet: handle or -1.  Kept out
 * of line so that no caller's locals live across its try levels. */
static __attribute__((noinline)) int cm_load_new(fnt_cmapstack *stack, const char *name, int kind)
{
    vkc_core *core = stack->core;
    // Checked again here because fnt_load_cmap callers do not go through cm_usecmap's own check.
    if (stack->depth >= FNT_CMAP_MAXDEPTH) {
        vkc_set_errmsg(core, 7104, name, "0", NULL, NULL);
        return -1;
    }
    fnt_cmap rec;
    memset(&rec, 0, sizeof rec);
    volatile int ok = 0;
    // The caller's pointer is stored, not a copy, so name must stay valid until the load returns.
    stack->loading[stack->depth++] = name;
    VKC_TRY(core) { ok = cm_load_file(stack, name, kind, &rec); }
    if (VKC_CATCH(core)) {
        stack->depth--;
        fnt_cleanup_cmap(core, &rec);
        vkc_rethrow(core);
    }
    stack->depth--;
    if (!ok) return -1;
    volatile int h = -1;
    // Pushing can throw while growing, so rec is cleaned here; otherwise the stack owns its
    // tables.
    VKC_TRY(core) { h = cm_push(stack, &rec); }
    if (VKC_CATCH(core)) {
        fnt_cleanup_cmap(core, &rec);
        vkc_rethrow(core);
    }
    return h;
}

static int fnt_load_cmap_internal(fnt_cmapstack *stack, const char *name, int kind)
{
    vkc_core *core = stack->core;
    const char *kindname = vkc_get_keyword(kind, fnt_cmaptype_keylist);
    CLOG(core, 1, "\tSearching for CMap \"%s\"\n\tCMap type: %s\n", name,
         kindname != NULL ? kindname : "");
    // A name already on the stack returns its handle, even when it was loaded with another kind.
    int h = cm_find(stack, name);
    if (h < 0) h = cm_load_new(stack, name, kind);
    CLOG(core, 1, "\tCMap handle: %d\n", h);
    return h;
}

int fnt_load_cmap(fnt_cmapstack *stack, const char *name, int kind)
{
    // NULL stack or name gives -1 without a message or a log line.
    if (stack == NULL || name == NULL) return -1;
    return fnt_load_cmap_internal(stack, name, kind);
}

/* ===================================================================== */
/* Lookup and conversion                                                   */
/* ===================================================================== */

static int cm_find_code(const fnt_codetab *t, uint32_t code)
{
    // Binary search for an exact code, which needs the table in ascending code order. The result
    // is the CID, or -1.
    int lo = 0, hi = t->count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (t->items[mid].code == code) return t->items[mid].cid;
        if (t->items[mid].code < code)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

static int cm_find_range(const fnt_rangetab *t, uint32_t code)
{
    // Finds the last range whose low is at most code. The code must also be no more than that
    // range's high. With a range <20> <7E> 1, code 0x41 gives 1 + 0x21 = 34.
    int lo = 0, hi = t->count - 1, found = -1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (t->items[mid].low <= code) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (found < 0 || code > t->items[found].high) return -1;
    return (int) (t->items[found].cid + (code - t->items[found].low));
}

static int fnt_get_cmap_cid_internal(const fnt_cmapstack *stack, const fnt_cmap *cmap,
                                     const unsigned char *bytes, int *position, int length)
{
    // The parent's result is only a fall-back. Any hit in this CMap's own tables wins and leaves
    // position just past the matched code.
    static const int lens[3] = {1, 2, 4};
    int fallback = -1, fallpos = *position;
    int rest = length - *position;
    /* usecmap handles point to CMaps loaded before this one: no cycles */
    if (cmap->usecmap >= 0 && cmap->usecmap < stack->count) {
        // The parent gets its own copy of the position, so a parent hit does not move the caller's
        // position unless nothing here matches.
        int pos = *position;
        fallback = fnt_get_cmap_cid_internal(stack, &stack->cmaps[cmap->usecmap], bytes, &pos,
                                             length);
        if (fallback >= 0) fallpos = pos;
    }
    // All single-code tables are tried, shortest code first, before any range. A two-byte single
    // code therefore beats a one-byte range.
    for (int i = 0; i < 3; i++) {
        if (rest < lens[i]) continue;
        int cid = cm_find_code(&cmap->codes[i], cm_code(bytes + *position, lens[i]));
        if (cid >= 0) {
            *position += lens[i];
            return cid;
        }
    }
    // Ranges are tried in the same order. For bytes 81 40 with only a two-byte range <8140> <817E>
    // 633, the result is 633 and position moves 2.
    for (int i = 0; i < 3; i++) {
        if (rest < lens[i]) continue;
        int cid = cm_find_range(&cmap->ranges[i], cm_code(bytes + *position, lens[i]));
        if (cid >= 0) {
            *position += lens[i];
            return cid;
        }
    }
    *position = fallpos;
    // Without a hit of its own, the position goes to the parent's end (or stays where it was) and
    // the parent's CID is returned, or -1.
    return fallback;
}

int fnt_get_cmap_cid(const fnt_cmapstack *stack, int handle, const unsigned char *bytes,
                     int *position, int length)
{
    const fnt_cmap *c = fnt_get_cmap(stack, handle);
    // position must lie in [0, length). Otherwise -1 is returned and position is unchanged.
    if (c == NULL || *position < 0 || *position >= length) return -1;
    return fnt_get_cmap_cid_internal(stack, c, bytes, position, length);
}

int fnt_get_cmap_unicode(vkc_core *core, const fnt_cmap *cmap, int cid, int *units)
{
    // bfchar is searched first, and bfrange only when bfchar gives nothing. The result is the
    // number of units written, 0 when neither has the CID.
    int n = 0;
    if (cmap->bfchar.count > 0)
        n = vkc_code2codelist(core, cid, cmap->bfchar.items, cmap->bfchar.count, units,
                              -FNT_MAXUNITS);
    if (n == 0 && cmap->bfrange.count > 0)
        n = vkc_code2codelist(core, cid, cmap->bfrange.items, cmap->bfrange.count, units,
                              -FNT_MAXUNITS);
    return n;
}

char *fnt_convert_cmapstring(fnt_cmapstack *stack, int handle, const char *bytes, int length,
                             int *outlength)
{
    vkc_core *core = stack->core;
    const fnt_cmap *c = fnt_get_cmap(stack, handle);
    const unsigned char *b = (const unsigned char *) bytes;
    *outlength = 0;
    if (c == NULL || length <= 0) return NULL;
    // Room for FNT_MAXUNITS units per input byte plus a terminating zero unit. Each code consumes
    // at least one byte.
    uint16_t *out = (uint16_t *) vkc_malloc_tmp(
        core, ((size_t) length * FNT_MAXUNITS + 1) * sizeof(uint16_t), NULL, NULL,
        "zorv_fnt_convert_cmapstring");
    int n = 0;
    for (int pos = 0; pos < length;) {
        int start = pos;
        int cid = fnt_get_cmap_cid_internal(stack, c, b, &pos, length);
        if (cid < 0) {
            char seq[8 * 4 + 4], at[16];
            int k = 0;
            // The message shows at most 8 bytes, as \xNN each, then "..." when more remain. That
            // is 32 characters, 3 dots and the terminator, which fill the 36-byte buffer.
            for (int i = start; i < length && i < start + 8; i++)
                k += snprintf(seq + k, sizeof seq - k, "\\x%02x", b[i]);
            if (length - start > 8) snprintf(seq + k, sizeof seq - k, "...");
            snprintf(at, sizeof at, "%d", start);
            vkc_set_errmsg(core, 7105, seq, at, c->name, NULL);
            vkc_free_tmp(core, out);
            return NULL;
        }
        // A one-byte code below 32 is copied as its own value, without asking the Unicode tables.
        if (pos - start == 1 && b[start] < 32) {
            out[n++] = b[start];
            continue;
        }
        int units[FNT_MAXUNITS];
        int k = fnt_get_cmap_unicode(core, c, cid, units);
        // Only single-unit results of a vertical CMap are replaced by their vertical variant.
        // Multi-unit results are kept as they are.
        if (k == 1 && c->vertical) units[0] = vkc_get_vertical_variant(core, units[0]);
        for (int i = 0; i < k; i++) out[n++] = (uint16_t) units[i];
    }
    // outlength is in bytes, two per unit. The terminating zero unit is not counted.
    out[n] = 0;
    *outlength = 2 * n;
    return (char *) out;
}

char *fnt_convert_unknown_cmapstring(fnt_cmapstack *stack, int handle, const char *bytes,
                                     int length, int *outlength)
{
    vkc_core *core = stack->core;
    *outlength = 0;
    // Tries the caller's handle first, then the four code page CMaps in list order. The first
    // conversion that succeeds is returned.
    for (int i = 0; codepages[i] != NULL; i++) {
        int h = handle;
        const char *name;
        if (i == 0) {
            const fnt_cmap *c = fnt_get_cmap(stack, handle);
            if (c == NULL) continue;
            name = c->name;
        } else {
            // atoi skips the "cp" prefix: "cp936" gives 936 and so "GB-EUC-H".
            name = vkc_get_keyword(atoi(codepages[i] + 2), fnt_cphcmap_keylist);
        }
        CLOG(core, 2, "\tTry to convert by means of CMap \"%s\"\n", name);
        if (i > 0) h = fnt_load_cmap(stack, name, FNT_CMAP_CODE2CID);
        if (h < 0) {
            vkc_warning(core, -1, NULL, NULL, NULL, NULL);
            continue;
        }
        // A failed conversion frees its own buffer and records its message, and the next CMap is
        // tried. NULL means every attempt failed.
        char *out = fnt_convert_cmapstring(stack, h, bytes, length, outlength);
        if (out != NULL) return out;
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
    }
    return NULL;
}
