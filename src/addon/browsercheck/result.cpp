#include "addon/browsercheck/result.h"

#include <fmt/format.h>

#include <chrono>

#include "metric/metric.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace rarada::addon::browsercheck {
namespace {

namespace wire = browser::wire;

std::string StepKey(std::size_t position, std::string_view suffix) {
  return fmt::format("step.{}.{}", position, suffix);
}

// The record's steps, vitals and artifacts as given (an error answer's
// are not carried).
base::Expected<std::string> EncodeRecord(const Config& config, const wire::Response& response,
                                         const std::vector<wire::Step>& steps, const wire::Vitals& vitals,
                                         const std::vector<wire::Artifact>& artifacts) {
  base::JsonWriter w;
  w.BeginObject().Key("run_id").String(response.run_id);
  if (config.script_version != 0) w.Key("script_version").Int(config.script_version);
  w.Key("duration_ms").Int(response.total_ms);
  w.Key("steps").BeginArray();
  for (const wire::Step& step : steps) wire::Write(w, step);
  w.EndArray();
  w.Key("vitals");
  wire::Write(w, vitals);
  if (!artifacts.empty()) {
    w.Key("artifacts").BeginArray();
    for (const wire::Artifact& artifact : artifacts) wire::Write(w, artifact);
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

}  // namespace

Result Spell(base::WallTime started, const wire::Response& response) {
  Result result;
  result.status = Status::kUp;
  result.started_at = started;
  result.duration = std::chrono::milliseconds(response.total_ms);
  const wire::Step* first_down = nullptr;
  int failed = 0;
  for (std::size_t i = 0; i < response.steps.size(); ++i) {
    const wire::Step& step = response.steps[i];
    result.labels[StepKey(i + 1, "name")] = step.name;
    result.labels[StepKey(i + 1, "status")] = step.status;
    result.metrics[StepKey(i + 1, "ms")] = static_cast<double>(step.ms);
    if (step.status != wire::kStepDown) continue;
    result.labels[StepKey(i + 1, "error")] = step.error;
    if (first_down == nullptr) first_down = &step;
    ++failed;
  }
  result.metrics["steps"] = static_cast<double>(response.steps.size());
  result.metrics["steps_failed"] = failed;
  result.metrics["total_ms"] = static_cast<double>(response.total_ms);

  if (response.outcome == wire::kOutcomeUp) {
    result.detail = fmt::format("{} steps passed in {}", response.steps.size(), metric::Human(result.duration));
    return result;
  }
  result.status = Status::kDown;
  if (first_down != nullptr && !first_down->error.empty()) {
    result.detail = fmt::format("step {} failed: {}", base::Quote(first_down->name), first_down->error);
  } else if (first_down != nullptr) {
    result.detail = fmt::format("step {} failed", base::Quote(first_down->name));
  } else {
    result.detail = response.error.empty() ? "script failed" : response.error;
  }
  result.err = base::Error::New(result.detail);
  return result;
}

Result ToResult(base::WallTime started, const browser::redact::Redactor& redactor, const wire::Response& response) {
  Result result = Spell(started, response);
  if (redactor.empty()) return result;
  for (auto& [key, value] : result.labels) value = redactor.Hide(value);
  result.detail = redactor.Hide(result.detail);
  if (result.err) result.err = base::Error::New(result.detail);
  return result;
}

base::Error RunError(const Config& config, const wire::Response& response) {
  base::Error err = base::Error::New(fmt::format("browser runner: {}", response.error));
  if (response.run_id.empty()) return MakeBrowserRunError(err, "");
  auto record = EncodeRecord(config, response, {}, wire::Vitals{}, {});
  if (!record) return err;
  return MakeBrowserRunError(err, *record);
}

base::Expected<std::string> BrowserRun(const Config& config, const wire::Response& response) {
  if (response.run_id.empty()) return std::string();
  auto record =
      EncodeRecord(config, response, response.steps, response.vitals.value_or(wire::Vitals{}), response.artifacts);
  if (!record) return base::Fail(base::Wrap("browser result", record.error()));
  return record;
}

base::Error NotStarted(const base::Error& err) { return MakeBrowserRunError(err, ""); }

}  // namespace rarada::addon::browsercheck
