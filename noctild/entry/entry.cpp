/*
 * Turns the command line into one action and ends the process with a status. Main sets the build's
 * version and hands the arguments to Program::Run, which settles the version line, flag errors and
 * -c first, then starts the configuration and calls RunMain for a service launch or a console
 * command. Run stores the parsed flags and the remaining words that the later methods read, so it
 * has to come before them.
 */
#include "noctild/entry/entry.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "noctild/agent/boot/boot.h"
#include "noctild/agent/config/config.h"
#include "noctild/agent/config/reload.h"
#include "noctild/agent/kube/container_conf.h"
#include "noctild/agent/topology/status_detector.h"
#include "noctild/entry/flags.h"
#include "noctild/net/net_sync.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/env/env.h"
#include "platform/service/service.h"
#include "tessel/util/dateutil/clock.h"
#include "tessel/util/dateutil/dateutil.h"
#include "tessel/util/openstack/openstack.h"

#ifndef NOCTIL_AGENT_VERSION
// Empty unless the build defines it; Main then leaves the value held by boot.
#define NOCTIL_AGENT_VERSION ""
#endif
#ifndef NOCTIL_AGENT_BUILDNO
#define NOCTIL_AGENT_BUILDNO ""
#endif

namespace noctild::entry {

namespace {

namespace service = platform::service;

constexpr const char* kDescription = "Monitor Application Performance";

std::string Lower(std::string s) {
  // tolower is undefined for most negative values, which a plain char above 127 can have, hence
  // the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // write may take only part of the text, so the loop sends the rest; on an error or a zero
    // result the rest is dropped.
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void Exit(int status) {
  // _exit does not flush the stdio buffers, so this must come before it.
  std::fflush(nullptr);
  ::_exit(status);
}

std::string LocalStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Ends fatally: the message with the date and time in front on standard error, status 1.
[[noreturn]] void Fatal(const std::string& message) {
  WriteAll(2, LocalStamp() + message + "\n");
  Exit(1);
}

std::string VersionLine() {
  return "ver " + boot::AgentVersion() + ", buildno " + boot::BuildNo() + "\n";
}

class Program {
 public:
  explicit Program(std::string argv0) : argv0_(std::move(argv0)) {}

  // The message and the usage text on standard error, status 2.
  [[noreturn]] void Usage(const std::string& message) {
    WriteAll(2, message + "\n\nusage: " + argv0_ +
                    " <command>\n       where <command> is one of\n       install, remove, "
                    "start, stop, test, foreground, version.\n");
    Exit(2);
  }

  [[noreturn]] void Run(const std::vector<std::string>& args) {
    // Checked before the flags are parsed, so it needs neither valid flags nor a started
    // configuration.
    if (!args.empty() && Lower(args[0]) == "version") {
      WriteAll(1, VersionLine());
      Exit(0);
    }
    ParsedArgs parsed = ParseFlags(args);
    if (parsed.error) {
      WriteAll(2, *parsed.error + "\n" + FlagList(argv0_));
      Exit(2);
    }
    flags_ = parsed.flags;
    rest_ = parsed.rest;
    if (flags_.v) {
      WriteAll(1, VersionLine());
      Exit(0);
    }
    // Writes the file and ends before the configuration is started; with -v given too, the version
    // line wins.
    if (!flags_.c.empty()) {
      if (std::optional<std::string> err = kube::CreateContainerConf(flags_.c)) {
        logutil::Printf("NC632", "Failed to create container.conf: %v", *err);
        Exit(1);
      }
      logutil::Printf("NC633", "Successfully created container.conf with containerid=%s", flags_.c);
      Exit(0);
    }

    config::Config& conf = config::GetConfig();
    // RunMain picks the service name by this type: 4 gives the PHP name, anything else the .NET
    // one.
    conf.AppType = static_cast<int16_t>(flags_.t);
    platform::env::Set("noctil.home", config::GetNoctilHome());
    config::Start();
    // WMI has no counterpart here: the host readings need no connection set up first.
    UseMetadataEndpoint();
    Exit(RunMain());
  }

 private:
  // The cloud check's metadata service, when NOCTIL_METADATA_ENDPOINT names one ("ip:port"):
  // tests and demonstrations keep it on loopback.
  static void UseMetadataEndpoint() {
    const std::string ep = platform::env::Get("NOCTIL_METADATA_ENDPOINT");
    // The last colon splits the text, so a host containing colons stays whole; "host:8080" gives
    // "host" and 8080.
    const size_t colon = ep.rfind(':');
    if (colon == std::string::npos) return;
    int port = 0;
    try {
      // Throws on text without a leading number or too large for int; the endpoint is then left as
      // it is.
      port = std::stoi(ep.substr(colon + 1));
    } catch (...) {
      return;
    }
    // Must precede the cast below, which would turn 65536 into 0.
    if (port <= 0 || port > 65535) return;
    tessel::openstack::SetMetadataEndpoint(ep.substr(0, colon), static_cast<uint16_t>(port));
  }

  int RunMain() {
    try {
      const std::string name = config::GetConfig().AppType == 4 ? "Noctil PHP" : "Noctil .Net";
      // Comes before the check for a command because the installed unit passes only -t and its
      // value, which leaves rest_ empty.
      if (service::IsServiceLaunch()) {
        RunService(name, /*foreground=*/false);
        return 0;
      }
      // Usage does not return, so rest_[0] below exists.
      if (rest_.empty()) Usage("no command specified");
      const std::string cmd = Lower(rest_[0]);
      std::optional<std::string> err;
      service::ServiceManager manager;
      if (cmd == "install") {
        err = InstallService(manager, name);
      } else if (cmd == "remove") {
        err = manager.Remove(name);
      } else if (cmd == "start") {
        err = manager.Start(name);
      } else if (cmd == "stop") {
        err = manager.Control(name, service::kControlStop, service::kStateStopped);
      } else if (cmd == "test") {
        TestConnection();
      } else if (cmd == "version") {
        // Reached when something precedes the word, as in "-t 4 version", since Run answers it in
        // first place.
        Usage("Version " + boot::AgentVersion() + " build# " + boot::BuildNo());
      } else if (cmd == "foreground") {
        RunService(name, /*foreground=*/true);
      } else {
        Usage("invalid command " + cmd);
      }
      if (err) Fatal("failed to " + cmd + " " + name + ": " + *err);
      return 0;
    } catch (...) {
      logutil::Println("RunMain", tessel::dateutil::Ymdhms(tessel::dateutil::SystemNow()),
                       std::current_exception());
      return 0;
    }
  }

  // The unit starts the program with this process's application type: without it a "Noctil
  // PHP" service would run as type 7 under the .NET name.
  std::optional<std::string> InstallService(service::ServiceManager& manager,
                                            const std::string& name) {
    std::string why;
    // ExePath fills why when it gives no path, and that text becomes the install error.
    const std::optional<std::string> exe = service::ExePath(&why);
    if (!exe) return why;
    return manager.Install(
        {name, kDescription, *exe, {"-t", std::to_string(config::GetConfig().AppType)}});
  }

  [[noreturn]] void TestConnection() {
    const net::NetSyncResult r = net::NetSyncTest(flags_.noctilip, flags_.license);
    if (!r.ok) Fatal(r.message);
    Exit(0);
  }

  void RunService(const std::string& name, bool foreground) {
    // Owned here and lent to Run by reference, so it lives until Run returns.
    std::unique_ptr<service::EventLog> log =
        foreground ? service::OpenConsoleLog(name) : service::OpenSystemLog(name);
    service::Run(name, *log, foreground,
                 [](std::stop_token stop) { boot::BootWindowsService(std::move(stop)); });
  }

  const std::string argv0_;
  Flags flags_;
  std::vector<std::string> rest_;
};

}  // namespace

void Main(int argc, char** argv) {
  const std::string version = NOCTIL_AGENT_VERSION;
  const std::string buildno = NOCTIL_AGENT_BUILDNO;
  if (!version.empty() || !buildno.empty()) {
    // Setting only one keeps the other: with an empty build number, boot's current one is passed
    // back in.
    boot::SetVersion(version.empty() ? boot::AgentVersion() : version,
                     buildno.empty() ? boot::BuildNo() : buildno);
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (argc > 0) topology::SetProgramPath(argv[0]);
  Program(argc > 0 ? argv[0] : "noctild").Run(args);
}

}  // namespace noctild::entry
