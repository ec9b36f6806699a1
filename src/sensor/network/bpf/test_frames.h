// For tests only: Ethernet frames built byte by byte, to run the XDP
// program on (BPF_PROG_TEST_RUN) without a network. Addresses are fixed:
// 192.0.2.7 -> 198.51.100.1 and 2001:db8::7 -> 2001:db8::1.
#pragma once

#include <bpf/bpf.h>
#include <linux/bpf.h>
#include <net/if.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace rarada::sensor::network::bpf::testframes {

using Bytes = std::vector<std::uint8_t>;

inline void Be16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

constexpr std::uint8_t kSyn = 0x02, kAck = 0x10, kRst = 0x04;

inline Bytes Tcp(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags, std::uint8_t doff = 5) {
  Bytes b;
  Be16(b, sport);
  Be16(b, dport);
  b.insert(b.end(), 8, 0);  // sequence and acknowledgement numbers
  b.push_back(static_cast<std::uint8_t>(doff << 4));
  b.push_back(flags);
  b.insert(b.end(), 6, 0);  // window, checksum, urgent pointer
  return b;
}

struct V4 {
  std::uint8_t proto = 6;
  std::uint8_t ihl = 5;
  std::uint16_t frag = 0;  // flags and offset as they stand in the header
  std::uint8_t version = 4;
};
// 192.0.2.7 -> 198.51.100.1, header options (ihl above 5) filled with NOPs.
inline Bytes Ipv4(const Bytes& payload, V4 h = {}) {
  Bytes b;
  b.push_back(static_cast<std::uint8_t>(h.version << 4 | h.ihl));
  b.push_back(0);
  Be16(b, static_cast<std::uint16_t>(h.ihl * 4 + payload.size()));
  Be16(b, 0x1234);
  Be16(b, h.frag);
  b.push_back(64);
  b.push_back(h.proto);
  Be16(b, 0);
  Append(b, {192, 0, 2, 7});
  Append(b, {198, 51, 100, 1});
  if (h.ihl > 5) b.insert(b.end(), (h.ihl - 5) * 4, 1);
  Append(b, payload);
  return b;
}

// An IPv6 extension header of 8 bytes, or longer when `len` is not 0.
inline Bytes Ext(std::uint8_t next, std::uint8_t len = 0, std::uint16_t frag_field = 0) {
  Bytes b{next, len};
  Be16(b, frag_field);
  b.insert(b.end(), 4 + len * 8, 0);
  return b;
}

// 2001:db8::7 -> 2001:db8::1; `first` is the fixed header's next header and
// `rest` the extension headers and the TCP segment that follow.
inline Bytes Ipv6(std::uint8_t first, const Bytes& rest) {
  Bytes b{0x60, 0, 0, 0};
  Be16(b, static_cast<std::uint16_t>(rest.size()));
  b.push_back(first);
  b.push_back(64);
  Append(b, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
  Append(b, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  Append(b, rest);
  return b;
}

inline Bytes Eth(std::uint16_t type, const Bytes& payload, std::vector<std::uint16_t> vlans = {}) {
  Bytes b(12, 0xaa);
  for (std::uint16_t tpid : vlans) {
    Be16(b, tpid);
    Be16(b, 0x0064);  // VLAN id 100
  }
  Be16(b, type);
  Append(b, payload);
  return b;
}

inline Bytes Cut(Bytes b, std::size_t len) {
  b.resize(len);
  return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) Append(out, p);
  return out;
}

// Runs the XDP program `repeat` times on `frame` as if it arrived on lo:
// 0 and the verdict in `retval`, or the errno of the failed run.
inline int RunXdp(int prog_fd, Bytes frame, std::uint32_t repeat, std::uint32_t& retval) {
  xdp_md ctx{};
  ctx.data_end = static_cast<std::uint32_t>(frame.size());
  ctx.ingress_ifindex = if_nametoindex("lo");
  LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(),
              .data_size_in = static_cast<std::uint32_t>(frame.size()), .ctx_in = &ctx,
              .ctx_size_in = sizeof(ctx), .repeat = static_cast<int>(repeat));
  if (bpf_prog_test_run_opts(prog_fd, &opts) != 0) return errno;
  retval = opts.retval;
  return 0;
}

}  // namespace rarada::sensor::network::bpf::testframes
