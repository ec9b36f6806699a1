#include "sensor/network/collector/ring_reader.h"

#include <poll.h>

#include <cerrno>

#include "sensor/network/bpf/libbpf_api.h"

namespace rarada::sensor::network::collector {

base::Expected<std::unique_ptr<RingReader>> RingReader::Open(int map_fd, Sink sink) {
  if (auto loaded = bpf::LoadLibBpf(); !loaded) return base::Fail(loaded.error());
  std::unique_ptr<RingReader> reader(new RingReader());
  auto stop = base::NewEventFd();
  if (!stop) return base::Fail(stop.error());
  reader->stop_ = std::move(*stop);
  reader->sink_ = std::move(sink);
  reader->ring_ = bpf::Bpf().ring_buffer__new(map_fd, &RingReader::OnRecord, reader.get(), nullptr);
  if (reader->ring_ == nullptr) return base::Fail(base::ErrnoError("ring_buffer__new", errno));
  return reader;
}

RingReader::~RingReader() {
  if (ring_ != nullptr) bpf::Bpf().ring_buffer__free(ring_);
}

int RingReader::OnRecord(void* self, void* data, std::size_t size) {
  static_cast<RingReader*>(self)->sink_(std::span(static_cast<const std::uint8_t*>(data), size));
  return 0;
}

base::Expected<void> RingReader::Run() {
  // The ring's epoll descriptor is readable while records wait; the stop
  // eventfd once Close was called.
  pollfd fds[2] = {{bpf::Bpf().ring_buffer__epoll_fd(ring_), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("poll ring buffer", errno));
    }
    if (fds[1].revents != 0) return {};
    if (fds[0].revents & (POLLERR | POLLNVAL)) return base::Fail("poll ring buffer: descriptor failed");
    if (int got = bpf::Bpf().ring_buffer__consume(ring_); got < 0 && got != -EINTR) {
      return base::Fail(base::ErrnoError("read ring buffer", -got));
    }
  }
}

base::Expected<void> RingReader::Close() { return base::SignalEventFd(stop_.get()); }

}  // namespace rarada::sensor::network::collector
