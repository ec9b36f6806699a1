// The agent's structured logger: one key=value line per record on standard
// error ("time=... level=INFO msg=\"event spooled\" check=web err=..."),
// levels Debug < Info < Warn < Error, and a handler seam for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace rarada::base {

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LogLevelName(LogLevel level);  // "DEBUG", "INFO", "WARN", "ERROR"

// One attribute; the value is kept as its text. Durations print as the
// duration text, errors as their text, and any type with a String() method
// (Env prints "[N redacted]") through it.
struct LogAttr {
  std::string key;
  std::string value;

  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  LogAttr(std::string k, double v);
  LogAttr(std::string k, Duration v) : key(std::move(k)), value(FormatDuration(v)) {}
  LogAttr(std::string k, const Error& v) : key(std::move(k)), value(v ? v.Text() : "<nil>") {}
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  LogAttr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}
  template <class T>
    requires requires(const T& t) { { t.String() } -> std::convertible_to<std::string>; }
  LogAttr(std::string k, const T& v) : key(std::move(k)), value(v.String()) {}
};

struct LogRecord {
  WallTime time;
  LogLevel level;
  std::string message;
  std::vector<LogAttr> attrs;
};

// An attribute value as a log line shows it: values come from outside (names,
// addresses, answers quoting them), so past kMaxLogValueBytes the rest is
// cut with a marker saying how much; then bare when it reads back as one
// token, else quoted with control bytes and invalid UTF-8 escaped.
inline constexpr std::size_t kMaxLogValueBytes = 2048;
std::string FormatLogValue(std::string_view value);

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Handle(const LogRecord& record) = 0;
};

// Writes text lines to a file descriptor, one write per line so concurrent
// records never interleave.
class TextLogHandler : public LogHandler {
 public:
  TextLogHandler(int fd, LogLevel min_level);
  bool Enabled(LogLevel level) const override { return level >= min_level_; }
  void Handle(const LogRecord& record) override;
  // The line without its newline, for tests and for other sinks.
  static std::string FormatLine(const LogRecord& record);

 private:
  int fd_;
  LogLevel min_level_;
  std::mutex mu_;
};

// Keeps every record, for tests.
class CaptureLogHandler : public LogHandler {
 public:
  explicit CaptureLogHandler(LogLevel min_level = LogLevel::kDebug) : min_level_(min_level) {}
  bool Enabled(LogLevel level) const override { return level >= min_level_; }
  void Handle(const LogRecord& record) override;
  std::vector<LogRecord> Records() const;
  // Records with this exact message.
  std::vector<LogRecord> WithMessage(std::string_view message) const;

 private:
  LogLevel min_level_;
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  explicit Logger(std::shared_ptr<LogHandler> handler);

  void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs = {}) const;
  void Debug(std::string_view m, std::initializer_list<LogAttr> a = {}) const { Log(LogLevel::kDebug, m, a); }
  void Info(std::string_view m, std::initializer_list<LogAttr> a = {}) const { Log(LogLevel::kInfo, m, a); }
  void Warn(std::string_view m, std::initializer_list<LogAttr> a = {}) const { Log(LogLevel::kWarn, m, a); }
  void Error(std::string_view m, std::initializer_list<LogAttr> a = {}) const { Log(LogLevel::kError, m, a); }

  // A logger that adds `attrs` before every record's own attributes.
  Logger With(std::initializer_list<LogAttr> attrs) const;
  bool Enabled(LogLevel level) const;

 private:
  std::shared_ptr<LogHandler> handler_;
  std::vector<LogAttr> prefix_;
};

}  // namespace rarada::base
