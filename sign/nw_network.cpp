/* Network transport: the message table 14000-14008 and the process-wide
 * initialisation and clean-up of libcurl, run under the named mutex "cURL"
 * by the library object's creation and deletion.  Calls libcurl and the
 * core. */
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

int ntwk_init_cb(vkc_core *core, va_list args)
{
    (void)args;
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) {
        vkc_set_errmsg(core, 14002, "curl_global_init", curl_easy_strerror(rc), NULL, NULL);
        return 0;
    }
    return 1;
}

int ntwk_shutdown_cb(vkc_core *core)
{
    (void)core;
    curl_global_cleanup();
    return 1;
}
