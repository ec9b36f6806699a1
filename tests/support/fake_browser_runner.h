// For tests only: a stand-in for the browser runner on a real unix socket
// the test names. It speaks the runner's wire format (one request line in,
// one answer line out) and lets the test choose, per request, an answer,
// a line that breaks the format, a close without answer, or a hang until
// the agent goes away; it serves connections one at a time from a thread
// of its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "browser/wire/wire.h"

namespace rarada::testing {

class FakeBrowserRunner {
 public:
  // What the runner does with one request.
  struct Reply {
    std::string line{};  // written exactly as given (the newline is the caller's)
    bool hang = false;  // write nothing and wait for the agent to hang up
  };
  // Given the decoded request line (or its decoding error).
  using Handler = std::function<Reply(const base::Expected<browser::wire::Request>& request)>;

  // Listens on `path` (its directory must exist).
  static base::Expected<std::unique_ptr<FakeBrowserRunner>> Start(std::string path, Handler handler);
  ~FakeBrowserRunner();
  FakeBrowserRunner(const FakeBrowserRunner&) = delete;
  FakeBrowserRunner& operator=(const FakeBrowserRunner&) = delete;

  const std::string& path() const { return path_; }
  // The request lines read so far, in order.
  std::vector<std::string> Requests();
  // Waits up to `timeout` of real time until `n` requests have been read.
  bool WaitRequests(std::size_t n, base::Duration timeout);
  // Waits up to `timeout` of real time until the agent has hung up on a
  // hanging request.
  bool WaitHangUp(base::Duration timeout);

  // The answer line of a response, as the runner writes it.
  static Reply Answer(const browser::wire::Response& response);
  // The runner's answer to a request it refuses.
  static Reply BadRequest(const base::Error& err);
  // A handler that validates each request as the runner does and answers
  // a valid one with `response`.
  static Handler Validating(browser::wire::Response response);

 private:
  FakeBrowserRunner(std::string path, base::UniqueFd listener, base::UniqueFd stop, Handler handler);
  void Serve();
  void ServeOne(int conn);
  // Waits for the connection to be closed by the agent or the runner to
  // stop; true when the agent hung up.
  bool AwaitHangUp(int conn);

  std::string path_;
  base::UniqueFd listener_;
  base::UniqueFd stop_;  // an eventfd that ends the serving thread
  Handler handler_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  int hang_ups_ = 0;
  std::jthread server_;
};

}  // namespace rarada::testing
