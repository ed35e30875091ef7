/* What every road of the output keeps of its input, judged by qpdf,
 * poppler and xmllint: Info values of every kind (the characters XML
 * reserves, line feed, tab, PDFDocEncoding and UTF-16 text), with and
 * without an XMP packet that says the same, and dictionaries that name a
 * key twice.  The roads: a plain copy, optimization, object streams,
 * AES-256 encryption, linearization and signing in an update section. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zorvlib.h"
#include "pdf_fixture.h"
#include "test_support.h"
#include "api/zvx_signer_fixture.h"

namespace {

using zt::make_pdf;
using zt::run_judge;
using zt::stream_obj;

std::string tmpdir()
{
    static zt::TempDir dir("zorv_roads_");
    return dir.path;
}

struct Road {
    const char *name;
    const char *options; /* create options */
    const char *password; /* the judges' password ("" none) */
    bool sign;            /* signed in an update section */
};

const Road roads[] = {
    {"copy", "", "", false},
    {"optimize", "optimize=all", "", false},
    {"objectstreams", "objectstreams=all", "", false},
    {"aes256", "masterpassword=m0wner encryption=algo11", "m0wner", false},
    {"linearize", "linearize=true", "", false},
    {"sign-update", "", "", true},
};

/* Writes the road's output of in to out; "" or the library's message.
 * field: the signature field's options when the road signs. */
std::string run_road(const Road &road, const std::string &in, const std::string &out, const std::string &field = "")
{
    std::string err;
    ZORV *p = ZORV_new();
    if (p == nullptr) return "no library object";
    std::string prep, create;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, in.c_str(), 0, "");
        if (doc < 0) {
            err = std::string("open: ") + ZORV_get_errmsg(p);
        } else {
            int ready = 1;
            if (road.sign) {
                const zt::Signers &s = zt::signers();
                prep = "digitalid={filename={" + s.withca + "}} password={" + s.password + "} rootcertfile={" +
                       s.ca + "} validate=formal ltv=none";
                if (!field.empty()) prep += " field={" + field + "}";
                ready = ZORV_prepare_signature(p, prep.c_str());
                if (ready != 1) err = std::string("prepare: ") + ZORV_get_errmsg(p);
            }
            create = "input=" + std::to_string(doc) + " " + road.options;
            if (ready == 1 && ZORV_create_document(p, out.c_str(), 0, create.c_str()) != 1)
                err = std::string("create: ") + ZORV_get_errmsg(p);
            ZORV_close_document(p, doc, "");
        }
    }
    ZORV_CATCH(p) { err = std::string("exception: ") + ZORV_get_errmsg(p); }
    ZORV_delete(p);
    return err;
}

/* The library's answers about the first page of file: width, height,
 * rotation, the number of fonts it uses and the first one's name. */
std::string page_answers(const std::string &file, const std::string &password)
{
    std::string got;
    ZORV *p = ZORV_new();
    if (p == nullptr) return "no library object";
    ZORV_TRY(p)
    {
        std::string opts = password.empty() ? "" : "password={" + password + "}";
        int doc = ZORV_open_document(p, file.c_str(), 0, opts.c_str());
        if (doc < 0) {
            got = std::string("open: ") + ZORV_get_errmsg(p);
        } else {
            char nums[96];
            snprintf(nums, sizeof nums, "%g %g %g %g ", ZORV_krux_get_number(p, doc, "pages[0]/width"),
                     ZORV_krux_get_number(p, doc, "pages[0]/height"), ZORV_krux_get_number(p, doc, "pages[0]/Rotate"),
                     ZORV_krux_get_number(p, doc, "length:pages[0]/fonts"));
            got = std::string(nums) + ZORV_krux_get_string(p, doc, "pages[0]/fonts[0]/name");
            ZORV_close_document(p, doc, "");
        }
    }
    ZORV_CATCH(p) { got = std::string("exception: ") + ZORV_get_errmsg(p); }
    ZORV_delete(p);
    return got;
}

/* The Info entries qpdf reads (its JSON: "u:" text decoded from
 * PDFDocEncoding or UTF-16, "b:" hex bytes otherwise), key to value. */
std::map<std::string, std::string> qpdf_info(const std::string &file, const std::string &password)
{
    std::string script =
        "import json, subprocess, sys\n"
        "cmd = ['qpdf', '--json=2', '--json-key=qpdf']\n"
        "pw = " + std::string(password.empty() ? "''" : "'" + password + "'") + "\n"
        "if pw: cmd.append('--password=' + pw)\n"
        "r = subprocess.run(cmd + ['" + file + "'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)\n"
        "objs = json.loads(r.stdout)['qpdf'][1]\n"
        "info = objs['trailer']['value'].get('/Info', {})\n"
        "if isinstance(info, str): info = objs['obj:' + info]['value']\n"
        "for k, v in sorted(info.items()):\n"
        "    sys.stdout.write(k + '\\x01' + v + '\\x02')\n";
    std::string out = zt::python(script, "json");
    std::map<std::string, std::string> m;
    size_t at = 0;
    for (;;) {
        size_t sep = out.find('\x01', at), end = out.find('\x02', at);
        if (sep == std::string::npos || end == std::string::npos || end < sep) break;
        m[out.substr(at, sep - at)] = out.substr(sep + 1, end - sep - 1);
        at = end + 1;
    }
    return m;
}

/* The standard entries pdfinfo shows, key to value: a value runs to the
 * line feed before the next line that starts a key (an upper-case letter),
 * so a value's own line feeds stay in it. */
std::map<std::string, std::string> pdfinfo_values(const std::string &file, const std::string &password)
{
    std::string out;
    std::string cmd = "pdfinfo -enc UTF-8 ";
    if (!password.empty()) cmd += "-opw " + zt::quote(password) + " ";
    run_judge(cmd + zt::quote(file), &out);
    std::map<std::string, std::string> m;
    for (const char *key : {"Title", "Subject", "Keywords", "Author", "Creator"}) {
        std::string head = std::string(key) + ":";
        size_t at = out.compare(0, head.size(), head) == 0 ? 0 : out.find("\n" + head);
        if (at == std::string::npos) continue;
        if (at > 0) at++;
        size_t v = out.find_first_not_of(' ', at + head.size());
        size_t end = v;
        for (;;) {
            end = out.find('\n', end);
            if (end == std::string::npos || end + 1 >= out.size() || isupper((unsigned char)out[end + 1])) break;
            end++;
        }
        m[key] = out.substr(v, end == std::string::npos ? std::string::npos : end - v);
    }
    return m;
}

/* The output's XMP packet as pdfinfo shows it ("" when there is none). */
std::string xmp_of(const std::string &file, const std::string &password)
{
    std::string out;
    std::string cmd = "pdfinfo -meta ";
    if (!password.empty()) cmd += "-opw " + zt::quote(password) + " ";
    run_judge(cmd + zt::quote(file), &out);
    return out;
}

/* Info values of every kind, each on a key the XMP packet maps. */
const char *const info_entries =
    "/Title <FEFF005400650072006D0073002000260020004300"
    "6F006E0064006900740069006F006E007300204E2D>"  /* UTF-16: Terms & Conditions U+4E2D */
    " /Subject (<tag> \"q\" 'a')"
    " /Author (Line one\\nline two)"
    " /Keywords (a\\tb)"
    " /Creator (caf\\351 \\240 \\204)" /* PDFDocEncoding: e acute, euro sign, em dash */
    " /Company (AT&T <x>)";

/* The packet that says what the Info entries say, escaped as XML. */
std::string agreeing_xmp()
{
    return zt::xmp_packet(zt::xmp_desc(
        "dc", "http://purl.org/dc/elements/1.1/",
        "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Terms &amp; Conditions \xE4\xB8\xAD</rdf:li></rdf:Alt>"
        "</dc:title>\n"
        "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">&lt;tag&gt; &quot;q&quot; &apos;a&apos;"
        "</rdf:li></rdf:Alt></dc:description>\n"
        "<dc:creator><rdf:Seq><rdf:li>Line one&#x0A;line two</rdf:li></rdf:Seq></dc:creator>\n") +
                           zt::xmp_desc("pdf", "http://ns.adobe.com/pdf/1.3/", "<pdf:Keywords>a&#x09;b</pdf:Keywords>\n") +
                           zt::xmp_desc("xmp", "http://ns.adobe.com/xap/1.0/",
                                        "<xmp:CreatorTool>caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x94</xmp:CreatorTool>\n"));
}

/* The text of the packet's dc:title, as an XML parser reads it. */
std::string xmp_title(const std::string &xmp)
{
    std::string path = tmpdir() + "/title.xmp";
    zt::spit(path, xmp);
    std::string out;
    run_judge("xmllint --xpath \"string(//*[local-name()='title']//*[local-name()='li'])\" " + zt::quote(path), &out);
    /* xmllint ends what it prints with a line feed */
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

/* The start of a Python script that reads file (opened with password)
 * through qpdf's JSON: get(ref) gives an object's dictionary (a stream's
 * own), root the catalog. */
static std::string qpdf_json_root(const std::string &file, const std::string &password)
{
    return "import json, subprocess, sys\n"
           "cmd = ['qpdf', '--json=2', '--json-key=qpdf']\n"
           "pw = '" + password + "'\n"
           "if pw: cmd.append('--password=' + pw)\n"
           "r = subprocess.run(cmd + ['" + file + "'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)\n"
           "o = json.loads(r.stdout)['qpdf'][1]\n"
           "def get(ref):\n"
           "    v = o['obj:' + ref]\n"
           "    return v['value'] if 'value' in v else v['stream']['dict']\n"
           "root = get(o['trailer']['value']['/Root'])\n";
}

/* The entries of the catalog, the first page, its font F1, its graphics
 * state G0, its first annotation and its content stream's dictionary as
 * qpdf reads them: a line "object /Key=value" each, the value in qpdf's
 * JSON. */
std::string qpdf_dict_entries(const std::string &file, const std::string &password)
{
    std::string script = qpdf_json_root(file, password) +
        "page = get(get(root['/Pages'])['/Kids'][0])\n"
        "res = page['/Resources']\n"
        "if isinstance(res, str): res = get(res)\n"
        "d = {'root': root, 'page': page, 'font': get(res['/Font']['/F1']),\n"
        "     'gs': get(res['/ExtGState']['/G0']), 'annot': get(page['/Annots'][0]),\n"
        "     'stream': get(page['/Contents'])}\n"
        "for name, v in sorted(d.items()):\n"
        "    for k, x in sorted(v.items()):\n"
        "        sys.stdout.write(name + ' ' + k + '=' + json.dumps(x) + '\\n')\n";
    return zt::python(script, "json");
}

}  // namespace

/* Copies of a file whose Info holds text of every kind keep that text on
 * every road: the Info dictionary holds the text itself (not its XML
 * escapes), qpdf and pdfinfo read what they read in the input, and the
 * packet the output carries parses and says the same title. */
TEST(CopyRoads, InfoValuesOfEveryKindKeptOnEveryRoad)
{
    if (!zt::have_tool("qpdf") || !zt::have_tool("pdfinfo") || !zt::have_tool("xmllint"))
        GTEST_SKIP() << "qpdf, pdfinfo or xmllint missing";
    const std::string expected_title = "Terms & Conditions \xE4\xB8\xAD";
    for (bool with_xmp : {false, true}) {
        std::string in = tmpdir() + (with_xmp ? "/info-xmp.pdf" : "/info.pdf");
        zt::spit(in, zt::info_xmp_pdf(info_entries, with_xmp ? agreeing_xmp() : ""));
        std::map<std::string, std::string> qin = qpdf_info(in, ""), pin = pdfinfo_values(in, "");
        ASSERT_EQ("u:" + expected_title, qin["/Title"]);
        ASSERT_EQ("Line one\nline two", pin["Author"]);
        for (const Road &road : roads) {
            std::string what = std::string(road.name) + (with_xmp ? " with XMP" : "");
            std::string out = tmpdir() + "/info-" + road.name + (with_xmp ? "-xmp" : "") + ".pdf";
            std::string err = run_road(road, in, out);
            ASSERT_EQ("", err) << what;
            std::map<std::string, std::string> qout = qpdf_info(out, road.password);
            for (const char *key : {"/Title", "/Subject", "/Author", "/Keywords", "/Creator", "/Company"})
                EXPECT_EQ(qin[key], qout[key]) << what << " " << key;
            std::map<std::string, std::string> pout = pdfinfo_values(out, road.password);
            for (auto &kv : pin) EXPECT_EQ(kv.second, pout[kv.first]) << what << " pdfinfo " << kv.first;
            std::string xmp = xmp_of(out, road.password);
            if (with_xmp) {
                EXPECT_NE("", xmp) << what;
            }
            if (xmp.empty()) continue;
            std::string path = tmpdir() + "/packet.xmp";
            zt::spit(path, xmp);
            std::string lint, lerr;
            EXPECT_EQ(0, run_judge("xmllint --noout " + zt::quote(path), &lint, &lerr)) << what << ": " << lerr;
            EXPECT_EQ(expected_title, xmp_title(xmp)) << what;
        }
    }
}

/* The Info entries reach every road's output when the trailer holds the
 * Info dictionary itself (which readers take, though the format asks for
 * a reference), and a text ending in U+0000 keeps that character (it has
 * no PDFDocEncoding code, so the text stays UTF-16). */
TEST(CopyRoads, InfoInTheTrailerAndZeroCharacterKeptOnEveryRoad)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf missing";
    const std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                           "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
                                           "<< /Title <FEFF006100620000> /Author (a) >>"};
    struct {
        const char *name;
        const char *trailer;
        std::string title; /* as qpdf's JSON shows it */
    } cases[] = {
        {"direct", " /Info << /Title (direct) /Author (a) >>", "u:direct"},
        {"zero", " /Info 4 0 R", std::string("u:ab\0", 5)},
    };
    for (auto &c : cases) {
        std::string in = tmpdir() + "/info-" + c.name + ".pdf";
        zt::spit(in, make_pdf(objs, c.trailer, "1.7"));
        std::map<std::string, std::string> qin = qpdf_info(in, "");
        ASSERT_EQ(c.title, qin["/Title"]);
        for (const Road &road : roads) {
            std::string what = std::string(c.name) + " " + road.name;
            std::string out = tmpdir() + "/info-" + c.name + "-" + road.name + ".pdf";
            std::string err = run_road(road, in, out);
            ASSERT_EQ("", err) << what;
            std::map<std::string, std::string> qout = qpdf_info(out, road.password);
            EXPECT_EQ(qin["/Title"], qout["/Title"]) << what;
            EXPECT_EQ("u:a", qout["/Author"]) << what;
        }
    }
}

/* Dictionaries of every kind that name a key twice: on every road the
 * output names each key once (qpdf finds nothing to warn about), with the
 * value readers take from the input: the last entry that has a value.  An
 * update section writes only the catalog again; the input's objects stay
 * as they are before it (so qpdf still warns about them).  The page's
 * /Rotate and /MediaBox have entries of the wrong type first and its font
 * name three entries: the library answers about the page, in the input and
 * every output, with the last ones, as pdfinfo does. */
TEST(CopyRoads, KeyNamedTwiceWrittenOnceOnEveryRoad)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf missing";
    std::vector<std::string> objs = {
        /* 1 catalog */ "<</Type/Catalog/PageMode/UseOutlines/Pages 2 0 R/PageMode/UseNone/Lang(de)/Lang(fr)>>",
        /* 2 */ "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        /* 3 page */
        "<</Type/Page/Parent 2 0 R/Rotate[1 2 3]/MediaBox[0 0 1 1]/MediaBox[0 0 200 300]/Tabs/R/Contents 4 0 R"
        "/Tabs/S/Resources<</Font<</F1 8 0 R/F1 8 0 R/F1 5 0 R>>/ExtGState<</G0 7 0 R>>>>/Annots[6 0 R]"
        "/UserUnit 2/UserUnit 3/Rotate 90>>",
        /* 4 stream */ stream_obj("/Subtype/Form/Subtype/Image", "/G0 gs BT /F1 24 Tf 20 100 Td (Hello) Tj ET"),
        /* 5 font */ "<</Type/Font/Subtype/Type1/BaseFont/Helvetica/BaseFont null/BaseFont/Courier>>",
        /* 6 annotation */ "<</Type/Annot/Subtype/Text/Rect[10 10 30 30]/Contents(first)/Contents(second)>>",
        /* 7 */ "<</Type/ExtGState/Type/ExtGState/CA 1/ca 1/CA 0.5>>",
        /* 8 font named first */ "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>",
    };
    std::string in = tmpdir() + "/dupkeys.pdf";
    zt::spit(in, make_pdf(objs));
    std::string check;
    ASSERT_EQ(3, run_judge("qpdf --check " + zt::quote(in), &check)) << "the input has the faults it shows";
    /* the values kept, as qpdf shows them in its JSON */
    struct Want {
        const char *object; /* "trailer" root or page, found through qpdf's JSON */
        const char *key;
        const char *value;
    } wants[] = {
        {"root", "/PageMode", "/UseNone"}, {"root", "/Lang", "u:fr"},
        {"page", "/Tabs", "/S"},           {"page", "/UserUnit", "3"},
        {"font", "/BaseFont", "/Courier"}, {"annot", "/Contents", "u:second"},
        {"gs", "/CA", "0.5"},              {"stream", "/Subtype", "/Image"},
        {"page", "/Rotate", "90"},         {"page", "/MediaBox", "[0, 0, 200, 300]"},
    };
    std::vector<std::string> lines;
    for (const Want &w : wants) {
        bool quoted = w.value[0] == '/' || w.value[0] == 'u';
        lines.push_back(std::string(w.object) + " " + w.key + "=" + (quoted ? "\"" : "") + w.value +
                        (quoted ? "\"" : "") + "\n");
    }
    /* what qpdf reads in the input, warning */
    std::string inkept = qpdf_dict_entries(in, "");
    for (const std::string &line : lines) ASSERT_NE(std::string::npos, inkept.find(line)) << line << inkept;
    /* the library's answers about the page: the same entries, rotated */
    const std::string answers = "300 200 90 1 Courier";
    EXPECT_EQ(answers, page_answers(in, "")) << "input";
    for (const Road &road : roads) {
        std::string out = tmpdir() + "/dupkeys-" + road.name + ".pdf";
        std::string err = run_road(road, in, out);
        ASSERT_EQ("", err) << road.name;
        std::string cmd = "qpdf --check ";
        if (road.password[0] != 0) cmd += std::string("--password=") + road.password + " ";
        std::string qout, qerr;
        int rc = run_judge(cmd + zt::quote(out), &qout, &qerr);
        if (!road.sign) {
            EXPECT_EQ(0, rc) << road.name << ": " << qerr;
        }
        std::string kept = qpdf_dict_entries(out, road.password);
        for (const std::string &line : lines) EXPECT_NE(std::string::npos, kept.find(line)) << road.name << ": " << line << kept;
        EXPECT_EQ(answers, page_answers(out, road.password)) << road.name;
        std::string info;
        run_judge("pdfinfo " + (road.password[0] != 0 ? "-opw " + zt::quote(road.password) + " " : std::string()) +
                      zt::quote(out),
                  &info);
        EXPECT_NE(std::string::npos, info.find("Page size:       200 x 300 pts")) << road.name << ": " << info;
        EXPECT_NE(std::string::npos, info.find("Page rot:        90")) << road.name << ": " << info;
    }
}

/* The dictionaries the catalog names under /Dicts and the first page's
 * own (but its /Parent and /Annots, where a signature adds its field),
 * as qpdf reads them: a line "name /Key=value" each (values in
 * qpdf's JSON, nested dictionaries whole). */
static std::string qpdf_named_dicts(const std::string &file, const std::string &password)
{
    std::string script = qpdf_json_root(file, password) +
        "d = {'page': get(get(root['/Pages'])['/Kids'][0])}\n"
        "for k, ref in root['/Dicts'].items(): d[k] = get(ref)\n"
        "for name, v in sorted(d.items()):\n"
        "    for k, x in sorted(v.items()):\n"
        "        if k not in ('/Parent', '/Annots'): sys.stdout.write(name + ' ' + k + '=' + json.dumps(x, sort_keys=True) + '\\n')\n";
    return zt::python(script, "json");
}

/* Dictionaries with keys holding a NUL byte (#00) and dictionaries whose
 * last key has no value, nested and at the top of an object (a page's
 * among them), and an Info dictionary with such a key: every road copies them (the input was refused with 4376
 * and 4364), writing a NUL key with its #00 escape and leaving a key
 * without a value out, so qpdf reads every entry of the output as it
 * reads the input's, the values of the keys after such a key included. */
TEST(CopyRoads, DamagedDictionariesCopiedOnEveryRoad)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf missing";
    std::vector<std::string> objs = {
        /* 1 */ "<< /Type /Catalog /Pages 2 0 R /Dicts << /Nul 4 0 R /Nest 5 0 R /Top 6 0 R >> >>",
        /* 2 */ "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        /* 3 */ "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Resources << /ProcSet [/PDF] /Font >> "
                "/Rotate 90 /CropBox >>",
        /* 4 */ "<< /k0 0 /X#00Y 5 /X 7 /X#2300Y 9 /Rotate#00 8 /k1 1 /#00 3 /k2 2 >>",
        /* 5 */ "<< /Big << /a 1 /b 2 /Z >> /Next 5 /L1 << /L2 << /a 1 /Deep >> /Mid >> /Tail (t) >>",
        /* 6 */ "<< /A 1 /B >>",
        /* 7 */ "<< /Title (t) /X#00Y (nul) /Z#2300W (hash) >>",
    };
    std::string in = tmpdir() + "/damaged-dicts.pdf";
    zt::spit(in, make_pdf(objs, "/Info 7 0 R"));
    std::string inkept = qpdf_named_dicts(in, "");
    for (const char *line : {"/Nest /Next=5\n", "/Nest /Big={\"/a\": 1, \"/b\": 2}\n", "/Nul /k2=2\n",
                             "/Nul /X=7\n", "/Top /A=1\n", "page /Rotate=90\n"})
        ASSERT_NE(std::string::npos, inkept.find(line)) << line << inkept;
    for (const Road &road : roads) {
        std::string out = tmpdir() + "/damaged-dicts-" + road.name + ".pdf";
        std::string err = run_road(road, in, out);
        ASSERT_EQ("", err) << road.name;
        EXPECT_EQ(inkept, qpdf_named_dicts(out, road.password)) << road.name;
        if (road.sign) continue;
        std::string data = zt::slurp(out);
        if (data.find("/ObjStm") == std::string::npos && road.password[0] == 0) {
            EXPECT_NE(std::string::npos, data.find("/X#00Y")) << road.name;
            EXPECT_EQ(std::string::npos, data.find("/Z ")) << road.name;
            EXPECT_EQ(std::string::npos, data.find("/Z>")) << road.name;
            /* the Info keys keep their bytes: a NUL byte, a number sign */
            EXPECT_NE(std::string::npos, data.find("/X#00Y(nul)")) << road.name;
            EXPECT_NE(std::string::npos, data.find("/Z#2300W(hash)")) << road.name;
        }
    }
}

/* A PDF/A-4 and PDF/UA-2 input, identified by pdfaid:rev and pdfuaid:rev
 * and with a custom property that no extension schema describes (PDF/A-4
 * asks for none), all in one description as TeX writes it: every road
 * copies it with a packet xmllint accepts and both claims kept.
 * Encryption spoils every PDF/A part, so that road gives up PDF/A alone
 * and keeps the rest of the packet.  The TeX file of the corpus that has
 * the same shape, when present, goes the same roads. */
TEST(CopyRoads, PdfA4AndPdfUA2ClaimsKeptOnEveryRoad)
{
    if (!zt::have_tool("pdfinfo") || !zt::have_tool("xmllint")) GTEST_SKIP() << "pdfinfo or xmllint missing";
    std::string fixture = tmpdir() + "/pdfa4.pdf";
    zt::spit(fixture, zt::info_xmp_pdf(
                          "", zt::xmp_packet("<rdf:Description rdf:about=\"\"\n"
                                             " xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\"\n"
                                             " xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"\n"
                                             " xmlns:pdfuaid=\"http://www.aiim.org/pdfua/ns/id/\"\n"
                                             " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
                                             " xmlns:ex=\"http://example.com/ns/ex/\">\n"
                                             "<pdf:Producer>TeX</pdf:Producer>\n"
                                             "<pdfaid:part>4</pdfaid:part><pdfaid:rev>2020</pdfaid:rev>\n"
                                             "<pdfuaid:part>2</pdfuaid:part><pdfuaid:rev>2024</pdfuaid:rev>\n"
                                             "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Claims</rdf:li>"
                                             "</rdf:Alt></dc:title>\n"
                                             "<ex:thing>one</ex:thing>\n"
                                             "</rdf:Description>\n")));
    struct Input {
        std::string path;
        std::vector<std::string> kept; /* besides the PDF/UA-2 claim */
    };
    std::vector<Input> inputs = {{fixture, {"<pdf:Producer>TeX</pdf:Producer>", "Claims", "<ex:thing>one</ex:thing>"}}};
    std::string tex = zt::corpus_dir() + "/objstm/pdfjs__bug1937438_mml_from_latex.pdf";
    struct stat st;
    if (stat(tex.c_str(), &st) == 0)
        inputs.push_back({tex, {"<pdfd:declarations>", "<prism:complianceProfile>three</prism:complianceProfile>"}});
    else
        printf("[ skipped ] %s absent\n", tex.c_str());
    const char *pdfa[] = {"<pdfaid:part>4</pdfaid:part>", "<pdfaid:rev>2020</pdfaid:rev>"};
    const char *pdfua[] = {"<pdfuaid:part>2</pdfuaid:part>", "<pdfuaid:rev>2024</pdfuaid:rev>"};
    for (const Input &in : inputs) {
        for (const Road &road : roads) {
            std::string what = in.path + " [" + road.name + "]";
            bool encrypted = road.password[0] != 0;
            std::string options = std::string(road.options) + (encrypted ? " sacrifice={pdfa}" : "");
            Road r = road;
            r.options = options.c_str();
            std::string out = tmpdir() + "/pdfa4-" + road.name + ".pdf";
            std::string err = run_road(r, in.path, out);
            ASSERT_EQ("", err) << what;
            std::string xmp = xmp_of(out, road.password);
            std::string path = tmpdir() + "/pdfa4.xmp";
            zt::spit(path, xmp);
            std::string lint, lerr;
            EXPECT_EQ(0, run_judge("xmllint --noout " + zt::quote(path), &lint, &lerr)) << what << ": " << lerr;
            for (const char *s : pdfua) EXPECT_NE(std::string::npos, xmp.find(s)) << what << ": " << s << "\n" << xmp;
            for (const std::string &s : in.kept)
                EXPECT_NE(std::string::npos, xmp.find(s)) << what << ": " << s << "\n" << xmp;
            for (const char *s : pdfa)
                EXPECT_EQ(encrypted, xmp.find(s) == std::string::npos) << what << ": " << s << "\n" << xmp;
        }
    }
}

namespace {

/* The words mutool (or poppler, poppler true) reads from file, one line
 * each. */
std::string text_of(const std::string &file, const std::string &password, bool poppler)
{
    std::string cmd = poppler ? "pdftotext " + (password.empty() ? std::string() : "-opw " + zt::quote(password) + " ")
                              : "mutool draw -F txt " + (password.empty() ? std::string() : "-p " + zt::quote(password) + " ");
    std::string out, words;
    run_judge(cmd + zt::quote(file) + (poppler ? " -" : ""), &out);
    std::istringstream in(out);
    for (std::string w; in >> w;) words += (words.empty() ? "" : " ") + w;
    return words;
}

/* The width the library reads of every page of file, then its font count
 * of the first page. */
std::string page_widths(const std::string &file, const std::string &password)
{
    std::string got;
    ZORV *p = ZORV_new();
    ZORV_TRY(p)
    {
        std::string opts = password.empty() ? "" : "password={" + password + "}";
        int doc = ZORV_open_document(p, file.c_str(), 0, opts.c_str());
        if (doc < 0) {
            got = std::string("open: ") + ZORV_get_errmsg(p);
        } else {
            int n = (int)ZORV_krux_get_number(p, doc, "length:pages");
            for (int i = 0; i < n; i++)
                got += std::to_string((int)ZORV_krux_get_number(p, doc, ("pages[" + std::to_string(i) + "]/width").c_str())) + " ";
            got += "fonts " + std::to_string((int)ZORV_krux_get_number(p, doc, "length:pages[0]/fonts"));
            ZORV_close_document(p, doc, "");
        }
    }
    ZORV_CATCH(p) { got = std::string("exception: ") + ZORV_get_errmsg(p); }
    ZORV_delete(p);
    return got;
}

}  // namespace

/* Kids written in place (a page in the root's /Kids, a Pages node in place
 * holding a page in place and a referenced one) are pages on every road:
 * the library reads their widths and fonts, and every output holds them as
 * objects of their own that qpdf checks clean and counts, mutool reads the
 * text of in order and poppler, which reads no text from a kid in place,
 * reads too.  An update that signs the first page (in place) writes it as
 * an object and the root naming it; the kids it leaves alone stay in place
 * as the input has them (poppler reads them as it reads the input). */
TEST(CopyRoads, KidsWrittenInPlaceAreObjectsOnEveryRoad)
{
    if (!zt::have_tool("qpdf") || !zt::have_tool("mutool") || !zt::have_tool("pdftotext"))
        GTEST_SKIP() << "qpdf, mutool or pdftotext missing";
    auto page = [](int width, int contents) {
        return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " 300] /Contents " +
               std::to_string(contents) + " 0 R /Resources << /Font << /F1 9 0 R >> >> >>";
    };
    auto text = [](const char *word) { return stream_obj("", std::string("BT /F1 12 Tf 10 10 Td (") + word + ") Tj ET"); };
    std::string in = tmpdir() + "/in-place.pdf";
    zt::spit(in, make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                           "<< /Type /Pages /Count 4 /Kids [" + page(301, 5) + " 3 0 R << /Type /Pages /Count 2 /Kids [" +
                               page(303, 7) + " 4 0 R] >>] >>",
                           page(302, 6), page(304, 8), text("One"), text("Two"), text("Three"), text("Four"),
                           "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
    const std::string widths = "301 302 303 304 fonts 1";
    ASSERT_EQ(widths, page_widths(in, ""));
    ASSERT_EQ("One Two Three Four", text_of(in, "", false));
    std::vector<Road> all(std::begin(roads), std::end(roads));
    all.push_back({"sign-rewrite", "masterpassword=m0wner encryption=algo11", "m0wner", true});
    for (const Road &road : all) {
        SCOPED_TRACE(road.name);
        std::string out = tmpdir() + "/in-place-" + road.name + ".pdf";
        ASSERT_EQ("", run_road(road, in, out));
        std::string pw = road.password[0] != 0 ? "--password=" + zt::quote(road.password) + " " : "";
        bool update = road.sign && road.password[0] == 0;
        std::string check, warnings, npages;
        run_judge("qpdf " + pw + "--check " + zt::quote(out), &check, &warnings);
        if (!update) {
            EXPECT_NE(std::string::npos, check.find("No syntax or stream encoding errors")) << check << warnings;
        } else {
            /* what qpdf says of the input: the kids left in place */
            std::istringstream lines(warnings);
            for (std::string line; std::getline(lines, line);) {
                if (line.find("WARNING") != std::string::npos) {
                    EXPECT_NE(std::string::npos, line.find("is direct; converting to indirect")) << line;
                }
            }
        }
        run_judge("qpdf " + pw + "--show-npages " + zt::quote(out), &npages);
        EXPECT_EQ(4, atoi(npages.c_str()));
        EXPECT_EQ("One Two Three Four", text_of(out, road.password, false));
        EXPECT_EQ(update ? "One Two" : "One Two Three Four", text_of(out, road.password, true));
        EXPECT_EQ(widths, page_widths(out, road.password));
    }
}

namespace {

/* The numbers of the objects the update of input that pdf appends writes,
 * in the order written. */
std::vector<long> update_objects(const std::string &pdf, const std::string &input)
{
    std::string tail = pdf.substr(input.size());
    std::vector<long> written;
    for (size_t at = tail.find(" 0 obj"); at != std::string::npos; at = tail.find(" 0 obj", at + 1)) {
        size_t b = tail.find_last_not_of("0123456789", at - 1);
        written.push_back(atol(tail.c_str() + (b == std::string::npos ? 0 : b + 1)));
    }
    return written;
}

/* The input of a case: file (a shared case, "" when absent, with a note)
 * or, when file is "", pdf written under name. */
std::string case_input(const std::string &file, const std::string &pdf, const std::string &name)
{
    if (file.empty()) {
        std::string in = tmpdir() + "/" + name + ".pdf";
        zt::spit(in, pdf);
        return in;
    }
    struct stat st;
    if (stat(file.c_str(), &st) == 0) return file;
    printf("[ skipped ] %s absent\n", file.c_str());
    return "";
}

/* The object numbers the update of input that pdf appends names ("N G R")
 * that neither it writes nor the input holds (below the input's /Size). */
std::string named_not_written(const std::string &pdf, const std::string &input)
{
    size_t at_size = input.rfind("/Size");
    long size = at_size == std::string::npos ? 0 : atol(input.c_str() + at_size + 5);
    std::string tail = pdf.substr(input.size()), missing;
    std::vector<long> written = update_objects(pdf, input);
    for (size_t at = tail.find(" R"); at != std::string::npos; at = tail.find(" R", at + 1)) {
        /* "N G R": the number before the generation */
        size_t g = tail.find_last_not_of("0123456789", at - 1);
        if (g == std::string::npos || g == at - 1 || tail[g] != ' ') continue;
        size_t b = tail.find_last_not_of("0123456789", g - 1);
        if (b == g - 1) continue;
        long n = atol(tail.c_str() + b + 1);
        if (n < size || std::find(written.begin(), written.end(), n) != written.end()) continue;
        missing += std::to_string(n) + " ";
    }
    return missing;
}

}  // namespace

/* A /Kids array object that two Pages nodes name lists its pages twice:
 * signing either place of a page in that array, written in place or by
 * reference, updates the file so that it opens with every page in the
 * library, qpdf (no error, no warning the input lacks) and poppler, its
 * signature valid, and the update names no object that neither it nor
 * the input holds.  The signed page is one object whichever place was
 * signed, its /Parent the first node that names the array, as the
 * referenced page's is in the file.  A page in place
 * first met under a node in place has no node of the file to name as its
 * /Parent: signing it in either place is refused and writes nothing. */
TEST(CopyRoads, PageInASharedKidsArraySignsInEitherPlace)
{
    const zt::Signers &signers = zt::signers();
    if (!signers.ok) GTEST_SKIP() << signers.error;
    if (!zt::have_tool("qpdf") || !zt::have_tool("pdfinfo") || !zt::have_tool("pdfsig"))
        GTEST_SKIP() << "qpdf, pdfinfo or pdfsig missing";
    /* the root holds nodes 3 and 4, which both name array 5, then page 6;
     * the array holds page 7 and second */
    auto shared = [](const std::string &second) {
        std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                         "<< /Type /Pages /Count 5 /Kids [3 0 R 4 0 R 6 0 R] >>",
                                         "<< /Type /Pages /Parent 2 0 R /Count 2 /Kids 5 0 R >>",
                                         "<< /Type /Pages /Parent 2 0 R /Count 2 /Kids 5 0 R >>",
                                         "[7 0 R " + second + "]",
                                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 203 100] >>",
                                         "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 201 100] >>"};
        if (second == "8 0 R") objs.push_back("<< /Type /Page /Parent 3 0 R /MediaBox [0 0 202 100] >>");
        return make_pdf(objs);
    };
    /* the root holds a node in place, then node 3; both name array 4 */
    const std::string under_node_in_place =
        make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                  "<< /Type /Pages /Count 2 /Kids [<< /Type /Pages /Count 1 /Kids 4 0 R >> 3 0 R] >>",
                  "<< /Type /Pages /Parent 2 0 R /Count 1 /Kids 4 0 R >>", "[<< /Type /Page /MediaBox [0 0 202 100] >>]"});
    struct Case {
        const char *name;
        std::string file; /* a shared case, else made of pdf */
        std::string pdf;
        std::string widths;
        std::vector<int> pages; /* each signed in an update of its own */
        const char *refused = "";  /* the message of a refusal */
    } cases[] = {
        {"the shared case", ZORV_SOURCE_DIR "/../shared/cases/pages/kids-array-shared-by-two-nodes.pdf", "",
         "202 202 fonts 0", {1, 2}},
        {"a page in place after a referenced one", "", shared("<< /Type /Page /MediaBox [0 0 202 100] >>"),
         "201 202 201 202 203 fonts 0", {2, 4, 3}},
        {"the referenced twin", "", shared("8 0 R"), "201 202 201 202 203 fonts 0", {2, 4}},
        {"first met under a node in place", "", under_node_in_place, "202 202 fonts 0", {1, 2},
         "Indirect object reference expected"},
    };
    const Road update = {"sign-update", "", "", true};
    for (const Case &c : cases) {
        std::string in = case_input(c.file, c.pdf, "shared-kids-" + std::to_string(&c - cases));
        if (in.empty()) continue;
        std::string input = zt::slurp(in);
        ASSERT_EQ(c.widths, page_widths(in, "")) << c.name;
        int npages = (int)std::count(c.widths.begin(), c.widths.end(), ' ') - 1;
        for (int page : c.pages) {
            std::string what = std::string(c.name) + ", page " + std::to_string(page);
            SCOPED_TRACE(what);
            std::string out = tmpdir() + "/shared-kids-signed.pdf";
            remove(out.c_str());
            std::string err = run_road(update, in, out, "page=" + std::to_string(page));
            struct stat st;
            if (*c.refused != 0) {
                EXPECT_NE(std::string::npos, err.find(c.refused)) << err;
                EXPECT_NE(0, stat(out.c_str(), &st));
                continue;
            }
            ASSERT_EQ("", err);
            std::string pdf = zt::slurp(out);
            ASSERT_EQ(0, pdf.compare(0, input.size(), input));
            EXPECT_EQ("", named_not_written(pdf, input)) << pdf.substr(input.size());
            size_t annots = pdf.find("/Annots[", input.size());
            size_t dict = pdf.rfind("<<", annots);
            ASSERT_NE(std::string::npos, annots);
            EXPECT_NE(std::string::npos, pdf.substr(dict, annots - dict).find("/Parent 3 0 R")) << pdf.substr(dict, 200);
            EXPECT_EQ(c.widths, page_widths(out, ""));
            std::string check, warnings, n, info, sig;
            /* no error (exit 2); the warnings (exit 3) are what qpdf says
             * of the input too: the page listed twice, and a kid the update
             * leaves in place */
            int rc = run_judge("qpdf --check " + zt::quote(out), &check, &warnings);
            EXPECT_TRUE(rc == 0 || rc == 3) << check << warnings;
            std::istringstream lines(warnings);
            for (std::string line; std::getline(lines, line);) {
                if (line.find("WARNING") == std::string::npos) continue;
                EXPECT_TRUE(line.find("appears more than once in the pages tree") != std::string::npos ||
                            line.find("is direct; converting to indirect") != std::string::npos)
                    << line;
            }
            run_judge("qpdf --show-npages " + zt::quote(out), &n);
            EXPECT_EQ(npages, atoi(n.c_str()));
            run_judge("pdfinfo " + zt::quote(out), &info);
            EXPECT_NE(std::string::npos, info.find("Pages:           " + std::to_string(npages) + "\n")) << info;
            run_judge("pdfsig -nocert " + zt::quote(out), &sig);
            EXPECT_NE(std::string::npos, sig.find("Signature is Valid")) << sig;
            EXPECT_NE(std::string::npos, sig.find("Total document signed")) << sig;
        }
    }
}

namespace {

/* What the library reads of every page of file, each asked in an open
 * of its own (an error ends the document's use): its width and the number
 * of its annotations, "error" for a page it refuses. */
std::string page_annots(const std::string &file)
{
    std::string got;
    for (int i = 0, n = 1; i < n; i++) {
        ZORV *p = ZORV_new();
        std::string page = "pages[" + std::to_string(i) + "]";
        ZORV_TRY(p)
        {
            int doc = ZORV_open_document(p, file.c_str(), 0, "");
            if (doc < 0) {
                got += std::string("open: ") + ZORV_get_errmsg(p);
            } else {
                n = (int)ZORV_krux_get_number(p, doc, "length:pages");
                int w = (int)ZORV_krux_get_number(p, doc, "%s/width", page.c_str());
                got += std::to_string(w) + "/" +
                       std::to_string((int)ZORV_krux_get_number(p, doc, "length:%s/Annots", page.c_str())) + " ";
            }
        }
        ZORV_CATCH(p) { got += "error "; }
        ZORV_delete(p);
    }
    return got;
}

/* What a judge prints of file, the file's name taken out. */
std::string judged(const std::string &cmd, const std::string &file, bool with_stderr)
{
    std::string out, err;
    int rc = run_judge(cmd + " " + zt::quote(file), &out, &err);
    std::string all = "exit " + std::to_string(rc) + "\n" + out + (with_stderr ? err : "");
    for (size_t at = all.find(file); at != std::string::npos; at = all.find(file)) all.replace(at, file.size(), "FILE");
    return all;
}

/* The exit status and the errors and warnings of qpdf --check on file. */
std::string qpdf_findings(const std::string &file)
{
    std::istringstream lines(judged("qpdf --check", file, true));
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 5, "exit ") == 0 || line.find("ERROR") != std::string::npos ||
            line.find("WARNING") != std::string::npos)
            kept += line + "\n";
    return kept;
}

/* The line of text that key starts. */
std::string line_with(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

}  // namespace

/* A Pages node that lists itself stops the walk at open, so the pages
 * written in place behind it get their numbers only when a lookup first
 * reaches them, which may be while the update that signs one is written.
 * The update's numbers and the reader's come from one source: signing
 * either page behind the loop writes every object under a number of its
 * own, names none it does not write, and the output reads as the same
 * tree with the pages written as objects reads signed: the library reads
 * every page of the input and the widget on the page signed, qpdf says of
 * it what it says of the input (the loop), poppler and mutool count every
 * page, and the signature is valid. */
TEST(CopyRoads, PageInPlaceBehindALoopSignsAsItsReferencedTwin)
{
    const zt::Signers &signers = zt::signers();
    if (!signers.ok) GTEST_SKIP() << signers.error;
    if (!zt::have_tool("qpdf") || !zt::have_tool("pdfinfo") || !zt::have_tool("pdfsig") || !zt::have_tool("mutool"))
        GTEST_SKIP() << "qpdf, pdfinfo, pdfsig or mutool missing";
    /* the root holds node 3, which lists itself, and node 4 of two pages */
    auto tree = [](bool in_place) {
        std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                         "<< /Type /Pages /Count 3 /Kids [3 0 R 4 0 R] >>",
                                         "<< /Type /Pages /Parent 2 0 R /Count 1 /Kids [3 0 R] >>"};
        const std::string a = "<< /Type /Page /MediaBox [0 0 202 100]", b = "<< /Type /Page /MediaBox [0 0 203 100]";
        if (in_place) {
            objs.push_back("<< /Type /Pages /Parent 2 0 R /Count 2 /Kids [" + a + " >> " + b + " >>] >>");
        } else {
            objs.push_back("<< /Type /Pages /Parent 2 0 R /Count 2 /Kids [5 0 R 6 0 R] >>");
            objs.push_back(a + " /Parent 4 0 R >>");
            objs.push_back(b + " /Parent 4 0 R >>");
        }
        return make_pdf(objs, "", "1.7");
    };
    struct Case {
        const char *name;
        std::string file; /* a shared case, else made of pdf */
        std::string pdf;
    } cases[] = {
        {"the referenced twin", "", tree(false)},
        {"pages in place", "", tree(true)},
        {"the shared case", ZORV_SOURCE_DIR "/../shared/cases/pages/signed-update-behind-a-loop.pdf", ""},
    };
    const Road update = {"sign-update", "", "", true};
    std::map<int, std::string> twin; /* page signed -> what the twin's output reads as */
    for (const Case &c : cases) {
        std::string in = case_input(c.file, c.pdf, "behind-a-loop-" + std::to_string(&c - cases));
        if (in.empty()) continue;
        std::string input = zt::slurp(in);
        ASSERT_EQ("error 202/0 203/0 ", page_annots(in)) << c.name;
        for (int page : {2, 3}) {
            std::string what = std::string(c.name) + ", page " + std::to_string(page);
            SCOPED_TRACE(what);
            std::string out = tmpdir() + "/behind-a-loop-signed.pdf";
            remove(out.c_str());
            ASSERT_EQ("", run_road(update, in, out, "page=" + std::to_string(page)));
            std::string pdf = zt::slurp(out);
            ASSERT_EQ(0, pdf.compare(0, input.size(), input));
            std::vector<long> written = update_objects(pdf, input);
            std::sort(written.begin(), written.end());
            std::string twice;
            for (size_t i = 1; i < written.size(); i++)
                if (written[i] == written[i - 1]) twice += std::to_string(written[i]) + " ";
            EXPECT_EQ("", twice) << pdf.substr(input.size());
            EXPECT_EQ("", named_not_written(pdf, input)) << pdf.substr(input.size());
            std::string sig = judged("pdfsig -nocert", out, false);
            EXPECT_NE(std::string::npos, sig.find("Signature is Valid")) << sig;
            EXPECT_NE(std::string::npos, sig.find("Total document signed")) << sig;
            /* qpdf stops at the loop in the input too */
            EXPECT_EQ(qpdf_findings(in), qpdf_findings(out));
            std::string reads = page_annots(out) + "\n" + line_with(judged("pdfinfo", out, false), "Pages:") + "\n" +
                                line_with(judged("mutool info", out, false), "Pages:") + "\n" +
                                judged("qpdf --show-npages", out, false);
            EXPECT_EQ(std::string(page == 2 ? "error 202/1 203/0 " : "error 202/0 203/1 ") +
                          "\nPages:           3\nPages: 3\nexit 0\n3\n",
                      reads);
            if (twin.count(page) == 0) twin[page] = reads;
            EXPECT_EQ(twin[page], reads);
        }
    }
}
