// What one socket check costs the kernel and the libraries alone, without
// the agent: only the system work a check cannot do without, repeated at the
// agent's rate with an absolute sleep between runs (bench/paced.h), so
// bench/agent_vs_peer.sh and bench/probes_vs_peer.sh can set each check's
// cost beside its floor. Every mode opens and closes its socket per run, as
// the checks do; a run that fails (refused, no answer, a wrong answer) is
// counted, and any failure makes the exit status 1.
//
// Usage: check_floor MODE RATE COUNT ARGS...
//   tcp PORT                     socket, connect to 127.0.0.1:PORT, close
//   tcp-post PORT URL BYTES      the same, then one POST of a BYTES-long JSON
//                                body to URL over one kept-alive libcurl
//                                handle, its answer read; the bearer token
//                                is $BENCH_INGEST, as the agent's
//   icmp                         one echo request to 127.0.0.1 and its reply,
//                                on a ping socket where the kernel grants one
//                                and a raw socket otherwise (the kind is
//                                printed)
//   dns PORT NAME                one A query for NAME to 127.0.0.1:PORT over
//                                UDP and its answer
//   memory                       no runs (give RATE and COUNT as 0): the
//                                libraries the agent initialises before its
//                                first check initialised, "ready" printed,
//                                then nothing until a signal; the program is
//                                linked as the rarada executable is and loads
//                                every shared library it loads, so its
//                                RssAnon is the agent's private memory floor
#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/paced.h"

namespace {

using rarada::bench::Discard;
using rarada::bench::Loopback;

constexpr int kReplyWaitMs = 1000;

// Reads one datagram from a non-blocking socket, waiting for it only when
// none is queued yet: a loopback answer usually is by the time the request
// is sent, and the checks read before they poll too.
ssize_t ReadOne(int fd, char* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
    if (errno == EINTR) continue;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, kReplyWaitMs);
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return -1;
  }
}

bool TcpConnect(const sockaddr_in& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  const int err = errno;
  ::close(fd);
  errno = ok ? 0 : err;
  return ok;
}

// An event-sized JSON object of exactly `bytes` bytes (at least the frame).
std::string JsonBody(std::size_t bytes) {
  const std::string_view head = R"({"pad":")";
  const std::string_view tail = R"("})";
  std::string body(head);
  if (bytes > head.size() + tail.size()) body.append(bytes - head.size() - tail.size(), 'x');
  body.append(tail);
  return body;
}

uint16_t Checksum(const unsigned char* p, std::size_t len) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len % 2 != 0) sum += static_cast<uint32_t>(p[len - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One echo request of a 32-byte payload and its reply. On a raw socket
// the identifier is ours, the checksum computed here and the reply's IPv4
// header skipped; on a ping socket the kernel sets both and strips it.
bool Echo(bool raw, uint16_t id, uint16_t seq) {
  int fd = ::socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  if (fd < 0) return false;
  if (raw) {
    // Our own request comes back to a raw socket on loopback too; the
    // kernel drops all but echo replies, as the check asks it to.
    icmp_filter filter{.data = ~(1U << ICMP_ECHOREPLY)};
    (void)::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  }
  unsigned char req[8 + 32] = {ICMP_ECHO, 0, 0, 0, static_cast<unsigned char>(id >> 8),
                               static_cast<unsigned char>(id), static_cast<unsigned char>(seq >> 8),
                               static_cast<unsigned char>(seq)};
  if (raw) {
    const uint16_t sum = Checksum(req, sizeof req);
    req[2] = static_cast<unsigned char>(sum >> 8);
    req[3] = static_cast<unsigned char>(sum);
  }
  const sockaddr_in to = Loopback(0);
  bool ok = ::sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(sizeof req);
  char buf[1500];
  while (ok) {
    const ssize_t n = ReadOne(fd, buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(buf);
    std::size_t len = static_cast<std::size_t>(n);
    if (raw) {
      const std::size_t ihl = len > 0 ? static_cast<std::size_t>(p[0] & 0x0f) * 4 : 0;
      if (ihl < 20 || len < ihl) continue;
      p += ihl;
      len -= ihl;
    }
    if (len < 8 || p[0] != ICMP_ECHOREPLY) continue;
    // A ping socket's replies are already its own; a raw socket sees every
    // echo reply on the host.
    const uint16_t got_id = static_cast<uint16_t>(p[4] << 8 | p[5]);
    const uint16_t got_seq = static_cast<uint16_t>(p[6] << 8 | p[7]);
    if (got_seq == seq && (!raw || got_id == id)) break;
  }
  const int err = errno;
  ::close(fd);
  errno = ok ? 0 : err;
  return ok;
}

// A recursion-desired query for `name`'s A records, id `id`.
std::string DnsQuery(const std::string& name, uint16_t id) {
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q.append(name, start, dot - start);
    start = dot + 1;
  }
  const char tail[] = {0, 0, 1, 0, 1};  // the root, QTYPE A, QCLASS IN
  q.append(tail, sizeof tail);
  return q;
}

// The query and an answer to it: our id, a response, NOERROR, one or more
// answer records.
bool Resolve(const sockaddr_in& server, std::string& query, uint16_t id) {
  query[0] = static_cast<char>(id >> 8);
  query[1] = static_cast<char>(id);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) ==
            static_cast<ssize_t>(query.size());
  unsigned char buf[1232];
  ssize_t n = ok ? ReadOne(fd, reinterpret_cast<char*>(buf), sizeof buf) : -1;
  const int err = errno;
  ::close(fd);
  errno = n < 0 ? err : 0;
  return n >= 12 && (buf[0] << 8 | buf[1]) == id && (buf[2] & 0x80) != 0 && (buf[3] & 0x0f) == 0 &&
         (buf[6] << 8 | buf[7]) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto cmd = rarada::bench::FloorCommand::Parse("check_floor", argc, argv);
  if (cmd.mode == "tcp") {
    const sockaddr_in to = Loopback(std::atoi(cmd.Arg(1)));
    return cmd.Pace("tcp", [&] { return TcpConnect(to); });
  }
  if (cmd.mode == "tcp-post") {
    const sockaddr_in to = Loopback(std::atoi(cmd.Arg(1)));
    const char* url = cmd.Arg(2);
    const std::string body = JsonBody(static_cast<std::size_t>(std::strtoul(cmd.Arg(3), nullptr, 10)));
    const char* token = std::getenv("BENCH_INGEST");
    const std::string auth = std::string("Authorization: Bearer ") + (token != nullptr ? token : "");
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 2;
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
    bool told = false;
    const int rc = cmd.Pace("tcp+post", [&] {
      long status = 0;
      const bool connected = TcpConnect(to);
      const int connect_errno = errno;
      const CURLcode got = curl_easy_perform(easy);
      (void)curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (got != CURLE_OK && !told) std::fprintf(stderr, "post: %s\n", curl_easy_strerror(got));
      if (got == CURLE_OK && status / 100 != 2 && !told) std::fprintf(stderr, "post: HTTP status %ld\n", status);
      const bool posted = got == CURLE_OK && status / 100 == 2;
      told = told || !posted;
      errno = connected ? 0 : connect_errno;
      return connected && posted;
    });
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_global_cleanup();
    return rc;
  }
  if (cmd.mode == "icmp") {
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    const bool raw = probe < 0;
    if (probe >= 0) ::close(probe);
    const auto id = static_cast<uint16_t>(::getpid());
    uint16_t seq = 0;
    return cmd.Pace(raw ? "icmp(raw)" : "icmp(ping)", [&] { return Echo(raw, id, ++seq); });
  }
  if (cmd.mode == "dns") {
    const sockaddr_in server = Loopback(std::atoi(cmd.Arg(1)));
    std::string query = DnsQuery(cmd.Arg(2), 0);
    uint16_t id = static_cast<uint16_t>(::getpid());
    return cmd.Pace("dns", [&] { return Resolve(server, query, ++id); });
  }
  if (cmd.mode == "memory") {
    if (OPENSSL_init_ssl(0, nullptr) != 1 || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK ||
        ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
      std::fprintf(stderr, "memory: a library did not initialise\n");
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  std::fprintf(stderr, "unknown mode %s\n", cmd.mode.c_str());
  return 2;
}
