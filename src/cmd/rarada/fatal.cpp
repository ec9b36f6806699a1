#include "cmd/rarada/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace rarada::cmd {
namespace {

// Nothing here may allocate: memory may be what ran out.
void WriteAll(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void OutOfMemory() {
  WriteAll("rarada: out of memory\n");
  ::_exit(1);
}

[[noreturn]] void Terminate() {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    } catch (const std::length_error&) {
      OutOfMemory();
    } catch (const std::exception& e) {
      WriteAll("rarada: internal error: ");
      WriteAll(e.what());
      WriteAll("\n");
    } catch (...) {
      WriteAll("rarada: internal error: unknown exception\n");
    }
  } else {
    WriteAll("rarada: internal error: terminated\n");
  }
  // Anything but memory is a fault worth its core dump.
  std::abort();
}

}  // namespace

void InstallFatalHandlers() {
  std::set_new_handler(OutOfMemory);
  std::set_terminate(Terminate);
}

}  // namespace rarada::cmd
