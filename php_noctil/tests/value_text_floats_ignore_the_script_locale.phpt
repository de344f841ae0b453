--TEST--
A float's value text keeps the decimal point under a locale with a decimal comma, which the script set process-wide
--SKIPIF--
<?php if (!is_executable('/usr/bin/localedef')) die('skip localedef not installed');
--FILE--
<?php
$dir = sys_get_temp_dir() . '/noctil_locale_' . getmypid();
@mkdir($dir);
exec('localedef -i de_DE -f UTF-8 ' . escapeshellarg("$dir/de_DE.UTF-8") . ' 2>&1', $out, $status);
putenv("LOCPATH=$dir");
var_dump(setlocale(LC_ALL, 'de_DE.UTF-8'));
printf("%.4f printf\n", 1.5);
echo noctil_probe_value_text(1.5), ' ', noctil_probe_value_text([-0.25, 1234.5]), "\n";
setlocale(LC_ALL, 'C');
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
string(11) "de_DE.UTF-8"
1,5000 printf
1.5000 [ -0.2500,1234.5000 ]
