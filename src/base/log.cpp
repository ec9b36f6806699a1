#include "base/log.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/text.h"

namespace rarada::base {
namespace {

// A key or value is quoted when it would not read back as one token: empty,
// with a blank, '=', '"', a control, or any rune that is not printable
// (invalid bytes and U+FFFD included, since they hide what was there).
bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  while (!text.empty()) {
    auto b = static_cast<unsigned char>(text[0]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      text.remove_prefix(1);
      continue;
    }
    DecodedRune r = DecodeRune(text);
    if (r.rune == 0xFFFD || !IsPrintRune(r.rune)) return true;
    text.remove_prefix(r.size);
  }
  return false;
}

void AppendToken(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuote(out, text);
  } else {
    out.append(text);
  }
}

void AppendTime(std::string& out, WallTime time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const std::int64_t in_day = (ms - day).count();
  // Every line starts with its time: written digit by digit, as a format
  // string parsed anew for each line costs more than the rest of the head.
  // The clock's range (1677 to 2262) keeps the year at four digits.
  char text[] = "0000-00-00T00:00:00.000Z";
  auto put = [&text](std::size_t at, std::int64_t value, int digits) {
    for (std::size_t i = at + static_cast<std::size_t>(digits); i-- > at; value /= 10) {
      text[i] = static_cast<char>('0' + value % 10);
    }
  };
  put(0, static_cast<int>(ymd.year()), 4);
  put(5, static_cast<unsigned>(ymd.month()), 2);
  put(8, static_cast<unsigned>(ymd.day()), 2);
  put(11, in_day / 3'600'000, 2);
  put(14, in_day / 60'000 % 60, 2);
  put(17, in_day / 1000 % 60, 2);
  put(20, in_day % 1000, 3);
  out.append(text, sizeof text - 1);
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

namespace {

void AppendLogValue(std::string& out, std::string_view value) {
  if (value.size() <= kMaxLogValueBytes) {
    AppendToken(out, value);
    return;
  }
  std::string_view kept = CutAtRuneBoundary(value, kMaxLogValueBytes);
  AppendToken(out, fmt::format("{}\u2026[{} bytes cut]", kept, value.size() - kept.size()));
}

}  // namespace

std::string FormatLogValue(std::string_view value) {
  std::string out;
  AppendLogValue(out, value);
  return out;
}

LogAttr::LogAttr(std::string k, double v) : key(std::move(k)), value(FormatFloat(v)) {}

TextLogHandler::TextLogHandler(int fd, LogLevel min_level) : fd_(fd), min_level_(min_level) {}

std::string TextLogHandler::FormatLine(const LogRecord& record) {
  // One allocation for a line of usual length: a result line is written
  // for every reported check.
  std::size_t size = 64 + record.message.size();
  for (const LogAttr& attr : record.attrs) {
    size += attr.key.size() + std::min(attr.value.size(), kMaxLogValueBytes) + 4;
  }
  std::string line;
  line.reserve(size);
  line += "time=";
  AppendTime(line, record.time);
  line += " level=";
  line += LogLevelName(record.level);
  line += " msg=";
  AppendToken(line, record.message);
  for (const LogAttr& attr : record.attrs) {
    line.push_back(' ');
    AppendToken(line, attr.key);
    line.push_back('=');
    AppendLogValue(line, attr.value);
  }
  return line;
}

void TextLogHandler::Handle(const LogRecord& record) {
  std::string line = FormatLine(record);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  // One write for the whole line; the loop only finishes a short write.
  // A failed write is dropped: there is nowhere left to report it.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void CaptureLogHandler::Handle(const LogRecord& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<LogRecord> CaptureLogHandler::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<LogRecord> CaptureLogHandler::WithMessage(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<LogRecord> out;
  for (const LogRecord& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<LogHandler> handler) : handler_(std::move(handler)) {}

bool Logger::Enabled(LogLevel level) const { return handler_ && handler_->Enabled(level); }

void Logger::Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs) const {
  if (!Enabled(level)) return;
  LogRecord record{std::chrono::system_clock::now(), level, std::string(message), {}};
  record.attrs.reserve(prefix_.size() + attrs.size());
  record.attrs.insert(record.attrs.end(), prefix_.begin(), prefix_.end());
  record.attrs.insert(record.attrs.end(), attrs.begin(), attrs.end());
  handler_->Handle(record);
}

Logger Logger::With(std::initializer_list<LogAttr> attrs) const {
  Logger out = *this;
  out.prefix_.insert(out.prefix_.end(), attrs.begin(), attrs.end());
  return out;
}

}  // namespace rarada::base
