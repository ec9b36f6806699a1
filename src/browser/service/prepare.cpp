#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/remove_tree.h"
#include "base/text.h"
#include "browser/runner/bundle/runsc_args.h"
#include "browser/runner/cgroup/cgroup.h"
#include "browser/runner/classify/classify.h"
#include "browser/runner/scratch/scratch.h"
#include "browser/service/runner.h"
#include "browser/wire/wire.h"
#include "exec/exec.h"

namespace rarada::browser::service {
namespace {

// A store on a file system of its own holds that file system's lost+found,
// which stays as fsck needs it.
bool IsStoreEntry(std::string_view name) {
  return name == ".staging" || name == "lost+found" || wire::ValidRunID(name);
}

}  // namespace

base::Expected<void> Runner::Prepare(const base::Context& ctx) {
  struct stat st{};
  if (::stat((cfg_.rootfs + "/work").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(fmt::format(
        "rootfs {} has no {} directory to mount each run's scratch directory on; install the image with the "
        "browser_runner role",
        cfg_.rootfs, "/work"));
  }
  auto gid = parts_.group(cfg_.socket_group);
  if (!gid) return base::Fail(base::Wrap("artifacts group", gid.error()));
  store_.SetGroup(*gid);

  // runsc keeps what it likes in its root; the state directory holds only
  // "runs", and "runs" only run directories.
  for (const host::OwnDir& dir : {
           host::OwnDir{.path = cfg_.runsc_root, .mode = 0711},
           host::OwnDir{.path = cfg_.state_dir, .mode = 0700, .own = [](std::string_view n) { return n == "runs"; }},
           host::OwnDir{.path = cfg_.RunsDir(), .mode = 0700},
       }) {
    if (auto claimed = host::ClaimDir(dir); !claimed) return claimed;
  }
  if (auto claimed = host::ClaimDir(
          host::OwnDir{.path = cfg_.artifacts_dir, .mode = 0750, .group = *gid, .own = IsStoreEntry});
      !claimed) {
    return base::Fail(base::Wrap("artifacts directory", claimed.error()));
  }
  const std::string staging = store_.StagingDir();
  if (auto removed = base::RemoveTree(staging); !removed) return removed;
  if (::mkdir(staging.c_str(), 0700) != 0 || ::chmod(staging.c_str(), 0700) != 0) {
    return base::Fail(base::Wrap("artifacts staging", base::ErrnoError("mkdir " + staging, errno)));
  }
  if (parts_.platform.empty()) parts_.platform = runner::ChoosePlatform(ctx, *parts_.exec, cfg_, log_);

  Sweep(ctx);
  store_.Sweep();
  return {};
}

void Runner::Sweep(const base::Context& ctx) {
  std::vector<std::string> names;
  if (base::UniqueFd runs(::open(cfg_.RunsDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); runs) {
    (void)base::ListNamesAt(runs.get(), names);
  }
  const exec::Outcome listed = parts_.exec->Run(ctx, exec::Command{cfg_.runsc, runner::ListArgs(cfg_), {}});
  if (!listed.err && listed.output.exit_code == 0) {
    for (std::string_view word : base::Fields(listed.output.std_out)) names.emplace_back(word);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    // Only names that cannot leave "runs" or name another program's container.
    if (!wire::ValidRunID(name)) continue;
    log_.Info("sweeping a run left by a previous runner", {{"run", name}});
    DeleteContainer(ctx, name);
    parts_.cgroups->Release(name);
    RemoveRunDir(name, cfg_.RunsDir() + "/" + name);
  }
}

void Runner::Cleanup(const std::string& run_id, const std::string& run_dir) {
  // Its own limit, so the teardown works after the client went away or the
  // run's deadline passed.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCleanupLimit, *parts_.clock);
  DeleteContainer(ctx, run_id);
  parts_.cgroups->Release(run_id);
  RemoveRunDir(run_id, run_dir);
  cancel();
}

void Runner::RemoveRunDir(const std::string& run_id, const std::string& run_dir) {
  if (auto unmounted = parts_.scratch->Unmount(run_dir + "/work"); !unmounted) {
    log_.Error("unmount scratch directory", {{"run", run_id}, {"err", unmounted.error()}});
  }
  // The tree was the sandbox's to write: removed by descriptors, never
  // following a link, on its own file system only.
  if (auto removed = base::RemoveTree(run_dir); !removed) {
    log_.Error("remove scratch directory", {{"run", run_id}, {"err", removed.error()}});
  }
}

void Runner::DeleteContainer(const base::Context& ctx, const std::string& run_id) {
  const exec::Outcome deleted =
      parts_.exec->Run(ctx, exec::Command{cfg_.runsc, runner::DeleteArgs(cfg_, run_id), {}});
  if (deleted.err) {
    log_.Error("runsc delete", {{"run", run_id}, {"err", deleted.err}});
    return;
  }
  if (deleted.output.exit_code == 0) return;
  const std::string& std_err = deleted.output.std_err;
  if (std_err.find("does not exist") != std::string::npos || std_err.find("not found") != std::string::npos) return;
  log_.Error("runsc delete",
             {{"run", run_id}, {"exit", deleted.output.exit_code}, {"stderr", runner::Tail(std_err)}});
}

}  // namespace rarada::browser::service
