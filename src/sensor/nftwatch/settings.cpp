#include "sensor/nftwatch/settings.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "param/param.h"
#include "base/text.h"

namespace rarada::sensor::nftwatch {

base::Expected<Settings> DecodeSettings(const Config& config) {
  using namespace std::chrono_literals;
  static constexpr std::array<std::string_view, 4> kKeys = {"netns", "settle", "reconcile", "include_counters"};
  if (auto known = param::RejectUnknown(config.params, kKeys); !known) return base::Fail(known.error());

  Settings s;
  s.id = config.id;
  s.state_dir = config.state_dir;

  auto netns = param::String(config.params, "netns");
  if (netns.err) return base::Fail(netns.err);
  if (!netns.value.empty() && netns.value != "host") {
    return base::Fail(fmt::format("param netns: {}, only host is supported", base::Quote(netns.value)));
  }
  for (auto [key, target] : {std::pair<std::string_view, base::Duration*>{"settle", &s.settle},
                             {"reconcile", &s.reconcile}}) {
    auto read = param::Duration(config.params, key);
    if (read.err) return base::Fail(read.err);
    if (read.present) *target = read.value;
  }
  auto counters = param::Bool(config.params, "include_counters");
  if (counters.err) return base::Fail(counters.err);
  if (counters.present) s.include_counters = counters.value;

  if (s.settle < 10ms || s.settle > 10s) return base::Fail("param settle: want 10ms through 10s");
  if (s.reconcile < 1s || s.reconcile > 24h) return base::Fail("param reconcile: want 1s through 24h");
  return s;
}

}  // namespace rarada::sensor::nftwatch
