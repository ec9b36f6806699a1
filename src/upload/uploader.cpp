#include "upload/uploader.h"

#include <algorithm>
#include <utility>

#include "upload/artifact.h"

namespace rarada::upload {
namespace {

// Cancels a context on every way out of a scope.
class CancelOnExit {
 public:
  explicit CancelOnExit(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  base::CancelFunc cancel_;
};

}  // namespace

Uploader::Uploader(Poster& poster, std::string dir, base::Logger log, std::size_t parallel)
    : poster_(poster), dir_(std::move(dir)), log_(std::move(log)), parallel_(std::max<std::size_t>(parallel, 1)) {}

Uploader::~Uploader() { Wait(); }

void Uploader::Handle(const base::Context& ctx, const std::vector<Upload>& uploads) {
  std::lock_guard lock(mu_);
  for (const Upload& upload : uploads) {
    if (!in_flight_.insert(upload.id).second) continue;
    queue_.push_back(Job{ctx, upload});
    // A worker is started only while fewer than `parallel_` run; each takes
    // jobs until the queue is empty, so the server's list never decides
    // how many threads there are.
    if (workers_ < parallel_) {
      ++workers_;
      tasks_.Go([this] { Work(); });
    }
  }
}

void Uploader::Wait() { tasks_.Wait(); }

void Uploader::Work() {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        --workers_;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Run(job);
    std::lock_guard lock(mu_);
    in_flight_.erase(job.upload.id);
  }
}

void Uploader::Run(const Job& job) {
  const Upload& u = job.upload;
  if (!ValidUploadID(u.id)) {
    log_.Warn("artifact upload refused: not an upload id", {{"upload", u.id}});
    return;
  }
  // A job still queued when the agent stops touches neither disk nor network.
  if (base::Error err = job.ctx.Err()) {
    Report(u, err);
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(job.ctx, kUploadTimeout);
  CancelOnExit cancel_on_exit(std::move(cancel));

  auto file = OpenArtifact(dir_, u.run_id, u.kind);
  if (!file) {
    if (!file.error().missing) {
      // Unreadable for now (permissions, descriptor limits): saying
      // "missing" would make the zarn give up on an artifact that is there.
      Report(u, file.error().err);
      return;
    }
    log_.Info("artifact not on this box; telling the zarn",
              {{"upload", u.id}, {"run", u.run_id}, {"kind", u.kind}, {"err", file.error().err}});
    auto sent = poster_.ArtifactMissing(ctx, u.id);
    Report(u, sent ? base::Error() : sent.error());
    return;
  }
  LimitedFileReader body(file->fd.get(), file->size);
  auto sent = poster_.UploadArtifact(ctx, u.id, body, file->size);
  if (!sent) {
    Report(u, sent.error());
    return;
  }
  log_.Info("artifact uploaded", {{"upload", u.id}, {"run", u.run_id}, {"kind", u.kind}, {"bytes", file->size}});
}

void Uploader::Report(const Upload& u, const base::Error& err) const {
  if (!err || poster_.NotPending(err)) return;
  log_.Warn("artifact upload failed; the zarn will ask again",
            {{"upload", u.id}, {"run", u.run_id}, {"kind", u.kind}, {"err", err}});
}

}  // namespace rarada::upload
