// An OpenSSL server on 127.0.0.1 with an ephemeral port, for tests of TLS
// clients: it takes one connection at a time on its own thread, runs the
// handshake and hands each good one to a handler. Every socket wait is
// capped at five seconds, so a silent client cannot hold it up for long.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "tests/support/test_ca.h"

namespace rarada::testing {

class TestTlsServer {
 public:
  struct Options {
    PemPair leaf;
    std::string client_ca_pem{};     // non-empty: a client certificate is demanded
    std::vector<std::string> alpn{};  // protocols it may select, in its order of preference
    int max_version = 0;              // TLS1_2_VERSION caps it at 1.2; 0: no cap
  };
  // Runs after a completed handshake; the connection is closed after it.
  using Handler = std::function<void(SSL*)>;

  explicit TestTlsServer(Options options, Handler handler = {});
  ~TestTlsServer();
  TestTlsServer(const TestTlsServer&) = delete;
  TestTlsServer& operator=(const TestTlsServer&) = delete;

  // Binds and starts serving; false when that failed.
  bool Start();
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The server names the clients sent, one per handshake that got that far.
  std::vector<std::string> ServerNames() const;
  int Handshakes() const { return handshakes_.load(); }

 private:
  void Serve();
  static int NoteServerName(SSL* ssl, int* alert, void* arg);

  Options options_;
  Handler handler_;
  std::string alpn_wire_;  // the context points at it
  SSL_CTX* ctx_ = nullptr;
  base::UniqueFd listener_;
  base::UniqueFd stop_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
  std::atomic<int> handshakes_{0};
  mutable std::mutex mu_;
  std::vector<std::string> server_names_;
};

}  // namespace rarada::testing
