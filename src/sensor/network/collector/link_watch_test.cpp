// Link notices as the kernel writes them: the interface's index and name
// from new and deleted links, and nothing from other messages or from a
// message cut short.
#include "sensor/network/collector/link_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

namespace rarada::sensor::network::collector {
namespace {

// One rtnetlink link message; `name` as IFLA_IFNAME when not empty.
std::string LinkMessage(std::uint16_t type, int index, const std::string& name, std::size_t cut = 0) {
  std::string attr;
  if (!name.empty()) {
    rtattr a{};
    a.rta_type = IFLA_IFNAME;
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
    attr.append(reinterpret_cast<const char*>(&a), sizeof a).append(name).push_back('\0');
    attr.resize(RTA_ALIGN(attr.size()), '\0');
  }
  ifinfomsg info{};
  info.ifi_index = index;
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof info) + attr.size() - cut);
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(reinterpret_cast<const char*>(&info), sizeof info).append(attr);
  out.resize(NLMSG_ALIGN(h.nlmsg_len) > out.size() ? out.size() : NLMSG_ALIGN(h.nlmsg_len));
  return out;
}

std::vector<std::string> Briefs(const std::string& datagram) {
  std::vector<std::string> out;
  for (const LinkNotice& n : ParseLinkNotices(datagram.data(), datagram.size())) {
    out.push_back((n.removed ? "del " : "new ") + std::to_string(n.index) + " " + n.name);
  }
  return out;
}

TEST(ParseLinkNoticesTest, ReadsNewAndDeletedLinksAndNothingElse) {
  struct Case {
    const char* what;
    std::string datagram;
    std::vector<std::string> briefs;
  };
  const Case cases[] = {
      {"a new link", LinkMessage(RTM_NEWLINK, 7, "s0"), {"new 7 s0"}},
      {"a deleted link and a new one in one datagram",
       LinkMessage(RTM_DELLINK, 7, "s0") + LinkMessage(RTM_NEWLINK, 9, "s0"),
       {"del 7 s0", "new 9 s0"}},
      {"a name of the longest kind", LinkMessage(RTM_NEWLINK, 3, "fifteen-chars-x"), {"new 3 fifteen-chars-x"}},
      {"a link without a name", LinkMessage(RTM_NEWLINK, 4, ""), {"new 4 "}},
      {"an address message", LinkMessage(RTM_NEWADDR, 7, "s0"), {}},
      {"a message shorter than its link header", LinkMessage(RTM_NEWLINK, 7, "", sizeof(ifinfomsg) - 2), {}},
      {"a name attribute cut short", LinkMessage(RTM_NEWLINK, 5, "s0", 4), {"new 5 "}},
  };
  for (const Case& c : cases) EXPECT_EQ(Briefs(c.datagram), c.briefs) << c.what;
}

}  // namespace
}  // namespace rarada::sensor::network::collector
