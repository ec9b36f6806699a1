// One snapshot of the ruleset as objects, every one of them read from the
// kernel's own netlink answers: tables, named stateful objects, sets and
// maps with their elements, flowtables, chains and rules.
#pragma once

#include <cstddef>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sensor/nftwatch/canonical.h"
#include "sensor/nftwatch/netlink.h"  // ErrRulesetChanged

namespace rarada::sensor::nftwatch {

// A ruleset of more objects than this fails its snapshot instead of
// growing it without end. An element costs the canonical form a digest
// and a rule its text, so this many set elements take some hundreds of
// megabytes at the peak of a snapshot.
inline constexpr std::size_t kMaxSnapshotObjects = std::size_t{1} << 23;

// Found in the error of a listing of more objects than its bound.
const base::Error& ErrRulesetTooLarge();

struct ListingOptions {
  // false: the first sign of a commit (a dump the kernel marks as
  // interrupted, a generation that moved between two dumps) ends the
  // listing with ErrRulesetChanged, so a ruleset under churn costs what
  // was listed until then and nothing is taken again. true: the listing
  // goes on to its end and takes what the kernel gave, for a ruleset
  // whose commits never settle.
  bool tolerate_commits = false;
  std::size_t max_objects = kMaxSnapshotObjects;
};

// The whole ruleset of the calling thread's network namespace, into
// `sink` as each dump message is read; nothing is kept once it returns.
// Errors name the listing: "list tables: %w", "list objects: %w", "list
// sets: %w", "list elements for %s/%s/%s: %w", "list flowtables: %w",
// "list chains: %w", "list rules: %w", "list generation: %w"; "ruleset
// exceeds %d objects" (ErrRulesetTooLarge); ErrRulesetChanged; a chain
// without a table: "chain %q has no table".
base::Expected<void> ListRuleset(const base::Context& ctx, ObjectSink& sink, const ListingOptions& options = {});

// The same as a list of objects (an anonymous set's elements digested as
// without counters).
base::Expected<std::vector<Object>> ListRuleset(const base::Context& ctx, const ListingOptions& options = {});

}  // namespace rarada::sensor::nftwatch
