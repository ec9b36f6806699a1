// The one reader of a small file that a configuration, a state directory or
// the host names: only a regular file, opened without blocking (a FIFO with
// no writer cannot hold the open) and judged by fstat on the opened file
// before anything is read, and never more than a bound the caller names, so
// a path that leads to /dev/zero, a FIFO or a runaway file cannot hang or
// exhaust the reader.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace rarada::base {

// Whether the last element of the path may be a symbolic link. The files of
// a state directory are the agent's own: a link in their place was put there
// by someone else and is refused; a file named by configuration may be
// reached through one.
enum class FinalLink { kFollow, kRefuse };

// What a failed read ran into, for callers that tell the cases apart
// (As<ReadFailure>); the errno of an open or read failure stays in the chain
// (ErrnoOf).
struct ReadFailure {
  enum Kind { kOpen, kNotRegular, kTooLarge, kRead };
  Kind kind;
};

// The whole content of `path`: "open <path>: ..." (a refused final link
// gives ELOOP there), "<path> is not a regular file", "<path> is larger
// than <max_bytes> bytes", "stat <path>: ..." or "read <path>: ...".
Expected<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes,
                                      FinalLink link = FinalLink::kFollow);

// The kind of `err`'s ReadFailure, when it came from ReadRegularFile.
const ReadFailure* ReadFailureOf(const Error& err);

}  // namespace rarada::base
