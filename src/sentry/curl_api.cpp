// Loads libcurl at run time and fills the table of the functions the transport calls.
#include "sentry/curl_api.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace sentry {

namespace {

constexpr const char* kCurlSoname = "libcurl.so.4";

std::once_flag curl_once;
// Set last, once every function is bound and global_init has succeeded, so non-null means a
// complete table. Atomic because LoadedCurlVersion reads it without passing through curl_once.
std::atomic<const CurlApi*> curl_api{nullptr};

// F is deduced from the table's field, so the cast always matches the type declared in curl.h.
template <typename F>
bool Bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace

const CurlApi* LoadCurl() {
  // An early return also uses up the flag: a failed load is not retried, and later calls return
  // null.
  std::call_once(curl_once, [] {
    void* lib = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    // Static because curl_api points to it after the lambda returns.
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

std::string LoadedCurlVersion() {
  // Reads the pointer instead of calling LoadCurl, so asking for the version never triggers the
  // load.
  const CurlApi* api = curl_api.load();
  if (api == nullptr) return "";
  const curl_version_info_data* data = api->version_info(CURLVERSION_NOW);
  return data != nullptr && data->version != nullptr ? data->version : "";
}

}  // namespace sentry
