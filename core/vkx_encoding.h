/* Encodings: the per-context encoding stack, the built-in 8-bit tables,
 * encoding and code-page files, generated "U+" encodings, conversion of
 * 8-bit and multi-byte text to UTF-16, the locale's code set and the host
 * code sets of the C library's converter (iconv).  Implemented in
 * vkx_encoding.cpp; calls vkx_chartabs, vkx_unicode, the resource search and
 * file objects. */
#ifndef VKX_ENCODING_H
#define VKX_ENCODING_H

#include "vkx_core.h"
#include "vkx_unicode.h"

/* Encoding numbers: a slot of the stack (0-8 built in) or a negative code. */
typedef int vkc_encoding;
#define VKC_ENC_HONORLANG (-8)
#define VKC_ENC_INVALID (-7)
#define VKC_ENC_CJKCODE (-6)
#define VKC_ENC_CUSTOM (-5)
#define VKC_ENC_GLYPHID (-4)
#define VKC_ENC_UNICODE (-3)
#define VKC_ENC_BUILTIN (-2)
#define VKC_ENC_CID (-1)
#define VKC_ENC_WINANSI 0
#define VKC_ENC_MACROMAN 1
#define VKC_ENC_EBCDIC 2
#define VKC_ENC_EBCDIC_37 3
#define VKC_ENC_EBCDIC_WINANSI 4
#define VKC_ENC_PDFDOC 5
#define VKC_ENC_STDENC 6
#define VKC_ENC_MACEXPERT 7
#define VKC_ENC_WINANSI_PDF 8
#define VKC_ENC_BUILTIN_COUNT 9

/* Code page numbers from this one on are host code sets (iconv). */
#define VKC_HOST_CODEPAGE_BASE 0xFFFFFF

/* Encoding vector flags. */
#define VKC_ENCF_BUILTIN 0x1
#define VKC_ENCF_FILE 0x2
#define VKC_ENCF_CTRLCHECK 0x8
#define VKC_ENCF_GENERATED 0x20
#define VKC_ENCF_GLYPHNAMES 0x80
#define VKC_ENCF_OWNNAMES 0x100
#define VKC_ENCF_STDCHARSET 0x200
#define VKC_ENCF_PUACTRL 0x400
#define VKC_ENCF_TEMP 0x800

/* One built-in table. */
typedef struct vkc_core_encoding_s {
    const char *name;
    int isstd;
    uint16_t codes[256];
} vkc_core_encoding;

extern const vkc_core_encoding vkc_core_enc_winansi;
extern const vkc_core_encoding vkc_core_enc_stdenc;
extern const vkc_core_encoding vkc_core_enc_macroman;
extern const vkc_core_encoding vkc_core_enc_ebcdic;
extern const vkc_core_encoding vkc_core_enc_ebcdic_37;
extern const vkc_core_encoding vkc_core_enc_ebcdic_winansi;
extern const vkc_core_encoding vkc_core_enc_macexpert;
extern const vkc_core_encoding vkc_core_enc_pdfdoc;

/* 8-bit encoding vector. */
struct vkc_encoding_vector_s {
    char *name;
    uint16_t codes[256];
    char *glyphnames[256];   /* owned only with VKC_ENCF_OWNNAMES */
    uint8_t given[256];
    uint8_t *sortedcodes;    /* built on the first reverse lookup */
    int sortedcount;
    uint64_t flags;
};

/* Follow page of a lead byte: values for trail bytes first..0xFF. */
typedef struct vkc_mb_page_s {
    int first;
    uint16_t values[256];
} vkc_mb_page;

/* Multi-byte encoding: a code-page file (tables) or a host code set
 * (converter, no tables; code page number >= VKC_HOST_CODEPAGE_BASE). */
typedef struct vkc_mb_encoding_s {
    int codepage;
    char *name;
    void *converter;         /* iconv_t of a host code set, else NULL */
    uint16_t *leadtable;     /* 256 values; 0xFFFC marks a lead byte */
    vkc_mb_page **pages;     /* 256 optional follow pages */
} vkc_mb_encoding;
#define VKC_MB_LEADBYTE 0xFFFC

/* ---- the stack and lookups ---- */
vkc_encoding vkc_get_encoding(vkc_core *core, const char *name, int *codepage, int raise);
vkc_encoding vkc_find_encoding(vkc_core *core, const char *name, int *codepage);
vkc_encoding vkc_insert_encoding(vkc_core *core, const char *name, int *codepage, int raise);
vkc_encoding_vector *vkc_get_encoding_vector(vkc_core *core, vkc_encoding slot);
const char *vkc_get_user_encoding(vkc_core *core, vkc_encoding slot, int codepage);
int vkc_get_encoding_bytecode(vkc_core *core, vkc_encoding_vector *vector, int unicode);
int vkc_transform_bytecode(vkc_core *core, vkc_encoding_vector *target,
                           vkc_encoding_vector *source, int code);
void vkc_set_encoding_glyphnames(vkc_core *core, vkc_encoding slot);
int vkc_get_encoding_isstdflag(vkc_core *core, vkc_encoding slot);
void vkc_encoding_logg_protocol(vkc_core *core, vkc_encoding_vector *vector);
void vkc_delete_encodingstack(vkc_core *core);
int vkc_encodingstack_size(vkc_core *core);

/* An empty vector named name. */
vkc_encoding_vector *vkc_new_encoding(vkc_core *core, const char *name);
/* Frees a vector with its name and owned glyph names; NULL is accepted. */
void vkc_cleanup_encoding(vkc_core *core, vkc_encoding_vector *vector);
/* Clears a vector in place and names it name. */
void vkc_init_encoding(vkc_core *core, vkc_encoding_vector *vector, const char *name);
/* Empties a vector's codes and glyph names, renaming it when name is not NULL. */
void vkc_refresh_encoding(vkc_core *core, vkc_encoding_vector *vector, const char *name);
/* A new vector named name with the codes and glyph names of vector, all given. */
vkc_encoding_vector *vkc_copy_encoding(vkc_core *core, const vkc_encoding_vector *vector,
                                       const char *name);
/* Whether every character of vector (but those without a glyph name) is in other. */
int vkc_is_encoding_subset(vkc_core *core, const vkc_encoding_vector *vector,
                           const vkc_encoding_vector *other);
/* Pushes a vector (or, when vector is NULL, a multi-byte encoding) on the
 * encoding stack; returns its slot. */
vkc_encoding vkc_insert_encoding_vector(vkc_core *core, vkc_encoding_vector *vector,
                                        vkc_mb_encoding *encoding);
/* Keyword of a fixed encoding code, "" when unknown. */
const char *vkc_get_fixed_encoding_name(int code);
/* Keyword of a PDF encoding code, "" when unknown. */
const char *vkc_get_pdf_encoding_name(int code);
/* Maps the empty codes 1-32 of slot (and private-use control stand-ins) to themselves. */
void vkc_set_encoding_ctrlchars(vkc_core *core, vkc_encoding slot);

/* ---- multi-byte encodings ---- */
vkc_mb_encoding *vkc_new_mb_encoding(vkc_core *core, const char *name, int codepage);
void vkc_cleanup_mb_encoding(vkc_core *core, vkc_mb_encoding *encoding);
vkc_mb_encoding *vkc_get_mb_encoding(vkc_core *core, int codepage);
int vkc_get_mb_next_unicode(const vkc_mb_encoding *encoding, const uint8_t *text, int *position,
                            int length);

/* 8-bit or multi-byte text to host-order UTF-16; returns 1, or 0 with the
 * message recorded.  *output_length in: capacity of the caller's *output
 * buffer, or 0 to get new memory (temporary with VKC_CONV_TMPMEM); out: the
 * size in bytes. */
int vkc_convert_byte_string(vkc_core *core, const char *name, int *codepage,
                            vkc_char_callback *callbacks, const char *text, int length,
                            char **output, int *output_length, int flags);

/* ---- locale and host code sets ---- */
/* The encoding the locale names (honorlang); raises 1560. */
vkc_encoding vkc_find_lang_encoding(vkc_core *core, int *codepage);
void vkc_find_lang_language(vkc_core *core, char *buffer, size_t size);
/* Converts through the host code set's open converter; 1, or 0 recorded
 * (1513, 1934).  *outlength in: limit when positive. */
int vkc_iconv(vkc_core *core, vkc_mb_encoding *encoding, const char *input, int length,
              char **output, int *outlength, int flags);
/* UTF-8 into a named code set through a converter opened for this call;
 * new memory or NULL (an error recorded by the conversion is issued as a
 * warning). */
char *vkc_convert_utf8_to_codeset(vkc_core *core, const char *codeset, const char *utf8,
                                  int length, int *outlength);
/* Host form of a UTF-8 file name under a resolved file-name handling that is
 * neither "unicode" nor undecided: an encoding slot (0 and up) or a host code
 * set (below -0xFFFFFE).  Returns new memory, or NULL when the UTF-8 name
 * must be used (warning 1051 or the converter's error issued as a warning).
 * Never returns a name with an embedded NUL. */
char *vkc_convert_host_filename(vkc_core *core, const char *utf8name, int handling);

#endif
