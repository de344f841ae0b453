#!/usr/bin/env bash
# Per-request cost of the extension: php-cgi runs an empty script N times in one process (-T N),
# without and with the extension; the best of R rounds of each is compared. With the extension every
# request sends its start and end message as two datagrams, to UDP port P of 127.0.0.1 (default 9,
# the discard port, where nothing listens: the sends are made and nothing reads them).
#
# The first runs serve the script as from the command line. The web runs serve it as a web server
# would hand php-cgi a GET (REDIRECT_STATUS, SCRIPT_FILENAME) with a host, a URI with ten query
# parameters, a client address behind a forwarded-for header and ten further request headers, so
# that request capture has everything to copy; the last of them also sends the GET parameter and
# the header message of every request.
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
    "$cgi" -n -q "$@" -T "$n" "$script" >/dev/null 2>&1 </dev/null
    end=$(date +%s%N)
    t=$((end - start))
    if [ "$best" -eq 0 ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

query="a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9&j=10"
web_env=(REDIRECT_STATUS=200 "SCRIPT_FILENAME=$script" REQUEST_METHOD=GET HTTP_HOST=shop.example
  "REQUEST_URI=/shop/cart?$query" "QUERY_STRING=$query" REMOTE_ADDR=10.0.0.1
  "HTTP_X_FORWARDED_FOR=203.0.113.7, 10.0.0.1" "HTTP_USER_AGENT=Mozilla/5.0 (X11; Linux x86_64)"
  HTTP_REFERER=https://shop.example/ "HTTP_ACCEPT=text/html,application/xhtml+xml"
  HTTP_ACCEPT_LANGUAGE=en-GB HTTP_ACCEPT_ENCODING=gzip HTTP_CONNECTION=keep-alive
  "HTTP_COOKIE=PHPSESSID=0123456789abcdef" HTTP_CACHE_CONTROL=no-cache HTTP_DNT=1
  HTTP_UPGRADE_INSECURE_REQUESTS=1)
web_ns() {  # web_ns <php-cgi args...>: as best_ns, the script served as a web request
  local best=0 start end t i
  for ((i = 0; i < rounds; i++)); do
    start=$(date +%s%N)
    env "${web_env[@]}" "$cgi" -n -q "$@" -T "$n" >/dev/null 2>&1 </dev/null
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
web_without=$(web_ns)
web_with=$(web_ns "${ext_args[@]}")
web_all=$(web_ns "${ext_args[@]}" -d noctil.profile_http_parameter_enabled=1 \
  -d noctil.profile_http_header_enabled=1)
awk -v n="$n" -v a="$without" -v b="$with" -v c="$no_observer" -v d="$no_messages" \
  -v e="$web_without" -v f="$web_with" -v g="$web_all" 'BEGIN {
  printf "requests per run: %d (best of rounds)\n", n
  printf "without extension:             %.3f us/request\n", a / n / 1000
  printf "with extension:                %.3f us/request (+%.3f)\n", b / n / 1000, (b - a) / n / 1000
  printf "with extension, no observer:   %.3f us/request (+%.3f)\n", c / n / 1000, (c - a) / n / 1000
  printf "with extension, no messages:   %.3f us/request (+%.3f)\n", d / n / 1000, (d - a) / n / 1000
  printf "web request, without:          %.3f us/request\n", e / n / 1000
  printf "web request, with extension:   %.3f us/request (+%.3f)\n", f / n / 1000, (f - e) / n / 1000
  printf "web request, parameters and headers sent: %.3f us/request (+%.3f)\n", g / n / 1000, (g - e) / n / 1000
}'
