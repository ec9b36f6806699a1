#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <span>

#include "base/format.h"
#include "guard/blocked.h"
#include "base/clock.h"
#include "browser/runner/proxy/proxy_impl.h"
#include "net/eof.h"
#include "net/op_error.h"

namespace rarada::browser::runner {
namespace detail {
namespace {

constexpr std::size_t kCopyBuffer = 32768;
constexpr base::Duration kRefusalWrite = std::chrono::seconds(1);

// Half-closes the sending side, so the peer reads the end of the stream
// while the other direction goes on.
void CloseWrite(net::Conn& conn) {
  if (conn.Fd() >= 0) ::shutdown(conn.Fd(), SHUT_WR);
}

// Copies until the source ends or either side fails.
template <class Read>
void Pump(const base::Context& ctx, Read read, net::Conn& to) {
  std::array<char, kCopyBuffer> buf;
  for (;;) {
    auto got = read(std::span<char>(buf));
    if (!got || *got == 0) return;
    if (!to.Write(ctx, std::string_view(buf.data(), *got))) return;
  }
}

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

ClientConn::ClientConn(std::shared_ptr<net::Conn> c, const base::Context& ctx)
    : conn(std::move(c)),
      reader([conn = conn.get(), ctx](std::span<char> buf) { return conn->Read(ctx, buf); }, kMaxHeadLine) {}

Proxy::Proxy(const base::Context& run, std::unique_ptr<net::UnixListener> listener, DialFunc dial,
             ProxyLimits limits)
    : listener_(std::move(listener)), dial_(std::move(dial)), limits_(limits) {
  auto [ctx, cancel] = base::WithCancel(run);
  ctx_ = ctx;
  cancel_ = cancel;
}

Proxy::~Proxy() { Close(); }

void Proxy::Start() {
  serving_.Go([this] { Serve(); });
}

Refusals Proxy::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    // Every accept, read, write and dial of the proxy waits on this context,
    // so this cuts the tunnels and requests in flight.
    cancel_();
    serving_.Wait();
    tasks_.Wait();
    listener_->Close();
  });
  std::lock_guard lock(mu_);
  return refused_;
}

base::Expected<void> Proxy::Send(net::Conn& conn, std::string_view data) {
  auto sent = conn.Write(ctx_, data);
  if (!sent) return base::Fail(sent.error());
  return {};
}

void Proxy::Answer(ClientConn& client, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  (void)Send(*client.conn, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                       "X-Content-Type-Options: nosniff\r\nContent-Length: {}\r\n"
                                       "Connection: close\r\n\r\n{}",
                                       status, StatusText(status), body.size(), body));
}

void Proxy::Serve() {
  base::Duration backoff{0};
  while (!ctx_.Done()) {
    auto accepted = listener_->Accept(ctx_);
    if (!accepted) {
      if (ctx_.Done()) return;
      // Out of descriptors and the like: wait a little, as some may be
      // freed, rather than spin.
      backoff = std::clamp<base::Duration>(backoff * 2, std::chrono::milliseconds(5), std::chrono::seconds(1));
      ctx_.Wait(backoff);
      continue;
    }
    backoff = base::Duration{0};
    std::shared_ptr<net::Conn> conn = std::move(*accepted);
    if (connections_.fetch_add(1) >= limits_.max_connections) {
      connections_.fetch_sub(1);
      conn->SetWriteDeadline(net::DeadlineAfter(kRefusalWrite));
      ClientConn refused(conn, ctx_);
      Answer(refused, 503, "too many connections");
      continue;
    }
    tasks_.Go([this, conn]() mutable { ServeConn(std::move(conn)); });
  }
}

void Proxy::ServeConn(std::shared_ptr<net::Conn> conn) {
  ClientConn client(std::move(conn), ctx_);
  // Counted out before the connection closes, so a client that has seen
  // its connection end finds the room free.
  struct Release {
    std::atomic<int>& open;
    ~Release() { open.fetch_sub(1); }
  } release{connections_};
  for (;;) {
    client.conn->SetReadDeadline(net::DeadlineAfter(limits_.head_timeout));
    auto head = ReadRequestHead(client.reader);
    client.conn->SetReadDeadline(net::kNoDeadline);
    if (!head) {
      // The client went away, was too slow, or the proxy is closing: no
      // answer. Anything else was a head the proxy will not read.
      const base::Error& err = head.error();
      if (!base::Is(err, net::ErrEof()) && !base::Is(err, net::ErrUnexpectedEof()) && !ctx_.Done() &&
          !net::IsTimeout(err)) {
        Answer(client, 400, err.Text());
      }
      return;
    }
    Next next = head->method == "CONNECT" ? Tunnel(client, *head) : Forward(client, *head);
    if (next == Next::kClose) return;
  }
}

bool Proxy::Track() {
  std::lock_guard lock(mu_);
  if (closed_ || tunnels_ >= limits_.max_tunnels) return false;
  ++tunnels_;
  return true;
}

void Proxy::Untrack() {
  std::lock_guard lock(mu_);
  --tunnels_;
}

void Proxy::CountBlocked(std::string_view destination) {
  std::lock_guard lock(mu_);
  ++refused_.count;
  if (refused_.named.size() < kNamedRefusals &&
      std::find(refused_.named.begin(), refused_.named.end(), destination) == refused_.named.end()) {
    refused_.named.emplace_back(destination);
  }
}

Proxy::Next Proxy::Tunnel(ClientConn& client, const RequestHead& head) {
  auto dialled = dial_(ctx_, "tcp", head.target);
  if (!dialled) {
    if (base::Is(dialled.error(), guard::ErrBlocked())) {
      CountBlocked(head.target);
      Answer(client, 403, guard::ErrBlocked().Text());
    } else {
      Answer(client, 502, "upstream unreachable");
    }
    return Next::kClose;
  }
  std::unique_ptr<net::Conn> upstream = std::move(*dialled);
  if (!Track()) {
    bool closing;
    {
      std::lock_guard lock(mu_);
      closing = closed_;
    }
    if (!closing) Answer(client, 503, "too many tunnels");
    return Next::kClose;
  }
  if (Send(*client.conn, "HTTP/1.1 200 Connection Established\r\n\r\n")) {
    base::TaskGroup copiers;
    copiers.Go([this, &client, &upstream] {
      Pump(ctx_, [&](std::span<char> buf) { return upstream->Read(ctx_, buf); }, *client.conn);
      CloseWrite(*client.conn);
    });
    // What the client sent after its CONNECT line is in the reader already,
    // and goes first.
    Pump(ctx_, [&](std::span<char> buf) { return client.reader.Read(buf); }, *upstream);
    CloseWrite(*upstream);
    copiers.Wait();
  }
  Untrack();
  return Next::kClose;
}

}  // namespace detail

std::unique_ptr<EgressProxy> StartProxy(const base::Context& run, std::unique_ptr<net::UnixListener> listener,
                                        DialFunc dial, ProxyLimits limits) {
  auto proxy = std::make_unique<detail::Proxy>(run, std::move(listener), std::move(dial), limits);
  proxy->Start();
  return proxy;
}

}  // namespace rarada::browser::runner
