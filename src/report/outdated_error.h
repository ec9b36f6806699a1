// The refusal because one side is too old: the agent (the zarn answered 426)
// or the server (it reports a version below the agent's required minimum).
// Its sentences are what the log, the check command and the spool's reason
// show.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "net/http.h"

namespace rarada::report {

struct OutdatedError {
  bool zarn = false;           // true: the server is the old side
  std::string min_version{};   // the version needed; empty when none was named
  std::string zarn_version{};  // the server's version (AsciiVersion); empty when not sent

  // Which side is too old and what it needs, one sentence.
  std::string Problem() const;
  // Problem() and the sentence about results kept until the update: the
  // error's text.
  std::string Text() const;
};

// The error carrying `outdated`, its text `outdated.Text()`.
base::Error MakeOutdatedError(OutdatedError outdated);

// The OutdatedError of a 426 answer: the server's version from
// "X-Quorlane-Version", and the minimum from a body
// {"code": "client_outdated", "min_version": "..."} when it is one.
OutdatedError OutdatedErrorOf(const net::HttpHeaders& headers, std::string_view body);

}  // namespace rarada::report
