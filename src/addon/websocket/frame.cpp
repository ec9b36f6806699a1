#include "addon/websocket/frame.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/hash.h"
#include "net/eof.h"

namespace rarada::addon::websocket {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::int64_t kReplyBudgetKiB = 64;

}  // namespace

base::Expected<std::string> EncodeClientFrame(std::uint8_t opcode, std::string_view payload) {
  auto mask = base::RandomBytes(4);
  if (!mask) return base::Fail(mask.error());
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(0xFE));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
  } else {
    frame.push_back(static_cast<char>(0xFF));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  frame += *mask;
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ (*mask)[i % 4]));
  return frame;
}

base::Expected<void> WriteFrame(const base::Context& ctx, net::Stream& stream, std::uint8_t opcode,
                                std::string_view payload) {
  auto frame = EncodeClientFrame(opcode, payload);
  if (!frame) return base::Fail(frame.error());
  if (auto wrote = stream.Write(ctx, *frame); !wrote) return base::Fail(wrote.error());
  return {};
}

base::Expected<Frame> ReadFrame(net::BufferedReader& reader, std::int64_t allowed) {
  unsigned char head[2];
  if (auto got = reader.ReadFull(std::span<char>(reinterpret_cast<char*>(head), 2)); !got) {
    if (base::Is(got.error(), net::ErrEof())) return base::Fail("closed by server");
    return base::Fail(base::Errorf("reading a frame failed: {}", got.error()));
  }
  if (head[1] & 0x80) return base::Fail("server sent a masked frame");
  Frame frame;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0F;
  std::uint64_t length = head[1] & 0x7F;
  if (length == 126 || length == 127) {
    unsigned char ext[8];
    const std::size_t n = length == 126 ? 2 : 8;
    if (auto got = reader.ReadFull(std::span<char>(reinterpret_cast<char*>(ext), n)); !got) {
      return base::Fail(base::Errorf("reading a frame failed: {}", got.error()));
    }
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
  }
  // Unsigned throughout: a declared length near 2^64 can never pass.
  const std::uint64_t allowance = allowed < 0 ? 0 : static_cast<std::uint64_t>(allowed);
  const std::uint64_t cost = length == 0 ? 1 : length;
  if (cost > allowance) return base::Fail(fmt::format("reply larger than {} KiB", kReplyBudgetKiB));
  frame.payload.resize(static_cast<std::size_t>(length));
  if (auto got = reader.ReadFull(std::span<char>(frame.payload.data(), frame.payload.size())); !got) {
    return base::Fail(base::Errorf("reading a frame failed: {}", got.error()));
  }
  return frame;
}

std::string AcceptKey(std::string_view key) {
  auto digest = base::Sha1(std::string(key) + std::string(kAcceptGuid));
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace rarada::addon::websocket
