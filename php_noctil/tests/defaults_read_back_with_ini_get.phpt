--TEST--
Every setting is registered with its default; an entry without a value reads as "" and holds no text
--FILE--
<?php
// key => [ini_get text, field value]; a field of null is a text setting without any value.
$expected = [
  'license' => ['', null],
  'accesskey' => ['', null],
  'enabled' => ['1', true],
  'ext.error_enabled' => ['1', true],
  'ext.exception_enabled' => ['1', true],
  '_trace_user_using_type' => ['1', 1],
  'trace_user_enabled' => ['1', true],
  'trace_user_using_ip' => ['1', true],
  'trace_user_cookie_keys' => ['PHPSESSID,ci_session,laravel_session', 'PHPSESSID,ci_session,laravel_session'],
  'trace_user_set_cookie' => ['0', false],
  'trace_user_header_ticket' => ['', ''],
  'trace_http_client_ip_header_key_enabled' => ['1', true],
  'trace_http_client_ip_header_key' => ['X_FORWARDED_FOR', 'X_FORWARDED_FOR'],
  'trace_useragent_enabled' => ['0', false],
  'trace_referer_enabled' => ['0', false],
  'net_udp_host' => ['127.0.0.1', '127.0.0.1'],
  'net_udp_port' => ['6600', 6600],
  'net_udp_send_time_limit' => ['5000', 5000],
  'net_udp_send_count_limit' => ['0', 0],
  'net_udp_flush_start' => ['1', true],
  'net_udp_flush_end' => ['1', true],
  'net_udp_flush_error' => ['0', false],
  'net_udp_profile_basetime_enabled' => ['0', false],
  'net_udp_profile_basetime' => ['200', 200],
  'net_udp_trace_ignoretime_enabled' => ['0', false],
  'net_udp_trace_ignoretime' => ['30', 30],
  'profile_method_enabled' => ['1', true],
  'profile_method_time' => ['1000', 1000],
  'profile_method_stack_enabled' => ['0', false],
  'profile_internal_method_enabled' => ['0', false],
  'profile_internal_method_param_enabled' => ['0', false],
  'profile_internal_method_time' => ['1000', 1000],
  'profile_http_parameter_enabled' => ['0', false],
  'profile_http_parameter_url_prefix' => ['/', '/'],
  'profile_http_header_enabled' => ['0', false],
  'profile_compile_file_enabled' => ['0', false],
  'profile_compile_file_basetime' => ['200', 200],
  'profile_db_connection_map_size' => ['20', 20],
  'profile_session_enabled' => ['1', true],
];
foreach (['curl', 'mysql', 'mysqli', 'pdo', 'pgsql', 'oci8', 'mssql', 'sqlsrv', 'redis', 'cubrid', 'odbc'] as $lib) {
  $expected["profile_{$lib}_return_enabled"] = ['1', true];
  $expected["profile_{$lib}_error_info_enabled"] = ['1', true];
  $expected["profile_{$lib}_error_ignore_empty"] = $lib === 'redis' ? ['0', false] : ['1', true];
}
$expected += [
  'mtrace_enabled' => ['0', false],
  'mtrace_auto_inject_enabled' => ['1', true],
  'stat_mtrace_enabled' => ['1', true],
  'mtrace_caller_key' => ['x-nctl-mst', 'x-nctl-mst'],
  'mtrace_callee_key' => ['x-nctl-tx', 'x-nctl-tx'],
  'mtrace_info_key' => ['x-nctl-inf', 'x-nctl-inf'],
  'mtrace_spec_key' => ['x-nctl-sp', 'x-nctl-sp'],
  'mtrace_spec_key1' => ['x-nctl-sp1', 'x-nctl-sp1'],
  'mtrace_poid_key' => ['x-nctl-po', 'x-nctl-po'],
  'mtrace_traceparent_key' => ['traceparent', 'traceparent'],
  'mtrace_send_url_length' => ['80', 80],
  'mtrace_spec' => ['ver1.0', 'ver1.0'],
  'mtrace_rate' => ['10', 10],
  'okind' => ['', null],
  'onode' => ['', null],
  'profile_file_enabled' => ['1', true],
  'profile_file_return_enabled' => ['1', true],
  'profile_file_write_enabled' => ['0', false],
  'profile_file_write_return_enabled' => ['0', false],
  'profile_file_write_repeat_check_enabled' => ['0', false],
  'profile_file_read_enabled' => ['0', false],
  'profile_file_read_return_enabled' => ['0', false],
  'profile_file_read_repeat_check_enabled' => ['0', false],
  'ext.ignore_uris' => ['', null],
  'ext.ignore_profile_uris' => ['', null],
  'profile_sql_param_enabled' => ['0', false],
  'ext.trace_enabled' => ['1', true],
  'ext.profile_enabled' => ['1', true],
  'ext.hook_zend_execute_internal_enabled' => ['0', false],
  'ext.hook_overwrite_internal_function_enabled' => ['1', true],
  'ext.hook_zend_execute_ex_enabled' => ['1', true],
  'ext.profile_sql_enabled' => ['1', true],
  'ext.profile_httpc_enabled' => ['1', true],
  'ext.profile_socket_enabled' => ['1', true],
  'ext.profile_sql_resource_enabled' => ['0', false],
  'ext.profile_method_resource_enabled' => ['0', false],
  'ext.profile_httpc_resource_enabled' => ['0', false],
  'ext.silence_handler_enabled' => ['0', false],
  'active_stat_enabled' => ['1', true],
  'shm_enabled' => ['1', true],
  'shm_key' => ['6600', 6600],
  'apdex_time' => ['1200', 1200],
  'active_stack_enabled' => ['0', false],
  'trace_active_callstack_depth' => ['50', 50],
  'ext.active_stack_resp_time_enabled' => ['1', true],
  'ext.active_stack_clock_enabled' => ['0', false],
  'ext.active_stack_shm_time_enabled' => ['1', true],
  'ext.active_stack_start_resp_time' => ['5000', 5000],
  'ext.active_stack_interval' => ['1000', 1000],
  'ext.active_stack_max_count' => ['20', 20],
];

$fields = noctil_probe_settings();
$registered = ini_get_all('noctil', false);
echo "expected ", count($expected), ", registered ", count($registered), ", fields ", count($fields), "\n";
// Registration order is the table order.
var_dump(array_keys($fields) === array_map(fn($k) => "noctil.$k", array_keys($expected)));
foreach ($expected as $key => [$text, $field]) {
  $name = "noctil.$key";
  if (ini_get($name) !== $text) echo "$name: ini_get ", var_export(ini_get($name), true), "\n";
  if (!array_key_exists($name, $fields) || $fields[$name] !== $field) {
    echo "$name: field ", var_export($fields[$name] ?? 'missing', true), "\n";
  }
}
echo "done\n";
?>
--EXPECT--
expected 122, registered 122, fields 122
bool(true)
done
