// Puts at a path each kind of thing a reader of a state or configuration
// file may find there instead of a file it can use, so that each reader's
// own test shows its answer to every kind.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

namespace rarada::testing {

enum class Unfit {
  kFifo,        // a FIFO no one writes to
  kCharDevice,  // a device node of /dev/zero's numbers
  kZeroLink,    // a symbolic link to /dev/zero
  kDirectory,
  kOverCap,     // a file one byte over the reader's bound (sparse: no disk)
  kEmpty,
};

inline constexpr Unfit kEveryUnfit[] = {Unfit::kFifo,      Unfit::kCharDevice, Unfit::kZeroLink,
                                        Unfit::kDirectory, Unfit::kOverCap,    Unfit::kEmpty};

inline std::string_view UnfitName(Unfit kind) {
  switch (kind) {
    case Unfit::kFifo: return "a FIFO";
    case Unfit::kCharDevice: return "a character device";
    case Unfit::kZeroLink: return "/dev/zero through a link";
    case Unfit::kDirectory: return "a directory";
    case Unfit::kOverCap: return "a file over the cap";
    case Unfit::kEmpty: return "an empty file";
  }
  return "?";
}

// Replaces whatever is at `path` with `kind`; `cap` is the reader's bound
// in bytes. False when it could not be made: a failure is added, except
// for a device node on a file system mounted nodev, where no device can be
// opened and the case says nothing (a note goes to standard error).
inline bool PutUnfit(Unfit kind, const std::string& path, std::size_t cap) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  const char* p = path.c_str();
  switch (kind) {
    case Unfit::kFifo:
      if (::mkfifo(p, 0600) == 0) return true;
      break;
    case Unfit::kCharDevice: {
      struct statvfs fs {};
      const std::string dir = std::filesystem::path(path).parent_path().string();
      if (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_NODEV) != 0) {
        std::cerr << dir << " is mounted nodev: no device node case\n";
        return false;
      }
      if (::mknod(p, S_IFCHR | 0600, ::makedev(1, 5)) == 0) return true;
      break;
    }
    case Unfit::kZeroLink:
      if (::symlink("/dev/zero", p) == 0) return true;
      break;
    case Unfit::kDirectory:
      if (::mkdir(p, 0700) == 0) return true;
      break;
    case Unfit::kOverCap:
    case Unfit::kEmpty: {
      std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
      const auto size = kind == Unfit::kOverCap ? cap + 1 : 0;
      if (::truncate(p, static_cast<off_t>(size)) == 0) return true;
      break;
    }
  }
  ADD_FAILURE() << "put " << UnfitName(kind) << " at " << path << ": " << std::strerror(errno);
  return false;
}

// What base::ReadRegularFile says of each kind but the empty file, which
// it reads: the words of every reader that refuses a link in its file's
// place and hands the read's error on as it is.
inline std::map<Unfit, std::string> LinkRefusingReadErrors(const std::string& path, std::size_t cap) {
  const std::string not_regular = path + " is not a regular file";
  return {
      {Unfit::kFifo, not_regular},
      {Unfit::kCharDevice, not_regular},
      {Unfit::kZeroLink, "open " + path + ": Too many levels of symbolic links"},
      {Unfit::kDirectory, not_regular},
      {Unfit::kOverCap, path + " is larger than " + std::to_string(cap) + " bytes"},
  };
}

// For every kind in turn: puts it at `path` and calls `read(kind)`, which
// reads `path` the way the reader under test does and checks its answer;
// that answer must come within a second.
inline void ForEveryUnfit(const std::string& path, std::size_t cap, const std::function<void(Unfit)>& read) {
  for (Unfit kind : kEveryUnfit) {
    SCOPED_TRACE(std::string(UnfitName(kind)));
    if (!PutUnfit(kind, path, cap)) continue;
    const auto start = std::chrono::steady_clock::now();
    read(kind);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace rarada::testing
