#include "noctild/util/crypto/cypher.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "noctild/util/logutil/log_testing.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/testutil/allocation_watch.h"
#include "tessel/testutil/hex.h"
#include "tessel/testutil/temp_dir.h"

namespace noctild::crypto {
namespace {

using tessel::io::Bytes;
using tessel::testutil::Hex;
using tessel::testutil::ToHex;

Bytes Counting(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

std::string LowerHex(const Bytes& b) {
  std::string s;
  for (uint8_t v : b) {
    char tmp[3];
    std::snprintf(tmp, sizeof(tmp), "%02x", v);
    s += tmp;
  }
  return s;
}

// The OpenSSL command line's ECB encryption without padding of data with key: an implementation
// of its own to compare against.
Bytes OpensslEnc(const Bytes& key, const Bytes& data) {
  tessel::testutil::TempDir dir;
  const std::string in = dir.File("in"), out = dir.File("out");
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  const std::string cmd = "openssl enc -aes-" + std::to_string(key.size() * 8) + "-ecb -nopad -K " +
                          LowerHex(key) + " -in " + in + " -out " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(CypherTest, FipsVectors) {
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  struct Case {
    int32_t level;
    std::string cipher;
  };
  const std::vector<Case> cases = {
      {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {256, "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const Cypher cy(Counting(static_cast<size_t>(c.level / 8)), 0, c.level);
    ASSERT_TRUE(cy.HasAes());
    const auto enc = cy.Encrypt(plain);
    ASSERT_TRUE(enc.has_value());
    // 192 and 256 pad the block to 48 and 32 bytes: the vector's block first.
    EXPECT_EQ(ToHex(Bytes(enc->begin(), enc->begin() + 16)), ToHex(Hex(c.cipher)));
    EXPECT_EQ(enc->size(), c.level == 128 ? 16u : c.level == 192 ? 48u : 32u);
    const auto dec = cy.Decrypt(Bytes(enc->begin(), enc->begin() + 16));
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, plain);
  }
}

// Every level and size against the command line's output for the zero-padded input; the
// padding stays after deciphering.
TEST(CypherTest, MatchesOpensslAndPadsByLevel) {
  struct Case {
    int32_t level;
    size_t in, out;
  };
  const std::vector<Case> cases = {
      {128, 17, 32}, {128, 16, 16}, {128, 0, 0},   {128, 1, 16},  {128, 4097, 4112},
      {192, 17, 48}, {192, 16, 48}, {192, 48, 48}, {192, 49, 96}, {192, 0, 0},
      {256, 17, 32}, {256, 32, 32}, {256, 33, 64}, {256, 0, 0},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.in));
    Bytes key(static_cast<size_t>(c.level / 8)), data(c.in);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const Cypher cy(key, 0, c.level);
    const auto enc = cy.Encrypt(data);
    ASSERT_TRUE(enc.has_value());
    ASSERT_EQ(enc->size(), c.out);
    Bytes padded = data;
    padded.resize(c.out, 0);
    if (c.out > 0) {
      EXPECT_EQ(*enc, OpensslEnc(key, padded));
    }
    const auto dec = cy.Decrypt(*enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, padded);
  }
}

TEST(CypherTest, KeyFitting) {
  const Bytes plain = Counting(16, 0x40);
  // A short key is followed by zero bytes, a long one cut to the key length.
  const Bytes ten = Counting(10, 1), twenty = Counting(20, 1);
  Bytes ten_padded = ten;
  ten_padded.resize(16, 0);
  const Bytes twenty_cut(twenty.begin(), twenty.begin() + 16);
  for (const auto& [key, fitted] : {std::pair{ten, ten_padded}, std::pair{twenty, twenty_cut}}) {
    const Cypher cy(key, 0, 128);
    EXPECT_EQ(cy.Key(), fitted);
    EXPECT_EQ(*cy.Encrypt(plain), OpensslEnc(fitted, plain));
  }
  EXPECT_EQ(Cypher(Bytes{}, 0, 128).Key(), Bytes(16, 0));
}

TEST(CypherTest, Hide) {
  const Cypher cy(Counting(16), 0x12345678, 128);
  Bytes five(5, 0);
  cy.Hide(five);
  EXPECT_EQ(ToHex(five), "12 34 56 78 12");
  cy.Hide(five);
  EXPECT_EQ(five, Bytes(5, 0));
  Bytes big = Counting(64 << 10);
  EXPECT_EQ(tessel::testutil::LargestAllocation([&] { cy.Hide(big); }), 0u);

  // Every length and start offset against the byte-wise rule: the key starts at the span's
  // first byte, wherever that lies in memory.
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  Bytes buf = Counting(80, 7);
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len = 0; off + len <= buf.size(); ++len) {
      Bytes data = buf;
      cy.Hide(std::span<uint8_t>(data).subspan(off, len));
      for (size_t i = 0; i < buf.size(); ++i) {
        const bool inside = i >= off && i < off + len;
        ASSERT_EQ(data[i], inside ? buf[i] ^ key[(i - off) % 4] : buf[i]) << off << "/" << len;
      }
    }
  }

  // Hide key 0 and level 0 leave the data as it is.
  for (const auto& c : {Cypher(Counting(16), 0, 128), Cypher(Counting(16), 0x12345678, 0)}) {
    Bytes data = buf;
    c.Hide(data);
    EXPECT_EQ(data, buf);
  }
}

// Odd levels never crash, never make a huge key, and never pad a frame that is not enciphered
// by more than its level asks.
TEST(CypherTest, Levels) {
  struct Case {
    int32_t level;
    int32_t block;
    bool aes;
    int32_t pad_unit;
    bool logged;  // NC811
  };
  const std::vector<Case> cases = {
      {INT_MIN, 0, false, 0, false}, {-8, 0, false, 0, false},      {0, 0, false, 0, false},
      {5, 0, false, 0, false},       {7, 0, false, 0, false},       {8, 1, false, 1, true},
      {64, 8, false, 8, true},       {100, 12, false, 12, true},    {128, 16, true, 16, false},
      {192, 24, true, 48, false},    {256, 32, true, 32, false},    {257, 16, true, 16, true},
      {100000, 16, true, 16, true},  {INT_MAX, 16, true, 16, true},
  };
  const Bytes data = Counting(21);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    tessel::testutil::TempDir dir;
    logutil::testing::ScopedLogger log(dir.path());
    const auto cy = NewCypher(Counting(40), 0x01020304, c.level);
    EXPECT_EQ(cy->Block(), c.block);
    EXPECT_EQ(cy->Key().size(), static_cast<size_t>(c.block));
    EXPECT_EQ(cy->HasAes(), c.aes);
    EXPECT_EQ(cy->PadUnit(), c.pad_unit);
    EXPECT_EQ(log.Has("NC811"), c.logged);
    if (!c.aes) {
      EXPECT_EQ(*cy->Encrypt(data), data);
      EXPECT_EQ(*cy->Decrypt(data), data);
    }
    Bytes hidden = data;
    cy->Hide(hidden);
    EXPECT_EQ(hidden == data, c.block == 0);

    // A frame's payload is padded to the pad unit: at level 5 it goes out as written.
    tessel::pack::ParamPack pack;
    pack.PutString("k", "a value of some length");
    const Bytes plain = tessel::pack::ToBytesPack(pack);
    const Bytes framed = tessel::pack::ToBytesPackECB(pack, cy->PadUnit());
    if (c.pad_unit == 0) {
      EXPECT_EQ(framed, plain);
    } else {
      EXPECT_EQ(framed.size() % static_cast<size_t>(c.pad_unit), 0u);
    }
  }
}

TEST(CypherTest, PartialBlocksAreRefused) {
  const Cypher cy(Counting(16), 0, 128);
  for (size_t n : {1u, 15u, 17u, 31u}) {
    tessel::testutil::TempDir dir;
    logutil::testing::ScopedLogger log(dir.path());
    EXPECT_FALSE(cy.Decrypt(Counting(n)).has_value()) << n;
    EXPECT_TRUE(log.Has("NC813")) << n;
  }
}

}  // namespace
}  // namespace noctild::crypto
