#!/usr/bin/env bash
# Cost of the interpreter hooks on every call.
#
# php runs N calls in one request and prints the processor ns per call (user and system time, so
# that other work on the machine counts less), without the extension and with it; the best of R
# rounds of each is kept and the difference is what the extension adds:
# - an empty user function called at the top level, with the extension at its defaults (the
#   function-call observer on: every call begins and ends a method step that is too short to send);
# - the same called inside a running method step (a call that begins while one runs is skipped);
# - an internal function that has no recorder (abs), with the engine-hook route on and the
#   observer off, so that only the execute-internal hook and its first gate are measured.
# Usage: bench/php_hook_cost.sh [build dir] [calls] [rounds]
# (default: build-release, 10000000 calls, 3 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-release}")
calls=${2:-10000000}
rounds=${3:-3}
ext=$build/php_noctil/php_noctil.so
php=$(command -v php8.2 || command -v php)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/calls.php" <<PHP
<?php
function cpu_ns() { \$u = getrusage(); return (\$u['ru_utime.tv_sec'] + \$u['ru_stime.tv_sec']) * 1e9 + (\$u['ru_utime.tv_usec'] + \$u['ru_stime.tv_usec']) * 1e3; }
function f() {}
function top(\$n) { for (\$i = 0; \$i < \$n; \$i++) f(); }
function abs_calls(\$n) { for (\$i = 0; \$i < \$n; \$i++) abs(\$i); }
\$n = $calls;
\$kind = \$argv[1];
\$start = cpu_ns();
if (\$kind === 'top') { for (\$i = 0; \$i < \$n; \$i++) f(); }
if (\$kind === 'nested') top(\$n);
if (\$kind === 'abs') { for (\$i = 0; \$i < \$n; \$i++) abs(\$i); }
if (\$kind === 'loop') { for (\$i = 0; \$i < \$n; \$i++) {} }
echo (cpu_ns() - \$start) / \$n, "\n";
PHP

# best_ns <kind> <php settings...>: the fastest ns per call of the rounds.
best_ns() {
  local kind=$1 best="" t i
  shift
  for ((i = 0; i < rounds; i++)); do
    t=$("$php" -n "$@" "$work/calls.php" "$kind")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}

with=(-d "extension=$ext" -d noctil.net_udp_port=9)
engine=("${with[@]}" -d noctil.ext.hook_zend_execute_internal_enabled=1
  -d noctil.ext.hook_zend_execute_ex_enabled=0)
top_bare=$(best_ns top)
top_with=$(best_ns top "${with[@]}")
nested_bare=$(best_ns nested)
nested_with=$(best_ns nested "${with[@]}")
abs_bare=$(best_ns abs)
abs_with=$(best_ns abs "${engine[@]}")
awk -v n="$calls" -v tb="$top_bare" -v tw="$top_with" -v nb="$nested_bare" -v nw="$nested_with" \
  -v ab="$abs_bare" -v aw="$abs_with" 'BEGIN {
  printf "calls per run: %d (best of rounds, processor ns per call)\n", n
  printf "                                              without     with    added\n"
  printf "empty user function, top level (defaults):  %8.1f %8.1f %8.1f\n", tb, tw, tw - tb
  printf "empty user function inside a method step:   %8.1f %8.1f %8.1f\n", nb, nw, nw - nb
  printf "abs(), engine-hook route, observer off:     %8.1f %8.1f %8.1f\n", ab, aw, aw - ab
}'
