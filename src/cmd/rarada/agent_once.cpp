#include "cmd/rarada/agent_once.h"

#include <algorithm>

#include "assign/assignment.h"
#include "base/json_writer.h"
#include "config/dirs.h"
#include "report/fleet_channel.h"

namespace rarada::cmd {

namespace {

// The fleet box waits this long between polls that do not follow at once.
constexpr base::Duration kFleetIdle = std::chrono::seconds(60);
constexpr std::string_view kCacheFile = "assignments.json";

}  // namespace

assign::Options AssignOptions(const addon::Registry& addons, const report::Client& client,
                              const std::string& state_dir, const base::Logger& log, const config::Config& cfg) {
  assign::Options o;
  if (cfg.Fleet()) {
    o.fetcher = std::make_shared<assign::FetcherOf<report::FleetChannel>>(report::FleetChannel(client));
    o.fleet = true;
    o.idle = kFleetIdle;
    o.confirm = true;
  } else {
    o.fetcher = std::make_shared<assign::FetcherOf<report::Client>>(client);
  }
  o.cache = state_dir + "/" + std::string(kCacheFile);
  o.registry = &addons;
  o.enabled = cfg.agent.enable_rarada;
  o.log = log;
  o.wait = assign::kPollWait;
  return o;
}

base::Expected<void> WriteAssignmentSet(Output& out, const std::vector<config::Check>& checks) {
  std::vector<assign::Assignment> list;
  list.reserve(checks.size());
  for (const config::Check& check : checks) list.push_back(assign::FromCheck(check));
  std::sort(list.begin(), list.end(),
            [](const assign::Assignment& a, const assign::Assignment& b) { return a.id < b.id; });
  base::JsonWriter writer("  ");
  writer.BeginArray();
  for (const assign::Assignment& a : list) assign::WriteAssignment(writer, a);
  writer.EndArray();
  auto json = writer.Finish();
  if (!json) return base::Fail(base::Wrap("encode assignment set", json.error()));
  return Write(out, *json + "\n");
}

base::Expected<void> RunAgentOnce(const base::Context& ctx, const addon::Registry& addons,
                                  const report::Credentials& creds, const config::Config& cfg, Output& out,
                                  const base::Logger& log, const config::LookupEnv& lookup) {
  if (!cfg.Assignable()) {
    return base::Fail(
        "agent: --once shows the zarn-owned set, which needs agent.zarn.agent_token_env or "
        "agent.zarn.channel: fleet");
  }
  auto client = report::NewClient(cfg.agent.zarn.url, creds);
  if (!client) return base::Fail(client.error());
  client->SetLogger(log);
  auto state_dir = config::ResolveStateDir(cfg, lookup);
  if (!state_dir) return base::Fail(state_dir.error());
  assign::Options o = AssignOptions(addons, *client, *state_dir, log, cfg);
  o.wait = base::Duration::zero();
  auto poller = assign::New(std::move(o));
  if (!poller) return base::Fail(poller.error());
  auto checks = (*poller)->Once(ctx);
  if (!checks) return base::Fail(checks.error());
  return WriteAssignmentSet(out, *checks);
}

}  // namespace rarada::cmd
