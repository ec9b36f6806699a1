// The journal source: one reader thread that loads libsystemd, opens the
// local journal, positions itself after the stored cursor (or at the tail),
// restricts reading to the adapters' executables and journald's records of
// lost messages, and hands every entry and notice to a 64-place queue
// (each drain that read anything ending with a batch-end mark), waiting
// for room: the journal holds what the loop has not taken yet, so
// nothing is lost on the way and a notification's count is only what
// journald itself reports as lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sensor/authwatch/journal_api.h"
#include "sensor/authwatch/source.h"

namespace rarada::sensor::authwatch {

struct JournalOptions {
  std::string library = JournalApi::kLibrary;
  // Empty: the local journal of this machine; otherwise the journal files
  // of this one directory (for reading a journal the agent does not own).
  std::string directory;
  std::size_t queue_size = 64;
  base::Clock* clock = nullptr;  // times the rotation notices; the system clock when null
};

class JournalSource final : public Source {
 public:
  static constexpr int kDrainLimit = 1024;
  static constexpr std::size_t kMaxCursorBytes = 2048;
  static constexpr std::size_t kMaxFieldBytes = 8192;

  // Starts the reader and waits for its start: a failure there (the
  // library, the journal, the positioning, the matches) is returned, with
  // the reader already gone.
  static base::Expected<std::unique_ptr<JournalSource>> Open(const base::Context& ctx, const Settings& settings,
                                                             const std::string& cursor, JournalOptions options = {});

  ~JournalSource() override;
  JournalSource(const JournalSource&) = delete;
  JournalSource& operator=(const JournalSource&) = delete;

  base::Expected<void> Close() override;
  base::Chan<Notification> Notifications() const override { return notifications_; }
  std::string StartCursor() const override { return baseline_; }

 private:
  explicit JournalSource(std::size_t queue_size) : notifications_(queue_size) {}

  base::Chan<Notification> notifications_;
  base::CancelFunc stop_;  // ends the reader's context
  std::string baseline_;  // written by the reader before its start result
  std::jthread reader_;
  std::once_flag close_once_;
};

// The OpenSource of the registered sensor: the local journal through
// "libsystemd.so.0".
base::Expected<std::unique_ptr<Source>> OpenPlatformSource(const base::Context& ctx, const Settings& settings,
                                                           const std::string& cursor);

// The decimal count of a journald record's "N_DROPPED": 0 for an empty text
// or one with any other character, the largest count when it overflows.
std::uint64_t ParseDropped(std::string_view text);

}  // namespace rarada::sensor::authwatch
