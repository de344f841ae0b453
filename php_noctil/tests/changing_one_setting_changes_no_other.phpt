--TEST--
Setting one entry from a script changes that entry's field and no other field
--FILE--
<?php
$initial = noctil_probe_settings();
foreach ($initial as $name => $value) {
  // A value unlike the current one, of the setting's kind.
  $new = match (true) {
    is_bool($value) => $value ? '0' : '1',
    is_int($value) => (string)($value === 77 ? 78 : 77),
    default => 'changed-' . $name,
  };
  if (ini_set($name, $new) === false) continue;  // system-only
  $now = noctil_probe_settings();
  foreach ($now as $other => $v) {
    if ($other === $name) {
      if ($v === $initial[$name]) echo "$name: own field unchanged\n";
    } else if ($v !== $initial[$other]) {
      echo "$name changed $other\n";
    }
  }
  ini_restore($name);
  if (noctil_probe_settings()[$name] !== $initial[$name]) echo "$name: not restored\n";
}
echo "done\n";
?>
--EXPECT--
done
