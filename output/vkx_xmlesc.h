/* XML escaping for every producer of XMP text (vkx_xmlesc.cpp): entity and
 * character references for single bytes, escaped appends to byte strings and
 * in-place escaping of heap strings.  Owns nothing; calls the core. */
#ifndef VKX_XMLESC_H
#define VKX_XMLESC_H

#include <stddef.h>
#include <stdint.h>

#include "vkc.h"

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

#endif
