// The c-ares functions of our DNS client, bound by name at the first
// lookup: commands that look nothing up start without libcares.
#pragma once

#include <ares.h>

#include "base/dynamic_library.h"

namespace rarada::net {

struct LibCares {
  static constexpr const char* kName = "libcares";
  static constexpr const char* kFile = "libcares.so.2";
  void Bind(base::DynamicLibrary& library);

  decltype(&::ares_library_init) ares_library_init = nullptr;
  decltype(&::ares_init_options) ares_init_options = nullptr;
  decltype(&::ares_destroy) ares_destroy = nullptr;
  decltype(&::ares_save_options) ares_save_options = nullptr;
  decltype(&::ares_destroy_options) ares_destroy_options = nullptr;
  decltype(&::ares_set_servers_ports_csv) ares_set_servers_ports_csv = nullptr;
  decltype(&::ares_set_socket_functions) ares_set_socket_functions = nullptr;
  decltype(&::ares_query) ares_query = nullptr;
  decltype(&::ares_getaddrinfo) ares_getaddrinfo = nullptr;
  decltype(&::ares_freeaddrinfo) ares_freeaddrinfo = nullptr;
  decltype(&::ares_getsock) ares_getsock = nullptr;
  decltype(&::ares_timeout) ares_timeout = nullptr;
  decltype(&::ares_process_fd) ares_process_fd = nullptr;
  decltype(&::ares_parse_mx_reply) ares_parse_mx_reply = nullptr;
  decltype(&::ares_parse_ns_reply) ares_parse_ns_reply = nullptr;
  decltype(&::ares_parse_txt_reply_ext) ares_parse_txt_reply_ext = nullptr;
  decltype(&::ares_expand_name) ares_expand_name = nullptr;
  decltype(&::ares_free_hostent) ares_free_hostent = nullptr;
  decltype(&::ares_free_string) ares_free_string = nullptr;
  decltype(&::ares_free_data) ares_free_data = nullptr;
  decltype(&::ares_strerror) ares_strerror = nullptr;
};

// libcares, loaded at the first call. Errors: "load libcares: ...".
inline base::Expected<const LibCares*> LoadLibCares() { return base::LoadOnce<LibCares>(); }
// libcares once a lookup has loaded it.
inline const LibCares& Ares() { return base::Loaded<LibCares>(); }

}  // namespace rarada::net
