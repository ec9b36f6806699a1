#!/usr/bin/env bash
# Side by side, in one run on this machine: the agent's httpcheck and
# Debian's prometheus-blackbox-exporter's http module GET the same small
# JSON body from a loopback server at the same rate, each with one check
# of the body, over plain HTTP and over TLS. Reports CPU time per check of
# each process (from /proc), their ratio, and the system calls per check of
# the agent (strace -c over a separate window, since tracing slows it).
# Then the floor under the check, at the same rate against the same server:
# the same GET done by bare sockets, bare libcurl and bare OpenSSL, and the
# two library steps of a handshake that cost the most (bench/http_floor.cpp).
# Loopback only; every loop is bounded and every process it starts is
# stopped on exit.
#
# Usage: bench/http_vs_peer.sh [seconds (default 20)] [checks per second (default 20)]
# Builds the rarada target of build/release; installs the exporter and
# strace with apt-get when they are not there.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-20}
rate=${2:-20}
rarada=build/release/src/cmd/rarada/rarada
exporter=/usr/bin/prometheus-blackbox-exporter

for tool in "$exporter:prometheus-blackbox-exporter" "/usr/bin/strace:strace"; do
  if [[ ! -x ${tool%%:*} ]]; then apt-get install -y --no-install-recommends "${tool#*:}" >/dev/null; fi
done
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRARADA_TESTS=OFF -DRARADA_BENCH=ON >/dev/null
cmake --build build/release -j "$(nproc)" --target rarada http_floor >/dev/null
floor=build/release/bench/http_floor

source bench/peer_lib.sh

# A certificate for 127.0.0.1 that both peers trust through a CA file.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# The target: GET / answers a small JSON body, over plain HTTP on one port
# and TLS on another; every answer is counted in a file.
python3 -c '
import http.server, os, ssl, sys, threading, time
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
def keep():
    while True:
        with open(count_file + ".tmp", "w") as f:
            f.write(str(answered))
        os.replace(count_file + ".tmp", count_file)
        time.sleep(0.05)
plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
# A client that leaves before its answer (a check timed out while strace
# slows the agent) is no error of the target.
plain.handle_error = tls.handle_error = lambda request, address: None
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
print(plain.server_address[1], tls.server_address[1], flush=True)
threading.Thread(target=keep, daemon=True).start()
threading.Thread(target=tls.serve_forever, daemon=True).start()
plain.serve_forever()
' "$work/target.count" "$work/cert.pem" "$work/key.pem" >"$work/target.port" &
pids+=($!)
start_zarn
wait_for "$work/target.port" '[0-9]' 50
wait_for "$work/target.count" '[0-9]' 50
wait_for "$work/zarn.port" '[0-9]' 50
read -r plain_port tls_port <"$work/target.port"
zarn="http://127.0.0.1:$(cat "$work/zarn.port")"
export BENCH_INGEST=ing_bench SSL_CERT_FILE="$work/cert.pem"

agent_config() {  # checks, url
  local i
  cat <<YAML
agent:
  id: bench
  zarn:
    url: $zarn
    token_env: BENCH_INGEST
    spool_dir: $work/spool
checks:
YAML
  for ((i = 0; i < $1; i++)); do
    printf '  - id: c%d\n    addon: httpcheck\n    interval: 1s\n    timeout: 900ms\n    with:\n      url: %s\n' "$i" "$2"
    printf '      assertions:\n        - target: jsonpath\n          property: $.state\n          operator: equals\n          value: ok\n'
  done
}

agent_pid=
run_agent() {  # name, url: prints "<cpu ns> <checks> <how> <syscalls> <checks traced>"
  agent_config "$rate" "$2" >"$work/$1.yaml"
  "$rarada" agent --config "$work/$1.yaml" 2>"$work/$1.log" &
  agent_pid=$!
  pids+=("$agent_pid")
  wait_for "$work/$1.log" 'msg=result ' 100 "$rate"
  grep -q 'status=up' "$work/$1.log" || { echo "the agent's $1 checks are not up" >&2; exit 1; }
  sleep 2
  local cpu
  cpu=$(measure "$agent_pid" "$duration")
  local n0 n1
  n0=$(cat "$work/target.count")
  timeout -s INT "$((duration / 2))" strace -c -f -p "$agent_pid" -o "$work/$1.strace" 2>/dev/null || true
  n1=$(cat "$work/target.count")
  local calls
  calls=$(awk '$NF == "total" { print $4 }' "$work/$1.strace")
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
  echo "$cpu ${calls:-0} $((n1 - n0))"
}

exporter_pid=
probe=
run_exporter() {  # url: prints "<cpu ns> <checks> <how>"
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
echo "exporter: $("$exporter" --version 2>&1 | head -1)"
echo "$rate checks/s for ${duration}s each; GET of a 31-byte JSON body with one body check"
echo
printf '%-6s %-9s %7s %13s %16s\n' "" "" "checks" "CPU/check" "syscalls/check"
for mode in plain tls; do
  if [[ $mode == plain ]]; then url="http://127.0.0.1:$plain_port/"; else url="https://127.0.0.1:$tls_port/"; fi
  # Called in this shell (not a subshell), so the cleanup knows their pids.
  run_agent "$mode" "$url" >"$work/$mode.agent"
  run_exporter "$url" >"$work/$mode.exporter"
  read -r acpu achecks ahow acalls atraced <"$work/$mode.agent"
  read -r ecpu echecks ehow <"$work/$mode.exporter"
  awk -v mode="$mode" -v ac="$acpu" -v an="$achecks" -v ah="$ahow" -v calls="$acalls" -v traced="$atraced" \
      -v ec="$ecpu" -v en="$echecks" -v eh="$ehow" 'BEGIN {
    a = an > 0 ? ac / an / 1000 : 0; e = en > 0 ? ec / en / 1000 : 0
    printf "%-6s %-9s %7d %10.1f us %16.1f   (CPU by %s)\n", mode, "rarada", an, a, (traced > 0 ? calls / traced : 0), ah
    printf "%-6s %-9s %7d %10.1f us %16s   (CPU by %s)\n", mode, "exporter", en, e, "-", eh
    if (e > 0) printf "%-6s CPU per check: rarada/exporter = %.3f (goal at most 0.1)\n", mode, a / e
  }'
  echo "top system calls of the agent ($mode):"
  awk 'NR > 2 && $NF != "total" && $1 !~ /^-/ { print "  " $NF, $4 }' "$work/$mode.strace" | sort -k2 -n -r | head -8
  echo "floor ($mode): CPU per run of the libraries alone, its share of rarada's check, its ratio to the exporter's:"
  if [[ $mode == plain ]]; then
    floors=("bare sockets:tcp $plain_port" "bare libcurl:curl $url")
  else
    floors=("OpenSSL, a context per connection:tls $tls_port $work/cert.pem"
            "OpenSSL, one shared context:tls-shared $tls_port $work/cert.pem"
            "bare libcurl (reads the CA file):curl $url $work/cert.pem"
            "SSL_CTX_new alone:ctx" "d2i_X509 of the server's certificate alone:d2i $work/cert.pem")
  fi
  runs=$((duration * rate / 2))
  for entry in "${floors[@]}"; do
    read -r op args <<<"${entry#*:}"
    # shellcheck disable=SC2086
    us=$("$floor" "$op" "$rate" "$runs" $args | awk '{ print $2 }')
    awk -v what="${entry%%:*}" -v us="$us" -v ac="$acpu" -v an="$achecks" -v ec="$ecpu" -v en="$echecks" 'BEGIN {
      a = an > 0 ? ac / an / 1000 : 0; e = en > 0 ? ec / en / 1000 : 0
      printf "  %-44s %8.1f us  %5.2f  %6.3f\n", what, us, (a > 0 ? us / a : 0), (e > 0 ? us / e : 0)
    }'
  done
done
