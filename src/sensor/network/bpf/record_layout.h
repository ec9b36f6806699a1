/* The ring records as the kernel programs write them. Shared by the BPF C
 * programs and the agent's decoders, which both check the sizes and offsets
 * at compile time so the two sides cannot drift apart. Multi-byte integers
 * are little-endian, ports and addresses network byte order; an IPv4 address
 * sits in the last four bytes of its 16-byte field. */
#ifndef RARADA_SENSOR_NETWORK_BPF_RECORD_LAYOUT_H
#define RARADA_SENSOR_NETWORK_BPF_RECORD_LAYOUT_H

#ifdef __bpf__
typedef unsigned char rr_u8;
typedef unsigned short rr_u16;
typedef unsigned int rr_u32;
typedef unsigned long long rr_u64;
#else
#include <stdint.h>
typedef uint8_t rr_u8;
typedef uint16_t rr_u16;
typedef uint32_t rr_u32;
typedef uint64_t rr_u64;
#endif

#define RR_RECORD_VERSION 1
#define RR_COMMAND_LEN 16

/* One inbound TCP segment with SYN set, written by observe_ingress. */
struct rr_event {
  rr_u16 version;
  rr_u16 size;
  rr_u32 ifindex;
  rr_u8 family;
  rr_u8 tcp_flags;
  rr_u16 local_port;
  rr_u16 remote_port;
  rr_u16 pad0;
  rr_u32 packet_len;
  rr_u32 pad1;
  rr_u64 timestamp_ns;
  rr_u8 local_addr[16];
  rr_u8 remote_addr[16];
};

/* One send on a watched local port, written by observe_sendmsg. */
struct rr_process_event {
  rr_u16 version;
  rr_u16 size;
  rr_u8 family;
  rr_u8 state;
  rr_u8 command_len;
  rr_u8 pad0;
  rr_u32 pid;
  rr_u32 tgid;
  rr_u32 uid;
  rr_u32 pad1;
  rr_u64 netns;
  rr_u64 cgroup_id;
  rr_u64 timestamp_ns;
  rr_u16 local_port;
  rr_u16 remote_port;
  rr_u8 local_addr[16];
  rr_u8 remote_addr[16];
  rr_u32 pad2;
  char command[RR_COMMAND_LEN];
};

/* Indexes of the XDP program's stats counters. */
enum rr_stat {
  STAT_RING_OUTPUT = 0,
  STAT_ETHERNET = 1,
  STAT_VLAN = 2,
  STAT_IPV4_HEADER = 3,
  STAT_IPV4_FRAGMENT = 4,
  STAT_IPV6_EXTENSION = 5,
  STAT_TCP_HEADER = 6,
  STAT_COUNT = 7,
};

#ifdef __cplusplus
#define RR_STATIC_ASSERT static_assert
#else
#define RR_STATIC_ASSERT _Static_assert
#endif
#define RR_CHECK_FIELD(type, field, offset) \
  RR_STATIC_ASSERT(__builtin_offsetof(struct type, field) == (offset), #type "." #field " offset")

RR_STATIC_ASSERT(sizeof(struct rr_event) == 64, "rr_event size");
RR_CHECK_FIELD(rr_event, ifindex, 4);
RR_CHECK_FIELD(rr_event, family, 8);
RR_CHECK_FIELD(rr_event, tcp_flags, 9);
RR_CHECK_FIELD(rr_event, local_port, 10);
RR_CHECK_FIELD(rr_event, remote_port, 12);
RR_CHECK_FIELD(rr_event, packet_len, 16);
RR_CHECK_FIELD(rr_event, timestamp_ns, 24);
RR_CHECK_FIELD(rr_event, local_addr, 32);
RR_CHECK_FIELD(rr_event, remote_addr, 48);

RR_STATIC_ASSERT(sizeof(struct rr_process_event) == 104, "rr_process_event size");
RR_CHECK_FIELD(rr_process_event, family, 4);
RR_CHECK_FIELD(rr_process_event, state, 5);
RR_CHECK_FIELD(rr_process_event, command_len, 6);
RR_CHECK_FIELD(rr_process_event, pid, 8);
RR_CHECK_FIELD(rr_process_event, tgid, 12);
RR_CHECK_FIELD(rr_process_event, uid, 16);
RR_CHECK_FIELD(rr_process_event, netns, 24);
RR_CHECK_FIELD(rr_process_event, cgroup_id, 32);
RR_CHECK_FIELD(rr_process_event, timestamp_ns, 40);
RR_CHECK_FIELD(rr_process_event, local_port, 48);
RR_CHECK_FIELD(rr_process_event, remote_port, 50);
RR_CHECK_FIELD(rr_process_event, local_addr, 52);
RR_CHECK_FIELD(rr_process_event, remote_addr, 68);
RR_CHECK_FIELD(rr_process_event, command, 88);

#undef RR_CHECK_FIELD
#undef RR_STATIC_ASSERT

#endif
