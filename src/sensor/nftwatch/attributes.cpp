#include "sensor/nftwatch/attributes.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <endian.h>

#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace rarada::sensor::nftwatch {

AttributeReader::AttributeReader(std::uint16_t max, std::shared_ptr<std::string> fault)
    : by_type_(static_cast<std::size_t>(max) + 1, nullptr), fault_(std::move(fault)) {}

AttributeReader AttributeReader::OfMessage(const nlmsghdr* nlh, std::uint16_t max) {
  AttributeReader r(max, std::make_shared<std::string>());
  const std::size_t offset = MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(nfgenmsg));
  if (nlh->nlmsg_len < offset) {
    r.Fault("message shorter than its header");
    return r;
  }
  r.Parse(reinterpret_cast<const char*>(nlh) + offset, nlh->nlmsg_len - offset);
  return r;
}

void AttributeReader::Parse(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    if (left < sizeof(nlattr)) {
      Fault(fmt::format("{} trailing bytes", left));
      return;
    }
    nlattr attr;
    std::memcpy(&attr, p, sizeof attr);
    if (attr.nla_len < sizeof(nlattr) || attr.nla_len > left) {
      Fault(fmt::format("attribute of {} bytes in {}", attr.nla_len, left));
      return;
    }
    const std::uint16_t type = attr.nla_type & NLA_TYPE_MASK;
    if (type < by_type_.size()) by_type_[type] = reinterpret_cast<const nlattr*>(p);
    const std::size_t step = MNL_ALIGN(attr.nla_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
}

void AttributeReader::Fault(std::string text) const {
  if (fault_->empty()) *fault_ = std::move(text);
}

const nlattr* AttributeReader::Get(std::uint16_t type) const {
  return type < by_type_.size() ? by_type_[type] : nullptr;
}

template <class T>
T AttributeReader::BigEndian(std::uint16_t type) const {
  const nlattr* a = Get(type);
  if (a == nullptr) return 0;
  if (mnl_attr_get_payload_len(a) != sizeof(T)) {
    Fault(fmt::format("attribute {} holds {} bytes, not {}", type, mnl_attr_get_payload_len(a), sizeof(T)));
    return 0;
  }
  T v;
  std::memcpy(&v, mnl_attr_get_payload(a), sizeof v);
  if constexpr (sizeof(T) == 4) {
    return be32toh(v);
  } else {
    return be64toh(v);
  }
}

std::uint32_t AttributeReader::U32(std::uint16_t type) const { return BigEndian<std::uint32_t>(type); }
std::uint64_t AttributeReader::U64(std::uint16_t type) const { return BigEndian<std::uint64_t>(type); }

std::string AttributeReader::Bytes(std::uint16_t type) const {
  const nlattr* a = Get(type);
  if (a == nullptr) return "";
  return std::string(static_cast<const char*>(mnl_attr_get_payload(a)), mnl_attr_get_payload_len(a));
}

std::string AttributeReader::Text(std::uint16_t type) const {
  std::string s = Bytes(type);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

AttributeReader AttributeReader::Nested(std::uint16_t type, std::uint16_t max) const {
  AttributeReader r(max, fault_);
  if (const nlattr* a = Get(type)) r.Parse(mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
  return r;
}

std::vector<AttributeReader::Span> AttributeReader::Items(std::uint16_t type) const {
  std::vector<Span> out;
  const nlattr* a = Get(type);
  if (a == nullptr) return out;
  const char* p = static_cast<const char*>(mnl_attr_get_payload(a));
  std::size_t left = mnl_attr_get_payload_len(a);
  while (left > 0) {
    if (left < sizeof(nlattr)) {
      Fault(fmt::format("{} trailing bytes in attribute {}", left, type));
      break;
    }
    nlattr item;
    std::memcpy(&item, p, sizeof item);
    if (item.nla_len < sizeof(nlattr) || item.nla_len > left) {
      Fault(fmt::format("attribute of {} bytes in {} of attribute {}", item.nla_len, left, type));
      break;
    }
    out.push_back(Span{static_cast<std::uint16_t>(item.nla_type & NLA_TYPE_MASK), p + sizeof(nlattr),
                       item.nla_len - sizeof(nlattr)});
    const std::size_t step = MNL_ALIGN(item.nla_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return out;
}

std::vector<AttributeReader> AttributeReader::List(std::uint16_t type, std::uint16_t max) const {
  std::vector<AttributeReader> out;
  for (const Span& item : Items(type)) {
    AttributeReader r(max, fault_);
    r.Parse(item.data, item.size);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<AttributeReader::Raw> AttributeReader::RawNested(std::uint16_t type) const {
  std::vector<Raw> out;
  for (const Span& item : Items(type)) out.push_back(Raw{item.type, std::string(item.data, item.size)});
  return out;
}

base::Expected<void> AttributeReader::Check(std::string_view what) const {
  if (fault_->empty()) return {};
  return base::Fail(fmt::format("malformed {} message: {}", what, *fault_));
}

std::string KernelText(std::string_view bytes) {
  if (base::ValidUtf8(bytes) && bytes.find('\\') == std::string_view::npos) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    const base::DecodedRune r = base::DecodeRune(bytes);
    if (r.rune == U'\uFFFD' && r.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
    } else if (bytes[0] == '\\') {
      out += "\\\\";
    } else {
      out.append(bytes.substr(0, r.size));
    }
    bytes.remove_prefix(r.size);
  }
  return out;
}

}  // namespace rarada::sensor::nftwatch
