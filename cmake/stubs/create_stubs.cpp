/* Weak stand-ins for the entry points of linearization and duplicate
 * detection, which live in units of their own.  A real definition always
 * replaces them. */
#include "vkc.h"
#include "zvx_api.h"

#define WEAK __attribute__((weak))

/* Linearized output: refused until the linearizer exists. */
WEAK int zvx_linearize_output(ZORV *p, int, int)
{
    vkc_set_errmsg(p->core, 1438, "linearize", NULL, NULL, NULL);
    return -1;
}

/* Duplicate detection: finds nothing until it exists. */
WEAK void qev_optimize(qev *, int, int) {}

/* ---- XMP engine: stand-ins until it lands.  Without it no packet is made,
 * so outputs carry no Metadata stream. ---- */
#include "vkx_xmp.h"
#include "vkx_xmlgen.h"

WEAK vkc_xmp_packet *vkc_xmp_create_packet(vkc_core *, int, int, int, int, int) { return NULL; }
WEAK void vkc_xmp_delete_packet(vkc_xmp_packet *) {}
WEAK void vkc_xmp_set_validation(vkc_xmp_packet *, int, int, int, int) {}
WEAK void vkc_xmp_switch_standard_mode(vkc_xmp_packet *, uint32_t, int, int) {}
WEAK int64_t vkc_xmp_add_xmlstream_to_packet(vkc_xmp_packet *, uint32_t, void *, vkc_xmp_read_cb,
                                             const char *)
{
    return 0;
}
WEAK void vkc_xmp_add_xml_to_packet(vkc_xmp_packet *, uint32_t, const char *, size_t, const char *) {}
WEAK int vkc_xmp_is_fatal_error_to_skip_XMP(vkc_xmp_packet *) { return 1; }
WEAK int vkc_xmp_remove_node_from_packet(vkc_xmp_packet *, const char *, const char *) { return 0; }
WEAK void vkc_xmp_add_value_to_packet(vkc_xmp_packet *, uint32_t, const char *, const char *,
                                      const char *, const char *)
{
}
WEAK const char *vkc_xmp_get_uniq_node_value(vkc_xmp_packet *, vkc_xmp_tree_node *, const char *,
                                             const char *)
{
    return NULL;
}
WEAK vkc_xmp_tree_node *vkc_xmp_get_uniq_node(vkc_xmp_packet *, vkc_xmp_tree_node *, const char *,
                                              const char *)
{
    return NULL;
}
WEAK const char *vkc_xmp_get_entry_value(vkc_xmp_packet *, const char *, const char *) { return NULL; }
WEAK const char *vkc_xmp_find_schema(vkc_xmp_packet *, const char *) { return NULL; }
WEAK void vkc_xmp_convert_date(vkc_core *, char **out, const char *, int) { *out = NULL; }
WEAK void vkc_xmp_add_xmpMM_history_entry(vkc_xmp_packet *, int, uint32_t, const char *,
                                          const char *, const char *)
{
}
WEAK void vkc_xmp_add_DocInfo2metadata(vkc_core *, vkc_xmp_packet *, uint32_t, const char *,
                                       const char *, int)
{
}
WEAK void vkc_xmp_stop_packet(vkc_xmp_packet *, int, const char *, int) {}
WEAK void vkc_xmp_rewrite_xmlpacket(vkc_xmp_packet *) {}
WEAK void vkc_xmp_merge_packets(vkc_xmp_packet *, vkc_xmp_packet *) {}
WEAK int64_t vkc_write_xmp_packet(vkc_output *, vkc_xmp_packet *, int, vkc_id, int, vkc_id)
{
    return -1;
}
