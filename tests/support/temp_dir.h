// A fresh directory for one test, removed with everything in it when the
// object goes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace rarada::testing
