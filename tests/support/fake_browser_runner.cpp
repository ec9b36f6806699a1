#include "tests/support/fake_browser_runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/send_all.h"

namespace rarada::testing {
namespace {

// Far above any legal request line: the runner's own reader is bounded
// too, and a test that sends more has a fault to show.
constexpr std::size_t kMaxRequestLine = 4 << 20;

}  // namespace

base::Expected<std::unique_ptr<FakeBrowserRunner>> FakeBrowserRunner::Start(std::string path, Handler handler) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Fail("fake browser runner: socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return base::Fail(base::ErrnoError("socket", errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::ErrnoError("bind " + path, errno));
  }
  if (::listen(listener.get(), 8) != 0) return base::Fail(base::ErrnoError("listen", errno));
  auto stop = base::NewEventFd();
  if (!stop) return base::Fail(stop.error());
  return std::unique_ptr<FakeBrowserRunner>(
      new FakeBrowserRunner(std::move(path), std::move(listener), std::move(*stop), std::move(handler)));
}

FakeBrowserRunner::FakeBrowserRunner(std::string path, base::UniqueFd listener, base::UniqueFd stop, Handler handler)
    : path_(std::move(path)), listener_(std::move(listener)), stop_(std::move(stop)), handler_(std::move(handler)) {
  server_ = std::jthread([this] { Serve(); });
}

FakeBrowserRunner::~FakeBrowserRunner() {
  std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  server_.join();
  ::unlink(path_.c_str());
}

std::vector<std::string> FakeBrowserRunner::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeBrowserRunner::WaitRequests(std::size_t n, base::Duration timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeBrowserRunner::WaitHangUp(base::Duration timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return hang_ups_ > 0; });
}

FakeBrowserRunner::Reply FakeBrowserRunner::Answer(const browser::wire::Response& response) {
  auto line = browser::wire::EncodeLine(response);
  return Reply{.line = line ? *line : std::string()};
}

FakeBrowserRunner::Reply FakeBrowserRunner::BadRequest(const base::Error& err) {
  browser::wire::Response refused{.outcome = std::string(browser::wire::kOutcomeError),
                                  .error = "bad request: " + err.Text()};
  return Answer(refused);
}

FakeBrowserRunner::Handler FakeBrowserRunner::Validating(browser::wire::Response response) {
  return [response = std::move(response)](const base::Expected<browser::wire::Request>& request) {
    if (!request) return BadRequest(request.error());
    if (auto ok = request->Validate(); !ok) return BadRequest(ok.error());
    browser::wire::Response bounded = response;
    bounded.Normalize(request->max_steps);
    return Answer(bounded);
  };
}

void FakeBrowserRunner::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) ServeOne(conn.get());
  }
}

void FakeBrowserRunner::ServeOne(int conn) {
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos && line.size() < kMaxRequestLine) {
    pollfd fds[2] = {{conn, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.append(buf, static_cast<std::size_t>(n));
  }
  line = line.substr(0, line.find('\n') + 1);
  Reply reply = handler_(browser::wire::DecodeRequest(line));
  {
    std::lock_guard lock(mu_);
    requests_.push_back(line);
  }
  changed_.notify_all();
  if (reply.hang) {
    if (AwaitHangUp(conn)) {
      std::lock_guard lock(mu_);
      ++hang_ups_;
    }
    changed_.notify_all();
    return;
  }
  (void)SendAll(conn, reply.line);
}

bool FakeBrowserRunner::AwaitHangUp(int conn) {
  for (;;) {
    pollfd fds[2] = {{conn, POLLIN | POLLRDHUP, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    char byte;
    ssize_t n = ::recv(conn, &byte, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

}  // namespace rarada::testing
