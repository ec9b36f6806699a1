// The sd_journal functions of libsystemd, loaded at run time so that the
// agent runs (and reports the journal as unavailable) on a host without
// the library. Every call on one handle, and the unloading, must happen on
// the thread that opened it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/dynamic_library.h"
#include "base/error.h"

struct sd_journal;

namespace rarada::sensor::authwatch {

struct JournalApi {
  // libsystemd's own name for it, opened with every symbol bound at once.
  static constexpr const char* kLibrary = "libsystemd.so.0";

  // Loads the library and binds the functions; `with_directory` also binds
  // sd_journal_open_directory. Errors: "load libsystemd: %w".
  static base::Expected<std::unique_ptr<JournalApi>> Load(const std::string& library, bool with_directory);

  ~JournalApi() = default;  // unloads the library
  JournalApi(const JournalApi&) = delete;
  JournalApi& operator=(const JournalApi&) = delete;

  int (*open)(sd_journal**, int) = nullptr;
  int (*open_directory)(sd_journal**, const char*, int) = nullptr;
  void (*close)(sd_journal*) = nullptr;
  int (*add_match)(sd_journal*, const void*, std::size_t) = nullptr;
  int (*add_disjunction)(sd_journal*) = nullptr;
  void (*flush_matches)(sd_journal*) = nullptr;
  int (*seek_tail)(sd_journal*) = nullptr;
  int (*seek_cursor)(sd_journal*, const char*) = nullptr;
  int (*next)(sd_journal*) = nullptr;
  int (*previous)(sd_journal*) = nullptr;
  int (*test_cursor)(sd_journal*, const char*) = nullptr;
  int (*get_cursor)(sd_journal*, char**) = nullptr;
  int (*get_realtime_usec)(sd_journal*, std::uint64_t*) = nullptr;
  int (*get_data)(sd_journal*, const char*, const void**, std::size_t*) = nullptr;
  int (*wait)(sd_journal*, std::uint64_t) = nullptr;
  void (*free)(void*) = nullptr;
  std::size_t (*strnlen)(const char*, std::size_t) = nullptr;

 private:
  explicit JournalApi(base::DynamicLibrary library) : library_(std::move(library)) {}
  base::DynamicLibrary library_;
};

// sd_journal_open's flag for the journal files of this machine only.
inline constexpr int kLocalOnly = 1;
// sd_journal_wait's results.
inline constexpr int kNop = 0;
inline constexpr int kAppend = 1;
inline constexpr int kInvalidate = 2;

}  // namespace rarada::sensor::authwatch
