#include "base/dynamic_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <latch>
#include <string>
#include <thread>

namespace rarada::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// zlib stands in for any library: every host that runs the tests has it.
struct ZlibApi {
  static constexpr const char* kName = "zlib";
  static constexpr const char* kFile = "libz.so.1";
  void Bind(DynamicLibrary& library) { RARADA_BIND_BY_NAME(library, *this, zlibVersion); }
  const char* (*zlibVersion)() = nullptr;
};

TEST(DynamicLibraryTest, LoadOnceBindsTheFunctionsAndKeepsTheLibrary) {
  auto first = LoadOnce<ZlibApi>();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_NE((*first)->zlibVersion, nullptr);
  EXPECT_THAT(std::string((*first)->zlibVersion()), StartsWith("1."));
  auto second = LoadOnce<ZlibApi>();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(&Loaded<ZlibApi>(), *first);
}

TEST(DynamicLibraryTest, ErrorsNameTheLibraryAndWhatIsMissing) {
  struct Case {
    const char* what;
    const char* file;
    const char* symbol;
    const char* starts;
    const char* names;
  };
  const Case cases[] = {
      {"absent file", "libnot-installed-here.so.7", nullptr, "load libnot-installed: ", "libnot-installed-here.so.7"},
      {"absent symbol", "libz.so.1", "no_such_function", "load zlib: missing symbol no_such_function: ",
       "no_such_function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto library = DynamicLibrary::Open(c.symbol == nullptr ? "libnot-installed" : "zlib", c.file);
    if (c.symbol == nullptr) {
      ASSERT_FALSE(library.has_value());
      EXPECT_THAT(library.error().Text(), StartsWith(c.starts));
      EXPECT_THAT(library.error().Text(), HasSubstr(c.names));
      continue;
    }
    ASSERT_TRUE(library.has_value()) << library.error().Text();
    const char* (*version)() = nullptr;
    int (*never)() = nullptr;
    library->Bind(never, c.symbol);
    // Once a symbol is missing, later ones are left unbound as well.
    library->Bind(version, "zlibVersion");
    EXPECT_EQ(never, nullptr);
    EXPECT_EQ(version, nullptr);
    auto bound = library->Bound();
    ASSERT_FALSE(bound.has_value());
    EXPECT_THAT(bound.error().Text(), StartsWith(c.starts));
  }
}

// Each case runs in a process started afresh (the "threadsafe" style runs
// the test binary again for it), single-threaded until the case itself
// starts a thread, and tells on its standard error what the probe library's
// constructor found in the variable and what is left of it after the load.
TEST(DynamicLibraryTest, ASwitchIsSetOnlyForTheLoadOfASingleThreadedProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kVariable = "RARADA_PROBE_LOAD_SWITCH";
  struct Case {
    const char* what;
    const char* given;  // the process's own value, if any
    bool other_thread;
    const char* told;
  };
  const Case cases[] = {
      {"set while loading, gone after", nullptr, false, "seen=1 after=(unset)"},
      {"a value the process was given is left alone", "0", false, "seen=0 after=0"},
      {"not set while another thread could read the environment", nullptr, true, "seen=(unset) after=(unset)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto load = [&c, kVariable] {
      if (c.given != nullptr) ::setenv(kVariable, c.given, 1);
      std::latch done(1);
      std::thread other;
      if (c.other_thread) other = std::thread([&done] { done.wait(); });
      const LoadSwitch switches[] = {{kVariable, "1"}};
      auto library = DynamicLibrary::Open("probe", RARADA_LOAD_SWITCH_PROBE, switches);
      if (!library) {
        std::fprintf(stderr, "%s\n", library.error().Text().c_str());
        ::_exit(1);
      }
      const char* (*seen)() = nullptr;
      library->Bind(seen, "rarada_probe_seen");
      const char* after = ::getenv(kVariable);
      std::fprintf(stderr, "seen=%s after=%s\n", seen != nullptr ? seen() : "?",
                   after != nullptr ? after : "(unset)");
      done.count_down();
      if (other.joinable()) other.join();
      ::_exit(0);
    };
    EXPECT_EXIT(load(), ::testing::ExitedWithCode(0), HasSubstr(c.told));
  }
}

}  // namespace
}  // namespace rarada::base
