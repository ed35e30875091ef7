/* XMP validation: properties checked against the standard schemas and the
 * PDF/A extension schemas, the extension-schema records built from a
 * packet's pdfaExtension:schemas and their checks, the deferred validation
 * of suspected nodes and whole packets.  Owns the extension-schema records
 * it adds to a packet.  Calls the core, the schema tables and the packet
 * model (vkx_xmp). */
#include <stdio.h>
#include <string.h>

#include "vkc.h"
#include "vkx_xmp.h"
#include "vkx_xmpint.h"

// Checks XMP properties and namespaces against the standard schema tables and against the PDF/A
// extension-schema records a packet declares, raising numbered errors through the core, most of
// them only when the validation level is above one. While parsing, vkc_xmp_analyze_schema and
// vkc_xmp_check_node_data_validation settle what they can at once; otherwise they set bit 0x20 in
// a node's flags2 and set the packet's validationpending. vkc_xmp_build_ext_schemas turns each
// item of a pdfaExtension:schemas container into a record appended to the packet's extschemas
// array, which the later checks consult. vkc_xmp_validate_packet and
// vkc_xmp_validate_object_packet then walk the tree and re-examine only the marked nodes, so
// records built before that walk are seen by it.
#define VKC_UNIT "vkx_xmpvalid"

/* ===================================================================== */
/* Validation and PDF/A extension schemas                                  */
/* ===================================================================== */

static int pdfa_checking(const vkc_xmp_packet *p) { return p->customvalidation && in_output_mode(p); }

/* Whether an extension-schema record describes a namespace: as its own
 * namespace or as that of one of its value types. */
static int record_answers(const vkc_xmp_ext_schema *r, const char *uri, size_t n)
{
    // The record's own URI is tried first; a record whose uri is NULL can still answer through a
    // value type's URI, compared under the same sem_eq rule.
    if (r->uri != NULL && sem_eq(r->uri, strlen(r->uri), uri, n, 1)) return 1;
    for (int i = 0; i < r->nvaluetypes; i++)
        if (r->valuetypes[i].uri != NULL && sem_eq(r->valuetypes[i].uri, strlen(r->valuetypes[i].uri), uri, n, 1))
            return 1;
    return 0;
}

// Returns the first record in extschemas order that answers; the length lets callers pass the uri
// and urilen slice that xsplit yields.
static const vkc_xmp_ext_schema *answering_record_n(const vkc_xmp_packet *p, const char *uri, size_t n)
{
    if (uri == NULL) return NULL;
    for (int i = 0; i < p->nextschemas; i++)
        if (record_answers(&p->extschemas[i], uri, n)) return &p->extschemas[i];
    return NULL;
}

// A NULL uri gives NULL without looking at any record.
static const vkc_xmp_ext_schema *answering_record(const vkc_xmp_packet *p, const char *uri)
{
    return uri ? answering_record_n(p, uri, strlen(uri)) : NULL;
}

// Resolves a namespace declaration to the prefix and URI to record, plus type bits whose flags2
// part carries the marks from vkc_xmp_fix_pdfa_schema_name, with 0x20 added for suspects. Known
// prefixes are checked against their schema's URI; unknown ones may be mapped to a standard schema
// used under a custom prefix, or registered as new.
void vkc_xmp_analyze_schema(vkc_xmp_packet *p, const char *prefixtext, const char *uri, const char **outprefix,
                            const char **outuri, vkc_xmp_types *types)
{
    const char *rpfx = prefixtext, *ruri = uri;
    uint32_t marks = 0;
    // Only the text after the first colon is the prefix: "xmlns:dc" gives "dc", and text without a
    // colon is used whole.
    const char *colon = prefixtext ? strchr(prefixtext, ':') : NULL;
    const char *pt = colon ? colon + 1 : prefixtext;
    const char *canon = vkc_xmp_fix_pdfa_schema_name(p, pt, &marks);
    // The canonical name is output even when it is NULL; the branches below may replace it.
    rpfx = canon;
    int suspect = 0;
    const char *known = canon ? vkc_xmp_find_schema(p, canon) : NULL;
    if (known != NULL) {
        // Declared URI equals the known schema's URI, so nothing is reported or marked.
        if (sem(known, uri)) {
            /* the schema of the prefix */
        } else if ((marks & 0x4) && p->validation > 1) {
            // A known prefix bound to another URI is an error only when the marks carry bit 0x4
            // and validation is above one.
            vkc_error(p->core, 1724, canon, NULL, NULL, NULL);
        } else if (str_empty(uri) || vkc_xmp_is_standard_prefix(canon)) {
            /* kept as declared */
        } else {
            // A known, non-standard prefix rebound to a non-empty foreign URI is left for the
            // deferred check.
            suspect = 1;
        }
    } else {
        const char *q = canon;
        // q is passed by address so the call can replace it with the standard prefix that owns
        // this URI.
        const char *stdu = uri ? vkc_xmp_is_standard_schema_custom_prefix(p, &q, uri, NULL) : NULL;
        if (stdu != NULL) {
            rpfx = q;
            // Without a colon the replacement prefix's own marks are merged, so bit 0x4 can come
            // from either name.
            if (colon == NULL) {
                uint32_t m2 = 0;
                vkc_xmp_fix_pdfa_schema_name(p, q, &m2);
                marks |= m2;
            }
        }
        // Raised with the raw prefix text, before the URI is chosen below.
        if ((marks & 0x4) && p->validation > 1)
            vkc_error(p->core, 1726, prefixtext ? prefixtext : "", NULL, NULL, NULL);
        if (stdu != NULL) {
            // The standard schema's URI replaces the declared one, matching the prefix swap above.
            ruri = stdu;
        } else if (str_empty(canon)) {
            // An empty canonical prefix yields no URI at all.
            ruri = NULL;
        } else if (uri != NULL) {
            vkc_xmp_add_schema(p, canon, uri);
            // A new custom namespace is suspect only in mode 1 with custom validation and while no
            // extension record describes it; a record built later is checked in the deferred pass.
            if (p->customvalidation && p->mode == 1 && answering_record(p, uri) == NULL) suspect = 1;
        }
    }
    if (suspect) {
        p->validationpending = 1;
        // The deferred walk looks for bit 0x20, which is set only while rdfvaluestate is zero or
        // below; validationpending is set either way.
        if (p->rdfvaluestate <= 0) marks |= 0x20;
    }
    // The flags part is always 0x10000000; only the flags2 part varies.
    vkc_xmp_types t = VKC_XMP_TYPES(0x10000000, marks);
    if (types) *types = t;
    if (outprefix) *outprefix = rpfx;
    if (outuri) *outuri = ruri;
}

// Sets validationpending always; the 0x20 suspect bit goes onto the description node (which may be
// NULL) and into *types only while rdfvaluestate is zero or below. types must not be NULL.
static void mark_suspected(vkc_xmp_packet *p, vkc_xmp_tree_node *desc, vkc_xmp_types *types)
{
    p->validationpending = 1;
    if (p->rdfvaluestate <= 0) {
        if (desc) desc->flags2 |= 0x20;
        *types |= VKC_XMP_TYPES(0, 0x20);
    }
}

/* Prefix for messages: registered prefix of the name's URI, of the
 * parent's name when the name has none, else the given key. */
static const char *message_prefix(vkc_xmp_packet *p, const char *qname, const vkc_xmp_tree_node *parent,
                                  const char *key)
{
    xname x = xsplit(qname);
    if (!x.has && parent != NULL) x = xsplit(parent->qname);
    // An unqualified name borrows the parent's qualified name before the prefix lookup.
    if (x.has) {
        const char *pf = vkc_xmp_reg_prefix_text_n(p, x.uri, x.urilen);
        if (!str_empty(pf)) return pf;
    }
    // An empty or unregistered prefix falls back to the key, and a NULL key to the empty string.
    return key ? key : "";
}

static void report_error(vkc_xmp_packet *p, int code, const char *key, const vkc_xmp_tree_node *parent,
                         const char *qname, const char *localname)
{
    vkc_core *core = p->core;
    // Nothing is reported at validation levels 0 and 1 or for code 0.
    if (p->validation <= 1 || code == 0) return;
    const char *pf = message_prefix(p, qname, parent, key);
    xname x = xsplit(qname);
    const char *local = localname ? localname : x.local;
    // Negative codes map to message numbers: -1 to 1706, -2 to 1704, -4 to 1732, -5 to 1708 or
    // 1710, -6 to 1728, -7 to 1730, -8 to 1734, -9 to 1726, -10 to 1755 and -11 to 1762.
    switch (code) {
    case -1: vkc_error(core, 1706, local, pf, NULL, NULL);
    case -2: {
        // An unqualified name falls back to the parent's description localname, which this file
        // uses as that description's namespace URI.
        const char *u = x.has ? xname_uri(p, &x) : (parent && parent->description ? parent->description->localname : "");
        vkc_error(core, 1704, u ? u : "", NULL, NULL, NULL);
    }
    case -4: vkc_error(core, 1732, pf, x.local, key ? key : "", pf);
    case -5: {
        uint32_t f = parent ? parent->flags : 0;
        // The expected form is read from the parent's flags in the order alt, bag, seq, Text; a
        // parent with none of these bits gives "?".
        const char *must = (f & 0x40) ? "alt" : (f & 0x20) ? "bag" : (f & 0x10) ? "seq" : (f & 0x8) ? "Text" : "?";
        vkc_error(core, p->customvalidation ? 1708 : 1710, local, pf, must, NULL);
    }
    case -6: vkc_error(core, 1728, pf, x.local, pf, NULL);
    case -7: vkc_error(core, 1730, pf, x.local, pf, NULL);
    case -8: vkc_error(core, 1734, pf, x.local, NULL, NULL);
    case -9: vkc_error(core, 1726, pf, NULL, NULL, NULL);
    case -10: vkc_error(core, 1755, local, pf, p->pdfatext, NULL);
    case -11: vkc_error(core, 1762, local, NULL, NULL, NULL);
    default: break;
    }
}

// Goes through the same level and zero-code gates as the internal checks.
void vkc_xmp_report_property_validation_error(vkc_xmp_packet *p, int code, const char *key,
                                              vkc_xmp_tree_node *parent, const char *qname, const char *localname)
{
    report_error(p, code, key, parent, qname, localname);
}

// Keeps only the highest container bit: 0x70 gives 0x40, 0x30 gives 0x20, 0x10 gives 0x10 and no
// bit gives 0.
static uint32_t kind_of(uint32_t f) { return (f & 0x40) ? 0x40 : (f & 0x20) ? 0x20 : (f & 0x10) ? 0x10 : 0; }

// Checks one element name against its enclosing description (desc) and current node (cur). RDF
// container names are matched against the container kind that *types expects, and may be rewritten
// in repair mode. Other names must fall in the description's namespaces and are looked up in the
// standard property table. What cannot be decided now is marked suspect.
void vkc_xmp_check_node_data_validation(vkc_xmp_packet *p, vkc_xmp_tree_node *desc, vkc_xmp_tree_node *cur,
                                        const char **qname, const char *localname, vkc_xmp_types *types)
{
    vkc_core *core = p->core;
    uint32_t nf = VKC_XMP_FLAGS(*types), nf2 = VKC_XMP_FLAGS2(*types);
    const char *qn = qname ? *qname : NULL;
    if (desc == NULL || desc->localname == NULL || cur == NULL || cur->localname == NULL) {
        // Missing namespace or name gives 1742 unless the type flags carry one of the bits
        // 0x70000000.
        if (p->validation > 1 && !(nf & 0x70000000)) vkc_error(core, 1742, qn ? qn : "", NULL, NULL, NULL);
        return;
    }
    const char *duri = desc->localname;
    xname x = xsplit(qn);
    // A name counts as RDF by its namespace URI or by a literal "rdf:" prefix, whether or not the
    // prefix is declared.
    int rdfname = (x.has && is_rdf_uri_n(x.uri, x.urilen)) || (qn != NULL && strncmp(qn, "rdf:", 4) == 0);
    const char *nsuri;
    size_t nsn;
    if (rdfname) {
        // A description flagged 0x4 in flags2 or a node flagged 0x2000 is not checked for RDF
        // containers.
        if ((desc->flags2 & 0x4) || (cur->flags & 0x2000)) return;
        if (p->validation <= 1) return;
        /* RDF element inside a predefined schema */
        uint32_t pk = kind_of(cur->flags);
        int code = 0;
        // Example: types expect seq (0x10) while cur is a bag (0x20); repair mode rewrites the
        // name to "rdf:Bag" and swaps the 0x70 bits of the type flags to 0x20, keeping flags2.
        if (nf & 0x70) {
            if (kind_of(nf) != pk) {
                if (p->repairmode && pk != 0) {
                    *qname = pk == 0x10 ? "rdf:Seq" : pk == 0x40 ? "rdf:Alt" : "rdf:Bag";
                    *types = VKC_XMP_TYPES((nf & ~0x70u) | pk, nf2);
                } else {
                    code = -5;
                }
            }
        } else if ((nf & 0x80) && pk == 0) {
            code = -5;
        } else if (cur->flags & 0x1000) {
            code = -5;
        }
        // cur is passed as the parent, so a -5 message names the form from cur's flags.
        if (code) report_error(p, code, desc->key, cur, qn, localname);
        return;
    }
    // An unqualified name is taken to be in the description's own namespace.
    if (qn == NULL || !x.has) {
        nsuri = duri;
        nsn = strlen(duri);
    } else {
        nsuri = x.uri;
        nsn = x.urilen;
        // A qualified name must be in the description's namespace or in one of the schemas
        // declared on it.
        int ok = sem_eq(nsuri, nsn, duri, strlen(duri), 1);
        for (int i = 0; !ok && i < desc->nschemas; i++)
            if (desc->schemas[i].uri && sem_eq(nsuri, nsn, desc->schemas[i].uri, strlen(desc->schemas[i].uri), 1))
                ok = 1;
        if (!ok) {
            // Outside the description's namespaces the name is reported, as -9 when the
            // description has flags2 bit 0x4 and -2 otherwise, and nothing else is checked.
            if (p->validation > 1 && pdfa_checking(p))
                report_error(p, (desc->flags2 & 0x4) ? -9 : -2, desc->key, cur, qn, localname);
            return;
        }
    }
    const char *pf = vkc_xmp_reg_prefix_n(p, nsuri, nsn, NULL);
    // Without a registered prefix or a standard table slot, the namespace is left to the extension
    // records in the deferred pass.
    int slot = pf != NULL ? vkc_xmp_find_slot(p, pf) : -1;
    if (slot < 0) {
        mark_suspected(p, desc, types);
        return;
    }
    const vkc_xmp_property *list = p->slots[slot].row->properties;
    if (list == NULL) {
        mark_suspected(p, desc, types);
        return;
    }
    // An empty first entry means the schema lists no properties, so any name is accepted.
    if (list[0].name[0] == 0) return;
    if (!(pdfa_checking(p) && p->validation > 1)) return;
    int otherlevel = 0, accepted = 0, rejected = 0;
    const vkc_xmp_property *e = list;
    // Table names may carry a prefix; only the part after the colon is compared with localname.
    for (; e->name[0] != 0; e++) {
        const char *c = strchr(e->name, ':');
        if (strcmp(c ? c + 1 : e->name, localname ? localname : "") != 0) continue;
        // Entries of PDF/A levels not covered are noted and the search goes on for a covered one.
        if (!level_covered(p, e->levels)) {
            otherlevel = 1;
            continue;
        }
        if (!(cur->flags & 0x1000)) {
            accepted = 1;
        } else {
            // The 0x1000 bit is cleared before comparing, so the comparison is on the node's
            // remaining bits; it must then equal the expected type exactly.
            cur->flags &= ~0x1000u;
            if (cur->flags == nf && cur->flags2 == nf2) accepted = 1;
            else rejected = 1;
        }
        break;
    }
    if (accepted) return;
    if (otherlevel && !rejected) {
        // Known only at another level: bit 0x20000000 travels with the suspect bit, and the
        // deferred pass then reports -10 and skips 1704 for such nodes.
        cur->flags2 |= 0x20000020;
        *types |= VKC_XMP_TYPES(0, 0x20000020);
        p->validationpending = 1;
        return;
    }
    // After a full scan e is the terminator row, whose flags2 bit 0x2 lets names that the table
    // does not list pass.
    if (!rejected && e->name[0] == 0 && (e->flags2 & 0x2)) return;
    mark_suspected(p, desc, types);
}

/* ---- extension-schema records ---- */

static int skip_field(const vkc_xmp_tree_node *n)
{
    // Bits 0x1 and 0x2 mark nodes to ignore; vkc_xmp_build_ext_schemas sets 0x1 on duplicate
    // schema items so later walks pass them by.
    return n == NULL || (n->flags & 0x3) != 0;
}

static int is_nested_placeholder(const vkc_xmp_tree_node *n)
{
    // A node with flags exactly 0x2000 and key "Description" stands for a nested description whose
    // children count as fields of the enclosing item.
    return n->flags == 0x2000 && byte_eq(n->key, "Description");
}

/* The first container child of a node. */
static vkc_xmp_tree_node *first_container(vkc_xmp_tree_node *n)
{
    // Returns the first non-skipped child that has any of the container bits 0x70.
    for (int i = 0; i < n->nchildren; i++) {
        vkc_xmp_tree_node *c = n->children[i];
        if (!skip_field(c) && (c->flags & 0x70)) return c;
    }
    return NULL;
}

static int count_items(vkc_xmp_tree_node *c)
{
    // Counts the non-skipped children only.
    int k = 0;
    for (int i = 0; i < c->nchildren; i++)
        if (!skip_field(c->children[i])) k++;
    return k;
}

static void set_field(vkc_core *core, char **dst, const vkc_xmp_tree_node *n)
{
    // The copy is made before the old value is freed; a repeated field overwrites the earlier one,
    // and a field with no value is stored as an empty string.
    char *v = xdup(core, n->value ? n->value : "");
    xfree(core, *dst);
    *dst = v;
}

static const char *desc_key(const vkc_xmp_tree_node *n)
{
    return n && n->description && n->description->key ? n->description->key : "";
}

/* Collects the leaf fields of an item (entering nested placeholders) into
 * the slots named by the table; raises 1706 for any other field. */
static void collect_fields(vkc_xmp_packet *p, vkc_xmp_tree_node *item, const char *const *names, char **const *slots,
                           int count, const char *dkey)
{
    for (int i = 0; i < item->nchildren; i++) {
        vkc_xmp_tree_node *f = item->children[i];
        if (skip_field(f)) continue;
        if (is_nested_placeholder(f)) {
            // Nested fields go into the same slots, so a field found inside a placeholder
            // overrides one found earlier.
            collect_fields(p, f, names, slots, count, dkey);
            continue;
        }
        int k = 0;
        for (; k < count; k++)
            if (node_is(p, f, names[k])) break;
        if (k < count) {
            set_field(p->core, slots[k], f);
        } else if (p->validation > 1) {
            // An unknown field is reported with its own key and the description's key.
            vkc_error(p->core, 1706, f->key ? f->key : "", dkey, NULL, NULL);
        }
    }
}

/* Room for n more items after the count items of arr (elem bytes each):
 * one growth for the items of a container, not one growth an item. */
static void *reserve_items(vkc_core *core, void *arr, int count, int n, size_t elem)
{
    // Grows to count plus n elements, e.g. 3 held and 5 more gives room for 8.
    if (n <= 0) return arr;
    return vkc_realloc(core, arr, ((size_t)count + (size_t)n) * elem, "zorv_vkc_xmp_construct_ext_schema_schema");
}

static void build_properties(vkc_xmp_packet *p, vkc_xmp_tree_node *prop, vkc_xmp_ext_schema *rec,
                             const char *dkey)
{
    vkc_core *core = p->core;
    vkc_xmp_tree_node *c = first_container(prop);
    if (c == NULL) return;
    // At validation level 2 or more, an empty container or one whose kind differs from the
    // property's kind adds no properties; below that such a container is still read when it has
    // items.
    if (p->validation >= 2 && (count_items(c) == 0 || kind_of(c->flags) != kind_of(prop->flags))) return;
    int n = count_items(c);
    if (n == 0) return;
    static const char *const names[4] = {"pdfaProperty:category", "pdfaProperty:description", "pdfaProperty:name",
                                         "pdfaProperty:valueType"};
    // Room is reserved for every child, skipped ones included, so the appends below stay in
    // bounds.
    rec->properties = (vkc_xmp_ext_property *)reserve_items(core, rec->properties, rec->nproperties, c->nchildren,
                                                            sizeof(vkc_xmp_ext_property));
    for (int i = 0; i < c->nchildren; i++) {
        vkc_xmp_tree_node *item = c->children[i];
        if (skip_field(item)) continue;
        // An item lacking flag 0x80 is reported with "li" as the expected form, and is still read.
        if (p->validation > 1 && !(item->flags & 0x80))
            vkc_error(core, 1708, item->key ? item->key : "", dkey, "li", NULL);
        // The entry is appended before its fields are read, so an item lacking some or all fields
        // still leaves a property whose missing fields are NULL.
        vkc_xmp_ext_property *q = &rec->properties[rec->nproperties++];
        memset(q, 0, sizeof *q);
        /* straight into the record, which owns what is copied even when a
         * later field raises */
        char **const slots[4] = {&q->category, &q->description, &q->name, &q->valuetype};
        collect_fields(p, item, names, slots, 4, dkey);
        // The category must be exactly "internal" or "external"; case differs count as wrong.
        if (p->validation > 1 && q->category != NULL && strcmp(q->category, "internal") != 0 &&
            strcmp(q->category, "external") != 0)
            vkc_error(core, 1708, "category", dkey, "internal, external", NULL);
        // Each absent field gives 1714 with its table name.
        if (p->validation >= 2)
            for (int k = 0; k < 4; k++)
                if (*slots[k] == NULL) vkc_error(core, 1714, names[k], NULL, NULL, NULL);
    }
}

static void build_valuetypes(vkc_xmp_packet *p, vkc_xmp_tree_node *prop, vkc_xmp_ext_schema *rec,
                             const char *dkey)
{
    vkc_core *core = p->core;
    // Unlike properties, no container kind or emptiness check applies here.
    vkc_xmp_tree_node *c = first_container(prop);
    if (c == NULL) return;
    static const char *const tnames[4] = {"pdfaType:description", "pdfaType:namespaceURI", "pdfaType:prefix",
                                          "pdfaType:type"};
    static const char *const fnames[3] = {"pdfaField:description", "pdfaField:name", "pdfaField:valueType"};
    rec->valuetypes = (vkc_xmp_ext_valuetype *)reserve_items(core, rec->valuetypes, rec->nvaluetypes, c->nchildren,
                                                             sizeof(vkc_xmp_ext_valuetype));
    for (int i = 0; i < c->nchildren; i++) {
        vkc_xmp_tree_node *item = c->children[i];
        if (skip_field(item)) continue;
        if (p->validation > 1 && !(item->flags & 0x80))
            vkc_error(core, 1708, item->key ? item->key : "", dkey, "li", NULL);
        vkc_xmp_ext_valuetype *t = &rec->valuetypes[rec->nvaluetypes++];
        memset(t, 0, sizeof *t);
        /* the fields first, then the other entries of the item */
        vkc_xmp_tree_node *stack[8];
        int sp = 0;
        stack[sp++] = item;
        while (sp > 0) {
            vkc_xmp_tree_node *it = stack[--sp];
            for (int j = 0; j < it->nchildren; j++) {
                vkc_xmp_tree_node *f = it->children[j];
                if (skip_field(f)) continue;
                if (is_nested_placeholder(f)) {
                    if (sp < 8) stack[sp++] = f;
                    continue;
                }
                // Each non-skipped child of the field container becomes a field of this value
                // type; the field container is reserved for in one growth.
                if (node_is(p, f, "pdfaType:field")) {
                    vkc_xmp_tree_node *fc = first_container(f);
                    if (fc != NULL)
                        t->fields = (vkc_xmp_ext_field *)reserve_items(core, t->fields, t->nfields, fc->nchildren,
                                                                       sizeof(vkc_xmp_ext_field));
                    for (int m = 0; fc != NULL && m < fc->nchildren; m++) {
                        vkc_xmp_tree_node *fi = fc->children[m];
                        if (skip_field(fi)) continue;
                        vkc_xmp_ext_field *fld = &t->fields[t->nfields++];
                        memset(fld, 0, sizeof *fld);
                        char **const fs[3] = {&fld->description, &fld->name, &fld->valuetype};
                        collect_fields(p, fi, fnames, fs, 3, dkey);
                        // Each absent field part gives 1718 with its table name.
                        if (p->validation >= 2)
                            for (int k = 0; k < 3; k++)
                                if (*fs[k] == NULL) vkc_error(core, 1718, fnames[k], NULL, NULL, NULL);
                    }
                    continue;
                }
                int k = 0;
                for (; k < 4; k++)
                    if (node_is(p, f, tnames[k])) break;
                // k is 4 when no name matched, which leaves dst NULL and reports the field as
                // unknown.
                char **dst = k == 0 ? &t->description : k == 1 ? &t->uri : k == 2 ? &t->prefix : k == 3 ? &t->type : NULL;
                if (dst != NULL) set_field(core, dst, f);
                else if (p->validation > 1) vkc_error(core, 1706, f->key ? f->key : "", dkey, NULL, NULL);
            }
        }
        // Each absent type part gives 1716 with its table name.
        if (p->validation >= 2) {
            char *have[4] = {t->description, t->uri, t->prefix, t->type};
            for (int k = 0; k < 4; k++)
                if (have[k] == NULL) vkc_error(core, 1716, tnames[k], NULL, NULL, NULL);
        }
    }
}

// Fills one record from the fields of one schema item; placeholders recurse with the same record,
// and repeated namespaceURI, prefix or schema fields overwrite earlier ones.
void vkc_xmp_construct_ext_schema_schema(vkc_xmp_packet *p, vkc_xmp_tree_node *prop, vkc_xmp_tree_node *item,
                                         vkc_xmp_ext_schema *rec)
{
    vkc_core *core = p->core;
    const char *dkey = desc_key(item);
    for (int i = 0; i < item->nchildren; i++) {
        vkc_xmp_tree_node *f = item->children[i];
        if (skip_field(f)) continue;
        if (is_nested_placeholder(f)) {
            vkc_xmp_construct_ext_schema_schema(p, prop, f, rec);
            continue;
        }
        if (node_is(p, f, "pdfaSchema:namespaceURI")) set_field(core, &rec->uri, f);
        else if (node_is(p, f, "pdfaSchema:prefix")) set_field(core, &rec->prefix, f);
        else if (node_is(p, f, "pdfaSchema:schema")) set_field(core, &rec->schema, f);
        else if (node_is(p, f, "pdfaSchema:property")) build_properties(p, f, rec, dkey);
        else if (node_is(p, f, "pdfaSchema:valueType")) build_valuetypes(p, f, rec, dkey);
        else if (p->validation > 1) vkc_error(core, 1706, f->key ? f->key : "", dkey, NULL, NULL);
    }
}

// A type is described when it is standard or names a value type of this same record; with
// containers set, a name beginning "alt", "bag" or "seq" is also tried without those three
// letters.
static int type_described(vkc_xmp_packet *p, const vkc_xmp_ext_schema *rec, const char *vt, int containers)
{
    if (vkc_xmp_is_standard_type(p, vt) >= 0) return 1;
    for (int i = 0; i < rec->nvaluetypes; i++) {
        const char *tn = rec->valuetypes[i].type;
        if (tn == NULL) continue;
        if (vkc_xmp_compare_semantic(tn, vt, 1)) return 1;
        if (containers) {
            static const char *const lead[3] = {"alt", "bag", "seq"};
            for (int k = 0; k < 3; k++) {
                size_t ln = strlen(lead[k]);
                if (strncmp(vt, lead[k], ln) == 0 && vkc_xmp_compare_semantic(tn, vt + ln, 1)) return 1;
            }
        }
    }
    return 0;
}

// Checks a finished record, only at validation above one while PDF/A checking is on: required
// parts present, custom namespace endings, and that every property and field type is described.
static void check_record(vkc_xmp_packet *p, const vkc_xmp_ext_schema *rec)
{
    vkc_core *core = p->core;
    if (!(p->validation > 1 && pdfa_checking(p))) return;
    if (str_empty(rec->uri)) vkc_error(core, 1712, "pdfaSchema:namespaceURI", NULL, NULL, NULL);
    if (str_empty(rec->prefix)) vkc_error(core, 1712, "pdfaSchema:prefix", NULL, NULL, NULL);
    if (rec->nproperties == 0) vkc_error(core, 1712, "pdfaSchema:property", NULL, NULL, NULL);
    if (p->customvalidation) {
        size_t n = strlen(rec->uri);
        // A URI longer than one character must end in '#' or '/'; 1758 is raised as an error when
        // pdfalevel has bit 2 and as a warning.
        if (n > 1 && rec->uri[n - 1] != '#' && rec->uri[n - 1] != '/') {
            if (p->pdfalevel & 2) vkc_error(core, 1758, rec->uri, rec->prefix, NULL, NULL);
            vkc_warning(core, 1758, rec->uri, rec->prefix, NULL, NULL);
        }
    }
    for (int i = 0; i < rec->nproperties; i++) {
        const char *vt = rec->properties[i].valuetype ? rec->properties[i].valuetype : "";
        if (!type_described(p, rec, vt, 1)) {
            // 1712 for the valueType part comes once for each undescribed property while the
            // record has no value types.
            if (rec->nvaluetypes == 0) vkc_error(core, 1712, "pdfaSchema:valueType", NULL, NULL, NULL);
            vkc_error(core, 1720, vt, NULL, NULL, NULL);
        }
    }
    for (int i = 0; i < rec->nvaluetypes; i++)
        for (int j = 0; j < rec->valuetypes[i].nfields; j++) {
            const char *vt = rec->valuetypes[i].fields[j].valuetype ? rec->valuetypes[i].fields[j].valuetype : "";
            // Field types are checked without the alt/bag/seq form.
            if (!type_described(p, rec, vt, 0)) vkc_error(core, 1722, vt, NULL, NULL, NULL);
        }
}

// Depth-first search for any non-removed node whose namespace is registered under the prefix text
// "pdfaExtension" with the given local name.
static int tree_has_ext_property(vkc_xmp_packet *p, vkc_xmp_tree_node *n, const char *local)
{
    for (int i = 0; i < n->nchildren; i++) {
        vkc_xmp_tree_node *c = n->children[i];
        if (c == NULL || is_removed(c)) continue;
        xname x = xsplit(c->qname);
        if (x.has && byte_eq(vkc_xmp_reg_prefix_text_n(p, x.uri, x.urilen), "pdfaExtension") && strcmp(x.local, local) == 0)
            return 1;
        if (tree_has_ext_property(p, c, local)) return 1;
    }
    return 0;
}

// Finds the item's first pdfaSchema:namespaceURI field, entering placeholders, and sets *origin
// from it; a valueless field gives "", no field gives NULL and leaves *origin alone.
static const char *item_namespace(vkc_xmp_packet *p, vkc_xmp_tree_node *item, uint32_t *origin)
{
    for (int i = 0; i < item->nchildren; i++) {
        vkc_xmp_tree_node *f = item->children[i];
        if (skip_field(f)) continue;
        if (is_nested_placeholder(f)) {
            const char *r = item_namespace(p, f, origin);
            if (r) return r;
            continue;
        }
        if (node_is(p, f, "pdfaSchema:namespaceURI")) {
            *origin = f->origin;
            return f->value ? f->value : "";
        }
    }
    return NULL;
}

// Appends one extension-schema record for each non-skipped item of the property's container,
// skipping items whose namespace already has a record of an equal or newer origin. Each record is
// built by vkc_xmp_construct_ext_schema_schema and then checked by check_record.
void vkc_xmp_build_ext_schemas(vkc_xmp_packet *p, vkc_xmp_tree_node *prop)
{
    vkc_core *core = p->core;
    vkc_xmp_tree_node *d = prop->description;
    const char *dkey = d && d->key ? d->key : "";
    xname px = xsplit(prop->qname);
    // 1740 needs injected entries 0, 2 and 3 set, more than one record already held, and some
    // pdfaExtension property of this local name in the tree; it is raised without regard to the
    // validation level.
    if (p->injected[0] && p->injected[2] && p->injected[3] && p->nextschemas > 1 && p->root != NULL &&
        tree_has_ext_property(p, p->root, px.local))
        vkc_error(core, 1740, NULL, NULL, NULL, NULL);
    vkc_xmp_tree_node *c = NULL;
    // The container is the property's last non-NULL child, skipped or not.
    for (int i = prop->nchildren - 1; i >= 0 && c == NULL; i--)
        if (prop->children[i] != NULL) c = prop->children[i];
    // At validation above one the container must be a non-empty container of the property's own
    // kind, else 1708 names "Bag".
    if (p->validation > 1 &&
        (c == NULL || !(c->flags & 0x70) || count_items(c) == 0 || kind_of(c->flags) != kind_of(prop->flags)))
        vkc_error(core, 1708, prop->key ? prop->key : "", dkey, "Bag", NULL);
    if (c == NULL || !(c->flags & 0x70)) return;
    for (int i = 0; i < c->nchildren; i++) {
        vkc_xmp_tree_node *item = c->children[i];
        if (skip_field(item)) continue;
        if (p->validation > 1 && !(item->flags & 0x80))
            vkc_error(core, 1708, item->key ? item->key : "", dkey, "li", NULL);
        // The item's origin is the default when it has no namespaceURI field.
        uint32_t norigin = item->origin;
        const char *ns = item_namespace(p, item, &norigin);
        const vkc_xmp_ext_schema *old = NULL;
        // Duplicates are found by exact byte comparison of URIs, not the sem_eq rule used in
        // lookups.
        for (int k = 0; ns != NULL && k < p->nextschemas; k++)
            if (byte_eq(p->extschemas[k].uri, ns)) {
                old = &p->extschemas[k];
                break;
            }
        if (old != NULL) {
            if (old->origin >= norigin) {
                /* the first description of a namespace wins unless the new
                 * one comes from a newer origin */
                item->flags |= 0x1;
                continue;
            }
            // A newer description clears bits 0x100000 and 0x800000 on the container and sets
            // 0x400000; the new record is then appended after the older one.
            c->flags &= ~(0x100000u | 0x800000u);
            c->flags |= 0x400000;
        }
        grow_array(core, (void **)&p->extschemas, &p->capextschemas, p->nextschemas, sizeof(vkc_xmp_ext_schema), 4,
                   "zorv_vkc_xmp_build_ext_schemas");
        vkc_xmp_ext_schema *rec = &p->extschemas[p->nextschemas++];
        memset(rec, 0, sizeof *rec);
        // The record takes the property's origin, while the duplicate test above used the item's
        // or its namespace field's origin.
        rec->origin = prop->origin;
        vkc_xmp_construct_ext_schema_schema(p, prop, item, rec);
        check_record(p, rec);
    }
}

/* ---- deferred validation ---- */

static const char *prop_valuetype(vkc_xmp_packet *p, const char *uri, size_t n, const char *local)
{
    // Searches records' own properties first, by exact name, then fields of value types whose URI
    // matches; the first hit's value type is returned, or NULL.
    for (int i = 0; i < p->nextschemas; i++) {
        const vkc_xmp_ext_schema *r = &p->extschemas[i];
        if (r->uri != NULL && sem_eq(r->uri, strlen(r->uri), uri, n, 1))
            for (int k = 0; k < r->nproperties; k++)
                if (byte_eq(r->properties[k].name, local)) return r->properties[k].valuetype;
    }
    for (int i = 0; i < p->nextschemas; i++) {
        const vkc_xmp_ext_schema *r = &p->extschemas[i];
        for (int t = 0; t < r->nvaluetypes; t++) {
            const vkc_xmp_ext_valuetype *vt = &r->valuetypes[t];
            if (vt->uri == NULL || !sem_eq(vt->uri, strlen(vt->uri), uri, n, 1)) continue;
            for (int f = 0; f < vt->nfields; f++)
                if (byte_eq(vt->fields[f].name, local)) return vt->fields[f].valuetype;
        }
    }
    return NULL;
}

/* Whether a node is a field of a custom structured value type of the
 * property that holds it. */
static int is_structure_field(vkc_xmp_packet *p, vkc_xmp_tree_node *n)
{
    // Climbs from the parent towards the description to the nearest ancestor named in the
    // description's namespace; that ancestor is the property whose value type may be structured.
    vkc_xmp_tree_node *desc = n->description;
    if (desc == NULL || desc->localname == NULL) return 0;
    const char *duri = desc->localname;
    vkc_xmp_tree_node *a = n->parent;
    for (; a != NULL && a != desc; a = a->parent) {
        xname ax = xsplit(a->qname);
        if (ax.has && sem_eq(ax.uri, ax.urilen, duri, strlen(duri), 1)) break;
    }
    if (a == NULL || a == desc) return 0;
    const char *vt = prop_valuetype(p, duri, strlen(duri), a->localname ? a->localname : "");
    if (vt == NULL) return 0;
    // Example: "seq ns:Point" drops "seq " and then the prefix, leaving "Point"; the three forms
    // are stripped in the order alt, bag, seq, each at most once.
    static const char *const lead[3] = {"alt ", "bag ", "seq "};
    for (int k = 0; k < 3; k++)
        if (strncmp(vt, lead[k], 4) == 0) vt += 4;
    const char *colon = strchr(vt, ':');
    const char *tname = colon ? colon + 1 : vt;
    // Value types of every record are searched by type name, not only those of the property's own
    // record.
    for (int i = 0; i < p->nextschemas; i++) {
        const vkc_xmp_ext_schema *r = &p->extschemas[i];
        for (int t = 0; t < r->nvaluetypes; t++) {
            const vkc_xmp_ext_valuetype *v = &r->valuetypes[t];
            if (!vkc_xmp_compare_semantic(v->type, tname, 1)) continue;
            for (int f = 0; f < v->nfields; f++)
                if (byte_eq(v->fields[f].name, n->localname)) return 1;
        }
    }
    return 0;
}

// Re-examines one suspect node. A description needs a record for its namespace and for each schema
// declared on it, when in use; other non-RDF nodes must be a property or field that some record
// describes. Then the node's children are walked as well.
void vkc_xmp_validate_suspected_custom_schemas(vkc_xmp_packet *p, vkc_xmp_tree_node *n)
{
    vkc_core *core = p->core;
    if (is_description(n)) {
        const char *uri = n->localname;
        // 1738 is raised ahead of 1704 when the unrecorded namespace is a standard schema's URI;
        // nodes flagged 0x20000000 skip both.
        if (uri != NULL && answering_record(p, uri) == NULL && vkc_xmp_is_schema_in_use(p, uri) &&
            !(n->flags2 & 0x20000000)) {
            if (vkc_xmp_standard_row_of_uri(uri) >= 0) vkc_error(core, 1738, n->key ? n->key : "", NULL, NULL, NULL);
            vkc_error(core, 1704, n->key ? n->key : "", NULL, NULL, NULL);
        }
        for (int i = 0; i < n->nschemas; i++) {
            const char *u = n->schemas[i].uri;
            if (u != NULL && vkc_xmp_is_schema_in_use(p, u) && answering_record(p, u) == NULL)
                vkc_error(core, 1704, n->schemas[i].prefix ? n->schemas[i].prefix : "", NULL, NULL, NULL);
        }
    } else {
        xname x = xsplit(n->qname);
        int rdfname = (x.has && is_rdf_uri_n(x.uri, x.urilen)) || (n->qname && strncmp(n->qname, "rdf:", 4) == 0);
        // Nodes flagged 0x4 are not checked themselves but their children still are.
        if (!rdfname && !(n->flags & 0x4)) {
            int code = 0;
            if (n->description == NULL) {
                code = -11;
            } else {
                const char *uri = x.has ? x.uri : n->description->localname;
                size_t un = x.has ? x.urilen : (uri ? strlen(uri) : 0);
                const vkc_xmp_ext_schema *rec = uri ? answering_record_n(p, uri, un) : NULL;
                const char *local = n->localname ? n->localname : x.local;
                if (rec != NULL) {
                    const char *vt = prop_valuetype(p, uri, un, local);
                    if (vt != NULL) {
                        int idx = vkc_xmp_is_standard_type(p, vt);
                        if (idx >= 0) {
                            // Standard types whose bit in XMP_NONTEXT_TYPES is set mark the node
                            // 0x1000000; index 1 also swaps bit 0x2000 for 0x100.
                            if ((XMP_NONTEXT_TYPES >> idx) & 1) n->flags |= 0x1000000;
                            if (idx == 1) n->flags = (n->flags & ~0x2000u) | 0x100;
                        } else if (n->nchildren == 0) {
                            // A custom type on a childless node is reported as -8; with children
                            // it passes.
                            code = -8;
                        }
                    } else {
                        // A namespace described by a record but lacking this property gives -7
                        // when the record's URI is also a standard schema's, else -6.
                        code = vkc_xmp_standard_row_of_uri(rec->uri) >= 0 ? -7 : -6;
                    }
                } else {
                    code = (n->flags2 & 0x20000000) ? -10 : -6;
                    // Fields of a custom structure and namespaces declared on the description with
                    // a record clear the code.
                    if (is_structure_field(p, n)) code = 0;
                    for (int i = 0; code != 0 && i < n->description->nschemas; i++)
                        if (answering_record(p, n->description->schemas[i].uri) != NULL) code = 0;
                }
            }
            if (code) report_error(p, code, n->description ? n->description->key : NULL, n->parent, n->qname,
                                   n->localname);
        }
    }
    // Runs for every suspect node, so its children are walked whatever was reported above.
    vkc_xmp_validate_suspected_tree_node(p, n);
}

void vkc_xmp_validate_suspected_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *node)
{
    // Suspect children go to the custom-schema check, which walks their children in turn; other
    // children are only descended into. Nothing happens at validation 0 or 1.
    if (p->validation <= 1 || node == NULL) return;
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || (c->flags & 0x3)) continue;
        if (c->flags2 & 0x20) vkc_xmp_validate_suspected_custom_schemas(p, c);
        else vkc_xmp_validate_suspected_tree_node(p, c);
    }
}

void vkc_xmp_validate_packet(vkc_xmp_packet *p)
{
    // Runs only while a check is pending, custom validation is on and the packet is in output
    // mode; clearing the flag makes a second call do nothing.
    if (p->validationpending && p->customvalidation && in_output_mode(p)) {
        vkc_xmp_validate_suspected_tree_node(p, p->root);
        p->validationpending = 0;
    }
}

// Validates packet b twice, first under its own settings and then under a's, restoring b's
// settings afterwards. Returns 1 when there is nothing to do or no error was raised, and 0 when an
// error was caught; errors 1000, 1083, 1085, 1087 and 1089 are rethrown instead.
int vkc_xmp_validate_object_packet(vkc_core *core, vkc_xmp_packet *a, vkc_xmp_packet *b)
{
    if (a == NULL || b == NULL || !b->validationpending || !a->customvalidation) return 1;
    // b's four settings are saved so both paths can restore them.
    int sm = b->mode, sl = b->pdfalevel, sv = b->validation, sc = b->customvalidation;
    VKC_TRY(core)
    {
        vkc_xmp_validate_suspected_tree_node(b, b->root);
        vkc_xmp_set_validation(b, a->mode, a->pdfalevel, a->validation, a->customvalidation);
        vkc_xmp_validate_suspected_tree_node(b, b->root);
        vkc_xmp_set_validation(b, sm, sl, sv, sc);
    }
    if (VKC_CATCH(core)) {
        // Settings are restored before a rethrow, so b leaves with its own settings either way;
        // b's validationpending stays set.
        vkc_xmp_set_validation(b, sm, sl, sv, sc);
        int e = vkc_get_errnum(core);
        if (e == 1000 || e == 1083 || e == 1085 || e == 1087 || e == 1089) vkc_rethrow(core);
        return 0;
    }
    return 1;
}
