// The recording collector: an HTTP(S) server on loopback, over cpp-httplib.
#include "support/collector.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

struct Collector::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::mutex mu;
  std::vector<Request> requests;
  std::vector<size_t> oversized;
};

std::string Collector::Request::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "<none>" : it->second;
}

Collector::Collector(Respond respond) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  Listen(std::move(respond));
}

Collector::Collector(AtPort at) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  Listen(nullptr, at.port);
}

Collector::Collector(const std::string& cert_file, const std::string& key_file, Respond respond)
    : impl_(std::make_unique<Impl>()), tls_(true) {
  impl_->server = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  if (!impl_->server->is_valid()) throw std::runtime_error("TLS collector: bad certificate");
  Listen(std::move(respond));
}

void Collector::Listen(Respond respond, int port) {
  auto handler = [this, respond](const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers[Lower(k)] = v;
    const bool too_large = req.body.size() > kMaxEventBytes;
    {
      std::lock_guard lock(impl_->mu);
      impl_->requests.push_back(std::move(r));
      if (too_large) impl_->oversized.push_back(req.body.size());
    }
    if (too_large) {
      // Before respond: the real service turns the body away before anything reads it.
      res.status = 413;
      res.set_content("{\"detail\":\"event too large\"}", "application/json");
    } else if (respond) {
      respond(req, res);
    } else {
      res.set_content("{\"id\":\"0\"}", "application/json");
    }
  };
  impl_->server->Post(".*", handler);
  impl_->server->Get(".*", handler);
  if (port == 0) {
    port_ = impl_->server->bind_to_any_port("127.0.0.1");
  } else {
    port_ = impl_->server->bind_to_port("127.0.0.1", port) ? port : 0;
    if (port_ == 0) return;  // nothing to serve; the test says why
  }
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // A stop before the server runs would be missed, and the destructor would wait forever.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Collector::~Collector() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Here rather than at each request: the server's thread is no test's, and a failure of the
  // test that owns the collector is reported with that test's own trace.
  if (!allow_oversized_ && !impl_->oversized.empty()) {
    ADD_FAILURE() << impl_->oversized.size() << " request(s) over the collector's limit of "
                  << kMaxEventBytes << " bytes (the first " << impl_->oversized.front()
                  << " bytes) were answered 413 Payload Too Large: a real collector would have "
                     "thrown the report away";
  }
}

std::string HttpDsn(const std::string& host_port) {
  return "http://" + std::string(kTestKey) + "@" + host_port + "/42";
}

std::string LocalDsn(int port) { return HttpDsn("127.0.0.1:" + std::to_string(port)); }

std::string Collector::Dsn(const std::string& key) const {
  return (tls_ ? "https://" + key + "@localhost:" : "http://" + key + "@127.0.0.1:") +
         std::to_string(port_) + "/42";
}

std::vector<Collector::Request> Collector::requests() {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<size_t> Collector::oversized() {
  std::lock_guard lock(impl_->mu);
  return impl_->oversized;
}

}  // namespace testing_support
