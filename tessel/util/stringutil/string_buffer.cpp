#include "tessel/util/stringutil/string_buffer.h"

#include <cstdarg>
#include <cstdio>

namespace tessel::stringutil {

StringBuffer& StringBuffer::AppendFormat(const char* format, ...) {
  // First try to format into the spare room behind the content; only a longer result makes the
  // buffer grow, and then it is formatted a second time in place.
  const size_t old = buffer_.size();
  size_t room = buffer_.capacity() - old;
  if (room < 64) room = 64;
  buffer_.resize(old + room);
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer_.data() + old, room + 1, format, args);
  va_end(args);
  if (n < 0) {
    // An encoding error of the C library; nothing is appended.
    buffer_.resize(old);
    return *this;
  }
  if (static_cast<size_t>(n) > room) {
    buffer_.resize(old + static_cast<size_t>(n));
    va_start(args, format);
    std::vsnprintf(buffer_.data() + old, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
  }
  buffer_.resize(old + static_cast<size_t>(n));
  return *this;
}

}  // namespace tessel::stringutil
