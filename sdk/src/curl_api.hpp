#pragma once
// libcurl, opened on the first request rather than linked: commands that never
// talk to the gateway do not pay for loading it and the libraries it pulls in.
#include <string>

#include <curl/curl.h>
#include <tl/expected.hpp>

namespace keltram_sdk::transport {

// The libcurl functions the transport uses.
struct CurlApi {
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_setopt) multi_setopt = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_strerror) multi_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// libcurl.so.4, opened and initialised once per process; the reason when it
// cannot be opened or lacks a function.
tl::expected<const CurlApi*, std::string> curl_api();

}  // namespace keltram_sdk::transport
