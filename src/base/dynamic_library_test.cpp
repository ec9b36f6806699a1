#include "base/dynamic_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace rarada::base
