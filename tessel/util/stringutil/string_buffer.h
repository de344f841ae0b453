// StringBuffer: the text builder behind every text the agent assembles piece by piece (pack
// texts, log lines, header and parameter dumps). A buffer belongs to the one caller that made it;
// it has no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel::stringutil {

class StringBuffer {
 public:
  StringBuffer() = default;

  // Appends the text. Every buffer of the agent has an indent of 0, so no tab characters are put
  // in front of it.
  StringBuffer& Append(std::string_view text) {
    buffer_.append(text);
    return *this;
  }
  // Formats the arguments by the printf-style format straight into the buffer. The format must be
  // a literal of the caller's; never pass outside text as the format.
  StringBuffer& AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Append of the text followed by one line feed.
  StringBuffer& AppendLine(std::string_view text) {
    buffer_.append(text);
    buffer_.push_back('\n');
    return *this;
  }
  // Empties the buffer (its storage is kept for reuse).
  void Clear() { buffer_.clear(); }

  // The whole content, as a copy and as a view (valid until the next change).
  std::string ToString() const { return buffer_; }
  std::string_view View() const { return buffer_; }
  size_t Size() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

inline StringBuffer NewStringBuffer() {
  return StringBuffer();
}

}  // namespace tessel::stringutil
