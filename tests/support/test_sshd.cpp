#include "tests/support/test_sshd.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "tests/support/spawn_attr.h"
#include "tests/support/file_text.h"

extern char** environ;

namespace rarada::testing {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// "<type> <base64>" of a .pub file, its comment dropped.
base::Expected<std::string> PublicKeyOf(const std::string& pub_path) {
  auto text = rarada::testing::FileText(pub_path);
  if (!text) return base::Fail(text.error());
  std::istringstream in(*text);
  std::string type, key;
  in >> type >> key;
  if (key.empty()) return base::Fail("no key in " + pub_path);
  return type + " " + key;
}

}  // namespace

base::Expected<int> RunToEnd(const std::vector<std::string>& argv_in, const std::string& log) {
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv = Argv(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::ErrnoError(std::string("spawn ") + argv[0], rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("waitpid", errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

base::Expected<std::unique_ptr<TestSshd>> TestSshd::Start() {
  std::unique_ptr<TestSshd> sshd(new TestSshd());
  if (!sshd->listener_.ok()) return base::Fail("sshd: no loopback listener");
  if (::access(kSshd, X_OK) != 0 || ::access(kKeygen, X_OK) != 0) {
    return base::Fail("sshd: openssh-server is not installed (scripts/install-deps)");
  }
  passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) return base::Fail("sshd: the running user has no name");
  sshd->user_ = pw->pw_name;
  // As root, sshd insists on its privilege-separation directory, which the
  // package's service start would otherwise make.
  if (::getuid() == 0) ::mkdir("/run/sshd", 0755);

  const std::string dir = sshd->Dir();
  const std::string log = dir + "/sshd.log";
  const std::string host_key = dir + "/host_ed25519";
  auto made = RunToEnd({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", host_key}, log);
  if (!made || *made != 0) return base::Fail("sshd: ssh-keygen failed for the host key");
  auto host_pub = PublicKeyOf(host_key + ".pub");
  if (!host_pub) return base::Fail(host_pub.error());
  sshd->host_key_ = *host_pub;

  sshd->config_ = dir + "/sshd_config";
  std::ofstream(dir + "/authorized_keys").flush();
  std::ofstream config(sshd->config_);
  config << "HostKey " << host_key << "\n"
         << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
         << "AuthenticationMethods publickey\n"
         << "PubkeyAuthentication yes\n"
         << "PasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\n"
         << "PermitRootLogin prohibit-password\n"
         << "StrictModes no\n"
         << "UsePAM no\n"
         << "PidFile none\n"
         << "LogLevel VERBOSE\n"
         // A bash run by sshd reads the user's ~/.bashrc unless it is a
         // nested shell; that file is the machine's, not the test's (here it
         // runs a tool whose lock makes parallel logins wait for seconds).
         // SHLVL=1 makes the command's shell count as nested.
         << "SetEnv SHLVL=1\n";
  config.close();
  if (!config) return base::Fail("sshd: cannot write " + sshd->config_);

  sshd->stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!sshd->stop_) return base::Fail(base::ErrnoError("eventfd", errno));
  sshd->thread_ = std::jthread([raw = sshd.get()] { raw->Serve(); });
  return sshd;
}

TestSshd::~TestSshd() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  std::lock_guard lock(mu_);
  for (pid_t pid : children_) {
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void TestSshd::Serve() {
  for (;;) {
    pollfd stop{.fd = stop_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&stop, 1, 0) > 0) return;
    // The listener's accept waits at most this long, so a stop is seen soon.
    base::UniqueFd connection = listener_.Accept(100);
    if (connection) Spawn(std::move(connection));
  }
}

void TestSshd::Spawn(base::UniqueFd connection) {
  std::vector<std::string> args = {kSshd, "-i", "-e", "-f", config_};
  std::vector<char*> argv = Argv(args);
  const std::string log = Dir() + "/sshd.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, connection.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, connection.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // sshd's children must not inherit a test's ignored SIGPIPE.
  DefaultSignalsAttr attr;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, attr.get(), argv.data(), environ) == 0) {
    std::lock_guard lock(mu_);
    children_.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
}

base::Expected<std::string> TestSshd::NewClientKey(const std::string& name, const ClientKeyOptions& options) {
  const std::string path = Dir() + "/" + name;
  std::vector<std::string> args = {kKeygen, "-q", "-t", options.type, "-N", options.passphrase, "-C", name, "-f", path};
  if (options.type == "rsa") args.insert(args.end(), {"-b", "2048"});
  if (options.pem) args.insert(args.end(), {"-m", "PEM"});
  auto made = RunToEnd(args, Dir() + "/keygen.log");
  if (!made || *made != 0) return base::Fail("ssh-keygen failed for " + name);
  if (options.authorized) {
    auto pub = rarada::testing::FileText(path + ".pub");
    if (!pub) return base::Fail(pub.error());
    std::ofstream(Dir() + "/authorized_keys", std::ios::app) << *pub;
  }
  return path;
}

base::Expected<std::string> TestSshd::OtherHostKey() {
  auto path = NewClientKey("other_host_" + std::to_string(++keys_made_), {.passphrase = "", .authorized = false});
  if (!path) return base::Fail(path.error());
  return PublicKeyOf(*path + ".pub");
}

base::Expected<std::string> TestSshd::CertifyHostKey(const std::string& principals, const std::string& validity) {
  const std::string ca = Dir() + "/host_ca_" + std::to_string(++keys_made_);
  const std::string log = Dir() + "/keygen.log";
  auto made = RunToEnd({kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "host-ca", "-f", ca}, log);
  if (!made || *made != 0) return base::Fail("ssh-keygen failed for the host CA");
  const std::string host_pub = Dir() + "/host_ed25519.pub";
  auto signed_key = RunToEnd({kKeygen, "-q", "-s", ca, "-I", "test-host", "-h", "-n", principals, "-V", validity,
                              host_pub},
                             log);
  if (!signed_key || *signed_key != 0) return base::Fail("ssh-keygen could not sign the host key");
  // Each connection's sshd reads the configuration anew.
  std::ofstream config(config_, std::ios::app);
  config << "HostCertificate " << Dir() << "/host_ed25519-cert.pub\n";
  config.close();
  if (!config) return base::Fail("sshd: cannot write " + config_);
  return PublicKeyOf(ca + ".pub");
}

base::Expected<int> TestSshd::OpenSshLogin(const std::string& key, const std::string& known_hosts) {
  return RunToEnd({"/usr/bin/ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
                   "IdentityAgent=none", "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + known_hosts,
                   "-o", "GlobalKnownHostsFile=/dev/null", "-o", "ConnectTimeout=30", "-i", key, "-p",
                   std::to_string(Port()), User() + "@127.0.0.1", "true"},
                  Dir() + "/ssh.log");
}

std::string TestSshd::Log() const {
  auto text = rarada::testing::FileText(Dir() + "/sshd.log");
  return text ? *text : "";
}

}  // namespace rarada::testing
