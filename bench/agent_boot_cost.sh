#!/usr/bin/env bash
# The agent's start and stop on loopback: from the start of `noctild -t 4 foreground` to the first
# key exchange at the test collection server, and from SIGTERM to the process's exit. Runs the
# agent RUNS times (default 20) and prints the median and the largest of each.
#
# Usage: bench/agent_boot_cost.sh [BUILD_DIR] [RUNS]   (default build-release, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
runs=${2:-20}
agent=$build/noctild/noctild
collector=$build/tests/collector/noctil_collector
for f in "$agent" "$collector"; do
  [ -x "$f" ] || { echo "$f is missing (build noctild and noctil_collector)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/noctil-boot-bench-XXXXXX")
collector_pid=""
cleanup() {
  [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null
  rm -rf "$work"
  true
}
trap cleanup EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }
free_port() {
  php -n -r '$s = stream_socket_server("'"$1"'://127.0.0.1:0", $e, $m,
      "'"$1"'" === "udp" ? STREAM_SERVER_BIND : STREAM_SERVER_BIND | STREAM_SERVER_LISTEN);
    $n = stream_socket_get_name($s, false); echo substr($n, strrpos($n, ":") + 1);'
}

"$collector" --port 0 --record "$work/events.jsonl" >"$work/collector.out" 2>&1 &
collector_pid=$!
for ((i = 0; i < 100; i++)); do
  port=$(sed -n 's/.*"event":"listen".*"port":\([0-9]*\).*/\1/p' "$work/collector.out")
  [ -n "$port" ] && break
  sleep 0.05
done
key=$("$collector" --mint 5 000102030405060708090a0b0c0d0e0f)
shm_key=$((40000 + RANDOM % 20000))
mkdir -p "$work/home"
cat >"$work/home/noctil.conf" <<EOF
noctil.accesskey=$key
noctil.server.host=127.0.0.1
noctil.server.port=$port
noctil.net_udp_port=$(free_port udp)
noctil.shm_key=$shm_key
EOF
metadata=127.0.0.1:$(free_port tcp)

connect=()
stop=()
for ((r = 0; r < runs; r++)); do
  before=$(wc -l <"$work/events.jsonl")
  t0=$(now_ms)
  env -u INVOCATION_ID NOCTIL_HOME="$work/home" NOCTIL_METADATA_ENDPOINT="$metadata" \
    "$agent" -t 4 foreground >/dev/null 2>&1 &
  pid=$!
  t1=""
  for ((i = 0; i < 1000; i++)); do
    t1=$(tail -n +$((before + 1)) "$work/events.jsonl" |
      sed -n 's/^{"t":\([0-9]*\),.*"event":"key_reset".*"ok":true.*/\1/p' | head -n 1)
    [ -n "$t1" ] && break
    sleep 0.005
  done
  [ -n "$t1" ] || { echo "run $r: no key exchange" >&2; kill -KILL $pid; exit 1; }
  connect+=($((t1 - t0)))
  # Let the boot get past its first steps before it is stopped.
  sleep 0.2
  t2=$(date +%s%N)
  kill -TERM $pid
  wait $pid || { echo "run $r: exit status $?" >&2; exit 1; }
  t3=$(date +%s%N)
  stop+=($(((t3 - t2) / 1000)))
done
rm -f "/dev/shm/NOCTIL_SHM_$shm_key" "/dev/shm/NOCTIL_SEM_$shm_key"

stats() { sort -n | awk '{v[NR]=$1} END {printf "median %s, max %s", v[int((NR+1)/2)], v[NR]}'; }
echo "runs: $runs"
echo "start to first key exchange (ms): $(printf '%s\n' "${connect[@]}" | stats)"
echo "SIGTERM to exit (us): $(printf '%s\n' "${stop[@]}" | stats)"
