/*
 * Checks the configuration record from the outside: a case gives a file text, an application type
 * and environment variables, a ScopedConfig loads them, and the resulting fields are compared as
 * text. Value reads a field through its registry row, and Derived adds the fields that have no key
 * of their own before falling back to Value. Most tests are tables of cases with a ScopedConfig
 * for each case, so the order of cases does not matter. The tests of reloading instead keep one
 * record and change its file, to see which settings stay in force and which actions run.
 */
#include "noctild/agent/config/config.h"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/config/pass.h"
#include "noctild/agent/config/registry.h"
#include "noctild/lang/conf/observer.h"
#include "tessel/util/dateutil/dateutil.h"
#include "tessel/util/hash/hash.h"

namespace noctild::config {
namespace {

using testing::ConfigOptions;
using testing::ScopedConfig;

// Gives the field behind a key as text, so one table can hold switches, numbers and lists. An
// unknown key fails the test and returns a marker instead of following a null row; the marker then
// also fails the caller's comparison.
std::string Value(const Config& c, std::string_view key) {
  const KeyRow* row = FindKey(key);
  EXPECT_NE(row, nullptr) << key;
  return row == nullptr ? "<no such key>" : row->value_text(c);
}

// Pins the size of the table: 484 rows over 480 distinct keys, so some keys have more than one
// row. Adding or removing a row means changing these numbers too.
TEST(ConfigTable, PinsEveryRowAndKey) {
  EXPECT_EQ(KeyRows().size(), 484u);
  EXPECT_EQ(DistinctKeyCount(), 480u);
  // Every switch a row needs is a key of the table, and a switch.
  for (const KeyRow& r : KeyRows()) {
    if (r.needs.empty()) continue;
    const KeyRow* s = FindKey(r.needs);
    // This must stop the test, since the next check reads through the pointer.
    ASSERT_NE(s, nullptr) << r.key;
    // The defaults test calls switch_value of a needed row without a null check and relies on this
    // holding.
    EXPECT_NE(s->switch_value, nullptr) << r.key;
    // A row whose switch is off is expected to read as false, which only makes sense for a Bool.
    EXPECT_EQ(r.type, "Bool") << r.key;
  }
}

// A literal default of the table as the record shows it ("" for a non-literal one).
std::string LiteralDefault(const KeyRow& r) {
  std::string_view d = r.default_text;
  if (d == "true" || d == "false") return std::string(d);
  // The length test keeps a lone quote, which is both front and back, from making size minus 2
  // wrap around. A default written as "PHP" with its quotes comes back as PHP.
  if (d.size() >= 2 && d.front() == '"' && d.back() == '"') {
    return std::string(d.substr(1, d.size() - 2));
  }
  int64_t n = 0;
  // The number must use up the whole text. For 0x10 the parse stops at the x after reading 0, so
  // the text is not taken as a literal and the result is empty.
  if (auto res = std::from_chars(d.data(), d.data() + d.size(), n);
      res.ec == std::errc() && res.ptr == d.data() + d.size()) {
    return std::string(d);
  }
  return {};
}

// Runs in two parts: a loop compares every row whose default can be read from the table itself,
// then a list of cases covers values that need more, such as joined lists, floats and texts that
// depend on the application type or the home directory.
TEST(ConfigDefaults, EmptyHomeGivesEveryTableDefault) {
  ScopedConfig cfg("", 4);
  const Config& c = cfg.config();
  int checked = 0;
  for (const KeyRow& r : KeyRows()) {
    const bool scalar = r.type == "Bool" || r.type == "Int" || r.type == "Long" ||
                        r.type == "Text" || r.type == "LongU16" || r.type == "IntU8" ||
                        r.type == "IntLong";
    // Float, list, set and duration rows are left out, as are rows not read the Std way, because
    // their text in the record need not match the literal in the table.
    if (r.read != "Std" || !scalar) continue;
    std::string want = LiteralDefault(r);
    // An empty result has two meanings: the default is no literal, or it is the empty string
    // literal. Only the first is skipped.
    if (want.empty() && r.default_text != "\"\"") continue;
    // A row whose switch is off reads false whatever its own default says. The switch is taken
    // from the loaded record, not from its default text.
    if (!r.needs.empty() && !FindKey(r.needs)->switch_value(c)) want = "false";
    EXPECT_EQ(r.value_text(c), want) << r.record << " " << r.key;
    ++checked;
  }
  // Guards the filters above: if they came to skip most rows, the loop would pass without checking
  // much.
  EXPECT_GT(checked, 400);
  struct Case {
    std::string_view key;
    std::string want;
  };
  const Case cases[] = {
      {"object_name", "{type}-{ip2}-{ip3}-{process}-{docker}-{ips}"},
      {"app_name", "PHP"},
      {"noctil.server.host", ""},
      {"noctil.server.port", "6600"},
      {"net_ipc_host", "127.0.0.1"},
      {"net_ipc_port", "6600"},
      {"tx_load_factor", "0.75"},
      {"log.cooltime", "180000"},
      {"active_stat_reset_duration", "100"},
      {"correction_factor_cpu", "1"},
      {"profile_http_header_ignore_keys",
       "accept,accept_language,connection,host,referer,user_agent"},
      {"ignore_http_method", "PATCH,OPTIONS,HEAD,TRACE"},
      {"otel_attr_tx_path_keys", "http.route,http.target,tyk.api.path"},
      {"active_stack_enabled", "false"},
      {"profile_sql_param_enabled", "false"},
      {"trace_sql_normalize_enabled", "true"},
      {"otel_grpc_server_port", "6600"},
      {"oss_enabled", "false"},
      {"perfcounter_jason_path", cfg.home() + "/perfcounter.json"},
      {"shm_access_account", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(Value(c, k.key), k.want) << k.key;
  // The field holds four times apdex_time, so 4800 stands for a setting of 1200.
  EXPECT_EQ(c.ApdexTime4T, 4800);
  // 1 is the mode with no special profile switch on; the rule cases below show circular, large and
  // split giving 2, 3 and 4.
  EXPECT_EQ(c.InternalTraceCollectingMode, 1);
  // 2 is the value when users are traced but not by IP; the rule cases show 0 with tracing of
  // users off and 1 with trace_user_using_ip.
  EXPECT_EQ(c.TraceUserUsingType, 2);
  EXPECT_EQ(c.TraceStepMaxCount, 1024);
  EXPECT_EQ(c.AppType, 4);
}

// One lookup: application type, file text, environment, the key asked for and the text its field
// must show.
struct LookupCase {
  int16_t app;
  std::string text;
  platform::env::Vars env;
  std::string_view key;
  std::string want;
};

// Shows which source wins. For type 4 the file needs the noctil. prefix, and a bare net_udp_port
// is ignored; type 3 takes the bare name first, and types 20 and 21 take vantrelux. first. The
// file beats the environment unless use_env_first is true, which may itself come from either
// place. In the environment the bare name beats the NOCTIL_ one. A key present but empty in the
// file still counts as found: accesskey= hides NOCTIL_ACCESSKEY unless the environment goes first.
TEST(ConfigLookup, FileEnvironmentPrefixAndUseEnvFirst) {
  // A number that does not parse or fit leaves the default, so 65536x and 2147483648 both give
  // 6600, while -2147483648 fits 32 bits and is kept as it is. In lists a zero-length entry is
  // dropped but a blank one stays as an empty text: a, ,b,,c gives a, an empty entry, b and c. An
  // empty debug_tcpsend_packs falls back to its default. A placeholder may name an environment
  // variable or a key that stands later in the file, and a single backslash before an ordinary
  // character disappears.
  const LookupCase cases[] = {
      {4, "noctil.net_udp_port=7001\nnet_udp_port=7002\n", {}, "net_udp_port", "7001"},
      {4, "net_udp_port=7002\n", {}, "net_udp_port", "6600"},
      {4, "", {{"NOCTIL_NET_UDP_PORT", " 7003 "}}, "net_udp_port", "7003"},
      {4, "", {{"net_udp_port", "7004"}, {"NOCTIL_NET_UDP_PORT", "7003"}}, "net_udp_port", "7004"},
      {4, "noctil.net_udp_port=7001\n", {{"NOCTIL_NET_UDP_PORT", "7003"}}, "net_udp_port", "7001"},
      {4,
       "noctil.net_udp_port=7001\nnoctil.use_env_first=true\n",
       {{"NOCTIL_NET_UDP_PORT", "7003"}},
       "net_udp_port",
       "7003"},
      {4,
       "noctil.net_udp_port=7001\n",
       {{"NOCTIL_NET_UDP_PORT", "7003"}, {"NOCTIL_USE_ENV_FIRST", "true"}},
       "net_udp_port",
       "7003"},
      {3, "net_udp_port=7002\nnoctil.net_udp_port=7001\n", {}, "net_udp_port", "7002"},
      {21, "vantrelux.net_udp_port=7005\nnoctil.net_udp_port=7001\n", {}, "net_udp_port", "7005"},
      {4, "noctil.accesskey=\n", {{"NOCTIL_ACCESSKEY", "k"}}, "accesskey", ""},
      {4,
       "noctil.accesskey=\nnoctil.use_env_first=true\n",
       {{"NOCTIL_ACCESSKEY", "k"}},
       "accesskey",
       "k"},
      {4, "", {{"NOCTIL_LICENSE", "lic"}}, "accesskey", "lic"},
      {4, "noctil.enabled=yes\n", {}, "enabled", "true"},
      {4, "noctil.enabled=False\n", {}, "enabled", "false"},
      {4, "noctil.net_udp_port=65536x\n", {}, "net_udp_port", "6600"},
      {4, "noctil.net_udp_port=+7001\n", {}, "net_udp_port", "7001"},
      {4, "noctil.net_udp_port=2147483648\n", {}, "net_udp_port", "6600"},
      {4, "noctil.net_udp_port=-2147483648\n", {}, "net_udp_port", "-2147483648"},
      {4, "noctil.tx_max_count= 42 \n", {}, "tx_max_count", "42"},
      {4, "noctil.correction_factor_cpu=1e39\n", {}, "correction_factor_cpu", "1"},
      {4, "noctil.correction_factor_cpu=-2.5e-1\n", {}, "correction_factor_cpu", "-0.25"},
      {4, "noctil.correction_factor_cpu=nan\n", {}, "correction_factor_cpu", "1"},
      {4,
       "noctil.server.host=10.0.0.1:6600,10.0.0.2\n",
       {},
       "noctil.server.host",
       "10.0.0.1,6600,10.0.0.2"},
      {20,
       "vantrelux.server.host=h1\nnoctil.server.host=h2\nvantrelux.server.port=7\n",
       {},
       "noctil.server.host",
       "h1"},
      {20, "vantrelux.server.port=7\nnoctil.server.port=8\n", {}, "noctil.server.port", "7"},
      {4, "noctil.server.port=8\nnoctil.vantrelux.server.port=7\n", {}, "noctil.server.port", "8"},
      {4, "noctil.query_string_urls=a, ,b,,c\n", {}, "query_string_urls", "a,,b,c"},
      {4,
       "noctil.app_name=${SHOP}-${noctil.net_udp_port}\nnoctil.net_udp_port=7\n",
       {{"SHOP", "shop"}},
       "app_name",
       "shop-7"},
      {4, "noctil.app_name=C:\\\\apps\\\\shop\n", {}, "app_name", "C:\\apps\\shop"},
      {4, "noctil.app_name=C:\\apps\\shop\n", {}, "app_name", "C:appsshop"},
      {4, "noctil.status_ignore=404, x, 500\n", {}, "status_ignore", "404,500"},
      {4, "noctil.debug_tcpsend_packs=\n", {}, "debug_tcpsend_packs", "CounterPack1"},
  };
  for (const LookupCase& c : cases) {
    ScopedConfig cfg(ConfigOptions{c.text, c.app, c.env, nullptr});
    EXPECT_EQ(Value(cfg.config(), c.key), c.want) << c.app << " " << c.text;
  }
}

// The parsers take the whole text or give no value: one optional sign, no blanks, no trailing
// characters. The blanks that the lookup test accepts around 42 must therefore be gone before the
// parser sees the text.
TEST(ConfigLookup, StrictNumberAndSwitchTexts) {
  EXPECT_EQ(ParseInt32Strict("+7"), 7);
  EXPECT_EQ(ParseInt32Strict("-2147483648"), INT32_MIN);
  for (const char* bad : {"", "+", "-", "2147483648", "7.0", "0x10", " 7", "+-7", "1_000"}) {
    EXPECT_FALSE(ParseInt32Strict(bad)) << bad;
  }
  EXPECT_EQ(ParseInt64Strict("-9223372036854775808"), INT64_MIN);
  // One more than the largest 64-bit value, so it must be refused and not wrapped.
  EXPECT_FALSE(ParseInt64Strict("9223372036854775808"));
  // The numbers compared here are exact in binary, so plain equality is enough.
  EXPECT_EQ(ParseFloatStrict("+0.25"), 0.25f);
  EXPECT_EQ(ParseFloatStrict("-2e3"), -2000.0f);
  EXPECT_EQ(ParseFloatStrict(".5"), 0.5f);
  // 1e39 is beyond the largest float, about 3.4e38, and is refused like nan and inf instead of
  // becoming infinity.
  for (const char* bad : {"", "nan", "inf", "-inf", "1e39", "0x1p3", "1,5", "+-1", "1.5f"}) {
    EXPECT_FALSE(ParseFloatStrict(bad)) << bad;
  }
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolWord(on), true);
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBoolWord(off), false);
  }
  // No value differs from off: a word outside the two lists leaves the default in force, as
  // enabled=yes does in the lookup test.
  for (const char* other : {"yes", "on", "tRUE", ""}) EXPECT_FALSE(ParseBoolWord(other));
}

// List entries are trimmed and empty ones dropped before hashing, so the first line of the file
// gives three hashes and the second gives two.
TEST(ConfigLookup, SetsOfHashesAndIgnoredUrls) {
  ScopedConfig cfg(
      "noctil.biz_exceptions=java.lang.RuntimeException, Exception,,\xC3\xA9\n"
      "noctil.trace_ignore_url_set=/health, /ping,,\n"
      "noctil.trace_ignore_url_prefix=/static/\n");
  const Config& c = cfg.config();
  EXPECT_TRUE(c.BizExceptions.Contains(-2050985813));
  EXPECT_TRUE(c.BizExceptions.Contains(-809373649));
  // The two bytes are 195 and 169, and the hash multiplies by 31 at each step: 195 * 31 + 169 =
  // 6214. Signed bytes would give -1978.
  EXPECT_TRUE(c.BizExceptions.Contains(6214));  // bytes count as 0 to 255
  EXPECT_EQ(c.BizExceptions.Size(), 3);
  // The flag follows the set: on here because biz_exceptions has entries, and off on the next line
  // because the file names no exceptions to ignore.
  EXPECT_TRUE(c.EnableBizExceptions_);
  EXPECT_FALSE(c.EnableIgnoreExceptions_);
  EXPECT_EQ(c.TraceIgnoreUrlSet.Size(), 2);
  // The first two addresses match by hash, the third only by the prefix, the last by neither.
  const struct {
    std::string url;
    bool ignored;
  } urls[] = {{"/health", true}, {"/ping", true}, {"/static/a.css", true}, {"/api", false}};
  for (const auto& u : urls) {
    // The caller supplies the hash, and it must be that of the same text, since the set is
    // searched by hash and the prefix by text.
    EXPECT_EQ(IsIgnoreTrace(tessel::hash::HashStr(u.url), u.url), u.ignored) << u.url;
  }
}

// One file text and the values that must follow from it, several at a time because one key can
// change many fields. The environment comes last with an empty default, so most cases can omit it.
struct RuleCase {
  int16_t app;
  std::string text;
  std::vector<std::pair<std::string_view, std::string>> want;  // key (or derived field) -> value
  platform::env::Vars env = {};
};

// Derived fields by name, besides the keys of the registry.
std::string Derived(const Config& c, std::string_view name) {
  // Names here are those of record fields, and they can sit beside a similar key: OKIND is the
  // number hashed from the text that noctil.okind shows.
  const std::map<std::string_view, std::function<std::string(const Config&)>> fields = {
      {"ApdexTime4T", [](const Config& c) { return std::to_string(c.ApdexTime4T); }},
      {"MtraceSpecHash", [](const Config& c) { return std::to_string(c.MtraceSpecHash); }},
      {"CollectingMode",
       [](const Config& c) { return std::to_string(c.InternalTraceCollectingMode); }},
      {"TraceStepHeavyCount",
       [](const Config& c) { return std::to_string(c.TraceStepHeavyCount); }},
      {"TraceStepNormalCount",
       [](const Config& c) { return std::to_string(c.TraceStepNormalCount); }},
      {"TraceUserUsingType", [](const Config& c) { return std::to_string(c.TraceUserUsingType); }},
      {"TraceUserHeaderTicketEnabled",
       [](const Config& c) { return c.TraceUserHeaderTicketEnabled ? "true" : "false"; }},
      {"IsTraceIgnoreUrlPrefix",
       [](const Config& c) { return c.IsTraceIgnoreUrlPrefix ? "true" : "false"; }},
      {"OKIND", [](const Config& c) { return std::to_string(c.OKIND); }},
      {"ONODE", [](const Config& c) { return std::to_string(c.ONODE); }},
      {"PodName", [](const Config& c) { return c.PodName.Str(); }},
      {"NoctilMicroEnabled",
       [](const Config& c) { return c.NoctilMicroEnabled ? "true" : "false"; }},
  };
  auto it = fields.find(name);
  // A misspelt field name ends up in Value and fails there as an unknown key.
  return it != fields.end() ? it->second(c) : Value(c, name);
}

// Checks how keys correct one another once they are read. The correction lands in the field
// itself, so a key can show a value that is not in the file: with stat_enabled=false, an explicit
// stat_zip_enabled=true still reads false.
TEST(ConfigRules, TheRulesOfTheKeyTables) {
  // Switches that enabled=false turns off for application type 4. The case below sets
  // stat_enabled=true as well, to show that the master switch wins, while stat_ipurl_enabled and
  // stat_tx_max_count keep what the file gives them.
  const std::string counters_off[] = {"stat_enabled",
                                      "counter_enabled",
                                      "tag_counter_enabled",
                                      "realtime_user_enabled",
                                      "_counter_enabled_tranx",
                                      "_counter_enabled_act",
                                      "_counter_enabled_user",
                                      "_counter_enabled_httpc",
                                      "_counter_enabled_sql",
                                      "_counter_enabled_agentinfo",
                                      "_counter_enabled_heap",
                                      "_counter_enabled_proc",
                                      "_counter_enabled_pack_ver",
                                      "_counter_enabled_sys_perf_kube",
                                      "_counter_enabled_sys_perf",
                                      "_counter_enabled_act_stat",
                                      "_counter_enabled_db_pool",
                                      "transaction_enabled",
                                      "go.sql_profile_enabled",
                                      "go.counter_enabled",
                                      "go.grpc_profile_enabled",
                                      "go.grpc_profile_stream_client_enabled"};
  RuleCase enabled_off{4,
                       "noctil.enabled=false\nnoctil.stat_ipurl_enabled=true\n"
                       "noctil.stat_tx_max_count=7\nnoctil.stat_enabled=true\n",
                       {{"stat_ipurl_enabled", "true"}, {"stat_tx_max_count", "7"}}};
  for (const std::string& k : counters_off) enabled_off.want.emplace_back(k, "false");

  // Limits differ by key. counter_timeout goes from 500 up to 1000 and from 9000 down to 4000, but
  // -1 becomes 0. master_agent_port is kept in 16 bits, so 70000 becomes 70000 - 65536 = 4464.
  // apdex_time times four stops at 2147483647 instead of overflowing. The normal step count may
  // not pass the heavy one: 2000 with a heavy count of 900 gives 900. When several profile modes
  // are on, split beats large and large beats circular. otel_grpc_server_port follows a
  // net_ipc_port in the file, but not a net_udp_port.
  const std::vector<RuleCase> cases = {
      enabled_off,
      {4,
       "noctil.stat_enabled=false\nnoctil.stat_zip_enabled=true\n",
       {{"stat_zip_enabled", "false"},
        {"stat_1m_enabled", "false"},
        {"stat_ip_enabled", "false"},
        {"stat_domain_enabled", "false"},
        {"stat_mtrace_enabled", "false"},
        {"stat_login_enabled", "false"},
        {"stat_referer_enabled", "false"},
        {"stat_txstatus_enabled", "true"}}},
      {4, "noctil.counter_timeout=500\n", {{"counter_timeout", "1000"}}},
      {4, "noctil.counter_timeout=9000\n", {{"counter_timeout", "4000"}}},
      {4, "noctil.counter_timeout=-1\n", {{"counter_timeout", "0"}}},
      {31,
       "enabled=false\n",
       {{"oss_enabled", "true"}, {"oss_log_enabled", "true"}, {"oss_sbom_enabled", "false"}}},
      {32, "", {{"oss_enabled", "true"}, {"oss_sbom_enabled", "true"}}},
      {30, "", {{"oss_enabled", "true"}, {"oss_log_enabled", "false"}}},
      {30, "enabled=false\n", {{"oss_enabled", "false"}}},
      {4,
       "noctil.otel_f2o_enabled=true\nnoctil.tx_status_meter_enabled=false\n"
       "noctil.stat_txstatus_enabled=false\n",
       {{"otel_tx_path_setby_name_enabled", "true"},
        {"otel_mtrace_stepid_setby_trace_spanid_enabled", "true"},
        {"otel_virtual_httpc_enabled", "true"},
        {"otel_replace_tx_resp_time_enabled", "true"},
        {"otel_gateway_enabled", "true"},
        {"tx_status_meter_enabled", "true"},
        {"stat_txstatus_enabled", "true"},
        {"stat_txgw_enabled", "true"},
        {"transaction_status_error_enable", "true"}}},
      {4, "noctil.license=L\n", {{"accesskey", "L"}}},
      {4, "noctil.license=L\nnoctil.accesskey=K\n", {{"accesskey", "K"}}},
      {4, "noctil.object_name=obj\nnoctil.name=named\n", {{"object_name", "named"}}},
      {4, "noctil.object_name=obj\n", {{"object_name", "obj"}}},
      {8,
       "",
       {{"object_name", "{type}-{ip2}-{ip3}-{cmd}-{cmd_full}"},
        {"app_name", "GO"},
        {"fowarder_enabled", "true"},
        {"active_stack_enabled", "false"}}},
      {3,
       "",
       {{"app_name", "Python"},
        {"active_stack_enabled", "true"},
        {"object_name", "{type}-{ip2}-{ip3}-{process}"}}},
      {10,
       "",
       {{"otel_grpc_server_enabled", "true"},
        {"otel_trace_server_enabled", "true"},
        {"object_name", "{type}-{hostname}-{ip2}-{ip3}"}}},
      {21, "", {{"object_name", "KVR-{type}-{ip2}-{ip3}-{process}-{docker}"}, {"app_name", "APP"}}},
      // 49 ASCII bytes and a 2-byte character that begins at byte 49: it stays; the next goes.
      {4,
       "noctil.app_name=" + std::string(49, 'a') + "\xC3\xA9\xC3\xA9\n",
       {{"app_name", std::string(49, 'a') + "\xC3\xA9"}}},
      {4, "noctil.watchlog_read_count=0\n", {{"watchlog_read_count", "1"}}},
      {4,
       "noctil.logsink_enabled=true\nnoctil.watchlog_enabled=false\n",
       {{"watchlog_enabled", "true"}, {"logsink_zip_enabled", "true"}}},
      {4, "", {{"logsink_zip_enabled", "false"}}},
      {4, "noctil.debug_gc_percent=5000\n", {{"debug_gc_percent", "1000"}}},
      {4, "noctil.master_agent_port=70000\n", {{"master_agent_port", "4464"}}},
      {4,
       "noctil.profile_step_max_count=500\n",
       {{"profile_step_heavy_count", "500"},
        {"profile_step_normal_count", "500"},
        {"TraceStepHeavyCount", "500"},
        {"TraceStepNormalCount", "500"}}},
      {4,
       "noctil.profile_step_normal_count=2000\nnoctil.profile_step_heavy_count=900\n",
       {{"profile_step_heavy_count", "900"}, {"profile_step_normal_count", "900"}}},
      {4,
       "noctil.trace_sql_normalize_enabled=false\n",
       {{"trace_sql_normalize_enabled", "true"}, {"profile_sql_param_enabled", "true"}}},
      {4,
       "noctil.trace_sql_normalize_enabled=false\nnoctil.profile_sql_param_enabled=false\n",
       {{"profile_sql_param_enabled", "false"}}},
      {4,
       "noctil._profile_position_sql_hash=5\nnoctil.profile_position_sql=x\n",
       {{"_profile_position_sql_hash", std::to_string(tessel::hash::HashStr("x"))}}},
      {4, "noctil._profile_position_sql_hash=5\n", {{"_profile_position_sql_hash", "5"}}},
      {4, "noctil.mtrace_rate=150\n", {{"mtrace_rate", "100"}}},
      {4, "noctil.mtrace_rate=-5\n", {{"mtrace_rate", "0"}}},
      {4,
       "noctil.mtrace_spec=a,b\n",
       {{"mtrace_spec", "a_b"}, {"MtraceSpecHash", std::to_string(tessel::hash::HashStr("a_b"))}}},
      {4,
       "noctil.txtext_error_length=0\nnoctil.txtext_error_enabled=true\n",
       {{"txtext_error_enabled", "false"}}},
      {4,
       "noctil.split_profile_enabled=true\nnoctil.large_profile_enabled=true\n",
       {{"CollectingMode", "4"}}},
      {4,
       "noctil.large_profile_enabled=true\nnoctil.circular_profile_enabled=true\n",
       {{"CollectingMode", "3"}}},
      {4, "noctil.circular_profile_enabled=true\n", {{"CollectingMode", "2"}}},
      {4,
       "noctil.hitmap_ver_event_warn_percent=120\nnoctil.hitmap_ver_event_fatal_percent=-3\n",
       {{"hitmap_ver_event_warn_percent", "100"}, {"hitmap_ver_event_fatal_percent", "0"}}},
      {4, "noctil.meter_self_buffer_min=400\n", {{"meter_self_buffer_max", "400"}}},
      {4, "noctil.apdex_time=500\n", {{"ApdexTime4T", "2000"}}},
      {4, "noctil.apdex_time=1000000000\n", {{"ApdexTime4T", "2147483647"}}},
      {4, "noctil.net_ipc_port=7000\n", {{"otel_grpc_server_port", "7000"}}},
      {4,
       "noctil.net_udp_port=7002\nnoctil.net_udp_host=10.1.1.1\n",
       {{"net_ipc_port", "7002"}, {"net_ipc_host", "10.1.1.1"}, {"otel_grpc_server_port", "6600"}}},
      {4, "noctil.tx_load_factor=0\n", {{"tx_load_factor", "0.75"}}},
      {4, "noctil.tx_load_factor=-1\n", {{"tx_load_factor", "0.75"}}},
      {4, "noctil.tx_load_factor=0.5\n", {{"tx_load_factor", "0.5"}}},
      {20,
       "",
       {{"realtime_user_enabled", "false"},
        {"tx_caller_meter_enabled", "false"},
        {"sql_dbc_meter_enabled", "false"},
        {"httpc_host_meter_enabled", "false"},
        {"actx_meter_enabled", "false"},
        {"tx_caller_meter_pkind_enabled", "true"}}},
      {3,
       "exit_with_parent_process_enabled=true\n",
       {{"exit_with_parent_process_enabled", "true"}}},
      {4,
       "noctil.exit_with_parent_process_enabled=true\n",
       {{"exit_with_parent_process_enabled", "false"}}},
      {4,
       "noctil.trace_user_enabled=false\nnoctil.trace_user_using_ip=true\n",
       {{"TraceUserUsingType", "0"}}},
      {4,
       "noctil.trace_user_using_ip=true\nnoctil.trace_user_header_ticket=t\n",
       {{"TraceUserUsingType", "1"}, {"TraceUserHeaderTicketEnabled", "true"}}},
      {4, "noctil.trace_ignore_url_prefix= \n", {{"IsTraceIgnoreUrlPrefix", "false"}}},
      {4,
       "",
       {{"noctil.okind", "web-7d9f8"},
        {"PodName", "web-7d9f8-abcde"},
        {"NoctilMicroEnabled", "true"},
        {"noctil.onode", "n1"},
        {"OKIND", std::to_string(tessel::hash::HashStr("web-7d9f8"))},
        {"ONODE", std::to_string(tessel::hash::HashStr("n1"))}},
       {{"POD_NAME", "web-7d9f8-abcde"}, {"NODE_IP", "n1"}}},
      {4,
       "noctil.okind=kind\n",
       {{"noctil.okind", "kind"}, {"NoctilMicroEnabled", "false"}, {"noctil.onode", "node"}},
       {{"OKIND", " env "}, {"NODE_NAME", "node"}, {"NODE_IP", "ip"}}},
      {4, "", {{"noctil.okind", "env"}, {"ONODE", "0"}}, {{"OKIND", " env "}}},
      {4, "", {{"noctil.okind", ""}, {"OKIND", "0"}}, {{"PODNAME", "-abc"}}},
  };
  // The environment matters only in the last cases, which settle the object kind and node. The
  // kind comes from the file, then from OKIND trimmed, then from the pod name cut at its last
  // dash: web-7d9f8-abcde gives web-7d9f8, and -abc gives an empty kind whose hash field is 0.
  // NODE_NAME beats NODE_IP.
  for (const RuleCase& rc : cases) {
    ScopedConfig cfg(ConfigOptions{rc.text, rc.app, rc.env, nullptr});
    for (const auto& [k, want] : rc.want) {
      EXPECT_EQ(Derived(cfg.config(), k), want) << rc.app << " [" << rc.text << "] " << k;
    }
  }
}

TEST(ConfigRules, AValueThatStopsParsingKeepsTheLoadFactor) {
  ScopedConfig cfg("noctil.tx_load_factor=0.5\n");
  // On a first load a value that does not parse gives the default, 0.75. Here a pass has already
  // stored 0.5, and that stays.
  cfg.Set("noctil.tx_load_factor", "x");
  EXPECT_EQ(cfg.config().TxDefaultLoadFactor, 0.5f);
}

// Both actions answer to a change of value, not to a pass: applying the same number again must
// neither log nor close.
TEST(ConfigRules, GcPercentChangesAndSessionCloseAreLoggedOnce) {
  ScopedConfig cfg("noctil._log_interval=0\nnoctil.debug_gc_percent=300\n");
  EXPECT_TRUE(cfg.log().Contains("[NC211-01] Change GC Percent 300"));
  // Taken as a baseline, because loading runs more than one pass and the count at this point is
  // not what the test is about.
  const size_t changes = cfg.log().Count("NC211-01");
  int closed = 0;
  SetDebugCloseTcpFunc([&closed] { ++closed; });
  cfg.Set("noctil.debug_close_tcp", "1");
  // Writes the value already in force, so the closer must not run a second time; the reload after
  // it is the same check without a write.
  cfg.Set("noctil.debug_close_tcp", "1");
  cfg.Reload();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(cfg.log().Count(">>>>"), 1u);
  EXPECT_EQ(cfg.log().Count("NC211-01"), changes);
  cfg.Set("noctil.debug_gc_percent", "400");
  EXPECT_EQ(cfg.log().Count("NC211-01"), changes + 1);
  // The closer holds a reference to the local counter, so it is taken out before the counter goes
  // out of scope. The next test does the same.
  SetDebugCloseTcpFunc(nullptr);
}

// The link's close action takes the link's own locks, under which a connecting thread writes the
// object id into the file (SetValues takes the file lock): the action must run with the file lock
// released, or the two threads would wait for each other.
TEST(ConfigRules, SessionCloseRunsWithoutTheFileLock) {
  ScopedConfig cfg("");
  int closed = 0;
  bool file_lock_free = false;
  SetDebugCloseTcpFunc([&] {
    ++closed;
    // The lock is tried from a second thread, because try_lock on a std::mutex that the calling
    // thread already holds is undefined. The join makes the result visible before the closer
    // returns.
    std::thread other([&] {
      std::unique_lock<std::mutex> held(cfg.store().mu, std::try_to_lock);
      file_lock_free = held.owns_lock();
    });
    other.join();
  });
  cfg.Set("noctil.debug_close_tcp", "1");
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(file_lock_free);
  // Deleting the file applies an empty one: the value moves back to 0, which closes again.
  cfg.Remove();
  EXPECT_EQ(closed, 2);
  SetDebugCloseTcpFunc(nullptr);
}

// A load takes effect as a whole or not at all. The accesskey line of the broken file is fine and
// comes before the bad one, yet k2 is not applied and the observers are not told.
TEST(ConfigLoad, ABrokenFileKeepsTheSettingsInForce) {
  ScopedConfig cfg("noctil.accesskey=k\nnoctil.server.host=h1\n");
  int observed = 0;
  conf::AddConfObserver("counter", [&observed] { ++observed; });
  cfg.Write("noctil.accesskey=k2\nnoctil.bad=${nothing\n");
  const Config& c = cfg.config();
  EXPECT_EQ(c.AccessKey.Str(), "k");
  EXPECT_EQ(Value(c, "noctil.server.host"), "h1");
  EXPECT_EQ(observed, 0);
  ASSERT_EQ(cfg.log().Count("NC214-01"), 1u);
  EXPECT_TRUE(cfg.log().Contains("malformed expression"));
  // A later good file is applied normally, so a failed load does not block the ones after it. The
  // observer count of 1 belongs to this load alone.
  cfg.Write("noctil.accesskey=k3\n");
  EXPECT_EQ(c.AccessKey.Str(), "k3");
  EXPECT_EQ(observed, 1);
}

TEST(ConfigLoad, TheFirstLinesReachTheLogFile) {
  ScopedConfig cfg("");
  // The name of the log file carries the day of the logger's own clock, so the path is built from
  // that clock and not from the system date.
  const std::string log =
      testing::ReadTextFile(cfg.home() + "/logs/noctil-boot-" +
                            tessel::dateutil::YYYYMMDD(cfg.log().logger().clock().Now()) + ".log");
  // The logger joins its arguments without a blank, hence HOME directly followed by the path and
  // APP_TYPE4 below.
  EXPECT_NE(log.find("[NC211-03] NOCTIL HOME" + cfg.home()), std::string::npos);
  EXPECT_NE(log.find("[NC216] APP_TYPE4"), std::string::npos);
  EXPECT_NE(log.find("[Config] okind_name=, onode_name="), std::string::npos);
  EXPECT_NE(log.find("[NC214] Config: " + cfg.File()), std::string::npos);
}

// The home directory is returned as written, while the file path is cleaned: /a/./b/../c/ stays so
// as home but gives /a/c/noctil.conf. A configuration home replaces the home directory in the path
// and is not appended to it, so h and ../c give ../c/noctil.conf. For type 4, NOCTIL_CONFIG_HOME
// beats the PHP variable, which type 3 ignores altogether.
TEST(ConfigHome, HomeAndFileFromTheEnvironment) {
  struct Case {
    int app;
    platform::env::Vars env;
    std::string home, file;
  };
  const Case cases[] = {
      {4, {}, ".", "noctil.conf"},
      {4, {{"NOCTIL_HOME", "/a/./b/../c/"}}, "/a/./b/../c/", "/a/c/noctil.conf"},
      {4, {{"NOCTIL_HOME", "/h"}, {"NOCTIL_PHP_HOME", "/php"}}, "/php", "/php/noctil.conf"},
      {3, {{"NOCTIL_HOME", "/h"}, {"NOCTIL_PHP_HOME", "/php"}}, "/h", "/h/noctil.conf"},
      {22, {{"NOCTIL_DOTNET_HOME", "/net"}}, "/net", "/net/noctil.conf"},
      {4, {{"NOCTIL_PHP_CONFIG_HOME", "/pc"}, {"NOCTIL_PHP_CONFIG", "x.conf"}}, ".", "/pc/x.conf"},
      {4, {{"NOCTIL_PHP_CONFIG_HOME", "/pc"}, {"NOCTIL_CONFIG_HOME", "/c"}}, ".", "/c/noctil.conf"},
      {4, {{"NOCTIL_PHP_CONFIG_HOME", "/pc"}}, ".", "/pc/noctil.conf"},
      {3, {{"NOCTIL_PHP_CONFIG_HOME", "/pc"}, {"NOCTIL_CONFIG", "y.conf"}}, ".", "y.conf"},
      {3, {{"NOCTIL_HOME", "h"}, {"NOCTIL_CONFIG_HOME", "../c"}}, "h", "../c/noctil.conf"},
  };
  for (const Case& c : cases) {
    // Each case sees its own variables, and the overloads that take a type are used so that no
    // record is needed.
    platform::env::ScopedEnvironment env(c.env);
    EXPECT_EQ(GetNoctilHome(c.app), c.home);
    EXPECT_EQ(GetConfFile(c.app), c.file);
  }
}

// The value may follow as the next argument or after an equals sign, and the option name may be
// -t, -T or -type. The first argument that looks like the option decides, even when its value is
// missing or bad: later ones are not tried.
TEST(ConfigAppType, FromTheProgramArguments) {
  using internal::AppTypeFromArgs;
  EXPECT_EQ(AppTypeFromArgs({"noctild", "-t", "4"}), 4);
  EXPECT_EQ(AppTypeFromArgs({"noctild", "-t=4"}), 4);
  EXPECT_EQ(AppTypeFromArgs({"noctild", "-T=21", "-t=4"}), 21);
  EXPECT_EQ(AppTypeFromArgs({"noctild", "-type=7"}), 7);
  EXPECT_EQ(AppTypeFromArgs({"noctild", "-t"}), std::nullopt);
  EXPECT_EQ(AppTypeFromArgs({"noctild", "-tx", "-t=4"}), std::nullopt);  // the first "-t" decides
  EXPECT_EQ(AppTypeFromArgs({"noctild", "-t", "php"}), std::nullopt);
  // Two dashes do not match, so the test program's own options are not taken for a type.
  EXPECT_EQ(AppTypeFromArgs({"noctild", "--gtest_filter=x"}), std::nullopt);
  // 65540 - 65536 = 4.
  EXPECT_EQ(AppTypeFromArgs({"noctild", "-t=65540"}), 4);  // kept in 16 bits
}

// The cut is made at the last dash, so only the final part of a pod name goes. A dash at the very
// start leaves nothing before it and gives the same empty text as no dash.
TEST(ConfigQueries, CutOutAndInArray) {
  EXPECT_EQ(cutOut("web-7d9f8-abcde", "-"), "web-7d9f8");
  EXPECT_EQ(cutOut("-abc", "-"), "");
  EXPECT_EQ(cutOut("abc", "-"), "");
  EXPECT_EQ(cutOut("", "-"), "");
  // Neither entry equals the text asked for as written; both sides become PATCH once trimmed and
  // upper-cased.
  const std::vector<std::string> methods = {" patch", "OPTIONS "};
  EXPECT_TRUE(InArray("Patch ", methods));
  EXPECT_FALSE(InArray("GET", methods));
}

}  // namespace
}  // namespace noctild::config
