/* XML escaping for every producer of XMP text: entity and character
 * references for single bytes, escaped appends to byte strings and in-place
 * escaping of heap strings.  Owns nothing.  Calls the core (keyword tables,
 * byte strings, memory). */
#include <stdio.h>
#include <string.h>

#include "vkc.h"
#include "vkx_xmlesc.h"

#define VKC_UNIT "vkx_xmlesc"

// Maps the five characters that XML reserves to their predefined entities for vkc_get_keyword; the
// NULL row ends the list.
static const vkc_keylist vkc_escentities_keylist[] = {
    {"&amp;", 38}, {"&apos;", 39}, {"&gt;", 62}, {"&lt;", 60}, {"&quot;", 34}, {NULL, 0},
};

const char *vkc_xml_get_entity(int c, char *buf, uint32_t flags)
{
    // Only the low byte counts, so a signed char passed as a negative int still maps to its byte,
    // e.g. -1 becomes 0xFF.
    c &= 0xFF;
    // With VKC_XML_ESC_CTRL, the control bytes other than NUL, tab, line feed and carriage return
    // are replaced before any other test.
    if ((flags & VKC_XML_ESC_CTRL) && ((c >= 0x01 && c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F)))
        return "&#xFFFD;";
    // No byte from 0x40 up needs escaping, so the table lookup is skipped for them.
    if (c >= 0x40) return NULL;
    const char *e = vkc_get_keyword(c, vkc_escentities_keylist);
    if (e != NULL) return e;
    // After the entity lookup, the remaining printable bytes 0x20 to 0x3F stay as they are.
    if (c >= 0x20) return NULL;
    if (c == 0x09 || c == 0x0C || c == 0) return NULL;
    if (c == 0x0A || c == 0x0D) {
        if (!(flags & VKC_XML_ESC_LINEENDS)) return NULL;
        return c == 0x0A ? "&#x0A;" : "&#x0D;";
    }
    // Any other control byte becomes a two-digit hexadecimal reference, e.g. 0x1B gives "&#x1B;",
    // eight characters plus the NUL within the nine bytes of buf.
    snprintf(buf, 9, "&#x%02X;", (unsigned)c);
    return buf;
}

void vkc_xml_validate_text(vkc_bs *bs, const char *text, size_t n, uint32_t flags)
{
    if (text == NULL) return;
    char buf[9];
    size_t run = 0; /* start of the bytes not yet written */
    size_t i = 0;
    // The scan stops at n bytes or at the first NUL, whichever comes first.
    for (; i < n && text[i] != 0; i++) {
        const char *e = vkc_xml_get_entity((unsigned char)text[i], buf, flags);
        if (e == NULL) continue;
        // Unchanged bytes are copied as one run up to the byte that needs a reference, not one at
        // a time.
        if (i > run) vkc_bs_write(bs, text + run, i - run);
        vkc_bs_puts(bs, e);
        run = i + 1;
    }
    // Writes the unchanged tail after the last reference, or the whole text when nothing was
    // escaped.
    if (i > run) vkc_bs_write(bs, text + run, i - run);
}

int vkc_xml_escape_value(vkc_core *core, char **value, uint32_t flags)
{
    if (value == NULL || *value == NULL) return 0;
    char buf[9];
    const char *s = *value;
    size_t i = 0;
    for (; s[i] != 0; i++)
        if (vkc_xml_get_entity((unsigned char)s[i], buf, flags) != NULL) break;
    // When no byte needs escaping, nothing is allocated and *value is left as it is.
    if (s[i] == 0) return 0;
    vkc_bs *volatile bs = vkc_bs_new(core);
    char *volatile d = NULL;
    VKC_TRY(core)
    {
        vkc_xml_validate_text(bs, s, strlen(s), flags);
        size_t n = bs->len;
        // The copy gets two NUL bytes after the escaped text.
        d = (char *)vkc_malloc(core, n + 2, "zorv_vkc_xml_escape_value");
        memcpy(d, vkc_bs_get_cptr(bs), n);
        d[n] = 0;
        d[n + 1] = 0;
    }
    if (VKC_CATCH(core)) {
        vkc_bs_delete(bs);
        vkc_rethrow(core);
    }
    vkc_bs_delete(bs);
    // The old string is freed only after the escaped copy exists, so a raise before this line
    // leaves *value intact.
    vkc_free(core, *value);
    *value = d;
    return 1;
}

const char *vkc_xml_validate_text_buff(vkc_bs *bs, const char *text)
{
    vkc_bs_rewrite(bs);
    // The flags include VKC_XML_ESC_CTRL but not VKC_XML_ESC_LINEENDS, so line feeds and carriage
    // returns are copied raw.
    if (text != NULL) vkc_xml_validate_text(bs, text, strlen(text), 0x40004000u);
    return vkc_bs_get_cptr(bs);
}
