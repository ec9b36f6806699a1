#include "addon/hostmetrics/procfs.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/strconv.h"

namespace rarada::addon::hostmetrics {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

const base::Error& ErrLineTooLong() {
  static const base::Error err = base::Error::New(fmt::format("line exceeds {} bytes", kLineLimit));
  return err;
}

// Calls `each` with every line and whether it fits the line limit (with its
// newline); stops at the first error `each` returns.
template <class Fn>
base::Expected<void> ForEachLine(std::string_view data, Fn each) {
  while (!data.empty()) {
    std::size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    const std::size_t framed = nl == std::string_view::npos ? line.size() : line.size() + 1;
    if (auto ok = each(line, framed <= kLineLimit); !ok) return ok;
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
  }
  return {};
}

bool HasNul(std::string_view data) { return data.find('\0') != std::string_view::npos; }

}  // namespace

base::Expected<std::string> ReadBounded(const base::Context& ctx, const std::string& path, std::size_t limit) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  std::string data(limit + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read " + path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return base::Fail(fmt::format("{} exceeds {}-byte limit", path, limit));
  data.resize(got);
  return data;
}

base::Expected<CpuInventory> ParseCpu(std::string_view stat) {
  if (HasNul(stat)) return base::Fail("proc stat contains NUL");
  CpuInventory inv;
  bool aggregate = false;
  auto row = [&](std::string_view line, bool fits) -> base::Expected<void> {
    if (!fits) {
      // Only the cpu rows matter; "intr" grows with the interrupt count of
      // large hosts and must not fail the snapshot.
      std::size_t start = 0;
      while (start < line.size() && IsSpace(line[start])) ++start;
      if (line.substr(start).starts_with("cpu")) return base::Fail(base::Wrap("scan proc stat", ErrLineTooLong()));
      return {};
    }
    std::vector<std::string_view> f = Fields(line);
    if (f.empty()) return {};
    if (f[0] == "cpu") {
      if (aggregate || f.size() < 9) return base::Fail("invalid aggregate cpu row");
      aggregate = true;
      std::uint64_t* out[] = {&inv.cpu.user, &inv.cpu.nice,   &inv.cpu.system,  &inv.cpu.idle,
                              &inv.cpu.iowait, &inv.cpu.irq, &inv.cpu.softirq, &inv.cpu.steal};
      for (std::size_t i = 0; i < 8; ++i) {
        auto v = base::ParseUint64(f[i + 1]);
        if (!v) return base::Fail(base::Wrap("invalid aggregate cpu field", v.error()));
        *out[i] = *v;
      }
      std::uint64_t sum = 0;
      if (!Total(inv.cpu, sum)) return base::Fail("aggregate cpu total overflows");
      return {};
    }
    if (f[0].size() >= 4 && f[0].starts_with("cpu")) {
      auto n = base::ParseUint64(f[0].substr(3));
      if (n && *n < (std::uint64_t{1} << 31)) ++inv.logical_cpus;
    }
    return {};
  };
  if (auto ok = ForEachLine(stat, row); !ok) return base::Fail(ok.error());
  if (!aggregate || inv.logical_cpus == 0) return base::Fail("proc stat lacks CPU inventory");
  return inv;
}

base::Expected<LoadSample> ParseLoad(std::string_view loadavg) {
  std::size_t newlines = 0;
  for (char c : loadavg) newlines += c == '\n' ? 1 : 0;
  if (loadavg.empty() || HasNul(loadavg) || newlines > 1) return base::Fail("invalid loadavg framing");
  std::vector<std::string_view> f = Fields(loadavg);
  if (f.size() != 5) return base::Fail("loadavg must contain five fields");
  LoadSample load;
  double* averages[] = {&load.one, &load.five, &load.fifteen};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = base::ParseFloat64(f[i]);
    if (!v || *v < 0 || !std::isfinite(*v)) return base::Fail(fmt::format("invalid load average field {}", i + 1));
    *averages[i] = *v;
  }
  const std::size_t slash = f[3].find('/');
  if (slash == std::string_view::npos || f[3].find('/', slash + 1) != std::string_view::npos) {
    return base::Fail("invalid runnable/total task field");
  }
  auto runnable = base::ParseUint64(f[3].substr(0, slash));
  if (!runnable) return base::Fail("invalid runnable task count");
  auto tasks = base::ParseUint64(f[3].substr(slash + 1));
  if (!tasks || *tasks == 0 || *tasks < *runnable) return base::Fail("invalid total task count");
  if (!base::ParseUint64(f[4])) return base::Fail("invalid last PID");
  load.runnable = *runnable;
  load.tasks = *tasks;
  return load;
}

base::Expected<std::map<std::string, std::uint64_t, std::less<>>> ParseNamedKb(
    std::string_view data, std::initializer_list<std::string_view> wanted) {
  if (HasNul(data)) return base::Fail("proc data contains NUL");
  std::map<std::string, std::uint64_t, std::less<>> found;
  auto row = [&](std::string_view line, bool fits) -> base::Expected<void> {
    if (!fits) return base::Fail(ErrLineTooLong());
    std::vector<std::string_view> f = Fields(line);
    if (f.empty()) return {};
    std::string_view name = f[0];
    if (name.ends_with(':')) name.remove_suffix(1);
    bool want = false;
    for (std::string_view w : wanted) want = want || w == name;
    if (!want) return {};
    if (found.contains(name) || f.size() != 3 || f[2] != "kB") return base::Fail(fmt::format("invalid {} row", name));
    auto v = base::ParseUint64(f[1]);
    if (!v || *v > (std::uint64_t{1} << 54) - 1) return base::Fail(fmt::format("invalid {} value", name));
    found.emplace(std::string(name), *v * 1024);
    return {};
  };
  if (auto ok = ForEachLine(data, row); !ok) return base::Fail(ok.error());
  return found;
}

base::Expected<MemorySample> ParseMeminfo(std::string_view meminfo) {
  auto rows = ParseNamedKb(meminfo, {"MemTotal", "MemAvailable", "SwapTotal", "SwapFree"});
  if (!rows) return base::Fail(rows.error());
  for (std::string_view name : {"MemTotal", "MemAvailable", "SwapTotal", "SwapFree"}) {
    if (!rows->contains(name)) return base::Fail(fmt::format("meminfo lacks {}", name));
  }
  MemorySample m{.total = rows->find("MemTotal")->second,
                 .available = rows->find("MemAvailable")->second,
                 .swap_total = rows->find("SwapTotal")->second,
                 .swap_free = rows->find("SwapFree")->second};
  if (m.total == 0 || m.available > m.total || m.swap_free > m.swap_total) {
    return base::Fail("inconsistent memory totals");
  }
  return m;
}

base::Expected<VmSample> ParseVmStat(std::string_view vmstat) {
  if (HasNul(vmstat)) return base::Fail("vmstat contains NUL");
  VmSample vm;
  struct Row {
    std::string_view name;
    std::uint64_t* out;
    bool seen = false;
  };
  Row rows[] = {{"pgpgin", &vm.page_in},
                {"pgpgout", &vm.page_out},
                {"pswpin", &vm.swap_in},
                {"pswpout", &vm.swap_out},
                {"pgmajfault", &vm.major_faults}};
  auto each = [&](std::string_view line, bool fits) -> base::Expected<void> {
    if (!fits) return base::Fail(ErrLineTooLong());
    std::vector<std::string_view> f = Fields(line);
    if (f.empty()) return {};
    for (Row& r : rows) {
      if (f[0] != r.name) continue;
      if (r.seen || f.size() != 2) return base::Fail(fmt::format("invalid vmstat {} row", r.name));
      auto v = base::ParseUint64(f[1]);
      if (!v) return base::Fail(fmt::format("invalid vmstat {} value", r.name));
      *r.out = *v;
      r.seen = true;
    }
    return {};
  };
  if (auto ok = ForEachLine(vmstat, each); !ok) return base::Fail(ok.error());
  for (const Row& r : rows) {
    if (!r.seen) return base::Fail(fmt::format("vmstat lacks {}", r.name));
  }
  return vm;
}

base::Expected<std::int64_t> ThreadAffinityCount() {
  // The kernel refuses a mask smaller than its own (EINVAL); hosts with
  // more than 1024 possible processors need a larger one.
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return base::Fail(base::Wrap("read CPU affinity", base::ErrnoError("CPU_ALLOC", ENOMEM)));
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc != 0 && err == EINVAL) continue;
    if (rc != 0) return base::Fail(base::Wrap("read CPU affinity", base::ErrnoError("sched_getaffinity", err)));
    return count;
  }
  return base::Fail(base::Wrap("read CPU affinity", base::ErrnoError("sched_getaffinity", EINVAL)));
}

ProcSource::ProcSource(std::string root, AffinityFunc affinity)
    : root_(std::move(root)), affinity_(std::move(affinity)) {}

base::Expected<Snapshot> ProcSource::Take(const base::Context& ctx, base::WallTime now) {
  struct File {
    const char* name;
    const char* role;
    std::size_t limit;
    std::string data;
  };
  File files[] = {{"stat", "proc stat", kStatLimit, {}},
                  {"loadavg", "proc loadavg", kLoadavgLimit, {}},
                  {"meminfo", "proc meminfo", kMeminfoLimit, {}},
                  {"vmstat", "proc vmstat", kVmstatLimit, {}}};
  for (File& f : files) {
    auto data = ReadBounded(ctx, root_ + "/" + f.name, f.limit);
    if (!data) return base::Fail(base::Wrap(std::string("read ") + f.role, data.error()));
    f.data = std::move(*data);
  }
  auto parse_failed = [](const char* role, const base::Error& err) {
    return base::Fail(base::Wrap(std::string("parse ") + role, err));
  };
  auto cpu = ParseCpu(files[0].data);
  if (!cpu) return parse_failed(files[0].role, cpu.error());
  auto load = ParseLoad(files[1].data);
  if (!load) return parse_failed(files[1].role, load.error());
  auto memory = ParseMeminfo(files[2].data);
  if (!memory) return parse_failed(files[2].role, memory.error());
  auto vm = ParseVmStat(files[3].data);
  if (!vm) return parse_failed(files[3].role, vm.error());
  auto effective = affinity_();
  if (!effective) return base::Fail(effective.error());
  if (*effective == 0) return base::Fail("CPU affinity is empty");
  return Snapshot{.at = now,
                  .cpu = cpu->cpu,
                  .logical_cpus = cpu->logical_cpus,
                  .effective_cpus = *effective,
                  .load = *load,
                  .memory = *memory,
                  .vm = *vm};
}

}  // namespace rarada::addon::hostmetrics
