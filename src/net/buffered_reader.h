// A read buffer over a byte source, for protocols that read a head of
// lines and then raw bytes from the same stream: what the buffer has read
// ahead stays in it for the next read.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rarada::net {

// "buffer full": a unit did not fit in the reader's buffer.
const base::Error& ErrBufferFull();

class BufferedReader {
 public:
  // Gives at least one byte, or 0 at the end of the stream, or an error.
  using Source = std::function<base::Expected<std::size_t>(std::span<char>)>;

  explicit BufferedReader(Source source, std::size_t size = 4096);

  // What is buffered, else one read of the source.
  base::Expected<std::size_t> Read(std::span<char> buf);
  // Exactly buf.size() bytes: ErrEof() when the stream ends before the
  // first, ErrUnexpectedEof() when it ends inside; a source error unchanged.
  base::Expected<void> ReadFull(std::span<char> buf);
  // One line without its "\n" or "\r\n". ErrEof() at the end of the stream,
  // ErrUnexpectedEof() for a last line without a line break; a line longer
  // than `max_length` fails with "line too long".
  base::Expected<std::string> ReadLine(std::size_t max_length = std::numeric_limits<std::size_t>::max());
  // The bytes up to and including the next `delim`, within the buffer and
  // valid until the next call; the buffer never grows. A unit that does
  // not end within the buffer fails with ErrBufferFull() (its bytes are
  // consumed); the end of the stream with ErrEof() or ErrUnexpectedEof(),
  // dropping what was read of the unit; a source error unchanged.
  base::Expected<std::string_view> ReadSlice(char delim);

  // Bytes read from the source and not yet handed out.
  std::size_t Buffered() const { return end_ - start_; }

 private:
  base::Expected<std::size_t> Fill();

  Source source_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace rarada::net
