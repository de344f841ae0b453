--TEST--
Argument copies into parameter arrays keep their keys and share the values; the numeric key sort orders integers, numeric strings and other strings
--FILE--
<?php
function show($label, $a) { echo str_pad($label, 28), json_encode($a), "\n"; }
// copy_keyed_arg: key from one position, value from another.
show('keyed string key', noctil_probe_copy([], [':id', 7], 'keyed', 0, 1));
show('keyed 2^32+5', noctil_probe_copy([], [(1 << 32) + 5, 'v'], 'keyed', 0, 1));
show('keyed -1 low bits', noctil_probe_copy([], [0xFFFFFFFF, 'v'], 'keyed', 0, 1));
show('keyed other kind -> 0', noctil_probe_copy([], [1.5, 'v'], 'keyed', 0, 1));
show('keyed key after value', noctil_probe_copy([], ['v', ':id'], 'keyed', 1, 0));
show('keyed no value', noctil_probe_copy(['old' => 1], [':id'], 'keyed', 0, 1));
show('keyed replaces', noctil_probe_copy([':id' => 'old'], [':id', 'new'], 'keyed', 0, 1));
// copy_array_range: a run of positions under their own keys.
$source = ['a' => 1, 5 => 2, 'b' => 3, 4];
show('range all', noctil_probe_copy([], $source, 'range', 0, -1));
show('range from 1, two', noctil_probe_copy([], $source, 'range', 1, 2));
show('range past the end', noctil_probe_copy([], $source, 'range', 9, 0));
show('range replaces same key', noctil_probe_copy(['a' => 'old', 'z' => 0], $source, 'range', 0, 1));
// The copies share their values: the source's arrays are not copied.
$big = [str_repeat('x', 100000)];
$before = memory_get_usage();
$copy = noctil_probe_copy([], $big, 'range', 0, -1);
echo memory_get_usage() - $before < 50000 ? "values shared\n" : "values copied\n";
// sort_array_numeric.
show('sort ints and numeric', noctil_probe_sort([10 => 'a', 3 => 'b', '2x' => 'c']));
show('sort non-numeric as 0', noctil_probe_sort([1 => 'one', 'b' => 'bee', -1 => 'minus']));
show('sort strings smart', noctil_probe_sort(['10' => 1, '9' => 2, ':b' => 3, ':a' => 4, '1.5' => 5]));
show('sort float string vs int', noctil_probe_sort([2 => 'two', '1.5e0' => 'x', 1 => 'one']));
show('sort reverse', noctil_probe_sort([10 => 'a', 3 => 'b', '2x' => 'c'], true));
?>
--EXPECT--
keyed string key            {":id":7}
keyed 2^32+5                {"5":"v"}
keyed -1 low bits           {"-1":"v"}
keyed other kind -> 0       ["v"]
keyed key after value       ["v"]
keyed no value              {"old":1}
keyed replaces              {":id":"new"}
range all                   {"a":1,"5":2,"b":3,"6":4}
range from 1, two           {"5":2,"b":3}
range past the end          []
range replaces same key     {"a":1,"z":0}
values shared
sort ints and numeric       {"2x":"c","3":"b","10":"a"}
sort non-numeric as 0       {"-1":"minus","b":"bee","1":"one"}
sort strings smart          {"1.5":5,":a":4,":b":3,"9":2,"10":1}
sort float string vs int    {"1":"one","1.5e0":"x","2":"two"}
sort reverse                {"10":"a","3":"b","2x":"c"}
