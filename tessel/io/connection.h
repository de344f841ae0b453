// The byte source under a connection reader. The owner of the connection sets its deadlines; an
// expired deadline arrives at the reader as an error like any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel::io {

class Connection {
 public:
  virtual ~Connection() = default;

  // Reads at most n bytes into buf and returns how many arrived (at least 1), or -1 with *err set
  // when the connection failed, timed out or was closed by the peer ("EOF").
  virtual int64_t ReadSome(uint8_t* buf, size_t n, std::string* err) = 0;
};

}  // namespace tessel::io
