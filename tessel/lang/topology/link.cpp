/*
 * Turns host texts into IPv4 endpoints and gives those endpoints their key, byte and text forms.
 * ResolveLINK does the lookup through FirstIPv4 and reports failure as null; CreateLINK wraps it
 * and substitutes a default link. Equals and HashCode both work on IP and Port, so a link must not
 * change while a set holds it as a key.
 */
#include "tessel/lang/topology/link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tessel/util/hash/hash.h"

namespace tessel::topology {
namespace {

// The 4 bytes of the first address of host, when it is IPv4 or IPv4-mapped; all zero for another
// first address; nothing when the lookup fails.
std::optional<io::Bytes> FirstIPv4(const std::string& host, bool numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    if (res != nullptr) freeaddrinfo(res);
    return std::nullopt;
  }
  io::Bytes ip(4, 0);
  if (res->ai_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    // The address is in network order, so byte 0 is the first number of the dotted form.
    std::memcpy(ip.data(), &sa->sin_addr, 4);
  } else if (res->ai_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
    // A mapped address holds its IPv4 part in the last four of its sixteen bytes.
    if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr)) std::memcpy(ip.data(), &sa->sin6_addr.s6_addr[12], 4);
  }
  freeaddrinfo(res);
  return ip;
}

}  // namespace

bool LINK::Equals(const hmap::LinkedKey& other) const {
  const auto* o = dynamic_cast<const LINK*>(&other);
  if (o == nullptr) throw std::invalid_argument("LINK.Equals: the key is not a LINK");
  return IP == o->IP && Port == o->Port;
}

int32_t LINK::HashCode() const {
  return hash::Hash(IP) | Port;
}

uint64_t LINK::Hash() const {
  return hash::TableHash(HashCode());
}

bool LINK::Include(const LINK& other) const {
  // The wildcard works one way: a port 0 in other is matched only by a port 0 here.
  return IP == other.IP && (Port == 0 || Port == other.Port);
}

const LINK& LINK::ToBytes(io::DataOutputX& out) const {
  out.WriteBlob(IP).WriteInt(Port);
  return *this;
}

LINK& LINK::ToObject(io::DataInputX& in) {
  IP = in.ReadBlob();
  Port = in.ReadInt();
  return *this;
}

std::string LINK::ToString() const {
  std::string addr;
  if (IP.empty()) {
    addr = "0.0.0.0";
  } else if (IP.size() == 4) {
    addr = std::to_string(IP[0]) + "." + std::to_string(IP[1]) + "." + std::to_string(IP[2]) + "." +
           std::to_string(IP[3]);
  } else if (IP.size() == 16) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, IP.data(), buf, sizeof buf);
    addr = buf;
  } else {
    addr = "?";
    char hex[3];
    for (uint8_t b : IP) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      addr += hex;
    }
  }
  return addr + ":" + std::to_string(Port);
}

LINKPtr ResolveLINK(std::string_view host, int32_t port, bool name_lookup) {
  const std::string h(host);
  std::optional<io::Bytes> ip = FirstIPv4(h, true);
  // A literal such as "::1" already gave four zero bytes above, which counts as resolved, so no
  // name lookup follows for it.
  if (!ip && name_lookup) ip = FirstIPv4(h, false);
  if (!ip) return nullptr;
  auto link = std::make_shared<LINK>();
  link->IP = std::move(*ip);
  link->Port = port;
  return link;
}

LINKPtr CreateLINK(std::string_view host, int32_t port, bool name_lookup) {
  LINKPtr link = ResolveLINK(host, port, name_lookup);
  return link ? link : std::make_shared<LINK>();
}

}  // namespace tessel::topology
