// The ruleset as one canonical JSON text and its SHA-256: independent of
// the order the kernel lists objects in and of the values it assigns or
// counts itself (handles, positions, reference counts, expiry times and,
// unless asked for, packet and byte counters).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sensor/nftwatch/json_node.h"

namespace rarada::sensor::nftwatch {

// One object of the ruleset as the source lists it.
struct Object {
  std::string family;  // "inet", "ip", ...; required
  std::string table;
  std::string kind;    // "table", "chain", "rule", "set", "map", "element", "object", "flowtable"; required
  std::string name;    // empty for rules and set elements
  std::string parent;  // the chain of a rule, the set of an element
  std::string spec;    // one JSON value describing the content; may be empty
};

struct ObjectCounts {
  std::int64_t tables = 0;
  std::int64_t chains = 0;
  std::int64_t rules = 0;
  std::int64_t sets = 0;  // sets and maps
  std::int64_t elements = 0;
  std::int64_t objects = 0;  // every other kind

  friend bool operator==(const ObjectCounts&, const ObjectCounts&) = default;
};

using Digest = std::array<std::uint8_t, 32>;

struct CanonicalRuleset {
  // 64 lower-case hex digits: SHA-256 of json, followed by the sorted
  // digests of the set elements' canonical texts.
  std::string hash;
  ObjectCounts counts;
  // A JSON array of the canonical objects but set elements, sorted. An
  // element is hashed by the SHA-256 of its own canonical text, so that a
  // set of a million elements costs a digest each, not its text.
  std::string json;
};

// Where a listing puts the ruleset's objects as it reads them.
class ObjectSink {
 public:
  virtual ~ObjectSink() = default;
  virtual base::Expected<void> Add(Object object) = 0;
  // The SHA-256 of the object's canonical text, for content that stands
  // in another object's record (an anonymous set's elements).
  virtual base::Expected<Digest> DigestOf(const Object& object) const = 0;
  // Objects added so far.
  virtual std::size_t Added() const = 0;
};

// The canonical form built one object at a time. Errors of Add: "object
// %d: family and kind are required", "object %d spec: %w", "object %d
// spec: trailing JSON", "marshal canonical ruleset: %w".
class CanonicalBuilder final : public ObjectSink {
 public:
  explicit CanonicalBuilder(bool include_counters) : include_counters_(include_counters) {}

  base::Expected<void> Add(Object object) override;
  base::Expected<Digest> DigestOf(const Object& object) const override;
  std::size_t Added() const override { return added_; }
  CanonicalRuleset Finish();

 private:
  bool include_counters_;
  std::size_t added_ = 0;
  ObjectCounts counts_;
  std::vector<std::string> texts_;
  std::vector<Digest> elements_;
};

// The builder over a list; the first failing object's error.
base::Expected<CanonicalRuleset> Canonicalize(const std::vector<Object>& objects, bool include_counters);

// Removes, at every depth, the members whose key in lower case is "id",
// "use", "handle", "position", "index" or "expires", and "bytes" and
// "packets" unless counters are included.
JsonNode StripVolatile(JsonNode value, bool include_counters);

}  // namespace rarada::sensor::nftwatch
