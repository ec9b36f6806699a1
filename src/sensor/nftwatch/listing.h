// One snapshot of the ruleset as objects: tables and named stateful
// objects read from netlink, chains with their rules, sets and maps with
// their elements, and flowtables from the nftables library's JSON
// listing, each object with its spec.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "sensor/nftwatch/canonical.h"
#include "sensor/nftwatch/json_node.h"

namespace rarada::sensor::nftwatch {

// The whole ruleset of the calling thread's network namespace, through a
// fresh library context. Errors name the listing: "list tables: %w", "list
// objects: %w", "list chains: %w", "list sets: %w", "list maps: %w", "list
// flowtables: %w", "list rules for %s/%s/%s: %w", "chain %q has no table".
base::Expected<std::vector<Object>> ListRuleset();

// The objects of one listing text of the library ({"nftables":[...]}, one
// or more), appended to `out`; items of other types than chain, rule, set,
// map and flowtable fail with "unexpected listing item %q".
base::Expected<void> FlattenListing(std::string_view listing, std::vector<Object>& out);

// {"type": tag, "value": value} as JSON text.
base::Expected<std::string> SemanticSpec(std::string_view kind, std::string_view tag, JsonNode value);

}  // namespace rarada::sensor::nftwatch
