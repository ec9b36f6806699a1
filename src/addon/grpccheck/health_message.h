// The health protocol's messages, encoded and decoded by hand: the
// request's one field and the answer's serving status are all the check
// needs, so no protocol-buffers library is pulled in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::addon::grpccheck {

// The gRPC message frame holding a HealthCheckRequest for `service`:
// "\0\0\0\0\0" for the whole server, else field 1 as a length-delimited
// string.
std::string RequestFrame(std::string_view service);

// The message inside the answer's first frame. Errors: "health response
// truncated" (a short prefix or a length beyond the body), "health response
// is compressed". Bytes after the frame are ignored.
base::Expected<std::string_view> ResponseMessage(std::string_view body);

// The serving status of a HealthCheckResponse: the last varint field 1,
// read until the end or the first thing that cannot be read; a number
// outside 0 to 3 gives 0.
int ServingStatus(std::string_view message);

// "unknown", "serving", "not_serving", "service_unknown"; "unknown" for any
// other number.
std::string_view ServingStatusName(int status);

// One base-128 varint at `pos`, advancing it: at most 10 bytes, the tenth
// at most 1. Empty for a truncated or overflowing one (`pos` then unchanged).
std::optional<std::uint64_t> ReadVarint(std::string_view data, std::size_t& pos);

}  // namespace rarada::addon::grpccheck
