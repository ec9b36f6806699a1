// The error of a failed socket operation, in the form every check shows:
// "dial tcp 192.0.2.7:443: connect: connection refused",
// "read tcp 127.0.0.1:40000->127.0.0.1:80: i/o timeout".
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace rarada::net {

// "i/o timeout": a connection's deadline passed (or the context's deadline
// cut an operation short).
const base::Error& ErrTimeout();
// "use of closed network connection".
const base::Error& ErrClosed();

// The typed payload of an operation's error. Its text is
// "<op>[ <net>][ <source>-><addr>| <addr>]: <cause>".
struct OpError {
  std::string op{};      // "dial", "read", "write", "close"
  std::string net{};     // "tcp", "udp4", ...
  std::string source{};  // local address, when known
  std::string addr{};    // remote address, when known
  bool timeout = false;
};
base::Error MakeOpError(OpError op, const base::Error& cause);

// The error of a system call: "<call>: <errno text>" with base::SysErrno as
// payload; the errno text is lower case ("connection refused").
base::Error SyscallError(std::string_view call, int errnum);
// The errno's text, lower case like the rest of a message.
std::string ErrnoText(int errnum);
// ETIMEDOUT and EAGAIN are time-outs.
bool ErrnoIsTimeout(int errnum);

// What an operation cut short by `ctx` reports: "i/o timeout" wrapping
// ErrTimeout() and the deadline error, or "operation was canceled" wrapping
// ErrCanceled(). Only for a context that has ended.
base::Error ContextEndedError(const base::Context& ctx);

// True for a time-out anywhere in the chain: an operation whose deadline
// passed, a connect that timed out, a lookup that timed out, or the end of a
// context's deadline.
bool IsTimeout(const base::Error& err);

}  // namespace rarada::net
