// A real SMTP server for one test: Debian's python3-aiosmtpd on a loopback
// port, with STARTTLS, TLS from the first byte or neither, and AUTH PLAIN
// and LOGIN for one user once the connection is encrypted. Every line it
// reads and every login it checks goes to a record the test can read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/python_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace rarada::testing {

struct SmtpdOptions {
  std::string mode = "starttls";  // "starttls", "implicit" or "plain"
  PemPair leaf{};                 // for "starttls" and "implicit"
  std::vector<std::string> exclude_mechanisms{};  // such as {"PLAIN"}
  std::string user = "alice";
  std::string password = "correct horse";
};

class TestSmtpd {
 public:
  static base::Expected<std::unique_ptr<TestSmtpd>> Start(const SmtpdOptions& options);

  std::string Address() const { return "127.0.0.1:" + std::to_string(peer_->port()); }
  // The lines the server read (AUTH arguments masked) and one
  // "authenticator <mechanism> <user>" line per login it checked.
  std::string Record() const;

 private:
  TestSmtpd(std::unique_ptr<PythonPeer> peer, std::unique_ptr<TempDir> record_dir)
      : peer_(std::move(peer)), record_dir_(std::move(record_dir)) {}
  std::unique_ptr<PythonPeer> peer_;
  std::unique_ptr<TempDir> record_dir_;
};

}  // namespace rarada::testing
