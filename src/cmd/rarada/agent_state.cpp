#include "cmd/rarada/agent_state.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "base/replace_file.h"
#include "base/text.h"
#include "config/dirs.h"

namespace rarada::cmd {

std::vector<std::string> StatefulAddonNames(const addon::Registry& addons, const config::Config& cfg) {
  std::vector<std::string> names;
  for (const config::Check& check : cfg.checks) {
    std::shared_ptr<addon::Addon> a = addons.Lookup(check.addon);
    if (!a || !a->Describe().stateful) continue;
    std::string name = a->Name();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> AssignableStatefulAddonNames(const addon::Registry& addons) {
  std::vector<std::string> names;
  for (const std::string& name : addons.Names()) {
    const addon::Descriptor d = addons.Lookup(name)->Describe();
    if (d.stateful && !d.local_only) names.push_back(name);
  }
  return names;
}

std::vector<std::string> StatefulNamespaces(const addon::Registry& addons, const sensor::Registry& sensors,
                                            const config::Config& cfg) {
  std::vector<std::string> namespaces = StatefulAddonNames(addons, cfg);
  for (const config::Sensor& configured : cfg.sensors) {
    std::shared_ptr<sensor::Sensor> s = sensors.Lookup(configured.sensor);
    if (!s || !s->Describe().stateful) continue;
    namespaces.push_back(configured.sensor + "/" + configured.id);
  }
  std::sort(namespaces.begin(), namespaces.end());
  return namespaces;
}

base::OwnDirRule AgentDirRule() { return base::OwnDirRule{"agent", ::geteuid()}; }

base::Expected<base::UniqueFd> CreateStateDir(const std::string& dir) {
  return base::MakeOwnDir(dir, kAgentDirMode, AgentDirRule(), "create state dir", "state dir");
}

base::Expected<std::string> OpenStateDir(const addon::Registry& addons, const sensor::Registry& sensors,
                                         const config::Config& cfg, const config::LookupEnv& lookup) {
  const std::vector<std::string> namespaces = StatefulNamespaces(addons, sensors, cfg);
  const std::vector<std::string> assignable =
      cfg.Assignable() ? AssignableStatefulAddonNames(addons) : std::vector<std::string>{};
  if (namespaces.empty() && assignable.empty()) return std::string();
  auto dir = config::ResolveStateDir(cfg, lookup);
  if (!dir) return base::Fail(dir.error());
  auto state = CreateStateDir(*dir);
  if (!state) return base::Fail(state.error());
  // Before any check or sensor runs and before the assignments are polled,
  // nothing writes here: a temporary file of a replace is what a crash cut
  // short. Each directory is the one opened without following a link, so
  // nothing is removed wherever a planted link would lead.
  base::RemoveReplaceLeftoversAt(state->get());
  for (const std::string& ns : namespaces) {
    auto sub = base::MakeOwnDirAt(state->get(), *dir, ns, kAgentDirMode, AgentDirRule());
    if (!sub) return base::Fail(base::Errorf("create state dir for {}: {}", ns, sub.error()));
    base::RemoveReplaceLeftoversAt(sub->get());
  }
  // An assigned check's directory is made when its assignment first
  // arrives, and a check of the same addon may be writing there by then; a
  // killed assigned check's leftovers are therefore swept now, once, from
  // every directory an assignment may use and no namespace swept above.
  for (const std::string& name : assignable) {
    if (std::binary_search(namespaces.begin(), namespaces.end(), name)) continue;
    auto sub = base::OpenOwnDirAt(state->get(), name, *dir + "/" + name, AgentDirRule());
    if (!sub) {
      if (base::ErrnoOf(sub.error()) == ENOENT) continue;
      return base::Fail(base::Errorf("state dir for {}: {}", name, sub.error()));
    }
    base::RemoveReplaceLeftoversAt(sub->get());
  }
  return *dir;
}

}  // namespace rarada::cmd
