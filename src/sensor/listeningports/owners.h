// What /proc says about sockets: the processes holding them and the
// network namespace the agent runs in.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sensor/process_identity.h"

namespace rarada::sensor::listeningports {

inline constexpr std::size_t kMaxFdDirs = 32768;
inline constexpr std::size_t kMaxFdEntries = 131072;

// The processes under `root` (normally "/proc") that hold each wanted
// socket inode, in pid order; one identity per process and inode. Never
// fails: what cannot be read is passed over, and the walk stops quietly
// after 32,768 fd directories or 131,072 fd entries, or when ctx ends.
std::map<std::uint32_t, std::vector<ProcessIdentity>> ScanOwners(const base::Context& ctx, const std::string& root,
                                                                 const std::set<std::uint32_t>& wanted);

// The number in a namespace link "net:[4026531840]". Errors: "identify
// network namespace: %w", "identify network namespace: unexpected link
// %q", "identify network namespace from %q: %w".
base::Expected<std::uint64_t> NamespaceID(const std::string& link_path);

}  // namespace rarada::sensor::listeningports
