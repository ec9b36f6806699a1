#include "report/check_event.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace rarada::report {
namespace {

constexpr std::size_t kMaxErrorDetailRunes = 200;

std::string_view Verb(addon::Status status) {
  switch (status) {
    case addon::Status::kUp: return "ok";
    case addon::Status::kDegraded: return "slow";
    case addon::Status::kDown: return "failed";
    default: return "unknown";
  }
}

std::string Joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

// Sorted, as tags are sent: the prefixes alone order them.
std::vector<std::string> CheckTags(std::string_view addon_name, std::string_view check_id,
                                   std::string_view status) {
  std::vector<std::string> tags;
  tags.reserve(3);
  tags.push_back(Joined("addon:", addon_name));
  tags.push_back(Joined("check:", check_id));
  tags.push_back(Joined("status:", status));
  return tags;
}

}  // namespace

Event FromResult(std::string_view check_id, std::string_view addon_name, std::int64_t down_level,
                 const addon::Result& result) {
  Event event;
  // No JSON number is infinite or NaN: one such metric (a mean of huge
  // values) would make the whole event unsendable, so it alone stays out.
  std::vector<std::string> not_finite;
  for (const auto& [name, value] : result.metrics) {
    if (!std::isfinite(value)) {
      not_finite.push_back(name);
      continue;
    }
    event.keys.insert_or_assign(name, base::Value(value));
  }
  for (const auto& [name, value] : result.labels) event.keys.insert_or_assign(name, base::Value(value));
  event.keys.insert_or_assign("check_id", base::Value(check_id));

  std::string detail(base::TrimSpace(result.detail));
  if (!not_finite.empty()) {
    detail += fmt::format("{}metrics left out, not finite: {}", detail.empty() ? "" : "; ",
                          base::Join(not_finite, ", "));
  }
  // "<addon> <verb>: check <id>", and " (<detail>)" when there is one.
  std::string_view verb = Verb(result.status);
  event.message.reserve(addon_name.size() + verb.size() + check_id.size() + detail.size() + 12);
  event.message.append(addon_name).append(" ").append(verb).append(": check ").append(check_id);
  if (!detail.empty()) {
    event.message.append(" (").append(detail).append(")");
    event.keys.insert_or_assign("detail", base::Value(std::move(detail)));
  }

  switch (result.status) {
    case addon::Status::kDegraded: event.level = kLevelDegraded; break;
    case addon::Status::kDown: event.level = down_level > 0 ? down_level : kLevelDown; break;
    default: event.level = kLevelUp; break;
  }
  event.tags = CheckTags(addon_name, check_id, addon::StatusText(result.status));
  return event;
}

bool CheckEventsCanFit(std::string_view check_id, std::string_view addon_name) {
  addon::Result up;
  up.status = addon::Status::kUp;
  // Measured on the text FromResult builds, so the two cannot drift apart;
  // the id is left out to keep a huge one from being copied.
  const std::size_t shortest = FromResult("", addon_name, 0, up).message.size() + check_id.size();
  return shortest <= kMaxMessageBytes;
}

Event FromCheckError(std::string_view check_id, std::string_view addon_name, const base::Error& err) {
  Event event;
  std::string detail = base::CutRunes(err.Text(), kMaxErrorDetailRunes);
  event.message = fmt::format("{} could not run: check {} ({})", addon_name, check_id, detail);
  event.level = kLevelDown;
  event.keys.insert_or_assign("check_id", base::Value(check_id));
  event.keys.insert_or_assign("detail", base::Value(std::move(detail)));
  if (const auto* unknown = base::As<addon::UnknownError>(err); unknown && !unknown->reason.empty()) {
    event.keys.insert_or_assign("reason", base::Value(unknown->reason));
  }
  event.tags = CheckTags(addon_name, check_id, "error");
  return event;
}

}  // namespace rarada::report
