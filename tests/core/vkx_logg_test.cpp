/* Tests of the logging facility: a logged run compared with a golden file
 * (time fields removed), targets and the safe opening of log files,
 * classes and level sets, the environment variables, flush mode, write
 * failures that switch logging off, removal on success and the string
 * format handed to the printers. */
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "vkc.h"
#include "test_support.h"

namespace {

using zt::error_of;
using zt::slurp;

// Runs the list through vkc_set_logg_options inside error_of, so a rejected list comes back as its
// error number instead of ending the test; 0 means the list was accepted.
int set_options(vkc_core *core, const std::string &list)
{
    return error_of(core, [&] { vkc_set_logg_options(core, list.c_str()); });
}

// Uses lstat, not stat, so a symbolic link counts as present even when its target is missing,
// which the dangling-link and removal checks depend on.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* Log text with the clock removed. */
std::string strip_times(const std::string &text)
{
    // Two passes: first every full date-and-time stamp becomes a fixed placeholder, then every
    // clock time in square brackets, so two runs at different moments give equal text.
    std::string s = std::regex_replace(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"),
                                       "YYYY-MM-DD hh:mm:ss");
    return std::regex_replace(s, std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\]"), "[hh:mm:ss]");
}

// Packs the variable arguments into a va_list because vkc_enter_api_logg takes one; each va_start
// is matched by a va_end after the call.
void api_entry(vkc_core *core, const char *name, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vkc_enter_api_logg(core, name, format, ap);
    va_end(ap);
}

// Same packing as api_entry, for the entry of an internal API call.
void api_internal(vkc_core *core, const char *name, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vkc_enter_api_internal_logg(core, name, format, ap);
    va_end(ap);
}

// Same packing for the line that closes an API call, which carries no function name.
void api_exit(vkc_core *core, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vkc_logg_exit_api(core, format, ap);
    va_end(ap);
}

// Each test gets its own temporary directory and a fresh core, so log files and option state never
// leak from one test into another.
class LoggTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, which is why the template is a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/zorv_logg_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Both variables are cleared before the core exists, so values from the shell running the
        // tests cannot redirect or reconfigure logging.
        unsetenv("ZORVLOGFILE");
        unsetenv("ZORVLOGGING");
        core = zt::new_core();
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override
    {
        // Tests that delete the core themselves set it to NULL, and teardown then skips it instead
        // of deleting it twice.
        if (core != NULL) {
            vkc_tmlist_cleanup(core);
            vkc_delete_core(core);
        }
        // The path is quoted for the shell. A failed removal is recorded as a failure without
        // aborting teardown.
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    std::string path(const char *name) { return dir + "/" + name; }

    std::string dir;
    vkc_core *core = nullptr;
};

/* ---------------------------------------------------------------------- */

TEST_F(LoggTest, RunMatchesGoldenFile)
{
#if defined(__APPLE__)
    GTEST_SKIP() << "the golden file names the Linux platform";
#endif
    std::string log = path("run.log");
    std::string other = path("second.log");

    // With only a file name given, the default classes apply; the two expectations below show api
    // and warning at level 1.
    ASSERT_EQ(set_options(core, "filename=" + log), 0);
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_API), 1);
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_WARNING), 1);

    api_entry(core, "ZORV_open_document", "(\"%s\", /*c*/%d, \"%s\")\n", "in.pdf", 0, "repair=auto");
    api_exit(core, "[%d]\n", 0);
    api_internal(core, "ZORV_set_internal_option", "(\"%s\")", "hidden");  /* api level 1: not shown */
    // Level 2 is above the api level of 1 set so far, so this line is filtered out.
    vkc_logg_cond(core, 2, VKC_LC_API, "not shown\n");
    vkc_logg_cond(core, 1, VKC_LC_WARNING, "[Warning line %d]\n", 7);

    // Raising api to 2 changes which of the two internal entries appears in the golden file. The
    // same internal call is made once before and once after this change.
    ASSERT_EQ(set_options(core, "classes={api=2 warning=1 other=0 filesearch=1}"), 0);
    api_entry(core, "\nZORV_create_document", "(\"%s\")\n", "out.pdf");
    api_internal(core, "ZORV_set_internal_option", "(\"%s\")", "wrappercall");
    api_exit(core, "[%d]\n", 1);

    // Each table is logged whole and then cut short (one byte, zero bytes, two bytes), so the
    // golden file also holds the short and empty cases.
    const unsigned char bytes[] = {'P', 'D', 'F', 0x00, 0x7F, 0xA0, 0xFF, 0x25, '-', '1', '.', '7',
                                   0x0A, 0x0D, 'x', 'y', 'z', 0x80};
    vkc_logg_hexdump(core, "header", "\t", bytes, sizeof bytes);
    vkc_logg_hexdump(core, "one", "\t", bytes, 1);
    vkc_logg_hexdump(core, "none", "\t", bytes, 0);
    const unsigned char bits[] = {0x01, 0x80, 0xF0, 0x0F, 0xAA, 0x55};
    vkc_logg_bitarr(core, "given", "\t", bits, sizeof bits);
    vkc_logg_bitarr(core, "small", "\t", bits, 2);
    vkc_logg_unichar(core, 0x41, 1, 1);
    vkc_logg_unichar(core, 0x85, 1, 1);
    vkc_logg_unichar(core, 0x1F600, 0, 1);
    vkc_logg_unichar(core, 0x263A, 0, 0);
    vkc_logg(core, "|\n");
    const uint16_t units[] = {'a', 0x09, 0x1B, 0x01, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0x7F, 0xFF};
    vkc_logg_unitext(core, units, 10, 0, 1);
    vkc_logg_unitext(core, "caf\xC3\xA9 \xE2\x82\xAC\n\xFF", 0, 0, 1);
    // The string is built from the first six code units and deleted by the test once it has been
    // logged.
    vkc_us *us = vkc_us_new(core, units, 6);
    vkc_logg_ustr(core, "\tlabel", us);
    vkc_logg(core, "\n");
    vkc_us_delete(us);
    // From here on, unitext output uses the utf8 string format, so the same units are logged in a
    // second form.
    ASSERT_EQ(set_options(core, "stringformat=utf8"), 0);
    vkc_logg_unitext(core, units, 8, 0, 1);
    vkc_logg_unitext(core, units, 7, 0, 1); /* unpaired surrogate: listed */
    vkc_logg_unitext(core, "caf\xC3\xA9", 0, 0, 0);
    vkc_logg(core, "|\n");

    /* switching off writes the closing separator, switching on again the
     * same target writes no new header */
    ASSERT_EQ(set_options(core, "disable"), 0);
    vkc_logg(core, "not shown\n");
    // Naming the same file again switches logging back on. The existing comment above notes that
    // no second header is written.
    ASSERT_EQ(set_options(core, "filename=" + log), 0);
    vkc_logg(core, "back on\n");

    /* a new target: closing date line in the old file, header in the new */
    ASSERT_EQ(set_options(core, "filename=" + other + " classes={other=0 api=1 warning=1}"), 0);
    vkc_logg(core, "in the second file\n");

    // Deleting the core closes both logs, so their text is complete before it is read. Setting the
    // pointer to NULL stops TearDown from deleting the core again.
    vkc_delete_core(core);
    core = NULL;

    // Both files are joined with a separator line, so a single golden file covers the run, with
    // times stripped.
    std::string got = strip_times(slurp(log)) + "=====\n" + strip_times(slurp(other));
    std::string golden_path = std::string(ZORV_SOURCE_DIR) + "/tests/core/data/vkx_logg_golden.log";
    // When ZORV_UPDATE_GOLDEN is set, this run's text is written over the golden file before the
    // comparison, so the comparison then matches by construction.
    if (getenv("ZORV_UPDATE_GOLDEN") != NULL) {
        std::ofstream(golden_path, std::ios::binary) << got;
    }
    std::string want = slurp(golden_path);
    // A missing or empty golden file fails here with its path, not as a long text mismatch.
    ASSERT_FALSE(want.empty()) << "missing " << golden_path;
    EXPECT_EQ(got, want);
}

TEST_F(LoggTest, HeaderLinesAndPadding)
{
    std::string log = path("h.log");
    ASSERT_EQ(set_options(core, "filename=" + log + " classes={other=3 api=1}"), 0);
    // Deleting the logging state closes the file, so every header line is on disk before it is
    // read.
    vkc_delete_logg(core);
    std::string text = slurp(log);
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    // The frame line is a bracket, 78 dashes and a bracket: 80 characters.
    EXPECT_EQ(line, "[" + std::string(78, '-') + "]");
    std::getline(in, line);
    // The product line is padded to the same 80-character width as the frame.
    EXPECT_EQ(line.size(), 80u) << line;
    EXPECT_EQ(line.compare(0, 10, "[ ZORV 5.5"), 0) << line;
    EXPECT_NE(line.find("on Alpine-Linux-x64 (le) "), std::string::npos) << line;
    std::getline(in, line);
    /* all 33 classes, the line longer than 78 characters ends in " ]" */
    EXPECT_EQ(line.compare(0, 38, "[ Classes: other=3 api=1 convert=3 dig"), 0) << line;
    EXPECT_NE(line.find(" vecgra=3 warning=3"), std::string::npos) << line;
    // The classes line is longer than 78 characters, so it is not padded to the frame width but
    // still closes with " ]".
    EXPECT_EQ(line.substr(line.size() - 15), "interactive=3 ]") << line;
    int count = 0;
    // Each class appears as name=level, so counting '=' signs counts the classes listed.
    for (size_t p = 0; (p = line.find('=', p)) != std::string::npos; p++) count++;
    EXPECT_EQ(count, 33);
    /* not the default classes: no lines on compiling the log */
    std::getline(in, line);
    EXPECT_EQ(line, "[" + std::string(78, '-') + "]");
}

TEST_F(LoggTest, LongBindingNameIsShortened)
{
    std::string longname(200, 'B');
    // The buffer gets one extra byte so that memcpy also copies the terminating NUL.
    core->binding = (char *) vkc_malloc(core, longname.size() + 1, "test");
    memcpy(core->binding, longname.c_str(), longname.size() + 1);
    std::string log = path("b.log");
    ASSERT_EQ(set_options(core, "filename=" + log), 0);
    vkc_delete_logg(core);
    std::string text = slurp(log);
    // Only 54 of the 200 characters are expected, so the binding name is cut short to keep the
    // header line within its width.
    std::string want = "[ ZORV 5.5  " + std::string(54, 'B') + " binding on Alpine-Linux-x64";
#if !defined(__APPLE__)
    EXPECT_NE(text.find(want), std::string::npos) << text;
#endif
}

TEST_F(LoggTest, ClassesAndLevelSets)
{
    std::string log = path("c.log");
    // Levels above 20 are cut to 20 (25 and 200 both give 20). The name Graphics sets the
    // VKC_LC_VECGRA class.
    ASSERT_EQ(set_options(core, "filename=" + log + " classes={filesearch=25 font=200 Graphics=4}"), 0);
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_FILESEARCH), 20);
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_FONT), 20);
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_VECGRA), 4);
    // A message is enabled when its level is at most the class level: 4 passes at level 4, 5 does
    // not.
    EXPECT_TRUE(vkc_logg_is_enabled(core, 4, VKC_LC_VECGRA));
    EXPECT_FALSE(vkc_logg_is_enabled(core, 5, VKC_LC_VECGRA));

    // An err of 0 means any nonzero error is accepted, because the exact number for that case is
    // not pinned.
    struct Case {
        const char *list;
        int err;
    } bad[] = {
        {"classes={api=256}", 1410}, {"classes={api=-1}", 1410}, {"classes={api=x}", 1410},
        {"classes={nosuch=1}", 1414}, {"classes={api}", 0 /* odd count: parser error */},
    };
    for (const Case &c : bad) {
        int e = set_options(core, c.list);
        if (c.err != 0)
            EXPECT_EQ(e, c.err) << c.list;
        else
            EXPECT_NE(e, 0) << c.list;
    }
    EXPECT_NE(strstr(vkc_get_errmsg(core), ""), nullptr);

    /* other=3 sets every class before the other pairs are applied */
    ASSERT_EQ(set_options(core, "classes={api=1 other=3}"), 0);
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_API), 1);
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_XMP), 3);

    /* nine saves fit, the tenth does not; restore below the first fails */
    ASSERT_EQ(set_options(core, "classes={other=0 api=1}"), 0);
    // Each round saves the current set and then raises api, so i = 0..8 gives api levels 2..10 and
    // fills nine saved sets.
    for (int i = 0; i < 9; i++) {
        ASSERT_EQ(set_options(core, "save classes={api=" + std::to_string(i + 2) + "}"), 0) << i;
    }
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_API), 10);
    // A tenth save has no room and fails with 1930.
    EXPECT_EQ(set_options(core, "save"), 1930);
    EXPECT_EQ(set_options(core, "save restore"), 1930); /* save runs first */
    // Nine restores pop back to the set from before the first save, where api was 1.
    for (int i = 0; i < 9; i++) ASSERT_EQ(set_options(core, "restore"), 0) << i;
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_API), 1);
    EXPECT_EQ(set_options(core, "restore"), 1930);
    // Save then restore leaves the stack empty again, and the classes pair sets api to 5. The next
    // restore therefore has nothing to pop and fails.
    ASSERT_EQ(set_options(core, "save restore classes={api=5}"), 0);
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_API), 5);
    ASSERT_EQ(set_options(core, "restore"), 1930);

    /* queries while off */
    ASSERT_EQ(set_options(core, "enable=false"), 0);
    EXPECT_TRUE(vkc_logg_is_enabled(core, 1, VKC_LC_API));
    EXPECT_EQ(vkc_logg_getflush(core), 0);
    ASSERT_EQ(set_options(core, "disable"), 0);
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_API), 0);
    EXPECT_FALSE(vkc_logg_is_enabled(core, 0, VKC_LC_API));
    EXPECT_EQ(vkc_logg_getflush(core), -1);
    vkc_logg_enable(core, 1);
    // Switching back on brings back the api level of 5 set earlier.
    EXPECT_TRUE(vkc_logg_is_enabled(core, 5, VKC_LC_API));
    vkc_logg_enable(core, 0);
}

TEST_F(LoggTest, NoStateAnswersOff)
{
    // A fresh core has no logging state. Queries answer as off, and vkc_logg and vkc_logg_enable
    // neither write anything nor create the state.
    EXPECT_EQ(core->logg, nullptr);
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_API), 0);
    EXPECT_FALSE(vkc_logg_is_enabled(core, 0, VKC_LC_API));
    EXPECT_EQ(vkc_logg_getflush(core), -1);
    vkc_logg(core, "nothing\n");
    vkc_logg_enable(core, 1);
    EXPECT_EQ(core->logg, nullptr);

    /* a list that only switches logging off creates the state, no file */
    ASSERT_EQ(set_options(core, "disable"), 0);
    ASSERT_NE(core->logg, nullptr);
    EXPECT_EQ(vkc_logg_getflush(core), -1);
}

/* Records what a string printer received. */
int64_t g_limit;
int g_format;
// Records the limit and format it was given and hands the input text back unchanged.
char *fake_printer(vkc_core *, const char *text, size_t, int64_t limit, int format)
{
    g_limit = limit;
    g_format = format;
    return (char *) text;
}

TEST_F(LoggTest, StringFormatForPrinters)
{
    // Without logging state, the printer receives limit 0 and the VKC_SF_READABLE0 format.
    vkc_print_loggstring(core, "x", 1, fake_printer);
    EXPECT_EQ(g_limit, 0);
    EXPECT_EQ(g_format, VKC_SF_READABLE0);
    ASSERT_EQ(set_options(core, "filename=" + path("s.log") + " stringformat=hex stringlimit=12"), 0);
    vkc_print_loggstring(core, "x", 1, fake_printer);
    EXPECT_EQ(g_limit, 12);
    EXPECT_EQ(g_format, VKC_SF_HEX);
    ASSERT_EQ(set_options(core, "stringformat=utf8"), 0);
    // Changing only the format keeps the limit of 12 set earlier.
    vkc_print_loggstring(core, "x", 1, fake_printer);
    EXPECT_EQ(g_limit, 12);
    EXPECT_EQ(g_format, VKC_SF_UTF8);
    // An unknown format name is rejected with a nonzero error.
    EXPECT_NE(set_options(core, "stringformat=klingon"), 0);
    EXPECT_EQ(core->roundfloat, 0);
    // The bare option roundfloat sets the core's roundfloat flag from 0 to 1.
    ASSERT_EQ(set_options(core, "roundfloat"), 0);
    EXPECT_EQ(core->roundfloat, 1);
}

/* ---- targets ---- */

TEST_F(LoggTest, RefusesSymlinksAndForeignFiles)
{
    /* a planted link to a file of the user */
    std::string victim = path("victim.txt");
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the link is made.
    std::ofstream(victim) << "precious\n";
    std::string link = path("link.log");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // Opening through the link fails with 1012. Logging stays off and the linked file keeps its
    // content.
    EXPECT_EQ(set_options(core, "filename=" + link), 1012);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "Couldn't open log file '"), nullptr) << vkc_get_errmsg(core);
    EXPECT_FALSE(vkc_logg_is_enabled(core, 0, VKC_LC_API));
    vkc_logg(core, "must not arrive\n");
    EXPECT_EQ(slurp(victim), "precious\n");

    /* a dangling link must not create its target */
    std::string ghost = path("ghost.txt");
    std::string dangling = path("dangling.log");
    // The link points to a file that does not exist. The refused open must not create it, which
    // exists checks with lstat.
    ASSERT_EQ(symlink(ghost.c_str(), dangling.c_str()), 0);
    EXPECT_EQ(set_options(core, "filename=" + dangling), 1012);
    EXPECT_FALSE(exists(ghost));

    /* a FIFO is refused without blocking */
    std::string fifo = path("fifo.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening the FIFO is refused with the same error 1012 as a link.
    EXPECT_EQ(set_options(core, "filename=" + fifo), 1012);

    /* a file of another user */
    if (geteuid() == 0) {
        std::string foreign = path("foreign.log");
        std::ofstream(foreign) << "other user\n";
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(set_options(core, "filename=" + foreign), 1012);
        EXPECT_EQ(slurp(foreign), "other user\n");
    }

    /* a fresh file is private to the user */
    std::string fresh = path("fresh.log");
    ASSERT_EQ(set_options(core, "filename=" + fresh), 0);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(vkc_logg_is_enabled(core, 1, VKC_LC_API));
}

TEST_F(LoggTest, DefaultTargetAndEnvironmentFile)
{
    /* a product name of its own keeps this test's default file apart */
    std::string product = "ZlogT" + std::to_string(getpid());
    std::string lower = product;
    // The default target is /tmp/ followed by the lower-cased product name and .log. The file is
    // unlinked first so a leftover copy cannot satisfy the check.
    for (char &ch : lower) ch = (char) tolower((unsigned char) ch);
    std::string deflt = "/tmp/" + lower + ".log";
    unlink(deflt.c_str());
    vkc_core *c2 = zt::new_core(product.c_str());
    ASSERT_NE(c2, nullptr);
    // No file name is given, so the default target is used.
    ASSERT_EQ(set_options(c2, "classes={api=1 filesearch=1}"), 0);
    vkc_logg(c2, "to the default target\n");
    // Deleting the core closes the file before its content is read.
    vkc_delete_core(c2);
    EXPECT_NE(slurp(deflt).find("to the default target\n"), std::string::npos);
    unlink(deflt.c_str());

    /* the file named by <PRODUCT>LOGFILE wins over filename and the
     * include options */
    std::string envvar = product;
    for (char &ch : envvar) ch = (char) toupper((unsigned char) ch);
    envvar += "LOGFILE";
    std::string envfile = path("env.log");
    setenv(envvar.c_str(), envfile.c_str(), 1);
    c2 = zt::new_core(product.c_str());
    ASSERT_NE(c2, nullptr);
    // includepid would change the file name, but the environment variable wins, so the exact file
    // it names is used and ignored.log never appears.
    ASSERT_EQ(set_options(c2, "filename=" + path("ignored.log") + " includepid classes={filesearch=1}"), 0);
    vkc_logg(c2, "env target\n");
    vkc_delete_core(c2);
    unsetenv(envvar.c_str());
    EXPECT_NE(slurp(envfile).find("env target\n"), std::string::npos);
    // The match at offset 0 shows the file begins with the header frame.
    EXPECT_EQ(slurp(envfile).find("[----"), 0u) << "header of the first opening";
    EXPECT_FALSE(exists(path("ignored.log")));
    EXPECT_FALSE(exists(deflt));
}

TEST_F(LoggTest, IncludeIdsInFileName)
{
    char pid[32];
    // The process id is written as eight upper-case hex digits, zero-padded: pid 4660 gives
    // 00001234. The oid below is the core's address in the same form.
    snprintf(pid, sizeof pid, "%08lX", (unsigned long) getpid());
    char oid[32];
    snprintf(oid, sizeof oid, "%08lX", (unsigned long) (uintptr_t) core);

    ASSERT_EQ(set_options(core, "filename=" + path("trace.log") + " includepid includeoid"), 0);
    vkc_logg(core, "ids\n");
    // The ids go before the extension: trace.log becomes trace_pid<pid>_oid<oid>.log.
    EXPECT_TRUE(exists(path(("trace_pid" + std::string(pid) + "_oid" + oid + ".log").c_str())));

    /* the only '.' is in a directory part: the ids go before it */
    std::string d = dir + "/logs.d";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    std::string d2 = dir + "/logs_pid" + pid + ".d";
    // The test creates the directory name that the ids produce, so that the open can succeed
    // there.
    ASSERT_EQ(mkdir(d2.c_str(), 0700), 0);
    ASSERT_EQ(set_options(core, "filename=" + d + "/trace includepid"), 0);
    vkc_logg(core, "ids\n");
    EXPECT_TRUE(exists(d2 + "/trace"));

    // The thread id is not computed here, so the directory listing is searched for the t_tid
    // prefix instead.
    ASSERT_EQ(set_options(core, "filename=" + path("t.log") + " includetid"), 0);
    vkc_logg(core, "ids\n");
    bool found = false;
    std::string listing = "ls '" + dir + "' > '" + dir + "/listing'";
    ASSERT_EQ(system(listing.c_str()), 0);
    std::string names = slurp(dir + "/listing");
    found = names.find("t_tid") != std::string::npos;
    EXPECT_TRUE(found) << names;
}

TEST_F(LoggTest, StdoutTarget)
{
    // Standard output is captured so the header and message can be checked. Switching to a file
    // afterwards must stop writes to standard output.
    testing::internal::CaptureStdout();
    ASSERT_EQ(set_options(core, "filename=stdout classes={other=0 api=1 warning=1}"), 0);
    vkc_logg(core, "to stdout\n");
    ASSERT_EQ(set_options(core, "filename=" + path("after.log")), 0);
    vkc_logg(core, "to the file\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ Classes: api=1 warning=1"), std::string::npos) << out;
    EXPECT_NE(out.find("to stdout\n"), std::string::npos);
    EXPECT_EQ(out.find("to the file"), std::string::npos);
    EXPECT_NE(slurp(path("after.log")).find("to the file\n"), std::string::npos);
}

TEST_F(LoggTest, FlushModeAndReopenFailure)
{
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string log = sub + "/f.log";
    ASSERT_EQ(set_options(core, "flush filename=" + log), 0);
    // The flush option makes the flush query answer 1.
    EXPECT_EQ(vkc_logg_getflush(core), 1);
    vkc_logg(core, "first\n");
    /* written through at once: the stream is closed between messages */
    EXPECT_NE(slurp(log).find("first\n"), std::string::npos);

    /* the file cannot be opened again: logging goes off, nothing raises */
    std::string cmd = "rm -rf '" + sub + "'";
    // Removing the directory makes the next reopen fail. error_of shows that no error is raised,
    // logging turns off, and the file is not recreated.
    ASSERT_EQ(system(cmd.c_str()), 0);
    int e = error_of(core, [&] { vkc_logg(core, "second\n"); });
    EXPECT_EQ(e, 0);
    EXPECT_FALSE(vkc_logg_is_enabled(core, 0, VKC_LC_API));
    EXPECT_FALSE(exists(log));
}

TEST_F(LoggTest, WriteFailureSwitchesLoggingOff)
{
    std::string log = path("w.log");
    ASSERT_EQ(set_options(core, "filename=" + log), 0);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, going past the file-size limit makes the write fail instead of killing
    // the process.
    void (*oldsig)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    std::string chunk(1000, 'x');
    int e = error_of(core, [&] {
        // Forty lines of 1001 bytes go well past the 8192-byte limit. The loop stops as soon as
        // the failed write switches logging off.
        for (int i = 0; i < 40 && vkc_logg_is_enabled(core, 0, VKC_LC_API); i++)
            vkc_logg(core, "%s\n", chunk.c_str());
    });
    // The limit and the signal handler are restored before the checks, so later tests run without
    // them.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldsig);
    EXPECT_EQ(e, 0);
    EXPECT_FALSE(vkc_logg_is_enabled(core, 0, VKC_LC_API));
    EXPECT_LE(slurp(log).size(), 8192u);
}

TEST_F(LoggTest, LongMessagesAreWrittenWhole)
{
    std::string log = path("long.log");
    // With header=false the file holds only the message, so the 100000-character line must come
    // back whole and unchanged.
    ASSERT_EQ(set_options(core, "filename=" + log + " header=false"), 0);
    std::string big(100000, 'q');
    vkc_logg(core, "<%s>\n", big.c_str());
    vkc_delete_logg(core);
    EXPECT_EQ(slurp(log), "<" + big + ">\n");
}

TEST_F(LoggTest, RemoveOptions)
{
    std::string log = path("r.log");
    std::ofstream(log) << "old content\n";
    // remove deletes the existing file before it is opened, so the old content is gone.
    // removeonsuccess deletes the new file when the logging state is deleted.
    ASSERT_EQ(set_options(core, "remove filename=" + log + " removeonsuccess"), 0);
    vkc_logg(core, "new\n");
    std::string text = slurp(log);
    EXPECT_EQ(text.find("old content"), std::string::npos);
    vkc_delete_logg(core);
    EXPECT_FALSE(exists(log));

    /* an exception that reached the host keeps the log */
    ASSERT_EQ(set_options(core, "filename=" + log + " removeonsuccess"), 0);
    // vkc_disable_logg_remonsucc cancels the pending removal, so the file survives the deletion
    // below.
    vkc_disable_logg_remonsucc(core);
    vkc_delete_logg(core);
    EXPECT_TRUE(exists(log));
}

/* Both removals take only a regular file: remove leaves a link or a FIFO
 * of the log's name (whose open is then refused), and removeonsuccess only
 * takes the file the log wrote, not one put under its name since. */
TEST_F(LoggTest, RemovalsTakeOnlyTheLogsOwnFile)
{
    std::string target = path("target.log"), link = path("link.log"), fifo = path("fifo.log");
    zt::spit(target, "kept\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string &name : {link, fifo}) {
        SCOPED_TRACE(name);
        // Both the link and the FIFO are refused with 1012 and left in place, and the file the
        // link points to keeps its content.
        EXPECT_EQ(set_options(core, "remove filename=" + name), 1012) << vkc_get_errmsg(core);
        EXPECT_TRUE(exists(name));
    }
    EXPECT_EQ(slurp(target), "kept\n");

    std::string log = path("replaced.log");
    ASSERT_EQ(set_options(core, "filename=" + log + " removeonsuccess"), 0);
    vkc_logg(core, "written\n");
    zt::spit(path("other.log"), "someone else's\n");
    // The rename puts a different file under the log's name, and removeonsuccess then leaves that
    // file untouched.
    ASSERT_EQ(rename(path("other.log").c_str(), log.c_str()), 0);
    vkc_delete_logg(core);
    EXPECT_EQ(slurp(log), "someone else's\n");
}

TEST_F(LoggTest, EnvironmentLoggingList)
{
    std::string log = path("env.log");
    // The variable is read on the first API entry, which here sets api to 2 and opens the file.
    setenv("ZORVLOGGING", ("filename=" + log + " classes={api=2}").c_str(), 1);
    api_entry(core, "ZORV_new", "()\n");
    unsetenv("ZORVLOGGING");
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_API), 2);
    /* one message waits in the stream until the next one is written */
    vkc_logg(core, "%s", "");
    EXPECT_NE(slurp(log).find("] ZORV_new()\n"), std::string::npos) << slurp(log);

    /* read once per context only */
    setenv("ZORVLOGGING", "disable", 1);
    api_entry(core, "ZORV_delete", "()\n");
    unsetenv("ZORVLOGGING");
    // The api level stays 2 because the variable is not read again for this core.
    EXPECT_EQ(vkc_logg_getlevel(core, VKC_LC_API), 2);

    /* a bad list is error 1495 with the variable and the message */
    vkc_core *c2 = zt::new_core();
    ASSERT_NE(c2, nullptr);
    setenv("ZORVLOGGING", "classes={bogus=1}", 1);
    int e = error_of(c2, [&] { api_entry(c2, "ZORV_new", "()\n"); });
    unsetenv("ZORVLOGGING");
    EXPECT_EQ(e, 1495);
    EXPECT_NE(strstr(vkc_get_errmsg(c2), "'ZORVLOGGING'"), nullptr) << vkc_get_errmsg(c2);
    EXPECT_NE(strstr(vkc_get_errmsg(c2), "bogus"), nullptr) << vkc_get_errmsg(c2);
    // Cleaned up the same way as the fixture's core, since TearDown knows nothing of c2.
    vkc_tmlist_cleanup(c2);
    vkc_delete_core(c2);
}

TEST_F(LoggTest, OutOfMemoryNotice)
{
    std::string log = path("oom.log");
    ASSERT_EQ(set_options(core, "filename=" + log + " header=false"), 0);
    // After this error the log gets the out-of-memory notice and drops messages until
    // vkc_init_errnum resets the error number, as the checks below show.
    int e = error_of(core, [&] { vkc_error(core, 1000, "f", "12", NULL, NULL); });
    ASSERT_EQ(e, 1000);
    vkc_logg(core, "dropped\n");
    vkc_init_errnum(core);
    vkc_logg(core, "kept\n");
    vkc_delete_logg(core);
    std::string text = slurp(log);
    EXPECT_NE(text.find("\tLogging disabled because of out-of-memory situation\n"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("kept\n"), std::string::npos);
}

}  // namespace
