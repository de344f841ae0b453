/*
 * Encrypts and decrypts with AES in ECB mode through OpenSSL, and masks bytes with a repeating
 * four-byte XOR key. The constructor derives the key size, the padding unit and the mask from its
 * arguments; after that the methods are const and one object can serve several threads, because
 * the OpenSSL contexts belong to the thread and not to the object. Run does the block work for the
 * three cipher methods, which check or pad the length first and log a failure. Level 0 means no
 * cipher: data passes through unchanged.
 */
#include "noctild/util/crypto/cypher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <numeric>

#include "noctild/util/logutil/logutil.h"

namespace noctild::crypto {
namespace {

// Reports the oldest queued error of this thread and drops the rest, so that a leftover entry is
// not blamed for a later failure.
std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown cipher error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

// Ids start at 1 because 0 marks a context that is not set up. An address would not do as
// identity: a new Cypher may get the address of a destroyed one, and the context would go on using
// the old key.
std::atomic<uint64_t> next_id{1};

// Cipher contexts of this thread, one for each direction, each initialised for the Cypher whose
// id it records. A context holds no data between calls: every call gives it whole blocks only.
struct ThreadContexts {
  EVP_CIPHER_CTX* ctx[2] = {nullptr, nullptr};
  uint64_t id[2] = {0, 0};
  ~ThreadContexts() {
    for (EVP_CIPHER_CTX* c : ctx) EVP_CIPHER_CTX_free(c);
  }
};
thread_local ThreadContexts contexts;

// A level or key length that AES cannot serve as asked.
void LogLevelError(std::string_view error) {
  logutil::Println("NC811", "ERROR ", error);
}

}  // namespace

int32_t FitCypherLevel(int32_t cypher_level) {
  if (cypher_level < 0) return 0;
  if (cypher_level > kMaxCypherLevel) {
    LogLevelError("cypher_level " + std::to_string(cypher_level) + " is above " +
                  std::to_string(kMaxCypherLevel) + ", using " +
                  std::to_string(kDefaultCypherLevel));
    return kDefaultCypherLevel;
  }
  return cypher_level;
}

Cypher::Cypher(std::span<const uint8_t> key, int32_t hide_key, int32_t cypher_level)
    : block_(FitCypherLevel(cypher_level) / 8),
      hide_key_(hide_key),
      id_(next_id.fetch_add(1, std::memory_order_relaxed)) {
  // A long key is cut and a short one filled with zeros. At level 128 a 40-byte key keeps its
  // first 16 bytes, and a 10-byte key gets 6 zero bytes.
  key_.assign(key.begin(), key.begin() + std::min<size_t>(key.size(), block_));
  key_.resize(static_cast<size_t>(block_), 0);

  // The key's bytes are laid out high byte first, twice: 0x01020304 becomes 01 02 03 04 01 02 03
  // 04. Copying them into the word keeps that order in memory on any host, so XOR by word and by
  // byte agree.
  const uint32_t k = static_cast<uint32_t>(hide_key);
  const uint8_t pattern[8] = {static_cast<uint8_t>(k >> 24), static_cast<uint8_t>(k >> 16),
                              static_cast<uint8_t>(k >> 8),  static_cast<uint8_t>(k),
                              static_cast<uint8_t>(k >> 24), static_cast<uint8_t>(k >> 16),
                              static_cast<uint8_t>(k >> 8),  static_cast<uint8_t>(k)};
  std::memcpy(&hide_word_, pattern, sizeof(hide_word_));

  pad_unit_ = block_;
  if (block_ == 0) return;
  const char* name = block_ == 16   ? "AES-128-ECB"
                     : block_ == 24 ? "AES-192-ECB"
                     : block_ == 32 ? "AES-256-ECB"
                                    : nullptr;
  if (name == nullptr) {
    LogLevelError("invalid AES key size " + std::to_string(block_));
    return;
  }
  cipher_ = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher_ == nullptr) {
    LogLevelError(OpenSslError());
    return;
  }
  // Padded data is a multiple of both the AES block and the key size: 16 bytes at level 128, 48 at
  // level 192 (lcm of 16 and 24), 32 at level 256.
  pad_unit_ = std::lcm(kAesBlock, block_);
}

Cypher::~Cypher() {
  EVP_CIPHER_free(cipher_);
}

// Expects whole AES blocks; out needs room for as many bytes as in and may be the same buffer. The
// context is set up again only when this thread last used it, in this direction, for another
// Cypher. Empty input succeeds without writing.
bool Cypher::Run(bool encrypt, std::span<const uint8_t> in, uint8_t* out) const {
  const int dir = encrypt ? 0 : 1;
  EVP_CIPHER_CTX*& ctx = contexts.ctx[dir];
  if (ctx == nullptr && (ctx = EVP_CIPHER_CTX_new()) == nullptr) return false;
  if (contexts.id[dir] != id_) {
    // Cleared first, so that a failed set-up leaves no id claiming the context is ready. With
    // OpenSSL's own padding on, decryption would hold back the last block and the length check
    // below would fail.
    contexts.id[dir] = 0;
    if (EVP_CipherInit_ex2(ctx, cipher_, key_.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
      return false;
    }
    contexts.id[dir] = id_;
  }
  // Whole blocks in chunks that fit the interface's int lengths.
  constexpr size_t kChunk = size_t{1} << 30;
  for (size_t done = 0; done < in.size();) {
    const size_t n = std::min(kChunk, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      contexts.id[dir] = 0;  // the context's state is unknown now: set it up again next time
      return false;
    }
    done += n;
  }
  return true;
}

std::optional<tessel::io::Bytes> Cypher::Encrypt(std::span<const uint8_t> data) const {
  if (cipher_ == nullptr) return tessel::io::Bytes(data.begin(), data.end());
  const size_t unit = static_cast<size_t>(pad_unit_);
  // Rounds up to the padding unit. For 50 bytes at level 192, padded is 96 and whole is 48, so the
  // tail carries 2 data bytes and 46 zeros. At level 256, 16 bytes need a tail of 16 zeros only.
  // Empty input stays empty.
  const size_t padded = (data.size() + unit - 1) / unit * unit;
  tessel::io::Bytes out(padded);
  // The whole blocks straight from the input; the rest through a zero-padded copy.
  const size_t whole = data.size() / kAesBlock * kAesBlock;
  bool ok = Run(true, data.first(whole), out.data());
  if (ok && padded > whole) {
    uint8_t tail[48] = {};  // padded - whole < the largest pad unit, 48
    std::memcpy(tail, data.data() + whole, data.size() - whole);
    ok = Run(true, std::span<const uint8_t>(tail, padded - whole), out.data() + whole);
  }
  if (!ok) {
    logutil::Println("NC812", "Encrypt ", OpenSslError());
    return std::nullopt;
  }
  return out;
}

// The buffer cannot grow, so the caller pads it first: at level 192, 32 bytes are refused although
// they are whole AES blocks. If a later chunk fails, the earlier ones are already overwritten.
bool Cypher::EncryptInPlace(std::span<uint8_t> data) const {
  if (cipher_ == nullptr) return true;
  std::string error;
  if (data.size() % static_cast<size_t>(pad_unit_) != 0) {
    error = std::to_string(data.size()) + " bytes are not padded to " + std::to_string(pad_unit_);
  } else if (!Run(true, data, data.data())) {  // ECB allows the output to be the input
    error = OpenSslError();
  } else {
    return true;
  }
  logutil::Println("NC812", "Encrypt ", error);
  return false;
}

std::optional<tessel::io::Bytes> Cypher::Decrypt(std::span<const uint8_t> data) const {
  if (cipher_ == nullptr) return tessel::io::Bytes(data.begin(), data.end());
  std::string error;
  tessel::io::Bytes out(data.size());
  // Only whole AES blocks are required here, not the wider padding unit. The zeros added by
  // Encrypt stay in the result, since nothing in the data records its original length.
  if (data.size() % kAesBlock != 0) {
    error =
        std::to_string(data.size()) + " bytes are not whole blocks of " + std::to_string(kAesBlock);
  } else if (!Run(false, data, out.data())) {
    error = OpenSslError();
  } else {
    return out;
  }
  logutil::Println("NC813", "Decrypt ", error);
  return std::nullopt;
}

// XOR undoes itself, so a second call with the same key restores the data.
void Cypher::Hide(std::span<uint8_t> data) const {
  if (block_ == 0 || hide_key_ == 0) return;
  uint8_t* p = data.data();
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= hide_word_;
    std::memcpy(p + i, &w, 8);
  }
  const auto* key = reinterpret_cast<const uint8_t*>(&hide_word_);
  // i continues from a multiple of 8, so i % 4 stays in step with the mask. Of 13 bytes the loop
  // above covers 0 to 7, and bytes 8 to 12 take key bytes 0, 1, 2, 3, 0.
  for (; i < n; ++i) p[i] ^= key[i % 4];
}

std::shared_ptr<const Cypher> NewCypher(std::span<const uint8_t> key, int32_t hide_key,
                                        int32_t cypher_level) {
  return std::make_shared<const Cypher>(key, hide_key, cypher_level);
}

}  // namespace noctild::crypto
