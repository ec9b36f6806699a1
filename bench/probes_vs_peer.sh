#!/usr/bin/env bash
# Side by side, in one run on this machine, pinned to two CPUs: the
# agent's icmpping and dnscheck probe loopback targets (127.0.0.1, and a
# local unbound serving a zone written here) at a fixed rate, and so do
# Debian's prometheus-blackbox-exporter's icmp and dns modules where it is
# installed (information only). Reports CPU time per check of each process
# (from /proc); beside them the floor, run at the same rate against the
# same targets in rounds that alternate with the agent's windows
# (bench/peer_lib.sh): one echo request and its
# reply on the socket kind icmpping gets in this namespace, and one A query
# and its answer over UDP, each socket opened and closed per run and the
# pause between runs counted (bench/check_floor.cpp); and the table of
# each check beside its floor and goal. Loopback only; every loop is
# bounded and every process it starts is stopped on exit. Run as root (for
# the network namespace, and the exporter's ICMP prober opens a raw
# socket).
#
# Usage: bench/probes_vs_peer.sh [seconds (default 20)] [checks per second (default 20)]
# The CPU per check of the rows against a floor is measured in rounds
# ($BENCH_ROUNDS, $BENCH_WINDOW and $BENCH_SETTLE: bench/peer_lib.sh); the
# seconds are the length of the other figures' windows.
# Builds the rarada and check_floor targets of build/release (or runs
# $RARADA_BIN, and $FLOOR_BIN for check_floor, as they are); installs
# unbound with apt-get when it is not there.
set -euo pipefail
cd "$(dirname "$0")/.."
# In a network namespace of its own, so the kernel's ICMP and UDP counters
# (which count the checks of both sides) see only this run's traffic; there
# every group may open ping sockets, as on a host whose sysctl defaults
# allow them, so the check and its floor echo on one without privilege.
if [[ -z ${PROBES_BENCH_NETNS:-} ]]; then
  exec env PROBES_BENCH_NETNS=1 unshare --net bash -c \
    'ip link set lo up && echo "0 2147483647" >/proc/sys/net/ipv4/ping_group_range && exec "$0" "$@"' "$0" "$@"
fi

duration=${1:-20}
rate=${2:-20}
exporter=/usr/bin/prometheus-blackbox-exporter
unbound=/usr/sbin/unbound

if [[ ! -x $unbound ]]; then apt-get install -y --no-install-recommends unbound >/dev/null; fi
source bench/peer_lib.sh
build_agent_and_floor


# The DNS target: unbound answering for one local zone.
dns_port=$(free_port)
cat >"$work/unbound.conf" <<CONF
server:
  interface: 127.0.0.1
  port: $dns_port
  do-daemonize: no
  username: ""
  chroot: ""
  pidfile: ""
  directory: "$work"
  use-syslog: no
  logfile: ""
  verbosity: 1
  do-ip6: no
  num-threads: 1
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  auto-trust-anchor-file: ""
  local-zone: "bench.test." static
  local-data: "host.bench.test. A 192.0.2.1"
CONF
"$unbound" -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
pids+=($!)
wait_for "$work/unbound.log" 'start of service' 100
resolver="127.0.0.1:$dns_port"

start_zarn
wait_for "$work/zarn.port" '[0-9]' 50
zarn="http://127.0.0.1:$(cat "$work/zarn.port")"

# An agent configuration with $rate checks of kind $1, each every second.
agent_config() {
  local kind=$1 i
  agent_yaml_head "spool-$kind"
  for ((i = 0; i < rate; i++)); do
    printf '  - id: c%d\n    addon: %s\n    interval: 1s\n    timeout: 1s\n    with:\n' "$i" "$kind"
    case $kind in
      icmpping) printf '      host: 127.0.0.1\n      count: 1\n' ;;
      dnscheck) printf '      name: host.bench.test\n      resolver: "%s"\n' "$resolver" ;;
    esac
  done
}

# A counter of /proc/net/snmp: the value under field $2 of the line $1.
snmp() { awk -v p="$1:" -v f="$2" '$1 == p && !n { for (i = 2; i <= NF; i++) col[$i] = i; n = 1; next }
                                   $1 == p && n { print $col[f] }' /proc/net/snmp; }
# Checks done so far, by kind: an echo request answered per ping; a query
# and its answer (two datagrams received) per DNS check.
checks_now() {
  case $kind in
    icmpping | icmp) snmp Icmp InEchos ;;
    dnscheck | dns) echo $(( $(snmp Udp InDatagrams) / 2 )) ;;
  esac
}
kind=
# The agent's checks of kind $1 in rounds beside the floor $2 ARGS...
# ($3 on), as rounds $1.
run_agent() {
  local pid
  kind=$1
  agent_config "$1" >"$work/$1.yaml"
  "$rarada" agent --config "$work/$1.yaml" 2>"$work/$1.log" &
  pid=$!
  pids+=("$pid")
  wait_for "$work/$1.log" 'msg=result ' 100 "$rate"
  sleep 2  # past the start: every check has run at least twice
  timed_rounds "$1" "$pid" "${@:2}"
  kill -TERM "$pid"
  kill -CONT "$pid"
  wait "$pid" || true
}

exporter_pid=
if [[ -x $exporter ]]; then
  cat >"$work/blackbox.yml" <<YAML
modules:
  icmp:
    prober: icmp
    timeout: 1s
    icmp:
      preferred_ip_protocol: ip4
  dns:
    prober: dns
    timeout: 1s
    dns:
      query_name: host.bench.test
      query_type: A
      transport_protocol: udp
      preferred_ip_protocol: ip4
YAML
  exporter_port=$(free_port)
  "$exporter" --config.file="$work/blackbox.yml" --web.listen-address="127.0.0.1:$exporter_port" \
    >"$work/exporter.log" 2>&1 &
  exporter_pid=$!
  pids+=("$exporter_pid")
fi
probe=
run_exporter() {  # module target: prints "<cpu ns> <checks> <how>", zeros without the exporter
  if [[ -z $exporter_pid ]]; then echo "0 0 -"; return; fi
  probe="http://127.0.0.1:$exporter_port/probe?module=$1&target=$2"
  await_probe_success || { echo "the exporter's $1 probe of $2 does not succeed" >&2; exit 1; }
  drive 2  # the same start-up allowance the agent had
  kind=$1
  measure "$exporter_pid" "$duration" drive
}

echo "rarada:   $("$rarada" version | head -1)"
if [[ -x $exporter ]]; then
  echo "exporter: $("$exporter" --version 2>&1 | head -1)"
else
  echo "(the exporter is not installed: its columns are 0)"
fi
echo "targets 127.0.0.1 (ICMP) and $resolver (DNS); $rate checks/s for ${duration}s each"
echo

run_agent icmpping icmp
# The floor's one run outside the rounds names the socket kind it echoes on.
floor_run icmp "$rate" 1
icmp_socket=${floor_out##* }
run_agent dnscheck dns "$dns_port" host.bench.test
echo
run_exporter icmp 127.0.0.1 >"$work/e_icmp"
read -r e_icmp_cpu e_icmp_n e_icmp_how _ <"$work/e_icmp"
run_exporter dns "$resolver" >"$work/e_dns"
read -r e_dns_cpu e_dns_n e_dns_how _ <"$work/e_dns"
read -r a_icmp a_icmp_floor _ _ _ _ a_icmp_n _ a_icmp_how a_icmp_op < <(round_figures icmpping)
read -r a_dns a_dns_floor _ _ _ _ a_dns_n _ a_dns_how a_dns_op < <(round_figures dnscheck)

row() {  # name us/check checks how
  awk -v n="$1" -v a="$2" -v k="$3" -v h="$4" 'BEGIN { printf "%-20s %8d %11.1f us   (CPU by %s)\n", n, k, a, h }'
}
printf "%-20s %8s %14s\n" "" "checks" "CPU/check"
row "rarada icmpping" "$a_icmp" "$a_icmp_n" "$a_icmp_how"
if [[ -n $exporter_pid ]]; then row "exporter icmp" "$(per "$e_icmp_cpu" "$e_icmp_n" 1000)" "$e_icmp_n" "$e_icmp_how"; fi
row "rarada dnscheck" "$a_dns" "$a_dns_n" "$a_dns_how"
if [[ -n $exporter_pid ]]; then row "exporter dns" "$(per "$e_dns_cpu" "$e_dns_n" 1000)" "$e_dns_n" "$e_dns_how"; fi
echo "(rarada: the median of the rounds, the checks counted over all)"
echo
echo "floor, in the same rounds (bench/check_floor.cpp): CPU per run with the pause, the op alone (medians)"
floor_row() {  # name rounds exporter-cpu exporter-checks
  awk -v n="$1" -v g="$(round_figures "$2")" -v ec="$3" -v en="$4" 'BEGIN {
    split(g, v, " "); e = en > 0 ? ec / en / 1000 : 0
    printf "%-36s %9.1f us %7.1f us  floor/exporter %.3f  rarada/floor %.2f x\n", n, v[2], v[10], \
      (e > 0 ? v[2] / e : 0), v[3] }'
}
floor_row "$icmp_socket: one echo and its reply" icmpping "$e_icmp_cpu" "$e_icmp_n"
floor_row "dns: one A query and its answer" dnscheck "$e_dns_cpu" "$e_dns_n"

goal_rounds icmpping icmpping 1.1
goal_rounds dnscheck dnscheck 1.1
goal_table
