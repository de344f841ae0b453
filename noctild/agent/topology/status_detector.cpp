/*
 * Describes the host as a network node: six attributes about the process plus links read from a
 * connection listing. NodeSource::Running gathers the process's values, and
 * StatusDetector::Process turns such a source into a node, calling LocalIPs for the addresses that
 * ParseConnections needs for listen links. The program path is the one piece of state kept here;
 * it has to be set before Running is called, or the node carries an empty path.
 */
#include "noctild/agent/topology/status_detector.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "noctild/agent/config/config.h"
#include "noctild/agent/secure/process_host.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/util/dateutil/dateutil.h"
#include "tessel/util/iputil/iputil.h"

namespace noctild::topology {

namespace {

// Made on first use, which the language guards against concurrent first calls, so it is ready even
// for callers that run during static initialisation.
std::mutex& ProgramMutex() {
  static auto* m = new std::mutex();  // leaked: read until the process ends
  return *m;
}
std::string& ProgramText() {
  static auto* s = new std::string();  // guarded by ProgramMutex()
  return *s;
}

// The address of a loopback or non-IP entry gives nothing.
std::string AddressText(const sockaddr* sa) {
  // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminating zero, so IPv4 text fits as
  // well.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) return {};
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return {};
    return buf;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return {};
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return {};
    return buf;
  }
  return {};
}

}  // namespace

std::unique_ptr<tessel::hmap::StringSet> LocalIPs() {
  auto set = std::make_unique<tessel::hmap::StringSet>();
  ifaddrs* list = nullptr;
  // On failure there is no list to free, so the early return comes before the freeifaddrs call.
  if (::getifaddrs(&list) != 0) {
    logutil::PrintlnError("NCATO002", "Error Get net interfaces, ", std::strerror(errno));
    return set;
  }
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may come without an address, so the null test must precede AddressText, which
    // reads the family through the pointer.
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
    const std::string text = AddressText(a->ifa_addr);
    if (!text.empty()) set->Put(text);
  }
  ::freeifaddrs(list);
  return set;
}

std::string_view NodeType(int16_t app_type) {
  switch (app_type) {
    case 2:
      return "nodejs";
    case 4:
    case 21:
      return "php";
    case 7:
    case 22:
      return "dotnet";
    case 8:
    case 23:
      return "golang";
    // Types without a case of their own, 0 and 3 among them, end here.
    default:
      return "python";
  }
}

NodeSource NodeSource::Running() {
  const config::Config& conf = config::GetConfig();
  NodeSource s;
  s.app_type = conf.AppType;
  s.was = conf.AppProcessName.Str();
  s.time = tessel::dateutil::Now();
  // The shared pointer keeps this identity alive while it is read; with no identity the address
  // stays 0.
  if (std::shared_ptr<const secure::Identity> id = secure::GetSecurityMaster().Snapshot()) {
    s.ip = id->ip;
  }
  s.pid = ::getpid();
  s.program = ProgramPath();
  return s;
}

std::unique_ptr<tessel::topology::NODE> StatusDetector::Process(const NodeSource& source) {
  auto node = tessel::topology::NewNODE();
  const std::unique_ptr<tessel::hmap::StringSet> locals = LocalIPs();
  tessel::value::MapValue& attr = *node->Attr;
  // The order of these calls is the order in which the attributes are listed later, so a new one
  // belongs at the end.
  attr.PutString("type", NodeType(source.app_type));
  attr.PutString("was", source.was);
  attr.PutLong("time", source.time);
  attr.PutString("ip", tessel::iputil::ToStringInt(source.ip));
  attr.PutLong("pid", source.pid);
  attr.PutString("pnam", source.program);
  ParseConnections(source.connections, *locals, *node);
  return node;
}

void StatusDetector::ParseConnections(std::string_view listing,
                                      const tessel::hmap::StringSet& locals,
                                      tessel::topology::NODE& node) {
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    // Without a line feed nl is npos, so the line is all that remains, and the next statement
    // empties the listing to end the loop.
    const std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    // A prefix test, so "tcp6" lines pass too, while headings and "udp" lines drop out.
    if (!line.starts_with("tcp")) continue;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      const size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      // A run of separators yields no empty field, so columns padded with blanks keep their
      // positions.
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Field 4, the remote address, is read below, so shorter lines must go; a line of exactly five
    // fields has no state and counts as a link.
    if (fields.size() < 5) continue;
    if (fields.size() >= 6 && fields[5] == "LISTEN") {
      node.AddListen(locals, fields[3]);
    } else {
      node.AddOutter(fields[3], fields[4]);
    }
  }
}

void SetProgramPath(std::string path) {
  std::lock_guard<std::mutex> g(ProgramMutex());
  ProgramText() = std::move(path);
}

std::string ProgramPath() {
  std::lock_guard<std::mutex> g(ProgramMutex());
  // Returns a copy made under the lock, so no caller holds a reference to text that SetProgramPath
  // may replace.
  return ProgramText();
}

}  // namespace noctild::topology
