/* XML escaping for every producer of XMP text, and the serialisation of an
 * XMP packet into its packet text and into the /Metadata stream object.
 * Implemented in vkx_xmlgen.cpp; owns nothing beyond the packet's serialised
 * text; calls the core (byte strings, dates), the XMP engine (vkx_xmp) and
 * the PDF writer (vkx_output). */
#ifndef VKX_XMLGEN_H
#define VKX_XMLGEN_H

#include <stddef.h>
#include <stdint.h>

#include "vkc.h"
#include "vkx_xmp.h"

typedef struct vkc_output_s vkc_output;

/* Escaping flags: replace the control characters XML 1.0 forbids by a
 * reference to U+FFFD; also escape line feed and carriage return. */
#define VKC_XML_ESC_CTRL 0x40000000u
#define VKC_XML_ESC_LINEENDS 0x80000000u

/* Escape text of one byte into buf (at least 9 bytes), or NULL when the byte
 * stays as it is.  Without VKC_XML_ESC_CTRL a forbidden control byte becomes
 * a character reference (&#x1B;), which is not well-formed XML 1.0; the
 * producers of this system always pass VKC_XML_ESC_CTRL. */
const char *vkc_xml_get_entity(int c, char *buf, uint32_t flags);
/* Appends n bytes of text (stopping at a NUL byte) to bs, escaped. */
void vkc_xml_validate_text(vkc_bs *bs, const char *text, size_t n, uint32_t flags);
/* Escapes the heap string *value (core allocator) in place; 1 when changed. */
int vkc_xml_escape_value(vkc_core *core, char **value, uint32_t flags);
/* Empties bs, escapes text into it (entities and U+FFFD for control bytes)
 * and returns its contents. */
const char *vkc_xml_validate_text_buff(vkc_bs *bs, const char *text);

/* ---- packet text ---- */
#define VKC_XMP_HEADER_LEN 53
#define VKC_XMP_PADDING_LEN 2048
const char *vkc_xmp_get_trailer_r(void);
const char *vkc_xmp_get_trailer_w(void);
int vkc_xmp_get_padding_len(void);
int vkc_xmp_has_utf8_xpacket_header(const char *text, size_t length);

/* Finishes and serialises the packet: sets the metadata dates (unless
 * keepdates), runs the deferred validation and writes the text.  pdfxlevel is
 * the PDF/X level of the output (7 to 11 also set xmp:ModifyDate). */
void vkc_xmp_stop_packet(vkc_xmp_packet *p, int pdfxlevel, const char *date, int keepdates);
void vkc_xmp_save_header(vkc_xmp_packet *p);
void vkc_xmp_save_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *node);
void vkc_xmp_save_tree_node_attribute(vkc_xmp_packet *p, vkc_xmp_tree_node *node);
void vkc_xmp_save_origin(vkc_xmp_packet *p, const char *name);
void vkc_xmp_rewrite_xmlpacket(vkc_xmp_packet *p);
/* The serialised text (not a copy) and its length. */
const char *vkc_xmp_get_xmlpacket(vkc_xmp_packet *p, size_t *length);
/* A heap copy (vkc_free) of the serialised text. */
char *vkc_xmp_copy_xmlpacket(vkc_xmp_packet *p, size_t *length);

/* Writes the /Type/Metadata/Subtype/XML stream object (never compressed;
 * encrypted unless plainmeta); a null packet gives an empty stream.
 * Returns the data length, -1 when the writer gave none. */
int64_t vkc_write_xmp_packet(vkc_output *out, vkc_xmp_packet *p, int plainmeta, vkc_id number,
                             int generation, vkc_id lenobj);
vkc_id vkc_write_metadata(vkc_output *out, int plainmeta, int compress, const char *data,
                          size_t length, vkc_id number, int generation, vkc_id lenobj,
                          int64_t *datalength);

#endif
