#include "addon/statefile/state_file.h"

#include <filesystem>

#include "base/hash.h"
#include "base/regular_file.h"
#include "base/replace_file.h"

namespace rarada::addon::statefile {

std::string StatePath(std::string_view dir, std::string_view check_id) {
  std::filesystem::path path = std::filesystem::path(dir) / (base::Sha256Hex(check_id) + ".json");
  return path.lexically_normal().string();
}

base::Expected<std::string> ReadStateFile(const std::string& path, std::size_t max_bytes) {
  return base::ReadRegularFile(path, max_bytes, base::FinalLink::kRefuse);
}

base::Expected<void> WriteStateFile(const std::string& path, std::string_view data, const WriteOptions& options) {
  return base::ReplaceFile(path, data,
                           {.create = "create temp state",
                            .chmod = "chmod temp state",
                            .write = options.write_context,
                            .sync = "sync temp state",
                            .close = "close temp state",
                            .rename = "rename state",
                            .open_dir = "open state directory",
                            .sync_dir = "sync state directory",
                            .close_dir = "close state directory"});
}

}  // namespace rarada::addon::statefile
