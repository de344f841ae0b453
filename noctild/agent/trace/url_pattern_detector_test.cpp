#include "noctild/agent/trace/url_pattern_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/util/logutil/log_testing.h"
#include "tessel/testutil/temp_dir.h"

namespace noctild::trace {
namespace {

// The keys and the clock the detectors read, as plain fields.
struct Keys {
  bool enabled = true;
  std::string urls;
  bool fail = false;  // reading the patterns fails
  bool auto_enabled = true;
  int64_t now = 1'000'000;

  ServiceUrlSettings Service() {
    return {[this] { return enabled; }, [this] { return Urls(); }, [this] { return auto_enabled; },
            [this] { return now; }};
  }
  HttpcUrlSettings Httpc() {
    return {[this] { return enabled; }, [this] { return Urls(); }};
  }
  std::string Urls() const {
    if (fail) throw std::runtime_error("unreadable");
    return urls;
  }
};

struct Case {
  std::string urls;
  std::vector<std::pair<std::string, std::string>> paths;  // path, normalised
};

TEST(ServiceURLPatternDetectorTest, Normalize) {
  const std::vector<Case> cases = {
      {"/user/{id}/orders",
       {{"/user/42/orders", "/user/{id}/orders"},
        {"/user/42", "/user/42"},
        {"/user/42/orders/7", "/user/42/orders/7"},
        {"/user//orders", "/user//orders"}}},
      // An exception is taken as written: with its leading blank it matches no path.
      {"/user/{id}, /user/me", {{"/user/42", "/user/{id}"}, {"/user/me", "/user/{id}"}}},
      {"/user/me,/user/{id}", {{"/user/me", "/user/me"}, {"/user/43", "/user/{id}"}}},
      // Any segment starting with a brace is the wildcard; patterns are trimmed.
      {"/a/{id,/b/{a}b, /c/{x} ", {{"/a/5", "/a/{id"}, {"/b/zz", "/b/{a}b"}, {"/c/1", "/c/{x}"}}},
      // No "/", or fewer than 3 bytes: no pattern.
      {"{x},/{", {{"/x", "/x"}, {"{x}", "{x}"}}},
      {"", {{"/a", "/a"}, {"", ""}}},
  };
  for (const auto& c : cases) {
    Keys keys;
    keys.urls = c.urls;
    ServiceURLPatternDetector d(keys.Service());
    // Twice: the second answer comes from the remembered hits and misses.
    for (int round = 0; round < 2; ++round) {
      for (const auto& [path, want] : c.paths) {
        EXPECT_EQ(d.Normalize(path), want) << c.urls << " [" << path << "]";
      }
    }
  }
}

TEST(ServiceURLPatternDetectorTest, OffLeavesPathsAlone) {
  Keys keys;
  keys.urls = "/user/{id}";
  ServiceURLPatternDetector d(keys.Service());
  keys.enabled = false;
  EXPECT_EQ(d.Normalize("/user/1"), "/user/1");
  keys.enabled = true;
  EXPECT_EQ(d.Normalize("/user/1"), "/user/{id}");
}

// Paths that share a hash code never share an answer, a miss or a hit.
TEST(ServiceURLPatternDetectorTest, PathsSharingAHashCode) {
  ASSERT_EQ(HashCode32("/p/Aa"), HashCode32("/p/BB"));
  for (bool miss_first : {true, false}) {
    Keys keys;
    keys.urls = "/{x}/Aa,/Aa";
    ServiceURLPatternDetector d(keys.Service());
    for (int round = 0; round < 2; ++round) {
      if (miss_first) {
        EXPECT_EQ(d.Normalize("/p/BB"), "/p/BB");
      }
      EXPECT_EQ(d.Normalize("/p/Aa"), "/{x}/Aa");
      EXPECT_EQ(d.Normalize("/p/BB"), "/p/BB");
    }
    // An exception excepts its own text only.
    ASSERT_EQ(HashCode32("/Aa"), HashCode32("/BB"));
    keys.urls = "/Aa,/{x}";
    d.Build(true);
    EXPECT_EQ(d.Normalize("/Aa"), "/Aa");
    EXPECT_EQ(d.Normalize("/BB"), "/{x}");
  }
}

TEST(ServiceURLPatternDetectorTest, ExceptionsSurviveAnyNumberOfMisses) {
  Keys keys;
  keys.urls = "/user/me,/user/{id}";
  ServiceURLPatternDetector d(keys.Service());
  for (int i = 0; i < 10001; ++i) d.Normalize("/unmatched/" + std::to_string(i));
  EXPECT_EQ(d.Normalize("/user/me"), "/user/me");
  EXPECT_EQ(d.Normalize("/user/you"), "/user/{id}");
}

TEST(ServiceURLPatternDetectorTest, ARebuildForgetsTheRememberedAnswers) {
  Keys keys;
  keys.urls = "/a/{x}";
  ServiceURLPatternDetector d(keys.Service());
  EXPECT_EQ(d.Normalize("/b/1"), "/b/1");
  EXPECT_EQ(d.Normalize("/a/1"), "/a/{x}");
  keys.urls = "/b/{y}";
  d.Build(true);
  EXPECT_EQ(d.Normalize("/b/1"), "/b/{y}");
  EXPECT_EQ(d.Normalize("/a/1"), "/a/1");
}

// A change within 10 s of the last build is built once the 10 s have passed.
TEST(ServiceURLPatternDetectorTest, AHeldBackChangeIsBuiltAfterTenSeconds) {
  Keys keys;
  keys.urls = "/a/{x}";
  ServiceURLPatternDetector d(keys.Service());  // built at 1,000,000
  const int64_t built = keys.now;

  keys.now = built + 5000;
  keys.urls = " /b/{y} ";
  d.Run();
  EXPECT_EQ(d.Normalize("/b/1"), "/b/1");
  keys.now = built + 9999;
  EXPECT_EQ(d.Normalize("/b/1"), "/b/1");
  keys.now = built + 10000;
  EXPECT_EQ(d.Normalize("/b/1"), "/b/{y}");
  EXPECT_EQ(d.Normalize("/a/1"), "/a/1");
}

TEST(URLPatternDetectorTest, Normalize) {
  const std::vector<Case> cases = {
      // Pieces keep their blanks: the second never matches.
      {"/api/{v}/items, /api/{v}/users",
       {{"/api/1/items", "/api/{v}/items"}, {"/api/1/users", "/api/1/users"}, {"", ""}}},
      {"{x},,/b/{y}", {{"/x", "/x"}, {"{x}", "{x}"}, {"/b/2", "/b/{y}"}}},
      {"/a/*,/a/me", {{"/a/me", "/a/me"}, {"/a/you", "/a/*"}}},
  };
  for (const auto& c : cases) {
    Keys keys;
    keys.urls = c.urls;
    URLPatternDetector d(keys.Httpc());
    for (int round = 0; round < 2; ++round) {
      for (const auto& [path, want] : c.paths) {
        EXPECT_EQ(d.Normalize(path), want) << c.urls << " [" << path << "]";
      }
    }
  }
}

TEST(URLPatternDetectorTest, AddedPatternsOutliveRebuilds) {
  Keys keys;
  keys.urls = "/a/{x}";
  URLPatternDetector d(keys.Httpc());
  d.Add(1, "/x/{id}");
  d.Add(1, "/y/{id}");  // the hash is taken
  d.Add(2, "{only}");
  d.Add(3, "");
  EXPECT_EQ(d.Normalize("/x/5"), "/x/{id}");
  EXPECT_EQ(d.Normalize("/y/5"), "/y/5");

  keys.urls = "/b/{x}";
  d.Run();
  EXPECT_EQ(d.Normalize("/x/6"), "/x/{id}");
  EXPECT_EQ(d.Normalize("/b/6"), "/b/{x}");
  EXPECT_EQ(d.Normalize("/a/6"), "/a/6");

  keys.enabled = false;
  EXPECT_EQ(d.Normalize("/b/6"), "/b/6");
}

// A failing build or observer call is logged under its code, leaves the detector unlocked and
// keeps the patterns it had.
TEST(URLPatternDetectorsTest, FailuresAreLoggedAndKeepThePatterns) {
  tessel::testutil::TempDir home;
  logutil::testing::ScopedLogger log(home.path());
  Keys keys;
  keys.urls = "/a/{x}";
  ServiceURLPatternDetector service(keys.Service());
  URLPatternDetector httpc(keys.Httpc());
  keys.fail = true;
  service.Build(true);
  service.Run();
  httpc.Run();
  EXPECT_EQ(log.WithCode("NC10400"), std::vector<std::string>{"[NC10400]  Recoverunreadable"});
  EXPECT_EQ(log.Count("NC10501"), 1u);
  EXPECT_EQ(log.Count("NC10601"), 1u);
  EXPECT_EQ(service.Normalize("/a/1"), "/a/{x}");
  EXPECT_EQ(httpc.Normalize("/a/1"), "/a/{x}");
}

// The process-wide detectors read the configuration record and register as its observers.
TEST(URLPatternDetectorsTest, ProcessInstancesFollowTheConfiguration) {
  config::testing::ScopedConfig cfg(
      "noctil.trace_normalize_urls=/user/{id}\nnoctil.trace_httpc_normalize_urls=/api/{v}\n");
  ServiceURLPatternDetector& service = GetInstanceServiceURLPatternDetector();
  URLPatternDetector& httpc = GetInstanceURLPatternDetector();
  EXPECT_EQ(&service, &GetInstanceServiceURLPatternDetector());
  const std::vector<std::string> names = conf::ConfObserverNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "ServiceURLPatternDetector"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "URLPatternDetector"), names.end());
  EXPECT_EQ(service.Normalize("/user/7"), "/user/{id}");
  EXPECT_EQ(httpc.Normalize("/api/2"), "/api/{v}");

  // A reload runs the observers: the HTTP-call patterns apply at once; the service patterns
  // were built moments ago, so theirs wait for the 10 seconds (or a forced build).
  cfg.Set("noctil.trace_normalize_urls", "/shop/{id}");
  cfg.Set("noctil.trace_httpc_normalize_urls", "/v2/{x}");
  EXPECT_EQ(httpc.Normalize("/v2/2"), "/v2/{x}");
  EXPECT_EQ(service.Normalize("/shop/1"), "/shop/1");
  service.Build(true);
  EXPECT_EQ(service.Normalize("/shop/1"), "/shop/{id}");
  cfg.Set("noctil.trace_normalize_enabled", "false");
  EXPECT_EQ(service.Normalize("/shop/1"), "/shop/1");
}

TEST(PatternSegmentsTest, BracesBecomeWildcards) {
  using Segments = std::vector<std::string_view>;
  EXPECT_EQ(PatternSegments("/user/{id}/x"), (Segments{"", "user", "*", "x"}));
  EXPECT_EQ(PatternSegments("/{a}b/{"), (Segments{"", "*", "*"}));
  EXPECT_EQ(PatternSegments("a{/"), (Segments{"a{", ""}));
  EXPECT_EQ(PatternSegments(""), Segments{});
}

}  // namespace
}  // namespace noctild::trace
