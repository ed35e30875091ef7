/* Option lists: definition tables, the parser of option-list text, typed
 * value conversion and retrieval of parsed values, and the masked rendering
 * of a list whose secret values must not reach a log or message.
 * Implemented in vkx_optparse.cpp; calls the spine (errors, temporary
 * memory), the keyword tables, the string utilities and the text front ends. */
#ifndef VKX_OPTPARSE_H
#define VKX_OPTPARSE_H

#include <stdint.h>

#include "vkx_core.h"

typedef struct vkc_keylist_s vkc_keylist;
typedef struct vkc_char_callback_s vkc_char_callback;

/* ---- value types (vkc_opttype) ---- */
typedef int vkc_opttype;
#define VKC_OT_BOOLEAN 0
#define VKC_OT_STRING 1
#define VKC_OT_KEYWORD 2
#define VKC_OT_INTEGER 3
#define VKC_OT_FLOAT 4
#define VKC_OT_DOUBLE 5
#define VKC_OT_SCALAR 6
#define VKC_OT_UNICHAR 7
#define VKC_OT_POLYLINE 8
#define VKC_OT_NONE 9 /* never converted, values stay 0 */
#define VKC_OT_3DHANDLE 10
#define VKC_OT_3DVIEWHANDLE 11
#define VKC_OT_ACTIONHANDLE 12
#define VKC_OT_ASSETHANDLE 13
#define VKC_OT_DOCUMENTHANDLE 14 /* "QEV document": an open input document */
#define VKC_OT_FOLDERHANDLE 15
#define VKC_OT_FONTHANDLE 16
#define VKC_OT_GRAPHICSHANDLE 17
#define VKC_OT_GSTATEHANDLE 18
#define VKC_OT_ICCPROFILEHANDLE 19
#define VKC_OT_IMAGEHANDLE 20
#define VKC_OT_LAYERHANDLE 21
#define VKC_OT_PAGEHANDLE 22
#define VKC_OT_PATHHANDLE 23
#define VKC_OT_PATTERNHANDLE 24
#define VKC_OT_TUMOHANDLE 25
#define VKC_OT_SHADINGHANDLE 26
#define VKC_OT_STRINGHANDLE 27 /* no keywords, suffixes or hastobepos shift */
#define VKC_OT_TABLEHANDLE 28
#define VKC_OT_TEMPLATEHANDLE 29
#define VKC_OT_LUMBRAHANDLE 30
#define VKC_OT_COUNT 31

/* Size in bytes of one stored value of each type. */
extern const int vkc_typesizes[VKC_OT_COUNT];

/* ---- option flags (flags field of vkc_optdef) ---- */
#define VKC_OPT_NONZERO 0x1          /* |number| below 1e-6 refused (1420) */
#define VKC_OPT_NOSPACES 0x2         /* string without white space (1426) */
#define VKC_OPT_REQUIRED 0x4         /* missing option is 1428 */
#define VKC_OPT_ORMASK 0x8           /* values ORed into one (keyword masks) */
#define VKC_OPT_KEYWORDSONLY 0x10    /* numeric option takes only its keywords */
#define VKC_OPT_DOMINATED 0x20       /* dropped (1436) when the preceding row is given too */
#define VKC_OPT_RELATIVE 0x40        /* suffix r allowed */
#define VKC_OPT_SPECIAL 0x80         /* marks the parsed list */
#define VKC_OPT_UNSUPPORTED 0x100    /* giving it is 1438 */
#define VKC_OPT_REQUIREDIF 0x200     /* required when the preceding row is given */
#define VKC_OPT_EVEN 0x400           /* even number of values (1442) */
#define VKC_OPT_ODD 0x800            /* odd number of values (1444) */
#define VKC_OPT_CASESENSITIVE 0x1000 /* keywords compared byte for byte */
#define VKC_OPT_PERCENT 0x2000       /* suffix % allowed */
#define VKC_OPT_KEEPRAW 0x4000       /* keep a copy of the raw value text */
#define VKC_OPT_EQUALSEP 0x8000      /* '=' also separates list items */
#define VKC_OPT_NAME 0x10000         /* string converted to UTF-8 as a name */
#define VKC_OPT_BOX 0x20000          /* polyline: two points, normalised */
#define VKC_OPT_PERCENTRANGE 0x40000 /* percentages between 0% and 100% */
#define VKC_OPT_FIRSTKEYWORD 0x80000 /* keywords only for the first value */
#define VKC_OPT_CLOSEDPATH 0x100000  /* polyline: closed path */
#define VKC_OPT_BEZIER 0x200000      /* polyline: Bezier anchor points */
#define VKC_OPT_CIRCLE 0x400000      /* polyline: circle, two points */
#define VKC_OPT_DEPRECATED 0x800000  /* giving it writes a log note */
#define VKC_OPT_VERSIONMASK 0x7000000 /* minimum PDF version field */
#define VKC_OPT_PDF15 0x1000000
#define VKC_OPT_PDF16 0x2000000
#define VKC_OPT_PDF17 0x3000000
#define VKC_OPT_PDF17EXT3 0x4000000
#define VKC_OPT_PDF20 0x5000000
/* Secret value (password, PIN, credential): every log line and message that
 * would show the value shows "****" instead.  Give it also to a row whose
 * value is a sub-list that holds a secret: the whole sub-list is then masked
 * when the parent list is shown.  Since the list syntax can misplace a
 * secret, a value that names a secret option is masked as well, and so is a
 * word the table does not know right after a secret written without braces
 * or after such a value ("password=my secret", "title password=x"); other
 * names, keywords and values stay readable.  The keyword table of a secret
 * string row lists the values that are no secret (a sub-list switched off
 * with "none"): such a value is shown, and a word after it is named. */
#define VKC_OPT_SECRET 0x8000000

/* One row of an option definition table; a row with a null name ends the
 * table.  For strings the minimum and maximum value are byte lengths. */
typedef struct vkc_optdef_s {
    const char *name;          /* lower-case ASCII, matched ignoring case */
    vkc_opttype type;
    uint32_t flags;
    int mincount;
    int maxcount;              /* string with maximum 1: whole text is one value */
    double minval;
    double maxval;             /* ignored for handle types (bound 2147483647) */
    const vkc_keylist *keylist; /* keywords, or symbolic values of numbers */
} vkc_optdef;

/* Entry flags of a vkc_opt. */
#define VKC_OPTE_ARRAY_SAVED 0x1   /* value array handed out */
#define VKC_OPTE_STRING_SAVED 0x2  /* first string handed out */
#define VKC_OPTE_RAW_SAVED 0x4     /* raw value text handed out */
#define VKC_OPTE_UTF8 0x200        /* value is UTF-8 */

/* List flags of a vkc_resopt. */
#define VKC_OPTL_SPECIAL 0x80
#define VKC_OPTL_UTF8 0x200

/* One given option of a parsed list. */
typedef struct vkc_opt_s {
    int row;              /* index of the definition row */
    const char *name;     /* the row's name; "" after release */
    uint32_t flags;       /* VKC_OPTE_* */
    int count;            /* number of values */
    void *values;         /* count * vkc_typesizes[type] bytes */
    char *rawtext;        /* copy of the raw value text (VKC_OPT_KEEPRAW) */
    uint8_t *relbits;     /* 256 bits: value i was relative (VKC_OPT_RELATIVE) */
    uint8_t *pctbits;     /* 256 bits: value i was a percentage (VKC_OPT_PERCENT) */
} vkc_opt;

/* A parsed option list.  It lives in the temporary memory of the running
 * API call and dies with it (or earlier with vkc_cleanup_optionlist). */
typedef struct vkc_resopt_s {
    vkc_core *core;
    const vkc_optdef *table;
    uint8_t *given;       /* one bit per definition row */
    char *valbuf;         /* raw text of the value being parsed */
    size_t valbufsize;
    char *namebuf;        /* name token being parsed */
    vkc_opt *entries;     /* given options, sorted by name after parsing */
    int capacity;
    int count;
    uint32_t flags;       /* VKC_OPTL_* */
    int lastopt;          /* index of the last option fetched, -1 none */
    int internal;         /* list began with the byte 0x01 */
} vkc_resopt;

/* ---- parsing ---- */

/* Parses an option list against a definition table.  A null text is the
 * empty list.  On failure the error is recorded; with raise nonzero it is
 * raised, else null is returned. */
vkc_resopt *vkc_parse_optionlist(vkc_core *core, const char *text, const vkc_optdef *table,
                                 int raise);
/* The same with a character-callback record used for unichar values. */
vkc_resopt *vkc_parse_optionlist_ext(vkc_core *core, const char *text, const vkc_optdef *table,
                                     vkc_char_callback *conv, int raise);
/* Parses a list whose whole text is a secret (the value of a row flagged
 * VKC_OPT_SECRET that holds a sub-list).  No log line shows the text; a
 * word the table does not know is named only after a braced value or a
 * value written for a keyword, number or boolean option, since anywhere
 * else it may be a misplaced secret; an error that shows more than option names keeps
 * its number and shows "****" for every parameter.  Raises on failure. */
vkc_resopt *vkc_parse_secret_optionlist(vkc_core *core, const char *text, const vkc_optdef *table);
/* Number of leading separator bytes (HT, LF, VT, FF, CR, space, '='). */
int vkc_skip_wspaces(const char *text);
/* Destructor of a parsed list as temporary memory (arguments: core, list):
 * frees everything the list holds except the list block itself. */
void vkc_delete_resopt_tmp(void *core, void *list);
/* Frees what an entry owns (skipping what was handed out) and clears it. */
void vkc_release_opt(vkc_resopt *list, vkc_opt *entry);
/* Byte-order comparison of the names of two entries (qsort form). */
int vkc_optname_compare(const void *a, const void *b);
/* Converts the raw value text in the list's value buffer for one row into
 * the entry; 0 on success, else the number of the recorded error. */
int vkc_parse_optval(vkc_resopt *list, int row, vkc_opt *entry, int polarity,
                     vkc_char_callback *conv);

/* ---- masked rendering ----
 * Returns the option-list text with the value of every option whose row has
 * VKC_OPT_SECRET replaced by "****" (a length prefix name[n] is dropped with
 * its value), and every value that names a secret option.  A name the table
 * does not know is shown as in the parser's message (hidden like it where
 * it may be a piece of a secret), and the rest of the text after it is
 * masked as a whole, as is the rest from a value whose syntax cannot be
 * followed.  The result is the text itself when the table has no secret
 * row, else a copy in temporary memory; either way the caller never frees
 * it.  A null text gives null.  Use it for every log line that shows an
 * option list (API call lines). */
const char *vkc_mask_optionlist(vkc_core *core, const char *text, const vkc_optdef *table);
/* 1 when the table has a row flagged VKC_OPT_SECRET. */
int vkc_optdefs_have_secret(const vkc_optdef *table);

/* ---- retrieval ---- */

/* Number of values of the named option (0 when not given or list null).
 * With dest: a string option with maximum count 1 copies its text into dest,
 * which holds at least maximum length + 1 bytes (the copy never writes
 * more); other options copy count values of the type's size (strings as
 * pointers owned by the list).  pvalues (address of a pointer, may be null)
 * receives the address of the value array.  The option becomes the last one
 * fetched. */
int vkc_get_optvalues(const char *name, vkc_resopt *list, void *dest, void *pvalues);
/* Whether the option was given in the list. */
int vkc_opt_given(vkc_resopt *list, const char *name);
/* The first string value of an option, owned by the list; NULL when absent. */
const char *vkc_opt_string(vkc_resopt *list, const char *name);
/* Hands memory of the last option fetched to the caller: mode 1 or 16 the
 * value array (and its strings), 2 the first string, 4 the raw text, 8 a new
 * copy of the first string.  The caller frees it with vkc_free. */
void *vkc_save_lastopt(vkc_resopt *list, int mode);
int vkc_get_opt_utf8strings(const char *name, vkc_resopt *list, int mode, char ***pstrings);
char *vkc_get_opt_utf8string(const char *name, vkc_resopt *list, int mode);
char *vkc_get_opt_filename(const char *name, vkc_resopt *list, int flags);
int vkc_get_boolean_bit(const char *name, vkc_resopt *list, int *target, int mask);
int vkc_is_lastopt_relative(vkc_resopt *list, int index);
int vkc_is_lastopt_percent(vkc_resopt *list, int index);
int vkc_is_lastopt_utf8(vkc_resopt *list);
int vkc_get_num_optvalues(vkc_resopt *list);
int vkc_has_special_options(vkc_resopt *list);
/* Name of a handle type 10-30; null for any other code. */
const char *vkc_get_handletype(int type);
/* Name of any value type as used in log lines and messages ("" for 9). */
const char *vkc_get_opttype_name(int type);
void vkc_cleanup_optionlist(vkc_core *core, vkc_resopt *list);
void vkc_cleanup_optstringlist(vkc_core *core, char **strings, int count);

#endif
