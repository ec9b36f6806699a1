#include "sensor/authwatch/journal_api.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace rarada::sensor::authwatch {
namespace {

std::string DlError() {
  const char* why = ::dlerror();
  return why ? why : "unknown dynamic loader error";
}

// Binds `name` from `scope` into `target`; false when it is missing.
template <class F>
bool Bind(void* scope, const char* name, F& target, std::string& missing) {
  ::dlerror();
  void* symbol = ::dlsym(scope, name);
  if (symbol == nullptr) {
    missing = fmt::format("missing symbol {}: {}", name, DlError());
    return false;
  }
  target = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace

base::Expected<std::unique_ptr<JournalApi>> JournalApi::Load(const std::string& library, bool with_directory) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return base::Fail(base::Wrap("load libsystemd", base::Error::New(DlError())));
  std::unique_ptr<JournalApi> api(new JournalApi(handle));
  std::string missing;
  const bool bound = Bind(handle, "sd_journal_open", api->open, missing) &&
                     (!with_directory || Bind(handle, "sd_journal_open_directory", api->open_directory, missing)) &&
                     Bind(handle, "sd_journal_close", api->close, missing) &&
                     Bind(handle, "sd_journal_add_match", api->add_match, missing) &&
                     Bind(handle, "sd_journal_add_disjunction", api->add_disjunction, missing) &&
                     Bind(handle, "sd_journal_flush_matches", api->flush_matches, missing) &&
                     Bind(handle, "sd_journal_seek_tail", api->seek_tail, missing) &&
                     Bind(handle, "sd_journal_seek_cursor", api->seek_cursor, missing) &&
                     Bind(handle, "sd_journal_next", api->next, missing) &&
                     Bind(handle, "sd_journal_previous", api->previous, missing) &&
                     Bind(handle, "sd_journal_test_cursor", api->test_cursor, missing) &&
                     Bind(handle, "sd_journal_get_cursor", api->get_cursor, missing) &&
                     Bind(handle, "sd_journal_get_realtime_usec", api->get_realtime_usec, missing) &&
                     Bind(handle, "sd_journal_get_data", api->get_data, missing) &&
                     Bind(handle, "sd_journal_wait", api->wait, missing) &&
                     Bind(RTLD_DEFAULT, "free", api->free, missing) &&
                     Bind(RTLD_DEFAULT, "strnlen", api->strnlen, missing);
  if (!bound) return base::Fail(base::Wrap("load libsystemd", base::Error::New(missing)));
  return api;
}

JournalApi::~JournalApi() { ::dlclose(library_); }

}  // namespace rarada::sensor::authwatch
