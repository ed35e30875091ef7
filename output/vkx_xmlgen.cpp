/* Serialisation of an XMP packet: the xpacket frame, the node tree as
 * RDF/XML and the /Metadata stream object.  Owns only the packet's serialised
 * text.  Calls the core (byte strings, dates), the XML escaping
 * (vkx_xmlesc), the XMP engine (vkx_xmp) and the PDF writer (vkx_output). */
#include <stdio.h>
#include <string.h>

#include "vkc.h"
#include "vkx_output.h"
#include "vkx_xmlesc.h"
#include "vkx_xmlgen.h"
#include "vkx_xmp.h"

#define VKC_UNIT "vkx_xmlgen"

/* ===================================================================== */
/* Packet frame                                                            */
/* ===================================================================== */

static const char kPacketHeader[] = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
// The same header with single quotes: vkc_xmp_has_utf8_xpacket_header accepts either, but
// vkc_xmp_save_header writes only the double-quoted one.
static const char kPacketHeader2[] = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>";
static const char kTrailerR[] = "<?xpacket end=\"r\"?>";

const char *vkc_xmp_get_trailer_r(void) { return kTrailerR; }

const char *vkc_xmp_get_trailer_w(void)
{
    // Room for the padding, one newline and the trailer with its NUL, since sizeof kTrailerR
    // counts the NUL.
    static char padded[VKC_XMP_PADDING_LEN + 1 + sizeof kTrailerR];
    // The text is built on the first call only; padded[0] is a newline afterwards, so later calls
    // return it at once.
    if (padded[0] == 0) {
        char tmp[sizeof padded];
        // A newline every hundred positions and spaces elsewhere, e.g. positions 0, 100 and 2000
        // are newlines.
        for (int i = 0; i < VKC_XMP_PADDING_LEN; i++) tmp[i] = (i % 100 == 0) ? '\n' : ' ';
        tmp[VKC_XMP_PADDING_LEN] = '\n';
        // The "w" trailer has the same length as the "r" one, so copying sizeof kTrailerR bytes
        // also copies its NUL.
        memcpy(tmp + VKC_XMP_PADDING_LEN + 1, "<?xpacket end=\"w\"?>", sizeof kTrailerR);
        memcpy(padded, tmp, sizeof padded);
    }
    return padded;
}

int vkc_xmp_get_padding_len(void) { return VKC_XMP_PADDING_LEN; }

int vkc_xmp_has_utf8_xpacket_header(const char *text, size_t length)
{
    // Only the first VKC_XMP_HEADER_LEN bytes are compared; NULL or shorter text gives 0.
    if (text == NULL || length < VKC_XMP_HEADER_LEN) return 0;
    return memcmp(text, kPacketHeader, VKC_XMP_HEADER_LEN) == 0 || memcmp(text, kPacketHeader2, VKC_XMP_HEADER_LEN) == 0;
}

void vkc_xmp_save_header(vkc_xmp_packet *p)
{
    // The header is appended, not written over, so callers empty p->text first, as
    // vkc_xmp_stop_packet does.
    vkc_bs_write(p->text, kPacketHeader, VKC_XMP_HEADER_LEN);
    vkc_bs_putc(p->text, '\n');
}

void vkc_xmp_rewrite_xmlpacket(vkc_xmp_packet *p)
{
    if (p->text != NULL) vkc_bs_rewrite(p->text);
}

const char *vkc_xmp_get_xmlpacket(vkc_xmp_packet *p, size_t *length)
{
    // A packet without a byte string reports length 0 and hands back "".
    if (length) *length = p->text ? p->text->len : 0;
    return p->text ? vkc_bs_get_cptr(p->text) : "";
}

char *vkc_xmp_copy_xmlpacket(vkc_xmp_packet *p, size_t *length)
{
    size_t n = 0;
    const char *t = vkc_xmp_get_xmlpacket(p, &n);
    // One extra byte keeps the copy NUL-terminated even when the text is empty; the caller frees
    // it with vkc_free.
    char *d = (char *)vkc_malloc(p->core, n + 1, "zorv_vkc_xmp_copy_xmlpacket");
    memcpy(d, t, n);
    d[n] = 0;
    if (length) *length = n;
    return d;
}

/* ===================================================================== */
/* Names and attributes                                                    */
/* ===================================================================== */

/* Appends a name: an expanded name as prefix:local with the registered
 * prefix of its namespace, or only the local name without one. */
static void put_name(vkc_xmp_packet *p, vkc_bs *out, const char *name)
{
    if (name == NULL) return;
    // The byte 0x7F separates the namespace URI from the local name in an expanded name, the form
    // make_expanded in vkx_xmp builds.
    const char *sep = strchr(name, 0x7F);
    if (sep == NULL) {
        vkc_bs_puts(out, name);
        return;
    }
    // Splitting overwrites the packet's scratch URI and local buffers, so the URI read on the next
    // line must be used before any other split.
    vkc_xmp_split_origin(p, name);
    const char *pf = vkc_xmp_get_prefix_for_saved_uri(p, vkc_xmp_scratch_uri(p));
    // With no registered prefix, or an empty or NULL one, only the local name after the separator
    // is written.
    if (pf != NULL && *pf != 0) {
        vkc_bs_puts(out, pf);
        vkc_bs_putc(out, ':');
    }
    vkc_bs_puts(out, sep + 1);
}

void vkc_xmp_save_origin(vkc_xmp_packet *p, const char *name) { put_name(p, p->text, name); }

static void put_attr_value(vkc_bs *out, const char *value)
{
    // The value comes out in double quotes, and line feeds and carriage returns in it come out as
    // character references.
    vkc_bs_puts(out, "=\"");
    /* Attribute values are stored as they were given and escaped once
     * here. */
    if (value != NULL) vkc_xml_validate_text(out, value, strlen(value), VKC_XML_ESC_CTRL | VKC_XML_ESC_LINEENDS);
    vkc_bs_putc(out, '"');
}

void vkc_xmp_save_tree_node_attribute(vkc_xmp_packet *p, vkc_xmp_tree_node *node)
{
    // A node whose flags are all zero writes no attributes at all.
    if (node->flags == 0) return;
    vkc_core *core = p->core;
    vkc_bs *out = p->text;
    int isdesc = (node->flags & 0x10000000) != 0;
    /* names already written, to drop repeated attributes and repeated
     * namespace declarations */
    vkc_bs *volatile seen = vkc_bs_new(core);
    // nm holds the name of the current attribute as it will be written; seen holds every written
    // name, one per line.
    vkc_bs *volatile nm = vkc_bs_new(core);
    VKC_TRY(core)
    {
        // Attributes are written in their stored order; the first of several with the same stored
        // name wins.
        for (int i = 0; i < node->nattrs; i++) {
            const vkc_xmp_attribute *a = &node->attrs[i];
            if (a->name == NULL) continue;
            int dup = 0;
            for (int k = 0; k < i && !dup; k++)
                if (node->attrs[k].name != NULL && strcmp(node->attrs[k].name, a->name) == 0) dup = 1;
            if (dup) continue;
            const char *sep = strchr(a->name, 0x7F);
            vkc_bs_rewrite(nm);
            // "about" bare or in any namespace is written as rdf:about.
            if (strcmp(a->name, "about") == 0 || (sep != NULL && strcmp(sep + 1, "about") == 0)) {
                vkc_bs_puts(nm, "rdf:about");
            } else if (isdesc && strncmp(a->name, "xmlns:", 6) == 0) {
                /* a declaration is written only for a namespace that some
                 * property uses, under the prefix the element names get */
                if (!vkc_xmp_is_schema_in_use(p, a->value)) continue;
                // The registered prefix for the URI overrides the one stored in the name: if the
                // URI is registered under "xmp", a stored xmlns:xap is written as xmlns:xmp.
                const char *pf = vkc_xmp_get_prefix_for_saved_uri(p, a->value);
                vkc_bs_puts(nm, "xmlns:");
                vkc_bs_puts(nm, (pf != NULL && *pf != 0) ? pf : a->name + 6);
            } else if (isdesc && strchr(a->name, ':') != NULL && strcmp(a->name, "rdf:about") != 0) {
                // Other prefixed attributes of a description are also dropped unless their value
                // is a namespace URI marked as in use.
                if (!vkc_xmp_is_schema_in_use(p, a->value)) continue;
                vkc_bs_puts(nm, a->name);
            } else {
                put_name(p, nm, a->name);
            }
            /* the same written name only once */
            const char *w = vkc_bs_get_cptr(nm);
            // Different stored names can yield the same written one (xmlns:xap and xmlns:xmp both
            // written as xmlns:xmp), so written names are checked again.
            size_t wl = nm->len;
            const char *s = vkc_bs_get_cptr(seen);
            int again = 0;
            // Walks the newline-separated list in seen, comparing each entry by length and bytes
            // with the name about to be written.
            for (const char *q = s; q != NULL && *q != 0;) {
                const char *e = strchr(q, '\n');
                size_t l = e ? (size_t)(e - q) : strlen(q);
                if (l == wl && memcmp(q, w, wl) == 0) again = 1;
                q = e ? e + 1 : NULL;
            }
            if (again) continue;
            // The name is recorded before it is written, so a later attribute with the same
            // written name is skipped.
            vkc_bs_write(seen, w, wl);
            vkc_bs_putc(seen, '\n');
            vkc_bs_putc(out, ' ');
            vkc_bs_write(out, w, wl);
            put_attr_value(out, a->value);
        }
    }
    if (VKC_CATCH(core)) {
        vkc_bs_delete(seen);
        vkc_bs_delete(nm);
        vkc_rethrow(core);
    }
    vkc_bs_delete(seen);
    vkc_bs_delete(nm);
}

/* ===================================================================== */
/* Tree                                                                    */
/* ===================================================================== */

static int writable(const vkc_xmp_tree_node *n)
{
    // Flags bit 0x1 or flags2 bit 0x40000000 hides a node; vkc_xmp_merge_tree_inside sets both on
    // a merged-away description.
    return n != NULL && !(n->flags & 0x1) && !(n->flags2 & 0x40000000);
}

static int has_writable_children(const vkc_xmp_tree_node *n)
{
    for (int i = 0; i < n->nchildren; i++)
        if (writable(n->children[i])) return 1;
    return 0;
}

static void indent(vkc_bs *out, int depth)
{
    for (int i = 0; i < depth; i++) vkc_bs_write(out, "  ", 2);
}

/* Length at which a value is written, and whether it ends cleanly, after
 * the treatment of trailing white space. */
static size_t trimmed_length(const vkc_xmp_tree_node *n, int *clean)
{
    // clean stays 1 unless the kept part ends in a line end that must be followed by indentation
    // before the closing tag.
    size_t len = n->valuelen;
    *clean = 1;
    if (len == 0 || n->value == NULL) return 0;
    const char *v = n->value;
    size_t r = len;
    // r is the length without trailing line ends, form feeds, blanks and tabs.
    while (r > 0) {
        char c = v[r - 1];
        if (c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x09) r--;
        else break;
    }
    // E and B are the first line-end byte and the first blank or tab in the trailing white space;
    // len means none was found.
    size_t E = len, B = len;
    for (size_t i = r; i < len; i++) {
        char c = v[i];
        if ((c == 0x0A || c == 0x0C || c == 0x0D) && E == len) E = i;
        if ((c == 0x20 || c == 0x09) && B == len) B = i;
    }
    // Trailing white space with no line end is kept whole, so "abc  " keeps all five bytes.
    if (E == len) return len;
    // Both can be 0 only when the whole value is white space, which is then dropped.
    if (E == 0 || B == 0) return 0;
    // Nodes whose origin has both bits of 0x40010 or both bits of 0x40002 keep the first trailing
    // line end and drop the rest.
    if ((n->origin & 0x40010) == 0x40010 || (n->origin & 0x40002) == 0x40002) return E + 1;
    // A blank before the first line end: "abc \n  " gives r 3, B 3 and E 4, so four bytes "abc "
    // are kept with clean set.
    if (B < E) return E;
    *clean = 0;
    // A line end first: "abc\n " gives E 3 and B 4, so "abc\n" is kept and clean is 0.
    return E + 1;
}

/* The tree is at most a few hundred levels deep (node creation refuses
 * deeper nodes), which bounds this recursion. */
void vkc_xmp_save_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *node)
{
    // Each writable child is written in slot order, and element children recurse; the depth stored
    // in each node sets the indentation.
    vkc_bs *out = p->text;
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *n = node->children[i];
        if (!writable(n)) continue;
        int clean;
        size_t vlen = trimmed_length(n, &clean);
        int isdesc = (n->flags & 0x10000000) != 0;
        int kids = has_writable_children(n);
        // A description with nothing writable below it is left out entirely, without its tags.
        if (isdesc && !kids) continue;
        // Descriptions marked for a standard that the packet's modes leave inactive are also left
        // out.
        if (isdesc && vkc_xmp_skip_nomatch_standard(p, n)) continue;
        // An element with no children and no kept value is written as an empty element unless the
        // next test drops it.
        int empty = !isdesc && !kids && vlen == 0;
        /* a value given as an attribute (rdf:resource) is kept */
        if (empty && n->nattrs == 0 && (n->flags & 0x1000000)) continue;
        // Indentation is two blanks per level of the node's stored depth.
        indent(out, n->depth);
        // Flags bit 0x4 marks a processing instruction and 0x2 a comment; both write their value
        // raw.
        if (n->flags & 0x4) {
            vkc_bs_puts(out, "<?");
            vkc_bs_puts(out, n->qname ? n->qname : "");
            vkc_bs_putc(out, ' ');
            if (n->value) vkc_bs_write(out, n->value, n->valuelen);
            vkc_bs_puts(out, "?>\n");
            continue;
        }
        if (n->flags & 0x2) {
            vkc_bs_puts(out, "<!-- ");
            if (n->value) vkc_bs_write(out, n->value, n->valuelen);
            vkc_bs_puts(out, " -->\n");
            continue;
        }
        if (isdesc) {
            // A description with attributes opens with its own name and attributes; one without
            // opens as rdf:Description with an empty about and xmlns:key bound to its localname,
            // which holds its namespace URI.
            if (n->nattrs > 0) {
                vkc_bs_putc(out, '<');
                put_name(p, out, n->qname);
                vkc_xmp_save_tree_node_attribute(p, n);
                vkc_bs_puts(out, ">\n");
            } else {
                vkc_bs_puts(out, "<rdf:Description rdf:about=\"\" xmlns:");
                vkc_bs_puts(out, n->key ? n->key : "");
                put_attr_value(out, n->localname);
                vkc_bs_puts(out, ">\n");
            }
            // The closing tag of a description is always built from its qname.
            vkc_xmp_save_tree_node(p, n);
            indent(out, n->depth);
            vkc_bs_puts(out, "</");
            put_name(p, out, n->qname);
            vkc_bs_puts(out, ">\n");
            continue;
        }
        vkc_bs_putc(out, '<');
        put_name(p, out, n->qname);
        vkc_xmp_save_tree_node_attribute(p, n);
        // An element with writable children gets its children first, then any kept value after
        // them.
        if (kids) {
            vkc_bs_puts(out, ">\n");
            vkc_xmp_save_tree_node(p, n);
            if (vlen > 0) vkc_bs_write(out, n->value, vlen);
            // The closing tag is indented unless a kept value ended cleanly just before it.
            if (!(vlen > 0 && clean)) indent(out, n->depth);
        } else if (empty) {
            vkc_bs_puts(out, "/>\n");
            continue;
        } else {
            vkc_bs_putc(out, '>');
            // Stored values are already XML text, so they are written as they are, cut to the
            // trimmed length.
            vkc_bs_write(out, n->value, vlen);
            if (!clean) indent(out, n->depth);
        }
        vkc_bs_puts(out, "</");
        put_name(p, out, n->qname);
        vkc_bs_puts(out, ">\n");
    }
}

void vkc_xmp_stop_packet(vkc_xmp_packet *p, int pdfxlevel, const char *date, int keepdates)
{
    vkc_core *core = p->core;
    // Metadata dates are set only when the packet made its own identifiers and the caller does not
    // keep the dates.
    if (!keepdates && p->idsmade) {
        char now[VKC_PDFDATE_SIZE];
        now[0] = 0;
        const char *d = date;
        // Without a given date, the current time is used.
        if (d == NULL) {
            vkc_get_timestr(core, now, 0);
            d = now;
        }
        // The document-information key ModDate is passed, and vkc_xmp_add_value_to_packet maps it
        // through its row; it is set only under standard mode 0x10000 or PDF/X levels 7 to 11.
        if ((p->standardmodes & 0x10000) || (pdfxlevel >= 7 && pdfxlevel <= 11))
            vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_FINAL, "xmp", "ModDate", d, NULL);
        vkc_xmp_add_value_to_packet(p, VKC_XMP_ORIGIN_FINAL, "xmp", "MetadataDate", d, NULL);
    }
    // The text is emptied before serialising, since vkc_xmp_save_header appends.
    vkc_bs_rewrite(p->text);
    // The deferred validation runs once, only in modes 1 and 2, and is then marked done.
    if (p->validationpending && p->customvalidation && (p->mode == 1 || p->mode == 2)) {
        vkc_xmp_validate_suspected_tree_node(p, p->root);
        p->validationpending = 0;
    }
    VKC_TRY(core)
    {
        vkc_xmp_save_header(p);
        vkc_xmp_save_tree_node(p, p->root);
        vkc_bs_puts(p->text, kTrailerR);
    }
    if (VKC_CATCH(core)) {
        // After a failure the text is emptied again, so no half-written packet remains.
        vkc_bs_rewrite(p->text);
        vkc_rethrow(core);
    }
}

/* ===================================================================== */
/* Metadata stream                                                         */
/* ===================================================================== */

vkc_id vkc_write_metadata(vkc_output *out, int plainmeta, int compress, const char *data, size_t length,
                          vkc_id number, int generation, vkc_id lenobj, int64_t *datalength)
{
    // The stream is encrypted unless plainmeta is set, and compressed only when compress is set.
    int flags = (plainmeta ? 0 : VKC_STREAM_ENCRYPT) | (compress ? VKC_STREAM_COMPRESS : 0);
    vkc_id id;
    // With a length object, /Length is written as a reference to it; otherwise the call passes 0
    // instead of -1.
    if (lenobj > 0) {
        id = vkc_begin_stream_obj(out, number, generation, -1, flags);
        vkc_name_objref2(out, "/Length", lenobj, 0);
    } else {
        id = vkc_begin_stream_obj(out, number, generation, 0, flags);
    }
    vkc_puts(out, "/Type/Metadata/Subtype/XML");
    vkc_begin_stream_data(out);
    // Empty data writes nothing between the stream keywords.
    if (length > 0) vkc_write(out, data, (int64_t)length);
    int64_t dl = -1;
    // dl stays -1 unless the writer reports a length.
    vkc_end_stream_obj(out, &dl);
    if (datalength) *datalength = dl;
    return id;
}

int64_t vkc_write_xmp_packet(vkc_output *out, vkc_xmp_packet *p, int plainmeta, vkc_id number, int generation,
                             vkc_id lenobj)
{
    size_t n = 0;
    // A NULL packet gives empty data, and compress is always 0 here.
    const char *data = p ? vkc_xmp_get_xmlpacket(p, &n) : "";
    int64_t dl = -1;
    vkc_write_metadata(out, plainmeta, 0, data, n, number, generation, lenobj, &dl);
    return dl;
}
