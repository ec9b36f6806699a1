// A check's settings as one digest, so a reconcile restarts a server-owned
// check only when something that shapes its runs changed, secrets included
// (through the Env's digest, never its values).
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "config/config.h"

namespace rarada::runner {

// Lower-case hex SHA-256 of the check's settings as JSON. A check that does
// not encode (a non-finite number in `with`) gets a text that equals no
// other: "unencodable:" + id + ":" + `now` in nanoseconds + "#" + `nonce`.
std::string Fingerprint(const config::Check& check, base::WallTime now, std::uint64_t nonce);

}  // namespace rarada::runner
