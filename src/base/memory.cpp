#include "base/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/fd.h"

namespace rarada::base {

namespace {

// Kept below the frame of ReturnUnusedStack: its own calls (madvise, the
// maps read) and the caller's wait that follows (a futex wait a few frames
// deep) stay inside it, so they fault nothing back in.
constexpr std::uintptr_t kKeepBelowFrame = 2048;

// The main thread's stack is the mapping the kernel grows down as it goes
// deeper: its start, read from /proc/self/maps, is as deep as it ever got.
// Nothing else lies in that mapping, which is all that may be given back.
std::optional<std::uintptr_t> MainStackStart(std::uintptr_t frame) {
  UniqueFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[1024];
  std::size_t len = 0;
  std::size_t pos = 0;
  auto next = [&]() -> int {
    if (pos == len) {
      ssize_t n;
      do n = ::read(fd.get(), buf, sizeof buf);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return -1;
      len = static_cast<std::size_t>(n);
      pos = 0;
    }
    return static_cast<unsigned char>(buf[pos++]);
  };
  std::optional<std::uintptr_t> start;
  // Each line is "start-end perms offset dev inode path", both ends in hex;
  // only that first field is read, the rest of the line skipped.
  for (int c = 0; c >= 0 && !start;) {
    char field[48];
    std::size_t k = 0;
    while ((c = next()) >= 0 && c != ' ' && c != '\n') {
      if (k < sizeof field) field[k++] = static_cast<char>(c);
    }
    std::string_view range(field, k);
    std::size_t dash = range.find('-');
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    if (dash != std::string_view::npos &&
        std::from_chars(range.data(), range.data() + dash, from, 16).ec == std::errc() &&
        std::from_chars(range.data() + dash + 1, range.data() + range.size(), to, 16).ec == std::errc() &&
        from <= frame && frame < to) {
      start = from;
    }
    while (c >= 0 && c != '\n') c = next();
  }
  return start;
}

// The lowest address of the calling thread's stack that is its own: above
// the guard of a thread's block, whose bounds never change, so each thread
// asks once.
std::optional<std::uintptr_t> ThreadStackStart() {
  thread_local std::optional<std::uintptr_t> start = []() -> std::optional<std::uintptr_t> {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return std::nullopt;
    void* addr = nullptr;
    std::size_t size = 0;
    int err = ::pthread_attr_getstack(&attr, &addr, &size);
    ::pthread_attr_destroy(&attr);
    if (err != 0) return std::nullopt;
    return reinterpret_cast<std::uintptr_t>(addr);
  }();
  return start;
}

}  // namespace

void ReturnFreeMemory() {
  ReturnUnusedStack();
  (void)::malloc_trim(0);
}

// Not inlined, so that its frame is the caller's depth and no deeper.
__attribute__((noinline)) void ReturnUnusedStack() {
  // The frame itself, not a local's address: a sanitizer may keep locals
  // on a stack of its own.
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const bool main_thread = ::getpid() == ::gettid();
  std::optional<std::uintptr_t> start = main_thread ? MainStackStart(frame) : ThreadStackStart();
  if (!start) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t end = (frame - kKeepBelowFrame) & ~(page - 1);
  if (end <= *start) return;
  // Below the stack pointer, none of it holds anything: the pages come
  // back zeroed if the stack grows into them again.
  (void)::madvise(reinterpret_cast<void*>(*start), end - *start, MADV_DONTNEED);
}

void UseOneMallocArena() { (void)::mallopt(M_ARENA_MAX, 1); }

}  // namespace rarada::base
