/* Public interface of the ZORV library: the library object, input documents,
 * output documents, virtual files, object queries (kRUX), text helpers, the
 * exception interface for C hosts (zorv_jbuf and the ZORV_TRY macros), the
 * function table and the managed-binding entry points (suffix _csharp).
 * Compiles as strict C99 (-pedantic, no feature macros) and as C++.
 * Implemented in api/zorvlib.cpp, api/zvx_zorv.cpp and api/ZORV_c_wrap.cpp. */
#ifndef ZORVLIB_H
#define ZORVLIB_H

/* Only standard C: the try/catch macros use setjmp, so a host needs no
 * POSIX feature macro. */
#include <setjmp.h>
#include <stddef.h>

#if defined(__GNUC__) || defined(__clang__)
#define ZORV_PUBLIC __attribute__((visibility("default")))
#else
#define ZORV_PUBLIC
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- types ---------------------------------------------------------- */

/* The library object.  Opaque: created by ZORV_new or ZORV_new2, released
 * by ZORV_delete, and used by one thread at a time.
 *
 * Threads: any number of library objects may run at once, each in its own
 * thread.  The process-wide set-up of the libraries used (OpenSSL, ICU,
 * libcurl, PKCS#11 modules) is done under the library's own locks.  The
 * library never calls OpenSSL's or ICU's process-wide clean-up, and pairs
 * each libcurl start with libcurl's own counted clean-up, so a host may use
 * the same libraries itself.  The first ZORV_new of
 * the process registers the certificate purpose "pdfsign" in OpenSSL's
 * purpose table, which OpenSSL does not lock: while that first ZORV_new
 * runs, no other thread of the host may add to or look up OpenSSL's
 * certificate purposes (X509_PURPOSE_add, X509_check_purpose, certificate
 * verification).  Create the first object before such threads start. */
typedef struct ZORV_s ZORV;

/* Error handler of ZORV_new2.  It is called with the library object and the
 * message of an exception that no try level catches; the process ends when
 * the handler returns, so a host that wants to survive an exception uses
 * ZORV_TRY instead. */
typedef void (*ZORV_errorhandler)(ZORV *p, const char *message);

/* Input callbacks of ZORV_open_document_callback.  The read procedure
 * copies at most size bytes from the current position into buffer and
 * returns the number copied: 0 at the end of the data, a negative count on
 * failure.  The seek procedure moves to an absolute 64-bit position and
 * returns 0, or -1 on failure. */
typedef long long (*ZORV_readproc)(void *opaque, void *buffer, size_t size);
typedef int (*ZORV_seekproc)(void *opaque, long long offset);

/* One try level of the library's exception stack.  Only jbuf is public:
 * the host sets its jump point there with setjmp (ZORV_TRY does this), and
 * the library resumes it with longjmp. */
typedef struct zorv_jmpbuf_s {
    jmp_buf jbuf;
} zorv_jmpbuf;

/* Name arguments with a length (file names, virtual-file names): a length
 * of 0 means a NUL-terminated text; otherwise the text has len bytes (a
 * UTF-16 text in the API text format, see the global option apitextformat).
 * Names are at most 32767 bytes, file names at most 1024 bytes once
 * converted to UTF-8.
 *
 * Document handles are ints from 0 (with the global option hastobepos=true
 * from 1).  Option lists are NUL-terminated texts; NULL is the empty list. */

/* ---- library object ------------------------------------------------- */
ZORV_PUBLIC ZORV *ZORV_new(void);
ZORV_PUBLIC ZORV *ZORV_new2(ZORV_errorhandler errorhandler, void *opaque);
ZORV_PUBLIC void ZORV_delete(ZORV *p);
ZORV_PUBLIC void ZORV_set_option(ZORV *p, const char *optlist);
ZORV_PUBLIC void ZORV_set_internal_option(ZORV *p, const char *optlist);
ZORV_PUBLIC void *ZORV_get_opaque(ZORV *p);

/* ---- errors ---------------------------------------------------------- */
ZORV_PUBLIC int ZORV_get_errnum(ZORV *p);
ZORV_PUBLIC const char *ZORV_get_errmsg(ZORV *p);
ZORV_PUBLIC const char *ZORV_get_apiname(ZORV *p);

/* ---- input documents ------------------------------------------------- */
/* Returns the document handle, or -1 (0 with hastobepos) on failure. */
ZORV_PUBLIC int ZORV_open_document(ZORV *p, const char *filename, int len, const char *optlist);
ZORV_PUBLIC int ZORV_open_document_callback(ZORV *p, void *opaque, long long filesize,
                                            ZORV_readproc readproc, ZORV_seekproc seekproc,
                                            const char *optlist);
ZORV_PUBLIC void ZORV_close_document(ZORV *p, int doc, const char *optlist);

/* ---- output documents ------------------------------------------------ */
/* Returns 1, or -1 on failure (2 and 0 with hastobepos).  An empty file
 * name writes to memory: fetch it with ZORV_get_buffer until it returns a
 * piece of size 0. */
ZORV_PUBLIC int ZORV_create_document(ZORV *p, const char *filename, int len, const char *optlist);
ZORV_PUBLIC const char *ZORV_get_buffer(ZORV *p, long *size);
ZORV_PUBLIC int ZORV_prepare_signature(ZORV *p, const char *optlist);
ZORV_PUBLIC int ZORV_add_recipient(ZORV *p, const char *optlist);

/* ---- object queries -------------------------------------------------- */
/* path is a printf-like template (%d, %s, %f, %q ...) followed by its
 * values.  Texts stay valid for 20 further text results of the same
 * document; stream data until the next stream query of the document.
 * The length of a stream result is stored through len (may be NULL). */
ZORV_PUBLIC double ZORV_krux_get_number(ZORV *p, int doc, const char *path, ...);
ZORV_PUBLIC const char *ZORV_krux_get_string(ZORV *p, int doc, const char *path, ...);
ZORV_PUBLIC const unsigned char *ZORV_krux_get_stream(ZORV *p, int doc, int *len,
                                                      const char *optlist, const char *path, ...);

/* ---- virtual files --------------------------------------------------- */
ZORV_PUBLIC void ZORV_create_wfx(ZORV *p, const char *filename, int len, const void *data,
                                 size_t size, const char *optlist);
ZORV_PUBLIC int ZORV_delete_wfx(ZORV *p, const char *filename, int len);
ZORV_PUBLIC double ZORV_info_wfx(ZORV *p, const char *filename, int len, const char *keyword);

/* ---- text helpers ---------------------------------------------------- */
ZORV_PUBLIC const char *ZORV_convert_to_unicode(ZORV *p, const char *inputformat,
                                                const char *input, int inputlen, int *outputlen,
                                                const char *optlist);
/* Narrows 16-bit (charsize 2) or 32-bit (charsize 4) units to bytes; NULL
 * when a unit above 255 occurs (its index goes to *highchar). */
ZORV_PUBLIC const char *ZORV_deflate_unicode(ZORV *p, const void *utf16, int len, int charsize,
                                             int *highchar);
/* Text format of the last text result: 5 utf8, 7 utf16, 10 utf32. */
ZORV_PUBLIC int ZORV_get_unicode_format(ZORV *p);

/* ---- exceptions ------------------------------------------------------ */
/* zorv_jbuf opens a try level and returns its jump buffer (NULL for a null
 * object); zorv_exit_try leaves it without an exception; zorv_catch leaves
 * it and returns 1 when an exception arrived.  After a caught exception the
 * object answers only ZORV_get_errnum, ZORV_get_errmsg, ZORV_get_apiname,
 * ZORV_get_opaque and ZORV_delete. */
ZORV_PUBLIC zorv_jmpbuf *zorv_jbuf(ZORV *p);
ZORV_PUBLIC void zorv_exit_try(ZORV *p);
ZORV_PUBLIC int zorv_catch(ZORV *p);
ZORV_PUBLIC void zorv_rethrow(ZORV *p);
ZORV_PUBLIC void zorv_throw(ZORV *p, const char *binding, const char *apiname,
                            const char *errmsg);

/* Try/catch for C hosts:
 *
 *     ZORV_TRY(p) {
 *         ...calls...
 *     }
 *     ZORV_CATCH(p) {
 *         printf("[%d] %s: %s\n", ZORV_get_errnum(p), ZORV_get_apiname(p),
 *                ZORV_get_errmsg(p));
 *     }
 *
 * The jump point is a plain setjmp (whether it saves the signal mask is the
 * C library's choice; the library itself never changes the mask).  Leave a
 * ZORV_TRY block only at its end (not by return, break or goto), or call
 * ZORV_EXIT_TRY(p) first.  Locals changed inside the block and read in the
 * catch block must be volatile. */
#define ZORV_TRY(p)                                                            \
    if ((p) != NULL) {                                                         \
        if (setjmp(zorv_jbuf(p)->jbuf) == 0)
#define ZORV_CATCH(p)                                                          \
    }                                                                          \
    if (zorv_catch(p))
#define ZORV_EXIT_TRY(p) zorv_exit_try(p)
#define ZORV_RETHROW(p) zorv_rethrow(p)

/* ---- function table -------------------------------------------------- */
typedef struct ZORV_api_s {
    size_t sizeof_ZORV_api; /* 272 */
    int major;              /* 5 */
    int minor;              /* 5 */
    unsigned char reserved[8];
    int (*ZORV_add_recipient)(ZORV *p, const char *optlist);
    void (*ZORV_close_document)(ZORV *p, int doc, const char *optlist);
    const char *(*ZORV_convert_to_unicode)(ZORV *p, const char *inputformat, const char *input,
                                           int inputlen, int *outputlen, const char *optlist);
    int (*ZORV_create_document)(ZORV *p, const char *filename, int len, const char *optlist);
    void (*ZORV_create_wfx)(ZORV *p, const char *filename, int len, const void *data, size_t size,
                            const char *optlist);
    const char *(*ZORV_deflate_unicode)(ZORV *p, const void *utf16, int len, int charsize,
                                        int *highchar);
    void (*ZORV_delete)(ZORV *p);
    int (*ZORV_delete_wfx)(ZORV *p, const char *filename, int len);
    const struct ZORV_api_s *(*ZORV_get_api)(void);
    const char *(*ZORV_get_apiname)(ZORV *p);
    const char *(*ZORV_get_buffer)(ZORV *p, long *size);
    const char *(*ZORV_get_errmsg)(ZORV *p);
    int (*ZORV_get_errnum)(ZORV *p);
    void *(*ZORV_get_opaque)(ZORV *p);
    int (*ZORV_get_unicode_format)(ZORV *p);
    double (*ZORV_info_wfx)(ZORV *p, const char *filename, int len, const char *keyword);
    ZORV *(*ZORV_new)(void);
    ZORV *(*ZORV_new2)(ZORV_errorhandler errorhandler, void *opaque);
    int (*ZORV_open_document)(ZORV *p, const char *filename, int len, const char *optlist);
    int (*ZORV_open_document_callback)(ZORV *p, void *opaque, long long filesize,
                                       ZORV_readproc readproc, ZORV_seekproc seekproc,
                                       const char *optlist);
    double (*ZORV_krux_get_number)(ZORV *p, int doc, const char *path, ...);
    const unsigned char *(*ZORV_krux_get_stream)(ZORV *p, int doc, int *len, const char *optlist,
                                                 const char *path, ...);
    const char *(*ZORV_krux_get_string)(ZORV *p, int doc, const char *path, ...);
    int (*ZORV_prepare_signature)(ZORV *p, const char *optlist);
    void (*ZORV_set_internal_option)(ZORV *p, const char *optlist);
    void (*ZORV_set_option)(ZORV *p, const char *optlist);
    zorv_jmpbuf *(*zorv_jbuf)(ZORV *p);
    void (*zorv_exit_try)(ZORV *p);
    int (*zorv_catch)(ZORV *p);
    void (*zorv_rethrow)(ZORV *p);
    void (*zorv_throw)(ZORV *p, const char *binding, const char *apiname, const char *errmsg);
} ZORV_api;

/* The table is 272 bytes on the 64-bit platforms the library is built for
 * (a C99-compatible static assertion). */
typedef char ZORV_api_size_check[(sizeof(ZORV_api) == 272) ? 1 : -1];

ZORV_PUBLIC const ZORV_api *ZORV_get_api(void);

/* ---- managed-binding entry points ------------------------------------ */
/* Each calls the plain function inside a try level of its own and reports
 * an exception by setting *err to 1 (never clearing it) instead of jumping;
 * the object then stays in the error state.  The query getters take one
 * value for the path template. */
ZORV_PUBLIC ZORV *ZORV_new_csharp(int *err);
ZORV_PUBLIC int ZORV_add_recipient_csharp(int *err, ZORV *p, const char *optlist);
ZORV_PUBLIC int ZORV_close_document_csharp(int *err, ZORV *p, int doc, const char *optlist);
ZORV_PUBLIC const char *ZORV_convert_to_unicode_csharp(int *err, ZORV *p, const char *inputformat,
                                                       const char *input, int inputlen,
                                                       int *outputlen, const char *optlist);
ZORV_PUBLIC int ZORV_create_document_csharp(int *err, ZORV *p, const char *filename, int len,
                                            const char *optlist);
ZORV_PUBLIC int ZORV_create_wfx_csharp(int *err, ZORV *p, const char *filename, int len,
                                       const void *data, size_t size, const char *optlist);
ZORV_PUBLIC int ZORV_delete_wfx_csharp(int *err, ZORV *p, const char *filename, int len);
ZORV_PUBLIC const char *ZORV_get_apiname_csharp(int *err, ZORV *p);
ZORV_PUBLIC const char *ZORV_get_buffer_csharp(int *err, ZORV *p, long *size);
ZORV_PUBLIC const char *ZORV_get_errmsg_csharp(int *err, ZORV *p);
ZORV_PUBLIC int ZORV_get_errnum_csharp(int *err, ZORV *p);
ZORV_PUBLIC double ZORV_info_wfx_csharp(int *err, ZORV *p, const char *filename, int len,
                                        const char *keyword);
ZORV_PUBLIC int ZORV_open_document_csharp(int *err, ZORV *p, const char *filename, int len,
                                          const char *optlist);
ZORV_PUBLIC double ZORV_krux_get_number_csharp(int *err, ZORV *p, int doc, const char *path,
                                               const char *value);
ZORV_PUBLIC const unsigned char *ZORV_krux_get_stream_csharp(int *err, ZORV *p, int doc, int *len,
                                                             const char *optlist,
                                                             const char *path, const char *value);
ZORV_PUBLIC const char *ZORV_krux_get_string_csharp(int *err, ZORV *p, int doc, const char *path,
                                                    const char *value);
ZORV_PUBLIC int ZORV_prepare_signature_csharp(int *err, ZORV *p, const char *optlist);
ZORV_PUBLIC int ZORV_set_option_csharp(int *err, ZORV *p, const char *optlist);

#ifdef __cplusplus
}
#endif

#endif
