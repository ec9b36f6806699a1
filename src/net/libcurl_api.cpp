#include "net/libcurl_api.h"

namespace rarada::net {

void LibCurl::Bind(base::DynamicLibrary& library) {
  RARADA_BIND_BY_NAME(library, *this, curl_global_init);
  RARADA_BIND_BY_NAME(library, *this, curl_easy_init);
  RARADA_BIND_BY_NAME(library, *this, curl_easy_cleanup);
  RARADA_BIND_BY_NAME(library, *this, curl_easy_reset);
  RARADA_BIND_BY_NAME(library, *this, curl_easy_setopt);
  RARADA_BIND_BY_NAME(library, *this, curl_easy_getinfo);
  RARADA_BIND_BY_NAME(library, *this, curl_easy_strerror);
  RARADA_BIND_BY_NAME(library, *this, curl_multi_init);
  RARADA_BIND_BY_NAME(library, *this, curl_multi_cleanup);
  RARADA_BIND_BY_NAME(library, *this, curl_multi_add_handle);
  RARADA_BIND_BY_NAME(library, *this, curl_multi_remove_handle);
  RARADA_BIND_BY_NAME(library, *this, curl_multi_perform);
  RARADA_BIND_BY_NAME(library, *this, curl_multi_poll);
  RARADA_BIND_BY_NAME(library, *this, curl_multi_wakeup);
  RARADA_BIND_BY_NAME(library, *this, curl_multi_info_read);
  RARADA_BIND_BY_NAME(library, *this, curl_multi_strerror);
  RARADA_BIND_BY_NAME(library, *this, curl_slist_append);
  RARADA_BIND_BY_NAME(library, *this, curl_slist_free_all);
}

}  // namespace rarada::net
