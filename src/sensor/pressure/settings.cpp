#include "sensor/pressure/settings.h"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/format.h"
#include "param/param.h"

namespace rarada::sensor::pressure {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxThresholds = 6;

std::string TextOr(const base::ValueMap& entry, const std::string& key) {
  auto it = entry.find(key);
  return it != entry.end() && it->second.IsString() ? it->second.AsString() : "";
}

bool TimingSupported(const Threshold& t) {
  // The kernel tracks windows of 2 to 10 s for unprivileged writers only
  // in whole multiples of 2 s; staying within that keeps one rule for
  // every agent whatever its privileges.
  return t.stall >= 1ms && t.window >= 2s && t.window % 2s == base::Duration::zero() && t.window > t.stall &&
         t.window <= 10s && t.recovery >= 1s && t.recovery <= 1h && t.repeat >= base::Duration::zero();
}

base::Expected<Threshold> DecodeOne(std::size_t i, const base::Value& raw) {
  if (!raw.IsMap()) return base::Fail(fmt::format("threshold {}: want object", i));
  const base::ValueMap& entry = raw.AsMap();
  if (auto known = param::RejectUnknown(
          entry, {"resource", "stall_class", "stall", "window", "recovery_window", "repeat_interval"});
      !known) {
    return base::Fail(base::Errorf("threshold {}: {}", i, known.error()));
  }
  Threshold t;
  t.resource = TextOr(entry, "resource");
  t.stall_class = TextOr(entry, "stall_class");
  auto stall = param::Duration(entry, "stall");
  if (stall.err || !stall.present) return base::Fail(fmt::format("threshold {} stall: required duration", i));
  t.stall = stall.value;
  auto window = param::Duration(entry, "window");
  if (window.err || !window.present) return base::Fail(fmt::format("threshold {} window: required duration", i));
  t.window = window.value;
  auto recovery = param::Duration(entry, "recovery_window");
  if (recovery.err) return base::Fail(recovery.err);
  if (recovery.present) t.recovery = recovery.value;
  auto repeat = param::Duration(entry, "repeat_interval");
  if (repeat.err) return base::Fail(repeat.err);
  if (repeat.present) t.repeat = repeat.value;

  if (t.resource != "cpu" && t.resource != "memory" && t.resource != "io") {
    return base::Fail(fmt::format("threshold {}: invalid resource", i));
  }
  if (t.stall_class != "some" && t.stall_class != "full") {
    return base::Fail(fmt::format("threshold {}: invalid stall_class", i));
  }
  if (t.resource == "cpu" && t.stall_class == "full") {
    return base::Fail(fmt::format("threshold {}: cpu full is undefined", i));
  }
  if (!TimingSupported(t)) return base::Fail(fmt::format("threshold {}: timing outside supported bounds", i));
  return t;
}

}  // namespace

base::Expected<std::vector<Threshold>> DecodeThresholds(const base::ValueMap& params) {
  if (auto known = param::RejectUnknown(params, {"thresholds"}); !known) return base::Fail(known.error());
  auto it = params.find("thresholds");
  if (it == params.end() || !it->second.IsList() || it->second.AsList().empty() ||
      it->second.AsList().size() > kMaxThresholds) {
    return base::Fail("param thresholds: want 1 through 6 entries");
  }
  std::vector<Threshold> thresholds;
  std::set<std::string> keys;
  const base::ValueList& entries = it->second.AsList();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto t = DecodeOne(i, entries[i]);
    if (!t) return base::Fail(t.error());
    if (!keys.insert(t->Key()).second) return base::Fail(fmt::format("threshold {}: duplicate", i));
    thresholds.push_back(std::move(*t));
  }
  return thresholds;
}

}  // namespace rarada::sensor::pressure
