/* Named process-wide mutexes: a static table of rows, each a POSIX mutex
 * with the reference count of a library's once-initialisation, so that ICU,
 * OpenSSL, cURL and the PKCS#11 module are started and shut down once for
 * all contexts of the process in whatever threads they run.  Calls the core
 * spine (errors, try levels), logging and the option-list retrieval. */
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "vkc.h"

#define VKC_UNIT "vkx_mt"

#define VKC_MT_ROWS 7 /* one row more than the named ones, unused */

/* One row.  pinned: a context with shutdown strategy 1 used the row; the
 * row then holds one reference of its own, so it is never shut down before
 * the process ends, whatever the strategies of the other contexts. */
typedef struct vkc_mtx_ref_count_s {
    pthread_mutex_t mutex;
    int refcount;
    int error;
    int pinned;
    vkc_mt_init_fn init;
    vkc_mt_shutdown_fn shutdown;
} vkc_mtx_ref_count;

#define MT_ROW_INIT {PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, NULL, NULL}
static vkc_mtx_ref_count vkc_mtx_ref_counts[VKC_MT_ROWS] = {MT_ROW_INIT, MT_ROW_INIT, MT_ROW_INIT,
                                                             MT_ROW_INIT, MT_ROW_INIT, MT_ROW_INIT,
                                                             MT_ROW_INIT};

static const vkc_keylist vkc_mt_mutex_names[] = {
    {"ICU", VKC_MT_ICU},
    {"OpenSSL", VKC_MT_OPENSSL},
    {"OpenSSL KTV Random Generator", VKC_MT_OPENSSL_KTV_RNG},
    {"cURL", VKC_MT_CURL},
    {"PKCS#11 Module", VKC_MT_PKCS11_MODULE},
    {"PKCS#11 Token", VKC_MT_PKCS11_TOKEN},
    {NULL, 0}};

const char *vkc_mt_mutex_name(int mutex)
{
    return vkc_get_keyword(mutex, vkc_mt_mutex_names);
}

static unsigned long mt_tid_value(void)
{
    pthread_t t = pthread_self();
    unsigned long v = 0;
    memcpy(&v, &t, sizeof t < sizeof v ? sizeof t : sizeof v);
    return v;
}

const char *vkc_mt_getpid(vkc_core *core)
{
    return vkc_errprintf(core, "%08lX", (unsigned long) getpid());
}

const char *vkc_mt_gettid(vkc_core *core)
{
    return vkc_errprintf(core, "%08lX", mt_tid_value());
}

size_t vkc_mt_mutex_size(void)
{
    return 0;
}

void vkc_mt_mutex_init(void *area)
{
    (void) area;
}

void vkc_mt_set_opts(vkc_core *core, vkc_resopt *list)
{
    int v;
    if (vkc_get_optvalues("shutdownstrategy", list, &v, NULL) > 0) core->shutdownstrategy = v;
}

/* One log line "\tProcess ..: Thread ..: Mutex '..': <event>\n"; with
 * mtonly set only when class mt is at level 1 or more, else whenever
 * logging is on. */
static void mt_log(vkc_core *core, int mutex, int mtonly, const char *format, ...)
{
    if (mtonly ? !vkc_logg_is_enabled(core, 1, VKC_LC_MT) : !vkc_logg_is_enabled(core, 0, VKC_LC_MT))
        return;
    char pid[24], tid[24];
    vkc_snprintf(core, pid, sizeof pid, "%08lX", (unsigned long) getpid());
    vkc_snprintf(core, tid, sizeof tid, "%08lX", mt_tid_value());
    const char *name = vkc_mt_mutex_name(mutex);
    vkc_logg(core, "\tProcess %s: Thread %s: Mutex '%s': ", pid, tid, name != NULL ? name : "");
    va_list ap;
    va_start(ap, format);
    vkc_logg_output(core, format, ap);
    va_end(ap);
    vkc_logg(core, "\n");
}

[[noreturn]] static void mt_raise(vkc_core *core, int number, int mutex, int rc)
{
    const char *pid = vkc_mt_getpid(core);
    const char *tid = vkc_mt_gettid(core);
    const char *num = vkc_errprintf(core, "%d", rc);
    const char *name = vkc_mt_mutex_name(mutex);
    vkc_error(core, number, pid, tid, name != NULL ? name : "", num);
}

static vkc_mtx_ref_count *mt_row(vkc_core *core, int mutex)
{
    VKC_ASSERT(core, mutex >= 0 && mutex < VKC_MT_COUNT);
    return &vkc_mtx_ref_counts[mutex];
}

/* Each function opens its try level before it takes the mutex, so that
 * every error raised while the mutex is held (lock and unlock failures,
 * assertions, exceptions of the called function) passes the catch, which
 * releases the mutex before the error travels on. */

int vkc_mt_init_once(vkc_core *core, int mutex, vkc_mt_init_fn init, ...)
{
    vkc_mtx_ref_count *row = mt_row(core, mutex);
    volatile int locked = 0, result = 0, count = 0, inerror = 0;
    va_list ap;

    mt_log(core, mutex, 1, "entered vkc_mt_init_once(), shutdown strategy %d", core->shutdownstrategy);

    va_start(ap, init);
    VKC_TRY(core)
    {
        int rc = pthread_mutex_lock(&row->mutex);
        if (rc != 0) mt_raise(core, 1962, mutex, rc);
        locked = 1;

        if (row->error) {
            inerror = 1;
        } else {
            mt_log(core, mutex, 1, "vkc_mt_init_once(): reference count %u", (unsigned) row->refcount);
            if (row->init == NULL) {
                row->init = init;
            } else if (row->init != init) {
                row->error = 1;
                vkc_assert_failed(core, VKC_UNIT, __LINE__);
            }
            if (row->refcount == 0) {
                mt_log(core, mutex, 1, "vkc_mt_init_once(): calling init function");
                result = init(core, ap);
            } else {
                result = 1;
            }
            if (result) {
                row->refcount++;
                if (core->shutdownstrategy == 1 && !row->pinned) {
                    row->pinned = 1;
                    row->refcount++;
                }
            }
        }
        count = row->refcount;

        locked = 0;
        rc = pthread_mutex_unlock(&row->mutex);
        if (rc != 0) mt_raise(core, 1963, mutex, rc);
    }
    if (VKC_CATCH(core)) {
        if (locked) pthread_mutex_unlock(&row->mutex);
        va_end(ap);
        vkc_rethrow(core);
    }
    va_end(ap);

    if (inerror)
        mt_log(core, mutex, 0, "vkc_mt_init_once(): Mutex is in error state, not calling init function");
    mt_log(core, mutex, 1, "vkc_mt_init_once(): reference count %u, result %d", (unsigned) count,
           result != 0);
    return result != 0;
}

int vkc_mt_shutdown_once(vkc_core *core, int mutex, vkc_mt_shutdown_fn shutdown)
{
    vkc_mtx_ref_count *row = mt_row(core, mutex);
    volatile int locked = 0, result = 0, count = 0, inshutdown = 0;

    mt_log(core, mutex, 1, "entered vkc_mt_shutdown_once(), shutdown strategy %d",
           core->shutdownstrategy);

    VKC_TRY(core)
    {
        int rc = pthread_mutex_lock(&row->mutex);
        if (rc != 0) {
            row->error = 1;
            mt_log(core, mutex, 0,
                   "vkc_mt_shutdown_once(): Error while acquiring mutex: pthread error number %d", rc);
        } else {
            locked = 1;
        }

        if (!locked) {
            result = 0;
        } else if (core->shutdownstrategy == 1) {
            /* The library stays initialised until the process ends: the
             * row is pinned (it keeps a reference of its own) and the
             * caller's reference is dropped without any shutdown. */
            if (!row->error && row->refcount > row->pinned) {
                if (!row->pinned) {
                    row->pinned = 1;
                    row->refcount++;
                }
                row->refcount--;
            }
            result = 1;
        } else if (row->error) {
            mt_log(core, mutex, 0,
                   "vkc_mt_shutdown_once(): Mutex is in error state, not calling shutdown function");
            result = 0;
        } else {
            if (row->shutdown == NULL) {
                row->shutdown = shutdown;
            } else if (row->shutdown != shutdown) {
                row->error = 1;
                mt_log(core, mutex, 0,
                       "vkc_mt_shutdown_once(): Internal Error: Multiple shutdown functions passed for "
                       "same mutex");
                vkc_assert_failed(core, VKC_UNIT, __LINE__);
            }
            if (row->refcount - row->pinned <= 0) {
                /* no reference of a context is left (the pin is not one) */
                row->error = 1;
                mt_log(core, mutex, 0,
                       "vkc_mt_shutdown_once(): Internal Error: Shutdown function called while "
                       "reference count is zero");
                result = 0;
            } else {
                if (row->refcount == 1) {
                    mt_log(core, mutex, 1, "vkc_mt_shutdown_once(): calling shutdown function");
                    inshutdown = 1;
                    result = shutdown(core);
                    inshutdown = 0;
                } else {
                    result = 1;
                }
                if (result) row->refcount--;
            }
        }
        count = row->refcount;

        if (locked) {
            locked = 0;
            rc = pthread_mutex_unlock(&row->mutex);
            if (rc != 0) {
                row->error = 1;
                mt_log(core, mutex, 0,
                       "vkc_mt_shutdown_once(): Error while releasing mutex: pthread error number %d",
                       rc);
                result = 0;
            }
        }
    }
    if (VKC_CATCH(core)) {
        if (inshutdown) row->error = 1;
        if (locked) pthread_mutex_unlock(&row->mutex);
        if (!inshutdown) vkc_rethrow(core);
        mt_log(core, mutex, 0, "vkc_mt_shutdown_once(): Internal Error: Shutdown function threw exception");
        vkc_check_rethrow(core);
        result = 0;
    }

    mt_log(core, mutex, 1, "vkc_mt_shutdown_once(): reference count %u, result %d", (unsigned) count,
           result != 0);
    return result != 0;
}

int vkc_mt_protected_call(vkc_core *core, int mutex, vkc_mt_protected_fn function, void *arg)
{
    vkc_mtx_ref_count *row = mt_row(core, mutex);
    volatile int locked = 0, result = 0;

    mt_log(core, mutex, 1, "entered vkc_mt_protected_call()");
    VKC_TRY(core)
    {
        int rc = pthread_mutex_lock(&row->mutex);
        if (rc != 0) mt_raise(core, 1962, mutex, rc);
        locked = 1;
        mt_log(core, mutex, 1, "vkc_mt_protected_call(): calling function");
        result = function(core, arg);
        locked = 0;
        rc = pthread_mutex_unlock(&row->mutex);
        if (rc != 0) mt_raise(core, 1963, mutex, rc);
    }
    if (VKC_CATCH(core)) {
        if (locked) pthread_mutex_unlock(&row->mutex);
        vkc_rethrow(core);
    }

    mt_log(core, mutex, 1, "vkc_mt_protected_call(): result %d", (int) result);
    return result;
}
