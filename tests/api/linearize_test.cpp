/* Tests of linearized output through the create road: a table of hand-made
 * documents (one page, pages sharing fonts under an inheriting page tree,
 * thumbnails, outlines, forms, tagged, article threads, a wrong page count,
 * encrypted input and output, in-memory output) and the corpus.  qpdf
 * judges the structure and the hint tables, pdfinfo the linearization
 * flag, pdftoppm the first and last page against the input's. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zorvlib.h"
#include "pdf_fixture.h"
#include "test_support.h"

namespace {

using zt::corpus_dir;
using zt::have_corpus;
using zt::have_tool;
using zt::quick;
using zt::quote;
using zt::run_rc;

/* The scratch folder, made on first use and removed when the program ends. */
std::string tmpdir()
{
    static zt::TempDir dir("zorv_linearize_");
    return dir.path;
}

/* ===================================================================== */
/* Copying                                                                 */
/* ===================================================================== */

/* Opens in and writes out (memory when out is empty) under the host's try
 * level; no C++ object lives in this frame.  The memory pieces go to
 * sink. */
int copy_try(ZORV *p, const char *in, const char *openopts, const char *out, char *optbuf,
             size_t size, const char *opts, void (*sink)(void *, const char *, long), void *ctx,
             const char **msg)
{
    volatile int ok = 0;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, in, 0, openopts);
        if (doc >= 0) {
            snprintf(optbuf, size, "input=%d %s", doc, opts);
            ok = ZORV_create_document(p, out, 0, optbuf) == 1;
            if (ok && out[0] == 0) {
                for (;;) {
                    long n = 0;
                    const char *buf = ZORV_get_buffer(p, &n);
                    if (buf == NULL || n == 0) break;
                    sink(ctx, buf, n);
                }
            }
            if (!ok) *msg = ZORV_get_errmsg(p);
            ZORV_close_document(p, doc, "");
        } else {
            *msg = ZORV_get_errmsg(p);
        }
    }
    ZORV_CATCH(p)
    {
        *msg = ZORV_get_errmsg(p);
        ok = 0;
    }
    return ok;
}

void append_piece(void *ctx, const char *data, long n)
{
    ((std::string *)ctx)->append(data, (size_t)n);
}

/* Writes a copy of in to out with the create options; with inmemory the
 * library writes into memory and the test saves the bytes as out. */
bool copy_document(const std::string &in, const std::string &openopts, const std::string &out,
                   const std::string &opts, bool inmemory, std::string *err)
{
    ZORV *p = ZORV_new();
    if (p == NULL) return false;
    std::vector<char> optbuf(opts.size() + 32);
    std::string mem;
    const char *msg = NULL;
    int ok = copy_try(p, in.c_str(), openopts.c_str(), inmemory ? "" : out.c_str(), optbuf.data(),
                      optbuf.size(), opts.c_str(), append_piece, &mem, &msg);
    if (!ok) *err = msg != NULL ? msg : "failed";
    ZORV_delete(p);
    if (ok && inmemory) zt::spit(out, mem);
    return ok != 0;
}

/* ===================================================================== */
/* Independent judges                                                      */
/* ===================================================================== */

std::string pw_arg(const std::string &flag, const std::string &pw)
{
    return pw.empty() ? "" : flag + quote(pw) + " ";
}

/* Poppler's tools take an owner or a user password. */
std::string poppler_pw(const std::string &pw)
{
    return pw_arg("-opw ", pw) + pw_arg("-upw ", pw);
}

/* Exit code of qpdf with its report (stdout) in *text and its warnings
 * (stderr, for failure messages) in *warn. */
int qpdf(const std::string &args, const std::string &f, const std::string &pw, std::string *text,
         std::string *warn = NULL)
{
    return zt::run_judge("qpdf " + args + " " + pw_arg("--password=", pw) + quote(f), text, warn);
}

int npages(const std::string &f, const std::string &pw)
{
    std::string out;
    int rc = qpdf("--show-npages", f, pw, &out);
    if (rc != 0 && rc != 3) return -1;
    return atoi(out.c_str());
}

/* The line of pdfinfo's report (with the arguments args) that starts with
 * key, without the key. */
std::string pdfinfo_field(const std::string &f, const std::string &args, const std::string &key)
{
    std::string out;
    run_rc("pdfinfo " + args + " " + quote(f), &out);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
        size_t v = line.find_first_not_of(' ', key.size() + 1);
        return v == std::string::npos ? "" : line.substr(v);
    }
    return "";
}

/* Page k at 30 dpi; empty when pdftoppm fails.  Poppler loops on the
 * recovered copy of a damaged corpus file: a render is stopped after ten
 * seconds of processor time (a page takes well under a second), which
 * counts the same on a busy machine as on a quiet one. */
std::string render_page(const std::string &f, const std::string &pw, int k)
{
    static int counter = 0;
    std::string prefix = tmpdir() + "/r" + std::to_string(counter++);
    std::string page = std::to_string(k);
    if (run_rc("ulimit -t 10; pdftoppm -r 30 -singlefile -f " + page + " -l " + page + " " + poppler_pw(pw) +
               quote(f) + " " + quote(prefix)) != 0)
        return "";
    std::string img = zt::slurp(prefix + ".ppm");
    unlink((prefix + ".ppm").c_str());
    return img;
}

/* A file the linearized copy is compared with. */
struct Reference {
    std::string path, pw;
    bool recheck; /* a corpus file: a page that differs is rendered again
                  * (some files render differently every time), and a
                  * page it cannot render is not judged */
};

/* The judgement every linearized output must pass: qpdf finds no fault
 * (or no other than check_rc, the exit of the input's plain copy), the
 * linearization and its hint tables are right, pdfinfo calls it optimized,
 * the page count is the reference's and the first and last page look as
 * they do in the reference. */
void expect_linearized(const Reference &ref, const std::string &out, const std::string &outpw,
                       int check_rc = 0)
{
    std::string text, warn;
    int rc = qpdf("--check", out, outpw, &text, &warn);
    EXPECT_TRUE(rc == 0 || rc == check_rc) << "qpdf --check exit " << rc << "\n" << text << warn;
    EXPECT_EQ(qpdf("--check-linearization", out, outpw, &text, &warn), 0) << text << warn;
    EXPECT_EQ(pdfinfo_field(out, poppler_pw(outpw), "Optimized"), "yes");
    int n = npages(ref.path, ref.pw);
    EXPECT_EQ(npages(out, outpw), n);
    std::vector<int> check = {1};
    if (n > 1) check.push_back(n);
    for (int k : check) {
        std::string a = render_page(ref.path, ref.pw, k);
        if (a.empty()) {
            EXPECT_TRUE(ref.recheck) << "page " << k << " of the reference not rendered";
            continue;
        }
        std::string b = render_page(out, outpw, k);
        if (a != b && ref.recheck && a != render_page(ref.path, ref.pw, k)) continue;
        EXPECT_TRUE(a == b) << "page " << k << " differs from the input's";
    }
}

void expect_linearized(const std::string &in, const std::string &inpw, const std::string &out,
                       const std::string &outpw)
{
    expect_linearized(Reference{in, inpw, false}, out, outpw);
}

/* The bodies of the objects of a file as written ("N 0 obj" to
 * "endobj"), for files whose dictionaries are plain text. */
std::vector<std::string> object_texts(const std::string &data)
{
    std::vector<std::string> objs;
    size_t at = 0;
    while ((at = data.find(" 0 obj", at)) != std::string::npos) {
        size_t end = data.find("endobj", at);
        if (end == std::string::npos) break;
        objs.push_back(data.substr(at, end - at));
        at = end;
    }
    return objs;
}

/* ===================================================================== */
/* Fixtures                                                                */
/* ===================================================================== */

std::string content(const std::string &ops)
{
    return zt::stream_obj("", ops);
}

std::string text_ops(const std::string &font, const std::string &text, int y = 100)
{
    return "BT /" + font + " 20 Tf 20 " + std::to_string(y) + " Td (" + text + ") Tj ET\n";
}

const char *const helvetica = "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>";
const char *const courier = "<</Type/Font/Subtype/Type1/BaseFont/Courier>>";

/* A 2 x 2 gray image. */
std::string image(const std::string &colorspace = "/DeviceGray")
{
    return zt::stream_obj("/Type/XObject/Subtype/Image/Width 2/Height 2/BitsPerComponent 8/ColorSpace" +
                              colorspace,
                          std::string("\x20\xA0\x60\xE0", 4));
}

/* Objects from number 1, each given its number in the order added. */
struct Objs {
    std::vector<std::string> v;
    int add(const std::string &body)
    {
        v.push_back(body);
        return (int)v.size();
    }
    void set(int n, const std::string &body) { v[(size_t)n - 1] = body; }
    int reserve() { return add("null"); }
};

std::string ref(int n)
{
    return std::to_string(n) + " 0 R";
}

std::string one_page()
{
    Objs o;
    int cat = o.reserve(), pages = o.reserve(), page = o.reserve(), font = o.add(helvetica);
    int c = o.add(content(text_ops("F1", "One") + "0 0 1 rg 20 20 60 40 re f\n"));
    o.set(cat, "<</Type/Catalog/Pages " + ref(pages) + ">>");
    o.set(pages, "<</Type/Pages/Kids[" + ref(page) + "]/Count 1>>");
    o.set(page, "<</Type/Page/Parent " + ref(pages) + "/MediaBox[0 0 200 200]/Resources<</Font<</F1 " +
                    ref(font) + ">>>>/Contents " + ref(c) + ">>");
    return zt::make_pdf(o.v);
}

/* Six pages under a two-level tree whose nodes pass down resources, boxes
 * and rotation; a font used by every page, a second one by pages 5 and 6,
 * an image by pages 2, 4, 5 and 6.  count_entry replaces the root's
 * /Count when given. */
std::string shared_pages(const std::string &count_entry = "")
{
    Objs o;
    int cat = o.reserve(), root = o.reserve(), left = o.reserve(), right = o.reserve();
    int f1 = o.add(helvetica), f2 = o.add(courier), im = o.add(image());
    int res_root = o.add("<</Font<</F1 " + ref(f1) + ">>>>");
    int res_right = o.add("<</Font<</F1 " + ref(f1) + "/F2 " + ref(f2) + ">>/XObject<</Im " + ref(im) + ">>>>");
    std::vector<int> kids;
    for (int k = 1; k <= 6; k++) {
        int parent = k <= 3 ? left : right;
        std::string ops = text_ops("F1", "Page " + std::to_string(k));
        if (k >= 4 || k == 2) ops += "q 40 0 0 40 120 20 cm /Im Do Q\n";
        if (k >= 5) ops += text_ops("F2", "Courier", 60);
        int c = o.add(content(ops));
        std::string extra;
        if (k == 2)
            extra = "/Resources<</Font<</F1 " + ref(f1) + ">>/XObject<</Im " + ref(im) + ">>>>";
        if (k == 3) extra = "/Rotate 180";
        kids.push_back(o.add("<</Type/Page/Parent " + ref(parent) + "/Contents " + ref(c) + extra + ">>"));
    }
    o.set(cat, "<</Type/Catalog/Pages " + ref(root) + ">>");
    o.set(root, "<</Type/Pages/Kids[" + ref(left) + " " + ref(right) + "]" +
                    (count_entry.empty() ? "/Count 6" : count_entry) +
                    "/MediaBox[0 0 200 200]/Resources " + ref(res_root) + "/Rotate 0>>");
    o.set(left, "<</Type/Pages/Parent " + ref(root) + "/Kids[" + ref(kids[0]) + " " + ref(kids[1]) + " " +
                    ref(kids[2]) + "]/Count 3/Rotate 90>>");
    o.set(right, "<</Type/Pages/Parent " + ref(root) + "/Kids[" + ref(kids[3]) + " " + ref(kids[4]) + " " +
                     ref(kids[5]) + "]/Count 3/Resources " + ref(res_right) + "/CropBox[10 10 190 190]>>");
    return zt::make_pdf(o.v);
}

/* Pages with a plain text each, their objects reserved first so that a
 * fixture can fill in what refers to them; returns the page numbers. */
std::vector<int> plain_pages(Objs &o, int pages, int n, const std::vector<std::string> &extra = {})
{
    int font = o.add(helvetica);
    std::vector<int> ids;
    for (int k = 1; k <= n; k++) ids.push_back(o.reserve());
    for (int k = 1; k <= n; k++) {
        int c = o.add(content(text_ops("F1", "Page " + std::to_string(k))));
        std::string more = (size_t)k <= extra.size() ? extra[(size_t)k - 1] : "";
        o.set(ids[(size_t)k - 1], "<</Type/Page/Parent " + ref(pages) +
                                      "/MediaBox[0 0 200 200]/Resources<</Font<</F1 " + ref(font) +
                                      ">>>>/Contents " + ref(c) + more + ">>");
    }
    return ids;
}

std::string kids_text(const std::vector<int> &ids)
{
    std::string t;
    for (int id : ids) t += ref(id) + " ";
    return t;
}

/* Three pages, thumbnails on pages 1 and 3 sharing their color space. */
std::string thumbnails()
{
    Objs o;
    int cat = o.reserve(), pages = o.reserve();
    int cs = o.add("[/CalGray<</WhitePoint[0.9505 1 1.089]>>]");
    int t1 = o.add(image(" " + ref(cs))), t3 = o.add(image(" " + ref(cs)));
    std::vector<int> ids = plain_pages(o, pages, 3, {"/Thumb " + ref(t1), "", "/Thumb " + ref(t3)});
    o.set(cat, "<</Type/Catalog/Pages " + ref(pages) + ">>");
    o.set(pages, "<</Type/Pages/Kids[" + kids_text(ids) + "]/Count 3>>");
    return zt::make_pdf(o.v);
}

/* Three pages with a nested outline: destinations, a go-to action that a
 * link on page 2 uses too, a named destination. */
std::string outlines(bool use_outlines)
{
    Objs o;
    int cat = o.reserve(), pages = o.reserve(), top = o.reserve();
    int a = o.reserve(), a1 = o.reserve(), b = o.reserve(), c = o.reserve(), go = o.reserve();
    int link = o.reserve();
    std::vector<int> ids = plain_pages(o, pages, 3, {"", "/Annots[" + ref(link) + "]"});
    o.set(go, "<</S/GoTo/D[" + ref(ids[2]) + "/Fit]>>");
    o.set(link, "<</Type/Annot/Subtype/Link/Rect[20 90 120 120]/Border[0 0 0]/A " + ref(go) + ">>");
    o.set(top, "<</Type/Outlines/First " + ref(a) + "/Last " + ref(c) + "/Count 4>>");
    o.set(a, "<</Title(A)/Parent " + ref(top) + "/Next " + ref(b) + "/First " + ref(a1) + "/Last " + ref(a1) +
                 "/Count 1/Dest[" + ref(ids[0]) + "/Fit]>>");
    o.set(a1, "<</Title(A1)/Parent " + ref(a) + "/Dest[" + ref(ids[1]) + "/XYZ null null null]>>");
    o.set(b, "<</Title(B)/Parent " + ref(top) + "/Prev " + ref(a) + "/Next " + ref(c) + "/A " + ref(go) + ">>");
    o.set(c, "<</Title(C)/Parent " + ref(top) + "/Prev " + ref(b) + "/Dest(third)>>");
    int dests = o.add("<</Names[(third)[" + ref(ids[2]) + "/Fit]]>>");
    o.set(cat, "<</Type/Catalog/Pages " + ref(pages) + "/Outlines " + ref(top) + "/Names<</Dests " +
                   ref(dests) + ">>" + (use_outlines ? "/PageMode/UseOutlines" : "") + ">>");
    o.set(pages, "<</Type/Pages/Kids[" + kids_text(ids) + "]/Count 3>>");
    return zt::make_pdf(o.v);
}

/* Two pages with a text field on each, sharing the form's font; with
 * use_outlines the document opens with the (absent) outlines shown. */
std::string acroform(bool use_outlines = false)
{
    Objs o;
    int cat = o.reserve(), pages = o.reserve(), w1 = o.reserve(), w2 = o.reserve();
    int helv = o.add(helvetica);
    auto appearance = [&](const std::string &text) {
        return o.add(zt::stream_obj("/Type/XObject/Subtype/Form/BBox[0 0 160 40]/Resources<</Font<</Helv " +
                                        ref(helv) + ">>>>",
                                    "/Tx BMC 0 0 1 rg 0 0 160 40 re f BT 0 g /Helv 16 Tf 4 12 Td (" + text +
                                        ") Tj ET EMC"));
    };
    int ap1 = appearance("first"), ap2 = appearance("second");
    std::vector<int> ids = plain_pages(o, pages, 2, {"/Annots[" + ref(w1) + "]", "/Annots[" + ref(w2) + "]"});
    o.set(w1, "<</Type/Annot/Subtype/Widget/FT/Tx/T(a)/V(first)/F 4/Rect[20 20 180 60]/P " + ref(ids[0]) +
                  "/AP<</N " + ref(ap1) + ">>/DA(/Helv 16 Tf 0 g)>>");
    o.set(w2, "<</Type/Annot/Subtype/Widget/FT/Tx/T(b)/V(second)/F 4/Rect[20 20 180 60]/P " + ref(ids[1]) +
                  "/AP<</N " + ref(ap2) + ">>/DA(/Helv 16 Tf 0 g)>>");
    int form = o.add("<</Fields[" + ref(w1) + " " + ref(w2) + "]/DR<</Font<</Helv " + ref(helv) +
                     ">>>>/DA(/Helv 0 Tf 0 g)>>");
    o.set(cat, "<</Type/Catalog/Pages " + ref(pages) + "/AcroForm " + ref(form) +
                   (use_outlines ? "/PageMode/UseOutlines" : "") + ">>");
    o.set(pages, "<</Type/Pages/Kids[" + kids_text(ids) + "]/Count 2>>");
    return zt::make_pdf(o.v);
}

/* Two tagged pages: marked content, a structure tree with a parent tree
 * and a link annotation reached from both its page and the tree. */
std::string tagged()
{
    Objs o;
    int cat = o.reserve(), pages = o.reserve(), str = o.reserve(), doc = o.reserve();
    int p1 = o.reserve(), p2 = o.reserve(), lk = o.reserve(), link = o.reserve(), ptree = o.reserve();
    int font = o.add(helvetica);
    std::vector<int> ids;
    for (int k = 1; k <= 2; k++) ids.push_back(o.reserve());
    for (int k = 1; k <= 2; k++) {
        int c = o.add(content("/P <</MCID 0>> BDC " + text_ops("F1", "Tagged " + std::to_string(k)) + "EMC\n"));
        std::string annots = k == 1 ? "/Annots[" + ref(link) + "]" : "";
        o.set(ids[(size_t)k - 1], "<</Type/Page/Parent " + ref(pages) +
                                      "/MediaBox[0 0 200 200]/Resources<</Font<</F1 " + ref(font) +
                                      ">>>>/Contents " + ref(c) + "/StructParents " + std::to_string(k - 1) +
                                      annots + ">>");
    }
    o.set(str, "<</Type/StructTreeRoot/K " + ref(doc) + "/ParentTree " + ref(ptree) + "/ParentTreeNextKey 3>>");
    o.set(doc, "<</Type/StructElem/S/Document/P " + ref(str) + "/K[" + ref(p1) + " " + ref(p2) + " " +
                   ref(lk) + "]>>");
    o.set(p1, "<</Type/StructElem/S/P/P " + ref(doc) + "/Pg " + ref(ids[0]) + "/K 0>>");
    o.set(p2, "<</Type/StructElem/S/P/P " + ref(doc) + "/Pg " + ref(ids[1]) + "/K 0>>");
    o.set(lk, "<</Type/StructElem/S/Link/P " + ref(doc) + "/Pg " + ref(ids[0]) + "/K<</Type/OBJR/Obj " +
                  ref(link) + ">>>>");
    o.set(link, "<</Type/Annot/Subtype/Link/Rect[20 90 120 120]/Border[0 0 0]/StructParent 2"
                "/A<</S/URI/URI(https://example.org/)>>>>");
    o.set(ptree, "<</Nums[0[" + ref(p1) + "]1[" + ref(p2) + "]2 " + ref(lk) + "]>>");
    o.set(cat, "<</Type/Catalog/Pages " + ref(pages) + "/MarkInfo<</Marked true>>/StructTreeRoot " + ref(str) +
                   "/Lang(en)>>");
    o.set(pages, "<</Type/Pages/Kids[" + kids_text(ids) + "]/Count 2>>");
    return zt::make_pdf(o.v);
}

/* An article thread over pages 1 and 2 (their /B arrays). */
std::string threads()
{
    Objs o;
    int cat = o.reserve(), pages = o.reserve(), th = o.reserve(), b1 = o.reserve(), b2 = o.reserve();
    std::vector<int> ids = plain_pages(o, pages, 3, {"/B[" + ref(b1) + "]", "/B[" + ref(b2) + "]"});
    o.set(th, "<</Type/Thread/F " + ref(b1) + "/I<</Title(Story)>>>>");
    o.set(b1, "<</Type/Bead/T " + ref(th) + "/N " + ref(b2) + "/V " + ref(b2) + "/P " + ref(ids[0]) +
                  "/R[10 10 190 190]>>");
    o.set(b2, "<</Type/Bead/N " + ref(b1) + "/V " + ref(b1) + "/P " + ref(ids[1]) + "/R[10 10 190 190]>>");
    o.set(cat, "<</Type/Catalog/Pages " + ref(pages) + "/Threads[" + ref(th) + "]>>");
    o.set(pages, "<</Type/Pages/Kids[" + kids_text(ids) + "]/Count 3>>");
    return zt::make_pdf(o.v);
}

/* One row of the fixture table. */
struct LinCase {
    const char *name;
    std::function<std::string()> make;
    const char *opts;       /* create options besides linearize */
    const char *encrypt_in; /* qpdf's encryption arguments for the input, or NULL */
    const char *outpw;      /* password for the output's judges */
    bool inmemory;
};

const char *const input_pw = "own";

}  // namespace

/* ===================================================================== */
/* The fixture table                                                       */
/* ===================================================================== */

TEST(Linearize, FixtureTable)
{
    if (!have_tool("qpdf") || !have_tool("pdfinfo") || !have_tool("pdftoppm"))
        GTEST_SKIP() << "qpdf, pdfinfo or pdftoppm not installed";
    const LinCase cases[] = {
        {"one-page", one_page, "", NULL, "", false},
        {"shared-pages", [] { return shared_pages(); }, "", NULL, "", false},
        {"thumbnails", thumbnails, "", NULL, "", false},
        {"outlines", [] { return outlines(false); }, "", NULL, "", false},
        {"use-outlines", [] { return outlines(true); }, "", NULL, "", false},
        {"acroform", [] { return acroform(); }, "", NULL, "", false},
        {"use-outlines-acroform", [] { return acroform(true); }, "", NULL, "", false},
        {"tagged", tagged, "", NULL, "", false},
        {"threads", threads, "", NULL, "", false},
        {"aes256-input", [] { return shared_pages(); }, "", "--encrypt usr own 256", "", false},
        {"aes128-input", [] { return tagged(); }, "", "--encrypt usr own 128 --use-aes=y", "", false},
        {"rc4-input", [] { return acroform(); }, "", "--allow-weak-crypto --encrypt usr own 128 --use-aes=n", "",
         false},
        {"aes256-output", [] { return shared_pages(); }, "userpassword=u1 masterpassword=m1", NULL, "m1",
         false},
        {"aes128-output", [] { return outlines(true); },
         "userpassword=u1 masterpassword=m1 encryption=algo4", NULL, "u1", false},
        {"encrypted-both", [] { return acroform(); }, "userpassword=u1 masterpassword=m1", "--encrypt usr own 256",
         "m1", false},
        {"in-memory", [] { return shared_pages(); }, "", NULL, "", true},
        {"in-memory-thumbnails", thumbnails, "", NULL, "", true},
    };
    for (const LinCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = tmpdir() + "/" + c.name + "-in.pdf";
        std::string out = tmpdir() + "/" + c.name + "-lin.pdf";
        std::string inpw, openopts;
        zt::spit(in, c.make());
        if (c.encrypt_in != NULL) {
            std::string plain = in + ".plain";
            rename(in.c_str(), plain.c_str());
            ASSERT_EQ(run_rc("qpdf " + std::string(c.encrypt_in) + " -- " + quote(plain) + " " + quote(in)),
                      0);
            inpw = input_pw;
            openopts = "password={" + inpw + "}";
        }
        std::string text, warn;
        ASSERT_EQ(qpdf("--check", in, inpw, &text, &warn), 0) << text << warn;
        std::string err;
        ASSERT_TRUE(copy_document(in, openopts, out, "linearize=true " + std::string(c.opts), c.inmemory, &err))
            << err;
        expect_linearized(in, inpw, out, c.outpw);
        if (c.outpw[0] != 0) {
            std::string enc;
            qpdf("--show-encryption", out, c.outpw, &enc);
            EXPECT_NE(enc.find("R = "), std::string::npos) << enc;
        }
    }
}

/* Pages nodes pass nothing down in linearized output: the pages hold their
 * resources, boxes and rotation themselves. */
TEST(Linearize, PagesNodesCarryNoInheritedEntries)
{
    std::string in = tmpdir() + "/inherit-in.pdf", out = tmpdir() + "/inherit-lin.pdf", err;
    zt::spit(in, shared_pages());
    ASSERT_TRUE(copy_document(in, "", out, "linearize=true", false, &err)) << err;
    int nodes = 0, pages = 0;
    for (const std::string &obj : object_texts(zt::slurp(out))) {
        if (obj.find("/Type/Pages") != std::string::npos) {
            nodes++;
            for (const char *key : {"/Resources", "/MediaBox", "/CropBox", "/Rotate"})
                EXPECT_EQ(obj.find(key), std::string::npos) << key << " in " << obj;
        } else if (obj.find("/Type/Page") != std::string::npos) {
            pages++;
            EXPECT_TRUE(obj.find("/Resources<<") != std::string::npos ||
                        obj.find("/Resources ") != std::string::npos)
                << obj;
            EXPECT_NE(obj.find("/MediaBox["), std::string::npos) << obj;
        }
    }
    EXPECT_EQ(nodes, 3);
    EXPECT_EQ(pages, 6);
    /* Rotation 90 from the left node, 180 on page 3, none on the right,
     * which crops. */
    if (!have_tool("pdfinfo")) GTEST_SKIP() << "pdfinfo not installed";
    EXPECT_EQ(pdfinfo_field(out, "-f 1 -l 6 -box", "Page    1 rot"), "90");
    EXPECT_EQ(pdfinfo_field(out, "-f 1 -l 6 -box", "Page    3 rot"), "180");
    EXPECT_EQ(pdfinfo_field(out, "-f 1 -l 6 -box", "Page    5 rot"), "0");
    EXPECT_EQ(pdfinfo_field(out, "-f 1 -l 6 -box", "Page    5 CropBox"), "10.00    10.00   190.00   190.00");
}

/* The hint tables as qpdf reads them: page 1 has no shared references, a
 * later page refers to the objects it shares with page 1 and the others,
 * and /N is the number of pages the reader finds (here through an indirect
 * /Count). */
TEST(Linearize, HintTablesAndPageCount)
{
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    std::string in = tmpdir() + "/count-in.pdf", out = tmpdir() + "/count-lin.pdf", err;
    std::string data = shared_pages("/Count 99 0 R");
    size_t xref = data.rfind("\nxref\n");
    ASSERT_NE(xref, std::string::npos);
    /* object 99 (the count) behind the others, found by the rebuilt table */
    data = data.substr(0, xref + 1) + "99 0 obj\n6\nendobj\n" + data.substr(xref + 1);
    zt::spit(in, data);
    ASSERT_TRUE(copy_document(in, "", out, "linearize=true", false, &err)) << err;
    std::string text, warn;
    EXPECT_EQ(qpdf("--check-linearization", out, "", &text, &warn), 0) << text << warn;
    EXPECT_EQ(npages(out, ""), 6);
    EXPECT_NE(zt::slurp(out).find("/N 6/"), std::string::npos);

    ASSERT_EQ(qpdf("--show-linearization", out, "", &text), 0) << text;
    EXPECT_NE(text.find("npages: 6"), std::string::npos) << text;
    size_t p0 = text.find("Page 0:"), p1 = text.find("Page 1:"), p5 = text.find("Page 5:");
    ASSERT_TRUE(p0 != std::string::npos && p1 != std::string::npos && p5 != std::string::npos) << text;
    EXPECT_NE(text.substr(p0, p1 - p0).find("nshared_objects: 0"), std::string::npos) << text;
    /* Page 6 uses the resources of its node (pages 4 to 6), the font of
     * every page (in page 1's part), the second font of pages 5 and 6 and
     * the image of pages 2, 4, 5 and 6. */
    size_t end = text.find("Shared Objects Hint Table");
    EXPECT_NE(text.substr(p5, end - p5).find("nshared_objects: 4"), std::string::npos) << text;
}

/* An outline's action that a link of page 2 uses too: with the outlines in
 * the first page's part it is one of page 2's shared objects (with an
 * identifier), otherwise it waits with the outlines at the end. */
TEST(Linearize, OutlineObjectsAPageUses)
{
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    for (bool first : {false, true}) {
        SCOPED_TRACE(first ? "UseOutlines" : "no page mode");
        std::string in = tmpdir() + "/outline-use-in.pdf", out = tmpdir() + "/outline-use-lin.pdf", err;
        zt::spit(in, outlines(first));
        ASSERT_TRUE(copy_document(in, "", out, "linearize=true", false, &err)) << err;
        std::string text, warn;
        EXPECT_EQ(qpdf("--check-linearization", out, "", &text, &warn), 0) << text << warn;
        ASSERT_EQ(qpdf("--show-linearization", out, "", &text, &warn), 0) << text << warn;
        size_t p1 = text.find("Page 1:"), p2 = text.find("Page 2:");
        ASSERT_TRUE(p1 != std::string::npos && p2 != std::string::npos) << text;
        std::string page2 = text.substr(p1, p2 - p1);
        EXPECT_NE(page2.find(first ? "nshared_objects: 2" : "nshared_objects: 1"), std::string::npos) << page2;
    }
}

/* Duplicate detection runs on the linearized road too: equal images of
 * two pages are written once. */
TEST(Linearize, OptimizeMergesDuplicates)
{
    Objs o;
    int cat = o.reserve(), pages = o.reserve();
    std::vector<int> ids;
    for (int k = 1; k <= 3; k++) {
        int im = o.add(image());
        int c = o.add(content("q 100 0 0 100 50 50 cm /Im Do Q\n"));
        ids.push_back(o.add("<</Type/Page/Parent " + ref(pages) + "/MediaBox[0 0 200 200]/Resources<</XObject<</Im " +
                            ref(im) + ">>>>/Contents " + ref(c) + ">>"));
    }
    o.set(cat, "<</Type/Catalog/Pages " + ref(pages) + ">>");
    o.set(pages, "<</Type/Pages/Kids[" + kids_text(ids) + "]/Count 3>>");
    std::string in = tmpdir() + "/dups-in.pdf", err;
    zt::spit(in, zt::make_pdf(o.v));
    for (const char *opts : {"", "optimize={all streams}"}) {
        SCOPED_TRACE(opts);
        std::string out = tmpdir() + "/dups-lin.pdf";
        ASSERT_TRUE(copy_document(in, "", out, "linearize=true " + std::string(opts), false, &err)) << err;
        std::string data = zt::slurp(out);
        int images = 0;
        for (size_t at = 0; (at = data.find("/Subtype/Image", at)) != std::string::npos; at++) images++;
        EXPECT_EQ(images, opts[0] == 0 ? 3 : 1);
        if (have_tool("qpdf") && have_tool("pdfinfo") && have_tool("pdftoppm")) expect_linearized(in, "", out, "");
    }
}

/* A /Count that promises more pages than the tree holds: the pages the
 * kids lead to are linearized, and /N counts them. */
TEST(Linearize, CountBeyondThePagesFollowsTheKids)
{
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    std::string in = tmpdir() + "/overcount-in.pdf", out = tmpdir() + "/overcount-lin.pdf", err;
    zt::spit(in, shared_pages("/Count 9"));
    ASSERT_TRUE(copy_document(in, "", out, "linearize=true", false, &err)) << err;
    std::string text, warn;
    EXPECT_EQ(qpdf("--check-linearization", out, "", &text, &warn), 0) << text << warn;
    EXPECT_EQ(npages(out, ""), 6);
    EXPECT_NE(zt::slurp(out).find("/N 6/"), std::string::npos);
}

/* Objects read when the document opens stand before the first page: the
 * form's dictionary and fields and the article beads are not written among
 * the pages or at the end. */
TEST(Linearize, OpenDocumentObjectsBeforeTheFirstPage)
{
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    struct {
        const char *name;
        std::function<std::string()> make;
        const char *marker;
        int count;
    } cases[] = {{"form", [] { return acroform(); }, "/Subtype/Widget", 2},
                 {"form-dictionary", [] { return acroform(); }, "/Fields[", 1},
                 {"beads", threads, "/Type/Bead", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = tmpdir() + "/open-" + c.name + "-in.pdf";
        std::string out = tmpdir() + "/open-" + c.name + "-lin.pdf", err;
        zt::spit(in, c.make());
        ASSERT_TRUE(copy_document(in, "", out, "linearize=true", false, &err)) << err;
        std::string data = zt::slurp(out);
        size_t first_page = data.find("/Type/Page/");
        ASSERT_NE(first_page, std::string::npos);
        size_t at = 0;
        int found = 0;
        while ((at = data.find(c.marker, at)) != std::string::npos) {
            EXPECT_LT(at, first_page) << "object with " << c.marker << " behind the first page";
            at++;
            found++;
        }
        EXPECT_EQ(found, c.count);
    }
}

/* A document whose outline and structure tree are chains depth levels
 * deep. */
std::string deep_trees(int depth)
{
    Objs o;
    int cat = o.reserve(), pages = o.reserve(), top = o.reserve(), str = o.reserve();
    std::vector<int> ids = plain_pages(o, pages, 2);
    int first_item = (int)o.v.size() + 1;
    for (int i = 0; i < depth; i++) {
        int self = first_item + i;
        std::string kid = i + 1 < depth ? "/First " + ref(self + 1) + "/Last " + ref(self + 1) : "";
        o.add("<</Title(x)/Parent " + ref(i == 0 ? top : self - 1) + kid + ">>");
    }
    int first_elem = (int)o.v.size() + 1;
    for (int i = 0; i < depth; i++) {
        int self = first_elem + i;
        std::string kid = i + 1 < depth ? ref(self + 1) : "0";
        o.add("<</S/Div/P " + ref(i == 0 ? str : self - 1) + "/Pg " + ref(ids[0]) + "/K " + kid + ">>");
    }
    o.set(top, "<</Type/Outlines/First " + ref(first_item) + "/Last " + ref(first_item) + ">>");
    o.set(str, "<</Type/StructTreeRoot/K " + ref(first_elem) + ">>");
    o.set(cat, "<</Type/Catalog/Pages " + ref(pages) + "/Outlines " + ref(top) + "/StructTreeRoot " + ref(str) +
                   "/PageMode/UseOutlines>>");
    o.set(pages, "<</Type/Pages/Kids[" + kids_text(ids) + "]/Count 2>>");
    return zt::make_pdf(o.v);
}

/* Outline and structure trees tens of thousands of levels deep are walked
 * without recursion.  qpdf judges a tree of a thousand levels; on the deep
 * one it overflows its own stack, so pdfinfo and pdftoppm judge that. */
TEST(Linearize, DeepOutlineAndStructureTrees)
{
    for (int depth : {1000, 40000}) {
        SCOPED_TRACE(depth);
        std::string in = tmpdir() + "/deep-in.pdf", out = tmpdir() + "/deep-lin.pdf", err;
        zt::spit(in, deep_trees(depth));
        ASSERT_TRUE(copy_document(in, "", out, "linearize=true", false, &err)) << err;
        if (!have_tool("qpdf") || !have_tool("pdfinfo") || !have_tool("pdftoppm"))
            GTEST_SKIP() << "qpdf, pdfinfo or pdftoppm not installed";
        if (depth <= 1000) {
            expect_linearized(in, "", out, "");
        } else {
            EXPECT_EQ(pdfinfo_field(out, "", "Optimized"), "yes");
            EXPECT_EQ(pdfinfo_field(out, "", "Pages"), "2");
            EXPECT_EQ(render_page(out, "", 2), render_page(in, "", 2));
        }
    }
}

/* ===================================================================== */
/* Page boxes, objects the input lacks, article threads                    */
/* ===================================================================== */

namespace {

/* The text of the entry key (e.g. "/MediaBox") of an object's text, up to
 * its closing "]". */
std::string box_text(const std::string &obj, const std::string &key)
{
    size_t at = obj.find(key + "[");
    if (at == std::string::npos) return "";
    size_t end = obj.find(']', at);
    return end == std::string::npos ? "" : obj.substr(at, end + 1 - at);
}

/* Output object number to final offset, from qpdf's view of the
 * cross-reference ("N/0: uncompressed; offset = X"). */
std::map<int, long long> xref_offsets(const std::string &f)
{
    std::map<int, long long> offs;
    std::string out;
    run_rc("qpdf --show-xref " + quote(f), &out);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        int num = 0, gen = 0;
        long long off = 0;
        if (sscanf(line.c_str(), "%d/%d: uncompressed; offset = %lld", &num, &gen, &off) == 3) offs[num] = off;
    }
    return offs;
}

/* A 32-bit field of a hint table, most significant byte first. */
long long hint_field(const std::string &data, size_t at)
{
    long long v = 0;
    for (size_t i = 0; i < 4; i++) v = (v << 8) | (unsigned char)data[at + i];
    return v;
}

}  // namespace

/* Page boxes keep every digit the input gives them, wherever they stand:
 * on the page, inherited from a node, in an indirect array or with an
 * indirect number; a page without any box gets the default MediaBox. */
TEST(Linearize, PageBoxesKeepEveryDigit)
{
    zt::TempDir dir("zorv_linbox_");
    ASSERT_FALSE(dir.path.empty());
    Objs o;
    int cat = o.reserve(), root = o.reserve(), node = o.reserve(), bare = o.reserve();
    int font = o.add(helvetica);
    int arr = o.add("[10.000001 20.5 300.123456789 400.987654321]");
    int num = o.add("99.99999");
    struct {
        int parent;
        const char *own; /* the page's own box entries */
        const char *media, *crop; /* expected, "" for none */
    } pages[] = {
        {node, "", "/MediaBox[0 0 100.123456 200.987654]", ""},
        {node, "/CropBox[0.5 0.25 99.99999 199.1234567]", "/MediaBox[0 0 100.123456 200.987654]",
         "/CropBox[0.5 0.25 99.99999 199.1234567]"},
        {root, "/MediaBox 6 0 R", "/MediaBox[10.000001 20.5 300.123456789 400.987654321]", ""},
        {root, "/MediaBox[0 0 200 200]/CropBox[1 2 7 0 R 150]", "/MediaBox[0 0 200 200]",
         "/CropBox[1 2 99.99999 150]"},
        {bare, "", "/MediaBox[0 0 612 792]", ""},
    };
    ASSERT_EQ(arr, 6);
    ASSERT_EQ(num, 7);
    std::vector<int> ids, root_kids, node_kids, bare_kids;
    for (const auto &p : pages) {
        int c = o.add(content(text_ops("F1", "Box")));
        int id = o.add("<</Type/Page/Parent " + ref(p.parent) + p.own + "/Resources<</Font<</F1 " + ref(font) +
                       ">>>>/Contents " + ref(c) + ">>");
        ids.push_back(id);
        (p.parent == node ? node_kids : p.parent == bare ? bare_kids : root_kids).push_back(id);
    }
    o.set(cat, "<</Type/Catalog/Pages " + ref(root) + ">>");
    o.set(node, "<</Type/Pages/Parent " + ref(root) + "/Kids[" + kids_text(node_kids) +
                    "]/Count 2/MediaBox[0 0 100.123456 200.987654]>>");
    o.set(bare, "<</Type/Pages/Parent " + ref(root) + "/Kids[" + kids_text(bare_kids) + "]/Count 1>>");
    o.set(root, "<</Type/Pages/Kids[" + ref(node) + " " + kids_text(root_kids) + ref(bare) + "]/Count 5>>");
    std::string in = dir.path + "/in.pdf", out = dir.path + "/lin.pdf", err;
    zt::spit(in, zt::make_pdf(o.v));
    ASSERT_TRUE(copy_document(in, "", out, "linearize=true", false, &err)) << err;

    std::vector<std::string> written;
    for (const std::string &obj : object_texts(zt::slurp(out)))
        if (obj.find("/Type/Page/") != std::string::npos) written.push_back(obj);
    ASSERT_EQ(written.size(), 5u);
    /* The first page comes first in the file, the others in page order. */
    for (size_t k = 0; k < 5; k++) {
        SCOPED_TRACE("page " + std::to_string(k + 1));
        EXPECT_EQ(box_text(written[k], "/MediaBox"), pages[k].media) << written[k];
        EXPECT_EQ(box_text(written[k], "/CropBox"), pages[k].crop) << written[k];
    }
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    std::string text;
    EXPECT_EQ(qpdf("--check-linearization", out, "", &text), 0) << text;
}

/* An object stream that does not hold an object its cross-reference entry
 * puts there (another object at that index, or an index past the
 * stream's end) makes a null object that every reference reads as null:
 * the linearized copy writes no object for it, and its first page counts
 * only the objects it uses. */
TEST(Linearize, ObjectsTheInputLacksAreNotWritten)
{
    if (!have_tool("qpdf") || !have_tool("pdfinfo") || !have_tool("pdftoppm"))
        GTEST_SKIP() << "qpdf, pdfinfo or pdftoppm not installed";
    zt::TempDir dir("zorv_linlack_");
    ASSERT_FALSE(dir.path.empty());
    for (int index : {0, 7}) {
        SCOPED_TRACE("object stream index " + std::to_string(index));
        zt::Pdf p("1.5");
        p.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
        p.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
        p.stream(4, "", "0 0 1 rg 20 20 60 40 re f\n");
        p.objstm(8, {{5, "<</ExtGState<</a0<</CA 1/ca 1>>>>>>"},
                     {3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Resources 5 0 R/Contents 4 0 R"
                         "/Thumb 6 0 R/Annots[6 0 R]>>"}});
        /* object 6: in object stream 8 at an index that holds object 5 or
         * none */
        p.entries[6] = zt::Pdf::Entry{2, 8, index};
        p.finish_stream(9);
        std::string in = dir.path + "/in.pdf", out = dir.path + "/lin.pdf", err;
        zt::spit(in, p.data);
        ASSERT_TRUE(copy_document(in, "", out, "linearize=true", false, &err)) << err;
        for (const std::string &obj : object_texts(zt::slurp(out)))
            EXPECT_EQ(obj.find(" obj\nnull"), std::string::npos) << obj;
        expect_linearized(in, "", out, "");
    }
}

/* The outline hint table starts at the outline dictionary, the object a
 * reader finds through the catalog: a catalog that holds the dictionary
 * itself has it written as an object of its own.  A null object belongs
 * to nobody when a dictionary entry refers to it (the entry reads as
 * absent) and to the page whose array names it: only then does the page's
 * hint entry (or the outline group's) count it. */
TEST(Linearize, OutlineDictionaryAndNullObjects)
{
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    struct {
        const char *name;
        bool direct;       /* the catalog holds the outline dictionary */
        bool use_outlines; /* /PageMode /UseOutlines */
        bool null_parent;  /* the items' /Parent is a null object */
        int null_page;     /* the page whose /Note refers to the null object */
        bool in_array;     /* /Note is an array holding the reference */
        bool mode_twice;   /* /PageMode named twice, /UseOutlines last */
    } cases[] = {
        {"direct", true, false, false, 0, false},
        {"direct-use-outlines", true, true, false, 0, false},
        {"direct-null-parent", true, true, true, 0, false},
        {"null-parent", false, false, true, 0, false},
        {"null-parent-use-outlines", false, true, true, 0, false},
        {"null-entry-page-1", false, false, false, 1, false},
        {"null-entry-page-2", false, false, false, 2, false},
        {"null-element-page-1", false, false, false, 1, true},
        {"null-element-page-2", false, false, false, 2, true},
        {"page-mode-twice", false, false, false, 0, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Objs o;
        int cat = o.reserve(), pages = o.reserve(), nul = o.add("null");
        int top = c.direct ? 0 : o.reserve(), a = o.reserve(), b = o.reserve();
        std::vector<std::string> extra(3);
        if (c.null_page > 0)
            extra[(size_t)c.null_page - 1] = c.in_array ? "/Note[" + ref(nul) + "]" : "/Note " + ref(nul);
        std::vector<int> ids = plain_pages(o, pages, 3, extra);
        std::string parent = c.null_parent ? "/Parent " + ref(nul) : c.direct ? "" : "/Parent " + ref(top);
        o.set(a, "<</Title(A)" + parent + "/Next " + ref(b) + "/Dest[" + ref(ids[1]) + "/Fit]>>");
        o.set(b, "<</Title(B)" + parent + "/Prev " + ref(a) + "/Dest[" + ref(ids[2]) + "/Fit]>>");
        std::string dict = "<</Type/Outlines/First " + ref(a) + "/Last " + ref(b) + "/Count 2>>";
        if (!c.direct) o.set(top, dict);
        o.set(cat, "<</Type/Catalog/Pages " + ref(pages) + "/Outlines " + (c.direct ? dict : ref(top)) +
                       (c.use_outlines ? "/PageMode/UseOutlines" : "") +
                       (c.mode_twice ? "/PageMode/UseNone/PageMode/UseOutlines" : "") + ">>");
        o.set(pages, "<</Type/Pages/Kids[" + kids_text(ids) + "]/Count 3>>");
        std::string in = tmpdir() + "/" + c.name + "-in.pdf", out = tmpdir() + "/" + c.name + "-lin.pdf", err;
        zt::spit(in, zt::make_pdf(o.v));
        ASSERT_TRUE(copy_document(in, "", out, "linearize=true", false, &err)) << err;
        std::string text, warn;
        EXPECT_EQ(qpdf("--check", out, "", &text, &warn), 0) << text << warn;
        EXPECT_EQ(qpdf("--check-linearization", out, "", &text, &warn), 0) << text << warn;
        EXPECT_NE(text.find("no linearization errors"), std::string::npos) << text;
        for (const std::string &obj : object_texts(zt::slurp(out))) {
            if (obj.find("/Type/Catalog") != std::string::npos) {
                EXPECT_EQ(obj.find("/Outlines<<"), std::string::npos) << obj;
            }
        }
    }
}

/* Two article threads across three pages: the threads and their beads are
 * read when the document opens, the threads' information dictionaries
 * (and an indirect title) form a group of their own that the hint stream's
 * /A table locates. */
TEST(Linearize, ArticleThreadHintTable)
{
    if (!have_tool("qpdf") || !have_tool("pdfinfo") || !have_tool("pdftoppm"))
        GTEST_SKIP() << "qpdf, pdfinfo or pdftoppm not installed";
    zt::TempDir dir("zorv_linthreads_");
    ASSERT_FALSE(dir.path.empty());
    Objs o;
    int cat = o.reserve(), pages = o.reserve(), t1 = o.reserve(), t2 = o.reserve();
    int a1 = o.reserve(), a2 = o.reserve(), b2 = o.reserve(), b3 = o.reserve();
    int info1 = o.reserve(), info2 = o.add("<</Title(Thread two)>>");
    int author = o.add("(Author of thread one)");
    o.set(info1, "<</Title(Thread one)/Author " + ref(author) + ">>");
    std::vector<int> ids = plain_pages(o, pages, 3, {"/B[" + ref(a1) + "]", "/B[" + ref(a2) + " " + ref(b2) + "]",
                                                     "/B[" + ref(b3) + "]"});
    o.set(t1, "<</Type/Thread/F " + ref(a1) + "/I " + ref(info1) + ">>");
    o.set(t2, "<</Type/Thread/F " + ref(b2) + "/I " + ref(info2) + ">>");
    auto bead = [&](int thread, int next, int prev, int page, bool first) {
        return "<</Type/Bead" + (first ? "/T " + ref(thread) : std::string()) + "/N " + ref(next) + "/V " +
               ref(prev) + "/P " + ref(page) + "/R[10 10 190 190]>>";
    };
    o.set(a1, bead(t1, a2, a2, ids[0], true));
    o.set(a2, bead(t1, a1, a1, ids[1], false));
    o.set(b2, bead(t2, b3, b3, ids[1], true));
    o.set(b3, bead(t2, b2, b2, ids[2], false));
    o.set(cat, "<</Type/Catalog/Pages " + ref(pages) + "/Threads[" + ref(t1) + " " + ref(t2) + "]>>");
    o.set(pages, "<</Type/Pages/Kids[" + kids_text(ids) + "]/Count 3>>");
    std::string in = dir.path + "/in.pdf", out = dir.path + "/lin.pdf", err;
    zt::spit(in, zt::make_pdf(o.v));
    ASSERT_TRUE(copy_document(in, "", out, "linearize=true", false, &err)) << err;
    expect_linearized(in, "", out, "");

    /* The hint stream: its number and length from /H and the
     * cross-reference, its tables through qpdf. */
    std::string data = zt::slurp(out);
    long long hoff = 0, hlen = 0;
    size_t h = data.find("/H [ ");
    ASSERT_NE(h, std::string::npos);
    ASSERT_EQ(sscanf(data.c_str() + h, "/H [ %lld %lld ]", &hoff, &hlen), 2);
    std::map<int, long long> offs = xref_offsets(out);
    int hint = 0;
    for (const auto &e : offs)
        if (e.second == hoff) hint = e.first;
    ASSERT_GT(hint, 0);
    size_t dict = data.find("<<", (size_t)hoff), dict_end = data.find(">>", dict);
    std::string keys = data.substr(dict, dict_end - dict);
    size_t a = keys.find("/A ");
    ASSERT_NE(a, std::string::npos) << keys;
    size_t at = (size_t)atol(keys.c_str() + a + 3);
    std::string tables;
    ASSERT_EQ(run_rc("qpdf --show-object=" + std::to_string(hint) + " --filtered-stream-data " + quote(out),
                     &tables),
              0);
    ASSERT_GE(tables.size(), at + 16) << keys;

    /* The table: first object, its offset without the hint stream, count,
     * and the length of the group. */
    long long first = hint_field(tables, at), off = hint_field(tables, at + 4);
    long long count = hint_field(tables, at + 8), length = hint_field(tables, at + 12);
    ASSERT_EQ(count, 3);
    ASSERT_TRUE(offs.count((int)first) && offs.count((int)(first + count - 1)));
    EXPECT_EQ(off, offs[(int)first] - hlen);
    std::vector<std::string> group;
    for (long long n = first; n < first + count; n++) {
        long long pos = offs[(int)n];
        group.push_back(data.substr((size_t)pos, data.find("endobj", (size_t)pos) - (size_t)pos));
    }
    EXPECT_NE(group[0].find("/Title(Thread one)"), std::string::npos) << group[0];
    int titles = 0, authors = 0;
    for (const std::string &g : group) {
        if (g.find("/Title(Thread") != std::string::npos) titles++;
        if (g.find("(Author of thread one)") != std::string::npos) authors++;
    }
    EXPECT_EQ(titles, 2);
    EXPECT_EQ(authors, 1);
    long long last = offs[(int)(first + count - 1)];
    size_t end = data.find("endobj\n", (size_t)last) + 7;
    EXPECT_EQ(length, (long long)end - offs[(int)first]);
}

/* An Info dictionary of a damaged file may name a key twice: as when it
 * is read, the last occurrence counts, and the copy names each key once,
 * the linearized one as the plain one.  A string behind a reference, or a
 * value that is no text at all, counts the same way. */
TEST(Linearize, InfoKeyNamedTwiceWrittenOnce)
{
    if (!have_tool("qpdf") || !have_tool("pdfinfo")) GTEST_SKIP() << "qpdf or pdfinfo not installed";
    zt::TempDir dir("zorv_lininfo_");
    ASSERT_FALSE(dir.path.empty());
    struct {
        const char *name;
        const char *info; /* "S" stands for the reference to a string object */
        const char *strobj;
        const char *creator; /* the copy's /Creator, "" for none */
    } cases[] = {
        {"direct", "/Creator (First)/Producer (P1)/Title (T)/Creator (Last)/Producer (P2)", "()", "Last"},
        {"first-indirect", "/Creator S/Title (T)/Creator (Last)", "(First)", "Last"},
        {"last-indirect", "/Creator (First)/Title (T)/Creator S", "(Last)", "Last"},
        {"last-no-text", "/Creator (First)/Title (T)/Creator 7", "()", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Objs o;
        int cat = o.reserve(), pages = o.reserve(), page = o.reserve(), str = o.add(c.strobj);
        std::string info = c.info;
        size_t at = info.find('S');
        if (at != std::string::npos) info.replace(at, 1, ref(str));
        int inf = o.add("<<" + info + ">>");
        o.set(cat, "<</Type/Catalog/Pages " + ref(pages) + ">>");
        o.set(pages, "<</Type/Pages/Kids[" + ref(page) + "]/Count 1>>");
        o.set(page, "<</Type/Page/Parent " + ref(pages) + "/MediaBox[0 0 200 200]>>");
        std::string in = dir.path + "/" + c.name + "-in.pdf";
        zt::spit(in, zt::make_pdf(o.v, " /Info " + ref(inf)));
        for (const char *opts : {"linearize=true", "objectstreams=none"}) {
            SCOPED_TRACE(opts);
            std::string out = dir.path + "/" + c.name + "-out.pdf", err, text, warn;
            ASSERT_TRUE(copy_document(in, "", out, opts, false, &err)) << err;
            EXPECT_EQ(qpdf("--check", out, "", &text, &warn), 0) << text << warn;
            if (strcmp(opts, "linearize=true") == 0)
                EXPECT_EQ(qpdf("--check-linearization", out, "", &text, &warn), 0) << text << warn;
            EXPECT_EQ(pdfinfo_field(out, "", "Creator"), c.creator);
            EXPECT_EQ(pdfinfo_field(out, "", "Title"), "T");
        }
    }
}

/* ===================================================================== */
/* Corpus                                                                  */
/* ===================================================================== */

namespace {

using zt::CorpusFile;
using zt::corpus_files;

/* The password of a standard-handler file the manifest knows ("user=U
 * owner=O", "(empty)" for the empty one); "" with *usable false when the
 * file cannot be opened with a known password. */
std::string corpus_password(const std::string &field, bool *usable)
{
    *usable = true;
    if (field.empty()) return "";
    *usable = false;
    if (field.compare(0, 7, "pubkey:") == 0) return "";
    for (const char *key : {"owner=", "user="}) {
        size_t at = field.find(key);
        if (at == std::string::npos) continue;
        size_t from = at + strlen(key), end = field.find(' ', from);
        std::string pw = field.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (pw == "?") continue;
        *usable = true;
        return pw == "(empty)" ? "" : pw;
    }
    return "";
}

}  // namespace

/* Every corpus file of a group (up to 3 MB; in the quick selection of the
 * sanitizer build every other one of those up to 1 MB) that the plain road can
 * copy is linearized into a file qpdf and pdfinfo accept as linearized and
 * that renders as its input.  A file whose plain copy already draws qpdf
 * warnings (faults in content streams, which are copied as they are) may
 * draw the same in its linearized copy.  Each group is a test of its own,
 * the slowest ones split into fixed parts, and which files it judges
 * depends only on the manifest. */
class LinearizeCorpus : public ::testing::TestWithParam<zt::CorpusPart> {};

TEST_P(LinearizeCorpus, CopiesCheckAndRender)
{
    if (!have_corpus()) GTEST_SKIP() << "corpus not found at " << corpus_dir();
    if (!have_tool("qpdf") || !have_tool("pdfinfo") || !have_tool("pdftoppm"))
        GTEST_SKIP() << "qpdf, pdfinfo or pdftoppm not installed";
    const zt::CorpusPart &part = GetParam();
    const long long maxsize = quick() ? 1000000 : 3000000;
    int tested = 0, skipped = 0, eligible = 0, selected = 0;
    for (const CorpusFile &c : corpus_files()) {
        if (c.group != part.group) continue;
        bool usable = false;
        std::string pw = corpus_password(c.password, &usable);
        if (!usable || c.size > maxsize) continue;
        if (quick() && eligible++ % 2 != 0) continue;
        if (!part.holds(selected++)) continue;
        std::string in = corpus_dir() + "/" + c.path;
        std::string openopts = pw.empty() ? "" : "password={" + pw + "}";
        std::string plain = tmpdir() + "/corpus-plain.pdf", lin = tmpdir() + "/corpus-lin.pdf", err;
        std::string sacr = c.group == "signed" || c.group == "forms" ? " sacrifice={signatures}" : "";
        /* the plain copy decides whether the file is this test's case */
        if (!copy_document(in, openopts, plain, "objectstreams=none" + sacr, false, &err)) {
            skipped++;
            continue;
        }
        SCOPED_TRACE(c.path);
        tested++;
        if (!copy_document(in, openopts, lin, "linearize=true" + sacr, false, &err)) {
            /* a page tree the reader cannot walk page by page */
            EXPECT_EQ(c.group, "damaged") << err;
            continue;
        }
        /* A damaged input is judged by what the plain road recovered of it. */
        std::string text;
        int plain_rc = qpdf("--check", plain, "", &text);
        Reference ref{in, pw, true};
        if (c.group == "damaged" || c.check.rfind("errors", 0) == 0) ref = Reference{plain, "", true};
        expect_linearized(ref, lin, "", plain_rc);
    }
    if (!part.holds_any(selected)) GTEST_SKIP() << "the selection of " << selected << " files holds none of this part";
    printf("[ corpus ] %s: %d files linearized (%d not copied on the plain road either)\n", part.name().c_str(),
           tested, skipped);
    EXPECT_GT(tested, 0);
}

/* The damaged and the signed group take minutes each on two cores: three
 * parts and two. */
INSTANTIATE_TEST_SUITE_P(Group, LinearizeCorpus,
                         ::testing::ValuesIn(zt::corpus_parts(zt::corpus_groups(), {{"damaged", 3}, {"signed", 2}})),
                         zt::PartName());

/* Every group of the manifest is one the corpus tests name. */
TEST(CorpusManifest, EveryGroupIsJudged)
{
    if (!have_corpus()) GTEST_SKIP() << "corpus not found at " << corpus_dir();
    const std::vector<std::string> &known = zt::corpus_groups();
    for (const CorpusFile &c : corpus_files())
        EXPECT_NE(std::find(known.begin(), known.end(), c.group), known.end()) << c.path << ": " << c.group;
}
