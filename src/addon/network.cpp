#include "addon/network.h"

#include "net/dns_error.h"
#include "net/host_port.h"
#include "net/op_error.h"
#include "net/plain_network.h"

namespace rarada::addon {

std::shared_ptr<net::Network> NetworkOf(const Target& target) {
  if (target.network) return target.network;
  // Holds nothing but the system lookup function, so one is shared by all.
  static const std::shared_ptr<net::Network> plain = std::make_shared<net::PlainNetwork>();
  return plain;
}

base::Expected<net::IpAddress> PinnedIP(const base::Context& ctx, std::string_view host, const Target& target) {
  auto answer = NetworkOf(target)->LookupIPAddr(ctx, host);
  if (!answer) return base::Fail(answer.error());
  for (const auto& ip : *answer) {
    if (auto v4 = ip.To4()) return *v4;
  }
  for (const auto& ip : *answer) {
    if (ip.size() == 16) return ip;
  }
  return base::Fail(net::NotFoundError(std::string(host), "no usable address"));
}

DialTarget ResolveForDial(const base::Context& ctx, net::Network& network, std::string_view host,
                          std::string_view port, base::Clock& clock) {
  DialTarget target;
  target.address = net::JoinHostPort(host, port);
  if (net::IsIpLiteral(host)) return target;
  const base::MonoTime start = clock.MonoNow();
  auto answer = network.LookupIPAddr(ctx, host);
  target.lookup_time = clock.MonoNow() - start;
  if (!answer) {
    target.err = answer.error();
  } else if (!answer->empty()) {
    target.address = net::JoinHostPort(answer->front().StringWithZone(), port);
  }
  return target;
}

std::string LiteralDialAddress(std::string_view host, std::string_view port) {
  if (!net::IsIpLiteral(host)) return "";
  return net::JoinHostPort(host, port);
}

std::string StepFailure(const base::Context& ctx, std::string_view step, const base::Error& err) {
  if (ctx.Done() || net::IsTimeout(err)) return std::string(step) + " timed out";
  if (err.Text().find("connection refused") != std::string::npos) return "connection refused";
  return std::string(step) + " failed";
}

}  // namespace rarada::addon
