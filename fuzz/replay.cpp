/* Replay driver of the normal build: feeds every file named on the command
 * line, or found in a folder named there, to a fuzz target's entry point,
 * in name order, so that the kept fuzz findings run with the test suite
 * (with g++, and under the sanitizers in the sanitizer build).  A folder
 * that does not exist holds no findings yet.  A crash, a sanitizer report
 * or an exit of the library ends the run with a failure, and so does an
 * input that takes more processor time than the limit (--limit SECONDS,
 * default 2); processor time, so that a loaded machine does not count. */
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void collect(const std::string &path, std::vector<std::string> *files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        printf("%s: absent, no inputs\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR *d = opendir(path.c_str());
    if (d == NULL) return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.empty() || n[0] == '.' || n == "README.md") continue;
        names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) files->push_back(path + "/" + n);
}

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    double limit = 2.0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--limit") == 0 && i + 1 < argc)
            limit = atof(argv[++i]);
        else
            collect(argv[i], &files);
    }
    int slow = 0;
    double slowest = 0;
    std::string slowname;
    for (const std::string &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string data = ss.str();
        printf("replay %s (%zu bytes)\n", f.c_str(), data.size());
        fflush(stdout);
        struct timespec t0, t1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
        LLVMFuzzerTestOneInput((const uint8_t *)data.data(), data.size());
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
        double s = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
        if (s > slowest) {
            slowest = s;
            slowname = f;
        }
        if (s > limit) {
            printf("FAILED: %s ran %.3f s, over the limit of %.1f s\n", f.c_str(), s, limit);
            slow++;
        }
    }
    if (!files.empty()) printf("slowest: %s %.3f s\n", slowname.c_str(), slowest);
    printf("%zu passed, %d failed\n", files.size() - (size_t)slow, slow);
    return slow > 0 ? 1 : 0;
}
