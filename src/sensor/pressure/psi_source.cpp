#include "sensor/pressure/psi_source.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/format.h"

namespace rarada::sensor::pressure {
namespace {

std::int64_t Micros(base::Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

base::Expected<base::UniqueFd> OpenTrigger(const std::string& dir, const Threshold& threshold) {
  const std::string path = dir + threshold.resource;
  base::UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    return base::Fail(base::Errorf("open PSI {}: {}", threshold.resource, base::ErrnoError("open " + path, errno)));
  }
  std::string trigger =
      fmt::format("{} {} {}", threshold.stall_class, Micros(threshold.stall), Micros(threshold.window));
  trigger.push_back('\0');
  const ssize_t n = ::write(file.get(), trigger.data(), trigger.size());
  if (n != static_cast<ssize_t>(trigger.size())) {
    const base::Error cause = n < 0 ? base::ErrnoError("write " + path, errno) : base::Error::New("short write");
    return base::Fail(base::Errorf("configure PSI {}: {}", threshold.Key(), cause));
  }
  return file;
}

PsiSource::PsiSource(TriggerOpener opener, base::Clock& clock, base::Duration retry, base::UniqueFd stop)
    : opener_(std::move(opener)), clock_(clock), retry_(retry), stop_(std::move(stop)) {}

base::Expected<std::unique_ptr<PsiSource>> PsiSource::Open(const std::vector<Threshold>& thresholds,
                                                           TriggerOpener opener, base::Clock& clock,
                                                           base::Duration retry) {
  auto stop = base::NewEventFd();
  if (!stop) return base::Fail(stop.error());
  std::unique_ptr<PsiSource> source(new PsiSource(std::move(opener), clock, retry, std::move(*stop)));
  for (const Threshold& threshold : thresholds) {
    auto wake = base::NewEventFd();
    if (!wake) {
      (void)source->Close();
      return base::Fail(wake.error());
    }
    auto file = source->opener_(threshold);
    if (!file) {
      // Nothing of a failed open outlives it: the pollers started so far
      // end and their files close before the error is handed back.
      (void)source->Close();
      return base::Fail(file.error());
    }
    auto slot = std::make_unique<Slot>(Slot{threshold, std::move(*file), std::move(*wake)});
    Slot& running = *slot;
    source->slots_.push_back(std::move(slot));
    source->pollers_.emplace_back([s = source.get(), &running] { s->Poll(running); });
  }
  return source;
}

PsiSource::~PsiSource() { (void)Close(); }

base::Expected<void> PsiSource::Close() {
  std::call_once(close_once_, [this] {
    (void)base::SignalEventFd(stop_.get());
    for (std::jthread& poller : pollers_) {
      if (poller.joinable()) poller.join();
    }
    for (auto& slot : slots_) slot->file.reset();
    notify_.Close();
  });
  return {};
}

void PsiSource::Send(Notification notification) {
  const std::uint64_t taken = loss_.exchange(0);
  notification.loss = taken;
  if (!notify_.TrySend(std::move(notification))) loss_.fetch_add(taken + 1);
}

void PsiSource::Read(Slot& slot) {
  const std::string& key = slot.threshold.Key();
  if (::lseek(slot.file.get(), 0, SEEK_SET) < 0) {
    Send(Notification::Failure(key, base::ErrnoError("seek PSI " + key, errno)));
    return;
  }
  char buf[kReadLimit];
  std::size_t have = 0;
  while (have < sizeof buf) {
    const ssize_t n = ::read(slot.file.get(), buf + have, sizeof buf - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      Send(Notification::Failure(key, base::ErrnoError("read PSI " + key, errno)));
      return;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  auto parsed = ParsePSI(slot.threshold.resource, std::string_view(buf, have));
  if (!parsed) {
    Send(Notification::Failure(key, parsed.error()));
    return;
  }
  auto it = parsed->find(slot.threshold.stall_class);
  if (it == parsed->end()) {
    Send(Notification::Failure(key, base::Error::New("PSI class disappeared")));
    return;
  }
  Send(Notification::Reading(key, std::move(it->second)));
}

bool PsiSource::WaitRetry(Slot& slot) {
  (void)base::DrainEventFd(slot.wake.get());
  const int wake = slot.wake.get();
  base::ScheduledCall due = clock_.AfterFunc(retry_, [wake] { (void)base::SignalEventFd(wake); });
  for (;;) {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents != 0) return false;
    if (fds[1].revents != 0) return true;
  }
}

bool PsiSource::Reopen(Slot& slot) {
  slot.file.reset();
  for (;;) {
    if (!WaitRetry(slot)) return false;
    auto file = opener_(slot.threshold);
    if (file) {
      slot.file = std::move(*file);
      return true;
    }
    Send(Notification::Failure(slot.threshold.Key(), file.error()));
  }
}

void PsiSource::Poll(Slot& slot) {
  const std::string key = slot.threshold.Key();
  for (;;) {
    pollfd fds[2] = {{slot.file.get(), POLLPRI, 0}, {stop_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) return;
    base::Error failed;
    if (n < 0) {
      failed = base::ErrnoError("poll PSI " + key, errno);
    } else if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      failed = base::Error::New("PSI poll error");
    }
    if (failed) {
      Send(Notification::Failure(key, failed));
      if (!Reopen(slot)) return;
      continue;
    }
    if ((fds[0].revents & POLLPRI) != 0) Read(slot);
  }
}

}  // namespace rarada::sensor::pressure
