/* A time-stamp authority for tests: a CA and a TSA certificate made with
 * the openssl tool, and answers to time-stamp queries made by `openssl ts
 * -reply` (optionally from a changed query: another imprint, another nonce,
 * no nonce, a broken signature), or replies of a given status without
 * token.  Serve them from a loopback_server.h handler. */
#ifndef ZORV_TESTS_SIGN_TSA_FIXTURE_H
#define ZORV_TESTS_SIGN_TSA_FIXTURE_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <openssl/cms.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "test_support.h"

namespace tsa {

/* How the authority answers (Html and Raw: the caller serves a fixed body). */
enum class Tsa { Good, WrongImprint, WrongNonce, NoNonce, BadSignature, Html, Raw };

struct TsaPki {
    std::string dir, cafile, tsacert, signercert, signerkey, config;
    bool ok = false;
};

/* A CA, a time-stamping certificate issued by it (tsa.pem, tsa.key), a
 * signer certificate (signer.pem, signer.key) and the configuration of
 * `openssl ts -reply`, in dir; ok says whether openssl made them. */
inline TsaPki make_tsa_pki(const std::string &dir)
{
    TsaPki p;
    p.dir = dir;
    p.cafile = dir + "/ca.pem";
    p.tsacert = dir + "/tsa.pem";
    p.signercert = dir + "/signer.pem";
    p.signerkey = dir + "/signer.key";
    p.config = dir + "/tsa.cnf";
    zt::spit(dir + "/tsa.ext", "extendedKeyUsage=critical,timeStamping\n"
                               "keyUsage=critical,digitalSignature\n");
    zt::spit(dir + "/signer.ext", "keyUsage=critical,digitalSignature,nonRepudiation\n");
    zt::spit(p.config, "[ tsa ]\ndefault_tsa = tsa1\n[ tsa1 ]\n"
                       "serial = " + dir + "/tsaserial\n"
                       "crypto_device = builtin\n"
                       "signer_cert = " + p.tsacert + "\n"
                       "certs = " + p.cafile + "\n"
                       "signer_key = " + dir + "/tsa.key\n"
                       "signer_digest = sha256\n"
                       "default_policy = 1.3.6.1.4.1.99999.1\n"
                       "other_policies = 1.3.6.1.4.1.99999.2\n"
                       "digests = sha1, sha256, sha384, sha512\n"
                       "accuracy = secs:1\n"
                       "ordering = no\n"
                       "tsa_name = yes\n"
                       "ess_cert_id_chain = no\n"
                       "ess_cert_id_alg = sha256\n");
    std::string d = zt::quote(dir);
    std::string cmd =
        "cd " + d + " && echo 01 > tsaserial && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=TSA Test CA' -keyout ca.key "
        "-out ca.pem -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=Test TSA' -keyout tsa.key -out tsa.csr "
        ">/dev/null 2>&1 && "
        "openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile tsa.ext -out tsa.pem >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=Test Signer' -keyout signer.key "
        "-out signer.csr >/dev/null 2>&1 && "
        "openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile signer.ext -out signer.pem >/dev/null 2>&1";
    p.ok = system(cmd.c_str()) == 0;
    return p;
}

/* Answers a query with `openssl ts -reply` (seq names the work files).
 * For another imprint, another nonce or no nonce the query is changed
 * first; for a broken signature the reply's last byte is. */
inline std::string tsa_reply(const TsaPki &pki, const std::string &query, Tsa mode, int seq)
{
    std::string q = query;
    if (mode == Tsa::WrongImprint || mode == Tsa::WrongNonce) {
        const unsigned char *p = (const unsigned char *)q.data();
        TS_REQ *req = d2i_TS_REQ(NULL, &p, (long)q.size());
        if (req == NULL) return "";
        if (mode == Tsa::WrongImprint) {
            ASN1_OCTET_STRING *d = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req));
            std::string bytes((const char *)ASN1_STRING_get0_data(d), ASN1_STRING_length(d));
            bytes[0] ^= 0x55;
            ASN1_OCTET_STRING_set(d, (const unsigned char *)bytes.data(), (int)bytes.size());
        } else {
            ASN1_INTEGER *n = ASN1_INTEGER_new();
            ASN1_INTEGER_set(n, 12345);
            TS_REQ_set_nonce(req, n);
            ASN1_INTEGER_free(n);
        }
        unsigned char *der = NULL;
        int len = i2d_TS_REQ(req, &der);
        q.assign((const char *)der, len);
        OPENSSL_free(der);
        TS_REQ_free(req);
    }
    if (mode == Tsa::NoNonce) {
        /* The same imprint in a query of the authority's own without nonce. */
        const unsigned char *p = (const unsigned char *)q.data();
        TS_REQ *req = d2i_TS_REQ(NULL, &p, (long)q.size());
        if (req == NULL) return "";
        ASN1_OCTET_STRING *d = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req));
        std::string hex;
        for (int i = 0; i < ASN1_STRING_length(d); i++) {
            char b[3];
            snprintf(b, sizeof b, "%02x", ASN1_STRING_get0_data(d)[i]);
            hex += b;
        }
        TS_REQ_free(req);
        std::string nq = pki.dir + "/nononce" + std::to_string(seq) + ".tsq";
        if (system(("openssl ts -query -sha256 -digest " + hex + " -no_nonce -cert -out " + zt::quote(nq) +
                    " >/dev/null 2>&1").c_str()) != 0)
            return "";
        q = zt::slurp(nq);
    }
    std::string qf = pki.dir + "/q" + std::to_string(seq) + ".tsq";
    std::string rf = pki.dir + "/r" + std::to_string(seq) + ".tsr";
    zt::spit(qf, q);
    std::string cmd = "openssl ts -reply -config " + zt::quote(pki.config) + " -queryfile " +
                      zt::quote(qf) + " -out " + zt::quote(rf) + " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return "";
    std::string reply = zt::slurp(rf);
    /* The signature value is the reply's last field. */
    if (mode == Tsa::BadSignature && !reply.empty()) reply.back() ^= 0x01;
    return reply;
}

/* A TimeStampResp without token: status, one status string, failInfo bit. */
inline std::string status_reply(int status, const std::string &text, int failbit)
{
    std::string info;
    info += std::string("\x02\x01", 2) + (char)status;
    if (!text.empty()) {
        std::string s = std::string(1, '\x0c') + (char)text.size() + text;
        info += std::string(1, '\x30') + (char)s.size() + s;
    }
    if (failbit >= 0) {
        /* A BIT STRING of four bytes holds bits 0 to 31. */
        unsigned char bits[4] = {0, 0, 0, 0};
        bits[failbit / 8] |= (unsigned char)(0x80 >> (failbit % 8));
        info += std::string("\x03\x05\x00", 3) + std::string((const char *)bits, 4);
    }
    std::string psi = std::string(1, '\x30') + (char)info.size() + info;
    return std::string(1, '\x30') + (char)psi.size() + psi;
}

/* The time-stamp token in the first signer's unsigned attributes and the
 * signature value it stamps. */
inline bool token_of(const std::string &cmsder, std::string *token, std::string *sigvalue)
{
    const unsigned char *p = (const unsigned char *)cmsder.data();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(NULL, &p, (long)cmsder.size());
    if (cms == NULL) return false;
    bool ok = false;
    STACK_OF(CMS_SignerInfo) *sis = CMS_get0_SignerInfos(cms);
    if (sis != NULL && sk_CMS_SignerInfo_num(sis) == 1) {
        CMS_SignerInfo *si = sk_CMS_SignerInfo_value(sis, 0);
        int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
        X509_ATTRIBUTE *attr = at >= 0 ? CMS_unsigned_get_attr(si, at) : NULL;
        ASN1_TYPE *t = attr != NULL ? X509_ATTRIBUTE_get0_type(attr, 0) : NULL;
        if (t != NULL && t->type == V_ASN1_SEQUENCE) {
            token->assign((const char *)t->value.sequence->data, t->value.sequence->length);
            ASN1_OCTET_STRING *sig = CMS_SignerInfo_get0_signature(si);
            sigvalue->assign((const char *)ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig));
            ok = true;
        }
    }
    CMS_ContentInfo_free(cms);
    return ok;
}

} // namespace tsa

#endif
