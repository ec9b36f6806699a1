// The Linux source of host snapshots: four /proc files, each read whole
// with a byte limit of its own and parsed strictly, and the calling
// thread's CPU affinity. A file that is cut, repeated, malformed or
// inconsistent fails the snapshot with a message naming the file and fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "addon/hostmetrics/snapshot.h"

namespace rarada::addon::hostmetrics {

inline constexpr std::size_t kStatLimit = 1 << 20;
inline constexpr std::size_t kLoadavgLimit = 4096;
inline constexpr std::size_t kMeminfoLimit = 64 << 10;
inline constexpr std::size_t kVmstatLimit = 256 << 10;
// A line with its newline.
inline constexpr std::size_t kLineLimit = 65536;

// The whole file, at most `limit` bytes: the context's error when it has
// ended (nothing opened), the open or read error, or "<path> exceeds
// <limit>-byte limit".
base::Expected<std::string> ReadBounded(const base::Context& ctx, const std::string& path, std::size_t limit);

struct CpuInventory {
  CpuTimes cpu;
  std::int64_t logical_cpus = 0;
};

base::Expected<CpuInventory> ParseCpu(std::string_view stat);
base::Expected<LoadSample> ParseLoad(std::string_view loadavg);
// Each wanted row found, in bytes (its kB value times 1024).
base::Expected<std::map<std::string, std::uint64_t, std::less<>>> ParseNamedKb(
    std::string_view data, std::initializer_list<std::string_view> wanted);
base::Expected<MemorySample> ParseMeminfo(std::string_view meminfo);
base::Expected<VmSample> ParseVmStat(std::string_view vmstat);

// The number of processors the calling thread may run on. The mask is
// asked for 1024 processors first and for more while the kernel says its
// own mask is larger: "read CPU affinity: ...".
base::Expected<std::int64_t> ThreadAffinityCount();

// A count of 0 fails the snapshot with "CPU affinity is empty".
using AffinityFunc = std::function<base::Expected<std::int64_t>()>;

class ProcSource final : public Source {
 public:
  // `root` is the procfs mount; a test points it at a fixture tree.
  explicit ProcSource(std::string root = "/proc", AffinityFunc affinity = ThreadAffinityCount);
  base::Expected<hostmetrics::Snapshot> Take(const base::Context& ctx, base::WallTime now) override;

 private:
  std::string root_;
  AffinityFunc affinity_;
};

}  // namespace rarada::addon::hostmetrics
