/* The RC4 stream cipher (key schedule and key stream).  Owns nothing; calls
 * nothing.  Used by vkx_crypt for RC4-encrypted documents and the revision
 * 2 to 4 password computations. */
#include "vkx_arc4.h"

#define VKC_UNIT "vkx_arc4"

void vkc_ARC4_set_key(vkc_arc4_state *state, int keylen, const unsigned char *key)
{
    int *S = state->S;
    int i, j = 0;

    for (i = 0; i < 256; i++)
        S[i] = i;
    if (keylen > 0) {
        for (i = 0; i < 256; i++) {
            int t = S[i];
            j = (j + t + key[i % keylen]) & 0xFF;
            S[i] = S[j];
            S[j] = t;
        }
    }
    state->x = 0;
    state->y = 0;
}

void vkc_ARC4(vkc_arc4_state *state, size_t n, const unsigned char *in, unsigned char *out)
{
    int *S = state->S;
    int x = state->x, y = state->y;

    for (size_t k = 0; k < n; k++) {
        int sx, sy;
        x = (x + 1) & 0xFF;
        sx = S[x];
        y = (y + sx) & 0xFF;
        sy = S[y];
        S[x] = sy;
        S[y] = sx;
        out[k] = (unsigned char) (in[k] ^ S[(sx + sy) & 0xFF]);
    }
    state->x = x;
    state->y = y;
}
