#include "addon/sshcheck/libssh_api.h"

namespace rarada::addon::sshcheck {

void LibSsh::Bind(base::DynamicLibrary& library) {
  RARADA_BIND_BY_NAME(library, *this, ssh_new);
  RARADA_BIND_BY_NAME(library, *this, ssh_free);
  RARADA_BIND_BY_NAME(library, *this, ssh_options_set);
  RARADA_BIND_BY_NAME(library, *this, ssh_connect);
  RARADA_BIND_BY_NAME(library, *this, ssh_disconnect);
  RARADA_BIND_BY_NAME(library, *this, ssh_get_error);
  RARADA_BIND_BY_NAME(library, *this, ssh_get_server_publickey);
  RARADA_BIND_BY_NAME(library, *this, ssh_pki_import_privkey_base64);
  RARADA_BIND_BY_NAME(library, *this, ssh_pki_export_pubkey_base64);
  RARADA_BIND_BY_NAME(library, *this, ssh_key_is_private);
  RARADA_BIND_BY_NAME(library, *this, ssh_key_free);
  RARADA_BIND_BY_NAME(library, *this, ssh_string_free_char);
  RARADA_BIND_BY_NAME(library, *this, ssh_userauth_publickey);
  RARADA_BIND_BY_NAME(library, *this, ssh_channel_new);
  RARADA_BIND_BY_NAME(library, *this, ssh_channel_open_session);
  RARADA_BIND_BY_NAME(library, *this, ssh_channel_is_open);
  RARADA_BIND_BY_NAME(library, *this, ssh_channel_close);
  RARADA_BIND_BY_NAME(library, *this, ssh_channel_free);
  RARADA_BIND_BY_NAME(library, *this, ssh_channel_request_exec);
  RARADA_BIND_BY_NAME(library, *this, ssh_set_channel_callbacks);
  RARADA_BIND_BY_NAME(library, *this, ssh_remove_channel_callbacks);
  RARADA_BIND_BY_NAME(library, *this, ssh_event_new);
  RARADA_BIND_BY_NAME(library, *this, ssh_event_free);
  RARADA_BIND_BY_NAME(library, *this, ssh_event_add_session);
  RARADA_BIND_BY_NAME(library, *this, ssh_event_remove_session);
  RARADA_BIND_BY_NAME(library, *this, ssh_event_dopoll);
}

}  // namespace rarada::addon::sshcheck
