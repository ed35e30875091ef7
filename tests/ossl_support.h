/* OpenSSL helpers shared by the test programs that use OpenSSL directly:
 * a signature over a short message made with one key and checked with
 * another (or the same). */
#ifndef ZORV_TESTS_OSSL_SUPPORT_H
#define ZORV_TESTS_OSSL_SUPPORT_H

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace zt {

/* Signs a short message with key (SHA-256) and verifies it with pub. */
inline void sign_and_verify(EVP_PKEY *key, EVP_PKEY *pub)
{
    const unsigned char msg[] = "to be signed";
    unsigned char sig[1024];
    size_t siglen = sizeof sig;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(md, NULL, EVP_sha256(), NULL, key), 1);
    ASSERT_EQ(EVP_DigestSign(md, sig, &siglen, msg, sizeof msg), 1);
    EVP_MD_CTX_free(md);
    md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, NULL, EVP_sha256(), NULL, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(md, sig, siglen, msg, sizeof msg), 1);
    EVP_MD_CTX_free(md);
}

} // namespace zt

#endif
