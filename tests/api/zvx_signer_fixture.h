/* Signers made by the openssl tool for the API tests: a root CA, a signer
 * it issued (PKCS#12 with and without the CA certificate), a self-signed
 * signer, an expired signer and the CA's (empty) CRL, made once per test
 * program in a temporary directory (removed at exit); the byte ranges and
 * the DER of a signature in a signed PDF. */
#ifndef ZORV_TESTS_API_ZVX_SIGNER_FIXTURE_H
#define ZORV_TESTS_API_ZVX_SIGNER_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "test_support.h"

namespace zt {

struct Signers {
    std::string dir;       /* ends in a slash */
    std::string ca;        /* root certificate (PEM) */
    std::string withca;    /* signer with the CA certificate in the file */
    std::string alone;     /* the same signer without the CA certificate */
    std::string selfsig;   /* self-signed signer */
    std::string expired;   /* signer of the CA whose validity ended in 2021 */
    std::string password = "s3cret";
    bool ok = false;
    std::string error;
};

/* Runs the openssl tool (with a prefix such as faketime); the output goes
 * to the error text when it fails. */
inline bool signer_tool(Signers *s, const std::string &args)
{
    std::string out;
    int rc = run_rc("(openssl " + args + " 2>&1)", &out);
    if (rc != 0) s->error = "openssl " + args + ": " + out;
    return rc == 0;
}

inline const Signers &signers()
{
    static Signers s;
    static bool made = false;
    if (made) return s;
    made = true;
    std::string d = make_tmpdir("/tmp/zvxsigners") + "/";
    s.dir = d;
    std::string cnf = d + "ca.cnf";
    spit(cnf, "[ ca ]\ndefault_ca = cadef\n"
              "[ cadef ]\ndir = " + d + "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\n"
              "serial = $dir/serial\ndefault_md = sha256\npolicy = anyname\nunique_subject = no\n"
              "[ anyname ]\ncommonName = supplied\nemailAddress = optional\norganizationName = optional\n"
              "[ signer ]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature, nonRepudiation\n"
              "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
              "[ req ]\ndistinguished_name = dn\n[ dn ]\n"
              "[ root ]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
              "subjectKeyIdentifier = hash\n"
              "[ self ]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature, nonRepudiation\n");
    spit(d + "index.txt", "");
    spit(d + "serial", "1000\n");
    const std::string p12 = " -passout pass:" + s.password;
    bool ok =
        signer_tool(&s, "req -x509 -newkey rsa:2048 -nodes -keyout " + d + "ca.key -out " + d +
                            "ca.pem -days 200 -subj /CN=Test\\ Root\\ CA/O=Example -config " + cnf +
                            " -extensions root") &&
        signer_tool(&s, "req -new -newkey rsa:2048 -nodes -keyout " + d + "signer.key -out " + d +
                            "signer.csr -subj /CN=Jane\\ Signer/emailAddress=jane@example.org -config " + cnf) &&
        signer_tool(&s, "ca -batch -notext -config " + cnf + " -cert " + d + "ca.pem -keyfile " + d +
                            "ca.key -in " + d + "signer.csr -out " + d + "signer.pem -days 365 -extensions signer") &&
        signer_tool(&s, "pkcs12 -export -inkey " + d + "signer.key -in " + d + "signer.pem -certfile " + d +
                            "ca.pem -out " + d + "withca.p12" + p12) &&
        signer_tool(&s, "pkcs12 -export -inkey " + d + "signer.key -in " + d + "signer.pem -out " + d +
                            "alone.p12" + p12) &&
        signer_tool(&s, "req -x509 -newkey rsa:2048 -nodes -keyout " + d + "self.key -out " + d +
                            "self.pem -days 100 -subj /CN=Sam\\ Self -config " + cnf + " -extensions self") &&
        signer_tool(&s, "pkcs12 -export -inkey " + d + "self.key -in " + d + "self.pem -out " + d + "self.p12" + p12) &&
        signer_tool(&s, "ca -batch -notext -config " + cnf + " -cert " + d + "ca.pem -keyfile " + d + "ca.key -in " +
                            d + "signer.csr -out " + d + "expired.pem -startdate 20200101000000Z -enddate "
                            "20210101000000Z -extensions signer") &&
        signer_tool(&s, "pkcs12 -export -inkey " + d + "signer.key -in " + d + "expired.pem -certfile " + d +
                            "ca.pem -out " + d + "expired.p12" + p12) &&
        signer_tool(&s, "ca -gencrl -config " + cnf + " -cert " + d + "ca.pem -keyfile " + d + "ca.key -crldays 30 -out " +
                            d + "ca.crl");
    s.ca = d + "ca.pem";
    s.withca = d + "withca.p12";
    s.alone = d + "alone.p12";
    s.selfsig = d + "self.p12";
    s.expired = d + "expired.p12";
    s.ok = ok;
    static std::string rmdir = d;
    atexit([] { run_rc("rm -rf " + quote(rmdir)); });
    return s;
}

/* The notAfter of a PEM certificate as the openssl tool prints it. */
inline std::string cert_enddate(const std::string &pem)
{
    std::string out;
    run_rc("openssl x509 -noout -enddate -in " + quote(pem), &out);
    size_t eq = out.find('=');
    if (eq == std::string::npos) return "";
    out = out.substr(eq + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

/* The signature's byte ranges and its DER (the placeholder's padding cut
 * off by the length in the DER header). */
inline bool split_signature(const std::string &pdf, std::string *data, std::string *der)
{
    size_t at = pdf.rfind("/ByteRange[");
    if (at == std::string::npos) return false;
    long long br[4];
    const char *s = pdf.c_str() + at + 11;
    for (int i = 0; i < 4; i++) {
        char *end = NULL;
        br[i] = strtoll(s, &end, 10);
        s = end;
    }
    if (br[1] <= 0 || br[2] <= br[1] || (size_t)(br[2] + br[3]) > pdf.size()) return false;
    *data = pdf.substr(0, (size_t)br[1]) + pdf.substr((size_t)br[2], (size_t)br[3]);
    std::string hex = pdf.substr((size_t)br[1] + 1, (size_t)(br[2] - br[1] - 2));
    der->clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        der->push_back((char)strtol(hex.substr(i, 2).c_str(), NULL, 16));
    if (der->size() < 4 || (unsigned char)(*der)[0] != 0x30) return false;
    size_t len = 0, head = 2;
    unsigned char l = (unsigned char)(*der)[1];
    if (l < 0x80) {
        len = l;
    } else {
        int n = l & 0x7F;
        for (int i = 0; i < n; i++) len = len * 256 + (unsigned char)(*der)[2 + i];
        head = 2 + n;
    }
    if (head + len > der->size()) return false;
    der->resize(head + len);
    return true;
}

} // namespace zt

#endif
