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

namespace {

// One object's canonical text: the members in their fixed order, not
// sorted, as this is the object's own record, not a map.
base::Expected<std::string> CanonicalText(std::size_t i, const Object& o, bool include_counters) {
  const std::string_view family = base::TrimSpace(o.family), table = base::TrimSpace(o.table),
                         kind = base::TrimSpace(o.kind), name = base::TrimSpace(o.name),
                         parent = base::TrimSpace(o.parent);
  if (family.empty() || kind.empty()) return base::Fail(fmt::format("object {}: family and kind are required", i));
  auto spec = DecodeSpec(i, o.spec, include_counters);
  if (!spec) return base::Fail(spec.error());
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
  return text;
}

bool IsElement(std::string_view kind) { return base::AsciiLower(base::TrimSpace(kind)) == "element"; }

}  // namespace

base::Expected<void> CanonicalBuilder::Add(Object object) {
  auto text = CanonicalText(added_, object, include_counters_);
  if (!text) return base::Fail(text.error());
  ++added_;
  CountObject(counts_, base::TrimSpace(object.kind));
  if (IsElement(object.kind)) {
    elements_.push_back(base::Sha256(*text));
  } else {
    texts_.push_back(std::move(*text));
  }
  return {};
}

base::Expected<Digest> CanonicalBuilder::DigestOf(const Object& object) const {
  auto text = CanonicalText(added_, object, include_counters_);
  if (!text) return base::Fail(text.error());
  return base::Sha256(*text);
}

CanonicalRuleset CanonicalBuilder::Finish() {
  CanonicalRuleset out;
  out.counts = counts_;
  std::sort(texts_.begin(), texts_.end());
  std::size_t size = 2;
  for (const std::string& t : texts_) size += t.size() + 1;
  out.json.reserve(size);
  out.json = "[";
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (i > 0) out.json += ',';
    out.json += texts_[i];
  }
  out.json += ']';
  texts_ = {};
  std::sort(elements_.begin(), elements_.end());
  base::Sha256Hasher hasher;
  hasher.Update(out.json);
  for (const Digest& d : elements_) hasher.Update(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  elements_ = {};
  out.hash = base::HexEncode(hasher.Finish());
  return out;
}

base::Expected<CanonicalRuleset> Canonicalize(const std::vector<Object>& objects, bool include_counters) {
  CanonicalBuilder builder(include_counters);
  for (const Object& o : objects) {
    if (auto added = builder.Add(o); !added) return base::Fail(added.error());
  }
  return builder.Finish();
}

}  // namespace rarada::sensor::nftwatch
