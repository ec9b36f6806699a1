#include "addon/sshcheck/ssh_session.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/hash.h"
#include "base/text.h"

namespace rarada::addon::sshcheck {

namespace {

// The rest of libssh's host-key algorithms, after the ones known_hosts
// holds for the host; names this libssh lacks are dropped by it.
constexpr std::string_view kHostKeyAlgorithms[] = {
    "ssh-ed25519",         "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512",        "rsa-sha2-256",
};

// Exit codes of a command ended by a signal, as a shell reports them.
int SignalExitCode(std::string_view name) {
  static const std::map<std::string_view, int> numbers = {
      {"HUP", 1},  {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"TRAP", 5},  {"ABRT", 6},  {"BUS", 7},  {"FPE", 8},
      {"KILL", 9}, {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
  };
  auto it = numbers.find(name);
  return 128 + (it == numbers.end() ? 0 : it->second);
}

struct PassphraseProbe {
  bool asked = false;
};

int RefusePassphrase(const char*, char*, std::size_t, int, int, void* userdata) {
  static_cast<PassphraseProbe*>(userdata)->asked = true;
  return -1;
}

// What the channel's callbacks saw.
struct ChannelEvents {
  BoundedBuffer* out = nullptr;
  BoundedBuffer* err = nullptr;
  std::optional<int> exit_status;
  std::string exit_signal;
  bool closed = false;
};

int OnData(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* userdata) {
  auto* events = static_cast<ChannelEvents*>(userdata);
  std::string_view bytes(static_cast<const char*>(data), len);
  (is_stderr ? events->err : events->out)->Write(bytes);
  return static_cast<int>(len);
}

void OnExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<ChannelEvents*>(userdata)->exit_status = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* userdata) {
  static_cast<ChannelEvents*>(userdata)->exit_signal = signal != nullptr ? signal : "";
}

void OnClose(ssh_session, ssh_channel, void* userdata) { static_cast<ChannelEvents*>(userdata)->closed = true; }

// Milliseconds to the context's deadline (at least 1), or a second when it
// has none; the wait also ends when the socket is shut down.
int PollMillis(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return 1000;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ctx.GetClock().MonoNow()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 1000));
}

}  // namespace

base::Expected<PrivateKey> ParsePrivateKey(const std::string& text) {
  auto ssh = LoadLibSsh();
  if (!ssh) return base::Fail(ssh.error());
  PassphraseProbe probe;
  ssh_key key = nullptr;
  int rc = (*ssh)->ssh_pki_import_privkey_base64(text.c_str(), nullptr, RefusePassphrase, &probe, &key);
  PrivateKey owned(key, KeyFree{*ssh});
  if (probe.asked) return base::Fail("the key is protected by a pass phrase, which this check never asks for");
  if (rc != SSH_OK || !owned) return base::Fail("not an unencrypted private key in OpenSSH or PEM form");
  if ((*ssh)->ssh_key_is_private(owned.get()) != 1) return base::Fail("not a private key");
  return owned;
}

base::Expected<std::unique_ptr<Session>> Session::New(base::UniqueFd socket, const std::string& host,
                                                      const std::string& user,
                                                      const std::vector<std::string>& host_key_algorithms,
                                                      long timeout_seconds) {
  auto ssh = LoadLibSsh();
  if (!ssh) return base::Fail(ssh.error());
  ssh_session raw = (*ssh)->ssh_new();
  if (raw == nullptr) return base::Fail("ssh: could not make a session");
  std::unique_ptr<Session> session(new Session(*ssh, raw));

  std::vector<std::string> algorithms = host_key_algorithms;
  for (std::string_view name : kHostKeyAlgorithms) {
    if (std::find(algorithms.begin(), algorithms.end(), name) == algorithms.end()) algorithms.emplace_back(name);
  }
  const std::string host_keys = base::Join(algorithms, ",");
  const int no = 0;
  const int quiet = SSH_LOG_NOLOG;
  // The options that would read files of the host's (ssh_config, the
  // default keys, the agent, libssh's own known_hosts) are all off or unused:
  // the socket is ours and the host key is judged by the caller.
  struct Option {
    ssh_options_e option;
    const void* value;
    const char* name;
  };
  const Option options[] = {
      {SSH_OPTIONS_PROCESS_CONFIG, &no, "process config"},
      {SSH_OPTIONS_LOG_VERBOSITY, &quiet, "log verbosity"},
      {SSH_OPTIONS_HOST, host.c_str(), "host"},
      {SSH_OPTIONS_USER, user.c_str(), "user"},
      {SSH_OPTIONS_HOSTKEYS, host_keys.c_str(), "host keys"},
      // libssh reads its known_hosts files to reorder the host-key
      // algorithms even when told which to ask for; pointed at an empty
      // file, it never reads the user's or the system's.
      {SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "known_hosts"},
      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "global known_hosts"},
      {SSH_OPTIONS_TIMEOUT, &timeout_seconds, "timeout"},
      {SSH_OPTIONS_PASSWORD_AUTH, &no, "password auth"},
      {SSH_OPTIONS_KBDINT_AUTH, &no, "keyboard-interactive auth"},
      {SSH_OPTIONS_GSSAPI_AUTH, &no, "gssapi auth"},
  };
  for (const Option& option : options) {
    if ((*ssh)->ssh_options_set(raw, option.option, option.value) != SSH_OK) {
      return base::Fail(session->LastError(fmt::format("ssh: set {}", option.name)));
    }
  }
  // Set last: from here the session owns the descriptor.
  socket_t fd = socket.release();
  if ((*ssh)->ssh_options_set(raw, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    ::close(fd);
    return base::Fail(session->LastError("ssh: set socket"));
  }
  return session;
}

Session::~Session() {
  if (channel_ != nullptr) {
    if (ssh_->ssh_channel_is_open(channel_)) ssh_->ssh_channel_close(channel_);
    ssh_->ssh_channel_free(channel_);
  }
  if (connected_) ssh_->ssh_disconnect(session_);
  ssh_->ssh_free(session_);
}

base::Error Session::LastError(std::string_view op) const {
  const char* text = ssh_->ssh_get_error(session_);
  if (text == nullptr || *text == '\0') text = "unknown error";
  return base::Error::New(fmt::format("{}: {}", op, text));
}

base::Expected<void> Session::Handshake() {
  int rc = ssh_->ssh_connect(session_);
  connected_ = true;
  if (rc != SSH_OK) return base::Fail(LastError("ssh: handshake"));
  return {};
}

base::Expected<std::string> Session::ServerKeyBlob() {
  ssh_key key = nullptr;
  if (ssh_->ssh_get_server_publickey(session_, &key) != SSH_OK || key == nullptr) {
    return base::Fail(LastError("ssh: server host key"));
  }
  PrivateKey owned(key, KeyFree{ssh_});
  char* b64 = nullptr;
  if (ssh_->ssh_pki_export_pubkey_base64(owned.get(), &b64) != SSH_OK || b64 == nullptr) {
    return base::Fail("ssh: server host key: cannot be exported");
  }
  std::string text(b64);
  ssh_->ssh_string_free_char(b64);
  auto blob = base::Base64Decode(text);
  if (!blob) return base::Fail("ssh: server host key: cannot be exported");
  return std::move(*blob);
}

base::Expected<void> Session::Authenticate(const PrivateKey& key) {
  int rc = ssh_->ssh_userauth_publickey(session_, nullptr, key.get());
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_DENIED) return base::Fail("ssh: the server refused the key");
  if (rc == SSH_AUTH_PARTIAL) return base::Fail("ssh: the server wants a further authentication method");
  return base::Fail(LastError("ssh: authentication"));
}

base::Expected<void> Session::OpenChannel() {
  channel_ = ssh_->ssh_channel_new(session_);
  if (channel_ == nullptr) return base::Fail(LastError("ssh: new channel"));
  if (ssh_->ssh_channel_open_session(channel_) != SSH_OK) return base::Fail(LastError("ssh: open session"));
  return {};
}

CommandEnd Session::Run(const base::Context& ctx, const std::string& command, BoundedBuffer& out,
                        BoundedBuffer& err) {
  ChannelEvents events;
  events.out = &out;
  events.err = &err;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &events;
  callbacks.channel_data_function = OnData;
  callbacks.channel_exit_status_function = OnExitStatus;
  callbacks.channel_exit_signal_function = OnExitSignal;
  callbacks.channel_close_function = OnClose;
  ssh_callbacks_init(&callbacks);
  if (ssh_->ssh_set_channel_callbacks(channel_, &callbacks) != SSH_OK) {
    return {.err = LastError("ssh: channel callbacks")};
  }
  CommandEnd end;
  if (ssh_->ssh_channel_request_exec(channel_, command.c_str()) != SSH_OK) {
    end.err = LastError("ssh: exec");
  } else {
    // The callbacks point into this frame: the event loop runs only here.
    std::unique_ptr<ssh_event_struct, void (*)(ssh_event)> event(ssh_->ssh_event_new(), ssh_->ssh_event_free);
    if (!event || ssh_->ssh_event_add_session(event.get(), session_) != SSH_OK) {
      end.err = base::Error::New("ssh: could not wait for the command");
    } else {
      while (!events.closed && !ctx.Done()) {
        if (ssh_->ssh_event_dopoll(event.get(), PollMillis(ctx)) == SSH_ERROR) {
          end.err = LastError("ssh: session");
          break;
        }
      }
      ssh_->ssh_event_remove_session(event.get(), session_);
    }
  }
  ssh_->ssh_remove_channel_callbacks(channel_, &callbacks);
  if (events.exit_status) {
    end.exited = true;
    end.exit_code = *events.exit_status;
    end.err = {};
  } else if (!events.exit_signal.empty()) {
    end.exited = true;
    end.exit_code = SignalExitCode(events.exit_signal);
    end.err = {};
  } else if (!end.err) {
    end.err = base::Error::New(ctx.Done() ? ctx.Err().Text() : "ssh: the session ended without an exit status");
  }
  return end;
}

}  // namespace rarada::addon::sshcheck
