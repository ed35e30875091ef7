/* A SoftHSM2 token made by a test: a configuration in a test directory
 * (SOFTHSM2_CONF points at it), a token initialised with softhsm2-util and
 * key pairs and certificates put on it with softhsm2-util and pkcs11-tool.
 * Used by the token tests of the signature and API programs.  Header-only;
 * calls only the command-line tools through test_support.h. */
#ifndef ZORV_TESTS_SIGN_DS_SOFTHSM_H
#define ZORV_TESTS_SIGN_DS_SOFTHSM_H

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace dst {

inline constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

/* Why the token tests cannot run here, or empty when they can. */
inline std::string softhsm_missing()
{
    struct stat st;
    if (stat(kSoftHsm, &st) != 0 || !zt::have_tool("softhsm2-util") || !zt::have_tool("pkcs11-tool"))
        return "softhsm2 or pkcs11-tool is not installed";
    return "";
}

/* The number of the slot holding the token "label" (SOFTHSM2_CONF set),
 * or ULONG_MAX when softhsm2-util does not list it. */
inline unsigned long softhsm_slot(const std::string &label)
{
    std::string out = zt::run("softhsm2-util --show-slots 2>/dev/null");
    unsigned long slot = ULONG_MAX;
    size_t at = 0;
    while ((at = out.find("\nSlot ", at)) != std::string::npos) {
        unsigned long n = strtoul(out.c_str() + at + 6, NULL, 10);
        size_t next = out.find("\nSlot ", at + 6);
        size_t lab = out.find("Label:", at);
        if (lab != std::string::npos && lab < next) {
            size_t v = out.find_first_not_of(' ', lab + 6);
            size_t e = out.find_first_of(" \n", v);
            if (v != std::string::npos && out.substr(v, e - v) == label) slot = n;
        }
        at = next == std::string::npos ? out.size() : next;
    }
    return slot;
}

/* One object pair for the token: a PEM certificate and, when key is not
 * empty, its PEM private key, stored under label and the hexadecimal id. */
struct TokenObject {
    std::string key, cert, label, id;
};

/* Makes the token "label" with the user PIN pin in dir (made beforehand),
 * pointing SOFTHSM2_CONF at it, and stores the objects; the token's slot
 * number goes to slot.  True on success. */
inline bool make_softhsm_token(const std::string &dir, const std::string &label, const std::string &pin,
                               const std::vector<TokenObject> &objects, unsigned long *slot = NULL)
{
    auto sh = [](const std::string &cmd) {
        int status = 0;
        zt::run(cmd + " >/dev/null 2>&1", &status);
        return status == 0;
    };
    const std::string d = dir + "/";
    mkdir((d + "tokens").c_str(), 0700);
    zt::spit(d + "softhsm2.conf", "directories.tokendir = " + d + "tokens\nobjectstore.backend = file\n"
                                  "log.level = ERROR\n");
    setenv("SOFTHSM2_CONF", (d + "softhsm2.conf").c_str(), 1);
    /* SoftHSM2 numbers the slot after the token's random serial number; the
     * token is made again until the number fits the slotid option. */
    bool ok = false;
    for (int attempt = 0; attempt < 16 && !ok; attempt++) {
        zt::run("rm -rf " + zt::quote(d + "tokens") + " && mkdir -m 700 " + zt::quote(d + "tokens"));
        ok = sh("softhsm2-util --init-token --free --label " + label + " --so-pin 4321 --pin " + zt::quote(pin));
        if (!ok) break;
        unsigned long n = softhsm_slot(label);
        ok = n <= 2147483647UL;
        if (slot != NULL) *slot = n;
    }
    const std::string tool = std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label " + label +
                             " --login --pin " + zt::quote(pin) + " ";
    for (const TokenObject &o : objects) {
        const std::string base = d + "obj-" + o.label;
        if (!o.key.empty())
            ok = ok && sh("openssl pkcs8 -topk8 -nocrypt -in " + zt::quote(o.key) + " -out " + zt::quote(base + ".p8")) &&
                 sh("softhsm2-util --import " + zt::quote(base + ".p8") + " --token " + label + " --label " + o.label +
                    " --id " + o.id + " --pin " + zt::quote(pin));
        ok = ok && sh("openssl x509 -in " + zt::quote(o.cert) + " -outform DER -out " + zt::quote(base + ".der")) &&
             sh(tool + "--write-object " + zt::quote(base + ".der") + " --type cert --id " + o.id + " --label " +
                o.label);
        if (!ok) break;
    }
    return ok;
}

} // namespace dst

#endif
