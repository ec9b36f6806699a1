# Shared by the side-by-side scripts: CPU time and memory of a process read
# from /proc, bounded waits for a file's contents, a free loopback port.
# Sourced, not run.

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
  local i want=${4:-1}
  for ((i = 0; i < $3; i++)); do
    (( $(grep -c -- "$2" "$1" 2>/dev/null || true) >= want )) && return 0
    sleep 0.1
  done
  echo "timed out waiting for \"$2\" in $1" >&2
  return 1
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
