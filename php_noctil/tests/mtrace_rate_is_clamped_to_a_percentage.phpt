--TEST--
noctil.mtrace_rate is taken as 0 below 0 and as 100 above 100, from php.ini and from a script
--INI--
noctil.mtrace_rate=250
--FILE--
<?php
echo "configured: ", noctil_probe_settings()['noctil.mtrace_rate'], "\n";
foreach (['-5', '0', '1', '55', '100', '101', '250'] as $text) {
  ini_set('noctil.mtrace_rate', $text);
  echo "$text -> ", noctil_probe_settings()['noctil.mtrace_rate'], " (ini_get ", ini_get('noctil.mtrace_rate'), ")\n";
}
?>
--EXPECT--
configured: 100
-5 -> 0 (ini_get -5)
0 -> 0 (ini_get 0)
1 -> 1 (ini_get 1)
55 -> 55 (ini_get 55)
100 -> 100 (ini_get 100)
101 -> 100 (ini_get 101)
250 -> 100 (ini_get 250)
