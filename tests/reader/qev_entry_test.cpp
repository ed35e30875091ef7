/* Tests of the reader's entry points: opening a file and host callbacks,
 * the object id of a page (4100 for a page that is not there), the version
 * and the file name; a failed open leaves no source behind. */
#include <unistd.h>

#include "reader/qev_fixture.h"
#include "test_support.h"

namespace {

std::string one_page_pdf()
{
    zt::Pdf p("1.4");
    p.basic();
    p.finish_table();
    return p.data;
}

}  // namespace

TEST_F(QevTest, EntryPointsOfAnOpenFile)
{
    std::string dir = zt::make_tmpdir("/tmp/zorv_qev_entry_");
    std::string path = dir + "/a.pdf";
    zt::spit(path, one_page_pdf());
    vkc_file *f = NULL;
    ASSERT_EQ(QT_ERRNUM(core, f = vkc_fopen(core, path.c_str(), "PDF ", NULL, 0,
                                            VKC_FILE_READ | VKC_FILE_BINARY)),
              0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(QEV_open(q, f, NULL, NULL, QEV_REPAIR_AUTO), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(QEV_open_page(q, 1), 3);
    for (int n : {0, 2, -5}) {
        EXPECT_EQ(QEV_open_page(q, n), -1) << n;
        EXPECT_EQ(vkc_get_errnum(core), 4100) << n;
    }
    EXPECT_EQ(QEV_get_fullversion(q), 140);
    EXPECT_EQ(std::string(QEV_get_filename(q)), path);
    qev_src_delete(q);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST_F(QevTest, EntryPointsOverHostCallbacks)
{
    std::string data = one_page_pdf();
    MemoryHost m = {&data, 0, 0};
    ASSERT_EQ(QEV_open_callback(q, &m, (long long) data.size(), MemoryHost::rd, MemoryHost::sk, NULL, NULL,
                                QEV_REPAIR_NONE),
              1)
        << vkc_get_errmsg(core);
    EXPECT_EQ(QEV_open_page(q, 1), 3);
    EXPECT_EQ(QEV_get_fullversion(q), 140);
}

TEST_F(QevTest, FailedOpenLeavesNoSource)
{
    std::string junk = "no PDF at all";
    vkc_file *f = NULL;
    ASSERT_EQ(QT_ERRNUM(core, f = vkc_fopen(core, "junk.pdf", "PDF ", junk.data(), junk.size(),
                                            VKC_FILE_READ | VKC_FILE_BINARY)),
              0);
    EXPECT_EQ(QEV_open(q, f, NULL, NULL, QEV_REPAIR_NONE), -1);
    EXPECT_NE(vkc_get_errnum(core), 0);
    EXPECT_EQ(q->src, nullptr);
}
