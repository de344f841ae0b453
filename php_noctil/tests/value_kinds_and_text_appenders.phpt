--TEST--
Value kinds for recorders (false, truth state, resource id, type name with its "UNKNWON" spelling) and the text appenders of error types and header lines
--FILE--
<?php
$f = fopen('php://memory', 'r');
$values = ['false' => false, 'true' => true, 'null' => null, 'zero' => 0, 'float' => 1.0,
           'string' => '', 'array' => [], 'object' => new stdClass, 'resource' => $f];
foreach ($values as $label => $v) {
  [$is_false, $state, $resource, $type] = noctil_probe_kinds($v);
  printf("%-9s is_false=%d state=%2d resource=%s type=%s\n", $label, $is_false, $state,
         $resource === (int)$f ? 'own' : $resource, $type);
}
$target = false;
[$is_false, $state, , $type] = noctil_probe_kinds([&$target], true);
printf("reference is_false=%d state=%2d type=%s\n", $is_false, $state, $type);
echo 'no value: ', implode(' ', noctil_probe_kinds([], true)), "\n";
$rows = [
  ['text_number', 0, null, 'HttpConnectionReturnFalse'],
  ['text_number', 28, null, 'HttpConnectionReturnFalse'],
  ['text_number', -3, null, 'X'],
  ['text_number', 5, null, null],
  ['text_paren', 0, 'HY000', 'PDOException'],
  ['text_paren', 0, '', 'PDOException'],
  ['text_paren', 0, null, 'PDOException'],
  ['text_paren', 0, 'HY000', null],
  ['number_colon', 1045, null, 'Access denied'],
  ['number_colon', -1, null, null],
  ['number_colon', 7, null, ''],
  ['text_colon', 0, 'ORA-01', 'detail'],
  ['text_colon', 0, 'ORA-01', null],
  ['text_colon', 0, null, 'detail'],
  ['text_colon_space', 0, 'x-nctl-po', 'xc1p,0,0'],
  ['text_colon_space', 0, 'traceparent', null],
];
foreach ($rows as [$which, $n, $inner, $text]) {
  printf("%-16s %5d %-14s %-27s -> [%s]\n", $which, $n, var_export($inner, true),
         var_export($text, true), noctil_probe_append($which, $n, $inner, $text));
}
?>
--EXPECT--
false     is_false=1 state= 0 resource=0 type=FALSE
true      is_false=0 state= 1 resource=0 type=TRUE
null      is_false=0 state=-1 resource=0 type=NULL
zero      is_false=0 state=-1 resource=0 type=LONG
float     is_false=0 state=-1 resource=0 type=DOUBLE
string    is_false=0 state=-1 resource=0 type=STRING
array     is_false=0 state=-1 resource=0 type=ARRAY
object    is_false=0 state=-1 resource=0 type=OBJECT
resource  is_false=0 state=-1 resource=own type=RESOURCE
reference is_false=1 state= 0 type=REFERENCE
no value: 0 -1 0 UNKNWON
text_number          0 NULL           'HttpConnectionReturnFalse' -> [HttpConnectionReturnFalse]
text_number         28 NULL           'HttpConnectionReturnFalse' -> [HttpConnectionReturnFalse(28)]
text_number         -3 NULL           'X'                         -> [X(-3)]
text_number          5 NULL           NULL                        -> []
text_paren           0 'HY000'        'PDOException'              -> [PDOException(HY000)]
text_paren           0 ''             'PDOException'              -> [PDOException()]
text_paren           0 NULL           'PDOException'              -> [PDOException]
text_paren           0 'HY000'        NULL                        -> []
number_colon      1045 NULL           'Access denied'             -> [1045:Access denied]
number_colon        -1 NULL           NULL                        -> [-1]
number_colon         7 NULL           ''                          -> [7:]
text_colon           0 'ORA-01'       'detail'                    -> [ORA-01:detail]
text_colon           0 'ORA-01'       NULL                        -> [ORA-01]
text_colon           0 NULL           'detail'                    -> []
text_colon_space     0 'x-nctl-po'    'xc1p,0,0'                  -> [x-nctl-po: xc1p,0,0]
text_colon_space     0 'traceparent'  NULL                        -> [traceparent]
