#include "addon/grpccheck/h2_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "addon/grpccheck/libnghttp2_api.h"
#include "base/strconv.h"
#include "base/text.h"
#include "net/eof.h"

namespace rarada::addon::grpccheck {

namespace {

constexpr std::size_t kReadBuffer = 16 * 1024;
constexpr std::size_t kFieldOverhead = 32;

nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::string FieldValue(const H2Fields& fields, std::string_view name) {
  const std::string wanted = base::AsciiLower(name);
  for (const H2Field& f : fields) {
    if (base::AsciiLower(f.name) == wanted) return f.value;
  }
  return "";
}

struct H2Client::Session {
  Session(const LibNghttp2* h2, net::Stream& stream, H2Limits limits) : h2(h2), stream(stream), limits(limits) {}
  ~Session() {
    if (session != nullptr) h2->nghttp2_session_del(session);
  }

  const LibNghttp2* h2;
  net::Stream& stream;
  H2Limits limits;
  nghttp2_session* session = nullptr;

  std::int32_t stream_id = -1;
  const std::string* request_body = nullptr;
  std::size_t body_sent = 0;

  // The header block being received, and where finished ones go.
  H2Fields block;
  int block_status = 0;
  std::size_t header_bytes = 0;
  bool head_done = false;
  H2Head head;
  H2Fields trailers;
  std::string body;
  bool ended = false;     // END_STREAM seen: the answer is whole
  bool closed = false;    // the stream is gone, ended or not
  base::Error failure;    // what makes the call fail, set by a callback

  void Fail(base::Error err) {
    if (failure.empty()) failure = std::move(err);
  }

  static Session& Of(void* user_data) { return *static_cast<Session*>(user_data); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& s = Of(user_data);
    if (frame->hd.stream_id != s.stream_id) return 0;
    s.block.clear();
    s.block_status = 0;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    Session& s = Of(user_data);
    if (frame->hd.stream_id != s.stream_id) return 0;
    s.header_bytes += namelen + valuelen + kFieldOverhead;
    if (s.header_bytes > s.limits.header_bytes) {
      s.Fail(base::Error::New(fmt::format("response header fields above {} bytes", s.limits.header_bytes)));
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      // nghttp2 has checked it is three digits.
      s.block_status = static_cast<int>(base::ParseInt64(v).value_or(0));
    } else if (!n.empty() && n[0] != ':') {
      s.block.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& s = Of(user_data);
    if (frame->hd.stream_id != s.stream_id) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (!s.head_done) {
        // An informational answer is not the head; the final one follows.
        if (s.block_status >= 200) {
          s.head_done = true;
          s.head.status = s.block_status;
          s.head.fields = std::move(s.block);
        }
      } else {
        s.trailers = std::move(s.block);
      }
      s.block.clear();
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      s.ended = true;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                         std::size_t len, void* user_data) {
    Session& s = Of(user_data);
    if (stream_id != s.stream_id) return 0;
    const std::size_t room = s.limits.body - std::min(s.limits.body, s.body.size());
    s.body.append(reinterpret_cast<const char*>(data), std::min(room, len));
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    Session& s = Of(user_data);
    if (stream_id != s.stream_id) return 0;
    s.closed = true;
    if (!s.ended) {
      s.Fail(base::Error::New(
          fmt::format("HTTP/2 stream closed with {}", s.h2->nghttp2_http2_strerror(error_code))));
    }
    return 0;
  }

  static ssize_t ReadRequestBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Session& s = Of(user_data);
    const std::size_t n = std::min(length, s.request_body->size() - s.body_sent);
    std::memcpy(buf, s.request_body->data() + s.body_sent, n);
    s.body_sent += n;
    if (s.body_sent == s.request_body->size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  base::Error LibraryError(std::string_view what, long code) const {
    return base::Error::New(fmt::format("HTTP/2 {}: {}", what, h2->nghttp2_strerror(static_cast<int>(code))));
  }

  // Writes everything the session has to send.
  base::Expected<void> Flush(const base::Context& ctx) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = h2->nghttp2_session_mem_send(session, &data);
      if (n < 0) return base::Fail(LibraryError("send", n));
      if (n == 0) return {};
      auto written =
          stream.Write(ctx, std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
      if (!written) return base::Fail(written.error());
    }
  }

  // Sends and receives until `done` holds, the stream fails or is gone, or
  // the connection breaks.
  base::Expected<void> Pump(const base::Context& ctx, const std::function<bool()>& done) {
    std::array<char, kReadBuffer> buf;
    for (;;) {
      if (!failure.empty()) return base::Fail(failure);
      if (auto flushed = Flush(ctx); !flushed) return base::Fail(flushed.error());
      if (done()) return {};
      if (closed) return base::Fail("HTTP/2 stream closed before the answer was complete");
      if (h2->nghttp2_session_want_read(session) == 0) return base::Fail("HTTP/2 connection closed by the server");
      auto got = stream.Read(ctx, buf);
      if (!got) return base::Fail(got.error());
      if (*got == 0) return base::Fail(net::ErrUnexpectedEof());
      const ssize_t used =
          h2->nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buf.data()), *got);
      if (used < 0) return base::Fail(LibraryError("receive", used));
    }
  }
};

H2Client::H2Client(std::unique_ptr<Session> session) : session_(std::move(session)) {}
H2Client::~H2Client() = default;

base::Expected<std::unique_ptr<H2Client>> H2Client::Open(const base::Context& ctx, net::Stream& stream,
                                                         H2Limits limits) {
  auto h2 = LoadLibNghttp2();
  if (!h2) return base::Fail(h2.error());
  auto session = std::make_unique<Session>(*h2, stream, limits);
  nghttp2_session_callbacks* callbacks = nullptr;
  if (int rc = (*h2)->nghttp2_session_callbacks_new(&callbacks); rc != 0) {
    return base::Fail(session->LibraryError("session", rc));
  }
  (*h2)->nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::OnBeginHeaders);
  (*h2)->nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::OnHeader);
  (*h2)->nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::OnFrameRecv);
  (*h2)->nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::OnDataChunk);
  (*h2)->nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::OnStreamClose);
  const int rc = (*h2)->nghttp2_session_client_new(&session->session, callbacks, session.get());
  (*h2)->nghttp2_session_callbacks_del(callbacks);
  if (rc != 0) return base::Fail(session->LibraryError("session", rc));

  // No pushes; the header limit is announced so a polite server keeps to it.
  const std::array<nghttp2_settings_entry, 2> settings = {{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.header_bytes)},
  }};
  if (int sub = (*h2)->nghttp2_submit_settings(session->session, NGHTTP2_FLAG_NONE, settings.data(),
                                               settings.size());
      sub != 0) {
    return base::Fail(session->LibraryError("settings", sub));
  }
  if (auto flushed = session->Flush(ctx); !flushed) return base::Fail(flushed.error());
  return std::unique_ptr<H2Client>(new H2Client(std::move(session)));
}

base::Expected<H2Head> H2Client::Send(const base::Context& ctx, const H2Request& request) {
  Session& s = *session_;
  std::vector<nghttp2_nv> nva;
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path";
  nva.push_back(Nv(kMethod, request.method));
  nva.push_back(Nv(kScheme, request.scheme));
  nva.push_back(Nv(kAuthority, request.authority));
  nva.push_back(Nv(kPath, request.path));
  for (const H2Field& f : request.fields) nva.push_back(Nv(f.name, f.value));

  s.request_body = &request.body;
  s.body_sent = 0;
  nghttp2_data_provider body{};
  body.read_callback = &Session::ReadRequestBody;
  const std::int32_t id = s.h2->nghttp2_submit_request(s.session, nullptr, nva.data(), nva.size(), &body, nullptr);
  if (id < 0) return base::Fail(s.LibraryError("request", id));
  s.stream_id = id;

  auto pumped = s.Pump(ctx, [&s] { return s.head_done; });
  if (!pumped) return base::Fail(pumped.error());
  return s.head;
}

base::Expected<std::string> H2Client::ReadBody(const base::Context& ctx) {
  Session& s = *session_;
  auto pumped = s.Pump(ctx, [&s] { return s.ended || s.body.size() >= s.limits.body; });
  if (!pumped) return base::Fail(pumped.error());
  return std::move(s.body);
}

const H2Fields& H2Client::Trailers() const { return session_->trailers; }

}  // namespace rarada::addon::grpccheck
