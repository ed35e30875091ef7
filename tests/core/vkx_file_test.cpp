/* Tests of the file objects (memory, mapped and disk files, the read cache
 * of input files, open-failure numbers, write and seek rules), the text-file
 * reader, paths, temporary files and virtual files.  Fixtures are made in a
 * fresh directory; a counting allocator checks that nothing leaks. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <regex>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"

namespace {

using zt::raised;
using zt::slurp;
using zt::spit;

// Message handler given to the core; it ignores whatever it receives.
void quiet_handler(void *, const char *) {}

class FileTest : public ::testing::Test {
protected:
    zt::LiveCount cnt;
    vkc_core *core = NULL;
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/vkxfileXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // mkdtemp creates the directory with mode 0700. Widening it lets the unprivileged child in
        // the permission test reach the file inside.
        chmod(dir.c_str(), 0755);
        core = zt::new_core(&cnt, quiet_handler);
        ASSERT_NE(core, nullptr);
        // File names pass as UTF-8, so the test paths reach the system unchanged.
        core->filenamehandling = VKC_FNH_UNICODE;
    }
    void TearDown() override
    {
        vkc_delete_core(core);
        EXPECT_EQ(cnt.live, 0) << "blocks leaked";
        // The path is quoted for the shell; mkdtemp's names contain no quote.
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    /* Logging of the given classes into a file of the test directory. */
    std::string enable_log(const char *classes)
    {
        std::string log = path("test.log");
        // Braces enclose each option value, so a path or class list containing spaces stays one
        // value.
        std::string opts = "filename={" + log + "} classes={" + classes + "}";
        EXPECT_EQ(raised(core, [&] { vkc_set_logg_options(core, opts.c_str()); }), 0)
            << vkc_get_errmsg(core);
        return log;
    }
    std::string read_log(const std::string &log)
    {
        // Logging is switched off first, so the library stops writing to the file before the test
        // reads it.
        vkc_set_logg_options(core, "disable");
        return slurp(log);
    }
};

/* ---- open failures ---- */

TEST_F(FileTest, OpenFailuresGiveTheirNumbers)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    // 300 characters in one name component exceed the name length the system accepts, which yields
    // 1033 when reading and 1034 when writing.
    std::string longname = dir + "/" + std::string(300, 'n');
    struct Case {
        std::string name;
        int flags;
        int num;
        // num is the expected error number and fragment a part its message must contain.
        const char *fragment;
    } cases[] = {
        {path("sub"), VKC_FILE_READ, 1028, "for reading (is a directory)"},
        {path("fifo"), VKC_FILE_READ, 1016, "(no such regular file)"},
        {path("missing"), VKC_FILE_READ, 1016, "(no such regular file)"},
        {longname, VKC_FILE_READ, 1033, "(file name too long)"},
        {path("nodir/x"), VKC_FILE_WRITE, 1018, "for writing (no such directory)"},
        {path("fifo"), VKC_FILE_WRITE, 1019, "for writing (device (e.g. URL) not supported)"},
        {path("fifo"), VKC_FILE_UPDATE, 1019, "for writing (device (e.g. URL) not supported)"},
        {path("sub"), VKC_FILE_WRITE, 1030, "for writing (is a directory)"},
        {longname, VKC_FILE_WRITE, 1034, "(file name too long)"},
        {path("sub"), VKC_FILE_READ | VKC_FILE_MAP, 1028, "(is a directory)"},
    };
    std::string log = enable_log("filesearch=3 warning=1");
    /* A reader that never blocks, so that no open of the FIFO can hang. */
    int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    for (const Case &c : cases) {
        vkc_file *f = vkc_fopen(core, c.name.c_str(), "PDF ", NULL, 0, c.flags);
        EXPECT_EQ(f, nullptr) << c.name;
        vkc_fclose(f);
        EXPECT_EQ(vkc_get_errnum(core), c.num) << c.name;
        EXPECT_NE(strstr(vkc_get_errmsg(core), c.fragment), nullptr) << vkc_get_errmsg(core);
        // 24 is the length of "Couldn't open PDF file '"; the "PDF " kind passed to vkc_fopen
        // appears in the message.
        EXPECT_EQ(strncmp(vkc_get_errmsg(core), "Couldn't open PDF file '", 24), 0);
    }
    close(reader);
    std::string text = read_log(log);
    // The filesearch class logged the attempted opens.
    EXPECT_NE(text.find("open file \""), std::string::npos);
}

TEST_F(FileTest, TooManyOpenFilesInChild)
{
    spit(path("a.pdf"), "data");
    std::string name = path("a.pdf");
    // Flushes stdio before fork, so buffered output is not written twice, once by each process.
    fflush(NULL);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit rl = {32, 32};
        // With a limit of 32 descriptors, dup fills every free one, so the opens below have no
        // descriptor left.
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
        while (dup(0) >= 0)
            ;
        vkc_file *f = vkc_fopen(core, name.c_str(), "PDF ", NULL, 0, VKC_FILE_READ);
        // Each exit code names the step that failed; both the direct open and the search open must
        // report 1024.
        if (f != NULL || vkc_get_errnum(core) != 1024) _exit(11);
        f = vkc_fsearch_fopen(core, name.c_str(), NULL, "PDF ", 0);
        if (f != NULL || vkc_get_errnum(core) != 1024) _exit(12);
        // _exit leaves the child without running the parent's exit handlers or test teardown.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileTest, PermissionDeniedAsUnprivilegedUser)
{
    spit(path("secret.pdf"), "x");
    chmod(path("secret.pdf").c_str(), 0);
    // Only an unprivileged user is refused by mode 0; root would open the file, so root takes the
    // child path below.
    if (geteuid() != 0) {
        vkc_file *f = vkc_fopen(core, path("secret.pdf").c_str(), "PDF ", NULL, 0, 0);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(vkc_get_errnum(core), 1020);
        return;
    }
    /* Running as root: drop to "nobody" in a child, where possible. */
    std::string name = path("secret.pdf");
    fflush(NULL);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Exit 77 marks a failed switch and becomes a skip.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
        vkc_file *f = vkc_fopen(core, name.c_str(), "PDF ", NULL, 0, 0);
        if (f != NULL || vkc_get_errnum(core) != 1020) _exit(1);
        f = vkc_fopen(core, name.c_str(), "PDF ", NULL, 0, VKC_FILE_WRITE);
        // Writing over the mode-0 file is refused with 1022, apart from the reading case's 1020.
        if (f != NULL || vkc_get_errnum(core) != 1022) _exit(2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileTest, WriteToDevFullRaises)
{
    vkc_file *f = vkc_fopen(core, "/dev/full", "PDF ", NULL, 0, VKC_FILE_WRITE);
    if (f == NULL) GTEST_SKIP() << "/dev/full not available";
    // 3 << 20 is 3145728 bytes, too much to stay buffered, so the failure surfaces in vkc_fwrite
    // itself.
    std::vector<char> data(3 << 20, 'x');
    int num = raised(core, [&] { vkc_fwrite(data.data(), 1, data.size(), f); });
    EXPECT_EQ(num, 1057);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "/dev/full"), nullptr);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "system error code 28"), nullptr);
    /* The close on the error path adds nothing to the first error. */
    vkc_fclose_discard(f);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "system error code 28"), nullptr);

    /* A small write stays buffered; the close fails with its loss. */
    f = vkc_fopen(core, "/dev/full", "PDF ", NULL, 0, VKC_FILE_WRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(raised(core, [&] { vkc_fwrite("abc", 1, 3, f); }), 0);
    // The three buffered bytes are only written at the close, which therefore raises 1057.
    EXPECT_EQ(raised(core, [&] { vkc_fclose(f); }), 1057);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "Error writing data to file '/dev/full' (system error code 28"),
              nullptr)
        << vkc_get_errmsg(core);
}

/* What stdio still holds is written at the close: in a child whose files
 * cannot grow past 100 bytes, 200 buffered bytes fail there, and each way
 * of closing a written file raises 1057 naming it and the system's cause
 * (file too large).  vkc_fclose_written also removes the file it wrote;
 * the close of an error path raises nothing, and what was written within
 * the limit closes as before. */
TEST_F(FileTest, ClosingAWrittenFileRaisesWhatItCouldNotWrite)
{
    std::string big(200, 'x'), small(50, 'y');
    std::string name = path("closed.bin");
    std::string answer = zt::with_file_limit(100, [&] {
        // Each note records a step's name and raised number, plus the message when nonzero. The
        // child returns the whole record as one string to compare.
        std::string a;
        auto note = [&](const char *what, int num) {
            a += std::string(what) + "=" + std::to_string(num);
            if (num != 0) a += std::string(" ") + vkc_get_errmsg(core);
            a += "\n";
        };
        vkc_file *f = vkc_fopen(core, name.c_str(), "", NULL, 0, VKC_FILE_WRITE);
        if (f == NULL) return std::string("open failed");
        note("fwrite", raised(core, [&] { vkc_fwrite(big.data(), 1, big.size(), f); }));
        note("fclose", raised(core, [&] { vkc_fclose(f); }));
        note("write_file", raised(core, [&] { vkc_write_file(core, name.c_str(), "", big.data(), big.size(), VKC_FILE_WRITE); }));
        FILE *fp = vkc_fopen_logg(core, name.c_str(), "wb");
        if (fp == NULL) return std::string("open failed");
        fwrite(big.data(), 1, big.size(), fp);
        note("fclose_written", raised(core, [&] { vkc_fclose_written(core, fp, name.c_str()); }));
        // vkc_fclose_written must have removed the file it could not complete.
        a += access(name.c_str(), F_OK) == 0 ? "left\n" : "removed\n";
        f = vkc_fopen(core, name.c_str(), "", NULL, 0, VKC_FILE_WRITE);
        if (f == NULL) return std::string("open failed");
        vkc_fwrite(big.data(), 1, big.size(), f);
        // The number is reset first, so any number read after the discard comes from the discard
        // alone.
        vkc_init_errnum(core);
        vkc_fclose_discard(f);
        note("discard", vkc_get_errnum(core));
        fp = vkc_fopen_logg(core, name.c_str(), "wb");
        if (fp == NULL) return std::string("open failed");
        fwrite(small.data(), 1, small.size(), fp);
        // 50 bytes fit within the 100-byte limit, so this close succeeds and the file keeps them.
        note("within", raised(core, [&] { vkc_fclose_written(core, fp, name.c_str()); }));
        return a;
    });
    std::string cause = "Error writing data to file '" + name + "' (system error code " + std::to_string(EFBIG) +
                        ": " + strerror(EFBIG) + ")";
    EXPECT_EQ(answer, "fwrite=0\nfclose=1057 " + cause + "\nwrite_file=1057 " + cause + "\nfclose_written=1057 " +
                          cause + "\nremoved\ndiscard=0\nwithin=0\n");
    // The last write left the 50 'y' bytes.
    EXPECT_EQ(slurp(name), small);
}

TEST_F(FileTest, WriteToReadModeRaises1952)
{
    const char data[] = "abc";
    // A memory file over the caller's three bytes, opened for reading only.
    vkc_file *f = vkc_fopen(core, NULL, "", data, 3, VKC_FILE_READ);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(raised(core, [&] { vkc_fwrite("x", 1, 1, f); }), 1952);
    vkc_fclose(f);
}

/* ---- memory files ---- */

TEST_F(FileTest, WriteBufferGrowsByDoublingSteps)
{
    std::vector<char> data(3000, 'q');
    vkc_file *f = vkc_fopen(core, NULL, "", data.data(), 100, VKC_FILE_WRITE);
    ASSERT_NE(f, nullptr);
    // A write file over caller data starts positioned after the 100 given bytes.
    EXPECT_EQ(vkc_ftell(f), 100);
    ASSERT_EQ(vkc_fseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(vkc_fwrite(data.data(), 1, 3000, f), 3000u);
    EXPECT_EQ(f->limit - f->data, 3172);
    // The size is 3000, not 3100: the write from position 0 replaced the first 100 bytes rather
    // than adding to them.
    EXPECT_EQ(vkc_file_size(f), 3000);
    EXPECT_EQ(f->step, 4096u);
    vkc_fclose(f);

    /* A zero-sized write buffer is refused by the allocator. */
    int num = raised(core, [&] { vkc_fclose(vkc_fopen(core, NULL, "", data.data(), 0, 1)); });
    EXPECT_EQ(num, 1910);
}

TEST_F(FileTest, SeekRules)
{
    char src[20] = "0123456789";
    vkc_file *w = vkc_fopen(core, NULL, "", src, 10, VKC_FILE_WRITE);
    ASSERT_NE(w, nullptr);
    // Seeking 10 past the end of a write file grows it to 20 bytes, and the gap reads as zeros.
    EXPECT_EQ(vkc_fseek(w, 10, SEEK_END), 0);
    EXPECT_EQ(vkc_file_size(w), 20);
    for (int i = 10; i < 20; i++) EXPECT_EQ(w->data[i], 0);
    EXPECT_EQ(vkc_fseek(w, -3, SEEK_END), 0);
    EXPECT_EQ(vkc_ftell(w), 17);
    // From 17, -18 would land at -1, so the seek is refused and the position stays at 17.
    EXPECT_EQ(vkc_fseek(w, -18, SEEK_CUR), -1);
    EXPECT_EQ(vkc_ftell(w), 17);
    vkc_fclose(w);

    vkc_file *r = vkc_fopen(core, NULL, "", src, 10, VKC_FILE_READ);
    ASSERT_NE(r, nullptr);
    // A read file cannot be extended, so a seek past its end is refused.
    EXPECT_EQ(vkc_fseek(r, 10, SEEK_END), -1);
    EXPECT_EQ(vkc_fseek(r, -3, SEEK_END), 0);
    EXPECT_EQ(vkc_fgetc(r), '7');
    EXPECT_EQ(vkc_fseek(r, -1, SEEK_SET), -1);
    // INT64_MAX added to the current position would overflow, so the seek is refused.
    EXPECT_EQ(vkc_fseek(r, INT64_MAX, SEEK_CUR), -1);
    vkc_fclose(r);
}

TEST_F(FileTest, UpdateOverCallerMemoryNeverReallocates)
{
    char block[16] = "abcdefgh";
    // block[8] is the terminating 0 of the initializer, and block[9] a guard beyond the 8-byte
    // file.
    block[9] = 'Z';
    vkc_file *f = vkc_fopen(core, NULL, "", block, 8, VKC_FILE_UPDATE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(vkc_fseek(f, 2, SEEK_SET), 0);
    EXPECT_EQ(vkc_fwrite("XY", 1, 2, f), 2u);
    EXPECT_EQ(std::string(block, 8), "abXYefgh");
    // Over caller memory the file cannot grow, so a seek past its end is refused.
    EXPECT_EQ(vkc_fseek(f, 4, SEEK_END), -1);
    ASSERT_EQ(vkc_fseek(f, 7, SEEK_SET), 0);
    // Two bytes from position 7 would need 9 bytes, so the write raises 1057.
    EXPECT_EQ(raised(core, [&] { vkc_fwrite("12", 1, 2, f); }), 1057);
    // The data pointer is still the caller's block. block[8] and block[9] are unchanged: nothing
    // was written past the 8-byte file.
    EXPECT_EQ((unsigned char *)f->data, (unsigned char *)block);
    EXPECT_EQ(block[8], 0);
    EXPECT_EQ(block[9], 'Z');
    vkc_fclose(f);
}

TEST_F(FileTest, ReadCountsWholeItems)
{
    const char data[] = "abcdefghij";
    vkc_file *f = vkc_fopen(core, NULL, "", data, 10, VKC_FILE_READ);
    char buf[16];
    // Only whole items count: 4-byte items from 10 bytes give 2. The position stops at 8, so the
    // two bytes left are not consumed.
    EXPECT_EQ(vkc_fread(buf, 4, 3, f), 2u);
    EXPECT_EQ(vkc_ftell(f), 8);
    EXPECT_EQ(vkc_fread(buf, 4, 1, f), 0u);
    // SIZE_MAX times 2 overflows, so the read returns 0 items.
    EXPECT_EQ(vkc_fread(buf, SIZE_MAX, 2, f), 0u);
    // The end flag comes with a short read, and the error flag stays clear.
    EXPECT_EQ(vkc_fread(buf, 1, 5, f), 2u);
    EXPECT_TRUE(vkc_feof(f));
    EXPECT_EQ(vkc_ferror(f), 0);
    vkc_fclose(f);
}

TEST_F(FileTest, MmioLimitFromGlobalOptions)
{
    // The option takes an integer from 0 to 268435456; the value counts megabytes, as the check
    // below shows.
    static const vkc_optdef defs[] = {
        {"mmiolimit", VKC_OT_INTEGER, 0, 1, 1, 0.0, 268435456.0, NULL},
        {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
    };
    vkc_resopt *list = vkc_parse_optionlist(core, "mmiolimit=3", defs, 1);
    vkc_set_mmio_opts(core, list);
    // 3 becomes 3 * 1048576 bytes.
    EXPECT_EQ(core->mmiolimit, 3 * 1048576);
    list = vkc_parse_optionlist(core, "", defs, 1);
    vkc_set_mmio_opts(core, list);
    // An empty list leaves the previous limit in place.
    EXPECT_EQ(core->mmiolimit, 3 * 1048576);
    // Cleans up the core's temporary list before the fixture counts live blocks.
    vkc_tmlist_cleanup(core);
}

/* ---- mapping, streams and whole content ---- */

TEST_F(FileTest, InputIsMappedAndTinyLimitFallsBackToReading)
{
    std::string content(5000, 'm');
    content[4999] = 'E';
    spit(path("in.pdf"), content);
    std::string name = path("in.pdf");
    std::string log = enable_log("filesearch=3 warning=1");

    vkc_file *f = vkc_fopen(core, name.c_str(), "PDF ", NULL, 0, VKC_FILE_READ | VKC_FILE_MAP);
    ASSERT_NE(f, nullptr);
    // Below the mapping limit the file is mapped: it has no stdio stream and is not virtual.
    EXPECT_TRUE(f->flags & VKC_FILE_ISMAPPED);
    EXPECT_EQ(vkc_get_fileptr(f), nullptr);
    EXPECT_FALSE(vkc_file_isvirtual(f));
    EXPECT_EQ(vkc_file_size(f), 5000);
    size_t len = 0;
    const unsigned char *all = vkc_freadall(f, &len);
    EXPECT_EQ(len, 5000u);
    EXPECT_EQ(all[4999], 'E');
    vkc_fclose(f);

    // The 5000-byte file now exceeds the 1000-byte limit, so the open falls back to stdio reading.
    core->mmiolimit = 1000;
    f = vkc_fopen(core, name.c_str(), "PDF ", NULL, 0, VKC_FILE_READ | VKC_FILE_MAP);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->flags & VKC_FILE_ISMAPPED);
    EXPECT_NE(vkc_get_fileptr(f), nullptr);
    unsigned char *copy = vkc_freadall_copy(f, &len);
    EXPECT_EQ(len, 5000u);
    // The copy has a 0 after its 5000 bytes.
    EXPECT_EQ(copy[5000], 0);
    vkc_free(core, copy);
    // vkc_freadall on an unmapped file reads all of it into memory. The file then has no stream
    // and counts as virtual.
    all = vkc_freadall(f, &len);
    EXPECT_EQ(len, 5000u);
    EXPECT_EQ(vkc_get_fileptr(f), nullptr);
    EXPECT_TRUE(vkc_file_isvirtual(f));
    EXPECT_EQ(all[0], 'm');
    vkc_fclose(f);

    // The limit is raised to 2 GiB so that size is no longer what stops the mapping of the empty
    // file.
    core->mmiolimit = (int64_t)2 << 30;
    spit(path("empty.pdf"), "");
    f = vkc_fopen(core, path("empty.pdf").c_str(), "PDF ", NULL, 0, VKC_FILE_READ | VKC_FILE_MAP);
    ASSERT_NE(f, nullptr);
    // Mapping zero bytes fails in mmap, so the empty file keeps a stdio stream; the log records
    // the failed mapping.
    EXPECT_NE(vkc_get_fileptr(f), nullptr);
    vkc_fclose(f);

    std::string text = read_log(log);
    // The log has one line for each of the three outcomes: mapped, over the limit and mapping
    // failed.
    EXPECT_NE(text.find("successfully into memory"), std::string::npos);
    EXPECT_NE(text.find("file size 5000, mmio limit 1000"), std::string::npos);
    EXPECT_NE(text.find("Memory mapping failed (system call 'mmap'"), std::string::npos);
}

/* ---- read cache of input files ---- */

/* Reads and seeks of every kind give the bytes of the file: small reads in
 * one block and across blocks, jumps back and forth (more blocks than the
 * cache holds), requests large enough to bypass the cache, reads at and
 * beyond the end. */
TEST_F(FileTest, CachedInputReadsWhatTheFileHolds)
{
    std::string content(200000, 0);
    // Each byte depends on its offset through a period that is not a power of two, so a read from
    // a wrong offset or block shows as different bytes.
    for (size_t i = 0; i < content.size(); i++) content[i] = (char)((i * 7 + i / 251) & 0xFF);
    std::string name = path("cached.pdf");
    spit(name, content);

    struct Step {
        int64_t offset;
        int whence;
        size_t length;
    };
    const int64_t size = (int64_t)content.size();
    const Step steps[] = {
        {0, SEEK_SET, 10},          {5, SEEK_CUR, 512},        {16380, SEEK_SET, 10},
        {100000, SEEK_SET, 700},    {-50000, SEEK_CUR, 3000},  {1000, SEEK_SET, 1},
        {180000, SEEK_SET, 512},    {20000, SEEK_SET, 512},    {40000, SEEK_SET, 512},
        {60000, SEEK_SET, 512},     {80000, SEEK_SET, 512},    {120000, SEEK_SET, 512},
        {140000, SEEK_SET, 512},    {160000, SEEK_SET, 512},   {10, SEEK_SET, 512},
        {12345, SEEK_SET, 40000},   {0, SEEK_CUR, 16384},      {-100, SEEK_END, 512},
        {size - 16384, SEEK_SET, 16384},
    };
    vkc_file *f = vkc_fopen(core, name.c_str(), "PDF ", NULL, 0,
                            VKC_FILE_READ | VKC_FILE_BINARY | VKC_FILE_CACHED);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->cache, nullptr);
    EXPECT_FALSE(f->flags & VKC_FILE_ISMAPPED);
    EXPECT_EQ(vkc_file_size(f), size);
    std::vector<char> buf(40000);
    int64_t pos = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "seek " << s.offset << "/" << s.whence << " read " << s.length);
        ASSERT_EQ(vkc_fseek(f, s.offset, s.whence), 0);
        // The expected position is computed apart from the library, from the previous position or
        // the size depending on whence.
        pos = (s.whence == SEEK_SET ? 0 : s.whence == SEEK_CUR ? pos : size) + s.offset;
        ASSERT_EQ(vkc_ftell(f), pos);
        // Reads are clipped at the end of the file, so the expected count is the smaller of the
        // request and the bytes left.
        size_t want = std::min<int64_t>((int64_t)s.length, size - pos);
        ASSERT_EQ(vkc_fread(buf.data(), 1, s.length, f), want);
        EXPECT_EQ(std::string(buf.data(), want), content.substr((size_t)pos, want));
        pos += (int64_t)want;
        EXPECT_EQ(vkc_ftell(f), pos);
        // The end flag must be set exactly when a read came back short.
        EXPECT_EQ(vkc_feof(f) != 0, want < s.length);
    }
    EXPECT_EQ(vkc_ferror(f), 0);

    /* Beyond the end: nothing, and the end flag until the next seek. */
    ASSERT_EQ(vkc_fseek(f, 10, SEEK_END), 0);
    EXPECT_EQ(vkc_fread(buf.data(), 1, 100, f), 0u);
    EXPECT_EQ(vkc_fread(buf.data(), 1, 20000, f), 0u);
    EXPECT_EQ(vkc_fgetc(f), -1);
    EXPECT_NE(vkc_feof(f), 0);
    ASSERT_EQ(vkc_fseek(f, -1, SEEK_SET), -1);
    ASSERT_EQ(vkc_fseek(f, 3, SEEK_SET), 0);
    // A successful seek clears the end flag.
    EXPECT_EQ(vkc_feof(f), 0);
    // Three 4-byte items from offset 3 are bytes 3 to 14, so the next byte is 15.
    EXPECT_EQ(vkc_fread(buf.data(), 4, 3, f), 3u);
    EXPECT_EQ(std::string(buf.data(), 12), content.substr(3, 12));
    EXPECT_EQ(vkc_fgetc(f), (unsigned char)content[15]);

    /* Who takes the stream goes on where the cache stood. */
    FILE *fp = vkc_get_fileptr(f);
    ASSERT_NE(fp, nullptr);
    // Taking the stream gives up the cache. The stream's position must then be where the cache
    // stood, at byte 16.
    EXPECT_EQ(f->cache, nullptr);
    EXPECT_EQ(fgetc(fp), (unsigned char)content[16]);
    vkc_fclose(f);

    /* Whole content of a cached file; a device keeps plain stdio. */
    f = vkc_fopen(core, name.c_str(), "PDF ", NULL, 0, VKC_FILE_READ | VKC_FILE_CACHED);
    ASSERT_NE(f, nullptr);
    vkc_fseek(f, 1000, SEEK_SET);
    EXPECT_EQ(vkc_fgetc(f), (unsigned char)content[1000]);
    size_t len = 0;
    const unsigned char *all = vkc_freadall(f, &len);
    ASSERT_EQ(len, content.size());
    EXPECT_EQ(memcmp(all, content.data(), len), 0);
    // After vkc_freadall the content is held in memory and the file counts as virtual, as for an
    // unmapped file.
    EXPECT_TRUE(vkc_file_isvirtual(f));
    vkc_fclose(f);
    f = vkc_fopen(core, "/dev/null", "PDF ", NULL, 0, VKC_FILE_READ | VKC_FILE_CACHED);
    ASSERT_NE(f, nullptr);
    // /dev/null is not a regular file, so no cache is made.
    EXPECT_EQ(f->cache, nullptr);
    EXPECT_EQ(vkc_fgetc(f), -1);
    vkc_fclose(f);
}

/* Text lines through the cache: the reader's one-byte pushback after a CR
 * works on the cache's position. */
TEST_F(FileTest, CachedInputServesTextLines)
{
    std::string name = path("lines.txt");
    spit(name, "one\r\ntwo\rthree\nfour");
    vkc_file *f = vkc_fopen(core, name.c_str(), "", NULL, 0, VKC_FILE_READ | VKC_FILE_CACHED);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->cache, nullptr);
    char line[16];
    std::vector<std::string> got;
    while (vkc_fgetline(line, sizeof line, f) != NULL) got.push_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four"}));
    vkc_fclose(f);
}

TEST_F(FileTest, DiskWriteReadAndRemove)
{
    std::string name = path("out.bin");
    const char data[] = "hello file";
    EXPECT_EQ(vkc_write_file(core, name.c_str(), "PDF ", data, 10, VKC_FILE_WRITE), 10u);
    EXPECT_EQ(slurp(name), "hello file");
    EXPECT_EQ(vkc_get_filesize(core, name.c_str(), "PDF "), 10);
    // 2 stands for a regular file, 3 for a directory and 1 for a missing path.
    EXPECT_EQ(vkc_path_stat(core, name.c_str()), 2);
    EXPECT_EQ(vkc_path_stat(core, dir.c_str()), 3);
    EXPECT_EQ(vkc_path_stat(core, path("none").c_str()), 1);
    char date[VKC_PDFDATE_SIZE];
    EXPECT_EQ(vkc_get_moddate(core, name.c_str(), date), 1);
    EXPECT_EQ(strncmp(date, "D:20", 4), 0);
    // A missing file gives 0 and sets 1096.
    EXPECT_EQ(vkc_get_moddate(core, path("none").c_str(), date), 0);
    EXPECT_EQ(vkc_get_errnum(core), 1096);

    // Append mode writes after the existing ten bytes.
    vkc_file *f = vkc_fopen(core, name.c_str(), "", NULL, 0, VKC_FILE_APPEND);
    ASSERT_NE(f, nullptr);
    vkc_fwrite("!", 1, 1, f);
    vkc_fclose(f);
    EXPECT_EQ(slurp(name), "hello file!");
    vkc_remove_file(core, name.c_str(), -1, NULL);
    EXPECT_EQ(vkc_path_stat(core, name.c_str()), 1);

    EXPECT_EQ(vkc_mkdir(core, path("newdir").c_str()), 1);
    // A second mkdir of the same path returns 0 and sets 1067.
    EXPECT_EQ(vkc_mkdir(core, path("newdir").c_str()), 0);
    EXPECT_EQ(vkc_get_errnum(core), 1067);
}

/* A job that fails after opening its output gives it up with
 * vkc_fclose_remove: only a regular file it created or emptied goes, only
 * while the name still is that file, and nothing it wrote stays under any
 * name.  The device row needs root. */
TEST_F(FileTest, GivingUpAnOutputRemovesOnlyWhatTheJobWrote)
{
    struct Case {
        const char *label;
        zt::OutputKind kind;
        bool replaced; /* another file takes the name after the open */
    } cases[] = {
        {"created", zt::OUT_NEW, false},  {"emptied", zt::OUT_REGULAR, false},
        {"link", zt::OUT_LINK, false},    {"replaced", zt::OUT_NEW, true},
        {"fifo", zt::OUT_FIFO, false},    {"device", zt::OUT_DEVICE, false},
    };
    bool device_skipped = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = path(std::string("out-") + c.label);
        std::string other = path(std::string("other-") + c.label);
        // Prepares the name as the case requires: -1 is a system error, and 0 means it could not
        // be made without root.
        int made = zt::make_output_name(c.kind, name, other);
        ASSERT_NE(made, -1) << strerror(errno);
        if (made == 0) {
            device_skipped = true;
            continue;
        }
        /* A reader that never blocks: the open below cannot hang. */
        int reader = c.kind == zt::OUT_FIFO ? open(name.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        // "wb+" creates or empties the file, and for the link case it empties the link's target.
        FILE *fp = fopen(name.c_str(), "wb+");
        ASSERT_NE(fp, nullptr) << strerror(errno);
        ASSERT_GE(fputs("%PDF-1.7\npartial", fp), 0);
        if (c.replaced) {
            spit(other, "someone else's file");
            // After the open the name points at another file, which the close must leave alone.
            ASSERT_EQ(rename(other.c_str(), name.c_str()), 0);
        }
        // The close reports 0 in each case, whether or not the name was removed.
        EXPECT_EQ(vkc_fclose_remove(core, fp, name.c_str()), 0);
        if (reader >= 0) close(reader);

        struct stat st;
        bool there = lstat(name.c_str(), &st) == 0;
        if (c.replaced) {
            EXPECT_EQ(slurp(name), "someone else's file");
        } else if (c.kind == zt::OUT_NEW || c.kind == zt::OUT_REGULAR) {
            EXPECT_FALSE(there);
        } else if (c.kind == zt::OUT_LINK) {
            // The link itself stays; its target was emptied by the open and keeps none of the
            // partial text.
            EXPECT_TRUE(there && S_ISLNK(st.st_mode));
            EXPECT_EQ(slurp(other), "") << "the link's target keeps no partial PDF";
        } else {
            // A FIFO or device node is never removed.
            EXPECT_TRUE(there && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)));
        }
    }
    if (device_skipped) GTEST_SKIP() << "device row skipped: mknod needs root";
}

/* ---- text files ---- */

struct TextCase {
    const char *label;
    std::string content;
    // Flags passed to vkc_read_textfile; lines are the expected results in order.
    int flags;
    std::vector<std::string> lines;
};

TEST_F(FileTest, TextFileReader)
{
    std::string longline(1500, 'L');
    // No line end, so the text is split every 1023 characters: nine pieces of 1023 and one of
    // 10000 - 9207 = 793.
    std::string huge(10000, 'h'); /* no line end: ten splits */
    std::vector<std::string> hugelines;
    for (int i = 0; i < 9; i++) hugelines.push_back(std::string(1023, 'h'));
    hugelines.push_back(std::string(10000 - 9 * 1023, 'h'));
    // Long lines split at 1023 characters, so 1500 gives 1023 + 477. "\%" is a literal percent
    // sign. Two backslashes give one backslash, and the following % then starts a comment. Three
    // backslashes give one backslash and continue the line, keeping the next line's leading
    // blanks. A comment or an empty line ends a continuation. Lines holding only comments give no
    // lines. Hash comments replace percent comments under their flag.
    const TextCase cases[] = {
        {"split", longline + "\nnext\n", 0,
         {std::string(1023, 'L'), std::string(477, 'L'), "next"}},
        {"split without line ends", huge, 0, hugelines},
        {"exact 1023 then LF", std::string(1023, 'x') + "\ny\n", 0,
         {std::string(1023, 'x'), "y"}},
        {"escaped percent", "a\\%b\n", 0, {"a%b"}},
        {"even run cuts", "a\\\\%b\n", 0, {"a\\"}},
        {"comment", "  key = value % note\n% whole line\n", 0, {"key = value "}},
        {"three backslashes continue", "abc\\\\\\\ndef\n", 0, {"abc\\def"}},
        {"continuation with newline", "abc\\\\\\\ndef\n", VKC_TEXT_KEEP_NEWLINE, {"abc\\\ndef"}},
        {"continuation keeps leading blanks", "a\\\n   b\n", 0, {"a   b"}},
        {"comment ends continuation", "a\\\n% c\nb\n", 0, {"a", "b"}},
        {"empty line ends continuation", "a\\\n\nb\n", 0, {"a", "b"}},
        {"only comments", "% one\n   % two\n\n", 0, {}},
        {"CR LF", "one\r\ntwo\r\n", 0, {"one", "two"}},
        {"lone CR", "one\rtwo", 0, {"one", "two"}},
        {"hash comments", "x # y\n% z\n", VKC_TEXT_HASH_COMMENT, {"x ", "% z"}},
        {"backslash escapes", "a\\tb\\x41\\101\n", VKC_TEXT_SUBST_BACKSLASH, {"a\tbAA"}},
    };
    for (const TextCase &c : cases) {
        // Flags 0 open a read memory file over the case's text.
        vkc_file *f = vkc_fopen(core, NULL, "", c.content.data(), c.content.size(), 0);
        ASSERT_NE(f, nullptr);
        char **lines = NULL;
        int n = -1;
        int num = raised(core, [&] { n = vkc_read_textfile(core, f, c.flags, &lines); });
        ASSERT_EQ(num, 0) << c.label << ": " << vkc_get_errmsg(core);
        ASSERT_EQ(n, (int)c.lines.size()) << c.label;
        for (int i = 0; i < n; i++) EXPECT_EQ(lines[i], c.lines[i]) << c.label << " line " << i;
        // With no lines the list is NULL; otherwise it ends with a NULL entry.
        if (n == 0) EXPECT_EQ(lines, nullptr) << c.label;
        else EXPECT_EQ(lines[n], nullptr);
        vkc_cleanup_stringlist(core, lines);
        vkc_fclose(f);
    }
}

TEST_F(FileTest, TextFileFromDiskWithByteOrderMark)
{
    std::string name = path("t.upr");
    // 2100 characters split into 1023, 1023 and 2100 - 2046 = 54.
    spit(name, "\xEF\xBB\xBFone\r\n" + std::string(2100, 'z') + "\r\nthree");
    vkc_file *f = vkc_fopen(core, name.c_str(), "UPR ", NULL, 0, 0);
    ASSERT_NE(f, nullptr);
    char **lines = NULL;
    int n = vkc_read_textfile(core, f, 0, &lines);
    // The byte order mark is dropped from the first line and marks the file as UTF-8.
    EXPECT_TRUE(vkc_file_isutf8(f));
    ASSERT_EQ(n, 5);
    EXPECT_STREQ(lines[0], "one");
    EXPECT_EQ(strlen(lines[1]), 1023u);
    EXPECT_EQ(strlen(lines[2]), 1023u);
    EXPECT_EQ(strlen(lines[3]), 54u);
    EXPECT_STREQ(lines[4], "three");
    vkc_cleanup_stringlist(core, lines);
    vkc_fclose(f);
}

TEST_F(FileTest, BadEscapeRaisesAndFreesEverything)
{
    std::string content = "ok\nbad \\q here\n";
    vkc_file *f = vkc_fopen(core, NULL, "", content.data(), content.size(), 0);
    char **lines = NULL;
    // "\q" is no known escape, so reading raises 1574. The fixture's leak check then shows the
    // line already read was freed.
    EXPECT_EQ(raised(core, [&] { vkc_read_textfile(core, f, VKC_TEXT_SUBST_BACKSLASH, &lines); }),
              1574);
    vkc_fclose(f);
}

TEST_F(FileTest, GetLineKeepsLineEnds)
{
    std::string content = "ab\r\ncd\ref";
    vkc_file *f = vkc_fopen(core, NULL, "", content.data(), content.size(), 0);
    char buf[3];
    // A 3-byte buffer holds two characters and the 0. CR LF and the lone CR are consumed between
    // the calls, so each call returns the next line.
    ASSERT_NE(vkc_fgetline(buf, 3, f), nullptr);
    EXPECT_STREQ(buf, "ab");
    ASSERT_NE(vkc_fgetline(buf, 3, f), nullptr);
    EXPECT_STREQ(buf, "cd");
    ASSERT_NE(vkc_fgetline(buf, 3, f), nullptr);
    EXPECT_STREQ(buf, "ef");
    EXPECT_EQ(vkc_fgetline(buf, 3, f), nullptr);
    vkc_fclose(f);
}

/* ---- paths and file names ---- */

TEST_F(FileTest, PathJoinAndStrip)
{
    char buf[VKC_FILENAME_MAX + 1];
    EXPECT_STREQ(vkc_file_fullname(core, "/a", "b.pdf", buf), "/a/b.pdf");
    EXPECT_STREQ(vkc_file_fullname(core, "", "b.pdf", buf), "b.pdf");
    EXPECT_STREQ(vkc_file_fullname(core, NULL, "b.pdf", buf), "b.pdf");
    std::string d1000(1000, 'd'), n30(30, 'n');
    // 1000 + "/" + 30 = 1031 characters exceed the limit, so the join raises 1068.
    EXPECT_EQ(raised(core, [&] { vkc_file_fullname(core, d1000.c_str(), n30.c_str(), buf); }),
              1068);
    std::string d993(993, 'd');
    // 993 + 1 + 30 = 1024 characters fit, so 1024 is the longest joined name.
    EXPECT_EQ(raised(core, [&] { vkc_file_fullname(core, d993.c_str(), n30.c_str(), buf); }), 0);
    EXPECT_EQ(strlen(buf), 1024u);

    char *c = vkc_file_concat(core, "dir", "name", ".ext");
    EXPECT_STREQ(c, "dir/name.ext");
    vkc_free(core, c);

    char s1[] = "logs.d/trace";
    // The name is cut at the first dot even when that dot is in the directory part: "logs.d/trace"
    // gives "logs".
    EXPECT_STREQ(vkc_file_strip_ext(s1), "logs");
    // Both "/" and "\" count as separators.
    EXPECT_STREQ(vkc_file_strip_dirs("a/b\\c.pdf"), "c.pdf");
    char s2[] = "a/b\\c.pdf";
    EXPECT_STREQ(vkc_file_strip_name(s2), "a/b");
    char s3[] = "plain";
    // A name without a directory part gives "".
    EXPECT_STREQ(vkc_file_strip_name(s3), "");
    char s4[] = "a\\b\\c";
    EXPECT_STREQ(vkc_get_unix_pathname(s4), "a/b/c");
    char out[32];
    // The byte order mark before the name is kept in front of the stripped result.
    EXPECT_STREQ(vkc_file_strip_utf8dirs("\xEF\xBB\xBF" "dir/f\xC3\xA4.pdf", out),
                 "\xEF\xBB\xBF" "f\xC3\xA4.pdf");
}

TEST_F(FileTest, ApiFileNameArgument)
{
    std::string n32768(32768, 'a'), n1025(1025, 'b');
    // 32768 bytes raise 1117, and 1025 bytes raise 1069.
    EXPECT_EQ(raised(core, [&] { vkc_convert_filename_param(core, n32768.c_str(), 0, 0); }), 1117);
    EXPECT_EQ(raised(core, [&] { vkc_convert_filename_param(core, n1025.c_str(), 0, 0); }), 1069);
    char *r = NULL;
    // A name holding only a byte order mark becomes "".
    EXPECT_EQ(raised(core, [&] { r = vkc_convert_filename_param(core, "\xEF\xBB\xBF", 0, 0); }), 0);
    EXPECT_STREQ(r, "");
    EXPECT_EQ(raised(core, [&] { r = vkc_convert_filename_param(core, "f\xC3\xA4.pdf", 0, 0); }),
              0);
    EXPECT_STREQ(r, "f\xC3\xA4.pdf");
    // A NULL name raises 1100, and the message names the parameter given as "infile".
    EXPECT_EQ(raised(core, [&] { vkc_convert_filename(core, NULL, 0, "infile", 0); }), 1100);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "infile"), nullptr);
    vkc_tmlist_cleanup(core);
}

TEST_F(FileTest, FileNameHandlingSettings)
{
    EXPECT_EQ(raised(core, [&] { vkc_set_filename_handling(core, "unicode"); }), 0);
    EXPECT_EQ(core->filenamehandling, VKC_FNH_UNICODE);
    /* Not a keyword (case-sensitive): looked up as an encoding name. */
    EXPECT_EQ(raised(core, [&] { vkc_set_filename_handling(core, "no-such-encoding"); }), 1047);

    /* Under "unicode" a non-ASCII name reaches the system as UTF-8. */
    core->filenamehandling = VKC_FNH_UNICODE;
    std::string name = path("f\xC3\xA4.bin");
    EXPECT_EQ(vkc_write_file(core, name.c_str(), "", "x", 1, VKC_FILE_WRITE), 1u);
    struct stat st;
    // stat with the same UTF-8 bytes finds the file.
    EXPECT_EQ(stat(name.c_str(), &st), 0);
}

/* ---- temporary files ---- */

TEST_F(FileTest, TemporaryFilesAreExclusiveAndPrivate)
{
    char *name1 = NULL, *name2 = NULL;
    FILE *f1 = vkc_tempfile(core, &name1, "seed", 0, dir.c_str());
    // Without a seed the call still returns a name of the same form.
    FILE *f2 = vkc_tempfile(core, &name2, NULL, 0, dir.c_str());
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    // The directory is escaped so its characters match literally. The name must be 14 capital
    // letters followed by ".TMP".
    std::regex form(std::regex_replace(dir, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&")
                    + "/[A-Z]{14}\\.TMP");
    EXPECT_TRUE(std::regex_match(name1, form)) << name1;
    EXPECT_STRNE(name1, name2);
    struct stat st;
    ASSERT_EQ(stat(name1, &st), 0);
    // Only the owner may read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fputs("abc", f1);
    rewind(f1);
    char buf[4] = {0};
    // The file is open for update: the three bytes written read back after rewind.
    EXPECT_EQ(fread(buf, 1, 3, f1), 3u);
    fclose(f1);
    fclose(f2);
    vkc_free(core, name1);
    vkc_free(core, name2);

    /* TMPDIR when no directory is given. */
    std::string old = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", dir.c_str(), 1);
    FILE *f3 = vkc_tempfile(core, &name1, NULL, 0, NULL);
    // TMPDIR is restored right after the call that reads it.
    if (old.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", old.c_str(), 1);
    ASSERT_NE(f3, nullptr);
    EXPECT_EQ(strncmp(name1, dir.c_str(), dir.size()), 0);
    fclose(f3);
    vkc_free(core, name1);

    /* A directory that does not exist. */
    FILE *f4 = vkc_tempfile(core, &name1, NULL, 0, path("nodir").c_str());
    EXPECT_EQ(f4, nullptr);
    // On failure no name is returned, and 1018 is set.
    EXPECT_EQ(name1, nullptr);
    EXPECT_EQ(vkc_get_errnum(core), 1018);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "Couldn't open PDFTMP file"), nullptr);
    vkc_tmlist_cleanup(core);
}

/* A random method that repeats a sequence, so that names repeat. */
unsigned g_randseq = 0;
// Fills the buffer with consecutive values from g_randseq and then increments it. Resetting
// g_randseq to 0 therefore repeats the same bytes. The return value 1 reports success to OpenSSL.
int seq_bytes(unsigned char *buf, int num)
{
    for (int i = 0; i < num; i++) buf[i] = (unsigned char)(g_randseq + i);
    g_randseq++;
    return 1;
}
// Reports the generator as ready.
int seq_status(void) { return 1; }

TEST_F(FileTest, ExistingTemporaryNameForcesRetry)
{
    std::string d = dir;
    fflush(NULL);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        /* Only this child's generator is replaced. */
        static RAND_METHOD m;
        memset(&m, 0, sizeof m);
        m.bytes = seq_bytes;
        m.status = seq_status;
        // The replaced generator exists only in the child, so later tests in the parent keep the
        // normal one.
        if (RAND_set_rand_method(&m) != 1) _exit(20);
        for (int tries = 0; tries < 5; tries++) {
            /* A fresh directory per try: names of an earlier try that
             * crossed a second boundary must not collide here. */
            std::string sub = d + "/try" + std::to_string(tries);
            if (mkdir(sub.c_str(), 0700) != 0) _exit(25);
            char *n1 = NULL, *n2 = NULL;
            time_t t0 = time(NULL);
            g_randseq = 0;
            FILE *a = vkc_tempfile(core, &n1, NULL, 0, sub.c_str());
            g_randseq = 0;
            // With the same bytes in the same second, b's first name equals a's, so the call must
            // try again with the next value.
            FILE *b = vkc_tempfile(core, &n2, NULL, 0, sub.c_str());
            // A second boundary between the calls gives different names anyway, so that try proves
            // nothing.
            if (time(NULL) != t0) continue; /* the clock moved: names differ anyway */
            if (a == NULL || b == NULL) _exit(21);
            if (strcmp(n1, n2) == 0) _exit(22);
            // g_randseq is 2 only when the second call drew twice after its reset.
            if (g_randseq != 2) _exit(23); /* second call needed two attempts */
            _exit(0);
        }
        _exit(24);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

/* ---- virtual files ---- */

TEST_F(FileTest, VirtualFileLifecycle)
{
    char block[] = "virtual data";
    EXPECT_EQ(raised(core, [&] { vkc__create_wfx(core, "v.pdf", block, 12, "copy"); }), 0);
    // The name is taken, so creating it again raises 1060; NULL data raises 1260.
    EXPECT_EQ(raised(core, [&] { vkc__create_wfx(core, "v.pdf", block, 3, ""); }), 1060);
    EXPECT_EQ(raised(core, [&] { vkc__create_wfx(core, "n.pdf", NULL, 3, ""); }), 1260);
    // Keywords are accepted in either case: "SIZE" here, "size" below.
    EXPECT_EQ(vkc__info_wfx(core, "v.pdf", "SIZE"), 12);
    block[0] = 'X';
    const unsigned char *data = (const unsigned char *)vkc_get_wfx_data(core, "v.pdf");
    // The copy made at creation does not see the later change to block, and ends with a 0 after
    // its 12 bytes.
    EXPECT_EQ(data[0], 'v');
    EXPECT_EQ(data[12], 0);
    EXPECT_EQ(vkc__info_wfx(core, "v.pdf", "iscopy"), 1);
    EXPECT_EQ(vkc__info_wfx(core, "v.pdf", "deldata"), 0);
    // A missing name gives -1 for size and lock count, and 0 for exists.
    EXPECT_EQ(vkc__info_wfx(core, "x.pdf", "size"), -1);
    EXPECT_EQ(vkc__info_wfx(core, "x.pdf", "lockcount"), -1);
    EXPECT_EQ(vkc__info_wfx(core, "x.pdf", "exists"), 0);
    EXPECT_EQ(vkc__info_wfx(core, "v.pdf", "exists"), 1);
    EXPECT_EQ(vkc__info_wfx(core, NULL, "filecount"), 1);
    // An empty keyword raises 1100 and an unknown one 1110, as does an empty name with 1100.
    EXPECT_EQ(raised(core, [&] { vkc__info_wfx(core, "v.pdf", ""); }), 1100);
    EXPECT_EQ(raised(core, [&] { vkc__info_wfx(core, "v.pdf", "colour"); }), 1110);
    EXPECT_EQ(raised(core, [&] { vkc__info_wfx(core, "", "size"); }), 1100);

    /* An open reader locks the file; deletion waits for the close. */
    vkc_file *f = vkc_fsearch_fopen(core, "v.pdf", NULL, "PDF ", 0);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(vkc_file_isvirtual(f));
    EXPECT_EQ(vkc__info_wfx(core, "v.pdf", "lockcount"), 1);
    // While a reader holds it, deletion returns -1 and the file stays.
    EXPECT_EQ(vkc__delete_wfx(core, "v.pdf"), -1);
    char buf[8];
    EXPECT_EQ(vkc_fread(buf, 1, 7, f), 7u);
    EXPECT_EQ(std::string(buf, 7), "virtual");
    vkc_fclose(f);
    EXPECT_EQ(vkc__info_wfx(core, "v.pdf", "lockcount"), 0);
    // With no lock left, deletion returns 1; a second deletion returns 1 as well.
    EXPECT_EQ(vkc__delete_wfx(core, "v.pdf"), 1);
    EXPECT_EQ(vkc__delete_wfx(core, "v.pdf"), 1);
    EXPECT_EQ(vkc__info_wfx(core, NULL, "filecount"), 0);

    /* Unlocking more often than locking keeps the count at 0. */
    vkc__create_wfx(core, "w", block, 3, "copy=false");
    // An unlock at lock count 0 leaves the count at 0.
    vkc_unlock_wfx(core, "w");
    EXPECT_EQ(vkc__info_wfx(core, "w", "lockcount"), 0);
    EXPECT_EQ(vkc__info_wfx(core, "w", "iscopy"), 0);
    // Without a copy the virtual file holds the caller's block itself.
    EXPECT_EQ(vkc_get_wfx_data(core, "w"), (const void *)block);
    vkc_lock_wfx(core, "w");
    // Locking a name that does not exist raises nothing.
    vkc_lock_wfx(core, "nothing");
    EXPECT_EQ(vkc__delete_wfx(core, "w"), -1);
    // Removes the whole file system while "w" is still locked.
    vkc_delete_filesystem(core); /* regardless of locks */
    EXPECT_EQ(core->wfx, nullptr);
}

TEST_F(FileTest, VirtualFileOptions)
{
    /* deletedata without copy hands the block over to the library. */
    char *owned = (char *)vkc_malloc(core, 4, "test");
    memcpy(owned, "abc", 4);
    vkc__create_wfx(core, "d", owned, 3, "deletedata ident={my id} isebcdic");
    EXPECT_EQ(vkc__info_wfx(core, "d", "deldata"), 1);
    EXPECT_STREQ(vkc_get_wfx_ident(core, "d"), "my id");
    // The ident maps to its file name and back; an unknown ident gives NULL.
    EXPECT_STREQ(vkc_find_wfx_ident(core, "my id"), "d");
    EXPECT_EQ(vkc_find_wfx_ident(core, "other"), nullptr);
    EXPECT_EQ(vkc__delete_wfx(core, "d"), 1);

    const char data[] = "xyz";
    struct {
        const char *binding;
        int copy;
    } cases[] = {{NULL, 0}, {"C++", 0}, {"Java", 1}};
    for (auto &c : cases) {
        // The previous binding string is freed first, so each case starts from its own binding.
        vkc_free(core, core->binding);
        core->binding = NULL;
        if (c.binding) {
            core->binding = (char *)vkc_malloc(core, strlen(c.binding) + 1, "test");
            strcpy(core->binding, c.binding);
        }
        vkc__create_wfx(core, "b", data, 3, NULL);
        EXPECT_EQ(vkc__info_wfx(core, "b", "iscopy"), c.copy) << (c.binding ? c.binding : "none");
        vkc__delete_wfx(core, "b");
    }
    vkc_tmlist_cleanup(core);
}

TEST_F(FileTest, CloneAndCacheManager)
{
    const char data[] = "abc";
    vkc__create_wfx(core, "one", data, 3, "copy");
    vkc__create_wfx(core, "two", data, 3, "copy");
    zt::LiveCount c2;
    vkc_core *other = zt::new_core(&c2, quiet_handler);
    ASSERT_NE(other, nullptr);
    vkc_clone_filesystem(other, core);
    EXPECT_EQ(vkc__info_wfx(other, NULL, "filecount"), 2);
    // The clone shares the source's data: it is no copy, and both cores return the same pointer.
    EXPECT_EQ(vkc__info_wfx(other, "two", "iscopy"), 0);
    EXPECT_EQ(vkc_get_wfx_data(other, "two"), vkc_get_wfx_data(core, "two"));
    // The other core is deleted with its own count, which must reach 0 while the first core still
    // owns the data.
    vkc_delete_core(other);
    EXPECT_EQ(c2.live, 0);

    vkc_wfx_cachemgr *mgr = vkc_wfx_cachemgr_new(core, "scope");
    vkc_wfx_cachemgr_add(core, mgr, "one");
    // Adding "one" twice stays harmless when the manager is released.
    vkc_wfx_cachemgr_add(core, mgr, "one");
    vkc_lock_wfx(core, "two");
    vkc_wfx_cachemgr_add(core, mgr, "two");
    // Releasing the manager deletes its files unless they are locked.
    vkc_wfx_cachemgr_release(core, mgr);
    EXPECT_EQ(vkc__info_wfx(core, "one", "exists"), 0);
    EXPECT_EQ(vkc__info_wfx(core, "two", "exists"), 1); /* locked: stays */
    // The manager itself is freed apart from its release.
    vkc_wfx_cachemgr_delete(core, mgr);
}

} // namespace
