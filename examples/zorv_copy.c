/* Example host: opens a PDF and writes a copy of it, with an option list for
 * the output (and optionally one for the input) given on the command line,
 * then says what it did: the size of both files, the pages, the objects
 * written and the duplicates that optimization merged.
 *
 *     zorv_copy input.pdf output.pdf ["create options" ["open options"]]
 *
 * e.g. zorv_copy in.pdf out.pdf "optimize=all".
 * Every library exception arrives in a ZORV_CATCH block.  The page count is
 * the object query "length:pages" of the input and the object count the
 * query "length:objects" of the output read back (the size of its
 * cross-reference, whose entry 0 is no object).  The duplicates are counted
 * in the library's own log of duplicate detection, which it writes during
 * the copy into a temporary file: class qev at level 4 gives one
 * "find_dups" line per merged object.  The installed CMap folders, when
 * there are any, are the search path (zorv_cmaps.h). */
/* The host itself uses POSIX calls (mkstemp, stat, lstat); the library header
 * needs no feature macro. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zorv_cmaps.h"
#include "zorv_host.h"
#include "zorvlib.h"

static long long file_size(const char *name)
{
    struct stat st;
    return stat(name, &st) == 0 ? (long long)st.st_size : -1;
}

/* Removes the temporary log file, but only while its name still is the
 * file this host made (fd stays open on it): /tmp is shared, and a name
 * there may have been replaced by a link or another file since. */
static void remove_log(const char *logname, int fd)
{
    struct stat own, now;
    if (fstat(fd, &own) == 0 && lstat(logname, &now) == 0 && S_ISREG(now.st_mode)
        && now.st_dev == own.st_dev && now.st_ino == own.st_ino)
        unlink(logname);
    close(fd);
}

/* Merged duplicates reported in a log file; -1 when it cannot be read. */
static int count_merged(const char *logname)
{
    FILE *fp = fopen(logname, "r");
    if (fp == NULL) return -1;
    char line[512];
    int n = 0;
    while (fgets(line, sizeof line, fp) != NULL)
        if (strstr(line, "find_dups") != NULL && strstr(line, "==>") != NULL) n++;
    fclose(fp);
    return n;
}

/* A number query on a document opened for it alone: a library object that
 * saw an exception can only be deleted.  0 when the library does not
 * answer. */
static int query_number(const char *filename, const char *openopts, const char *path, double *value)
{
    ZORV *p = ZORV_new();
    if (p == NULL) return 0;
    volatile int ok = 0;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, filename, 0, openopts);
        if (doc != -1) {
            *value = ZORV_krux_get_number(p, doc, "%s", path);
            ok = 1;
            ZORV_close_document(p, doc, "");
        }
    }
    ZORV_CATCH(p) { ok = 0; }
    ZORV_delete(p);
    return ok;
}

static void report(const char *input, const char *output, const char *openopts, int merged)
{
    double pages = 0, objects = 0;
    printf("input:  %s, %lld bytes, ", input, file_size(input));
    if (query_number(input, openopts, "length:pages", &pages))
        printf("%.0f pages\n", pages);
    else
        printf("pages not answered by this library\n");
    printf("output: %s, %lld bytes, ", output, file_size(output));
    if (query_number(output, "requiredmode=minimum", "length:objects", &objects))
        printf("%.0f objects written, ", objects - 1);
    else
        printf("objects not answered by this library, ");
    if (merged >= 0)
        printf("%d duplicates merged\n", merged);
    else
        printf("duplicates not counted\n");
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s input.pdf output.pdf [\"create options\" [\"open options\"]]\n",
                argv[0]);
        return 2;
    }
    const char *input = argv[1];
    const char *output = argv[2];
    const char *createopts = argc > 3 ? argv[3] : "";
    const char *openopts = argc > 4 ? argv[4] : "";

    char logname[] = "/tmp/zorv_copyXXXXXX";
    int fd = mkstemp(logname);
    if (fd == -1) {
        perror("zorv_copy: temporary log file");
        return 1;
    }

    ZORV *p = ZORV_new();
    if (p == NULL) {
        fprintf(stderr, "zorv_copy: could not create the library object\n");
        remove_log(logname, fd);
        return 1;
    }

    /* Read in the catch block after a jump: volatile. */
    volatile int status = 1;
    size_t size = strlen(createopts) + 32;
    char *options = (char *)malloc(size);
    char *logging = (char *)malloc(strlen(logname) + 64);
    if (options == NULL || logging == NULL) {
        free(options);
        free(logging);
        ZORV_delete(p);
        remove_log(logname, fd);
        return 1;
    }
    sprintf(logging, "logging={filename={%s} classes={qev=4}}", logname);

    ZORV_TRY(p)
    {
        zorv_use_installed_cmaps(p);
        int doc = ZORV_open_document(p, input, 0, openopts);
        if (doc == -1) {
            zorv_host_print_error("zorv_copy", p);
        } else {
            snprintf(options, size, "input=%d %s", doc, createopts);
            ZORV_set_option(p, logging);
            int result = ZORV_create_document(p, output, 0, options);
            /* The message belongs to the last call: print it before the
             * next call replaces it. */
            if (result == -1) {
                zorv_host_print_error("zorv_copy", p);
            } else {
                status = 0;
            }
            ZORV_set_option(p, "logging={disable}");
            ZORV_close_document(p, doc, "");
        }
    }
    ZORV_CATCH(p)
    {
        zorv_host_print_error("zorv_copy", p);
        status = 1;
    }

    free(options);
    free(logging);
    ZORV_delete(p);
    if (status == 0) report(input, output, openopts, count_merged(logname));
    remove_log(logname, fd);
    return status;
}
