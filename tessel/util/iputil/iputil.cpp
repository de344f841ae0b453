/*
 * Converts IPv4 addresses between dotted text, bytes and 32-bit numbers, and lists the host's own
 * addresses. Both number conversions end in ToString, so they print alike. Parsing reports no
 * failure: parts it cannot use become zero bytes. The host list is gathered from the system,
 * sorted and joined anew on each call.
 */
#include "tessel/util/iputil/iputil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <vector>

#include "tessel/util/stringutil/stringutil.h"

namespace tessel::iputil {

std::string ToString(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return "0.0.0.0";
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(i < bytes.size() ? bytes[i] : 0);
  }
  return out;
}

std::string ToStringInt(int32_t ip) {
  // For example, -1062731775 becomes 0xC0A80001, whose bytes print as 192.168.0.1.
  const auto u = static_cast<uint32_t>(ip);
  const uint8_t b[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                        static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
  return ToString(b);
}

std::string ToStringFrInt(int32_t ip) {
  return ToStringInt(ip);
}

std::array<uint8_t, 4> ToBytes(std::string_view text) {
  std::array<uint8_t, 4> out{};
  if (text.empty()) return out;
  const std::vector<std::string> parts = stringutil::Split(text, ".");
  if (parts.size() != 4) return out;
  for (size_t i = 0; i < 4; ++i) {
    std::string_view p = parts[i];
    bool negative = false;
    if (!p.empty() && (p.front() == '+' || p.front() == '-')) {
      negative = p.front() == '-';
      p.remove_prefix(1);
    }
    if (p.empty() ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Leaves this part at its initial 0 and goes on with the others, so "10.0.x.1" gives 10, 0,
      // 0, 1.
      continue;  // 0
    }
    // Only the value modulo 256 matters; a number too large for 64 bits does not parse.
    uint64_t v = 0;
    bool overflow = false;
    for (char c : p) {
      // Stops before the multiplication can wrap: with v right at the limit, v * 10 + 9 still fits
      // in 64 bits.
      if (v > (UINT64_MAX - 9) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (overflow || v > static_cast<uint64_t>(INT64_MAX)) continue;
    // Unsigned wraparound yields the low byte of the negative number: for "-1", 0 - 1 is 2^64 - 1,
    // which is cut to 255.
    out[i] = static_cast<uint8_t>(negative ? (0 - v) : v);
  }
  return out;
}

std::string GetIPsToString() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  struct Addr {
    unsigned index;
    size_t order;
    std::string text;
  };
  std::vector<Addr> addrs;
  size_t order = 0;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An entry may carry no address, so the null test has to precede the read of the family below.
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const int family = a->ifa_addr->sa_family;
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The address is stored in network order; after ntohl its first dotted part is the top byte,
      // so the whole 127 block is left out.
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    } else if (family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    addrs.push_back({::if_nametoindex(a->ifa_name), order++, buf});
  }
  ::freeifaddrs(list);
  // getifaddrs lists the families in runs; the interfaces' own order is by index.
  std::stable_sort(addrs.begin(), addrs.end(), [](const Addr& x, const Addr& y) {
    // If interface 2 has entries 0 and 2 and interface 3 has entry 1, the result order is 0, 2, 1.
    return x.index != y.index ? x.index < y.index : x.order < y.order;
  });
  std::string out;
  for (const Addr& a : addrs) {
    if (!out.empty()) out += ',';
    out += a.text;
  }
  return out;
}

}  // namespace tessel::iputil
