// What the agent reports about the machine it runs on: the operating system's product name and
// build, the values of the host's system registry that describe installed .NET software, and the
// processor and memory.
//
// The registry is a read-only tree of keys holding named values. Linux has none, so every look-up
// on it finds the key missing; the operating system's names come from os-release(5) and the
// kernel. Tests give their own HostInfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::host {

// One look-up: the value, or which part of the path to it was missing.
enum class Found : uint8_t {
  kValue,
  kNoKey,    // the key (or the file that plays it) does not exist
  kNoValue,  // the key exists without that value (or the value is of another kind)
};

template <class T>
struct Lookup {
  Found found = Found::kNoKey;
  T value{};
  bool Ok() const { return found == Found::kValue; }
};

class HostInfo {
 public:
  virtual ~HostInfo() = default;

  // A text or number value of a registry key (under the local machine's root).
  virtual Lookup<std::string> RegistryText(std::string_view key, std::string_view name) = 0;
  virtual Lookup<uint32_t> RegistryNumber(std::string_view key, std::string_view name) = 0;

  // The operating system's product name: PRETTY_NAME of os-release (no file: kNoKey; no or an
  // empty PRETTY_NAME: kNoValue).
  virtual Lookup<std::string> OsProductName() = 0;
  // Its build: the kernel release (kNoKey when it cannot be read).
  virtual Lookup<std::string> OsBuildNumber() = 0;

  // Installed physical memory in bytes; 0 when it cannot be read.
  virtual int64_t PhysicalMemoryBytes() = 0;
  // Processors this process may run on (at least 1).
  virtual int32_t UsableCpuCount() = 0;
  // The model name of the first processor; nullopt when it cannot be read.
  virtual std::optional<std::string> CpuModel() = 0;
};

// Where the Linux implementation reads; tests point it at fixture files.
struct LinuxHostPaths {
  // Tried in order; the first that exists is the os-release file.
  std::string os_release = "/etc/os-release";
  std::string os_release_fallback = "/usr/lib/os-release";
  std::string cpuinfo = "/proc/cpuinfo";
};

class LinuxHostInfo final : public HostInfo {
 public:
  explicit LinuxHostInfo(LinuxHostPaths paths = {}) : paths_(std::move(paths)) {}

  // No registry: every key is missing.
  Lookup<std::string> RegistryText(std::string_view key, std::string_view name) override;
  Lookup<uint32_t> RegistryNumber(std::string_view key, std::string_view name) override;
  Lookup<std::string> OsProductName() override;
  Lookup<std::string> OsBuildNumber() override;
  int64_t PhysicalMemoryBytes() override;
  int32_t UsableCpuCount() override;
  std::optional<std::string> CpuModel() override;

 private:
  const LinuxHostPaths paths_;
};

// The host of this process. Never destroyed; safe from any thread (it keeps no state).
HostInfo& SystemHostInfo();

// The processor architecture: "amd64" on x86-64, "arm64" on AArch64, "386" on 32-bit x86, the
// kernel's machine name elsewhere.
std::string ArchName();

// The value of `key` in an os-release text: shell-like assignments, the value unquoted ("..."
// with \" \\ \$ \` escapes, or '...'); comments and malformed lines skipped. nullopt when absent.
std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key);

// The whole file, read to its end (at most 4 MiB; /proc files report no size); nullopt when it
// cannot be opened.
std::optional<std::string> ReadSmallFile(const std::string& path);

// The text after the first "model name" line's colon in a /proc/cpuinfo text, trimmed.
std::optional<std::string> CpuModelOf(std::string_view cpuinfo);

}  // namespace platform::host
