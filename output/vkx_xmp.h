/* XMP metadata engine: the packet and its node tree, schema and value-type
 * tables, queries and updates, parsing with expat, validation, document-
 * information mapping, dates, history events and merging.  Owns
 * vkc_xmp_packet and everything hanging from it.  Implemented in vkx_xmp.cpp
 * (packet model), vkx_xmpschema.cpp, vkx_xmpparse.cpp and vkx_xmpvalid.cpp;
 * calls the core, expat and the XML escaping (vkx_xmlesc). */
#ifndef VKX_XMP_H
#define VKX_XMP_H

#include <stddef.h>
#include <stdint.h>

#include "vkc.h"

typedef struct vkc_xmp_packet_s vkc_xmp_packet;
typedef struct vkc_xmp_tree_node_s vkc_xmp_tree_node;
typedef struct vkc_xmp_child_index_s vkc_xmp_child_index;

/* A flags pair travels as one value: flags in the low half, flags 2 in the
 * high half. */
typedef uint64_t vkc_xmp_types;
#define VKC_XMP_TYPES(f, f2) (((uint64_t)(uint32_t)(f2) << 32) | (uint32_t)(f))
#define VKC_XMP_FLAGS(t) ((uint32_t)((t) & 0xFFFFFFFFu))
#define VKC_XMP_FLAGS2(t) ((uint32_t)((t) >> 32))

/* ---- origins of values ---- */
#define VKC_XMP_ORIGIN_READER 0x20002u  /* input-document XMP read by the reader */
#define VKC_XMP_ORIGIN_INPUT 0x40002u   /* input-document XMP read for the output */
#define VKC_XMP_ORIGIN_CUSTOM 0x40004u  /* the client's custom XMP file */
#define VKC_XMP_ORIGIN_LIBRARY 0x40010u /* values and history events of the library */
#define VKC_XMP_ORIGIN_FINAL 0xF0010u   /* metadata dates set when finishing */

/* ---- node flags (kind and value type) ---- */
#define VKC_XMP_F_REMOVED 0x1u
#define VKC_XMP_F_COMMENT 0x2u
#define VKC_XMP_F_PI 0x4u
#define VKC_XMP_F_TEXT 0x8u
#define VKC_XMP_F_SEQ 0x10u
#define VKC_XMP_F_BAG 0x20u
#define VKC_XMP_F_ALT 0x40u
#define VKC_XMP_F_LI 0x80u
#define VKC_XMP_F_DATE 0x100u
#define VKC_XMP_F_URI 0x200u
#define VKC_XMP_F_MIME 0x400u
#define VKC_XMP_F_LANGALT 0x800u
#define VKC_XMP_F_ARRAY 0x1000u
#define VKC_XMP_F_NOSCHEMA 0x2000u
#define VKC_XMP_F_RESOURCE 0x8000u
#define VKC_XMP_F_PROTECTED 0x100000u
#define VKC_XMP_F_REPLDOC 0x200000u
#define VKC_XMP_F_REPLANY 0x400000u
#define VKC_XMP_F_STRUCTLIST 0x800000u
#define VKC_XMP_F_NONTEXT 0x1000000u
#define VKC_XMP_F_DESCRIPTION 0x10000000u
#define VKC_XMP_F_META 0x20000000u
#define VKC_XMP_F_ROOT 0x40000000u

/* ---- flags 2 (marks) ---- */
#define VKC_XMP_F2_XMP 0x1u
#define VKC_XMP_F2_PDFA 0x2u
#define VKC_XMP_F2_EXTCONTAINER 0x4u
#define VKC_XMP_F2_SUSPECTED 0x20u
#define VKC_XMP_F2_PDFAID 0x40u
#define VKC_XMP_F2_PDFXREL 0x100u
#define VKC_XMP_F2_PDFXID 0x200u
#define VKC_XMP_F2_PDFEID 0x800u
#define VKC_XMP_F2_PDFVTID 0x2000u
#define VKC_XMP_F2_PDFUAID 0x8000u
#define VKC_XMP_F2_PDFVCRID 0x20000u
#define VKC_XMP_F2_BADLEVEL 0x20000000u
#define VKC_XMP_F2_NOTWRITTEN 0x40000000u

/* ---- standard modes ---- */
#define VKC_XMP_MODE_PDFX 0xFu
#define VKC_XMP_MODE_PDFVCR 0x10u
#define VKC_XMP_MODE_PDFA 0x300u
#define VKC_XMP_MODE_PDFE 0x1000u
#define VKC_XMP_MODE_PDFVT 0x10000u
#define VKC_XMP_MODE_PDFUA 0x100000u

/* Parser error code kept for a parse stopped because elements were nested
 * deeper than VKC_XMP_MAX_DEPTH; like expat's "no element found" (3) it
 * marks input XMP that the caller may skip. */
#define VKC_XMP_MAX_DEPTH 256
#define VKC_XMP_ERROR_TOO_DEEP 10001

/* ---- namespace URIs ---- */
#define VKC_XMP_NS_RDF "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
#define VKC_XMP_NS_XML "http://www.w3.org/XML/1998/namespace"
#define VKC_XMP_NS_META "adobe:ns:meta/"
#define VKC_XMP_NS_PDFX "http://ns.adobe.com/pdfx/1.3/"

/* ---- schema tables ---- */
typedef struct vkc_xmp_usage_s {
    uint32_t flags;
    int32_t levels;
} vkc_xmp_usage;

typedef struct vkc_xmp_property_s {
    const char *name; /* prefix:local; only the part after the colon counts */
    uint32_t flags;
    uint32_t flags2;
    int32_t levels;
} vkc_xmp_property;

typedef struct vkc_xmp_standard_schema_s {
    const char *prefix;
    const char *uri;
    const vkc_xmp_usage *usage;
    const vkc_xmp_property *properties; /* NULL: no property list */
} vkc_xmp_standard_schema;

typedef struct vkc_xmp_type_s {
    const char *name;
    uint32_t forms;
} vkc_xmp_type;

typedef struct vkc_xmp_docinfo_property_s {
    const char *key;
    const char *prefix;
    const char *uri;
    const char *xmpname;
    uint32_t flags;
    uint32_t flags2;
} vkc_xmp_docinfo_property;

#define VKC_XMP_NSCHEMAS 35
#define VKC_XMP_NTYPES 30
extern const vkc_xmp_standard_schema vkc_xmp_standard_schemas[VKC_XMP_NSCHEMAS];
extern const vkc_xmp_type vkc_xmp_standard_types_list[VKC_XMP_NTYPES + 1];
extern const vkc_xmp_docinfo_property vkc_xmp_docinfo_properties[38];
/* Format texts of history events without and with parameters: action,
 * software agent, (parameters,) time. */
extern const char vkc_xmp_history_template1[];
extern const char vkc_xmp_history_template2[];

/* ---- records ---- */
typedef struct vkc_xmp_schema_uri_s {
    char *prefix; /* may be NULL */
    char *uri;
} vkc_xmp_schema_uri;

typedef struct vkc_xmp_attribute_s {
    char *name;
    char *value;
} vkc_xmp_attribute;

struct vkc_xmp_tree_node_s {
    uint32_t origin;
    int depth;
    uint32_t flags;
    uint32_t flags2;
    vkc_xmp_tree_node *parent;
    vkc_xmp_tree_node *description;
    char *qname;     /* expanded name URI 0x7F local, or a plain name */
    char *localname; /* for a description: its namespace URI */
    char *key;
    char *value;     /* NUL-terminated, NULL when empty */
    size_t valuelen;
    size_t valuecap; /* bytes of value's block once appending grew it; 0: valuelen + 1 */
    vkc_xmp_attribute *attrs;
    int nattrs, capattrs;
    vkc_xmp_tree_node **children; /* removed children leave NULL slots */
    int nchildren, capchildren;
    int slot; /* index in the parent's children, -1 when not a child */
    vkc_xmp_child_index *index; /* children by name, for a node of many; NULL otherwise */
    int64_t offsets[3]; /* element start, text start, element end; -1 absent */
    vkc_xmp_schema_uri *schemas; /* further schemas of a description */
    int nschemas, capschemas;
    vkc_xmp_tree_node **aliases;
    int naliases, capaliases;
    int dying; /* set while the node's subtree is being released */
};

typedef struct vkc_xmp_ext_field_s {
    char *description;
    char *name;
    char *valuetype;
} vkc_xmp_ext_field;

typedef struct vkc_xmp_ext_valuetype_s {
    char *description;
    char *uri;
    char *prefix;
    char *type;
    vkc_xmp_ext_field *fields;
    int nfields;
} vkc_xmp_ext_valuetype;

typedef struct vkc_xmp_ext_property_s {
    char *category;
    char *description;
    char *name;
    char *valuetype;
} vkc_xmp_ext_property;

typedef struct vkc_xmp_ext_schema_s {
    char *uri;
    char *prefix;
    char *schema;
    uint32_t origin;
    vkc_xmp_ext_valuetype *valuetypes;
    int nvaluetypes;
    vkc_xmp_ext_property *properties;
    int nproperties;
} vkc_xmp_ext_schema;

/* Namespace declaration in scope while parsing. */
typedef struct vkc_xmp_rdfschema_s {
    char *prefix;
    char *uri;
    int depth;
    int activated;
    int consumed;
} vkc_xmp_rdfschema;

typedef struct vkc_xmp_slot_s {
    const vkc_xmp_standard_schema *row;
    char *prefixes; /* blank-separated list, first the row's prefix */
} vkc_xmp_slot;

/* Offsets of one node: element start, text start, element end. */
typedef struct vkc_xmp_offsets_s {
    int64_t start, text, end;
} vkc_xmp_offsets;
typedef struct vkc_xmp_offset_list_s {
    vkc_xmp_offsets *items;
    int count, capacity;
} vkc_xmp_offset_list;

/* Read callback of a stream parse: fills up to size bytes, returns the count
 * delivered, 0 or less at the end. */
typedef int (*vkc_xmp_read_cb)(void *opaque, char *buffer, int size);

struct vkc_xmp_packet_s {
    vkc_core *core;
    int mode;         /* 0 input document, 1 (or 2) output document */
    int pdfalevel;    /* 1 PDF/A-1, 2 PDF/A-2 and -3, 3 both */
    char *pdfatext;   /* "PDF/A-1" or "PDF/A-2" */
    int idsmade;
    int escapetext;
    int validation;   /* 1 none, 2 and above raise */
    int repairmode;
    uint32_t origin;
    int mergestate;   /* 0 idle, 1 merging, 2 alias propagation */
    int compress;
    int validationpending;
    int inextschemas;
    int rdfvaluestate;
    vkc_xmp_tree_node *root;
    vkc_xmp_tree_node *rdfnode;
    vkc_bs *text;     /* serialised packet */
    vkc_xmp_schema_uri *customschemas;
    int ncustomschemas, capcustomschemas;
    vkc_xmp_slot slots[VKC_XMP_NSCHEMAS];
    /* parser state */
    void *parser;               /* XML_Parser while a parse runs */
    int lastdepth;
    int64_t curoffsets[3];
    vkc_xmp_tree_node *parseroot;
    vkc_xmp_tree_node *current;
    vkc_xmp_rdfschema *decls;
    int ndecls, capdecls;
    int parsestopped;           /* a handler recorded an error */
    int nesting;                /* open elements of the running parse */
    size_t failedalloc;         /* size of expat's failed request */
    int parsererror;
    int customvalidation;
    int injected[4];            /* PDF/X, PDF/VCR, PDF/VT, PDF/UA */
    vkc_xmp_ext_schema *extschemas;
    int nextschemas, capextschemas;
    uint32_t standardmodes;
    unsigned char optdigest[16];
    vkc_xmp_schema_uri *registry;
    int nregistry, capregistry;
    char **inuse;
    int ninuse, capinuse;
    vkc_bs *scratchuri;
    vkc_bs *scratchlocal;
    int64_t aliasrefs; /* alias entries ever recorded in any node */
};

/* ===================================================================== */
/* Packet model                                                            */
/* ===================================================================== */

/* A packet with its x:xmpmeta and rdf:RDF nodes; an output packet also gets
 * an xmpMM description with new InstanceID and DocumentID. */
vkc_xmp_packet *vkc_xmp_create_packet(vkc_core *core, int mode, int pdfalevel, int validation,
                                      int customvalidation, int escapetext);
/* The same without the IDs. */
vkc_xmp_packet *vkc_xmp_create_empty_packet(vkc_core *core, int mode, int pdfalevel,
                                            int validation, int customvalidation, int escapetext);
/* Both: makeids asks for the IDs (made in output mode only). */
vkc_xmp_packet *vkc__xmp_create_packet(vkc_core *core, int mode, int pdfalevel, int validation,
                                       int customvalidation, int escapetext, int makeids);
/* Frees the packet with its tree, tables and parser; NULL is accepted. */
void vkc_xmp_delete_packet(vkc_xmp_packet *p);
/* Sets mode, PDF/A level and validation levels. */
void vkc_xmp_set_validation(vkc_xmp_packet *p, int mode, int pdfalevel, int validation,
                            int customvalidation);
/* Sets the repair mode. */
void vkc_xmp_set_repare_mode(vkc_xmp_packet *p, int value);
/* Whether the packet's metadata stream is compressed. */
void vkc_xmp_set_compress(vkc_xmp_packet *p, int value);
int vkc_xmp_get_compress(vkc_xmp_packet *p);
/* The URI of prefix, registering prefix for uri as a custom schema when it is
 * not known yet. */
const char *vkc_xmp_add_schema(vkc_xmp_packet *p, const char *prefix, const char *uri);
/* The URI of a standard or custom prefix, NULL when unknown (and for a standard
 * schema that needs an extension schema under custom validation). */
const char *vkc_xmp_find_schema(vkc_xmp_packet *p, const char *prefix);
/* Records a namespace binding seen in the packet (rdf keeps its own prefix;
 * aliases of standard schemas are stored under the standard prefix). */
void vkc_xmp_set_schemas_uri(vkc_xmp_packet *p, const char *prefix, const char *uri);
/* Forgets all recorded bindings. */
void vkc_xmp_clear_schemas_uri(vkc_xmp_packet *p);
/* Prefix registered for a URI (newest binding first); "" when none, NULL
 * when the newest binding has no prefix. */
const char *vkc_xmp_get_prefix_for_saved_uri(vkc_xmp_packet *p, const char *uri);
/* Splits an expanded name into the packet's two scratch strings; returns 1
 * when the name held the 0x7F separator. */
int vkc_xmp_split_origin(vkc_xmp_packet *p, const char *name);
/* The URI and local part of the last split. */
const char *vkc_xmp_scratch_uri(vkc_xmp_packet *p);
const char *vkc_xmp_scratch_local(vkc_xmp_packet *p);

/* A new node below parent (NULL: none) with copies of the texts, typed by types. */
vkc_xmp_tree_node *vkc_xmp_create_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *parent,
                                            vkc_xmp_tree_node *description,
                                            const int64_t *offsets, const char *qname,
                                            const char *key, const char *localname,
                                            const char *value, vkc_xmp_types types);
/* Frees a node with its subtree, dropping alias pointers into it; NULL is accepted. */
void vkc_xmp_release_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *node);
/* Appends child to the node's children. */
void vkc_xmp_tree_node_add_child(vkc_xmp_packet *p, vkc_xmp_tree_node *node,
                                 vkc_xmp_tree_node *child);
/* Appends an attribute (a NULL value is stored as ""). */
void vkc_xmp_tree_node_add_attribute(vkc_xmp_packet *p, vkc_xmp_tree_node *node,
                                     const char *name, const char *value);
/* Records one more schema declared on a description node. */
void vkc_xmp_add_multichema_name(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *prefix,
                                 const char *uri);
/* Replaces a node's value by a copy of n bytes of text (NULL or 0: empty). */
void vkc_xmp_set_node_value(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *text,
                            size_t n);
int vkc_xmp_compare_semantic(const char *a, const char *b, int casesensitive);
void vkc_xmp_set_uuid(vkc_core *core, vkc_xmp_tree_node *node);
const char *vkc_xmp_fix_pdfa_schema_name(vkc_xmp_packet *p, const char *prefix, uint32_t *marks);
const char *vkc_xmp_is_standard_schema_custom_prefix(vkc_xmp_packet *p, const char **prefix,
                                                     const char *uri, uint32_t *flag);
void vkc_xmp_set_schema_in_use(vkc_xmp_packet *p, const char *uri);
int vkc_xmp_is_schema_in_use(vkc_xmp_packet *p, const char *uri);
int vkc_xmp_compare_packets(const vkc_xmp_packet *a, const vkc_xmp_packet *b);
int vkc_xmp_skip_nomatch_standard(vkc_xmp_packet *p, const vkc_xmp_tree_node *node);

/* Type words: clear (flags 1, 1), set, add bits. */
void vkc_xmp_clear_types(vkc_xmp_types *t);
void vkc_xmp_set_types(vkc_xmp_types *dst, vkc_xmp_types src);
void vkc_xmp_add_types(vkc_xmp_types *dst, vkc_xmp_types src);
/* Whether flags name a list (Alt, Bag or Seq). */
int vkc_xmp_is_list_mode(uint32_t flags);

/* ===================================================================== */
/* Schemas and value types                                                 */
/* ===================================================================== */

/* The types of property localname of the standard schema prefix at the packet's
 * level into types (unchanged when the schema has no such property). */
void vkc_xmp_find_standard_property(vkc_xmp_packet *p, const char *localname,
                                    const char *prefix, vkc_xmp_types *types);
/* The row of the standard value type that text names (with its choice and list
 * forms), -1 when none. */
int vkc_xmp_is_standard_type(vkc_xmp_packet *p, const char *text);
/* Whether text is a choice form ("[lead] Choice of T", open or closed) of type row. */
int vkc_xmp_is_standard_type_choice(vkc_xmp_packet *p, const char *lead, int row,
                                    const char *text);
/* Whether text is a list form ("alt T", "bag T", "seq T") of type row. */
int vkc_xmp_is_standard_type_container(vkc_xmp_packet *p, int row, const char *text);

/* ===================================================================== */
/* Queries and single-value updates                                        */
/* ===================================================================== */

/* Sets the active standard modes (on) or clears some (off); with inject the
 * extension-schema descriptions the modes need are added to the packet once. */
void vkc_xmp_switch_standard_mode(vkc_xmp_packet *p, uint32_t modes, int on, int inject);
uint32_t vkc_xmp_get_active_standard_mode(vkc_xmp_packet *p);
/* The node of property localname of schema uri below start (NULL: the root);
 * _value gives its text, NULL when empty. */
vkc_xmp_tree_node *vkc_xmp_get_uniq_node(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                         const char *localname, const char *uri);
const char *vkc_xmp_get_uniq_node_value(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                        const char *localname, const char *uri);
/* The description node declaring uri below start; index gets -1 for its own
 * schema or the number of a further one. */
vkc_xmp_tree_node *vkc_xmp_find_schema_node_by_URI(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                                   const char *uri, int *index);
/* The node of property localname with prefix below start. */
vkc_xmp_tree_node *vkc_xmp_find_node_by_entry(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                              const char *localname, const char *prefix);
/* The node of a document-information key (mapping table) below start; the
 * value of that node in the whole packet; its flags changed. */
vkc_xmp_tree_node *vkc_xmp_find_node_by_key(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                            const char *key, const char *prefix);
const char *vkc_xmp_get_entry_value(vkc_xmp_packet *p, const char *key, const char *prefix);
void vkc_xmp_update_entry_type(vkc_xmp_packet *p, const char *key, const char *prefix,
                               uint32_t clearbits, uint32_t setbits);
/* Text start and element end of property localname of uri in the parsed text;
 * whether both are known. */
int vkc_xmp_get_offsets(vkc_xmp_packet *p, const char *localname, const char *uri,
                        int64_t *textstart, int64_t *elementend);
/* The offsets of every such property into list; whether there was one.  free
 * empties the list. */
int vkc_xmp_get_offsets_ex(vkc_xmp_packet *p, const char *localname, const char *uri,
                           vkc_xmp_offset_list *list);
void vkc_xmp_free_offset_list(vkc_core *core, vkc_xmp_offset_list *list);
/* Sets one property from plain text (stored XML-escaped, control bytes as
 * U+FFFD); a PDF date of a date property becomes ISO 8601.  The name is a
 * document-information key of the mapping table (ModDate, Title ...) or an
 * XMP name; without prefix it goes into the pdfx schema. */
void vkc_xmp_add_value_to_packet(vkc_xmp_packet *p, uint32_t origin, const char *prefix,
                                 const char *name, const char *value, const char *attributes);
int vkc_xmp_remove_node_from_packet(vkc_xmp_packet *p, const char *uri, const char *localname);
void vkc_xmp_check_key(vkc_core *core, const char *key, size_t length);
const vkc_xmp_docinfo_property *vkc_xmp_find_property_by_key(const char *key, const char *prefix);
const vkc_xmp_docinfo_property *vkc_xmp_find_property_by_entry_ns(const char *xmpname,
                                                                  const char *uri);

/* ===================================================================== */
/* Parsing                                                                 */
/* ===================================================================== */

/* Parses length bytes of XMP text (in pieces of 2048) and merges the result
 * into the packet; label names the text in the log. */
void vkc_xmp_add_xml_to_packet(vkc_xmp_packet *p, uint32_t origin, const char *text,
                               size_t length, const char *label);
/* Returns 2048 times the number of chunks fed, 0 for an empty stream. */
int64_t vkc_xmp_add_xmlstream_to_packet(vkc_xmp_packet *p, uint32_t origin, void *opaque,
                                        vkc_xmp_read_cb read, const char *label);
int vkc_xmp_is_fatal_error_to_skip_XMP(vkc_xmp_packet *p);
int vkc_xmp_get_compare_extension(vkc_xmp_packet *p, const char *name, const char *text);
void vkc_xmp_fake_container(vkc_xmp_packet *p, vkc_xmp_tree_node *node);

/* ===================================================================== */
/* Validation and PDF/A extension schemas                                  */
/* ===================================================================== */

/* Resolves a schema declaration: the canonical prefix and URI to store and the
 * description's types; a custom schema without an extension-schema
 * description is marked for validation (1724, 1726 under validation). */
void vkc_xmp_analyze_schema(vkc_xmp_packet *p, const char *prefixtext, const char *uri,
                            const char **outprefix, const char **outuri, vkc_xmp_types *types);
/* Validates the marked custom schemas below node (not without validation). */
void vkc_xmp_validate_suspected_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *node);
/* Validates a packet with marked schemas once, in output mode under custom validation. */
void vkc_xmp_validate_packet(vkc_xmp_packet *p);
/* Validates packet b under its own settings and those of a; 0 with the error
 * recorded when it fails (fatal errors propagate), else 1. */
int vkc_xmp_validate_object_packet(vkc_core *core, vkc_xmp_packet *a, vkc_xmp_packet *b);

/* ===================================================================== */
/* Document information, dates, history, merging                          */
/* ===================================================================== */

/* Adds a document-information entry to the packet: a mapped key goes to its
 * XMP property, another key (not one of the reserved ones) to a pdfx element
 * named after it. */
void vkc_xmp_add_DocInfo2metadata(vkc_core *core, vkc_xmp_packet *p, uint32_t origin,
                                  const char *key, const char *value, int copyflags);
/* Element name made from a document-information key; *out is new memory
 * (vkc_free). */
void vkc_xml_validate_key(vkc_core *core, const char *key, size_t length, char **out);
/* ISO 8601 form of a PDF date (or a copy of text that is not one); *out is
 * new memory (vkc_free), NULL for a null or empty text. */
void vkc_xmp_convert_date(vkc_core *core, char **out, const char *text, int copyflags);
void vkc_xmp_add_xmpMM_history_entry(vkc_xmp_packet *p, int withparams, uint32_t origin,
                                     const char *action, const char *agent, const char *params);
void vkc_xmp_merge_packets(vkc_xmp_packet *p, vkc_xmp_packet *q);
void vkc_xmp_merge_trees(vkc_xmp_packet *p, vkc_xmp_tree_node *dst, vkc_xmp_tree_node *src);
void vkc_xmp_merge_tree_inside(vkc_xmp_packet *p, vkc_xmp_tree_node *root);
void vkc_xmp_merge_tree_nodes(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s);
vkc_xmp_tree_node *vkc_xmp_append_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *parent,
                                            vkc_xmp_tree_node *s);
int vkc_xmp_replace_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s);
void vkc_xmp_merge_tree_nodes_attributes(vkc_xmp_packet *p, vkc_xmp_tree_node *d,
                                         vkc_xmp_tree_node *s);
void vkc_xmp_acquire_alias_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *searchroot,
                                     vkc_xmp_tree_node *n);
void vkc_xmp_get_digest(vkc_xmp_packet *p, unsigned char digest[16]);
void vkc_xmp_set_opt_digest(vkc_xmp_packet *p, const unsigned char digest[16]);

#endif
