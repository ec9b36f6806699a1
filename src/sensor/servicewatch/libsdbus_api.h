// The sd-bus functions of libsystemd that the service watcher calls, bound
// by name when it opens its first bus: the agent starts on a host without
// libsystemd, where the watcher fails with "load libsystemd: ...".
#pragma once

#include <systemd/sd-bus.h>

#include "base/dynamic_library.h"

namespace rarada::sensor::servicewatch {

struct LibSdBus {
  static constexpr const char* kName = "libsystemd";
  static constexpr const char* kFile = "libsystemd.so.0";
  void Bind(base::DynamicLibrary& library);

  decltype(&::sd_bus_call_async) sd_bus_call_async = nullptr;
  decltype(&::sd_bus_flush_close_unref) sd_bus_flush_close_unref = nullptr;
  decltype(&::sd_bus_get_events) sd_bus_get_events = nullptr;
  decltype(&::sd_bus_get_fd) sd_bus_get_fd = nullptr;
  decltype(&::sd_bus_get_timeout) sd_bus_get_timeout = nullptr;
  decltype(&::sd_bus_match_signal) sd_bus_match_signal = nullptr;
  decltype(&::sd_bus_message_append) sd_bus_message_append = nullptr;
  decltype(&::sd_bus_message_enter_container) sd_bus_message_enter_container = nullptr;
  decltype(&::sd_bus_message_exit_container) sd_bus_message_exit_container = nullptr;
  decltype(&::sd_bus_message_get_error) sd_bus_message_get_error = nullptr;
  decltype(&::sd_bus_message_get_path) sd_bus_message_get_path = nullptr;
  decltype(&::sd_bus_message_is_method_error) sd_bus_message_is_method_error = nullptr;
  decltype(&::sd_bus_message_new_method_call) sd_bus_message_new_method_call = nullptr;
  decltype(&::sd_bus_message_peek_type) sd_bus_message_peek_type = nullptr;
  decltype(&::sd_bus_message_read) sd_bus_message_read = nullptr;
  decltype(&::sd_bus_message_read_strv) sd_bus_message_read_strv = nullptr;
  decltype(&::sd_bus_message_ref) sd_bus_message_ref = nullptr;
  decltype(&::sd_bus_message_skip) sd_bus_message_skip = nullptr;
  decltype(&::sd_bus_message_unref) sd_bus_message_unref = nullptr;
  decltype(&::sd_bus_new) sd_bus_new = nullptr;
  decltype(&::sd_bus_open_system) sd_bus_open_system = nullptr;
  decltype(&::sd_bus_process) sd_bus_process = nullptr;
  decltype(&::sd_bus_set_address) sd_bus_set_address = nullptr;
  decltype(&::sd_bus_set_bus_client) sd_bus_set_bus_client = nullptr;
  decltype(&::sd_bus_slot_unref) sd_bus_slot_unref = nullptr;
  decltype(&::sd_bus_start) sd_bus_start = nullptr;
};

// libsystemd's sd-bus, loaded at the first call. Errors: "load libsystemd: ...".
inline base::Expected<const LibSdBus*> LoadLibSdBus() { return base::LoadOnce<LibSdBus>(); }
// sd-bus once a bus has been opened.
inline const LibSdBus& SdBus() { return base::Loaded<LibSdBus>(); }

}  // namespace rarada::sensor::servicewatch
