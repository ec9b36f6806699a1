// A check's settings as one digest, so a reconcile restarts a server-owned
// check only when something that shapes its runs changed, secrets included
// (through the Env's digest, never its values).
#pragma once

#include <array>
#include <cstdint>

#include "base/duration.h"
#include "config/config.h"

namespace rarada::runner {

// Raw, as it is only ever compared within the process: a running check keeps
// one for its whole life.
using Fingerprint = std::array<std::uint8_t, 32>;

// The SHA-256 of the check's settings as JSON. A check that does not encode
// (a non-finite number in `with`) gets the SHA-256 of a text that equals no
// other: "unencodable:" + id + ":" + `now` in nanoseconds + "#" + `nonce`.
Fingerprint FingerprintOf(const config::Check& check, base::WallTime now, std::uint64_t nonce);

}  // namespace rarada::runner
