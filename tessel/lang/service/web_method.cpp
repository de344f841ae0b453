/*
 * Keeps one compile-time list of HTTP method codes and texts and derives both lookup maps from it,
 * so the two directions cannot disagree. Each map is built on the first call of its accessor and
 * handed out by reference; WebMethodCode searches the text map.
 */
#include "tessel/lang/service/web_method.h"

#include <array>
#include <utility>

namespace tessel::service {
namespace {

// The numbers repeat the constants of web_method.h by hand, so a change there needs the same
// change here.
constexpr std::array<std::pair<uint8_t, const char*>, 8> kMethods = {{{1, "GET"},
                                                                      {2, "POST"},
                                                                      {3, "PUT"},
                                                                      {4, "DELETE"},
                                                                      {5, "PATCH"},
                                                                      {6, "OPTIONS"},
                                                                      {7, "HEAD"},
                                                                      {8, "TRACE"}}};

}  // namespace

const std::map<std::string, uint8_t, std::less<>>& WebMethodName() {
  static const auto table = [] {
    std::map<std::string, uint8_t, std::less<>> m;
    for (const auto& [code, text] : kMethods) m.emplace(text, code);
    return m;
  }();
  return table;
}

const std::map<uint8_t, std::string>& WebMethodValue() {
  static const auto table = [] {
    std::map<uint8_t, std::string> m;
    for (const auto& [code, text] : kMethods) m.emplace(code, text);
    return m;
  }();
  return table;
}

uint8_t WebMethodCode(std::string_view method) {
  const auto& names = WebMethodName();
  // The transparent std::less<> lets find compare the string_view directly, without a temporary
  // std::string.
  const auto it = names.find(method);
  return it == names.end() ? 0 : it->second;
}

}  // namespace tessel::service
