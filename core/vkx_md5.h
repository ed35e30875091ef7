/* Feeding typed values into an MD5 digest in a fixed, platform-independent
 * byte form, and cryptographically strong random bytes.  Owns nothing; calls
 * OpenSSL (MD5, RAND_bytes), the core errors and the file objects. */
#ifndef VKX_MD5_H
#define VKX_MD5_H

#include <openssl/md5.h>
#include "vkx_core.h"

typedef struct vkc_file_s vkc_file;

/* Each call is one MD5_Update on the caller's context. */
void vkc_hash_uint32(uint32_t value, MD5_CTX *ctx);            /* 4 bytes, MSB first */
void vkc_hash_boolean(int value, MD5_CTX *ctx);                /* the int as 4 bytes, MSB first */
void vkc_hash_scalar(MD5_CTX *ctx, double value);              /* value x 10000, truncated */
void vkc_hash_native_string(vkc_core *core, const char *s, MD5_CTX *ctx);
void vkc_hash_digest(const unsigned char digest[16], MD5_CTX *ctx);
/* The whole file, read from position 0 in pieces of 1024 bytes; the file is
 * left at position 0. */
void vkc_hash_file_contents(vkc_core *core, vkc_file *fp, MD5_CTX *ctx);

/* Fills buf with n random bytes; n >= 2^31 or a generator failure raises 1901. */
void vkc_gen_rand(vkc_core *core, unsigned char *buf, size_t n);

#endif
