#!/usr/bin/env bash
# Cost of one build_call_record, with the full name and its hash, and release_call_record (what a
# recorder that reads the name pays; the others skip the name and the hash): the
# test build of the extension (php_noctil_probe.so, with the probe functions) builds the record of
# its caller's frame N times in a loop, for a plain function, a static method and a method called
# on an object (whose full name is a new "Class::method" text). Best of R rounds.
# Usage: bench/php_call_record_cost.sh [php_noctil_probe.so] [N] [R]
# (default: build-release/php_noctil/php_noctil_probe.so, 1000000 builds, 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
probe=$(realpath "${1:-build-release/php_noctil/php_noctil_probe.so}")
n=${2:-1000000}
rounds=${3:-5}
script=$(mktemp --suffix=.php)
trap 'rm -f "$script"' EXIT
cat >"$script" <<PHP
<?php
class Repository { function save() { return noctil_probe_call_record_ns($n); }
                   static function find() { return noctil_probe_call_record_ns($n); } }
function mysqli_query_like() { return noctil_probe_call_record_ns($n); }
\$best = ['function' => INF, 'static method' => INF, 'object method' => INF];
\$repository = new Repository;
for (\$i = 0; \$i < $rounds; \$i++) {
  \$best['function'] = min(\$best['function'], mysqli_query_like());
  \$best['static method'] = min(\$best['static method'], Repository::find());
  \$best['object method'] = min(\$best['object method'], \$repository->save());
}
printf("builds per round: %d (best of %d rounds)\n", $n, $rounds);
foreach (\$best as \$what => \$ns) printf("build_call_record, %-14s %6.1f ns\n", \$what . ':', \$ns);
PHP
php -n -d "extension=$probe" -d noctil.net_udp_port=9 -d noctil.shm_enabled=0 "$script"
