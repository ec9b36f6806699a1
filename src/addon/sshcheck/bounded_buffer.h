// Keeps the first 4096 bytes written to it and notes that more came, so a
// talkative command is graded on its beginning and never failed by its size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rarada::addon::sshcheck {

inline constexpr std::size_t kOutputLimit = 4096;

class BoundedBuffer {
 public:
  // Always takes the whole write.
  std::size_t Write(std::string_view data) {
    const std::size_t room = kOutputLimit - kept_.size();
    if (data.size() > room) truncated_ = true;
    kept_.append(data.substr(0, room));
    return data.size();
  }
  const std::string& Bytes() const { return kept_; }
  bool Truncated() const { return truncated_; }

 private:
  std::string kept_;
  bool truncated_ = false;
};

}  // namespace rarada::addon::sshcheck
