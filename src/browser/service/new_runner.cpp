#include "guard/guard.h"
#include "base/hash.h"
#include "browser/runner/cgroup/cgroup.h"
#include "browser/runner/scratch/scratch.h"
#include "browser/service/egress.h"
#include "browser/service/runner.h"
#include "browser/wire/wire.h"
#include "exec/exec.h"
#include "exec/system.h"
#include "net/network.h"
#include "net/unix_listener.h"

namespace rarada::browser::service {

std::string NewID() {
  // The random source failing leaves nothing to name runs by safely.
  auto bytes = base::RandomBytes(12);
  if (!bytes) std::abort();
  return "bc-" + base::HexEncode(*bytes);
}

Runner::Runner(base::Logger log, runner::Config cfg, Parts parts)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      parts_(std::move(parts)),
      slots_(static_cast<std::size_t>(cfg_.max_concurrent)),
      store_(cfg_.artifacts_dir, cfg_.artifacts_max_mib, log_,
             parts_.chown ? parts_.chown : artifacts::ChownNoFollow,
             parts_.clock ? *parts_.clock : base::SystemClock()) {
  if (!parts_.exec) parts_.exec = exec::NewSystem({cfg_.runsc});
  if (!parts_.egress) parts_.egress = guard::New();
  if (!parts_.start_proxy) parts_.start_proxy = StartEgressProxy;
  if (!parts_.cgroups) parts_.cgroups = runner::NewCgroups(log_);
  if (!parts_.scratch) parts_.scratch = std::make_unique<runner::TmpfsScratch>();
  if (!parts_.chown) parts_.chown = artifacts::ChownNoFollow;
  if (!parts_.new_id) parts_.new_id = NewID;
  if (!parts_.clock) parts_.clock = &base::SystemClock();
  if (!parts_.group) parts_.group = host::LookupGroup;
}

Runner::~Runner() = default;

std::unique_ptr<Runner> NewRunner(base::Logger log, runner::Config cfg, std::vector<WorkFile> scripts) {
  Parts parts;
  parts.scripts = std::move(scripts);
  return std::make_unique<Runner>(std::move(log), std::move(cfg), std::move(parts));
}

}  // namespace rarada::browser::service
