// Test support (header-only, so it stays out of the library): a small agent that speaks the
// link's frames to the server with the server's own codecs, whose fixed points the vector tests
// pin. Failures come back as values so a test can look at refusals too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "tessel/lang/pack/pack.h"
#include "tessel/util/hash/hash.h"
#include "tests/collector/cipher.h"
#include "tests/collector/frame.h"
#include "tests/collector/handshake.h"

namespace collector::testing {

class TestAgent {
 public:
  // Connects to 127.0.0.1:port; Connected() tells whether that worked (errno_ says why not).
  explicit TestAgent(int port, int timeout_ms = 5000) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      errno_ = errno;
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    reader_.emplace(fd_);
  }
  ~TestAgent() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int ConnectErrno() const { return errno_; }
  int fd() const { return fd_; }

  bool SendRaw(const Bytes& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // The next frame; nullopt at the end of the stream, after the time-out or a bad frame (*why
  // says which).
  std::optional<Frame> Read(std::string* why = nullptr) {
    Frame f;
    std::string err;
    const auto st = reader_->Next(&f, &err);
    if (st == FrameReader::Status::kFrame) return f;
    if (why) *why = st == FrameReader::Status::kEnd ? "end" : err;
    return std::nullopt;
  }
  // True when the server closed the connection (before sending another whole frame).
  bool ReadsEnd() {
    std::string why;
    return !Read(&why) && why == "end";
  }

  // The key reset at a level; on success the session keys are kept for SendPack and Unprotect.
  std::optional<SessionKeys> KeyReset(int bits, const std::string& oname,
                                      const std::string& greeting, int64_t pcode, const Bytes& key,
                                      int32_t ip = 0x0A000001,
                                      std::optional<int32_t> oid = std::nullopt,
                                      std::string* why = nullptr) {
    level_ = LinkLevel{bits, bits > 0};
    pcode_ = pcode;
    oid_ = oid.value_or(tessel::hash::HashStr(oname));
    const Cipher access = AccessCipher(key, level_);
    SendRaw(EncodeFrame(KeyResetCode(bits), pcode, oid_, KeyResetField(bits),
                        EncodeKeyResetRequest({greeting, oname, ip}, access)));
    auto reply = Read(why);
    if (!reply) return std::nullopt;
    reply_header_ = reply->header;
    std::string err;
    auto keys = DecodeKeyResetReply(reply->payload, access, why ? why : &err);
    if (keys) {
      keys_ = *keys;
      session_.emplace(keys->secure_key, level_.enciphered ? level_.Block() : 0, keys->hide_key);
    }
    return keys;
  }
  const FrameHeader& ReplyHeader() const { return reply_header_; }

  // A pack's bytes framed with code, protected as the agent protects them at the session's level.
  Bytes PackFrame(uint8_t code, tessel::pack::Pack& pack, std::optional<int32_t> transfer = {}) {
    Bytes payload = tessel::pack::ToBytesPack(pack);
    if (level_.enciphered && (code & 3) == CODE_HIDE) session_->Hide(payload);
    if (level_.enciphered && (code & 3) == CODE_CYPHER) {
      payload = session_->Encrypt(PadTo(payload, static_cast<size_t>(level_.Block())));
    }
    return EncodeFrame(code, pcode_, oid_, transfer.value_or(keys_.transfer_key), payload);
  }
  bool SendPack(uint8_t code, tessel::pack::Pack& pack) { return SendRaw(PackFrame(code, pack)); }

  // A received frame's payload with its protection taken off, as the agent takes it off.
  std::optional<Bytes> Unprotect(const Frame& f) {
    Bytes p = f.payload;
    if (!level_.enciphered) return p;
    if ((f.header.code & 3) == CODE_HIDE) session_->Hide(p);
    if ((f.header.code & 3) == CODE_CYPHER) {
      std::string err;
      return session_->Decrypt(f.payload, &err);
    }
    return p;
  }

  Bytes TimeRequest(int64_t agent_time) {
    Bytes p(8);
    for (int i = 0; i < 8; ++i)
      p[static_cast<size_t>(i)] = static_cast<uint8_t>(agent_time >> (56 - 8 * i));
    return EncodeFrame(CODE_TIME_SYNC, pcode_, oid_, keys_.transfer_key, p);
  }

  const SessionKeys& keys() const { return keys_; }
  const LinkLevel& level() const { return level_; }
  int32_t oid() const { return oid_; }

 private:
  int fd_ = -1;
  int errno_ = 0;
  std::optional<FrameReader> reader_;
  LinkLevel level_;
  int64_t pcode_ = 0;
  int32_t oid_ = 0;
  SessionKeys keys_;
  std::optional<Cipher> session_;
  FrameHeader reply_header_;
};

inline int64_t ReadLong(std::span<const uint8_t> b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return static_cast<int64_t>(v);
}

}  // namespace collector::testing
