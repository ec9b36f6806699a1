// A fresh directory for one test, removed with everything in it when the
// object goes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace rarada::testing {

class TempDir {
 public:
  // "<system temporary directory>/<prefix>-XXXXXX", or below `parent`
  // when given. Without one the test run stops here: every path below it
  // would point elsewhere.
  explicit TempDir(std::string_view prefix = "rarada-test", std::string_view parent = {}) {
    const std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path() : parent;
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror(("mkdtemp " + tmpl).c_str());
      std::abort();
    }
    path_ = tmpl;
  }
  // A test may have taken its own access away to see a refusal.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `text` to the file `name` below the directory (parents made).
  std::string Write(std::string_view name, std::string_view text) const {
    const std::string file = Sub(name);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  // Every entry below the directory, as paths relative to it, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_)) {
      entries.push_back(std::filesystem::relative(e.path(), path_).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

 private:
  std::string path_;
};

}  // namespace rarada::testing
