/* Example host: encrypts a PDF for certificate recipients, or opens a PDF
 * encrypted that way with a digital ID.
 *
 *     zorv_encrypt [-c "create options"] input.pdf output.pdf
 *                  -to cert.pem [-permissions "list"] [-r "recipient options"]
 *                  [-to cert.pem ...]
 *     zorv_encrypt -open id.p12 (-password pw | -passwordfile file)
 *                  [-o "open options"] input.pdf
 *
 * e.g. zorv_encrypt in.pdf out.pdf -to alice.pem -to bob.pem
 *      -permissions "noprint nocopy".
 * Each -to starts a recipient (ZORV_add_recipient); -permissions and -r
 * apply to the recipient named last.  The recipients' list is used by the
 * next ZORV_create_document, which writes the output with the public-key
 * security handler.  The program then reads the output back and prints the
 * algorithm and the number of recipients.
 *
 * With -open the input is opened with the PKCS#12 file as its digital ID
 * (open options engine=builtin, digitalid and password, and
 * requiredmode=restricted, so that a recipient without full rights can
 * read too): the program prints the pages and the restrictions this
 * recipient has.  A password given with
 * -passwordfile is read from the file's first line; it is handed to the
 * library only and never printed.
 *
 * Every library error is printed as one line with its number. */
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zorv_host.h"
#include "zorvlib.h"

#define MAX_RECIPIENTS 32

typedef struct recipient_s {
    const char *certfile;
    const char *permissions;
    const char *more;
} recipient;

/* The first line of a file, or NULL. */
static char *first_line(const char *filename)
{
    FILE *fp = fopen(filename, "r");
    if (fp == NULL) return NULL;
    char *line = (char *)malloc(1026);
    if (line != NULL && fgets(line, 1026, fp) == NULL) {
        free(line);
        line = NULL;
    }
    fclose(fp);
    if (line != NULL) line[strcspn(line, "\r\n")] = 0;
    return line;
}

/* Prints what a reader of the document gets: pages, algorithm, recipients
 * and, for the rights, each restriction that is in force. */
static void describe(ZORV *p, int doc)
{
    static const char *const rights[] = {"noprint", "nomodify", "nocopy", "noannots", "noforms",
                                         "noaccessible", "noassemble", "nohiresprint"};
    size_t i;
    int any = 0;
    printf("pages:       %.0f\n", ZORV_krux_get_number(p, doc, "length:pages"));
    printf("encryption:  algorithm %.0f, %.0f recipients\n", ZORV_krux_get_number(p, doc, "encrypt/algorithm"),
           ZORV_krux_get_number(p, doc, "length:encrypt/recipients"));
    printf("restrictions:");
    for (i = 0; i < sizeof rights / sizeof rights[0]; i++)
        if (ZORV_krux_get_number(p, doc, "encrypt/%s", rights[i]) != 0) {
            printf(" %s", rights[i]);
            any = 1;
        }
    printf("%s\n", any ? "" : " none");
}

static int encrypt(const char *input, const char *output, const char *createopts, const recipient *list,
                   int count)
{
    ZORV *p = ZORV_new();
    if (p == NULL) {
        fprintf(stderr, "zorv_encrypt: could not create the library object\n");
        return 1;
    }
    char *options[MAX_RECIPIENTS];
    /* Set inside the try block, freed after it: volatile. */
    char *volatile create = NULL;
    int i;
    volatile int status = 1;
    for (i = 0; i < count; i++) {
        options[i] = zorv_host_join("certificate={filename={", list[i].certfile, "}} permissions={",
                          list[i].permissions != NULL ? list[i].permissions : "", "} ",
                          list[i].more != NULL ? list[i].more : "", (const char *)NULL);
    }
    ZORV_TRY(p)
    {
        int ok = 1;
        for (i = 0; i < count && ok; i++) {
            if (options[i] == NULL) {
                fprintf(stderr, "zorv_encrypt: out of memory\n");
                ok = 0;
            } else if (ZORV_add_recipient(p, options[i]) != 1) {
                zorv_host_print_error("zorv_encrypt", p);
                ok = 0;
            }
        }
        int doc = ok ? ZORV_open_document(p, input, 0, "") : -1;
        if (ok && doc == -1) zorv_host_print_error("zorv_encrypt", p);
        if (doc != -1) {
            char number[32];
            sprintf(number, "%d", doc);
            create = zorv_host_join("input=", number, " ", createopts, (const char *)NULL);
            if (create == NULL) {
                fprintf(stderr, "zorv_encrypt: out of memory\n");
            } else if (ZORV_create_document(p, output, 0, create) != 1) {
                zorv_host_print_error("zorv_encrypt", p);
            } else {
                status = 0;
            }
            ZORV_close_document(p, doc, "");
        }
    }
    ZORV_CATCH(p)
    {
        zorv_host_print_error("zorv_encrypt", p);
        status = 1;
    }
    for (i = 0; i < count; i++) free(options[i]);
    free(create);
    ZORV_delete(p);
    if (status != 0) return status;

    printf("encrypted:   %s for %d recipient%s\n", output, count, count == 1 ? "" : "s");
    for (i = 0; i < count; i++)
        printf("recipient:   %s, restrictions: %s\n", list[i].certfile,
               list[i].permissions != NULL && *list[i].permissions != 0 ? list[i].permissions : "none");
    /* Read back: the output names its algorithm and recipients without a
     * digital ID. */
    p = ZORV_new();
    if (p == NULL) return 1;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, output, 0, "requiredmode=minimum");
        if (doc == -1) {
            zorv_host_print_error("zorv_encrypt", p);
            status = 1;
        } else {
            printf("read back:   algorithm %.0f, %.0f recipients\n",
                   ZORV_krux_get_number(p, doc, "encrypt/algorithm"),
                   ZORV_krux_get_number(p, doc, "length:encrypt/recipients"));
            ZORV_close_document(p, doc, "");
        }
    }
    ZORV_CATCH(p)
    {
        zorv_host_print_error("zorv_encrypt", p);
        status = 1;
    }
    ZORV_delete(p);
    return status;
}

static int open_with_id(const char *input, const char *p12, const char *password, const char *openopts)
{
    ZORV *p = ZORV_new();
    if (p == NULL) {
        fprintf(stderr, "zorv_encrypt: could not create the library object\n");
        return 1;
    }
    volatile int status = 1;
    char *options = zorv_host_join("engine=builtin requiredmode=restricted digitalid={filename={", p12, "}} password={",
                         password, "} ", openopts,
                         (const char *)NULL);
    ZORV_TRY(p)
    {
        int doc = options != NULL ? ZORV_open_document(p, input, 0, options) : -1;
        if (options == NULL) {
            fprintf(stderr, "zorv_encrypt: out of memory\n");
        } else if (doc == -1) {
            zorv_host_print_error("zorv_encrypt", p);
        } else {
            printf("opened:      %s with the digital ID %s\n", input, p12);
            describe(p, doc);
            ZORV_close_document(p, doc, "");
            status = 0;
        }
    }
    ZORV_CATCH(p)
    {
        zorv_host_print_error("zorv_encrypt", p);
        status = 1;
    }
    if (options != NULL) {
        /* The list held the password. */
        memset(options, 0, strlen(options));
        free(options);
    }
    ZORV_delete(p);
    return status;
}

static void usage(const char *name)
{
    fprintf(stderr,
            "usage: %s [-c \"create options\"] input.pdf output.pdf -to cert.pem [-permissions \"list\"]\n"
            "           [-r \"recipient options\"] [-to cert.pem ...]\n"
            "       %s -open id.p12 (-password pw | -passwordfile file) [-o \"open options\"] input.pdf\n",
            name, name);
}

int main(int argc, char **argv)
{
    recipient list[MAX_RECIPIENTS];
    int count = 0;
    const char *files[2] = {NULL, NULL};
    int nfiles = 0;
    const char *createopts = "";
    const char *openopts = "";
    const char *p12 = NULL;
    const char *password = NULL;
    const char *passwordfile = NULL;
    int i;

    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        int has_value = i + 1 < argc;
        if (strcmp(a, "-to") == 0 && has_value) {
            if (count == MAX_RECIPIENTS) {
                fprintf(stderr, "zorv_encrypt: at most %d recipients\n", MAX_RECIPIENTS);
                return 2;
            }
            list[count].certfile = argv[++i];
            list[count].permissions = NULL;
            list[count].more = NULL;
            count++;
        } else if ((strcmp(a, "-permissions") == 0 || strcmp(a, "-r") == 0) && has_value) {
            if (count == 0) {
                fprintf(stderr, "zorv_encrypt: %s before the first -to\n", a);
                return 2;
            }
            if (a[1] == 'p')
                list[count - 1].permissions = argv[++i];
            else
                list[count - 1].more = argv[++i];
        } else if (strcmp(a, "-c") == 0 && has_value) {
            createopts = argv[++i];
        } else if (strcmp(a, "-o") == 0 && has_value) {
            openopts = argv[++i];
        } else if (strcmp(a, "-open") == 0 && has_value) {
            p12 = argv[++i];
        } else if (strcmp(a, "-password") == 0 && has_value) {
            password = argv[++i];
        } else if (strcmp(a, "-passwordfile") == 0 && has_value) {
            passwordfile = argv[++i];
        } else if (a[0] == '-' || nfiles == 2) {
            usage(argv[0]);
            return 2;
        } else {
            files[nfiles++] = a;
        }
    }

    if (p12 != NULL) {
        if (nfiles != 1 || count != 0 || (password == NULL) == (passwordfile == NULL)) {
            usage(argv[0]);
            return 2;
        }
        char *line = NULL;
        if (passwordfile != NULL) {
            line = first_line(passwordfile);
            if (line == NULL) {
                fprintf(stderr, "zorv_encrypt: cannot read the password file %s\n", passwordfile);
                return 1;
            }
            password = line;
        }
        int status = open_with_id(files[0], p12, password, openopts);
        if (line != NULL) {
            memset(line, 0, strlen(line));
            free(line);
        }
        return status;
    }
    if (nfiles != 2 || count == 0 || password != NULL || passwordfile != NULL) {
        usage(argv[0]);
        return 2;
    }
    return encrypt(files[0], files[1], createopts, list, count);
}
