#include "net/curl_transfer.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>

#include "base/format.h"
#include "net/client_certificate.h"
#include "net/gzip_decoder.h"
#include "net/host_port.h"
#include "net/libcurl_api.h"
#include "net/op_error.h"
#include "net/sockaddr.h"
#include "net/tls_verify.h"
#include "net/trace.h"
#include "net/x509.h"

namespace rarada::net::curl {

namespace {

struct SlistFree {
  void operator()(curl_slist* list) const { Curl().curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* grown = Curl().curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) { return FindHeader(headers, name).has_value(); }

bool SameAddress(const IpAddress& a, const IpAddress& b) {
  return std::ranges::equal(a.To16().bytes(), b.To16().bytes());
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// What the callbacks of one transfer share with it; lives on RunTransfer's
// stack for exactly the transfer.
struct Transfer {
  Handle* handle = nullptr;
  const Route* route = nullptr;
  const Policy* policy = nullptr;
  std::shared_ptr<const TraceHooks> trace;
  std::size_t max_body = 0;

  HttpHeaders headers;
  std::string body;
  bool truncated = false;
  // The status of the last status line, and whether the final (non-1xx)
  // answer's header block has ended: from then on it is an answer.
  int status = 0;
  bool head_complete = false;

  // gzip was asked for, and the answer is coded with it alone: its body is
  // decoded here as it comes.
  bool gzip_asked = false;
  std::unique_ptr<GzipDecoder> gunzip;
  base::Error decode_error;

  // The request body read as it is sent.
  BodySource* source = nullptr;
  std::int64_t source_length = 0;
  std::int64_t source_left = 0;
  base::Error source_error;

  bool refused = false;
  std::string refused_address;
  bool resolver_refused = false;

  struct Attempt {
    std::string address;  // "ip:port"
    bool done = false;
    int fd = -1;  // -1 once curl has closed it
  };
  std::vector<Attempt> attempts;
  bool connect_seen = false;
  // The fatal alert the TLS peer sent, when one came; 0: none.
  int peer_alert = 0;
};

// The callbacks are set with the handle's fixed options, so what they are
// given is the handle; the transfer is the one running on it.
Transfer& Of(void* user) { return *static_cast<Transfer*>(static_cast<Handle*>(user)->running()); }

// Keeps what fits under the cap; false once past it.
bool Keep(Transfer& t, std::string_view data) {
  std::size_t room = t.max_body - std::min(t.max_body, t.body.size());
  if (data.size() <= room) {
    t.body.append(data);
    return true;
  }
  t.body.append(data.substr(0, room));
  t.truncated = true;
  return false;
}

// Past the cap the short count ends the transfer, and RunTransfer takes
// that end as a complete answer.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer* t = &Of(user);
  std::size_t n = size * count;
  if (!t->gunzip) return Keep(*t, std::string_view(data, n)) ? n : 0;
  auto more = t->gunzip->Write(std::string_view(data, n), [t](std::string_view decoded) { return Keep(*t, decoded); });
  if (!more) {
    t->decode_error = more.error();
    return 0;
  }
  return *more ? n : 0;
}

// Only gzip was asked for, so only an answer coded with gzip alone is
// decoded; any other coding, a chain of them included, is handed on as sent.
bool CodedWithGzipAlone(const HttpHeaders& headers) {
  int fields = 0;
  bool gzip = false;
  for (const auto& [name, value] : headers) {
    if (!EqualFold(name, "Content-Encoding")) continue;
    ++fields;
    gzip = EqualFold(Trim(value), "gzip");
  }
  return fields == 1 && gzip;
}

// "HTTP/1.1 204 No Content" gives 204; 0 when there is no number.
int StatusOf(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// curl asks for the next part of the request body; the source is read no
// further than the declared length, and one that ends before it aborts the
// transfer rather than leave the peer waiting for bytes that never come.
std::size_t OnRead(char* buf, std::size_t size, std::size_t count, void* user) {
  Transfer* t = &Of(user);
  std::size_t room = size * count;
  if (t->source_left <= 0) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(room), t->source_left));
  auto got = t->source->Read(std::span<char>(buf, want));
  if (!got) {
    t->source_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    t->source_error = base::Error::New(std::to_string(t->source_length - t->source_left) + " of " +
                                       std::to_string(t->source_length) + " bytes, then the body ended");
    return CURL_READFUNC_ABORT;
  }
  std::size_t n = std::min(*got, want);
  t->source_left -= static_cast<std::int64_t>(n);
  return n;
}

// curl sends a request again on a fresh connection when a kept one turns
// out dead before the answer; the body must then start over.
int OnSeek(void* user, curl_off_t offset, int origin) {
  Transfer* t = &Of(user);
  if (t->source == nullptr) return CURL_SEEKFUNC_OK;  // a body in memory (or none) starts over by itself
  if (offset != 0 || origin != SEEK_SET || !t->source->Rewind()) return CURL_SEEKFUNC_CANTSEEK;
  t->source_left = t->source_length;
  return CURL_SEEKFUNC_OK;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer* t = &Of(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an informational answer's fields are not the
    // final answer's.
    t->headers.clear();
    t->status = StatusOf(line);
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) {
      t->head_complete = true;
      if (t->gzip_asked && CodedWithGzipAlone(t->headers)) t->gunzip = std::make_unique<GzipDecoder>();
    }
  } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    if (!t->headers.empty()) {
      std::string more = Trim(line);
      if (!more.empty()) t->headers.back().second += " " + more;
    }
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return n;
}

// curl asks for a socket for each address it is about to connect to. Only
// the addresses of our own resolution, and only those the policy allows,
// get one; the socket is close-on-exec like every descriptor of ours.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  Transfer* t = &Of(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  SocketAddress target = FromSockaddr(&address->addr, address->addrlen);
  bool ours = !target.ip.empty() && target.port == t->route->connect_port &&
              std::any_of(t->route->addresses.begin(), t->route->addresses.end(),
                          [&](const IpAddress& ip) { return SameAddress(ip, target.ip); });
  const auto* allowed = t->policy->allowed;
  if (!ours || (allowed != nullptr && *allowed && !(*allowed)(target.ip))) {
    t->refused = true;
    t->refused_address = target.String();
    return CURL_SOCKET_BAD;
  }
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  std::string text = target.String();
  if (t->trace && t->trace->connect_start) t->trace->connect_start("tcp", text);
  t->attempts.push_back({text, false, fd});
  return fd;
}

// curl gives a connection's connect time only once TLS is up as well, and
// none at all when the handshake then fails: an attempt is done when its
// socket has a peer, which the kernel tells as soon as the TCP handshake
// has finished.
void NoteConnects(Transfer& t) {
  for (auto& attempt : t.attempts) {
    if (attempt.done || attempt.fd < 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(attempt.fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    attempt.done = true;
    t.connect_seen = true;
    if (t.trace && t.trace->connect_done) t.trace->connect_done("tcp", attempt.address, base::Error());
  }
}

// Every socket curl opened for us is closed here, so a connect that
// finished since the last look is noted before its socket goes, and a
// closed descriptor's number is never asked about again. The handle
// outlives every connection made on it; a connection closed while no
// transfer of ours runs (a kept one, at cleanup) has nothing to report.
int OnCloseSocket(void* user, curl_socket_t fd) {
  if (auto* t = static_cast<Transfer*>(static_cast<Handle*>(user)->running())) {
    NoteConnects(*t);
    for (auto& attempt : t->attempts) {
      if (attempt.fd == fd) attempt.fd = -1;
    }
  }
  return ::close(fd);
}

// curl resolves nothing itself: every name it needs is in its cache from
// CURLOPT_RESOLVE, so a lookup would mean a name that we did not vet.
int OnResolverStart(void*, void*, void* user) {
  Transfer* t = &Of(user);
  if (t->route->connect_host_is_ip) return 0;
  t->resolver_refused = true;
  return 1;
}

std::string AddressText(const IpAddress& ip) {
  std::string text = ip.String();
  if (ip.IsV4()) return text;
  std::string out;
  out.reserve(text.size() + 2);
  out.append("[").append(text).append("]");
  return out;
}

std::string ResolveEntry(const Route& route) {
  std::string entry = route.connect_host + ":" + std::to_string(route.connect_port) + ":";
  for (std::size_t i = 0; i < route.addresses.size(); ++i) {
    if (i > 0) entry += ',';
    entry += AddressText(route.addresses[i]);
  }
  return entry;
}

// The request's own fields, then blanks that take out what curl would add
// on its own, so that the wire carries the caller's fields and the framing.
base::Expected<Slist> HeaderList(const HttpRequest& request, const Policy& policy, bool posts) {
  Slist list;
  auto add = [&](const std::string& line) -> base::Expected<void> {
    if (!Append(list, line)) return base::Fail("http: out of memory");
    return {};
  };
  for (const auto& [name, value] : request.headers) {
    // The framing and the host are ours to state: a caller's Host, length,
    // coding or trailer announcement could make the peer read another
    // request than the one sent.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Host") ||
        EqualFold(name, "Trailer")) {
      continue;
    }
    // "Name;" is curl's way of sending a field with an empty value.
    auto ok = add(value.empty() ? name + ";" : name + ": " + value);
    if (!ok) return base::Fail(ok.error());
  }
  std::vector<std::string> removals = {"Accept:", "Expect:"};
  if (posts) removals.emplace_back("Content-Type:");
  for (const std::string& removal : removals) {
    std::string_view name(removal.data(), removal.size() - 1);
    if (HasHeader(request.headers, name)) continue;
    auto ok = add(removal);
    if (!ok) return base::Fail(ok.error());
  }
  if (!policy.keep_alive && !HasHeader(request.headers, "Connection")) {
    auto ok = add("Connection: close");
    if (!ok) return base::Fail(ok.error());
  }
  return list;
}

struct Setter {
  CURL* easy;
  CURLcode rc = CURLE_OK;
  template <class T>
  void operator()(CURLoption option, T value) {
    if (rc == CURLE_OK) rc = Curl().curl_easy_setopt(easy, option, value);
  }
};

void SetBlob(Setter& set, CURLoption option, const std::string& pem) {
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  set(option, &blob);
}

// Alerts by which a TLS peer refuses a certificate: bad_certificate,
// unsupported_certificate, certificate_revoked, certificate_expired,
// certificate_unknown, unknown_ca, certificate_required.
bool IsCertificateAlert(int alert) {
  switch (alert) {
    case 42: case 43: case 44: case 45: case 46: case 48: case 116:
      return true;
    default:
      return false;
  }
}

void OnTlsInfo(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) == 0 || (ret >> 8) != SSL3_AL_FATAL) return;
  auto* t = static_cast<Transfer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (t != nullptr && t->peer_alert == 0) t->peer_alert = ret & 0xff;
}

bool HasIpSan(X509* leaf) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    found = sk_GENERAL_NAME_value(names, i)->type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// The chain as OpenSSL verifies it, with the host name rule of every other
// TLS client here: curl on its own would take the subject's common name
// when the leaf has no alternative name of the host's kind. curl names a
// host by SNI exactly when it is no IP literal, so the connection's own
// name is at hand for a proxy and a target alike. An IP literal is left to
// curl's check, which looks at IP alternative names alone once the leaf
// has one; without one it would fall back to the common name, so such a
// leaf is refused here.
int VerifyChain(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* sni = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  const bool named = sni != nullptr && *sni != '\0';
  if (named) RequireSanDnsName(X509_STORE_CTX_get0_param(store), sni);
  int verified = X509_verify_cert(store);
  if (verified != 1 || named) return verified;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr && HasIpSan(leaf)) return 1;
  X509_STORE_CTX_set_error_depth(store, 0);
  X509_STORE_CTX_set_error(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
  return 0;
}

// curl made a TLS context for a new connection: the roots and the client
// certificate go in from memory, the chain is verified by our host name
// rule, and, for a connection that ends with this transfer, the peer's
// alerts are noted so a refused certificate can be told apart.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  Transfer* t = &Of(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const TlsOptions& tls = *t->policy->tls;
  if (tls.roots) {
    tls.roots->AttachTo(ctx);
  } else {
    auto system = CertPool::System();
    if (!system) return CURLE_SSL_CACERT_BADFILE;
    (*system)->AttachTo(ctx);
  }
  if (tls.client_certificate && !tls.client_certificate->AttachTo(ctx)) return CURLE_SSL_CERTPROBLEM;
  if (!tls.insecure_skip_verify) SSL_CTX_set_cert_verify_callback(ctx, VerifyChain, nullptr);
  if (!t->policy->keep_alive) {
    // The context dies with the connection, which this transfer closes.
    SSL_CTX_set_app_data(ctx, t);
    SSL_CTX_set_info_callback(ctx, OnTlsInfo);
  }
  return CURLE_OK;
}

void SetTls(Setter& set, Handle& handle, const TlsOptions& tls) {
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The roots are attached to each TLS context as it is made: curl loads
  // no bundle of its own, which would be another set of roots than every
  // other TLS client of the agent trusts.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  if (!tls.client_cert_pem.empty()) {
    SetBlob(set, CURLOPT_SSLCERT_BLOB, tls.client_cert_pem);
    set(CURLOPT_SSLCERTTYPE, "PEM");
    SetBlob(set, CURLOPT_SSLKEY_BLOB, tls.client_key_pem);
    set(CURLOPT_SSLKEYTYPE, "PEM");
  }
  set(CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  set(CURLOPT_SSL_CTX_DATA, &handle);
  long verify = tls.insecure_skip_verify ? 0L : 1L;
  long verify_host = tls.insecure_skip_verify ? 0L : 2L;
  set(CURLOPT_SSL_VERIFYPEER, verify);
  set(CURLOPT_SSL_VERIFYHOST, verify_host);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, verify_host);
}

bool AsksGzip(const HttpRequest& request, const Policy& policy, const std::string& method) {
  return policy.decode_gzip && method != "HEAD" && !HasHeader(request.headers, "Accept-Encoding") &&
         !HasHeader(request.headers, "Range");
}

// What stays the same for every request on the handle: the protocol, the
// callbacks (given the handle, which finds the running transfer) and TLS.
void SetFixed(Setter& set, Handle& handle, const Policy& policy) {
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, handle.errbuf());
  // The proxy is ours to choose: an empty exception list keeps curl from
  // NO_PROXY (and each request's explicit proxy from the environment's).
  set(CURLOPT_NOPROXY, "");
  // The caller's fields go to the target only, never into a CONNECT.
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));

  set(CURLOPT_RESOLVER_START_FUNCTION, OnResolverStart);
  set(CURLOPT_RESOLVER_START_DATA, &handle);
  set(CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &handle);
  set(CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, &handle);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &handle);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &handle);
  // Only used once a request sets no POSTFIELDS of its own.
  set(CURLOPT_READFUNCTION, OnRead);
  set(CURLOPT_READDATA, &handle);
  set(CURLOPT_SEEKFUNCTION, OnSeek);
  set(CURLOPT_SEEKDATA, &handle);

  if (!policy.keep_alive) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    // A kept handle serves another transport next, with roots of its own:
    // neither a TLS session (resumed, it shows no certificate to verify)
    // nor curl's cached certificate store may pass to it.
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  SetTls(set, handle, *policy.tls);
}

// The method options a request sets, taken as one.
enum MethodKind : int { kHead = 1, kSourceBody, kMemoryBody, kGet };

MethodKind KindOf(const HttpRequest& request, const std::string& method) {
  if (method == "HEAD") return kHead;
  if (request.body_source != nullptr) return kSourceBody;
  if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") return kMemoryBody;
  return kGet;
}

// The method curl is told beside its kind's own option; empty: none.
std::string_view CustomMethod(MethodKind kind, const std::string& method) {
  switch (kind) {
    case kHead: return {};
    case kSourceBody:
    case kMemoryBody: return method != "POST" ? std::string_view(method) : std::string_view();
    case kGet: return method != "GET" ? std::string_view(method) : std::string_view();
  }
  return {};
}

// The method and its body. Every option one request may set is set by
// each, to its default where the request does not use it, so that nothing
// of the request before (a body, HEAD, a custom method) carries over; a
// request of the same kind and custom method as the one before finds them
// all as they must be but its body.
void SetMethod(Setter& set, Transfer& t, const HttpRequest& request, const std::string& method, bool known,
               bool& posts) {
  const MethodKind kind = KindOf(request, method);
  const std::string_view custom = CustomMethod(kind, method);
  Handle::Sent& sent = t.handle->sent();
  posts = kind == kSourceBody || kind == kMemoryBody;
  if (kind == kSourceBody) {
    t.source = request.body_source;
    t.source_length = request.body_length;
    t.source_left = request.body_length;
  }
  if (known && sent.method == kind && sent.custom_method == custom) {
    if (kind == kSourceBody) set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_length));
    if (kind == kMemoryBody) {
      set(CURLOPT_POSTFIELDS, request.body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    return;
  }
  set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  set(CURLOPT_NOBODY, 0L);
  switch (kind) {
    case kHead:
      set(CURLOPT_NOBODY, 1L);
      break;
    case kSourceBody:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_length));
      break;
    case kMemoryBody:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDS, request.body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      break;
    case kGet:
      set(CURLOPT_HTTPGET, 1L);
      break;
  }
  if (!custom.empty()) set(CURLOPT_CUSTOMREQUEST, method.c_str());
  sent.method = kind;
  sent.custom_method.assign(custom);
}

// The lists curl reads while the transfer runs.
struct Lists {
  Slist proxy_headers;
  Slist resolve;
};

// What changes from one request to the next: where it goes, its method,
// body and fields, and whether gzip is asked for. An option already at the
// value it needs is left alone; any failure leaves the handle's record of
// them unknown, so the next request sets them all.
base::Expected<void> SetRequest(Setter& set, Transfer& t, const HttpRequest& request, const Route& route,
                                const Policy& policy, Lists& lists) {
  std::string method = request.method.empty() ? "GET" : request.method;
  Handle::Sent& sent = t.handle->sent();
  const bool known = sent.known;
  sent.known = false;
  if (!known || sent.url != route.url) {
    sent.url = route.url;
    set(CURLOPT_URL, sent.url.c_str());
  }
  if (!known || sent.proxy != route.proxy) {
    set(CURLOPT_PROXY, route.proxy.c_str());
    sent.proxy = route.proxy;
  }
  if (!known || sent.proxy_auth != route.proxy_auth ||
      (route.proxy_auth && (sent.proxy_username != route.proxy_username || sent.proxy_password != route.proxy_password))) {
    if (route.proxy_auth) {
      set(CURLOPT_PROXYUSERNAME, route.proxy_username.c_str());
      set(CURLOPT_PROXYPASSWORD, route.proxy_password.c_str());
      sent.proxy_username = route.proxy_username;
      sent.proxy_password = route.proxy_password;
    } else {
      set(CURLOPT_PROXYUSERNAME, static_cast<const char*>(nullptr));
      set(CURLOPT_PROXYPASSWORD, static_cast<const char*>(nullptr));
    }
    sent.proxy_auth = route.proxy_auth;
  }
  if (!route.proxy.empty()) {
    // Nor does curl's own "Proxy-Connection" go to the proxy.
    if (!Append(lists.proxy_headers, "Proxy-Connection:")) return base::Fail("http: out of memory");
  }
  // Each request's own lists: one is set every time there is one, none is
  // only taken away once.
  if (!known || sent.proxy_headers || lists.proxy_headers) set(CURLOPT_PROXYHEADER, lists.proxy_headers.get());
  sent.proxy_headers = lists.proxy_headers != nullptr;
  if (!route.connect_host_is_ip) {
    if (!Append(lists.resolve, ResolveEntry(route))) return base::Fail("http: out of memory");
  }
  if (!known || sent.resolve || lists.resolve) set(CURLOPT_RESOLVE, lists.resolve.get());
  sent.resolve = lists.resolve != nullptr;

  bool posts = false;
  SetMethod(set, t, request, method, known, posts);
  // Requests to one place mostly carry the same fields (every event to the
  // zarn does): the list built for the last one serves again.
  Handle::Fields& kept = t.handle->fields();
  if (kept.list == nullptr || kept.posts != posts || kept.keep_alive != policy.keep_alive ||
      kept.headers != request.headers) {
    auto list = HeaderList(request, policy, posts);
    if (!list) return base::Fail(list.error());
    set(CURLOPT_HTTPHEADER, list->get());
    Curl().curl_slist_free_all(kept.list);
    kept.list = list->release();
    kept.headers = request.headers;
    kept.posts = posts;
    kept.keep_alive = policy.keep_alive;
  } else if (!known || sent.headers != kept.list) {
    set(CURLOPT_HTTPHEADER, kept.list);
  }
  sent.headers = kept.list;
  const bool gzip = AsksGzip(request, policy, method);
  t.gzip_asked = gzip;
  if (!known || sent.gzip != gzip) {
    if (gzip) {
      // curl would decode every coding it knows; the body is decoded here.
      set(CURLOPT_ACCEPT_ENCODING, "gzip");
      set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    } else {
      set(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
      set(CURLOPT_HTTP_CONTENT_DECODING, 1L);
    }
    sent.gzip = gzip;
  }
  sent.known = set.rc == CURLE_OK;
  return {};
}

// Whether the fixed options a handle holds are those `policy` sets: all
// that SetFixed and SetTls read, compared by value.
bool FixedFits(const std::optional<Handle::FixedFor>& fixed, const Policy& policy) {
  if (!fixed) return false;
  const TlsOptions& tls = *policy.tls;
  return fixed->keep_alive == policy.keep_alive && fixed->insecure_skip_verify == tls.insecure_skip_verify &&
         fixed->client_cert_pem == tls.client_cert_pem && fixed->client_key_pem == tls.client_key_pem;
}

Handle::FixedFor FixedOf(const Policy& policy) {
  const TlsOptions& tls = *policy.tls;
  return {.keep_alive = policy.keep_alive,
          .insecure_skip_verify = tls.insecure_skip_verify,
          .client_cert_pem = tls.client_cert_pem,
          .client_key_pem = tls.client_key_pem};
}

// A handle keeps its fixed options while it serves policies that set the
// same ones (a pooled handle of one check after another's mostly does);
// any other is reset and set up afresh. What one request set and the next
// must not inherit (a connection, a TLS session, a body) is either never
// kept (the fixed options of a transport without keep-alive forbid both)
// or set again by every request.
base::Expected<void> Configure(Handle& handle, Transfer& t, const HttpRequest& request, const Route& route,
                               const Policy& policy, Lists& lists) {
  Setter set{handle.easy()};
  if (!FixedFits(handle.fixed_for(), policy)) {
    Curl().curl_easy_reset(handle.easy());
    handle.set_fixed_for(std::nullopt);
    handle.sent() = Handle::Sent();
    SetFixed(set, handle, policy);
    if (set.rc == CURLE_OK) handle.set_fixed_for(FixedOf(policy));
  }
  handle.errbuf()[0] = '\0';
  if (auto ok = SetRequest(set, t, request, route, policy, lists); !ok) return ok;
  if (set.rc != CURLE_OK) {
    handle.set_fixed_for(std::nullopt);
    return base::Fail(std::string("http: set up request: ") + Curl().curl_easy_strerror(set.rc));
  }
  return {};
}

base::Duration Micros(curl_off_t us) { return std::chrono::microseconds(us); }

curl_off_t TimeInfo(CURL* easy, CURLINFO info) {
  curl_off_t value = 0;
  if (Curl().curl_easy_getinfo(easy, info, &value) != CURLE_OK) return 0;
  return value;
}

std::string PrimaryAddress(CURL* easy) {
  char* ip = nullptr;
  long port = 0;
  if (Curl().curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || ip == nullptr || *ip == '\0') return "";
  Curl().curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  return JoinHostPort(ip, std::to_string(port));
}

void NoteFailedAttempts(Transfer& t, const base::Error& err) {
  for (auto& attempt : t.attempts) {
    if (attempt.done) continue;
    attempt.done = true;
    if (t.trace && t.trace->connect_done) t.trace->connect_done("tcp", attempt.address, err);
  }
}

bool IsTlsError(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

base::Error TransferError(Handle& handle, CURLcode rc, const Transfer& t, const Policy& policy) {
  CURL* easy = handle.easy();
  const char* errbuf = handle.errbuf();
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(Curl().curl_easy_strerror(rc));
  if (t.refused) {
    const base::Error& refused = policy.refused ? policy.refused : ErrAddressRefused();
    return MakeOpError({.op = "dial", .net = "tcp", .addr = t.refused_address}, refused);
  }
  if (t.resolver_refused) {
    return base::Error::New("http: " + t.route->connect_host + " was not resolved through the network");
  }
  if (rc == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    Curl().curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) {
      std::string addr = t.attempts.empty() ? PrimaryAddress(easy) : t.attempts.back().address;
      return MakeOpError({.op = "dial", .net = "tcp", .addr = addr},
                         SyscallError("connect", static_cast<int>(os_errno)));
    }
  }
  if (IsTlsError(rc) || IsCertificateAlert(t.peer_alert)) {
    TlsHandshakeError tls;
    Curl().curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &tls.verify_result);
    tls.peer_alert = t.peer_alert;
    tls.certificate = IsCertificateAlert(t.peer_alert) || rc == CURLE_PEER_FAILED_VERIFICATION ||
                      rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_CLIENTCERT || rc == CURLE_SSL_ISSUER_ERROR ||
                      rc == CURLE_SSL_INVALIDCERTSTATUS || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
    return base::Error::Typed("tls: " + detail, tls);
  }
  return base::Error::New("http: " + detail);
}

void DropDecodedFraming(HttpHeaders& headers) {
  std::erase_if(headers, [](const auto& field) {
    return EqualFold(field.first, "Content-Encoding") || EqualFold(field.first, "Content-Length");
  });
}

}  // namespace

base::Expected<std::unique_ptr<Handle>> Handle::New() {
  auto curl = LoadLibCurl();
  if (!curl) return base::Fail(curl.error());
  CURLM* multi = (*curl)->curl_multi_init();
  CURL* easy = (*curl)->curl_easy_init();
  if (multi == nullptr || easy == nullptr) {
    if (multi != nullptr) (*curl)->curl_multi_cleanup(multi);
    if (easy != nullptr) (*curl)->curl_easy_cleanup(easy);
    return base::Fail("http: curl handles could not be made");
  }
  return std::unique_ptr<Handle>(new Handle(multi, easy));
}

Handle::~Handle() {
  // The multi closes its cached connections; the easy handle is never left
  // attached to it between transfers.
  Curl().curl_multi_cleanup(multi_);
  Curl().curl_easy_cleanup(easy_);
  Curl().curl_slist_free_all(fields_.list);
}

namespace {

// How the wait for a transfer ended.
struct Outcome {
  bool cut_short = false;        // the context ended first
  CURLMcode failure = CURLM_OK;  // the multi handle failed
  CURLcode result = CURLE_OK;    // the transfer's own result, once done
};

Outcome Drive(Handle& handle, Transfer& t, const base::Context& ctx) {
  CURL* easy = handle.easy();
  CURLM* multi = handle.multi();
  Outcome out;
  // The end of the context makes the thread's own waker readable, which
  // ends curl's poll; a deadline the poll can end at itself arms no timer.
  // Only where no waker can be had does the end wake curl through a call of
  // its own.
  base::ContextWait wait(ctx);
  curl_waitfd ended_fd{};
  unsigned int extra = 0;
  std::optional<base::AfterFuncHandle> wake_on_end;
  if (base::Expected<int> fd = wait.Fd()) {
    ended_fd = {static_cast<curl_socket_t>(*fd), CURL_WAIT_POLLIN, 0};
    extra = 1;
  } else {
    wake_on_end = ctx.AfterFunc([multi] { (void)Curl().curl_multi_wakeup(multi); });
  }
  for (;;) {
    int running = 0;
    if (CURLMcode mc = Curl().curl_multi_perform(multi, &running); mc != CURLM_OK) {
      out.failure = mc;
      break;
    }
    NoteConnects(t);
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = Curl().curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        out.result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (ctx.Done()) {
      out.cut_short = true;
      break;
    }
    // After a wake-up the loop performs once more before it looks at the
    // context, so bytes that arrived with its end are taken in: an answer
    // whose head is already here stays an answer.
    const int timeout_ms = base::PollTimeoutMs(wait.Until(), 1000);
    if (CURLMcode mc = Curl().curl_multi_poll(multi, extra > 0 ? &ended_fd : nullptr, extra, timeout_ms, nullptr);
        mc != CURLM_OK) {
      out.failure = mc;
      break;
    }
  }
  if (wake_on_end) wake_on_end->Stop();  // before the next transfer can use the multi
  // Taking a transfer out before it finished closes its connection, so a
  // half-read answer is never handed to the next request.
  Curl().curl_multi_remove_handle(multi, easy);
  return out;
}

// Once the answer's head is in, the peer has given its verdict: an end of
// the body by the caller, the time-out or the connection leaves it an
// answer with the body as far as it came. The error of that body, or the
// failure of the whole exchange.
base::Expected<base::Error> Verdict(Handle& handle, Transfer& t, const Outcome& out, const Policy& policy,
                                    const std::function<base::Error()>& ended) {
  if (out.cut_short) {
    base::Error err = ended();
    NoteFailedAttempts(t, err);
    if (!t.head_complete) return base::Fail(err);
    return err;
  }
  if (out.failure != CURLM_OK) return base::Fail(std::string("http: transfer: ") + Curl().curl_multi_strerror(out.failure));
  if (out.result != CURLE_OK && !(out.result == CURLE_WRITE_ERROR && t.truncated)) {
    base::Error err = t.source_error   ? base::Errorf("http: read request body: {}", t.source_error)
                      : t.decode_error ? base::Errorf("http: {}", t.decode_error)
                                       : TransferError(handle, out.result, t, policy);
    if (!t.connect_seen) NoteFailedAttempts(t, err);
    if (!t.head_complete) return base::Fail(err);
    return err;
  }
  // curl takes a connection closed inside the head for the end of an
  // answer; without its empty line nothing says what the answer was.
  if (!t.head_complete) return base::Fail("http: the answer ended inside its head");
  return base::Error();
}

HttpTimings Timings(CURL* easy, base::MonoTime start, base::MonoTime transfer_start, base::MonoTime end) {
  HttpTimings timings;
  long connects = 0;
  Curl().curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  timings.reused = connects == 0;
  if (!timings.reused) {
    curl_off_t lookup = TimeInfo(easy, CURLINFO_NAMELOOKUP_TIME_T);
    curl_off_t connect = TimeInfo(easy, CURLINFO_CONNECT_TIME_T);
    curl_off_t tls = TimeInfo(easy, CURLINFO_APPCONNECT_TIME_T);
    if (connect >= lookup) timings.connect = Micros(connect - lookup);
    if (tls > 0 && tls >= connect) timings.tls = Micros(tls - connect);
  }
  timings.first_byte = std::chrono::duration_cast<base::Duration>(transfer_start - start) +
                       Micros(TimeInfo(easy, CURLINFO_STARTTRANSFER_TIME_T));
  timings.total = std::chrono::duration_cast<base::Duration>(end - start);
  return timings;
}

HttpResponse Answer(CURL* easy, Transfer& t, base::Error body_error) {
  HttpResponse response;
  long status = 0;
  Curl().curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = status != 0 ? static_cast<int>(status) : t.status;
  response.headers = std::move(t.headers);
  response.body_error = std::move(body_error);
  response.body = std::move(t.body);
  response.body_truncated = t.truncated;
  response.remote_address = PrimaryAddress(easy);
  if (t.gunzip) {
    DropDecodedFraming(response.headers);
    if (auto finished = t.gunzip->Finish(); !finished && !t.truncated && !response.body_error) {
      response.body_error = base::Errorf("http: {}", finished.error());
    }
  }
  return response;
}

}  // namespace

base::Expected<HttpResponse> RunTransfer(Handle& handle, const base::Context& ctx, const HttpRequest& request,
                                         const Route& route, const Policy& policy, base::MonoTime start,
                                         const std::function<base::Error()>& ended) {
  Transfer t;
  t.handle = &handle;
  t.route = &route;
  t.policy = &policy;
  t.trace = TraceOf(ctx);
  t.max_body = request.max_body_bytes;
  // Room for an answer's usual fields, so that they are not moved as they come.
  t.headers.reserve(16);

  Lists lists;
  if (auto ok = Configure(handle, t, request, route, policy, lists); !ok) return base::Fail(ok.error());
  if (ctx.Done()) return base::Fail(ended());
  Handle::Running running(handle, &t);
  base::Clock& clock = ctx.GetClock();
  const base::MonoTime transfer_start = clock.MonoNow();
  if (CURLMcode mc = Curl().curl_multi_add_handle(handle.multi(), handle.easy()); mc != CURLM_OK) {
    return base::Fail(std::string("http: start transfer: ") + Curl().curl_multi_strerror(mc));
  }
  Outcome out = Drive(handle, t, ctx);
  base::Expected<base::Error> body_error = Verdict(handle, t, out, policy, ended);
  if (!body_error) return base::Fail(body_error.error());
  HttpResponse response = Answer(handle.easy(), t, std::move(*body_error));
  response.timings = Timings(handle.easy(), start, transfer_start, clock.MonoNow());
  return response;
}

}  // namespace rarada::net::curl
