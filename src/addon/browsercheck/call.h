// The one exchange with the browser runner: a request line out, an answer
// line back, over a fresh connection to its unix socket.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "browser/wire/wire.h"

namespace rarada::addon::browsercheck {

// Dials `socket` under `ctx`, writes the request and reads one answer line
// of at most wire::kMaxResponseLine bytes. The writing side stays open
// until the answer is in: the runner takes a half-close as the agent giving
// up. `wait` is ctx's budget, for the message when it runs out. Errors:
// "browser runner not configured on this box (<socket>): <dial error>"
// (wrapping ErrRunnerNotConfigured()) when no runner takes the connect;
// "browser runner: " and "send: ", "read: ", "no answer within <wait>: ",
// "decode: " or the dial error otherwise.
base::Expected<browser::wire::Response> Call(const base::Context& ctx, std::string_view socket,
                                             const browser::wire::Request& request, base::Duration wait);

// Whether a dial error holds a failed connect system call.
bool IsRefused(const base::Error& err);

}  // namespace rarada::addon::browsercheck
