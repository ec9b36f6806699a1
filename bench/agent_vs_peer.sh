#!/usr/bin/env bash
# Side by side, in one run on this machine: the agent and Debian's
# prometheus-blackbox-exporter probe the same loopback TCP target at the
# same rate. Reports CPU time per check and resident memory of each
# process (from /proc), the agent's start-up time to its first check and
# its idle memory with 100 configured checks. Loopback only; every loop is
# bounded and every process it starts is stopped on exit.
#
# Usage: bench/agent_vs_peer.sh [seconds (default 30)] [checks per second (default 20)]
# Builds the rarada target of build/release; installs the exporter with
# apt-get when it is not there.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-30}
rate=${2:-20}
rarada=build/release/src/cmd/rarada/rarada
exporter=/usr/bin/prometheus-blackbox-exporter

if [[ ! -x $exporter ]]; then
  apt-get install -y --no-install-recommends prometheus-blackbox-exporter >/dev/null
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRARADA_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target rarada >/dev/null

work=$(mktemp -d /tmp/rarada-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

source bench/peer_lib.sh

# Measures a process over $2 seconds while "$3" runs (or sleeps): prints
# "<cpu ns> <connections the target took> <how>"; the CPU time is exact
# when no thread ended in between.
measure() {
  local pid=$1 seconds=$2 before after ids_before ids_after t0 t1 n0 n1
  before=$(cpu_ns "$pid"); t0=$(tick_ns "$pid"); n0=$(cat "$work/target.count")
  if [[ -n ${3:-} ]]; then "$3" "$seconds"; else sleep "$seconds"; fi
  after=$(cpu_ns "$pid"); t1=$(tick_ns "$pid"); n1=$(cat "$work/target.count")
  ids_before=${before#* }; ids_after=${after#* }
  if [[ $ids_before == "$ids_after" ]]; then
    echo "$(( ${after%% *} - ${before%% *} )) $((n1 - n0)) schedstat"
  else
    echo "$((t1 - t0)) $((n1 - n0)) ticks"
  fi
}

# The target: accepts and closes every connection, and keeps the number of
# connections taken so far in a file, so both peers' checks are counted
# the same way.
python3 -c '
import os, socket, sys, threading, time
count_file = sys.argv[1]
accepted = 0
def keep():
    while True:
        with open(count_file + ".tmp", "w") as f:
            f.write(str(accepted))
        os.replace(count_file + ".tmp", count_file)
        time.sleep(0.05)
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(256)
print(s.getsockname()[1], flush=True)
threading.Thread(target=keep, daemon=True).start()
while True:
    s.accept()[0].close()
    accepted += 1
' "$work/target.count" >"$work/target.port" &
pids+=($!)
# A stand-in zarn on loopback that accepts every event and heartbeat.
python3 -c '
import http.server
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = b"{\"template_id\":\"bench\",\"alerted\":false}"
        self.send_response(202)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
' >"$work/zarn.port" &
pids+=($!)
wait_for "$work/target.port" '[0-9]' 50
wait_for "$work/target.count" '[0-9]' 50
wait_for "$work/zarn.port" '[0-9]' 50
target="127.0.0.1:$(cat "$work/target.port")"
zarn="http://127.0.0.1:$(cat "$work/zarn.port")"

# An agent configuration with $1 checks of the target, each every $2; the
# first check's id is $3 when given.
agent_config() {
  local n=$1 interval=$2 first=${3:-} i id
  cat <<YAML
agent:
  id: bench
  zarn:
    url: $zarn
    token_env: BENCH_INGEST
    spool_dir: $work/spool-$n
checks:
YAML
  for ((i = 0; i < n; i++)); do
    id=c$i
    if ((i == 0)) && [[ -n $first ]]; then id=$first; fi
    printf '  - id: %s\n    addon: tcpcheck\n    interval: %s\n    timeout: 1s\n    with:\n      address: %s\n' \
      "$id" "$interval" "$target"
  done
}
export BENCH_INGEST=ing_bench

agent_pid=
start_agent() {  # config file, log file
  "$rarada" agent --config "$1" 2>"$2" &
  agent_pid=$!
  pids+=("$agent_pid")
}
stop_agent() {
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
}

echo "rarada:   $("$rarada" version | head -1)"
echo "exporter: $("$exporter" --version 2>&1 | head -1)"
echo "target $target; $rate checks/s for ${duration}s each"
echo

# 1. The agent at $rate checks per second: $rate checks, each every second.
agent_config "$rate" 1s >"$work/rate.yaml"
start_agent "$work/rate.yaml" "$work/rate.log"
wait_for "$work/rate.log" 'msg=result ' 100 "$rate"
sleep 2  # past the start: every check has run at least twice
read -r agent_cpu agent_checks agent_how < <(measure "$agent_pid" "$duration")
agent_rss=$(status_kb "$agent_pid" VmRSS)
agent_hwm=$(status_kb "$agent_pid" VmHWM)
agent_anon=$(status_kb "$agent_pid" RssAnon)
stop_agent

# 2. The exporter, driven through /probe at the same rate.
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
ok=0
for ((i = 0; i < 100; i++)); do
  if curl -fsS "$probe" 2>/dev/null | grep -q '^probe_success 1'; then ok=1; break; fi
  sleep 0.1
done
((ok)) || { echo "the exporter does not answer on 127.0.0.1:$exporter_port" >&2; exit 1; }
gap_ns=$((1000000000 / rate))
drive() {  # seconds: probes at the rate, paced on the clock
  local total=$(($1 * rate)) next now i
  next=$(date +%s%N)
  for ((i = 0; i < total; i++)); do
    curl -fsS -o /dev/null "$probe" 2>/dev/null || true
    next=$((next + gap_ns))
    now=$(date +%s%N)
    if ((next > now)); then sleep "$(printf '0.%09d' $((next - now)))"; fi
  done
}
drive 2  # the same start-up allowance the agent had
read -r exporter_cpu exporter_checks exporter_how < <(measure "$exporter_pid" "$duration" drive)
exporter_rss=$(status_kb "$exporter_pid" VmRSS)
exporter_hwm=$(status_kb "$exporter_pid" VmHWM)
exporter_anon=$(status_kb "$exporter_pid" RssAnon)
kill "$exporter_pid"
wait "$exporter_pid" 2>/dev/null || true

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
idle_threads=$(ls "/proc/$agent_pid/task" | wc -l)
stop_agent

awk -v ac="$agent_cpu" -v an="$agent_checks" -v ah="$agent_how" \
    -v ec="$exporter_cpu" -v en="$exporter_checks" -v eh="$exporter_how" \
    -v ar="$agent_rss" -v ahw="$agent_hwm" -v er="$exporter_rss" -v ehw="$exporter_hwm" \
    -v aa="$agent_anon" -v ea="$exporter_anon" \
    -v su="$startup_ms" -v ir="$idle_rss" -v it="$idle_threads" 'BEGIN {
  a = an > 0 ? ac / an / 1000 : 0; e = en > 0 ? ec / en / 1000 : 0
  printf "%-10s %8s %14s %10s %10s %10s\n", "", "checks", "CPU/check", "RSS", "peak RSS", "anon RSS"
  printf "%-10s %8d %11.1f us %7d kB %7d kB %7d kB   (CPU by %s)\n", "rarada", an, a, ar, ahw, aa, ah
  printf "%-10s %8d %11.1f us %7d kB %7d kB %7d kB   (CPU by %s)\n", "exporter", en, e, er, ehw, ea, eh
  printf "\n"
  if (e > 0) printf "CPU per check: rarada/exporter = %.3f (goal at most 0.1)\n", a / e
  if (er > 0) printf "RSS:           rarada/exporter = %.3f (goal at most 0.5)\n", ar / er
  if (ea > 0) printf "anon RSS:      rarada/exporter = %.3f\n", aa / ea
  printf "start-up to the first check: %s ms\n", su
  printf "idle RSS with 100 checks: %d kB (%d threads)\n", ir, it
}'
