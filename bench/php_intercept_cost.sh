#!/usr/bin/env bash
# Cost of an intercepted call and of the handler replacement.
#
# 1. Per call: php runs 10^6 calls of the test stub's mysql_query (a wrapped function whose own
#    work is nothing) in one request and prints the processor ns per call, without the extension
#    and with it in several settings; the best of R rounds of each is kept. With profiling on, every call is a
#    recorded SQL step (timer, texts, message), sent in datagrams to UDP port P of 127.0.0.1
#    (default 9, the discard port: the sends are made and nothing reads them).
# 2. Per request: php-cgi runs an empty script N times in one process (-T N) with mysqli and the
#    stub loaded, with the handler replacement on and off; the difference is the replacement at
#    request start and the restoration at request end.
# Usage: bench/php_intercept_cost.sh [build dir] [calls] [rounds] [requests] [port]
# (default: build-release, 1000000 calls, 5 rounds, 100000 requests, port 9)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-release}")
calls=${2:-1000000}
rounds=${3:-5}
requests=${4:-100000}
port=${5:-9}
ext=$build/php_noctil/php_noctil.so
stub=$build/php_noctil/php_noctil_test_stub.so
php=$(command -v php8.2 || command -v php)
cgi=$(command -v php-cgi8.2 || command -v php-cgi)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Per call: bench/intercepted_calls.php measures processor time (user and system, the sends
# included), so that other work on the machine does not count.
echo '<?php' >"$work/empty.php"

# best_call_ns <php args...>: the fastest ns per call of the rounds (the loop's own cost, measured
# with a call that is never wrapped, taken off).
best_call_ns() {
  local best="" t i
  for ((i = 0; i < rounds; i++)); do
    t=$("$php" -n -d "extension=$stub" "$@" bench/intercepted_calls.php "$calls")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}

# best_request_ns <php-cgi args...>: the fastest wall time of the rounds per request.
best_request_ns() {
  local best=0 start end t i
  for ((i = 0; i < rounds; i++)); do
    start=$(date +%s%N)
    "$cgi" -n -q -d extension=mysqlnd -d extension=mysqli -d "extension=$stub" "$@" \
      -T "$requests" "$work/empty.php" >/dev/null 2>&1
    end=$(date +%s%N)
    t=$((end - start))
    if [ "$best" -eq 0 ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo $((best / requests))
}

with=(-d "extension=$ext" -d "noctil.net_udp_port=$port")
no_observer=(-d noctil.ext.hook_zend_execute_ex_enabled=0)
bare=$(best_call_ns)
recorded=$(best_call_ns "${with[@]}")
recorded_params=$(best_call_ns "${with[@]}" -d noctil.profile_sql_param_enabled=1 \
  -d noctil.ext.profile_sql_resource_enabled=1)
profile_off=$(best_call_ns "${with[@]}" -d noctil.ext.profile_enabled=0)
no_wrappers=$(best_call_ns "${with[@]}" -d noctil.ext.hook_overwrite_internal_function_enabled=0)
profile_off_no_observer=$(best_call_ns "${with[@]}" "${no_observer[@]}" \
  -d noctil.ext.profile_enabled=0)
no_wrappers_no_observer=$(best_call_ns "${with[@]}" "${no_observer[@]}" \
  -d noctil.ext.hook_overwrite_internal_function_enabled=0)
awk -v n="$calls" -v bare="$bare" -v rec="$recorded" -v recp="$recorded_params" \
  -v off="$profile_off" -v nw="$no_wrappers" -v offno="$profile_off_no_observer" \
  -v nwno="$no_wrappers_no_observer" 'BEGIN {
  printf "calls per run: %d (best of rounds, ns per call of mysql_query beyond the loop)\n", n
  printf "without extension:                         %7.1f\n", bare
  printf "recording (defaults):                      %7.1f (+%.1f)\n", rec, rec - bare
  printf "recording, parameters and resources on:    %7.1f (+%.1f)\n", recp, recp - bare
  printf "profiling off:                             %7.1f (+%.1f)\n", off, off - bare
  printf "no handler replacement:                    %7.1f (+%.1f)\n", nw, nw - bare
  printf "profiling off, no observer:                %7.1f (+%.1f; wrapper +%.1f)\n", offno, offno - bare, offno - nwno
  printf "no handler replacement, no observer:       %7.1f (+%.1f)\n", nwno, nwno - bare
}'

replaced=$(best_request_ns "${with[@]}" -d noctil.ext.trace_enabled=0)
not_replaced=$(best_request_ns "${with[@]}" -d noctil.ext.trace_enabled=0 \
  -d noctil.ext.hook_overwrite_internal_function_enabled=0)
echo "requests per run: $requests (best of rounds, tracing off, mysqli and the stub loaded)"
echo "handler replacement on:  $replaced ns/request"
echo "handler replacement off: $not_replaced ns/request"
echo "install + restore:       $((replaced - not_replaced)) ns/request"
