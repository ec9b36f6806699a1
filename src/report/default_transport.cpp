#include "report/default_transport.h"

#include "net/curl_transport.h"

namespace rarada::report {

base::Expected<std::shared_ptr<net::HttpTransport>> DefaultTransport() {
  // The plain network, the proxy from the environment, kept-alive
  // connections; redirects are never followed, so a credential never goes
  // to a host other than the configured one.
  auto transport = net::CurlTransport::New();
  if (!transport) return base::Fail(base::Wrap("zarn client", transport.error()));
  return std::shared_ptr<net::HttpTransport>(std::move(*transport));
}

}  // namespace rarada::report
