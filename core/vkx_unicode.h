/* Text formats, UTF-8 legality, the primitive UTF converters, the one general
 * text converter vkc_convert_string and its front ends (names, PDF strings,
 * API strings, ZORV_convert_to_unicode back end).  Implemented in
 * vkx_unicode.cpp; calls the encodings (vkx_encoding), the character tables
 * (vkx_chartabs), the string ring (vkx_string) and the logging (vkx_logg). */
#ifndef VKX_UNICODE_H
#define VKX_UNICODE_H

#include "vkx_core.h"

typedef struct vkc_encoding_vector_s vkc_encoding_vector;
#include "vkx_contain.h"

/* ---- text formats (vkc_textformat) ---- */
typedef int vkc_textformat;
#define VKC_TF_UNDEFINED 0
#define VKC_TF_AUTO 1
#define VKC_TF_AUTO2 2
#define VKC_TF_BYTES 3
#define VKC_TF_BYTES2 4
#define VKC_TF_UTF8 5
#define VKC_TF_UTF16 7
#define VKC_TF_UTF16BE 8
#define VKC_TF_UTF16LE 9
#define VKC_TF_UTF32 10

/* ---- conversion flags of vkc_convert_string and its front ends ---- */
#define VKC_CONV_TRY7BIT 0x1
#define VKC_CONV_TRY8BIT 0x2
#define VKC_CONV_WITHBOM 0x4
#define VKC_CONV_NOBOM 0x8
#define VKC_CONV_AUTOBOM 0x10
#define VKC_CONV_TMPMEM 0x20
#define VKC_CONV_CHARREF 0x40
#define VKC_CONV_COPY 0x80
#define VKC_CONV_INFLATE 0x100
#define VKC_CONV_ESCSEQU 0x200
#define VKC_CONV_BACKSLASH 0x400
#define VKC_CONV_UTF8RESULT 0x800
#define VKC_CONV_CONTENT 0x1000
#define VKC_CONV_UTF8INPUT 0x2000
#define VKC_CONV_RING 0x10000
#define VKC_CONV_KRUXCHECK 0x40000
#define VKC_CONV_PDFUTF8 0x80000
#define VKC_CONV_FILENAME 0x100000
#define VKC_CONV_NOFNCHECK 0x200000
#define VKC_CONV_GLYPHID 0x400000
#define VKC_CONV_TRYCODEPAGES 0x2000000
#define VKC_CONV_TRYLATIN1 0x4000000
#define VKC_CONV_HYPERTEXT 0x8000000
#define VKC_CONV_NAME 0x10000000
#define VKC_CONV_PASSWORD 0x20000000

/* Error policies of a character-callback record. */
#define VKC_POLICY_ERROR (-1)
#define VKC_POLICY_REPLACE (-2)

/* Character-callback record of one conversion; cleared by
 * vkc_init_char_callback before the caller fills it. */
typedef int (*vkc_glyphname_cb)(void *opaque, const char *glyphname);
typedef int (*vkc_code_cb)(void *opaque, int code);
typedef int (*vkc_glyphid_cb)(void *opaque, int glyphid);

typedef struct vkc_char_callback_s {
    void *opaque;
    int policy;        /* -1 error, -2 replace, else keep the value at hand */
    int replacement;   /* code point used under policy -2 */
    vkc_glyphname_cb glyphname;
    vkc_code_cb code;
    vkc_glyphid_cb glyphid;
    int replaced;      /* count of replacements and failed references */
    int eightbit;      /* 1: the input is 8-bit text decoded by the code callback */
} vkc_char_callback;

/* ---- text formats, UTF-8 legality, primitive converters ---- */
const char *vkc_get_textformat(int code);
/* Keyword lookups of the text-format, UTF-form and byte-order-mark tables
 * (the same rows as vkc_textformat_keylist etc.); VKC_NO_KEYCODE / NULL when
 * absent.  ci: compare ignoring the case of A-Z. */
int vkc_textformat_code(const char *word, int ci);
const char *vkc_utfformat_name(int code);
extern const vkc_keylist vkc_textformat_keylist[];
extern const vkc_keylist vkc_utfformat_keylist[];
extern const vkc_keylist vkc_bom_keylist[];
extern const vkc_keylist vkc_errpol_keylist[];
/* 1 while a password is being converted: messages and warnings built by the
 * text units then show "****" instead of characters of the text. */
int vkc_text_is_secret(void);

/* Whether length bytes of string (0: a C string; NULL is legal) are legal
 * UTF-8; has_multibyte tells whether a sequence is longer than a byte.  With
 * report the first illegal sequence is recorded (1507) and logged as a warning. */
int vkc_islegal_utf8string_ext(vkc_core *core, const char *string, int length, int *has_multibyte,
                               int report);
/* The same, reporting. */
int vkc_islegal_utf8string(vkc_core *core, const char *string, int length, int *has_multibyte);
/* Records 1507 naming the bytes at position (up to end, NULL: none) and their index in string. */
void vkc_set_illegal_utf8_errmsg(vkc_core *core, const char *string, const char *position,
                                 const char *end);
/* For a UTF-16 or UTF-32 target of count units: length when all of utf8 fits,
 * else the bytes before the character that does not, less the one-byte
 * delimiter behind the value; -1 for illegal UTF-8, 0 for other formats. */
int vkc_calculate_utf8_length(vkc_core *core, const char *utf8, int length, int count, int format);
/* A code point as one or two UTF-16 units; 0 with 1505 (raised with raise) past U+10FFFF. */
int vkc_char32_to_char16(vkc_core *core, int code_point, uint16_t *units, int raise);
/* The code point at units[*index], passing *index over a surrogate pair; -1
 * with 1501 (raised with raise) for an unpaired surrogate. */
int vkc_char16_to_char32(vkc_core *core, const uint16_t *units, int *index, int count, int raise);

/* Results: 0 done, 1 input ends inside a sequence, 2 output full, 3 illegal. */
#define VKC_UTF_OK 0
#define VKC_UTF_SOURCE_EXHAUSTED 1
#define VKC_UTF_TARGET_EXHAUSTED 2
#define VKC_UTF_ILLEGAL 3
int vkc_convertUTF8toUTF16(const uint8_t **source, const uint8_t *source_end, uint16_t **target,
                           uint16_t *target_end);
int vkc_convertUTF8toUTF32(const uint8_t **source, const uint8_t *source_end, uint32_t **target,
                           uint32_t *target_end);
int vkc_convertUTF16toUTF8(const uint16_t **source, const uint16_t *source_end, uint8_t **target,
                           uint8_t *target_end);

/* ---- the text converter ---- */
void vkc_init_char_callback(vkc_char_callback *record);

/* Converts text of `informat` (bytes in `inencoding` or code page `codepage`
 * when 8-bit) into *outformat (bytes, utf8, utf16, utf16be, utf16le, utf32).
 * On success *output is new memory (temporary with VKC_CONV_TMPMEM) ending
 * in two zero bytes (four for UTF-32), *outlength its length without them,
 * *outformat the format produced; returns 0.  On failure returns the error
 * number (or -1 when a callee recorded it), *output NULL, *outlength 0; with
 * `raise` the recorded error is raised instead. */
int vkc_convert_string(vkc_core *core, int informat, int codepage,
                       const vkc_encoding_vector *inencoding, vkc_char_callback *callbacks,
                       const char *input, int inlength, int *outformat,
                       const vkc_encoding_vector *outencoding, char **output, int *outlength,
                       int flags, int raise);
/* Code-page trial for illegal UTF-8; `output` holds 4 * length + 4 bytes. */
void vkc_convert_illegal_utf8string(vkc_core *core, const char *input, int length, char *output,
                                    int *outlength, int outformat, int flags);
int vkc_replace_illegal_utf16(vkc_core *core, int code_point, vkc_char_callback *callbacks);
void vkc_logg_string(vkc_core *core, int flags, const char *label, int format, const char *text,
                     int length);

/* ---- front ends ---- */
/* Name to UTF-8 in new memory (temporary with VKC_CONV_TMPMEM); raises. */
char *vkc_convert_name_ext(vkc_core *core, const char *name, int length, int encoding, int codepage,
                           int flags);
char *vkc_convert_name(vkc_core *core, const char *name, int length, int flags);
char *vkc_convert_name_param(vkc_core *core, const char *name, int length, int flags);
/* PDF text string for the writer: PDFDocEncoding bytes or FE FF + UTF-16BE,
 * new memory ending in two zero bytes. */
char *vkc_convert_pdfstring(vkc_core *core, const char *string, int *outlength);
/* Decodes a PDF string of an input document into `outformat`; new memory. */
char *vkc_get_pdfstring(vkc_core *core, const char *string, int length, int outformat, int flags,
                        int *outlength);
int vkc_is_valid_pdftextstring(vkc_core *core, const char *string, int length);

/* UTF functions: new memory, or with VKC_CONV_RING a string of the core's
 * string ring.  `outlength` may be NULL.  Raise on conversion errors. */
char *vkc_utf16_to_utf8(vkc_core *core, const char *utf16, int length, int flags, int *outlength);
char *vkc_utf8_to_utf16(vkc_core *core, const char *utf8, const char *format, int flags,
                        int *outlength);
char *vkc_utf32_to_utf8(vkc_core *core, const char *utf32, int length, int flags, int *outlength);
char *vkc_utf8_to_utf32(vkc_core *core, const char *utf8, const char *format, int flags,
                        int *outlength);
char *vkc_utf16_to_utf32(vkc_core *core, const char *utf16, int length, int flags, int *outlength);
char *vkc_utf32_to_utf16(vkc_core *core, const char *utf32, int length, const char *format,
                         int flags, int *outlength);
int vkc_parse_utf16format(vkc_core *core, const char *text, int *flags);

/* Converts a string returned by the API into the API text format. */
const char *vkc_exit_string_api(vkc_core *core, const char *utf8);

/* Back end of ZORV_convert_to_unicode.  policy: 1 exception (errors raise),
 * 0 return (a failure gives the empty string).  *terminator receives the
 * size of the terminator after the result (1, 2 or 4) when given.  The result
 * lives in the core's string ring. */
#define VKC_ERRPOL_RETURN 0
#define VKC_ERRPOL_EXCEPTION 1
const char *vkc_convert_to_unicode(vkc_core *core, const char *inputformat, const char *input,
                                   int inputlength, int *outputlength, const char *optlist,
                                   vkc_char_callback *callbacks, int policy, int *terminator);
/* Back end of ZORV_deflate_unicode: unit sizes 2 and 4 (and -1: 32-bit units,
 * count = -length; 0: no units).  Every other size raises 1106. */
const char *vkc_deflate_unicode(vkc_core *core, const void *units, int length, int unitsize,
                                int *first_bad);

#endif
