/* Every error number the sources pass to a raising or message-setting
 * function has a row in one of the registered message tables: looking up
 * a number no table holds is a fatal internal error that ends the host
 * process, so no input may be able to reach one.  The sources and the
 * tables are read as text from the source tree. */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Table {
    std::string file;
    std::set<int> numbers;
};

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<fs::path> library_sources()
{
    std::vector<fs::path> files;
    for (const char *dir : {"api", "core", "output", "reader", "rewrite", "query", "sign"}) {
        fs::path d = fs::path(ZORV_SOURCE_DIR) / dir;
        if (!fs::is_directory(d)) continue;
        for (const auto &e : fs::directory_iterator(d)) {
            auto ext = e.path().extension();
            if (ext == ".cpp" || ext == ".h") files.push_back(e.path());
        }
    }
    return files;
}

/* Rows of every message table: arrays of vkc_error_info written as
 * {parameters, number, "text"}. */
std::vector<Table> message_tables(const std::vector<fs::path> &files)
{
    std::vector<Table> tables;
    const std::regex head(R"(vkc_error_info\s+\w+\s*\[\s*\]\s*=\s*\{)");
    const std::regex row(R"(\{\s*-?\d+\s*,\s*(\d+)\s*,\s*")");
    for (const auto &f : files) {
        std::string text = read_file(f);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), head); it != std::sregex_iterator(); ++it) {
            size_t begin = (size_t) (it->position() + it->length());
            size_t end = text.find("\n};", begin);
            if (end == std::string::npos) continue;
            std::string body = text.substr(begin, end - begin);
            Table t;
            t.file = f.filename().string();
            for (auto r = std::sregex_iterator(body.begin(), body.end(), row); r != std::sregex_iterator(); ++r)
                t.numbers.insert(std::stoi((*r)[1].str()));
            tables.push_back(t);
        }
    }
    return tables;
}

}  // namespace

TEST(ErrorTableTest, EveryRaisedNumberHasAMessage)
{
    std::vector<fs::path> files = library_sources();
    if (files.empty()) GTEST_SKIP() << "source tree not found at " << ZORV_SOURCE_DIR;
    std::vector<Table> tables = message_tables(files);
    ASSERT_GE(tables.size(), 3u);

    /* A number is looked up in the one table whose range holds it. */
    std::set<int> known;
    for (size_t i = 0; i < tables.size(); i++) {
        ASSERT_FALSE(tables[i].numbers.empty()) << tables[i].file;
        known.insert(tables[i].numbers.begin(), tables[i].numbers.end());
        for (size_t j = i + 1; j < tables.size(); j++) {
            const auto &a = tables[i].numbers, &b = tables[j].numbers;
            EXPECT_TRUE(*a.rbegin() < *b.begin() || *b.rbegin() < *a.begin())
                << "ranges of the tables in " << tables[i].file << " and " << tables[j].file << " overlap";
        }
    }

    /* The functions that take an error number as their second argument
     * and look it up (raising, warning, setting or extending the message). */
    const std::regex call(
        R"(\b(vkc_error|qev_error|vkc_warning|qev_warning|vkc_set_errmsg|qev_set_errmsg|vkc_push_errmsg|)"
        R"(vkc_append_errmsg|vkc_ascii_error|vkc_set_fopen_errmsg|warn_char|set_err_num|set_err_bound|)"
        R"(set_err_length|vkc_p_fail|mt_raise)\s*\(\s*[^,()]+(\([^()]*\))?\s*,\s*(\d+)\s*[,)])");
    std::map<int, std::string> missing;
    int calls = 0;
    for (const auto &f : files) {
        std::string text = read_file(f);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
            calls++;
            int n = std::stoi((*it)[3].str());
            /* Setting the message to 0 clears it. */
            if (n == 0 && (*it)[1].str() == "vkc_set_errmsg") continue;
            if (!known.count(n)) {
                size_t line = (size_t) std::count(text.begin(), text.begin() + it->position(), '\n') + 1;
                missing.emplace(n, f.filename().string() + ":" + std::to_string(line));
            }
        }
    }
    EXPECT_GT(calls, 500);
    for (const auto &m : missing) ADD_FAILURE() << "error " << m.first << " (" << m.second << ") has no message";
}
