#include "addon/grpccheck/health_message.h"

#include <array>

namespace rarada::addon::grpccheck {

namespace {

constexpr std::size_t kPrefix = 5;
constexpr std::array<std::string_view, 4> kServingStatusNames = {"unknown", "serving", "not_serving",
                                                                 "service_unknown"};

void AppendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Moves `pos` past `n` bytes; false when fewer remain.
bool Skip(std::string_view data, std::size_t& pos, std::uint64_t n) {
  if (n > data.size() - pos) return false;
  pos += static_cast<std::size_t>(n);
  return true;
}

}  // namespace

std::string RequestFrame(std::string_view service) {
  std::string message;
  if (!service.empty()) {
    message.push_back(0x0A);
    AppendVarint(message, service.size());
    message.append(service);
  }
  const auto n = static_cast<std::uint32_t>(message.size());
  std::string frame = {'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  return frame + message;
}

base::Expected<std::string_view> ResponseMessage(std::string_view body) {
  if (body.size() < kPrefix) return base::Fail("health response truncated");
  if (body[0] != 0) return base::Fail("health response is compressed");
  std::uint64_t length = 0;
  for (std::size_t i = 1; i < kPrefix; ++i) length = (length << 8) | static_cast<unsigned char>(body[i]);
  if (length > body.size() - kPrefix) return base::Fail("health response truncated");
  return body.substr(kPrefix, static_cast<std::size_t>(length));
}

std::optional<std::uint64_t> ReadVarint(std::string_view data, std::size_t& pos) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (pos + i >= data.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(data[pos + i]);
    if (i == 9 && byte > 1) return std::nullopt;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      pos += i + 1;
      return value;
    }
  }
  return std::nullopt;
}

int ServingStatus(std::string_view message) {
  std::uint64_t status = 0;
  std::size_t pos = 0;
  while (pos < message.size()) {
    auto tag = ReadVarint(message, pos);
    if (!tag) break;
    const std::uint64_t field = *tag >> 3;
    bool ok = true;
    switch (*tag & 7) {
      case 0: {
        auto value = ReadVarint(message, pos);
        ok = value.has_value();
        if (ok && field == 1) status = *value;
        break;
      }
      case 1:
        ok = Skip(message, pos, 8);
        break;
      case 2: {
        auto length = ReadVarint(message, pos);
        ok = length && Skip(message, pos, *length);
        break;
      }
      case 5:
        ok = Skip(message, pos, 4);
        break;
      default:  // groups and the unused wire types cannot be skipped safely
        ok = false;
    }
    if (!ok) break;
  }
  return status < kServingStatusNames.size() ? static_cast<int>(status) : 0;
}

std::string_view ServingStatusName(int status) {
  if (status < 0 || static_cast<std::size_t>(status) >= kServingStatusNames.size()) return kServingStatusNames[0];
  return kServingStatusNames[static_cast<std::size_t>(status)];
}

}  // namespace rarada::addon::grpccheck
