# Helpers the side-by-side benchmarks share (sourced, not run): CPU time and
# memory of a process from /proc, bounded waits, a free loopback port, and
# a stand-in zarn that accepts every event and heartbeat.

# The scratch directory every script keeps its files in, and the background
# processes it started (append to pids), all removed on exit.
work=$(mktemp -d /tmp/rarada-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# CPU time of every live thread of a process, in nanoseconds, and the
# thread ids it was summed over (schedstat is exact where the tick counts of
# /proc/PID/stat have 10 ms steps).
cpu_ns() {
  local pid=$1 t sum=0 ids=""
  for t in /proc/"$pid"/task/*; do
    read -r run _ <"$t/schedstat" || continue
    sum=$((sum + run))
    ids+="${t##*/} "
  done
  echo "$sum $ids"
}
# utime + stime of the whole process (dead threads included), in ns.
tick_ns() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", ($14 + $15) * 1000000000 / hz }' "/proc/$1/stat"; }
# A field of /proc/PID/status in kB (VmRSS, VmHWM).
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# Waits up to $3 tenths of a second until file $1 holds $2 ($4 times, default 1).
wait_for() {
  local i n want=${4:-1}
  for ((i = 0; i < $3; i++)); do
    # A file not made yet counts as no match.
    n=$(grep -c -- "$2" "$1" 2>/dev/null) || n=${n:-0}
    ((n >= want)) && return 0
    sleep 0.1
  done
  echo "timed out waiting for \"$2\" in $1" >&2
  return 1
}
# Builds what is not given, in build/release with the benchmarks on: the
# rarada target unless $RARADA_BIN is set, check_floor unless $FLOOR_BIN is;
# sets floor to the check_floor program to run.
build_agent_and_floor() {
  local targets=()
  floor=${FLOOR_BIN:-build/release/bench/check_floor}
  if [[ -z ${RARADA_BIN:-} ]]; then targets+=(rarada); fi
  if [[ -z ${FLOOR_BIN:-} ]]; then targets+=(check_floor); fi
  if ((${#targets[@]} > 0)); then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRARADA_TESTS=OFF -DRARADA_BENCH=ON >/dev/null
    cmake --build build/release -j "$(nproc)" --target "${targets[@]}" >/dev/null
  fi
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Measures a process over $2 seconds while "$3" runs (or sleeps): prints
# "<cpu ns> <what $work/target.count grew by> <how>"; the CPU time is exact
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

# Asks the exporter's $probe URL until it reports success; false after 10 s.
await_probe_success() {
  local i
  for ((i = 0; i < 100; i++)); do
    if curl -fsS "$probe" 2>/dev/null | grep -q '^probe_success 1'; then return 0; fi
    sleep 0.1
  done
  return 1
}
# Sends $1 seconds of probes to the exporter's $probe URL at $rate a second,
# paced on the clock so a slow probe does not lower the rate that follows.
drive() {
  local total=$(($1 * rate)) gap_ns=$((1000000000 / rate)) next now i
  next=$(date +%s%N)
  for ((i = 0; i < total; i++)); do
    curl -fsS -o /dev/null "$probe" 2>/dev/null || true
    next=$((next + gap_ns))
    now=$(date +%s%N)
    if ((next > now)); then sleep "$(printf '0.%09d' $((next - now)))"; fi
  done
}

# Starts the stand-in zarn in the background; its port goes to
# $work/zarn.port, the number of posts it took to $work/zarn.count and the
# bytes of their bodies to $work/zarn.count.bytes.
start_zarn() {
  python3 -c '
import http.server, os, sys, threading, time
count_file = sys.argv[1]
posts = 0
body_bytes = 0
lock = threading.Lock()
def keep():
    while True:
        with lock:
            figures = {count_file: posts, count_file + ".bytes": body_bytes}
        for name, value in figures.items():
            with open(name + ".tmp", "w") as f:
                f.write(str(value))
            os.replace(name + ".tmp", name)
        time.sleep(0.05)
threading.Thread(target=keep, daemon=True).start()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body in one segment, as a real server writes a small
    # answer: written apart, Nagle holds the body back until the agent
    # acknowledges the head, a delayed ACK of up to 40 ms per event.
    wbufsize = -1
    disable_nagle_algorithm = True
    def do_POST(self):
        global posts, body_bytes
        got = len(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        with lock:
            posts += 1
            body_bytes += got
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
' "$work/zarn.count" >"$work/zarn.port" &
  pids+=($!)
}

# Runs bench/check_floor.cpp's program ($floor) as "$floor MODE RATE COUNT
# ARGS..." in the background (so the exit trap stops it too) and sets
# floor_out to "<CPU us of the op alone> <CPU us per run with the pause>
# <the name it ran under>"; fails, with the program's own words on stderr,
# when a run failed.
floor_run() {
  local pid
  "$floor" "$@" >"$work/floor.out" &
  pid=$!
  pids+=("$pid")
  if ! wait "$pid"; then
    echo "floor $1 failed: $(cat "$work/floor.out")" >&2
    return 1
  fi
  floor_out=$(awk '{ print $2, $5, $1 }' "$work/floor.out")
}
# Sets floor_anon and floor_rss to the RssAnon and VmRSS (kB) of a process
# that has loaded and initialised the agent's libraries and does nothing
# else ("$floor memory"); stops it again.
floor_memory() {
  "$floor" memory 0 0 >"$work/floor-memory.out" &
  local pid=$!
  pids+=("$pid")
  wait_for "$work/floor-memory.out" '^ready' 100
  floor_anon=$(status_kb "$pid" RssAnon)
  floor_rss=$(status_kb "$pid" VmRSS)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}
