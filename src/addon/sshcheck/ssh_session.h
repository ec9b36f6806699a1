// libssh, driven over a socket that our own Network dialled: no ssh_config,
// no known_hosts of libssh's own (the caller judges the host key), and the
// one public key it is given as the only way to log in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/sshcheck/bounded_buffer.h"
#include "addon/sshcheck/libssh_api.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace rarada::addon::sshcheck {

struct KeyFree {
  const LibSsh* ssh = nullptr;
  void operator()(ssh_key key) const { ssh->ssh_key_free(key); }
};
using PrivateKey = std::unique_ptr<ssh_key_struct, KeyFree>;

// An unencrypted private key in OpenSSH or PEM form. A key protected by a
// pass phrase is refused; nothing ever prompts for one. Loads libssh.
base::Expected<PrivateKey> ParsePrivateKey(const std::string& text);

// How a command ended: its exit status, or (`exited` false) the reason it
// has none.
struct CommandEnd {
  bool exited = false;
  int exit_code = 0;
  base::Error err;
};

// One client session. Every call blocks the calling thread; shutting the
// socket down (from any thread) ends a call in progress with an error.
class Session {
 public:
  // `socket` is a descriptor of libssh's own, which closes it; the caller
  // keeps its own descriptor of the same socket. `host_key_algorithms` are
  // asked for first; `timeout_seconds` bounds each wait of libssh's.
  static base::Expected<std::unique_ptr<Session>> New(base::UniqueFd socket, const std::string& host,
                                                      const std::string& user,
                                                      const std::vector<std::string>& host_key_algorithms,
                                                      long timeout_seconds);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The key exchange, up to the server's proven host key.
  base::Expected<void> Handshake();
  // The host key the server proved, in its wire form.
  base::Expected<std::string> ServerKeyBlob();
  // Public-key authentication with `key` and nothing else.
  base::Expected<void> Authenticate(const PrivateKey& key);
  // Opens a session channel.
  base::Expected<void> OpenChannel();
  // Runs `command` on the open channel and waits for it, within `ctx`,
  // keeping its standard output and error in the two buffers.
  CommandEnd Run(const base::Context& ctx, const std::string& command, BoundedBuffer& out, BoundedBuffer& err);

 private:
  Session(const LibSsh* ssh, ssh_session session) : ssh_(ssh), session_(session) {}
  base::Error LastError(std::string_view op) const;

  const LibSsh* ssh_;
  ssh_session session_;
  ssh_channel channel_ = nullptr;
  bool connected_ = false;
};

}  // namespace rarada::addon::sshcheck
