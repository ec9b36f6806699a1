#include "param/declared.h"

#include <fmt/format.h>

#include <algorithm>

namespace rarada::param {
namespace {

template <class T, class Read_>
Read<T> ReadDeclared(const Declared& params, std::string_view key, Reader reader, Read_ read) {
  auto map = params.For(key, reader);
  if (!map) return Read<T>{T{}, false, map.error()};
  return read(**map, key);
}

}  // namespace

std::string_view ReaderText(Reader reader) {
  switch (reader) {
    case Reader::kAny:
      return "any value";
    case Reader::kString:
      return "a string";
    case Reader::kBool:
      return "a bool";
    case Reader::kInt:
      return "an integer";
    case Reader::kDuration:
      return "a duration";
    case Reader::kIntList:
      return "a list of integers";
    case Reader::kStringList:
      return "a list of strings";
    case Reader::kStringMap:
      return "a string map";
    case Reader::kHostPort:
      return "host:port";
    case Reader::kValue:
      return "a value its parser takes apart";
  }
  return "?";
}

bool Declared::Declares(std::string_view key) const {
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

base::Expected<const base::ValueMap*> Declared::For(std::string_view key, Reader reader) const {
  auto at = std::find(keys_.begin(), keys_.end(), key);
  if (at == keys_.end()) return base::Fail(fmt::format("param {}: not declared", key));
  const Reader declared = readers_[static_cast<std::size_t>(at - keys_.begin())];
  if (declared != Reader::kAny && declared != reader) {
    return base::Fail(
        fmt::format("param {}: declared as {}, read as {}", key, ReaderText(declared), ReaderText(reader)));
  }
  return &params_;
}

base::Expected<const base::Value*> Declared::Find(std::string_view key) const {
  if (!Declares(key)) return base::Fail(fmt::format("param {}: not declared", key));
  auto it = params_.find(std::string(key));
  return it == params_.end() ? nullptr : &it->second;
}

base::Expected<void> Declared::RejectUnknown() const { return param::RejectUnknown(params_, keys_); }

Read<std::string> String(const Declared& params, std::string_view key) {
  return ReadDeclared<std::string>(params, key, Reader::kString,
                                   [](const base::ValueMap& m, std::string_view k) { return String(m, k); });
}

Read<bool> Bool(const Declared& params, std::string_view key) {
  return ReadDeclared<bool>(params, key, Reader::kBool,
                            [](const base::ValueMap& m, std::string_view k) { return Bool(m, k); });
}

Read<std::int64_t> Int(const Declared& params, std::string_view key) {
  return ReadDeclared<std::int64_t>(params, key, Reader::kInt,
                                    [](const base::ValueMap& m, std::string_view k) { return Int(m, k); });
}

Read<base::Duration> Duration(const Declared& params, std::string_view key) {
  return ReadDeclared<base::Duration>(params, key, Reader::kDuration,
                                      [](const base::ValueMap& m, std::string_view k) { return Duration(m, k); });
}

Read<std::vector<std::int64_t>> IntList(const Declared& params, std::string_view key) {
  return ReadDeclared<std::vector<std::int64_t>>(
      params, key, Reader::kIntList, [](const base::ValueMap& m, std::string_view k) { return IntList(m, k); });
}

Read<std::vector<std::string>> StringList(const Declared& params, std::string_view key) {
  return ReadDeclared<std::vector<std::string>>(
      params, key, Reader::kStringList, [](const base::ValueMap& m, std::string_view k) { return StringList(m, k); });
}

Read<std::map<std::string, std::string>> StringMap(const Declared& params, std::string_view key) {
  return ReadDeclared<std::map<std::string, std::string>>(
      params, key, Reader::kStringMap, [](const base::ValueMap& m, std::string_view k) { return StringMap(m, k); });
}

base::Expected<HostPort> RequiredHostPort(const Declared& params, std::string_view key, std::string_view want) {
  auto map = params.For(key, Reader::kHostPort);
  if (!map) return base::Fail(map.error());
  return RequiredHostPort(**map, key, want);
}

}  // namespace rarada::param
