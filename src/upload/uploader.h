// The fleet box's artifact uploader: for each artifact the zarn asks for,
// uploads the kept file of a failed browser run or tells the zarn it is
// missing. Never retries by itself: the zarn lists an upload again while it
// still wants it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/task_group.h"
#include "upload/poster.h"

namespace rarada::upload {

// Bound of one upload or missing report, from the moment it starts.
inline constexpr base::Duration kUploadTimeout = std::chrono::seconds(120);
// Uploads that run at once; the rest wait their turn.
inline constexpr std::size_t kMaxParallel = 4;

class Uploader {
 public:
  // `poster` must outlive the uploader. `dir` is the artifact directory
  // (kArtifactsDir on a fleet box). `parallel` is at least 1.
  Uploader(Poster& poster, std::string dir, base::Logger log, std::size_t parallel = kMaxParallel);
  // Waits for the uploads still queued or running.
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Queues each upload whose id is not already queued or running, and
  // returns at once; every upload ends in one log line of its own. The
  // uploads end early when `ctx` ends. The poller's uploads callback.
  void Handle(const base::Context& ctx, const std::vector<Upload>& uploads);

  // Waits until every upload handed over so far has ended.
  void Wait();

 private:
  struct Job {
    base::Context ctx;
    Upload upload;
  };
  void Work();
  void Run(const Job& job);
  void Report(const Upload& upload, const base::Error& err) const;

  Poster& poster_;
  const std::string dir_;
  const base::Logger log_;
  const std::size_t parallel_;

  std::mutex mu_;
  std::set<std::string> in_flight_;  // queued or running upload ids
  std::deque<Job> queue_;
  std::size_t workers_ = 0;

  // Last, so its threads are joined before anything they use goes away.
  base::TaskGroup tasks_;
};

}  // namespace rarada::upload
