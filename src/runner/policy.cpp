#include "runner/policy.h"

#include <cmath>

namespace rarada::runner {

MetricWindow::MetricWindow(const std::map<std::string, addon::Merge>& merge) {
  metrics_.reserve(merge.size());
  for (const auto& [name, how] : merge) metrics_.push_back(Metric{name, how});
}

void MetricWindow::Add(const addon::Result& result) {
  if (metrics_.empty()) return;
  for (Metric& m : metrics_) {
    auto metric = result.metrics.find(m.name);
    if (metric == result.metrics.end()) continue;
    double v = metric->second;
    switch (m.merge) {
      case addon::Merge::kSum:
        m.value = m.held ? m.value + v : v;
        m.held = true;
        break;
      case addon::Merge::kMax:
        if (!m.held) {
          m.value = v;
        } else if (std::isnan(m.value) || std::isnan(v)) {
          m.value = std::nan("");
        } else if (v > m.value) {
          m.value = v;
        }
        m.held = true;
        break;
      default:
        break;  // an unknown merge leaves the metric out
    }
  }
  ++runs_;
}

void MetricWindow::Restart() {
  for (Metric& m : metrics_) {
    m.held = false;
    m.value = 0;
  }
  runs_ = 0;
}

std::map<std::string, double> MetricWindow::values() const {
  std::map<std::string, double> out;
  OverlayOnto(out);
  return out;
}

void MetricWindow::OverlayOnto(std::map<std::string, double>& metrics) const {
  for (const Metric& m : metrics_) {
    if (m.held) metrics.insert_or_assign(m.name, m.value);
  }
}

Emitter::Emitter(std::string_view report_mode, base::Duration sample_interval, base::Duration interval,
                 const std::map<std::string, addon::Merge>& merge)
    // A mode the configuration's check refused never reaches here; were one
    // to, it would report as on_change does.
    : report_mode_(config::ReportModeOf(report_mode).value_or(config::ReportMode::kOnChange)),
      sample_interval_(sample_interval),
      interval_(interval),
      window_(merge) {}

namespace {

// now - since, and whether it reaches `span`, without overflowing for the
// extreme durations a configuration may hold.
bool Reached(base::MonoTime now, base::MonoTime since, base::Duration head_start, base::Duration span) {
  base::Duration elapsed = now - since;
  if (head_start > base::Duration::zero() && elapsed > base::kMaxDuration - head_start) return true;
  return elapsed + head_start >= span;
}

}  // namespace

bool Emitter::ResultSampleDue(base::MonoTime now) const {
  // Half an interval early, so a run landing just before the sample time is
  // not put off by a whole interval.
  return sample_interval_ > base::Duration::zero() && Reached(now, last_result_at_, interval_ / 2, sample_interval_);
}

bool Emitter::ErrorSampleDue(base::MonoTime now) const {
  base::Duration every = sample_interval_ > base::Duration::zero() ? sample_interval_ : kDefaultErrorSample;
  return !last_error_at_ || Reached(now, *last_error_at_, base::Duration::zero(), every);
}

Decision Emitter::DecideResult(base::MonoTime now, bool rerun, addon::Status status) const {
  if (!reported_anything_) return {true, kReasonFirst};
  if (!reported_result_ || status != last_status_) return {true, kReasonChanged};
  if (last_was_error_) return {true, kReasonRecovered};
  if (report_mode_ == config::ReportMode::kAlways) return {true, kReasonAlways};
  if (report_mode_ == config::ReportMode::kOnBreach && status != addon::Status::kUp) return {true, kReasonBreach};
  if (ResultSampleDue(now)) return {true, kReasonSample};
  if (rerun) return {true, kReasonRerun};
  return {false, kReasonUnchanged};
}

Decision Emitter::NextRun(base::MonoTime now, bool rerun, addon::Result& result) {
  consecutive_failures_ = 0;
  Decision decision = DecideResult(now, rerun, result.status);
  window_.Add(result);
  if (!decision.report) return decision;
  reported_anything_ = true;
  reported_result_ = true;
  last_status_ = result.status;
  last_result_at_ = now;
  last_was_error_ = false;
  if (window_.merges()) {
    window_.OverlayOnto(result.metrics);
    result.metrics["covered_runs"] = static_cast<double>(window_.runs());
  }
  return decision;
}

Decision Emitter::NextErrorRun(base::MonoTime now, std::string_view forcing) {
  ++consecutive_failures_;
  Decision decision;
  if (!reported_anything_) {
    decision = {true, kReasonFirst};
  } else if (last_was_error_ && !ErrorSampleDue(now)) {
    // Only an error may hold back the next one: after a reported result
    // the zarn shows the check up, and an error then is news at once.
    decision = forcing.empty() ? Decision{false, kReasonUnchanged} : Decision{true, forcing};
  } else if (last_was_error_) {
    decision = {true, kReasonSample};
  } else {
    decision = {true, kReasonChanged};
  }
  if (decision.report) {
    reported_anything_ = true;
    last_error_at_ = now;
    last_was_error_ = true;
  }
  return decision;
}

}  // namespace rarada::runner
