#include "addon/param/address.h"

#include <fmt/format.h>

#include "addon/param/param.h"
#include "base/strconv.h"
#include "base/text.h"
#include "net/host_port.h"

namespace rarada::addon::param {

base::Expected<HostPortParam> HostPort(const base::ValueMap& params, std::string_view key) {
  auto address = String(params, key);
  if (address.err) return base::Fail(address.err);
  if (address.value.empty()) return base::Fail(fmt::format("param {}: required", key));
  auto split = net::SplitHostPort(address.value);
  if (!split) {
    return base::Fail(fmt::format("param {}: want host:port, got {}", key, base::Quote(address.value)));
  }
  if (split->host.empty()) return base::Fail(fmt::format("param {}: no host in {}", key, base::Quote(address.value)));
  auto port = base::ParseInt64(split->port);
  if (!port || *port < 1 || *port > 65535) {
    return base::Fail(fmt::format("param {}: {} is not a port number", key, base::Quote(split->port)));
  }
  return HostPortParam{.host = std::move(split->host), .port = std::move(split->port)};
}

}  // namespace rarada::addon::param
