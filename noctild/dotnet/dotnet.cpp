/*
 * Turns facts about the host into texts and carries module lists between threads. The registry and
 * operating system text probes share one path: a HostInfo lookup goes to Answer, which returns the
 * value or logs and returns a fixed text. The framework probe reads a release number first and
 * then takes either the registry's version text or a table row, while the runtime probe parses
 * command output. Module lists go through a bounded queue that Send fills and Collect drains and
 * merges.
 */
#include "noctild/dotnet/dotnet.h"

#include <re2/re2.h>

#include <algorithm>

#include "noctild/util/logutil/logutil.h"
#include "tessel/util/cmdutil/cmdutil.h"

namespace noctild::dotnet {

namespace {

using platform::host::Found;
using platform::host::HostInfo;
using platform::host::Lookup;

constexpr std::string_view kNoFramework = "No 4.5 or later version";
constexpr std::string_view kFrameworkKey =
    "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full\\";
constexpr std::string_view kIisKey = "SOFTWARE\\Microsoft\\InetStp\\";
constexpr std::string_view kTracerKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Noctil .NET_is1";
constexpr uint32_t kReleaseWithVersionText = 528040;

// The .NET Framework releases below kReleaseWithVersionText, by the lowest release of each
// version, highest first.
struct ReleaseRow {
  uint32_t at_least;
  std::string_view version;
};
constexpr ReleaseRow kReleases[] = {
    {461808, "4.7.2"}, {461308, "4.7.1"}, {460798, "4.7"},   {394802, "4.6.2"}, {394254, "4.6.1"},
    {393295, "4.6"},   {379893, "4.5.2"}, {378675, "4.5.1"}, {378389, "4.5"},
};

// What a text probe answers for a missing key or value, and the line it writes.
struct TextProbe {
  std::string_view no_key_code, no_key_line, no_key_result;
  std::string_view no_value_code, no_value_line, no_value_result;
};

// A missing value leaves the switch and uses the code after it, so a missing key and a missing
// value each get their own log code.
std::string Answer(const Lookup<std::string>& found, const TextProbe& p) {
  switch (found.found) {
    case Found::kValue:
      return found.value;
    case Found::kNoKey:
      logutil::Infoln(p.no_key_code, p.no_key_line);
      return std::string(p.no_key_result);
    case Found::kNoValue:
      break;
  }
  logutil::Infoln(p.no_value_code, p.no_value_line);
  return std::string(p.no_value_result);
}

std::string NoFramework() {
  logutil::Infoln("NC7200-07", "error : GetDotnetVersion, No 4.5 or later version");
  return std::string(kNoFramework);
}

}  // namespace

std::string DotnetVersionOfRelease(uint32_t release) {
  // The first row at or below the release wins, which works only while the rows run from highest
  // to lowest: 461500 misses 461808, reaches 461308 and gives 4.7.1.
  for (const ReleaseRow& row : kReleases) {
    if (release >= row.at_least) return std::string(row.version);
  }
  return std::string(kNoFramework);
}

std::string GetDotnetVersion(HostInfo& host) {
  const Lookup<uint32_t> release = host.RegistryNumber(kFrameworkKey, "Release");
  // A missing key and a missing value are not told apart here; both count as no framework.
  if (!release.Ok()) return NoFramework();
  if (release.value >= kReleaseWithVersionText) {
    const Lookup<std::string> version = host.RegistryText(kFrameworkKey, "Version");
    // The table is not consulted from 528040 on, so without the version text the answer is the
    // same as for no framework.
    if (!version.Ok()) return NoFramework();
    return version.value;
  }
  return DotnetVersionOfRelease(release.value);
}

std::string RuntimeVersionOfInfo(std::string_view info) {
  // Compiled once, on the first call, and kept for the life of the process.
  static const RE2* const kVersion = new RE2(R"((\d{1,2}\.\d{1,2}\.\d{1,3}))");
  while (!info.empty()) {
    const size_t nl = info.find('\n');
    const std::string_view line = info.substr(0, nl);
    // Without a line feed the rest must become empty explicitly: npos + 1 wraps to 0, so substr
    // would return the whole text again and the loop would never end.
    info = nl == std::string_view::npos ? std::string_view() : info.substr(nl + 1);
    // The two blanks are part of the test: "Version: 1.2.3" at the start of a line is passed over,
    // "  Version: 1.2.3" gives 1.2.3. A matching line without a number does not end the search.
    if (line.find("  Version") == std::string_view::npos) continue;
    std::string match;
    if (RE2::PartialMatch(line, *kVersion, &match)) return match;
  }
  return "Not Found";
}

std::string GetDotnetRuntimeVersion() {
  // The output counts even when the command fails.
  const tessel::cmdutil::PipelineResult r =
      tessel::cmdutil::Pipeline({{"/bin/sh", "-c", "dotnet --info 2>&1"}});
  return RuntimeVersionOfInfo(r.out);
}

std::string GetIISVersion(HostInfo& host) {
  static constexpr TextProbe kProbe{
      "NC7200-01", "error : GetIISVersion, IIS Not Found",         "IIS Not Found.",
      "NC7200-02", "error : GetIISVersion, IIS Version Not Found", "IIS Version Not Found."};
  return Answer(host.RegistryText(kIisKey, "VersionString"), kProbe);
}

std::string GetOSProductName(HostInfo& host) {
  static constexpr TextProbe kProbe{"NC7200-03",
                                    "error : GetOSProductName, CurrentVersion Not Found",
                                    "CurrentVersion Not Found.",
                                    "NC7200-04",
                                    "error : GetOSProductName, ProductName Not Found",
                                    "ProductName Not Found."};
  return Answer(host.OsProductName(), kProbe);
}

std::string GetOSCurrentBuildNumber(HostInfo& host) {
  static constexpr TextProbe kProbe{"NC7200-05",
                                    "error : GetOSCurrentBuildNumber, CurrentVersion Not Found",
                                    "CurrentVersion Not Found.",
                                    "NC7200-06",
                                    "error : GetOSCurrentBuildNumber, CurrentBuildNumber Not Found",
                                    "CurrentBuildNumber Not Found."};
  return Answer(host.OsBuildNumber(), kProbe);
}

std::string GetTraceVersion(HostInfo& host) {
  static constexpr TextProbe kProbe{
      "NC7201-01", "error : GetTraceVersion, INSTALLER_KEY Not Found", "0.0.0.0",
      "NC7201-02", "error : GetTraceVersion, Trace Version Not Found", "0.0.0.0"};
  return Answer(host.RegistryText(kTracerKey, "DisplayVersion"), kProbe);
}

bool ModuleDependencyChannel::Send(const std::vector<std::string>& items) {
  ModuleDependencyData data;
  for (const std::string& item : items) {
    const size_t sp = item.find(' ');
    if (sp == std::string::npos) continue;
    // For "Foo 1.2 x" the blanks are at 3 and 7, so the version takes 7 - 3 - 1 = 3 characters,
    // "1.2". With no second blank it runs to the end of the item.
    const size_t end = item.find(' ', sp + 1);
    data.Modules[item.substr(0, sp)] =
        item.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
  }
  // The list is queued even when no item could be split, so an empty one also takes a place in the
  // channel.
  return lists_.Put(std::move(data));
}

std::map<std::string, std::string> ModuleDependencyChannel::Collect(
    std::chrono::milliseconds window, std::stop_token stop) {
  // The queue's wait cannot be interrupted, so it is taken in short steps.
  constexpr int64_t kStepMs = 50;
  std::map<std::string, std::string> merged;
  auto merge = [&](ModuleDependencyData&& d) {
    // Lists are merged in the order they leave the queue, and assignment overwrites, which is what
    // lets the later entry win.
    for (auto& [name, version] : d.Modules) merged[name] = std::move(version);
  };
  // The deadline is fixed before the queue is drained, so draining uses up part of the window.
  // Lists already queued are taken even with a window of 0 or a stop requested beforehand.
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (auto d = lists_.GetNoWait()) merge(std::move(*d));
  // Stop is checked between waits, so a request is noticed after about one 50 ms step at the
  // latest.
  while (!stop.stop_requested()) {
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count();
    // The remainder is cut to whole milliseconds, so the last fraction ends the loop and the queue
    // is never asked to wait for 0 or less.
    if (left <= 0) break;
    if (auto d = lists_.GetTimeout(std::min(left, kStepMs))) merge(std::move(*d));
  }
  return merged;
}

ModuleDependencyChannel& ModuleDependencyChan() {
  // Initialisation of a local static is thread-safe, so the intake and the command thread may both
  // be the first caller.
  static ModuleDependencyChannel* const chan = new ModuleDependencyChannel();  // never destroyed
  return *chan;
}

bool SendModuleDependency(const std::vector<std::string>& items) {
  return ModuleDependencyChan().Send(items);
}

// Lists left unread from before this call are merged in as well. Each list is taken once, so two
// collections running together would share the lists out between them.
std::map<std::string, std::string> CollectModuleDependencies(std::stop_token stop) {
  return ModuleDependencyChan().Collect(kModuleDependencyTimeout, stop);
}

}  // namespace noctild::dotnet
