#pragma once
// Certificates for tests: a CA of the test's own and server certificates it signs.

#include <string>
#include <vector>

namespace rc::testing {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for `dns_names`, valid from `from_days` to `to_days` relative to now.
  CertPair Issue(const std::vector<std::string>& dns_names, int from_days = -1,
                 int to_days = 30) const;

 private:
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
  std::string cert_pem_;
};

// The CA that this test process trusts: written to a file that SSL_CERT_FILE names. Call it
// from a static initialiser of the test, before any thread starts.
const TestCa& TrustedTestCa();
bool InstallTestTrust();

}  // namespace rc::testing
