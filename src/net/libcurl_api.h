// The libcurl functions the HTTP client calls, bound by name when the first
// HTTP transport is made: commands that never speak HTTP (a one-shot TCP
// check, `version`) start without libcurl and the many libraries it needs.
#pragma once

#include <curl/curl.h>

#include "base/dynamic_library.h"

namespace rarada::net {

struct LibCurl {
  static constexpr const char* kName = "libcurl";
  static constexpr const char* kFile = "libcurl.so.4";
  // GnuTLS comes in only as a dependency of the LDAP and RTMP support we
  // never use (our TLS is OpenSSL's), and those initialise it themselves
  // before their first use of it; its load-time initialisation is skipped.
  static constexpr base::LoadSwitch kLoadSwitches[] = {{"GNUTLS_NO_IMPLICIT_INIT", "1"}};
  void Bind(base::DynamicLibrary& library);

  decltype(&::curl_global_init) curl_global_init = nullptr;
  decltype(&::curl_easy_init) curl_easy_init = nullptr;
  decltype(&::curl_easy_cleanup) curl_easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) curl_easy_reset = nullptr;
  decltype(&::curl_easy_setopt) curl_easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) curl_easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) curl_easy_strerror = nullptr;
  decltype(&::curl_multi_init) curl_multi_init = nullptr;
  decltype(&::curl_multi_cleanup) curl_multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) curl_multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) curl_multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) curl_multi_perform = nullptr;
  decltype(&::curl_multi_poll) curl_multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) curl_multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) curl_multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) curl_multi_strerror = nullptr;
  decltype(&::curl_slist_append) curl_slist_append = nullptr;
  decltype(&::curl_slist_free_all) curl_slist_free_all = nullptr;
};

// libcurl, loaded at the first call. Errors: "load libcurl: ...".
inline base::Expected<const LibCurl*> LoadLibCurl() { return base::LoadOnce<LibCurl>(); }
// libcurl once a transport or handle has loaded it.
inline const LibCurl& Curl() { return base::Loaded<LibCurl>(); }

}  // namespace rarada::net
