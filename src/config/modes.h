// The configuration's choice texts decoded once: the code compares these
// enums, and the texts stay exactly as the configuration writes them.
#pragma once

#include <optional>
#include <string_view>

namespace rarada::config {

// checks[].report: "on_change", "on_breach" or "always".
enum class ReportMode { kOnChange, kOnBreach, kAlways };
std::optional<ReportMode> ReportModeOf(std::string_view text);

// agent.zarn.channel: "source" (or left out) or "fleet".
enum class Channel { kSource, kFleet };
std::optional<Channel> ChannelOf(std::string_view text);
constexpr std::string_view ChannelName(Channel channel) { return channel == Channel::kFleet ? "fleet" : "source"; }

}  // namespace rarada::config
