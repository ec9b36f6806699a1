#include "sensor/network/collector/records.h"

#include <cstddef>
#include <string>

#include "base/format.h"
#include "sensor/network/bpf/record_layout.h"

namespace rarada::sensor::network::collector {
namespace {

static_assert(sizeof(rr_event) == kEventSize);
static_assert(sizeof(rr_process_event) == kProcessEventSize);
static_assert(RR_COMMAND_LEN == kCommandSize);
static_assert(RR_RECORD_VERSION == kRecordVersion);

// Little-endian reads: the records are written by the kernel of this
// machine, but the layout is fixed whatever the host order.
std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(Le16(b, at)) | (static_cast<std::uint32_t>(Le16(b, at + 2)) << 16);
}
std::uint64_t Le64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(Le32(b, at)) | (static_cast<std::uint64_t>(Le32(b, at + 4)) << 32);
}
// A port as it stands in a packet: the high byte first.
std::uint16_t NetPort(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// An address field of 16 bytes: the whole field for IPv6, its last four
// bytes for IPv4.
net::IpAddress Address(std::span<const std::uint8_t> b, std::size_t field, std::uint8_t family) {
  if (family == 4) return net::IpAddress::FromBytes(b.subspan(field + 12, 4));
  return net::IpAddress::FromBytes(b.subspan(field, 16));
}

// The header test both records share; `what` names the record in errors.
base::Expected<void> CheckHeader(std::span<const std::uint8_t> b, std::string_view what, std::size_t want) {
  if (b.size() < 4) return base::Fail(base::Errorf("{}: truncated header", what));
  const std::uint16_t version = Le16(b, 0);
  if (version != kRecordVersion) {
    return base::Fail(base::Errorf("{}: version {}, want {}", what, version, kRecordVersion));
  }
  const std::uint16_t size = Le16(b, 2);
  if (size != want || b.size() != want) {
    return base::Fail(
        base::Errorf("{}: size field {} and record length {}, want {}", what, size, b.size(), want));
  }
  return {};
}

}  // namespace

base::Expected<PacketEvent> DecodeEvent(std::span<const std::uint8_t> b) {
  if (auto ok = CheckHeader(b, "network event", kEventSize); !ok) return base::Fail(ok.error());
  PacketEvent ev;
  ev.family = b[offsetof(rr_event, family)];
  if (ev.family != 4 && ev.family != 6) {
    return base::Fail(base::Errorf("network event: address family {}", ev.family));
  }
  ev.local = Address(b, offsetof(rr_event, local_addr), ev.family);
  ev.remote = Address(b, offsetof(rr_event, remote_addr), ev.family);
  ev.if_index = Le32(b, offsetof(rr_event, ifindex));
  ev.tcp_flags = b[offsetof(rr_event, tcp_flags)];
  ev.local_port = NetPort(b, offsetof(rr_event, local_port));
  ev.remote_port = NetPort(b, offsetof(rr_event, remote_port));
  ev.packet_length = Le32(b, offsetof(rr_event, packet_len));
  ev.timestamp = Le64(b, offsetof(rr_event, timestamp_ns));
  return ev;
}

base::Expected<ProcessEvent> DecodeProcessEvent(std::span<const std::uint8_t> b) {
  if (auto ok = CheckHeader(b, "process event", kProcessEventSize); !ok) return base::Fail(ok.error());
  const std::size_t command_len = b[offsetof(rr_process_event, command_len)];
  if (command_len > kCommandSize) return base::Fail("process event: command length exceeds 16");
  ProcessEvent ev;
  Tuple& t = ev.tuple;
  t.family = b[offsetof(rr_process_event, family)];
  if (t.family != 4 && t.family != 6) {
    return base::Fail(base::Errorf("process event: address family {}", t.family));
  }
  t.local = Address(b, offsetof(rr_process_event, local_addr), t.family);
  t.remote = Address(b, offsetof(rr_process_event, remote_addr), t.family);
  if (t.family == 6 && t.local.IsV4Mapped() && t.remote.IsV4Mapped()) {
    // A dual-stack socket answering an IPv4 peer holds both addresses in
    // their IPv4-mapped form; the ingress program saw the same connection
    // as IPv4, so the send is IPv4 too or it would never pair with it.
    t.family = 4;
    t.local = *t.local.To4();
    t.remote = *t.remote.To4();
  }
  t.net_ns = Le64(b, offsetof(rr_process_event, netns));
  t.local_port = NetPort(b, offsetof(rr_process_event, local_port));
  t.remote_port = NetPort(b, offsetof(rr_process_event, remote_port));
  ev.timestamp = Le64(b, offsetof(rr_process_event, timestamp_ns));
  ev.state = b[offsetof(rr_process_event, state)];
  ProcessIdentity& id = ev.identity;
  id.pid = Le32(b, offsetof(rr_process_event, pid));
  id.tgid = Le32(b, offsetof(rr_process_event, tgid));
  id.uid = Le32(b, offsetof(rr_process_event, uid));
  id.cgroup_id = Le64(b, offsetof(rr_process_event, cgroup_id));
  auto command = b.subspan(offsetof(rr_process_event, command), command_len);
  std::size_t n = command.size();
  while (n > 0 && command[n - 1] == 0) --n;
  id.command.assign(reinterpret_cast<const char*>(command.data()), n);
  return ev;
}

}  // namespace rarada::sensor::network::collector
