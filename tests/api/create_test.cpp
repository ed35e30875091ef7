/* Tests of document creation: rewritten copies of the corpus checked with
 * qpdf and poppler, encryption of the output and of the input, in-memory
 * output against file output, create options and their refusals, the
 * object copier's output form and the guards around the output file. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zorvlib.h"
#include "zvx_api.h"
#include "pdf_fixture.h"
#include "test_support.h"

namespace {

using zt::corpus_dir;
using zt::have_corpus;
using zt::quick;
using zt::make_pdf;
using zt::run_rc;
using zt::stream_obj;

/* The scratch folder, made on first use and removed when the program ends. */
std::string tmpdir()
{
    // A function-local static, so the folder is made once, on the first call, and every test in
    // the program shares it. Most tests write fixed names inside it (enc_out.pdf, opt_out.pdf and
    // so on), so a later case overwrites an earlier one's file; that is why several tests unlink
    // their output before a copy whose absence they check.
    static zt::TempDir dir("zorv_create_");
    return dir.path;
}

// stat follows symbolic links, so a link whose target is gone counts as absent here; the test that
// must see the link itself uses lstat instead.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* A one-page document with a text content stream. */
std::vector<std::string> simple_objects(const std::string &catalog_extra = "")
{
    // make_pdf numbers the objects from 1 in this order, as the references show: catalog 1, page
    // tree 2, page 3, content stream 4, font 5. catalog_extra goes inside the catalog dictionary,
    // so callers add entries such as "/Metadata 6 0 R" and push object 6 themselves. Tests that
    // change the page or its content replace objs[2] or objs[3].
    return {"<</Type/Catalog/Pages 2 0 R" + catalog_extra + ">>",
            "<</Type/Pages/Kids[3 0 R]/Count 1>>",
            "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R"
            "/Resources<</Font<</F1 5 0 R>>>>>>",
            stream_obj("", "BT /F1 24 Tf 20 100 Td (Hello) Tj ET"),
            "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"};
}

/* Result of one rewrite through the library. */
struct CopyResult {
    // 1 once ZORV_open_document gave a handle of 0 or more; callers use 0 to skip inputs the
    // reader refuses.
    int opened = 0;
    // The return value of ZORV_create_document: 1 on success, -1 for a refusal or a failed write.
    // It stays 0 when create was never reached, for example when ZORV_new failed or an exception
    // came first.
    int result = 0;
    // Filled only on the failure paths (open failed, create returned less than 0, or an exception
    // was caught); 0 after a success.
    int errnum = 0;
    std::string errmsg;
    // Tells an exception caught by ZORV_CATCH apart from a soft -1 return; OptCase row results of
    // 0 expect this flag.
    bool exception = false;
};

// Opens in with openopts, copies it into out with opts and closes it, all on a fresh ZORV object.
// out may be a path, or "-" for standard output as copy_with_file_limit uses it. Failures are
// recorded in the result, never asserted, so callers decide what each outcome means.
CopyResult copy_document(const std::string &in, const std::string &out, const std::string &opts,
                         const std::string &openopts = "", bool selfcheck = false)
{
    CopyResult r;
    ZORV *p = ZORV_new();
    // Returned as all zeros: opened stays 0, so callers treat it like an input that could not be
    // opened.
    if (p == NULL) return r;
    // When selfcheck is asked the core's kqzrun flag is set; the tests that compare the bytes of
    // two separate runs pass true for both runs.
    if (selfcheck) p->core->kqzrun = 1;
    // volatile because it is assigned inside ZORV_TRY, which a caught exception leaves by a jump;
    // a plain local changed there may hold an undefined value after such a jump.
    volatile int doc = -1;
    /* No object with a destructor may live inside a try block: a caught
     * exception jumps over it. */
    std::string o;
    // o is declared before ZORV_TRY for the reason in the comment above, so its destructor runs
    // normally whether or not an exception is caught.
    ZORV_TRY(p)
    {
        doc = ZORV_open_document(p, in.c_str(), 0, openopts.c_str());
        if (doc >= 0) {
            r.opened = 1;
            // The create options start with input=<handle>, which names the opened document as the
            // one to copy; the caller's options follow, so with doc 0 and opts
            // "objectstreams=none" the list is "input=0 objectstreams=none".
            o = "input=" + std::to_string(doc) + " " + opts;
            r.result = ZORV_create_document(p, out.c_str(), 0, o.c_str());
            if (r.result < 0) {
                // Read right after the failing call, before ZORV_close_document, so the message
                // still belongs to the create and not to anything that follows.
                r.errnum = ZORV_get_errnum(p);
                r.errmsg = ZORV_get_errmsg(p);
            }
            // Reached after a successful or a refused create alike; only an exception skips it,
            // and ZORV_delete then runs with the document still open.
            ZORV_close_document(p, doc, "");
        } else {
            // The open failed without an exception: opened stays 0 and the reader's error is kept
            // for the caller's message.
            r.errnum = ZORV_get_errnum(p);
            r.errmsg = ZORV_get_errmsg(p);
        }
    }
    ZORV_CATCH(p)
    {
        // result keeps whatever it held when the exception struck, 0 if create had not returned
        // yet.
        r.exception = true;
        r.errnum = ZORV_get_errnum(p);
        r.errmsg = ZORV_get_errmsg(p);
    }
    // Runs on every path after a successful ZORV_new, including after a caught exception.
    ZORV_delete(p);
    return r;
}

/* In-memory output: all pieces joined. */
CopyResult copy_to_memory(const std::string &in, const std::string &opts, std::string *data,
                          std::vector<long> *pieces = NULL, bool selfcheck = false)
{
    CopyResult r;
    ZORV *p = ZORV_new();
    if (p == NULL) return r;
    if (selfcheck) p->core->kqzrun = 1;
    // Cleared first, so a copy that fails or never opens leaves the caller with empty data rather
    // than bytes of an earlier call.
    data->clear();
    std::string o;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, in.c_str(), 0, "");
        if (doc >= 0) {
            r.opened = 1;
            o = "input=" + std::to_string(doc) + " " + opts;
            // The empty name selects in-memory output; the tests check for success with 1, while
            // this branch accepts any positive result.
            r.result = ZORV_create_document(p, "", 0, o.c_str());
            if (r.result > 0) {
                // Pulls buffers until a NULL buffer or a size of 0. BufferProtocol shows the
                // order: after the last piece one call returns NULL with size 0, and a further
                // call raises an exception (5226), so this loop stops at the NULL and never makes
                // that further call.
                for (;;) {
                    long size = 0;
                    const char *buf = ZORV_get_buffer(p, &size);
                    if (buf == NULL || size == 0) break;
                    // size is a long from the library and is cast for append; a negative size
                    // never reaches here only if the library returns none, which this loop does
                    // not check.
                    data->append(buf, (size_t)size);
                    if (pieces != NULL) pieces->push_back(size);
                }
            } else {
                r.errnum = ZORV_get_errnum(p);
                r.errmsg = ZORV_get_errmsg(p);
            }
            ZORV_close_document(p, doc, "");
        }
    }
    ZORV_CATCH(p)
    {
        r.exception = true;
        r.errnum = ZORV_get_errnum(p);
        r.errmsg = ZORV_get_errmsg(p);
    }
    ZORV_delete(p);
    return r;
}

// Returns qpdf's exit code; tests accept 0, or 3 where qpdf warned about the input as well. The
// password is quoted for the shell that run_rc uses, and out, when given, receives qpdf's report
// for failure messages.
int qpdf_check(const std::string &f, const std::string &pw = "", std::string *out = NULL)
{
    std::string cmd = "qpdf --check ";
    if (!pw.empty()) cmd += "--password=" + zt::quote(pw) + " ";
    return run_rc(cmd + zt::quote(f), out);
}

// qpdf exits with 3 when it only warned, and the page count it printed still counts; any other
// non-zero code gives -1. An empty or non-numeric report gives 0 through atoi, which the callers
// treat like -1 (inpages <= 0 skips a corpus file).
int npages(const std::string &f, const std::string &pw = "")
{
    std::string out;
    std::string cmd = "qpdf --show-npages ";
    if (!pw.empty()) cmd += "--password=" + zt::quote(pw) + " ";
    int rc = run_rc(cmd + zt::quote(f), &out);
    if (rc != 0 && rc != 3) return -1;
    return atoi(out.c_str());
}

/* Renders the first pages at 36 dpi; returns the concatenated images. */
std::string render(const std::string &f, const std::string &pw, int pages, int *ok)
{
    // A counter shared by every call, so each rendering gets its own file prefix (r0, r1, ...) and
    // images left by one call are never read back by another.
    static int counter = 0;
    std::string prefix = tmpdir() + "/r" + std::to_string(counter++);
    // pdftoppm writes one PPM per page, named after the prefix with the page number; at 36 dpi a
    // 200-point page of the generated documents becomes 200 / 72 * 36 = 100 pixels square. -l
    // limits the rendering to the first pages pages.
    std::string cmd = "pdftoppm -r 36 -l " + std::to_string(pages) + " ";
    // -opw hands pdftoppm the password as an owner password; the tests pass owner passwords or a
    // user password that opens the file for reading.
    if (!pw.empty()) cmd += "-opw " + zt::quote(pw) + " ";
    cmd += zt::quote(f) + " " + zt::quote(prefix);
    *ok = run_rc(cmd) == 0;
    std::string all;
    std::string list;
    // ls through the shell expands the glob in sorted name order, so the pages are joined first to
    // last and two renderings of the same document give byte-identical strings.
    run_rc("ls " + zt::quote(prefix) + "-*.ppm", &list);
    std::istringstream ls(list);
    std::string name;
    while (std::getline(ls, name)) {
        all += zt::slurp(name);
        // Each image is removed after reading so that the scratch folder does not fill up over the
        // corpus loops.
        unlink(name.c_str());
    }
    return all;
}

struct XrefFacts {
    // Set when qpdf's xref listing mentions an object stored in a stream ("compressed; stream"),
    // i.e. when the output has object streams.
    bool compressed = false; /* some object in an object stream */
    // Decided from the file itself, not from qpdf: see xref_facts.
    bool stream = false;     /* cross-reference stream */
    // True when qpdf --show-xref exited with 0 or 3 (warnings only).
    bool ok = false;
};

// Combines qpdf's view of the objects with a direct look at the last startxref. The number after
// the keyword is read with atoll, which skips the line break: "startxref\n1234" gives 1234. When
// the bytes at that offset are not the keyword xref, the section is taken as a cross-reference
// stream; an offset outside the file leaves stream false.
XrefFacts xref_facts(const std::string &f, const std::string &pw = "")
{
    XrefFacts x;
    std::string out;
    std::string cmd = "qpdf --show-xref ";
    if (!pw.empty()) cmd += "--password=" + zt::quote(pw) + " ";
    int rc = run_rc(cmd + zt::quote(f), &out);
    x.ok = rc == 0 || rc == 3;
    x.compressed = out.find("compressed; stream") != std::string::npos;
    std::string data = zt::slurp(f);
    size_t sx = data.rfind("startxref");
    if (sx != std::string::npos) {
        long long off = atoll(data.c_str() + sx + 9);
        x.stream = off >= 0 && (size_t)off < data.size() && data.compare((size_t)off, 4, "xref") != 0;
    }
    return x;
}

using zt::CorpusFile;
using zt::corpus_files;

/* "user=U owner=O" -> the two passwords ("" for "(empty)", "?" unknown). */
void split_passwords(const std::string &text, std::string *user, std::string *owner)
{
    // Example: "user=abc owner=(empty)" gives u = 0 and o = 8; the user password is the 3 bytes
    // from 5 ("abc") and the owner password everything from 15, "(empty)", which then becomes "".
    // " owner=" must be preceded by a blank, and when either key is missing both passwords stay
    // "?".
    size_t u = text.find("user="), o = text.find(" owner=");
    *user = *owner = "?";
    if (u == std::string::npos || o == std::string::npos) return;
    *user = text.substr(u + 5, o - (u + 5));
    *owner = text.substr(o + 7);
    if (*user == "(empty)") *user = "";
    if (*owner == "(empty)") *owner = "";
}

} // namespace

/* ===================================================================== */
/* Corpus                                                                  */
/* ===================================================================== */

struct Variant {
    // Used in the output file names (corpus_<name>.pdf) and in the trace.
    const char *name;
    // The create options of this form; the empty string leaves the library's defaults.
    const char *opts;
    int compressed; /* expect object streams */
    int xrefstream; /* expect a cross-reference stream */
};

// The four forms every corpus file is rewritten in; the flags say what xref_facts must find. Only
// "none" forbids a cross-reference stream, and "none" and "xref" forbid object streams.
static const Variant variants[] = {
    {"default", "", 1, 1},
    {"none", "objectstreams=none", 0, 0},
    {"xref", "objectstreams=xref", 0, 1},
    {"all", "objectstreams=all", 1, 1},
};

/* The first files of a group that qpdf reads without errors and counts
 * pages of (eight, three of the large group; two and one in the quick
 * selection of the sanitizer build), unencrypted and up to 3 MB outside
 * the large group, rewritten in four forms.  Each group is a test of its
 * own (the encrypted group is the next test's), the slowest ones split
 * into fixed parts, and which files it judges depends only on the
 * manifest. */
class CreateCorpusGroup : public ::testing::TestWithParam<zt::CorpusPart> {};

// Walks the whole manifest for every part, so that all parts count the same files in the same
// order and each part checks only the indexes it holds.
TEST_P(CreateCorpusGroup, RewrittenCopiesCheckCountAndRender)
{
    if (!have_corpus()) GTEST_SKIP() << "corpus not found at " << corpus_dir();
    const zt::CorpusPart &part = GetParam();
    // The cap on selected files: the large group takes 3 (1 in the quick build), every other group
    // 8 (2 in the quick build).
    const int cap = part.group == "large" ? (quick() ? 1 : 3) : (quick() ? 2 : 8);
    int selected = 0, tested = 0, failures = 0;

    for (const CorpusFile &c : corpus_files()) {
        // continue rather than break, so the loop still runs to the end of the manifest once the
        // cap is reached, but selects nothing more.
        if (c.group != part.group || selected >= cap) continue;
        // Only files whose manifest check begins with "ok" or "warnings" are taken.
        if (c.check.rfind("ok", 0) != 0 && c.check.rfind("warnings", 0) != 0) continue;
        // Inputs above 3000000 bytes are left out except in the large group, which exists for
        // size.
        if (c.size > 3000000 && c.group != "large") continue;
        if (!c.password.empty() || c.group == "encrypted") continue;
        std::string in = corpus_dir() + "/" + c.path;
        // A file whose pages qpdf cannot count does not use up a place under the cap; the next one
        // of the group is taken instead.
        int inpages = npages(in);
        if (inpages <= 0) continue;
        // selected counts every qualifying file, whichever part holds it, so a file has the same
        // index in every part; this part skips the ones it does not hold.
        if (!part.holds(selected++)) continue;
        // Kept so that an output warning (exit code 3) passes only when qpdf warned about the
        // input too.
        int inrc = qpdf_check(in);

        /* Does the input render the same twice?  Some files do not. */
        int ok1 = 0, ok2 = 0;
        // Two renderings of the input: output images are compared only when these match and are
        // not empty, so inputs that render differently from run to run judge no output by their
        // images.
        std::string r1 = render(in, "", 2, &ok1), r2 = render(in, "", 2, &ok2);
        bool compare_render = ok1 && ok2 && r1 == r2 && !r1.empty();

        // Signed and forms inputs carry signatures, which a rewrite refuses unless
        // sacrifice={signatures} is given (see RewriteRefusedUnlessSignaturesAreSacrificed).
        std::string sacr = c.group == "signed" || c.group == "forms" ? " sacrifice={signatures}" : "";
        // Makes tested count each file once although it is rewritten in four forms.
        bool counted = false;
        for (const Variant &v : variants) {
            // The same name for every file of a form; the unlink removes the previous file's
            // output so a failed create cannot leave an old file to be checked.
            std::string out = tmpdir() + "/corpus_" + v.name + ".pdf";
            unlink(out.c_str());
            CopyResult res = copy_document(in, out, std::string(v.opts) + sacr);
            /* the reader refuses it: not this unit's case */
            if (!res.opened) {
                printf("[ corpus ] %s: not opened\n", c.path.c_str());
                break;
            }
            // An errnum from 1700 to 1799 marks XMP that fails validation; the same copy is
            // repeated with xmppolicy=ignoreinvalid given as an open option, and its result
            // replaces the first.
            if (res.result != 1 && res.errnum >= 1700 && res.errnum < 1800) {
                /* The input's XMP does not validate against its own claims:
                 * refused under the default xmppolicy, written with the
                 * claims given up under ignoreinvalid. */
                printf("[ corpus ] %s: %s; again with xmppolicy=ignoreinvalid\n", c.path.c_str(),
                       res.errmsg.c_str());
                res = copy_document(in, out, std::string(v.opts) + sacr, "xmppolicy=ignoreinvalid");
            }
            // A file counts as tested once it was opened, even if every one of its forms then
            // fails.
            if (!counted) {
                counted = true;
                tested++;
            }
            SCOPED_TRACE(c.path + " [" + v.name + "]");
            // A failed create ends the checks of this form only; the other forms of the file are
            // still tried.
            if (res.result != 1) {
                ADD_FAILURE() << "create failed: " << res.errnum << " " << res.errmsg;
                failures++;
                continue;
            }
            std::string chk;
            int rc = qpdf_check(out, "", &chk);
            /* Warnings about the page contents travel with the copy. */
            EXPECT_TRUE(rc == 0 || (rc == 3 && inrc == 3)) << rc << " " << chk;
            EXPECT_EQ(npages(out), inpages);
            XrefFacts x = xref_facts(out);
            EXPECT_TRUE(x.ok);
            // Every form must match its flag exactly: a cross-reference stream where it is asked
            // and a classic table where it is not.
            EXPECT_EQ(x.stream, v.xrefstream != 0);
            // Without object streams requested, no object may end up in one.
            if (!v.compressed) {
                EXPECT_FALSE(x.compressed);
            }
            /* Object streams need objects that may go into one: more than
             * the catalog, Info and the stream objects. */
            if (v.compressed && inpages > 0) {
                // With object streams requested some object must be in one; damaged inputs are
                // excused from this check.
                EXPECT_TRUE(x.compressed || c.group == "damaged");
            }
            // The output's first two pages must render to the same bytes as the input's first
            // rendering.
            if (compare_render) {
                int ok = 0;
                std::string ro = render(out, "", 2, &ok);
                EXPECT_TRUE(ok);
                EXPECT_TRUE(ro == r1) << "page images differ";
            }
            // HasFailure reports any failure of this test so far, not only this form's, so after
            // the first failure every later form adds to failures too.
            if (::testing::Test::HasFailure()) failures++;
        }
    }
    // When none of the selected indexes belongs to this part the test is skipped, so a part with
    // nothing to judge does not fail the tested > 0 check.
    if (!part.holds_any(selected)) GTEST_SKIP() << "the selection of " << selected << " files holds none of this part";
    printf("[ corpus ] %s: %d files rewritten in 4 forms\n", part.name().c_str(), tested);
    // At least one file of the part must have been opened and rewritten.
    EXPECT_GT(tested, 0);
}

/* Every group but the encrypted one, whose files the next test rewrites. */
static std::vector<std::string> unencrypted_groups()
{
    // Filled in the order zt::corpus_groups returns them, which fixes the order of the
    // instantiated tests.
    std::vector<std::string> groups;
    for (const std::string &g : zt::corpus_groups())
        if (g != "encrypted") groups.push_back(g);
    return groups;
}

/* The large group's three files take minutes on two cores, the signed
 * group's eight nearly as long: a part for each large file, two parts of
 * the signed files. */
INSTANTIATE_TEST_SUITE_P(Group, CreateCorpusGroup,
                         ::testing::ValuesIn(zt::corpus_parts(unencrypted_groups(), {{"large", 3}, {"signed", 2}})),
                         zt::PartName());

// Opens each encrypted corpus file with its password, writes it without encryption and checks the
// result with qpdf and by rendering; the first eight are also encrypted again with new passwords.
TEST(CreateCorpus, EncryptedInputsWrittenDecrypted)
{
    if (!have_corpus()) GTEST_SKIP() << "corpus not found at " << corpus_dir();
    int tested = 0;
    for (const CorpusFile &c : corpus_files()) {
        // The manifest's password text must begin with "user="; anything else cannot be split into
        // the two passwords.
        if (c.group != "encrypted" || c.password.rfind("user=", 0) != 0) continue;
        if (c.check.rfind("ok", 0) != 0) continue;
        // In the quick build the loop stops after four tested files.
        if (quick() && tested >= 4) break;
        std::string user, owner;
        split_passwords(c.password, &user, &owner);
        // The owner password is preferred, since a rewrite needs full access: opened with only the
        // user password the copy is refused (4534 in PermissionWordWrittenUnsigned). An empty
        // string is a real password here, the empty one.
        std::string pw = owner != "?" ? owner : user;
        // Both passwords unknown: the file cannot be opened for a rewrite.
        if (pw == "?") continue;
        std::string in = corpus_dir() + "/" + c.path;
        std::string out = tmpdir() + "/decrypted.pdf";
        unlink(out.c_str());
        // The braces keep a password with blanks in it as one value of the option list; the empty
        // password needs no option.
        std::string openopts = pw.empty() ? "" : "password={" + pw + "}";
        CopyResult res = copy_document(in, out, "", openopts);
        SCOPED_TRACE(c.path);
        if (!res.opened) continue;
        // A refusal with 5050 or 5051 skips the file without counting it; any other failure is
        // counted and fails the test below.
        if (res.result != 1 && (res.errnum == 5050 || res.errnum == 5051)) continue;
        tested++;
        // ASSERT ends the whole test at the first failed copy; the files after it are not tried.
        ASSERT_EQ(res.result, 1) << res.errnum << " " << res.errmsg;
        std::string chk;
        EXPECT_EQ(qpdf_check(out, "", &chk), 0) << chk;
        std::string enc;
        run_rc("qpdf --show-encryption " + zt::quote(out), &enc);
        // qpdf reports this text for a file without encryption.
        EXPECT_NE(enc.find("File is not encrypted"), std::string::npos) << enc;
        // The input's pages are counted with the password, the decrypted output's without one.
        EXPECT_EQ(npages(out), npages(in, pw));
        /* The same content: identical page images where the input renders
         * reproducibly. */
        int a = 0, b = 0, d = 0;
        std::string ri = render(in, pw, 2, &a), ri2 = render(in, pw, 2, &b);
        // Only an input that renders the same twice with its password is compared by its page
        // images.
        bool reproducible = a && b && ri == ri2;
        if (reproducible) {
            std::string ro = render(out, "", 2, &d);
            EXPECT_TRUE(d && ro == ri) << "page images differ";
        }
        /* Encrypted again with new passwords, in both standard handlers. */
        if (tested <= 8) {
            for (const char *enc : {"userpassword=nu masterpassword=nm",
                                    "userpassword=nu masterpassword=nm encryption=algo4"}) {
                SCOPED_TRACE(enc);
                std::string out2 = tmpdir() + "/reencrypted.pdf";
                // The same input is opened again with the same open options and written with the
                // new passwords nu and nm.
                CopyResult r2 = copy_document(in, out2, enc, openopts);
                ASSERT_EQ(r2.result, 1) << r2.errnum << " " << r2.errmsg;
                // Both the new owner and the new user password must open the file for qpdf.
                EXPECT_EQ(qpdf_check(out2, "nm"), 0);
                EXPECT_EQ(qpdf_check(out2, "nu"), 0);
                if (reproducible) {
                    int e = 0;
                    // Rendered with the new owner password; the images must match the input's.
                    std::string ro = render(out2, "nm", 2, &e);
                    EXPECT_TRUE(e && ro == ri) << "page images differ";
                }
            }
        }
    }
    printf("[ corpus ] %d encrypted inputs written decrypted\n", tested);
    // Skipped rather than passed when no encrypted input got as far as a rewrite.
    if (tested == 0) GTEST_SKIP() << "no encrypted corpus input could be opened for a rewrite";
}

/* ===================================================================== */
/* Encrypted output                                                        */
/* ===================================================================== */

struct EncCase {
    const char *opts;
    // Text that qpdf --show-encryption must print for the revision of the security handler.
    const char *R;
    // The permission word qpdf must print. By the standard's bit values, -4 grants everything, and
    // each permission taken away subtracts its bit: noprint 4 gives -8, nomodify 8 gives -12,
    // noprint and nocopy 4 + 16 give -24.
    const char *P;
    // The stream method qpdf must name after "stream encryption method: ".
    const char *method;
};

// Each case encrypts the one-page document, then asks qpdf for the handler, the permissions, the
// method and which password it recognised, and compares the first page's image with the input's.
TEST(CreateEncryption, RequestedHandlerPermissionsAndPasswords)
{
    std::string in = tmpdir() + "/enc_in.pdf";
    zt::spit(in, make_pdf(simple_objects()));
    static const EncCase cases[] = {
        {"userpassword=u1 masterpassword=m1", "R = 6", "P = -4", "AESv3"},
        {"userpassword=u1 masterpassword=m1 permissions={noprint nocopy}", "R = 6", "P = -24",
         "AESv3"},
        {"userpassword=u1 masterpassword=m1 encryption=algo4 permissions={nomodify}", "R = 4",
         "P = -12", "AESv2"},
        {"masterpassword=m1 permissions={noprint}", "R = 6", "P = -8", "AESv3"},
    };
    for (const EncCase &ec : cases) {
        SCOPED_TRACE(ec.opts);
        std::string out = tmpdir() + "/enc_out.pdf";
        CopyResult r = copy_document(in, out, ec.opts);
        ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
        std::string info;
        // Read with the owner password m1, which every case sets as masterpassword.
        run_rc("qpdf --show-encryption --password=m1 " + zt::quote(out), &info);
        EXPECT_NE(info.find(ec.R), std::string::npos) << info;
        EXPECT_NE(info.find(ec.P), std::string::npos) << info;
        EXPECT_NE(info.find(std::string("stream encryption method: ") + ec.method), std::string::npos)
            << info;
        EXPECT_EQ(qpdf_check(out, "m1"), 0);
        // Only cases that set a user password can be opened with u1; the last case has none.
        if (strstr(ec.opts, "userpassword") != NULL) {
            EXPECT_EQ(qpdf_check(out, "u1"), 0);
            std::string s;
            run_rc("qpdf --show-encryption --password=u1 " + zt::quote(out), &s);
            EXPECT_NE(s.find("Supplied password is user password"), std::string::npos) << s;
        }
        std::string s;
        run_rc("qpdf --show-encryption --password=m1 " + zt::quote(out), &s);
        EXPECT_NE(s.find("Supplied password is owner password"), std::string::npos) << s;
        int a = 0, b = 0;
        // The first page, rendered from the encrypted output with m1, must give the same bytes as
        // the unencrypted input.
        EXPECT_EQ(render(in, "", 1, &a), render(out, "m1", 1, &b));
        EXPECT_TRUE(a && b);
    }
}

/* ===================================================================== */
/* In-memory output                                                        */
/* ===================================================================== */

TEST(CreateMemory, IdenticalToFileOutputInSelfCheckMode)
{
    // The generated one-page document comes first; corpus files are added after it.
    std::vector<std::string> inputs;
    std::string gen = tmpdir() + "/mem_in.pdf";
    zt::spit(gen, make_pdf(simple_objects()));
    inputs.push_back(gen);
    if (have_corpus()) {
        for (const CorpusFile &c : corpus_files()) {
            // Small unencrypted files of three groups whose manifest check is exactly "ok", the
            // kinds most likely to copy without warnings.
            if (c.check == "ok" && c.password.empty() && c.size < 400000 &&
                (c.group == "normal" || c.group == "objstm" || c.group == "fonts_images"))
                inputs.push_back(corpus_dir() + "/" + c.path);
            // The check follows the push and the generated input counts too, so the list holds at
            // most 8 inputs, or 3 in the quick build.
            if (inputs.size() >= (quick() ? 3u : 8u)) break;
        }
    }
    for (const std::string &in : inputs) {
        // Each input is compared in four modes, two of them flush modes that hand out output in
        // several pieces.
        for (const char *opts : {"", "objectstreams=none", "flush=content", "flush=heavy"}) {
            SCOPED_TRACE(in + " " + opts);
            std::string out = tmpdir() + "/mem_file.pdf";
            // Both copies run with selfcheck so that the two runs produce the same bytes and can
            // be compared whole.
            CopyResult f = copy_document(in, out, opts, "", true);
            // A corpus file the reader refuses is skipped for this mode.
            if (!f.opened) continue;
            ASSERT_EQ(f.result, 1) << f.errnum << " " << f.errmsg;
            std::string mem;
            std::vector<long> pieces;
            CopyResult m = copy_to_memory(in, opts, &mem, &pieces, true);
            ASSERT_EQ(m.result, 1) << m.errnum << " " << m.errmsg;
            EXPECT_FALSE(m.exception) << m.errmsg;
            // The joined pieces must equal the file written for the same input and options byte
            // for byte.
            EXPECT_TRUE(mem == zt::slurp(out)) << "memory " << mem.size() << " bytes, file "
                                               << zt::slurp(out).size();
            std::string memfile = tmpdir() + "/mem_out.pdf";
            // The memory output is written to a file of its own so that qpdf can check it on its
            // own.
            zt::spit(memfile, mem);
            EXPECT_EQ(qpdf_check(memfile), 0);
            if (strcmp(opts, "flush=content") == 0 || strcmp(opts, "flush=heavy") == 0) {
                // The flush modes must produce at least one piece; how many depends on the input.
                EXPECT_GE(pieces.size(), 1u);
            }
        }
    }
}

TEST(CreateMemory, PiecesEndAfterStreamsWithFlushContent)
{
    /* Three streams: the pieces end after each stream, the trailer comes
     * with the last one. */
    std::vector<std::string> objs = simple_objects();
    // The page now draws three content streams, objects 4, 6 and 7; 6 and 7 are pushed below.
    objs[2] = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents[4 0 R 6 0 R 7 0 R]"
              "/Resources<</Font<</F1 5 0 R>>>>>>";
    objs.push_back(stream_obj("", "BT /F1 12 Tf 20 50 Td (two) Tj ET"));
    objs.push_back(stream_obj("", "BT /F1 12 Tf 20 20 Td (three) Tj ET"));
    std::string in = tmpdir() + "/three.pdf";
    zt::spit(in, make_pdf(objs));
    std::string mem;
    std::vector<long> pieces;
    // flush=content, where the pieces are cut after stream objects.
    CopyResult m = copy_to_memory(in, "flush=content", &mem, &pieces);
    ASSERT_EQ(m.result, 1) << m.errmsg;
    // Three pieces end after the three streams and at least one more holds what follows, such as
    // the trailer; more pieces than four are allowed.
    EXPECT_GE(pieces.size(), 4u);
    size_t pos = 0;
    // Each piece but the last is checked by the running sum of sizes: pos is where the piece ends
    // in the joined output.
    for (size_t i = 0; i + 1 < pieces.size(); i++) {
        pos += (size_t)pieces[i];
        std::string head = mem.substr(0, pos);
        /* every piece but the last ends right after a stream object */
        EXPECT_TRUE(head.size() >= 7 && head.compare(head.size() - 7, 7, "endobj\n") == 0);
    }
    // The end-of-file marker must appear within the last 10 bytes of the output.
    EXPECT_NE(mem.find("%%EOF", mem.size() - 10), std::string::npos);
    std::string f = tmpdir() + "/three_out.pdf";
    zt::spit(f, mem);
    EXPECT_EQ(qpdf_check(f), 0);
}

// Three scenes of ZORV_get_buffer: before any output, after an in-memory document, and after a
// document written to a file; each expects a certain exception number.
TEST(CreateMemory, BufferProtocol)
{
    std::string in = tmpdir() + "/proto.pdf";
    zt::spit(in, make_pdf(simple_objects()));

    /* Before any output: 5226. */
    {
        ZORV *p = ZORV_new();
        // Assigned in ZORV_CATCH after a jump out of ZORV_TRY, hence volatile.
        volatile int err = 0;
        ZORV_TRY(p)
        {
            long size = 0;
            // No create has run on this object yet, so this call must raise the exception that
            // gives 5226.
            ZORV_get_buffer(p, &size);
        }
        ZORV_CATCH(p) { err = ZORV_get_errnum(p); }
        EXPECT_EQ(err, 5226);
        ZORV_delete(p);
    }
    /* Whole document, then null, then 5226. */
    {
        ZORV *p = ZORV_new();
        volatile int err = 0;
        // Both are written inside ZORV_TRY and read after it; second starts at -1 so a call that
        // never returned cannot pass for 0.
        volatile long first = 0, second = -1;
        std::string o;
        ZORV_TRY(p)
        {
            int doc = ZORV_open_document(p, in.c_str(), 0, "");
            o = "input=" + std::to_string(doc);
            ZORV_create_document(p, "", 0, o.c_str());
            long size = 0;
            // Without a flush option the whole document arrives in this first piece.
            ZORV_get_buffer(p, &size);
            first = size;
            const char *b = ZORV_get_buffer(p, &size);
            // The second call must return NULL and set size to 0; a non-NULL buffer is recorded as
            // -2 so the expectation of 0 fails.
            second = b == NULL ? size : -2;
            // The third call, past the end, must raise 5226; first and second were already saved.
            ZORV_get_buffer(p, &size);
        }
        ZORV_CATCH(p) { err = ZORV_get_errnum(p); }
        EXPECT_GT(first, 0);
        EXPECT_EQ(second, 0);
        EXPECT_EQ(err, 5226);
        ZORV_delete(p);
    }
    /* After a file output: 1052, and the finished file stays. */
    {
        ZORV *p = ZORV_new();
        volatile int err = 0;
        std::string out = tmpdir() + "/proto_out.pdf";
        std::string o;
        ZORV_TRY(p)
        {
            int doc = ZORV_open_document(p, in.c_str(), 0, "");
            o = "input=" + std::to_string(doc);
            // Written to a file, so asking for a buffer afterwards raises 1052 instead of handing
            // out data.
            ZORV_create_document(p, out.c_str(), 0, o.c_str());
            long size = 0;
            ZORV_get_buffer(p, &size);
        }
        ZORV_CATCH(p) { err = ZORV_get_errnum(p); }
        EXPECT_EQ(err, 1052);
        // The exception from ZORV_get_buffer does not harm the file already written.
        EXPECT_EQ(qpdf_check(out), 0);
        ZORV_delete(p);
    }
}

/* ===================================================================== */
/* Options and refusals                                                    */
/* ===================================================================== */

struct OptCase {
    const char *opts;
    // 0 means the test expects an exception, which copy_document records in exception rather than
    // in result.
    int result;       /* 1, -1 (soft) or 0 (exception) */
    // 0 leaves the error number unchecked; otherwise copy_document's errnum must equal it.
    int errnum;
    const char *text; /* part of the message, or NULL */
};

TEST(CreateOptions, RefusalsAndAcceptedCombinations)
{
    std::string in = tmpdir() + "/opt_in.pdf";
    zt::spit(in, make_pdf(simple_objects()));
    // The first nine rows are refused: permissions without a master password, an unknown
    // encryption value, a user password alone, protected or invalid docinfo keys, and flush or
    // custom metadata together with linearize; the last four are accepted combinations.
    static const OptCase cases[] = {
        {"permissions={noprint}", -1, 5224, NULL},
        {"userpassword=u permissions={noprint}", -1, 5224, NULL},
        {"encryption=algo10", -1, 5208, "encryption=algo10"},
        {"encryption=algo6", -1, 5208, "encryption=algo6"},
        {"userpassword=u", -1, 5058, NULL},
        {"docinfo={Producer x}", -1, 1414, "Producer"},
        {"docinfo={Trapped Maybe}", -1, 1414, "Maybe"},
        {"flush=content linearize=true", -1, 5154, "content"},
        {"metadata={filename=x.xmp} linearize=true", 0, 1450, NULL},
        {"optimize={none streams}", 1, 0, NULL},
        {"docinfo={Title {A title} Trapped True}", 1, 0, NULL},
        {"keylength=128 limitcheck=false", 1, 0, NULL},
        {"masterpassword=m permissions={plainmetadata noprint}", 1, 0, NULL},
    };
    for (const OptCase &oc : cases) {
        SCOPED_TRACE(oc.opts);
        std::string out = tmpdir() + "/opt_out.pdf";
        // Removed before every row, so the check below that a refused row left no file cannot be
        // fooled by an earlier row's output.
        unlink(out.c_str());
        CopyResult r = copy_document(in, out, oc.opts);
        // Every row uses the same sound input, so an open failure is a test error.
        ASSERT_TRUE(r.opened);
        if (oc.result == 0) {
            EXPECT_TRUE(r.exception);
        } else {
            EXPECT_FALSE(r.exception) << r.errmsg;
            EXPECT_EQ(r.result, oc.result) << r.errmsg;
        }
        if (oc.errnum != 0) {
            EXPECT_EQ(r.errnum, oc.errnum) << r.errmsg;
        }
        if (oc.text != NULL) {
            EXPECT_NE(r.errmsg.find(oc.text), std::string::npos) << r.errmsg;
        }
        // Accepted rows are checked with the password m; only the last row encrypts, the others
        // are unencrypted outputs.
        if (oc.result == 1) {
            EXPECT_EQ(qpdf_check(out, "m"), 0);
        } else {
            // Both soft refusals and exceptions must leave nothing under the output name.
            EXPECT_FALSE(exists(out)) << "a refused output left a file";
        }
    }
}

TEST(CreateOptions, DocinfoAndVersion)
{
    std::string in = tmpdir() + "/info_in.pdf";
    zt::spit(in, make_pdf(simple_objects()));
    std::string out = tmpdir() + "/info_out.pdf";
    // Title and Trapped go in through docinfo; pdfinfo must show the title and the text ZORV DS.
    CopyResult r = copy_document(in, out, "docinfo={Title {Created title} Trapped True}");
    ASSERT_EQ(r.result, 1) << r.errmsg;
    std::string info;
    run_rc("pdfinfo " + zt::quote(out), &info);
    EXPECT_NE(info.find("Created title"), std::string::npos) << info;
    EXPECT_NE(info.find("ZORV DS"), std::string::npos) << info;
    /* A PDF 1.4 input without claims is written as PDF 1.6. */
    EXPECT_EQ(zt::slurp(out).compare(0, 8, "%PDF-1.6"), 0);
    std::string trailer;
    run_rc("qpdf --show-object=trailer " + zt::quote(out), &trailer);
    std::string infoobj;
    // A shell command in a command: the inner qpdf prints the trailer, sed keeps the number of its
    // /Info reference ("/Info 7 0 R" gives 7), and the outer qpdf shows that object. Without an
    // /Info entry sed prints nothing, the outer qpdf gets no object number and the /Trapped check
    // fails.
    run_rc("qpdf --show-object=$(qpdf --show-object=trailer " + zt::quote(out) +
            " | sed -n 's/.*\\/Info \\([0-9]*\\) 0 R.*/\\1/p') " + zt::quote(out),
        &infoobj);
    EXPECT_NE(infoobj.find("/Trapped /True"), std::string::npos) << infoobj;
}

/* ===================================================================== */
/* The output file                                                         */
/* ===================================================================== */

TEST(CreateOutputFile, RefusalBeforeOpeningKeepsExistingFile)
{
    std::string in = tmpdir() + "/keep_in.pdf";
    zt::spit(in, make_pdf(simple_objects()));
    // An existing file under the output name, to show which failures leave it untouched.
    std::string keep = tmpdir() + "/keep.pdf";
    zt::spit(keep, "precious contents");
    // Three option lists refused before the output is opened (5224, 5208 and 1414 in
    // RefusalsAndAcceptedCombinations).
    for (const char *opts : {"permissions={noprint}", "encryption=algo10", "docinfo={Producer x}"}) {
        SCOPED_TRACE(opts);
        CopyResult r = copy_document(in, keep, opts);
        EXPECT_EQ(r.result, -1);
        // ASSERT, since the content comparison below would only repeat a missing file as a
        // mismatch.
        ASSERT_TRUE(exists(keep));
        EXPECT_EQ(zt::slurp(keep), "precious contents");
    }
    /* An exception in the preparation (bad option list) leaves it too. */
    CopyResult r = copy_document(in, keep, "nosuchoption=1");
    EXPECT_TRUE(r.exception);
    EXPECT_EQ(zt::slurp(keep), "precious contents");
}

TEST(CreateOutputFile, FailureAfterOpeningRemovesThePartialFile)
{
    /* A page whose content stream cannot be found: the copy fails while
     * writing, and the unfinished file is removed. */
    std::vector<std::string> objs = simple_objects();
    std::string deep(400, '[');
    deep += std::string(400, ']');
    // A /Deep value of 400 nested arrays in the page dictionary; the write fails with 4302 after
    // the output file has been opened.
    objs[2] = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R/Deep " + deep +
              "/Resources<</Font<</F1 5 0 R>>>>>>";
    std::string in = tmpdir() + "/deep.pdf";
    zt::spit(in, make_pdf(objs));
    std::string out = tmpdir() + "/deep_out.pdf";
    unlink(out.c_str());
    // Without object streams, as the other failing-output tests use.
    CopyResult r = copy_document(in, out, "objectstreams=none");
    EXPECT_FALSE(r.exception) << r.errmsg;
    // A soft failure, not an exception: the partial file is removed before the call returns.
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.errnum, 4302) << r.errmsg;
    EXPECT_FALSE(exists(out));
}

/* The same failure into names that are not a file of the job: a link keeps
 * its place and its target no partial PDF, a FIFO is refused for what it
 * is, a device stays a device (root only: a null device made in the
 * scratch folder, never a real one) and still takes a copy that succeeds. */
TEST(CreateOutputFile, FailureRemovesOnlyWhatTheJobWrote)
{
    std::vector<std::string> objs = simple_objects();
    // The same 400-level nesting as in FailureAfterOpeningRemovesThePartialFile, here in a page
    // without resources.
    objs[2] = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R/Deep " +
              std::string(400, '[') + std::string(400, ']') + ">>";
    // bad fails while writing, good copies cleanly; the latter is used only for the device row.
    std::string bad = tmpdir() + "/gone_in.pdf", good = tmpdir() + "/gone_good.pdf";
    zt::spit(bad, make_pdf(objs));
    zt::spit(good, make_pdf(simple_objects()));
    struct Case {
        const char *label;
        zt::OutputKind kind;
        int errnum;
    } cases[] = {
        {"emptied", zt::OUT_REGULAR, 4302},
        {"link", zt::OUT_LINK, 4302},
        {"fifo", zt::OUT_FIFO, 1019},
        {"device", zt::OUT_DEVICE, 4302},
    };
    bool device_skipped = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string out = tmpdir() + "/gone_" + c.label, target = out + "_target";
        // -1 is a system error (errno set), 0 means the kind cannot be made here (a device without
        // root), any other value means the name is in place.
        int made = zt::make_output_name(c.kind, out, target);
        ASSERT_NE(made, -1) << strerror(errno);
        if (made == 0) {
            device_skipped = true;
            continue;
        }
        /* A reader that never blocks: no open of the FIFO can hang. */
        int reader = c.kind == zt::OUT_FIFO ? open(out.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        // The refusal of a FIFO is expected with 1019 whether or not a reader is present; the
        // other rows fail with 4302 while writing.
        CopyResult r = copy_document(bad, out, "objectstreams=none");
        if (reader >= 0) close(reader);
        EXPECT_FALSE(r.exception) << r.errmsg;
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.errnum, c.errnum) << r.errmsg;
        struct stat st;
        // lstat looks at the name itself and not at a link's target, so the row for a link sees
        // the link.
        bool there = lstat(out.c_str(), &st) == 0;
        if (c.kind == zt::OUT_REGULAR) {
            EXPECT_FALSE(there);
        } else if (c.kind == zt::OUT_LINK) {
            EXPECT_TRUE(there && S_ISLNK(st.st_mode));
            // The target must not hold a partial PDF: the text "%PDF" must be absent from it.
            EXPECT_EQ(zt::slurp(target).find("%PDF"), std::string::npos);
        } else if (c.kind == zt::OUT_FIFO) {
            EXPECT_TRUE(there && S_ISFIFO(st.st_mode));
            EXPECT_NE(r.errmsg.find("(device (e.g. URL) not supported)"), std::string::npos)
                << r.errmsg;
        } else {
            // The device row: the null device must stay a character device, then take a successful
            // copy of the sound input and stay one again.
            ASSERT_TRUE(there && S_ISCHR(st.st_mode));
            r = copy_document(good, out, "");
            EXPECT_EQ(r.result, 1) << r.errmsg;
            EXPECT_TRUE(lstat(out.c_str(), &st) == 0 && S_ISCHR(st.st_mode));
        }
    }
    // Skipped only after the other rows ran, so their results still count.
    if (device_skipped) GTEST_SKIP() << "device row skipped: mknod needs root";
}

/* A document of eight pages whose contents hardly compress, so that every
 * copy of it spans several 4 KB blocks. */
std::string several_blocks_pdf()
{
    // Objects: catalog 1, page tree 2, then for page i the page at 3 + 2i and its content at 4 +
    // 2i (pages 3 to 17, contents 4 to 18), and the font at 3 + 2 * 8 = 19.
    const int pages = 8, font = 3 + 2 * pages;
    // The page tree is left empty until the kids are known.
    std::vector<std::string> objs = {"<</Type/Catalog/Pages 2 0 R>>", ""};
    std::string kids;
    // A fixed seed, so every call produces the same document and sizes measured in one run hold
    // for the next.
    unsigned x = 12345;
    for (int i = 0; i < pages; i++) {
        int page = 3 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        std::string text = "BT /F1 12 Tf 20 100 Td <";
        // 4000 hex digits per page, one per step of a linear congruential generator, taken from
        // bits 16 to 19 of its state. A hex digit carries 4 bits, so even compressed each page
        // keeps about 2000 bytes and eight pages exceed the 3 * 4096 bytes the write test asks
        // for.
        for (int k = 0; k < 4000; k++) {
            x = x * 1103515245u + 12345u;
            text += "0123456789abcdef"[(x >> 16) & 15];
        }
        objs.push_back("<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents " + std::to_string(page + 1) +
                       " 0 R/Resources<</Font<</F1 " + std::to_string(font) + " 0 R>>>>>>");
        objs.push_back(stream_obj("", text + "> Tj ET"));
    }
    // Filled once every page number is in kids, e.g. "3 0 R 5 0 R ... 17 0 R " with /Count 8.
    objs[1] = "<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(pages) + ">>";
    objs.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    return make_pdf(objs);
}

/* The copy of in into out (standard output sent to the file sink for
 * "-") in a child whose files cannot grow past limit: "result errnum
 * message". */
std::string copy_with_file_limit(const std::string &in, const std::string &out, const std::string &opts,
                                 long long limit, const std::string &sink = "")
{
    // The lambda runs under zt::with_file_limit, whose returned string becomes this function's
    // result.
    return zt::with_file_limit(limit, [&] {
        // With a sink, standard output (descriptor 1) is pointed at that file, so a copy to "-"
        // writes there; the original descriptor is closed once duplicated.
        if (!sink.empty()) {
            int fd = open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) return std::string("no standard output");
            close(fd);
        }
        // selfcheck, so the bytes written here are those of the unlimited copy whose size set the
        // limit.
        CopyResult r = copy_document(in, out, opts, "", true);
        // For example "-1 1057 " followed by the message; the tests compare the first 8
        // characters.
        return std::to_string(r.result) + " " + std::to_string(r.errnum) + " " + r.errmsg;
    });
}

/* A write that fails fails the job on every road, the last block that
 * stdio writes only at the close included: under a limit within the
 * output's last block only that block fails, under half of it a write on
 * the way.  Each fails with 1057 naming the output and the system's cause,
 * and nothing stays under the output's name; on standard output there is
 * nothing to remove, but the job fails all the same. */
TEST(CreateOutputFile, WriteThatFailsAtAnyPointFailsTheJob)
{
    std::string in = tmpdir() + "/blocks_in.pdf";
    zt::spit(in, several_blocks_pdf());
    struct Road {
        const char *label;
        const char *opts;
        bool tostdout;
    } roads[] = {
        {"default", "", false},
        {"objectstreams_none", "objectstreams=none", false},
        {"optimize_all", "optimize=all", false},
        {"password_encryption", "userpassword=u1 masterpassword=m1", false},
        {"linearize", "linearize=true", false},
        {"stdout", "", true},
        {"linearize_stdout", "linearize=true", true},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.label);
        // Each road has its own output name; sink receives standard output for the roads that
        // write to "-".
        std::string out = tmpdir() + "/cut_" + road.label + ".pdf", sink = out + ".stdout";
        /* The finished size: in self-check mode every run writes the same
         * bytes. */
        CopyResult whole = copy_document(in, out, road.opts, "", true);
        ASSERT_EQ(whole.result, 1) << whole.errnum << " " << whole.errmsg;
        long long size = (long long) zt::slurp(out).size();
        // 3 * 4096 = 12288 bytes: more than three 4 KB blocks, so half the size already lies past
        // the first block.
        ASSERT_GT(size, 3 * 4096);
        // Two limits per road: one from zt::last_block_limit, which cuts into the last block, and
        // half the size, which cuts a write on the way.
        for (long long limit : {zt::last_block_limit(size), size / 2}) {
            SCOPED_TRACE(limit);
            // Removed so that the check at the end sees only what the limited run left.
            unlink(out.c_str());
            // The standard-output roads pass "-" as the output name and the sink as standard
            // output.
            std::string answer = road.tostdout ? copy_with_file_limit(in, "-", road.opts, limit, sink)
                                               : copy_with_file_limit(in, out, road.opts, limit);
            EXPECT_EQ(answer.compare(0, 8, "-1 1057 "), 0) << answer;
            // The text of EFBIG, the error of a write past the file size limit, must appear in the
            // message.
            EXPECT_NE(answer.find(strerror(EFBIG)), std::string::npos) << answer;
            /* Half the size may stop the linearizer's temporary file first. */
            if (limit != size / 2 || strstr(road.label, "linearize") == NULL) {
                EXPECT_NE(answer.find("Error writing data to file '" + (road.tostdout ? "-" : out) + "'"),
                          std::string::npos)
                    << answer;
            }
            // Nothing may stay under the output name; for the standard-output roads the name was
            // removed above and never written.
            EXPECT_FALSE(exists(out));
        }
    }
}

/* A device that is always full (root only: made in the scratch folder,
 * never the real one) takes nothing of a one-page copy, all of which
 * stdio holds until the close: the job fails with 1057 and the device
 * stays, named as the output or as standard output. */
TEST(CreateOutputFile, AlwaysFullDeviceFailsTheJob)
{
    std::string in = tmpdir() + "/full_in.pdf", dev = tmpdir() + "/full";
    zt::spit(in, make_pdf(simple_objects()));
    // Made as a device that is always full; an empty target is passed since this kind needs none.
    int made = zt::make_output_name(zt::OUT_FULL, dev, "");
    ASSERT_NE(made, -1) << strerror(errno);
    if (made == 0) GTEST_SKIP() << "mknod needs root";
    for (bool tostdout : {false, true}) {
        SCOPED_TRACE(tostdout ? "standard output" : "named");
        // -1 as the limit for both runs; the standard-output run points descriptor 1 at the device
        // through the sink argument.
        std::string answer = tostdout ? copy_with_file_limit(in, "-", "", -1, dev)
                                      : copy_with_file_limit(in, dev, "", -1);
        EXPECT_EQ(answer.compare(0, 8, "-1 1057 "), 0) << answer;
        // The text of ENOSPC, the error a full device gives, must appear in the message.
        EXPECT_NE(answer.find(strerror(ENOSPC)), std::string::npos) << answer;
        struct stat st;
        // The failed job leaves the device in place as a character device.
        EXPECT_TRUE(lstat(dev.c_str(), &st) == 0 && S_ISCHR(st.st_mode));
    }
}

/* Opens in and writes to target (the same file under some name): refused,
 * and the input still serves a copy elsewhere. */
static void write_over_input(const std::string &in, const std::string &target)
{
    ZORV *p = ZORV_new();
    // Both are assigned inside ZORV_TRY and read after it, hence volatile.
    volatile int result = 0;
    volatile int npg = -1;
    // The second output, a different file, shows that the refused create left the opened input
    // usable.
    std::string o, other = tmpdir() + "/self_other.pdf";
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, in.c_str(), 0, "");
        o = "input=" + std::to_string(doc);
        // target is the input itself or a link to it: the create must return -1.
        result = ZORV_create_document(p, target.c_str(), 0, o.c_str());
        // The same document handle copies into other; its page count is read only when that create
        // returns 1, so npg stays -1 otherwise.
        if (ZORV_create_document(p, other.c_str(), 0, o.c_str()) == 1) npg = npages(other);
    }
    // Any exception fails the test, since both the refusal and the second copy must come back as
    // return values.
    ZORV_CATCH(p) { ADD_FAILURE() << ZORV_get_errmsg(p); }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(npg, 1);
    ZORV_delete(p);
}

TEST(CreateOutputFile, WritingOverAnOpenInputIsRefused)
{
    std::string in = tmpdir() + "/self.pdf";
    std::string pdf = make_pdf(simple_objects());
    zt::spit(in, pdf);
    std::string link = tmpdir() + "/self_link.pdf";
    // A link left by an earlier run would make symlink fail.
    unlink(link.c_str());
    ASSERT_EQ(symlink(in.c_str(), link.c_str()), 0);
    // Once the input's own path and once a link to it; the input's bytes must be unchanged after
    // each.
    for (const std::string &target : {in, link}) {
        SCOPED_TRACE(target);
        write_over_input(in, target);
        EXPECT_EQ(zt::slurp(in), pdf);
    }
}

/* ===================================================================== */
/* Object copier                                                           */
/* ===================================================================== */

TEST(CreateCopier, ArraysDictionariesLengthsAndExclusions)
{
    std::string nums;
    // "0 1 2 ... 119": 120 numbers separated by single blanks.
    for (int i = 0; i < 120; i++) nums += (i ? " " : "") + std::to_string(i);
    // The catalog refers to objects 6, 7, 8 and 10, which are pushed below.
    std::vector<std::string> objs = simple_objects("/Nums 6 0 R/Len 7 0 R/Nest 8 0 R/Empty 10 0 R");
    objs.push_back("[" + nums + "]");              /* 6: 120 numbers */
    objs.push_back("42");                          /* 7: an integer object */
    // Object 8: an array with a doubled sign, numbers with no digit before or after the point, a
    // null entry, a string with an escaped parenthesis and a name with #20 in it.
    objs.push_back("<</A[1 --2 .5 5.]/B null/C (s\\)t)/D/N#20x>>"); /* 8 */
    // The content stream's /Length refers to object 9. "BT /F1 24 Tf 20 100 Td (Hello) Tj ET" is
    // 36 bytes, the value object 9 holds.
    objs[3] = "<</Length 9 0 R>>\nstream\nBT /F1 24 Tf 20 100 Td (Hello) Tj ET\nendstream";
    objs.push_back("36");                          /* 9: indirect /Length */
    objs.push_back("");                            /* 10: nothing before endobj */
    std::string in = tmpdir() + "/copier.pdf";
    zt::spit(in, make_pdf(objs));
    std::string out = tmpdir() + "/copier_out.pdf";
    // Without object streams every object appears as plain text the checks below can search;
    // selfcheck for a reproducible run.
    CopyResult r = copy_document(in, out, "objectstreams=none", "", true);
    ASSERT_EQ(r.result, 1) << r.errmsg;
    EXPECT_EQ(qpdf_check(out), 0);
    std::string data = zt::slurp(out);

    /* 120 numbers: lines of 49, 49 and 22, no blank at a line start. */
    size_t a = data.find("[0 1 2");
    ASSERT_NE(a, std::string::npos);
    size_t b = data.find(']', a);
    std::string arr = data.substr(a + 1, b - a - 1);
    std::vector<std::string> lines;
    std::istringstream ls(arr);
    std::string l;
    while (std::getline(ls, l)) lines.push_back(l);
    // 49 + 49 + 22 = 120: the copier breaks the array into three lines.
    ASSERT_EQ(lines.size(), 3u) << arr;
    auto count = [](const std::string &s) {
        std::istringstream w(s);
        std::string t;
        int n = 0;
        while (w >> t) n++;
        return n;
    };
    EXPECT_EQ(count(lines[0]), 49);
    EXPECT_EQ(count(lines[1]), 49);
    EXPECT_EQ(count(lines[2]), 22);
    // The second line must begin with a number, not with the blank that separated it from the
    // first.
    EXPECT_NE(lines[1][0], ' ');
    /* The integer object is written in place of its reference. */
    EXPECT_NE(data.find("/Len 42"), std::string::npos);
    /* Doubled signs are written as plain numbers; null entries vanish. */
    EXPECT_NE(data.find("[1 -2 .5 5"), std::string::npos);
    EXPECT_EQ(data.find("/B null"), std::string::npos);
    /* The empty object became null. */
    EXPECT_NE(data.find("obj\nnull\nendobj"), std::string::npos);
    /* The stream's indirect length became a direct one. */
    size_t body = data.find("stream\nBT /F1 24");
    ASSERT_NE(body, std::string::npos);
    size_t dict = data.rfind("<<", body);
    ASSERT_NE(dict, std::string::npos);
    // The dictionary in front of the stream data must be exactly this text, 36 being the value
    // read from object 9.
    EXPECT_EQ(data.substr(dict, body - dict), "<</Length 36>>\n");
}

TEST(CreateCopier, DeepNestingAndInfoCyclesAreBounded)
{
    /* Nested direct arrays beyond the limit end with a format error. */
    {
        std::vector<std::string> objs = simple_objects("/Deep 6 0 R");
        // 100000 nested arrays in object 6, far deeper than the page dictionary's 400 in the other
        // tests.
        objs.push_back(std::string(100000, '[') + std::string(100000, ']'));
        std::string in = tmpdir() + "/nest.pdf";
        zt::spit(in, make_pdf(objs));
        CopyResult r = copy_document(in, tmpdir() + "/nest_out.pdf", "");
        // If the reader already refuses the file there is nothing to check: both expectations need
        // an opened document.
        if (r.opened) {
            EXPECT_FALSE(r.exception) << r.errmsg;
            EXPECT_EQ(r.result, -1);
            // The same 4302 as the 400-level nesting in the output-file tests.
            EXPECT_EQ(r.errnum, 4302) << r.errmsg;
        }
    }
    /* Info with a reference cycle, a deeply nested value and a value that
     * is no string: the copy completes. */
    {
        std::vector<std::string> objs = simple_objects();
        // The Info dictionary (object 6): Title and Subject refer to objects 7 and 8, which refer
        // to each other; Keywords is an integer; Odd nests 5000 arrays; Author is an ordinary
        // string.
        objs.push_back("<</Title 7 0 R/Subject 8 0 R/Keywords 12/Odd " + std::string(5000, '[') +
                       std::string(5000, ']') + "/Author(me)>>");            /* 6 */
        objs.push_back("8 0 R");                                              /* 7 */
        objs.push_back("7 0 R");                                              /* 8 */
        std::string in = tmpdir() + "/infocycle.pdf";
        // The second argument of make_pdf goes into the trailer, here making object 6 the Info
        // dictionary.
        zt::spit(in, make_pdf(objs, "/Info 6 0 R"));
        std::string out = tmpdir() + "/infocycle_out.pdf";
        CopyResult r = copy_document(in, out, "");
        if (r.opened) {
            EXPECT_FALSE(r.exception) << r.errmsg;
            ASSERT_EQ(r.result, 1) << r.errmsg;
            EXPECT_EQ(qpdf_check(out), 0);
            std::string info;
            run_rc("pdfinfo " + zt::quote(out), &info);
            // The ordinary entry survives the odd ones around it.
            EXPECT_NE(info.find("Author:"), std::string::npos) << info;
        }
    }
}

/* ===================================================================== */
/* Output metadata                                                         */
/* ===================================================================== */

namespace {

std::string xmp_packet(const std::string &body)
{
    // The packet wrapper: xpacket begin and end around x:xmpmeta and rdf:RDF, with the caller's
    // descriptions in between.
    return "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
           body + "</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

// A PDF/A-1b claim (part 1, conformance B) and a dc:title of "Input title", in two descriptions.
const char *pdfa1b_body =
    "<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">\n"
    "<pdfaid:part>1</pdfaid:part><pdfaid:conformance>B</pdfaid:conformance>\n"
    "</rdf:Description>\n"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
    "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Input title</rdf:li></rdf:Alt></dc:title>\n"
    "</rdf:Description>\n";

std::string with_metadata(const std::string &xmp)
{
    // The catalog points at object 6, the metadata stream added next, with the XMP as its data.
    std::vector<std::string> objs = simple_objects("/Metadata 6 0 R");
    objs.push_back(stream_obj("/Type/Metadata/Subtype/XML", xmp));
    return make_pdf(objs);
}

std::string output_xmp(const std::string &f, const std::string &pw = "")
{
    std::string meta;
    // pdfinfo -meta prints the document's metadata stream; -opw gives it an owner password for
    // encrypted outputs. A failed run leaves the string empty, which then fails the
    // well-formedness check.
    std::string cmd = "pdfinfo -meta ";
    if (!pw.empty()) cmd += "-opw " + zt::quote(pw) + " ";
    run_rc(cmd + zt::quote(f), &meta);
    return meta;
}

bool wellformed(const std::string &xml)
{
    // Every call writes the same file in the scratch folder; xmllint --noout only parses, and exit
    // code 0 means well-formed.
    std::string f = tmpdir() + "/meta.xml";
    zt::spit(f, xml);
    return run_rc("xmllint --noout " + zt::quote(f)) == 0;
}

} // namespace

struct MetaCase {
    const char *name;
    // The XMP of the input; an empty string gives a document with no metadata stream.
    std::string input;     /* XMP of the input, "" none */
    // Open options for the input, such as xmppolicy=remove.
    const char *openopts;
    const char *opts;
    // Expected result of the create: 1 or -1; rows with exceptions do not occur here.
    int result;
    // 0 leaves the error number unchecked, as in the row whose broken input XMP is only expected
    // to fail.
    int errnum;
    const char *present;   /* text the output XMP must hold, or NULL */
    const char *absent;    /* text it must not hold, or NULL */
};

TEST(CreateMetadata, InputPolicyCustomFileAndHistory)
{
    std::string custom = tmpdir() + "/custom.xmp";
    // A custom XMP file with a dc:description of "Custom text", given to the create through
    // metadata={filename=...}.
    zt::spit(custom, xmp_packet("<rdf:Description rdf:about=\"\" "
                                  "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                                  "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">Custom "
                                  "text</rdf:li></rdf:Alt></dc:description></rdf:Description>\n"));
    std::string broken = tmpdir() + "/broken.xmp";
    // Not well-formed: an element left open and an rdf prefix with no declared namespace.
    zt::spit(broken, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><unclosed></x:xmpmeta>");
    // Input XMP whose rdf:li is never closed before rdf:Alt ends, so it is not well-formed XML.
    std::string bad_input =
        xmp_packet("<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                   "<dc:title><rdf:Alt><rdf:li>open</rdf:Alt></dc:title></rdf:Description>\n");
    // The path sits in braces inside the option value; the strings live through the loop because
    // the rows keep pointers into them through c_str.
    std::string custom_opt = "metadata={filename={" + custom + "}}";
    std::string broken_opt = "metadata={filename={" + broken + "}}";
    const MetaCase cases[] = {
        {"no input XMP", "", "", "", 1, 0, "<stEvt:action>saved</stEvt:action>", NULL},
        {"docinfo managed", "", "", "docinfo={Subject {About it}}", 1, 0,
         "<stEvt:action>managed</stEvt:action>", NULL},
        {"PDF/A-1b kept", xmp_packet(pdfa1b_body), "", "", 1, 0, "pdfaid:part", NULL},
        {"PDF/A-1b removed", xmp_packet(pdfa1b_body), "xmppolicy=remove", "", 1, 0, NULL,
         "pdfaid"},
        {"encrypting gives up PDF/A with sacrifice", xmp_packet(pdfa1b_body), "",
         "masterpassword=m sacrifice={pdfa}", 1, 0, NULL, "pdfaid"},
        {"encrypting PDF/A without sacrifice", xmp_packet(pdfa1b_body), "", "masterpassword=m", -1,
         5060, NULL, NULL},
        {"custom metadata", "", "", custom_opt.c_str(), 1, 0, "Custom text", NULL},
        {"malformed custom metadata", "", "", broken_opt.c_str(), -1, 1700, NULL, NULL},
        {"broken input XMP rejected", bad_input, "", "", -1, 0, NULL, NULL},
        {"broken input XMP ignored", bad_input, "xmppolicy=ignoreinvalid", "", 1, 0,
         "invalid_source_XMP_exception", NULL},

    };
    for (const MetaCase &mc : cases) {
        SCOPED_TRACE(mc.name);
        std::string in = tmpdir() + "/meta_in.pdf";
        // A new input per row: with no XMP the plain one-page document, otherwise one with a
        // metadata stream.
        zt::spit(in, mc.input.empty() ? make_pdf(simple_objects()) : with_metadata(mc.input));
        std::string out = tmpdir() + "/meta_out.pdf";
        unlink(out.c_str());
        CopyResult r = copy_document(in, out, mc.opts, mc.openopts);
        ASSERT_TRUE(r.opened) << r.errmsg;
        EXPECT_FALSE(r.exception) << r.errmsg;
        EXPECT_EQ(r.result, mc.result) << r.errnum << " " << r.errmsg;
        if (mc.errnum != 0) {
            EXPECT_EQ(r.errnum, mc.errnum) << r.errmsg;
        }
        // Failed rows end here; only written outputs are checked with qpdf and xmllint.
        if (r.result != 1) continue;
        // The rows that encrypt set the master password m; qpdf and pdfinfo need it to read their
        // outputs.
        std::string pw = strstr(mc.opts, "masterpassword") ? "m" : "";
        EXPECT_EQ(qpdf_check(out, pw), 0);
        std::string xmp = output_xmp(out, pw);
        EXPECT_TRUE(wellformed(xmp)) << xmp;
        if (mc.present != NULL) {
            EXPECT_NE(xmp.find(mc.present), std::string::npos) << xmp;
        }
        if (mc.absent != NULL) {
            EXPECT_EQ(xmp.find(mc.absent), std::string::npos) << xmp;
        }
    }
}

/* Identification and custom properties of PDF/A-4 and PDF/UA-2 inputs: their
 * rules ask no extension-schema description of a custom property, and they
 * identify themselves with pdfaid:rev and pdfuaid:rev.  One description
 * holds every namespace, the predefined pdf schema first, as TeX writes it.
 * PDF/A-2 and PDF/A-3 still need a description for every property outside
 * their predefined schemas. */
namespace {

/* Where the custom property ex:thing goes: in the one description, or with
 * its extension schema in descriptions of their own. */
enum Thing { NO_THING, THING_UNDESCRIBED, THING_DESCRIBED, THING_UNDESCRIBED_APART, THING_DESCRIBED_APART };

// Builds the XMP of a claims test. One description holds the pdf, pdfaid, pdfuaid and dc
// namespaces and, in the two plain Thing modes, the ex namespace; props follow pdf:Producer and
// pdf:PDFVersion. The _APART modes move the custom property, and in the described case its
// extension schema, into descriptions of their own after the main one.
std::string claims_xmp(const std::string &props, Thing thing)
{
    // The extension schema describing ex:thing as an external Text property, in the form PDF/A
    // expects.
    const std::string ext =
        "<pdfaExtension:schemas><rdf:Bag><rdf:li rdf:parseType=\"Resource\">"
        "<pdfaSchema:schema>Example</pdfaSchema:schema>"
        "<pdfaSchema:namespaceURI>http://example.com/ns/ex/</pdfaSchema:namespaceURI>"
        "<pdfaSchema:prefix>ex</pdfaSchema:prefix><pdfaSchema:property><rdf:Seq>"
        "<rdf:li rdf:parseType=\"Resource\"><pdfaProperty:name>thing</pdfaProperty:name>"
        "<pdfaProperty:valueType>Text</pdfaProperty:valueType>"
        "<pdfaProperty:category>external</pdfaProperty:category>"
        "<pdfaProperty:description>A thing</pdfaProperty:description></rdf:li>"
        "</rdf:Seq></pdfaSchema:property></rdf:li></rdf:Bag></pdfaExtension:schemas>\n";
    const std::string ns = " xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\"\n"
                           " xmlns:pdfaSchema=\"http://www.aiim.org/pdfa/ns/schema#\"\n"
                           " xmlns:pdfaProperty=\"http://www.aiim.org/pdfa/ns/property#\"\n"
                           " xmlns:ex=\"http://example.com/ns/ex/\"";
    const std::string value = "<ex:thing>one</ex:thing>\n";
    std::string main = "<rdf:Description rdf:about=\"\"\n"
                       " xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\"\n"
                       " xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"\n"
                       " xmlns:pdfuaid=\"http://www.aiim.org/pdfua/ns/id/\"\n"
                       " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n" +
                       (thing == THING_UNDESCRIBED || thing == THING_DESCRIBED ? ns : "") + ">\n" +
                       (thing == THING_DESCRIBED ? ext : "") +
                       "<pdf:Producer>TeX</pdf:Producer><pdf:PDFVersion>2.0</pdf:PDFVersion>\n" + props +
                       (thing == THING_UNDESCRIBED || thing == THING_DESCRIBED ? value : "") +
                       "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Claims</rdf:li></rdf:Alt></dc:title>\n"
                       "</rdf:Description>\n";
    // The extension schema in a description of its own, before the one holding the value.
    if (thing == THING_DESCRIBED_APART) main += "<rdf:Description rdf:about=\"\"\n" + ns + ">\n" + ext + "</rdf:Description>\n";
    // The value ex:thing in its own description, with and without a schema describing it.
    if (thing == THING_UNDESCRIBED_APART || thing == THING_DESCRIBED_APART)
        main += "<rdf:Description rdf:about=\"\" xmlns:ex=\"http://example.com/ns/ex/\">\n" + value +
                "</rdf:Description>\n";
    return xmp_packet(main);
}

} // namespace

TEST(CreateMetadata, PdfA4AndPdfUA2ClaimsKeepTheirXmp)
{
    // PDF/A-4 identifies itself by part and rev, without a conformance letter.
    const std::string a4 = "<pdfaid:part>4</pdfaid:part><pdfaid:rev>2020</pdfaid:rev>\n";
    const std::string a4f = "<pdfaid:part>4</pdfaid:part><pdfaid:conformance>F</pdfaid:conformance>"
                            "<pdfaid:rev>2020</pdfaid:rev>\n";
    const std::string ua2 = "<pdfuaid:part>2</pdfuaid:part><pdfuaid:rev>2024</pdfuaid:rev>\n";
    const std::string a2b = "<pdfaid:part>2</pdfaid:part><pdfaid:conformance>B</pdfaid:conformance>\n";
    const std::string a3b = "<pdfaid:part>3</pdfaid:part><pdfaid:conformance>B</pdfaid:conformance>\n";
    struct Case {
        const char *name;
        std::string props;
        Thing thing;
        // Rows with a number expect the create to return -1 with it; the others must copy and keep
        // every property.
        int errnum; /* 0: copied with every property kept */
    } cases[] = {
        {"PDF/A-4", a4, NO_THING, 0},
        {"PDF/A-4f", a4f, NO_THING, 0},
        {"PDF/UA-2", ua2, NO_THING, 0},
        {"PDF/A-4 and PDF/UA-2", a4 + ua2, NO_THING, 0},
        {"PDF/A-4, custom property without extension schema", a4 + ua2, THING_UNDESCRIBED, 0},
        {"PDF/A-4, custom property with extension schema", a4, THING_DESCRIBED, 0},
        {"PDF/A-2b, custom property with extension schema", a2b, THING_DESCRIBED_APART, 0},
        {"PDF/A-3b, custom property with extension schema", a3b, THING_DESCRIBED_APART, 0},
        {"PDF/A-2b, custom property without extension schema", a2b, THING_UNDESCRIBED_APART, 1704},
        {"PDF/A-3b, custom property without extension schema", a3b, THING_UNDESCRIBED_APART, 1704},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = tmpdir() + "/claims_in.pdf", out = tmpdir() + "/claims_out.pdf";
        // The input carries the XMP built by claims_xmp; the same file names serve every row.
        zt::spit(in, with_metadata(claims_xmp(c.props, c.thing)));
        unlink(out.c_str());
        CopyResult r = copy_document(in, out, "");
        ASSERT_TRUE(r.opened) << r.errmsg;
        if (c.errnum != 0) {
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.errnum, c.errnum) << r.errmsg;
            // A refused row has no output to inspect.
            continue;
        }
        ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
        EXPECT_EQ(qpdf_check(out), 0);
        std::string xmp = output_xmp(out);
        EXPECT_TRUE(wellformed(xmp)) << xmp;
        /* every property of the input is still there, the claims with it */
        std::string expected = c.props + "<pdf:Producer>TeX</" + (c.thing != NO_THING ? "<ex:thing>one</" : "");
        // Matches a leaf element with its opening tag, its text and the start of its closing tag,
        // e.g. "<pdfaid:part>4</" and "<pdfaid:rev>2020</" from the PDF/A-4 row; each match must
        // be found in the output XMP as it stands.
        std::regex element("<([A-Za-z]+:[A-Za-z]+)>([^<]+)</");
        for (std::sregex_iterator m(expected.begin(), expected.end(), element), end; m != end; ++m)
            EXPECT_NE(xmp.find(m->str()), std::string::npos) << m->str() << "\n" << xmp;
    }
}

TEST(CreateMetadata, PdfA1KeepsVersionAndClassicStructure)
{
    std::string in = tmpdir() + "/pdfa_in.pdf";
    // A PDF/A-1b input.
    zt::spit(in, with_metadata(xmp_packet(pdfa1b_body)));
    std::string out = tmpdir() + "/pdfa_out.pdf";
    // Object streams are asked for, yet the output keeps version 1.4 with a classic
    // cross-reference table and no object streams.
    CopyResult r = copy_document(in, out, "objectstreams=all");
    ASSERT_EQ(r.result, 1) << r.errmsg;
    EXPECT_EQ(zt::slurp(out).compare(0, 8, "%PDF-1.4"), 0);
    XrefFacts x = xref_facts(out);
    EXPECT_FALSE(x.compressed);
    EXPECT_FALSE(x.stream);
    /* Given up with a password: object streams come back. */
    r = copy_document(in, out, "objectstreams=all masterpassword=m sacrifice={pdfa}");
    ASSERT_EQ(r.result, 1) << r.errmsg;
    // The output is encrypted now, so qpdf reads it with the owner password m.
    x = xref_facts(out, "m");
    EXPECT_TRUE(x.compressed);
}

/* ===================================================================== */
/* Duplicate detection through the create option optimize                 */
/* ===================================================================== */

TEST(CreateOptimize, DuplicatesMergedAndNoneIsDroppedFromLists)
{
    if (!have_corpus()) GTEST_SKIP() << "corpus not found at " << corpus_dir();
    // A corpus file with many duplicate objects; the test is skipped without it.
    std::string in = corpus_dir() + "/large/gen__tracemonkey-x4-duplicates.pdf";
    if (!exists(in)) GTEST_SKIP() << "duplicates file not in the corpus";
    std::string plain = tmpdir() + "/dup_plain.pdf", merged = tmpdir() + "/dup_merged.pdf";
    // selfcheck on every copy here, so outputs of the same options can be compared byte for byte.
    ASSERT_EQ(copy_document(in, plain, "", "", true).result, 1);
    CopyResult r = copy_document(in, merged, "optimize=all", "", true);
    ASSERT_EQ(r.result, 1) << r.errmsg;
    EXPECT_EQ(qpdf_check(merged), 0);
    EXPECT_EQ(npages(merged), npages(in));
    // The merged copy must be less than half the size of the plain copy.
    EXPECT_LT(zt::slurp(merged).size() * 2, zt::slurp(plain).size());
    int a = 0, b = 0;
    std::string ri = render(in, "", 2, &a), rm = render(merged, "", 2, &b);
    EXPECT_TRUE(a && b && ri == rm);
    /* none combined with another value acts as that value alone. */
    std::string s1 = tmpdir() + "/dup_s1.pdf", s2 = tmpdir() + "/dup_s2.pdf";
    ASSERT_EQ(copy_document(in, s1, "optimize={none streams}", "", true).result, 1);
    ASSERT_EQ(copy_document(in, s2, "optimize=streams", "", true).result, 1);
    // optimize={none streams} and optimize=streams must give identical bytes.
    EXPECT_TRUE(zt::slurp(s1) == zt::slurp(s2));
}

TEST(CreateMetadata, ConformanceXmpFailingValidationFollowsPolicy)
{
    /* A PDF/A-2 input whose XMP uses a custom property that no extension
     * schema describes. */
    std::string in = tmpdir() + "/invalid_xmp_in.pdf";
    // The custom property sits in the main description with its namespace but with no extension
    // schema, which PDF/A-2 requires.
    zt::spit(in, with_metadata(claims_xmp("<pdfaid:part>2</pdfaid:part><pdfaid:conformance>B</pdfaid:conformance>\n",
                                          THING_UNDESCRIBED)));
    std::string out = tmpdir() + "/invalid_xmp.pdf";
    unlink(out.c_str());
    CopyResult r = copy_document(in, out, "");
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.result, -1);
    // Refused with an error from 1700 to 1799, the XMP validation range the corpus test also
    // retries on.
    EXPECT_TRUE(r.errnum >= 1700 && r.errnum < 1800) << r.errnum << " " << r.errmsg;
    EXPECT_FALSE(exists(out));
    // The same input with xmppolicy=ignoreinvalid as an open option: written, with the conformance
    // claim gone and a marker in its place.
    r = copy_document(in, out, "", "xmppolicy=ignoreinvalid");
    ASSERT_EQ(r.result, 1) << r.errmsg;
    EXPECT_EQ(qpdf_check(out), 0);
    std::string xmp = output_xmp(out);
    EXPECT_TRUE(wellformed(xmp));
    EXPECT_NE(xmp.find("invalid_source_XMP_exception"), std::string::npos);
    EXPECT_EQ(xmp.find("pdfaid:part"), std::string::npos);
}

TEST(CreateEncryption, PlainMetadataStreamsOfTheInputStayPlain)
{
    std::vector<std::string> objs = simple_objects();
    // The page now draws the image Im1, object 6, which is added below.
    objs[2] = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R"
              "/Resources<</Font<</F1 5 0 R>>/XObject<</Im1 6 0 R>>>>>>";
    objs[3] = stream_obj("", "BT /F1 24 Tf 20 100 Td (Hello) Tj ET q 50 0 0 50 0 0 cm /Im1 Do Q");
    // A 2 by 1 gray image with 8 bits per sample needs 2 * 1 * 1 = 2 bytes of data; its /Metadata
    // refers to object 7.
    objs.push_back(stream_obj("/Type/XObject/Subtype/Image/Width 2/Height 1/ColorSpace/DeviceGray"
                              "/BitsPerComponent 8/Metadata 7 0 R",
                              std::string("\x10\xf0", 2)));
    // Object 7: the image's metadata stream, whose text must stay readable in the encrypted
    // output.
    objs.push_back(stream_obj("/Type/Metadata/Subtype/XML", "<x>plain image metadata</x>"));
    std::string in = tmpdir() + "/imgmeta.pdf";
    zt::spit(in, make_pdf(objs));
    // Both handlers, the default and algo4, with the plainmetadata permission.
    for (const char *opts : {"masterpassword=m permissions={plainmetadata}",
                             "masterpassword=m encryption=algo4 permissions={plainmetadata}"}) {
        SCOPED_TRACE(opts);
        std::string out = tmpdir() + "/imgmeta_out.pdf";
        CopyResult r = copy_document(in, out, opts);
        ASSERT_EQ(r.result, 1) << r.errmsg;
        EXPECT_EQ(qpdf_check(out, "m"), 0);
        // The metadata text must be readable in the encrypted file's bytes.
        EXPECT_NE(zt::slurp(out).find("<x>plain image metadata</x>"), std::string::npos);
        std::string dec = tmpdir() + "/imgmeta_dec.pdf";
        // qpdf's decrypted copy must still contain it, so qpdf read it as plain data.
        ASSERT_EQ(run_rc("qpdf --password=m --decrypt " + zt::quote(out) + " " + zt::quote(dec)), 0);
        EXPECT_NE(zt::slurp(dec).find("<x>plain image metadata</x>"), std::string::npos);
        int a = 0, b = 0;
        EXPECT_EQ(render(in, "", 1, &a), render(out, "m", 1, &b));
    }
}

TEST(CreateOptions, InfoDictionaryOfPdf20Inputs)
{
    // Rows of the input version, the create options, and whether the output's trailer must carry
    // /Info.
    struct {
        const char *version;
        const char *opts;
        bool info;
    } cases[] = {
        {"1.4", "", true},
        {"1.4", "emitdocinfo=true", true},
        {"2.0", "", false},
        {"2.0", "emitdocinfo=true", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.opts);
        std::vector<std::string> objs = simple_objects();
        objs.push_back("<</Title(Old title)>>");
        std::string in = tmpdir() + "/v_in.pdf", out = tmpdir() + "/v_out.pdf";
        // make_pdf's third argument sets the header version; object 6 is the Info dictionary with
        // a title.
        zt::spit(in, make_pdf(objs, "/Info 6 0 R", c.version));
        CopyResult r = copy_document(in, out, c.opts);
        ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
        EXPECT_EQ(qpdf_check(out), 0);
        std::string trailer;
        run_rc("qpdf --show-object=trailer " + zt::quote(out), &trailer);
        // A PDF 2.0 input loses its Info dictionary unless emitdocinfo=true; 1.4 inputs keep it
        // either way.
        EXPECT_EQ(trailer.find("/Info") != std::string::npos, c.info) << trailer;
        /* The title lives on in the XMP either way. */
        EXPECT_NE(output_xmp(out).find("Old title"), std::string::npos);
    }
}

/* ===================================================================== */
/* Existing signatures                                                     */
/* ===================================================================== */

TEST(CreateSignatures, RewriteRefusedUnlessSignaturesAreSacrificed)
{
    /* A signed field (its value is a signature dictionary) below a parent
     * that carries /FT, and a certification allowing no changes. */
    auto signed_doc = [](bool certify) {
        // Object 6 is a signature field with /FT; its kid, object 7, carries the value (signature
        // dictionary 8) and a lock (object 9). With certify the catalog also names object 8 as the
        // DocMDP certification.
        std::vector<std::string> objs = simple_objects(
            std::string("/AcroForm<</Fields[6 0 R]>>") + (certify ? "/Perms<</DocMDP 8 0 R>>" : ""));
        objs.push_back("<</FT/Sig/T(parent)/Kids[7 0 R]>>");                        /* 6 */
        objs.push_back("<</Parent 6 0 R/T(kid)/V 8 0 R/Lock 9 0 R>>");              /* 7 */
        // Object 8: the signature dictionary, with a DocMDP reference whose /P 1 allows no
        // changes.
        objs.push_back("<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/adbe.pkcs7.detached"
                       "/ByteRange[0 10 20 10]/Contents<00>"
                       "/Reference[<</TransformMethod/DocMDP/TransformParams<</P 1/V/1.2>>>>]>>");
        objs.push_back("<</Type/SigFieldLock/Action/All>>");                       /* 9 */
        return make_pdf(objs);
    };
    struct {
        bool certify;
        const char *opts;
        int result;
        int errnum;
    } cases[] = {
        {false, "", -1, 5176},
        {true, "", -1, 5181},
        {false, "sacrifice={signatures}", 1, 0},
        {true, "sacrifice={signatures}", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.certify ? "certified " : "signed ") + c.opts);
        std::string in = tmpdir() + "/sig_in.pdf", out = tmpdir() + "/sig_out.pdf";
        zt::spit(in, signed_doc(c.certify));
        unlink(out.c_str());
        // Object streams are turned off so the text checks below can search the objects directly.
        CopyResult r = copy_document(in, out, std::string(c.opts) + " objectstreams=none");
        ASSERT_TRUE(r.opened) << r.errmsg;
        EXPECT_EQ(r.result, c.result) << r.errmsg;
        if (c.errnum) {
            EXPECT_EQ(r.errnum, c.errnum) << r.errmsg;
        }
        if (r.result != 1) {
            // A refused rewrite must leave no file.
            EXPECT_FALSE(exists(out));
            continue;
        }
        EXPECT_EQ(qpdf_check(out), 0);
        std::string data = zt::slurp(out);
        /* The signature value and the lock are gone; the fields stay. */
        EXPECT_EQ(data.find("/ByteRange"), std::string::npos);
        EXPECT_EQ(data.find("/SigFieldLock"), std::string::npos);
        EXPECT_NE(data.find("(kid)"), std::string::npos);
        // The field keeps /SigFlags 1 in the output's AcroForm.
        EXPECT_NE(data.find("/SigFlags 1"), std::string::npos);
    }
}

TEST(CreateOptions, LinearizedOutputOrAClearRefusal)
{
    std::string in = tmpdir() + "/lin_in.pdf";
    zt::spit(in, make_pdf(simple_objects()));
    std::string out = tmpdir() + "/lin_out.pdf";
    unlink(out.c_str());
    // linearize=true either produces a linearized file or a refusal; both outcomes are judged
    // below.
    CopyResult r = copy_document(in, out, "linearize=true");
    ASSERT_TRUE(r.opened);
    EXPECT_FALSE(r.exception) << r.errmsg;
    if (r.result == 1) {
        EXPECT_EQ(run_rc("qpdf --check-linearization " + zt::quote(out)), 0);
    } else {
        /* Without the linearizer: a clear refusal and no file. */
        EXPECT_EQ(r.errnum, 1438) << r.errmsg;
        EXPECT_NE(r.errmsg.find("linearize"), std::string::npos) << r.errmsg;
        EXPECT_FALSE(exists(out));
    }
}

/* ===================================================================== */
/* Damaged and unusual inputs                                              */
/* ===================================================================== */

namespace {

/* Rewrites the cross-reference table of a file with one classic section
 * after its objects were moved by an edit. */
std::string fix_xref(const std::string &pdf)
{
    // Maps each object number to the offset of its "N 0 obj" line: the number is read from the
    // start of the line that holds " 0 obj". With "\n12 0 obj" at offset 500, the entry is 12 ->
    // 501. Only generation 0 objects are found.
    std::map<int, size_t> offs;
    for (size_t at = 0; (at = pdf.find(" 0 obj", at)) != std::string::npos; at++) {
        size_t b = pdf.rfind('\n', at);
        if (b == std::string::npos) continue;
        offs[atoi(pdf.c_str() + b + 1)] = b + 1;
    }
    // The last classic section; a file whose "xref" keyword does not stand on a line of its own,
    // or that lacks a trailer after it, gives an empty string.
    size_t x = pdf.rfind("\nxref\n");
    size_t t = pdf.find("trailer", x);
    if (x == std::string::npos || t == std::string::npos) return "";
    // Everything before the old section, up to and including the line break in front of "xref", is
    // kept; the new section starts at that length.
    std::string out = pdf.substr(0, x + 1);
    size_t xref = out.size();
    // One subsection from 0 up to the highest object number found.
    int size = offs.empty() ? 1 : offs.rbegin()->first + 1;
    out += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
    for (int i = 1; i < size; i++) {
        char row[32];
        if (offs.count(i))
            snprintf(row, sizeof row, "%010zu 00000 n \n", offs[i]);
        else
            snprintf(row, sizeof row, "0000000000 65535 f \n");
        out += row;
    }
    std::string trailer = pdf.substr(t);
    size_t sx = trailer.find("startxref");
    // The old trailer dictionary is kept; startxref now points at the new section.
    out += trailer.substr(0, sx) + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

} // namespace

namespace {

/* A one-page document whose content stream (object 4) is written with the
 * given dictionary text in place of its /Length; the rest of the file is
 * sound.  An object follows the stream so that a long length points into it. */
std::string page_with_stream_dict(const std::string &data, const std::string &lengthentry,
                                  const std::string &sep = "\n")
{
    // Objects 1 to 5 as in simple_objects, with the content stream written by hand so its
    // dictionary and the bytes before endstream are under the caller's control.
    std::vector<std::string> objs = {
        "<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R"
        "/Resources<</Font<</F1 5 0 R>>>>>>",
        "<<" + lengthentry + ">>\nstream\n" + data + sep + "endstream",
        "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"};
    return make_pdf(objs);
}

} // namespace

TEST(CreateCopier, StreamLengthsThatMissEndstreamAreRepaired)
{
    // n is the true data length; every case must come out with /Length n and this data followed by
    // "\nendstream".
    const std::string data = "0 0 1 rg 20 20 160 160 re f BT /F1 24 Tf 20 100 Td (Hello) Tj ET";
    const int n = (int)data.size();
    std::string good = tmpdir() + "/len_good.pdf";
    zt::spit(good, page_with_stream_dict(data, "/Length " + std::to_string(n)));
    int ok = 0;
    // The reference image, from the input with the right length.
    std::string want = render(good, "", 1, &ok);
    ASSERT_TRUE(ok && !want.empty());
    struct {
        const char *name;
        std::string entry;
        // sep stands between the data and endstream; the white space in the second case is not
        // part of the data.
        std::string sep;
    } cases[] = {
        {"exact", "/Length " + std::to_string(n), "\n"},
        {"exact with white space", "/Length " + std::to_string(n), " \r\n\t "},
        {"too short", "/Length 10", "\n"},
        {"zero", "/Length 0", "\n"},
        {"too long", "/Length " + std::to_string(n + 5), "\n"},
        {"into the next object", "/Length " + std::to_string(n + 40), "\n"},
        {"past the end", "/Length 100000", "\n"},
        {"negative", "/Length -3", "\n"},
        {"missing", "", "\n"},
    };
    for (const auto &c : cases) {
        // Three roads per case: no object streams, the defaults and optimize=all.
        for (const char *opts : {"objectstreams=none", "", "optimize=all"}) {
            SCOPED_TRACE(std::string(c.name) + " / " + opts);
            std::string in = tmpdir() + "/len_in.pdf", out = tmpdir() + "/len_out.pdf";
            zt::spit(in, page_with_stream_dict(data, c.entry, c.sep));
            unlink(out.c_str());
            CopyResult r = copy_document(in, out, opts);
            ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
            std::string chk;
            EXPECT_EQ(qpdf_check(out, "", &chk), 0) << chk;
            /* The whole data, with the length it has. */
            std::string outdata = zt::slurp(out);
            // The first place of the data in the output, searched as text, since optimize=all and
            // the defaults may move the stream elsewhere.
            size_t at = outdata.find(data);
            ASSERT_NE(at, std::string::npos) << outdata;
            // Searched backwards from the data, the length n must appear right before the ">>"
            // that closes a dictionary.
            EXPECT_NE(outdata.rfind("/Length " + std::to_string(n) + ">>", at), std::string::npos)
                << outdata.substr(at > 60 ? at - 60 : 0, 60);
            // Right after the data: a line break and endstream, 10 bytes, with no trace of the
            // separator or of the next object.
            EXPECT_EQ(outdata.compare(at + data.size(), 10, "\nendstream"), 0);
            int d = 0;
            EXPECT_TRUE(render(out, "", 1, &d) == want && d) << "page image differs";
        }
    }
}

/* A content stream with neither a /Length nor an endstream: its data end
 * at the end of line in front of the object's endobj, as qpdf recovers
 * them, so the cross-reference section and trailer behind them never
 * become content. */
TEST(CreateCopier, StreamWithoutLengthOrEndEndsBeforeEndobj)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    std::string pdf = make_pdf(simple_objects());
    // The first "<</Length " is the content stream's dictionary, the only stream of the document.
    size_t s = pdf.find("<</Length ");
    size_t e = pdf.find(">>", s);
    ASSERT_NE(s, std::string::npos);
    // Removes the key and its value, keeping the brackets: "<</Length 36>>" becomes "<<>>".
    pdf.erase(s + 2, e - s - 2);
    size_t es = pdf.find("endstream");
    // The stream's own endstream becomes end-data-, the same nine bytes, a marker that must reach
    // the copy's data.
    pdf.replace(es, 9, "end-data-");
    // Every further endstream gets an upper-case E, so none is left; each replaced one no longer
    // matches, which ends the loop.
    for (size_t k = pdf.find("endstream"); k != std::string::npos; k = pdf.find("endstream")) pdf[k] = 'E';
    // The edit moved the objects after the stream, so the cross-reference table is rebuilt.
    pdf = fix_xref(pdf);
    std::string in = tmpdir() + "/nolen_in.pdf", out = tmpdir() + "/nolen_out.pdf";
    zt::spit(in, pdf);
    std::string want;
    /* qpdf warns (exit 3) while it recovers the length */
    int rc = zt::run_judge("qpdf --show-object=4 --filtered-stream-data " + zt::quote(in), &want);
    ASSERT_TRUE(rc == 0 || rc == 3) << rc;
    // The reference must hold the marker, i.e. qpdf's data end after it and before endobj.
    ASSERT_NE(want.find("end-data-"), std::string::npos) << want;
    // Three roads: plain objects without optimization, the defaults, and a linearized output.
    for (const char *opts : {"objectstreams=none optimize=none", "", "linearize=true"}) {
        SCOPED_TRACE(opts);
        unlink(out.c_str());
        CopyResult r = copy_document(in, out, opts);
        ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
        EXPECT_EQ(qpdf_check(out, ""), 0);
        std::string pages, data;
        ASSERT_EQ(zt::run_judge("qpdf --show-pages " + zt::quote(out), &pages), 0);
        size_t c = pages.find("content:");
        ASSERT_NE(c, std::string::npos) << pages;
        // The page's content object is found from qpdf's page list: the first number after
        // "content:".
        int obj = atoi(pages.c_str() + pages.find_first_of("0123456789", c));
        ASSERT_EQ(zt::run_judge("qpdf --show-object=" + std::to_string(obj) + " --filtered-stream-data " +
                                    zt::quote(out),
                                &data),
                  0);
        // The copy's filtered data must equal qpdf's recovery of the input.
        EXPECT_EQ(data, want);
    }
}

TEST(CreateSignatures, SignatureFieldsKeepSigFlags)
{
    struct {
        const char *name;
        // Object 6 in every row; object 7, its possible kid, and object 8 are pushed whether they
        // are used or not.
        const char *field;  /* object 6 */
        const char *acroform;
        const char *opts;
        bool sigflags;
    } cases[] = {
        {"unsigned", "<</FT/Sig/T(empty)>>", "/AcroForm<</Fields[6 0 R]/SigFlags 3>>", "", true},
        {"unsigned without SigFlags", "<</FT/Sig/T(empty)>>", "/AcroForm<</Fields[6 0 R]>>", "", true},
        {"unsigned kid", "<</FT/Sig/T(p)/Kids[7 0 R]>>", "/AcroForm<</Fields[6 0 R]>>", "", true},
        {"unsigned, sacrificed", "<</FT/Sig/T(empty)>>", "/AcroForm<</Fields[6 0 R]>>",
         "sacrifice={signatures}", true},
        {"signed, sacrificed", "<</FT/Sig/T(p)/Kids[7 0 R]>>", "/AcroForm<</Fields[6 0 R]/SigFlags 3>>",
         "sacrifice={signatures}", true},
        {"text field", "<</FT/Tx/T(t)>>", "/AcroForm<</Fields[6 0 R]/SigFlags 3>>", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> objs = simple_objects(c.acroform);
        objs.push_back(c.field);
        // Only the signed row gives the kid a value: the signature dictionary, object 8.
        objs.push_back(strcmp(c.name, "signed, sacrificed") == 0
                           ? "<</Parent 6 0 R/T(kid)/V 8 0 R>>"
                           : "<</Parent 6 0 R/T(kid)>>");                                 /* 7 */
        objs.push_back("<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/adbe.pkcs7.detached"
                       "/ByteRange[0 10 20 10]/Contents<00>>>");                            /* 8 */
        std::string in = tmpdir() + "/sigflags_in.pdf", out = tmpdir() + "/sigflags_out.pdf";
        zt::spit(in, make_pdf(objs));
        unlink(out.c_str());
        CopyResult r = copy_document(in, out, std::string(c.opts) + " objectstreams=none");
        ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
        EXPECT_EQ(qpdf_check(out), 0);
        std::string data = zt::slurp(out);
        // Every signature-field row writes /SigFlags 1, even where the input had none or had 3;
        // the text field writes none.
        EXPECT_EQ(data.find("/SigFlags 1") != std::string::npos, c.sigflags);
        // The value 3 from the input never survives.
        EXPECT_EQ(data.find("/SigFlags 3"), std::string::npos);
    }
}


/* A signature dictionary keeps its /Contents unencrypted in an encrypted
 * file, as qpdf writes and reads it: 20 bytes there are no AES data, and
 * every road reads them as stored and writes them back unencrypted. */
TEST(CreateEncryption, SignatureContentsStayPlain)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    // 20 bytes as 40 hex digits, kept in the /Contents of the signature dictionary.
    const std::string hex = "3082000102030405060708090a0b0c0d0e0f1011";
    // The catalog refers to the signature dictionary through /Perms /UR3, object 6.
    std::vector<std::string> objs = simple_objects("/Perms<</UR3 6 0 R>>");
    objs.push_back("<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/adbe.pkcs7.detached"
                   "/ByteRange[0 10 30 40]/Contents<" + hex + ">>>");
    std::string plain = tmpdir() + "/sig_plain.pdf";
    zt::spit(plain, make_pdf(objs));
    // The input is encrypted by qpdf twice: with 128-bit AES and with 256-bit keys.
    for (const char *aes : {"128 --use-aes=y", "256"}) {
        std::string in = tmpdir() + "/sig_enc.pdf";
        ASSERT_EQ(run_rc("qpdf --object-streams=disable --encrypt u1 o1 " + std::string(aes) + " -- " +
                         zt::quote(plain) + " " + zt::quote(in)),
                  0);
        // Four roads; the last encrypts the output again with master password m1 and algo11.
        for (const char *opts : {"", "linearize=true", "optimize=all", "masterpassword=m1 encryption=algo11"}) {
            SCOPED_TRACE(std::string(aes) + " / " + opts);
            std::string out = tmpdir() + "/sig_out.pdf", dec = tmpdir() + "/sig_dec.pdf";
            CopyResult r = copy_document(in, out, opts, "password={o1}");
            ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
            // Only the re-encrypting road starts its options with "m", and only its output needs a
            // password.
            std::string pw = opts[0] == 'm' ? "m1" : "";
            EXPECT_EQ(qpdf_check(out, pw), 0);
            // qpdf decrypts the output into QDF form without object streams, so the signature's
            // hex string appears as plain text.
            ASSERT_EQ(run_rc("qpdf --qdf --object-streams=disable --decrypt" +
                             (pw.empty() ? std::string() : " --password=" + pw) + " " + zt::quote(out) +
                             " " + zt::quote(dec)),
                      0);
            // The same 40 hex digits must appear, i.e. the contents went through the copy as
            // stored.
            EXPECT_NE(zt::slurp(dec).find("<" + hex + ">"), std::string::npos);
        }
    }
}

TEST(CreateEncryption, PermissionWordWrittenUnsigned)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    std::string plain = tmpdir() + "/p_plain.pdf";
    zt::spit(plain, make_pdf(simple_objects()));
    struct {
        // The revision named in the trace.
        const char *R;
        // qpdf arguments for that revision: 40-bit RC4 for R 2, 128-bit RC4 for R 3, 128-bit AES
        // for R 4, each with printing refused.
        const char *args;
    } revisions[] = {
        {"2", "40 --print=n"},
        {"3", "128 --use-aes=n --print=none"},
        {"4", "128 --use-aes=y --print=none"},
    };
    for (const auto &rev : revisions) {
        std::string enc = tmpdir() + "/p_enc.pdf";
        ASSERT_EQ(run_rc("qpdf --allow-weak-crypto --object-streams=disable --encrypt u1 o1 " +
                         std::string(rev.args) + " -- " + zt::quote(plain) + " " + zt::quote(enc)),
                  0);
        std::string pdf = zt::slurp(enc);
        // qpdf writes the permission word as a negative number.
        size_t at = pdf.find("/P -");
        ASSERT_NE(at, std::string::npos);
        // at + 3 skips "/P ", so the minus sign is read with the digits.
        long long p = atoll(pdf.c_str() + at + 3);
        // The end of the number, so the replacement below covers it whole.
        size_t end = pdf.find_first_not_of("-0123456789", at + 3);
        for (bool unsigned_p : {false, true}) {
            SCOPED_TRACE(std::string("R ") + rev.R + (unsigned_p ? " unsigned /P" : " signed /P"));
            std::string in = tmpdir() + "/p_in.pdf", out = tmpdir() + "/p_out.pdf";
            std::string patched = pdf;
            if (unsigned_p) {
                // The same 32 bits as an unsigned value: p + 2^32, so -4 would become 4294967292.
                patched.replace(at, end - at, "/P " + std::to_string(p + 4294967296LL));
                // The longer number moved the objects after it, so the table is rebuilt.
                patched = fix_xref(patched);
            }
            zt::spit(in, patched);
            /* qpdf reads the fixture with both passwords and the same
             * permissions either way. */
            std::string info;
            ASSERT_EQ(run_rc("qpdf --show-encryption --password=o1 " + zt::quote(in), &info), 0) << info;
            // qpdf reports the same signed word for both forms of the fixture.
            EXPECT_NE(info.find("P = " + std::to_string(p)), std::string::npos) << info;
            EXPECT_EQ(qpdf_check(in, "u1"), 0);
            /* The owner password gives full access: the rewrite goes ahead. */
            unlink(out.c_str());
            CopyResult r = copy_document(in, out, "", "password={o1}");
            ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
            EXPECT_EQ(qpdf_check(out), 0);
            /* Encrypted again, the permissions are those asked for. */
            CopyResult r2 = copy_document(in, out, "masterpassword=m1 permissions={noprint}",
                                          "password={o1}");
            ASSERT_EQ(r2.result, 1) << r2.errnum << " " << r2.errmsg;
            run_rc("qpdf --show-encryption --password=m1 " + zt::quote(out), &info);
            // The new permissions: -8 is everything but printing.
            EXPECT_NE(info.find("P = -8"), std::string::npos) << info;
            /* The user password alone opens the document with restricted
             * access: a rewrite needs the owner password. */
            CopyResult r3 = copy_document(in, out, "", "password={u1}");
            EXPECT_NE(r3.result, 1);
            // Opened with the user password only, the rewrite is refused with 4534.
            EXPECT_EQ(r3.errnum, 4534) << r3.errmsg;
        }
    }
}

namespace {

/* A one-page document whose catalog, page tree and page resources are
 * compressed: object stream 10 lists itself first (a writer's mistake seen
 * in real files), the cross-reference stream's indexes do not follow its
 * header, and object 7 (resources the page does not use) stands where the
 * cross-reference puts the page's resources.  With moved, an update moves
 * the resources (object 6) and the page tree into object stream 12 while
 * stream 10 still lists stale copies. */
std::string confused_object_streams(bool moved)
{
    // The resources the page uses carry /Text, the others /ImageC; the test below finds which
    // reached the output by these names.
    const char *used = "<< /ProcSet [/PDF /Text] >>", *unused = "<< /ProcSet [/ImageC] >>";
    zt::Pdf p("1.5");
    // The page, object 3, is stored outside the object streams and takes its resources from object
    // 6.
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources 6 0 R >>");
    // Object stream 10 holds, in this order: itself, the page tree, the catalog, the unused
    // resources 7 and object 6, which with moved holds the unused resources as a stale copy.
    p.objstm(10, {{10, "(self)"},
                  {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                  {1, "<< /Type /Catalog /Pages 2 0 R >>"},
                  {7, unused},
                  {6, moved ? unused : used}});
    p.entries[1].f3 = 1;
    p.entries[2].f3 = 2;
    p.entries[6].f3 = 3;
    p.entries[7].f3 = 4;
    p.finish_stream(11);
    if (moved) {
        long long x1 = p.entries[11].f2;
        // The update's object stream 12 holds a page tree with /Rotate 90 and the used resources
        // under number 6.
        p.objstm(12, {{2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Rotate 90 >>"}, {6, used}});
        p.entries[2].f3 = 1;
        p.entries[6].f3 = 0;
        // The update's cross-reference stream refers to the first section through /Prev.
        p.finish_stream(13, " /Prev " + std::to_string(x1), -1, "2 1 6 1 12 2");
    }
    return p.data;
}

} // namespace

TEST(CreateCopier, CompressedObjectsAreCopiedByTheirOwnNumber)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    std::string lost = confused_object_streams(false);
    // The first digit of the startxref offset becomes 9, so the offset no longer points at the
    // cross-reference stream.
    lost.replace(lost.rfind("startxref\n") + 10, 1, "9"); /* rebuilt when opened */
    struct {
        const char *name;
        std::string data;
        const char *openopts;
    } cases[] = {
        {"indexes out of order", confused_object_streams(false), ""},
        {"rebuilt", lost, ""},
        {"forced rebuild", confused_object_streams(false), "repair=force"},
        {"moved by an update", confused_object_streams(true), ""},
    };
    for (const auto &c : cases) {
        // Each case is written once with the defaults and once without object streams.
        for (const char *opts : {"", "objectstreams=none"}) {
            SCOPED_TRACE(std::string(c.name) + " / " + opts);
            std::string in = tmpdir() + "/cos_in.pdf", out = tmpdir() + "/cos_out.pdf";
            zt::spit(in, c.data);
            unlink(out.c_str());
            CopyResult r = copy_document(in, out, opts, c.openopts);
            EXPECT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
            // EXPECT instead of ASSERT so that the other cases still run; a failed copy skips only
            // its own checks.
            if (r.result != 1) continue;
            std::string chk;
            EXPECT_EQ(qpdf_check(out, "", &chk), 0) << chk;
            EXPECT_EQ(npages(out), 1);
            std::string qdf;
            // qpdf writes the output in QDF form to standard output ("-"), which run_rc captures.
            EXPECT_EQ(run_rc("qpdf --qdf --object-streams=disable " + zt::quote(out) + " -", &qdf), 0);
            // The page must have its used resources (/Text) and no trace of the unused or stale
            // ones (/ImageC).
            EXPECT_NE(qdf.find("/Text"), std::string::npos) << qdf;
            EXPECT_EQ(qdf.find("/ImageC"), std::string::npos) << qdf;
            // Recognises the moved case by its data; only it holds the update's page tree with
            // /Rotate 90.
            if (c.data == cases[3].data) {
                EXPECT_NE(qdf.find("/Rotate 90"), std::string::npos) << qdf;
            }
        }
    }
}
