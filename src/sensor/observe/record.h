// A stateful sensor's state file: one versioned JSON record
// {"version":N,"value":...}, replaced atomically and durably, read back
// with a damaged file told apart from a file of another layout version.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace rarada::base {
class JsonWriter;
class Value;
}  // namespace rarada::base

namespace rarada::sensor::observe {

// "observation state is corrupt": the file does not decode (wrapped), or a
// decoded value breaks its sensor's own bounds (returned as it is).
const base::Error& ErrCorruptState();
// "observation state version is incompatible": a record of another version.
const base::Error& ErrIncompatibleState();

// Writes the state value as one JSON value.
using ValueWriter = std::function<void(base::JsonWriter&)>;
// Reads the stored value back; never called for an absent or null "value".
// Its error (the decoder's message) makes the file corrupt.
using ValueReader = std::function<base::Expected<void>(const base::Value&)>;

// Writes {version, value} to `path` through base::ReplaceFile (a temporary
// file beside it, created exclusively, mode 0600, synced, renamed into
// place, then the directory synced). Before the rename a failure leaves the
// old file as it was and no temporary file behind. Errors: "state version must be positive",
// "state path must name a file", "create state directory: %w", "encode
// state: %w", "create state temporary file: %w", "chmod state temporary
// file: %w", "write state: %w", "sync state: %w", "close state: %w",
// "replace state: %w", "open state directory: %w", "sync state directory:
// %w", "close state directory: %w".
base::Expected<void> StoreRecordWith(const std::string& path, std::int64_t version, const ValueWriter& write);

// Reads the record at `path` (a regular file, no link in its place, at most
// 64 MiB) and hands its value to `read` when the stored version equals
// `version`. A read failure is returned unchanged (so a
// missing file carries ENOENT); a decoding failure wraps ErrCorruptState
// ("%w: %v"); another version wraps ErrIncompatibleState ("%w: got %d,
// want %d"). Members other than "version" and "value" are ignored.
base::Expected<void> LoadRecordWith(const std::string& path, std::int64_t version, const ValueReader& read);

// The typed forms. T provides, found by argument-dependent lookup:
//   void EncodeState(base::JsonWriter&, const T&);
//   base::Expected<void> DecodeState(const base::Value&, T&);
template <class T>
base::Expected<void> StoreRecord(const std::string& path, std::int64_t version, const T& value) {
  return StoreRecordWith(path, version, [&value](base::JsonWriter& w) { EncodeState(w, value); });
}

// The value, or on failure the error (the value is then dropped whole).
template <class T>
base::Expected<T> LoadRecord(const std::string& path, std::int64_t version) {
  T value{};
  auto loaded = LoadRecordWith(path, version, [&value](const base::Value& v) { return DecodeState(v, value); });
  if (!loaded) return base::Fail(loaded.error());
  return value;
}

// True when `err` says the state file does not exist (a first start).
bool IsNotExist(const base::Error& err);

}  // namespace rarada::sensor::observe
