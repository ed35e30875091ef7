/* Example host: opens a PDF and answers kRUX query paths, one output line
 * per path:
 *
 *     zorv_krux [-o "open options"] [-s "stream options"] [-f pathfile] input.pdf path...
 *
 * e.g. zorv_krux in.pdf pdfversion "pages[0]/width" "length:fields".
 * With -f the paths of the file, one a line, follow those of the command
 * line: more paths than a command line holds (a question for each of
 * 100,000 pages) are asked of one open document.
 * Each line is the path, its type and its value, separated by tabs: a
 * number, true or false, a text, the byte count of a stream, the element
 * count of an array or dictionary, or "error" with the library's message;
 * a path with a prefix (length:, objectid:, kruxid:, type:) has the type
 * "prefix" and the answer's text.
 * Paths are handed to the library as values (%s), never as templates.
 * After an exception the library object can only be deleted, so the next
 * path gets a fresh object.  The installed CMap folders, when there are
 * any, are the search path (zorv_cmaps.h), so that the fonts of CJK
 * documents can be asked about. */
/* glob() of zorv_cmaps.h is POSIX; the library header needs no feature macro. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zorv_cmaps.h"
#include "zorv_host.h"
#include "zorvlib.h"

typedef struct session_s {
    ZORV *p;
    int doc;
} session;

static int session_open(session *s, const char *input, const char *openopts)
{
    s->p = ZORV_new();
    s->doc = -1;
    if (s->p == NULL) return 0;
    ZORV_TRY(s->p)
    {
        zorv_use_installed_cmaps(s->p);
        s->doc = ZORV_open_document(s->p, input, 0, openopts);
    }
    ZORV_CATCH(s->p) { s->doc = -1; }
    if (s->doc == -1) {
        zorv_host_print_error("zorv_krux", s->p);
        ZORV_delete(s->p);
        s->p = NULL;
        return 0;
    }
    return 1;
}

static int has_prefix(const char *path)
{
    static const char *const prefixes[] = {"length:", "objectid:", "kruxid:", "type:"};
    for (size_t i = 0; i < sizeof prefixes / sizeof prefixes[0]; i++)
        if (strncmp(path, prefixes[i], strlen(prefixes[i])) == 0) return 1;
    return 0;
}

/* Prints one answer; 0 when the library raised (the object is then done). */
static int answer(session *s, const char *path, const char *streamopts)
{
    ZORV *p = s->p;
    volatile int ok = 1;
    ZORV_TRY(p)
    {
        const char *type = has_prefix(path) ? "prefix" : ZORV_krux_get_string(p, s->doc, "type:%s", path);
        if (strcmp(type, "prefix") == 0) {
            printf("%s\t%s\t%s\n", path, type, ZORV_krux_get_string(p, s->doc, "%s", path));
        } else if (strcmp(type, "number") == 0) {
            printf("%s\t%s\t%.10g\n", path, type, ZORV_krux_get_number(p, s->doc, "%s", path));
        } else if (strcmp(type, "boolean") == 0 || strcmp(type, "string") == 0 ||
                   strcmp(type, "name") == 0) {
            printf("%s\t%s\t%s\n", path, type, ZORV_krux_get_string(p, s->doc, "%s", path));
        } else if (strcmp(type, "stream") == 0 || strcmp(type, "fstream") == 0) {
            int len = 0;
            ZORV_krux_get_stream(p, s->doc, &len, streamopts, "%s", path);
            printf("%s\t%s\t%d\n", path, type, len);
        } else if (strcmp(type, "array") == 0 || strcmp(type, "dict") == 0) {
            printf("%s\t%s\t%.0f\n", path, type, ZORV_krux_get_number(p, s->doc, "length:%s", path));
        } else {
            printf("%s\t%s\t\n", path, type);
        }
    }
    ZORV_CATCH(p)
    {
        printf("%s\terror\t[%d] ", path, ZORV_get_errnum(p));
        zorv_host_put_message(stdout, p);
        ok = 0;
    }
    return ok;
}

/* Asks one path, opening the document again when the previous answer
 * raised; 0 when the document cannot be opened. */
static int ask(session *s, const char *input, const char *openopts, const char *path, const char *streamopts,
               int *status)
{
    if (s->p == NULL && !session_open(s, input, openopts)) return 0;
    if (!answer(s, path, streamopts)) {
        *status = 1;
        ZORV_delete(s->p);
        s->p = NULL;
    }
    return 1;
}

/* Asks every line of the path file (its end of line cut); 0 when the file
 * cannot be read or the document cannot be opened. */
static int ask_file(session *s, const char *input, const char *openopts, const char *pathfile,
                    const char *streamopts, int *status)
{
    FILE *f = fopen(pathfile, "r");
    if (f == NULL) {
        fprintf(stderr, "zorv_krux: cannot read %s\n", pathfile);
        return 0;
    }
    char *line = NULL;
    size_t cap = 0;
    ssize_t len;
    int ok = 1;
    while (ok && (len = getline(&line, &cap, f)) >= 0) {
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
        ok = ask(s, input, openopts, line, streamopts, status);
    }
    free(line);
    fclose(f);
    return ok;
}

int main(int argc, char **argv)
{
    const char *openopts = "";
    const char *streamopts = "";
    const char *pathfile = NULL;
    int i = 1;
    while (i + 1 < argc && argv[i][0] == '-' && argv[i][1] != 0 && argv[i][2] == 0) {
        if (argv[i][1] == 'o')
            openopts = argv[i + 1];
        else if (argv[i][1] == 's')
            streamopts = argv[i + 1];
        else if (argv[i][1] == 'f')
            pathfile = argv[i + 1];
        else
            break;
        i += 2;
    }
    if (argc - i < (pathfile != NULL ? 1 : 2)) {
        fprintf(stderr,
                "usage: %s [-o \"open options\"] [-s \"stream options\"] [-f pathfile] input.pdf path...\n",
                argv[0]);
        return 2;
    }
    const char *input = argv[i++];
    session s;
    if (!session_open(&s, input, openopts)) return 1;
    int status = 0;
    for (; i < argc; i++)
        if (!ask(&s, input, openopts, argv[i], streamopts, &status)) return 1;
    if (pathfile != NULL && !ask_file(&s, input, openopts, pathfile, streamopts, &status)) {
        if (s.p != NULL) ZORV_delete(s.p);
        return 1;
    }
    if (s.p != NULL) ZORV_delete(s.p);
    return status;
}
