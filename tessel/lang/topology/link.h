// LINK: one network endpoint of the host's topology, an IPv4 address and a port, kept as a key of
// the insertion-ordered LinkedSet. Port 0 stands for any port in Include.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/util/hmap/linked_map.h"

namespace tessel::topology {

class LINK final : public hmap::LinkedKey {
 public:
  // The key is a LINK with the same IP bytes and Port. Any other kind of key raises
  // std::invalid_argument.
  bool Equals(const hmap::LinkedKey& other) const override;
  // HashCode sign-extended.
  uint64_t Hash() const override;
  // The text hash of the IP bytes OR Port.
  int32_t HashCode() const;
  // Same IP bytes, and this Port is 0 or equal to the other's.
  bool Include(const LINK& other) const;

  // IP as Blob, Port as Int.
  const LINK& ToBytes(io::DataOutputX& out) const;
  LINK& ToObject(io::DataInputX& in);
  // "a.b.c.d:port"; "0.0.0.0:port" when IP is empty. A 16-byte IP (foreign bytes) prints as an
  // IPv6 text, any other length as "?" and its hex digits.
  std::string ToString() const override;

  // 4 bytes for IPv4; every link made by CreateLINK has 4.
  io::Bytes IP = io::Bytes(4, 0);
  int32_t Port = 0;
};

using LINKPtr = std::shared_ptr<LINK>;

// The host text resolved numerically first (AI_NUMERICHOST), so an address literal never waits
// on DNS; only when that fails and name_lookup is true does a name lookup follow. An IPv4 first
// address (or an IPv4-mapped IPv6 one) becomes IP; any other first address leaves IP 0.0.0.0.
// When resolution fails the link is 0.0.0.0 with Port 0, whatever port was given.
LINKPtr CreateLINK(std::string_view host, int32_t port, bool name_lookup = true);

// As CreateLINK, but nothing when the host does not resolve.
LINKPtr ResolveLINK(std::string_view host, int32_t port, bool name_lookup);

}  // namespace tessel::topology
