// A `with:` map as one parser reads it: through the keys its kind declares,
// each with the reader declared for it, and no others. Asked for a key it
// did not declare, a reader refuses with "param <key>: not declared", and
// a reader other than the declared one with "param <key>: declared as
// <what>, read as <what>": no configuration can bring either about, so
// every test that takes the parser down that path shows the slip.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"
#include "param/param.h"
#include "param/reader.h"

namespace rarada::param {

class Declared {
 public:
  // All must outlive it; `readers[i]` is the reader of `keys[i]`.
  Declared(const base::ValueMap& params, std::span<const std::string_view> keys, std::span<const Reader> readers)
      : params_(params), keys_(keys), readers_(readers) {}

  bool Declares(std::string_view key) const;
  // The whole map, for `reader` to read `key` of; the refusal of a key not
  // declared, or declared for another reader.
  base::Expected<const base::ValueMap*> For(std::string_view key, Reader reader) const;
  // The value under `key`, null when absent, whatever its reader: for a
  // parser that takes the value apart itself or asks only whether it is set.
  base::Expected<const base::Value*> Find(std::string_view key) const;
  // "unknown param(s): a, b" naming every key of the map not declared.
  base::Expected<void> RejectUnknown() const;

 private:
  const base::ValueMap& params_;
  std::span<const std::string_view> keys_;
  std::span<const Reader> readers_;
};

// The readers of param.h, each through a Declared.
Read<std::string> String(const Declared& params, std::string_view key);
Read<bool> Bool(const Declared& params, std::string_view key);
Read<std::int64_t> Int(const Declared& params, std::string_view key);
Read<base::Duration> Duration(const Declared& params, std::string_view key);
Read<std::vector<std::int64_t>> IntList(const Declared& params, std::string_view key);
Read<std::vector<std::string>> StringList(const Declared& params, std::string_view key);
Read<std::map<std::string, std::string>> StringMap(const Declared& params, std::string_view key);
base::Expected<HostPort> RequiredHostPort(const Declared& params, std::string_view key, std::string_view want);

}  // namespace rarada::param
