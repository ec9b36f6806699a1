// Real journal files for tests: entries written as the journal's export
// text and turned into journal files by systemd-journal-remote, into a
// directory that a reader opens instead of the system journal.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tests/support/temp_dir.h"

namespace rarada::testing {

class TestJournal {
 public:
  // One entry's fields, in order; "__REALTIME_TIMESTAMP" may be given to
  // place it in time, otherwise each entry is one second after the last.
  using Fields = std::vector<std::pair<std::string, std::string>>;

  TestJournal();
  // Where the journal files are.
  const std::string& Dir() const { return dir_; }

  // Appends the entries to "<Dir()>/<file>.journal", made when missing.
  // Fails when systemd-journal-remote is missing or refuses them.
  base::Expected<void> Append(const std::string& file, const std::vector<Fields>& entries);
  // Removes "<Dir()>/<file>.journal".
  base::Expected<void> Remove(const std::string& file);

  // The realtime stamp (microseconds) the next entry gets by default.
  std::uint64_t NextRealtime() const { return realtime_; }
  void SetNextRealtime(std::uint64_t usec) { realtime_ = usec; }

 private:
  TempDir tmp_{"rarada-journal"};
  std::string dir_;
  std::uint64_t realtime_;
  std::uint64_t monotonic_ = 1000000;
  int batches_ = 0;
};

}  // namespace rarada::testing
