/* Tests of the PDF writer: small documents written to a file, to standard
 * output of a forked child, through a write procedure and to memory taken
 * out in pieces; classic tables and cross-reference streams, compressed and
 * stored, object streams and incremental updates, each judged by qpdf
 * --check, qpdf --show-xref and pdfinfo; golden bytes in self-check mode;
 * value writers, stream filters, size limits through the limit hook, clean-up
 * paths and the version and conformance tables. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"
#include "vkx_output.h"
#include "vkx_crypt.h"

namespace {

using zt::error_of;
using zt::slurp;
using zt::spit;

/* Callers of the live blocks that were not live at the baseline, leaving
 * out the caches that live with the core context (encoding stack, the
 * table of temporary blocks). */
std::string new_blocks(const zt::LiveCount &m, const std::map<void *, std::string> &before)
{
    std::string r;
    // Every owner absent from the baseline map is appended with a trailing space unless its caller
    // name contains "encoding", "tmlist" or "logg", so the empty string is the only result that
    // passes the leak check in finish.
    for (const auto &kv : m.owners)
        if (!before.count(kv.first) && kv.second.find("encoding") == std::string::npos &&
            kv.second.find("tmlist") == std::string::npos &&
            kv.second.find("logg") == std::string::npos)
            r += kv.second + " ";
    return r;
}

/* A core over the counting allocator, which records who holds each block. */
vkc_core *make_core(zt::LiveCount *mem)
{
    // new_blocks and the baseline taken in SetUp both read mem->owners, so tracing is switched on
    // before the core and its first blocks are made.
    mem->trace = true;
    return zt::new_core(mem);
}

/* A tool's standard output (its answer) with the exit code in *status and
 * its messages on stderr (for failure messages) in *err. */
std::string run(const std::string &cmd, int *status, std::string *err = NULL)
{
    std::string out;
    *status = zt::run_judge(cmd, &out, err);
    return out;
}

bool have_tool(const char *name)
{
    int st;
    // "command -v" exits with 0 only when the shell finds the name; its output is thrown away and
    // only the status is used.
    run(std::string("command -v ") + name, &st);
    return st == 0;
}

size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    // Each search restarts one byte after the last hit, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

/* ---- write targets ---- */
struct Sink {
    std::string data;
    // -1 means no limit; any value of 0 or more makes sink_proc accept bytes only up to that
    // running total.
    int64_t shortafter = -1; /* accept only this many bytes in total */
    int calls = 0;
};

int64_t sink_proc(vkc_output *out, const void *data, int64_t n)
{
    // The opaque value is the Sink passed as first argument to vkc_init_output by the tests that
    // install sink_proc.
    Sink *s = (Sink *) vkc_get_opaque(out);
    s->calls++;
    // A write that would pass shortafter is cut to the remainder and the shorter count is
    // returned: with shortafter 1000, 900 bytes held and n = 300, k = 100 bytes are appended and
    // 100 returned; every later call then returns 0.
    if (s->shortafter >= 0 && (int64_t) s->data.size() + n > s->shortafter) {
        int64_t k = s->shortafter - (int64_t) s->data.size();
        s->data.append((const char *) data, (size_t) k);
        return k;
    }
    s->data.append((const char *) data, (size_t) n);
    return n;
}

/* ---- a small document ---- */
struct DocOpts {
    // Nonzero selects a cross-reference stream instead of the classic table, the branch
    // FileTargetInAllForms tells apart by /Type/XRef.
    int xrefstream = 0;
    // 0 writes streams stored, with no /FlateDecode anywhere in the file, which
    // FileTargetInAllForms and the golden test rely on.
    int level = 6;           /* compression level */
    int smallobjs = 0;       /* extra objects; in object streams when objstm */
    bool objstm = false;
    // 170 gives the "%PDF-1.7" header; the tests below also use 160 for "1.6" and 200 for "2.0".
    vkc_compatibility version = 170;
    bool memory_pieces = false; /* take memory output out after every object */
};

struct Written {
    // Copy of the writer's cross-reference entries indexed by object number; entry 0 is copied
    // too, but judge starts at 1.
    std::vector<vkc_xref_entry> table;
    // Offset returned by vkc_write_xref_and_trailer, -1 until the trailer is written;
    // FileTargetInAllForms finds it after "startxref".
    int64_t startxref = -1;
    std::string memory; /* pieces taken out during writing */
    vkc_id catalog = 0, info = 0;
};

void snapshot_table(vkc_output *out, Written *w)
{
    // Cleared first, so a second call replaces the table instead of appending to it.
    w->table.clear();
    // A writer under external numbering keeps no table (see NothingWrittenUnderExternalNumbering),
    // which leaves w->table empty.
    if (out->xref == NULL) return;
    for (int i = 0; i < vkc_vtr_size(out->xref); i++)
        w->table.push_back(vkc_vtr_at(out->xref, i, vkc_xref_entry));
}

void take_piece(vkc_output *out, Written *w)
{
    int64_t n = 0;
    // The last argument 1 takes the returned bytes out of the writer, so a second take right after
    // returns 0 bytes; appending the pieces in call order rebuilds the whole document.
    const unsigned char *p = vkc_get_stream_contents(out, &n, 1);
    w->memory.append((const char *) p, (size_t) n);
}

void feed_digest(vkc_output *out)
{
    static const char info[] = "Writer test document";
    // Every caller here finishes the digest before vkc_init_output; sizeof info - 1 leaves out the
    // terminating NUL of the literal.
    vkc_init_digest(out);
    vkc_update_digest(out, info, sizeof info - 1);
    vkc_finish_digest(out);
}

void write_info(vkc_output *out, vkc_id info, const char *title)
{
    // Passing an existing number rewrites that object: the update tests call this again with
    // w1.info to replace the title.
    vkc_begin_obj(out, info);
    vkc_puts(out, "<<");
    vkc_puts(out, "/Title");
    vkc_put_pdftextstring(out, title, 0);
    vkc_puts(out, "/Producer");
    // The producer text mixes multi-byte UTF-8 with a parenthesis pair and a backslash, so the
    // text-string writer must convert and escape within one string.
    vkc_put_pdftextstring(out, "Gr\xC3\xBC\xC3\x9F" "e (test) \\ writer", 0);
    vkc_puts(out, "/Subject");
    vkc_put_nativestring(out, "native text");
    vkc_puts(out, ">>");
    vkc_end_obj(out);
}

/* Catalog, page tree, one page with a compressed content stream, document
 * information with text strings, optionally many small objects in object
 * streams; then the cross-reference section. */
void write_document(vkc_output *out, const DocOpts &o, Written *w)
{
    vkc_set_compresslevel(out, o.level);
    // In a fresh document the four numbers come out as 1 to 4:
    // LargeCrossReferenceStreamGrowsTheBuffer finds /Root 1 0 R and /Info 4 0 R in the trailer.
    vkc_id catalog = vkc_alloc_id(out);
    vkc_id pages = vkc_alloc_id(out);
    vkc_id page = vkc_alloc_id(out);
    vkc_id info = vkc_alloc_id(out);
    w->catalog = catalog;
    w->info = info;
    vkc_cos_buf *buf = NULL;
    // Objects begun after the push go into buf's 40000-byte area instead of the main output until
    // the channel is popped below.
    if (o.objstm) {
        buf = vkc_cos_newbuf(out, 40000);
        vkc__channel_push_cos(out, buf);
    }
    vkc_begin_obj(out, catalog);
    // The page tree is referenced before it is written; allocating all numbers up front makes this
    // forward reference possible.
    vkc_printf(out, "<</Type/Catalog/Pages %ld 0 R>>", (long) pages);
    vkc_end_obj(out);
    if (o.memory_pieces) take_piece(out, w);
    vkc_begin_obj(out, pages);
    vkc_printf(out, "<</Type/Pages/Kids[%ld 0 R]/Count 1>>", (long) page);
    vkc_end_obj(out);
    /* The content stream goes to the main output even while an object
     * stream is being collected. */
    vkc_id content = vkc_begin_stream_obj(out, 0, 0, 0, VKC_STREAM_COMPRESS | VKC_STREAM_ENCRYPT);
    vkc_begin_stream_data(out);
    // Line i fills a 20 by 20 square at (3i, 2i); for i = 0 it reads "0 0 1 rg 0 0 20 20 re f",
    // the text EncryptedDocumentWithPassword looks for after decryption.
    for (int i = 0; i < 50; i++)
        vkc_printf(out, "%d %d %d rg %d %d 20 20 re f\n", i % 2, 0, 1, 3 * i, 2 * i);
    // NULL: the stream's length is not asked for here.
    vkc_end_stream_obj(out, NULL);
    if (o.memory_pieces) take_piece(out, w);
    vkc_begin_obj(out, page);
    vkc_printf(out, "<</Type/Page/Parent %ld 0 R/MediaBox[0 0 200 200]/Contents %ld 0 R>>",
               (long) pages, (long) content);
    vkc_end_obj(out);
    // The small objects cycle through three forms so object streams hold numbers, dictionaries and
    // arrays: i = 4 writes "<</K 4/S(s4)>>", i = 5 writes "[/N5 5]".
    for (int i = 0; i < o.smallobjs; i++) {
        vkc_begin_obj(out, 0);
        if (i % 3 == 0)
            vkc_printf(out, "%d", i);
        else if (i % 3 == 1)
            vkc_printf(out, "<</K %d/S(s%d)>>", i, i);
        else
            vkc_printf(out, "[/N%d %d]", i, i);
        vkc_end_obj(out);
        // Pieces are taken after small objects 0, 7, 14 and so on, so memory is drained at points
        // that do not line up with object boundaries of the fixed objects.
        if (o.memory_pieces && i % 7 == 0) take_piece(out, w);
    }
    if (o.objstm) {
        // Popping before vkc_cos_flushall returns output to the main channel, where the pending
        // object stream is written; Info follows the pop and so never lands in an object stream.
        vkc_channel_pop(out);
        vkc_cos_flushall(out);
    }
    write_info(out, info, "Writer test \xCE\xA9");
    // Taken before the trailer call so that, if the call raises, w still holds the table as it
    // stood.
    snapshot_table(out, w);
    // The last argument is the previous cross-reference offset: -1 here since there is no earlier
    // section, while the update tests pass w1.startxref and find it as /Prev.
    w->startxref = vkc_write_xref_and_trailer(out, info, 0, catalog, 0, -1);
    /* The cross-reference stream's own entry is added by the call. */
    snapshot_table(out, w);
    // The buffer is deleted only after the trailer, once vkc_cos_flushall has emptied it.
    if (buf) vkc_cos_deletebuf(out, buf);
}

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place and creates the directory; dir feeds path() and is
        // removed in TearDown.
        char tmpl[] = "/tmp/zorv_writer_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        core = make_core(&mem);
        ASSERT_NE(core, nullptr);
        /* The string-header pool keeps its blocks once made: make them
         * before counting. */
        vkc_output *warm = boot();
        vkc_shutdown_output(warm);
        vkc_free(core, warm);
        // Recorded after the warm-up writer is freed, so blocks the pool keeps are already in
        // `before` and new_blocks does not report them.
        baseline = mem.live;
        before = mem.owners;
    }
    void TearDown() override
    {
        // core is null only when make_core returned null in SetUp.
        if (core) vkc_delete_core(core);
        int st;
        // rm -rf removes every file the test wrote; golden files live outside dir and stay.
        run("rm -rf " + dir, &st);
    }
    std::string path(const std::string &name) { return dir + "/" + name; }

    vkc_output *boot()
    {
        vkc_output *out = NULL;
        // On failure the expectation fails and out stays NULL.
        EXPECT_EQ(error_of(core, [&] { out = vkc_boot_output(core); }), 0);
        return out;
    }
    /* Close, clean and shut down as a caller does, also after an error;
     * expect_close is the error the close raises. */
    void finish(vkc_output *out, int expect_close = 0)
    {
        // The 0 passed to vkc_close_output contrasts with the 1 in RepeatedCleanupAndRemove, which
        // removes the file.
        EXPECT_EQ(error_of(core, [&] { vkc_close_output(out, 0); }), expect_close);
        EXPECT_EQ(error_of(core, [&] {
                      // Clean-up and shutdown run even when the close raised, as
                      // AssertionsOnProtocolMisuse needs when it expects 1926.
                      vkc_cleanup_output(out, 0);
                      vkc_shutdown_output(out);
                  }),
                  0);
        vkc_free(core, out);
        // vkc_tmlist_cleanup runs before the leak check so blocks on the temporary list are given
        // back first.
        vkc_tmlist_cleanup(core);
        EXPECT_EQ(new_blocks(mem, before), "") << "writer memory not returned";
    }

    /* A whole document to a named file. */
    Written to_file(const std::string &file, const DocOpts &o)
    {
        Written w;
        vkc_output *out = boot();
        vkc_outctl ctl;
        // vkc_init_outctl sets the defaults; only filename and xrefstream change here.
        vkc_init_outctl(&ctl);
        ctl.filename = file.c_str();
        ctl.xrefstream = o.xrefstream;
        int err = error_of(core, [&] {
            // vkc_open_pdffile opens the file named in ctl before vkc_init_output takes ctl; the
            // NULL first argument to vkc_init_output gives no opaque value, as no write procedure
            // is set.
            EXPECT_TRUE(vkc_open_pdffile(core, &ctl));
            feed_digest(out);
            vkc_init_output(NULL, out, o.version, &ctl, NULL);
            write_document(out, o, &w);
        });
        // vkc_get_errmsg adds the core's last message to the failure text when err is nonzero.
        EXPECT_EQ(err, 0) << vkc_get_errmsg(core);
        finish(out);
        return w;
    }

    /* qpdf accepts the file, its table matches ours, pdfinfo the version. */
    void judge(const std::string &file, const Written &w, const char *version)
    {
        if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
        int st;
        std::string warn;
        // warn collects qpdf's standard error so a failure shows both streams.
        std::string log = run("qpdf --check '" + file + "'", &st, &warn);
        EXPECT_EQ(st, 0) << log << warn; /* 3 when qpdf warns */
        std::string xr = run("qpdf --show-xref '" + file + "'", &st);
        EXPECT_EQ(st, 0) << xr;
        std::map<long, std::string> seen;
        // Lines of --show-xref read "<number>/<generation>: <text>"; the generation is matched but
        // dropped, so seen maps object number to text.
        std::regex line("(\\d+)/(\\d+): (.*)");
        std::istringstream is(xr);
        std::string l;
        while (std::getline(is, l)) {
            std::smatch m;
            if (std::regex_match(l, m, line)) seen[std::stol(m[1])] = m[3];
        }
        size_t inuse = 0;
        // Entry 0 heads the free list and has no line in qpdf's listing, so the walk starts at 1;
        // free entries are skipped as well.
        for (size_t n = 1; n < w.table.size(); n++) {
            const vkc_xref_entry &e = w.table[n];
            if (e.type == VKC_XREF_FREE) continue;
            inuse++;
            // For a compressed entry, offset holds the number of its object stream and generation
            // its index there: an entry {compressed, 2, 1} must read "compressed; stream = 2,
            // index = 1".
            std::string expect =
                e.type == VKC_XREF_INUSE
                    ? "uncompressed; offset = " + std::to_string(e.offset)
                    : "compressed; stream = " + std::to_string(e.offset) +
                          ", index = " + std::to_string(e.generation);
            EXPECT_EQ(seen[(long) n], expect) << "object " << n;
        }
        // Each line qpdf lists must match an in-use entry, so an object qpdf sees that the table
        // lacks fails here.
        EXPECT_EQ(seen.size(), inuse) << xr;
        // pdfinfo is optional; passing version NULL, as close_and_check does, skips the version
        // check.
        if (have_tool("pdfinfo") && version) {
            std::string info = run("pdfinfo '" + file + "'", &st);
            EXPECT_EQ(st, 0) << info;
            EXPECT_TRUE(std::regex_search(info, std::regex(std::string("PDF version: +") + version)))
                << info;
        }
    }

    zt::LiveCount mem;
    long baseline = 0;
    std::map<void *, std::string> before;
    vkc_core *core = nullptr;
    std::string dir;
};

/* ===================================================================== */
/* Targets and cross-reference forms                                       */
/* ===================================================================== */

struct FormCase {
    const char *name;
    int xrefstream;
    int level;
    bool objstm;
    int smallobjs;
};

// The three pairs differ in cross-reference form and in level 0 (stored) against 6 (flate); the
// object-stream rows add 40 small objects so their streams hold more than the fixed objects.
const FormCase form_cases[] = {
    {"classic_flate", 0, 6, false, 5},
    {"classic_stored", 0, 0, false, 5},
    {"xrefstream_flate", 0xfffd, 6, false, 5},
    {"xrefstream_stored", 0xfffd, 0, false, 5},
    {"objstm_flate", 0xfffd, 6, true, 40},
    {"objstm_stored", 0xfffd, 0, true, 40},
};

TEST_F(WriterTest, FileTargetInAllForms)
{
    for (const FormCase &c : form_cases) {
        SCOPED_TRACE(c.name);
        DocOpts o;
        o.xrefstream = c.xrefstream;
        o.level = c.level;
        o.objstm = c.objstm;
        o.smallobjs = c.smallobjs;
        std::string file = path(std::string(c.name) + ".pdf");
        Written w = to_file(file, o);
        std::string data = slurp(file);
        // The header is the 9 bytes "%PDF-1.7\n" and the file ends with the 6 bytes "%%EOF\n".
        EXPECT_EQ(data.compare(0, 9, "%PDF-1.7\n"), 0);
        EXPECT_EQ(data.substr(data.size() - 6), "%%EOF\n");
        // The offset printed after startxref must be the one the writer returned.
        EXPECT_NE(data.find("startxref\n" + std::to_string(w.startxref) + "\n"), std::string::npos);
        if (c.xrefstream) {
            EXPECT_NE(data.find("/Type/XRef"), std::string::npos);
        } else {
            // For a classic table, startxref points exactly at the "xref\n" keyword.
            EXPECT_EQ(data.compare((size_t) w.startxref, 5, "xref\n"), 0);
        }
        // /FlateDecode appears exactly when compression was on; stored documents name no filter at
        // all.
        EXPECT_EQ(data.find("/FlateDecode") != std::string::npos, c.level > 0);
        judge(file, w, "1.7");
    }
}

TEST_F(WriterTest, ObjectStreamsOf450ObjectsHoldTwoHundredEach)
{
    DocOpts o;
    o.xrefstream = 0xfffd;
    o.objstm = true;
    // Catalog, pages and page plus 447 gives 450 collected objects, split 200 + 200 + 50, which
    // the three counts below check.
    o.smallobjs = 450 - 3; /* with catalog, pages and page; Info comes after */
    std::string file = path("objstm450.pdf");
    Written w = to_file(file, o);
    std::string data = slurp(file);
    EXPECT_EQ(count_of(data, "/Type/ObjStm"), 3u);
    EXPECT_EQ(count_of(data, "/Type/ObjStm/N 200/"), 2u);
    EXPECT_EQ(count_of(data, "/Type/ObjStm/N 50/"), 1u);
    judge(file, w, "1.7");
}

TEST_F(WriterTest, StandardOutputOfAForkedChild)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Flushing before fork keeps buffered test output from being written a second time by the
    // child.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // The pipe's write end becomes descriptor 1, so everything the writer sends to standard
        // output reaches the parent.
        dup2(fds[1], 1);
        close(fds[1]);
        zt::LiveCount cm;
        vkc_core *c = make_core(&cm);
        // Exit codes tell the failing step apart: 2 no core, 3 the open failed, 1 an error raised
        // while writing, 0 success.
        if (!c) _exit(2);
        volatile int failed = 1;
        VKC_TRY(c)
        {
            vkc_output *out = vkc_boot_output(c);
            vkc_outctl ctl;
            vkc_init_outctl(&ctl);
            // "-" selects standard output as the target.
            ctl.filename = "-";
            ctl.xrefstream = 0;
            if (!vkc_open_pdffile(c, &ctl)) _exit(3);
            feed_digest(out);
            vkc_init_output(NULL, out, 170, &ctl, NULL);
            DocOpts o;
            Written w;
            write_document(out, o, &w);
            vkc_close_output(out, 0);
            vkc_cleanup_output(out, 0);
            vkc_shutdown_output(out);
            vkc_free(c, out);
            failed = 0;
        }
        if (VKC_CATCH(c)) failed = 1;
        // _exit ends the child without running atexit handlers or flushing stdio buffers copied
        // from the parent.
        _exit(failed);
    }
    // The parent closes its write end so read sees end of file once the child exits.
    close(fds[1]);
    std::string data;
    char b[4096];
    ssize_t n;
    while ((n = read(fds[0], b, sizeof b)) > 0) data.append(b, (size_t) n);
    close(fds[0]);
    int st = 0;
    // The child's status is 0 only when its whole write sequence finished inside VKC_TRY.
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0);
    /* A pipe has no position: offsets count from 0. */
    std::string file = path("stdout.pdf");
    spit(file, data);
    EXPECT_EQ(data.compare(0, 8, "%PDF-1.7"), 0);
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    int qs;
    std::string warn;
    std::string log = run("qpdf --check '" + file + "'", &qs, &warn);
    EXPECT_EQ(qs, 0) << log << warn; /* 3 when qpdf warns */
}

TEST_F(WriterTest, OpenStreamWithBytesBeforeKeepsOffsets)
{
    /* A stream the caller already wrote to: offsets start at its position. */
    std::string file = path("prefixed.pdf");
    FILE *fp = fopen(file.c_str(), "wb+");
    ASSERT_NE(fp, nullptr);
    // The caller's prefix is "%PDF-1.7\n" (9 bytes) plus a 6-byte comment line, 15 bytes in all,
    // the position vkc_tell_out reports after vkc_init_output.
    fputs("%PDF-1.7\n%\xE4\xE3\xCF\xD2\n", fp);
    vkc_output *out = boot();
    vkc_outctl ctl;
    vkc_init_outctl(&ctl);
    // With fp set and no filename the writer writes to the caller's stream; vkc_init_output takes
    // it and sets ctl.fp to NULL, which the check below expects.
    ctl.fp = fp;
    ctl.updatebase = 1; /* no header from the writer */
    Written w;
    int err = error_of(core, [&] {
        feed_digest(out);
        vkc_init_output(NULL, out, 170, &ctl, NULL);
        EXPECT_EQ(ctl.fp, nullptr);
        // Offsets count from the start of the file, not from where the writer began, so the
        // caller's 15 bytes are included.
        EXPECT_EQ(vkc_tell_out(out), 15);
        /* Not an update of anything: object numbering starts at 1. */
        out->updatebase = 0;
        DocOpts o;
        write_document(out, o, &w);
    });
    EXPECT_EQ(err, 0) << vkc_get_errmsg(core);
    finish(out);
    judge(file, w, "1.7");
}

TEST_F(WriterTest, WriteProcedureTarget)
{
    for (int xs : {0, 0xfffd}) {
        Sink sink;
        vkc_output *out = boot();
        vkc_outctl ctl;
        vkc_init_outctl(&ctl);
        ctl.writeproc = sink_proc;
        ctl.xrefstream = xs;
        Written w;
        int err = error_of(core, [&] {
            feed_digest(out);
            // Version 160 is why judge expects pdfinfo to print 1.6.
            vkc_init_output(&sink, out, 160, &ctl, NULL);
            DocOpts o;
            // 12000 small objects produce far more bytes than one flush holds, so sink.calls must
            // exceed 1.
            o.smallobjs = 12000; /* enough to flush several times */
            o.objstm = xs != 0;
            write_document(out, o, &w);
            // Taking the contents of a write-procedure output raises 1052; the inner error_of
            // catches it, so the outer block still reports 0.
            EXPECT_EQ(error_of(core, [&] { vkc_get_stream_contents(out, NULL, 0); }), 1052);
        });
        EXPECT_EQ(err, 0) << vkc_get_errmsg(core);
        finish(out);
        EXPECT_GT(sink.calls, 1);
        std::string file = path("proc" + std::to_string(xs) + ".pdf");
        spit(file, sink.data);
        judge(file, w, "1.6");
    }
}

TEST_F(WriterTest, LargeCrossReferenceStreamGrowsTheBuffer)
{
    /* The rows of a stored cross-reference stream exceed the buffer while
     * flushing is held back for its /Length: the buffer moves under it. */
    Sink sink;
    vkc_output *out = boot();
    vkc_outctl ctl;
    vkc_init_outctl(&ctl);
    ctl.writeproc = sink_proc;
    ctl.xrefstream = 0xfffd;
    Written w;
    int err = error_of(core, [&] {
        feed_digest(out);
        vkc_init_output(&sink, out, 170, &ctl, NULL);
        DocOpts o;
        o.level = 0;
        // 40000 stored objects make a cross-reference stream of 6-byte rows, far larger than what
        // is buffered before a flush.
        o.smallobjs = 40000;
        write_document(out, o, &w);
    });
    EXPECT_EQ(err, 0) << vkc_get_errmsg(core);
    finish(out);
    std::smatch m;
    // Offsets above 65535 make the middle field 3 bytes wide, so each row is 1 + 3 + 2 = 6 bytes.
    ASSERT_TRUE(std::regex_search(sink.data, m, std::regex("/Type/XRef/W\\[1 3 2\\]/Size \\d+/Root 1 0 R/Info 4 0 R/ID\\[<\\w+><\\w+>\\]/Length (\\d+) *>>")));
    // w.table is the snapshot taken after the stream's own entry was added, so table.size() counts
    // every row, entry 0 included.
    EXPECT_EQ(std::stoll(m[1]), (long long) w.table.size() * 6);
    std::string file = path("bigxref.pdf");
    spit(file, sink.data);
    judge(file, w, "1.7");
}

TEST_F(WriterTest, MemoryTargetTakenOutInPieces)
{
    for (int xs : {0, 0xfffd}) {
        vkc_output *out = boot();
        vkc_outctl ctl;
        vkc_init_outctl(&ctl);
        ctl.filename = "";
        ctl.xrefstream = xs;
        Written w;
        int err = error_of(core, [&] {
            EXPECT_TRUE(vkc_open_pdffile(core, &ctl));
            feed_digest(out);
            // Version 200 gives the "%PDF-2.0" header checked below.
            vkc_init_output(NULL, out, 200, &ctl, NULL);
            DocOpts o;
            o.memory_pieces = true;
            o.smallobjs = 30;
            write_document(out, o, &w);
            vkc_close_output(out, 0);
            // The piece taken after vkc_close_output holds everything written since the last take,
            // the trailer included.
            take_piece(out, &w);
            int64_t n = -1;
            vkc_get_stream_contents(out, &n, 1);
            EXPECT_EQ(n, 0) << "second take after the end is empty";
        });
        EXPECT_EQ(err, 0) << vkc_get_errmsg(core);
        finish(out);
        std::string file = path("mem" + std::to_string(xs) + ".pdf");
        spit(file, w.memory);
        EXPECT_EQ(w.memory.compare(0, 9, "%PDF-2.0\n"), 0);
        judge(file, w, "2.0");
    }
}

TEST_F(WriterTest, MemoryTargetWholeDocumentThenEmptyPiece)
{
    vkc_output *out = boot();
    vkc_outctl ctl;
    vkc_init_outctl(&ctl);
    int err = error_of(core, [&] {
        feed_digest(out);
        vkc_init_output(NULL, out, 170, &ctl, NULL);
        DocOpts o;
        Written w;
        write_document(out, o, &w);
        // vkc_stream_not_empty is true while memory output holds bytes not yet taken.
        EXPECT_TRUE(vkc_stream_not_empty(out));
        int64_t n1 = 0, n2 = -1;
        const unsigned char *p = vkc_get_stream_contents(out, &n1, 1);
        EXPECT_EQ(memcmp(p, "%PDF-1.7\n", 9), 0);
        // Nothing was taken before, so the first piece is the whole document and its length equals
        // the writer's position.
        EXPECT_EQ(n1, vkc_tell_out(out));
        vkc_get_stream_contents(out, &n2, 1);
        EXPECT_EQ(n2, 0);
        EXPECT_FALSE(vkc_stream_not_empty(out));
    });
    EXPECT_EQ(err, 0) << vkc_get_errmsg(core);
    finish(out);
}

/* ===================================================================== */
/* Incremental updates                                                     */
/* ===================================================================== */

TEST_F(WriterTest, IncrementalUpdateByASecondWriter)
{
    for (int xs : {0, 0xfffd}) {
        SCOPED_TRACE(xs);
        DocOpts o;
        o.xrefstream = xs;
        std::string file = path("upd" + std::to_string(xs) + ".pdf");
        // The first writer makes the complete base document; its table size and startxref feed the
        // update below.
        Written w1 = to_file(file, o);
        std::string before = slurp(file);

        /* Append: rewrite Info with generation 0 and add two objects. */
        FILE *fp = fopen(file.c_str(), "rb+");
        ASSERT_NE(fp, nullptr);
        // The second writer starts at the end of the file and vkc_tell_out reports the old file
        // size, so new offsets count from the file's start.
        fseeko(fp, 0, SEEK_END);
        vkc_output *out = boot();
        vkc_outctl ctl;
        vkc_init_outctl(&ctl);
        ctl.fp = fp;
        ctl.xrefstream = xs;
        // updatebase is the first number the update gives out: with a classic base of entries 0 to
        // 6 it is 7, with a cross-reference-stream base of entries 0 to 7 it is 8.
        ctl.updatebase = (vkc_id) w1.table.size();
        Written w2;
        int err = error_of(core, [&] {
            feed_digest(out);
            vkc_init_output(NULL, out, 170, &ctl, NULL);
            EXPECT_EQ(vkc_tell_out(out), (int64_t) before.size());
            write_info(out, w1.info, "Updated title");
            vkc_id a = vkc_begin_obj(out, 0);
            // vkc_begin_obj with 0 gives out updatebase first.
            EXPECT_EQ(a, (vkc_id) w1.table.size());
            vkc_puts(out, "<</New true>>");
            vkc_end_obj(out);
            vkc_begin_obj(out, 0);
            vkc_puts(out, "(second new)");
            vkc_end_obj(out);
            // Passing w1.startxref writes /Prev with the old offset, linking the new section to
            // the first.
            w2.startxref = vkc_write_xref_and_trailer(out, w1.info, 0, w1.catalog, 0, w1.startxref);
            snapshot_table(out, &w2);
        });
        EXPECT_EQ(err, 0) << vkc_get_errmsg(core);
        finish(out);
        std::string data = slurp(file);
        ASSERT_GT(data.size(), before.size());
        // The old bytes must stay untouched; all new bytes lie in tail, which carries /Prev and no
        // second header.
        EXPECT_EQ(data.compare(0, before.size(), before), 0);
        std::string tail = data.substr(before.size());
        EXPECT_NE(tail.find("/Prev " + std::to_string(w1.startxref)), std::string::npos);
        EXPECT_EQ(tail.find("%PDF"), std::string::npos);
        /* The merged table: new entries from the update, the rest from before. */
        Written merged = w1;
        // New in-use entries replace old ones; numbers the update left free keep the earlier
        // section's entry, as a reader resolving both sections would.
        if (merged.table.size() < w2.table.size()) merged.table.resize(w2.table.size());
        for (size_t i = 1; i < w2.table.size(); i++)
            if (w2.table[i].type != VKC_XREF_FREE) merged.table[i] = w2.table[i];
        judge(file, merged, "1.7");
        // pdfinfo shows the newest Info, so the updated title proves the new section is read.
        if (have_tool("pdfinfo")) {
            int st;
            std::string info = run("pdfinfo '" + file + "'", &st);
            EXPECT_NE(info.find("Updated title"), std::string::npos) << info;
        }
    }
}

TEST_F(WriterTest, FurtherUpdateSectionInTheSameWriter)
{
    std::string file = path("reset.pdf");
    vkc_output *out = boot();
    vkc_outctl ctl;
    vkc_init_outctl(&ctl);
    ctl.filename = file.c_str();
    ctl.xrefstream = 0xfffd;
    Written w1, w2;
    std::string id1_before;
    int err = error_of(core, [&] {
        EXPECT_TRUE(vkc_open_pdffile(core, &ctl));
        feed_digest(out);
        vkc_init_output(NULL, out, 170, &ctl, NULL);
        DocOpts o;
        write_document(out, o, &w1);
        // id1 is copied before the reset so the check at the end shows the reset keeps it.
        id1_before.assign(vkc_bs_get_cptr(out->id1), out->id1->len);
        // The reset turns further writing into an update section: updatebase becomes the table
        // size and id2 is emptied; the digest is then fed and finished anew before more objects.
        vkc_reset_output_for_update(out);
        EXPECT_EQ(out->updatebase, (vkc_id) w1.table.size());
        EXPECT_EQ(out->id2->len, 0u);
        vkc_update_digest(out, "more", 4);
        vkc_finish_digest(out);
        write_info(out, w1.info, "Second section");
        vkc_begin_obj(out, 0);
        vkc_puts(out, "42");
        vkc_end_obj(out);
        // w1.startxref becomes /Prev of the second section.
        w2.startxref = vkc_write_xref_and_trailer(out, w1.info, 0, w1.catalog, 0, w1.startxref);
        snapshot_table(out, &w2);
        EXPECT_EQ(std::string(vkc_bs_get_cptr(out->id1), out->id1->len), id1_before);
    });
    EXPECT_EQ(err, 0) << vkc_get_errmsg(core);
    finish(out);
    Written merged = w1;
    merged.table.resize(w2.table.size());
    for (size_t i = 1; i < w2.table.size(); i++)
        if (w2.table[i].type != VKC_XREF_FREE) merged.table[i] = w2.table[i];
    std::string data = slurp(file);
    /* Info (4) rewritten, 42 as 8, the stream itself 9. */
    EXPECT_NE(data.find("/Index[4 1 8 2]"), std::string::npos);
    judge(file, merged, "1.7");
}

/* ===================================================================== */
/* Golden bytes in self-check mode                                         */
/* ===================================================================== */

std::string golden_dir()
{
    // Golden files are read from the source tree, outside the temporary directory TearDown
    // removes.
    return std::string(ZORV_SOURCE_DIR) + "/tests/output/data/";
}

TEST_F(WriterTest, GoldenBytesInSelfCheckMode)
{
    // kqzrun = 1 makes the IDs repeat from run to run (IdentifierDependsOnTimeOutsideSelfCheck),
    // which a byte-for-byte comparison needs.
    core->kqzrun = 1;
    struct G {
        const char *file;
        int xrefstream;
        bool update;
    } cases[] = {
        {"writer_classic.pdf", 0, false},
        {"writer_xrefstream.pdf", 0xfffd, false},
        {"writer_update_classic.pdf", 0, true},
        {"writer_update_xrefstream.pdf", 0xfffd, true},
    };
    for (const G &g : cases) {
        SCOPED_TRACE(g.file);
        std::string file = path(g.file);
        vkc_output *out = boot();
        vkc_outctl ctl;
        vkc_init_outctl(&ctl);
        ctl.filename = file.c_str();
        ctl.xrefstream = g.xrefstream;
        Written w;
        int err = error_of(core, [&] {
            EXPECT_TRUE(vkc_open_pdffile(core, &ctl));
            feed_digest(out);
            vkc_init_output(NULL, out, 173, &ctl, NULL);
            DocOpts o;
            o.level = 0; /* stored data: the bytes do not depend on zlib */
            o.smallobjs = 3;
            write_document(out, o, &w);
            if (g.update) {
                vkc_reset_output_for_update(out);
                vkc_finish_digest(out);
                // Object 2 is the page tree; rewriting it with generation 3 puts a nonzero
                // generation into the update's table.
                vkc_begin_obj_gen(out, 2, 3); /* rewritten with generation 3 */
                vkc_puts(out, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
                vkc_end_obj(out);
                vkc_begin_obj(out, 0);
                vkc_puts(out, "(new)");
                vkc_end_obj(out);
                vkc_write_xref_and_trailer(out, w.info, 0, w.catalog, 0, w.startxref);
            }
        });
        EXPECT_EQ(err, 0) << vkc_get_errmsg(core);
        finish(out);
        std::string data = slurp(file);
        std::string gold = golden_dir() + g.file;
        // With ZORV_WRITE_GOLDEN set, the current output overwrites the golden file before the
        // comparison, which then passes; this is how the files are renewed.
        if (getenv("ZORV_WRITE_GOLDEN")) spit(gold, data);
        std::string expect = slurp(gold);
        // An empty golden file fails here, naming its path, before the byte comparison.
        ASSERT_FALSE(expect.empty()) << "missing golden file " << gold;
        EXPECT_TRUE(data == expect) << "output differs from " << gold;
        /* The same run twice gives the same ID. */
        EXPECT_EQ(count_of(data, "/ID[<"), g.update ? 2u : 1u);
    }
}

TEST_F(WriterTest, IdentifierDependsOnTimeOutsideSelfCheck)
{
    // id_of builds a writer in the given mode, reads both ID parts right after vkc_init_output and
    // frees it; no object is written.
    auto id_of = [&](int kqz, const vkc_bs *first) {
        core->kqzrun = kqz;
        std::string id1, id2;
        vkc_output *out = boot();
        vkc_outctl ctl;
        vkc_init_outctl(&ctl);
        ctl.id1source = first;
        EXPECT_EQ(error_of(core, [&] {
                      feed_digest(out);
                      vkc_init_output(NULL, out, 170, &ctl, NULL);
                      id1.assign(vkc_bs_get_cptr(out->id1), out->id1->len);
                      id2.assign(vkc_bs_get_cptr(out->id2), out->id2->len);
                  }),
                  0);
        finish(out);
        return std::make_pair(id1, id2);
    };
    auto a = id_of(1, NULL), b = id_of(1, NULL);
    // In self-check mode two runs give identical pairs, and the two parts are equal 16-byte
    // values.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.first, a.second);
    EXPECT_EQ(a.second.size(), 16u);
    auto c = id_of(0, NULL), d = id_of(0, NULL);
    // Outside self-check the second part differs between runs and from the self-check value.
    EXPECT_NE(c.second, d.second);
    EXPECT_NE(c.second, a.second);
    vkc_bs *first = vkc_bs_new(core);
    vkc_bs_write(first, "01234567", 8);
    auto e = id_of(1, first);
    // id1source supplies the first part as given, while the second part stays the self-check
    // value, independent of id1source.
    EXPECT_EQ(e.first, "01234567");
    EXPECT_EQ(e.second, a.second);
    vkc_bs_delete(first);
}

/* ===================================================================== */
/* Fragments: a memory writer under external numbering writes only what a  */
/* test asks for                                                           */
/* ===================================================================== */

class FragmentTest : public WriterTest {
protected:
    void SetUp() override
    {
        WriterTest::SetUp();
        out = boot();
        vkc_outctl ctl;
        vkc_init_outctl(&ctl);
        // externalnum = 1 leaves numbering outside the writer: no header is written and no table
        // kept, as NothingWrittenUnderExternalNumbering checks.
        ctl.externalnum = 1;
        ASSERT_EQ(error_of(core, [&] { vkc_init_output(NULL, out, 170, &ctl, NULL); }), 0);
    }
    void TearDown() override
    {
        finish(out);
        WriterTest::TearDown();
    }
    std::string take()
    {
        int64_t n = 0;
        const unsigned char *p = vkc_get_stream_contents(out, &n, 1);
        return std::string((const char *) p, (size_t) n);
    }
    std::string of(const std::function<void()> &f)
    {
        // The first take drains what is pending, so the second returns only what f wrote.
        take();
        int err = error_of(core, f);
        EXPECT_EQ(err, 0) << vkc_get_errmsg(core);
        return take();
    }
    vkc_output *out = nullptr;
};

TEST_F(FragmentTest, NothingWrittenUnderExternalNumbering)
{
    EXPECT_EQ(take(), "");
    EXPECT_EQ(vkc_tell_out(out), 0);
    EXPECT_EQ(out->xref, nullptr);
}

TEST_F(FragmentTest, NamesStringsAndReferences)
{
    // Names escape space, '#' and every delimiter as #xx with two upper-case hex digits; a length
    // of 0 makes the writer measure up to the NUL, as "a#b" giving "/a#23b" shows. Literal strings
    // escape parentheses, backslash and newline, while tab and a byte above 127 pass unchanged.
    struct C {
        // Both reference writers put a space before the number, so they can follow a name
        // directly; vkc_objref writes generation 0. Text strings that fit the single-byte set are
        // written as is; otherwise they start with bytes FE FF and use two bytes per character:
        // "ab\0" gives 2 + 3 × 2 = 8 bytes inside the parentheses, 10 in all.
        std::function<void(vkc_output *)> f;
        // File names turn backslashes into slashes, collapse a doubled separator and write the
        // drive as a leading "/c". Version codes 17x all give the 1.7 header;
        // vkc_write_fullversion adds /Extensions only above 170, with level equal to the code
        // minus 170: 178 gives 8, 181 gives 11, 173 gives 3.
        std::string expect;
    } cases[] = {
        {[](vkc_output *o) { vkc_put_pdfname(o, "A B", 3); }, "/A#20B"},
        {[](vkc_output *o) { vkc_put_pdfname(o, "a#b", 0); }, "/a#23b"},
        {[](vkc_output *o) { vkc_put_pdfname(o, "1 (x)", 5); }, "/1#20#28x#29"},
        {[](vkc_output *o) { vkc_put_pdfname(o, "\xE4[]{}/%<>", 0); }, "/#E4#5B#5D#7B#7D#2F#25#3C#3E"},
        {[](vkc_output *o) { vkc_put_pdfstring(o, "a(b)\\c\n", 7); }, "(a\\(b\\)\\\\c\\n)"},
        {[](vkc_output *o) { vkc_put_pdfstring(o, "\r\t\xFF", 3); }, "(\\r\t\xFF)"},
        {[](vkc_output *o) { vkc_put_pdfstring(o, "", 0); }, "()"},
        {[](vkc_output *o) { vkc_write_hex_string(o, "\x00\xAB\x10", 3); }, "<00AB10>"},
        {[](vkc_output *o) { vkc_objref2(o, 12, 3); }, " 12 3 R"},
        {[](vkc_output *o) { vkc_objref(o, 7); }, " 7 0 R"},
        {[](vkc_output *o) { vkc_name_objref2(o, "/Root", 1, 0); }, "/Root 1 0 R"},
        {[](vkc_output *o) { vkc_name_objref(o, "/P", 9); }, "/P 9 0 R"},
        {[](vkc_output *o) { vkc_put_pdftextstring(o, "abc", 0); }, "(abc)"},
        {[](vkc_output *o) { vkc_put_pdftextstring(o, "\xCE\xA9", 0); }, "(\xFE\xFF\x03\xA9)"},
        /* U+0000 has no PDFDocEncoding code: the text stays UTF-16 */
        {[](vkc_output *o) { vkc_put_pdftextstring(o, "ab\0", 3); }, std::string("(\xFE\xFF\0a\0b\0\0)", 10)},
        {[](vkc_output *o) { vkc_put_nativestring(o, "x y"); }, "(x y)"},
        {[](vkc_output *o) { vkc_put_pdffilename(o, "c:\\dir\\\\f.pdf", 0); }, "(/c/dir/f.pdf)"},
        {[](vkc_output *o) { vkc_put_pdffilename(o, "a/b//c", 0); }, "(a/b/c)"},
        {[](vkc_output *o) { vkc_putc(o, 'x'); vkc_write_eof(o); }, "x%%EOF\n"},
        {[](vkc_output *o) { vkc_printf(o, "%d %.2f %s", -3, 1.5, "z"); }, "-3 1.5 z"},
        {[](vkc_output *o) { vkc_write_pdfversion(o, 181); }, "%PDF-1.7\n"},
        {[](vkc_output *o) { vkc_write_fullversion(o, 170); }, ""},
        {[](vkc_output *o) { vkc_write_fullversion(o, 181); },
         "/Extensions<</ADBE<</BaseVersion/1.7/ExtensionLevel 11>>>>"},
        {[](vkc_output *o) { vkc_write_fullversion(o, 178); },
         "/Extensions<</ADBE<</BaseVersion/1.7/ExtensionLevel 8>>>>"},
        {[](vkc_output *o) { vkc_write_extension_level(o, "ADBE", 173); },
         "/ADBE<</BaseVersion/1.7/ExtensionLevel 3>>"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(i);
        // of() runs each case between two takes, so cases cannot see each other's bytes.
        EXPECT_EQ(of([&] { cases[i].f(out); }), cases[i].expect);
    }
    /* A long name and string pass the 256-byte staging area intact. */
    std::string longname(600, '#'), expect = "/";
    // 600 '#' expand to 600 × 3 + 1 = 1801 bytes, well past the staging area, and must arrive in
    // full.
    for (int i = 0; i < 600; i++) expect += "#23";
    EXPECT_EQ(of([&] { vkc_put_pdfname(out, longname.c_str(), 600); }), expect);
    // 700 '(' become 700 escaped pairs: 1400 bytes plus the two outer parentheses.
    std::string longstr(700, '(');
    std::string es = "(";
    for (int i = 0; i < 700; i++) es += "\\(";
    EXPECT_EQ(of([&] { vkc_put_pdfstring(out, longstr.c_str(), 700); }), es + ")");
}

TEST_F(FragmentTest, ReferencesBelowOneAreInternalErrors)
{
    // Object number 0, generation -1 and generation 65536 are all refused with the internal error
    // 1926, whose message names 'vkx_output'.
    EXPECT_EQ(error_of(core, [&] { vkc_objref2(out, 0, 0); }), 1926);
    EXPECT_EQ(error_of(core, [&] { vkc_name_objref2(out, "/X", 3, -1); }), 1926);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "'vkx_output'"), nullptr);
    EXPECT_EQ(error_of(core, [&] { vkc_begin_obj_gen(out, 0, 2); }), 1926);
    EXPECT_EQ(error_of(core, [&] { vkc_begin_obj_gen(out, 5, 65536); }), 1926);
}

TEST_F(FragmentTest, PrintfRefusesToCutItsOutput)
{
    std::string big(VKC_OUT_PRINTF_MAX, 'x');
    // Output of exactly VKC_OUT_PRINTF_MAX bytes passes; one byte more raises 1909 and writes
    // nothing at all.
    EXPECT_EQ(of([&] { vkc_printf(out, "%s", big.c_str()); }).size(), (size_t) VKC_OUT_PRINTF_MAX);
    take();
    big += "y";
    EXPECT_EQ(error_of(core, [&] { vkc_printf(out, "%s", big.c_str()); }), 1909);
    EXPECT_EQ(take(), "") << "nothing of a cut text is written";
}

TEST_F(FragmentTest, StringLimits)
{
    std::string s32(32768, 'a'), s64(65536, 'b');
    // With pdfa = 8 the limit is 32767 bytes and the message names it; pdfa = 2 allows 32768.
    out->pdfa = 8; /* PDF/A-3u */
    EXPECT_EQ(error_of(core, [&] { vkc_put_pdfstring(out, s32.c_str(), 32768); }), 1934);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "32767"), nullptr);
    EXPECT_EQ(error_of(core, [&] { vkc_put_pdfstring(out, s32.c_str(), 32767); }), 0);
    out->pdfa = 2; /* PDF/A-1b */
    EXPECT_EQ(error_of(core, [&] { vkc_put_pdfstring(out, s32.c_str(), 32768); }), 0);
    out->pdfa = 0;
    int saved = core->compatibility;
    // With no conformance set, the limit follows core->compatibility: at 150 a 65536-byte string
    // raises 1934 naming 65535, at 160 it passes.
    core->compatibility = 150;
    EXPECT_EQ(error_of(core, [&] { vkc_put_pdfstring(out, s64.c_str(), 65536); }), 1934);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "65535"), nullptr);
    core->compatibility = 160;
    EXPECT_EQ(error_of(core, [&] { vkc_put_pdfstring(out, s64.c_str(), 65536); }), 0);
    core->compatibility = saved;
}

TEST_F(FragmentTest, TransparencyGroupsAndVtProperties)
{
    vkc_transgroup g;
    vkc_init_transgroup(&g);
    // A freshly initialised group writes no reference, nor does colorspace -2 with groupobj set;
    // colorspace -3 writes /Group with groupobj's number.
    EXPECT_EQ(of([&] { vkc_write_transgroup_ref(out, &g); }), "");
    g.colorspace = -2;
    g.groupobj = 12;
    EXPECT_EQ(of([&] { vkc_write_transgroup_ref(out, &g); }), "");
    g.colorspace = -3;
    EXPECT_EQ(of([&] { vkc_write_transgroup_ref(out, &g); }), "/Group 12 0 R");
    EXPECT_EQ(of([&] { vkc_write_transgroup_ref(out, NULL); }), "");
    // In each case shown the object starts with /S/Transparency: -5 adds /CS/DeviceRGB, flags 3
    // adds /I true and /K true, -7 refers to csobj, and -1 is refused with 1926.
    EXPECT_EQ(of([&] { vkc_write_transgroup_obj(out, &g); }), "<</S/Transparency>>");
    g.colorspace = -5;
    g.flags = 3;
    EXPECT_EQ(of([&] { vkc_write_transgroup_obj(out, &g); }),
              "<</S/Transparency/CS/DeviceRGB/I true/K true>>");
    g.colorspace = -7;
    g.csobj = 4;
    g.flags = 0;
    EXPECT_EQ(of([&] { vkc_write_transgroup_obj(out, &g); }), "<</S/Transparency/CS 4 0 R>>");
    g.colorspace = -1;
    EXPECT_EQ(error_of(core, [&] { vkc_write_transgroup_obj(out, &g); }), 1926);

    // The reset sets text, line and rendering state back to fixed values, one operator per line.
    EXPECT_EQ(of([&] { vkc_write_cs_reset_gstate(out); }),
              "0 Tc\n0 Tw\n100 Tz\n0 TL\n0 Tr\n0 Ts\n1 w\n0 J\n0 j\n10 M\n[]0 d\n"
              "/RelativeColorimetric ri\n0 i\n");

    unsigned char dg[16];
    for (int i = 0; i < 16; i++) dg[i] = (unsigned char) i;
    // The 16 digest bytes appear as lower-case hex in groups of 8-4-4-4-12 after "uuid:".
    EXPECT_EQ(of([&] { vkc_vt_write_gts_xid_value(out, dg); }),
              "(uuid:00010203-0405-0607-0809-0a0b0c0d0e0f)");

    vkc_vt_xobj_properties *p = vkc_vt_xobj_properties_new(core);
    // An object with nothing set, or a NULL object, writes nothing even when asked to.
    EXPECT_EQ(of([&] { vkc_vt_write_xobj_properties(out, p, 0, -1); }), "");
    EXPECT_EQ(of([&] { vkc_vt_write_xobj_properties(out, NULL, 1, -1); }), "");
    vkc_vt_xobj_properties_set(core, p, 3, "Production");
    vkc_vt_xobj_set_encapsulated(p, 1);
    // Scope 3 writes /File with the environment string; with no digest set, the XID is the
    // reference to object 20 passed in.
    EXPECT_EQ(of([&] { vkc_vt_write_xobj_properties(out, p, 1, 20); }),
              "/GTS_Scope/File/GTS_Env(Production)/GTS_XID 20 0 R/GTS_Encapsulated true");
    vkc_vt_xobj_set_digest(p, dg);
    vkc_vt_xobj_set_encapsulated(p, 0);
    vkc_vt_xobj_properties_set(core, p, 1, NULL);
    // Once a digest is set the XID is the uuid string, so -1 as object number suffices; scope 1
    // writes /SingleUse and clearing encapsulation drops that key.
    EXPECT_EQ(of([&] { vkc_vt_write_xobj_properties(out, p, 1, -1); }),
              "/GTS_Scope/SingleUse/GTS_XID(uuid:00010203-0405-0607-0809-0a0b0c0d0e0f)");
    // vkc_vt_get_xid returns a block the caller frees with vkc_free.
    char *xid = vkc_vt_get_xid(core, p);
    EXPECT_STREQ(xid, "uuid:00010203-0405-0607-0809-0a0b0c0d0e0f");
    vkc_free(core, xid);
    EXPECT_EQ(vkc_vt_get_scope(p), 1);
    EXPECT_EQ(vkc_vt_xobj_get_encapsulated(p), 0);
    EXPECT_EQ(vkc_vt_xobj_get_encapsulated(NULL), 0);
    // A scope outside the handled values is the internal error 1926.
    p->scope = 6;
    EXPECT_EQ(error_of(core, [&] { vkc_vt_write_xobj_properties(out, p, 0, -1); }), 1926);
    vkc_vt_xobj_properties_delete(core, p);
    // Deleting NULL is accepted.
    vkc_vt_xobj_properties_delete(core, NULL);

    vkc_bbox_options b;
    vkc_init_bbox_options(&b);
    // Freshly initialised options do not count as defaults; setting boxselector to 3 makes
    // vkc_bbox_options_are_defaults true.
    EXPECT_FALSE(vkc_bbox_options_are_defaults(&b));
    b.boxselector = 3;
    EXPECT_TRUE(vkc_bbox_options_are_defaults(&b));
}

/* ===================================================================== */
/* Objects, streams and object streams in a memory document               */
/* ===================================================================== */

class MemDocTest : public WriterTest {
protected:
    void open(int xrefstream = 0, vkc_compatibility version = 170, const vkc_cryptdata *cd = NULL,
              const vkc_bs *id1 = NULL)
    {
        // Memory output: no filename is set and vkc_open_pdffile is not called.
        out = boot();
        vkc_outctl ctl;
        vkc_init_outctl(&ctl);
        ctl.xrefstream = xrefstream;
        ctl.id1source = id1;
        ASSERT_EQ(error_of(core, [&] {
                      feed_digest(out);
                      // cd and id1 let the encryption test give the document a known first ID, on
                      // which the key depends.
                      vkc_init_output(NULL, out, version, &ctl, cd);
                  }),
                  0);
    }
    std::string contents()
    {
        int64_t n = 0;
        // The last argument 0 leaves the bytes in the writer, so contents() can be called
        // repeatedly and returns the whole document each time.
        const unsigned char *p = vkc_get_stream_contents(out, &n, 0);
        return std::string((const char *) p, (size_t) n);
    }
    /* Ends the document with a trivial catalog, checks it with qpdf. */
    void close_and_check(const char *name)
    {
        Written w;
        int err = error_of(core, [&] {
            vkc_id cat = vkc_begin_obj(out, 0);
            vkc_puts(out, "<</Type/Catalog/Pages ");
            // Nothing is allocated between the two objects, so pages is cat + 1; the check below
            // confirms it.
            vkc_id pages = cat + 1;
            vkc_printf(out, "%ld 0 R>>", (long) pages);
            vkc_end_obj(out);
            EXPECT_EQ(vkc_begin_obj(out, 0), pages);
            vkc_puts(out, "<</Type/Pages/Kids[]/Count 0>>");
            vkc_end_obj(out);
            // -1 for the Info argument writes no /Info entry.
            w.startxref = vkc_write_xref_and_trailer(out, -1, 0, cat, 0, -1);
            snapshot_table(out, &w);
        });
        ASSERT_EQ(err, 0) << vkc_get_errmsg(core);
        std::string file = path(name);
        // The bytes are saved before finish frees the writer; out is then cleared so TearDown does
        // not finish it twice.
        spit(file, contents());
        finish(out);
        out = nullptr;
        judge(file, w, NULL);
    }
    void TearDown() override
    {
        if (out) finish(out);
        WriterTest::TearDown();
    }
    vkc_output *out = nullptr;
};

TEST_F(MemDocTest, HeadersOfVersions)
{
    struct V {
        vkc_compatibility v;
        const char *line;
    } vs[] = {{170, "%PDF-1.7\n"}, {200, "%PDF-2.0\n"}, {181, "%PDF-1.7\n"}, {173, "%PDF-1.7\n"},
              {140, "%PDF-1.4\n"}};
    for (const V &v : vs) {
        open(0, v.v);
        // Every header line is followed by the same 6-byte comment line, 15 bytes for each version
        // here.
        std::string head = std::string(v.line) + "%\xE4\xE3\xCF\xD2\n";
        EXPECT_EQ(contents(), head);
        finish(out);
        out = nullptr;
    }
}

TEST_F(MemDocTest, ObjectsAndFirstNumbers)
{
    open();
    int64_t at = vkc_tell_out(out);
    ASSERT_EQ(error_of(core, [&] {
                  // A fresh writer gives out number 1 first and records its offset, 15, right
                  // after the header.
                  EXPECT_EQ(vkc_begin_obj(out, 0), 1);
                  vkc_puts(out, "null");
                  vkc_end_obj(out);
              }),
              0);
    EXPECT_EQ(at, 15);
    EXPECT_EQ(contents().substr(15), "1 0 obj\nnull\nendobj\n");
    EXPECT_EQ(vkc_vtr_at(out->xref, 1, vkc_xref_entry).offset, 15);
    for (int i = 2; i <= 5; i++) {
        ASSERT_EQ(error_of(core, [&] {
                      vkc_begin_obj(out, 0);
                      vkc_puts(out, "1");
                      vkc_end_obj(out);
                  }),
                  0);
    }
    // Five objects plus entry 0 make six entries.
    EXPECT_EQ(vkc_vtr_size(out->xref), 6);
    close_and_check("objects.pdf");
}

TEST_F(MemDocTest, ClassicTableRowsAndFreeList)
{
    open();
    std::string tail;
    ASSERT_EQ(error_of(core, [&] {
                  for (int i = 1; i <= 6; i++) {
                      vkc_begin_obj(out, 0);
                      vkc_puts(out, i == 1 ? "<</Type/Catalog/Pages 6 0 R>>" : "1");
                      if (i == 6) vkc_puts(out, "<</Type/Pages/Kids[]/Count 0>>");
                      vkc_end_obj(out);
                  }
                  // Freed entries link through their offset field, last freed first; entry 0 has
                  // generation 65535 and the freed objects generation 1.
                  vkc_mark_free(out, 2);
                  vkc_mark_free(out, 4);
                  int64_t off = vkc_write_xref_and_trailer(out, -1, 0, 1, 0, -1);
                  tail = contents().substr((size_t) off);
              }),
              0);
    /* Row 0 names 4, row 4 names 2, row 2 names 0. */
    std::regex rows("xref\n0 7\n0000000004 65535 f \n\\d{10} 00000 n \n0000000000 00001 f \n"
                    "\\d{10} 00000 n \n0000000002 00001 f \n\\d{10} 00000 n \n\\d{10} 00000 n \n"
                    "trailer\n<</Size 7/Root 1 0 R/ID\\[<[0-9A-F]{32}><[0-9A-F]{32}>\\]>>\n"
                    "startxref\n\\d+\n%%EOF\n");
    // Size 7 counts entries 0 to 6, and each /ID part is 32 hex digits, 16 bytes.
    EXPECT_TRUE(std::regex_match(tail, rows)) << tail;
}

TEST_F(MemDocTest, UnusedNumbersGetPlaceholdersAndAWarning)
{
    std::string log = path("warn.log");
    ASSERT_EQ(error_of(core, [&] { vkc_set_logg_options(core, ("filename=" + log).c_str()); }), 0);
    open();
    ASSERT_EQ(error_of(core, [&] {
                  // Number 1 is allocated and never begun, so close_and_check's catalog becomes 2.
                  vkc_alloc_id(out);  /* 1: never written */
              }),
              0);
    // qpdf must still accept the file, so the unused number gets a placeholder entry, and warning
    // 1904 goes to the log set above.
    close_and_check("unused.pdf");
    vkc_delete_logg(core);
    std::string text = slurp(log);
    EXPECT_NE(text.find("[Warning message 1904: \"Object 1 allocated but not used\"]"),
              std::string::npos)
        << text;
}

TEST_F(MemDocTest, ExplicitNumberBeyondTheTableGrowsIt)
{
    open(0xfffd);
    ASSERT_EQ(error_of(core, [&] {
                  // Numbers 1 to 69999 stay unused; the table grows to 70001 entries to hold index
                  // 70000.
                  vkc_begin_obj(out, 70000);
                  vkc_puts(out, "(far)");
                  vkc_end_obj(out);
              }),
              0);
    EXPECT_EQ(vkc_vtr_size(out->xref), 70001);
    EXPECT_EQ(vkc_vtr_at(out->xref, 70000, vkc_xref_entry).type, VKC_XREF_INUSE);
    /* The free list carries numbers above 65535 in a file far smaller: the
     * second field is sized for them. */
    close_and_check("far.pdf");
}

TEST_F(MemDocTest, CrossReferenceStreamWidths)
{
    struct W {
        int64_t pad;
        int level;
        const char *w;
        const char *cols;
    } ws[] = {{0, 6, "/W[1 1 2]", "/Columns 4/"}, {70000, 6, "/W[1 3 2]", "/Columns 6/"},
              {0, 0, "/W[1 1 2]", NULL}};
    // Without padding each row is 1 + 1 + 2 = 4 bytes; 70000 bytes of padding push offsets past
    // 65535 and the middle field to 3, 6 bytes a row; compressed rows carry /DecodeParms whose
    // /Columns equals the row width.
    for (const W &w : ws) {
        open(0xfffd);
        int64_t len = 0;
        ASSERT_EQ(error_of(core, [&] {
                      vkc_set_compresslevel(out, w.level);
                      vkc_begin_obj(out, 0);
                      vkc_puts(out, "<</Type/Catalog/Pages 2 0 R>>");
                      vkc_end_obj(out);
                      vkc_begin_obj(out, 0);
                      vkc_puts(out, "<</Type/Pages/Kids[]/Count 0>>");
                      if (w.pad) {
                          std::string pad((size_t) w.pad, ' ');
                          vkc_write(out, pad.data(), w.pad);
                      }
                      vkc_end_obj(out);
                      // -1: no Info; 1: the catalog as /Root.
                      vkc_write_xref_and_trailer(out, -1, 0, 1, 0, -1);
                  }),
                  0);
        std::string data = contents();
        EXPECT_NE(data.find(w.w), std::string::npos);
        if (w.cols) {
            EXPECT_NE(data.find(w.cols), std::string::npos);
        } else {
            EXPECT_EQ(data.find("/DecodeParms"), std::string::npos);
        }
        if (w.level == 0) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(data, m, std::regex("/Length (\\d+) *>>")));
            len = std::stoll(m[1]);
            EXPECT_EQ(len, 4 * 4); /* rows 0..3, 1 + 1 + 2 bytes each */
        }
        std::string file = path("widths.pdf");
        spit(file, data);
        finish(out);
        out = nullptr;
        if (have_tool("qpdf")) {
            int st;
            std::string warn;
            std::string log = run("qpdf --check '" + file + "'", &st, &warn);
            EXPECT_EQ(st, 0) << log << warn;
        }
    }
}

TEST_F(MemDocTest, StreamFiltersAndLengths)
{
    open();
    // l1 to l4 receive each stream's data length from vkc_end_stream_obj.
    int64_t l1 = -1, l2 = -1, l3 = -1, l4 = -1;
    ASSERT_EQ(error_of(core, [&] {
                  // Length objects come just before their streams: the pairs are 1/2, 3/4 and 5/6,
                  // and the fourth stream, which makes no length object, is 7.
                  vkc_begin_stream_obj(out, 0, 0, 0, VKC_STREAM_COMPRESS | VKC_STREAM_ENCRYPT);
                  vkc_begin_stream_data(out);
                  vkc_end_stream_obj(out, &l1); /* empty, compressed */
                  vkc_set_compresslevel(out, 0);
                  // At level 0 the compress flag alone gives a stored, empty stream with no
                  // filter.
                  vkc_begin_stream_obj(out, 0, 0, 0, VKC_STREAM_COMPRESS);
                  vkc_begin_stream_data(out);
                  vkc_end_stream_obj(out, &l2); /* empty, stored */
                  vkc_set_compresslevel(out, 6);
                  // Without VKC_STREAM_COMPRESS the data is stored even at level 6.
                  vkc_begin_stream_obj(out, 0, 0, 0, 0);
                  vkc_begin_stream_data(out);
                  vkc_puts(out, "plain data");
                  vkc_end_stream_obj(out, &l3); /* flag clear: stored */
                  // -1 as fourth argument leaves /Length to the caller, who writes it into the
                  // dictionary before vkc_begin_stream_data; no length object is made.
                  vkc_begin_stream_obj(out, 0, 0, -1, VKC_STREAM_COMPRESS);
                  vkc_puts(out, "/Length 99");
                  vkc_begin_stream_data(out);
                  std::string big(200000, 'q');
                  vkc_write(out, big.data(), (int64_t) big.size());
                  vkc_end_stream_obj(out, &l4); /* compressed again */
              }),
              0);
    std::string data = contents();
    /* Length objects follow their streams: 1 0 obj is the first length. */
    static const unsigned char empty_flate[] = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    // The 8 bytes of an empty compressed stream appear as its data, and 8 is written as the value
    // of length object 1.
    EXPECT_EQ(l1, 8);
    std::string s1 = "2 0 obj\n<</Length 1 0 R/Filter/FlateDecode>>\nstream\n" +
                     std::string((const char *) empty_flate, 8) + "\nendstream\nendobj\n1 0 obj\n8\nendobj\n";
    EXPECT_NE(data.find(s1), std::string::npos);
    EXPECT_EQ(l2, 0);
    EXPECT_NE(data.find("4 0 obj\n<</Length 3 0 R>>\nstream\n\nendstream\nendobj\n3 0 obj\n0\nendobj\n"),
              std::string::npos);
    EXPECT_EQ(l3, 10);
    EXPECT_NE(data.find("<</Length 5 0 R>>\nstream\nplain data\nendstream"), std::string::npos);
    EXPECT_NE(data.find("7 0 obj\n<</Filter/FlateDecode/Length 99>>\nstream\n"), std::string::npos);
    /* The compressed data inflates to what was written. */
    size_t p = data.find("7 0 obj\n");
    size_t s = data.find("stream\n", p) + 7;
    std::vector<unsigned char> inflated(250000);
    uLongf dl = inflated.size();
    // l4 counts the compressed bytes actually written: they inflate back to 200000 bytes and
    // "\nendstream" follows right after them, whatever /Length the caller put in.
    ASSERT_EQ(uncompress(inflated.data(), &dl, (const Bytef *) data.data() + s, (uLong) l4), Z_OK);
    EXPECT_EQ(dl, 200000u);
    EXPECT_EQ(data.compare(s + (size_t) l4, 10, "\nendstream"), 0);
}

TEST_F(MemDocTest, ObjectStreamSeparatorsAndOversizedObject)
{
    open(0xfffd);
    vkc_cos_buf *buf = NULL;
    ASSERT_EQ(error_of(core, [&] {
                  buf = vkc_cos_newbuf(out, 40000);
                  // The object-stream channel collects the three small objects; the object stream
                  // itself takes a number of its own.
                  vkc__channel_push_cos(out, buf);
                  vkc_begin_obj(out, 0); /* 1 */
                  vkc_puts(out, "5");
                  vkc_end_obj(out);
                  vkc_begin_obj(out, 0); /* 2 */
                  vkc_puts(out, "7");
                  vkc_end_obj(out);
                  vkc_begin_obj(out, 0); /* 3 */
                  vkc_puts(out, "<</A 1>>");
                  vkc_end_obj(out);
              }),
              0);
    // Collected objects are separated by a space except before a delimiter such as "<<", giving "5
    // 7<</A 1>>".
    EXPECT_EQ(std::string((const char *) buf->area, (size_t) (buf->pos - buf->area)), "5 7<</A 1>>");
    /* 1 the first object, 2 the object stream, 3 the second object */
    EXPECT_EQ(vkc_vtr_at(out->xref, 2, vkc_xref_entry).type, VKC_XREF_INUSE);
    // Entry 3 points into object stream 2 at index 1, while entry 2 is an ordinary in-use entry.
    EXPECT_EQ(vkc_vtr_at(out->xref, 3, vkc_xref_entry).type, VKC_XREF_COMPRESSED);
    EXPECT_EQ(vkc_vtr_at(out->xref, 3, vkc_xref_entry).offset, 2);
    EXPECT_EQ(vkc_vtr_at(out->xref, 3, vkc_xref_entry).generation, 1);
    vkc_id first_stream = buf->number;
    ASSERT_EQ(error_of(core, [&] {
                  /* An object larger than the area ends the object stream. */
                  vkc_begin_obj(out, 0);
                  vkc_puts(out, "(");
                  // 50000 bytes exceed the 40000-byte area, so the collected stream is ended and a
                  // new one begun, which gives buf a new number.
                  std::string big(50000, 'x');
                  vkc_write(out, big.data(), (int64_t) big.size());
                  vkc_puts(out, ")");
                  vkc_end_obj(out);
                  vkc_begin_obj(out, 0);
                  vkc_puts(out, "8");
                  vkc_end_obj(out);
              }),
              0);
    EXPECT_NE(buf->number, first_stream);
    // coswriting is 0: no object is being collected after these calls.
    EXPECT_EQ(out->coswriting, 0);
    ASSERT_EQ(error_of(core, [&] {
                  vkc_channel_pop(out);
                  vkc_cos_flushall(out);
                  // The second flush finds nothing pending and must not raise.
                  vkc_cos_flushall(out); /* nothing left */
              }),
              0);
    std::string data = contents();
    // The two object streams carry 4 and 1 objects.
    EXPECT_NE(data.find("/Type/ObjStm/N 4/"), std::string::npos);
    EXPECT_NE(data.find("/Type/ObjStm/N 1/"), std::string::npos);
    vkc_cos_deletebuf(out, buf);
    close_and_check("objstm_big.pdf");
}

TEST_F(MemDocTest, MemoryStreamsAreEmittedWhole)
{
    open();
    ASSERT_EQ(error_of(core, [&] {
                  // VKC_STREAM_MEMORY collects the data in memory, and the object is emitted whole
                  // when the stream ends.
                  vkc_id a = vkc_begin_stream_obj(out, 0, 0, 0, VKC_STREAM_MEMORY | VKC_STREAM_COMPRESS);
                  vkc_begin_stream_data(out);
                  vkc_puts(out, "outer data ");
                  /* a second memory stream while the built-in one is busy */
                  vkc_id b = vkc_begin_stream_obj(out, 0, 0, 0, VKC_STREAM_MEMORY);
                  vkc_begin_stream_data(out);
                  vkc_puts(out, "inner");
                  vkc_end_stream_obj(out, NULL);
                  vkc_puts(out, "more outer data");
                  vkc_end_stream_obj(out, NULL);
                  EXPECT_LT(a, b);
                  // memchannelstate 1 shows the built-in memory channel free again after both
                  // streams ended.
                  EXPECT_EQ(out->memchannelstate, 1);
                  /* the built-in channel is reused */
                  vkc_begin_stream_obj(out, 0, 0, 0, VKC_STREAM_MEMORY);
                  EXPECT_EQ(out->curchannel, &out->memchannel);
                  vkc_begin_stream_data(out);
                  vkc_puts(out, "again");
                  vkc_end_stream_obj(out, NULL);
              }),
              0);
    std::string data = contents();
    // The inner data lies before the outer stream's dictionary in the output.
    EXPECT_LT(data.find("stream\ninner"), data.find("obj\n<</Length 1 0 R/Filter/FlateDecode>>"));
    close_and_check("memstreams.pdf");
}

/* The data of the stream object `number` and its dictionary. */
std::string stream_data(const std::string &doc, vkc_id number, std::string *dict)
{
    // The leading newline keeps a search for object 2 from matching the tail of "12 0 obj"; only
    // generation 0 is found.
    std::string head = "\n" + std::to_string(number) + " 0 obj\n";
    size_t p = doc.find(head);
    if (p == std::string::npos) return "";
    size_t s = doc.find("\nstream\n", p);
    size_t e = doc.find("\nendstream", s);
    if (dict) *dict = doc.substr(p + head.size(), s - p - head.size());
    // s + 8 skips "\nstream\n" and the data runs to the newline before endstream; an absent object
    // gives "".
    return doc.substr(s + 8, e - s - 8);
}

/* Reading back literal strings: the writer escapes parentheses and
 * backslashes, so an encrypted string may end in an escaped backslash just
 * before its closing parenthesis. */
TEST(LiteralString, EscapesAndNesting)
{
    // text starts with "(" at index 0; end is the index just past the closing parenthesis: "(ab\\)
    // 1 0 R" ends at 6, and "(a(b)c) (d)" at 7 since balanced inner parentheses stay in the
    // string.
    struct {
        // Octal escapes take up to three digits: \101 gives 'A', \061 followed by 2 gives "12", \7
        // alone gives byte 7. A backslash before a line end drops both; a bare CR or CR LF inside
        // the string reads as LF; an unknown escape like \q yields the letter alone.
        std::string text, bytes;
        // A string without a closing parenthesis sets end to npos and returns the bytes read so
        // far, here with the escaped parenthesis included.
        size_t end;
    } cases[] = {
        {"(ab\\\\) 1 0 R", "ab\\", 6},
        {"(\\\\\\)\\\\)x", "\\)\\", 8},
        {"(a\\(b\\)c)", "a(b)c", 9},
        {"(a(b)c) (d)", "a(b)c", 7},
        {"(\\101\\0612\\7)", "A12\7", 13},
        {"(x\\\ny\\\r\nz)", "xyz", 10},
        {"(a\r\nb\rc)", "a\nb\nc", 8},
        {"(\\n\\r\\t\\b\\f\\q)", "\n\r\t\b\fq", 14},
        {"(unterminated\\)", "unterminated)", std::string::npos},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        size_t end = 0;
        EXPECT_EQ(zt::pdf_literal_string(c.text, 0, &end), c.bytes);
        EXPECT_EQ(end, c.end);
    }
}

TEST_F(MemDocTest, EncryptedStreamsAndStrings)
{
    for (int efonly : {0, 1}) {
        SCOPED_TRACE(efonly);
        vkc_bs *id = vkc_bs_new(core);
        vkc_bs_write(id, "idbytes!", 8);
        vkc_cryptdata *cd = NULL;
        // A NULL cryptdata means encryption cannot be set up, and the test is skipped.
        ASSERT_EQ(error_of(core, [&] { cd = vkc_init_encrypt(core, id, 4, "", "owner", 0, 170, 0, efonly); }), 0);
        if (cd == NULL) {
            vkc_bs_delete(id);
            GTEST_SKIP() << "security handler not available yet";
        }
        /* The key depends on /ID[0]: the document keeps the same one. */
        open(0, 170, cd, id);
        vkc_bs_delete(id);
        // The test's own cryptdata is deleted after open; decryption below uses the one the output
        // hands back.
        vkc_cryptdata_delete(core, cd);
        cd = vkc_get_output_cryptdata(out);
        EXPECT_EQ(vkc_uses_aes(out), 1);
        // Each row gives a stream's flags, the filter entry its dictionary must carry and whether
        // its data is encrypted; attach is used when efonly is set.
        struct St {
            int flags;
            const char *filter;
            bool encrypted;
        } plain[] = {
            {1, "/Filter[/Crypt/FlateDecode]", false},
            {0, "/Filter/Crypt", false},
            {9, "/Filter/FlateDecode", false},
            {3, "/Filter/FlateDecode", true},
        }, attach[] = {
            {1, "/Filter/FlateDecode", false},
            {0, "", false},
            {9, "/Filter/FlateDecode", false},
            {3, "/Filter/FlateDecode", false},
            {7, "/Filter[/Crypt/FlateDecode]/DecodeParms[<</Name/StdCF>>null]", true},
            {6, "/Filter/Crypt/DecodeParms<</Name/StdCF>>", true},
        };
        const St *cases = efonly ? attach : plain;
        size_t ncases = efonly ? sizeof attach / sizeof attach[0] : sizeof plain / sizeof plain[0];
        std::string content(3000, 'c');
        std::vector<vkc_id> nums;
        vkc_id strobj = 0, gen3obj = 0;
        ASSERT_EQ(error_of(core, [&] {
                      for (size_t i = 0; i < ncases; i++) {
                          nums.push_back(vkc_begin_stream_obj(out, 0, 0, 0, cases[i].flags));
                          vkc_begin_stream_data(out);
                          vkc_write(out, content.data(), (int64_t) content.size());
                          vkc_end_stream_obj(out, NULL);
                      }
                      strobj = vkc_begin_obj(out, 0);
                      vkc_puts(out, "[");
                      vkc_put_pdfstring(out, "secret", 0);
                      vkc_disable_crypt(out);
                      vkc_put_pdfstring(out, "visible", 0);
                      vkc_enable_crypt(out);
                      vkc_write_hex_string(out, "hex", 3);
                      vkc_puts(out, "]");
                      vkc_end_obj(out);
                      gen3obj = vkc_alloc_id(out);
                      vkc_begin_obj_gen(out, gen3obj, 3);
                      vkc_put_pdfstring(out, "gen3", 0);
                      vkc_end_obj(out);
                  }),
                  0);
        std::string doc = contents();
        for (size_t i = 0; i < ncases; i++) {
            SCOPED_TRACE(cases[i].flags);
            std::string dict;
            std::string data = stream_data(doc, nums[i], &dict);
            // Every stream's /Length refers to the length object numbered just before it.
            std::string expect = "<</Length " + std::to_string(nums[i] - 1) + " 0 R" + cases[i].filter + ">>";
            EXPECT_EQ(dict, expect);
            bool compressed = dict.find("FlateDecode") != std::string::npos;
            if (!cases[i].encrypted) {
                // Unencrypted data must equal the content exactly when no FlateDecode was applied.
                EXPECT_EQ(data == content, !compressed);
                continue;
            }
            // AES output comes in whole 16-byte blocks.
            EXPECT_EQ(data.size() % 16, 0u);
            /* Decrypt with the object's key, then inflate. */
            vkc_cryptctx *ctx = vkc_cryptctx_new(core);
            std::vector<unsigned char> plainbuf(data.size());
            int64_t n = 0;
            ASSERT_EQ(error_of(core, [&] {
                          // vkc_begin_decrypt returns how many leading bytes precede the
                          // ciphertext proper; object number and generation 0 select the key.
                          int skip = vkc_begin_decrypt(ctx, cd, nums[i], 0,
                                                       (const unsigned char *) data.data(), (int64_t) data.size());
                          n = vkc_decrypt(ctx, (int64_t) data.size() - skip,
                                          (const unsigned char *) data.data() + skip, plainbuf.data(), 1);
                      }),
                      0);
            vkc_cryptctx_delete(ctx);
            std::string got((const char *) plainbuf.data(), (size_t) n);
            if (compressed) {
                std::vector<unsigned char> inflated(10000);
                uLongf dl = inflated.size();
                ASSERT_EQ(uncompress(inflated.data(), &dl, (const Bytef *) got.data(), (uLong) got.size()), Z_OK);
                got.assign((const char *) inflated.data(), dl);
            }
            EXPECT_EQ(got, content);
        }
        // With efonly strings stay in the clear; otherwise "secret" must not appear literally.
        EXPECT_EQ(doc.find("(secret)") != std::string::npos, (bool) efonly);
        EXPECT_NE(doc.find("(visible)"), std::string::npos);
        // vkc_disable_crypt leaves "visible" readable, and the hex string is written unencrypted
        // too.
        EXPECT_NE(doc.find("<686578>"), std::string::npos);
        if (!efonly) {
            /* The string of the generation-3 object decrypts with generation 3. */
            std::string head = std::to_string(gen3obj) + " 3 obj\n(";
            size_t p = doc.find(head);
            ASSERT_NE(p, std::string::npos);
            std::string enc = zt::pdf_literal_string(doc, p + head.size() - 1);
            // 4 bytes of text fill one 16-byte block, and the 16-byte prefix of the PDF AES scheme
            // makes 32.
            EXPECT_EQ(enc.size(), 32u);
            vkc_cryptctx *ctx = vkc_cryptctx_new(core);
            unsigned char pb[32];
            int64_t n = 0;
            ASSERT_EQ(error_of(core, [&] {
                          int skip = vkc_begin_decrypt(ctx, cd, gen3obj, 3, (const unsigned char *) enc.data(), 32);
                          n = vkc_decrypt(ctx, 32 - skip, (const unsigned char *) enc.data() + skip, pb, 1);
                      }),
                      0);
            vkc_cryptctx_delete(ctx);
            // Decrypting with generation 3 recovers the text, so the key follows the generation
            // given to vkc_begin_obj_gen.
            EXPECT_EQ(std::string((const char *) pb, (size_t) n), "gen3");
        }
        close_and_check(efonly ? "enc_ef.pdf" : "enc_streams.pdf");
    }
}

TEST_F(MemDocTest, ObjectCountLimitThroughTheHook)
{
    // Each row: pdfa, pdfx, whether the limit check stays on, and the error of the tenth
    // allocation. pdfa 4 or 8 or pdfx 7 give 1086 with the check on; pdfx 5, pdfa 9 or neither
    // give 0, and turning the check off gives 0 even with pdfa 4.
    struct L {
        int pdfa, pdfx, check;
        int expect;
    } ls[] = {{4, 0, 1, 1086}, {0, 7, 1, 1086}, {8, 0, 1, 1086}, {4, 0, 0, 0},
              {0, 5, 1, 0},    {9, 0, 1, 0},    {0, 0, 1, 0}};
    for (const L &l : ls) {
        SCOPED_TRACE(std::to_string(l.pdfa) + "/" + std::to_string(l.pdfx));
        open();
        // With maxobjects 10, nine allocations (numbers 1 to 9) pass and the tenth reaches the
        // limit.
        out->limits.maxobjects = 10;
        out->pdfa = l.pdfa;
        out->pdfx = l.pdfx;
        // Clearing VKC_OUT_LIMITCHECK turns the check off, so the tenth allocation succeeds.
        if (!l.check) out->flags &= (uint8_t) ~VKC_OUT_LIMITCHECK;
        for (int i = 1; i < 10; i++) EXPECT_EQ(error_of(core, [&] { vkc_alloc_id(out); }), 0);
        EXPECT_EQ(error_of(core, [&] { vkc_alloc_id(out); }), l.expect);
        finish(out);
        out = nullptr;
    }
}

/* An update names no object at or past numberend, the first number its
 * readers do not read: the number that reaches it, given out or asked
 * for, is refused (4241) instead of written. */
TEST_F(MemDocTest, NumbersStopBeforeTheirEnd)
{
    /* the number's message lives in the reader's table, which a host of
     * the writer alone does not load: a stand-in takes its slot */
    static const vkc_error_info rows[] = {{3, 4241, "Object number $2 in '$1' is above $3"}};
    static const vkc_error_block block = {1, rows};
    // Registering the row gives error 4241 its message text.
    vkc_register_errtab(core, 1, &block);
    open();
    vkc_id first = 0;
    ASSERT_EQ(error_of(core, [&] { first = vkc_alloc_id(out); }), 0);
    // With first = 1, numberend is 3: number 2 is given out, 3 is refused, and an explicit 6 is
    // refused as well.
    out->numberend = first + 2;
    EXPECT_EQ(error_of(core, [&] { vkc_alloc_id(out); }), 0);
    EXPECT_EQ(error_of(core, [&] { vkc_alloc_id(out); }), 4241);
    EXPECT_EQ(error_of(core, [&] { vkc_begin_obj(out, first + 5); }), 4241);
    finish(out);
    out = nullptr;
}

TEST_F(MemDocTest, AssertionsOnProtocolMisuse)
{
    open();
    // Popping with no channel pushed raises 1926 at once, so vkc_disable_crypt never runs.
    EXPECT_EQ(error_of(core, [&] { vkc_channel_pop(out); vkc_disable_crypt(out); }), 1926);
    /* Closing with an empty channel stack is an internal error; the caller
     * still cleans up. */
    finish(out, 1926);
    out = nullptr;
    open();
    /* A compressed entry never reaches a classic table. */
    vkc_cos_buf *buf = NULL;
    EXPECT_EQ(error_of(core, [&] {
                  buf = vkc_cos_newbuf(out, 1000);
                  vkc__channel_push_cos(out, buf);
                  vkc_begin_obj(out, 0);
                  vkc_puts(out, "<</Type/Catalog>>");
                  vkc_end_obj(out);
                  // Pushing the same buffer a second time is accepted, so it is popped twice to
                  // empty the stack.
                  EXPECT_EQ(error_of(core, [&] { vkc__channel_push_cos(out, buf); }), 0);
                  vkc_channel_pop(out);
                  vkc_channel_pop(out);
                  vkc_cos_flushall(out);
              }),
              0);
    // The catalog sits in an object stream, whose compressed entry a classic table cannot express,
    // so the trailer call raises 1926.
    EXPECT_EQ(error_of(core, [&] { vkc_write_xref_and_trailer(out, -1, 0, 1, 0, -1); }), 1926);
    vkc_cos_deletebuf(out, buf);
}

/* ===================================================================== */
/* Size limits, write failures and clean-up                                */
/* ===================================================================== */

TEST_F(WriterTest, SizeLimitsThroughTheHook)
{
    // Each row: form, conformance settings, the error expected and the one warning the log must
    // hold; with a classic table all three settings end in 1088, and the warning names the level
    // set.
    struct S {
        int xrefstream, pdfa, pdfx;
        int expect_err;
        const char *warning;
    } ss[] = {
        {0, 0, 0, 1088, "[Warning message 1082: \"File size exceeds 2GB\"]"},
        {0, 4, 0, 1088, "[Warning message 1084: \"PDF/A-2b documents are limited to 2GB\"]"},
        {0, 0, 8, 1088, "[Warning message 1084: \"PDF/X-4p documents are limited to 2GB\"]"},
        {0xfffd, 0, 0, 0, "[Warning message 1090: \"File size exceeds 10^10 bytes\"]"},
    };
    for (const S &s : ss) {
        SCOPED_TRACE(s.warning);
        // &s - ss is the row index, giving each row its own log file.
        std::string log = path("limits" + std::to_string(&s - ss) + ".log");
        ASSERT_EQ(error_of(core, [&] { vkc_set_logg_options(core, ("filename=" + log).c_str()); }), 0);
        Sink sink;
        vkc_output *out = boot();
        vkc_outctl ctl;
        vkc_init_outctl(&ctl);
        ctl.writeproc = sink_proc;
        ctl.xrefstream = s.xrefstream;
        ctl.pdfa = s.pdfa;
        ctl.pdfx = s.pdfx;
        ASSERT_EQ(error_of(core, [&] { vkc_init_output(&sink, out, 170, &ctl, NULL); }), 0);
        // Limits are set on out after vkc_init_output: a warning past 100000 bytes, an error past
        // 300000.
        out->limits.warnsize = 100000;
        out->limits.maxsize = 300000;
        std::string chunk(70000, ' ');
        int err = 0;
        int rounds = 0;
        // Chunks are 70000 bytes: 5 × 70000 = 350000 is the first total past 300000, while a row
        // without error writes all eight, 560000 bytes.
        for (; rounds < 8 && err == 0; rounds++)
            err = error_of(core, [&] { vkc_write(out, chunk.data(), (int64_t) chunk.size()); });
        EXPECT_EQ(err, s.expect_err);
        if (s.expect_err) {
            // The sink may hold more than maxsize, but by at most 65536 bytes.
            EXPECT_LE(sink.data.size(), 300000u + 65536u);
        }
        finish(out);
        vkc_delete_logg(core);
        std::string text = slurp(log);
        // Each warning is logged once, however many writes pass the threshold.
        EXPECT_EQ(count_of(text, s.warning), 1u) << text;
        if (s.xrefstream) {
            // The cross-reference-stream row also logs the 1082 warning, once.
            EXPECT_EQ(count_of(text, "1082"), 1u) << "the 2GB warning once";
        }
    }
}

TEST_F(WriterTest, ShortWriteRaisesNamingTheFileAndCleansUp)
{
    Sink sink;
    // After 1000 bytes the sink accepts nothing, so some later write gets a short count back.
    sink.shortafter = 1000;
    vkc_output *out = boot();
    vkc_outctl ctl;
    vkc_init_outctl(&ctl);
    ctl.writeproc = sink_proc;
    ctl.filename = "named-output.pdf";
    int err = error_of(core, [&] {
        feed_digest(out);
        vkc_init_output(&sink, out, 170, &ctl, NULL);
        DocOpts o;
        o.smallobjs = 4000;
        Written w;
        write_document(out, o, &w);
    });
    EXPECT_TRUE(err == 1055 || err == 1057) << err;
    // The message names ctl.filename even though the bytes went to the write procedure.
    EXPECT_NE(strstr(vkc_get_errmsg(core), "named-output.pdf"), nullptr) << vkc_get_errmsg(core);
    /* The caller still closes, cleans and shuts down; nothing is freed
     * twice and everything is returned. */
    finish(out);
}

TEST_F(WriterTest, OpenFailureIsRecordedNotRaised)
{
    vkc_outctl ctl;
    vkc_init_outctl(&ctl);
    std::string bad = path("no/such/dir/out.pdf");
    ctl.filename = bad.c_str();
    int ok = 1;
    // A failed open returns 0 and records the error in the core instead of raising it.
    EXPECT_EQ(error_of(core, [&] { ok = vkc_open_pdffile(core, &ctl); }), 0);
    EXPECT_FALSE(ok);
    EXPECT_NE(vkc_get_errnum(core), 0);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "PDF file"), nullptr) << vkc_get_errmsg(core);
    vkc_init_outctl(&ctl);
    // With defaults the open gives memory output and sets no FILE.
    EXPECT_TRUE(vkc_open_pdffile(core, &ctl)); /* memory output */
    EXPECT_EQ(ctl.fp, nullptr);
}

TEST_F(WriterTest, RepeatedCleanupAndRemove)
{
    std::string file = path("removed.pdf");
    vkc_output *out = boot();
    vkc_outctl ctl;
    vkc_init_outctl(&ctl);
    ctl.filename = file.c_str();
    int err = error_of(core, [&] {
        EXPECT_TRUE(vkc_open_pdffile(core, &ctl));
        vkc_init_output(NULL, out, 170, &ctl, NULL);
        EXPECT_TRUE(vkc_output_is_open(out));
        // Closing with 1 removes the file, which the stat below confirms; the second close and the
        // doubled clean-up must raise nothing.
        vkc_close_output(out, 1);
        EXPECT_FALSE(vkc_output_is_open(out));
        vkc_close_output(out, 1);
        vkc_cleanup_output(out, 0);
        vkc_cleanup_output(out, 0);
        /* The writer can be set up again. */
        vkc_init_outctl(&ctl);
        vkc_init_output(NULL, out, 170, &ctl, NULL);
        // Clean-up with 1 keeps the memory buffer: the 15 header bytes can still be read.
        vkc_cleanup_output(out, 1); /* keeps the buffer */
        int64_t n = 0;
        const unsigned char *p = vkc_get_stream_contents(out, &n, 0);
        EXPECT_EQ(n, 15);
        EXPECT_EQ(memcmp(p, "%PDF-1.7\n", 9), 0);
    });
    EXPECT_EQ(err, 0) << vkc_get_errmsg(core);
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0) << "removed at close";
    finish(out);
}

/* ===================================================================== */
/* Encryption through the security handler                                 */
/* ===================================================================== */

TEST_F(WriterTest, EncryptedDocumentWithPassword)
{
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    // Algorithm 4 is tried with a classic table at version 1.7, algorithm 11 with a
    // cross-reference stream, object streams and version 2.0.
    for (int algo : {4, 11}) {
        SCOPED_TRACE(algo);
        std::string file = path("enc" + std::to_string(algo) + ".pdf");
        vkc_output *out = boot();
        vkc_outctl ctl;
        vkc_init_outctl(&ctl);
        ctl.filename = file.c_str();
        ctl.algorithm = algo;
        ctl.userpassword = "user";
        ctl.masterpassword = "owner";
        ctl.xrefstream = algo == 11 ? 0xfffd : 0;
        Written w;
        bool encrypting = false;
        int err = error_of(core, [&] {
            EXPECT_TRUE(vkc_open_pdffile(core, &ctl));
            feed_digest(out);
            vkc_init_output(NULL, out, algo == 11 ? 200 : 170, &ctl, NULL);
            // A NULL cryptdata after vkc_init_output means no encryption was set up; the test is
            // then skipped after clean-up.
            encrypting = vkc_get_output_cryptdata(out) != NULL;
            DocOpts o;
            o.objstm = algo == 11;
            o.smallobjs = 20;
            o.xrefstream = ctl.xrefstream;
            write_document(out, o, &w);
            EXPECT_EQ(vkc_uses_aes(out), encrypting ? 1 : 0);
        });
        EXPECT_EQ(err, 0) << vkc_get_errmsg(core);
        finish(out);
        if (!encrypting) GTEST_SKIP() << "security handler not available yet";
        std::string data = slurp(file);
        // Both titles start with "Writer test", so finding it would mean strings were written in
        // the clear.
        EXPECT_EQ(data.find("Writer test"), std::string::npos) << "strings are encrypted";
        EXPECT_NE(data.find("/Encrypt "), std::string::npos);
        int st;
        std::string warn;
        std::string log = run("qpdf --password=user --check '" + file + "'", &st, &warn);
        EXPECT_EQ(st, 0) << log << warn;
        std::string plain = path("plain.pdf");
        // --decrypt --qdf writes a decrypted copy with streams uncompressed, so the first content
        // line can be searched as text.
        log = run("qpdf --password=owner --decrypt --qdf '" + file + "' '" + plain + "'", &st);
        EXPECT_EQ(st, 0) << log;
        std::string text = slurp(plain);
        EXPECT_NE(text.find("native text"), std::string::npos);
        EXPECT_NE(text.find("0 0 1 rg 0 0 20 20 re f"), std::string::npos);
    }
}

/* ===================================================================== */
/* Versions and conformance identifiers                                    */
/* ===================================================================== */

TEST(WriterVersions, CodesAndKeywords)
{
    // Codes 17x carry the extension level in the last digit: 176 reads "1.7ext6", and 165 is no
    // known code.
    EXPECT_STREQ(vkc_get_pdf_fullversion(165), "Unknown PDF version");
    EXPECT_STREQ(vkc_get_pdf_fullversion(176), "1.7ext6");
    EXPECT_STREQ(vkc_get_pdf_fullversion(200), "2.0");
    EXPECT_EQ(vkc_get_pdf_extensionlevel(181), 11);
    EXPECT_EQ(vkc_get_pdf_extensionlevel(173), 3);
    EXPECT_EQ(vkc_get_pdf_extensionlevel(200), 0);
    EXPECT_EQ(vkc_get_pdf_version(181), 17);
    EXPECT_EQ(vkc_get_pdf_version(173), 17);
    EXPECT_EQ(vkc_get_pdf_version(200), 20);
    struct T {
        int in, out;
    } sup[] = {{99, 0}, {201, 0}, {172, 173}, {171, 173}, {175, 173}, {177, 177},
               {179, 178}, {181, 178}, {165, 170}, {185, 200}, {100, 100}, {200, 200}};
    // Unsupported codes move to a supported one: 171, 172 and 175 to 173; 179 and 181 to 178; 165
    // to 170; 185 to 200; 99 and 201 give 0.
    for (const T &t : sup) EXPECT_EQ(vkc_to_supported_version(t.in), t.out) << t.in;
    EXPECT_EQ(vkc_is_version_supported(172), 0);
    EXPECT_EQ(vkc_is_version_supported(173), 1);
    EXPECT_EQ(vkc_is_version_supported(165), 0);
    // "17" and "a.7" give 0 and "1x7" gives 170; the second argument adds the extension level,
    // "1.7" with 3 giving 173.
    EXPECT_EQ(vkc_set_fullversion("17", 0), 0);
    EXPECT_EQ(vkc_set_fullversion("1x7", 0), 170);
    EXPECT_EQ(vkc_set_fullversion("1.7", 3), 173);
    EXPECT_EQ(vkc_set_fullversion("2.0", 0), 200);
    EXPECT_EQ(vkc_set_fullversion("a.7", 0), 0);
    EXPECT_STREQ(vkc_get_pdfx_identifier(12), "PDF/X-6");
    // Levels past the table give nullptr.
    EXPECT_EQ(vkc_get_pdfx_identifier(15), nullptr);
    EXPECT_STREQ(vkc_get_pdfa_identifier(4), "PDF/A-2b");
    EXPECT_STREQ(vkc_get_pdfvt_identifier(2), "PDF/VT-2");
    EXPECT_STREQ(vkc_get_pdfe_identifier(1), "PDF/E-1");
    EXPECT_STREQ(vkc_get_pdfua_identifier(2), "PDF/UA-2");
    EXPECT_STREQ(vkc_get_pdfvcr_identifier(1), "PDF/VCR-1");
    EXPECT_EQ(vkc_get_pdfvcr_identifier(3), nullptr);
}

TEST_F(WriterTest, BaseVersionsAndPdfaIdentification)
{
    char buf[8];
    // buf of 8 bytes receives the text; an extension code gives its base version.
    EXPECT_STREQ(vkc_get_pdf_baseversion(core, buf, 181), "1.7");
    EXPECT_STREQ(vkc_get_pdf_baseversion(core, buf, 200), "2.0");
    EXPECT_STREQ(vkc_get_pdf_baseversion(core, buf, 140), "1.4");
    struct P {
        int level;
        const char *part, *conf, *rev;
    } ps[] = {{1, "1", "A", NULL}, {2, "1", "B", NULL}, {5, "2", "U", NULL}, {7, "3", "B", NULL},
              {9, "4", NULL, "2020"}, {11, "4", "F", "2020"}};
    for (const P &p : ps) {
        const char *part = "x", *conf = "x", *rev = "x";
        // Each output starts as "x", so the checks see what the call stored, NULL included.
        vkc_map_pdfa_identifier(core, p.level, &part, &conf, &rev);
        EXPECT_STREQ(part, p.part);
        EXPECT_STREQ(conf, p.conf);
        EXPECT_STREQ(rev, p.rev);
    }
    const char *a, *b, *c;
    // Level 12 has no entry and raises 1926.
    EXPECT_EQ(error_of(core, [&] { vkc_map_pdfa_identifier(core, 12, &a, &b, &c); }), 1926);
    // Per these rows, an algorithm number alone means encrypting, a master password with an empty
    // user password does too, and empty strings with no algorithm do not.
    EXPECT_TRUE(vkc_is_encrypting(NULL, NULL, NULL, 4));
    EXPECT_TRUE(vkc_is_encrypting("", "m", NULL, 0));
    EXPECT_FALSE(vkc_is_encrypting("", NULL, "", 0));
}

} // namespace
