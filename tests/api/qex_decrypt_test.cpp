/* Tests of the decryption set-up: the decisions on handler, method, key
 * length and stream and string methods for crafted encryption
 * dictionaries; files encrypted by qpdf with every standard method, opened
 * with the user, the owner, a wrong and no password, their properties
 * against qpdf's and their decrypted strings and streams (raw streams read
 * in pieces of every size) against the plain data and qpdf's; a damaged
 * encrypted file with object streams; attachments-only encryption; the
 * public-key handler; and the encrypted files of the shared corpus. */
#include "reader/qev_fixture.h"
#include "test_support.h"

#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "vkx_crypt.h"
#include "ds_sign.h"
#include "sign/cs_fixture.h"

namespace {

using zt::quote;
using zt::run;

// Runs qpdf --version with its output discarded and treats exit status 0 as qpdf being on the
// path; the qpdf tests skip, and the corpus test drops its qpdf comparisons, when this returns
// false.
bool have_qpdf()
{
    int status = 0;
    run("qpdf --version > /dev/null 2>&1", &status);
    return status == 0;
}

/* The certificate-decryption callback as the library object hands it to
 * the reader: the digital ID of the parameters, each attempt counted. */
int recipient_decrypt(void *context, const unsigned char *data, size_t length, unsigned char *seed,
                      int *permissions)
{
    // The context is the params pointer that open_pw stores next to this function in qev_certsec,
    // so the cast holds only for callbacks set up there.
    cu_cs_decrypt_params *params = (cu_cs_decrypt_params *) context;
    // The count rises before the attempt, so failed attempts count too; the public-key tests
    // assert on it to show every recipient was offered.
    params->tried++;
    // The digital ID's result, seed and permissions pass through unchanged.
    return cu_cs_recipient_decrypt(params, data, length, seed, permissions);
}

/* Opens a file (data NULL) or memory with a password (and the digital ID
 * of params), in place of the document open before; the open result or -1
 * with the error recorded. */
int open_pw(qev *q, const char *name, const void *data, size_t size, const char *password, int repair,
            cu_cs_decrypt_params *params = nullptr)
{
    // Deleting the previous source first lets one qev be reopened many times in a loop; on the
    // first open src is still null and nothing is deleted.
    if (q->src != nullptr) qev_src_delete(q);
    // The certificate handler lives on open_pw's stack and is handed over only when params is
    // given, so password-only opens get no certificate callback.
    qev_certsec certsec = {recipient_decrypt, params};
    // qt_open takes the bytes from data when it is non-null, else from the named file; the
    // password may be null, which the tests use for "no password".
    return qt_open(q, name, data, size, repair, password, params != nullptr ? &certsec : nullptr);
}

/* Reads stream n through the raw (decrypted) stream or the decoded chain
 * in pieces of the given size; "<none>" when it does not open, "<error N>"
 * when reading fails. */
std::string stream_data(qev *q, int64_t n, int decoded, int piece)
{
    // open_memstream grows buf as qt_write_stream writes, so no size has to be known in advance;
    // buf and size are valid only after fclose.
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    // Set inside the guarded block and read after it, hence volatile; starting at 1 means an error
    // raised before the assignment is not also taken for "not opened".
    volatile int opened = 1;
    // QT_ERRNUM yields the error number raised while the expression runs, 0 when none;
    // qt_write_stream returns 0 when the stream does not open.
    int err = QT_ERRNUM(q->core, opened = qt_write_stream(q, n, decoded, f, piece));
    // fclose flushes the stream so buf holds every written byte before it is copied.
    fclose(f);
    std::string r(buf, size);
    free(buf);
    // An error outranks the bytes already written: a stream that fails halfway gives "<error N>",
    // never a truncated string.
    if (err != 0) return "<error " + std::to_string(err) + ">";
    if (!opened) return "<none>";
    return r;
}

/* The string value at an internal path, "<none>" when absent. */
std::string string_at(qev *q, const char *path)
{
    std::string r = "<none>";
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    volatile int found = 0;
    // Goes to the path and accepts only a string token; the value is written with its length, so
    // embedded zero bytes such as the first byte of /Subject survive.
    int err = QT_ERRNUM(q->core, {
        if (qev_src_goto_path(q, path) && qev_src_ctok(q) == QEV_T_STRING) {
            fwrite(qev_src_sval(q), 1, qev_src_sval_len(q), f);
            found = 1;
        }
    });
    fclose(f);
    // Bytes are taken only after a string was found, so a failed lookup never returns an empty
    // value.
    if (found) r.assign(buf, size);
    free(buf);
    // An error raised while resolving the path replaces any value found.
    if (err != 0) r = "<error " + std::to_string(err) + ">";
    return r;
}

/* Object numbers of the stream objects other than object and
 * cross-reference streams. */
std::vector<int64_t> stream_objects(qev *q)
{
    std::vector<int64_t> ids;
    // Object 0 is skipped; every other number below the cross-reference size is tried.
    for (int64_t n = 1; n < qev_xref_size(q); n++) {
        // Only objects stored directly in the file are considered, since the PDF standard does not
        // allow a stream object inside an object stream.
        if (qev_xref_get_type(q, n, -1) != QEV_XE_FILE) continue;
        volatile int isstream = 0;
        // Errors while parsing one object are swallowed, so a broken or unreadable object is
        // simply left out of the list.
        QT_ERRNUM(q->core, {
            if (qev_src_goto_obj(q, n) && qev_src_ctok(q) == QEV_T_DICTBEG) {
                // The dictionary's start is saved because the /Type search moves the reader, and
                // the skip below must begin at the dictionary.
                qev_fileloc dict;
                qev_src_get_loc(q, &dict);
                // Object streams and cross-reference streams are recognised by /Type ObjStm or
                // XRef; a missing /Type counts as an ordinary stream.
                int structural = qev_src_search_dict(q, "Type") && qev_src_ctok(q) == QEV_T_NAME &&
                                 (strcmp(qev_src_sval(q), "ObjStm") == 0 || strcmp(qev_src_sval(q), "XRef") == 0);
                qev_src_set_loc(q, &dict);
                // Skipping the whole dictionary leaves the reader on the next token, which is the
                // stream keyword exactly when the object is a stream.
                qev_src_skip_obj(q, NULL);
                isstream = !structural && qev_src_ctok(q) == QEV_T_STREAM;
            }
        });
        if (isstream) ids.push_back(n);
    }
    return ids;
}

/* A value of qpdf's JSON, as text ("" when absent). */
std::string json_field(const std::string &json, const std::string &key)
{
    // The first occurrence of "key": in the text wins, whatever its nesting.
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    // Skips the two quotes and the colon around the key; the spaces that qpdf writes after the
    // colon are skipped next.
    at += key.size() + 3;
    while (at < json.size() && json[at] == ' ') at++;
    size_t end = at;
    // Strings come back without their quotes and without unescaping, e.g. "streammethod": "AESv3"
    // gives AESv3.
    if (json[at] == '"') {
        end = json.find('"', at + 1);
        return json.substr(at + 1, end - at - 1);
    }
    while (end < json.size() && json[end] != ',' && json[end] != '\n' && json[end] != '}') end++;
    return json.substr(at, end - at);
}

/* The method names qpdf reports, from ours. */
std::string method_name(const qev_props *p, int decrypted)
{
    // Only the value 2 means the method applies (the set-up table expects 2 for encrypted and 1
    // for identity), so every other value reports as "none", as qpdf does.
    if (decrypted != 2) return "none";
    // Our method numbers map onto qpdf's three names; the three RC4 variants all report as RC4.
    switch (p->encrypt_method) {
    case VKC_ENCALGO_RC4_40:
    case VKC_ENCALGO_RC4_V2:
    case VKC_ENCALGO_RC4_CF:
        return "RC4";
    case VKC_ENCALGO_AES128:
        return "AESv2";
    case VKC_ENCALGO_AES256_R5:
    case VKC_ENCALGO_AES256_R6:
        return "AESv3";
    default:
        // "?" never matches anything qpdf prints, so an unknown method always shows up as a
        // difference.
        return "?";
    }
}

/* The revisions a method belongs to. */
bool revision_fits(int method, int r)
{
    // The /R values accepted for each method; an unknown method fits none, so compare_with_qpdf
    // reports it.
    switch (method) {
    case VKC_ENCALGO_RC4_40: return r == 2 || r == 3;
    case VKC_ENCALGO_RC4_V2: return r == 3;
    case VKC_ENCALGO_RC4_CF:
    case VKC_ENCALGO_AES128: return r == 4;
    case VKC_ENCALGO_AES256_R5: return r == 5;
    case VKC_ENCALGO_AES256_R6: return r == 6;
    default: return false;
    }
}

/* Our properties against "qpdf --json=2 --json-key=encrypt"; "" when they
 * agree, else what differs. */
std::string compare_with_qpdf(const qev_props *p, const std::string &json)
{
    std::string d;
    // A file that qpdf calls unencrypted ends the comparison at once with a single message.
    if (json_field(json, "encrypted") != "true") return "qpdf: not encrypted";
    // atoi of a missing field gives 0, a revision that fits no method.
    int r = atoi(json_field(json, "R").c_str());
    // Each difference is appended as " name ours/qpdf", e.g. " bits 128/40", so a failure lists
    // all of them at once.
    if (!revision_fits(p->encrypt_method, r)) d += " method " + std::to_string(p->encrypt_method) + " R " + std::to_string(r);
    if (json_field(json, "bits") != std::to_string(p->keylength))
        d += " bits " + std::to_string(p->keylength) + "/" + json_field(json, "bits");
    // /P is compared as signed decimal text, e.g. -4 against qpdf's -4.
    if (json_field(json, "P") != std::to_string(p->permissions))
        d += " P " + std::to_string(p->permissions) + "/" + json_field(json, "P");
    // The stream and string methods are compared through method_name, so our numbers become qpdf's
    // names first.
    if (json_field(json, "streammethod") != method_name(p, p->stream_method))
        d += " streams " + method_name(p, p->stream_method) + "/" + json_field(json, "streammethod");
    if (json_field(json, "stringmethod") != method_name(p, p->string_method))
        d += " strings " + method_name(p, p->string_method) + "/" + json_field(json, "stringmethod");
    return d;
}

} // namespace

/* ===================================================================== */
/* Decisions on crafted encryption dictionaries                            */
/* ===================================================================== */

namespace {

// Builds a hex string of n bytes with byte i = (i*7+seed) & 0xFF; hexbytes(2) is "<0108>" and
// hexbytes(2, 3) is "<030a>", so different seeds give different strings of the same length.
std::string hexbytes(int n, int seed = 1)
{
    std::string s = "<";
    for (int i = 0; i < n; i++) s += zt::fmt("%02x", (i * 7 + seed) & 0xFF);
    return s + ">";
}

// 32-byte /O and /U, the sizes the RC4 and AES-128 revisions use; the seeds differ so the two
// entries are not equal.
const std::string O32 = " /O " + hexbytes(32) + " /U " + hexbytes(32, 3);
// 48-byte /O and /U, 32-byte /OE and /UE and a 16-byte /Perms, the sizes of an AES-256 (R5 and R6)
// dictionary.
const std::string R56 = " /O " + hexbytes(48) + " /U " + hexbytes(48, 3) + " /OE " + hexbytes(32, 5) +
                        " /UE " + hexbytes(32, 9) + " /Perms " + hexbytes(16);

// One crafted encryption dictionary and the open result and properties expected for it.
struct DictCase {
    const char *what;
    std::string dict;   /* entries of the encryption dictionary */
    int result;         /* open result */
    int errnum;         /* error raised (result -1) or recorded (result 0) */
    // The expected encrypt_method; -1 where the combination is not recognised.
    int method;
    // The expected key length in bits, e.g. 96 for the row whose /Length refers to object 9.
    int keylength;
    // The expected stream and string methods: 2 where the method applies, 1 where it does not;
    // rows with result -1 leave these at 0 because they are never checked.
    int stm, str;
};

} // namespace

TEST_F(QevTest, DecryptionSetUpDecisions)
{
    // /P -4 grants every permission bit; the rows that leave it out test the missing /P.
    const std::string P = " /P -4";
    const std::string stdh = "/Filter /Standard";
    const std::string cf = " /CF << /StdCF << /CFM ";
    const DictCase cases[] = {
        {"V1 R2, 40 bits whatever /Length says", stdh + " /V 1 /R 2 /Length 128" + O32 + P, 1, 0, 1, 40, 2, 2},
        {"V2 R2 40 bits", stdh + " /V 2 /R 2 /Length 40" + O32 + P, 1, 0, 1, 40, 2, 2},
        {"V2 R2 128 bits", stdh + " /V 2 /R 2 /Length 128" + O32 + P, 0, 4224, -1, 128, 1, 1},
        {"V2 R3 128 bits", stdh + " /V 2 /R 3 /Length 128" + O32 + P, 1, 0, 2, 128, 2, 2},
        {"V2 R3 56 bits", stdh + " /V 2 /R 3 /Length 56" + O32 + P, 1, 0, 2, 56, 2, 2},
        {"V2 R3 with a 48-byte /O", stdh + " /V 2 /R 3 /Length 128 /O " + hexbytes(48) + " /U " + hexbytes(32) + P,
         0, 4224, -1, 128, 1, 1},
        {"V2 R3 with a 50-byte /O", stdh + " /V 2 /R 3 /Length 128 /O " + hexbytes(50) + " /U " + hexbytes(32) + P,
         0, 4224, -1, 128, 1, 1},
        {"RC4 with a 256-bit key", stdh + " /V 2 /R 3 /Length 256" + O32 + P, 0, 4224, -1, 256, 1, 1},
        {"RC4 with a 32-bit key", stdh + " /V 2 /R 3 /Length 32" + O32 + P, 0, 4224, -1, 32, 1, 1},
        {"/Length 41", stdh + " /V 2 /R 3 /Length 41" + O32 + P, -1, 4302, 0, 0, 0, 0},
        {"/Length as a reference", stdh + " /V 2 /R 3 /Length 9 0 R" + O32 + P, 1, 0, 2, 96, 2, 2},
        {"/Length as a real", stdh + " /V 2 /R 3 /Length 80.0" + O32 + P, 1, 0, 2, 80, 2, 2},
        {"V4 R4 AESV2, strings identity", stdh + " /V 4 /R 4 /Length 128" + cf + "/AESV2 >> >> /StmF /StdCF /StrF /Identity" + O32 + P,
         1, 0, 4, 128, 2, 1},
        {"V4 R4 V2 without /Length", stdh + " /V 4 /R 4" + cf + "/V2 >> >> /StmF /StdCF /StrF /StdCF" + O32 + P, 1, 0, 3, 128, 2, 2},
        {"V4 R4 without /CF", stdh + " /V 4 /R 4 /Length 128" + O32 + P, 1, 0, 3, 128, 2, 2},
        {"V4 R4 without /StmF and /StrF", stdh + " /V 4 /R 4 /Length 128" + cf + "/AESV2 >> >>" + O32 + P, 1, 0, 4, 128, 1, 1},
        {"V4 R4 AESV2 with a 16-byte /U, the bytes R 3 and 4 compare",
         stdh + " /V 4 /R 4 /Length 128" + cf + "/AESV2 >> >> /StmF /StdCF /StrF /StdCF /O " + hexbytes(32) +
             " /U " + hexbytes(16, 3) + P,
         1, 0, 4, 128, 2, 2},
        {"V4 R4 CFM None", stdh + " /V 4 /R 4 /Length 128" + cf + "/None >> >> /StmF /StdCF" + O32 + P, 0, 4224, -1, 128, 1, 1},
        {"V4 R4 CFM not a name", stdh + " /V 4 /R 4 /Length 128" + cf + "(AESV2) >> >>" + O32 + P, 0, 4224, -1, 128, 1, 1},
        {"V4 R4 StmF names another filter", stdh + " /V 4 /R 4 /Length 128" + cf + "/AESV2 >> >> /StmF /Other" + O32 + P,
         0, 4224, -1, 128, 1, 1},
        {"V5 R6", stdh + " /V 5 /R 6 /Length 256" + cf + "/AESV3 >> >> /StmF /StdCF /StrF /StdCF" + R56 + P, 1, 0, 11, 256, 2, 2},
        {"V5 R6 whatever the CFM name", stdh + " /V 5 /R 6" + cf + "/Foo >> >> /StmF /StdCF /StrF /StdCF" + R56 + P, 1, 0, 11, 256, 2, 2},
        {"V5 R5", stdh + " /V 5 /R 5 /Length 256" + cf + "/AESV3 >> >> /StmF /StdCF /StrF /StdCF" + R56 + P, 1, 0, 9, 256, 2, 2},
        {"V5 R5 with a 50-byte /O counted as 48", stdh + " /V 5 /R 5" + cf + "/AESV3 >> >> /StmF /StdCF /StrF /StdCF /O " + hexbytes(50) +
         " /U " + hexbytes(48) + " /OE " + hexbytes(32) + " /UE " + hexbytes(32) + P, 1, 0, 9, 256, 2, 2},
        {"V5 R6 with a 32-byte /O", stdh + " /V 5 /R 6" + cf + "/AESV3 >> >> /StmF /StdCF /StrF /StdCF /O " + hexbytes(32) +
         " /U " + hexbytes(48) + " /OE " + hexbytes(32) + " /UE " + hexbytes(32) + P, 0, 4224, -1, 40, 1, 1},
        {"V5 R6 without /OE", stdh + " /V 5 /R 6" + cf + "/AESV3 >> >> /StmF /StdCF /StrF /StdCF /O " + hexbytes(48) +
         " /U " + hexbytes(48) + " /UE " + hexbytes(32) + P, 0, 4224, -1, 40, 1, 1},
        {"V5 R6 with a 31-byte /UE", stdh + " /V 5 /R 6" + cf + "/AESV3 >> >> /StmF /StdCF /StrF /StdCF /O " + hexbytes(48) +
         " /U " + hexbytes(48) + " /OE " + hexbytes(32) + " /UE " + hexbytes(31) + P, 0, 4224, -1, 40, 1, 1},
        {"V4 R5: AES-256 revisions need V 5", stdh + " /V 4 /R 5 /Length 128" + cf + "/AESV2 >> >> /StmF /StdCF" + R56 + P,
         0, 4224, -1, 128, 1, 1},
        {"V3 R3", stdh + " /V 3 /R 3 /Length 128" + O32 + P, 0, 4224, -1, 128, 1, 1},
        {"no /Filter counts as standard", "/V 2 /R 3 /Length 128" + O32 + P, 1, 0, 2, 128, 2, 2},
        {"missing /R", stdh + " /V 2 /Length 128" + O32 + P, -1, 4366, 0, 0, 0, 0},
        {"missing /O", stdh + " /V 2 /R 3 /U " + hexbytes(32) + P, -1, 4366, 0, 0, 0, 0},
        {"missing /P", stdh + " /V 2 /R 3" + O32, -1, 4366, 0, 0, 0, 0},
        {"/O not a string", stdh + " /V 2 /R 3 /O 12 /U " + hexbytes(32) + P, -1, 4344, 0, 0, 0, 0},
        {"/Filter not a name", "/Filter (Standard) /V 2 /R 3" + O32 + P, -1, 4342, 0, 0, 0, 0},
        {"/EncryptMetadata not a boolean", stdh + " /V 2 /R 3 /EncryptMetadata 1" + O32 + P, -1, 4302, 0, 0, 0, 0},
        {"empty dictionary", "", -1, 4366, 0, 0, 0, 0},
        {"Adobe.APS", "/Filter /Adobe.APS /V 2 /R 3", 1, 0, 7, 40, 1, 1},
        {"EBX_HANDLER", "/Filter /EBX_HANDLER", 1, 0, 8, 40, 1, 1},
        {"unknown handler", "/Filter /Some.Handler /V 2 /R 3", 1, 0, -1, 40, 1, 1},
        {"public key V4 s5 AESV2", "/Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s5 /V 4 /CF << /DefaultCryptFilter << /CFM /AESV2 /Recipients [<3000>] >> >>",
         1, 0, 6, 128, 2, 2},
        {"public key V4 s5 V2", "/Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s5 /V 4 /CF << /DefaultCryptFilter << /CFM /V2 >> >>",
         1, 0, 12, 128, 2, 2},
        {"public key V5 s5 AESV3", "/Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.s5 /V 5 /CF << /DefaultCryptFilter << /CFM /AESV3 >> >>",
         1, 0, 10, 256, 2, 2},
        {"public key V2 s4", "/Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s4 /V 2 /Length 128 /Recipients [<3000>]", 1, 0, 5, 128, 2, 2},
        {"public key V2 s5 not recognised", "/Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s5 /V 2 /Length 128", 1, 0, -1, 128, 1, 1},
        {"public key V5 with AESV2", "/Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s5 /V 5 /CF << /DefaultCryptFilter << /CFM /AESV2 >> >>",
         1, 0, -1, 40, 1, 1},
    };
    // Each row is built into its own document and opened with repair off, so a rebuild cannot hide
    // the set-up decision.
    for (const DictCase &c : cases) {
        zt::Pdf p;
        p.basic();
        // Object 9 holds 96 for the "/Length 9 0 R" row, which expects a key length of 96.
        p.obj(9, "96");
        p.obj(4, "<< " + c.dict + " >>");
        // The first /ID element is 16 bytes, the form the standard handler's key derivation reads.
        p.finish_table(" /Encrypt 4 0 R /ID [<0123456789abcdef0123456789abcdef><00>]");
        int rc = open(p.data, QEV_REPAIR_NONE);
        EXPECT_EQ(rc, c.result) << c.what << ": " << vkc_get_errmsg(core);
        // errnum is checked both when the open raises an error (-1) and when it succeeds but
        // records one for a refused method (0).
        if (c.result != 1) {
            EXPECT_EQ(vkc_get_errnum(core), c.errnum) << c.what << ": " << vkc_get_errmsg(core);
        }
        // A failed open leaves no properties to check.
        if (c.result == -1) continue;
        const qev_props *pr = qev_src_get_props(q);
        EXPECT_EQ(pr->encrypt_method, c.method) << c.what;
        EXPECT_EQ(pr->keylength, c.keylength) << c.what;
        EXPECT_EQ(pr->stream_method, c.stm) << c.what;
        EXPECT_EQ(pr->string_method, c.str) << c.what;
        // No password is given and the /O and /U bytes are made up, so every row expects no
        // access.
        EXPECT_EQ(pr->access, QEV_ACCESS_NONE) << c.what;
        // Refused rows, unrecognised rows (-1) and the Adobe.APS and EBX_HANDLER rows (7 and 8)
        // must be flagged as unsupported; all other rows must not be.
        EXPECT_EQ(pr->unsupported, c.result == 0 || c.method == -1 || c.method == 7 || c.method == 8) << c.what;
        if (c.result == 0) {
            // find returning 0 means the message begins with this text; the document name mem.pdf
            // comes from the fixture's open.
            EXPECT_EQ(std::string(vkc_get_errmsg(core)).find("Document 'mem.pdf' is encrypted with an unsupported algorithm (/V "), 0u)
                << c.what;
        }
    }

    /* no /Encrypt: plain access */
    zt::Pdf plain;
    // A document without /Encrypt: plain access, method 0, all permissions (-4), both passwords
    // counted as empty and plain metadata.
    plain.basic();
    plain.finish_table();
    ASSERT_EQ(open(plain.data), 1);
    const qev_props *pr = qev_src_get_props(q);
    EXPECT_EQ(pr->access, QEV_ACCESS_PLAIN);
    EXPECT_EQ(pr->encrypt_method, 0);
    EXPECT_EQ(pr->permissions, -4);
    EXPECT_EQ(pr->empty_owner_pw, 1);
    EXPECT_EQ(pr->empty_user_pw, 1);
    EXPECT_EQ(pr->plainmeta, 1);
}

TEST_F(QevTest, DecryptionSetUpFlagsAndPermissions)
{
    /* /P above 2^31 is taken as 32 bits; /EncryptMetadata false; a
     * reference for /EFF does not count (it must be direct) */
    zt::Pdf p;
    p.basic();
    // Object 5 holds the name /StdCF, and /EFF points at it by reference, so attachments_only
    // stays 0.
    p.obj(5, "/StdCF");
    // /P 4294967292 is 2^32 - 4; read as a signed 32-bit value it becomes -4, as checked below.
    p.obj(4, "<< /Filter /Standard /V 4 /R 4 /Length 128 /CF << /StdCF << /CFM /AESV2 >> >> /StmF /StdCF /StrF /StdCF "
             "/EncryptMetadata false /EFF 5 0 R /P 4294967292" + O32 + " >>");
    p.finish_table(" /Encrypt 4 0 R /ID [<0123456789abcdef0123456789abcdef><00>]");
    ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
    const qev_props *pr = qev_src_get_props(q);
    EXPECT_EQ(pr->permissions, -4);
    EXPECT_EQ(pr->plainmeta, 1);
    EXPECT_EQ(pr->attachments_only, 0);
    // encrypt_num records the object number of the encryption dictionary, here 4.
    EXPECT_EQ(q->src->encrypt_num, 4);
    // No password was given, so no decryption data exists.
    EXPECT_EQ(qev_src_get_cryptdata(q), nullptr);
    EXPECT_EQ(q->src->cryptbuf_size, 1000u);
}

/* ===================================================================== */
/* Files encrypted by qpdf                                                 */
/* ===================================================================== */

namespace {

/* The plain document: raw streams of awkward sizes, a Flate stream, an
 * information dictionary with strings. */
struct PlainDoc {
    std::string data;
    // The bytes of each raw stream keyed by their length, so a stream read back is found by its
    // size and then compared.
    std::map<size_t, std::string> raw; /* by size */
    // The text before compression, which the Flate stream must decode back to.
    std::string flate_plain;
    PlainDoc()
    {
        zt::Pdf p("1.7");
        p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
        p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        /* qpdf writes only what is reachable: the page lists every stream */
        std::string xobjects;
        // Objects 6 to 18 are the twelve raw streams and the Flate stream, numbered in the order
        // they are written below.
        for (int i = 6; i <= 18; i++) xobjects += " /X" + std::to_string(i) + " " + std::to_string(i) + " 0 R";
        p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject <<" +
                     xobjects + " >> >> >>");
        std::string contents = "BT /F1 12 Tf 72 720 Td (Hello) Tj ET";
        p.stream(4, "", contents);
        // A literal title, a hex subject with bytes 00 and ff, and keywords with escapes that
        // decode to a)b\c and a newline.
        p.obj(5, "<< /Title (Hello Repair) /Subject <00ff10fe> /Keywords (a\\)b\\\\c\\n) >>");
        int n = 6;
        // Twelve sizes, including 0 and sizes on either side of 16 and 512.
        for (size_t size : {0, 1, 15, 16, 17, 31, 496, 511, 512, 513, 1000, 4099}) {
            std::string bytes;
            // Byte i = (i*31 + size) & 0xFF, so streams of different sizes also differ in content;
            // a stream of size 1 holds the byte 0x01.
            for (size_t i = 0; i < size; i++) bytes += (char) ((i * 31 + size) & 0xFF);
            raw[size] = bytes;
            p.stream(n++, " /Type /XObject /Subtype /Form /BBox [0 0 1 1]", bytes);
        }
        // 3000 short lines that compress well.
        for (int i = 0; i < 3000; i++) flate_plain += "line " + std::to_string(i) + "\n";
        // compressBound gives the worst-case output size; compress2 at level 9 sets zlen to the
        // real length, and resize trims the string to it.
        uLongf zlen = compressBound(flate_plain.size());
        std::string z(zlen, '\0');
        compress2((Bytef *) &z[0], &zlen, (const Bytef *) flate_plain.data(), flate_plain.size(), 9);
        z.resize(zlen);
        p.stream(n++, " /Filter /FlateDecode", z);
        // The information dictionary is object 5, reached through the trailer's /Info.
        p.finish_table(" /Info 5 0 R");
        data = p.data;
    }
};

struct Method {
    // The method and key length the reader must report for a file that qpdf encrypts with these
    // arguments.
    const char *name;
    const char *args; /* options of qpdf before and inside --encrypt */
    // The password that gives user access; empty for the rows that encrypt with an empty user
    // password.
    const char *user;
    int method;
    int keylength;
};

// The RC4 rows pass --allow-weak-crypto; --force-V4 and --force-R5 select those revisions, and the
// trailing "--" ends qpdf's encryption options.
const Method methods[] = {
    {"R2 RC4 40", "--allow-weak-crypto --encrypt user owner 40 --print=n --", "user", 1, 40},
    {"R3 RC4 128", "--allow-weak-crypto --encrypt user owner 128 --use-aes=n --print=none --", "user", 2, 128},
    {"R4 RC4 128", "--allow-weak-crypto --encrypt user owner 128 --use-aes=n --force-V4 --", "user", 3, 128},
    {"R4 AES 128", "--encrypt user owner 128 --use-aes=y --modify=none --", "user", 4, 128},
    {"R4 AES 128 clear metadata", "--encrypt user owner 128 --use-aes=y --cleartext-metadata --", "user", 4, 128},
    {"R5 AES 256", "--encrypt user owner 256 --force-R5 --", "user", 9, 256},
    {"R6 AES 256", "--encrypt user owner 256 --extract=n --", "user", 11, 256},
    {"R6 AES 256 object streams", "--object-streams=generate --encrypt user owner 256 --", "user", 11, 256},
    {"R6 AES 256 empty user password", "--encrypt '' owner 256 --", "", 11, 256},
    {"R4 AES 128 empty user password", "--encrypt '' owner 128 --use-aes=y --", "", 4, 128},
};

} // namespace

TEST_F(QevTest, QpdfEncryptedFilesEveryMethod)
{
    // Without qpdf nothing can be encrypted, so the whole test is skipped.
    if (!have_qpdf()) GTEST_SKIP() << "qpdf not available";
    zt::TempDir tmp("qexdecrypt");
    ASSERT_FALSE(tmp.path.empty());
    PlainDoc plain;
    std::string in = tmp.path + "/plain.pdf";
    std::ofstream(in, std::ios::binary) << plain.data;
    int status = 0;
    // With ZORV_QUICK set, only the first three streams of each method are compared with qpdf.
    bool quick = getenv("ZORV_QUICK") != nullptr;

    for (const Method &m : methods) {
        SCOPED_TRACE(m.name);
        std::string out = tmp.path + "/enc.pdf";
        std::string made, warnings;
        // --compress-streams=n and --decode-level=none keep every stream's data as written, so the
        // decrypted raw bytes can be compared with plain.raw.
        ASSERT_EQ(zt::run_judge("qpdf --compress-streams=n --decode-level=none " + std::string(m.args) + " " +
                                    quote(in) + " " + quote(out),
                                &made, &warnings),
                  0)
            << m.args << warnings;
        std::string enc = zt::slurp(out);
        // An empty user password changes the expectations: no password and "" then give user
        // access, while "user" gives none.
        bool empty_user = *m.user == 0;

        /* access by password */
        struct {
            const char *pw;
            int access;
        } tries[] = {{nullptr, empty_user ? QEV_ACCESS_USER : QEV_ACCESS_NONE},
                     {"", empty_user ? QEV_ACCESS_USER : QEV_ACCESS_NONE},
                     {"user", empty_user ? QEV_ACCESS_NONE : QEV_ACCESS_USER},
                     {"owner", QEV_ACCESS_MASTER},
                     {"wrong password", QEV_ACCESS_NONE}};
        // Each try reopens the same bytes; a wrong password still opens (result 1) with no access
        // rather than raising an error.
        for (auto &t : tries) {
            ASSERT_EQ(open_pw(q, "enc.pdf", enc.data(), enc.size(), t.pw, QEV_REPAIR_NONE), 1)
                << (t.pw ? t.pw : "(none)") << ": " << vkc_get_errmsg(core);
            const qev_props *p = qev_src_get_props(q);
            EXPECT_EQ(p->access, t.access) << (t.pw ? t.pw : "(none)");
            EXPECT_EQ(p->encrypt_method, m.method);
            EXPECT_EQ(p->keylength, m.keylength);
            EXPECT_EQ(p->unsupported, 0);
            EXPECT_EQ(p->empty_user_pw, empty_user ? 1 : 0);
            EXPECT_EQ(p->empty_owner_pw, 0);
            // Decryption data must exist exactly when some access was granted.
            EXPECT_EQ(qev_src_get_cryptdata(q) != nullptr, t.access != QEV_ACCESS_NONE);
            if (t.access == QEV_ACCESS_NONE) {
                /* nothing of the content is known, and reading it fails */
                EXPECT_EQ(p->pagecount, 0);
            }
        }

        /* properties against qpdf's */
        ASSERT_EQ(open_pw(q, "enc.pdf", enc.data(), enc.size(), m.user, QEV_REPAIR_NONE), 1);
        std::string json = run("qpdf --json=2 --json-key=encrypt --password=" + quote(m.user) + " " + quote(out), &status);
        EXPECT_EQ(compare_with_qpdf(qev_src_get_props(q), json), "");
        // Metadata counts as plain only for the row that passes --cleartext-metadata.
        EXPECT_EQ(qev_src_get_props(q)->plainmeta, strstr(m.args, "cleartext") != nullptr ? 1 : 0);
        EXPECT_EQ(qev_src_get_props(q)->pagecount, 1);

        /* strings */
        EXPECT_EQ(string_at(q, "/Info/Title"), "Hello Repair");
        // Built with an explicit length 4, because the first byte is zero and would end a C
        // string.
        EXPECT_EQ(string_at(q, "/Info/Subject"), std::string("\x00\xff\x10\xfe", 4));
        EXPECT_EQ(string_at(q, "/Info/Keywords"), "a)b\\c\n");

        /* streams: raw data in pieces of every size equal the plain bytes;
         * decoded data equal qpdf's */
        std::vector<int64_t> ids = stream_objects(q);
        ASSERT_EQ(ids.size(), plain.raw.size() + 2);
        std::map<size_t, int> seen;
        int asked = 0;
        for (int64_t id : ids) {
            // The decoded chain, read in 8192-byte pieces; for the unfiltered raw streams this
            // equals the decrypted bytes.
            std::string whole = stream_data(q, id, 1, 8192);
            if (!quick || asked < 3) {
                // qpdf's --filtered-stream-data output serves as the reference for the same object
                // number, with stderr dropped.
                std::string ref = run("qpdf --show-object=" + std::to_string(id) + " --filtered-stream-data --password=" +
                                          quote(m.user) + " " + quote(out) + " 2>/dev/null",
                                      &status);
                EXPECT_TRUE(whole == ref) << "stream " << id << ": " << whole.size() << " bytes against " << ref.size();
                asked++;
            }
            // The Flate stream is counted under (size_t)-1, a key that no raw size can take.
            if (whole == plain.flate_plain) seen[(size_t) -1]++;
            // A raw stream is recognised by its length and then by its bytes; the 36-byte contents
            // stream matches no size.
            if (plain.raw.count(whole.size()) && whole == plain.raw[whole.size()]) {
                seen[whole.size()]++;
                // The raw, undecoded read must give the same bytes whatever the piece size,
                // including pieces of 1, 16 and 512 bytes and sizes on either side of them.
                for (int piece : {1, 7, 16, 17, 511, 512, 513}) {
                    EXPECT_TRUE(stream_data(q, id, 0, piece) == whole) << "stream " << id << " in pieces of " << piece;
                }
            }
        }
        // Each of the 12 raw sizes and the Flate key must have been seen, 13 keys in all.
        EXPECT_EQ(seen.size(), plain.raw.size() + 1);
    }
}

TEST_F(QevTest, DamagedEncryptedFileWithObjectStreams)
{
    /* the rebuild needs the key to read the numbers of the encrypted object
     * streams; it sets decryption up from the cross-reference stream's
     * /Encrypt, and the opener keeps that set-up */
    if (!have_qpdf()) GTEST_SKIP() << "qpdf not available";
    zt::TempDir tmp("qexdecrypt");
    ASSERT_FALSE(tmp.path.empty());
    PlainDoc plain;
    std::string in = tmp.path + "/plain.pdf", out = tmp.path + "/enc.pdf";
    std::ofstream(in, std::ios::binary) << plain.data;
    int status = 0;
    // R6 encryption with generated object streams, so the objects inside them are encrypted.
    run("qpdf --object-streams=generate --encrypt user owner 256 -- " + quote(in) + " " + quote(out), &status);
    ASSERT_EQ(status, 0);
    std::string enc = zt::slurp(out);
    std::string bad = enc;
    // The first digit after the last startxref becomes 9, e.g. "startxref\n1234" turns into 9234,
    // so the offset no longer points at the cross-reference stream and AUTO repair must rebuild.
    size_t sx = bad.rfind("startxref");
    ASSERT_NE(sx, std::string::npos);
    bad.replace(bad.find_first_of("0123456789", sx), 1, "9");

    // The intact file and the damaged copy are checked the same way; only the repaired flag
    // differs.
    for (const std::string *d : {&enc, &bad}) {
        ASSERT_EQ(open_pw(q, "enc.pdf", d->data(), d->size(), "user", QEV_REPAIR_AUTO), 1) << vkc_get_errmsg(core);
        const qev_props *p = qev_src_get_props(q);
        EXPECT_EQ(p->repaired, d == &bad ? 1 : 0);
        EXPECT_EQ(p->access, QEV_ACCESS_USER);
        EXPECT_EQ(p->pagecount, 1);
        EXPECT_EQ(string_at(q, "/Info/Title"), "Hello Repair");
        int cos = 0;
        // Counts the objects the table lists as QEV_XE_COS; at least three shows the object
        // streams were read after the rebuild.
        for (int n = 1; n < qev_xref_size(q); n++) cos += qev_xref_get_type(q, n, -1) == QEV_XE_COS;
        EXPECT_GE(cos, 3);
    }
    /* the owner password opens the damaged file, too; a wrong one leaves
     * the object streams unread, so the catalog is not found */
    ASSERT_EQ(open_pw(q, "enc.pdf", bad.data(), bad.size(), "owner", QEV_REPAIR_AUTO), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(qev_src_get_props(q)->access, QEV_ACCESS_MASTER);
    int rc = open_pw(q, "enc.pdf", bad.data(), bad.size(), "wrong", QEV_REPAIR_AUTO);
    // Either outcome is accepted: the open fails, or it succeeds with no access.
    EXPECT_TRUE(rc == -1 || (rc == 1 && qev_src_get_props(q)->access == QEV_ACCESS_NONE)) << rc;
}

/* ===================================================================== */
/* Attachments-only encryption                                             */
/* ===================================================================== */

TEST_F(QevTest, AttachmentsOnlyEncryption)
{
    // The 16 bytes given to vkc_init_encrypt are written again in hex as the trailer's first /ID
    // element, so the key derived when opening matches.
    vkc_bs *id = vkc_bs_new(core);
    vkc_bs_write(id, "0123456789abcdef", 16);
    vkc_cryptdata *cd = nullptr;
    // Builds the /O, /U and /P values for user password "attach" and owner password "owner" with
    // AES-128; the dictionary below takes them verbatim.
    ASSERT_EQ(QT_ERRNUM(core, cd = vkc_init_encrypt(core, id, VKC_ENCALGO_AES128, "attach", "owner", 0, 170, 0, 1)), 0);
    auto hex = [](const unsigned char *b, int n) {
        std::string s = "<";
        for (int i = 0; i < n; i++) s += zt::fmt("%02x", b[i]);
        return s + ">";
    };
    zt::Pdf p;
    p.basic();
    // /StmF and /StrF are Identity and only /EFF names the AES filter, with /AuthEvent /EFOpen:
    // only embedded files are encrypted.
    p.obj(4, "<< /Filter /Standard /V 4 /R 4 /Length 128 /CF << /StdCF << /CFM /AESV2 /AuthEvent /EFOpen "
             "/Length 16 >> >> /StmF /Identity /StrF /Identity /EFF /StdCF /EncryptMetadata false /O " +
                 hex(cd->O, 32) + " /U " + hex(cd->U, 32) + " /P " + std::to_string(cd->P) + " >>");
    p.obj(5, "<< /Title (plain text) >>");
    p.finish_table(" /Encrypt 4 0 R /Info 5 0 R /ID [<30313233343536373839616263646566><00>]");
    // P is saved before cd is freed, for the permission check in the loop.
    int32_t P = cd->P;
    vkc_cryptdata_delete(core, cd);
    vkc_bs_delete(id);

    struct {
        const char *pw;
        int result;
        int access;
    } tries[] = {
        /* without the key the document itself stays readable, but nothing
         * has shown the owner password: user access, /P applies */
        {nullptr, 1, QEV_ACCESS_USER},
        {"", 1, QEV_ACCESS_USER},
        {"attach", 1, QEV_ACCESS_ATTACHMENTS},
        {"owner", 1, QEV_ACCESS_ATTACHMENTS},
        {"wrong", -1, 0},
    };
    for (auto &t : tries) {
        // The same bytes are reopened for each password.
        int rc = open_pw(q, "eff.pdf", p.data.data(), p.data.size(), t.pw, QEV_REPAIR_NONE);
        ASSERT_EQ(rc, t.result) << (t.pw ? t.pw : "(none)") << ": " << vkc_get_errmsg(core);
        if (rc < 0) {
            // A wrong password is an error here, with its own number and a message naming the
            // document.
            EXPECT_EQ(vkc_get_errnum(core), 4542);
            EXPECT_EQ(std::string(vkc_get_errmsg(core)), "Wrong attachment password for document 'eff.pdf'");
            continue;
        }
        const qev_props *pr = qev_src_get_props(q);
        EXPECT_EQ(pr->access, t.access) << (t.pw ? t.pw : "(none)");
        EXPECT_EQ(pr->attachments_only, 1);
        EXPECT_EQ(pr->permissions, P);
        EXPECT_EQ(pr->encrypt_method, VKC_ENCALGO_AES128);
        // Both methods are 1 because /StmF and /StrF are Identity.
        EXPECT_EQ(pr->stream_method, 1);
        EXPECT_EQ(pr->string_method, 1);
        EXPECT_EQ(pr->pagecount, 1);
        /* no cipher context: strings are plain */
        EXPECT_EQ(q->src->cryptctx, nullptr);
        EXPECT_EQ(string_at(q, "/Info/Title"), "plain text");
    }
}

/* ===================================================================== */
/* Public-key security handler                                             */
/* ===================================================================== */

TEST_F(QevTest, PublicKeyWithoutMatchingRecipient)
{
    /* a recognised combination with decryption parameters: the recipients
     * are tried one by one; none opens, so there is no access */
    zt::Pdf p;
    p.basic();
    // Three recipients whose few bytes are not envelopes any digital ID can open.
    p.obj(4, "<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s5 /V 4 /CF << /DefaultCryptFilter << /CFM /AESV2 "
             "/Recipients [<3003020100> <3003020101> <3003020102>] >> >> /StmF /DefaultCryptFilter "
             "/StrF /DefaultCryptFilter >>");
    p.finish_table(" /Encrypt 4 0 R /ID [<00><00>]");
    // Zeroed params with the built-in engine and no digital ID loaded: recipient_decrypt is
    // called, but no attempt succeeds.
    cu_cs_decrypt_params params;
    memset(&params, 0, sizeof params);
    params.engine = CU_DI_ENGINE_BUILTIN;
    // With no recipient opening, the open still succeeds, only without access.
    ASSERT_EQ(open_pw(q, "pk.pdf", p.data.data(), p.data.size(), nullptr, QEV_REPAIR_NONE,
                      &params),
              1)
        << vkc_get_errmsg(core);
    const qev_props *pr = qev_src_get_props(q);
    EXPECT_EQ(pr->encrypt_method, VKC_ENCALGO_PK_AES128);
    EXPECT_EQ(pr->subfilter, 3);
    EXPECT_EQ(pr->access, QEV_ACCESS_NONE);
    /* every entry was offered (none opens without the certificate code) */
    EXPECT_EQ(params.tried, 3);
}

/* ===================================================================== */
/* The encrypted files of the corpus                                       */
/* ===================================================================== */

namespace {

struct EncFile {
    std::string path;
    // "?" for a password the manifest does not know, "" for an empty one.
    std::string user;  /* "?" unknown, "" empty */
    std::string owner;
    bool pubkey;
    // The manifest's qpdf column, stored but not read by the tests shown.
    std::string qpdf_check;
};

std::vector<EncFile> encrypted_files()
{
    std::vector<EncFile> files;
    // A manifest row is a list of fields: f[0] the path, f[1] the category, f[4] the page count,
    // f[5] the password specification and f[6] the qpdf column.
    for (const std::vector<std::string> &f : zt::manifest()) {
        // Rows with fewer than 7 fields or another category are skipped.
        if (f.size() < 7 || f[1] != "encrypted") continue;
        EncFile e;
        e.path = f[0];
        // Public-key files are the ones whose specification starts with "pubkey".
        e.pubkey = f[5].rfind("pubkey", 0) == 0;
        e.qpdf_check = f[6];
        // Takes the value after key up to the next space; "user=abc owner=(empty)" gives "abc" for
        // user= and "" for owner=, and a missing key also gives "".
        auto take = [&](const char *key) {
            size_t at = f[5].find(key);
            if (at == std::string::npos) return std::string("");
            size_t end = f[5].find(' ', at);
            std::string v = f[5].substr(at + strlen(key), end == std::string::npos ? std::string::npos
                                                                                    : end - at - strlen(key));
            return v == "(empty)" ? std::string("") : v;
        };
        // An empty specification means an empty user password and an unknown owner password.
        e.user = f[5].empty() ? "" : take("user=");
        e.owner = f[5].empty() ? "?" : take("owner=");
        files.push_back(e);
    }
    return files;
}

} // namespace

TEST(QexDecryptCorpus, EncryptedFilesAgainstQpdf)
{
    if (!zt::have_corpus()) GTEST_SKIP() << "corpus not available";
    bool qpdf = have_qpdf();
    bool quick = getenv("ZORV_QUICK") != nullptr;
    vkc_core *core = qt_core_new();
    ASSERT_NE(core, nullptr);
    int files = 0, unlocked = 0, streams = 0, index = 0;
    for (const EncFile &e : encrypted_files()) {
        // Quick mode keeps every fifth file, those at index 0, 5, 10 and so on.
        if (quick && index++ % 5 != 0) continue;
        SCOPED_TRACE(e.path);
        std::string path = std::string(ZORV_CORPUS_DIR) + "/" + e.path;
        qev *q = nullptr;
        // A fresh qev for each file, deleted at the end of each path through the loop.
        ASSERT_EQ(QT_ERRNUM(core, q = qev_new(core)), 0);
        files++;
        int status = 0;

        if (e.pubkey) {
            /* recognised, but without a digital ID no recipient opens */
            cu_cs_decrypt_params params;
            memset(&params, 0, sizeof params);
            params.engine = CU_DI_ENGINE_BUILTIN;
            int rc = open_pw(q, path.c_str(), nullptr, 0, nullptr, QEV_REPAIR_AUTO, &params);
            EXPECT_EQ(rc, 1) << vkc_get_errmsg(core);
            if (rc == 1) {
                const qev_props *p = qev_src_get_props(q);
                int m = p->encrypt_method;
                // The methods of the recognised public-key rows of the set-up table: 5 for s4 V2,
                // 6 for V4 AESV2, 10 for V5 AESV3 and 12 for V4 V2.
                EXPECT_TRUE(m == 5 || m == 6 || m == 10 || m == 12) << m;
                EXPECT_EQ(p->access, QEV_ACCESS_NONE);
                EXPECT_GT(params.tried, 0);
            }
            qev_delete(q);
            continue;
        }

        /* the password the manifest knows, the owner's if it differs, a
         * wrong one */
        std::string pw = e.user != "?" ? e.user : e.owner;
        if (pw == "?") {
            /* unknown passwords: no access, or a method refused (a short /O) */
            int rc = open_pw(q, path.c_str(), nullptr, 0, nullptr, QEV_REPAIR_AUTO);
            // Result 0 with error 4224 is the refusal the set-up table expects for unsupported
            // combinations.
            EXPECT_TRUE(rc == 1 || (rc == 0 && vkc_get_errnum(core) == 4224)) << vkc_get_errmsg(core);
            if (rc == 1) {
                EXPECT_EQ(qev_src_get_props(q)->access, QEV_ACCESS_NONE);
            }
            qev_delete(q);
            continue;
        }
        /* qpdf__short-O-U.pdf has a 16-byte /U (R 4): it opens like the
         * others, read zero-padded */
        for (int repair : {QEV_REPAIR_AUTO, QEV_REPAIR_FORCE}) {
            int rc = open_pw(q, path.c_str(), nullptr, 0, pw.c_str(), repair);
            ASSERT_EQ(rc, 1) << "repair " << repair << ": [" << vkc_get_errnum(core) << "] " << vkc_get_errmsg(core);
            EXPECT_NE(qev_src_get_props(q)->access, QEV_ACCESS_NONE) << "repair " << repair;
        }
        unlocked++;
        // The access from the forced-repair open.
        int access = qev_src_get_props(q)->access;
        /* attachments-only encryption: the key gives access 3, a wrong
         * password is an error */
        bool eff = qev_src_get_props(q)->attachments_only != 0;
        if (qpdf) {
            std::string json = run("qpdf --json=2 --json-key=encrypt --password=" + quote(pw) + " " + quote(path) +
                                       " 2>/dev/null",
                                   &status);
            // qpdf's view is not compared for attachments-only files; the key must give attachment
            // access.
            if (eff) {
                EXPECT_EQ(access, QEV_ACCESS_ATTACHMENTS);
            } else {
                EXPECT_EQ(compare_with_qpdf(qev_src_get_props(q), json), "");
                // Master access must coincide with qpdf reporting that the owner password matched.
                EXPECT_EQ(access == QEV_ACCESS_MASTER, json_field(json, "ownerpasswordmatched") == "true");
            }
        }
        // The owner password is tried separately only when it is known, non-empty and differs from
        // the one already used.
        if (e.owner != "?" && !e.owner.empty() && e.owner != pw) {
            ASSERT_EQ(open_pw(q, path.c_str(), nullptr, 0, e.owner.c_str(), QEV_REPAIR_AUTO), 1);
            EXPECT_EQ(qev_src_get_props(q)->access, eff ? QEV_ACCESS_ATTACHMENTS : QEV_ACCESS_MASTER);
        }
        // The wrong password is tried only when the file's known password is not empty.
        if (!pw.empty()) {
            int rc = open_pw(q, path.c_str(), nullptr, 0, "wrong-password", QEV_REPAIR_AUTO);
            if (eff) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(vkc_get_errnum(core), 4542);
            } else {
                // For ordinary encryption a wrong password opens the file without access instead
                // of failing.
                ASSERT_EQ(rc, 1);
                EXPECT_EQ(qev_src_get_props(q)->access, QEV_ACCESS_NONE);
            }
        }

        /* decoded streams against qpdf's decryption */
        if (qpdf) {
            // Reopened with the right password, since the last open may have used a wrong one.
            ASSERT_EQ(open_pw(q, path.c_str(), nullptr, 0, pw.c_str(), QEV_REPAIR_AUTO), 1);
            int done = 0;
            for (int64_t id : stream_objects(q)) {
                // At most three streams per file are compared with qpdf.
                if (done >= 3) break;
                std::string ours = stream_data(q, id, 1, 65536);
                // Streams that we could not open or read are skipped; only real data is compared.
                if (ours.rfind("<", 0) == 0 && (ours == "<none>" || ours.rfind("<error", 0) == 0)) continue;
                std::string ref = run("qpdf --show-object=" + std::to_string(id) + " --filtered-stream-data --password=" +
                                          quote(pw) + " " + quote(path) + " 2>/dev/null",
                                      &status);
                // A stream that qpdf itself fails to output is skipped, not counted as a mismatch.
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) continue;
                EXPECT_TRUE(ours == ref) << "stream " << id << ": " << ours.size() << " bytes against " << ref.size();
                done++;
                streams++;
            }
        }
        qev_delete(q);
    }
    vkc_delete_core(core);
    // The minimum counts apply only to full runs, since quick mode reads a fifth of the files.
    if (!quick) {
        EXPECT_GT(unlocked, 30);
        EXPECT_GT(streams, 50);
    }
    // The counts are recorded as test properties so the report shows how much was covered.
    RecordProperty("files", files);
    RecordProperty("unlocked", unlocked);
    RecordProperty("streams", streams);
}

/* The public-key files of the corpus open with their digital IDs (RC2
 * envelopes through the crypto library's legacy algorithms), and every
 * stream of PDFBox's decryption of the file is among the streams read
 * (PDFBox cannot open RC2 envelopes, so those files are only read). */
TEST(QexDecryptCorpus, PublicKeyFilesWithTheirDigitalIds)
{
    if (!zt::have_corpus()) GTEST_SKIP() << "corpus not available";
    std::string cp = zt::cs_pdfbox_classpath();
    // Without PDFBox only the comparison is dropped; the files are still opened and read.
    if (cp.empty()) std::cout << "[  SKIPPED ] comparison with PDFBox: java or PDFBox jars missing\n";
    std::string tmp = zt::make_tmpdir("/tmp/qexpubkey");
    vkc_core *core = qt_core_new();
    ASSERT_NE(core, nullptr);
    /* the process-wide set-up of the crypto library, as the library
     * object makes it */
    ASSERT_EQ(QT_ERRNUM(core, vkc_mt_init_once(core, VKC_MT_OPENSSL, vkc_ossl_init_openssl_cb,
                                               (vkc_ossl_rsa_sign_fn) NULL)),
              0);
    cu_cryptutl *cu = nullptr;
    ASSERT_EQ(QT_ERRNUM(core, cu = cu_cryptutl_new(core)), 0) << vkc_get_errmsg(core);
    int opened = 0, compared = 0, rc2files = 0;
    for (const std::vector<std::string> &f : zt::manifest()) {
        // Only specifications starting with "pubkey:" carry a key file and password.
        if (f.size() < 7 || f[1] != "encrypted" || f[5].rfind("pubkey:", 0) != 0) continue;
        SCOPED_TRACE(f[0]);
        /* pubkey:KEYFILE:PASSWORD:alias=A */
        std::string spec = f[5].substr(7);
        size_t c1 = spec.find(':'), c2 = spec.find(":alias=");
        std::string keyfile = std::string(ZORV_CORPUS_DIR) + "/" + spec.substr(0, c1);
        std::string password = spec.substr(c1 + 1, c2 - c1 - 1);
        std::string alias = spec.substr(c2 + 7);
        alias = alias.substr(0, alias.find(' '));
        if (password == "(empty)") password = "";
        // Files whose specification mentions RC2 are read but never sent to PDFBox.
        bool rc2 = f[5].find("RC2") != std::string::npos;
        std::string path = std::string(ZORV_CORPUS_DIR) + "/" + f[0];

        cu_di_digitalid di;
        cu_di_digitalid_init(&di);
        // The file name is copied into core's memory and released with the digital ID by
        // cu_di_digitalid_cleanup.
        di.filename = vkc_strdup(core, keyfile.c_str());
        cu_cs_decrypt_params params;
        cu_cs_certsec_init(&params, cu);
        int prepared = 0;
        // Loads the digital ID from the key file with its password into params; 1 means ready.
        QT_ERRNUM(core, prepared = cu_cs_prepare_params(cu, CU_DI_ENGINE_BUILTIN, &di, password.c_str(), &params));
        EXPECT_EQ(prepared, 1) << vkc_get_errmsg(core);
        if (prepared) {
            qev *q = nullptr;
            ASSERT_EQ(QT_ERRNUM(core, q = qev_new(core)), 0);
            int rc = open_pw(q, path.c_str(), nullptr, 0, nullptr, QEV_REPAIR_AUTO, &params);
            EXPECT_EQ(rc, 1) << vkc_get_errmsg(core);
            // A file counts as opened only when some access was granted.
            if (rc == 1 && qev_src_get_props(q)->access != QEV_ACCESS_NONE) {
                opened++;
                rc2files += rc2;
                EXPECT_GT(params.tried, 0);
                // The page count is checked only when the manifest's page field starts with a
                // digit.
                if (isdigit((unsigned char)f[4][0])) {
                    EXPECT_EQ(qev_src_get_props(q)->pagecount, atoi(f[4].c_str()));
                }
                // Every stream must read raw, in 4096-byte pieces, without error.
                for (int64_t id : stream_objects(q))
                    EXPECT_EQ(stream_data(q, id, 0, 4096).rfind("<error", 0), std::string::npos) << "stream " << id;
                std::string plain = tmp + "/pdfbox.pdf", log;
                if (!cp.empty() && !rc2) {
                    // PDFBox writes a decrypted copy of the file to plain, which is then opened as
                    // an unencrypted document.
                    ASSERT_TRUE(zt::cs_pdfbox_decrypt(cp, keyfile, password, alias, path, plain, &log)) << log;
                    qev *r = nullptr;
                    ASSERT_EQ(QT_ERRNUM(core, r = qev_new(core)), 0);
                    ASSERT_EQ(open_pw(r, plain.c_str(), nullptr, 0, nullptr, QEV_REPAIR_AUTO), 1)
                        << vkc_get_errmsg(core);
                    EXPECT_EQ(qev_src_get_props(q)->pagecount, qev_src_get_props(r)->pagecount);
                    std::vector<int64_t> theirs = stream_objects(r);
                    EXPECT_FALSE(theirs.empty());
                    /* PDFBox renumbers the objects of object streams: the
                     * streams are matched by their decoded data */
                    std::multiset<std::string> ours;
                    for (int64_t id : stream_objects(q)) ours.insert(stream_data(q, id, 1, 4096));
                    for (int64_t id : theirs) {
                        std::string data = stream_data(r, id, 1, 4096);
                        auto at = ours.find(data);
                        EXPECT_TRUE(at != ours.end()) << "PDFBox's stream " << id << ": " << data.substr(0, 80);
                        if (at != ours.end()) ours.erase(at);
                    }
                    qev_delete(r);
                    compared++;
                }
            } else {
                ADD_FAILURE() << "no access: [" << vkc_get_errnum(core) << "] " << vkc_get_errmsg(core);
            }
            qev_delete(q);
        }
        // The params and the digital ID are released for every row, whether or not preparation
        // succeeded.
        cu_cs_certsec_cleanup(cu, &params);
        cu_di_digitalid_cleanup(core, &di);
    }
    cu_cryptutl_delete(cu);
    vkc_delete_core(core);
    // rm -rf runs only when make_tmpdir returned a path longer than five characters.
    if (tmp.size() > 5) zt::run("rm -rf " + zt::quote(tmp));
    // At least five public-key files must open and at least one of them must use RC2.
    EXPECT_GE(opened, 5);
    EXPECT_GE(rc2files, 1);
    // At least four files must be compared with PDFBox, when PDFBox is available.
    if (!cp.empty()) {
        EXPECT_GE(compared, 4);
    }
}
