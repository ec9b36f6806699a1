#include "tests/support/h2_test_server.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

namespace rarada::testing {

namespace {

struct Stream {
  H2TestRequest request;
  H2TestAnswer answer;
  std::size_t sent = 0;
};

struct Server {
  const H2TestScript& script;
  std::vector<H2TestRequest>& seen;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Stream> streams;
  bool drop = false;  // close the connection once everything is out

  static Server& Of(void* p) { return *static_cast<Server*>(p); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Of(p).streams[frame->hd.stream_id] = Stream{};
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    auto it = Of(p).streams.find(frame->hd.stream_id);
    if (it == Of(p).streams.end()) return 0;
    it->second.request.fields.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                           std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* p) {
    auto it = Of(p).streams.find(id);
    if (it != Of(p).streams.end()) it->second.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    Server& s = Of(p);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    auto it = s.streams.find(frame->hd.stream_id);
    if (it == s.streams.end()) return 0;
    s.seen.push_back(it->second.request);
    it->second.answer = s.script(it->second.request);
    return s.Answer(frame->hd.stream_id, it->second);
  }

  static ssize_t ReadBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* p) {
    Server& s = Of(p);
    Stream& st = s.streams.at(id);
    const std::string& body = st.answer.body;
    const std::size_t n = std::min(length, body.size() - st.sent);
    std::memcpy(buf, body.data() + st.sent, n);
    st.sent += n;
    if (st.sent < body.size()) return static_cast<ssize_t>(n);
    if (st.answer.stall_after_body || st.answer.drop_after_body) {
      if (st.answer.drop_after_body) s.drop = true;
      // Nothing more, ever: the stream stays open.
      return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!st.answer.trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::vector<nghttp2_nv> nva = Nva(st.answer.trailers);
      nghttp2_submit_trailer(session, id, nva.data(), nva.size());
    }
    return static_cast<ssize_t>(n);
  }

  static std::vector<nghttp2_nv> Nva(const H2TestFields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
  }

  int Answer(std::int32_t id, Stream& st) {
    const H2TestAnswer& a = st.answer;
    if (a.never) return 0;
    std::vector<nghttp2_nv> nva = Nva(a.head);
    const bool headers_only = a.body.empty() && a.trailers.empty() && !a.stall_after_body && !a.drop_after_body;
    nghttp2_data_provider body{};
    body.read_callback = &Server::ReadBody;
    nghttp2_submit_response(session, id, nva.data(), nva.size(), headers_only ? nullptr : &body);
    return 0;
  }
};

}  // namespace

std::string H2TestRequest::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return "";
}

void ServeH2(const std::function<long(char*, std::size_t)>& read, const std::function<bool(std::string_view)>& write,
             const H2TestScript& script, std::vector<H2TestRequest>& seen) {
  Server server{.script = script, .seen = seen, .session = nullptr, .streams = {}, .drop = false};
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Server::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Server::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Server::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Server::OnFrameRecv);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Lets a test send header blocks beyond what a client should accept.
  nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
  nghttp2_session_server_new2(&server.session, callbacks, &server, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(server.session, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::array<char, 16384> buf;
  for (;;) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(server.session, &data);
      if (n <= 0) break;
      if (!write(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) {
        server.drop = true;
        break;
      }
    }
    if (server.drop) break;
    const long got = read(buf.data(), buf.size());
    if (got <= 0) break;
    if (nghttp2_session_mem_recv(server.session, reinterpret_cast<const std::uint8_t*>(buf.data()),
                                 static_cast<std::size_t>(got)) < 0) {
      break;
    }
  }
  nghttp2_session_del(server.session);
}

H2TestServer::H2TestServer(H2TestScript script, bool v6) : listener_(v6), script_(std::move(script)) {
  thread_ = std::jthread([this] {
    base::UniqueFd conn = listener_.Accept(10000);
    if (!conn) return;
    const int fd = conn.get();
    auto wait = [fd](short events) {
      pollfd pfd{fd, events, 0};
      return ::poll(&pfd, 1, 10000) == 1;
    };
    auto read = [&](char* buf, std::size_t n) -> long {
      if (!wait(POLLIN)) return -1;
      return ::recv(fd, buf, n, 0);
    };
    auto write = [&](std::string_view data) {
      while (!data.empty()) {
        if (!wait(POLLOUT)) return false;
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    };
    ServeH2(read, write, script_, seen_);
    // An orderly end: closing with the client's last frames unread would
    // reset the connection and could take the answer's tail with it.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (read(sink, sizeof sink) > 0) {
    }
  });
}

H2TestServer::~H2TestServer() {
  if (thread_.joinable()) thread_.join();
}

std::vector<H2TestRequest> H2TestServer::Requests() {
  if (thread_.joinable()) thread_.join();
  return seen_;
}

}  // namespace rarada::testing
