/* Page resources over the shared corpus: every page of every file that
 * opens without a password collects its resources with warnings only and
 * in bounded time, and the images of each page agree with the listing of
 * pdfimages (poppler-utils).  Skips when the corpus or the tool is absent. */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "query/qex_krux_fixture.h"
#include "test_support.h"

namespace {

const char *const lists[] = {"colorspaces", "extgstates", "fonts", "images",
                             "patterns", "properties", "shadings", "templates"};

struct CorpusDoc {
    vkc_core *core = nullptr;
    qev *q = nullptr;
    qev_krux *k = nullptr;
    std::string data;
    bool ok = false;
    explicit CorpusDoc(const std::string &path)
    {
        data = zt::slurp(path);
        core = qt_core_new();
        if (core == nullptr || QT_ERRNUM(core, q = qev_new(core)) != 0) return;
        if (qt_open(q, "corpus.pdf", data.data(), data.size(), QEV_REPAIR_AUTO) != 1) return;
        if (QT_ERRNUM(core, k = qev_krux_new(core)) != 0) return;
        qev_kruxctl ctl;
        qev_init_kruxctl(&ctl);
        ok = qev_krux_openpdi(k, q, KRUX_MODE_FULL, &ctl) == 0;
    }
    ~CorpusDoc()
    {
        qev_krux_delete(k);
        qev_delete(q);
        if (core != nullptr) vkc_delete_core(core);
    }
    int pages() { return qev_src_get_props(q)->pagecount; }
    /* The number, or -1 with the error in err. */
    double num(const char *fmt, int page, const char *list, int *err)
    {
        double v = -1;
        *err = QT_ERRNUM(core, v = qev_krux_getnum(k, fmt, page, list));
        return *err != 0 ? -1 : v;
    }
};

std::vector<std::string> files()
{
    std::vector<std::string> out;
    for (const auto &f : zt::manifest())
        if (f.size() >= 6 && f[5].empty()) out.push_back(f[0]);
    return out;
}

/* Pages per file whose resources are collected: enough for every page of
 * all but the large files. */
const int max_pages = 60;

TEST(ResourceCorpus, EveryPageCollectsWithWarningsOnly)
{
    if (!zt::have_corpus()) GTEST_SKIP() << "corpus not available";
    int files_seen = 0, pages_seen = 0;
    std::string failures;
    for (const std::string &rel : files()) {
        CorpusDoc d(zt::corpus_dir() + "/" + rel);
        if (!d.ok) continue;
        files_seen++;
        int n = std::min(d.pages(), max_pages);
        double t = krux_seconds([&] {
            for (int p = 0; p < n; p++) {
                pages_seen++;
                for (const char *l : lists) {
                    int err = 0;
                    d.num("length:pages[%d]/%s", p, l, &err);
                    /* pages that cannot be reached (a looping page tree) or whose
                     * content has a filter that cannot be decoded are refused
                     * when the page is opened, by design */
                    if (err == 4389 || err == 6300) break;
                    if (err != 0) {
                        failures += rel + " page " + std::to_string(p) + " " + l + ": " + std::to_string(err) +
                                    " " + vkc_get_errmsg(d.core) + "\n";
                        break;
                    }
                }
            }
        });
        EXPECT_LT(t, 30.0) << rel;
    }
    EXPECT_GT(files_seen, 0);
    EXPECT_EQ(failures, "") << pages_seen << " pages";
}

/* pdfimages -list: per page, the object numbers of the images drawn and the
 * count of inline images. */
struct PageImages {
    std::set<int> objects;
    int inlines = 0;
};

std::map<int, PageImages> pdfimages(const std::string &path)
{
    std::map<int, PageImages> m;
    std::string out = zt::run("pdfimages -list '" + path + "' 2>/dev/null");
    std::stringstream ss(out);
    std::string line;
    int row = 0;
    while (std::getline(ss, line)) {
        if (row++ < 2) continue;
        std::stringstream ls(line);
        int page = 0, num = 0;
        std::string f[12];
        ls >> page;
        for (int i = 0; i < 9; i++) ls >> f[i];
        ls >> num;
        /* masks are listed with the number of the image they belong to */
        if (f[1] == "smask" || f[1] == "mask") continue;
        if (num > 0)
            m[page - 1].objects.insert(num);
        else
            m[page - 1].inlines++;
    }
    return m;
}

TEST(ResourceCorpus, ImagesAgreeWithPdfimages)
{
    if (!zt::have_corpus() || system("pdfimages -v > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "corpus or pdfimages not available";
    int compared = 0;
    std::string diffs;
    for (const std::string &rel : files()) {
        if (rel.rfind("fonts_images/", 0) != 0 && rel.rfind("forms/", 0) != 0) continue;
        std::string path = zt::corpus_dir() + "/" + rel;
        CorpusDoc d(path);
        if (!d.ok) continue;
        auto want = pdfimages(path);
        int n = std::min(d.pages(), max_pages);
        for (int p = 0; p < n; p++) {
            int err = 0;
            int count = (int) d.num("length:pages[%d]/%s", p, "images", &err);
            if (err != 0) continue;
            PageImages got;
            std::set<int> masks;
            for (int i = 0; i < count; i++) {
                char path_i[64];
                snprintf(path_i, sizeof path_i, "pages[%d]/images[%d]", p, i);
                double inl = -1, id = -1;
                int e1 = QT_ERRNUM(d.core, inl = qev_krux_getnum(d.k, "%s/inline", path_i));
                int e2 = QT_ERRNUM(d.core, id = qev_krux_getnum(d.k, "objectid:%s", path_i));
                if (e1 != 0 || e2 != 0) continue;
                if (inl != 0)
                    got.inlines++;
                else
                    got.objects.insert((int) id);
                double mask = -1, mid = -1;
                if (QT_ERRNUM(d.core, mask = qev_krux_getnum(d.k, "%s/maskid", path_i)) == 0 && mask >= 0 &&
                    QT_ERRNUM(d.core, mid = qev_krux_getnum(d.k, "objectid:images[%d]", (int) mask)) == 0)
                    masks.insert((int) mid);
            }
            /* a mask image is part of the page's list and of no pdfimages row of its own */
            for (int m : masks) got.objects.erase(m);
            const PageImages &w = want[p];
            compared++;
            if (got.objects != w.objects || got.inlines > w.inlines) {
                std::string g, x;
                for (int o : got.objects) g += std::to_string(o) + " ";
                for (int o : w.objects) x += std::to_string(o) + " ";
                diffs += rel + " page " + std::to_string(p) + ": ours {" + g + "} +" + std::to_string(got.inlines) +
                         " inline, pdfimages {" + x + "} +" + std::to_string(w.inlines) + " inline\n";
            }
        }
    }
    EXPECT_GT(compared, 0);
    EXPECT_EQ(diffs, "");
}

/* pdffonts: the object numbers of the fonts in the resources of the
 * pages and what they draw. */
std::set<int> pdffonts(const std::string &path)
{
    std::set<int> ids;
    std::string out = zt::run("pdffonts '" + path + "' 2>/dev/null");
    std::stringstream ss(out);
    std::string line;
    int row = 0;
    while (std::getline(ss, line)) {
        if (row++ < 2 || line.size() < 2) continue;
        /* the last two columns are the object number and generation */
        size_t end = line.find_last_not_of(' ');
        size_t gen = line.find_last_of(' ', end);
        size_t numend = line.find_last_not_of(' ', gen);
        size_t num = line.find_last_of(' ', numend);
        if (line.compare(end - 5, 6, "[none]") == 0) {
            ids.insert(-1); /* a font that is a direct object */
            continue;
        }
        if (gen == std::string::npos || num == std::string::npos) continue;
        ids.insert(atoi(line.substr(num + 1, numend - num).c_str()));
    }
    return ids;
}

/* The fonts selected by Tf are among the fonts that pdffonts finds in the
 * resource dictionaries. */
TEST(ResourceCorpus, FontsAreAmongThoseOfPdffonts)
{
    if (!zt::have_corpus() || system("pdffonts -v > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "corpus or pdffonts not available";
    int compared = 0;
    std::string diffs;
    for (const std::string &rel : files()) {
        if (rel.rfind("fonts_images/", 0) != 0 && rel.rfind("forms/", 0) != 0) continue;
        std::string path = zt::corpus_dir() + "/" + rel;
        CorpusDoc d(path);
        if (!d.ok || d.pages() > max_pages) continue;
        double count = -1;
        if (QT_ERRNUM(d.core, count = qev_krux_getnum(d.k, "length:fonts")) != 0) continue;
        int n = (int) count;
        std::set<int> want = pdffonts(path);
        for (int i = 0; i < n; i++) {
            double id = -1, kid = -1;
            if (QT_ERRNUM(d.core, id = qev_krux_getnum(d.k, "objectid:fonts[%d]", i)) != 0 || id < 0) continue;
            if (QT_ERRNUM(d.core, kid = qev_krux_getnum(d.k, "kruxid:fonts[%d]", i)) != 0) continue;
            compared++;
            /* a direct font has an artificial kruxid and the number of its container */
            if (kid != id) id = -1;
            if (!want.count((int) id)) diffs += rel + ": font object " + std::to_string((int) id) + "\n";
        }
    }
    EXPECT_GT(compared, 0);
    EXPECT_EQ(diffs, "");
}

} // namespace
