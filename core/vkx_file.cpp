/* File objects (disk streams, read caches of input files, read-only mappings,
 * memory blocks), the text-file reader, file-open messages, file names and
 * paths, temporary files and virtual files.  Owns vkc_file and the core's
 * vkc_wfx list.  Calls the core spine (errors, memory), logging (vkx_logg),
 * the printf engine (vkx_printf), option lists (vkx_optparse) and name
 * conversion (vkx_encoding, vkx_unicode). */
#define VKC_UNIT "vkx_file"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "vkx_core.h"
#include "vkx_util.h"
#include "vkx_logg.h"
#include "vkx_string.h"
#include "vkx_contain.h"
#include "vkx_md5.h"
#include "vkx_optparse.h"
#include "vkx_unicode.h"
#include "vkx_encoding.h"
#include "vkx_file.h"

/* Disk transfers move at most this much per stdio call. */
#define FILE_PIECE ((size_t)1048576)
/* Read cache of a VKC_FILE_CACHED file: blocks of this size at aligned
 * offsets; a request of at least one block bypasses the cache. */
#define FCACHE_BLOCK ((size_t)16384)
// Eight blocks of FCACHE_BLOCK bytes make 128 KiB of cached file data per cached file, held inline
// in vkc_fcache so one allocation covers the whole cache.
#define FCACHE_NBLOCKS 8
/* Line buffer of the text-file reader: longer physical lines are split. */
#define TEXTLINE_SIZE 1024
// Starting number of line-offset slots in file_textlines; vkc_grow_cap enlarges the array from
// there once the first 256 entries are used.
#define TEXTLINES_FIRST 256 /* line entries first allocated */

/* Logging under class filesearch never disturbs errno: messages are built
 * from errno after the log lines of the failing call. */
#define FLOG(core, level, ...)                                                 \
    do {                                                                       \
        int e_ = errno;                                                        \
        vkc_logg_cond((core), (level), VKC_LC_FILESEARCH, __VA_ARGS__);        \
        errno = e_;                                                            \
    } while (0)

// Keeps only the mode bits; ownership, mapping and lock bits share the same flags byte.
static int file_mode(const vkc_file *file)
{
    return file->flags & VKC_FILE_MODEMASK;
}

// A memory file has neither a stream nor a mapping; a cached disk file still holds its stdio
// stream, so it is not memory here.
static int file_is_memory(const vkc_file *file)
{
    return file->fp == NULL && !(file->flags & VKC_FILE_ISMAPPED);
}

// Copies including the terminator; the allocation goes through vkc_malloc under the caller's
// function name, which appears in its messages.
static char *file_strdup(vkc_core *core, const char *s, const char *caller)
{
    size_t n = strlen(s);
    char *r = (char *)vkc_malloc(core, n + 1, caller);
    memcpy(r, s, n + 1);
    return r;
}

/* "\t\t" + time stamp + text, level 3, errno kept. */
static void file_logg_ts(vkc_core *core, const char *prefix, const char *format, ...)
{
    // errno is saved and restored so that a caller building an error message from errno after
    // logging still sees the failing call's value.
    int e = errno;
    if (vkc_logg_is_enabled(core, 3, VKC_LC_FILESEARCH)) {
        va_list ap;
        vkc_logg(core, "%s", prefix);
        vkc_logg_timestamp(core);
        va_start(ap, format);
        vkc_logg_va(core, format, ap);
        va_end(ap);
    }
    errno = e;
}

// Declared ahead because file_open_memory looks up a virtual file of the same name before the
// virtual-file section defines the lookup.
static vkc_wfx *wfx_lookup(vkc_core *core, const char *name);

// Invariant of every memory or mapped file: data <= pos <= end <= limit, where end marks the
// written length and limit the capacity.
static void file_check_memory(const vkc_file *file)
{
    VKC_ASSERT(file->core, file->data <= file->pos && file->pos <= file->end
                               && file->end <= file->limit);
}

/* ======================================================================
 * Open-failure messages
 * ====================================================================== */

typedef struct {
    // errno value matched against the failure of an open.
    int err;
    // Message number for an open in read mode (generic number 1010).
    int readnum;
    // Message number for any other open (generic number 1012).
    int writenum;
} file_errno_row;

// Example: EACCES while reading gives 1020, while writing 1022; ENFILE and EMFILE share the same
// pair.
static const file_errno_row file_errno_table[] = {
    {ENOENT, 1016, 1018},
    {EACCES, 1020, 1022},
    {EEXIST, 1032, 1032},
    {EISDIR, 1028, 1030},
    {ENFILE, 1024, 1026},
    {EMFILE, 1024, 1026},
    {ENOSPC, 1036, 1036},
    {ENAMETOOLONG, 1033, 1034},
    {EDQUOT, 1064, 1066},
    {ENODEV, 1010, 1019},
};

// n is the generic number: 1010 selects the read column, any other value the write column.
int vkc_get_fopen_errnum(vkc_core *core, int n)
{
    int err = errno;
    size_t i;

    // An open that failed without errno has no system reason to report, so 1940 is raised instead
    // of returning.
    if (err == 0)
        vkc_error(core, 1940, NULL, NULL, NULL, NULL);
    // Linear search; the first row with a matching errno decides.
    for (i = 0; i < sizeof file_errno_table / sizeof file_errno_table[0]; i++)
        if (file_errno_table[i].err == err)
            return n == 1010 ? file_errno_table[i].readnum : file_errno_table[i].writenum;
    // No row matched: the generic number is returned, which vkc_set_fopen_errmsg turns into a
    // message carrying the system code.
    return n;
}

// Records, but does not raise, the open-failure message; errno is read before any call can change
// it and restored at the end for the caller.
void vkc_set_fopen_errmsg(vkc_core *core, int n, const char *qualifier, const char *filename)
{
    int err = errno;
    int num = vkc_get_fopen_errnum(core, n);
    const char *text = strerror(err);
    char code[32];

    if (qualifier == NULL)
        qualifier = "";
    if (filename == NULL)
        filename = "";
    // errno in decimal becomes a message parameter, for example "13".
    snprintf(code, sizeof code, "%d", err);
    // Only the generic numbers carry the system code and text; e.g. an unmapped errno while
    // writing gives 1015 when strerror has text and 1013 when it is empty.
    if (num == 1010 || num == 1012) {
        if (text != NULL && *text != '\0')
            vkc_set_errmsg(core, num == 1010 ? 1009 : 1015, qualifier, filename, code, text);
        else
            vkc_set_errmsg(core, num == 1010 ? 1011 : 1013, qualifier, filename, code, NULL);
    } else if (num == 1016) {
        // 1016 (file not found while reading) gets "regular" as its third parameter.
        vkc_set_errmsg(core, num, qualifier, filename, "regular", NULL);
    } else {
        vkc_set_errmsg(core, num, qualifier, filename, NULL, NULL);
    }
    errno = err;
}

/* Number and parameters of a system-error message with and without the
 * system's text (write 1057/1055, seek 1074/1072, stat 1096/1094). */
static int file_syserr_msg(int withtext, int plain, char *code, size_t codesize,
                           const char **text)
{
    // Fills code with errno in decimal and *text with strerror or NULL; a non-empty text selects
    // withtext, e.g. 1057 for a write, an empty one selects plain, e.g. 1055.
    int err = errno;
    snprintf(code, codesize, "%d", err);
    *text = strerror(err);
    if (*text != NULL && **text != '\0')
        return withtext;
    *text = NULL;
    return plain;
}

void vkc_set_fwrite_errmsg(vkc_core *core, const char *filename)
{
    char code[32];
    const char *text;
    int num = file_syserr_msg(1057, 1055, code, sizeof code, &text);
    // A NULL filename becomes "" so the message always has its first parameter.
    vkc_set_errmsg(core, num, filename ? filename : "", code, text, NULL);
}

void vkc_set_fseek_errmsg(vkc_core *core, const char *filename)
{
    char code[32];
    const char *text;
    // Same scheme for a failed seek: 1074 with the system text, 1072 without.
    int num = file_syserr_msg(1074, 1072, code, sizeof code, &text);
    vkc_set_errmsg(core, num, filename ? filename : "", code, text, NULL);
}

// Raises instead of recording, so control never returns; callers set errno first, substituting EIO
// when the library left it 0.
[[noreturn]] static void file_raise_fwrite(vkc_core *core, const char *filename)
{
    char code[32];
    const char *text;
    int num = file_syserr_msg(1057, 1055, code, sizeof code, &text);
    vkc_error(core, num, filename ? filename : "", code, text, NULL);
}

int vkc_check_fopen_errmsg(vkc_core *core, int ok)
{
    // A failed open whose recorded message is 1016 (file not found while reading) gives -1, so
    // callers can tell a missing file from other failures; everything else gives 0.
    if (!ok && vkc_get_errnum(core) == 1016)
        return -1;
    return 0;
}

/* ======================================================================
 * Disk streams
 * ====================================================================== */

void vkc_logg_openclose(vkc_core *core, FILE *fp, int opened)
{
    int e = errno;
    // Logged at level 3 under filesearch with the stream's descriptor, -1 when there is no stream,
    // and the errno current at the call.
    file_logg_ts(core, "\t\t", "%p%s, fileno=%d, errno=%d\n", (void *)fp,
                 opened ? " opened" : " closed", fp ? fileno(fp) : -1, e);
    errno = e;
}

FILE *vkc_fopen_logg(vkc_core *core, const char *filename, const char *mode)
{
    struct stat st;
    char *host;
    FILE *fp = NULL;
    int e;

    // errno is cleared before the name conversion and again before stat so that only the open
    // path's own failure is left in errno.
    errno = 0;
    // The UTF-8 name is converted to its host form under the current file-name handling; the copy
    // is freed on every path.
    host = vkc_get_char_filename(core, filename);
    errno = 0;
    // A path that does not exist yet is left to fopen, which creates it for writing or reports
    // ENOENT; only an existing path that is neither regular nor a character device is refused
    // before fopen.
    if (stat(host, &st) == 0) {
        if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
            /* For writing, a FIFO, socket or block device is a kind of
             * target the writer does not support, which is what the
             * message then says. */
            if (S_ISDIR(st.st_mode))
                errno = EISDIR;
            else
                errno = mode[0] == 'r' && strchr(mode, '+') == NULL ? ENOENT : ENODEV;
            // vkc_free may change errno, so the chosen code is kept across it for
            // vkc_set_fopen_errmsg.
            e = errno;
            vkc_free(core, host);
            errno = e;
            // The refusal is logged as the opening of a NULL stream.
            vkc_logg_openclose(core, NULL, 1);
            return NULL;
        }
    } else {
        // A failed stat leaves the decision to fopen, with errno reset so a successful fopen does
        // not carry stat's errno.
        errno = 0;
    }
    file_logg_ts(core, "\t\t", "open file \"%s\" (mode \"%s\"):\n", host, mode);
    fp = fopen(host, mode);
    // fopen's errno survives the freeing of the host name, since the caller turns it into the
    // message.
    e = errno;
    vkc_free(core, host);
    errno = e;
    vkc_logg_openclose(core, fp, 1);
    return fp;
}

int vkc_fclose_logg(vkc_core *core, FILE *fp)
{
    // A NULL stream is accepted and gives 0; otherwise the close is logged before fclose, and
    // fclose's result is returned.
    if (fp == NULL)
        return 0;
    vkc_logg_openclose(core, fp, 0);
    return fclose(fp);
}

int vkc__fseek(FILE *fp, int64_t offset, int whence)
{
    // fseeko and off_t carry 64-bit offsets where off_t is 64 bits wide, which fseek's long may
    // not.
    return fseeko(fp, (off_t)offset, whence);
}

int64_t vkc__ftell(FILE *fp)
{
    return (int64_t)ftello(fp);
}

static int file_mul(size_t size, size_t count, size_t *total)
{
    // 1 with the product in *total, 0 when size * count overflows size_t.
    return !__builtin_mul_overflow(size, count, total);
}

// Returns bytes, not items, in FILE_PIECE chunks, stopping at the first short chunk: 2.5 MiB asked
// of a 1.2 MiB file gives one full chunk, then a second of 0.2 MiB, and returns 1.2 MiB.
size_t vkc__fread(void *buffer, size_t size, size_t count, FILE *fp)
{
    size_t total, done = 0;
    // An overflowing size * count reads nothing.
    if (!file_mul(size, count, &total))
        return 0;
    while (done < total) {
        size_t piece = total - done < FILE_PIECE ? total - done : FILE_PIECE;
        size_t got = fread((char *)buffer + done, 1, piece, fp);
        done += got;
        if (got < piece)
            break;
    }
    return done;
}

// Counterpart of vkc__fread for writing: bytes written, stopping at the first short chunk.
size_t vkc__fwrite(const void *buffer, size_t size, size_t count, FILE *fp)
{
    size_t total, done = 0;
    if (!file_mul(size, count, &total))
        return 0;
    while (done < total) {
        size_t piece = total - done < FILE_PIECE ? total - done : FILE_PIECE;
        size_t put = fwrite((const char *)buffer + done, 1, piece, fp);
        done += put;
        if (put < piece)
            break;
    }
    return done;
}

/* ======================================================================
 * Opening and closing file objects
 * ====================================================================== */

static vkc_file *file_alloc(vkc_core *core, int flags)
{
    // Zeroed, so every pointer is NULL and step 0 until a memory block is set up; only the mode
    // bits of flags are stored, the other requests (map, cache) are acted on by vkc_fopen.
    vkc_file *file = (vkc_file *)vkc_calloc(core, sizeof(vkc_file), "zorv_vkc_fopen");
    file->core = core;
    file->flags = (unsigned char)(flags & VKC_FILE_MODEMASK);
    return file;
}

// Frees the cache, the name copy and the data block only when the object owns it; streams and
// mappings must be released before this, which file_close does.
static void file_free(vkc_file *file)
{
    vkc_core *core = file->core;
    vkc_free(core, file->cache);
    vkc_free(core, file->filename);
    if ((file->flags & VKC_FILE_OWNDATA) && file->data != NULL)
        vkc_free(core, file->data);
    vkc_free(core, file);
}

static void file_open_memory(vkc_file *file, const void *data, size_t size)
{
    vkc_core *core = file->core;
    int mode = file_mode(file);

    // Write and append get an owned zeroed block of size bytes; with data the content is copied
    // and the position put after it, so writing continues at its end.
    if (mode == VKC_FILE_WRITE || mode == VKC_FILE_APPEND) {
        file->data = (unsigned char *)vkc_calloc(core, size, "zorv_vkc_fopen");
        file->flags |= VKC_FILE_OWNDATA;
        file->end = file->pos = file->data;
        if (data != NULL) {
            memcpy(file->data, data, size);
            file->end = file->pos = file->data + size;
        }
    } else {
        /* Read and update use the caller's block in place. */
        VKC_ASSERT(core, data != NULL);
        // Read and update use the caller's pointer: the caller keeps the block alive and unchanged
        // in size until the file is closed.
        file->data = file->pos = (unsigned char *)data;
        file->end = file->data + size;
        // When a read file's name is also a virtual file's name, that virtual file is locked so
        // vkc__delete_wfx refuses it while open; WFXLOCK records that the lock was really taken,
        // because vkc_lock_wfx only logs when no such virtual file exists.
        if (mode == VKC_FILE_READ && file->filename != NULL) {
            vkc_lock_wfx(core, file->filename);
            if (wfx_lookup(core, file->filename) != NULL)
                file->flags |= VKC_FILE_WFXLOCK;
        }
    }
    // limit is the capacity: size for the owned block as well as the caller's.
    file->limit = file->data + size;
    // step drives file_grow and is at least 1024, e.g. a 100-byte block grows first by 1024 bytes.
    file->step = size < 1024 ? 1024 : size;
    // A memory file is not a mapping, even when the flags came in with ISMAPPED set.
    file->flags &= (unsigned char)~VKC_FILE_ISMAPPED;
}

static void file_map_warning(vkc_core *core, const char *host, const char *call)
{
    char code[32];
    int e = errno;
    snprintf(code, sizeof code, "%d", e);
    vkc_warning(core, 1092, host, call, code, NULL);
    errno = e;
}

/* Maps a regular disk file read-only.  Returns 1 when mapped, 0 when the
 * caller falls back to a stream.  The mapping is private, but that does not
 * isolate us from other processes: on Linux pages not yet touched show
 * changes made to the file later, and access beyond the end of a file that
 * was truncated meanwhile faults.  Input files must stay unchanged while a
 * document is open, exactly as with a stream. */
static int file_map(vkc_file *file)
{
    vkc_core *core = file->core;
    char *volatile host = NULL;
    // Set inside VKC_TRY and read after it, hence volatile.
    volatile int mapped = 0;

    host = vkc_get_char_filename(core, file->filename);
    VKC_TRY(core)
    {
        struct stat st;
        int fd;
        void *addr;

        FLOG(core, 3, "\t\tmapping file \"%s\" into memory\n", host);
        // O_CLOEXEC keeps the descriptor out of child processes; it is closed right after mmap in
        // every case, since a mapping stays valid once its descriptor is closed.
        fd = open(host, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            file_map_warning(core, host, "open");
        } else if (fstat(fd, &st) != 0) {
            file_map_warning(core, host, "fstat");
            close(fd);
        } else if (!S_ISREG(st.st_mode)) {
            // Directories, devices and pipes are not mapped; returning 0 sends the caller to the
            // stream path.
            FLOG(core, 1, "\t\tmap file \"%s\": not a regular file\n", host);
            close(fd);
        } else if ((int64_t)st.st_size > core->mmiolimit) {
            // Files larger than core->mmiolimit, which vkc_set_mmio_opts can set, also stay on the
            // stream path, with only a log line.
            FLOG(core, 1,
                 "\t\tmap file \"%s\": not mapping because file is too big (file size %lld, mmio "
                 "limit %lld)\n",
                 host, (long long)st.st_size, (long long)core->mmiolimit);
            close(fd);
        } else {
            // A read-only private mapping of the whole file from offset 0.
            addr = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
            // An empty file is never kept as a mapping: either the mapping is released or mmap
            // failed with a warning, so a mapped file holds at least one byte.
            if (addr == MAP_FAILED || st.st_size == 0) {
                if (addr != MAP_FAILED)
                    munmap(addr, (size_t)st.st_size);
                else
                    file_map_warning(core, host, "mmap");
                close(fd);
            } else {
                VKC_ASSERT(core, addr != NULL);
                // The mapping becomes the file's memory with end and limit at the file size, so
                // reads take the memory paths and vkc_fseek refuses to extend it.
                file->data = file->pos = (unsigned char *)addr;
                file->end = file->limit = file->data + st.st_size;
                file->flags |= VKC_FILE_ISMAPPED;
                mapped = 1;
                FLOG(core, 3, "\t\tmapped file \"%s\" successfully into memory at %p\n", host,
                     addr);
                // A failed close of the descriptor only warns; the mapping is kept and still
                // counts as success.
                if (close(fd) != 0)
                    file_map_warning(core, host, "close");
            }
        }
    }
    // On an exception the host name is freed before the exception is passed on.
    if (VKC_CATCH(core)) {
        vkc_free(core, host);
        vkc_rethrow(core);
    }
    vkc_free(core, host);
    return mapped;
}

/* ======================================================================
 * Read cache of input files
 * ====================================================================== */

/* An input document is read in small pieces that jump between nearby
 * objects.  stdio drops its buffer at every seek (two system calls per
 * jump), and a mapping keeps every page it was read through (the kernel may
 * even map a whole large folio at one touch), so that memory grows with the
 * file.  The cache keeps a few aligned blocks, filled by pread at its own
 * position; the stdio stream stays open for the name, the logging and the
 * functions that want the stream, which first give the cache up. */
typedef struct fcache_block_s {
    // Aligned file offset of the block, a multiple of FCACHE_BLOCK; -1 marks an empty slot that no
    // lookup can match.
    int64_t start;  /* file offset, -1 when empty */
    // May be less than FCACHE_BLOCK for the last block of the file, or 0 for a block at or past
    // its end.
    size_t length;  /* bytes held, short at the end of the file */
    // Stamp from vkc_fcache.tick; the smallest stamp is the block replaced next, and empty slots
    // with 0 go first.
    uint64_t used;  /* tick of the last use; 0 when empty */
} fcache_block;

struct vkc_fcache_s {
    // The stdio stream's own descriptor, shared, not duplicated: freeing the cache never closes
    // it.
    int fd;
    // Set when a read came up short and cleared by fcache_seek, matching what feof reports for
    // stdio.
    int eof;
    // Set by a failed pread and reported by vkc_ferror; nothing here clears it.
    int error;
    // Logical read position; the stream's own offset is not moved by cache reads until
    // fcache_detach seeks it here.
    int64_t pos;
    // Increments once per block use, giving every block an increasing stamp for
    // least-recently-used replacement.
    uint64_t tick;
    fcache_block blocks[FCACHE_NBLOCKS];
    // Block contents, indexed in parallel with blocks.
    unsigned char data[FCACHE_NBLOCKS][FCACHE_BLOCK];
};

/* Reads until length bytes or the end of the file, in disk transfers of
 * at most FILE_PIECE; -1 on an error. */
static int64_t file_pread(int fd, void *buffer, size_t length, int64_t offset)
{
    size_t done = 0;

    // pread leaves the descriptor's offset alone, so the stdio stream sharing fd is not disturbed;
    // an interrupted call is repeated and 0 bytes means end of file, returning what was read so
    // far.
    while (done < length) {
        size_t ask = length - done < FILE_PIECE ? length - done : FILE_PIECE;
        ssize_t got = pread(fd, (char *)buffer + done, ask, (off_t)(offset + (int64_t)done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += (size_t)got;
    }
    return (int64_t)done;
}

/* Gives a cache to a read-mode stream over a regular file; others (pipes,
 * devices) keep plain stdio. */
static void fcache_attach(vkc_file *file)
{
    struct stat st;
    int fd = fileno(file->fp);
    vkc_fcache *c;
    int i;

    // Only regular files are cached: for a pipe or device pread fails or the offsets mean nothing,
    // so those streams keep plain stdio.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    c = (vkc_fcache *)vkc_malloc(file->core, sizeof(vkc_fcache), "zorv_vkc_fopen");
    // Starts at position 0, which assumes the stream has not been read yet; vkc_fopen attaches
    // right after fopen.
    c->fd = fd;
    c->eof = c->error = 0;
    c->pos = 0;
    c->tick = 0;
    for (i = 0; i < FCACHE_NBLOCKS; i++) {
        // start -1 and used 0 mark an empty slot; used 0 also makes empty slots the first ones
        // replaced.
        c->blocks[i].start = -1;
        c->blocks[i].length = 0;
        c->blocks[i].used = 0;
    }
    file->cache = c;
}

/* Hands the stream back to stdio at the cache's position. */
static void fcache_detach(vkc_file *file)
{
    if (file->cache == NULL)
        return;
    // The stream is positioned where cache reads left off, so reading through stdio continues with
    // the next byte: after 300 bytes read through the cache, the stream is sought to 300.
    vkc__fseek(file->fp, file->cache->pos, SEEK_SET);
    vkc_free(file->core, file->cache);
    file->cache = NULL;
}

/* The block starting at start, read in place of the one used longest ago
 * when absent; -1 on a read error. */
static int fcache_block_at(vkc_fcache *c, int64_t start)
{
    int i, victim = 0;
    int64_t got;

    // One pass both looks for the block and tracks the victim with the smallest stamp: with stamps
    // 5, 0, 7 and no match, slot 1 is refilled.
    for (i = 0; i < FCACHE_NBLOCKS; i++) {
        if (c->blocks[i].start == start) {
            c->blocks[i].used = ++c->tick;
            return i;
        }
        // Ties keep the lower index, so among empty slots the first is filled first.
        if (c->blocks[i].used < c->blocks[victim].used)
            victim = i;
    }
    // The whole aligned block is read; at the end of the file the read is short and length records
    // how much is valid.
    got = file_pread(c->fd, c->data[victim], FCACHE_BLOCK, start);
    // A failed read empties the victim so its old start cannot match later, and sets the sticky
    // error flag.
    if (got < 0) {
        c->blocks[victim].start = -1;
        c->blocks[victim].used = 0;
        c->error = 1;
        return -1;
    }
    c->blocks[victim].start = start;
    c->blocks[victim].length = (size_t)got;
    c->blocks[victim].used = ++c->tick;
    return victim;
}

static size_t fcache_read(vkc_fcache *c, unsigned char *buffer, size_t total)
{
    size_t done = 0;

    // Requests of a block or more bypass the cache and leave its blocks unchanged: 20000 bytes at
    // position 100 are read straight into the caller's buffer, and pos becomes 20100.
    if (total >= FCACHE_BLOCK) {
        /* Stream data: straight into the caller's buffer. */
        int64_t got = file_pread(c->fd, buffer, total, c->pos);
        if (got < 0) {
            c->error = 1;
            return 0;
        }
        c->pos += got;
        if ((size_t)got < total)
            c->eof = 1;
        return (size_t)got;
    }
    while (done < total) {
        // Example: pos 20000 gives off 3616 in the block at 16384; a request crossing 32768 is
        // finished from the next block in the following round of the loop.
        int64_t off = c->pos % (int64_t)FCACHE_BLOCK;
        int i = fcache_block_at(c, c->pos - off);
        size_t n;
        // A read error ends the copy with what was already delivered; fcache_block_at has set the
        // error flag.
        if (i < 0)
            break;
        // A block shorter than the offset means the position is at or past the end of the file:
        // eof is set and the loop ends.
        if ((size_t)off >= c->blocks[i].length) {
            c->eof = 1;
            break;
        }
        n = c->blocks[i].length - (size_t)off;
        if (n > total - done)
            n = total - done;
        memcpy(buffer + done, c->data[i] + off, n);
        done += n;
        c->pos += (int64_t)n;
    }
    return done;
}

static int fcache_seek(vkc_fcache *c, int64_t offset, int whence)
{
    struct stat st;
    int64_t base, target;

    // SEEK_END takes the size fstat reports at this moment, so a file that grew since opening is
    // seen at its new size.
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = c->pos;
        break;
    case SEEK_END:
        if (fstat(c->fd, &st) != 0)
            return -1;
        base = (int64_t)st.st_size;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    // A negative or overflowing target is refused with EINVAL and the position is left unchanged;
    // a target past the end is accepted and a later read reports eof.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        errno = EINVAL;
        return -1;
    }
    c->pos = target;
    // Clearing eof matches what fseek does for a stdio stream.
    c->eof = 0;
    return 0;
}

static const char *file_stdio_mode(int flags)
{
    // Only read mode honours VKC_FILE_BINARY; write and append always use binary modes, and update
    // mode "rb+" needs an existing file.
    switch (flags & VKC_FILE_MODEMASK) {
    case VKC_FILE_READ:
        return (flags & VKC_FILE_BINARY) ? "rb" : "r";
    case VKC_FILE_WRITE:
        return "wb";
    case VKC_FILE_APPEND:
        return "ab";
    default:
        return "rb+";
    }
}

vkc_file *vkc_fopen(vkc_core *core, const char *filename, const char *qualifier, const void *data,
                    size_t size, int flags)
{
    // file is volatile because it is set before VKC_TRY and used in both the catch and the normal
    // path.
    vkc_file *volatile file = NULL;
    volatile int failed = 0;

    vkc_init_errnum(core);
    file = file_alloc(core, flags);
    VKC_TRY(core)
    {
        // The name is copied for memory files too: it names the virtual-file lock and appears in
        // messages.
        if (filename != NULL)
            file->filename = file_strdup(core, filename, "zorv_vkc_fopen");
        // data or a non-zero size selects a memory file, e.g. NULL data with size 4096 in write
        // mode gives an empty owned buffer of 4096 bytes' capacity.
        if (data != NULL || size != 0) {
            file_open_memory(file, data, size);
        } else if (filename == NULL || *filename == '\0') {
            // No data and no name: 1008 is recorded, with "" standing for a NULL name.
            vkc_set_errmsg(core, 1008, filename ? filename : "", NULL, NULL, NULL);
            failed = 1;
        } else if (!((flags & VKC_FILE_MAP) && file_mode(file) == VKC_FILE_READ
                     && file_map(file))) {
            // Reached when no mapping was asked for or file_map returned 0, so every read-only map
            // request falls back to a stream.
            FILE *fp = vkc_fopen_logg(core, filename, file_stdio_mode(flags));
            if (fp == NULL) {
                // The qualifier is the message's first parameter; read mode picks generic 1010,
                // any other mode 1012.
                vkc_set_fopen_errmsg(core, file_mode(file) == VKC_FILE_READ ? 1010 : 1012,
                                     qualifier ? qualifier : "", filename);
                failed = 1;
            } else {
                file->fp = fp;
                // OWNFP tells file_close to flush and close the stream along with the object.
                file->flags |= VKC_FILE_OWNFP;
                // Only read-mode streams get the cache; fcache_attach itself skips streams that
                // are not regular files.
                if ((flags & VKC_FILE_CACHED) && file_mode(file) == VKC_FILE_READ)
                    fcache_attach(file);
            }
        }
    }
    // On an exception the owned stream is closed and the object freed before the exception is
    // passed on, so nothing leaks.
    if (VKC_CATCH(core)) {
        if (file->fp != NULL)
            vkc_fclose_logg(core, file->fp);
        file_free(file);
        vkc_rethrow(core);
    }
    if (failed) {
        // errno is saved across the frees so the caller still sees the open's own errno next to
        // the recorded message.
        int e = errno;
        file_free(file);
        errno = e;
        return NULL;
    }
    return file;
}

vkc_file *vkc_fopen_fp(vkc_core *core, const char *filename, FILE *fp, int flags)
{
    vkc_file *volatile file = NULL;

    // No name conversion, no mapping and no cache: the caller's stream is wrapped as it is, and
    // without OWNFP vkc_fclose leaves it open.
    VKC_ASSERT(core, fp != NULL);
    file = file_alloc(core, flags);
    VKC_TRY(core)
    {
        if (filename != NULL)
            file->filename = file_strdup(core, filename, "zorv_vkc_fopen_fp");
        file->fp = fp;
    }
    if (VKC_CATCH(core)) {
        file_free(file);
        vkc_rethrow(core);
    }
    return file;
}

vkc_file *vkc_alloc_aux_diskfile(vkc_core *core)
{
    // An object with no stream and mode bits 0; vkc_set_aux_diskfile later supplies the stream and
    // the mode.
    vkc_file *file = (vkc_file *)vkc_calloc(core, sizeof(vkc_file), "zorv_vkc_alloc_aux_diskfile");
    file->core = core;
    return file;
}

void vkc_set_aux_diskfile(vkc_file *file, FILE *fp, int flags)
{
    unsigned char f = file->flags;
    // Mode, mapping and ownership bits are replaced; OWNFP stays clear, so closing the object
    // never closes this stream.
    f &= (unsigned char)~(VKC_FILE_MODEMASK | VKC_FILE_ISMAPPED | VKC_FILE_OWNFP);
    f |= (unsigned char)(flags & VKC_FILE_MODEMASK);
    // VKC_FILE_MAP is stored as the ISMAPPED bit itself rather than mapping anything.
    if (flags & VKC_FILE_MAP)
        f |= VKC_FILE_ISMAPPED;
    file->flags = f;
    file->fp = fp;
}

/* Closes an owned stream; a stream in a writing mode is flushed first.  The
 * errno of the first failure of either in a writing mode, else 0. */
static int file_close_stream(vkc_file *file)
{
    vkc_core *core = file->core;
    // Every mode except read counts as writing, update mode included.
    int writing = file_mode(file) != VKC_FILE_READ;
    int err = 0;

    if (file->flags & VKC_FILE_OWNFP) {
        errno = 0;
        // The flush comes first so that a failure to write buffered data is seen even when fclose
        // then succeeds; EIO stands in when the library leaves errno 0.
        if (writing && fflush(file->fp) != 0)
            err = errno != 0 ? errno : EIO;
        errno = 0;
        // The first failure wins: a close error is kept only when the flush succeeded.
        if (vkc_fclose_logg(core, file->fp) != 0 && writing && err == 0)
            err = errno != 0 ? errno : EIO;
    }
    // fp is cleared for unowned streams too, so file_free never sees a stale pointer.
    file->fp = NULL;
    return err;
}

/* Releases what a file object holds.  With report, a failure to write
 * what a writing stream still held is recorded as 1057 (1055) naming the
 * file, which the caller raises once the object is gone; whether it
 * failed. */
static int file_close(vkc_file *file, int report)
{
    vkc_core *core = file->core;
    int err = 0;

    // A stream object reports its flush and close errors; memory and mapped objects cannot fail at
    // closing.
    if (file->fp != NULL) {
        err = file_close_stream(file);
        if (err != 0 && report) {
            errno = err;
            vkc_set_fwrite_errmsg(core, file->filename);
        }
    } else if (file_mode(file) == VKC_FILE_READ) {
        // The mapping is released over end - data, which equals the mapped size since a mapped
        // file cannot grow.
        if ((file->flags & VKC_FILE_ISMAPPED) && file->data != NULL) {
            FLOG(core, 3, "\t\tunmapping %p from memory\n", (void *)file->data);
            if (munmap(file->data, (size_t)(file->end - file->data)) != 0)
                FLOG(core, 3, "\t\tunmapping of %p failed, errno %d\n", (void *)file->data, errno);
            file->data = NULL;
        }
        /* Only a lock taken at opening is given back. */
        if ((file->flags & VKC_FILE_WFXLOCK) && file->filename != NULL)
            vkc_unlock_wfx(core, file->filename);
    }
    // The object and any owned block are freed before the caller raises, so a raised close error
    // leaves nothing behind.
    file_free(file);
    return err != 0;
}

void vkc_fclose(vkc_file *file)
{
    vkc_core *core;

    if (file == NULL)
        return;
    // The core is saved first because file_close frees the object before vkc_rethrow raises the
    // message file_close recorded.
    core = file->core;
    /* Buffered data that cannot be written at the close would be lost
     * silently: it fails the caller. */
    if (file_close(file, 1))
        vkc_rethrow(core);
}

void vkc_fclose_discard(vkc_file *file)
{
    // Close failures are ignored; used on error paths where another exception is already on its
    // way.
    if (file != NULL)
        (void)file_close(file, 0);
}

/* ======================================================================
 * Reading, writing, seeking
 * ====================================================================== */

size_t vkc_fread(void *buffer, size_t size, size_t count, vkc_file *file)
{
    size_t total, avail, n;

    // Zero size or count, or an overflowing product, reads nothing and returns 0.
    if (size == 0 || count == 0 || !file_mul(size, count, &total))
        return 0;
    // Cache and stream paths return whole items from the byte count: 10 bytes read with size 4
    // report 2 items although all 10 bytes were consumed.
    if (file->cache != NULL)
        return fcache_read(file->cache, (unsigned char *)buffer, total) / size;
    if (file->fp != NULL)
        return vkc__fread(buffer, 1, total, file->fp) / size;
    file_check_memory(file);
    if (file->pos >= file->end)
        return 0;
    avail = (size_t)(file->end - file->pos);
    // The memory path copies only whole items: size 4, count 10 and 9 bytes left give 2 items, 8
    // bytes copied and one byte still unread.
    n = total <= avail ? count : avail / size;
    memcpy(buffer, file->pos, n * size);
    file->pos += n * size;
    return n;
}

/* Grows a write buffer so that need bytes fit from its start. */
static void file_grow(vkc_file *file, size_t need)
{
    vkc_core *core = file->core;
    size_t cap = (size_t)(file->limit - file->data);
    size_t pos = (size_t)(file->pos - file->data);
    size_t end = (size_t)(file->end - file->data);
    unsigned char *p;

    /* A small block takes steps doubling up to a megabyte, a large one
     * grows by a sixteenth (vkc_grow_buf): a constant step would copy all
     * of it again for every step written, doubling would hold up to its
     * size again unused. */
    size_t old = cap;
    // Example: capacity 1024 with step 1024 and need 3000 goes to 2048 (step 2048), then to 4096
    // (step 4096); the loop only runs while the old capacity is below VKC_GROW_BUF_DOUBLING.
    while (cap < need && old < VKC_GROW_BUF_DOUBLING) {
        if (__builtin_add_overflow(cap, (size_t)file->step, &cap))
            vkc_error(core, 1000, "zorv_vkc_fwrite", vkc_errprintf(core, "%zu", need), NULL,
                      NULL);
        // step doubles only while it is at most 0xFFFFF, so a power-of-two step stops doubling at
        // 1 MiB.
        if (file->step <= 0xFFFFF)
            file->step *= 2;
    }
    // A request beyond every step is taken at its exact size.
    if (cap < need)
        cap = need;
    if (cap <= (size_t)INT64_MAX)
        cap = (size_t)vkc_grow_buf((int64_t)old, (int64_t)cap, 0, INT64_MAX);
    p = (unsigned char *)vkc_realloc(core, file->data, cap, "zorv_vkc_fwrite");
    // The position, end and limit are rebased from offsets, since the realloc may move the block.
    file->data = p;
    file->pos = p + pos;
    file->end = p + end;
    file->limit = p + cap;
}

size_t vkc_fwrite(const void *buffer, size_t size, size_t count, vkc_file *file)
{
    vkc_core *core = file->core;
    size_t total, pos, need;

    if (!file_mul(size, count, &total))
        return 0;
    // Writing to a read-mode object raises 1952 before any byte moves.
    if (file_mode(file) == VKC_FILE_READ)
        vkc_error(core, 1952, NULL, NULL, NULL, NULL);
    // A zero-byte write succeeds with count even on a stream, without touching it.
    if (total == 0)
        return count;
    if (file->fp != NULL) {
        size_t done;
        errno = 0;
        done = vkc__fwrite(buffer, 1, total, file->fp);
        // A short stream write raises 1057 or 1055, with EIO when the library left errno 0, so a
        // disk-full error cannot pass as a short count.
        if (done < total) {
            if (errno == 0)
                errno = EIO;
            file_raise_fwrite(core, file->filename);
        }
        return done / size;
    }
    VKC_ASSERT(core, !(file->flags & VKC_FILE_ISMAPPED));
    file_check_memory(file);
    // Append mode writes at the end whatever seeks happened before, as "ab" does for a stream.
    if (file_mode(file) == VKC_FILE_APPEND)
        file->pos = file->end;
    pos = (size_t)(file->pos - file->data);
    // An offset plus length that overflows size_t raises 1000 rather than wrapping.
    if (__builtin_add_overflow(pos, total, &need))
        vkc_error(core, 1000, "zorv_vkc_fwrite", vkc_errprintf(core, "%zu", total), NULL, NULL);
    if (need > (size_t)(file->limit - file->data)) {
        /* A block of the caller (update mode over caller memory) is patched
         * in place only; it cannot be enlarged here. */
        if (!(file->flags & VKC_FILE_OWNDATA)) {
            // EFBIG makes the raised message say the block is too small for the write.
            errno = EFBIG;
            file_raise_fwrite(core, file->filename);
        }
        file_grow(file, need);
    }
    memcpy(file->pos, buffer, total);
    file->pos += total;
    // Writing inside existing content overwrites it without moving end; only writing past it
    // extends the file.
    if (file->pos > file->end)
        file->end = file->pos;
    return count;
}

size_t vkc_fwrite_direct(vkc_file *file, const void *buffer, size_t length)
{
    // Returns bytes, since the item size is 1.
    return vkc_fwrite(buffer, 1, length, file);
}

void vkc_fflush_checked(vkc_core *core, FILE *fp, const char *filename)
{
    errno = 0;
    // A failed flush raises the write message naming filename, with EIO when errno was left 0.
    if (fflush(fp) != 0) {
        if (errno == 0)
            errno = EIO;
        file_raise_fwrite(core, filename);
    }
}

void vkc_fflush(vkc_file *file)
{
    // Only writing streams are flushed; memory, mapped and read-mode objects make this a no-op.
    if (file->fp != NULL && file_mode(file) != VKC_FILE_READ)
        vkc_fflush_checked(file->core, file->fp, file->filename);
}

int vkc_fseek(vkc_file *file, int64_t offset, int whence)
{
    vkc_core *core = file->core;
    int64_t base, target, size, cap;

    // The cache answers seeks itself, leaving the stream's offset untouched until fcache_detach.
    if (file->cache != NULL)
        return fcache_seek(file->cache, offset, whence);
    if (file->fp != NULL)
        return vkc__fseek(file->fp, offset, whence);
    file_check_memory(file);
    size = file->end - file->data;
    cap = file->limit - file->data;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = file->pos - file->data;
        break;
    case SEEK_END:
        base = size;
        break;
    default:
        // An unknown whence gives -1 and moves nothing.
        return -1;
    }
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        return -1;
    // Within the written length only the position moves: size 10, SEEK_SET 4 puts pos at 4 and
    // keeps end at 10.
    if (target <= size) {
        file->pos = file->data + target;
        return 0;
    }
    // Seeking past the end fails for read-mode and mapped files, which cannot grow.
    if (file_mode(file) == VKC_FILE_READ || (file->flags & VKC_FILE_ISMAPPED))
        return -1;
    /* Extending: only a block the object owns may be reallocated. */
    if (target > cap) {
        unsigned char *p;
        // Only an owned block may be reallocated; the caller's block cannot be enlarged.
        if (!(file->flags & VKC_FILE_OWNDATA))
            return -1;
        if ((uint64_t)target > (uint64_t)SIZE_MAX)
            return -1;
        // Grows to exactly the target, with no slack; later writes go through file_grow.
        p = (unsigned char *)vkc_realloc(core, file->data, (size_t)target, "zorv_vkc_fseek");
        file->data = p;
        file->end = p + size;
        file->limit = p + target;
    }
    // The gap is zero-filled and both end and pos move to the target: size 10, SEEK_SET 20 zeroes
    // bytes 10 to 19 and puts end and pos at 20.
    memset(file->data + size, 0, (size_t)(target - size));
    file->end = file->pos = file->data + target;
    return 0;
}

int64_t vkc_ftell(vkc_file *file)
{
    // With a cache its logical position is the answer, not the stream's.
    if (file->cache != NULL)
        return file->cache->pos;
    if (file->fp != NULL)
        return vkc__ftell(file->fp);
    // For memory the offset from the start of the block.
    return file->pos - file->data;
}

int vkc_fgetc(vkc_file *file)
{
    if (file->cache != NULL) {
        unsigned char c;
        // Reads one byte through the cache, giving -1 at end of file or on an error.
        return fcache_read(file->cache, &c, 1) == 1 ? c : -1;
    }
    if (file->fp != NULL)
        return fgetc(file->fp);
    if (file->pos >= file->end)
        return -1;
    return *file->pos++;
}

static void file_ungetc(vkc_file *file, int c)
{
    // A negative c, the end-of-file result of vkc_fgetc, is ignored, so pushing it back is
    // harmless.
    if (c < 0)
        return;
    // With a cache stepping back suffices: the byte before the position is c, since it was just
    // read from the unchanged file.
    if (file->cache != NULL) {
        /* The byte before the position is c: the file does not change. */
        if (file->cache->pos > 0)
            file->cache->pos--;
    } else if (file->fp != NULL) {
        ungetc(c, file->fp);
    } else if (file->pos > file->data) {
        file->pos--;
    }
}

int vkc_feof(vkc_file *file)
{
    // Each backing reports end of file its own way: the cache flag, feof, or the position reaching
    // end.
    if (file->cache != NULL)
        return file->cache->eof;
    if (file->fp != NULL)
        return feof(file->fp);
    return file->pos >= file->end;
}

int vkc_ferror(vkc_file *file)
{
    if (file->cache != NULL)
        return file->cache->error;
    if (file->fp != NULL)
        return ferror(file->fp);
    // Memory objects never report a read error.
    return 0;
}

int64_t vkc_file_size(vkc_file *file)
{
    // The size is found by seeking to the end and the old position is then restored; -1 when the
    // position cannot be read or the seek fails.
    if (file->fp != NULL) {
        int64_t old = vkc__ftell(file->fp), size;
        if (old < 0 || vkc__fseek(file->fp, 0, SEEK_END) != 0)
            return -1;
        size = vkc__ftell(file->fp);
        vkc__fseek(file->fp, 0, SEEK_SET);
        vkc__fseek(file->fp, old, SEEK_SET);
        return size;
    }
    // For memory the written length, not the capacity.
    return file->end - file->data;
}

int vkc_file_isvirtual(vkc_file *file)
{
    // True only for memory objects; a mapped file is not virtual.
    return file_is_memory(file);
}

int vkc_file_isutf8(vkc_file *file)
{
    return file->isutf8;
}

const char *vkc_file_name(vkc_file *file)
{
    return file->filename;
}

vkc_core *vkc_file_getpdc(vkc_file *file)
{
    return file->core;
}

FILE *vkc_get_fileptr(vkc_file *file)
{
    /* Whoever takes the stream reads it through stdio from here on. */
    fcache_detach(file);
    return file->fp;
}

/* ======================================================================
 * Whole content
 * ====================================================================== */

unsigned char *vkc_read_file(vkc_core *core, FILE *fp, size_t *length, int allocate)
{
    int64_t size;
    size_t done = 0, total;
    unsigned char *block;

    *length = 0;
    // The size is measured by seeking, which leaves the stream at the start: the whole file is
    // read whatever the position was.
    if (vkc__fseek(fp, 0, SEEK_END) != 0 || (size = vkc__ftell(fp)) < 0
        || vkc__fseek(fp, 0, SEEK_SET) != 0)
        return NULL;
    // A size of SIZE_MAX or more raises 1000, since the extra terminator byte would overflow the
    // allocation size.
    if ((uint64_t)size >= (uint64_t)SIZE_MAX)
        vkc_error(core, 1000, "zorv_vkc_read_file", vkc_errprintf(core, "%lld", (long long)size),
                  NULL, NULL);
    total = (size_t)size;
    // With allocate 0 only the size is returned, through *length; the stream stays at the start.
    if (!allocate) {
        *length = total;
        return NULL;
    }
    // One extra byte holds a terminating NUL, so text callers can use the block as a string.
    block = (unsigned char *)vkc_malloc(core, total + 1, "zorv_vkc_read_file");
    while (done < total) {
        size_t piece = total - done < FILE_PIECE ? total - done : FILE_PIECE;
        size_t got = fread(block + done, 1, piece, fp);
        done += got;
        if (got < piece)
            break;
    }
    // A non-empty file from which nothing could be read gives NULL; a partial read returns what
    // arrived, with *length set to it.
    if (done == 0 && total > 0) {
        vkc_free(core, block);
        return NULL;
    }
    block[done] = 0;
    *length = done;
    return block;
}

static const char *file_kind(const vkc_file *file)
{
    // Names the backing of the file for log lines: disk, mapped or memory.
    if (file->fp != NULL)
        return "disk";
    return (file->flags & VKC_FILE_ISMAPPED) ? "mapped" : "memory";
}

const unsigned char *vkc_freadall(vkc_file *file, size_t *length)
{
    vkc_core *core = file->core;
    // The kind is taken before a stream is turned into memory, so the log names where the data
    // came from.
    const char *kind = file_kind(file);

    *length = 0;
    vkc_logg_cond(core, 1, VKC_LC_FILESEARCH, "\tAttempting to read whole file \"%s\"\n",
                  file->filename ? file->filename : "");
    fcache_detach(file);
    // A read-mode stream is replaced by an owned block of its whole content, closing the stream
    // when owned; later reads, seeks and vkc_file_size then take the memory paths.
    if (file->fp != NULL && file->data == NULL && file_mode(file) == VKC_FILE_READ) {
        size_t len;
        unsigned char *block = vkc_read_file(core, file->fp, &len, 1);
        if (block == NULL)
            return NULL;
        if (file->flags & VKC_FILE_OWNFP)
            vkc_fclose_logg(core, file->fp);
        file->fp = NULL;
        file->flags &= (unsigned char)~VKC_FILE_OWNFP;
        file->flags |= VKC_FILE_OWNDATA;
        file->data = file->pos = block;
        file->end = file->limit = block + len;
    }
    // The returned block belongs to the file object and stays valid until it is closed.
    VKC_ASSERT(core, file->data != NULL && file->fp == NULL);
    *length = (size_t)(file->end - file->data);
    vkc_logg_cond(core, 1, VKC_LC_FILESEARCH, "\t%lld bytes read from %s file, contents=%p\n",
                  (long long)*length, kind, (void *)file->data);
    return file->data;
}

unsigned char *vkc_freadall_copy(vkc_file *file, size_t *length)
{
    vkc_core *core = file->core;
    unsigned char *copy;
    size_t len;

    *length = 0;
    // Unlike vkc_freadall, the object is left as it is and the caller owns the NUL-terminated
    // copy.
    VKC_ASSERT(core, file_mode(file) == VKC_FILE_READ);
    vkc_logg_cond(core, 1, VKC_LC_FILESEARCH, "\tAttempting to create copy of whole file \"%s\"\n",
                  file->filename ? file->filename : "");
    fcache_detach(file);
    if (file->fp != NULL) {
        copy = vkc_read_file(core, file->fp, &len, 1);
        if (copy == NULL)
            return NULL;
    } else {
        VKC_ASSERT(core, file->data != NULL);
        len = (size_t)(file->end - file->data);
        // A length of SIZE_MAX raises 1000, since the terminator would overflow.
        if (len == SIZE_MAX)
            vkc_error(core, 1000, "zorv_vkc_freadall_copy", "", NULL, NULL);
        copy = (unsigned char *)vkc_malloc(core, len + 1, "zorv_vkc_freadall_copy");
        memcpy(copy, file->data, len);
        copy[len] = 0;
    }
    *length = len;
    vkc_logg_cond(core, 1, VKC_LC_FILESEARCH, "\t%lld bytes copied from %s file, contents=%p\n",
                  (long long)len, file_kind(file), (void *)copy);
    return copy;
}

void vkc_freset(vkc_file *file, size_t size)
{
    vkc_core *core = file->core;

    // Only writable memory objects can be reset; the content is dropped and both end and pos
    // return to the start.
    VKC_ASSERT(core, file_is_memory(file) && file_mode(file) != VKC_FILE_READ);
    // Size 0 keeps the current capacity; any other size reallocates the owned block to exactly
    // that size.
    if (size != 0 && size != (size_t)(file->limit - file->data)) {
        VKC_ASSERT(core, file->flags & VKC_FILE_OWNDATA);
        file->data = (unsigned char *)vkc_realloc(core, file->data, size, "zorv_vkc_freset");
        file->limit = file->data + size;
    }
    file->end = file->pos = file->data;
    // The growth step restarts from the new size, at least 1024.
    file->step = size < 1024 ? 1024 : size;
}

/* ======================================================================
 * Text files
 * ====================================================================== */

/* After a CR: a following LF belongs to the line end, anything else stays. */
static void file_skip_lf(vkc_file *file)
{
    // Reading one byte after a CR and pushing it back unless it is LF treats CR, LF and CRLF each
    // as one line end.
    int c = vkc_fgetc(file);
    if (c != '\n')
        file_ungetc(file, c);
}

char *vkc_fgetline(char *buffer, int size, vkc_file *file)
{
    int c, n = 0;

    // Fewer than 2 bytes leave no room for a character plus the terminator.
    if (size < 2)
        return NULL;
    c = vkc_fgetc(file);
    // NULL only at end of file before any character; a last line without a line end is still
    // returned.
    if (c < 0)
        return NULL;
    for (;;) {
        if (c == '\n')
            break;
        if (c == '\r') {
            file_skip_lf(file);
            break;
        }
        buffer[n++] = (char)c;
        // A full buffer ends the piece: an immediately following line end is consumed so the split
        // does not add an empty line, anything else is pushed back to start the next piece; with
        // size 1024, 1023 characters fit.
        if (n == size - 1) {
            c = vkc_fgetc(file);
            if (c == '\r')
                file_skip_lf(file);
            else if (c != '\n')
                file_ungetc(file, c);
            break;
        }
        c = vkc_fgetc(file);
        if (c < 0)
            break;
    }
    buffer[n] = 0;
    return buffer;
}

static int file_is_trimspace(int c)
{
    // The C locale's isspace set, tested directly so the locale has no effect.
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

/* Applies comment and continuation rules to one trimmed line, in place.
 * Returns 1 when the line ends in a continuation marker. */
static int file_scan_line(char *line, int comment, int keepnewline)
{
    char *in = line, *out = line;

    while (*in) {
        size_t run, k;
        // An unescaped comment character ends the line's content.
        if (*in == comment) {
            break;
        }
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        // Counts a run of backslashes; its meaning depends on what follows it.
        for (run = 0; in[run] == '\\'; run++)
            ;
        k = run / 2;
        if (in[run] == comment) {
            /* Pairs of backslashes stand for one backslash; an odd one
             * escapes the comment character. */
            memmove(out, in, k);
            out += k;
            if (run % 2 == 0)
                break;
            *out++ = (char)comment;
            in += run + 1;
        } else if (in[run] == '\0' && run % 2 == 1) {
            // An odd run at the end of the line marks a continuation, keeping one backslash per
            // pair: "x\\\" gives "x\" and 1, with a newline appended when keepnewline is set.
            memmove(out, in, k);
            out += k;
            if (keepnewline)
                *out++ = '\n';
            *out = 0;
            return 1;
        } else {
            // Elsewhere the run is copied unchanged, leaving escapes such as \n for
            // vkc_subst_backslash.
            memmove(out, in, run);
            out += run;
            in += run;
        }
    }
    *out = 0;
    return 0;
}

typedef struct {
    // All entries back to back, each with its terminator.
    char *block;
    // Allocated size of block.
    size_t cap;
    // Bytes of block in use, terminators included; a new entry starts at this offset.
    size_t used;
    // Start offset of each entry in block; offsets, unlike pointers, stay valid when block is
    // reallocated.
    size_t *offsets;
    // Number of entries in use.
    int count;
    // Number of offset slots allocated.
    int alloc;
} file_textlines;

static void file_text_append(vkc_core *core, file_textlines *tl, const char *text, size_t len,
                             int newentry)
{
    size_t need;

    if (newentry) {
        // The offset array grows through vkc_grow_cap from TEXTLINES_FIRST slots when full.
        if (tl->count == tl->alloc) {
            int n = (int)vkc_grow_cap(tl->alloc, (int64_t)tl->count + 1, TEXTLINES_FIRST, INT_MAX);
            tl->offsets = (size_t *)vkc_realloc(core, tl->offsets, (size_t)n * sizeof(size_t),
                                                "zorv_vkc_read_textfile");
            tl->alloc = n;
        }
        tl->offsets[tl->count++] = tl->used;
    } else {
        VKC_ASSERT(core, tl->count > 0 && tl->used > 0);
        // A continuation overwrites the terminator of the last entry, so the text joins it: "a"
        // followed by "b" becomes one entry "ab".
        tl->used--; /* overwrite the terminator of the current entry */
    }
    /* Entries are kept as offsets so that the block may grow: a split line or
     * a file that grew since its size was taken needs more than size + 1. */
    need = tl->used + len + 1;
    // Grows to double the capacity or to what is needed, whichever is more, and zeroes the new
    // space.
    if (need > tl->cap) {
        size_t cap = tl->cap * 2 > need ? tl->cap * 2 : need;
        tl->block = (char *)vkc_realloc(core, tl->block, cap, "zorv_vkc_read_textfile");
        memset(tl->block + tl->cap, 0, cap - tl->cap);
        tl->cap = cap;
    }
    memcpy(tl->block + tl->used, text, len);
    tl->block[tl->used + len] = 0;
    // The entry's terminator is counted in used, so used is the length of the whole block at the
    // end.
    tl->used += len + 1;
}

int vkc_read_textfile(vkc_core *core, vkc_file *file, int flags, char ***lines)
{
    file_textlines *volatile tlp;
    file_textlines tl;
    char **volatile result = NULL;
    int64_t size;
    int count = 0;

    *lines = NULL;
    // An empty file, or one whose size cannot be found (-1), gives 0 lines with *lines NULL.
    size = vkc_file_size(file);
    if (size <= 0)
        return 0;
    memset(&tl, 0, sizeof tl);
    tlp = &tl;
    VKC_TRY(core)
    {
        char buf[TEXTLINE_SIZE];
        // Lines are commented with '#' under VKC_TEXT_HASH_COMMENT, with '%' otherwise.
        int comment = (flags & VKC_TEXT_HASH_COMMENT) ? '#' : '%';
        int first = 1, cont = 0, i;

        /* Each physical line split at the buffer size adds one terminator. */
        tlp->cap = (size_t)size + 2 + (size_t)size / (TEXTLINE_SIZE - 1);
        // The first capacity allows for one terminator per split piece: a 5000-byte file starts at
        // 5000 + 2 + 4 = 5006 bytes.
        tlp->block = (char *)vkc_calloc(core, tlp->cap, "zorv_vkc_read_textfile");
        while (vkc_fgetline(buf, sizeof buf, file) != NULL) {
            char *p = buf, *e;
            int newentry = !cont;
            // Only the first line is checked for a UTF-8 byte order mark, which sets isutf8 and is
            // dropped.
            if (first) {
                first = 0;
                file->isutf8 = 0;
                if ((unsigned char)p[0] == 0xEF && (unsigned char)p[1] == 0xBB
                    && (unsigned char)p[2] == 0xBF) {
                    file->isutf8 = 1;
                    p += 3;
                }
            }
            // Leading white space is removed only at the start of an entry; a continuation keeps
            // its leading spaces.
            if (newentry)
                while (file_is_trimspace((unsigned char)*p))
                    p++;
            e = p + strlen(p);
            // Trailing white space is removed before scanning, so a backslash followed by spaces
            // still marks a continuation.
            while (e > p && file_is_trimspace((unsigned char)e[-1]))
                *--e = 0;
            // An empty or commented line is skipped and also ends any pending continuation.
            if (*p == 0 || *p == comment) {
                cont = 0;
                continue;
            }
            // The line is scanned in place; cont decides whether the next physical line joins this
            // entry.
            cont = file_scan_line(p, comment, flags & VKC_TEXT_KEEP_NEWLINE);
            // Backslash sequences are substituted in place on the scanned text when asked for.
            if (flags & VKC_TEXT_SUBST_BACKSLASH)
                vkc_subst_backslash(core, p, strlen(p), VKC_TF_BYTES, 0, 0, NULL, 1);
            // The previous entry is logged once it is complete, that is when a new one starts.
            if (newentry && tlp->count > 0)
                vkc_logg_cond(core, 2, VKC_LC_FILESEARCH, "\t\tLine %d: \"%s\"\n", tlp->count,
                              tlp->block + tlp->offsets[tlp->count - 1]);
            file_text_append(core, tlp, p, strlen(p), newentry);
        }
        if (tlp->count > 0) {
            /* The layout of a string list: a hidden slot, the item pointers
             * with a NULL after them, then the characters, in one block, so
             * that vkc_cleanup_stringlist releases it. */
            size_t ptrs = ((size_t)tlp->count + 2) * sizeof(char *);
            char **blk;
            char *chars;
            vkc_logg_cond(core, 2, VKC_LC_FILESEARCH, "\t\tLine %d; \"%s\"\n", tlp->count,
                          tlp->block + tlp->offsets[tlp->count - 1]);
            // One block holds count + 2 pointers and the characters: with 3 lines on a 64-bit
            // host, 40 bytes of pointers precede the text.
            blk = (char **)vkc_malloc(core, ptrs + tlp->used, "zorv_vkc_read_textfile");
            chars = (char *)blk + ptrs;
            memcpy(chars, tlp->block, tlp->used);
            blk[0] = chars;
            for (i = 0; i < tlp->count; i++)
                blk[i + 1] = chars + tlp->offsets[i];
            blk[tlp->count + 1] = NULL;
            // The caller gets the item pointers; the hidden slot before them points to the
            // characters.
            result = blk + 1;
        }
    }
    // On an exception the working buffers are freed; the result block is built only after the last
    // step that can raise.
    if (VKC_CATCH(core)) {
        vkc_free(core, tlp->block);
        vkc_free(core, tlp->offsets);
        vkc_rethrow(core);
    }
    // The working buffers are freed in every case; the result is a separate copy.
    vkc_free(core, tl.offsets);
    vkc_free(core, tl.block);
    if (tl.count == 0)
        return 0;
    count = tl.count;
    *lines = result;
    return count;
}

/* ======================================================================
 * Other file functions
 * ====================================================================== */

void vkc_set_mmio_opts(vkc_core *core, vkc_resopt *options)
{
    int mib;
    // mmiolimit is changed only when the option list contains it.
    if (vkc_get_optvalues("mmiolimit", options, &mib, NULL) > 0)
        vkc_set_mmiolimit(core, mib);
}

void vkc_get_fileid(int fd, vkc_fileid *id)
{
    struct stat st;

    // Zeroed first, so a descriptor that is not a regular file, or a failing fstat, gives an
    // identity with known 0.
    memset(id, 0, sizeof *id);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        id->dev = (uint64_t)st.st_dev;
        id->ino = (uint64_t)st.st_ino;
        id->known = 1;
    }
}

/* A name is removed only while lstat finds there the regular file the
 * caller wrote: a name given as output may be a device (deleting it breaks
 * every program of the machine that writes there), a FIFO, a socket, a
 * symbolic link whose target then keeps what was written, or a file that
 * someone put there after the open.  0 with errno 0 when the name is left
 * alone, 0 with errno set when the removal failed. */
int vkc_remove_file_native(const char *path, int fd, const vkc_fileid *id)
{
    vkc_fileid own;
    struct stat st;

    if (fd >= 0) {
        vkc_get_fileid(fd, &own);
        // With a descriptor whose file is not regular, nothing is removed and errno is 0.
        if (!own.known) {
            errno = 0;
            return 0;
        }
        /* What the name leads to may not be removable (a link): empty it. */
        (void)ftruncate(fd, 0);
        // The file behind the descriptor has already been emptied by the truncation, so content is
        // gone even when the name is left alone.
        id = &own;
    }
    // An identity that is not known leaves the name alone.
    if (id != NULL && !id->known) {
        errno = 0;
        return 0;
    }
    errno = 0;
    // lstat looks at the name itself, so a symbolic link is not regular and is kept; with an
    // identity, the name must still lead to the same device and inode.
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)
        || (id != NULL && ((uint64_t)st.st_dev != id->dev || (uint64_t)st.st_ino != id->ino))) {
        errno = 0;
        return 0;
    }
    // Without descriptor or identity, any regular file at the name is removed.
    return unlink(path) == 0;
}

void vkc_remove_file(vkc_core *core, const char *filename, int fd, const vkc_fileid *id)
{
    char *host;
    int e;

    // The log line uses the UTF-8 name; the removal uses its host form.
    file_logg_ts(core, "\t", "remove file \"%s\":\n", filename);
    host = vkc_get_char_filename(core, filename);
    if (vkc_remove_file_native(host, fd, id)) {
        vkc_free(core, host);
        return;
    }
    // errno 0 means the name was deliberately left alone; otherwise the unlink's error is logged,
    // with strerror text when there is any.
    if (errno == 0) {
        file_logg_ts(core, "\t\t", "file \"%s\" is not the file written, left alone\n", filename);
    } else {
        e = errno;
        if (vkc_logg_is_enabled(core, 1, VKC_LC_WARNING)
            || vkc_logg_is_enabled(core, 3, VKC_LC_FILESEARCH)) {
            const char *text = strerror(e);
            vkc_logg(core, "\t\t");
            vkc_logg_timestamp(core);
            vkc_logg(core, "removal of file \"%s\" failed (system error code %d", filename, e);
            if (text != NULL && *text)
                vkc_logg(core, ": %s", text);
            vkc_logg(core, ")\n");
        }
    }
    vkc_free(core, host);
}

int vkc_fclose_remove(vkc_core *core, FILE *fp, const char *filename)
{
    vkc_fileid id;
    volatile int fd;
    int rc, failed;

    if (fp == NULL)
        return 0;
    /* A second descriptor outlives the stream, so that the file is emptied
     * after the close has written what stdio still held. */
    vkc_get_fileid(fileno(fp), &id);
    // With a duplicate descriptor the file can be emptied after fclose has written what stdio
    // still held.
    fd = dup(fileno(fp));
    // Without a duplicate, the stream is flushed and emptied now through its own descriptor, but
    // only when it is a regular file.
    if (fd < 0 && id.known && fflush(fp) == 0)
        (void)ftruncate(fileno(fp), 0);
    // The stream is closed before the removal, whatever happens next; its result is returned.
    rc = vkc_fclose_logg(core, fp);
    VKC_TRY(core)
    {
        // The duplicate, when there is one, lets vkc_remove_file_native check and truncate the
        // file; otherwise the identity taken before the close does that job.
        if (filename != NULL && *filename)
            vkc_remove_file(core, filename, fd, fd < 0 ? &id : NULL);
    }
    // The duplicate is closed even when the removal raised, before the exception is passed on.
    failed = VKC_CATCH(core);
    if (fd >= 0)
        close(fd);
    if (failed)
        vkc_rethrow(core);
    return rc;
}

void vkc_fclose_written(vkc_core *core, FILE *fp, const char *filename)
{
    vkc_fileid id = {};
    int err = 0, own;

    if (fp == NULL)
        return;
    // Standard output, an empty name and "-" are not files this code wrote, so they are never
    // removed.
    own = fp != stdout && filename != NULL && *filename && strcmp(filename, "-") != 0;
    errno = 0;
    // A failed flush removes an owned file, keeping no partial output under its name, and the
    // write error is raised afterwards.
    if (fflush(fp) != 0) {
        err = errno != 0 ? errno : EIO;
        if (own)
            vkc_fclose_remove(core, fp, filename);
        else
            vkc_fclose_logg(core, fp);
    } else {
        /* A close can still fail (a file system that writes only then):
         * the name goes only while it is the file this stream wrote. */
        if (own)
            vkc_get_fileid(fileno(fp), &id);
        errno = 0;
        if (vkc_fclose_logg(core, fp) != 0) {
            err = errno != 0 ? errno : EIO;
            // After a failed close the name goes only while it still leads to the file this stream
            // wrote.
            if (own && id.known)
                vkc_remove_file(core, filename, -1, &id);
        }
    }
    // Any failure ends in the write message 1057 or 1055 for filename, raised after the stream is
    // closed.
    if (err != 0) {
        errno = err;
        file_raise_fwrite(core, filename);
    }
}

int vkc_get_moddate(vkc_core *core, const char *path, char *buffer)
{
    struct stat st;
    vkc_tm t;
    char *host = vkc_get_char_filename(core, path);
    int rc;

    errno = 0;
    // The file's status is read under its host name; errno is reset first so the message reflects
    // stat alone.
    rc = stat(host, &st);
    vkc_free(core, host);
    if (rc != 0) {
        char code[32];
        const char *text;
        // 1096 with the system text, 1094 without, naming the UTF-8 path; the caller sees 0 with
        // the message recorded.
        int num = file_syserr_msg(1096, 1094, code, sizeof code, &text);
        vkc_set_errmsg(core, num, path, code, text, NULL);
        file_logg_ts(core, "\t\t", "stat of file \"%s\" failed\n", path);
        return 0;
    }
    // The modification time is formatted in local time into the caller's buffer as a PDF date.
    vkc_localtime_from_time_t(st.st_mtime, &t);
    vkc_get_pdf_date(core, &t, buffer);
    file_logg_ts(core, "\t\t", "stat of file \"%s\" succeeded\n", path);
    return 1;
}

/* ======================================================================
 * File-name handling
 * ====================================================================== */

static const vkc_keylist vkc_handling_keytable[] = {
    {"honorlang", VKC_FNH_HONORLANG},
    {"unicode", VKC_FNH_UNICODE},
    {NULL, 0},
};

static const char *fnh_name(vkc_core *core, int handling)
{
    // A keyword handling (honorlang, unicode) gives its keyword; otherwise the name of the
    // encoding or code set behind the code; "" when there is none.
    const char *name = vkc_get_keyword(handling, vkc_handling_keytable);
    if (name == NULL)
        name = vkc_get_user_encoding(core, handling, 0);
    return name ? name : "";
}

void vkc_init_filenamehandling(vkc_core *core)
{
#ifdef __APPLE__
    // On macOS, file names are taken as UTF-8; elsewhere the locale decides, resolved at first
    // use.
    core->filenamehandling = VKC_FNH_UNICODE;
#else
    core->filenamehandling = VKC_FNH_HONORLANG;
#endif
}

void vkc_set_filename_handling(vkc_core *core, const char *value)
{
    // A value that is not a keyword is looked up as an encoding name, with 1047 raised when it is
    // unknown.
    int code = vkc_get_keycode(value, vkc_handling_keytable);
    int codepage = 0;
    int enc;
    const char *encname;

    if (code == VKC_NO_KEYCODE) {
        enc = vkc_get_encoding(core, value, &codepage, 0);
        if (enc == VKC_ENC_INVALID)
            vkc_error(core, 1047, value, NULL, NULL, NULL);
    } else if (code == VKC_FNH_HONORLANG) {
        // honorlang resolves at once to the encoding the locale names.
        enc = vkc_find_lang_encoding(core, &codepage);
    } else {
        enc = VKC_FNH_UNICODE;
    }
    // A host code set is stored as the negated code page, so its handling is -0xFFFFFF or below;
    // encoding slots stay zero or positive.
    core->filenamehandling = codepage > VKC_HOST_CODEPAGE_BASE - 1 ? -codepage : enc;
    if (vkc_logg_is_enabled(core, 2, VKC_LC_FILESEARCH)) {
        vkc_logg(core, "\t\tset filenamehandling: \"%s\"", value);
        encname = fnh_name(core, core->filenamehandling);
        // The resolved name is logged only when it differs from the value given, e.g. honorlang
        // resolved to a locale code set.
        if (strcmp(encname, value) != 0)
            vkc_logg(core, " -> \"%s\" (internal code=%d)", encname, core->filenamehandling);
        vkc_logg(core, "\n");
    }
}

void vkc_finish_filename_handling_initialization(vkc_core *core)
{
    int h = core->filenamehandling;

    vkc_logg_cond(core, 2, VKC_LC_FILESEARCH, "\t\tget filenamehandling internal: \"%s\"\n",
                  fnh_name(core, h));
    // Zero and above is a resolved encoding slot and needs nothing more.
    if (h >= 0)
        return;
#ifdef __APPLE__
    // On macOS an undecided handling becomes unicode without consulting the locale.
    if (h == VKC_FNH_UNDECIDED) {
        core->filenamehandling = VKC_FNH_UNICODE;
        return;
    }
#endif
    // Only undecided and honorlang are resolved through the locale; unicode and host code sets
    // stay as they are.
    if (h == VKC_FNH_UNDECIDED || h == VKC_FNH_HONORLANG)
        vkc_set_filename_handling(core, "honorlang");
}

char *vkc_convert_filename_ext(vkc_core *core, const char *name, int length, const char *paramname,
                               int handling, int codepage, int flags)
{
    char *result;

    // An undecided request is resolved first and then uses the core's handling.
    if (handling == VKC_FNH_UNDECIDED) {
        vkc_finish_filename_handling_initialization(core);
        handling = core->filenamehandling;
    } else if (handling != core->filenamehandling) {
        // Any other handling replaces the core's for later conversions too, so it stays in effect
        // after this call.
        if (vkc_logg_is_enabled(core, 2, VKC_LC_FILESEARCH)) {
            vkc_logg(core, "\t\tfile name handling: \"%s\" (internal code=%d)",
                     fnh_name(core, core->filenamehandling), core->filenamehandling);
            vkc_logg(core, " -> \"%s\" (internal code=%d)\n", fnh_name(core, handling), handling);
            vkc_logg(core, "\n");
        }
        core->filenamehandling = handling;
    }
    if (vkc_logg_is_enabled(core, 2, VKC_LC_FILESEARCH) && name != NULL) {
        if (length > 0)
            vkc_logg(core, "\n\t\tfilename \"%T\" will be converted to %s\n", name, length, "utf8");
        else if (handling == VKC_FNH_UNICODE)
            vkc_logg(core, "\n\t\tfilename \"%s\" assumed  as UTF-8 string\n", name);
        else
            vkc_logg(core, "\n\t\tfilename \"%s\" will be converted from \"%s\" to \"%s\"\n", name,
                     fnh_name(core, handling), "utf8");
    }
    // The conversion is marked as a file-name one; under unicode the input is taken as UTF-8
    // already.
    flags |= VKC_CONV_FILENAME;
    if (handling == VKC_FNH_UNICODE)
        flags |= VKC_CONV_UTF8INPUT;
    result = vkc_convert_name_ext(core, name, length, handling, codepage, flags);
    // A NULL or empty result raises 1100 naming paramname, so callers never get an empty file
    // name.
    if (result == NULL || *result == '\0')
        vkc_error(core, 1100, paramname ? paramname : "", NULL, NULL, NULL);
    // A converted name longer than VKC_FILENAME_MAX raises 1069 naming it.
    if (strlen(result) > VKC_FILENAME_MAX)
        vkc_error(core, 1069, result, NULL, NULL, NULL);
    return result;
}

char *vkc_convert_filename(vkc_core *core, const char *name, int length, const char *paramname,
                           int flags)
{
    // A NULL name raises 1100 rather than being converted.
    if (name == NULL)
        vkc_error(core, 1100, paramname ? paramname : "", NULL, NULL, NULL);
    return vkc_convert_filename_ext(core, name, length, paramname, VKC_FNH_UNDECIDED, 0, flags);
}

char *vkc_convert_filename_param(vkc_core *core, const char *name, int length, int flags)
{
    const char *text = name;
    char *result;
    int convflags;

    // An empty parameter gives an empty temporary string, without converting.
    if (vkc_check_text_length(core, &text, length, 32767) == 0) {
        result = (char *)vkc_calloc_tmp(core, 1, NULL, NULL, "zorv_vkc_convert_filename_param");
        return result;
    }
    // The result is temporary memory without a byte order mark; with a UTF-8 API the input is
    // UTF-8, otherwise the result is asked for in UTF-8.
    convflags = flags | VKC_CONV_TMPMEM | VKC_CONV_NOBOM
                | (core->utf8api ? VKC_CONV_UTF8INPUT : VKC_CONV_UTF8RESULT);
    result = vkc_convert_filename_ext(core, text, length, "filename", VKC_FNH_UNDECIDED, 0,
                                      convflags);
    /* Make the host name once, so that a name the file-name encoding cannot
     * represent is reported now rather than at the first open. */
    if (!(flags & VKC_CONV_NOFNCHECK))
        vkc_free(core, vkc_get_char_filename(core, result));
    return result;
}

static const char *fnh_skip_bom(const char *name)
{
    // Skips a leading UTF-8 byte order mark, leaving any other name unchanged.
    if ((unsigned char)name[0] == 0xEF && (unsigned char)name[1] == 0xBB
        && (unsigned char)name[2] == 0xBF)
        return name + 3;
    return name;
}

char *vkc_get_char_filename(vkc_core *core, const char *name)
{
    int h = core->filenamehandling;
    char *host;

    // A NULL name is taken as "", and any byte order mark is dropped from the copy.
    name = fnh_skip_bom(name ? name : "");
    // Unicode and undecided handling return the UTF-8 name unchanged, without resolving undecided
    // here.
    if (h == VKC_FNH_UNICODE || h == VKC_FNH_UNDECIDED)
        return file_strdup(core, name, "zorv_vkc_get_char_filename");
    vkc_finish_filename_handling_initialization(core);
    h = core->filenamehandling;
    // After resolving, unicode and negative handlings other than host code sets keep the UTF-8
    // name.
    if (h == VKC_FNH_UNICODE || (h < 0 && h > -VKC_HOST_CODEPAGE_BASE))
        return file_strdup(core, name, "zorv_vkc_get_char_filename");
    FLOG(core, 3, "\t\tfilename \"%s\": try to convert to \"%s\"\n", name, fnh_name(core, h));
    // Encoding slots and host code sets are converted; a name they cannot represent gives NULL and
    // the UTF-8 name is used instead.
    host = vkc_convert_host_filename(core, name, h);
    if (host == NULL)
        host = file_strdup(core, name, "zorv_vkc_get_char_filename");
    // The caller frees the result in every case.
    return host;
}

char *vkc_get_native_filename(vkc_core *core, const char *name)
{
    // Same host form as vkc_get_char_filename; the caller frees it.
    return vkc_get_char_filename(core, name);
}

/* ======================================================================
 * Paths
 * ====================================================================== */

static int file_is_sep(int c)
{
    // Both separators count, so names written with backslashes split as well.
    return c == '/' || c == '\\';
}

/* Length of directory + "/" + name, or of the name alone; raises 1068 when
 * it exceeds the path limit. */
static size_t file_join_length(vkc_core *core, const char *directory, const char *name)
{
    size_t nl = strlen(name);
    size_t dl = directory ? strlen(directory) : 0;

    if (dl == 0) {
        // Without a directory only the name is checked against VKC_FILENAME_MAX.
        if (nl > VKC_FILENAME_MAX)
            vkc_error(core, 1068, name, NULL, NULL, NULL);
        return nl;
    }
    // The joined length including the "/" must fit VKC_FILENAME_MAX; the message shows at most
    // 1024 bytes of each part.
    if (dl > VKC_FILENAME_MAX || nl > VKC_FILENAME_MAX || dl + nl + 1 > VKC_FILENAME_MAX)
        vkc_error(core, 1068, vkc_errprintf(core, "%.*s/%.*s", 1024, directory, 1024, name), NULL,
                  NULL, NULL);
    return dl + 1 + nl;
}

static void file_join(char *buffer, const char *directory, const char *name)
{
    size_t dl = directory ? strlen(directory) : 0;
    size_t nl = strlen(name);
    // One "/" is inserted between a non-empty directory and the name; an empty or NULL directory
    // yields the name alone.
    if (dl > 0) {
        memcpy(buffer, directory, dl);
        buffer[dl] = '/';
        memcpy(buffer + dl + 1, name, nl + 1);
    } else {
        memcpy(buffer, name, nl + 1);
    }
}

char *vkc_file_fullname(vkc_core *core, const char *directory, const char *name, char *buffer)
{
    buffer[0] = 0;
    // Raises before writing, so buffer needs VKC_FILENAME_MAX + 1 bytes; the length itself is not
    // used here.
    file_join_length(core, directory, name);
    file_join(buffer, directory, name);
    return buffer;
}

char *vkc_file_fullname_mem(vkc_core *core, const char *directory, const char *name)
{
    size_t n = file_join_length(core, directory, name);
    // 32 bytes beyond the joined name are allocated.
    char *buffer = (char *)vkc_malloc(core, n + 32, "zorv_vkc_file_fullname_mem");
    file_join(buffer, directory, name);
    return buffer;
}

char *vkc_file_concat(vkc_core *core, const char *directory, const char *name, const char *suffix)
{
    size_t n = file_join_length(core, directory, name);
    size_t sl = suffix ? strlen(suffix) : 0;
    char *buffer = (char *)vkc_malloc(core, n + sl + 1, "zorv_vkc_file_concat");
    file_join(buffer, directory, name);
    // The suffix is appended after the join; a NULL or empty suffix leaves the joined name.
    if (sl)
        memcpy(buffer + n, suffix, sl + 1);
    return buffer;
}

char *vkc_file_concat_copy(vkc_core *core, char *buffer, const char *directory, const char *name,
                           const char *suffix)
{
    size_t n = file_join_length(core, directory, name);
    size_t sl = suffix ? strlen(suffix) : 0;
    // The name plus suffix must fit VKC_FILENAME_MAX, so buffer needs that many bytes plus one.
    if (n + sl > VKC_FILENAME_MAX)
        vkc_error(core, 1068, vkc_errprintf(core, "%s%s", name, suffix), NULL, NULL, NULL);
    file_join(buffer, directory, name);
    if (sl)
        memcpy(buffer + n, suffix, sl + 1);
    return buffer;
}

const char *vkc_file_strip_dirs(const char *name)
{
    const char *p, *last = name;
    // Points into name after the last separator: "a/b\c.pdf" gives "c.pdf", a name without
    // separators is returned whole.
    for (p = name; *p; p++)
        if (file_is_sep((unsigned char)*p))
            last = p + 1;
    return last;
}

char *vkc_file_strip_utf8dirs(const char *name, char *buffer)
{
    const char *tail = vkc_file_strip_dirs(name);
    const char *bom = fnh_skip_bom(name);
    size_t k = 0;

    // A byte order mark in front of a name with directories is kept in front of the remaining
    // tail; buffer may be name itself, hence memmove.
    if (bom != name && tail != name) {
        memcpy(buffer, name, 3);
        k = 3;
    }
    memmove(buffer + k, tail, strlen(tail) + 1);
    return buffer;
}

char *vkc_file_strip_name(char *name)
{
    char *p, *last = NULL;
    for (p = name; *p; p++)
        if (file_is_sep((unsigned char)*p))
            last = p;
    // Cuts at the last separator: "dir/sub/f.txt" becomes "dir/sub", a bare name becomes "".
    if (last != NULL)
        *last = 0;
    else
        name[0] = 0;
    return name;
}

char *vkc_file_strip_ext(char *name)
{
    char *dot = strrchr(name, '.');
    // Cuts at the last dot in the string; a string without a dot is left as it is.
    if (dot != NULL)
        *dot = 0;
    return name;
}

char *vkc_get_unix_pathname(char *name)
{
    char *p;
    // Turns backslashes into slashes in place.
    for (p = name; *p; p++)
        if (*p == '\\')
            *p = '/';
    return name;
}

/* ======================================================================
 * Temporary files
 * ====================================================================== */

#define TEMPFILE_ATTEMPTS 100
// Letters of a temporary name before ".TMP", which with the terminator fill the 19-byte name
// buffer.
#define TEMPFILE_LETTERS 14

static void tempfile_name(vkc_core *core, const void *seed, size_t seedlength,
                          const char *directory, char *name)
{
    MD5_CTX ctx;
    unsigned char digest[16];
    uint32_t pid = (uint32_t)getpid();
    int64_t now = (int64_t)time(NULL);
    uint64_t addr = (uint64_t)(uintptr_t)core;
    uint32_t rnd = vkc_rand(core);
    int i;

    // Process id, time, the core's address, a random value, the seed and the directory go through
    // MD5, so names differ between attempts and processes.
    MD5_Init(&ctx);
    MD5_Update(&ctx, &pid, 4);
    MD5_Update(&ctx, &now, 8);
    MD5_Update(&ctx, &addr, 8);
    MD5_Update(&ctx, &rnd, 4);
    if (seed != NULL && seedlength > 0)
        MD5_Update(&ctx, seed, seedlength);
    if (directory != NULL)
        MD5_Update(&ctx, directory, strlen(directory));
    MD5_Final(digest, &ctx);
    // Each of the first 14 digest bytes picks a capital letter by its remainder mod 26; a byte of
    // 27 gives 'B'.
    for (i = 0; i < TEMPFILE_LETTERS; i++)
        name[i] = (char)('A' + digest[i] % 26);
    // Five bytes copy ".TMP" with its terminator.
    memcpy(name + TEMPFILE_LETTERS, ".TMP", 5);
}

static void tempfile_errmsg(vkc_core *core, const char *fullname)
{
    char cut[257];
    // At most 256 bytes of the full name go into the message.
    snprintf(cut, sizeof cut, "%.*s", 256, fullname);
    // Recorded as a write-open failure with the qualifier "PDFTMP ".
    vkc_set_fopen_errmsg(core, 1012, "PDFTMP ", cut);
}

FILE *vkc_tempfile(vkc_core *core, char **fullname, const void *seed, size_t seedlen,
                   const char *dir)
{
    const char *volatile directory = dir;
    volatile size_t seedlength = seedlen;
    char *volatile full = NULL;
    char *volatile host = NULL;
    FILE *volatile result = NULL;
    volatile int failed = 0;
    unsigned attempt;

    *fullname = NULL;
    // Without a directory, TMPDIR from the environment is used.
    if (directory == NULL || *directory == '\0')
        directory = vkc_getenv_filename(core, "TMPDIR");
    // A seed with length 0 is taken as a string and measured.
    if (seed != NULL && seedlength == 0)
        seedlength = strlen((const char *)seed);

    // Up to 100 attempts; the loop ends early on success or on an error other than a name
    // collision.
    for (attempt = 0; attempt < TEMPFILE_ATTEMPTS && result == NULL && !failed; attempt++) {
        VKC_TRY(core)
        {
            char name[TEMPFILE_LETTERS + 5];
            int fd, e;
            FILE *fp;

            tempfile_name(core, seed, seedlength, directory, name);
            full = vkc_file_fullname_mem(core, directory, name);
            FLOG(core, 3, "\tOpening temporary file '%s'\n", full);
            host = vkc_get_char_filename(core, full);
            errno = 0;
            // O_CREAT with O_EXCL fails on an existing name instead of opening it, so the file is
            // new and this process's; mode 0600 keeps it private.
            fd = open(host, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            // EEXIST is only a collision: the next attempt draws a new name.
            if (fd < 0 && errno == EEXIST) {
                FLOG(core, 1, "\tCollision %u with temporary filename '%s', trying again\n",
                     attempt, full);
            } else if (fd < 0) {
                // Any other open error stops the search with the message recorded.
                tempfile_errmsg(core, full);
                FLOG(core, 3, "\tCreation of temporary file failed\n");
                failed = 1;
            } else if ((fp = fdopen(fd, "rb+")) == NULL) {
                e = errno;
                /* The file is ours (created exclusively); do not leave it. */
                (void)vkc_remove_file_native(host, fd, NULL);
                close(fd);
                errno = e;
                FLOG(core, 1, "\tFailed to create FILE pointer from file descriptor\n");
                tempfile_errmsg(core, full);
            } else {
                vkc_logg_openclose(core, fp, 1);
                if (vkc_logg_is_enabled(core, 3, VKC_LC_FILESEARCH))
                    vkc_logg_hexdump(core, "temporary file name", "\t\t", full, strlen(full));
                result = fp;
            }
        }
        // On an exception both names are freed before the exception is passed on.
        if (VKC_CATCH(core)) {
            vkc_free(core, host);
            vkc_free(core, full);
            vkc_rethrow(core);
        }
        vkc_free(core, host);
        host = NULL;
        // The full name is kept only for the attempt that succeeded.
        if (result == NULL) {
            vkc_free(core, full);
            full = NULL;
        }
    }
    if (result != NULL) {
        *fullname = full;
        return result;
    }
    // All attempts collided or the stream could not be made: 1063 is recorded and NULL returned.
    if (!failed) {
        vkc_set_errmsg(core, 1063, NULL, NULL, NULL, NULL);
        FLOG(core, 3, "\tCreation of temporary file failed\n");
    }
    return NULL;
}

/* ======================================================================
 * Small file-system functions
 * ====================================================================== */

int vkc_find_files(vkc_core *core, const char *directory, void *a, void *b,
                   vkc_findfiles_callback callback)
{
    char *host;
    DIR *volatile dir;
    volatile int result = 0;

    vkc_logg_cond(core, 1, VKC_LC_FILESEARCH, "\tFind files in \"%s\"\n", directory);
    host = vkc_get_char_filename(core, directory);
    dir = opendir(host);
    vkc_free(core, host);
    // A directory that cannot be opened gives 0, the same as a callback that never stops the
    // search.
    if (dir == NULL)
        return 0;
    VKC_TRY(core)
    {
        struct dirent *ent;
        // Entries come in readdir order; a non-zero callback result ends the search and is
        // returned.
        while (result == 0 && (ent = readdir(dir)) != NULL) {
            if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0)
                continue;
            // The callback gets the entry's host name as readdir delivers it.
            result = callback(a, b, ent->d_name);
        }
    }
    // The directory is closed when the callback raises, before the exception is passed on.
    if (VKC_CATCH(core)) {
        closedir(dir);
        vkc_rethrow(core);
    }
    closedir(dir);
    return result;
}

size_t vkc_write_file(vkc_core *core, const char *filename, const char *qualifier, const void *data,
                      size_t length, int flags)
{
    vkc_file *volatile file = vkc_fopen(core, filename, qualifier, NULL, 0, flags);
    volatile size_t written = 0;

    // A failed open returns 0 with its message recorded, without raising.
    if (file == NULL)
        return 0;
    VKC_TRY(core)
    {
        written = vkc_fwrite(data, 1, length, file);
    }
    if (VKC_CATCH(core)) {
        // A write error is raised after the object is discarded, so the open stream does not leak.
        vkc_fclose_discard(file);
        vkc_rethrow(core);
    }
    // vkc_fclose raises when the buffered data cannot be written at the close.
    vkc_fclose(file);
    return written;
}

int64_t vkc_get_filesize(vkc_core *core, const char *filename, const char *qualifier)
{
    vkc_wfx *wfx = vkc_find_wfx(core, filename);
    vkc_file *file;
    int64_t size;

    // A virtual file's size is answered from memory, without any disk access.
    if (wfx != NULL)
        return (int64_t)wfx->size;
    file = vkc_fopen(core, filename, qualifier, NULL, 0, VKC_FILE_BINARY);
    if (file == NULL) {
        // A failed open is issued as a warning and gives size 0.
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        return 0;
    }
    size = vkc_file_size(file);
    vkc_fclose(file);
    // A size that cannot be measured (-1) also gives 0.
    return size < 0 ? 0 : size;
}

int vkc_path_stat(vkc_core *core, const char *filename)
{
    struct stat st;
    char *host = vkc_get_char_filename(core, filename);
    int rc, e;

    errno = 0;
    rc = stat(host, &st);
    e = errno;
    vkc_free(core, host);
    // 1 when the path does not exist, 0 for any other stat error, 2 for a regular file, 3 for a
    // directory, 4 for anything else.
    if (rc != 0)
        return e == ENOENT ? 1 : 0;
    if (S_ISDIR(st.st_mode))
        return 3;
    if (S_ISREG(st.st_mode))
        return 2;
    return 4;
}

int vkc_mkdir(vkc_core *core, const char *path)
{
    char *host = vkc_get_char_filename(core, path);
    int rc, e;

    errno = 0;
    // Mode 0777 is reduced by the process umask.
    rc = mkdir(host, 0777);
    e = errno;
    vkc_free(core, host);
    if (rc != 0) {
        char code[32];
        snprintf(code, sizeof code, "%d", e);
        // 1067 records the call, the path, errno and its text; the caller gets 0.
        vkc_set_errmsg(core, 1067, "mkdir", path, code, strerror(e));
        return 0;
    }
    return 1;
}

/* ======================================================================
 * Virtual files
 * ====================================================================== */

static const vkc_optdef vkc_create_wfx_options[] = {
    {"deletedata", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"isebcdic", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"ident", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {"copy", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

// Codes of the info keywords in vkc_wfx_info_keylist, as switched on in vkc__info_wfx.
#define WFX_INFO_FILECOUNT 0
#define WFX_INFO_EXISTS 1
#define WFX_INFO_SIZE 2
#define WFX_INFO_DELDATA 3
#define WFX_INFO_ISCOPY 4
#define WFX_INFO_LOCKCOUNT 5

// Matched case-insensitively by vkc__info_wfx.
static const vkc_keylist vkc_wfx_info_keylist[] = {
    {"filecount", WFX_INFO_FILECOUNT},
    {"exists", WFX_INFO_EXISTS},
    {"size", WFX_INFO_SIZE},
    {"deldata", WFX_INFO_DELDATA},
    {"iscopy", WFX_INFO_ISCOPY},
    {"lockcount", WFX_INFO_LOCKCOUNT},
    {NULL, 0},
};

static vkc_wfx *wfx_lookup(vkc_core *core, const char *name)
{
    vkc_wfx *w;
    if (name == NULL)
        return NULL;
    // Linear search with an exact, case-sensitive name match; the first match wins.
    for (w = core->wfx; w != NULL; w = w->next)
        if (strcmp(w->name, name) == 0)
            return w;
    return NULL;
}

static void wfx_logg_found(vkc_core *core, const vkc_wfx *w)
{
    // Logged at level 1 under filesearch, with the name and size.
    FLOG(core, 1, "\n\tVirtual file \"%s\" found, size=%lld\n", w->name, (long long)w->size);
}

vkc_wfx *vkc_find_wfx(vkc_core *core, const char *name)
{
    vkc_wfx *w = wfx_lookup(core, name);
    if (w != NULL)
        wfx_logg_found(core, w);
    return w;
}

static int wfx_option_bool(vkc_resopt *list, const char *name, int dflt)
{
    int value = 0;
    // An option absent from the list gives dflt; any non-zero value counts as true.
    if (vkc_get_optvalues(name, list, &value, NULL) > 0)
        return value != 0;
    return dflt;
}

void vkc__create_wfx(vkc_core *core, const char *name, const void *data, size_t size,
                     const char *options)
{
    vkc_resopt *list;
    vkc_wfx *volatile w = NULL;
    vkc_wfx *last;
    char *volatile ident = NULL;
    int copy, deletedata, isebcdic;
    char identbuf[1025];

    // NULL data raises 1260 before any option is parsed.
    if (data == NULL)
        vkc_error(core, 1260, "data = NULL", NULL, NULL, NULL);
    // A copy is the default for every binding except C++ when a binding is set; the copy option
    // overrides it.
    copy = core->binding != NULL && strcmp(core->binding, "C++") != 0;
    identbuf[0] = 0;
    list = vkc_parse_optionlist(core, options, vkc_create_wfx_options, 1);
    deletedata = wfx_option_bool(list, "deletedata", 0);
    isebcdic = wfx_option_bool(list, "isebcdic", 0);
    copy = wfx_option_bool(list, "copy", copy);
    // ident is copied into the local buffer while the option list is still alive; an absent option
    // leaves it empty.
    vkc_get_optvalues("ident", list, identbuf, NULL);
    vkc_cleanup_optionlist(core, list);

    // One pass checks for a duplicate name, which raises 1060, and leaves last at the tail of the
    // list, or NULL for an empty list.
    for (last = core->wfx; last != NULL; last = last->next) {
        if (strcmp(last->name, name) == 0) {
            wfx_logg_found(core, last);
            vkc_error(core, 1060, name, NULL, NULL, NULL);
        }
        if (last->next == NULL)
            break;
    }
    VKC_TRY(core)
    {
        w = (vkc_wfx *)vkc_calloc(core, sizeof(vkc_wfx), "zorv_vkc__create_wfx");
        w->name = file_strdup(core, name, "zorv_vkc__create_wfx");
        if (identbuf[0])
            ident = file_strdup(core, identbuf, "zorv_vkc__create_wfx");
        if (copy) {
            // A size of SIZE_MAX raises 1000, since the terminator of the copy would overflow.
            if (size == SIZE_MAX)
                vkc_error(core, 1000, "zorv_vkc__create_wfx", "", NULL, NULL);
            // The copy gets a terminating NUL, so text content can be read as a string.
            w->data = (unsigned char *)vkc_malloc(core, size + 1, "zorv_vkc__create_wfx");
            memcpy(w->data, data, size);
            w->data[size] = 0;
            w->iscopy = 1;
        } else {
            // Without a copy the caller's block is used in place and must stay valid while the
            // virtual file exists.
            w->data = (unsigned char *)data;
        }
    }
    // On an exception everything allocated so far is freed and the list is left unchanged.
    if (VKC_CATCH(core)) {
        if (w != NULL) {
            vkc_free(core, w->name);
            if (w->iscopy)
                vkc_free(core, w->data);
            vkc_free(core, w);
        }
        vkc_free(core, ident);
        vkc_rethrow(core);
    }
    // The remaining fields are set after the last step that can raise; the new virtual file is
    // then appended at the tail.
    w->size = size;
    w->ident = ident;
    w->deletedata = deletedata;
    w->isebcdic = isebcdic;
    if (last == NULL)
        core->wfx = w;
    else
        last->next = w;
    FLOG(core, 1, "\n\tVirtual file \"%s\" created, size=%lld\n", w->name, (long long)size);
}

static void wfx_free(vkc_core *core, vkc_wfx *w)
{
    // The data is freed for a copy, or when deletedata handed the caller's block over.
    if (w->iscopy || w->deletedata)
        vkc_free(core, w->data);
    vkc_free(core, w->name);
    vkc_free(core, w->ident);
    vkc_free(core, w);
}

int vkc__delete_wfx(vkc_core *core, const char *name)
{
    vkc_wfx **pp;

    for (pp = &core->wfx; *pp != NULL; pp = &(*pp)->next) {
        vkc_wfx *w = *pp;
        if (strcmp(w->name, name) != 0)
            continue;
        wfx_logg_found(core, w);
        // A locked virtual file, still open for reading, is not deleted and gives -1.
        if (w->lockcount > 0)
            return -1;
        *pp = w->next;
        FLOG(core, 1, "\tVirtual file \"%s\" deleted\n", name);
        wfx_free(core, w);
        return 1;
    }
    // A name that is not present also gives 1.
    return 1;
}

double vkc__info_wfx(vkc_core *core, const char *name, const char *keyword)
{
    int code;
    vkc_wfx *w;

    if (keyword == NULL || *keyword == '\0')
        vkc_error(core, 1100, "keyword", NULL, NULL, NULL);
    code = vkc_get_keycode_ci(keyword, vkc_wfx_info_keylist);
    if (code == VKC_NO_KEYCODE)
        vkc_error(core, 1110, "keyword", keyword, NULL, NULL);
    // filecount counts the list and needs no name.
    if (code == WFX_INFO_FILECOUNT) {
        int n = 0;
        for (w = core->wfx; w != NULL; w = w->next)
            n++;
        return n;
    }
    if (name == NULL || *name == '\0')
        vkc_error(core, 1100, "filename", NULL, NULL, NULL);
    w = vkc_find_wfx(core, name);
    // For a missing file, exists gives 0 and every other keyword -1.
    if (w == NULL)
        return code == WFX_INFO_EXISTS ? 0 : -1;
    switch (code) {
    case WFX_INFO_EXISTS:
        return 1;
    case WFX_INFO_SIZE:
        return (double)w->size;
    case WFX_INFO_DELDATA:
        return w->deletedata;
    case WFX_INFO_ISCOPY:
        return w->iscopy;
    default:
        // The only keyword left is lockcount.
        return w->lockcount;
    }
}

void vkc_lock_wfx(vkc_core *core, const char *name)
{
    vkc_wfx *w = vkc_find_wfx(core, name);
    // A missing virtual file is only logged; nothing raises.
    if (w == NULL) {
        FLOG(core, 1, "\tWFX file \"%s\" not found, lock failed\n", name ? name : "");
        return;
    }
    w->lockcount++;
    FLOG(core, 1, "\tVirtual file \"%s\" locked, lockcount is now %d\n", name, w->lockcount);
}

void vkc_unlock_wfx(vkc_core *core, const char *name)
{
    vkc_wfx *w = vkc_find_wfx(core, name);
    if (w == NULL) {
        FLOG(core, 1, "\tWFX file \"%s\" not found, unlock failed\n", name ? name : "");
        return;
    }
    // An unlock at zero only logs, so the count never goes negative.
    if (w->lockcount > 0) {
        w->lockcount--;
        FLOG(core, 1, "\tVirtual file \"%s\" unlocked, lockcount is now %d\n", name, w->lockcount);
    } else {
        FLOG(core, 1, "\tVirtual file \"%s\" unlocked, lockcount was already 0!\n", name);
    }
}

const void *vkc_get_wfx_data(vkc_core *core, const char *name)
{
    vkc_wfx *w = vkc_find_wfx(core, name);
    // NULL when there is no virtual file of that name.
    return w ? w->data : NULL;
}

const char *vkc_get_wfx_ident(vkc_core *core, const char *name)
{
    vkc_wfx *w = vkc_find_wfx(core, name);
    return w ? w->ident : NULL;
}

const char *vkc_find_wfx_ident(vkc_core *core, const char *ident)
{
    vkc_wfx *w;
    if (ident == NULL)
        return NULL;
    // The first virtual file with a matching identifier wins; its name is returned.
    for (w = core->wfx; w != NULL; w = w->next)
        if (w->ident != NULL && strcmp(w->ident, ident) == 0) {
            FLOG(core, 1, "\n\tVirtual file \"%s\" found by identifier '%s'\n", w->name, ident);
            return w->name;
        }
    return NULL;
}

void vkc_delete_filesystem(vkc_core *core)
{
    // Every virtual file is freed, locked ones included, with data freed as wfx_free decides.
    while (core->wfx != NULL) {
        vkc_wfx *w = core->wfx;
        core->wfx = w->next;
        wfx_free(core, w);
    }
}

void vkc_clone_filesystem(vkc_core *core, vkc_core *othercore)
{
    vkc_wfx *o, **tail = &core->wfx;

    // New entries go after those already in this core.
    while (*tail != NULL)
        tail = &(*tail)->next;
    for (o = othercore->wfx; o != NULL; o = o->next) {
        vkc_wfx *w = (vkc_wfx *)vkc_calloc(core, sizeof(vkc_wfx), "zorv_vkc_clone_filesystem");
        *tail = w; /* linked at once: an exception below leaves no orphan */
        tail = &w->next;
        w->name = file_strdup(core, o->name, "zorv_vkc_clone_filesystem");
        // The data pointer is shared with the other core and is never freed through this one,
        // since deletedata and iscopy are 0.
        w->data = o->data;
        w->size = o->size;
        w->isebcdic = o->isebcdic;
        /* The data stays the other core's: never freed through this one. */
        w->deletedata = 0;
        w->iscopy = 0;
    }
}

/* ---- cache manager ---- */

struct vkc_wfx_cachemgr_s {
    // Scope name used only in log lines; "" when none was given.
    char *scope;
    // Copies of the virtual-file names to delete at release, each owned by the manager.
    char **names;
    // Number of names stored.
    int count;
    // Allocated slots in names, doubling from 8.
    int capacity;
};

vkc_wfx_cachemgr *vkc_wfx_cachemgr_new(vkc_core *core, const char *scope)
{
    vkc_wfx_cachemgr *volatile mgr =
        (vkc_wfx_cachemgr *)vkc_calloc(core, sizeof(vkc_wfx_cachemgr), "zorv_vkc_wfx_cachemgr_new");
    VKC_TRY(core)
    {
        // The manager is freed if copying the scope raises, so no half-built object leaks.
        mgr->scope = file_strdup(core, scope ? scope : "", "zorv_vkc_wfx_cachemgr_new");
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, mgr);
        vkc_rethrow(core);
    }
    return mgr;
}

void vkc_wfx_cachemgr_add(vkc_core *core, vkc_wfx_cachemgr *mgr, const char *name)
{
    int i;
    // A name already held is only logged, so each name is stored once.
    for (i = 0; i < mgr->count; i++)
        if (strcmp(mgr->names[i], name) == 0) {
            vkc_logg_cond(core, 1, VKC_LC_RESOURCE,
                          "\tWFX file '%s' already present in cache manager for scope '%s'\n", name,
                          mgr->scope);
            return;
        }
    if (mgr->count == mgr->capacity) {
        // Doubles the slots, starting at 8.
        int n = mgr->capacity ? mgr->capacity * 2 : 8;
        mgr->names = (char **)vkc_realloc(core, mgr->names, (size_t)n * sizeof(char *),
                                          "zorv_vkc_wfx_cachemgr_add");
        mgr->capacity = n;
    }
    mgr->names[mgr->count] = file_strdup(core, name, "zorv_vkc_wfx_cachemgr_add");
    mgr->count++;
    vkc_logg_cond(core, 1, VKC_LC_RESOURCE, "\tKeeping WFX file '%s' for scope '%s'\n", name,
                  mgr->scope);
}

void vkc_wfx_cachemgr_release(vkc_core *core, vkc_wfx_cachemgr *mgr)
{
    int i;
    vkc_logg_cond(core, 1, VKC_LC_RESOURCE, "\tCleaning up WFX files for scope '%s'\n", mgr->scope);
    for (i = 0; i < mgr->count; i++) {
        vkc_logg_cond(core, 1, VKC_LC_RESOURCE, "\tRemoving WFX file '%s'\n", mgr->names[i]);
        // Each named virtual file is deleted through vkc__delete_wfx and the name copy freed; the
        // manager is empty afterwards and can be reused.
        vkc__delete_wfx(core, mgr->names[i]);
        vkc_free(core, mgr->names[i]);
    }
    mgr->count = 0;
}

void vkc_wfx_cachemgr_delete(vkc_core *core, vkc_wfx_cachemgr *mgr)
{
    if (mgr == NULL)
        return;
    // Deleting a manager first releases its virtual files; a NULL manager is accepted.
    vkc_wfx_cachemgr_release(core, mgr);
    vkc_free(core, mgr->names);
    vkc_free(core, mgr->scope);
    vkc_free(core, mgr);
}
