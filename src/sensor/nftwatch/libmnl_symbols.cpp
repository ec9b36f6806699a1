// libmnl's functions, bound at their first call (see base/forward_by_name.h):
// only the ruleset sensor speaks netlink through it, so every other command
// starts without it. Its netlink messages are walked with its own helpers
// all through the sensor's readers, which stay written against its header.
#include <libmnl/libmnl.h>

#include "base/forward_by_name.h"

// X(function, number of parameters).
#define RARADA_LIBMNL_FUNCTIONS(X) \
  X(mnl_attr_get_payload, 1)       \
  X(mnl_attr_get_payload_len, 1)   \
  X(mnl_attr_get_type, 1)          \
  X(mnl_attr_parse, 4)             \
  X(mnl_attr_put_check, 5)         \
  X(mnl_attr_type_valid, 2)        \
  X(mnl_cb_run, 6)                 \
  X(mnl_nlmsg_get_payload, 1)      \
  X(mnl_nlmsg_next, 2)             \
  X(mnl_nlmsg_ok, 2)               \
  X(mnl_nlmsg_put_extra_header, 2) \
  X(mnl_nlmsg_put_header, 1)       \
  X(mnl_nlmsg_size, 1)             \
  X(mnl_socket_bind, 3)            \
  X(mnl_socket_close, 1)           \
  X(mnl_socket_get_fd, 1)          \
  X(mnl_socket_get_portid, 1)      \
  X(mnl_socket_open2, 2)           \
  X(mnl_socket_recvfrom, 3)        \
  X(mnl_socket_sendto, 3)          \
  X(mnl_socket_setsockopt, 4)

namespace rarada::sensor::nftwatch {
namespace {

struct LibMnl {
  static constexpr const char* kName = "libmnl";
  static constexpr const char* kFile = "libmnl.so.0";
  void Bind(base::DynamicLibrary& library) { RARADA_LIBMNL_FUNCTIONS(RARADA_FORWARD_BIND) }
  RARADA_LIBMNL_FUNCTIONS(RARADA_FORWARD_MEMBER)
};

}  // namespace
}  // namespace rarada::sensor::nftwatch

#define RARADA_LIBMNL_FORWARD(function, arity)                                                            \
  RARADA_FORWARD_BY_NAME(::rarada::base::ForwardedFunctions<::rarada::sensor::nftwatch::LibMnl>(), function, \
                         arity)

RARADA_LIBMNL_FUNCTIONS(RARADA_LIBMNL_FORWARD)
