// The client, the scope and the hub that captures a message into an event and sends it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sentry/event.h"
#include "sentry/message.h"
#include "sentry/transport.h"

namespace sentry {

struct User {
  std::string id;
  std::string email;
  std::string ip_address;
  std::string username;
};

struct ClientOptions {
  std::string dsn;  // empty: filled from SENTRY_DSN; still empty: no destination
  std::shared_ptr<Transport> transport;
  // The largest request body the collector takes (it answers a larger one with 413 and
  // drops the event); 0 for no limit.
  uint64_t max_event_bytes = 0;
};

// Makes the message of an event for the room it may take: the bytes of its JSON string
// literal, the quotes left out (sentry::JsonEscaper counts them).
using MessageMaker = std::function<Message(uint64_t room)>;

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
  // and returns its ID once the delivery attempt has ended. Never throws. The message is
  // made to fit the client's event limit; make is called only when the event is to be
  // delivered. An event that does not fit all the same is not sent: the collector would
  // only throw it away. The message's pieces are encoded into the request as it is sent,
  // each released as soon as it has been; whatever is left is released before this returns.
  std::string CaptureMessage(const MessageMaker& make);

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<Scope> scope_;
};

// Reads what the client needs from the host once (the host name). Call at start-up.
void Init();

}  // namespace sentry
