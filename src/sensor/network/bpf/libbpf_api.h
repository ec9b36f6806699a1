// The libbpf functions that load and drive the network sensor's kernel
// programs, bound by name when the sensor first loads them: the agent
// starts on a host without libbpf, where the sensor fails with
// "load libbpf: ...".
#pragma once

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "base/dynamic_library.h"

namespace rarada::sensor::network::bpf {

struct LibBpf {
  static constexpr const char* kName = "libbpf";
  static constexpr const char* kFile = "libbpf.so.1";
  void Bind(base::DynamicLibrary& library);

  decltype(&::libbpf_set_print) libbpf_set_print = nullptr;
  decltype(&::bpf_object__open_mem) bpf_object__open_mem = nullptr;
  decltype(&::bpf_object__load) bpf_object__load = nullptr;
  decltype(&::bpf_object__close) bpf_object__close = nullptr;
  decltype(&::bpf_object__find_program_by_name) bpf_object__find_program_by_name = nullptr;
  decltype(&::bpf_program__fd) bpf_program__fd = nullptr;
  decltype(&::bpf_object__find_map_by_name) bpf_object__find_map_by_name = nullptr;
  decltype(&::bpf_map__fd) bpf_map__fd = nullptr;
  decltype(&::bpf_map_update_elem) bpf_map_update_elem = nullptr;
  decltype(&::bpf_map_lookup_elem) bpf_map_lookup_elem = nullptr;
  decltype(&::bpf_link_create) bpf_link_create = nullptr;
  decltype(&::ring_buffer__new) ring_buffer__new = nullptr;
  decltype(&::ring_buffer__free) ring_buffer__free = nullptr;
  decltype(&::ring_buffer__epoll_fd) ring_buffer__epoll_fd = nullptr;
  decltype(&::ring_buffer__consume) ring_buffer__consume = nullptr;
};

// libbpf, loaded at the first call. Errors: "load libbpf: ...".
inline base::Expected<const LibBpf*> LoadLibBpf() { return base::LoadOnce<LibBpf>(); }
// libbpf once the sensor's objects have been loaded.
inline const LibBpf& Bpf() { return base::Loaded<LibBpf>(); }

}  // namespace rarada::sensor::network::bpf
