/* Digest feeding in a fixed byte form (big-endian integers, scaled scalars,
 * strings, whole files) and random bytes from OpenSSL.  Owns nothing; calls
 * OpenSSL MD5 and RAND_bytes, the core errors and the file objects. */
#define VKC_UNIT "vkx_md5"

#include <stdio.h>
#include <string.h>
#include <openssl/rand.h>
#include "vkc.h"

static void put_be32(unsigned char out[4], uint32_t v)
{
    out[0] = (unsigned char)(v >> 24);
    out[1] = (unsigned char)(v >> 16);
    out[2] = (unsigned char)(v >> 8);
    out[3] = (unsigned char)v;
}

void vkc_hash_uint32(uint32_t value, MD5_CTX *ctx)
{
    unsigned char b[4];
    put_be32(b, value);
    MD5_Update(ctx, b, 4);
}

void vkc_hash_boolean(int value, MD5_CTX *ctx)
{
    vkc_hash_uint32((uint32_t)value, ctx);
}

void vkc_hash_scalar(MD5_CTX *ctx, double value)
{
    /* PDF numbers lie far inside the 32-bit range; values beyond it are
     * clamped so that the conversion stays defined. */
    double scaled = value * 10000.0;
    int32_t iv;
    if (scaled != scaled)
        iv = 0;
    else if (scaled >= 2147483647.0)
        iv = INT32_MAX;
    else if (scaled <= -2147483648.0)
        iv = INT32_MIN;
    else
        iv = (int32_t)scaled; /* truncation toward zero */
    vkc_hash_uint32((uint32_t)iv, ctx);
}

void vkc_hash_native_string(vkc_core *core, const char *s, MD5_CTX *ctx)
{
    (void)core;
    if (s != NULL) MD5_Update(ctx, s, strlen(s));
}

void vkc_hash_digest(const unsigned char digest[16], MD5_CTX *ctx)
{
    MD5_Update(ctx, digest, 16);
}

void vkc_hash_file_contents(vkc_core *core, vkc_file *fp, MD5_CTX *ctx)
{
    unsigned char buf[1024];
    size_t n;
    (void)core;
    vkc_fseek(fp, 0, SEEK_SET);
    while ((n = vkc_fread(buf, 1, sizeof buf, fp)) > 0) MD5_Update(ctx, buf, n);
    vkc_fseek(fp, 0, SEEK_SET);
}

void vkc_gen_rand(vkc_core *core, unsigned char *buf, size_t n)
{
    if (n >= ((size_t)1 << 31)) vkc_error(core, 1901, 0, 0, 0, 0);
    if (n == 0) return;
    if (RAND_bytes(buf, (int)n) != 1) vkc_error(core, 1901, 0, 0, 0, 0);
}
