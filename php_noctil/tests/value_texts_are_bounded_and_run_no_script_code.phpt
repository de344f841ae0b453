--TEST--
Value texts: every kind, strings unescaped, integer keys omitted, the limited and range forms, the byte bound, the nesting cut, secret keys masked, and no script code run for objects
--FILE--
<?php
class Loud {
  function __toString(): string { echo "__toString ran\n"; return "loud"; }
  function __get($name) { echo "__get ran\n"; return 1; }
}
$self = [1];
$self[] = &$self;
$f = fopen('php://memory', 'r');
$rows = [
  'true' => [true],
  'false' => [false],
  'null' => [null],
  'integer' => [-42],
  'float' => [1.5],
  'float rounds' => [2.00005],
  'float wide' => [1e120],
  'empty array' => [[]],
  'keys' => [['k' => 1, 0 => 2]],
  'quote inside' => ['a"b'],
  'zero byte ends' => ["ab\0cd"],
  'object' => [new Loud],
  'resource' => [$f],
  'nested' => [[1, [2, ['x' => 'y']]]],
  'self' => [$self],
  'limited string' => [str_repeat('s', 300), 'limited', 256],
  'limited array' => [[1, 2], 'limited'],
  'range of 25' => [range(1, 25), 'range'],
  'range cuts strings' => [['k' => str_repeat('q', 300), [1]], 'range', 4],
  'array, no brackets' => [['a', 'b' => 2], 'array'],
  'room cuts' => [['abc', 'defgh'], 'full', 256, 9],
  'room cuts self' => [$self, 'full', 256, 30],
  'masked' => [['user' => 'u', 'Password' => 'p', 'x' => ['api_token' => 't']], 'full', 256, 65535, 20, true],
];
foreach ($rows as $name => $row) {
  echo str_pad($name, 20), '|', noctil_probe_value_text(...$row), "|\n";
}
// The resource's own handle.
echo (int)$f === (int)noctil_probe_value_text($f) ? "resource handle ok\n" : "resource handle wrong\n";
?>
--EXPECTF--
true                |true|
false               |false|
null                |NULL|
integer             |-42|
float               |1.5000|
float rounds        |2.0000|
float wide          |999999999999999980003468347394201181668805192897008518188648311830772414627428725464789434929992439|
empty array         |[  ]|
keys                |[ k => 1,2 ]|
quote inside        |"a"b"|
zero byte ends      |"ab"|
object              |Object|
resource            |%d|
nested              |[ 1,[ 2,[ x => "y" ] ] ]|
self                |[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ ... ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ]|
limited string      |"ssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss"|
limited array       |ARRAY|
range of 25         |1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20|
range cuts strings  |k => "qqqq",ARRAY|
array, no brackets  |"a",b => 2|
room cuts           |[ "abc","|
room cuts self      |[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ 1,[ |
masked              |[ user => "u",Password => ********,x => [ api_token => ******** ] ]|
resource handle ok
