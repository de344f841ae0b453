// Every pack type of this group through the factory and the byte functions: written, read back
// and written again gives the same bytes; mutated bytes give a read failure or a pack, never
// anything else (run under the address and undefined-behaviour sanitizers).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/active_stack_pack.h"
#include "tessel/lang/pack/error_snap_pack1.h"
#include "tessel/lang/pack/event_pack.h"
#include "tessel/lang/pack/hit_map_pack1.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/pack/profile_step_split_pack.h"
#include "tessel/lang/pack/realtime_user_pack.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/lang/value/map_value.h"
#include "tessel/util/hll/hyper_log_log.h"

namespace tessel::pack {
namespace {

// Builds one SQL, one HTTP call and one method step, so that a profile mixes step types with
// different bodies.
std::vector<std::unique_ptr<step::Step>> MixedSteps() {
  std::vector<std::unique_ptr<step::Step>> steps;
  auto q = step::NewSqlStepX();
  q->Hash = 11;
  q->Elapsed = 3;
  q->Dbc = 12;
  q->P1 = {1, 2, 3};
  q->Stack = {5, 6};
  steps.push_back(std::move(q));
  auto h = step::NewHttpcStepX();
  h->Url = 21;
  h->Host = 22;
  h->Port = 8080;
  h->Driver = "curl";
  steps.push_back(std::move(h));
  auto m = step::NewMethodStepX();
  m->Hash = 31;
  m->Component = "db";
  m->Exception = "boom";
  steps.push_back(std::move(m));
  for (size_t i = 0; i < steps.size(); ++i) {
    // Chains the steps: step 0 gets parent -1, step 1 parent 0 and step 2 parent 1, each with its
    // own position as index.
    steps[i]->SetParent(static_cast<int32_t>(i) - 1);
    steps[i]->SetIndex(static_cast<int32_t>(i));
  }
  return steps;
}

// Fills the header with values that are easy to lose, such as a negative Oid and a time too large
// for 32 bits. With extended, Okind and Onode are set as well, so the fixtures cover headers with
// and without them.
void Stamp(Pack& p, bool extended) {
  p.SetPCODE(123456789);
  p.SetOID(-7);
  p.SetTime(1700000000123);
  if (extended) {
    p.SetOKIND(3);
    p.SetONODE(4);
  }
}

// make builds a new pack at each call, so a test can write or change its pack without touching
// another test's. name goes into the failure messages.
struct Fixture {
  const char* name;
  std::function<PackPtr()> make;
};

// One filled pack for each type that is read back through ToPack. The split profile pack is not
// among them and has a test of its own, so the mutation test does not reach it either.
std::vector<Fixture> Fixtures() {
  return {
      {"event",
       [] {
         auto p = std::make_unique<EventPack>();
         Stamp(*p, true);
         p->Level = FATAL;
         p->Title = "HITMAP_VERTICAL";
         p->Message = "slow transactions";
         p->Uuid = "6f1c0c1e-4d2b-4a5e-9b1f-0123456789ab";
         p->Escalation = true;
         p->Status = 1;
         p->Otype = OTYPE_AP;
         p->Attr.Put("percent", "80");
         p->Attr.Put("hitmap_time", "2500");
         return PackPtr(std::move(p));
       }},
      {"hitmap",
       [] {
         auto p = std::make_unique<HitMapPack1>();
         Stamp(*p, false);
         // The last four times are above 10000 and are added with true as the second argument, the
         // first four with false.
         for (int32_t t : {0, 130, 4999, 5000, 12000, 30000, 70000, 90000}) p->Add(t, t > 10000);
         // The largest value of an unsigned 16-bit number, to catch a count that is cut or read
         // back with a sign.
         p->Hit[7] = 65535;
         return PackPtr(std::move(p));
       }},
      {"active stack",
       [] {
         auto p = std::make_unique<ActiveStackPack>();
         Stamp(*p, false);
         p->Seq = 9;
         p->ProfileSeq = -9;
         p->Service = 77;
         p->CallStack = {1, 2, 3, -4};
         // The XOR of the four entries above: 1 ^ 2 ^ 3 is 0, so the hash is -4.
         p->CallStackHash = 1 ^ 2 ^ 3 ^ -4;
         p->Elapsed = 123456;
         return PackPtr(std::move(p));
       }},
      {"error snapshot",
       [] {
         auto p = std::make_unique<ErrorSnapPack1>();
         Stamp(*p, true);
         p->Seq = 42;
         p->SetProfile(MixedSteps());
         p->SetStack(std::vector<int32_t>{10, 20, 30});
         p->AppendType = 2;
         p->AppendHash = -5;
         return PackPtr(std::move(p));
       }},
      {"profile",
       [] {
         auto p = std::make_unique<ProfilePack>();
         Stamp(*p, false);
         // The profile pack cannot be written without a transaction record. The fields get values
         // at the edges, such as a negative service hash and an address with all bits set.
         auto r = std::make_shared<service::TxRecord>();
         r->Txid = 0x1122334455667788LL;
         r->EndTime = 1700000000123;
         r->Service = -12345;
         r->Elapsed = 250;
         r->Error = 3;
         r->ErrorLevel = 30;
         r->IpAddr = -1;
         r->Mtid = 5;
         r->McallerPcode = 6;
         r->McallerOid = 7;
         r->Uuid = "u";
         r->TxName = "GET /";
         r->Fields = value::NewMapValue();
         r->Fields->PutString("region", "eu");
         r->Fields->PutLong("tenant", 12);
         p->Transaction = r;
         p->SetProfile(MixedSteps());
         return PackPtr(std::move(p));
       }},
      {"realtime user",
       [] {
         auto p = std::make_unique<RealtimeUserPack>();
         Stamp(*p, false);
         hll::HyperLogLog sketch = hll::NewHyperLogLogDefault();
         // Offers 299 different numbers, so that the sketch holds more than its empty state.
         for (uint64_t id = 1; id < 300; ++id) sketch.OfferLong(id * 7919);
         p->Logbits = sketch.GetBytes();
         return PackPtr(std::move(p));
       }},
  };
}

TEST(MeasurementPacksTest, WriteReadWriteGivesTheSameBytes) {
  for (const auto& f : Fixtures()) {
    PackPtr p = f.make();
    const io::Bytes first = ToBytesPack(*p);
    PackPtr r = ToPack(first);
    ASSERT_NE(r, nullptr) << f.name;
    EXPECT_EQ(r->GetPackType(), p->GetPackType()) << f.name;
    // Comparing bytes instead of fields needs no equality on the packs: a written field that the
    // read loses or changes makes the second byte string differ.
    EXPECT_EQ(ToBytesPack(*r), first) << f.name;
    // A second write of the original (the event pack keeps its reserved attributes) is the same.
    EXPECT_EQ(ToBytesPack(*p), first) << f.name;
  }
}

// Packs straight from the factory hold only their default values, which covers the empty lists and
// absent parts that the filled fixtures do not reach.
TEST(MeasurementPacksTest, EmptyFactoryPacksRoundTrip) {
  for (int16_t type :
       {PACK_EVENT, PACK_HITMAP_1, PACK_ACTIVESTACK_1, PACK_ERROR_SNAP_1, PACK_REALTIME_USER}) {
    PackPtr p = CreatePack(type);
    ASSERT_NE(p, nullptr) << type;
    const io::Bytes first = ToBytesPack(*p);
    PackPtr r = ToPack(first);
    EXPECT_EQ(ToBytesPack(*r), first) << type;
  }
  // A new profile pack has no record to write.
  PackPtr profile = CreatePack(PACK_PROFILE);
  EXPECT_THROW(ToBytesPack(*profile), io::WriteError);
}

TEST(MeasurementPacksTest, SplitProfileRoundTripsThroughItsOwnRead) {
  ProfileStepSplitPack p;
  Stamp(p, true);
  p.Txid = 99;
  p.Inx = 2;
  p.SetProfile(MixedSteps());
  const io::Bytes first = ToBytesPack(p);
  io::DataInputX in(first);
  // Read starts at the header, so the type number is taken off first.
  ASSERT_EQ(in.ReadShort(), PACK_PROFILE_STEP_SPLIT);
  ProfileStepSplitPack r;
  r.Read(in);
  // Nothing may be left over; a field that is written but never read would show here.
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(ToBytesPack(r), first);
}

// Reads the bytes; a read failure is fine, and so is a pack, which must then write again or
// refuse with a write failure. Any other exception fails the test.
void ReadMutated(const io::Bytes& b, const std::string& what) {
  PackPtr r;
  try {
    r = ToPack(b);
  } catch (const io::ReadError&) {
    return;
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": read raised " << e.what();
    return;
  }
  // A fatal assertion leaves only this function, so the caller goes on with its next mutation.
  ASSERT_NE(r, nullptr) << what;
  // Changed bytes can still read as a pack that lacks a part its own Write requires, so a
  // WriteError is an accepted end. The bytes written are not compared, as they need not match the
  // mutated input.
  try {
    (void)ToBytesPack(*r);
  } catch (const io::WriteError&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": write raised " << e.what();
  }
}

TEST(MeasurementPacksTest, MutatedBytesGiveReadErrorsOnly) {
  // The fixed seed repeats the same mutations in each run, so the number in a failure message
  // leads back to the same bytes.
  std::mt19937 rng(20240611);
  for (const auto& f : Fixtures()) {
    const io::Bytes good = ToBytesPack(*f.make());
    // Every truncation.
    for (size_t n = 0; n < good.size(); ++n) {
      ReadMutated(io::Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)),
                  std::string(f.name) + " cut at " + std::to_string(n));
    }
    // Random flips behind the type number (a changed type mostly names another pack), some
    // also cut short.
    std::uniform_int_distribution<size_t> pos(2, good.size() - 1);
    // Drawn as int and cast later, because the standard does not allow uniform_int_distribution
    // over 8-bit types.
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> flips(1, 4);
    for (int i = 0; i < 3000; ++i) {
      io::Bytes b = good;
      // Changes 1 to 4 positions. A position may be drawn twice or get the value it had, so b can
      // still equal good, which ReadMutated accepts.
      for (int k = flips(rng); k > 0; --k) b[pos(rng)] = static_cast<uint8_t>(byte(rng));
      // Every fourth mutation, 750 of the 3000, is also cut. pos gives a length from 2 to size -
      // 1, so the type number stays and at least one byte is lost.
      if (i % 4 == 0) b.resize(pos(rng));
      ReadMutated(b, std::string(f.name) + " mutation " + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace tessel::pack
