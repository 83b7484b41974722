#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sentry/event.h"

namespace sentry {

struct User {
  std::string id;
  std::string email;
  std::string ip_address;
  std::string username;
};

// Delivers one event body synchronously. Implementations never print and never throw.
class Transport {
 public:
  virtual ~Transport() = default;
  // url: the store endpoint; auth: the X-Sentry-Auth value; body: the JSON event, asked for
  // its size first and then read once, as it is sent.
  virtual void Send(const std::string& url, const std::string& auth, Body& body) = 0;
  // The same for a body held whole.
  void Send(const std::string& url, const std::string& auth, const std::string& body);
};

// The libcurl transport. timeout bounds the whole exchange, from the call on: the body's size
// pass and its encoding as it is sent count against it. Send returns at most a moment after
// it, also when libcurl itself would not (see ExchangeStillRunning).
std::shared_ptr<Transport> NewHttpTransport(std::chrono::milliseconds timeout);

// True once Send has returned at its deadline with the exchange still running on a thread
// of its own. The process should then end without running its exit handlers (_exit), which
// would tear down libcurl's and OpenSSL's state under that thread.
bool ExchangeStillRunning();

struct ClientOptions {
  std::string dsn;  // empty: filled from SENTRY_DSN; still empty: no destination
  std::shared_ptr<Transport> transport;
};

class Client;
class Scope;

// Creates a client. Fails (null, with a reason) when the DSN is not empty and not valid.
std::shared_ptr<Client> NewClient(ClientOptions options, std::string* error);

class Scope {
 public:
  void SetUser(User user);
  void SetTag(const std::string& key, const std::string& value);

 private:
  friend class Hub;
  mutable std::mutex mu_;
  User user_;
  std::map<std::string, std::string> tags_;
};

// Joins a client and a scope. Both are fixed at construction, so a hub has no state of its
// own to guard: the scope locks itself, and the transport is called on the capturing thread.
class Hub {
 public:
  Hub(std::shared_ptr<Client> client, std::shared_ptr<Scope> scope);
  // Forms one message event at level "info", delivers it when the client has a destination
  // and returns its ID once the delivery attempt has ended. Never throws. The message's
  // pieces are encoded into the request as it is sent, each released as soon as it has
  // been; whatever is left is released before this returns.
  std::string CaptureMessage(Message message);
  std::string CaptureMessage(std::string message);

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<Scope> scope_;
};

// Reads what the client needs from the host once (the host name). Call at start-up.
void Init();

}  // namespace sentry
