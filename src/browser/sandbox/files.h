#pragma once
// The sandbox's scripts, carried inside the executable: the runner writes
// them into every run's work directory before the sandbox starts.

#include <span>
#include <string_view>

namespace rarada::browser::sandbox {

struct File {
  std::string_view path;   // relative to the work directory
  std::string_view bytes;  // the file's content, byte for byte
};

// The five texts in the order the runner writes them: runner.js, reporter.js,
// playwright.config.js, then the test module's index.js and package.json.
std::span<const File> Files();

}  // namespace rarada::browser::sandbox
