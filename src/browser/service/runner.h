// The browser runner service's one object: the configuration and the
// platform pieces every run uses (the command runner that may start only
// runsc, the egress guard, the cgroups, the scratch mounter, the artifact
// store), the start-up preparation of the host, the slot queue and one
// sandbox run per request with its teardown.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "browser/artifacts/store.h"
#include "browser/host/host.h"
#include "browser/runner/cgroup/cgroup.h"
#include "browser/runner/config/config.h"
#include "browser/runner/proxy/proxy.h"
#include "browser/runner/scratch/scratch.h"
#include "exec/exec.h"
#include "net/network.h"
#include "net/unix_listener.h"

namespace rarada::base {
class Context;
}
namespace rarada::browser::wire {
struct Request;
struct Response;
}  // namespace rarada::browser::wire

namespace rarada::browser::service {

// The sandbox user and group.
inline constexpr uid_t kSandboxUID = 65534;
inline constexpr gid_t kSandboxGID = 65534;
// The run is killed this long after its timeout_ms.
inline constexpr base::Duration kKillGrace = std::chrono::seconds(3);
// The teardown's own limit, whatever became of the run's contexts.
inline constexpr base::Duration kCleanupLimit = std::chrono::seconds(20);

// A file the runner writes into every run's work directory.
struct WorkFile {
  std::string_view path;  // relative to the work directory
  std::string_view bytes;
};

// The egress proxy of one run on its listener; the function it gives
// closes the proxy and gives what the guard refused.
using ProxyClose = std::function<runner::Refusals()>;
using StartProxyFunc = std::function<ProxyClose(const base::Context& run_ctx,
                                                std::unique_ptr<net::UnixListener> listener,
                                                std::shared_ptr<net::Network> egress)>;

// What the runner is built from. The defaults (left empty) are the real
// pieces; tests put stand-ins at the same seams.
struct Parts {
  std::unique_ptr<exec::Runner> exec{};  // allows exactly cfg.runsc
  std::shared_ptr<net::Network> egress{};  // the egress guard
  StartProxyFunc start_proxy{};
  std::unique_ptr<runner::CgroupManager> cgroups{};
  std::unique_ptr<runner::ScratchMounter> scratch{};
  artifacts::ChownFunc chown{};
  std::function<std::string()> new_id{};
  base::Clock* clock = nullptr;
  host::GroupFunc group{};
  // The sandbox's scripts, written in this order before the check's own.
  std::vector<WorkFile> scripts{};
  // The runsc platform; empty: asked of runsc once by Prepare.
  std::string platform{};
};

class Runner {
 public:
  Runner(base::Logger log, runner::Config cfg, Parts parts);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Readies the host once, before the socket exists: checks the root file
  // system, resolves the agent's group, claims the runner's directories,
  // empties the artifact staging directory, sweeps what a previous runner
  // left and makes one retention pass.
  base::Expected<void> Prepare(const base::Context& ctx);
  // Tears down every run a previous runner left behind: run directories in
  // "runs" and containers runsc still lists, by run id only.
  void Sweep(const base::Context& ctx);
  // One request: checked, queued for a slot, run, bounded. Every failure is
  // an answer with outcome "error".
  wire::Response Run(const base::Context& ctx, const wire::Request& request);
  // The same, with the destinations the guard refused named for the run's
  // log line, the check's values hidden in them.
  wire::Response Run(const base::Context& ctx, const wire::Request& request, std::vector<std::string>& refused);

  artifacts::Store& Artifacts() { return store_; }
  const runner::Config& Cfg() const { return cfg_; }

 private:
  wire::Response RunSandbox(const base::Context& ctx, const wire::Request& request, std::vector<std::string>& refused);
  base::Expected<void> PrepareWork(const std::string& work_dir, const wire::Request& request);
  base::Expected<void> HandToSandbox(const std::string& path, mode_t mode);
  void Cleanup(const std::string& run_id, const std::string& run_dir);
  void RemoveRunDir(const std::string& run_id, const std::string& run_dir);
  void DeleteContainer(const base::Context& ctx, const std::string& run_id);

  runner::Config cfg_;
  base::Logger log_;
  Parts parts_;
  base::Chan<char> slots_;
  artifacts::Store store_;
};

// A new run id: "bc-" and 24 lower-case hex digits of 12 random bytes.
std::string NewID();

// The runner as the service runs it: runsc alone allowed, the real guard,
// delegated cgroups when the service has them, tmpfs scratch, the carried
// sandbox scripts.
std::unique_ptr<Runner> NewRunner(base::Logger log, runner::Config cfg, std::vector<WorkFile> scripts);

}  // namespace rarada::browser::service
