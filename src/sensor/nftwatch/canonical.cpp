#include "sensor/nftwatch/canonical.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/hash.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace rarada::sensor::nftwatch {
namespace {

// `key` equals the lower-case `name` but for the letter case of A-Z.
bool EqualsFolded(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
    if (c != name[i]) return false;
  }
  return true;
}

bool Volatile(std::string_view key, bool include_counters) {
  for (std::string_view always : {"id", "use", "handle", "position", "index", "expires"}) {
    if (EqualsFolded(key, always)) return true;
  }
  return !include_counters && (EqualsFolded(key, "bytes") || EqualsFolded(key, "packets"));
}

void CountObject(ObjectCounts& counts, std::string_view kind) {
  const std::string lower = base::AsciiLower(kind);
  if (lower == "table") {
    ++counts.tables;
  } else if (lower == "chain") {
    ++counts.chains;
  } else if (lower == "rule") {
    ++counts.rules;
  } else if (lower == "set" || lower == "map") {
    ++counts.sets;
  } else if (lower == "element") {
    ++counts.elements;
  } else {
    ++counts.objects;
  }
}

// The spec's one value, stripped; nothing for an empty or null spec.
base::Expected<std::optional<JsonNode>> DecodeSpec(std::size_t i, std::string_view spec, bool include_counters) {
  spec = base::TrimSpace(spec);
  if (spec.empty()) return std::nullopt;
  const std::size_t end = base::JsonValueEnd(spec);
  auto value = ParseJsonNode(spec.substr(0, end));
  if (!value) return base::Fail(base::Errorf("object {} spec: {}", i, value.error()));
  if (!base::TrimJsonSpace(spec.substr(end)).empty()) {
    return base::Fail(fmt::format("object {} spec: trailing JSON", i));
  }
  if (value->IsNull()) return std::nullopt;
  return StripVolatile(std::move(*value), include_counters);
}

}  // namespace

JsonNode StripVolatile(JsonNode value, bool include_counters) {
  if (value.IsObject()) {
    std::erase_if(value.members, [&](const JsonMember& m) { return Volatile(m.key, include_counters); });
    for (JsonMember& m : value.members) m.value = StripVolatile(std::move(m.value), include_counters);
  } else if (value.IsArray()) {
    for (JsonNode& item : value.items) item = StripVolatile(std::move(item), include_counters);
  }
  return value;
}

base::Expected<CanonicalRuleset> Canonicalize(const std::vector<Object>& objects, bool include_counters) {
  CanonicalRuleset out;
  std::vector<std::string> texts;
  texts.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Object& o = objects[i];
    const std::string_view family = base::TrimSpace(o.family), table = base::TrimSpace(o.table),
                           kind = base::TrimSpace(o.kind), name = base::TrimSpace(o.name),
                           parent = base::TrimSpace(o.parent);
    if (family.empty() || kind.empty()) return base::Fail(fmt::format("object {}: family and kind are required", i));
    auto spec = DecodeSpec(i, o.spec, include_counters);
    if (!spec) return base::Fail(spec.error());

    // The members in their fixed order, not sorted: this is the object's
    // own record, not a map.
    base::JsonWriter w;
    w.Reserve(o.spec.size() + family.size() + table.size() + kind.size() + name.size() + parent.size() + 64);
    w.BeginObject().Key("family").String(family).Key("table").String(table).Key("kind").String(kind);
    if (!name.empty()) w.Key("name").String(name);
    if (!parent.empty()) w.Key("parent").String(parent);
    if (*spec) {
      w.Key("spec");
      WriteJsonNode(w, **spec);
    }
    w.EndObject();
    auto text = w.Finish();
    if (!text) return base::Fail(base::Errorf("marshal canonical ruleset: {}", text.error()));
    texts.push_back(std::move(*text));
    CountObject(out.counts, kind);
  }
  std::sort(texts.begin(), texts.end());
  std::size_t size = 2;
  for (const std::string& t : texts) size += t.size() + 1;
  out.json.reserve(size);
  out.json = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.json += ',';
    out.json += texts[i];
  }
  out.json += ']';
  out.hash = base::Sha256Hex(out.json);
  return out;
}

}  // namespace rarada::sensor::nftwatch
