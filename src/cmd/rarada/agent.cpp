#include "cmd/rarada/agent.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "assign/poller.h"
#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "cmd/rarada/agent_check.h"
#include "cmd/rarada/agent_once.h"
#include "cmd/rarada/agent_state.h"
#include "cmd/rarada/flag_set.h"
#include "cmd/rarada/output_log_handler.h"
#include "cmd/rarada/registries.h"
#include "cmd/rarada/signals.h"
#include "config/dirs.h"
#include "config/modes.h"
#include "net/curl_transport.h"
#include "report/artifact_poster.h"
#include "report/client.h"
#include "report/redact_url.h"
#include "runner/adapters.h"
#include "runner/runner.h"
#include "spool/spool.h"
#include "upload/artifact.h"
#include "upload/uploader.h"

namespace rarada::cmd {

namespace {

constexpr std::string_view kUsage =
    "usage: rarada agent --config PATH [flags]\n"
    "\n"
    "Runs every check in the config on its schedule until interrupted, reporting to\n"
    "the zarn and spooling to disk whenever the zarn cannot be reached.\n"
    "\n"
    "flags:\n"
    "  --config PATH   agent configuration file (required)\n"
    "  --check         validate the config and verify the spool and state\n"
    "                   directories are creatable, then exit without running\n"
    "                   anything or creating anything\n"
    "  --once          print the zarn-owned assignment set this machine would\n"
    "                   run, as the wire JSON sorted by id, and exit; the zarn\n"
    "                   is asked once, and its last cached set is shown when it\n"
    "                   does not answer\n"
    "  --verbose       log withheld results too\n"
    "\n"
    "The ingest token is read from the environment variable the config names in\n"
    "agent.zarn.token_env, and the agent credential from the one named in\n"
    "agent.zarn.agent_token_env. With an agent credential the agent also takes\n"
    "zarn-owned checks at runtime and keeps its last accepted set under the\n"
    "state directory.\n"
    "\n"
    "An agent configured with agent.zarn.channel: fleet is one of the boxes the\n"
    "zarn operates: it reads a fleet credential from agent.zarn.fleet_token_env,\n"
    "holds no other credential, and runs the assignment set the zarn places on it\n"
    "and nothing else.\n";

struct AgentFlags {
  std::string config;
  bool check = false;
  bool once = false;
  bool verbose = false;
};

// The credentials the configuration names, each read from its variable;
// one that is not named stays empty.
base::Expected<report::Credentials> Credentials(const config::Config& cfg, const config::LookupEnv& lookup) {
  report::Credentials creds;
  const config::Zarn& zarn = cfg.agent.zarn;
  if (!zarn.token_env.empty()) {
    auto token = cfg.Token(lookup);
    if (!token) return base::Fail(token.error());
    creds.ingest = std::move(*token);
  }
  if (!zarn.agent_token_env.empty()) {
    auto token = cfg.AgentToken(lookup);
    if (!token) return base::Fail(token.error());
    creds.agent = std::move(*token);
  }
  if (!zarn.fleet_token_env.empty()) {
    auto token = cfg.FleetToken(lookup);
    if (!token) return base::Fail(token.error());
    creds.fleet = std::move(*token);
  }
  return creds;
}

base::Expected<std::shared_ptr<spool::Spool>> OpenSpool(const config::Config& cfg, const config::LookupEnv& lookup,
                                                        const base::Logger& log) {
  auto dir = config::ResolveSpoolDir(cfg, lookup);
  if (!dir) return base::Fail(dir.error());
  auto opened = spool::Spool::Open(*dir, cfg.agent.zarn.spool_max_bytes, log);
  if (!opened) return base::Fail(opened.error());
  return std::shared_ptr<spool::Spool>(std::move(*opened));
}

struct Assignments {
  std::unique_ptr<assign::Poller> poller;  // none: the agent takes no zarn-owned checks
  std::string state_dir;
};

// The poller of an agent with an agent credential or of a fleet box, and
// the state directory the runner then gets: made even when nothing in the
// file keeps state, so that assigned stateful checks find theirs.
base::Expected<Assignments> OpenAssignments(const addon::Registry& addons, const report::Client& client,
                                            std::string state_dir, upload::Uploader* uploader,
                                            const base::Logger& log, const config::Config& cfg,
                                            const config::LookupEnv& lookup) {
  if (!cfg.Assignable()) return Assignments{nullptr, std::move(state_dir)};
  auto dir = config::ResolveStateDir(cfg, lookup);
  if (!dir) return base::Fail(dir.error());
  if (auto opened = CreateStateDir(*dir); !opened) return base::Fail(opened.error());
  assign::Options o = AssignOptions(addons, client, *dir, log, cfg);
  if (uploader) {
    o.uploads = [uploader](const base::Context& ctx, const std::vector<report::Upload>& uploads) {
      uploader->Handle(ctx, uploads);
    };
  }
  auto poller = assign::New(std::move(o));
  if (!poller) return base::Fail(poller.error());
  return Assignments{std::move(*poller), std::move(*dir)};
}

// Start-up from the zarn client on, the run, and the orderly stop.
base::Expected<void> Serve(SignalContext& signals, const addon::Registry& addons, const sensor::Registry& sensors,
                           config::Config cfg, const report::Credentials& creds, const base::Logger& log,
                           const AgentPlatform& platform) {
  auto client = report::NewClient(cfg.agent.zarn.url, creds);
  if (!client) return base::Fail(client.error());
  client->SetLogger(log);

  auto spool = OpenSpool(cfg, platform.lookup, log);
  if (!spool) return base::Fail(spool.error());
  auto state_dir = OpenStateDir(addons, sensors, cfg, platform.lookup);
  if (!state_dir) return base::Fail(state_dir.error());

  // Declared before the poller, whose uploads callback reaches it, so it
  // is destroyed (waiting for its uploads) only after the poller.
  std::optional<report::ArtifactPoster> poster;
  std::unique_ptr<upload::Uploader> uploader;
  if (cfg.Fleet()) {
    poster.emplace(*client);
    uploader = std::make_unique<upload::Uploader>(*poster, platform.artifacts_dir, log);
  }

  auto assignments = OpenAssignments(addons, *client, *state_dir, uploader.get(), log, cfg, platform.lookup);
  if (!assignments) return base::Fail(assignments.error());
  std::shared_ptr<assign::Poller> poller = std::move(assignments->poller);

  auto seams = std::make_shared<runner::ClientSeams>(*client);
  const std::size_t configured_checks = cfg.checks.size();
  runner::Options o;
  // The checks move: thousands of them are held once, not once here and
  // once in the runner.
  o.config = config::Config{cfg.agent, cfg.defaults, std::move(cfg.checks), cfg.sensors};
  o.registry = &addons;
  o.sensors = &sensors;
  o.sender = seams;
  o.spool = std::make_shared<runner::SpoolSeams>(*spool);
  o.log = log;
  o.version = buildinfo::Version();
  o.state_dir = assignments->state_dir;
  o.assignments = poller;
  if (cfg.Fleet()) {
    o.fleet = seams;
  } else if (!cfg.agent.zarn.agent_token_env.empty()) {
    o.agent_beat = seams;
  }
  auto made = runner::New(std::move(o));
  if (!made) return base::Fail(made.error());
  runner::Runner& run = **made;

  const base::Context& run_ctx = signals.Ctx();

  log.Info("agent starting", {{"agent", cfg.agent.id},
                              {"checks", configured_checks},
                              {"sensors", cfg.sensors.size()},
                              {"assignments", poller != nullptr},
                              {"channel", config::ChannelName(cfg.Fleet() ? config::Channel::kFleet : config::Channel::kSource)},
                              {"zarn", report::RedactURL(cfg.agent.zarn.url)}});

  assign::ApplierOf<runner::Runner> applier(run);
  std::jthread poll_task;
  if (poller) poll_task = std::jthread([&poller, &applier, run_ctx] { poller->Run(run_ctx, applier); });

  base::Expected<void> ran = run.Run(run_ctx);

  // Ends the signal context too, so the poller stops even when the runner
  // ended because a sensor failed.
  signals.Release();
  if (poll_task.joinable()) poll_task.join();
  if (uploader) uploader->Wait();
  if (!ran) return ran;
  log.Info("agent stopped");
  return {};
}

}  // namespace

AgentPlatform ProcessPlatform(std::shared_ptr<exec::CredentialVariables> credentials) {
  return AgentPlatform{config::ProcessEnv(), std::string(upload::kArtifactsDir), std::move(credentials)};
}

base::Expected<void> RunAgent(const base::Context& ctx, const addon::Registry& addons,
                              std::shared_ptr<exec::CredentialVariables> credentials,
                              std::span<const std::string> args, Output& out, Output& err) {
  const sensor::Registry sensors = DefaultSensorRegistry(ProcessGetenv);
  return RunAgentWithSensors(ctx, addons, sensors, args, out, err, ProcessPlatform(std::move(credentials)));
}

base::Expected<void> RunAgentWithSensors(const base::Context& ctx, const addon::Registry& addons,
                                         const sensor::Registry& sensors, std::span<const std::string> args,
                                         Output& out, Output& err, const AgentPlatform& platform) {
  AgentFlags flags;
  FlagSet set("agent", std::string(kUsage));
  set.StringVar(flags.config, "config");
  set.BoolVar(flags.check, "check");
  set.BoolVar(flags.once, "once");
  set.BoolVar(flags.verbose, "verbose");
  if (auto parsed = set.Parse(args, err); !parsed) return parsed;
  if (flags.config.empty()) {
    (void)err.Write(kUsage);
    return base::Fail("agent: --config is required");
  }

  // The zarn client's libraries, while the signal thread below is not yet
  // there to make the process a threaded one, which would leave GnuTLS its
  // load-time setup. A failure is the client's to report, when it is made.
  if (!flags.check) (void)net::CurlReady();

  // Taken before any file is read, so that a stop signal ends the agent at
  // every point of its start; a start step that is under way when it comes
  // finishes (every read is bounded and never blocks) and the run that
  // follows ends at once. (The signals are blocked from the start of main,
  // so one that comes sooner waits for the signal thread.)
  auto signals = SignalContext::Start(ctx);
  if (!signals) return base::Fail(signals.error());

  auto cfg = config::Load(flags.config, addons, sensors);
  if (!cfg) return base::Fail(cfg.error());
  auto creds = Credentials(*cfg, platform.lookup);
  if (!creds) return base::Fail(creds.error());

  if (platform.credentials) {
    // The nmap, traceroute and apt children of the checks start with the
    // agent's own environment, less these: before any check runs.
    const config::Zarn& zarn = cfg->agent.zarn;
    platform.credentials->Add({zarn.token_env, zarn.agent_token_env, zarn.fleet_token_env});
  }

  if (flags.check || flags.once) {
    // These start no task, so from here on an interrupt may simply end the
    // process; one that came during the start ends the command now.
    (*signals)->Release();
    if ((*signals)->Signalled()) return base::Fail(base::ErrCanceled());
  }
  if (flags.check) return RunAgentCheck(addons, sensors, out, *cfg, platform.lookup);

  base::Logger log(
      std::make_shared<OutputLogHandler>(err, flags.verbose ? base::LogLevel::kDebug : base::LogLevel::kInfo));
  if (flags.once) return RunAgentOnce(ctx, addons, *creds, *cfg, out, log, platform.lookup);
  return Serve(**signals, addons, sensors, std::move(*cfg), *creds, log, platform);
}

}  // namespace rarada::cmd
