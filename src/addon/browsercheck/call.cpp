#include "addon/browsercheck/call.h"

#include <array>
#include <string>

#include "addon/browsercheck/browsercheck.h"
#include "base/fd.h"
#include "base/format.h"
#include "net/conn.h"
#include "net/dial.h"
#include "net/eof.h"

namespace rarada::addon::browsercheck {
namespace {

constexpr std::size_t kReadChunk = 4096;

// Up to and including the first newline, never more than the cap: a line
// that reaches the cap, or a stream that ends first, fails with the end of
// the stream, as a reader limited to the cap would.
base::Expected<std::string> ReadLine(const base::Context& ctx, net::Conn& conn) {
  std::string line;
  std::array<char, kReadChunk> buf{};
  while (line.size() < browser::wire::kMaxResponseLine) {
    const std::size_t want = std::min(buf.size(), browser::wire::kMaxResponseLine - line.size());
    auto n = conn.Read(ctx, std::span<char>(buf.data(), want));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    std::string_view got(buf.data(), *n);
    if (std::size_t end = got.find('\n'); end != std::string_view::npos) {
      line.append(got.substr(0, end + 1));
      return line;
    }
    line.append(got);
  }
  return base::Fail(net::ErrEof());
}

}  // namespace

bool IsRefused(const base::Error& err) {
  const auto* sys = base::As<base::SysErrno>(err);
  return sys != nullptr && sys->call == "connect";
}

base::Expected<browser::wire::Response> Call(const base::Context& ctx, std::string_view socket,
                                             const browser::wire::Request& request, base::Duration wait) {
  auto conn = net::DialUnix(ctx, socket);
  if (!conn) {
    if (IsRefused(conn.error())) {
      return base::Fail(base::Errorf("{} ({}): {}", ErrRunnerNotConfigured(), socket, conn.error()));
    }
    return base::Fail(base::Wrap("browser runner", conn.error()));
  }
  auto line = browser::wire::EncodeLine(request);
  if (!line) return base::Fail(base::Wrap("browser runner: send", line.error()));
  if (auto sent = (*conn)->Write(ctx, *line); !sent) {
    return base::Fail(base::Wrap("browser runner: send", sent.error()));
  }
  auto answer = ReadLine(ctx, **conn);
  if (!answer) {
    if (ctx.Done()) {
      return base::Fail(base::Errorf("browser runner: no answer within {}: {}", base::FormatDuration(wait), ctx.Err()));
    }
    return base::Fail(base::Wrap("browser runner: read", answer.error()));
  }
  auto response = browser::wire::DecodeResponse(*answer);
  if (!response) return base::Fail(base::Wrap("browser runner: decode", response.error()));
  return response;
}

}  // namespace rarada::addon::browsercheck
