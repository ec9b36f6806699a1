#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/duration.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/select.h"
#include "base/text.h"
#include "browser/redact/redact.h"
#include "browser/runner/bundle/runsc_args.h"
#include "browser/runner/bundle/spec.h"
#include "browser/runner/cgroup/cgroup.h"
#include "browser/runner/classify/classify.h"
#include "browser/runner/scratch/scratch.h"
#include "browser/service/runner.h"
#include "browser/service/sandbox_io.h"
#include "browser/wire/wire.h"
#include "exec/exec.h"
#include "net/unix_listener.h"

namespace rarada::browser::service {
namespace {

wire::Response Refused(std::string error) {
  wire::Response answer;
  answer.outcome = std::string(wire::kOutcomeError);
  answer.error = std::move(error);
  return answer;
}

bool HasDownStep(const wire::Response& answer) {
  for (const wire::Step& step : answer.steps) {
    if (step.status == wire::kStepDown) return true;
  }
  return false;
}

// What a run has set up, undone in the reverse order whichever way the run
// ends; each piece only once it was reached.
struct Teardown {
  ProxyClose close_proxy{};
  base::CancelFunc end_run{};
  std::jthread env_task{};
  std::unique_ptr<net::UnixListener> env_listener{};
  std::function<void()> cleanup{};

  ~Teardown() {
    if (close_proxy) close_proxy();
    if (end_run) end_run();
    if (env_task.joinable()) env_task.join();
    if (env_listener) env_listener->Close();
    if (cleanup) cleanup();
  }
};

}  // namespace

wire::Response Runner::Run(const base::Context& ctx, const wire::Request& request) {
  std::vector<std::string> refused;
  return Run(ctx, request, refused);
}

wire::Response Runner::Run(const base::Context& ctx, const wire::Request& request, std::vector<std::string>& refused) {
  if (auto valid = request.Validate(); !valid) return Refused("bad request: " + valid.error().Text());

  base::Timer queued(*parts_.clock, cfg_.queue_wait);
  switch (base::Select(base::SendCase(slots_, 'x'), base::DoneCase(ctx), base::RecvCase(queued.C()))) {
    case 0:
      queued.Stop();
      break;
    case 1:
      return Refused("canceled while queued: " + ctx.Err().Text());
    default:
      return Refused(fmt::format("runner busy: {} runs in flight for {}", cfg_.max_concurrent,
                                 base::FormatDuration(cfg_.queue_wait)));
  }
  const base::MonoTime started = parts_.clock->MonoNow();
  wire::Response answer = RunSandbox(ctx, request, refused);
  answer.total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(parts_.clock->MonoNow() - started).count();
  // The check's values go before Normalize cuts the texts, so no cut can
  // leave a recognisable piece of one behind.
  const redact::Redactor redactor(request.env);
  redactor.HideIn(answer);
  // Hidden before the cut, so no cut leaves a piece of a value behind.
  for (std::string& name : refused) {
    name = std::string(base::CutAtRuneBoundary(redactor.Hide(name), runner::kRefusalNameBytes));
  }
  answer.Normalize(request.max_steps);
  (void)slots_.TryRecv();
  return answer;
}

wire::Response Runner::RunSandbox(const base::Context& ctx, const wire::Request& request,
                                  std::vector<std::string>& refused) {
  const std::string run_id = parts_.new_id();
  if (auto made = base::MkdirAll(cfg_.RunsDir(), 0700); !made) return Refused("scratch parent: " + made.error().Text());
  const std::string run_dir = cfg_.RunsDir() + "/" + run_id;
  const std::string work_dir = run_dir + "/work";
  if (::mkdir(run_dir.c_str(), 0700) != 0) {
    return Refused("scratch directory: " + base::ErrnoError("mkdir " + run_dir, errno).Text());
  }
  Teardown teardown;
  teardown.cleanup = [this, &run_id, &run_dir] { Cleanup(run_id, run_dir); };

  if (auto prepared = PrepareWork(work_dir, request); !prepared) {
    return Refused("scratch directory: " + prepared.error().Text());
  }
  auto [run_ctx, end_run] = base::WithTimeout(ctx, request.Timeout() + kKillGrace, *parts_.clock);
  teardown.end_run = end_run;

  auto env_listener = net::UnixListener::Listen(work_dir + "/env.sock");
  if (!env_listener) return Refused("env socket: " + env_listener.error().Text());
  teardown.env_listener = std::move(*env_listener);
  if (auto handed = HandToSandbox(teardown.env_listener->Path(), 0600); !handed) {
    return Refused("env socket: " + handed.error().Text());
  }
  teardown.env_task = std::jthread([run_ctx = run_ctx, listener = teardown.env_listener.get(), &request] {
    ServeEnv(run_ctx, *listener, request.env);
  });

  auto egress_listener = net::UnixListener::Listen(work_dir + "/egress.sock");
  if (!egress_listener) return Refused("egress socket: " + egress_listener.error().Text());
  if (auto handed = HandToSandbox((*egress_listener)->Path(), 0600); !handed) {
    (*egress_listener)->Close();
    return Refused("egress socket: " + handed.error().Text());
  }
  teardown.close_proxy = parts_.start_proxy(run_ctx, std::move(*egress_listener), parts_.egress);

  auto cgroups_path = parts_.cgroups->Prepare(run_id);
  if (!cgroups_path) return Refused("sandbox cgroup: " + cgroups_path.error().Text());
  auto spec = runner::EncodeSpec(runner::BuildSpec(work_dir, *cgroups_path, cfg_));
  if (!spec) return Refused("bundle: " + spec.error().Text());
  base::UniqueFd config_fd(
      ::open((run_dir + "/config.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!config_fd) return Refused("bundle: " + base::ErrnoError("open " + run_dir + "/config.json", errno).Text());
  if (auto written = base::WriteAll(config_fd.get(), *spec, run_dir + "/config.json"); !written) {
    return Refused("bundle: " + written.error().Text());
  }
  config_fd.reset();

  const exec::Outcome ran =
      parts_.exec->Run(run_ctx, exec::Command{cfg_.runsc, runner::RunArgs(cfg_, parts_.platform, run_dir, run_id), {}});
  runner::Refusals refusals = std::exchange(teardown.close_proxy, nullptr)();
  refused = std::move(refusals.named);
  if (ran.err && base::Is(ran.err, exec::ErrBinaryNotFound())) return Refused("runsc: " + ran.err.Text());

  wire::Response answer = runner::Classify(
      runner::RunEnd{ctx, run_ctx, run_id, ran.output, work_dir, request, refusals.count},
      runner::Judges{cfg_, *parts_.scratch, *parts_.cgroups});
  answer.run_id = run_id;
  answer.artifacts.clear();
  if (answer.outcome != wire::kOutcomeError && (answer.outcome == wire::kOutcomeDown || HasDownStep(answer))) {
    // While the work directory is still mounted.
    answer.artifacts = store_.Keep(run_id, work_dir, !request.env.empty());
  }
  return answer;
}

}  // namespace rarada::browser::service
