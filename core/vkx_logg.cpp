/* Logging of a core context: the logging state (target, classes and level
 * sets, string format), the logging option list, the log header, message
 * writing, API entry and exit lines and the dumps (hex, bits, Unicode).
 * Owns vkc_logg_s.  Calls the core spine (errors, memory), the option
 * parser, the printf engine, keyword tables, string utilities, process and
 * thread ids, the environment getter and the file-name conversion. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "vkc.h"

#define VKC_UNIT "vkx_logg"

// Depth of the level-set stack that the save and restore options push and pop; error 1930 guards
// both ends.
#define LOGG_NSETS 10
// Any class level given through the classes option is clamped to this value.
#define LOGG_MAXLEVEL 20
#define LOGG_FILENAME_SIZE 1025
#define LOGG_HEADER_TEXT_SIZE 380
#define LOGG_BINDING_SIZE 64
#define LOGG_FMTBUF_SIZE 4096
// Upper bound for the heap buffer used when a formatted message overflows the stack buffer; longer
// messages are cut at this size.
#define LOGG_FMTBUF_MAX (64u * 1024u * 1024u)

#if defined(__APPLE__)
#define LOGG_PLATFORM "macOS (arm64)"
#else
#define LOGG_PLATFORM "Alpine-Linux-x64"
#endif

struct vkc_logg_s {
    int enabled;
    char *filename;       /* host form, or "stdout" / "stderr" */
    // A name taken from the environment overrides any filename option for the life of the state.
    int fnsource;         /* 0 options/default, -1 ZORVLOGFILE unconfirmed, 1 ZORVLOGFILE */
    int removeonsuccess;
    vkc_fileid written; /* the file last opened, which removeonsuccess removes */
    int header;
    int flush;
    FILE *fp;
    int stringformat;
    int64_t stringlimit;
    // Index of the active row of levels. vkc_logg_is_enabled and vkc_logg_getlevel read only that
    // row.
    int levelset;
    signed char levels[LOGG_NSETS][VKC_LC_COUNT];
    // Non-zero while the active levels are exactly api and warning at 1 and everything else at 0.
    // In that state the header adds its compile hint lines.
    int defaultclasses;
};

static const vkc_keylist pdf_protoclass_keylist[] = {
    {"other", VKC_LC_OTHER},       {"api", VKC_LC_API},
    {"convert", VKC_LC_CONVERT},   {"digsig", VKC_LC_DIGSIG},
    {"document", VKC_LC_DOCUMENT}, {"encoding", VKC_LC_ENCODING},
    {"filesearch", VKC_LC_FILESEARCH}, {"font", VKC_LC_FONT},
    {"image", VKC_LC_IMAGE},       {"memory", VKC_LC_MEMORY},
    {"mt", VKC_LC_MT},             {"network", VKC_LC_NETWORK},
    {"optlist", VKC_LC_OPTLIST},   {"output", VKC_LC_OUTPUT},
    {"krux", VKC_LC_KRUX},         {"qev", VKC_LC_QEV},
    {"rvtpage", VKC_LC_RVTPAGE},   {"zorv", VKC_LC_ZORV},
    {"tumo", VKC_LC_TUMO},         {"resource", VKC_LC_RESOURCE},
    {"shadow", VKC_LC_SHADOW},     {"string", VKC_LC_STRING},
    {"text", VKC_LC_TEXT},         {"lumbra", VKC_LC_LUMBRA},
    {"table", VKC_LC_TABLE},       {"tagging", VKC_LC_TAGGING},
    {"user", VKC_LC_USER},         {"vecgra", VKC_LC_VECGRA},
    {"graphics", VKC_LC_VECGRA},   {"warning", VKC_LC_WARNING},
    {"skedra", VKC_LC_SKEDRA},     {"xmp", VKC_LC_XMP},
    {"zones", VKC_LC_ZONES},       {"interactive", VKC_LC_INTERACTIVE},
    {NULL, 0}};

static const vkc_keylist vkc_strform_keylist[] = {
    {"readable", VKC_SF_READABLE}, {"readable0", VKC_SF_READABLE0}, {"octal", VKC_SF_OCTAL},
    {"hex", VKC_SF_HEX},           {"java", VKC_SF_JAVA},           {"cpp", VKC_SF_CPP},
    {"utf8", VKC_SF_UTF8},         {NULL, 0}};

// Option definitions for vkc_set_logg_options. The classes option is parsed as an even list of
// name=level pairs, which logg_apply_classes reads two at a time.
static const vkc_optdef vkc_logg_options[] = {
    {"header", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"enable", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"disable", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"flush", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"remove", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"removeonsuccess", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"filename", VKC_OT_STRING, 0, 1, 1, 0.0, 1024.0, NULL},
    {"includepid", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"includetid", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"includeoid", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"restore", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"save", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"roundfloat", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"stringformat", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, vkc_strform_keylist},
    {"stringlimit", VKC_OT_INTEGER, 0, 1, 1, 0.0, 2147483647.0, NULL},
    {"classes", VKC_OT_STRING, VKC_OPT_EVEN | VKC_OPT_EQUALSEP, 0, 66, 1.0, 64.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL}};

static const char logg_separator[] =
    "[------------------------------------------------------------------------------]\n";

static int logg_is_std(const char *name)
{
    return name != NULL && (strcmp(name, "stdout") == 0 || strcmp(name, "stderr") == 0);
}

static int logg_fp_is_std(FILE *fp)
{
    // Standard streams are never closed or identified by file id; they are only flushed.
    return fp == stdout || fp == stderr;
}

/* Closes the stream unless it is standard output or error; the pointer is
 * dropped either way. */
static void logg_close(vkc_logg_s *lg)
{
    if (lg->fp != NULL && !logg_fp_is_std(lg->fp)) fclose(lg->fp);
    lg->fp = NULL;
}

/* Opens a log file for appending.  The default target lives in a
 * world-writable directory, so the name must not lead through a planted
 * symbolic link, to a device or pipe, or into a file of another user:
 * O_NOFOLLOW refuses a link as the last component, O_NONBLOCK keeps a FIFO
 * from blocking the open, and the opened object must be a regular file
 * owned by the effective user.  A new file gets mode 0600. */
static FILE *logg_open_file(const char *name)
{
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
    if (fd < 0) return NULL;
    struct stat st;
    // The checks run on the opened descriptor rather than the name, so a file swapped in after
    // open() is still rejected.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return NULL;
    }
    // Non-blocking mode was needed only for the open. It is cleared so that later writes block
    // normally instead of failing short.
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1) (void) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE *fp = fdopen(fd, "ab");
    if (fp == NULL) close(fd);
    return fp;
}

/* Opens the current target into fp.  Returns 1 on success; on failure
 * logging is switched off, and with raise set error 1012 names the file. */
static int logg_open_target(vkc_core *core, vkc_logg_s *lg, int raise)
{
    // An already open stream is reused, so this costs nothing in non-flush mode after the first
    // message.
    if (lg->fp != NULL) return 1;
    if (lg->filename == NULL) {
        lg->enabled = 0;
        return 0;
    }
    if (strcmp(lg->filename, "stdout") == 0) {
        lg->fp = stdout;
    } else if (strcmp(lg->filename, "stderr") == 0) {
        lg->fp = stderr;
    } else {
        lg->fp = logg_open_file(lg->filename);
    }
    if (lg->fp == NULL) {
        lg->enabled = 0;
        if (raise) vkc_error(core, 1012, "log ", lg->filename, NULL, NULL);
        return 0;
    }
    // The file id remembered here lets vkc_delete_logg remove only the file this log actually
    // wrote.
    if (!logg_fp_is_std(lg->fp)) vkc_get_fileid(fileno(lg->fp), &lg->written);
    return 1;
}

/* A write that failed switches logging off and closes the target, so that
 * nothing raises from inside a log call. */
static void logg_write_failed(vkc_logg_s *lg)
{
    lg->enabled = 0;
    logg_close(lg);
}

static const char logg_oom_notice[] = "\tLogging disabled because of out-of-memory situation\n";

void vkc_logg_output(vkc_core *core, const char *format, va_list ap)
{
    vkc_logg_s *lg = core != NULL ? core->logg : NULL;
    if (lg == NULL || !lg->enabled || format == NULL) return;

    // Under a memory shortage the message is not formatted at all; a fixed notice goes to the
    // target, or to stderr when no stream is open.
    if (vkc_check_memout(core)) {
        FILE *out = lg->fp != NULL ? lg->fp : stderr;
        if (fwrite(logg_oom_notice, 1, sizeof logg_oom_notice - 1, out) != sizeof logg_oom_notice - 1)
            logg_write_failed(lg);
        else
            fflush(out);
        return;
    }

    // In flush mode each message opens the target and closes it afterwards. Otherwise the pending
    // output of the previous message is flushed first, and a failure there disables logging before
    // anything new is written.
    if (lg->flush || lg->fp == NULL) {
        if (!logg_open_target(core, lg, 0)) return;
    } else if (fflush(lg->fp) != 0) {
        logg_write_failed(lg);
        return;
    }

    /* Nothing the formatter calls (string printers, conversions, the
     * allocator's memory log) may log in turn. */
    lg->enabled = 0;
    char stackbuf[LOGG_FMTBUF_SIZE];
    char *buf = stackbuf;
    size_t size = sizeof stackbuf;
    va_list aq;
    va_copy(aq, ap);
    int n = vkc_vsnprintf(core, buf, size, format, aq);
    va_end(aq);
    /* A result that filled the buffer may have been cut: format again into
     * a larger scratch block.  The block comes from the C library on
     * purpose: a failure of the context allocator would raise. */
    while (n >= 0 && (size_t) n >= size - 1 && size < LOGG_FMTBUF_MAX) {
        // The buffer at least doubles and is sized for the reported length plus room. Example:
        // n=5000 with size 4096 gives max(5002, 8192) = 8192 bytes.
        size_t want = (size_t) n + 2 > size * 2 ? (size_t) n + 2 : size * 2;
        if (want > LOGG_FMTBUF_MAX) want = LOGG_FMTBUF_MAX;
        char *nb = (char *) malloc(want);
        if (nb == NULL) break;
        if (buf != stackbuf) free(buf);
        buf = nb;
        size = want;
        va_copy(aq, ap);
        n = vkc_vsnprintf(core, buf, size, format, aq);
        va_end(aq);
    }
    lg->enabled = 1;

    // A negative result writes nothing. A result still at the cap is cut to size-1 bytes, which is
    // what the buffer holds.
    size_t len = n < 0 ? 0 : ((size_t) n < size ? (size_t) n : size - 1);
    if (len > 0 && fwrite(buf, 1, len, lg->fp) != len) {
        if (buf != stackbuf) free(buf);
        logg_write_failed(lg);
        return;
    }
    if (buf != stackbuf) free(buf);

    // In flush mode a file target is closed after each message so the data reaches the file at
    // once; standard streams are only flushed.
    if (lg->flush) {
        if (logg_fp_is_std(lg->fp)) {
            if (fflush(lg->fp) != 0) logg_write_failed(lg);
        } else {
            int rc = fclose(lg->fp);
            lg->fp = NULL;
            if (rc != 0) logg_write_failed(lg);
        }
    }
}

static void logg_write(vkc_core *core, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vkc_logg_output(core, format, ap);
    va_end(ap);
}

void vkc_logg_va(vkc_core *core, const char *format, va_list ap)
{
    vkc_logg_output(core, format, ap);
}

void vkc_logg(vkc_core *core, const char *format, ...)
{
    // The early check skips the va_list setup when logging is off; vkc_logg_output checks the same
    // state again.
    if (core == NULL || core->logg == NULL || !core->logg->enabled) return;
    va_list ap;
    va_start(ap, format);
    vkc_logg_output(core, format, ap);
    va_end(ap);
}

void vkc_logg_cond(vkc_core *core, int level, vkc_protoclass cls, const char *format, ...)
{
    if (!vkc_logg_is_enabled(core, level, cls)) return;
    va_list ap;
    va_start(ap, format);
    vkc_logg_output(core, format, ap);
    va_end(ap);
}

int vkc_logg_is_enabled(vkc_core *core, int level, vkc_protoclass cls)
{
    if (core == NULL) return 0;
    vkc_logg_s *lg = core->logg;
    if (lg == NULL || !lg->enabled || (int) cls < 0 || (int) cls >= VKC_LC_COUNT) return 0;
    // A message is written when the class level of the active set is at least the requested level.
    // Example: api at 1 lets level-1 lines through but drops level-2 lines.
    return lg->levels[lg->levelset][cls] >= level;
}

int vkc_logg_getlevel(vkc_core *core, vkc_protoclass cls)
{
    if (core == NULL) return 0;
    vkc_logg_s *lg = core->logg;
    if (lg == NULL || !lg->enabled || (int) cls < 0 || (int) cls >= VKC_LC_COUNT) return 0;
    return lg->levels[lg->levelset][cls];
}

int vkc_logg_getflush(vkc_core *core)
{
    vkc_logg_s *lg = core != NULL ? core->logg : NULL;
    // -1 distinguishes logging that is off from flush mode being off (0).
    if (lg == NULL || !lg->enabled) return -1;
    return lg->flush;
}

void vkc_logg_enable(vkc_core *core, int flag)
{
    vkc_logg_s *lg = core != NULL ? core->logg : NULL;
    // Enabling has no effect until a target name exists, so logging is never switched on without a
    // place to write.
    if (lg != NULL && lg->filename != NULL) lg->enabled = flag;
}

static void logg_local_tm(struct tm *out)
{
    time_t now = time(NULL);
    // A failing clock or time conversion yields the epoch or an all-zero time rather than an
    // error.
    if (now == (time_t) -1) now = 0;
    if (localtime_r(&now, out) == NULL) memset(out, 0, sizeof *out);
}

void vkc_logg_timestamp(vkc_core *core)
{
    if (core == NULL || core->logg == NULL || !core->logg->enabled) return;
    struct tm tb;
    logg_local_tm(&tb);
    logg_write(core, "[%02d:%02d:%02d] ", tb.tm_hour, tb.tm_min, tb.tm_sec);
}

static void logg_dateline(vkc_core *core)
{
    struct tm tb;
    logg_local_tm(&tb);
    logg_write(core, "[%04d-%02d-%02d %02d:%02d:%02d]\n", tb.tm_year + 1900, tb.tm_mon + 1,
               tb.tm_mday, tb.tm_hour, tb.tm_min, tb.tm_sec);
}

char *vkc_print_loggstring(vkc_core *core, const char *text, size_t n,
                           vkc_loggstring_printer printer)
{
    vkc_logg_s *lg = core != NULL ? core->logg : NULL;
    // Without logging state the printer gets no limit (0) and the readable0 format.
    if (lg == NULL) return printer(core, text, n, 0, VKC_SF_READABLE0);
    return printer(core, text, n, lg->stringlimit, lg->stringformat);
}

/* ---- state and configuration ---- */

static vkc_logg_s *logg_new(vkc_core *core)
{
    // Zeroed first, so every class not set below has level 0 in every set. The header is on by
    // default.
    vkc_logg_s *lg = (vkc_logg_s *) vkc_malloc(core, sizeof(vkc_logg_s), "zorv_vkc_new_logg");
    memset(lg, 0, sizeof *lg);
    lg->enabled = 0;
    lg->filename = NULL;
    lg->fnsource = 0;
    lg->removeonsuccess = 0;
    lg->header = 1;
    lg->flush = 0;
    lg->fp = NULL;
    lg->stringformat = VKC_SF_READABLE;
    lg->stringlimit = 0;
    lg->levelset = 0;
    lg->levels[0][VKC_LC_API] = 1;
    lg->levels[0][VKC_LC_WARNING] = 1;
    lg->defaultclasses = 1;
    return lg;
}

static char *logg_strdup(vkc_core *core, const char *s)
{
    size_t n = strlen(s);
    char *c = (char *) vkc_malloc(core, n + 1, "zorv_vkc_set_logg_options");
    memcpy(c, s, n + 1);
    return c;
}

static char *logg_tmpcopy(vkc_core *core, const char *s)
{
    size_t n = strlen(s);
    // Temporary memory from the context, unlike the permanent copy logg_strdup makes; logg_strdup
    // is used when the name must outlive the option call.
    char *c = (char *) vkc_malloc_tmp(core, n + 1, NULL, NULL, "zorv_vkc_set_logg_options");
    memcpy(c, s, n + 1);
    return c;
}

/* A UTF-8 name in host form, as temporary memory. */
static char *logg_native(vkc_core *core, const char *name)
{
    // stdout and stderr are kept verbatim so logg_open_target recognises them; other names go
    // through host conversion.
    if (logg_is_std(name)) return logg_tmpcopy(core, name);
    char *host = vkc_get_native_filename(core, name);
    char *t = logg_tmpcopy(core, host);
    vkc_free(core, host);
    return t;
}

/* "/tmp/<product>.log", lower-cased as a whole. */
static char *logg_default_target(vkc_core *core)
{
    char buf[LOGG_FILENAME_SIZE];
    // A missing product name gives "/tmp/.log". The whole path is lower-cased, so a product named
    // "Abc" logs to "/tmp/abc.log".
    vkc_snprintf(core, buf, sizeof buf, "/tmp/%s.log",
                 core->productname != NULL ? core->productname : "");
    for (char *p = buf; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = (char) (*p - 'A' + 'a');
    return logg_native(core, buf);
}

/* Writes one header text padded with blanks to column 79 and "]". */
static void logg_header_line(vkc_core *core, const char *text)
{
    int len = (int) strlen(text);
    // Pads so that "]" falls in column 80. Example: a 40-character text gets 39 blanks. Longer
    // texts keep at least one blank.
    int width = 79 - len;
    if (width < 1) width = 1;
    logg_write(core, "%s%*s]\n", text, width, "");
}

static void logg_header(vkc_core *core, vkc_logg_s *lg)
{
    char text[LOGG_HEADER_TEXT_SIZE];
    char binding[LOGG_BINDING_SIZE];
    struct tm tb;

    binding[0] = 0;
    if (core->binding != NULL) {
        /* The binding name is shortened so that it fits together with
         * " binding " into the 64-byte field. */
        static const char suffix[] = " binding ";
        // room is 64 - 10 = 54, because sizeof suffix counts the NUL. A longer binding name is cut
        // to 54 bytes, and the suffix with its NUL fills the field exactly.
        size_t room = sizeof binding - sizeof suffix;
        size_t n = strlen(core->binding);
        if (n > room) n = room;
        memcpy(binding, core->binding, n);
        memcpy(binding + n, suffix, sizeof suffix);
    }
    logg_local_tm(&tb);

    logg_write(core, "%s", logg_separator);
    vkc_snprintf(core, text, sizeof text, "[ %s %s  %son %s (%s) %04d-%02d-%02d %02d:%02d:%02d",
                 core->productname, core->fullversion != NULL ? core->fullversion : "", binding,
                 LOGG_PLATFORM, "le", tb.tm_year + 1900, tb.tm_mon + 1, tb.tm_mday, tb.tm_hour,
                 tb.tm_min, tb.tm_sec);
    logg_header_line(core, text);

    // Each class with a non-zero level is appended as " name=level"; appending stops at the first
    // item that would not fit in the 380-byte text.
    size_t pos = (size_t) vkc_snprintf(core, text, sizeof text, "%s", "[ Classes:");
    for (int c = 0; c < VKC_LC_COUNT && pos < sizeof text - 1; c++) {
        int lv = lg->levels[lg->levelset][c];
        if (lv == 0) continue;
        const char *nm = vkc_get_keyword(c, pdf_protoclass_keylist);
        char item[48];
        int k = vkc_snprintf(core, item, sizeof item, " %s=%d", nm != NULL ? nm : "?", lv);
        if (k < 0 || pos + (size_t) k >= sizeof text) break;
        memcpy(text + pos, item, (size_t) k + 1);
        pos += (size_t) k;
    }
    logg_header_line(core, text);

    // The vi commands are written as literal text through logg_header_line's "%s", so their "%s"
    // parts are not format directives here.
    if (lg->defaultclasses) {
        logg_header_line(core, "[ Enter in vi to compile it:");
        logg_header_line(core,
                         "[ %s/)$/);/g   and   %s/\"(NULL)\"/NULL/g   and   %s/\\[[^]]*\\]//g");
        vkc_snprintf(core, text, sizeof text, "[ Program should run on a %s platform",
                     "little-endian");
        logg_header_line(core, text);
    }
    logg_write(core, "%s", logg_separator);
}

/* Inserts "_pid<id>", "_tid<id>", "_oid<id>" before the last '.' of the
 * whole name. */
static char *logg_include_ids(vkc_core *core, const char *name, int pid, int tid, int oid)
{
    size_t n = strlen(name);
    const char *dot = strrchr(name, '.');
    // Without a dot the ids are appended at the end. Example: "/tmp/log.txt" with includepid
    // becomes "/tmp/log_pid<id>.txt".
    size_t head = dot != NULL ? (size_t) (dot - name) : n;
    char ids[3 * 24 + 1];
    size_t ip = 0;
    ids[0] = 0;
    if (pid) ip += (size_t) vkc_snprintf(core, ids + ip, sizeof ids - ip, "_pid%s", vkc_mt_getpid(core));
    if (tid) ip += (size_t) vkc_snprintf(core, ids + ip, sizeof ids - ip, "_tid%s", vkc_mt_gettid(core));
    if (oid)
        ip += (size_t) vkc_snprintf(core, ids + ip, sizeof ids - ip, "_oid%08lX",
                                    (unsigned long) (uintptr_t) core);
    // Room for the name, the ids and the NUL.
    char *out = (char *) vkc_malloc_tmp(core, n + ip + 1, NULL, NULL, "zorv_vkc_set_logg_options");
    memcpy(out, name, head);
    memcpy(out + head, ids, ip);
    memcpy(out + head + ip, name + head, n - head + 1);
    return out;
}

static int logg_get_bool(vkc_resopt *list, const char *name, int *value)
{
    // Returns 1 only when the option was given, and normalises its value to 0 or 1, so absent
    // options leave the caller's value untouched.
    int v = 0;
    if (vkc_get_optvalues(name, list, &v, NULL) > 0) {
        *value = v != 0;
        return 1;
    }
    return 0;
}

/* Applies the classes pairs to the current level set. */
static void logg_apply_classes(vkc_core *core, vkc_logg_s *lg, char **vals, int count)
{
    // "other" is applied to every class first, whatever its position, so specific pairs then
    // override it. Example: "api=2 other=1" leaves api at 2 and everything else at 1. Only the
    // first other pair counts in this pass.
    signed char *lv = lg->levels[lg->levelset];
    for (int i = 0; i + 1 < count; i += 2) {
        if (vkc_stricmp(vals[i], "other") == 0) {
            uint8_t level;
            if (vkc_str2integer(vals[i + 1], 0x3, &level)) {
                int l = level > LOGG_MAXLEVEL ? LOGG_MAXLEVEL : level;
                for (int c = 0; c < VKC_LC_COUNT; c++) lv[c] = (signed char) l;
            }
            break;
        }
    }
    // An unknown class name raises 1414, and a level that vkc_str2integer rejects raises 1410.
    for (int i = 0; i + 1 < count; i += 2) {
        int code = vkc_get_keycode_ci(vals[i], pdf_protoclass_keylist);
        if (code == VKC_NO_KEYCODE) vkc_error(core, 1414, "classes", vals[i], NULL, NULL);
        uint8_t level;
        if (!vkc_str2integer(vals[i + 1], 0x3, &level))
            vkc_error(core, 1410, vals[i], vals[i + 1], NULL, NULL);
        lv[code] = (signed char) (level > LOGG_MAXLEVEL ? LOGG_MAXLEVEL : level);
    }
    // The sum is 2 with both api and warning non-zero only for the default pair at level 1 each.
    int sum = 0;
    for (int c = 0; c < VKC_LC_COUNT; c++) sum += lv[c];
    lg->defaultclasses = sum == 2 && lv[VKC_LC_API] != 0 && lv[VKC_LC_WARNING] != 0;
}

void vkc_set_logg_options(vkc_core *core, const char *optlist)
{
    vkc_logg_s *lg = core->logg;
    // The first call creates the state and reads <PRODUCT>LOGFILE. A name found there is held as
    // unconfirmed (-1) and is not opened until this call resolves it below.
    if (lg == NULL) {
        lg = logg_new(core);
        core->logg = lg;
        char envname[32];
        // The product name is upper-cased into the 32-byte variable name, so "Abc" reads
        // ABCLOGFILE.
        vkc_snprintf(core, envname, sizeof envname, "%sLOGFILE",
                     core->productname != NULL ? core->productname : "");
        for (char *p = envname; *p; p++)
            if (*p >= 'a' && *p <= 'z') *p = (char) (*p - 'a' + 'A');
        const char *env = vkc_getenv(core, envname);
        if (env != NULL) {
            lg->filename = logg_strdup(core, logg_native(core, env));
            lg->fnsource = -1;
        }
    }

    int on = 1;
    int removefile = 0;
    const char *newname = NULL; /* temporary memory, host form */

    if (optlist != NULL && *optlist != 0) {
        vkc_resopt *list = vkc_parse_optionlist(core, optlist, vkc_logg_options, 1);
        int b;

        if (logg_get_bool(list, "flush", &b)) {
            // Switching a file target into flush mode closes it now; the next message then reopens
            // it and closes it again.
            if (!lg->flush && b && lg->fp != NULL && !logg_fp_is_std(lg->fp)) logg_close(lg);
            lg->flush = b;
        }
        // save pushes a copy of the active set and restore pops it. 1930 is raised when the stack
        // is full (index 9) or empty.
        if (logg_get_bool(list, "save", &b) && b) {
            if (lg->levelset >= LOGG_NSETS - 1) vkc_error(core, 1930, NULL, NULL, NULL, NULL);
            memcpy(lg->levels[lg->levelset + 1], lg->levels[lg->levelset], VKC_LC_COUNT);
            lg->levelset++;
        }
        if (logg_get_bool(list, "restore", &b) && b) {
            if (lg->levelset == 0) vkc_error(core, 1930, NULL, NULL, NULL, NULL);
            lg->levelset--;
        }
        if (logg_get_bool(list, "disable", &b) && b) on = 0;
        if (logg_get_bool(list, "header", &b)) lg->header = b;
        if (logg_get_bool(list, "remove", &b)) removefile = b;
        if (logg_get_bool(list, "removeonsuccess", &b)) lg->removeonsuccess = b;
        if (logg_get_bool(list, "roundfloat", &b)) core->roundfloat = b;

        /* A name from the environment always wins over the options. */
        if (lg->fnsource == 0) {
            // Ids are inserted before host conversion and only for real files, never for stdout or
            // stderr.
            const char *fn = vkc_get_opt_filename("filename", list, 0x20);
            if (fn != NULL) {
                if (logg_is_std(fn)) {
                    newname = logg_tmpcopy(core, fn);
                } else {
                    int pid = 0, tid = 0, oid = 0;
                    logg_get_bool(list, "includepid", &pid);
                    logg_get_bool(list, "includetid", &tid);
                    logg_get_bool(list, "includeoid", &oid);
                    if (pid || tid || oid) fn = logg_include_ids(core, fn, pid, tid, oid);
                    newname = logg_native(core, fn);
                }
            }
        }

        int sf;
        // Both the format and the limit feed vkc_print_loggstring and the Unicode dumps.
        if (vkc_get_optvalues("stringformat", list, &sf, NULL) > 0) lg->stringformat = sf;
        uint32_t sl;
        if (vkc_get_optvalues("stringlimit", list, &sl, NULL) > 0) lg->stringlimit = sl;

        char **vals = NULL;
        // Classes change only the active level set, after any save or restore in the same list.
        int nvals = vkc_get_optvalues("classes", list, NULL, &vals);
        if (nvals > 0 && vals != NULL) logg_apply_classes(core, lg, vals, nvals);
        vkc_cleanup_optionlist(core, list);
    }

    /* A name taken from the environment at creation was never opened: its
     * first confirmation opens it as a new target, header included. */
    int envfirst = 0;
    // Resolves the target when no new name was given. An environment name is confirmed and opened
    // with a header on its first use; with no name at all, a disable switches logging off and
    // returns, and anything else falls back to the /tmp default.
    if (newname == NULL) {
        if (lg->filename != NULL) {
            if (lg->fnsource == -1) {
                lg->fnsource = 1;
                envfirst = 1;
            }
        } else if (!on) {
            lg->enabled = 0;
            return;
        } else {
            newname = logg_default_target(core);
        }
    }

    // Disabling closes the section of a log that has headers with a blank line and a separator.
    if (!on && lg->enabled && lg->header) {
        logg_write(core, "\n");
        logg_write(core, "%s", logg_separator);
    }

    if (newname == NULL || (lg->filename != NULL && strcmp(newname, lg->filename) == 0)) {
        /* same target: no header */
        lg->enabled = on;
        // In flush mode nothing is opened here; the first message opens the target.
        if (on && !lg->flush && lg->fp == NULL) logg_open_target(core, lg, 1);
        if (envfirst && on && lg->header && core->productname != NULL) logg_header(core, lg);
        return;
    }

    /* new target */
    char *owned = logg_strdup(core, newname);
    // The old file target gets a date line before it is left; a NULL fp covers a file in flush
    // mode.
    if (lg->filename != NULL && (lg->fp == NULL || !logg_fp_is_std(lg->fp))) {
        if (lg->enabled) logg_dateline(core);
    }
    logg_close(lg);
    lg->enabled = 0;
    /* Only a regular file goes: never a device, FIFO or link of that name. */
    if (removefile && !logg_is_std(newname)) (void) vkc_remove_file_native(newname, -1, NULL);
    if (lg->filename != NULL) vkc_free(core, lg->filename);
    lg->filename = owned;
    // A failed open raises 1012 with the name; the enabled flag set on the next line does not
    // affect that.
    if (!lg->flush && lg->fp == NULL) logg_open_target(core, lg, 1);
    lg->enabled = on;
    if (on && lg->header && core->productname != NULL) logg_header(core, lg);
}

void vkc_logg_env_prod_setup(vkc_core *core)
{
    // The variable is read only once per context; later API entries skip it.
    if (core->loggenv_read) return;
    core->loggenv_read = 1;

    char envname[64];
    // <PRODUCT>LOGGING holds an option list applied as if passed to vkc_set_logg_options. Any
    // error it raises is turned into 1495, which names the variable and carries the original
    // message.
    vkc_snprintf(core, envname, sizeof envname, "%sLOGGING",
                 core->productname != NULL ? core->productname : "");
    for (char *p = envname; *p; p++)
        if (*p >= 'a' && *p <= 'z') *p = (char) (*p - 'a' + 'A');
    const char *value = vkc_getenv(core, envname);
    if (value == NULL) return;

    VKC_TRY(core) { vkc_set_logg_options(core, value); }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        /* The message buffer is rebuilt by the next error: copy first. */
        char msg[257];
        snprintf(msg, sizeof msg, "%s", vkc_get_errmsg(core));
        vkc_error(core, 1495, envname, msg, NULL, NULL);
    }
}

void vkc_delete_logg(vkc_core *core)
{
    vkc_logg_s *lg = core->logg;
    if (lg == NULL) return;
    // Logging is off before the stream closes, so nothing writes to a closed stream during
    // teardown.
    lg->enabled = 0;
    logg_close(lg);
    /* Only while the name still is the file the log wrote. */
    if (lg->removeonsuccess && lg->filename != NULL && !logg_is_std(lg->filename))
        (void) vkc_remove_file_native(lg->filename, -1, &lg->written);
    // core->logg is cleared before the frees, so any log call made in between sees no state.
    core->logg = NULL;
    if (lg->filename != NULL) vkc_free(core, lg->filename);
    vkc_free(core, lg);
}

void vkc_disable_logg_remonsucc(vkc_core *core)
{
    // Keeps the log file on disk at vkc_delete_logg.
    if (core != NULL && core->logg != NULL) core->logg->removeonsuccess = 0;
}

/* ---- API call lines ---- */

static void logg_enter(vkc_core *core, const char *name, const char *argformat, va_list ap,
                       int internal)
{
    // The environment setup runs before the level is read, so logging configured by the
    // environment already covers the first API line.
    vkc_logg_env_prod_setup(core);
    int level = vkc_logg_getlevel(core, VKC_LC_API);
    // Internal calls need api level 2 and are wrapped in a C comment. At level 2 a leading newline
    // in the name is moved before the timestamp.
    if (level >= (internal ? 2 : 1)) {
        if (internal) logg_write(core, "/* ");
        if (level >= 2) {
            if (name != NULL && name[0] == '\n') {
                logg_write(core, "\n");
                name++;
            }
            vkc_logg_timestamp(core);
        }
        logg_write(core, "%s", name != NULL ? name : "");
        if (argformat != NULL) {
            va_list aq;
            va_copy(aq, ap);
            vkc_logg_output(core, argformat, aq);
            va_end(aq);
        }
        if (internal) logg_write(core, " */\n");
    }
    // Interrupt timing is stamped on every entry, whether or not anything was logged.
    vkc_intr_tl_enter_function(&core->intr_tl);
}

void vkc_enter_api_logg(vkc_core *core, const char *name, const char *argformat, va_list ap)
{
    logg_enter(core, name, argformat, ap, 0);
}

void vkc_enter_api_internal_logg(vkc_core *core, const char *name, const char *argformat, va_list ap)
{
    logg_enter(core, name, argformat, ap, 1);
}

void vkc_logg_exit_api(vkc_core *core, const char *format, va_list ap)
{
    // Exit lines need api level 1, the same as public entry lines.
    if (format == NULL || !vkc_logg_is_enabled(core, 1, VKC_LC_API)) return;
    vkc_logg_output(core, format, ap);
}

/* ---- dumps ---- */

static int logg_isprint(unsigned c)
{
    // Printable ASCII or a byte of 160 and up; control bytes and 127 to 159 are shown as '.'.
    return (c >= 32 && c <= 126) || c >= 160;
}

void vkc_logg_hexdump(vkc_core *core, const char *title, const char *prefix, const void *data,
                      size_t length)
{
    if (core == NULL || core->logg == NULL || !core->logg->enabled) return;
    const unsigned char *d = (const unsigned char *) data;
    if (prefix == NULL) prefix = "";
    if (title == NULL) title = "";
    // A single byte is dumped on one line with its character.
    if (length == 1) {
        logg_write(core, "%s%s: %02X '%c'\n", prefix, title, d[0], logg_isprint(d[0]) ? d[0] : '.');
        return;
    }
    // Sixteen bytes per line: hex triplets, blanks for missing bytes so the text column lines up,
    // then the characters. Example: 20 bytes give a full line and a line with 4 triplets and 12
    // blank triplets.
    logg_write(core, "%s%s [%d]:\n", prefix, title, (int) length);
    for (size_t off = 0; off < length; off += 16) {
        // 48 hex columns, a separator blank, 16 characters, a newline and the NUL.
        char line[16 * 3 + 1 + 16 + 2];
        size_t p = 0;
        for (size_t i = 0; i < 16; i++) {
            if (off + i < length) {
                static const char hx[] = "0123456789ABCDEF";
                line[p++] = hx[d[off + i] >> 4];
                line[p++] = hx[d[off + i] & 15];
                line[p++] = ' ';
            } else {
                line[p++] = ' ';
                line[p++] = ' ';
                line[p++] = ' ';
            }
        }
        line[p++] = ' ';
        for (size_t i = 0; i < 16 && off + i < length; i++)
            line[p++] = logg_isprint(d[off + i]) ? (char) d[off + i] : '.';
        line[p++] = '\n';
        line[p] = 0;
        /* Bytes above 127 are written as they are. */
        logg_write(core, "%s%s", prefix, line);
    }
}

void vkc_logg_bitarr(vkc_core *core, const char *title, const char *prefix, const void *data,
                     size_t nbytes)
{
    if (core == NULL || core->logg == NULL || !core->logg->enabled) return;
    const unsigned char *d = (const unsigned char *) data;
    if (prefix == NULL) prefix = "";
    if (title == NULL) title = "";
    // Up to four bytes stay on the title line; longer dumps start on the next line.
    if (nbytes < 5)
        logg_write(core, "%s%s: ", prefix, title);
    else
        logg_write(core, "%s%s:\n%s", prefix, title, prefix);
    if (nbytes == 0) {
        logg_write(core, "\n");
        return;
    }
    size_t r = nbytes % 4;
    // Rows hold four bytes, printed from the highest byte down, with 9 characters per byte. A
    // short first row is indented to stay aligned. Example: 6 bytes give r=2 and 18 blanks.
    if (r != 0) logg_write(core, "%*s", (int) (9 * (4 - r)), "");
    logg_write(core, "|");
    for (size_t j = nbytes; j-- > 0;) {
        char bits[10];
        for (int b = 7; b >= 0; b--) bits[7 - b] = (d[j] >> b) & 1 ? '1' : '0';
        bits[8] = '|';
        bits[9] = 0;
        logg_write(core, "%s", bits);
        // A row ends at each byte index divisible by 4, followed by its hex value. Missing high
        // bytes print as "00". Example: with 6 bytes the first row ends at j=4 with top 5 and
        // shows "x0000" followed by d[5] and d[4].
        if (j % 4 == 0) {
            size_t top = j + 3 < nbytes ? j + 3 : nbytes - 1;
            logg_write(core, "  x");
            for (size_t m = top - j + 1; m < 4; m++) logg_write(core, "00");
            for (size_t k = top + 1; k-- > j;) logg_write(core, "%02X", d[k]);
            logg_write(core, "\n");
            if (j > 0) logg_write(core, "%s|", prefix);
        }
    }
}

void vkc_logg_unichar(vkc_core *core, int code, int pad, int newline)
{
    if (core == NULL || core->logg == NULL || !core->logg->enabled) return;
    if (code < 0x10000) {
        logg_write(core, "U+%04X", code);
        // Visible Latin-1 code points are shown as characters. With pad set, four blanks take the
        // place of " [c]" so columns stay aligned; code points above the BMP get five hex digits.
        if (code >= 0x20 && code <= 0xFF && !(code >= 0x7F && code <= 0x9F))
            logg_write(core, " [%c]", code);
        else if (pad)
            logg_write(core, "    ");
    } else {
        logg_write(core, "U+%05X", code);
    }
    if (newline) logg_write(core, "\n");
}

/* ---- Unicode texts ----
 * The conversions here are done locally into C-library scratch memory: a
 * log call must neither raise nor touch the error state of the context. */

/* UTF-16 units (host order) to UTF-8; NULL when a surrogate is unpaired or
 * memory is short.  The result is freed with free(). */
static char *logg_utf16_to_utf8(const uint16_t *u, size_t n, size_t *outlen)
{
    // One UTF-16 unit yields at most 3 UTF-8 bytes; the check keeps n*3+1 from overflowing.
    if (n > SIZE_MAX / 3 - 1) return NULL;
    char *out = (char *) malloc(n * 3 + 1);
    if (out == NULL) return NULL;
    size_t o = vkc_utf16_units_to_utf8((const char *) u, n, out);
    if (o == (size_t) -1) {
        free(out);
        return NULL;
    }
    *outlen = o;
    return out;
}

/* UTF-8 to UTF-16 units; a byte that starts no valid sequence becomes one
 * unit of its own value.  The result is freed with free(). */
static uint16_t *logg_utf8_to_utf16(const unsigned char *s, size_t n, size_t *outlen)
{
    if (n > SIZE_MAX / 2 - 1) return NULL;
    uint16_t *out = (uint16_t *) malloc((n + 1) * sizeof(uint16_t));
    if (out == NULL) return NULL;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        unsigned c = s[i];
        // k is the number of continuation bytes; 9 marks a byte that cannot start a sequence (0x80
        // to 0xC1 or 0xF5 and up).
        size_t k = c < 0x80                  ? 0
                   : c >= 0xC2 && c <= 0xDF ? 1
                   : c >= 0xE0 && c <= 0xEF ? 2
                   : c >= 0xF0 && c <= 0xF4 ? 3
                                            : 9;
        uint32_t v = k == 0 ? c : k == 1 ? (c & 0x1F) : k == 2 ? (c & 0x0F) : (c & 0x07);
        int ok = k != 9;
        for (size_t j = 1; ok && j <= k; j++) {
            // A sequence cut off by the end of the text, or with a bad continuation byte, fails,
            // and only its first byte is consumed.
            if (i + j >= n || (s[i + j] & 0xC0) != 0x80)
                ok = 0;
            else
                v = (v << 6) | (s[i + j] & 0x3F);
        }
        // Rejects overlong 3- and 4-byte forms, encoded surrogates and values above 0x10FFFF;
        // overlong 2-byte forms are already excluded by the 0xC2 lower bound.
        if (ok && k == 2 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) ok = 0;
        if (ok && k == 3 && (v < 0x10000 || v > 0x10FFFF)) ok = 0;
        if (!ok) {
            out[o++] = (uint16_t) c;
            i++;
            continue;
        }
        // Example: F0 9F 98 80 decodes to 0x1F600, which is 0xF600 after the subtraction and
        // becomes the pair D83D DE00.
        if (v >= 0x10000) {
            v -= 0x10000;
            out[o++] = (uint16_t) (0xD800 + (v >> 10));
            out[o++] = (uint16_t) (0xDC00 + (v & 0x3FF));
        } else {
            out[o++] = (uint16_t) v;
        }
        i += k + 1;
    }
    *outlen = o;
    return out;
}

static void logg_list_units(vkc_core *core, const uint16_t *u, size_t n)
{
    // Pairs of a control code and its escape letter, ended by 0.
    static const char esc[] = {7, 'a', 8, 'b', 27, 'e', 12, 'f', 10, 'n', 13, 'r', 9, 't', 11, 'v', 0};
    for (size_t i = 0; i < n; i++) {
        unsigned c = u[i];
        if (c >= 0xFF) {
            logg_write(core, "\\u%04X", c);
            continue;
        }
        if (c < 0x20) {
            const char *e = NULL;
            for (const char *p = esc; *p; p += 2)
                if ((unsigned char) p[0] == c) e = p + 1;
            if (e != NULL) {
                logg_write(core, "\\%c", *e);
                continue;
            }
        }
        // Printable ASCII is written as is, and 0xA0 to 0xFE as two UTF-8 bytes (0xE9 becomes C3
        // A9). Control codes without a letter and 0x7F to 0x9F are shown as \x escapes.
        if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFE)) {
            char b[3];
            if (c < 0x80) {
                b[0] = (char) c;
                b[1] = 0;
            } else {
                b[0] = (char) (0xC0 | (c >> 6));
                b[1] = (char) (0x80 | (c & 0x3F));
                b[2] = 0;
            }
            logg_write(core, "%s", b);
        } else {
            logg_write(core, "\\x%02X", c);
        }
    }
}

void vkc_logg_unitext(vkc_core *core, const void *text, int length, int flags, int newline)
{
    (void) flags;
    if (core == NULL || core->logg == NULL || !core->logg->enabled || text == NULL) return;
    logg_write(core, "\"");
    // Length 0 means NUL-terminated UTF-8, and a positive length counts UTF-16 units. A negative
    // length writes only the quotes.
    if (length == 0) {
        /* NUL-terminated UTF-8 */
        const char *t = (const char *) text;
        if (core->logg->stringformat == VKC_SF_UTF8) {
            logg_write(core, "%s", t);
        } else {
            size_t n = 0;
            uint16_t *u = logg_utf8_to_utf16((const unsigned char *) t, strlen(t), &n);
            if (u != NULL) logg_list_units(core, u, n);
            free(u);
        }
    } else if (length > 0) {
        const uint16_t *u = (const uint16_t *) text;
        char *utf8 = NULL;
        size_t n = 0;
        // In utf8 format the units are converted and written directly; a failed conversion, or any
        // other format, lists them unit by unit.
        if (core->logg->stringformat == VKC_SF_UTF8) utf8 = logg_utf16_to_utf8(u, (size_t) length, &n);
        if (utf8 != NULL)
            logg_write(core, "%s", utf8);
        else
            logg_list_units(core, u, (size_t) length);
        free(utf8);
    }
    logg_write(core, "\"");
    if (newline) logg_write(core, "\n");
}

void vkc_logg_ustr(vkc_core *core, const char *label, const vkc_us *us)
{
    if (core == NULL || core->logg == NULL || !core->logg->enabled || us == NULL) return;
    // The text is read from buf when set, otherwise from the inline ibuf. A failed conversion
    // prints an empty string.
    const uint16_t *u = us->buf != NULL ? us->buf : us->ibuf;
    size_t n = 0;
    char *utf8 = logg_utf16_to_utf8(u, us->len, &n);
    logg_write(core, "%s \"%s\"", label != NULL ? label : "", utf8 != NULL ? utf8 : "");
    free(utf8);
}
