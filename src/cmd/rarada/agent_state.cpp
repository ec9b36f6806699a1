#include "cmd/rarada/agent_state.h"

#include <algorithm>

#include "base/format.h"
#include "base/replace_file.h"
#include "base/text.h"
#include "config/dirs.h"
#include "spool/files.h"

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

base::Expected<void> CreateStateDir(const std::string& dir) {
  if (auto made = spool::MkdirAll(dir, kAgentDirMode); !made) {
    return base::Fail(base::Wrap("create state dir", made.error()));
  }
  return {};
}

base::Expected<std::string> OpenStateDir(const addon::Registry& addons, const sensor::Registry& sensors,
                                         const config::Config& cfg, const config::LookupEnv& lookup) {
  const std::vector<std::string> namespaces = StatefulNamespaces(addons, sensors, cfg);
  const std::vector<std::string> assignable =
      cfg.Assignable() ? AssignableStatefulAddonNames(addons) : std::vector<std::string>{};
  if (namespaces.empty() && assignable.empty()) return std::string();
  auto dir = config::ResolveStateDir(cfg, lookup);
  if (!dir) return base::Fail(dir.error());
  if (auto made = CreateStateDir(*dir); !made) return base::Fail(made.error());
  // Before any check or sensor runs and before the assignments are polled,
  // nothing writes here: a temporary file of a replace is what a crash cut
  // short.
  base::RemoveReplaceLeftoversIn(*dir);
  for (const std::string& ns : namespaces) {
    if (auto made = spool::MkdirAll(*dir + "/" + ns, kAgentDirMode); !made) {
      return base::Fail(base::Errorf("create state dir for {}: {}", ns, made.error()));
    }
    base::RemoveReplaceLeftoversIn(*dir + "/" + ns);
  }
  // An assigned check's directory is made when its assignment first
  // arrives, and a check of the same addon may be writing there by then; a
  // killed assigned check's leftovers are therefore swept now, once, from
  // every directory an assignment may use and no namespace swept above.
  for (const std::string& name : assignable) {
    if (!std::binary_search(namespaces.begin(), namespaces.end(), name)) {
      base::RemoveReplaceLeftoversIn(*dir + "/" + name);
    }
  }
  return *dir;
}

}  // namespace rarada::cmd
