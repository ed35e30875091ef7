/* Tests of what the library object creates besides the core: the OpenSSL
 * process-wide set-up (identifiers, indexes, the pdfsign purpose, the log
 * BIO), the signature parameters, the PKCS#11 and certificate-security
 * records, the registered message tables and the host's error handler. */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "zvx_api.h"
#include "test_support.h"

namespace {

/* A self-signed certificate with the given key usage (NULL: none). */
X509 *make_cert(EVP_PKEY *key, const char *keyusage)
{
    // Builds a version 3 certificate (X509_set_version takes the value 2 for that) with serial 1,
    // valid from now for 3600 seconds, and with subject CN=Test.
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"Test", -1, -1, 0);
    // The issuer name is the subject name and the key that signs is the certified key, so the
    // certificate is self-signed.
    X509_set_issuer_name(x, name);
    if (keyusage != NULL) {
        X509V3_CTX ctx;
        // No configuration database is needed: the extension value is parsed straight from text,
        // and the certificate serves as both the issuer and the subject of the context.
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, NULL, NULL, 0);
        // keyusage is a comma-separated list, for example "keyEncipherment,dataEncipherment",
        // parsed into one key usage extension.
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(NULL, &ctx, NID_key_usage, keyusage);
        // X509_add_ext stores a copy of the extension, so the local one is freed right after.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    return x;
}

} // namespace

TEST(ZvxRecords, OpenSSLIsSetUpOncePerProcess)
{
    ZORV *a = ZORV_new();
    ASSERT_NE(a, nullptr);
    // These getters read values made when the first ZORV object of the process is created: extra
    // object identifiers, ex_data indexes and lookup methods.
    int ria = vkc_ossl_get_NID_ria();
    int ts = vkc_ossl_get_NID_adobe_timestamp_ext();
    EXPECT_NE(ria, 0);
    EXPECT_NE(ts, 0);
    // The identifiers are registered with OpenSSL itself, so its own name lookups return the
    // registered short and long names.
    EXPECT_STREQ(OBJ_nid2sn(ria), "adbe-revocationInfoArchival");
    EXPECT_STREQ(OBJ_nid2ln(ts), "Adobe's Timestamp certificate extension");
    // An allocated ex_data index is 0 or greater; the checks fail if one was never allocated.
    EXPECT_GE(vkc_ossl_get_x509_ex_data_index(), 0);
    EXPECT_GE(vkc_ossl_get_ec_key_ex_data_index(), 0);
    EXPECT_GE(vkc_ossl_get_x509_store_sig_parms_exd_index(), 0);
    EXPECT_GE(vkc_ossl_get_x509_store_x509_exd_cb_exd_index(), 0);
    EXPECT_NE(vkc_ossl_get_file_lookup(), nullptr);
    EXPECT_NE(vkc_ossl_get_hashed_dir_lookup(), nullptr);
    ZORV *b = ZORV_new();
    /* The second object shares the state of the first. */
    EXPECT_EQ(vkc_ossl_get_NID_ria(), ria);
    ZORV_delete(a);
    ZORV_delete(b);
    /* Deleting the objects does not tear OpenSSL down. */
    EXPECT_EQ(vkc_ossl_get_NID_ria(), ria);
}

TEST(ZvxRecords, PdfSigningPurpose)
{
    ZORV *p = ZORV_new();
    // One 2048-bit RSA key signs every certificate of the loop; EVP_RSA_gen needs OpenSSL 3.
    EVP_PKEY *key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    // Purpose id 10 is the one the library registers; X509_PURPOSE_get_by_id gives its index in
    // OpenSSL's table, or -1 when the id is unknown.
    int idx = X509_PURPOSE_get_by_id(10);
    ASSERT_GE(idx, 0);
    EXPECT_STREQ(X509_PURPOSE_get0_sname(X509_PURPOSE_get0(idx)), "pdfsign");
    struct {
        const char *usage;
        int valid;
    } cases[] = {{"keyEncipherment", 0},
                 {"digitalSignature", 1},
                 {"nonRepudiation", 1},
                 {"keyEncipherment,dataEncipherment", 0}};
    for (auto &c : cases) {
        X509 *x = make_cert(key, c.usage);
        EXPECT_EQ(vkc_ossl_cert_valid_for_pdf_signing(x), c.valid) << c.usage;
        // The library's own check and OpenSSL's check through the registered purpose must agree;
        // the last argument 0 checks the certificate as an end-entity certificate.
        EXPECT_EQ(X509_check_purpose(x, 10, 0), c.valid) << c.usage;
        X509_free(x);
    }
    EVP_PKEY_free(key);
    ZORV_delete(p);
}

TEST(ZvxRecords, InitialValuesOfTheRecords)
{
    ZORV *p = ZORV_new();
    const sigparms &sp = p->sig.sp;
    // The signature parameters share the core and cu pointers of the object that owns them.
    EXPECT_EQ(sp.core, p->core);
    EXPECT_EQ(sp.cu, p->cu);
    EXPECT_STREQ(sp.useragent, "ZORV DS");
    EXPECT_EQ(sp.preventchanges, 1);
    EXPECT_EQ(sp.validate, 1);
    EXPECT_EQ(sp.timestampsize, 7168u);
    EXPECT_EQ(sp.crlneeded, 1);
    EXPECT_EQ(sp.state, 0);
    EXPECT_EQ(sp.digitalid.engine, CU_DI_ENGINE_BUILTIN);
    EXPECT_EQ(sp.digitalid.slotid, -1);
    EXPECT_NE(sp.trusted, nullptr);
    EXPECT_NE(sp.untrusted, nullptr);
    EXPECT_NE(sp.chain, nullptr);
    EXPECT_NE(sp.default_check_crl, nullptr);
    ASSERT_NE(sp.pkcs11, nullptr);
    // The record stores the slot as unsigned long, so the -1 it starts with is compared as
    // (unsigned long)-1.
    EXPECT_EQ(sp.pkcs11->slotid, (unsigned long)-1);
    EXPECT_EQ(sp.pkcs11->threadsafe, 1);
    EXPECT_EQ(sp.pkcs11->referenced, 0);
    ASSERT_NE(p->certsec, nullptr);
    EXPECT_EQ(p->certsec->active, 0);
    EXPECT_EQ(vkc_vtr_size(p->certsec->recipients), 0);
    EXPECT_EQ(p->sig.page, 1);
    EXPECT_EQ(p->sig.sigfield.visdoc, -1);
    EXPECT_EQ(p->sig.sigfield.posx, 50.0);
    EXPECT_EQ(p->visdoc, -1);
    EXPECT_EQ(p->outdoc_state, ZVX_OUT_NONE);
    EXPECT_EQ(p->outdoc_input, -1);
    EXPECT_EQ(p->emitdocinfo, 1);
    EXPECT_EQ(p->root_id, -1);

    /* Re-initialising keeps the PKCS#11 record. */
    ds_sm_pkcs11_mod *mod = p->sig.sp.pkcs11;
    zvx_cleanup_sigopts(p);
    zvx_init_sigopts(p);
    // Only the pointer is compared: the same record must come back after cleanup and init, not a
    // newly made one.
    EXPECT_EQ(p->sig.sp.pkcs11, mod);
    ZORV_delete(p);
}

TEST(ZvxRecords, MessageTablesAreRegistered)
{
    ZORV *p = ZORV_new();
    struct {
        int number;
        const char *p1, *p2, *p3;
        const char *text;
    } rows[] = {
        {5018, "4", NULL, NULL, "Invalid document handle 4"},
        {5226, NULL, NULL, NULL, "Don't fetch buffer contents without creating an output document"},
        {11025, "x", NULL, NULL, "Error in PKCS#11 operation ('x')"},
        {11307, "d", "e", NULL, "Couldn't load CRLs from CRL directory 'd' ('e')"},
        {14008, NULL, NULL, NULL, "Network access has been disabled"},
        {15005, "f", "g", "h", "Error when calling function g in function f ('h')"},
    };
    for (auto &r : rows) {
        // The given parameters fill the message's placeholders in order, for example 11307 with
        // "d" and "e" gives "...directory 'd' ('e')"; a row without parameters passes NULL.
        vkc_set_errmsg(p->core, r.number, r.p1, r.p2, r.p3, NULL);
        EXPECT_EQ(vkc_get_errnum(p->core), r.number);
        EXPECT_STREQ(vkc_get_errmsg(p->core), r.text) << r.number;
    }
    ZORV_delete(p);
}

TEST(ZvxRecords, LogSinkPrefixes)
{
    char dir[] = "/tmp/zvxrecXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string log = std::string(dir) + "/x.log";
    ZORV *p = ZORV_new();
    // Logging the digsig class opens p->cu->log, the BIO the prefix calls below write to.
    ZORV_set_option(p, ("logging={filename={" + log + "} classes={digsig=1}}").c_str());
    BIO *bio = p->cu->log;
    // Going by the checks below, a prefix pushed with 0 is never printed, while one pushed with 1
    // is.
    vkc_ossl_bio_log_push_prefix(bio, "HIDDEN", 0);
    vkc_ossl_bio_log_push_prefix(bio, "DSS", 1);
    // Between init and finish the text written is framed by a "Begin of loglevel" line and an "End
    // of block" line, and every line gets the printed prefix, as in "0: DSS: line one".
    vkc_ossl_bio_log_init_prefixed(bio, "block");
    BIO_puts(bio, "line one\nline two\n");
    vkc_ossl_bio_log_finish_prefixed(bio, "block");
    vkc_ossl_bio_log_pop_prefix(bio, 1);
    // Deleting the object closes the log, so the file is complete before it is read.
    ZORV_delete(p);
    std::string text = zt::slurp(log);
    EXPECT_EQ(text.find("HIDDEN"), std::string::npos);
    EXPECT_NE(text.find("0: DSS: Begin of loglevel"), std::string::npos) << text;
    EXPECT_NE(text.find("0: DSS: line one\n0: DSS: line two\n"), std::string::npos) << text;
    EXPECT_NE(text.find("0: DSS: ---- End of block"), std::string::npos) << text;
    remove(log.c_str());
    rmdir(dir);
}

TEST(ZvxRecords, LogSinkNestedDeeperThanItsPrefixStack)
{
    char dir[] = "/tmp/zvxrecXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string log = std::string(dir) + "/x.log";
    ZORV *p = ZORV_new();
    ZORV_set_option(p, ("logging={filename={" + log + "} classes={digsig=1}}").c_str());
    BIO *bio = p->cu->log;
    // 40 pushes are more than the prefix stack holds: by the checks, entries up to 15 are printed,
    // none numbered 16, and a line written at that depth carries no prefix at all.
    const int levels = 40;
    for (int i = 0; i < levels; i++) vkc_ossl_bio_log_push_prefix(bio, "DEEP", 1);
    vkc_ossl_bio_log_init_prefixed(bio, "block");
    BIO_puts(bio, "deep line\n");
    vkc_ossl_bio_log_finish_prefixed(bio, "block");
    // The pops balance the pushes, so "after" is written once the stack is empty again.
    for (int i = 0; i < levels; i++) vkc_ossl_bio_log_pop_prefix(bio, 1);
    BIO_puts(bio, "after\n");
    ZORV_delete(p);
    std::string text = zt::slurp(log);
    EXPECT_NE(text.find("\ndeep line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("15: DEEP: Begin of loglevel"), std::string::npos) << text;
    EXPECT_EQ(text.find("16: "), std::string::npos) << text;
    EXPECT_NE(text.find("after\n"), std::string::npos) << text;
    remove(log.c_str());
    rmdir(dir);
}

static void exiting_handler(ZORV *p, const char *message)
{
    // The handler only prints; the death test below expects the process to end with code 99 after
    // it has run.
    fprintf(stderr, "handler(%p): %s\n", (void *)p, message);
}

TEST(ZvxRecordsDeathTest, UncaughtExceptionReachesTheHostHandler)
{
    // The unknown option raises outside any ZORV_TRY, so the error has to reach the handler given
    // to ZORV_new2; stderr must show the object pointer and the message.
    EXPECT_EXIT(
        {
            ZORV *p = ZORV_new2(exiting_handler, NULL);
            ZORV_set_option(p, "nosuchoption=1");
        },
        testing::ExitedWithCode(99), "handler\\(0x[0-9a-f]+\\): .*Unknown option 'nosuchoption'");
}
