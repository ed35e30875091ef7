/* PKCS#11 module record of a library object: creation with its initial
 * values, the thread-safety setting, release of the object's reference to
 * the process-wide module (under the named mutex "PKCS#11 Module") and the
 * end of a token session.  Owns ds_sm_pkcs11_mod and the process-wide
 * module reference count.  Calls the core (named mutexes, logging). */
#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "ds_smartcard"

/* Process-wide module state, guarded by VKC_MT_PKCS11_MODULE.  A module is
 * loaded by token signing; until then the count stays 0. */
static unsigned ds_pkcs11_lib_refcount = 0;
static int ds_p11_sticky = 0;

ds_sm_pkcs11_mod *ds_sm_new_pkcs11_mod(vkc_core *core)
{
    ds_sm_pkcs11_mod *mod =
        (ds_sm_pkcs11_mod *)vkc_calloc(core, sizeof(ds_sm_pkcs11_mod), "zorv_ds_sm_new_pkcs11_mod");
    mod->slotid = (unsigned long)-1;
    mod->session = 0;
    mod->threadsafe = 1;
    mod->referenced = 0;
    return mod;
}

void ds_sm_pkcs11_mod_set_thread_safety(ds_sm_pkcs11_mod *mod, int flag)
{
    mod->threadsafe = flag;
}

static int release_module(vkc_core *core, void *arg)
{
    ds_sm_pkcs11_mod *mod = (ds_sm_pkcs11_mod *)arg;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                  "\tChecking whether to unload PKCS#11 DLL: reference count %u referenced %s sticky %s\n",
                  ds_pkcs11_lib_refcount, mod->referenced ? "true" : "false",
                  ds_p11_sticky ? "true" : "false");
    if (ds_pkcs11_lib_refcount != 0 && mod->referenced) {
        ds_pkcs11_lib_refcount--;
        mod->referenced = 0;
    }
    return 1;
}

void ds_sm_cleanup_pkcs11_mod(vkc_core *core, sigparms *sp)
{
    if (sp == NULL || sp->pkcs11 == NULL) return;
    if (sp->pkcs11->referenced)
        vkc_mt_protected_call(core, VKC_MT_PKCS11_MODULE, release_module, sp->pkcs11);
    vkc_free(core, sp->pkcs11);
    sp->pkcs11 = NULL;
}

void ds_sm_shutdown(vkc_core *core, sigparms *sp)
{
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tentering ds_sm_shutdown\n");
    /* No token session exists before token signing is prepared. */
    if (sp->pkcs11 != NULL) sp->pkcs11->session = 0;
}
