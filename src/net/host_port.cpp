#include "net/host_port.h"

namespace rarada::net {

base::Error MakeAddrError(std::string why, std::string addr) {
  std::string text = addr.empty() ? why : "address " + addr + ": " + why;
  return base::Error::Typed(std::move(text), AddrError{std::move(why), std::move(addr)});
}

base::Expected<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto fail = [&](std::string_view why) {
    return base::Fail(MakeAddrError(std::string(why), std::string(hostport)));
  };

  auto last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return fail(kMissingPort);

  std::string_view host;
  std::size_t no_open_from = 0;   // no '[' may follow this position
  std::size_t no_close_from = 0;  // no ']' may follow this position
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != last_colon) {
      // Either ']' is not followed by a colon, or by one that is not the last.
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = hostport.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', no_close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(last_colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Put together by hand: every HTTP answer names its peer with it.
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string out;
  // Exactly its length, so a short one ("127.0.0.1:8080") stays inside
  // the string itself.
  out.reserve(host.size() + port.size() + (bracketed ? 3 : 1));
  if (bracketed) out += '[';
  out.append(host);
  if (bracketed) out += ']';
  out += ':';
  out.append(port);
  return out;
}

}  // namespace rarada::net
