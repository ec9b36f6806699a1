// A listening unix stream socket whose accepts end with a context, for the
// browser runner's sockets (its own, and the two it hands to each sandbox).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace rarada::base {
class Context;
}

namespace rarada::net {

class Conn;

class UnixListener {
 public:
  // Binds and listens at `path`, which must not exist: "listen unix <path>:
  // <call>: ..." with the errno.
  static base::Expected<std::unique_ptr<UnixListener>> Listen(const std::string& path);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // The next connection, waiting together with `ctx`: the context's end
  // gives "accept unix <path>: operation was canceled" wrapping its error;
  // a closed listener gives ErrClosed().
  base::Expected<std::unique_ptr<Conn>> Accept(const base::Context& ctx);

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_.get(); }
  // Closes the socket, and removes its file when `unlink` (a file left in
  // place is what the next Listen of a server replaces). Not to be called
  // while another thread waits in Accept: end its context first.
  void Close(bool unlink = true);

 private:
  UnixListener(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  base::UniqueFd fd_;
};

}  // namespace rarada::net
