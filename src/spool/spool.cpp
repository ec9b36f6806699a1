#include "spool/spool.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

#include <unistd.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "spool/files.h"

namespace rarada::spool {
namespace {

constexpr std::string_view kSuffix = ".event.json";
constexpr std::string_view kPartial = ".partial";
constexpr std::size_t kDigits = 20;
// The largest number a name is given. A name at the very largest (planted,
// as no spool gets there) is never the base of the next one, which would
// wrap around to 0 and sort before every older file.
constexpr std::uint64_t kLastSeq = std::numeric_limits<std::uint64_t>::max() - 1;
// Names taken by entries the spool did not write are passed over; this
// many in a row means something else is filling the directory.
constexpr int kMaxNameAttempts = 1000;

std::string NameOf(std::uint64_t seq) { return fmt::format("{:020}{}", seq, kSuffix); }

bool DigitsOnly(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of a name the spool could have written: exactly 20 digits
// within 64 bits, then the suffix.
std::optional<std::uint64_t> SequenceOf(std::string_view name) {
  if (name.size() != kDigits + kSuffix.size() || !base::HasSuffix(name, kSuffix)) return std::nullopt;
  std::uint64_t seq = 0;
  const char* first = name.data();
  const char* last = first + kDigits;
  if (!DigitsOnly(std::string_view(first, kDigits))) return std::nullopt;
  auto [end, ec] = std::from_chars(first, last, seq);
  if (ec != std::errc() || end != last) return std::nullopt;
  return seq;
}

// The temporary name of an event file being written: 20 digits, the
// suffix, ".partial". Nothing else in the directory is the spool's own.
bool IsOwnTemporary(std::string_view name) {
  return name.size() == kDigits + kSuffix.size() + kPartial.size() && base::HasSuffix(name, kPartial) &&
         DigitsOnly(name.substr(0, kDigits)) && name.substr(kDigits, kSuffix.size()) == kSuffix;
}

}  // namespace

const base::Error& ErrEvicted() {
  static const base::Error err =
      base::Error::New("spool: event evicted at write, cap smaller than the event");
  return err;
}

Spool::Spool(std::string dir, base::UniqueFd dir_fd, std::int64_t max_bytes, base::Logger log)
    : dir_(std::move(dir)), dir_fd_(std::move(dir_fd)), max_bytes_(max_bytes), log_(std::move(log)) {}

base::Expected<std::unique_ptr<Spool>> Spool::Open(std::string dir, std::int64_t max_bytes,
                                                   base::Logger log) {
  if (dir.empty()) return base::Fail("spool dir: required");
  // Whoever else could write here could plant events that go out under the
  // agent's credential.
  auto dir_fd = base::MakeOwnDir(dir, 0700, {"agent", ::geteuid()}, "create spool dir", "spool dir");
  if (!dir_fd) return base::Fail(dir_fd.error());
  // Two agents on one spool would each send every event: the second one
  // does not start.
  if (auto locked = LockDir(dir_fd->get(), dir); !locked) {
    if (base::ErrnoOf(locked.error()) == EWOULDBLOCK) {
      return base::Fail(fmt::format("lock spool dir: {} is in use by another agent", dir));
    }
    return base::Fail(base::Wrap("lock spool dir", locked.error()));
  }
  std::unique_ptr<Spool> spool(new Spool(std::move(dir), std::move(*dir_fd), max_bytes, std::move(log)));
  spool->RemoveLeftovers();
  auto names = ListNames(spool->dir_, std::string(kSuffix));
  if (!names) return base::Fail(base::Wrap("read spool dir", names.error()));
  for (std::string& name : *names) {
    auto info = Lstat(spool->Path(name));
    if (!info) {
      if (base::ErrnoOf(info.error()) == ENOENT) continue;
      return base::Fail(base::Wrap("stat spooled event", info.error()));
    }
    // Entries whose type the listing did not give.
    if (info->is_dir) continue;
    if (auto seq = SequenceOf(name); seq && *seq <= kLastSeq && *seq > spool->seq_) spool->seq_ = *seq;
    spool->total_ += info->size;
    spool->index_.emplace(std::move(name), info->size);
  }
  return spool;
}

// With the lock held, a temporary file of the spool's own pattern can only
// be what a crash interrupted: its event was never spooled.
void Spool::RemoveLeftovers() {
  auto names = ListNames(dir_, std::string(kPartial));
  if (!names) return;  // the listing that follows reports it
  for (const std::string& name : *names) {
    if (!IsOwnTemporary(name)) continue;
    auto info = Lstat(Path(name));
    if (!info || info->is_dir) continue;
    if (auto ok = RemoveFile(Path(name)); !ok && base::ErrnoOf(ok.error()) != ENOENT) {
      log_.Warn("spool leftover not removed", {{"file", name}, {"err", ok.error()}});
    }
  }
}

std::string Spool::Path(const std::string& name) const {
  if (base::HasSuffix(dir_, "/")) return dir_ + name;
  return dir_ + "/" + name;
}

base::Expected<void> Spool::Add(const report::Event& event) {
  auto json = report::ToJson(event);
  if (!json) return base::Fail(base::Wrap("encode spooled event", json.error()));
  const auto size = static_cast<std::int64_t>(json->size());

  std::lock_guard lock(mu_);
  const std::int64_t cap = max_bytes_ > 0 ? std::min(max_bytes_, kMaxEventFileBytes) : kMaxEventFileBytes;
  if (size > cap) {
    // It could never be kept, so nothing older goes for it.
    ++dropped_;
    return base::Fail(base::Errorf("{} byte event, {} byte cap: {}", size, cap, ErrEvicted()));
  }
  // A name held by anything the spool did not just write (a file made by
  // someone else, a directory, a leftover temporary file) is passed over
  // for the next number: nothing in the directory is ever replaced.
  std::string name = NextNameLocked();
  std::string temp;
  int attempts = 0;
  for (;;) {
    temp = Path(name + std::string(kPartial));
    auto ok = WriteNewFile600(temp, *json);
    if (ok) break;
    if (base::ErrnoOf(ok.error()) != EEXIST) {
      // A failed write may leave a part of the file behind.
      (void)RemoveFile(temp);
      return base::Fail(base::Wrap("write spooled event", ok.error()));
    }
    if (++attempts >= kMaxNameAttempts) return base::Fail(base::Wrap("write spooled event", ok.error()));
    name = NextNameLocked();
  }
  for (;;) {
    auto ok = RenameNoReplace(temp, Path(name));
    if (ok) break;
    if (base::ErrnoOf(ok.error()) != EEXIST || ++attempts >= kMaxNameAttempts) {
      (void)RemoveFile(temp);
      return base::Fail(base::Wrap("commit spooled event", ok.error()));
    }
    name = NextNameLocked();
  }
  // The event is in place; only its survival of a power cut is in doubt
  // when the directory cannot be synced.
  if (auto synced = SyncDir(dir_fd_.get(), dir_); !synced) {
    log_.Warn("spool dir not synced", {{"dir", dir_}, {"err", synced.error()}});
  }
  index_.insert_or_assign(name, size);
  total_ += size;
  EvictLocked(name);
  return {};
}

std::string Spool::NextNameLocked() {
  for (;;) {
    while (seq_ < kLastSeq) {
      std::string name = NameOf(++seq_);
      if (!index_.contains(name)) return name;
    }
    // The greatest number is taken (a file from elsewhere may carry it):
    // the new name goes right after the greatest name that has a free
    // number after it, so events spooled from here on still sort in their
    // order, and no event waits for a name.
    seq_ = 0;
    for (auto it = index_.rbegin(); it != index_.rend(); ++it) {
      std::optional<std::uint64_t> seq = SequenceOf(it->first);
      if (seq && *seq < kLastSeq && !index_.contains(NameOf(*seq + 1))) {
        seq_ = *seq;
        break;
      }
    }
  }
}

void Spool::EvictLocked(const std::string& new_name) {
  if (max_bytes_ <= 0) return;
  auto it = index_.begin();
  while (total_ > max_bytes_ && it != index_.end()) {
    // The new event fits the cap on its own, so it never has to go.
    if (it->first == new_name) {
      ++it;
      continue;
    }
    if (auto ok = RemoveFile(Path(it->first)); !ok && base::ErrnoOf(ok.error()) != ENOENT) {
      // Tried again at the next Add.
      return;
    }
    ++dropped_;
    it = ForgetLocked(it);
  }
}

Spool::Index::iterator Spool::ForgetLocked(Index::iterator it) {
  total_ -= it->second;
  unreadable_.erase(it->first);
  return index_.erase(it);
}

base::Expected<std::vector<Entry>> Spool::Peek(int n) {
  std::vector<Entry> out;
  if (n <= 0) return out;
  std::lock_guard lock(mu_);
  int looked = 0;
  std::vector<std::string> passed_over;  // unreadable at an earlier Peek
  for (auto it = index_.begin(); it != index_.end() && looked < n;) {
    if (unreadable_.contains(it->first)) {
      passed_over.push_back(it->first);
      ++it;
      continue;
    }
    ++looked;
    it = LookLocked(it, out);
  }
  // Files that could not be read are tried again only once every other
  // file has been looked at, so they never hold the others back.
  const std::size_t first_pass = out.size();
  for (const std::string& name : passed_over) {
    if (looked >= n) break;
    auto it = index_.find(name);
    if (it == index_.end()) continue;
    ++looked;
    LookLocked(it, out);
  }
  if (out.size() > first_pass) {
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  }
  return out;
}

// Reads one file into `out`, or deals with it; gives the iterator after it.
Spool::Index::iterator Spool::LookLocked(Index::iterator it, std::vector<Entry>& out) {
  const std::string path = Path(it->first);
  auto data = base::ReadRegularFile(path, static_cast<std::size_t>(kMaxEventFileBytes), base::FinalLink::kRefuse);
  const base::ReadFailure* failure = data ? nullptr : base::ReadFailureOf(data.error());
  if (failure != nullptr && failure->kind == base::ReadFailure::kTooLarge) {
    // Larger than any event the spool writes: not one of its events.
    return DiscardLocked(it, base::Wrap("read spooled event", data.error()));
  }
  if (!data) {
    if (base::ErrnoOf(data.error()) == ENOENT) return ForgetLocked(it);
    if (unreadable_.insert(it->first).second) {
      log_.Error("spooled event unreadable, skipped",
                 {{"file", it->first}, {"err", base::Wrap("read spooled event", data.error())}});
    }
    return std::next(it);
  }
  unreadable_.erase(it->first);
  auto event = report::Decode(*data);
  if (!event) return DiscardLocked(it, event.error());
  out.push_back(Entry{std::move(*event), it->first});
  return std::next(it);
}

// Undecodable files would never be sent: they go, counted as dropped and
// logged, unless they cannot be removed (then they are passed over like an
// unreadable file and met again).
Spool::Index::iterator Spool::DiscardLocked(Index::iterator it, const base::Error& why) {
  auto ok = RemoveFile(Path(it->first));
  if (ok || base::ErrnoOf(ok.error()) == ENOENT) {
    log_.Warn("spooled event undecodable; removed", {{"file", it->first}, {"err", why}});
    ++dropped_;
    return ForgetLocked(it);
  }
  if (unreadable_.insert(it->first).second) {
    log_.Error("spooled event unreadable, skipped",
               {{"file", it->first}, {"err", base::Errorf("{}; {}", why, ok.error())}});
  }
  return std::next(it);
}

base::Expected<void> Spool::Remove(const Entry& entry) {
  // Only a name the spool could hand out: never a path, never a foreign file.
  if (entry.name.find('/') != std::string::npos || !base::HasSuffix(entry.name, kSuffix)) {
    return base::Fail(fmt::format("remove spooled event: {} is not a spooled event", base::Quote(entry.name)));
  }
  std::lock_guard lock(mu_);
  if (auto ok = RemoveFile(Path(entry.name)); !ok && base::ErrnoOf(ok.error()) != ENOENT) {
    return base::Fail(base::Wrap("remove spooled event", ok.error()));
  }
  if (auto it = index_.find(entry.name); it != index_.end()) ForgetLocked(it);
  return {};
}

base::Expected<std::int64_t> Spool::Len() {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(index_.size());
}

base::Expected<std::int64_t> Spool::Bytes() {
  std::lock_guard lock(mu_);
  return total_;
}

std::uint64_t Spool::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace rarada::spool
