#include "net/buffered_reader.h"

#include <algorithm>
#include <cstring>

#include "net/eof.h"

namespace rarada::net {

const base::Error& ErrBufferFull() {
  static const base::Error err = base::Error::New("buffer full");
  return err;
}

BufferedReader::BufferedReader(Source source, std::size_t size) : source_(std::move(source)), buf_(size) {}

base::Expected<std::size_t> BufferedReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto got = source_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!got) return base::Fail(got.error());
  end_ += *got;
  return *got;
}

base::Expected<std::size_t> BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (Buffered() == 0) {
    auto got = Fill();
    if (!got) return base::Fail(got.error());
    if (*got == 0) return 0;
  }
  std::size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

base::Expected<void> BufferedReader::ReadFull(std::span<char> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto got = Read(buf.subspan(done));
    if (!got) return base::Fail(got.error());
    if (*got == 0) return base::Fail(done == 0 ? ErrEof() : ErrUnexpectedEof());
    done += *got;
  }
  return {};
}

base::Expected<std::string> BufferedReader::ReadLine(std::size_t max_length) {
  std::string line;
  for (;;) {
    const char* from = buf_.data() + start_;
    const void* nl = std::memchr(from, '\n', Buffered());
    std::size_t take = nl != nullptr ? static_cast<const char*>(nl) - from + 1 : Buffered();
    line.append(from, take);
    start_ += take;
    if (nl != nullptr) {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max_length) return base::Fail("line too long");
      return line;
    }
    if (line.size() > max_length) return base::Fail("line too long");
    auto got = Fill();
    if (!got) return base::Fail(got.error());
    if (*got == 0) return base::Fail(line.empty() ? ErrEof() : ErrUnexpectedEof());
  }
}

base::Expected<std::string_view> BufferedReader::ReadSlice(char delim) {
  std::size_t searched = 0;
  for (;;) {
    const char* from = buf_.data() + start_;
    if (const void* at = std::memchr(from + searched, delim, Buffered() - searched)) {
      std::size_t n = static_cast<const char*>(at) - from + 1;
      start_ += n;
      return std::string_view(from, n);
    }
    searched = Buffered();
    if (searched == buf_.size()) {
      start_ = end_ = 0;
      return base::Fail(ErrBufferFull());
    }
    auto got = Fill();
    if (!got || *got == 0) {
      const bool inside = Buffered() > 0;
      start_ = end_ = 0;
      if (!got) return base::Fail(got.error());
      return base::Fail(inside ? ErrUnexpectedEof() : ErrEof());
    }
  }
}

}  // namespace rarada::net
