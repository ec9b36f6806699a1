#include "base/clock.h"
#include "tests/support/http_test_server.h"

#include <chrono>
#include <csignal>

namespace rarada::testing {

namespace {

// A peer that closes first must not kill the test binary with SIGPIPE
// from a TLS write; the agent's main ignores it the same way.
void IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void Tune(httplib::Server& server) {
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(30);
}

}  // namespace

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) {
  IgnoreSigpipe();
  Tune(*server_);
}

TestHttpServer::TestHttpServer(const PemPair& leaf, const std::string& client_ca_pem) : tls_(true) {
  IgnoreSigpipe();
  server_ = std::make_unique<httplib::SSLServer>(
      [&](SSL_CTX& ctx) { return ConfigureServerContext(ctx, leaf, client_ca_pem); });
  Tune(*server_);
}

TestHttpServer::~TestHttpServer() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

bool TestHttpServer::Start(const std::string& host) {
  if (!server_->is_valid()) return false;
  host_ = host;
  port_ = server_->bind_to_any_port(host_);
  if (port_ <= 0) return false;
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the loop runs, so wait for it to begin.
  auto give_up = base::SteadyNow() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (base::SteadyNow() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string TestHttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_) + path;
}

std::string TestHttpServer::LocalhostUrl(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) + path;
}

}  // namespace rarada::testing
