// Makes a throw-away CA and a server certificate with the openssl command.
#include "support/test_ca.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

namespace {

// Makes certificates by writing small shell scripts into a fresh directory and running openssl
// from them. The constructor must make the directory and the self-signed CA first, because Issue
// signs with the ca.key and ca.pem left there. Later calls to Issue add their files beside these,
// and the destructor removes the whole directory.
const char kNewKey[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestCa::TestCa() {
  char tmpl[] = "/tmp/supervisor-ca-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp for the test CA");
  dir = tmpl;
  ca_file = dir + "/ca.pem";
  cert_dir = dir + "/certs";
  Run(std::string("openssl req -x509 ") + kNewKey +
      " -days 2 -subj '/CN=supervisor test CA' -keyout ca.key -out ca.pem\n"
      "mkdir certs && cp ca.pem certs/ && openssl rehash certs\n");
  Cert server = Issue("server", "DNS:localhost,IP:127.0.0.1");
  cert_file = server.cert_file;
  key_file = server.key_file;
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The name is both the common name and the stem of the files, so a second call with the same name,
// or with "server", overwrites the earlier certificate.
TestCa::Cert TestCa::Issue(const std::string& name, const std::string& alt_names) {
  Run("openssl req " + std::string(kNewKey) + " -subj '/CN=" + name + "' -keyout '" + name +
      ".key' -out '" + name + ".csr'\n" + "printf 'subjectAltName=" + alt_names + "\\n' > '" +
      name + ".ext'\n" + "openssl x509 -req -in '" + name +
      ".csr' -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile '" + name + ".ext' -out '" +
      name + ".pem'\n");
  return {dir + "/" + name + ".pem", dir + "/" + name + ".key"};
}

void TestCa::Run(const std::string& script) {
  // With set -e the first failing command ends the script, and its status reaches std::system
  // below.
  std::ofstream(dir + "/make.sh", std::ios::trunc) << "set -e; cd '" << dir << "'\n" << script;
  if (std::system(("sh '" + dir + "/make.sh' >'" + dir + "/log' 2>&1").c_str()) != 0) {
    std::ifstream in(dir + "/log");
    throw std::runtime_error("openssl could not make the test certificates: " +
                             std::string(std::istreambuf_iterator<char>(in), {}));
  }
}

}  // namespace testing_support
