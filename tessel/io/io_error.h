// Failures of the binary stream. A read failure unwinds to the caller of the whole read (the
// reader of a pack, message or frame), whose guard logs it and drops the item.
#pragma once

#include <stdexcept>
#include <string>

namespace tessel::io {

// A read ran out of bytes, met a broken connection, or found a length or count it cannot accept.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write was asked for something its wire form cannot hold (a length beyond its prefix, a part
// outside its sequence). Writers never emit a prefix that disagrees with the bytes that follow.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tessel::io
