#include "addon/grpccheck/libnghttp2_api.h"

namespace rarada::addon::grpccheck {

void LibNghttp2::Bind(base::DynamicLibrary& library) {
  RARADA_BIND_BY_NAME(library, *this, nghttp2_session_callbacks_new);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_session_callbacks_del);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_session_callbacks_set_on_begin_headers_callback);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_session_callbacks_set_on_header_callback);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_session_callbacks_set_on_frame_recv_callback);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_session_callbacks_set_on_data_chunk_recv_callback);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_session_callbacks_set_on_stream_close_callback);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_session_client_new);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_session_del);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_session_mem_send);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_session_mem_recv);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_session_want_read);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_submit_settings);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_submit_request);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_strerror);
  RARADA_BIND_BY_NAME(library, *this, nghttp2_http2_strerror);
}

}  // namespace rarada::addon::grpccheck
