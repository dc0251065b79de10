// Certificates made at test time (never a key kept in the tree): a self-signed EC
// certificate for a name, valid over a chosen window, written as PEM into a folder that
// goes away with the object.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qel::test {

class TestCertificate {
 public:
  // name: the DNS name it carries (and 127.0.0.1 as an address); the window is in seconds
  // from now (an expired one: both negative).
  explicit TestCertificate(const std::string& name, long notBefore = -60, long notAfter = 3600) {
    char dir[] = "/tmp/qel-tls-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    FDir = dir;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::string san = "DNS:" + name + ",IP:127.0.0.1";
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    FCert = FDir + "/cert.pem";
    FKey = FDir + "/key.pem";
    if (FILE* f = std::fopen(FCert.c_str(), "w")) {
      PEM_write_X509(f, cert);
      std::fclose(f);
    }
    if (FILE* f = std::fopen(FKey.c_str(), "w")) {
      PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
      std::fclose(f);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~TestCertificate() {
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
  // Self-signed: the certificate is its own authority (a client's CA file).
  const std::string& CertFile() const { return FCert; }
  const std::string& KeyFile() const { return FKey; }

 private:
  std::string FDir, FCert, FKey;
};

}  // namespace qel::test
