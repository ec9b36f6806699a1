// The libssh functions the check calls, bound by name when the first SSH
// check runs: the agent starts on a host without libssh, where SSH checks
// fail with "load libssh: ...".
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "base/dynamic_library.h"

namespace rarada::addon::sshcheck {

struct LibSsh {
  static constexpr const char* kName = "libssh";
  static constexpr const char* kFile = "libssh.so.4";
  void Bind(base::DynamicLibrary& library);

  decltype(&::ssh_new) ssh_new = nullptr;
  decltype(&::ssh_free) ssh_free = nullptr;
  decltype(&::ssh_options_set) ssh_options_set = nullptr;
  decltype(&::ssh_connect) ssh_connect = nullptr;
  decltype(&::ssh_disconnect) ssh_disconnect = nullptr;
  decltype(&::ssh_get_error) ssh_get_error = nullptr;
  decltype(&::ssh_get_server_publickey) ssh_get_server_publickey = nullptr;
  decltype(&::ssh_pki_import_privkey_base64) ssh_pki_import_privkey_base64 = nullptr;
  decltype(&::ssh_pki_export_pubkey_base64) ssh_pki_export_pubkey_base64 = nullptr;
  decltype(&::ssh_key_is_private) ssh_key_is_private = nullptr;
  decltype(&::ssh_key_free) ssh_key_free = nullptr;
  decltype(&::ssh_string_free_char) ssh_string_free_char = nullptr;
  decltype(&::ssh_userauth_publickey) ssh_userauth_publickey = nullptr;
  decltype(&::ssh_channel_new) ssh_channel_new = nullptr;
  decltype(&::ssh_channel_open_session) ssh_channel_open_session = nullptr;
  decltype(&::ssh_channel_is_open) ssh_channel_is_open = nullptr;
  decltype(&::ssh_channel_close) ssh_channel_close = nullptr;
  decltype(&::ssh_channel_free) ssh_channel_free = nullptr;
  decltype(&::ssh_channel_request_exec) ssh_channel_request_exec = nullptr;
  decltype(&::ssh_set_channel_callbacks) ssh_set_channel_callbacks = nullptr;
  decltype(&::ssh_remove_channel_callbacks) ssh_remove_channel_callbacks = nullptr;
  decltype(&::ssh_event_new) ssh_event_new = nullptr;
  decltype(&::ssh_event_free) ssh_event_free = nullptr;
  decltype(&::ssh_event_add_session) ssh_event_add_session = nullptr;
  decltype(&::ssh_event_remove_session) ssh_event_remove_session = nullptr;
  decltype(&::ssh_event_dopoll) ssh_event_dopoll = nullptr;
};

// libssh, loaded at the first call. Errors: "load libssh: ...".
inline base::Expected<const LibSsh*> LoadLibSsh() { return base::LoadOnce<LibSsh>(); }

}  // namespace rarada::addon::sshcheck
