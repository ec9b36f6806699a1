#include "sensor/servicewatch/libsdbus_api.h"

namespace rarada::sensor::servicewatch {

void LibSdBus::Bind(base::DynamicLibrary& library) {
  RARADA_BIND_BY_NAME(library, *this, sd_bus_call_async);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_flush_close_unref);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_get_events);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_get_fd);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_get_timeout);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_match_signal);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_append);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_enter_container);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_exit_container);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_get_error);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_get_path);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_is_method_error);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_new_method_call);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_peek_type);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_read);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_read_strv);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_ref);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_skip);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_message_unref);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_new);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_open_system);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_process);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_set_address);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_set_bus_client);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_slot_unref);
  RARADA_BIND_BY_NAME(library, *this, sd_bus_start);
}

}  // namespace rarada::sensor::servicewatch
