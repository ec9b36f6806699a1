#include "tests/support/test_dovecot.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <vector>

#include "base/fd.h"
#include "tests/support/spawn_attr.h"
#include "base/fs.h"
#include "net/test_listener.h"
#include "tests/support/python_peer.h"
#include "tests/support/file_text.h"

extern char** environ;

namespace rarada::testing {

namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";

std::string Config(const std::string& dir, uid_t uid, gid_t gid, const std::uint16_t (&ports)[4]) {
  return fmt::format(R"(base_dir = {0}/run
state_dir = {0}/state
log_path = {0}/dovecot.log
protocols = imap pop3
listen = 127.0.0.1
ssl = yes
ssl_cert = <{0}/cert.pem
ssl_key = <{0}/key.pem
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login
auth_verbose = yes
auth_failure_delay = 0
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {0}/passwd
}}
userdb {{
  driver = static
  args = uid={1} gid={2} home={0}/home/%u
}}
mail_location = maildir:~/Maildir
first_valid_uid = {1}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {3}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {4}
    ssl = yes
  }}
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {5}
  }}
  inet_listener pop3s {{
    address = 127.0.0.1
    port = {6}
    ssl = yes
  }}
}}
)",
                     dir, uid, gid, ports[0], ports[1], ports[2], ports[3]);
}

}  // namespace

base::Expected<std::unique_ptr<TestDovecot>> TestDovecot::Start(const DovecotOptions& options) {
  if (::access(kDovecot, X_OK) != 0) {
    return base::Fail("dovecot: dovecot-imapd and dovecot-pop3d are not installed (scripts/install-deps)");
  }
  std::unique_ptr<TestDovecot> dovecot(new TestDovecot());
  const std::string dir = dovecot->dir_.path();
  // The login processes run as Dovecot's own unprivileged user and must
  // reach the sockets under the base directory.
  ::chmod(dir.c_str(), 0755);
  // Dovecot never lets mail processes run as root: as root, the mail user
  // is Dovecot's own unprivileged one, which must own the homes.
  uid_t mail_uid = ::getuid();
  gid_t mail_gid = ::getgid();
  if (mail_uid == 0) {
    passwd* pw = ::getpwnam("dovenull");
    if (pw == nullptr) return base::Fail("dovecot: no user dovenull");
    mail_uid = pw->pw_uid;
    mail_gid = pw->pw_gid;
  }
  const std::string home = dir + "/home";
  if (::mkdir(home.c_str(), 0755) != 0 || ::chown(home.c_str(), mail_uid, mail_gid) != 0) {
    return base::Fail(base::ErrnoError("dovecot: mkdir " + home, errno));
  }

  std::vector<net::testing::LoopbackSocket> listeners(4);
  for (int i = 0; i < 4; ++i) {
    if (!listeners[i].ok()) return base::Fail("dovecot: no loopback listener");
    dovecot->ports_[i] = listeners[i].port();
  }
  if (!WriteTextFile(dir + "/cert.pem", options.cert_pem) || !WriteTextFile(dir + "/key.pem", options.key_pem) ||
      !WriteTextFile(dir + "/passwd", options.user + ":{PLAIN}" + options.password + "\n") ||
      !WriteTextFile(dir + "/dovecot.conf", Config(dir, mail_uid, mail_gid, dovecot->ports_))) {
    return base::Fail("dovecot: cannot write its files under " + dir);
  }

  // The listeners go to descriptors 3 to 6, as socket activation hands
  // them over; copies above that range first, so no dup2 overwrites a
  // listener that is still to be moved.
  std::vector<base::UniqueFd> high;
  for (auto& l : listeners) {
    high.emplace_back(::fcntl(l.fd(), F_DUPFD_CLOEXEC, 64));
    if (!high.back()) return base::Fail(base::ErrnoError("fcntl", errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string log = dir + "/stderr.log";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  for (int i = 0; i < 4; ++i) posix_spawn_file_actions_adddup2(&actions, high[i].get(), 3 + i);
  DefaultSignalsAttr attr;
  // The shell names its own process id, which Dovecot keeps through exec,
  // as the one the sockets are meant for.
  std::vector<std::string> args = {"/bin/sh", "-c",
                                   std::string("LISTEN_PID=$$ LISTEN_FDS=4 exec ") + kDovecot + " -F -c " + dir +
                                       "/dovecot.conf"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&dovecot->pid_, argv[0], &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::ErrnoError("spawn dovecot", rc));
  return dovecot;
}

TestDovecot::~TestDovecot() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string TestDovecot::Log() const {
  auto text = rarada::testing::FileText(dir_.path() + "/dovecot.log");
  return text ? *text : "";
}

}  // namespace rarada::testing
