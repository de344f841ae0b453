// The one table of the agent's configuration keys: every key of noctil.conf with its record,
// type, default, field, the switch it needs, how it is read and the rule that runs right after
// the read. The record's fields, its defaults, the reads of one pass of apply and the key registry
// (registry.h) are all expanded from here; nothing else lists keys.
//
// Row: X(Record, "key", Type, Default, Field, "needs", Read, Rule)
// - Record: Main (the Config record itself) or the sub-record the field belongs to. Within a
//   record, rows are read in the order they stand here; the sub-records are read after the main
//   record in the order of config.h.
// - Type: how the value text is parsed and what the field holds:
//     Bool, Int (32-bit), Long (64-bit), Float (32-bit), Text,
//     List (split at ","), HostList (split at every "/", ":" and ","),
//     TextSet, HashSet (text hashes), HashCodeSet (h*31+b hash codes), IntSet (split at ","),
//     LongU16 (read as a long, kept in 16 bits), IntU8 (read as an int, kept in 8 bits),
//     IntLong (read as an int, kept in a 64-bit field), Seconds / Millis (an int of that unit,
//     kept as a duration).
// - Default: a C++ expression, evaluated in the pass (`p`) when neither the file nor the
//   environment gives a value that parses (for texts also when the value is empty).
// - needs: the key of a switch; while that switch is off the field is off without a read.
// - Read: Std (read as its type, then Rule), Hook (Rule reads it; None: a later row's rule
//   does), Alias (the field belongs to another row; a rule reads this key).
// - Rule: a function of rules.h run right after the read, or None.
#pragma once

// clang-format off

#define NOCTIL_CONFIG_KEYS_Main(X) \
  X(Main, "use_env_first", Bool, false, UseEnvFirst, "", Hook, ReadUseEnvFirst) \
  X(Main, "license", Text, "", License, "", Std, None) \
  X(Main, "accesskey", Text, "", AccessKey, "", Std, AccessKeyFromLicense) \
  X(Main, "noctil.name", Text, "", ObjectName, "", Alias, None) \
  X(Main, "object_name", Text, DefaultObjectName(p), ObjectName, "", Std, ObjectNameFromName) \
  X(Main, "noctil.oname", Text, p.Env("NOCTIL_ONAME"), Oname, "", Std, None) \
  X(Main, "auto_oname_enabled", Bool, false, AutoOnameEnabled, "", Std, None) \
  X(Main, "auto_oname_prefix", Text, "agent", AutoOnamePrefix, "", Std, None) \
  X(Main, "auto_oname_reset", Int, 0, AutoOnameReset, "", Std, None) \
  X(Main, "noctil_name_reset", Int, 0, NoctilNameReset, "", Std, None) \
  X(Main, "app_name", Text, DefaultAppName(p), AppName, "", Std, CutAppName) \
  X(Main, "app_process_name", Text, "", AppProcessName, "", Std, None) \
  X(Main, "shutdown", Bool, false, Shutdown, "", Std, None) \
  X(Main, "exit_with_parent_process_enabled", Bool, false, ExitWithParentProcessEnabled, "", Hook, ReadExitWithParent) \
  X(Main, "enabled", Bool, true, Enabled, "", Std, None) \
  X(Main, "transaction_enabled", Bool, true, TransactionEnabled, "enabled", Std, None) \
  X(Main, "noctil.okind", Text, "", OKIND_NAME, "", Hook, None) \
  X(Main, "noctil.onode", Text, "", ONODE_NAME, "", Hook, None) \
  X(Main, "vantrelux.server.host", HostList, "", NoctilHost, "", Alias, None) \
  X(Main, "vantrelux.server.port", Int, 6600, NoctilPort, "", Alias, None) \
  X(Main, "noctil.server.host", HostList, "", NoctilHost, "", Hook, ReadServerHost) \
  X(Main, "noctil.server.port", Int, 6600, NoctilPort, "", Hook, ReadServerPort) \
  X(Main, "cypher_level", Int, 128, CypherLevel, "", Std, None) \
  X(Main, "encrypt_level", Int, 2, EncryptLevel, "", Std, NodeIdentity) \
  X(Main, "tcp_so_timeout", Int, 120000, TcpSoTimeout, "", Std, None) \
  X(Main, "tcp_so_send_timeout", Int, 20000, TcpSoSendTimeout, "", Std, None) \
  X(Main, "tcp_connection_timeout", Int, 5000, TcpConnectionTimeout, "", Std, None) \
  X(Main, "auto_oname_so_timeout", Int, 8000, AutoOnameSoTimeout, "", Std, None) \
  X(Main, "net_send_max_bytes", Int, 5242880, NetSendMaxBytes, "", Std, None) \
  X(Main, "net_send_buffer_size", Int, 1024, NetSendBufferSize, "", Std, None) \
  X(Main, "net_write_buffer_size", Int, 8388608, NetWriteBufferSize, "", Std, None) \
  X(Main, "net_send_queue1_size", Int, 512, NetSendQueue1Size, "", Std, None) \
  X(Main, "net_send_queue2_size", Int, 1024, NetSendQueue2Size, "", Std, None) \
  X(Main, "net_write_lock_enabled", Bool, true, NetWriteLockEnabled, "", Std, None) \
  X(Main, "time_sync_interval_ms", Long, 30000, TimeSyncIntervalMs, "", Std, None) \
  X(Main, "debug_tcpsend_enabled", Bool, false, DebugTcpSendEnabled, "", Std, None) \
  X(Main, "debug_tcpsend_timesync_enabled", Bool, false, DebugTcpSendTimeSyncEnabled, "", Std, None) \
  X(Main, "debug_tcpsend_packs", TextSet, "CounterPack1", DebugTcpSendPacks, "", Std, None) \
  X(Main, "debug_tcpread_enabled", Bool, false, DebugTcpReadEnabled, "", Std, None) \
  X(Main, "net_udp_host", Text, "127.0.0.1", NetUdpHost, "", Std, None) \
  X(Main, "net_udp_port", Int, 6600, NetUdpPort, "", Std, None) \
  X(Main, "net_udp_read_bytes", Int, 2097152, NetUdpReadBytes, "", Std, None) \
  X(Main, "net_udp_flush_start", Bool, true, UdpFlushStart, "", Std, None) \
  X(Main, "net_udp_flush_end", Bool, true, UdpFlushEnd, "", Std, None) \
  X(Main, "net_udp_flush_error", Bool, false, UdpFlushError, "", Std, None) \
  X(Main, "net_udp_profile_basetime_enabled", Bool, false, UdpProfileBaseTimeEnabled, "", Std, None) \
  X(Main, "net_udp_profile_basetime", Int, 200, UdpProfileBaseTime, "", Std, None) \
  X(Main, "net_udp_trace_ignoretime_enabled", Bool, false, UdpTraceIgnoreTimeEnabled, "", Std, None) \
  X(Main, "net_udp_trace_ignoretime", Int, 50, UdpTraceIgnoreTime, "", Std, None) \
  X(Main, "unix_socket_enabled", Bool, false, UnixSocketEnabled, "", Std, None) \
  X(Main, "unix_socket", Text, "noctil.sock", UnixSocket, "", Std, None) \
  X(Main, "debug_udp_enabled", Bool, false, DebugUdpEnabled, "", Std, None) \
  X(Main, "queue_log_enabled", Bool, false, QueueLogEnabled, "", Std, None) \
  X(Main, "queue_yield_enabled", Bool, false, QueueYieldEnabled, "", Std, None) \
  X(Main, "queue_tcp_enabled", Bool, true, QueueTcpEnabled, "", Std, None) \
  X(Main, "queue_tcp_sender_thread_count", Int, 2, QueueTcpSenderThreadCount, "", Std, None) \
  X(Main, "queue_udp_enabled", Bool, false, QueueUdpEnabled, "", Std, None) \
  X(Main, "queue_udp_size", Int, 2048, QueueUdpSize, "", Std, None) \
  X(Main, "queue_udp_overflowed_size", Int, 4096, QueueUdpOverflowedSize, "", Std, None) \
  X(Main, "queue_udp_read_thread_count", Int, 3, QueueUdpReadThreadCount, "", Std, None) \
  X(Main, "queue_udp_process_thread_count", Int, 1, QueueUdpProcessThreadCount, "", Std, None) \
  X(Main, "queue_profile_enabled", Bool, false, QueueProfileEnabled, "", Std, None) \
  X(Main, "queue_profile_size", Int, 512, QueueProfileSize, "", Std, None) \
  X(Main, "queue_profile_process_thread_count", Int, 1, QueueProfileProcessThreadCount, "", Std, None) \
  X(Main, "queue_text_enabled", Bool, false, QueueTextEnabled, "", Std, None) \
  X(Main, "queue_text_size", Int, 512, QueueTextSize, "", Std, None) \
  X(Main, "queue_text_process_thread_count", Int, 1, QueueTextProcessThreadCount, "", Std, None) \
  X(Main, "queue_control_enabled", Bool, false, QueueControlEnabled, "", Std, None) \
  X(Main, "queue_control_size", Int, 100, QueueControlSize, "", Std, None) \
  X(Main, "queue_control_process_thread_count", Int, 1, QueueControlProcessThreadCount, "", Std, None) \
  X(Main, "tx_max_count", Int, 5000, TxMaxCount, "", Std, None) \
  X(Main, "tx_default_capacity", Int, 101, TxDefaultCapacity, "", Std, None) \
  X(Main, "tx_load_factor", Float, 0.75f, TxDefaultLoadFactor, "", Hook, ReadTxLoadFactor) \
  X(Main, "log_rotation_enabled", Bool, true, LogRotationEnabled, "", Std, PushLogRotation) \
  X(Main, "log_keep_days", Int, 7, LogKeepDays, "", Std, PushLogKeepDays) \
  X(Main, "_log_interval", Int, 10, LogInterval, "", Std, PushLogInterval) \
  X(Main, "log_stdout_enabled", Bool, false, LogStdoutEnabled, "", Std, PushLogStdout) \
  X(Main, "log.cooltime", Seconds, 180, LogCoolTime, "", Std, None) \
  X(Main, "hook_signature", Int, 1, HookSignature, "", Std, None) \
  X(Main, "detect_deadlock_enabled", Bool, false, DetectDeadlockEnabled, "", Std, None) \
  X(Main, "pprof_enabled", Bool, false, PProfEnabled, "", Std, None) \
  X(Main, "pprof_cpu_enabled", Bool, false, PProfCpuEnabled, "", Std, None) \
  X(Main, "pprof_http_enabled", Bool, false, PProfHttpEnabled, "", Std, None) \
  X(Main, "pprof_http_address", Text, "localhost:6600", PProfHttpAddress, "", Std, None) \
  X(Main, "pprof_interval", Int, 30000, PProfInterval, "", Std, None) \
  X(Main, "wmi.enabled", Bool, true, WmiEnabled, "", Std, None) \
  X(Main, "native_api.enabled", Bool, false, NativeAPIEnabled, "", Std, None) \
  X(Main, "processfallback", Bool, false, ProcessFallback, "", Std, None) \
  X(Main, "master_agent_host", Text, "noctil-master-agent", MasterAgentHost, "", Std, None) \
  X(Main, "master_agent_port", LongU16, 6600, MasterAgentPort, "", Std, None) \
  X(Main, "correction_factor_cpu", Float, 1.0, CorrectionFactorCpu, "", Std, None) \
  X(Main, "correction_factor_pcpu", Float, 1.0, CorrectionFactorPCpu, "", Std, None) \
  X(Main, "perfcounter.enabled", Bool, false, PerfCounterEnabled, "", Std, None) \
  X(Main, "perfcounter.interval", Int, 10, PerformanceCounterInterval, "", Std, None) \
  X(Main, "perfcounter_jason_path", Text, p.HomeFile("perfcounter.json"), PerfCounterJsonPath, "", Std, None) \
  X(Main, "process.fdcheck", Bool, false, ServerProcessFDCheck, "", Std, None) \
  X(Main, "debug_control_enabled", Bool, false, DebugControlEnabled, "", Std, None) \
  X(Main, "debug_gc_percent", Int, 200, DebugGCPercent, "", Std, ApplyGcPercent) \
  X(Main, "nvidiasmi_enabled", Bool, false, NvidiasmiEnabled, "", Std, None) \
  X(Main, "pidlock_enabled", Bool, false, PidLockEnabled, "", Std, None) \
  X(Main, "metering_use_linux_uuid_enabled", Bool, false, MeteringUseLinuxUUIDEnabled, "", Std, None) \
  X(Main, "profile_http_header_enabled", Bool, false, ProfileHttpHeaderEnabled, "", Std, None) \
  X(Main, "profile_http_header_url_prefix", Text, "/", ProfileHttpHeaderUrlPrefix, "", Std, None) \
  X(Main, "profile_http_header_ignore_keys", TextSet, "host,accept,user_agent,referer, accept_language, connection", ProfileHttpHeaderIgnoreKeys, "", Std, None) \
  X(Main, "profile_http_parameter_enabled", Bool, false, ProfileHttpParameterEnabled, "", Std, None) \
  X(Main, "profile_http_parameter_url_prefix", Text, "/", ProfileHttpParameterUrlPrefix, "", Std, None) \
  X(Main, "profile_connection_open_enabled", Bool, true, ProfileConnectionOpenEnabled, "", Std, None) \
  X(Main, "profile_dbc_close", Bool, false, ProfileDbcClose, "", Std, None) \
  X(Main, "profile_step_normal_count", Int, 800, ProfileStepNormalCount, "", Std, None) \
  X(Main, "profile_step_heavy_count", Int, 1000, ProfileStepHeavyCount, "", Std, None) \
  X(Main, "profile_step_max_count", Int, 1024, ProfileStepMaxCount, "", Std, ClampStepCounts) \
  X(Main, "profile_step_heavy_time", Int, 100, ProfileStepHeavyTime, "", Std, None) \
  X(Main, "profile_basetime", Int, 500, ProfileBasetime, "", Std, None) \
  X(Main, "trace_sql_normalize_enabled", Bool, true, TraceSqlNormalizeEnabled, "", Hook, ReadSqlNormalize) \
  X(Main, "profile_sql_param_enabled", Bool, !p.sql_normalize, ProfileSqlParamEnabled, "", Std, None) \
  X(Main, "profile_sql_resource_enabled", Bool, false, ProfileSqlResourceEnabled, "", Std, None) \
  X(Main, "profile_sql_comment_enabled", Bool, false, ProfileSqlCommentEnabled, "", Std, None) \
  X(Main, "profile_method_resource_enabled", Bool, false, ProfileMethodResourceEnabled, "", Std, None) \
  X(Main, "profile_httpc_resource_enabled", Bool, false, ProfileHttpcResourceEnabled, "", Std, None) \
  X(Main, "_profile_position_sql_hash", Int, 0, ProfilePositionSqlHash, "", Std, None) \
  X(Main, "_profile_position_httpc_hash", Int, 0, ProfilePositionHttpcHash, "", Std, None) \
  X(Main, "_profile_position_method_hash", Int, 0, ProfilePositionMethodHash, "", Std, None) \
  X(Main, "profile_position_sql", Text, "", ProfilePositionSql, "", Std, PositionSqlHash) \
  X(Main, "profile_position_httpc", Text, "", ProfilePositionHttpc, "", Std, PositionHttpcHash) \
  X(Main, "profile_position_method", Text, "", ProfilePositionMethod, "", Std, PositionMethodHash) \
  X(Main, "profile_position_depth", Int, 50, ProfilePositionDepth, "", Std, None) \
  X(Main, "profile_error_sql_fetch_max", Int, 10000, ProfileErrorSqlFetchMax, "", Std, None) \
  X(Main, "profile_error_sql_time_max", Int, 30000, ProfileErrorSqlTimeMax, "", Std, None) \
  X(Main, "profile_http_host_enabled", Bool, false, ProfileHttpHostEnabled, "", Std, None) \
  X(Main, "active_stack_enabled", Bool, !p.AppTypeIn({4, 8, 21, 23}), ActiveStackEnabled, "enabled", Std, None) \
  X(Main, "trace_user_enabled", Bool, true, TraceUserEnabled, "", Std, None) \
  X(Main, "trace_user_using_ip", Bool, false, TraceUserUsingIp, "", Std, TraceUserUsingType) \
  X(Main, "trace_user_header_ticket", Text, "", TraceUserHeaderTicket, "", Std, TraceUserHeaderTicketEnabled) \
  X(Main, "trace_user_set_cookie", Bool, false, TraceUserSetCookie, "", Std, None) \
  X(Main, "trace_user_cookie_limit", Int, 2048, TraceUserCookieLimit, "", Std, None) \
  X(Main, "trace_user_cookie_keys", List, "", TraceUserCookieKeys, "", Std, None) \
  X(Main, "trace_http_client_ip_header_key_enabled", Bool, true, TraceHttpClientIpHeaderKeyEnabled, "", Std, None) \
  X(Main, "trace_http_client_ip_header_key", Text, "", TraceHttpClientIpHeaderKey, "", Std, None) \
  X(Main, "trace_auto_transaction_enabled", Bool, false, TraceAutoTransactionEnabled, "", Std, None) \
  X(Main, "trace_auto_transaction_backstack_enabled", Bool, true, TraceAutoTransactionBackstackEnabled, "", Std, None) \
  X(Main, "trace_background_socket_enabled", Bool, false, TraceBackgroundSocketEnabled, "", Std, None) \
  X(Main, "trace_transaction_name_header_key", Text, "", TraceTransactionNameHeaderKey, "", Std, None) \
  X(Main, "trace_transaction_name_key", Text, "", TraceTransactionNameKey, "", Std, None) \
  X(Main, "trace_error_callstack_depth", Int, 50, TraceErrorCallstackDepth, "", Std, None) \
  X(Main, "trace_active_callstack_depth", Int, 50, TraceActiveCallstackDepth, "", Std, None) \
  X(Main, "trace_active_transaction_slow_time", Long, 3000, TraceActiveTransactionSlowTime, "", Std, None) \
  X(Main, "trace_active_transaction_very_slow_time", Long, 8000, TraceActiveTransactionVerySlowTime, "", Std, None) \
  X(Main, "trace_active_transaction_lost_time", Long, 300000, TraceActiveTransactionLostTime, "", Std, None) \
  X(Main, "trace_dbc_leak_enabled", Bool, false, TraceDbcLeakEnabled, "", Std, None) \
  X(Main, "trace_dbc_leak_fullstack_enabled", Bool, false, TraceDbcLeakFullstackEnabled, "", Std, None) \
  X(Main, "debug_dbc_stack_enabled", Bool, false, DebugDbcStackEnabled, "", Std, None) \
  X(Main, "trace_gtx_rate", Int, 0, TraceGtxRate, "", Std, None) \
  X(Main, "_trace_gtx_caller_key", Text, "", TraceGtxCallerKey, "", Std, None) \
  X(Main, "web_static_content_extensions", Text, "js, htm, html, gif, png, jpg, css, swf, ico", WebStaticContentExtensions, "", Std, None) \
  X(Main, "trace_normalize_enabled", Bool, true, TraceNormalizeEnabled, "", Std, None) \
  X(Main, "trace_normalize_urls", Text, "", TraceNormalizeUrls, "", Std, None) \
  X(Main, "trace_auto_normalize_enabled", Bool, true, TraceAutoNormalizeEnabled, "", Std, None) \
  X(Main, "step_origin_url_enabled", Bool, false, StepOriginUrlEnabled, "", Std, None) \
  X(Main, "trace_httpc_normalize_enabled", Bool, true, TraceHttpcNormalizeEnabled, "", Std, None) \
  X(Main, "trace_httpc_normalize_urls", Text, "", TraceHttpcNormalizeUrls, "", Std, None) \
  X(Main, "trace_useragent_enabled", Bool, false, TraceUserAgentEnabled, "", Std, None) \
  X(Main, "trace_referer_enabled", Bool, false, TraceRefererEnabled, "", Std, None) \
  X(Main, "active_stack_second", Int, 10, ActiveStackSecond, "", Std, None) \
  X(Main, "text_reset", Int, 0, TextReset, "", Std, None) \
  X(Main, "query_string_enabled", Bool, false, QueryStringEnabled, "", Std, None) \
  X(Main, "query_string_urls", List, "", QueryStringUrls, "", Std, None) \
  X(Main, "query_string_keys", List, "", QueryStringKeys, "", Std, None) \
  X(Main, "error_snap_enabled", Bool, true, ErrorSnapEnabled, "", Std, None) \
  X(Main, "biz_exceptions", HashCodeSet, "", BizExceptions, "", Std, EnableBizExceptions) \
  X(Main, "ignore_exceptions", HashCodeSet, "", IgnoreExceptions, "", Std, EnableIgnoreExceptions) \
  X(Main, "trace_ignore_url_set", HashSet, "", TraceIgnoreUrlSet, "", Std, None) \
  X(Main, "trace_ignore_url_prefix", Text, "", TraceIgnoreUrlPrefix, "", Std, IsTraceIgnoreUrlPrefix) \
  X(Main, "active_stack_count", Int, 50, ActiveStackCount, "", Std, None) \
  X(Main, "ignore_http_method", List, "PATCH, OPTIONS, HEAD, TRACE", IgnoreHttpMethod, "", Std, None) \
  X(Main, "app_context_enabled", Bool, false, AppContextEnabled, "", Std, None) \
  X(Main, "app_context_parser", Text, "default", AppContextParser, "", Std, None) \
  X(Main, "app_context_parser_reset", Int, 0, AppContextParserReset, "", Std, None) \
  X(Main, "app_context_path_depth", Int, 1, AppContextPathDepth, "", Std, None) \
  X(Main, "app_context_path_set", Text, "", AppContextPathSet, "", Std, None) \
  X(Main, "mtrace_enabled", Bool, false, MtraceEnabled, "", Std, None) \
  X(Main, "mtrace_auto_inject_enabled", Bool, true, MtraceAutoInjectEnabled, "", Std, None) \
  X(Main, "mtrace_rate", Int, 10, MtraceRate, "", Std, ClampMtraceRate) \
  X(Main, "mtrace_caller_key", Text, "x-nctl-mst", TraceMtraceCallerKey, "", Std, None) \
  X(Main, "mtrace_callee_key", Text, "x-nctl-tx", TraceMtraceCalleeKey, "", Std, None) \
  X(Main, "mtrace_info_key", Text, "x-nctl-inf", TraceMtraceInfoKey, "", Std, None) \
  X(Main, "mtrace_poid_key", Text, "x-nctl-po", TraceMtracePoidKey, "", Std, None) \
  X(Main, "mtrace_spec_key", Text, "x-nctl-sp", TraceMtraceSpecKey, "", Std, None) \
  X(Main, "mtrace_spec_key1", Text, "x-nctl-sp1", TraceMtraceSpecKey1, "", Std, None) \
  X(Main, "mtrace_traceparent_key", Text, "traceparent", TraceMtraceTraceparentKey, "", Std, None) \
  X(Main, "mtrace_send_url_length", Int, 80, MtraceSendUrlLength, "", Std, None) \
  X(Main, "mtrace_spec", Text, "", MtraceSpec, "", Std, MtraceSpecHash) \
  X(Main, "mtrace_callee_txid_enabled", Bool, false, MtraceCalleeTxidEnabled, "", Std, None) \
  X(Main, "realtime_user_enabled", Bool, true, RealtimeUserEnabled, "enabled", Std, OffForPartnerTypes) \
  X(Main, "realtime_user_thinktime_max", IntLong, 300000, RealtimeUserThinktimeMax, "", Std, None) \
  X(Main, "meter_self_enabled", Bool, true, MeterSelfEnabled, "", Std, None) \
  X(Main, "meter_self_interval", Int, 300000, MeterSelfInterval, "", Std, None) \
  X(Main, "meter_self_buffer_min", Int, 100, MeterSelfBufferMin, "", Std, None) \
  X(Main, "meter_self_buffer_max", Int, 300, MeterSelfBufferMax, "", Std, RaiseMeterSelfBufferMax) \
  X(Main, "tx_caller_meter_enabled", Bool, true, TxCallerMeterEnabled, "", Std, OffForPartnerTypes) \
  X(Main, "tx_caller_meter_pkind_enabled", Bool, true, TxCallerMeterPKindEnabled, "", Std, None) \
  X(Main, "sql_dbc_meter_enabled", Bool, true, SqlDbcMeterEnabled, "", Std, OffForPartnerTypes) \
  X(Main, "httpc_host_meter_enabled", Bool, true, HttpcHostMeterEnabled, "", Std, OffForPartnerTypes) \
  X(Main, "actx_meter_enabled", Bool, true, ActxMeterEnabled, "", Std, OffForPartnerTypes) \
  X(Main, "service_metrics_spike_enabled", Bool, false, TpsAvg30Enabled, "", Std, None) \
  X(Main, "tag_counter_enabled", Bool, true, TagCounterEnabled, "enabled", Std, None) \
  X(Main, "tag_counter_interval", Int, 5000, TagCountInterval, "", Std, None) \
  X(Main, "telegraf_enabled", Bool, false, TelegrafEnabled, "", Std, None) \
  X(Main, "telegraf_prefix", Text, "Telegraf.", TelegrafPrefix, "", Std, None) \
  X(Main, "telegraf_max_size", Int, 500, TelegrafMaxSize, "", Std, None) \
  X(Main, "telegraf_tcp_port", Int, 6600, TelegrafTcpPort, "", Std, None) \
  X(Main, "telegraf_tcp_so_timeout", Int, 60000, TelegrafTcpSoTimeout, "", Std, None) \
  X(Main, "hitmap_ver_event_enabled", Bool, false, HitMapVerEventEnabled, "", Std, None) \
  X(Main, "hitmap_ver_event_error_only", Bool, false, HitMapVerEventErrorOnly, "", Std, None) \
  X(Main, "hitmap_ver_event_duration", Int, 30000, HitMapVerEventDuration, "", Std, None) \
  X(Main, "hitmap_ver_event_warn_percent", Int, 70, HitMapVerEventWarningPercent, "", Std, ClampWarnPercent) \
  X(Main, "hitmap_ver_event_fatal_percent", Int, 90, HitMapVerEventFatalPercent, "", Std, ClampFatalPercent) \
  X(Main, "hitmap_ver_event_interval", Int, 300000, HitMapVerEventInterval, "", Std, None) \
  X(Main, "hitmap_horiz_event_enabled", Bool, false, HitMapHorizEventEnabled, "", Std, None) \
  X(Main, "hitmap_horiz_event_error_only", Bool, false, HitMapHorizEventErrorOnly, "", Std, None) \
  X(Main, "hitmap_hoirz_event_basetime", Int, 10000, HitMapHorizEventBasetime, "", Std, None) \
  X(Main, "hitmap_horiz_event_duration", Int, 30000, HitMapHorizEventDuration, "", Std, None) \
  X(Main, "hitmap_horiz_event_interval", Int, 300000, HitMapHorizEventInterval, "", Std, None) \
  X(Main, "active_stat_enabled", Bool, true, ActiveStatEnabled, "", Std, None) \
  X(Main, "active_stat_log_enabled", Bool, false, ActiveStatLogEnabled, "", Std, None) \
  X(Main, "active_stat_reset_duration", Millis, 100, ActiveStatsResetDuration, "", Std, None) \
  X(Main, "active_stat_reset_interval", Int, 3600, ActiveStatResetInterval, "", Std, None) \
  X(Main, "active_stat_reset_interval_atc", Int, 1800, ActiveStatResetIntervalByActiveTxCount, "", Std, None) \
  X(Main, "active_stat_reset_rate_atc", Int, 150, ActiveStatResetRateByActiveTxCount, "", Std, None) \
  X(Main, "shm_enabled", Bool, true, ShmEnabled, "", Std, None) \
  X(Main, "shm_key", Long, 6600, ShmKey, "", Std, None) \
  X(Main, "shm_send_metrics_enabled", Bool, false, ShmSendMetricsEnabled, "", Std, None) \
  X(Main, "shm_tx_counter_enabled", Bool, false, ShmTxCounterEnabled, "", Std, None) \
  X(Main, "shm_access_account", Text, "", ShmAccessAccount, "", Std, None) \
  X(Main, "apdex_time", Int, 1200, ApdexTime, "", Std, ApdexTime4T) \
  X(Main, "debug_counter_enabled", Bool, false, DebugCounterEnabled, "", Std, None) \
  X(Main, "debug_shm_enabled", Bool, false, DebugShmEnabled, "", Std, None) \
  X(Main, "debug_tx_counter_enabled", Bool, false, DebugTxCounterEnabled, "", Std, None) \

// Neither row names a switch, so both fields keep their own value even when the main record's
// enabled is off; code that should stop with the agent has to look at Enabled as well. The list
// ends at the blank line below its last row: that row still carries a backslash, so without the
// blank line the next #define would be joined to this macro. Do not put a // comment between the
// rows of this or another list here either, because lines are joined before comments are removed
// and the rest of the list would vanish with it.
#define NOCTIL_CONFIG_KEYS_ConfFailover(X) \
  X(ConfFailover, "net_failover_retry_send_data_enabled", Bool, false, NetFailoverRetrySendDataEnabled, "", Std, None) \
  X(ConfFailover, "debug_tcp_failover_enabled", Bool, false, DebugTcpFailoverEnabled, "", Std, None) \

// The row is a Hook, so the pass does no standard read for it: the function DebugCloseTcp of
// rules.h, named in the last column, has to read the key itself. The same word in the fifth column
// is the record's field, and the two are separate things that may be renamed separately. Type and
// Default still matter although the read is custom, since the field's type and its initial 0 are
// expanded from the same row. Changing the read to Std would make the pass read the key as an Int
// first and run the rule only afterwards.
#define NOCTIL_CONFIG_KEYS_ConfDebugTest(X) \
  X(ConfDebugTest, "debug_close_tcp", Int, 0, DebugCloseTcp, "", Hook, DebugCloseTcp) \

// Two defaults here start from fields of the main record, which works because a pass reads that
// record before the sub-records, so p.c.NetUdpHost and p.c.NetUdpPort already hold this pass's
// values. They matter only when net_ipc_host or net_ipc_port gives no usable value of its own. The
// comma in such a default is harmless because it stands inside the call's parentheses; a bare
// comma, as in an unwrapped brace list, would split the row into too many macro arguments.
// FowarderEnabled starts on for AppType 8 and off for the others, and an explicit value in the
// file or environment wins over that.
#define NOCTIL_CONFIG_KEYS_ConfFowarder(X) \
  X(ConfFowarder, "fowarder_enabled", Bool, p.AppType() == 8, FowarderEnabled, "", Std, None) \
  X(ConfFowarder, "net_ipc_host", Text, p.OrText(p.c.NetUdpHost, "127.0.0.1"), NetIPCHost, "", Std, None) \
  X(ConfFowarder, "net_ipc_port", Int, p.OrInt(p.c.NetUdpPort, 6600), NetIPCPort, "", Std, None) \
  X(ConfFowarder, "debug_fowarder_enabled", Bool, false, DebugFowarderEnalbed, "", Std, None) \

// LogSinkZipEnabled has the default true but needs logsink_enabled, whose default is false. With
// an empty file it therefore ends up false, and logsink_enabled=true alone turns both on. The
// switch stands above its dependent, so it is already read when that row is reached; keep that
// order. ReadWatchLogEnabled also runs after logsink_enabled has been read, and as a Hook it reads
// watchlog_enabled itself. The debug switches and the sizes name no switch and keep their values
// while the sink is off. max_buffer_size and max_wait_time belong to this record although their
// keys lack its usual prefixes, so a general-looking new key can clash with them.
#define NOCTIL_CONFIG_KEYS_ConfLogSink(X) \
  X(ConfLogSink, "logsink.files", List, "", LogSinkFiles, "", Std, None) \
  X(ConfLogSink, "logsink_interval", Int, 1000, LogSinkInterval, "", Std, None) \
  X(ConfLogSink, "watchlog_check_interval", Long, 2000, WatchLogCheckInterval, "", Std, None) \
  X(ConfLogSink, "watchlog_read_count", Int, 4, WatchLogReadCount, "", Std, AtLeastOneWatchLogRead) \
  X(ConfLogSink, "watchlog_send_count", Int, 0, WatchLogSendCount, "", Std, None) \
  X(ConfLogSink, "watchlog_buffer_size", Int, 131072, WatchLogBufferSize, "", Std, None) \
  X(ConfLogSink, "watchlog_line_size", Int, 512, WatchLogLineSize, "", Std, None) \
  X(ConfLogSink, "logsink_enabled", Bool, false, LogSinkEnabled, "", Std, None) \
  X(ConfLogSink, "watchlog_enabled", Bool, false, WatchLogEnabled, "", Hook, ReadWatchLogEnabled) \
  X(ConfLogSink, "logsink_queue_size", Int, 1000, LogSinkQueueSize, "", Std, None) \
  X(ConfLogSink, "logsink_line_size", Int, 512, LogSinkLineSize, "", Std, None) \
  X(ConfLogSink, "debug_logsink_enabled", Bool, false, DebugLogSinkEnabled, "", Std, None) \
  X(ConfLogSink, "debug_logsink_line_limit", Int, 0, DebugLogSinkLineLimit, "", Std, None) \
  X(ConfLogSink, "logsink_zip_enabled", Bool, true, LogSinkZipEnabled, "logsink_enabled", Std, None) \
  X(ConfLogSink, "max_buffer_size", Int, 65536, MaxBufferSize, "", Std, None) \
  X(ConfLogSink, "max_wait_time", Int, 2000, MaxWaitTime, "", Std, None) \
  X(ConfLogSink, "logsink_zip_min_size", Int, 100, LogSinkZipMinSize, "", Std, None) \
  X(ConfLogSink, "debug_logsink_zip_enabled", Bool, false, DebugLogSinkZipEnabled, "", Std, None) \
  X(ConfLogSink, "logsink_zip_libpath", Text, "", LogSinkZipLibpath, "", Std, None) \
  X(ConfLogSink, "logsink_txidtag", Text, "", TxIdTag, "", Std, None) \
  X(ConfLogSink, "logsink_applogcategory", Text, "", AppLogCategory, "", Std, None) \
  X(ConfLogSink, "logsink_applogpattern", Text, "", AppLogPattern, "", Std, None) \
  X(ConfLogSink, "logsink_sendthreshold", Int, 500, LogSendThreshold, "", Std, None) \
  X(ConfLogSink, "logsink_stop_interval", Long, 1800000, LogSinkStopInterval, "", Std, None) \

// The four profile_step_ keys also stand in the main record, where they fill other fields. One
// line in the file therefore sets both, profile_step_max_count=2000 for example reaching
// ProfileStepMaxCount and TraceStepMaxCount, each followed by its own rule. Change their defaults
// in both places or the two records disagree when the keys are absent. Rules sit on the last row
// of a group on purpose: ClampTraceStepCounts runs when the normal and heavy counts are read,
// CollectingMode when the circular, large and split switches are. Moved higher, they would run
// before this pass has read the rest of their group. With status_ignore=404,500 the set holds 404
// and 500.
#define NOCTIL_CONFIG_KEYS_ConfTrace(X) \
  X(ConfTrace, "profile_zip_enabled", Bool, true, TraceZipEnabled, "", Std, None) \
  X(ConfTrace, "profile_zip_queue_size", Int, 1000, TraceZipQueueSize, "", Std, None) \
  X(ConfTrace, "profile_zip_max_wait_time", Int, 1000, TraceZipMaxWaitTime, "", Std, None) \
  X(ConfTrace, "profile_zip_max_wait2_time", Int, 5000, TraceZipMaxWait2Time, "", Std, None) \
  X(ConfTrace, "profile_zip_max_buffer_size", Int, 1048576, TraceZipMaxBufferSize, "", Std, None) \
  X(ConfTrace, "profile_zip_min_size", Int, 100, TraceZipMinSize, "", Std, None) \
  X(ConfTrace, "trace_txsplit_queue_size", Int, 1000, TraceTxSplitQueueSize, "", Std, None) \
  X(ConfTrace, "profile_step_normal_count", Int, 800, TraceStepNormalCount, "", Std, None) \
  X(ConfTrace, "profile_step_heavy_count", Int, 1000, TraceStepHeavyCount, "", Std, None) \
  X(ConfTrace, "profile_step_max_count", Int, 1024, TraceStepMaxCount, "", Std, ClampTraceStepCounts) \
  X(ConfTrace, "profile_step_heavy_time", Int, 100, TraceStepHeavyTime, "", Std, None) \
  X(ConfTrace, "debug_profile_zip_enabled", Bool, false, DebugTraceZipEnabled, "", Std, None) \
  X(ConfTrace, "debug_profile_zip_interval", Int, 5000, DebugTraceZipInterval, "", Std, None) \
  X(ConfTrace, "circular_profile_enabled", Bool, false, CircularProfileEnabled, "", Std, None) \
  X(ConfTrace, "large_profile_enabled", Bool, false, LargeProfileEnabled, "", Std, None) \
  X(ConfTrace, "split_profile_enabled", Bool, false, SplitProfileEnabled, "", Std, CollectingMode) \
  X(ConfTrace, "txtext_txname_enabled", Bool, true, TxTextTxnameEnabled, "", Std, None) \
  X(ConfTrace, "txtext_error_enabled", Bool, true, TxTextErrorEnabled, "", Std, None) \
  X(ConfTrace, "txtext_error_length", Int, 128, TxTextErrorLength, "", Std, TxTextErrorLength) \
  X(ConfTrace, "transaction_status_error_enable", Bool, false, TraceStatusErrorEnable, "", Std, None) \
  X(ConfTrace, "status_ignore", IntSet, "", StatusIgnore, "", Std, None) \

// The two times are Long, so they are kept as plain 64-bit numbers and not as a Duration. The unit
// is not part of the field's type, and code that combines them with a duration has to convert them
// explicitly. None of the rows names a switch or a rule: each field is just the parsed value or
// its default, and turning ProfileMissingTxidEnabled off changes none of the others. Code that
// uses the log or debug switch must test the main one itself if it wants them to go off together.
// Rows may be reordered here without changing the result of a pass.
#define NOCTIL_CONFIG_KEYS_ConfProfile(X) \
  X(ConfProfile, "profile_missing_txid_enabled", Bool, true, ProfileMissingTxidEnabled, "", Std, None) \
  X(ConfProfile, "profile_missing_txid_max_time", Long, 30000, ProfileMissingTxidMaxTime, "", Std, None) \
  X(ConfProfile, "profile_missing_txid_interval", Long, 10000, ProfileMissingTxidInterval, "", Std, None) \
  X(ConfProfile, "profile_missing_txid_log_enabled", Bool, false, ProfileMissingTxidLogEnabled, "", Std, None) \
  X(ConfProfile, "debug_profile_missing_txid_enabled", Bool, false, DebugProfileMissingTxidEnabled, "", Std, None) \

// The switches form a chain: enabled gates stat_enabled, which gates the rows that name it. With
// enabled=true, stat_enabled=false and stat_ip_enabled=true, StatIpEnabled is still false, since
// the row is switched off without reading its key. Keep stat_enabled first, so that it is settled
// before its dependents are reached. The switches for ipurl, txstatus and txgw and the two meter
// switches name no parent, so they keep their own value while StatEnabled is off, and a reader
// that wants them to follow it has to test both. The max_count rows are plain numbers, read
// whether or not their table is switched on.
#define NOCTIL_CONFIG_KEYS_ConfStat(X) \
  X(ConfStat, "stat_enabled", Bool, true, StatEnabled, "enabled", Std, None) \
  X(ConfStat, "stat_zip_enabled", Bool, true, StatZipEnabled, "stat_enabled", Std, None) \
  X(ConfStat, "stat_1m_enabled", Bool, false, Stat1MEnabled, "stat_enabled", Std, None) \
  X(ConfStat, "stat_ip_enabled", Bool, true, StatIpEnabled, "stat_enabled", Std, None) \
  X(ConfStat, "stat_ipurl_enabled", Bool, false, StatIPURLEnabled, "", Std, None) \
  X(ConfStat, "stat_ipurl_max_count", Int, 10000, StatIPURLMaxCount, "", Std, None) \
  X(ConfStat, "stat_domain_enabled", Bool, true, StatDomainEnabled, "stat_enabled", Std, None) \
  X(ConfStat, "stat_domain_max_count", Int, 7000, StatDomainMaxCount, "", Std, None) \
  X(ConfStat, "stat_mtrace_enabled", Bool, false, StatMtraceEnabled, "stat_enabled", Std, None) \
  X(ConfStat, "stat_mtrace_max_count", Int, 7000, StatMtraceMaxCount, "", Std, None) \
  X(ConfStat, "stat_login_enabled", Bool, false, StatLoginEnabled, "stat_enabled", Std, None) \
  X(ConfStat, "stat_login_max_count", Int, 7000, StatLoginMaxCount, "", Std, None) \
  X(ConfStat, "stat_referer_enabled", Bool, false, StatRefererEnabled, "stat_enabled", Std, None) \
  X(ConfStat, "stat_referer_max_count", Int, 7000, StatRefererMaxCount, "", Std, None) \
  X(ConfStat, "stat_referer_format", Int, 0, StatRefererFormat, "", Std, None) \
  X(ConfStat, "stat_tx_max_count", Int, 5000, StatTxMaxCount, "", Std, None) \
  X(ConfStat, "stat_sql_max_count", Int, 5000, StatSqlMaxCount, "", Std, None) \
  X(ConfStat, "stat_httpc_max_count", Int, 5000, StatHttpcMaxCount, "", Std, None) \
  X(ConfStat, "stat_error_max_count", Int, 1000, StatErrorMaxCount, "", Std, None) \
  X(ConfStat, "stat_useragent_max_count", Int, 500, StatUseragentMaxCount, "", Std, None) \
  X(ConfStat, "tx_status_meter_enabled", Bool, true, TxStatusMeterEnabled, "", Std, None) \
  X(ConfStat, "stat_txstatus_enabled", Bool, true, StatTxStatusEnabled, "", Std, None) \
  X(ConfStat, "stat_txstatus_max_count", Int, 10000, StatTxStatusMaxCount, "", Std, None) \
  X(ConfStat, "tx_gw_meter_enabled", Bool, false, TxGatewayMeterEnabled, "", Std, None) \
  X(ConfStat, "stat_txgw_enabled", Bool, false, StatTxGatewayEnabled, "", Std, None) \
  X(ConfStat, "stat_txgw_max_count", Int, 10000, StatTxGatewayMaxCount, "", Std, None) \

// The _counter_enabled_ rows depend on enabled and not on counter_enabled. With
// counter_enabled=false the field CounterEnabledSql_ stays true, while enabled=false turns it and
// its siblings off whatever the file says, so code that wants both conditions tests CounterEnabled
// too. CounterVersion is read as an int but kept in 8 bits, so a new version number has to fit
// that width. ClampCounterTimeout runs right after counter_timeout is read, before the rows below
// it, and also when the value came from the default 0. The procfd, netstat and psutil switches are
// off by default and name no parent switch.
#define NOCTIL_CONFIG_KEYS_ConfCounter(X) \
  X(ConfCounter, "counter_enabled", Bool, true, CounterEnabled, "enabled", Std, None) \
  X(ConfCounter, "counter_version", IntU8, 2, CounterVersion, "", Std, None) \
  X(ConfCounter, "counter_timeout", Int, 0, CounterTimeout, "", Std, ClampCounterTimeout) \
  X(ConfCounter, "_counter_log_enabled", Bool, false, CounterLogEnabled, "", Std, None) \
  X(ConfCounter, "_counter_enabled_tranx", Bool, true, CounterEnabledTranx_, "enabled", Std, None) \
  X(ConfCounter, "_counter_enabled_act", Bool, true, CounterEnabledAct_, "enabled", Std, None) \
  X(ConfCounter, "_counter_enabled_user", Bool, true, CounterEnabledUser_, "enabled", Std, None) \
  X(ConfCounter, "_counter_enabled_httpc", Bool, true, CounterEnabledHttpc_, "enabled", Std, None) \
  X(ConfCounter, "_counter_enabled_sql", Bool, true, CounterEnabledSql_, "enabled", Std, None) \
  X(ConfCounter, "_counter_enabled_agentinfo", Bool, true, CounterEnabledAgentInfo_, "enabled", Std, None) \
  X(ConfCounter, "_counter_enabled_heap", Bool, true, CounterEnabledHeap_, "enabled", Std, None) \
  X(ConfCounter, "_counter_enabled_proc", Bool, true, CounterEnabledProc_, "enabled", Std, None) \
  X(ConfCounter, "_counter_enabled_pack_ver", Bool, true, CounterEnabledPackVer_, "enabled", Std, None) \
  X(ConfCounter, "_counter_enabled_sys_perf_kube", Bool, true, CounterEnabledSysPerfKube_, "enabled", Std, None) \
  X(ConfCounter, "_counter_enabled_sys_perf", Bool, true, CounterEnabledSysPerf_, "enabled", Std, None) \
  X(ConfCounter, "_counter_enabled_act_stat", Bool, true, CounterEnabledActiveStats_, "enabled", Std, None) \
  X(ConfCounter, "_counter_enabled_db_pool", Bool, true, CounterEnabledDBPool_, "enabled", Std, None) \
  X(ConfCounter, "_counter_interval", Int, 5000, CountInterval, "", Std, None) \
  X(ConfCounter, "counter_procfd_enabled", Bool, false, CounterProcfdEnabled, "", Std, None) \
  X(ConfCounter, "counter_netstat_enabled", Bool, false, CounterNetstatEnabled, "", Std, None) \
  X(ConfCounter, "process_psutil_enabled", Bool, false, ProcessPsutilEnabled, "", Std, None) \
  X(ConfCounter, "process_cache_reset", Int, 0, ProcessCacheReset, "", Std, None) \

// No row here names a switch, so enabled=false leaves these fields at their own values, and
// turning off a broad switch does not turn off the finer ones. With profile_file_enabled=false and
// profile_file_read_enabled=true, ProfileFileReadEnabled is still true; a reader has to combine
// them. The database, curl and redis rows come in threes, return, error info and ignore empty,
// with true as the default throughout except for profile_redis_error_ignore_empty, which is false,
// so do not copy a triple blindly. The ext. prefix is part of the key text. Without rules or
// dependencies, the order of these rows does not affect the values. TraceDaemonUrls starts as an
// empty set.
#define NOCTIL_CONFIG_KEYS_ConfPHP(X) \
  X(ConfPHP, "ext.error_enabled", Bool, true, ExtErrorEnabled, "", Std, None) \
  X(ConfPHP, "ext.exception_enabled", Bool, true, ExtExceptionEnabled, "", Std, None) \
  X(ConfPHP, "profile_method_enabled", Bool, true, ProfileMethodEnabled, "", Std, None) \
  X(ConfPHP, "profile_method_stack_enabled", Bool, false, ProfileMethodStackEnabled, "", Std, None) \
  X(ConfPHP, "profile_method_time", Int, 1000, ProfileMethodTime, "", Std, None) \
  X(ConfPHP, "profile_internal_method_enabled", Bool, false, ProfileInternalMethodEnabled, "", Std, None) \
  X(ConfPHP, "profile_internal_method_param_enabled", Bool, false, ProfileInternalMethodParamEnabled, "", Std, None) \
  X(ConfPHP, "profile_internal_method_time", Int, 1000, ProfileInternalMethodTime, "", Std, None) \
  X(ConfPHP, "profile_compile_file_enabled", Bool, false, ProfileCompileFileEnabled, "", Std, None) \
  X(ConfPHP, "profile_compile_file_basetime", Int, 200, ProfileCompileFileBasetime, "", Std, None) \
  X(ConfPHP, "profile_session_enabled", Bool, true, ProfileSessionEnabled, "", Std, None) \
  X(ConfPHP, "trace_daemon_enabled", Bool, false, TraceDaemonEnabled, "", Std, None) \
  X(ConfPHP, "trace_daemon_urls", TextSet, "", TraceDaemonUrls, "", Std, None) \
  X(ConfPHP, "trace_cli_enabled", Bool, true, TraceCLIEnabled, "", Std, None) \
  X(ConfPHP, "profile_curl_return_enabled", Bool, true, ProfileCurlReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_curl_error_info_enabled", Bool, true, ProfileCurlErrorInfoEnabled, "", Std, None) \
  X(ConfPHP, "profile_curl_error_ignore_empty", Bool, true, ProfileCurlErrorIgnoreEmpty, "", Std, None) \
  X(ConfPHP, "profile_mysql_return_enabled", Bool, true, ProfileMysqlReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_mysql_error_info_enabled", Bool, true, ProfileMysqlErrorInfoEnabled, "", Std, None) \
  X(ConfPHP, "profile_mysql_error_ignore_empty", Bool, true, ProfileMysqlErrorIgnoreEmpty, "", Std, None) \
  X(ConfPHP, "profile_mysqli_return_enabled", Bool, true, ProfileMysqliReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_mysqli_error_info_enabled", Bool, true, ProfileMysqliErrorInfoEnabled, "", Std, None) \
  X(ConfPHP, "profile_mysqli_error_ignore_empty", Bool, true, ProfileMysqliErrorIgnoreEmpty, "", Std, None) \
  X(ConfPHP, "profile_pdo_return_enabled", Bool, true, ProfilePDOReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_pdo_error_info_enabled", Bool, true, ProfilePDOErrorInfoEnabled, "", Std, None) \
  X(ConfPHP, "profile_pdo_error_ignore_empty", Bool, true, ProfilePDOErrorIgnoreEmpty, "", Std, None) \
  X(ConfPHP, "profile_pgsql_return_enabled", Bool, true, ProfilePgsqlReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_pgsql_error_info_enabled", Bool, true, ProfilePgsqlErrorInfoEnabled, "", Std, None) \
  X(ConfPHP, "profile_pgsql_error_ignore_empty", Bool, true, ProfilePgsqlErrorIgnoreEmpty, "", Std, None) \
  X(ConfPHP, "profile_oci8_return_enabled", Bool, true, ProfileOci8ReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_oci8_error_info_enabled", Bool, true, ProfileOci8ErrorInfoEnabled, "", Std, None) \
  X(ConfPHP, "profile_oci8_error_ignore_empty", Bool, true, ProfileOci8ErrorIgnoreEmpty, "", Std, None) \
  X(ConfPHP, "profile_mssql_return_enabled", Bool, true, ProfileMssqlReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_mssql_error_info_enabled", Bool, true, ProfileMssqlErrorInfoEnabled, "", Std, None) \
  X(ConfPHP, "profile_mssql_error_ignore_empty", Bool, true, ProfileMssqlErrorIgnoreEmpty, "", Std, None) \
  X(ConfPHP, "profile_sqlsrv_return_enabled", Bool, true, ProfileSqlsrvReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_sqlsrv_error_info_enabled", Bool, true, ProfileSqlsrvErrorInfoEnabled, "", Std, None) \
  X(ConfPHP, "profile_sqlsrv_error_ignore_empty", Bool, true, ProfileSqlsrvErrorIgnoreEmpty, "", Std, None) \
  X(ConfPHP, "profile_redis_return_enabled", Bool, true, ProfileRedisReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_redis_error_info_enabled", Bool, true, ProfileRedisErrorInfoEnabled, "", Std, None) \
  X(ConfPHP, "profile_redis_error_ignore_empty", Bool, false, ProfileRedisErrorIgnoreEmpty, "", Std, None) \
  X(ConfPHP, "profile_cubrid_return_enabled", Bool, true, ProfileCubridReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_cubrid_error_info_enabled", Bool, true, ProfileCubridErrorInfoEnabled, "", Std, None) \
  X(ConfPHP, "profile_cubrid_error_ignore_empty", Bool, true, ProfileCubridErrorIgnoreEmpty, "", Std, None) \
  X(ConfPHP, "profile_odbc_return_enabled", Bool, true, ProfileOdbcReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_odbc_error_info_enabled", Bool, true, ProfileOdbcErrorInfoEnabled, "", Std, None) \
  X(ConfPHP, "profile_odbc_error_ignore_empty", Bool, true, ProfileOdbcErrorIgnoreEmpty, "", Std, None) \
  X(ConfPHP, "profile_file_enabled", Bool, true, ProfileFileEnabled, "", Std, None) \
  X(ConfPHP, "profile_file_return_enabled", Bool, false, ProfileFileReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_file_write_enabled", Bool, false, ProfileFileWriteEnabled, "", Std, None) \
  X(ConfPHP, "profile_file_write_return_enabled", Bool, false, ProfileFileWriteReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_file_write_repeat_check_enabled", Bool, false, ProfileFileWriteRepeatCheckEnabled, "", Std, None) \
  X(ConfPHP, "profile_file_read_enabled", Bool, false, ProfileFileReadEnabled, "", Std, None) \
  X(ConfPHP, "profile_file_read_return_enabled", Bool, false, ProfileFileReadReturnEnabled, "", Std, None) \
  X(ConfPHP, "profile_file_read_repeat_check_enabled", Bool, false, ProfileFileReadRepeatCheckEnabled, "", Std, None) \
  X(ConfPHP, "ext.trace_enabled", Bool, true, ExtTraceEnabled, "", Std, None) \
  X(ConfPHP, "ext.profile_enabled", Bool, true, ExtProfileEnabled, "", Std, None) \
  X(ConfPHP, "ext.profile_sql_enabled", Bool, true, ExtProfileSqlEnabled, "", Std, None) \
  X(ConfPHP, "ext.profile_httpc_enabled", Bool, true, ExtProfileHttpcEnabled, "", Std, None) \
  X(ConfPHP, "ext.profile_socket_enabled", Bool, true, ExtProfileSocketEnabled, "", Std, None) \
  X(ConfPHP, "ext.active_stack_resp_time_enabled", Bool, true, ExtActiveStackRespTimeEnabled, "", Std, None) \
  X(ConfPHP, "ext.active_stack_clock_enabled", Bool, true, ExtActvieStackClockEnabled, "", Std, None) \
  X(ConfPHP, "ext.active_stack_shm_time_enabled", Bool, true, ExtActiveStackShmTimeEnabled, "", Std, None) \
  X(ConfPHP, "ext.active_stack_shm_time_interval", Int, 200, ExtActiveStackShmTimeInterval, "", Std, None) \
  X(ConfPHP, "ext.active_stack_external_enabled", Bool, true, ExtActiveStackExternalEnabled, "", Std, None) \
  X(ConfPHP, "ext.active_stack_internal_enabled", Bool, true, ExtActiveStackInternalEnabled, "", Std, None) \
  X(ConfPHP, "ext.active_stack_start_resp_time", Int, 1000, ExtActiveStackStartRespTime, "", Std, None) \
  X(ConfPHP, "ext.active_stack_interval", Int, 10000, ExtActiveStackInterval, "", Std, None) \
  X(ConfPHP, "ext.active_stack_max_count", Int, 10000, ExtActiveStackMaxCount, "", Std, None) \

// Both switches depend on the main record's enabled, which a pass has already read when it gets
// here. go.counter_enabled is independent of counter_enabled in ConfCounter: with
// counter_enabled=false and no go. keys in the file, GoCounterEnabled is still true. The dot is
// part of the key text, while the field is a plain C++ name, so the two spellings are maintained
// side by side and renaming the key makes existing files lose their setting. GoCounterInterval
// names no switch, so it is read, or set to 5000, even while the counter is off, and is ready when
// the switch comes on in a later pass.
#define NOCTIL_CONFIG_KEYS_ConfGo(X) \
  X(ConfGo, "go.sql_profile_enabled", Bool, true, GoSqlProfileEnabled, "enabled", Std, None) \
  X(ConfGo, "go.counter_enabled", Bool, true, GoCounterEnabled, "enabled", Std, None) \
  X(ConfGo, "go.counter_interval", Int, 5000, GoCounterInterval, "", Std, None) \

// The stream rows hang on go.grpc_profile_enabled, which itself hangs on enabled. With
// enabled=false and go.grpc_profile_stream_client_enabled=true, the first row goes off without a
// read, and the stream client switch then goes off too. A reader can therefore test
// GoGrpcProfileStreamClientEnabled alone without also checking its parents.
// GoGrpcProfileStreamIdentify has the same parent but the default false, so it needs both its own
// key and the parent on. The two method lists have no parent and are loaded even while profiling
// is off. They are split at commas, so a name that contains a comma cannot be given as one entry.
#define NOCTIL_CONFIG_KEYS_ConfGoGrpc(X) \
  X(ConfGoGrpc, "go.grpc_profile_enabled", Bool, true, GoGrpcProfileEnabled, "enabled", Std, None) \
  X(ConfGoGrpc, "go.grpc_profile_stream_client_enabled", Bool, true, GoGrpcProfileStreamClientEnabled, "go.grpc_profile_enabled", Std, None) \
  X(ConfGoGrpc, "go.grpc_profile_stream_server_enabled", Bool, true, GoGrpcProfileStreamServerEnabled, "go.grpc_profile_enabled", Std, None) \
  X(ConfGoGrpc, "go.grpc_profile_ignore_method", List, "", GoGrpcProfileIgnoreMethod, "", Std, None) \
  X(ConfGoGrpc, "go.grpc_profile_stream_method", List, "", GoGrpcProfileStreamMethod, "", Std, None) \
  X(ConfGoGrpc, "go.grpc_profile_stream_identify", Bool, false, GoGrpcProfileStreamIdentify, "go.grpc_profile_enabled", Std, None) \

// AppType 10 with an empty file gives the server on, traces on, metrics and logs off. With AppType
// 4 the server defaults to off, so OtelTraceServerEnabled is off as well, despite its default
// true. The port's default reads the key net_ipc_port directly and falls back to 6600; it does not
// use NetIPCPort, whose own default starts from NetUdpPort, so a changed net_udp_port alone does
// not move it. OtelF2O runs before the rows below it, so a value it stored in one of those would
// be overwritten by that row's own read. An empty otel_virtual_httpc_name yields the default text,
// as for every Text key.
#define NOCTIL_CONFIG_KEYS_ConfOtel(X) \
  X(ConfOtel, "otel_grpc_server_enabled", Bool, p.AppType() == 10, OtelGrpcServerEnabled, "enabled", Std, None) \
  X(ConfOtel, "otel_grpc_server_port", Int, p.ReadInt("net_ipc_port", 6600), OtelGrpcServerPort, "", Std, None) \
  X(ConfOtel, "otel_grpc_server_gzip_enabled", Bool, true, OtelGrpcServerGzipEnabled, "", Std, None) \
  X(ConfOtel, "otel_trace_server_enabled", Bool, true, OtelTraceServerEnabled, "otel_grpc_server_enabled", Std, None) \
  X(ConfOtel, "otel_metric_server_enabled", Bool, false, OtelMetricServerEnabled, "otel_grpc_server_enabled", Std, None) \
  X(ConfOtel, "otel_log_server_enabled", Bool, false, OtelLogServerEnabled, "otel_grpc_server_enabled", Std, None) \
  X(ConfOtel, "otel_trace_queue_size", Int, 5000, OtelTraceQueueSize, "", Std, None) \
  X(ConfOtel, "otel_metric_queue_size", Int, 5000, OtelMetricQueueSize, "", Std, None) \
  X(ConfOtel, "otel_log_queue_size", Int, 5000, OtelLogQueueSize, "", Std, None) \
  X(ConfOtel, "otel_span_collector_max", Int, 100000, OtelSpanCollectorMax, "", Std, None) \
  X(ConfOtel, "otel_attr_dbcon_keys", List, "sql.system, db.connection_string, db.system", OtelAttrDBConKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_sql_keys", List, "db.statement, sql.query", OtelAttrSqlKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_httpc_keys", List, "url.full, http.url, http.target, dns.record.domain, net.peer.name", OtelAttrHttpcKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_httpc_port_keys", List, "net.peer.port, dns.record.port", OtelAttrHttpcPortKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_tx_url_keys", List, "http.url, url.path", OtelAttrTxUrlKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_tx_path_keys", List, "http.route, http.target, tyk.api.path ", OtelAttrTxPathKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_tx_host_keys", List, "http.host", OtelAttrTxHostKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_tx_method_keys", List, "http.method, http.request.method", OtelAttrTxMethodKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_tx_status_keys", List, "http.status_code, http.response.status_code", OtelAttrTxStatusKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_tx_useragent_keys", List, "http.user_agent", OtelAttrTxUAKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_tx_clientip_keys", List, "net.peer.ip,net.socket.peer.addr", OtelAttrTxCIPKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_tx_referer_keys", List, "", OtelAttrTxRfKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_error_keys", List, "error, error.type", OtelAttrErrorKeys, "", Std, None) \
  X(ConfOtel, "otel_events_exception_keys", List, "exception.type", OtelEventsErrorKeys, "", Std, None) \
  X(ConfOtel, "otel_events_error_message_keys", List, "exception.message", OtelEventsErrorMessageKeys, "", Std, None) \
  X(ConfOtel, "otel_events_error_stack_keys", List, "exception.stacktrace", OtelEventsErrorStackKeys, "", Std, None) \
  X(ConfOtel, "otel_events_error_esc_keys", List, "exception.escaped", OtelEventsErrorEscKeys, "", Std, None) \
  X(ConfOtel, "otel_tx_path_setby_name_enabled", Bool, false, OtelTxPathSetByNameEnabled, "", Std, None) \
  X(ConfOtel, "otel_tx_root_span_enabled", Bool, true, OtelTxRootSpanEnabled, "", Std, None) \
  X(ConfOtel, "otel_tx_process_server_span_in_order_enabled", Bool, false, OtelTxProcessServerSpanInOrderEnabled, "", Std, None) \
  X(ConfOtel, "otel_mtrace_stepid_setby_trace_spanid_enabled", Bool, false, OtelMtraceStepIDByTraceEnabled, "", Std, None) \
  X(ConfOtel, "otel_virtual_httpc_enabled", Bool, false, OtelVirtualHttpcEnabled, "", Std, None) \
  X(ConfOtel, "otel_virtual_httpc_name", Text, "external http call", OtelVirtualHttpcName, "", Std, None) \
  X(ConfOtel, "otel_replace_tx_resp_time_enabled", Bool, false, OtelReplaceTxRespTimeEnabled, "", Std, None) \
  X(ConfOtel, "otel_attr_replace_tx_resp_time_keys", List, "duration.kong", OtelAttrReplaceTxRespTimeKeys, "", Std, None) \
  X(ConfOtel, "otel_gateway_enabled", Bool, false, OtelGatewayEnabled, "", Std, None) \
  X(ConfOtel, "otel_attr_tx_gw_time_keys", List, "duration.kong", OtelAttrTxGWTimeKeys, "", Std, None) \
  X(ConfOtel, "otel_attr_tx_api_time_keys", List, "duration.proxy", OtelAttrTxAPITimeKeys, "", Std, None) \
  X(ConfOtel, "otel_f2o_enabled", Bool, false, OtelF2OEnabled, "", Std, OtelF2O) \
  X(ConfOtel, "otel_metric_openmx_enabled", Bool, true, OtelMetricOpenMxEnabled, "", Std, None) \
  X(ConfOtel, "otel_attr_to_message_max_length", Int, 1048576, OtelAttrToMessageMaxLength, "", Std, None) \
  X(ConfOtel, "otel_attr_value_max_length", Int, 16384, OtelAttrValueMaxLength, "", Std, None) \
  X(ConfOtel, "otel_print_spanid_to_name_enabled", Bool, false, OtelPrintSpanIDToNameEnabled, "", Std, None) \
  X(ConfOtel, "debug_otel_grpc_server_enabled", Bool, false, DebugOtelGrpcServerEnabled, "", Std, None) \
  X(ConfOtel, "debug_otel_request_log_enabled", Bool, false, DebugOtelRequestLogEnabled, "", Std, None) \
  X(ConfOtel, "debug_otel_request_log_interval", Int, 300000, DebugOtelRequestLogInterval, "", Std, None) \

// ReadOssEnabled must settle OSSEnabled first, because the log and sbom switches name oss_enabled
// as their parent. Their defaults then pick one by AppType: with the parent on and neither key
// given, type 31 turns on OSSLogEnabled alone, type 32 OSSSbomEnabled alone, and other types
// neither. An explicit value overrides that default, but not the parent: oss_log_enabled=true has
// no effect while OSSEnabled is off. The paths, configs and commands name no switch and are loaded
// anyway, with an empty text meaning that the key was not given or was empty. A new sub-record
// like this one needs its own list plus an entry in both NOCTIL_CONFIG_SUBRECORDS and
// NOCTIL_CONFIG_KEYS_ALL.
#define NOCTIL_CONFIG_KEYS_ConfOSS(X) \
  X(ConfOSS, "oss_enabled", Bool, false, OSSEnabled, "", Hook, ReadOssEnabled) \
  X(ConfOSS, "oss_config_file_read_max", Long, 2097152, OSSReadConfigFileMax, "", Std, None) \
  X(ConfOSS, "oss_log_enabled", Bool, p.AppType() == 31, OSSLogEnabled, "oss_enabled", Std, None) \
  X(ConfOSS, "oss_log_process", Text, "", OSSLogProcess, "", Std, None) \
  X(ConfOSS, "oss_log_process_path", Text, "", OSSLogProcessPath, "", Std, None) \
  X(ConfOSS, "oss_log_process_retry_max", Int, 3, OSSLogProcessRetryMax, "", Std, None) \
  X(ConfOSS, "oss_log_config", Text, "", OSSLogConfig, "", Std, None) \
  X(ConfOSS, "oss_log_config_path", Text, "", OSSLogConfigPath, "", Std, None) \
  X(ConfOSS, "oss_log_command_start", Text, "", OSSLogCommandStart, "", Std, None) \
  X(ConfOSS, "oss_log_command_restart", Text, "", OSSLogCommandRestart, "", Std, None) \
  X(ConfOSS, "oss_log_command_info", Text, "", OSSLogCommandInfo, "", Std, None) \
  X(ConfOSS, "oss_sbom_enabled", Bool, p.AppType() == 32, OSSSbomEnabled, "oss_enabled", Std, None) \
  X(ConfOSS, "oss_sbom_process", Text, "", OSSSbomProcess, "", Std, None) \
  X(ConfOSS, "oss_sbom_process_path", Text, "", OSSSbomProcessPath, "", Std, None) \
  X(ConfOSS, "oss_sbom_config", Text, "", OSSSbomConfig, "", Std, None) \
  X(ConfOSS, "oss_sbom_config_path", Text, "", OSSSbomConfigPath, "", Std, None) \
  X(ConfOSS, "oss_sbom_command_restart", Text, "", OSSSbomCommandRestart, "", Std, None) \
  X(ConfOSS, "oss_sbom_command_start", Text, "", OSSSbomCommandStart, "", Std, None) \

// The sub-records in the order a pass applies them.
#define NOCTIL_CONFIG_SUBRECORDS(R) \
  R(ConfStat) R(ConfPHP) R(ConfCounter) R(ConfLogSink) R(ConfFailover) R(ConfDebugTest) R(ConfGo) \
  R(ConfGoGrpc) R(ConfProfile) R(ConfFowarder) R(ConfTrace) R(ConfOtel) R(ConfOSS)

// Every row, main record first.
#define NOCTIL_CONFIG_KEYS_ALL(X) \
  NOCTIL_CONFIG_KEYS_Main(X) NOCTIL_CONFIG_KEYS_ConfStat(X) NOCTIL_CONFIG_KEYS_ConfPHP(X) \
  NOCTIL_CONFIG_KEYS_ConfCounter(X) NOCTIL_CONFIG_KEYS_ConfLogSink(X) \
  NOCTIL_CONFIG_KEYS_ConfFailover(X) NOCTIL_CONFIG_KEYS_ConfDebugTest(X) NOCTIL_CONFIG_KEYS_ConfGo(X) \
  NOCTIL_CONFIG_KEYS_ConfGoGrpc(X) NOCTIL_CONFIG_KEYS_ConfProfile(X) \
  NOCTIL_CONFIG_KEYS_ConfFowarder(X) NOCTIL_CONFIG_KEYS_ConfTrace(X) NOCTIL_CONFIG_KEYS_ConfOtel(X) \
  NOCTIL_CONFIG_KEYS_ConfOSS(X)

// clang-format on
