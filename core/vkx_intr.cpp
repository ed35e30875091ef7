/* Interrupt and time-limit records of a context: a callback polled from
 * processing loops whose positive answer is turned into an interruption
 * error by a handler, and the time accumulated inside API calls for the
 * time-limit callback.  The records live in the public core context.
 * Calls the core spine (errors), logging, time functions and option-list
 * retrieval. */
#include <stdint.h>

#include "vkc.h"

#define VKC_UNIT "vkx_intr"

// Reason code handed to the handler when the time-limit callback answers non-zero in
// vkc_intr_tl_exit_function; vkc_intr_default_handler chooses the timeout errors 1087 and 1089 for
// it.
#define INTR_REASON_TIMEOUT 6

// The record starts disarmed: with a NULL callback every run function returns at once. A document
// or page of -1 means neither is named in the interruption errors.
void vkc_intr_init(vkc_intr *rec)
{
    rec->callback = NULL;
    rec->handler = NULL;
    rec->userdata = NULL;
    rec->document = -1;
    rec->page = -1;
    rec->counter = 0;
}

void vkc_intr_tl_init(vkc_core *core, vkc_intr_tl *tl)
{
    tl->core = core;
    tl->accumulated = vkc_timespec_zero();
    tl->limit = vkc_timespec_zero();
    tl->lastentry = vkc_timespec_zero();
}

// Called on each API entry from the logging enter path. It resets the polling counter so every
// call starts a fresh period, and it stamps the entry time only while a limit of at least one
// second is set; vkc_intr_timelimit_cb measures from that stamp.
void vkc_intr_tl_enter_function(vkc_intr_tl *tl)
{
    vkc_core *core = tl->core;
    if (core == NULL) return;
    core->intr.counter = 0;
    if (tl->limit.sec >= 1) vkc_timespec_get(&tl->lastentry);
}

/* The callback fired: it is disarmed for good before the handler runs, so
 * that a handler that raises leaves no armed record behind. */
static void intr_fire(vkc_core *core, vkc_intr *rec, int reason)
{
    rec->callback = NULL;
    if (rec->handler != NULL) rec->handler(core, rec, reason);
}

void vkc_intr_tl_exit_function(vkc_intr_tl *tl)
{
    vkc_core *core = tl->core;
    // The armed callback gets the time-limit record as its argument, so with vkc_intr_timelimit_cb
    // installed the time spent since entry is added before the limit is checked.
    if (core == NULL || core->intr.callback == NULL) return;
    if (core->intr.callback(tl) != 0) intr_fire(core, &core->intr, INTR_REASON_TIMEOUT);
}

void vkc_intr_disable(vkc_intr *rec)
{
    rec->callback = NULL;
}

void vkc_intr_set_callbacks(vkc_intr *rec, vkc_intr_callback callback, vkc_intr_handler handler,
                            void *userdata)
{
    rec->callback = callback;
    rec->handler = handler;
    rec->userdata = userdata;
}

void vkc_intr_set_doc(vkc_intr *rec, int document)
{
    // Document and page exclude each other: naming one clears the other, so the handler reports
    // either the page error or the document error.
    rec->document = document;
    rec->page = -1;
}

void vkc_intr_set_page(vkc_intr *rec, int page)
{
    rec->document = -1;
    rec->page = page;
}

void vkc_intr_run_callback(vkc_core *core, vkc_intr *rec, void *arg, int reason)
{
    if (rec == NULL || rec->callback == NULL) return;
    // The callback is polled only once every period+1 calls. With intr_period 2 the counter goes
    // from 0 to 1 to 2 on the first two calls, and the third call resets it and runs the callback.
    if (rec->counter < core->intr_period) {
        rec->counter++;
        return;
    }
    rec->counter = 0;
    if (rec->callback(arg) != 0) intr_fire(core, rec, reason);
}

void vkc_intr_do_callback(vkc_core *core, vkc_intr *rec, void *arg, int reason)
{
    // Unlike vkc_intr_run_callback, this ignores the period and requires an armed record.
    VKC_ASSERT(core, rec != NULL && rec->callback != NULL);
    if (rec->callback(arg) != 0) intr_fire(core, rec, reason);
}

void vkc_intr_run_callback_forced(vkc_core *core, vkc_intr *rec, void *arg, int reason)
{
    if (rec == NULL || rec->callback == NULL) return;
    if (rec->callback(arg) != 0) intr_fire(core, rec, reason);
}

void vkc_intr_set_opts(vkc_core *core, vkc_resopt *list, vkc_intr_handler handler, void *userdata)
{
    int timeout;
    // A timeout below 1 disarms the callback and zeroes the limit. A positive timeout arms
    // vkc_intr_timelimit_cb and restarts timing from now, keeping the time already accumulated.
    if (vkc_get_optvalues("timeout", list, &timeout, NULL) > 0) {
        vkc_intr_tl *tl = &core->intr_tl;
        vkc_timespec now;
        vkc_timespec_get(&now);
        if (timeout < 1) {
            core->intr.callback = NULL;
            tl->limit = vkc_timespec_zero();
            vkc_logg_cond(core, 2, VKC_LC_API, "\ttimeout: disabled at: %ld.%09ld\n", (long) now.sec,
                          (long) now.nsec);
        } else {
            tl->limit.sec = timeout;
            tl->limit.nsec = 0;
            vkc_intr_set_callbacks(&core->intr, vkc_intr_timelimit_cb, handler, userdata);
            tl->lastentry = now;
            vkc_logg_cond(core, 2, VKC_LC_API, "\ttimeout: enabled at: %ld.%09ld\n", (long) now.sec,
                          (long) now.nsec);
        }
    }
    int period;
    // The period is multiplied by 1000 to get the number of calls between polls. Values above
    // INT32_MAX/1000 (2147483) clamp to INT32_MAX so the product cannot overflow, and negative
    // values give 0, which polls on every call. Example: 5 gives 5000.
    if (vkc_get_optvalues("inputcallbackperiod", list, &period, NULL) > 0) {
        /* kept within int range */
        core->intr_period = period > INT32_MAX / 1000 ? INT32_MAX : (period < 0 ? 0 : period * 1000);
    }
}

int vkc_intr_timelimit_cb(void *arg)
{
    vkc_intr_tl *tl = (vkc_intr_tl *) arg;
    vkc_core *core = tl->core;
    vkc_timespec now, d;
    vkc_timespec_get(&now);
    vkc_logg_cond(core, 3, VKC_LC_API, "\ttimeout: previous time %ld.%09ld, now %ld.%09ld\n",
                  (long) tl->lastentry.sec, (long) tl->lastentry.nsec, (long) now.sec, (long) now.nsec);
    // Only a positive difference is added and moves lastentry forward, so a clock reading that did
    // not advance adds nothing. Example: with a 10 s limit, 9.5 s accumulated and 0.7 s since
    // entry, the total is 10.2 s and the answer is non-zero.
    vkc_timespec_diff(&d, &now, &tl->lastentry);
    vkc_timespec zero = vkc_timespec_zero();
    if (vkc_timespec_cmp(&d, &zero) > 0) {
        tl->lastentry = now;
        vkc_timespec_add(&tl->accumulated, &tl->accumulated, &d);
        vkc_logg_cond(core, 2, VKC_LC_API, "\ttimeout: new timespan %ld.%09ld, accumulated time %ld.%09ld\n",
                      (long) d.sec, (long) d.nsec, (long) tl->accumulated.sec,
                      (long) tl->accumulated.nsec);
    } else {
        vkc_logg_cond(core, 2, VKC_LC_API,
                      "\ttimeout: no time difference measured, accumulated time %ld.%09ld\n",
                      (long) tl->accumulated.sec, (long) tl->accumulated.nsec);
    }
    return vkc_timespec_cmp(&tl->accumulated, &tl->limit) > 0;
}

void vkc_intr_default_handler(vkc_core *core, vkc_intr *rec, int reason)
{
    // The most specific error is chosen first. A timeout reports the limit in seconds, with 1087
    // when a page is set and 1089 otherwise; other reasons use 1083 with a page or 1085.
    const char *doc = rec->document >= 0 ? vkc_errprintf(core, "%d", rec->document) : "";
    const char *why = vkc_errprintf(core, "%d", reason);
    if (reason == INTR_REASON_TIMEOUT) {
        const char *secs = vkc_errprintf(core, "%ld", (long) core->intr_tl.limit.sec);
        if (rec->page >= 0)
            vkc_error(core, 1087, doc, vkc_errprintf(core, "%d", rec->page), secs, why);
        vkc_error(core, 1089, doc, secs, why, NULL);
    }
    if (rec->page >= 0) vkc_error(core, 1083, doc, vkc_errprintf(core, "%d", rec->page), why, NULL);
    vkc_error(core, 1085, doc, why, NULL, NULL);
}
