// The HTTP transport over libcurl. libcurl and its dependency chain take tens of
// milliseconds to load, and only a failing run sends a report, so the library is loaded with
// dlopen on the first send and called through a small table of function pointers.
#define CURL_DISABLE_TYPECHECK 1
// The fallbacks for older libraries use options that newer ones deprecate.
#define CURL_DISABLE_DEPRECATION 1
#include "sentry/curl_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "sentry/dsn.h"
#include "sentry/event.h"
#include "sentry/hub.h"

namespace sentry {

namespace {

constexpr const char* kCurlSoname = "libcurl.so.4";
// How much longer than the transfer's own time-out the caller waits for an exchange.
constexpr std::chrono::milliseconds kDeadlineSlack{500};

struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_version_info) version_info;
};

std::once_flag curl_once;
std::atomic<const CurlApi*> curl_api{nullptr};

template <typename F>
bool Bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

// Loads libcurl once; null when it cannot be loaded or initialised. The library stays
// loaded: libcurl must not be unloaded once initialised.
const CurlApi* LoadCurl() {
  std::call_once(curl_once, [] {
    void* lib = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    static CurlApi api;
    bool ok = Bind(lib, "curl_global_init", api.global_init) &&
              Bind(lib, "curl_easy_init", api.easy_init) &&
              Bind(lib, "curl_easy_setopt", api.easy_setopt) &&
              Bind(lib, "curl_easy_perform", api.easy_perform) &&
              Bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
              Bind(lib, "curl_slist_append", api.slist_append) &&
              Bind(lib, "curl_slist_free_all", api.slist_free_all) &&
              Bind(lib, "curl_version_info", api.version_info);
    if (!ok || api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    curl_api = &api;
  });
  return curl_api.load();
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::optional<int> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;  // from_chars would take "-0"
  }
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 0 || value > 65535) {
    return std::nullopt;
  }
  return value;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port". A bare IPv6 address (two colons or
// more, no brackets) is all host. Returns false when the form is broken.
bool SplitHostPort(std::string_view s, std::string_view* host,
                   std::optional<std::string_view>* port) {
  *port = std::nullopt;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    *host = s.substr(0, close + 1);
    std::string_view after = s.substr(close + 1);
    if (after.empty()) return true;
    if (after[0] != ':') return false;
    *port = after.substr(1);
    return true;
  }
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    *host = s.substr(0, colon);
    *port = s.substr(colon + 1);
    return true;
  }
  *host = s;
  return true;
}

struct Ip {
  int family = 0;
  unsigned char bytes[16] = {};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<Ip> ParseIp(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.find('\0') != std::string_view::npos) return std::nullopt;  // inet_pton would stop there
  std::string text(s);
  Ip ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool PrefixMatches(const Ip& a, const Ip& b, int bits) {
  if (a.family != b.family) return false;
  int full = bits / 8;
  if (std::memcmp(a.bytes, b.bytes, static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (a.bytes[full] & mask) == (b.bytes[full] & mask);
}

std::string_view TrimDot(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether a canonical host is this host: a loopback address or name, or the unspecified
// address, which a connection takes to this host as well.
bool IsLoopback(std::string_view host) {
  std::string name = ToLower(TrimDot(host));
  if (name == "localhost" || EndsWith(name, ".localhost")) return true;
  auto ip = ParseIp(host);
  if (!ip) return false;
  if (ip->family == AF_INET) {
    static const unsigned char kV4Any[4] = {0, 0, 0, 0};
    return ip->bytes[0] == 127 || std::memcmp(ip->bytes, kV4Any, 4) == 0;
  }
  static const unsigned char kV6Any[16] = {};
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->bytes, kV6Loopback, 16) == 0 || std::memcmp(ip->bytes, kV6Any, 16) == 0;
}

const char* FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = env(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
}

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// "host:port", "http://host", "socks5h://user:pw@[::1]:1080/" and the like, rewritten with
// its scheme and an explicit port; nothing when it cannot be used.
std::optional<std::string> NormalizeProxy(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string scheme = "http";
  size_t sep = value.find("://");
  if (sep != std::string_view::npos) {
    scheme = ToLower(value.substr(0, sep));
    value.remove_prefix(sep + 3);
  }
  int default_port;
  if (scheme == "http") {
    default_port = 80;
  } else if (scheme == "https") {
    default_port = 443;
  } else if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
             scheme == "socks5h") {
    default_port = 1080;
  } else {
    return std::nullopt;
  }
  std::string_view authority = value.substr(0, value.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? "" : authority.substr(0, at + 1);
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (!SplitHostPort(hostport, &host, &port_text) || host.empty()) return std::nullopt;
  if (host.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  if (host.find(':') != std::string_view::npos && host[0] != '[') {
    // A bare IPv6 address, which cannot carry a port: libcurl wants it in brackets.
    if (!ParseIp(host)) return std::nullopt;
    return scheme + "://" + std::string(userinfo) + "[" + std::string(host) +
           "]:" + std::to_string(default_port);
  }
  int port = default_port;
  if (port_text && !port_text->empty()) {
    auto parsed = ParsePort(*port_text);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  return scheme + "://" + std::string(userinfo) + std::string(host) + ":" + std::to_string(port);
}

struct CurlHandleDeleter {
  const CurlApi* api;
  void operator()(CURL* h) const { api->easy_cleanup(h); }
};
struct SlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

struct HeaderState {
  bool final_response = false;
  // The proxy tunnel's reply comes first and must be passed over (see its option below).
  bool skip_tunnel_reply = false;
};

// Ends the transfer at the end of the final response's header block: the status and the body
// play no part, and there is no reason to wait for the body.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  size_t len = size * count;
  auto* state = static_cast<HeaderState*>(user);
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    size_t space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::from_chars(line.data() + space + 1, line.data() + space + 4, status);
    }
    state->final_response = status < 100 || status >= 200;
    return len;
  }
  if ((line == "\r\n" || line == "\n") && state->final_response) {
    if (state->skip_tunnel_reply) {
      state->skip_tunnel_reply = false;
      state->final_response = false;
      return len;
    }
    return 0;  // stops the transfer
  }
  return len;
}

// Sets one option; false when this libcurl refuses it (an older one answers
// CURLE_UNKNOWN_OPTION for an option it does not know yet).
bool Set(const CurlApi* api, CURL* h, CURLoption option, auto value) {
  return api->easy_setopt(h, option, value) == CURLE_OK;
}

// What one exchange needs, owned jointly by the caller and the thread that carries it out.
// The body stays the caller's: the thread reads it only under mu and never once the caller
// has given up on the exchange, so nothing is left behind that the thread still reads.
struct Exchange {
  const CurlApi* api;
  std::string url;
  std::string auth;
  std::string proxy;
  curl_off_t body_size = 0;
  std::chrono::milliseconds timeout;

  std::mutex mu;
  std::condition_variable cv;
  Body* body;  // guarded by mu
  bool done = false;
  bool abandoned = false;
};

std::atomic<int> exchanges_in_flight{0};

// Hands libcurl the next part of the body, encoded as it goes.
size_t ReadBody(char* out, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::lock_guard lock(x->mu);
  if (x->abandoned) return CURL_READFUNC_ABORT;
  return x->body->Read(out, size * count);
}

// Runs one exchange to its end: an answer, a failure or the time-out. Never throws.
void Perform(Exchange& x) {
  try {
    // Also around the cleanup, which may still write to the connection (a TLS close notice).
    ScopedSigpipeBlock no_sigpipe;
    const CurlApi* api = x.api;
    std::unique_ptr<CURL, CurlHandleDeleter> handle(api->easy_init(), CurlHandleDeleter{api});
    if (!handle) return;
    std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{api});
    std::string auth_header = "X-Sentry-Auth: " + x.auth;
    // "Expect:" with no value stops libcurl from waiting for 100-continue on large bodies.
    for (const char* line : {"Content-Type: application/json", auth_header.c_str(), "Expect:"}) {
      curl_slist* grown = api->slist_append(headers.get(), line);
      if (grown == nullptr) return;
      headers.release();
      headers.reset(grown);
    }

    CURL* h = handle.get();
    long timeout_ms =
        static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, x.timeout.count()));
    std::string client = ClientId();
    HeaderState header_state;
    // Every option here is checked against the oldest libcurl the program runs with (7.29).
    // The exchange cannot do without these, and all of them were there by then: a library
    // that refuses one anyway gets no request rather than a different one. The options
    // after them only improve the exchange, which goes ahead without any it refuses.
    bool ok =
        Set(api, h, CURLOPT_URL, x.url.c_str()) && Set(api, h, CURLOPT_NOSIGNAL, 1L) &&
        Set(api, h, CURLOPT_TIMEOUT_MS, timeout_ms) && Set(api, h, CURLOPT_FOLLOWLOCATION, 0L) &&
        Set(api, h, CURLOPT_HTTPHEADER, headers.get()) &&
        // The body is read as it is sent, never held whole.
        Set(api, h, CURLOPT_POST, 1L) && Set(api, h, CURLOPT_POSTFIELDSIZE_LARGE, x.body_size) &&
        Set(api, h, CURLOPT_READFUNCTION, &ReadBody) && Set(api, h, CURLOPT_READDATA, &x) &&
        Set(api, h, CURLOPT_WRITEFUNCTION, &DiscardBody) &&
        Set(api, h, CURLOPT_HEADERFUNCTION, &OnHeaderLine) &&
        Set(api, h, CURLOPT_HEADERDATA, &header_state) &&
        // libcurl's own reading of the proxy variables differs from ours; ours alone
        // apply (CURLOPT_NOPROXY: 7.19.4).
        Set(api, h, CURLOPT_PROXY, x.proxy.c_str()) && Set(api, h, CURLOPT_NOPROXY, "") &&
        Set(api, h, CURLOPT_SSL_VERIFYPEER, 1L) && Set(api, h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ok) return;
    // Only http and https, also for a redirect, were one ever followed (the text form is
    // 7.85's; the bit mask before it is 7.19.4's).
    if (!Set(api, h, CURLOPT_PROTOCOLS_STR, "http,https")) {
      Set(api, h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
    Set(api, h, CURLOPT_VERBOSE, 0L);
    Set(api, h, CURLOPT_NOPROGRESS, 1L);
    Set(api, h, CURLOPT_USERAGENT, client.c_str());
    // A proxy tunnel's own reply is not the answer (7.54). Without the option the reply
    // reaches the header callback, which then skips its header block.
    header_state.skip_tunnel_reply = !x.proxy.empty() && x.url.rfind("https:", 0) == 0 &&
                                     !Set(api, h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl ignores the variables with which OpenSSL programs choose another trust store.
    // Verification stays on whatever happens here; a refusal leaves the default store.
    if (const char* file = NonEmptyEnv("SSL_CERT_FILE")) {
      Set(api, h, CURLOPT_CAINFO, file);
      Set(api, h, CURLOPT_PROXY_CAINFO, file);  // 7.52
    }
    if (const char* dir = NonEmptyEnv("SSL_CERT_DIR")) {
      Set(api, h, CURLOPT_CAPATH, dir);
      Set(api, h, CURLOPT_PROXY_CAPATH, dir);  // 7.52
    }
    // Lets the cleanup leave a hanging name lookup behind instead of joining it (7.87). The
    // caller's own deadline covers older libraries.
    Set(api, h, CURLOPT_QUICK_EXIT, 1L);

    // The result does not matter: an answer, a failure and the time-out all end the attempt,
    // and stopping after the headers shows up as a write error.
    api->easy_perform(h);
  } catch (...) {
    // Delivery is best effort: nothing escapes and nothing is printed.
  }
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  using Transport::Send;
  void Send(const std::string& url, const std::string& auth, Body& body) override {
    try {
      SendOrThrow(url, auth, body);
    } catch (...) {
      // Delivery is best effort: nothing escapes and nothing is printed.
    }
  }

 private:
  void SendOrThrow(const std::string& url, const std::string& auth, Body& body) {
    // The bound covers the whole report: the body's size pass and its encoding included.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    auto target = ParseTarget(url);
    if (!target) return;
    auto proxy = ProxyFor(*target, [](const char* name) { return std::getenv(name); });
    if (!proxy) return;
    // The key comes from a DSN that admits no control characters, but this class may be
    // handed any text: a line break would smuggle in a header of its own.
    if (auth.find_first_of("\r\n") != std::string::npos) return;
    // Loaded and initialised here, before the exchange's thread starts.
    const CurlApi* api = LoadCurl();
    if (api == nullptr) return;

    auto x = std::make_shared<Exchange>();
    x->api = api;
    x->url = url;
    x->auth = auth;
    x->proxy = std::move(*proxy);
    x->body = &body;
    // The exact length first, for Content-Length: a pass over the body that encodes nothing
    // and cannot block, so it runs here.
    x->body_size = static_cast<curl_off_t>(body.Size());
    x->timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());

    // libcurl bounds the transfer, but not everything around it: an older library joins a
    // name lookup that hangs when the handle is cleaned up, and one built without the
    // threaded resolver blocks in the lookup itself. So the exchange runs on a thread of its
    // own, and the caller waits for it only a little longer than the time-out.
    exchanges_in_flight.fetch_add(1);
    std::thread worker;
    try {
      worker = std::thread([x] {
        Perform(*x);
        std::lock_guard lock(x->mu);
        x->done = true;
        x->cv.notify_all();
      });
    } catch (const std::system_error&) {
      exchanges_in_flight.fetch_sub(1);
      return;  // no thread, no attempt
    }
    std::unique_lock lock(x->mu);
    if (x->cv.wait_until(lock, deadline + kDeadlineSlack, [&] { return x->done; })) {
      lock.unlock();
      worker.join();
      exchanges_in_flight.fetch_sub(1);
    } else {
      // The body is no longer read once this is set under the lock.
      x->abandoned = true;
      lock.unlock();
      // Still counted: the process must not run its exit handlers under this thread.
      worker.detach();
    }
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::optional<Target> ParseTarget(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Target target;
  target.scheme = ToLower(url.substr(0, sep));
  int default_port;
  if (target.scheme == "http") {
    default_port = 80;
  } else if (target.scheme == "https") {
    default_port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::optional<std::string_view> port;
  if (!SplitHostPort(authority, &host, &port) || host.empty()) return std::nullopt;
  target.host = std::string(host);
  target.port = default_port;
  if (port && !port->empty()) {
    auto parsed = ParsePort(*port);
    if (!parsed) return std::nullopt;
    target.port = *parsed;
  }
  return target;
}

std::optional<std::string> ProxyFor(const Target& target, const EnvLookup& env) {
  // Judged on the host libcurl connects to, not on how the URL spells it.
  auto host = CanonicalHost(target.host);
  if (!host) return std::nullopt;
  if (IsLoopback(*host)) return "";
  const char* proxy = target.scheme == "https" ? FirstSet(env, "HTTPS_PROXY", "https_proxy")
                                               : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (proxy == nullptr) return "";
  if (const char* no_proxy = FirstSet(env, "NO_PROXY", "no_proxy")) {
    if (NoProxyMatches(no_proxy, *host, target.port)) return "";
  }
  return NormalizeProxy(proxy);
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port) {
  auto canonical = CanonicalHost(host);
  if (!canonical) return false;
  std::string name = ToLower(TrimDot(*canonical));
  // An address has no subdomains: only address and range entries (and "*") apply to it.
  auto host_ip = ParseIp(name);
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string_view raw = no_proxy.substr(0, comma);
    no_proxy = comma == std::string_view::npos ? "" : no_proxy.substr(comma + 1);
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    if (raw.empty()) continue;
    if (raw == "*") return true;
    std::string entry = ToLower(raw);

    std::string_view entry_host;
    std::optional<std::string_view> entry_port;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      // A CIDR range, never with a port.
      auto base = ParseIp(std::string_view(entry).substr(0, slash));
      auto bits = ParsePort(std::string_view(entry).substr(slash + 1));
      if (base && bits && *bits <= base->bits() && host_ip &&
          PrefixMatches(*base, *host_ip, *bits)) {
        return true;
      }
      continue;
    }
    if (!SplitHostPort(entry, &entry_host, &entry_port)) continue;
    if (entry_port) {
      auto wanted = ParsePort(*entry_port);
      if (!wanted || *wanted != port) continue;
    }
    if (entry_host == "*") return true;  // "*:port"
    if (auto ip = ParseIp(entry_host)) {
      if (host_ip && PrefixMatches(*ip, *host_ip, ip->bits())) return true;
      continue;
    }
    if (host_ip) continue;
    std::string_view domain = TrimDot(entry_host);
    if (domain.substr(0, 2) == "*.") domain.remove_prefix(1);
    if (domain.empty()) continue;
    if (domain[0] == '.') {
      if (name.size() > domain.size() && EndsWith(name, domain)) return true;
    } else if (name == domain || (name.size() > domain.size() && EndsWith(name, domain) &&
                                  name[name.size() - domain.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::string LoadedCurlVersion() {
  const CurlApi* api = curl_api.load();
  if (api == nullptr) return "";
  const curl_version_info_data* data = api->version_info(CURLVERSION_NOW);
  return data != nullptr && data->version != nullptr ? data->version : "";
}

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  sigset_t pipe_only, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (sigpending(&pending) == 0) was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_) == 0;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  if (!blocked_) return;
  // A SIGPIPE that was pending before belongs to someone else and is left alone.
  if (!was_pending_) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

bool ExchangeStillRunning() { return exchanges_in_flight.load() != 0; }

std::shared_ptr<Transport> NewHttpTransport(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlTransport>(timeout);
}

}  // namespace sentry
