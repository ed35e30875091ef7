/* The reader's entry points: opening a document over a core file or over
 * host callbacks, the object id of a page, the document's version and file
 * name, each under a try level that turns ordinary failures into a -1 with
 * the message recorded.  Owns nothing; calls the source (qex_source), the
 * page tree (qex_page), the writer's version table and the core. */
#include "qev.h"
#include "qex_page.h"

#define VKC_UNIT "qev_entry"

int QEV_open(qev *q, vkc_file *file, const char *password, const qev_certsec *certsec, int repair)
{
    vkc_core *core = q->core;
    volatile int result = -1;
    VKC_TRY(core)
    {
        result = qev_src_make(q, file, password, certsec, repair) ? 1 : -1;
    }
    if (VKC_CATCH(core)) {
        result = -1;
        if (q->src != NULL) qev_src_delete(q);
        vkc_check_rethrow(core);
        return -1;
    }
    if (result == -1 && q->src != NULL) qev_src_delete(q);
    return result;
}

int QEV_open_callback(qev *q, void *hostdata, long long filesize, qev_host_read_fn readfn,
                      qev_host_seek_fn seekfn, const char *password, const qev_certsec *certsec, int repair)
{
    vkc_core *core = q->core;
    volatile int result = -1;
    VKC_TRY(core)
    {
        result = qev_src_make_callback(q, hostdata, (int64_t)filesize, readfn, seekfn, password,
                                       certsec, repair)
                     ? 1
                     : -1;
    }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        return -1;
    }
    return result;
}

int64_t QEV_open_page(qev *q, int n)
{
    vkc_core *core = q->core;
    volatile int64_t id = -1;
    VKC_TRY(core)
    {
        qev_page *pg = n >= 1 ? qev_get_page(q, n) : NULL;
        if (pg == NULL)
            vkc_error(core, 4100, vkc_errprintf(core, "%d", n), qev_src_fname(q), NULL, NULL);
        id = pg->id;
    }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        return -1;
    }
    return id;
}

vkc_compatibility QEV_get_fullversion(qev *q)
{
    qev_props *props = qev_src_get_props(q);
    return vkc_to_supported_version(props != NULL ? props->version : 170);
}

const char *QEV_get_filename(qev *q)
{
    return qev_src_fname(q);
}
