/* Part of the example hosts: what every host does the same way, one line
 * per library error (number, function and message, a message of several
 * lines joined) on stderr, and joining option-list pieces. */
#ifndef ZORV_HOST_H
#define ZORV_HOST_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zorvlib.h"

/* The library's last message on one line (the lines of a message of
 * several joined), ended by a line feed. */
static inline void zorv_host_put_message(FILE *fp, ZORV *p)
{
    const char *msg = ZORV_get_errmsg(p);
    for (; msg != NULL && *msg != 0; msg++) fputc(*msg == '\n' || *msg == '\r' ? ' ' : *msg, fp);
    fputc('\n', fp);
}

/* "PROG: error N in FUNCTION: message" for the library's last error. */
static inline void zorv_host_print_error(const char *prog, ZORV *p)
{
    const char *api = ZORV_get_apiname(p);
    fprintf(stderr, "%s: error %d%s%s: ", prog, ZORV_get_errnum(p), api != NULL && *api != 0 ? " in " : "",
            api != NULL ? api : "");
    zorv_host_put_message(stderr, p);
}

/* A text made of the given pieces (NULL ends them), freed by the caller;
 * NULL when out of memory. */
static inline char *zorv_host_join(const char *first, ...)
{
    va_list ap;
    size_t size = 1;
    const char *s;
    va_start(ap, first);
    for (s = first; s != NULL; s = va_arg(ap, const char *)) size += strlen(s);
    va_end(ap);
    char *r = (char *)malloc(size);
    if (r == NULL) return NULL;
    *r = 0;
    va_start(ap, first);
    for (s = first; s != NULL; s = va_arg(ap, const char *)) strcat(r, s);
    va_end(ap);
    return r;
}

#endif
