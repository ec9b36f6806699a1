// One snapshot of the ruleset as objects, every one of them read from the
// kernel's own netlink answers: tables, named stateful objects, sets and
// maps with their elements, flowtables, chains and rules.
#pragma once

#include <cstddef>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sensor/nftwatch/canonical.h"

namespace rarada::sensor::nftwatch {

// A ruleset of more objects than this fails its snapshot instead of
// growing it without end.
inline constexpr std::size_t kMaxSnapshotObjects = 1u << 20;

// The whole ruleset of the calling thread's network namespace; nothing is
// kept once it returns. Errors name the listing: "list tables: %w", "list
// objects: %w", "list sets: %w", "list elements for %s/%s/%s: %w", "list
// flowtables: %w", "list chains: %w", "list rules: %w", "list generation:
// %w"; "ruleset exceeds %d objects"; a chain without a table: "chain %q
// has no table". A listing that a commit straddled is taken again.
base::Expected<std::vector<Object>> ListRuleset(const base::Context& ctx);

}  // namespace rarada::sensor::nftwatch
