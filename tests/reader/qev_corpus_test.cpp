/* The reader over the shared corpus: for every file that qpdf checks
 * without warnings, the cross-reference must equal "qpdf --show-xref" and
 * the decoded data of Flate streams (a few per file) must equal
 * "qpdf --show-object=N --filtered-stream-data".  Skips when the corpus or
 * qpdf is absent. */
#include "reader/qev_fixture.h"
#include "test_support.h"

#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

using zt::corpus_dir;
using zt::quote;
using zt::run;

// A corpus entry: the file's path relative to the corpus directory and the password handed only to
// qpdf, since qt_open below is called without one.
struct CorpusFile {
    std::string path;
    std::string password; /* for qpdf */
};

bool have_corpus()
{
    // Both the corpus and a runnable qpdf are needed; the version command's output is discarded
    // and only its exit status counts.
    return zt::have_corpus() && system("qpdf --version > /dev/null 2>&1") == 0;
}

std::vector<CorpusFile> clean_files()
{
    std::vector<CorpusFile> files;
    for (const std::vector<std::string> &f : zt::manifest()) {
        // Only manifest rows with at least seven fields whose seventh reads "ok" are kept, so
        // shorter rows are skipped before any field is indexed.
        if (f.size() < 7 || f[6] != "ok") continue;
        std::string pw;
        // take returns the text after key up to the next blank or the end of the field, or "?"
        // when key is absent; with f[5] = "owner=abc user=xy", take("user=") finds it at 10, finds
        // no blank after it and gives "xy", while take("owner=") ends at the blank at 9 and gives
        // 9 - 0 - 6 = 3 characters, "abc".
        auto take = [&](const char *key) {
            size_t at = f[5].find(key);
            if (at == std::string::npos) return std::string("?");
            size_t end = f[5].find(' ', at);
            return f[5].substr(at + strlen(key), end == std::string::npos ? std::string::npos
                                                                           : end - at - strlen(key));
        };
        // An empty field 5 or one starting with "pubkey" leaves pw empty; otherwise the user
        // password is preferred over the owner one, and the text "(empty)" becomes the empty
        // string.
        if (!f[5].empty() && f[5].rfind("pubkey", 0) != 0) {
            pw = take("user=");
            if (pw == "?") pw = take("owner=");
            if (pw == "(empty)") pw = "";
        }
        files.push_back({f[0], pw});
    }
    return files;
}

/* The qpdf listing reduced to one set of accepted lines per object; qpdf
 * also lists entries of older sections with another generation, and
 * in-use entries at offset 0, which the reader leaves unset. */
std::map<int, std::set<std::string>> qpdf_xref(const std::string &out)
{
    // Each line is keyed by the object number atoi reads from its start, so every line qpdf prints
    // for one object lands in one set and any of them is accepted.
    std::map<int, std::set<std::string>> m;
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
        if (line.empty()) continue;
        if (line.size() >= 10 && line.substr(line.size() - 10) == "offset = 0") continue;
        m[atoi(line.c_str())].insert(line);
    }
    return m;
}

std::string capture(qev *q, void (*fn)(qev *, FILE *, int64_t), int64_t n, int *err)
{
    char *buf = nullptr;
    size_t size = 0;
    // capture runs fn with a memory stream as its output under a try level, so a raised error
    // still leaves the stream closed and the text written so far returned; err receives the error
    // number, 0 when none.
    FILE *f = open_memstream(&buf, &size);
    *err = QT_ERRNUM(q->core, fn(q, f, n));
    // The stream must be closed before buf and size are read, because open_memstream only updates
    // them on a flush or close.
    fclose(f);
    std::string r(buf, size);
    free(buf);
    return r;
}

// Adapts qt_print_xref to the signature capture expects; the number argument is unused.
void print_xref(qev *q, FILE *f, int64_t)
{
    qt_print_xref(q, f);
}

void decoded_stream(qev *q, FILE *f, int64_t n)
{
    // The marker lets the caller skip streams that qt_write_stream could not open.
    if (!qt_write_stream(q, n, 1, f)) fputs("<<not opened>>", f);
}

/* Whether object n is a stream whose only filter is FlateDecode. */
bool is_flate_stream(qev *q, int64_t n)
{
    // volatile because it is written inside the try level and read after it returns.
    volatile bool flate = false;
    QT_ERRNUM(q->core, {
        if (qev_src_goto_obj(q, n) && qev_src_ctok(q) == QEV_T_DICTBEG) {
            // The dictionary's start is saved because the /Filter search moves the position inside
            // it.
            qev_fileloc dict;
            qev_src_get_loc(q, &dict);
            if (qev_src_search_dict(q, "Filter")) {
                // A name or a one-element array both count; /Filter [/FlateDecode /DCTDecode]
                // fails at the last ntok, which finds a name instead of "]".
                if (qev_src_ctok(q) == QEV_T_NAME)
                    flate = strcmp(qev_src_sval(q), "FlateDecode") == 0;
                else if (qev_src_ctok(q) == QEV_T_ARRBEG && qev_src_ntok(q) == QEV_T_NAME &&
                         strcmp(qev_src_sval(q), "FlateDecode") == 0 && qev_src_ntok(q) == QEV_T_ARREND)
                    flate = true;
            }
            if (flate) {
                // Going back and skipping the whole dictionary leaves the following token current;
                // only a stream object has "stream" there, so a plain dictionary with /Filter is
                // rejected.
                qev_src_set_loc(q, &dict);
                qev_src_skip_obj(q, NULL);
                flate = qev_src_ctok(q) == QEV_T_STREAM;
            }
        }
    });
    return flate;
}

} // namespace

TEST(QevCorpus, CrossReferenceAndFlateStreamsAgreeWithQpdf)
{
    // Apart from this skip, every clean file is opened with automatic repair.
    if (!have_corpus()) GTEST_SKIP() << "corpus or qpdf not available";
    const int streams_per_file = 3;
    int files = 0, streams = 0;
    for (const CorpusFile &cf : clean_files()) {
        std::string path = corpus_dir() + "/" + cf.path;
        vkc_core *core = qt_core_new();
        ASSERT_NE(core, nullptr);
        qev *q = nullptr;
        ASSERT_EQ(QT_ERRNUM(core, q = qev_new(core)), 0);
        int rc = qt_open(q, path.c_str(), NULL, 0, QEV_REPAIR_AUTO);
        files++;
        // A failed open or a missing cross-reference counts as one failure, and the file's handles
        // are freed before going on so that the other files still run.
        if (rc < 0 || q->xref == nullptr) {
            ADD_FAILURE() << cf.path << ": [" << vkc_get_errnum(core) << "] " << vkc_get_errmsg(core);
            qev_delete(q);
            vkc_delete_core(core);
            continue;
        }
        int status = 0;
        // The flag is passed even for unencrypted files, with an empty password.
        std::string pw = " --password=" + quote(cf.password);
        auto want = qpdf_xref(run("qpdf" + pw + " --show-xref " + quote(path) + " 2>/dev/null", &status));
        int err = 0;
        std::string ours = capture(q, print_xref, 0, &err);
        EXPECT_EQ(err, 0) << cf.path;
        // got holds our one line per object number; reading got[w.first] for an object we lack
        // yields an empty line, which no qpdf set contains.
        std::map<int, std::string> got;
        std::stringstream ss(ours);
        std::string line;
        while (std::getline(ss, line)) got[atoi(line.c_str())] = line;
        // Each qpdf object must have our line among its accepted lines; the loop after it catches
        // objects that we list and qpdf does not.
        for (auto &w : want)
            EXPECT_EQ(w.second.count(got[w.first]), 1u)
                << cf.path << ": object " << w.first << ": ours '" << got[w.first] << "', qpdf '"
                << *w.second.begin() << "'";
        for (auto &g : got) EXPECT_EQ(want.count(g.first), 1u) << cf.path << ": extra " << g.second;

        /* decoded Flate streams of unencrypted files */
        if (rc == 1 && qev_src_get_props(q)->access == QEV_ACCESS_PLAIN) {
            // Only a result of 1 with plain access leads here; at most streams_per_file streams
            // are compared per file, in ascending object number.
            int done = 0;
            for (auto &g : got) {
                if (done >= streams_per_file) break;
                if (!is_flate_stream(q, g.first)) continue;
                std::string data = capture(q, decoded_stream, g.first, &err);
                // Streams that we cannot decode, or that qpdf refuses, are passed over without a
                // failure and are not counted.
                if (err != 0 || data == "<<not opened>>") continue;
                std::string ref = run("qpdf" + pw + " --show-object=" + std::to_string(g.first) +
                                          " --filtered-stream-data " + quote(path) + " 2>/dev/null",
                                      &status);
                if (status != 0) continue;
                // Comparing with EXPECT_TRUE keeps the possibly large binary data out of the
                // message, which reports only the two sizes.
                EXPECT_TRUE(data == ref) << cf.path << ": stream " << g.first << ": " << data.size()
                                         << " bytes against " << ref.size();
                done++;
                streams++;
            }
        }
        qev_delete(q);
        vkc_delete_core(core);
    }
    // These floors make a corpus or manifest that yields almost nothing fail instead of passing
    // trivially.
    EXPECT_GT(files, 100);
    EXPECT_GT(streams, 100);
    RecordProperty("files", files);
    RecordProperty("streams", streams);
}
