/* Tests of the digital-ID option list: engine restrictions, selection by
 * subject, issuer, serial and key id (hex ids keep their leading zero
 * bytes), option combinations and the reset of the record on every error.
 * Calls cu_digitalid.cpp through ds_sign.h. */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "test_support.h"
#include "ds_sign.h"
#include "sign/cu_fixture.h"

namespace {

// Each test starts from a freshly initialised record and cleans it afterwards; parse sets
// threadsafe to -1 first so a test can see whether the parser wrote it.
class CuDigitalId : public CuTest {
  protected:
    void SetUp() override
    {
        CuTest::SetUp();
        cu_di_digitalid_init(&di);
    }
    void TearDown() override
    {
        cu_di_digitalid_cleanup(core, &di);
        CuTest::TearDown();
    }
    int parse(int engine, const std::string &list)
    {
        threadsafe = -1;
        // error_of gives the error number of a raise, or 0 when the parse returned normally, as
        // the ASSERT_EQ(..., 0) checks assume.
        return zt::error_of(core, [&] { cu_di_digitalid_opts(cu, engine, 0, list.c_str(), &di, &threadsafe); });
    }
    // Two upper-case hex digits per byte, e.g. {0x02, 0x01, 0x1A} gives "02011A"; an empty or null
    // buffer with n = 0 gives "".
    static std::string hex(const unsigned char *p, size_t n)
    {
        std::string s;
        char b[4];
        for (size_t i = 0; i < n; i++) {
            snprintf(b, sizeof b, "%02X", p[i]);
            s += b;
        }
        return s;
    }
    /* The DER name as "sn=value" elements, one per RDN, in order. */
    static std::vector<std::string> rdns(const unsigned char *der, size_t n)
    {
        std::vector<std::string> out;
        const unsigned char *p = der;
        X509_NAME *name = d2i_X509_NAME(NULL, &p, (long)n);
        if (name == NULL) return out;
        for (int i = 0; i < X509_NAME_entry_count(name); i++) {
            X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
            ASN1_STRING *v = X509_NAME_ENTRY_get_data(e);
            // Each element is the attribute's short name and its raw value bytes, e.g.
            // "CN=Doe/Jane".
            out.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)))) + "=" +
                          std::string((const char *)ASN1_STRING_get0_data(v), (size_t)ASN1_STRING_length(v)));
            // The entry's set index must equal its position, so no RDN holds two attributes.
            EXPECT_EQ(X509_NAME_ENTRY_set(e), i) << "one RDN per element";
        }
        X509_NAME_free(name);
        return out;
    }

    cu_di_digitalid di;
    int threadsafe = -1;
};

/* Selection by the token attributes: the stored bytes of each. */
TEST_F(CuDigitalId, SelectionTable)
{
    struct Case {
        const char *list;
        const char *serial; /* hex of the DER INTEGER, or "" */
        const char *keyid;  /* hex of the key id, or "" */
    } cases[] = {
        {"filename=mod.so serial=26", "02011A", ""},
        {"filename=mod.so serial=0x1A", "02011A", ""},
        {"filename=mod.so serial=0x00FF", "020200FF", ""},
        {"filename=mod.so serial=128", "02020080", ""},
        {"filename=mod.so signercert=c.pem id=0x0102", "", "0102"},
        {"filename=mod.so signercert=c.pem id=0x000001", "", "000001"},
        {"filename=mod.so signercert=c.pem id=0xABC", "", "0ABC"},
        {"filename=mod.so signercert=c.pem id=258", "", "0102"},
        {"filename=mod.so signercert=c.pem label=key1", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        ASSERT_EQ(parse(CU_DI_ENGINE_PKCS11, c.list), 0) << vkc_get_errmsg(core);
        EXPECT_EQ(hex(di.serial, di.seriallen), c.serial);
        EXPECT_EQ(hex(di.keyid, di.keyidlen), c.keyid);
        EXPECT_STREQ(di.filename, "mod.so");
        // Frees the record before the next case parses into it.
        cu_di_digitalid_cleanup(core, &di);
    }
}

TEST_F(CuDigitalId, SubjectAndIssuerNames)
{
    // A backslash escapes the slash, so CN is "Doe/Jane"; the issuer begins with a UTF-8
    // byte-order mark before the slash and names O by its numeric identifier 2.5.4.10.
    ASSERT_EQ(parse(CU_DI_ENGINE_PKCS11, "filename=mod.so subject={/CN=Doe\\/Jane/O=Example} "
                                         "issuer={\xEF\xBB\xBF/CN=Root CA/2.5.4.10=Org}"),
              0)
        << vkc_get_errmsg(core);
    EXPECT_EQ(rdns(di.subject, di.subjectlen), (std::vector<std::string>{"CN=Doe/Jane", "O=Example"}));
    EXPECT_EQ(rdns(di.issuer, di.issuerlen), (std::vector<std::string>{"CN=Root CA", "O=Org"}));
    /* the certificate's own DER name is what a token search compares with */
    X509_NAME *n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, (const unsigned char *)"Doe/Jane", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, (const unsigned char *)"Example", -1, -1, 0);
    unsigned char *der = NULL;
    int len = i2d_X509_NAME(n, &der);
    // The stored subject must be byte for byte the DER encoding OpenSSL itself makes of the same
    // name.
    EXPECT_EQ(hex(di.subject, di.subjectlen), hex(der, (size_t)len));
    OPENSSL_free(der);
    X509_NAME_free(n);
}

// Whatever the error, the record must come back in its initial state: pointers null, builtin
// engine, slotid -1, initmode 3.
TEST_F(CuDigitalId, ErrorsResetTheRecord)
{
    struct Case {
        int engine;
        const char *list;
        int err;
        const char *text; /* piece of the message, or NULL */
    } cases[] = {
        {CU_DI_ENGINE_BUILTIN, "filename=id.p12 label=x", 15000, "'label' cannot be used with engine 'builtin'"},
        {CU_DI_ENGINE_BUILTIN, "filename=id.p12 serial=1", 15000, "serial"},
        {CU_DI_ENGINE_PKCS11, "label=x", 1428, "filename"},
        {CU_DI_ENGINE_PKCS11, "filename=m.so serial=zz", 15001, "'zz'"},
        {CU_DI_ENGINE_PKCS11, "filename=m.so subject={CN=x}", 15002, "does not start with '/'"},
        {CU_DI_ENGINE_PKCS11, "filename=m.so issuer={/CN=a/O}", 15002, "element #1"},
        {CU_DI_ENGINE_PKCS11, "filename=m.so signercert=c.pem id=0x", 15024, NULL},
        {CU_DI_ENGINE_PKCS11, "filename=m.so signercert=c.pem id=0xG1", 15024, NULL},
        {CU_DI_ENGINE_PKCS11, "filename=m.so signercert=c.pem id=-5", 15024, NULL},
        {CU_DI_ENGINE_PKCS11, "filename=m.so signercert=c.pem", 15025, NULL},
        {CU_DI_ENGINE_PKCS11, "filename=m.so id=0x01", 1428, "signercert"},
        {CU_DI_ENGINE_PKCS11, "filename=m.so signercert=c.pem label=k subject={/CN=a}", 1450, "subject"},
        {CU_DI_ENGINE_PKCS11, "filename=m.so signercert=c.pem id=1 serial=5", 1450, "serial"},
        {CU_DI_ENGINE_PKCS11, "filename=m.so initmode=5", 0, NULL}, /* out of range: parser error */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        int e = parse(c.engine, c.list);
        if (c.err != 0) {
            EXPECT_EQ(e, c.err) << vkc_get_errmsg(core);
        } else {
            // An err of 0 in the table means only that some error is raised.
            EXPECT_NE(e, 0);
        }
        if (c.text != NULL) {
            EXPECT_NE(std::string(vkc_get_errmsg(core)).find(c.text), std::string::npos) << vkc_get_errmsg(core);
        }
        EXPECT_EQ(di.filename, nullptr);
        EXPECT_EQ(di.subject, nullptr);
        EXPECT_EQ(di.label, nullptr);
        EXPECT_EQ(di.serial, nullptr);
        EXPECT_EQ(di.signercert, nullptr);
        EXPECT_EQ(di.keyid, nullptr);
        EXPECT_EQ(di.engine, CU_DI_ENGINE_BUILTIN);
        EXPECT_EQ(di.slotid, -1);
        EXPECT_EQ(di.initmode, 3);
    }
}

// Each bad subject raises 15002 with a message that begins with a fixed prefix and carries the
// reason inside "('...')"; the byte-order mark is skipped before the leading '/' is required.
TEST_F(CuDigitalId, SubjectSyntaxErrors)
{
    struct Case {
        const char *subject;
        const char *reason;
    } cases[] = {
        {"CN=x", "subject does not start with '/'"},
        {"\xEF\xBB\xBF" "CN=x", "subject does not start with '/'"},
        {"/CN", "end of string encountered while processing type of subject name element #0"},
        {"/CN=a/O", "end of string encountered while processing type of subject name element #1"},
        {"/CN=a\\", "escape character at end of string"},
        {"/XYZ=a", "Subject Attribute XYZ has no known NID"},
        {"/CN=", "No value provided for Subject Attribute CN, skipped"},
        {"/C=Germany", NULL}, /* too long for a country: OpenSSL's own reason */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.subject);
        size_t len = 0;
        unsigned char *der = NULL;
        EXPECT_EQ(zt::error_of(core, [&] { der = cu_di_get_der_name(cu, c.subject, &len); }), 15002);
        std::string msg = vkc_get_errmsg(core);
        EXPECT_EQ(msg.rfind("Bad syntax of certificate subject ('", 0), 0u) << msg;
        if (c.reason != NULL) {
            EXPECT_NE(msg.find(std::string("('") + c.reason + "')"), std::string::npos) << msg;
        }
    }
    size_t len = 0;
    // A backslash before an ordinary character is dropped and one before '=' keeps it in the
    // value, so "a\b\=c" gives "ab=c".
    unsigned char *der = cu_di_get_der_name(cu, "/CN=a\\b\\=c/OU=x", &len);
    EXPECT_EQ(rdns(der, len), (std::vector<std::string>{"CN=ab=c", "OU=x"}));
    vkc_free(core, der);
}

TEST_F(CuDigitalId, FlagsAndDefaults)
{
    ASSERT_EQ(parse(CU_DI_ENGINE_BUILTIN, "filename=id.p12"), 0) << vkc_get_errmsg(core);
    // The builtin engine with no threadsafe option reports 1.
    EXPECT_EQ(threadsafe, 1);
    EXPECT_EQ(di.engine, CU_DI_ENGINE_BUILTIN);
    EXPECT_EQ(di.externalhash, 0);
    cu_di_digitalid_cleanup(core, &di);
    // Every PKCS#11 flag is set here at once, so each field below must have been written by its
    // own option.
    ASSERT_EQ(parse(CU_DI_ENGINE_PKCS11, "filename=m.so threadsafe=false externalhash sticky slotid=7 "
                                         "readonlysession=false initmode=1 label=k"),
              0)
        << vkc_get_errmsg(core);
    EXPECT_EQ(threadsafe, 0);
    EXPECT_EQ(di.engine, CU_DI_ENGINE_PKCS11);
    EXPECT_EQ(di.externalhash, 1);
    EXPECT_EQ(di.sticky, 1);
    EXPECT_EQ(di.slotid, 7);
    EXPECT_EQ(di.readonlysession, 0);
    EXPECT_EQ(di.initmode, 0);
    EXPECT_STREQ(di.label, "k");
}

} // namespace
