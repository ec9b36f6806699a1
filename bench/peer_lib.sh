# Helpers the side-by-side benchmarks share (sourced, not run): the pinning
# of a run to two CPUs, CPU time and memory of a process from /proc,
# bounded waits, a free loopback port, the loopback targets and a stand-in
# zarn that accepts every event and heartbeat, the floor programs, and the
# table of each check beside its floor and goal.

# Every process a run starts (the agent, its floor, the peers they talk to)
# shares the same two CPUs, so a check and its floor meet the same caches
# and the same contention; $BENCH_CPUS picks them (default the last two).
# Sourcing this file re-runs the calling script, found in bench/, under
# taskset once.
if [[ -z ${BENCH_PINNED:-} ]]; then
  bench_last=$(($(nproc) - 1))
  bench_cpus=${BENCH_CPUS:-$((bench_last > 0 ? bench_last - 1 : 0))-$bench_last}
  exec env BENCH_PINNED="$bench_cpus" taskset -c "$bench_cpus" bash "bench/${0##*/}" "$@"
fi
echo "pinned to CPUs $BENCH_PINNED; load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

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
# Builds targets $@ in build/release, with the benchmarks on and at most
# $RARADA_JOBS compile jobs.
build_release() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRARADA_TESTS=OFF -DRARADA_BENCH=ON >/dev/null
  cmake --build build/release -j "${RARADA_JOBS:-$(nproc)}" --target "$@" >/dev/null
}
# Builds what is not given: the rarada target unless $RARADA_BIN is set,
# the floor program $1 (default check_floor) unless $FLOOR_BIN is; sets
# floor to the floor program to run (rarada is the agent's).
rarada=${RARADA_BIN:-build/release/src/cmd/rarada/rarada}
build_agent_and_floor() {
  local targets=() program=${1:-check_floor}
  floor=${FLOOR_BIN:-build/release/bench/$program}
  if [[ -z ${RARADA_BIN:-} ]]; then targets+=(rarada); fi
  if [[ -z ${FLOOR_BIN:-} ]]; then targets+=("$program"); fi
  if ((${#targets[@]} > 0)); then build_release "${targets[@]}"; fi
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

# The Python the loopback peers start with: keep_counts(figures) writes
# each value of the dict figures() returns to the file its key names,
# every 50 ms and whole (written aside, then renamed), from a thread of
# its own.
py_counts='
import os, threading, time
def keep_counts(figures):
    def keep():
        while True:
            for name, value in figures().items():
                with open(name + ".tmp", "w") as f:
                    f.write(str(value))
                os.replace(name + ".tmp", name)
            time.sleep(0.05)
    threading.Thread(target=keep, daemon=True).start()
'

# Starts the stand-in zarn in the background; its port goes to
# $work/zarn.port, the number of posts it took to $work/zarn.count and the
# bytes of their bodies to $work/zarn.count.bytes.
start_zarn() {
  python3 -c "$py_counts"'
import http.server, sys
count_file = sys.argv[1]
posts = 0
body_bytes = 0
lock = threading.Lock()
def figures():
    with lock:
        return {count_file: posts, count_file + ".bytes": body_bytes}
keep_counts(figures)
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

# Runs the floor program ($floor: check_floor or http_floor) as
# "$floor MODE RATE COUNT ARGS..." in the background (so the exit trap
# stops it too) and sets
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

# Starts the TCP target in the background: it accepts and closes every
# connection and keeps the number taken so far in $work/STEM.count, so
# every peer's checks are counted the same way; its port goes to
# $work/STEM.port. STEM is $1, default target.
start_tcp_target() {
  local stem=${1:-target}
  python3 -c "$py_counts"'
import socket, sys
count_file = sys.argv[1]
accepted = 0
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(256)
print(s.getsockname()[1], flush=True)
keep_counts(lambda: {count_file: accepted})
while True:
    s.accept()[0].close()
    accepted += 1
' "$work/$stem.count" >"$work/$stem.port" &
  pids+=($!)
}

# Starts the HTTP target in the background: GET / answers a small JSON
# body, over plain HTTP on one port and TLS on another, with a certificate
# for 127.0.0.1 in $work/cert.pem that the clients trust as their CA file;
# every answer is counted in $work/STEM.count, and the two ports go to
# $work/STEM.port. STEM is $1, default target.
start_http_target() {
  local stem=${1:-target}
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  python3 -c "$py_counts"'
import http.server, ssl, sys
count_file, cert, key = sys.argv[1:4]
answered = 0
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        global answered
        body = b"{\"state\":\"ok\",\"version\":\"1.0\"}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        with lock:
            answered += 1
    def log_message(self, *args):
        pass
plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
# A client that leaves before its answer (a check timed out while strace
# slows the agent) is no error of the target.
plain.handle_error = tls.handle_error = lambda request, address: None
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
print(plain.server_address[1], tls.server_address[1], flush=True)
keep_counts(lambda: {count_file: answered})
threading.Thread(target=tls.serve_forever, daemon=True).start()
plain.serve_forever()
' "$work/$stem.count" "$work/cert.pem" "$work/key.pem" >"$work/$stem.port" &
  pids+=($!)
}

# The head of an agent configuration reporting to $zarn with spool $1,
# every check reporting as $2 when given (else the default, on_change);
# its "checks:" line ends it.
agent_yaml_head() {
  cat <<YAML
agent:
  id: bench
  zarn:
    url: $zarn
    token_env: BENCH_INGEST
    spool_dir: $work/$1
YAML
  if [[ -n ${2:-} ]]; then printf 'defaults:\n  report: %s\n' "$2"; fi
  echo "checks:"
}
export BENCH_INGEST=ing_bench

# The HTTP target and the stand-in zarn, both started and answering; sets
# plain_port and tls_port (the target's), zarn (the zarn's URL) and
# SSL_CERT_FILE (the target's certificate, the system root of every client
# started after).
start_http_peers() {
  start_http_target
  start_zarn
  wait_for "$work/target.port" '[0-9]' 50
  wait_for "$work/target.count" '[0-9]' 50
  wait_for "$work/zarn.port" '[0-9]' 50
  read -r plain_port tls_port <"$work/target.port"
  zarn="http://127.0.0.1:$(cat "$work/zarn.port")"
  export SSL_CERT_FILE="$work/cert.pem"
}
# The configuration of $1 httpchecks of URL $2, each every second with
# timeout $3 and one check of the target's body, reporting as by default
# to spool $4.
http_agent_config() {
  local i
  agent_yaml_head "$4"
  for ((i = 0; i < $1; i++)); do
    printf '  - id: c%d\n    addon: httpcheck\n    interval: 1s\n    timeout: %s\n    with:\n      url: %s\n' "$i" "$3" "$2"
    printf '      assertions:\n        - target: jsonpath\n          property: $.state\n          operator: equals\n          value: ok\n'
  done
}

# The agent in the background on configuration $1, its log to $2.
agent_pid=
start_agent() {
  "$rarada" agent --config "$1" 2>"$2" &
  agent_pid=$!
  pids+=("$agent_pid")
}
stop_agent() {
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
}

# The CPU us per run with the pause of a floor_out.
loop_us() { awk '{ print $2 }' <<<"$1"; }
# $1 / $2 / $3 (0 when $2 is 0): per check, in the unit $3 divides to.
per() { awk -v v="$1" -v n="$2" -v d="$3" 'BEGIN { printf "%.3f", (n > 0 ? v / n / d : 0) }'; }

# The table a run ends with: each check beside its floor and its goal, the
# rows kept in $work/goals as they are measured and printed by goal_table.
# goal_row NAME RARADA FLOOR UNIT MAX: rarada / floor against MAX.
goal_row() {
  awk -v n="$1" -v a="$2" -v f="$3" -v u="$4" -v g="$5" 'BEGIN {
    r = f > 0 ? a / f : 0
    printf "%-36s | %9.1f %-2s | %9.1f %-2s | %6.2f x | <= %-6s | %s\n", n, a, u, f, u, r, g " x", \
      (f > 0 && r <= g) ? "yes" : "no" }' >>"$work/goals"
}
# goal_bound NAME RARADA UNIT MAX: a figure of rarada's own against MAX.
goal_bound() {
  awk -v n="$1" -v a="$2" -v u="$3" -v g="$4" 'BEGIN {
    printf "%-36s | %9.1f %-2s | %12s | %8s | <= %-6s | %s\n", n, a, u, "-", "-", g " " u, (a <= g) ? "yes" : "no" }' \
    >>"$work/goals"
}
goal_table() {
  echo
  printf '%-36s | %12s | %12s | %8s | %-9s | %s\n' check rarada floor ratio goal 'met?'
  cat "$work/goals"
}
