#include "sensor/network/bpf/objects.h"

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

#include "base/fd.h"
#include "base/format.h"
#include "base/text.h"
#include "sensor/network/bpf/embedded.h"
#include "sensor/network/bpf/libbpf_api.h"

namespace rarada::sensor::network::bpf {

void detail::ObjectCloser::operator()(bpf_object* obj) const { Bpf().bpf_object__close(obj); }

namespace {

int Quiet(libbpf_print_level, const char*, va_list) { return 0; }

base::Expected<detail::ObjectPtr> Open(std::span<const std::uint8_t> image, const char* name) {
  if (auto loaded = LoadLibBpf(); !loaded) return base::Fail(loaded.error());
  // libbpf would print its own lines on the agent's standard error; every
  // failure comes back to the caller as an error value instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] { Bpf().libbpf_set_print(&Quiet); });
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = name);
  bpf_object* obj = Bpf().bpf_object__open_mem(image.data(), image.size(), &opts);
  if (obj == nullptr) {
    return base::Fail(base::Errorf("can't load {}: {}", name, base::ErrnoError("parse BPF object", errno)));
  }
  return detail::ObjectPtr(obj);
}

base::Expected<int> ProgramFd(bpf_object* obj, const char* object, const char* name) {
  bpf_program* prog = Bpf().bpf_object__find_program_by_name(obj, name);
  if (prog == nullptr) return base::Fail(base::Errorf("can't load {}: no program {}", object, base::Quote(name)));
  return Bpf().bpf_program__fd(prog);
}

base::Expected<int> MapFd(bpf_object* obj, const char* object, const char* name) {
  bpf_map* map = Bpf().bpf_object__find_map_by_name(obj, name);
  if (map == nullptr) return base::Fail(base::Errorf("can't load {}: no map {}", object, base::Quote(name)));
  return Bpf().bpf_map__fd(map);
}

base::Expected<void> Load(bpf_object* obj, const char* name) {
  if (int err = Bpf().bpf_object__load(obj); err != 0) {
    return base::Fail(base::ErrnoError(fmt::format("load BPF object {}", name), -err));
  }
  return {};
}

}  // namespace

base::Expected<void> Objects::Close() {
  obj_.reset();
  return {};
}

base::Expected<void> ProcessObjects::Close() {
  obj_.reset();
  return {};
}

base::Expected<Objects> LoadObjects() {
  auto obj = Open(NetworkObject(), "network");
  if (!obj) return base::Fail(obj.error());
  if (auto ok = Load(obj->get(), "network"); !ok) return base::Fail(ok.error());
  Objects out;
  bpf_object* o = obj->get();
  auto prog = ProgramFd(o, "network", "observe_ingress");
  auto ports = MapFd(o, "network", "allowed_ports");
  auto config = MapFd(o, "network", "config");
  auto events = MapFd(o, "network", "events");
  auto stats = MapFd(o, "network", "stats");
  for (const auto* got : {&prog, &ports, &config, &events, &stats}) {
    if (!*got) return base::Fail(got->error());
  }
  out.observe_ingress_ = *prog;
  out.allowed_ports_ = *ports;
  out.config_ = *config;
  out.events_ = *events;
  out.stats_ = *stats;
  out.obj_ = std::move(*obj);
  return out;
}

base::Expected<ProcessObjects> LoadProcessObjects() {
  auto obj = Open(ProcessObject(), "process");
  if (!obj) return base::Fail(obj.error());
  if (auto ok = Load(obj->get(), "process"); !ok) return base::Fail(ok.error());
  ProcessObjects out;
  bpf_object* o = obj->get();
  auto prog = ProgramFd(o, "process", "observe_sendmsg");
  auto events = MapFd(o, "process", "process_events");
  auto ports = MapFd(o, "process", "process_ports");
  auto stats = MapFd(o, "process", "process_stats");
  for (const auto* got : {&prog, &events, &ports, &stats}) {
    if (!*got) return base::Fail(got->error());
  }
  out.observe_sendmsg_ = *prog;
  out.process_events_ = *events;
  out.process_ports_ = *ports;
  out.process_stats_ = *stats;
  out.obj_ = std::move(*obj);
  return out;
}

base::Expected<void> UpdateElem(int map_fd, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  if (Bpf().bpf_map_update_elem(map_fd, key.data(), value.data(), BPF_ANY) != 0) {
    return base::Fail(base::ErrnoError("map update", errno));
  }
  return {};
}

base::Expected<void> LookupElem(int map_fd, std::span<const std::uint8_t> key, std::span<std::uint8_t> value) {
  if (Bpf().bpf_map_lookup_elem(map_fd, key.data(), value.data()) != 0) {
    return base::Fail(base::ErrnoError("map lookup", errno));
  }
  return {};
}

}  // namespace rarada::sensor::network::bpf
