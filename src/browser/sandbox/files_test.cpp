#include "browser/sandbox/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rarada::browser::sandbox {
namespace {

std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(RARADA_SANDBOX_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SandboxFiles, CarriesEachScriptByteForByteAtItsPlaceInTheWorkDirectory) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"runner.js", "runner.js"},
      {"reporter.js", "reporter.js"},
      {"playwright.config.js", "playwright.config.js"},
      {"node_modules/@playwright/test/index.js", "index.js"},
      {"node_modules/@playwright/test/package.json", "package.json"},
  };
  auto files = Files();
  ASSERT_EQ(files.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(files[i].path, want[i].first);
    EXPECT_EQ(files[i].bytes, ReadSource(want[i].second)) << want[i].first;
  }
}

TEST(SandboxFiles, ModuleDescriptorIsTheExactFortyFiveBytes) {
  EXPECT_EQ(Files().back().bytes, R"({"name":"@playwright/test","main":"index.js"})");
  EXPECT_EQ(Files().back().bytes.size(), 45u);
}

}  // namespace
}  // namespace rarada::browser::sandbox
