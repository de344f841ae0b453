--TEST--
The call stack text names each callee with its call site, innermost first: methods, static methods, functions, includes, closures, and the fallback name
--FILE--
<?php
class Repo {
  function save() { return noctil_probe_call_stack(); }
  static function find() { return noctil_probe_call_stack("main"); }
}
function outer() { return (new Repo)->save(); }
echo outer(), "--\n";
echo Repo::find(), "--\n";
echo noctil_probe_call_stack(), "--\n";
$inc = tempnam(sys_get_temp_dir(), 'inc');
file_put_contents($inc, '<?php echo noctil_probe_call_stack(), "--\n";');
include $inc;
unlink($inc);
$f = function () { return noctil_probe_call_stack(); };
echo $f(), "--\n";
?>
--EXPECTF--
noctil_probe_call_stack() called at [%s:3]
Repo->save() called at [%s:6]
outer() called at [%s:7]
--
main()noctil_probe_call_stack() called at [%s:4]
Repo::find() called at [%s:8]
--
noctil_probe_call_stack() called at [%s:9]
--
noctil_probe_call_stack() called at [%sinc%s:1]
include() called at [%s:12]
--
noctil_probe_call_stack() called at [%s:14]
{closure}() called at [%s:15]
--
