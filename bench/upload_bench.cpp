// Peak resident memory of one artifact upload through the zarn client and
// the libcurl transport, to a discarding server in a child process on
// loopback:
//
//   upload_bench [MiB (default 50)]
//
// Prints the process's peak RSS (VmHWM, reset before each phase) while it
// streams the file from its descriptor, and for comparison while it posts
// the same file read whole into memory first and copied once more, as
// uploads used to be.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "base/log.h"
#include "net/curl_transport.h"
#include "report/client.h"
#include "upload/artifact.h"

namespace {

namespace report = rarada::report;
namespace net = rarada::net;
namespace base = rarada::base;

constexpr const char* kUploadID = "0123456789abcdef0123456789abcdef";

long StatusKb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Makes VmHWM start again from the present RSS.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Reads a request's head and its Content-Length of body, throws the body
// away, answers 201 and closes; one connection at a time, until killed.
[[noreturn]] void Discard(int listener) {
  static char buf[1 << 16];
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t at = head.find("Content-Length: ");
      long long want = at == std::string::npos ? 0 : std::atoll(head.c_str() + at + 16);
      long long have = static_cast<long long>(head.size() - end - 4);
      while (have < want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        have += n;
      }
      const char answer[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 50;
  const std::int64_t size = static_cast<std::int64_t>(mib) << 20;

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  pid_t server = ::fork();
  if (server == 0) Discard(listener);
  ::close(listener);
  std::string base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  char path[] = "/tmp/rarada-upload-bench-XXXXXX";
  base::UniqueFd file(::mkstemp(path));
  ::unlink(path);
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
  for (long i = 0; i < mib; ++i) {
    if (::write(file.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      std::perror("write");
      return 1;
    }
  }
  chunk = std::string();

  auto client = report::NewClient(base_url, {.fleet = std::string(report::kFleetPrefix) + "bench"});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Text().c_str());
    return 1;
  }
  // Warm up curl and the connection with the small missing report.
  client->SetLogger(base::Logger(std::make_shared<base::TextLogHandler>(STDERR_FILENO, base::LogLevel::kError)));
  if (auto warm = client->ArtifactMissing(base::Background(), kUploadID); !warm) {
    std::fprintf(stderr, "warm-up: %s\n", warm.error().Text().c_str());
    return 1;
  }

  ResetPeak();
  long before = StatusKb("VmRSS");
  rarada::upload::LimitedFileReader reader(file.get(), size);
  auto sent = client->UploadArtifact(base::Background(), kUploadID, reader, size);
  if (!sent) {
    std::fprintf(stderr, "upload: %s\n", sent.error().Text().c_str());
    return 1;
  }
  long streamed_peak = StatusKb("VmHWM");

  // The former way: the whole file read into memory, then posted through
  // the handshake, which sent a copy of the request.
  auto transport = net::CurlTransport::New();
  if (!transport) return 1;
  ResetPeak();
  long whole_before = StatusKb("VmRSS");
  {
    std::string body(static_cast<std::size_t>(size), '\0');
    if (::pread(file.get(), body.data(), body.size(), 0) != static_cast<ssize_t>(body.size())) return 1;
    net::HttpRequest request;
    request.method = "POST";
    request.url = base_url + "/v1/fleet/artifacts/" + kUploadID;
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.body = std::move(body);
    // The version handshake set its User-Agent on a copy of every request.
    net::HttpRequest copy = request;
    copy.headers.emplace_back("User-Agent", "bench");
    auto answer = (*transport)->RoundTrip(base::Background(), copy);
    if (!answer || answer->status != 201) return 1;
  }
  long whole_peak = StatusKb("VmHWM");

  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::printf("upload of %ld MiB\n", mib);
  std::printf("  streamed from the descriptor: peak RSS %ld KiB (%+ld KiB over the %ld KiB before)\n", streamed_peak,
              streamed_peak - before, before);
  std::printf("  read whole into memory:       peak RSS %ld KiB (%+ld KiB over the %ld KiB before)\n", whole_peak,
              whole_peak - whole_before, whole_before);
  return 0;
}
