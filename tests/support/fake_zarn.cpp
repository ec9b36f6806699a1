#include "tests/support/fake_zarn.h"

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "tests/support/http_test_server.h"

namespace rarada::testing {

namespace {

constexpr std::string_view kVersionHeader = "X-Quorlane-Version";
constexpr std::string_view kUnsupportedHeader = "X-Quorlane-Client-Unsupported";

ZarnAnswer Json(int status, std::string body) { return ZarnAnswer{.status = status, .body = std::move(body)}; }

ZarnAnswer ErrorAnswer(int status, std::string_view reason) {
  return Json(status, fmt::format("{{\"error\":{}}}", base::JsonQuote(reason)));
}

// An event is a JSON object with a text "message" and an integer "level".
bool LooksLikeEvent(std::string_view body) {
  auto value = base::ParseJsonValue(body);
  if (!value || !value->IsMap()) return false;
  const auto& object = value->AsMap();
  auto message = object.find("message");
  auto level = object.find("level");
  return message != object.end() && message->second.IsString() && level != object.end() &&
         level->second.IsFloat();
}

bool IsObject(std::string_view body) {
  auto value = base::ParseJsonValue(body);
  return value && value->IsMap();
}

ZarnRequest FromHttp(const httplib::Request& req) {
  ZarnRequest request;
  request.method = req.method;
  request.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) request.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    // httplib adds these for its own bookkeeping; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    request.headers.emplace_back(name, value);
  }
  request.body = req.body;
  request.remote_port = req.remote_port;
  return request;
}

void Write(const ZarnAnswer& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (answer.drop) {
    std::size_t promised = answer.body.size() + 1;
    res.set_content_provider(promised, answer.content_type,
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (!answer.body.empty() || !answer.content_type.empty()) res.set_content(answer.body, answer.content_type);
}

}  // namespace

FakeZarn::FakeZarn() : FakeZarn(Options{}) {}

FakeZarn::FakeZarn(Options options)
    : options_(std::move(options)),
      version_(options_.version),
      client_unsupported_(options_.client_unsupported),
      server_(options_.tls ? std::make_unique<TestHttpServer>(*options_.tls) : std::make_unique<TestHttpServer>()) {
  std::tie(stop_, cancel_) = base::WithCancel(base::Background());

  auto event = [this](const base::Context&, const ZarnRequest& request) {
    if (!LooksLikeEvent(request.body)) return ErrorAnswer(400, "invalid event");
    std::lock_guard lock(mu_);
    return Json(202, fmt::format("{{\"template_id\":{},\"alerted\":{}}}", base::JsonQuote(template_id_),
                                 alerted_ ? "true" : "false"));
  };
  auto heartbeat = [](const base::Context&, const ZarnRequest& request) {
    if (!IsObject(request.body)) return ErrorAnswer(400, "invalid heartbeat");
    return ZarnAnswer{.status = 204, .content_type = ""};
  };
  Route("POST", "/v1/ingest", Credential::kIngest, event);
  Route("POST", "/v1/agent/results", Credential::kAgent, event);
  Route("POST", "/v1/fleet/results", Credential::kFleet, event);
  Route("POST", "/v1/agent/heartbeat", Credential::kAgent, heartbeat);
  Route("POST", "/v1/fleet/heartbeat", Credential::kFleet, heartbeat);

  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Write(Serve(FromHttp(req)), res); };
  httplib::Server& http = server_->server();
  http.Get(".*", serve);
  http.Post(".*", serve);
  http.Put(".*", serve);
  http.Patch(".*", serve);
  http.Delete(".*", serve);
}

FakeZarn::~FakeZarn() { cancel_(); }

bool FakeZarn::Start() { return server_->Start(); }

std::string FakeZarn::BaseUrl() const { return server_->Url(""); }

void FakeZarn::Script(std::string path, ZarnAnswer answer) {
  std::lock_guard lock(mu_);
  scripts_[std::move(path)].push_back(std::move(answer));
}

void FakeZarn::SetAck(std::string template_id, bool alerted) {
  std::lock_guard lock(mu_);
  template_id_ = std::move(template_id);
  alerted_ = alerted;
}

void FakeZarn::SetVersionHeaders(std::string version, std::string client_unsupported) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
  client_unsupported_ = std::move(client_unsupported);
}

void FakeZarn::Route(std::string method, std::string path, Credential credential, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = RouteEntry{std::move(method), credential, std::move(handler)};
}

std::vector<ZarnRequest> FakeZarn::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<ZarnRequest> FakeZarn::RequestsTo(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<ZarnRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeZarn::WaitForRequests(std::size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

ZarnAnswer FakeZarn::Serve(ZarnRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  arrived_.notify_all();
  ZarnAnswer answer = Answer(request);
  AddVersionHeaders(answer);
  return answer;
}

ZarnAnswer FakeZarn::Answer(const ZarnRequest& request) {
  RouteEntry route;
  {
    std::lock_guard lock(mu_);
    for (std::string_view key : {std::string_view(request.path), std::string_view("*")}) {
      auto script = scripts_.find(key);
      if (script != scripts_.end() && !script->second.empty()) {
        ZarnAnswer answer = std::move(script->second.front());
        script->second.pop_front();
        return answer;
      }
    }
    const RouteEntry* found = FindRoute(request.path);
    if (found == nullptr) return ErrorAnswer(404, "no such route");
    if (found->method != request.method) return ErrorAnswer(405, "method not allowed");
    route = *found;
  }
  if (!Authorized(request, route.credential)) return ErrorAnswer(401, "invalid token");
  return route.handler(stop_, request);
}

const FakeZarn::RouteEntry* FakeZarn::FindRoute(std::string_view path) const {
  if (auto exact = routes_.find(path); exact != routes_.end()) return &exact->second;
  const RouteEntry* best = nullptr;
  std::size_t best_size = 0;
  for (const auto& [pattern, entry] : routes_) {
    if (pattern.empty() || pattern.back() != '*') continue;
    std::string_view prefix = std::string_view(pattern).substr(0, pattern.size() - 1);
    if (path.substr(0, prefix.size()) == prefix && prefix.size() >= best_size) {
      best = &entry;
      best_size = prefix.size();
    }
  }
  return best;
}

bool FakeZarn::Authorized(const ZarnRequest& request, Credential credential) const {
  const std::string* token = nullptr;
  switch (credential) {
    case Credential::kNone:
      return true;
    case Credential::kIngest:
      token = &options_.ingest_token;
      break;
    case Credential::kAgent:
      token = &options_.agent_token;
      break;
    case Credential::kFleet:
      token = &options_.fleet_token;
      break;
  }
  return request.Header("Authorization") == "Bearer " + *token;
}

void FakeZarn::AddVersionHeaders(ZarnAnswer& answer) const {
  std::string version;
  std::string unsupported;
  {
    std::lock_guard lock(mu_);
    version = version_;
    unsupported = client_unsupported_;
  }
  // Ahead of the answer's own headers, as the zarn writes them.
  net::HttpHeaders own;
  if (!version.empty() && !net::FindHeader(answer.headers, kVersionHeader)) {
    own.emplace_back(std::string(kVersionHeader), version);
  }
  if (!unsupported.empty() && !net::FindHeader(answer.headers, kUnsupportedHeader)) {
    own.emplace_back(std::string(kUnsupportedHeader), unsupported);
  }
  answer.headers.insert(answer.headers.begin(), own.begin(), own.end());
}

}  // namespace rarada::testing
