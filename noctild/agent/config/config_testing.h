// Test support for code that reads the configuration (header-only; no library code uses it).
//
//   config::testing::ScopedConfig cfg("noctil.net_udp_port=7001\n");   // AppType 4 by default
//   EXPECT_EQ(config::GetConfig().NetUdpPort, 7001);
//   cfg.Set("noctil.net_udp_port", "7002");   // rewrites the line, reloads, runs the observers
//   EXPECT_TRUE(cfg.log().Has("NC214"));
//
// For its scope a ScopedConfig gives GetConfig a record of its own, loaded from a noctil.conf in
// a new temporary home (removed at the end), with an environment of its own (NOCTIL_HOME is the
// home, plus the variables given), a logger writing under the home that captures every line, and
// an empty observer registry. It starts no thread. Scopes do not nest.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "noctild/agent/config/config.h"
#include "noctild/agent/config/store.h"
#include "noctild/lang/conf/observer.h"
#include "noctild/util/logutil/log_testing.h"
#include "platform/env/env.h"
#include "tessel/testutil/temp_dir.h"

namespace noctild::config::testing {

using tessel::testutil::ReadTextFile;
using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;

struct ConfigOptions {
  // The file's text; nullopt: no file at all.
  std::optional<std::string> text = std::string();
  int16_t app_type = 4;
  // Variables besides NOCTIL_HOME.
  std::map<std::string, std::string, std::less<>> env;
  // The log's clock and the reload gate's (null: the system clock).
  const logutil::Clock* clock = nullptr;
};

class ScopedConfig {
 public:
  explicit ScopedConfig(std::string_view text = "", int16_t app_type = 4)
      : ScopedConfig(ConfigOptions{std::string(text), app_type, {}, nullptr}) {}

  explicit ScopedConfig(ConfigOptions options)
      : env_(WithHome(options.env, home_.path())),
        log_(home_.path(), options.clock),
        store_(std::make_unique<internal::Store>(options.app_type, options.clock)) {
    if (options.text) WriteTextFile(File(), *options.text);
    previous_ = internal::Install(store_.get());
    store_->Init();
    store_->Reload(/*force=*/true);
  }

  ~ScopedConfig() {
    store_->Stop();
    internal::Install(previous_);
  }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;

  Config& config() { return store_->conf; }
  internal::Store& store() { return *store_; }
  const std::string& home() const { return home_.path(); }
  // The configuration file's path.
  std::string File() const { return GetConfFile(store_->conf.AppType); }
  platform::env::Environment& env() { return env_.Get(); }
  logutil::testing::ScopedLogger& log() { return log_; }

  // Replaces the file's text and reloads it now.
  void Write(std::string_view text) {
    WriteTextFile(File(), text);
    Reload();
  }
  // Sets one line (the key as written in the file, so "noctil.x" for AppType 4) and reloads.
  void Set(std::string_view file_key, std::string_view value) {
    std::string text = ReadTextFile(File());
    std::string out;
    bool done = false;
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      std::string_view line(text.data() + i, j - i);
      const std::string prefix = std::string(file_key) + "=";
      if (line.starts_with(prefix)) {
        out += prefix + std::string(value) + "\n";
        done = true;
      } else {
        out += std::string(line) + "\n";
      }
      i = j + 1;
    }
    if (!done) out += std::string(file_key) + "=" + std::string(value) + "\n";
    Write(out);
  }
  // Removes the file and reloads (settings fall back to the environment and the defaults).
  void Remove() {
    ::unlink(File().c_str());
    Reload();
  }
  // One reload check now, whatever the gate says and even when the file's time did not move.
  void Reload() {
    {
      std::lock_guard<std::mutex> g(store_->mu);
      store_->last_stamp = {};
    }
    store_->Reload(/*force=*/true);
  }

 private:
  static std::map<std::string, std::string, std::less<>> WithHome(
      std::map<std::string, std::string, std::less<>> vars, const std::string& home) {
    vars.emplace("NOCTIL_HOME", home);
    return vars;
  }

  TempDir home_;
  platform::env::ScopedEnvironment env_;
  conf::testing::ScopedObserverRegistry observers_;
  logutil::testing::ScopedLogger log_;
  std::unique_ptr<internal::Store> store_;
  internal::Store* previous_ = nullptr;
};

}  // namespace noctild::config::testing
