/* Serialisation of an XMP packet into its packet text and into the
 * /Metadata stream object.  Implemented in vkx_xmlgen.cpp; owns nothing
 * beyond the packet's serialised text; calls the core (byte strings, dates),
 * the XML escaping (vkx_xmlesc.h, included here for the serialisers' users),
 * the XMP engine (vkx_xmp) and the PDF writer (vkx_output). */
#ifndef VKX_XMLGEN_H
#define VKX_XMLGEN_H

#include <stddef.h>
#include <stdint.h>

#include "vkc.h"
#include "vkx_xmlesc.h"
#include "vkx_xmp.h"

typedef struct vkc_output_s vkc_output;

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
