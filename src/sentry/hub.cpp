#include "sentry/hub.h"

namespace sentry {

class Client {};

std::shared_ptr<Transport> NewHttpTransport(std::chrono::milliseconds) { return nullptr; }

std::shared_ptr<Client> NewClient(ClientOptions, std::string*) {
  return std::make_shared<Client>();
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

std::string Hub::CaptureMessage(std::string) { return std::string(32, '0'); }

void Init() {}

}  // namespace sentry
