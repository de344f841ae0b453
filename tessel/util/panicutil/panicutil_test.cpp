/*
 * Checks the line format through the shared writer, and rotation through a RotatingWriter of its
 * own with a small limit. The first test redirects the shared writer to a temporary directory and
 * has to undo that at its end, because the setting is process-wide.
 */
#include "tessel/util/panicutil/panicutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "tessel/testutil/temp_dir.h"

namespace tessel::panicutil {
namespace {

using testutil::ReadTextFile;
using testutil::TempDir;

TEST(Panicutil, ErrorWritesOneLineAndDebugNothing) {
  TempDir dir;
  testing::SetDirectory(dir.path());
  // Debug has to run before the first Error: the check that no file exists depends on that order.
  EXPECT_TRUE(Debug("quiet").Ok());
  EXPECT_FALSE(std::filesystem::exists(dir.File("error.log")));
  WriteResult r = Error("disk", 3);
  ASSERT_TRUE(r.Ok()) << r.error;
  const std::string text = ReadTextFile(dir.File("error.log"));
  EXPECT_EQ(r.written, static_cast<int64_t>(text.size()));
  // The stamp "yyyy/mm/dd hh:mm:ss" takes 10 + 1 + 8 = 19 characters.
  ASSERT_EQ(text.size(), 19u + std::string(" [Error]  [disk 3]\n").size());
  EXPECT_TRUE(text.ends_with(" [Error]  [disk 3]\n")) << text;
  EXPECT_EQ(text[4], '/');
  EXPECT_EQ(text[13], ':');
  // Covers the exception, bool, floating-point and signed branches of Append in one line.
  Error(std::runtime_error("boom"), true, 2.5, -1);
  EXPECT_TRUE(ReadTextFile(dir.File("error.log")).ends_with(" [Error]  [boom true 2.5 -1]\n"));
  testing::SetDirectory("");
}

TEST(Panicutil, SafeRunsTheActionAndLetsFailuresThrough) {
  int runs = 0;
  Safe("count", [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(Safe("fail", [] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(RotatingWriter, RotatesAtTheSizeAndKeepsTwo) {
  TempDir dir;
  // A rotated file from long ago goes at the next rotation.
  const std::string ancient = dir.File("error-2000-01-01T00-00-00.000.log");
  testutil::WriteTextFile(ancient, "old");
  // Pruning judges age by modification time, so the old date in the name would not be enough to
  // get the file removed.
  struct timespec times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ancient.c_str(), times, 0), 0);
  // Files of others beside the program that merely begin with "error-" are never touched.
  const std::string foreign = dir.File("error-pages.html");
  testutil::WriteTextFile(foreign, "<html/>");
  RotatingWriter w(dir.File("error.log"), 100, 2, 37);
  // One line of 60 bytes fits under the limit of 100 and two do not, so each write after the first
  // rotates.
  const std::string line(60, 'x');
  auto backups = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string n = e.path().filename().string();
      if (n != "error.log" && n != "error-pages.html") names.push_back(n);
    }
    return names;
  };
  ASSERT_TRUE(w.Write(line).Ok());
  EXPECT_EQ(backups().size(), 1u);  // only the ancient one
  ASSERT_TRUE(w.Write(line).Ok());  // 120 > 100: rotates first
  EXPECT_EQ(backups().size(), 1u);  // one rotated, the ancient one removed
  EXPECT_FALSE(std::filesystem::exists(ancient));
  ASSERT_TRUE(w.Write(line).Ok());
  // Three rotations have now happened; the count limit, not age, removes the first of their files.
  ASSERT_TRUE(w.Write(line).Ok());
  EXPECT_EQ(backups().size(), 2u);  // the third rotation removed the oldest rotated file
  EXPECT_EQ(ReadTextFile(dir.File("error.log")), line);
  EXPECT_EQ(ReadTextFile(foreign), "<html/>");
}

}  // namespace
}  // namespace tessel::panicutil
