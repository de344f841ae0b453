--TEST--
Seven flags can be set only by the system configuration; a script can change every other setting
--FILE--
<?php
$system_only = ['noctil.enabled', 'noctil.ext.error_enabled', 'noctil.ext.exception_enabled',
  'noctil.profile_method_enabled', 'noctil.profile_method_stack_enabled',
  'noctil.profile_internal_method_enabled', 'noctil.profile_internal_method_param_enabled'];
foreach (ini_get_all('noctil', true) as $name => $entry) {
  $want_system = in_array($name, $system_only, true);
  $access = $entry['access'];
  if ($access !== ($want_system ? INI_SYSTEM : INI_ALL)) echo "$name: access $access\n";
  $before = noctil_probe_settings()[$name];
  $result = ini_set($name, '0');
  if ($want_system) {
    if ($result !== false) echo "$name: ini_set accepted\n";
    if (noctil_probe_settings()[$name] !== $before) echo "$name: field changed\n";
  } else if ($result === false) {
    echo "$name: ini_set refused\n";
  }
}
echo "done\n";
?>
--EXPECT--
done
