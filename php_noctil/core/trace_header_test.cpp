/*
 * Checks the trace-header code against fixed texts: first the base-32 and hexadecimal conversions
 * on their own, then whole requests through a fixture. A fixture test calls Parse, which fills the
 * record r from incoming header values, and then Build, which turns r into the outgoing values and
 * lines in out. Both records last for the whole test, so a second call works on what the first one
 * left. Where a request may be sampled, next_draw is set before Parse.
 */
#include "php_noctil/core/trace_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace php_noctil::core {
namespace {

std::string Hexa32(int64_t value) {
  char text[kHexa32Size];
  const size_t length = hexa32_encode(value, text);
  EXPECT_EQ(length, std::string(text).size());
  return text;
}

TEST(Hexa32Test, EncodesAsTheAgent) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // 12345 is 12 * 1024 + 1 * 32 + 25, hence the digits c, 1 and p. The smallest value needs the
  // most room: z, 13 digits and the NUL fill kHexa32Size exactly.
  const Case cases[] = {
      {0, "0"},
      {5, "5"},
      {9, "9"},
      {10, "xa"},
      {31, "xv"},
      {32, "x10"},
      {-1, "z1"},
      {-10, "za"},
      {12345, "xc1p"},
      {INT64_MAX, "x7vvvvvvvvvvvv"},
      {INT64_MIN, "z8000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hexa32(c.value), c.text) << c.value;
    EXPECT_EQ(hexa32_decode(c.text), c.value) << c.text;
  }
  char digits[kHexa32Size];
  EXPECT_EQ(hexa32_digits(UINT64_MAX, digits), 13u);
  EXPECT_STREQ(digits, "fvvvvvvvvvvvv");
}

TEST(Hexa32Test, DecodeCountsForeignCharactersAsZero) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // A foreign character still takes up a digit place: in x1w the w adds 0 but moves the 1 up to
  // 32. Upper-case letters are foreign too, so xV gives 0.
  const Case cases[] = {
      {nullptr, 0}, {"", 0},   {"x", 0},    {"z", 0},
      {"10", 32},  // an unprefixed text is base 32 as well
      {"xw", 0},    {"xV", 0}, {"x1w", 32}, {"x1,", 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexa32_decode(c.text), c.value) << (c.text ? c.text : "(null)");
  }
  // Without the bound the comma and the 3 would count as digits: (10 * 32 + 0) * 32 + 3 = 10243.
  EXPECT_EQ(hexa32_decode("xa,3", 2), 10) << "the length bounds the digits";
  // Every value survives the round trip, whatever its width.
  for (int shift = 0; shift < 64; ++shift) {
    for (const int64_t base : {int64_t{1}, int64_t{3}, int64_t{-1}, int64_t{-7}}) {
      // Shifted as unsigned, because a left shift of a negative signed value is undefined before
      // C++20. The sign can change on the way: 3 shifted by 62 is -2^62.
      const int64_t value = static_cast<int64_t>(static_cast<uint64_t>(base) << shift);
      EXPECT_EQ(hexa32_decode(Hexa32(value).c_str()), value) << value;
    }
  }
}

TEST(HexTest, Format16AndParse) {
  char text[17];
  format_hex16(0xa3ce929d0e0e4736ull, text);
  EXPECT_STREQ(text, "a3ce929d0e0e4736");
  format_hex16(10, text);
  EXPECT_STREQ(text, "000000000000000a");

  struct Case {
    const char* text;
    uint64_t value;
  };
  // Reading ends at the first character that is no hex digit, so 0xg gives only its leading 0. The
  // 17-digit row is 2^64, where strtoull would return its maximum; here it gives 0.
  const Case cases[] = {
      {"00f067aa0ba902b7", 0x00f067aa0ba902b7ull},
      {"FF", 255},
      {"  0x1f", 31},
      {"+a", 10},
      {"-1", UINT64_MAX},  // the C conversion negates
      {"12zz", 0x12},
      {"ffffffffffffffff", UINT64_MAX},
      {"10000000000000000", 0},  // does not fit 64 bits
      {"0", 0},
      {"0x", 0},
      {"0xg", 0},
      // No digit read at all.
      {"", 0},
      {"   ", 0},
      {"-", 0},
      {"xyz", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_hex_u64(c.text), c.value) << (c.text ? c.text : "(null)");
  }
  EXPECT_EQ(parse_hex_u64("a3ce929d0e0e4736ffff", 16), 0xa3ce929d0e0e4736ull);
}

// A request record with its texts on malloc, released by reset_trace at the end of each test.
struct TraceFixture : ::testing::Test {
  // Static because IdDraw is a plain function pointer and cannot reach a fixture object. The value
  // therefore outlives a test.
  static inline int64_t next_draw = 0;
  static int64_t Draw() { return next_draw; }

  // The release has to use the allocator that Parse and Build were given. After a test that called
  // reset_trace itself, the texts are already null.
  void TearDown() override { reset_trace(r, out, malloc_allocator()); }

  void Parse(const IncomingTrace& in, int64_t rate = 10) {
    parse_trace_headers(in, rate, &TraceFixture::Draw, r, malloc_allocator());
  }

  void Build(int64_t span_id) {
    // okind_hash and oid stay 0 and become the ",0,0" of the expected poid value. The txid 77 is 2
    // * 32 + 13, the x2d of the expected caller values.
    TraceBuildInput input{};
    input.txid = 77;
    input.pcode = pcode;
    input.uri = "/cart";
    input.service_version = "ver1.0";
    input.traceparent_key = "traceparent";
    input.caller_key = "x-nctl-mst";
    input.service_key = "x-nctl-sp1";
    input.poid_key = "x-nctl-po";
    build_trace_headers(input, span_id, r, out, malloc_allocator());
  }

  static std::string Text(const char* text) { return text == nullptr ? "(none)" : text; }

  RequestRecord r{};
  OutgoingTrace out{};
  int64_t pcode = 12345;
};

constexpr const char* kW3cTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kW3cContext = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST_F(TraceFixture, W3cTraceContextInAndOut) {
  Parse({kW3cContext, nullptr, nullptr, nullptr});
  // mtid is the lower 64 bits of the trace id read as signed, negative here because the leading
  // digit a sets the sign bit.
  EXPECT_EQ(r.mtid, -6643211197081565386);  // a3ce929d0e0e4736
  EXPECT_EQ(r.caller_step_id, 67667974448284343);
  EXPECT_EQ(Text(r.trace_id_text), kW3cTraceId);
  EXPECT_EQ(r.mdepth, 1);
  EXPECT_EQ(r.caller_txid, 0);

  Build(0x1122334455667788);
  // The upper half of the trace id is not in mtid, so the full 32 digits can only come from
  // trace_id_text.
  EXPECT_EQ(Text(out.traceparent), std::string("00-") + kW3cTraceId + "-1122334455667788-01");
  EXPECT_EQ(Text(out.line_traceparent), "traceparent: " + Text(out.traceparent));
  EXPECT_EQ(Text(out.caller), "z5ocbdcbov3e6a,2,x2d," + Hexa32(0x1122334455667788));
  EXPECT_EQ(r.span_id, 0x1122334455667788);
}

TEST_F(TraceFixture, UntracedRequestSamplesByRate) {
  struct Row {
    int64_t draw;
    int64_t rate;
    bool traced;
  };
  // The draw's hundreds and thousands digits pick the percentile: 4200 is percentile 42.
  const Row rows[] = {{4200, 100, true}, {4200, 0, false}, {4200, 42, false},
                      {4200, 43, true},  {99, 1, true},    {9999, 99, false}};
  // The percentile has to be below the rate: 42 passes at 43 but not at 42, and a draw of 99 is
  // percentile 0 and passes at 1. A sampled request takes the draw itself as its mtid.
  for (const Row& row : rows) {
    next_draw = row.draw;
    Parse({}, row.rate);
    EXPECT_EQ(r.mtid, row.traced ? row.draw : 0) << row.draw << " at " << row.rate;
  }
  next_draw = 4200;
  Parse({}, 100);
  Build(5);
  EXPECT_EQ(Text(out.traceparent), "00-00000000000000000000000000001068-0000000000000005-01");
}

TEST_F(TraceFixture, CallerHeaderAlone) {
  next_draw = 4200;  // would sample at the default rate if the header gave no id
  Parse({nullptr, "xa,3", nullptr, nullptr});
  EXPECT_EQ(r.mtid, 10);
  EXPECT_EQ(r.mdepth, 3);
  EXPECT_EQ(r.caller_txid, 0);
  EXPECT_EQ(r.caller_step_id, 0);

  Parse({nullptr, "xa,3,xb,xc,trailing", nullptr, nullptr});
  EXPECT_EQ(r.caller_txid, 11);
  EXPECT_EQ(r.caller_step_id, 12);

  // The received depth is capped at INT32_MAX, and the outgoing depth is computed in more than 32
  // bits, as 2147483648 shows.
  Parse({nullptr, "xa,99999999999", nullptr, nullptr});
  EXPECT_EQ(r.mdepth, INT32_MAX);
  Build(1);
  EXPECT_EQ(Text(out.caller), "xa,2147483648,x2d,1") << "the next depth does not wrap";
}

TEST_F(TraceFixture, CallerHeaderWithTraceContext) {
  // The caller agrees when its fourth field decodes to the same number as the parent id
  // 00f067aa0ba902b7.
  const std::string step = Hexa32(67667974448284343);
  // The caller agrees with the trace context's parent: its transaction id is taken, the trace
  // context keeps the trace id, and the service and poid headers are read.
  Parse({kW3cContext, ("xa,4,x7," + step).c_str(), "ver1.0,-1353443229", "xc1p,0,0"});
  EXPECT_EQ(r.mtid, -6643211197081565386);
  EXPECT_EQ(r.mdepth, 4);
  EXPECT_EQ(r.caller_txid, 7);
  EXPECT_EQ(Text(r.caller_spec), "ver1.0");
  EXPECT_EQ(Text(r.caller_url), "-1353443229");
  EXPECT_EQ(Text(r.caller_poid), "xc1p,0,0");

  // It disagrees: only its depth counts, and the service and poid headers are not read.
  Parse({kW3cContext, "xa,4,x7,x8", "ver1.0,-1353443229", "xc1p,0,0"});
  EXPECT_EQ(r.mtid, -6643211197081565386);
  EXPECT_EQ(r.mdepth, 4);
  EXPECT_EQ(r.caller_txid, 0);
  EXPECT_EQ(r.caller_step_id, 67667974448284343);
  EXPECT_EQ(r.caller_spec, nullptr);
  EXPECT_EQ(r.caller_poid, nullptr);
}

TEST_F(TraceFixture, MalformedTraceContextIsIgnored) {
  // The trace id goes out again inside a header line, where a CR LF would start a new line. The
  // parent id in the first three rows is well formed, yet it is dropped with the trace id.
  const char* contexts[] = {
      "00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01",    // 31 digits
      "00-4bf92f3577b34da6a3ce929d0e0e47366-00f067aa0ba902b7-01",  // 33 digits
      "00-4bf92f3577b34da6a3ce929d0e0e47\r\nX: 1-00f067aa0ba902b7-01",
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b-01",  // 15-digit parent
      "00-4bf92f3577b34da6a3ce929d0e0e4736",
      "",
  };
  for (const char* context : contexts) {
    next_draw = 4200;
    Parse({context, "xa,2", nullptr, nullptr});
    EXPECT_EQ(r.trace_id_text, nullptr) << context;
    EXPECT_EQ(r.mtid, 10) << context << ": the caller header stands alone";
    EXPECT_EQ(r.caller_step_id, 0) << context;
    Build(3);
    EXPECT_EQ(Text(out.traceparent), "00-0000000000000000000000000000000a-0000000000000003-01")
        << context;
  }
}

TEST_F(TraceFixture, SpecAndPoidAreBuiltOncePerRequest) {
  next_draw = 4200;
  Parse({}, 0);
  Build(1);
  // Without a trace id only the service and poid headers go out.
  EXPECT_EQ(out.traceparent, nullptr);
  EXPECT_EQ(out.caller, nullptr);
  EXPECT_EQ(out.line_traceparent, nullptr);
  EXPECT_EQ(Text(out.service), "ver1.0,-1353443229");  // CRC-32 of "/cart", signed
  EXPECT_EQ(Text(out.poid), "xc1p,0,0");
  EXPECT_EQ(Text(out.line_service), "x-nctl-sp1: ver1.0,-1353443229");
  EXPECT_EQ(Text(out.line_poid), "x-nctl-po: xc1p,0,0");

  pcode = 99;  // not taken up again within the request
  Build(2);
  EXPECT_EQ(Text(out.poid), "xc1p,0,0");

  // Parse gets no OutgoingTrace, so the service and poid values of the first build are still in
  // out, while the new trace id now lets the caller value be made.
  Parse({}, 100);
  Build(1);
  const std::string first = Text(out.caller);
  Build(2);
  EXPECT_NE(Text(out.caller), first) << "each build carries its own span id";
  EXPECT_EQ(Text(out.line_caller), "x-nctl-mst: " + Text(out.caller));
  EXPECT_EQ(Text(out.service), "ver1.0,-1353443229");
}

TEST_F(TraceFixture, ResetClearsEverything) {
  Parse({kW3cContext, nullptr, "a,b", "p"});
  Build(4);
  reset_trace(r, out, malloc_allocator());
  EXPECT_EQ(r.mtid, 0);
  EXPECT_EQ(r.mdepth, 0);
  EXPECT_EQ(r.caller_step_id, 0);
  EXPECT_EQ(r.span_id, 0);
  EXPECT_EQ(r.trace_id_text, nullptr);
  EXPECT_EQ(r.caller_spec, nullptr);
  EXPECT_EQ(r.caller_poid, nullptr);
  EXPECT_EQ(out.traceparent, nullptr);
  EXPECT_EQ(out.line_poid, nullptr);
}

}  // namespace
}  // namespace php_noctil::core
