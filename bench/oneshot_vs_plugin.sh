#!/usr/bin/env bash
# The one-shot row, side by side in one run on this machine, pinned to two
# CPUs: `rarada check`
# against Debian's monitoring plugins (monitoring-plugins-basic), each
# started afresh per check against the same loopback peer: check_tcp beside
# `rarada check tcpcheck` (a listener that accepts and closes), check_http
# beside `rarada check httpcheck` (python's http.server), check_smtp beside
# `rarada check smtpcheck` (aiosmtpd). For each it prints the CPU time per
# invocation (user + system of the exited child, from wait4), the shared
# objects the dynamic loader mapped (LD_DEBUG=libs), and the table of
# rarada / plugin against the goal; and, for information, the same GET by
# curl(1), whose libcurl httpcheck opens, and a program that only opens and
# starts that libcurl (bench/libcurl_load_floor.cpp): the part of the HTTP
# row that is libcurl's own.
# Loopback only; every process it starts is stopped on exit.
#
# Usage: bench/oneshot_vs_plugin.sh [runs per command (default 200)]
# Builds the rarada target of build/release (or runs $RARADA_BIN as it is);
# installs the plugins with apt-get when they are not there.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-200}
plugins=/usr/lib/nagios/plugins
# Debian's aiosmtpd is a module of Debian's own python.
debian_python=/usr/bin/python3

if [[ ! -x $plugins/check_tcp ]]; then
  apt-get install -y --no-install-recommends monitoring-plugins-basic >/dev/null
fi
source bench/peer_lib.sh
if [[ -z ${RARADA_BIN:-} ]]; then build_release rarada libcurl_load_floor; else build_release libcurl_load_floor; fi
load_floor=build/release/bench/libcurl_load_floor

tcp_port=$(free_port)
http_port=$(free_port)
smtp_port=$(free_port)
python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(128)
while True:
    c, _ = s.accept()
    c.close()
' "$tcp_port" &
pids+=($!)
mkdir -p "$work/www" && echo ok >"$work/www/index.html"
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$http_port" >/dev/null 2>&1 &
pids+=($!)
$debian_python -m aiosmtpd -n -l "127.0.0.1:$smtp_port" >/dev/null 2>&1 &
pids+=($!)
for port in "$tcp_port" "$http_port" "$smtp_port"; do
  for ((i = 0; i < 100; i++)); do
    if python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
        "$port" 2>/dev/null; then break; fi
    sleep 0.1
  done
done

# Runs the command $2.. $1 times, each to its end; prints the mean CPU time
# of one run in microseconds. A run that fails stops the script: a failing
# check costs differently from one that passes.
cpu_per_run() {
  python3 - "$@" <<'PY'
import os, subprocess, sys
runs, cmd = int(sys.argv[1]), sys.argv[2:]
# No zarn: the one-shot check prints its event and sends nothing.
env = {k: v for k, v in os.environ.items() if k not in ("QUORLANE_URL", "QUORLANE_INGEST_TOKEN")}
total = 0.0
for _ in range(runs):
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=env)
    _, status, usage = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed (%s): %s" % (os.waitstatus_to_exitcode(status), " ".join(cmd)))
    total += usage.ru_utime + usage.ru_stime
print("%.0f" % (total / runs * 1e6))
PY
}
# Shared objects the dynamic loader mapped for one run of the command.
objects_loaded() {
  env -u QUORLANE_URL -u QUORLANE_INGEST_TOKEN LD_DEBUG=libs "$@" 2>&1 >/dev/null | grep -c 'calling init:' || true
}

rows=(  # name|plugin|rarada
  "tcp|$plugins/check_tcp -H 127.0.0.1 -p $tcp_port|$rarada check tcpcheck --param address=127.0.0.1:$tcp_port"
  "http|$plugins/check_http -H 127.0.0.1 -p $http_port -u /|$rarada check httpcheck --param url=http://127.0.0.1:$http_port/"
  "smtp|$plugins/check_smtp -H 127.0.0.1 -p $smtp_port|$rarada check smtpcheck --param address=127.0.0.1:$smtp_port --param tls=none"
)
printf '%-5s %14s %14s %9s %12s %12s %6s\n' row "plugin us/run" "rarada us/run" "x floor" "plugin libs" "rarada libs" goal
for row in "${rows[@]}"; do
  IFS='|' read -r name plugin agent <<<"$row"
  # One run of each first, so neither pays for a cold page cache alone.
  $plugin >/dev/null 2>&1 || true
  $agent >/dev/null 2>&1 || true
  # shellcheck disable=SC2086 # the rows are word lists
  p=$(cpu_per_run "$runs" $plugin)
  # shellcheck disable=SC2086
  a=$(cpu_per_run "$runs" $agent)
  # shellcheck disable=SC2086
  pl=$(objects_loaded $plugin)
  # shellcheck disable=SC2086
  al=$(objects_loaded $agent)
  printf '%-5s %14s %14s %9s %12s %12s %6s\n' "$name" "$p" "$a" "$(awk -v a="$a" -v p="$p" 'BEGIN { printf "%.2f", a / p }')" \
    "$pl" "$al" "<= 2"
  plugin_name=${plugin%% *}
  goal_row "one-shot $name (${plugin_name##*/})" "$a" "$p" us 2
  if [[ $name == http ]]; then http_rarada=$a; fi
done
# The same GET by curl(1), which loads the libcurl that httpcheck opens, with
# all its dependencies: what loading that library alone costs a one-shot run.
curl_cmd="curl -s -o /dev/null http://127.0.0.1:$http_port/"
# shellcheck disable=SC2086
c=$(cpu_per_run "$runs" $curl_cmd)
# shellcheck disable=SC2086
printf '(information: the same GET by curl(1), on the libcurl httpcheck opens: %s us/run, %s libs; rarada / curl = %s)\n' \
  "$c" "$(objects_loaded $curl_cmd)" "$(awk -v a="$http_rarada" -v c="$c" 'BEGIN { printf "%.2f", a / c }')"
# shellcheck disable=SC2086
l=$(cpu_per_run "$runs" $load_floor)
printf '(information: libcurl only opened and started: %s us/run, %s libs; rarada / that = %s)\n' \
  "$l" "$(objects_loaded $load_floor)" "$(awk -v a="$http_rarada" -v l="$l" 'BEGIN { printf "%.2f", a / l }')"
goal_table
