// The nghttp2 functions the gRPC check calls, bound by name when the first
// gRPC check runs: the agent starts on a host without libnghttp2, where gRPC
// checks fail with "load libnghttp2: ...".
#pragma once

#include <nghttp2/nghttp2.h>

#include "base/dynamic_library.h"

namespace rarada::addon::grpccheck {

struct LibNghttp2 {
  static constexpr const char* kName = "libnghttp2";
  static constexpr const char* kFile = "libnghttp2.so.14";
  void Bind(base::DynamicLibrary& library);

  decltype(&::nghttp2_session_callbacks_new) nghttp2_session_callbacks_new = nullptr;
  decltype(&::nghttp2_session_callbacks_del) nghttp2_session_callbacks_del = nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_begin_headers_callback)
      nghttp2_session_callbacks_set_on_begin_headers_callback = nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_header_callback) nghttp2_session_callbacks_set_on_header_callback =
      nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_frame_recv_callback)
      nghttp2_session_callbacks_set_on_frame_recv_callback = nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_data_chunk_recv_callback)
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback = nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_stream_close_callback)
      nghttp2_session_callbacks_set_on_stream_close_callback = nullptr;
  decltype(&::nghttp2_session_client_new) nghttp2_session_client_new = nullptr;
  decltype(&::nghttp2_session_del) nghttp2_session_del = nullptr;
  decltype(&::nghttp2_session_mem_send) nghttp2_session_mem_send = nullptr;
  decltype(&::nghttp2_session_mem_recv) nghttp2_session_mem_recv = nullptr;
  decltype(&::nghttp2_session_want_read) nghttp2_session_want_read = nullptr;
  decltype(&::nghttp2_submit_settings) nghttp2_submit_settings = nullptr;
  decltype(&::nghttp2_submit_request) nghttp2_submit_request = nullptr;
  decltype(&::nghttp2_strerror) nghttp2_strerror = nullptr;
  decltype(&::nghttp2_http2_strerror) nghttp2_http2_strerror = nullptr;
};

// libnghttp2, loaded at the first call. Errors: "load libnghttp2: ...".
inline base::Expected<const LibNghttp2*> LoadLibNghttp2() { return base::LoadOnce<LibNghttp2>(); }

}  // namespace rarada::addon::grpccheck
