// A shared library opened at the first use of what needs it, its functions
// bound by name: the executable starts on a host without the library, and
// only the check or sensor that needs it fails, with an error naming it.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"

namespace rarada::base {

// An environment variable that a library's own documentation offers to
// turn off work its constructors would do at load (say, initialising a
// part of it the agent never calls).
struct LoadSwitch {
  const char* variable;
  const char* value;
};

class DynamicLibrary {
 public:
  // Opens `file`, the library's versioned file name ("libssh.so.4");
  // `name` is what errors call it. Errors: "load <name>: <loader's reason>".
  //
  // Each switch is set only while the library and its dependencies load,
  // and only when the process has one thread (the environment is no
  // thread's to change while others may read it), and never over a value
  // the process was given; without them the load does the full work.
  static Expected<DynamicLibrary> Open(std::string name, const char* file,
                                       std::span<const LoadSwitch> switches = {});

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  ~DynamicLibrary();  // unloads the library

  // Binds the function `symbol` into `target`. After the first symbol that
  // is missing, nothing more is bound and Bound() fails.
  template <class F>
  void Bind(F& target, const char* symbol) {
    if (void* found = Lookup(symbol)) target = reinterpret_cast<F>(found);
  }
  // Errors: "load <name>: missing symbol <symbol>: <loader's reason>".
  Expected<void> Bound() const;

 private:
  DynamicLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  void* Lookup(const char* symbol);

  std::string name_;
  void* handle_;
  std::string missing_;
};

// Binds the member of `api` that carries the library function's own name.
#define RARADA_BIND_BY_NAME(library, api, function) (library).Bind((api).function, #function)

namespace dynamic_library_detail {
template <class Api>
struct Loaded {
  std::mutex mu;
  std::unique_ptr<DynamicLibrary> library;
  Api api;
  std::atomic<const Api*> ready{nullptr};
};
// Never destroyed: a library kept for the process is not unloaded at exit,
// where unmapping it and its dependencies is work for nothing and a thread
// still running its code would fault.
template <class Api>
Loaded<Api>& Of() {
  static Loaded<Api>& loaded = *new Loaded<Api>;
  return loaded;
}
template <class Api>
std::span<const LoadSwitch> SwitchesOf() {
  if constexpr (requires { Api::kLoadSwitches; }) {
    return Api::kLoadSwitches;
  } else {
    return {};
  }
}
}  // namespace dynamic_library_detail

// The function table `Api` of one library, loaded at the first call that
// succeeds and kept for the rest of the process: code of a library that
// other threads may still be running is never unloaded. A failed load is
// tried again on the next call, so installing the library mends the next
// run. `Api` is a struct of function pointers with `kName`, `kFile` and
// `void Bind(DynamicLibrary&)` binding each of them, and optionally
// `kLoadSwitches`, an array of the LoadSwitch its load is opened with.
template <class Api>
Expected<const Api*> LoadOnce() {
  auto& loaded = dynamic_library_detail::Of<Api>();
  if (const Api* api = loaded.ready.load(std::memory_order_acquire)) return api;
  std::lock_guard lock(loaded.mu);
  if (loaded.library) return &loaded.api;
  auto library = DynamicLibrary::Open(Api::kName, Api::kFile, dynamic_library_detail::SwitchesOf<Api>());
  if (!library) return Fail(library.error());
  Api api;
  api.Bind(*library);
  if (auto bound = library->Bound(); !bound) return Fail(bound.error());
  loaded.api = api;
  loaded.library = std::make_unique<DynamicLibrary>(std::move(*library));
  loaded.ready.store(&loaded.api, std::memory_order_release);
  return &loaded.api;
}

// The table of a library that a LoadOnce<Api>() has loaded before, for the
// code that runs only on objects made after that load; anything else is a
// fault of the program, and ends it.
template <class Api>
const Api& Loaded() {
  const Api* api = dynamic_library_detail::Of<Api>().ready.load(std::memory_order_acquire);
  if (api == nullptr) std::abort();
  return *api;
}

}  // namespace rarada::base
