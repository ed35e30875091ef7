/* The RC4 stream cipher: key schedule and key stream, no bytes discarded.
 * Owns nothing; used by the per-object encryption and the password
 * computations of the security handlers (vkx_crypt). */
#ifndef VKX_ARC4_H
#define VKX_ARC4_H

#include <stddef.h>

typedef struct vkc_arc4_state_s {
    int x;
    int y;
    int S[256];
} vkc_arc4_state;

/* Key schedule from keylen (1..256) bytes of key. */
void vkc_ARC4_set_key(vkc_arc4_state *state, int keylen, const unsigned char *key);
/* n bytes of in XOR the key stream into out; in and out may be the same. */
void vkc_ARC4(vkc_arc4_state *state, size_t n, const unsigned char *in, unsigned char *out);

#endif
