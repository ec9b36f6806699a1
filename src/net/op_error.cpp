#include "net/op_error.h"

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/format.h"
#include "net/dns_error.h"

namespace rarada::net {

const base::Error& ErrTimeout() {
  static const base::Error err = base::Error::New("i/o timeout");
  return err;
}

const base::Error& ErrClosed() {
  static const base::Error err = base::Error::New("use of closed network connection");
  return err;
}

base::Error MakeOpError(OpError op, const base::Error& cause) {
  std::string text = op.op;
  if (!op.net.empty()) text += " " + op.net;
  if (!op.source.empty()) text += " " + op.source;
  if (!op.addr.empty()) text += (op.source.empty() ? " " : "->") + op.addr;
  text += ": " + cause.Text();
  return base::Error::Typed(std::move(text), std::move(op), {cause});
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be `buf`.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool ErrnoIsTimeout(int errnum) { return errnum == ETIMEDOUT || errnum == EAGAIN || errnum == EWOULDBLOCK; }

base::Error SyscallError(std::string_view call, int errnum) {
  return base::Error::Typed(fmt::format("{}: {}", call, ErrnoText(errnum)), base::SysErrno{errnum, std::string(call)});
}

base::Error ContextEndedError(const base::Context& ctx) {
  base::Error cause = ctx.Err();
  if (base::Is(cause, base::ErrDeadlineExceeded())) {
    return base::Error::WithCauses(ErrTimeout().Text(), {ErrTimeout(), cause});
  }
  return base::Error::WithCauses("operation was canceled", {cause ? cause : base::ErrCanceled()});
}

bool IsTimeout(const base::Error& err) {
  if (const auto* op = base::As<OpError>(err); op && op->timeout) return true;
  if (const auto* dns = base::As<DnsError>(err); dns && dns->is_timeout) return true;
  return base::Is(err, ErrTimeout()) || base::Is(err, base::ErrDeadlineExceeded());
}

}  // namespace rarada::net
