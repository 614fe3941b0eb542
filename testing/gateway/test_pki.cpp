/*
 * Makes a private certificate authority for tests and server certificates signed by it, with every
 * key and certificate built in memory through OpenSSL. NewCert builds an unsigned certificate with
 * a fresh key; the callers set its issuer, add extensions through AddExt and sign it. TestCa owns
 * its CA key and certificate as opaque pointers, and Issue returns only PEM text, freeing the
 * leaf's key and certificate itself. TrustedTestCa creates one CA per process on first use.
 * InstallTestTrust writes that CA's certificate to a per-process temporary directory once and
 * points OpenSSL's default trust variables at it.
 */
#include "testing/gateway/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace rc::testing {

namespace {

// Each call generates a new P-256 key that the caller must free with EVP_PKEY_free; a failure
// throws rather than returning null.
EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the string must copy it before BIO_free below.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // A null cipher and null password callback write the key unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving the issuer as well as the subject lets values such as "hash" for the subject key
  // identifier be computed from the certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad certificate extension");
  // X509_add_ext stores its own copy, so the local extension is freed straight after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(const std::string& cn, EVP_PKEY* subject_key, int from_days, int to_days) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random 128-bit serial positive once it is encoded as an ASN.1
  // INTEGER.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // The cast to long comes before the multiplication, so the product is computed as a long and not
  // as an int.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(from_days) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(to_days) * 86400);
  X509_set_pubkey(cert, subject_key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

// The certificate is self-signed: its issuer name is its own subject, and it is its own issuer for
// the extensions. It is valid from one day ago for 3650 days.
TestCa::TestCa(const std::string& name) {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(name, key, -1, 3650);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(cert, cert, NID_subject_key_identifier, "hash");
  X509_sign(cert, key, EVP_sha256());
  key_ = key;
  cert_ = cert;
  cert_pem_ = CertPem(cert);
}

TestCa::~TestCa() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
  X509_free(static_cast<X509*>(cert_));
}

// The leaf is signed with the CA's key_, not with its own key. Names {"a","b"} give the CN "a" and
// the SAN "DNS:a,DNS:b". With no names the CN is "server" and no SAN is added.
CertPair TestCa::Issue(const std::vector<std::string>& dns_names, int from_days,
                       int to_days) const {
  EVP_PKEY* key = NewKey();
  X509* ca = static_cast<X509*>(cert_);
  X509* cert = NewCert(dns_names.empty() ? "server" : dns_names[0], key, from_days, to_days);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  if (!san.empty()) AddExt(cert, ca, NID_subject_alt_name, san);
  AddExt(cert, ca, NID_basic_constraints, "CA:FALSE");
  AddExt(cert, ca, NID_ext_key_usage, "serverAuth");
  X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256());
  CertPair out{CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// A function-local static: it is built on the first call and lives until the process exits.
const TestCa& TrustedTestCa() {
  static TestCa ca("rc test root");
  return ca;
}

bool InstallTestTrust() {
  // The lambda runs only on the first call, so the directory, the file and the variables are set
  // once per process.
  static const bool installed = [] {
    const TestCa& ca = TrustedTestCa();
    auto dir = std::filesystem::temp_directory_path() /
               ("rc-test-trust-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The path is static because atexit needs a captureless lambda; the error_code form of
    // remove_all keeps the cleanup from throwing at exit.
    static std::filesystem::path trust_dir = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(trust_dir, ec);
    });
    auto file = dir / "ca.pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the variables name it.
    std::ofstream(file) << ca.cert_pem();
    // Test processes only: OpenSSL's default verify paths read this variable.
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
    return true;
  }();
  return installed;
}

}  // namespace rc::testing
