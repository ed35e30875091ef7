/* Crypto utilities of a library object: the context with its log sink into
 * the core log, the message table 15000-15025, key-information records and
 * the reporting of OpenSSL failures.  Owns cu_cryptutl.  Calls the OpenSSL
 * glue (vkx_ossl.cpp) and the core. */
#include <openssl/err.h>

#include "vkc.h"
#include "ds_sign.h"

// Sets up and tears down the crypto context and turns OpenSSL failures into core error messages.
// cu_cryptutl_new creates the log sink and registers the message table under slot 8.
// cu_cryptutl_delete frees the sink and then the context. The two error helpers only set the
// core's message: one reports an OpenSSL call's failure text, the other a memory shortfall with
// its size.
#define VKC_UNIT "cu_cryptutl"

// The first field of each row is the number of $n parameters its text uses: 15005 takes three,
// 15023 none.
static const vkc_error_info cu_errors[] = {
    {2, 15000, "'digitalid' suboption '$1' cannot be used with engine '$2'"},
    {1, 15001, "Cannot parse incorrect certificate serial number '$1'"},
    {1, 15002, "Bad syntax of certificate subject ('$1')"},
    {2, 15003, "Error reading digital ID '$1' ('$2') - not a PKCS#12 file?"},
    {2, 15004, "Error parsing PKCS#12 data in digital ID '$1' ('$2') - wrong password?"},
    {3, 15005, "Error when calling function $2 in function $1 ('$3')"},
    {2, 15006, "Couldn't open recipient certificate file '$1' ('$2')"},
    {2, 15007, "Couldn't load recipient certificate file '$1' ('$2')"},
    {1, 15008, "Couldn't decode CMS recipient object $1 (document encrypted with Acrobat and EC certificate?)"},
    {1, 15009, "No suitable certificate found in recipient certificate file '$1'"},
    {1, 15010, "More than one certificate found in recipient certificate file '$1'"},
    {1, 15011, "Certificate '$1' is not permitted for use with encryption"},
    {2, 15012, "Certificate '$1' is expired (expiration date '$2')"},
    {2, 15013, "Certificate '$1' is not yet valid (start date '$2')"},
    {1, 15014, "Certificate '$1' has a format error in the notBefore field"},
    {1, 15015, "Certificate '$1' has a format error in the notAfter field"},
    {2, 15017, "Certificate '$1' uses unsupported algorithm 'RSA $2-bit'"},
    {2, 15018, "Certificate '$1' cannot be used for encryption ('DSA $2-bit' works only for digital signature)"},
    {2, 15019, "Certificate '$1' uses unsupported EC algorithm (curve '$2')"},
    {2, 15020, "Certificate '$1' uses unknown encryption algorithm"},
    {2, 15022, "Elliptic curve encryption with curve '$1' in certificate '$2' doesn't work in Acrobat DC and below"},
    {0, 15023, "Option 'rsapadding=oaep' requires 'conformance=extended'"},
    {1, 15024, "Cannot parse incorrect private key CKA_ID value '$1'"},
    {0, 15025, "Option 'signercert' requires exactly one of the options 'id' or 'label'"},
};

// The row count comes from the array size, so adding a row needs no other edit.
static const vkc_error_block cu_errtab = {(int)(sizeof cu_errors / sizeof cu_errors[0]), cu_errors};

#define CU_ERRSLOT 8

cu_cryptutl *cu_cryptutl_new(vkc_core *core)
{
    cu_cryptutl *cu = (cu_cryptutl *)vkc_calloc(core, sizeof(cu_cryptutl), "zorv_cu_cryptutl_new");
    cu->core = core;
    VKC_TRY(core)
    {
        cu->log = vkc_ossl_bio_log_new(core);
        vkc_register_errtab(core, CU_ERRSLOT, &cu_errtab);
    }
    // If creating the sink or registering the table throws, the context is freed before the error
    // goes on, so the caller never receives a half-built context.
    if (VKC_CATCH(core)) {
        vkc_free(core, cu);
        vkc_rethrow(core);
    }
    return cu;
}

void cu_cryptutl_delete(cu_cryptutl *cu)
{
    // A NULL context is accepted, so callers can delete unconditionally.
    if (cu == NULL) return;
    BIO_free(cu->log);
    vkc_free(cu->core, cu);
}

// Type 0 and size 0 mean no recognised key; cu_ossl_get_keytype sets curve only for an EC key that
// names its curve.
void cu_key_info_init(cu_key_info *ki)
{
    ki->type = 0;
    ki->size = 0;
    ki->curve = NULL;
}

void cu_ossl_set_errmsg(cu_cryptutl *cu, const char *function, const char *osslfunction)
{
    char text[121];
    // The glue writes the OpenSSL error text into the buffer, bounded by its size; it becomes $3
    // of message 15005.
    vkc_ossl_log_error(cu->core, text, sizeof text);
    vkc_set_errmsg(cu->core, 15005, function, osslfunction, text, NULL);
}

void cu_ossl_memout(cu_cryptutl *cu, const char *function, size_t size)
{
    // The size is printed as decimal text in the core's transient buffer; the PKCS#12 loader
    // passes 0.
    vkc_set_errmsg(cu->core, 1000, function, vkc_errprintf(cu->core, "%zu", size), NULL, NULL);
}
