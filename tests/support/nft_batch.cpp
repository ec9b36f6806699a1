#include "tests/support/nft_batch.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/format.h"

namespace rarada::testing {
namespace {

void Align(std::string& out) { out.resize(NLMSG_ALIGN(out.size()), '\0'); }

void PutAttr(std::string& out, const NftAttr& a) {
  const std::size_t start = out.size();
  out.resize(start + sizeof(nlattr));
  if (a.is_nest) {
    for (const NftAttr& child : a.nested) PutAttr(out, child);
  } else {
    out += a.payload;
  }
  nlattr h{};
  h.nla_len = static_cast<std::uint16_t>(out.size() - start);
  h.nla_type = a.type;
  std::memcpy(out.data() + start, &h, sizeof h);
  Align(out);
}

void PutMessage(std::string& out, std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t family,
                std::uint16_t res_id, const std::vector<NftAttr>& attrs) {
  const std::size_t start = out.size();
  out.resize(start + NLMSG_HDRLEN);
  nfgenmsg g{};
  g.nfgen_family = family;
  g.version = NFNETLINK_V0;
  g.res_id = htons(res_id);
  out.append(reinterpret_cast<const char*>(&g), sizeof g);
  Align(out);
  for (const NftAttr& a : attrs) PutAttr(out, a);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(out.size() - start);
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  std::memcpy(out.data() + start, &h, sizeof h);
}

}  // namespace

NftAttr NftAttr::Str(std::uint16_t type, const std::string& bytes) {
  return NftAttr{.type = type, .payload = bytes + std::string(1, '\0'), .nested = {}, .is_nest = false};
}
NftAttr NftAttr::U32(std::uint16_t type, std::uint32_t host_order) {
  const std::uint32_t be = htonl(host_order);
  return NftAttr{.type = type, .payload = std::string(reinterpret_cast<const char*>(&be), sizeof be), .nested = {},
                 .is_nest = false};
}
NftAttr NftAttr::Raw(std::uint16_t type, std::string bytes) {
  return NftAttr{.type = type, .payload = std::move(bytes), .nested = {}, .is_nest = false};
}
NftAttr NftAttr::Nest(std::uint16_t type, std::vector<NftAttr> children) {
  return NftAttr{.type = static_cast<std::uint16_t>(type | NLA_F_NESTED), .payload = {}, .nested = std::move(children),
                 .is_nest = true};
}

std::string NftUserData(std::uint8_t type, const std::string& value) {
  std::string out;
  out += static_cast<char>(type);
  out += static_cast<char>(value.size());
  return out + value;
}

base::Expected<void> SendNftBatch(const std::vector<NftMessage>& messages) {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd) return base::Fail(base::ErrnoError("netlink socket", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return base::Fail(base::ErrnoError("bind netlink socket", errno));
  }
  std::string batch;
  std::uint32_t seq = 1;
  PutMessage(batch, NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, seq++, 0, NFNL_SUBSYS_NFTABLES, {});
  const std::uint32_t first = seq;
  for (const NftMessage& m : messages) {
    PutMessage(batch, static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | m.msg),
               NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK, seq++, m.family, 0, m.attrs);
  }
  const std::uint32_t last = seq;
  PutMessage(batch, NFNL_MSG_BATCH_END, NLM_F_REQUEST, seq++, 0, NFNL_SUBSYS_NFTABLES, {});
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), batch.data(), batch.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(base::ErrnoError("send nft batch", errno));
  }
  // One acknowledgement for each message, or an error for the first that
  // failed (the kernel then aborts the batch).
  std::vector<char> buffer(1 << 16);
  for (std::uint32_t acked = first; acked < last;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return base::Fail("nft batch: no acknowledgement within 10s");
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) return base::Fail(base::ErrnoError("receive nft batch answer", errno));
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != NLMSG_ERROR) continue;
      nlmsgerr e{};
      std::memcpy(&e, NLMSG_DATA(h), sizeof e);
      if (e.error != 0) {
        return base::Fail(base::Errorf("nft batch message {}: {}", h->nlmsg_seq - first,
                                       base::ErrnoError("commit", -e.error)));
      }
      ++acked;
    }
  }
  return {};
}

}  // namespace rarada::testing
