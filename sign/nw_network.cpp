/* Network transport: transports (one configured endpoint per purpose),
 * their option lists, GET and POST requests with the checks of protocol,
 * status and content type, the message table 14000-14008 and the
 * process-wide initialisation and clean-up of libcurl, run under the named
 * mutex "cURL" when a library object first needs the network and at its
 * deletion.  libcurl is loaded with dlopen on that first use: it pulls in a
 * TLS stack, Kerberos, LDAP and SSH, several megabytes of resident pages
 * that a process which never goes on the network should not carry.  Calls
 * libcurl (only through the function table below) and the core. */
#include <dlfcn.h>
#include <atomic>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>

#include <curl/curl.h>

#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "nw_network"

// Each row holds the number of $-parameters its text uses, the message number and the text; for
// example 14004 uses $1 to $4 and 14008 none. The vkc_set_errmsg calls in this file pass that many
// values and NULL for the rest.
static const vkc_error_info ntwk_errors[] = {
    {3, 14000, "$1 request to '$2' failed ('$3')"},
    {2, 14001, "Out of memory when creating network request to URL '$1' in function $2"},
    {2, 14002, "Call to network library failed ($1: '$2')"},
    {3, 14003, "Network response from URL '$1' has bad status code $2 ('$3')"},
    {4, 14004, "Unexpected content type '$1' in reply to $2 request to URL '$3' (expected content type '$4')"},
    {3, 14005, "No content type provided in reply to $1 request to URL '$2' (expected content type '$3')"},
    {1, 14006, "No protocol or unsupported protocol specified in URL '$1'"},
    {2, 14007, "$1: Option '$2' is missing"},
    {0, 14008, "Network access has been disabled"},
};

// The row count is computed from the array, so adding a message to ntwk_errors needs no other
// change here.
static const vkc_error_block ntwk_errtab = {(int)(sizeof ntwk_errors / sizeof ntwk_errors[0]),
                                            ntwk_errors};

#define NTWK_ERRSLOT 7

// Hands the core the table of messages 14000-14008 under slot NTWK_ERRSLOT, so that the numbers
// passed to vkc_set_errmsg in this file can be resolved to their texts.
void ntwk_register_errtab(vkc_core *core)
{
    vkc_register_errtab(core, NTWK_ERRSLOT, &ntwk_errtab);
}

/* The libcurl entry points in use, resolved once when the library is
 * loaded; written only under the mutex "cURL" and never unloaded (libcurl's
 * TLS stack keeps process-wide state of its own). */
static struct {
    // NULL until every symbol has been resolved. ntwk_load and ntwk_shutdown_cb treat a non-NULL
    // value as meaning the whole table is valid.
    void *handle;
    CURLcode (*global_init)(long flags);
    void (*global_cleanup)(void);
    const char *(*easy_strerror)(CURLcode code);
    CURL *(*easy_init)(void);
    void (*easy_cleanup)(CURL *h);
    // Variadic, so the value must have the type the option expects. That is why set_long and
    // set_ptr are separate wrappers.
    CURLcode (*easy_setopt)(CURL *h, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL *h);
    CURLcode (*easy_getinfo)(CURL *h, CURLINFO info, ...);
    struct curl_slist *(*slist_append)(struct curl_slist *list, const char *text);
    void (*slist_free_all)(struct curl_slist *list);
} ntwk_curl;

/* Names and slots of the table, resolved in this order. */
static const struct {
    const char *name;
    // Byte offset inside ntwk_curl of the function-pointer slot that receives the address resolved
    // for name.
    size_t offset;
} ntwk_curl_symbols[] = {
    {"curl_global_init", offsetof(decltype(ntwk_curl), global_init)},
    {"curl_global_cleanup", offsetof(decltype(ntwk_curl), global_cleanup)},
    {"curl_easy_strerror", offsetof(decltype(ntwk_curl), easy_strerror)},
    {"curl_easy_init", offsetof(decltype(ntwk_curl), easy_init)},
    {"curl_easy_cleanup", offsetof(decltype(ntwk_curl), easy_cleanup)},
    {"curl_easy_setopt", offsetof(decltype(ntwk_curl), easy_setopt)},
    {"curl_easy_perform", offsetof(decltype(ntwk_curl), easy_perform)},
    {"curl_easy_getinfo", offsetof(decltype(ntwk_curl), easy_getinfo)},
    {"curl_slist_append", offsetof(decltype(ntwk_curl), slist_append)},
    {"curl_slist_free_all", offsetof(decltype(ntwk_curl), slist_free_all)},
};

/* Loads libcurl and resolves the table; 0 with message 14002 when the
 * library or one of its functions is missing. */
static int ntwk_load(vkc_core *core)
{
    // The table stays filled for the rest of the process, so a second call resolves nothing.
    if (ntwk_curl.handle != NULL) return 1;
    // RTLD_NOW makes unresolved dependencies fail here rather than during a request. RTLD_LOCAL
    // keeps libcurl's symbols out of the global namespace.
    void *h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
        const char *why = dlerror();
        // dlerror may return NULL; the library name is then reported as the detail.
        vkc_set_errmsg(core, 14002, "dlopen", why != NULL ? why : "libcurl.so.4", NULL, NULL);
        return 0;
    }
    // Addresses are gathered in a local array first. The table is written only when all ten names
    // resolved, so a failure leaves ntwk_curl untouched and handle NULL, and the next call tries
    // again from dlopen.
    void *slots[sizeof ntwk_curl_symbols / sizeof ntwk_curl_symbols[0]];
    for (size_t i = 0; i < sizeof ntwk_curl_symbols / sizeof ntwk_curl_symbols[0]; i++) {
        slots[i] = dlsym(h, ntwk_curl_symbols[i].name);
        if (slots[i] == NULL) {
            vkc_set_errmsg(core, 14002, "dlsym", ntwk_curl_symbols[i].name, NULL, NULL);
            // Nothing from the library has been stored yet, so closing it leaves no dangling slot.
            dlclose(h);
            return 0;
        }
    }
    for (size_t i = 0; i < sizeof ntwk_curl_symbols / sizeof ntwk_curl_symbols[0]; i++)
        memcpy((char *)&ntwk_curl + ntwk_curl_symbols[i].offset, &slots[i], sizeof(void *));
    // Set last: once handle is non-NULL, every slot holds a resolved address.
    ntwk_curl.handle = h;
    return 1;
}

// Run through vkc_mt_init_once under VKC_MT_CURL. Returns 1 on success, or 0 with message 14002
// recorded by ntwk_load or below.
int ntwk_init_cb(vkc_core *core, va_list args)
{
    (void)args;
    if (!ntwk_load(core)) return 0;
    // Must succeed before any easy handle is created. CURL_GLOBAL_ALL asks libcurl to set up all
    // of its subsystems, TLS included.
    CURLcode rc = ntwk_curl.global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) {
        // The library stays loaded after this failure, so a later attempt skips dlopen and repeats
        // only curl_global_init.
        vkc_set_errmsg(core, 14002, "curl_global_init", ntwk_curl.easy_strerror(rc), NULL, NULL);
        return 0;
    }
    return 1;
}

// Reports success even when libcurl was never loaded, since there is then nothing to release.
int ntwk_shutdown_cb(vkc_core *core)
{
    (void)core;
    // Only global_cleanup runs; the library is never closed, so the function table stays valid for
    // a later ntwk_init_cb.
    if (ntwk_curl.handle != NULL) ntwk_curl.global_cleanup();
    return 1;
}

// *up is the owner's started flag. It is set only after a successful start, so a failed start is
// retried by the next request. Once it is set, no mutex is taken.
int ntwk_start(vkc_core *core, int *up)
{
    if (*up) return 1;
    if (!vkc_mt_init_once(core, VKC_MT_CURL, ntwk_init_cb)) return 0;
    *up = 1;
    return 1;
}

/* ===================================================================== */
/* Transport records                                                     */
/* ===================================================================== */

static char *dup_text(vkc_core *core, const char *text)
{
    // NULL stays NULL, so an absent optional text is copied as absent.
    return text != NULL ? vkc_strdup(core, text) : NULL;
}

/* Frees an owned text; secrets are wiped first. */
static void free_text(vkc_core *core, char **text)
{
    if (*text == NULL) return;
    // Only the bytes up to the first NUL are wiped. OPENSSL_cleanse is used because the optimiser
    // may remove a plain memset that comes just before a free.
    OPENSSL_cleanse(*text, strlen(*text));
    vkc_free(core, *text);
    *text = NULL;
}

static void auth_init(ntwk_httpauth_opts *a)
{
    // Zeroing leaves every text pointer NULL, which free_text treats as nothing to free.
    memset(a, 0, sizeof *a);
    // Default when no httpauthentication option is given: libcurl may use any method the server
    // offers.
    a->method = NTWK_AUTH_ANY;
}

static void auth_free(vkc_core *core, ntwk_httpauth_opts *a)
{
    free_text(core, &a->username);
    free_text(core, &a->password);
    free_text(core, &a->certfile);
    free_text(core, &a->keyfile);
    free_text(core, &a->keypassword);
    // Re-initialising also puts the method back to NTWK_AUTH_ANY, so a freed block is the same as
    // a fresh one.
    auth_init(a);
}

static void auth_copy(vkc_core *core, ntwk_httpauth_opts *dst, const ntwk_httpauth_opts *src)
{
    // dst's existing texts are overwritten without being freed, so callers pass a block whose
    // pointers are NULL; ntwk_transport_clone zeroes them first.
    dst->method = src->method;
    dst->username = dup_text(core, src->username);
    dst->password = dup_text(core, src->password);
    dst->certfile = dup_text(core, src->certfile);
    dst->keyfile = dup_text(core, src->keyfile);
    dst->keypassword = dup_text(core, src->keypassword);
}

static void ssl_init(ntwk_ssl_opts *o, int verifypeer)
{
    o->cadir = NULL;
    o->cafile = NULL;
    // Host-name checking starts on. Peer verification is the caller's choice, and reset_transport
    // carries it across option lists.
    o->verifyhost = 1;
    o->verifypeer = verifypeer;
}

static void ssl_free(vkc_core *core, ntwk_ssl_opts *o)
{
    // The verify flags are left untouched here; reset_transport re-initialises them right after.
    free_text(core, &o->cadir);
    free_text(core, &o->cafile);
}

static void ssl_copy(vkc_core *core, ntwk_ssl_opts *dst, const ntwk_ssl_opts *src)
{
    dst->cadir = dup_text(core, src->cadir);
    dst->cafile = dup_text(core, src->cafile);
    dst->verifyhost = src->verifyhost;
    dst->verifypeer = src->verifypeer;
}

/* Frees every owned text and resets the settings an option list may
 * change; purpose, time-out, verify-peer value, user agent, label, the
 * certificate-URL restriction, the reply cap and the started flag stay. */
static void reset_transport(vkc_core *core, ntwk_transport *t)
{
    free_text(core, &t->url);
    free_text(core, &t->proxyurl);
    free_text(core, &t->noproxy);
    auth_free(core, &t->auth);
    auth_free(core, &t->proxyauth);
    // The verifypeer values are saved before the texts are freed and are restored by ssl_init,
    // while verifyhost goes back to 1. An sslverifypeer from an earlier option list therefore
    // stays in force when the next list omits it.
    int peer = t->ssl.verifypeer;
    int proxypeer = t->proxyssl.verifypeer;
    ssl_free(core, &t->ssl);
    ssl_free(core, &t->proxyssl);
    ssl_init(&t->ssl, peer);
    ssl_init(&t->proxyssl, proxypeer);
    // A disable from a previous list is cleared too. The proxy is dropped as a whole, because
    // proxyurl was freed above.
    t->disable = 0;
}

ntwk_transport *ntwk_transport_new(vkc_core *core, int purpose, const char *useragent,
                                   const char *label, long timeout, int verifypeer)
{
    // The purpose indexes ntwk_protocols, ntwk_request_headers, ntwk_content_types and
    // ntwk_content_names. Each of these has one row per purpose in the order CAISSUERS to OCSP, so
    // the purpose must lie in that range.
    VKC_ASSERT(core, purpose >= NTWK_PURPOSE_CAISSUERS && purpose <= NTWK_PURPOSE_OCSP);
    // vkc_calloc zeroes the record, so url, the proxy texts, disable, certurl and started start as
    // NULL or 0.
    ntwk_transport *t =
        (ntwk_transport *)vkc_calloc(core, sizeof(ntwk_transport), "ntwk_transport_new");
    t->purpose = purpose;
    t->timeout = timeout;
    auth_init(&t->auth);
    auth_init(&t->proxyauth);
    ssl_init(&t->ssl, verifypeer);
    ssl_init(&t->proxyssl, verifypeer);
    // useragent and label are stored as given, not copied, and ntwk_transport_delete does not free
    // them. They must outlive the transport and every clone of it.
    t->useragent = useragent;
    t->label = label;
    // A reply body above this many bytes makes the request fail. The cap is changed with
    // ntwk_set_transport_maxresponse.
    t->maxresponse = NTWK_MAX_RESPONSE;
    return t;
}

/* The copy is built in a try level so that a failed allocation frees what
 * was copied so far. */
ntwk_transport *ntwk_transport_clone(vkc_core *core, const ntwk_transport *t)
{
    ntwk_transport *c =
        (ntwk_transport *)vkc_calloc(core, sizeof(ntwk_transport), "ntwk_transport_clone");
    *c = *t;
    c->url = c->proxyurl = c->noproxy = NULL;
    memset(&c->auth, 0, sizeof c->auth);
    memset(&c->proxyauth, 0, sizeof c->proxyauth);
    c->ssl.cadir = c->ssl.cafile = c->proxyssl.cadir = c->proxyssl.cafile = NULL;
    // Example: if copying the proxy URL fails, url is already a copy and every later text is still
    // NULL. ntwk_transport_delete then frees exactly the copies and never touches t.
    VKC_TRY(core)
    {
        c->url = dup_text(core, t->url);
        c->proxyurl = dup_text(core, t->proxyurl);
        c->noproxy = dup_text(core, t->noproxy);
        auth_copy(core, &c->auth, &t->auth);
        auth_copy(core, &c->proxyauth, &t->proxyauth);
        ssl_copy(core, &c->ssl, &t->ssl);
        ssl_copy(core, &c->proxyssl, &t->proxyssl);
    }
    if (VKC_CATCH(core)) {
        ntwk_transport_delete(core, c);
        // The error that interrupted the copy continues to the caller; a half-built clone is never
        // returned.
        vkc_rethrow(core);
    }
    return c;
}

ntwk_transport *ntwk_transport_clone_for_cert(vkc_core *core, const ntwk_transport *t)
{
    // Proxy settings, TLS settings, time-out, reply cap and owner flag are kept from t.
    ntwk_transport *c = ntwk_transport_clone(core, t);
    // The configured URL and credentials are dropped so that they are not sent to a host that a
    // certificate names. The caller sets the URL with ntwk_set_transport_url before each request.
    free_text(core, &c->url);
    auth_free(core, &c->auth);
    c->auth.method = NTWK_AUTH_ANYSAFE;
    // Makes ntwk_do_request remove file URLs from the protocols allowed for this transport.
    c->certurl = 1;
    return c;
}

void ntwk_transport_delete(vkc_core *core, ntwk_transport *t)
{
    // NULL is accepted, so cleanup paths may call this unconditionally.
    if (t == NULL) return;
    // reset_transport frees and wipes every owned text. useragent, label and started belong to
    // others and are left alone.
    reset_transport(core, t);
    vkc_free(core, t);
}

void ntwk_set_transport_url(vkc_core *core, ntwk_transport *t, const char *url)
{
    // The copy is taken before the old URL is freed, so passing t->url itself, or a pointer into
    // it, still works. NULL clears the URL.
    char *copy = dup_text(core, url);
    free_text(core, &t->url);
    t->url = copy;
}

const char *ntwk_get_transport_url(const ntwk_transport *t)
{
    return t->url;
}

const char *ntwk_get_purpose(const ntwk_transport *t)
{
    // The label given at creation; it also names the request in messages 14000 and 14007.
    return t->label;
}

void ntwk_set_httpauth(ntwk_transport *t, int method)
{
    // The method later indexes ntwk_curl_httpauth_bits. A value outside the NTWK_AUTH_ range trips
    // the assertion when the request is built, not here.
    t->auth.method = method;
}

void ntwk_set_transport_maxresponse(ntwk_transport *t, size_t max)
{
    // 0 restores the default cap NTWK_MAX_RESPONSE rather than meaning no limit.
    t->maxresponse = max != 0 ? max : NTWK_MAX_RESPONSE;
}

void ntwk_set_transport_started(ntwk_transport *t, int *up)
{
    // up points to a flag owned by the caller; NULL means libcurl is started for the whole
    // process. Clones share the pointer, so the flag must stay valid while any of them is used.
    t->started = up;
}

/* ===================================================================== */
/* Option lists                                                          */
/* ===================================================================== */

/* Texts of the transport's own, in messages and the log. */
static const char *const ntwk_texts[] = {
    "Unknown HTTP status code",
    "Response body exceeds the limit of %zu bytes",
    "****",
};
// Indexes into ntwk_texts. NTWK_TEXT_TOO_LARGE is a printf format that expects one size_t.
#define NTWK_TEXT_UNKNOWN_STATUS 0
#define NTWK_TEXT_TOO_LARGE 1
#define NTWK_TEXT_REDACTED 2

// The keyword values are stored in ntwk_httpauth_opts.method and later index
// ntwk_curl_httpauth_bits, so both tables follow the same NTWK_AUTH_ numbering. The NULL row ends
// the list.
static const vkc_keylist ntwk_httpauth_methods[] = {
    {"basic", NTWK_AUTH_BASIC},
    {"digest", NTWK_AUTH_DIGEST},
    {"ntlm", NTWK_AUTH_NTLM},
    {"any", NTWK_AUTH_ANY},
    {"anysafe", NTWK_AUTH_ANYSAFE},
    {NULL, 0},
};

// The value of a clientcert option is itself an option list parsed with these definitions.
// certfile and keyfile are both required, which ntwk_curl_setopt_httpauth relies on when it
// asserts a key file.
static const vkc_optdef ntwk_clientcert_optdefs[] = {
    {"certfile", VKC_OT_STRING, VKC_OPT_REQUIRED, 1, 1, 1.0, 1024.0, NULL},
    {"keyfile", VKC_OT_STRING, VKC_OPT_REQUIRED, 1, 1, 1.0, 1024.0, NULL},
    {"password", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 1.0, 1024.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

// Definitions for the nested list given as the network list's proxy option. url is required there,
// and the authentication and TLS keys match the main list's so that parse_auth_ssl reads both.
static const vkc_optdef ntwk_proxy_optdefs[] = {
    {"url", VKC_OT_STRING, VKC_OPT_REQUIRED, 1, 1, 1.0, 1024.0, NULL},
    {"noproxy", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"httpauthentication", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, ntwk_httpauth_methods},
    {"password", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 1.0, 1024.0, NULL},
    {"username", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"clientcert", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 1.0, 1024.0, NULL},
    {"sslcertdir", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"sslcertfile", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"sslverifyhost", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"sslverifypeer", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

// The extern declaration gives the const array external linkage. Without it, a namespace-scope
// const object in C++ would be local to this unit.
extern const vkc_optdef ntwk_network_optdefs[];
const vkc_optdef ntwk_network_optdefs[] = {
    {"disable", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"proxy", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 1.0, 1024.0, NULL},
    {"timeout", VKC_OT_INTEGER, 0, 1, 1, 0.0, 2147483647.0, NULL},
    {"url", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"httpauthentication", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, ntwk_httpauth_methods},
    {"password", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 1.0, 1024.0, NULL},
    {"username", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"clientcert", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 1.0, 1024.0, NULL},
    {"sslcertdir", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"sslcertfile", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"sslverifyhost", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"sslverifypeer", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

/* Takes a copy of a given string option into *dst (freeing the old). */
static void take_string(vkc_core *core, vkc_resopt *list, const char *name, char **dst)
{
    // When the option is absent, *dst keeps its current value, which after reset_transport is
    // NULL.
    if (vkc_get_optvalues(name, list, NULL, NULL) <= 0) return;
    // The saved value becomes owned by *dst and is later released, wiped first, through free_text.
    char *copy = (char *)vkc_save_lastopt(list, 8);
    free_text(core, dst);
    *dst = copy;
}

/* The authentication and TLS options shared by the network and the proxy
 * list. */
static void parse_auth_ssl(vkc_core *core, vkc_resopt *list, ntwk_httpauth_opts *auth,
                           ntwk_ssl_opts *ssl)
{
    int value;
    // Options not present keep the values reset_transport left: method ANY, verifyhost 1, and
    // verifypeer as before.
    if (vkc_get_optvalues("httpauthentication", list, &value, NULL) > 0) auth->method = value;
    take_string(core, list, "username", &auth->username);
    take_string(core, list, "password", &auth->password);
    if (vkc_get_optvalues("clientcert", list, NULL, NULL) > 0) {
        char **texts = NULL;
        // Only the first value is used; the count above is at least one, so texts[0] exists.
        vkc_get_optvalues("clientcert", list, NULL, &texts);
        // Parsed as a secret list, since it may hold the key password.
        vkc_resopt *sub = vkc_parse_secret_optionlist(core, texts[0], ntwk_clientcert_optdefs);
        take_string(core, sub, "certfile", &auth->certfile);
        take_string(core, sub, "keyfile", &auth->keyfile);
        take_string(core, sub, "password", &auth->keypassword);
        // The sub-list is released only after its strings have been saved into auth.
        vkc_cleanup_optionlist(core, sub);
    }
    take_string(core, list, "sslcertdir", &ssl->cadir);
    take_string(core, list, "sslcertfile", &ssl->cafile);
    if (vkc_get_optvalues("sslverifyhost", list, &value, NULL) > 0) ssl->verifyhost = value;
    if (vkc_get_optvalues("sslverifypeer", list, &value, NULL) > 0) ssl->verifypeer = value;
}

void ntwk_parse_network_optlist(vkc_core *core, ntwk_transport *t, const char *optlist,
                                int flags)
{
    // The reset comes first so that settings missing from this list do not survive from a previous
    // one. It also frees the URL, so ntwk_set_transport_url must be called after this function,
    // not before.
    reset_transport(core, t);
    /* the list holds passwords and is only ever given as a secret */
    vkc_resopt *list = vkc_parse_secret_optionlist(core, optlist, ntwk_network_optdefs);

    // A url option is reported through vkc_error unless flags include NTWK_OPT_URL. A document
    // time stamp transport has no other URL source here, so the option is required for it (message
    // 14007).
    if (vkc_get_optvalues("url", list, NULL, NULL) > 0) {
        if (!(flags & NTWK_OPT_URL)) vkc_error(core, 1400, "url", NULL, NULL, NULL);
        take_string(core, list, "url", &t->url);
    } else if (t->purpose == NTWK_PURPOSE_DOCTS) {
        vkc_error(core, 14007, t->label, "url", NULL, NULL);
    }
    int value;
    // Replaces the time-out given at creation. reset_transport does not restore that value, so it
    // stays for later lists that omit the option.
    if (vkc_get_optvalues("timeout", list, &value, NULL) > 0) t->timeout = value;
    // Like url, disable is accepted only when the caller allows it with NTWK_OPT_DISABLE.
    if (vkc_get_optvalues("disable", list, &value, NULL) > 0) {
        if (!(flags & NTWK_OPT_DISABLE)) vkc_error(core, 1400, "disable", NULL, NULL, NULL);
        t->disable = value;
    }
    parse_auth_ssl(core, list, &t->auth, &t->ssl);

    // Without a proxy option proxyurl stays NULL, and set_options then tells libcurl to use no
    // proxy at all.
    if (vkc_get_optvalues("proxy", list, NULL, NULL) > 0) {
        char **texts = NULL;
        vkc_get_optvalues("proxy", list, NULL, &texts);
        vkc_resopt *sub = vkc_parse_secret_optionlist(core, texts[0], ntwk_proxy_optdefs);
        take_string(core, sub, "url", &t->proxyurl);
        take_string(core, sub, "noproxy", &t->noproxy);
        parse_auth_ssl(core, sub, &t->proxyauth, &t->proxyssl);
        vkc_cleanup_optionlist(core, sub);
    }
    vkc_cleanup_optionlist(core, list);
}

/* ===================================================================== */
/* Requests                                                              */
/* ===================================================================== */

/* URL classes, also the bits of ntwk_protocols. */
#define NTWK_URL_FILE 1
// One bit per class so that classes combine into the per-purpose masks of ntwk_protocols;
// url_class returns 0 for an unrecognised URL.
#define NTWK_URL_HTTP 2
#define NTWK_URL_HTTPS 4
#define NTWK_URL_FTP 8

// url_class tries these rows in order with a case-sensitive prefix comparison, and protocol_names
// builds libcurl's allowed list from the same rows.
static const struct {
    const char *prefix;
    int cls;
    const char *scheme; /* libcurl's protocol name */
} ntwk_url_classes[] = {
    {"file://", NTWK_URL_FILE, "file"},
    {"http://", NTWK_URL_HTTP, "http"},
    {"https://", NTWK_URL_HTTPS, "https"},
    {"ftp://", NTWK_URL_FTP, "ftp"},
};

/* Protocols allowed per purpose. */
static const int ntwk_protocols[] = {
    NTWK_URL_FILE | NTWK_URL_HTTP | NTWK_URL_HTTPS | NTWK_URL_FTP, /* CA issuers */
    NTWK_URL_FILE | NTWK_URL_HTTP | NTWK_URL_HTTPS,                /* CRL */
    NTWK_URL_HTTP | NTWK_URL_HTTPS,                                /* signature time stamp */
    NTWK_URL_HTTP | NTWK_URL_HTTPS,                                /* document time stamp */
    NTWK_URL_HTTP | NTWK_URL_HTTPS,                                /* OCSP */
};

/* The one request header per purpose (NULL: none). */
static const char *const ntwk_request_headers[] = {
    NULL,
    NULL,
    "Content-Type: application/timestamp-query",
    "Content-Type: application/timestamp-query",
    "Content-Type: application/ocsp-request",
};

/* Accepted reply content types per purpose, tried in order (NULL ends). */
static const char *const ntwk_content_types[][6] = {
    {NULL},
    {"text/plain", "application/pkcs7-crl", "application/x-pkcs7-crl", "application/x-x509-crl",
     "application/pkix-crl", NULL},
    {"application/timestamp-reply", NULL},
    {"application/timestamp-reply", NULL},
    {"application/ocsp-response", NULL},
};

/* Name of the purpose in content-type messages. */
static const char *const ntwk_content_names[] = {NULL, "CRL", "timestamp", "timestamp", "OCSP"};

// Indexed by the method value, so the order must follow NTWK_AUTH_BASIC to NTWK_AUTH_ANYSAFE.
// ntwk_curl_setopt_httpauth asserts the range 0 to NTWK_AUTH_ANYSAFE.
static const long ntwk_curl_httpauth_bits[] = {
    (long)CURLAUTH_BASIC, (long)CURLAUTH_DIGEST, (long)CURLAUTH_NTLM, (long)CURLAUTH_ANY,
    (long)CURLAUTH_ANYSAFE,
};

/* Option numbers to apply an authentication block: method, user name,
 * password, certificate type, certificate, key type, key, key password. */
static const CURLoption ntwk_curl_main_httpauth_flags[8] = {
    CURLOPT_HTTPAUTH, CURLOPT_USERNAME, CURLOPT_PASSWORD, CURLOPT_SSLCERTTYPE,
    CURLOPT_SSLCERT, CURLOPT_SSLKEYTYPE, CURLOPT_SSLKEY, CURLOPT_KEYPASSWD,
};
// Same positions as the main table, so ntwk_curl_setopt_httpauth applies either block and only the
// option numbers differ.
static const CURLoption ntwk_curl_proxy_httpauth_flags[8] = {
    CURLOPT_PROXYAUTH, CURLOPT_PROXYUSERNAME, CURLOPT_PROXYPASSWORD, CURLOPT_PROXY_SSLCERTTYPE,
    CURLOPT_PROXY_SSLCERT, CURLOPT_PROXY_SSLKEYTYPE, CURLOPT_PROXY_SSLKEY,
    CURLOPT_PROXY_KEYPASSWD,
};

// Must stay sorted by ascending code, because http_reason searches it with bsearch.
static const struct http_status_s {
    int code;
    const char *reason;
} http_status[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"},
    {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
    {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {306, "(Unused)"}, {307, "Temporary Redirect"},
    {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
    {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"},
    {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
    {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
    {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};


/* Headers whose values are credentials: shown as "****" in the log. */
static const char *const ntwk_secret_headers[] = {"Authorization:", "Proxy-Authorization:"};

static int ntwk_http_status_cmp(const void *key, const void *row)
{
    // Negative, zero or positive as the searched code is below, equal to or above the row's code,
    // which is the ordering bsearch expects.
    return *(const int *)key - ((const struct http_status_s *)row)->code;
}

static const char *http_reason(long code)
{
    // Example: 404 finds "Not Found"; 299 has no row and gives "Unknown HTTP status code".
    int c = (int)code;
    const struct http_status_s *row = (const struct http_status_s *)bsearch(
        &c, http_status, sizeof http_status / sizeof http_status[0], sizeof http_status[0],
        ntwk_http_status_cmp);
    return row != NULL ? row->reason : ntwk_texts[NTWK_TEXT_UNKNOWN_STATUS];
}

static int url_class(const char *url, const char **scheme)
{
    for (size_t i = 0; i < sizeof ntwk_url_classes / sizeof ntwk_url_classes[0]; i++) {
        size_t n = strlen(ntwk_url_classes[i].prefix);
        if (strncmp(url, ntwk_url_classes[i].prefix, n) == 0) {
            *scheme = ntwk_url_classes[i].scheme;
            return ntwk_url_classes[i].cls;
        }
    }
    *scheme = NULL;
    return 0;
}

/* Where the reply body goes.  The write callback runs inside libcurl: it
 * never raises, it records what went wrong and makes libcurl stop. */
typedef struct ntwk_sink_s {
    vkc_core *core;
    vkc_bs *bs;
    // Cap taken from the transport. got never exceeds it, so max - got below cannot wrap.
    size_t max;
    size_t got;
    // Set when the body would pass the cap or size * count would overflow; perform turns it into
    // the reason text of 14000.
    int toolarge;
    // Set when storing the body failed in the core; ntwk_do_request then always rethrows, whatever
    // raise says.
    int memout;
} ntwk_sink;

static size_t ntwk_curl_write_data(char *ptr, size_t size, size_t count, void *userdata)
{
    ntwk_sink *sink = (ntwk_sink *)userdata;
    // size * count would overflow size_t, so the chunk is refused as too large instead of being
    // computed.
    if (size != 0 && count > SIZE_MAX / size) {
        sink->toolarge = 1;
        return 0;
    }
    size_t n = size * count;
    // The test compares against the room left rather than got + n, which could overflow. Example:
    // max 1000, got 900, n 200 gives 200 > 100, so the chunk is refused.
    if (n > sink->max - sink->got) {
        sink->toolarge = 1;
        // Returning anything other than n makes libcurl abort the transfer with a write error; the
        // flags tell perform why.
        return 0;
    }
    /* A failed allocation raises inside the core; the try level keeps the
     * jump inside this frame, away from libcurl's. */
    VKC_TRY(sink->core) { vkc_bs_write(sink->bs, ptr, n); }
    if (VKC_CATCH(sink->core)) {
        // The core's error stays recorded, and ntwk_do_request rethrows it once the handle is
        // freed.
        sink->memout = 1;
        return 0;
    }
    sink->got += n;
    return n;
}

/* Logs one block of outgoing headers line by line, with the values of
 * credential headers replaced. */
static void log_headers_out(vkc_core *core, const char *data, size_t size)
{
    // Each pass takes one line including its newline; a final piece without a newline is logged as
    // it stands.
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && data[end] != '\n') end++;
        if (end < size) end++;
        const char *line = data + pos;
        size_t len = end - pos;
        const char *secret = NULL;
        for (size_t i = 0; i < sizeof ntwk_secret_headers / sizeof ntwk_secret_headers[0]; i++) {
            size_t n = strlen(ntwk_secret_headers[i]);
            // Case-insensitive prefix match, so "authorization:" in lower case is hidden too. Only
            // the header name and the redaction text reach the log.
            if (len >= n && vkc_strincmp(line, ntwk_secret_headers[i], n) == 0)
                secret = ntwk_secret_headers[i];
        }
        if (secret != NULL)
            vkc_logg(core, "\tNetwork header out: %s %s\n", secret, ntwk_texts[NTWK_TEXT_REDACTED]);
        else
            vkc_logg(core, "\tNetwork header out: %.*s", (int)len, line);
        pos = end;
    }
}

/* libcurl's debug callback: writes to the log only (logging never
 * raises) and always returns 0. */
static int ntwk_curl_debug_callback(CURL *handle, curl_infotype type, char *data, size_t size,
                                    void *userdata)
{
    (void)handle;
    vkc_core *core = (vkc_core *)userdata;
    // Network levels: 1 logs libcurl's text, 2 adds headers, and 3 adds hex dumps of the data.
    int level = vkc_logg_getlevel(core, VKC_LC_NETWORK);
    // At API level 2 or higher, each callback entry is stamped with the time.
    if (vkc_logg_getlevel(core, VKC_LC_API) >= 2) {
        vkc_logg(core, "\t");
        vkc_logg_timestamp(core);
    }
    switch (type) {
    case CURLINFO_TEXT:
        if (level >= 1) vkc_logg(core, "\tNetwork information: %.*s", (int)size, data);
        break;
    case CURLINFO_HEADER_IN:
        if (level >= 2) vkc_logg(core, "\tNetwork header in: %.*s", (int)size, data);
        break;
    case CURLINFO_HEADER_OUT:
        if (level >= 2) log_headers_out(core, data, size);
        break;
    case CURLINFO_DATA_IN:
        if (level >= 3) vkc_logg_hexdump(core, "Network data in", "\t", data, size);
        break;
    case CURLINFO_DATA_OUT:
        if (level >= 3) vkc_logg_hexdump(core, "HTTP data out", "\t", data, size);
        break;
    case CURLINFO_SSL_DATA_IN:
        if (level >= 3) vkc_logg_hexdump(core, "Network SSL data in", "\t", data, size);
        break;
    case CURLINFO_SSL_DATA_OUT:
        if (level >= 3) vkc_logg_hexdump(core, "Network SSL data out", "\t", data, size);
        break;
    // Unknown types are logged at any network level.
    default:
        vkc_logg(core, "\tUnknown Network information type\n");
        vkc_logg_hexdump(core, "Network data", "\t", data, size);
        break;
    }
    // libcurl expects the debug callback to return 0.
    return 0;
}

/* One request in progress: the easy handle, the header list and the first
 * failure of a setopt call. */
typedef struct ntwk_req_s {
    vkc_core *core;
    CURL *h;
    // Built by perform and freed by ntwk_do_request on every path, together with the handle.
    struct curl_slist *headers;
    // Holds only the first failing setopt code; later failures do not overwrite it, so the message
    // names the earliest option that failed.
    CURLcode setopt_rc;
    const char *setopt_name;
} ntwk_req;

// easy_setopt is variadic, so numeric options must be passed exactly as long; set_ptr covers
// pointer options.
static void set_long(ntwk_req *r, CURLoption opt, long value, const char *name)
{
    CURLcode rc = ntwk_curl.easy_setopt(r->h, opt, value);
    // Options keep being applied after a failure. perform checks setopt_rc once, after all of
    // them.
    if (rc != CURLE_OK && r->setopt_rc == CURLE_OK) {
        r->setopt_rc = rc;
        r->setopt_name = name;
    }
}

static void set_ptr(ntwk_req *r, CURLoption opt, const void *value, const char *name)
{
    CURLcode rc = ntwk_curl.easy_setopt(r->h, opt, value);
    if (rc != CURLE_OK && r->setopt_rc == CURLE_OK) {
        r->setopt_rc = rc;
        r->setopt_name = name;
    }
}

static void ntwk_curl_setopt_httpauth(ntwk_req *r, const CURLoption *flags,
                                      const ntwk_httpauth_opts *a)
{
    // The method indexes ntwk_curl_httpauth_bits, so it must fall within that table's five rows.
    VKC_ASSERT(r->core, a->method >= 0 && a->method <= NTWK_AUTH_ANYSAFE);
    set_long(r, flags[0], ntwk_curl_httpauth_bits[a->method], "CURLOPT_HTTPAUTH");
    if (a->username != NULL) set_ptr(r, flags[1], a->username, "CURLOPT_USERNAME");
    if (a->password != NULL) set_ptr(r, flags[2], a->password, "CURLOPT_PASSWORD");
    // Certificate and key are both passed as PEM files. A certificate without a key trips the
    // assertion, since a client certificate is used only as a pair.
    if (a->certfile != NULL) {
        VKC_ASSERT(r->core, a->keyfile != NULL);
        set_ptr(r, flags[3], "PEM", "CURLOPT_SSLCERTTYPE");
        set_ptr(r, flags[4], a->certfile, "CURLOPT_SSLCERT");
        set_ptr(r, flags[5], "PEM", "CURLOPT_SSLKEYTYPE");
        set_ptr(r, flags[6], a->keyfile, "CURLOPT_SSLKEY");
        if (a->keypassword != NULL) set_ptr(r, flags[7], a->keypassword, "CURLOPT_KEYPASSWD");
    }
}

/* The comma-separated libcurl protocol names of a class mask. */
static void protocol_names(int mask, char *buf, size_t size)
{
    // Example: mask NTWK_URL_HTTP | NTWK_URL_HTTPS gives "http,https". All four bits give
    // "file,http,https,ftp", 19 characters, within the 64 bytes set_options passes; the strncat
    // bounds keep any text inside buf.
    buf[0] = 0;
    for (size_t i = 0; i < sizeof ntwk_url_classes / sizeof ntwk_url_classes[0]; i++) {
        if (!(mask & ntwk_url_classes[i].cls)) continue;
        if (buf[0] != 0) strncat(buf, ",", size - strlen(buf) - 1);
        strncat(buf, ntwk_url_classes[i].scheme, size - strlen(buf) - 1);
    }
}

static void set_options(ntwk_req *r, ntwk_transport *t, ntwk_sink *sink, const void *data,
                        size_t length, int post, int allowed)
{
    vkc_core *core = r->core;
    // The debug callback is installed only when network logging is on, so otherwise libcurl calls
    // nothing of it.
    if (vkc_logg_getlevel(core, VKC_LC_NETWORK) > 0) {
        set_long(r, CURLOPT_VERBOSE, 1L, "CURLOPT_VERBOSE");
        set_ptr(r, CURLOPT_DEBUGDATA, core, "CURLOPT_DEBUGDATA");
        set_ptr(r, CURLOPT_DEBUGFUNCTION, (const void *)ntwk_curl_debug_callback,
                "CURLOPT_DEBUGFUNCTION");
    }
    set_ptr(r, CURLOPT_WRITEFUNCTION, (const void *)ntwk_curl_write_data, "CURLOPT_WRITEFUNCTION");
    // sink lives in ntwk_do_request's frame and stays valid until easy_perform returns.
    set_ptr(r, CURLOPT_WRITEDATA, sink, "CURLOPT_WRITEDATA");
    set_ptr(r, CURLOPT_URL, t->url, "CURLOPT_URL");
    /* The class check above looked at the URL's prefix; libcurl is told
     * the same set, and a redirection is never followed (it would carry
     * credentials and the request to a host nobody configured). */
    char protocols[64];
    protocol_names(allowed, protocols, sizeof protocols);
    // libcurl copies string options, so the local buffer may go out of scope after this call.
    set_ptr(r, CURLOPT_PROTOCOLS_STR, protocols, "CURLOPT_PROTOCOLS_STR");
    set_long(r, CURLOPT_FOLLOWLOCATION, 0L, "CURLOPT_FOLLOWLOCATION");
    if (post) {
        // libcurl does not copy POSTFIELDS, so data must stay valid until easy_perform returns. It
        // does, because the transfer runs inside the ntwk_post call.
        set_ptr(r, CURLOPT_POSTFIELDS, data, "CURLOPT_POSTFIELDS");
        set_long(r, CURLOPT_POSTFIELDSIZE, (long)length, "CURLOPT_POSTFIELDSIZE");
    }
    // Keeps libcurl from using signals for its time-outs, which would otherwise interfere in a
    // multi-threaded process.
    set_long(r, CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
    // In milliseconds; 0 lets libcurl wait without a limit.
    set_long(r, CURLOPT_TIMEOUT_MS, t->timeout, "CURLOPT_TIMEOUT_MS");
    // An empty string lets libcurl offer every encoding it supports and decode the body before the
    // write callback sees it.
    set_ptr(r, CURLOPT_ACCEPT_ENCODING, "", "CURLOPT_ACCEPT_ENCODING");
    if (t->useragent != NULL) set_ptr(r, CURLOPT_USERAGENT, t->useragent, "CURLOPT_USERAGENT");
    ntwk_curl_setopt_httpauth(r, ntwk_curl_main_httpauth_flags, &t->auth);
    if (t->ssl.cadir != NULL) set_ptr(r, CURLOPT_CAPATH, t->ssl.cadir, "CURLOPT_CAPATH");
    if (t->ssl.cafile != NULL) set_ptr(r, CURLOPT_CAINFO, t->ssl.cafile, "CURLOPT_CAINFO");
    // 2 makes libcurl check the host name against the server certificate; 0 turns the check off.
    set_long(r, CURLOPT_SSL_VERIFYHOST, t->ssl.verifyhost ? 2L : 0L, "CURLOPT_SSL_VERIFYHOST");
    set_long(r, CURLOPT_SSL_VERIFYPEER, t->ssl.verifypeer ? 1L : 0L, "CURLOPT_SSL_VERIFYPEER");
    if (t->proxyurl != NULL) {
        set_ptr(r, CURLOPT_PROXY, t->proxyurl, "CURLOPT_PROXY");
        if (t->noproxy != NULL) set_ptr(r, CURLOPT_NOPROXY, t->noproxy, "CURLOPT_NOPROXY");
        ntwk_curl_setopt_httpauth(r, ntwk_curl_proxy_httpauth_flags, &t->proxyauth);
        if (t->proxyssl.cadir != NULL)
            set_ptr(r, CURLOPT_PROXY_CAPATH, t->proxyssl.cadir, "CURLOPT_PROXY_CAPATH");
        if (t->proxyssl.cafile != NULL)
            set_ptr(r, CURLOPT_PROXY_CAINFO, t->proxyssl.cafile, "CURLOPT_PROXY_CAINFO");
        set_long(r, CURLOPT_PROXY_SSL_VERIFYHOST, t->proxyssl.verifyhost ? 2L : 0L,
                 "CURLOPT_PROXY_SSL_VERIFYHOST");
        set_long(r, CURLOPT_PROXY_SSL_VERIFYPEER, t->proxyssl.verifypeer ? 1L : 0L,
                 "CURLOPT_PROXY_SSL_VERIFYPEER");
    } else {
        /* Without a configured proxy the environment's proxy variables are
         * not consulted either: the request goes where it was configured. */
        set_ptr(r, CURLOPT_PROXY, "", "CURLOPT_PROXY");
    }
    // The list was built in perform and is set last; it stays alive until the handle is cleaned
    // up.
    if (r->headers != NULL) set_ptr(r, CURLOPT_HTTPHEADER, r->headers, "CURLOPT_HTTPHEADER");
}

/* Checks the reply's content type against the purpose; 1 when accepted. */
static int ntwk_check_content_type(vkc_core *core, CURL *h, int cls, const char *url,
                                   const char *name, const char *expected)
{
    char *type = NULL;
    // The returned text belongs to the handle, and is read only within this call.
    CURLcode rc = ntwk_curl.easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
    if (rc != CURLE_OK) {
        vkc_set_errmsg(core, 14002, "curl_easy_getinfo", ntwk_curl.easy_strerror(rc), NULL, NULL);
        return 0;
    }
    // File URLs have no content type, so any reply is accepted.
    if (cls == NTWK_URL_FILE) return 1;
    if (type == NULL) {
        /* Accepted; the message shows in the log as the reason line. */
        vkc_set_errmsg(core, 14005, name, url, expected, NULL);
        return 1;
    }
    // Case-insensitive prefix comparison, so a type followed by parameters, such as ";
    // charset=...", still matches.
    if (vkc_strincmp(type, expected, strlen(expected)) == 0) return 1;
    // When several types are tried, each rejection overwrites this message, so a refused reply
    // reports the last expected type.
    vkc_set_errmsg(core, 14004, type, name, url, expected);
    return 0;
}

static int check_reply_type(vkc_core *core, CURL *h, int purpose, int cls, const char *url)
{
    // The row is chosen by purpose. The CA issuers row is empty, so its replies are not checked.
    const char *const *types = ntwk_content_types[purpose];
    if (types[0] == NULL) return 1;
    // Example: a CRL reply typed "application/pkix-crl" fails the first four entries and matches
    // the fifth, so 1 is returned.
    for (int i = 0; types[i] != NULL; i++)
        if (ntwk_check_content_type(core, h, cls, url, ntwk_content_names[purpose], types[i]))
            return 1;
    return 0;
}

static void log_statistics(vkc_core *core, CURL *h)
{
    static const struct {
        const char *label;
        CURLINFO info;
        int kind; /* 0 text, 1 long, 2 double */
        const char *unit;
    } rows[] = {
        {"local IP address", CURLINFO_LOCAL_IP, 0, NULL},
        {"local port", CURLINFO_LOCAL_PORT, 1, NULL},
        {"remote IP address", CURLINFO_PRIMARY_IP, 0, NULL},
        {"remote port", CURLINFO_PRIMARY_PORT, 1, NULL},
        {"time until completion of name resolution", CURLINFO_NAMELOOKUP_TIME, 2, "seconds"},
        {"time until completion of connect to the remote host", CURLINFO_CONNECT_TIME, 2, "seconds"},
        {"time until completion of SSL connect/handshake", CURLINFO_APPCONNECT_TIME, 2, "seconds"},
        {"time until begin of transfer", CURLINFO_PRETRANSFER_TIME, 2, "seconds"},
        {"time until first byte received", CURLINFO_STARTTRANSFER_TIME, 2, "seconds"},
        {"total time", CURLINFO_TOTAL_TIME, 2, "seconds"},
        {"time for all redirection steps", CURLINFO_REDIRECT_TIME, 2, "seconds"},
        {"total number of redirections", CURLINFO_REDIRECT_COUNT, 1, NULL},
        {"total amount of bytes uploaded", CURLINFO_SIZE_UPLOAD, 2, "bytes"},
        {"total amount of bytes downloaded", CURLINFO_SIZE_DOWNLOAD, 2, "bytes"},
        {"average upload speed", CURLINFO_SPEED_UPLOAD, 2, "bytes/second"},
        {"average download speed", CURLINFO_SPEED_DOWNLOAD, 2, "bytes/second"},
    };
    vkc_logg(core, "\tNetwork statistics:\n");
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        char *text = NULL;
        long l = 0;
        double d = 0;
        CURLcode rc;
        // The variable handed to easy_getinfo must have the type libcurl writes for that item,
        // which kind selects.
        if (rows[i].kind == 0)
            rc = ntwk_curl.easy_getinfo(h, rows[i].info, &text);
        else if (rows[i].kind == 1)
            rc = ntwk_curl.easy_getinfo(h, rows[i].info, &l);
        else
            rc = ntwk_curl.easy_getinfo(h, rows[i].info, &d);
        // A failing row is logged and the loop goes on, so one missing item does not hide the
        // others.
        if (rc != CURLE_OK)
            vkc_logg(core, "\t\t%s: no information available (%s)\n", rows[i].label,
                     ntwk_curl.easy_strerror(rc));
        else if (rows[i].kind == 0)
            vkc_logg(core, "\t\t%s: %s\n", rows[i].label, text != NULL ? text : "");
        else if (rows[i].kind == 1)
            vkc_logg(core, "\t\t%s: %ld\n", rows[i].label, l);
        else
            vkc_logg(core, "\t\t%s: %f %s\n", rows[i].label, d, rows[i].unit);
    }
}

/* Set once libcurl holds a reference for the rest of the process (a
 * transport without owner flag).  Read with acquire order: a thread that
 * sees it set also sees the function table the starting thread filled
 * under the mutex "cURL". */
static std::atomic<int> process_started{0};

/* Starts libcurl for the transport's owner, or for the rest of the process
 * when the transport has no owner flag.  Two threads that both find the
 * process flag clear each take a reference; both stay until the process
 * ends, which is what the flag stands for. */
static int start_network(vkc_core *core, ntwk_transport *t)
{
    // With an owner flag, the start is tracked per owner and the process flag is not touched.
    if (t->started != NULL) return ntwk_start(core, t->started);
    if (process_started.load(std::memory_order_acquire)) return 1;
    if (!vkc_mt_init_once(core, VKC_MT_CURL, ntwk_init_cb)) return 0;
    process_started.store(1, std::memory_order_release);
    return 1;
}

/* Runs the request after the checks that need no handle; the handle and
 * header list are in r, freed by the caller.  1 or 0 with the message
 * recorded. */
static int perform(ntwk_req *r, ntwk_transport *t, int cls, int allowed, const void *data,
                   size_t length, int post, vkc_bs *response, ntwk_sink *sink)
{
    vkc_core *core = r->core;
    int level = vkc_logg_getlevel(core, VKC_LC_NETWORK);
    // One row per purpose, NULL where no header is sent, as for GET requests of CA issuers and
    // CRLs.
    const char *header = ntwk_request_headers[t->purpose];
    if (header != NULL) {
        r->headers = ntwk_curl.slist_append(NULL, header);
        // slist_append returns NULL when it cannot allocate, which is reported as out of memory
        // (14001).
        if (r->headers == NULL) {
            vkc_set_errmsg(core, 14001, t->url, "ntwk_do_request", NULL, NULL);
            return 0;
        }
    }
    // got, toolarge and memout were zeroed by the caller; only the core, the buffer and the cap
    // are set here.
    sink->core = core;
    sink->bs = response;
    sink->max = t->maxresponse;
    set_options(r, t, sink, data, length, post, allowed);
    // Every setopt call has run by now. The first failure is reported with the option name that
    // set_long or set_ptr saved.
    if (r->setopt_rc != CURLE_OK) {
        vkc_set_errmsg(core, 14002, r->setopt_name, ntwk_curl.easy_strerror(r->setopt_rc), NULL,
                       NULL);
        return 0;
    }
    if (level >= 2) {
        vkc_logg(core, "\t");
        vkc_logg_timestamp(core);
    }
    CURLcode rc = ntwk_curl.easy_perform(r->h);
    if (level >= 2) {
        vkc_logg(core, "\t");
        vkc_logg_timestamp(core);
        vkc_logg(core, "Finished network request\n");
    }
    // Checked before rc, because a refused write also makes rc fail. The allocation error already
    // recorded in the core is what ntwk_do_request raises.
    if (sink->memout) return 0;
    if (rc != CURLE_OK) {
        // A refusal by the write callback shows up as a libcurl write error. The message gives the
        // cap instead; with a cap of 1048576 the reason reads "Response body exceeds the limit of
        // 1048576 bytes".
        if (sink->toolarge) {
            char why[96];
            snprintf(why, sizeof why, ntwk_texts[NTWK_TEXT_TOO_LARGE], sink->max);
            vkc_set_errmsg(core, 14000, t->label, t->url, why, NULL);
        } else {
            vkc_set_errmsg(core, 14000, t->label, t->url, ntwk_curl.easy_strerror(rc), NULL);
        }
        return 0;
    }
    long code = 0;
    rc = ntwk_curl.easy_getinfo(r->h, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK) {
        vkc_set_errmsg(core, 14002, "curl_easy_getinfo", ntwk_curl.easy_strerror(rc), NULL, NULL);
        return 0;
    }
    // HTTP and HTTPS accept only 200, so 204 fails with "No Content". A file transfer reports 0,
    // and FTP accepts any 2xx code such as 226.
    int ok = code == 200 || (cls == NTWK_URL_FILE && code == 0) ||
             (cls == NTWK_URL_FTP && code >= 200 && code <= 299);
    if (!ok) {
        char num[32];
        snprintf(num, sizeof num, "%ld", code);
        vkc_set_errmsg(core, 14003, t->url, num, http_reason(code), NULL);
    } else {
        // The content type is checked only after the status was accepted.
        ok = check_reply_type(core, r->h, t->purpose, cls, t->url);
    }
    // Statistics are logged whether or not the reply was accepted.
    if (level >= 2) log_statistics(core, r->h);
    return ok;
}

static int ntwk_do_request(vkc_core *core, ntwk_transport *t, const void *data, size_t length,
                           int post, vkc_bs *response, int raise)
{
    // A disabled transport fails before libcurl is loaded or started. raise chooses between
    // raising the recorded message and returning 0.
    if (t->disable) {
        vkc_set_errmsg(core, 14008, NULL, NULL, NULL, NULL);
        if (raise) vkc_rethrow(core);
        return 0;
    }
    VKC_ASSERT(core, t->url != NULL);
    VKC_ASSERT(core, t->purpose >= NTWK_PURPOSE_CAISSUERS && t->purpose <= NTWK_PURPOSE_OCSP);
    const char *scheme;
    int cls = url_class(t->url, &scheme);
    int allowed = ntwk_protocols[t->purpose];
    /* A URL that a certificate names is never a local file: a file URL
     * there would let a certificate read this machine's files. */
    if (t->certurl) allowed &= ~NTWK_URL_FILE;
    // Also rejects class 0, an unrecognised prefix, since 0 shares no bit with any mask.
    if (!(cls & allowed)) {
        vkc_set_errmsg(core, 14006, t->url, NULL, NULL, NULL);
        vkc_logg_cond(core, 1, VKC_LC_NETWORK, "\tUnsupported protocol in URL '%s'\n", t->url);
        if (raise) vkc_rethrow(core);
        return 0;
    }
    // libcurl is loaded and initialised here, on the first request that passes the checks above.
    if (!start_network(core, t)) {
        if (raise) vkc_rethrow(core);
        return 0;
    }
    ntwk_req r;
    memset(&r, 0, sizeof r);
    r.core = core;
    r.h = ntwk_curl.easy_init();
    // easy_init gives no reason for a NULL handle; it is reported as out of memory.
    if (r.h == NULL) {
        vkc_set_errmsg(core, 14001, t->url, "ntwk_do_request", NULL, NULL);
        if (raise) vkc_rethrow(core);
        return 0;
    }
    ntwk_sink sink;
    memset(&sink, 0, sizeof sink);
    // Stays 0 when perform raises.
    int ok = 0;
    /* perform raises only for internal errors; the handle is freed on
     * every path. */
    VKC_TRY(core) { ok = perform(&r, t, cls, allowed, data, length, post, response, &sink); }
    if (VKC_CATCH(core)) {
        // Same release as the normal path; the error then continues to the caller's try level.
        if (r.headers != NULL) ntwk_curl.slist_free_all(r.headers);
        ntwk_curl.easy_cleanup(r.h);
        vkc_rethrow(core);
    }
    if (r.headers != NULL) ntwk_curl.slist_free_all(r.headers);
    ntwk_curl.easy_cleanup(r.h);
    /* Out of memory while collecting the body is never swallowed. */
    if (sink.memout || (!ok && raise)) vkc_rethrow(core);
    return ok;
}

// Sends length bytes of data as the body, with the purpose's Content-Type header, and writes the
// reply body into response. Returns 1, or 0 when raise is 0.
int ntwk_post(vkc_core *core, ntwk_transport *t, const void *data, size_t length,
              vkc_bs *response, int raise)
{
    return ntwk_do_request(core, t, data, length, 1, response, raise);
}

// Fetches the transport's URL without a body, writing the reply into response under the same
// checks as ntwk_post.
int ntwk_get(vkc_core *core, ntwk_transport *t, vkc_bs *response, int raise)
{
    return ntwk_do_request(core, t, NULL, 0, 0, response, raise);
}
