// The egress proxy of one run: an HTTP/1.1 forward proxy on the run's
// "egress.sock", the sandbox's only way out. HTTPS goes through CONNECT
// tunnels, plain HTTP as requests with an absolute URL; every destination is
// dialled through the egress guard, and the refusals are counted for the
// run's answer. It writes no log lines of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace rarada::net {
class Conn;
class UnixListener;
}  // namespace rarada::net

namespace rarada::browser::runner {

// The guarded dialer: the egress guard's DialContext.
using DialFunc = std::function<base::Expected<std::unique_ptr<net::Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

struct ProxyLimits {
  // Sandbox connections and tunnels open at once: one script cannot take
  // more of the runner's descriptors and threads than this.
  int max_connections = 128;
  int max_tunnels = 64;
  // Reading a request head, and from sending a request to its answer's head.
  base::Duration head_timeout = std::chrono::seconds(10);
  base::Duration answer_timeout = std::chrono::seconds(60);
};

// What the guard refused during a run: how many destinations, and the
// first few of them by name ("host:port", as the request gave it, within
// its head's bound), each named once, so a log line can say what a script
// tried to reach without growing with it.
struct Refusals {
  std::int64_t count = 0;
  std::vector<std::string> named{};
};
inline constexpr std::size_t kNamedRefusals = 4;
// How much of a name a log line shows, once the check's values are hidden
// in it.
inline constexpr std::size_t kRefusalNameBytes = 128;

class EgressProxy {
 public:
  virtual ~EgressProxy() = default;
  // Stops serving: the listener and its socket file go, every tunnel and
  // request in flight is cut, and the call returns once all of them have
  // stopped. Gives what the guard refused. Later calls give the same.
  virtual Refusals Close() = 0;
};

// Serves `listener` in tasks of its own until Close; every dial and request
// derives from `run`, so the run's end cuts them too.
std::unique_ptr<EgressProxy> StartProxy(const base::Context& run, std::unique_ptr<net::UnixListener> listener,
                                        DialFunc dial, ProxyLimits limits = {});

}  // namespace rarada::browser::runner
