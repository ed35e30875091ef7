/* Tests of the named process-wide mutexes: once-initialisation and
 * shutdown counted across contexts in several threads, the pinning of
 * shutdown strategy 1 next to contexts of strategy 0, failing and raising
 * init and shutdown functions, the error state, protected calls, the
 * interrupt records, and real ICU start and clean-up.
 * Each test uses rows of its own: a row keeps its registered functions
 * for the life of the process. */
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include <unicode/putil.h>
#include <unicode/uchar.h>

#include "vkc.h"
#include "test_support.h"

namespace {

using zt::error_of;
using zt::slurp;

/* ---- counting callbacks of a pretend library (row cURL) ---- */

std::atomic<int> g_inits{0}, g_shutdowns{0}, g_faults{0};
std::atomic<bool> g_up{false};
std::atomic<int> g_mode{0}; /* 0 succeed, 1 return 0, 2 raise */

int count_init(vkc_core *core, va_list ap)
{
    int magic = va_arg(ap, int);
    if (magic != 4711) g_faults++;
    if (g_mode == 1) return 0;
    if (g_mode == 2) vkc_error(core, 1901, NULL, NULL, NULL, NULL);
    if (g_up.exchange(true)) g_faults++; /* initialised twice */
    g_inits++;
    return 1;
}

int count_shutdown(vkc_core *)
{
    if (!g_up.exchange(false)) g_faults++; /* shut down while down */
    g_shutdowns++;
    return 1;
}

struct ThreadArg {
    int iterations;
    int failures;
};

void *worker(void *p)
{
    ThreadArg *a = (ThreadArg *) p;
    for (int i = 0; i < a->iterations; i++) {
        vkc_core *core = zt::new_core();
        if (core == NULL) {
            a->failures++;
            continue;
        }
        if (vkc_mt_init_once(core, VKC_MT_CURL, count_init, 4711) != 1) a->failures++;
        /* the library is up while this context holds its reference */
        if (!g_up) a->failures++;
        if ((i & 7) == 0) usleep(50);
        if (vkc_mt_shutdown_once(core, VKC_MT_CURL, count_shutdown) != 1) a->failures++;
        vkc_delete_core(core);
    }
    return NULL;
}

TEST(MtTest, EightThreadsCountInitialisationsAndShutdowns)
{
    g_inits = g_shutdowns = g_faults = 0;
    g_up = false;
    g_mode = 0;
    const int nthreads = 8;
    pthread_t th[nthreads];
    ThreadArg args[nthreads];
    for (int t = 0; t < nthreads; t++) {
        args[t] = ThreadArg{300, 0};
        ASSERT_EQ(pthread_create(&th[t], NULL, worker, &args[t]), 0);
    }
    for (int t = 0; t < nthreads; t++) pthread_join(th[t], NULL);
    for (int t = 0; t < nthreads; t++) EXPECT_EQ(args[t].failures, 0) << "thread " << t;
    EXPECT_EQ(g_faults, 0);
    EXPECT_GE(g_inits, 1);
    /* one shutdown per 1 -> 0, one initialisation per 0 -> 1 */
    EXPECT_EQ(g_inits.load(), g_shutdowns.load());
    EXPECT_FALSE(g_up);
}

TEST(MtTest, InitFailureAndExceptionLeaveRowUsable)
{
    g_inits = g_shutdowns = g_faults = 0;
    g_up = false;
    vkc_core *core = zt::new_core();
    ASSERT_NE(core, nullptr);

    g_mode = 1;
    EXPECT_EQ(vkc_mt_init_once(core, VKC_MT_CURL, count_init, 4711), 0);
    g_mode = 2;
    EXPECT_EQ(error_of(core, [&] { vkc_mt_init_once(core, VKC_MT_CURL, count_init, 4711); }), 1901);
    /* the mutex was released: the next call goes through and initialises */
    g_mode = 0;
    EXPECT_EQ(vkc_mt_init_once(core, VKC_MT_CURL, count_init, 4711), 1);
    EXPECT_EQ(g_inits, 1);
    EXPECT_EQ(vkc_mt_shutdown_once(core, VKC_MT_CURL, count_shutdown), 1);
    EXPECT_EQ(g_shutdowns, 1);
    EXPECT_EQ(g_faults, 0);
    vkc_delete_core(core);
}

/* ---- shutdown strategy 1 next to strategy 0 (row "OpenSSL KTV") ---- */

std::atomic<int> s_inits{0}, s_shutdowns{0};
int pin_init(vkc_core *, va_list)
{
    s_inits++;
    return 1;
}
int pin_shutdown(vkc_core *)
{
    s_shutdowns++;
    return 1;
}

TEST(MtTest, StrategyOnePinsTheRowForOtherContexts)
{
    vkc_core *b = zt::new_core(); /* strategy 0 */
    vkc_core *a = zt::new_core(); /* strategy 1 */
    vkc_core *c = zt::new_core(); /* strategy 0 */
    ASSERT_TRUE(a && b && c);
    a->shutdownstrategy = 1;

    EXPECT_EQ(vkc_mt_init_once(b, VKC_MT_OPENSSL_KTV_RNG, pin_init), 1);
    EXPECT_EQ(vkc_mt_init_once(a, VKC_MT_OPENSSL_KTV_RNG, pin_init), 1);
    EXPECT_EQ(vkc_mt_init_once(a, VKC_MT_OPENSSL_KTV_RNG, pin_init), 1);
    EXPECT_EQ(s_inits, 1);
    /* b's shutdown must not tear the library down under a */
    EXPECT_EQ(vkc_mt_shutdown_once(b, VKC_MT_OPENSSL_KTV_RNG, pin_shutdown), 1);
    EXPECT_EQ(s_shutdowns, 0);
    EXPECT_EQ(vkc_mt_shutdown_once(a, VKC_MT_OPENSSL_KTV_RNG, pin_shutdown), 1);
    EXPECT_EQ(vkc_mt_shutdown_once(a, VKC_MT_OPENSSL_KTV_RNG, pin_shutdown), 1);
    EXPECT_EQ(s_shutdowns, 0);
    /* later contexts of strategy 0 find the library up and leave it up */
    EXPECT_EQ(vkc_mt_init_once(c, VKC_MT_OPENSSL_KTV_RNG, pin_init), 1);
    EXPECT_EQ(vkc_mt_shutdown_once(c, VKC_MT_OPENSSL_KTV_RNG, pin_shutdown), 1);
    EXPECT_EQ(s_inits, 1);
    EXPECT_EQ(s_shutdowns, 0);
    /* the pin is not a reference a context can drop */
    EXPECT_EQ(vkc_mt_shutdown_once(c, VKC_MT_OPENSSL_KTV_RNG, pin_shutdown), 0);
    EXPECT_EQ(s_shutdowns, 0);
    vkc_delete_core(a);
    vkc_delete_core(b);
    vkc_delete_core(c);
}

/* ---- error state (row "OpenSSL") ---- */

std::atomic<int> e_inits{0};
int err_init(vkc_core *, va_list)
{
    e_inits++;
    return 1;
}
int err_shutdown(vkc_core *)
{
    return 1;
}

TEST(MtTest, ShutdownAtCountZeroPutsRowInErrorState)
{
    vkc_core *core = zt::new_core();
    ASSERT_NE(core, nullptr);
    std::string log = "/tmp/zorv_mt_err_" + std::to_string(getpid()) + ".log";
    ASSERT_EQ(error_of(core, [&] {
                  vkc_set_logg_options(core, ("filename=" + log + " classes={mt=1}").c_str());
              }),
              0);
    EXPECT_EQ(vkc_mt_shutdown_once(core, VKC_MT_OPENSSL, err_shutdown), 0);
    EXPECT_EQ(vkc_mt_init_once(core, VKC_MT_OPENSSL, err_init), 0);
    EXPECT_EQ(e_inits, 0);
    EXPECT_EQ(vkc_mt_shutdown_once(core, VKC_MT_OPENSSL, err_shutdown), 0);
    vkc_delete_logg(core);
    std::string text = slurp(log);
    unlink(log.c_str());
    char head[80];
    snprintf(head, sizeof head, "\tProcess %08lX: Thread ", (unsigned long) getpid());
    EXPECT_NE(text.find(head), std::string::npos) << text;
    EXPECT_NE(text.find(": Mutex 'OpenSSL': vkc_mt_shutdown_once(): Internal Error: Shutdown function called "
                        "while reference count is zero\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Mutex 'OpenSSL': vkc_mt_init_once(): Mutex is in error state, not calling init "
                        "function\n"),
              std::string::npos);
    EXPECT_NE(text.find("Mutex 'OpenSSL': vkc_mt_shutdown_once(): Mutex is in error state, not calling "
                        "shutdown function\n"),
              std::string::npos);
    EXPECT_NE(text.find("entered vkc_mt_init_once(), shutdown strategy 0\n"), std::string::npos);
    vkc_delete_core(core);
}

/* ---- mismatched functions (row "PKCS#11 Token") and protected calls ---- */

int tok_init_a(vkc_core *, va_list)
{
    return 1;
}
int tok_init_b(vkc_core *, va_list)
{
    return 1;
}

struct Shared {
    long counter;
};

int bump(vkc_core *, void *arg)
{
    Shared *s = (Shared *) arg;
    long v = s->counter;
    if ((v & 1023) == 0) sched_yield();
    s->counter = v + 1;
    return (int) (v & 0x7FFF);
}

int raise_under_lock(vkc_core *core, void *)
{
    vkc_error(core, 1901, NULL, NULL, NULL, NULL);
}

struct BumpArg {
    Shared *shared;
    int n;
};

void *bumper(void *p)
{
    BumpArg *a = (BumpArg *) p;
    vkc_core *core = zt::new_core();
    if (core == NULL) return NULL;
    for (int i = 0; i < a->n; i++) vkc_mt_protected_call(core, VKC_MT_PKCS11_MODULE, bump, a->shared);
    vkc_delete_core(core);
    return NULL;
}

TEST(MtTest, ProtectedCallsAndMismatchedInitFunctions)
{
    vkc_core *core = zt::new_core();
    ASSERT_NE(core, nullptr);
    Shared s = {0};
    EXPECT_EQ(vkc_mt_protected_call(core, VKC_MT_PKCS11_MODULE, bump, &s), 0);
    EXPECT_EQ(vkc_mt_protected_call(core, VKC_MT_PKCS11_MODULE, bump, &s), 1);

    /* an exception releases the mutex on its way out */
    EXPECT_EQ(error_of(core, [&] { vkc_mt_protected_call(core, VKC_MT_PKCS11_MODULE, raise_under_lock, NULL); }),
              1901);
    EXPECT_EQ(vkc_mt_protected_call(core, VKC_MT_PKCS11_MODULE, bump, &s), 2);

    const int nthreads = 8, n = 5000;
    pthread_t th[nthreads];
    BumpArg args[nthreads];
    for (int t = 0; t < nthreads; t++) {
        args[t] = BumpArg{&s, n};
        ASSERT_EQ(pthread_create(&th[t], NULL, bumper, &args[t]), 0);
    }
    for (int t = 0; t < nthreads; t++) pthread_join(th[t], NULL);
    EXPECT_EQ(s.counter, 3L + nthreads * n);

    /* two different init functions for one row: assertion, error state */
    EXPECT_EQ(vkc_mt_init_once(core, VKC_MT_PKCS11_TOKEN, tok_init_a), 1);
    EXPECT_EQ(error_of(core, [&] { vkc_mt_init_once(core, VKC_MT_PKCS11_TOKEN, tok_init_b); }), 1926);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "'vkx_mt'"), nullptr) << vkc_get_errmsg(core);
    EXPECT_EQ(vkc_mt_init_once(core, VKC_MT_PKCS11_TOKEN, tok_init_a), 0);
    /* the row's mutex is free again */
    EXPECT_EQ(vkc_mt_protected_call(core, VKC_MT_PKCS11_TOKEN, bump, &s), (int) ((3L + nthreads * n) & 0x7FFF));

    EXPECT_EQ(error_of(core, [&] { vkc_mt_protected_call(core, 6, bump, &s); }), 1926);
    EXPECT_STREQ(vkc_mt_mutex_name(VKC_MT_OPENSSL_KTV_RNG), "OpenSSL KTV Random Generator");
    EXPECT_EQ(vkc_mt_mutex_name(9), nullptr);
    EXPECT_EQ(vkc_mt_mutex_size(), 0u);
    char pid[32];
    snprintf(pid, sizeof pid, "%08lX", (unsigned long) getpid());
    EXPECT_STREQ(vkc_mt_getpid(core), pid);
    EXPECT_GE(strlen(vkc_mt_gettid(core)), 8u);
    vkc_delete_core(core);
}

/* ---- real ICU through the context ---- */

TEST(MtTest, IcuStartAndCleanUp)
{
    std::string log = "/tmp/zorv_mt_icu_" + std::to_string(getpid()) + ".log";
    unlink(log.c_str());
    vkc_core *a = zt::new_core();
    vkc_core *b = zt::new_core();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(error_of(a, [&] { vkc_set_logg_options(a, ("filename=" + log + " classes={mt=1}").c_str()); }),
              0);
    EXPECT_EQ(error_of(a, [&] { vkc_init_icu(a); }), 0);
    EXPECT_EQ(error_of(b, [&] { vkc_init_icu(b); }), 0);
    EXPECT_EQ(error_of(b, [&] { vkc_init_icu(b); }), 0); /* once per context */
    EXPECT_TRUE(u_isspace(0x20));
    EXPECT_TRUE(u_isUWhiteSpace(0x3000));
    /* The host's own ICU state: the library must not tear it down when its
     * last context lets go of ICU (u_cleanup would forget the directory). */
    u_setDataDirectory("/zorv-host-icu-data");
    vkc_delete_core(b);
    vkc_delete_core(a); /* the last reference: the row's shutdown runs */
    EXPECT_STREQ(u_getDataDirectory(), "/zorv-host-icu-data");
    u_setDataDirectory("");

    std::string text = slurp(log);
    unlink(log.c_str());
    size_t first = text.find("Mutex 'ICU': vkc_mt_init_once(): calling init function\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("Mutex 'ICU': vkc_mt_init_once(): reference count 1, result 1\n"), std::string::npos);
    EXPECT_NE(text.find("Mutex 'ICU': vkc_mt_shutdown_once(): calling shutdown function\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Mutex 'ICU': vkc_mt_shutdown_once(): reference count 0, result 1\n"),
              std::string::npos);

    /* ICU is there again for a new context */
    vkc_core *c = zt::new_core();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(error_of(c, [&] { vkc_init_icu(c); }), 0);
    EXPECT_TRUE(u_isspace(0x09));
    vkc_delete_core(c);
}

/* ---- interrupt records ---- */

int g_polls = 0;
int poll_cb(void *arg)
{
    g_polls++;
    return *(int *) arg;
}
int g_handled = 0;
void count_handler(vkc_core *, vkc_intr *, int reason)
{
    g_handled += reason;
}

TEST(IntrTest, PollingAndDisarming)
{
    vkc_core *core = zt::new_core();
    ASSERT_NE(core, nullptr);
    vkc_intr *rec = &core->intr;
    EXPECT_EQ(rec->callback, nullptr);
    EXPECT_EQ(rec->document, -1);
    EXPECT_EQ(rec->page, -1);
    EXPECT_EQ(core->intr_period, 100000);

    /* nothing installed: the exit hook and disabling do nothing */
    vkc_intr_tl_exit_function(&core->intr_tl);
    vkc_intr_disable(rec);
    EXPECT_EQ(rec->counter, 0);

    int answer = 0;
    g_polls = g_handled = 0;
    vkc_intr_set_callbacks(rec, poll_cb, count_handler, NULL);
    for (int i = 0; i < 100000; i++) vkc_intr_run_callback(core, rec, &answer, 3);
    EXPECT_EQ(g_polls, 0);
    vkc_intr_run_callback(core, rec, &answer, 3); /* the 100001st poll */
    EXPECT_EQ(g_polls, 1);
    EXPECT_EQ(rec->counter, 0);

    answer = 1;
    vkc_intr_run_callback_forced(core, rec, &answer, 4);
    EXPECT_EQ(g_polls, 2);
    EXPECT_EQ(g_handled, 4);
    EXPECT_EQ(rec->callback, nullptr);
    for (int i = 0; i < 200001; i++) vkc_intr_run_callback(core, rec, &answer, 3);
    vkc_intr_run_callback_forced(core, rec, &answer, 3);
    EXPECT_EQ(g_polls, 2);
    EXPECT_EQ(g_handled, 4);

    vkc_intr_set_doc(rec, 3);
    EXPECT_EQ(rec->document, 3);
    EXPECT_EQ(rec->page, -1);
    vkc_intr_set_page(rec, 5);
    EXPECT_EQ(rec->document, -1);
    EXPECT_EQ(rec->page, 5);

    /* the default handler maps the reason to the interruption errors */
    vkc_intr_set_doc(rec, 2);
    vkc_intr_set_callbacks(rec, poll_cb, vkc_intr_default_handler, NULL);
    EXPECT_EQ(error_of(core, [&] { vkc_intr_do_callback(core, rec, &answer, 9); }), 1085);
    EXPECT_STREQ(vkc_get_errmsg(core), "Processing of document '2' interrupted by application callback (reason code 9)");
    vkc_intr_set_page(rec, 7);
    vkc_intr_set_callbacks(rec, poll_cb, vkc_intr_default_handler, NULL);
    EXPECT_EQ(error_of(core, [&] { vkc_intr_do_callback(core, rec, &answer, 9); }), 1083);
    vkc_delete_core(core);
}

TEST(IntrTest, TimeLimitAccumulatesTimeInsideCalls)
{
    vkc_core *core = zt::new_core();
    ASSERT_NE(core, nullptr);
    vkc_intr_tl *tl = &core->intr_tl;
    EXPECT_EQ(tl->core, core);
    /* an hour: no pause of a busy machine between two calls reaches it */
    tl->limit.sec = 3600;
    tl->limit.nsec = 0;
    vkc_intr_set_callbacks(&core->intr, vkc_intr_timelimit_cb, vkc_intr_default_handler, NULL);
    vkc_intr_set_doc(&core->intr, 0);

    vkc_intr_tl_enter_function(tl);
    EXPECT_GT(tl->lastentry.sec, 0);
    EXPECT_EQ(error_of(core, [&] { vkc_intr_tl_exit_function(tl); }), 0);
    EXPECT_LT(tl->accumulated.sec, 3600);

    /* time spent outside calls does not count */
    vkc_timespec before = tl->accumulated;
    usleep(20000);
    vkc_intr_tl_enter_function(tl);
    EXPECT_EQ(error_of(core, [&] { vkc_intr_tl_exit_function(tl); }), 0);
    EXPECT_LT(tl->accumulated.sec - before.sec, 3600);

    /* pretend a long call: the limit is exceeded at the exit */
    vkc_intr_tl_enter_function(tl);
    tl->lastentry.sec -= 7200;
    EXPECT_EQ(error_of(core, [&] { vkc_intr_tl_exit_function(tl); }), 1089);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "timeout of 3600 seconds (reason code 6)"), nullptr)
        << vkc_get_errmsg(core);
    EXPECT_EQ(core->intr.callback, nullptr);
    vkc_delete_core(core);
}

}  // namespace
