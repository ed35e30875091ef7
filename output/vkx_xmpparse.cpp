/* XMP parser: reads packet text with expat (memory from the core's
 * allocator; errors recorded in the callbacks, raised after expat returns)
 * and builds the node tree of namespaces, descriptions, properties,
 * containers and attributes, then merges it into the packet.  Owns a packet's
 * expat parser while it runs.  Calls expat, the core, the packet model, the
 * validation and the XML escaping (vkx_xmlesc). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <expat.h>

#include "vkc.h"
#include "vkx_xmlesc.h"
#include "vkx_xmp.h"
#include "vkx_xmpint.h"

#define VKC_UNIT "vkx_xmpparse"

/* ===================================================================== */
/* Parsing                                                                 */
/* ===================================================================== */

/* expat's memory functions carry no user pointer: the packet whose parser
 * is being created, fed or freed is kept here for the duration of the call
 * (saved and restored, so that nested parses of other packets work). */
static thread_local vkc_xmp_packet *xmp_alloc_packet = NULL;

// Expat's allocation hook, charged to the core of the packet in xmp_alloc_packet, so that hook
// works only while a caller has set that variable. A request of 0 bytes is made as 1 byte, so
// success never looks like failure. When the allocation returns NULL, the requested size is kept
// in failedalloc; the 1000 error raised after expat returns reports that size.
static void *XMLCALL xmp_expat_malloc(size_t size)
{
    vkc_xmp_packet *p = xmp_alloc_packet;
    void *r = vkc_iso_malloc(p->core, size ? size : 1, "zorv_vkc_expat_malloc");
    if (r == NULL) p->failedalloc = size;
    return r;
}

// A NULL block is a fresh allocation, as with realloc. A size of 0 is raised to 1, so the block is
// resized and kept rather than freed. A failed size is recorded in the same way as in
// xmp_expat_malloc.
static void *XMLCALL xmp_expat_realloc(void *block, size_t size)
{
    vkc_xmp_packet *p = xmp_alloc_packet;
    void *r = block == NULL ? vkc_iso_malloc(p->core, size ? size : 1, "zorv_vkc_expat_realloc")
                            : vkc_iso_realloc_impl(p->core, block, size ? size : 1, "zorv_vkc_expat_realloc");
    if (r == NULL) p->failedalloc = size;
    return r;
}

// Returns the block to the core of the packet in xmp_alloc_packet. Every call into expat that can
// free memory sets that packet first: creation, XML_Parse and XML_ParserFree.
static void XMLCALL xmp_expat_free(void *block)
{
    if (block != NULL) vkc_free(xmp_alloc_packet->core, block);
}

// Expat's byte index of the event now being handled, counted from the start of the whole input
// across all chunks. Returns -1 when the packet has no parser.
static int64_t current_byte_index(vkc_xmp_packet *p)
{
    return p->parser ? (int64_t)XML_GetCurrentByteIndex((XML_Parser)p->parser) : -1;
}

// Writes the line and the column as decimal text into two caller buffers of 24 bytes, enough for
// any unsigned 64-bit value. Both read "0" when there is no parser.
static void parse_position(vkc_xmp_packet *p, char *line, char *col)
{
    XML_Parser ps = (XML_Parser)p->parser;
    snprintf(line, 24, "%lu", ps ? (unsigned long)XML_GetCurrentLineNumber(ps) : 0ul);
    snprintf(col, 24, "%lu", ps ? (unsigned long)XML_GetCurrentColumnNumber(ps) : 0ul);
}

// The counts and the capacity go back to zero, so the next grow_array on decls starts again with
// its first allocation of 8 entries.
static void free_decls(vkc_xmp_packet *p)
{
    for (int i = 0; i < p->ndecls; i++) {
        xfree(p->core, p->decls[i].prefix);
        xfree(p->core, p->decls[i].uri);
    }
    xfree(p->core, p->decls);
    p->decls = NULL;
    p->ndecls = p->capdecls = 0;
}

// Can be called any number of times: each part checks for its state or resets it. The parser is
// freed with xmp_alloc_packet pointing at this packet, so expat's frees reach this packet's core.
// The previous value is restored afterwards for any outer parse.
static void cleanup_parser_state(vkc_xmp_packet *p)
{
    if (p->parser != NULL) {
        vkc_xmp_packet *saved = xmp_alloc_packet;
        xmp_alloc_packet = p;
        XML_ParserFree((XML_Parser)p->parser);
        xmp_alloc_packet = saved;
        p->parser = NULL;
    }
    if (p->parseroot != NULL) {
        // The packet drops its pointer to the parse tree before the tree is released. The packet
        // therefore never points at a tree that is being freed.
        vkc_xmp_tree_node *r = p->parseroot;
        p->parseroot = NULL;
        vkc_xmp_release_tree_node(p, r);
    }
    p->current = NULL;
    p->inextschemas = 0;
    p->nesting = 0;
    free_decls(p);
}

// Entry point for the other units; it does the same reset that every parse does at its start and
// at its end.
void vkc_expat_cleanup_parser(vkc_xmp_packet *p) { cleanup_parser_state(p); }

static void vkc_expat_start_handler(vkc_xmp_packet *p, const char *prefix, const char *uri);
static void vkc_expat_end_handler(vkc_xmp_packet *p, const char *prefix);
static void vkc_expat_start_element(vkc_xmp_packet *p, const char *name, const char **atts);
static void vkc_expat_end_element(vkc_xmp_packet *p, const char *name);
static void vkc_expat_element_text(vkc_xmp_packet *p, const char *text, size_t len);
static void vkc_expat_instruction(vkc_xmp_packet *p, const char *target, const char *data);

/* The expat callbacks: the work runs inside a try level of its own; an
 * error is recorded, the parser stopped, and the error raised again after
 * XML_Parse has returned.  Nothing unwinds through expat. */
static void stop_on_error(vkc_xmp_packet *p)
{
    // The flag is set before the parser is stopped. Every callback checks it first and returns at
    // once, so no handler runs after a recorded error. feed_chunk also reads the flag to rethrow
    // the recorded error.
    p->parsestopped = 1;
    XML_StopParser((XML_Parser)p->parser, XML_FALSE);
}

// ud is the packet given to XML_SetUserData. Any error raised in the handler is caught here,
// inside the callback, and is raised again by feed_chunk once XML_Parse has returned.
static void XMLCALL cb_start_ns(void *ud, const XML_Char *prefix, const XML_Char *uri)
{
    vkc_xmp_packet *p = (vkc_xmp_packet *)ud;
    if (p->parsestopped) return;
    VKC_TRY(p->core) { vkc_expat_start_handler(p, prefix, uri); }
    if (VKC_CATCH(p->core)) stop_on_error(p);
}

static void XMLCALL cb_end_ns(void *ud, const XML_Char *prefix)
{
    vkc_xmp_packet *p = (vkc_xmp_packet *)ud;
    if (p->parsestopped) return;
    VKC_TRY(p->core) { vkc_expat_end_handler(p, prefix); }
    if (VKC_CATCH(p->core)) stop_on_error(p);
}

static void XMLCALL cb_start(void *ud, const XML_Char *name, const XML_Char **atts)
{
    vkc_xmp_packet *p = (vkc_xmp_packet *)ud;
    if (p->parsestopped) return;
    VKC_TRY(p->core) { vkc_expat_start_element(p, name, atts); }
    if (VKC_CATCH(p->core)) stop_on_error(p);
}

static void XMLCALL cb_end(void *ud, const XML_Char *name)
{
    vkc_xmp_packet *p = (vkc_xmp_packet *)ud;
    if (p->parsestopped) return;
    VKC_TRY(p->core) { vkc_expat_end_element(p, name); }
    if (VKC_CATCH(p->core)) stop_on_error(p);
}

static void XMLCALL cb_text(void *ud, const XML_Char *s, int len)
{
    vkc_xmp_packet *p = (vkc_xmp_packet *)ud;
    // Expat may report character data in several pieces. An empty piece is skipped, so the handler
    // only ever sees a positive length.
    if (p->parsestopped || len <= 0) return;
    VKC_TRY(p->core) { vkc_expat_element_text(p, s, (size_t)len); }
    if (VKC_CATCH(p->core)) stop_on_error(p);
}

static void XMLCALL cb_pi(void *ud, const XML_Char *target, const XML_Char *data)
{
    vkc_xmp_packet *p = (vkc_xmp_packet *)ud;
    if (p->parsestopped) return;
    VKC_TRY(p->core) { vkc_expat_instruction(p, target, data); }
    if (VKC_CATCH(p->core)) stop_on_error(p);
}

static void XMLCALL cb_comment(void *ud, const XML_Char *data)
{
    /* comments are dropped */
    (void)ud;
    (void)data;
}

// Frees any parser, parse tree and declarations left from a previous parse before creating new
// ones. The "\x7F" separator makes expat report each namespaced name as URI, 0x7F, local name,
// which is the form xsplit takes apart.
void vkc_expat_initialize_parser(vkc_xmp_packet *p)
{
    vkc_core *core = p->core;
    cleanup_parser_state(p);
    static const XML_Memory_Handling_Suite suite = {xmp_expat_malloc, xmp_expat_realloc, xmp_expat_free};
    vkc_xmp_packet *saved = xmp_alloc_packet;
    xmp_alloc_packet = p;
    // failedalloc is cleared first. If creation fails without a failed allocation, the error then
    // reports 0 rather than a stale size.
    p->failedalloc = 0;
    XML_Parser ps = XML_ParserCreate_MM("UTF-8", &suite, "\x7F");
    xmp_alloc_packet = saved;
    // vkc_error raises, so the lines below run only when a parser exists.
    if (ps == NULL) {
        char sz[24];
        snprintf(sz, sizeof sz, "%zu", p->failedalloc);
        vkc_error(core, 1000, "zorv_vkc_expat_initialize_parser", sz, NULL, NULL);
    }
    p->parser = ps;
    p->lastdepth = 0;
    p->parsestopped = 0;
    p->nesting = 0;
    p->parsererror = 0;
    p->inextschemas = 0;
    // The three offsets hold byte indexes: where an element starts, where its first text starts
    // and where it ends. Each is -1 until the matching event sets it.
    for (int i = 0; i < 3; i++) p->curoffsets[i] = -1;
    // The root's flag 0x40000000 is what is_meta_or_root tests for. Everything parsed hangs below
    // this node until merge_parse_tree copies it into p->root.
    p->parseroot = vkc_xmp_create_tree_node(p, NULL, NULL, p->curoffsets, "root", "root", "root", "root",
                                            VKC_XMP_TYPES(0x40000000, 1));
    p->current = p->parseroot;
    XML_SetUserData(ps, p);
    XML_SetProcessingInstructionHandler(ps, cb_pi);
    XML_SetElementHandler(ps, cb_start, cb_end);
    XML_SetCommentHandler(ps, cb_comment);
    XML_SetCharacterDataHandler(ps, cb_text);
    XML_SetNamespaceDeclHandler(ps, cb_start_ns, cb_end_ns);
}

/* Feeds one chunk; raises what a handler recorded, expat's out-of-memory as
 * 1000 and other parser errors as 1700. */
static void feed_chunk(vkc_xmp_packet *p, const char *data, int n, int final)
{
    vkc_core *core = p->core;
    // Expat may allocate or free while it parses, so the hooks need this packet. The previous
    // value is restored so that an outer parse of another packet keeps its own packet.
    vkc_xmp_packet *saved = xmp_alloc_packet;
    xmp_alloc_packet = p;
    enum XML_Status st = XML_Parse((XML_Parser)p->parser, data, n, final ? XML_TRUE : XML_FALSE);
    xmp_alloc_packet = saved;
    // A stopped parser makes XML_Parse fail with expat's abort status. The error a handler
    // recorded is therefore raised first, and the abort never reaches the generic 1700 branch.
    if (p->parsestopped) vkc_rethrow(core);
    if (st == XML_STATUS_ERROR) {
        enum XML_Error code = XML_GetErrorCode((XML_Parser)p->parser);
        // Expat's out-of-memory error is raised as 1000 with the size the hook failed to get.
        // Because vkc_error raises, the code below then does not run.
        if (code == XML_ERROR_NO_MEMORY) {
            char sz[24];
            snprintf(sz, sizeof sz, "%zu", p->failedalloc);
            vkc_error(core, 1000, "zorv_vkc_expat_malloc", sz, NULL, NULL);
        }
        // The expat code is kept so that vkc_xmp_is_fatal_error_to_skip_XMP can recognise an input
        // that held no element.
        p->parsererror = (int)code;
        char line[24], col[24];
        parse_position(p, line, col);
        const XML_LChar *msg = XML_ErrorString(code);
        vkc_error(core, 1700, msg ? msg : "unknown error", line, col, NULL);
    }
}

static void merge_parse_tree(vkc_xmp_packet *p)
{
    // mergestate is 1 while the trees merge and gets its old value back afterwards. If the merge
    // raises, this restore is skipped, and the callers restore it from their own saved copy.
    int saved = p->mergestate;
    p->mergestate = 1;
    vkc_xmp_merge_trees(p, p->root, p->parseroot);
    vkc_xmp_merge_tree_inside(p, p->root);
    p->mergestate = saved;
}

void vkc_xmp_add_xml_to_packet(vkc_xmp_packet *p, uint32_t origin, const char *text, size_t length,
                               const char *label)
{
    vkc_core *core = p->core;
    // volatile because the value is read again in the VKC_CATCH branch after the try level has
    // been left.
    int volatile savedstate = p->mergestate;
    VKC_TRY(core)
    {
        p->origin = origin;
        vkc_expat_initialize_parser(p);
        // The packet text is dumped only when a label is given and level-3 logging is on for the
        // XMP category.
        if (label != NULL && vkc_logg_is_enabled(core, 3, VKC_LC_XMP))
            vkc_logg_hexdump(core, "Add metadata in zorv_vkc_xmp_add_xml_to_packet()", "\t\t", text, length);
        // Feeds the text in pieces of 2048 bytes, and the last piece is marked final. For a length
        // of 5000, the pieces are 2048, 2048 and a final 904. For 4096, they are 2048, 2048 and a
        // final empty piece. For 0, a single final empty piece is fed, so expat still reports its
        // no-elements error.
        size_t k = 0;
        for (;;) {
            size_t n = length - k < 2048 ? length - k : 2048;
            int final = length < k + 2048;
            feed_chunk(p, text + k, (int)n, final);
            if (k + 2048 > length) break;
            k += 2048;
        }
        merge_parse_tree(p);
        // Once the tree is merged, the parser, the parse tree and the declarations are freed.
        // Nothing of this parse outlives the call.
        cleanup_parser_state(p);
    }
    // Any error, from expat, a handler or the merge, leaves the packet without parser state and
    // with its old mergestate, and is then passed on to the caller.
    if (VKC_CATCH(core)) {
        p->mergestate = savedstate;
        cleanup_parser_state(p);
        vkc_rethrow(core);
    }
}

// Reads the stream in blocks of 2048 bytes through read until it returns 0 or less. Each positive
// read counts as 2048 in the result: reads of 2048 and then 100 bytes return 4096. When the first
// read gives nothing, nothing is parsed or merged and 0 is returned.
int64_t vkc_xmp_add_xmlstream_to_packet(vkc_xmp_packet *p, uint32_t origin, void *opaque, vkc_xmp_read_cb read,
                                        const char *label)
{
    vkc_core *core = p->core;
    (void)label;
    int64_t volatile chunks = 0;
    int volatile savedstate = p->mergestate;
    // The buffer pointer is volatile so that the VKC_CATCH branch sees the allocated block and can
    // free it.
    char *volatile buf = NULL;
    VKC_TRY(core)
    {
        p->origin = origin;
        vkc_expat_initialize_parser(p);
        buf = (char *)vkc_malloc(core, 2048, "zorv_vkc_xmp_add_xmlstream_to_packet");
        int n = read(opaque, buf, 2048);
        if (n > 0) {
            while (n > 0) {
                // A read that reports more than the buffer holds is cut to the 2048 bytes the
                // buffer can hold.
                if (n > 2048) n = 2048;
                feed_chunk(p, buf, n, 0);
                chunks = chunks + 1;
                n = read(opaque, buf, 2048);
            }
            /* The parse is always finished after the last read, whatever the
             * length of the last chunk: a truncated packet must fail. */
            feed_chunk(p, "", 0, 1);
            merge_parse_tree(p);
        }
        cleanup_parser_state(p);
        vkc_free(core, buf);
        buf = NULL;
    }
    if (VKC_CATCH(core)) {
        p->mergestate = savedstate;
        xfree(core, buf);
        cleanup_parser_state(p);
        vkc_rethrow(core);
    }
    return chunks * 2048;
}

int vkc_xmp_is_fatal_error_to_skip_XMP(vkc_xmp_packet *p)
{
    // Returns true only for expat's no-elements error and for the depth limit set in
    // vkc_expat_start_element. A NULL packet gives 0.
    return p != NULL && (p->parsererror == XML_ERROR_NO_ELEMENTS || p->parsererror == VKC_XMP_ERROR_TOO_DEEP);
}

/* Prefix of an element or attribute name for the parser: "rdf" for the RDF
 * namespace, the registered prefix otherwise, "" without namespace. */
static const char *name_prefix(vkc_xmp_packet *p, const xname *x)
{
    // A name without the separator has no namespace. The RDF URI is matched by exact length and
    // without regard to ASCII case, and always maps to "rdf". Any other URI gives the prefix the
    // packet registered for it, and "" when there is none.
    if (!x->has) return "";
    if (is_rdf_uri_n(x->uri, x->urilen)) return "rdf";
    return vkc_xmp_reg_prefix_text_n(p, x->uri, x->urilen);
}

// Tells whether an expanded name is written "prefix:local" by the packet's registered prefix for
// its URI. For example, if the packet registered "pdfaExtension" for a URI, then URI, 0x7F,
// "schemas" matches "pdfaExtension:schemas". The prefix and the local part are compared exactly. A
// name without the separator, or text without a colon, never matches.
int vkc_xmp_get_compare_extension(vkc_xmp_packet *p, const char *name, const char *text)
{
    if (name == NULL || text == NULL) return 0;
    xname x = xsplit(name);
    if (!x.has) return 0;
    const char *colon = strchr(text, ':');
    if (colon == NULL) return 0;
    const char *pf = vkc_xmp_reg_prefix_text_n(p, x.uri, x.urilen);
    size_t pn = (size_t)(colon - text);
    return strlen(pf) == pn && memcmp(pf, text, pn) == 0 && strcmp(x.local, colon + 1) == 0;
}

// Records one namespace declaration from expat and registers its prefix for the URI in the packet.
// The RDF and meta namespaces start both activated and consumed. Any other declaration waits until
// an element or description takes it up, or until its scope ends.
static void vkc_expat_start_handler(vkc_xmp_packet *p, const char *prefix, const char *uri)
{
    vkc_core *core = p->core;
    if (uri == NULL) return;
    const char *pf = prefix;
    int activated = 0;
    char buf[300];
    if (strcmp(uri, VKC_XMP_NS_RDF) == 0 || strcmp(uri, VKC_XMP_NS_META) == 0) {
        activated = 1;
    } else if (!str_empty(prefix)) {
        // A non-empty prefix may first be replaced by the PDF/A schema rules. For a standard
        // schema URI, it may then be replaced by the standard prefix or by a custom one.
        pf = vkc_xmp_fix_pdfa_schema_name(p, prefix, NULL);
        if (vkc_xmp_standard_row_of_uri(uri) >= 0) {
            const char *q = prefix;
            vkc_xmp_is_standard_schema_custom_prefix(p, &q, uri, NULL);
            pf = q;
        }
        int conflict = 0;
        for (int i = 0; i < p->ndecls; i++)
            if (byte_eq(p->decls[i].prefix, pf) && !byte_eq(p->decls[i].uri, uri)) conflict = 1;
        // When another URI already holds this prefix, the first prefix_k not yet declared is used
        // instead. For example, "dc" declared for one URI and then "dc" for a second gives "dc_1",
        // or "dc_2" if "dc_1" is also taken. The %.255s keeps prefix, underscore, number and NUL
        // within the 300-byte buffer.
        if (conflict) {
            /* the same prefix for another namespace: the first free
             * prefix_1 .. prefix_100 */
            for (int k = 1; k <= 100; k++) {
                snprintf(buf, sizeof buf, "%.255s_%d", pf, k);
                int used = 0;
                for (int i = 0; i < p->ndecls; i++)
                    if (byte_eq(p->decls[i].prefix, buf)) used = 1;
                if (!used) break;
            }
            pf = buf;
        }
    } else {
        // A default declaration gets a prefix only for the PDF/X URI. Any other default
        // declaration is stored with a NULL prefix, and vkc_xmp_activate_step_schemas later uses
        // the registered prefix for it.
        pf = strcmp(uri, VKC_XMP_NS_PDFX) == 0 ? "pdfx" : NULL;
    }
    grow_array(core, (void **)&p->decls, &p->capdecls, p->ndecls, sizeof(vkc_xmp_rdfschema), 8,
               "zorv_vkc_expat_start_handler");
    vkc_xmp_rdfschema *d = &p->decls[p->ndecls];
    memset(d, 0, sizeof *d);
    // The depth of the element being processed at the time of the declaration. Later steps use
    // this depth to choose which declarations make a new description.
    d->depth = p->current ? p->current->depth : 0;
    d->activated = activated;
    d->consumed = activated;
    /* counted before its strings are copied, so that a failed copy is
     * freed with the other declarations */
    p->ndecls++;
    d->prefix = xdup(core, pf);
    d->uri = xdup(core, uri);
    // Called with the final prefix, for example "dc_1" after a conflict, while buf is still in
    // scope.
    vkc_xmp_set_schemas_uri(p, pf, uri);
}

// Expat's end of a namespace scope marks the most recent declaration that is not yet consumed. The
// prefix is not used. Entries stay in the array until cleanup, so the array keeps the order in
// which the declarations were made.
static void vkc_expat_end_handler(vkc_xmp_packet *p, const char *prefix)
{
    (void)prefix;
    for (int i = p->ndecls - 1; i >= 0; i--)
        if (!p->decls[i].consumed) {
            p->decls[i].consumed = 1;
            return;
        }
}

// Adds an xmlns attribute to node for each declaration not yet consumed and not yet activated,
// then marks it activated. With flag 0, declarations already activated at depth 2 or less are
// written again as well. An empty prefix falls back to the prefix registered for the URI.
void vkc_xmp_activate_step_schemas(vkc_xmp_packet *p, vkc_xmp_tree_node *node, int flag)
{
    for (int i = 0; i < p->ndecls; i++) {
        vkc_xmp_rdfschema *d = &p->decls[i];
        if (d->consumed) continue;
        if (d->activated && !(flag == 0 && d->depth <= 2)) continue;
        d->activated = 1;
        const char *pf = d->prefix;
        if (str_empty(pf)) pf = vkc_xmp_reg_prefix_text(p, d->uri);
        vkc_xmp_add_xmlns_attribute(p, node, pf, d->uri);
    }
}

// An exact byte comparison with every recorded declaration, consumed ones included. It tells
// whether the element's namespace was declared anywhere in the packet so far.
static int decl_has_uri_n(vkc_xmp_packet *p, const char *uri, size_t n)
{
    for (int i = 0; i < p->ndecls; i++)
        if (strlen(p->decls[i].uri) == n && memcmp(p->decls[i].uri, uri, n) == 0) return 1;
    return 0;
}

// 0x40000000 is the flag of the parse root and 0x20000000 the flag given to x:xmpmeta and rdf:RDF
// in this file.
static int is_meta_or_root(const vkc_xmp_tree_node *n) { return (n->flags & 0x60000000) != 0; }

static void raise_1757(vkc_xmp_packet *p, const char *local)
{
    char line[24], col[24];
    parse_position(p, line, col);
    vkc_error(p->core, 1757, local, line, col, NULL);
}

static void raise_wrong_list(vkc_xmp_packet *p, const char *name, const char *schema, const char *must)
{
    // Raised as 1708 under custom validation and as 1710 otherwise. The last text is the form the
    // property requires, such as "rdf:Bag" or "rdf:li".
    vkc_error(p->core, p->customvalidation ? 1708 : 1710, name ? name : "", schema ? schema : "", must, NULL);
}

// Gives a property flagged 0x1000 that has no container below it the container its kind bits ask
// for. Outside repair mode, this raises before anything is built. For example, a Bag property
// holding the text "A" becomes property, rdf:Bag, rdf:li "A".
void vkc_xmp_fake_container(vkc_xmp_packet *p, vkc_xmp_tree_node *node)
{
    uint32_t f = node->flags;
    // When several kind bits are set, Alt wins over Bag and Bag wins over Seq.
    const char *cn = (f & 0x40) ? "rdf:Alt" : (f & 0x20) ? "rdf:Bag" : (f & 0x10) ? "rdf:Seq" : NULL;
    if (!p->repairmode) {
        const char *uri = node->description ? node->description->localname : "";
        raise_wrong_list(p, node->localname, uri, cn ? cn : "?");
    }
    if (cn == NULL || !(f & 0x1000)) return;
    vkc_xmp_tree_node *c = vkc_xmp_create_tree_node(p, node, node->description, node->offsets, cn, node->key,
                                                    node->localname, NULL, VKC_XMP_TYPES(f & ~0x1000u, 1));
    vkc_xmp_tree_node *li = vkc_xmp_create_tree_node(p, c, node->description, node->offsets, "rdf:li", node->key,
                                                     node->localname, NULL, VKC_XMP_TYPES(0x80, 1));
    // The value buffer moves to the item, and the property drops it. Only one node owns the bytes,
    // so they cannot be freed twice.
    li->value = node->value;
    li->valuelen = node->valuelen;
    li->valuecap = node->valuecap;
    node->value = NULL;
    node->valuelen = 0;
    node->valuecap = 0;
    if (f & 0x800) vkc_xmp_tree_node_add_attribute(p, li, "xml:lang", "x-default");
}

/* Type of a property element or attribute: the document-information row,
 * else the schema tables, else a replaceable text of no schema. */
static void property_type(vkc_xmp_packet *p, const xname *x, const char *prefix, vkc_xmp_tree_node *desc,
                          uint32_t deflt, vkc_xmp_types *types, const char **key, int *noqname)
{
    // The description's localname holds its schema URI, as start_description creates it. A name
    // without namespace is matched against the document-information rows through that URI. Without
    // a description, it matches any row with that local name.
    const char *duri = desc ? desc->localname : NULL;
    *noqname = 0;
    for (int i = 0; i < XMP_DOCINFO_ROWS; i++) {
        const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
        if (!byte_eq(r->xmpname, x->local)) continue;
        if (x->has) {
            if (!(strlen(r->uri) == x->urilen && memcmp(r->uri, x->uri, x->urilen) == 0)) continue;
        } else if (duri != NULL && !byte_eq(r->uri, duri)) {
            continue;
        }
        *types = VKC_XMP_TYPES(r->flags, r->flags2);
        *key = r->key;
        return;
    }
    if (!str_empty(prefix)) {
        vkc_xmp_types t = VKC_XMP_TYPES(1, 1);
        vkc_xmp_find_standard_property(p, x->local, prefix, &t);
        // When the standard lookup leaves the flags at 1, the default deflt is used instead and
        // the lookup's second flag word is kept.
        if (VKC_XMP_FLAGS(t) == 1) t = VKC_XMP_TYPES(deflt, VKC_XMP_FLAGS2(t));
        *types = t;
        return;
    }
    *types = VKC_XMP_TYPES(deflt, 1);
    *noqname = 1;
    *key = desc ? desc->key : NULL;
}

static void store_escaped_value(vkc_xmp_packet *p, vkc_xmp_tree_node *n, const char *text, size_t len)
{
    // The temporary string is freed on both the normal path and the error path; it is volatile so
    // that the catch branch sees it.
    vkc_bs *volatile bs = vkc_bs_new(p->core);
    VKC_TRY(p->core)
    {
        // The text goes through vkc_xml_validate_text with control-character escaping into the
        // temporary string, and the node then gets that result as its value.
        vkc_xml_validate_text(bs, text, len, VKC_XML_ESC_CTRL);
        vkc_xmp_set_node_value(p, n, vkc_bs_get_cptr(bs), bs->len);
    }
    if (VKC_CATCH(p->core)) {
        vkc_bs_delete(bs);
        vkc_rethrow(p->core);
    }
    vkc_bs_delete(bs);
}

// Handles the attributes of the current node. descflag is 1 for a description made from
// declarations and 0 for any other element. rdf and, outside descriptions, xml attributes stay
// attributes. Other attributes become child properties, and their presence adds
// rdf:parseType="Resource" unless the element already has a parseType. parsetypeseen given as 1
// suppresses that addition.
static void process_attributes(vkc_xmp_packet *p, int descflag, const char *elemname, const char *prefix,
                               const char **atts, int parsetypeseen)
{
    vkc_core *core = p->core;
    vkc_xmp_tree_node *node = p->current;
    int madeprop = 0;
    for (int i = 0; atts != NULL && atts[i] != NULL; i += 2) {
        const char *name = atts[i];
        const char *value = atts[i + 1] ? atts[i + 1] : "";
        if (!descflag) {
            // An attribute with the element's own name, compared without regard to case, is taken
            // as the element's text. It goes through the same checks as character data.
            if (elemname != NULL && eq_ci(name, elemname)) {
                vkc_expat_element_text(p, value, strlen(value));
                continue;
            }
            if (byte_eq(node->qname, "rdf:RDF")) continue;
            if (node->description == NULL || byte_eq(node->qname, "x:xmpmeta")) {
                vkc_xmp_tree_node_add_attribute(p, node, name, value);
                continue;
            }
        }
        xname x = xsplit(name);
        // An attribute without namespace counts as rdf. For example, an unqualified "about" is
        // kept as an attribute and its value emptied, like rdf:about.
        const char *apfx = !x.has ? "rdf" : name_prefix(p, &x);
        if (strcmp(apfx, "rdf") == 0 || (!descflag && strcmp(apfx, "xml") == 0)) {
            int about = strcmp(x.local, "about") == 0 && strcmp(apfx, "rdf") == 0;
            vkc_xmp_tree_node_add_attribute(p, node, name, about ? "" : value);
            if (strcmp(apfx, "rdf") == 0 && strcmp(x.local, "parseType") == 0) {
                parsetypeseen = 1;
                // parseType="Resource" sets 0x8000. vkc_expat_element_text then rejects any
                // non-whitespace text in this node with 1736.
                if (strcmp(value, "Resource") == 0) node->flags |= 0x8000;
            }
            continue;
        }
        vkc_xmp_tree_node *desc = descflag ? node : node->description;
        vkc_xmp_types types;
        const char *key = x.local;
        int noqname;
        property_type(p, &x, apfx, desc, 0x400008, &types, &key, &noqname);
        // Without a schema name, the key becomes the prefix handed in by the caller, and the node
        // keeps no qualified name.
        if (noqname) key = prefix;
        const char *qn = noqname ? NULL : name;
        vkc_xmp_check_node_data_validation(p, desc, node, &qn, x.local, &types);
        vkc_xmp_tree_node *child = vkc_xmp_create_tree_node(p, node, desc, p->curoffsets, qn, key, x.local, NULL, types);
        // Values flagged 0x100 are converted as dates, unless one of the bits 0x1070 is also set,
        // in which case the value stays empty. All other values are stored escaped.
        if (child->flags & 0x100) {
            if (!(child->flags & 0x1070)) {
                char *conv = NULL;
                vkc_xmp_convert_date(core, &conv, value, 0);
                child->value = conv;
                child->valuelen = conv ? strlen(conv) : 0;
            }
        } else {
            store_escaped_value(p, child, value, strlen(value));
        }
        if (child->flags & 0x1000) vkc_xmp_fake_container(p, child);
        madeprop = 1;
    }
    if (madeprop && !parsetypeseen) vkc_xmp_tree_node_add_attribute(p, node, "rdf:parseType", "Resource");
    if (descflag) vkc_xmp_activate_step_schemas(p, node, 0);
}

// Handles rdf:Description. Open declarations are scanned in two passes. Pass 0 takes those at
// depth 3 or more that are not yet activated. Pass 1 takes shallower ones, but only the last two
// declarations unless the current depth is below 4. The first declaration with a known schema
// makes the description, and each later one adds a schema name to it. With none, a placeholder
// description is made.
static void start_description(vkc_xmp_packet *p, const char **atts)
{
    vkc_core *core = p->core;
    vkc_xmp_tree_node *cur = p->current;
    vkc_xmp_tree_node *made = NULL;
    int n = p->ndecls;
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < p->ndecls; i++) {
            vkc_xmp_rdfschema *d = &p->decls[i];
            if (d->consumed) continue;
            if (pass == 0 && !(d->depth >= 3 && !d->activated)) continue;
            if (pass == 1 && !(d->depth < 3 && (i >= n - 2 || cur->depth < 4))) continue;
            const char *opfx = d->prefix, *ouri = d->uri;
            vkc_xmp_types t = VKC_XMP_TYPES(1, 1);
            vkc_xmp_analyze_schema(p, d->prefix, d->uri, &opfx, &ouri, &t);
            // A schema the analysis leaves at flags 1, one that maps to rdf, and one without a URI
            // all make no description.
            if (VKC_XMP_FLAGS(t) == 1 || byte_eq(opfx, "rdf") || ouri == NULL) continue;
            // A description above rdf:RDF gets an rdf:RDF inserted for it, with warning 1748.
            if (p->current->depth < 3) {
                vkc_warning(core, 1748, NULL, NULL, NULL, NULL);
                vkc_xmp_tree_node *rdf = vkc_xmp_create_tree_node(p, p->current, NULL, NULL, "rdf:RDF", "RDF", "RDF",
                                                                  NULL, VKC_XMP_TYPES(0x20000000, 1));
                vkc_xmp_tree_node_add_attribute(p, rdf, "xmlns:rdf", VKC_XMP_NS_RDF);
                p->current = rdf;
                cur = rdf;
            }
            if (made == NULL) {
                // At validation above 1, a description inside another description is refused with
                // 1746.
                if (is_description(p->current) && p->validation > 1)
                    vkc_error(core, 1746, opfx, NULL, NULL, NULL);
                made = vkc_xmp_create_tree_node(p, p->current, NULL, p->curoffsets, "rdf:Description", opfx, ouri,
                                                ouri, t);
                p->current = made;
            } else {
                vkc_xmp_add_multichema_name(p, made, opfx, ouri);
            }
        }
    }
    if (made != NULL) {
        process_attributes(p, 1, NULL, made->key, atts, 0);
        return;
    }
    if (is_description(cur) && p->validation > 1) vkc_error(core, 1744, NULL, NULL, NULL, NULL);
    vkc_xmp_tree_node *ph;
    vkc_xmp_tree_node *pd = cur->description ? cur->description : cur;
    // For origin bit 0x40000 at depth 3, the placeholder is a real description, flag 0x10000000.
    // Otherwise it is a plain node with flags 1 and the key "Description". vkc_expat_end_element
    // moves the children of that plain node up to its parent.
    if ((p->origin & 0x40000) && cur->depth == 3)
        ph = vkc_xmp_create_tree_node(p, cur, NULL, p->curoffsets, "rdf:Description", "Description", "Description",
                                      NULL, VKC_XMP_TYPES(0x10000000, 1));
    else
        ph = vkc_xmp_create_tree_node(p, cur, pd, p->curoffsets, "rdf:Description", "Description", "Description",
                                      NULL, VKC_XMP_TYPES(1, 1));
    p->current = ph;
    // Outside extension schemas, the attributes are copied unchanged. Inside them, the placeholder
    // gets flags 0x2000 and its attributes become properties.
    if (!p->inextschemas) {
        for (int i = 0; atts != NULL && atts[i] != NULL; i += 2)
            vkc_xmp_tree_node_add_attribute(p, ph, atts[i], atts[i + 1]);
    } else if (atts != NULL && atts[0] != NULL) {
        ph->flags = 0x2000;
        process_attributes(p, 0, ph->qname, ph->key, atts, 1);
    }
}

static void vkc_expat_start_element(vkc_xmp_packet *p, const char *name, const char **atts)
{
    vkc_core *core = p->core;
    // The depth is counted before anything else. An element past VKC_XMP_MAX_DEPTH is refused
    // before it can grow the tree. vkc_expat_end_element decrements the count.
    if (++p->nesting > VKC_XMP_MAX_DEPTH) {
        /* Deeper nesting than any XMP needs: refused before it can grow the
         * tree, as an error the caller may skip like an empty packet. */
        char line[24], col[24];
        parse_position(p, line, col);
        p->parsererror = VKC_XMP_ERROR_TOO_DEEP;
        vkc_error(core, 1700, "elements nested too deeply", line, col, NULL);
    }
    // The element's start offset is set here, and its text and end offsets go back to -1 for the
    // node about to be made.
    p->curoffsets[0] = current_byte_index(p);
    p->curoffsets[1] = p->curoffsets[2] = -1;
    xname x = xsplit(name);
    const char *prefix = name_prefix(p, &x);
    const char *local = x.local;
    vkc_xmp_tree_node *cur = p->current;
    // rdf:Description is matched without regard to the case of the prefix or the local name.
    if (eq_ci(prefix, "rdf") && eq_ci(local, "Description")) {
        start_description(p, atts);
        return;
    }
    /* step 4: elements outside any description */
    if (cur->depth < 4 && !eq_ci(local, "RDF") && !eq_ci(local, "xapmeta") && !eq_ci(local, "xmpmeta")) {
        // Below depth 4, only RDF, xapmeta and xmpmeta are allowed. A name whose namespace was
        // never declared raises 1757, and any other name raises 1761.
        if (!x.has || !decl_has_uri_n(p, x.uri, x.urilen)) raise_1757(p, local);
        vkc_error(core, 1761, local, NULL, NULL, NULL);
    }
    /* step 5: namespaces declared on a property element */
    int newest = -1;
    // The most recent declaration that is neither consumed nor activated and sits at depth 3 or
    // more. This is a namespace declared on this element, or since the last description.
    for (int i = p->ndecls - 1; i >= 0; i--)
        if (!p->decls[i].consumed && !p->decls[i].activated && p->decls[i].depth >= 3) {
            newest = i;
            break;
        }
    if (newest >= 0) {
        vkc_xmp_tree_node *made = NULL;
        vkc_xmp_tree_node *target = cur->description;
        // A new description is made only when the current node has no description, or has one
        // above depth 4. Otherwise the new schemas are added to the existing description.
        int makedesc = cur->description == NULL || cur->description->depth < 4;
        // Walks back from the newest open declaration and stops at the first one already
        // activated.
        for (int i = newest; i >= 0; i--) {
            vkc_xmp_rdfschema *d = &p->decls[i];
            if (d->consumed || d->depth < 3) continue;
            if (d->activated) break;
            const char *opfx = d->prefix, *ouri = d->uri;
            vkc_xmp_types t = VKC_XMP_TYPES(1, 1);
            vkc_xmp_analyze_schema(p, d->prefix, d->uri, &opfx, &ouri, &t);
            if (makedesc && made == NULL) {
                made = vkc_xmp_create_tree_node(p, cur, NULL, p->curoffsets, "rdf:Description", opfx, ouri, ouri, t);
                // When the current node is a placeholder, that is flags 1 with the key
                // "Description", the new description takes over its attributes. Otherwise it gets
                // an empty "about".
                if (cur->flags == 1 && byte_eq(cur->key, "Description")) {
                    for (int k = 0; k < cur->nattrs; k++)
                        vkc_xmp_tree_node_add_attribute(p, made, cur->attrs[k].name, cur->attrs[k].value);
                } else {
                    vkc_xmp_tree_node_add_attribute(p, made, "about", "");
                }
                target = made;
            } else if (target != NULL) {
                vkc_xmp_add_multichema_name(p, target, opfx, ouri);
            }
        }
        if (target != NULL) vkc_xmp_activate_step_schemas(p, target, 1);
        if (made != NULL) {
            // An earlier declaration of the element's own namespace, already consumed above depth
            // 3, is reopened. The activation below then adds its xmlns to the new description as
            // well.
            for (int i = 0; i < p->ndecls; i++) {
                vkc_xmp_rdfschema *d = &p->decls[i];
                if (d->consumed && d->depth < 3 && x.has && strlen(d->uri) == x.urilen &&
                    memcmp(d->uri, x.uri, x.urilen) == 0) {
                    d->consumed = 0;
                    d->activated = 0;
                    break;
                }
            }
            vkc_xmp_activate_step_schemas(p, made, 1);
            p->current = made;
            cur = made;
        }
    }
    /* step 6: kind and names of the new node */
    vkc_xmp_types types = VKC_XMP_TYPES(1, 1);
    const char *key = local;
    const char *nlocal = local;
    const char *qconst = NULL; /* a plain name */
    int useexpanded = 0;
    uint32_t kind = 0;
    if (eq_ci(prefix, "rdf")) {
        if (eq_ci(local, "Alt")) kind = 0x40;
        else if (eq_ci(local, "Bag")) kind = 0x20;
        else if (eq_ci(local, "Seq")) kind = 0x10;
    }
    if (kind != 0) {
        /* a container of another kind than its array property requires is
         * turned into the required kind in repair mode */
        if ((cur->flags & 0x1000) && (cur->flags & 0x70) && !(cur->flags & kind) &&
            (p->repairmode || p->validation < 2))
            kind = cur->flags & 0x70;
        // Leaves exactly one kind bit, with Alt before Seq before Bag.
        kind = (kind & 0x40) ? 0x40 : (kind & 0x10) ? 0x10 : 0x20;
        qconst = kind == 0x40 ? "rdf:Alt" : kind == 0x20 ? "rdf:Bag" : "rdf:Seq";
        /* only the value-type bits of the holder: a container directly in a
         * description (not a valid form) must not become a description */
        types = VKC_XMP_TYPES((cur->flags & ~(0x1000u | 0x70u | 0xF0000007u)) | kind, 1);
        key = cur->key;
        nlocal = cur->localname;
    } else if (cur->flags & 0x70) {
        qconst = "rdf:li";
        types = VKC_XMP_TYPES(0x80, 1);
        if (eq_ci(local, "li") && eq_ci(prefix, "rdf")) {
            key = cur->key;
            nlocal = cur->localname;
        } else if (p->repairmode || p->validation < 2) {
            nlocal = "li";
            key = cur->key;
        } else {
            raise_wrong_list(p, cur->localname, cur->description ? cur->description->key : "", "rdf:li");
        }
        p->rdfvaluestate = 0;
    } else if (eq_ci(local, "xapmeta") || eq_ci(local, "xmpmeta")) {
        qconst = "x:xmpmeta";
        nlocal = key = "xmpmeta";
        types = VKC_XMP_TYPES(0x20000000, 1);
    } else if (eq_ci(local, "RDF")) {
        qconst = "rdf:RDF";
        nlocal = key = "RDF";
        types = VKC_XMP_TYPES(0x20000000, 1);
    } else {
        // A declared namespace directly under x:xmpmeta, rdf:RDF or the root raises 1761. Under
        // those nodes, or without a description, the element raises 1757.
        if (x.has && decl_has_uri_n(p, x.uri, x.urilen) && is_meta_or_root(cur))
            vkc_error(core, 1761, local, NULL, NULL, NULL);
        if (is_meta_or_root(cur) || cur->description == NULL) raise_1757(p, local);
        int noqname;
        property_type(p, &x, prefix, cur->description, 0x402008, &types, &key, &noqname);
        // The expanded name becomes the qualified name only when property_type found a schema for
        // the element.
        useexpanded = !noqname;
    }
    /* step 7 */
    if (eq_ci(prefix, "rdf") && strcmp(local, "value") == 0 && p->rdfvaluestate == 0) p->rdfvaluestate = 1;
    const char *qn = useexpanded ? name : qconst;
    /* step 8: schema check */
    vkc_xmp_check_node_data_validation(p, cur->description, cur, &qn, nlocal, &types);
    /* step 9: a repeated property: the later occurrence wins (the query
     * does not touch the scratch string holding the URI) */
    if (x.has && is_description(cur)) {
        // The earlier occurrence is marked with 0x40000000 in flags2 and stays in the tree.
        vkc_xmp_tree_node *earlier = vkc_xmp_earlier_property(p, cur, local, xname_uri(p, &x));
        if (earlier != NULL) earlier->flags2 |= 0x40000000;
    }
    /* step 10 */
    vkc_xmp_tree_node *node =
        vkc_xmp_create_tree_node(p, cur, cur->description, p->curoffsets, qn, key, nlocal, NULL, types);
    p->current = node;
    // Entering a pdfaExtension:schemas property sets inextschemas. Placeholder descriptions below
    // it then turn their attributes into properties.
    if (vkc_xmp_get_compare_extension(p, node->qname, "pdfaExtension:schemas")) p->inextschemas = 1;
    /* step 11 */
    process_attributes(p, 0, node->qname, prefix, atts, 0);
}


static void vkc_expat_end_element(vkc_xmp_packet *p, const char *name)
{
    (void)name;
    vkc_core *core = p->core;
    vkc_xmp_tree_node *node = p->current;
    // The depth count never goes below zero. The current node is then closed whatever the
    // element's name, since expat only reports matching ends.
    if (p->nesting > 0) p->nesting--;
    if (node == NULL) return;
    p->curoffsets[2] = current_byte_index(p);
    node->offsets[2] = p->curoffsets[2];
    // The value is trimmed first, so its length is exact before it is converted or escaped.
    vkc_xmp_trim_value(p, node);
    if (node->valuelen > 0) {
        const char *v = node->value;
        size_t len = node->valuelen;
        char *conv = NULL;
        // The value starts with the backslash-escaped form of one of the two UTF-16 byte-order
        // marks. The length limit keeps the cast to int exact. When the conversion fails, the
        // original bytes stay as the value.
        if (len >= 8 && len < 0x7FFFFFFF && (memcmp(v, "\\376\\377", 8) == 0 || memcmp(v, "\\377\\376", 8) == 0)) {
            /* UTF-16 written as backslash escapes; the result is temporary
             * memory, so that nothing leaks when storing it fails */
            int outfmt = VKC_TF_UTF8, outlen = 0;
            vkc_char_callback cb;
            vkc_init_char_callback(&cb);
            if (vkc_convert_string(core, VKC_TF_AUTO, 0, NULL, &cb, v, (int)len, &outfmt, NULL, &conv, &outlen,
                                   VKC_CONV_BACKSLASH | VKC_CONV_NOBOM | VKC_CONV_TMPMEM, 0) == 0 &&
                conv != NULL) {
                v = conv;
                len = (size_t)outlen;
            } else {
                conv = NULL;
            }
        }
        // With escapetext set, the converted or original text is stored escaped. Otherwise only a
        // converted value replaces the stored one.
        if (p->escapetext) store_escaped_value(p, node, v, len);
        else if (conv != NULL) vkc_xmp_set_node_value(p, node, v, len);
        if (conv != NULL) vkc_free_tmp(core, conv);
    }
    // An array property that ended without any child gets its container made from its text.
    if (node->nchildren == 0 && (node->flags & 0x1000)) vkc_xmp_fake_container(p, node);
    if ((node->flags & 0x80) && p->rdfvaluestate != -1) p->rdfvaluestate = -1;
    // A placeholder's children are appended to its parent. A parent that is not a description, not
    // x:xmpmeta or rdf:RDF, and not the root also gets rdf:parseType="Resource" once.
    if (node->flags == 1 && byte_eq(node->key, "Description") && node->parent != NULL) {
        vkc_xmp_tree_node *parent = node->parent;
        for (int i = 0; i < node->nchildren; i++)
            if (node->children[i] != NULL) vkc_xmp_append_tree_node(p, parent, node->children[i]);
        if (!(parent->flags & 0x70000000)) {
            int has = 0;
            for (int i = 0; i < parent->nattrs; i++)
                if (byte_eq(parent->attrs[i].name, "rdf:parseType")) has = 1;
            if (!has) vkc_xmp_tree_node_add_attribute(p, parent, "rdf:parseType", "Resource");
        }
    }
    // The parse root has no parent, so an end at the root leaves current on the root.
    if (node->parent != NULL) p->current = node->parent;
    p->lastdepth = node->depth;
    vkc_xmp_tree_node *c = p->current;
    // Runs when a direct child of a pdfaExtension:schemas property ends, because current is then
    // that property. It does not run when the property itself ends. It clears inextschemas and
    // builds the extension-schema records from the property.
    if (c != NULL && vkc_xmp_get_compare_extension(p, c->qname, "pdfaExtension:schemas")) {
        p->inextschemas = 0;
        vkc_xmp_build_ext_schemas(p, c);
    }
}

static void vkc_expat_element_text(vkc_xmp_packet *p, const char *text, size_t len)
{
    vkc_xmp_tree_node *node = p->current;
    if (node == NULL) return;
    // Nodes with none of the bits 0xFF8 take no text: the root, x:xmpmeta, rdf:RDF, descriptions
    // and placeholders as made in this file. Only whitespace is allowed there, and any other byte
    // raises 1752.
    uint32_t t = node->flags & 0xFF8;
    if (t == 0 || (node->flags & 0x8000)) {
        for (size_t i = 0; i < len; i++) {
            unsigned char c = (unsigned char)text[i];
            // In a parseType="Resource" node, any byte above 0x20 raises 1736, reported with the
            // node's prefix, its key and the key of its description.
            if ((node->flags & 0x8000) && c > 0x20) {
                xname x = xsplit(node->qname);
                const char *pf = vkc_xmp_reg_prefix_text_n(p, x.uri, x.urilen);
                vkc_error(p->core, 1736, pf, node->key ? node->key : "",
                          node->description && node->description->key ? node->description->key : "", NULL);
            }
            if (t == 0 && !(c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r'))
                vkc_error(p->core, 1752, node->qname ? node->qname : "", NULL, NULL, NULL);
        }
        return;
    }
    // Only the first piece of text sets the text offset. The following pieces are appended to the
    // same value.
    if (node->offsets[1] < 0) {
        node->offsets[1] = current_byte_index(p);
        p->curoffsets[1] = node->offsets[1];
    }
    vkc_xmp_append_value(p, node, text, len);
}

static void vkc_expat_instruction(vkc_xmp_packet *p, const char *target, const char *data)
{
    if (target == NULL) return;
    // The xpacket begin and end instructions are dropped. The target and the start of the data are
    // compared without regard to case.
    if (eq_ci(target, "xpacket") && data != NULL &&
        (vkc_strincmp_a(data, "begin=", 6) == 0 || vkc_strincmp_a(data, "end=", 4) == 0))
        return;
    vkc_xmp_tree_node *cur = p->current;
    if (cur == NULL) return;
    // Any other processing instruction becomes a child node with flags 0x4, named by its target
    // and holding its data as the value.
    vkc_xmp_create_tree_node(p, cur, cur->description, p->curoffsets, target, target, target, data,
                             VKC_XMP_TYPES(0x4, 1));
}
