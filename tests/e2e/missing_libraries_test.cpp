// The executable on a host where the libraries that only some checks and
// sensors use are not usable: each is hidden behind an empty file in a
// mount namespace of the child's own. The commands that do not need them
// run; a check that needs one fails, naming it. OpenSSL is bound at its
// first call, where no error can be returned: a TLS check without it ends
// the process as the dynamic loader would have, with one line naming the
// library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/test_listener.h"
#include "tests/e2e/process.h"

namespace rarada::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::vector<std::string> kOptional = {"libbpf.so.1", "libssh.so.4", "libnghttp2.so.14", "libmnl.so.0"};
const std::vector<std::string> kOpenSsl = {"libssl.so.3", "libcrypto.so.3"};

// Where the dynamic loader finds `soname` on this host, or "" when nowhere.
std::string InstalledPath(const std::string& soname) {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/", "/lib/x86_64-linux-gnu/", "/usr/lib64/", "/usr/lib/"}) {
    std::error_code ec;
    if (std::filesystem::exists(dir + soname, ec)) return dir + soname;
  }
  return "";
}

// Runs the executable with every library of `paths` replaced by /dev/null,
// and no zarn configured.
RunOptions WithLibrariesHidden(const std::vector<std::string>& paths) {
  RunOptions options{.env = {{"QUORLANE_URL", std::nullopt}, {"QUORLANE_INGEST_TOKEN", std::nullopt}}};
  options.launcher = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                      "for lib in $HIDE; do mount --bind /dev/null \"$lib\" || exit 99; done; exec \"$@\"",
                      "hide"};
  std::string hide;
  for (const std::string& path : paths) hide += (hide.empty() ? "" : " ") + path;
  options.env["HIDE"] = hide;
  return options;
}

TEST(MissingLibrariesE2eTest, CommandsRunAndChecksNameTheLibraryTheyLack) {
  std::vector<std::string> all = kOptional;
  all.insert(all.end(), kOpenSsl.begin(), kOpenSsl.end());
  for (const std::string& soname : all) {
    ASSERT_NE(InstalledPath(soname), "") << soname << " is not installed, so hiding it proves nothing";
  }
  net::testing::LoopbackSocket listening;
  ASSERT_TRUE(listening.ok());
  const std::vector<std::string> tlscert = {"check", "tlscert", "--param", "address=" + listening.address()};

  struct Case {
    std::vector<std::string> hidden;  // sonames
    std::vector<std::string> args;
    int exit_status;
    std::string out_starts;  // "" when nothing is printed
    std::string err_has;     // "" when standard error is empty
    bool err_is_one_line = false;
  };
  const std::vector<Case> cases = {
      {all, {"version"}, 0, "version ", ""},
      {all, {"check", "tcpcheck", "--param", "address=" + listening.address()}, 0, "{", ""},
      {all,
       {"check", "sshcheck", "--param", "address=" + listening.address(), "--param", "user=nobody", "--param",
        "key_file=/dev/null"},
       1,
       "",
       "sshcheck: load libssh: "},
      {all,
       {"check", "grpccheck", "--param", "address=" + listening.address(), "--param", "tls=false"},
       1,
       "",
       "grpccheck: load libnghttp2: "},
      // The check's first OpenSSL calls are libcrypto's: without libssl
      // alone they run, and the first libssl call ends the process.
      {{"libssl.so.3"}, tlscert, 127, "", "rarada: load libssl: ", true},
      {kOpenSsl, tlscert, 127, "", "rarada: load libcrypto: ", true},
  };
  for (const Case& c : cases) {
    std::string hidden;
    for (const std::string& soname : c.hidden) hidden += " " + soname;
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "") + " without" + hidden);
    std::vector<std::string> paths;
    for (const std::string& soname : c.hidden) paths.push_back(InstalledPath(soname));
    auto f = RunRarada(c.args, WithLibrariesHidden(paths));
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(f->exit_status, c.exit_status) << f->err;
    if (c.out_starts.empty()) {
      EXPECT_EQ(f->out, "");
    } else {
      EXPECT_THAT(f->out, StartsWith(c.out_starts));
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(f->err, "");
    } else {
      EXPECT_THAT(f->err, HasSubstr(c.err_has));
    }
    if (c.err_is_one_line) {
      EXPECT_EQ(f->err.find('\n'), f->err.size() - 1) << f->err;
    }
  }
}

}  // namespace
}  // namespace rarada::e2e
