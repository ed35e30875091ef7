/* Records of the signature and certificate-security subsystem that the
 * library object owns: crypto utilities (cu_cryptutl, cu_openssl), the glue
 * to OpenSSL (process-wide once-initialisation, BIOs, lookups), the
 * signature-parameter record (sigparms) with its message table, the PKCS#11
 * module record, the certificate-security record and decryption parameters,
 * the digital-ID record and the network transport's process-wide set-up and
 * message table, transports, the time-stamp, OCSP and CRL option blocks,
 * revocation information (OCSP, CRLs), and the own ASN.1 types with three
 * additions to OpenSSL.  Implemented in vkx_ossl.cpp, vkx_osslclean.cpp,
 * cu_cryptutl.cpp, cu_openssl.cpp, cu_digitalid.cpp, ds_digsig.cpp,
 * ds_smartcard.cpp, cu_certsec.cpp, nw_network.cpp, ds_ts.cpp, ds_ocsp.cpp
 * and ds_crl.cpp. */
#ifndef DS_SIGN_H
#define DS_SIGN_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/ec.h>
#include <openssl/ocsp.h>
#include <openssl/ts.h>
#include <openssl/types.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <openssl/ess.h>

#include "vkc.h"
#include "vkx_stl.h"

typedef struct vkc_certsec_recipients_s vkc_certsec_recipients;

/* ===================================================================== */
/* Glue to the cryptographic library (vkx_ossl.cpp)                      */
/* ===================================================================== */

/* Process-wide initialisation, handed to vkc_mt_init_once with mutex
 * VKC_MT_OPENSSL.  The first variable argument (an RSA sign hook) is read
 * and ignored: no OpenSSL key method is ever overridden process-wide.
 * 1 on success, 0 with the message recorded. */
int vkc_ossl_init_openssl_cb(vkc_core *core, va_list args);
/* Undoes a failed initialisation (never called per object, and OpenSSL's
 * global clean-up is never called at all). */
void vkc_ossl_shutdown_openssl(void);
/* The matching release for vkc_mt_shutdown_once when the last library
 * object goes: the process-wide state above is kept (OpenSSL cannot remove
 * a purpose or an object identifier, and a later object reuses all of it),
 * so nothing is undone; only the row's reference count falls. */
int vkc_ossl_shutdown_openssl_cb(vkc_core *core);
/* Id of the "pdfsign" certificate purpose, looked up at initialisation. */
int vkc_ossl_get_pdfsign_purpose_id(void);
/* Private library context with the default and legacy providers, for
 * PKCS#12 files with RC2 or 3DES encryption; NULL when the legacy provider
 * is missing. */
OSSL_LIB_CTX *vkc_ossl_get_legacy_libctx(void);
/* There is deliberately no constant random generator for the self-check
 * mode: installing one would replace the random generator of every library
 * object and of every other OpenSSL user in the process. */

int vkc_ossl_get_NID_ria(void);
int vkc_ossl_get_NID_adobe_timestamp_ext(void);
X509_LOOKUP_METHOD *vkc_ossl_get_file_lookup(void);
X509_LOOKUP_METHOD *vkc_ossl_get_hashed_dir_lookup(void);
int vkc_ossl_get_x509_ex_data_index(void);
int vkc_ossl_get_ec_key_ex_data_index(void);
int vkc_ossl_get_x509_store_sig_parms_exd_index(void);
int vkc_ossl_get_x509_store_x509_exd_cb_exd_index(void);
typedef int (*vkc_ossl_rsa_sign_fn)(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen,
                                    const unsigned char *tbs, size_t tbslen);
/* Always NULL: no RSA key method is overridden, so none is saved. */
vkc_ossl_rsa_sign_fn vkc_ossl_get_rsa_evp_meth_sign_orig(void);
int vkc_ossl_cert_valid_for_pdf_signing(X509 *cert);
void vkc_ossl_log_error(vkc_core *core, char *buf, size_t size);

/* BIOs: a read BIO over a core file (closes the file when freed) and a
 * write BIO into the core log with a stack of line prefixes.  Both raise
 * 1000 when they cannot be created. */
BIO *vkc_ossl_bio_vkc_file_new(vkc_core *core, vkc_file *file);
BIO *vkc_ossl_bio_log_new(vkc_core *core);
void vkc_ossl_bio_log_push_prefix(BIO *bio, const char *text, int level);
void vkc_ossl_bio_log_pop_prefix(BIO *bio, int level);
void vkc_ossl_bio_log_init_prefixed(BIO *bio, const char *title);
void vkc_ossl_bio_log_finish_prefixed(BIO *bio, const char *title);

/* ===================================================================== */
/* Own ASN.1 types and OpenSSL additions (vkx_osslclean.cpp)             */
/* ===================================================================== */

/* Stacks OpenSSL does not define itself. */
DEFINE_STACK_OF(OCSP_RESPONSE)

/* OtherRevInfo of the revocation archive. */
typedef struct DIGSIG_OTHER_REV_INFO_st {
    ASN1_OBJECT *type;
    ASN1_OCTET_STRING *value;
} DIGSIG_OTHER_REV_INFO;
DEFINE_STACK_OF(DIGSIG_OTHER_REV_INFO)

/* Value of the signed attribute adbe-revocationInfoArchival, and the
 * in-memory archive of sigparms: [0] CRLs, [1] OCSP responses, [2] other. */
typedef struct DIGSIG_REVOCATION_INFO_ARCHIVAL_st {
    STACK_OF(X509_CRL) *crl;
    STACK_OF(OCSP_RESPONSE) *ocsp;
    STACK_OF(DIGSIG_OTHER_REV_INFO) *otherRevInfo;
} DIGSIG_REVOCATION_INFO_ARCHIVAL;

typedef struct DIGSIG_OTHER_HASH_ALG_AND_VALUE_st {
    X509_ALGOR *hashAlgorithm;
    ASN1_OCTET_STRING *hashValue;
} DIGSIG_OTHER_HASH_ALG_AND_VALUE;

/* The qualifier's type follows sigPolicyQualifierId: id-spq-ets-uri an
 * IA5String, id-spq-ets-unotice a UserNotice, anything else ANY. */
typedef struct DIGSIG_SIG_POLICY_QUALIFIER_INFO_st {
    ASN1_OBJECT *sigPolicyQualifierId;
    union {
        ASN1_IA5STRING *uri;
        USERNOTICE *notice;
        ASN1_TYPE *other;
    } qualifier;
} DIGSIG_SIG_POLICY_QUALIFIER_INFO;
DEFINE_STACK_OF(DIGSIG_SIG_POLICY_QUALIFIER_INFO)

/* Value of the signed attribute id-aa-ets-sigPolicyId. */
typedef struct DIGSIG_SIGNATURE_POLICY_ID_st {
    ASN1_OBJECT *sigPolicyId;
    DIGSIG_OTHER_HASH_ALG_AND_VALUE *sigPolicyHash;
    STACK_OF(DIGSIG_SIG_POLICY_QUALIFIER_INFO) *sigPolicyQualifiers;
} DIGSIG_SIGNATURE_POLICY_ID;

typedef struct DIGSIG_COMMITMENT_TYPE_QUALIFIER_st {
    ASN1_OBJECT *commitmentTypeIdentifier;
    ASN1_TYPE *qualifier;
} DIGSIG_COMMITMENT_TYPE_QUALIFIER;
DEFINE_STACK_OF(DIGSIG_COMMITMENT_TYPE_QUALIFIER)

/* Value of the signed attribute id-aa-ets-commitmentType. */
typedef struct DIGSIG_COMMITMENT_TYPE_INDICATION_st {
    ASN1_OBJECT *commitmentTypeId;
    STACK_OF(DIGSIG_COMMITMENT_TYPE_QUALIFIER) *commitmentTypeQualifier;
} DIGSIG_COMMITMENT_TYPE_INDICATION;

/* Value of the certificate extension adbe-Time-stamp. */
typedef struct ADBE_TIMESTAMP_EXT_st {
    ASN1_INTEGER *version;
    GENERAL_NAME *location;
    ASN1_BOOLEAN requiresAuth; /* DEFAULT FALSE */
} ADBE_TIMESTAMP_EXT;

DECLARE_ASN1_FUNCTIONS(DIGSIG_OTHER_REV_INFO)
DECLARE_ASN1_FUNCTIONS(DIGSIG_REVOCATION_INFO_ARCHIVAL)
DECLARE_ASN1_FUNCTIONS(DIGSIG_OTHER_HASH_ALG_AND_VALUE)
DECLARE_ASN1_FUNCTIONS(DIGSIG_SIG_POLICY_QUALIFIER_INFO)
DECLARE_ASN1_FUNCTIONS(DIGSIG_SIGNATURE_POLICY_ID)
DECLARE_ASN1_FUNCTIONS(DIGSIG_COMMITMENT_TYPE_QUALIFIER)
DECLARE_ASN1_FUNCTIONS(DIGSIG_COMMITMENT_TYPE_INDICATION)
DECLARE_ASN1_FUNCTIONS(ADBE_TIMESTAMP_EXT)

/* The ResponderID of a basic OCSP response (points into the response). */
const OCSP_RESPID *OCSP_resp_get0_id_ext(const OCSP_BASICRESP *bs);
/* The certificate of the stack that the ResponderID names (by subject, or
 * by the SHA-1 of its public key, which must be 20 bytes), or NULL. */
X509 *OCSP_find_signer_sk_ext(STACK_OF(X509) *certs, const OCSP_RESPID *id);
/* SigningCertificateV2 with one ESSCertIDv2 (issuer and serial included)
 * for the signer and one for each certificate of certs (may be NULL);
 * hashAlgorithm is left out for SHA-256.  NULL with a malloc error of the
 * TS library queued on failure. */
ESS_SIGNING_CERT_V2 *ESS_SIGNING_CERT_V2_new_init_ext(const EVP_MD *md, X509 *signcert,
                                                      STACK_OF(X509) *certs);

/* ===================================================================== */
/* Crypto utilities (cu_cryptutl.cpp)                                    */
/* ===================================================================== */

typedef struct cu_cryptutl_s {
    vkc_core *core;
    BIO *log; /* log sink into the core log */
} cu_cryptutl;

typedef struct cu_key_info_s {
    int type;          /* 0 none, 1 RSA, 2 DSA, 3 EC */
    int size;          /* bits, or internal curve number for EC */
    const char *curve; /* short curve name, or NULL */
} cu_key_info;

/* Creates the context with its log sink and registers the message table
 * 15000-15025 in error slot 8. */
cu_cryptutl *cu_cryptutl_new(vkc_core *core);
void cu_cryptutl_delete(cu_cryptutl *cu);
void cu_key_info_init(cu_key_info *ki);
/* 15005 (soft) with the two names and the first error text of OpenSSL's
 * queue; the whole queue goes to the log. */
void cu_ossl_set_errmsg(cu_cryptutl *cu, const char *function, const char *osslfunction);
/* 1000 (soft) with the function name and size. */
void cu_ossl_memout(cu_cryptutl *cu, const char *function, size_t size);

/* ---- OpenSSL helpers (cu_openssl.cpp) ---- */

/* Key type 1 RSA, 2 DSA (size in bits), 3 EC (internal curve number and
 * short name for a named curve, 0 and none for explicit parameters), 0 any
 * other key (Ed25519 among them). */
void cu_ossl_get_keytype(cu_cryptutl *cu, EVP_PKEY *key, cu_key_info *ki);
/* Curves PDF readers accept (the NIST curves), and the brainpool curves. */
int cu_ec_is_acro_curve(int number);
int cu_ec_is_extended_curve(int number);
/* 1 SHA-1, 2 SHA-256, 3 SHA-384, 4 SHA-512; another code is error 1926. */
const EVP_MD *cu_ossl_hashtype_to_openssl_hash(cu_cryptutl *cu, int hash);
/* Loads key, certificate and (with ca) the other certificates of a PKCS#12
 * file found through the file search: 1, or 0 with the message set (15003
 * not PKCS#12, 15004 wrong password, the search's message when the file is
 * missing).  The password is never logged. */
int cu_ossl_load_pkcs12_file(cu_cryptutl *cu, const char *filename, const char *password,
                             EVP_PKEY **key, X509 **cert, STACK_OF(X509) **ca);
void cu_ossl_bio_log_push_prefix(cu_cryptutl *cu, const char *prefix, int level);
void cu_ossl_bio_log_pop_prefix(cu_cryptutl *cu, int level);
void cu_ossl_dump_crl(cu_cryptutl *cu, X509_CRL *crl);
void cu_ossl_dump_crls(cu_cryptutl *cu, STACK_OF(X509_CRL) *crls);
void cu_ossl_dump_x509(cu_cryptutl *cu, X509 *cert);
void cu_ossl_dump_ocsp_request(cu_cryptutl *cu, OCSP_REQUEST *req);
void cu_ossl_dump_ocsp_response(cu_cryptutl *cu, OCSP_RESPONSE *resp);
void cu_ossl_log_x509_name(cu_cryptutl *cu, const char *prefix, const X509_NAME *name,
                           const char *suffix);
void cu_ossl_log_x509_name_der(cu_cryptutl *cu, const char *prefix, const unsigned char *der,
                               size_t length, const char *suffix);
void cu_ossl_log_asn1_time(cu_cryptutl *cu, const char *prefix, const ASN1_TIME *t,
                           const char *suffix);
void cu_ossl_log_asn1_object(cu_cryptutl *cu, const char *prefix, const ASN1_OBJECT *obj,
                             const char *suffix);
void cu_ossl_log_ts_req(cu_cryptutl *cu, const char *prefix, TS_REQ *req, const char *suffix);
void cu_ossl_log_ts_resp(cu_cryptutl *cu, const char *prefix, TS_RESP *resp, const char *suffix);
void cu_ossl_log_ecdsa_sig(cu_cryptutl *cu, const char *prefix, const ECDSA_SIG *sig,
                           const char *suffix);
/* Printable one-line subject and generalized time, in the core's transient
 * message buffer (valid until the next message is formatted). */
const char *cu_ossl_get_subject_string(cu_cryptutl *cu, const X509_NAME *name);
const char *cu_ossl_get_time_string(cu_cryptutl *cu, const ASN1_GENERALIZEDTIME *t);

/* ===================================================================== */
/* Digital ID (cu_digitalid.cpp)                                         */
/* ===================================================================== */

#define CU_DI_ENGINE_PKCS11 0
#define CU_DI_ENGINE_BUILTIN 1

typedef struct cu_di_digitalid_s {
    int engine;
    char *filename;
    unsigned char *subject;
    size_t subjectlen;
    char *label;
    unsigned char *issuer;
    size_t issuerlen;
    unsigned char *serial;
    size_t seriallen;
    long slotid;
    int externalhash;
    int sticky;
    char *signercert;
    unsigned char *keyid;
    size_t keyidlen;
    int readonlysession;
    int initmode;
} cu_di_digitalid;

void cu_di_digitalid_init(cu_di_digitalid *di);
void cu_di_digitalid_cleanup(vkc_core *core, cu_di_digitalid *di);
/* Parses a digital-ID option list; on every error the record is reset to
 * its initial values and the error raised. */
void cu_di_digitalid_opts(cu_cryptutl *cu, int engine, int reserved, const char *optlist,
                          cu_di_digitalid *di, int *threadsafe);
/* DER form of a /type=value/type=value subject text (core memory); raises
 * 15002 with the reason. */
unsigned char *cu_di_get_der_name(cu_cryptutl *cu, const char *subject, size_t *length);

/* ===================================================================== */
/* Certificate security (cu_certsec.cpp)                                 */
/* ===================================================================== */

typedef struct cu_cs_recipient_s {
    X509 *cert;
    int rsapadding;  /* 0 PKCS#1 v1.5, 1 OAEP */
    int oaephash;    /* 1 SHA-1 .. 4 SHA-512 */
    int permissions; /* -1: all bits */
} cu_cs_recipient;

/* The library object's record. */
typedef struct cu_cs_certsec_s {
    int active;
    int frozen;
    int ec_recipient;
    int noaccessible;
    vkc_vtr *recipients;               /* of cu_cs_recipient */
    vkc_certsec_recipients *store;     /* encoded recipient objects for the writer */
    unsigned char seed[20];
} cu_cs_certsec;

/* Certificate-decryption parameters of one open call. */
typedef struct cu_cs_decrypt_params_s {
    int engine;
    cu_cryptutl *cu;
    X509 *cert;
    EVP_PKEY *key;
    int tried;
    int unparsable;
} cu_cs_decrypt_params;

cu_cs_certsec *cu_cs_certsec_new(vkc_core *core);
void cu_cs_certsec_delete(vkc_core *core, cu_cs_certsec *cs);
void cu_cs_certsec_init(cu_cs_decrypt_params *params, cu_cryptutl *cu);
void cu_cs_certsec_cleanup(cu_cryptutl *cu, cu_cs_decrypt_params *params);
/* Loads the digital ID's PKCS#12 file; 1, or 0 with the message set. */
int cu_cs_prepare_params(cu_cryptutl *cu, int engine, cu_di_digitalid *di, const char *password,
                         cu_cs_decrypt_params *params);
/* Body of ZORV_add_recipient: 1, or -1 with the reason as message. */
int cu_cs_process_recipient_optlist(cu_cryptutl *cu, cu_cs_certsec *cs, const char *optlist);
/* Decrypts one /Recipients entry with the digital ID of an open call, giving
 * the 20-byte seed and the entry's permission word: 1, or 0 when the entry
 * is not meant for that ID. */
int cu_cs_recipient_decrypt(cu_cs_decrypt_params *params, const unsigned char *data, size_t length,
                            unsigned char *seed, int *permissions);
/* Recipient-list facts for document creation: the active flag (raising
 * *version, a PDF version code, to 178 for elliptic-curve recipients), the
 * number of recipients and whether one of them was added with the
 * permission noaccessible. */
int cu_cs_certsec_active(const cu_cs_certsec *cs, int *version);
int cu_cs_recipient_count(const cu_cs_certsec *cs);
int cu_cs_has_noaccessible_recipient(const cu_cs_certsec *cs);
/* Freezes the list for a document (once, when it holds recipients): sorts
 * the recipients by permissions; the next certificate starts a new list. */
void cu_cs_freeze_recipient_list(cu_cryptutl *cu, cu_cs_certsec *cs);
/* Draws a new seed and builds one CMS enveloped-data object per group of
 * recipients with equal permissions (algorithm 6: AES-128, 10: AES-256);
 * returns the record's store of their DER bytes.  Raises 15005 or 1000. */
vkc_certsec_recipients *cu_cs_compute_enveloped_keys(cu_cryptutl *cu, cu_cs_certsec *cs, int algorithm);
/* File-key callback of the writer (record: the cu_cs_certsec): SHA-256
 * (keylen 32) or SHA-1 cut to 16 bytes over the seed, every recipient
 * object and, with plainmeta, four 0xFF bytes.  Returns 1. */
int cu_cs_compute_enc_key(vkc_core *core, void *record, int keylen, int plainmeta, unsigned char *key);

/* ===================================================================== */
/* PKCS#11 module record and token signing (ds_smartcard.cpp)           */
/* ===================================================================== */

typedef struct ds_sm_token_ctx_s ds_sm_token_ctx;
typedef struct sigparms_s sigparms;

typedef struct ds_sm_pkcs11_mod_s {
    unsigned long slotid;  /* CK_SLOT_ID; (unsigned long)-1 none */
    unsigned long session; /* CK_SESSION_HANDLE; 0 none */
    int threadsafe;
    int referenced;
    int loggedin;          /* this object holds one login of its slot */
    ds_sm_token_ctx *token; /* owned; sigparms.token points to it while prepared */
} ds_sm_pkcs11_mod;

ds_sm_pkcs11_mod *ds_sm_new_pkcs11_mod(vkc_core *core);
void ds_sm_pkcs11_mod_set_thread_safety(ds_sm_pkcs11_mod *mod, int flag);
/* Drops this object's module reference (under the module mutex) and frees
 * the record of sp; a missing record is accepted. */
void ds_sm_cleanup_pkcs11_mod(vkc_core *core, sigparms *sp);
/* Logs out and closes the session and frees the token context. */
void ds_sm_shutdown(vkc_core *core, sigparms *sp);
/* Prepares token signing for the digital ID of sp (engine PKCS#11): loads
 * or shares the module, opens a session, finds the signer certificate and
 * the private key, logs in with sp->password (which is wiped afterwards),
 * takes the certificate's public key as signer key (checked by
 * ds_get_keytype), loads the chain from the token into the untrusted pool
 * and then builds and sizes the CMS object (ds_make_cms, whose result is
 * the result).  1, or 0 with the message set; *cn and *email receive the
 * subject's common name and e-mail address (core memory, or NULL). */
int ds_sm_init(sigparms *sp, char **cn, char **email);
/* Signs a digest with the token key of a prepared record: RSA PKCS#1 v1.5
 * over the DigestInfo (SHA-256 only), RSA-PSS when sp->rsaencoding is 1
 * (SHA-256 for hash and MGF1, salt length 32), or ECDSA with the token's
 * r||s returned as a DER ECDSA-Sig-Value.  Returns the signature length;
 * raises 11004 with the token's reason, 1926 when sig is smaller than the
 * key's maximum signature size (EVP_PKEY_get_size of sp->signerkey). */
size_t ds_sm_sign_digest(sigparms *sp, const EVP_MD *md, const unsigned char *digest, size_t dlen,
                         unsigned char *sig, size_t sigsize);
/* The same over data digested here with md (for example the DER of the
 * signed attributes). */
size_t ds_sm_sign_data(sigparms *sp, const EVP_MD *md, const unsigned char *data, size_t len,
                       unsigned char *sig, size_t sigsize);
/* Digest computed by the token (digital-ID option externalhash): sets up
 * ctx with the token digest of sp->hash (1 SHA-1 .. 4 SHA-512) on the
 * record's session; updates and the final step then run on the token.  A
 * token failure sets 11025 and makes the update or final fail.  Raises on
 * set-up failure.  The digest method belongs to the token context: ctx
 * must not outlive ds_sm_shutdown. */
void ds_sm_token_digest_init(sigparms *sp, EVP_MD_CTX *ctx);
/* Installs the token digest into the first digest stage of a CMS content
 * stream. */
void ds_sm_use_external_hash(sigparms *sp, BIO *content);

/* ===================================================================== */
/* Document security store (ds_dss.cpp)                                  */
/* ===================================================================== */

/* Object maps of the store: the SHA-1 digest of an object's DER encoding
 * (zero-padded to 64 bytes) to the object number and generation it has in
 * the output document.  Keys compare as unsigned bytes. */
typedef struct vkc_ds_dss_obj_key_s {
    unsigned char digest[64];
} vkc_ds_dss_obj_key;

typedef struct vkc_ds_dss_obj_val_s {
    vkc_id id;
    int gen;
} vkc_ds_dss_obj_val;

typedef vkc_rbmap<vkc_ds_dss_obj_key, vkc_ds_dss_obj_val> vkc_ds_dss_obj_map;
typedef vkc_rbmap_node<vkc_ds_dss_obj_key, vkc_ds_dss_obj_val> vkc_ds_dss_obj_map_node;
typedef int (*vkc_ds_dss_obj_map_cmp)(const vkc_ds_dss_obj_key *a, const vkc_ds_dss_obj_key *b);

inline vkc_ds_dss_obj_map *vkc_ds_dss_obj_map_new(vkc_core *core, vkc_ds_dss_obj_map_cmp cmp)
{
    return vkc_rbmap_new<vkc_ds_dss_obj_key, vkc_ds_dss_obj_val>(
        core, cmp, NULL, NULL, "vkc__ds_dss_obj_map_new", "vkc__ds_dss_obj_map_node_new");
}
/* The deletion calls nodefn and valuefn for every node before freeing it. */
inline vkc_ds_dss_obj_map *vkc_ds_dss_obj_map_new_d(vkc_core *core, vkc_ds_dss_obj_map_cmp cmp,
                                                    vkc_ds_dss_obj_map::node_fn nodefn,
                                                    vkc_ds_dss_obj_map::value_fn valuefn)
{
    return vkc_rbmap_new<vkc_ds_dss_obj_key, vkc_ds_dss_obj_val>(
        core, cmp, nodefn, valuefn, "vkc__ds_dss_obj_map_new", "vkc__ds_dss_obj_map_node_new");
}
inline void vkc_ds_dss_obj_map_delete(vkc_ds_dss_obj_map *m) { vkc_rbmap_delete(m); }
inline void vkc_ds_dss_obj_map_clear(vkc_ds_dss_obj_map *m) { vkc_rbmap_clear(m); }
inline size_t vkc_ds_dss_obj_map_size(const vkc_ds_dss_obj_map *m) { return vkc_rbmap_size(m); }
inline int vkc_ds_dss_obj_map_count(const vkc_ds_dss_obj_map *m, const vkc_ds_dss_obj_key *key)
{
    return vkc_rbmap_count(m, key);
}
inline int vkc_ds_dss_obj_map_find(const vkc_ds_dss_obj_map *m, vkc_ds_dss_obj_map_node **out,
                                   const vkc_ds_dss_obj_key *key)
{
    return vkc_rbmap_find(m, out, key);
}
/* 1 when inserted; an existing key keeps its value (0). */
inline int vkc_ds_dss_obj_map_insert(vkc_ds_dss_obj_map *m, const vkc_ds_dss_obj_key *key,
                                     vkc_id id, int gen)
{
    vkc_ds_dss_obj_val v = {id, gen};
    return vkc_rbmap_insert(m, key, &v);
}
inline int vkc_ds_dss_obj_map_inskey(vkc_ds_dss_obj_map *m, vkc_ds_dss_obj_map_node **out,
                                     const vkc_ds_dss_obj_key *key)
{
    return vkc_rbmap_inskey(m, out, key);
}
inline vkc_ds_dss_obj_map_node *vkc_ds_dss_obj_map_lb(vkc_ds_dss_obj_map *m) { return vkc_rbmap_lb(m); }
inline vkc_ds_dss_obj_map_node *vkc_ds_dss_obj_map_ub(vkc_ds_dss_obj_map *m) { return vkc_rbmap_ub(m); }
inline vkc_ds_dss_obj_map_node *vkc_ds_dss_obj_map_next(vkc_ds_dss_obj_map_node *n)
{
    return vkc_rbmap_next(n);
}
inline vkc_ds_dss_obj_map_node *vkc_ds_dss_obj_map_prev(vkc_ds_dss_obj_map_node *n)
{
    return vkc_rbmap_prev(n);
}

/* Per-document state: the input document's DSS dictionary and member
 * arrays when they are indirect objects (-1 otherwise), and the three maps
 * (NULL outside a document creation). */
struct ds_dss_state_s {
    vkc_id dssid;
    int dssgen;
    vkc_id crlid;
    int crlgen;
    vkc_ds_dss_obj_map *crls;
    vkc_id certid;
    int certgen;
    vkc_ds_dss_obj_map *certs;
    vkc_id ocspid;
    int ocspgen;
    vkc_ds_dss_obj_map *ocsps;
};

/* An object waiting to be written: number, generation, owned DER bytes. */
typedef struct ds_pending_obj_s {
    vkc_id id;
    int gen;
    unsigned char *data;
    size_t length;
} ds_pending_obj;

/* ===================================================================== */
/* Network transport (nw_network.cpp)                                    */
/* ===================================================================== */

/* Purposes of a transport: what it fetches decides the protocols it may
 * use, the request header it sends and the content type it accepts. */
#define NTWK_PURPOSE_CAISSUERS 0
#define NTWK_PURPOSE_CRL 1
#define NTWK_PURPOSE_SIGTS 2
#define NTWK_PURPOSE_DOCTS 3
#define NTWK_PURPOSE_OCSP 4

/* Values the creators in the library use. */
#define NTWK_USERAGENT "ZORV DS"
#define NTWK_TIMEOUT_MS 15000L
#define NTWK_LABEL_CAISSUERS "CA Issuers"
#define NTWK_LABEL_CRL "CRL"
#define NTWK_LABEL_SIGTS "Signature timestamp"
#define NTWK_LABEL_DOCTS "Document timestamp"
#define NTWK_LABEL_OCSP "OCSP"

/* Authentication method indexes (option httpauthentication). */
#define NTWK_AUTH_BASIC 0
#define NTWK_AUTH_DIGEST 1
#define NTWK_AUTH_NTLM 2
#define NTWK_AUTH_ANY 3
#define NTWK_AUTH_ANYSAFE 4

/* Largest reply body a request accepts by default (after decompression);
 * a larger one fails the request instead of filling memory. */
#define NTWK_MAX_RESPONSE ((size_t)64 * 1024 * 1024)

/* HTTP authentication and TLS client certificate towards a server or a
 * proxy.  A certificate file never comes without a key file. */
typedef struct ntwk_httpauth_opts_s {
    int method;        /* NTWK_AUTH_* */
    char *username;
    char *password;    /* never logged */
    char *certfile;    /* PEM */
    char *keyfile;     /* PEM */
    char *keypassword; /* never logged */
} ntwk_httpauth_opts;

/* Verification of a server's or proxy's TLS certificate. */
typedef struct ntwk_ssl_opts_s {
    char *cadir;
    char *cafile;
    int verifyhost;
    int verifypeer;
} ntwk_ssl_opts;

/* One configured endpoint for one purpose.  Owned texts are core memory
 * freed with the record; the user agent and label belong to the creator. */
typedef struct ntwk_transport_s {
    int purpose;               /* NTWK_PURPOSE_* */
    char *url;
    long timeout;              /* milliseconds for a whole request, 0 none */
    ntwk_httpauth_opts auth;   /* towards the server */
    ntwk_ssl_opts ssl;         /* verification of the server */
    int disable;               /* every request fails with 14008 */
    const char *useragent;     /* shared */
    const char *label;         /* shared: the purpose in words */
    char *proxyurl;
    char *noproxy;
    ntwk_httpauth_opts proxyauth;
    ntwk_ssl_opts proxyssl;
    /* Set on clones for URLs named by a certificate: such a clone carries
     * no server credentials and no client certificate, and never reaches a
     * file URL, whatever the purpose would allow. */
    int certurl;
    size_t maxresponse;        /* cap of a reply body in bytes */
    int *started;              /* the owner's libcurl flag (ntwk_start), or NULL */
} ntwk_transport;

/* Registers the message table 14000-14008 in error slot 7. */
void ntwk_register_errtab(vkc_core *core);
/* curl_global_init / curl_global_cleanup, for vkc_mt_init_once and
 * vkc_mt_shutdown_once with mutex VKC_MT_CURL; the init loads libcurl on
 * its first call. */
int ntwk_init_cb(vkc_core *core, va_list args);
int ntwk_shutdown_cb(vkc_core *core);
/* Before the first request of a library object: initialises libcurl for
 * it unless *up says so already, and sets *up (the object's deletion then
 * makes the matching vkc_mt_shutdown_once).  0 with the error message set
 * when libcurl cannot be loaded or started. */
int ntwk_start(vkc_core *core, int *up);

/* A new transport with the defaults: no URL, methods any, verify host on,
 * verifypeer for server and proxy, maximum reply NTWK_MAX_RESPONSE. */
ntwk_transport *ntwk_transport_new(vkc_core *core, int purpose, const char *useragent,
                                   const char *label, long timeout, int verifypeer);
/* Deep copy (owned texts duplicated, user agent and label shared). */
ntwk_transport *ntwk_transport_clone(vkc_core *core, const ntwk_transport *t);
/* Copy for a URL taken from a certificate: the server's user name,
 * password and client certificate are left out (they belong to the host
 * the user configured, not to whatever host a certificate names), the
 * method becomes anysafe, and file URLs are refused (CRLs and OCSP then
 * go over http and https only, CA certificates also over ftp).
 * Proxy settings and server verification are kept.  The caller sets the
 * URL with ntwk_set_transport_url. */
ntwk_transport *ntwk_transport_clone_for_cert(vkc_core *core, const ntwk_transport *t);
/* Frees the owned texts (secrets cleansed) and the record; NULL ignored. */
void ntwk_transport_delete(vkc_core *core, ntwk_transport *t);
/* Replaces the URL by a copy of url, or removes it when url is NULL. */
void ntwk_set_transport_url(vkc_core *core, ntwk_transport *t, const char *url);
const char *ntwk_get_transport_url(const ntwk_transport *t);
/* The label: the purpose in words, for messages. */
const char *ntwk_get_purpose(const ntwk_transport *t);
void ntwk_set_httpauth(ntwk_transport *t, int method);
/* Cap of a reply body in bytes (0 restores the default). */
void ntwk_set_transport_maxresponse(ntwk_transport *t, size_t max);
/* Ties the transport (and its later clones) to a library object's libcurl
 * flag; without one, the first request starts libcurl for the rest of the
 * process. */
void ntwk_set_transport_started(ntwk_transport *t, int *up);

/* Flag bits of ntwk_parse_network_optlist. */
#define NTWK_OPT_URL 1
#define NTWK_OPT_DISABLE 2
/* Fills the transport from a network option list (the sub-option source
 * of timestamp, doctimestamp, ocsp and crl); raises on option errors, 1400
 * for a given option the flags do not allow, 14007 for a document time
 * stamp without url. */
void ntwk_parse_network_optlist(vkc_core *core, ntwk_transport *t, const char *optlist,
                                int flags);
/* One request: POST of data with the purpose's content type, or GET; the
 * reply body is appended to response.  1 on success; 0 with the message
 * recorded (raised instead when raise is nonzero).  Out of memory is
 * always raised. */
int ntwk_post(vkc_core *core, ntwk_transport *t, const void *data, size_t length,
              vkc_bs *response, int raise);
int ntwk_get(vkc_core *core, ntwk_transport *t, vkc_bs *response, int raise);

/* ===================================================================== */
/* Option blocks of time stamps (ds_ts.cpp), OCSP (ds_ocsp.cpp) and CRLs */
/* (ds_crl.cpp)                                                          */
/* ===================================================================== */

typedef struct ds_ts_opts_s {
    int critical;              /* a failed signature time stamp fails the signature */
    ntwk_transport *transport; /* purpose 2 or 3, owned; NULL none */
    int hash;                  /* 1 SHA-1 .. 4 SHA-512 */
    char *policy;              /* requested TSA policy (OID or name), owned */
} ds_ts_opts;

typedef struct ds_ocsp_opts_s {
    int critical;              /* a failed check ends the chain walk */
    ntwk_transport *transport; /* purpose 4, owned; NULL none */
    int nonce;
    int hash;                  /* CertID digest, 1 SHA-1 .. 4 SHA-512 */
    int freshness;             /* minutes, for responses without nextUpdate */
    int maxclockskew;          /* minutes */
} ds_ocsp_opts;

typedef struct ds_crl_opts_s {
    int critical;              /* a failed retrieval is fatal */
    ntwk_transport *transport; /* purpose 1, owned; NULL none */
    char *file;                /* local CRL file, owned */
} ds_crl_opts;

/* Defaults: critical 1, no transport, hash SHA-256, no policy. */
void ds_ts_init_tsopts(ds_ts_opts *block);
/* Deletes the transport and frees the policy; the block is initialised
 * again. */
void ds_ts_cleanup_tsopts(vkc_core *core, ds_ts_opts *block);
/* Defaults: not critical, no transport, nonce on, SHA-1, freshness 1440,
 * clock skew 5. */
void ds_ocsp_init_opts(ds_ocsp_opts *block);
void ds_ocsp_cleanup_opts(vkc_core *core, ds_ocsp_opts *block);
/* Defaults: not critical, no transport, no file. */
void ds_crl_init_opts(ds_crl_opts *block);
void ds_crl_cleanup_opts(vkc_core *core, ds_crl_opts *block);

/* ===================================================================== */
/* Revocation information: OCSP (ds_ocsp.cpp) and CRLs (ds_crl.cpp)      */
/* ===================================================================== */

/* The first OCSP responder URL of the certificate's Authority Information
 * Access extension becomes the transport's URL; without one the transport
 * is left as it is. */
void ds_ocsp_get_url_from_aia(vkc_core *core, sigparms *sp, X509 *cert, ntwk_transport *transport);
/* Asks the transport's responder about cert (issued by issuer) and keeps a
 * good answer: in the revocation archive while the signer is prepared
 * (state 1), else in the document OCSP list.  Only the single response
 * whose CertID equals the request's is read.  1 when the certificate is
 * good; 0 with the message set otherwise, *revoked 1 only when the
 * responder says revoked. */
int digsig_ocsp_add_response(vkc_core *core, sigparms *sp, X509 *cert, X509 *issuer, ds_ocsp_opts *block,
                             ntwk_transport *transport, int *revoked);
/* A CRL for cert from the block's file, its transport's URL or the
 * certificate's distribution points, verified against its issuer (unless
 * validate is none) and added to the revocation archive: 1, or 0 with the
 * message set.  The block has a file or a transport. */
int ds_crl_add_crl(vkc_core *core, sigparms *sp, X509 *cert, ds_crl_opts *block);
/* The trusted store's check of a certificate against a CRL: OpenSSL's
 * own check, archiving the CRL when it passes; never raises. */
int ds_crl_cert_crl(X509_STORE_CTX *ctx, X509_CRL *crl, X509 *cert);
/* Download, and parse (DER, then PEM), of a CRL: the CRL, or NULL with the
 * message set. */
X509_CRL *digsig_crl_download(vkc_core *core, sigparms *sp, ntwk_transport *transport);
X509_CRL *digsig_crl_parse(vkc_core *core, sigparms *sp, const unsigned char *bytes, size_t length);
/* Adds crl to the archive (an object already there counts as added) and
 * offers its nextUpdate to the expiration tracking; source is logged. */
int digsig_crl_add1_crl(sigparms *sp, X509_CRL *crl, X509 *cert, const char *source);

/* ===================================================================== */
/* Signature parameters (ds_digsig.cpp)                                  */
/* ===================================================================== */

/* Option blocks of time stamps, OCSP and CRLs and the document security
 * store belong to the units that use them; the record holds them by
 * pointer until those units exist. */
typedef struct ds_ts_opts_s ds_ts_opts;
typedef struct ds_ocsp_opts_s ds_ocsp_opts;
typedef struct ds_crl_opts_s ds_crl_opts;
typedef struct ds_dss_state_s ds_dss_state;

struct sigparms_s {
    vkc_core *core;
    int loglevel;              /* level of class digsig at initialisation */
    vkc_file *outfile;         /* not owned */
    int state;                 /* 0 idle, 1 preparing, 2 signed, 3 failed */
    cu_key_info keyinfo;
    int certification;
    int preventchanges;
    int ltv;                   /* 1 none, 2 try, 3 full */
    int hash;                  /* 1 SHA-1 .. 4 SHA-512 */
    int conformance;           /* 0 acrobat, 1 extended */
    int sigtype;               /* 0 none, 1 cms, 2 cades */
    int rsaencoding;           /* 0 pkcs#1, 1 pss */
    char *password;            /* PKCS#12 password or PIN; never logged */
    int validate;              /* 0 none, 1 formal, 2 full */
    cu_di_digitalid digitalid;
    ds_sm_pkcs11_mod *pkcs11;  /* owned by the library object's lifetime */
    char *policy_oid;
    char *policy_notice;
    char *policy_uri;
    int commitmenttype;
    ds_sm_token_ctx *token;
    size_t cmssize;
    size_t computedsize;
    size_t timestampsize;
    X509 *signercert;
    EVP_PKEY *signerkey;
    X509_STORE *trusted;
    STACK_OF(X509) *untrusted;
    DIGSIG_REVOCATION_INFO_ARCHIVAL *ria; /* revocation archive, created on need */
    vkc_vtr *certrecords;      /* of ds_x509_ex_data pointers */
    X509_STORE_CTX_cert_crl_fn default_check_crl; /* the store's own certificate-against-CRL check */
    char *rootcertdir;
    char *rootcertfile;
    char *certfile;
    char *crldir;
    char *crlfile;
    int crlneeded;
    ds_ts_opts *ts_sig;
    ds_ts_opts *ts_doc;
    ds_ocsp_opts *ocsp_signer;
    ds_ocsp_opts *ocsp_chain;
    ds_crl_opts *crl_signer;
    ds_crl_opts *crl_chain;
    STACK_OF(X509) *chain;
    int dss;
    ds_dss_state dssstate;
    vkc_vtr *pending;          /* pending DSS objects */
    STACK_OF(OCSP_RESPONSE) *dococsp;
    ASN1_TIME *expiration;
    const char *useragent;     /* not owned */
    cu_cryptutl *cu;           /* not owned */
    int *curl_started;         /* the library object's libcurl flag (ntwk_start); not owned */
};

/* Registers the signature message table (11003-11307) in error slot 6. */
void ds_register_errtab(vkc_core *core);
/* Sets every field to its initial value and creates the stores; the
 * PKCS#11 module record is not touched. */
void ds_init_sigparms(vkc_core *core, sigparms *sp, cu_cryptutl *cu, const char *useragent);
/* Frees everything the record owns except the PKCS#11 module record. */
void ds_cleanup_sigparms(vkc_core *core, sigparms *sp);
/* Ends a signing session (token logout with the PKCS#11 engine). */
void ds_shutdown(vkc_core *core, sigparms *sp);
/* Per document: new empty DSS maps, an empty document OCSP list and no
 * pending DSS objects (out of memory raised); the clean-up frees the maps
 * and the list. */
void ds_doc_init_sigparms(vkc_core *core, sigparms *sp);
void ds_doc_cleanup_sigparms(sigparms *sp);

/* ---- signer preparation ---- */

/* Prepares the signer: trusted store, CRL and untrusted-certificate files
 * (unless validate is none), then the PKCS#12 file or the token.  1 on
 * success with the signer's common name and e-mail address in *cn and
 * *email (core memory or NULL, freed by the caller); 0 with the error
 * message set and both NULL. */
int ds_init(sigparms *sp, char **cn, char **email);
/* Earliest expiration of everything the signature relies on: keeps the
 * earlier of the stored and the offered time.  1, or 0 with the message
 * set. */
int ds_update_sigparm_expiration(vkc_core *core, sigparms *sp, const ASN1_TIME *t,
                                 const char *reason);
/* Offers the notAfter of every certificate of the stack (NULL: none). */
int ds_update_sigparm_expiration_from_chain(vkc_core *core, sigparms *sp, STACK_OF(X509) *chain);

/* ---- certificate chain, verification and revocation records ---- */

/* Record attached to every certificate the signature code handles (X509
 * ex-data); the records live in sp->certrecords. */
#define DS_X509_STATUS_NEW 0
#define DS_X509_STATUS_UNAVAILABLE 1 /* check started or failed softly */
#define DS_X509_STATUS_CRL_OK 2
#define DS_X509_STATUS_VALIDATED 3   /* OCSP good, or no check needed */
#define DS_X509_STATUS_REVOKED 4     /* revoked or status unknown */

#define DS_X509_FLAG_OCSP_NOCHECK 0x01
#define DS_X509_FLAG_BY_OCSP 0x02
#define DS_X509_FLAG_CRL_CRITICAL 0x04
#define DS_X509_FLAG_IN_CMS 0x10
#define DS_X509_FLAG_TRUSTED 0x20

typedef struct ds_x509_ex_data_s {
    int status;
    uint16_t flags;
} ds_x509_ex_data;

/* The certificate's record, or NULL. */
ds_x509_ex_data *ds_get_ex_data(X509 *cert);
int ds_assign_ex_data(sigparms *sp, X509 *cert);
int ds_add_to_untrusted_pool(sigparms *sp, X509 *cert);
int ds_merge_untrusted_pool(vkc_core *core, sigparms *sp, STACK_OF(X509) *certs);
int ds_create_ria_object(sigparms *sp);
/* Walks the chain of the context's certificate, gathering revocation data;
 * other is 0 for the signer certificate, 1 for responder, CRL-issuer and
 * time-stamp-authority certificates. */
int ds_add_chain_revoc_check(vkc_core *core, sigparms *sp, X509_STORE_CTX *ctx, int other);
int ds_check_time_validity(sigparms *sp, X509 *cert, int *errnum);
int ds_verify_cert(sigparms *sp, X509_STORE_CTX *ctx);
/* Verification callback of the trusted store (OpenSSL's convention). */
int ds_signer_verify_cb(int ok, X509_STORE_CTX *ctx);
/* Called by the glue's lookups for every certificate loaded into the
 * trusted store; never raises (OpenSSL is on the stack): a failure is
 * recorded in the message and returns 0. */
int ds_x509_trusted_cb(X509_STORE *store, X509 *cert);
X509 *digsig_find_issuer_in_untrusted(sigparms *sp, X509_STORE_CTX *ctx, X509 *cert);
/* Signer verification of the sizing step: installs the verification
 * callback (validate not none), walks the signer's chain with revocation
 * checks, verifies it with the "pdfsign" purpose and the archived CRLs and
 * offers the verified chain to the expiration tracking.  1, or 0 with the
 * message set. */
int ds_verify_signer(vkc_core *core, sigparms *sp);
/* Sets a URI GeneralName beginning "http:" or "https:" as the transport's
 * URL: 1; any other name: 0 (logged). */
int ds_set_transport_from_general_name(vkc_core *core, sigparms *sp, ntwk_transport *t, GENERAL_NAME *name);

/* Token set-up of the signer preparation (PKCS#11 unit): 1, or 0 with the
 * message set; the two strings as for ds_init. */
int ds_sm_init(sigparms *sp, char **cn, char **email);
/* Called by the signer preparation, provided by the CMS code: the key
 * check (11009, 11014-11017) and the signer verification with the size
 * estimate; 1, or 0 with the message set. */
int ds_get_keytype(vkc_core *core, sigparms *sp, cu_key_info *ki);
int ds_make_cms(sigparms *sp);

/* ===================================================================== */
/* CMS and CAdES signature creation (ds_digsig.cpp)                      */
/* ===================================================================== */

/* Handed from the writer's signing section to the signature and
 * document-time-stamp callbacks; all positions are offsets in the output
 * file.  Range 1 is [0, range1_end), range 2 [range2_start, file_end). */
typedef struct ds_sig_content_params_s {
    uint64_t reserved;     /* bytes of DER data the /Contents placeholder holds */
    uint64_t range1_end;   /* the "<" that opens /Contents */
    uint64_t range2_start; /* just after the closing ">" */
    uint64_t lastnum_pos;  /* the blanks reserved for the last /ByteRange number */
    uint64_t file_end;
} ds_sig_content_params;

/* A signing callback: writes the signature (or time-stamp token) into the
 * placeholder of the output file sp->outfile; 1, or 0 with the message set. */
typedef int (*ds_sign_cb)(vkc_core *core, sigparms *sp, ds_sig_content_params *params);

/* Sets the reserved size and the four offsets to 0. */
static inline void ds_init_sig_content_params(ds_sig_content_params *params, size_t reserved)
{
    params->reserved = reserved;
    params->range1_end = 0;
    params->range2_start = 0;
    params->lastnum_pos = 0;
    params->file_end = 0;
}

/* A digest request: a description of the data, the function that digests
 * it into out, and the digest to use. */
typedef struct ds_digest_rec_s ds_digest_rec;
typedef void (*ds_digest_fn)(vkc_core *core, ds_digest_rec *rec);
struct ds_digest_rec_s {
    const void *data; /* for a memory range: points to a ds_digest_range */
    ds_digest_fn fn;
    const EVP_MD *md;
    unsigned char out[64];
    unsigned int outlen;
};
typedef struct ds_digest_range_s {
    const unsigned char *start;
    size_t length;
} ds_digest_range;

/* The writer's signing callbacks: 1 when the contents were written, 0 with
 * the error message set.  Errors that no catcher may swallow propagate. */
int ds_do_digsig(vkc_core *core, sigparms *sp, ds_sig_content_params *params);
int ds_do_docts(vkc_core *core, sigparms *sp, ds_sig_content_params *params);
/* The unsigned CMS object with its one signer and the signed attributes
 * that do not depend on the document; NULL with the message set. */
CMS_ContentInfo *ds_create_cms(vkc_core *core, sigparms *sp);
/* Writes data as lowercase hexadecimal into the placeholder; raises 11010
 * when it does not fit, and seek and write errors. */
void ds_write_sig_contents(vkc_core *core, sigparms *sp, const unsigned char *data, size_t length,
                           const ds_sig_content_params *params);
/* Feeds [start, end) of the output file into the digest; seek, read and
 * digest failures raise. */
void ds_digest_file_range(vkc_core *core, sigparms *sp, EVP_MD_CTX *ctx, uint64_t start, uint64_t end);
/* Bytes to reserve for a signature. */
size_t ds_get_cms_contents_size(sigparms *sp);
/* Sets sp->hash from the signer key. */
void ds_choose_hash(vkc_core *core, sigparms *sp);
void ds_log_signature_params(vkc_core *core, sigparms *sp);
void ds_log_variable_cms_part(vkc_core *core, const char *name, size_t length);
void ds_log_hash(vkc_core *core, const char *name, const ds_digest_rec *rec);
void ds_create_digest(vkc_core *core, ds_digest_rec *rec);
void ds_digest_do_byte_range(vkc_core *core, const unsigned char *data, size_t length,
                             ds_digest_rec *rec);
void digsig_digest_byte_range(vkc_core *core, ds_digest_rec *rec);
void ds_byte_range_log_sha1(vkc_core *core, const char *name, const unsigned char *data,
                            size_t length);
/* Whether the CMS object carries the certificate: the signer certificate,
 * and without dss its issuers from the chain. */
int ds_cms_holds_cert(sigparms *sp, X509 *cert);
/* The CRLs and OCSP responses of the revocation archive (NULL when none). */
void ds_ria_get0_stacks(sigparms *sp, STACK_OF(X509_CRL) **crls, STACK_OF(OCSP_RESPONSE) **ocsps);

/* ===================================================================== */
/* Document security store, operations (ds_dss.cpp)                     */
/* ===================================================================== */

typedef struct vkc_output_s vkc_output;

/* Object numbers -1, three new empty maps. */
void ds_dss_init(vkc_core *core, ds_dss_state *state);
/* Deletes the maps; boot only forgets them. */
void ds_dss_cleanup(ds_dss_state *state);
void ds_dss_boot(ds_dss_state *state);
/* The vector of ds_pending_obj (its release frees the DER bytes). */
vkc_vtr *ds_dss_vtr_pending_obj_new(vkc_core *core);
/* Collects the certificates, CRLs and OCSP responses of the current
 * signature that the document does not hold yet: 1, or 0 with the message
 * set. */
int ds_dss_collect_objs(vkc_core *core, sigparms *sp, vkc_output *out);
/* Writes the pending objects as streams and empties the vector. */
void ds_dss_write_pending_objs(vkc_core *core, sigparms *sp, vkc_output *out);
/* name [n g R ...] in ascending object-number order. */
void ds_dss_write_array(vkc_core *core, vkc_output *out, const char *name, vkc_ds_dss_obj_map *map);

/* ===================================================================== */
/* Time stamps (ds_ts.cpp)                                               */
/* ===================================================================== */

/* Digest function for data = an ASN1_OCTET_STRING (its content octets);
 * outlen 0 on failure. */
void ds_digest_octet_string(vkc_core *core, ds_digest_rec *rec);
/* The request and response exchange with the time-stamp authority of the
 * block: digests through rec, posts the request, checks status, imprint,
 * nonce and (unless sp->validate is none) the token's signature, version
 * and policy.  1 with the token's DER (OpenSSL memory, the caller frees it
 * with OPENSSL_free) in *token, or 0 with the message set. */
int digsig_ts_get_token_der(vkc_core *core, sigparms *sp, ds_digest_rec *rec,
                            ds_ts_opts *block, unsigned char **token, size_t *length);
/* Adds a signature time stamp from the signature-time-stamp block to the
 * first signer information of a finished CMS SignedData; 1, or 0 with the
 * message set. */
int ds_ts_add_sigts(vkc_core *core, sigparms *sp, CMS_ContentInfo *cms);
/* Gets a document time stamp from the document-time-stamp block over the
 * byte ranges of the output file and writes its token into the contents
 * placeholder; 1, or 0 with the message set (errors that no catcher may
 * swallow are raised). */
int ds_ts_docts(vkc_core *core, sigparms *sp, ds_sig_content_params *params);

#endif
