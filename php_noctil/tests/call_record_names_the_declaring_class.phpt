--TEST--
The call record names a method after its declaring class with "::" for static and object calls alike, keeps the object and its id, names plain functions and internal functions alone, and stays empty for the main script
--FILE--
<?php
class Foo {
  function bar() { return noctil_probe_call_record(); }
  static function sbar() { return noctil_probe_call_record(); }
  function closure() { return (function () { return noctil_probe_call_record(); })(); }
}
class Child extends Foo {}
function plain() { return noctil_probe_call_record(); }
function show($label, $r) {
  [$function, $class, $full, $hash, $id, $object, $has_this] = $r;
  printf("%-14s %-26s fn=%s class=%s hash=%s object=%s this=%s id=%s\n", $label, var_export($full, true),
         var_export($function, true), var_export($class, true), $hash, $object ? 'yes' : 'no',
         $has_this ? 'yes' : 'no', $id > 0 ? '>0' : $id);
}
show('static', Foo::sbar());
$foo = new Foo;
show('object', $foo->bar());
show('inherited', (new Child)->bar());
show('closure', $foo->closure());
show('function', plain());
show('internal', noctil_probe_call_record(0));
show('main', noctil_probe_call_record(1));
show('no frame', noctil_probe_call_record(99));
// Two live objects have different ids; one object keeps its id.
$other = new Foo;
echo $foo->bar()[4] === $foo->bar()[4] && $foo->bar()[4] !== $other->bar()[4] ? "ids distinct\n" : "ids clash\n";
?>
--EXPECT--
static         'Foo::sbar'                fn='sbar' class='Foo' hash=03779f5c28d49545 object=no this=no id=0
object         'Foo::bar'                 fn='bar' class='Foo' hash=001ae5cc7d5b7e12 object=yes this=yes id=>0
inherited      'Foo::bar'                 fn='bar' class='Foo' hash=001ae5cc7d5b7e12 object=yes this=yes id=>0
closure        'Foo::{closure}'           fn='{closure}' class='Foo' hash=810ce15fdf374472 object=yes this=yes id=>0
function       'plain'                    fn='plain' class=NULL hash=0000003110269c19 object=no this=no id=0
internal       'noctil_probe_call_record' fn='noctil_probe_call_record' class=NULL hash=8985a4c00967ac5e object=no this=no id=0
main           NULL                       fn=NULL class=NULL hash=0000000000000000 object=no this=no id=0
no frame       NULL                       fn=NULL class=NULL hash=0000000000000000 object=no this=no id=0
ids distinct
