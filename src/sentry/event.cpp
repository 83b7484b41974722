// The event's fields and standard additions as JSON, event IDs, timestamps, the host name.
#include "sentry/event.h"

#include <gnu/libc-version.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "sentry/ascii.h"
#include "sentry/json_string.h"

#ifndef SENTRY_CLIENT_VERSION
// Applies only when the build does not set the version; the value reaches both the sdk field and
// ClientId().
#define SENTRY_CLIENT_VERSION "0.0.0"
#endif

namespace sentry {

const char* const kClientName = "supervisor.sentry";
const char* const kClientVersion = SENTRY_CLIENT_VERSION;

std::string ClientId() { return std::string(kClientName) + "/" + kClientVersion; }

namespace {

// Never fails as a whole: when uname does, device and os are left out and runtime alone remains.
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
  // This is the glibc loaded at run time; Modules gives the one whose headers were compiled
  // against, so the two may differ.
  contexts["runtime"] = {{"name", "glibc"}, {"version", ValidUtf8(::gnu_get_libc_version())}};
  return contexts;
}

std::string Version(int major, int minor, int patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// What the program was built from: the versions fixed at build time, and the event's own.
nlohmann::json Modules(const Event& event) {
  nlohmann::json modules = nlohmann::json::object();
  // The event's own modules go in first, so an entry set below wins over one of the same name.
  for (const auto& [name, version] : event.modules) modules[ValidUtf8(name)] = ValidUtf8(version);
  modules["nlohmann-json"] = Version(NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                                     NLOHMANN_JSON_VERSION_PATCH);
  modules["glibc"] = std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__);
#if defined(__clang__)
  // clang defines __GNUC__ as well, so it has to be tested first or its builds would be listed as
  // gcc.
  modules["clang"] = Version(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  modules["gcc"] = Version(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
  return modules;
}

// Guards host_name, which ReadHostName replaces and HostName copies, possibly on different
// threads.
std::mutex host_name_mu;
std::optional<std::string> host_name;

}  // namespace

// Everything but the message goes through the JSON library; the message is encoded after it,
// so that the library never holds a copy of it.
std::string EventHead(const Event& event) {
  nlohmann::json j = nlohmann::json::object();
  // dump() throws on a string that is not valid UTF-8, so the event's strings, map keys included,
  // are repaired before they go in.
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
  // An unset optional leaves its key out, while one set to an empty string is still written as "".
  if (event.server_name) j["server_name"] = ValidUtf8(*event.server_name);
  if (event.release) j["release"] = ValidUtf8(*event.release);
  if (event.environment) j["environment"] = ValidUtf8(*event.environment);
  j["platform"] = "native";
  j["sdk"] = {{"name", kClientName}, {"version", kClientVersion}};
  j["contexts"] = Contexts();
  j["modules"] = Modules(event);
  std::string head = j.dump();  // "{...}", never empty of members
  // Without its brace the object can be continued: {"a":1} becomes {"a":1 and kMessageKey, which
  // starts with a comma, follows directly.
  head.pop_back();
  return head;
}

std::string NewEventId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // The system call itself: the C library's wrapper is newer (glibc 2.25) than the oldest
    // C library the program runs with.
    long n = ::syscall(SYS_getrandom, bytes + got, sizeof bytes - got, 0);
    // A signal only means trying again. Any other error leaves got short, and the fallback below
    // then draws all 16 bytes anew.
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
      // Reached when the random device throws. Mixing in the process ID gives two processes that
      // read the same clock value different seeds.
      std::mt19937_64 fallback(static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
      for (auto& b : bytes) b = static_cast<unsigned char>(fallback());
    }
  }
  // The high half of byte 6 becomes 4, so 0xff turns into 0x4f and id[12] is always '4'.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10: 0xff turns into 0xbf, and id[16] is one of 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string id(32, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    id[2 * i] = ascii::kHexDigits[bytes[i] >> 4];
    id[2 * i + 1] = ascii::kHexDigits[bytes[i] & 0xf];
  }
  return id;
}

std::string LocalTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor, unlike duration_cast, rounds down before the epoch too, which keeps micros within 0 to
  // 999999: -0.25 s gives second -1 and 750000 microseconds.
  auto seconds = floor<std::chrono::seconds>(when);
  auto micros = duration_cast<microseconds>(when - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) {
    ::gmtime_r(&t, &local);
    // The fields now hold UTC, so the printed offset must be +00:00.
    local.tm_gmtoff = 0;
  }
  char date[64];
  size_t n = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  long offset_minutes = local.tm_gmtoff / 60;
  // The sign is taken before the value is made positive, since hours and minutes are printed
  // apart: -12600 s is -210 minutes and gives "-03:30", where the negative value would give
  // "-03:-30".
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
  // The size passed leaves out the last byte of the zeroed buffer, so the name is terminated
  // whatever gethostname writes.
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') read = std::string(name);
  std::lock_guard lock(host_name_mu);
  // A failed read stores nothing, which also clears a name read earlier.
  host_name = std::move(read);
}

// Returns a copy made under the lock; it is empty until ReadHostName has succeeded, and EventHead
// then omits server_name.
std::optional<std::string> HostName() {
  std::lock_guard lock(host_name_mu);
  return host_name;
}

}  // namespace sentry
