#!/usr/bin/env bash
# Side by side, in one run on this machine, pinned to two CPUs: the agent
# probes a loopback TCP target at a fixed rate, and so does Debian's
# prometheus-blackbox-exporter where it is installed (its columns are
# information only). For the agent in both report modes (`report: always`,
# one POST per check, and the default `on_change` with an unchanged result,
# no POST) it reports CPU time, system calls and context switches per
# check; for the exporter CPU time per probe. Beside them the floor, run
# at the same rate against the same target and zarn in rounds that
# alternate with the agent's windows (bench/peer_lib.sh): the bare
# system work of one check (socket, connect, close) and of one reported
# check (the same plus a POST of an event-sized body over a kept-alive
# libcurl handle), each with the pause between runs, by bench/check_floor.cpp.
# Then the agent's idle CPU with 10,000 configured checks, its private
# (anonymous) memory with 100 checks beside the exporter's and beside the
# floor (a process that only loads and initialises the agent's libraries),
# and its start-up time to its first check. It ends with the table of each
# row beside its floor and goal. Loopback only; every loop is bounded and
# every process it starts is stopped on exit.
#
# Usage: bench/agent_vs_peer.sh [seconds (default 20)] [checks per second (default 20)]
# The CPU per check of the rows against a floor is measured in rounds
# ($BENCH_ROUNDS, $BENCH_WINDOW and $BENCH_SETTLE: bench/peer_lib.sh); the
# seconds are the length of the other figures' windows.
# Builds the rarada and check_floor targets of build/release (or runs
# $RARADA_BIN, and $FLOOR_BIN for check_floor, as they are).
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-20}
rate=${2:-20}
exporter=/usr/bin/prometheus-blackbox-exporter
source bench/peer_lib.sh
build_agent_and_floor


# System calls a process makes over $2 seconds, counted by the kernel's
# tracepoint through perf; strace (much slower for the process) when perf
# cannot count it. Prints "<calls> <checks the target took> <how>".
syscalls() {
  local pid=$1 seconds=$2 n0 n1 calls
  n0=$(cat "$work/target.count")
  if calls=$(perf stat -x, -e raw_syscalls:sys_enter -p "$pid" -- sleep "$seconds" 2>&1 >/dev/null |
      awk -F, '/raw_syscalls:sys_enter/ { print $1 }') && [[ $calls =~ ^[0-9]+$ ]]; then
    n1=$(cat "$work/target.count")
    echo "$calls $((n1 - n0)) perf"
    return
  fi
  timeout "$seconds" strace -c -f -q -p "$pid" -o "$work/strace.out" 2>/dev/null || true
  n1=$(cat "$work/target.count")
  calls=$(awk '$NF == "total" { print $3 }' "$work/strace.out" 2>/dev/null)
  echo "${calls:-0} $((n1 - n0)) strace"
}
# CPU time of a process over $2 seconds at rest, in ns, and how it was
# taken: "<ns> perf" from the kernel's task clock, which counts every
# thread, those that end in the window among them (an idle agent's workers
# do); the 10 ms steps of /proc ticks otherwise, too coarse for an agent at
# rest, which reads 0 there.
rest_cpu() {
  local pid=$1 seconds=$2 out ns
  if out=$(perf stat -x, -e task-clock -p "$pid" -- sleep "$seconds" 2>&1 >/dev/null); then
    ns=$(awk -F, '$3 == "task-clock" { print ($1 == "<not counted>") ? 0 : $4 }' <<<"$out")
    if [[ $ns =~ ^[0-9]+$ ]]; then
      echo "$ns perf"
      return
    fi
  fi
  read -r ns _ how _ < <(measure "$pid" "$seconds")
  echo "$ns $how"
}

start_tcp_target
start_zarn
wait_for "$work/target.port" '[0-9]' 50
wait_for "$work/target.count" '[0-9]' 50
wait_for "$work/zarn.port" '[0-9]' 50
target="127.0.0.1:$(cat "$work/target.port")"
zarn="http://127.0.0.1:$(cat "$work/zarn.port")"

# An agent configuration with $1 checks of the target, each every $2; the
# first check's id is $3 when given; every check reports as $4 (default
# the configuration's own default, on_change).
agent_config() {
  local n=$1 interval=$2 first=${3:-} mode=${4:-} i id
  agent_yaml_head "spool-$n-${mode:-default}" "$mode"
  for ((i = 0; i < n; i++)); do
    id=c$i
    if ((i == 0)) && [[ -n $first ]]; then id=$first; fi
    printf '  - id: %s\n    addon: tcpcheck\n    interval: %s\n    timeout: 1s\n    with:\n      address: %s\n' \
      "$id" "$interval" "$target"
  done
}

echo "rarada:   $("$rarada" version | head -1)"
if [[ -x $exporter ]]; then echo "exporter: $("$exporter" --version 2>&1 | head -1)"; fi
echo "target $target; $rate checks/s for ${duration}s each"
echo

# 1. The agent at $rate checks per second: $rate checks, each every
# second, in each report mode, in rounds beside its floor run at the same
# rate against the same target and zarn: the system work of a withheld
# check (socket, connect, close) and of a reported one (the same and a
# POST of an event-sized body). With on_change only the first result of
# each check is posted; the rest are withheld.
declare -A calls call_checks call_how
for mode in always on_change; do
  agent_config "$rate" 1s "" "$mode" >"$work/rate-$mode.yaml"
  start_agent "$work/rate-$mode.yaml" "$work/rate-$mode.log"
  wait_for "$work/rate-$mode.log" 'msg=result ' 100 "$rate"
  sleep 5  # past the start: every check has run several times
  if [[ $mode == always ]]; then  # only this agent has posted yet: the size of its events
    sleep 0.2  # the zarn writes its counts every 50 ms
    event_posts=$(cat "$work/zarn.count")
    ((event_posts > 0)) || { echo "the agent posted no event" >&2; exit 1; }
    event_bytes=$(( $(cat "$work/zarn.count.bytes") / event_posts ))
    timed_rounds "$mode" "$agent_pid" tcp-post "${target##*:}" "$zarn/v1/ingest" "$event_bytes"
  else
    timed_rounds "$mode" "$agent_pid" tcp "${target##*:}"
  fi
  resume_agent "$agent_pid"
  read -r calls[$mode] call_checks[$mode] call_how[$mode] < <(syscalls "$agent_pid" "$(( (duration + 1) / 2 ))")
  if [[ $mode == on_change ]]; then
    agent_rss=$(status_kb "$agent_pid" VmRSS)
    agent_hwm=$(status_kb "$agent_pid" VmHWM)
    agent_anon=$(status_kb "$agent_pid" RssAnon)
  fi
  stop_agent
done
echo

# 2. The exporter where it is installed, driven through /probe at the same
# rate; its figures are zero otherwise.
exporter_cpu=0 exporter_checks=0 exporter_how=- exporter_rss=0 exporter_hwm=0 exporter_anon=0
if [[ -x $exporter ]]; then
  cat >"$work/blackbox.yml" <<YAML
modules:
  tcp_connect:
    prober: tcp
    timeout: 1s
YAML
  exporter_port=$(free_port)
  "$exporter" --config.file="$work/blackbox.yml" --web.listen-address="127.0.0.1:$exporter_port" \
    >"$work/exporter.log" 2>&1 &
  exporter_pid=$!
  pids+=("$exporter_pid")
  probe="http://127.0.0.1:$exporter_port/probe?module=tcp_connect&target=$target"
  await_probe_success || { echo "the exporter does not answer on 127.0.0.1:$exporter_port" >&2; exit 1; }
  drive 2  # the same start-up allowance the agent had
  read -r exporter_cpu exporter_checks exporter_how _ < <(measure "$exporter_pid" "$duration" drive)
  exporter_rss=$(status_kb "$exporter_pid" VmRSS)
  exporter_hwm=$(status_kb "$exporter_pid" VmHWM)
  exporter_anon=$(status_kb "$exporter_pid" RssAnon)
  kill "$exporter_pid"
  wait "$exporter_pid" 2>/dev/null || true
fi

# 3. The agent's start-up to its first check, and its idle memory with 100
# configured checks. A check's first run waits an offset taken from the
# FNV-1a hash of its id (up to 4.3 s, to spread checks out); the id used
# here is one whose offset is below 0.1 ms, so the figure is the start-up
# itself.
quick_id=$(python3 -c '
for i in range(10**7):
    h = 2166136261
    for b in ("s%d" % i).encode():
        h = ((h ^ b) * 16777619) % 2**32
    if h < 100000:
        print("s%d" % i)
        break
')
agent_config 1 1h "$quick_id" >"$work/one.yaml"
launched=$(date +%s%N)
start_agent "$work/one.yaml" "$work/one.log"
wait_for "$work/one.log" 'msg=result ' 100
first=$(grep -m1 'msg=result ' "$work/one.log" | sed -E 's/^time=([^ ]+) .*/\1/')
startup_ms=$(python3 -c "
import datetime, sys
t = datetime.datetime.strptime('$first', '%Y-%m-%dT%H:%M:%S.%fZ').replace(tzinfo=datetime.timezone.utc)
print('%.1f' % ((t.timestamp() * 1e9 - $launched) / 1e6))")
stop_agent

agent_config 100 1h >"$work/idle.yaml"
start_agent "$work/idle.yaml" "$work/idle.log"
wait_for "$work/idle.log" 'msg=result ' 150 100
sleep 3
idle_rss=$(status_kb "$agent_pid" VmRSS)
idle_anon=$(status_kb "$agent_pid" RssAnon)
idle_threads=$(ls "/proc/$agent_pid/task" | wc -l)
stop_agent
floor_memory

# 4. 10,000 configured checks at rest: each has run once (the first
# result is posted), then none is due for an hour.
agent_config 10000 1h >"$work/many.yaml"
posted=$(cat "$work/zarn.count")
start_agent "$work/many.yaml" "$work/many.log"
wait_for "$work/many.log" 'msg=result ' 900 10000
for ((i = 0; i < 1800; i++)); do  # until the zarn has every first result (3 minutes at most)
  (( $(cat "$work/zarn.count") >= posted + 10000 )) && break
  sleep 0.1
done
sleep 3
many_posted=$(( $(cat "$work/zarn.count") - posted ))
read -r many_cpu many_how < <(rest_cpu "$agent_pid" "$duration")
many_rss=$(status_kb "$agent_pid" VmRSS)
many_anon=$(status_kb "$agent_pid" RssAnon)
many_threads=$(ls "/proc/$agent_pid/task" | wc -l)
stop_agent

echo "raw: always calls=${calls[always]}/${call_checks[always]}" \
  "on_change calls=${calls[on_change]}/${call_checks[on_change]}" \
  "exporter cpu=$exporter_cpu probes=$exporter_checks many cpu=$many_cpu event=${event_bytes}B memory=${floor_anon}kB"
awk -v ga="$(round_figures always)" -v gc="$(round_figures on_change)" \
    -v aya="${calls[always]}" -v ayna="${call_checks[always]}" -v ayha="${call_how[always]}" \
    -v ayc="${calls[on_change]}" -v aync="${call_checks[on_change]}" -v ayhc="${call_how[on_change]}" \
    -v ec="$exporter_cpu" -v en="$exporter_checks" -v eh="$exporter_how" \
    -v ar="$agent_rss" -v ahw="$agent_hwm" -v er="$exporter_rss" -v ehw="$exporter_hwm" \
    -v aa="$agent_anon" -v ea="$exporter_anon" -v ir="$idle_rss" -v ia="$idle_anon" -v it="$idle_threads" \
    -v mc="$many_cpu" -v mp="$many_posted" -v mh="$many_how" -v mr="$many_rss" -v ma="$many_anon" \
    -v mt="$many_threads" -v secs="$duration" -v su="$startup_ms" -v eb="$event_bytes" \
    -v fa="$floor_anon" -v fr="$floor_rss" 'BEGIN {
  e = en > 0 ? ec / en / 1000 : 0
  printf "%-20s %8s %12s %12s %14s %10s\n", "", "checks", "CPU/check", "syscalls", "ctx switches", "/exporter"
  n = split("always on_change", modes, " ")
  g["always"] = ga; y["always"] = aya; yn["always"] = ayna; yh["always"] = ayha
  g["on_change"] = gc; y["on_change"] = ayc; yn["on_change"] = aync; yh["on_change"] = ayhc
  for (i = 1; i <= n; i++) {
    m = modes[i]
    split(g[m], v, " ")
    calls_per = yn[m] > 0 ? y[m] / yn[m] : 0
    switches_per = v[7] > 0 ? v[8] / v[7] : 0
    printf "%-20s %8d %9.1f us %12.1f %14.2f %10.3f   (CPU by %s, calls by %s)\n", "rarada " m, v[7], v[1], \
      calls_per, switches_per, (e > 0 ? v[1] / e : 0), v[9], yh[m]
  }
  if (en > 0) printf "%-20s %8d %9.1f us %12s %14s %10s   (CPU by %s)\n", "exporter per probe", en, e, "", "", "1", eh
  else printf "(the exporter is not installed: its columns are 0)\n"
  printf "(rarada: the median of the rounds, the checks counted over all; goal: at most 12 calls per withheld check)\n\n"
  printf "floor, in the same rounds (bench/check_floor.cpp): CPU per run with the pause, the op alone (medians)\n"
  printf "%-44s %12s %10s %10s %14s\n", "", "CPU/check", "op alone", "/exporter", "rarada/floor"
  split(gc, t, " "); split(ga, p, " ")
  printf "%-44s %9.1f us %7.1f us %10.3f %8.2f x   (rarada on_change)\n", "tcp: socket, connect, close", \
    t[2], t[10], (e > 0 ? t[2] / e : 0), t[3]
  printf "%-44s %9.1f us %7.1f us %10.3f %8.2f x   (rarada always)\n", \
    sprintf("tcp+post: the same, a %d-byte event POSTed", eb), \
    p[2], p[10], (e > 0 ? p[2] / e : 0), p[3]
  printf "\n"
  printf "%-34s %10s %10s %10s\n", "memory", "rarada", "exporter", "ratio"
  r1 = ea > 0 ? aa / ea : 0; r2 = er > 0 ? ar / er : 0; r3 = ea > 0 ? ia / ea : 0; r4 = er > 0 ? ir / er : 0
  printf "%-34s %7d kB %7d kB %10.3f\n", "private (anonymous), 20 checks", aa, ea, r1
  printf "%-34s %7d kB %7d kB %10.3f\n", "RSS, 20 checks", ar, er, r2
  printf "%-34s %7d kB %7d kB %10.3f\n", "private (anonymous), 100 checks", ia, ea, r3
  printf "%-34s %7d kB %7d kB %10.3f   (%d threads)\n", "RSS, 100 checks", ir, er, r4, it
  r5 = ea > 0 ? fa / ea : 0; r6 = er > 0 ? fr / er : 0
  printf "%-34s %7d kB %7d kB %10.3f   (rarada with 100 checks: %.2f x the floor)\n", \
    "private floor: libraries only", fa, ea, r5, (fa > 0 ? ia / fa : 0)
  printf "%-34s %7d kB %7d kB %10.3f\n", "RSS floor: libraries only", fr, er, r6
  printf "\n10,000 checks at rest (first results posted: %d of 10000):", mp
  printf " %.3f%% of a core over %d s (CPU by %s), RSS %d kB, private %d kB, %d threads (goal at most 0.2%%)\n", \
    mc / (secs * 1e9) * 100, secs, mh, mr, ma, mt
  printf "start-up to the first check: %s ms\n", su
}'

# The rows of the table: CPU per check beside the floor's per run (the
# pause between runs counted on both sides), by rounds; private memory beside the
# floor's; and what each configured check adds, the growth from 100 to
# 10,000 checks spread over the 9,900 more.
goal_rounds "tcpcheck withheld" on_change 1.1
goal_rounds "tcpcheck reported" always 1.2
goal_row "private memory, 100 checks" "$idle_anon" "$floor_anon" kB 1.15
goal_bound "private memory per configured check" "$(per $((many_anon - idle_anon)) 9900 1)" kB 2
goal_table
