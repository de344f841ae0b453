// Reads of length-prefixed forms for pack bodies that arrive from the network or from extensions.
// Unlike the stream's own Blob read, which zero-fills a length that runs past the end, these
// refuse a length longer than the bytes a buffer still holds before allocating anything for it,
// so a forged prefix cannot size an allocation ahead of the data. A connection reader reports
// nothing available and takes its bytes as they arrive.
#pragma once

#include <string>

#include "tessel/io/data_input.h"

namespace tessel::pack {

// A Blob; raises io::ReadError when its length exceeds what is left.
io::Bytes ReadBlobBounded(io::DataInputX& in);
// A Text (a Blob of UTF-8, not checked); raises io::ReadError when its length exceeds what is left.
std::string ReadTextBounded(io::DataInputX& in);

}  // namespace tessel::pack
