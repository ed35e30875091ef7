/* Page resources over the shared corpus: every page of every file that
 * opens without a password collects its resources with warnings only and
 * in bounded time, the images of each page agree with the listing of
 * pdfimages (poppler-utils), the fonts with pdffonts, colour spaces,
 * patterns, shadings and forms with qpdf --json, and the profiles of
 * ICC-based colour spaces with an MD5 of qpdf's stream data.  Skips when
 * the corpus or the tool is absent. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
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
        EXPECT_LT(t, zt::hang_guard_seconds) << rel;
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
 * pages and what they draw, with their "emb" column (-1 stands for any font
 * that is a direct object). */
std::map<int, bool> pdffonts(const std::string &path)
{
    std::map<int, bool> ids;
    std::string out = zt::run("pdffonts '" + path + "' 2>/dev/null");
    std::stringstream ss(out);
    std::string line;
    int row = 0;
    while (std::getline(ss, line)) {
        if (row++ < 2 || line.size() < 2) continue;
        /* from the end: generation, object number, uni, sub, emb */
        std::vector<std::string> cols;
        std::stringstream ls(line);
        std::string w;
        while (ls >> w) cols.push_back(w);
        if (cols.empty()) continue;
        if (cols.back() == "[none]") {
            ids[-1] = true;
            continue;
        }
        if (cols.size() < 6) continue;
        size_t k = cols.size();
        ids[atoi(cols[k - 2].c_str())] = cols[k - 5] == "yes";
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
        std::map<int, bool> want = pdffonts(path);
        for (int i = 0; i < n; i++) {
            double id = -1, kid = -1, emb = -1;
            if (QT_ERRNUM(d.core, id = qev_krux_getnum(d.k, "objectid:fonts[%d]", i)) != 0 || id < 0) continue;
            if (QT_ERRNUM(d.core, kid = qev_krux_getnum(d.k, "kruxid:fonts[%d]", i)) != 0) continue;
            compared++;
            /* a direct font has an artificial kruxid and the number of its container */
            if (kid != id) id = -1;
            auto it = want.find((int) id);
            if (it == want.end()) {
                diffs += rel + ": font object " + std::to_string((int) id) + "\n";
                continue;
            }
            /* the embedding flag agrees for fonts that are objects of their own */
            if (id >= 0 && QT_ERRNUM(d.core, emb = qev_krux_getnum(d.k, "fonts[%d]/embedded", i)) == 0 &&
                (emb != 0) != it->second)
                diffs += rel + ": font object " + std::to_string((int) id) + " embedded " +
                         std::to_string((int) emb) + "\n";
        }
    }
    EXPECT_GT(compared, 0);
    EXPECT_EQ(diffs, "");
}

/* ---- colour spaces, patterns, shadings and forms against qpdf ---- */

/* Facts of "qpdf --json" per object: "form N", "pattern N", "shading N",
 * "icc N ncomponents" (a stream with /N), "csarr N /First" (an array
 * beginning with a name), "csname N /Name"; and the objects that resource
 * dictionaries name: "rxo N" (also the /G group of a soft mask), "rpat N",
 * "rsh N" (also the /Shading of a pattern), "rcs N" (the colour spaces of /ColorSpace dictionaries and of
 * /ColorSpace and /CS entries, with the objects those arrays refer to).
 * One line per fact, prefixed with the index of the file. */
const char kQpdfFacts[] = R"PY(
import json, sys
def facts(path):
    d = json.load(open(path))
    objs = d['qpdf'][1]
    val = {}
    for k, v in objs.items():
        if not k.startswith('obj:'): continue
        oid = int(k[4:].split()[0])
        if 'stream' in v: val[oid] = ('s', v['stream'].get('dict', {}))
        else: val[oid] = ('v', v.get('value'))
    def isref(x): return isinstance(x, str) and x.endswith(' R') and x[:1].isdigit()
    def rid(x): return int(x.split()[0])
    def res(x):
        seen = 0
        while isref(x) and seen < 32:
            t = val.get(rid(x)); seen += 1
            if t is None: return None
            x = t[1]
        return x
    out = set()
    for oid, (t, v) in val.items():
        if isinstance(v, dict):
            if t == 's' and v.get('/Subtype') == '/Form': out.add('form %d' % oid)
            if '/PatternType' in v: out.add('pattern %d' % oid)
            if '/ShadingType' in v: out.add('shading %d' % oid)
            if t == 's' and isinstance(v.get('/N'), int): out.add('icc %d %d' % (oid, v['/N']))
        elif isinstance(v, list) and v and isinstance(v[0], str) and v[0].startswith('/'):
            out.add('csarr %d %s' % (oid, v[0]))
        elif isinstance(v, str) and v.startswith('/'):
            out.add('csname %d %s' % (oid, v))
    seen_cs = set()
    def cs_walk(x, depth=0):
        if depth > 20: return
        if isref(x):
            if rid(x) in seen_cs: return
            seen_cs.add(rid(x)); out.add('rcs %d' % rid(x))
            x = res(x)
        if isinstance(x, list):
            for e in x: cs_walk(e, depth + 1)
    def walk(x, depth=0):
        if depth > 60: return
        if isinstance(x, dict):
            for k, e in x.items():
                if k in ('/XObject', '/Pattern', '/Shading'):
                    r = res(e)
                    tag = {'/XObject': 'rxo', '/Pattern': 'rpat', '/Shading': 'rsh'}[k]
                    if isinstance(r, dict) and '/ShadingType' in r and isref(e):
                        out.add('rsh %d' % rid(e))
                    elif isinstance(r, dict):
                        for n in r.values():
                            if isref(n): out.add('%s %d' % (tag, rid(n)))
                if k == '/G' and isref(e):
                    r = res(e)
                    if isinstance(r, dict) and r.get('/Subtype') == '/Form': out.add('rxo %d' % rid(e))
                if k in ('/ColorSpace', '/CS'):
                    r = res(e)
                    if isinstance(r, dict):
                        for n in r.values(): cs_walk(n)
                    else:
                        cs_walk(e)
                walk(e, depth + 1)
        elif isinstance(x, list):
            for e in x: walk(e, depth + 1)
    for oid, (t, v) in val.items(): walk(v)
    return out
for i, p in enumerate(PATHS):
    try:
        for line in sorted(facts(p)): print('%d %s' % (i, line))
    except Exception as e:
        print('%d failed' % i)
)PY";

/* The sample: files up to 1.5 MB outside the large and damaged groups whose
 * bytes show one of the resource kinds compared (files that keep them in
 * object streams only are left out, to keep the test fast). */
std::vector<std::string> resource_sample()
{
    std::vector<std::string> out;
    for (const auto &f : zt::manifest()) {
        if (f.size() < 6 || !f[5].empty() || f[1] == "large" || f[1] == "damaged") continue;
        if (atol(f[3].c_str()) > 1500000) continue;
        std::string data = zt::slurp(zt::corpus_dir() + "/" + f[0]);
        for (const char *m : {"/ShadingType", "/PatternType", "/ICCBased", "/Subtype /Form", "/Subtype/Form"})
            if (data.find(m) != std::string::npos) {
                out.push_back(f[0]);
                break;
            }
    }
    return out;
}

/* The qpdf facts of the files, by file index (three qpdf runs at a time). */
std::map<int, std::set<std::string>> qpdf_facts(const std::vector<std::string> &files)
{
    std::map<int, std::set<std::string>> facts;
    zt::TempDir dir("qex_kruxres_qpdf_");
    if (dir.path.empty()) return facts;
    std::string cmds, paths;
    for (size_t i = 0; i < files.size(); i++) {
        std::string json = dir.path + "/" + std::to_string(i) + ".json";
        cmds += "qpdf --json --json-key=qpdf " + zt::quote(zt::corpus_dir() + "/" + files[i]) + " > " +
                zt::quote(json) + " 2>/dev/null\n";
        paths += "'" + json + "', ";
    }
    std::ofstream(dir.path + "/cmds") << cmds;
    zt::run("xargs -d '\\n' -n1 -P3 sh -c < " + zt::quote(dir.path + "/cmds"));
    std::string out = zt::python("PATHS = [" + paths + "]\n" + kQpdfFacts, "json");
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
        size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        facts[atoi(line.c_str())].insert(line.substr(sp + 1));
    }
    return facts;
}

/* The family names a reported colour-space name stands for. */
bool family_matches(const std::string &name, const std::string &first)
{
    if (name == "Indexed") return first == "/Indexed" || first == "/I";
    if (name == "DeviceCMYK") return first == "/DeviceCMYK" || first == "/CalCMYK";
    return first == "/" + name;
}

/* Every colour space, pattern, shading and form XObject that the document
 * lists and that is an object of its own is, by its object id, an object
 * of that kind in qpdf's view and named by a resource dictionary (or, for
 * a colour space, by another colour space); an ICC-based colour space is
 * reported at its profile stream, whose /N is the component count. */
TEST(ResourceCorpus, ColourSpacesPatternsShadingsAndFormsAgreeWithQpdf)
{
    if (!zt::have_corpus() || !zt::have_tool("qpdf") || !zt::have_tool("python3"))
        GTEST_SKIP() << "corpus, qpdf or python3 not available";
    std::vector<std::string> sample = resource_sample();
    std::map<int, std::set<std::string>> facts = qpdf_facts(sample);
    std::map<std::string, int> compared;
    std::string diffs;
    for (size_t fi = 0; fi < sample.size(); fi++) {
        const std::set<std::string> &f = facts[(int) fi];
        if (f.empty() || f.count("failed")) continue;
        CorpusDoc d(zt::corpus_dir() + "/" + sample[fi]);
        if (!d.ok || d.pages() > max_pages) continue;
        auto has = [&](const std::string &fact) { return f.count(fact) != 0; };
        for (const char *list : {"colorspaces", "patterns", "shadings", "templates"}) {
            double count = -1;
            if (QT_ERRNUM(d.core, count = qev_krux_getnum(d.k, "length:%s", list)) != 0) continue;
            for (int i = 0; i < (int) count; i++) {
                double id = -1, kid = -1;
                if (QT_ERRNUM(d.core, id = qev_krux_getnum(d.k, "objectid:%s[%d]", list, i)) != 0 || id < 0)
                    continue;
                /* a direct object has an artificial kruxid and the number of its container */
                if (QT_ERRNUM(d.core, kid = qev_krux_getnum(d.k, "kruxid:%s[%d]", list, i)) != 0 || kid != id)
                    continue;
                std::string n = std::to_string((int) id);
                std::string where = sample[fi] + " " + list + "[" + std::to_string(i) + "] object " + n;
                std::string l = list;
                compared[l]++;
                if (l == "templates") {
                    if (!has("form " + n) || !has("rxo " + n)) diffs += where + "\n";
                } else if (l == "patterns") {
                    if (!has("pattern " + n) || !has("rpat " + n)) diffs += where + "\n";
                } else if (l == "shadings") {
                    if (!has("shading " + n) || !has("rsh " + n)) diffs += where + "\n";
                } else {
                    const char *volatile name = NULL;
                    double comps = -1;
                    if (QT_ERRNUM(d.core, name = qev_krux_getstr(d.k, "colorspaces[%d]/name", i)) != 0 ||
                        name == NULL) {
                        diffs += where + ": " + vkc_get_errmsg(d.core) + "\n";
                        continue;
                    }
                    std::string nm = name;
                    if (QT_ERRNUM(d.core, comps = qev_krux_getnum(d.k, "colorspaces[%d]/components", i)) != 0) {
                        diffs += where + ": " + vkc_get_errmsg(d.core) + "\n";
                        continue;
                    }
                    bool ok = has("rcs " + n);
                    if (nm == "ICCBased") {
                        ok = ok && has("icc " + n + " " + std::to_string((int) comps));
                    } else {
                        bool family = false;
                        for (const std::string &fact : f)
                            if (fact.rfind("csarr " + n + " ", 0) == 0 || fact.rfind("csname " + n + " ", 0) == 0)
                                family = family_matches(nm, fact.substr(fact.rfind(' ') + 1));
                        ok = ok && family;
                    }
                    if (!ok) diffs += where + " " + nm + "\n";
                }
            }
        }
    }
    EXPECT_GT(compared["colorspaces"], 0);
    EXPECT_GT(compared["templates"], 0);
    EXPECT_EQ(diffs, "") << compared["colorspaces"] << " colour spaces, " << compared["patterns"]
                         << " patterns, " << compared["shadings"] << " shadings, " << compared["templates"]
                         << " forms compared";
}

/* The profile of every ICC-based colour space whose stream qpdf decodes
 * is in the document's profile list, and the list's checksum is the MD5
 * profile ID of qpdf's data; a stream that gives no data has no profile. */
TEST(ResourceCorpus, ColourSpaceProfilesAgreeWithAnIndependentMd5)
{
    if (!zt::have_corpus() || !zt::have_tool("qpdf")) GTEST_SKIP() << "corpus or qpdf not available";
    int compared = 0;
    std::string diffs;
    for (const std::string &rel : resource_sample()) {
        std::string path = zt::corpus_dir() + "/" + rel;
        if (zt::slurp(path).find("/ICCBased") == std::string::npos) continue;
        CorpusDoc d(path);
        if (!d.ok || d.pages() > max_pages) continue;
        double nprofiles = -1, ncs = -1;
        if (QT_ERRNUM(d.core, nprofiles = qev_krux_getnum(d.k, "length:iccprofiles")) != 0 ||
            QT_ERRNUM(d.core, ncs = qev_krux_getnum(d.k, "length:colorspaces")) != 0) {
            diffs += rel + ": " + vkc_get_errmsg(d.core) + "\n";
            continue;
        }
        std::map<int, std::string> data; /* by stream object */
        for (int i = 0; i < (int) ncs; i++) {
            const char *volatile name = NULL;
            double type = -1, id = -1, index = -1;
            if (QT_ERRNUM(d.core, name = qev_krux_getstr(d.k, "colorspaces[%d]/name", i)) != 0 || name == NULL ||
                strcmp(name, "ICCBased") != 0)
                continue;
            std::string where = rel + " colorspaces[" + std::to_string(i) + "]";
            if (QT_ERRNUM(d.core, {
                    type = qev_krux_getnum(d.k, "type:colorspaces[%d]", i);
                    id = qev_krux_getnum(d.k, "objectid:colorspaces[%d]", i);
                    index = qev_krux_getnum(d.k, "colorspaces[%d]/iccprofileid", i);
                }) != 0) {
                diffs += where + ": " + vkc_get_errmsg(d.core) + "\n";
                continue;
            }
            if (type != KRUX_T_STREAM || id < 0) {
                if (index != -1) diffs += where + ": a profile id without a profile stream\n";
                continue;
            }
            if (!data.count((int) id)) {
                std::string out;
                int rc = zt::run_rc("qpdf --show-object=" + std::to_string((int) id) +
                                        " --filtered-stream-data " + zt::quote(path) + " 2>/dev/null",
                                    &out);
                /* 3: done with warnings */
                data[(int) id] = rc == 0 || rc == 3 ? out : "";
            }
            const std::string &profile = data[(int) id];
            if (profile.empty()) {
                if (index != -1) diffs += where + ": a profile id for an empty or undecodable stream\n";
                continue;
            }
            if (index < 0 || index >= nprofiles) {
                diffs += where + ": profile id " + std::to_string(index) + "\n";
                continue;
            }
            const char *volatile sum = NULL, *volatile errmsg = NULL;
            std::string e = "iccprofiles[" + std::to_string((int) index) + "]";
            if (QT_ERRNUM(d.core, errmsg = qev_krux_getstr(d.k, "%s/errormessage", e.c_str())) != 0) continue;
            if (*errmsg != 0) continue; /* a profile that does not parse has no ID */
            if (QT_ERRNUM(d.core, sum = qev_krux_getstr(d.k, "%s/checksum", e.c_str())) != 0) continue;
            if (std::string(sum) != krux_profile_id_hex(profile))
                diffs += where + ": " + sum + " vs " + krux_profile_id_hex(profile) + "\n";
            compared++;
        }
    }
    if (compared == 0) GTEST_SKIP() << "no ICC-based colour space in the corpus sample";
    EXPECT_EQ(diffs, "") << compared << " compared";
}

} // namespace
