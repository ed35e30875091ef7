/* Character classes of the core: one 16-bit class mask per byte value,
 * shared by every component (the reader's lexer uses the PDF classes).
 * Bytes 0x80-0xFF belong to no class.  Case folding maps ASCII letters only.
 * The table lives in vkx_ctype.cpp; it calls nothing. */
#ifndef VKX_CTYPE_H
#define VKX_CTYPE_H

#include <stdint.h>

#include "vkx_core.h"

#define VKC_CT_LOWER 0x0001    /* a-z */
#define VKC_CT_UPPER 0x0002    /* A-Z */
#define VKC_CT_DIGIT 0x0004    /* 0-9 */
#define VKC_CT_PUNCT 0x0008    /* 0x21-0x2F, 0x3A-0x40, 0x5B-0x60, 0x7B-0x7E */
#define VKC_CT_SPACE 0x0010    /* HT LF VT FF CR space */
#define VKC_CT_BLANK 0x0020    /* space only */
#define VKC_CT_ODIGIT 0x0100   /* 0-7 */
#define VKC_CT_XDIGIT 0x0200   /* 0-9 A-F a-f */
#define VKC_CT_DELIM 0x0400    /* PDF delimiters % ( ) / < > [ ] { } */
#define VKC_CT_NUMCHAR 0x0800  /* + - . 0-9 */
#define VKC_CT_PDFSPACE 0x1000 /* NUL HT LF FF CR space */

extern const uint16_t vkc_ctype[256];

static inline int vkc_ct_is(int c, unsigned mask) { return (vkc_ctype[(unsigned char)c] & mask) != 0; }

static inline int vkc_islower(int c) { return vkc_ct_is(c, VKC_CT_LOWER); }
static inline int vkc_isupper(int c) { return vkc_ct_is(c, VKC_CT_UPPER); }
static inline int vkc_isalpha(int c) { return vkc_ct_is(c, VKC_CT_LOWER | VKC_CT_UPPER); }
static inline int vkc_isdigit(int c) { return vkc_ct_is(c, VKC_CT_DIGIT); }
static inline int vkc_isalnum(int c) { return vkc_ct_is(c, VKC_CT_LOWER | VKC_CT_UPPER | VKC_CT_DIGIT); }
static inline int vkc_ispunct(int c) { return vkc_ct_is(c, VKC_CT_PUNCT); }
static inline int vkc_isspace(int c) { return vkc_ct_is(c, VKC_CT_SPACE); }
static inline int vkc_isblank(int c) { return vkc_ct_is(c, VKC_CT_BLANK); }
static inline int vkc_isodigit(int c) { return vkc_ct_is(c, VKC_CT_ODIGIT); }
static inline int vkc_isxdigit(int c) { return vkc_ct_is(c, VKC_CT_XDIGIT); }
static inline int vkc_isdelim(int c) { return vkc_ct_is(c, VKC_CT_DELIM); }
static inline int vkc_isnumchar(int c) { return vkc_ct_is(c, VKC_CT_NUMCHAR); }
static inline int vkc_ispdfspace(int c) { return vkc_ct_is(c, VKC_CT_PDFSPACE); }
/* Letters, digits, punctuation or the blank: printable ASCII. */
static inline int vkc_isprint(int c)
{
    return vkc_ct_is(c, VKC_CT_LOWER | VKC_CT_UPPER | VKC_CT_DIGIT | VKC_CT_PUNCT | VKC_CT_BLANK);
}

/* Case folding of the ASCII letters only; every other byte is returned as is. */
static inline int vkc_tolower(int c) { return vkc_isupper(c) ? (unsigned char)c + 32 : (unsigned char)c; }
static inline int vkc_toupper(int c) { return vkc_islower(c) ? (unsigned char)c - 32 : (unsigned char)c; }

#endif
