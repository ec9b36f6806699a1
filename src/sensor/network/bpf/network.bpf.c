/* observe_ingress: records every inbound TCP segment with SYN set on a
 * watched port into the ring `events`, counts the frames it could not read
 * by reason, and always passes the frame on untouched. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "record_layout.h"

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 20);
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __type(key, __u32);
  __type(value, __u64);
  __uint(max_entries, STAT_COUNT);
} stats SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, __u16);
  __type(value, __u8);
  __uint(max_entries, 65536);
} allowed_ports SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __type(key, __u32);
  __type(value, __u8);
  __uint(max_entries, 1);
} config SEC(".maps");

#define ETH_P_8021Q_ 0x8100
#define ETH_P_8021AD_ 0x88A8
#define IPV6_MAX_EXTENSIONS 4
#define TCP_SYN 0x02

struct vlan_tag {
  __be16 tci;
  __be16 proto;
};

struct ipv6_ext {
  __u8 nexthdr;
  __u8 hdrlen;
  __be16 frag_off; /* the offset field of a fragment header; unused otherwise */
  __be32 rest;
};

static __always_inline __u16 bswap16(__u16 v) { return (__u16)((v << 8) | (v >> 8)); }

static __always_inline void count(__u32 index) {
  __u64* value = bpf_map_lookup_elem(&stats, &index);
  if (value) __sync_fetch_and_add(value, 1);
}

/* Not inlined: one copy of the two lookups serves both families. */
static __noinline int port_allowed(__u16 port_be) {
  __u32 zero = 0;
  __u8* enabled = bpf_map_lookup_elem(&config, &zero);
  if (!enabled || *enabled == 0) return 1;
  __u16 port = bswap16(port_be);
  return bpf_map_lookup_elem(&allowed_ports, &port) != 0;
}

static __always_inline void emit_tcp(struct xdp_md* ctx, void* l4, void* end, __u8 family, __u32 packet_len,
                                     const void* local, const void* remote) {
  struct tcphdr* tcp = l4;
  if ((void*)(tcp + 1) > end || tcp->doff < 5) {
    count(STAT_TCP_HEADER);
    return;
  }
  __u8 flags = ((__u8*)tcp)[13];
  if (!(flags & TCP_SYN)) return;
  if (!port_allowed(tcp->dest)) return;

  struct rr_event ev;
  __builtin_memset(&ev, 0, sizeof(ev));
  ev.version = RR_RECORD_VERSION;
  ev.size = sizeof(ev);
  ev.ifindex = ctx->ingress_ifindex;
  ev.family = family;
  ev.tcp_flags = flags;
  ev.local_port = tcp->dest;
  ev.remote_port = tcp->source;
  ev.packet_len = packet_len;
  ev.timestamp_ns = bpf_ktime_get_ns();
  if (family == 4) {
    __builtin_memcpy(&ev.local_addr[12], local, 4);
    __builtin_memcpy(&ev.remote_addr[12], remote, 4);
  } else {
    __builtin_memcpy(ev.local_addr, local, 16);
    __builtin_memcpy(ev.remote_addr, remote, 16);
  }
  if (bpf_ringbuf_output(&events, &ev, sizeof(ev), 0) != 0) count(STAT_RING_OUTPUT);
}

static __always_inline void handle_ipv4(struct xdp_md* ctx, void* l3, void* end) {
  struct iphdr* ip = l3;
  if ((void*)(ip + 1) > end || ip->version != 4 || ip->ihl < 5) {
    count(STAT_IPV4_HEADER);
    return;
  }
  if (bpf_ntohs(ip->frag_off) & 0x1fff) {
    count(STAT_IPV4_FRAGMENT);
    return;
  }
  if (ip->protocol != IPPROTO_TCP) return;
  /* Options are skipped, not read. */
  void* l4 = l3 + (ip->ihl & 0x0f) * 4;
  emit_tcp(ctx, l4, end, 4, bpf_ntohs(ip->tot_len), &ip->daddr, &ip->saddr);
}

static __always_inline void handle_ipv6(struct xdp_md* ctx, void* l3, void* end) {
  struct ipv6hdr* ip6 = l3;
  if ((void*)(ip6 + 1) > end || ip6->version != 6) {
    count(STAT_IPV6_EXTENSION);
    return;
  }
  __u8 next = ip6->nexthdr;
  void* cursor = (void*)(ip6 + 1);
#pragma unroll
  for (int i = 0; i < IPV6_MAX_EXTENSIONS; i++) {
    struct ipv6_ext* ext = cursor;
    if (next == IPPROTO_HOPOPTS || next == IPPROTO_ROUTING || next == IPPROTO_DSTOPTS) {
      if ((void*)ext + 2 > end || ext->hdrlen != 0) {
        count(STAT_IPV6_EXTENSION);
        return;
      }
    } else if (next == IPPROTO_FRAGMENT) {
      if ((void*)(ext + 1) > end || (bpf_ntohs(ext->frag_off) & 0xfff8) != 0) {
        count(STAT_IPV6_EXTENSION);
        return;
      }
    } else {
      break;
    }
    next = ext->nexthdr;
    cursor += 8;
  }
  if (next == IPPROTO_HOPOPTS || next == IPPROTO_ROUTING || next == IPPROTO_DSTOPTS ||
      next == IPPROTO_FRAGMENT) {
    count(STAT_IPV6_EXTENSION);
    return;
  }
  if (next != IPPROTO_TCP) return;
  emit_tcp(ctx, cursor, end, 6, (__u32)bpf_ntohs(ip6->payload_len) + 40, &ip6->daddr, &ip6->saddr);
}

SEC("xdp")
int observe_ingress(struct xdp_md* ctx) {
  void* data = (void*)(long)ctx->data;
  void* end = (void*)(long)ctx->data_end;
  struct ethhdr* eth = data;
  if ((void*)(eth + 1) > end) {
    count(STAT_ETHERNET);
    return XDP_PASS;
  }
  __u16 proto = bpf_ntohs(eth->h_proto);
  void* cursor = (void*)(eth + 1);
#pragma unroll
  for (int i = 0; i < 2; i++) {
    if (proto != ETH_P_8021Q_ && proto != ETH_P_8021AD_) break;
    struct vlan_tag* tag = cursor;
    if ((void*)(tag + 1) > end) {
      count(STAT_VLAN);
      return XDP_PASS;
    }
    proto = bpf_ntohs(tag->proto);
    cursor += sizeof(*tag);
  }
  if (proto == ETH_P_8021Q_ || proto == ETH_P_8021AD_) {
    count(STAT_VLAN);
    return XDP_PASS;
  }
  switch (proto) {
    case ETH_P_ARP:
      break;
    case ETH_P_IP:
      handle_ipv4(ctx, cursor, end);
      break;
    case ETH_P_IPV6:
      handle_ipv6(ctx, cursor, end);
      break;
    default:
      count(STAT_ETHERNET);
  }
  return XDP_PASS;
}
