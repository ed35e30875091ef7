/* Tests of the exported interface: library object, gates and error state,
 * hastobepos, the document table (files, virtual files, memory copies,
 * callbacks), global options, document-free queries, the function table,
 * the binding functions and the managed-binding entry points. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "zvx_api.h"
#include "ds_sign.h"
#include "pdf_fixture.h"
#include "test_support.h"

namespace {

/* A one-page PDF with a correct cross-reference table. */
std::string make_pdf()
{
    zt::Pdf p("1.4");
    p.basic();
    p.finish_table();
    return p.data;
}

class TempDir {
  public:
    TempDir()
    {
        // mkdtemp rewrites the six X characters in place, so the template has to be a writable
        // array rather than a string literal.
        char tmpl[] = "/tmp/zvxapiXXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // The path is wrapped in single quotes for the shell. A failed removal only prints a
        // warning and does not fail the test.
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    // Writes content in binary mode under the directory, replacing any file of that name, and
    // returns the full path. An empty content string yields an empty file, which the soft-failure
    // test relies on.
    std::string file(const char *name, const std::string &content) const
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return path;
    }
    std::string dir;
};

/* Runs one call under a host try level; returns the error number caught
 * (0 when none arrived). */
template <typename F> int catch_errnum(ZORV *p, F call)
{
    // Kept volatile so the value stored in the catch branch survives the non-local return into it.
    // Stays 0 when the call finishes normally.
    volatile int caught = 0;
    ZORV_TRY(p) { call(); }
    ZORV_CATCH(p) { caught = ZORV_get_errnum(p); }
    return caught;
}

/* Host callbacks over a memory block. */
struct MemSource {
    // data points at bytes owned by the test, pos is the read cursor, and a nonzero fail makes
    // every read report -1 without moving the cursor.
    const std::string *data;
    size_t pos;
    int fail;
};

// Copies at most what is left after the cursor and returns the count, so 0 means end of data. For
// example, with 10 bytes, pos 8 and size 5, it copies 2, moves pos to 10 and returns 2.
long long mem_read(void *opaque, void *buffer, size_t size)
{
    MemSource *m = (MemSource *)opaque;
    if (m->fail) return -1;
    size_t left = m->data->size() - m->pos;
    if (size > left) size = left;
    memcpy(buffer, m->data->data() + m->pos, size);
    m->pos += size;
    return (long long)size;
}

// Accepts offsets from 0 up to and including the data size, so seeking to the very end is allowed
// and the next read returns 0. A negative or larger offset returns -1 and leaves pos unchanged.
int mem_seek(void *opaque, long long offset)
{
    MemSource *m = (MemSource *)opaque;
    if (offset < 0 || (size_t)offset > m->data->size()) return -1;
    m->pos = (size_t)offset;
    return 0;
}

} // namespace

TEST(ZvxApiObject, FunctionTableLayout)
{
    const ZORV_api *api = ZORV_get_api();
    ASSERT_NE(api, nullptr);
    // The table reports its own size, version 5.5, and eight reserved entries that must all be
    // zero.
    EXPECT_EQ(api->sizeof_ZORV_api, 272u);
    EXPECT_EQ(api->major, 5);
    EXPECT_EQ(api->minor, 5);
    for (int i = 0; i < 8; i++) EXPECT_EQ(api->reserved[i], 0);
    /* The 17th pointer is ZORV_new; the first and the last fix the order. */
    void *const *slots = (void *const *)((const char *)api + 24);
    // slots views the table from byte 24 on as an array of pointers, so on a 64-bit build
    // slots[16] lies at byte 24 + 16*8 = 152.
    EXPECT_EQ(slots[16], (void *)ZORV_new);
    EXPECT_EQ(slots[0], (void *)ZORV_add_recipient);
    // slots[30] is the 31st pointer and ends at byte 24 + 31*8 = 272, which matches
    // sizeof_ZORV_api on a 64-bit build.
    EXPECT_EQ(slots[30], (void *)zorv_throw);
    // The getter stored in the table hands back the same table, so both ways of reaching it agree.
    EXPECT_EQ(api->ZORV_get_api(), api);
}

TEST(ZvxApiObject, NullObjectIsRefusedEverywhere)
{
    struct Case {
        const char *name;
        int (*call)(void);
    };
    // Stderr is captured around the null calls so the diagnostics printed by some entry points can
    // be searched afterwards. GetCapturedStderr ends the capture.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZORV_get_errnum(NULL), 0);
    EXPECT_STREQ(ZORV_get_errmsg(NULL), "");
    EXPECT_STREQ(ZORV_get_apiname(NULL), "");
    EXPECT_EQ(ZORV_open_document(NULL, "x.pdf", 0, ""), -1);
    EXPECT_EQ(ZORV_get_opaque(NULL), nullptr);
    EXPECT_EQ(ZORV_get_unicode_format(NULL), 0);
    unsigned short units[2] = {65, 66};
    EXPECT_EQ(ZORV_deflate_unicode(NULL, units, 2, 2, NULL), nullptr);
    EXPECT_EQ(zorv_jbuf(NULL), nullptr);
    EXPECT_EQ(zorv_catch(NULL), 0);
    EXPECT_EQ(ZORV_krux_get_number(NULL, 0, "major"), 0.0);
    long size = 7;
    EXPECT_EQ(ZORV_get_buffer(NULL, &size), nullptr);
    // Deleting a null object must simply return.
    ZORV_delete(NULL);
    std::string err = testing::internal::GetCapturedStderr();
    // Only three of the calls are checked for their diagnostic text; the rest are judged by their
    // neutral return values alone.
    EXPECT_NE(err.find("ZORV_get_errnum: *** Library context pointer"), std::string::npos);
    EXPECT_NE(err.find("ZORV_deflate_unicode: *** Library context pointer"), std::string::npos);
    EXPECT_NE(err.find("ZORV_get_unicode_format: *** Library context pointer"), std::string::npos);
}

TEST(ZvxApiObject, OpaqueAndErrorHandlerTypes)
{
    int marker = 0;
    // Passes no error handler and a private pointer, which get_opaque must return unchanged.
    ZORV *p = ZORV_new2(NULL, &marker);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ZORV_get_opaque(p), &marker);
    EXPECT_EQ(ZORV_get_errnum(p), 0);
    ZORV_delete(p);
}

TEST(ZvxApiObject, ErrorStateAfterCaughtException)
{
    // Runs the same scenario with and without hastobepos, because the value returned by a refused
    // call depends on it: -1 without, 0 with.
    for (int hastobepos = 0; hastobepos <= 1; hastobepos++) {
        ZORV *p = ZORV_new();
        ASSERT_NE(p, nullptr);
        if (hastobepos) ZORV_set_option(p, "hastobepos=true");
        // The unknown keyword throws 1400, and the object stays in its error state afterwards.
        EXPECT_EQ(catch_errnum(p, [&] { ZORV_set_option(p, "nosuchoption=1"); }), 1400);
        /* Refused without doing anything; the message stays. */
        EXPECT_EQ(ZORV_open_document(p, "nothing.pdf", 0, ""), hastobepos ? 0 : -1);
        // Error number, message and API name still describe the set_option failure, so the refused
        // open did not overwrite them.
        EXPECT_EQ(ZORV_get_errnum(p), 1400);
        EXPECT_NE(strstr(ZORV_get_errmsg(p), "nosuchoption"), nullptr);
        EXPECT_STREQ(ZORV_get_apiname(p), "ZORV_set_option");
        ZORV_delete(p);
    }
}

/* Creation leaves libcurl alone; the first network use of an object loads
 * and starts it once, and deletion stops it again. */
TEST(ZvxApiObject, NetworkLibraryStartsOnFirstUse)
{
    ZORV *p = ZORV_new();
    ASSERT_NE(p, nullptr);
    // RTLD_NOLOAD returns null unless the library is already mapped, so this checks the loading
    // state without loading anything.
    EXPECT_EQ(p->curl_up, 0);
    EXPECT_EQ(dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "creating a library object loaded libcurl";
    // ntwk_start returns 1 on success and raises the object's curl_up flag through the pointer.
    EXPECT_EQ(ntwk_start(p->core, &p->curl_up), 1) << vkc_get_errmsg(p->core);
    EXPECT_EQ(p->curl_up, 1);
    // The NOLOAD handle adds a reference, and the dlclose below releases it again.
    void *h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr);
    if (h != NULL) dlclose(h);
    EXPECT_EQ(ntwk_start(p->core, &p->curl_up), 1) << "a second start is a no-op";
    ZORV *q = ZORV_new();
    ASSERT_NE(q, nullptr);
    // A second object keeps its own flag and starts independently while p already has the library
    // loaded.
    EXPECT_EQ(ntwk_start(q->core, &q->curl_up), 1);
    ZORV_delete(p);
    ZORV_delete(q);
}

TEST(ZvxApiObject, ThrowFromBinding)
{
    ZORV *p = ZORV_new();
    // zorv_throw raises 5014 with a message built as "Error in ZORV <language> wrapper function
    // <name> (<text>)", and names itself as the API.
    EXPECT_EQ(catch_errnum(p, [&] { zorv_throw(p, "Java", "open", "bad thing"); }), 5014);
    EXPECT_STREQ(ZORV_get_errmsg(p), "Error in ZORV Java wrapper function open (bad thing)");
    EXPECT_STREQ(ZORV_get_apiname(p), "zorv_throw");
    ZORV_delete(p);
}

TEST(ZvxApiObject, ManyObjectsWithDocuments)
{
    /* Under the sanitizer build this is the leak check of creation,
     * opening and deletion. */
    TempDir t;
    std::string path = t.file("a.pdf", make_pdf());
    for (int i = 0; i < 1000; i++) {
        ZORV *p = ZORV_new();
        ASSERT_NE(p, nullptr);
        // Odd rounds use inmemory=true, so the file-backed path and the memory-copy path each run
        // 500 times.
        ASSERT_EQ(ZORV_open_document(p, path.c_str(), 0, i % 2 ? "inmemory=true" : ""), 0)
            << ZORV_get_errmsg(p);
        ZORV_delete(p);
    }
}

TEST(ZvxApiDocs, OpenFromFileVirtualFileMemoryAndCallbacks)
{
    TempDir t;
    std::string pdf = make_pdf();
    std::string path = t.file("a.pdf", pdf);
    ZORV *p = ZORV_new();

    // Handles come from the lowest free slot: here 0 and 1 for the file, 2 and 3 for the virtual
    // file, 4 for callbacks, then 0 again once slot 0 is closed.
    int d0 = ZORV_open_document(p, path.c_str(), 0, "");
    ASSERT_EQ(d0, 0) << ZORV_get_errmsg(p);
    /* The same file again: a second handle. */
    EXPECT_EQ(ZORV_open_document(p, path.c_str(), 0, "inmemory=true"), 1);

    // Registers the bytes under a virtual name that later opens read from.
    ZORV_create_wfx(p, "/virt/a.pdf", 0, pdf.data(), pdf.size(), "");
    EXPECT_EQ(ZORV_open_document(p, "/virt/a.pdf", 0, ""), 2);
    /* inmemory on a virtual file changes nothing. */
    EXPECT_EQ(ZORV_open_document(p, "/virt/a.pdf", 0, "inmemory=true"), 3);
    /* Locked twice while open: cannot be deleted. */
    EXPECT_EQ(ZORV_info_wfx(p, "/virt/a.pdf", 0, "lockcount"), 2.0);
    // Each open document holds a lock on the virtual file. delete_wfx returns -1 while lockcount
    // is nonzero and returns 1 once both documents are closed.
    EXPECT_EQ(ZORV_delete_wfx(p, "/virt/a.pdf", 0), -1);

    MemSource m = {&pdf, 0, 0};
    // The callback open is given the total length up front and then reads through mem_read and
    // mem_seek on m.
    EXPECT_EQ(ZORV_open_document_callback(p, &m, (long long)pdf.size(), mem_read, mem_seek, ""), 4)
        << ZORV_get_errmsg(p);

    /* Closing the first and opening again reuses its handle. */
    ZORV_close_document(p, d0, "");
    EXPECT_EQ(ZORV_open_document(p, path.c_str(), 0, ""), 0);

    ZORV_close_document(p, 2, "lastinthread=true");
    ZORV_close_document(p, 3, "");
    EXPECT_EQ(ZORV_info_wfx(p, "/virt/a.pdf", 0, "lockcount"), 0.0);
    EXPECT_EQ(ZORV_delete_wfx(p, "/virt/a.pdf", 0), 1);
    ZORV_delete(p);
}

TEST(ZvxApiDocs, SoftFailuresReturnMinusOne)
{
    // Each case must return -1 with a nonzero error number but no exception. The missing file
    // accepts any error number.
    TempDir t;
    std::string empty = t.file("empty.pdf", "");
    std::string notpdf = t.file("text.pdf", "hello, this is not a PDF at all\n");
    std::string pdf = make_pdf();
    struct Case {
        const char *what;
        std::string file;
        const char *options;
        int errnum; /* 0: any */
    } cases[] = {
        {"missing file", t.dir + "/missing.pdf", "", 0},
        {"empty file in memory", empty, "inmemory=true", 5174},
        {"not a PDF", notpdf, "", 1054},
    };
    for (const Case &c : cases) {
        ZORV *p = ZORV_new();
        EXPECT_EQ(ZORV_open_document(p, c.file.c_str(), 0, c.options), -1) << c.what;
        EXPECT_NE(ZORV_get_errnum(p), 0) << c.what;
        if (c.errnum != 0) {
            EXPECT_EQ(ZORV_get_errnum(p), c.errnum) << c.what << ZORV_get_errmsg(p);
        }
        /* Not an exception: the object keeps working. */
        EXPECT_EQ(ZORV_krux_get_number(p, 0, "major"), 5.0) << c.what;
        ZORV_delete(p);
    }

    /* Callbacks: size 0, and a read procedure that fails. */
    ZORV *p = ZORV_new();
    MemSource m = {&pdf, 0, 0};
    // A declared length of 0 is refused, and so is a read procedure that returns -1.
    EXPECT_EQ(ZORV_open_document_callback(p, &m, 0, mem_read, mem_seek, ""), -1);
    MemSource bad = {&pdf, 0, 1};
    EXPECT_EQ(ZORV_open_document_callback(p, &bad, (long long)pdf.size(), mem_read, mem_seek, ""),
              -1);
    ZORV_delete(p);
}

TEST(ZvxApiDocs, BadHandlesAndOptionLists)
{
    ZORV *p = ZORV_new();
    // Closing a slot that was never opened throws 5018, and the message names the handle.
    EXPECT_EQ(catch_errnum(p, [&] { ZORV_close_document(p, 3, ""); }), 5018);
    EXPECT_STREQ(ZORV_get_errmsg(p), "Invalid document handle 3");
    ZORV_delete(p);

    p = ZORV_new();
    // A path-style query on a handle that is not open throws 5018, unlike the document-free keys
    // tested further down.
    EXPECT_EQ(catch_errnum(p, [&] { ZORV_krux_get_number(p, 7, "/Root/Pages/Count"); }), 5018);
    ZORV_delete(p);

    p = ZORV_new();
    // A bad value for requiredmode throws 1414 instead of the missing x.pdf being reported as a
    // soft -1.
    EXPECT_EQ(catch_errnum(p, [&] { ZORV_open_document(p, "x.pdf", 0, "requiredmode=maximal"); }),
              1414);
    ZORV_delete(p);

    /* The option parser's handle check: only live documents pass. */
    TempDir t;
    std::string path = t.file("a.pdf", make_pdf());
    p = ZORV_new();
    ASSERT_EQ(ZORV_open_document(p, path.c_str(), 0, ""), 0);
    // zvx_check_opt_handle returns 0 when it accepts a handle. A document handle passes only while
    // its slot is open, and handle 1 passes as a font handle even though no document uses slot 1.
    EXPECT_EQ(zvx_check_opt_handle(p, 0, VKC_OT_DOCUMENTHANDLE), 0);
    EXPECT_NE(zvx_check_opt_handle(p, 1, VKC_OT_DOCUMENTHANDLE), 0);
    EXPECT_EQ(zvx_check_opt_handle(p, 1, VKC_OT_FONTHANDLE), 0);
    ZORV_close_document(p, 0, "");
    EXPECT_NE(zvx_check_opt_handle(p, 0, VKC_OT_DOCUMENTHANDLE), 0);
    ZORV_delete(p);
}

TEST(ZvxApiDocs, HasToBePos)
{
    TempDir t;
    std::string path = t.file("a.pdf", make_pdf());
    ZORV *p = ZORV_new();
    ASSERT_EQ(ZORV_open_document(p, path.c_str(), 0, ""), 0);
    /* Switched on after an open: the old handle plus one names it. */
    ZORV_set_option(p, "hastobepos=true");
    // With hastobepos, handles are the internal slot plus one and failure returns 0. Here internal
    // slot 1 comes back as 2, and the missing file gives 0.
    EXPECT_EQ(ZORV_open_document(p, path.c_str(), 0, ""), 2);
    EXPECT_EQ(ZORV_open_document(p, (t.dir + "/missing.pdf").c_str(), 0, ""), 0);
    // With hastobepos on, deleting a virtual name that does not exist is expected to return 1.
    EXPECT_EQ(ZORV_delete_wfx(p, "/nothing", 0), 1);
    // External handle 1 is internal slot 0, so the next open fills that slot and returns 1 again.
    ZORV_close_document(p, 1, "");
    EXPECT_EQ(ZORV_open_document(p, path.c_str(), 0, ""), 1);
    ZORV_close_document(p, 2, "");
    ZORV_close_document(p, 1, "");
    // Slot 0 is already closed, so this throws 5018, and the message shows the internal number 0.
    EXPECT_EQ(catch_errnum(p, [&] { ZORV_close_document(p, 1, ""); }), 5018);
    EXPECT_STREQ(ZORV_get_errmsg(p), "Invalid document handle 0");
    ZORV_delete(p);

    p = ZORV_new();
    ZORV_set_option(p, "hastobepos=true");
    // A fresh object with hastobepos on returns 1 for its first document.
    EXPECT_EQ(ZORV_open_document(p, path.c_str(), 0, ""), 1);
    ZORV_delete(p);
}

TEST(ZvxApiDocs, CreateResultsAndTheOpenInput)
{
    TempDir t;
    std::string pdf = make_pdf();
    std::string path = t.file("a.pdf", pdf);
    std::string out = t.dir + "/out.pdf";
    for (int hastobepos = 0; hastobepos <= 1; hastobepos++) {
        ZORV *p = ZORV_new();
        if (hastobepos) ZORV_set_option(p, "hastobepos=true");
        int doc = ZORV_open_document(p, path.c_str(), 0, "");
        ASSERT_EQ(doc, hastobepos ? 1 : 0);
        std::string opts = "input=" + std::to_string(doc);
        // input= takes the handle as the caller sees it. The output takes the next slot, 1
        // internally, which is 2 with hastobepos.
        EXPECT_EQ(ZORV_create_document(p, out.c_str(), 0, opts.c_str()), hastobepos ? 2 : 1)
            << ZORV_get_errmsg(p);
        /* Writing onto the open input is refused and leaves it intact. */
        EXPECT_EQ(ZORV_create_document(p, path.c_str(), 0, opts.c_str()), hastobepos ? 0 : -1);
        // Comparing the bytes on disk shows that the refused create left the input file untouched.
        EXPECT_EQ(zt::slurp(path), pdf);

        /* In-memory output, fetched piece by piece. */
        EXPECT_EQ(ZORV_create_document(p, "", 0, opts.c_str()), hastobepos ? 2 : 1)
            << ZORV_get_errmsg(p);
        std::string mem;
        // Fetches chunks until one has size 0. The 100000 cap bounds the loop, and size starts at
        // -1 so a call that never sets it fails ASSERT_GE.
        for (int i = 0; i < 100000; i++) {
            long size = -1;
            const char *data = ZORV_get_buffer(p, &size);
            ASSERT_GE(size, 0);
            if (size == 0) break;
            mem.append(data, (size_t)size);
        }
        EXPECT_EQ(mem.compare(0, 5, "%PDF-"), 0);
        EXPECT_EQ(zt::slurp(out).compare(0, 5, "%PDF-"), 0);
        ZORV_delete(p);
    }
}

TEST(ZvxApiDocs, DocumentFreeQueriesIgnoreTheHandle)
{
    ZORV *p = ZORV_new();
    struct {
        const char *path;
        double value;
    } numbers[] = {{"major", 5}, {"minor", 5}, {"revision", 0}, {"kruxinterface", 13}};
    for (auto &n : numbers) {
        // Document-free keys ignore the handle completely (-17, 99 and 12345 all work), and the
        // path may be a format string with arguments.
        EXPECT_EQ(ZORV_krux_get_number(p, -17, n.path), n.value) << n.path;
        EXPECT_EQ(ZORV_krux_get_number(p, 99, "%s", n.path), n.value) << n.path;
    }
    EXPECT_STREQ(ZORV_krux_get_string(p, 12345, "version"), "5.5");
    EXPECT_STREQ(ZORV_krux_get_string(p, 1, "%s", "version"), "5.5");
    EXPECT_EQ(ZORV_get_errnum(p), 0);
    ZORV_delete(p);
}

TEST(ZvxApiDocs, QueriesOfAnOpenDocument)
{
    TempDir t;
    std::string path = t.file("a.pdf", make_pdf());
    ZORV *p = ZORV_new();
    ASSERT_EQ(ZORV_open_document(p, path.c_str(), 0, ""), 0);
    // "length:%s" filled with "fields" forms the same kind of key as the literal one below, and
    // the one-page fixture reports zero for both.
    EXPECT_EQ(ZORV_krux_get_number(p, 0, "length:%s", "fields"), 0.0);
    EXPECT_EQ(ZORV_krux_get_number(p, 0, "length:signaturefields"), 0.0);
    ZORV_delete(p);
}

TEST(ZvxApiDocs, ClosingClearsHandlesThatNamedTheDocument)
{
    TempDir t;
    std::string path = t.file("a.pdf", make_pdf());
    ZORV *p = ZORV_new();
    // visdoc=true records slot 0 as the visualization document. The test sets outdoc_input by hand
    // so that closing can be seen to reset both fields to -1.
    ASSERT_EQ(ZORV_open_document(p, path.c_str(), 0, "visdoc=true"), 0);
    EXPECT_EQ(p->visdoc, 0);
    p->outdoc_input = 0;
    ZORV_close_document(p, 0, "");
    EXPECT_EQ(p->visdoc, -1);
    EXPECT_EQ(p->outdoc_input, -1);
    /* The reused slot is not the visualization document. */
    ASSERT_EQ(ZORV_open_document(p, path.c_str(), 0, ""), 0);
    EXPECT_EQ(p->visdoc, -1);
    ZORV_delete(p);
}

TEST(ZvxApiDocs, OpenInputLookup)
{
    TempDir t;
    std::string path = t.file("a.pdf", make_pdf());
    std::string other = t.file("b.pdf", make_pdf());
    std::string link = t.dir + "/link.pdf";
    // The symlink and the "/./" form name the same file and must be recognized as the open input.
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    ZORV *p = ZORV_new();
    EXPECT_EQ(zvx_is_open_input(p, path.c_str()), 0);
    ASSERT_EQ(ZORV_open_document(p, path.c_str(), 0, ""), 0);
    ASSERT_EQ(ZORV_open_document(p, other.c_str(), 0, "inmemory=true"), 1);
    EXPECT_EQ(zvx_is_open_input(p, path.c_str()), 1);
    EXPECT_EQ(zvx_is_open_input(p, link.c_str()), 1);
    EXPECT_EQ(zvx_is_open_input(p, (t.dir + "/./a.pdf").c_str()), 1);
    /* A memory copy does not read the file any more. */
    EXPECT_EQ(zvx_is_open_input(p, other.c_str()), 0);
    EXPECT_EQ(zvx_is_open_input(p, (t.dir + "/new.pdf").c_str()), 0);
    ZORV_close_document(p, 0, "");
    EXPECT_EQ(zvx_is_open_input(p, path.c_str()), 0);
    ZORV_delete(p);
}

TEST(ZvxApiOptions, GlobalOptions)
{
    TempDir t;
    std::string log = t.dir + "/x.log";
    ZORV *p = ZORV_new();
    // One list sets both logging and the search path. Because the log is opened first, both
    // search-path entries show up in it in the order given.
    std::string opts = "logging={filename={" + log + "} classes={api=1 user=1}} searchpath={" +
                       t.dir + "/one " + t.dir + "/two}";
    ZORV_set_option(p, opts.c_str());
    // The percent sign has to reach the log literally, not be taken as a format directive.
    ZORV_set_option(p, "userlog={100% sure}");
    // Logging is switched off before the file is read back.
    ZORV_set_option(p, "logging={disable}");
    std::string text = zt::slurp(log);
    EXPECT_NE(text.find("100% sure"), std::string::npos);
    /* The log was opened first, then both paths were added in order. */
    size_t one = text.find("SearchPath:" + t.dir + "/one");
    size_t two = text.find("SearchPath:" + t.dir + "/two");
    EXPECT_NE(one, std::string::npos) << text;
    EXPECT_NE(two, std::string::npos) << text;
    EXPECT_LT(one, two);
    ZORV_delete(p);

    struct {
        const char *list;
        int errnum;
    } bad[] = {{"shutdownstrategy=2", 1418},
               {"apitextformat=utf7", 1414},
               {"mmiolimit=268435457", 1418},
               {"filenamehandling=nosuchcodeset", 1047}};
    // Each bad list runs on a fresh object, so one throw cannot leave an error state behind for
    // the next case.
    for (auto &b : bad) {
        p = ZORV_new();
        EXPECT_EQ(catch_errnum(p, [&] { ZORV_set_option(p, b.list); }), b.errnum) << b.list;
        ZORV_delete(p);
    }
}

TEST(ZvxApiOptions, SelfCheckModeKeepsTheRandomGenerator)
{
    ZORV *p = ZORV_new();
    ZORV_set_option(p, "kqzrun=true");
    // With kqzrun set, two RAND_bytes draws must still differ and must not be 32 bytes that are
    // all 0x01.
    EXPECT_EQ(p->core->kqzrun, 1);
    unsigned char a[32], b[32];
    ASSERT_EQ(RAND_bytes(a, sizeof a), 1);
    ASSERT_EQ(RAND_bytes(b, sizeof b), 1);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    int ones = 0;
    for (unsigned char c : a) ones += c == 0x01;
    EXPECT_LT(ones, 32);
    ZORV_delete(p);
}

TEST(ZvxApiOptions, InternalOptionSelectsTheInternalGate)
{
    ZORV *p = ZORV_new();
    // Empty and null lists are accepted with no visible effect.
    ZORV_set_internal_option(p, "");
    ZORV_set_internal_option(p, NULL);
    ZORV_set_internal_option(p, "wrappercall=true");
    EXPECT_EQ(p->core->wrappercall, 1);
    int n = 0;
    const char *r = ZORV_convert_to_unicode(p, "utf8", "abc", 0, &n, "outputformat=utf8");
    // The wrappercall flag set above lasts for one call only: it is back to 0 after the
    // conversion, which returns abc and writes a length of 3 to n.
    EXPECT_EQ(p->core->wrappercall, 0);
    EXPECT_STREQ(r, "abc");
    EXPECT_EQ(n, 3);
    ZORV_delete(p);
}

TEST(ZvxApiOptions, SecretsNeverReachTheLog)
{
    TempDir t;
    std::string log = t.dir + "/x.log";
    std::string path = t.file("a.pdf", make_pdf());
    ZORV *p = ZORV_new();
    ZORV_set_option(p, ("logging={filename={" + log + "} classes={api=2}}").c_str());
    // The password appears in four syntaxes. With api=2 logging, none of them may reach the log.
    const char *lists[] = {
        "password=Sesame1 inmemory=false",
        "inmemory=false password={Sesame2}",
        "password Sesame3",
        "password={Sesame4 with blanks}",
    };
    // The return values are ignored; only the log contents are checked.
    for (const char *l : lists) ZORV_open_document(p, path.c_str(), 0, l);
    volatile int caught = 0;
    // Pairing the password with an unknown keyword forces an exception, and its message must not
    // contain the password either.
    ZORV_TRY(p) { ZORV_open_document(p, path.c_str(), 0, "password=Sesame5 nosuch=1"); }
    ZORV_CATCH(p) { caught = ZORV_get_errnum(p); }
    EXPECT_NE(caught, 0);
    EXPECT_EQ(strstr(ZORV_get_errmsg(p), "Sesame"), nullptr);
    ZORV_delete(p);
    std::string text = zt::slurp(log);
    EXPECT_NE(text.find("ZORV_open_document"), std::string::npos);
    EXPECT_EQ(text.find("Sesame"), std::string::npos) << text;
}

TEST(ZvxApiBinding, TryLevelsAreBalanced)
{
    ZORV *p = ZORV_new();
    // zorv_jbuf opens a try level and exit_try closes it. The thousand binding calls in between
    // must leave the depth unchanged, which the address comparison below checks.
    zorv_jmpbuf *first = zorv_jbuf(p);
    zorv_exit_try(p);
    int err = 0;
    for (int i = 0; i < 1000; i++) ASSERT_EQ(ZORV_get_errnum_csharp(&err, p), 0);
    EXPECT_EQ(err, 0);
    /* The next level opened sits where the first one did. */
    EXPECT_EQ(zorv_jbuf(p), first);
    // zorv_catch returns 0 when nothing was thrown.
    EXPECT_EQ(zorv_catch(p), 0);
    ZORV_delete(p);
}

TEST(ZvxApiBinding, ErrorsAreReportedThroughTheFlag)
{
    TempDir t;
    ZORV *p = ZORV_new_csharp(NULL);
    int err = 0;
    // Binding entry points report exceptions through *err instead of jumping. The missing file is
    // a soft -1 with the flag left at 0, while the unknown keyword returns 0 and sets the flag to
    // 1.
    EXPECT_EQ(ZORV_open_document_csharp(&err, p, (t.dir + "/missing.pdf").c_str(), 0, ""), -1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ZORV_open_document_csharp(&err, p, "x.pdf", 0, "nosuch=1"), 0);
    EXPECT_EQ(err, 1);
    int err2 = 0;
    // The error getters work in the error state and leave their own flag at 0.
    EXPECT_EQ(ZORV_get_errnum_csharp(&err2, p), 1400);
    const char *msg = ZORV_get_errmsg_csharp(&err2, p);
    ASSERT_NE(msg, nullptr);
    EXPECT_NE(strstr(msg, "nosuch"), nullptr);
    EXPECT_STREQ(ZORV_get_apiname_csharp(&err2, p), "ZORV_open_document");
    EXPECT_EQ(err2, 0);
    /* In the error state the plain functions are refused without a flag. */
    EXPECT_EQ(ZORV_set_option_csharp(&err2, p, "hastobepos=true"), 0);
    EXPECT_EQ(err2, 0);
    ZORV_delete(p);

    p = ZORV_new();
    int err3 = 0;
    // An invalid handle in a close call sets the flag, and the call returns 1.
    EXPECT_EQ(ZORV_close_document_csharp(&err3, p, 5, ""), 1);
    EXPECT_EQ(err3, 1);
    ZORV_delete(p);

    p = ZORV_new();
    int err4 = 0;
    EXPECT_EQ(ZORV_krux_get_number_csharp(&err4, p, 0, "%s", "kruxinterface"), 13.0);
    EXPECT_STREQ(ZORV_krux_get_string_csharp(&err4, p, 0, "%s", "version"), "5.5");
    EXPECT_EQ(err4, 0);
    // A document path queried with no document open yields null and raises the flag.
    EXPECT_EQ(ZORV_krux_get_string_csharp(&err4, p, 0, "%s", "/Root"), nullptr);
    EXPECT_EQ(err4, 1);
    ZORV_delete(p);
}
