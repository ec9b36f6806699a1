// The browser runner's configuration: one lenient YAML file (keys it does
// not know are ignored), every key that is missing or zero filled with its
// default, then checked as a whole before anything is created on the host.
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace rarada::browser::runner {

inline constexpr const char* kDefaultConfigPath = "/etc/rarada-browser/runner.yaml";

// Upper bounds that keep every derived number (CPU quota, memory limit in
// bytes, artifact budget in bytes) inside the signed 64-bit range.
inline constexpr double kMaxCPUs = 1024;
inline constexpr std::int64_t kMaxMemoryMiB = std::int64_t{1} << 24;        // 16 TiB
inline constexpr std::int64_t kMaxArtifactsMaxMiB = std::int64_t{1} << 30;  // 1 PiB

struct Config {
  std::string socket{};
  std::string socket_group{};
  std::string runsc{};
  std::string rootfs{};
  std::string state_dir{};
  std::string runsc_root{};
  std::string artifacts_dir{};
  std::int64_t artifacts_max_mib = 0;
  double cpus = 0;
  std::int64_t memory_mib = 0;
  std::int64_t pids = 0;
  std::int64_t tmp_mib = 0;
  std::int64_t shm_mib = 0;
  std::int64_t work_mib = 0;
  std::int64_t max_concurrent = 0;
  base::Duration queue_wait{0};
  std::string debug_log_dir{};

  // Fills every key left at zero (or empty) with its default.
  void ApplyDefaults();
  // The first problem, in a fixed order: paths, debug_log_dir, cpus,
  // memory_mib, pids, tmp_mib/shm_mib, their sum, work_mib,
  // max_concurrent, queue_wait, artifacts_max_mib.
  base::Expected<void> Validate() const;

  // "runs" inside state_dir: one directory per run.
  std::string RunsDir() const;
  // ".staging" inside artifacts_dir.
  std::string StagingDir() const;
};

// Reads, decodes, defaults and validates the file at `path`. Errors read
// "browser runner config: <read error>" or "browser runner config <path>:
// <problem>".
base::Expected<Config> LoadConfig(const std::string& path);

// The line `browser-runner --check` prints for a valid file, newline
// included, or LoadConfig's error.
base::Expected<std::string> CheckLine(const std::string& path);

}  // namespace rarada::browser::runner
