// What this executable knows about its own build: the version text shown by
// `version`, sent in the User-Agent and in heartbeats, and the commit, build
// time, toolchain and platform shown beside it.
#pragma once

#include <string>
#include <string_view>

namespace rarada::buildinfo {

// What a build records. The first three are fixed by the build itself and
// may be empty; the vcs_ fields come from the working tree the build ran in
// and are empty when it had no version control.
struct Recorded {
  std::string version{};
  std::string commit{};
  std::string date{};
  std::string vcs_revision{};
  std::string vcs_time{};      // RFC 3339, UTC
  std::string vcs_modified{};  // "true" when the tree had uncommitted changes
};

struct Info {
  std::string version{};
  std::string commit{};
  std::string date{};
};

// The version: the fixed one; else "0.0.0-dev" without a revision; else
// "0.0.0-dev+" and the first 12 characters of the revision, with "-dirty"
// when vcs_modified reads exactly "true". The commit: the fixed one, else
// the whole revision, else "unknown". The date: the fixed one, else the
// revision time, else "unknown".
Info Resolve(const Recorded& recorded);

// This executable's record, written by the build on every run of it.
const Recorded& ThisBuild();

std::string Version();
std::string Commit();
std::string Date();

// The compiler that built the executable, e.g. "g++ 12.2.0".
std::string Toolchain();
// Operating system and processor architecture, e.g. "linux/amd64".
std::string Platform();

}  // namespace rarada::buildinfo
