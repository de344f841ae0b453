// The project access key: base-32 number texts joined by "-". Their values, each as 8 bytes
// big-endian one after the other, hold a Decimal (the project code) and then a Blob (the key
// bytes); bytes after the Blob are ignored.
#pragma once

#include <cstdint>
#include <string_view>

#include "tessel/io/data_output.h"

namespace noctild::license {

struct License {
  int64_t pcode = 0;
  tessel::io::Bytes key;
};

// Reads the access key. A piece that is no number text counts as 0, so a key without any gives
// project code 0 and no key bytes. A key whose project code or key bytes run past the bytes its
// pieces supply raises tessel::io::ReadError: a short key is broken, never zero-filled.
License Parse(std::string_view access_key);

}  // namespace noctild::license
