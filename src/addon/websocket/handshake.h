// The opening handshake and the exchange of one WebSocket check, over a
// stream (plain or TLS) and the buffered reader that holds what was read
// ahead of the answer's head.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "addon/websocket/settings.h"
#include "base/context.h"
#include "base/error.h"
#include "net/buffered_reader.h"
#include "net/http1_response.h"
#include "net/stream.h"

namespace rarada::addon::websocket {

inline constexpr std::int64_t kUpgradeBudget = 65536;
inline constexpr std::int64_t kReplyBudget = 65536;

// "upgrade response too large".
const base::Error& ErrUpgradeTooLarge();

// Reads from the stream, at most `remaining` bytes in all while that is not
// negative; at 0 every read fails with ErrUpgradeTooLarge().
class BudgetReader {
 public:
  BudgetReader(const base::Context& ctx, net::Stream& stream, std::int64_t remaining)
      : ctx_(ctx), stream_(stream), remaining_(remaining) {}
  base::Expected<std::size_t> Read(std::span<char> buf);
  void SetRemaining(std::int64_t remaining) { remaining_ = remaining; }

 private:
  const base::Context& ctx_;
  net::Stream& stream_;
  std::int64_t remaining_;
};

// The text of the upgrade request for `key`, in its fixed line order.
std::string UpgradeRequest(const Settings& settings, std::string_view key);

struct UpgradeOutcome {
  int status = 0;  // the answer's HTTP status; 0 when there was none
  base::Error err;
};

UpgradeOutcome Upgrade(const base::Context& ctx, net::Stream& stream, net::BufferedReader& reader,
                       const Settings& settings);

// Sends `send` when given, then reads frames until the first whole message,
// answering pings; gives the message.
base::Expected<std::string> Exchange(const base::Context& ctx, net::Stream& stream, net::BufferedReader& reader,
                                     const Settings& settings);

// Whether any line of the field `name`, split at commas, holds `token`
// (compared without regard to case).
bool HeaderHasToken(const net::ResponseHead& head, std::string_view name, std::string_view token);

}  // namespace rarada::addon::websocket
