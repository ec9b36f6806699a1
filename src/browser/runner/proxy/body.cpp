#include "browser/runner/proxy/body.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "base/format.h"
#include "net/eof.h"

namespace rarada::browser::runner {
namespace {

constexpr std::size_t kCopyBuffer = 32768;

base::Error MalformedChunk() { return base::Error::New("malformed chunked encoding"); }

base::Expected<void> CopyExactly(net::BufferedReader& src, std::int64_t n, const BodySink& sink) {
  std::array<char, kCopyBuffer> buf;
  while (n > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(n, buf.size()));
    auto got = src.Read(std::span<char>(buf.data(), want));
    if (!got) return base::Fail(got.error());
    if (*got == 0) return base::Fail(net::ErrUnexpectedEof());
    if (auto sent = sink(std::string_view(buf.data(), *got)); !sent) return sent;
    n -= static_cast<std::int64_t>(*got);
  }
  return {};
}

// The size of the next chunk: hex digits, then optional extensions.
base::Expected<std::int64_t> ChunkSize(net::BufferedReader& src) {
  auto line = ReadCrlfLine(src);
  if (!line) return base::Fail(base::Is(line.error(), net::ErrEof()) ? net::ErrUnexpectedEof() : line.error());
  std::string_view text = *line;
  if (auto ext = text.find(';'); ext != std::string_view::npos) text = text.substr(0, ext);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 15) return base::Fail(MalformedChunk());
  std::int64_t size = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return base::Fail(MalformedChunk());
    }
    size = size * 16 + digit;  // at most 15 hex digits: no overflow
  }
  return size;
}

base::Expected<void> CopyChunked(net::BufferedReader& src, const BodySink& sink) {
  for (;;) {
    auto size = ChunkSize(src);
    if (!size) return base::Fail(size.error());
    if (*size == 0) break;
    if (auto copied = CopyExactly(src, *size, sink); !copied) return copied;
    auto end = ReadCrlfLine(src);
    if (!end) return base::Fail(base::Is(end.error(), net::ErrEof()) ? net::ErrUnexpectedEof() : end.error());
    if (!end->empty()) return base::Fail(MalformedChunk());
  }
  // Trailer fields up to the blank line; none of them is passed on.
  for (std::size_t fields = 0;; ++fields) {
    auto line = ReadCrlfLine(src);
    if (!line) return base::Fail(base::Is(line.error(), net::ErrEof()) ? net::ErrUnexpectedEof() : line.error());
    if (line->empty()) return {};
    if (fields == kMaxHeadFields) return base::Fail(MalformedChunk());
  }
}

base::Expected<void> CopyUntilClose(net::BufferedReader& src, const BodySink& sink) {
  std::array<char, kCopyBuffer> buf;
  for (;;) {
    auto got = src.Read(buf);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return {};
    if (auto sent = sink(std::string_view(buf.data(), *got)); !sent) return sent;
  }
}

}  // namespace

base::Expected<void> CopyBody(net::BufferedReader& src, const BodyFraming& framing, const BodySink& sink) {
  switch (framing.kind) {
    case BodyFraming::Kind::kNone: return {};
    case BodyFraming::Kind::kLength: return CopyExactly(src, framing.length, sink);
    case BodyFraming::Kind::kChunked: return CopyChunked(src, sink);
    case BodyFraming::Kind::kUntilClose: return CopyUntilClose(src, sink);
  }
  return {};
}

base::Expected<void> ChunkedSink::operator()(std::string_view data) const {
  if (data.empty()) return {};
  if (auto head = write_(fmt::format("{:x}\r\n", data.size())); !head) return head;
  if (auto body = write_(data); !body) return body;
  return write_("\r\n");
}

base::Expected<void> ChunkedSink::Finish() const { return write_("0\r\n\r\n"); }

}  // namespace rarada::browser::runner
