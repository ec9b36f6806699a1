#include "sensor/nftwatch/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <endian.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fd.h"

namespace rarada::sensor::nftwatch {
namespace {

using SocketPtr = std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)>;

// Room for the largest message batch the kernel puts into one dump datagram.
constexpr std::size_t kDumpBufferSize = 65536;

std::uint16_t MessageType(std::uint16_t msg) { return static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | msg); }

// The attributes of one message, by type, bounded by `max`.
struct Attributes {
  explicit Attributes(std::uint16_t max) : by_type(max + 1, nullptr) {}
  std::vector<const nlattr*> by_type;
};

int CollectAttribute(const nlattr* attr, void* data) {
  auto* attrs = static_cast<Attributes*>(data);
  if (mnl_attr_type_valid(attr, static_cast<std::uint16_t>(attrs->by_type.size() - 1)) < 0) return MNL_CB_OK;
  attrs->by_type[mnl_attr_get_type(attr)] = attr;
  return MNL_CB_OK;
}

struct DumpState {
  const std::function<base::Expected<void>(const nlmsghdr*)>* each;
  base::Error err;  // the first error of `each`
};

int DumpCallback(const nlmsghdr* nlh, void* data) {
  auto* state = static_cast<DumpState*>(data);
  if (auto handled = (*state->each)(nlh); !handled) {
    state->err = handled.error();
    return MNL_CB_ERROR;
  }
  return MNL_CB_OK;
}

// The kernel's mark of an answer that a commit interrupted, taken off
// every message of the datagram: the reader would stop at it.
void ClearInterrupted(char* data, std::size_t size) {
  int len = static_cast<int>(size);
  for (auto* nlh = reinterpret_cast<nlmsghdr*>(data); mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
    nlh->nlmsg_flags &= static_cast<std::uint16_t>(~NLM_F_DUMP_INTR);
  }
}

}  // namespace

const base::Error& ErrRulesetChanged() {
  static const base::Error err = base::Error::New("the ruleset changed while it was listed");
  return err;
}

base::Expected<void> Dump(const base::Context& ctx, const DumpRequest& request, DumpCommits commits,
                          const std::function<base::Expected<void>(const nlmsghdr*)>& each) {
  SocketPtr socket(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC), mnl_socket_close);
  if (!socket) return base::Fail(base::ErrnoError("open netlink socket", errno));
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return base::Fail(base::ErrnoError("bind netlink socket", errno));
  }
  std::vector<char> buffer(kDumpBufferSize);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
  nlh->nlmsg_type = MessageType(request.msg);
  nlh->nlmsg_flags = NLM_F_REQUEST | (request.dump ? NLM_F_DUMP : NLM_F_ACK);
  const std::uint32_t seq = static_cast<std::uint32_t>(std::chrono::system_clock::to_time_t(ctx.GetClock().Now()));
  nlh->nlmsg_seq = seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = request.family;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = 0;
  for (const auto& [type, text] : request.strings) {
    if (!mnl_attr_put_check(nlh, buffer.size(), type, text.size() + 1, text.c_str())) {
      return base::Fail("netlink request too long");
    }
  }
  if (mnl_socket_sendto(socket.get(), nlh, nlh->nlmsg_len) < 0) {
    return base::Fail(base::ErrnoError("send netlink request", errno));
  }
  const unsigned int portid = mnl_socket_get_portid(socket.get());
  DumpState state{&each, base::Error()};
  for (std::size_t datagrams = 0;; ++datagrams) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (datagrams >= kMaxDumpDatagrams) return base::Fail(fmt::format("dump exceeds {} datagrams", kMaxDumpDatagrams));
    const ssize_t n = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("receive netlink answer", errno));
    }
    if (commits == DumpCommits::kTolerate) ClearInterrupted(buffer.data(), static_cast<std::size_t>(n));
    const int run = mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), seq, portid, DumpCallback, &state);
    if (state.err) return base::Fail(state.err);
    if (run < 0 && errno == EINTR) return base::Fail(ErrRulesetChanged());
    if (run < 0) return base::Fail(base::ErrnoError("read netlink answer", errno));
    if (run == MNL_CB_STOP) return {};
  }
}

namespace {

// A message that holds no well-formed attribute list.
bool Malformed(const nlmsghdr* nlh) {
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nfgenmsg))) return true;
  Attributes attrs(0);
  return mnl_attr_parse(nlh, sizeof(nfgenmsg), CollectAttribute, &attrs) < 0;
}

bool IsChange(std::uint16_t msg) {
  switch (msg) {
    case NFT_MSG_NEWTABLE:
    case NFT_MSG_DELTABLE:
    case NFT_MSG_NEWCHAIN:
    case NFT_MSG_DELCHAIN:
    case NFT_MSG_NEWRULE:
    case NFT_MSG_DELRULE:
    case NFT_MSG_NEWSET:
    case NFT_MSG_DELSET:
    case NFT_MSG_NEWSETELEM:
    case NFT_MSG_DELSETELEM:
    case NFT_MSG_NEWOBJ:
    case NFT_MSG_DELOBJ: return true;
    default: return false;
  }
}

}  // namespace

base::Expected<MonitorSocket> MonitorSocket::Open() {
  SocketPtr socket(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC | SOCK_NONBLOCK), mnl_socket_close);
  if (!socket) return base::Fail(base::ErrnoError("open netlink socket", errno));
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return base::Fail(base::ErrnoError("bind netlink socket", errno));
  }
  int group = NFNLGRP_NFTABLES;
  if (mnl_socket_setsockopt(socket.get(), NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
    return base::Fail(base::ErrnoError("join nftables multicast group", errno));
  }
  return MonitorSocket(socket.release());
}

MonitorSocket::MonitorSocket(MonitorSocket&& other) noexcept : socket_(std::exchange(other.socket_, nullptr)) {}

MonitorSocket& MonitorSocket::operator=(MonitorSocket&& other) noexcept {
  if (this != &other) {
    (void)Close();
    socket_ = std::exchange(other.socket_, nullptr);
  }
  return *this;
}

MonitorSocket::~MonitorSocket() { (void)Close(); }

int MonitorSocket::fd() const { return socket_ ? mnl_socket_get_fd(socket_) : -1; }

base::Expected<void> MonitorSocket::Close() {
  mnl_socket* socket = std::exchange(socket_, nullptr);
  if (socket == nullptr) return {};
  if (mnl_socket_close(socket) != 0) return base::Fail(base::ErrnoError("close netlink socket", errno));
  return {};
}

void ReadMonitorMessages(const char* data, std::size_t size, base::Error& pending_change_err,
                         const std::function<void(base::Error change_err, base::Error gen_err)>& generation) {
  int len = static_cast<int>(size);
  for (auto* nlh = reinterpret_cast<const nlmsghdr*>(data); mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
    if ((nlh->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) continue;
    const std::uint16_t msg = nlh->nlmsg_type & 0xff;
    if (msg == NFT_MSG_NEWGEN) {
      base::Error gen_err;
      if (Malformed(nlh)) {
        gen_err = base::Error::New("nftables monitor: malformed generation message");
      }
      generation(std::exchange(pending_change_err, base::Error()), gen_err);
    } else if (IsChange(msg) && Malformed(nlh) && !pending_change_err) {
      pending_change_err = base::Error::New(fmt::format("nftables monitor: malformed change message {}", msg));
    }
  }
}

}  // namespace rarada::sensor::nftwatch
