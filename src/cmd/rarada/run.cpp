#include "cmd/rarada/run.h"

#include <fmt/format.h>

#include "addon/registry.h"
#include "base/context.h"
#include "base/text.h"
#include "cmd/rarada/agent.h"
#include "cmd/rarada/browser_runner.h"
#include "cmd/rarada/check.h"
#include "cmd/rarada/list.h"
#include "cmd/rarada/registries.h"
#include "cmd/rarada/signals.h"
#include "cmd/rarada/version.h"

namespace rarada::cmd {

namespace {

constexpr std::string_view kUsage =
    "rarada - add-ons for QuorLane\n"
    "\n"
    "usage:\n"
    "  rarada <command> [flags]\n"
    "\n"
    "commands:\n"
    "  agent     run every check in a config file on its schedule\n"
    "  check     run one check once and report or print the event\n"
    "  list      list the available addons\n"
    "  browser-runner\n"
    "            run the browser runner service (browser boxes only)\n"
    "  version   print the version\n"
    "  help      print this message\n"
    "\n"
    "run \"rarada agent -h\" or \"rarada check -h\" for their flags.\n";

struct Invocation {
  std::string_view name;
  const addon::Registry& registry;
  // Named by the agent once it has read its configuration.
  const std::shared_ptr<exec::CredentialVariables>& credentials;
  std::span<const std::string> args;  // after the command's name
  Output& out;
  Output& err;
};

using CommandFunc = base::Expected<void> (*)(const Invocation&);

struct Command {
  std::string_view name;
  CommandFunc run;
  // Takes SIGINT and SIGTERM itself (they stay blocked, as main left
  // them); for every other command they keep their default effect.
  bool takes_signals = false;
};

constexpr Command kCommands[] = {
    {"agent",
     [](const Invocation& call) {
       return RunAgent(base::Background(), call.registry, call.credentials, call.args, call.out, call.err);
     },
     true},
    {"check",
     [](const Invocation& call) {
       return RunCheck(base::Background(), call.registry, call.args, call.out, call.err, ProcessGetenv);
     }},
    {"list", [](const Invocation& call) { return RunList(call.registry, call.out); }},
    {"version", [](const Invocation& call) { return RunVersion(call.out); }},
    {"browser-runner",
     [](const Invocation& call) { return RunBrowserRunner(base::Background(), call.args, call.out, call.err); },
     true},
};

}  // namespace

base::Expected<void> Run(std::span<const std::string> args, Output& out, Output& err) {
  // Built before any argument is looked at, so every command, help and
  // version included, stands or falls with the same registry.
  const auto credentials = std::make_shared<exec::CredentialVariables>();
  auto registry = DefaultRegistry(credentials);
  if (!registry) return base::Fail(registry.error());

  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") {
    return Write(out, kUsage);
  }
  for (const Command& command : kCommands) {
    if (command.name == args[0]) {
      if (!command.takes_signals) UnblockStopSignals();
      return command.run(Invocation{command.name, *registry, credentials, args.subspan(1), out, err});
    }
  }
  return base::Fail(
      fmt::format("unknown command {}; try \"rarada help\"", base::Quote(args[0])));
}

}  // namespace rarada::cmd
