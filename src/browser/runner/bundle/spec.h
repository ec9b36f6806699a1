// The OCI runtime spec of one sandbox run, written as the run's
// "config.json": a read-only root, the run's work directory bound at /work,
// size-capped /tmp and /dev/shm, no capabilities, no new privileges, and
// the CPU, memory and process limits of the configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace rarada::browser::runner {

struct Config;

struct OciUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct OciCapabilities {
  std::vector<std::string> bounding{};
  std::vector<std::string> effective{};
  std::vector<std::string> inheritable{};
  std::vector<std::string> permitted{};
  std::vector<std::string> ambient{};
};

struct OciRlimit {
  std::string type{};
  std::uint64_t hard = 0;
  std::uint64_t soft = 0;
};

struct OciProcess {
  OciUser user{};
  std::vector<std::string> args{};
  std::vector<std::string> env{};
  std::string cwd{};
  OciCapabilities capabilities{};
  std::vector<OciRlimit> rlimits{};
  bool no_new_privileges = false;
};

struct OciRoot {
  std::string path{};
  bool readonly = false;
};

struct OciMount {
  std::string destination{};
  std::string type{};
  std::string source{};
  std::vector<std::string> options{};  // left out when empty
};

struct OciResources {
  std::int64_t memory_limit = 0;
  std::int64_t memory_swap = 0;
  std::int64_t cpu_quota = 0;
  std::uint64_t cpu_period = 0;
  std::int64_t pids_limit = 0;
};

struct OciLinux {
  std::vector<std::string> namespaces{};
  OciResources resources{};
  std::string cgroups_path{};  // left out when empty
};

struct OciSpec {
  std::string oci_version{};
  OciProcess process{};
  OciRoot root{};
  std::string hostname{};
  std::vector<OciMount> mounts{};
  OciLinux linux{};
};

// The spec of one run whose work directory is `work_dir` on the host;
// `cgroups_path` is what the cgroup manager prepared (empty: none).
// The configuration must have passed Validate, which keeps every limit in range.
OciSpec BuildSpec(const std::string& work_dir, const std::string& cgroups_path, const Config& cfg);

// The spec as JSON, keys in the order runsc's readers expect to find them.
base::Expected<std::string> EncodeSpec(const OciSpec& spec);

}  // namespace rarada::browser::runner
