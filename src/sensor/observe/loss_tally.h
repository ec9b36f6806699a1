// What a rescanning sensor's source said it lost since the last settled
// rescan, summed, so that one burst is told once with its total rather
// than once per notification that carried a share of it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace rarada::sensor::observe {

class LossTally {
 public:
  // A notification that carried an error (`failed`) or lost ones.
  void Note(bool failed, std::uint64_t lost) {
    if (!failed && lost == 0) return;
    pending_ = true;
    total_ = lost > std::numeric_limits<std::uint64_t>::max() - total_ ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total_ + lost;
  }
  // The total to report, once, and a fresh tally; nothing when nothing
  // was lost.
  std::optional<std::uint64_t> Take() {
    if (!pending_) return std::nullopt;
    pending_ = false;
    const std::uint64_t total = total_;
    total_ = 0;
    return total;
  }

 private:
  bool pending_ = false;
  std::uint64_t total_ = 0;
};

}  // namespace rarada::sensor::observe
