// The HTTP/1.1 client every HTTP user of the agent shares, on libcurl.
// curl speaks the protocol and TLS; everything that decides where a request
// may go stays ours: every host name (target and proxy) is resolved through
// the transport's Network and curl is handed exactly those addresses, each
// connection attempt is vetted again before its socket exists, the proxy is
// chosen by our environment rules, and redirects are never followed (the
// caller follows them by its own policy).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/http.h"
#include "net/ip.h"
#include "net/network.h"
#include "net/url.h"

namespace rarada::net {

class CertPool;
class ClientCertificate;

// Loads libcurl and starts it, once for the process; the first transport
// does it otherwise. A process that will have more threads calls it while
// it has only one: the environment switch that spares GnuTLS (a library
// libcurl brings along) its load-time setup is set only then, and that
// setup keeps some 120 kB of heap for good. Errors: "http: load libcurl:
// ...", "http: libcurl could not be initialised"; a failed load is tried
// again by the next call.
base::Expected<void> CurlReady();

// curl's handles, kept from one transport to the next by callers that make
// a transport per request. Only transports without keep-alive use it: their
// connections close with each transfer, so a kept handle carries nothing of
// one request into the next.
class CurlHandlePool;
std::shared_ptr<CurlHandlePool> NewCurlHandlePool();

struct TlsOptions {
  // PEM roots that replace the system's, parsed once when the transport
  // is made; empty: the system roots.
  std::string ca_pem{};
  // Parsed roots that replace the system's, handed to each connection as
  // they are; instead of `ca_pem`. With neither: the system's roots as
  // CertPool::System loads them (SSL_CERT_FILE and SSL_CERT_DIR honoured),
  // the roots every TLS client of the agent trusts.
  std::shared_ptr<const CertPool> roots{};
  // The client certificate: a PEM chain (leaf first) and its PEM key; both
  // or neither.
  std::string client_cert_pem{};
  std::string client_key_pem{};
  // The client certificate as parsed, handed to each connection's TLS
  // context in memory; instead of the PEM pair, never with it.
  std::shared_ptr<const ClientCertificate> client_certificate{};
  // No verification of the server's certificate or name at all.
  bool insecure_skip_verify = false;
};

// The proxy that carries a request to `target`, or none for a direct
// connection. ProxySelector::ProxyFor fits.
using ProxyFunc = std::function<base::Expected<std::optional<Url>>(const Url& target)>;

// A ProxySelector over the process environment as it is now, read once;
// what a transport without a `proxy` of its own uses.
ProxyFunc EnvironmentProxy();

struct CurlTransportOptions {
  // Resolves every name; null: a PlainNetwork.
  std::shared_ptr<Network> network{};
  // Set when `network` is a guard: the addresses a connection may go to.
  // Every address curl is about to connect to is checked against it, and a
  // proxied target is first judged by `network` (an IP literal, or a name
  // that resolves to any refused address, fails; a name that does not
  // resolve here still goes to the proxy).
  std::function<bool(const IpAddress&)> allowed{};
  // With `allowed`: the local resolver's whole answer for a proxied target,
  // before anything is dropped (a guard's own resolver, where `network`
  // drops refused addresses); empty: `network`'s lookup. One refused
  // address in it keeps the request from the proxy, which may reach it.
  std::function<base::Expected<std::vector<IpAddress>>(const base::Context&, std::string_view host)>
      unfiltered_lookup{};
  // The error a refused address fails with (the guard's ErrBlocked(), so
  // callers find it by identity); empty: ErrAddressRefused().
  base::Error refused{};
  // Empty: EnvironmentProxy() as the transport is made.
  ProxyFunc proxy{};
  TlsOptions tls{};
  // false: every request on a connection of its own, announced with
  // "Connection: close" and closed after the answer.
  bool keep_alive = true;
  // Ask for gzip when the request sets neither Accept-Encoding nor Range and
  // is no HEAD, and hand back the decoded body without the Content-Encoding
  // and Content-Length headers it no longer matches.
  bool decode_gzip = false;
  // With keep_alive false: where the transport takes its handles from and
  // gives them back; null: handles of its own.
  std::shared_ptr<CurlHandlePool> handles{};
};

// "refusing to connect to a refused address".
const base::Error& ErrAddressRefused();

// The typed payload of a failed TLS handshake ("tls: ..."), so that callers
// tell a refused certificate from the rest without reading the text.
struct TlsHandshakeError {
  // Ours refused the server's certificate or name, or the server refused
  // ours (or asked for one that was not given).
  bool certificate = false;
  long verify_result = 0;  // OpenSSL's X509_V_ERR_* of our verification; 0: none failed
  int peer_alert = 0;      // the TLS alert the peer sent (42 bad_certificate, ...); 0: none
};
// True when `err`'s chain holds a TlsHandshakeError about a certificate.
bool IsCertificateRejection(const base::Error& err);

// Safe for many RoundTrip calls at once. Connections are kept per target
// (and proxy) and reused by later requests; they close when idle for 90
// seconds or when the transport is destroyed, which must not happen while a
// RoundTrip runs.
//
// Errors: an invalid request fails before anything is sent ("net/http:
// invalid header field name ...", `unsupported protocol scheme "ftp"`); a
// failed lookup is "dial tcp: <lookup error>"; a failed connect
// "dial tcp <ip:port>: connect: <reason>"; a refused address wraps
// `refused`; handshake problems begin with "tls: " and carry a
// TlsHandshakeError. The end of the
// caller's context gives its own error (ErrCanceled or
// ErrDeadlineExceeded) at once, the request's `timeout` ErrHttpTimeout.
//
// Trace hooks carried in the context see the lookups (from the Network), a
// connect_start for every address curl connects to, connect_done once the
// connection is up (or, with the error, for every attempt of a transfer
// that could not connect).
class CurlTransport final : public HttpTransport {
 public:
  static base::Expected<std::unique_ptr<CurlTransport>> New(CurlTransportOptions options = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  base::Expected<HttpResponse> RoundTrip(const base::Context& ctx, const HttpRequest& request) override;

 private:
  struct Impl;
  explicit CurlTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rarada::net
