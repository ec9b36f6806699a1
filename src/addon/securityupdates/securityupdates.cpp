#include "addon/securityupdates/securityupdates.h"

#include <fmt/format.h>

#include <optional>

#include "addon/schema.h"
#include "param/declared.h"
#include "addon/securityupdates/apt_output.h"
#include "base/context.h"
#include "exec/system.h"

namespace rarada::addon::securityupdates {

namespace {

constexpr const char* kApt = "/usr/bin/apt";
constexpr const char* kAptGet = "/usr/bin/apt-get";
constexpr const char* kAptMark = "/usr/bin/apt-mark";

std::vector<std::string> UntranslatedEnv() { return {"LC_ALL=C", "LANG=C"}; }

base::Duration NonNegativeDuration(base::WallTime start, base::WallTime end) {
  return std::max(base::Duration::zero(), std::chrono::duration_cast<base::Duration>(end - start));
}

double BoolFloat(bool b) { return b ? 1 : 0; }

// The outcome of one command: its output, or the result or error that ends the run.
struct Step {
  exec::Output output;
  std::optional<base::Expected<Result>> end;
};

bool InvalidOutput(std::initializer_list<const exec::Output*> outputs) {
  for (const exec::Output* o : outputs) {
    if (o->exit_code != 0 || o->truncated) return true;
  }
  return false;
}

int CountDifference(const PackageSet& phased, const PackageSet& plain) {
  int n = 0;
  for (const std::string& p : phased) n += plain.contains(p) ? 0 : 1;
  return n;
}

int CountDeferred(const PackageSet& upgradable, const PackageSet& phased, const PackageSet& held) {
  int n = 0;
  for (const std::string& p : upgradable) n += (phased.contains(p) || held.contains(p)) ? 0 : 1;
  return n;
}

}  // namespace

exec::Command AptListCommand() { return {.name = kApt, .args = {"list", "--upgradable"}, .env = UntranslatedEnv()}; }

exec::Command AptSimulationCommand(bool include_phased) {
  std::vector<std::string> args = {"--simulate", "-o", "Debug::NoLocking=1", "-o", "APT::Get::Show-Upgraded=true"};
  if (include_phased) args.insert(args.end(), {"-o", "APT::Get::Always-Include-Phased-Updates=true"});
  args.push_back("upgrade");
  return {.name = kAptGet, .args = std::move(args), .env = UntranslatedEnv()};
}

exec::Command AptMarkCommand() { return {.name = kAptMark, .args = {"showhold"}, .env = UntranslatedEnv()}; }

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "metadata_max_age",
       .summary = "age after which package metadata is degraded",
       .required = false,
       .default_value = "48h",
       .reader = param::Reader::kDuration},
  };
  return schema;
}

base::Expected<Settings> DecodeConfig(const Target& target) {
  const param::Declared params = ParamSchema().Of(target.params);
  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  Settings settings;
  auto max_age = param::Duration(params, "metadata_max_age");
  if (max_age.err) return base::Fail(max_age.err);
  if (max_age.present) {
    if (max_age.value < std::chrono::hours(1) || max_age.value > std::chrono::hours(720)) {
      return base::Fail("param metadata_max_age: want 1h through 720h");
    }
    settings.metadata_max_age = max_age.value;
  }
  if (target.timeout > base::Duration::zero()) settings.timeout = target.timeout;
  return settings;
}

Result UnavailableResult(base::WallTime start, base::WallTime end, const std::string& reason, bool reboot_required) {
  Result result;
  result.status = Status::kDegraded;
  result.started_at = start;
  result.duration = NonNegativeDuration(start, end);
  result.metrics["reboot_required"] = BoolFloat(reboot_required);
  result.labels = {{"adapter", "debian"}, {"measurement_health", "unavailable"}, {"reason", reason}};
  result.detail = "security update posture unavailable";
  return result;
}

Addon::Addon(std::shared_ptr<const exec::CredentialVariables> credentials)
    : Addon(exec::NewSystem({kApt, kAptGet, kAptMark}, std::move(credentials)),
            std::make_shared<SystemMetadata>(kAptListsDir, kRebootRequiredPath)) {}

Addon::Addon(std::shared_ptr<exec::Runner> runner, std::shared_ptr<MetadataReader> metadata, base::Clock& clock)
    : runner_(std::move(runner)), metadata_(std::move(metadata)), clock_(&clock) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "read-only Debian security-update posture from existing metadata";
  d.params = ParamSchema().params();
  d.privileged = true;
  d.requires_ = {"Debian apt metadata and fixed apt binaries"};
  return d;
}

base::Expected<Settings> Addon::Read(const Target& target) const {
  return DecodeConfig(target);
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target&, const Settings& settings) {
  const base::WallTime start = clock_->Now();
  auto metadata = metadata_->Read(start);
  if (!metadata) return UnavailableResult(start, clock_->Now(), "metadata-unavailable", false);
  auto [ctx, cancel] = base::WithTimeout(parent, settings.timeout, *clock_);
  base::Expected<Result> result = Measure(ctx, settings, *metadata, start);
  cancel();
  return result;
}

base::Expected<Result> Addon::Measure(const base::Context& ctx, const Settings& settings,
                                      const MetadataStatus& metadata, base::WallTime start) {
  auto unavailable = [&](const std::string& reason) {
    return UnavailableResult(start, clock_->Now(), reason, metadata.reboot_required);
  };
  // Runs one command; a program that is missing or not allowed is the
  // check's error, any other failure to run it ends the run unmeasured.
  auto run = [&](const exec::Command& command) -> Step {
    exec::Outcome r = runner_->Run(ctx, command);
    if (!r.err) return {.output = std::move(r.output), .end = std::nullopt};
    if (base::Is(r.err, exec::ErrBinaryNotFound())) return {.output = {}, .end = base::Fail(r.err)};
    return {.output = {}, .end = unavailable("apt-query-unavailable")};
  };

  Step listing = run(AptListCommand());
  if (listing.end) return *listing.end;
  auto upgradable = ParseUpgradable(listing.output, metadata.security_suites);
  if (!upgradable) return unavailable("apt-output-invalid");

  Step simulation = run(AptSimulationCommand(false));
  if (simulation.end) return *simulation.end;
  Step phased_simulation = run(AptSimulationCommand(true));
  if (phased_simulation.end) return *phased_simulation.end;
  Step holds = run(AptMarkCommand());
  if (holds.end) return *holds.end;

  if (InvalidOutput({&listing.output, &simulation.output, &phased_simulation.output, &holds.output})) {
    return unavailable("apt-output-invalid");
  }
  auto plain = ParseSimulation(simulation.output.std_out);
  auto phased = ParseSimulation(phased_simulation.output.std_out);
  auto held = ParsePackageLines(holds.output.std_out);
  if (!plain || !phased || !held) return unavailable("apt-output-invalid");

  Result result;
  result.started_at = start;
  result.duration = NonNegativeDuration(start, clock_->Now());
  result.metrics["updates_available"] = static_cast<double>(upgradable->packages.size());
  if (metadata.has_security) result.metrics["security_updates_available"] = upgradable->security;
  result.metrics["metadata_age_s"] = std::chrono::duration<double>(metadata.age).count();
  result.metrics["reboot_required"] = BoolFloat(metadata.reboot_required);
  result.metrics["held_packages"] = static_cast<double>(held->size());
  result.metrics["phased_updates"] = CountDifference(*phased, *plain);
  result.metrics["deferred_updates"] = CountDeferred(upgradable->packages, *phased, *held);

  std::string health = metadata.has_security ? "fresh" : "security-origin-unavailable";
  if (metadata.age > settings.metadata_max_age) health = "stale";
  const bool up = upgradable->packages.empty() && !metadata.reboot_required && health == "fresh";
  result.status = up ? Status::kUp : Status::kDegraded;
  result.detail = fmt::format("{} package updates available", upgradable->packages.size());
  result.labels = {{"adapter", "debian"}, {"measurement_health", health}};
  return result;
}

}  // namespace rarada::addon::securityupdates
