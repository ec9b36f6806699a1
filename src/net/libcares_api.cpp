#include "net/libcares_api.h"

namespace rarada::net {

void LibCares::Bind(base::DynamicLibrary& library) {
  RARADA_BIND_BY_NAME(library, *this, ares_library_init);
  RARADA_BIND_BY_NAME(library, *this, ares_init_options);
  RARADA_BIND_BY_NAME(library, *this, ares_destroy);
  RARADA_BIND_BY_NAME(library, *this, ares_save_options);
  RARADA_BIND_BY_NAME(library, *this, ares_destroy_options);
  RARADA_BIND_BY_NAME(library, *this, ares_set_servers_ports_csv);
  RARADA_BIND_BY_NAME(library, *this, ares_set_socket_functions);
  RARADA_BIND_BY_NAME(library, *this, ares_query);
  RARADA_BIND_BY_NAME(library, *this, ares_getaddrinfo);
  RARADA_BIND_BY_NAME(library, *this, ares_freeaddrinfo);
  RARADA_BIND_BY_NAME(library, *this, ares_getsock);
  RARADA_BIND_BY_NAME(library, *this, ares_timeout);
  RARADA_BIND_BY_NAME(library, *this, ares_process_fd);
  RARADA_BIND_BY_NAME(library, *this, ares_parse_mx_reply);
  RARADA_BIND_BY_NAME(library, *this, ares_parse_ns_reply);
  RARADA_BIND_BY_NAME(library, *this, ares_parse_txt_reply_ext);
  RARADA_BIND_BY_NAME(library, *this, ares_expand_name);
  RARADA_BIND_BY_NAME(library, *this, ares_free_hostent);
  RARADA_BIND_BY_NAME(library, *this, ares_free_string);
  RARADA_BIND_BY_NAME(library, *this, ares_free_data);
  RARADA_BIND_BY_NAME(library, *this, ares_strerror);
}

}  // namespace rarada::net
