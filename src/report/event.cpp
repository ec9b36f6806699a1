#include "report/event.h"

#include "base/format.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "report/event_head.h"

namespace rarada::report {

void WriteEventHead(base::JsonWriter& w, const Event& event) {
  w.Key("message").String(event.message);
  w.Key("level").Int(event.level);
  if (!event.keys.empty()) {
    w.Key("keys").BeginObject();
    for (const auto& [key, value] : event.keys) w.Key(key).Write(value);
    w.EndObject();
  }
  if (!event.tags.empty()) {
    w.Key("tags").BeginArray();
    for (const std::string& tag : event.tags) w.String(tag);
    w.EndArray();
  }
}

namespace {

// About the encoded size, so that the text is allocated once rather than
// grown step by step: every reported check encodes an event.
std::size_t SizeHint(const Event& event) {
  std::size_t size = 64 + event.message.size() + event.assignment_id.size() + event.browser.size() +
                     event.trigger.size();
  for (const auto& [key, value] : event.keys) {
    size += key.size() + 32 + (value.IsString() ? value.AsString().size() : 0);
  }
  for (const std::string& tag : event.tags) size += tag.size() + 3;
  return size;
}

}  // namespace

base::Expected<std::string> ToJson(const Event& event) {
  base::JsonWriter w;
  w.Reserve(SizeHint(event));
  w.BeginObject();
  WriteEventHead(w, event);
  if (!event.assignment_id.empty()) w.Key("assignment_id").String(event.assignment_id);
  if (!event.browser.empty()) w.Key("browser").Raw(event.browser);
  if (!event.trigger.empty()) w.Key("trigger").String(event.trigger);
  w.EndObject();
  return w.Finish();
}

base::Expected<std::string> Encode(const Event& event) {
  auto json = ToJson(event);
  if (!json) return base::Fail(base::Wrap("encode event", json.error()));
  return json;
}

base::Expected<void> Validate(const Event& event) {
  if (base::TrimSpace(event.message).empty()) return base::Fail("event message: required");
  if (event.message.size() > kMaxMessageBytes) {
    return base::Fail(
        fmt::format("event message: {} bytes, limit {}", event.message.size(), kMaxMessageBytes));
  }
  if (event.keys.size() > kMaxKeys) {
    return base::Fail(fmt::format("event keys: {}, limit {}", event.keys.size(), kMaxKeys));
  }
  if (event.tags.size() > kMaxTags) {
    return base::Fail(fmt::format("event tags: {}, limit {}", event.tags.size(), kMaxTags));
  }
  if (event.level < 0) {
    return base::Fail(fmt::format("event level: {}, want zero or more", event.level));
  }
  return {};
}

}  // namespace rarada::report
