--TEST--
A library function called by the extension leaves no trace in the script: a missing function or method gives no detail, a pending exception calls nothing, warnings reach neither the error handler nor the display nor error_get_last(), a thrown exception is cleared, and recorders see profiling off during the call
--INI--
display_errors=1
error_reporting=-1
--FILE--
<?php
@trigger_error('before', E_USER_NOTICE);
set_error_handler(function ($no, $str) { echo "handler saw: $str\n"; return true; });
class Api {
  public function ok($x) { return "ok:$x"; }
  public function inside() { return [noctil_probe_in_own_call(), noctil_probe_settings()['noctil.ext.profile_enabled']]; }
  private function hidden() { return 'hidden'; }
  public function __call($name, $args) { echo "__call ran\n"; return 1; }
}
$api = new Api;
function show($label, $r) { echo str_pad($label, 22), json_encode($r), "\n"; }
show('function', noctil_probe_call('strtoupper', null, ['abc']));
show('case-insensitive', noctil_probe_call('StrToUpper', null, ['abc']));
show('missing function', noctil_probe_call('no_such_function', null, []));
show('method', noctil_probe_call('ok', $api, [5]));
show('missing method', noctil_probe_call('nope', $api, []));
show('private method', noctil_probe_call('hidden', $api, []));
show('warning', noctil_probe_call('hex2bin', null, ['abc']));
show('exception', noctil_probe_call('intdiv', null, [1, 0]));
show('type error', noctil_probe_call('strlen', null, [[]]));
show('during the call', noctil_probe_call('inside', $api, []));
show('after the call', [noctil_probe_in_own_call(), noctil_probe_settings()['noctil.ext.profile_enabled']]);
try {
  noctil_probe_call('strtoupper', null, ['abc'], true);
} catch (Exception $e) {
  echo "pending exception kept: ", $e->getMessage(), "\n";
}
echo 'last error: ', error_get_last()['message'], "\n";
restore_error_handler();
echo "handler still ours: ", set_error_handler(null) === null ? 'no' : 'yes', "\n";
?>
--EXPECT--
function              [1,"ABC"]
case-insensitive      [1,"ABC"]
missing function      [0,null]
method                [1,"ok:5"]
missing method        [0,null]
private method        [0,null]
warning               [1,false]
exception             [0,null]
type error            [0,null]
during the call       [1,[true,false]]
after the call        [false,true]
pending exception kept: pending
last error: before
handler still ours: no
