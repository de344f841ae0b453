// Gzip (RFC 1952) compression of whole byte strings, for the record blobs of batch packs.
// Both calls keep no state and may run on any number of threads at once; neither throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessel::compressutil {

// Bytes, or an error text. On failure the bytes are empty and the error is not.
struct ZipResult {
  std::vector<uint8_t> bytes;
  std::string error;

  bool Ok() const { return error.empty(); }
};

// Largest content UnZip hands out by default. Batches close at about 1 MiB and a frame holds at
// most 8 MiB, so anything beyond this is a decompression bomb, not a batch.
inline constexpr size_t kMaxUnZipBytes = size_t{64} << 20;

// The gzip stream of the input at the default compression level, with no file name and
// modification time 0. An absent input (std::nullopt, as opposed to an empty one) gives the
// error "error input data is nil ".
ZipResult DoZip(std::optional<std::span<const uint8_t>> input);

// The content of a gzip stream (of all its members, when several follow each other). Empty
// input, a bad or cut header, corrupt or cut data, a bad checksum, bytes after the stream that
// do not start another member, or content beyond max_output bytes give an error and empty
// bytes, never the part decompressed so far. The output buffer never holds more than
// max_output + 1 bytes, and the bytes handed back have no spare capacity.
ZipResult UnZip(std::span<const uint8_t> input, size_t max_output = kMaxUnZipBytes);

}  // namespace tessel::compressutil
