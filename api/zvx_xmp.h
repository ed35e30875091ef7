/* XMP metadata of an output document: reads the input's packet under the
 * document's xmppolicy, merges a custom XMP file (create option metadata)
 * and finishes the packets before they are written.  The packets live in the
 * output state of the library object.  Implemented in zvx_xmp.cpp; calls the
 * XMP engine (vkx_xmp.h), the reader's input streams and the core. */
#ifndef ZVX_XMP_H
#define ZVX_XMP_H

#include "zvx_api.h"

/* Reads the input's /Metadata stream into the output's input packet; sets
 * *dropa, *dropx, *dropua to 1 for the standards it decides to drop (never
 * clears them). */
void zvx_read_metadata(ZORV *p, int doc, int *dropa, int *dropx, int *dropua);
/* Applies the option list of the create option metadata. */
void zvx_get_custom_metadata(ZORV *p, int doc, const char *optlist, int sacrificepdfa);
/* Adds the "saved" history entry, merges the packet of new entries into the
 * input packet and serialises it.  Nothing without an input packet. */
void zvx_finish_metadata(ZORV *p, int doc);
/* Creates the packet of new entries (xmp:ModDate = the output's time string)
 * and appends one history event with the given action text. */
void zvx_xmp_new_entries(ZORV *p, int doc);
void zvx_xmp_add_history(ZORV *p, const char *action);

#endif
