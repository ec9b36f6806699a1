// An HTTP/2 server driven by libnghttp2 for tests of HTTP/2 clients, for the
// answers a library server will not give (a cut body, a bad frame, no
// answer at all). It serves one connection, plain on loopback or over a
// TLS connection that a TestTlsServer handler passes in, and answers each
// request with what the test's script says.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/test_listener.h"

namespace rarada::testing {

using H2TestFields = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it: every header field in order,
// pseudo-header fields included, and the body.
struct H2TestRequest {
  H2TestFields fields;
  std::string body;
  std::string Field(std::string_view name) const;  // the first value, or empty
};

struct H2TestAnswer {
  H2TestFields head = {{":status", "200"}};
  std::string body;
  H2TestFields trailers;  // none: the stream ends with the body (or the head)
  // Leaves the stream open: no head at all, or (with `stall_after_body`)
  // the head and body without the end of the stream.
  bool never = false;
  bool stall_after_body = false;
  // Closes the connection once the head and body are out, without ending
  // the stream.
  bool drop_after_body = false;
};

// Runs on the server's thread when a whole request has arrived, before the
// answer goes out (a test may advance its clock there).
using H2TestScript = std::function<H2TestAnswer(const H2TestRequest&)>;

// Serves HTTP/2 until the client closes the connection, a read or write
// fails, or an answer says to drop it. `read` gives the bytes read (0 at
// the end, negative on failure); `write` sends all of its bytes or fails.
void ServeH2(const std::function<long(char*, std::size_t)>& read, const std::function<bool(std::string_view)>& write,
             const H2TestScript& script, std::vector<H2TestRequest>& seen);

// Plain HTTP/2 (prior knowledge) on a loopback port: one connection, on a
// thread of its own, each socket wait capped at ten seconds.
class H2TestServer {
 public:
  explicit H2TestServer(H2TestScript script, bool v6 = false);
  ~H2TestServer();
  H2TestServer(const H2TestServer&) = delete;
  H2TestServer& operator=(const H2TestServer&) = delete;

  std::string host() const { return listener_.host(); }
  std::uint16_t port() const { return listener_.port(); }
  std::string address() const { return listener_.address(); }

  // Waits for the connection to end, then gives the requests it carried.
  std::vector<H2TestRequest> Requests();

 private:
  net::testing::LoopbackSocket listener_;
  H2TestScript script_;
  std::vector<H2TestRequest> seen_;
  std::jthread thread_;
};

}  // namespace rarada::testing
