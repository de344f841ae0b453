#include "tessel/util/iputil/iputil.h"

#include "tessel/util/stringutil/stringutil.h"

namespace tessel::iputil {

std::array<uint8_t, 4> ToBytes(std::string_view text) {
  std::array<uint8_t, 4> out{};
  std::string_view parts[4];
  size_t n = 0;
  size_t from = 0;
  while (true) {
    const size_t dot = text.find('.', from);
    if (n == 4) return {};  // a fifth part
    parts[n++] = text.substr(from, dot == std::string_view::npos ? dot : dot - from);
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (text.empty() || n != 4) return {};
  for (size_t i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(static_cast<uint64_t>(stringutil::ParseInt64(parts[i])));
  }
  return out;
}

}  // namespace tessel::iputil
