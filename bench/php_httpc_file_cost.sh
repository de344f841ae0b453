#!/usr/bin/env bash
# Cost that the extension adds to an intercepted curl_exec, file_get_contents and fsockopen.
#
# php runs a loop of each call in one request and prints the processor ns per call (user and
# system time of the php process, the loop's own cost taken off), without the extension and with
# it at its defaults (every call a recorded step, sent in datagrams to UDP port P of 127.0.0.1,
# default 9, the discard port); the best of R rounds is kept. The calls:
# - file_get_contents of a 100-byte file on tmpfs (/dev/shm), N calls;
# - fsockopen and fclose to a local web server (php -S, started here), N/20 calls;
# - curl_exec of one handle to that server (its status check included: /ok answers 200,
#   /status/404 makes the step carry the transfer information), N/100 calls each.
# With valgrind installed, callgrind also counts the instructions per call: (Ir of 2n calls - Ir of
# n calls) / n with n a tenth of the timed calls, exact and repeatable where the times spread.
# Usage: bench/php_httpc_file_cost.sh [build dir] [calls] [rounds] [port]
# (default: build-release, 200000 calls, 5 rounds, port 9)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-release}")
calls=${2:-200000}
rounds=${3:-5}
port=${4:-9}
ext=$build/php_noctil/php_noctil.so
php=$(command -v php8.2 || command -v php)
work=$(mktemp -d)
data=$(mktemp -p /dev/shm noctil-bench-XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work" "$data"
}
trap cleanup EXIT
head -c 100 /dev/zero | tr '\0' 'x' >"$data"

cat >"$work/router.php" <<'PHP'
<?php
if (preg_match('#^/status/(\d+)$#', $_SERVER['REQUEST_URI'], $m)) http_response_code((int) $m[1]);
echo 'ok';
PHP
"$php" -n -S 127.0.0.1:0 "$work/router.php" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q ') started' "$work/server.log" 2>/dev/null && break
  sleep 0.05
done
http_port=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/server.log" | head -1 | sed 's/.*://')
[ -n "$http_port" ] || { echo "the web server did not start" >&2; exit 1; }

# call.php <kind> <n>: ns per call of the kind beyond the loop's own cost (a call of strlen).
cat >"$work/call.php" <<PHP
<?php
function cpu_ns() { \$u = getrusage(); return (\$u['ru_utime.tv_sec'] + \$u['ru_stime.tv_sec']) * 1e9 + (\$u['ru_utime.tv_usec'] + \$u['ru_stime.tv_usec']) * 1e3; }
[, \$kind, \$n] = \$argv;
\$h = curl_init();
curl_setopt(\$h, CURLOPT_RETURNTRANSFER, true);
curl_setopt(\$h, CURLOPT_URL, 'http://127.0.0.1:$http_port' . (\$kind === 'curl404' ? '/status/404' : '/ok'));
\$start = cpu_ns();
switch (\$kind) {
  case 'file': for (\$i = 0; \$i < \$n; \$i++) file_get_contents('$data'); break;
  case 'fsockopen': for (\$i = 0; \$i < \$n; \$i++) fclose(fsockopen('127.0.0.1', $http_port)); break;
  default: for (\$i = 0; \$i < \$n; \$i++) curl_exec(\$h);
}
\$loop = cpu_ns() - \$start;
\$start = cpu_ns();
for (\$i = 0; \$i < \$n; \$i++) strlen('$data');
echo (\$loop - (cpu_ns() - \$start)) / \$n, "\n";
PHP

with=(-d "extension=$ext" -d "noctil.net_udp_port=$port")

# best_ns <kind> <n> <php args...>
best_ns() {
  local kind=$1 n=$2 best="" t i
  shift 2
  for ((i = 0; i < rounds; i++)); do
    t=$("$php" -n -d extension=curl "$@" "$work/call.php" "$kind" "$n")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}

# instructions <kind> <n> <php args...>: callgrind's instructions per call.
instructions() {
  local kind=$1 n=$2 one two
  shift 2
  one=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$php" -n -d extension=curl "$@" \
    "$work/call.php" "$kind" "$n" 2>&1 >/dev/null | sed -n 's/.*Collected : //p')
  two=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$php" -n -d extension=curl "$@" \
    "$work/call.php" "$kind" $((2 * n)) 2>&1 >/dev/null | sed -n 's/.*Collected : //p')
  echo $(((two - one) / n))
}

# own_instructions <kind> <n> <php args...>: the instructions per call that the extension runs
# around the hooked function, from callgrind's calling tree: the wrappers' inclusive cost without
# that of the saved handler they call (every callee of record_call outside the extension but the
# release of the argument array). Stable where curl's own count varies from run to run.
own_instructions() {
  local kind=$1 n=$2
  shift 2
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$php" -n -d extension=curl "$@" \
    "$work/call.php" "$kind" "$n" >/dev/null 2>&1
  callgrind_annotate --tree=calling --inclusive=yes "$work/cg.out" 2>/dev/null | awk -v n="$n" '
    /^ *[0-9,]+ .*\*  .*::record_call\(/ { gsub(",", "", $1); total += $1; inside = 1; next }
    inside && /^$/ { inside = 0 }
    inside && />   / && !/php_noctil\.so\]/ && !/zval_ptr_dtor/ { gsub(",", "", $1); handler += $1 }
    END { printf "%d", (total - handler) / n }'
}

report() {
  local kind=$1 n=$2 unit=$3 bare rec
  bare=$(best_ns "$kind" "$n")
  rec=$(best_ns "$kind" "$n" "${with[@]}")
  awk -v k="$kind" -v n="$n" -v b="$bare" -v r="$rec" -v u="$unit" 'BEGIN {
    d = u == "us" ? 1000 : 1
    printf "%-10s %7d calls: without %9.1f %s, with %9.1f %s, added %+8.2f %s\n", k, n, b / d, u, r / d, u, (r - b) / d, u
  }'
  if command -v valgrind >/dev/null; then
    local m=$((n / 10 > 0 ? n / 10 : 1)) ib ir
    ib=$(instructions "$kind" "$m")
    ir=$(instructions "$kind" "$m" "${with[@]}")
    echo "           instructions per call: without $ib, with $ir, added $((ir - ib)); the extension's own $(own_instructions "$kind" "$m" "${with[@]}")"
  fi
}

echo "processor time per call, best of $rounds rounds; $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'); load $(cut -d' ' -f1-3 /proc/loadavg)"
report file "$calls" ns
report fsockopen $((calls / 20)) ns
report curl $((calls / 100)) us
report curl404 $((calls / 100)) us
