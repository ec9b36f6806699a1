#include "sensor/listeningports/linux_source.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "sensor/listeningports/owners.h"

namespace rarada::sensor::listeningports {
namespace {

constexpr std::size_t kDatagram = 65536;

base::Expected<void> WaitReadable(const base::Context& ctx, int fd) {
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 100);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("poll", errno));
    }
    if (n == 0) continue;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return base::Fail("socket diagnostic poll failed");
    if ((p.revents & POLLIN) != 0) return {};
  }
}

}  // namespace

base::Expected<base::UniqueFd> OpenDiagSocket() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return base::Fail(base::ErrnoError("bind", errno));
  }
  return fd;
}

LinuxSource::LinuxSource(std::uint64_t netns, std::string proc_root)
    : netns_(netns), proc_root_(std::move(proc_root)) {}

base::Expected<std::unique_ptr<LinuxSource>> LinuxSource::Open(const base::Context& ctx, const std::string& netns_link,
                                                               const std::string& proc_root) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto netns = NamespaceID(netns_link);
  if (!netns) return base::Fail(netns.error());
  auto probe = OpenDiagSocket();
  if (!probe) return base::Fail(base::Errorf("open socket diagnostics: {}", probe.error()));
  std::unique_ptr<LinuxSource> source(new LinuxSource(*netns, proc_root));
  Notification unavailable;
  unavailable.reason = "transition-source-unavailable";
  (void)source->notifications_.TrySend(std::move(unavailable));
  return source;
}

base::Expected<void> LinuxSource::Close() {
  closed_.store(true);
  return {};
}

base::Expected<std::vector<DiagSocket>> LinuxSource::Dump(const base::Context& ctx, std::uint8_t family,
                                                          const std::string& protocol, std::uint32_t sequence) {
  auto fd = OpenDiagSocket();
  if (!fd) return base::Fail(fd.error());
  const auto request = DiagRequest(family, protocol, sequence);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd->get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return base::Fail(base::ErrnoError("send", errno));
  }
  std::vector<std::uint8_t> buf(kDatagram);
  std::vector<DiagSocket> sockets;
  for (std::size_t datagrams = 0;; ++datagrams) {
    if (datagrams >= kMaxDumpDatagrams) {
      return base::Fail(fmt::format("socket diagnostic dump exceeds {} datagrams", kMaxDumpDatagrams));
    }
    if (auto ready = WaitReadable(ctx, fd->get()); !ready) return base::Fail(ready.error());
    ssize_t n;
    do {
      n = ::recv(fd->get(), buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(base::ErrnoError("recv", errno));
    auto parsed = ParseNetlinkDatagram(std::span(buf.data(), static_cast<std::size_t>(n)), sequence);
    if (!parsed) return base::Fail(parsed.error());
    if (sockets.size() + parsed->sockets.size() > kMaxDumpSockets) {
      return base::Fail(fmt::format("socket diagnostic dump exceeds {} sockets", kMaxDumpSockets));
    }
    sockets.insert(sockets.end(), std::make_move_iterator(parsed->sockets.begin()),
                   std::make_move_iterator(parsed->sockets.end()));
    if (parsed->done) return sockets;
  }
}

base::Expected<std::vector<Listener>> LinuxSource::Snapshot(const base::Context& ctx) {
  if (closed_.load()) return base::Fail("file already closed");
  std::lock_guard lock(mu_);
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::vector<DiagSocket> tcp;
  std::vector<DiagSocket> udp;
  for (const char* protocol : {"tcp", "udp"}) {
    std::vector<DiagSocket>& into = std::string_view(protocol) == "tcp" ? tcp : udp;
    for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
      auto dumped = Dump(ctx, family, protocol, ++sequence_);
      if (!dumped) return base::Fail(base::Errorf("dump {} family {}: {}", protocol, family, dumped.error()));
      into.insert(into.end(), std::make_move_iterator(dumped->begin()), std::make_move_iterator(dumped->end()));
    }
  }
  std::set<std::uint32_t> wanted;
  for (const DiagSocket& s : tcp) wanted.insert(s.inode);
  for (const DiagSocket& s : udp) wanted.insert(s.inode);
  const auto owners = ScanOwners(ctx, proc_root_, wanted);
  std::vector<Listener> out = ListenersFromDiag("tcp", netns_, tcp, owners);
  std::vector<Listener> more = ListenersFromDiag("udp", netns_, udp, owners);
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return out;
}

base::Expected<std::unique_ptr<Source>> OpenPlatformSource(const base::Context& ctx, const Settings&) {
  auto source = LinuxSource::Open(ctx);
  if (!source) return base::Fail(source.error());
  return std::unique_ptr<Source>(std::move(*source));
}

}  // namespace rarada::sensor::listeningports
