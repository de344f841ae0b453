#include "tessel/util/compressutil/compressutil.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tessel/testutil/allocation_watch.h"

namespace tessel::compressutil {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Bytes like a batch of packs: type codes, headers, numbers and a handful of repeated texts.
Bytes PackLike(size_t n) {
  static const char* const kTexts[] = {"SELECT * FROM orders WHERE id = ?", "/api/v1/cart", "GET",
                                       "mysqli_query", "redis::get"};
  std::mt19937 rng(7);
  Bytes b;
  while (b.size() < n) {
    b.push_back(0x0A);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(rng() % 16));
    const std::string text = kTexts[rng() % 5];
    b.push_back(static_cast<uint8_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
  }
  b.resize(n);
  return b;
}

struct Input {
  std::string name;
  Bytes bytes;
};

std::vector<Input> Inputs() {
  return {
      {"empty", {}},
      {"one byte", {0x42}},
      {"text", Text("the quick brown fox jumps over the lazy dog")},
      {"zeros 300 KiB", Bytes(300 * 1024, 0)},
      {"random 1 MiB", Random(1 << 20, 1)},
      {"pack-like 1 MiB", PackLike(1 << 20)},
  };
}

TEST(CompressUtilTest, RoundTrip) {
  for (const auto& in : Inputs()) {
    SCOPED_TRACE(in.name);
    const ZipResult zipped = DoZip(in.bytes);
    ASSERT_TRUE(zipped.Ok()) << zipped.error;
    // Gzip magic, deflate, no flags (so no file name), modification time 0.
    ASSERT_GE(zipped.bytes.size(), 18u);
    EXPECT_EQ(Bytes(zipped.bytes.begin(), zipped.bytes.begin() + 8),
              (Bytes{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}));
    const ZipResult unzipped = UnZip(zipped.bytes);
    ASSERT_TRUE(unzipped.Ok()) << unzipped.error;
    EXPECT_EQ(unzipped.bytes, in.bytes);
  }
}

TEST(CompressUtilTest, AbsentInput) {
  const ZipResult r = DoZip(std::nullopt);
  EXPECT_EQ(r.error, "error input data is nil ");
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_FALSE(r.Ok());
}

// A file in the temporary directory, removed at the end of the scope.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/noctil_zip_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  void Write(const Bytes& b) const {
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  Bytes Read() const {
    std::ifstream f(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

bool HaveGzipTool() {
  return std::system("gzip --version >/dev/null 2>&1") == 0;
}

// The streams must be standard gzip: the system's gzip tool accepts them and reads back the
// content, and what the tool writes, UnZip reads.
TEST(CompressUtilTest, InteroperatesWithTheGzipTool) {
  if (!HaveGzipTool()) GTEST_SKIP() << "gzip tool not installed";
  for (const auto& in : Inputs()) {
    SCOPED_TRACE(in.name);
    const ZipResult zipped = DoZip(in.bytes);
    ASSERT_TRUE(zipped.Ok());
    TempFile gz, plain;
    gz.Write(zipped.bytes);
    EXPECT_EQ(std::system(("gzip -t " + gz.path()).c_str()), 0);
    ASSERT_EQ(std::system(("gzip -dc <" + gz.path() + " >" + plain.path()).c_str()), 0);
    EXPECT_EQ(plain.Read(), in.bytes);

    plain.Write(in.bytes);
    ASSERT_EQ(std::system(("gzip -9 -c <" + plain.path() + " >" + gz.path()).c_str()), 0);
    const ZipResult unzipped = UnZip(gz.Read());
    ASSERT_TRUE(unzipped.Ok()) << unzipped.error;
    EXPECT_EQ(unzipped.bytes, in.bytes);
  }
}

// The same content as a bare zlib stream (RFC 1950), a valid stream of the wrong wrapper.
Bytes ZlibStream(const Bytes& content) {
  uLongf n = compressBound(static_cast<uLong>(content.size()));
  Bytes b(n);
  if (compress2(b.data(), &n, content.data(), static_cast<uLong>(content.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return {};
  }
  b.resize(n);
  return b;
}

TEST(CompressUtilTest, BrokenStreamsGiveAnErrorAndNoBytes) {
  const Bytes content = PackLike(200 * 1024);
  const Bytes good = DoZip(content).bytes;
  ASSERT_GT(good.size(), 100u);
  const Bytes zlib = ZlibStream(content);
  ASSERT_GT(zlib.size(), 100u);
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + n); };
  auto flip = [&](size_t at) {
    Bytes b = good;
    b[at] ^= 0x55;
    return b;
  };
  auto append = [&](Bytes tail) {
    Bytes b = good;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const std::vector<Input> cases = {
      {"empty", {}},
      {"one byte of header", cut(1)},
      {"cut header", cut(5)},
      {"header only", cut(10)},
      {"cut in the middle", cut(good.size() / 2)},
      {"cut in the trailer", cut(good.size() - 3)},
      {"last byte missing", cut(good.size() - 1)},
      {"wrong magic", flip(0)},
      {"wrong method", flip(2)},
      {"corrupt data", flip(good.size() / 2)},
      {"bad checksum", flip(good.size() - 6)},
      {"bad length", flip(good.size() - 2)},
      {"trailing garbage", append(Text("garbage!"))},
      {"trailing zeros", append(Bytes(16, 0))},
      {"cut second member", append(cut(good.size() / 3))},
      {"not gzip at all", Text("plain text, no header")},
      {"bare zlib stream", zlib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ZipResult r = UnZip(c.bytes);
    EXPECT_FALSE(r.Ok());
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(r.bytes.empty()) << r.bytes.size() << " bytes handed out";
  }
}

TEST(CompressUtilTest, ConcatenatedMembersAreOneContent) {
  const Bytes a = Text("first member, ");
  const Bytes b = Random(100000, 3);
  Bytes stream = DoZip(a).bytes;
  const Bytes second = DoZip(b).bytes;
  stream.insert(stream.end(), second.begin(), second.end());
  const ZipResult r = UnZip(stream);
  ASSERT_TRUE(r.Ok()) << r.error;
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(r.bytes, want);
}

TEST(CompressUtilTest, OutputLimit) {
  // 4 MiB of zeros compress to about 4 KiB: a small input that must not be let run away.
  const Bytes zeros(4 << 20, 0);
  const Bytes bomb = DoZip(zeros).bytes;
  ASSERT_LT(bomb.size(), 8u << 10);
  struct Case {
    size_t limit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {zeros.size(), true}, {zeros.size() + 1, true}, {zeros.size() - 1, false}, {64 << 10, false},
      {0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const ZipResult r = UnZip(bomb, c.limit);
    EXPECT_EQ(r.Ok(), c.ok) << r.error;
    EXPECT_EQ(r.bytes.size(), c.ok ? zeros.size() : 0u);
  }
  // Empty content fits any limit.
  EXPECT_TRUE(UnZip(DoZip(Bytes{}).bytes, 0).Ok());
  EXPECT_GE(kMaxUnZipBytes, size_t{8} << 20);
}

// A 64 KiB gzip of 63 MiB of zeros fits the default cap, and so must the reader's memory: its
// buffer grows to at most the cap and one chunk, and the bytes handed back carry no spare room.
// A second member after it makes the stream's trailer claim one byte, so the buffer must grow.
TEST(CompressUtilTest, ContentNearTheCapNeedsNoMoreThanTheCap) {
  const Bytes zeros(size_t{63} << 20, 0);
  const Bytes one_member = DoZip(zeros).bytes;
  ASSERT_LT(one_member.size(), 96u << 10);
  Bytes two_members = one_member;
  const Bytes tail = DoZip(Text("x")).bytes;
  two_members.insert(two_members.end(), tail.begin(), tail.end());
  const std::vector<std::pair<Input, size_t>> cases = {
      {{"one member", one_member}, zeros.size()},
      {{"a small member after it", two_members}, zeros.size() + 1},
  };
  for (const auto& [in, content] : cases) {
    SCOPED_TRACE(in.name);
    ZipResult r;
    const size_t largest = testutil::LargestAllocation([&] { r = UnZip(in.bytes); });
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.bytes.size(), content);
    EXPECT_EQ(r.bytes.capacity(), content);
    if (testutil::AllocationsWatched()) {
      EXPECT_LE(largest, kMaxUnZipBytes + (64 << 10)) << "largest allocation";
    }
  }
}

}  // namespace
}  // namespace tessel::compressutil
