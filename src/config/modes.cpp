#include "config/modes.h"

namespace rarada::config {

std::optional<ReportMode> ReportModeOf(std::string_view text) {
  if (text == "on_change") return ReportMode::kOnChange;
  if (text == "on_breach") return ReportMode::kOnBreach;
  if (text == "always") return ReportMode::kAlways;
  return std::nullopt;
}

std::optional<Channel> ChannelOf(std::string_view text) {
  if (text.empty() || text == ChannelName(Channel::kSource)) return Channel::kSource;
  if (text == ChannelName(Channel::kFleet)) return Channel::kFleet;
  return std::nullopt;
}

}  // namespace rarada::config
