/* Core context, numbered errors and exceptions, memory and temporary memory,
 * API entry and exit: the spine every other unit of the library stands on.
 * Implemented in vkx_core.cpp; the interrupt records embedded in the context
 * are implemented in vkx_intr.cpp. */
#ifndef VKX_CORE_H
#define VKX_CORE_H

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

typedef struct vkc_core_s vkc_core;
typedef struct vkc_core_priv vkc_core_priv;

/* Forward declarations of the records anchored in the context. */
typedef struct vkc_reslist_s vkc_reslist;
typedef struct vkc_wfx_s vkc_wfx;
typedef struct vkc_logg_s vkc_logg_s;
typedef struct vkc_encodingstack_s vkc_encodingstack;
typedef struct vkc_pglyphtab_s vkc_pglyphtab;
typedef struct vkc_mp_s vkc_mp;
typedef struct vkc_bsrb_s vkc_bsrb;

#define VKC_NO_KEYCODE (-1234567890)

/* ---- interrupt and time-limit records (vkx_intr.cpp) ---- */
typedef struct vkc_intr_s vkc_intr;
typedef int (*vkc_intr_callback)(void *arg);
typedef void (*vkc_intr_handler)(vkc_core *core, vkc_intr *rec, int reason);

struct vkc_intr_s {
    vkc_intr_callback callback;
    vkc_intr_handler handler;
    void *userdata;
    int document;
    int page;
    int counter;
};

typedef struct vkc_timespec_s {
    int64_t sec;
    int64_t nsec;
} vkc_timespec;

typedef struct vkc_intr_tl_s {
    vkc_core *core;
    vkc_timespec accumulated;
    vkc_timespec limit;
    vkc_timespec lastentry;
} vkc_intr_tl;

/* ---- allocator and handler callbacks ---- */
typedef void (*vkc_errorhandler)(void *opaque, const char *message);
typedef void *(*vkc_alloc_fn)(void *opaque, size_t size, const char *caller);
typedef void *(*vkc_realloc_fn)(void *opaque, void *block, size_t size, const char *caller);
typedef void (*vkc_free_fn)(void *opaque, void *block);
typedef void (*vkc_destructor)(void *arg, void *block);
typedef int (*vkc_handlecheck_fn)(void *opaque, int value, int handletype);

/* Public part of the core context: every component may read and set these. */
struct vkc_core_s {
    vkc_core_priv *priv;
    vkc_reslist *reslist;
    vkc_wfx *wfx;
    vkc_logg_s *logg;
    int loggenv_read;
    vkc_encodingstack *encstack;
    vkc_pglyphtab *pglyphtab;
    int disablepool;
    vkc_mp *bspool;
    vkc_mp *uspool;
    const char *productname;
    const char *majorversion;
    const char *fullversion;
    char *binding;
    int unicaplang;
    int utf8api;
    int objorient;
    int hastobepos;
    int smokerun;
    int kqzrun;
    int roundfloat;
    int charref;
    int escapesequence;
    int wrappercall;
    int filenamehandling;
    int apitextformat;
    int lastresultformat;
    int compatibility;
    int precision;
    int sigdigits;
    int shutdownstrategy;
    vkc_handlecheck_fn handlecheck;
    void *handlecheck_opaque;
    vkc_bsrb *ring;
    int64_t mmiolimit;
    vkc_intr intr;
    vkc_intr_tl intr_tl;
    int intr_period;
};

/* One try level of the exception stack.  An external level (opened for the
 * host) is set with setjmp on jbuf, the buffer the public header shows, and
 * resumed with longjmp; an internal level (VKC_TRY) is set with
 * sigsetjmp(.., 0) on sjbuf, which never costs a signal-mask call, and
 * resumed with siglongjmp.  Levels live in blocks that never move, so a
 * jump buffer handed to the host stays valid while inner levels are pushed. */
typedef struct vkc_jmpbuf_s {
    union {
        jmp_buf jbuf;
        sigjmp_buf sjbuf;
    };
    int external;
} vkc_jmpbuf;

/* One row of a numbered message table. */
typedef struct vkc_error_info_s {
    int16_t nparms;
    uint16_t errnum;
    const char *msg;
} vkc_error_info;

typedef struct vkc_error_block_s {
    int count;
    const vkc_error_info *rows;
} vkc_error_block;

/* The core's own message table (numbers 1000-1999), registered in slot 0. */
extern const vkc_error_block vkc_core_errtab;

#define VKC_ERRMSG_SIZE 10240
#define VKC_ERRPARM_SIZE 2048
#define VKC_APINAME_SIZE 32

/* ---- context (vkx_core.cpp) ---- */
vkc_core *vkc_new_core(vkc_errorhandler handler, vkc_alloc_fn allocproc, vkc_realloc_fn reallocproc,
                       vkc_free_fn freeproc, void *opaque, const char *productname,
                       const char *majorversion, const char *fullversion);
void vkc_new_core_init(vkc_core *core);
void vkc_delete_core(vkc_core *core);
void vkc_init_icu(vkc_core *core);
void *vkc_get_mutexes(vkc_core *core);
int vkc_is_restricted_unicode_binding(vkc_core *core);
void vkc_unicaplang_get(vkc_core *core, int *out);
void vkc_unicaplang_set(vkc_core *core, const int *in);
int vkc_hastobepos(vkc_core *core);
int vkc_get_handle_option(vkc_core *core, int handle);
int vkc_smokerun(vkc_core *core);
void *vkc_get_opaque(vkc_core *core);
/* Sets the memory-mapping limit from a count of MiB (0 to 268435456); the
 * product is computed in 64 bits. */
void vkc_set_mmiolimit(vkc_core *core, int mib);

/* ---- errors and exceptions ---- */
vkc_jmpbuf *vkc_jbuf(vkc_core *core, int external);
int vkc_catch_intern(vkc_core *core);
void vkc_exit_try(vkc_core *core);
int vkc_catch_extern(vkc_core *core);
[[noreturn]] void vkc_rethrow(vkc_core *core);
[[noreturn]] void vkc_error(vkc_core *core, int number, const char *p1, const char *p2,
                            const char *p3, const char *p4);
char *vkc_errprintf(vkc_core *core, const char *format, ...);
void vkc_warning(vkc_core *core, int number, const char *p1, const char *p2, const char *p3,
                 const char *p4);
void vkc_set_errmsg(vkc_core *core, int number, const char *p1, const char *p2, const char *p3,
                    const char *p4);
void vkc_push_errmsg(vkc_core *core, int number, const char *p1, const char *p2, const char *p3,
                     const char *p4);
void vkc_pop_errmsg(vkc_core *core);
void vkc_set_errpref(vkc_core *core, const char *text);
const char *vkc_get_errpref(vkc_core *core);
int vkc_get_errnum(vkc_core *core);
const char *vkc_get_errmsg(vkc_core *core);
const char *vkc_get_apiname(vkc_core *core);
void vkc_init_errnum(vkc_core *core);
int vkc_check_memout(vkc_core *core);
int vkc_needs_rethrow(vkc_core *core);
void vkc_check_rethrow(vkc_core *core);
void vkc_register_errtab(vkc_core *core, int slot, const vkc_error_block *block);
int vkc_in_error(vkc_core *core);
void vkc_clone_errmsg(vkc_core *core, const char *apiname, int number, const char *message);
void vkc_append_errmsg(vkc_core *core, int number);
void vkc_panic(vkc_core *core, const char *format, ...);
/* Raises 1926 naming the unit (source-file name without extension) and line. */
[[noreturn]] void vkc_assert_failed(vkc_core *core, const char *unit, int line);

/* Try levels.  The protected code runs in the braces after VKC_TRY; the
 * catch closes the level in every case and answers whether an error arrived:
 *
 *     VKC_TRY(core) { ...protected... }
 *     if (VKC_CATCH(core)) { ...clean up...; vkc_rethrow(core); }
 *
 * Code that returns from inside the braces closes the level with
 * vkc_exit_try first.  Locals changed inside and read after a jump must be
 * volatile; no object with a non-trivial destructor may live in a frame a
 * jump crosses. */
#define VKC_TRY(core) if (sigsetjmp(vkc_jbuf((core), 0)->sjbuf, 0) == 0)
#define VKC_CATCH(core) vkc_catch_intern(core)

/* Each unit defines VKC_UNIT as its source-file name without extension. */
#define VKC_ASSERT(core, cond)                                                 \
    do {                                                                       \
        if (!(cond)) vkc_assert_failed((core), VKC_UNIT, __LINE__);            \
    } while (0)

/* ---- memory ----
 * Temporary blocks are destroyed, oldest first, at the exit of the API call
 * (free flag set) or when the context is deleted.  A destructor receives its
 * argument and the block; it must not raise, must not register or free other
 * temporary blocks, and may only release memory through vkc_free: at context
 * deletion it runs after the resources, virtual files, encoding stack, glyph
 * table, string pools and string ring have been deleted (their anchors in
 * the context are NULL by then). */
void *vkc_malloc_impl(vkc_core *core, size_t size, const char *caller);
void *vkc_calloc_impl(vkc_core *core, size_t size, const char *caller);
void *vkc_realloc_impl(vkc_core *core, void *block, size_t size, const char *caller);
void vkc_free(vkc_core *core, void *block);
void *vkc_iso_malloc_impl(vkc_core *core, size_t size, const char *caller);
void *vkc_iso_calloc_impl(vkc_core *core, size_t size, const char *caller);
void *vkc_iso_realloc_impl(vkc_core *core, void *block, size_t size, const char *caller);
void *vkc_malloc_tmp_impl(vkc_core *core, size_t size, void *arg, vkc_destructor destr,
                          const char *caller);
void *vkc_calloc_tmp_impl(vkc_core *core, size_t size, void *arg, vkc_destructor destr,
                          const char *caller);
void *vkc_realloc_tmp_impl(vkc_core *core, void *block, size_t size, const char *caller);
void vkc_free_tmp(vkc_core *core, void *block);
void vkc_insert_mem_tmp(vkc_core *core, void *block, void *arg, vkc_destructor destr);
void vkc_tmlist_cleanup(vkc_core *core);
/* The capacity in items for a table of cap items that must hold need: twice
 * cap and at least least, never above limit unless need is.  Every table
 * grown while working takes its new size here, so that one grown item by
 * item copies a linear number of items whatever the allocator's realloc
 * does (one that always moves the block copies all of it each time). */
int64_t vkc_grow_cap(int64_t cap, int64_t need, int64_t least, int64_t limit);
/* Buffers below this many bytes double; larger ones grow by a sixteenth. */
#define VKC_GROW_BUF_DOUBLING (1 << 20)
/* The capacity in bytes for a buffer of cap bytes that holds one object or
 * stream while it is read or written and must hold need: twice cap below
 * VKC_GROW_BUF_DOUBLING, cap and a sixteenth from there, at least least,
 * never above limit unless need is.  A large object then has at most a
 * sixteenth of its size held past its end while it grows (doubling held up
 * to its whole size again, which the heap or a host's allocator keeps), and
 * one grown piece by piece still copies a linear number of bytes under a
 * realloc that always moves the block (at most sixteen times its size). */
int64_t vkc_grow_buf(int64_t cap, int64_t need, int64_t least, int64_t limit);

#define vkc_malloc(core, size, caller) vkc_malloc_impl((core), (size), (caller))
#define vkc_calloc(core, size, caller) vkc_calloc_impl((core), (size), (caller))
#define vkc_realloc(core, block, size, caller) vkc_realloc_impl((core), (block), (size), (caller))
#define vkc_iso_malloc(core, size, caller) vkc_iso_malloc_impl((core), (size), (caller))
#define vkc_malloc_tmp(core, size, arg, destr, caller)                         \
    vkc_malloc_tmp_impl((core), (size), (arg), (destr), (caller))
#define vkc_calloc_tmp(core, size, arg, destr, caller)                         \
    vkc_calloc_tmp_impl((core), (size), (arg), (destr), (caller))
#define vkc_realloc_tmp(core, block, size, caller)                             \
    vkc_realloc_tmp_impl((core), (block), (size), (caller))

/* ---- API entry and exit ---- */
int vkc_check_context(const void *object, const char *apiname);
int vkc_enter_api(vkc_core *core, const char *apiname);
void vkc_init_excpt_stack_check(vkc_core *core);
void vkc_exit_api_logg_impl(vkc_core *core, int freetmp, const char *resultformat, ...);
void vkc_set_apiname(vkc_core *core, const char *apiname);

/* ---- interrupts and time limits (vkx_intr.cpp) ---- */
void vkc_intr_init(vkc_intr *rec);
void vkc_intr_tl_init(vkc_core *core, vkc_intr_tl *tl);
void vkc_intr_tl_enter_function(vkc_intr_tl *tl);
void vkc_intr_tl_exit_function(vkc_intr_tl *tl);
void vkc_intr_disable(vkc_intr *rec);

#endif
