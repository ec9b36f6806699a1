#include "cmd/rarada/check.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>

#include "base/format.h"
#include "metric/metric.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/rarada/flag_set.h"
#include "cmd/rarada/param_flag.h"
#include "cmd/rarada/sentence_handler.h"
#include "report/check_event.h"
#include "report/client.h"
#include "report/client_errors.h"
#include "report/event.h"
#include "report/outdated_error.h"

namespace rarada::cmd {

namespace {

constexpr std::string_view kUsage =
    "usage: rarada check <addon> --param key=value [flags]\n"
    "\n"
    "Runs one check once. Without --report the event is printed instead of sent,\n"
    "which is the way to see what an addon would say before pointing it at a zarn.\n"
    "\n"
    "flags:\n"
    "  --param key=value   addon parameter, repeatable; dotted keys nest\n"
    "                      (--param headers.Accept=application/json)\n"
    "  --id NAME           check id, as it appears in the event (default: the addon name)\n"
    "  --timeout DURATION  bound on the check (default: the addon's own)\n"
    "                      portscan/traceroute size it from their parameters;\n"
    "                      traceroute at defaults can run about 1m32s\n"
    "  --report            send the event to the zarn instead of printing it\n"
    "  --zarn URL         zarn base url (default $QUORLANE_URL)\n"
    "  --down-level N      level a down result reports at (default 400)\n"
    "\n"
    "The ingest token is read from $QUORLANE_INGEST_TOKEN.\n";

constexpr std::string_view kZarnVariable = "QUORLANE_URL";
constexpr std::string_view kIngestTokenVariable = "QUORLANE_INGEST_TOKEN";
constexpr std::size_t kShownTemplateBytes = 12;

// The zarn declared this agent outdated. The command keeps no spool, so
// unlike the agent's own text this one says the event is gone.
struct CheckOutdatedError {
  report::OutdatedError outdated;
};

base::Error MakeCheckOutdatedError(const base::Error& held) {
  const report::OutdatedError& outdated = *base::As<report::OutdatedError>(held);
  return base::Error::Typed(outdated.Problem() + " Nothing was sent.", CheckOutdatedError{outdated}, {held});
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

base::Expected<void> StatusLine(Output& out, std::string_view tail, const addon::Result& result) {
  return Write(out, fmt::format("{} in {} \u2014 {}\n", Upper(addon::StatusText(result.status)),
                                metric::Human(result.duration), tail));
}

base::Expected<void> PrintEvent(Output& out, const report::Event& event, const addon::Result& result) {
  auto compact = report::Encode(event);
  if (!compact) return base::Fail(compact.error());
  // Laid out from the exact bytes the zarn would get, so what is printed
  // is what would be sent.
  base::JsonWriter indented("  ");
  indented.Raw(*compact);
  auto json = indented.Finish();
  if (!json) return base::Fail(base::Wrap("encode event", json.error()));
  if (auto written = Write(out, *json + "\n"); !written) return written;
  return StatusLine(out, "not sent (no --report)", result);
}

base::Expected<void> SendEvent(const base::Context& ctx, Output& out, const Getenv& getenv,
                               std::string_view zarn_url, const report::Event& event,
                               const addon::Result& result) {
  const std::string token = getenv(kIngestTokenVariable);
  if (token.empty()) {
    return base::Fail(fmt::format("--report needs an ingest token in ${}", kIngestTokenVariable));
  }
  auto client = report::New(zarn_url, token);
  if (!client) return base::Fail(client.error());
  client->SetLogger(base::Logger(std::make_shared<SentenceHandler>(out)));

  auto ack = client->Send(ctx, event);
  if (!ack) {
    const base::Error& err = ack.error();
    if (base::Error held = report::HeldError(err)) return base::Fail(MakeCheckOutdatedError(held));
    if (report::Retryable(err)) {
      return base::Fail(base::Errorf("{} (this event would be spooled and retried by the agent)", err));
    }
    // Whatever answers at the URL (a proxy, a mistyped host) writes this
    // body; shown raw it could clear the terminal or forge lines.
    if (const auto* rejected = base::As<report::RejectedError>(err)) {
      return base::Fail(base::Error::Typed(rejected->TextShowing(base::FormatLogValue(rejected->body)), *rejected));
    }
    return base::Fail(err);
  }
  const std::string_view template_id = std::string_view(ack->template_id).substr(0, kShownTemplateBytes);
  std::string tail =
      fmt::format("sent, template {}", template_id.empty() ? "" : base::FormatLogValue(template_id));
  if (ack->alerted) tail += ", alerted";
  return StatusLine(out, tail, result);
}

}  // namespace

base::Expected<void> RunCheck(const base::Context& ctx, const addon::Registry& registry,
                              std::span<const std::string> args, Output& out, Output& err,
                              const Getenv& getenv) {
  std::string name;
  bool named = false;
  if (!args.empty() && !base::HasPrefix(args[0], "-")) {
    name = args[0];
    named = true;
    args = args.subspan(1);
  }

  ParamFlag params;
  std::string id;
  base::Duration timeout{0};
  bool report = false;
  std::string zarn = getenv(kZarnVariable);
  std::int64_t down_level = report::kLevelDown;
  FlagSet flags("check", std::string(kUsage));
  flags.Var(params, "param");
  flags.StringVar(id, "id");
  flags.DurationVar(timeout, "timeout");
  flags.BoolVar(report, "report");
  flags.StringVar(zarn, "zarn");
  flags.Int64Var(down_level, "down-level");
  if (auto parsed = flags.Parse(args, err); !parsed) return parsed;

  const std::string names = base::Join(registry.Names(), ", ");
  if (!named || name.empty()) {
    (void)err.Write(kUsage);
    return base::Fail(fmt::format("check: name an addon (one of: {})", names));
  }
  if (!flags.Args().empty()) {
    return base::Fail(fmt::format("check: unexpected argument {}", base::Quote(flags.Args().front())));
  }
  std::shared_ptr<addon::Addon> a = registry.Lookup(name);
  if (!a) return base::Fail(fmt::format("check: unknown addon {} (one of: {})", base::Quote(name), names));

  addon::Target target;
  target.check_id = id.empty() ? name : id;
  target.timeout = timeout;
  target.params = params.Params();
  auto result = addon::CheckOnce(*a, ctx, target);
  if (!result) return base::Fail(base::Errorf("check {}: {}", name, result.error()));

  const report::Event event = report::FromResult(target.check_id, a->Name(), down_level, *result);
  if (!report) return PrintEvent(out, event, *result);
  return SendEvent(ctx, out, getenv, zarn, event, *result);
}

}  // namespace rarada::cmd
