#include "addon/logwatch/opener.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "base/chan.h"
#include "base/context.h"
#include "base/select.h"
#include "base/task_group.h"

namespace rarada::addon::logwatch {

struct Opener::Pending {
  std::mutex mu;
  std::set<std::string> checks;
};

namespace {

struct OpenResult {
  base::UniqueFd fd;
  base::Error err;
};

// What the opener task and the waiting run share. Once the run has given
// up, the task closes what it opened itself.
struct Handoff {
  std::mutex mu;
  bool abandoned = false;
  base::Chan<OpenResult> result{1};
};

OpenResult OpenRegular(const OpenFunc& open, const std::string& path) {
  base::UniqueFd fd(open(path.c_str()));
  if (!fd) return {.fd = {}, .err = base::ErrnoError("open " + path, errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {.fd = {}, .err = base::ErrnoError("fstat " + path, errno)};
  if (!S_ISREG(st.st_mode)) return {.fd = {}, .err = base::Error::New("not a regular file")};
  return {.fd = std::move(fd), .err = {}};
}

}  // namespace

int OpenReadOnly(const char* path) { return ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }

Opener::Opener(OpenFunc open)
    : open_(std::move(open)), pending_(std::make_shared<Pending>()), tasks_(std::make_unique<base::TaskGroup>()) {}

Opener::~Opener() {
  bool stuck = false;
  {
    std::lock_guard lock(pending_->mu);
    stuck = !pending_->checks.empty();
  }
  // The tasks hold shares of the pending set, the hand-offs and the open
  // function, nothing of this object, so they may outlive it.
  if (stuck) base::TaskGroup::KeepUntilExit(std::move(tasks_));
}

base::Expected<base::UniqueFd> Opener::Open(const base::Context& ctx, const std::string& check_id,
                                            const std::string& path) const {
  if (ctx.Done()) return base::Fail(ctx.Err());
  {
    std::lock_guard lock(pending_->mu);
    if (!pending_->checks.insert(check_id).second) {
      return base::Fail("an earlier open of this check has not returned");
    }
  }
  auto handoff = std::make_shared<Handoff>();
  try {
    // The run does not wait for the task past its context: an open on a
    // stuck mount cannot be interrupted. The task holds a share of the
    // handoff and of the pending set, nothing of the run.
    tasks_->Go([handoff, pending = pending_, open = open_, check_id, path] {
      OpenResult result = OpenRegular(open, path);
      {
        // Before the hand-over, so the check's next run never sees this
        // open as pending.
        std::lock_guard lock(pending->mu);
        pending->checks.erase(check_id);
      }
      std::lock_guard lock(handoff->mu);
      if (!handoff->abandoned) (void)handoff->result.TrySend(std::move(result));
    });
  } catch (const std::system_error& e) {
    std::lock_guard lock(pending_->mu);
    pending_->checks.erase(check_id);
    return base::Fail(base::Error::New(std::string("start opener: ") + e.what()));
  }

  std::optional<OpenResult> got;
  if (base::Select(base::RecvCase(handoff->result, got), base::DoneCase(ctx)) == 1) {
    std::lock_guard lock(handoff->mu);
    handoff->abandoned = true;
    // The task may have sent just before the context won: take it back so
    // its descriptor is closed here.
    (void)handoff->result.TryRecv();
    return base::Fail(ctx.Err());
  }
  if (got->err) return base::Fail(got->err);
  return std::move(got->fd);
}

}  // namespace rarada::addon::logwatch
