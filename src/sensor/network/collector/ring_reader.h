// Reads one BPF ring buffer on the caller's thread and hands every record
// to a sink, until the reader is closed or a read fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/fd.h"

struct ring_buffer;

namespace rarada::sensor::network::collector {

class RingReader {
 public:
  // Called on the reading thread for each record; the bytes are valid only
  // during the call.
  using Sink = std::function<void(std::span<const std::uint8_t>)>;

  static base::Expected<std::unique_ptr<RingReader>> Open(int map_fd, Sink sink);
  ~RingReader();
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  // Waits for records and delivers them. Returns no error once Close has
  // been called, the failure when a read fails. A signal does not end it.
  base::Expected<void> Run();
  // Makes a waiting or later Run return; from any thread.
  base::Expected<void> Close();

 private:
  RingReader() = default;
  static int OnRecord(void* self, void* data, std::size_t size);

  ring_buffer* ring_ = nullptr;
  base::UniqueFd stop_;
  Sink sink_;
};

}  // namespace rarada::sensor::network::collector
