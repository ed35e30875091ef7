/* File objects over disk streams (with a block cache for input files),
 * read-only mappings and memory blocks; file names, paths and temporary
 * files; virtual files (named memory blocks of the host).  Owns vkc_file and
 * the core's list of vkc_wfx records.  Calls the core spine, logging, the
 * printf engine, option lists and the name conversion of the text units
 * (vkx_file.cpp). */
#ifndef VKX_FILE_H
#define VKX_FILE_H

#include <stdio.h>
#include "vkx_core.h"

typedef struct vkc_file_s vkc_file;
typedef struct vkc_fcache_s vkc_fcache;

/* ---- open flags (last argument of vkc_fopen and vkc_fsearch_fopen) ---- */
#define VKC_FILE_READ 0
#define VKC_FILE_WRITE 1
#define VKC_FILE_APPEND 2
#define VKC_FILE_UPDATE 3
#define VKC_FILE_MODEMASK 3
#define VKC_FILE_BINARY 0x10 /* read mode: stdio mode "rb" instead of "r" */
#define VKC_FILE_MAP 0x20    /* read mode: map a regular disk file */
#define VKC_FILE_CACHED 0x40 /* read mode: read a regular disk file through a block cache */

/* ---- bits of vkc_file.flags ---- */
#define VKC_FILE_ISMAPPED 0x04 /* data is a memory mapping */
#define VKC_FILE_OWNDATA 0x08  /* the object frees data */
#define VKC_FILE_OWNFP 0x10    /* the object closes fp */
#define VKC_FILE_WFXLOCK 0x40  /* the object holds a lock on the virtual file */

/* One file object.  A memory file (no fp, not mapped) keeps
 * data <= pos <= end <= limit. */
struct vkc_file_s {
    vkc_core *core;
    char *filename;
    FILE *fp;
    unsigned char flags;
    unsigned char *data;
    unsigned char *end;
    unsigned char *pos;
    unsigned char *limit;
    uint64_t step;
    int isutf8;
    vkc_fcache *cache; /* read cache of a VKC_FILE_CACHED disk file, or NULL */
};

/* ---- opening and closing ---- */
/* Memory file when data is given or size is not 0, else a disk file.  On
 * failure returns NULL with the message recorded (soft error). */
vkc_file *vkc_fopen(vkc_core *core, const char *filename, const char *qualifier, const void *data,
                    size_t size, int flags);
/* Wraps an open stream; the object never closes it. */
vkc_file *vkc_fopen_fp(vkc_core *core, const char *filename, FILE *fp, int flags);
/* Closes and frees the object.  A stream it owns in a writing mode is
 * flushed first: when what it still held cannot be written, or the close
 * fails, 1057 (1055 without a system text) naming the file is raised after
 * the object is freed. */
void vkc_fclose(vkc_file *file);
/* The same for a close on a path that already handles an error: nothing is
 * raised, so that the first error stays the one reported. */
void vkc_fclose_discard(vkc_file *file);
vkc_file *vkc_alloc_aux_diskfile(vkc_core *core);
void vkc_set_aux_diskfile(vkc_file *file, FILE *fp, int flags);
/* Opens a disk stream by UTF-8 name with a stdio mode, logging under class
 * filesearch; directories and other special files are refused. */
FILE *vkc_fopen_logg(vkc_core *core, const char *filename, const char *mode);
int vkc_fclose_logg(vkc_core *core, FILE *fp);
/* The "opened"/"closed" log line of a stream; keeps errno. */
void vkc_logg_openclose(vkc_core *core, FILE *fp, int opened);

/* ---- reading and writing ---- */
size_t vkc_fread(void *buffer, size_t size, size_t count, vkc_file *file);
/* Raises on a failed disk write and on a read-mode object. */
size_t vkc_fwrite(const void *buffer, size_t size, size_t count, vkc_file *file);
size_t vkc_fwrite_direct(vkc_file *file, const void *buffer, size_t length);
/* Hands what the stream of a disk file still holds to the system; a
 * failure raises 1057 (1055) naming the file.  Nothing for memory files. */
void vkc_fflush(vkc_file *file);
/* The same for a stream written under filename. */
void vkc_fflush_checked(vkc_core *core, FILE *fp, const char *filename);
int vkc_fseek(vkc_file *file, int64_t offset, int whence);
int64_t vkc_ftell(vkc_file *file);
int vkc_fgetc(vkc_file *file);
int vkc_feof(vkc_file *file);
int vkc_ferror(vkc_file *file);
int64_t vkc_file_size(vkc_file *file);
int vkc_file_isvirtual(vkc_file *file);
int vkc_file_isutf8(vkc_file *file);
const char *vkc_file_name(vkc_file *file);
vkc_core *vkc_file_getpdc(vkc_file *file);
FILE *vkc_get_fileptr(vkc_file *file);
/* Whole content: in place (the object keeps it) or as a zero-terminated
 * copy that the caller frees with vkc_free. */
const unsigned char *vkc_freadall(vkc_file *file, size_t *length);
unsigned char *vkc_freadall_copy(vkc_file *file, size_t *length);
unsigned char *vkc_read_file(vkc_core *core, FILE *fp, size_t *length, int allocate);
void vkc_freset(vkc_file *file, size_t size);

/* Raw stream functions with 64-bit offsets; read/write return bytes moved. */
int vkc__fseek(FILE *fp, int64_t offset, int whence);
int64_t vkc__ftell(FILE *fp);
size_t vkc__fread(void *buffer, size_t size, size_t count, FILE *fp);
size_t vkc__fwrite(const void *buffer, size_t size, size_t count, FILE *fp);

/* ---- text files ---- */
char *vkc_fgetline(char *buffer, int size, vkc_file *file);
/* Flags of vkc_read_textfile. */
#define VKC_TEXT_SUBST_BACKSLASH 1
#define VKC_TEXT_KEEP_NEWLINE 2
#define VKC_TEXT_HASH_COMMENT 4
/* Returns the number of lines; *lines (NULL-terminated) points into one
 * block, lines[0] being the block.  Free with vkc_cleanup_stringlist. */
int vkc_read_textfile(vkc_core *core, vkc_file *file, int flags, char ***lines);

/* ---- error messages ---- */
int vkc_get_fopen_errnum(vkc_core *core, int n);
void vkc_set_fopen_errmsg(vkc_core *core, int n, const char *qualifier, const char *filename);
void vkc_set_fwrite_errmsg(vkc_core *core, const char *filename);
void vkc_set_fseek_errmsg(vkc_core *core, const char *filename);
int vkc_check_fopen_errmsg(vkc_core *core, int ok);

/* ---- other file functions ---- */
/* Global option mmiolimit (MiB) of a parsed option list, when given. */
typedef struct vkc_resopt_s vkc_resopt;
void vkc_set_mmio_opts(vkc_core *core, vkc_resopt *options);
/* What a descriptor is open on: device and inode of a regular file (known 1),
 * nothing for a device, FIFO or socket (known 0). */
typedef struct vkc_fileid_s {
    uint64_t dev;
    uint64_t ino;
    int known;
} vkc_fileid;
void vkc_get_fileid(int fd, vkc_fileid *id);
/* The one way the library removes a file by name.  Only a regular file goes,
 * never a directory, device, FIFO, socket or symbolic link.  fd >= 0 is the
 * caller's open descriptor on a file it created or emptied under that name:
 * a regular file behind it is emptied first, so that nothing written stays
 * under any name leading to it (a link's target, another hard link), and the
 * name goes only while it still is that file.  Without fd, id (when given)
 * is the file the name must still be.  1 when the name was removed. */
int vkc_remove_file_native(const char *path, int fd, const vkc_fileid *id);
/* The same for a UTF-8 name, with the filesearch log lines; a failed
 * removal is only logged. */
void vkc_remove_file(vkc_core *core, const char *filename, int fd, const vkc_fileid *id);
/* Closes a stream that the caller opened, creating or emptying the file,
 * under filename (UTF-8) and removes what it wrote by the rule above: for a
 * job that failed after opening its output.  The result of the close. */
int vkc_fclose_remove(vkc_core *core, FILE *fp, const char *filename);
/* Ends a stream that a job wrote: flushes what stdio still holds (the last
 * block of an output is written only here) and closes it.  When that fails
 * the file goes by the rule above (not standard output, nor a stream
 * without a name or named "-") and 1057 (1055 without a system text)
 * naming filename is raised. */
void vkc_fclose_written(vkc_core *core, FILE *fp, const char *filename);
/* buffer receives a PDF date string; VKC_PDFDATE_SIZE (51) bytes. */
int vkc_get_moddate(vkc_core *core, const char *path, char *buffer);

/* ---- file-name handling ---- */
#define VKC_FNH_UNICODE (-3)
#define VKC_FNH_UNDECIDED (-7)
#define VKC_FNH_HONORLANG (-8)
#define VKC_FILENAME_MAX 1024 /* bytes of a path; buffers need one more */

/* Sets the platform's default handling (honorlang; Unicode on macOS). */
void vkc_init_filenamehandling(vkc_core *core);
/* Sets the handling from an option value: a keyword or an encoding name (1047
 * when unknown). */
void vkc_set_filename_handling(vkc_core *core, const char *value);
/* Decides a handling still undecided or honorlang from the host's language. */
void vkc_finish_filename_handling_initialization(vkc_core *core);
/* Converts a file name given by the caller (length 0: a C string) to the
 * library's UTF-8 form under handling (VKC_FNH_UNDECIDED: the context's). */
char *vkc_convert_filename_ext(vkc_core *core, const char *name, int length, const char *paramname,
                               int handling, int codepage, int flags);
/* The same under the context's handling; 1100 naming paramname when name is NULL. */
char *vkc_convert_filename(vkc_core *core, const char *name, int length, const char *paramname,
                           int flags);
/* A file-name parameter of an API call in temporary memory ("" when empty),
 * checked once against the host encoding unless flags has VKC_CONV_NOFNCHECK. */
char *vkc_convert_filename_param(vkc_core *core, const char *name, int length, int flags);
/* Host form of a UTF-8 name, in new memory that the caller frees. */
char *vkc_get_char_filename(vkc_core *core, const char *name);
char *vkc_get_native_filename(vkc_core *core, const char *name);

/* ---- paths ---- */
/* buffer: at least VKC_FILENAME_MAX + 1 bytes; raises 1068 when too long. */
char *vkc_file_fullname(vkc_core *core, const char *directory, const char *name, char *buffer);
char *vkc_file_fullname_mem(vkc_core *core, const char *directory, const char *name);
char *vkc_file_concat(vkc_core *core, const char *directory, const char *name, const char *suffix);
char *vkc_file_concat_copy(vkc_core *core, char *buffer, const char *directory, const char *name,
                           const char *suffix);
const char *vkc_file_strip_dirs(const char *name);
char *vkc_file_strip_utf8dirs(const char *name, char *buffer);
char *vkc_file_strip_name(char *name);
char *vkc_file_strip_ext(char *name);
char *vkc_get_unix_pathname(char *name);

/* ---- temporary files and small file-system functions ---- */
/* New file created exclusively with mode 0600, opened "rb+"; *fullname gets
 * its name (caller frees).  NULL with a recorded message on failure. */
FILE *vkc_tempfile(vkc_core *core, char **fullname, const void *seed, size_t seedlength,
                   const char *directory);
typedef int (*vkc_findfiles_callback)(void *a, void *b, const char *name);
int vkc_find_files(vkc_core *core, const char *directory, void *a, void *b,
                   vkc_findfiles_callback callback);
size_t vkc_write_file(vkc_core *core, const char *filename, const char *qualifier, const void *data,
                      size_t length, int flags);
int64_t vkc_get_filesize(vkc_core *core, const char *filename, const char *qualifier);
int vkc_path_stat(vkc_core *core, const char *filename);
int vkc_mkdir(vkc_core *core, const char *path);

/* ---- virtual files ---- */
struct vkc_wfx_s {
    char *name;
    unsigned char *data;
    uint64_t size;
    char *ident;
    int deletedata;
    int isebcdic;
    int iscopy;
    int lockcount;
    struct vkc_wfx_s *next;
};

/* options: the virtual-file option list (deletedata, isebcdic, ident, copy). */
void vkc__create_wfx(vkc_core *core, const char *name, const void *data, size_t size,
                     const char *options);
int vkc__delete_wfx(vkc_core *core, const char *name);
double vkc__info_wfx(vkc_core *core, const char *name, const char *keyword);
void vkc_lock_wfx(vkc_core *core, const char *name);
void vkc_unlock_wfx(vkc_core *core, const char *name);
vkc_wfx *vkc_find_wfx(vkc_core *core, const char *name);
const void *vkc_get_wfx_data(vkc_core *core, const char *name);
const char *vkc_get_wfx_ident(vkc_core *core, const char *name);
const char *vkc_find_wfx_ident(vkc_core *core, const char *ident);
void vkc_delete_filesystem(vkc_core *core);
void vkc_clone_filesystem(vkc_core *core, vkc_core *othercore);

/* Cache manager: virtual-file names of one scope, deleted together. */
typedef struct vkc_wfx_cachemgr_s vkc_wfx_cachemgr;
vkc_wfx_cachemgr *vkc_wfx_cachemgr_new(vkc_core *core, const char *scope);
void vkc_wfx_cachemgr_add(vkc_core *core, vkc_wfx_cachemgr *mgr, const char *name);
void vkc_wfx_cachemgr_release(vkc_core *core, vkc_wfx_cachemgr *mgr);
void vkc_wfx_cachemgr_delete(vkc_core *core, vkc_wfx_cachemgr *mgr);

#endif
