#!/usr/bin/env bash
# Instructions per HTTP check, beside the same GET done by its floors,
# counted by callgrind: a figure that a busy machine moves by a percent or
# two (a slower peer makes the agent's non-blocking reads come back empty
# and go round once more), where it moves the CPU time of
# bench/http_vs_peer.sh by tens of percent. The agent runs a few
# httpchecks a second (each with the body check of http_vs_peer.sh) against
# the loopback target, over plain HTTP and over TLS; its counters are zeroed
# once its checks run and read again after a window, so start-up is left
# out (a check more or less at either end of the window is within a
# percent at the default 160 checks). Each floor of bench/http_floor.cpp
# runs twice, with two numbers of runs, and the difference is divided by
# the runs between, so the program's own start is left out too. Counts
# user-space instructions only: the kernel's share and the cost of cache
# misses are not in them.
#
# Usage: bench/http_instructions.sh [window in seconds (default 40)] [checks per second (default 4)]
# Builds the rarada and http_floor targets of build/release (or runs
# $RARADA_BIN and $FLOOR_BIN as they are). Needs valgrind. Loopback only;
# every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

window=${1:-40}
rate=${2:-4}
if ! command -v valgrind >/dev/null; then
  echo "needs valgrind: apt-get install valgrind" >&2
  exit 1
fi
source bench/peer_lib.sh
build_agent_and_floor http_floor

start_http_peers

# The instructions a callgrind output file $1 counted.
counted() { awk '$1 == "summary:" { print $2; exit }' "$1"; }

# Prints "<instructions per check> <checks in the window>" of the agent
# running $rate checks of URL $2 a second; $1 names its files.
agent_instructions() {
  # A run under callgrind is some fifty times slower: the timeout leaves it
  # room, so every check in the window is a whole one.
  http_agent_config "$rate" "$2" 950ms "spool-$1" >"$work/$1.yaml"
  valgrind --tool=callgrind --callgrind-out-file="$work/$1.cg" "$rarada" agent --config "$work/$1.yaml" \
    2>"$work/$1.log" &
  agent_pid=$!
  pids+=("$agent_pid")
  wait_for "$work/$1.log" 'msg=result .*status=up' 600
  sleep 3
  callgrind_control -z "$agent_pid" >/dev/null 2>&1
  local n0 n1
  n0=$(cat "$work/target.count")
  sleep "$window"
  n1=$(cat "$work/target.count")
  callgrind_control -d "$agent_pid" >/dev/null 2>&1
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
  awk -v v="$(counted "$work/$1.cg.1")" -v n="$((n1 - n0))" 'BEGIN { printf "%.0f %d\n", (n > 0 ? v / n : 0), n }'
}

# Prints the instructions per run of floor mode $1 (its arguments follow).
floor_instructions() {
  local mode=$1 few=20 many=70 runs
  shift
  for runs in "$few" "$many"; do
    valgrind --tool=callgrind --callgrind-out-file="$work/floor-$mode-$runs.cg" \
      "$floor" "$mode" 20 "$runs" "$@" >"$work/floor-$mode-$runs.out" 2>&1 || {
      echo "floor $mode failed: $(cat "$work/floor-$mode-$runs.out")" >&2
      return 1
    }
  done
  awk -v a="$(counted "$work/floor-$mode-$few.cg")" -v b="$(counted "$work/floor-$mode-$many.cg")" \
    -v n="$((many - few))" 'BEGIN { printf "%.0f\n", (b - a) / n }'
}

echo "rarada:   $("$rarada" version | head -1)"
echo "$rate checks/s over a ${window}s window under callgrind; user-space instructions per check"
echo
for mode in plain tls; do
  if [[ $mode == plain ]]; then
    url="http://127.0.0.1:$plain_port/"
    floors=("bare libcurl:curl $url")
  else
    url="https://127.0.0.1:$tls_port/"
    floors=("OpenSSL, a context per connection:tls $tls_port $work/cert.pem"
            "OpenSSL, one shared context:tls-shared $tls_port $work/cert.pem"
            "bare libcurl (roots in memory, as the agent):curl-mem $url $work/cert.pem")
  fi
  # Called in this shell (not a subshell), so the cleanup knows their pids.
  agent_instructions "$mode" "$url" >"$work/$mode.agent"
  read -r per checks <"$work/$mode.agent"
  printf '%-6s %-46s %12d instructions  (%d checks)\n' "$mode" "rarada" "$per" "$checks"
  for entry in "${floors[@]}"; do
    read -r op args <<<"${entry#*:}"
    # shellcheck disable=SC2086
    floor_instructions "$op" $args >"$work/floor.instructions"
    f=$(cat "$work/floor.instructions")
    awk -v m="$mode" -v w="${entry%%:*}" -v f="$f" -v a="$per" \
      'BEGIN { printf "%-6s %-46s %12d instructions  rarada / floor %.3f\n", m, w, f, (f > 0 ? a / f : 0) }'
  done
done
