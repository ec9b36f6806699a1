// A connected byte stream with movable deadlines: a plain `Conn` or a TLS
// connection over one. Protocol code (WebSocket frames, mail dialogues,
// HTTP/2) is written against this, so it runs the same with or without TLS.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace rarada::net {

struct SocketAddress;

class Stream {
 public:
  virtual ~Stream() = default;

  // At least one byte, waiting when none is there; 0 means the peer closed
  // the stream. The context form also ends with the context.
  virtual base::Expected<std::size_t> Read(std::span<char> buf) = 0;
  virtual base::Expected<std::size_t> Read(const base::Context& ctx, std::span<char> buf) = 0;
  // All of `data`, or the error.
  virtual base::Expected<std::size_t> Write(std::string_view data) = 0;
  virtual base::Expected<std::size_t> Write(const base::Context& ctx, std::string_view data) = 0;

  // Safe from any thread, also while a Read or Write waits.
  virtual void SetDeadline(base::MonoTime deadline) = 0;
  virtual void SetReadDeadline(base::MonoTime deadline) = 0;
  virtual void SetWriteDeadline(base::MonoTime deadline) = 0;

  virtual base::Expected<void> Close() = 0;

  virtual const SocketAddress& LocalAddress() const = 0;
  virtual const SocketAddress& RemoteAddress() const = 0;
};

}  // namespace rarada::net
