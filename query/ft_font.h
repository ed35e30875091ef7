/* Font information of the query engine: the font record and the font
 * component's messages (ft_font), the 14 standard fonts with their built-in
 * metrics (ft_corefont), predefined and file CMaps with the per-context CMap
 * stack (ft_cid), and the reading of PDF font dictionaries through query
 * paths (ft_pdffont).  The four units share this header; the resource lists
 * of the query engine call it.  Calls the query context and the core. */
#ifndef FT_FONT_H
#define FT_FONT_H

#include <stdint.h>

#include "vkc.h"
#include "qex_krux.h"

/* Slot of the font messages (7000-7207) among the core's error tables. */
#define FNT_ERRSLOT 4

/* PDF font types (codes of fnt_fonttype_pdfkeylist). */
enum {
    FNT_TYPE0 = 0,
    FNT_TYPE1 = 1,
    FNT_MMTYPE1 = 2,
    FNT_TRUETYPE = 3,
    FNT_CIDFONTTYPE2 = 4,
    FNT_TYPE1C = 5,
    FNT_CIDFONTTYPE0 = 6,
    FNT_CIDFONTTYPE0C = 7,
    FNT_OPENTYPE = 8,
    FNT_OPENTYPE_CID = 9,
    FNT_TYPE3 = 10,
    FNT_UNKNOWN = 11,
    FNT_ANYTYPE = 12
};

/* A metric the font did not give. */
#define FNT_UNSET (-32767)
/* No slot on the core's encoding stack. */
#define FNT_NO_ENCODING (-7)

/* Property flags of a font record. */
#define FNT_PF_NAME_MADEUP 0x2
#define FNT_PF_NAME_NOT_UTF8 0x4
#define FNT_PF_EMBEDDED 0x10
#define FNT_PF_STANDARD 0x20
#define FNT_PF_SYMBOLIC 0x40

/* Font-descriptor flags used here. */
#define FNT_FD_FIXEDPITCH 0x1
#define FNT_FD_SYMBOLIC 0x4
#define FNT_FD_NONSYMBOLIC 0x20
#define FNT_FD_ITALIC 0x40

/* Bits of fnt_fake_font_metrics: the metric was filled by estimation. */
#define FNT_FAKE_ASCENDER 0x1
#define FNT_FAKE_DESCENDER 0x2
#define FNT_FAKE_CAPHEIGHT 0x4
#define FNT_FAKE_XHEIGHT 0x8
#define FNT_FAKE_LINEGAP 0x10

/* One font as the query engine reports it.  Font loading (glyph tables,
 * font files, private-use bookkeeping) is not part of this system, so the
 * record holds only what font dictionaries and the standard fonts give. */
typedef struct fnt_font_s {
    vkc_core *core;
    char *name;              /* owned: BaseFont, else Name, else made up */
    char *psname;            /* owned: descriptor FontName, else the name */
    /* the fields from flags to missingwidth are the standard fonts' metrics */
    int flags;               /* font-descriptor /Flags */
    int type;                /* FNT_TYPE0 ... FNT_UNKNOWN */
    double italicangle;
    long monospaced;
    double bbox[4];          /* llx lly urx ury */
    int underlinepos;
    int underlinethick;
    int capheight;
    int xheight;
    int ascender;
    int descender;
    int stemv;
    int stemh;
    int missingwidth;
    int linegap;
    int weight;              /* 100 to 900, 0 unknown */
    int propflags;           /* FNT_PF_* */
    int standard;
    int symbolic;
    int hasdescriptor;
    int hasencoding;
    short vertical;
    int encoding;            /* encoding-stack slot, FNT_NO_ENCODING */
    int encoding2;
    int cmap;                /* handle in the CMap stack, -1 none */
    int embedded;
} fnt_font;

/* Built-in metrics of a standard font, laid out like the font record from
 * flags to missingwidth. */
typedef struct fnt_metrics_s {
    const char *psname;
    int flags;
    int type;
    double italicangle;
    long monospaced;
    double bbox[4];
    int underlinepos;
    int underlinethick;
    int capheight;
    int xheight;
    int ascender;
    int descender;
    int stemv;
    int stemh;
    int missingwidth;
} fnt_metrics;

/* ---- font records, types and messages (ft_font.cpp) ---- */
extern const vkc_error_block fnt_errtab;
extern const vkc_keylist fnt_fonttype_pdfkeylist[];
extern const vkc_keylist fnt_fonttype_descrkeylist[];
void fnt_register_errtab(vkc_core *core);
void fnt_init_font(vkc_core *core, fnt_font *font);
/* Frees the owned texts; a second call does nothing. */
void fnt_cleanup_font(fnt_font *font);
int fnt_get_pdf_fonttype_code(const char *name);
const char *fnt_get_pdf_fonttype_name(int code);
const char *fnt_get_pdf_fonttype_desc(int code);
/* Fills the metrics the font does not give; *faked carries FNT_FAKE_* bits
 * in (leave that field alone) and out (the field was filled). */
void fnt_fake_font_metrics(fnt_font *font, int *faked);
/* The name, without a subset prefix "ABCDEF+" unless full is set. */
const char *fnt_get_fontname(const fnt_font *font, int full);

/* ---- the standard fonts (ft_corefont.cpp) ---- */
#define FNT_NBASE14 14
extern const vkc_keylist fnt_base14_names[];
extern const vkc_keylist fnt_alt_base14_names[];
extern const fnt_metrics fnt_corefont_descs[FNT_NBASE14];
int fnt_is_standard_font(const char *name);
int fnt_is_alt_standard_font(const char *name);
const char *fnt_get_standard_font(const char *name);
/* Copies the built-in metrics of the standard font name (exact match) over
 * the record's fields from flags to missingwidth; the PostScript name is
 * left as it is.  1, or 0 when the name is no standard font. */
int fnt_fill_core_font_metrics(fnt_font *font, const char *name);

/* ---- CMaps (ft_cid.cpp) ---- */

/* Character collections. */
enum {
    FNT_CC_NONE = 0,
    FNT_CC_JAPAN1 = 1,
    FNT_CC_GB1 = 2,
    FNT_CC_CNS1 = 3,
    FNT_CC_KOREA1 = 4,
    FNT_CC_KR = 5,
    FNT_CC_IDENTITY = 6,
    FNT_CC_UNKNOWN = 7
};

/* CMap kinds. */
#define FNT_CMAP_CODE2CID 0
#define FNT_CMAP_CID2UNICODE 1
#define FNT_CMAP_CODE2UNICODE 2

/* One row of the table of predefined CMaps; supplements for PDF 1.4 and
 * lower, 1.5, 1.6/1.7 and 2.0. */
typedef struct fnt_predef_cmap_s {
    const char *name;
    int charcoll;
    short kind;
    short minversion;
    short supplement[4];
    int vertical;
} fnt_predef_cmap;

extern const fnt_predef_cmap fnt_predefined_cmaps[];
extern const int fnt_predefined_cmaps_count;

/* Code tables of a CMap; index 0, 1, 2 hold codes of 1, 2 and 4 bytes. */
typedef struct fnt_cidcode_s {
    uint32_t code;
    uint16_t cid;
} fnt_cidcode;

typedef struct fnt_cidrange_s {
    uint32_t low;
    uint32_t high;
    uint16_t cid;
} fnt_cidrange;

typedef struct fnt_codetab_s {
    fnt_cidcode *items;
    int capacity;
    int count;
} fnt_codetab;

typedef struct fnt_rangetab_s {
    fnt_cidrange *items;
    int capacity;
    int count;
} fnt_rangetab;

/* Pairs {code or CID; UTF-16 unit} sorted by code; consecutive pairs of
 * one code form a sequence. */
typedef struct fnt_pairtab_s {
    vkc_code_pair *items;
    int capacity;
    int count;
} fnt_pairtab;

typedef struct fnt_cmap_s {
    char *name;
    int charcoll;
    int supplement;
    int maxcid;
    int vertical;            /* the name is "V" or ends in "-V" */
    int convflags;           /* handed to the ligature resolution */
    char *usename;           /* name given to usecmap */
    int usecmap;             /* its handle, -1 none */
    fnt_codetab codes[3];
    fnt_rangetab ranges[3];
    int borrowed;            /* bfchar and bfrange belong to another CMap */
    fnt_pairtab bfchar;
    fnt_pairtab bfrange;
} fnt_cmap;

/* Limits that keep hostile CMap files bounded: the depth of usecmap chains
 * (resource CMaps chain at most twice) and the code entries and Unicode
 * pairs one CMap file may produce (the largest resource CMaps stay below a
 * tenth of it). */
#define FNT_CMAP_MAXDEPTH 8
#define FNT_CMAP_MAXENTRIES (4 * 1024 * 1024)

typedef struct fnt_cmapstack_s {
    vkc_core *core;
    fnt_cmap *cmaps;
    int capacity;
    int count;
    /* names being loaded, outermost first: a name met again is a cycle */
    const char *loading[FNT_CMAP_MAXDEPTH];
    int depth;
} fnt_cmapstack;

/* Character collection of a predefined CMap (row copied when asked), 0 when
 * the name is no row. */
int fnt_get_predefined_cmap_info(const char *name, fnt_predef_cmap *row);
int fnt_is_cmap_uni2cid(const char *name);
int fnt_is_cmap_cid2uni(const char *name);
int fnt_get_charcoll(const char *ordering);
fnt_cmapstack *fnt_new_cmapstack(vkc_core *core);
void fnt_delete_cmapstack(fnt_cmapstack *stack);
/* Handle of the CMap name of the kind, loaded once per stack; -1 with the
 * message recorded.  Only predefined CMaps and the CID-to-Unicode CMaps of
 * the character collections are loaded. */
int fnt_load_cmap(fnt_cmapstack *stack, const char *name, int kind);
const fnt_cmap *fnt_get_cmap(const fnt_cmapstack *stack, int handle);
/* Sets up a record for parsing (name copied) and parses data into it: 1,
 * or 0 with the message recorded and the record cleaned up. */
void fnt_init_cmap(vkc_core *core, fnt_cmap *cmap, const char *name);
int fnt_parse_cmap(vkc_core *core, fnt_cmapstack *stack, const char *data, size_t length,
                   int kind, fnt_cmap *cmap);
void fnt_cleanup_cmap(vkc_core *core, fnt_cmap *cmap);
/* CID of the code at bytes[*position] (advancing *position by its length),
 * or -1 (position unchanged). */
int fnt_get_cmap_cid(const fnt_cmapstack *stack, int handle, const unsigned char *bytes,
                     int *position, int length);
/* The UTF-16 units (at most 8) that the CMap's Unicode tables give for a
 * CID (a code of a code-to-Unicode CMap). */
int fnt_get_cmap_unicode(vkc_core *core, const fnt_cmap *cmap, int cid, int *units);
/* UTF-16 (native byte order) of bytes through the CMap, in temporary
 * memory; NULL with 7105 recorded when a code has no CID. */
char *fnt_convert_cmapstring(fnt_cmapstack *stack, int handle, const char *bytes, int length,
                             int *outlength);
/* Conversion of a font name: the font's CMap (handle, when valid), then the
 * CMaps of the code pages 932, 936, 950 and 949; NULL when none works. */
char *fnt_convert_unknown_cmapstring(fnt_cmapstack *stack, int handle, const char *bytes,
                                     int length, int *outlength);

/* ---- PDF font dictionaries (ft_pdffont.cpp) ---- */

/* Option bit that the query engine sets: query behaviour. */
#define FNT_PDF_KRUX 0x100

typedef struct fnt_pdffont_s {
    vkc_core *core;
    int counter;             /* numbers the fonts without a name */
    fnt_cmapstack *cmaps;
    int options;
} fnt_pdffont;

void fnt_init_pdffont(vkc_core *core, fnt_pdffont *state);
/* Mode 4 (resource context deleted): the CMap stack is deleted. */
void fnt_cleanup_pdffont(fnt_pdffont *state, int mode);
/* Fills font from the font dictionary with the given kruxid; raises with
 * the message prefix "Font '<name>': " on failure. */
void fnt_parse_pdffont(fnt_pdffont *state, qev_krux *krux, void *unused, int fontid,
                       int64_t kruxid, fnt_font *font);

#endif
