#include "sensor/network/collector/netns.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/text.h"

namespace rarada::sensor::network::collector {

base::Expected<std::uint64_t> ParseNetnsLink(std::string_view link) {
  std::string_view rest = link;
  const bool prefixed = rest.starts_with("net:[");
  if (prefixed) rest.remove_prefix(5);
  const bool closed = rest.ends_with("]");
  if (closed) rest.remove_suffix(1);
  if (!prefixed && !closed) {
    return base::Fail(base::Errorf("identify network namespace: unexpected link {}", base::Quote(link)));
  }
  auto inode = base::ParseUint64(rest);
  if (!inode) {
    return base::Fail(base::Errorf("identify network namespace from {}: {}", base::Quote(link), inode.error()));
  }
  return *inode;
}

base::Expected<std::uint64_t> OwnNetworkNamespace() {
  char buf[128];
  ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof(buf));
  if (n < 0) {
    return base::Fail(base::Errorf("identify network namespace: {}", base::ErrnoError("readlink /proc/self/ns/net", errno)));
  }
  return ParseNetnsLink(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace rarada::sensor::network::collector
