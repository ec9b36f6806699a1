#include "sensor/authwatch/journal_api.h"

#include <cstdlib>
#include <cstring>

namespace rarada::sensor::authwatch {

base::Expected<std::unique_ptr<JournalApi>> JournalApi::Load(const std::string& library, bool with_directory) {
  auto opened = base::DynamicLibrary::Open("libsystemd", library.c_str());
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<JournalApi> api(new JournalApi(std::move(*opened)));
  base::DynamicLibrary& lib = api->library_;
  lib.Bind(api->open, "sd_journal_open");
  if (with_directory) lib.Bind(api->open_directory, "sd_journal_open_directory");
  lib.Bind(api->close, "sd_journal_close");
  lib.Bind(api->add_match, "sd_journal_add_match");
  lib.Bind(api->add_disjunction, "sd_journal_add_disjunction");
  lib.Bind(api->flush_matches, "sd_journal_flush_matches");
  lib.Bind(api->seek_tail, "sd_journal_seek_tail");
  lib.Bind(api->seek_cursor, "sd_journal_seek_cursor");
  lib.Bind(api->next, "sd_journal_next");
  lib.Bind(api->previous, "sd_journal_previous");
  lib.Bind(api->test_cursor, "sd_journal_test_cursor");
  lib.Bind(api->get_cursor, "sd_journal_get_cursor");
  lib.Bind(api->get_realtime_usec, "sd_journal_get_realtime_usec");
  lib.Bind(api->get_data, "sd_journal_get_data");
  lib.Bind(api->wait, "sd_journal_wait");
  if (auto bound = lib.Bound(); !bound) return base::Fail(bound.error());
  // The C library's own, which the journal's strings are freed with.
  api->free = &::free;
  api->strnlen = &::strnlen;
  return api;
}

}  // namespace rarada::sensor::authwatch
