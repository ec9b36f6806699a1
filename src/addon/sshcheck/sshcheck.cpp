#include "addon/sshcheck/sshcheck.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "guard/blocked.h"
#include "metric/metric.h"
#include "addon/network.h"
#include "addon/run_context.h"
#include "addon/sshcheck/known_hosts.h"
#include "addon/sshcheck/ssh_session.h"
#include "addon/sshcheck/verdict.h"
#include "base/context.h"
#include "base/regular_file.h"

namespace rarada::addon::sshcheck {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(15);
// Far above any real key or known_hosts file, far below harm.
constexpr std::size_t kMaxKeyFile = 64 << 10;
constexpr std::size_t kMaxKnownHosts = 16 << 20;

// What a failed login gives: the result's detail and its cause.
struct HandshakeError {
  std::string detail;
  base::Error err;
};

struct Phases {
  base::Clock& clock;
  Result& result;
  base::MonoTime start;

  void Finish() { result.duration = clock.MonoNow() - start; }
};

std::expected<std::unique_ptr<Session>, HandshakeError> DialSsh(int socket, const PrivateKey& key,
                                                                const KnownHosts& known_hosts, const Config& cfg,
                                                                const base::Context& ctx, Phases& phases) {
  base::Clock& clock = phases.clock;
  auto& metrics = phases.result.metrics;
  const base::MonoTime handshake_start = clock.MonoNow();
  // libssh gets a descriptor of its own (it closes what it is given); ours
  // stays open until libssh has let go, so a cancel can shut the socket down
  // without racing a close.
  base::UniqueFd libssh_fd(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  if (!libssh_fd) return std::unexpected(HandshakeError{"ssh handshake failed", base::ErrnoError("dup", errno)});
  long timeout_seconds = 1;
  if (auto deadline = ctx.Deadline()) {
    timeout_seconds = std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(*deadline - clock.MonoNow()).count());
  }
  auto session = Session::New(std::move(libssh_fd), cfg.host, cfg.user, known_hosts.AlgorithmsFor(cfg.address),
                              timeout_seconds);
  if (!session) return std::unexpected(HandshakeError{"ssh handshake failed", session.error()});

  if (auto shaken = (*session)->Handshake(); !shaken) {
    return std::unexpected(HandshakeError{"ssh handshake failed", shaken.error()});
  }
  metrics["handshake_ms"] = metric::Millis(clock.MonoNow() - handshake_start);
  auto blob = (*session)->ServerKeyBlob();
  if (!blob) return std::unexpected(HandshakeError{"ssh handshake failed", blob.error()});
  if (auto known = known_hosts.Check(cfg.address, *blob); !known) {
    return std::unexpected(HandshakeError{"host key verification failed", known.error()});
  }

  const base::MonoTime auth_start = clock.MonoNow();
  auto authenticated = (*session)->Authenticate(key);
  metrics["auth_ms"] = metric::Millis(clock.MonoNow() - auth_start);
  if (!authenticated) return std::unexpected(HandshakeError{"authentication failed", authenticated.error()});
  return std::move(*session);
}

void RunCommand(const base::Context& ctx, Session& session, const Config& cfg, Phases& phases) {
  Result& result = phases.result;
  if (auto opened = session.OpenChannel(); !opened) {
    phases.Finish();
    result.status = Status::kDown;
    result.detail = "could not open a session";
    result.err = opened.error();
    return;
  }
  BoundedBuffer out;
  BoundedBuffer err;
  const base::MonoTime command_start = phases.clock.MonoNow();
  CommandEnd end = session.Run(ctx, cfg.command, out, err);
  const base::Duration took = phases.clock.MonoNow() - command_start;
  result.metrics["command_ms"] = metric::Millis(took);
  phases.Finish();

  if (!end.exited) {
    result.status = Status::kDown;
    if (ctx.Done()) {
      result.detail = "check cancelled before the command finished";
      result.err = ctx.Err();
    } else {
      result.detail = "command did not complete";
      result.err = end.err;
    }
    return;
  }
  result.metrics["exit_code"] = static_cast<double>(end.exit_code);
  const std::string output = out.Bytes() + err.Bytes();
  Verdict verdict = ClassifyCommand(end.exit_code, output, out.Truncated() || err.Truncated(), took, cfg);
  result.status = verdict.status;
  result.detail = std::move(verdict.detail);
  result.err = std::move(verdict.err);
}

}  // namespace

Addon::Addon() : clock_(&base::SystemClock()) {}
Addon::Addon(base::Clock& clock) : clock_(&clock) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "SSH login and a fixed command's exit code and output";
  d.params = ParamSchema().params();
  d.privileged = true;
  d.local_only = true;
  d.requires_ = {"an SSH private key file", "a known_hosts entry for the target"};
  return d;
}

base::Expected<Config> Addon::Read(const Target& target) const {
  return ParseConfig(target.params);
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target, const Config& settings) {
  const Config* cfg = &settings;
  if (auto ssh = LoadLibSsh(); !ssh) return base::Fail(base::Wrap("sshcheck", ssh.error()));

  auto key_text = base::ReadRegularFile(cfg->key_file, kMaxKeyFile);
  if (!key_text) return base::Fail(base::Wrap("sshcheck: read key_file", key_text.error()));
  auto key = ParsePrivateKey(*key_text);
  if (!key) return base::Fail(base::Wrap("sshcheck: parse key_file", key.error()));

  if (cfg->known_hosts.empty()) {
    return base::Fail(base::Wrap("sshcheck: known_hosts",
                                 base::Error::New("no path: the home directory is unknown")));
  }
  auto known_text = base::ReadRegularFile(cfg->known_hosts, kMaxKnownHosts);
  if (!known_text) return base::Fail(base::Wrap("sshcheck: known_hosts", known_text.error()));
  auto known_hosts = KnownHosts::Parse(*known_text, cfg->known_hosts);
  if (!known_hosts) return base::Fail(base::Wrap("sshcheck: known_hosts", known_hosts.error()));

  RunContext run_context(parent, target, kDefaultTimeout, *clock_);
  const base::Context& ctx = run_context.ctx();

  Result result;
  result.started_at = clock_->Now();
  Phases phases{*clock_, result, clock_->MonoNow()};

  const base::MonoTime connect_start = clock_->MonoNow();
  auto conn = NetworkOf(target)->DialContext(ctx, "tcp", cfg->address);
  if (!conn && base::Is(conn.error(), guard::ErrBlocked())) return base::Fail(conn.error());
  result.metrics["connect_ms"] = metric::Millis(clock_->MonoNow() - connect_start);
  if (!conn) {
    phases.Finish();
    result.status = Status::kDown;
    result.detail = "connection failed";
    result.err = conn.error();
    return result;
  }

  // Declared in this order so they go in reverse: the session, then the
  // watcher, then our descriptor of the socket.
  std::unique_ptr<net::Conn> connection = std::move(*conn);
  (*connection).SetDeadline(*ctx.Deadline());
  // The end of the run shuts the socket down, which wakes whatever libssh
  // waits on at once; closing is left to the owners, after libssh let go.
  const int socket = connection->Fd();
  base::AfterFuncHandle watcher = ctx.AfterFunc([socket] { ::shutdown(socket, SHUT_RDWR); });
  struct CloseLast {
    net::Conn& conn;
    base::AfterFuncHandle& watcher;
    ~CloseLast() {
      watcher.Stop();
      (void)conn.Close();
    }
  } close_last{*connection, watcher};

  auto client = DialSsh(socket, *key, *known_hosts, *cfg, ctx, phases);
  phases.Finish();
  if (!client) {
    result.status = Status::kDown;
    if (ctx.Done()) {
      result.detail = "check cancelled before the handshake finished";
      result.err = ctx.Err();
    } else {
      result.detail = std::move(client.error().detail);
      result.err = std::move(client.error().err);
    }
    return result;
  }
  if (cfg->command.empty()) {
    result.status = Status::kUp;
    result.detail = "login succeeded";
    return result;
  }
  RunCommand(ctx, **client, *cfg, phases);
  return result;
}

}  // namespace rarada::addon::sshcheck
