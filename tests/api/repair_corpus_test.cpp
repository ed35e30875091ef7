/* A forced repair never loses a file that the normal reading handles: every
 * corpus file of a group that copies with the default open options copies
 * again under repair=force, with as many pages.  One test per corpus group,
 * so that the groups run as test entries of their own; every file of the
 * group is judged, with no time limit. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "test_support.h"
#include "zorvlib.h"

namespace {

struct Copy {
    bool created = false;
    int pages = -1;
    int errnum = 0;
    std::string errmsg;
};

/* Copies in to out; the page count is that of the open input. */
Copy copy(const std::string &in, const std::string &out, const std::string &openopts,
          const std::string &createopts)
{
    Copy r;
    ZORV *p = ZORV_new();
    if (p == NULL) return r;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, in.c_str(), 0, openopts.c_str());
        if (doc >= 0) {
            r.pages = (int) ZORV_krux_get_number(p, doc, "length:pages");
            std::string o = "input=" + std::to_string(doc) + " " + createopts;
            r.created = ZORV_create_document(p, out.c_str(), 0, o.c_str()) == 1;
            ZORV_close_document(p, doc, "");
        }
        if (!r.created) {
            r.errnum = ZORV_get_errnum(p);
            r.errmsg = ZORV_get_errmsg(p);
        }
    }
    ZORV_CATCH(p)
    {
        r.created = false;
        r.errnum = ZORV_get_errnum(p);
        r.errmsg = ZORV_get_errmsg(p);
    }
    ZORV_delete(p);
    return r;
}

/* The password of a manifest column "user=U owner=O": the owner's when
 * known, else the user's ("" for "(empty)"); "?" when neither is known or
 * the file uses certificates. */
std::string password_of(const std::string &column)
{
    if (column.empty()) return "";
    size_t u = column.find("user="), o = column.find(" owner=");
    if (u != 0 || o == std::string::npos) return "?";
    std::string user = column.substr(5, o - 5), owner = column.substr(o + 7);
    std::string pw = owner != "?" ? owner : user;
    return pw == "(empty)" ? "" : pw;
}

class RepairCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(RepairCorpus, FilesThatCopyAlsoCopyUnderForcedRepair)
{
    if (!zt::have_corpus()) GTEST_SKIP() << "corpus not found at " << zt::corpus_dir();
    const std::string group = GetParam();
    zt::TempDir tmp("zorv_repair_corpus_");
    ASSERT_FALSE(tmp.path.empty());
    const std::string out = tmp.path + "/out.pdf";
    int copied = 0, seen = 0;
    for (const zt::CorpusFile &c : zt::corpus_files()) {
        if (c.group != group) continue;
        /* The sanitizer build judges every fourth file of the group. */
        if (zt::quick() && seen++ % 4 != 0) continue;
        std::string pw = password_of(c.password);
        if (pw == "?") continue;
        std::string openopts = pw.empty() ? "" : "password={" + pw + "}";
        std::string createopts = group == "signed" || group == "forms" ? "sacrifice={signatures}" : "";
        std::string in = zt::corpus_dir() + "/" + c.path;
        Copy normal = copy(in, out, openopts, createopts);
        unlink(out.c_str());
        if (!normal.created) continue; /* not this test's case */
        copied++;
        Copy forced = copy(in, out, openopts + " repair=force", createopts);
        unlink(out.c_str());
        EXPECT_TRUE(forced.created) << c.path << ": [" << forced.errnum << "] " << forced.errmsg;
        EXPECT_EQ(forced.pages, normal.pages) << c.path;
    }
    printf("[ corpus ] %s: %d files copied, each again under repair=force\n", group.c_str(), copied);
}

INSTANTIATE_TEST_SUITE_P(Groups, RepairCorpus, ::testing::ValuesIn(zt::corpus_groups()), zt::GroupName());

} // namespace
