#include "cmd/rarada/flag_set.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/text.h"

namespace rarada::cmd {

namespace {

// The texts Go's flag package gives for a value its own kinds cannot read.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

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
    auto v = base::ParseInt64(text, 0);
    if (!v) return base::Fail(std::string(base::Is(v.error(), base::ErrRange()) ? kRangeError : kParseError));
    target_ = *v;
    return {};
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
