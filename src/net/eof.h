// The end of a stream as an error, for readers that need a whole unit
// (a line, a frame header) and cannot take 0 bytes as an answer.
#pragma once

#include "base/error.h"

namespace rarada::net {

// "EOF": the stream ended before the first byte of the unit.
const base::Error& ErrEof();
// "unexpected EOF": the stream ended inside the unit.
const base::Error& ErrUnexpectedEof();

}  // namespace rarada::net
