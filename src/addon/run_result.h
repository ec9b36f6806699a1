// One run's Result under construction on the addon's clock: it starts with
// the run and every way out carries the run's Duration and total_ms.
#pragma once

#include <optional>
#include <string>

#include "addon/addon.h"
#include "metric/metric.h"
#include "base/clock.h"

namespace rarada::addon {

class RunResult {
 public:
  RunResult(base::Clock& clock, Result& result) : clock_(clock), result_(result), start_(clock.MonoNow()) {
    result_.started_at = clock.Now();
  }
  base::MonoTime Now() const { return clock_.MonoNow(); }
  void Metric(const std::string& name, base::Duration d) { result_.metrics[name] = metric::Millis(d); }
  // Nothing for a step that was not taken.
  void Metric(const std::string& name, const std::optional<base::Duration>& d) {
    if (d) Metric(name, *d);
  }
  Result& Finish(Status status, std::string detail, base::Error err = {}) {
    result_.status = status;
    result_.detail = std::move(detail);
    result_.err = std::move(err);
    result_.duration = clock_.MonoNow() - start_;
    result_.metrics["total_ms"] = metric::Millis(result_.duration);
    return result_;
  }

 private:
  base::Clock& clock_;
  Result& result_;
  base::MonoTime start_;
};

}  // namespace rarada::addon
