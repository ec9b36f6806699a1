// The report policy of one check: whether a run's result or error goes to
// the zarn and why, and the window that merges the metrics of the runs that
// were not reported so a reported result covers them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/addon.h"
#include "base/duration.h"
#include "config/modes.h"

namespace rarada::runner {

inline constexpr std::string_view kReasonFirst = "first";
inline constexpr std::string_view kReasonChanged = "changed";
inline constexpr std::string_view kReasonRecovered = "recovered";
inline constexpr std::string_view kReasonAlways = "always";
inline constexpr std::string_view kReasonBreach = "breach";
inline constexpr std::string_view kReasonSample = "sample";
inline constexpr std::string_view kReasonRerun = "rerun";
inline constexpr std::string_view kReasonMetered = "metered";
inline constexpr std::string_view kReasonUnchanged = "unchanged";

// The error sample period when a check sets no sample interval.
inline constexpr base::Duration kDefaultErrorSample = std::chrono::seconds(60);

// The metrics merged over the runs since a reported result was last
// delivered (sent, spooled or cancelled). Every check keeps one for its
// whole life, most of them with nothing to merge: so one flat list of the
// named metrics, each with its merged value, and nothing at all for none.
class MetricWindow {
 public:
  explicit MetricWindow(const std::map<std::string, addon::Merge>& merge = {});

  // Sums or raises each metric the merge map names; a NaN on either side of
  // a maximum gives NaN. Counts the run only when the map is not empty.
  void Add(const addon::Result& result);
  void Restart();

  bool merges() const { return !metrics_.empty(); }
  // The merged value of each named metric that a run since the restart
  // carried, by name.
  std::map<std::string, double> values() const;
  // Sets those values in `metrics`, over any of the same name.
  void OverlayOnto(std::map<std::string, double>& metrics) const;
  std::int64_t runs() const { return runs_; }

 private:
  struct Metric {
    std::string name;
    addon::Merge merge;
    bool held = false;  // a run since the restart carried it
    double value = 0;
  };
  std::vector<Metric> metrics_;  // in the merge map's order, by name
  std::int64_t runs_ = 0;
};

struct Decision {
  bool report = false;
  std::string_view reason;
};

// The design's `emitter`: the policy state of one check, kept for the life
// of its task. The state changes when the policy decides, whatever then
// happens to the event.
class Emitter {
 public:
  Emitter(std::string_view report_mode, base::Duration sample_interval, base::Duration interval,
          const std::map<std::string, addon::Merge>& merge);

  // A valid result. When reported and the window merges, `result`'s metrics
  // become the run's own, overlaid with the window's values and
  // "covered_runs".
  Decision NextRun(base::MonoTime now, bool rerun, addon::Result& result);
  // A run that could not be carried out; `forcing` is "rerun", "metered"
  // or empty.
  Decision NextErrorRun(base::MonoTime now, std::string_view forcing);

  std::uint64_t consecutive_failures() const { return consecutive_failures_; }
  MetricWindow& window() { return window_; }

 private:
  Decision DecideResult(base::MonoTime now, bool rerun, addon::Status status) const;
  bool ResultSampleDue(base::MonoTime now) const;
  bool ErrorSampleDue(base::MonoTime now) const;

  const config::ReportMode report_mode_;
  const base::Duration sample_interval_;
  const base::Duration interval_;
  MetricWindow window_;
  bool reported_anything_ = false;
  bool reported_result_ = false;
  addon::Status last_status_ = addon::Status::kUnknown;
  base::MonoTime last_result_at_{};
  std::optional<base::MonoTime> last_error_at_;
  bool last_was_error_ = false;
  std::uint64_t consecutive_failures_ = 0;
};

}  // namespace rarada::runner
