// A `with:` map as one parser reads it: through the keys its kind declares
// and no others. Asked for a key it did not declare, a reader refuses with
// "param <key>: not declared": no configuration can bring that about, so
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

namespace rarada::param {

class Declared {
 public:
  // Both must outlive it.
  Declared(const base::ValueMap& params, std::span<const std::string_view> keys) : params_(params), keys_(keys) {}

  bool Declares(std::string_view key) const;
  // The whole map, for a reader of `key`; its refusal when `key` is not declared.
  base::Expected<const base::ValueMap*> For(std::string_view key) const;
  // The value under `key`, null when absent.
  base::Expected<const base::Value*> Find(std::string_view key) const;
  // "unknown param(s): a, b" naming every key of the map not declared.
  base::Expected<void> RejectUnknown() const;

 private:
  const base::ValueMap& params_;
  std::span<const std::string_view> keys_;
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
