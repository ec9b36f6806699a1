#include "param/param.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/json_writer.h"
#include "base/strconv.h"
#include "base/text.h"
#include "net/host_port.h"

namespace rarada::param {
namespace {

using base::Value;

// The largest whole number of milliseconds a signed 64-bit count of
// nanoseconds holds, and the same limit for fractional milliseconds.
constexpr std::int64_t kMaxIntMillis = 9223372036854;
constexpr double kMaxFloatMillis = 9223372036854.775;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr double kTwoTo63 = 0x1p63;

template <class T>
Read<T> Found(T value) {
  return Read<T>{std::move(value), true, {}};
}

template <class T>
Read<T> Refused(base::Error err) {
  return Read<T>{T{}, false, std::move(err)};
}

const Value* Find(const base::ValueMap& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it == params.end() ? nullptr : &it->second;
}

base::Error WrongKind(std::string_view key, std::string_view want, const Value& got) {
  return base::Error::New(fmt::format("param {}: want {}, got {}", key, want, got.TypeName()));
}

base::Error Conversion(std::string_view key, const base::Error& cause) {
  return base::Wrap(fmt::format("param {}", key), cause);
}

// A float far beyond the integers (or not a number at all) has no integer
// value to truncate to; converting it would be undefined, so it is refused.
base::Expected<std::int64_t> FloatToInt(std::string_view key, double x) {
  if (!(x >= -kTwoTo63 && x < kTwoTo63)) {
    return base::Fail(
        fmt::format("param {}: {} is not a representable integer", key, base::FormatFloat(x)));
  }
  return static_cast<std::int64_t>(x);
}

base::Expected<std::int64_t> TextToInt(std::string_view key, std::string_view text) {
  auto n = base::ParseInt64(base::TrimSpace(text));
  if (!n) return base::Fail(Conversion(key, n.error()));
  return *n;
}

// One list item (also a lone number given where a list is wanted).
base::Expected<std::int64_t> ToInt(std::string_view key, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kInt: return value.AsInt();
    case Value::Kind::kFloat: return FloatToInt(key, value.AsFloat());
    case Value::Kind::kString: return TextToInt(key, value.AsString());
    default: return base::Fail(WrongKind(key, "integers", value));
  }
}

// The comma-separated form: items trimmed, empty items skipped.
std::vector<std::string_view> SplitItems(std::string_view text) {
  std::vector<std::string_view> items;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = base::TrimSpace(text.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

base::Error MillisRange(std::string_view key, std::string_view millis, std::string_view limit) {
  return base::Error::New(fmt::format(
      "param {}: duration {}ms is outside the \u00b1{}ms a duration can hold", key, millis, limit));
}

Read<base::Duration> IntMillis(std::string_view key, std::int64_t n) {
  if (n < -kMaxIntMillis || n > kMaxIntMillis) {
    return Refused<base::Duration>(
        MillisRange(key, std::to_string(n), std::to_string(kMaxIntMillis)));
  }
  return Found(base::Duration(n * kNanosPerMilli));
}

Read<base::Duration> FloatMillis(std::string_view key, double x) {
  if (std::isnan(x) || std::isinf(x)) {
    return Refused<base::Duration>(base::Error::New(
        fmt::format("param {}: want a duration, got {}", key, base::FormatFloat(x))));
  }
  if (x < -kMaxFloatMillis || x > kMaxFloatMillis) {
    return Refused<base::Duration>(MillisRange(key, base::FormatFloatPlain(x),
                                               base::FormatFloatPlain(kMaxFloatMillis)));
  }
  const double product = x * 1e6;
  if (product > -kTwoTo63 && product < kTwoTo63) {
    return Found(base::Duration(static_cast<std::int64_t>(product)));
  }
  // Within a fraction of a millisecond of the limit the rounded product
  // reaches 2^63 although the exact one does not: take the whole
  // milliseconds and the fraction apart so that nothing overflows.
  const double whole = std::trunc(x);
  const auto whole_ns = static_cast<std::int64_t>(whole) * kNanosPerMilli;
  const auto fraction_ns = static_cast<std::int64_t>((x - whole) * 1e6);
  return Found(base::Duration(whole_ns + fraction_ns));
}

}  // namespace

Read<std::string> String(const base::ValueMap& params, std::string_view key) {
  const Value* value = Find(params, key);
  if (!value) return {};
  if (!value->IsString()) return Refused<std::string>(WrongKind(key, "a string", *value));
  return Found(value->AsString());
}

Read<bool> Bool(const base::ValueMap& params, std::string_view key) {
  const Value* value = Find(params, key);
  if (!value) return {};
  if (value->IsBool()) return Found(value->AsBool());
  if (value->IsString()) {
    auto b = base::ParseBool(value->AsString());
    if (!b) return Refused<bool>(Conversion(key, b.error()));
    return Found(*b);
  }
  return Refused<bool>(WrongKind(key, "a bool", *value));
}

Read<std::int64_t> Int(const base::ValueMap& params, std::string_view key) {
  const Value* value = Find(params, key);
  if (!value) return {};
  base::Expected<std::int64_t> n;
  switch (value->kind()) {
    case Value::Kind::kInt: n = value->AsInt(); break;
    case Value::Kind::kFloat: n = FloatToInt(key, value->AsFloat()); break;
    case Value::Kind::kString: n = TextToInt(key, value->AsString()); break;
    default: return Refused<std::int64_t>(WrongKind(key, "an integer", *value));
  }
  if (!n) return Refused<std::int64_t>(n.error());
  return Found(*n);
}

Read<base::Duration> Duration(const base::ValueMap& params, std::string_view key) {
  const Value* value = Find(params, key);
  if (!value) return {};
  switch (value->kind()) {
    case Value::Kind::kInt: return IntMillis(key, value->AsInt());
    case Value::Kind::kFloat: return FloatMillis(key, value->AsFloat());
    case Value::Kind::kString: {
      auto d = base::ParseDuration(value->AsString());
      if (!d) return Refused<base::Duration>(Conversion(key, d.error()));
      return Found(*d);
    }
    default: return Refused<base::Duration>(WrongKind(key, "a duration", *value));
  }
}

Read<std::vector<std::int64_t>> IntList(const base::ValueMap& params, std::string_view key) {
  using List = std::vector<std::int64_t>;
  const Value* value = Find(params, key);
  if (!value) return {};
  List out;
  switch (value->kind()) {
    case Value::Kind::kString:
      for (std::string_view item : SplitItems(value->AsString())) {
        auto n = TextToInt(key, item);
        if (!n) return Refused<List>(n.error());
        out.push_back(*n);
      }
      return Found(std::move(out));
    case Value::Kind::kInt:
    case Value::Kind::kFloat: {
      auto n = ToInt(key, *value);
      if (!n) return Refused<List>(n.error());
      return Found(List{*n});
    }
    case Value::Kind::kList:
      for (const Value& item : value->AsList()) {
        auto n = ToInt(key, item);
        if (!n) return Refused<List>(n.error());
        out.push_back(*n);
      }
      return Found(std::move(out));
    default: return Refused<List>(WrongKind(key, "a list of integers", *value));
  }
}

Read<std::vector<std::string>> StringList(const base::ValueMap& params, std::string_view key) {
  using List = std::vector<std::string>;
  const Value* value = Find(params, key);
  if (!value) return {};
  List out;
  if (value->IsList()) {
    for (const Value& item : value->AsList()) {
      if (!item.IsString()) return Refused<List>(WrongKind(key, "strings", item));
      out.push_back(item.AsString());
    }
    return Found(std::move(out));
  }
  if (value->IsString()) {
    for (std::string_view item : SplitItems(value->AsString())) out.emplace_back(item);
    return Found(std::move(out));
  }
  return Refused<List>(WrongKind(key, "a list of strings", *value));
}

Read<std::map<std::string, std::string>> StringMap(const base::ValueMap& params,
                                                   std::string_view key) {
  using Map = std::map<std::string, std::string>;
  const Value* value = Find(params, key);
  if (!value) return {};
  if (!value->IsMap()) return Refused<Map>(WrongKind(key, "a string map", *value));
  Map out;
  for (const auto& [inner, item] : value->AsMap()) {
    if (!item.IsString()) {
      return Refused<Map>(WrongKind(fmt::format("{}.{}", key, inner), "a string", item));
    }
    out.emplace(inner, item.AsString());
  }
  return Found(std::move(out));
}

base::Expected<void> RejectUnknown(const base::ValueMap& params,
                                   std::initializer_list<std::string_view> known) {
  return RejectUnknown(params, std::span<const std::string_view>(known.begin(), known.size()));
}

base::Expected<void> RejectUnknown(const base::ValueMap& params,
                                   std::span<const std::string_view> known) {
  // The map iterates its keys in ascending byte order already.
  std::vector<std::string> unknown;
  for (const auto& entry : params) {
    if (std::find(known.begin(), known.end(), entry.first) == known.end()) {
      unknown.push_back(entry.first);
    }
  }
  if (unknown.empty()) return {};
  return base::Fail(fmt::format("unknown param(s): {}", base::Join(unknown, ", ")));
}

base::Expected<HostPort> RequiredHostPort(const base::ValueMap& params, std::string_view key, std::string_view want) {
  auto address = String(params, key);
  if (address.err) return base::Fail(address.err);
  if (address.value.empty()) return base::Fail(fmt::format("param {}: required", key));
  auto split = net::SplitHostPort(address.value);
  if (!split) return base::Fail(fmt::format("param {}: {}, got {}", key, want, base::Quote(address.value)));
  if (split->host.empty()) return base::Fail(fmt::format("param {}: no host in {}", key, base::Quote(address.value)));
  auto port = base::ParseInt64(split->port);
  if (!port || *port < 1 || *port > 65535) {
    return base::Fail(fmt::format("param {}: {} is not a port number", key, base::Quote(split->port)));
  }
  return HostPort{std::move(split->host), std::move(split->port)};
}

}  // namespace rarada::param
