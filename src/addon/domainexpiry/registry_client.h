// The HTTPS client of one registry lookup: the shared curl transport over
// the check's network (the egress guard's refusals included, also for a
// request sent through a proxy), a connection per request, the configured
// trust roots, and a redirect policy of its own: at most two redirects, each
// to https only.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/network.h"

namespace rarada::addon::domainexpiry {

class RegistryClient {
 public:
  // `root_cas_pem` empty: the system's roots.
  static base::Expected<RegistryClient> New(std::shared_ptr<net::Network> network, const std::string& root_cas_pem);

  // A GET of `url`, following redirects by the policy; the last answer,
  // whatever its status, with at most `max_body` bytes of its body. Refused
  // redirects: "stopped after 3 redirects", "refusing a redirect to <scheme>".
  base::Expected<net::HttpResponse> Get(const base::Context& ctx, const std::string& url, const std::string& accept,
                                        std::size_t max_body) const;

 private:
  explicit RegistryClient(std::shared_ptr<net::HttpTransport> transport) : transport_(std::move(transport)) {}
  std::shared_ptr<net::HttpTransport> transport_;
};

// `location` read against `base` (an absolute URL): absolute, scheme-relative,
// host-relative or path-relative, as a browser reads a Location header.
base::Expected<std::string> ResolveLocation(const std::string& base, const std::string& location);

}  // namespace rarada::addon::domainexpiry
