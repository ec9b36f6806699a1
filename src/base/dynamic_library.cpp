#include "base/dynamic_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/forward_by_name.h"
#include "base/fs.h"

namespace rarada::base {
namespace {

std::string LoaderError() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "unknown dynamic loader error";
}

// The switches set for as long as it lives, each one only where the
// variable was not set before.
class SwitchesSet {
 public:
  explicit SwitchesSet(std::span<const LoadSwitch> switches) {
    if (switches.empty() || !__libc_single_threaded) return;
    for (const LoadSwitch& s : switches) {
      if (::getenv(s.variable) != nullptr) continue;
      if (::setenv(s.variable, s.value, 0) == 0) set_.push_back(s.variable);
    }
  }
  ~SwitchesSet() {
    for (const char* variable : set_) ::unsetenv(variable);
  }
  SwitchesSet(const SwitchesSet&) = delete;
  SwitchesSet& operator=(const SwitchesSet&) = delete;

 private:
  std::vector<const char*> set_;
};

}  // namespace

Expected<DynamicLibrary> DynamicLibrary::Open(std::string name, const char* file,
                                              std::span<const LoadSwitch> switches) {
  // The functions we call are looked up by name right after, so a library
  // that lacks one fails at once; the calls its dependencies make among
  // themselves are bound at their first use, as for a library the
  // executable links, instead of all of them now (a few thousand lookups
  // for libcurl's thirty dependencies, most never called).
  // RTLD_LOCAL keeps its names out of everyone else's.
  void* handle = nullptr;
  {
    SwitchesSet set(switches);
    handle = ::dlopen(file, RTLD_LAZY | RTLD_LOCAL);
  }
  if (handle == nullptr) return Fail(Errorf("load {}: {}", name, LoaderError()));
  return DynamicLibrary(std::move(name), handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, nullptr)),
      missing_(std::move(other.missing_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    name_ = std::move(other.name_);
    handle_ = std::exchange(other.handle_, nullptr);
    missing_ = std::move(other.missing_);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* DynamicLibrary::Lookup(const char* symbol) {
  if (!missing_.empty()) return nullptr;
  ::dlerror();
  void* found = ::dlsym(handle_, symbol);
  if (found == nullptr) missing_ = fmt::format("missing symbol {}: {}", symbol, LoaderError());
  return found;
}

// A missing library is no fault of the program worth a core dump.
void ExitForUnloadableLibrary(const Error& error) {
  std::string line = std::string(program_invocation_short_name) + ": " + error.Text() + "\n";
  // With standard error gone there is nobody left to tell.
  (void)WriteAll(STDERR_FILENO, line, "/dev/stderr");
  ::_exit(127);
}

Expected<void> DynamicLibrary::Bound() const {
  if (!missing_.empty()) return Fail(Errorf("load {}: {}", name_, missing_));
  return {};
}

}  // namespace rarada::base
