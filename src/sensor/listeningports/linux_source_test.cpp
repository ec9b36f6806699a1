#include "sensor/listeningports/linux_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "tests/support/net_namespace.h"

namespace rarada::sensor::listeningports {
namespace {

using ::testing::UnorderedElementsAreArray;

// A socket of `family` and `type` bound to `address` port 0; its port.
std::uint16_t Bind(base::UniqueFd& fd, int family, int type, const char* address) {
  fd.reset(::socket(family, type | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return 0;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool Connect(int fd, const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::string Brief(const Listener& l) {
  return fmt::format("{} {}:{} pid={} owned={}", l.protocol, l.address.StringWithZone(), l.port, l.owner.pid, l.owned);
}

TEST(LinuxSourceTest, DumpsListenersAndTheirOwnersInANamespaceOfItsOwn) {
  auto ns = testing::NetNamespace::Create("lports");
  ASSERT_TRUE(ns.has_value()) << ns.error().Text();
  std::vector<std::string> want;
  std::vector<std::string> got;
  std::string failure;
  auto ran = (*ns)->RunInside([&] {
    base::UniqueFd tcp4, tcp6, client, udp4, udp_peer, udp6;
    const std::uint16_t p_tcp4 = Bind(tcp4, AF_INET, SOCK_STREAM, "127.0.0.1");
    const std::uint16_t p_tcp6 = Bind(tcp6, AF_INET6, SOCK_STREAM, "::");
    const std::uint16_t p_udp4 = Bind(udp4, AF_INET, SOCK_DGRAM, "0.0.0.0");
    const std::uint16_t p_peer = Bind(udp_peer, AF_INET, SOCK_DGRAM, "127.0.0.1");
    const std::uint16_t p_udp6 = Bind(udp6, AF_INET6, SOCK_DGRAM, "::1");
    client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (p_tcp4 == 0 || p_tcp6 == 0 || p_udp4 == 0 || p_peer == 0 || p_udp6 == 0 || ::listen(tcp4.get(), 4) != 0 ||
        ::listen(tcp6.get(), 4) != 0 || !Connect(client.get(), "127.0.0.1", p_tcp4) ||
        !Connect(udp_peer.get(), "127.0.0.1", p_udp4)) {
      failure = "sockets: " + std::string(std::strerror(errno));
      return;
    }
    // A second holder of every socket: each listener is reported once per
    // process.
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (std::uint32_t pid : {self, static_cast<std::uint32_t>(child)}) {
      want.push_back(fmt::format("tcp 127.0.0.1:{} pid={} owned=true", p_tcp4, pid));
      want.push_back(fmt::format("tcp :::{} pid={} owned=true", p_tcp6, pid));
      want.push_back(fmt::format("udp 0.0.0.0:{} pid={} owned=true", p_udp4, pid));
      want.push_back(fmt::format("udp ::1:{} pid={} owned=true", p_udp6, pid));
    }
    auto source = LinuxSource::Open(base::Background(), "/proc/thread-self/ns/net");
    if (source) {
      auto note = (*source)->Notifications().TryRecv();
      if (!note || note->reason != "transition-source-unavailable") failure = "no opening notification";
      auto snapshot = (*source)->Snapshot(base::Background());
      if (snapshot) {
        for (const Listener& l : *snapshot) {
          got.push_back(Brief(l));
          if (l.netns != (*source)->netns() || (l.owned && l.owner.command.empty())) failure = "bad record " + Brief(l);
        }
      } else {
        failure = snapshot.error().Text();
      }
      (void)(*source)->Close();
      auto closed = (*source)->Snapshot(base::Background());
      if (closed || closed.error().Text() != "file already closed") failure = "a closed source still dumps";
    } else {
      failure = source.error().Text();
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  ASSERT_EQ(failure, "");
  EXPECT_THAT(got, UnorderedElementsAreArray(want));
}

TEST(LinuxSourceTest, AnEndedContextGetsNoSnapshot) {
  auto source = LinuxSource::Open(base::Background());
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto snapshot = (*source)->Snapshot(ctx);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().Text(), "context canceled");
  EXPECT_EQ(LinuxSource::Open(ctx).error().Text(), "context canceled");
}

}  // namespace
}  // namespace rarada::sensor::listeningports
