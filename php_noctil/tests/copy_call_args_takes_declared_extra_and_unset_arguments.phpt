--TEST--
The argument copy of a call holds the declared arguments, the extra arguments of a user function beyond its declared ones, arguments passed by reference still linked to the script's variable, and null for an unset one
--FILE--
<?php
function two($a, $b = 'default') { return noctil_probe_call_args(); }
function none() { return noctil_probe_call_args(); }
function by_ref(&$x) { $x .= '!'; return noctil_probe_call_args(); }
function by_ref_changed_later(&$x) { $copy = noctil_probe_call_args(); $x = 'later'; return $copy; }
function unset_one($a, $b) { unset($a); return noctil_probe_call_args(); }
function changed($a) { $a = 'changed'; $local = 1; return noctil_probe_call_args(); }
function variadic(...$rest) { return noctil_probe_call_args(); }
class K { function m($a) { $t = [1, 2]; return noctil_probe_call_args(); } }
function show($label, $r) { echo str_pad($label, 16), json_encode($r), "\n"; }
show('declared', two(1, 2));
show('default unsent', two(1));
show('extra', two(1, 2, 3, 4));
show('none', none());
show('none with extra', none('x', 'y'));
$v = 'ref';
show('by reference', by_ref($v));
show('still linked', by_ref_changed_later($v));
show('unset', unset_one('a', 'b'));
show('changed', changed('orig', 'extra'));
show('variadic', variadic(1, 2, 3));
show('method extra', (new K)->m('a', 'b', 'c'));
// Called back from an internal function: that function's own arguments.
show('internal', array_map('noctil_probe_call_args', [7]));
$big = str_repeat('z', 100000);
$before = memory_get_usage();
$copy = two($big, $big, $big);
echo memory_get_usage() - $before < 50000 ? "values shared\n" : "values copied\n";
?>
--EXPECT--
declared        [1,2]
default unsent  [1]
extra           [1,2,3,4]
none            []
none with extra ["x","y"]
by reference    ["ref!"]
still linked    ["later"]
unset           [null,"b"]
changed         ["changed","extra"]
variadic        [1,2,3]
method extra    ["a","b","c"]
internal        [["noctil_probe_call_args",[7]]]
values shared
