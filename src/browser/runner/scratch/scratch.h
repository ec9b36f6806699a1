// The scratch space of a run: a size- and inode-capped tmpfs on the run's
// work directory, owned by the sandbox user, so a script that writes
// without end fills its own space and nothing of the host's.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace rarada::browser::runner {

class ScratchMounter {
 public:
  virtual ~ScratchMounter() = default;
  // Whether the space mounted at `dir` is used up: less than 1 MiB or no
  // inode left. False when it cannot tell, or `dir` is not a tmpfs.
  virtual bool Full(const std::string& dir) = 0;
  // Mounts a tmpfs of `size_mib` MiB (and 64 inodes per MiB) on `dir`.
  virtual base::Expected<void> Mount(const std::string& dir, std::int64_t size_mib) = 0;
  // Unmounts `dir` without following a link, detaching it lazily while it is
  // busy. Nothing mounted there, or no such directory, is success.
  virtual base::Expected<void> Unmount(const std::string& dir) = 0;
};

class TmpfsScratch final : public ScratchMounter {
 public:
  bool Full(const std::string& dir) override;
  base::Expected<void> Mount(const std::string& dir, std::int64_t size_mib) override;
  base::Expected<void> Unmount(const std::string& dir) override;
};

}  // namespace rarada::browser::runner
