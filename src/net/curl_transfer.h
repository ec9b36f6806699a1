// One exchange on one curl handle, driven on the calling thread: the curl
// options of a request, the callbacks that vet every connection attempt
// and collect the answer, and the wait that the context's end cuts short.
// Only the HTTP client's own sources include this (it brings in curl.h).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/curl_transport.h"
#include "net/http.h"
#include "net/ip.h"

namespace rarada::net::curl {

// An easy handle in a multi handle of its own. The multi holds the
// connection cache, so the pair is what the transport keeps between
// requests; it is used by one thread at a time.
class Handle {
 public:
  static base::Expected<std::unique_ptr<Handle>> New();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }

  // The transfer running on the handle for the scope of one, so that
  // callbacks curl makes for a connection (which may outlive a transfer)
  // find the transfer of the moment, or null.
  class Running {
   public:
    Running(Handle& handle, void* transfer) : handle_(handle) { handle_.running_ = transfer; }
    ~Running() { handle_.running_ = nullptr; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    Handle& handle_;
  };
  void* running() const { return running_; }

  // What the fixed options (protocol, callbacks, TLS) the easy handle
  // holds between transfers were set for, by value: a pooled handle goes
  // from one short-lived transport to the next, whose TLS options may sit
  // at the address of an earlier one's. Empty: none, set them afresh.
  struct FixedFor {
    bool keep_alive = true;
    bool insecure_skip_verify = false;
    std::string client_cert_pem;
    std::string client_key_pem;
  };
  const std::optional<FixedFor>& fixed_for() const { return fixed_for_; }
  void set_fixed_for(std::optional<FixedFor> fixed) { fixed_for_ = std::move(fixed); }

  // curl's words for the last failure, kept where its fixed option points.
  char* errbuf() { return errbuf_; }

  // The field list curl was last given, owned here, and what it was made
  // from: a request with the same fields is given the same list.
  struct Fields {
    HttpHeaders headers;
    bool posts = false;
    bool keep_alive = true;
    curl_slist* list = nullptr;
  };
  Fields& fields() { return fields_; }

  // What the options each request sets were last given on the easy handle,
  // so that a request like the one before (every event to the zarn is one)
  // sets only what differs. Only options whose setting is a plain store
  // are skipped, and only at the value they already hold; `known` is false
  // until a request has set them all, and again once the handle is reset.
  struct Sent {
    bool known = false;
    std::string url;
    std::string proxy;
    bool proxy_auth = false;
    std::string proxy_username;
    std::string proxy_password;
    bool proxy_headers = false;  // a list of the request's own was set
    bool resolve = false;        // likewise
    // The method options as a whole, and the custom method they named.
    int method = 0;
    std::string custom_method;
    const curl_slist* headers = nullptr;
    bool gzip = false;
  };
  Sent& sent() { return sent_; }

 private:
  Handle(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  CURLM* multi_;
  CURL* easy_;
  void* running_ = nullptr;
  std::optional<FixedFor> fixed_for_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  Fields fields_;
  Sent sent_;
};

// Where curl connects for one request, all decided before curl runs.
struct Route {
  // What curl requests: scheme://host:port/target, no user information;
  // the text stays the caller's for the transfer.
  std::string_view url;
  std::string proxy;  // "scheme://host:port" for CURLOPT_PROXY; "" for none
  bool proxy_auth = false;
  std::string proxy_username;
  std::string proxy_password;
  std::string connect_host;  // the host curl connects to (the target's or the proxy's), no brackets
  std::uint16_t connect_port = 0;
  bool connect_host_is_ip = false;
  // The addresses of `connect_host` from our resolution: the only ones
  // curl may connect to.
  std::vector<IpAddress> addresses;
};

struct Policy {
  // The transport's own; read again by each TLS context curl makes.
  const TlsOptions* tls = nullptr;
  bool keep_alive = true;
  bool decode_gzip = false;
  const std::function<bool(const IpAddress&)>* allowed = nullptr;  // null or empty: every address
  base::Error refused;
};

// Sends `request` along `route` and reads the answer. When `ctx` ends the
// transfer stops at once and `ended()` is the error. `start` is when the
// caller's RoundTrip began, on the context's clock; the timings count from it.
base::Expected<HttpResponse> RunTransfer(Handle& handle, const base::Context& ctx, const HttpRequest& request,
                                         const Route& route, const Policy& policy,
                                         base::MonoTime start,
                                         const std::function<base::Error()>& ended);

}  // namespace rarada::net::curl
