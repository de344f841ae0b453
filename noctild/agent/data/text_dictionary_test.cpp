#include "noctild/agent/data/text_dictionary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/util/logutil/log_testing.h"
#include "tessel/util/hash/hash.h"

namespace noctild::data {
namespace {

namespace pk = tessel::pack;
using config::testing::ScopedConfig;
using testing::FixedIdentity;
using testing::RecordingPackSink;

struct Rec {
  int div;
  int32_t hash;
  std::string text;
  bool operator==(const Rec&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{" << r.div << "," << r.hash << ",\"" << r.text.substr(0, 20) << "\"}";
}

// A dictionary whose worker runs only when the test calls Step; the link is connected while
// `connected` is non-zero.
struct Dict {
  explicit Dict(std::string_view conf = "") : cfg(conf) {}
  ScopedConfig cfg;
  logutil::testing::FakeClock clock;
  RecordingPackSink sink;
  Sender sender{sink, FixedIdentity(5, 7, "php"), clock};
  std::atomic<int64_t> connected{0};
  TextDictionary dict{
      TextDictionaryEnv{&sender, &clock, [this] { return connected.load(); }, false}};

  // Moves every queued record into the buffer, then runs one more iteration for the timers.
  void Step() {
    while (dict.Queued() > 0) dict.RunIteration(0);
    dict.RunIteration(0);
  }
  // The records of every TextPack the sink took, in order; and how many packs that was.
  std::vector<Rec> Sent(size_t* packs = nullptr) {
    std::vector<Rec> out;
    auto items = sink.Take();
    if (packs != nullptr) *packs = items.size();
    for (const auto& q : items) {
      auto& t = dynamic_cast<pk::TextPack&>(*q.pack);
      for (const auto& r : *t.records) out.push_back(Rec{r.Div, r.Hash, r.Text});
    }
    return out;
  }
  // Connected, and long enough after the last send that the next step sends what is buffered.
  std::vector<Rec> Flush() {
    connected = 1;
    Step();
    clock.Advance(kTextSendIntervalMs);
    Step();
    return Sent();
  }
};

Rec R(uint8_t kind, std::string_view text) {
  return Rec{kind, tessel::hash::HashStr(text), std::string(text)};
}

TEST(TextDictionaryTest, KindsShareOrKeepTheirSets) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, std::string>> sends;  // SendText, in order
    std::vector<Rec> want;
  };
  const std::vector<Case> cases = {
      {"the same text twice is one record", {{1, "svc"}, {1, "svc"}}, {R(1, "svc")}},
      {"kinds 0, 12 and 60 share one set",
       {{0, "x"}, {12, "x"}, {60, "x"}, {17, "x"}},
       {R(0, "x")}},
      {"kinds 1 and 2 keep their own sets", {{1, "x"}, {2, "x"}}, {R(1, "x"), R(2, "x")}},
      {"53 and 54 have sets of their own",
       {{53, "x"}, {54, "x"}, {0, "x"}},
       {R(53, "x"), R(54, "x"), R(0, "x")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dict d;
    for (const auto& [kind, text] : c.sends) d.dict.SendText(kind, text);
    EXPECT_EQ(d.Flush(), c.want);
  }
}

TEST(TextDictionaryTest, SetTableMaxima) {
  int64_t total = 0;
  for (const auto& row : kTextSets) total += row.max;
  EXPECT_EQ(kTextSetCount, 17u);
  EXPECT_EQ(total, 46000);
  EXPECT_EQ(kTextSets[TextSetOf(7)].name, "stackCache");
  EXPECT_EQ(kTextSets[TextSetOf(7)].max, 20000);
  EXPECT_EQ(kTextSets[TextSetOf(13)].name, "textCache");
  EXPECT_EQ(kTextSets[TextSetOf(255)].name, "textCache");
}

TEST(TextDictionaryTest, AddHashTextQueuesEveryTime) {
  Dict d;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(d.dict.AddHashText(13, 77, "oname"));
  EXPECT_FALSE(d.dict.Known(13, 77));
  EXPECT_EQ(d.Flush(), (std::vector<Rec>(3, Rec{13, 77, "oname"})));
}

// The 2001st service pushes the first out of its set; the first is announced again at its next
// use, the second (still in the set) is not.
TEST(TextDictionaryTest, FullSetForgetsItsOldestHash) {
  Dict d;
  for (int i = 0; i <= 2000; ++i) {
    d.dict.SendText(pk::TEXT_SERVICE, "/svc/" + std::to_string(i));
    if (i % 256 == 0) d.Step();  // keep the text queue from filling
  }
  EXPECT_EQ(d.Flush().size(), 2001u);
  EXPECT_EQ(d.dict.SetSize(pk::TEXT_SERVICE), 2000);
  d.dict.SendText(pk::TEXT_SERVICE, "/svc/1");
  d.dict.SendText(pk::TEXT_SERVICE, "/svc/0");
  EXPECT_EQ(d.Flush(), (std::vector<Rec>{R(1, "/svc/0")}));
}

// A new hour, or any change of text_reset, sends what is buffered at once (link down or not) and
// empties the sets, so the texts are announced again.
TEST(TextDictionaryTest, HourAndTextResetAnnounceAgain) {
  Dict d;
  d.dict.SendText(1, "a");
  d.dict.SendText(1, "a");
  d.Step();
  EXPECT_EQ(d.sink.Size(), 0u);  // link down: buffered

  d.cfg.Set("noctil.text_reset", "1");
  d.Step();
  EXPECT_EQ(d.Sent(), (std::vector<Rec>{R(1, "a")}));
  EXPECT_FALSE(d.dict.Known(1, tessel::hash::HashStr("a")));
  EXPECT_EQ(d.cfg.log().Count("NC10702"), 1);

  d.dict.SendText(1, "a");
  d.cfg.Set("noctil.text_reset", "0");
  d.Step();
  EXPECT_EQ(d.Sent(), (std::vector<Rec>{R(1, "a")}));

  d.dict.SendText(1, "a");
  d.Step();
  d.Step();
  EXPECT_EQ(d.sink.Size(), 0u);  // nothing changed: still buffered
  d.clock.Advance(kHourMs);
  d.Step();
  EXPECT_EQ(d.Sent(), (std::vector<Rec>{R(1, "a")}));
  d.dict.SendText(1, "a");
  EXPECT_EQ(d.Flush(), (std::vector<Rec>{R(1, "a")}));
}

// While the link is down only the size limit (or a reset) sends; while it is up a record waits
// at most the send interval.
TEST(TextDictionaryTest, SendsBySizeAndByTime) {
  Dict d;
  const std::string big(10240, 'q');
  for (int i = 0; i < 9; ++i) d.dict.SendText(3, big + std::to_string(i));
  d.Step();
  d.clock.Advance(60000);
  d.Step();
  EXPECT_EQ(d.sink.Size(), 0u);
  d.dict.SendText(3, std::string(10240 - 1, 'z'));  // 9 * 10241 + 10239 = 102,408 bytes
  d.Step();
  size_t packs = 0;
  EXPECT_EQ(d.Sent(&packs).size(), 10u);
  EXPECT_EQ(packs, 1u);

  // Connected: the timer starts from the last hold-off, so a record waits the whole interval.
  d.connected = 1;
  d.dict.SendText(3, "later");
  d.Step();
  d.clock.Advance(kTextSendIntervalMs - 1);
  d.Step();
  EXPECT_EQ(d.sink.Size(), 0u);
  d.clock.Advance(1);
  d.Step();
  EXPECT_EQ(d.Sent(), (std::vector<Rec>{R(3, "later")}));
}

// A TextPack the link refuses leaves no hash behind: the next use announces the text again.
TEST(TextDictionaryTest, RefusedPackIsAnnouncedAgain) {
  Dict d;
  d.sink.RefuseAll(true);
  d.dict.SendText(2, "select 1");
  d.dict.SendText(5, "E");
  EXPECT_TRUE(d.Flush().empty());
  EXPECT_EQ(d.sink.Refused(), 2);  // the first record left at once, the second after the interval
  EXPECT_FALSE(d.dict.Known(2, tessel::hash::HashStr("select 1")));
  d.sink.RefuseAll(false);
  d.dict.SendText(2, "select 1");
  d.dict.SendText(5, "E");
  EXPECT_EQ(d.Flush(), (std::vector<Rec>{R(2, "select 1"), R(5, "E")}));
}

TEST(TextDictionaryTest, FullTextQueueRefusesAndForgets) {
  Dict d("noctil.queue_text_size=2\nnoctil.queue_log_enabled=true\n");
  d.dict.SendText(1, "a");
  d.dict.SendText(1, "b");
  d.dict.SendText(1, "c");  // refused
  EXPECT_EQ(d.cfg.log().WithCode("NC10701-01"),
            std::vector<std::string>{"[NC10701-01] textQueue=2"});
  EXPECT_FALSE(d.dict.Known(1, tessel::hash::HashStr("c")));
  EXPECT_FALSE(d.dict.AddHashText(1, 9, "x"));
  d.Step();
  d.dict.SendText(1, "c");
  EXPECT_EQ(d.Flush(), (std::vector<Rec>{R(1, "a"), R(1, "b"), R(1, "c")}));
}

// Throws at its first put, then records.
class ThrowOnceSink final : public PackSink {
 public:
  bool Put(int queue, uint8_t code, pk::PackPtr pack, bool flush) override {
    if (!thrown_) {
      thrown_ = true;
      throw std::runtime_error("boom");
    }
    return rest.Put(queue, code, std::move(pack), flush);
  }
  RecordingPackSink rest;

 private:
  bool thrown_ = false;
};

TEST(TextDictionaryTest, FailedIterationIsLoggedAndTheWorkerGoesOn) {
  ScopedConfig cfg;
  logutil::testing::FakeClock clock;
  ThrowOnceSink sink;
  Sender sender(sink, FixedIdentity(5, 7, "php"), clock);
  TextDictionary dict(TextDictionaryEnv{&sender, &clock, [] { return int64_t{1}; }, false});
  dict.SendText(1, "a");
  dict.RunIteration(0);
  EXPECT_EQ(cfg.log().WithCode("NC10701"), std::vector<std::string>{"[NC10701]  Recover:boom"});
  EXPECT_FALSE(dict.Known(1, tessel::hash::HashStr("a")));  // lost with the pack: announced again
  dict.SendText(1, "b");
  dict.RunIteration(0);
  clock.Advance(kTextSendIntervalMs);
  dict.RunIteration(0);
  ASSERT_EQ(sink.rest.Size(), 1u);
  EXPECT_EQ(dynamic_cast<pk::TextPack&>(*sink.rest.Items()[0].pack).records->at(0).Text, "b");
}

// The worker's thread: it takes records as they come, and Stop (like shutdown) ends it at once,
// drops what is buffered and empties the sets.
TEST(TextDictionaryTest, WorkerThreadStops) {
  for (bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "Stop");
    ScopedConfig cfg;
    logutil::testing::FakeClock clock;
    RecordingPackSink sink;
    Sender sender(sink, FixedIdentity(5, 7, "php"), clock);
    std::atomic<int64_t> connected{0};
    TextDictionary dict(TextDictionaryEnv{&sender, &clock, [&] { return connected.load(); }, true});
    dict.SendText(1, "a");
    for (int i = 0; i < 500 && dict.Queued() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(dict.Queued(), 0);
    EXPECT_TRUE(dict.Known(1, tessel::hash::HashStr("a")));
    const auto start = std::chrono::steady_clock::now();
    if (by_shutdown) {
      cfg.Set("noctil.shutdown", "true");
      dict.SendText(1, "b");  // wakes the worker's wait
      for (int i = 0; i < 500 && !cfg.log().Has("NC211-05"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else {
      dict.Stop();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    dict.Stop();
    EXPECT_EQ(cfg.log().WithCode("NC211-05"),
              std::vector<std::string>{"[NC211-05] Shutdown DataText"});
    EXPECT_FALSE(dict.Known(1, tessel::hash::HashStr("a")));
    EXPECT_EQ(sink.Size(), 0u);
    EXPECT_TRUE(dict.AddHashText(1, 1, "after"));  // queued; nothing takes it
  }
}

}  // namespace
}  // namespace noctild::data
