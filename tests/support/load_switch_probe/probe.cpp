// A shared library whose constructor notes what it finds in one variable of
// the environment, for the tests of the switches set around a load.
#include <cstdlib>
#include <cstring>

namespace {

char seen[64] = "";

__attribute__((constructor)) void NoteTheSwitch() {
  const char* value = std::getenv("RARADA_PROBE_LOAD_SWITCH");
  std::strncpy(seen, value != nullptr ? value : "(unset)", sizeof seen - 1);
}

}  // namespace

extern "C" const char* rarada_probe_seen() { return seen; }
