#!/usr/bin/env bash
# Per-request cost of the extension: php-cgi runs an empty script N times in one process (-T N),
# without and with the extension; the best of R rounds of each is compared. With the extension every
# request sends its start and end message as two datagrams, to UDP port P of 127.0.0.1 (default 9,
# the discard port, where nothing listens: the sends are made and nothing reads them).
# Usage: bench/php_request_cost.sh [extension.so] [N] [R] [P]
# (default: build-release/php_noctil/php_noctil.so, 100000 requests, 5 rounds, port 9)
set -euo pipefail
cd "$(dirname "$0")/.."
ext=$(realpath "${1:-build-release/php_noctil/php_noctil.so}")
n=${2:-100000}
rounds=${3:-5}
port=${4:-9}
cgi=$(command -v php-cgi8.2 || command -v php-cgi)
script=$(mktemp --suffix=.php)
trap 'rm -f "$script"' EXIT
echo '<?php' >"$script"

best_ns() {  # best_ns <php-cgi args...>: fastest wall time of the rounds, in nanoseconds
  local best=0 start end t i
  for ((i = 0; i < rounds; i++)); do
    start=$(date +%s%N)
    "$cgi" -n -q "$@" -T "$n" "$script" >/dev/null 2>&1
    end=$(date +%s%N)
    t=$((end - start))
    if [ "$best" -eq 0 ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

# The function-call observer (on by default) makes the interpreter prepare a run-time cache for
# every internal function at each request start; the third run shows the extension without it.
# The fourth sends no message (tracing off), which shows the share of the two datagrams.
ext_args=(-d "extension=$ext" -d "noctil.net_udp_port=$port")
without=$(best_ns)
with=$(best_ns "${ext_args[@]}")
no_observer=$(best_ns "${ext_args[@]}" -d noctil.ext.hook_zend_execute_ex_enabled=0)
no_messages=$(best_ns "${ext_args[@]}" -d noctil.ext.trace_enabled=0)
awk -v n="$n" -v a="$without" -v b="$with" -v c="$no_observer" -v d="$no_messages" 'BEGIN {
  printf "requests per run: %d (best of rounds)\n", n
  printf "without extension:             %.3f us/request\n", a / n / 1000
  printf "with extension:                %.3f us/request (+%.3f)\n", b / n / 1000, (b - a) / n / 1000
  printf "with extension, no observer:   %.3f us/request (+%.3f)\n", c / n / 1000, (c - a) / n / 1000
  printf "with extension, no messages:   %.3f us/request (+%.3f)\n", d / n / 1000, (d - a) / n / 1000
}'
