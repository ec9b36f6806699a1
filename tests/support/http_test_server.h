// A cpp-httplib server on 127.0.0.1 with an ephemeral port, over plain HTTP
// or HTTPS, run on its own thread for the length of a test. Handlers are
// registered on server() before Start().
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/support/test_ca.h"

namespace rarada::testing {

class TestHttpServer {
 public:
  // Plain HTTP.
  TestHttpServer();
  // HTTPS with `leaf`; a non-empty `client_ca_pem` demands a client
  // certificate issued by that authority.
  explicit TestHttpServer(const PemPair& leaf, const std::string& client_ca_pem = "");
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds `host` (a loopback address) and starts serving; false when the
  // port could not be bound.
  bool Start(const std::string& host = "127.0.0.1");
  int port() const { return port_; }
  // "http://<host>:<port><path>" (https for a TLS server).
  std::string Url(const std::string& path = "/") const;
  // The same with "localhost" as the host.
  std::string LocalhostUrl(const std::string& path = "/") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::string host_ = "127.0.0.1";
  int port_ = -1;
  std::jthread thread_;
};

}  // namespace rarada::testing
