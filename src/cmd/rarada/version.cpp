#include "cmd/rarada/version.h"

#include <fmt/format.h>

#include "buildinfo/buildinfo.h"

namespace rarada::cmd {

std::string VersionText() {
  const buildinfo::Info info = buildinfo::Resolve(buildinfo::ThisBuild());
  std::string text;
  auto line = [&text](std::string_view label, std::string_view value) {
    text += fmt::format("{:<9}{}\n", label, value);
  };
  line("version", info.version);
  line("commit", info.commit);
  line("built", info.date);
  line("compiler", buildinfo::Toolchain());
  line("platform", buildinfo::Platform());
  return text;
}

base::Expected<void> RunVersion(Output& out) { return Write(out, VersionText()); }

}  // namespace rarada::cmd
