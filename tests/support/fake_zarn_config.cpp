#include "tests/support/fake_zarn_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/hash.h"
#include "base/json_writer.h"
#include "base/strconv.h"

namespace rarada::testing {

namespace {

std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && base::HexDigitValue(text[i + 1]) >= 0 &&
               base::HexDigitValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(base::HexDigitValue(text[i + 1]) * 16 + base::HexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> fields;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      fields[Unescape(field)] = "";
    } else {
      fields[Unescape(field.substr(0, eq))] = Unescape(field.substr(eq + 1));
    }
  }
  return fields;
}

}  // namespace

struct FakeConfigRoutes::State {
  base::Duration max_hold{0};

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::uint64_t generation = 0;  // raised by every Publish, Release and the end
  bool closed = false;
  bool published = false;
  std::string version;
  std::string assignments;
  std::vector<std::string> reruns;
  std::optional<std::int64_t> park_s;
  std::vector<FakeUpload> uploads;
  std::size_t held = 0;
  std::map<std::string, std::vector<PostedArtifact>> posted;

  void Wake() {
    {
      std::lock_guard lock(mu);
      ++generation;
    }
    changed.notify_all();
  }

  // The answer's JSON; `with_set` adds the set and marks it changed.
  std::string AnswerLocked(bool with_set) const {
    std::string body =
        fmt::format("{{\"version\":{},\"changed\":{}", base::JsonQuote(version), with_set ? "true" : "false");
    if (with_set) body += ",\"assignments\":" + assignments;
    body += ",\"reruns\":[";
    for (std::size_t i = 0; i < reruns.size(); ++i) body += (i > 0 ? "," : "") + base::JsonQuote(reruns[i]);
    body += "]";
    if (park_s) body += fmt::format(",\"park_s\":{}", *park_s);
    body += ",\"uploads\":[";
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      body += fmt::format("{}{{\"id\":{},\"run_id\":{},\"kind\":{}}}", i > 0 ? "," : "", base::JsonQuote(uploads[i].id),
                          base::JsonQuote(uploads[i].run_id), base::JsonQuote(uploads[i].kind));
    }
    body += "]}";
    return body;
  }

  ZarnAnswer Poll(const base::Context& stop, const ZarnRequest& request, base::Duration max_wait) {
    auto query = ParseQuery(request.query);
    std::string asked = query.count("version") ? query["version"] : "";
    base::Duration wait{0};
    if (auto seconds = base::ParseInt64(query.count("wait") ? query["wait"] : "0"); seconds && *seconds > 0) {
      wait = std::min<base::Duration>(std::chrono::seconds(*seconds), max_wait);
    }
    wait = std::min(wait, max_hold);

    // The zarn's end wakes a held poll too.
    auto on_stop = stop.AfterFunc([this] { Wake(); });
    std::unique_lock lock(mu);
    auto differs = [&] { return published && asked != version; };
    if (!differs() && wait > base::Duration::zero() && !closed) {
      std::uint64_t seen = generation;
      ++held;
      changed.notify_all();
      changed.wait_for(lock, wait, [&] { return generation != seen || closed || stop.Done(); });
      --held;
    }
    return ZarnAnswer{.status = 200, .body = AnswerLocked(differs())};
  }

  ZarnAnswer Artifact(const std::string& id, const ZarnRequest& request) {
    PostedArtifact post{.body = request.body,
                        .missing = request.query == "missing=1",
                        .content_length = request.Header("Content-Length"),
                        .content_type = request.Header("Content-Type")};
    {
      std::lock_guard lock(mu);
      posted[id].push_back(std::move(post));
    }
    return ZarnAnswer{.status = 204, .content_type = ""};
  }
};

FakeConfigRoutes::FakeConfigRoutes(FakeZarn& zarn, base::Duration max_hold)
    : zarn_(zarn), state_(std::make_shared<State>()) {
  state_->max_hold = max_hold;
  auto state = state_;
  zarn_.Route("GET", "/v1/agent/config", FakeZarn::Credential::kAgent,
              [state](const base::Context& stop, const ZarnRequest& request) {
                return state->Poll(stop, request, std::chrono::seconds(60));
              });
  zarn_.Route("GET", "/v1/fleet/config", FakeZarn::Credential::kFleet,
              [state](const base::Context& stop, const ZarnRequest& request) {
                return state->Poll(stop, request, std::chrono::seconds(30));
              });
}

FakeConfigRoutes::~FakeConfigRoutes() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->Wake();
}

void FakeConfigRoutes::Publish(std::string version, std::string assignments_json) {
  {
    std::lock_guard lock(state_->mu);
    state_->published = true;
    state_->version = std::move(version);
    state_->assignments = std::move(assignments_json);
  }
  state_->Wake();
}

void FakeConfigRoutes::SetReruns(std::vector<std::string> ids) {
  std::lock_guard lock(state_->mu);
  state_->reruns = std::move(ids);
}

void FakeConfigRoutes::SetParkS(std::optional<std::int64_t> park_s) {
  std::lock_guard lock(state_->mu);
  state_->park_s = park_s;
}

void FakeConfigRoutes::SetUploads(std::vector<FakeUpload> uploads) {
  for (const FakeUpload& upload : uploads) {
    auto state = state_;
    zarn_.Route("POST", "/v1/fleet/artifacts/" + upload.id, FakeZarn::Credential::kFleet,
                [state, id = upload.id](const base::Context&, const ZarnRequest& request) {
                  return state->Artifact(id, request);
                });
  }
  std::lock_guard lock(state_->mu);
  state_->uploads = std::move(uploads);
}

void FakeConfigRoutes::Release() { state_->Wake(); }

std::size_t FakeConfigRoutes::Held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

bool FakeConfigRoutes::WaitForHeld(std::size_t n, base::Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->held >= n; });
}

std::vector<PostedArtifact> FakeConfigRoutes::Posted(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto found = state_->posted.find(id);
  return found == state_->posted.end() ? std::vector<PostedArtifact>{} : found->second;
}

}  // namespace rarada::testing
