/*
 * Tests the path from address text to link to node bytes, mostly through tables of inputs and
 * expected link texts. The first tests take splitting, resolution and link comparison separately;
 * the later ones feed texts to a NODE and look at its sets, then at its byte form, including
 * truncated input. Hosts are given as numeric literals or resolved with name lookup off, so the
 * results do not depend on DNS.
 */
#include "tessel/lang/topology/node.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/testutil/hex.h"
#include "tessel/util/hash/hash.h"

namespace tessel::topology {
namespace {

using testutil::Hex;
using testutil::ToHex;

std::vector<std::string> Texts(const hmap::LinkedSet& set) {
  std::vector<std::string> out;
  for (auto k = set.Keys(); k.HasMoreElements();) out.push_back(k.NextKey()->ToString());
  return out;
}

// Derives the expected links by walking the same set that AddListen walks, so the tests do not
// have to assume in which order a StringSet gives its elements.
std::vector<std::string> InSetOrder(const hmap::StringSet& set, const std::string& port) {
  std::vector<std::string> out;
  for (auto k = set.Keys(); k.HasMoreElements();) out.push_back(k.NextString() + ":" + port);
  return out;
}

TEST(TopologyTest, SplittingAddressTexts) {
  struct Case {
    const char* text;
    std::optional<IPO> want;
  };
  const std::vector<Case> cases = {
      {"192.168.0.5:8080", IPO{"192.168.0.5", "8080"}},
      {"[::]:135", IPO{"[::]", "135"}},
      {"*.80", IPO{"*", "80"}},
      {"10.0.0.1.443", IPO{"10.0.0.1", "443"}},
      {"10.0.0.1", IPO{"10.0.0", "1"}},
      {"host", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<IPO> got = getIPPORT(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->IP, c.want->IP) << c.text;
    EXPECT_EQ(got->Port, c.want->Port) << c.text;
  }
  EXPECT_TRUE((IPO{"[::1]", "5"}).IsIPv6());
  EXPECT_FALSE((IPO{"", "5"}).IsIPv6());
  EXPECT_TRUE((IPO{"127.0.0.1", "5"}).IsLocal127());
}

TEST(TopologyTest, CreateLinkResolution) {
  struct Case {
    const char* host;
    int32_t port;
    std::string text;
  };
  // The rows separate two outcomes: "::1" is a valid literal without an IPv4 form and keeps its
  // port, while "[::]" is no literal because of its brackets and loses it.
  const std::vector<Case> cases = {
      {"10.0.0.2", 80, "10.0.0.2:80"},
      {"::ffff:10.0.0.7", 5, "10.0.0.7:5"},  // IPv4-mapped
      {"::1", 5, "0.0.0.0:5"},               // resolves, but not to IPv4
      {"[::]", 135, "0.0.0.0:0"},            // no such address: port dropped too
      {"no.such.host.invalid", 9, "0.0.0.0:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateLINK(c.host, c.port, false)->ToString(), c.text) << c.host;
  }
  EXPECT_EQ(ResolveLINK("[::]", 135, false), nullptr);
}

TEST(TopologyTest, LinkHashEqualsAndInclude) {
  // The CRC-32 of four zero bytes; 10.0.0.2 already has the bits of port 80.
  EXPECT_EQ(CreateLINK("0.0.0.0", 0)->HashCode(), hash::Hash(io::Bytes(4, 0)));
  EXPECT_EQ(CreateLINK("0.0.0.0", 0)->HashCode(), 558161692);
  EXPECT_EQ(CreateLINK("10.0.0.2", 80)->HashCode(), -1594401196);
  EXPECT_EQ(CreateLINK("10.0.0.2", 80)->Hash(), hash::TableHash(-1594401196));

  const LINKPtr any = CreateLINK("10.0.0.2", 0);
  EXPECT_TRUE(any->Include(*CreateLINK("10.0.0.2", 80)));
  // A port other than 0 has to match exactly; only the link with port 0 above covers port 80.
  EXPECT_FALSE(CreateLINK("10.0.0.2", 80)->Include(*CreateLINK("10.0.0.2", 81)));
  EXPECT_FALSE(any->Include(*CreateLINK("10.0.0.3", 80)));
  EXPECT_TRUE(CreateLINK("10.0.0.2", 80)->Equals(*CreateLINK("10.0.0.2", 80)));
  EXPECT_FALSE(CreateLINK("10.0.0.2", 80)->Equals(*CreateLINK("10.0.0.2", 81)));

  // A key of a foreign type, needed to reach the throw in Equals, which a LINK argument cannot
  // trigger.
  struct Other : hmap::LinkedKey {
    bool Equals(const hmap::LinkedKey&) const override { return false; }
    uint64_t Hash() const override { return 0; }
    std::string ToString() const override { return "other"; }
  };
  EXPECT_THROW(any->Equals(Other{}), std::invalid_argument);

  LINK empty;
  empty.IP.clear();
  empty.Port = 7;
  EXPECT_EQ(empty.ToString(), "0.0.0.0:7");
}

TEST(TopologyTest, ListenTable) {
  hmap::StringSet locals;
  locals.Put("10.0.0.2");
  locals.Put("192.168.1.3");
  struct Case {
    const char* text;
    std::vector<std::string> added;  // empty: nothing
  };
  // The three wildcard spellings give one link per local address. "fe80::1%4:22" splits into
  // "fe80::1%4" and "22" and is dropped for the colons in its address; "nohost" is dropped because
  // it is not numeric.
  const std::vector<Case> cases = {
      {"0.0.0.0:80", InSetOrder(locals, "80")},
      {"*.80", InSetOrder(locals, "80")},
      {":::80", InSetOrder(locals, "80")},
      {"127.0.0.1:8080", {}},
      {"10.0.0.2:443", {"10.0.0.2:443"}},
      {"[::]:135", {}},
      {"[::1]:5000", {}},
      {"fe80::1%4:22", {}},
      {"nohost:80", {}},
      {"garbage", {}},
  };
  for (const auto& c : cases) {
    NODE n;
    n.AddListen(locals, c.text);
    EXPECT_EQ(Texts(*n.listen), c.added) << c.text;
    // Never a 0.0.0.0:0 link, which would include every 0.0.0.0 link.
    EXPECT_FALSE(n.IsAttachable(*CreateLINK("0.0.0.0", 99))) << c.text;
  }
}

TEST(TopologyTest, OuterTable) {
  hmap::StringSet locals;
  locals.Put("10.0.0.2");
  struct Case {
    const char* local;
    const char* remote;
    std::vector<std::string> added;
  };
  const std::vector<Case> cases = {
      {"10.0.0.2:80", "10.0.0.9:51000", {}},  // accepted on a listening port
      {"10.0.0.2:51001", "10.0.0.9:3306", {"10.0.0.9:3306"}},
      {"[::1]:5000", "10.0.0.9:3306", {}},
      {"10.0.0.2:51001", "127.0.0.1:3306", {}},
      {"10.0.0.2:51001", "[fe80::2]:3306", {}},
      {"10.0.0.2:51001", "nohost:3306", {}},
      {"garbage", "10.0.0.9:3306", {}},
      {"10.0.0.2:51001", "garbage", {}},
  };
  for (const auto& c : cases) {
    NODE n;
    n.AddListen(locals, "0.0.0.0:80");
    n.AddOutter(c.local, c.remote);
    EXPECT_EQ(Texts(*n.outter), c.added) << c.local << " -> " << c.remote;
  }

  // Two connections from different local ports to one remote end leave a single link, because the
  // local end is not part of the key.
  NODE n;
  n.AddOutter("10.0.0.2:51001", "10.0.0.9:3306");
  n.AddOutter("10.0.0.2:51002", "10.0.0.9:3306");
  EXPECT_EQ(Texts(*n.outter), std::vector<std::string>{"10.0.0.9:3306"});
}

TEST(TopologyTest, AttachableThroughListenLinks) {
  NODE n;
  n.listen->Put(CreateLINK("10.0.0.2", 0));  // any port of 10.0.0.2
  // An empty set of locals is enough here, since it is consulted only for a wildcard.
  n.AddListen(hmap::StringSet(), "10.0.0.3:80");
  EXPECT_TRUE(n.IsAttachable(*CreateLINK("10.0.0.2", 8080)));
  EXPECT_TRUE(n.IsAttachable(*CreateLINK("10.0.0.3", 80)));
  EXPECT_FALSE(n.IsAttachable(*CreateLINK("10.0.0.3", 81)));
  EXPECT_FALSE(n.IsAttachable(*CreateLINK("10.0.0.4", 80)));
  EXPECT_TRUE(n.hasListen("10.0.0.3", "80"));
  EXPECT_FALSE(n.hasListen("10.0.0.3", "x"));
}

TEST(TopologyTest, NodeBytes) {
  NODE empty;
  // Version 00, the map code 50, an empty map 00, and a zero count for each of the two link sets.
  EXPECT_EQ(ToHex(empty.ToBytes()), "00 50 00 00 00");
  NODE back;
  // Filled beforehand so that the empty sets below prove that ToObject replaces the contents
  // instead of adding to them.
  back.listen->Put(CreateLINK("1.2.3.4", 1));
  back.ToObject(empty.ToBytes());
  EXPECT_TRUE(back.listen->IsEmpty());
  EXPECT_TRUE(back.Attr->IsEmpty());

  hmap::StringSet locals;
  NODE n;
  n.AddListen(locals, "10.0.0.2:80");
  // After the empty map comes the link count 1 as the Decimal 01 01, then the address as a blob,
  // 04 0A 00 00 02, and port 80 as the four bytes 00 00 00 50. The last 00 is the count of
  // outgoing links.
  EXPECT_EQ(ToHex(n.ToBytes()), "00 50 00 01 01 04 0A 00 00 02 00 00 00 50 00");

  n.Attr->PutString("type", "k");
  n.AddOutter("10.0.0.2:51001", "10.0.0.9:3306");
  const io::Bytes b = n.ToBytes();
  NODE r;
  r.ToObject(b);
  // Comparing the rewritten bytes covers the map, both sets and the order of their links at once.
  EXPECT_EQ(r.ToBytes(), b);
  EXPECT_EQ(r.ToString(), "{type=k} \nlisten\n \t\t10.0.0.2:80\n \noutter\n \t\t10.0.0.9:3306\n");

  // A link repeated in the bytes is kept once.
  NODE twice;
  twice.ToObject(Hex("00 50 00 01 02 04 0A 00 00 02 00 00 00 50 04 0A 00 00 02 00 00 00 50 00"));
  EXPECT_EQ(twice.listen->Size(), 1);
}

TEST(TopologyTest, CutNodeBytesFailTheRead) {
  NODE n;
  n.Attr->PutString("type", "k");
  n.AddListen(hmap::StringSet(), "10.0.0.2:80");
  n.AddOutter("10.0.0.2:51001", "10.0.0.9:3306");
  const io::Bytes b = n.ToBytes();
  // Tries each proper prefix, from no bytes up to all but the last one.
  for (size_t len = 0; len < b.size(); ++len) {
    NODE r;
    try {
      r.ToObject(std::span(b.data(), len));
    } catch (const io::ReadError&) {
      continue;
    }
    // Only a cut inside the last link's fixed-width port may still read (zero-filled).
    EXPECT_GE(len, b.size() - 4) << len;
  }
  // A huge link count over few bytes ends at the end of the data.
  NODE r;
  // 08 announces an eight-byte Decimal holding the largest signed 64-bit value. The data ends
  // right after it, so reading the first link raises the error and the loop does not run on.
  EXPECT_THROW(r.ToObject(Hex("00 50 00 08 7F FF FF FF FF FF FF FF")), io::ReadError);
}

}  // namespace
}  // namespace tessel::topology
