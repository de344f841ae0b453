/*
 * Tries one exact type after another, because std::any_cast does not convert, and hands the first
 * match to CInt; other contents give 0.
 */
#include "tessel/util/castutil/castutil.h"

namespace tessel::castutil {

int32_t CIntAny(const std::any& v) noexcept {
  if (const auto* s = std::any_cast<std::string>(&v)) return CInt(*s);
  if (const auto* s = std::any_cast<std::string_view>(&v)) return CInt(*s);
  if (const auto* s = std::any_cast<const char*>(&v)) return CInt(*s);
  // These are distinct types even where both have 64 bits, so each needs its own cast.
  if (const auto* i = std::any_cast<long>(&v)) return CInt(*i);       // NOLINT(runtime/int)
  if (const auto* i = std::any_cast<long long>(&v)) return CInt(*i);  // NOLINT(runtime/int)
  return 0;
}

}  // namespace tessel::castutil
