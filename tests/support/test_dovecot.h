// A real Dovecot IMAP and POP3 server for one test: its own configuration,
// state and passwd-file user in a temporary directory, and four loopback
// listeners (IMAP and POP3, each with STARTTLS and with TLS from the first
// byte) that the test binds on ephemeral ports and hands to Dovecot as
// activated sockets, so no port is ever guessed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "tests/support/temp_dir.h"

namespace rarada::testing {

struct DovecotOptions {
  std::string cert_pem;  // the leaf and any intermediates
  std::string key_pem;
  std::string user = "alice";
  std::string password = "correct horse";
};

class TestDovecot {
 public:
  // Fails when Dovecot is not installed or the listeners cannot bind.
  static base::Expected<std::unique_ptr<TestDovecot>> Start(const DovecotOptions& options);
  ~TestDovecot();
  TestDovecot(const TestDovecot&) = delete;
  TestDovecot& operator=(const TestDovecot&) = delete;

  // "127.0.0.1:<port>" of each listener.
  std::string Imap() const { return Address(ports_[0]); }
  std::string Imaps() const { return Address(ports_[1]); }
  std::string Pop3() const { return Address(ports_[2]); }
  std::string Pop3s() const { return Address(ports_[3]); }
  // What Dovecot logged (logins, refusals).
  std::string Log() const;

 private:
  TestDovecot() = default;
  static std::string Address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  TempDir dir_{"rarada-dovecot"};
  std::uint16_t ports_[4] = {};
  pid_t pid_ = -1;
};

}  // namespace rarada::testing
