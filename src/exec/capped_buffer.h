// Keeps the first kMaxOutputBytes written and drops the rest, noting that it
// did. A write always counts as complete, so the program never sees a write
// error or blocks on a full pipe because of the cap.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "exec/exec.h"

namespace rarada::exec {

struct CappedBuffer {
  std::string buf;
  bool truncated = false;

  void Write(std::string_view data) {
    size_t room = buf.size() < kMaxOutputBytes ? kMaxOutputBytes - buf.size() : 0;
    size_t keep = std::min(room, data.size());
    buf.append(data.substr(0, keep));
    if (keep < data.size()) truncated = true;
  }
};

}  // namespace rarada::exec
