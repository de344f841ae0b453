// noctild::topology: the host's network node for the topology command.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tessel/lang/topology/node.h"
#include "tessel/util/hmap/string_set.h"

namespace noctild::topology {

// The addresses (IPv4 and IPv6) of the interfaces that are up, loopback addresses left out.
// Failing to list the interfaces logs NCATO002 and gives the empty set.
std::unique_ptr<tessel::hmap::StringSet> LocalIPs();

// What a node description is made of; the running agent's by default.
struct NodeSource {
  int16_t app_type = 0;
  std::string was;   // app_process_name
  int64_t time = 0;  // agent clock plus the server offset
  int32_t ip = 0;    // the identity's address, packed big-endian
  int64_t pid = 0;
  std::string program;      // the path the program was started with
  std::string connections;  // a connection listing; the running agent gives none
  static NodeSource Running();
};

class StatusDetector {
 public:
  // The node: six attributes in order ("type", "was", "time", "ip", "pid", "pnam") and the links
  // the connection listing gives.
  std::unique_ptr<tessel::topology::NODE> Process(const NodeSource& source = NodeSource::Running());

  // Lines beginning with "tcp", fields split on tabs, line feeds and blanks: a sixth field
  // "LISTEN" adds the fourth (the local address) as a listen link, any other adds a link from the
  // fourth to the fifth.
  static void ParseConnections(std::string_view listing, const tessel::hmap::StringSet& locals,
                               tessel::topology::NODE& node);
};

// The node type by application type: "nodejs", "php", "dotnet", "golang", else "python".
std::string_view NodeType(int16_t app_type);

// The path this program was started with (argv[0]); set once by the program entry.
void SetProgramPath(std::string path);
std::string ProgramPath();

}  // namespace noctild::topology
