// The assignment poller: keeps the agent's server-owned checks in step with
// the zarn. It starts the cached set before the zarn answers, then
// long-polls for as long as the agent runs, hands every changed and valid
// set to the runner, every answer's reruns too, and on a fleet box every
// answer's artifact requests to the uploader. Failures back off and leave
// the last known set running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assign/assignment.h"
#include "assign/cache.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "report/config_answer.h"
#include "runner/assignment_source.h"

namespace rarada::addon {
class Registry;
}

namespace rarada::assign {

// The wait the agent asks the zarn for on each poll.
inline constexpr base::Duration kPollWait = std::chrono::seconds(30);
// A fleet box's pause between polls while the zarn does not park it.
inline constexpr base::Duration kDefaultIdle = std::chrono::seconds(60);
// The back-off after a failed poll doubles from the first to the last.
inline constexpr base::Duration kFirstBackoff = std::chrono::seconds(1);
inline constexpr base::Duration kMaxBackoff = std::chrono::seconds(60);
// The shortest time from the start of one poll to the start of the next
// when they follow each other at once, so a zarn (or a proxy) that answers
// at once cannot drive the agent into a busy loop.
inline constexpr base::Duration kMinPollSpacing = std::chrono::seconds(1);
// No wait the zarn asks for after a failure is taken beyond this.
inline constexpr base::Duration kMaxServerWait = std::chrono::hours(24);
// The most "assignment rejected" lines one set gets; the rest are counted
// in one line after them.
inline constexpr std::int64_t kMaxRejectedLogged = 20;

// What the poller asks: the zarn client's AgentConfig, or on a fleet box
// the FleetChannel's.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual base::Expected<report::AgentConfig> AgentConfig(const base::Context& ctx, std::string_view version,
                                                          base::Duration wait) = 0;
};

// Any value with a matching AgentConfig (report::Client,
// report::FleetChannel) as a Fetcher.
template <class T>
class FetcherOf final : public Fetcher {
 public:
  explicit FetcherOf(T source) : source_(std::move(source)) {}
  base::Expected<report::AgentConfig> AgentConfig(const base::Context& ctx, std::string_view version,
                                                  base::Duration wait) override {
    return source_.AgentConfig(ctx, version, wait);
  }

 private:
  T source_;
};

// What the poller drives: the runner's supervisor.
class Applier {
 public:
  virtual ~Applier() = default;
  // The whole accepted set, in set order.
  virtual void Apply(const std::vector<config::Check>& checks) = 0;
  // Each answer's rerun ids, also when there are none.
  virtual void Reruns(const std::vector<std::string>& ids) = 0;
};

// Any object with matching Apply and Reruns (runner::Runner) as an
// Applier; `target` must outlive it.
template <class T>
class ApplierOf final : public Applier {
 public:
  explicit ApplierOf(T& target) : target_(target) {}
  void Apply(const std::vector<config::Check>& checks) override { target_.Apply(checks); }
  void Reruns(const std::vector<std::string>& ids) override { target_.Reruns(ids); }

 private:
  T& target_;
};

// Hands the artifacts an answer asks for to the uploader (Uploader::Handle).
using UploadsFunc = std::function<void(const base::Context& ctx, const std::vector<report::Upload>& uploads)>;

struct Options {
  std::shared_ptr<Fetcher> fetcher{};         // required
  std::string cache{};                        // required: the path of assignments.json
  const addon::Registry* registry = nullptr;  // required; outlives the poller
  std::vector<std::string> enabled{};         // agent.enable_rarada
  bool fleet = false;                         // this is a fleet box
  std::optional<base::Logger> log{};          // none: Info and above on standard error
  base::Duration wait{0};                     // asked per poll; negative: 0
  base::Duration idle{0};                     // between polls that do not follow at once; 0 or less: 60 s
  bool confirm = false;                       // poll again at once only while the answer's park_s is above 0
  UploadsFunc uploads{};                      // none: artifact requests are not taken
  base::Clock* clock = nullptr;               // none: the system clock; outlives the poller
};

class Poller final : public runner::AssignmentSource {
 public:
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Polls until `ctx` ends. The applier gets the cached set before the
  // first poll, then every accepted set and every answer's reruns; all
  // calls come from this call's thread.
  void Run(const base::Context& ctx, Applier& applier);

  // Asks the zarn once, without waiting, and gives the checks of the
  // current set (the cached one when the zarn does not answer). Writes no
  // cache and calls nothing; the held set stays as it is.
  base::Expected<std::vector<config::Check>> Once(const base::Context& ctx);

  // Any time, from any thread.
  runner::AssignmentStatus Status(base::MonoTime now) override;

 private:
  friend base::Expected<std::unique_ptr<Poller>> New(Options options);
  explicit Poller(Options options);

  struct Resolved {
    std::vector<config::Check> checks;
    std::vector<std::size_t> accepted;  // the positions in the set of `checks`
    std::int64_t rejected = 0;
  };
  Resolved Resolve(const std::vector<Assignment>& list) const;
  base::Expected<void> CheckAssignment(const config::Check& check, const std::set<std::string>& accepted) const;
  // Stores the resolved set as the held set and applies it; gives the
  // number accepted.
  std::size_t Accept(std::string version, Resolved resolved, Applier& applier);
  base::Expected<void> Handle(Applier& applier, const report::AgentConfig& answer);
  std::string HeldVersion();
  // Waits `d` or until `ctx` ends; true when `d` passed.
  bool Sleep(const base::Context& ctx, base::Duration d);
  base::Duration AgeOf(base::WallTime written_at);

  const std::shared_ptr<Fetcher> fetch_;
  const addon::Registry& registry_;
  const std::vector<std::string> enabled_;
  const bool fleet_;
  const base::Logger log_;
  const base::Duration wait_;
  const base::Duration idle_;
  const bool confirm_;
  const UploadsFunc uploads_;
  base::Clock& clock_;
  const Cache cache_;

  std::mutex mu_;
  std::string version_;
  std::vector<config::Check> checks_;
  double slots_ = 0;
  base::MonoTime applied_at_{};
  bool known_ = false;
  std::int64_t rejected_ = 0;
};

// Refuses, in this order: "assign: fetcher is required", "assign: cache
// path is required", "assign: registry is required".
base::Expected<std::unique_ptr<Poller>> New(Options options);

}  // namespace rarada::assign
