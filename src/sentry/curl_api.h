// libcurl, loaded at run time. It and its dependency chain take tens of milliseconds to load,
// and only a failing run sends a report, so the library is loaded with dlopen on the first
// send and called through a small table of function pointers.
#pragma once

// The table holds the functions themselves, not the type-checking macros around them.
#define CURL_DISABLE_TYPECHECK 1
// The fallbacks for older libraries use options that newer ones deprecate.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <string>

namespace sentry {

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

// Loads and initialises libcurl once; null when it cannot be. Call it before any thread that
// uses libcurl starts. The library stays loaded: libcurl must not be unloaded once
// initialised.
const CurlApi* LoadCurl();

// The version of libcurl once LoadCurl has loaded it, else "".
std::string LoadedCurlVersion();

}  // namespace sentry
