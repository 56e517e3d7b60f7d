/*
 * Loads libcurl at run time and gathers the functions it needs into one table of pointers. The
 * first call of curl_api runs load, and the outcome, table or error text, is kept for later calls.
 * Nothing is handed out until each name is resolved and the library's global setup has succeeded.
 */
#include "curl_api.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace keltram_sdk::transport {

namespace {

constexpr const char* LIBRARY = "libcurl.so.4";

tl::expected<CurlApi, std::string> load() {
  void* library = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror may return null, and a std::string must not be built from null, so the library name
    // stands in.
    const char* reason = dlerror();
    return tl::make_unexpected(std::string("cannot load the HTTP library: ") +
                               (reason != nullptr ? reason : LIBRARY));
  }
  std::string missing;
  // Keeps going after a failure but remembers only the first missing name, so one check after the
  // last lookup is enough.
  const auto resolve = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
    if (function == nullptr && missing.empty()) {
      missing = name;
    }
  };
  CurlApi api;
  resolve(api.easy_init, "curl_easy_init");
  resolve(api.easy_setopt, "curl_easy_setopt");
  resolve(api.easy_getinfo, "curl_easy_getinfo");
  resolve(api.easy_cleanup, "curl_easy_cleanup");
  resolve(api.easy_strerror, "curl_easy_strerror");
  resolve(api.multi_init, "curl_multi_init");
  resolve(api.multi_setopt, "curl_multi_setopt");
  resolve(api.multi_add_handle, "curl_multi_add_handle");
  resolve(api.multi_remove_handle, "curl_multi_remove_handle");
  resolve(api.multi_socket_action, "curl_multi_socket_action");
  resolve(api.multi_info_read, "curl_multi_info_read");
  resolve(api.multi_cleanup, "curl_multi_cleanup");
  resolve(api.multi_strerror, "curl_multi_strerror");
  resolve(api.slist_append, "curl_slist_append");
  resolve(api.slist_free_all, "curl_slist_free_all");
  decltype(&curl_global_init) global_init = nullptr;
  resolve(global_init, "curl_global_init");
  if (!missing.empty()) {
    return tl::make_unexpected(std::string(LIBRARY) + " lacks " + missing);
  }
  // Comes after the check for missing names, because both global_init and easy_strerror are called
  // here.
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return tl::make_unexpected(std::string("cannot initialise libcurl: ") + api.easy_strerror(code));
  }
  // The library stays loaded for the life of the process.
  return api;
}

}  // namespace

tl::expected<const CurlApi*, std::string> curl_api() {
  // Initialised once even when threads race here; a failure is kept too, so loading is not tried
  // again.
  static const tl::expected<CurlApi, std::string> loaded = load();
  if (!loaded) {
    return tl::make_unexpected(loaded.error());
  }
  return &*loaded;
}

}  // namespace keltram_sdk::transport
