/* Tests of signature fields and the signing section, with a test signer
 * that writes a fixed byte string into the /Contents placeholder: the
 * update keeps the input's bytes, /ByteRange covers all but /Contents,
 * qpdf finds the result clean, an invisible field has a zero /Rect, a
 * visible one renders the visualization page (pdftoppm), field names are
 * numbered past existing ones (an overflowing number changes nothing),
 * the field tree is walked once even when it loops, and signing over the
 * input file itself is refused. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "zorvlib.h"
#include "zvx_api.h"
#include "zvx_sigfield.h"
#include "vkx_crypt.h"
#include "pdf_fixture.h"
#include "test_support.h"

namespace {

using zt::make_pdf;
using zt::stream_obj;

/* The scratch folder, made on first use and removed when the program ends. */
std::string tmpdir()
{
    // A function-local static, made on the first call and removed at program exit; every test uses
    // this one folder, so each file name carries the test's name to keep them apart.
    static zt::TempDir dir("zorv_sigfield_");
    return dir.path;
}

/* The bytes the test signer writes (as hexadecimal) into /Contents. */
const unsigned char test_signature[] = {0x30, 0x82, 0x01, 0x02, 0xCA, 0xFE, 0xBA, 0xBE};

// Writes 16 hexadecimal characters starting one byte past range1_end, where expect_byte_range then
// finds them at the start of the /Contents string. Returns 0 if the seek or any write fails, else
// 1.
int test_signer(vkc_core *, sigparms *sp, ds_sig_content_params *params)
{
    vkc_file *f = sp->outfile;
    if (vkc_fseek(f, (int64_t)params->range1_end + 1, SEEK_SET) != 0) return 0;
    // Each byte becomes two lowercase hex digits; the buffer of 3 holds them and snprintf's
    // terminator, and only the 2 digits are written.
    for (unsigned char c : test_signature) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", c);
        if (vkc_fwrite(hex, 1, 2, f) != 2) return 0;
    }
    return 1;
}

/* A page of 300 x 300 points (object 3) with a text content stream. */
std::vector<std::string> doc_objects(const std::string &catalog_extra = "",
                                     const std::string &page_extra = "")
{
    // make_pdf numbers these objects 1 to 4 in order: catalog, pages, page and content. The tests
    // append their own objects from number 5 on, which is why they refer to "5 0 R".
    return {"<</Type/Catalog/Pages 2 0 R" + catalog_extra + ">>",
            "<</Type/Pages/Kids[3 0 R]/Count 1>>",
            "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 4 0 R" + page_extra + ">>",
            stream_obj("", "0.9 g 0 0 20 20 re f")};
}

/* A visualization document: one page of 100 x 50 points filled black. */
std::string visdoc_pdf()
{
    // The black fill covers the whole 100 x 50 page, so a rendered field that shows it is dark all
    // over.
    return make_pdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                     "<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 50]/Contents 4 0 R>>",
                     stream_obj("", "0 g 0 0 100 50 re f")});
}

// result is the return of ZORV_create_document (1 on success); out is the signed file or buffer,
// and in is the input's bytes read before signing.
struct SignRun {
    int result = 0;
    int errnum = 0;
    std::string errmsg;
    std::string out;
    std::string in;
};

// The defaults make an update with a new invisible signature field written to a file. rect only
// counts when rect[2] is nonzero.
struct SignSetup {
    bool update = true;
    std::string fieldname;
    bool fillexisting = false;
    bool visible = false;
    double rect[4] = {0, 0, 0, 0};
    bool in_place = false;
    std::string openopts;
    bool signature = true;
    bool timestamp = false;
    int certification = 0;
    bool inmemory = false;
    std::string createopts;
    int page = 0; /* page of the new field, 0: the first */
};

/* Signs the file in with the test signer. */
SignRun sign_file(const std::string &name, const std::string &in, const SignSetup &s)
{
    SignRun r;
    // Signing in place names the input itself as output; in memory passes an empty name, and the
    // output is then fetched with ZORV_get_buffer.
    std::string out = s.in_place ? in : s.inmemory ? "" : tmpdir() + "/" + name + "-out.pdf";
    // The input is read first, because in-place signing may change the file before it is compared.
    r.in = zt::slurp(in);
    ZORV *p = ZORV_new();
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return r;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, in.c_str(), 0, s.openopts.c_str());
        EXPECT_EQ(doc, 0) << ZORV_get_errmsg(p);
        // Rethrowing sends control to the catch branch, which records the error, instead of going
        // on without a document.
        if (doc != 0) ZORV_RETHROW(p);
        int vis = -1;
        if (s.visible) {
            std::string vpath = tmpdir() + "/" + name + "-vis.pdf";
            zt::spit(vpath, visdoc_pdf());
            vis = ZORV_open_document(p, vpath.c_str(), 0, "");
            // The second open document gets handle 1 and serves as the visualization document.
            EXPECT_EQ(vis, 1) << ZORV_get_errmsg(p);
        }
        // The signer is marked ready directly, without ZORV_prepare_signature, so no certificate
        // or key is loaded; sign_cb alone fills the placeholder.
        p->sig.signer_ready = 1;
        p->sig.update_requested = s.update ? 1 : 0;
        p->sig.sigfield.kind = s.signature ? 1 : 0;
        p->sig.sp.sigtype = s.signature ? 1 : 0;
        // The time stamp gets a field of kind 3, a small placeholder and the same writer as its
        // callback, so both placeholders hold the same bytes.
        if (s.timestamp) {
            p->sig.tsfield.kind = 3;
            p->sig.sp.timestampsize = 64;
            p->docts_cb = test_signer;
        }
        // 64 bytes give a /Contents string of 128 hex digits, the length expect_byte_range checks.
        p->sig.sp.cmssize = 64;
        p->sig.fillexisting = s.fillexisting ? 1 : 0;
        p->sig.sp.certification = s.certification;
        p->sig.sp.preventchanges = 1;
        if (!s.fieldname.empty()) p->sig.fieldname = vkc_strdup(p->core, s.fieldname.c_str());
        // "rect" is the text of the rectangle option, and errors quote it, as in "Rectangle
        // {rect}" in RectangleOutsideTheCropBoxIsRefused.
        if (s.rect[2] != 0) {
            p->sig.recttext = vkc_strdup(p->core, "rect");
            for (int i = 0; i < 4; i++) p->sig.rect[i] = s.rect[i];
        }
        // With page 0 the object keeps the page it starts with, 1 according to
        // InitialValuesOfTheRecords.
        if (s.page > 0) p->sig.page = s.page;
        p->sig.sigfield.visdoc = vis;
        p->sig.sigfield.vispage = 1;
        p->sign_cb = test_signer;
        // input=0 makes the first opened document the input; createopts follow, so they can add
        // further options.
        r.result = ZORV_create_document(p, out.c_str(), 0, ("input=0 " + s.createopts).c_str());
        if (r.result != 1) {
            r.errnum = ZORV_get_errnum(p);
            r.errmsg = ZORV_get_errmsg(p);
        } else if (s.inmemory) {
            long size = 0;
            // Pieces are fetched until the size is 0 and appended in order; together they make the
            // whole file.
            for (const char *piece = ZORV_get_buffer(p, &size); size > 0;
                 piece = ZORV_get_buffer(p, &size))
                r.out.append(piece, (size_t)size);
        }
    }
    ZORV_CATCH(p)
    {
        r.errnum = ZORV_get_errnum(p);
        r.errmsg = ZORV_get_errmsg(p);
    }
    ZORV_delete(p);
    // A file output is read back after the object is gone; after a refusal this reads whatever the
    // path holds, which SigningInPlaceIsRefused compares with the input.
    if (!s.inmemory) r.out = zt::slurp(out);
    return r;
}

SignRun sign(const std::string &name, const std::string &pdf, const SignSetup &s)
{
    // The PDF text goes to a per-test input file first, because signing works on files.
    std::string in = tmpdir() + "/" + name + "-in.pdf";
    zt::spit(in, pdf);
    return sign_file(name, in, s);
}

/* The four numbers of the last /ByteRange written by the library (or of
 * the one before the position before). */
std::vector<long long> byte_range(const std::string &pdf, size_t before = std::string::npos)
{
    std::vector<long long> v;
    /* Ours follows the /Contents placeholder on a line of its own. */
    size_t at = pdf.rfind(">\n/ByteRange[", before);
    if (at == std::string::npos) return v;
    // 13 is the length of the matched text: 1 for ">", 1 for the newline and 11 for "/ByteRange[".
    const char *s = pdf.c_str() + at + 13;
    for (int i = 0; i < 4; i++) {
        char *end = NULL;
        // strtoll skips the spaces before each number, and end moves s past the digits read.
        v.push_back(strtoll(s, &end, 10));
        s = end;
    }
    return v;
}

/* /ByteRange covers the file except the /Contents string, whose value is
 * the test signature padded with zeros. */
void expect_byte_range(const std::string &pdf)
{
    std::vector<long long> br = byte_range(pdf);
    ASSERT_EQ(br.size(), 4u);
    EXPECT_EQ(br[0], 0);
    ASSERT_LT(br[1], br[2]);
    // The second range must end at the end of the file, so nothing after it is left unsigned.
    EXPECT_EQ(br[2] + br[3], (long long)pdf.size());
    // The gap between the ranges begins with '<' and ends with '>', so exactly the hex string of
    // /Contents is left out.
    EXPECT_EQ(pdf[br[1]], '<');
    EXPECT_EQ(pdf[br[2] - 1], '>');
    // The hex text lies between the delimiters: br[2] - br[1] - 2 characters, 128 for the 64 bytes
    // sign_file reserves.
    std::string hex = pdf.substr(br[1] + 1, br[2] - br[1] - 2);
    EXPECT_EQ(hex.size(), 128u);
    EXPECT_EQ(hex.substr(0, 16), "30820102cafebabe");
    // After the 16 digits of the test signature only '0' padding may follow.
    EXPECT_EQ(hex.find_first_not_of('0', 16), std::string::npos);
    size_t close = pdf.find(']', br[2]);
    ASSERT_NE(close, std::string::npos);
    // The array after the gap, which lies in the signed second range, must hold the final length
    // br[3]; this shows the numbers were filled in before signing.
    EXPECT_NE(pdf.substr(br[2], close - br[2]).find(std::to_string(br[3])), std::string::npos);
}

bool qpdf_clean(const std::string &pdf, const std::string &name)
{
    // Without qpdf the check counts as passed, so the other checks still run where the tool is
    // missing.
    if (!zt::have_tool("qpdf")) return true;
    std::string path = tmpdir() + "/" + name + "-check.pdf";
    zt::spit(path, pdf);
    std::string out;
    // A nonzero exit code fails the test and shows qpdf's report.
    int rc = zt::run_rc("qpdf --check " + zt::quote(path), &out);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
}

}  // namespace

TEST(ZvxSigfield, UpdateKeepsInputAndReservesByteRange)
{
    SignRun r = sign("update", make_pdf(doc_objects()), SignSetup());
    ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
    ASSERT_GT(r.out.size(), r.in.size());
    // The first in.size() bytes are those of the input: an update only appends.
    EXPECT_EQ(r.out.compare(0, r.in.size(), r.in), 0);
    expect_byte_range(r.out);
    qpdf_clean(r.out, "update");
    std::string tail = r.out.substr(r.in.size());
    // A new field without a requested name is named Signature1 when the input has no numbered
    // field.
    EXPECT_NE(tail.find("/FT/Sig/F 132/T(Signature1)"), std::string::npos) << tail;
    EXPECT_NE(tail.find("/Rect[0 0 0 0]"), std::string::npos);
    // An invisible field gets a zero rectangle and no appearance dictionary.
    EXPECT_EQ(tail.find("/AP"), std::string::npos);
    EXPECT_NE(tail.find("/SubFilter/adbe.pkcs7.detached"), std::string::npos);
    EXPECT_NE(tail.find("/SigFlags 3"), std::string::npos);
    // /Prev links the new cross-reference section to the input's.
    EXPECT_NE(tail.find("/Prev "), std::string::npos);
    /* The new metadata stream is named by the catalog. */
    EXPECT_NE(tail.find("/Metadata "), std::string::npos) << tail;
    /* The signature dictionary is an object of its own in the file. */
    EXPECT_EQ(tail.find("/Type/ObjStm"), std::string::npos);
}

TEST(ZvxSigfield, RewriteSignsTheWholeDocument)
{
    SignSetup s;
    s.update = false;
    SignRun r = sign("rewrite", make_pdf(doc_objects()), s);
    ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
    expect_byte_range(r.out);
    qpdf_clean(r.out, "rewrite");
    // A rewrite writes the document anew, so no section points back to an earlier one.
    EXPECT_EQ(r.out.find("/Prev "), std::string::npos);
    std::vector<long long> br = byte_range(r.out);
    ASSERT_EQ(br.size(), 4u);
    /* Its dictionary stands outside every object stream. */
    size_t dict = r.out.rfind(" obj\n", br[1]);
    ASSERT_NE(dict, std::string::npos);
    EXPECT_NE(r.out.substr(dict, br[1] - dict).find("/Type/Sig"), std::string::npos);
}

/* A catalog /Pages that names the page itself: a rewrite writes a Pages
 * root over the page, which the widget's page names as its /Parent, so
 * that qpdf finds the signed page; an update keeps the input's tree. */
TEST(ZvxSigfield, CatalogPagesThatIsAPageGetsARootInARewrite)
{
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf missing";
    // Object 2 is a page, not a Pages node, yet the catalog names it as /Pages.
    std::string pdf = make_pdf({"<</Type/Catalog/Pages 2 0 R>>",
                                "<</Type/Page/MediaBox[0 0 300 200]/Contents 3 0 R>>",
                                stream_obj("", "0 g 10 10 50 50 re f")});
    for (bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "rewrite");
        SignSetup s;
        s.update = update;
        s.visible = true;
        s.rect[0] = 10;
        s.rect[1] = 10;
        s.rect[2] = 110;
        s.rect[3] = 60;
        std::string name = update ? "rootpage-update" : "rootpage-rewrite";
        SignRun r = sign(name, pdf, s);
        ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
        expect_byte_range(r.out);
        // An update keeps the input's page tree, so only the byte range is checked for it.
        if (update) continue;
        qpdf_clean(r.out, name);
        std::string path = tmpdir() + "/" + name + "-pages.pdf", out;
        zt::spit(path, r.out);
        zt::run_judge("qpdf --show-npages " + zt::quote(path), &out);
        // --show-npages prints only the page count, which atoi reads.
        EXPECT_EQ(atoi(out.c_str()), 1);
        zt::run_judge("qpdf --show-pages " + zt::quote(path), &out);
        EXPECT_NE(out.find("page 1:"), std::string::npos) << out;
        if (zt::have_tool("mutool")) {
            /* the page the widget sits on names the root as its parent (mutool
             * counts array elements from 1) */
            zt::run_judge("mutool show " + zt::quote(path) + " trailer/Root/Pages/Kids/1/Parent/Count", &out);
            EXPECT_EQ(atoi(out.c_str()), 1) << out;
        }
    }
}

TEST(ZvxSigfield, ExistingFieldsAndNames)
{
    /* A top-level field Signature7 makes the new field Signature8. */
    std::vector<std::string> objs =
        doc_objects("/AcroForm<</Fields[5 0 R]>>", "/Annots[5 0 R]");
    // A text field named Signature7 still raises the number of the next signature name.
    objs.push_back("<</FT/Tx/T(Signature7)/Type/Annot/Subtype/Widget/Rect[0 0 10 10]/P 3 0 R>>");
    SignRun r = sign("names", make_pdf(objs), SignSetup());
    ASSERT_EQ(r.result, 1) << r.errmsg;
    std::string tail = r.out.substr(r.in.size());
    EXPECT_NE(tail.find("/T(Signature8)"), std::string::npos) << tail;
    /* /Fields once, with the old and the new field. */
    size_t f = tail.find("/Fields");
    ASSERT_NE(f, std::string::npos);
    EXPECT_EQ(tail.find("/Fields", f + 1), std::string::npos) << tail;
    // The page's /Annots is written again, starting with the old widget.
    EXPECT_NE(tail.find("/Annots[ 5 0 R "), std::string::npos) << tail;
    qpdf_clean(r.out, "names");

    /* A requested name that is a text field is refused. */
    SignSetup named;
    named.fieldname = "Signature7";
    SignRun bad = sign("textfield", make_pdf(objs), named);
    EXPECT_EQ(bad.result, -1);
    // Naming an existing text field is refused with 5160.
    EXPECT_EQ(bad.errnum, 5160) << bad.errmsg;
}

/* A field that holds a signature is never signed again: naming it is
 * refused with its name, and fillexisting passes it by for an empty one
 * (or makes a new field when there is none). */
TEST(ZvxSigfield, SignedFieldIsNeverReused)
{
    const std::string signed_field =
        "<</FT/Sig/T(Signed)/V 7 0 R/Type/Annot/Subtype/Widget/Rect[0 0 0 0]/P 3 0 R>>";
    const std::string sigdict = "<</Type/Sig/Filter/Adobe.PPKLite/Contents<00>/ByteRange[0 1 2 3]>>";
    std::vector<std::string> one = doc_objects("/AcroForm<</Fields[5 0 R]>>", "/Annots[5 0 R]");
    one.push_back(signed_field);
    // An empty dictionary fills number 6, so the signature dictionary becomes object 7, the one
    // the signed field's /V names.
    one.push_back("<<>>");
    one.push_back(sigdict);

    SignSetup named;
    named.fieldname = "Signed";
    SignRun bad = sign("signedname", make_pdf(one), named);
    EXPECT_EQ(bad.result, -1);
    EXPECT_EQ(bad.errnum, 5161) << bad.errmsg;
    EXPECT_EQ(bad.errmsg, "Signature field 'Signed' is already signed");

    SignSetup fill;
    fill.fillexisting = true;
    SignRun fresh = sign("signedfill", make_pdf(one), fill);
    ASSERT_EQ(fresh.result, 1) << fresh.errmsg;
    std::string tail = fresh.out.substr(fresh.in.size());
    // Object 5 stays unwritten in the update; a new field is made, named Signature1, because
    // "Signed" carries no number.
    EXPECT_EQ(tail.find("5 0 obj"), std::string::npos) << tail;
    EXPECT_NE(tail.find("/T(Signature1)"), std::string::npos) << tail;

    /* the empty field after it is the one filled; /V null is empty too */
    std::vector<std::string> two = doc_objects("/AcroForm<</Fields[5 0 R 6 0 R]>>", "/Annots[5 0 R 6 0 R]");
    two.push_back(signed_field);
    two.push_back("<</FT/Sig/T(Empty)/V null/Type/Annot/Subtype/Widget/Rect[0 0 0 0]/P 3 0 R>>");
    two.push_back(sigdict);
    SignRun filled = sign("signedfill2", make_pdf(two), fill);
    ASSERT_EQ(filled.result, 1) << filled.errmsg;
    tail = filled.out.substr(filled.in.size());
    EXPECT_EQ(tail.find("5 0 obj"), std::string::npos) << tail;
    // The empty field, object 6, is written again and gets the signature.
    EXPECT_NE(tail.find("6 0 obj\n<</FT/Sig/T(Empty)"), std::string::npos) << tail;
    qpdf_clean(filled.out, "signedfill2");
}

/* A requested name is compared with fully qualified field names: a kid
 * named through its parent is found, whatever its kind.  A name with a
 * period that names no field is refused on both roads: a new field would
 * get it as its partial name, which no reader can address. */
TEST(ZvxSigfield, FullyQualifiedNamesFindKids)
{
    // Objects: 5 the parent TextInput with its widget kid 6 (TextField1), 7 the signature parent
    // Sigs with its kid 8 (Approval), and 9 a signature dictionary no one names yet.
    std::vector<std::string> objs = doc_objects("/AcroForm<</Fields[5 0 R 7 0 R]>>", "/Annots[6 0 R 8 0 R]");
    objs.push_back("<</T(TextInput)/Kids[6 0 R]>>");
    objs.push_back("<</FT/Tx/T(TextField1)/Parent 5 0 R/Type/Annot/Subtype/Widget/Rect[0 0 10 10]/P 3 0 R>>");
    objs.push_back("<</FT/Sig/T(Sigs)/Kids[8 0 R]>>");
    objs.push_back("<</T(Approval)/Parent 7 0 R/Type/Annot/Subtype/Widget/Rect[0 0 0 0]/P 3 0 R>>");
    objs.push_back("<</Type/Sig/Filter/Adobe.PPKLite/Contents<00>/ByteRange[0 1 2 3]>>");

    struct Case {
        const char *name;
        int errnum;
        const char *msg;
        bool update;
    } cases[] = {
        {"TextInput.TextField1", 5160, "Form field 'TextInput.TextField1' already exists but is not a signature field",
         true},
        {"TextInput", 5160, "Form field 'TextInput' already exists but is not a signature field", true},
        {"Sigs.Approval", 0, "", true},
        {"TextField1", 0, "", true},
        {"TextInput.Sig", 5229, "Signature field name 'TextInput.Sig' contains a period but names no existing signature field",
         true},
        {"TextInput.Sig", 5229, "Signature field name 'TextInput.Sig' contains a period but names no existing signature field",
         false},
        {"Sigs.Other", 5229, "Signature field name 'Sigs.Other' contains a period but names no existing signature field",
         true},
        {"New.", 5229, "Signature field name 'New.' contains a period but names no existing signature field", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.update ? " update" : " rewrite"));
        SignSetup s;
        s.fieldname = c.name;
        s.update = c.update;
        SignRun r = sign("fqn", make_pdf(objs), s);
        if (c.errnum != 0) {
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.errnum, c.errnum) << r.errmsg;
            EXPECT_EQ(r.errmsg, c.msg);
            continue;
        }
        ASSERT_EQ(r.result, 1) << r.errmsg;
        std::string tail = r.out.substr(r.in.size());
        if (strcmp(c.name, "Sigs.Approval") == 0) {
            /* the kid itself gets the signature value */
            EXPECT_NE(tail.find("8 0 obj\n<</T(Approval)/Parent 7 0 R"), std::string::npos) << tail;
            // Filling the kid writes object 8 with a /V and makes no new field.
            EXPECT_NE(tail.find("/V "), std::string::npos) << tail;
            EXPECT_EQ(tail.find("/FT/Sig/F 132"), std::string::npos) << tail;
            qpdf_clean(r.out, "fqn");
        } else {
            // A partial name matches no fully qualified one, so "TextField1" alone yields a new
            // field with that name.
            EXPECT_NE(tail.find(std::string("/FT/Sig/F 132/T(") + c.name + ")"), std::string::npos) << tail;
        }
    }

    /* a kid that holds a signature is refused by its full name */
    objs[7] = "<</T(Approval)/Parent 7 0 R/V 9 0 R/Type/Annot/Subtype/Widget/Rect[0 0 0 0]/P 3 0 R>>";
    SignSetup s;
    s.fieldname = "Sigs.Approval";
    SignRun r = sign("fqnsigned", make_pdf(objs), s);
    EXPECT_EQ(r.errnum, 5161) << r.errmsg;
    EXPECT_EQ(r.errmsg, "Signature field 'Sigs.Approval' is already signed");
}

/* The input's DSS is digested once per object, however often its arrays
 * name it: the log line of each loaded object counts the digests. */
TEST(ZvxSigfield, InputDssObjectsAreDigestedOnce)
{
    std::string certs;
    // 2000 entries name object 5, and once object 6 as well, so 2001 references name only two
    // streams.
    for (int i = 0; i < 2000; i++) certs += i == 1000 ? "6 0 R 5 0 R " : "5 0 R ";
    std::vector<std::string> objs = doc_objects("/DSS<</Certs[" + certs + "]/CRLs 7 0 R>>");
    objs.push_back(stream_obj("", std::string(4096, 'c')));
    objs.push_back(stream_obj("", "second certificate"));
    // Object 7 is the CRL array; it names stream 8 three times.
    objs.push_back("[8 0 R 8 0 R 8 0 R]");
    objs.push_back(stream_obj("", "a CRL"));
    std::string in = tmpdir() + "/dssonce-in.pdf";
    std::string out = tmpdir() + "/dssonce-out.pdf";
    std::string log = tmpdir() + "/dssonce.log";
    zt::spit(in, make_pdf(objs));

    ZORV *p = ZORV_new();
    ASSERT_NE(p, nullptr);
    int result = -1;
    ZORV_TRY(p)
    {
        ZORV_set_option(p, ("logging={filename={" + log + "} classes={zorv=3}}").c_str());
        int doc = ZORV_open_document(p, in.c_str(), 0, "");
        p->sig.signer_ready = 1;
        p->sig.update_requested = 1;
        p->sig.sigfield.kind = 1;
        p->sig.sp.sigtype = 1;
        p->sig.sp.cmssize = 64;
        // Level 3 together with the zorv=3 log class writes the "Loaded ..." lines the checks
        // count.
        p->sig.sp.loglevel = 3;
        p->sign_cb = test_signer;
        result = ZORV_create_document(p, out.c_str(), 0, ("input=" + std::to_string(doc)).c_str());
    }
    ZORV_CATCH(p) { ADD_FAILURE() << ZORV_get_errmsg(p); }
    ZORV_delete(p);
    ASSERT_EQ(result, 1);

    std::string text = zt::slurp(log);
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    };
    // Two certificate lines for 2001 references and one CRL line for three show each object is
    // digested once.
    EXPECT_EQ(count("\tLoaded certificate with hash "), 2u) << text.substr(0, 2000);
    EXPECT_EQ(count("\tLoaded CRL with hash "), 1u);
}

TEST(ZvxSigfield, FieldNumbersOutsideTheIntRangeChangeNothing)
{
    ZORV *p = ZORV_new();
    ASSERT_NE(p, nullptr);
    struct Case {
        const char *name;
        int next;
    } cases[] = {{"Signature7", 8},          {"Signature2", 8},        {"Other9", 8},
                 {"Signature99999999999", 8}, {"Signature-5", 8},       {"Signature", 8},
                 {"Signature2147483647", 8},  {"Signature2147483646", 2147483647}};
    // Traced: Signature7 raises it to 8. Lower numbers, another prefix, a sign, no digits or a
    // number past int leave 8. Signature2147483647 would need 2147483648 and leaves 8 too, while
    // Signature2147483646 gives 2147483647.
    p->sig.nextfieldnumber = 1;
    for (const Case &c : cases) {
        zvx_make_unique_sig_field_number(p, c.name);
        EXPECT_EQ(p->sig.nextfieldnumber, c.next) << c.name;
    }
    ZORV_delete(p);
}

TEST(ZvxSigfield, FillExistingFieldWithoutVisualizationIsRefused)
{
    std::vector<std::string> objs =
        doc_objects("/AcroForm<</Fields[5 0 R]>>", "/Annots[5 0 R]");
    objs.push_back("<</FT/Sig/T(Approval)/Type/Annot/Subtype/Widget/Rect[10 10 110 60]/P 3 0 R>>");
    SignSetup s;
    s.fillexisting = true;
    SignRun r = sign("fill", make_pdf(objs), s);
    EXPECT_EQ(r.result, -1);
    // An existing visible field (nonzero /Rect) filled without a visualization document is refused
    // with 5195.
    EXPECT_EQ(r.errnum, 5195) << r.errmsg;

    /* An invisible one (zero /Rect) is filled in place. */
    objs[4] = "<</FT/Sig/T(Approval)/Type/Annot/Subtype/Widget/Rect[0 0 0 0]/P 3 0 R>>";
    SignRun ok = sign("fill0", make_pdf(objs), s);
    ASSERT_EQ(ok.result, 1) << ok.errmsg;
    std::string tail = ok.out.substr(ok.in.size());
    EXPECT_NE(tail.find("5 0 obj\n<</FT/Sig/T(Approval)"), std::string::npos) << tail;
    EXPECT_NE(tail.find("/V "), std::string::npos);
    qpdf_clean(ok.out, "fill0");
}

TEST(ZvxSigfield, FieldTreeThatLoopsIsWalkedOnce)
{
    std::vector<std::string> objs = doc_objects("/AcroForm<</Fields[5 0 R]>>");
    objs.push_back("<</FT/Sig/T(Loop)/Kids[6 0 R]>>");
    // Object 6 names 5, its own parent, and itself as kids; the walk must end and signing must go
    // on.
    objs.push_back("<</Parent 5 0 R/Kids[5 0 R 6 0 R]/V 7 0 R>>");
    objs.push_back("<</Type/Sig>>");
    SignRun r = sign("loop", make_pdf(objs), SignSetup());
    ASSERT_EQ(r.result, 1) << r.errmsg;
    expect_byte_range(r.out);
}

TEST(ZvxSigfield, SigningInPlaceIsRefused)
{
    SignSetup s;
    s.in_place = true;
    std::string pdf = make_pdf(doc_objects());
    SignRun r = sign("inplace", pdf, s);
    EXPECT_EQ(r.result, -1);
    // The refusal leaves the input file's bytes unchanged.
    EXPECT_EQ(r.out, pdf);
}

TEST(ZvxSigfield, VisibleFieldShowsTheVisualizationPage)
{
    if (!zt::have_tool("pdftoppm")) GTEST_SKIP() << "pdftoppm missing";
    for (bool update : {true, false}) {
        SignSetup s;
        s.update = update;
        s.visible = true;
        s.rect[0] = 100;
        s.rect[1] = 100;
        s.rect[2] = 200;
        s.rect[3] = 150;
        std::string name = update ? "visible-u" : "visible-r";
        SignRun r = sign(name, make_pdf(doc_objects()), s);
        ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
        expect_byte_range(r.out);
        qpdf_clean(r.out, name);
        std::string path = tmpdir() + "/" + name + "-render.pdf";
        zt::spit(path, r.out);
        std::string pgm;
        // At 72 dpi the 300 x 300 point page renders as 300 x 300 pixels in a grayscale PGM file
        // named after the output prefix.
        ASSERT_EQ(zt::run_rc("pdftoppm -r 72 -gray -singlefile " + zt::quote(path) + " " +
                                 zt::quote(tmpdir() + "/" + name)),
                  0);
        pgm = zt::slurp(tmpdir() + "/" + name + ".pgm");
        ASSERT_GT(pgm.size(), 300u * 300u);
        // The pixels are the last 300 * 300 bytes, after the PGM header.
        const unsigned char *px = (const unsigned char *)pgm.data() + pgm.size() - 300 * 300;
        // Image rows start at the top while PDF y grows upward, so y is flipped: at(150, 125)
        // reads row 174.
        auto at = [&](int x, int y) { return px[(300 - 1 - y) * 300 + x]; };
        // The point (150, 125) is the middle of the field 100..200 x 100..150, which shows the
        // black visualization page.
        EXPECT_LT(at(150, 125), 64) << "inside the field";
        EXPECT_GT(at(250, 250), 192) << "outside the field";
        // x = 95 lies 5 points left of the field's left edge at 100.
        EXPECT_GT(at(100 - 5, 125), 192) << "left of the field";
    }
}

/* A page listed twice in the page tree is one object of the file: an
 * update that puts a field on its second place changes that object, the
 * one the tree names, and no number the file lacks. */
TEST(ZvxSigfield, UpdateOnAPageListedTwiceChangesThePage)
{
    std::vector<std::string> objs = doc_objects();
    // The page tree lists object 3 twice with /Count 2, so page 2 is the same object as page 1.
    objs[1] = "<</Type/Pages/Kids[3 0 R 3 0 R]/Count 2>>";
    SignSetup s;
    s.visible = true;
    s.page = 2;
    s.rect[0] = 100;
    s.rect[1] = 100;
    s.rect[2] = 200;
    s.rect[3] = 150;
    SignRun r = sign("listed-twice", make_pdf(objs), s);
    ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
    ASSERT_GT(r.out.size(), r.in.size());
    std::string tail = r.out.substr(r.in.size());
    // The page object 3 is written again in the update, with an /Annots array holding the widget.
    size_t page = tail.find("\n3 0 obj\n");
    ASSERT_NE(page, std::string::npos) << tail;
    EXPECT_NE(tail.find("/Annots[", page), std::string::npos) << tail;
    /* objects 1 to 4 are the file's; the update's own come after the ones
     * the reader knows */
    EXPECT_EQ(tail.find("\n5 0 obj"), std::string::npos) << tail;

    /* A document time stamp on the first place, in a section of its own,
     * writes the page again with the signature's widget kept. */
    s.timestamp = true;
    r = sign("listed-twice-ts", make_pdf(objs), s);
    ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
    // rfind finds the last written copy of object 3, the one from the time stamp's section.
    page = r.out.rfind("\n3 0 obj\n");
    ASSERT_NE(page, std::string::npos);
    size_t annots = r.out.find("/Annots[", page);
    ASSERT_NE(annots, std::string::npos);
    std::string list = r.out.substr(annots, r.out.find(']', annots) - annots);
    int widgets = 0;
    // Each reference in the array ends with " R", so 2 means the signature's widget and the time
    // stamp's.
    for (size_t at = list.find(" R"); at != std::string::npos; at = list.find(" R", at + 1)) widgets++;
    EXPECT_EQ(widgets, 2) << list;
}

TEST(ZvxSigfield, RectangleOutsideTheCropBoxIsRefused)
{
    SignSetup s;
    s.visible = true;
    s.rect[0] = 250;
    s.rect[1] = 250;
    s.rect[2] = 350;
    s.rect[3] = 300;
    // The rectangle 250..350 x 250..300 reaches past the 300-point crop box, so it is refused with
    // 5194; the message quotes the option text and the box.
    SignRun r = sign("outside", make_pdf(doc_objects("", "/CropBox[0 0 300 300]")), s);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.errnum, 5194);
    EXPECT_NE(r.errmsg.find("exceeds the page box {0 0 300 300}"), std::string::npos) << r.errmsg;
    EXPECT_NE(r.errmsg.find("Rectangle {rect} of signature field"), std::string::npos) << r.errmsg;
}

/* Corpus files signed in update mode and in a rewrite: qpdf finds them
 * clean, the update keeps the input's bytes and every signature that
 * pdfsig found valid before stays valid.  The files (the first eight in
 * the quick selection of the sanitizer build) are judged in three fixed
 * parts, each a test of its own: all of them take minutes. */
class ZvxSigfieldCorpus : public ::testing::TestWithParam<zt::CorpusPart> {};

TEST_P(ZvxSigfieldCorpus, CorpusFilesSign)
{
    if (!zt::have_corpus()) GTEST_SKIP() << "corpus not present";
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf missing";
    const zt::CorpusPart &part = GetParam();
    bool pdfsig = zt::have_tool("pdfsig");
    /* Refusals the signing rules call for, and metadata a copy refuses
     * as well. */
    const int accepted[] = {5162, 5164, 5165, 5176, 5181, 5198, 5179, 5051, 5050, 1700, 1738};
    int signed_ok = 0, n = 0;
    for (const zt::CorpusFile &c : zt::corpus_files()) {
        if (c.group != "normal" && c.group != "signed" && c.group != "forms" && c.group != "hybrid" &&
            c.group != "objstm" && c.group != "linearized")
            continue;
        // Only files checked as good and opened without a password are used.
        if (c.check != "ok" || !c.password.empty()) continue;
        // In quick mode the loop stops after eight selected files.
        if (zt::quick() && n >= 8) break;
        // n counts every selected file across all parts; holds(n) keeps those of this part, and n
        // goes up before the skip so the numbering is the same in each part.
        if (!part.holds(n++)) continue;
        std::string in = zt::corpus_dir() + "/" + c.path;
        std::string before;
        // The verdicts before signing are kept to compare with those after the update.
        if (pdfsig) zt::run_rc("pdfsig -nocert " + zt::quote(in), &before);
        for (bool update : {true, false}) {
            SignSetup s;
            s.update = update;
            s.openopts = "acceptdynamicxfa=true";
            std::string name = "corpus" + std::to_string(n) + (update ? "u" : "r");
            SignRun r = sign_file(name, in, s);
            if (r.result != 1) {
                bool ok = false;
                for (int e : accepted) ok = ok || r.errnum == e;
                EXPECT_TRUE(ok) << c.path << (update ? " update: " : " rewrite: ") << r.errnum << " "
                                << r.errmsg;
                continue;
            }
            signed_ok++;
            SCOPED_TRACE(c.path + (update ? " update" : " rewrite"));
            expect_byte_range(r.out);
            qpdf_clean(r.out, name);
            // Only an update keeps the input's bytes and earlier signatures, so a rewrite stops
            // here.
            if (!update) continue;
            EXPECT_EQ(r.out.compare(0, r.in.size(), r.in), 0);
            if (!pdfsig) continue;
            std::string after, path = tmpdir() + "/" + name + "-sig.pdf";
            zt::spit(path, r.out);
            zt::run_rc("pdfsig -nocert " + zt::quote(path), &after);
            // Counts the "Signature is Valid" lines in pdfsig's report.
            auto count = [](const std::string &t) {
                int k = 0;
                for (size_t at = t.find("Signature is Valid"); at != std::string::npos;
                     at = t.find("Signature is Valid", at + 1))
                    k++;
                return k;
            };
            EXPECT_EQ(count(after), count(before)) << before << "\n----\n" << after;
        }
    }
    // When the selection holds no file of this part, the test is skipped instead of failing on
    // signed_ok being 0.
    if (!part.holds_any(n)) GTEST_SKIP() << "the selection of " << n << " files holds none of this part";
    EXPECT_GT(signed_ok, 0);
}

// corpus_parts returns the parts from the given selection and count, 3 here, and PartName gives
// each instance its test name.
INSTANTIATE_TEST_SUITE_P(Corpus, ZvxSigfieldCorpus, ::testing::ValuesIn(zt::corpus_parts({""}, {{"", 3}})),
                         zt::PartName());

TEST(ZvxSigfield, DocumentTimeStampSections)
{
    for (bool update : {true, false}) {
        SCOPED_TRACE(update ? "update" : "rewrite");
        /* Alone: one section with the time-stamp dictionary. */
        SignSetup alone;
        alone.update = update;
        alone.signature = false;
        alone.timestamp = true;
        std::string pdf = make_pdf(doc_objects());
        SignRun a = sign(update ? "tsu" : "tsr", pdf, alone);
        ASSERT_EQ(a.result, 1) << a.errnum << " " << a.errmsg;
        expect_byte_range(a.out);
        qpdf_clean(a.out, update ? "tsu" : "tsr");
        // A time stamp on its own gets the document time stamp dictionary and is still named
        // Signature1.
        EXPECT_NE(a.out.find("/SubFilter/ETSI.RFC3161/Type/DocTimeStamp"), std::string::npos);
        EXPECT_NE(a.out.find("/T(Signature1)"), std::string::npos);

        /* After a signature: a section of its own, the signature's byte
         * range ending where that section ends. */
        SignSetup both = alone;
        both.signature = true;
        SignRun b = sign(update ? "sigtsu" : "sigtsr", pdf, both);
        ASSERT_EQ(b.result, 1) << b.errnum << " " << b.errmsg;
        expect_byte_range(b.out);
        qpdf_clean(b.out, update ? "sigtsu" : "sigtsr");
        std::vector<long long> last = byte_range(b.out);
        ASSERT_EQ(last.size(), 4u);
        // Searching only up to just before the time stamp's placeholder finds the byte range of
        // the signature written before it.
        std::vector<long long> first = byte_range(b.out, (size_t)last[1] - 2);
        ASSERT_EQ(first.size(), 4u);
        size_t eof = b.out.find("%%EOF\n", (size_t)first[2]);
        ASSERT_NE(eof, std::string::npos);
        // The signature's second range ends right after that section's "%%EOF" and newline: 5 + 1
        // = 6 bytes past eof.
        EXPECT_EQ(first[2] + first[3], (long long)(eof + 6));
        EXPECT_NE(b.out.find("/T(Signature1)"), std::string::npos);
        EXPECT_NE(b.out.find("/T(Signature2)"), std::string::npos);
        // The time stamp's section after it points back with /Prev.
        EXPECT_NE(b.out.find("/Prev ", eof), std::string::npos);
    }
}

/* Encrypted inputs opened with their master password are signed in an
 * update encrypted like the input; the placeholder stays plain. */
TEST(ZvxSigfield, EncryptedCorpusFilesSignInUpdateMode)
{
    if (!zt::have_corpus()) GTEST_SKIP() << "corpus not present";
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf missing";
    int n = 0;
    for (const zt::CorpusFile &c : zt::corpus_files()) {
        // Only encrypted files with these two passwords, checked as good, are used.
        if (c.group != "encrypted" || c.password != "user=user owner=owner" || c.check != "ok")
            continue;
        SCOPED_TRACE(c.path);
        SignSetup s;
        // The owner password opens the input; the checks below open the signed result with either
        // password.
        s.openopts = "password=owner";
        std::string name = "enc" + std::to_string(++n);
        SignRun r = sign_file(name, zt::corpus_dir() + "/" + c.path, s);
        ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
        EXPECT_EQ(r.out.compare(0, r.in.size(), r.in), 0);
        expect_byte_range(r.out);
        std::string path = tmpdir() + "/" + name + "-check.pdf", out;
        zt::spit(path, r.out);
        EXPECT_EQ(zt::run_rc("qpdf --password=owner --check " + zt::quote(path), &out), 0) << out;
        EXPECT_EQ(zt::run_rc("qpdf --password=user --check " + zt::quote(path), &out), 0) << out;
    }
    EXPECT_GT(n, 0);
}

/* An input whose encryption covers only its attachments reads as such
 * whichever password opened it; only the owner password lets an update
 * carry the attachments on.  The update leaves every stream but embedded
 * files plain, the visualization page's content among them. */
TEST(ZvxSigfield, AttachmentsOnlyInputSignsInUpdateWithItsOwnerPassword)
{
    ZORV *z = ZORV_new();
    ASSERT_NE(z, nullptr);
    vkc_cryptdata *cd = nullptr;
    ZORV_TRY(z)
    {
        vkc_bs *id = vkc_bs_new(z->core);
        vkc_bs_write(id, "0123456789abcdef", 16);
        // Computes O, U and P for AES-128 with user password "attach" and owner password "owner"
        // over the 16-byte id; the remaining arguments are passed as they stand.
        cd = vkc_init_encrypt(z->core, id, VKC_ENCALGO_AES128, "attach", "owner", 0, 170, 0, 1);
        vkc_bs_delete(id);
    }
    ZORV_CATCH(z) { ADD_FAILURE() << ZORV_get_errmsg(z); }
    ASSERT_NE(cd, nullptr);
    std::string o, u;
    for (int i = 0; i < 32; i++) {
        char b[6];
        // Each of the 32 bytes of O and U becomes two hex digits; b has room for more.
        snprintf(b, sizeof b, "%02x", cd->O[i]);
        o += b;
        snprintf(b, sizeof b, "%02x", cd->U[i]);
        u += b;
    }
    std::vector<std::string> objs = doc_objects();
    // Streams and strings use the identity filter and only embedded files (/EFF) use the AES
    // filter, so only attachments are encrypted.
    objs.push_back("<</Filter/Standard/V 4/R 4/Length 128/CF<</StdCF<</CFM/AESV2/AuthEvent/EFOpen/Length 16>>>>"
                   "/StmF/Identity/StrF/Identity/EFF/StdCF/EncryptMetadata false/O<" + o + ">/U<" + u + ">/P " +
                   std::to_string(cd->P) + ">>");
    vkc_cryptdata_delete(z->core, cd);
    ZORV_delete(z);
    // The first /ID string is the hex of the same 16 bytes given to vkc_init_encrypt, so O and U
    // match this file.
    std::string pdf = make_pdf(objs, "/Encrypt 5 0 R/ID[<30313233343536373839616263646566><00>]");

    const struct {
        const char *password;
        bool visible;
        int result, errnum;
    } cases[] = {
        {"owner", false, 1, 0},
        {"owner", true, 1, 0},
        {"attach", false, -1, 5179},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.password) + (c.visible ? " visible" : " invisible"));
        SignSetup s;
        s.openopts = std::string("password=") + c.password;
        if (c.visible) {
            s.visible = true;
            s.rect[0] = 100;
            s.rect[1] = 100;
            s.rect[2] = 200;
            s.rect[3] = 150;
        }
        std::string name = std::string("efonly-") + c.password + (c.visible ? "-vis" : "");
        SignRun r = sign(name, pdf, s);
        ASSERT_EQ(r.result, c.result) << r.errnum << " " << r.errmsg;
        if (c.result != 1) {
            EXPECT_EQ(r.errnum, c.errnum) << r.errmsg;
            continue;
        }
        EXPECT_EQ(r.out.compare(0, r.in.size(), r.in), 0);
        expect_byte_range(r.out);
        if (!zt::have_tool("qpdf")) continue;
        std::string path = tmpdir() + "/" + name + "-check.pdf", out;
        zt::spit(path, r.out);
        EXPECT_EQ(zt::run_rc("qpdf --password=owner --check " + zt::quote(path), &out), 0) << out;
    }
}

TEST(ZvxSigfield, CertificationJoinsTheInputPermissions)
{
    SignSetup s;
    // Certification level 2 shows up below as /P 2 in the DocMDP parameters.
    s.certification = 2;
    for (bool update : {true, false}) {
        s.update = update;
        std::string name = update ? "certu" : "certr";
        SignRun r = sign(name, make_pdf(doc_objects("/Perms<</UR3<</Type/Sig>>>>")), s);
        ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
        qpdf_clean(r.out, name);
        std::string tail = update ? r.out.substr(r.in.size()) : r.out;
        size_t perms = tail.find("/Perms<<");
        ASSERT_NE(perms, std::string::npos) << tail;
        // The output holds one /Perms dictionary: the input's /UR3 joined by the new /DocMDP.
        EXPECT_EQ(tail.find("/Perms", perms + 1), std::string::npos) << tail;
        EXPECT_NE(tail.find("/UR3", perms), std::string::npos);
        EXPECT_NE(tail.find("/DocMDP ", perms), std::string::npos);
        EXPECT_NE(tail.find("/TransformMethod/DocMDP/TransformParams<</Type/TransformParams/P 2/V/1.2>>"),
                  std::string::npos);
    }
}

TEST(ZvxSigfield, InMemoryOutputIsSigned)
{
    for (bool update : {true, false}) {
        SignSetup s;
        s.update = update;
        s.inmemory = true;
        std::string name = update ? "memu" : "memr";
        SignRun r = sign(name, make_pdf(doc_objects()), s);
        ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
        expect_byte_range(r.out);
        qpdf_clean(r.out, name);
        if (update) {
            // Only the update keeps the input's bytes at the front of the buffer.
            EXPECT_EQ(r.out.compare(0, r.in.size(), r.in), 0);
        }
    }
}

// XMP metadata claiming PDF/A-1b; the catalog names it as /Metadata.
const char *pdfa1b_xmp =
    "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">\n"
    "<pdfaid:part>1</pdfaid:part><pdfaid:conformance>B</pdfaid:conformance>\n"
    "</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";

TEST(ZvxSigfield, InvisibleFieldOfPdfA1HasAnEmptyAppearance)
{
    std::vector<std::string> objs = doc_objects("/Metadata 5 0 R");
    objs.push_back(stream_obj("/Type/Metadata/Subtype/XML", pdfa1b_xmp));
    SignRun r = sign("pdfa1", make_pdf(objs), SignSetup());
    ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
    std::string tail = r.out.substr(r.in.size());
    // For a PDF/A-1 file the invisible field still gets an appearance, a form with a zero bounding
    // box.
    EXPECT_NE(tail.find("/Rect[0 0 0 0]/AP<</N "), std::string::npos) << tail;
    EXPECT_NE(tail.find("/Subtype/Form/BBox[0 0 0 0]"), std::string::npos) << tail;
    qpdf_clean(r.out, "pdfa1");

    /* A container above the PDF/A-1 limit is refused, or costs the claim. */
    SignSetup big;
    big.createopts = "";
    std::string pdf = make_pdf(objs);
    std::string in = tmpdir() + "/pdfa1big-in.pdf";
    zt::spit(in, pdf);
    ZORV *p = ZORV_new();
    ASSERT_NE(p, nullptr);
    // One object runs both rounds; the input is opened anew and closed at the end of each round.
    for (const char *sacrifice : {"", "sacrifice=pdfa"}) {
        int result = 0, errnum = 0;
        ZORV_TRY(p)
        {
            int doc = ZORV_open_document(p, in.c_str(), 0, "");
            p->sig.signer_ready = 1;
            p->sig.update_requested = 1;
            p->sig.sigfield.kind = 1;
            p->sig.sp.sigtype = 1;
            // A 70000-byte container is too large for PDF/A-1: without "sacrifice=pdfa" it is
            // refused with 5214, with it the signing succeeds.
            p->sig.sp.cmssize = 70000;
            p->sign_cb = test_signer;
            std::string out = tmpdir() + "/pdfa1big-out.pdf";
            result = ZORV_create_document(p, out.c_str(), 0,
                                          ("input=" + std::to_string(doc) + " " + sacrifice).c_str());
            if (result != 1) errnum = ZORV_get_errnum(p);
            // Closing the input frees its handle before the next round opens the file again.
            ZORV_close_document(p, doc, "");
        }
        ZORV_CATCH(p) { errnum = ZORV_get_errnum(p); }
        if (sacrifice[0] == 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errnum, 5214);
        } else {
            EXPECT_EQ(result, 1) << errnum;
        }
    }
    ZORV_delete(p);
}

TEST(ZvxSigfield, FieldsThatNeedAppearancesAreRefused)
{
    std::vector<std::string> objs =
        doc_objects("/AcroForm<</Fields[5 0 R]/NeedAppearances true>>", "/Annots[5 0 R]");
    objs.push_back("<</FT/Tx/T(Name)/Type/Annot/Subtype/Widget/Rect[0 0 10 10]/P 3 0 R>>");
    SignRun r = sign("needap", make_pdf(objs), SignSetup());
    EXPECT_EQ(r.result, -1);
    // In update mode fields that need appearances are refused with 5162, and the message names
    // both options a rewrite would need.
    EXPECT_EQ(r.errnum, 5162) << r.errmsg;
    EXPECT_EQ(r.errmsg, "Can't sign a document in update mode if it contains form fields which need appearance "
                        "streams (use options 'sacrifice={fields} update=false')");

    /* A rewrite is told only what it still lacks. */
    SignSetup rw;
    rw.update = false;
    SignRun r2 = sign("needap-n", make_pdf(objs), rw);
    EXPECT_EQ(r2.result, -1);
    EXPECT_EQ(r2.errnum, 5164) << r2.errmsg;
    EXPECT_EQ(r2.errmsg, "Can't sign a document if it contains form fields which need appearance streams (use "
                         "option 'sacrifice={fields}')");

    /* A rewrite may give the fields up. */
    SignSetup s;
    s.update = false;
    s.createopts = "sacrifice={fields}";
    SignRun ok = sign("needap-r", make_pdf(objs), s);
    ASSERT_EQ(ok.result, 1) << ok.errnum << " " << ok.errmsg;
    // Giving the fields up removes the NeedAppearances flag and the text field itself.
    EXPECT_EQ(ok.out.find("NeedAppearances"), std::string::npos);
    EXPECT_EQ(ok.out.find("/T(Name)"), std::string::npos);
    qpdf_clean(ok.out, "needap-r");
}

TEST(ZvxSigfield, VisualizationMustSuitPdfA)
{
    std::vector<std::string> objs = doc_objects("/Metadata 5 0 R");
    objs.push_back(stream_obj("/Type/Metadata/Subtype/XML", pdfa1b_xmp));
    SignSetup s;
    s.visible = true;
    s.rect[0] = 100;
    s.rect[1] = 100;
    s.rect[2] = 200;
    s.rect[3] = 150;
    SignRun r = sign("pdfavis", make_pdf(objs), s);
    EXPECT_EQ(r.result, -1);
    // A visible field of a PDF/A-1 file is refused because of its visualization, in the update
    // here and in the rewrite below.
    EXPECT_NE(r.errmsg.find("visualization"), std::string::npos) << r.errnum << " " << r.errmsg;

    /* The same in a rewrite. */
    SignSetup rw = s;
    rw.update = false;
    SignRun rr = sign("pdfavis-r", make_pdf(objs), rw);
    EXPECT_EQ(rr.result, -1);
    EXPECT_NE(rr.errmsg.find("visualization"), std::string::npos) << rr.errnum << " " << rr.errmsg;

    s.createopts = "sacrifice={pdfa}";
    SignRun ok = sign("pdfavis-s", make_pdf(objs), s);
    ASSERT_EQ(ok.result, 1) << ok.errnum << " " << ok.errmsg;
    std::string tail = ok.out.substr(ok.in.size());
    // With the claim given up, the new metadata carries no pdfaid part.
    EXPECT_EQ(tail.find("pdfaid:part"), std::string::npos) << tail;
    qpdf_clean(ok.out, "pdfavis-s");
}

TEST(ZvxSigfield, ExistingVisibleFieldShowsTheVisualizationPage)
{
    if (!zt::have_tool("pdftoppm")) GTEST_SKIP() << "pdftoppm missing";
    std::vector<std::string> objs =
        doc_objects("/AcroForm<</Fields[5 0 R]>>", "/Annots[5 0 R]");
    // An existing visible signature field with flags 4 and the rectangle 100..200 x 100..150 is
    // filled, not a new one made.
    objs.push_back("<</FT/Sig/T(Approval)/Type/Annot/Subtype/Widget/F 4/Rect[100 100 200 150]/P 3 0 R>>");
    SignSetup s;
    s.fillexisting = true;
    s.visible = true;
    SignRun r = sign("fillvis", make_pdf(objs), s);
    ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
    expect_byte_range(r.out);
    qpdf_clean(r.out, "fillvis");
    std::string tail = r.out.substr(r.in.size());
    EXPECT_NE(tail.find("5 0 obj\n<</FT/Sig/T(Approval)"), std::string::npos) << tail;
    EXPECT_NE(tail.find("/AP<</N "), std::string::npos);
    std::string path = tmpdir() + "/fillvis-render.pdf";
    zt::spit(path, r.out);
    ASSERT_EQ(zt::run_rc("pdftoppm -r 72 -gray -singlefile " + zt::quote(path) + " " +
                             zt::quote(tmpdir() + "/fillvis")),
              0);
    std::string pgm = zt::slurp(tmpdir() + "/fillvis.pgm");
    ASSERT_GT(pgm.size(), 300u * 300u);
    const unsigned char *px = (const unsigned char *)pgm.data() + pgm.size() - 300 * 300;
    auto at = [&](int x, int y) { return px[(300 - 1 - y) * 300 + x]; };
    // The middle of the field shows the black visualization page, while the page's upper corner
    // stays white.
    EXPECT_LT(at(150, 125), 64);
    EXPECT_GT(at(250, 250), 192);
}
