<?php
// ns of processor time (user and system, the sends included) per call of the test stub's
// mysql_query, a wrapped function whose own work is nothing, beyond the loop's own cost (a call
// that is never wrapped). Argument: the number of calls.
function cpu_ns() {
  $u = getrusage();
  return ($u['ru_utime.tv_sec'] + $u['ru_stime.tv_sec']) * 1e9
      + ($u['ru_utime.tv_usec'] + $u['ru_stime.tv_usec']) * 1e3;
}
$link = mysql_connect('127.0.0.1:3306');
$n = (int)$argv[1];
$start = cpu_ns();
for ($i = 0; $i < $n; $i++) mysql_query('SELECT 1', $link);
$loop = cpu_ns() - $start;
$start = cpu_ns();
for ($i = 0; $i < $n; $i++) strlen('SELECT 1');
echo ($loop - (cpu_ns() - $start)) / $n, "\n";
