#include "net/dns_client.h"

#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/text.h"
#include "net/conn.h"
#include "net/dns_channel_pool.h"
#include "net/dns_error.h"
#include "net/dns_search.h"
#include "net/host_port.h"
#include "net/ip.h"
#include "net/libcares_api.h"
#include "net/op_error.h"
#include "net/sockaddr.h"

namespace rarada::net {

namespace {

// Not a c-ares status: an answer whose alias chain runs in a loop, so that
// the name it asks for has no canonical name.
constexpr int kEndlessAlias = 1000;

// The sockets c-ares asks for while one lookup runs, each the Network's
// connection to the one server: whatever address c-ares means to reach,
// the socket it gets is already connected there.
struct RoutedSockets {
  const base::Context* ctx = nullptr;
  Network* network = nullptr;
  std::string server;
  std::map<ares_socket_t, std::unique_ptr<Conn>> conns{};
  // The address c-ares connected each socket to: its answers must seem to
  // come from there, or it drops them as spoofed.
  std::map<ares_socket_t, std::pair<sockaddr_storage, ares_socklen_t>> peers{};
  base::Error dial_error{};
};

ares_socket_t OpenSocket(int, int type, int, void* data) {
  auto* s = static_cast<RoutedSockets*>(data);
  if (s == nullptr) {
    // An idle channel belongs to no lookup, and so reaches no server.
    errno = ECONNREFUSED;
    return ARES_SOCKET_BAD;
  }
  const bool stream = (type & 0xf) == SOCK_STREAM;
  auto conn = s->network->DialContext(*s->ctx, stream ? "tcp" : "udp", s->server);
  if (!conn) {
    s->dial_error = conn.error();
    errno = ECONNREFUSED;
    return ARES_SOCKET_BAD;
  }
  const int fd = (*conn)->Fd();
  s->conns[fd] = std::move(*conn);
  return fd;
}

int CloseSocket(ares_socket_t fd, void* data) {
  auto* s = static_cast<RoutedSockets*>(data);
  if (s == nullptr) return ::close(fd);
  s->peers.erase(fd);
  auto it = s->conns.find(fd);
  if (it == s->conns.end()) return ::close(fd);
  auto closed = it->second->Close();
  s->conns.erase(it);
  return closed ? 0 : -1;
}

int ConnectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* data) {
  auto* s = static_cast<RoutedSockets*>(data);
  sockaddr_storage peer{};
  std::memcpy(&peer, addr, std::min<std::size_t>(len, sizeof peer));
  s->peers[fd] = {peer, len};
  return 0;
}

ares_ssize_t Receive(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* from_len,
                     void* data) {
  auto* s = static_cast<RoutedSockets*>(data);
  ssize_t got = ::recv(fd, buf, len, flags);
  if (got >= 0 && from != nullptr && from_len != nullptr) {
    auto it = s->peers.find(fd);
    if (it == s->peers.end()) {
      errno = ENOTCONN;
      return -1;
    }
    const ares_socklen_t n = std::min(*from_len, it->second.second);
    std::memcpy(from, &it->second.first, n);
    *from_len = n;
  }
  return got;
}

ares_ssize_t SendVector(ares_socket_t fd, const iovec* iov, int count, void*) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

constexpr ares_socket_functions kRoutedFunctions = {
    .asocket = OpenSocket,
    .aclose = CloseSocket,
    .aconnect = ConnectSocket,
    .arecvfrom = Receive,
    .asendv = SendVector,
};

// A lookup's channel: its own, or one borrowed from a pool, which gets it
// back only when the lookup marked it clean.
class Channel {
 public:
  Channel(DnsChannelPool* pool, const std::string& server) : pool_(pool), server_(server) {
    if (pool_ != nullptr) channel_ = pool_->Take(server_);
  }
  ~Channel() {
    if (channel_ == nullptr) return;
    if (clean_) {
      Ares().ares_set_socket_functions(channel_, &kRoutedFunctions, nullptr);
      pool_->Give(server_, channel_);
    } else {
      Ares().ares_destroy(channel_);
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ares_channel* out() { return &channel_; }
  ares_channel get() const { return channel_; }
  // For the pool: no query of the lookup is in flight and none of its
  // sockets is open.
  void MarkClean() { clean_ = pool_ != nullptr; }

 private:
  DnsChannelPool* pool_;
  const std::string& server_;
  ares_channel channel_ = nullptr;
  bool clean_ = false;
};

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  // What the reply itself said, before its records were read: a reply with
  // an answer section ends a walk of the search list, even one without a
  // record of the type (an alias alone).
  int reply_status = ARES_SUCCESS;
  std::vector<std::string> texts;
  // The alias chain of a canonical-name answer stops at a name whose own
  // records the answer does not hold: a server that does not chase aliases
  // within its own data is asked again from there.
  bool chain_open = false;
};

std::string Absolute(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

struct HostentFree {
  void operator()(hostent* h) const { Ares().ares_free_hostent(h); }
};

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Follows the compression pointers at `p` to the name's next label; null
// past the message's end. `jumps` counts them: no message holds more than
// it has bytes without a loop.
const unsigned char* NextLabel(const unsigned char* buf, int len, const unsigned char* p, int& jumps) {
  const unsigned char* end = buf + len;
  while (p < end && (*p & 0xc0) == 0xc0) {
    if (end - p < 2 || ++jumps > len) return nullptr;
    p = buf + (U16(p) & 0x3fff);
  }
  return p < end ? p : nullptr;
}

// Whether the name at `at` lies whole within the message and ends, and the
// bytes it takes at `at`.
bool NameEnd(const unsigned char* buf, int len, const unsigned char* at, long& used) {
  const unsigned char* end = buf + len;
  const unsigned char* p = at;
  used = -1;
  int jumps = 0;
  for (;;) {
    if (p < end && (*p & 0xc0) == 0xc0 && used < 0) used = p + 2 - at;
    p = NextLabel(buf, len, p, jumps);
    if (p == nullptr) return false;
    if (*p == 0) {
      if (used < 0) used = p + 1 - at;
      return true;
    }
    if ((*p & 0xc0) != 0 || end - p <= *p) return false;
    p += *p + 1;
  }
}

// Whether the names at `a` and `b`, both checked by NameEnd, are the same
// name: label by label, without regard to ASCII case.
bool SameName(const unsigned char* buf, int len, const unsigned char* a, const unsigned char* b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; };
  int jumps_a = 0;
  int jumps_b = 0;
  for (;;) {
    a = NextLabel(buf, len, a, jumps_a);
    b = NextLabel(buf, len, b, jumps_b);
    if (a == nullptr || b == nullptr) return false;
    if (a == b) return true;
    if (*a != *b) return false;
    if (*a == 0) return true;
    for (int i = 1; i <= *a; ++i) {
      if (lower(a[i]) != lower(b[i])) return false;
    }
    a += *a + 1;
    b += *b + 1;
  }
}

int ParseCanonical(const unsigned char* buf, int len, std::vector<std::string>& out, bool& chain_open);

// The addresses of the question's name in an answer to an A or AAAA query,
// in the answer's order: the name an alias record names takes the place of
// the one before it, and only records of the queried type, in the Internet
// class and of that type's length, count. Read here rather than by c-ares,
// whose reader builds a host entry (aliases, copies) that is thrown away
// at once; the rules are the same.
int ParseAddresses(bool v6, const unsigned char* buf, int len, std::vector<std::string>& out) {
  constexpr int kHeader = 12;
  constexpr int kQuestionFixed = 4;
  constexpr int kRecordFixed = 10;
  constexpr int kClassIn = 1;
  const int want_type = v6 ? ns_t_aaaa : ns_t_a;
  const int want_length = v6 ? 16 : 4;
  if (len < kHeader || U16(buf + 4) != 1) return ARES_EBADRESP;
  const unsigned char* end = buf + len;
  const unsigned char* p = buf + kHeader;
  // Where the name the records must be of is written: the question's at
  // first, each alias's target after it.
  const unsigned char* current = p;
  long used = 0;
  if (!NameEnd(buf, len, p, used) || end - p < used + kQuestionFixed) return ARES_EBADRESP;
  p += used + kQuestionFixed;
  const int answers = U16(buf + 6);
  std::vector<std::string> found;
  for (int i = 0; i < answers; ++i) {
    const unsigned char* owner = p;
    if (!NameEnd(buf, len, p, used) || end - p < used + kRecordFixed) return ARES_EBADRESP;
    p += used;
    const int type = U16(p);
    const int klass = U16(p + 2);
    const int length = U16(p + 8);
    p += kRecordFixed;
    if (end - p < length) return ARES_EBADRESP;
    if (klass == kClassIn && type == want_type && length == want_length && SameName(buf, len, owner, current)) {
      found.push_back(IpAddress::FromBytes({p, static_cast<std::size_t>(length)}).String());
    } else if (klass == kClassIn && type == ns_t_cname) {
      long target_used = 0;
      if (!NameEnd(buf, len, p, target_used)) return ARES_EBADRESP;
      current = p;
    }
    p += length;
  }
  if (found.empty()) {
    // An alias loop has no addresses either, but is no name without them.
    std::vector<std::string> canonical;
    bool chain_open = false;
    return ParseCanonical(buf, len, canonical, chain_open) == kEndlessAlias ? kEndlessAlias : ARES_ENODATA;
  }
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return ARES_SUCCESS;
}

// A name at `at` in the message, and the bytes it takes there.
bool ExpandName(const unsigned char* at, const unsigned char* buf, int len, std::string& name, long& used) {
  char* raw = nullptr;
  if (Ares().ares_expand_name(at, buf, len, &raw, &used) != ARES_SUCCESS) return false;
  name = raw;
  Ares().ares_free_string(raw);
  return true;
}

// The canonical name of the question's name: the end of the alias chain in
// the answer to an address query, which a resolver follows to its end, or
// the name itself when it is no alias. c-ares has no parser for CNAME
// records, so they are read here, each field checked against the message's
// length before it is read.
int ParseCanonical(const unsigned char* buf, int len, std::vector<std::string>& out, bool& chain_open) {
  if (len < 12) return ARES_EBADRESP;
  const unsigned char* end = buf + len;
  const int questions = U16(buf + 4);
  const int answers = U16(buf + 6);
  const unsigned char* p = buf + 12;
  std::string qname;
  for (int i = 0; i < questions; ++i) {
    std::string name;
    long used = 0;
    if (!ExpandName(p, buf, len, name, used) || end - p < used + 4) return ARES_EBADRESP;
    if (i == 0) qname = name;
    p += used + 4;
  }
  std::map<std::string, std::string> aliases;
  std::set<std::string> with_records;  // owners of records other than aliases
  for (int i = 0; i < answers; ++i) {
    std::string owner;
    long used = 0;
    if (!ExpandName(p, buf, len, owner, used) || end - p < used + 10) return ARES_EBADRESP;
    p += used;
    const int rr_type = U16(p);
    const int rdlength = U16(p + 8);
    p += 10;
    if (end - p < rdlength) return ARES_EBADRESP;
    if (rr_type == ns_t_cname) {
      std::string target;
      long target_used = 0;
      if (!ExpandName(p, buf, len, target, target_used)) return ARES_EBADRESP;
      aliases[base::AsciiLower(owner)] = target;
    } else {
      with_records.insert(base::AsciiLower(owner));
    }
    p += rdlength;
  }
  std::string current = qname;
  bool aliased = false;
  // A loop in the records ends after as many steps as there are records.
  for (std::size_t step = 0; step <= aliases.size(); ++step) {
    auto it = aliases.find(base::AsciiLower(current));
    if (it == aliases.end()) break;
    current = it->second;
    aliased = true;
  }
  if (current.empty()) return ARES_EBADRESP;
  // More steps than there are aliases and still on one: a loop.
  if (aliases.contains(base::AsciiLower(current))) return kEndlessAlias;
  chain_open = aliased && !with_records.contains(base::AsciiLower(current));
  out.push_back(Absolute(current));
  return ARES_SUCCESS;
}

int ParseMx(const unsigned char* buf, int len, std::vector<std::string>& out) {
  ares_mx_reply* head = nullptr;
  int status = Ares().ares_parse_mx_reply(buf, len, &head);
  if (status != ARES_SUCCESS) return status;
  std::vector<std::pair<unsigned short, std::string>> records;
  for (ares_mx_reply* r = head; r != nullptr; r = r->next) records.emplace_back(r->priority, Absolute(r->host));
  Ares().ares_free_data(head);
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [priority, host] : records) out.push_back(std::move(host));
  return ARES_SUCCESS;
}

int ParseNs(const unsigned char* buf, int len, std::vector<std::string>& out) {
  hostent* raw = nullptr;
  int status = Ares().ares_parse_ns_reply(buf, len, &raw);
  std::unique_ptr<hostent, HostentFree> host(raw);
  if (status != ARES_SUCCESS) return status;
  for (char** a = host->h_aliases; a != nullptr && *a != nullptr; ++a) out.push_back(Absolute(*a));
  return ARES_SUCCESS;
}

int ParseTxt(const unsigned char* buf, int len, std::vector<std::string>& out) {
  ares_txt_ext* head = nullptr;
  int status = Ares().ares_parse_txt_reply_ext(buf, len, &head);
  if (status != ARES_SUCCESS) return status;
  for (ares_txt_ext* r = head; r != nullptr; r = r->next) {
    if (r->record_start || out.empty()) out.emplace_back();
    out.back().append(reinterpret_cast<const char*>(r->txt), r->length);
  }
  Ares().ares_free_data(head);
  return ARES_SUCCESS;
}

int QueryType(DnsType type) {
  switch (type) {
    case DnsType::kAAAA: return ns_t_aaaa;
    case DnsType::kMX: return ns_t_mx;
    case DnsType::kNS: return ns_t_ns;
    case DnsType::kTXT: return ns_t_txt;
    case DnsType::kCNAME: return ns_t_a;  // the chain comes with the addresses
    case DnsType::kA: return ns_t_a;
  }
  return ns_t_a;
}

struct Query {
  DnsType type;
  Answer* answer;
};

void OnAnswer(void* arg, int status, int, unsigned char* buf, int len) {
  auto* q = static_cast<Query*>(arg);
  q->answer->done = true;
  q->answer->status = status;
  q->answer->reply_status = status;
  // A name that exists with no address and is no alias is still its own
  // canonical name.
  const bool canonical_itself = status == ARES_ENODATA && q->type == DnsType::kCNAME && buf != nullptr;
  if (status != ARES_SUCCESS && !canonical_itself) return;
  switch (q->type) {
    case DnsType::kA: q->answer->status = ParseAddresses(false, buf, len, q->answer->texts); break;
    case DnsType::kAAAA: q->answer->status = ParseAddresses(true, buf, len, q->answer->texts); break;
    case DnsType::kCNAME:
      q->answer->status = ParseCanonical(buf, len, q->answer->texts, q->answer->chain_open);
      break;
    case DnsType::kMX: q->answer->status = ParseMx(buf, len, q->answer->texts); break;
    case DnsType::kNS: q->answer->status = ParseNs(buf, len, q->answer->texts); break;
    case DnsType::kTXT: q->answer->status = ParseTxt(buf, len, q->answer->texts); break;
  }
}

base::Error EndlessAliasError(std::string_view name, const std::string& server, std::string reason) {
  return MakeDnsError(
      DnsError{.name = std::string(name), .reason = std::move(reason), .server = server, .is_endless_alias = true});
}

base::Error LookupError(std::string_view name, const std::string& server, int status, const base::Error& cause) {
  if (status == kEndlessAlias) return EndlessAliasError(name, server, "CNAME loop");
  DnsError dns{.name = std::string(name), .server = server};
  switch (status) {
    case ARES_ENOTFOUND:
      dns.reason = std::string(kNoSuchHost);
      dns.is_not_found = true;
      break;
    case ARES_ETIMEOUT:
      dns.reason = "i/o timeout";
      dns.is_timeout = true;
      dns.is_temporary = true;
      break;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
      dns.reason = "server misbehaving";
      dns.is_temporary = true;
      break;
    default:
      dns.reason = base::AsciiLower(Ares().ares_strerror(status));
      dns.is_temporary = true;
  }
  if (cause) return MakeDnsError(std::move(dns), {cause});
  return MakeDnsError(std::move(dns));
}

struct AddrInfoFree {
  void operator()(ares_addrinfo* a) const { Ares().ares_freeaddrinfo(a); }
};

// The addresses of one family, as the host's resolver configuration gives
// them (its hosts file, its search list), each once, in the order found.
void OnAddresses(void* arg, int status, int, ares_addrinfo* raw) {
  std::unique_ptr<ares_addrinfo, AddrInfoFree> result(raw);
  auto* q = static_cast<Query*>(arg);
  q->answer->done = true;
  q->answer->status = status;
  if (status != ARES_SUCCESS || !result) return;
  for (ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    SocketAddress address = FromSockaddr(node->ai_addr, node->ai_addrlen);
    if (address.ip.empty()) continue;
    std::string text = address.ip.String();
    auto& texts = q->answer->texts;
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  }
}

// Lets c-ares read each socket it waits to read, without waiting: a near
// server's answer is often queued by the time the query is sent, and a
// read that finds nothing costs no more than the poll it saves.
void ReadWaiting(const Channel& channel, const Answer& answer) {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int mask = Ares().ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
  for (int i = 0; i < ARES_GETSOCK_MAXNUM && !answer.done; ++i) {
    if (ARES_GETSOCK_READABLE(mask, i)) Ares().ares_process_fd(channel.get(), socks[i], ARES_SOCKET_BAD);
  }
}

// Drives the channel until the answer is in or the context ends.
base::Error Run(const base::Context& ctx, const Channel& channel, const Answer& answer) {
  // An answer given while the query was made (a server that could not be
  // dialled) stands, even once the context has ended.
  if (answer.done) return {};
  if (ctx.Done()) return ContextEndedError(ctx);
  ReadWaiting(channel, answer);
  if (answer.done) return {};
  base::ContextWait wait(ctx);
  auto ctx_fd = wait.Fd();
  if (!ctx_fd) return ctx_fd.error();
  while (!answer.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int mask = Ares().ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events != 0) fds[n++] = {.fd = socks[i], .events = events, .revents = 0};
    }
    fds[n++] = {.fd = *ctx_fd, .events = POLLIN, .revents = 0};
    timeval tv{};
    timeval* ares_wait = Ares().ares_timeout(channel.get(), nullptr, &tv);
    const int ares_ms =
        ares_wait == nullptr ? -1 : static_cast<int>(ares_wait->tv_sec * 1000 + (ares_wait->tv_usec + 999) / 1000);
    const int ready = ::poll(fds, n, base::PollTimeoutMs(wait.Until(), ares_ms));
    if (ready < 0 && errno != EINTR) return SyscallError("poll", errno);
    if (ctx.Done()) return ContextEndedError(ctx);
    if (ready <= 0) {
      Ares().ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i + 1 < n && !answer.done; ++i) {
      const short got = fds[i].revents;
      if (got == 0) continue;
      Ares().ares_process_fd(channel.get(), (got & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (got & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return {};
}

// A fresh channel: for `server` reached through a Network when `routed`,
// else with the host's resolver configuration.
base::Expected<void> SetUp(Channel& channel, bool routed, const std::string& server, std::string_view name) {
  ares_options options{};
  int mask = 0;
  if (routed) {
    // Everything the host's resolver files could set is set here, so c-ares
    // reads none of them: the one server is the check's, and a query of an
    // absolute name uses no search list. The values are c-ares' own defaults.
    options.nservers = 0;
    options.ndomains = 0;
    options.lookups = const_cast<char*>("b");
    options.ndots = 1;
    options.nsort = 0;
    options.timeout = 5000;
    options.tries = 4;
    mask = ARES_OPT_SERVERS | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_NDOTS | ARES_OPT_SORTLIST |
           ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NOROTATE;
  }
  int status = Ares().ares_init_options(channel.out(), &options, mask);
  if (status != ARES_SUCCESS) return base::Fail(LookupError(name, server, status, {}));
  if (routed) {
    // c-ares wants an address for its server; the one it is given is never
    // dialled (every socket is the Network's connection to the server), so a
    // name stands in as loopback.
    auto split = SplitHostPort(server);
    if (!split) return base::Fail(split.error());
    const std::string host = IsIpLiteral(split->host) ? split->host : "127.0.0.1";
    const std::string csv = JoinHostPort(host, split->port);
    status = Ares().ares_set_servers_ports_csv(channel.get(), csv.c_str());
    if (status != ARES_SUCCESS) return base::Fail(LookupError(name, server, status, {}));
  }
  return {};
}

// The names the host's resolver tries for `name`, by the search list and
// ndots the channel read from its configuration; or the c-ares status of a
// failure to read them back.
std::expected<std::vector<std::string>, int> NamesToAsk(const Channel& channel, std::string_view name) {
  struct Saved {
    ares_options options{};
    ~Saved() { Ares().ares_destroy_options(&options); }
  } saved;
  int mask = 0;
  if (int status = Ares().ares_save_options(channel.get(), &saved.options, &mask); status != ARES_SUCCESS) {
    return std::unexpected(status);
  }
  std::vector<std::string> domains;
  for (int i = 0; i < saved.options.ndomains; ++i) domains.emplace_back(saved.options.domains[i]);
  return SearchNames(name, saved.options.ndots, domains);
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { (void)Ares().ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

DnsClient DnsClient::System() { return DnsClient(nullptr, "", nullptr); }

DnsClient DnsClient::Via(std::shared_ptr<Network> network, std::string server, DnsChannelPool* channels) {
  return DnsClient(std::move(network), std::move(server), channels);
}

base::Expected<std::vector<std::string>> DnsClient::Lookup(const base::Context& ctx, std::string_view name,
                                                           DnsType type) const {
  if (auto ares = LoadLibCares(); !ares) return base::Fail(ares.error());
  // As many links as a resolver follows before it gives up on a chain.
  constexpr int kMaxAsks = 16;
  bool chain_open = false;
  auto texts = Ask(ctx, name, type, chain_open);
  std::set<std::string> asked;
  while (texts && chain_open) {
    const std::string next = texts->front();
    if (!asked.insert(base::AsciiLower(next)).second) return base::Fail(EndlessAliasError(name, server_, "CNAME loop"));
    if (asked.size() >= kMaxAsks) return base::Fail(EndlessAliasError(name, server_, "CNAME chain too long"));
    auto followed = Ask(ctx, next, type, chain_open);
    if (!followed) {
      // A server authoritative for the alias but not for its target
      // refuses (or cannot answer) the target's query: the alias it gave
      // is still the furthest name known, unless time ran out or the
      // target's answer was a loop.
      const auto* dns = base::As<DnsError>(followed.error());
      if (ctx.Done() || (dns != nullptr && dns->is_endless_alias)) return followed;
      break;
    }
    texts = std::move(followed);
  }
  return texts;
}

base::Expected<std::vector<std::string>> DnsClient::Ask(const base::Context& ctx, std::string_view name,
                                                        DnsType type, bool& chain_open) const {
  InitLibrary();
  // The answer and the sockets outlive the channel, whose destruction may
  // still call back into both.
  Answer answer;
  Query query{.type = type, .answer = &answer};
  RoutedSockets routed{.ctx = &ctx, .network = network_.get(), .server = server_};
  // The system's servers come from files that may change between lookups:
  // only a lookup to the check's own server borrows a kept channel.
  Channel channel(network_ ? channels_ : nullptr, server_);
  if (channel.get() == nullptr) {
    if (auto made = SetUp(channel, network_ != nullptr, server_, name); !made) return base::Fail(made.error());
  }
  if (network_) Ares().ares_set_socket_functions(channel.get(), &kRoutedFunctions, &routed);

  // One query of the type, to its answer; an error when the context ended
  // first.
  const auto ask = [&](const std::string& asked) {
    answer = Answer{};
    Ares().ares_query(channel.get(), asked.c_str(), ns_c_in, QueryType(type), OnAnswer, &query);
    return Run(ctx, channel, answer);
  };
  // The host's search list applies to the name as the system's own
  // resolver applies it. The names are asked one by one here, not by
  // c-ares' own search: that one ends without the answer of a name that
  // exists with no records of the type, and such a name is its own
  // canonical name.
  const auto search = [&]() -> base::Expected<base::Error> {
    auto names = NamesToAsk(channel, name);
    if (!names) return base::Fail(LookupError(name, server_, names.error(), {}));
    base::Error ended;
    bool nodata = false;
    for (const std::string& asked : *names) {
      ended = ask(asked);
      if (ended || answer.status == ARES_SUCCESS) break;
      if (answer.reply_status != ARES_ENODATA && answer.reply_status != ARES_ENOTFOUND) break;
      nodata = nodata || answer.reply_status == ARES_ENODATA;
    }
    // Like the resolver: a name that existed somewhere on the list outweighs
    // the names that did not.
    if (!ended && nodata && answer.status == ARES_ENOTFOUND) answer.status = ARES_ENODATA;
    return ended;
  };
  base::Error ended;
  if (network_) {
    ended = ask(Absolute(name));
  } else if (type == DnsType::kA || type == DnsType::kAAAA) {
    const std::string asked(name);
    ares_addrinfo_hints hints{};
    hints.ai_family = type == DnsType::kA ? AF_INET : AF_INET6;
    Ares().ares_getaddrinfo(channel.get(), asked.c_str(), nullptr, &hints, OnAddresses, &query);
    ended = Run(ctx, channel, answer);
    if (!ended && answer.status != ARES_SUCCESS && answer.status != ARES_ETIMEOUT) {
      // getaddrinfo does not say why a name has no address (and its search
      // ends on the last name's failure): an alias loop, which is no name
      // without one, is told by the answers themselves.
      const int status = answer.status;
      auto searched = search();
      if (!searched) return base::Fail(searched.error());
      ended = *searched;
      if (!ended && answer.status != kEndlessAlias) {
        answer = Answer{};
        answer.done = true;
        answer.status = status;
      }
    }
  } else {
    auto searched = search();
    if (!searched) return base::Fail(searched.error());
    ended = *searched;
  }
  if (ended) {
    const bool timeout = IsTimeout(ended);
    return base::Fail(MakeDnsError(DnsError{.name = std::string(name),
                                            .reason = timeout ? "i/o timeout" : "operation was canceled",
                                            .server = server_,
                                            .is_timeout = timeout,
                                            .is_temporary = timeout},
                                   {ended}));
  }
  timeval tv{};
  if (routed.conns.empty() && Ares().ares_timeout(channel.get(), nullptr, &tv) == nullptr) channel.MarkClean();
  if (answer.status == ARES_ENODATA) return std::vector<std::string>{};
  if (answer.status != ARES_SUCCESS) return base::Fail(LookupError(name, server_, answer.status, routed.dial_error));
  chain_open = answer.chain_open;
  return std::move(answer.texts);
}

}  // namespace rarada::net
