// Valid encodings of every wire form, cut short and bit-flipped at random, read back by the same
// sequence of reads. Broken input must end in ReadError (or in values read from the damaged
// bytes), never in a crash, another exception, or a result larger than the input plus the
// zero-fill slack. Run under the sanitizers, this is the reader's guard against hostile bytes
// from datagrams and the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tessel/io/connection.h"
#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/io/io_error.h"

namespace tessel::io {
namespace {

// The switches in WriteOne and ReadOne must both know a form. One that is missing from both yields
// empty texts on either side, which compare as equal and test nothing.
enum class Form {
  kByte,
  kBool,
  kShort,
  kUShort,
  kInt3,
  kInt,
  kLong5,
  kLong,
  kFloat,
  kDouble,
  kDecimal,
  kBlob,
  kText,
  kTextShortLength,
  kIntBytes,
  kIntBytesLimit,
  kShortBytes,
  kRaw,
  kShortArray,
  kIntArray,
  kLongArray,
  kFloatArray,
  kDoubleArray,
  kTextArray,
  kDecimalArray,
  kDecimalArrayInt,
  kShortLittle,
  kIntLittle,
  kUintLittle,
  // Not a form but their number, so it must stay last: MakeProgram draws a form modulo this value.
  kCount,
};

// Passed to ReadIntBytesLimit. At 1048576 it lies far above the 70000 bytes AnyLength can give, so
// an intact value passes and only a damaged prefix can exceed it.
constexpr int32_t kLimit = 1 << 20;

// What WriteOne leaves behind for ReadOne. The written value is not kept here; it goes into the
// program's expected texts.
struct Step {
  Form form;
  size_t raw_len = 0;  // the count a raw read must be given
};

using Rng = std::mt19937_64;

// A plain 64-bit draw would nearly always need the eight-byte Decimal, so the number of bits is
// drawn first and the value second.
int64_t AnyLong(Rng& rng) {
  // Every magnitude equally likely, so all Decimal tags appear.
  const int bits = static_cast<int>(rng() % 64);
  // The shift stays within 0 to 63, as a 64-bit shift requires. With bits = 7 it is 56 and leaves
  // eight random bits, so v is 0 to 255; with bits = 0 it is 63 and v is 0 or 1.
  const int64_t v = static_cast<int64_t>(rng() >> (63 - bits));
  // The extra -1 maps 0 to -1 and 127 to -128, so a value and its mirror need the same number of
  // two's complement bytes.
  return (rng() & 1) ? v : -v - 1;
}

// Both ends are included. The span hi - lo + 1 must fit an int64: it does for Int3 (2^24 values)
// and Long5 (2^40), but would overflow for the full Long range.
int64_t InRange(Rng& rng, int64_t lo, int64_t hi) {
  return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
}

// Lengths that mostly stay small but cross every prefix threshold now and then.
size_t AnyLength(Rng& rng, size_t cap) {
  // 253 is the last length with a one-byte Blob prefix and 65535 the last with a two-byte length
  // behind its marker; 65536 and 70000 need the four-byte length.
  static const size_t kEdges[] = {253, 254, 255, 65535, 65536, 70000};
  size_t n = rng() % 50 == 0 ? kEdges[rng() % std::size(kEdges)] : rng() % 40;
  // A large edge becomes the cap itself: with a cap of 65535, a draw of 70000 gives 65535.
  return std::min(n, cap);
}

Bytes AnyBytes(Rng& rng, size_t cap) {
  Bytes b(AnyLength(rng, cap));
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Appends a readable form of one value, so written and read sequences compare as texts.
void Put(std::string* d, int64_t v) {
  d->append(std::to_string(v)).push_back(' ');
}
void Put(std::string* d, std::string_view b) {
  // The size goes in front because the bytes may hold spaces and digits of their own; without it,
  // different sequences of values could give the same text.
  Put(d, static_cast<int64_t>(b.size()));
  d->append(b).push_back(' ');
}
void Put(std::string* d, const Bytes& b) {
  Put(d, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Writes one random value of the form and returns what a faithful read must give.
std::string WriteOne(Form f, Rng& rng, DataOutputX& out, Step* step) {
  // This text must equal the one ReadOne builds for the same form, so both sides have to convert
  // values alike and put a count before its elements.
  std::string d;
  switch (f) {
    case Form::kByte: {
      const auto v = static_cast<uint8_t>(rng());
      out.WriteByte(v);
      Put(&d, v);
      break;
    }
    case Form::kBool: {
      const bool v = rng() & 1;
      out.WriteBool(v);
      Put(&d, v);
      break;
    }
    case Form::kShort: {
      const auto v = static_cast<int16_t>(rng());
      out.WriteShort(v);
      Put(&d, v);
      break;
    }
    case Form::kUShort: {
      const auto v = static_cast<uint16_t>(rng());
      out.WriteUShort(v);
      Put(&d, v);
      break;
    }
    case Form::kInt3: {
      const auto v = static_cast<int32_t>(InRange(rng, INT3_MIN_VALUE, INT3_MAX_VALUE));
      out.WriteInt3(v);
      Put(&d, v);
      break;
    }
    case Form::kInt: {
      const auto v = static_cast<int32_t>(rng());
      out.WriteInt(v);
      Put(&d, v);
      break;
    }
    case Form::kLong5: {
      const int64_t v = InRange(rng, LONG5_MIN_VALUE, LONG5_MAX_VALUE);
      out.WriteLong5(v);
      Put(&d, v);
      break;
    }
    case Form::kLong:
    case Form::kDecimal: {
      const int64_t v = AnyLong(rng);
      f == Form::kLong ? out.WriteLong(v) : out.WriteDecimal(v);
      Put(&d, v);
      break;
    }
    case Form::kFloat: {
      // Any bit pattern may come up, NaNs included. The bits are recorded instead of the float,
      // because a NaN would not show its payload as a number.
      const auto bits = static_cast<uint32_t>(rng());
      out.WriteFloat(std::bit_cast<float>(bits));
      Put(&d, bits);
      break;
    }
    case Form::kDouble: {
      const uint64_t bits = rng();
      out.WriteDouble(std::bit_cast<double>(bits));
      Put(&d, static_cast<int64_t>(bits));
      break;
    }
    case Form::kBlob:
    case Form::kText:
    case Form::kIntBytes:
    case Form::kIntBytesLimit:
    case Form::kShortBytes:
    case Form::kTextShortLength:
    case Form::kRaw: {
      const bool short_form = f == Form::kShortBytes || f == Form::kTextShortLength;
      // The short forms refuse more than 65535 bytes with WriteError, which nothing here catches,
      // so the cap keeps the program writable.
      const Bytes b = AnyBytes(rng, short_form ? 65535 : SIZE_MAX);
      const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
      if (f == Form::kBlob) out.WriteBlob(b);
      if (f == Form::kText) out.WriteText(text);
      if (f == Form::kIntBytes || f == Form::kIntBytesLimit) out.WriteIntBytes(b);
      if (f == Form::kShortBytes) out.WriteShortBytes(b);
      if (f == Form::kTextShortLength) out.WriteTextShortLength(text);
      if (f == Form::kRaw) out.WriteBytes(b);
      // Set for the whole group, though ReadOne uses it only for kRaw, whose bytes have no prefix.
      step->raw_len = b.size();
      Put(&d, b);
      break;
    }
    case Form::kShortArray:
    case Form::kIntArray:
    case Form::kLongArray:
    case Form::kFloatArray:
    case Form::kDoubleArray: {
      const size_t n = AnyLength(rng, 300);
      // All five vectors are filled from the same random words, and only the one that fits the
      // form is written.
      std::vector<int16_t> s(n);
      std::vector<int32_t> i(n);
      std::vector<int64_t> l(n);
      std::vector<float> fl(n);
      std::vector<double> db(n);
      Put(&d, static_cast<int64_t>(n));
      for (size_t k = 0; k < n; ++k) {
        const uint64_t r = rng();
        s[k] = static_cast<int16_t>(r);
        i[k] = static_cast<int32_t>(r);
        l[k] = static_cast<int64_t>(r);
        fl[k] = std::bit_cast<float>(static_cast<uint32_t>(r));
        db[k] = std::bit_cast<double>(r);
        if (f == Form::kShortArray) Put(&d, s[k]);
        if (f == Form::kIntArray) Put(&d, i[k]);
        // l[k] holds the same 64 bits as db[k], so it serves as the recorded bit pattern of a
        // double too.
        if (f == Form::kLongArray || f == Form::kDoubleArray) Put(&d, l[k]);
        if (f == Form::kFloatArray) Put(&d, static_cast<uint32_t>(r));
      }
      if (f == Form::kShortArray) out.WriteShortArray(s);
      if (f == Form::kIntArray) out.WriteIntArray(i);
      if (f == Form::kLongArray) out.WriteLongArray(l);
      if (f == Form::kFloatArray) out.WriteFloatArray(fl);
      if (f == Form::kDoubleArray) out.WriteDoubleArray(db);
      break;
    }
    case Form::kTextArray: {
      // At most 50 texts of at most 300 bytes keep the program small, while 300 is still past 253,
      // so longer Blob prefixes occur inside arrays as well.
      std::vector<std::string> texts(AnyLength(rng, 50));
      Put(&d, static_cast<int64_t>(texts.size()));
      for (auto& t : texts) {
        const Bytes b = AnyBytes(rng, 300);
        t.assign(b.begin(), b.end());
        Put(&d, t);
      }
      out.WriteTextArray(texts);
      break;
    }
    case Form::kDecimalArray:
    case Form::kDecimalArrayInt: {
      // No writer of its own: a Decimal count, then the Decimals.
      const size_t n = AnyLength(rng, 300);
      out.WriteDecimal(static_cast<int64_t>(n));
      Put(&d, static_cast<int64_t>(n));
      for (size_t k = 0; k < n; ++k) {
        const int64_t v = AnyLong(rng);
        out.WriteDecimal(v);
        // The Int variant keeps the low 32 bits of each Decimal, so the expected value is cut the
        // same way: 0x100000002 becomes 2.
        Put(&d, f == Form::kDecimalArray ? v : static_cast<int32_t>(static_cast<uint32_t>(v)));
      }
      break;
    }
    case Form::kShortLittle:
    case Form::kIntLittle:
    case Form::kUintLittle: {
      const uint64_t r = rng();
      const size_t width = f == Form::kShortLittle ? 2 : 4;
      // DataOutputX writes numbers big-endian only, so these bytes are laid out by hand, lowest
      // first: an r ending in 0x12345678 gives 78 56 34 12, and kShortLittle takes just 78 56.
      uint8_t le[4];
      for (size_t k = 0; k < width; ++k) le[k] = static_cast<uint8_t>(r >> (8 * k));
      out.WriteBytes(std::span<const uint8_t>(le, width));
      if (f == Form::kShortLittle) Put(&d, static_cast<int16_t>(r));
      if (f == Form::kIntLittle) Put(&d, static_cast<int32_t>(r));
      if (f == Form::kUintLittle) Put(&d, static_cast<uint32_t>(r));
      break;
    }
    case Form::kCount:
      break;
  }
  return d;
}

// Reads one value of the form and checks that nothing it returns outgrows the input.
std::string ReadOne(const Step& step, DataInputX& in, size_t input_size) {
  // A buffer reader may complete a cut value with up to kZeroFillSlack zero bytes, hence the
  // allowance on top of the input size.
  const auto max_bytes = static_cast<size_t>(input_size) + kZeroFillSlack;
  // Each element takes at least one byte on the wire, so a count beyond the input's size cannot be
  // backed by data; one is added as a spare.
  const size_t max_elems = input_size + 1;
  // An oversized result is recorded as a failure without stopping the reads, so the remaining
  // steps still run.
  auto bounded = [&](size_t n, size_t max) {
    if (n > max) ADD_FAILURE() << "result of " << n << " for input of " << input_size;
  };
  std::string d;
  switch (step.form) {
    case Form::kByte:
      Put(&d, in.ReadByte());
      break;
    case Form::kBool:
      Put(&d, in.ReadBool());
      break;
    case Form::kShort:
      Put(&d, in.ReadShort());
      break;
    case Form::kUShort:
      Put(&d, in.ReadUShort());
      break;
    case Form::kInt3:
      Put(&d, in.ReadInt3());
      break;
    case Form::kInt:
      Put(&d, in.ReadInt());
      break;
    case Form::kLong5:
      Put(&d, in.ReadLong5());
      break;
    case Form::kLong:
      Put(&d, in.ReadLong());
      break;
    case Form::kDecimal:
      Put(&d, in.ReadDecimal());
      break;
    case Form::kFloat:
      Put(&d, std::bit_cast<uint32_t>(in.ReadFloat()));
      break;
    case Form::kDouble:
      Put(&d, std::bit_cast<int64_t>(in.ReadDouble()));
      break;
    case Form::kBlob:
    case Form::kIntBytes:
    case Form::kIntBytesLimit:
    case Form::kShortBytes:
    case Form::kRaw: {
      Bytes b;
      if (step.form == Form::kBlob) b = in.ReadBlob();
      if (step.form == Form::kIntBytes) b = in.ReadIntBytes();
      if (step.form == Form::kIntBytesLimit) b = in.ReadIntBytesLimit(kLimit);
      if (step.form == Form::kShortBytes) b = in.ReadShortBytes();
      // The count comes from the intact program, so a cut input may be asked for more than it
      // holds.
      if (step.form == Form::kRaw) b = in.ReadBytes(static_cast<int64_t>(step.raw_len));
      bounded(b.size(), max_bytes);
      Put(&d, b);
      break;
    }
    case Form::kText:
    case Form::kTextShortLength: {
      const std::string t = step.form == Form::kText ? in.ReadText() : in.ReadTextShortLength();
      bounded(t.size(), max_bytes);
      Put(&d, t);
      break;
    }
    case Form::kShortArray: {
      const auto a = in.ReadShortArray();
      bounded(a.size(), max_elems);
      Put(&d, static_cast<int64_t>(a.size()));
      for (auto v : a) Put(&d, v);
      break;
    }
    case Form::kIntArray: {
      const auto a = in.ReadIntArray();
      bounded(a.size(), max_elems);
      Put(&d, static_cast<int64_t>(a.size()));
      for (auto v : a) Put(&d, v);
      break;
    }
    case Form::kLongArray: {
      const auto a = in.ReadLongArray();
      bounded(a.size(), max_elems);
      Put(&d, static_cast<int64_t>(a.size()));
      for (auto v : a) Put(&d, v);
      break;
    }
    case Form::kFloatArray: {
      const auto a = in.ReadFloatArray();
      bounded(a.size(), max_elems);
      Put(&d, static_cast<int64_t>(a.size()));
      for (auto v : a) Put(&d, std::bit_cast<uint32_t>(v));
      break;
    }
    case Form::kDoubleArray: {
      const auto a = in.ReadDoubleArray();
      bounded(a.size(), max_elems);
      Put(&d, static_cast<int64_t>(a.size()));
      for (auto v : a) Put(&d, std::bit_cast<int64_t>(v));
      break;
    }
    case Form::kTextArray: {
      const auto a = in.ReadTextArray();
      bounded(a.size(), max_elems);
      Put(&d, static_cast<int64_t>(a.size()));
      for (const auto& t : a) {
        // Each text has a prefix of its own that damage can enlarge, so bounding the element count
        // alone would not be enough.
        bounded(t.size(), max_bytes);
        Put(&d, t);
      }
      break;
    }
    case Form::kDecimalArray: {
      const auto a = in.ReadDecimalArray();
      bounded(a.size(), max_elems);
      Put(&d, static_cast<int64_t>(a.size()));
      for (auto v : a) Put(&d, v);
      break;
    }
    case Form::kDecimalArrayInt: {
      const auto a = in.ReadDecimalArrayInt();
      bounded(a.size(), max_elems);
      Put(&d, static_cast<int64_t>(a.size()));
      for (auto v : a) Put(&d, v);
      break;
    }
    case Form::kShortLittle:
      Put(&d, in.ReadShortLittle());
      break;
    case Form::kIntLittle:
      Put(&d, in.ReadIntLittle());
      break;
    case Form::kUintLittle:
      Put(&d, in.ReadUintLittle());
      break;
    case Form::kCount:
      break;
  }
  return d;
}

// One encoded program: its steps, the bytes, what a faithful read gives, and whether the whole
// is wrapped in a frame header (0 none, 1 WriteHeader, 2 WriteSecureHeader).
struct Program {
  std::vector<Step> steps;
  Bytes bytes;
  std::vector<std::string> expected;
  int header = 0;
};

// One writer takes all 1 to 12 values, so they follow each other without separators and a reader
// must ask for the same forms in the same order.
Program MakeProgram(Rng& rng) {
  Program p;
  DataOutputX out;
  const size_t n = 1 + rng() % 12;
  for (size_t i = 0; i < n; ++i) {
    Step s{static_cast<Form>(rng() % static_cast<uint64_t>(Form::kCount))};
    // WriteOne runs before the step is stored, because it fills in raw_len through the pointer.
    p.expected.push_back(WriteOne(s.form, rng, out, &s));
    p.steps.push_back(s);
  }
  // Draws 0 to 3 and folds 3 into 0, so about half of the programs are bare and a quarter have
  // each header.
  p.header = static_cast<int>(rng() % 4);
  if (p.header > 2) p.header = 0;
  // The header comes after all steps because the writer wraps what it already holds. Its field
  // values are not recorded, since RunReads reads past them.
  if (p.header == 1) out.WriteHeader(1, 2, AnyLong(rng), AnyLong(rng));
  if (p.header == 2) out.WriteSecureHeader(3, 4, AnyLong(rng), 5, 6);
  p.bytes = out.Release();
  return p;
}

// Runs the program's reads; returns false when a ReadError ended them. Any other exception is a
// failure of the test.
bool RunReads(const Program& p, DataInputX& in, size_t input_size, std::vector<std::string>* got) {
  try {
    if (p.header == 0) {
      for (const auto& s : p.steps) got->push_back(ReadOne(s, in, input_size));
      return true;
    }
    // Both layouts begin with two Bytes and a Long and go on with a Long or two Ints, so 18 bytes
    // precede the body's length either way.
    in.ReadByte();
    in.ReadByte();
    in.ReadLong();
    if (p.header == 1) {
      in.ReadLong();
    } else {
      in.ReadInt();
      in.ReadInt();
    }
    const Bytes body = in.ReadIntBytes();
    if (body.size() > input_size + kZeroFillSlack) ADD_FAILURE() << "body of " << body.size();
    DataInputX inner(body);
    // The steps see only the body, so its size becomes the bound; zero fill may have made the body
    // longer than the outer input.
    for (const auto& s : p.steps) got->push_back(ReadOne(s, inner, body.size()));
    return true;
  } catch (const ReadError&) {
    // Texts of the reads before the error stay in got; only the return value tells that the
    // program ended early.
    return false;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return false;
  }
}

// Serves bytes in random pieces, then reports the close.
class PiecewiseConnection : public Connection {
 public:
  // The data is viewed and the generator borrowed, so both must outlive the connection. Sharing
  // the test's generator keeps the piece sizes tied to its seed.
  PiecewiseConnection(std::span<const uint8_t> data, Rng* rng) : data_(data), rng_(rng) {}
  int64_t ReadSome(uint8_t* buf, size_t n, std::string* err) override {
    if (pos_ >= data_.size()) {
      *err = "EOF";
      return -1;
    }
    // The random part is at least 1, so a call with room in buf makes progress until the data is
    // used up.
    const size_t take = std::min({n, data_.size() - pos_, 1 + (*rng_)() % 700});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return static_cast<int64_t>(take);
  }

 private:
  std::span<const uint8_t> data_;
  Rng* rng_;
  size_t pos_ = 0;
};

TEST(DataStreamMutationTest, DamagedInputOnlyEverFailsCleanly) {
  // The seed is fixed, so a failure can be repeated; the intact checks print the program's index.
  Rng rng(0x6e6f6374696cULL);
  constexpr int kPrograms = 1000;
  int cases = 0, failed_reads = 0, completed_damaged = 0;
  for (int pi = 0; pi < kPrograms; ++pi) {
    const Program p = MakeProgram(rng);

    // The intact bytes read back exactly, from a buffer and from a connection.
    {
      DataInputX in(p.bytes);
      std::vector<std::string> got;
      ASSERT_TRUE(RunReads(p, in, p.bytes.size(), &got)) << pi;
      ASSERT_EQ(got, p.expected) << pi;
      if (p.header == 0) {
        EXPECT_EQ(in.Available(), 0) << pi;
      }
      PiecewiseConnection conn(p.bytes, &rng);
      DataInputX cin(&conn);
      got.clear();
      ASSERT_TRUE(RunReads(p, cin, p.bytes.size(), &got)) << pi;
      ASSERT_EQ(got, p.expected) << pi;
      cases += 2;
    }

    // Copies 0 to 2 are cut, 3 to 5 have bits flipped, and 6 is cut first and then flipped.
    for (int m = 0; m < 7; ++m) {
      Bytes damaged = p.bytes;
      const bool cut = m < 3 || m == 6;
      const bool flip = m >= 3;
      // The new size is 0 to size - 1, so a cut loses at least one byte. A single raw step of
      // length 0 makes an empty program, where the modulo would divide by zero.
      if (cut && !damaged.empty()) damaged.resize(rng() % damaged.size());
      // Checked again because the cut may have left nothing.
      if (flip && !damaged.empty()) {
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < flips; ++k) {
          // Two flips may hit the same bit and cancel out. That is harmless, as no single damaged
          // copy is required to fail.
          damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
      }
      std::vector<std::string> got;
      DataInputX in(damaged);
      const bool ok = RunReads(p, in, damaged.size(), &got);
      // Only buffer reads enter these two totals. Damage can go unnoticed, for example when the
      // flipped bit belongs to a number's value and not to a length.
      ok ? ++completed_damaged : ++failed_reads;
      ++cases;
      if (cut) {
        // A connection that closes early fails the same program, never hangs or overreads.
        PiecewiseConnection conn(damaged, &rng);
        DataInputX cin(&conn);
        got.clear();
        // The result is ignored: RunReads itself reports a foreign exception or an oversized
        // value.
        RunReads(p, cin, damaged.size(), &got);
        ++cases;
      }
    }
  }
  // Each program adds 2 intact runs, 7 damaged ones and 4 connection runs over the cut copies, so
  // 1000 programs give 13000.
  EXPECT_GE(cases, 4000);
  // Both outcomes occur, so the damage reaches the checks on both paths.
  EXPECT_GT(failed_reads, kPrograms);
  EXPECT_GT(completed_damaged, kPrograms / 10);
}

// Length prefixes turned into the largest values they can hold, over tiny inputs: each read
// must fail without reserving the announced size.
TEST(DataStreamMutationTest, MaximalPrefixesFailWithoutAllocating) {
  struct Case {
    const char* what;
    Bytes input;
    std::function<void(DataInputX&)> read;
  };
  // The blob and text prefixes announce 2147483647 bytes with one behind them. The decimal array
  // announces INT64_MAX elements and holds one zero; the long array announces 32767 and holds one;
  // the text array's first text is itself a maximal Blob.
  const std::vector<Case> cases = {
      {"blob", {0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 1}, [](DataInputX& in) { in.ReadBlob(); }},
      {"text", {0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 1}, [](DataInputX& in) { in.ReadText(); }},
      {"int bytes", {0x7F, 0xFF, 0xFF, 0xFF, 1, 2}, [](DataInputX& in) { in.ReadIntBytes(); }},
      {"decimal array",
       {0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0},
       [](DataInputX& in) { in.ReadDecimalArray(); }},
      {"long array",
       {0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
       [](DataInputX& in) { in.ReadLongArray(); }},
      {"text array",
       {0x7F, 0xFF, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF},
       [](DataInputX& in) { in.ReadTextArray(); }},
  };
  for (const auto& c : cases) {
    DataInputX in(c.input);
    // Only ReadError passes, so a std::bad_alloc from reserving the announced size would fail the
    // case.
    EXPECT_THROW(c.read(in), ReadError) << c.what;
  }
}

}  // namespace
}  // namespace tessel::io
