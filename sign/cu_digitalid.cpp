/* Digital IDs: the selector of a key and certificate (a PKCS#12 file, or an
 * object on a PKCS#11 token) read from the option list "digitalid" into a
 * cu_di_digitalid record, and the DER form of a /type=value subject text.
 * Owns the record's contents and the list's option table.  Calls the core's
 * option lists and OpenSSL's name and integer conversions. */
#include <string.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "cu_digitalid"

extern const vkc_optdef cu_di_options[];
const vkc_optdef cu_di_options[] = {
    {"filename", VKC_OT_STRING, VKC_OPT_REQUIRED, 1, 1, 1.0, 1024.0, NULL},
    {"label", VKC_OT_STRING, 0, 1, 1, 1.0, 65535.0, NULL},
    {"subject", VKC_OT_STRING, 0, 1, 1, 1.0, 65535.0, NULL},
    {"issuer", VKC_OT_STRING, 0, 1, 1, 1.0, 65535.0, NULL},
    {"serial", VKC_OT_STRING, 0, 1, 1, 1.0, 65535.0, NULL},
    {"slotid", VKC_OT_INTEGER, 0, 1, 1, 0.0, 2147483647.0, NULL},
    {"externalhash", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"threadsafe", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"sticky", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"signercert", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"id", VKC_OT_STRING, 0, 1, 1, 1.0, 65535.0, NULL},
    {"readonlysession", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"initmode", VKC_OT_INTEGER, 0, 1, 1, 1.0, 4.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

/* Options that only select objects on a token. */
static const char *const pkcs11_only[] = {"label", "subject", "issuer", "serial", "slotid",
                                          "signercert", "id", "readonlysession", "initmode"};

/* Options that select the certificate and so cannot go with a certificate
 * file of its own. */
static const char *const signercert_conflicts[] = {"subject", "issuer", "serial"};

#define DN_ERRTEXT_MAX 200

void cu_di_digitalid_init(cu_di_digitalid *di)
{
    memset(di, 0, sizeof *di);
    di->engine = CU_DI_ENGINE_BUILTIN;
    di->slotid = -1;
    di->readonlysession = 1;
    di->initmode = 3;
}

void cu_di_digitalid_cleanup(vkc_core *core, cu_di_digitalid *di)
{
    vkc_free(core, di->filename);
    vkc_free(core, di->subject);
    vkc_free(core, di->label);
    vkc_free(core, di->issuer);
    vkc_free(core, di->serial);
    vkc_free(core, di->signercert);
    vkc_free(core, di->keyid);
    int engine = di->engine;
    cu_di_digitalid_init(di);
    di->engine = engine;
}

/* ---- subject names ---- */

/* Reads one type or value of /type=value/... into out (unescaped); stops at
 * the stop byte or a slash (values) or the end.  Returns the position after
 * it, or NULL with the error text in err. */
static const char *dn_token(const char *p, char stop, char *out,
                            size_t *outlen, char *err, size_t errsize, int element, int istype)
{
    size_t n = 0;
    for (;;) {
        char c = *p;
        if (c == 0) {
            if (istype) {
                snprintf(err, errsize,
                         "end of string encountered while processing type of subject name element #%d",
                         element);
                return NULL;
            }
            break;
        }
        if (c == stop) break;
        if (c == '\\') {
            if (p[1] == 0) {
                snprintf(err, errsize, "escape character at end of string");
                return NULL;
            }
            c = *++p;
        }
        out[n++] = c;
        p++;
    }
    out[n] = 0;
    *outlen = n;
    return p;
}

/* Builds the X.509 name; NULL with the error text in err. */
static X509_NAME *dn_parse(const char *text, char *work, char *err, size_t errsize)
{
    const char *p = text;
    if (strlen(p) > 2 && (unsigned char)p[0] == 0xEF && (unsigned char)p[1] == 0xBB &&
        (unsigned char)p[2] == 0xBF)
        p += 3;
    if (*p != '/') {
        snprintf(err, errsize, "subject does not start with '/'");
        return NULL;
    }
    X509_NAME *name = X509_NAME_new();
    if (name == NULL) {
        snprintf(err, errsize, "out of memory");
        return NULL;
    }
    size_t len = strlen(p);
    char *type = work, *value = work + len + 1;
    size_t tlen = 0, vlen = 0;
    p++;
    for (int element = 0; *p != 0; element++) {
        p = dn_token(p, '=', type, &tlen, err, errsize, element, 1);
        if (p == NULL) break;
        p = dn_token(p + 1, '/', value, &vlen, err, errsize, element, 0);
        if (p == NULL) break;
        if (*p == '/') p++;
        int nid = OBJ_txt2nid(type);
        if (nid == NID_undef) {
            snprintf(err, errsize, "Subject Attribute %s has no known NID", type);
            p = NULL;
            break;
        }
        if (vlen == 0) {
            snprintf(err, errsize, "No value provided for Subject Attribute %s, skipped", type);
            p = NULL;
            break;
        }
        if (!X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, (const unsigned char *)value,
                                        (int)vlen, -1, 0)) {
            const char *reason = ERR_reason_error_string(ERR_peek_error());
            snprintf(err, errsize, "%.120s", reason != NULL ? reason : "unknown error");
            p = NULL;
            break;
        }
    }
    ERR_clear_error();
    if (p == NULL) {
        X509_NAME_free(name);
        return NULL;
    }
    return name;
}

unsigned char *cu_di_get_der_name(cu_cryptutl *cu, const char *subject, size_t *length)
{
    vkc_core *core = cu->core;
    char err[DN_ERRTEXT_MAX];
    err[0] = 0;
    size_t len = strlen(subject);
    char *work = (char *)vkc_malloc(core, 2 * len + 2, "cu_di_get_der_name");
    X509_NAME *name = dn_parse(subject, work, err, sizeof err);
    vkc_free(core, work);
    unsigned char *der = NULL;
    int n = 0;
    if (name != NULL) {
        n = i2d_X509_NAME(name, &der);
        X509_NAME_free(name);
        if (n <= 0) {
            const char *reason = ERR_reason_error_string(ERR_peek_error());
            snprintf(err, sizeof err, "%.120s", reason != NULL ? reason : "unknown error");
            ERR_clear_error();
        }
    }
    if (name == NULL || n <= 0) vkc_error(core, 15002, err, NULL, NULL, NULL);
    unsigned char *out = (unsigned char *)vkc_malloc(core, (size_t)n, "cu_di_get_der_name");
    memcpy(out, der, (size_t)n);
    OPENSSL_free(der);
    *length = (size_t)n;
    return out;
}

/* ---- serial numbers and key ids ---- */

/* DER INTEGER of a decimal or 0x-hexadecimal text; NULL when unparsable. */
static unsigned char *serial_der(vkc_core *core, const char *text, size_t *length)
{
    ASN1_INTEGER *ai = s2i_ASN1_INTEGER(NULL, text);
    ERR_clear_error();
    if (ai == NULL) return NULL;
    unsigned char *der = NULL;
    int n = i2d_ASN1_INTEGER(ai, &der);
    ASN1_INTEGER_free(ai);
    if (n <= 0) return NULL;
    unsigned char *out = (unsigned char *)vkc_malloc(core, (size_t)n, "cu_di_digitalid_opts");
    memcpy(out, der, (size_t)n);
    OPENSSL_free(der);
    *length = (size_t)n;
    return out;
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Key id bytes: hexadecimal digits after 0x are taken as the bytes they
 * spell, leading zero bytes included (an id is a byte string, not a
 * number: 0x0001 must stay two bytes); a decimal text gives the bytes of
 * the non-negative integer.  NULL when unparsable or empty. */
static unsigned char *keyid_bytes(vkc_core *core, const char *text, size_t *length)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const char *h = text + 2;
        size_t nd = strlen(h);
        if (nd == 0) return NULL;
        for (size_t i = 0; i < nd; i++)
            if (hexval(h[i]) < 0) return NULL;
        size_t nb = (nd + 1) / 2;
        unsigned char *out = (unsigned char *)vkc_malloc(core, nb, "cu_di_digitalid_opts");
        size_t i = 0, b = 0;
        if (nd % 2) out[b++] = (unsigned char)hexval(h[i++]);
        for (; i < nd; i += 2) out[b++] = (unsigned char)(hexval(h[i]) << 4 | hexval(h[i + 1]));
        *length = nb;
        return out;
    }
    if (text[0] == '-') return NULL;
    ASN1_INTEGER *ai = s2i_ASN1_INTEGER(NULL, text);
    ERR_clear_error();
    if (ai == NULL) return NULL;
    int n = ASN1_STRING_length(ai);
    unsigned char *out = NULL;
    if (n > 0) {
        out = (unsigned char *)vkc_malloc(core, (size_t)n, "cu_di_digitalid_opts");
        memcpy(out, ASN1_STRING_get0_data(ai), (size_t)n);
        *length = (size_t)n;
    }
    ASN1_INTEGER_free(ai);
    return out;
}

/* ---- the option list ---- */

static void parse_into(cu_cryptutl *cu, int engine, vkc_resopt *list, cu_di_digitalid *di,
                       int *threadsafe)
{
    vkc_core *core = cu->core;
    di->engine = engine;
    /* the file-name getter hands out core memory the record now owns */
    di->filename = vkc_get_opt_filename("filename", list, 0);
    if (di->filename == NULL) vkc_error(core, 1428, "filename", NULL, NULL, NULL);

    if (engine == CU_DI_ENGINE_BUILTIN)
        for (const char *name : pkcs11_only)
            if (vkc_opt_given(list, name)) vkc_error(core, 15000, name, "builtin", NULL, NULL);

    const char *s;
    if ((s = vkc_opt_string(list, "label")) != NULL) di->label = vkc_strdup(core, s);
    if ((s = vkc_opt_string(list, "subject")) != NULL)
        di->subject = cu_di_get_der_name(cu, s, &di->subjectlen);
    if ((s = vkc_opt_string(list, "issuer")) != NULL)
        di->issuer = cu_di_get_der_name(cu, s, &di->issuerlen);
    int slot = -1;
    if (vkc_get_optvalues("slotid", list, &slot, NULL) > 0) di->slotid = slot;
    if ((s = vkc_opt_string(list, "serial")) != NULL) {
        di->serial = serial_der(core, s, &di->seriallen);
        if (di->serial == NULL) vkc_error(core, 15001, s, NULL, NULL, NULL);
    }
    if (vkc_opt_given(list, "signercert")) di->signercert = vkc_get_opt_filename("signercert", list, 0);
    if ((s = vkc_opt_string(list, "id")) != NULL) {
        di->keyid = keyid_bytes(core, s, &di->keyidlen);
        if (di->keyid == NULL) vkc_error(core, 15024, s, NULL, NULL, NULL);
    }
    vkc_get_optvalues("readonlysession", list, &di->readonlysession, NULL);
    int initmode = 0;
    if (vkc_get_optvalues("initmode", list, &initmode, NULL) > 0) di->initmode = initmode - 1;

    if (di->signercert != NULL && di->keyid == NULL && di->label == NULL)
        vkc_error(core, 15025, NULL, NULL, NULL, NULL);
    if (di->keyid != NULL && di->signercert == NULL)
        vkc_error(core, 1428, "signercert", NULL, NULL, NULL);
    if (di->signercert != NULL)
        for (const char *name : signercert_conflicts)
            if (vkc_opt_given(list, name)) vkc_error(core, 1450, "signercert", name, NULL, NULL);

    *threadsafe = 1;
    vkc_get_optvalues("threadsafe", list, threadsafe, NULL);
    vkc_get_optvalues("externalhash", list, &di->externalhash, NULL);
    vkc_get_optvalues("sticky", list, &di->sticky, NULL);
}

void cu_di_digitalid_opts(cu_cryptutl *cu, int engine, int reserved, const char *optlist,
                          cu_di_digitalid *di, int *threadsafe)
{
    (void)reserved;
    vkc_core *core = cu->core;
    vkc_resopt *volatile list = NULL;
    VKC_TRY(core)
    {
        list = vkc_parse_optionlist(core, optlist, cu_di_options, 1);
        parse_into(cu, engine, list, di, threadsafe);
    }
    if (VKC_CATCH(core)) {
        if (list != NULL) vkc_cleanup_optionlist(core, list);
        cu_di_digitalid_cleanup(core, di);
        di->engine = CU_DI_ENGINE_BUILTIN;
        vkc_rethrow(core);
    }
    vkc_cleanup_optionlist(core, list);
}
