// How a check's reported event reaches the publish task and how its fate
// comes back. The check offers the event and rests; the publish task takes
// it unless the check withdrew it first (its context ended), and answers
// with a disposition that resumes the check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "report/event.h"
#include "sensor/sensor.h"

namespace rarada::runner {

enum class Disposition : std::uint8_t {
  kNone = 0,       // no answer: the hand-off ended with the check's context
  kDiscarded = 1,  // rejected by the server, or lost (no spool, spool failure)
  kSent = 2,
  kSpooled = 3,
  kCancelled = 4,  // the send ended because the caller's context ended
};

// Sent, spooled and cancelled restart the check's metric window.
inline bool ReleasesWindow(Disposition d) {
  return d == Disposition::kSent || d == Disposition::kSpooled || d == Disposition::kCancelled;
}

// One offered event's state, shared by the check and the publish task.
class Handoff {
 public:
  using Answer = std::function<void(Disposition)>;
  explicit Handoff(Answer answer) : answer_(std::move(answer)) {}

  // Publish task: true when it now holds the event; false when the check
  // withdrew it before (the event is then not sent).
  bool Take() {
    std::lock_guard lock(mu_);
    if (state_ != State::kOffered) return false;
    state_ = State::kTaken;
    return true;
  }
  // Publish task: the disposition of a taken event. Never waits for the
  // check; does nothing once the check has withdrawn.
  void Resolve(Disposition d) {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kTaken) return;
      state_ = State::kAnswered;
      answer = std::move(answer_);
    }
    if (answer) answer(d);
  }
  // The check's context ended: no answer is wanted any more.
  void Withdraw() {
    std::lock_guard lock(mu_);
    state_ = State::kWithdrawn;
    answer_ = nullptr;
  }

 private:
  enum class State { kOffered, kTaken, kAnswered, kWithdrawn };
  std::mutex mu_;
  State state_ = State::kOffered;
  Answer answer_;
};

// The design's `measurement`: an event on its way to the publish task.
struct Measurement {
  report::Event event;
  std::shared_ptr<Handoff> handoff;
};

// The design's `sensorMeasurement`.
struct SensorMeasurement {
  std::string name;  // the sensor's registered name
  std::string id;    // the configured sensor id
  sensor::Observation observation;
};

}  // namespace rarada::runner
