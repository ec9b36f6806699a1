#include "sensor/network/collector/link_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace rarada::sensor::network::collector {

base::Expected<LinkWatch> LinkWatch::Open() {
  base::UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket) return base::Fail(base::ErrnoError("open link notification socket", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return base::Fail(base::ErrnoError("bind link notification socket", errno));
  }
  return LinkWatch(std::move(socket));
}

base::Expected<std::vector<LinkNotice>> LinkWatch::Read(bool& overrun) {
  overrun = false;
  std::vector<LinkNotice> notices;
  std::array<char, 32768> buffer;
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return notices;
      if (errno == ENOBUFS) {
        overrun = true;
        continue;
      }
      return base::Fail(base::ErrnoError("receive link notification", errno));
    }
    for (LinkNotice& notice : ParseLinkNotices(buffer.data(), static_cast<std::size_t>(n))) {
      notices.push_back(std::move(notice));
    }
  }
}

std::vector<LinkNotice> ParseLinkNotices(const char* data, std::size_t size) {
  std::vector<LinkNotice> notices;
  auto len = static_cast<unsigned int>(size);
  for (auto* nlh = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(nlh, len); nlh = NLMSG_NEXT(nlh, len)) {
    if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) continue;
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
    ifinfomsg info;
    std::memcpy(&info, NLMSG_DATA(nlh), sizeof info);
    LinkNotice notice{.removed = nlh->nlmsg_type == RTM_DELLINK, .index = info.ifi_index, .name = ""};
    auto attr_len = static_cast<unsigned int>(nlh->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (auto* rta = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(nlh)) +
                                                     NLMSG_ALIGN(sizeof(ifinfomsg)));
         RTA_OK(rta, attr_len); rta = RTA_NEXT(rta, attr_len)) {
      if (rta->rta_type != IFLA_IFNAME) continue;
      const char* name = static_cast<const char*>(RTA_DATA(rta));
      notice.name.assign(name, ::strnlen(name, RTA_PAYLOAD(rta)));
    }
    notices.push_back(std::move(notice));
  }
  return notices;
}

}  // namespace rarada::sensor::network::collector
