// The on-disk spool: events that could not be delivered yet, one JSON file
// each, kept across restarts and handed back oldest first, bounded by bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "report/event.h"

namespace rarada::spool {

// "spool: event evicted at write, cap smaller than the event": the event
// alone is larger than the cap, so it was not kept.
const base::Error& ErrEvicted();

// The largest event file the spool writes or reads back: far above any
// event, and small enough that a foreign file named like one cannot
// exhaust memory when it is read.
inline constexpr std::int64_t kMaxEventFileBytes = 16 << 20;

struct Entry {
  report::Event event;
  std::string name;  // the file it was read from: what Remove needs
};

// The files are the truth at Open; from then on this object is the only
// writer of the directory (it holds a lock on it until it is destroyed),
// and keeps the names and sizes in memory so that every call costs the
// same however many events wait.
class Spool {
 public:
  // Creates `dir` and its parents (mode 0700) when missing; an existing
  // one must be the agent's own (base::OpenOwnDir: "spool dir: <dir> is not
  // the agent's own directory: ..."). Locks it (a
  // directory another Spool holds fails with "lock spool dir: <dir> is in
  // use by another agent"), removes the temporary files a crash left behind
  // and takes the event files already there as the oldest entries. A cap of
  // 0 or less means no cap. `log` hears of spooled files that cannot be
  // read or decoded.
  static base::Expected<std::unique_ptr<Spool>> Open(std::string dir, std::int64_t max_bytes,
                                                      base::Logger log = base::Logger());

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // The event is on disk, synced with its name, when this returns no error.
  // An event larger than the cap (or than kMaxEventFileBytes) fails with
  // ErrEvicted (counted as dropped) and nothing else is evicted for it;
  // otherwise the oldest files go until the cap is met.
  base::Expected<void> Add(const report::Event& event);

  // Up to n events, oldest first. n bounds the files looked at: a file
  // that does not decode is removed (and counted as dropped) in their
  // place. A file that cannot be read is logged once and passed over until
  // the others have been looked at.
  base::Expected<std::vector<Entry>> Peek(int n);

  // Deletes the entry's file; one already gone counts as removed.
  base::Expected<void> Remove(const Entry& entry);

  base::Expected<std::int64_t> Len();
  base::Expected<std::int64_t> Bytes();
  std::int64_t MaxBytes() const { return max_bytes_; }
  // Files dropped without being sent since Open.
  std::uint64_t Dropped();

 private:
  using Index = std::map<std::string, std::int64_t>;  // name → size, in age order

  Spool(std::string dir, base::UniqueFd dir_fd, std::int64_t max_bytes, base::Logger log);
  void RemoveLeftovers();
  std::string Path(const std::string& name) const;
  // The next number not held by a file the spool knows of: after the last
  // one given out, or below the bound once that is reached.
  std::string NextNameLocked();
  void EvictLocked(const std::string& new_name);
  Index::iterator LookLocked(Index::iterator it, std::vector<Entry>& out);
  Index::iterator DiscardLocked(Index::iterator it, const base::Error& why);
  Index::iterator ForgetLocked(Index::iterator it);

  const std::string dir_;
  const base::UniqueFd dir_fd_;  // holds the lock; synced after each new name
  const std::int64_t max_bytes_;
  const base::Logger log_;

  std::mutex mu_;
  std::uint64_t seq_ = 0;      // the last number given out
  std::uint64_t dropped_ = 0;
  Index index_;
  std::int64_t total_ = 0;     // sum of the sizes in index_
  std::set<std::string> unreadable_;  // names whose last read failed (logged once)
};

}  // namespace rarada::spool
