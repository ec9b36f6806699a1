#!/usr/bin/env bash
# Peak resident memory of `rarada agent` when the zarn answers a poll with
# an assignment set of N empty objects (10,000,000 of them fit the 32 MiB
# answer cap). A small zarn on loopback hands out a one-check set first,
# then the large one; the agent's VmHWM is read once it has dealt with the
# large answer and asked again. Not run by CI.
#
#   bench/assign_answer_rss.sh BINARY [N] [LIMIT_MIB]
#
# LIMIT_MIB (default 6144) stops an agent whose resident memory grows past
# it, so that a build without the bound cannot exhaust the machine; the
# figure is then reported as "above".
set -euo pipefail

binary=${1:?usage: $0 BINARY [N] [LIMIT_MIB]}
items=${2:-10000000}
limit_kib=$(( ${3:-6144} * 1024 ))
work=$(mktemp -d)
trap 'kill "${agent:-}" "${server:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

cat > "$work/zarn.py" <<'EOF'
import http.server, json, os, sys, threading
items, work = int(sys.argv[1]), sys.argv[2]
one = json.dumps({"version": "v1", "changed": True, "assignments": [{
    "id": "asg_a", "addon": "tcpcheck", "with": {"address": "127.0.0.1:9"}, "interval": "1h",
    "sample_interval": "1h", "timeout": "1s", "report": "on_change", "down_level": 400}]}).encode()
huge = b'{"version":"v2","changed":true,"assignments":[' + b",".join([b"{}"] * items) + b"]}"
open(os.path.join(work, "size"), "w").write(str(len(huge)))
served = {"huge": 0}
class Zarn(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if not self.path.startswith("/v1/agent/config"):
            return self.answer(404, b"{}")
        if "version=0&" in self.path:
            return self.answer(200, one)
        if served["huge"] >= 1:
            open(os.path.join(work, "done"), "w").close()
            threading.Event().wait(60)  # hold the poll, as a zarn with nothing new does
            return self.answer(200, b'{"version":"v1","changed":false}')
        served["huge"] += 1
        return self.answer(200, huge)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer(202, b"{}")
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Zarn)
print(server.server_address[1], flush=True)
server.serve_forever()
EOF

/usr/bin/python3 "$work/zarn.py" "$items" "$work" > "$work/port" 2>/dev/null &
server=$!
for _ in $(seq 1 600); do [[ -s "$work/port" ]] && break; sleep 0.1; done
port=$(head -1 "$work/port")

cat > "$work/agent.yaml" <<EOF
agent:
  id: box-rss
  heartbeat: 1h
  state_dir: $work/state
  zarn:
    url: http://127.0.0.1:$port
    spool_dir: $work/spool
    agent_token_env: RSS_AGENT_TOKEN
EOF

RSS_AGENT_TOKEN=agt_rss0123456789abcdef "$binary" agent --config "$work/agent.yaml" 2> >(grep --line-buffered -v 'assignment rejected' > "$work/agent.log") &
agent=$!

hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$agent/status" 2>/dev/null || echo 0; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$agent/status" 2>/dev/null || echo 0; }
for _ in $(seq 1 600); do kill -0 "$agent" 2>/dev/null || break; grep -q 'assignment set applied.*version=v1' "$work/agent.log" 2>/dev/null && break; sleep 0.1; done
before=$(hwm)
over=""
for _ in $(seq 1 3000); do
  [[ -e "$work/done" ]] && break
  if (( $(rss) > limit_kib )); then over="above "; break; fi
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.1
done
after=$(hwm)
answer_bytes=$(cat "$work/size")
echo "items=$items answer_bytes=$answer_bytes peak_rss_before_kib=$before peak_rss_after_kib=$over$after"
grep -m1 -o "more than [0-9]* assignments in the set" "$work/agent.log" || { echo "agent log:"; head -c 3000 "$work/agent.log"; }
