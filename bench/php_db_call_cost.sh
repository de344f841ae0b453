#!/usr/bin/env bash
# Cost of a recorded database call on the PDO and Redis routes.
#
# php runs N calls in one request and prints the processor ns per call (user and system time, the
# sends included, so that other work on the machine does not count), without the extension and
# with it at its defaults (every call an SQL step, sent in datagrams to UDP port 9 of 127.0.0.1,
# the discard port); the best of R rounds of each is kept and the difference is what recording
# adds:
# - PDO on SQLite: $db->query('SELECT 1');
# - Redis get('k') and an mset of 20 pairs, against a redis-server started here on a free loopback
#   port. The calls are queued in pipeline mode (sent together by exec every 1000 calls), so that
#   a call's processor time is its own rather than that of a network round trip.
# Usage: bench/php_db_call_cost.sh [build dir] [calls] [rounds]
# (default: build-release, 200000 calls, 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-release}")
calls=${2:-200000}
rounds=${3:-5}
ext=$build/php_noctil/php_noctil.so
php=$(command -v php8.2 || command -v php)
work=$(mktemp -d)
redis_pid=""
cleanup() {
  if [ -n "$redis_pid" ]; then kill "$redis_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A free loopback port for the Redis server.
port=$("$php" -n -r '$s = stream_socket_server("tcp://127.0.0.1:0"); echo explode(":", stream_socket_get_name($s, false))[1];')
redis-server --port "$port" --bind 127.0.0.1 --dir "$work" --save "" --appendonly no \
  --daemonize no >"$work/redis.log" 2>&1 &
redis_pid=$!
for ((i = 0; i < 500; i++)); do
  if "$php" -n -d extension=igbinary -d extension=redis -r \
    "try { exit((new Redis())->connect('127.0.0.1', $port) ? 0 : 1); } catch (Exception \$e) { exit(1); }" \
    2>/dev/null; then
    break
  fi
  sleep 0.01
done

cat >"$work/common.php" <<'PHP'
<?php
function cpu_ns() { $u = getrusage(); return ($u['ru_utime.tv_sec'] + $u['ru_stime.tv_sec']) * 1e9 + ($u['ru_utime.tv_usec'] + $u['ru_stime.tv_usec']) * 1e3; }
PHP
cat >"$work/pdo.php" <<PHP
<?php
require '$work/common.php';
\$db = new PDO('sqlite::memory:');
\$n = $calls;
\$start = cpu_ns();
for (\$i = 0; \$i < \$n; \$i++) \$db->query('SELECT 1');
echo (cpu_ns() - \$start) / \$n, "\n";
PHP
# redis.php <method>: the calls queued in batches of 1000, each batch sent by exec.
cat >"$work/redis.php" <<PHP
<?php
require '$work/common.php';
\$r = new Redis();
\$r->connect('127.0.0.1', $port);
\$pairs = [];
for (\$k = 0; \$k < 20; \$k++) \$pairs["key\$k"] = "value\$k";
\$get = \$argv[1] === 'get';
\$n = $calls;
\$start = cpu_ns();
for (\$i = 0; \$i < \$n; \$i += 1000) {
  \$r->multi(Redis::PIPELINE);
  if (\$get) { for (\$j = 0; \$j < 1000; \$j++) \$r->get('k'); }
  else { for (\$j = 0; \$j < 1000; \$j++) \$r->mset(\$pairs); }
  \$r->exec();
}
echo (cpu_ns() - \$start) / \$n, "\n";
PHP

# best_ns <script> <script args> -- <php settings...>: the fastest ns per call of the rounds.
best_ns() {
  local script=$1 arg=$2 best="" t i
  shift 2
  for ((i = 0; i < rounds; i++)); do
    t=$("$php" -n "$@" "$script" "$arg")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}

with=(-d "extension=$ext" -d noctil.net_udp_port=9)
pdo=(-d extension=pdo -d extension=pdo_sqlite)
redis=(-d extension=igbinary -d extension=redis)
pdo_bare=$(best_ns "$work/pdo.php" "" "${pdo[@]}")
pdo_with=$(best_ns "$work/pdo.php" "" "${pdo[@]}" "${with[@]}")
get_bare=$(best_ns "$work/redis.php" get "${redis[@]}")
get_with=$(best_ns "$work/redis.php" get "${redis[@]}" "${with[@]}")
mset_bare=$(best_ns "$work/redis.php" mset "${redis[@]}")
mset_with=$(best_ns "$work/redis.php" mset "${redis[@]}" "${with[@]}")
awk -v n="$calls" -v pb="$pdo_bare" -v pw="$pdo_with" -v gb="$get_bare" -v gw="$get_with" \
  -v mb="$mset_bare" -v mw="$mset_with" 'BEGIN {
  printf "calls per run: %d (best of rounds, processor ns per call; the extension at its defaults)\n", n
  printf "                                  without     with    added\n"
  printf "PDO sqlite query(\"SELECT 1\"):   %8.1f %8.1f %8.1f\n", pb, pw, pw - pb
  printf "Redis get(\"k\"), pipelined:      %8.1f %8.1f %8.1f\n", gb, gw, gw - gb
  printf "Redis mset of 20 pairs, piped:  %8.1f %8.1f %8.1f\n", mb, mw, mw - mb
}'
