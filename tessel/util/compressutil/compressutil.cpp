#include "tessel/util/compressutil/compressutil.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace tessel::compressutil {
namespace {

// Window bits for a gzip wrapper (15 plus 16): gzip only, never a bare zlib stream.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
// zlib counts in uInt; feed and drain larger buffers in pieces.
constexpr size_t kMaxChunk = std::numeric_limits<uInt>::max();
constexpr size_t kOutChunk = 64 * 1024;

ZipResult Fail(std::string error) {
  return ZipResult{{}, std::move(error)};
}

std::string ZlibError(const z_stream& zs, int code) {
  if (zs.msg != nullptr) return zs.msg;
  return zError(code);
}

// Deflate spends at least two bits on a match, which copies at most 258 bytes, so no stream
// holds more than 1032 bytes of content per byte of input.
constexpr size_t kMaxInflateRatio = 1032;

// The content size a gzip stream claims: its last member's trailer ends in that member's size
// mod 2^32, which for a stream of one member under 4 GiB is the whole content. Only a first
// guess for the output buffer: a wrong or forged trailer costs a regrowth or a shrink, never
// more than the input could hold. 0 when the input is too short to carry a trailer.
size_t ClaimedContentSize(std::span<const uint8_t> input) {
  if (input.size() < 8) return 0;
  const uint8_t* t = input.data() + input.size() - 4;
  const size_t claimed = size_t{t[0]} | size_t{t[1]} << 8 | size_t{t[2]} << 16 | size_t{t[3]} << 24;
  if (input.size() > std::numeric_limits<size_t>::max() / kMaxInflateRatio) return claimed;
  return std::min(claimed, input.size() * kMaxInflateRatio);
}

}  // namespace

ZipResult DoZip(std::optional<std::span<const uint8_t>> input) {
  if (!input) return Fail("error input data is nil ");
  const std::span<const uint8_t> in = *input;

  z_stream zs{};
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Fail(ZlibError(zs, rc));

  std::vector<uint8_t> out;
  try {
    // deflateBound is exact for a single call but takes a uLong; past that, grow as we go.
    out.resize(in.size() <= kMaxChunk ? deflateBound(&zs, static_cast<uLong>(in.size()))
                                      : in.size() / 2);
    size_t consumed = 0;
    size_t produced = 0;
    do {
      const size_t feed = std::min(in.size() - consumed, kMaxChunk);
      zs.next_in = const_cast<Bytef*>(in.data() + consumed);
      zs.avail_in = static_cast<uInt>(feed);
      const int flush = consumed + feed == in.size() ? Z_FINISH : Z_NO_FLUSH;
      do {
        if (produced == out.size()) out.resize(out.size() + std::max(out.size() / 2, kOutChunk));
        const size_t room = std::min(out.size() - produced, kMaxChunk);
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(room);
        rc = deflate(&zs, flush);
        produced += room - zs.avail_out;
        if (rc == Z_STREAM_ERROR) break;
      } while (zs.avail_in != 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
      consumed += feed - zs.avail_in;
    } while (rc != Z_STREAM_END && rc != Z_STREAM_ERROR);
    out.resize(produced);
  } catch (const std::bad_alloc&) {
    deflateEnd(&zs);
    return Fail("insufficient memory");
  }
  if (rc != Z_STREAM_END) {
    std::string error = ZlibError(zs, rc);
    deflateEnd(&zs);
    return Fail(std::move(error));
  }
  rc = deflateEnd(&zs);
  if (rc != Z_OK) return Fail(zError(rc));
  return ZipResult{std::move(out), {}};
}

ZipResult UnZip(std::span<const uint8_t> input, size_t max_output) {
  if (input.empty()) return Fail("unexpected end of input in gzip header");

  z_stream zs{};
  int rc = inflateInit2(&zs, kGzipWindowBits);
  if (rc != Z_OK) return Fail(ZlibError(zs, rc));

  // One byte of room past the limit tells content of exactly max_output bytes from more.
  const size_t limit =
      max_output == std::numeric_limits<size_t>::max() ? max_output : max_output + 1;
  std::vector<uint8_t> out;
  std::string error;
  try {
    // The buffer is sized by reserve, which allocates exactly what it is asked for, so it never
    // holds more than `limit` bytes; growing by resize alone would double the capacity past it.
    // The first size is the content size the stream claims, clamped to what its input can hold.
    const size_t first = std::min(limit, ClaimedContentSize(input));
    out.reserve(first);
    out.resize(first);
    size_t consumed = 0;
    size_t produced = 0;
    for (;;) {
      if (zs.avail_in == 0 && consumed < input.size()) {
        const size_t feed = std::min(input.size() - consumed, kMaxChunk);
        zs.next_in = const_cast<Bytef*>(input.data() + consumed);
        zs.avail_in = static_cast<uInt>(feed);
        consumed += feed;
      }
      if (produced == out.size()) {
        const size_t grown = std::min(limit, out.size() + std::max(out.size(), kOutChunk));
        out.reserve(grown);
        out.resize(grown);
      }
      const size_t room = std::min(out.size() - produced, kMaxChunk);
      zs.next_out = out.data() + produced;
      zs.avail_out = static_cast<uInt>(room);
      rc = inflate(&zs, Z_NO_FLUSH);
      produced += room - zs.avail_out;
      if (produced > max_output) {
        error = "gzip content exceeds " + std::to_string(max_output) + " bytes";
        break;
      }
      const bool input_done = zs.avail_in == 0 && consumed == input.size();
      if (rc == Z_STREAM_END) {
        if (input_done) break;
        // More bytes follow the member: they must be another member, or its header fails.
        rc = inflateReset(&zs);
        if (rc != Z_OK) {
          error = ZlibError(zs, rc);
          break;
        }
        continue;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR) {
        // No progress: either room or input was missing. Input missing for good means the
        // stream was cut inside a header, the data or the trailer.
        if (zs.avail_out == 0 || !input_done) continue;
        error = "unexpected end of gzip stream";
        break;
      }
      error = ZlibError(zs, rc);
      break;
    }
    // The caller keeps the bytes (in a pack, a batch): hand back no spare room.
    if (error.empty() && produced != out.size()) {
      out = std::vector<uint8_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(produced));
    }
  } catch (const std::bad_alloc&) {
    error = "insufficient memory";
  }
  inflateEnd(&zs);
  if (!error.empty()) return Fail(std::move(error));
  return ZipResult{std::move(out), {}};
}

}  // namespace tessel::compressutil
