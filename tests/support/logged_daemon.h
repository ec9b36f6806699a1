// A server program a test starts in the foreground: its standard output and
// error collected as its log, ready once the log says so, and ended with
// SIGTERM and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace rarada::testing {

// A port free on 127.0.0.1 for both UDP and TCP at the moment of asking. A
// program that binds its own sockets may find it taken by then; its starter
// then tries again with another one.
base::Expected<int> FreeLoopbackPort();
// `port`, or a free one (FreeLoopbackPort) when it is 0.
base::Expected<int> PortOrFree(int port);

class LoggedDaemon {
 public:
  // Runs `argv` and waits until its log holds `ready_text` `times` times; a
  // program that ends first, or says nothing of the kind within thirty
  // seconds (a bound on a broken start, not a wait for time), is an error
  // with its log.
  static base::Expected<std::unique_ptr<LoggedDaemon>> Start(const std::vector<std::string>& argv,
                                                             const std::string& ready_text, std::size_t times = 1);
  ~LoggedDaemon();
  LoggedDaemon(const LoggedDaemon&) = delete;
  LoggedDaemon& operator=(const LoggedDaemon&) = delete;

  std::string Log() const;

 private:
  LoggedDaemon() = default;
  void Stop();

  pid_t pid_ = -1;
  std::jthread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string log_;
  bool closed_ = false;
};

}  // namespace rarada::testing
