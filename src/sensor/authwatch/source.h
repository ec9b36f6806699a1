// What the authentication watcher reads: journal entries, notices about the
// journal and the reader's own failure, handed over as notifications on a
// small queue by a source that waits for the watcher to take them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "sensor/observe/state_time.h"

namespace rarada::sensor::authwatch {

struct Settings;

// One journal entry, with only the fields the watcher looks at.
struct Entry {
  std::string cursor;  // 1 to 2048 bytes
  observe::Time timestamp;  // the realtime stamp, in the host's local zone
  std::map<std::string, std::string> fields;
};

// Notice reasons.
inline constexpr const char* kCursorInvalidated = "journal-cursor-invalidated";
inline constexpr const char* kRotated = "journal-rotated";
inline constexpr const char* kRateLimited = "journal-rate-limited";
inline constexpr const char* kDrainLimited = "source-drain-limited";

// At most one of `entry`, `reason` and `err` is set; none on the mark that
// ends a batch.
struct Notification {
  std::shared_ptr<const Entry> entry;
  // The new start for kCursorInvalidated, journald's record for kRateLimited.
  std::string cursor;
  std::string reason;
  // Notifications the source failed to hand over before this one (a
  // source that waits for room loses none); with kRateLimited also the
  // messages journald reports as lost.
  std::uint64_t dropped = 0;
  base::Error err;  // the failure that ended the source
  // The reader has handed on every entry it read at one wake: a point
  // where the watcher's state is worth storing.
  bool batch_end = false;
};

class Source {
 public:
  virtual ~Source() = default;
  // Stops the reader and waits for it; acts once, never fails.
  virtual base::Expected<void> Close() = 0;
  // Closed once the reader has ended.
  virtual base::Chan<Notification> Notifications() const = 0;
  // The cursor reading started at: the stored one when it was found, else
  // the journal's tail entry at start.
  virtual std::string StartCursor() const = 0;
};

using OpenSource = std::function<base::Expected<std::unique_ptr<Source>>(
    const base::Context& ctx, const Settings& settings, const std::string& cursor)>;

}  // namespace rarada::sensor::authwatch
