#include "cmd/rarada/browser_runner.h"

#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "browser/runner/config/config.h"
#include "browser/sandbox/files.h"
#include "browser/server/server.h"
#include "browser/service/runner.h"
#include "browser/wire/wire.h"
#include "cmd/rarada/flag_set.h"
#include "cmd/rarada/output_log_handler.h"
#include "cmd/rarada/signals.h"
#include "net/unix_listener.h"

namespace rarada::cmd {
namespace {

constexpr std::string_view kUsage =
    "usage: rarada browser-runner [--config PATH] [--check]\n"
    "\n"
    "Runs the browser runner: the root service on a browser box that runs each\n"
    "browsercheck's script in its own gVisor sandbox, for the agent on the same\n"
    "box. It is started by rarada-browser.service, which the browser_runner role\n"
    "installs; it is not something to run by hand.\n"
    "\n"
    "flags:\n"
    "  --config PATH  runner configuration (default /etc/rarada-browser/runner.yaml)\n"
    "  --check        validate the configuration and exit\n";

}  // namespace

base::Expected<void> RunBrowserRunner(const base::Context& ctx, std::span<const std::string> args, Output& out,
                                      Output& err) {
  // Taken before the configuration is read, so that a stop signal ends the
  // command at every point of its start.
  auto signals = SignalContext::Start(ctx);
  if (!signals) return base::Fail(signals.error());
  const base::Context& signal_ctx = (*signals)->Ctx();

  std::string config_path = browser::runner::kDefaultConfigPath;
  bool check = false;
  FlagSet flags("browser-runner", std::string(kUsage));
  flags.StringVar(config_path, "config");
  flags.BoolVar(check, "check");
  if (auto parsed = flags.Parse(args, err); !parsed) return parsed;

  auto cfg = browser::runner::LoadConfig(config_path);
  if (!cfg) return base::Fail(cfg.error());
  if (check) {
    (*signals)->Release();
    if ((*signals)->Signalled()) return base::Fail(base::ErrCanceled());
    return Write(out, "browser runner config " + config_path + ": ok\n");
  }

  const base::Logger log(std::make_shared<OutputLogHandler>(err, base::LogLevel::kInfo));

  std::vector<browser::service::WorkFile> scripts;
  for (const browser::sandbox::File& file : browser::sandbox::Files()) scripts.push_back({file.path, file.bytes});
  std::unique_ptr<browser::service::Runner> runner = browser::service::NewRunner(log, *cfg, std::move(scripts));
  if (auto prepared = runner->Prepare(signal_ctx); !prepared) {
    return base::Fail(base::Wrap("browser runner", prepared.error()));
  }
  auto listener = browser::server::Listen(cfg->socket, cfg->socket_group, browser::host::LookupGroup);
  if (!listener) return base::Fail(base::Wrap("browser runner", listener.error()));
  log.Info("browser runner listening", {{"socket", cfg->socket},
                                        {"rootfs", cfg->rootfs},
                                        {"max_concurrent", cfg->max_concurrent},
                                        {"artifacts_dir", cfg->artifacts_dir}});

  auto [sweep_ctx, stop_sweeping] = base::WithCancel(signal_ctx);
  std::jthread sweeper([&runner, sweep_ctx = sweep_ctx] { runner->Artifacts().KeepSweeping(sweep_ctx); });
  base::Expected<void> served = browser::server::Serve(
      signal_ctx, **listener,
      [&runner](const base::Context& run_ctx, const browser::wire::Request& request) {
        std::vector<std::string> refused;
        browser::wire::Response answer = runner->Run(run_ctx, request, refused);
        return browser::server::Ran(std::move(answer), std::move(refused));
      },
      log);
  stop_sweeping();
  sweeper.join();
  (*signals)->Release();
  // The socket file stays for the next start to replace.
  (*listener)->Close(/*unlink=*/false);
  return served;
}

}  // namespace rarada::cmd
