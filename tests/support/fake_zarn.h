// A stand-in for the zarn on 127.0.0.1 (an ephemeral port, plain HTTP):
// the event and heartbeat routes with their credentials, scripted answers
// (429, 5xx, 426, 404, dropped connections, anything), the version headers,
// and a record of every request. Further routes (the long-polled config
// routes, the artifact uploads) are added with Route(). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "net/http.h"
#include "report/credentials.h"
#include "tests/support/test_ca.h"

namespace rarada::testing {

class TestHttpServer;

// One request as the fake zarn received it.
struct ZarnRequest {
  std::string method;
  std::string path;    // without the query
  std::string query;   // as sent, without the '?'
  net::HttpHeaders headers;
  std::string body;
  int remote_port = -1;  // tells the client's connections apart

  std::optional<std::string> Header(std::string_view name) const { return net::FindHeader(headers, name); }
};

struct ZarnAnswer {
  int status = 200;
  net::HttpHeaders headers{};  // a version header named here replaces the zarn's own
  std::string body{};
  std::string content_type = "application/json";
  // Send the status and headers, promise a body, then close the connection.
  bool drop = false;
};

class FakeZarn {
 public:
  enum class Credential { kNone, kIngest, kAgent, kFleet };

  struct Options {
    std::string ingest_token = std::string(report::kIngestPrefix) + "fake-ingest";
    std::string agent_token = std::string(report::kAgentPrefix) + "fake-agent";
    std::string fleet_token = std::string(report::kFleetPrefix) + "fake-fleet";
    std::string version = "2.7.0";   // "X-Quorlane-Version" on every answer; empty: none
    std::string client_unsupported;  // "X-Quorlane-Client-Unsupported" when set
    std::optional<PemPair> tls{};    // HTTPS with this certificate; none: plain HTTP
  };

  // Answers one request of a route added with Route(). `stop` ends when the
  // fake zarn shuts down: a handler that holds a request (a long poll) must
  // give up then.
  using Handler = std::function<ZarnAnswer(const base::Context& stop, const ZarnRequest& request)>;

  FakeZarn();
  explicit FakeZarn(Options options);
  ~FakeZarn();
  FakeZarn(const FakeZarn&) = delete;
  FakeZarn& operator=(const FakeZarn&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and serves; false when it cannot.
  [[nodiscard]] bool Start();
  // "http://127.0.0.1:<port>", or "https://..." when serving TLS
  std::string BaseUrl() const;
  const Options& options() const { return options_; }

  // The next request to `path` ("*": to any path), whatever its method or
  // credential, gets `answer`; answers for one path are used in order.
  void Script(std::string path, ZarnAnswer answer);
  // What an accepted event is answered with (202 {"template_id", "alerted"}).
  void SetAck(std::string template_id, bool alerted);
  void SetVersionHeaders(std::string version, std::string client_unsupported);
  // Serves `method` `path` with `handler` once the bearer credential of
  // `credential` was checked (a wrong one is answered 401). A path ending
  // in "*" serves every path that begins with the rest
  // ("/v1/fleet/artifacts/*"); the exact path, then the longest such prefix
  // wins. A route replaces the one of the same path.
  void Route(std::string method, std::string path, Credential credential, Handler handler);

  std::vector<ZarnRequest> Requests() const;
  std::vector<ZarnRequest> RequestsTo(std::string_view path) const;
  // Waits until `n` requests have arrived; false after `timeout` of real time.
  [[nodiscard]] bool WaitForRequests(std::size_t n, base::Duration timeout = std::chrono::seconds(60)) const;

 private:
  struct RouteEntry {
    std::string method;
    Credential credential;
    Handler handler;
  };

  // Records the request and gives its answer, with the zarn's version
  // headers added.
  ZarnAnswer Serve(ZarnRequest request);
  ZarnAnswer Answer(const ZarnRequest& request);
  const RouteEntry* FindRoute(std::string_view path) const;  // under mu_
  bool Authorized(const ZarnRequest& request, Credential credential) const;
  void AddVersionHeaders(ZarnAnswer& answer) const;

  const Options options_;
  base::Context stop_;
  base::CancelFunc cancel_;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<ZarnRequest> requests_;
  std::map<std::string, std::deque<ZarnAnswer>, std::less<>> scripts_;
  std::map<std::string, RouteEntry, std::less<>> routes_;
  std::string template_id_ = "tpl_fake";
  bool alerted_ = false;
  std::string version_;
  std::string client_unsupported_;

  // Last: stopped (and its handlers joined) before anything above goes.
  // Held by pointer so the many tests that include this header do not
  // compile the HTTP server library.
  std::unique_ptr<TestHttpServer> server_;
};

}  // namespace rarada::testing
