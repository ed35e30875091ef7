/* A small PKI for the revocation tests, made at run time with the openssl
 * tool in a temporary directory: a CA with an OCSP responder, end-entity
 * certificates (good, revoked, not in the CA's index) whose OCSP and CRL
 * URLs point at a loopback server port, a second CA with its own responder,
 * CRLs in DER and PEM (current, expired, of the second CA, signed by an
 * impostor key), and OCSP responses made by "openssl ocsp" in index mode
 * from a request file.  Keys are P-256: quick to make for every test
 * process. */
#ifndef ZORV_TESTS_REVOC_PKI_H
#define ZORV_TESTS_REVOC_PKI_H

#include <string>

#include "test_support.h"

namespace zt {

struct RevocPki {
    std::string dir; /* ends with "/" */
    int port = 0;

    /* Runs a command in the directory quietly; true on success. */
    bool sh(const std::string &cmd) const
    {
        int status = 0;
        run("cd " + quote(dir) + " && (" + cmd + ") >>log.txt 2>&1", &status);
        return status == 0;
    }

    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
    }

    /* The openssl ca configuration of one CA directory. */
    std::string config() const
    {
        return "[ ca ]\ndefault_ca = CA_default\n"
               "[ CA_default ]\ndir = .\ndatabase = index.txt\nnew_certs_dir = newcerts\n"
               "serial = serial\ncrlnumber = crlnumber\ndefault_md = sha256\ndefault_days = 30\n"
               "default_crl_days = 7\npolicy = policy_any\nunique_subject = no\ncopy_extensions = none\n"
               "[ policy_any ]\ncommonName = supplied\n"
               "[ req ]\ndistinguished_name = dn\nprompt = no\n[ dn ]\nCN = unused\n"
               "[ v3_ca ]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier = hash\n"
               "[ v3_leaf ]\nbasicConstraints = CA:false\nkeyUsage = critical,digitalSignature,nonRepudiation\n"
               "authorityInfoAccess = OCSP;URI:" + url("ocsp") + "\n"
               "crlDistributionPoints = URI:" + url("ca.crl") + "\n"
               "[ v3_plain ]\nbasicConstraints = CA:false\nkeyUsage = critical,digitalSignature\n"
               "[ v3_ldapfirst ]\nbasicConstraints = CA:false\nkeyUsage = critical,digitalSignature\n"
               "crlDistributionPoints = URI:ldap://127.0.0.1/cn=crl,URI:" + url("ca.crl") + "\n"
               "[ v3_reasons ]\nbasicConstraints = CA:false\nkeyUsage = critical,digitalSignature\n"
               "crlDistributionPoints = dp_reasons\n"
               "[ dp_reasons ]\nfullname = URI:" + url("ca.crl") + "\nreasons = keyCompromise\n"
               "[ v3_missing ]\nbasicConstraints = CA:false\nkeyUsage = critical,digitalSignature\n"
               "crlDistributionPoints = URI:" + url("missing.crl") + "\n"
               "[ v3_ocsp ]\nbasicConstraints = CA:false\nkeyUsage = critical,digitalSignature\n"
               "extendedKeyUsage = OCSPSigning\nnoCheck = ignored\n";
    }

    /* A CA in subdirectory sub with its responder "<prefix>ocsp". */
    bool make_ca(const std::string &sub, const std::string &cn) const
    {
        spit(dir + sub + "/ca.cnf", config());
        return sh("cd " + sub + " && mkdir -p newcerts && : >index.txt && echo 1000 >serial && echo 01 >crlnumber"
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30"
                  " -subj " + quote("/CN=" + cn) + " -extensions v3_ca -config ca.cnf");
    }

    /* An end-entity certificate name.pem (key name.key) issued by the CA
     * of sub with the extension section ext; its common name is cn, or
     * name. */
    bool issue(const std::string &sub, const std::string &name, const std::string &ext,
               const std::string &cn = "") const
    {
        return sh("cd " + sub + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
                  ".csr -subj " + quote("/CN=" + (cn.empty() ? name : cn)) + " -config ca.cnf && openssl ca -batch -config ca.cnf -cert ca.pem"
                  " -keyfile ca.key -in " + name + ".csr -out " + name + ".pem -extensions " + ext + " -notext");
    }

    /* Builds everything; the URLs in the certificates name port. */
    bool build(int serverport)
    {
        port = serverport;
        dir = make_tmpdir("/tmp/revocpki") + "/";
        if (!sh("mkdir -p ca other fake")) return false;
        if (!make_ca("ca", "Revocation Test CA") || !make_ca("other", "Other Test CA")) return false;
        for (const char *n : {"good", "revoked"})
            if (!issue("ca", n, "v3_leaf")) return false;
        if (!issue("ca", "ocsp", "v3_ocsp") || !issue("other", "ocsp", "v3_ocsp", "Other OCSP")) return false;
        if (!issue("ca", "nodp", "v3_plain") || !issue("ca", "ldapfirst", "v3_ldapfirst") ||
            !issue("ca", "reasons", "v3_reasons") || !issue("ca", "missing", "v3_missing"))
            return false;
        /* a certificate of the CA that its index does not know */
        if (!sh("cd ca && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stranger.key -out stranger.csr"
                " -subj /CN=stranger -config ca.cnf && openssl x509 -req -in stranger.csr -CA ca.pem"
                " -CAkey ca.key -set_serial 4242 -days 30 -extfile ca.cnf -extensions v3_leaf -out stranger.pem"))
            return false;
        if (!sh("cd ca && openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem"
                " -crl_reason keyCompromise"))
            return false;
        /* CRLs: current (PEM and DER), expired (issued ten days ago, valid
         * for one), and one with the CA's name signed by another key */
        if (!sh("cd ca && openssl ca -gencrl -config ca.cnf -cert ca.pem -keyfile ca.key -out ca.crl.pem"
                " && openssl crl -in ca.crl.pem -outform DER -out ca.crl.der"
                " && faketime -f -10d openssl ca -gencrl -crldays 1 -config ca.cnf -cert ca.pem -keyfile ca.key"
                " -out expired.crl.pem"
                " && cd ../other && openssl ca -gencrl -config ca.cnf -cert ca.pem -keyfile ca.key -out ca.crl.pem"))
            return false;
        spit(dir + "fake/ca.cnf", config());
        if (!sh("cd fake && mkdir -p newcerts && : >index.txt && echo 01 >crlnumber"
                " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30"
                " -subj " + quote("/CN=Revocation Test CA") + " -extensions v3_ca -config ca.cnf"
                " && openssl ca -gencrl -config ca.cnf -cert ca.pem -keyfile ca.key -out ca.crl.pem"))
            return false;
        return true;
    }

    std::string path(const std::string &rel) const { return dir + rel; }

    /* An OCSP response to the DER request in reqfile, made by the responder
     * of CA sub; extra options go to "openssl ocsp" (-ndays 1 by default),
     * prefix runs before the tool (faketime). */
    std::string respond(const std::string &sub, const std::string &reqfile,
                        const std::string &extra = "-ndays 1", const std::string &prefix = "") const
    {
        std::string out = dir + "resp.der";
        unlink(out.c_str());
        if (!sh("cd " + sub + " && " + prefix + " openssl ocsp -index index.txt -CA ca.pem -rsigner ocsp.pem"
                " -rkey ocsp.key -reqin " + quote(reqfile) + " -respout " + quote(out) + " " + extra))
            return "";
        return slurp(out);
    }

    /* A request for name.pem of CA sub made by the tool itself. */
    bool request(const std::string &sub, const std::string &name, const std::string &reqfile,
                 bool nonce) const
    {
        return sh("cd " + sub + " && openssl ocsp -issuer ca.pem -cert " + name + ".pem -reqout " +
                  quote(reqfile) + (nonce ? "" : " -no_nonce"));
    }

    ~RevocPki()
    {
        if (!dir.empty() && dir.rfind("/tmp/revocpki", 0) == 0) run("rm -rf " + quote(dir));
    }
};

}  // namespace zt

#endif
