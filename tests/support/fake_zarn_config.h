// The fake zarn's long-polled configuration routes and its artifact route:
// it holds an agent's or a fleet box's poll for up to the wait asked (or
// until the test publishes a new set), answers "changed" only when the
// version asked with differs from the published one, lists the reruns and
// uploads the test sets in every answer, and keeps every artifact posted.
// Thread-safe; may go before the FakeZarn it serves on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "tests/support/fake_zarn.h"

namespace rarada::testing {

struct FakeUpload {
  std::string id;
  std::string run_id;
  std::string kind;
};

// One post to the artifact route, as it arrived.
struct PostedArtifact {
  std::string body;
  bool missing = false;                       // "?missing=1"
  std::optional<std::string> content_length;  // the header as sent
  std::optional<std::string> content_type;
};

class FakeConfigRoutes {
 public:
  // Registers GET "/v1/agent/config" (agent credential) and GET
  // "/v1/fleet/config" (fleet credential) on `zarn`. No poll is held longer
  // than `max_hold` of real time, whatever wait it asks for.
  explicit FakeConfigRoutes(FakeZarn& zarn, base::Duration max_hold = std::chrono::seconds(60));
  // Answers the held polls (unchanged) and stops holding new ones.
  ~FakeConfigRoutes();
  FakeConfigRoutes(const FakeConfigRoutes&) = delete;
  FakeConfigRoutes& operator=(const FakeConfigRoutes&) = delete;

  // Publishes a set (the raw JSON of its "assignments"); held polls are
  // answered at once. Before the first one every poll is held.
  void Publish(std::string version, std::string assignments_json);
  // Listed in every answer from now on; held polls are not woken.
  void SetReruns(std::vector<std::string> ids);
  void SetParkS(std::optional<std::int64_t> park_s);
  // Lists these uploads in every answer and accepts posts for them on
  // "/v1/fleet/artifacts/<id>" (fleet credential); a post for an id never
  // listed is answered 404.
  void SetUploads(std::vector<FakeUpload> uploads);
  // Answers every held poll now, unchanged.
  void Release();

  // Polls being held right now.
  std::size_t Held() const;
  // Waits until `n` polls are held; false after `timeout` of real time.
  [[nodiscard]] bool WaitForHeld(std::size_t n, base::Duration timeout = std::chrono::seconds(60)) const;
  // Every post for `id`, in order.
  std::vector<PostedArtifact> Posted(const std::string& id) const;

 private:
  struct State;
  FakeZarn& zarn_;
  std::shared_ptr<State> state_;
};

}  // namespace rarada::testing
