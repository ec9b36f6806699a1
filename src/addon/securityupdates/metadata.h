// What apt leaves on disk that the security updates check needs without
// running anything: how old the package metadata is, which repositories
// carry Debian security updates, and whether a reboot was asked for. It
// only reads: metadata is never refreshed and apt's lock never taken.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace rarada::addon::securityupdates {

inline constexpr const char* kAptListsDir = "/var/lib/apt/lists";
inline constexpr const char* kRebootRequiredPath = "/var/run/reboot-required";
inline constexpr int kMaxReleaseFiles = 1024;
inline constexpr std::size_t kMaxReleaseBytes = 256 * 1024;

struct MetadataStatus {
  // From the newest release file's modification time; 0 when that lies ahead.
  base::Duration age{0};
  // The suites and codenames of the Debian security releases.
  std::set<std::string> security_suites;
  bool has_security = false;
  bool reboot_required = false;
};

class MetadataReader {
 public:
  virtual ~MetadataReader() = default;
  virtual base::Expected<MetadataStatus> Read(base::WallTime now) = 0;
};

// The release files directly in `lists_dir` and the marker `reboot_path`.
class SystemMetadata final : public MetadataReader {
 public:
  SystemMetadata(std::string lists_dir, std::string reboot_path)
      : lists_dir_(std::move(lists_dir)), reboot_path_(std::move(reboot_path)) {}

  base::Expected<MetadataStatus> Read(base::WallTime now) override;

 private:
  std::string lists_dir_;
  std::string reboot_path_;
};

using ReleaseFields = std::map<std::string, std::string, std::less<>>;

// The fields of one release file, clear-signed or not; no signature is verified.
base::Expected<ReleaseFields> ParseRelease(std::string_view data);
bool IsSecurityRelease(const ReleaseFields& fields);

}  // namespace rarada::addon::securityupdates
