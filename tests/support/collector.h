// A recording collection service on loopback, and the DSNs that lead to it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace testing_support {

// The largest event body, in bytes as sent (not compressed), that the collection service
// accepts: the build's SUPERVISOR_MAX_EVENT_BYTES, which the program keeps its reports within.
inline constexpr size_t kMaxEventBytes = MAX_EVENT_BYTES;

// The public key every test DSN carries.
inline constexpr char kTestKey[] = "0123456789abcdef0123456789abcdef";

// An http DSN for project 42 at host_port ("127.0.0.1:8080", "collector.example"), with the
// test key.
std::string HttpDsn(const std::string& host_port);
// The same at 127.0.0.1:port, for a server that is not a Collector (one that misbehaves).
std::string LocalDsn(int port);

// A collection service on 127.0.0.1 that records every request it gets and answers each
// with a small JSON object, or as respond says.
//
// A request whose body is larger than kMaxEventBytes is recorded too but answered 413 Payload
// Too Large, as the real service answers it, and fails the test when the collector goes away:
// the real service would have thrown the report away, so nothing the test checked of it would
// have reached anyone. A test that sends such a request on purpose calls AllowOversized.
class Collector {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // The value of a header (name in lower case), or "<none>".
    std::string header(const std::string& name) const;
  };
  using Respond = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit Collector(Respond respond = nullptr);
  // Listens at this port of 127.0.0.1 rather than a free one the kernel picks, for a DSN fixed
  // before the test runs (one compiled into a program); port() is 0 when it is taken.
  struct AtPort {
    int port;
  };
  explicit Collector(AtPort at);
  // Speaks HTTPS with this certificate chain and key (PEM files).
  Collector(const std::string& cert_file, const std::string& key_file, Respond respond = nullptr);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  int port() const { return port_; }
  // An http DSN for 127.0.0.1, or an https one for localhost, for project 42.
  std::string Dsn(const std::string& key = kTestKey) const;
  std::vector<Request> requests();
  // Requests over the limit are still answered 413, but are this test's own business.
  void AllowOversized() { allow_oversized_ = true; }
  // The sizes of the bodies that were over the limit, in the order they came.
  std::vector<size_t> oversized();

 private:
  struct Impl;
  void Listen(Respond respond, int port = 0);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  bool allow_oversized_ = false;
};

}  // namespace testing_support
