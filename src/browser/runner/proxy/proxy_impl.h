// The egress proxy's inner parts, shared by its serving and forwarding files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/task_group.h"
#include "browser/runner/proxy/http_head.h"
#include "browser/runner/proxy/proxy.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "net/unix_listener.h"

namespace rarada::browser::runner::detail {

// One sandbox connection: the socket and the buffered reader of its bytes.
// Every read waits on the proxy's context as well.
struct ClientConn {
  ClientConn(std::shared_ptr<net::Conn> c, const base::Context& ctx);
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;
  std::shared_ptr<net::Conn> conn;
  net::BufferedReader reader;
};

class Proxy final : public EgressProxy {
 public:
  Proxy(const base::Context& run, std::unique_ptr<net::UnixListener> listener, DialFunc dial, ProxyLimits limits);
  ~Proxy() override;
  Refusals Close() override;

  void Start();

 private:
  // What happens to the client connection after one request.
  enum class Next { kKeep, kClose };

  void Serve();
  void ServeConn(std::shared_ptr<net::Conn> conn);
  Next Tunnel(ClientConn& client, const RequestHead& head);
  Next Forward(ClientConn& client, const RequestHead& head);
  // The request's head and body to the upstream; false when the exchange
  // ends there (the client has had its answer, if any is due).
  bool SendRequest(ClientConn& client, const RequestHead& head, std::string_view request_head,
                   net::Conn& upstream);
  // The upstream's answer back to the client, its body framed for it.
  Next PassAnswer(ClientConn& client, const RequestHead& head, net::Conn& upstream);
  // Whether a tunnel may start: not after Close, not beyond the cap.
  bool Track();
  void Untrack();
  // `destination` is the host and port the script asked for.
  void CountBlocked(std::string_view destination);
  // A plain-text answer whose body is `text` and a newline; the connection
  // is closed after it.
  void Answer(ClientConn& client, int status, std::string_view text);
  base::Expected<void> Send(net::Conn& conn, std::string_view data);

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<net::UnixListener> listener_;
  DialFunc dial_;
  ProxyLimits limits_;
  base::TaskGroup serving_;  // the accept loop
  base::TaskGroup tasks_;    // one per connection, one more per tunnel
  std::atomic<int> connections_{0};

  std::mutex mu_;
  bool closed_ = false;
  int tunnels_ = 0;
  Refusals refused_;
  std::once_flag close_once_;
};

// "HTTP/1.1 <status> <text>": the reason phrase of the statuses the proxy
// answers itself.
std::string_view StatusText(int status);

}  // namespace rarada::browser::runner::detail
