// Test support for the tag counter loop and its tasks (header-only; no library code uses it): a
// host whose identity, meters, processes and environment the test sets, recording what is sent.
// The shell runs for real unless `shell` is set.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "noctild/agent/countertag/tag_host.h"

namespace noctild::countertag::testing {

// The overrides hold `mu` while they use the fields, but tests set and read the public fields
// directly, without it, so do that when no task is running.
class FakeTagHost final : public TagHost {
 public:
  AgentIdentity Identity() override {
    std::lock_guard<std::mutex> g(mu);
    return identity;
  }
  void Send(std::unique_ptr<tessel::pack::TagCountPack> pack) override {
    std::lock_guard<std::mutex> g(mu);
    sent.push_back(std::move(pack));
  }
  void SendHide(std::unique_ptr<tessel::pack::TagCountPack> pack) override {
    std::lock_guard<std::mutex> g(mu);
    hidden.push_back(std::move(pack));
  }
  // Taking empties the fake, as it does the process's meters: a second call without new input
  // returns an idle period.
  StatusTake TakeStatus() override {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(status, StatusTake{});
  }
  GatewayBucket TakeGateway() override {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(gateway, GatewayBucket{});
  }
  sys::PidsResult FindPIDsByName(std::string_view name) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = pids.find(std::string(name));
    // A name without an entry is a failed search with a message; an entry with an empty list would
    // be a successful one that found no ids.
    if (it == pids.end())
      return {{}, "no processes found with the name '" + std::string(name) + "'"};
    return {it->second, std::nullopt};
  }
  sys::ProcessReadings GetProcessInfo(std::string_view) override {
    std::lock_guard<std::mutex> g(mu);
    return readings;
  }
  tessel::cmdutil::ShellResult Shell(std::string_view line,
                                     std::chrono::milliseconds timeout) override {
    {
      // The lock covers the recording alone. Held during the command, it would block the other
      // calls until a slow command ended.
      std::lock_guard<std::mutex> g(mu);
      commands.push_back(std::string(line));
    }
    if (shell) return shell(line, timeout);
    return tessel::cmdutil::ExecuteShellCommand(line, timeout);
  }
  std::string Env(std::string_view name) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = env.find(std::string(name));
    return it == env.end() ? "" : it->second;
  }

  std::mutex mu;
  AgentIdentity identity{5,          1234,         "web-1", static_cast<int32_t>(0xC0A80001),
                         0x0A000001, "host-uuid-1"};
  StatusTake status;
  GatewayBucket gateway;
  std::map<std::string, std::vector<int32_t>> pids;
  sys::ProcessReadings readings;
  std::map<std::string, std::string> env;
  std::function<tessel::cmdutil::ShellResult(std::string_view, std::chrono::milliseconds)> shell;
  // Packs in the order they came, owned here so that tests can inspect them after the task has
  // returned; `hidden` takes those of SendHide.
  std::vector<std::unique_ptr<tessel::pack::TagCountPack>> sent, hidden;
  std::vector<std::string> commands;
};

}  // namespace noctild::countertag::testing
