#!/usr/bin/env bash
# Where the agent's CPU goes, by share of its profile, in the two scenarios
# whose cost is furthest above the floor: plain HTTP (50 httpcheck runs a
# second, one body assertion each, results withheld) and reported TCP (20
# tcpcheck runs a second, every result POSTed). Each runs a release agent
# pinned to two CPUs under `perf record` with DWARF call graphs and prints
# the share of its samples that have a frame in: libcurl, the sleeping and
# waking of its threads (futex, the scheduler; outside libcurl), parameter
# parsing (ParseConfig, the assertions' parse, RE2 and JSONPath compiled),
# the transport's set-up, the assertions' evaluation, the POST of an
# event, and the log line of a result. A sample counts in every share it
# has a frame in, so the shares overlap (the POST holds libcurl's work).
# Loopback only; every process it starts is stopped on exit.
#
# Usage: bench/profile_shares.sh [seconds per scenario (default 15)]
# Builds the rarada target of build/release (or profiles $RARADA_BIN as it
# is). Needs perf (Debian's linux-perf) and root, for the kernel's frames.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-15}
if ! command -v perf >/dev/null; then
  echo "needs perf: apt-get install linux-perf" >&2
  exit 1
fi
source bench/peer_lib.sh
if [[ -z ${RARADA_BIN:-} ]]; then build_release rarada; fi

start_http_target http
start_tcp_target tcp
start_zarn
for stem in http tcp zarn; do wait_for "$work/$stem.port" '[0-9]' 50; done
read -r http_port _ <"$work/http.port"
zarn="http://127.0.0.1:$(cat "$work/zarn.port")"

# Config of $1 checks a second, each every second: the check's YAML is $3
# with %d for its number; reporting as $2.
scenario_config() {
  local i
  agent_yaml_head "spool-$2" "$2"
  for ((i = 0; i < $1; i++)); do
    # shellcheck disable=SC2059 # the check's YAML is the format
    printf "$3" "$i"
  done
}
http_check='  - id: h%d
    addon: httpcheck
    interval: 1s
    timeout: 900ms
    with:
      url: http://127.0.0.1:'"$http_port"'/
      assertions:
        - target: jsonpath
          property: $.state
          operator: equals
          value: ok
'
tcp_check='  - id: t%d
    addon: tcpcheck
    interval: 1s
    timeout: 1s
    with:
      address: 127.0.0.1:'"$(cat "$work/tcp.port")"'
'

# The shares of the profile $1, one line each.
shares() {
  perf script -i "$1" -F ip,sym,dso 2>/dev/null | python3 -c '
import re, sys
# name, a frame that puts a sample in, a frame that keeps it out; a
# pattern that starts with "^" is matched against the leaf frame alone
shares = [
    ("libcurl", r"\(\S*libcurl[^/]*\)$", None),
    ("sleep and wake (futex, the scheduler)",
     r"futex|__schedule|try_to_wake_up|finish_task_switch|pthread_cond_|__lll_lock_wait", r"\(\S*libcurl[^/]*\)$"),
    ("parameter parsing (ParseConfig, RE2, JSONPath)",
     r"ParseConfig|ParseTarget|ParseAssertions|re2::RE2::Init|re2::Compiler|jsonpath::ParseQueryText|jsonpath::Compile",
     None),
    ("the transport set-up (options, handle, its reset)",
     r"CurlTransport::New|TransportOptionsFor|CurlTransport::Impl::(Take|Put)|CurlHandlePool|curl::\S*Setter|"
     r"curl_easy_reset|curl_multi_add_handle", None),
    ("the assertions (Classify, assertion::)", r"assertion::|httpcheck::Classify", None),
    ("the check (an addon\x27s Check)", r"addon::\w+::Addon::Check", None),
    ("the POST (report::Client::Send)", r"report::Client::Send", None),
    ("the \"result\" log line (Logger::Log)", r"base::Logger::Log", None),
    ("the agent\x27s own code, by self time", r"^.*\(\S*/rarada\)$", None),
    ("the kernel, by self time", r"^.*\(\[kernel\.kallsyms\]\)$", None),
]
compiled = [(n, re.compile(i), re.compile(o) if o else None) for n, i, o in shares]
def has(pattern, frames):
    if pattern.pattern.startswith("^"):
        return bool(pattern.search(frames[0]))
    return any(pattern.search(f) for f in frames)
counts = [0] * len(shares)
total = 0
frames = []
def done():
    global total
    if not frames:
        return
    total += 1
    for k, (_, inside, outside) in enumerate(compiled):
        if has(inside, frames) and not (outside and has(outside, frames)):
            counts[k] += 1
for line in sys.stdin:
    line = line.rstrip("\n")
    if not line.strip():
        done()
        frames = []
    else:
        frames.append(line.strip())
done()
print("  %d samples" % total)
for (name, _, _), n in zip(shares, counts):
    print("  %5.1f%%  %s" % (100.0 * n / total if total else 0, name))
'
}

# Scenario $1 (named $2): the agent on $work/$1.yaml, $3 checks a second,
# under perf for $duration seconds once every check has run; prints its
# CPU per check and its shares.
profile() {
  local cpu
  start_agent "$work/$1.yaml" "$work/$1.log"
  wait_for "$work/$1.log" 'msg=result ' 100 "$3"
  sleep 3  # past the start: every check has run several times
  cpu=$(measure_agent "$agent_pid" "$3")
  perf record -q -F 4999 --call-graph dwarf,16384 -p "$agent_pid" -o "$work/$1.data" -- sleep "$duration" \
    >/dev/null 2>&1
  stop_agent
  echo "$2: $3 checks a second, ${duration}s profiled; $cpu"
  shares "$work/$1.data"
}
# The agent's CPU per check over 5 s without perf, whose sampling costs it.
measure_agent() {
  local before after
  before=$(cpu_ns "$1")
  sleep 5
  after=$(cpu_ns "$1")
  awk -v c="$(( ${after%% *} - ${before%% *} ))" -v n="$2" 'BEGIN { printf "%.1f us CPU per check", c / (5 * n) / 1000 }'
}

echo "rarada: $("$rarada" version | head -1)"
scenario_config 50 on_change "$http_check" >"$work/http.yaml"
profile http "plain HTTP, withheld" 50
scenario_config 20 always "$tcp_check" >"$work/tcp.yaml"
profile tcp "TCP, reported" 20
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
