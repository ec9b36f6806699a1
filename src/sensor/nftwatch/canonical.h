// The ruleset as one canonical JSON text and its SHA-256: independent of
// the order the kernel lists objects in and of the values it assigns or
// counts itself (handles, positions, reference counts, expiry times and,
// unless asked for, packet and byte counters).
#pragma once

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

struct CanonicalRuleset {
  std::string hash;  // 64 lower-case hex digits: SHA-256 of json
  ObjectCounts counts;
  std::string json;  // a JSON array of the canonical objects, sorted
};

// Errors: "object %d: family and kind are required", "object %d spec: %w",
// "object %d spec: trailing JSON", "marshal canonical ruleset: %w".
base::Expected<CanonicalRuleset> Canonicalize(const std::vector<Object>& objects, bool include_counters);

// Removes, at every depth, the members whose key in lower case is "id",
// "use", "handle", "position", "index" or "expires", and "bytes" and
// "packets" unless counters are included.
JsonNode StripVolatile(JsonNode value, bool include_counters);

}  // namespace rarada::sensor::nftwatch
