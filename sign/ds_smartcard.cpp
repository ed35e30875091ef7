/* PKCS#11 token access of a library object: the module record, the
 * process-wide module (loaded with dlopen, shared by reference count under
 * the mutex "PKCS#11 Module"), the process-wide table of logged-in slots
 * (under "PKCS#11 Token"), sessions, the search for certificate, key and
 * chain, signing a digest on the token and the token digest.  Owns the
 * token context.  Calls the core, the crypto utilities and OpenSSL. */
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "vkc.h"
#include "ds_sign.h"
#include "ds_cryptoki.h"

// Unit name handed to vkc_assert_failed together with __LINE__ where this file reaches a case that
// must not happen.
#define VKC_UNIT "ds_smartcard"

/* ===================================================================== */
/* Vocabulary (for messages and the log)                                 */
/* ===================================================================== */

typedef struct {
    // Numeric PKCS#11 constant; any table of this type that find_name searches must be sorted
    // ascending by this field.
    unsigned long value;
    // Symbolic name printed in error messages and in the log.
    const char *name;
} ds_p11_name;

// Return-code names, sorted ascending by value so find_name can bisect them. ckr_name supplies a
// generic name for any code that is missing here.
static const ds_p11_name ckr_names[] = {
    {0x000, "CKR_OK"}, {0x001, "CKR_CANCEL"}, {0x002, "CKR_HOST_MEMORY"},
    {0x003, "CKR_SLOT_ID_INVALID"}, {0x005, "CKR_GENERAL_ERROR"}, {0x006, "CKR_FUNCTION_FAILED"},
    {0x007, "CKR_ARGUMENTS_BAD"}, {0x008, "CKR_NO_EVENT"}, {0x009, "CKR_NEED_TO_CREATE_THREADS"},
    {0x00A, "CKR_CANT_LOCK"}, {0x010, "CKR_ATTRIBUTE_READ_ONLY"}, {0x011, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x012, "CKR_ATTRIBUTE_TYPE_INVALID"}, {0x013, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x01B, "CKR_ACTION_PROHIBITED"}, {0x020, "CKR_DATA_INVALID"}, {0x021, "CKR_DATA_LEN_RANGE"},
    {0x030, "CKR_DEVICE_ERROR"}, {0x031, "CKR_DEVICE_MEMORY"}, {0x032, "CKR_DEVICE_REMOVED"},
    {0x040, "CKR_ENCRYPTED_DATA_INVALID"}, {0x041, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x050, "CKR_FUNCTION_CANCELED"}, {0x051, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x054, "CKR_FUNCTION_NOT_SUPPORTED"}, {0x060, "CKR_KEY_HANDLE_INVALID"},
    {0x062, "CKR_KEY_SIZE_RANGE"}, {0x063, "CKR_KEY_TYPE_INCONSISTENT"}, {0x064, "CKR_KEY_NOT_NEEDED"},
    {0x065, "CKR_KEY_CHANGED"}, {0x066, "CKR_KEY_NEEDED"}, {0x067, "CKR_KEY_INDIGESTIBLE"},
    {0x068, "CKR_KEY_FUNCTION_NOT_PERMITTED"}, {0x069, "CKR_KEY_NOT_WRAPPABLE"},
    {0x06A, "CKR_KEY_UNEXTRACTABLE"}, {0x070, "CKR_MECHANISM_INVALID"},
    {0x071, "CKR_MECHANISM_PARAM_INVALID"}, {0x082, "CKR_OBJECT_HANDLE_INVALID"},
    {0x090, "CKR_OPERATION_ACTIVE"}, {0x091, "CKR_OPERATION_NOT_INITIALIZED"},
    {0x0A0, "CKR_PIN_INCORRECT"}, {0x0A1, "CKR_PIN_INVALID"}, {0x0A2, "CKR_PIN_LEN_RANGE"},
    {0x0A3, "CKR_PIN_EXPIRED"}, {0x0A4, "CKR_PIN_LOCKED"}, {0x0B0, "CKR_SESSION_CLOSED"},
    {0x0B1, "CKR_SESSION_COUNT"}, {0x0B3, "CKR_SESSION_HANDLE_INVALID"},
    {0x0B4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"}, {0x0B5, "CKR_SESSION_READ_ONLY"},
    {0x0B6, "CKR_SESSION_EXISTS"}, {0x0B7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0x0B8, "CKR_SESSION_READ_WRITE_SO_EXISTS"}, {0x0C0, "CKR_SIGNATURE_INVALID"},
    {0x0C1, "CKR_SIGNATURE_LEN_RANGE"}, {0x0D0, "CKR_TEMPLATE_INCOMPLETE"},
    {0x0D1, "CKR_TEMPLATE_INCONSISTENT"}, {0x0E0, "CKR_TOKEN_NOT_PRESENT"},
    {0x0E1, "CKR_TOKEN_NOT_RECOGNIZED"}, {0x0E2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0x0F0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"}, {0x0F1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0x0F2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"}, {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"}, {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"}, {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"}, {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"}, {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"}, {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"}, {0x121, "CKR_RANDOM_NO_RNG"},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID"}, {0x140, "CKR_CURVE_NOT_SUPPORTED"},
    {0x150, "CKR_BUFFER_TOO_SMALL"}, {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"}, {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"}, {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, "CKR_MUTEX_BAD"}, {0x1A1, "CKR_MUTEX_NOT_LOCKED"}, {0x1B0, "CKR_NEW_PIN_MODE"},
    {0x1B1, "CKR_NEXT_OTP"}, {0x1B5, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x1B6, "CKR_FIPS_SELF_TEST_FAILED"}, {0x1B7, "CKR_LIBRARY_LOAD_FAILED"},
    {0x1B8, "CKR_PIN_TOO_WEAK"}, {0x1B9, "CKR_PUBLIC_KEY_INVALID"}, {0x200, "CKR_FUNCTION_REJECTED"},
};

/* Mechanisms, sorted by number (binary search). */
static const ds_p11_name ckm_names[] = {
    {0x0000, "CKM_RSA_PKCS_KEY_PAIR_GEN"}, {0x0001, "CKM_RSA_PKCS"}, {0x0002, "CKM_RSA_9796"},
    {0x0003, "CKM_RSA_X_509"}, {0x0004, "CKM_MD2_RSA_PKCS"}, {0x0005, "CKM_MD5_RSA_PKCS"},
    {0x0006, "CKM_SHA1_RSA_PKCS"}, {0x0007, "CKM_RIPEMD128_RSA_PKCS"},
    {0x0008, "CKM_RIPEMD160_RSA_PKCS"}, {0x0009, "CKM_RSA_PKCS_OAEP"},
    {0x000A, "CKM_RSA_X9_31_KEY_PAIR_GEN"}, {0x000B, "CKM_RSA_X9_31"}, {0x000C, "CKM_SHA1_RSA_X9_31"},
    {0x000D, "CKM_RSA_PKCS_PSS"}, {0x000E, "CKM_SHA1_RSA_PKCS_PSS"}, {0x0010, "CKM_DSA_KEY_PAIR_GEN"},
    {0x0011, "CKM_DSA"}, {0x0012, "CKM_DSA_SHA1"}, {0x0013, "CKM_DSA_SHA224"},
    {0x0014, "CKM_DSA_SHA256"}, {0x0015, "CKM_DSA_SHA384"}, {0x0016, "CKM_DSA_SHA512"},
    {0x0020, "CKM_DH_PKCS_KEY_PAIR_GEN"}, {0x0021, "CKM_DH_PKCS_DERIVE"},
    {0x0030, "CKM_X9_42_DH_KEY_PAIR_GEN"}, {0x0031, "CKM_X9_42_DH_DERIVE"},
    {0x0032, "CKM_X9_42_DH_HYBRID_DERIVE"}, {0x0033, "CKM_X9_42_MQV_DERIVE"},
    {0x0040, "CKM_SHA256_RSA_PKCS"}, {0x0041, "CKM_SHA384_RSA_PKCS"}, {0x0042, "CKM_SHA512_RSA_PKCS"},
    {0x0043, "CKM_SHA256_RSA_PKCS_PSS"}, {0x0044, "CKM_SHA384_RSA_PKCS_PSS"},
    {0x0045, "CKM_SHA512_RSA_PKCS_PSS"}, {0x0046, "CKM_SHA224_RSA_PKCS"},
    {0x0047, "CKM_SHA224_RSA_PKCS_PSS"}, {0x0048, "CKM_SHA512_224"}, {0x0049, "CKM_SHA512_224_HMAC"},
    {0x004A, "CKM_SHA512_224_HMAC_GENERAL"}, {0x004B, "CKM_SHA512_224_KEY_DERIVATION"},
    {0x004C, "CKM_SHA512_256"}, {0x004D, "CKM_SHA512_256_HMAC"}, {0x004E, "CKM_SHA512_256_HMAC_GENERAL"},
    {0x004F, "CKM_SHA512_256_KEY_DERIVATION"}, {0x0050, "CKM_SHA512_T"}, {0x0051, "CKM_SHA512_T_HMAC"},
    {0x0052, "CKM_SHA512_T_HMAC_GENERAL"}, {0x0053, "CKM_SHA512_T_KEY_DERIVATION"},
    {0x0100, "CKM_RC2_KEY_GEN"}, {0x0101, "CKM_RC2_ECB"}, {0x0102, "CKM_RC2_CBC"},
    {0x0103, "CKM_RC2_MAC"}, {0x0104, "CKM_RC2_MAC_GENERAL"}, {0x0105, "CKM_RC2_CBC_PAD"},
    {0x0110, "CKM_RC4_KEY_GEN"}, {0x0111, "CKM_RC4"}, {0x0120, "CKM_DES_KEY_GEN"},
    {0x0121, "CKM_DES_ECB"}, {0x0122, "CKM_DES_CBC"}, {0x0123, "CKM_DES_MAC"},
    {0x0124, "CKM_DES_MAC_GENERAL"}, {0x0125, "CKM_DES_CBC_PAD"}, {0x0130, "CKM_DES2_KEY_GEN"},
    {0x0131, "CKM_DES3_KEY_GEN"}, {0x0132, "CKM_DES3_ECB"}, {0x0133, "CKM_DES3_CBC"},
    {0x0134, "CKM_DES3_MAC"}, {0x0135, "CKM_DES3_MAC_GENERAL"}, {0x0136, "CKM_DES3_CBC_PAD"},
    {0x0137, "CKM_DES3_CMAC_GENERAL"}, {0x0138, "CKM_DES3_CMAC"}, {0x0140, "CKM_CDMF_KEY_GEN"},
    {0x0141, "CKM_CDMF_ECB"}, {0x0142, "CKM_CDMF_CBC"}, {0x0143, "CKM_CDMF_MAC"},
    {0x0144, "CKM_CDMF_MAC_GENERAL"}, {0x0145, "CKM_CDMF_CBC_PAD"}, {0x0150, "CKM_DES_OFB64"},
    {0x0151, "CKM_DES_OFB8"}, {0x0152, "CKM_DES_CFB64"}, {0x0153, "CKM_DES_CFB8"},
    {0x0200, "CKM_MD2"}, {0x0201, "CKM_MD2_HMAC"}, {0x0202, "CKM_MD2_HMAC_GENERAL"},
    {0x0210, "CKM_MD5"}, {0x0211, "CKM_MD5_HMAC"}, {0x0212, "CKM_MD5_HMAC_GENERAL"},
    {0x0220, "CKM_SHA_1"}, {0x0221, "CKM_SHA_1_HMAC"}, {0x0222, "CKM_SHA_1_HMAC_GENERAL"},
    {0x0230, "CKM_RIPEMD128"}, {0x0231, "CKM_RIPEMD128_HMAC"}, {0x0232, "CKM_RIPEMD128_HMAC_GENERAL"},
    {0x0240, "CKM_RIPEMD160"}, {0x0241, "CKM_RIPEMD160_HMAC"}, {0x0242, "CKM_RIPEMD160_HMAC_GENERAL"},
    {0x0250, "CKM_SHA256"}, {0x0251, "CKM_SHA256_HMAC"}, {0x0252, "CKM_SHA256_HMAC_GENERAL"},
    {0x0255, "CKM_SHA224"}, {0x0256, "CKM_SHA224_HMAC"}, {0x0257, "CKM_SHA224_HMAC_GENERAL"},
    {0x0260, "CKM_SHA384"}, {0x0261, "CKM_SHA384_HMAC"}, {0x0262, "CKM_SHA384_HMAC_GENERAL"},
    {0x0270, "CKM_SHA512"}, {0x0271, "CKM_SHA512_HMAC"}, {0x0272, "CKM_SHA512_HMAC_GENERAL"},
    {0x0350, "CKM_GENERIC_SECRET_KEY_GEN"}, {0x0360, "CKM_CONCATENATE_BASE_AND_KEY"},
    {0x0362, "CKM_CONCATENATE_BASE_AND_DATA"}, {0x0363, "CKM_CONCATENATE_DATA_AND_BASE"},
    {0x0364, "CKM_XOR_BASE_AND_DATA"}, {0x0365, "CKM_EXTRACT_KEY_FROM_KEY"},
    {0x0370, "CKM_SSL3_PRE_MASTER_KEY_GEN"}, {0x0371, "CKM_SSL3_MASTER_KEY_DERIVE"},
    {0x0372, "CKM_SSL3_KEY_AND_MAC_DERIVE"}, {0x0373, "CKM_SSL3_MASTER_KEY_DERIVE_DH"},
    {0x0374, "CKM_TLS_PRE_MASTER_KEY_GEN"}, {0x0375, "CKM_TLS_MASTER_KEY_DERIVE"},
    {0x0376, "CKM_TLS_KEY_AND_MAC_DERIVE"}, {0x0377, "CKM_TLS_MASTER_KEY_DERIVE_DH"},
    {0x0378, "CKM_TLS_PRF"}, {0x0380, "CKM_SSL3_MD5_MAC"}, {0x0381, "CKM_SSL3_SHA1_MAC"},
    {0x0390, "CKM_MD5_KEY_DERIVATION"}, {0x0391, "CKM_MD2_KEY_DERIVATION"},
    {0x0392, "CKM_SHA1_KEY_DERIVATION"}, {0x0393, "CKM_SHA256_KEY_DERIVATION"},
    {0x0394, "CKM_SHA384_KEY_DERIVATION"}, {0x0395, "CKM_SHA512_KEY_DERIVATION"},
    {0x0396, "CKM_SHA224_KEY_DERIVATION"}, {0x03A0, "CKM_PBE_MD2_DES_CBC"},
    {0x03A1, "CKM_PBE_MD5_DES_CBC"}, {0x03A2, "CKM_PBE_MD5_CAST_CBC"}, {0x03A3, "CKM_PBE_MD5_CAST3_CBC"},
    {0x03A4, "CKM_PBE_MD5_CAST128_CBC"}, {0x03A5, "CKM_PBE_SHA1_CAST128_CBC"},
    {0x03A6, "CKM_PBE_SHA1_RC4_128"}, {0x03A7, "CKM_PBE_SHA1_RC4_40"},
    {0x03A8, "CKM_PBE_SHA1_DES3_EDE_CBC"}, {0x03A9, "CKM_PBE_SHA1_DES2_EDE_CBC"},
    {0x03AA, "CKM_PBE_SHA1_RC2_128_CBC"}, {0x03AB, "CKM_PBE_SHA1_RC2_40_CBC"},
    {0x03B0, "CKM_PKCS5_PBKD2"}, {0x03C0, "CKM_PBA_SHA1_WITH_SHA1_HMAC"},
    {0x03D0, "CKM_WTLS_PRE_MASTER_KEY_GEN"}, {0x03D1, "CKM_WTLS_MASTER_KEY_DERIVE"},
    {0x03D2, "CKM_WTLS_MASTER_KEY_DERIVE_DH_ECC"}, {0x03D3, "CKM_WTLS_PRF"},
    {0x03D4, "CKM_WTLS_SERVER_KEY_AND_MAC_DERIVE"}, {0x03D5, "CKM_WTLS_CLIENT_KEY_AND_MAC_DERIVE"},
    {0x03D6, "CKM_TLS10_MAC_SERVER"}, {0x03D7, "CKM_TLS10_MAC_CLIENT"}, {0x03D8, "CKM_TLS12_MAC"},
    {0x03D9, "CKM_TLS12_KDF"}, {0x03E0, "CKM_TLS12_MASTER_KEY_DERIVE"},
    {0x03E1, "CKM_TLS12_KEY_AND_MAC_DERIVE"}, {0x03E2, "CKM_TLS12_MASTER_KEY_DERIVE_DH"},
    {0x03E3, "CKM_TLS12_KEY_SAFE_DERIVE"}, {0x03E4, "CKM_TLS_MAC"}, {0x03E5, "CKM_TLS_KDF"},
    {0x0400, "CKM_KEY_WRAP_LYNKS"}, {0x0401, "CKM_KEY_WRAP_SET_OAEP"}, {0x0500, "CKM_CMS_SIG"},
    {0x0510, "CKM_KIP_DERIVE"}, {0x0511, "CKM_KIP_WRAP"}, {0x0512, "CKM_KIP_MAC"},
    {0x0550, "CKM_CAMELLIA_KEY_GEN"}, {0x0551, "CKM_CAMELLIA_ECB"}, {0x0552, "CKM_CAMELLIA_CBC"},
    {0x0553, "CKM_CAMELLIA_MAC"}, {0x0554, "CKM_CAMELLIA_MAC_GENERAL"},
    {0x0555, "CKM_CAMELLIA_CBC_PAD"}, {0x0556, "CKM_CAMELLIA_ECB_ENCRYPT_DATA"},
    {0x0557, "CKM_CAMELLIA_CBC_ENCRYPT_DATA"}, {0x0558, "CKM_CAMELLIA_CTR"},
    {0x0560, "CKM_ARIA_KEY_GEN"}, {0x0561, "CKM_ARIA_ECB"}, {0x0562, "CKM_ARIA_CBC"},
    {0x0563, "CKM_ARIA_MAC"}, {0x0564, "CKM_ARIA_MAC_GENERAL"}, {0x0565, "CKM_ARIA_CBC_PAD"},
    {0x0566, "CKM_ARIA_ECB_ENCRYPT_DATA"}, {0x0567, "CKM_ARIA_CBC_ENCRYPT_DATA"},
    {0x0650, "CKM_SEED_KEY_GEN"}, {0x0651, "CKM_SEED_ECB"}, {0x0652, "CKM_SEED_CBC"},
    {0x0653, "CKM_SEED_MAC"}, {0x0654, "CKM_SEED_MAC_GENERAL"}, {0x0655, "CKM_SEED_CBC_PAD"},
    {0x0656, "CKM_SEED_ECB_ENCRYPT_DATA"}, {0x0657, "CKM_SEED_CBC_ENCRYPT_DATA"},
    {0x1000, "CKM_SKIPJACK_KEY_GEN"}, {0x1001, "CKM_SKIPJACK_ECB64"}, {0x1002, "CKM_SKIPJACK_CBC64"},
    {0x1003, "CKM_SKIPJACK_OFB64"}, {0x1004, "CKM_SKIPJACK_CFB64"}, {0x1005, "CKM_SKIPJACK_CFB32"},
    {0x1006, "CKM_SKIPJACK_CFB16"}, {0x1007, "CKM_SKIPJACK_CFB8"}, {0x1008, "CKM_SKIPJACK_WRAP"},
    {0x1009, "CKM_SKIPJACK_PRIVATE_WRAP"}, {0x100A, "CKM_SKIPJACK_RELAYX"},
    {0x1010, "CKM_KEA_KEY_PAIR_GEN"}, {0x1011, "CKM_KEA_KEY_DERIVE"}, {0x1012, "CKM_KEA_DERIVE"},
    {0x1020, "CKM_FORTEZZA_TIMESTAMP"}, {0x1030, "CKM_BATON_KEY_GEN"}, {0x1031, "CKM_BATON_ECB128"},
    {0x1032, "CKM_BATON_ECB96"}, {0x1033, "CKM_BATON_CBC128"}, {0x1034, "CKM_BATON_COUNTER"},
    {0x1035, "CKM_BATON_SHUFFLE"}, {0x1036, "CKM_BATON_WRAP"}, {0x1040, "CKM_EC_KEY_PAIR_GEN"},
    {0x1041, "CKM_ECDSA"}, {0x1042, "CKM_ECDSA_SHA1"}, {0x1043, "CKM_ECDSA_SHA224"},
    {0x1044, "CKM_ECDSA_SHA256"}, {0x1045, "CKM_ECDSA_SHA384"}, {0x1046, "CKM_ECDSA_SHA512"},
    {0x1050, "CKM_ECDH1_DERIVE"}, {0x1051, "CKM_ECDH1_COFACTOR_DERIVE"}, {0x1052, "CKM_ECMQV_DERIVE"},
    {0x1053, "CKM_ECDH_AES_KEY_WRAP"}, {0x1054, "CKM_RSA_AES_KEY_WRAP"},
    {0x1055, "CKM_EC_EDWARDS_KEY_PAIR_GEN"}, {0x1056, "CKM_EC_MONTGOMERY_KEY_PAIR_GEN"}, {0x1057, "CKM_EDDSA"},
    {0x1060, "CKM_JUNIPER_KEY_GEN"}, {0x1061, "CKM_JUNIPER_ECB128"}, {0x1062, "CKM_JUNIPER_CBC128"},
    {0x1063, "CKM_JUNIPER_COUNTER"}, {0x1064, "CKM_JUNIPER_SHUFFLE"}, {0x1065, "CKM_JUNIPER_WRAP"},
    {0x1070, "CKM_FASTHASH"}, {0x1080, "CKM_AES_KEY_GEN"}, {0x1081, "CKM_AES_ECB"},
    {0x1082, "CKM_AES_CBC"}, {0x1083, "CKM_AES_MAC"}, {0x1084, "CKM_AES_MAC_GENERAL"},
    {0x1085, "CKM_AES_CBC_PAD"}, {0x1086, "CKM_AES_CTR"}, {0x1087, "CKM_AES_GCM"},
    {0x1088, "CKM_AES_CCM"}, {0x1089, "CKM_AES_CTS"}, {0x108A, "CKM_AES_CMAC"},
    {0x108B, "CKM_AES_CMAC_GENERAL"}, {0x108C, "CKM_AES_XCBC_MAC"}, {0x108D, "CKM_AES_XCBC_MAC_96"},
    {0x108E, "CKM_AES_GMAC"}, {0x1090, "CKM_BLOWFISH_KEY_GEN"}, {0x1091, "CKM_BLOWFISH_CBC"},
    {0x1092, "CKM_TWOFISH_KEY_GEN"}, {0x1093, "CKM_TWOFISH_CBC"}, {0x1094, "CKM_BLOWFISH_CBC_PAD"},
    {0x1095, "CKM_TWOFISH_CBC_PAD"}, {0x1100, "CKM_DES_ECB_ENCRYPT_DATA"},
    {0x1101, "CKM_DES_CBC_ENCRYPT_DATA"}, {0x1102, "CKM_DES3_ECB_ENCRYPT_DATA"},
    {0x1103, "CKM_DES3_CBC_ENCRYPT_DATA"}, {0x1104, "CKM_AES_ECB_ENCRYPT_DATA"},
    {0x1105, "CKM_AES_CBC_ENCRYPT_DATA"}, {0x1200, "CKM_GOSTR3410_KEY_PAIR_GEN"},
    {0x1201, "CKM_GOSTR3410"}, {0x1202, "CKM_GOSTR3410_WITH_GOSTR3411"},
    {0x1203, "CKM_GOSTR3410_KEY_WRAP"}, {0x1204, "CKM_GOSTR3410_DERIVE"}, {0x1210, "CKM_GOSTR3411"},
    {0x1211, "CKM_GOSTR3411_HMAC"}, {0x1220, "CKM_GOST28147_KEY_GEN"}, {0x1221, "CKM_GOST28147_ECB"},
    {0x1222, "CKM_GOST28147"}, {0x1223, "CKM_GOST28147_MAC"}, {0x1224, "CKM_GOST28147_KEY_WRAP"},
    {0x2000, "CKM_DSA_PARAMETER_GEN"}, {0x2001, "CKM_DH_PKCS_PARAMETER_GEN"},
    {0x2002, "CKM_X9_42_DH_PARAMETER_GEN"}, {0x2003, "CKM_DSA_PROBABLISTIC_PARAMETER_GEN"},
    {0x2004, "CKM_DSA_SHAWE_TAYLOR_PARAMETER_GEN"}, {0x2104, "CKM_AES_OFB"},
    {0x2105, "CKM_AES_CFB64"}, {0x2106, "CKM_AES_CFB8"}, {0x2107, "CKM_AES_CFB128"},
    {0x2108, "CKM_AES_CFB1"}, {0x2109, "CKM_AES_KEY_WRAP"}, {0x210A, "CKM_AES_KEY_WRAP_PAD"},
    {0x4001, "CKM_RSA_PKCS_TPM_1_1"}, {0x4002, "CKM_RSA_PKCS_OAEP_TPM_1_1"},
};

// Token flag bits. log_flags tests every entry against the flags word, so the order here only sets
// the printing order, and entries need not be sorted.
static const ds_p11_name token_flag_names[] = {
    {0x00000001, "CKF_RNG"}, {0x00000002, "CKF_WRITE_PROTECTED"}, {0x00000004, "CKF_LOGIN_REQUIRED"},
    {0x00000008, "CKF_USER_PIN_INITIALIZED"}, {0x00000020, "CKF_RESTORE_KEY_NOT_NEEDED"},
    {0x00000040, "CKF_CLOCK_ON_TOKEN"}, {0x00000100, "CKF_PROTECTED_AUTHENTICATION_PATH"},
    {0x00000200, "CKF_DUAL_CRYPTO_OPERATIONS"}, {0x00000400, "CKF_TOKEN_INITIALIZED"},
    {0x00000800, "CKF_SECONDARY_AUTHENTICATION"}, {0x00010000, "CKF_USER_PIN_COUNT_LOW"},
    {0x00020000, "CKF_USER_PIN_FINAL_TRY"}, {0x00040000, "CKF_USER_PIN_LOCKED"},
    {0x00080000, "CKF_USER_PIN_TO_BE_CHANGED"}, {0x00100000, "CKF_SO_PIN_COUNT_LOW"},
    {0x00200000, "CKF_SO_PIN_FINAL_TRY"}, {0x00400000, "CKF_SO_PIN_LOCKED"},
    {0x00800000, "CKF_SO_PIN_TO_BE_CHANGED"},
};

// Slot flag bits printed by log_slot_info. They are scanned linearly, like the token flags.
static const ds_p11_name slot_flag_names[] = {
    {CKF_TOKEN_PRESENT, "CKF_TOKEN_PRESENT"}, {CKF_REMOVABLE_DEVICE, "CKF_REMOVABLE_DEVICE"},
    {CKF_HW_SLOT, "CKF_HW_SLOT"},
};

// Session flag bits printed by log_session_info.
static const ds_p11_name session_flag_names[] = {
    {CKF_RW_SESSION, "CKF_RW_SESSION"}, {CKF_SERIAL_SESSION, "CKF_SERIAL_SESSION"},
};

// Indexed directly by CK_SESSION_INFO.state, so the names must stay in the order of the state
// values from zero. log_session_info checks the bound before indexing.
static const char *const session_state_names[] = {
    "CKS_RO_PUBLIC_SESSION", "CKS_RO_USER_FUNCTIONS", "CKS_RW_PUBLIC_SESSION",
    "CKS_RW_USER_FUNCTIONS", "CKS_RW_SO_FUNCTIONS",
};

// Indexed directly by the CKA_CLASS value in dump_objects, starting at zero. A value past the end
// is printed as a bare number.
static const char *const object_class_names[] = {
    "CKO_DATA", "CKO_CERTIFICATE", "CKO_PUBLIC_KEY", "CKO_PRIVATE_KEY", "CKO_SECRET_KEY",
    "CKO_HW_FEATURE", "CKO_DOMAIN_PARAMETERS", "CKO_MECHANISM", "CKO_OTP_KEY",
};

/* Attributes of the object dump and the search log, with their kind. */
enum { ATTR_NUMBER, ATTR_BYTES, ATTR_BOOL };
// One attribute that dump_objects reads from every object and that log_search_attrs can name.
typedef struct {
    CK_ATTRIBUTE_TYPE type;
    const char *name;
    // Chooses the print form. ATTR_NUMBER is used only when the value is exactly one CK_ULONG,
    // ATTR_BOOL only when it is one byte. Anything else, including a length that does not match,
    // falls back to a hex dump.
    int kind;
} ds_p11_attr;

// Scanned linearly by attr_name and by dump_objects. Each entry costs dump_objects up to two
// C_GetAttributeValue calls per object, so the dump grows with this table.
static const ds_p11_attr attr_table[] = {
    {0x000, "CKA_CLASS", ATTR_NUMBER}, {0x001, "CKA_TOKEN", ATTR_BOOL},
    {0x002, "CKA_PRIVATE", ATTR_BOOL}, {0x003, "CKA_LABEL", ATTR_BYTES},
    {0x010, "CKA_APPLICATION", ATTR_BYTES}, {0x011, "CKA_VALUE", ATTR_BYTES},
    {0x012, "CKA_OBJECT_ID", ATTR_BYTES}, {0x080, "CKA_CERTIFICATE_TYPE", ATTR_NUMBER},
    {0x081, "CKA_ISSUER", ATTR_BYTES}, {0x082, "CKA_SERIAL_NUMBER", ATTR_BYTES},
    {0x083, "CKA_AC_ISSUER", ATTR_BYTES}, {0x084, "CKA_OWNER", ATTR_BYTES},
    {0x085, "CKA_ATTR_TYPES", ATTR_BYTES}, {0x086, "CKA_TRUSTED", ATTR_BOOL},
    {0x087, "CKA_CERTIFICATE_CATEGORY", ATTR_NUMBER}, {0x089, "CKA_URL", ATTR_BYTES},
    {0x08A, "CKA_HASH_OF_SUBJECT_PUBLIC_KEY", ATTR_BYTES},
    {0x08B, "CKA_HASH_OF_ISSUER_PUBLIC_KEY", ATTR_BYTES}, {0x090, "CKA_CHECK_VALUE", ATTR_BYTES},
    {0x100, "CKA_KEY_TYPE", ATTR_NUMBER}, {0x101, "CKA_SUBJECT", ATTR_BYTES},
    {0x102, "CKA_ID", ATTR_BYTES}, {0x103, "CKA_SENSITIVE", ATTR_BOOL},
    {0x104, "CKA_ENCRYPT", ATTR_BOOL}, {0x105, "CKA_DECRYPT", ATTR_BOOL},
    {0x106, "CKA_WRAP", ATTR_BOOL}, {0x107, "CKA_UNWRAP", ATTR_BOOL}, {0x108, "CKA_SIGN", ATTR_BOOL},
    {0x109, "CKA_SIGN_RECOVER", ATTR_BOOL}, {0x10A, "CKA_VERIFY", ATTR_BOOL},
    {0x10B, "CKA_VERIFY_RECOVER", ATTR_BOOL}, {0x10C, "CKA_DERIVE", ATTR_BOOL},
    {0x110, "CKA_START_DATE", ATTR_BYTES}, {0x111, "CKA_END_DATE", ATTR_BYTES},
    {0x120, "CKA_MODULUS", ATTR_BYTES}, {0x121, "CKA_MODULUS_BITS", ATTR_NUMBER},
    {0x122, "CKA_PUBLIC_EXPONENT", ATTR_BYTES}, {0x161, "CKA_VALUE_LEN", ATTR_NUMBER},
    {0x162, "CKA_EXTRACTABLE", ATTR_BOOL}, {0x163, "CKA_LOCAL", ATTR_BOOL},
    {0x164, "CKA_NEVER_EXTRACTABLE", ATTR_BOOL}, {0x165, "CKA_ALWAYS_SENSITIVE", ATTR_BOOL},
    {0x166, "CKA_KEY_GEN_MECHANISM", ATTR_NUMBER}, {0x170, "CKA_MODIFIABLE", ATTR_BOOL},
    {0x180, "CKA_EC_PARAMS", ATTR_BYTES}, {0x181, "CKA_EC_POINT", ATTR_BYTES},
    {0x202, "CKA_ALWAYS_AUTHENTICATE", ATTR_BOOL},
};

// Works only on real arrays; applied to a pointer it would give a wrong count.
#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

/* Most certificates one search may return. */
#define DS_MAX_OBJECTS 100000

// Binary search over a table sorted ascending by value; hi is exclusive, so n == 0 returns NULL at
// once. Example: looking up 0x1041 in ckm_names narrows lo and hi until it reaches the entry named
// CKM_ECDSA.
static const char *find_name(const ds_p11_name *table, size_t n, unsigned long value)
{
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (table[mid].value == value) return table[mid].name;
        if (table[mid].value < value) lo = mid + 1;
        else hi = mid;
    }
    // Value not present; each caller supplies its own fallback text.
    return NULL;
}

// Never returns NULL, so the result can go straight into a %s.
static const char *ckr_name(CK_RV rv)
{
    const char *name = find_name(ckr_names, COUNT_OF(ckr_names), rv);
    if (name != NULL) return name;
    // Every code at or above the vendor range shares one name. Gaps in the standard range read as
    // CKR_UNKNOWN.
    return rv >= CKR_VENDOR_DEFINED ? "CKR_VENDOR_DEFINED" : "CKR_UNKNOWN";
}

// Linear scan, used only for logging; an unknown type prints as CKA_UNKNOWN.
static const char *attr_name(CK_ATTRIBUTE_TYPE type)
{
    for (size_t i = 0; i < COUNT_OF(attr_table); i++)
        if (attr_table[i].type == type) return attr_table[i].name;
    return "CKA_UNKNOWN";
}

/* Token digests, indexed by the hash value of sigparms minus one. */
typedef struct {
    // OpenSSL type of the digest. It is passed to EVP_MD_meth_new so the token method reports the
    // same type as the software digest.
    int nid;
    const char *name;
    // Output length in bytes. token_md_final requires exactly this many bytes from C_DigestFinal.
    int size;
    // Input block size given to the custom EVP_MD.
    int block;
    // Mechanism passed to C_DigestInit.
    CK_MECHANISM_TYPE mechanism;
} ds_sm_digest_desc;

// Order is fixed by the hash numbering: hash 1 selects index 0. For example, hash 2 gives the
// SHA-256 entry with 32-byte output and 64-byte blocks. token_md_ready and ds_sm_token_digest_init
// accept only hash values 1 to 4, one per entry.
static const ds_sm_digest_desc token_digests[] = {
    {NID_sha1, "SHA-1", 20, 64, CKM_SHA_1},
    {NID_sha256, "SHA-256", 32, 64, CKM_SHA256},
    {NID_sha384, "SHA-384", 48, 128, CKM_SHA384},
    {NID_sha512, "SHA-512", 64, 128, CKM_SHA512},
};

/* DigestInfo prefix of SHA-256 (PKCS #1). */
static const unsigned char sha256_prefix[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                0x01, 0x05, 0x00, 0x04, 0x20};

/* Context of a prepared token signature. */
struct ds_sm_token_ctx_s {
    // Private-key handle found by prepare_body. ds_sm_init resets it to 0 before each preparation,
    // and sign_init uses it.
    CK_OBJECT_HANDLE key;
    // Parameters the context is prepared for. ds_sm_init refreshes this on every call because the
    // context outlives a single preparation.
    sigparms *sp;
    // Owned by the context. free_token_ctx frees it with EVP_MD_meth_free, and
    // ds_sm_token_digest_init replaces it when the hash changes.
    EVP_MD *md;    /* token digest method, or NULL */
    // Lets ds_sm_token_digest_init reuse md only while the requested hash still matches.
    int mdhash;    /* hash value md was made for */
};

/* Per-digest-context state of the token digest. */
typedef struct {
    // Set once C_DigestInit has succeeded for the current digest. token_md_final clears it so the
    // next update starts a new token operation.
    int initialised;
    // Parameters whose session runs the digest. It is set only after EVP_DigestInit_ex, because
    // the init callback zeroes the whole block.
    sigparms *sp;
    // Hash value 1 to 4, used as an index into token_digests.
    int hash;
} ds_sm_md_state;

/* ===================================================================== */
/* Process-wide state                                                    */
/* ===================================================================== */

/* Module, guarded by VKC_MT_PKCS11_MODULE. */
static CK_FUNCTION_LIST *ds_p11 = NULL;
// dlopen handle. It is non-NULL together with ds_p11 and ds_pkcs11_module_name, as check_module
// asserts.
static void *ds_pkcs11_module = NULL;
// Heap copy of the loaded path. Each new request is compared against it, so only one module file
// is in use at a time unless the module is sticky.
static char *ds_pkcs11_module_name = NULL;
// Number of module records currently holding the module. Each record counts at most once, tracked
// by its referenced flag.
static unsigned ds_pkcs11_lib_refcount = 0;
// Once set, release_module no longer unloads at count zero, and check_module accepts a different
// path while the loaded module keeps serving. Nothing in this file resets it, not even
// forget_module.
static int ds_p11_sticky = 0;
/* C_Initialize answered CKR_CRYPTOKI_ALREADY_INITIALIZED: the host (or
 * another user in the process) initialised the module and finalises it,
 * so this code never calls C_Finalize. */
static int ds_p11_foreign_init = 0;

/* Logged-in slots, guarded by VKC_MT_PKCS11_TOKEN.  Logins are per
 * application and slot, so a second library object finds the slot already
 * logged in; it may share the login only with the same PIN, which is
 * checked against a salted hash (the PIN itself is never kept). */
#define DS_MAX_LOGINS 32
// Bytes of random salt mixed into each stored PIN hash.
#define DS_PIN_SALT 16

// One logged-in slot, shared by every library object that uses it. The table keeps entries sorted
// by slot for login_find.
typedef struct {
    CK_SLOT_ID slot;
    // Zero while only the object that sent C_Login holds the login. Each sharing object adds one,
    // and the object that finds the count at zero sends C_Logout.
    unsigned count; /* further library objects relying on the login */
    // Drawn with RAND_bytes when the entry is created; it differs for each login.
    unsigned char salt[DS_PIN_SALT];
    // SHA-256 of the salt followed by the PIN, computed by pin_hash.
    unsigned char pinhash[32];
} ds_login_entry;

// Sorted ascending by slot. Entries 0 to ds_pkcs11_refcount_cnt - 1 are live, at most
// DS_MAX_LOGINS of them.
static ds_login_entry ds_pkcs11_token_refcounts[DS_MAX_LOGINS];
static size_t ds_pkcs11_refcount_cnt = 0;

/* ===================================================================== */
/* Helpers                                                               */
/* ===================================================================== */

static CK_FUNCTION_LIST *p11(vkc_core *core)
{
    // Most PKCS#11 calls in this file go through here, so calling one before check_module has
    // loaded the module trips the assertion.
    VKC_ASSERT(core, ds_p11 != NULL);
    return ds_p11;
}

/* 11025 with "what (function: CKR_...)". */
static void p11_fail(vkc_core *core, const char *what, const char *function, CK_RV rv)
{
    // Sets the error rather than only warning. Callers return failure right after, so this message
    // is what the public function reports.
    vkc_set_errmsg(core, 11025, vkc_errprintf(core, "%s (%s: %s)", what, function, ckr_name(rv)), NULL,
                   NULL, NULL);
}

static void p11_warn(vkc_core *core, const char *what, const char *function, CK_RV rv)
{
    // Same text as p11_fail but only a warning. It is used for failures during cleanup or logging
    // that must not stop the operation.
    vkc_warning(core, 11025, vkc_errprintf(core, "%s (%s: %s)", what, function, ckr_name(rv)), NULL,
                NULL, NULL);
}

static void p11_text(vkc_core *core, const char *text)
{
    // For failures that have no return code to name.
    vkc_set_errmsg(core, 11025, text, NULL, NULL, NULL);
}

static void log_flags(vkc_core *core, CK_FLAGS flags, const ds_p11_name *table, size_t n)
{
    // Each entry is tested on its own. A flags word with several bits prints several lines, and
    // bits not in the table print nothing.
    for (size_t i = 0; i < n; i++)
        if (flags & table[i].value) vkc_logg(core, "\t\t\t%s\n", table[i].name);
}

static void log_session_info(vkc_core *core, CK_SESSION_HANDLE session)
{
    // Skips the C_GetSessionInfo round trip entirely unless level-1 logging is on.
    if (!vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG)) return;
    CK_SESSION_INFO info;
    CK_RV rv = p11(core)->C_GetSessionInfo(session, &info);
    if (rv != CKR_OK) {
        p11_warn(core, "couldn't obtain session state", "C_GetSessionInfo", rv);
        return;
    }
    vkc_logg(core, "\tSession info for slot %lu:\n\t\tstate: ", info.slotID);
    // State values past the known names are printed as numbers instead of indexing beyond the
    // array.
    if (info.state < COUNT_OF(session_state_names))
        vkc_logg(core, "%s", session_state_names[info.state]);
    else
        vkc_logg(core, "<undefined value %lu>", info.state);
    vkc_logg(core, "\n\t\tflags: %lu\n", info.flags);
    log_flags(core, info.flags, session_flag_names, COUNT_OF(session_flag_names));
    vkc_logg(core, "\t\tulDeviceError: %lu\n", info.ulDeviceError);
}

static void log_hex(vkc_core *core, int level, const char *title, const void *data, size_t n)
{
    // Keeps the possibly long hex dump behind the level check.
    if (vkc_logg_is_enabled(core, level, VKC_LC_DIGSIG)) vkc_logg_hexdump(core, title, "\t", data, n);
}

/* Reads one attribute of an object into core memory: size, then value.
 * NULL with the message set (an attribute of length 0 gives a one-byte
 * block and *len 0). */
static unsigned char *get_attr(vkc_core *core, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE obj,
                               CK_ATTRIBUTE_TYPE type, CK_ULONG *len, const char *what1,
                               const char *fn1, const char *what2, const char *fn2)
{
    // The first call, with a NULL buffer, only asks the module for the length.
    CK_ATTRIBUTE a = {type, NULL, 0};
    CK_RV rv = p11(core)->C_GetAttributeValue(session, obj, &a, 1);
    // A length of CK_UNAVAILABLE_INFORMATION means the attribute is missing or unreadable. It is
    // reported as CKR_ATTRIBUTE_TYPE_INVALID because the call itself returned CKR_OK.
    if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        p11_fail(core, what1, fn1, rv != CKR_OK ? rv : CKR_ATTRIBUTE_TYPE_INVALID);
        return NULL;
    }
    // One spare byte, so a zero-length attribute still yields a block the caller can free.
    unsigned char *buf = (unsigned char *)vkc_malloc(core, a.ulValueLen + 1, "ds_sm_get_attribute");
    a.pValue = buf;
    // The second call fills the buffer and sets ulValueLen to the number of bytes written.
    rv = p11(core)->C_GetAttributeValue(session, obj, &a, 1);
    if (rv != CKR_OK) {
        vkc_free(core, buf);
        p11_fail(core, what2, fn2, rv);
        return NULL;
    }
    *len = a.ulValueLen;
    return buf;
}

/* ===================================================================== */
/* Module record                                                         */
/* ===================================================================== */

ds_sm_pkcs11_mod *ds_sm_new_pkcs11_mod(vkc_core *core)
{
    ds_sm_pkcs11_mod *mod =
        (ds_sm_pkcs11_mod *)vkc_calloc(core, sizeof(ds_sm_pkcs11_mod), "zorv_ds_sm_new_pkcs11_mod");
    // An all-ones slot id marks that no slot has been chosen yet.
    mod->slotid = (unsigned long)-1;
    mod->session = 0;
    // Thread safety is on by default. load_module passes the locking arguments to C_Initialize
    // only while this is set.
    mod->threadsafe = 1;
    // Set while this record is counted in ds_pkcs11_lib_refcount.
    mod->referenced = 0;
    // Set while this record holds a share of a login in the slot table.
    mod->loggedin = 0;
    // Token context; ds_sm_init creates it after the first successful module check.
    mod->token = NULL;
    return mod;
}

void ds_sm_pkcs11_mod_set_thread_safety(ds_sm_pkcs11_mod *mod, int flag)
{
    // Read by load_module, so it affects only a later load; a module already initialised keeps the
    // arguments it was given.
    mod->threadsafe = flag;
}

/* ---- mutex callbacks handed to the module ---- */

static CK_RV mutex_create(CK_VOID_PTR *out)
{
    // Allocated with malloc and released with free in mutex_destroy, outside core memory, because
    // the module calls these callbacks itself.
    pthread_mutex_t *m = (pthread_mutex_t *)malloc(sizeof *m);
    if (m == NULL) return CKR_HOST_MEMORY;
    int rc = pthread_mutex_init(m, NULL);
    if (rc != 0) {
        free(m);
        // Only ENOMEM maps to the memory error; every other failure becomes CKR_GENERAL_ERROR.
        return rc == ENOMEM ? CKR_HOST_MEMORY : CKR_GENERAL_ERROR;
    }
    *out = m;
    return CKR_OK;
}

static CK_RV mutex_destroy(CK_VOID_PTR mutex)
{
    // A NULL handle is the only misuse that can be detected before calling pthreads.
    if (mutex == NULL) return CKR_MUTEX_BAD;
    int rc = pthread_mutex_destroy((pthread_mutex_t *)mutex);
    // Freed even when destroy failed, so the handle is gone either way.
    free(mutex);
    if (rc == 0) return CKR_OK;
    return rc == EINVAL ? CKR_MUTEX_BAD : CKR_GENERAL_ERROR;
}

static CK_RV mutex_lock(CK_VOID_PTR mutex)
{
    if (mutex == NULL) return CKR_MUTEX_BAD;
    int rc = pthread_mutex_lock((pthread_mutex_t *)mutex);
    if (rc == 0) return CKR_OK;
    // Self-deadlock and an invalid mutex are both reported as CKR_MUTEX_BAD; other errors become
    // CKR_GENERAL_ERROR.
    return rc == EDEADLK || rc == EINVAL ? CKR_MUTEX_BAD : CKR_GENERAL_ERROR;
}

static CK_RV mutex_unlock(CK_VOID_PTR mutex)
{
    if (mutex == NULL) return CKR_MUTEX_BAD;
    int rc = pthread_mutex_unlock((pthread_mutex_t *)mutex);
    if (rc == 0) return CKR_OK;
    // EPERM, unlocking a mutex the thread does not own, maps to CKR_MUTEX_BAD.
    return rc == EPERM ? CKR_MUTEX_BAD : CKR_GENERAL_ERROR;
}

/* ---- loading and releasing ---- */

static void forget_module(void)
{
    // Resets only the module globals. The reference count and the sticky flag are left to the
    // callers.
    ds_p11 = NULL;
    ds_pkcs11_module = NULL;
    free(ds_pkcs11_module_name);
    ds_pkcs11_module_name = NULL;
    // Cleared so the next load decides afresh whether it owns initialisation.
    ds_p11_foreign_init = 0;
}

static void unload_module(vkc_core *core)
{
    // An empty name is used for the log when no path was recorded.
    const char *name = ds_pkcs11_module_name != NULL ? ds_pkcs11_module_name : "";
    // C_Finalize is skipped when nothing is loaded and when initialisation was foreign. In both
    // cases the library handle is still closed below.
    if (ds_p11 != NULL && !ds_p11_foreign_init) {
        // A module without a C_Finalize entry is tolerated; the gap is only logged.
        if (ds_p11->C_Finalize == NULL) {
            vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "C_Finalize pointer is NULL\n");
        } else {
            CK_RV rv = ds_p11->C_Finalize(NULL);
            if (rv != CKR_OK) p11_warn(core, "finalization of PKCS#11 library failed", "C_Finalize", rv);
        }
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "Finalizing PKCS#11 library '%s'\n", name);
    }
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "Unloading PKCS#11 library '%s'\n", name);
    if (ds_pkcs11_module != NULL) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tclosing DLL %p\n", ds_pkcs11_module);
        // A dlclose failure is only logged. forget_module still runs, so the globals never keep a
        // handle that was asked to close.
        if (dlclose(ds_pkcs11_module) != 0)
            vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tdlclose(%p) returned error: %s\n", ds_pkcs11_module,
                          dlerror());
    }
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "Unloaded PKCS#11 library '%s'\n", name);
    forget_module();
}

static void log_module_info(vkc_core *core)
{
    // Level 2 only; otherwise C_GetInfo is never called.
    if (!vkc_logg_is_enabled(core, 2, VKC_LC_DIGSIG)) return;
    CK_INFO info;
    CK_RV rv = ds_p11->C_GetInfo(&info);
    if (rv != CKR_OK) {
        vkc_logg(core, "\n\tFailed to get cryptoki library info (C_GetInfo: %s)\n", ckr_name(rv));
        return;
    }
    vkc_logg(core, "\n\tCryptoki library info:\n");
    vkc_logg(core, "\t cryptokiVersion:    %d.%d\n", info.cryptokiVersion.major, info.cryptokiVersion.minor);
    // CK_INFO text fields are fixed-width and not NUL-terminated, so each is printed with its
    // width, 32 here.
    vkc_logg(core, "\t manufacturerID:     '%T'\n", (const char *)info.manufacturerID, 32);
    vkc_logg(core, "\t flags:              %0lx\n", info.flags);
    vkc_logg(core, "\t libraryDescription: '%T'\n", (const char *)info.libraryDescription, 32);
    vkc_logg(core, "\t libraryVersion:     %d.%d\n", info.libraryVersion.major, info.libraryVersion.minor);
}

/* Loads and initialises the module; 1, or 0 with the message set and
 * nothing loaded. */
static int load_module(vkc_core *core, sigparms *sp)
{
    // Path of the module file; check_module has already asserted that it is non-NULL.
    const char *path = sp->digitalid.filename;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "Load and initialize PKCS#11 DLL '%s'\n", path);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tloading DLL '%s'\n", path);
    // Only C_GetFunctionList is looked up by name; every other entry point comes from the list it
    // returns.
    void *handle = dlopen(path, RTLD_LAZY);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tdlopen() returns handle %p\n", handle);
    if (handle == NULL) {
        const char *err = dlerror();
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tdlopen() error %s\n", err != NULL ? err : "");
        p11_text(core, vkc_errprintf(core, "couldn't load library '%s'", path));
        return 0;
    }
    CK_C_GetFunctionList getlist = (CK_C_GetFunctionList)dlsym(handle, "C_GetFunctionList");
    if (getlist == NULL) {
        p11_text(core, "couldn't retrieve C_GetFunctionList function pointer");
        dlclose(handle);
        return 0;
    }
    CK_FUNCTION_LIST *list = NULL;
    CK_RV rv = getlist(&list);
    // A CKR_OK answer with no list is still a failure; it is reported as CKR_GENERAL_ERROR.
    if (rv != CKR_OK || list == NULL) {
        p11_fail(core, "couldn't load PKCS#11 function list", "C_GetFunctionList",
                 rv != CKR_OK ? rv : CKR_GENERAL_ERROR);
        dlclose(handle);
        return 0;
    }
    // initmode chooses the arguments. Mode 0 passes no flags and no callbacks, 1 allows OS
    // locking, 2 hands over the pthread callbacks, and 3 does both.
    static const CK_FLAGS mode_flags[4] = {0, CKF_OS_LOCKING_OK, 0, CKF_OS_LOCKING_OK};
    CK_C_INITIALIZE_ARGS args;
    memset(&args, 0, sizeof args);
    int mode = sp->digitalid.initmode;
    // Guards the index into mode_flags.
    VKC_ASSERT(core, mode >= 0 && mode <= 3);
    args.flags = mode_flags[mode];
    if (mode >= 2) {
        args.CreateMutex = mutex_create;
        args.DestroyMutex = mutex_destroy;
        args.LockMutex = mutex_lock;
        args.UnlockMutex = mutex_unlock;
    }
    // When the record is not thread-safe, NULL arguments are passed. Under PKCS#11 this tells the
    // module it will not be called from several threads at once.
    rv = list->C_Initialize(sp->pkcs11->threadsafe ? &args : NULL);
    int foreign = 0;
    // Accepted as success, but marked foreign so that unload_module skips C_Finalize.
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tPKCS#11 library was already initialized in this process; it will not be finalized here\n");
        foreign = 1;
    } else if (rv != CKR_OK) {
        p11_fail(core, "couldn't initialize PKCS#11 library", "C_Initialize", rv);
        dlclose(handle);
        return 0;
    }
    // The path is copied so it outlives sp; forget_module frees the copy.
    char *name = strdup(path);
    if (name == NULL) {
        // Undoes the initialisation only if this call performed it.
        if (!foreign) list->C_Finalize(NULL);
        dlclose(handle);
        // Reports the failed allocation with the byte count requested, for example 14 for a
        // 13-character path.
        vkc_set_errmsg(core, 1000, "ds_sm_load_module", vkc_errprintf(core, "%zu", strlen(path) + 1), NULL,
                       NULL);
        return 0;
    }
    // The globals are set only after every step has succeeded, so any failure above leaves nothing
    // loaded.
    ds_p11 = list;
    ds_pkcs11_module = handle;
    ds_pkcs11_module_name = name;
    ds_p11_foreign_init = foreign;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tSuccessfully loaded/initialized PKCS#11 library '%s' (threadsafe: %s)\n",
                  path, sp->pkcs11->threadsafe ? "true" : "false");
    log_module_info(core);
    return 1;
}

/* Loads or shares the module for sp (under the module mutex). */
static int check_module(vkc_core *core, void *arg)
{
    // Runs through vkc_mt_protected_call with the module mutex held, so only one thread at a time
    // reads or writes the module globals.
    sigparms *sp = (sigparms *)arg;
    ds_sm_pkcs11_mod *mod = sp->pkcs11;
    const char *path = sp->digitalid.filename;
    VKC_ASSERT(core, path != NULL);
    // Another record already holds the module, so it is shared rather than loaded again.
    if (ds_pkcs11_lib_refcount > 0) {
        VKC_ASSERT(core, ds_p11 != NULL && ds_pkcs11_module != NULL && ds_pkcs11_module_name != NULL);
        // Without sticky, a second path is refused while the first is held; the message carries
        // both paths and the holder count. With sticky, the loaded module is reused whatever path
        // is asked for.
        if (!ds_p11_sticky && strcmp(path, ds_pkcs11_module_name) != 0) {
            vkc_set_errmsg(core, 11030, path, ds_pkcs11_module_name,
                           vkc_errprintf(core, "%u", ds_pkcs11_lib_refcount), NULL);
            return 0;
        }
        // Re-preparing the same record must not count it twice; the referenced flag makes the
        // increment happen only once.
        if (!mod->referenced) {
            ds_pkcs11_lib_refcount++;
            mod->referenced = 1;
        }
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tUsing loaded PKCS#11 DLL '%s', reference count is now %u (sticky is %s)\n",
                      ds_pkcs11_module_name, ds_pkcs11_lib_refcount, ds_p11_sticky ? "true" : "false");
        return 1;
    }
    // A count of zero means no record holds the module, so this record cannot already be marked.
    VKC_ASSERT(core, !mod->referenced);
    // A module loaded at count zero can only remain after a release while sticky was set.
    if (ds_p11 != NULL) {
        VKC_ASSERT(core, ds_p11_sticky && ds_pkcs11_module != NULL && ds_pkcs11_module_name != NULL);
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "PKCS#11 DLL '%s' is already loaded because of sticky DLL option\n",
                      ds_pkcs11_module_name);
    } else {
        VKC_ASSERT(core, ds_pkcs11_module == NULL && ds_pkcs11_module_name == NULL);
        // On failure load_module has set the message and left nothing loaded.
        if (!load_module(core, sp)) return 0;
    }
    // Only the request that takes the first reference can make the module sticky. The sticky
    // setting of later sharers is not read.
    if (sp->digitalid.sticky) ds_p11_sticky = 1;
    ds_pkcs11_lib_refcount = 1;
    mod->referenced = 1;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "Initialized PKCS#11 DLL '%s', reference count is now %u (sticky is %s)\n",
                  ds_pkcs11_module_name, ds_pkcs11_lib_refcount, ds_p11_sticky ? "true" : "false");
    return 1;
}

static int release_module(vkc_core *core, void *arg)
{
    // Runs with the module mutex held, called from ds_sm_cleanup_pkcs11_mod.
    ds_sm_pkcs11_mod *mod = (ds_sm_pkcs11_mod *)arg;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                  "\tChecking whether to unload PKCS#11 DLL: reference count %u referenced %s sticky %s\n",
                  ds_pkcs11_lib_refcount, mod->referenced ? "true" : "false",
                  ds_p11_sticky ? "true" : "false");
    // A record that never took a reference, or a count already at zero, changes nothing, so a
    // repeated release does nothing.
    if (ds_pkcs11_lib_refcount != 0 && mod->referenced) {
        ds_pkcs11_lib_refcount--;
        mod->referenced = 0;
        // The last holder is gone and the module is not sticky, so it is finalised (unless
        // foreign) and closed.
        if (ds_pkcs11_lib_refcount == 0 && !ds_p11_sticky) unload_module(core);
    }
    return 1;
}

/* ===================================================================== */
/* Login table                                                           */
/* ===================================================================== */

/* Index of the slot's entry, or -(insertion point) - 1. */
static long login_find(CK_SLOT_ID slot)
{
    // Binary search over the live entries. Example: with slots {2, 5}, looking for 3 ends with lo
    // = 1 and returns -2. token_login turns that back into insertion position 1 with -at - 1.
    size_t lo = 0, hi = ds_pkcs11_refcount_cnt;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (ds_pkcs11_token_refcounts[mid].slot == slot) return (long)mid;
        if (ds_pkcs11_token_refcounts[mid].slot < slot) lo = mid + 1;
        else hi = mid;
    }
    // Always negative when the slot is absent, even for an empty table (-1, meaning position 0),
    // so at >= 0 means found.
    return -(long)lo - 1;
}

/* SHA-256 over salt and PIN; 0 on failure. */
static int pin_hash(const unsigned char *salt, const char *pin, size_t pinlen, unsigned char *out)
{
    // Context for one hash. It is freed on every path, including when creation failed, since
    // EVP_MD_CTX_free accepts NULL.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int n = 0;
    // Any failing step short-circuits to 0. n must come out as 32, the size that pinhash holds.
    int ok = ctx != NULL && EVP_DigestInit_ex(ctx, EVP_sha256(), NULL) &&
             EVP_DigestUpdate(ctx, salt, DS_PIN_SALT) && EVP_DigestUpdate(ctx, pin, pinlen) &&
             EVP_DigestFinal_ex(ctx, out, &n) && n == 32;
    EVP_MD_CTX_free(ctx);
    return ok;
}

static int token_login(vkc_core *core, void *arg)
{
    // Runs with the token mutex held, so the slot table stays consistent for the whole call.
    sigparms *sp = (sigparms *)arg;
    ds_sm_pkcs11_mod *mod = sp->pkcs11;
    // A missing password is treated as an empty PIN, both for C_Login and for the hash comparison.
    const char *pin = sp->password != NULL ? sp->password : "";
    size_t pinlen = strlen(pin);
    unsigned char hash[32];
    // Preconditions: a session is open and this record does not already hold a login.
    VKC_ASSERT(core, !mod->loggedin && mod->session != 0);

    // Looked up first, so a slot already in the table is shared instead of being logged in again.
    long at = login_find(mod->slotid);
    if (at >= 0) {
        ds_login_entry *e = &ds_pkcs11_token_refcounts[at];
        // The hashes are compared in constant time. A failure to compute the hash also counts as a
        // mismatch.
        int same = pin_hash(e->salt, pin, pinlen, hash) && CRYPTO_memcmp(hash, e->pinhash, 32) == 0;
        // The computed hash is wiped from the stack whatever the result.
        OPENSSL_cleanse(hash, sizeof hash);
        if (!same) {
            vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                          "Slot id 0x%lx is logged in by another library object with a different PIN\n",
                          mod->slotid);
            p11_text(core, "couldn't log in (PIN does not match the existing login to the slot)");
            return 0;
        }
        // A further sharer raises the entry count; no C_Login is sent.
        e->count++;
        mod->loggedin = 1;
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "Already logged in to slot id 0x%lx, new reference count is %u\n",
                      mod->slotid, e->count);
        return 1;
    }
    // The table is full; the message names the limit of 32.
    if (ds_pkcs11_refcount_cnt >= DS_MAX_LOGINS) {
        vkc_set_errmsg(core, 11036, "32", NULL, NULL, NULL);
        return 0;
    }
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "Logging in to slot id 0x%08lx with session 0x%08lx\n", mod->slotid,
                  mod->session);
    // Logs in as the normal user on this record's session. Under PKCS#11 the login then applies to
    // the whole slot.
    CK_RV rv = p11(core)->C_Login(mod->session, CKU_USER, (CK_UTF8CHAR *)pin, (CK_ULONG)pinlen);
    /* CKR_USER_ALREADY_LOGGED_IN means someone else in the process holds a
     * login this code cannot check the PIN against: refused as well. */
    if (rv != CKR_OK) {
        p11_fail(core, "couldn't log in", "C_Login", rv);
        return 0;
    }
    // The entry is built before insertion, so a failure below leaves the table untouched.
    ds_login_entry e;
    memset(&e, 0, sizeof e);
    e.slot = mod->slotid;
    // Salt and hash are required before any other object can share the login. If either fails, the
    // fresh login is undone.
    if (RAND_bytes(e.salt, DS_PIN_SALT) != 1 || !pin_hash(e.salt, pin, pinlen, e.pinhash)) {
        /* Without a hash no other object could share the login safely. */
        p11(core)->C_Logout(mod->session);
        cu_ossl_set_errmsg(sp->cu, "ds_pkcs11_token_login", "RAND_bytes");
        return 0;
    }
    // at is negative here, so this recovers the sorted insertion position.
    size_t pos = (size_t)(-at - 1);
    // Later entries move up by one to keep the table sorted. The limit check above guarantees room
    // for one more entry.
    memmove(&ds_pkcs11_token_refcounts[pos + 1], &ds_pkcs11_token_refcounts[pos],
            (ds_pkcs11_refcount_cnt - pos) * sizeof e);
    ds_pkcs11_token_refcounts[pos] = e;
    ds_pkcs11_refcount_cnt++;
    // Set only after the entry is in the table, so token_logout will find it.
    mod->loggedin = 1;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "Login successful to slot id 0x%08lx with session 0x%08lx\n",
                  mod->slotid, mod->session);
    log_session_info(core, mod->session);
    return 1;
}

static int token_logout(vkc_core *core, void *arg)
{
    // Runs with the token mutex held. logout_and_close_session calls it only when mod->loggedin is
    // set.
    ds_sm_pkcs11_mod *mod = (ds_sm_pkcs11_mod *)arg;
    long at = login_find(mod->slotid);
    // No entry for the slot, so there is nothing to release; the flag is still cleared below.
    if (at < 0) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "No login reference counter present when logging out of session 0x%08lx to slot id 0x%08lx\n",
                      mod->session, mod->slotid);
    } else if (ds_pkcs11_token_refcounts[at].count > 0) {
        // Other objects still share the login, so one share is dropped and the slot stays logged
        // in.
        ds_pkcs11_token_refcounts[at].count--;
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "There are still logins to slot id 0x%08lx, new reference count is %u\n", mod->slotid,
                      ds_pkcs11_token_refcounts[at].count);
    } else {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tReference count is 0, logging out of session 0x%08lx to slot id 0x%08lx\n",
                      mod->session, mod->slotid);
        // Last holder: logs out through this record's session. A failure is only a warning, and
        // the entry is removed regardless.
        CK_RV rv = p11(core)->C_Logout(mod->session);
        if (rv != CKR_OK) p11_warn(core, "couldn't log out of session", "C_Logout", rv);
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tLogged out of session 0x%08lx to slot id 0x%08lx\n",
                      mod->session, mod->slotid);
        // The salt and hash are wiped before the shift overwrites the entry.
        OPENSSL_cleanse(&ds_pkcs11_token_refcounts[at], sizeof(ds_login_entry));
        // Closes the gap so the table stays sorted and dense.
        memmove(&ds_pkcs11_token_refcounts[at], &ds_pkcs11_token_refcounts[at + 1],
                (ds_pkcs11_refcount_cnt - (size_t)at - 1) * sizeof(ds_login_entry));
        ds_pkcs11_refcount_cnt--;
    }
    // Cleared in every branch, so a second logout by the same record does not decrement again.
    mod->loggedin = 0;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tReference counter map has now %zu entries\n",
                  ds_pkcs11_refcount_cnt);
    return 1;
}

/* Ends this object's login (only one it holds) and closes its session. */
static void logout_and_close_session(vkc_core *core, ds_sm_pkcs11_mod *mod)
{
    VKC_ASSERT(core, mod != NULL);
    // No open session means there is nothing to end.
    if (mod->session == 0) return;
    // The login share is released before the session closes, under the token mutex.
    if (mod->loggedin) vkc_mt_protected_call(core, VKC_MT_PKCS11_TOKEN, token_logout, mod);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tClosing PKCS#11 session %08lx\n", mod->session);
    // A close failure is only a warning. The record is reset either way, so it never refers to the
    // old session.
    CK_RV rv = p11(core)->C_CloseSession(mod->session);
    if (rv != CKR_OK) p11_warn(core, "couldn't close session", "C_CloseSession", rv);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tClosed PKCS#11 session %08lx\n", mod->session);
    mod->session = 0;
    mod->slotid = 0;
}

static void free_token_ctx(vkc_core *core, ds_sm_pkcs11_mod *mod)
{
    if (mod->token == NULL) return;
    // The custom digest method is owned by the context and freed with it.
    if (mod->token->md != NULL) EVP_MD_meth_free(mod->token->md);
    vkc_free(core, mod->token);
    mod->token = NULL;
}

void ds_sm_cleanup_pkcs11_mod(vkc_core *core, sigparms *sp)
{
    // Returns at once when there is no record, so a repeated call does nothing.
    if (sp == NULL || sp->pkcs11 == NULL) return;
    ds_sm_pkcs11_mod *mod = sp->pkcs11;
    /* A session left open (a failed preparation, or a later preparation
     * with another engine) must end before the module can go. */
    if (mod->session != 0 && ds_p11 != NULL) logout_and_close_session(core, mod);
    // The token context goes before the module reference, because its key handle and digest method
    // belong to this module.
    free_token_ctx(core, mod);
    sp->token = NULL;
    // The module reference is released last, under the module mutex; this may finalise and unload
    // the module.
    if (mod->referenced) vkc_mt_protected_call(core, VKC_MT_PKCS11_MODULE, release_module, mod);
    vkc_free(core, mod);
    sp->pkcs11 = NULL;
}

void ds_sm_shutdown(vkc_core *core, sigparms *sp)
{
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tentering ds_sm_shutdown\n");
    // Unlike ds_sm_cleanup_pkcs11_mod, this keeps the record and its module reference, so
    // ds_sm_init can prepare again without reloading.
    ds_sm_pkcs11_mod *mod = sp->pkcs11;
    if (mod == NULL) return;
    if (mod->session != 0) logout_and_close_session(core, mod);
    free_token_ctx(core, mod);
    sp->token = NULL;
}

/* ===================================================================== */
/* Slots and sessions                                                    */
/* ===================================================================== */

static void log_mechanisms(vkc_core *core, CK_SLOT_ID slot)
{
    // Standard two-call pattern: the first call, with NULL, returns only the count.
    CK_ULONG n = 0;
    if (p11(core)->C_GetMechanismList(slot, NULL, &n) != CKR_OK) {
        vkc_logg(core, "\t\tC_GetMechanismList() failed!\n");
        return;
    }
    // One extra element, so a count of zero still allocates a block.
    CK_MECHANISM_TYPE *list = (CK_MECHANISM_TYPE *)vkc_malloc(core, (n + 1) * sizeof *list, "ds_sm_log_mechanisms");
    // The second call may lower n to the number of entries actually written.
    if (p11(core)->C_GetMechanismList(slot, list, &n) != CKR_OK) {
        vkc_logg(core, "\t\t\tC_GetMechanismList() 2 failed!\n");
        vkc_free(core, list);
        return;
    }
    vkc_logg(core, "\t\t%lu mechanisms found:\n", n);
    for (CK_ULONG i = 0; i < n; i++) {
        // Caps the log at 10000 lines when a module reports an unreasonable count.
        if (i == 10000) {
            vkc_logg(core, "\t\t\tstopping logging of mechanisms because of unreasonably large mechanism count\n");
            break;
        }
        // Known mechanisms are named from the sorted ckm_names. Others are labelled vendor-defined
        // or unknown by the vendor bit.
        const char *name = find_name(ckm_names, COUNT_OF(ckm_names), list[i]);
        if (name != NULL) vkc_logg(core, "\t\t\t%u\t%s\n", (unsigned)i, name);
        else if (list[i] & CKM_VENDOR_DEFINED) vkc_logg(core, "\t\t\t%u\t%lu\t(vendor defined)\n", (unsigned)i, list[i]);
        else vkc_logg(core, "\t\t\t%u\t%lu\t(unknown mechanism number)\n", (unsigned)i, list[i]);
    }
    vkc_free(core, list);
}

static void log_slot_info(vkc_core *core, CK_SLOT_ID slot, const CK_SLOT_INFO *info)
{
    // Level 2 only, which also keeps the mechanism-list calls off the normal path.
    if (!vkc_logg_is_enabled(core, 2, VKC_LC_DIGSIG)) return;
    vkc_logg(core, "Getting slot (%d) info:\n", (int)slot);
    vkc_logg(core, "\t slotDescription:  '%T'\n", (const char *)info->slotDescription, 64);
    vkc_logg(core, "\t manufacturerID:   '%T'\n", (const char *)info->manufacturerID, 32);
    vkc_logg(core, "\t hardwareVersion:  %d.%d\n", info->hardwareVersion.major, info->hardwareVersion.minor);
    vkc_logg(core, "\t firmwareVersion:  %d.%d\n", info->firmwareVersion.major, info->firmwareVersion.minor);
    vkc_logg(core, "\t flags:            0x%lx\n", info->flags);
    log_flags(core, info->flags, slot_flag_names, COUNT_OF(slot_flag_names));
    log_mechanisms(core, slot);
}

static void log_token_info(vkc_core *core, CK_SLOT_ID slot)
{
    // C_GetTokenInfo is called only when level 2 is on.
    if (!vkc_logg_is_enabled(core, 2, VKC_LC_DIGSIG)) return;
    CK_TOKEN_INFO t;
    if (p11(core)->C_GetTokenInfo(slot, &t) != CKR_OK) {
        vkc_logg(core, "\n\tUnable to obtain token information\n");
        return;
    }
    vkc_logg(core, "\n\tToken info:\n");
    // CK_TOKEN_INFO text fields are fixed-width and not terminated, so each is printed with its
    // width (32 or 16).
    vkc_logg(core, "\t label:             '%T'\n", (const char *)t.label, 32);
    vkc_logg(core, "\t manufacturerID:    '%T'\n", (const char *)t.manufacturerID, 32);
    vkc_logg(core, "\t model:             '%T'\n", (const char *)t.model, 16);
    vkc_logg(core, "\t serialNumber:      '%T'\n", (const char *)t.serialNumber, 16);
    vkc_logg(core, "\t MaxSessionCount:   %ld\n", (long)t.ulMaxSessionCount);
    vkc_logg(core, "\t SessionCount:      %ld\n", (long)t.ulSessionCount);
    vkc_logg(core, "\t MaxRwSessionCount: %ld\n", (long)t.ulMaxRwSessionCount);
    vkc_logg(core, "\t RwSessionCount:    %ld\n", (long)t.ulRwSessionCount);
    vkc_logg(core, "\t MaxPinLen:         %ld\n", (long)t.ulMaxPinLen);
    vkc_logg(core, "\t MinPinLen:         %ld\n", (long)t.ulMinPinLen);
    vkc_logg(core, "\t TotalPublicMemory: %ld\n", (long)t.ulTotalPublicMemory);
    vkc_logg(core, "\t FreePublicMemory:  %ld\n", (long)t.ulFreePublicMemory);
    vkc_logg(core, "\t TotalPrivateMemory:%ld\n", (long)t.ulTotalPrivateMemory);
    vkc_logg(core, "\t FreePrivateMemory: %ld\n", (long)t.ulFreePrivateMemory);
    vkc_logg(core, "\t hardwareVersion:   %d.%d\n", t.hardwareVersion.major, t.hardwareVersion.minor);
    vkc_logg(core, "\t firmwareVersion:   %d.%d\n", t.firmwareVersion.major, t.firmwareVersion.minor);
    vkc_logg(core, "\t utcTime:           '%T'\n", (const char *)t.utcTime, 16);
    vkc_logg(core, "\t flags:             0x%lx\n", t.flags);
    log_flags(core, t.flags, token_flag_names, COUNT_OF(token_flag_names));
}

/* Every object of the token with every attribute it has (log level 5). */
static void dump_objects(vkc_core *core, CK_SESSION_HANDLE session)
{
    // Level 5 only; the dump reads every listed attribute of every object and can take long on a
    // card.
    if (!vkc_logg_is_enabled(core, 5, VKC_LC_DIGSIG)) return;
    // An empty template matches every object the session can see.
    if (p11(core)->C_FindObjectsInit(session, NULL, 0) != CKR_OK) return;
    int count = 0;
    for (;;) {
        CK_OBJECT_HANDLE obj;
        CK_ULONG n = 0;
        // One handle per call; an error or the absence of further objects ends the scan.
        if (p11(core)->C_FindObjects(session, &obj, 1, &n) != CKR_OK || n == 0) break;
        vkc_logg(core, "\n\t=============== Begin Object %d ===================\n", count);
        for (size_t i = 0; i < COUNT_OF(attr_table); i++) {
            const ds_p11_attr *d = &attr_table[i];
            CK_ATTRIBUTE a = {d->type, NULL, 0};
            CK_RV rv = p11(core)->C_GetAttributeValue(session, obj, &a, 1);
            // Sensitive attributes exist but cannot be read, so they are named without a value.
            if (rv == CKR_ATTRIBUTE_SENSITIVE) {
                vkc_logg(core, "\t%-22s<sensitive>\n", d->name);
                continue;
            }
            // Missing or unreadable attributes are skipped without a line.
            if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
            // One extra byte, so a zero-length value still gets a block.
            unsigned char *buf = (unsigned char *)vkc_malloc(core, a.ulValueLen + 1, "ds_sm_dump_objects");
            a.pValue = buf;
            if (p11(core)->C_GetAttributeValue(session, obj, &a, 1) == CKR_OK) {
                if (d->kind == ATTR_NUMBER && a.ulValueLen == sizeof(CK_ULONG)) {
                    CK_ULONG v;
                    memcpy(&v, buf, sizeof v);
                    // A CKA_CLASS value within the table gets its name appended; for example, 1
                    // prints as "1 (CKO_CERTIFICATE)".
                    if (d->type == CKA_CLASS && v < COUNT_OF(object_class_names))
                        vkc_logg(core, "\t%-22s%lu (%s)\n", d->name, v, object_class_names[v]);
                    else
                        vkc_logg(core, "\t%-22s%lu\n", d->name, v);
                } else if (d->kind == ATTR_BOOL && a.ulValueLen == 1) {
                    vkc_logg(core, "\t%-22s%s\n", d->name, buf[0] ? "TRUE" : "FALSE");
                } else {
                    vkc_logg_hexdump(core, d->name, "\t", buf, a.ulValueLen);
                }
            }
            vkc_free(core, buf);
        }
        vkc_logg(core, "\t=============== End Object %d ======================\n", count);
        count++;
    }
    // Ends the search after the loop, because PKCS#11 refuses a new search while one is active.
    p11(core)->C_FindObjectsFinal(session);
    vkc_logg(core, "\n\tTotal number of object(s) found = %d\n\n", count);
}

// The three results of open_slot_session; only SESSION_OPEN leaves a session in the record.
enum { SESSION_ERROR = -1, SESSION_NO_TOKEN = 0, SESSION_OPEN = 1 };

// When a token is present, opens a session on the slot and stores it with the slot id in the
// record. The caller closes it with logout_and_close_session.
static int open_slot_session(sigparms *sp, CK_SLOT_ID slot)
{
    vkc_core *core = sp->core;
    ds_sm_pkcs11_mod *mod = sp->pkcs11;
    CK_SLOT_INFO info;
    CK_RV rv = p11(core)->C_GetSlotInfo(slot, &info);
    if (rv != CKR_OK) {
        p11_fail(core, "couldn't get slot info", "C_GetSlotInfo", rv);
        return SESSION_ERROR;
    }
    log_slot_info(core, slot, &info);
    // An empty reader is not an error here; the caller decides what it means.
    if (!(info.flags & CKF_TOKEN_PRESENT)) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tNo token present in slot %lu\n", slot);
        return SESSION_NO_TOKEN;
    }
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tToken present in slot %lu\n", slot);
    log_token_info(core, slot);
    // CKF_SERIAL_SESSION is always set, as PKCS#11 requires. The session is read-write unless the
    // digital id asks for read-only.
    CK_FLAGS flags = CKF_SERIAL_SESSION;
    if (!sp->digitalid.readonlysession) flags |= CKF_RW_SESSION;
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Opening session for slot %d (flags 0x%lX):\n", (int)slot, flags);
    CK_SESSION_HANDLE session = 0;
    rv = p11(core)->C_OpenSession(slot, flags, NULL, NULL, &session);
    if (rv != CKR_OK) {
        p11_fail(core, "couldn't open session", "C_OpenSession", rv);
        return SESSION_ERROR;
    }
    // The slot and session are stored only after C_OpenSession succeeds.
    mod->slotid = slot;
    mod->session = session;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "Session %08lX opened on slot %d\n", session, (int)slot);
    log_session_info(core, session);
    dump_objects(core, session);
    return SESSION_OPEN;
}

/* ===================================================================== */
/* Certificate and key search                                            */
/* ===================================================================== */

static void log_search_attrs(vkc_core *core, const CK_ATTRIBUTE *t, CK_ULONG n)
{
    // Only the byte-valued search attributes are dumped. The fixed class, type and token entries
    // are left out.
    if (!vkc_logg_is_enabled(core, 2, VKC_LC_DIGSIG)) return;
    for (CK_ULONG i = 0; i < n; i++) {
        CK_ATTRIBUTE_TYPE type = t[i].type;
        if (type == CKA_LABEL || type == CKA_SUBJECT || type == CKA_ISSUER || type == CKA_SERIAL_NUMBER ||
            type == CKA_ID)
            vkc_logg_hexdump(core, attr_name(type), "\t", t[i].pValue, t[i].ulValueLen);
    }
}

/* Reads, decodes and judges one certificate object; the first acceptable
 * one becomes the signer certificate.  1 acceptable, 0 not, -1 error. */
static int take_certificate(sigparms *sp, CK_OBJECT_HANDLE obj, int first, CK_OBJECT_HANDLE *found)
{
    vkc_core *core = sp->core;
    CK_SESSION_HANDLE session = sp->pkcs11->session;
    CK_ULONG len = 0;
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Getting DER-encoded certificate\n");
    unsigned char *der = get_attr(core, session, obj, CKA_VALUE, &len,
                                  "couldn't get CKA_VALUE attribute size of certificate object", "C_GetAttributeValue",
                                  "couldn't get CKA_VALUE attribute of certificate object", "C_GetAttributeValue");
    // get_attr has already set the message.
    if (der == NULL) return -1;
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Successfully loaded DER certificate from smartcard (length %lu)\n", len);
    log_hex(core, 5, "Smartcard DER certificate", der, len);
    const unsigned char *p = der;
    // d2i_X509 advances p, so der stays untouched for freeing.
    X509 *cert = d2i_X509(NULL, &p, (long)len);
    vkc_free(core, der);
    if (cert == NULL) {
        cu_ossl_set_errmsg(sp->cu, "digsig_sm_perform_search", "d2i_X509");
        return -1;
    }
    const char *subject = cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(cert));
    uint32_t ku = X509_get_key_usage(cert);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tFound certificate on token with subject: '%s'\n", subject);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\t\tKey usage present: %s\n",
                  (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) ? "true" : "false");
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\t\tKey usage flags: 0x%08x\n", (unsigned)ku);
    // An unsuitable certificate is not an error; it is skipped and not counted.
    if (!vkc_ossl_cert_valid_for_pdf_signing(cert)) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tCertificate cannot be used for signing because of unsuitable key usage: '%s'\n", subject);
        X509_free(cert);
        return 0;
    }
    // Only the first acceptable certificate is kept. sp->signercert takes it and *found receives
    // its handle.
    if (first) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tFound first certificate that is acceptable for signing: '%s'\n",
                      subject);
        sp->signercert = cert;
        *found = obj;
        if (!ds_assign_ex_data(sp, cert)) return -1;
    } else {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tFound another certificate that is acceptable for signing: '%s'\n",
                      subject);
        // Later acceptable certificates are only counted, so the caller can detect an ambiguous
        // match.
        X509_free(cert);
    }
    return 1;
}

/* One certificate search; the count of acceptable certificates, or -1
 * with the message set. */
static long perform_search(sigparms *sp, CK_ATTRIBUTE *t, CK_ULONG n, int described, CK_OBJECT_HANDLE *found)
{
    vkc_core *core = sp->core;
    CK_SESSION_HANDLE session = sp->pkcs11->session;
    if (described) {
        vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "\tSearch for certificate with the following attributes:\n");
        log_search_attrs(core, t, n);
    } else {
        vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "\tSearching for certificate without any attributes\n");
    }
    // Drops the certificate kept by an earlier search, so a search without a result leaves no
    // signer certificate.
    X509_free(sp->signercert);
    sp->signercert = NULL;
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Initializing object search\n");
    CK_RV rv = p11(core)->C_FindObjectsInit(session, t, n);
    if (rv != CKR_OK) {
        p11_fail(core, "couldn't initialize certificate search", "C_FindObjectsInit", rv);
        return -1;
    }
    /* All handles first: attribute reads inside an active search are not
     * allowed by every module. */
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Performing object search\n");
    // Before each C_FindObjects call the buffer doubles when fewer than 10 places remain. Example:
    // with cap 10 and cnt 10 it becomes 20; at cnt 20 it becomes 40, which still holds cnt 30.
    size_t cap = 10, cnt = 0;
    CK_OBJECT_HANDLE *handles = (CK_OBJECT_HANDLE *)vkc_malloc(core, cap * sizeof *handles, "digsig_sm_perform_search");
    for (;;) {
        CK_ULONG got = 0;
        if (cnt + 10 > cap) {
            cap *= 2;
            handles = (CK_OBJECT_HANDLE *)vkc_realloc(core, handles, cap * sizeof *handles, "digsig_sm_perform_search");
        }
        rv = p11(core)->C_FindObjects(session, handles + cnt, 10, &got);
        /* a module answering more than asked, or without end, is broken */
        if (rv == CKR_OK && (got > 10 || cnt + got > DS_MAX_OBJECTS)) rv = CKR_GENERAL_ERROR;
        if (rv != CKR_OK) {
            p11_fail(core, "couldn't locate a certificate", "C_FindObjects", rv);
            // The search is ended even after an error, so the session can start another operation.
            p11(core)->C_FindObjectsFinal(session);
            vkc_free(core, handles);
            return -1;
        }
        // A batch of zero handles marks the end of the results.
        if (got == 0) break;
        cnt += got;
    }
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Terminating object search\n");
    rv = p11(core)->C_FindObjectsFinal(session);
    if (rv != CKR_OK) {
        p11_fail(core, "couldn't finish certificate search", "C_FindObjectsFinal", rv);
        vkc_free(core, handles);
        return -1;
    }
    long acceptable = 0;
    for (size_t i = 0; i < cnt; i++) {
        // acceptable == 0 makes take_certificate keep only the first acceptable certificate. A
        // read or decode error aborts the whole search.
        int r = take_certificate(sp, handles[i], acceptable == 0, found);
        if (r < 0) {
            vkc_free(core, handles);
            return -1;
        }
        acceptable += r;
    }
    vkc_free(core, handles);
    return acceptable;
}

/* Certificate in one slot: 1 found (session open), 0 skipped, -1 error.
 * A slot that was not named is skipped also when no session opens on it
 * (SoftHSM's free slot holds a token nobody initialised); *searched
 * becomes 1 when the slot's certificates were searched, 0 when it has no
 * token, and -1 when its session failed (the message of the failure
 * stays). */
static int find_cert_in_slot(sigparms *sp, CK_SLOT_ID slot, int explicit_slot, CK_OBJECT_HANDLE *found,
                             int *searched)
{
    vkc_core *core = sp->core;
    cu_di_digitalid *di = &sp->digitalid;
    *searched = 0;
    int r = open_slot_session(sp, slot);
    // A slot the caller did not name is skipped when its session fails, and the failure message
    // stays. A named slot fails outright.
    if (r == SESSION_ERROR && !explicit_slot) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tSkipping slot %lu: %s\n", slot, vkc_get_errmsg(core));
        *searched = -1;
        return 0;
    }
    if (r == SESSION_ERROR) return -1;
    if (r == SESSION_NO_TOKEN) {
        if (!explicit_slot) return 0;
        p11_text(core, vkc_errprintf(core, "no token present in slot with id %lu\n", slot));
        return -1;
    }
    *searched = 1;
    // These values are referenced by the template and must live until both searches below have
    // finished.
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE ctype = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    // Three fixed attributes plus up to four optional ones, so 7 at most.
    CK_ATTRIBUTE t[7];
    CK_ULONG n = 0;
    t[n++] = {CKA_CLASS, &cls, sizeof cls};
    t[n++] = {CKA_CERTIFICATE_TYPE, &ctype, sizeof ctype};
    t[n++] = {CKA_TOKEN, &yes, sizeof yes};
    if (di->label != NULL) t[n++] = {CKA_LABEL, di->label, (CK_ULONG)strlen(di->label)};
    if (di->subject != NULL) t[n++] = {CKA_SUBJECT, di->subject, (CK_ULONG)di->subjectlen};
    if (di->issuer != NULL) t[n++] = {CKA_ISSUER, di->issuer, (CK_ULONG)di->issuerlen};
    // Position of the serial entry, so the retry can swap its value in place.
    CK_ULONG serial_at = n;
    if (di->serial != NULL) {
        // At least a tag byte, a length byte and one content byte.
        VKC_ASSERT(core, di->seriallen >= 3);
        t[n++] = {CKA_SERIAL_NUMBER, di->serial, (CK_ULONG)di->seriallen};
    }
    // Only the three fixed attributes means the digital id gave no criteria; this changes the log
    // only.
    int described = n > 3;
    long count = perform_search(sp, t, n, described, found);
    // An empty result with a serial given is retried with only the content bytes of the DER
    // INTEGER.
    if (count == 0 && di->serial != NULL) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tSearch with DER-encoded serial number returned no results, retrying search with raw serial number\n");
        /* the INTEGER's content octets, after tag and (short or long) length */
        size_t skip = 2;
        // With a long-form length, the low seven bits count the length bytes that follow. Example:
        // a header 02 81 skips 3 bytes, while a short form 02 10 skips 2.
        if (di->serial[1] & 0x80) skip += di->serial[1] & 0x7f;
        // The skip must leave at least one content byte.
        VKC_ASSERT(core, skip < di->seriallen);
        t[serial_at].pValue = di->serial + skip;
        t[serial_at].ulValueLen = (CK_ULONG)(di->seriallen - skip);
        count = perform_search(sp, t, n, described, found);
    }
    if (count < 0) return -1;
    // Exactly one acceptable certificate: the session stays open for the login and the key search.
    if (count == 1) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tFound certificate with handle %lu in slot with id %lu\n", *found,
                      slot);
        return 1;
    }
    // Zero or several matches: the slot is given up, its session closed and any kept certificate
    // dropped.
    logout_and_close_session(core, sp->pkcs11);
    X509_free(sp->signercert);
    sp->signercert = NULL;
    // Several matches are an error even in an unnamed slot, so a certificate is never chosen
    // arbitrarily.
    if (count > 1) {
        p11_text(core, vkc_errprintf(core,
                                     "More than one certificate in slot with id %lu matches search criteria (%lu certificates found)",
                                     slot, (unsigned long)count));
        return -1;
    }
    if (explicit_slot) {
        p11_text(core, vkc_errprintf(core, "no certificate found with given criteria in slot with id %lu", slot));
        return -1;
    }
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tNo certificate found with given criteria in slot with id %lu\n", slot);
    // An unnamed slot without a match is not an error; the caller moves on to the next slot.
    return 0;
}

/* Private-key search: 1 found, 0 none, -1 error (message set). */
static int search_key(sigparms *sp, CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_HANDLE *key, CK_ULONG *found)
{
    vkc_core *core = sp->core;
    CK_SESSION_HANDLE session = sp->pkcs11->session;
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Search for private key with the following attributes:\n");
    log_search_attrs(core, t, n);
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Executing search for private key\n");
    CK_RV rv = p11(core)->C_FindObjectsInit(session, t, n);
    if (rv != CKR_OK) {
        p11_fail(core, "couldn't initialize private key search", "C_FindObjectsInit", rv);
        return -1;
    }
    // Room for two handles is enough to tell a single match from several.
    CK_OBJECT_HANDLE h[2];
    *found = 0;
    rv = p11(core)->C_FindObjects(session, h, 2, found);
    // A module that reports more handles than were asked for is treated as failed.
    if (rv == CKR_OK && *found > 2) rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK) {
        p11_fail(core, "couldn't locate a private key", "C_FindObjects", rv);
        p11(core)->C_FindObjectsFinal(session);
        return -1;
    }
    rv = p11(core)->C_FindObjectsFinal(session);
    if (rv != CKR_OK) {
        p11_fail(core, "couldn't finish private key search", "C_FindObjectsFinal", rv);
        return -1;
    }
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Terminating search for private key, found %lu private keys\n", *found);
    // An ambiguous key is refused rather than choosing one.
    if (*found > 1) {
        p11_text(core, "more than one private key found");
        return -1;
    }
    if (*found == 1) *key = h[0];
    // 0 or 1 at this point.
    return (int)*found;
}

/* Finds the key (with and, when the template ends with the subject,
 * without it) and checks CKA_SIGN.  1, or 0 with the message set. */
static int find_private_key(sigparms *sp, CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_HANDLE *key)
{
    vkc_core *core = sp->core;
    CK_ULONG found = 0;
    int r = search_key(sp, t, n, key, &found);
    // The last template entry is the subject only when the caller added one. The retry then
    // matches a key stored without, or with a different, CKA_SUBJECT by the remaining attributes.
    if (r == 0 && t[n - 1].type == CKA_SUBJECT) r = search_key(sp, t, n - 1, key, &found);
    if (r < 0) return 0;
    if (r == 0) {
        p11_text(core, "No private key found");
        return 0;
    }
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tFound private key with handle %lu\n", *key);

    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Retrieving CKA_SIGN attribute from private key\n");
    // Starts as CK_FALSE, so a value that is not filled in cannot grant permission.
    CK_BBOOL sign = CK_FALSE;
    CK_ATTRIBUTE a = {CKA_SIGN, &sign, sizeof sign};
    CK_RV rv = p11(core)->C_GetAttributeValue(sp->pkcs11->session, *key, &a, 1);
    if (rv != CKR_OK) {
        p11_fail(core, "couldn't get CKA_SIGN attribute of private key object", "C_GetAttributeValue", rv);
        return 0;
    }
    // The value must be exactly one CK_BBOOL.
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen != sizeof sign) {
        p11_text(core, "unable to retrieve CKA_SIGN attribute of private key");
        return 0;
    }
    if (!sign) {
        p11_text(core, "private key cannot be used for signing (CKA_SIGN attribute of private key is false)");
        return 0;
    }
    return 1;
}

/* Issuer certificates from the token into the untrusted pool.  1, or 0
 * with the message set. */
static int load_chain(sigparms *sp, CK_OBJECT_HANDLE certobj)
{
    vkc_core *core = sp->core;
    CK_SESSION_HANDLE session = sp->pkcs11->session;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\n\tLooking for certificate chain...\n");
    CK_ATTRIBUTE a = {CKA_ISSUER, NULL, 0};
    CK_RV rv = p11(core)->C_GetAttributeValue(session, certobj, &a, 1);
    if (rv != CKR_OK) {
        p11_fail(core, "couldn't get CKA_ISSUER attribute size of certificate", "C_GetAttributeValue(1)", rv);
        return 0;
    }
    // An empty issuer cannot select a parent certificate.
    if (a.ulValueLen == 0 || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        p11_fail(core, "invalid CKA_ISSUER attribute of certificate with length 0", "C_GetAttributeValue(2)", CKR_OK);
        return 0;
    }
    unsigned char *issuer = (unsigned char *)vkc_malloc(core, a.ulValueLen, "ds_sm_load_chain");
    a.pValue = issuer;
    rv = p11(core)->C_GetAttributeValue(session, certobj, &a, 1);
    if (rv != CKR_OK) {
        vkc_free(core, issuer);
        p11_fail(core, "couldn't get CKA_ISSUER attribute of certificate", "C_GetAttributeValue(3)", rv);
        return 0;
    }
    // The current name to look up as a subject; each step replaces it with the issuer of the
    // certificate it found.
    CK_ULONG issuerlen = a.ulValueLen;
    // Created on first use and kept in sp, which owns the pool from then on.
    if (sp->untrusted == NULL) sp->untrusted = sk_X509_new_null();
    if (sp->untrusted == NULL) {
        vkc_free(core, issuer);
        cu_ossl_set_errmsg(sp->cu, "ds_sm_load_chain", "sk_X509_new_null");
        return 0;
    }

    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE ctype = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    int ok = 1;
    // At most 19 lookups; the 20th step reports the chain as too long.
    for (unsigned step = 1;; step++) {
        if (step >= 20) {
            p11_text(core, vkc_errprintf(core, "maximum length of certificate chain exceeded (%u)", 20u));
            ok = 0;
            break;
        }
        // Looks for token certificates whose subject equals the current issuer name.
        CK_ATTRIBUTE t[4] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_TOKEN, &yes, sizeof yes},
                             {CKA_CERTIFICATE_TYPE, &ctype, sizeof ctype},
                             {CKA_SUBJECT, issuer, issuerlen}};
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tLooking for certificate with subject (template size %lu, subject index %lu):\n", 4ul, 3ul);
        log_hex(core, 1, "CKA_SUBJECT", issuer, issuerlen);
        // Up to 16 handles per lookup; only the first is used.
        CK_OBJECT_HANDLE h[16];
        CK_ULONG n = 0;
        rv = p11(core)->C_FindObjectsInit(session, t, 4);
        if (rv != CKR_OK) {
            p11_fail(core, "couldn't initialize certificate search", "C_FindObjectsInit", rv);
            ok = 0;
            break;
        }
        rv = p11(core)->C_FindObjects(session, h, 16, &n);
        if (rv == CKR_OK && n > 16) rv = CKR_GENERAL_ERROR;
        if (rv != CKR_OK) {
            p11_fail(core, "couldn't locate a certificate", "C_FindObjects", rv);
            p11(core)->C_FindObjectsFinal(session);
            ok = 0;
            break;
        }
        rv = p11(core)->C_FindObjectsFinal(session);
        if (rv != CKR_OK) {
            p11_fail(core, "couldn't finish certificate search", "C_FindObjectsFinal", rv);
            ok = 0;
            break;
        }
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\t%lu certificates found by query for issuer with max. objects %lu\n",
                      n, 16ul);
        // No parent on the token ends the chain without error.
        if (n == 0) break;
        if (n > 1) vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tMore than one issuer certificate found, using first one.\n");
        CK_ULONG nextlen = 0, derlen = 0;
        unsigned char *next = get_attr(core, session, h[0], CKA_ISSUER, &nextlen,
                                       "couldn't get CKA_ISSUER attribute size of certificate", "C_GetAttributeValue(1)",
                                       "couldn't get CKA_ISSUER attribute of certificate", "C_GetAttributeValue(3)");
        if (next == NULL) {
            ok = 0;
            break;
        }
        // The found certificate's issuer equals the subject it was found by, so it is self-signed
        // and the walk stops after adding it.
        int selfsigned = nextlen == issuerlen && memcmp(next, issuer, issuerlen) == 0;
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\t%s issuer certificate found\n", selfsigned ? "Self-signed" : "Non-root");
        log_hex(core, 1, "CKA_ISSUER", next, nextlen);
        // The old name is freed and the found issuer becomes the next lookup key; the last key is
        // freed after the loop.
        vkc_free(core, issuer);
        issuer = next;
        issuerlen = nextlen;
        unsigned char *der = get_attr(core, session, h[0], CKA_VALUE, &derlen,
                                      "couldn't get CKA_VALUE attribute size of certificate object", "C_GetAttributeValue",
                                      "couldn't get CKA_VALUE attribute of certificate object", "C_GetAttributeValue");
        if (der == NULL) {
            ok = 0;
            break;
        }
        const unsigned char *p = der;
        X509 *cert = d2i_X509(NULL, &p, (long)derlen);
        vkc_free(core, der);
        if (cert == NULL) {
            cu_ossl_set_errmsg(sp->cu, "ds_sm_load_chain", "d2i_X509");
            ok = 0;
            break;
        }
        // The result of adding to the pool decides ok; the local reference is released after the
        // call either way.
        ok = ds_add_to_untrusted_pool(sp, cert);
        X509_free(cert);
        if (!ok || selfsigned) break;
    }
    vkc_free(core, issuer);
    return ok;
}

/* ===================================================================== */
/* Preparation                                                           */
/* ===================================================================== */

static void wipe_password(vkc_core *core, sigparms *sp)
{
    if (sp->password == NULL) return;
    // Overwrites the PIN bytes before freeing, so they do not remain in freed memory.
    OPENSSL_cleanse(sp->password, strlen(sp->password));
    vkc_free(core, sp->password);
    sp->password = NULL;
}

static char *name_entry(vkc_core *core, X509_NAME *name, int nid)
{
    // Longer entries are cut to fit 1024 characters plus the terminator.
    char buf[1025];
    int n = X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
    // An absent entry gives NULL, which callers pass on unchanged.
    if (n <= 0) return NULL;
    return vkc_strdup(core, buf);
}

static void log_key_usage(vkc_core *core, X509 *cert)
{
    // Parallel to masks: bits[i] names the flag masks[i].
    static const char *const bits[] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                                       "Data Encipherment", "Key Agreement",   "Certificate Sign",
                                       "CRL Sign",          "Encipher Only",   "Decipher Only"};
    static const uint32_t masks[] = {KU_DIGITAL_SIGNATURE, KU_NON_REPUDIATION, KU_KEY_ENCIPHERMENT,
                                     KU_DATA_ENCIPHERMENT, KU_KEY_AGREEMENT,   KU_KEY_CERT_SIGN,
                                     KU_CRL_SIGN,          KU_ENCIPHER_ONLY,   KU_DECIPHER_ONLY};
    if (!vkc_logg_is_enabled(core, 2, VKC_LC_DIGSIG)) return;
    // Without the key-usage extension there are no bits to show.
    if (!(X509_get_extension_flags(cert) & EXFLAG_KUSAGE)) {
        vkc_logg(core, "\n\t\tNo key usage present in certificate\n");
        return;
    }
    uint32_t ku = X509_get_key_usage(cert);
    vkc_logg(core, "\n\tCertificate %d key usage bits:\n", 0);
    for (size_t i = 0; i < COUNT_OF(bits); i++)
        vkc_logg(core, "\t %18.s: %s\n", bits[i], (ku & masks[i]) ? "ON" : "OFF");
}

/* A certificate in DER or, failing that, the first one in PEM; NULL
 * when the data holds neither. */
static X509 *cert_from_data(const unsigned char *data, size_t len)
{
    const unsigned char *p = data;
    X509 *cert = d2i_X509(NULL, &p, (long)len);
    // A length over INT_MAX cannot be given to BIO_new_mem_buf, which takes an int, so PEM is not
    // tried.
    if (cert != NULL || len > INT_MAX) return cert;
    BIO *bio = BIO_new_mem_buf(data, (int)len);
    // Reads the first PEM certificate in the data.
    if (bio != NULL) cert = PEM_read_bio_X509(bio, NULL, NULL, NULL);
    BIO_free(bio);
    return cert;
}

/* Reads the signer certificate from the signercert file; 1, or 0 with
 * the message set. */
static int cert_from_file(sigparms *sp)
{
    vkc_core *core = sp->core;
    const char *filename = sp->digitalid.signercert;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tLoading certificate from file '%s'\n", filename);
    vkc_file *volatile f = NULL;
    // A failure raised while opening is caught here and turned into a plain 0.
    VKC_TRY(core) { f = vkc_fsearch_fopen(core, filename, NULL, "certificate ", VKC_FILE_READ | VKC_FILE_BINARY); }
    if (VKC_CATCH(core)) return 0;
    if (f == NULL) return 0;
    size_t len = 0;
    const unsigned char *data = vkc_freadall(f, &len);
    // An empty or unreadable file gives no certificate.
    X509 *cert = data != NULL && len > 0 ? cert_from_data(data, len) : NULL;
    vkc_fclose(f);
    // Drops the OpenSSL errors queued by a failed DER or PEM parse, so they do not appear in later
    // messages.
    ERR_clear_error();
    if (cert == NULL) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tFailed to read file '%s' as a DER- or PEM-encoded certificate\n",
                      filename);
        vkc_set_errmsg(core, 11032, filename, NULL, NULL, NULL);
        return 0;
    }
    // Replaces any certificate left from earlier.
    X509_free(sp->signercert);
    sp->signercert = cert;
    return ds_assign_ex_data(sp, cert);
}

/* Signer key from the certificate, key type and usage log.  1, or 0 with
 * the message set. */
static int take_signer_key(sigparms *sp)
{
    vkc_core *core = sp->core;
    EVP_PKEY_free(sp->signerkey);
    // Public key of the certificate; the private key stays on the token.
    sp->signerkey = X509_get_pubkey(sp->signercert);
    if (sp->signerkey == NULL) {
        cu_ossl_set_errmsg(sp->cu, "ds_sm_init", "X509_get_pubkey");
        return 0;
    }
    if (!ds_get_keytype(core, sp, &sp->keyinfo)) return 0;
    int id = EVP_PKEY_get_base_id(sp->signerkey);
    // Only RSA and EC keys are signed on the token. DSA gets a readable name; other types get
    // their short name, or "unknown".
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) {
        const char *name = id == EVP_PKEY_DSA ? "DSA" : OBJ_nid2sn(id);
        vkc_set_errmsg(core, 11009, name != NULL ? name : "unknown", NULL, NULL, NULL);
        return 0;
    }
    log_key_usage(core, sp->signercert);
    return 1;
}

/* Certificate, login, key and chain for the slots found.  1, or 0 with the
 * message set.  Attribute buffers go to *subj and *id for the caller to
 * free (an exception may leave this frame). */
static int prepare_body(sigparms *sp, const CK_SLOT_ID *slots, CK_ULONG nslots, char **cn, char **email,
                        unsigned char **subj, unsigned char **id)
{
    vkc_core *core = sp->core;
    ds_sm_pkcs11_mod *mod = sp->pkcs11;
    cu_di_digitalid *di = &sp->digitalid;
    CK_OBJECT_HANDLE certobj = 0, key = 0;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE;
    // Two fixed attributes plus at most two more in either branch, so 4 entries are enough.
    CK_ATTRIBUTE t[4];
    CK_ULONG n = 0;
    t[n++] = {CKA_CLASS, &cls, sizeof cls};
    t[n++] = {CKA_TOKEN, &yes, sizeof yes};

    // With a certificate file, the slot must be known: either named, or the only slot present.
    if (di->signercert != NULL) {
        if (di->slotid < 0 && nslots > 1) {
            vkc_set_errmsg(core, 11034, NULL, NULL, NULL, NULL);
            return 0;
        }
        CK_SLOT_ID slot = di->slotid >= 0 ? (CK_SLOT_ID)di->slotid : slots[0];
        if (!cert_from_file(sp)) return 0;
        int r = open_slot_session(sp, slot);
        if (r == SESSION_ERROR) return 0;
        if (r == SESSION_NO_TOKEN) {
            p11_text(core, vkc_errprintf(core, "no token present in slot with id %lu\n", slot));
            return 0;
        }
        if (di->keyid != NULL) t[n++] = {CKA_ID, di->keyid, (CK_ULONG)di->keyidlen};
        else if (di->label != NULL) t[n++] = {CKA_LABEL, di->label, (CK_ULONG)strlen(di->label)};
        else vkc_assert_failed(core, VKC_UNIT, __LINE__);
        // The subject goes last, so find_private_key can retry without it.
        if (di->subject != NULL) t[n++] = {CKA_SUBJECT, di->subject, (CK_ULONG)di->subjectlen};
    } else {
        // A positive found stops the loop. anysearched and failed record whether any slot reached
        // a search and whether any session failed.
        int found = 0, searched = 0, anysearched = 0, failed = 0;
        // A named slot is searched alone, and failure there ends the preparation.
        if (di->slotid >= 0) {
            if (find_cert_in_slot(sp, (CK_SLOT_ID)di->slotid, 1, &certobj, &searched) < 0) return 0;
            found = 1;
        }
        for (CK_ULONG i = 0; i < nslots && !found; i++) {
            found = find_cert_in_slot(sp, slots[i], 0, &certobj, &searched);
            if (found < 0) return 0;
            anysearched |= searched == 1;
            failed |= searched < 0;
        }
        // Also reached when every slot lacked a token or failed to open a session.
        if (!found) {
            /* when no slot could be searched, why not is the better answer */
            if (anysearched || !failed) p11_text(core, "No certificate found with given criteria in any slot");
            return 0;
        }
        CK_ULONG sl = 0, il = 0;
        *subj = get_attr(core, mod->session, certobj, CKA_SUBJECT, &sl, "couldn't get attributes of certificate",
                         "C_GetAttributeValue(1)", "couldn't get attributes of certificate", "C_GetAttributeValue(2)");
        if (*subj == NULL) return 0;
        *id = get_attr(core, mod->session, certobj, CKA_ID, &il, "couldn't get attributes of certificate",
                       "C_GetAttributeValue(1)", "couldn't get attributes of certificate", "C_GetAttributeValue(2)");
        if (*id == NULL) return 0;
        // CKA_ID and then CKA_SUBJECT, both taken from the certificate object, with the subject
        // last so find_private_key can drop it.
        t[n++] = {CKA_ID, *id, il};
        t[n++] = {CKA_SUBJECT, *subj, sl};
    }

    // Login runs under the token mutex. The PIN is wiped right after, whether or not the login
    // succeeded.
    int logged = vkc_mt_protected_call(core, VKC_MT_PKCS11_TOKEN, token_login, sp);
    wipe_password(core, sp);
    if (!logged) return 0;
    if (!find_private_key(sp, t, n, &key)) return 0;
    // The token context keeps the key handle for sign_init.
    mod->token->key = key;
    if (!ds_update_sigparm_expiration(core, sp, X509_get0_notAfter(sp->signercert),
                                      "notAfter field of PKCS#11 signing certificate"))
        return 0;

    X509_NAME *name = X509_get_subject_name(sp->signercert);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tSubject: %s\n", cu_ossl_get_subject_string(sp->cu, name));
    if (vkc_logg_is_enabled(core, 5, VKC_LC_DIGSIG)) cu_ossl_dump_x509(sp->cu, sp->signercert);
    if (!take_signer_key(sp)) return 0;
    // The chain is read from the token only when the certificate came from the token.
    if (di->signercert == NULL && !load_chain(sp, certobj)) return 0;
    *cn = name_entry(core, name, NID_commonName);
    *email = name_entry(core, name, NID_pkcs9_emailAddress);
    // The result of ds_make_cms is the result of the preparation.
    return ds_make_cms(sp);
}

static int prepare(sigparms *sp, const CK_SLOT_ID *slots, CK_ULONG nslots, char **cn, char **email)
{
    vkc_core *core = sp->core;
    unsigned char *subj = NULL, *id = NULL;
    // The catch path reads the buffers through volatile pointers, so it sees what prepare_body
    // stored before the exception.
    unsigned char *volatile *psubj = &subj;
    unsigned char *volatile *pid = &id;
    volatile int ok = 0;
    VKC_TRY(core) { ok = prepare_body(sp, slots, nslots, cn, email, &subj, &id); }
    // On an exception both buffers are freed and the exception is passed on.
    if (VKC_CATCH(core)) {
        vkc_free(core, *psubj);
        vkc_free(core, *pid);
        vkc_rethrow(core);
    }
    // On a normal exit they are freed too; the key template that pointed into them is no longer
    // used.
    vkc_free(core, subj);
    vkc_free(core, id);
    return ok;
}

int ds_sm_init(sigparms *sp, char **cn, char **email)
{
    vkc_core *core = sp->core;
    *cn = *email = NULL;
    VKC_ASSERT(core, sp->pkcs11 != NULL);
    ds_sm_pkcs11_mod *mod = sp->pkcs11;
    if (vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG)) vkc_logg_timestamp(core);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "Entering ds_sm_init\n");
    // The pushed prefix is popped on every exit, including the rethrow path.
    cu_ossl_bio_log_push_prefix(sp->cu, "PKCS#11INIT", 1);

    // A session left from an earlier preparation is closed first, which also releases its login
    // share.
    if (mod->session != 0) logout_and_close_session(core, mod);
    int ok = vkc_mt_protected_call(core, VKC_MT_PKCS11_MODULE, check_module, sp);
    // The token context is created once per record and reused by later preparations.
    if (ok && mod->token == NULL) {
        mod->token = (ds_sm_token_ctx *)vkc_calloc(core, sizeof(ds_sm_token_ctx), "ds_sm_init");
        mod->token->sp = sp;
    }
    if (ok) {
        sp->token = mod->token;
        mod->token->sp = sp;
        // The key handle is cleared, so a failed preparation leaves no stale handle.
        mod->token->key = 0;
    }

    // volatile so the catch path below frees the array allocated later.
    CK_SLOT_ID *volatile slots = NULL;
    CK_ULONG nslots = 0;
    if (ok) {
        // CK_FALSE asks for every slot, with or without a token. This first call only returns the
        // count.
        CK_RV rv = p11(core)->C_GetSlotList(CK_FALSE, NULL, &nslots);
        if (rv != CKR_OK) {
            p11_fail(core, "couldn't connect to card reader", "C_GetSlotList", rv);
            ok = 0;
        } else if (nslots == 0) {
            p11_text(core, "no slots available");
            ok = 0;
        }
    }
    if (ok) {
        CK_ULONG room = nslots;
        slots = (CK_SLOT_ID *)vkc_malloc(core, nslots * sizeof(CK_SLOT_ID), "ds_sm_init");
        CK_RV rv = p11(core)->C_GetSlotList(CK_FALSE, slots, &nslots);
        // A second answer of zero, or of more slots than the array holds, counts as a failure.
        if (rv == CKR_OK && (nslots == 0 || nslots > room)) rv = CKR_GENERAL_ERROR;
        if (rv != CKR_OK) {
            p11_fail(core, "couldn't connect to card reader", "C_GetSlotList(2)", rv);
            ok = 0;
        }
    }
    if (ok) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\t%lu slot(s) found\n", nslots);
        if (vkc_logg_is_enabled(core, 2, VKC_LC_DIGSIG)) {
            vkc_logg(core, "\t\tenumerating slots:\n");
            for (CK_ULONG i = 0; i < nslots; i++) vkc_logg(core, "\t\tslot index %lu: slot id %lu\n", i, slots[i]);
        }
        VKC_TRY(core) { ok = prepare(sp, slots, nslots, cn, email); }
        if (VKC_CATCH(core)) {
            vkc_free(core, slots);
            cu_ossl_bio_log_pop_prefix(sp->cu, 1);
            vkc_rethrow(core);
        }
    }
    vkc_free(core, slots);
    // On failure cn and email are freed, so the caller gets NULLs.
    if (!ok) {
        vkc_free(core, *cn);
        vkc_free(core, *email);
        *cn = *email = NULL;
    }
    /* The PIN is needed only for the login. */
    wipe_password(core, sp);
    cu_ossl_bio_log_pop_prefix(sp->cu, 1);
    return ok;
}

/* ===================================================================== */
/* Signing on the token                                                  */
/* ===================================================================== */

static void sign_raise(vkc_core *core, const char *what, CK_RV rv)
{
    // what ends with an opening parenthesis and the function name, which the format closes. The
    // result reads, for example, "PKCS#11: couldn't create signature (C_Sign: CKR_...)". Raised
    // through vkc_error, so callers do not continue after it.
    vkc_error(core, 11004, vkc_errprintf(core, "PKCS#11: %s: %s)", what, ckr_name(rv)), NULL, NULL, NULL);
}

/* A value that is not r and s of equal length cannot be a signature. */
[[noreturn]] static void unusable_ecdsa(vkc_core *core, CK_ULONG len)
{
    vkc_error(core, 11004, vkc_errprintf(core, "PKCS#11: token returned an unusable ECDSA signature of %lu bytes", len),
              NULL, NULL, NULL);
}

static void sign_init(sigparms *sp, CK_MECHANISM *mech)
{
    vkc_core *core = sp->core;
    // Starts signing with the key found during preparation; a failure raises.
    CK_RV rv = p11(core)->C_SignInit(sp->pkcs11->session, mech, sp->token->key);
    if (rv != CKR_OK) sign_raise(core, "couldn't initialize signature (C_SignInit", rv);
}

static size_t rsa_pkcs1_sign(sigparms *sp, const EVP_MD *md, const unsigned char *dg, size_t dlen,
                             unsigned char *sig, size_t rsasize)
{
    vkc_core *core = sp->core;
    // Only SHA-256 with PKCS#1 v1.5 encoding is handled, so the digest must be 32 bytes.
    VKC_ASSERT(core, sp->rsaencoding == 0 && EVP_MD_get_type(md) == NID_sha256 && dlen == 32);
    if (vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG)) vkc_logg_timestamp(core);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "Initializing RSA signature: type = %d, m_len = %d\n", NID_sha256, (int)dlen);
    // CKM_RSA_PKCS only pads its input, so the DigestInfo is built here.
    CK_MECHANISM mech = {CKM_RSA_PKCS, NULL, 0};
    sign_init(sp, &mech);
    log_session_info(core, sp->pkcs11->session);
    log_hex(core, 5, "original message to sign", dg, dlen);
    // The 19-byte prefix plus the 32-byte digest gives 51 bytes.
    unsigned char info[sizeof sha256_prefix + 32];
    memcpy(info, sha256_prefix, sizeof sha256_prefix);
    memcpy(info + sizeof sha256_prefix, dg, 32);
    log_hex(core, 5, "message after inserting SHA OID prefix", info, sizeof info);
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Creating RSA signature\n");
    // The capacity is the key size passed by ds_sm_sign_digest.
    CK_ULONG len = (CK_ULONG)rsasize;
    CK_RV rv = p11(core)->C_Sign(sp->pkcs11->session, info, sizeof info, sig, &len);
    // A reported length above the capacity is treated as failure.
    if (rv == CKR_OK && len > rsasize) rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK) sign_raise(core, "couldn't create signature (C_Sign", rv);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "RSA signing operation successful\n");
    log_session_info(core, sp->pkcs11->session);
    log_hex(core, 5, "Signature buffer", sig, len);
    return len;
}

static size_t rsa_pss_sign(sigparms *sp, const EVP_MD *md, const unsigned char *dg, size_t dlen,
                           unsigned char *sig, size_t rsasize)
{
    vkc_core *core = sp->core;
    /* Salt length = digest length, MGF1 with the signature digest: what the
     * CMS signer-info algorithm identifier states. */
    VKC_ASSERT(core, sp->rsaencoding == 1 && EVP_MD_get_type(md) == NID_sha256 && dlen == 32);
    // SHA-256 as the hash, MGF1 with SHA-256, and a salt of 32 bytes.
    CK_RSA_PKCS_PSS_PARAMS params = {CKM_SHA256, CKG_MGF1_SHA256, (CK_ULONG)dlen};
    CK_MECHANISM mech = {CKM_RSA_PKCS_PSS, &params, sizeof params};
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                  "Initializing RSA PSS signature: type = %d, mgf1 type = %d, salt len %d, m_len = %d\n", NID_sha256,
                  NID_sha256, (int)dlen, (int)dlen);
    sign_init(sp, &mech);
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Creating RSA PSS signature\n");
    CK_ULONG len = (CK_ULONG)rsasize;
    // CKM_RSA_PKCS_PSS takes the digest itself, without a DigestInfo.
    CK_RV rv = p11(core)->C_Sign(sp->pkcs11->session, (CK_BYTE *)dg, (CK_ULONG)dlen, sig, &len);
    if (rv == CKR_OK && len > rsasize) rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK) sign_raise(core, "couldn't create RSA PSS signature (C_Sign", rv);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "RSA PSS signing operation successful\n");
    log_session_info(core, sp->pkcs11->session);
    log_hex(core, 5, "Signature buffer", sig, len);
    return len;
}

/* r||s of equal halves as a DER ECDSA-Sig-Value in sig; 0 when the
 * value cannot be split or encoded, or does not fit. */
static size_t ecdsa_der(const unsigned char *raw, size_t rawlen, unsigned char *sig, size_t sigsize)
{
    // A zero or odd length cannot be split into equal r and s.
    if (rawlen == 0 || rawlen % 2 != 0) return 0;
    // Example: a P-256 token answers 64 bytes, so r and s are 32 bytes each.
    size_t half = rawlen / 2;
    ECDSA_SIG *es = ECDSA_SIG_new();
    BIGNUM *r = BN_bin2bn(raw, (int)half, NULL);
    BIGNUM *s = BN_bin2bn(raw + half, (int)half, NULL);
    // ECDSA_SIG_set0 takes ownership of r and s only on success; until then all three are freed
    // separately.
    if (es == NULL || r == NULL || s == NULL || !ECDSA_SIG_set0(es, r, s)) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(es);
        return 0;
    }
    size_t out = 0;
    // Size query first, so nothing is written unless it fits.
    int need = i2d_ECDSA_SIG(es, NULL);
    if (need > 0 && (size_t)need <= sigsize) {
        unsigned char *p = sig;
        out = (size_t)i2d_ECDSA_SIG(es, &p);
    }
    ECDSA_SIG_free(es);
    return out;
}

static size_t ecdsa_sign(sigparms *sp, const unsigned char *dg, size_t dlen, unsigned char *sig, size_t sigsize)
{
    vkc_core *core = sp->core;
    CK_SESSION_HANDLE session = sp->pkcs11->session;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "Initializing token for ECDSA signature\n");
    CK_MECHANISM mech = {CKM_ECDSA, NULL, 0};
    sign_init(sp, &mech);
    CK_ULONG len = 0;
    // C_Sign with a NULL output only reports the length and keeps the operation active for the
    // next call.
    CK_RV rv = p11(core)->C_Sign(session, (CK_BYTE *)dg, (CK_ULONG)dlen, NULL, &len);
    if (rv != CKR_OK) sign_raise(core, "couldn't determine signature length (C_Sign", rv);
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "Determined ECDSA signature length %lu\n", len);
    /* r and s each fit the largest curve (521 bits): a longer answer is
     * not a signature. */
    if (len == 0 || len > 2 * 66) unusable_ecdsa(core, len);
    // 132 bytes: two halves of 66 bytes, enough for a 521-bit curve.
    unsigned char raw[2 * 66];
    // room is the size the buffer is known to hold after the check above.
    CK_ULONG room = len;
    rv = p11(core)->C_Sign(session, (CK_BYTE *)dg, (CK_ULONG)dlen, raw, &len);
    if (rv == CKR_OK && len > room) rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK) sign_raise(core, "couldn't create signature (C_Sign", rv);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "ECDSA signing operation successful\n");
    if (vkc_logg_is_enabled(core, 2, VKC_LC_DIGSIG)) {
        vkc_logg(core, "\tECDSA signature: ");
        // A space separates the r half from the s half.
        for (CK_ULONG i = 0; i < len; i++) vkc_logg(core, "%s%02x", i == len / 2 ? " " : "", raw[i]);
        vkc_logg(core, "\n");
    }
    size_t out = ecdsa_der(raw, len, sig, sigsize);
    // The raw value is wiped whether or not encoding succeeded.
    OPENSSL_cleanse(raw, sizeof raw);
    if (out == 0) unusable_ecdsa(core, len);
    return out;
}

size_t ds_sm_sign_digest(sigparms *sp, const EVP_MD *md, const unsigned char *digest, size_t dlen,
                         unsigned char *sig, size_t sigsize)
{
    vkc_core *core = sp->core;
    VKC_ASSERT(core, sp->pkcs11 != NULL && sp->pkcs11->session != 0 && sp->token != NULL);
    VKC_ASSERT(core, sp->signerkey != NULL && md != NULL && (size_t)EVP_MD_get_size(md) == dlen);
    // Largest signature for the key. For RSA it is also the capacity handed to the signing
    // helpers.
    size_t max = (size_t)EVP_PKEY_get_size(sp->signerkey);
    VKC_ASSERT(core, sigsize >= max);
    switch (EVP_PKEY_get_base_id(sp->signerkey)) {
    case EVP_PKEY_RSA:
        // rsaencoding 1 selects PSS; any other value goes to PKCS#1 v1.5, whose assertion requires
        // 0.
        if (sp->rsaencoding == 1) return rsa_pss_sign(sp, md, digest, dlen, sig, max);
        return rsa_pkcs1_sign(sp, md, digest, dlen, sig, max);
    case EVP_PKEY_EC:
        // EC passes the caller's full size; ecdsa_der checks that the DER form fits.
        return ecdsa_sign(sp, digest, dlen, sig, sigsize);
    default:
        vkc_assert_failed(core, VKC_UNIT, __LINE__);
    }
}

size_t ds_sm_sign_data(sigparms *sp, const EVP_MD *md, const unsigned char *data, size_t len,
                       unsigned char *sig, size_t sigsize)
{
    unsigned char dg[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    // The hash is computed in software; only the private-key operation runs on the token.
    if (!EVP_Digest(data, len, dg, &dlen, md, NULL)) {
        cu_ossl_set_errmsg(sp->cu, "ds_sm_sign_data", "EVP_Digest");
        vkc_rethrow(sp->core);
    }
    return ds_sm_sign_digest(sp, md, dg, dlen, sig, sigsize);
}

/* ===================================================================== */
/* Digest on the token                                                   */
/* ===================================================================== */

/* The callbacks are called by OpenSSL: they never raise, they record the
 * message and return 0. */

static int token_md_init(EVP_MD_CTX *ctx)
{
    // Runs inside EVP_DigestInit_ex and zeroes the state, so no earlier token operation counts as
    // started.
    ds_sm_md_state *st = (ds_sm_md_state *)EVP_MD_CTX_md_data(ctx);
    if (st != NULL) memset(st, 0, sizeof *st);
    return 1;
}

static int token_md_start(ds_sm_md_state *st)
{
    sigparms *sp = st->sp;
    vkc_core *core = sp->core;
    // token_md_ready has checked that hash is 1 to 4 before this is reached.
    const ds_sm_digest_desc *d = &token_digests[st->hash - 1];
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tInitializing PKCS#11 token for %s digest\n", d->name);
    CK_MECHANISM mech = {d->mechanism, NULL, 0};
    // Starts the token digest on the record's session.
    CK_RV rv = ds_p11->C_DigestInit(sp->pkcs11->session, &mech);
    if (rv != CKR_OK) {
        p11_fail(core, vkc_errprintf(core, "Could not initialize token for %s digest", d->name), "C_DigestInit", rv);
        return 0;
    }
    st->initialised = 1;
    return 1;
}

static int token_md_ready(ds_sm_md_state *st)
{
    // Refuses a state that ds_sm_token_digest_init has not filled in, a module that is gone, or a
    // closed session.
    return st != NULL && st->sp != NULL && st->hash >= 1 && st->hash <= 4 && ds_p11 != NULL &&
           st->sp->pkcs11 != NULL && st->sp->pkcs11->session != 0;
}

static int token_md_update(EVP_MD_CTX *ctx, const void *data, size_t count)
{
    ds_sm_md_state *st = (ds_sm_md_state *)EVP_MD_CTX_md_data(ctx);
    if (!token_md_ready(st)) return 0;
    // Lazy start: the token operation begins with the first update.
    if (!st->initialised && !token_md_start(st)) return 0;
    if (count == 0) return 1;
    sigparms *sp = st->sp;
    // Each chunk goes to the token as it arrives; empty chunks were already answered above.
    CK_RV rv = ds_p11->C_DigestUpdate(sp->pkcs11->session, (CK_BYTE *)data, (CK_ULONG)count);
    if (rv != CKR_OK) {
        p11_fail(sp->core, vkc_errprintf(sp->core, "Could not update token for %s digest", token_digests[st->hash - 1].name),
                 "C_DigestUpdate", rv);
        return 0;
    }
    return 1;
}

static int token_md_final(EVP_MD_CTX *ctx, unsigned char *out)
{
    ds_sm_md_state *st = (ds_sm_md_state *)EVP_MD_CTX_md_data(ctx);
    if (!token_md_ready(st)) return 0;
    /* Empty content: the token still needs its digest operation. */
    if (!st->initialised && !token_md_start(st)) return 0;
    // An empty content still gets a started operation, so C_DigestFinal has something to finish.
    sigparms *sp = st->sp;
    const ds_sm_digest_desc *d = &token_digests[st->hash - 1];
    vkc_logg_cond(sp->core, 1, VKC_LC_DIGSIG, "\tFinalizing %s hash on PKCS#11 token\n", d->name);
    // The capacity is the digest size, which is also the result size the method reports to
    // OpenSSL.
    CK_ULONG len = (CK_ULONG)d->size;
    CK_RV rv = ds_p11->C_DigestFinal(sp->pkcs11->session, out, &len);
    // Cleared whatever the result, so the next update starts a new C_DigestInit.
    st->initialised = 0;
    // A short answer is also a failure.
    if (rv != CKR_OK || len != (CK_ULONG)d->size) {
        p11_fail(sp->core, vkc_errprintf(sp->core, "Could not finalize %s digest on token", d->name), "C_DigestFinal",
                 rv != CKR_OK ? rv : CKR_GENERAL_ERROR);
        return 0;
    }
    return 1;
}

void ds_sm_token_digest_init(sigparms *sp, EVP_MD_CTX *ctx)
{
    vkc_core *core = sp->core;
    VKC_ASSERT(core, sp->hash >= 1 && sp->hash <= 4 && sp->token != NULL && ctx != NULL);
    ds_sm_token_ctx *tok = sp->token;
    const ds_sm_digest_desc *d = &token_digests[sp->hash - 1];
    // A method built for a different hash is dropped and rebuilt.
    if (tok->md != NULL && tok->mdhash != sp->hash) {
        EVP_MD_meth_free(tok->md);
        tok->md = NULL;
    }
    if (tok->md == NULL) {
        // The type is set to the digest's NID, with no associated key type.
        EVP_MD *md = EVP_MD_meth_new(d->nid, NID_undef);
        // app_datasize makes OpenSSL allocate one ds_sm_md_state per context, reached through
        // EVP_MD_CTX_md_data.
        if (md == NULL || !EVP_MD_meth_set_result_size(md, d->size) ||
            !EVP_MD_meth_set_input_blocksize(md, d->block) ||
            !EVP_MD_meth_set_app_datasize(md, sizeof(ds_sm_md_state)) || !EVP_MD_meth_set_init(md, token_md_init) ||
            !EVP_MD_meth_set_update(md, token_md_update) || !EVP_MD_meth_set_final(md, token_md_final)) {
            EVP_MD_meth_free(md);
            cu_ossl_memout(sp->cu, "zorv_ds_sm_use_external_hash", sizeof(EVP_MD *));
            vkc_rethrow(core);
        }
        tok->md = md;
        tok->mdhash = sp->hash;
    }
    // Switches ctx to the token method. This runs token_md_init, which zeroes the state.
    if (!EVP_DigestInit_ex(ctx, tok->md, NULL)) {
        cu_ossl_set_errmsg(sp->cu, "zorv_ds_sm_use_external_hash", "EVP_DigestInit_ex");
        vkc_rethrow(core);
    }
    ds_sm_md_state *st = (ds_sm_md_state *)EVP_MD_CTX_md_data(ctx);
    VKC_ASSERT(core, st != NULL);
    // Filled in only after the init for that reason; done earlier, the values would be wiped.
    st->sp = sp;
    st->hash = sp->hash;
}

void ds_sm_use_external_hash(sigparms *sp, BIO *content)
{
    vkc_core *core = sp->core;
    VKC_ASSERT(core, content != NULL);
    // First message-digest BIO in the chain. Its context is switched to the token method, so data
    // written through the chain is hashed on the token.
    BIO *stage = BIO_find_type(content, BIO_TYPE_MD);
    EVP_MD_CTX *ctx = NULL;
    if (stage == NULL || BIO_get_md_ctx(stage, &ctx) <= 0 || ctx == NULL) {
        cu_ossl_set_errmsg(sp->cu, "zorv_ds_sm_use_external_hash", "BIO_get_md_ctx");
        vkc_rethrow(core);
    }
    ds_sm_token_digest_init(sp, ctx);
}
