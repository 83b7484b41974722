// The libcurl exchange, run on a thread of its own so that its time bound always holds.
#include "sentry/curl_transport.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sentry/curl_api.h"
#include "sentry/env.h"
#include "sentry/event.h"
#include "sentry/proxy.h"
#include "sentry/resolve.h"
#include "sentry/sigpipe.h"
#include "utils/base/thread.h"

namespace sentry {

namespace {

// How much longer than the transfer's own time-out the caller waits for an exchange.
constexpr std::chrono::milliseconds kDeadlineSlack{500};

struct CurlHandleDeleter {
  const CurlApi* api;
  void operator()(CURL* h) const { api->easy_cleanup(h); }
};
struct SlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends each line to list; false when memory runs out.
bool Append(Slist& list, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    curl_slist* grown = list.get_deleter().api->slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    list.release();
    list.reset(grown);
  }
  return true;
}

// The first libcurl that takes several addresses in one CURLOPT_RESOLVE entry.
constexpr unsigned kResolveAddressListSince = 0x073b00;  // 7.59.0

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
  bool https = false;
  std::string host;  // canonical, as the request carries it
  int port = 0;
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

// Whether host (in its canonical form: an IPv6 address in brackets) is an address, which
// libcurl connects to without a name lookup.
bool IsAddressLiteral(const std::string& host) {
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, bare.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
}

// Whether this thread may run an exchange itself: the process's first thread has the stack
// RLIMIT_STACK gave it at exec, which may be a few KiB.
bool MainStackIsRoomy() {
  rlimit limit;
  return ::getrlimit(RLIMIT_STACK, &limit) == 0 &&
         (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= utils::Thread::kStackSize);
}

// Runs one exchange to its end: an answer, a failure or the time-out. Never throws.
void Perform(Exchange& x) {
  try {
    // Also around the cleanup, which may still write to the connection (a TLS close notice).
    ScopedSigpipeBlock no_sigpipe;
    const CurlApi* api = x.api;
    std::unique_ptr<CURL, CurlHandleDeleter> handle(api->easy_init(), CurlHandleDeleter{api});
    if (!handle) return;
    Slist headers(nullptr, SlistDeleter{api});
    // "Expect:" with no value stops libcurl from waiting for 100-continue on large bodies.
    if (!Append(headers,
                {"Content-Type: application/json", "X-Sentry-Auth: " + x.auth, "Expect:"})) {
      return;
    }
    // Every name libcurl would look up is looked up here, on this thread, whose stack is
    // ours: libcurl's threaded resolver starts a thread of its own, with the stack
    // RLIMIT_STACK gives, and finds a name it is handed already in its cache. A name with no
    // address here would have none there either.
    const curl_version_info_data* info = api->version_info(CURLVERSION_NOW);
    auto resolved = LookUp(LookedUpByLibcurl(x.host, x.port, x.proxy),
                           info != nullptr && info->version_num >= kResolveAddressListSince);
    if (!resolved) return;
    Slist resolve(nullptr, SlistDeleter{api});
    if (!Append(resolve, *resolved)) return;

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
        Set(api, h, CURLOPT_SSL_VERIFYPEER, 1L) && Set(api, h, CURLOPT_SSL_VERIFYHOST, 2L) &&
        (!resolve || Set(api, h, CURLOPT_RESOLVE, resolve.get()));  // 7.21.3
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
    header_state.skip_tunnel_reply =
        !x.proxy.empty() && x.https && !Set(api, h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl ignores the variables with which OpenSSL programs choose another trust store.
    // Verification stays on whatever happens here; a refusal leaves the default store.
    if (std::optional<std::string> file = NonEmptyEnv("SSL_CERT_FILE")) {
      Set(api, h, CURLOPT_CAINFO, file->c_str());
      Set(api, h, CURLOPT_PROXY_CAINFO, file->c_str());  // 7.52
    }
    if (std::optional<std::string> dir = NonEmptyEnv("SSL_CERT_DIR")) {
      Set(api, h, CURLOPT_CAPATH, dir->c_str());
      Set(api, h, CURLOPT_PROXY_CAPATH, dir->c_str());  // 7.52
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

  void Send(const Request& request) override {
    try {
      SendOrThrow(request);
    } catch (...) {
      // Delivery is best effort: nothing escapes and nothing is printed.
    }
  }

  std::map<std::string, std::string> Modules() const override {
    std::string loaded = LoadedCurlVersion();
    return {{"libcurl", loaded.empty() ? std::string(LIBCURL_VERSION) : loaded}};
  }

 private:
  void SendOrThrow(const Request& request) {
    // The bound covers the whole report: the body's size pass and its encoding included.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    if (request.body == nullptr) return;
    if (request.scheme != "http" && request.scheme != "https") return;
    auto proxy = ProxyFor(request.scheme, request.host, request.port,
                          [](const char* name) { return std::getenv(name); });
    if (!proxy) return;
    // The key comes from a DSN that admits no control characters, but this class may be
    // handed any request: a line break would smuggle in a header of its own.
    if (request.auth.find_first_of("\r\n") != std::string::npos) return;
    // Loaded and initialised here, before the exchange's thread starts.
    const CurlApi* api = LoadCurl();
    if (api == nullptr) return;

    auto x = std::make_shared<Exchange>();
    x->api = api;
    x->https = request.scheme == "https";
    x->host = request.host;
    x->port = request.port;
    x->url = request.url;
    x->auth = request.auth;
    x->proxy = std::move(*proxy);
    x->body = request.body;
    // The exact length first, for Content-Length: a pass over the body that encodes nothing
    // and cannot block, so it runs here.
    x->body_size = static_cast<curl_off_t>(request.body->Size());
    x->timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());

    // libcurl bounds the transfer, but not everything around it: an older library joins a
    // name lookup that hangs when the handle is cleaned up, and one built without the
    // threaded resolver blocks in the lookup itself. So the exchange runs on a thread of its
    // own, and the caller waits for it only a little longer than the time-out.
    // The thread's stack is of a fixed size (utils::Thread), not the one RLIMIT_STACK gives
    // a plain thread: a parent may have set that as low as 16 KiB, far too little for a name
    // lookup or a TLS handshake.
    exchanges_in_flight.fetch_add(1);
    utils::Thread worker;
    try {
      worker = utils::Thread([x] {
        Perform(*x);
        std::lock_guard lock(x->mu);
        x->done = true;
        x->cv.notify_all();
      });
    } catch (const std::system_error&) {
      // No thread to be had (a process limit, say). Without a name lookup, the one step
      // libcurl may not bound, the exchange can run here within its time-out, on a stack
      // that has room for it; otherwise there is no attempt.
      if (x->proxy.empty() && IsAddressLiteral(request.host) && MainStackIsRoomy()) Perform(*x);
      exchanges_in_flight.fetch_sub(1);
      return;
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

bool ExchangeStillRunning() { return exchanges_in_flight.load() != 0; }

std::shared_ptr<Transport> NewHttpTransport(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlTransport>(timeout);
}

}  // namespace sentry
