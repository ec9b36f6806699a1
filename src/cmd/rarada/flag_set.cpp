#include "cmd/rarada/flag_set.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/text.h"

namespace rarada::cmd {

namespace {

// The texts Go's flag package gives for a value its own kinds cannot read.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's rule for "_" in an integer literal: only between digits, or between
// the base prefix and a digit.
bool UnderscoreOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class IntError { kNone, kSyntax, kRange };

// strconv.ParseUint(s, 0, 64).
IntError ParseUint(std::string_view s, std::uint64_t& out) {
  const std::string_view s0 = s;
  if (s.empty()) return IntError::kSyntax;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return IntError::kSyntax;
    }
    if (d >= base) return IntError::kSyntax;
    if (n >= cutoff) return IntError::kRange;
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n) return IntError::kRange;
    n = n1;
  }
  if (underscores && !UnderscoreOk(s0)) return IntError::kSyntax;
  out = n;
  return IntError::kNone;
}

// strconv.ParseInt(s, 0, 64).
IntError ParseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return IntError::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  if (IntError e = ParseUint(s, un); e != IntError::kNone) return e;
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!neg && un >= kCutoff) return IntError::kRange;
  if (neg && un > kCutoff) return IntError::kRange;
  out = neg ? static_cast<std::int64_t>(~un + 1) : static_cast<std::int64_t>(un);
  return IntError::kNone;
}

class BoolValue : public Value {
 public:
  explicit BoolValue(bool& target) : target_(target) {}
  base::Expected<void> Set(std::string_view text) override {
    auto v = base::ParseBool(text);
    if (!v) return base::Fail(std::string(kParseError));
    target_ = *v;
    return {};
  }
  std::string String() const override { return target_ ? "true" : "false"; }

 private:
  bool& target_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string& target) : target_(target) {}
  base::Expected<void> Set(std::string_view text) override {
    target_ = text;
    return {};
  }
  std::string String() const override { return target_; }

 private:
  std::string& target_;
};

class Int64Value : public Value {
 public:
  explicit Int64Value(std::int64_t& target) : target_(target) {}
  base::Expected<void> Set(std::string_view text) override {
    std::int64_t v = 0;
    switch (ParseInt(text, v)) {
      case IntError::kNone:
        target_ = v;
        return {};
      case IntError::kSyntax:
        return base::Fail(std::string(kParseError));
      case IntError::kRange:
        break;
    }
    return base::Fail(std::string(kRangeError));
  }
  std::string String() const override { return std::to_string(target_); }

 private:
  std::int64_t& target_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(base::Duration& target) : target_(target) {}
  base::Expected<void> Set(std::string_view text) override {
    auto d = base::ParseDuration(text);
    if (!d) return base::Fail(std::string(kParseError));
    target_ = *d;
    return {};
  }
  std::string String() const override { return base::FormatDuration(target_); }

 private:
  base::Duration& target_;
};

}  // namespace

const base::Error& ErrInvalidArguments() {
  static const base::Error err = base::Error::New("invalid arguments");
  return err;
}

FlagSet::FlagSet(std::string name, std::string usage)
    : name_(std::move(name)), usage_(std::move(usage)) {}

FlagSet::~FlagSet() = default;

void FlagSet::Define(std::string_view name, Flag flag) {
  if (!flags_.emplace(std::string(name), std::move(flag)).second) {
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
}

void FlagSet::BoolVar(bool& target, std::string_view name) {
  auto v = std::make_unique<BoolValue>(target);
  Value* raw = v.get();
  Define(name, Flag{std::move(v), raw, true});
}

void FlagSet::StringVar(std::string& target, std::string_view name) {
  auto v = std::make_unique<StringValue>(target);
  Value* raw = v.get();
  Define(name, Flag{std::move(v), raw, false});
}

void FlagSet::Int64Var(std::int64_t& target, std::string_view name) {
  auto v = std::make_unique<Int64Value>(target);
  Value* raw = v.get();
  Define(name, Flag{std::move(v), raw, false});
}

void FlagSet::DurationVar(base::Duration& target, std::string_view name) {
  auto v = std::make_unique<DurationValue>(target);
  Value* raw = v.get();
  Define(name, Flag{std::move(v), raw, false});
}

void FlagSet::Var(Value& value, std::string_view name) { Define(name, Flag{nullptr, &value, false}); }

base::Error FlagSet::Failf(Output& err, const std::string& diagnostic) {
  (void)err.Write(diagnostic + "\n");
  (void)err.Write(usage_);
  return ErrInvalidArguments();
}

base::Expected<void> FlagSet::Parse(std::span<const std::string> args, Output& err) {
  args_.assign(args.begin(), args.end());
  while (true) {
    auto more = ParseOne(err);
    if (!more) return base::Fail(more.error());
    if (!*more) return {};
  }
}

base::Expected<bool> FlagSet::ParseOne(Output& err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Fail(Failf(err, fmt::format("bad flag syntax: {}", s)));
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string_view value;
  // The name cannot begin with "=", so the search starts after it.
  if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name = name.substr(0, eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      (void)err.Write(usage_);
      return base::Fail(ErrInvalidArguments());
    }
    return base::Fail(Failf(err, fmt::format("flag provided but not defined: -{}", name)));
  }

  Flag& flag = it->second;
  if (flag.is_bool) {
    if (!has_value) value = "true";
    if (auto set = flag.value->Set(value); !set) {
      return base::Fail(Failf(err, fmt::format("invalid boolean value {} for -{}: {}",
                                               base::Quote(value), name, set.error().Text())));
    }
    return true;
  }

  std::string next;
  if (!has_value && !args_.empty()) {
    next = args_.front();
    args_.erase(args_.begin());
    value = next;
    has_value = true;
  }
  if (!has_value) {
    return base::Fail(Failf(err, fmt::format("flag needs an argument: -{}", name)));
  }
  if (auto set = flag.value->Set(value); !set) {
    return base::Fail(Failf(err, fmt::format("invalid value {} for flag -{}: {}", base::Quote(value),
                                             name, set.error().Text())));
  }
  return true;
}

}  // namespace rarada::cmd
