#include "addon/httpcheck/failure.h"

#include <cerrno>

#include "base/context.h"
#include "base/fd.h"
#include "net/curl_transport.h"
#include "net/dns_error.h"
#include "net/http.h"

namespace rarada::addon::httpcheck {

const base::Error& ErrCrossOrigin() {
  static const base::Error err = base::Error::New("redirected to another origin while carrying a secret");
  return err;
}

std::string RequestFailure(const base::Error& err) {
  if (base::Is(err, ErrCrossOrigin())) return ErrCrossOrigin().Text();
  if (base::Is(err, base::ErrDeadlineExceeded()) || base::Is(err, net::ErrHttpTimeout())) return "request timed out";
  if (const auto* dns = base::As<net::DnsError>(err); dns != nullptr && dns->is_not_found) {
    return "host could not be resolved";
  }
  if (base::ErrnoOf(err) == ECONNREFUSED) return "connection refused";
  if (net::IsCertificateRejection(err)) return "TLS certificate rejected";
  return "request failed";
}

}  // namespace rarada::addon::httpcheck
