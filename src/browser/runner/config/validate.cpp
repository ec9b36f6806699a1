#include <chrono>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "browser/runner/config/config.h"

namespace rarada::browser::runner {
namespace {

using base::Expected;
using base::Fail;

template <class T>
void Default(T& field, T value) {
  if (field == T{}) field = std::move(value);
}

base::Error Problem(std::string text) { return base::Error::New(std::move(text)); }

}  // namespace

void Config::ApplyDefaults() {
  Default(socket, std::string("/run/rarada-browser/runner.sock"));
  Default(socket_group, std::string("rarada"));
  Default(state_dir, std::string("/var/lib/rarada-browser"));
  Default(runsc_root, std::string("/run/rarada-browser-runsc"));
  Default(artifacts_dir, std::string("/var/lib/rarada-browser-artifacts"));
  Default(artifacts_max_mib, std::int64_t{4096});
  Default(cpus, 1.0);
  Default(memory_mib, std::int64_t{1536});
  Default(pids, std::int64_t{4096});
  Default(tmp_mib, std::int64_t{256});
  Default(shm_mib, std::int64_t{256});
  Default(work_mib, std::int64_t{512});
  Default(max_concurrent, std::int64_t{1});
  Default(queue_wait, base::Duration(std::chrono::seconds(15)));
}

Expected<void> Config::Validate() const {
  const std::pair<const char*, const std::string*> paths[] = {
      {"socket", &socket},         {"runsc", &runsc},           {"rootfs", &rootfs},
      {"state_dir", &state_dir},   {"runsc_root", &runsc_root}, {"artifacts_dir", &artifacts_dir},
  };
  for (const auto& [key, value] : paths) {
    if (value->empty()) return Fail(Problem(fmt::format("{}: required", key)));
    if (!base::HasPrefix(*value, "/")) {
      return Fail(Problem(fmt::format("{}: {} is not an absolute path", key, base::Quote(*value))));
    }
  }
  if (!debug_log_dir.empty() && !base::HasPrefix(debug_log_dir, "/")) {
    return Fail(Problem(fmt::format("debug_log_dir: {} is not an absolute path", base::Quote(debug_log_dir))));
  }
  // NaN compares false with everything, so finiteness is asked first.
  if (!std::isfinite(cpus)) return Fail(Problem("cpus: want a finite number"));
  if (cpus <= 0) return Fail(Problem("cpus: want more than 0"));
  if (cpus > kMaxCPUs) return Fail(Problem(fmt::format("cpus: want at most {}", kMaxCPUs)));
  if (memory_mib < 256) return Fail(Problem("memory_mib: want at least 256"));
  if (memory_mib > kMaxMemoryMiB) return Fail(Problem(fmt::format("memory_mib: want at most {}", kMaxMemoryMiB)));
  if (pids < 64) return Fail(Problem("pids: want at least 64"));
  if (tmp_mib <= 0 || shm_mib <= 0) return Fail(Problem("tmp_mib, shm_mib: want more than 0"));
  // Compared without adding, so two huge sizes cannot wrap past the test.
  if (tmp_mib >= memory_mib - shm_mib) {
    return Fail(Problem("tmp_mib + shm_mib: must leave room inside memory_mib"));
  }
  if (work_mib < 256) return Fail(Problem("work_mib: want at least 256"));
  if (max_concurrent < 1) return Fail(Problem("max_concurrent: want at least 1"));
  if (queue_wait < base::Duration::zero()) return Fail(Problem("queue_wait: negative"));
  if (artifacts_max_mib < 256) return Fail(Problem("artifacts_max_mib: want at least 256"));
  if (artifacts_max_mib > kMaxArtifactsMaxMiB) {
    return Fail(Problem(fmt::format("artifacts_max_mib: want at most {}", kMaxArtifactsMaxMiB)));
  }
  return {};
}

std::string Config::RunsDir() const { return state_dir + (base::HasSuffix(state_dir, "/") ? "runs" : "/runs"); }

std::string Config::StagingDir() const {
  return artifacts_dir + (base::HasSuffix(artifacts_dir, "/") ? ".staging" : "/.staging");
}

}  // namespace rarada::browser::runner
