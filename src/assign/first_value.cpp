#include "assign/first_value.h"

#include "base/json_reader.h"

namespace rarada::assign {

base::Expected<FirstValue> ParseFirstJsonValue(std::string_view text, const base::JsonLimits& limits) {
  std::size_t end = base::JsonValueEnd(text);
  auto value = base::ParseJsonValue(text.substr(0, end), limits);
  if (!value) return base::Fail(value.error());
  return FirstValue{std::move(*value), text.substr(end)};
}

}  // namespace rarada::assign
