#include "sensor/filewatch/linux_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sensor/filewatch/settings.h"
#include "sensor/filewatch/walk.h"

namespace rarada::sensor::filewatch {
namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_MOVE_SELF;
// Only ever a directory, and never one reached through a final link.
constexpr std::uint32_t kWatchFlags = IN_ONLYDIR | IN_DONT_FOLLOW;

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Every directory within `max_depth` below the one open at `fd`, which is
// at `depth`.
base::Expected<void> WantTree(int fd, const std::string& full, int depth, int max_depth, std::set<std::string>& want) {
  want.insert(full);
  if (depth >= max_depth) return {};
  auto items = ListSorted(fd, full);
  if (!items) return base::Fail(items.error());
  for (const DirItem& item : *items) {
    const std::string child = Join(full, item.name);
    auto is_dir = IsDirectory(fd, item, child);
    if (!is_dir) return base::Fail(is_dir.error());
    if (!*is_dir) continue;
    auto sub = OpenDirectory(fd, item.name, child);
    if (!sub) {
      if (Vanished(base::ErrnoOf(sub.error()))) continue;
      return base::Fail(sub.error());
    }
    if (auto ok = WantTree(sub->get(), child, depth + 1, max_depth, want); !ok) return ok;
  }
  return {};
}

}  // namespace

LinuxSource::LinuxSource(ScanParams cfg, base::UniqueFd inotify, base::UniqueFd stop)
    : cfg_(std::move(cfg)), inotify_(std::move(inotify)), stop_(std::move(stop)) {}

base::Expected<std::unique_ptr<LinuxSource>> LinuxSource::Prepare(const ScanParams& cfg) {
  base::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return base::Fail(base::ErrnoError("inotify_init1", errno));
  auto stop = base::NewEventFd();
  if (!stop) return base::Fail(stop.error());
  std::unique_ptr<LinuxSource> source(new LinuxSource(cfg, std::move(inotify), std::move(*stop)));
  if (auto watched = source->RefreshWatches(); !watched) return base::Fail(watched.error());
  return source;
}

LinuxSource::~LinuxSource() { (void)Close(); }

base::Expected<void> LinuxSource::Start() {
  std::call_once(start_once_, [this] {
    forward_ = std::jthread([this] {
      Forward();
      // However the events end, the run loop learns of it.
      notify_.Close();
    });
  });
  return {};
}

base::Expected<void> LinuxSource::Close() {
  base::Expected<void> result;
  std::call_once(close_once_, [&] {
    (void)base::SignalEventFd(stop_.get());
    // The reader ends before its descriptor goes, so no number it polls is
    // ever reused under it, and no notification follows Close.
    if (forward_.joinable()) forward_.join();
    notify_.Close();
    if (::close(inotify_.release()) != 0) result = base::Fail(base::ErrnoError("close inotify", errno));
  });
  return result;
}

base::Expected<SourceSnapshot> LinuxSource::Snapshot(const base::Context&) {
  auto scanned = Scan(cfg_);
  if (!scanned) return base::Fail(scanned.error());
  SourceSnapshot out{std::move(*scanned), {}};
  if (auto watched = RefreshWatches(); !watched) out.watch_err = watched.error();
  return out;
}

std::vector<std::string> LinuxSource::Watched() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> dirs;
  for (const auto& [dir, wd] : watched_) dirs.push_back(dir);
  return dirs;
}

base::Expected<void> LinuxSource::RefreshWatches() {
  std::lock_guard lock(mu_);
  std::set<std::string> want;
  for (const std::string& root : cfg_.roots) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Fail(base::ErrnoError("lstat " + root, errno));
      // A missing root shows up as a creation in its parent.
      want.insert(ParentOf(root));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      want.insert(ParentOf(root));
      continue;
    }
    auto dir = OpenDirectory(AT_FDCWD, root, root);
    if (!dir) {
      if (Vanished(base::ErrnoOf(dir.error()))) {
        want.insert(ParentOf(root));
        continue;
      }
      return base::Fail(dir.error());
    }
    if (auto walked = WantTree(dir->get(), root, 0, cfg_.max_depth, want); !walked) return walked;
  }
  for (const std::string& dir : want) {
    if (watched_.contains(dir)) continue;
    int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kEvents | kWatchFlags);
    if (wd < 0) return base::Fail(base::ErrnoError("watch " + dir, errno));
    watched_.emplace(dir, wd);
    ++users_[wd];
  }
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (want.contains(it->first)) {
      ++it;
      continue;
    }
    // Two paths to one directory (a bind mount) share a watch.
    if (--users_[it->second] == 0) {
      users_.erase(it->second);
      (void)::inotify_rm_watch(inotify_.get(), it->second);
    }
    it = watched_.erase(it);
  }
  return {};
}

void LinuxSource::Forget(int wd) {
  std::lock_guard lock(mu_);
  std::erase_if(watched_, [wd](const auto& item) { return item.second == wd; });
  users_.erase(wd);
}

void LinuxSource::Offer(base::Error err) {
  const std::uint64_t taken = loss_.exchange(0);
  if (!notify_.TrySend(Notification{taken, std::move(err)})) loss_.fetch_add(taken + 1);
}

void LinuxSource::Forward() {
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Offer(base::ErrnoError("poll inotify", errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    for (;;) {
      ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        // The instance is unusable: say so, and end the stream.
        Offer(base::ErrnoError("read inotify", errno));
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          Offer(base::Error::New("inotify event queue overflowed"));
          continue;
        }
        if ((event->mask & IN_IGNORED) != 0) Forget(event->wd);
        Offer({});
      }
    }
  }
}

base::Expected<std::unique_ptr<Source>> OpenPlatformSource(const base::Context&, const Settings& settings) {
  auto source = LinuxSource::Prepare(settings.scan);
  if (!source) return base::Fail(source.error());
  if (auto started = (*source)->Start(); !started) return base::Fail(started.error());
  return std::unique_ptr<Source>(std::move(*source));
}

}  // namespace rarada::sensor::filewatch
