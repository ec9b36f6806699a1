// The attributes of one nftables netlink message, or of one nested
// attribute, read with every length checked against what the attribute's
// type must hold. The first misfit marks the whole message as malformed,
// so a decoder reads on and asks once at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct nlattr;
struct nlmsghdr;

namespace rarada::sensor::nftwatch {

class AttributeReader {
 public:
  // The attributes after the message's nfgenmsg header, types 0..max.
  static AttributeReader OfMessage(const nlmsghdr* nlh, std::uint16_t max);

  bool Has(std::uint16_t type) const { return Get(type) != nullptr; }
  const nlattr* Get(std::uint16_t type) const;

  // Absent attributes read as 0 or empty; present ones of the wrong length
  // mark the message malformed. Integers arrive in network byte order.
  std::uint32_t U32(std::uint16_t type) const;
  std::uint64_t U64(std::uint16_t type) const;
  // A string without the terminator the kernel writes; the bytes as they
  // are (see KernelText for their JSON form).
  std::string Text(std::uint16_t type) const;
  std::string Bytes(std::uint16_t type) const;
  // The attributes nested in `type` (none when absent), sharing the
  // malformed mark.
  AttributeReader Nested(std::uint16_t type, std::uint16_t max) const;
  // The attributes of a nested list (NFTA_LIST_ELEM items, device names),
  // each as a reader of its own attributes up to `max`.
  std::vector<AttributeReader> List(std::uint16_t type, std::uint16_t max) const;
  // Every attribute of a nested list attribute as (type, payload), in order.
  struct Raw {
    std::uint16_t type;
    std::string payload;
  };
  std::vector<Raw> RawNested(std::uint16_t type) const;

  // "malformed <what> message: ..." when anything read did not fit.
  base::Expected<void> Check(std::string_view what) const;

 private:
  AttributeReader(std::uint16_t max, std::shared_ptr<std::string> fault);
  void Parse(const void* data, std::size_t size);
  void Fault(std::string text) const;
  template <class T>
  T BigEndian(std::uint16_t type) const;
  struct Span {
    std::uint16_t type;
    const char* data;
    std::size_t size;
  };
  std::vector<Span> Items(std::uint16_t type) const;

  std::vector<const nlattr*> by_type_;
  std::shared_ptr<std::string> fault_;  // the first misfit, shared with nested readers
};

// Bytes from the kernel as JSON-safe text that keeps them apart: valid
// UTF-8 without a backslash stays as it is; otherwise each backslash is
// written as two and each byte that is not part of valid UTF-8 as \xHH
// (lower-case hex), so no two byte strings share a text.
std::string KernelText(std::string_view bytes);

}  // namespace rarada::sensor::nftwatch
