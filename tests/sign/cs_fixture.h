/* Recipient identities for the certificate-security tests, made with the
 * openssl tool at run time: a key, a self-signed certificate with the key
 * usage asked for, and a PKCS#12 file (password "test") holding both; and
 * the decryption of a CMS recipient object with "openssl cms -decrypt";
 * PDFBox's Decrypt tool.  Header-only; calls the openssl tool and java. */
#ifndef ZORV_TESTS_CS_FIXTURE_H
#define ZORV_TESTS_CS_FIXTURE_H

#include <unistd.h>

#include <string>

#include "test_support.h"

namespace zt {

/* Runs the openssl tool quietly; true on success. */
inline bool cs_ossl(const std::string &args)
{
    int status = 0;
    run("openssl " + args + " >/dev/null 2>&1", &status);
    return status == 0;
}

/* dir/name.key, dir/name.pem and dir/name.p12.  genpkey: the arguments of
 * "openssl genpkey" that choose the key; req: further arguments of the
 * certificate request (key usage, dates).  An empty genpkey reuses an
 * existing dir/name.key. */
inline bool cs_make_identity(const std::string &dir, const std::string &name, const std::string &genpkey,
                             const std::string &req = "-addext keyUsage=keyEncipherment,keyAgreement",
                             const std::string &prefix = "")
{
    const std::string b = dir + "/" + name;
    if (!genpkey.empty() && !cs_ossl("genpkey " + genpkey + " -out " + b + ".key")) return false;
    int status = 0;
    run(prefix + "openssl req -x509 -key " + b + ".key -subj /CN=" + name + "/O=Example -days 30 " + req +
            " -out " + b + ".pem >/dev/null 2>&1",
        &status);
    if (status != 0) return false;
    return cs_ossl("pkcs12 -export -name " + name + " -inkey " + b + ".key -in " + b + ".pem -out " + b +
                   ".p12 -passout pass:test");
}

/* The content of a DER CMS enveloped-data object for the identity, or
 * "<error>" when openssl cannot decrypt it. */
inline std::string cs_cms_decrypt(const std::string &dir, const std::string &name, const std::string &der)
{
    const std::string in = dir + "/cms_in.der", out = dir + "/cms_out.bin";
    spit(in, der);
    remove(out.c_str());
    const std::string b = dir + "/" + name;
    if (!cs_ossl("cms -decrypt -binary -inform DER -in " + in + " -recip " + b + ".pem -inkey " + b +
                 ".key -out " + out))
        return "<error>";
    return slurp(out);
}

/* The class path of PDFBox's command-line tools with the crypto provider
 * its public-key handler needs (Debian's jars), or "" when java or a jar
 * is missing. */
inline std::string cs_pdfbox_classpath()
{
    if (!have_tool("java")) return "";
    const char *jars[] = {"pdfbox2", "pdfbox2-tools", "fontbox2", "commons-logging", "bcprov", "bcpkix", "bcutil"};
    std::string cp;
    for (const char *j : jars) {
        std::string path = std::string("/usr/share/java/") + j + ".jar";
        if (access(path.c_str(), R_OK) != 0) return "";
        cp += (cp.empty() ? "" : ":") + path;
    }
    return cp;
}

/* PDFBox's Decrypt: in decrypted with the key store into out; true on
 * success, else the tool's output in *log. */
inline bool cs_pdfbox_decrypt(const std::string &cp, const std::string &keystore, const std::string &password,
                              const std::string &alias, const std::string &in, const std::string &out,
                              std::string *log = NULL)
{
    remove(out.c_str());
    /* the crypto provider also serves the JDK's cipher look-ups, which
     * RSA-OAEP key transport needs; it follows the JDK's twelve */
    const std::string props = out + ".security";
    spit(props, "security.provider.13=org.bouncycastle.jce.provider.BouncyCastleProvider\n");
    /* no performance-data folder left in /tmp (-XX:-UsePerfData) */
    std::string text, err;
    int rc = run_judge("java -XX:-UsePerfData -Djava.security.properties=" + quote(props) + " -cp " + cp +
                           " org.apache.pdfbox.tools.Decrypt -keyStore " + quote(keystore) + " -password " +
                           quote(password) + " -alias " + quote(alias) + " " + quote(in) + " " + quote(out),
                       &text, &err);
    if (log != NULL) *log = text + err;
    return rc == 0 && access(out.c_str(), R_OK) == 0;
}

} // namespace zt

#endif
