--TEST--
The information page shows the version twice and masks the access key and license; ini_get keeps them
--INI--
noctil.accesskey=x800060sg0000-secretkeybytes
noctil.license=lic-secret-value
--FILE--
<?php
ob_start();
phpinfo(INFO_MODULES);
$page = ob_get_clean();
$start = strpos($page, "\nnoctil\n");
$block = substr($page, $start, strpos($page, "\n\n", strpos($page, 'noctil.trace_user_using_ip')) - $start);
echo "version rows: ", substr_count($block, '2.13.1.20260107'), "\n";
echo "support: ", (int)str_contains($block, 'Noctil support => enabled'), "\n";
echo "settings: ", preg_match_all('/^noctil\./m', $block), "\n";
echo "secret shown: ", (int)(str_contains($page, 'secretkeybytes') || str_contains($page, 'lic-secret')), "\n";
preg_match('/^noctil\.accesskey => (.*)$/m', $block, $m);
echo $m[1], "\n";
preg_match('/^noctil\.okind => (.*)$/m', $block, $m);
echo $m[1], "\n";
echo ini_get('noctil.accesskey'), "\n";
?>
--EXPECT--
version rows: 2
support: 1
settings: 122
secret shown: 0
******** => ********
no value => no value
x800060sg0000-secretkeybytes
