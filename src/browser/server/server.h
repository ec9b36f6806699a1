// The browser runner's socket server: one unix stream connection per
// browser check run, one Request line in, one Response line out. The run
// itself is a function the server is given; the server reads the request
// within a deadline and a byte cap, cancels the run when the agent hangs up
// or sends more, logs one line per run and writes the answer within a
// deadline.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "browser/host/host.h"
#include "browser/wire/wire.h"

namespace rarada::base {
class Context;
}
namespace rarada::net {
class Conn;
class UnixListener;
}  // namespace rarada::net
namespace rarada::browser::server {

// What one run gives: the answer for the agent, and for the run's log line
// the destinations the egress guard refused (the first few, by name).
struct Ran {
  Ran(wire::Response a) : answer(std::move(a)) {}  // NOLINT(google-explicit-constructor): most runs refuse nothing
  Ran(wire::Response a, std::vector<std::string> r) : answer(std::move(a)), refused(std::move(r)) {}
  wire::Response answer;
  std::vector<std::string> refused;
};

// Gives the answer to one request; ends early when the context ends.
using RunFunc = std::function<Ran(const base::Context& ctx, const wire::Request& request)>;

// Six times the largest script and env together (so a request of the
// largest size survives six-fold escaping), plus room for the rest.
inline constexpr std::size_t kMaxRequestBytes = 6 * (262144 + 32768) + 16384;

struct Timeouts {
  // For the request line to arrive whole.
  base::Duration head = std::chrono::seconds(10);
  // For the answer to be written: a peer that stops reading does not hold
  // the handler.
  base::Duration answer = std::chrono::seconds(10);
};

// The socket at `path`, usable by root and group `group` only: the group
// resolved ("socket group: %w"), a socket left at the path removed (any
// other file there: "%s exists and is not a socket"), the socket's
// directory made and claimed as the runner's own, root and the group with
// mode 0750 ("socket directory: %w"), then the socket itself root and the
// group with mode 0660.
base::Expected<std::unique_ptr<net::UnixListener>> Listen(const std::string& path, const std::string& group,
                                                          const host::GroupFunc& lookup_group);

// Accepts until `ctx` ends, serving each connection on a task of its own;
// returns once every connection has been served: no error after the
// context ended, else the accept error that ended it.
base::Expected<void> Serve(const base::Context& ctx, net::UnixListener& listener, const RunFunc& run,
                           const base::Logger& log, Timeouts timeouts = {});

// Serves one connection and closes it.
void Handle(const base::Context& ctx, std::unique_ptr<net::Conn> conn, const RunFunc& run, const base::Logger& log,
            Timeouts timeouts = {});

// One answer line, written within `timeout`; a failure is logged at Warn
// as "write response".
void WriteResponse(net::Conn& conn, const base::Logger& log, const wire::Response& response, base::Duration timeout);

}  // namespace rarada::browser::server
