/* Token scanner for PostScript-like text in memory (CMap data): numbers with
 * radix notation, literal and hexadecimal strings, names, brackets, braces,
 * dictionary delimiters and words looked up in a caller's keyword table.
 * Owns the scanner record and its string buffer; calls the core memory,
 * warnings and logging. */
#ifndef VKX_SCAN_H
#define VKX_SCAN_H

#include "vkx_core.h"
#include "vkx_contain.h"

typedef struct vkc_scn_s vkc_scn;

/* Token codes; keyword codes of the caller's table must differ from them. */
enum {
    VKC_SCN_INT = 1,
    VKC_SCN_REAL = 2,
    VKC_SCN_STRING = 3,
    VKC_SCN_NAME = 4,
    VKC_SCN_LBRACKET = 5,
    VKC_SCN_RBRACKET = 6,
    VKC_SCN_LBRACE = 7,
    VKC_SCN_RBRACE = 8,
    VKC_SCN_DICTBEGIN = 9,
    VKC_SCN_DICTEND = 10,
    VKC_SCN_EOF = 11,
    VKC_SCN_WORD = 12,
    VKC_SCN_ERROR = 13
};

/* The first nkeys rows of keys are searched (no end row needed); the text is
 * not copied and must outlive the scanner. */
vkc_scn *vkc_scn_new(vkc_core *core, const char *text, size_t length, const vkc_keylist *keys,
                     int nkeys);
void vkc_scn_delete(vkc_scn *scn);
int vkc_scn_ntok(vkc_scn *scn);
int vkc_scn_ctok(vkc_scn *scn);
int64_t vkc_scn_cpos(vkc_scn *scn);  /* one-based offset of the current token */
int vkc_scn_ival(vkc_scn *scn);      /* integer value, or length of a string/name */
double vkc_scn_rval(vkc_scn *scn);
const char *vkc_scn_sval(vkc_scn *scn); /* zero-terminated; valid until the next token */

#endif
