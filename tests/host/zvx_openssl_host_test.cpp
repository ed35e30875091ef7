/* The host's view of OpenSSL and libcurl around library objects: after two
 * ZORV_new/ZORV_delete cycles, each preparing a signature from a PKCS#12
 * file with full validation and a CRL fetched through libcurl, the host
 * still signs and verifies with its own
 * RSA key (carrying its own application data), digests, makes a TLS context
 * and fetches a file through libcurl.  Calls the public interface only. */
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include "ossl_support.h"
#include "test_support.h"
#include "zorvlib.h"

#include "api/zvx_signer_fixture.h"

namespace {

size_t collect(char *data, size_t size, size_t n, void *out)
{
    ((std::string *)out)->append(data, size * n);
    return size * n;
}

void host_uses_openssl()
{
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, NULL);
    ASSERT_NE(kctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 2048), 1);
    EVP_PKEY *key = NULL;
    ASSERT_EQ(EVP_PKEY_keygen(kctx, &key), 1);
    EVP_PKEY_CTX_free(kctx);
    /* a host key with application data in slot 0 */
    static int hostdata = 7;
    RSA_set_app_data((RSA *)EVP_PKEY_get0_RSA(key), &hostdata);

    zt::sign_and_verify(key, key);
    EXPECT_EQ(RSA_get_app_data((RSA *)EVP_PKEY_get0_RSA(key)), &hostdata);
    EVP_PKEY_free(key);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, digest, &dlen, EVP_sha256(), NULL), 1);
    EXPECT_EQ(dlen, 32u);
    EXPECT_EQ(digest[0], 0xBA);

    SSL_CTX *tls = SSL_CTX_new(TLS_client_method());
    EXPECT_NE(tls, nullptr);
    SSL_CTX_free(tls);
}

void host_uses_curl(const std::string &file)
{
    CURL *c = curl_easy_init();
    ASSERT_NE(c, nullptr);
    std::string got;
    std::string url = "file://" + file;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
    EXPECT_EQ(got, "payload\n");
    curl_easy_cleanup(c);
}

/* A signature prepared as a host would: PKCS#12 signer, trusted root,
 * full validation with the signer's CRL fetched through libcurl (a file
 * URL), which the library loads and starts for itself. */
int prepare_signer(ZORV *p)
{
    const zt::Signers &s = zt::signers();
    std::string l = "digitalid={filename={" + s.withca + "}} password={" + s.password + "} rootcertfile={" + s.ca +
                    "} crl={source={url={file://" + s.dir + "ca.crl}} critical=true} validate=full";
    volatile int r = -2;
    ZORV_TRY(p) { r = ZORV_prepare_signature(p, l.c_str()); }
    ZORV_CATCH(p) { r = -2; }
    return r;
}

TEST(ZvxOpensslHost, TwoLibraryCyclesLeaveOpensslAndCurlUsable)
{
    const zt::Signers &s = zt::signers();
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    std::string dir = zt::make_tmpdir("/tmp/zvxhost");
    zt::spit(dir + "/f.txt", "payload\n");
    host_uses_openssl();
    for (int cycle = 0; cycle < 2; cycle++) {
        SCOPED_TRACE(cycle);
        ZORV *p = ZORV_new();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(prepare_signer(p), 1) << ZORV_get_errmsg(p);
        ZORV_delete(p);
        host_uses_openssl();
        host_uses_curl(dir + "/f.txt");
    }
    curl_global_cleanup();
    zt::run("rm -rf " + dir);
}

} // namespace
