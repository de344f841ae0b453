/*
 * Drives each Sender operation into a recording sink and compares what arrives with expectations
 * written out by hand. OpCases holds one row per operation, and the first test runs those rows
 * against encrypt levels, pack types and caller flags. The later tests cover what the table cannot
 * express: tags, uuids and responses, null packs, an identity that changes between reads, refused
 * puts and the set of pack types that flush. Tests take the sink's contents after sending, so a
 * check sees just the packs sent since the previous take.
 */
#include "noctild/agent/data/send_modes.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <set>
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
using testing::QueuedPack;
using testing::RecordingPackSink;

constexpr int64_t kPcode = 5;
constexpr int32_t kOid = 77;
constexpr int64_t kMakerTime = 1234;  // a Time the pack's maker set

// Members are initialised in declaration order, so sink and clock must stay ahead of sender, which
// is built from both.
struct Fixture {
  ScopedConfig cfg{"noctil.okind=kind-a\nnoctil.onode=node-b\n"};
  logutil::testing::FakeClock clock;
  RecordingPackSink sink;
  Sender sender{sink, FixedIdentity(kPcode, kOid, "php-one"), clock};
};

// Where the expected flush flag comes from: the pack's type, the caller's argument, or a fixed
// value whatever the caller passes.
enum class Flush { kByType, kCaller, kOff, kOn };

// How each operation routes its pack, written out from the protocol as the server relies on it:
// queue and code at encrypt_level 1, 2 and any other value.
struct OpCase {
  const char* name;
  // Indexed by the column the test derives from the level, not by the level itself.
  std::array<int, 3> queue;
  std::array<int, 3> code;
  Flush flush;
  // True when the operation overwrites the maker's Time with the clock's; otherwise kMakerTime
  // must survive.
  bool stamps_time;
  // Sends a new pack (of `type` when the operation takes any pack) with the caller's flag.
  std::function<void(Sender&, int16_t type, bool flag)> send;
  // False when `send` builds its own pack class and ignores `type`; the test then skips the second
  // type, which would only repeat the first.
  bool any_type;
};

// The preset Time is non-zero so that the test can tell a kept Time from a stamped one.
pk::PackPtr Made(int16_t type) {
  pk::PackPtr p = pk::CreatePack(type);
  p->SetTime(kMakerTime);
  return p;
}
// For the operations that take a concrete pack class instead of a PackPtr.
template <class P>
std::unique_ptr<P> MadeAs() {
  auto p = std::make_unique<P>();
  p->SetTime(kMakerTime);
  return p;
}

const std::vector<OpCase>& OpCases() {
  // Reading a row: SendSecureFlush has queue {1, 2, 2}, so level 1 expects queue 1, while levels
  // 2, 0 and 3 expect queue 2.
  static const std::vector<OpCase> cases = {
      {"Send",
       {1, 1, 1},
       {0, 1, 2},
       Flush::kByType,
       false,
       [](Sender& s, int16_t t, bool) { s.Send(Made(t)); },
       true},
      {"SendFlush",
       {1, 1, 1},
       {0, 1, 2},
       Flush::kCaller,
       false,
       [](Sender& s, int16_t t, bool f) { s.SendFlush(Made(t), f); },
       true},
      {"SendProfile",
       {2, 2, 2},
       {0, 1, 2},
       Flush::kOff,
       false,
       [](Sender& s, int16_t t, bool) { s.SendProfile(Made(t)); },
       true},
      {"SendTagCount",
       {1, 1, 1},
       {0, 1, 2},
       Flush::kCaller,
       false,
       [](Sender& s, int16_t, bool f) { s.SendTagCount(MadeAs<pk::TagCountPack>(), f); },
       false},
      {"SendHide",
       {1, 1, 2},
       {1, 1, 2},
       Flush::kByType,
       false,
       [](Sender& s, int16_t t, bool) { s.SendHide(Made(t)); },
       true},
      {"SendHideFlush",
       {1, 1, 2},
       {1, 1, 2},
       Flush::kCaller,
       false,
       [](Sender& s, int16_t t, bool f) { s.SendHideFlush(Made(t), f); },
       true},
      {"SendSecureFlush",
       {1, 2, 2},
       {1, 2, 2},
       Flush::kCaller,
       false,
       [](Sender& s, int16_t t, bool f) { s.SendSecureFlush(Made(t), f); },
       true},
      {"SendEvent",
       {1, 1, 1},
       {1, 2, 2},
       Flush::kOn,
       true,
       [](Sender& s, int16_t, bool) { s.SendEvent(MadeAs<pk::EventPack>()); },
       false},
      {"Sent",
       {1, 1, 1},
       {1, 2, 2},
       Flush::kOn,
       true,
       [](Sender& s, int16_t, bool) { s.Sent(MadeAs<pk::TextPack>()); },
       false},
      {"SendResponse",
       {1, 2, 2},
       {1, 2, 2},
       Flush::kOn,
       false,
       [](Sender& s, int16_t, bool) {
         auto p = MadeAs<pk::ParamPack>();
         // Gives SendResponse a request number to answer; only the routing is checked from this
         // row, and ExtraSteps checks where the number goes.
         p->Request = 9;
         s.SendResponse(std::move(p));
       },
       false},
  };
  return cases;
}

// Every operation at every encrypt_level, with a flushed and an unflushed pack type and with both
// caller flags: queue, frame code, flush flag and the stamped header of the one queued item.
TEST(SendModesTest, OperationByEncryptLevel) {
  Fixture f;
  // Hashed here from the names in the Fixture's config, so the header is compared with values that
  // do not come from the Sender.
  const int32_t okind = tessel::hash::HashStr("kind-a");
  const int32_t onode = tessel::hash::HashStr("node-b");
  // An operation counted in kSendOpCount but lacking a row stops the test here instead of going
  // unchecked.
  ASSERT_EQ(kSendOpCount, OpCases().size());
  for (int level : {0, 1, 2, 3}) {
    f.cfg.Set("noctil.encrypt_level", std::to_string(level));
    // Guards the column choice below: were the setting not in effect, the rows would be compared
    // with the wrong level.
    ASSERT_EQ(config::GetConfig().EncryptLevel, level);
    // Level 1 gives column 0 and level 2 column 1; levels 0 and 3 both give column 2, the one for
    // any other value.
    const size_t column = level == 1 ? 0 : level == 2 ? 1 : 2;
    for (const OpCase& c : OpCases()) {
      // One type from each side of the by-type rule: a kByType row expects PACK_COUNTER_1 to be
      // flushed and PACK_STAT_SERVICE not.
      for (int16_t type : {pk::PACK_COUNTER_1, pk::PACK_STAT_SERVICE}) {
        if (!c.any_type && type != pk::PACK_COUNTER_1) continue;
        for (bool flag : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + " level=" + std::to_string(level) +
                       " type=" + std::to_string(type) + " flag=" + std::to_string(flag));
          c.send(f.sender, type, flag);
          // Take also empties the sink, which is why each pass can demand exactly one item.
          std::vector<QueuedPack> got = f.sink.Take();
          ASSERT_EQ(got.size(), 1u);
          const QueuedPack& q = got[0];
          EXPECT_EQ(q.queue, c.queue[column]);
          EXPECT_EQ(q.code, c.code[column]);
          bool want_flush = false;
          switch (c.flush) {
            case Flush::kByType:
              want_flush = type == pk::PACK_COUNTER_1;
              break;
            case Flush::kCaller:
              want_flush = flag;
              break;
            case Flush::kOff:
              want_flush = false;
              break;
            case Flush::kOn:
              want_flush = true;
              break;
          }
          EXPECT_EQ(q.flush, want_flush);
          // The cast yields null for a pack without a header, so the assertion has to come before
          // the header is read.
          auto* h = dynamic_cast<pk::HeaderPack*>(q.pack.get());
          ASSERT_NE(h, nullptr);
          EXPECT_EQ(h->header.Pcode, kPcode);
          EXPECT_EQ(h->header.Oid, kOid);
          EXPECT_EQ(h->header.Okind, okind);
          EXPECT_EQ(h->header.Onode, onode);
          EXPECT_EQ(h->header.Time, c.stamps_time ? f.clock.Now() : kMakerTime);
        }
      }
    }
  }
}

// The extra steps of the operations that have one.
TEST(SendModesTest, ExtraSteps) {
  Fixture f;
  {
    SCOPED_TRACE("tags replace earlier values");
    auto p = std::make_unique<pk::TagCountPack>();
    // One tag that SendTagCount must overwrite and one it must leave alone.
    p->PutTag("oname", "stale");
    p->PutTag("other", "kept");
    f.sender.SendTagCount(std::move(p), false);
    auto got = f.sink.Take();
    ASSERT_EQ(got.size(), 1u);
    auto& t = dynamic_cast<pk::TagCountPack&>(*got[0].pack);
    EXPECT_EQ(t.GetTag("oname"), "php-one");
    EXPECT_EQ(t.GetTag("okindName"), "kind-a");
    EXPECT_EQ(t.GetTag("onodeName"), "node-b");
    EXPECT_EQ(t.GetTag("other"), "kept");
  }
  {
    SCOPED_TRACE("event uuid");
    auto fresh = std::make_unique<pk::EventPack>();
    // The pack with a preset Uuid goes between two without one, so got[0] and got[2] hold
    // generated values and got[1] the given one.
    auto kept = std::make_unique<pk::EventPack>();
    kept->Uuid = "given";
    f.sender.SendEvent(std::move(fresh));
    f.sender.SendEvent(std::move(kept));
    f.sender.SendEvent(std::make_unique<pk::EventPack>());
    auto got = f.sink.Take();
    ASSERT_EQ(got.size(), 3u);
    const std::string a = dynamic_cast<pk::EventPack&>(*got[0].pack).Uuid;
    const std::string c = dynamic_cast<pk::EventPack&>(*got[2].pack).Uuid;
    // The text form of a UUID has 36 characters, and index 14 is its version digit: 8 digits, a
    // hyphen, 4 digits and a hyphen come before it.
    EXPECT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(a, c);
    EXPECT_EQ(dynamic_cast<pk::EventPack&>(*got[1].pack).Uuid, "given");
  }
  {
    SCOPED_TRACE("response");
    auto pending = std::make_unique<pk::ParamPack>();
    // The request number 41 must move to Response and leave Request at 0, with Id and the values
    // untouched. The second pack has no Request, so its Response of 3 must not be overwritten with
    // 0.
    pending->Id = 9;
    pending->Request = 41;
    pending->PutString("k", "v");
    auto answered = std::make_unique<pk::ParamPack>();
    answered->Response = 3;
    f.sender.SendResponse(std::move(pending));
    f.sender.SendResponse(std::move(answered));
    auto got = f.sink.Take();
    ASSERT_EQ(got.size(), 2u);
    auto& r = dynamic_cast<pk::ParamPack&>(*got[0].pack);
    EXPECT_EQ(r.Id, 9);
    EXPECT_EQ(r.Request, 0);
    EXPECT_EQ(r.Response, 41);
    EXPECT_EQ(r.GetString("k"), "v");
    auto& z = dynamic_cast<pk::ParamPack&>(*got[1].pack);
    EXPECT_EQ(z.Request, 0);
    EXPECT_EQ(z.Response, 3);
  }
  {
    SCOPED_TRACE("a Time of 0 stays 0");
    // Created without Made, so nothing sets a Time before Send.
    f.sender.Send(pk::CreatePack(pk::PACK_STAT_SERVICE));
    auto got = f.sink.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pack->GetTime(), 0);
  }
}

// Each operation must return without queueing anything when handed null; the two calls whose
// result is checked must also answer false.
TEST(SendModesTest, AbsentPacksAreIgnored) {
  Fixture f;
  f.sender.Send(nullptr);
  f.sender.SendFlush(nullptr, true);
  f.sender.SendProfile(nullptr);
  f.sender.SendTagCount(nullptr, true);
  f.sender.SendHide(nullptr);
  f.sender.SendHideFlush(nullptr, true);
  f.sender.SendSecureFlush(nullptr, true);
  f.sender.SendEvent(nullptr);
  EXPECT_FALSE(f.sender.Sent(nullptr));
  f.sender.SendResponse(nullptr);
  EXPECT_FALSE(f.sender.StampAndPut(kQueue2, NET_NORMAL, nullptr, false));
  EXPECT_EQ(f.sink.Size(), 0u);
}

// The identity changes between every two reads; each pack still carries the project code and
// object id of one identity, and a refused put is answered as such to Sent.
TEST(SendModesTest, OneIdentityPerPackAndRefusals) {
  ScopedConfig cfg;
  logutil::testing::FakeClock clock;
  RecordingPackSink sink;
  std::atomic<int> reads{0};
  auto a = std::make_shared<secure::Identity>();
  a->pcode = 1;
  a->oid = 10;
  auto b = std::make_shared<secure::Identity>();
  b->pcode = 2;
  b->oid = 20;
  // The post-increment hands out `a` on even reads and `b` on odd ones. An operation that took the
  // project code from one read and the object id from the next would produce a mixed pair such as
  // {1, 20}.
  Sender sender(
      sink, [&]() -> std::shared_ptr<const secure::Identity> { return reads++ % 2 == 0 ? a : b; },
      clock);
  for (int i = 0; i < 6; ++i) sender.SendTagCount(std::make_unique<pk::TagCountPack>(), false);
  std::set<std::pair<int64_t, int32_t>> seen;
  for (const QueuedPack& q : sink.Take()) {
    auto& h = dynamic_cast<pk::HeaderPack&>(*q.pack);
    seen.insert({h.header.Pcode, h.header.Oid});
  }
  // Equality checks two things at once: no mixed pair occurred, and both identities were really
  // used across the six packs.
  EXPECT_EQ(seen, (std::set<std::pair<int64_t, int32_t>>{{1, 10}, {2, 20}}));

  // The same call is made with the sink refusing and then accepting, so Sent's answer must follow
  // the sink's.
  sink.RefuseAll(true);
  EXPECT_FALSE(sender.Sent(std::make_unique<pk::TextPack>()));
  sink.RefuseAll(false);
  EXPECT_TRUE(sender.Sent(std::make_unique<pk::TextPack>()));
}

TEST(SendModesTest, FlushByPackTypeIsExactlySixTypes) {
  std::set<int> flushed;
  // The counter is an int because an int16_t can never exceed 32767, so the loop condition would
  // stay true forever.
  for (int t = -32768; t <= 32767; ++t) {
    if (IsFlushByPack(static_cast<int16_t>(t))) flushed.insert(t);
  }
  // Comparing the whole set catches an extra type as well as a missing one.
  EXPECT_EQ(flushed, (std::set<int>{513, 1792, 2320, 4608, 5120, 5633}));
}

}  // namespace
}  // namespace noctild::data
