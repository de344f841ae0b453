// Test support (header-only): a host whose registry, operating-system names and hardware the test
// sets.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/host/host_info.h"

namespace platform::host::testing {

// Answers from public fields, which a test may change between calls; each call reads them as they
// are then. Text and number entries sit in separate maps, so a number is not found by
// RegistryText, nor a text by RegistryNumber.
class FakeHostInfo final : public HostInfo {
 public:
  // Registry values by "key|name"; a missing entry is a missing key.
  std::map<std::string, Lookup<std::string>, std::less<>> texts;
  std::map<std::string, Lookup<uint32_t>, std::less<>> numbers;
  Lookup<std::string> product{Found::kValue, "Test Linux 1"};
  Lookup<std::string> build{Found::kValue, "6.1.0-test"};
  // 8 GiB; the LL is needed because 8 << 30 does not fit an int.
  int64_t memory = 8LL << 30;
  int32_t cpus = 3;
  std::optional<std::string> cpu_model = "Test CPU @ 1.00GHz";

  // Builds the map key for both lookups. Tests should fill the maps with keys of this form; the
  // match is exact, including case.
  static std::string Path(std::string_view key, std::string_view name) {
    return std::string(key) + "|" + std::string(name);
  }

  Lookup<std::string> RegistryText(std::string_view key, std::string_view name) override {
    auto it = texts.find(Path(key, name));
    return it == texts.end() ? Lookup<std::string>{} : it->second;
  }
  Lookup<uint32_t> RegistryNumber(std::string_view key, std::string_view name) override {
    auto it = numbers.find(Path(key, name));
    return it == numbers.end() ? Lookup<uint32_t>{} : it->second;
  }
  Lookup<std::string> OsProductName() override { return product; }
  Lookup<std::string> OsBuildNumber() override { return build; }
  int64_t PhysicalMemoryBytes() override { return memory; }
  int32_t UsableCpuCount() override { return cpus; }
  std::optional<std::string> CpuModel() override { return cpu_model; }
};

}  // namespace platform::host::testing
