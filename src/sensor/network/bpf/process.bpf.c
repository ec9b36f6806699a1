/* observe_sendmsg: on every socket send whose local port is watched, records
 * the sending task and the socket's connection into the ring
 * `process_events`. It never refuses a send. */
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "record_layout.h"

char LICENSE[] SEC("license") = "GPL";

/* Only the fields read here; their offsets are taken from the running
 * kernel's type information when the object is loaded. Members the kernel
 * keeps inside anonymous unions are found there by name. */
struct in6_addr {
  __u8 s6_addr[16];
} __attribute__((preserve_access_index));

struct ns_common {
  unsigned int inum;
} __attribute__((preserve_access_index));

struct net {
  struct ns_common ns;
} __attribute__((preserve_access_index));

typedef struct {
  struct net* net;
} possible_net_t;

struct sock_common {
  __be32 skc_daddr;
  __be16 skc_dport;
  __u16 skc_num;
  unsigned short skc_family;
  possible_net_t skc_net;
  struct in6_addr skc_v6_daddr;
  struct in6_addr skc_v6_rcv_saddr;
} __attribute__((preserve_access_index));

struct sock {
  struct sock_common __sk_common;
} __attribute__((preserve_access_index));

struct inet_sock {
  struct sock sk;
  __be32 inet_saddr;
} __attribute__((preserve_access_index));

struct socket {
  struct sock* sk;
} __attribute__((preserve_access_index));

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 20);
} process_events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, __u16);
  __type(value, __u8);
  __uint(max_entries, 256);
} process_ports SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __type(key, __u32);
  __type(value, __u64);
  __uint(max_entries, 1);
} process_stats SEC(".maps");

#define AF_INET_ 2
#define AF_INET6_ 10

/* One relocatable kernel read of a field's size; non-zero on failure. */
#define core_read(dst, src) bpf_core_read(dst, sizeof(*(dst)), src)

SEC("lsm/socket_sendmsg")
int observe_sendmsg(unsigned long long* ctx) {
  struct socket* sock = (struct socket*)ctx[0];
  struct sock* sk = 0;
  if (!sock || core_read(&sk, &sock->sk) || !sk) return 0;

  struct rr_process_event ev;
  __builtin_memset(&ev, 0, sizeof(ev));
  ev.version = RR_RECORD_VERSION;
  ev.size = sizeof(ev);
  ev.state = 1;

  __u64 pid_tgid = bpf_get_current_pid_tgid();
  ev.pid = (__u32)pid_tgid;
  ev.tgid = (__u32)(pid_tgid >> 32);
  ev.uid = (__u32)bpf_get_current_uid_gid();
  ev.cgroup_id = bpf_get_current_cgroup_id();
  ev.timestamp_ns = bpf_ktime_get_ns();

  /* An unreadable namespace still leaves the send worth recording. */
  struct net* net = 0;
  unsigned int inum = 0;
  if (core_read(&net, &sk->__sk_common.skc_net.net) == 0 && net && core_read(&inum, &net->ns.inum) == 0) {
    ev.netns = inum;
  }

  ev.command_len = RR_COMMAND_LEN;
  bpf_get_current_comm(ev.command, sizeof(ev.command));

  __u8 family = 0;
  __u16 local_port = 0;
  __be16 remote_port = 0;
  if (bpf_core_read(&family, 1, &sk->__sk_common.skc_family) ||
      core_read(&local_port, &sk->__sk_common.skc_num) ||
      core_read(&remote_port, &sk->__sk_common.skc_dport)) {
    return 0;
  }
  /* The port test comes before any address read: this runs on every send. */
  if (!bpf_map_lookup_elem(&process_ports, &local_port)) return 0;
  ev.local_port = (__u16)((local_port << 8) | (local_port >> 8));
  ev.remote_port = remote_port;

  if (family == AF_INET_) {
    struct inet_sock* inet = (struct inet_sock*)sk;
    if (core_read((__be32*)&ev.local_addr[12], &inet->inet_saddr) ||
        core_read((__be32*)&ev.remote_addr[12], &sk->__sk_common.skc_daddr)) {
      return 0;
    }
    ev.family = 4;
  } else if (family == AF_INET6_) {
    if (core_read((struct in6_addr*)ev.local_addr, &sk->__sk_common.skc_v6_rcv_saddr) ||
        core_read((struct in6_addr*)ev.remote_addr, &sk->__sk_common.skc_v6_daddr)) {
      return 0;
    }
    ev.family = 6;
  } else {
    return 0;
  }

  if (bpf_ringbuf_output(&process_events, &ev, sizeof(ev), 0) < 0) {
    __u32 zero = 0;
    __u64* lost = bpf_map_lookup_elem(&process_stats, &zero);
    if (lost) __sync_fetch_and_add(lost, 1);
  }
  return 0;
}
