// The carried BPF objects loaded into the kernel, with their programs and
// maps found by name, and the two map operations the collector needs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

struct bpf_object;

namespace rarada::sensor::network::bpf {

namespace detail {
struct ObjectCloser {
  void operator()(bpf_object* obj) const;
};
using ObjectPtr = std::unique_ptr<bpf_object, ObjectCloser>;
}  // namespace detail

// The object "network": the XDP program and its maps.
class Objects {
 public:
  Objects() = default;

  int ObserveIngress() const { return observe_ingress_; }
  int AllowedPorts() const { return allowed_ports_; }
  int Config() const { return config_; }
  int Events() const { return events_; }
  int Stats() const { return stats_; }
  bool loaded() const { return obj_ != nullptr; }

  // Unloads the program and the maps (the kernel keeps any that something
  // else still holds, such as an attachment). Later calls do nothing.
  base::Expected<void> Close();

 private:
  friend base::Expected<Objects> LoadObjects();
  detail::ObjectPtr obj_;
  int observe_ingress_ = -1, allowed_ports_ = -1, config_ = -1, events_ = -1, stats_ = -1;
};

// The object "process": the socket-send LSM program and its maps.
class ProcessObjects {
 public:
  ProcessObjects() = default;

  int ObserveSendmsg() const { return observe_sendmsg_; }
  int ProcessEvents() const { return process_events_; }
  int ProcessPorts() const { return process_ports_; }
  int ProcessStats() const { return process_stats_; }
  bool loaded() const { return obj_ != nullptr; }

  base::Expected<void> Close();

 private:
  friend base::Expected<ProcessObjects> LoadProcessObjects();
  detail::ObjectPtr obj_;
  int observe_sendmsg_ = -1, process_events_ = -1, process_ports_ = -1, process_stats_ = -1;
};

// Parse failures read "can't load network: ..." (or process); a refusal by
// the kernel carries the errno the loader got.
base::Expected<Objects> LoadObjects();
base::Expected<ProcessObjects> LoadProcessObjects();

// One map element by key; the errors carry the system call's errno.
base::Expected<void> UpdateElem(int map_fd, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
base::Expected<void> LookupElem(int map_fd, std::span<const std::uint8_t> key, std::span<std::uint8_t> value);

template <class K, class V>
base::Expected<void> Update(int map_fd, const K& key, const V& value) {
  return UpdateElem(map_fd, std::span(reinterpret_cast<const std::uint8_t*>(&key), sizeof(K)),
                    std::span(reinterpret_cast<const std::uint8_t*>(&value), sizeof(V)));
}

template <class V, class K>
base::Expected<V> Lookup(int map_fd, const K& key) {
  V value{};
  if (auto ok = LookupElem(map_fd, std::span(reinterpret_cast<const std::uint8_t*>(&key), sizeof(K)),
                           std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof(V)));
      !ok) {
    return base::Fail(ok.error());
  }
  return value;
}

}  // namespace rarada::sensor::network::bpf
