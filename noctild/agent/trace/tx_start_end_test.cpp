/*
 * Feeds transaction start, end and combined start-end messages through a test harness and checks
 * what comes out: the context handed to the profile queue, the record given to the service meter,
 * and the harness's logs and announcements. One table holds the scenarios, each pairing a
 * configuration text with a script that puts messages and a check that reads the results. The
 * check runs after the script has finished and the ended context has been taken. A fresh harness
 * per scenario keeps transaction ids, settings and recorded meters from leaking into the next one.
 * The last test calls the query string filter directly, without messages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "noctild/agent/trace/trace_testing.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {
namespace {

using tessel::hash::HashStr;
using tessel::service::TxRecord;
using testing::TraceHarness;

// What a script left: the context that reached the profile queue (null when none did) and the
// record the service meter got (null when it got none).
struct Outcome {
  // Gives checks access to the harness's other recordings, such as users, statuses and log lines.
  TraceHarness& h;
  // Not owned: the ContextPtr in RunScripts keeps the context alive, so the pointer is good only
  // while the check runs.
  const TraceContext* ended;
  // Points at the last element of h.meters.records, so a case with several transactions indexes
  // that vector instead.
  const TxRecord* record;
};

struct ScriptCase {
  const char* name;
  // Settings as key=value lines, each ended by a newline; an empty text sets no key.
  std::string conf;
  std::function<void(TraceHarness&)> script;
  std::function<void(const Outcome&)> check;
};

void RunScripts(const std::vector<ScriptCase>& cases) {
  for (const ScriptCase& tc : cases) {
    // All scenarios share one TEST, so this name is what tells which one failed. A fatal ASSERT in
    // a check returns only from that lambda, and the loop goes on to the next case.
    SCOPED_TRACE(tc.name);
    TraceHarness h(tc.conf);
    tc.script(h);
    // Taken after the script and held in a local, because Outcome carries only the raw pointer.
    ContextPtr ended = h.TakeEnded();
    const TxRecord* record = h.meters.records.empty() ? nullptr : &h.meters.records.back();
    tc.check(Outcome{h, ended.get(), record});
  }
}

TEST(TxStartEndTest, MessageScriptsGiveContextAndMeterRecord) {
  RunScripts({
      {"host prefix with port on the start path", "noctil.profile_http_host_enabled=true\n",
       [](TraceHarness& h) {
         h.Put(h.Start(1, "h:8080", "/a"));
         h.Put(h.End(1));
       },
       [](const Outcome& o) {
         ASSERT_NE(o.ended, nullptr);
         // The name is "/" + host + path. A separate start keeps the port, so "h:8080" and "/a"
         // give "/h:8080/a", and both hashes are taken from that full name.
         EXPECT_EQ(o.ended->ServiceName, "/h:8080/a");
         EXPECT_EQ(o.ended->ServiceHash, HashStr("/h:8080/a"));
         EXPECT_EQ(o.record->Service, HashStr("/h:8080/a"));
         EXPECT_EQ(o.ended->HttpHost, "h:8080");
         EXPECT_EQ(o.record->Domain, HashStr("h:8080"));
       }},
      {"host prefix without port on the combined message",
       "noctil.profile_http_host_enabled=true\n",
       [](TraceHarness& h) { h.Put(h.StartEnd(1, "h:8080", "/a")); },
       [](const Outcome& o) {
         ASSERT_NE(o.ended, nullptr);
         // Unlike the separate start, the combined message drops ":8080" from the host as well as
         // from the name.
         EXPECT_EQ(o.ended->ServiceName, "/h/a");
         EXPECT_EQ(o.ended->HttpHost, "h");
       }},
      {"kept query keys in list order",
       "noctil.query_string_enabled=true\nnoctil.query_string_urls=/a\n"
       "noctil.query_string_keys=y,x\n",
       [](TraceHarness& h) {
         h.Put(h.Start(1, "h", "/a?x=1&y=2&y=3"));
         h.Put(h.End(1));
       },
       [](const Outcome& o) {
         ASSERT_NE(o.ended, nullptr);
         // The key list "y,x" sets the order, not the query. y occurs twice, so its values 2 and 3
         // collapse into the word ARRAY, while the single x keeps its value.
         EXPECT_EQ(o.ended->ServiceName, "/a?y=ARRAY&x=1");
         EXPECT_EQ(o.record->Service, HashStr("/a?y=ARRAY&x=1"));
       }},
      {"query kept whole when both lists are empty", "noctil.query_string_enabled=true\n",
       [](TraceHarness& h) {
         // The feature is on but neither a URL list nor a key list narrows it, so the query stays
         // as sent, in its own order.
         h.Put(h.Start(1, "h", "/a?x=1&y=2"));
         h.Put(h.End(1));
       },
       [](const Outcome& o) { EXPECT_EQ(o.ended->ServiceName, "/a?x=1&y=2"); }},
      {"client address before the first comma", "",
       [](TraceHarness& h) {
         auto s = h.Start(1, "h", "/a");
         // Three forms are covered: a list without a blank after the comma, a list with one, and
         // an address that is not IPv4. All three starts are put before the first end, so the
         // transactions overlap.
         s.Ipaddr = "10.0.0.1,10.0.0.2";
         h.Put(s);
         s = h.Start(2, "h", "/a");
         s.Ipaddr = "10.0.0.9, 10.0.0.2";
         h.Put(s);
         s = h.Start(3, "h", "/a");
         s.Ipaddr = "::1";
         h.Put(s);
         h.Put(h.End(1));
         h.Put(h.End(2));
         h.Put(h.End(3));
       },
       [](const Outcome& o) {
         ASSERT_EQ(o.h.meters.records.size(), 3u);
         EXPECT_EQ(o.h.meters.records[0].IpAddr, 0x0A000001);
         EXPECT_EQ(o.h.meters.records[1].IpAddr, 0x0A000009);
         EXPECT_EQ(o.h.meters.records[2].IpAddr, 0);
         // Without a client-id text the user is the address, sign-extended.
         EXPECT_EQ(o.h.meters.records[0].WClientId, 0x0A000001);
         // One user per transaction, in the order of the ends; the unreadable address is still
         // reported, as user 0.
         EXPECT_EQ(o.h.meters.users, (std::vector<int64_t>{0x0A000001, 0x0A000009, 0}));
       }},
      {"user id is the client-id hash, sign-extended", "",
       [](TraceHarness& h) {
         auto s = h.Start(1, "h", "/a");
         // Both a client id and an address are set, to show that the client id wins.
         s.WClientId = "u-1";
         s.Ipaddr = "10.0.0.1";
         h.Put(s);
         h.Put(h.End(1));
       },
       [](const Outcome& o) {
         // The braces widen the 32-bit hash to 64 bits with its sign kept, so a negative hash must
         // stay negative in the record.
         EXPECT_EQ(o.record->WClientId, int64_t{HashStr("u-1")});
         EXPECT_EQ(o.h.meters.users, (std::vector<int64_t>{int64_t{HashStr("u-1")}}));
       }},
      {"elapsed from the two messages' times, start time moved to the end", "",
       [](TraceHarness& h) {
         h.offset = 250;
         h.Put(h.Start(1, "h", "/a", 5000));
         auto e = h.End(1, 5500);
         // A decoy: the message times differ by 5500 - 5000 = 500, and that difference must win
         // over this 7.
         e.Elapsed = 7;
         h.Put(e);
       },
       [](const Outcome& o) {
         ASSERT_NE(o.ended, nullptr);
         EXPECT_EQ(o.ended->Elapsed, 500);
         EXPECT_EQ(o.record->Elapsed, 500);
         // The end time comes from the harness clock plus the 250 offset, not from the message's
         // 5500. The start time is then set back from it by the elapsed 500, so that start plus
         // elapsed equals end.
         EXPECT_EQ(o.ended->EndTime, o.h.clock + 250);
         EXPECT_EQ(o.ended->StartTime, o.ended->EndTime - 500);
         EXPECT_EQ(o.record->EndTime, o.ended->EndTime);
       }},
      {"CPU time and memory: deltas, -1 for a negative end", "",
       [](TraceHarness& h) {
         auto s = h.Start(1, "h", "/a");
         s.Cpu = 100;
         s.Mem = 4000;
         h.Put(s);
         auto e = h.End(1);
         // A negative end value means no delta is taken: the result is -1, not -1 - 100 = -101.
         // Memory has a valid end, so it gives 6000 - 4000 = 2000.
         e.Cpu = -1;
         e.Mem = 6000;
         h.Put(e);
       },
       [](const Outcome& o) {
         EXPECT_EQ(o.record->CpuTime, -1);
         EXPECT_EQ(o.record->Malloc, 2000);
       }},
      {"combined message: CPU time and memory are the end values", "",
       [](TraceHarness& h) {
         auto m = h.StartEnd(1, "h", "/a");
         // With no earlier start there is nothing to subtract, so 40 is recorded as it stands,
         // while the negative memory value becomes -1.
         m.Cpu = 40;
         m.Mem = -5;
         m.Elapsed = 30;
         m.McallerStepId = 9;
         m.XTraceId = "t-1";
         h.Put(m);
       },
       [](const Outcome& o) {
         EXPECT_EQ(o.record->CpuTime, 40);
         EXPECT_EQ(o.record->Malloc, -1);
         EXPECT_EQ(o.record->Elapsed, 30);
         // The combined message sets neither the caller step nor extra fields.
         EXPECT_EQ(o.record->McallerStepId, 0);
         // Fields must be an empty map rather than null, even though the message carried a trace
         // id.
         ASSERT_NE(o.record->Fields, nullptr);
         EXPECT_TRUE(o.record->Fields->IsEmpty());
       }},
      {"caller key: an empty key gives project code 0", "",
       [](TraceHarness& h) {
         h.Put(h.Start(1, "h", "/a"));
         auto e = h.End(1);
         // The caller's project code is taken from the caller key, which is unset here, so this 77
         // must not reach the context, the record or the caller meter. The transaction and step
         // ids do not depend on the key and still pass through.
         e.McallerPcode = 77;
         e.McallerTxid = 5;
         e.McallerStepId = 9;
         h.Put(e);
       },
       [](const Outcome& o) {
         EXPECT_EQ(o.ended->McallerPcode, 0);
         EXPECT_EQ(o.record->McallerPcode, 0);
         EXPECT_EQ(o.record->Mcaller, 5);
         EXPECT_EQ(o.record->McallerStepId, 9);
         EXPECT_EQ(o.h.meters.callers.back().pcode, 0);
       }},
      {"caller key: project code, kind and id in base 32", "",
       [](TraceHarness& h) {
         h.Put(h.Start(1, "h", "/a"));
         auto e = h.End(1);
         // The parts are project code, kind and id, with blanks around the first to be trimmed.
         // "x10" is base 32, 1 * 32 + 0 = 32; "7" without a prefix is plain 7; "z2" is a negative
         // base 32 number, -2.
         e.McallerPoidKey = " x10 ,7,z2";
         h.Put(e);
       },
       [](const Outcome& o) {
         EXPECT_EQ(o.record->McallerPcode, 32);
         EXPECT_EQ(o.record->McallerOkind, 7);
         EXPECT_EQ(o.record->McallerOid, -2);
         EXPECT_EQ(o.h.meters.callers.back().oid, -2);
       }},
      {"extra fields of a separate PHP end, in order", "",
       [](TraceHarness& h) {
         h.Put(h.Start(1, "h", "/a"));
         auto e = h.End(1);
         // Only some of the fields are filled in, yet the check expects the whole key list, so
         // unset counters such as elapsed-stime must appear too.
         e.XTraceId = "t-1";
         e.McallerStepId = 42;
         e.PeakMem = 1 << 20;
         e.ElapsedUserCPUTime = 3;
         e.IFuncCount = 9;
         h.Put(e);
       },
       [](const Outcome& o) {
         ASSERT_NE(o.record->Fields, nullptr);
         const auto& f = *o.record->Fields;
         std::vector<std::string> keys;
         for (auto k = f.Keys(); k.HasMoreElements();) keys.push_back(k.NextString());
         // Comparing the complete vector fixes the order of the keys as well as their presence.
         EXPECT_EQ(keys, (std::vector<std::string>{
                             "x-trace-id", "x-parent-id", "peak-memory", "elapsed-utime",
                             "elapsed-stime", "external-func-count", "prof-external-func-count",
                             "internal-func-count", "prof-internal-func-count"}));
         EXPECT_EQ(f.GetString("x-trace-id"), "t-1");
         EXPECT_EQ(f.GetLong("x-parent-id"), 42);
         EXPECT_EQ(f.GetLong("peak-memory"), 1 << 20);
         // Checks the stored value type, which GetLong alone would not reveal.
         EXPECT_EQ(f.Get("internal-func-count")->GetValueType(), tessel::value::VALUE_DECIMAL_INT);
         // Pointer equality: the record and the context share one map instead of holding equal
         // copies.
         EXPECT_EQ(o.record->Fields, o.ended->Fields);
       }},
      {"record fields the meters get",
       "noctil.trace_useragent_enabled=true\n"
       "noctil.trace_referer_enabled=true\n",
       [](TraceHarness& h) {
         auto s = h.Start(1, "shop", "/a");
         // Lower case on purpose: the context must show "POST" and the record the numeric code 2.
         s.HttpMethod = "post";
         s.UAgent = "ua";
         s.Ref = "https://r.example:8443/p?q=1";
         s.Pid = 4;
         s.ThreadId = 5;
         // Comes after the fields are filled and before the message is put.
         s.Process();
         h.Put(s);
         auto e = h.End(1);
         e.Status = 404;
         e.Mtid = 11;
         e.Mdepth = 2;
         h.Put(e);
       },
       [](const Outcome& o) {
         const TxRecord& r = *o.record;
         EXPECT_EQ(r.Txid, 1);
         EXPECT_EQ(r.HttpMethod, 2);
         EXPECT_EQ(o.ended->HttpMethod, "POST");
         EXPECT_EQ(r.UserAgent, HashStr("ua"));
         EXPECT_EQ(r.Referer, HashStr("https://r.example:8443/p?q=1"));
         EXPECT_EQ(o.ended->RefererURL->Host(), "r.example");
         EXPECT_EQ(r.Status, 404);
         EXPECT_EQ(r.Mtid, 11);
         EXPECT_EQ(r.Mdepth, 2);
         // The record carries the hash of the harness's parameter key, not a value from either
         // message.
         EXPECT_EQ(r.Cipher, o.h.param_key->KeyHash());
         EXPECT_EQ(o.ended->Pid, 4);
         EXPECT_EQ(o.ended->ThreadId, 5);
         EXPECT_EQ(o.ended->ProfileSeq, 1);
         // Announced: service (twice), host, user agent, referer (its raw text).
         std::vector<std::pair<int, std::string>> texts;
         // Reduces each announcement to kind and text, so that the comparison below fixes order
         // and repetition too. The referer is announced with its query, as sent.
         for (const HashText& t : o.h.texts.Records()) texts.emplace_back(t.kind, t.text);
         EXPECT_EQ(texts,
                   (std::vector<std::pair<int, std::string>>{{1, "/a"},
                                                             {20, "shop"},
                                                             {9, "ua"},
                                                             {8, "https://r.example:8443/p?q=1"},
                                                             {1, "/a"}}));
       }},
      {"method options counts as an arrival and is not traced", "",
       [](TraceHarness& h) {
         auto s = h.Start(1, "h", "/a");
         // Lower case again. The start is counted but leaves no context behind, so the end that
         // follows finds none and logs NC560 exactly once.
         s.HttpMethod = "options";
         h.Put(s);
         h.Put(h.End(1, 1100, "h", "/a"));
       },
       [](const Outcome& o) {
         EXPECT_EQ(o.h.meters.arrivals, 1);
         EXPECT_EQ(o.ended, nullptr);
         EXPECT_EQ(o.record, nullptr);
         EXPECT_EQ(o.h.cfg.log().Count("NC560"), 1u);
       }},
      {"static start is registered and ends without a record", "",
       [](TraceHarness& h) {
         auto s = h.Start(1, "h", "/a.png");
         s.IsStaticContents = "true";
         s.Process();
         h.Put(s);
         // Asserted inside the script because the check runs only after the end has removed the
         // id.
         EXPECT_TRUE(h.manager->ContainsTxid(1));
         h.Put(h.End(1));
         EXPECT_FALSE(h.manager->ContainsTxid(1));
       },
       [](const Outcome& o) {
         EXPECT_EQ(o.h.meters.arrivals, 1);
         EXPECT_EQ(o.ended, nullptr);
         EXPECT_EQ(o.record, nullptr);
         EXPECT_TRUE(o.h.meters.statuses.empty());
         // Registering the static start is what keeps its end quiet: the end finds a context and
         // drops it, so no "not found" line is logged.
         EXPECT_FALSE(o.h.cfg.log().Has("NC560"));
       }},
      {"static combined message is dropped at once", "",
       [](TraceHarness& h) {
         auto m = h.StartEnd(1, "h", "/a.png");
         m.SetStaticContents(true);
         h.Put(m);
       },
       [](const Outcome& o) {
         // The arrival is counted before the drop, but no text is announced, so the static path
         // leaves no name behind.
         EXPECT_EQ(o.h.meters.arrivals, 1);
         EXPECT_EQ(o.ended, nullptr);
         EXPECT_TRUE(o.h.texts.Records().empty());
       }},
      {"service on the ignore list is static", "noctil.trace_ignore_url_prefix=/health\n",
       [](TraceHarness& h) {
         // The setting is a prefix, so "/health" also covers "/health/live".
         h.Put(h.Start(1, "h", "/health/live"));
         h.Put(h.End(1));
       },
       [](const Outcome& o) { EXPECT_EQ(o.ended, nullptr); }},
      {"end without start", "",
       [](TraceHarness& h) {
         // No start was put for 99, so the log line can draw only on the end message: host and
         // path joined as "shop/cart", and its own elapsed 12.
         auto e = h.End(99, 1100, "shop", "/cart");
         e.Elapsed = 12;
         h.Put(e);
       },
       [](const Outcome& o) {
         const auto lines = o.h.cfg.log().WithCode("NC560");
         ASSERT_EQ(lines.size(), 1u);
         EXPECT_EQ(lines[0], "[NC560] endTx not found Txid=99,content=shop/cart,elapsed=12");
       }},
      {"end of an untraced CLI request without start is silent", "noctil.trace_cli_enabled=false\n",
       [](TraceHarness& h) {
         // With CLI tracing off the start is neither counted nor kept. Its end therefore finds no
         // context, but the "CLI" host must suppress the NC560 line that an ordinary unmatched end
         // writes.
         h.Put(h.Start(1, "CLI", "/script.php"));
         h.Put(h.End(1, 1100, "CLI", "/script.php"));
       },
       [](const Outcome& o) {
         EXPECT_EQ(o.h.meters.arrivals, 0);
         EXPECT_FALSE(o.h.cfg.log().Has("NC560"));
       }},
      {"daemon URL is not traced",
       "noctil.trace_daemon_enabled=true\nnoctil.trace_daemon_urls=/worker\n",
       [](TraceHarness& h) { h.Put(h.Start(1, "h", "/worker")); },
       [](const Outcome& o) {
         // Stricter than the static and OPTIONS cases, where the arrival is still counted.
         EXPECT_EQ(o.h.meters.arrivals, 0);
         EXPECT_FALSE(o.h.manager->ContainsTxid(1));
       }},
      {"separate end fills the status buckets", "",
       [](TraceHarness& h) {
         h.Put(h.Start(1, "h", "/a", 1000));
         auto e = h.End(1, 1040);
         e.Status = 503;
         h.Put(e);
       },
       [](const Outcome& o) {
         ASSERT_EQ(o.h.meters.statuses.size(), 1u);
         // The pair is status and elapsed time, 1040 - 1000 = 40.
         EXPECT_EQ(o.h.meters.statuses[0], (std::pair<int32_t, int32_t>{503, 40}));
         ASSERT_EQ(o.h.tx_status.adds.size(), 1u);
         EXPECT_EQ(o.h.tx_status.adds[0].status, 503);
         EXPECT_EQ(o.h.tx_status.adds[0].service, HashStr("/a"));
       }},
      {"status switches off",
       "noctil.tx_status_meter_enabled=false\n"
       "noctil.stat_txstatus_enabled=false\n",
       [](TraceHarness& h) {
         // One combined message and one separate pair, so that both paths are shown to obey the
         // switches. The two meter records must still arrive.
         h.Put(h.StartEnd(1, "h", "/a"));
         h.Put(h.Start(2, "h", "/a"));
         h.Put(h.End(2));
       },
       [](const Outcome& o) {
         EXPECT_EQ(o.h.meters.records.size(), 2u);
         EXPECT_TRUE(o.h.meters.statuses.empty());
         EXPECT_TRUE(o.h.tx_status.adds.empty());
       }},
      {"normalised name keeps the raw path; the step only when asked",
       "noctil.step_origin_url_enabled=true\nnoctil.app_context_enabled=true\n",
       [](TraceHarness& h) {
         // Makes the harness answer with a pattern for this path, so no real detector or pattern
         // list is involved.
         h.normalized["/user/42"] = "/user/{id}";
         h.Put(h.Start(1, "h", "/user/42"));
         h.Put(h.End(1));
       },
       [](const Outcome& o) {
         EXPECT_EQ(o.ended->ServiceName, "/user/{id}");
         EXPECT_EQ(o.ended->OriginURL, "/user/42");
         EXPECT_EQ(o.record->OriginUrl, "/user/42");
         // The application context is built from the raw path, not from the normalised name, and
         // the same text is reported when the transaction ends.
         EXPECT_EQ(o.ended->AppCtx, "ctx:/user/42");
         EXPECT_EQ(o.h.app_context.ends, (std::vector<std::string>{"ctx:/user/42"}));
         const StepList steps = o.ended->Profile->GetSteps();
         // Must be fatal, since the next line indexes the first step.
         ASSERT_EQ(steps.size(), 1u);
         // An unchecked cast: it relies on the only step being the message step that the
         // configuration above asks for.
         const auto& m = static_cast<const tessel::step::MessageStep&>(*steps[0]);
         EXPECT_EQ(m.Hash, HashStr("OriginURL"));
         EXPECT_EQ(m.Desc, "/user/42");
       }},
      {"combined message always adds the OriginURL step", "",
       [](TraceHarness& h) {
         h.normalized["/user/42"] = "/user/{id}";
         h.Put(h.StartEnd(1, "h", "/user/42"));
       },
       [](const Outcome& o) {
         EXPECT_EQ(o.ended->OriginURL, "/user/42");
         // The configuration is empty here, yet the step is present; the separate start in the
         // case above turns it on by a setting.
         EXPECT_EQ(o.ended->Profile->GetSteps().size(), 1u);
         EXPECT_TRUE(o.h.app_context.ends.empty());
       }},
  });
}

TEST(TxStartEndTest, MatchQueryString) {
  const tessel::urlutil::URL url("h/a?x=1&y=2&y=3&z");
  // " /A " has blanks and a capital to show that list entries are trimmed and compared without
  // regard to case. "w" does not occur in the query.
  const std::vector<std::string> none, urls_a{" /A "}, urls_b{"/b"}, keys{"y", "x", "w", "z"};
  EXPECT_EQ(MatchQueryString("/a", url, none, none), "x=1&y=2&y=3&z");
  // A URL list without the path keeps nothing, whatever the keys say.
  EXPECT_EQ(MatchQueryString("/a", url, urls_b, keys), "");
  // With no keys given the whole query is kept, although "/other" itself is not in the list.
  EXPECT_EQ(MatchQueryString("/other", url, urls_a, none), "x=1&y=2&y=3&z");
  // Follows the key list y, x, w, z: the repeated y becomes ARRAY, the absent w is skipped, and z,
  // which has no value, is written as "z=".
  EXPECT_EQ(MatchQueryString("/a", url, urls_a, keys), "y=ARRAY&x=1&z=");
  // Keys without a URL list select nothing, whereas leaving both lists empty, as in the first
  // call, keeps everything.
  EXPECT_EQ(MatchQueryString("/a", url, none, keys), "");
}

}  // namespace
}  // namespace noctild::trace
