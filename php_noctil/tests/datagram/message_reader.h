// Test helper (header only): takes the extension's datagrams apart, message by message, into
// their header, prefix and body texts.
#ifndef PHP_NOCTIL_TESTS_DATAGRAM_MESSAGE_READER_H_
#define PHP_NOCTIL_TESTS_DATAGRAM_MESSAGE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace php_noctil::testing {

inline int64_t Be(const std::string& bytes, size_t pos, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(bytes.at(pos + i));
  if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(value));
  return static_cast<int64_t>(value);
}

// One message of the datagram format: header, prefix and the texts of its body.
struct Message {
  int type = 0;
  std::string version;  // the four version bytes
  int64_t txid = 0, time = 0, cpu = 0, mem = 0, tid = 0;
  int32_t elapsed = 0, pid = 0, index = 0, parent = 0;
  std::vector<std::string> texts;
  bool body_consumed = false;  // the texts end exactly where the body length says
};

// Splits a datagram into its messages; texts are read until the body is used up.
inline std::vector<Message> Parse(const std::string& datagram) {
  std::vector<Message> messages;
  size_t pos = 0;
  while (pos + 9 <= datagram.size()) {
    Message m;
    m.type = static_cast<uint8_t>(datagram[pos]);
    m.version = datagram.substr(pos + 1, 4);
    const size_t body = static_cast<size_t>(Be(datagram, pos + 5, 4));
    const size_t end = pos + 9 + body;
    if (end > datagram.size() || body < 56) break;
    size_t p = pos + 9;
    m.txid = Be(datagram, p, 8);
    m.time = Be(datagram, p + 8, 8);
    m.elapsed = static_cast<int32_t>(Be(datagram, p + 16, 4));
    m.cpu = Be(datagram, p + 20, 8);
    m.mem = Be(datagram, p + 28, 8);
    m.pid = static_cast<int32_t>(Be(datagram, p + 36, 4));
    m.tid = Be(datagram, p + 40, 8);
    m.index = static_cast<int32_t>(Be(datagram, p + 48, 4));
    m.parent = static_cast<int32_t>(Be(datagram, p + 52, 4));
    p += 56;
    while (p + 2 <= end) {
      const size_t length = static_cast<size_t>(Be(datagram, p, 2) & 0xFFFF);
      if (p + 2 + length > end) break;
      m.texts.push_back(datagram.substr(p + 2, length));
      p += 2 + length;
    }
    m.body_consumed = p == end;
    messages.push_back(m);
    pos = end;
  }
  return messages;
}

// Every message of every datagram, in order.
inline std::vector<Message> ParseAll(const std::vector<std::string>& datagrams) {
  std::vector<Message> messages;
  for (const std::string& datagram : datagrams) {
    for (Message& m : Parse(datagram)) messages.push_back(std::move(m));
  }
  return messages;
}

// The message types of each datagram, as "1|255" for two datagrams or "1,255" for one of two.
inline std::string Shape(const std::vector<std::string>& datagrams) {
  std::string shape;
  for (const std::string& datagram : datagrams) {
    if (!shape.empty()) shape += "|";
    std::string types;
    for (const Message& m : Parse(datagram))
      types += (types.empty() ? "" : ",") + std::to_string(m.type);
    shape += types;
  }
  return shape;
}

inline bool IsNumberText(const std::string& text) {
  if (text.empty()) return true;  // 0 is written empty
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size() || text[i] == '0') return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace php_noctil::testing

#endif  // PHP_NOCTIL_TESTS_DATAGRAM_MESSAGE_READER_H_
