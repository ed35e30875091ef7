/* Fuzz target krux_walk: the walk of a host that asks a document about
 * every page through the public getters.  The input is the PDF, read
 * through the read/seek callbacks; the seek refuses positions beyond the
 * input.  For each page (at most 8) the walk asks the page facts, its
 * contents and emptiness, the transparency checks, the annotations and
 * fields, and each resource list with its length and, for its first
 * entries, the type and the keys a host reads.  A key that may be absent
 * is asked as a host asks it: its type first, then its value with the
 * getter of that type.  A failed query leaves the library object answering
 * nothing more, so after an exception the walk goes on with a new object
 * that opens the input again, which collects the page's resources anew:
 * a question that fails only because its key is absent would repeat that
 * work for nothing.  Calls only the public header. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "fuzz_support.h"
#include "fuzz_api.h"
#include "zorvlib.h"

#define KW_MAXPAGES 8
#define KW_MAXENTRIES 3
#define KW_MAXREOPEN 16

/* Questions about page %d (kind 0 number, 1 string, 2 stream, 3 typed:
 * the type first, the value only when there is one). */
static const struct {
    int kind;
    const char *path;
} kw_page_paths[] = {
    {0, "pages[%d]/width"},          {0, "pages[%d]/height"},
    {0, "pages[%d]/Rotate"},         {1, "type:pages[%d]/isempty"},
    {0, "pages[%d]/isempty"},        {2, "pages[%d]/contents"},
    {1, "type:pages[%d]/contents"},  {3, "pages[%d]/label"},
    {0, "pages[%d]/usespagetransparency"}, {0, "pages[%d]/usesanytransparency"},
    {0, "length:pages[%d]/annots"},  {1, "type:pages[%d]/annots[0]/Subtype"},
    {0, "length:pages[%d]/fields"},  {3, "pages[%d]/fields[0]/fullname"},
    {1, "type:pages[%d]/Resources"}, {0, "objectid:pages[%d]/Contents"},
};

/* The resource lists of a page and the keys asked of their entries. */
static const char *const kw_lists[] = {"colorspaces", "extgstates", "fonts", "images",
                                       "patterns", "properties", "shadings", "templates"};
static const char *const kw_keys[] = {"name", "type", "embedded", "fullname", "Width", "Height",
                                      "colorspaceid", "iccprofileid", "filterinfo/name",
                                      "components", "alternateid", "baseid"};

typedef struct {
    memin in;
    ZORV *p;
    int doc;
    int reopened;
} kw_walk;

/* A new library object with the input opened; 0 when it does not open. */
static int kw_open(kw_walk *w)
{
    if (w->p != NULL) ZORV_delete(w->p);
    w->p = ZORV_new2(api_fatal, NULL);
    w->doc = -1;
    if (w->p == NULL) return 0;
    w->in.pos = 0;
    ZORV_TRY(w->p)
    {
        ZORV_set_option(w->p, "kqzrun=true disablepool=true");
        w->doc = ZORV_open_document_callback(w->p, &w->in, (long long) w->in.size, mem_read, mem_seek,
                                             "requiredmode=minimum");
    }
    ZORV_CATCH(w->p) { w->doc = -1; }
    return w->doc >= 0;
}

/* One question; returns the number answered (0 for strings and streams),
 * or -1 when it raised (the object is replaced, or -2 when that fails or
 * the reopenings are used up).  A string answer is copied to text (when
 * not NULL). */
static double kw_ask_plain(kw_walk *w, int kind, const char *path, char *text, size_t textsize)
{
    volatile double v = 0;
    volatile int failed = 0;
    if (text != NULL) text[0] = 0;
    ZORV_TRY(w->p)
    {
        int len = 0;
        if (kind == 0) {
            v = ZORV_krux_get_number(w->p, w->doc, "%s", path);
        } else if (kind == 1) {
            const char *s = ZORV_krux_get_string(w->p, w->doc, "%s", path);
            if (text != NULL && s != NULL) snprintf(text, textsize, "%s", s);
        } else {
            ZORV_krux_get_stream(w->p, w->doc, &len, "", "%s", path);
        }
    }
    ZORV_CATCH(w->p) { failed = 1; }
    if (!failed) return v;
    if (++w->reopened > KW_MAXREOPEN || !kw_open(w)) return -2;
    return -1;
}

/* The getter kind for a type name: 0 number, 1 string, 2 stream, 4 the
 * length of a container, -1 nothing to ask (null or unknown). */
static int kw_kind_of(const char *type)
{
    static const struct {
        const char *name;
        int kind;
    } kinds[] = {{"number", 0}, {"boolean", 0}, {"name", 1},  {"string", 1},
                 {"stream", 2}, {"fstream", 2}, {"array", 4}, {"dict", 4}};
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++)
        if (strcmp(type, kinds[i].name) == 0) return kinds[i].kind;
    return -1;
}

/* A question of the table kinds; kind 3 asks the type, then the value. */
static double kw_ask(kw_walk *w, int kind, const char *path)
{
    if (kind != 3) return kw_ask_plain(w, kind, path, NULL, 0);
    char q[300], type[32];
    snprintf(q, sizeof q, "type:%s", path);
    double r = kw_ask_plain(w, 1, q, type, sizeof type);
    if (r < 0) return r;
    int k = kw_kind_of(type);
    if (k < 0) return 0;
    if (k != 4) return kw_ask_plain(w, k, path, NULL, 0);
    snprintf(q, sizeof q, "length:%s", path);
    return kw_ask_plain(w, 0, q, NULL, 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8) return 0;
    zf_enter();
    kw_walk w;
    memset(&w, 0, sizeof w);
    w.in.data = data;
    w.in.size = size;
    if (kw_open(&w)) {
        char path[256];
        double n = kw_ask(&w, 0, "length:pages");
        int pages = n > KW_MAXPAGES ? KW_MAXPAGES : n > 0 ? (int) n : 0;
        for (int i = 0; i < pages; i++) {
            for (size_t k = 0; k < sizeof kw_page_paths / sizeof kw_page_paths[0]; k++) {
                snprintf(path, sizeof path, kw_page_paths[k].path, i);
                if (kw_ask(&w, kw_page_paths[k].kind, path) == -2) goto done;
            }
            for (size_t l = 0; l < sizeof kw_lists / sizeof kw_lists[0]; l++) {
                snprintf(path, sizeof path, "length:pages[%d]/%s", i, kw_lists[l]);
                double len = kw_ask(&w, 0, path);
                if (len == -2) goto done;
                int entries = len > KW_MAXENTRIES ? KW_MAXENTRIES : len > 0 ? (int) len : 0;
                for (int e = 0; e < entries; e++) {
                    snprintf(path, sizeof path, "type:pages[%d]/%s[%d]", i, kw_lists[l], e);
                    if (kw_ask(&w, 1, path) == -2) goto done;
                    for (size_t k = 0; k < sizeof kw_keys / sizeof kw_keys[0]; k++) {
                        snprintf(path, sizeof path, "pages[%d]/%s[%d]/%s", i, kw_lists[l], e, kw_keys[k]);
                        if (kw_ask(&w, 3, path) == -2) goto done;
                    }
                }
            }
        }
        /* the document lists built from every page */
        if (kw_ask(&w, 0, "length:iccprofiles") == -2) goto done;
        kw_ask(&w, 0, "length:fonts");
    }
done:
    if (w.p != NULL) {
        if (w.doc >= 0) {
            ZORV_TRY(w.p) { ZORV_close_document(w.p, w.doc, ""); }
            ZORV_CATCH(w.p) {}
        }
        ZORV_delete(w.p);
    }
    zf_leave();
    return 0;
}
