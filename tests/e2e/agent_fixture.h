// What the agent's end-to-end tests share: a temporary directory per test,
// a loopback listener that can be closed mid-test, condition waits with a
// bound, the event records the fake zarn received, and the spool on disk.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "net/test_listener.h"
#include "report/event.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace rarada::e2e {

using rarada::testing::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// For what no notification marks: files on disk, the fake zarn's record.
// On a saturated machine an agent's start and first run alone can take
// many seconds, hence the longer bound.
inline bool WaitUntil(const std::function<bool()>& done, base::Duration timeout = std::chrono::seconds(60)) {
  return rarada::testing::WaitUntil(done, timeout);
}

// Stops the agent with SIGTERM and expects the orderly stop.
inline void TerminateAgent(AgentProcess& agent) {
  agent.Signal(SIGTERM);
  std::optional<Finished> f = agent.Wait();
  ASSERT_TRUE(f.has_value()) << "the agent did not stop\n" << agent.Err();
  EXPECT_EQ(f->exit_status, 0) << f->err;
  EXPECT_THAT(f->err, ::testing::EndsWith("msg=\"agent stopped\"\n"));
}

// Accepts and closes every connection until Close(); from then on its
// port refuses connections.
class TcpTarget {
 public:
  TcpTarget() : address_(socket_->address()) {
    if (!socket_->ok()) return;
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) socket_->Accept(50);
    });
  }
  ~TcpTarget() { Close(); }
  bool ok() const { return socket_ && socket_->ok(); }
  const std::string& address() const { return address_; }
  void Close() {
    acceptor_.request_stop();
    if (acceptor_.joinable()) acceptor_.join();
    socket_.reset();
  }

 private:
  std::optional<net::testing::LoopbackSocket> socket_{std::in_place};
  std::string address_;
  std::jthread acceptor_;
};

// One event as the zarn received it.
struct Received {
  testing::ZarnRequest request;
  report::Event event;
};

inline std::vector<Received> EventsTo(const testing::FakeZarn& zarn, std::string_view path) {
  std::vector<Received> events;
  for (testing::ZarnRequest& r : zarn.RequestsTo(path)) {
    auto event = report::Decode(r.body);
    if (!event) continue;
    events.push_back(Received{std::move(r), std::move(*event)});
  }
  return events;
}

inline bool HasTag(const report::Event& event, std::string_view tag) {
  return std::find(event.tags.begin(), event.tags.end(), tag) != event.tags.end();
}

inline std::vector<Received> Only(const std::vector<Received>& events, std::string_view tag) {
  std::vector<Received> kept;
  for (const Received& r : events) {
    if (HasTag(r.event, tag)) kept.push_back(r);
  }
  return kept;
}

inline std::string TextKey(const report::Event& event, const std::string& key) {
  auto found = event.keys.find(key);
  if (found == event.keys.end() || !found->second.IsString()) return "";
  return found->second.AsString();
}

// An agent that runs one sensor entry and reports to `zarn` with the
// ingest credential, its spool and cache in `dir`: `with` is the entry's
// `with:` block, indented by six blanks.
inline base::Expected<std::unique_ptr<AgentProcess>> StartSensorAgent(const TempDir& dir,
                                                                      const testing::FakeZarn& zarn,
                                                                      const std::string& sensor,
                                                                      const std::string& id,
                                                                      const std::string& with) {
  constexpr const char* kIngestVar = "RARADA_E2E_INGEST";
  const std::string config = dir.Write(
      "agent.yaml", "agent:\n  id: box-e2e\n  heartbeat: 1h\n  enable_sensors: [" + sensor + "]\n  state_dir: " +
                        dir.Sub("state") + "\n  zarn:\n    url: " + zarn.BaseUrl() + "\n    spool_dir: " +
                        dir.Sub("spool") + "\n    token_env: " + kIngestVar + "\nsensors:\n  - id: " + id +
                        "\n    sensor: " + sensor + "\n    with:\n" + with);
  return AgentProcess::Start({"agent", "--config", config},
                             {{"QUORLANE_URL", std::nullopt},
                              {"QUORLANE_INGEST_TOKEN", std::nullopt},
                              {"QUORLANE_ENABLE_TEST_SENSOR", std::nullopt},
                              {"XDG_CACHE_HOME", dir.Sub("cache")},
                              {kIngestVar, zarn.options().ingest_token}});
}

// The spool's event files, name to content, in name (age) order.
inline std::map<std::string, std::string> SpoolFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".event.json")) files[name] = ReadFile(e.path().string());
  }
  return files;
}

}  // namespace rarada::e2e
