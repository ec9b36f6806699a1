// A real OpenSSH server for one test: its own host key, configuration and
// authorized_keys in a temporary directory, serving each connection to a
// loopback listener on an ephemeral port with its own `sshd -i`. Client
// keys are made by ssh-keygen, so the files are exactly what users have.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "net/test_listener.h"
#include "tests/support/temp_dir.h"

namespace rarada::testing {

// Runs a program to its end with standard input from /dev/null and its
// output into `log` (appended); its exit status, or why it did not run.
base::Expected<int> RunToEnd(const std::vector<std::string>& argv, const std::string& log);

struct ClientKeyOptions {
  std::string type = "ed25519";  // ssh-keygen's -t
  std::string passphrase;        // empty: unencrypted
  bool pem = false;              // PEM form instead of OpenSSH's
  bool authorized = true;        // listed in the server's authorized_keys
};

class TestSshd {
 public:
  // Fails when sshd or ssh-keygen is missing or the listener cannot bind.
  static base::Expected<std::unique_ptr<TestSshd>> Start();
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const { return listener_.address(); }
  std::uint16_t Port() const { return listener_.port(); }
  const std::string& Dir() const { return dir_.path(); }
  // The user every login is for: the one running the test.
  const std::string& User() const { return user_; }
  // "<type> <base64>" of the server's host key.
  const std::string& HostKey() const { return host_key_; }

  // A new client key pair under Dir(); the private key's path.
  base::Expected<std::string> NewClientKey(const std::string& name, const ClientKeyOptions& options = {});
  // "<type> <base64>" of a fresh key the server does not have.
  base::Expected<std::string> OtherHostKey();
  // Signs the host key with a CA of the test's own (ssh-keygen -h) for
  // `principals` (comma-separated) and `validity` (ssh-keygen's -V), and has
  // the server present the certificate beside its plain key; "<type>
  // <base64>" of the CA's public key.
  base::Expected<std::string> CertifyHostKey(const std::string& principals, const std::string& validity = "-5m:+1h");
  // The exit status of OpenSSH's own client logging in to Address() with
  // `key` and nothing but `known_hosts` to judge the host key: the oracle.
  base::Expected<int> OpenSshLogin(const std::string& key, const std::string& known_hosts);
  // What the server processes wrote to their standard error.
  std::string Log() const;

 private:
  TestSshd() = default;
  void Serve();
  void Spawn(base::UniqueFd connection);

  TempDir dir_{"rarada-sshd"};
  net::testing::LoopbackSocket listener_;
  std::string user_;
  std::string host_key_;
  std::string config_;
  base::UniqueFd stop_;  // an eventfd that ends Serve
  std::jthread thread_;
  std::mutex mu_;
  std::vector<pid_t> children_;
  int keys_made_ = 0;
};

}  // namespace rarada::testing
