#include "sentry/event.h"

#include <curl/curlver.h>
#include <gnu/libc-version.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "sentry/curl_transport.h"

#ifndef SENTRY_CLIENT_VERSION
#define SENTRY_CLIENT_VERSION "0.0.0"
#endif

namespace sentry {

const char* const kClientName = "supervisor.sentry";
const char* const kClientVersion = SENTRY_CLIENT_VERSION;

std::string ClientId() { return std::string(kClientName) + "/" + kClientVersion; }

namespace {

bool IsContinuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence that starts at p, or 0 when the byte at p does not
// start one. The ranges for the second byte exclude overlong forms, UTF-16 surrogates and
// code points above U+10FFFF.
size_t SequenceLength(const unsigned char* p, size_t n) {
  unsigned char b = p[0];
  if (b < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (!IsContinuation(p[i])) return 0;
  }
  return len;
}

constexpr char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

// Bytes that stand for themselves inside a JSON string.
bool IsPlainAscii(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

char ShortEscape(unsigned char b) {
  switch (b) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

nlohmann::json Contexts() {
  nlohmann::json contexts = nlohmann::json::object();
  utsname u{};
  if (::uname(&u) == 0) {
    contexts["device"] = {{"arch", ValidUtf8(u.machine)}};
    contexts["os"] = {{"name", ValidUtf8(u.sysname)},
                      {"version", ValidUtf8(u.release)},
                      {"kernel_version", ValidUtf8(u.release)},
                      {"build", ValidUtf8(u.version)}};
  }
  contexts["runtime"] = {{"name", "glibc"}, {"version", ValidUtf8(::gnu_get_libc_version())}};
  return contexts;
}

std::string Version(int major, int minor, int patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// What the program was built from: versions fixed at build time, except libcurl's, which is
// the loaded library's once a report has loaded it.
nlohmann::json Modules() {
  nlohmann::json modules = nlohmann::json::object();
  modules["nlohmann-json"] = Version(NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                                     NLOHMANN_JSON_VERSION_PATCH);
  std::string curl = LoadedCurlVersion();
  modules["libcurl"] = curl.empty() ? std::string(LIBCURL_VERSION) : ValidUtf8(curl);
  modules["glibc"] = std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__);
#if defined(__clang__)
  modules["clang"] = Version(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  modules["gcc"] = Version(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
  return modules;
}

std::mutex host_name_mu;
std::optional<std::string> host_name;

}  // namespace

size_t JsonStringSize(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t size = 2;
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (IsPlainAscii(b)) {
      ++size;
      ++i;
    } else if (b < 0x80) {
      size += ShortEscape(b) ? 2 : 6;
      ++i;
    } else if (size_t len = SequenceLength(p + i, n - i)) {
      size += len;
      i += len;
    } else {
      size += 3;
      ++i;
    }
  }
  return size;
}

char* WriteJsonString(std::string_view s, char* out) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  *out++ = '"';
  for (size_t i = 0; i < n;) {
    // Copy runs of plain bytes at once: that is nearly all of a command's output.
    size_t run = i;
    while (run < n && IsPlainAscii(p[run])) ++run;
    if (run > i) {
      std::memcpy(out, p + i, run - i);
      out += run - i;
      i = run;
      continue;
    }
    unsigned char b = p[i];
    if (b < 0x80) {
      *out++ = '\\';
      if (char e = ShortEscape(b)) {
        *out++ = e;
      } else {
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHex[b >> 4];
        *out++ = kHex[b & 0xf];
      }
      ++i;
    } else if (size_t len = SequenceLength(p + i, n - i)) {
      std::memcpy(out, p + i, len);
      out += len;
      i += len;
    } else {
      std::memcpy(out, kReplacement, 3);
      out += 3;
      ++i;
    }
  }
  *out++ = '"';
  return out;
}

std::string ValidUtf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    if (size_t len = SequenceLength(p + i, n - i)) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out.append(kReplacement, 3);
      ++i;
    }
  }
  return out;
}

std::string EventJson(const Event& event) {
  try {
    // Everything but the message goes through the JSON library; the message is spliced in
    // afterwards so that the library never holds a copy of it.
    nlohmann::json j = nlohmann::json::object();
    j["event_id"] = ValidUtf8(event.event_id);
    j["timestamp"] = ValidUtf8(event.timestamp);
    j["level"] = ValidUtf8(event.level);
    nlohmann::json user = nlohmann::json::object();
    if (!event.user_id.empty()) user["id"] = ValidUtf8(event.user_id);
    if (!event.user_email.empty()) user["email"] = ValidUtf8(event.user_email);
    if (!event.user_ip_address.empty()) user["ip_address"] = ValidUtf8(event.user_ip_address);
    if (!event.user_username.empty()) user["username"] = ValidUtf8(event.user_username);
    j["user"] = std::move(user);
    nlohmann::json tags = nlohmann::json::object();
    for (const auto& [key, value] : event.tags) tags[ValidUtf8(key)] = ValidUtf8(value);
    j["tags"] = std::move(tags);
    if (event.server_name) j["server_name"] = ValidUtf8(*event.server_name);
    if (event.release) j["release"] = ValidUtf8(*event.release);
    if (event.environment) j["environment"] = ValidUtf8(*event.environment);
    j["platform"] = "native";
    j["sdk"] = {{"name", kClientName}, {"version", kClientVersion}};
    j["contexts"] = Contexts();
    j["modules"] = Modules();
    std::string rest = j.dump();  // "{...}", never empty of members

    constexpr std::string_view kKey = ",\"message\":";
    size_t message_size = JsonStringSize(event.message);
    std::string body;
    body.resize(rest.size() - 1 + kKey.size() + message_size + 1);
    char* out = body.data();
    std::memcpy(out, rest.data(), rest.size() - 1);
    out += rest.size() - 1;
    std::memcpy(out, kKey.data(), kKey.size());
    out += kKey.size();
    out = WriteJsonString(event.message, out);
    *out = '}';
    return body;
  } catch (...) {
    return "";
  }
}

std::string NewEventId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // The system call itself: the C library's wrapper is newer (glibc 2.25) than the oldest
    // C library the program runs with.
    long n = ::syscall(SYS_getrandom, bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // No getrandom (a very old kernel or a filter): the standard device still draws from the
    // system's source.
    try {
      std::random_device device;
      for (auto& b : bytes) b = static_cast<unsigned char>(device());
    } catch (...) {
      std::mt19937_64 fallback(static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
      for (auto& b : bytes) b = static_cast<unsigned char>(fallback());
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string id(32, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
  return id;
}

std::string LocalTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(when);
  auto micros = duration_cast<microseconds>(when - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) {
    ::gmtime_r(&t, &local);
    local.tm_gmtoff = 0;
  }
  char date[64];
  size_t n = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  long offset_minutes = local.tm_gmtoff / 60;
  char sign = offset_minutes < 0 ? '-' : '+';
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  char tail[64];
  std::snprintf(tail, sizeof tail, ".%06lld%c%02ld:%02ld", static_cast<long long>(micros), sign,
                offset_minutes / 60, offset_minutes % 60);
  return std::string(date, n) + tail;
}

void ReadHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  std::optional<std::string> read;
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') read = std::string(name);
  std::lock_guard lock(host_name_mu);
  host_name = std::move(read);
}

std::optional<std::string> HostName() {
  std::lock_guard lock(host_name_mu);
  return host_name;
}

}  // namespace sentry
