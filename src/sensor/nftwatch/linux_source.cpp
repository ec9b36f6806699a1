#include "sensor/nftwatch/linux_source.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "base/select.h"
#include "sensor/nftwatch/listing.h"

namespace rarada::sensor::nftwatch {
namespace {

// Netlink datagrams of nftables messages are at most a page-sized batch;
// room for the largest the kernel sends.
constexpr std::size_t kReceiveBuffer = 65536;

}  // namespace

LinuxSource::LinuxSource(const base::Context& ctx, MonitorSocket monitor, base::UniqueFd stop)
    : ctx_(ctx), monitor_(std::move(monitor)), stop_(std::move(stop)) {}

base::Expected<std::unique_ptr<LinuxSource>> LinuxSource::Open(const base::Context& ctx) {
  auto monitor = MonitorSocket::Open();
  if (!monitor) return base::Fail(monitor.error());
  auto stop = base::NewEventFd();
  if (!stop) return base::Fail(stop.error());
  std::unique_ptr<LinuxSource> source(new LinuxSource(ctx, std::move(*monitor), std::move(*stop)));
  source->forward_ = std::jthread([s = source.get()] {
    s->Forward();
    s->events_.Close();
  });
  return source;
}

LinuxSource::~LinuxSource() { (void)Close(); }

base::Expected<void> LinuxSource::Close() {
  std::call_once(close_once_, [this] {
    (void)base::SignalEventFd(stop_.get());
    stopping_.Close();
    // The task ends before the socket goes, so no descriptor it polls is
    // reused under it, and no notification follows Close.
    if (forward_.joinable()) forward_.join();
    close_result_ = monitor_.Close();
  });
  return close_result_;
}

base::Expected<void> LinuxSource::Snapshot(const base::Context& ctx, ObjectSink& into, bool tolerate_commits) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  return ListRuleset(ctx, into, ListingOptions{.tolerate_commits = tolerate_commits});
}

bool LinuxSource::Deliver(Notification note) {
  bool delivered = false;
  switch (base::Select(base::SendCase(events_, std::move(note), &delivered), base::DoneCase(ctx_),
                       base::RecvCase(stopping_))) {
    case 0: return true;
    default: return false;
  }
}

void LinuxSource::Forward() {
  std::vector<char> buffer(kReceiveBuffer);
  base::Error pending_change_err;
  // The end of the context stops the task whether it waits for messages or
  // for room in the queue.
  auto done = ctx_.Fd();
  const int done_fd = done ? *done : -1;
  for (;;) {
    pollfd fds[3] = {{monitor_.fd(), POLLIN, 0}, {stop_.get(), POLLIN, 0}, {done_fd, POLLIN, 0}};
    if (::poll(fds, done_fd >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      (void)Deliver(Notification{base::Wrap("nftables monitor", base::ErrnoError("poll", errno)), true});
      return;
    }
    if (fds[1].revents != 0 || fds[2].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::recv(monitor_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN) continue;
      Notification loss{base::Wrap("nftables monitor", base::ErrnoError("receive", err)), true};
      if (err == ENOBUFS) {
        // The kernel dropped messages while this task waited for room: the
        // generation being gathered is incomplete, and the sensor resyncs
        // on the loss. The subscription itself goes on.
        pending_change_err = base::Error();
        if (!Deliver(std::move(loss))) return;
        continue;
      }
      (void)Deliver(std::move(loss));
      return;
    }
    bool stop = false;
    ReadMonitorMessages(buffer.data(), static_cast<std::size_t>(n), pending_change_err,
                        [&](base::Error change_err, base::Error gen_err) {
                          if (stop) return;
                          Notification note{std::move(change_err), false};
                          if (gen_err) note = Notification{std::move(gen_err), true};
                          stop = !Deliver(std::move(note));
                        });
    if (stop) return;
  }
}

base::Expected<std::unique_ptr<Source>> OpenPlatformSource(const base::Context& ctx, const Settings&) {
  auto source = LinuxSource::Open(ctx);
  if (!source) return base::Fail(source.error());
  return std::unique_ptr<Source>(std::move(*source));
}

}  // namespace rarada::sensor::nftwatch
