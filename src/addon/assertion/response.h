// What response assertions look at of one HTTP answer: the exchange that
// read the answer fills it in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/duration.h"
#include "net/http.h"

namespace rarada::addon::assertion {

// The most of a body that is kept; a longer body is judged only where its
// kept part suffices (not for JSON or its digest).
inline constexpr std::size_t kMaxBodyBytes = 1048576;

struct Response {
  int status = 0;
  net::HttpHeaders header;  // every field as received; looked up without regard to case
  std::string body;         // at most kMaxBodyBytes bytes
  bool truncated = false;   // the body was longer than what is kept
  base::Duration total{0};  // from the start of the send to the end of the body
  // Texts that must not appear in a detail (credentials and their echoes).
  std::vector<std::string> secrets;
};

}  // namespace rarada::addon::assertion
