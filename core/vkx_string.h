/* Byte strings, UTF-16 strings, string rings and header pools; string
 * utilities (copies, comparisons, lists, escapes, number parsing, readable
 * printing).  Implemented in vkx_string.cpp; uses the core spine, the
 * character classes (vkx_ctype), the printf engine (vkx_printf) and the
 * logging unit (vkx_logg) for string logging. */
#ifndef VKX_STRING_H
#define VKX_STRING_H

#include <locale.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "vkx_core.h"

/* ===================================================================== */
/* Byte strings and UTF-16 strings                                         */
/* ===================================================================== */

#define VKC_BS_INLINE 16

/* Growable byte string.  The contents are bytes, not necessarily
 * terminated; the capacity always leaves room for a terminator, which is
 * written by vkc_bs_get_cptr.  Members may be read by other units
 * (len is the length in bytes); they are changed only through the
 * functions below. */
typedef struct vkc_bs_s {
    vkc_core *core;
    uint8_t logg;      /* contents logged on every write (class string) */
    uint8_t fromalloc; /* header from the allocator, not from the pool */
    char ibuf[VKC_BS_INLINE];
    char *buf; /* heap buffer, NULL while the contents are inline */
    size_t len;
    size_t cap;
    float factor; /* growth factor beyond 32768 bytes, 0 = not set (1.2) */
} vkc_bs;

/* Growable string of 16-bit code units; len and cap count units; no room
 * for a terminator is kept. */
typedef struct vkc_us_s {
    vkc_core *core;
    uint8_t logg;
    uint8_t fromalloc;
    uint16_t ibuf[VKC_BS_INLINE];
    uint16_t *buf;
    size_t len;
    size_t cap;
    float factor;
} vkc_us;

/* An empty byte string from the context's pool (or the allocator). */
vkc_bs *vkc_bs_new(vkc_core *core);
/* Makes an empty string in a record the caller owns; shutdown frees its buffer. */
void vkc_bs_boot(vkc_core *core, vkc_bs *bs);
void vkc_bs_shutdown(vkc_bs *bs);
/* Frees a string made by new or dup; NULL is accepted. */
void vkc_bs_delete(vkc_bs *bs);
/* A new string with the bytes of bs. */
vkc_bs *vkc_bs_dup(const vkc_bs *bs);
/* Appends n bytes, a C string, or one byte. */
void vkc_bs_write(vkc_bs *bs, const void *data, size_t n);
void vkc_bs_puts(vkc_bs *bs, const char *text);
void vkc_bs_putc(vkc_bs *bs, int c);
/* Replaces dst by src; appends src to dst. */
void vkc_bs_copy(vkc_bs *dst, const vkc_bs *src);
void vkc_bs_concat(vkc_bs *dst, const vkc_bs *src);
/* Bytes start .. start+n-1 of src; a range beyond src raises 1924. */
void vkc_bs_substr(vkc_bs *dst, const vkc_bs *src, size_t start, size_t n);
/* Contents terminated by a zero byte; a shared empty text for length 0. */
char *vkc_bs_get_cptr(vkc_bs *bs);
void vkc_bs_shorten(vkc_bs *bs, size_t n);
void vkc_bs_tolower(vkc_bs *bs);
void vkc_bs_toupper(vkc_bs *bs);
size_t vkc_bs_shrink(vkc_bs *bs);
void vkc_bs_rewrite(vkc_bs *bs);
/* Empties and reserves room for size bytes; factor 0 (default growth) or
 * at least 1; a factor below 1 raises 1924. */
void vkc_bs_rewrite2(vkc_bs *bs, size_t size, float factor);
int vkc_bs_compare(const vkc_bs *a, const vkc_bs *b);
void vkc_bs_set(vkc_bs *bs, size_t pos, int c);
void vkc_bs_reverse(vkc_bs *bs);
void vkc_bs_logg(vkc_bs *bs, const char *title);

/* The operations of the byte strings above, on UTF-16 units: a new string
 * holding n units (from the pool), boot and shutdown of a caller's record,
 * delete, dup, append units or one unit, copy, concat and substr. */
vkc_us *vkc_us_new(vkc_core *core, const uint16_t *units, size_t n);
void vkc_us_boot(vkc_core *core, vkc_us *us);
void vkc_us_shutdown(vkc_us *us);
void vkc_us_delete(vkc_us *us);
vkc_us *vkc_us_dup(const vkc_us *us);
void vkc_us_write(vkc_us *us, const uint16_t *units, size_t n);
void vkc_us_putc(vkc_us *us, unsigned unit);
void vkc_us_copy(vkc_us *dst, const vkc_us *src);
void vkc_us_concat(vkc_us *dst, const vkc_us *src);
void vkc_us_substr(vkc_us *dst, const vkc_us *src, size_t start, size_t n);
/* The units (not terminated); a shared empty unit string for length 0. */
uint16_t *vkc_us_get_cptr(vkc_us *us);
void vkc_us_shorten(vkc_us *us, size_t n);
void vkc_us_reverse(vkc_us *us);
void vkc_us_rewrite(vkc_us *us);
void vkc_us_rewrite2(vkc_us *us, size_t size, float factor);
int vkc_us_compare(const vkc_us *a, const vkc_us *b);
void vkc_us_set(vkc_us *us, size_t pos, unsigned unit);
void vkc_us_logg(vkc_us *us, const char *title);

/* ---- rings of reusable strings: a string handed out by next stays valid
 * until the ring comes round to it again ---- */
struct vkc_bsrb_s {
    vkc_core *core;
    int n;
    int idx;
    vkc_bs *strs; /* n strings, allocated on the first next */
};
typedef struct vkc_usrb_s {
    vkc_core *core;
    int n;
    int idx;
    vkc_us *strs;
} vkc_usrb;

/* A ring of n strings (at least 1, else 1924). */
vkc_bsrb *vkc_bsrb_new(vkc_core *core, int n);
/* The next string of the ring, emptied. */
vkc_bs *vkc_bsrb_next(vkc_bsrb *ring);
/* The string next handed out last, NULL before the first. */
vkc_bs *vkc_bsrb_curr(vkc_bsrb *ring);
/* Frees the ring with its strings; NULL is accepted. */
void vkc_bsrb_delete(vkc_bsrb *ring);
/* The same for UTF-16 strings. */
vkc_usrb *vkc_usrb_new(vkc_core *core, int n);
vkc_us *vkc_usrb_next(vkc_usrb *ring);
vkc_us *vkc_usrb_curr(vkc_usrb *ring);
void vkc_usrb_delete(vkc_usrb *ring);

/* ---- pools of fixed-size items ---- */
vkc_mp *vkc_mp_new(vkc_core *core, size_t itemsize);
void *vkc_mp_alloc(vkc_mp *pool);
void vkc_mp_free(vkc_mp *pool, void *item);
void vkc_mp_delete(vkc_mp *pool);

/* Context set-up: vkc_init_strings creates the two string-header pools
 * (core->bspool, core->uspool); vkc_cleanup_strings deletes them (safe to
 * call twice).  The context's ring is made separately:
 *     core->ring = vkc_bsrb_new(core, 10);   ...   vkc_bsrb_delete(core->ring);
 * and is deleted before the pools. */
void vkc_init_strings(vkc_core *core);
void vkc_cleanup_strings(vkc_core *core);

/* ===================================================================== */
/* String utilities                                                        */
/* ===================================================================== */

/* String formats of vkc_strprint (the logging option stringformat). */
#define VKC_STRFORM_READABLE 0
#define VKC_STRFORM_READABLE0 1
#define VKC_STRFORM_OCTAL 2
#define VKC_STRFORM_HEX 3
#define VKC_STRFORM_JAVA 4
#define VKC_STRFORM_CPP 5
#define VKC_STRFORM_UTF8 6

/* Flags of the flag-driven copier vkc_strdup_ext*. */
#define VKC_STRDUP_ADDBOM 0x4   /* put a UTF-8 BOM in front unless present */
#define VKC_STRDUP_DROPBOM 0x8  /* drop a leading UTF-8 BOM */
#define VKC_STRDUP_TMP 0x20     /* temporary memory instead of the allocator */
#define VKC_STRDUP_MAX256 0x8000 /* copy at most 256 bytes */

/* ---- lengths and copies ---- */
/* Length in bytes; text starting with FE FF or FF FE is UTF-16 and counted
 * up to its two-byte zero unit.  Only for text made inside the library
 * (which carries two zero bytes); text from outside goes through
 * vkc_strlen_n with its real size. */
size_t vkc_strlen(const char *s);
/* As vkc_strlen, reading no byte at or beyond s + max. */
size_t vkc_strlen_n(const char *s, size_t max);
size_t vkc_wstrlen(const char *s);
char *vkc_strdup(vkc_core *core, const char *s);
char *vkc_strdup2(vkc_core *core, const char *s, size_t n);
char *vkc_strdup_tmp(vkc_core *core, const char *s);
char *vkc_strdup_withbom(vkc_core *core, const char *s);
char *vkc_strdup_ext(vkc_core *core, const char *s, int flags);
char *vkc_strdup_ext_c(vkc_core *core, const char *s, int flags);
char *vkc_strdup_ext_internal(vkc_core *core, const char *s, size_t n, int flags);
size_t vkc_convert_pascal_str(const unsigned char *p, char *dst);
/* Copies n bytes of s into the next string of the core's ring, frees s
 * (allocator memory) and returns the ring string's text. */
char *vkc_insert_ringstring(vkc_core *core, char *s, size_t n);
char *vkc_str2hexstr(vkc_core *core, const char *s, size_t n, const char *prefix, int flags);

/* ---- comparisons and searches (null-safe; folding of A-Z only) ---- */
int vkc_strcmp(const char *a, const char *b);
int vkc_stricmp(const char *a, const char *b);
int vkc_stricmp_a(const char *a, const char *b);
int vkc_strincmp(const char *a, const char *b, size_t n);
int vkc_strincmp_a(const char *a, const char *b, size_t n);
int vkc_utf8_strcmp(const char *a, const char *b);
/* Host-order UTF-16 units (n of them, at any alignment) as UTF-8 into dst,
 * which holds 3 * n + 1 bytes, null-terminated; returns the bytes before the
 * null, or (size_t) -1 when a surrogate is unpaired.  Never raises. */
size_t vkc_utf16_units_to_utf8(const char *units, size_t n, char *dst);
int vkc_wstrcmp(const char *a, const char *b, int flag);
char *vkc_strichr_a(const char *s, int c);
char *vkc_stristr_a(const char *s, const char *t);
size_t vkc_strspn(const char *s, const char *set);

/* ---- in-place edits ---- */
char *vkc_strtrim(char *s);
char *vkc_str2trim(char *s);
char *vkc_strtrim_replstr_utf8(char *s);
char *vkc_strtoupper(char *s);
char *vkc_strtolower(char *s);
/* Removes every UTF-8 BOM of n bytes (0: strlen); puts one at the front when
 * any was removed and keep is 0.  Returns the new length (the text is
 * terminated when there is room, i.e. when the length shrank or n was 0). */
size_t vkc_move_utf8bom(char *s, size_t n, int keep);
void vkc_swap_bytes2(char *s, size_t n, char *dst);
void vkc_swap_bytes4(char *s, size_t n, char *dst);
size_t vkc_inflate_ascii(const char *s, size_t n, char *dst, int format);
void vkc_code2word(uint32_t code, char *dst);

/* ---- string lists: items point into one buffer owned by the list.
 * flags: 1 brace groups, 2 double-quote groups, 4 UTF-8 BOM before items
 * with non-ASCII bytes.  Returns the item count (list NULL when 0), or -1
 * when a group is left open (list NULL).  The list array is terminated by
 * a NULL item. ---- */
typedef char **vkc_stringlist;
int vkc_split_stringlist(vkc_core *core, const char *text, const char *separators, int flags,
                         char ***list);
void vkc_cleanup_stringlist(vkc_core *core, char **list);

/* ---- escapes, base64, numbers ---- */
/* Backslash escapes in place (see the unit).  textformat 7 works on 16-bit
 * units, flag 0x800000 in the other byte order.  The buffer needs room for
 * a terminator (1 byte, 2 for units) after len bytes.  Returns the new
 * length in bytes, -1 on error without raise; with stop non-zero returns
 * the offset of stop instead and leaves the buffer unchanged. */
int64_t vkc_subst_backslash(vkc_core *core, char *buffer, size_t len, int textformat, int flags,
                            int stop, size_t *outpos, int raise);
size_t vkc_decode_base64(vkc_core *core, const char *text, size_t n, unsigned char **out);
int vkc_hex2bin_a(const char *text, int i);
/* Parses the whole text; out is uint8/int8 with flag 0x2, 16 bits with
 * 0x4, else 32 bits.  Flags: 0x1 unsigned, 0x10 hexadecimal without
 * prefix, 0x20 no prefix, 0x40 octal.  Returns 1 on success. */
int vkc_str2integer(const char *text, int flags, void *out);
int vkc_str2integer_ext(vkc_core *core, const char *text, size_t n, int copyflags, int flags,
                        void *out);
int vkc_str2double(const char *text, double *out);
/* The C numeric locale, made once per process, so that numbers are read and
 * printed with "." whatever locale the host set; (locale_t) 0 when it cannot
 * be made (the callers then use the process locale). */
locale_t vkc_c_numeric_locale(void);
int vkc_str2double_ext(vkc_core *core, const char *text, size_t n, int copyflags, double *out);

/* ---- wildcard match and variable substitution ---- */
int vkc_match_string(vkc_core *core, const char *text, const char *pattern);
char *vkc_substitute_variables(vkc_core *core, const char *text, int marker,
                               const char *delimiters, const char *const *names,
                               const char *const *values, int count, int out[2]);

/* ---- readable printing: text, length (0: up to the terminator), limit
 * (0: none), string format; results in temporary memory.  These are the
 * printers handed to vkc_print_loggstring by %T and %P. ---- */
char *vkc_strprint(vkc_core *core, const char *text, size_t n, int64_t limit, int format);
char *vkc_strprint_utf8(vkc_core *core, const char *text, size_t n, int64_t limit, int format);
char *vkc_strprintf_build_utf8_string(vkc_core *core, const char *text, size_t n, int64_t limit);
int vkc_logg_isprint(int c);

#endif
