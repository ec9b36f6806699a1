#!/usr/bin/env bash
# Side by side, in one run on this machine, pinned to two CPUs: the agent's
# httpcheck GETs a small JSON body from a loopback server at a fixed rate,
# with one check of the body, over plain HTTP and over TLS, and so does
# Debian's prometheus-blackbox-exporter's http module where it is installed
# (information only). Reports CPU time per check of each process (from
# /proc) and the system calls per check of the agent (strace -c over a
# separate window, since tracing slows it). Then the floor under the check,
# at the same rate against the same server, the first of each mode in
# rounds that alternate with the agent's windows (bench/peer_lib.sh), the
# others once each for half the seconds: the same GET done by bare
# sockets, bare libcurl (over TLS reading its CA file per connection, and
# with the roots in memory as the agent has them) and bare OpenSSL, and the
# two library steps of a handshake that cost the most
# (bench/http_floor.cpp); and the table of each check beside its floor and
# goal. Loopback only; every loop is bounded and every process it starts
# is stopped on exit.
#
# Usage: bench/http_vs_peer.sh [seconds (default 20)] [checks per second (default 20)]
# The CPU per check of the rows against a floor is measured in rounds
# ($BENCH_ROUNDS, $BENCH_WINDOW and $BENCH_SETTLE: bench/peer_lib.sh); the
# seconds are the length of the other figures' windows.
# Builds the rarada and http_floor targets of build/release (or runs
# $RARADA_BIN, and $FLOOR_BIN for http_floor, as they are); installs strace
# with apt-get when it is not there.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-20}
rate=${2:-20}
exporter=/usr/bin/prometheus-blackbox-exporter

if [[ ! -x /usr/bin/strace ]]; then apt-get install -y --no-install-recommends strace >/dev/null; fi
source bench/peer_lib.sh
build_agent_and_floor http_floor

start_http_peers

agent_pid=
# The agent's checks of URL $2 in rounds beside the floor $3 ARGS... ($4
# on), as rounds $1; then its system calls over half the run: prints
# "<syscalls> <checks traced>".
run_agent() {
  local name=$1 url=$2 n0 n1 calls
  shift 2
  http_agent_config "$rate" "$url" 900ms spool >"$work/$name.yaml"
  "$rarada" agent --config "$work/$name.yaml" 2>"$work/$name.log" &
  agent_pid=$!
  pids+=("$agent_pid")
  wait_for "$work/$name.log" 'msg=result ' 100 "$rate"
  grep -q 'status=up' "$work/$name.log" || { echo "the agent's $name checks are not up" >&2; exit 1; }
  sleep 2
  timed_rounds "$name" "$agent_pid" "$@" >&2
  resume_agent "$agent_pid"
  n0=$(cat "$work/target.count")
  timeout -s INT "$((duration / 2))" strace -c -f -p "$agent_pid" -o "$work/$name.strace" 2>/dev/null || true
  n1=$(cat "$work/target.count")
  calls=$(awk '$NF == "total" { print $4 }' "$work/$name.strace")
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
  echo "${calls:-0} $((n1 - n0))"
}

exporter_pid=
probe=
run_exporter() {  # url: prints "<cpu ns> <checks> <how>", zeros without the exporter
  if [[ ! -x $exporter ]]; then echo "0 0 -"; return; fi
  cat >"$work/blackbox.yml" <<YAML
modules:
  http_json:
    prober: http
    timeout: 2s
    http:
      preferred_ip_protocol: ip4
      fail_if_body_not_matches_regexp: ['"state":"ok"']
      tls_config:
        ca_file: $work/cert.pem
YAML
  local port
  port=$(free_port)
  "$exporter" --config.file="$work/blackbox.yml" --web.listen-address="127.0.0.1:$port" >"$work/exporter.log" 2>&1 &
  exporter_pid=$!
  pids+=("$exporter_pid")
  probe="http://127.0.0.1:$port/probe?module=http_json&target=$1"
  await_probe_success || { echo "the exporter does not probe $1 successfully" >&2; exit 1; }
  drive 2
  measure "$exporter_pid" "$duration" drive
  kill "$exporter_pid"
  wait "$exporter_pid" 2>/dev/null || true
}

echo "rarada:   $("$rarada" version | head -1)"
if [[ -x $exporter ]]; then
  echo "exporter: $("$exporter" --version 2>&1 | head -1)"
else
  echo "(the exporter is not installed: its columns are 0)"
fi
echo "$rate checks/s for ${duration}s each; GET of a 31-byte JSON body with one body check"
echo
for mode in plain tls; do
  if [[ $mode == plain ]]; then url="http://127.0.0.1:$plain_port/"; else url="https://127.0.0.1:$tls_port/"; fi
  # The first floor of each mode is the one its goal is set against, and
  # is measured in rounds with the agent; the rest once each, after.
  if [[ $mode == plain ]]; then
    floors=("bare libcurl:curl $url" "bare sockets:tcp $plain_port")
  else
    floors=("OpenSSL, a context per connection:tls $tls_port $work/cert.pem"
            "OpenSSL, one shared context:tls-shared $tls_port $work/cert.pem"
            "bare libcurl (reads the CA file):curl $url $work/cert.pem"
            "bare libcurl (roots in memory, as the agent):curl-mem $url $work/cert.pem"
            "SSL_CTX_new alone:ctx" "d2i_X509 of the server's certificate alone:d2i $work/cert.pem")
  fi
  # Called in this shell (not a subshell), so the cleanup knows their pids.
  # shellcheck disable=SC2086
  run_agent "$mode" "$url" ${floors[0]#*:} 2>&1 >"$work/$mode.agent"
  run_exporter "$url" >"$work/$mode.exporter"
  read -r acalls atraced <"$work/$mode.agent"
  read -r acpu afloor _ _ _ _ achecks _ ahow aop < <(round_figures "$mode")
  read -r ecpu echecks ehow _ <"$work/$mode.exporter"
  echo
  printf '%-6s %-9s %7s %13s %16s\n' "" "" "checks" "CPU/check" "syscalls/check"
  awk -v mode="$mode" -v a="$acpu" -v an="$achecks" -v ah="$ahow" -v calls="$acalls" -v traced="$atraced" \
      -v ec="$ecpu" -v en="$echecks" -v eh="$ehow" 'BEGIN {
    e = en > 0 ? ec / en / 1000 : 0
    printf "%-6s %-9s %7d %10.1f us %16.1f   (CPU by %s, the median of the rounds)\n", mode, "rarada", an, a, \
      (traced > 0 ? calls / traced : 0), ah
    if (en > 0) printf "%-6s %-9s %7d %10.1f us %16s   (CPU by %s)\n", mode, "exporter", en, e, "-", eh
  }'
  echo "top system calls of the agent ($mode):"
  awk 'NR > 2 && $NF != "total" && $1 !~ /^-/ { print "  " $NF, $4 }' "$work/$mode.strace" | sort -k2 -n -r | head -8
  echo "floor ($mode): CPU of the libraries alone per run with the pause and of the op alone," \
    "the first's share of rarada's check and its ratio to the exporter's (the first: medians of the rounds):"
  runs=$((duration * rate / 2))
  for entry in "${floors[@]}"; do
    if [[ $entry == "${floors[0]}" ]]; then
      floor_out="$aop $afloor"
    else
      read -r op args <<<"${entry#*:}"
      # shellcheck disable=SC2086
      floor_run "$op" "$rate" "$runs" $args
    fi
    awk -v what="${entry%%:*}" -v f="$floor_out" -v a="$acpu" -v ec="$ecpu" -v en="$echecks" 'BEGIN {
      split(f, v, " "); e = en > 0 ? ec / en / 1000 : 0
      printf "  %-44s %8.1f us %8.1f us  %5.2f  %6.3f\n", what, v[2], v[1], (a > 0 ? v[2] / a : 0), (e > 0 ? v[2] / e : 0)
    }'
  done
  if [[ $mode == plain ]]; then
    goal_rounds "httpcheck plain" "$mode" 1.15
  else
    goal_rounds "httpcheck TLS" "$mode" 1.05
  fi
done
goal_table
