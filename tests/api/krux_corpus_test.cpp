/* The query engine over the shared corpus, against independent tools:
 * length:objects against the trailer /Size of "qpdf --show-object=trailer",
 * page boxes, rotation and sizes against "pdfinfo -box", page labels,
 * outlines and AcroForm fields against "qpdf --json", encryption facts
 * against "qpdf --json --json-key=encrypt", and the checksums of embedded
 * ICC profiles against an MD5 of the profile data that qpdf decodes.
 * Skips when the corpus or a tool is absent; ZORV_QUICK takes a sample. */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zorvlib.h"
#include "query/qex_krux_fixture.h"

namespace {

using zt::corpus_dir;
using zt::quote;

struct CFile {
    std::string path;  /* relative to the corpus */
    std::string group;
    std::string check; /* qpdf --check verdict */
    std::string password;
    bool owner;        /* password is the owner password */
    int pages;         /* from the manifest */
};

// Reads the tab-separated manifest after its header row, using column 0 as the path, 1 as the
// group, 4 as the page count, 5 as a space-separated list of key=value password facts and 6 as the
// check verdict; rows with fewer than seven cells are dropped.
std::vector<CFile> corpus_files()
{
    std::vector<CFile> files;
    std::ifstream in(corpus_dir() + "/MANIFEST.tsv");
    std::string line;
    // Discards the header row before any file line is read.
    std::getline(in, line);
    int n = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) f.push_back(cell);
        if (f.size() < 7) continue;
        // Rows whose verdict starts with "error" or whose password cell starts with "pubkey" are
        // not tested at all.
        if (f[6].rfind("error", 0) == 0 || f[5].rfind("pubkey", 0) == 0) continue;
        // n is counted only in quick mode, so the first kept row and every sixth after it survive:
        // rows 0, 6, 12 and so on.
        if (zt::quick() && n++ % 6 != 0) continue;
        // Returns the text after key up to the next space, "?" when the key is absent, and an
        // empty string for "(empty)"; for "owner=abc user=xyz", take("owner=") finds at 0 and end
        // 9 and yields "abc".
        auto take = [&](const char *key) {
            size_t at = f[5].find(key);
            if (at == std::string::npos) return std::string("?");
            size_t end = f[5].find(' ', at);
            std::string v = f[5].substr(at + strlen(key),
                                        end == std::string::npos ? std::string::npos : end - at - strlen(key));
            return v == "(empty)" ? std::string() : v;
        };
        CFile c{f[0], f[1], f[6], "", false, atoi(f[4].c_str())};
        // The owner password is preferred over the user one, and a non-empty cell naming neither
        // password skips the file.
        if (!f[5].empty()) {
            std::string owner = take("owner="), user = take("user=");
            if (owner != "?") {
                c.password = owner;
                c.owner = true;
            } else if (user != "?") {
                c.password = user;
            } else {
                continue;
            }
        }
        /* passwords outside ASCII depend on the host code set */
        bool ascii = true;
        // A '}' is also refused because the password is placed inside "password={...}", where it
        // would end the brace early.
        for (unsigned char ch : c.password) ascii = ascii && ch < 0x80 && ch != '}';
        if (!ascii) continue;
        files.push_back(c);
    }
    return files;
}

bool have_tools(const char *tool)
{
    // A tool counts as present only if the corpus manifest exists as well, so every test skips
    // cleanly without the corpus.
    struct stat st;
    return stat((corpus_dir() + "/MANIFEST.tsv").c_str(), &st) == 0 && zt::have_tool(tool);
}

/* One open document answered through the exported getters.  An exception
 * leaves a library object in the error state, so the document is opened
 * again after one. */
class Doc {
  public:
    // Files without a password open in "requiredmode=minimum" until want_full asks for more, and
    // the constructor opens at once, so ok() is meaningful right after construction.
    explicit Doc(const CFile &f) : file(f)
    {
        full = corpus_dir() + "/" + f.path;
        opts = f.password.empty() && !f.owner ? std::string("requiredmode=minimum")
                                              : "password={" + f.password + "}";
        if (!f.owner && !f.password.empty()) opts += " shrug";
        if (f.password.empty() && f.owner) opts += "";
        reopen();
    }
    ~Doc()
    {
        if (p != NULL) ZORV_delete(p);
    }
    bool ok() const { return doc >= 0; }
    /* mode: full when the document allows it */
    void want_full()
    {
        // Only the minimum-mode option string is relaxed; password options are kept as they are,
        // since clearing them would drop the password.
        if (opts == "requiredmode=minimum") {
            opts = "";
            reopen();
        }
    }
    double num(const std::string &path, int *err = NULL)
    {
        // NAN is what the caller gets when the getter throws, which the MediaBox check tests with
        // std::isnan.
        volatile double v = NAN;
        volatile int e = 0;
        ZORV_TRY(p) { v = ZORV_krux_get_number(p, doc, "%s", path.c_str()); }
        ZORV_CATCH(p) { e = ZORV_get_errnum(p); }
        if (err != NULL) *err = e;
        // After any error the library object is replaced, because an exception leaves it in the
        // error state and later questions on it would fail too.
        if (e != 0) reopen();
        return v;
    }
    std::string str(const std::string &path, int *err = NULL)
    {
        const char *volatile s = NULL;
        volatile int e = 0;
        ZORV_TRY(p) { s = ZORV_krux_get_string(p, doc, "%s", path.c_str()); }
        ZORV_CATCH(p) { e = ZORV_get_errnum(p); }
        if (err != NULL) *err = e;
        // The answer is copied into a std::string before reopen, which deletes the library object
        // that produced it.
        std::string out = e == 0 && s != NULL ? std::string(s) : std::string();
        if (e != 0) {
            // An error becomes "<error N>" so that a failing comparison shows the error number
            // instead of an empty text.
            out = "<error " + std::to_string(e) + ">";
            reopen();
        }
        return out;
    }
    const CFile &file;
    std::string full;
    std::string opts;

  private:
    // Each reopen starts from a fresh library object, and doc stays -1 if opening throws, which
    // makes ok() false.
    void reopen()
    {
        if (p != NULL) ZORV_delete(p);
        p = ZORV_new();
        doc = -1;
        ZORV_TRY(p) { doc = ZORV_open_document(p, full.c_str(), 0, opts.c_str()); }
        ZORV_CATCH(p) { doc = -1; }
    }
    ZORV *p = NULL;
    int doc = -1;
};

std::string qpdf_pw(const CFile &f)
{
    // Gives qpdf no password argument when the file has none, and otherwise the quoted password
    // with a leading space, ready to append to a command.
    return f.password.empty() && !f.owner ? std::string() : " --password=" + quote(f.password);
}

std::string tool(const std::string &cmd)
{
    // The exit status is ignored; only standard output is returned, which may be empty if the tool
    // failed.
    std::string out;
    zt::run_rc(cmd, &out);
    return out;
}

TEST(KruxCorpus, ObjectCountIsTheTrailerSize)
{
    // Only files the manifest marks "ok" and not damaged are compared, so the trailer qpdf prints
    // is the one the library should agree with.
    if (!have_tools("qpdf")) GTEST_SKIP() << "corpus or qpdf absent";
    int compared = 0;
    for (const CFile &f : corpus_files()) {
        if (f.group == "damaged" || f.check != "ok") continue;
        Doc d(f);
        if (!d.ok()) continue;
        std::string trailer = tool("qpdf" + qpdf_pw(f) + " --show-object=trailer " + quote(d.full));
        size_t at = trailer.find("/Size ");
        if (at == std::string::npos) continue;
        // Skips the six characters of "/Size " and parses the number that follows.
        double size = atof(trailer.c_str() + at + 6);
        EXPECT_EQ(d.num("length:objects"), size) << f.path;
        compared++;
    }
    // Fails if every file was skipped, so a test that compared nothing cannot pass silently.
    EXPECT_GT(compared, 0);
}

/* "Page    3 MediaBox:     0.00     0.00   612.00   792.00" and friends. */
struct PageBoxes {
    // Stays all zero for a page whose box line pdfinfo did not print.
    double media[4] = {0, 0, 0, 0};
    double crop[4] = {0, 0, 0, 0};
    // Kept as pdfinfo reports it; the test normalizes it to the range 0 to 359.
    int rot = 0;
};

std::map<int, PageBoxes> pdfinfo_boxes(const CFile &f, const std::string &full, int last)
{
    // Owner passwords go to pdfinfo as -opw and user passwords as -upw.
    std::string pw = f.password.empty() && !f.owner ? "" : (f.owner ? " -opw " : " -upw ") + quote(f.password);
    std::string out = tool("pdfinfo -box -f 1 -l " + std::to_string(last) + pw + " " + quote(full));
    std::map<int, PageBoxes> m;
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
        int n;
        char what[32];
        double a, b, c, e;
        // "Page 3 MediaBox: 0.00 0.00 612.00 792.00" gives n 3, what "MediaBox" and four numbers;
        // other box names also parse but select no box and are dropped.
        if (sscanf(line.c_str(), "Page %d %31[A-Za-z]: %lf %lf %lf %lf", &n, what, &a, &b, &c, &e) == 6) {
            double *box = strcmp(what, "MediaBox") == 0 ? m[n].media : strcmp(what, "CropBox") == 0 ? m[n].crop : NULL;
            if (box != NULL) {
                box[0] = a;
                box[1] = b;
                box[2] = c;
                box[3] = e;
            }
        } else if (sscanf(line.c_str(), "Page %d rot: %lf", &n, &a) == 2) {
            m[n].rot = (int) a;
        }
    }
    return m;
}

TEST(KruxCorpus, PageBoxesRotationAndSizes)
{
    if (!have_tools("pdfinfo")) GTEST_SKIP() << "corpus or pdfinfo absent";
    int compared = 0;
    for (const CFile &f : corpus_files()) {
        if (f.group == "damaged" || f.check != "ok") continue;
        Doc d(f);
        d.want_full();
        if (!d.ok()) continue;
        int pages = (int) d.num("length:pages");
        // At most the first twelve pages are checked, to keep the pdfinfo run and the number of
        // questions bounded.
        int last = pages < 12 ? pages : 12;
        std::map<int, PageBoxes> boxes = pdfinfo_boxes(f, d.full, last);
        for (int n = 1; n <= last; n++) {
            if (!boxes.count(n)) continue;
            const PageBoxes &b = boxes[n];
            std::string pg = "pages[" + std::to_string(n - 1) + "]";
            int rot = (int) d.num(pg + "/Rotate");
            // Normalizes negative rotations: -90 gives ((-90 % 360) + 360) % 360 = 270.
            EXPECT_EQ(rot, ((b.rot % 360) + 360) % 360) << f.path << " page " << n;
            double m[4];
            for (int i = 0; i < 4; i++) m[i] = d.num(pg + "/MediaBox[" + std::to_string(i) + "]");
            // The corners may be stored in either order, so min and max are compared: [612 792 0
            // 0] is checked as 0 0 612 792.
            if (!std::isnan(m[0])) {
                EXPECT_NEAR(std::min(m[0], m[2]), b.media[0], 0.01) << f.path << " page " << n;
                EXPECT_NEAR(std::min(m[1], m[3]), b.media[1], 0.01) << f.path << " page " << n;
                EXPECT_NEAR(std::max(m[0], m[2]), b.media[2], 0.01) << f.path << " page " << n;
                EXPECT_NEAR(std::max(m[1], m[3]), b.media[3], 0.01) << f.path << " page " << n;
            }
            // Width and height come from the CropBox, which also stays at zeros when pdfinfo
            // printed none, so such pages are skipped by the next check.
            double w = b.crop[2] - b.crop[0], h = b.crop[3] - b.crop[1];
            /* a CropBox outside the MediaBox: the reader stands in a small
             * box where poppler has none */
            if (w <= 0 || h <= 0) continue;
            // A quarter turn swaps the sides: a 612 by 792 crop rotated 90 is expected as width
            // 792 and height 612.
            if (rot == 90 || rot == 270) std::swap(w, h);
            EXPECT_NEAR(d.num(pg + "/width"), w, 0.01) << f.path << " page " << n;
            EXPECT_NEAR(d.num(pg + "/height"), h, 0.01) << f.path << " page " << n;
            compared++;
        }
    }
    EXPECT_GT(compared, 0);
}

/* qpdf's JSON of every file reduced to lines by one run of a small script
 * (the interpreter starts once): for file i the lines that body prints
 * while d is its JSON and PAGES its page count.  Files on which qpdf warns
 * get no entry when clean is set. */
std::map<int, std::string> json_lines(const std::vector<CFile> &files, const std::string &keys,
                                      const std::string &body, bool clean = false)
{
    // Each file's JSON lands in this directory as <index>.json, so the index in the map matches
    // the position in files.
    std::string dir = zt::make_tmpdir("/tmp/qex_krux_json_");
    std::string pages = "{";
    for (size_t i = 0; i < files.size(); i++) {
        const CFile &f = files[i];
        std::string full = corpus_dir() + "/" + f.path;
        int rc = zt::run_rc("qpdf" + qpdf_pw(f) + " --json" + keys + " " + quote(full) + " > " +
                            quote(dir + "/" + std::to_string(i) + ".json"));
        // With clean, any nonzero exit from qpdf, including warnings, deletes the JSON, so that
        // file gets no entry at all.
        if (clean && rc != 0) unlink((dir + "/" + std::to_string(i) + ".json").c_str());
        // PAGES is the manifest page count capped at 40, and a negative count becomes 0, bounding
        // the lines a per-page script prints.
        int n = f.pages < 40 ? f.pages : 40;
        pages += std::to_string(i) + ": " + std::to_string(n > 0 ? n : 0) + ", ";
    }
    pages += "}";
    std::string indented;
    std::stringstream in(body);
    std::string line;
    while (std::getline(in, line)) indented += "    " + line + "\n";
    // body becomes the body of run() by being indented four spaces; each loaded file prints "@i"
    // before its lines, and a file whose JSON fails to load prints nothing.
    std::string script = "import json, os, sys\n"
                         "pages = " + pages + "\n"
                         "def run(i, d, PAGES):\n" + indented +
                         "for i in sorted(pages):\n"
                         "    path = '" + dir + "/%d.json' % i\n"
                         "    if not os.path.exists(path): continue\n"
                         "    try:\n"
                         "        d = json.load(open(path))\n"
                         "    except Exception:\n"
                         "        continue\n"
                         "    print('@%d' % i)\n"
                         "    run(i, d, pages[i])\n";
    std::string out = zt::python(script, "json");
    zt::run_rc("rm -rf " + quote(dir));
    std::map<int, std::string> m;
    std::stringstream ss(out);
    int cur = -1;
    while (std::getline(ss, line)) {
        // A "@i" marker switches the current file and creates its entry even if the body prints
        // nothing, so count() shows which files qpdf answered.
        if (!line.empty() && line[0] == '@') {
            cur = atoi(line.c_str() + 1);
            m[cur];
        } else if (cur >= 0) {
            m[cur] += line + "\n";
        }
    }
    return m;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> v;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) v.push_back(line);
    return v;
}

std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> v;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) v.push_back(cell);
    return v;
}

/* Labels by the usual rules; pages whose roman numeral would use one of
 * this system's subtractions beyond the usual ones (45, 95, 450, 950 ...)
 * are given as "?". */
const char kLabelScript[] =
    "labels = d.get('pagelabels', [])\n"
    "def roman(v):\n"
    "    r = v % 1000\n"
    "    if (r % 100) in range(45, 50) or (r % 100) in range(95, 100) or r >= 950 or r in range(450, 500):\n"
    "        return None\n"
    "    out = 'M' * (v // 1000)\n"
    "    for val, sym in ((900,'CM'),(500,'D'),(400,'CD'),(100,'C'),(90,'XC'),(50,'L'),(40,'XL'),(10,'X'),(9,'IX'),(5,'V'),(4,'IV'),(1,'I')):\n"
    "        while r >= val:\n"
    "            out += sym; r -= val\n"
    "    return out\n"
    "def text(v):\n"
    "    return v[2:] if isinstance(v, str) and v.startswith('u:') else v\n"
    "for page in range(PAGES):\n"
    "    rng = None\n"
    "    for l in labels:\n"
    "        if l['index'] <= page: rng = l\n"
    "    if not labels or labels[0]['index'] != 0 or rng is None:\n"
    "        print(page + 1); continue\n"
    "    lab = rng['label']\n"
    "    st = lab.get('/St', 1)\n"
    "    if not isinstance(st, int) or st < 1:\n"
    "        print(page + 1); continue\n"
    "    v = st + page - rng['index']\n"
    "    s = lab.get('/S')\n"
    "    pre = text(lab.get('/P', 'u:')) or ''\n"
    "    if s is None: print(pre)\n"
    "    elif s == '/D': print(pre + str(v))\n"
    "    elif s in ('/A', '/a'):\n"
    "        c = chr(ord('A' if s == '/A' else 'a') + (v - 1) % 26)\n"
    "        print(pre + c * ((v - 1) // 26 + 1))\n"
    "    elif s in ('/R', '/r'):\n"
    "        r = roman(v)\n"
    "        print('?' if r is None else pre + (r if s == '/R' else r.lower()))\n"
    "    else: print(page + 1)\n";

// The script finds the last label range starting at or before each page and numbers from its /St:
// a range at index 2 with /St 1 and /r gives page 4 the value 3, hence "iii", while /A with value
// 28 gives "BB".
TEST(KruxCorpus, PageLabels)
{
    if (!have_tools("qpdf") || !zt::have_tool("python3")) GTEST_SKIP() << "corpus, qpdf or python absent";
    std::vector<CFile> files;
    for (const CFile &f : corpus_files())
        if (f.group != "damaged" && f.pages > 0) files.push_back(f);
    // Expected labels come from qpdf's pagelabels JSON, one line per page, up to the capped page
    // count.
    std::map<int, std::string> labels = json_lines(files, " --json-key=pagelabels", kLabelScript);
    int compared = 0;
    for (size_t i = 0; i < files.size(); i++) {
        if (!labels.count((int) i)) continue;
        std::vector<std::string> expect = split_lines(labels[(int) i]);
        Doc d(files[i]);
        d.want_full();
        // Files whose page count differs from the manifest are skipped, because the expected lines
        // were computed from the manifest count.
        if (!d.ok() || d.num("length:pages") != files[i].pages) continue;
        for (size_t n = 0; n < expect.size(); n++) {
            // "?" marks a roman numeral the script does not predict, so that page is not compared.
            if (expect[n] == "?") continue;
            EXPECT_EQ(d.str("pages[" + std::to_string(n) + "]/label"), expect[n]) << files[i].path << " page " << n;
            compared++;
        }
    }
    EXPECT_GT(compared, 0);
}

// Prints, per outline item in depth-first order, its object number, depth, 1-based destination
// page or -1, and title with any "u:" prefix removed.
const char kOutlineScript[] =
    "def walk(items, level):\n"
    "    for it in items:\n"
    "        t = it.get('title', '')\n"
    "        t = t[2:] if t.startswith('u:') else t\n"
    "        p = it.get('destpageposfrom1')\n"
    "        print('%s\\t%d\\t%s\\t%s' % (it['object'].split()[0], level, -1 if p is None else p, t))\n"
    "        walk(it.get('kids', []), level + 1)\n"
    "walk(d.get('outlines', []), 0)\n";

TEST(KruxCorpus, Outlines)
{
    if (!have_tools("qpdf") || !zt::have_tool("python3")) GTEST_SKIP() << "corpus, qpdf or python absent";
    std::vector<CFile> files;
    for (const CFile &f : corpus_files())
        if (f.group != "damaged" && f.check == "ok") files.push_back(f);
    std::map<int, std::string> outlines = json_lines(files, " --json-key=outlines", kOutlineScript);
    int compared = 0;
    for (size_t k = 0; k < files.size(); k++) {
        if (!outlines.count((int) k)) continue;
        std::vector<std::string> expect = split_lines(outlines[(int) k]);
        const CFile &f = files[k];
        Doc d(f);
        d.want_full();
        if (!d.ok()) continue;
        int n = (int) d.num("length:bookmarks");
        // Counts must agree before items are compared by position, since a mismatch would shift
        // every later item.
        EXPECT_EQ(n, (int) expect.size()) << f.path;
        if (n != (int) expect.size()) continue;
        // At most 200 items per file are compared.
        for (int i = 0; i < n && i < 200; i++) {
            std::vector<std::string> e = split_tabs(expect[i]);
            if (e.size() < 3) continue;
            std::string b = "bookmarks[" + std::to_string(i) + "]";
            EXPECT_EQ(d.num("objectid:" + b), atof(e[0].c_str())) << f.path << " " << b;
            EXPECT_EQ(d.num(b + "/level"), atof(e[1].c_str())) << f.path << " " << b;
            /* qpdf leaves the pages of actions and named destinations open */
            if (e[2] != "-1") {
                EXPECT_EQ(d.num(b + "/destpage"), atof(e[2].c_str())) << f.path << " " << b;
            }
            // An empty title leaves a trailing tab that split_tabs does not turn into a cell, so
            // such titles are not compared.
            if (e.size() > 3) {
                EXPECT_EQ(d.str(b + "/Title"), e[3]) << f.path << " " << b;
            }
            compared++;
        }
    }
    EXPECT_GT(compared, 0);
}

// Prints, per field qpdf lists, its object number, field type without the slash ("/Tx" becomes
// "Tx"), flags, quadding and full name, tab-separated.
const char kFieldScript[] =
    "for fld in d.get('acroform', {}).get('fields', []):\n"
    "    ft = fld.get('fieldtype') or ''\n"
    "    print('%s\\t%s\\t%d\\t%d\\t%s' % (fld['object'].split()[0], ft.lstrip('/'), fld.get('fieldflags', 0),\n"
    "          fld.get('quadding', 0), fld.get('fullname', '')))\n";

/* Our full name of a kid without /T in a group of several is the group's
 * name followed by #n; qpdf gives the group's name alone. */
std::string without_kid_numbers(const std::string &name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); i++) {
        // Drops '#' and the digits after it: "group#2" becomes "group" and "a#12.b" becomes "a.b",
        // while "a#x" is kept as it is.
        if (name[i] == '#' && i + 1 < name.size() && isdigit((unsigned char) name[i + 1])) {
            i++;
            while (i + 1 < name.size() && isdigit((unsigned char) name[i + 1])) i++;
            continue;
        }
        out += name[i];
    }
    return out;
}

TEST(KruxCorpus, AcroFormFields)
{
    if (!have_tools("qpdf") || !zt::have_tool("python3")) GTEST_SKIP() << "corpus, qpdf or python absent";
    std::vector<CFile> files;
    for (const CFile &f : corpus_files())
        if (f.group != "damaged") files.push_back(f);
    /* qpdf also lists widgets that /Fields does not reach, with a warning:
     * only files it reads without warnings are compared */
    std::map<int, std::string> fields = json_lines(files, " --json-key=acroform", kFieldScript, true);
    int compared = 0;
    for (size_t k = 0; k < files.size(); k++) {
        if (!fields.count((int) k)) continue;
        std::vector<std::string> expect = split_lines(fields[(int) k]);
        if (expect.empty()) continue;
        const CFile &f = files[k];
        Doc d(f);
        d.want_full();
        if (!d.ok()) continue;
        int n = (int) d.num("length:fields");
        std::map<long, int> index;
        // Maps each field's object number to its position in fields, so qpdf's lines, which are
        // keyed by object, can be looked up in any order.
        for (int i = 0; i < n; i++) index[(long) d.num("objectid:fields[" + std::to_string(i) + "]")] = i;
        for (const std::string &line : expect) {
            std::vector<std::string> e = split_tabs(line);
            if (e.size() < 5) continue;
            long id = atol(e[0].c_str());
            EXPECT_TRUE(index.count(id)) << f.path << " field object " << id;
            if (!index.count(id)) continue;
            std::string x = "fields[" + std::to_string(index[id]) + "]";
            EXPECT_EQ(without_kid_numbers(d.str(x + "/fullname")), e[4]) << f.path << " " << x;
            // A field with no type prints an empty type, which is not compared.
            if (!e[1].empty()) {
                EXPECT_EQ(d.str(x + "/FT"), e[1]) << f.path << " " << x;
            }
            EXPECT_EQ(d.num(x + "/Ff"), atof(e[2].c_str())) << f.path << " " << x;
            EXPECT_EQ(d.num(x + "/Q"), atof(e[3].c_str())) << f.path << " " << x;
            compared++;
        }
    }
    EXPECT_GT(compared, 0);
}

// Prints one line: 1 or 0 for encrypted, then P, R, V, key bits and method as qpdf gives them.
const char kEncryptScript[] =
    "e = d.get('encrypt', {})\n"
    "p = e.get('parameters', {})\n"
    "print('%d\\t%s\\t%s\\t%s\\t%s\\t%s' % (1 if e.get('encrypted') else 0, p.get('P'), p.get('R'),\n"
    "      p.get('V'), p.get('bits'), p.get('method')))\n";

TEST(KruxCorpus, EncryptionFacts)
{
    if (!have_tools("qpdf") || !zt::have_tool("python3")) GTEST_SKIP() << "corpus, qpdf or python absent";
    std::vector<CFile> files;
    for (const CFile &f : corpus_files())
        if (f.group == "encrypted" || f.group == "normal") files.push_back(f);
    std::map<int, std::string> facts = json_lines(files, " --json-key=encrypt", kEncryptScript);
    int compared = 0;
    for (size_t k = 0; k < files.size(); k++) {
        // A file with no entry yields an empty entry here, so it is skipped by the single-line
        // check.
        std::vector<std::string> lines = split_lines(facts[(int) k]);
        if (lines.size() != 1) continue;
        const CFile &f = files[k];
        Doc d(f);
        if (!d.ok()) continue;
        std::vector<std::string> e = split_tabs(lines[0]);
        ASSERT_EQ(e.size(), 6u) << lines[0];
        int algorithm = (int) d.num("encrypt/algorithm");
        if (e[0] == "0") {
            EXPECT_EQ(algorithm, 0) << f.path;
            EXPECT_EQ(d.str("encrypt/description"), "No encryption") << f.path;
            continue;
        }
        int P = atoi(e[1].c_str()), R = atoi(e[2].c_str());
        const std::string &method = e[5];
        int expect = -1;
        // RC4 maps revision 2 to 1, revision 3 to 2 and any other revision to 3; AESv2 is 4; AESv3
        // is 9 for revision 5 and 11 otherwise; other methods leave the algorithm unchecked.
        if (method == "RC4") expect = R == 2 ? 1 : R == 3 ? 2 : 3;
        if (method == "AESv2") expect = 4;
        if (method == "AESv3") expect = R == 5 ? 9 : 11;
        if (expect >= 0) {
            EXPECT_EQ(algorithm, expect) << f.path << " " << lines[0];
        }
        EXPECT_EQ(d.num("encrypt/length"), atof(e[4].c_str())) << f.path;
        const struct {
            const char *key;
            int bit;
        } perms[] = {{"noprint", 4},   {"nomodify", 8},        {"nocopy", 16},       {"noannots", 32},
                     {"noforms", 256}, {"noaccessible", 512}, {"noassemble", 1024}, {"nohiresprint", 2048}};
        // A set bit in P allows the action, so the matching "no" answer is "false": P = -4 sets
        // every listed bit and all answers are "false", while P = -44 clears 8 and 32, making
        // nomodify and noannots "true".
        for (auto &pm : perms)
            EXPECT_EQ(d.str(std::string("encrypt/") + pm.key), (P & pm.bit) ? "false" : "true")
                << f.path << " " << pm.key;
        compared++;
    }
    EXPECT_GT(compared, 0);
}

TEST(KruxCorpus, IccProfileChecksums)
{
    if (!have_tools("qpdf")) GTEST_SKIP() << "corpus or qpdf absent";
    int compared = 0;
    for (const CFile &f : corpus_files()) {
        if (f.group == "damaged") continue;
        Doc d(f);
        d.want_full();
        // Only documents whose /Root/OutputIntents is an array are examined, and only entries
        // whose DestOutputProfile is a stream.
        if (!d.ok() || d.str("type:/Root/OutputIntents") != "array") continue;
        int n = (int) d.num("length:/Root/OutputIntents");
        for (int k = 0; k < n; k++) {
            std::string oi = "/Root/OutputIntents[" + std::to_string(k) + "]/DestOutputProfile";
            if (d.str("type:" + oi) != "stream") continue;
            long id = (long) d.num("objectid:" + oi);
            // qpdf prints the profile stream with its filters applied, so the checksum is taken
            // over decoded bytes.
            std::string data = tool("qpdf" + qpdf_pw(f) + " --show-object=" + std::to_string(id) +
                                    " --filtered-stream-data " + quote(d.full));
            // The profile's index in iccprofiles is read from the output intent rather than
            // assumed to follow the array order.
            int index = (int) d.num(oi + "/iccprofileid");
            std::string sum = d.str("iccprofiles[" + std::to_string(index) + "]/checksum");
            EXPECT_EQ(sum, krux_profile_id_hex(data)) << f.path << " " << oi;
            EXPECT_EQ(d.str("iccprofiles[" + std::to_string(index) + "]/errormessage"), "") << f.path;
            compared++;
        }
    }
    // No profile in the sample is treated as a skip rather than a failure, unlike the other tests'
    // count checks.
    if (compared == 0) GTEST_SKIP() << "no embedded output-intent profile in the corpus sample";
}

}  // namespace
