// What loading libcurl costs a process that does nothing else: open it (and
// the thirty libraries it needs) as a program linking it would, start it,
// and exit. The floor under a one-shot HTTP check, run by
// bench/oneshot_vs_plugin.sh beside `rarada check httpcheck` and curl(1).
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdio>

int main() {
  void* curl = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (curl == nullptr) {
    std::fprintf(stderr, "libcurl_load_floor: %s\n", ::dlerror());
    return 1;
  }
  auto* global_init = reinterpret_cast<decltype(&::curl_global_init)>(::dlsym(curl, "curl_global_init"));
  if (global_init == nullptr || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "libcurl_load_floor: libcurl could not be started\n");
    return 1;
  }
  return 0;
}
