// Bounding an answer: what the runner applies before it answers and the
// agent again on what it receives, so neither trusts the other's texts.
#include <algorithm>
#include <cmath>
#include <set>

#include "browser/wire/wire.h"

namespace rarada::browser::wire {
namespace {

constexpr double kMaxVitalMS = 120000;
constexpr double kMaxCLS = 100;

bool LowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsSHA256(std::string_view text) { return text.size() == 64 && LowerHex(text); }

// A measured value inside 0..max stays; anything else, NaN included, is
// taken as not measured.
std::optional<double> Bounded(std::optional<double> value, double max) {
  if (!value || !(*value >= 0 && *value <= max)) return std::nullopt;
  return value;
}

bool IsStepStatus(std::string_view status) {
  return status == kStepUp || status == kStepDown || status == kStepSkipped;
}

void NormalizeStep(Step& step, std::size_t index) {
  step.name = std::string(Truncate(step.name, kMaxStepNameBytes));
  if (step.name.empty()) step.name = "step " + std::to_string(index + 1);
  if (!IsStepStatus(step.status)) {
    step.status = std::string(kStepDown);
    if (step.error.empty()) step.error = "runner reported no status";
  }
  if (step.status != kStepDown) step.error.clear();
  step.error = std::string(Truncate(step.error, kMaxErrorBytes));
  step.ms = std::max<std::int64_t>(step.ms, 0);
}

void NormalizeVitals(Vitals& vitals) {
  vitals.lcp_ms = Bounded(vitals.lcp_ms, kMaxVitalMS);
  vitals.cls = Bounded(vitals.cls, kMaxCLS);
  vitals.inp_ms = Bounded(vitals.inp_ms, kMaxVitalMS);
}

// The first valid artifact of each kind, in the order given; an invalid one
// does not keep a later valid one of its kind out.
std::vector<Artifact> NormalizeArtifacts(std::vector<Artifact> artifacts) {
  std::vector<Artifact> kept;
  std::set<std::string> kinds;
  for (Artifact& a : artifacts) {
    if (!ArtifactFile(a.kind) || kinds.contains(a.kind)) continue;
    if (a.bytes <= 0 || a.bytes > ArtifactCap(a.kind)) continue;
    if (!IsSHA256(a.sha256)) continue;
    kinds.insert(a.kind);
    kept.push_back(std::move(a));
  }
  return kept;
}

}  // namespace

void Response::Normalize(std::int64_t max_steps) {
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(max_steps, 0));
  if (steps.size() > keep) steps.resize(keep);
  for (std::size_t i = 0; i < steps.size(); ++i) NormalizeStep(steps[i], i);
  error = std::string(Truncate(error, kMaxErrorBytes));
  total_ms = std::max<std::int64_t>(total_ms, 0);
  if (!ValidRunID(run_id)) run_id.clear();
  // Artifacts are filed under the run id: without one none can be reached.
  if (run_id.empty()) artifacts.clear();
  if (vitals) NormalizeVitals(*vitals);
  artifacts = NormalizeArtifacts(std::move(artifacts));
  if (outcome != kOutcomeUp && outcome != kOutcomeDown && outcome != kOutcomeError) {
    outcome = std::string(kOutcomeError);
    if (error.empty()) error = "runner reported no outcome";
  }
  const bool any_down = std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.status == kStepDown; });
  if (outcome == kOutcomeUp && any_down) outcome = std::string(kOutcomeDown);
  // Artifacts travel only with a down answer.
  if (outcome == kOutcomeError || (outcome == kOutcomeUp && !any_down)) artifacts.clear();
}

std::string_view Truncate(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

bool ValidRunID(std::string_view run_id) {
  constexpr std::string_view kPrefix = "bc-";
  if (run_id.size() != kPrefix.size() + 24 || !run_id.starts_with(kPrefix)) return false;
  return LowerHex(run_id.substr(kPrefix.size()));
}

std::optional<std::string_view> ArtifactFile(std::string_view kind) {
  if (kind == "screenshot") return "screenshot.png";
  if (kind == "video") return "video.webm";
  if (kind == "trace") return "trace.zip";
  return std::nullopt;
}

std::int64_t ArtifactCap(std::string_view kind) { return kind == "screenshot" ? 5242880 : 52428800; }

}  // namespace rarada::browser::wire
