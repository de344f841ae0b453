#!/usr/bin/env bash
# What the interpreter process does with the extension loaded: the module list and information page
# of the command line, and repeated requests in one php-cgi process (-T N runs the script N times).
# Usage: module_process_test.sh <php> <php-cgi> <php_noctil.so> <php_noctil_probe.so> <work dir>
set -uo pipefail
php=$1 cgi=$2 ext=$3 probe=$4 work=$5
rm -rf "$work" && mkdir -p "$work"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
check() {  # check <description> <actual> <expected>
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1: got '$2', want '$3'"; fi
}

# --- command line -----------------------------------------------------------------------------
check "php -m lists noctil" "$("$php" -n -d "extension=$ext" -m | grep -cx noctil)" 1
info=$("$php" -n -d "extension=$ext" -d noctil.accesskey=x800060sg0000-keybytes -i)
check "php -i: settings listed" "$(grep -c '^noctil\.' <<<"$info")" 122
check "php -i: header row" "$(grep -cx 'Noctil => 2.13.1.20260107' <<<"$info")" 1
check "php -i: version row" "$(grep -cx 'Version => 2.13.1.20260107' <<<"$info")" 1
check "php -i: support row" "$(grep -cx 'Noctil support => enabled' <<<"$info")" 1
check "php -i: access key masked" "$(grep -c 'keybytes' <<<"$info")" 0
check "php -i: flags shown as On/Off" "$(grep -x 'noctil.enabled => On => On' <<<"$info" | wc -l)" 1

if [ -z "$cgi" ] || [ ! -x "$cgi" ]; then
  fail "php-cgi not found"
  exit 1
fi
# Datagrams go to the discard port, where nothing listens: every send is made and none is read.
# A shared-block key of the run's own, which no agent serves: a block left at the default key
# would switch the settings the checks below read back.
shm_key=$(((($$ & 0x3fffff) << 9) | 0x1ff))
cgi_run() {  # cgi_run <count> <script> [ini...]: runs the script <count> times in one process
  local n=$1 script=$2 out status
  shift 2
  out=$("$cgi" -n -q -d "extension=$probe" -d noctil.net_udp_port=9 -d "noctil.shm_key=$shm_key" \
    "$@" -T "$n" "$script" 2>&1)
  status=$?
  # php-cgi reports the time taken after the last run.
  grep -v -e '^Elapsed time' -e '^$' <<<"$out"
  return $status
}

# --- many requests in one process, each sending its start and end message --------------------
cat >"$work/memory.php" <<'PHP'
<?php
preg_match('/^VmRSS:\s+(\d+)/m', file_get_contents('/proc/self/status'), $m);
echo memory_get_usage(), ' ', $m[1], ' ', noctil_probe_request()['txid'], "\n";
PHP
out=$(cgi_run 10000 "$work/memory.php")
status=$?
check "10000 requests: exit status" "$status" 0
check "10000 requests: no failure logged" "$(grep -c '^NC' <<<"$out")" 0
out=$(grep -E '^[0-9]+ [0-9]+ -?[0-9]+$' <<<"$out")
check "10000 requests: one line each" "$(wc -l <<<"$out")" 10000
read -r mem_first rss_first _ < <(sed -n 1000p <<<"$out")
read -r mem_last rss_last _ < <(tail -n 1 <<<"$out")
check "10000 requests: request memory flat" "$mem_last" "$mem_first"
if [ $((rss_last - rss_first)) -le 1024 ]; then
  pass "10000 requests: RSS flat (${rss_first} kB -> ${rss_last} kB)"
else
  fail "10000 requests: RSS grew from ${rss_first} kB to ${rss_last} kB"
fi
txids=$(awk '{print $3}' <<<"$out")
check "10000 requests: distinct transaction ids" "$(sort -u <<<"$txids" | wc -l)" 10000
check "10000 requests: no id zero or negative" "$(grep -cE '^(0|-)' <<<"$txids")" 0

# --- request start puts back what the request turned off ---------------------------------------
# The first request writes fields directly, as the shared block's override and the ignore lists
# do, and changes the configured switch with ini_set; the second shows what request start made of it.
cat >"$work/restore.php" <<'PHP'
<?php
$s = noctil_probe_settings();
$r = noctil_probe_request();
printf("trace=%d profile=%d flush_end=%d index=%d parent=%d\n", $s['noctil.ext.trace_enabled'],
       $s['noctil.ext.profile_enabled'], $s['noctil.net_udp_flush_end'], $r['index'], $r['parent']);
noctil_probe_set('noctil.ext.trace_enabled', 1 - $s['noctil.ext.trace_enabled']);
noctil_probe_set('noctil.ext.profile_enabled', 0);
noctil_probe_set('noctil.net_udp_flush_end', 0);
ini_set('noctil.ext.profile_enabled', '0');
PHP
check "switches restored, defaults" "$(cgi_run 2 "$work/restore.php" | tr '\n' '|')" \
  "trace=1 profile=1 flush_end=1 index=10 parent=-1|trace=1 profile=1 flush_end=0 index=10 parent=-1|"
check "switches restored, configured off" \
  "$(cgi_run 2 "$work/restore.php" -d noctil.ext.trace_enabled=0 -d noctil.ext.profile_enabled=0 |
    tr '\n' '|')" \
  "trace=0 profile=0 flush_end=1 index=10 parent=-1|trace=0 profile=0 flush_end=0 index=10 parent=-1|"

# Without ini_set the interpreter's own restore of changed settings has nothing to undo: only
# request start can put the profile switch back after a request turned it off (or on) directly.
cat >"$work/restore_field.php" <<'PHP'
<?php
$profile = noctil_probe_settings()['noctil.ext.profile_enabled'];
printf("profile=%d\n", $profile);
noctil_probe_set('noctil.ext.profile_enabled', $profile ? 0 : 1);
PHP
check "profile switch restored after a direct change, default" \
  "$(cgi_run 2 "$work/restore_field.php" | tr '\n' '|')" "profile=1|profile=1|"
check "profile switch restored after a direct change, configured off" \
  "$(cgi_run 2 "$work/restore_field.php" -d noctil.ext.profile_enabled=0 | tr '\n' '|')" \
  "profile=0|profile=0|"

# --- disabled extension -----------------------------------------------------------------------
cat >"$work/disabled.php" <<'PHP'
<?php
$r = noctil_probe_request();
echo $r['txid'], ' ', $r['pid'], ' ', $r['index'], "\n";
PHP
check "disabled: no transaction, numbering still reset" \
  "$(cgi_run 2 "$work/disabled.php" -d noctil.enabled=0 | tr '\n' '|')" "0 0 10|0 0 10|"
check "enabled: pid is the process" "$(cgi_run 1 "$work/disabled.php" | awk '{print ($2 > 0)}')" 1

# --- a request that dies in a fatal error leaves the next ones working ------------------------
cat >"$work/fatal.php" <<'PHP'
<?php
echo "start\n";
undefined_function_call();
PHP
out=$(cgi_run 3 "$work/fatal.php")
status=$?
# A fatal error ends php with 255; a signal would give 128 + its number.
if [ $status -le 128 ] || [ $status -eq 255 ]; then pass "fatal errors: no crash"; else fail "fatal errors: status $status"; fi
check "fatal errors: every request ran" "$(grep -c '^start$' <<<"$out")" 3

[ $failures -eq 0 ] && echo "all process checks passed"
exit $((failures > 0))
