// The log watch check: counts the lines appended to one host log file
// since the previous run that match an RE2 pattern, and grades the count.
// A state file per check holds the offset and a fingerprint of the file's
// head, so a rotated or truncated file is read again from its start.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "addon/addon.h"
#include "addon/logwatch/config.h"
#include "addon/logwatch/opener.h"
#include "base/clock.h"

namespace rarada::addon::logwatch {

// Status and detail for `matches` lines found.
std::pair<Status, std::string> Verdict(const Config& cfg, std::int64_t matches);

// The down result of a file that does not exist; the state stays as it was.
Result NotFound(const std::string& path, base::WallTime start, base::Duration elapsed, const base::Error& err);

double BoolMetric(bool flag);

// One instance serves every logwatch check; it keeps only the set of opens
// that have not returned yet.
class Addon final : public addon::AddonOf<Config> {
 public:
  Addon();
  // `clock` must outlive the addon.
  Addon(base::Clock& clock, OpenFunc open);

  Descriptor Describe() const override;
  std::string Name() const override { return "logwatch"; }

 private:
  base::Expected<Config> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Config& cfg) override;

  base::Clock* clock_;
  Opener opener_;
};

}  // namespace rarada::addon::logwatch
