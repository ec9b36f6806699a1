#include "tests/support/test_journal.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "tests/support/test_sshd.h"

namespace rarada::testing {
namespace {

// Debian installs it beside systemd's other programs, not on PATH.
const char* RemoteProgram() {
  for (const char* path : {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

constexpr const char* kBootId = "6a4f2c1e9b8d47a5a3c2e1f0d9b8a7c6";

}  // namespace

// 2026-01-01T00:00:00Z.
TestJournal::TestJournal() : dir_(tmp_.path() + "/journal"), realtime_(1767225600ull * 1000000) {
  std::filesystem::create_directories(dir_);
}

base::Expected<void> TestJournal::Append(const std::string& file, const std::vector<Fields>& entries) {
  const char* remote = RemoteProgram();
  if (remote == nullptr) return base::Fail("systemd-journal-remote is not installed (scripts/install-deps)");
  const std::string exported = tmp_.path() + "/batch-" + std::to_string(++batches_) + ".export";
  {
    std::ofstream out(exported, std::ios::binary);
    for (const Fields& fields : entries) {
      std::uint64_t realtime = realtime_;
      for (const auto& [name, value] : fields) {
        if (name == "__REALTIME_TIMESTAMP") realtime = std::stoull(value);
      }
      realtime_ = realtime + 1000000;
      monotonic_ += 1000000;
      out << "__REALTIME_TIMESTAMP=" << realtime << "\n__MONOTONIC_TIMESTAMP=" << monotonic_
          << "\n_BOOT_ID=" << kBootId << "\n";
      for (const auto& [name, value] : fields) {
        if (name != "__REALTIME_TIMESTAMP") out << name << "=" << value << "\n";
      }
      out << "\n";
    }
    if (!out.flush()) return base::Fail("cannot write " + exported);
  }
  const std::string log = tmp_.path() + "/journal-remote.log";
  auto ran = RunToEnd({remote, "--output=" + dir_ + "/" + file + ".journal", "--split-mode=none", exported}, log);
  if (!ran) return base::Fail(ran.error());
  if (*ran != 0) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return base::Fail("systemd-journal-remote failed: " + text);
  }
  return {};
}

base::Expected<void> TestJournal::Remove(const std::string& file) {
  std::error_code ec;
  if (!std::filesystem::remove(dir_ + "/" + file + ".journal", ec)) {
    return base::Fail("remove " + file + ": " + (ec ? ec.message() : "no such file"));
  }
  return {};
}

}  // namespace rarada::testing
