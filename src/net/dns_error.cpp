#include "net/dns_error.h"

namespace rarada::net {

std::string DnsError::Text() const {
  std::string text = "lookup " + name;
  if (!server.empty()) text += " on " + server;
  text += ": " + reason;
  return text;
}

base::Error MakeDnsError(DnsError dns, std::vector<base::Error> causes) {
  std::string text = dns.Text();
  return base::Error::Typed(std::move(text), std::move(dns), std::move(causes));
}

base::Error NotFoundError(std::string host, std::string reason) {
  return MakeDnsError(DnsError{.name = std::move(host), .reason = std::move(reason), .is_not_found = true});
}

}  // namespace rarada::net
