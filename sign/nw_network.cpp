/* Network transport: the message table 14000-14008 and the process-wide
 * initialisation and clean-up of libcurl, run under the named mutex "cURL"
 * when a library object first needs the network and at its deletion.
 * libcurl is loaded with dlopen on that first use: it pulls in a TLS stack,
 * Kerberos, LDAP and SSH, several megabytes of resident pages that a
 * process which never goes on the network should not carry.  Calls libcurl
 * (through the function table below) and the core. */
#include <dlfcn.h>

#include <curl/curl.h>

#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "nw_network"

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

static const vkc_error_block ntwk_errtab = {(int)(sizeof ntwk_errors / sizeof ntwk_errors[0]),
                                            ntwk_errors};

#define NTWK_ERRSLOT 7

void ntwk_register_errtab(vkc_core *core)
{
    vkc_register_errtab(core, NTWK_ERRSLOT, &ntwk_errtab);
}

/* The libcurl entry points in use, resolved once when the library is
 * loaded; written only under the mutex "cURL" and never unloaded (libcurl's
 * TLS stack keeps process-wide state of its own). */
static struct {
    void *handle;
    CURLcode (*global_init)(long flags);
    void (*global_cleanup)(void);
    const char *(*easy_strerror)(CURLcode code);
} ntwk_curl;

/* Loads libcurl and resolves the table; 0 with message 14002 when the
 * library or one of its functions is missing. */
static int ntwk_load(vkc_core *core)
{
    if (ntwk_curl.handle != NULL) return 1;
    void *h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
        const char *why = dlerror();
        vkc_set_errmsg(core, 14002, "dlopen", why != NULL ? why : "libcurl.so.4", NULL, NULL);
        return 0;
    }
    void *init = dlsym(h, "curl_global_init");
    void *cleanup = dlsym(h, "curl_global_cleanup");
    void *strerror_fn = dlsym(h, "curl_easy_strerror");
    if (init == NULL || cleanup == NULL || strerror_fn == NULL) {
        vkc_set_errmsg(core, 14002, "dlsym", "libcurl.so.4", NULL, NULL);
        dlclose(h);
        return 0;
    }
    ntwk_curl.global_init = (CURLcode (*)(long))init;
    ntwk_curl.global_cleanup = (void (*)(void))cleanup;
    ntwk_curl.easy_strerror = (const char *(*)(CURLcode))strerror_fn;
    ntwk_curl.handle = h;
    return 1;
}

int ntwk_init_cb(vkc_core *core, va_list args)
{
    (void)args;
    if (!ntwk_load(core)) return 0;
    CURLcode rc = ntwk_curl.global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) {
        vkc_set_errmsg(core, 14002, "curl_global_init", ntwk_curl.easy_strerror(rc), NULL, NULL);
        return 0;
    }
    return 1;
}

int ntwk_shutdown_cb(vkc_core *core)
{
    (void)core;
    if (ntwk_curl.handle != NULL) ntwk_curl.global_cleanup();
    return 1;
}

int ntwk_start(vkc_core *core, int *up)
{
    if (*up) return 1;
    if (!vkc_mt_init_once(core, VKC_MT_CURL, ntwk_init_cb)) return 0;
    *up = 1;
    return 1;
}
