#include "net/plain_network.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/fd.h"
#include "net/dial.h"
#include "net/dns_error.h"
#include "net/host_port.h"
#include "net/lookup_pool.h"
#include "net/op_error.h"
#include "net/sockaddr.h"
#include "net/trace.h"

namespace rarada::net {

namespace {

// What a lookup thread and its caller share; the thread keeps it alive, so
// a caller that stopped waiting leaves nothing behind for the thread to
// touch.
struct LookupState {
  std::mutex mu;
  std::optional<base::Expected<std::vector<IpAddress>>> answer;
  base::WakeSlot waiter;  // the waiting caller's waker, poked once `answer` is set
  bool abandoned = false;  // the caller stopped waiting: a queued lookup is not run
};

base::Error LookupCutShort(const base::Context& ctx, const std::string& host) {
  base::Error why = ContextEndedError(ctx);
  bool timeout = IsTimeout(ctx.Err());
  return MakeDnsError(DnsError{.name = host, .reason = why.Text(), .is_timeout = timeout}, {why});
}

// Go's port rules: "" is 0, an optional sign and digits are a number, and
// anything else is a service name of the network's protocol.
base::Expected<std::uint16_t> ResolvePort(std::string_view network, std::string_view port) {
  if (port.empty()) return 0;
  std::string_view digits = port;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    std::uint64_t value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 65535) break;
    }
    if (value > 65535 || (negative && value != 0)) return base::Fail(MakeAddrError("invalid port", std::string(port)));
    return static_cast<std::uint16_t>(value);
  }
  std::string proto = network.starts_with("udp") ? "udp" : "tcp";
  std::string service(port);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(service.c_str(), proto.c_str(), &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  return base::Fail(MakeDnsError(DnsError{.name = proto + "/" + service, .reason = "unknown port", .is_not_found = true}));
}

bool FamilyFits(std::string_view network, const IpAddress& ip) {
  if (network.ends_with('4')) return ip.IsV4();
  if (network.ends_with('6')) return !ip.IsV4();
  return true;
}

}  // namespace

base::Expected<std::vector<IpAddress>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    DnsError dns{.name = host};
    switch (rc) {
      case EAI_NONAME:
#ifdef EAI_NODATA
      case EAI_NODATA:
#endif
        dns.reason = std::string(kNoSuchHost);
        dns.is_not_found = true;
        break;
      case EAI_AGAIN:
        dns.reason = gai_strerror(rc);
        dns.is_temporary = true;
        break;
      case EAI_SYSTEM:
        dns.reason = ErrnoText(errno);
        break;
      default:
        dns.reason = gai_strerror(rc);
    }
    return base::Fail(MakeDnsError(std::move(dns)));
  }
  std::vector<IpAddress> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    SocketAddress addr = FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (addr.ip.empty()) continue;
    if (std::find(out.begin(), out.end(), addr.ip) == out.end()) out.push_back(std::move(addr.ip));
  }
  freeaddrinfo(list);
  return out;
}

PlainNetwork::PlainNetwork() : lookup_(SystemLookup), pool_(&SystemLookupPool()) {}

PlainNetwork::PlainNetwork(BlockingLookup lookup, std::shared_ptr<LookupPool> pool)
    : lookup_(std::move(lookup)),
      owned_pool_(pool ? std::move(pool) : std::make_shared<LookupPool>(kLookupWorkers, kLookupQueued)),
      pool_(owned_pool_.get()) {}

base::Expected<std::vector<IpAddress>> PlainNetwork::LookupIPAddr(const base::Context& ctx, std::string_view host_view) {
  std::string host(host_view);
  if (host.empty()) return base::Fail(NotFoundError(host));
  if (auto literal = ParseIp(host)) return std::vector<IpAddress>{literal->To16()};

  auto trace = TraceOf(ctx);
  if (trace && trace->dns_start) trace->dns_start(host);
  auto finish = [&](base::Expected<std::vector<IpAddress>> answer) {
    if (trace && trace->dns_done) {
      static const std::vector<IpAddress> kNone;
      trace->dns_done(host, answer ? *answer : kNone, answer ? base::Error() : answer.error());
    }
    return answer;
  };

  if (ctx.Done()) return finish(base::Fail(LookupCutShort(ctx, host)));
  // One descriptor for both ends of the wait: the context's and the answer's.
  base::ContextWait wait(ctx);
  auto waker = wait.Get();
  if (!waker) return finish(base::Fail(waker.error()));

  auto state = std::make_shared<LookupState>();
  base::WakeSlotScope poked(state->waiter, **waker);
  // getaddrinfo cannot be interrupted, and the caller must not wait for it
  // once its context has ended: the job owns a share of the state and the
  // lookup function, and nothing else.
  const bool taken = pool_->TrySubmit([state, lookup = lookup_, host] {
    {
      std::lock_guard lock(state->mu);
      if (state->abandoned) return;
    }
    auto answer = lookup(host);
    {
      std::lock_guard lock(state->mu);
      state->answer = std::move(answer);
    }
    state->waiter.Signal();
  });
  if (!taken) {
    return finish(base::Fail(
        MakeDnsError(DnsError{.name = host, .reason = "too many lookups in progress", .is_temporary = true})));
  }
  auto abandon = [&] {
    std::lock_guard lock(state->mu);
    state->abandoned = true;
  };

  for (;;) {
    pollfd fds[1] = {{(*waker)->fd(), POLLIN, 0}};
    if (::poll(fds, 1, base::PollTimeoutMs(wait.Until())) < 0 && errno != EINTR) {
      const int err = errno;
      abandon();
      return finish(base::Fail(MakeDnsError(DnsError{.name = host, .reason = ErrnoText(err)})));
    }
    // Emptied before looking, so a signal that comes after the look
    // leaves the descriptor readable for the next poll.
    (*waker)->Clear();
    std::optional<base::Expected<std::vector<IpAddress>>> answer;
    {
      std::lock_guard lock(state->mu);
      answer = std::move(state->answer);
    }
    if (answer) return finish(std::move(*answer));
    if (ctx.Done()) {
      abandon();
      return finish(base::Fail(LookupCutShort(ctx, host)));
    }
  }
}

base::Expected<std::unique_ptr<Conn>> PlainNetwork::DialContext(const base::Context& ctx, std::string_view network,
                                                                std::string_view address) {
  auto dial_error = [&](const base::Error& cause) {
    return base::Fail(MakeOpError({.op = "dial", .net = std::string(network)}, cause));
  };
  auto kind = KindOfNetwork(network);
  if (!kind) return base::Fail(kind.error());
  auto split = SplitHostPort(address);
  if (!split) return dial_error(split.error());
  auto port = ResolvePort(network, split->port);
  if (!port) return dial_error(port.error());
  // An IP literal is its own one address, as LookupIPAddr answers it; most
  // checks dial one, so it is taken as it is, with no list allocated for it.
  std::optional<IpAddress> literal_ip;
  std::vector<IpAddress> looked_up;
  if (auto literal = ParseIp(split->host)) {
    IpAddress ip = literal->To16();
    if (FamilyFits(network, ip)) literal_ip = std::move(ip);
  } else {
    auto addrs = LookupIPAddr(ctx, split->host);
    if (!addrs) return dial_error(addrs.error());
    for (auto& ip : *addrs) {
      if (FamilyFits(network, ip)) looked_up.push_back(std::move(ip));
    }
  }
  const std::span<const IpAddress> usable =
      literal_ip ? std::span<const IpAddress>(&*literal_ip, 1) : std::span<const IpAddress>(looked_up);
  if (usable.empty()) return dial_error(MakeAddrError("no suitable address found", split->host));

  auto trace = TraceOf(ctx);
  base::Error first_error;
  for (const auto& ip : usable) {
    SocketAddress target{ip, *port};
    if (ctx.Done()) {
      return base::Fail(MakeOpError(
          {.op = "dial", .net = std::string(network), .addr = target.String(), .timeout = IsTimeout(ctx.Err())},
          ContextEndedError(ctx)));
    }
    std::string text = trace ? target.String() : std::string();
    if (trace && trace->connect_start) trace->connect_start(std::string(network), text);
    auto conn = DialAddress(ctx, network, target);
    if (trace && trace->connect_done) {
      trace->connect_done(std::string(network), text, conn ? base::Error() : conn.error());
    }
    if (conn) return conn;
    if (!first_error) first_error = conn.error();
  }
  return base::Fail(first_error);
}

}  // namespace rarada::net
