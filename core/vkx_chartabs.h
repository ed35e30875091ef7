/* Glyph names and character tables: the per-context private glyph-name
 * table and its private-use range, naming patterns that carry a value,
 * character references and character option values, and the constant
 * tables (standard Latin set, HTML character names, CJK vertical forms,
 * approximate substitutes).  Implemented in vkx_chartabs.cpp; calls
 * vkx_unicode for UTF conversions. */
#ifndef VKX_CHARTABS_H
#define VKX_CHARTABS_H

#include "vkx_core.h"
#include "vkx_unicode.h"

/* Private-use range of invented glyph names. */
#define VKC_PUA_FIRST 0xF200
#define VKC_PUA_LAST 0xF5FF

/* Row of a {code; name} array sorted by code or by name. */
typedef struct vkc_glyph_entry_s {
    uint16_t code;
    const char *name;
} vkc_glyph_entry;

/* Row of a sorted {code; value} array. */
typedef struct vkc_code_pair_s {
    uint16_t code;
    uint16_t value;
} vkc_code_pair;

/* Row of a sorted {code; value} array of 32-bit values. */
typedef struct vkc_code_pair32_s {
    int code;
    int value;
} vkc_code_pair32;

/* Row of a sorted {start; type} range array. */
typedef struct vkc_charclass_range_s {
    int start;
    int type;
} vkc_charclass_range;

typedef struct vkc_html_charname_s {
    const char *name;
    int value;
} vkc_html_charname;

extern const char *const vkx_standard_latin_charset[];
extern const int vkx_standard_latin_charset_count;
extern const vkc_html_charname vkc_html_charnames[];
extern const int vkc_html_charnames_count;
extern const vkc_code_pair vkc_cjk_vertical_forms[];
extern const int vkc_cjk_vertical_forms_count;
extern const vkc_code_pair vkc_approximate_unicodes[];
extern const int vkc_approximate_unicodes_count;

/* Per-value flags of glyph-name resolution. */
#define VKC_GNF_NOVALUE 0x1
#define VKC_GNF_NOTDEF 0x2
#define VKC_GNF_GLYPHLIST 0x8
#define VKC_GNF_PATTERN 0x10
#define VKC_GNF_SUFFIX 0x40
#define VKC_GNF_LIGATURE 0x80
#define VKC_GNF_PUA 0x100
#define VKC_GNF_PRESENTATION 0x200
#define VKC_GNF_SURROGATE 0x400
#define VKC_GNF_NULL 0x800

/* ---- private glyph names ---- */
void vkc_new_pglyphtab(vkc_core *core);
void vkc_delete_pglyphtab(vkc_core *core);
int vkc_register_glyphname(vkc_core *core, const char *name, int code, int force_private);
const char *vkc_unicode2glyphname(vkc_core *core, int code);
int vkc_glyphname2unicodelist(vkc_core *core, const char *name, uint16_t *units);
int vkc_glyphname2utf16(vkc_core *core, const char *name, uint16_t *units);
int vkc_privglyphname2unicode(vkc_core *core, const char *name);
int vkc_glyphname2unicode(vkc_core *core, const char *name);
int vkc_glyphname2utf32(vkc_core *core, const char *name);
const char *vkc_glyphname2privglyphname(vkc_core *core, const char *name);
int vkc_insert_glyphname(vkc_core *core, const char *name);
const char *vkc_insert_unicode(vkc_core *core, int code);
int vkc_resolve_unicodename(const char *name);
int vkc_is_std_charname(const char *name);
int vkc_resolve_glyphname(vkc_core *core, const char *name, int flags, int *values,
                          int *valueflags);

/* ---- character references and character values ---- */
/* informat: 1 bytes, 2 UTF-16 units; outkind 5: the result becomes UTF-8. */
int vkc_charref2unicodelist(vkc_core *core, const char *text, int length, int informat,
                            int outkind, vkc_char_callback *callbacks, uint16_t *units,
                            int single, int raise);
int vkc_is_valid_charref(int c);
int vkc_resolve_charref(vkc_core *core, const char *text, int *position, int length,
                        char **result);
int vkc_string2unicode(vkc_core *core, const char *text, int flags, vkc_char_callback *callbacks,
                       const vkc_keylist *keywords);

/* ---- table lookups ---- */
const char *vkc_code2glyphname(int code, const vkc_glyph_entry *entries, int count);
int vkc_glyphname2code(const char *name, const vkc_glyph_entry *entries, int count);
const char *vkc_glyphname2glyphname(const char *name, const vkc_glyph_entry *entries, int count);
int vkc_glyphname2codelist(const char *name, const vkc_glyph_entry *entries, int count,
                           int *codes);
int vkc_code2codelist(vkc_core *core, int code, const vkc_code_pair *pairs, int count,
                      int *values, int maximum);
int vkc_unicode2unicode(int code, const vkc_code_pair32 *pairs, int count);
int vkc_code2charclasstype(int code, int exact, const vkc_charclass_range *ranges, int count);
int vkc_get_vertical_variant(vkc_core *core, int code);
int vkc_get_approximate_uvlist(vkc_core *core, int code, int *values);
int vkc_resolve_ligatures(vkc_core *core, int code, const void *unused, int *values, int *flags);
const char *vkc_get_notdef_glyphname(void);
int vkc_is_linebreaking_relchar(int c, int breaks);
int vkc_is_hybrid_linebreaking_relchar(int c);

/* ---- glyph lists of the build (reduced to .notdef) ---- */
int vkc_adobe2unicode(const char *name);
int vkc_zadb2unicode(const char *name);
int vkc_utf32pua2unicode(int code);
int vkc_glyphname2altunicode(const char *name);
int vkc_get_typosimilar_unicode(int code);
int vkc_newadobe2unicodelist(const char *name, uint16_t *units);
const char *vkc_unicode2zadb(int code);
const char *vkc_unicode2newadobe(int code);
const char *vkc_get_newadobe_glyphname(int code);
const char *vkc_glyphname2builtinglyphname(const char *name);
const char *vkc_unicode2adobe(int code);

#endif
