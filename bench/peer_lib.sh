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
  # A process held stopped between timed windows takes its signal only
  # once it runs again.
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null || true; done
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
# "<monotonic ns> <CPU ns>" of a whole process at one instant, its ended
# threads included, exact: the kernel's CPU clock of the process (clock id
# 2 - 8 * (pid + 1), as clock_getcpuclockid makes it), which any process
# may read; the CPU is -1 when the process is gone.
proc_cpu_ns() {
  perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC -e '$t = clock_gettime(2 - 8 * ($ARGV[0] + 1));
    printf "%.0f %.0f\n", clock_gettime(CLOCK_MONOTONIC) * 1e9, $t < 0 ? -1 : $t * 1e9' "$1"
}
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

# Context switches of every live thread of a process, voluntary and not.
ctx_switches() {
  local t sum=0 k v
  for t in /proc/"$1"/task/*; do
    while read -r k v; do
      case $k in voluntary_ctxt_switches: | nonvoluntary_ctxt_switches:) sum=$((sum + v)) ;; esac
    done <"$t/status" 2>/dev/null || true
  done
  echo "$sum"
}
# Jiffies of the CPUs the run is pinned to: "<all> <idle> <steal>", the
# steal being time the host gave these virtual CPUs to someone else.
pinned_stat() {
  awk -v set="$BENCH_PINNED" 'BEGIN {
      n = split(set, parts, ",")
      for (i = 1; i <= n; i++) { m = split(parts[i], ab, "-"); for (c = ab[1] + 0; c <= ab[m] + 0; c++) want["cpu" c] = 1 }
    }
    $1 in want { for (i = 2; i <= 9; i++) all += $i; idle += $5 + $6; steal += $9 }
    END { print all + 0, idle + 0, steal + 0 }' /proc/stat
}
# The checks done so far, as the target counts them (a script whose
# target counts otherwise defines its own).
checks_now() { cat "$work/target.count"; }

# Measures a process over $2 seconds while "$3" runs (or sleeps): prints
# "<cpu ns> <checks done, by checks_now> <how> <context switches of its
# live threads> <ns the window took> <busy %> <steal %>", the last two of
# the pinned CPUs over the window.
measure() {
  local pid=$1 seconds=$2 c0 c1 n0 n1 s0 s1 st0 st1
  st0=$(pinned_stat)
  c0=$(proc_cpu_ns "$pid"); n0=$(checks_now); s0=$(ctx_switches "$pid")
  if [[ -n ${3:-} ]]; then "$3" "$seconds"; else sleep "$seconds"; fi
  c1=$(proc_cpu_ns "$pid"); n1=$(checks_now); s1=$(ctx_switches "$pid")
  st1=$(pinned_stat)
  if ((${c0#* } < 0 || ${c1#* } < 0)); then
    echo "process $pid ended inside its window" >&2
    return 1
  fi
  # %.0f: awk's %d stops at 2^31.
  awk -v c="$c0 $c1" -v n=$((n1 - n0)) -v s=$((s1 - s0)) -v a="$st0" -v b="$st1" 'BEGIN {
    split(c, t, " "); split(a, x, " "); split(b, y, " "); all = y[1] - x[1]
    printf "%.0f %d cpu-clock %d %.0f %.1f %.1f\n", t[4] - t[2], n, s, t[3] - t[1], \
      (all > 0 ? 100 * (1 - (y[2] - x[2]) / all) : 0), (all > 0 ? 100 * (y[3] - x[3]) / all : 0) }'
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

# A timed row is measured in $BENCH_ROUNDS rounds (default 10), each one
# window of the agent and one of its floor, of the same length ($BENCH_WINDOW
# seconds, default 3) and the agent first in odd rounds, so drift over the
# run weighs on both sides alike.
# The agent runs through every round of its row, held by SIGSTOP while the
# floor's window runs; resumed, it runs each check's missed beats as one run
# and keeps its rhythm, and that run falls in the $BENCH_SETTLE seconds
# (default 1) it is given before its window. Each window of the floor is a
# fresh floor process, given as long from its start, so neither side's
# start-up is ever measured. A side's CPU per check is its CPU over the
# window over the checks due in it (the rate times the window's length,
# the count a paced loop and a 1 s schedule both keep exactly), and the
# target's count of them is kept to see that they were done.
bench_rounds=${BENCH_ROUNDS:-10}
bench_settle=${BENCH_SETTLE:-1}
bench_window=${BENCH_WINDOW:-3}
# A window of the agent $1 (stopped), $2 seconds long: measure's line.
agent_window() {
  kill -CONT "$1"
  sleep "$bench_settle"
  measure "$1" "$2"
  kill -STOP "$1"
}
# A window of a fresh floor "$floor MODE $rate RUNS ARGS..." ($3 on), $1
# seconds long, its RUNS ($2) lasting past it: measure's line, then the
# floor's own CPU us of the op alone over its whole run.
floor_window() {
  local window=$1 runs=$2 mode=$3 pid line
  shift 3
  "$floor" "$mode" "$rate" "$runs" "$@" >"$work/floor.out" &
  pid=$!
  pids+=("$pid")
  sleep "$bench_settle"
  line=$(measure "$pid" "$window")
  if ! wait "$pid"; then
    echo "floor $mode failed: $(cat "$work/floor.out")" >&2
    return 1
  fi
  echo "$line $(awk '{ print $2 }' "$work/floor.out")"
}
# timed_rounds NAME AGENT_PID MODE ARGS...: the rounds of the agent (running
# past its start) beside the floor MODE ARGS; one line a round in
# $work/NAME.rounds, "<agent's measure line> <floor's measure line> <op us>",
# each also told as it is taken. The agent is left stopped: resume_agent.
timed_rounds() {
  local name=$1 agent=$2 window runs r
  shift 2
  window=$bench_window
  runs=$(awk -v s="$bench_settle" -v w="$window" -v r="$rate" 'BEGIN { printf "%d", (s + w + 1) * r }')
  : >"$work/$name.rounds"
  kill -STOP "$agent"
  echo "$name: $bench_rounds rounds of ${window}s a side, each after ${bench_settle}s to settle (floor: $*)"
  for ((r = 1; r <= bench_rounds; r++)); do
    if ((r % 2 == 1)); then
      agent_window "$agent" "$window" >"$work/agent.win"
      floor_window "$window" "$runs" "$@" >"$work/floor.win"
    else
      floor_window "$window" "$runs" "$@" >"$work/floor.win"
      agent_window "$agent" "$window" >"$work/agent.win"
    fi
    echo "$(cat "$work/agent.win") $(cat "$work/floor.win")" >>"$work/$name.rounds"
    tail -n 1 "$work/$name.rounds" | awk -v r="$r" -v rate="$rate" '{
      due_a = rate * $5 / 1e9; due_f = rate * $12 / 1e9
      a = $1 / due_a / 1000; f = $8 / due_f / 1000
      printf "  round %d (%s first): rarada %.1f us/check (%d of %.1f due, %s, %.1f%% busy, %.1f%% steal)" \
        "  floor %.1f us/run (%d of %.1f due, %s, %.1f%% busy, %.1f%% steal, op alone %.1f us)  ratio %.3f\n", \
        r, (r % 2 ? "rarada" : "floor"), a, $2, due_a, $3, $6, $7, f, $9, due_f, $10, $13, $14, $15, a / f
      if ($2 < due_a - 2 - due_a / 20) printf "  round %d: the agent did fewer checks than were due\n", r
      if ($9 < due_f - 2 - due_f / 20) printf "  round %d: the floor did fewer runs than were due\n", r }'
  done
}
resume_agent() {
  kill -CONT "$1"
  sleep "$bench_settle"
}
# The figures of rounds NAME: "<rarada us/check> <floor us/run> <ratio>
# <smallest ratio> <largest ratio> <rounds> <rarada's checks counted>
# <rarada's context switches> <how rarada's CPU was taken> <floor's op alone us>",
# each side's and the ratio the median of its rounds.
round_figures() {
  awk -v rate="$rate" '
    function median(v, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    {
      n++; a[n] = $1 / (rate * $5 / 1e9) / 1000; f[n] = $8 / (rate * $12 / 1e9) / 1000
      r[n] = a[n] / f[n]; op[n] = $15; checks += $2; switches += $4
      how = $3
      lo = (n == 1 || r[n] < lo) ? r[n] : lo; hi = (n == 1 || r[n] > hi) ? r[n] : hi
    }
    END {
      if (n == 0) { print "0 0 0 0 0 0 0 0 - 0"; exit }
      printf "%.3f %.3f %.4f %.4f %.4f %d %d %d %s %.3f\n", median(a, n), median(f, n), median(r, n), lo, hi, n, \
        checks, switches, how, median(op, n)
    }' "$work/$1.rounds"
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
# The handshake runs in the thread of each connection, at its first read,
# not in the accepting one: a client stopped mid-handshake (the agent is
# held with SIGSTOP while its floor runs) would otherwise hold up every
# later connection.
tls.socket = ctx.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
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

# $1 / $2 / $3 (0 when $2 is 0): per check, in the unit $3 divides to.
per() { awk -v v="$1" -v n="$2" -v d="$3" 'BEGIN { printf "%.3f", (n > 0 ? v / n / d : 0) }'; }

# The table a run ends with: each check beside its floor and its goal, the
# rows kept in $work/goals as they are measured and printed by goal_table.
# goal_row NAME RARADA FLOOR UNIT MAX: rarada / floor against MAX.
goal_row() {
  awk -v n="$1" -v a="$2" -v f="$3" -v u="$4" -v g="$5" 'BEGIN {
    r = f > 0 ? a / f : 0
    printf "%-36s | %9.1f %-2s | %9.1f %-2s | %6.2f x %-22s | <= %-6s | %s\n", n, a, u, f, u, r, "", g " x", \
      (f > 0 && r <= g) ? "yes" : "no" }' >>"$work/goals"
}
# goal_rounds NAME ROUNDS MAX: the median per check of rounds ROUNDS beside
# its floor's, and the median of the rounds' ratios, with the smallest and
# largest, against MAX.
goal_rounds() {
  local a f r lo hi n
  read -r a f r lo hi n _ < <(round_figures "$2")
  awk -v n="$1" -v a="$a" -v f="$f" -v r="$r" -v lo="$lo" -v hi="$hi" -v k="$n" -v g="$3" 'BEGIN {
    printf "%-36s | %9.1f us | %9.1f us | %6.2f x %-22s | <= %-6s | %s\n", n, a, f, r, \
      sprintf("(%.2f-%.2f, %d rounds)", lo, hi, k), g " x", (f > 0 && r <= g) ? "yes" : "no" }' >>"$work/goals"
}
# goal_bound NAME RARADA UNIT MAX: a figure of rarada's own against MAX.
goal_bound() {
  awk -v n="$1" -v a="$2" -v u="$3" -v g="$4" 'BEGIN {
    printf "%-36s | %9.1f %-2s | %12s | %31s | <= %-6s | %s\n", n, a, u, "-", "-", g " " u, (a <= g) ? "yes" : "no" }' \
    >>"$work/goals"
}
goal_table() {
  echo
  printf '%-36s | %12s | %12s | %-31s | %-9s | %s\n' check rarada floor 'ratio (median, range)' goal 'met?'
  cat "$work/goals"
}
