/* A small Cryptoki module for the token tests: one token (slot 7, with an
 * empty slot 3 in front, or as 33 slots 100 to 132, when asked) holding a certificate, optionally its
 * issuer, and one or two private keys, all read at C_Initialize from files
 * named by the environment (ZT_MOCK_CERT, ZT_MOCK_CA: DER; ZT_MOCK_KEY:
 * PEM).  ZT_MOCK_MODE selects faults and variants: loginfail, twokeys,
 * nosign, twoslots, manyslots, rawserial (serial number without its DER tag and
 * length), nokeysubject (keys without CKA_SUBJECT), oddsig (an ECDSA
 * value one byte short).  The PIN is "1234".  Signs with OpenSSL (CKM_RSA_PKCS,
 * CKM_ECDSA as r||s) and counts calls in zt_mock_stats.  Written in C so
 * that dlclose really unloads it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ds_cryptoki.h"

/* Call counters read by the tests through dlsym. */
struct zt_mock_stats_s {
    /* Initialize and finalize count only calls that pass their state check. Login and sign count
       before their other checks, so refused logins and length-only sign calls count too.
       C_Initialize and C_Finalize never reset these counters, so they add up over every cycle
       while the module stays loaded. */
    int initialize, finalize, login, logout, open, close, sign;
};
/* Default visibility keeps the symbol exported, so the tests can reach it with dlsym even when the
   rest of the module is hidden. */
__attribute__((visibility("default"))) struct zt_mock_stats_s zt_mock_stats;

#define MAX_ATTRS 12
/* Four objects are enough for everything C_Initialize can create: the certificate, its issuer, and
   two keys in twokeys mode. */
#define MAX_OBJS 4

typedef struct {
    CK_ATTRIBUTE_TYPE type;
    unsigned char *data;
    CK_ULONG len;
} attr;

/* The handle is the object's position in objs plus one; n counts the used entries of a. */
typedef struct {
    CK_OBJECT_HANDLE handle;
    attr a[MAX_ATTRS];
    int n;
} object;

static int initialised, twoslots, manyslots, loginfail, twokeys, nosign, rawserial, nokeysubject, oddsig;
static object objs[MAX_OBJS];
static int nobjs;
/* A single private key signs for every key object. If it is NULL, C_Sign fails with
   CKR_OPERATION_NOT_INITIALIZED even after C_SignInit succeeded. */
static EVP_PKEY *pkey;
/* Logins and open sessions per slot; a session handle carries its slot
 * in the low byte. */
static int loggedin[256], open_sessions[256];
/* C_Initialize does not reset this counter, so session handles stay distinct across
   re-initialisation, and it starts at 1 so no handle is zero. */
static CK_SESSION_HANDLE next_session = 1;
/* Example: the first session on slot 7 gets (1 << 8) | 7 = 263, and 263 & 0xff gives 7 back. Slots
   100 to 132 also fit in the byte, which matches the 256-entry per-slot arrays. */
#define SLOT_OF(session) ((session) & 0xff)

/* A non-zero needtoken asks for a slot that holds the token. Slot 3 is therefore valid for
   C_GetSlotInfo but refused by C_OpenSession and C_GetTokenInfo. In manyslots mode slot 7 is
   invalid. */
static int valid_slot(CK_SLOT_ID slot, int needtoken)
{
    if (slot == 7 && !manyslots) return 1;
    if (slot == 3 && twoslots) return !needtoken;
    return manyslots && slot >= 100 && slot <= 132;
}
/* search and operation state (one at a time is enough for the tests) */
static CK_ATTRIBUTE search[8];
/* Template values are copied here, so the caller's buffers need not outlive C_FindObjectsInit;
   each value may be at most 512 bytes. */
static unsigned char searchdata[8][512];
static CK_ULONG nsearch;
/* searchpos is the index in objs where the next C_FindObjects call resumes. */
static int searching, searchpos;
static CK_MECHANISM_TYPE signmech;
static int signing;
static CK_RSA_PKCS_PSS_PARAMS pss;
/* One digest context is shared by all sessions. C_DigestInit creates it, and C_DigestFinal or
   C_Finalize frees it; NULL means no digest is in progress. */
static EVP_MD_CTX *digest;

/* The object owns the copy, and free_objects releases it. The spare byte means an empty value
   still gets a buffer. */
static void add_attr(object *o, CK_ATTRIBUTE_TYPE type, const void *data, CK_ULONG len)
{
    attr *a = &o->a[o->n++];
    a->type = type;
    a->data = malloc(len + 1);
    memcpy(a->data, data, len);
    a->len = len;
}

/* The CK_ULONG is stored with its native width and byte order, which is how C_GetAttributeValue
   callers read it back. */
static void add_ulong(object *o, CK_ATTRIBUTE_TYPE type, CK_ULONG v) { add_attr(o, type, &v, sizeof v); }
/* Booleans are stored as one byte; matches() and m_SignInit test it as data[0]. */
static void add_bool(object *o, CK_ATTRIBUTE_TYPE type, CK_BBOOL v) { add_attr(o, type, &v, 1); }

/* Returns the whole file in a malloc'd buffer that the caller frees. It returns NULL for a NULL
   path or a file that cannot be opened. A short read sets *len to 0 but still returns the buffer. */
static unsigned char *read_file(const char *path, long *len)
{
    FILE *f = path != NULL ? fopen(path, "rb") : NULL;
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    *len = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char *buf = malloc((size_t)*len + 1);
    if (fread(buf, 1, (size_t)*len, f) != (size_t)*len) *len = 0;
    fclose(f);
    return buf;
}

/* Stores the DER encoding of the name, the form in which CKA_SUBJECT and CKA_ISSUER are compared
   byte for byte. */
static void add_name(object *o, CK_ATTRIBUTE_TYPE type, X509_NAME *name)
{
    unsigned char *der = NULL;
    int n = i2d_X509_NAME(name, &der);
    add_attr(o, type, der, (CK_ULONG)n);
    OPENSSL_free(der);
}

/* A certificate object; the cert is returned for the key objects. */
static X509 *add_cert(const char *path, const char *label, unsigned char id)
{
    long len = 0;
    /* An unset environment variable arrives here as a NULL path, so no object is added and NULL is
       returned. */
    unsigned char *der = read_file(path, &len);
    if (der == NULL) return NULL;
    const unsigned char *p = der;
    /* d2i_X509 advances p rather than der, so der still holds the full encoding for CKA_VALUE
       below. */
    X509 *cert = d2i_X509(NULL, &p, len);
    if (cert == NULL) {
        free(der);
        return NULL;
    }
    object *o = &objs[nobjs];
    /* Handles follow creation order from 1. Without ZT_MOCK_CA, the certificate is 1 and the key 2
       (a second key is 3). With it, the issuer is 2 and the keys are 3 and 4. */
    o->handle = (CK_OBJECT_HANDLE)(nobjs + 1);
    nobjs++;
    add_ulong(o, CKA_CLASS, CKO_CERTIFICATE);
    add_ulong(o, CKA_CERTIFICATE_TYPE, CKC_X_509);
    add_bool(o, CKA_TOKEN, CK_TRUE);
    add_attr(o, CKA_LABEL, label, strlen(label));
    add_attr(o, CKA_ID, &id, 1);
    add_name(o, CKA_SUBJECT, X509_get_subject_name(cert));
    add_name(o, CKA_ISSUER, X509_get_issuer_name(cert));
    unsigned char *serial = NULL;
    int sn = i2d_ASN1_INTEGER(X509_get_serialNumber(cert), &serial);
    /* i2d_ASN1_INTEGER yields tag, length and content. For example, serial 0x1234 encodes as 02 02
       12 34, and rawserial stores only 12 34. */
    if (rawserial) add_attr(o, CKA_SERIAL_NUMBER, serial + 2, (CK_ULONG)sn - 2);
    else add_attr(o, CKA_SERIAL_NUMBER, serial, (CK_ULONG)sn);
    OPENSSL_free(serial);
    add_attr(o, CKA_VALUE, der, (CK_ULONG)len);
    free(der);
    return cert;
}

/* Key objects hold no key material, only attributes. Their subject comes from the token
   certificate so that a search by CKA_SUBJECT pairs them with it. */
static void add_key(X509 *cert, const char *label, CK_BBOOL sign)
{
    object *o = &objs[nobjs];
    o->handle = (CK_OBJECT_HANDLE)(nobjs + 1);
    nobjs++;
    /* CKA_ID 1 equals the token certificate's id. In twokeys mode both keys share id, label and
       subject, so one template finds both. */
    unsigned char id = 1;
    add_ulong(o, CKA_CLASS, CKO_PRIVATE_KEY);
    add_bool(o, CKA_TOKEN, CK_TRUE);
    add_bool(o, CKA_PRIVATE, CK_TRUE);
    add_attr(o, CKA_LABEL, label, strlen(label));
    add_attr(o, CKA_ID, &id, 1);
    if (!nokeysubject) add_name(o, CKA_SUBJECT, X509_get_subject_name(cert));
    add_bool(o, CKA_SIGN, sign);
}

static void free_objects(void)
{
    for (int i = 0; i < nobjs; i++)
        for (int k = 0; k < objs[i].n; k++) free(objs[i].a[k].data);
    /* The memset also zeroes each object's n and handle, so the next C_Initialize fills objs from
       the start. */
    memset(objs, 0, sizeof objs);
    nobjs = 0;
    EVP_PKEY_free(pkey);
    pkey = NULL;
}

static const attr *find_attr(const object *o, CK_ATTRIBUTE_TYPE type)
{
    for (int k = 0; k < o->n; k++)
        if (o->a[k].type == type) return &o->a[k];
    return NULL;
}

static object *find_object(CK_OBJECT_HANDLE h)
{
    for (int i = 0; i < nobjs; i++)
        if (objs[i].handle == h) return &objs[i];
    return NULL;
}

/* ---- general ---- */

static CK_RV m_Initialize(CK_VOID_PTR args)
{
    (void)args;
    /* A second C_Initialize without C_Finalize is refused and leaves all loaded objects as they
       are. */
    if (initialised) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    zt_mock_stats.initialize++;
    const char *mode = getenv("ZT_MOCK_MODE");
    if (mode == NULL) mode = "";
    /* strstr lets one ZT_MOCK_MODE value combine several modes, for example "twokeys,rawserial". */
    twoslots = strstr(mode, "twoslots") != NULL;
    manyslots = strstr(mode, "manyslots") != NULL;
    loginfail = strstr(mode, "loginfail") != NULL;
    twokeys = strstr(mode, "twokeys") != NULL;
    nosign = strstr(mode, "nosign") != NULL;
    rawserial = strstr(mode, "rawserial") != NULL;
    nokeysubject = strstr(mode, "nokeysubject") != NULL;
    oddsig = strstr(mode, "oddsig") != NULL;
    /* The mode flags must be set before this call, since add_cert reads rawserial and add_key
       reads nokeysubject. */
    X509 *cert = add_cert(getenv("ZT_MOCK_CERT"), "mock", 1);
    X509 *ca = add_cert(getenv("ZT_MOCK_CA"), "mockca", 2);
    /* Keys are created only when the token certificate loaded; an issuer certificate on its own
       yields a token with a single object. */
    if (cert != NULL) {
        add_key(cert, "mock", nosign ? CK_FALSE : CK_TRUE);
        if (twokeys) add_key(cert, "mock", CK_TRUE);
    }
    X509_free(cert);
    X509_free(ca);
    const char *keypath = getenv("ZT_MOCK_KEY");
    FILE *f = keypath != NULL ? fopen(keypath, "r") : NULL;
    if (f != NULL) {
        /* An unreadable or non-key PEM file leaves pkey NULL, and C_Initialize still returns
           CKR_OK. */
        pkey = PEM_read_PrivateKey(f, NULL, NULL, NULL);
        fclose(f);
    }
    initialised = 1;
    /* After every C_Initialize, each slot starts logged out and with no open sessions. */
    memset(loggedin, 0, sizeof loggedin);
    memset(open_sessions, 0, sizeof open_sessions);
    return CKR_OK;
}

static CK_RV m_Finalize(CK_VOID_PTR reserved)
{
    (void)reserved;
    if (!initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    zt_mock_stats.finalize++;
    /* C_Finalize drops every object and the key, so the next C_Initialize reads the environment
       and files again. */
    free_objects();
    EVP_MD_CTX_free(digest);
    digest = NULL;
    initialised = 0;
    return CKR_OK;
}

/* Cryptoki text fields are blank-padded and not NUL-terminated; text longer than n is cut to n
   bytes. */
static void pad(CK_UTF8CHAR *dst, size_t n, const char *text)
{
    memset(dst, ' ', n);
    memcpy(dst, text, strlen(text) < n ? strlen(text) : n);
}

static CK_RV m_GetInfo(CK_INFO *info)
{
    memset(info, 0, sizeof *info);
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 40;
    pad(info->manufacturerID, 32, "zt");
    pad(info->libraryDescription, 32, "mock module");
    return CKR_OK;
}

/* A NULL list asks only for the count. A buffer that is too small returns CKR_BUFFER_TOO_SMALL and
   leaves *count unchanged. */
static CK_RV m_GetSlotList(CK_BBOOL present, CK_SLOT_ID *list, CK_ULONG *count)
{
    CK_ULONG n = 0;
    CK_SLOT_ID out[33];
    if (manyslots) {
        for (CK_SLOT_ID id = 100; id <= 132; id++) out[n++] = id;
    } else {
        /* With present set to CK_TRUE, the empty slot 3 is hidden and only slot 7 is listed. */
        if (twoslots && !present) out[n++] = 3;
        out[n++] = 7;
    }
    if (list != NULL) {
        if (*count < n) return CKR_BUFFER_TOO_SMALL;
        memcpy(list, out, n * sizeof *out);
    }
    *count = n;
    return CKR_OK;
}

static CK_RV m_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO *info)
{
    if (!valid_slot(slot, 0)) return CKR_SLOT_ID_INVALID;
    memset(info, 0, sizeof *info);
    pad(info->slotDescription, 64, "mock slot");
    pad(info->manufacturerID, 32, "zt");
    info->flags = valid_slot(slot, 1) ? CKF_TOKEN_PRESENT : 0;
    return CKR_OK;
}

static CK_RV m_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info)
{
    if (!valid_slot(slot, 1)) return CKR_SLOT_ID_INVALID;
    memset(info, 0, sizeof *info);
    pad(info->label, 32, "mock token");
    return CKR_OK;
}

static CK_RV m_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE *list, CK_ULONG *count)
{
    /* Every slot reports the same five mechanisms. */
    static const CK_MECHANISM_TYPE m[] = {CKM_RSA_PKCS, CKM_ECDSA, CKM_SHA256, 0x80001234UL, 0x7777UL};
    (void)slot;
    if (list != NULL) memcpy(list, m, sizeof m);
    *count = 5;
    return CKR_OK;
}

static CK_RV m_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                           CK_SESSION_HANDLE *session)
{
    (void)flags;
    (void)app;
    (void)notify;
    if (!valid_slot(slot, 1)) return CKR_SLOT_ID_INVALID;
    zt_mock_stats.open++;
    /* Sessions are counted per slot so that C_CloseSession can tell when the last session of a
       slot closes. */
    open_sessions[slot]++;
    *session = (next_session++ << 8) | slot;
    return CKR_OK;
}

static CK_RV m_CloseSession(CK_SESSION_HANDLE session)
{
    zt_mock_stats.close++;
    /* closing the last session of a slot ends its login */
    if (--open_sessions[SLOT_OF(session)] == 0) loggedin[SLOT_OF(session)] = 0;
    return CKR_OK;
}

static CK_RV m_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO *info)
{
    info->slotID = SLOT_OF(session);
    /* The state comes from the slot's login, so every session on that slot reports the same state. */
    info->state = loggedin[SLOT_OF(session)] ? 3 : 2;
    info->flags = CKF_SERIAL_SESSION;
    info->ulDeviceError = 0;
    return CKR_OK;
}

static CK_RV m_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG len)
{
    (void)user;
    zt_mock_stats.login++;
    /* Login is kept per slot, so a second C_Login from any session of the same slot is refused. */
    if (loggedin[SLOT_OF(session)]) return CKR_USER_ALREADY_LOGGED_IN;
    /* The length is checked first, so memcmp never reads past a shorter PIN. loginfail rejects
       even the correct PIN. */
    if (loginfail || len != 4 || memcmp(pin, "1234", 4) != 0) return CKR_PIN_INCORRECT;
    loggedin[SLOT_OF(session)] = 1;
    return CKR_OK;
}

static CK_RV m_Logout(CK_SESSION_HANDLE session)
{
    zt_mock_stats.logout++;
    /* Logging out leaves the slot's sessions open. */
    if (!loggedin[SLOT_OF(session)]) return CKR_USER_NOT_LOGGED_IN;
    loggedin[SLOT_OF(session)] = 0;
    return CKR_OK;
}

static CK_RV m_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, CK_ATTRIBUTE *t, CK_ULONG n)
{
    (void)session;
    object *o = find_object(h);
    if (o == NULL) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = CKR_OK;
    /* A NULL pValue asks only for the length. Every entry is processed even after an error, and rv
       keeps the last error set; a missing attribute followed by a short buffer returns
       CKR_BUFFER_TOO_SMALL. */
    for (CK_ULONG i = 0; i < n; i++) {
        const attr *a = find_attr(o, t[i].type);
        if (a == NULL) {
            t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (t[i].pValue == NULL) {
            t[i].ulValueLen = a->len;
        } else if (t[i].ulValueLen < a->len) {
            t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            memcpy(t[i].pValue, a->data, a->len);
            t[i].ulValueLen = a->len;
        }
    }
    return rv;
}

static CK_RV m_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE *t, CK_ULONG n)
{
    (void)session;
    /* The limit of 8 is the capacity of search and searchdata. */
    if (n > 8) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < n; i++) {
        if (t[i].ulValueLen > sizeof searchdata[i]) return CKR_ARGUMENTS_BAD;
        memcpy(searchdata[i], t[i].pValue, t[i].ulValueLen);
        search[i] = t[i];
        search[i].pValue = searchdata[i];
    }
    /* A new C_FindObjectsInit replaces any earlier template and restarts the search at the first
       object. */
    nsearch = n;
    searching = 1;
    searchpos = 0;
    return CKR_OK;
}

static int matches(const object *o, CK_SESSION_HANDLE session)
{
    /* private objects are found only after the login */
    const attr *priv = find_attr(o, CKA_PRIVATE);
    if (priv != NULL && priv->data[0] && !loggedin[SLOT_OF(session)]) return 0;
    /* Every template attribute must be present with the same length and bytes. An empty template
       matches every visible object. */
    for (CK_ULONG i = 0; i < nsearch; i++) {
        const attr *a = find_attr(o, search[i].type);
        if (a == NULL || a->len != search[i].ulValueLen || memcmp(a->data, search[i].pValue, a->len) != 0)
            return 0;
    }
    return 1;
}

static CK_RV m_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *out, CK_ULONG max, CK_ULONG *count)
{
    if (!searching) return CKR_OPERATION_NOT_INITIALIZED;
    *count = 0;
    /* Stops once max handles are filled, and the next call continues from searchpos. A returned
       count of 0 means the search is exhausted. */
    while (searchpos < nobjs && *count < max) {
        const object *o = &objs[searchpos++];
        if (matches(o, session)) out[(*count)++] = o->handle;
    }
    return CKR_OK;
}

static CK_RV m_FindObjectsFinal(CK_SESSION_HANDLE session)
{
    (void)session;
    searching = 0;
    return CKR_OK;
}

static CK_RV m_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM *mech)
{
    (void)session;
    const EVP_MD *md = mech->mechanism == CKM_SHA256 ? EVP_sha256() : mech->mechanism == CKM_SHA_1 ? EVP_sha1() : NULL;
    if (md == NULL) return CKR_MECHANISM_INVALID;
    /* The context is reused, so calling C_DigestInit during a digest restarts it. */
    if (digest == NULL) digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest, md, NULL);
    return CKR_OK;
}

static CK_RV m_DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE *part, CK_ULONG len)
{
    (void)session;
    if (digest == NULL) return CKR_OPERATION_NOT_INITIALIZED;
    EVP_DigestUpdate(digest, part, len);
    return CKR_OK;
}

static CK_RV m_DigestFinal(CK_SESSION_HANDLE session, CK_BYTE *out, CK_ULONG *len)
{
    (void)session;
    if (digest == NULL) return CKR_OPERATION_NOT_INITIALIZED;
    unsigned int n = 0;
    EVP_DigestFinal_ex(digest, out, &n);
    *len = n;
    /* The context is freed after each final, so a C_DigestUpdate without a new C_DigestInit gets
       CKR_OPERATION_NOT_INITIALIZED. */
    EVP_MD_CTX_free(digest);
    digest = NULL;
    return CKR_OK;
}

static CK_RV m_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM *mech, CK_OBJECT_HANDLE key)
{
    /* The checks run in this order: handle, then login, then CKA_SIGN. A certificate handle passes
       the first check but fails the last, because it has no CKA_SIGN. */
    object *o = find_object(key);
    if (o == NULL) return CKR_KEY_HANDLE_INVALID;
    if (!loggedin[SLOT_OF(session)]) return CKR_USER_NOT_LOGGED_IN;
    const attr *s = find_attr(o, CKA_SIGN);
    if (s == NULL || !s->data[0]) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    /* Only the mechanism type is stored here; m_Sign checks whether it fits the type of pkey. */
    signmech = mech->mechanism;
    if (signmech == CKM_RSA_PKCS_PSS) memcpy(&pss, mech->pParameter, sizeof pss);
    signing = 1;
    return CKR_OK;
}

/* r||s with each half as long as the group order. */
static CK_RV ecdsa(const CK_BYTE *data, CK_ULONG len, CK_BYTE *sig, CK_ULONG *siglen)
{
    const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(pkey);
    /* Example: a P-256 order has 256 bits, so half is (256 + 7) / 8 = 32 and the signature is 64
       bytes, or 63 with oddsig. P-521 gives 66, the largest half that rs holds. */
    int half = (EC_GROUP_order_bits(EC_KEY_get0_group(ec)) + 7) / 8;
    if (sig == NULL) {
        *siglen = (CK_ULONG)(2 * half - oddsig);
        return CKR_OK;
    }
    /* A half above 66 is refused so that r and s fit the fixed rs buffer. */
    if (*siglen < (CK_ULONG)(2 * half - oddsig) || half > 66) return CKR_BUFFER_TOO_SMALL;
    /* data is signed as given, as an already hashed value. */
    ECDSA_SIG *es = ECDSA_do_sign(data, (int)len, (EC_KEY *)ec);
    if (es == NULL) return CKR_FUNCTION_FAILED;
    unsigned char rs[2 * 66];
    /* BN_bn2binpad left-pads with zeros, so r and s each fill exactly half bytes. */
    BN_bn2binpad(ECDSA_SIG_get0_r(es), rs, half);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), rs + half, half);
    /* With oddsig, the last byte of s is left out of the copy. */
    memcpy(sig, rs, (size_t)(2 * half - oddsig));
    ECDSA_SIG_free(es);
    *siglen = (CK_ULONG)(2 * half - oddsig);
    return CKR_OK;
}

static CK_RV m_Sign(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG len, CK_BYTE *sig, CK_ULONG *siglen)
{
    (void)session;
    if (!signing || pkey == NULL) return CKR_OPERATION_NOT_INITIALIZED;
    zt_mock_stats.sign++;
    CK_RV rv = CKR_MECHANISM_INVALID;
    /* The mechanism must match the type of pkey; any other pairing, including a mismatched one,
       returns CKR_MECHANISM_INVALID. For RSA, EVP_PKEY_get_size gives the modulus length, for
       example 256 bytes for a 2048-bit key. */
    if (signmech == CKM_ECDSA && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC) {
        rv = ecdsa(data, len, sig, siglen);
    } else if (signmech == CKM_RSA_PKCS && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) {
        CK_ULONG size = (CK_ULONG)EVP_PKEY_get_size(pkey);
        if (sig == NULL) {
            *siglen = size;
            return CKR_OK;
        }
        if (*siglen < size) return CKR_BUFFER_TOO_SMALL;
        /* PKCS#1 type 1 padding is applied to data exactly as passed, so the caller supplies any
           DigestInfo. */
        int n = RSA_private_encrypt((int)len, data, sig, (RSA *)EVP_PKEY_get0_RSA(pkey), RSA_PKCS1_PADDING);
        rv = n > 0 ? CKR_OK : CKR_FUNCTION_FAILED;
        *siglen = n > 0 ? (CK_ULONG)n : 0;
    }
    /* A NULL sig leaves the operation open, so the caller can ask for the length and then sign. */
    if (sig != NULL) signing = 0;
    return rv;
}

static CK_RV m_GetFunctionList(CK_FUNCTION_LIST **list);

/* Being static, the table is zero-initialised, so every entry that m_GetFunctionList does not set
   stays NULL. */
static CK_FUNCTION_LIST functions;

/* This is the module's exported Cryptoki entry point; all other functions are reached through the
   returned table. */
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list)
{
    return m_GetFunctionList(list);
}

static CK_RV m_GetFunctionList(CK_FUNCTION_LIST **list)
{
    /* The table is refilled on every call, and each caller gets a pointer to the same table. */
    functions.version.major = 2;
    functions.version.minor = 40;
    functions.C_Initialize = m_Initialize;
    functions.C_Finalize = m_Finalize;
    functions.C_GetInfo = m_GetInfo;
    functions.C_GetFunctionList = C_GetFunctionList;
    functions.C_GetSlotList = m_GetSlotList;
    functions.C_GetSlotInfo = m_GetSlotInfo;
    functions.C_GetTokenInfo = m_GetTokenInfo;
    functions.C_GetMechanismList = m_GetMechanismList;
    functions.C_OpenSession = m_OpenSession;
    functions.C_CloseSession = m_CloseSession;
    functions.C_GetSessionInfo = m_GetSessionInfo;
    functions.C_Login = m_Login;
    functions.C_Logout = m_Logout;
    functions.C_GetAttributeValue = m_GetAttributeValue;
    functions.C_FindObjectsInit = m_FindObjectsInit;
    functions.C_FindObjects = m_FindObjects;
    functions.C_FindObjectsFinal = m_FindObjectsFinal;
    functions.C_DigestInit = m_DigestInit;
    functions.C_DigestUpdate = m_DigestUpdate;
    functions.C_DigestFinal = m_DigestFinal;
    functions.C_SignInit = m_SignInit;
    functions.C_Sign = m_Sign;
    *list = &functions;
    return CKR_OK;
}
