#include "upload/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/format.h"
#include "tests/support/temp_dir.h"

namespace rarada::upload {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

const base::Error& ErrTestNotPending() {
  static const base::Error err = base::Error::New("artifact upload no longer pending");
  return err;
}

std::string UploadID(int n) { return fmt::format("{:032x}", n); }
std::string RunID(int n) { return fmt::format("bc-{:024x}", n); }

// A zarn that records what it is sent and answers as the test says; it can
// hold every call until released, to see what runs at once.
class FakePoster final : public Poster {
 public:
  struct Call {
    std::string id;
    bool missing = false;
    std::string body;
    std::int64_t size = 0;
    std::optional<base::MonoTime> deadline;
  };
  using Answer = std::function<base::Expected<void>(const base::Context&, const Call&)>;

  base::Expected<void> UploadArtifact(const base::Context& ctx, std::string_view id, BodyReader& body,
                                      std::int64_t size) override {
    Call call{std::string(id), false, {}, size, ctx.Deadline()};
    char buf[4096];
    for (;;) {
      auto n = body.Read(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      call.body.append(buf, *n);
    }
    return Enter(ctx, std::move(call));
  }

  base::Expected<void> ArtifactMissing(const base::Context& ctx, std::string_view id) override {
    return Enter(ctx, Call{std::string(id), true, {}, 0, ctx.Deadline()});
  }

  bool NotPending(const base::Error& err) const override { return base::Is(err, ErrTestNotPending()); }

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits (in real time, bounded) until `n` calls are inside the poster.
  bool WaitForRunning(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_ >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  std::size_t Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  base::Expected<void> Enter(const base::Context& ctx, Call call) {
    Answer answer;
    {
      std::unique_lock lock(mu_);
      calls_.push_back(call);
      ++running_;
      max_running_ = std::max(max_running_, running_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      answer = answer_;
    }
    base::Expected<void> out = answer ? answer(ctx, call) : base::Expected<void>{};
    std::lock_guard lock(mu_);
    --running_;
    ++finished_;
    cv_.notify_all();
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  bool held_ = false;
  std::size_t running_ = 0;
  std::size_t max_running_ = 0;
  std::size_t finished_ = 0;
  std::vector<Call> calls_;
};

class UploaderTest : public ::testing::Test {
 protected:
  void PutArtifact(const std::string& run_id, const std::string& file, const std::string& bytes) {
    fs::create_directories(root_ + "/" + run_id);
    std::ofstream(root_ + "/" + run_id + "/" + file, std::ios::binary) << bytes;
  }
  Uploader MakeUploader(std::size_t parallel = kMaxParallel) {
    return Uploader(poster_, root_, base::Logger(log_), parallel);
  }
  std::vector<base::LogRecord> Lines(std::string_view message) { return log_->WithMessage(message); }
  static std::string Attr(const base::LogRecord& r, std::string_view key) {
    for (const auto& a : r.attrs) {
      if (a.key == key) return a.value;
    }
    return "<absent>";
  }

  rarada::testing::TempDir temp_{"uploader"};
  const std::string root_ = temp_.path();
  FakePoster poster_;
  std::shared_ptr<base::CaptureLogHandler> log_ = std::make_shared<base::CaptureLogHandler>();
};

TEST_F(UploaderTest, UploadsTheExactBytesWithTheirLength) {
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  PutArtifact(RunID(1), "video.webm", bytes);
  Uploader uploader(poster_, root_, base::Logger(log_));
  uploader.Handle(base::Background(), {{UploadID(1), RunID(1), "video"}});
  uploader.Wait();

  auto calls = poster_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, UploadID(1));
  EXPECT_FALSE(calls[0].missing);
  EXPECT_EQ(calls[0].size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(calls[0].body, bytes);
  auto lines = Lines("artifact uploaded");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::LogLevel::kInfo);
  EXPECT_EQ(Attr(lines[0], "upload"), UploadID(1));
  EXPECT_EQ(Attr(lines[0], "run"), RunID(1));
  EXPECT_EQ(Attr(lines[0], "kind"), "video");
  EXPECT_EQ(Attr(lines[0], "bytes"), "70000");
}

TEST_F(UploaderTest, ReportsAMissingArtifact) {
  struct Case {
    std::string name;
    Upload upload;
    std::string error;
  };
  fs::create_directories(root_ + "/" + RunID(2));
  PutArtifact("real", "trace.zip", "zip");
  fs::create_directory_symlink(root_ + "/real", root_ + "/" + RunID(3));
  const std::vector<Case> cases = {
      {"absent file", {UploadID(1), RunID(2), "trace"}, "No such file or directory"},
      {"unknown kind", {UploadID(2), RunID(2), "har"}, "kind \"har\": not an artifact kind"},
      {"short run id", {UploadID(3), "bc-123", "trace"}, "run \"bc-123\": not a run id"},
      {"linked run directory", {UploadID(4), RunID(3), "trace"}, RunID(3)},
  };
  Uploader uploader = MakeUploader();
  for (const auto& c : cases) uploader.Handle(base::Background(), {c.upload});
  uploader.Wait();

  auto calls = poster_.Calls();
  ASSERT_EQ(calls.size(), cases.size());
  auto lines = Lines("artifact not on this box; telling the zarn");
  ASSERT_EQ(lines.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = std::find_if(calls.begin(), calls.end(), [&](const auto& x) { return x.id == c.upload.id; });
    ASSERT_NE(call, calls.end());
    EXPECT_TRUE(call->missing);
    auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& r) { return Attr(r, "upload") == c.upload.id; });
    ASSERT_NE(line, lines.end());
    EXPECT_EQ(line->level, base::LogLevel::kInfo);
    EXPECT_EQ(Attr(*line, "run"), c.upload.run_id);
    EXPECT_EQ(Attr(*line, "kind"), c.upload.kind);
    EXPECT_THAT(Attr(*line, "err"), HasSubstr(c.error));
  }
  EXPECT_TRUE(Lines("artifact upload failed; the zarn will ask again").empty());
}

TEST_F(UploaderTest, BadRunIdNeverReachesTheDisk) {
  // This root cannot be opened (its path is too long), and that failure
  // would be a Warn with no report; a refused run id is reported missing.
  std::string unopenable = root_ + "/" + std::string(5000, 'd');
  Uploader uploader(poster_, unopenable, base::Logger(log_));
  uploader.Handle(base::Background(), {{UploadID(1), "../../../etc", "trace"}, {UploadID(2), RunID(1), "trace"}});
  uploader.Wait();

  auto calls = poster_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, UploadID(1));
  EXPECT_TRUE(calls[0].missing);
  auto missing = Lines("artifact not on this box; telling the zarn");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(Attr(missing[0], "err"), "run \"../../../etc\": not a run id");
  // The good run id did reach the disk, failed to open, and was not
  // reported missing.
  auto failed = Lines("artifact upload failed; the zarn will ask again");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(Attr(failed[0], "upload"), UploadID(2));
  EXPECT_THAT(Attr(failed[0], "err"), HasSubstr("File name too long"));
}

TEST_F(UploaderTest, RefusesAMalformedUploadIdWithoutAnyRequest) {
  PutArtifact(RunID(1), "trace.zip", "zip");
  Uploader uploader = MakeUploader();
  std::string short_id = UploadID(1).substr(1);
  uploader.Handle(base::Background(), {{short_id, RunID(1), "trace"}, {"../x", RunID(1), "har"}});
  uploader.Wait();

  EXPECT_TRUE(poster_.Calls().empty());
  auto lines = Lines("artifact upload refused: not an upload id");
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, base::LogLevel::kWarn);
    EXPECT_EQ(line.attrs.size(), 1u);
    ids.push_back(Attr(line, "upload"));
  }
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(short_id, "../x"));
}

TEST_F(UploaderTest, ZarnAnswers) {
  PutArtifact(RunID(1), "trace.zip", "zip");
  struct Case {
    std::string name;
    Upload upload;
    base::Error answer;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"upload no longer pending", {UploadID(1), RunID(1), "trace"}, base::Wrap("post", ErrTestNotPending()), false},
      {"missing report no longer pending", {UploadID(2), RunID(1), "video"}, ErrTestNotPending(), false},
      {"upload refused", {UploadID(3), RunID(1), "trace"}, base::Error::New("fleet: status 503"), true},
      {"missing report refused", {UploadID(4), RunID(1), "video"}, base::Error::New("fleet: status 503"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<base::CaptureLogHandler>();
    poster_.SetAnswer([err = c.answer](const base::Context&, const FakePoster::Call&) -> base::Expected<void> {
      return base::Fail(err);
    });
    std::size_t before = poster_.Calls().size();
    Uploader uploader = MakeUploader();
    uploader.Handle(base::Background(), {c.upload});
    uploader.Wait();

    EXPECT_EQ(poster_.Calls().size(), before + 1) << "tried once, never again by itself";
    auto lines = Lines("artifact upload failed; the zarn will ask again");
    EXPECT_TRUE(Lines("artifact uploaded").empty());
    if (!c.warned) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, base::LogLevel::kWarn);
    EXPECT_EQ(Attr(lines[0], "upload"), c.upload.id);
    EXPECT_EQ(Attr(lines[0], "run"), c.upload.run_id);
    EXPECT_EQ(Attr(lines[0], "kind"), c.upload.kind);
    EXPECT_EQ(Attr(lines[0], "err"), "fleet: status 503");
  }
}

TEST_F(UploaderTest, AnIdInFlightIsNotStartedTwice) {
  PutArtifact(RunID(1), "trace.zip", "zip");
  Uploader uploader = MakeUploader();
  poster_.Hold();
  const Upload u{UploadID(1), RunID(1), "trace"};
  uploader.Handle(base::Background(), {u, u});
  ASSERT_TRUE(poster_.WaitForRunning(1));
  uploader.Handle(base::Background(), {u});
  poster_.Release();
  uploader.Wait();
  EXPECT_EQ(poster_.Calls().size(), 1u);

  // Once it has ended, the same id is a new request.
  uploader.Handle(base::Background(), {u});
  uploader.Wait();
  EXPECT_EQ(poster_.Calls().size(), 2u);
}

TEST_F(UploaderTest, WaitReturnsOnlyAfterEveryUploadEnded) {
  for (int i = 0; i < 6; ++i) PutArtifact(RunID(i), "screenshot.png", "png");
  Uploader uploader = MakeUploader(2);
  poster_.Hold();
  std::vector<Upload> list;
  for (int i = 0; i < 6; ++i) list.push_back({UploadID(i), RunID(i), "screenshot"});
  uploader.Handle(base::Background(), list);
  ASSERT_TRUE(poster_.WaitForRunning(2));

  std::atomic<bool> returned{false};
  std::size_t finished_at_return = 0;
  std::jthread waiter([&] {
    uploader.Wait();
    finished_at_return = poster_.Finished();
    returned = true;
  });
  EXPECT_FALSE(returned.load());
  poster_.Release();
  waiter.join();
  EXPECT_EQ(finished_at_return, 6u);
}

TEST_F(UploaderTest, RunsAtMostThePoolSizeAtOnce) {
  constexpr int kUploads = 12;
  for (int i = 0; i < kUploads; ++i) PutArtifact(RunID(i), "trace.zip", "zip");
  std::vector<Upload> list;
  for (int i = 0; i < kUploads; ++i) list.push_back({UploadID(i), RunID(i), i % 3 == 0 ? "video" : "trace"});
  Uploader uploader = MakeUploader();
  poster_.Hold();
  uploader.Handle(base::Background(), list);
  ASSERT_TRUE(poster_.WaitForRunning(kMaxParallel));
  EXPECT_EQ(poster_.Calls().size(), kMaxParallel);
  poster_.Release();
  uploader.Wait();

  EXPECT_EQ(poster_.Calls().size(), static_cast<std::size_t>(kUploads));
  EXPECT_EQ(poster_.MaxRunning(), kMaxParallel);
}

TEST_F(UploaderTest, EachUploadHas120Seconds) {
  PutArtifact(RunID(1), "trace.zip", "zip");
  base::FakeClock clock;
  auto [agent_ctx, cancel] = base::WithDeadline(base::Background(), clock.MonoNow() + 24h, clock);
  poster_.SetAnswer([](const base::Context& ctx, const FakePoster::Call&) -> base::Expected<void> {
    ctx.Wait();
    return base::Fail(ctx.Err());
  });
  Uploader uploader = MakeUploader();
  uploader.Handle(agent_ctx, {{UploadID(1), RunID(1), "trace"}});
  ASSERT_TRUE(poster_.WaitForRunning(1));
  auto calls = poster_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].deadline.has_value());
  EXPECT_EQ(*calls[0].deadline, clock.MonoNow() + 120s);

  clock.Advance(120s);
  uploader.Wait();
  auto lines = Lines("artifact upload failed; the zarn will ask again");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Attr(lines[0], "err"), "context deadline exceeded");
  cancel();
}

TEST_F(UploaderTest, QueuedUploadsOfAStoppedAgentTouchNothing) {
  PutArtifact(RunID(1), "trace.zip", "zip");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  Uploader uploader = MakeUploader();
  uploader.Handle(ctx, {{UploadID(1), RunID(1), "trace"}, {UploadID(2), RunID(9), "trace"}});
  uploader.Wait();
  EXPECT_TRUE(poster_.Calls().empty());
  auto lines = Lines("artifact upload failed; the zarn will ask again");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Attr(lines[0], "err"), "context canceled");
}

}  // namespace
}  // namespace rarada::upload
