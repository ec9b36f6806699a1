#include "sensor/network/bpf/libbpf_api.h"

namespace rarada::sensor::network::bpf {

void LibBpf::Bind(base::DynamicLibrary& library) {
  RARADA_BIND_BY_NAME(library, *this, libbpf_set_print);
  RARADA_BIND_BY_NAME(library, *this, bpf_object__open_mem);
  RARADA_BIND_BY_NAME(library, *this, bpf_object__load);
  RARADA_BIND_BY_NAME(library, *this, bpf_object__close);
  RARADA_BIND_BY_NAME(library, *this, bpf_object__find_program_by_name);
  RARADA_BIND_BY_NAME(library, *this, bpf_program__fd);
  RARADA_BIND_BY_NAME(library, *this, bpf_object__find_map_by_name);
  RARADA_BIND_BY_NAME(library, *this, bpf_map__fd);
  RARADA_BIND_BY_NAME(library, *this, bpf_map_update_elem);
  RARADA_BIND_BY_NAME(library, *this, bpf_map_lookup_elem);
  RARADA_BIND_BY_NAME(library, *this, bpf_link_create);
  RARADA_BIND_BY_NAME(library, *this, ring_buffer__new);
  RARADA_BIND_BY_NAME(library, *this, ring_buffer__free);
  RARADA_BIND_BY_NAME(library, *this, ring_buffer__epoll_fd);
  RARADA_BIND_BY_NAME(library, *this, ring_buffer__consume);
}

}  // namespace rarada::sensor::network::bpf
