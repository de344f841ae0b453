--TEST--
The arguments the recorders read in place from a call's frame are those of the argument copy: declared, extra beyond a user function's declared ones, by reference, unset, of a method and of an internal function
--FILE--
<?php
function both() { return [noctil_probe_call_args(), noctil_probe_call_args_in_place()]; }
function two($a, $b = 'default') { return [noctil_probe_call_args(), noctil_probe_call_args_in_place()]; }
function none() { return [noctil_probe_call_args(), noctil_probe_call_args_in_place()]; }
function by_ref(&$x) { $r = [noctil_probe_call_args(), noctil_probe_call_args_in_place()]; $x = 'later'; return $r; }
function unset_one($a, $b) { unset($a); return [noctil_probe_call_args(), noctil_probe_call_args_in_place()]; }
function changed($a) { $a = 'changed'; $local = 1; return [noctil_probe_call_args(), noctil_probe_call_args_in_place()]; }
function variadic(...$rest) { $t = 1; return [noctil_probe_call_args(), noctil_probe_call_args_in_place()]; }
class K { function m($a) { $t = [1, 2]; return [noctil_probe_call_args(), noctil_probe_call_args_in_place()]; } }
function show($label, $r) {
  echo str_pad($label, 16), json_encode($r[1]), $r[0] === $r[1] ? '' : ' differs from ' . json_encode($r[0]), "\n";
}
show('declared', two(1, 2));
show('default unsent', two(1));
show('extra', two(1, 2, 3, 4));
show('none', none());
show('none with extra', none('x', 'y'));
$v = 'ref';
show('by reference', by_ref($v));
show('unset', unset_one('a', 'b'));
show('changed', changed('orig', 'extra'));
show('variadic', variadic(1, 2, 3));
show('method extra', (new K)->m('a', 'b', 'c'));
// Called back from an internal function: that function's own arguments, in its frame.
$copy = array_map('noctil_probe_call_args', [7]);
$copy[0][0] = 'noctil_probe_call_args_in_place';  // the callback's own name is the one difference
show('internal', [$copy, array_map('noctil_probe_call_args_in_place', [7])]);
?>
--EXPECT--
declared        [1,2]
default unsent  [1]
extra           [1,2,3,4]
none            []
none with extra ["x","y"]
by reference    ["later"]
unset           [null,"b"]
changed         ["changed","extra"]
variadic        [1,2,3]
method extra    ["a","b","c"]
internal        [["noctil_probe_call_args_in_place",[7]]]
