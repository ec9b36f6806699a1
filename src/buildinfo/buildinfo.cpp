#include "buildinfo/buildinfo.h"

namespace rarada::buildinfo {

namespace {
constexpr std::size_t kShortRevision = 12;
}  // namespace

Info Resolve(const Recorded& recorded) {
  Info info;
  if (!recorded.version.empty()) {
    info.version = recorded.version;
  } else if (recorded.vcs_revision.empty()) {
    info.version = "0.0.0-dev";
  } else {
    info.version = "0.0.0-dev+" + recorded.vcs_revision.substr(0, kShortRevision);
    if (recorded.vcs_modified == "true") info.version += "-dirty";
  }
  info.commit = !recorded.commit.empty()         ? recorded.commit
                : !recorded.vcs_revision.empty() ? recorded.vcs_revision
                                                 : "unknown";
  info.date = !recorded.date.empty()         ? recorded.date
              : !recorded.vcs_time.empty()   ? recorded.vcs_time
                                             : "unknown";
  return info;
}

std::string Version() { return Resolve(ThisBuild()).version; }
std::string Commit() { return Resolve(ThisBuild()).commit; }
std::string Date() { return Resolve(ThisBuild()).date; }

std::string Toolchain() {
#if defined(__clang__)
  return "clang++ " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

std::string Platform() {
#if defined(__linux__)
  std::string os = "linux";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__)
  std::string arch = "amd64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#else
  std::string arch = "unknown";
#endif
  return os + "/" + arch;
}

}  // namespace rarada::buildinfo
