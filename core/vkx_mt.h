/* Named process-wide mutexes with reference-counted once-initialisation of
 * the libraries whose state is process-wide (ICU, OpenSSL, cURL, PKCS#11),
 * and process and thread ids as text (vkx_mt.cpp). */
#ifndef VKX_MT_H
#define VKX_MT_H

#include <stdarg.h>
#include "vkx_core.h"

typedef struct vkc_resopt_s vkc_resopt;

/* Rows of the process-wide table (names: vkc_mt_mutex_names). */
enum {
    VKC_MT_ICU = 0,
    VKC_MT_OPENSSL = 1,
    VKC_MT_OPENSSL_KTV_RNG = 2,
    VKC_MT_CURL = 3,
    VKC_MT_PKCS11_MODULE = 4,
    VKC_MT_PKCS11_TOKEN = 5,
    VKC_MT_COUNT = 6
};

/* An init function receives the further arguments of vkc_mt_init_once and
 * returns non-zero on success; a shutdown function returns non-zero on
 * success; a protected function's result is handed back unchanged. */
typedef int (*vkc_mt_init_fn)(vkc_core *core, va_list args);
typedef int (*vkc_mt_shutdown_fn)(vkc_core *core);
typedef int (*vkc_mt_protected_fn)(vkc_core *core, void *arg);

/* Runs init only for the first reference of the row; 1 when the library is
 * initialised (now or before), 0 when the row is in error state or init
 * returned 0.  Raises 1962/1963 on lock/unlock failures; an exception of
 * init travels on with the mutex released.  Under shutdown strategy 1 the
 * row is pinned: it is never shut down before the process ends. */
int vkc_mt_init_once(vkc_core *core, int mutex, vkc_mt_init_fn init, ...);
/* Drops a reference and runs shutdown when the last one goes; 1 on success,
 * 0 on failure (the row is then in error state). */
int vkc_mt_shutdown_once(vkc_core *core, int mutex, vkc_mt_shutdown_fn shutdown);
/* Runs function(core, arg) while holding the named mutex. */
int vkc_mt_protected_call(vkc_core *core, int mutex, vkc_mt_protected_fn function, void *arg);

/* Process and thread id as "%08lX" text in a parameter buffer of
 * vkc_errprintf. */
const char *vkc_mt_getpid(vkc_core *core);
const char *vkc_mt_gettid(vkc_core *core);

/* The per-context mutex area has size 0: the process-wide table is the only
 * storage. */
size_t vkc_mt_mutex_size(void);
/* Reads the option shutdownstrategy of a parsed list into the context. */
void vkc_mt_set_opts(vkc_core *core, vkc_resopt *list);
void vkc_mt_mutex_init(void *area);
/* Name of a row, or NULL for an index out of range. */
const char *vkc_mt_mutex_name(int mutex);

#endif
