// Normalisers under concurrent use: SQL texts normalised on several threads while another resets
// the caches and the comment rule flips, and URL detectors searched while the observer rebuilds
// them. Every answer must be one that a single thread could have given.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/trace/escape_literal.h"
#include "noctild/agent/trace/url_pattern_detector.h"
#include "tessel/lang/constants.h"

namespace noctild::trace {
namespace {

constexpr int32_t kPhp = tessel::lang::APP_TYPE_PHP;

TEST(NormalizeStressTest, SqlCachesUnderResetsAndRuleChanges) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    texts.push_back("/* c" + std::to_string(i % 3) +
                    " */ select a from t where id = " + std::to_string(i));
    texts.push_back("select b from t" + std::to_string(i));
  }
  // The answers of one thread, for each rule.
  RecordingHashTextSink quiet(1);
  std::vector<int32_t> want[2];
  for (int rule = 0; rule < 2; ++rule) {
    SqlNormalizer single(quiet);
    for (const auto& t : texts) want[rule].push_back(single.EscapeLiteral(t, kPhp, rule).Sql);
  }

  RecordingHashTextSink sink(64);
  SqlNormalizer shared(sink, {101, 1.0f, 30, 1 << 20}, {101, 1.0f, 20, 1 << 20});
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 300; ++round) {
        // Two threads flip the rule now and then; the others keep it.
        const bool rule = w < 2 ? (round / 50) % 2 == 1 : false;
        for (size_t i = 0; i < texts.size(); ++i) {
          if (shared.EscapeLiteral(texts[i], kPhp, rule).Sql != want[rule][i]) ++wrong;
        }
      }
    });
  }
  std::thread resetter([&] {
    while (!stop.load()) {
      shared.ResetSqlText();
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  resetter.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(NormalizeStressTest, DetectorsSearchedWhileRebuilt) {
  std::mutex keys_lock;
  std::string urls = "/a/{x}";
  auto read_urls = [&] {
    std::lock_guard<std::mutex> g(keys_lock);
    return urls;
  };
  std::atomic<int64_t> now{1'000'000};
  ServiceURLPatternDetector service(ServiceUrlSettings{
      [] { return true; }, read_urls, [] { return true; }, [&] { return now.load(); }});
  URLPatternDetector httpc(HttpcUrlSettings{[] { return true; }, read_urls});

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread searcher([&] {
    for (int i = 0; !stop.load() || i < 1000; ++i) {
      const std::string path = "/a/" + std::to_string(i % 50);
      for (const std::string& got : {service.Normalize(path), httpc.Normalize(path)}) {
        if (got != path && got != "/a/{x}") ++wrong;
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> g(keys_lock);
      urls = i % 2 == 0 ? "/b/{y}" : "/a/{x}";
    }
    now += 10000;
    service.Run();
    httpc.Run();
    httpc.Add(i, "/c/{z}" + std::to_string(i));
  }
  stop = true;
  searcher.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace noctild::trace
