// Builds events from messages and the scope, and hands them to the transport.
#include "sentry/hub.h"

#include <ctime>
#include <limits>
#include <optional>

#include "sentry/dsn.h"
#include "sentry/env.h"
#include "sentry/event.h"
#include "sentry/event_body.h"

namespace sentry {

// Fixed once made: what the environment said when the client was created.
class Client {
 public:
  std::optional<Dsn> dsn;  // none: events are formed but not sent
  std::shared_ptr<Transport> transport;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  uint64_t max_event_bytes = 0;
};

std::shared_ptr<Client> NewClient(ClientOptions options, std::string* error) {
  try {
    auto client = std::make_shared<Client>();
    std::string dsn = std::move(options.dsn);
    if (dsn.empty()) dsn = NonEmptyEnv("SENTRY_DSN").value_or("");
    if (!dsn.empty()) {
      client->dsn = Dsn::Parse(dsn, error);
      if (!client->dsn) return nullptr;
    }
    client->transport = std::move(options.transport);
    client->release = NonEmptyEnv("SENTRY_RELEASE");
    client->environment = NonEmptyEnv("SENTRY_ENVIRONMENT");
    client->max_event_bytes = options.max_event_bytes;
    return client;
  } catch (...) {
    if (error) *error = "out of memory";
    return nullptr;
  }
}

void Scope::SetUser(User user) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
}

void Scope::SetTag(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  tags_[key] = value;
}

Hub::Hub(std::shared_ptr<Client> client, std::shared_ptr<Scope> scope)
    : client_(std::move(client)), scope_(std::move(scope)) {}

std::string Hub::CaptureMessage(const MessageMaker& make) {
  std::string id;
  try {
    id = NewEventId();
    const Client* client = client_.get();
    bool deliver = client != nullptr && client->dsn && client->transport != nullptr;
    if (!deliver) return id;
    Event event;
    event.event_id = id;
    event.timestamp = LocalTimestamp(std::chrono::system_clock::now());
    if (scope_) {
      std::lock_guard lock(scope_->mu_);
      event.user_id = scope_->user_.id;
      event.user_email = scope_->user_.email;
      event.user_ip_address = scope_->user_.ip_address;
      event.user_username = scope_->user_.username;
      event.tags = scope_->tags_;
    }
    event.server_name = HostName();
    event.release = client->release;
    event.environment = client->environment;
    event.modules = client->transport->Modules();
    uint64_t room = std::numeric_limits<uint64_t>::max();
    if (client->max_event_bytes > 0) {
      // The body is the event's other fields, the message's key, its string literal and the
      // closing brace.
      uint64_t around = EventHead(event).size() + kMessageKey.size() + 3;
      room = client->max_event_bytes > around ? client->max_event_bytes - around : 0;
    }
    // The message goes into the body, which encodes it piece by piece as it is sent.
    EventBody body(event, make(room));
    if (client->max_event_bytes > 0 && body.Size() > client->max_event_bytes) return id;
    std::string auth = AuthHeader(*client->dsn, std::time(nullptr), ClientId());
    client->transport->Send(StoreRequest(*client->dsn, std::move(auth), body));
  } catch (...) {
    // Reporting never disturbs the caller; the ID stands for the event even when it was lost.
  }
  return id;
}

void Init() { ReadHostName(); }

}  // namespace sentry
