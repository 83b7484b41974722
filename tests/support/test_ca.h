// A throw-away certificate authority and a server certificate it signed.
#pragma once

#include <string>

namespace testing_support {

// A throw-away certificate authority, made with the openssl command, and a server
// certificate it signed for localhost and 127.0.0.1. Throws std::runtime_error, with what
// openssl said, when the files cannot be made.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  struct Cert {
    std::string cert_file, key_file;
  };
  // Another server certificate signed by the CA, for these subjectAltName entries
  // ("DNS:collector.invalid", "IP:127.0.0.1,DNS:localhost").
  Cert Issue(const std::string& name, const std::string& alt_names);

  std::string dir;
  std::string ca_file;   // the CA's certificate, as SSL_CERT_FILE names a trust store
  std::string cert_dir;  // a directory with only the CA's certificate, as SSL_CERT_DIR names one
  std::string cert_file, key_file;  // the server certificate for localhost and 127.0.0.1

 private:
  void Run(const std::string& script);
};

}  // namespace testing_support
