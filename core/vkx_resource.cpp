/* Resource configuration of a core: twelve categories of named entries, the
 * default directories below the installation roots, the UPR resource file,
 * and the file search through virtual files, the disk and the SearchPath
 * directories.  Owns vkc_reslist.  Calls vkx_file (file objects, names,
 * virtual files), the text front ends and the string utilities. */
#define VKC_UNIT "vkx_resource"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vkx_core.h"
#include "vkx_util.h"
#include "vkx_logg.h"
#include "vkx_string.h"
#include "vkx_contain.h"
#include "vkx_unicode.h"
#include "vkx_file.h"
#include "vkx_resource.h"

/* Buffers of the default directory names; longer names are skipped. */
#define RES_DIRBUF 2049
// Below this many entries a linear scan is used even in sorted categories.
#define RES_BSEARCH_MIN 5

// res_catname indexes this table by category code, so the order must match the VKC_RES_* values;
// the NULL entry ends it for the keyword lookups.
static const vkc_keylist vkc_rescategories[] = {
    {"SearchPath", VKC_RES_SEARCHPATH},
    {"Encoding", VKC_RES_ENCODING},
    {"FontAFM", VKC_RES_FONTAFM},
    {"FontPFM", VKC_RES_FONTPFM},
    {"FontOutline", VKC_RES_FONTOUTLINE},
    {"FontnameAlias", VKC_RES_FONTNAMEALIAS},
    {"HostFont", VKC_RES_HOSTFONT},
    {"ICCProfile", VKC_RES_ICCPROFILE},
    {"CMap", VKC_RES_CMAP},
    {"CodeList", VKC_RES_CODELIST},
    {"GlyphList", VKC_RES_GLYPHLIST},
    {"GlyphMapping", VKC_RES_GLYPHMAPPING},
    {NULL, 0},
};

/* Subdirectories added below every default root. */
static const char *const res_default_subdirs[] = {
    "/resource/cmap", "/resource/codepage", "/resource/font", "/resource/icc",
};

typedef struct {
    // Grown by res_store, freed and reset to NULL by res_clear_category.
    vkc_resentry *items; /* NULL: the category has no vector */
    int count;
    int capacity;
} res_vector;

// Created lazily per core by res_get_reslist and freed by vkc_delete_reslist, which also frees
// every name, value and the resourcefile copy.
struct vkc_reslist_s {
    res_vector categories[VKC_RES_COUNT];
    // 1 when sorted by name, 0 when not; SearchPath uses -1 as it is never sorted: its entries are
    // searched from the last added back to the first.
    int sortstate[VKC_RES_COUNT];
    // Default directories are added at most once per list, even when the resource file is read
    // again.
    int defaultsadded;
    // Set at creation and by vkc_set_resourcefile; cleared as soon as vkc_read_resourcefile
    // starts, so each request reads the file at most once.
    int filepending;
    char *resourcefile;
};

#define RLOG(core, level, ...) vkc_logg_cond((core), (level), VKC_LC_RESOURCE, __VA_ARGS__)
// errno is saved around logging because the file search reads errno after logging to classify a
// failed open.
#define SLOG(core, level, ...)                                                 \
    do {                                                                       \
        int e_ = errno;                                                        \
        vkc_logg_cond((core), (level), VKC_LC_FILESEARCH, __VA_ARGS__);        \
        errno = e_;                                                            \
    } while (0)

static char *res_strdup(vkc_core *core, const char *s, const char *caller)
{
    size_t n = strlen(s);
    // s must not be NULL; the copy includes the terminator.
    char *r = (char *)vkc_malloc(core, n + 1, caller);
    memcpy(r, s, n + 1);
    return r;
}

/* Names of the form name=value (the others hold one text as name). */
static int res_is_pair(int category)
{
    // These seven categories hold name=value entries; the other five keep the whole text as name
    // with an empty value.
    switch (category) {
    case VKC_RES_ENCODING:
    case VKC_RES_FONTOUTLINE:
    case VKC_RES_FONTNAMEALIAS:
    case VKC_RES_ICCPROFILE:
    case VKC_RES_CMAP:
    case VKC_RES_CODELIST:
    case VKC_RES_GLYPHLIST:
        return 1;
    default:
        return 0;
    }
}

static vkc_reslist *res_get_reslist(vkc_core *core)
{
    // calloc leaves every category empty; SearchPath starts at sortstate -1 and filepending at 1,
    // so the first use of the list reads the resource file.
    if (core->reslist == NULL) {
        vkc_reslist *rl = (vkc_reslist *)vkc_calloc(core, sizeof(vkc_reslist),
                                                    "zorv_vkc_get_reslist");
        int i;
        for (i = 0; i < VKC_RES_COUNT; i++)
            rl->sortstate[i] = i == VKC_RES_SEARCHPATH ? -1 : 0;
        rl->filepending = 1;
        core->reslist = rl;
    }
    return core->reslist;
}

static const char *res_catname(vkc_core *core, int category)
{
    // Checks the range before indexing the table.
    VKC_ASSERT(core, category >= 0 && category < VKC_RES_COUNT);
    return vkc_rescategories[category].word;
}

int vkc_get_rescategory(const char *name)
{
    if (name == NULL)
        return VKC_NO_KEYCODE;
    // The name is matched without regard to case; NULL yields VKC_NO_KEYCODE.
    return vkc_get_keycode_ci(name, vkc_rescategories);
}

const char *vkc_get_rescategory_name(int category)
{
    return vkc_get_keyword(category, vkc_rescategories);
}

static int vkc_compare_res(const void *a, const void *b)
{
    const vkc_resentry *x = (const vkc_resentry *)a;
    const vkc_resentry *y = (const vkc_resentry *)b;
    // Byte order with strcmp, so names differ by case and bsearch must use the same order as
    // qsort.
    return strcmp(x->name, y->name);
}

static void res_clear_category(vkc_core *core, vkc_reslist *rl, int category)
{
    res_vector *v = &rl->categories[category];
    int i;
    for (i = 0; i < v->count; i++) {
        vkc_free(core, v->items[i].name);
        vkc_free(core, v->items[i].value);
    }
    vkc_free(core, v->items);
    v->items = NULL;
    v->count = v->capacity = 0;
    // Resets to 0 even for SearchPath; res_sort still skips SearchPath by its category code.
    rl->sortstate[category] = 0;
}

static void res_sort(vkc_reslist *rl, int category)
{
    res_vector *v = &rl->categories[category];
    // SearchPath keeps its insertion order because the file search depends on it.
    if (category == VKC_RES_SEARCHPATH || v->count == 0 || rl->sortstate[category] == 1)
        return;
    // Sorting moves entries, so a vkc_resentry pointer obtained earlier may afterwards point to a
    // different entry.
    qsort(v->items, (size_t)v->count, sizeof(vkc_resentry), vkc_compare_res);
    rl->sortstate[category] = 1;
}

void vkc_delete_reslist(vkc_core *core)
{
    vkc_reslist *rl = core->reslist;
    int i;
    if (rl == NULL)
        return;
    for (i = 0; i < VKC_RES_COUNT; i++)
        res_clear_category(core, rl, i);
    vkc_free(core, rl->resourcefile);
    vkc_free(core, rl);
    core->reslist = NULL;
}

/* ======================================================================
 * Defaults and the resource file
 * ====================================================================== */

/* 5.5 stays 5.5, 10.12.3 becomes 10.12. */
static void res_cut_version(const char *full, char *version, size_t size)
{
    char *dot;
    // The copy is cut to size; a name without a dot stays as it is.
    snprintf(version, size, "%s", full);
    dot = strchr(version, '.');
    if (dot == NULL || dot[1] == '\0')
        return;
    // Keeps one digit after the first dot, or two when the second is a digit, e.g. "10.12.3" gives
    // "10.12".
    if (dot[2] >= '0' && dot[2] <= '9')
        dot[3] = '\0';
    else
        dot[2] = '\0';
}

static void res_add_default(vkc_core *core, const char *dir)
{
    /* A root from the environment may be arbitrarily long: names that do
     * not fit a path are left out instead of failing. */
    if (strlen(dir) > VKC_FILENAME_MAX)
        return;
    // vkc_add_resource_ext reads the resource file first, but vkc_read_resourcefile clears
    // filepending before adding defaults, so this nested call returns at once.
    vkc_add_resource_ext(core, VKC_RES_SEARCHPATH, dir, "", VKC_FNH_UNDECIDED, 0, 0);
}

static void res_add_root(vkc_core *core, const char *root, const char *version)
{
    char base[RES_DIRBUF], dir[RES_DIRBUF];
    const char *product = core->productname;
    int level, n;
    size_t i;

    // Adds root/Dravik, then the product directory below it and the version directory below that;
    // a level that does not fit ends the function, as deeper levels are longer still.
    for (level = 0; level < 3; level++) {
        if (level == 0)
            n = snprintf(base, sizeof base, "%s/Dravik", root);
        else if (level == 1)
            n = snprintf(base, sizeof base, "%s/Dravik/%s", root, product);
        else
            n = snprintf(base, sizeof base, "%s/Dravik/%s/%s", root, product, version);
        if (n < 0 || (size_t)n >= sizeof base)
            return;
        res_add_default(core, base);
    }
    /* base holds the versioned directory now. */
    for (i = 0; i < sizeof res_default_subdirs / sizeof res_default_subdirs[0]; i++) {
        n = snprintf(dir, sizeof dir, "%s%s", base, res_default_subdirs[i]);
        if (n < 0 || (size_t)n >= sizeof dir)
            continue;
        res_add_default(core, dir);
    }
}

static void res_add_defaults(vkc_core *core, const char *version)
{
    const char *home;

    RLOG(core, 1, "\tSet UNIX default SearchPath entries\n");
    // Roots that cannot be searched (no X_OK access) are left out; HOME is added after /usr/local,
    // so its entries are searched first.
    if (access("/usr/local", X_OK) == 0)
        res_add_root(core, "/usr/local", version);
    home = vkc_getenv_filename(core, "HOME");
    if (home != NULL && *home != '\0' && access(home, X_OK) == 0)
        res_add_root(core, home, version);
}

static void res_parse_upr(vkc_core *core, char **lines, int count, int utf8)
{
    int i, category = VKC_NO_KEYCODE;
    const char *catname = NULL;
    // Each "." line starts a section whose next line names the category; lines before the first
    // "." are ignored.
    int state = 0; /* 0 before the first ".", 1 category expected, 2 entries */

    for (i = 0; i < count; i++) {
        const char *line = lines[i];
        if (strcmp(line, ".") == 0) {
            state = 1;
            continue;
        }
        if (state == 0)
            continue;
        if (state == 1) {
            catname = line;
            category = vkc_get_rescategory(line);
            state = 2;
            continue;
        }
        // Every entry of a section with an unknown category gives warning 1217 naming that
        // category and is skipped.
        if (category == VKC_NO_KEYCODE) {
            vkc_warning(core, 1217, catname, NULL, NULL, NULL);
            continue;
        }
        // A file detected as UTF-8 makes each entry be read as UTF-8 input.
        vkc_add_resource_ext(core, category, line, "", VKC_FNH_UNDECIDED, 0,
                             utf8 ? VKC_CONV_UTF8INPUT : 0);
    }
}

void vkc_read_resourcefile(vkc_core *core, const char *name)
{
    vkc_reslist *rl = res_get_reslist(core);
    char version[64], envname[300], defname[300];
    char fullname[VKC_FILENAME_MAX + 1];
    char **volatile lines = NULL;
    vkc_file *volatile file = NULL;
    const char *filename = NULL;
    int isdefault = 0, count, utf8, n;

    // Clearing the flag before any other work keeps the nested calls of vkc_add_resource_ext from
    // reading the file again, and a failed read is not retried until vkc_set_resourcefile is
    // called.
    if (!rl->filepending)
        return;
    rl->filepending = 0;
    RLOG(core, 1, "\n\tSearching for resource file...\n");

    version[0] = 0;
    // Default directories need a cut version, so without product name, major and full version none
    // are added.
    if (core->productname && core->majorversion && core->fullversion) {
        res_cut_version(core->fullversion, version, sizeof version);
        if (*core->majorversion)
            RLOG(core, 1, "\tProduct release: %s%s, version: %s, long version: %s\n",
                 core->productname, core->majorversion, version, core->fullversion);
    } else {
        RLOG(core, 1, "\tNo product name specified, default search path list is empty");
    }
    if (!rl->defaultsadded) {
        rl->defaultsadded = 1;
        if (version[0])
            res_add_defaults(core, version);
    }

    // An explicit name wins; else the variable named by the upper-cased product plus RESOURCEFILE,
    // e.g. "ABCRESOURCEFILE" for product "abc"; else the optional "abc.upr" in lower case.
    if (name != NULL && *name != '\0') {
        filename = name;
    } else if (core->productname != NULL) {
        n = snprintf(envname, sizeof envname, "%sRESOURCEFILE", core->productname);
        if (n > 0 && (size_t)n < sizeof envname) {
            vkc_strtoupper(envname);
            filename = vkc_getenv_filename(core, envname);
        }
        if (filename == NULL || *filename == '\0') {
            n = snprintf(defname, sizeof defname, "%s.upr", core->productname);
            if (n <= 0 || (size_t)n >= sizeof defname)
                return;
            vkc_strtolower(defname);
            filename = defname;
            isdefault = 1;
        }
    } else {
        return;
    }

    if (isdefault) {
        /* The default file is optional: its absence is no error. */
        file = vkc_fsearch_fopen(core, filename, fullname, "UPR ", 0);
        if (file == NULL)
            return;
    }
    RLOG(core, 1, "\tRead resource file \"%s\":\n", filename);
    // When called with rl->resourcefile itself, the string is kept instead of being copied and
    // freed while in use.
    if (filename != rl->resourcefile) {
        char *copy = res_strdup(core, filename, "zorv_vkc_read_resourcefile");
        vkc_free(core, rl->resourcefile);
        rl->resourcefile = copy;
    }
    if (!isdefault) {
        // A missing explicit file is an error, raised through vkc_rethrow after vkc_fsearch_fopen
        // recorded the message.
        file = vkc_fsearch_fopen(core, filename, fullname, "UPR ", 4);
        if (file == NULL)
            vkc_rethrow(core);
    }
    if (!vkc_logg_is_enabled(core, 1, VKC_LC_RESOURCE))
        vkc_logg_cond(core, 1, VKC_LC_API, "[Read resource file \"%s\"]\n", fullname);

    // lines and file are volatile so their values are still valid in the catch block.
    VKC_TRY(core)
    {
        char **l;
        count = vkc_read_textfile(core, file, 0, &l);
        lines = l;
        utf8 = vkc_file_isutf8(file);
        vkc_fclose(file);
        // file is set to NULL after closing so that the catch block does not close it again if
        // parsing fails.
        file = NULL;
        res_parse_upr(core, lines, count, utf8);
    }
    if (VKC_CATCH(core)) {
        vkc_fclose(file);
        vkc_cleanup_stringlist(core, lines);
        vkc_rethrow(core);
    }
    vkc_cleanup_stringlist(core, lines);
}

void vkc_set_resourcefile(vkc_core *core, const char *name)
{
    vkc_reslist *rl = res_get_reslist(core);
    // NULL is accepted and clears the name; marking the file pending makes the next lookup read
    // it, while existing entries stay and defaults are not added again.
    char *copy = name ? res_strdup(core, name, "zorv_vkc_set_resourcefile") : NULL;
    vkc_free(core, rl->resourcefile);
    rl->resourcefile = copy;
    rl->filepending = 1;
}

const char *vkc_get_resourcefile(vkc_core *core)
{
    return res_get_reslist(core)->resourcefile;
}

/* ======================================================================
 * Adding and looking up
 * ====================================================================== */

static int res_has_bom(const char *s)
{
    // The && chain stops at the first mismatch, so a string shorter than three bytes is not read
    // past its terminator.
    return (unsigned char)s[0] == 0xEF && (unsigned char)s[1] == 0xBB
           && (unsigned char)s[2] == 0xBF;
}

static int res_is_blank(const char *s)
{
    // An empty string counts as blank.
    for (; *s; s++)
        if (!(*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r'))
            return 0;
    return 1;
}

static void res_logg_new(vkc_core *core, const char *catname, const char *name, const char *value)
{
    // With resource logging enabled the detailed line is written, otherwise a bracketed line under
    // API logging.
    if (vkc_logg_is_enabled(core, 1, VKC_LC_RESOURCE)) {
        if (*value)
            vkc_logg(core, "\tNew category:resource \"%s:%s = %s\"\n", catname, name, value);
        else
            vkc_logg(core, "\tNew category:resource \"%s:%s\"\n", catname, name);
    } else if (*value) {
        vkc_logg_cond(core, 1, VKC_LC_API, "[New category:resource \"%s:%s = %s\"]\n", catname,
                      name, value);
    } else {
        vkc_logg_cond(core, 1, VKC_LC_API, "[New category:resource \"%s:%s\"]\n", catname, name);
    }
}

static void res_store(vkc_core *core, vkc_reslist *rl, int category, const char *name,
                      const char *value)
{
    char *volatile n = NULL;
    char *volatile v = NULL;
    // Looks up the exact name first: an existing entry keeps its name and its place (for
    // SearchPath, its search position) and only gets the new value.
    vkc_resentry *e = vkc_find_resource_ext(core, category, name, NULL, 0);

    // All allocations happen inside the try block and are undone if one fails; the vector is
    // changed only afterwards, so a failure leaves the list as it was.
    VKC_TRY(core)
    {
        v = res_strdup(core, value, "zorv_vkc_add_resource_ext");
        if (e == NULL) {
            res_vector *vec = &rl->categories[category];
            n = res_strdup(core, name, "zorv_vkc_add_resource_ext");
            // A full vector is grown through vkc_grow_cap, limited to INT_MAX entries.
            if (vec->count == vec->capacity) {
                int cap = (int)vkc_grow_cap(vec->capacity, (int64_t)vec->count + 1, (int64_t)vec->capacity + 5,
                                            INT_MAX);
                vec->items = (vkc_resentry *)vkc_realloc(core, vec->items,
                                                         (size_t)cap * sizeof(vkc_resentry),
                                                         "zorv_vkc_add_resource_ext");
                vec->capacity = cap;
            }
        }
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, n);
        vkc_free(core, v);
        vkc_rethrow(core);
    }
    if (e != NULL) {
        vkc_free(core, e->value);
        e->value = v;
    } else {
        res_vector *vec = &rl->categories[category];
        vec->items[vec->count].name = n;
        vec->items[vec->count].value = v;
        vec->count++;
        // A new entry makes the category unsorted again (SearchPath back to -1).
        rl->sortstate[category] = category == VKC_RES_SEARCHPATH ? -1 : 0;
    }
}

void vkc_add_resource_ext(vkc_core *core, int category, const char *text, const char *value,
                          int handling, int codepage, int flags)
{
    vkc_reslist *rl = res_get_reslist(core);
    const char *catname = res_catname(core, category);
    const char *rawname, *rawvalue;
    char *name, *val = NULL;
    int baseflags, nameflags, valflags;

    // NULL text or value count as empty strings.
    if (text == NULL)
        text = "";
    if (value == NULL)
        value = "";
    if (*value)
        RLOG(core, 1, "\tAdd \"%s=%s\" to resource category \"%s\"\n", text, value, catname);
    else
        RLOG(core, 1, "\tAdd \"%s\" to resource category \"%s\"\n", text, catname);

    /* Defaults and the resource file always come first. */
    vkc_read_resourcefile(core, rl->resourcefile);

    // Empty text and empty value together remove the whole category.
    if (*text == '\0' && *value == '\0') {
        res_clear_category(core, rl, category);
        if (vkc_logg_is_enabled(core, 1, VKC_LC_RESOURCE))
            vkc_logg(core, "\tAll resource entries of category \"%s\" removed\n", catname);
        else
            vkc_logg(core, "[All resource entries of category \"%s\" removed]\n", catname);
        return;
    }

    // Names and values are converted to UTF-8 in temporary memory with any BOM removed.
    baseflags = (flags & VKC_CONV_UTF8INPUT) | VKC_CONV_UTF8RESULT | VKC_CONV_TMPMEM
                | VKC_CONV_NOBOM;
    rawname = text;
    rawvalue = "";
    valflags = baseflags;
    if (res_is_pair(category)) {
        // Without a separate value the text must split at "=" into exactly two parts, e.g.
        // "name=value"; otherwise 1218 is raised after freeing the list.
        if (*value == '\0') {
            char **list = NULL;
            int n = vkc_split_stringlist(core, text, "=", 0, &list);
            if (n != 2) {
                vkc_cleanup_stringlist(core, list);
                vkc_error(core, 1218, text, catname, NULL, NULL);
            }
            // Both parts are copied to temporary memory before the list is freed.
            rawname = vkc_strdup_tmp(core, list[0]);
            rawvalue = vkc_strdup_tmp(core, list[1]);
            vkc_cleanup_stringlist(core, list);
        } else {
            rawvalue = value;
        }
    }
    // A UTF-8 BOM at the start of name or value makes that part be read as UTF-8 whatever the
    // caller's flags.
    nameflags = baseflags | (res_has_bom(rawname) ? VKC_CONV_UTF8INPUT : 0);
    if (res_has_bom(rawvalue))
        valflags |= VKC_CONV_UTF8INPUT;

    // A blank name raises 1218 for the name=value text form and 1219 when the value came
    // separately.
    if (res_is_blank(rawname)) {
        if (*value == '\0')
            vkc_error(core, 1218, text, catname, NULL, NULL);
        vkc_error(core, 1219, text, value, catname, NULL);
    }
    // SearchPath names are converted as file names, all other names as names.
    if (category == VKC_RES_SEARCHPATH)
        name = vkc_convert_filename_ext(core, rawname, 0, "", handling, codepage, nameflags);
    else
        name = vkc_convert_name_ext(core, rawname, 0, handling, codepage, nameflags);
    name = vkc_str2trim(name);
    // A name can also become empty through conversion and trimming, which is treated like a blank
    // one.
    if (*name == '\0') {
        if (*value == '\0')
            vkc_error(core, 1218, text, catname, NULL, NULL);
        vkc_error(core, 1219, text, value, catname, NULL);
    }

    if (res_is_pair(category)) {
        if (res_is_blank(rawvalue))
            vkc_error(core, 1219, text, rawvalue, catname, NULL);
        // Values are always converted as file names.
        val = vkc_convert_filename_ext(core, rawvalue, 0, "", handling, codepage, valflags);
        val = vkc_str2trim(val);
        if (*val == '\0')
            vkc_error(core, 1219, text, rawvalue, catname, NULL);
        // An alias naming itself is only logged and not stored.
        if (category == VKC_RES_FONTNAMEALIAS && strcmp(name, val) == 0) {
            RLOG(core, 1, "\tcategory:resource \"%s:%s = %s\"\n", catname, name, val);
            return;
        }
    }
    // Entries of the five non-pair categories get an empty value.
    res_store(core, rl, category, name, val ? val : "");
    res_logg_new(core, catname, name, val ? val : "");
}

void vkc_add_resource(vkc_core *core, int category, const char *text, const char *value)
{
    vkc_add_resource_ext(core, category, text, value, VKC_FNH_UNDECIDED, 0, 0);
}

vkc_resentry *vkc_find_resource_ext(vkc_core *core, int category, const char *name,
                                    const char *value, int log)
{
    vkc_reslist *rl = res_get_reslist(core);
    const char *catname = res_catname(core, category);
    res_vector *v;
    vkc_resentry *found = NULL;
    int i;

    if (log)
        vkc_logg(core, "\n\tSearching for resource \"%s.%s\"\n", catname, name ? name : "");
    // Reading the resource file first makes even a lookup pick up a pending file.
    vkc_read_resourcefile(core, rl->resourcefile);
    v = &rl->categories[category];
    if (v->count == 0)
        return NULL;
    // Binary search needs a name, a sorted category and more than five entries; this function
    // never sorts, vkc_find_resource does that.
    if (name != NULL && rl->sortstate[category] == 1 && v->count > RES_BSEARCH_MIN) {
        vkc_resentry key;
        key.name = (char *)name;
        key.value = NULL;
        found = (vkc_resentry *)bsearch(&key, v->items, (size_t)v->count, sizeof(vkc_resentry),
                                        vkc_compare_res);
    } else {
        // With a name the first entry with that name matches; without one the first entry with the
        // given value; with neither nothing matches.
        for (i = 0; i < v->count && found == NULL; i++) {
            if (name != NULL ? strcmp(v->items[i].name, name) == 0
                             : (value != NULL && strcmp(v->items[i].value, value) == 0))
                found = &v->items[i];
        }
    }
    if (log) {
        if (found == NULL)
            vkc_logg(core, "\tNot found\n");
        else if (*found->value)
            vkc_logg(core, "\tFound category.resource: \"%s.%s%s%s\"\n", catname, found->name,
                     " = ", found->value);
        else
            vkc_logg(core, "\tFound category.resource: \"%s.%s%s%s\"\n", catname, "", "",
                     found->name);
    }
    return found;
}

const char *vkc_find_resource(vkc_core *core, int category, const char *name)
{
    vkc_reslist *rl = res_get_reslist(core);
    vkc_resentry *e;

    // Only checks the category range before sorting.
    res_catname(core, category);
    res_sort(rl, category);
    e = vkc_find_resource_ext(core, category, name, NULL,
                              vkc_logg_is_enabled(core, 1, VKC_LC_RESOURCE));
    // Entries of the non-pair categories return an empty string; a missing name returns NULL.
    return e ? e->value : NULL;
}

const char *vkc_find_resource_name(vkc_core *core, int category, const char *value)
{
    vkc_resentry *e;
    res_catname(core, category);
    // With a NULL name the search is always a linear scan, so the first entry holding the value is
    // found.
    e = vkc_find_resource_ext(core, category, NULL, value,
                              vkc_logg_is_enabled(core, 1, VKC_LC_RESOURCE));
    return e ? e->name : NULL;
}

const char *vkc_find_resource_nr(vkc_core *core, int category, int n)
{
    vkc_reslist *rl = res_get_reslist(core);
    const char *catname = res_catname(core, category);
    res_vector *v;
    vkc_resentry *e;
    char *s;
    size_t len;

    RLOG(core, 1, "\n\tSearching for resource \"%s\" #%d\n", catname, n);
    vkc_read_resourcefile(core, rl->resourcefile);
    v = &rl->categories[category];
    // n counts from 1; an out-of-range n yields an empty string rather than NULL.
    if (n < 1 || n > v->count)
        return vkc_insert_ringstring(core, res_strdup(core, "", "zorv_vkc_find_resource_nr"), 0);
    // Numbering follows name order, except for SearchPath, which keeps its insertion order.
    res_sort(rl, category);
    e = &v->items[n - 1];
    RLOG(core, 1, "\tFound category.resource #%d: \"%s.%s%s%s\"\n", n, catname, e->name,
         *e->value ? " = " : "", e->value);
    // "name = value" adds three bytes for the separator: name "a" and value "b" give 5 bytes, "a =
    // b"; the string is handed to the ring.
    len = strlen(e->name) + (*e->value ? 3 + strlen(e->value) : 0);
    s = (char *)vkc_malloc(core, len + 1, "zorv_vkc_find_resource_nr");
    if (*e->value)
        snprintf(s, len + 1, "%s = %s", e->name, e->value);
    else
        memcpy(s, e->name, len + 1);
    return vkc_insert_ringstring(core, s, len);
}

/* ======================================================================
 * File search
 * ====================================================================== */

static vkc_file *res_open_wfx(vkc_core *core, vkc_wfx *w, const char *qualifier, int flags)
{
    SLOG(core, 1, "\n\tVirtual file \"%s\" found, size=%lld\n", w->name, (long long)w->size);
    // The file is opened over the virtual file's data and size, not from disk.
    return vkc_fopen(core, w->name, qualifier, w->data, (size_t)w->size, flags);
}

/* Probes a disk name and opens it for real when the probe opens. */
static vkc_file *res_open_disk(vkc_core *core, const char *name, const char *qualifier, int flags)
{
    FILE *probe;
    // errno is cleared first so that res_classify does not mistake a stale value for this failure.
    errno = 0;
    // The probe only tests that the name opens for reading; the file object is then opened
    // separately.
    probe = vkc_fopen_logg(core, name, "rb");
    if (probe == NULL)
        return NULL;
    vkc_fclose_logg(core, probe);
    return vkc_fopen(core, name, qualifier, NULL, 0, flags);
}

static vkc_wfx *res_lookup_wfx(vkc_core *core, const char *name)
{
    vkc_wfx *w;
    // The first virtual file whose name matches exactly wins.
    for (w = core->wfx; w != NULL; w = w->next)
        if (strcmp(w->name, name) == 0)
            return w;
    return NULL;
}

/* The message held by a search: the first failure that is neither "no such
 * file" nor a permission problem in a search-path directory. */
typedef struct {
    // Set once per search, by the first failure that is recorded.
    int held;
    // errno of that failure, restored when the message is reported at the end.
    int err;
    char name[VKC_FILENAME_MAX + 1];
} res_heldmsg;

// Classifies a failed open by errno and the error number it maps to; returns nonzero only when the
// search must stop.
static int res_classify(vkc_core *core, res_heldmsg *h, const char *qualifier, const char *name,
                        int searchpath)
{
    int e = errno, num;
    // errno 0 means nothing failed that could be reported.
    if (e == 0)
        return 0;
    num = vkc_get_fopen_errnum(core, 1010);
    if (num == 1016)
        return 0;
    // In a SearchPath directory 1020 only warns and the search goes on; errno is restored as the
    // warning may change it.
    if (searchpath && num == 1020) {
        vkc_warning(core, 1020, qualifier, name, NULL, NULL);
        errno = e;
        return 0;
    }
    // Only the first remaining failure is held and its message set; later ones keep theirs.
    if (!h->held) {
        h->held = 1;
        h->err = e;
        snprintf(h->name, sizeof h->name, "%s", name);
        vkc_set_fopen_errmsg(core, 1010, qualifier, name);
    }
    errno = e;
    // Only 1024 stops the search.
    return num == 1024;
}

vkc_file *vkc_fsearch_fopen(vkc_core *core, const char *filename, char *fullname,
                            const char *qualifier, int flags)
{
    vkc_reslist *rl;
    char local[VKC_FILENAME_MAX + 1];
    char *full = fullname ? fullname : local;
    res_heldmsg held;
    vkc_file *file = NULL;
    vkc_wfx *w;
    res_vector *sp;
    int i, stop = 0;

    if (qualifier == NULL)
        qualifier = "";
    // Empty names, "." and ".." are rejected with 1008, names too long for a path with 1069; both
    // return NULL without searching.
    if (filename == NULL || *filename == '\0' || strcmp(filename, ".") == 0
        || strcmp(filename, "..") == 0) {
        vkc_set_errmsg(core, 1008, filename ? filename : "", NULL, NULL, NULL);
        return NULL;
    }
    if (strlen(filename) > VKC_FILENAME_MAX) {
        vkc_set_errmsg(core, 1069, filename, NULL, NULL, NULL);
        return NULL;
    }
    // fullname starts as the name given and gets the found name on success; it holds at least
    // VKC_FILENAME_MAX + 1 bytes.
    memcpy(full, filename, strlen(filename) + 1);
    held.held = 0;

    rl = res_get_reslist(core);
    vkc_read_resourcefile(core, rl->resourcefile);
    sp = &rl->categories[VKC_RES_SEARCHPATH];
    SLOG(core, 1, "\n\tSearching for file \"%s\":\n", filename);

    // Search order: a virtual file of that name, the name on disk, then each SearchPath directory
    // from the last added to the first.
    if (core->wfx != NULL) {
        SLOG(core, 1, "\tas virtual file\n");
        w = res_lookup_wfx(core, filename);
        if (w != NULL)
            file = res_open_wfx(core, w, qualifier, flags);
    }
    if (file == NULL) {
        SLOG(core, 1, "\tas disk file\n");
        file = res_open_disk(core, filename, qualifier, flags);
        if (file == NULL)
            stop = res_classify(core, &held, qualifier, filename, 0);
    }

    // A failure that stops the search (1024) also skips the SearchPath directories.
    if (file == NULL && !stop && sp->count > 0) {
        SLOG(core, 1, "\tSearching for file \"%s\" in paths of SearchPath:\n", filename);
        for (i = sp->count - 1; i >= 0 && file == NULL && !stop; i--) {
            const char *dir = sp->items[i].name;
            char joined[VKC_FILENAME_MAX + 1];
            if (core->wfx != NULL) {
                char vname[1024];
                // Virtual names that do not fit 1024 bytes are not looked up; the disk name is
                // still tried.
                int n = snprintf(vname, sizeof vname, "%s/%s", dir, filename);
                if (n > 0 && (size_t)n < sizeof vname) {
                    SLOG(core, 1, "\tas virtual file \"%s\"\n", vname);
                    w = res_lookup_wfx(core, vname);
                    // Finding a virtual file ends the search even if opening it fails.
                    if (w != NULL) {
                        file = res_open_wfx(core, w, qualifier, flags);
                        if (file != NULL)
                            memcpy(full, vname, (size_t)n + 1);
                        stop = 1;
                        break;
                    }
                }
            }
            vkc_file_fullname(core, dir, filename, joined);
            SLOG(core, 1, "\tas disk file \"%s\" in directory \"%s\"\n", joined, dir);
            errno = 0;
            {
                FILE *probe = vkc_fopen_logg(core, joined, "rb");
                // A probe that opens likewise ends the search, whether or not the real open
                // succeeds.
                if (probe != NULL) {
                    vkc_fclose_logg(core, probe);
                    file = vkc_fopen(core, joined, qualifier, NULL, 0, flags);
                    if (file != NULL)
                        memcpy(full, joined, strlen(joined) + 1);
                    stop = 1;
                    break;
                }
            }
            stop = res_classify(core, &held, qualifier, joined, 1);
        }
    }

    if (file != NULL) {
        if (vkc_logg_is_enabled(core, 1, VKC_LC_FILESEARCH)) {
            vkc_logg(core, "\tFile \"%s\" found", full);
            if (vkc_logg_is_enabled(core, 3, VKC_LC_FILESEARCH)) {
                int64_t size = vkc_file_size(file);
                vkc_logg(core, " (%s file, size=%lld Bytes, %lld kB)",
                         vkc_file_isvirtual(file) ? "virtual" : "disk", (long long)size,
                         (long long)(size / 1024));
            }
            vkc_logg(core, "\n");
        }
        return file;
    }
    // The held message is set again because later candidates may have replaced it.
    if (held.held) {
        /* A later candidate may have replaced the recorded message. */
        errno = held.err;
        vkc_set_fopen_errmsg(core, 1010, qualifier, held.name);
    } else if (vkc_get_errnum(core) == 0 || errno != 0) {
        if (errno == 0)
            errno = ENOENT;
        vkc_set_fopen_errmsg(core, 1010, qualifier, filename);
    }
    // On failure fullname is restored to the name given.
    memcpy(full, filename, strlen(filename) + 1);
    SLOG(core, 1, "\tFile \"%s\" not found\n", filename);
    return NULL;
}

/* ======================================================================
 * Functions for tools and tests
 * ====================================================================== */

void vkc_find_searchpath_files(vkc_core *core, void *a, void *b, vkc_findfiles_callback callback)
{
    vkc_reslist *rl = res_get_reslist(core);
    // escapesequence is cleared while the directories are listed and restored on both the normal
    // and the error path.
    volatile int saved = core->escapesequence;
    res_vector *sp;
    int i;

    vkc_read_resourcefile(core, rl->resourcefile);
    sp = &rl->categories[VKC_RES_SEARCHPATH];
    core->escapesequence = 0;
    VKC_TRY(core)
    {
        // Directories are visited from the last added to the first, as in the file search.
        for (i = sp->count - 1; i >= 0; i--) {
            SLOG(core, 1, "\tLook for files in \"%s\"\n", sp->items[i].name);
            vkc_find_files(core, sp->items[i].name, a, b, callback);
        }
    }
    if (VKC_CATCH(core)) {
        core->escapesequence = saved;
        vkc_rethrow(core);
    }
    core->escapesequence = saved;
}

char *vkc_detect_filename(vkc_core *core, const char *directory, const char *name,
                          const char *qualifier, vkc_file **file)
{
    char joined[VKC_FILENAME_MAX + 1], found[VKC_FILENAME_MAX + 1];
    vkc_file *f;

    // *file is cleared first so that it is NULL on failure.
    if (file != NULL)
        *file = NULL;
    vkc_file_fullname(core, directory, name, joined);
    // The joined name is searched like any other, so it can also be found through SearchPath; the
    // file opens in binary mode.
    f = vkc_fsearch_fopen(core, joined, found, qualifier, VKC_FILE_BINARY);
    if (f == NULL)
        return NULL;
    if (file != NULL)
        *file = f;
    else
        vkc_fclose(f);
    // Returns the name under which the file was found, in temporary memory; the file object is
    // returned through *file or closed.
    return vkc_strdup_tmp(core, found);
}

/* Valid UTF-8 with at least one byte beyond ASCII. */
static int res_is_utf8_nonascii(const char *s)
{
    const unsigned char *p = (const unsigned char *)s;
    int nonascii = 0;
    while (*p) {
        int n;
        // ASCII bytes are skipped without making the string count as non-ASCII.
        if (*p < 0x80) {
            p++;
            continue;
        }
        // Lead bytes C2-DF take one continuation byte, E0-EF two, F0-F4 three; any other byte from
        // 0x80 on fails.
        if ((*p & 0xE0) == 0xC0 && *p >= 0xC2)
            n = 1;
        else if ((*p & 0xF0) == 0xE0)
            n = 2;
        else if ((*p & 0xF8) == 0xF0 && *p <= 0xF4)
            n = 3;
        else
            return 0;
        // A terminator fails the continuation check, so a truncated sequence returns 0 without
        // reading past the end.
        for (p++; n > 0; n--, p++)
            if ((*p & 0xC0) != 0x80)
                return 0;
        nonascii = 1;
    }
    return nonascii;
}

void vkc_write_resources(vkc_core *core, const char *filename)
{
    vkc_reslist *rl = res_get_reslist(core);
    vkc_file *volatile file;
    int c, i;

    vkc_read_resourcefile(core, rl->resourcefile);
    file = vkc_fopen(core, filename, "UPR ", NULL, 0, VKC_FILE_WRITE);
    if (file == NULL)
        vkc_rethrow(core);
    // On failure the partly written file is discarded and the error raised again.
    VKC_TRY(core)
    {
        /* Lines before the first "." are ignored when the file is read, so
         * a leading "." keeps the first category. */
        vkc_fwrite(".\n", 1, 2, file);
        for (c = 0; c < VKC_RES_COUNT; c++) {
            res_vector *v = &rl->categories[c];
            // Categories never filled or cleared have no vector and are skipped.
            if (v->items == NULL)
                continue;
            if (v->count > 0) {
                const char *catname = res_catname(core, c);
                RLOG(core, 1, "\tWriting \"%s\" resources to file\n", catname);
                // Written in name order, except SearchPath, which keeps its order so that reading
                // the file back keeps the search order.
                res_sort(rl, c);
                vkc_fwrite(catname, 1, strlen(catname), file);
                vkc_fwrite("\n", 1, 1, file);
                for (i = 0; i < v->count; i++) {
                    vkc_resentry *e = &v->items[i];
                    // A line whose name or value is non-ASCII UTF-8 gets a BOM, which
                    // vkc_add_resource_ext uses to read it as UTF-8.
                    if (res_is_utf8_nonascii(e->name)
                        || (*e->value && res_is_utf8_nonascii(e->value)))
                        vkc_fwrite("\xEF\xBB\xBF", 1, 3, file);
                    vkc_fwrite(e->name, 1, strlen(e->name), file);
                    if (*e->value) {
                        vkc_fwrite("=", 1, 1, file);
                        vkc_fwrite(e->value, 1, strlen(e->value), file);
                    }
                    vkc_fwrite("\n", 1, 1, file);
                }
            }
            // This "." ends the section and starts the next one, so each category name follows a
            // "." as res_parse_upr expects.
            vkc_fwrite(".\n\n", 1, 3, file);
        }
    }
    if (VKC_CATCH(core)) {
        vkc_fclose_discard(file);
        vkc_rethrow(core);
    }
    vkc_fclose(file);
}

void vkc_clone_resources(vkc_core *core, vkc_core *othercore)
{
    vkc_reslist *rl = res_get_reslist(core);
    vkc_reslist *other = othercore->reslist;
    int c, i;

    // Clearing filepending before copying keeps this core from reading its own resource file, both
    // later and in the lookups res_store makes.
    rl->filepending = 0;
    if (other == NULL)
        return;
    for (c = 0; c < VKC_RES_COUNT; c++) {
        res_vector *o = &other->categories[c];
        for (i = 0; i < o->count; i++) {
            const char *catname = res_catname(core, c);
            // res_store merges: a name already present in this core gets the other core's value,
            // new names are appended.
            res_store(core, rl, c, o->items[i].name, o->items[i].value);
            if (*o->items[i].value)
                RLOG(core, 3, "\t\tnew category:resource \"%s:%s = %s\"]\n", catname,
                     o->items[i].name, o->items[i].value);
            else
                RLOG(core, 3, "\t\tnew category:resource \"%s:%s\"]\n", catname,
                     o->items[i].name);
        }
        /* Entries of this core may mix with the copies: sort again. */
        rl->sortstate[c] = c == VKC_RES_SEARCHPATH ? -1 : 0;
    }
}
