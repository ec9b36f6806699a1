#include <grp.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "browser/host/host.h"

namespace rarada::browser::host {

base::Expected<gid_t> LookupGroup(const std::string& name) {
  std::vector<char> buf(16384);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int err = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return base::Fail(base::ErrnoError(fmt::format("group {}", name), err));
    if (found == nullptr) return base::Fail(fmt::format("group {}: unknown group", name));
    return entry.gr_gid;
  }
}

}  // namespace rarada::browser::host
