// noctild::dotnet: read-only probes of the host for the boot information and the remote commands
// (the operating system's product name and build; for the .NET application types the .NET
// Framework, the .NET runtime, IIS and the installed .NET tracer), and the module lists that .NET
// extensions send back, carried from the intake to the command that asked for them.
//
// Every probe returns a text and never fails: what is missing gives a fixed text and an
// information line. The probes keep no state and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host_info.h"
#include "tessel/util/queue/request_queue.h"

namespace noctild::dotnet {

// The .NET Framework 4.5 or later: the "Version" text from release 528040 on, else the version of
// the release table; "No 4.5 or later version" (NC7200-07) when nothing is installed.
std::string GetDotnetVersion(platform::host::HostInfo& host = platform::host::SystemHostInfo());
// The release table below 528040; "No 4.5 or later version" below 378389.
std::string DotnetVersionOfRelease(uint32_t release);

// The .NET runtime version from "dotnet --info" (through sh -c, both streams, its failure
// ignored); "Not Found" when no line names one.
std::string GetDotnetRuntimeVersion();
// The first match of one or two digits, a dot, one or two digits, a dot and one to three digits in
// the first line holding "  Version" that has one.
std::string RuntimeVersionOfInfo(std::string_view info);

std::string GetIISVersion(platform::host::HostInfo& host = platform::host::SystemHostInfo());
std::string GetOSProductName(platform::host::HostInfo& host = platform::host::SystemHostInfo());
std::string GetOSCurrentBuildNumber(
    platform::host::HostInfo& host = platform::host::SystemHostInfo());
std::string GetTraceVersion(platform::host::HostInfo& host = platform::host::SystemHostInfo());

// One module list of an extension: module name -> version text.
struct ModuleDependencyData {
  std::map<std::string, std::string> Modules;
};

inline constexpr int64_t kModuleDependencyBuffer = 100;
inline constexpr std::chrono::milliseconds kModuleDependencyTimeout{3000};

// The lists between the intake (Send, on the processing thread) and the remote command (Collect,
// on the command thread); at most kModuleDependencyBuffer unread lists.
class ModuleDependencyChannel {
 public:
  // Each item is split at every space; an item of two parts or more maps its first part to its
  // second (a later item of the same name wins), an item of one part is skipped. False when the
  // channel is full (the list is dropped).
  bool Send(const std::vector<std::string>& items);
  // Every list that is queued or arrives within `window`, merged (a later entry wins). Returns
  // early, with what it merged, when stop is requested.
  std::map<std::string, std::string> Collect(std::chrono::milliseconds window,
                                             std::stop_token stop = {});
  // Lists sent and not yet taken by a collection.
  int64_t Unread() const { return lists_.Size(); }

 private:
  tessel::queue::RequestQueue<ModuleDependencyData> lists_{kModuleDependencyBuffer};
};

// The process's channel (made on first use, never destroyed).
ModuleDependencyChannel& ModuleDependencyChan();
bool SendModuleDependency(const std::vector<std::string>& items);
// Always lasts kModuleDependencyTimeout unless stop is requested.
std::map<std::string, std::string> CollectModuleDependencies(std::stop_token stop = {});

}  // namespace noctild::dotnet
