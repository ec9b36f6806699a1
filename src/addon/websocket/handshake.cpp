#include "addon/websocket/handshake.h"

#include <fmt/format.h>

#include <algorithm>

#include "addon/websocket/frame.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/text.h"

namespace rarada::addon::websocket {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

const base::Error& ErrUpgradeTooLarge() {
  static const base::Error err = base::Error::New("upgrade response too large");
  return err;
}

base::Expected<std::size_t> BudgetReader::Read(std::span<char> buf) {
  if (remaining_ < 0) return stream_.Read(ctx_, buf);
  if (remaining_ == 0) return base::Fail(ErrUpgradeTooLarge());
  if (static_cast<std::int64_t>(buf.size()) > remaining_) buf = buf.first(static_cast<std::size_t>(remaining_));
  auto got = stream_.Read(ctx_, buf);
  if (got) remaining_ -= static_cast<std::int64_t>(*got);
  return got;
}

std::string UpgradeRequest(const Settings& settings, std::string_view key) {
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", settings.request_target, settings.host_value);
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  req += fmt::format("Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n", key);
  if (!settings.subprotocol.empty()) req += fmt::format("Sec-WebSocket-Protocol: {}\r\n", settings.subprotocol);
  // std::map keeps the names in byte order.
  for (const auto& [name, value] : settings.headers) req += fmt::format("{}: {}\r\n", name, value);
  req += "\r\n";
  return req;
}

bool HeaderHasToken(const net::ResponseHead& head, std::string_view name, std::string_view token) {
  const auto* values = head.Values(name);
  if (values == nullptr) return false;
  for (const std::string& line : *values) {
    for (const std::string& part : base::Split(line, ",")) {
      if (EqualFold(base::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

UpgradeOutcome Upgrade(const base::Context& ctx, net::Stream& stream, net::BufferedReader& reader,
                       const Settings& settings) {
  auto raw_key = base::RandomBytes(16);
  if (!raw_key) return {0, raw_key.error()};
  const std::string key = base::Base64Encode(*raw_key);

  if (auto wrote = stream.Write(ctx, UpgradeRequest(settings, key)); !wrote) {
    return {0, base::Errorf("sending the upgrade failed: {}", wrote.error())};
  }
  auto head = net::ReadResponseHead(reader);
  if (!head) {
    if (base::Is(head.error(), ErrUpgradeTooLarge())) return {0, ErrUpgradeTooLarge()};
    return {0, base::Errorf("no HTTP response to the upgrade: {}", head.error())};
  }
  if (head->status != 101) {
    return {head->status, base::Error::New(fmt::format("upgrade refused with HTTP {}", head->status))};
  }
  if (!EqualFold(head->Get("Upgrade"), "websocket") || !HeaderHasToken(*head, "Connection", "upgrade")) {
    return {101, base::Error::New("server switched to something other than WebSocket")};
  }
  if (head->Get("Sec-WebSocket-Accept") != AcceptKey(key)) {
    return {101, base::Error::New("server's Sec-WebSocket-Accept does not match")};
  }
  if (!settings.subprotocol.empty() && head->Get("Sec-WebSocket-Protocol") != settings.subprotocol) {
    return {101, base::Error::New(
                     fmt::format("server did not accept subprotocol {}", base::Quote(settings.subprotocol)))};
  }
  return {101, {}};
}

base::Expected<std::string> Exchange(const base::Context& ctx, net::Stream& stream, net::BufferedReader& reader,
                                     const Settings& settings) {
  if (settings.has_send) {
    if (auto sent = WriteFrame(ctx, stream, kOpText, settings.send); !sent) {
      return base::Fail(base::Errorf("sending the message failed: {}", sent.error()));
    }
  }
  std::int64_t total = 0;
  bool open = false;
  std::string message;
  for (;;) {
    auto frame = ReadFrame(reader, kReplyBudget - total);
    if (!frame) return base::Fail(frame.error());
    total += std::max<std::int64_t>(1, static_cast<std::int64_t>(frame->payload.size()));
    switch (frame->opcode) {
      case kOpContinuation:
        if (!open) return base::Fail("server sent a continuation with no message");
        message += frame->payload;
        break;
      case kOpText:
      case kOpBinary:
        if (open) return base::Fail("server interleaved two messages");
        open = true;
        message = std::move(frame->payload);
        break;
      case kOpClose:
        return base::Fail("closed by server");
      case kOpPing:
        if (auto pong = WriteFrame(ctx, stream, kOpPong, frame->payload); !pong) {
          return base::Fail(base::Errorf("answering a ping failed: {}", pong.error()));
        }
        continue;
      case kOpPong:
        continue;
      default:
        return base::Fail(fmt::format("server sent unknown opcode {:#x}", static_cast<unsigned>(frame->opcode)));
    }
    if (frame->fin) return message;
  }
}

}  // namespace rarada::addon::websocket
