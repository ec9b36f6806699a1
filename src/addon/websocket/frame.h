// RFC 6455 frames as the check writes and reads them: every client frame
// masked with fresh random bytes and sent in one write; every server frame
// bounded before its payload is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/buffered_reader.h"
#include "net/stream.h"

namespace rarada::addon::websocket {

inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xA;

struct Frame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::string payload;
};

// The whole client frame: FIN, `opcode`, the mask bit and length, the mask,
// the masked payload. Fails only when the random source does.
base::Expected<std::string> EncodeClientFrame(std::uint8_t opcode, std::string_view payload);

// Encodes and sends one frame with one write.
base::Expected<void> WriteFrame(const base::Context& ctx, net::Stream& stream, std::uint8_t opcode,
                                std::string_view payload);

// One server frame whose payload, counted as at least one byte so that
// empty frames use up the allowance too, fits in `allowed` bytes (a
// negative allowance counts as 0).
base::Expected<Frame> ReadFrame(net::BufferedReader& reader, std::int64_t allowed);

// The Sec-WebSocket-Accept value a server must answer `key` with.
std::string AcceptKey(std::string_view key);

}  // namespace rarada::addon::websocket
