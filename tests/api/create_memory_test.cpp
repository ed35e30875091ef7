/* Tests of the memory a document copy needs: a generated file of about
 * 256 MB, made of uncompressed images, is copied by the example host in a
 * child process, plain and with AES-256 encryption, and the child's peak
 * resident memory must stay far below the size of the file: the input is
 * read through bounded buffers, stream data passes in pieces and the output
 * goes to its file as it is made.  Skipped under the sanitizers, whose
 * shadow memory would dwarf the bound. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define CREATE_MEMORY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CREATE_MEMORY_SANITIZED 1
#endif
#endif

namespace {

/* Loose enough never to flake (the library with its shared libraries needs
 * about 15 MB), tight enough to catch a file held whole. */
const long kPeakLimitKB = 64L * 1024;
const int kPages = 256;

/* Runs the program with its arguments, standard output discarded; the exit
 * code (-1 when it did not exit) and the child's peak resident set in KB. */
int run_measured(const std::vector<std::string> &args, long *maxrss_kb)
{
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) dup2(fd, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return -1;
    *maxrss_kb = ru.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PeakMemory : public ::testing::Test {
protected:
    std::string dir;
    void TearDown() override
    {
        if (dir.rfind("/tmp/zorv_memory_", 0) == 0 && system(("rm -rf " + zt::quote(dir)).c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir;
    }
};

TEST_F(PeakMemory, LargeFileCopiesInBoundedMemory)
{
#ifdef CREATE_MEMORY_SANITIZED
    GTEST_SKIP() << "peak memory is not measured under the sanitizers";
#else
    std::string host = std::string(ZORV_BINARY_DIR) + "/zorv_copy";
    std::string script = std::string(ZORV_SOURCE_DIR) + "/scripts/make-bigimage.py";
    if (access(host.c_str(), X_OK) != 0) GTEST_SKIP() << "no example host at " << host;
    if (!zt::have_tool("python3")) GTEST_SKIP() << "the test file is made by python3";

    dir = zt::make_tmpdir("/tmp/zorv_memory_");
    ASSERT_EQ(dir.rfind("/tmp/zorv_memory_", 0), 0u);
    std::string in = dir + "/big.pdf";
    ASSERT_EQ(zt::run_rc("python3 " + zt::quote(script) + " " + zt::quote(in) + " --pages " +
                         std::to_string(kPages)),
              0);
    struct stat st;
    ASSERT_EQ(stat(in.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 256L << 20) << "the bound means nothing for a small file";

    struct Case {
        const char *label;
        const char *options;
        const char *password;
    };
    const Case cases[] = {
        {"plain copy", "", ""},
        {"AES-256", "masterpassword=owner encryption=algo11", "owner"},
    };
    bool qpdf = zt::have_tool("qpdf");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string out = dir + "/out.pdf";
        long peak = 0;
        ASSERT_EQ(run_measured({host, in, out, c.options}, &peak), 0);
        EXPECT_LT(peak, kPeakLimitKB) << "peak resident memory " << peak << " KB";
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_GT(st.st_size, 256L << 20);
        if (qpdf) {
            std::string pages;
            std::string pw = *c.password ? std::string(" --password=") + c.password : "";
            EXPECT_EQ(zt::run_rc("qpdf --show-npages" + pw + " " + zt::quote(out), &pages), 0);
            EXPECT_EQ(atoi(pages.c_str()), kPages);
        }
        unlink(out.c_str());
    }
#endif
}

}  // namespace
