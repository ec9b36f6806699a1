#include <sys/mount.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "base/fd.h"
#include "base/format.h"
#include "browser/runner/scratch/scratch.h"

namespace rarada::browser::runner {
namespace {

constexpr std::int64_t kInodesPerMiB = 64;
constexpr unsigned long kTmpfsMagic = 0x01021994;
constexpr std::uint64_t kFullBelowBytes = 1048576;
// The sandbox user: nobody.
constexpr int kSandboxID = 65534;

}  // namespace

base::Expected<void> TmpfsScratch::Mount(const std::string& dir, std::int64_t size_mib) {
  if (size_mib <= 0 || size_mib > std::numeric_limits<std::int64_t>::max() / kInodesPerMiB) {
    return base::Fail(base::ErrnoError("mount " + dir, EINVAL));
  }
  std::string data = fmt::format("size={}m,nr_inodes={},mode=0700,uid={},gid={}", size_mib, size_mib * kInodesPerMiB,
                                 kSandboxID, kSandboxID);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
    return base::Fail(base::ErrnoError("mount " + dir, errno));
  }
  return {};
}

bool TmpfsScratch::Full(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return false;
  if (static_cast<unsigned long>(st.f_type) != kTmpfsMagic) return false;
  // Blocks against the bound rounded up, so the product never overflows.
  const std::uint64_t block = st.f_bsize > 0 ? static_cast<std::uint64_t>(st.f_bsize) : 1;
  const std::uint64_t blocks_needed = (static_cast<std::uint64_t>(kFullBelowBytes) + block - 1) / block;
  return static_cast<std::uint64_t>(st.f_bavail) < blocks_needed || st.f_ffree == 0;
}

base::Expected<void> TmpfsScratch::Unmount(const std::string& dir) {
  int rc = ::umount2(dir.c_str(), UMOUNT_NOFOLLOW);
  if (rc != 0 && errno == EBUSY) rc = ::umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  if (rc == 0 || errno == EINVAL || errno == ENOENT) return {};
  return base::Fail(base::ErrnoError("unmount " + dir, errno));
}

}  // namespace rarada::browser::runner
