/* Resource configuration of a core (categories of named entries, the UPR
 * resource file, default directories) and the file search that opens files
 * by name through virtual files, the disk and the SearchPath directories.
 * Owns vkc_reslist.  Calls vkx_file and the name conversion of the text
 * units (vkx_resource.cpp). */
#ifndef VKX_RESOURCE_H
#define VKX_RESOURCE_H

#include "vkx_core.h"
#include "vkx_file.h"

typedef enum {
    VKC_RES_SEARCHPATH = 0,
    VKC_RES_ENCODING = 1,
    VKC_RES_FONTAFM = 2,
    VKC_RES_FONTPFM = 3,
    VKC_RES_FONTOUTLINE = 4,
    VKC_RES_FONTNAMEALIAS = 5,
    VKC_RES_HOSTFONT = 6,
    VKC_RES_ICCPROFILE = 7,
    VKC_RES_CMAP = 8,
    VKC_RES_CODELIST = 9,
    VKC_RES_GLYPHLIST = 10,
    VKC_RES_GLYPHMAPPING = 11,
    VKC_RES_COUNT = 12
} vkc_rescategory;

/* One entry: name and value (value possibly empty). */
typedef struct vkc_resentry_s {
    char *name;
    char *value;
} vkc_resentry;

/* Adds or replaces an entry; empty text and value clear the category.
 * flags 0x2000: the text is UTF-8. */
void vkc_add_resource(vkc_core *core, int category, const char *text, const char *value);
void vkc_add_resource_ext(vkc_core *core, int category, const char *text, const char *value,
                          int handling, int codepage, int flags);
/* The entry's value (possibly empty) or NULL. */
const char *vkc_find_resource(vkc_core *core, int category, const char *name);
vkc_resentry *vkc_find_resource_ext(vkc_core *core, int category, const char *name,
                                    const char *value, int log);
const char *vkc_find_resource_name(vkc_core *core, int category, const char *value);
/* n-th entry from 1 as "name = value" or "name"; "" when there is none.  The
 * text stays valid until the next call. */
const char *vkc_find_resource_nr(vkc_core *core, int category, int n);
int vkc_get_rescategory(const char *name);
const char *vkc_get_rescategory_name(int category);

/* Opens a file by name for reading: virtual file, disk, then SearchPath
 * directories (newest first).  fullname (optional) needs VKC_FILENAME_MAX + 1
 * bytes and receives the name found.  NULL with a recorded message. */
vkc_file *vkc_fsearch_fopen(vkc_core *core, const char *filename, char *fullname,
                            const char *qualifier, int flags);

/* Reads the resource file once after it was named (or the default one found
 * on the search path). */
void vkc_read_resourcefile(vkc_core *core, const char *name);
/* Names the resource file (NULL: none); it is read when next needed. */
void vkc_set_resourcefile(vkc_core *core, const char *name);
/* The named resource file, NULL when none. */
const char *vkc_get_resourcefile(vkc_core *core);
/* Frees all resource categories and the file name. */
void vkc_delete_reslist(vkc_core *core);
/* Calls callback for the files of every SearchPath directory, newest first. */
void vkc_find_searchpath_files(vkc_core *core, void *a, void *b, vkc_findfiles_callback callback);
/* Full name (temporary memory) under which directory/name is found. */
char *vkc_detect_filename(vkc_core *core, const char *directory, const char *name,
                          const char *qualifier, vkc_file **file);
void vkc_write_resources(vkc_core *core, const char *filename);
void vkc_clone_resources(vkc_core *core, vkc_core *othercore);

#endif
