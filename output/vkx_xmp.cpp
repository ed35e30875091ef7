/* XMP packet model: packets and node trees, the namespace registry and
 * canonical prefixes, queries and single-value updates, merging of trees,
 * document-information mapping, dates, history events and the digest.  Owns
 * vkc_xmp_packet with all its nodes and records.  Calls the core (memory,
 * errors, strings, text, dates, MD5, logging), the schema tables, the parser
 * and the XML escaping (vkx_xmlesc). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/md5.h>

#include "vkc.h"
#include "vkx_xmlesc.h"
#include "vkx_xmp.h"
#include "vkx_xmpint.h"

#define VKC_UNIT "vkx_xmp"

/* ===================================================================== */
/* Semantic comparison and expanded names                                  */
/* ===================================================================== */

int vkc_xmp_compare_semantic(const char *a, const char *b, int casesensitive)
{
    // A NULL on either side compares unequal, even when both are NULL.
    if (a == NULL || b == NULL) return 0;
    return sem_eq(a, strlen(a), b, strlen(b), casesensitive);
}

int vkc_xmp_split_origin(vkc_xmp_packet *p, const char *name)
{
    // Both scratch buffers are overwritten by every split; the return tells whether the name had a
    // namespace part.
    xname x = xsplit(name);
    vkc_bs_rewrite(p->scratchuri);
    vkc_bs_rewrite(p->scratchlocal);
    vkc_bs_write(p->scratchuri, x.uri, x.urilen);
    vkc_bs_puts(p->scratchlocal, x.local);
    return x.has;
}

const char *vkc_xmp_scratch_uri(vkc_xmp_packet *p) { return vkc_bs_get_cptr(p->scratchuri); }
const char *vkc_xmp_scratch_local(vkc_xmp_packet *p) { return vkc_bs_get_cptr(p->scratchlocal); }

static char *make_expanded(vkc_core *core, const char *uri, size_t urilen, const char *local)
{
    size_t ln = strlen(local);
    // Room for the URI, the 0x7F separator, the local name and the NUL: URI length 10 and local
    // "Title" need 17 bytes.
    char *d = (char *)vkc_malloc(core, urilen + ln + 2, "zorv_vkc_xmp_create_tree_node");
    memcpy(d, uri, urilen);
    d[urilen] = 0x7F;
    memcpy(d + urilen + 1, local, ln + 1);
    return d;
}


/* ===================================================================== */
/* Types                                                                   */
/* ===================================================================== */

void vkc_xmp_clear_types(vkc_xmp_types *t) { *t = VKC_XMP_TYPES(1, 1); }
// vkc_xmp_clear_types resets to VKC_XMP_TYPES(1, 1), the value vkc_xmp_find_standard_property
// leaves in place when it finds nothing.
void vkc_xmp_set_types(vkc_xmp_types *dst, vkc_xmp_types src) { *dst = src; }
void vkc_xmp_add_types(vkc_xmp_types *dst, vkc_xmp_types src) { *dst |= src; }
// The 0x70 bits are the three container kinds that add_value_work maps to rdf:Alt (0x40), rdf:Seq
// (0x10) and rdf:Bag.
int vkc_xmp_is_list_mode(uint32_t flags) { return (flags & 0x70) != 0; }

/* ===================================================================== */
/* Namespace registry, slots, canonical prefixes                           */
/* ===================================================================== */

/* The first usage entry of a row covering the packet's level; NULL at the
 * terminator. */
static const vkc_xmp_usage *usage_for(const vkc_xmp_packet *p, const vkc_xmp_standard_schema *row)
{
    // No bound but the terminator: each usage list must end with an entry whose flags are 1.
    for (const vkc_xmp_usage *u = row->usage;; u++) {
        if (u->flags == 1) return NULL;
        if (level_covered(p, u->levels)) return u;
    }
}

/* Whether a prefix is one word of a slot's blank-separated prefix list. */
static int list_has_word(const char *list, const char *w, size_t wn)
{
    // An empty word never matches.
    if (list == NULL || wn == 0) return 0;
    const char *s = list;
    while (*s) {
        while (*s == ' ') s++;
        const char *e = s;
        while (*e && *e != ' ') e++;
        // Words match by exact length and bytes: in "xmp xap", "xap" matches but "xa" does not.
        if ((size_t)(e - s) == wn && memcmp(s, w, wn) == 0) return 1;
        s = e;
    }
    return 0;
}

// n lets a caller match part of a string without copying, e.g. "dc" in "dc:title", as
// vkc_xmp_find_standard_property does.
static int find_slot_n(const vkc_xmp_packet *p, const char *prefix, size_t n)
{
    if (prefix == NULL) return -1;
    for (int i = 0; i < VKC_XMP_NSCHEMAS; i++)
        if (list_has_word(p->slots[i].prefixes, prefix, n)) return i;
    return -1;
}

int vkc_xmp_find_slot(const vkc_xmp_packet *p, const char *prefix)
{
    return prefix == NULL ? -1 : find_slot_n(p, prefix, strlen(prefix));
}

static void slot_add_alias(vkc_xmp_packet *p, int i, const char *prefix)
{
    vkc_xmp_slot *s = &p->slots[i];
    // Adding a prefix that is already in the list changes nothing.
    if (list_has_word(s->prefixes, prefix, strlen(prefix))) return;
    size_t a = strlen(s->prefixes), b = strlen(prefix);
    // The new list is the old one, a blank and the prefix: "xmp xap" plus "foo" gives "xmp xap
    // foo".
    char *n = (char *)vkc_malloc(p->core, a + b + 2, "zorv_vkc_xmp_is_standard_schema_custom_prefix");
    memcpy(n, s->prefixes, a);
    n[a] = ' ';
    memcpy(n + a + 1, prefix, b + 1);
    // The old list is freed only after the new one is complete.
    vkc_free(p->core, s->prefixes);
    s->prefixes = n;
}

const char *vkc_xmp_fix_pdfa_schema_name(vkc_xmp_packet *p, const char *prefix, uint32_t *marks)
{
    uint32_t m = 0;
    if (marks) *marks = 0;
    if (prefix == NULL) return NULL;
    // Slots are checked in order, and for each slot the canonical prefix is tested before its
    // aliases.
    size_t n = strlen(prefix);
    for (int i = 0; i < VKC_XMP_NSCHEMAS; i++) {
        const vkc_xmp_standard_schema *row = p->slots[i].row;
        if (strcmp(row->prefix, prefix) == 0) {
            const vkc_xmp_usage *u = usage_for(p, row);
            // Only an exact canonical match sets marks, taking bits 0x44 of the first usage entry
            // that covers the packet's level.
            if (u != NULL) m |= u->flags & 0x44;
            if (marks) *marks = m;
            return prefix;
        }
        if (list_has_word(p->slots[i].prefixes, prefix, n)) {
            // An alias is reported as error 1726 under strict validation when its usage entry
            // carries flag 0x8.
            if (p->validation > 1) {
                const vkc_xmp_usage *u = usage_for(p, row);
                if (u != NULL && (u->flags & 0x8))
                    vkc_error(p->core, 1726, prefix, NULL, NULL, NULL);
            }
            // An alias is answered with the canonical prefix of its slot.
            return row->prefix;
        }
    }
    // A prefix of no slot comes back unchanged.
    return prefix;
}

const char *vkc_xmp_is_standard_schema_custom_prefix(vkc_xmp_packet *p, const char **prefix,
                                                     const char *uri, uint32_t *flag)
{
    // Slot r and standard row r are the same schema, since vkc__xmp_create_packet points
    // slots[i].row at row i.
    int r = vkc_xmp_standard_row_of_uri(uri);
    if (r < 0) return NULL;
    // A non-empty caller prefix becomes an alias of the row, and *flag is written only in that
    // case.
    if (prefix != NULL && !str_empty(*prefix)) {
        slot_add_alias(p, r, *prefix);
        if (flag) {
            const vkc_xmp_usage *u = usage_for(p, &vkc_xmp_standard_schemas[r]);
            *flag = u ? (u->flags & 0x4) : 0;
        }
    }
    // *prefix is replaced by the canonical prefix, and the canonical URI is returned; a
    // non-standard URI gives NULL and leaves *prefix alone.
    if (prefix) *prefix = vkc_xmp_standard_schemas[r].prefix;
    return vkc_xmp_standard_schemas[r].uri;
}

const char *vkc_xmp_find_schema(vkc_xmp_packet *p, const char *prefix)
{
    // Slots are searched first, then the custom schemas added by vkc_xmp_add_schema.
    if (prefix == NULL) return NULL;
    int i = vkc_xmp_find_slot(p, prefix);
    if (i >= 0) {
        const vkc_xmp_standard_schema *row = p->slots[i].row;
        // Under strict custom validation in output mode, a usage entry with flag 0x10 hides the
        // standard schema, and the custom ones are not searched.
        if (p->validation > 1 && p->customvalidation && in_output_mode(p)) {
            const vkc_xmp_usage *u = usage_for(p, row);
            if (u != NULL && (u->flags & 0x10)) return NULL;
        }
        // A slot row without a URI falls through to the custom schemas.
        if (row->uri != NULL) return row->uri;
    }
    for (int k = 0; k < p->ncustomschemas; k++)
        if (byte_eq(p->customschemas[k].prefix, prefix)) return p->customschemas[k].uri;
    return NULL;
}

const char *vkc_xmp_add_schema(vkc_xmp_packet *p, const char *prefix, const char *uri)
{
    // A prefix that already resolves keeps its URI; the uri argument is then ignored.
    const char *known = vkc_xmp_find_schema(p, prefix);
    if (known != NULL) return known;
    grow_array(p->core, (void **)&p->customschemas, &p->capcustomschemas, p->ncustomschemas,
               sizeof(vkc_xmp_schema_uri), 28, "zorv_vkc_xmp_add_schema");
    // As in vkc_xmp_set_schemas_uri, the entry is counted with NULL fields before the copies are
    // made.
    vkc_xmp_schema_uri *e = &p->customschemas[p->ncustomschemas];
    e->prefix = NULL;
    e->uri = NULL;
    p->ncustomschemas++;
    e->prefix = xdup(p->core, prefix);
    e->uri = xdup(p->core, uri);
    return e->uri;
}

/* The prefix registered for a URI range: newest binding first.  found
 * tells whether a binding exists; its prefix may be NULL. */
const char *vkc_xmp_reg_prefix_n(const vkc_xmp_packet *p, const char *uri, size_t n, int *found)
{
    // The newest binding comes first, so a later vkc_xmp_set_schemas_uri for the same URI
    // overrides earlier ones.
    for (int i = p->nregistry - 1; i >= 0; i--) {
        const char *u = p->registry[i].uri;
        if (u != NULL && sem_eq(u, strlen(u), uri, n, 1)) {
            if (found) *found = 1;
            return p->registry[i].prefix;
        }
    }
    if (found) *found = 0;
    // No binding gives "", not NULL; only a binding stored with a NULL prefix yields NULL.
    return "";
}

/* Registered prefix as a text: "" when there is none. */
const char *vkc_xmp_reg_prefix_text_n(const vkc_xmp_packet *p, const char *uri, size_t n)
{
    // Turns a NULL prefix stored in a binding into "".
    const char *r = vkc_xmp_reg_prefix_n(p, uri, n, NULL);
    return r ? r : "";
}

const char *vkc_xmp_reg_prefix_text(const vkc_xmp_packet *p, const char *uri)
{
    return uri ? vkc_xmp_reg_prefix_text_n(p, uri, strlen(uri)) : "";
}

const char *vkc_xmp_get_prefix_for_saved_uri(vkc_xmp_packet *p, const char *uri)
{
    // Unlike the text variants, this can return NULL for a binding without a prefix, which the
    // serialiser checks for.
    if (uri == NULL) return "";
    return vkc_xmp_reg_prefix_n(p, uri, strlen(uri), NULL);
}

void vkc_xmp_set_schemas_uri(vkc_xmp_packet *p, const char *prefix, const char *uri)
{
    if (uri == NULL) return;
    // The prefix stored depends on the URI: always "rdf" for RDF; as given for the meta namespace;
    // otherwise made canonical.
    const char *store = prefix;
    if (strcmp(uri, VKC_XMP_NS_RDF) == 0) {
        store = "rdf";
    } else if (strcmp(uri, VKC_XMP_NS_META) != 0) {
        // A non-empty prefix is replaced by the canonical prefix of its slot, or kept when it
        // belongs to none.
        if (!str_empty(prefix)) {
            store = vkc_xmp_fix_pdfa_schema_name(p, prefix, NULL);
        } else {
            // An empty prefix for a standard URI takes the row's canonical prefix; since that
            // prefix is empty, no alias is added.
            const char *pf = NULL;
            if (vkc_xmp_is_standard_schema_custom_prefix(p, &pf, uri, NULL) != NULL) store = pf;
        }
    }
    // An identical URI and prefix pair is not added twice; a NULL prefix never matches, so each
    // such call adds another entry.
    for (int i = 0; i < p->nregistry; i++)
        if (store != NULL && p->registry[i].prefix != NULL && byte_eq(p->registry[i].uri, uri) &&
            strcmp(p->registry[i].prefix, store) == 0)
            return;
    grow_array(p->core, (void **)&p->registry, &p->capregistry, p->nregistry,
               sizeof(vkc_xmp_schema_uri), 16, "zorv_vkc_xmp_set_schemas_uri");
    vkc_xmp_schema_uri *e = &p->registry[p->nregistry];
    e->prefix = NULL;
    e->uri = NULL;
    /* counted first, so that a failed copy is freed with the registry; the
     * lookups skip an entry without URI */
    p->nregistry++;
    e->prefix = xdup(p->core, store);
    e->uri = xdup(p->core, uri);
}

void vkc_xmp_clear_schemas_uri(vkc_xmp_packet *p)
{
    // Frees every binding and the array, leaving an empty registry that later calls can grow
    // again.
    for (int i = 0; i < p->nregistry; i++) {
        xfree(p->core, p->registry[i].prefix);
        xfree(p->core, p->registry[i].uri);
    }
    xfree(p->core, p->registry);
    p->registry = NULL;
    p->nregistry = p->capregistry = 0;
}

void vkc_xmp_set_schema_in_use(vkc_xmp_packet *p, const char *uri)
{
    // The in-use list is a set: a URI already in it is not added again.
    if (uri == NULL || vkc_xmp_is_schema_in_use(p, uri)) return;
    grow_array(p->core, (void **)&p->inuse, &p->capinuse, p->ninuse, sizeof(char *), 16,
               "zorv_vkc_xmp_set_schema_in_use");
    p->inuse[p->ninuse] = xdup(p->core, uri);
    p->ninuse++;
}

int vkc_xmp_is_schema_in_use(vkc_xmp_packet *p, const char *uri)
{
    if (uri == NULL) return 0;
    // Exact byte comparison, unlike the semantic comparisons used for names.
    for (int i = 0; i < p->ninuse; i++)
        if (strcmp(p->inuse[i], uri) == 0) return 1;
    return 0;
}

static void set_in_use_n(vkc_xmp_packet *p, const char *uri, size_t n)
{
    // vkc_xmp_set_schema_in_use takes a NUL-terminated string, so the URI range is copied first;
    // the copy is freed on both paths.
    char *u = xdupn(p->core, uri, n);
    VKC_TRY(p->core) { vkc_xmp_set_schema_in_use(p, u); }
    if (VKC_CATCH(p->core)) {
        vkc_free(p->core, u);
        vkc_rethrow(p->core);
    }
    vkc_free(p->core, u);
}

int vkc_xmp_compare_packets(const vkc_xmp_packet *a, const vkc_xmp_packet *b)
{
    // The same pointer compares equal, and NULL orders before any packet.
    if (a == b) return 0;
    if (a == NULL) return -1;
    if (b == NULL) return 1;
    // Otherwise packets are ordered by the raw bytes of their records, pointer fields included.
    int c = memcmp(a, b, sizeof *a);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void vkc_xmp_set_compress(vkc_xmp_packet *p, int value) { p->compress = value; }
int vkc_xmp_get_compress(vkc_xmp_packet *p) { return p->compress; }

/* ===================================================================== */
/* Nodes                                                                   */
/* ===================================================================== */

/* ---- children by name ----
 * A node of many children (a description of thousands of properties) keeps
 * them in hash chains by local name and by qualified name, so that finding
 * a property by name does not walk its siblings.  Names hash as they
 * compare (bytes up to 0x20 left out, ASCII case folded); each chain lists
 * its children in the order of their slots, so the first match of a chain
 * is the first the children array holds.  The index is made on the first
 * lookup of a node of XMP_INDEX_MIN children or more, follows children
 * added, replaced and detached, and is dropped (made anew by the next
 * lookup) when children move or the chains grow long. */
#define XMP_INDEX_MIN 32

enum { IX_LOCAL = 0, IX_QNAME = 1 };

typedef struct xmp_ix_entry_s {
    vkc_xmp_tree_node *node;
    int next[2]; /* next entry of the chain by local name, by qualified name; -1 ends */
} xmp_ix_entry;

struct vkc_xmp_child_index_s {
    int nbuckets; /* a power of two */
    int *heads;   /* 2 * nbuckets: chains by local name, then by qualified name */
    // The last entry of each chain, so a child at a slot after every indexed one links in constant
    // time.
    int *tails;
    xmp_ix_entry *entries;
    int nentries, capentries; /* entries handed out, live or free */
    int freelist;             /* free entries, chained through next[0] */
    // Entries linked in the chains; vkc_xmp_tree_node_add_child drops the index through ix_reserve
    // once this reaches twice the bucket count.
    int live;
};

/* The names are the packet's: hashed under the process's key, so that
 * none can be chosen to share chains. */
static uint32_t name_hash(const char *s)
{
    vkc_hash_state st;
    vkc_hash_begin(&st);
    unsigned char buf[64];
    size_t n = 0;
    // Bytes are hashed in chunks of 64, after leaving out bytes up to 0x20 and folding ASCII case,
    // so "dc:Title" and "dc: title" hash the same.
    for (; s != NULL && *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c <= 0x20) continue;
        buf[n++] = (unsigned char)ascii_lower(c);
        if (n == sizeof buf) {
            vkc_hash_add(&st, buf, n);
            n = 0;
        }
    }
    // The last partial chunk is added, even when it holds no bytes.
    vkc_hash_add(&st, buf, n);
    return (uint32_t)vkc_hash_end(&st);
}

static const char *ix_name(const vkc_xmp_tree_node *n, int kind)
{
    return kind == IX_LOCAL ? n->localname : n->qname;
}

static int *ix_head(vkc_xmp_child_index *ix, int kind, const char *name)
{
    // The mask picks a bucket because nbuckets is a power of two; with 64 buckets, hash 0x1234
    // gives bucket 52 by local name and 116 by qualified name.
    return &ix->heads[kind * ix->nbuckets + (int)(name_hash(name) & (uint32_t)(ix->nbuckets - 1))];
}

static void ix_free(vkc_core *core, vkc_xmp_child_index *ix)
{
    // NULL is allowed, so a partly built index can be freed too.
    if (ix == NULL) return;
    xfree(core, ix->heads);
    xfree(core, ix->tails);
    xfree(core, ix->entries);
    vkc_free(core, ix);
}

static void ix_drop(vkc_core *core, vkc_xmp_tree_node *node)
{
    // The node keeps no index afterwards; the next ix_get builds a new one from its children.
    ix_free(core, node->index);
    node->index = NULL;
}

/* Links a free entry for child into both chains at the place of its slot;
 * the caller made sure a free entry exists. */
static void ix_link(vkc_xmp_child_index *ix, vkc_xmp_tree_node *child)
{
    int e;
    // A free entry is reused before a new one is handed out; the caller must have made room,
    // either through ix_reserve or the initial capacity in ix_get.
    if (ix->freelist >= 0) {
        e = ix->freelist;
        ix->freelist = ix->entries[e].next[0];
    } else {
        e = ix->nentries++;
    }
    ix->entries[e].node = child;
    ix->live++;
    // The same entry joins one chain by local name and one by qualified name, each kept in slot
    // order; child->slot must be set before the call.
    for (int kind = 0; kind < 2; kind++) {
        int *head = ix_head(ix, kind, ix_name(child, kind));
        int *tail = &ix->tails[head - ix->heads];
        ix->entries[e].next[kind] = -1;
        // An empty chain starts with this entry as both head and tail.
        if (*head < 0) {
            *head = *tail = e;
        } else if (ix->entries[*tail].node->slot < child->slot) {
            // A slot after the tail's slot appends at once, which is what
            // vkc_xmp_tree_node_add_child always does.
            ix->entries[*tail].next[kind] = e;
            *tail = e;
        } else {
            // Otherwise the chain is walked to the first entry with a larger slot: chain slots 3
            // and 9 and a child at slot 5 give 3, 5, 9.
            int prev = -1, cur = *head;
            while (cur >= 0 && ix->entries[cur].node->slot < child->slot) {
                prev = cur;
                cur = ix->entries[cur].next[kind];
            }
            ix->entries[e].next[kind] = cur;
            if (prev < 0) *head = e;
            else ix->entries[prev].next[kind] = e;
        }
    }
}

/* Unlinks child from both chains; nothing when it is not indexed. */
static void ix_unlink(vkc_xmp_child_index *ix, vkc_xmp_tree_node *child)
{
    // The same entry sits in both chains; found ends as its index, or -1 when the child was not
    // indexed.
    int found = -1;
    for (int kind = 0; kind < 2; kind++) {
        int *head = ix_head(ix, kind, ix_name(child, kind));
        int *tail = &ix->tails[head - ix->heads];
        int prev = -1, cur = *head;
        while (cur >= 0 && ix->entries[cur].node != child) {
            prev = cur;
            cur = ix->entries[cur].next[kind];
        }
        // A chain that does not hold the child is skipped.
        if (cur < 0) continue;
        int next = ix->entries[cur].next[kind];
        if (prev < 0) *head = next;
        else ix->entries[prev].next[kind] = next;
        // The tail moves back to the previous entry, or to -1 when the chain is left empty.
        if (*tail == cur) *tail = prev;
        found = cur;
    }
    if (found < 0) return;
    // The entry goes onto the free list through next[0]; next[1] is left stale.
    ix->entries[found].node = NULL;
    ix->entries[found].next[0] = ix->freelist;
    ix->freelist = found;
    ix->live--;
}

/* Buckets for n children: a power of two, at least 64. */
static int ix_buckets(int n)
{
    // The smallest power of two from 64 up that holds n: 32 children give 64 buckets, 100 give
    // 128; the cap is 2 to the 28th.
    int nb = 64;
    while (nb < n && nb < (1 << 28)) nb *= 2;
    return nb;
}

/* The index of a node of many children, made when missing; NULL for a
 * node of few children (their callers walk them). */
static vkc_xmp_child_index *ix_get(vkc_xmp_packet *p, vkc_xmp_tree_node *node)
{
    // An existing index is reused; nodes below XMP_INDEX_MIN children get none.
    if (node->index != NULL) return node->index;
    if (node->nchildren < XMP_INDEX_MIN) return NULL;
    vkc_core *core = p->core;
    // calloc zeroes the arrays, so ix_free on a half-built index frees only what was allocated.
    vkc_xmp_child_index *volatile ix =
        (vkc_xmp_child_index *)vkc_calloc(core, sizeof(vkc_xmp_child_index), "zorv_vkc_xmp_index_children");
    /* kept in the record, not in a local a raise could clobber */
    ix->nbuckets = ix_buckets(node->nchildren);
    VKC_TRY(core)
    {
        const size_t nb = (size_t)ix->nbuckets;
        ix->heads = (int *)vkc_malloc(core, 2 * nb * sizeof(int), "zorv_vkc_xmp_index_children");
        ix->tails = (int *)vkc_malloc(core, 2 * nb * sizeof(int), "zorv_vkc_xmp_index_children");
        // Exactly one entry per current child; NULL slots leave some unused.
        ix->capentries = node->nchildren;
        ix->entries = (xmp_ix_entry *)vkc_malloc(core, (size_t)ix->capentries * sizeof(xmp_ix_entry),
                                                 "zorv_vkc_xmp_index_children");
    }
    if (VKC_CATCH(core)) {
        ix_free(core, ix);
        vkc_rethrow(core);
    }
    // -1 marks every chain as empty and the free list as empty.
    for (int i = 0; i < 2 * ix->nbuckets; i++) ix->heads[i] = ix->tails[i] = -1;
    ix->freelist = -1;
    // Children are linked in slot order, so each one appends at the tail of its chains.
    for (int i = 0; i < node->nchildren; i++)
        if (node->children[i] != NULL) ix_link(ix, node->children[i]);
    // The index is attached only once it is complete.
    node->index = ix;
    return ix;
}

/* Room for one more child in the index before it is added: the entries
 * grow (a failure leaves the index as it was), or the index is dropped
 * when its chains would grow long. */
static void ix_reserve(vkc_xmp_packet *p, vkc_xmp_tree_node *node)
{
    vkc_xmp_child_index *ix = node->index;
    if (ix == NULL) return;
    // With 64 buckets the index is dropped at 128 live entries; the next lookup, with 129
    // children, rebuilds with 256 buckets.
    if (ix->live >= 2 * ix->nbuckets) {
        ix_drop(p->core, node);
        return;
    }
    // Entries grow only when none is free and all are handed out.
    if (ix->freelist < 0 && ix->nentries == ix->capentries)
        grow_array(p->core, (void **)&ix->entries, &ix->capentries, ix->nentries, sizeof(xmp_ix_entry), 64,
                   "zorv_vkc_xmp_index_children");
}

/* First entry of the chain of a name (-1 when empty); entries of other
 * names share chains, so the caller compares each. */
static int ix_first(const vkc_xmp_child_index *ix, int kind, const char *name)
{
    // The cast only serves ix_head's signature; nothing is written.
    return *ix_head((vkc_xmp_child_index *)ix, kind, name);
}

void vkc_xmp_tree_node_add_child(vkc_xmp_packet *p, vkc_xmp_tree_node *node,
                                 vkc_xmp_tree_node *child)
{
    // The array grows before the index reserves room, so a raise in either leaves the child out of
    // the parent.
    grow_array(p->core, (void **)&node->children, &node->capchildren, node->nchildren,
               sizeof(vkc_xmp_tree_node *), 2, "zorv_vkc_xmp_tree_node_add_child");
    ix_reserve(p, node);
    // The slot is the child's position in the children array, set before ix_link, which orders
    // chains by it; NULL holes left by detached children count as slots.
    child->slot = node->nchildren;
    node->children[node->nchildren++] = child;
    if (node->index != NULL) ix_link(node->index, child);
}

void vkc_xmp_tree_node_add_attribute(vkc_xmp_packet *p, vkc_xmp_tree_node *node,
                                     const char *name, const char *value)
{
    grow_array(p->core, (void **)&node->attrs, &node->capattrs, node->nattrs,
               sizeof(vkc_xmp_attribute), 2, "zorv_vkc_xmp_tree_node_add_attribute");
    vkc_xmp_attribute *a = &node->attrs[node->nattrs];
    // The entry is counted with NULL fields before the copies, so a failed copy leaves an entry
    // that free_node_only frees.
    a->name = NULL;
    a->value = NULL;
    node->nattrs++;
    a->name = xdup(p->core, name);
    // A NULL value is stored as "".
    a->value = xdup(p->core, value ? value : "");
}

void vkc_xmp_add_multichema_name(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *prefix,
                                 const char *uri)
{
    grow_array(p->core, (void **)&node->schemas, &node->capschemas, node->nschemas,
               sizeof(vkc_xmp_schema_uri), 2, "zorv_vkc_xmp_add_multichema_name");
    vkc_xmp_schema_uri *s = &node->schemas[node->nschemas];
    s->prefix = NULL;
    s->uri = NULL;
    // Counted before the copies, for the same reason as the attributes.
    node->nschemas++;
    s->prefix = xdup(p->core, prefix);
    s->uri = xdup(p->core, uri);
}

static void add_alias(vkc_xmp_packet *p, vkc_xmp_tree_node *node, vkc_xmp_tree_node *alias)
{
    grow_array(p->core, (void **)&node->aliases, &node->capaliases, node->naliases,
               sizeof(vkc_xmp_tree_node *), 2, "zorv_vkc_xmp_acquire_alias_tree_node");
    // The alias array holds pointers to other nodes of the tree, not copies.
    node->aliases[node->naliases++] = alias;
    // The packet-wide count makes vkc_xmp_release_tree_node purge alias lists before freeing a
    // subtree.
    p->aliasrefs++;
}

void vkc_xmp_set_node_value(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *text, size_t n)
{
    // A NULL or empty text leaves no value at all, with length 0.
    char *v = (text != NULL && n > 0) ? xdupn(p->core, text, n) : NULL;
    xfree(p->core, node->value);
    node->value = v;
    node->valuelen = v ? n : 0;
    // valuecap 0 means the block is exactly valuelen plus one bytes, as vkc_xmp_append_value
    // assumes.
    node->valuecap = 0;
}

void vkc_xmp_append_value(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *text, size_t n)
{
    if (n == 0) return;
    // Error 1760 is raised for lengths that would overflow the size arithmetic.
    if (node->valuelen > SIZE_MAX / 2 - n) vkc_error(p->core, 1760, NULL, NULL, NULL, NULL);
    /* The parser hands a text over in pieces (a line, an entity each): the
     * block grows by a factor (vkc_grow_buf: a sixteenth once large), not by
     * each piece. */
    size_t need = node->valuelen + n + 1;
    // A block with no recorded capacity is assumed to hold exactly its value and NUL: "abc" counts
    // as 4 bytes, so appending 2 bytes needs 6 and grows.
    size_t cap = node->value == NULL ? 0 : node->valuecap != 0 ? node->valuecap : node->valuelen + 1;
    char *v = node->value;
    if (need > cap) {
        // The block grows to the size vkc_grow_buf picks, at least need, and the new capacity is
        // recorded.
        cap = (size_t)vkc_grow_buf((int64_t)cap, (int64_t)need, 0, INT64_MAX);
        v = v == NULL ? (char *)vkc_malloc(p->core, cap, "zorv_vkc_expat_element_text")
                      : (char *)vkc_realloc(p->core, v, cap, "zorv_vkc_expat_element_text");
        node->valuecap = cap;
    }
    memcpy(v + node->valuelen, text, n);
    node->valuelen += n;
    // The value is kept NUL-terminated after each piece.
    v[node->valuelen] = 0;
    node->value = v;
}

void vkc_xmp_trim_value(vkc_xmp_packet *p, vkc_xmp_tree_node *node)
{
    // Only a block with slack is shrunk; afterwards valuecap is 0 again, meaning an exact fit.
    if (node->value == NULL || node->valuecap <= node->valuelen + 1) return;
    // Shrinks the block to exactly the value and its NUL.
    node->value = (char *)vkc_realloc(p->core, node->value, node->valuelen + 1, "zorv_vkc_expat_element_text");
    node->valuecap = 0;
}

static void free_node_only(vkc_core *core, vkc_xmp_tree_node *n)
{
    xfree(core, n->qname);
    xfree(core, n->localname);
    xfree(core, n->key);
    xfree(core, n->value);
    for (int i = 0; i < n->nattrs; i++) {
        xfree(core, n->attrs[i].name);
        xfree(core, n->attrs[i].value);
    }
    xfree(core, n->attrs);
    for (int i = 0; i < n->nschemas; i++) {
        xfree(core, n->schemas[i].prefix);
        xfree(core, n->schemas[i].uri);
    }
    xfree(core, n->schemas);
    // Only the alias and children arrays are freed, not the nodes they point to; free_subtree
    // frees the children.
    xfree(core, n->aliases);
    xfree(core, n->children);
    ix_free(core, n->index);
    vkc_free(core, n);
}

/* Subtrees are at most a few hundred levels deep: node creation refuses
 * deeper nodes, so these walks recurse within a fixed bound. */
static void free_subtree(vkc_core *core, vkc_xmp_tree_node *n)
{
    // Children are freed before their parent; NULL holes are skipped.
    for (int i = 0; i < n->nchildren; i++)
        if (n->children[i] != NULL) free_subtree(core, n->children[i]);
    free_node_only(core, n);
}

static void mark_dying(vkc_xmp_tree_node *n)
{
    // The whole subtree is marked, so purge_aliases can recognise any pointer into it.
    n->dying = 1;
    for (int i = 0; i < n->nchildren; i++)
        if (n->children[i] != NULL) mark_dying(n->children[i]);
}

static void purge_aliases(vkc_xmp_tree_node *n)
{
    if (n == NULL) return;
    // Alias entries that point at dying nodes are dropped in place, keeping the order of the rest.
    int k = 0;
    for (int i = 0; i < n->naliases; i++)
        if (!n->aliases[i]->dying) n->aliases[k++] = n->aliases[i];
    n->naliases = k;
    for (int i = 0; i < n->nchildren; i++)
        if (n->children[i] != NULL) purge_aliases(n->children[i]);
}

void vkc_xmp_release_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *node)
{
    if (node == NULL) return;
    // Without any alias in the packet, the subtree is freed without a walk over the trees.
    if (p->aliasrefs > 0) {
        /* Alias lists elsewhere must not keep pointers into the subtree. */
        mark_dying(node);
        // Both trees are purged unless the node being released is that tree's root.
        if (p->root != NULL && p->root != node) purge_aliases(p->root);
        if (p->parseroot != NULL && p->parseroot != node) purge_aliases(p->parseroot);
    }
    free_subtree(p->core, node);
}

/* Marks of inactive standards: whether a node must not be written under the
 * packet's current standard modes. */
int vkc_xmp_skip_nomatch_standard(vkc_xmp_packet *p, const vkc_xmp_tree_node *node)
{
    // Each flags2 mark hides the node unless one of its mode bits is active, e.g. a node marked
    // 0x40 is hidden unless 0x100 or 0x200 is set.
    uint32_t m = p->standardmodes, f2 = node->flags2;
    if ((m & 0x300) == 0 && (f2 & 0x40)) return 1;
    if ((m & 0x1000) == 0 && (f2 & 0x800)) return 1;
    if ((m & 0x10000) == 0 && (f2 & 0x2000)) return 1;
    if ((m & 0x10) == 0 && (f2 & 0x20000)) return 1;
    if ((m & 0x100000) == 0 && (f2 & 0x8000)) return 1;
    if ((m & 0xF) == 0 && (f2 & 0x200)) return 1;
    return 0;
}

// True when no 0xF0 bit is set, or when 0x1000 is set.
static int no_list_or_array(uint32_t f) { return (f & 0xF0) == 0 || (f & 0x1000) != 0; }

__attribute__((noinline)) static void fill_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *n, vkc_xmp_tree_node *parent,
                           vkc_xmp_tree_node *description, const int64_t *offsets, const char *qname,
                           const char *key, const char *localname, const char *value, uint32_t flags,
                           uint32_t flags2, int depth)
{
    vkc_core *core = p->core;
    // The node takes the packet's current origin, so callers such as add_value_work set p->origin
    // first.
    n->origin = p->origin;
    n->parent = parent;
    // -1 until vkc_xmp_tree_node_add_child gives the node its slot.
    n->slot = -1;
    // A node with flags bit 0x10000000 is its own description; any other node takes the one passed
    // in.
    n->description = (flags & 0x10000000) ? n : description;
    n->depth = depth;
    // Without offsets, all three are -1, which vkc_xmp_replace_tree_node reads as unknown.
    for (int i = 0; i < 3; i++) n->offsets[i] = offsets ? offsets[i] : -1;
    n->localname = xdup(core, localname);
    n->key = xdup(core, key);
    vkc_xmp_tree_node *d = n->description;
    // A description's localname holds its namespace URI, as the xmpMM description made in
    // vkc__xmp_create_packet shows.
    const char *duri = d ? d->localname : NULL;
    // Without a qname, the expanded name is built from the description's URI and the local name,
    // and the URI is marked in use for plain properties.
    if (qname == NULL) {
        if (d != NULL && localname != NULL && duri != NULL) {
            n->qname = make_expanded(core, duri, strlen(duri), localname);
            if (!(flags & 0x10000006) && no_list_or_array(flags)) vkc_xmp_set_schema_in_use(p, duri);
        }
    } else if (!eq_ci(qname, "rdf:Description") && !(flags & 0x10000006) && no_list_or_array(flags) &&
               duri != NULL && strncmp(qname, duri, strlen(duri)) != 0) {
        // A qname outside the description's namespace has its URI marked in use, and
        // vkc_xmp_fix_pdfa_schema_name is called only for its check; its result is not used.
        xname x = xsplit(qname);
        if (x.has) {
            const char *pf = vkc_xmp_reg_prefix_n(p, x.uri, x.urilen, NULL);
            vkc_xmp_fix_pdfa_schema_name(p, pf, NULL);
            set_in_use_n(p, x.uri, x.urilen);
        }
        // The first document-information row with the same XMP name, and the same URI when the
        // qname has one, adds its flags to the node.
        for (int i = 0; i < XMP_DOCINFO_ROWS; i++) {
            const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
            if (!byte_eq(r->xmpname, x.local)) continue;
            if (x.has && !(strlen(r->uri) == x.urilen && memcmp(r->uri, x.uri, x.urilen) == 0)) continue;
            flags |= r->flags;
            flags2 |= r->flags2;
            break;
        }
        n->qname = xdup(core, qname);
    } else {
        xname x = xsplit(qname);
        // Names in the description's own namespace are marked in use only below depth 3, i.e. not
        // for the root, xmpmeta and RDF levels.
        if (depth > 3 && x.has && !(flags & (0x10000000 | 0x4 | 0x2)) && no_list_or_array(flags)) {
            const char *pf = vkc_xmp_reg_prefix_n(p, x.uri, x.urilen, NULL);
            vkc_xmp_fix_pdfa_schema_name(p, pf, NULL);
            set_in_use_n(p, x.uri, x.urilen);
        }
        n->qname = xdup(core, qname);
    }
    n->flags = flags;
    n->flags2 = flags2;
    // An empty value stores nothing.
    if (!str_empty(value)) {
        if (flags & 0x100) {
            // Date values (0x100) are converted to ISO 8601, and a date node with any of the bits
            // 0x1070 gets no value here.
            if (!(flags & 0x1070)) {
                char *conv = NULL;
                vkc_xmp_convert_date(core, &conv, value, 0);
                n->value = conv;
                n->valuelen = conv ? strlen(conv) : 0;
            }
        } else {
            n->value = xdup(core, value);
            n->valuelen = strlen(value);
        }
    }
    // The node is linked into its parent last, so a raise before this leaves no pointer to the
    // node that vkc_xmp_create_tree_node frees.
    if (parent != NULL) vkc_xmp_tree_node_add_child(p, parent, n);
    // The hidden mark reflects the standard modes at creation time.
    if (vkc_xmp_skip_nomatch_standard(p, n)) n->flags2 |= 0x40000000;
}

vkc_xmp_tree_node *vkc_xmp_create_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *parent,
                                            vkc_xmp_tree_node *description,
                                            const int64_t *offsets, const char *qname,
                                            const char *key, const char *localname,
                                            const char *value, vkc_xmp_types types)
{
    vkc_core *core = p->core;
    uint32_t flags = VKC_XMP_FLAGS(types);
    int volatile depth;
    // The root has depth 0, xmpmeta under the root 2, RDF under the root 3, a processing
    // instruction its parent's depth, any other node one more; in vkc__xmp_create_packet, rdf:RDF
    // sits under xmpmeta and so gets 2 + 1 = 3.
    if (parent == NULL)
        depth = 0;
    else if (key != NULL && eq_ci(key, "xmpmeta") && byte_eq(parent->key, "root"))
        depth = 2;
    else if (key != NULL && byte_eq(key, "RDF") && byte_eq(parent->key, "root"))
        depth = 3;
    else
        depth = parent->depth + ((flags & 0x4) ? 0 : 1);
    /* Nesting beyond what any XMP needs is refused, which also bounds every
     * recursive walk over a tree. */
    if (depth > VKC_XMP_MAX_DEPTH + 32) vkc_error(core, 1760, NULL, NULL, NULL, NULL);

    vkc_xmp_tree_node *volatile node =
        (vkc_xmp_tree_node *)vkc_calloc(core, sizeof(vkc_xmp_tree_node), "zorv_vkc_xmp_create_tree_node");
    VKC_TRY(core)
    {
        fill_tree_node(p, node, parent, description, offsets, qname, key, localname, value, flags,
                       VKC_XMP_FLAGS2(types), depth);
    }
    // The node has no children yet, so freeing it alone is enough.
    if (VKC_CATCH(core)) {
        free_node_only(core, node);
        vkc_rethrow(core);
    }
    return node;
}

/* The slot of a child in its parent's children, -1 when it is not one. */
static int child_index(const vkc_xmp_tree_node *parent, const vkc_xmp_tree_node *child)
{
    if (parent == NULL || child == NULL) return -1;
    // The slot cached in the child is trusted only when the parent's array really holds the child
    // there.
    int i = child->slot;
    return i >= 0 && i < parent->nchildren && parent->children[i] == child ? i : -1;
}

/* Detaches a child from its parent, leaving a NULL slot; 1 when found. */
static int detach_child(vkc_xmp_tree_node *parent, vkc_xmp_tree_node *child)
{
    int i = child_index(parent, child);
    if (i < 0) return 0;
    if (parent->index != NULL) ix_unlink(parent->index, child);
    // The slot becomes a NULL hole, so other children keep their slots and the index chains stay
    // in order.
    parent->children[i] = NULL;
    child->slot = -1;
    return 1;
}

void vkc_xmp_set_uuid(vkc_core *core, vkc_xmp_tree_node *node)
{
    char date[VKC_PDFDATE_SIZE];
    date[0] = 0;
    // The namespace URI held in localname, the time and, without kqzrun, random bytes go into the
    // MD5; with kqzrun, the same input and time give the same identifier.
    vkc_get_timestr(core, date, core->kqzrun);
    MD5_CTX ctx;
    unsigned char d[16];
    MD5_Init(&ctx);
    if (node->localname) MD5_Update(&ctx, node->localname, strlen(node->localname));
    MD5_Update(&ctx, date, strlen(date));
    if (!core->kqzrun) {
        /* The time has a resolution of one second: random bytes keep the
         * identifiers of documents made in the same second apart. */
        unsigned char r[16];
        vkc_gen_rand(core, r, sizeof r);
        MD5_Update(&ctx, r, sizeof r);
    }
    MD5_Final(d, &ctx);
    char buf[48];
    int k = snprintf(buf, sizeof buf, "uuid:");
    // Thirty-two hexadecimal digits after "uuid:", with hyphens after bytes 4, 6, 8 and 10, giving
    // groups of 8-4-4-4-12 and 41 characters in all.
    for (int i = 0; i < 16; i++) {
        k += snprintf(buf + k, sizeof buf - (size_t)k, "%02X", d[i]);
        if (i == 3 || i == 5 || i == 7 || i == 9) buf[k++] = '-';
    }
    buf[k] = 0;
    char *v = xdupn(core, buf, (size_t)k);
    xfree(core, node->value);
    node->value = v;
    node->valuelen = (size_t)k;
    node->valuecap = 0;
}

/* ===================================================================== */
/* Packets                                                                 */
/* ===================================================================== */

static void free_ext_schema(vkc_core *core, vkc_xmp_ext_schema *s)
{
    // Frees the strings and arrays of one extension schema, not the record itself, which lives in
    // the packet's array.
    xfree(core, s->uri);
    xfree(core, s->prefix);
    xfree(core, s->schema);
    for (int i = 0; i < s->nproperties; i++) {
        vkc_xmp_ext_property *q = &s->properties[i];
        xfree(core, q->category);
        xfree(core, q->description);
        xfree(core, q->name);
        xfree(core, q->valuetype);
    }
    xfree(core, s->properties);
    for (int i = 0; i < s->nvaluetypes; i++) {
        vkc_xmp_ext_valuetype *t = &s->valuetypes[i];
        xfree(core, t->description);
        xfree(core, t->uri);
        xfree(core, t->prefix);
        xfree(core, t->type);
        for (int j = 0; j < t->nfields; j++) {
            xfree(core, t->fields[j].description);
            xfree(core, t->fields[j].name);
            xfree(core, t->fields[j].valuetype);
        }
        xfree(core, t->fields);
    }
    xfree(core, s->valuetypes);
}

void vkc_xmp_delete_packet(vkc_xmp_packet *p)
{
    if (p == NULL) return;
    vkc_core *core = p->core;
    // The parser's state goes first, then the tree and every record the packet owns.
    vkc_expat_cleanup_parser(p);
    // The whole tree is freed at once, so no alias list needs purging.
    p->aliasrefs = 0;
    if (p->root != NULL) free_subtree(core, p->root);
    p->root = NULL;
    for (int i = 0; i < VKC_XMP_NSCHEMAS; i++) xfree(core, p->slots[i].prefixes);
    vkc_xmp_clear_schemas_uri(p);
    for (int i = 0; i < p->ninuse; i++) xfree(core, p->inuse[i]);
    xfree(core, p->inuse);
    for (int i = 0; i < p->ncustomschemas; i++) {
        xfree(core, p->customschemas[i].prefix);
        xfree(core, p->customschemas[i].uri);
    }
    xfree(core, p->customschemas);
    for (int i = 0; i < p->nextschemas; i++) free_ext_schema(core, &p->extschemas[i]);
    xfree(core, p->extschemas);
    xfree(core, p->pdfatext);
    // The byte strings may be NULL when creation failed partway, since calloc zeroed the record.
    if (p->text) vkc_bs_delete(p->text);
    if (p->scratchuri) vkc_bs_delete(p->scratchuri);
    if (p->scratchlocal) vkc_bs_delete(p->scratchlocal);
    vkc_free(core, p);
}

vkc_xmp_packet *vkc__xmp_create_packet(vkc_core *core, int mode, int pdfalevel, int validation,
                                       int customvalidation, int escapetext, int makeids)
{
    // The record is zeroed, so vkc_xmp_delete_packet can free a packet whose creation raised
    // partway.
    vkc_xmp_packet *volatile pv =
        (vkc_xmp_packet *)vkc_calloc(core, sizeof(vkc_xmp_packet), "zorv_vkc_xmp_create_packet");
    VKC_TRY(core)
    {
        vkc_xmp_packet *p = pv;
        p->core = core;
        p->mode = mode;
        p->pdfalevel = pdfalevel;
        p->validation = validation;
        p->customvalidation = customvalidation;
        p->escapetext = escapetext;
        p->repairmode = 1;
        p->origin = 1;
        p->rdfvaluestate = -1;
        p->lastdepth = 0;
        for (int i = 0; i < 3; i++) p->curoffsets[i] = -1;
        // "PDF/A-2" for levels 2 and 3, "PDF/A-1" otherwise.
        p->pdfatext = xdup(core, (pdfalevel == 2 || pdfalevel == 3) ? "PDF/A-2" : "PDF/A-1");
        p->scratchuri = vkc_bs_new(core);
        p->scratchlocal = vkc_bs_new(core);
        p->text = vkc_bs_new(core);
        for (int i = 0; i < VKC_XMP_NSCHEMAS; i++) {
            const vkc_xmp_standard_schema *row = &vkc_xmp_standard_schemas[i];
            p->slots[i].row = row;
            // Three rows get a second prefix in their list, e.g. the "xmp" slot starts as "xmp
            // xap".
            const char *alias = strcmp(row->prefix, "xmp") == 0       ? " xap"
                                : strcmp(row->prefix, "xmpMM") == 0     ? " xapMM"
                                : strcmp(row->prefix, "xmpRights") == 0 ? " xapRights"
                                                                        : "";
            size_t a = strlen(row->prefix), b = strlen(alias);
            // Room for the prefix, the alias text with its blank, and the NUL.
            char *l = (char *)vkc_malloc(core, a + b + 1, "zorv_vkc_xmp_create_packet");
            memcpy(l, row->prefix, a);
            memcpy(l + a, alias, b + 1);
            p->slots[i].prefixes = l;
        }
        // Every packet starts as root, x:xmpmeta and rdf:RDF at depths 0, 2 and 3.
        p->root = vkc_xmp_create_tree_node(p, NULL, NULL, NULL, "root", "root", "root", "root",
                                           VKC_XMP_TYPES(0x40000000, 1));
        vkc_xmp_tree_node *meta = vkc_xmp_create_tree_node(p, p->root, NULL, NULL, "x:xmpmeta", "xmpmeta",
                                                           "xmpmeta", NULL, VKC_XMP_TYPES(0x20000000, 1));
        vkc_xmp_tree_node_add_attribute(p, meta, "xmlns:x", VKC_XMP_NS_META);
        p->rdfnode = vkc_xmp_create_tree_node(p, meta, NULL, NULL, "rdf:RDF", "RDF", "RDF", NULL,
                                              VKC_XMP_TYPES(0x20000000, 1));
        vkc_xmp_tree_node_add_attribute(p, p->rdfnode, "xmlns:rdf", VKC_XMP_NS_RDF);
        // The xml prefix is registered for every packet.
        vkc_xmp_set_schemas_uri(p, "xml", VKC_XMP_NS_XML);
        // Identifiers are made only when requested and in output mode; that also enables the date
        // updates in vkc_xmp_stop_packet.
        p->idsmade = makeids && in_output_mode(p);
        if (p->idsmade) {
            vkc_xmp_set_schemas_uri(p, "xmpMM", NS_XMPMM);
            vkc_xmp_tree_node *d =
                vkc_xmp_create_tree_node(p, p->rdfnode, NULL, NULL, "rdf:Description", "xmpMM", NS_XMPMM,
                                         NS_XMPMM, VKC_XMP_TYPES(0x10000000, 1));
            vkc_xmp_tree_node_add_attribute(p, d, "about", "");
            vkc_xmp_tree_node_add_attribute(p, d, "xmlns:xmpMM", NS_XMPMM);
            static const char *const ids[2] = {"InstanceID", "DocumentID"};
            for (int i = 0; i < 2; i++) {
                const vkc_xmp_docinfo_property *r = vkc_xmp_docinfo_row_by_key(ids[i], "xmpMM");
                // Without a qname, each identifier gets its expanded name from the xmpMM
                // description, then a new uuid value.
                vkc_xmp_tree_node *n = vkc_xmp_create_tree_node(p, d, d, NULL, NULL, r->key, r->xmpname, NULL,
                                                                VKC_XMP_TYPES(r->flags, r->flags2));
                vkc_xmp_set_uuid(core, n);
            }
        }
    }
    if (VKC_CATCH(core)) {
        vkc_xmp_delete_packet(pv);
        vkc_rethrow(core);
    }
    return pv;
}

vkc_xmp_packet *vkc_xmp_create_packet(vkc_core *core, int mode, int pdfalevel, int validation,
                                      int customvalidation, int escapetext)
{
    // Identical to vkc_xmp_create_empty_packet except that makeids is 1 here.
    return vkc__xmp_create_packet(core, mode, pdfalevel, validation, customvalidation, escapetext, 1);
}

vkc_xmp_packet *vkc_xmp_create_empty_packet(vkc_core *core, int mode, int pdfalevel, int validation,
                                            int customvalidation, int escapetext)
{
    return vkc__xmp_create_packet(core, mode, pdfalevel, validation, customvalidation, escapetext, 0);
}

void vkc_xmp_set_validation(vkc_xmp_packet *p, int mode, int pdfalevel, int validation,
                            int customvalidation)
{
    p->mode = mode;
    p->pdfalevel = pdfalevel;
    p->validation = validation;
    p->customvalidation = customvalidation;
}

void vkc_xmp_set_repare_mode(vkc_xmp_packet *p, int value) { p->repairmode = value; }

/* ===================================================================== */
/* Standard properties of a packet's schemas                               */
/* ===================================================================== */

void vkc_xmp_find_standard_property(vkc_xmp_packet *p, const char *localname, const char *prefix,
                                    vkc_xmp_types *types)
{
    if (prefix == NULL || localname == NULL) return;
    // Only the part of the prefix before a colon is used to find the slot.
    size_t n = strcspn(prefix, ":");
    int s = find_slot_n(p, prefix, n);
    if (s < 0) return;
    const vkc_xmp_property *e = p->slots[s].row->properties;
    if (e == NULL) return;
    // rf2 starts at 1, so a match with flags2 0 still builds types.
    uint32_t rf = 0, rf2 = 1;
    for (; e->name[0] != 0; e++) {
        const char *c = strchr(e->name, ':');
        const char *local = c ? c + 1 : e->name;
        if (strcmp(local, localname) != 0) continue;
        // The first entry that covers the packet's level in output validation gives the types at
        // once.
        if (level_covered(p, e->levels) && p->customvalidation && in_output_mode(p)) {
            *types = VKC_XMP_TYPES(e->flags, e->flags2);
            return;
        }
        // Otherwise all entries of the name with levels from the packet's PDF/A level up are
        // combined.
        if (e->levels >= p->pdfalevel) {
            rf |= e->flags;
            rf2 |= e->flags2;
        }
    }
    // When nothing matched, *types keeps what the caller put there.
    if (rf != 0) *types = VKC_XMP_TYPES(rf, rf2);
}


/* ===================================================================== */
/* Queries                                                                 */
/* ===================================================================== */

static vkc_xmp_tree_node *find_schema_rec(vkc_xmp_tree_node *node, const char *uri, int *index)
{
    // Depth first in slot order, skipping holes and removed nodes; the first description that
    // carries the URI wins.
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || is_removed(c)) continue;
        if (is_description(c)) {
            // A description's own namespace reports index -1.
            if (sem(c->localname, uri)) {
                *index = -1;
                return c;
            }
            // For a further namespace of the description, the index of its last matching schema
            // entry is reported.
            int last = -1;
            for (int k = 0; k < c->nschemas; k++)
                if (sem(c->schemas[k].uri, uri)) last = k;
            if (last >= 0) {
                *index = last;
                return c;
            }
        }
        // Descriptions that do not carry the URI are searched below too.
        vkc_xmp_tree_node *r = find_schema_rec(c, uri, index);
        if (r != NULL) return r;
    }
    return NULL;
}

vkc_xmp_tree_node *vkc_xmp_find_schema_node_by_URI(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                                   const char *uri, int *index)
{
    int dummy;
    if (index == NULL) index = &dummy;
    *index = -1;
    if (start == NULL) start = p->root;
    if (start == NULL || uri == NULL) return NULL;
    return find_schema_rec(start, uri, index);
}

static int description_has_prefix(const vkc_xmp_tree_node *d, const char *wanted)
{
    if (d == NULL) return 0;
    if (sem(d->key, wanted)) return 1;
    for (int k = 0; k < d->nschemas; k++)
        if (sem(d->schemas[k].prefix, wanted)) return 1;
    return 0;
}

static vkc_xmp_tree_node *uniq_search(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *local,
                                      const char *wanted)
{
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || is_removed(c)) continue;
        // A child qualifies when its description carries the wanted prefix, its local name matches
        // and its URI's registered prefix is the wanted one.
        if (description_has_prefix(c->description, wanted)) {
            if (sem(c->localname, local)) {
                xname x = xsplit(c->qname);
                int found;
                const char *pf = vkc_xmp_reg_prefix_n(p, x.uri, x.urilen, &found);
                // An unregistered URI matches only an empty wanted prefix; a binding with a NULL
                // prefix matches any.
                if (!found ? str_empty(wanted) : (pf == NULL || sem(pf, wanted))) return c;
                // A child with the right local name but another prefix is not searched below.
                continue;
            }
        }
        vkc_xmp_tree_node *r = uniq_search(p, c, local, wanted);
        if (r != NULL) return r;
    }
    return NULL;
}

static vkc_xmp_tree_node *uniq_in_schemas(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *localname,
                                          const char *uri)
{
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || is_removed(c)) continue;
        if (is_description(c)) {
            const char *wanted = NULL;
            int hit = 0;
            // Each description of the URI is searched with the prefix it holds the namespace
            // under; the first hit among them wins.
            if (sem(c->localname, uri)) {
                wanted = c->key;
                hit = 1;
            } else {
                for (int k = 0; k < c->nschemas; k++)
                    if (sem(c->schemas[k].uri, uri)) {
                        wanted = c->schemas[k].prefix;
                        hit = 1;
                    }
            }
            if (hit) {
                vkc_xmp_tree_node *r = uniq_search(p, c, localname, wanted ? wanted : "");
                if (r != NULL) return r;
                continue;
            }
        }
        vkc_xmp_tree_node *r = uniq_in_schemas(p, c, localname, uri);
        if (r != NULL) return r;
    }
    return NULL;
}

vkc_xmp_tree_node *vkc_xmp_get_uniq_node(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                         const char *localname, const char *uri)
{
    if (p == NULL || localname == NULL || uri == NULL) return NULL;
    if (start == NULL) start = p->root;
    if (start == NULL) return NULL;
    const char *wanted;
    vkc_xmp_tree_node *from;
    int own = -2;
    // A description that holds the URI itself is searched under that prefix, its own namespace
    // before further ones.
    if (is_description(start)) {
        if (sem(start->localname, uri)) own = -1;
        for (int k = 0; own == -2 && k < start->nschemas; k++)
            if (sem(start->schemas[k].uri, uri)) own = k;
    }
    // Otherwise every description of the namespace below start is tried in turn.
    if (own != -2) {
        wanted = own >= 0 ? start->schemas[own].prefix : start->key;
        from = start;
    } else {
        /* every description of the namespace in turn: one may declare it
         * without holding the property */
        return uniq_in_schemas(p, start, localname, uri);
    }
    if (wanted == NULL) wanted = "";
    return uniq_search(p, from, localname, wanted);
}

/* Whether a child of a description is its property localname of the
 * schema registered under wanted (the test of uniq_search). */
static int own_property(vkc_xmp_packet *p, vkc_xmp_tree_node *c, const char *local, const char *wanted)
{
    // The same test that uniq_search applies to each child.
    if (c == NULL || is_removed(c) || !description_has_prefix(c->description, wanted) || !sem(c->localname, local))
        return 0;
    xname x = xsplit(c->qname);
    int found;
    const char *pf = vkc_xmp_reg_prefix_n(p, x.uri, x.urilen, &found);
    return !found ? str_empty(wanted) : (pf == NULL || sem(pf, wanted));
}

vkc_xmp_tree_node *vkc_xmp_earlier_property(vkc_xmp_packet *p, vkc_xmp_tree_node *desc, const char *local,
                                            const char *uri)
{
    if (p == NULL || desc == NULL || local == NULL || uri == NULL || !is_description(desc)) return NULL;
    /* the prefix the description holds the namespace under; a namespace it
     * does not hold has no property of its own here */
    const char *wanted = NULL;
    int own = -2;
    if (sem(desc->localname, uri)) own = -1;
    for (int k = 0; own == -2 && k < desc->nschemas; k++)
        if (sem(desc->schemas[k].uri, uri)) own = k;
    if (own == -2) return NULL;
    wanted = own >= 0 ? desc->schemas[own].prefix : desc->key;
    if (wanted == NULL) wanted = "";
    vkc_xmp_child_index *ix = ix_get(p, desc);
    // With an index, only the chain of the local name is walked; chains are in slot order, so the
    // first match is the first in the children array.
    if (ix != NULL) {
        for (int e = ix_first(ix, IX_LOCAL, local); e >= 0; e = ix->entries[e].next[IX_LOCAL])
            if (own_property(p, ix->entries[e].node, local, wanted)) return ix->entries[e].node;
        // Without an index, the children are walked in slot order.
        return NULL;
    }
    for (int i = 0; i < desc->nchildren; i++)
        if (own_property(p, desc->children[i], local, wanted)) return desc->children[i];
    return NULL;
}

const char *vkc_xmp_get_uniq_node_value(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                        const char *localname, const char *uri)
{
    vkc_xmp_tree_node *n = vkc_xmp_get_uniq_node(p, start, localname, uri);
    // An empty value counts as no value.
    if (n == NULL || n->valuelen == 0) return NULL;
    return n->value;
}

vkc_xmp_tree_node *vkc_xmp_find_node_by_entry(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                              const char *localname, const char *prefix)
{
    if (p == NULL || localname == NULL) return NULL;
    if (start == NULL) start = p->root;
    // A NULL prefix is searched as "".
    return start ? uniq_search(p, start, localname, prefix ? prefix : "") : NULL;
}

static vkc_xmp_tree_node *entry_search(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *key,
                                       const char *uri)
{
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || is_removed(c)) continue;
        // A candidate sits under a description, is not a container (0x70) and has the same key.
        if (c->description != NULL && !(c->flags & 0x70) && sem(c->key, key)) {
            xname x = xsplit(c->qname);
            // Its URI must equal the schema's, or, without a URI, the low byte of its flags must
            // exceed 15.
            if ((x.urilen > 0 && uri != NULL && sem_eq(x.uri, x.urilen, uri, strlen(uri), 1)) ||
                (x.urilen == 0 && (c->flags & 0xFF) > 15))
                return c;
        }
        vkc_xmp_tree_node *r = entry_search(p, c, key, uri);
        if (r != NULL) return r;
    }
    return NULL;
}

static vkc_xmp_tree_node *entry_node(vkc_xmp_packet *p, vkc_xmp_tree_node *start, const char *key,
                                     const char *prefix)
{
    if (p == NULL || key == NULL) return NULL;
    const vkc_xmp_docinfo_property *r = vkc_xmp_docinfo_row_by_key(key, prefix);
    // Rows with an empty XMP name have no node of their own.
    if (r == NULL || r->xmpname[0] == 0) return NULL;
    if (start == NULL) start = p->root;
    if (start == NULL) return NULL;
    // The URI comes from the row's prefix and may be NULL, which leaves only nodes without a URI.
    return entry_search(p, start, r->key, vkc_xmp_find_schema(p, r->prefix));
}

vkc_xmp_tree_node *vkc_xmp_find_node_by_key(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                            const char *key, const char *prefix)
{
    return entry_node(p, start, key, prefix);
}

const char *vkc_xmp_get_entry_value(vkc_xmp_packet *p, const char *key, const char *prefix)
{
    vkc_xmp_tree_node *n = entry_node(p, NULL, key, prefix);
    return n ? n->value : NULL;
}

void vkc_xmp_update_entry_type(vkc_xmp_packet *p, const char *key, const char *prefix, uint32_t clearbits,
                               uint32_t setbits)
{
    vkc_xmp_tree_node *n = entry_node(p, NULL, key, prefix);
    // Bits are cleared before they are set: flags 0x108 with clear 0x100 and set 0x10 give 0x18.
    if (n != NULL) n->flags = setbits | (n->flags & ~clearbits);
}

int vkc_xmp_get_offsets(vkc_xmp_packet *p, const char *localname, const char *uri, int64_t *textstart,
                        int64_t *elementend)
{
    vkc_xmp_tree_node *n = vkc_xmp_get_uniq_node(p, NULL, localname, uri);
    if (n == NULL) return 0;
    // The offsets are written even when the test below gives 0.
    if (textstart) *textstart = n->offsets[1];
    if (elementend) *elementend = n->offsets[2];
    // 1 only when both the text start and the element end are known.
    return n->offsets[1] >= 1 && n->offsets[2] > 0;
}

static void vkc_xmp_get_child_offset(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *local,
                                     const char *uri, vkc_xmp_offset_list *list)
{
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL) continue;
        // A matching node is recorded and not searched below; any other node is searched below.
        xname x = xsplit(c->qname);
        if (x.has && sem_eq(x.uri, x.urilen, uri, strlen(uri), 1) && sem(x.local, local) &&
            c->offsets[1] > 0 && c->offsets[2] > 0) {
            // The list is grown here and must be freed with vkc_xmp_free_offset_list.
            grow_array(p->core, (void **)&list->items, &list->capacity, list->count, sizeof(vkc_xmp_offsets), 4,
                       "zorv_vkc_xmp_get_child_offset");
            vkc_xmp_offsets *o = &list->items[list->count++];
            o->start = c->offsets[0];
            o->text = c->offsets[1];
            o->end = c->offsets[2];
        } else {
            vkc_xmp_get_child_offset(p, c, local, uri, list);
        }
    }
}

int vkc_xmp_get_offsets_ex(vkc_xmp_packet *p, const char *localname, const char *uri,
                           vkc_xmp_offset_list *list)
{
    if (p == NULL || localname == NULL || uri == NULL || list == NULL) return 0;
    // Only the first description that carries the URI is searched.
    vkc_xmp_tree_node *s = vkc_xmp_find_schema_node_by_URI(p, NULL, uri, NULL);
    if (s == NULL) return 0;
    vkc_xmp_get_child_offset(p, s, localname, uri, list);
    return list->count > 0;
}

void vkc_xmp_free_offset_list(vkc_core *core, vkc_xmp_offset_list *list)
{
    if (list == NULL) return;
    xfree(core, list->items);
    list->items = NULL;
    list->count = list->capacity = 0;
}

/* ===================================================================== */
/* Single-value updates                                                    */
/* ===================================================================== */

/* Whether a byte may appear in a custom document-information key that is
 * used as an XMP name as it is. */
static int key_char_ok(int c)
{
    if (c >= 'A' && c <= 'Z') return 1;
    if (c >= 'a' && c <= 'z') return 1;
    if (c >= '0' && c <= '9') return 1;
    // Printable ASCII is allowed except the double quote, ampersand, apostrophe and angle
    // brackets; blanks, controls and bytes from 0x7F up are not.
    if (c > 0x20 && c < 0x7F) return c != '"' && c != '&' && c != '\'' && c != '<' && c != '>';
    return 0;
}

void vkc_xmp_check_key(vkc_core *core, const char *key, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        int c = (unsigned char)key[i];
        // Error 1764 reports the first byte that fails, with the whole key.
        if (!key_char_ok(c)) {
            char ch[2] = {(char)c, 0};
            vkc_error(core, 1764, ch, key, NULL, NULL);
        }
    }
}

/* Adds the attribute xmlns:prefix (xmlns without prefix) with the URI. */
__attribute__((noinline)) void vkc_xmp_add_xmlns_attribute(vkc_xmp_packet *p, vkc_xmp_tree_node *node,
                                                            const char *prefix, const char *uri)
{
    vkc_core *core = p->core;
    if (str_empty(prefix)) {
        vkc_xmp_tree_node_add_attribute(p, node, "xmlns", uri);
        return;
    }
    size_t n = strlen(prefix);
    // Room for "xmlns:", the prefix and the NUL.
    char *volatile an = (char *)vkc_malloc(core, n + 7, "zorv_vkc_xmp_add_xmlns_attribute");
    memcpy(an, "xmlns:", 6);
    memcpy(an + 6, prefix, n + 1);
    VKC_TRY(core) { vkc_xmp_tree_node_add_attribute(p, node, an, uri); }
    if (VKC_CATCH(core)) {
        vkc_free(core, an);
        vkc_rethrow(core);
    }
    vkc_free(core, an);
}

static void add_attribute_n(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *name, size_t nn,
                            const char *value, size_t vn)
{
    vkc_core *core = p->core;
    // Both ranges are copied into NUL-terminated strings before the attribute is added, and both
    // copies are freed on every path.
    char *volatile nm = xdupn(core, name, nn);
    char *volatile val = NULL;
    VKC_TRY(core)
    {
        val = xdupn(core, value, vn);
        vkc_xmp_tree_node_add_attribute(p, node, nm, val);
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, nm);
        xfree(core, val);
        vkc_rethrow(core);
    }
    vkc_free(core, nm);
    xfree(core, val);
}

/* Attributes text of name="value" pairs separated by blanks. */
static void add_attributes_text(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *text)
{
    const char *s = text;
    // For text such as xml:lang="x-default", the name is "xml:lang" and the value "x-default".
    while (s && *s) {
        while (*s == ' ') s++;
        const char *eq = strchr(s, '=');
        if (eq == NULL) break;
        const char *vstart;
        // A missing quote makes the value start right after the equals sign and run to the next
        // quote or the end.
        const char *q = strchr(eq, '"');
        vstart = q ? q + 1 : eq + 1;
        const char *vend = strchr(vstart, '"');
        if (vend == NULL) vend = vstart + strlen(vstart);
        add_attribute_n(p, node, s, (size_t)(eq - s), vstart, (size_t)(vend - vstart));
        // The next pair starts after the first blank following the value's start, so values must
        // not contain blanks.
        const char *b = strchr(vstart, ' ');
        if (b == NULL) break;
        s = b + 1;
    }
}

/* Builds the temporary tree of one value under temproot and merges it;
 * the caller releases the tree. */
__attribute__((noinline)) static void add_value_work(vkc_xmp_packet *p, vkc_xmp_tree_node **temproot,
                                                     vkc_bs *esc, uint32_t origin, const char *prefix,
                                                     const char *name, const char *rawvalue,
                                                     const char *attributes, uint32_t extra, int savedstate)
{
    vkc_core *core = p->core;
    // Every node built here takes this origin.
    p->origin = origin;
    /* values are stored as XML text: escaped here, once */
    const char *value = NULL;
    // The escaped value lives in esc, so it stays valid until the caller deletes esc after the
    // merge.
    if (rawvalue != NULL) {
        vkc_xml_validate_text(esc, rawvalue, strlen(rawvalue), VKC_XML_ESC_CTRL | VKC_XML_ESC_LINEENDS);
        value = vkc_bs_get_cptr(esc);
    }
    vkc_xmp_types types = VKC_XMP_TYPES(8, 1);
    const char *xmpname = name;
    const vkc_xmp_docinfo_property *row = NULL;
    // Rows are matched by key and prefix; the row at XMP_DOCINFO_ROWS ends the table.
    for (int i = 0; i <= XMP_DOCINFO_ROWS; i++) {
        const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
        if (i == XMP_DOCINFO_ROWS) {
            /* the end row answers an empty or blank name */
            if (vkc_xmp_compare_semantic(name, "", 1)) row = r;
            break;
        }
        if (sem(r->key, name) && sem(r->prefix, prefix)) {
            row = r;
            break;
        }
    }
    if (row == NULL) {
        /* a property named by its XMP name gets the type and key of its
         * row as well, so that it merges like the entry it is */
        for (int i = 0; i < XMP_DOCINFO_ROWS && row == NULL; i++) {
            const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
            if (byte_eq(r->xmpname, name) && sem(r->prefix, prefix)) row = r;
        }
        // A property given by its XMP name is renamed to the row's key.
        if (row != NULL) name = row->key;
    }
    // A row with an XMP name gives its own types and name; a row without one leaves name as the
    // element name after a check of its bytes.
    if (row != NULL && row->xmpname[0] != 0) {
        types = VKC_XMP_TYPES(row->flags, row->flags2);
        xmpname = row->xmpname;
    } else if (row != NULL) {
        vkc_xmp_check_key(core, name, strlen(name));
        types = VKC_XMP_TYPES(8 | extra, 1);
    } else {
        // No row: the types come from the standard property tables, with 8 when they name none.
        vkc_xmp_types t = VKC_XMP_TYPES(1, 1);
        vkc_xmp_find_standard_property(p, name, prefix, &t);
        if (VKC_XMP_FLAGS(t) == 1) t = VKC_XMP_TYPES(8, 1);
        types = t | extra;
    }
    /* nothing to add: not allowed in PDF/A, or no name an element can have */
    if (p->customvalidation && !(VKC_XMP_FLAGS2(types) & 0x2)) return;
    if (str_empty(xmpname)) return;
    // The caller has already checked that the prefix resolves; "" covers a prefix that does not.
    const char *uri = vkc_xmp_find_schema(p, prefix);
    if (uri == NULL) uri = "";
    *temproot = vkc_xmp_create_tree_node(p, NULL, NULL, NULL, "root", "root", "root", "root",
                                         VKC_XMP_TYPES(0x40000000, 1));
    // The temporary tree is root, description and property, built like the packet's own.
    vkc_xmp_tree_node *d = vkc_xmp_create_tree_node(p, *temproot, NULL, NULL, "rdf:Description", prefix, uri, uri,
                                                    VKC_XMP_TYPES(0x10000000, 1));
    // The temporary root lacks the xmpmeta and RDF levels, so the description is set to the depth
    // descriptions have under rdf:RDF, and the property under it gets depth 5.
    d->depth = 4;
    vkc_xmp_tree_node_add_attribute(p, d, "about", "");
    vkc_xmp_add_xmlns_attribute(p, d, prefix, uri);
    // The prefix is registered so that the names of the merged nodes can be written.
    vkc_xmp_set_schemas_uri(p, prefix, uri);
    uint32_t f = VKC_XMP_FLAGS(types);
    /* without a name of its own the property's expanded name is made from
     * the description's namespace and the local name */
    vkc_xmp_tree_node *prop =
        vkc_xmp_create_tree_node(p, d, d, NULL, NULL, name, xmpname, (f & 0x70) ? NULL : value, types);
    // holder is the node that takes the value and the attributes: the property itself, or its
    // rdf:li item for a container.
    vkc_xmp_tree_node *holder = prop;
    if (f & 0x70) {
        // The container is rdf:Alt for 0x40, rdf:Seq for 0x10 and rdf:Bag otherwise.
        const char *cn = (f & 0x40) ? "rdf:Alt" : (f & 0x10) ? "rdf:Seq" : "rdf:Bag";
        // The container takes the property's flags without 0x1000.
        uint32_t cf = (f & ~0x1000u);
        vkc_xmp_tree_node *c =
            vkc_xmp_create_tree_node(p, prop, d, NULL, cn, name, xmpname, NULL, VKC_XMP_TYPES(cf, 1));
        holder = vkc_xmp_create_tree_node(p, c, d, NULL, "rdf:li", name, xmpname, NULL, VKC_XMP_TYPES(0x80, 1));
        if (value != NULL) vkc_xmp_set_node_value(p, holder, value, strlen(value));
        // Language alternatives (0x800) get an x-default language unless attributes are given.
        if (attributes == NULL && (f & 0x800)) vkc_xmp_tree_node_add_attribute(p, holder, "xml:lang", "x-default");
    }
    if (attributes != NULL) add_attributes_text(p, holder, attributes);
    // The temporary tree is merged into the packet and duplicate descriptions are joined
    // afterwards.
    p->mergestate = 1;
    vkc_xmp_merge_trees(p, p->root, *temproot);
    vkc_xmp_merge_tree_inside(p, p->root);
    // The merge state is put back even when this call is nested.
    p->mergestate = savedstate;
}

void vkc_xmp_add_value_to_packet(vkc_xmp_packet *p, uint32_t origin, const char *prefix, const char *name,
                                 const char *value, const char *attributes)
{
    vkc_core *core = p->core;
    if (name == NULL) return;
    // A NULL prefix stands for a custom key, which custom validation does not allow.
    if (prefix == NULL && p->customvalidation) return;
    /* pdfx is the schema of custom document-information keys, also when
     * named; another prefix without namespace has nothing to hold it */
    if (prefix == NULL || strcmp(prefix, "pdfx") == 0) vkc_xmp_add_schema(p, "pdfx", VKC_XMP_NS_PDFX);
    // A named prefix that resolves to no namespace adds nothing.
    if (prefix != NULL && vkc_xmp_find_schema(p, prefix) == NULL) return;
    vkc_xmp_tree_node *temproot = NULL;
    int savedstate = p->mergestate;
    // esc holds the escaped value, whose pointer add_value_work passes on through the merge.
    vkc_bs *esc = vkc_bs_new(core);
    VKC_TRY(core)
    {
        // Custom keys use pdfx and carry flag 0x400000, which makes vkc_xmp_merge_trees replace an
        // existing value of the same name.
        add_value_work(p, &temproot, esc, origin, prefix ? prefix : "pdfx", name, value, attributes,
                       prefix ? 0 : 0x400000, savedstate);
    }
    if (VKC_CATCH(core)) {
        // On failure the state is restored, and the temporary tree, possibly NULL, is released.
        p->mergestate = savedstate;
        vkc_bs_delete(esc);
        vkc_xmp_release_tree_node(p, temproot);
        vkc_rethrow(core);
    }
    vkc_bs_delete(esc);
    vkc_xmp_release_tree_node(p, temproot);
}

/* The flags-2 marks of the identification schemas of PDF/A, PDF/X, PDF/E,
 * PDF/VT, PDF/UA and PDF/VCR. */
#define XMP_F2_IDENTIFICATION_MARKS (0x40u | 0x200u | 0x800u | 0x2000u | 0x8000u | 0x20000u)

/* Removes the properties of one namespace from a description that holds
 * those of further namespaces as well; 1 when properties of other
 * namespaces remain in it. */
static int remove_namespace_properties(vkc_xmp_packet *p, vkc_xmp_tree_node *d, const char *uri)
{
    // Children in the namespace are detached and released; the holes stay.
    size_t un = strlen(uri);
    int others = 0;
    for (int i = 0; i < d->nchildren; i++) {
        vkc_xmp_tree_node *c = d->children[i];
        if (c == NULL) continue;
        xname x = xsplit(c->qname);
        if (x.has && sem_eq(x.uri, x.urilen, uri, un, 1)) {
            if (detach_child(d, c)) vkc_xmp_release_tree_node(p, c);
        } else if (!is_removed(c) && !(c->flags & 0x6)) {
            // Only children that are not removed and are not comments or processing instructions
            // count as remaining.
            others = 1;
        }
    }
    return others;
}

int vkc_xmp_remove_node_from_packet(vkc_xmp_packet *p, const char *uri, const char *localname)
{
    if (p == NULL || uri == NULL) return 0;
    // Without a local name, the first description of the namespace is removed.
    vkc_xmp_tree_node *n = localname ? vkc_xmp_get_uniq_node(p, NULL, localname, uri)
                                     : vkc_xmp_find_schema_node_by_URI(p, NULL, uri, NULL);
    if (n == NULL) return 0;
    /* A description may hold the properties of several namespaces (TeX
     * writes a single one for all): removing a namespace takes its own
     * properties and leaves those of the others, and the description goes
     * only when nothing else is left in it. */
    if (localname == NULL && is_description(n) && n->nschemas > 0 && remove_namespace_properties(p, n, uri)) {
        /* The description's identification marks came with its own
         * namespace: when that one is gone, they would hide the rest from
         * serialisation once the standard is switched off. */
        if (sem(n->localname, uri)) n->flags2 &= ~XMP_F2_IDENTIFICATION_MARKS;
        return 1;
    }
    // A node without a parent cannot be detached, so it is hidden with flags 1 instead.
    if (n->parent == NULL) {
        n->flags = 1;
        n->flags2 = 1;
        return 1;
    }
    // A property or a description with no other namespace is detached and freed with its subtree.
    if (detach_child(n->parent, n)) vkc_xmp_release_tree_node(p, n);
    return 1;
}

void vkc_xmp_switch_standard_mode(vkc_xmp_packet *p, uint32_t modes, int on, int inject)
{
    // Switching off clears just the given bits; switching on replaces the whole set.
    if (!on) {
        p->standardmodes &= ~modes;
        return;
    }
    p->standardmodes = modes;
    // Extension schemas are injected only when both bits of 0x300 are on.
    if ((modes & 0x300) != 0x300) return;
    // The four extension texts go with all of 0xF, 0x10, 0x10000 and 0x100000 in turn.
    int want[4] = {(modes & 0xF) == 0xF, (modes & 0x10) != 0, (modes & 0x10000) != 0, (modes & 0x100000) != 0};
    for (int i = 0; i < 4; i++) {
        // Each text is marked injected even when inject is 0, so a later call does not add it.
        if (!want[i] || p->injected[i]) continue;
        if (inject)
            vkc_xmp_add_xml_to_packet(p, p->origin, vkc_xmp_ext_texts[i], strlen(vkc_xmp_ext_texts[i]),
                                      "vkc_xmp_invoke_pdfa_extension_schema");
        p->injected[i] = 1;
    }
}

uint32_t vkc_xmp_get_active_standard_mode(vkc_xmp_packet *p) { return p->standardmodes; }

/* ===================================================================== */
/* Merging                                                                 */
/* ===================================================================== */

static int merge_nodes(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s);
static int merge_children(vkc_xmp_packet *p, vkc_xmp_tree_node *D, vkc_xmp_tree_node *S);

/* Results of the merge steps: the destination node itself was replaced
 * (released), so the caller must not touch it any more. */
#define MERGE_OK 0
#define MERGE_DEST_GONE 1

static void propagate_aliases(vkc_xmp_packet *p, vkc_xmp_tree_node *s)
{
    // In state 2 the aliases are not propagated again, which stops the merges below from recursing
    // through alias lists.
    if (p->mergestate == 2 || s->naliases == 0) return;
    int saved = p->mergestate;
    p->mergestate = 2;
    // s is merged into each node recorded as its alias.
    VKC_TRY(p->core)
    {
        for (int i = 0; i < s->naliases; i++) merge_nodes(p, s->aliases[i], s);
    }
    if (VKC_CATCH(p->core)) {
        p->mergestate = saved;
        vkc_rethrow(p->core);
    }
    p->mergestate = saved;
}

static int desc_attr_match(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s)
{
    // A value of d counts when it names a namespace in use; s matches when one of its attributes
    // has the same value.
    for (int i = 0; i < d->nattrs; i++) {
        const char *dv = d->attrs[i].value;
        if (str_empty(dv)) continue;
        int ok = vkc_xmp_is_schema_in_use(p, dv);
        if (!ok) {
            const char *an = d->attrs[i].name;
            if (an != NULL && strncmp(an, "xmlns:", 6) == 0) {
                const char *pf = an + 6;
                uint32_t m = 0;
                const char *canon = vkc_xmp_fix_pdfa_schema_name(p, pf, &m);
                ok = vkc_xmp_is_standard_prefix(canon) && vkc_xmp_is_schema_in_use(p, dv);
            }
        }
        if (!ok) continue;
        for (int k = 0; k < s->nattrs; k++)
            if (byte_eq(s->attrs[k].value, dv)) return 1;
    }
    return 0;
}

static void move_to_front(vkc_xmp_packet *p, vkc_xmp_tree_node *D, vkc_xmp_tree_node *c)
{
    int idx = child_index(D, c);
    if (idx < 0) return;
    // Comments (0x2) stay ahead: a comment moves only behind the comments at the front.
    int front = 0;
    if (c->flags & 0x2)
        while (front < idx && D->children[front] != NULL && (D->children[front]->flags & 0x2)) front++;
    // Children [A, B, C] with C moved give [C, A, B], with each slot updated.
    for (int i = idx; i > front; i--) {
        D->children[i] = D->children[i - 1];
        if (D->children[i] != NULL) D->children[i]->slot = i;
    }
    D->children[front] = c;
    c->slot = front;
    // Slots changed, so the chains are no longer in slot order and the index is dropped.
    ix_drop(p->core, D);
}

/* Whether every child of node that the merge looks at (not removed, no
 * comment or processing instruction) stands one level below it: children
 * take their parent's depth plus one, but for the nodes below the root. */
static int children_one_below(const vkc_xmp_tree_node *node)
{
    // Only the children of the root have depths other than their parent's plus one.
    return !byte_eq(node->key, "root");
}

static int is_property_elsewhere(const vkc_xmp_tree_node *c, const vkc_xmp_tree_node *D, const vkc_xmp_tree_node *s)
{
    // A match is a visible property that is not s, under a description other than D or s's parent,
    // with the same qname.
    return c != s && c->parent != D && c->parent != s->parent && c->parent != NULL && is_description(c->parent) &&
           !(c->flags2 & 0x40000000) && !(c->flags & 0x30000000) && sem(c->qname, s->qname);
}

/* A property of the same name as s under another description of the
 * packet tree (not the one s comes from). */
static vkc_xmp_tree_node *property_elsewhere(vkc_xmp_packet *p, vkc_xmp_tree_node *node, vkc_xmp_tree_node *D,
                                             vkc_xmp_tree_node *s)
{
    // When all children are at the depth of s, the qname chain of the index stands in for the
    // walk.
    if (node->depth + 1 == s->depth && children_one_below(node)) {
        /* the children are at the depth of s and none is looked below;
         * those of D or of s's own parent never count */
        if (node == D || node == s->parent) return NULL;
        vkc_xmp_child_index *ix = ix_get(p, node);
        if (ix != NULL) {
            for (int e = ix_first(ix, IX_QNAME, s->qname); e >= 0; e = ix->entries[e].next[IX_QNAME]) {
                vkc_xmp_tree_node *c = ix->entries[e].node;
                if (!(c->flags & 0x7) && c->depth == s->depth && is_property_elsewhere(c, D, s)) return c;
            }
            return NULL;
        }
    }
    // Otherwise only nodes above the depth of s are searched below; comments, instructions and
    // hidden nodes are skipped.
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || (c->flags & 0x7) || c->depth > s->depth) continue;
        if (c->depth == s->depth) {
            if (is_property_elsewhere(c, D, s)) return c;
            continue;
        }
        vkc_xmp_tree_node *r = property_elsewhere(p, c, D, s);
        if (r != NULL) return r;
    }
    return NULL;
}

/* Whether D holds a property of the name of s at its depth. */
static int property_here(vkc_xmp_packet *p, vkc_xmp_tree_node *D, vkc_xmp_tree_node *s)
{
    // Like property_elsewhere, but limited to D's own children.
    vkc_xmp_child_index *ix = ix_get(p, D);
    if (ix != NULL) {
        for (int e = ix_first(ix, IX_QNAME, s->qname); e >= 0; e = ix->entries[e].next[IX_QNAME]) {
            vkc_xmp_tree_node *d = ix->entries[e].node;
            if (!(d->flags & 0x7) && d->depth == s->depth && sem(d->qname, s->qname)) return 1;
        }
        return 0;
    }
    for (int j = 0; j < D->nchildren; j++) {
        vkc_xmp_tree_node *d = D->children[j];
        if (d != NULL && !(d->flags & 0x7) && d->depth == s->depth && sem(d->qname, s->qname)) return 1;
    }
    return 0;
}

/* Merges s into d, a node of D at the depth of s, when they are the same
 * property (or description); 1 when merged, 0 when the scan goes on. */
static int merge_same_name(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s, int *result)
{
    // Names compare case-sensitively only below depth 3, i.e. for descriptions and properties.
    int cs = s->depth > 3;
    if (!sem_eq(d->qname ? d->qname : "", d->qname ? strlen(d->qname) : 0, s->qname ? s->qname : "",
                s->qname ? strlen(s->qname) : 0, cs))
        return 0;
    vkc_xmp_tree_node *dc = NULL, *sc = NULL;
    int nd = 0, ns = 0;
    for (int i = 0; i < d->nchildren; i++)
        if (d->children[i]) {
            nd++;
            dc = d->children[i];
        }
    for (int i = 0; i < s->nchildren; i++)
        if (s->children[i]) {
            ns++;
            sc = s->children[i];
        }
    // A pdfaExtension:schemas property in both trees, each holding one container, merges the items
    // into the existing container.
    if ((d->flags2 & 0x2) && node_is(p, d, "pdfaExtension:schemas") && nd == 1 && ns == 1 && (dc->flags & 0x20) &&
        (sc->flags & 0x20)) {
        merge_children(p, dc, sc);
        return 1;
    }
    // Non-descriptions merge on the name alone, as do descriptions during alias propagation;
    // otherwise a description merges only with one of the same namespace and a matching attribute.
    if ((!is_description(d) || p->mergestate == 2) ||
        (is_description(s) && sem(d->localname, s->localname) && desc_attr_match(p, d, s))) {
        *result = merge_nodes(p, d, s);
        return 1;
    }
    return 0;
}

/* Merges one source node s into the children of D, scanning from *k. */
static int merge_one(vkc_xmp_packet *p, vkc_xmp_tree_node *D, vkc_xmp_tree_node *s, int *k)
{
    /* A property that a description of another namespace carries (a
     * further schema of it) merges with the property of that name where
     * the packet already has one, so that no property is written twice. */
    if (p->mergestate != 2 && is_description(D) && !(s->flags & 0x30000007) && s->qname != NULL &&
        strchr(s->qname, 0x7F) != NULL && p->root != NULL) {
        // A property that D already holds is merged in the normal way below; otherwise a property
        // of that name elsewhere in the packet takes it.
        vkc_xmp_tree_node *other = property_here(p, D, s) ? NULL : property_elsewhere(p, p->root, D, s);
        if (other != NULL) {
            merge_nodes(p, other, s);
            propagate_aliases(p, s);
            return MERGE_OK;
        }
    }
    // Past the last child, s is added at the end.
    if (*k >= D->nchildren) {
        vkc_xmp_append_tree_node(p, D, s);
        return MERGE_OK;
    }
    int placed = 0, done = 0, result = MERGE_OK;
    // The index is used only when D's children are one level below it and at the depth of s.
    vkc_xmp_child_index *ix =
        D->depth + 1 == s->depth && children_one_below(D) ? ix_get(p, D) : NULL;
    if (ix != NULL) {
        /* every child is at the depth of s: only those of its name count,
         * the first from slot *k on that merges ends the scan (the merge
         * may change the index: nothing of it is read afterwards) */
        for (int e = ix_first(ix, IX_QNAME, s->qname); e >= 0; e = ix->entries[e].next[IX_QNAME]) {
            vkc_xmp_tree_node *d = ix->entries[e].node;
            // Children before *k, comments, instructions and hidden nodes are passed over.
            if (d->slot < *k || (d->flags & 0x7)) continue;
            if (merge_same_name(p, d, s, &result)) {
                done = 1;
                break;
            }
        }
    } else {
        for (int j = *k; j < D->nchildren; j++) {
            vkc_xmp_tree_node *d = D->children[j];
            if (d == NULL || (d->flags & 0x7)) continue;
            // A shallower child takes s into its own children by a new scan, and the loop goes on,
            // so s can reach several such children.
            if (d->depth < s->depth) {
                int kk = 0;
                merge_one(p, d, s, &kk);
                placed = 1;
                continue;
            }
            // A deeper child means s belongs in front: a copy is added and moved to the front, and
            // the scan position moves on by one.
            if (d->depth > s->depth) {
                vkc_xmp_tree_node *c = vkc_xmp_append_tree_node(p, D, s);
                move_to_front(p, D, c);
                (*k)++;
                done = 1;
                break;
            }
            if (merge_same_name(p, d, s, &result)) {
                done = 1;
                break;
            }
        }
    }
    // When nothing took s, a copy is added at the end of D.
    if (!done && !placed) {
        vkc_xmp_append_tree_node(p, D, s);
        return MERGE_OK;
    }
    // After a merge, the aliases of s get the same merge.
    propagate_aliases(p, s);
    return result;
}

static int merge_children(vkc_xmp_packet *p, vkc_xmp_tree_node *D, vkc_xmp_tree_node *S)
{
    // k is shared by all items of S, so later items scan from where earlier ones were placed.
    int k = 0;
    for (int i = 0; i < S->nchildren; i++) {
        vkc_xmp_tree_node *s = S->children[i];
        if (s == NULL || is_removed(s)) continue;
        /* an item may replace its whole container, D itself: then the copy
         * holds all of S's items and D must not be touched any more */
        if (merge_one(p, D, s, &k) == MERGE_DEST_GONE) return MERGE_DEST_GONE;
    }
    return MERGE_OK;
}

void vkc_xmp_merge_trees(vkc_xmp_packet *p, vkc_xmp_tree_node *dst, vkc_xmp_tree_node *src)
{
    if (dst == NULL || src == NULL) return;
    merge_children(p, dst, src);
}

void vkc_xmp_merge_tree_inside(vkc_xmp_packet *p, vkc_xmp_tree_node *root)
{
    vkc_xmp_tree_node *n = root;
    // The descent follows the first visible child until depth 3: root (0), xmpmeta (2), then
    // rdf:RDF (3), whose children are joined.
    while (n != NULL && n->depth < 3) {
        vkc_xmp_tree_node *next = NULL;
        for (int i = 0; i < n->nchildren && next == NULL; i++) {
            vkc_xmp_tree_node *c = n->children[i];
            if (c != NULL && !(c->flags & 0x7)) next = c;
        }
        n = next;
    }
    if (n == NULL) return;
    for (int i = 0; i < n->nchildren; i++) {
        vkc_xmp_tree_node *q = n->children[i];
        if (q == NULL || is_removed(q)) continue;
        for (int j = i + 1; j < n->nchildren; j++) {
            vkc_xmp_tree_node *r = n->children[j];
            // A later description of the same depth and namespace URI, held in localname, joins
            // the earlier one.
            if (r == NULL || (r->flags & 0x7) || r->depth != q->depth || !sem(r->localname, q->localname)) continue;
            // The one with fewer children is merged into the other and hidden: 3 children against
            // 1 merges the later into the earlier.
            if (r->nchildren < q->nchildren) {
                merge_children(p, q, r);
                r->flags = 1;
                r->flags2 = 0x40000000;
            } else {
                merge_children(p, r, q);
                q->flags = 1;
                q->flags2 = 0x40000000;
                // The earlier one is hidden now, so the search for its partners stops.
                break;
            }
        }
    }
}

void vkc_xmp_merge_tree_nodes_attributes(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s)
{
    vkc_core *core = p->core;
    for (int i = 0; i < s->nattrs; i++) {
        vkc_xmp_attribute *a = &s->attrs[i];
        if (a->name == NULL) continue;
        int found = 0;
        for (int k = 0; k < d->nattrs; k++) {
            vkc_xmp_attribute *b = &d->attrs[k];
            if (b->name == NULL) continue;
            // Names match case-insensitively, and any two names that both contain "about" match.
            if (eq_ci(b->name, a->name) || (strstr(b->name, "about") && strstr(a->name, "about"))) {
                // An empty value takes the source's value only when the source's origin is at
                // least the destination's.
                if (!str_empty(a->value) && str_empty(b->value) && s->origin >= d->origin) {
                    char *v = xdup(core, a->value);
                    xfree(core, b->value);
                    b->value = v;
                }
                found = 1;
                break;
            }
        }
        // Nodes with flags 0x80, such as the rdf:li items built by add_value_work, get no new
        // attributes.
        if (found || (s->flags & 0x80)) continue;
        vkc_xmp_tree_node_add_attribute(p, d, a->name, a->value);
        // A namespace declaration added to a description also records that namespace as a further
        // schema, unless it is the description's own.
        if (strstr(a->name, "xmlns") != NULL && strchr(a->name, ':') != NULL && is_description(d)) {
            const char *opfx = NULL, *ouri = NULL;
            vkc_xmp_types t = VKC_XMP_TYPES(1, 1);
            vkc_xmp_analyze_schema(p, a->name, a->value, &opfx, &ouri, &t);
            if (VKC_XMP_FLAGS(t) != 1 && ouri != NULL && !sem(ouri, d->localname)) {
                int have = 0;
                for (int k = 0; k < d->nschemas; k++)
                    if (sem(d->schemas[k].uri, ouri)) have = 1;
                if (!have) vkc_xmp_add_multichema_name(p, d, opfx, ouri);
            }
        }
    }
}

int vkc_xmp_replace_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s)
{
    vkc_xmp_tree_node *parent = d->parent;
    int idx = child_index(parent, d);
    // d must be a child of its parent; otherwise nothing happens and 0 is returned.
    if (idx < 0) return 0;
    // During alias propagation only the value is copied.
    if (p->mergestate == 2) {
        vkc_xmp_set_node_value(p, d, s->value, s->valuelen);
        return 1;
    }
    // A source without offsets takes those of d.
    if (s->offsets[0] < 0 && s->offsets[1] < 0 && s->offsets[2] < 0)
        for (int i = 0; i < 3; i++) s->offsets[i] = d->offsets[i];
    // A deep copy of s is added at the end of the parent and then moved into the slot of d.
    vkc_xmp_tree_node *c = vkc_xmp_append_tree_node(p, parent, s);
    int last = child_index(parent, c);
    idx = child_index(parent, d);
    if (last >= 0 && idx >= 0) {
        vkc_xmp_child_index *ix = parent->index;
        if (ix != NULL) {
            ix_unlink(ix, c);
            ix_unlink(ix, d);
        }
        parent->children[idx] = c;
        c->slot = idx;
        d->slot = -1;
        // Usually the copy sits in the last slot, so nothing moves and the decrement drops its old
        // pointer: [A, d, B, c] becomes [A, c, B].
        for (int i = last; i < parent->nchildren - 1; i++) {
            parent->children[i] = parent->children[i + 1];
            if (parent->children[i] != NULL) parent->children[i]->slot = i;
        }
        parent->nchildren--;
        /* c takes the place of d; children that moved up a slot make the
         * chains' order stale */
        if (ix != NULL && last == parent->nchildren) ix_link(ix, c);
        else if (ix != NULL) ix_drop(p->core, parent);
    }
    // d is freed only after the copy took its place.
    if (idx >= 0) vkc_xmp_release_tree_node(p, d);
    return 1;
}

static int merge_nodes(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s)
{
    uint32_t o = s->origin, f = s->flags;
    // Nodes with 0x100000 keep their value and attributes; only missing offsets and children come
    // from s.
    if (d->flags & 0x100000) {
        if (d->offsets[0] < 0 && d->offsets[1] < 0 && d->offsets[2] < 0)
            for (int i = 0; i < 3; i++) d->offsets[i] = s->offsets[i];
        if (s->nchildren > 0) return merge_children(p, d, s);
        return MERGE_OK;
    }
    if (!(f & 0x80)) {
        // A replacement needs flag 0x400000, or 0x200000 together with one of the origin bits
        // 0x13, and an origin at least as new as d's.
        int repl = (f & 0x400000) || ((f & 0x200000) && (o & 0x13));
        int newer = d->origin <= o;
        if (!(f & 0x70000000)) {
            // A source with origin 0x8 also replaces a destination with origin 0x4.
            if ((repl && newer) || ((o & 0x8) && (d->origin & 0x4))) {
                if (vkc_xmp_replace_tree_node(p, d, s)) return MERGE_OK;
            } else if (((!vkc_xmp_is_standard_prefix(s->key) && !(f & 0x700000)) || (f & 0x800000)) && !(f & 0x70)) {
                // Otherwise, a non-standard key or a 0x800000 node that is not a container is
                // added beside d as a sibling copy.
                if (d->parent != NULL) vkc_xmp_append_tree_node(p, d->parent, s);
                return MERGE_OK;
            }
        } else if (repl && newer) {
            // Descriptions and other structural nodes (0x70000000) are only replaced, never added
            // beside.
            if (vkc_xmp_replace_tree_node(p, d, s)) return MERGE_OK;
        }
    } else {
        // List items (0x80) follow the rules of their container's flags.
        uint32_t c = s->parent ? s->parent->flags : 0;
        int repl = (c & 0x400000) || ((c & 0x200000) && (o & 0x13));
        if (repl && d->origin <= o) {
            // During alias propagation the item itself is replaced.
            if (p->mergestate == 2) {
                if (vkc_xmp_replace_tree_node(p, d, s)) return MERGE_OK;
            } else if (d->parent != NULL && s->parent != NULL) {
                // Otherwise the whole destination container is replaced, releasing the node
                // merge_children is filling, so MERGE_DEST_GONE tells it to stop.
                if (vkc_xmp_replace_tree_node(p, d->parent, s->parent)) return MERGE_DEST_GONE;
            }
        } else if (c & 0x800000) {
            // A container flagged 0x800000 takes the item as an added copy.
            if (d->parent != NULL) vkc_xmp_append_tree_node(p, d->parent, s);
            return MERGE_OK;
        }
    }
    // Nodes that were not replaced or added merge their attributes and children.
    vkc_xmp_merge_tree_nodes_attributes(p, d, s);
    // A visible source makes a hidden destination visible again.
    if ((d->flags2 & 0x40000000) && !(s->flags2 & 0x40000000)) d->flags2 &= ~0x40000000u;
    if (s->nchildren > 0) merge_children(p, d, s);
    return MERGE_OK;
}

void vkc_xmp_merge_tree_nodes(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s)
{
    merge_nodes(p, d, s);
}

vkc_xmp_tree_node *vkc_xmp_append_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *parent, vkc_xmp_tree_node *s)
{
    // The value is set separately and raw, so a date stored in s is not converted again.
    vkc_xmp_tree_node *c = vkc_xmp_create_tree_node(p, parent, parent ? parent->description : NULL, s->offsets,
                                                    s->qname, s->key, s->localname, NULL,
                                                    VKC_XMP_TYPES(s->flags, s->flags2));
    vkc_xmp_set_node_value(p, c, s->value, s->valuelen);
    // Copies of plain properties look for aliases in the packet tree and take the merges of their
    // aliases.
    if (p->mergestate != 2 && !(s->flags & 0x30000007)) {
        vkc_xmp_acquire_alias_tree_node(p, p->root, c);
        propagate_aliases(p, c);
    }
    // The attributes, further schemas and children not marked removed are copied recursively.
    for (int i = 0; i < s->nattrs; i++)
        if (s->attrs[i].name != NULL) vkc_xmp_tree_node_add_attribute(p, c, s->attrs[i].name, s->attrs[i].value);
    for (int i = 0; i < s->nschemas; i++) vkc_xmp_add_multichema_name(p, c, s->schemas[i].prefix, s->schemas[i].uri);
    for (int i = 0; i < s->nchildren; i++) {
        vkc_xmp_tree_node *k = s->children[i];
        if (k != NULL && !is_removed(k)) vkc_xmp_append_tree_node(p, c, k);
    }
    return c;
}

static void alias_search(vkc_xmp_packet *p, vkc_xmp_tree_node *node, vkc_xmp_tree_node *n, const char *nuri)
{
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        // Nodes in the new node's own namespace are not aliases of it.
        if (c == NULL || (c->flags & 0x7) || c == n) continue;
        if (c->description != NULL && nuri != NULL && sem(c->description->localname, nuri)) continue;
        // An alias has the same key and the same flags and flags2; it is recorded and not searched
        // below.
        if (sem(c->key, n->key) && c->flags == n->flags && c->flags2 == n->flags2) {
            add_alias(p, n, c);
            continue;
        }
        alias_search(p, c, n, nuri);
    }
}

void vkc_xmp_acquire_alias_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *searchroot, vkc_xmp_tree_node *n)
{
    // Containers and nodes without a key get no aliases.
    if (searchroot == NULL || n == NULL || (n->flags & 0xF0) || n->key == NULL) return;
    int rows = 0;
    for (int i = 0; i < XMP_DOCINFO_ROWS; i++) {
        const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
        if (strncmp(r->prefix, "xap", 3) != 0 && sem(r->key, n->key)) rows++;
    }
    // Only keys that rows of at least two prefixes not starting with "xap" share are searched.
    if (rows < 2) return;
    alias_search(p, searchroot, n, n->description ? n->description->localname : NULL);
}

void vkc_xmp_merge_packets(vkc_xmp_packet *p, vkc_xmp_packet *q)
{
    if (p == NULL || q == NULL) return;
    // q's bindings and in-use URIs come first, so the merged nodes find their prefixes.
    for (int i = 0; i < q->nregistry; i++) vkc_xmp_set_schemas_uri(p, q->registry[i].prefix, q->registry[i].uri);
    for (int i = 0; i < q->ninuse; i++) vkc_xmp_set_schema_in_use(p, q->inuse[i]);
    vkc_xmp_merge_trees(p, p->root, q->root);
}

/* ===================================================================== */
/* Document information                                                    */
/* ===================================================================== */

static const struct {
    // Keys stored under a standard schema: each row gives the key and the prefix of the namespace
    // that holds it.
    const char *key;
    const char *prefix;
} xmp_key_table[6] = {{"Author", "dc"}, {"Creator", "xmp"}, {"Keywords", "pdf"},
                      {"Subject", "dc"}, {"Title", "dc"},   {"Trapped", "pdf"}};

// These keys are never added by vkc_xmp_add_DocInfo2metadata.
static const char *const xmp_forbidden_keys[6] = {"Producer",        "CreationDate",        "ModDate",
                                                  "GTS_PDFXVersion", "GTS_PDFXConformance", "ISO_PDFEVersion"};

static int name_start_unit(unsigned u)
{
    // The name-start ranges of XML 1.0 within the 16-bit range, without the colon.
    return (u >= 'A' && u <= 'Z') || u == '_' || (u >= 'a' && u <= 'z') || (u >= 0xC0 && u <= 0xD6) ||
           (u >= 0xD8 && u <= 0xF6) || (u >= 0xF8 && u <= 0x2FF) || (u >= 0x370 && u <= 0x37D) ||
           (u >= 0x37F && u <= 0x1FFF) || (u >= 0x200C && u <= 0x200D) || (u >= 0x2070 && u <= 0x218F) ||
           (u >= 0x2C00 && u <= 0x2FEF) || (u >= 0x3001 && u <= 0xD7FF) || (u >= 0xF900 && u <= 0xFDCF) ||
           (u >= 0xFDF0 && u <= 0xFFFD);
}

static int name_unit(unsigned u)
{
    // The further name characters of XML 1.0: digits, hyphen, period, middle dot and combining
    // ranges.
    return name_start_unit(u) || u == '-' || u == '.' || (u >= '0' && u <= '9') || u == 0xB7 ||
           (u >= 0x300 && u <= 0x36F) || (u >= 0x203F && u <= 0x2040);
}

static void put_utf8_unit(vkc_bs *bs, unsigned u)
{
    // Writes one 16-bit unit as UTF-8 of up to three bytes; the caller passes only name
    // characters, never surrogates.
    char b[3];
    if (u < 0x80) {
        vkc_bs_putc(bs, (int)u);
    } else if (u < 0x800) {
        b[0] = (char)(0xC0 | (u >> 6));
        b[1] = (char)(0x80 | (u & 0x3F));
        vkc_bs_write(bs, b, 2);
    } else {
        b[0] = (char)(0xE0 | (u >> 12));
        b[1] = (char)(0x80 | ((u >> 6) & 0x3F));
        b[2] = (char)(0x80 | (u & 0x3F));
        vkc_bs_write(bs, b, 3);
    }
}

void vkc_xml_validate_key(vkc_core *core, const char *key, size_t length, char **out)
{
    *out = NULL;
    if (key == NULL) return;
    // The length is capped so that the unit buffer size stays in range.
    if (length > 0x3FFFFFFF) length = 0x3FFFFFFF;
    uint16_t *units = (uint16_t *)vkc_malloc(core, (length + 1) * sizeof(uint16_t), "zorv_vkc_xml_validate_key");
    const uint8_t *src = (const uint8_t *)key;
    uint16_t *dst = units;
    int r = vkc_convertUTF8toUTF16(&src, src + length, &dst, units + length + 1);
    // A failed conversion leaves no units, so the result is an empty string.
    size_t n = r == VKC_UTF_OK ? (size_t)(dst - units) : 0;
    vkc_bs *volatile bs = NULL;
    VKC_TRY(core)
    {
        bs = vkc_bs_new(core);
        for (size_t i = 0; i < n; i++) {
            unsigned u = units[i];
            // The first unit must be able to start a name; the rest need only be name characters.
            int ok = i == 0 ? name_start_unit(u) : name_unit(u);
            if (ok) {
                put_utf8_unit(bs, u);
                continue;
            }
            // A high surrogate followed by another unit is replaced together with it, each unit
            // written as the marker and four hexadecimal digits.
            int pair = u >= 0xD800 && u <= 0xDBFF && i + 1 < n;
            for (int k = 0; k <= pair; k++) {
                char hex[8];
                snprintf(hex, sizeof hex, "%04X", (unsigned)units[i + (size_t)k]);
                // A key "1a" becomes the marker with "0031", then "a".
                vkc_bs_write(bs, "\xE2\x86\x82", 3);
                vkc_bs_write(bs, hex, 4);
                if (vkc_logg_is_enabled(core, 3, VKC_LC_XMP))
                    vkc_logg_hexdump(core, "converting bad key char", "\t", &units[i + (size_t)k], 2);
            }
            // The low surrogate of a pair was written above.
            if (pair) i++;
        }
        *out = xdupn(core, vkc_bs_get_cptr(bs), bs->len);
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, units);
        if (bs) vkc_bs_delete(bs);
        vkc_rethrow(core);
    }
    vkc_free(core, units);
    vkc_bs_delete(bs);
}

void vkc_xmp_add_DocInfo2metadata(vkc_core *core, vkc_xmp_packet *p, uint32_t origin, const char *key,
                                  const char *value, int copyflags)
{
    if (key == NULL) return;
    char *volatile k = NULL;
    char *volatile v = NULL;
    char *volatile name = NULL;
    VKC_TRY(core)
    {
        // Copies of the key and value are freed on every path.
        k = vkc_strdup_ext(core, key, copyflags);
        v = value ? vkc_strdup_ext(core, value, copyflags) : NULL;
        // kt is the last row of the key table whose key matches.
        int kt = -1;
        for (int i = 0; i < 6; i++)
            if (strcmp(k, xmp_key_table[i].key) == 0) kt = i;
        int forbidden = 0;
        for (int i = 0; i < 6; i++)
            if (strcmp(k, xmp_forbidden_keys[i]) == 0) forbidden = 1;
        if (kt >= 0) {
            // Title and Subject are stored with an x-default language.
            const char *attrs = (strcmp(k, "Title") == 0 || strcmp(k, "Subject") == 0) ? "xml:lang=\"x-default\"" : NULL;
            /* the value is escaped (entities, U+FFFD, line ends) where it is
             * stored */
            vkc_xmp_add_value_to_packet(p, origin, xmp_key_table[kt].prefix, k, v, attrs);
        } else if (!forbidden) {
            // A custom key without a value is reported as error 1208.
            if (v == NULL) vkc_error(core, 1208, "NULL", k, NULL, NULL);
            // An empty key adds nothing.
            if (k[0] != 0) {
                char *nm = NULL;
                // A custom key becomes an XML name first, and is stored under pdfx through the
                // NULL prefix.
                vkc_xml_validate_key(core, k, strlen(k), &nm);
                name = nm;
                /* an empty name cannot become an element */
                if (!str_empty(name)) vkc_xmp_add_value_to_packet(p, origin, NULL, name, v, NULL);
            }
        }
    }
    if (VKC_CATCH(core)) {
        xfree(core, k);
        xfree(core, v);
        xfree(core, name);
        vkc_rethrow(core);
    }
    xfree(core, k);
    xfree(core, v);
    xfree(core, name);
}

/* ===================================================================== */
/* Dates                                                                   */
/* ===================================================================== */

static int digits_at(const char *t, size_t L, size_t pos, size_t cnt, int *out)
{
    // Reads cnt digits from pos, all within L; on failure *out is not written.
    int v = 0;
    if (pos + cnt > L) return 0;
    for (size_t i = 0; i < cnt; i++) {
        char c = t[pos + i];
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return 1;
}

/* The ISO 8601 text of a PDF date, or 0 when the text is not one. */
static int convert_pdf_date(vkc_core *core, const char *t, size_t L, vkc_bs *bs)
{
    // The count n covers the digits after an optional "D:", up to the first sign or zone letter.
    size_t p0 = (L >= 2 && t[0] == 'D' && t[1] == ':') ? 2 : 0;
    size_t n = strcspn(t, "+-Zz");
    if (n == 0) n = L;
    if (n <= p0) return 0;
    for (size_t i = p0; i < n; i++)
        if (t[i] < '0' || t[i] > '9') return 0;
    char buf[64];
    int v;
    size_t p = p0;
    // Fourteen digits start with a four-digit year.
    if (n - p == 14) {
        vkc_bs_write(bs, t + p, 4);
        if (!digits_at(t, n, p, 4, &v)) return 0;
    } else {
        int century, rest;
        // Other counts split the year into two century digits and the rest, three digits when the
        // count is odd: "D:191001231" gives 19 and 100, so the year 2000.
        size_t rn = ((n - p) % 2 == 1) ? 3 : 2;
        if (!digits_at(t, n, p, 2, &century) || !digits_at(t, n, p + 2, rn, &rest)) return 0;
        int year = 100 * century + rest;
        // Years above 9999 make the text no date.
        if (year > 9999) return 0;
        vkc_logg_cond(core, 3, VKC_LC_XMP, "\tyear numbers: 100 * %d + %d\n", century, rest);
        snprintf(buf, sizeof buf, "%4d", year);
        vkc_bs_puts(bs, buf);
        // A three-digit rest moves the fields one digit on, so "D:191001231" continues with month
        // 12 and day 31.
        if (rn == 3) p++;
    }
    vkc_logg_cond(core, 3, VKC_LC_XMP, "\tyear string: %a\n", vkc_bs_get_cptr(bs));
    size_t b = p + 4;
    static const char *const seps[5] = {"-", "-", "T", ":", ":"};
    // A missing field completes the rest with defaults: "D:20230415" becomes
    // "2023-04-15T00:00:00".
    static const char *const fill[5] = {"-01-01T00:00:00", "-01T00:00:00", "T00:00:00", ":00:00", ":00"};
    int complete = 1;
    for (int f = 0; f < 5; f++) {
        size_t pos = b + 2 * (size_t)f;
        int val;
        if (n > pos && digits_at(t, n, pos, 2, &val)) {
            vkc_bs_puts(bs, seps[f]);
            vkc_bs_write(bs, t + pos, 2);
        } else {
            // A single leftover digit makes the text no date.
            if (n > pos) return 0; /* a field cut in half */
            vkc_bs_puts(bs, fill[f]);
            complete = 0;
            break;
        }
    }
    (void)complete;
    vkc_logg_cond(core, 3, VKC_LC_XMP, "\tyear+time string: %a\n", vkc_bs_get_cptr(bs));
    size_t z = n;
    // No zone part or a Z means +00:00.
    if (z >= L) {
        vkc_bs_puts(bs, "+00:00");
        return 1;
    }
    char c = t[z];
    if (c == 'Z' || c == 'z') {
        vkc_bs_puts(bs, "+00:00");
        return 1;
    }
    // Minutes are read after "HH" and one more byte: in "+05'30'", hour "05" and minute "30".
    size_t k = (c == '+' || c == '-') ? 3 : 2;
    int hh;
    if (!digits_at(t, L, z + 1, 2, &hh)) return 0;
    int h = c == '-' ? -hh : hh;
    vkc_logg_cond(core, 3, VKC_LC_XMP, "\tUT hour number: %d\n", h);
    // Hours from -14 to 14 are copied with their sign.
    if (h <= 14 && h >= -14) {
        vkc_bs_putc(bs, c == '-' ? '-' : '+');
        vkc_bs_write(bs, t + z + 1, 2);
    } else {
        // Other hours are moved by a day: +20 gives -04.
        h = h > 0 ? h - 24 : h + 24;
        vkc_logg_cond(core, 3, VKC_LC_XMP, "\tUT hour number normalized: %d\n", h);
        snprintf(buf, sizeof buf, "%s%02d", h < 0 ? "-" : "+", h < 0 ? -h : h);
        vkc_bs_puts(bs, buf);
    }
    int mm;
    // Minutes are dropped at ±14 hours, when missing, or above 59.
    if (h == 14 || h == -14 || L <= z + k || !digits_at(t, L, z + k + 1, 2, &mm) || mm > 59) {
        vkc_bs_puts(bs, ":00");
    } else {
        vkc_bs_putc(bs, ':');
        vkc_bs_write(bs, t + z + k + 1, 2);
    }
    vkc_logg_cond(core, 3, VKC_LC_XMP, "\tUT date completed: %a\n", vkc_bs_get_cptr(bs));
    return 1;
}

void vkc_xmp_convert_date(vkc_core *core, char **out, const char *text, int copyflags)
{
    *out = NULL;
    if (str_empty(text)) return;
    size_t L = strlen(text);
    size_t p0 = (L >= 2 && text[0] == 'D' && text[1] == ':') ? 2 : 0;
    // Only texts longer than three bytes without T, blank, tab, comma or period are converted, so
    // ISO texts stay as they are.
    int convert = L > 3 && strpbrk(text, "T \t,.") == NULL;
    if (convert) {
        const char *m = strchr(text, '-');
        // A hyphen is accepted only as a zone sign after at least fourteen digits, so "2023-04-15"
        // is left unconverted.
        if (m != NULL) {
            size_t first = strcspn(text, "+-");
            convert = first >= p0 + 14;
        }
    }
    if (convert) {
        vkc_logg_cond(core, 3, VKC_LC_XMP, "\n\tconversion of date \"%a\" required\n", text);
        vkc_bs *volatile bs = vkc_bs_new(core);
        int volatile ok = 0;
        VKC_TRY(core)
        {
            ok = convert_pdf_date(core, text, L, bs);
            if (ok) {
                *out = xdupn(core, vkc_bs_get_cptr(bs), bs->len);
                vkc_logg_cond(core, 3, VKC_LC_XMP, "\tconverted date: %a\n", *out);
            }
        }
        if (VKC_CATCH(core)) {
            vkc_bs_delete(bs);
            vkc_rethrow(core);
        }
        vkc_bs_delete(bs);
        // A text that is no PDF date falls back to a copy of the text.
        if (ok) return;
    }
    *out = vkc_strdup_ext(core, text, copyflags);
}

/* ===================================================================== */
/* History                                                                 */
/* ===================================================================== */

void vkc_xmp_add_xmpMM_history_entry(vkc_xmp_packet *p, int withparams, uint32_t origin, const char *action,
                                     const char *agent, const char *params)
{
    vkc_core *core = p->core;
    vkc_bs *volatile ea = NULL;
    vkc_bs *volatile eg = NULL;
    vkc_bs *volatile ep = NULL;
    char *volatile when = NULL;
    char *volatile text = NULL;
    VKC_TRY(core)
    {
        // The event's time is xmp:ModifyDate when the packet has one.
        const char *w = vkc_xmp_get_uniq_node_value(p, NULL, "ModifyDate", NS_XMP);
        if (w != NULL) {
            when = xdup(core, w);
        } else {
            /* no xmp:ModifyDate: the event gets the current time */
            char date[VKC_PDFDATE_SIZE];
            date[0] = 0;
            vkc_get_timestr(core, date, core->kqzrun);
            char *iso = NULL;
            vkc_xmp_convert_date(core, &iso, date, 0);
            when = iso;
        }
        ea = vkc_bs_new(core);
        eg = vkc_bs_new(core);
        ep = vkc_bs_new(core);
        // The parts are escaped without line-end references.
        vkc_xml_validate_text(ea, action ? action : "", action ? strlen(action) : 0, VKC_XML_ESC_CTRL);
        vkc_xml_validate_text(eg, agent ? agent : "", agent ? strlen(agent) : 0, VKC_XML_ESC_CTRL);
        vkc_xml_validate_text(ep, params ? params : "", params ? strlen(params) : 0, VKC_XML_ESC_CTRL);
        const char *wt = when ? when : "";
        // The template with parameters is used when parameters are given or withparams is
        // positive.
        int two = ep->len > 0 || withparams > 0;
        const char *tpl = two ? vkc_xmp_history_template2 : vkc_xmp_history_template1;
        // The template's length plus every part is enough, since placeholders only ever shrink.
        size_t size = strlen(tpl) + ea->len + eg->len + ep->len + strlen(wt) + 1;
        text = (char *)vkc_malloc(core, size, "zorv_vkc_xmp_add_xmpMM_history_entry");
        int n;
        if (two)
            n = vkc_sprintf(core, 0, text, size, tpl, vkc_bs_get_cptr(ea), vkc_bs_get_cptr(eg), vkc_bs_get_cptr(ep), wt);
        else
            n = vkc_sprintf(core, 0, text, size, tpl, vkc_bs_get_cptr(ea), vkc_bs_get_cptr(eg), wt);
        // The length returned by vkc_sprintf is what is parsed as XML.
        vkc_xmp_add_xml_to_packet(p, origin, text, (size_t)n, "zorv_vkc_xmp_add_xmpMM_history_entry");
    }
    if (VKC_CATCH(core)) {
        if (ea) vkc_bs_delete(ea);
        if (eg) vkc_bs_delete(eg);
        if (ep) vkc_bs_delete(ep);
        xfree(core, when);
        xfree(core, text);
        vkc_rethrow(core);
    }
    vkc_bs_delete(ea);
    vkc_bs_delete(eg);
    vkc_bs_delete(ep);
    xfree(core, when);
    xfree(core, text);
}

/* ===================================================================== */
/* Digest                                                                  */
/* ===================================================================== */

void vkc_xmp_get_digest(vkc_xmp_packet *p, unsigned char digest[16])
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    // The stored optional digest goes in first, then the serialised text; an empty text hashes
    // only that digest.
    vkc_hash_digest(p->optdigest, &ctx);
    if (p->text != NULL && p->text->len > 0) MD5_Update(&ctx, vkc_bs_get_cptr(p->text), p->text->len);
    MD5_Final(digest, &ctx);
}

void vkc_xmp_set_opt_digest(vkc_xmp_packet *p, const unsigned char digest[16])
{
    // Exactly 16 bytes are copied, which vkc_xmp_get_digest feeds in ahead of the text.
    memcpy(p->optdigest, digest, 16);
}
