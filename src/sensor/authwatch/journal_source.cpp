#include "sensor/authwatch/journal_source.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sensor/authwatch/settings.h"

namespace rarada::sensor::authwatch {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kWaitMicros = 500000;
constexpr base::Duration kRotationNoticeGap = 5s;
constexpr std::string_view kSuppressedId = "a596d6fe7bfa4994828e72309e95d61e";
constexpr std::string_view kMissedId = "e9bf28e6e834481bb6f48f548ad13606";
constexpr std::array<const char*, 12> kFieldNames = {
    "_EXE",           "_SYSTEMD_UNIT",      "_TRANSPORT",        "SYSLOG_IDENTIFIER",
    "AUTHWATCH_SCHEMA", "AUTHWATCH_EVENT",  "AUTHWATCH_PROVIDER", "AUTHWATCH_OUTCOME",
    "AUTHWATCH_ACCOUNT", "AUTHWATCH_REMOTE", "MESSAGE_ID",        "N_DROPPED"};

base::Error JournalError(std::string_view operation, int code) {
  return base::Error::New(fmt::format("journal {} failed ({})", operation, code));
}

// The codes libsystemd gives for a cursor it no longer knows.
bool CursorUnavailable(int code) { return code == -ESTALE || code == -EADDRNOTAVAIL || code == -EINVAL || code == -ENOENT; }

observe::Time LocalTime(std::uint64_t realtime_usec) {
  const auto seconds = static_cast<std::int64_t>(realtime_usec / 1000000);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  const std::int32_t offset = ::localtime_r(&t, &local) != nullptr ? static_cast<std::int32_t>(local.tm_gmtoff) : 0;
  return observe::Time{.unix_seconds = seconds,
                       .nanos = static_cast<std::int32_t>(realtime_usec % 1000000) * 1000,
                       .offset_seconds = offset};
}

struct ReadEntry {
  Entry entry;
  bool loss_record = false;
};

// Everything that touches the journal; lives and dies on the reader thread.
class Reader {
 public:
  Reader(const Settings& settings, const JournalOptions& options, base::Chan<Notification> out)
      : options_(options), clock_(options.clock ? *options.clock : base::SystemClock()), out_(std::move(out)) {
    for (const auto& [provider, adapter] : settings.adapters) {  // the map keeps providers sorted
      executables_.push_back(adapter.executable);
      if (adapter.contract == "debian13") prose_executables_.insert(adapter.executable);
    }
  }
  ~Reader() { CloseHandles(); }

  // Opens and positions the journal; true when the stored cursor was lost.
  base::Expected<bool> Start(const std::string& cursor) {
    auto api = JournalApi::Load(options_.library, !options_.directory.empty());
    if (!api) return base::Fail(api.error());
    api_ = std::move(*api);
    const int opened = options_.directory.empty() ? api_->open(&journal_, kLocalOnly)
                                                  : api_->open_directory(&journal_, options_.directory.c_str(), 0);
    if (opened < 0) {
      journal_ = nullptr;
      return base::Fail(JournalError("open", opened));
    }
    bool lost = false;
    if (!cursor.empty()) {
      auto found = PositionAfterCursor(cursor);
      if (!found) return base::Fail(found.error());
      lost = !*found;
    }
    if (cursor.empty() || lost) {
      if (auto tail = PositionAtTail(); !tail) return base::Fail(tail.error());
    }
    if (auto matched = InstallMatches(); !matched) return base::Fail(matched.error());
    return lost;
  }

  const std::string& start() const { return start_; }

  // `ctx` ends with the caller's context or with Close.
  void Run(const base::Context& ctx, bool lost) {
    if (lost && !Send(ctx, Notice(kCursorInvalidated, start_), 0)) return;
    bool first_wait = true;
    bool more = false;  // the last drain stopped at its limit
    std::optional<base::WallTime> last_rotation;
    while (!ctx.Done()) {
      // After a drain that stopped at its limit the journal holds more
      // entries than it told: look at once, and read on even when the
      // files report no new change.
      const int changed = api_->wait(journal_, more ? 0 : kWaitMicros);
      const bool first = std::exchange(first_wait, false);
      if (changed < 0) return End(ctx, JournalError("wait", changed));
      if (changed == kNop && !more) continue;
      if (changed == kInvalidate) {
        // The first wait on a handle always reports an invalidation (it is
        // when libsystemd starts watching the files); that is no rotation.
        const base::WallTime now = clock_.Now();
        if (!first && (!last_rotation || now - *last_rotation >= kRotationNoticeGap)) {
          last_rotation = now;
          if (!Send(ctx, Notice(kRotated, ""), 0)) return;
        }
        auto repositioned = Reposition(ctx);
        if (!repositioned) return End(ctx, repositioned.error());
        if (!*repositioned) return;
      }
      auto drained = Drain(ctx);
      if (!drained) return End(ctx, drained.error());
      if (*drained == Drained::kStopped) return;
      more = *drained == Drained::kLimited;
    }
  }

  void CloseHandles() {
    if (journal_ != nullptr) api_->close(journal_);
    journal_ = nullptr;
    api_.reset();
  }

 private:
  static Notification Notice(const char* reason, std::string cursor) {
    Notification n;
    n.reason = reason;
    n.cursor = std::move(cursor);
    return n;
  }

  // Waits for room: the journal is the buffer, so a slow loop holds the
  // reader back rather than losing what the journal still has. False
  // when `ctx` ended (or the queue closed) first: the reader then ends.
  // `lost` is what journald itself reports as lost.
  bool Send(const base::Context& ctx, Notification n, std::uint64_t lost) {
    n.dropped = lost;
    return out_.Send(ctx, std::move(n)).has_value();
  }

  bool EndBatch(const base::Context& ctx) {
    Notification n;
    n.batch_end = true;
    return Send(ctx, std::move(n), 0);
  }

  // Hands on the failure that ends the reader.
  void End(const base::Context& ctx, base::Error err) {
    Notification n;
    n.err = std::move(err);
    Send(ctx, std::move(n), 0);
  }

  // False when the reader was stopped while handing on a notice.
  base::Expected<bool> Reposition(const base::Context& ctx) {
    api_->flush_matches(journal_);
    auto found = PositionAfterCursor(start_);
    if (!found) return base::Fail(found.error());
    if (!*found) {
      if (auto tail = PositionAtTail(); !tail) return base::Fail(tail.error());
      if (!Send(ctx, Notice(kCursorInvalidated, start_), 0)) return false;
    }
    if (auto matched = InstallMatches(); !matched) return base::Fail(matched.error());
    return true;
  }

  enum class Drained { kAll, kLimited, kStopped };

  base::Expected<Drained> Drain(const base::Context& ctx) {
    for (int n = 0; n < JournalSource::kDrainLimit; ++n) {
      const int advanced = api_->next(journal_);
      if (advanced < 0) return base::Fail(JournalError("next", advanced));
      if (advanced == 0) {
        if (n > 0 && !EndBatch(ctx)) return Drained::kStopped;
        return Drained::kAll;
      }
      auto read = CurrentEntry();
      if (!read) return base::Fail(read.error());
      bool sent = false;
      if (read->loss_record) {
        std::uint64_t lost = 0;
        if (auto it = read->entry.fields.find("N_DROPPED"); it != read->entry.fields.end()) {
          lost = ParseDropped(it->second);
        }
        sent = Send(ctx, Notice(kRateLimited, read->entry.cursor), lost == 0 ? 1 : lost);
      } else {
        Notification note;
        note.entry = std::make_shared<const Entry>(std::move(read->entry));
        sent = Send(ctx, std::move(note), 0);
      }
      if (!sent) return Drained::kStopped;
    }
    // Nothing is lost: the rest is read at the next turn.
    if (!EndBatch(ctx) || !Send(ctx, Notice(kDrainLimited, ""), 0)) return Drained::kStopped;
    return Drained::kLimited;
  }

  // True when the journal now stands on the entry at `cursor`.
  base::Expected<bool> PositionAfterCursor(const std::string& cursor) {
    auto failed = [](const char* operation, int r) -> base::Expected<bool> {
      if (CursorUnavailable(r)) return false;
      return base::Fail(JournalError(operation, r));
    };
    int r = api_->seek_cursor(journal_, cursor.c_str());
    if (r < 0) return failed("seek cursor", r);
    r = api_->next(journal_);
    if (r < 0) return failed("advance cursor", r);
    if (r == 0) return false;
    r = api_->test_cursor(journal_, cursor.c_str());
    if (r < 0) return failed("test cursor", r);
    if (r == 0) return false;
    start_ = cursor;
    return true;
  }

  // Stands on the last entry of the whole journal (no matches are
  // installed), so that reading gives only what is written later.
  base::Expected<void> PositionAtTail() {
    int r = api_->seek_tail(journal_);
    if (r < 0) return base::Fail(JournalError("seek tail", r));
    r = api_->previous(journal_);
    if (r < 0) return base::Fail(JournalError("read tail", r));
    if (r == 0) return base::Fail("system journal contains no matching authentication baseline");
    auto cursor = CurrentCursor();
    if (!cursor) return base::Fail(cursor.error());
    start_ = std::move(*cursor);
    r = api_->seek_cursor(journal_, start_.c_str());
    if (r < 0) return base::Fail(JournalError("restore tail", r));
    r = api_->next(journal_);
    if (r <= 0) return base::Fail(JournalError("restore tail entry", r));
    return {};
  }

  // Each executable, then each of journald's two loss records, as its own
  // alternative.
  base::Expected<void> InstallMatches() {
    bool first = true;
    auto term = [&](std::string match) -> base::Expected<void> {
      if (!first) {
        if (int r = api_->add_disjunction(journal_); r < 0) return base::Fail(JournalError("add disjunction", r));
      }
      first = false;
      if (int r = api_->add_match(journal_, match.data(), match.size()); r < 0) {
        return base::Fail(JournalError("add match", r));
      }
      return {};
    };
    for (const std::string& exe : executables_) {
      if (auto added = term("_EXE=" + exe); !added) return added;
    }
    for (std::string_view id : {kSuppressedId, kMissedId}) {
      if (auto added = term("MESSAGE_ID=" + std::string(id)); !added) return added;
    }
    return {};
  }

  base::Expected<ReadEntry> CurrentEntry() {
    auto cursor = CurrentCursor();
    if (!cursor) return base::Fail(cursor.error());
    std::uint64_t usec = 0;
    if (int r = api_->get_realtime_usec(journal_, &usec); r < 0) {
      return base::Fail(JournalError("get realtime timestamp", r));
    }
    ReadEntry read;
    read.entry.cursor = std::move(*cursor);
    read.entry.timestamp = LocalTime(usec);
    auto take = [&](const char* name) -> base::Expected<void> {
      auto value = CurrentField(name);
      if (!value) return base::Fail(value.error());
      if (*value) read.entry.fields.emplace(name, std::move(**value));
      return {};
    };
    for (const char* name : kFieldNames) {
      if (auto taken = take(name); !taken) return base::Fail(taken.error());
    }
    auto exe = read.entry.fields.find("_EXE");
    if (prose_executables_.contains(exe == read.entry.fields.end() ? std::string() : exe->second)) {
      if (auto taken = take("MESSAGE"); !taken) return base::Fail(taken.error());
    }
    // A change of the journal's files resumes after this entry, whether or
    // not its notification finds room.
    start_ = read.entry.cursor;
    auto id = read.entry.fields.find("MESSAGE_ID");
    read.loss_record = id != read.entry.fields.end() && (id->second == kSuppressedId || id->second == kMissedId);
    return read;
  }

  base::Expected<std::string> CurrentCursor() {
    char* raw = nullptr;
    if (int r = api_->get_cursor(journal_, &raw); r < 0) return base::Fail(JournalError("get cursor", r));
    if (raw == nullptr) return base::Fail("journal returned nil cursor");
    struct Freer {
      JournalApi& api;
      char* raw;
      ~Freer() { api.free(raw); }
    } freer{*api_, raw};
    const std::size_t length = api_->strnlen(raw, JournalSource::kMaxCursorBytes + 1);
    if (length == 0 || length > JournalSource::kMaxCursorBytes) return base::Fail("journal cursor exceeds limit");
    return std::string(raw, length);
  }

  // The value, or nothing when the entry lacks the field (or holds it
  // beyond the field limit).
  base::Expected<std::optional<std::string>> CurrentField(const char* name) {
    const void* data = nullptr;
    std::size_t length = 0;
    const int r = api_->get_data(journal_, name, &data, &length);
    if (r == -ENOENT) return std::nullopt;
    if (r < 0) return base::Fail(JournalError(fmt::format("get field {}", name), r));
    if (data == nullptr) return base::Fail("journal returned nil field data");
    if (length > JournalSource::kMaxFieldBytes) return std::nullopt;
    const std::string_view text(static_cast<const char*>(data), length);
    const std::string_view key(name);
    if (text.size() <= key.size() || !text.starts_with(key) || text[key.size()] != '=') {
      return base::Fail("journal returned mismatched field");
    }
    return std::string(text.substr(key.size() + 1));
  }

  const JournalOptions& options_;
  base::Clock& clock_;
  base::Chan<Notification> out_;
  std::vector<std::string> executables_;  // in the order of their providers
  std::set<std::string> prose_executables_;
  std::unique_ptr<JournalApi> api_;
  sd_journal* journal_ = nullptr;
  std::string start_;  // the cursor of the entry last read
};

}  // namespace

std::uint64_t ParseDropped(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    n = n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : n * 10 + digit;
  }
  return n;
}

base::Expected<std::unique_ptr<JournalSource>> JournalSource::Open(const base::Context& ctx, const Settings& settings,
                                                                   const std::string& cursor,
                                                                   JournalOptions options) {
  std::unique_ptr<JournalSource> source(new JournalSource(options.queue_size));
  std::promise<base::Error> started;
  std::future<base::Error> start_result = started.get_future();
  // Close ends the reader's context, which also ends a send that waits.
  auto [reader_ctx, stop] = base::WithCancel(ctx);
  source->stop_ = stop;
  source->reader_ = std::jthread([src = source.get(), ctx = reader_ctx, settings, cursor, options = std::move(options),
                                 started = std::move(started)]() mutable {
    {
      Reader reader(settings, options, src->notifications_);
      auto lost = reader.Start(cursor);
      if (!lost) {
        started.set_value(lost.error());
      } else {
        src->baseline_ = reader.start();
        started.set_value(base::Error());
        reader.Run(ctx, *lost);
      }
    }  // the journal is closed and the library unloaded before the queue closes
    src->notifications_.Close();
  });
  if (base::Error err = start_result.get()) {
    source->reader_.join();
    return base::Fail(std::move(err));
  }
  return source;
}

JournalSource::~JournalSource() { (void)Close(); }

base::Expected<void> JournalSource::Close() {
  std::call_once(close_once_, [this] {
    if (stop_) stop_();
    if (reader_.joinable()) reader_.join();
  });
  return {};
}

base::Expected<std::unique_ptr<Source>> OpenPlatformSource(const base::Context& ctx, const Settings& settings,
                                                           const std::string& cursor) {
  auto source = JournalSource::Open(ctx, settings, cursor);
  if (!source) return base::Fail(source.error());
  return std::unique_ptr<Source>(std::move(*source));
}

}  // namespace rarada::sensor::authwatch
