/* Tests of the resource configuration (UPR files, adding, replacing and
 * clearing entries, default directories) and of the file search order
 * (virtual file, disk, SearchPath newest first).  Each test works in a fresh
 * directory with its own HOME and no resource file from the environment. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Discards every message, so errors that the tests provoke on purpose print nothing.
void quiet_handler(void *, const char *) {}

/* Sets or unsets an environment variable for the life of the object. */
struct EnvGuard {
    // old holds the previous value of the variable, and had records whether it existed, so the
    // destructor can restore either state.
    std::string name, old;
    bool had;
    // A NULL value unsets the variable instead of setting it.
    EnvGuard(const char *n, const char *value) : name(n)
    {
        const char *v = getenv(n);
        had = v != NULL;
        if (had) old = v;
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    ~EnvGuard()
    {
        if (had) setenv(name.c_str(), old.c_str(), 1);
        else unsetenv(name.c_str());
    }
};

// Each test gets a fresh temporary directory as its working directory, HOME set to dir/home, and
// ZORVRESOURCEFILE unset. Its core is created only after all three, because the core's default
// search path and resource file depend on them.
class ResourceTest : public ::testing::Test {
protected:
    // Counts the core's live blocks; TearDown expects 0 after deleting the core.
    zt::LiveCount cnt;
    vkc_core *core = NULL;
    std::string dir;
    EnvGuard *home = NULL, *resfile = NULL;
    // Working directory at start, restored before the temporary directory is removed.
    char cwd[4096];

    void SetUp() override
    {
        char tmpl[] = "/tmp/vkxresXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // mkdtemp creates the directory as 0700. It is widened to 0755 so the unprivileged child
        // in the permission test can enter it.
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/home").c_str(), 0755);
        home = new EnvGuard("HOME", (dir + "/home").c_str());
        // Unset so that a resource file named in the user's environment cannot add entries.
        resfile = new EnvGuard("ZORVRESOURCEFILE", NULL);
        /* The default resource file zorv.upr is searched relative to the
         * working directory: work where there is none. */
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // Created last, after HOME and the working directory are in place.
        core = new_core(&cnt);
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override
    {
        // Deleted before the count is checked, so every block the core freed is counted.
        vkc_delete_core(core);
        EXPECT_EQ(cnt.live, 0) << "blocks leaked";
        // Leaves the directory before rm -rf removes it.
        EXPECT_EQ(chdir(cwd), 0);
        delete home;
        delete resfile;
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }
    // Version 5.5 appears in the default search path entries that DefaultDirectories expects.
    vkc_core *new_core(zt::LiveCount *c, const char *version = "5.5")
    {
        vkc_core *cr = zt::new_core(c, quiet_handler, version);
        if (cr == NULL) return NULL;
        cr->filenamehandling = VKC_FNH_UNICODE;
        return cr;
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    // Reads numbered entries from 1 until NULL or an empty string. CMap entries come back as "name
    // = value" text, for example "cm0 = /f7".
    std::vector<std::string> entries(vkc_core *cr, int category)
    {
        std::vector<std::string> r;
        for (int n = 1;; n++) {
            const char *e = vkc_find_resource_nr(cr, category, n);
            if (e == NULL || *e == '\0') break;
            r.push_back(e);
        }
        return r;
    }
    std::string read_search(const char *name, std::string *found = NULL)
    {
        // One byte beyond the maximum name length for the terminator.
        char full[VKC_FILENAME_MAX + 1];
        vkc_file *f = vkc_fsearch_fopen(core, name, full, "CMap ", 0);
        if (f == NULL) return "<none>";
        size_t len = 0;
        const unsigned char *d = vkc_freadall(f, &len);
        std::string s((const char *)d, len);
        vkc_fclose(f);
        if (found) *found = full;
        return s;
    }
};

TEST_F(ResourceTest, UprFileSectionsAndEntries)
{
    std::string upr = path("test.upr");
    // Sections end with a "." line. The entry before the first "." is not taken, and spaces around
    // the name and value plus the % comment are trimmed. The section name "cmap" is accepted for
    // VKC_RES_CMAP, and SearchPath lines carry a bare directory with no '='.
    spit(upr, "PS-Resources-1.0\nEncoding\nignored=/before/dot\n"
              ".\nEncoding\nmyenc=/opt/enc/myenc.enc\n  spaced = /x/y.enc  % comment\n"
              ".\nBogusCategory\nfirst=1\nsecond=2\n"
              ".\ncmap\nUniJIS-UTF16-H=/cmaps/UniJIS\n"
              ".\nSearchPath\n" + dir + "/sp\n");
    std::string log = path("r.log");
    // Warnings and the resource class go to a log file, so the bad-category warnings can be read
    // back.
    std::string opts = "filename={" + log + "} classes={warning=1 resource=1}";
    vkc_set_logg_options(core, opts.c_str());
    ASSERT_EQ(raised(core, [&] { vkc_read_resourcefile(core, upr.c_str()); }), 0)
        << vkc_get_errmsg(core);
    EXPECT_STREQ(vkc_find_resource(core, VKC_RES_ENCODING, "myenc"), "/opt/enc/myenc.enc");
    EXPECT_STREQ(vkc_find_resource(core, VKC_RES_ENCODING, "spaced"), "/x/y.enc");
    EXPECT_EQ(vkc_find_resource(core, VKC_RES_ENCODING, "ignored"), nullptr);
    EXPECT_STREQ(vkc_find_resource(core, VKC_RES_CMAP, "UniJIS-UTF16-H"), "/cmaps/UniJIS");
    // Reverse lookup, from value back to name.
    EXPECT_STREQ(vkc_find_resource_name(core, VKC_RES_CMAP, "/cmaps/UniJIS"), "UniJIS-UTF16-H");
    EXPECT_STREQ(vkc_get_resourcefile(core), upr.c_str());
    std::vector<std::string> sp = entries(core, VKC_RES_SEARCHPATH);
    ASSERT_FALSE(sp.empty());
    // The directory from the UPR file comes after the default entries, so it is the last.
    EXPECT_EQ(sp.back(), dir + "/sp");
    // Logging is turned off before the log file is read.
    vkc_set_logg_options(core, "disable");
    std::string text = slurp(log);
    size_t first = text.find("Bad resource category 'BogusCategory'");
    ASSERT_NE(first, std::string::npos);
    // The warning must appear at least twice, matching the two entries of the unknown section.
    EXPECT_NE(text.find("Bad resource category 'BogusCategory'", first + 1), std::string::npos);
    vkc_tmlist_cleanup(core);
}

TEST_F(ResourceTest, AddReplaceClearAndErrors)
{
    // In the one-argument form, text with two '=' or none, or with a blank name, raises 1218. In
    // the two-argument form, a blank name or value raises 1219.
    EXPECT_EQ(raised(core, [&] { vkc_add_resource(core, VKC_RES_ENCODING, "a=b=c", ""); }), 1218);
    EXPECT_EQ(raised(core, [&] { vkc_add_resource(core, VKC_RES_ENCODING, "novalue", ""); }),
              1218);
    EXPECT_EQ(raised(core, [&] { vkc_add_resource(core, VKC_RES_ENCODING, " =x", ""); }), 1218);
    EXPECT_EQ(raised(core, [&] { vkc_add_resource(core, VKC_RES_CMAP, "  ", "val"); }), 1219);
    EXPECT_EQ(raised(core, [&] { vkc_add_resource(core, VKC_RES_CMAP, "name", "  "); }), 1219);

    // Names go in descending order, cm7=/f0 through cm0=/f7, so cm3 maps to /f4. The listing still
    // starts with cm0.
    for (int i = 0; i < 8; i++) {
        std::string e = "cm" + std::to_string(7 - i) + "=/f" + std::to_string(i);
        vkc_add_resource(core, VKC_RES_CMAP, e.c_str(), "");
    }
    EXPECT_STREQ(vkc_find_resource(core, VKC_RES_CMAP, "cm3"), "/f4"); /* bisection */
    EXPECT_EQ(vkc_find_resource(core, VKC_RES_CMAP, "cm9"), nullptr);
    // Adding an existing name replaces its value; the count stays at 8.
    vkc_add_resource(core, VKC_RES_CMAP, "cm3", "/replaced");
    EXPECT_STREQ(vkc_find_resource(core, VKC_RES_CMAP, "cm3"), "/replaced");
    EXPECT_EQ(entries(core, VKC_RES_CMAP).size(), 8u);
    EXPECT_EQ(entries(core, VKC_RES_CMAP)[0], "cm0 = /f7");
    // An empty name and value clear the whole category.
    vkc_add_resource(core, VKC_RES_CMAP, "", "");
    EXPECT_EQ(vkc_find_resource(core, VKC_RES_CMAP, "cm3"), nullptr);
    EXPECT_TRUE(entries(core, VKC_RES_CMAP).empty());

    // An alias of a name to itself is not stored, and no error is raised.
    vkc_add_resource(core, VKC_RES_FONTNAMEALIAS, "Arial=Arial", "");
    EXPECT_EQ(vkc_find_resource(core, VKC_RES_FONTNAMEALIAS, "Arial"), nullptr);
    vkc_add_resource(core, VKC_RES_FONTNAMEALIAS, "Arial=Helvetica", "");
    EXPECT_STREQ(vkc_find_resource(core, VKC_RES_FONTNAMEALIAS, "Arial"), "Helvetica");
    // HostFont and GlyphMapping take the whole trimmed text as the name, '=' included, with an
    // empty value.
    vkc_add_resource(core, VKC_RES_HOSTFONT, "Some Font = value", "");
    EXPECT_STREQ(vkc_find_resource(core, VKC_RES_HOSTFONT, "Some Font = value"), "");
    vkc_add_resource(core, VKC_RES_GLYPHMAPPING, " whole text ", "");
    EXPECT_STREQ(vkc_find_resource(core, VKC_RES_GLYPHMAPPING, "whole text"), "");

    EXPECT_EQ(vkc_get_rescategory("cmap"), VKC_RES_CMAP);
    EXPECT_EQ(vkc_get_rescategory("nonsense"), VKC_NO_KEYCODE);
    vkc_tmlist_cleanup(core);
}

TEST_F(ResourceTest, DefaultDirectories)
{
    // Default search path for HOME set and version 5.5.
    std::vector<std::string> sp = entries(core, VKC_RES_SEARCHPATH);
    std::string h = dir + "/home";
    std::vector<std::string> want = {
        h + "/Dravik", h + "/Dravik/ZORV", h + "/Dravik/ZORV/5.5",
        h + "/Dravik/ZORV/5.5/resource/cmap", h + "/Dravik/ZORV/5.5/resource/codepage",
        h + "/Dravik/ZORV/5.5/resource/font", h + "/Dravik/ZORV/5.5/resource/icc",
    };
    // When /usr/local is accessible, seven entries under it come first. Seven entries under HOME
    // always follow.
    size_t nlocal = access("/usr/local", X_OK) == 0 ? 7 : 0;
    ASSERT_EQ(sp.size(), nlocal + 7);
    if (nlocal) {
        EXPECT_EQ(sp[0], "/usr/local/Dravik");
    }
    for (size_t i = 0; i < 7; i++) EXPECT_EQ(sp[nlocal + i], want[i]);

    /* Without HOME only /usr/local; a long version is cut to 10.12. */
    {
        EnvGuard nohome("HOME", NULL);
        zt::LiveCount c2;
        // Without HOME only the /usr/local entries remain. Version 10.12.3 is cut to 10.12 in the
        // path.
        vkc_core *cr = new_core(&c2, "10.12.3");
        std::vector<std::string> sp2 = entries(cr, VKC_RES_SEARCHPATH);
        EXPECT_EQ(sp2.size(), nlocal);
        if (nlocal) {
            EXPECT_EQ(sp2[2], "/usr/local/Dravik/ZORV/10.12");
        }
        vkc_delete_core(cr);
        EXPECT_EQ(c2.live, 0);
    }
    /* An empty version adds nothing. */
    {
        zt::LiveCount c3;
        // An empty version adds no default entries at all, not even under /usr/local.
        vkc_core *cr = new_core(&c3, "");
        EXPECT_TRUE(entries(cr, VKC_RES_SEARCHPATH).empty());
        vkc_delete_core(cr);
    }
    vkc_tmlist_cleanup(core);
}

TEST_F(ResourceTest, LongHomeIsBoundedNotFatal)
{
    /* A HOME so long that the default names exceed the path limit. */
    std::string h = dir;
    // Nests 100-character directories until the path reaches 1010 bytes. Appending the default
    // subdirectory names then exceeds 1024.
    while (h.size() < 1010) {
        h += "/" + std::string(100, 'h');
        ASSERT_EQ(mkdir(h.c_str(), 0755), 0);
    }
    EnvGuard longhome("HOME", h.c_str());
    zt::LiveCount c2;
    vkc_core *cr = new_core(&c2);
    std::vector<std::string> sp;
    // No error is raised, and every entry that is kept is at most 1024 bytes.
    EXPECT_EQ(raised(cr, [&] { sp = entries(cr, VKC_RES_SEARCHPATH); }), 0)
        << vkc_get_errmsg(cr);
    for (const std::string &s : sp) EXPECT_LE(s.size(), 1024u);
    vkc_delete_core(cr);
    EXPECT_EQ(c2.live, 0);
}

TEST_F(ResourceTest, ResourceFileFromEnvironmentAndMissingFile)
{
    // The file named by ZORVRESOURCEFILE is read when the new core first looks up a resource.
    spit(path("env.upr"), ".\nCodeList\nlist1=/cl/one\n");
    {
        EnvGuard env("ZORVRESOURCEFILE", path("env.upr").c_str());
        zt::LiveCount c2;
        vkc_core *cr = new_core(&c2);
        EXPECT_STREQ(vkc_find_resource(cr, VKC_RES_CODELIST, "list1"), "/cl/one");
        vkc_delete_core(cr);
        EXPECT_EQ(c2.live, 0);
    }
    {
        EnvGuard env("ZORVRESOURCEFILE", path("missing.upr").c_str());
        zt::LiveCount c3;
        vkc_core *cr = new_core(&c3);
        // A missing file does not stop creating the core. The first lookup raises 1016 instead.
        EXPECT_EQ(raised(cr, [&] { vkc_find_resource(cr, VKC_RES_CODELIST, "x"); }), 1016);
        EXPECT_NE(strstr(vkc_get_errmsg(cr), "Couldn't open UPR file"), nullptr);
        vkc_delete_core(cr);
        EXPECT_EQ(c3.live, 0);
    }
    /* The default zorv.upr in the working directory. */
    spit(path("zorv.upr"), ".\nCodeList\nlist2=/cl/two\n");
    zt::LiveCount c4;
    vkc_core *cr = new_core(&c4);
    EXPECT_STREQ(vkc_find_resource(cr, VKC_RES_CODELIST, "list2"), "/cl/two");
    vkc_delete_core(cr);
}

TEST_F(ResourceTest, SearchOrderVirtualDiskSearchPathNewestFirst)
{
    // The working directory is an empty subdirectory, so no plain-name file exists until one is
    // written there.
    mkdir(path("A").c_str(), 0755);
    mkdir(path("B").c_str(), 0755);
    mkdir(path("cwd").c_str(), 0755);
    spit(path("A/x.cmap"), "from A");
    spit(path("B/x.cmap"), "from B");
    spit(path("A/only.cmap"), "only A");
    ASSERT_EQ(chdir(path("cwd").c_str()), 0);
    std::string A = path("A"), B = path("B");
    // B is added after A. The newest entry is searched first, so B's x.cmap wins, and only.cmap is
    // still found in A.
    vkc_add_resource(core, VKC_RES_SEARCHPATH, A.c_str(), "");
    vkc_add_resource(core, VKC_RES_SEARCHPATH, B.c_str(), "");

    std::string found;
    EXPECT_EQ(read_search("x.cmap", &found), "from B");
    EXPECT_EQ(found, B + "/x.cmap");
    EXPECT_EQ(read_search("only.cmap"), "only A");

    /* A virtual file under the name B/x.cmap beats the disk file there. */
    std::string vb = B + "/x.cmap";
    // A nine-byte virtual file named by B's full path. found reports that full name.
    vkc__create_wfx(core, vb.c_str(), "virtual B", 9, "copy");
    EXPECT_EQ(read_search("x.cmap", &found), "virtual B");
    EXPECT_EQ(found, vb);
    /* A file of the plain name on disk beats the search path. */
    spit(path("cwd/x.cmap"), "from cwd");
    EXPECT_EQ(read_search("x.cmap"), "from cwd");
    /* A virtual file of the plain name beats everything. */
    vkc__create_wfx(core, "x.cmap", "virtual", 7, "copy");
    EXPECT_EQ(read_search("x.cmap"), "virtual");

    EXPECT_EQ(read_search("nothing.cmap"), "<none>");
    // The error stays on the core after read_search returns. The message uses the description
    // "CMap ".
    EXPECT_EQ(vkc_get_errnum(core), 1016);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "CMap file 'nothing.cmap'"), nullptr);

    // A relative "B" is resolved against the working directory, where no B exists. The absolute B
    // finds the virtual file's name.
    char *fn = vkc_detect_filename(core, "B", "x.cmap", "CMap ", NULL);
    EXPECT_EQ(fn, nullptr); /* relative to cwd: no such directory */
    fn = vkc_detect_filename(core, B.c_str(), "x.cmap", "CMap ", NULL);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(std::string(fn), vb);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    vkc_tmlist_cleanup(core);
}

TEST_F(ResourceTest, SearchNameLimitsAndErrors)
{
    std::string n1024(1024, 'a'), n1025(1025, 'a');
    // An empty name and ".." give 1008, and 1025 bytes give 1069, before any search.
    EXPECT_EQ(read_search(""), "<none>");
    EXPECT_EQ(vkc_get_errnum(core), 1008);
    EXPECT_EQ(read_search(".."), "<none>");
    EXPECT_EQ(vkc_get_errnum(core), 1008);
    EXPECT_EQ(read_search(n1025.c_str()), "<none>");
    EXPECT_EQ(vkc_get_errnum(core), 1069);
    /* 1024 bytes are searched: the system refuses the name itself, and
     * joining it to a search-path directory exceeds the path limit. */
    ASSERT_FALSE(entries(core, VKC_RES_SEARCHPATH).empty());
    // A 1024-byte name is searched, and the search raises 1068 instead of returning NULL.
    EXPECT_EQ(raised(core, [&] { read_search(n1024.c_str()); }), 1068);

    /* A directory of the name is reported even after the search path. */
    mkdir(path("d.pdf").c_str(), 0755);
    vkc_add_resource(core, VKC_RES_SEARCHPATH, path("A").c_str(), "");
    EXPECT_EQ(read_search("d.pdf"), "<none>");
    EXPECT_EQ(vkc_get_errnum(core), 1028);
    vkc_tmlist_cleanup(core);
}

TEST_F(ResourceTest, SearchPathWithoutPermissionWarnsAndContinues)
{
    mkdir(path("open").c_str(), 0755);
    mkdir(path("closed").c_str(), 0755);
    spit(path("open/f.txt"), "open");
    spit(path("closed/f.txt"), "closed");
    // closed is added last, so it is searched first. Its f.txt is unreadable, so the search must
    // warn and move on to open.
    chmod(path("closed/f.txt").c_str(), 0);
    vkc_add_resource(core, VKC_RES_SEARCHPATH, path("open").c_str(), "");
    vkc_add_resource(core, VKC_RES_SEARCHPATH, path("closed").c_str(), "");
    // Root ignores permission bits, so a child drops to user and group 65534. Exit code 77 means
    // that switch failed, and the test skips. fflush(NULL) runs first so buffered output is not
    // written twice.
    if (geteuid() == 0) {
        /* Root reads every file: the warning path is only reachable as an
         * unprivileged user. */
        fflush(NULL);
        if (fork() == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
            std::string s = read_search("f.txt");
            // _exit ends the child without running the test framework's exit handlers.
            _exit(s == "open" ? 0 : 1);
        }
        int status = 0;
        wait(&status);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch to an unprivileged user";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        EXPECT_EQ(read_search("f.txt"), "open");
    }
    vkc_tmlist_cleanup(core);
}

TEST_F(ResourceTest, WriteAndCloneResources)
{
    // The value holds UTF-8 bytes. The written Encoding section puts a UTF-8 byte order mark
    // before that entry line.
    vkc_add_resource(core, VKC_RES_ENCODING, "e1=/enc/\xC3\xA4.enc", "");
    vkc_add_resource(core, VKC_RES_CMAP, "c1", "/cm/c1");
    std::string out = path("written.upr");
    ASSERT_EQ(raised(core, [&] { vkc_write_resources(core, out.c_str()); }), 0)
        << vkc_get_errmsg(core);
    std::string text = slurp(out);
    // Each section is written as the category line, its entries, and a "." line.
    EXPECT_NE(text.find("Encoding\n\xEF\xBB\xBF" "e1=/enc/\xC3\xA4.enc\n.\n"), std::string::npos);
    EXPECT_NE(text.find("CMap\nc1=/cm/c1\n.\n"), std::string::npos);

    /* The written file reads back into a new core. */
    zt::LiveCount c2;
    vkc_core *cr = new_core(&c2);
    // The written file is read into a new core, which must find both entries.
    vkc_read_resourcefile(cr, out.c_str());
    EXPECT_STREQ(vkc_find_resource(cr, VKC_RES_ENCODING, "e1"), "/enc/\xC3\xA4.enc");
    EXPECT_STREQ(vkc_find_resource(cr, VKC_RES_CMAP, "c1"), "/cm/c1");
    vkc_delete_core(cr);
    EXPECT_EQ(c2.live, 0);

    zt::LiveCount c3;
    cr = new_core(&c3);
    // Cloning copies the entries and the search path from core into cr.
    vkc_clone_resources(cr, core);
    EXPECT_STREQ(vkc_find_resource(cr, VKC_RES_CMAP, "c1"), "/cm/c1");
    EXPECT_EQ(entries(cr, VKC_RES_SEARCHPATH), entries(core, VKC_RES_SEARCHPATH));
    vkc_delete_core(cr);
    EXPECT_EQ(c3.live, 0);
    vkc_tmlist_cleanup(core);
}

} // namespace
