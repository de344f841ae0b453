/*
 * Exercises bounded reading and backed-up replacement on real files, and the path functions on
 * plain strings. Each file test declares its own TempDir, and the entry count in one of them
 * relies on nothing else being put there. One test replaces a file while a second thread keeps
 * looking for it, the two signalling through atomics.
 */
#include "tessel/util/fileutil/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tessel/testutil/temp_dir.h"
#include "tessel/util/fileutil/path.h"

namespace tessel::fileutil {
namespace {

using testutil::ReadTextFile;
using testutil::TempDir;
using testutil::WriteTextFile;

TEST(ReadFile, ReadsUpToTheLimit) {
  TempDir dir;
  std::string big(10000, 'x');
  // 4096 is not a multiple of 26, so a 4096-byte piece that was repeated or skipped would shift
  // the letters and fail the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  WriteTextFile(dir.File("big"), big);
  WriteTextFile(dir.File("empty"), "");
  ReadResult r = ReadFile(dir.File("big"), 5000);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.count, 5000);
  EXPECT_EQ(r.bytes, big.substr(0, 5000));
  EXPECT_EQ(ReadFile(dir.File("big"), 20000).bytes, big);
  ReadResult empty = ReadFile(dir.File("empty"), 100);
  EXPECT_TRUE(empty.Ok());
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(ReadFile(dir.File("big"), 0).count, 0);
  ReadResult missing = ReadFile(dir.File("missing"), 100);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.count, 0);
  // An error met while reading is reported.
  ReadResult directory = ReadFile(dir.path(), 100);
  EXPECT_FALSE(directory.Ok());
}

TEST(ReplaceFileWithOldBackup, KeepsTheOldVersionAndTheMode) {
  TempDir dir;
  const std::string path = dir.File("noctil.conf");
  // The result is an optional error, so false means success.
  ASSERT_FALSE(ReplaceFileWithOldBackup(path, "one"));
  EXPECT_EQ(ReadTextFile(path), "one");
  EXPECT_FALSE(std::filesystem::exists(path + ".old"));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_FALSE(ReplaceFileWithOldBackup(path, "two"));
  // The second replacement left "one" in the .old file; this one must overwrite that backup with
  // "two".
  ASSERT_FALSE(ReplaceFileWithOldBackup(path, "three"));
  EXPECT_EQ(ReadTextFile(path), "three");
  EXPECT_EQ(ReadTextFile(path + ".old"), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // no temporary file left
  auto e = ReplaceFileWithOldBackup(dir.File("no/such/dir/file"), "x");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->message.starts_with("Failed to create temporary file: ")) << e->message;
}

TEST(ReplaceFileWithOldBackup, TheTargetIsNeverMissing) {
  TempDir dir;
  const std::string path = dir.File("target");
  // The file exists before the watcher starts, so a failing stat means a gap during replacement.
  WriteTextFile(path, "first");
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    struct stat st {};
    while (!done) {
      if (::stat(path.c_str(), &st) != 0) ++missing;
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(ReplaceFileWithOldBackup(path, std::to_string(i)));
  done = true;
  // Joining first makes the count final before it is checked.
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
}

TEST(Path, CleanAndJoin) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},       {"a/b/../c", "a/c"}, {"/../a", "/a"}, {"../../a/./b/", "../../a/b"},
      {"a//b", "a/b"}, {"./", "."},         {"/", "/"},      {"a/..", "."},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(Clean(in), out) << in;
  EXPECT_EQ(Join(".", "noctil.conf"), "noctil.conf");
  // The joined text "/h//../c/x" loses its empty element, then ".." removes "h".
  EXPECT_EQ(Join("/h/", "../c/x"), "/c/x");
  // Unlike Clean, which turns an empty path into ".", Join keeps "nothing given" apart as an empty
  // result.
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
}

}  // namespace
}  // namespace tessel::fileutil
