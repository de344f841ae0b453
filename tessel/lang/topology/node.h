// NODE: the host's network position for the topology command: the addresses it listens on and
// the remote ends of the TCP connections it opened, filled from connection-table address texts
// through AddListen and AddOutter and sent as ToBytes under the reply key "node".
//
// Byte form: version Byte 0; Attr as by WriteMapValue; the listen links as a Decimal count and
// each link (IP as Blob, Port as Int) in set order; the outgoing links the same way.
//
// Connection-table texts are numeric, so the node resolves them numerically only and never waits
// on DNS. A node is built by one thread and then written; the sets' locks cover the rest.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessel/lang/topology/link.h"
#include "tessel/lang/value/map_value.h"
#include "tessel/util/hmap/linked_set.h"
#include "tessel/util/hmap/string_set.h"

namespace tessel::topology {

// An address text split in two.
struct IPO {
  std::string IP;
  std::string Port;

  bool IsIPv6() const { return !IP.empty() && IP.find(':') != std::string::npos; }
  bool IsLocal127() const { return IP == "127.0.0.1"; }
};

// Splits at the last ":", or when there is none at the last "." (the dotted form of some tables,
// "*.80"); nothing when the text has neither.
std::optional<IPO> getIPPORT(std::string_view text);

class NODE {
 public:
  NODE();

  // Adds the listening address of the text. Nothing for a text that does not split, for
  // 127.0.0.1, for an IPv6 address (as in AddOutter: "[::]:135" would otherwise become a
  // 0.0.0.0:0 link that includes every 0.0.0.0 link) or for one that does not resolve. A
  // wildcard ("*", "0.0.0.0", "::") adds one link per local address, in the set's order.
  void AddListen(const hmap::StringSet& locals, std::string_view text);
  // Adds the remote end of a connection this host opened. Nothing when either text does not
  // split or is IPv6, when the local end is a listen link (an accepted connection), when the
  // remote end is 127.0.0.1, or when it does not resolve.
  void AddOutter(std::string_view local, std::string_view remote);
  // Whether listen holds the link of these texts.
  bool hasListen(std::string_view ip, std::string_view port) const;
  // Whether some listen link includes the link.
  bool IsAttachable(const LINK& link) const;

  io::Bytes ToBytes() const;
  // Replaces Attr and both sets with what the bytes hold (a repeated link is kept once).
  // ReadError when the bytes run out.
  NODE& ToObject(std::span<const uint8_t> bytes);
  // "%s \nlisten\n %s \noutter\n %s": the attributes, then one line "\t\t<link>\n" per link.
  std::string ToString() const;

  std::shared_ptr<value::MapValue> Attr;
  std::unique_ptr<hmap::LinkedSet> listen;
  std::unique_ptr<hmap::LinkedSet> outter;
};

std::unique_ptr<NODE> NewNODE();

}  // namespace tessel::topology
