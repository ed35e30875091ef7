/* Private header of the XMP engine, shared by its four units: the packet
 * model (vkx_xmp.cpp), the schema tables (vkx_xmpschema.cpp), the parser
 * (vkx_xmpparse.cpp) and the validation (vkx_xmpvalid.cpp).  Holds the
 * namespace constants, the small string helpers, and the internals one unit
 * calls in another.  Other layers include vkx_xmp.h only. */
#ifndef VKX_XMPINT_H
#define VKX_XMPINT_H

#include <stdint.h>
#include <string.h>

#include "vkc.h"
#include "vkx_xmp.h"

#define NS_DC "http://purl.org/dc/elements/1.1/"
#define NS_PDF "http://ns.adobe.com/pdf/1.3/"
#define NS_XMP "http://ns.adobe.com/xap/1.0/"
#define NS_XMPMM "http://ns.adobe.com/xap/1.0/mm/"
#define NS_PDFAID "http://www.aiim.org/pdfa/ns/id/"
#define NS_PDFXID "http://www.npes.org/pdfx/ns/id/"
#define NS_STEVT "http://ns.adobe.com/xap/1.0/sType/ResourceEvent#"

/* Simple non-text types by index: Date, Integer, Boolean, Rational, Real,
 * URI, URL, Locale, MIMEType. */
#define XMP_NONTEXT_TYPES 0xC01E0Eu

#define XMP_DOCINFO_ROWS 37

/* ===================================================================== */
/* Small helpers                                                           */
/* ===================================================================== */

static inline char *xdupn(vkc_core *core, const char *s, size_t n)
{
    if (s == NULL) return NULL;
    char *d = (char *)vkc_malloc(core, n + 1, "zorv_vkc_xmp_strdup");
    if (n) memcpy(d, s, n);
    d[n] = 0;
    return d;
}

static inline char *xdup(vkc_core *core, const char *s)
{
    return s == NULL ? NULL : xdupn(core, s, strlen(s));
}

static inline void xfree(vkc_core *core, void *block)
{
    if (block != NULL) vkc_free(core, block);
}

static inline int str_empty(const char *s) { return s == NULL || *s == 0; }

static inline int byte_eq(const char *a, const char *b)
{
    if (a == NULL || b == NULL) return 0;
    return strcmp(a, b) == 0;
}

static inline int ascii_lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

static inline int eq_ci(const char *a, const char *b)
{
    if (a == NULL || b == NULL) return 0;
    while (*a && *b) {
        if (ascii_lower((unsigned char)*a) != ascii_lower((unsigned char)*b)) return 0;
        a++;
        b++;
    }
    return *a == *b;
}

/* Grows an array of elem-byte items so that index count fits: first
 * allocation `first` items, then doubling; a count or capacity that would
 * leave 32 bits raises 1760. */
static inline void grow_array(vkc_core *core, void **arr, int *cap, int count, size_t elem, int first,
                       const char *caller)
{
    if (count < *cap) return;
    int64_t ncap = *cap == 0 ? first : (int64_t)*cap * 2;
    if (count >= 0x7FFFFFFF || ncap > 0x7FFFFFFF || ncap <= count)
        vkc_error(core, 1760, NULL, NULL, NULL, NULL);
    if ((uint64_t)ncap > SIZE_MAX / elem) vkc_error(core, 1760, NULL, NULL, NULL, NULL);
    void *n = *arr == NULL ? vkc_malloc(core, (size_t)ncap * elem, caller)
                           : vkc_realloc(core, *arr, (size_t)ncap * elem, caller);
    *arr = n;
    *cap = (int)ncap;
}

/* Semantic equality of two byte ranges: bytes of value 0x20 or less are
 * ignored, ASCII letters fold unless case-sensitive. */
static inline int sem_eq(const char *a, size_t an, const char *b, size_t bn, int cs)
{
    size_t i = 0, j = 0;
    for (;;) {
        while (i < an && (unsigned char)a[i] <= 0x20) i++;
        while (j < bn && (unsigned char)b[j] <= 0x20) j++;
        if (i == an || j == bn) return i == an && j == bn;
        int x = (unsigned char)a[i], y = (unsigned char)b[j];
        if (!cs) {
            x = ascii_lower(x);
            y = ascii_lower(y);
        }
        if (x != y) return 0;
        i++;
        j++;
    }
}

static inline int sem(const char *a, const char *b) { return vkc_xmp_compare_semantic(a, b, 1); }

/* An expanded name split without copying: the URI range and the local
 * part. */
typedef struct xname_s {
    const char *uri;
    size_t urilen;
    const char *local;
    int has; /* the name held the separator */
} xname;

static inline xname xsplit(const char *name)
{
    xname x;
    x.uri = "";
    x.urilen = 0;
    x.local = name ? name : "";
    x.has = 0;
    if (name == NULL) return x;
    const char *sep = strchr(name, 0x7F);
    if (sep != NULL) {
        x.uri = name;
        x.urilen = (size_t)(sep - name);
        x.local = sep + 1;
        x.has = 1;
    }
    return x;
}

/* A NUL-terminated copy of the URI half, in the packet's scratch string. */
static inline const char *xname_uri(vkc_xmp_packet *p, const xname *x)
{
    vkc_bs_rewrite(p->scratchuri);
    vkc_bs_write(p->scratchuri, x->uri, x->urilen);
    return vkc_bs_get_cptr(p->scratchuri);
}

static inline int in_output_mode(const vkc_xmp_packet *p) { return p->mode == 1 || p->mode == 2; }

static inline int level_covered(const vkc_xmp_packet *p, int32_t mask) { return (p->pdfalevel & ~mask) == 0; }

static inline int is_description(const vkc_xmp_tree_node *n) { return (n->flags & 0x10000000) != 0; }
static inline int is_removed(const vkc_xmp_tree_node *n) { return (n->flags & 0x1) != 0; }

static inline int node_is(vkc_xmp_packet *p, const vkc_xmp_tree_node *n, const char *text)
{
    return vkc_xmp_get_compare_extension(p, n->qname, text);
}

static inline int is_rdf_uri_n(const char *uri, size_t n)
{
    static const size_t rl = sizeof(VKC_XMP_NS_RDF) - 1;
    if (n != rl) return 0;
    for (size_t i = 0; i < n; i++)
        if (ascii_lower((unsigned char)uri[i]) != ascii_lower((unsigned char)VKC_XMP_NS_RDF[i])) return 0;
    return 1;
}

/* ===================================================================== */
/* Schema tables (vkx_xmpschema.cpp)                                       */
/* ===================================================================== */

/* PDF/A extension-schema descriptions of the identification schemas of
 * PDF/X, PDF/VCR, PDF/VT and PDF/UA, in that order. */
extern const char *const vkc_xmp_ext_texts[4];

/* 1 when the prefix is the canonical prefix of a standard schema. */
int vkc_xmp_is_standard_prefix(const char *prefix);
/* Row of the standard schema with that namespace URI, or -1. */
int vkc_xmp_standard_row_of_uri_n(const char *uri, size_t n);
int vkc_xmp_standard_row_of_uri(const char *uri);
/* Document-information row of a key (and prefix, when given), or NULL. */
const vkc_xmp_docinfo_property *vkc_xmp_docinfo_row_by_key(const char *key, const char *prefix);

/* ===================================================================== */
/* Packet model (vkx_xmp.cpp)                                              */
/* ===================================================================== */

/* Slot of a registered prefix, or -1. */
int vkc_xmp_find_slot(const vkc_xmp_packet *p, const char *prefix);
/* The prefix the packet registered for a namespace URI ("" when none;
 * *found, when given, tells which). */
const char *vkc_xmp_reg_prefix_n(const vkc_xmp_packet *p, const char *uri, size_t n, int *found);
const char *vkc_xmp_reg_prefix_text_n(const vkc_xmp_packet *p, const char *uri, size_t n);
const char *vkc_xmp_reg_prefix_text(const vkc_xmp_packet *p, const char *uri);
/* Adds the attribute xmlns:prefix (xmlns without prefix) with the URI. */
void vkc_xmp_add_xmlns_attribute(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *prefix,
                                 const char *uri);
/* The first own property of description desc with that local name in the
 * schema of uri (an earlier occurrence of a repeated property), NULL when
 * none; properties below other properties are not its own. */
vkc_xmp_tree_node *vkc_xmp_earlier_property(vkc_xmp_packet *p, vkc_xmp_tree_node *desc, const char *local,
                                            const char *uri);
/* Appends n bytes of text to a node's value. */
void vkc_xmp_append_value(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *text, size_t n);
/* Gives a value grown piece by piece back its bytes past the end, once the
 * element holding it has ended. */
void vkc_xmp_trim_value(vkc_xmp_packet *p, vkc_xmp_tree_node *node);

/* ===================================================================== */
/* Parser (vkx_xmpparse.cpp)                                               */
/* ===================================================================== */

/* Creates the packet's expat parser and the root of the tree it builds. */
void vkc_expat_initialize_parser(vkc_xmp_packet *p);
/* Frees the parser, its tree and its namespace declarations. */
void vkc_expat_cleanup_parser(vkc_xmp_packet *p);

/* ===================================================================== */
/* Validation (vkx_xmpvalid.cpp)                                           */
/* ===================================================================== */

/* Checks one property against the schemas while it is parsed; may replace
 * its qualified name and sets its types. */
void vkc_xmp_check_node_data_validation(vkc_xmp_packet *p, vkc_xmp_tree_node *desc, vkc_xmp_tree_node *cur,
                                        const char **qname, const char *localname, vkc_xmp_types *types);
/* Turns a parsed pdfaExtension:schemas property into extension-schema
 * records of the packet. */
void vkc_xmp_build_ext_schemas(vkc_xmp_packet *p, vkc_xmp_tree_node *prop);

#endif
