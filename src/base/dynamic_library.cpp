#include "base/dynamic_library.h"

#include <dlfcn.h>

#include <utility>

#include <fmt/format.h>

namespace rarada::base {
namespace {

std::string LoaderError() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "unknown dynamic loader error";
}

}  // namespace

Expected<DynamicLibrary> DynamicLibrary::Open(std::string name, const char* file) {
  // Every symbol is bound now, so a broken library fails here and not in
  // the middle of a call; RTLD_LOCAL keeps its names out of everyone else's.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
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

Expected<void> DynamicLibrary::Bound() const {
  if (!missing_.empty()) return Fail(Errorf("load {}: {}", name_, missing_));
  return {};
}

}  // namespace rarada::base
